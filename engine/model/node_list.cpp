// node_list.cpp: node lists, the engine's one way of holding a set or
// sequence of nodes: arrays of node pointers ended by a NULL entry.
#include "model/model.h"

#include <algorithm>
#include <cstring>

BX_HOT_TEXT
size_t _bx_node_list_length(_bx_node_structure* const* list) noexcept
{
    size_t length = 0;
    if (list)
        while (list[length]) ++length;
    return length;
}

BX_HOT_TEXT
_bx_node_list _bx_new_empty_node_list() noexcept
{
    auto list = _bx_allocate_array<_bx_node_structure*>(1);
    if (list) list[0] = nullptr;
    return list;
}

BX_HOT_TEXT
_bx_node_list _bx_copy_nodes(_bx_node_structure* const* list) noexcept
{
    size_t length = _bx_node_list_length(list);
    auto copy = _bx_allocate_array<_bx_node_structure*>(length + 1);
    if (!copy) return nullptr;
    if (length) std::memcpy(copy, list, length * sizeof *copy);
    copy[length] = nullptr;
    return copy;
}

BX_HOT_TEXT
ptrdiff_t _bx_node_index(const _bx_node_structure* node, _bx_node_structure* const* list) noexcept
{
    if (!node || !list) return -1;
    for (ptrdiff_t i = 0; list[i]; ++i)
        if (list[i] == node) return i;
    return -1;
}

BX_HOT_TEXT
int _bx_node_in_list(const _bx_node_structure* node, _bx_node_structure* const* list) noexcept
{
    return _bx_node_index(node, list) >= 0;
}

BX_HOT_TEXT
int _bx_subset_of_node_list(_bx_node_structure* const* a, _bx_node_structure* const* b) noexcept
{
    if (!a) return 1;
    for (; *a; ++a)
        if (!_bx_node_in_list(*a, b)) return 0;
    return 1;
}

BX_HOT_TEXT
int _bx_node_lists_are_equal(_bx_node_structure* const* a, _bx_node_structure* const* b) noexcept
{
    size_t i = 0;
    for (; a[i] && b[i]; ++i)
        if (a[i] != b[i]) return 0;
    return a[i] == nullptr && b[i] == nullptr;
}

size_t _bx_count_cg_nodes(_bx_node_structure* const* list) noexcept
{
    size_t count = 0;
    if (list)
        for (; *list; ++list)
            if (_bx_is_continuous(*list)) ++count;
    return count;
}

void _bx_remove_from_list(_bx_node_list list, size_t position) noexcept
{
    // Every later entry, the terminator included, moves one place forward.
    do {
        list[position] = list[position + 1];
    } while (list[position++]);
}

void _bx_node_list_remove(_bx_node_list list, const _bx_node_structure* node) noexcept
{
    ptrdiff_t position = _bx_node_index(node, list);
    if (position >= 0) _bx_remove_from_list(list, static_cast<size_t>(position));
}

