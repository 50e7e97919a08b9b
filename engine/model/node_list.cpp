// node_list.cpp: node lists, the engine's one way of holding a set or
// sequence of nodes: arrays of node pointers ended by a NULL entry.
#include "model/model.h"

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

BX_HOT_TEXT
bx_error_t _bx_node_list_extend(_bx_node_list* list) noexcept
{
    size_t length = _bx_node_list_length(*list);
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