namespace {

// The entries that the list functions below moved or counted (a test hook).
thread_local unsigned long t_entries_touched = 0;

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_node_list_extend(_bx_node_list* list) noexcept
{
    size_t length = _bx_node_list_length(*list);
    t_entries_touched += length;
    auto grown = _bx_reallocate_array(*list, length + 2);
    if (!grown) return static_cast<bx_error_t>(_bx_error_code);
    grown[length] = nullptr;
    *list = grown;
    return bx_error_none;
}

size_t _bx_node_list_append(_bx_node_list list, _bx_node_structure* node) noexcept
{
    size_t length = _bx_node_list_length(list);
    list[length] = node;
    list[length + 1] = nullptr;
    return length;
}

BX_HOT_TEXT
void _bx_node_list_insert(_bx_node_list list, _bx_node_structure* node) noexcept
{
    if (node->kind != bx_node_kind_discrete) {
        _bx_node_list_append(list, node);
        return;
    }
    size_t length = _bx_node_list_length(list);
    std::memmove(list + 1, list, (length + 1) * sizeof *list);
    list[0] = node;
}

// ---------------------------------------------------------------------------
// Parent and child lists with room to grow at both ends

namespace {

// Takes a plain list over as its own block, so that the list may move
// inside it.
void adopt(_bx_node_structure** list, _bx_node_list_room* room) noexcept
{
    if (room->block || !list) return;
    size_t length = _bx_node_list_length(list);
    t_entries_touched += length;
    room->block = list;
    room->capacity = length + 1;
}

// The length of an adopted list: the first NULL entry, found by a binary
// search, since every entry from the terminator to the end of the block is
// NULL.
size_t room_length(_bx_node_structure* const* list, const _bx_node_list_room* room) noexcept
{
    size_t low = 0, high = room->capacity - static_cast<size_t>(list - room->block) - 1;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (list[middle])
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_link_list_reserve(_bx_node_list* list, _bx_node_list_room* room) noexcept
{
    adopt(*list, room);
    size_t length = *list ? room_length(*list, room) : 0;
    size_t front = *list ? static_cast<size_t>(*list - room->block) : 0;
    size_t back = *list ? room->capacity - front - length - 1 : 0;
    if (front >= 1 && back >= 1) return bx_error_none;

    // Room at both ends, half of the free entries each: at least half the
    // length is added at one end before the list moves again.
    _bx_node_structure** block = room->block;
    size_t capacity = room->capacity;
    if (!block || front + back < length + 2) {
        capacity = _bx_size_add(_bx_size_multiply(2, length + 1), 2);
        block = _bx_allocate_array<_bx_node_structure*>(capacity);
        if (!block) return static_cast<bx_error_t>(_bx_error_code);
    }
    size_t free_entries = capacity - length - 1;
    _bx_node_structure** moved = block + free_entries / 2;
    if (length) std::memmove(moved, *list, length * sizeof *moved);
    t_entries_touched += length;
    std::fill(moved + length, block + capacity, nullptr);
    if (block != room->block) _bx_free(room->block);
    room->block = block;
    room->capacity = capacity;
    *list = moved;
    return bx_error_none;
}

BX_HOT_TEXT
void _bx_link_list_insert(_bx_node_list* list, _bx_node_list_room* room, _bx_node_structure* node) noexcept
{
    if (node->kind == bx_node_kind_discrete) {
        *--*list = node;
        return;
    }
    (*list)[room_length(*list, room)] = node;  // the entry after it is NULL already
}

BX_HOT_TEXT
void _bx_link_list_remove(_bx_node_list* list, _bx_node_list_room* room, const _bx_node_structure* node) noexcept
{
    if (!*list) return;
    adopt(*list, room);
    _bx_node_structure** nodes = *list;
    size_t length = room_length(nodes, room);
    // From both ends at once: the node is found after as many steps as it
    // stands from the nearer end.
    size_t position = length;
    for (size_t i = 0, j = length; i < j; ++i) {
        if (nodes[i] == node) {
            position = i;
            break;
        }
        if (nodes[--j] == node) {
            position = j;
            break;
        }
    }
    t_entries_touched += position == length ? length / 2 : std::min(position, length - position);
    if (position == length) return;
    size_t after = length - position - 1;
    if (position < after) {
        std::memmove(nodes + 1, nodes, position * sizeof *nodes);
        t_entries_touched += position;
        *list = nodes + 1;
    } else {
        std::memmove(nodes + position, nodes + position + 1, after * sizeof *nodes);
        t_entries_touched += after;
        nodes[length - 1] = nullptr;
    }
}

BX_HOT_TEXT
void _bx_link_list_free(_bx_node_list* list, _bx_node_list_room* room) noexcept
{
    _bx_free(room->block ? room->block : *list);
    *list = nullptr;
    *room = {};
}

namespace bx::detail {

unsigned long link_list_entries_touched() noexcept { return t_entries_touched; }

}  // namespace bx::detail
