// node_list.cpp: node lists, the engine's one way of holding a set or
// sequence of nodes: arrays of node pointers ended by a NULL entry.
#include "model/model.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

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
// Parent, child and instance lists with room to grow at both ends, places
// and holes

// The one door to the fields' entries as they stand, holes and all.
struct bx::detail::node_list_fields {
    static _bx_node_list& entries(_bx_node_list_field& field) noexcept { return field.list_; }
    static _bx_node_list_room& room(_bx_node_list_field& field) noexcept { return field.room_; }
};

namespace {

using fields = bx::detail::node_list_fields;

_bx_node_list& entries(_bx_node_list_field& field) noexcept
{
    return fields::entries(field);
}
_bx_node_list_room& room(_bx_node_list_field& field) noexcept
{
    return fields::room(field);
}

// What an entry taken out of the middle of a list leaves until the list's
// holes are closed; never read as a node (the readers close the holes
// first).
_bx_node_structure* hole() noexcept
{
    return bx::detail::list_walk::hole();
}
bool is_hole(const _bx_node_structure* entry) noexcept
{
    return entry == hole();
}

// A place: an entry's index in its block. A list holds fewer entries
// than 2^32 (each is a node of the home), so four bytes hold it.
using place_t = uint32_t;
constexpr size_t max_capacity = UINT32_MAX;

enum class side { parents, children, instances };

// A node's parent or child list or a class's instance list, with its room
// and the home whose count of lists with holes it joins.
struct link_list {
    _bx_node_list* list;
    _bx_node_list_room* room;
    side kind;
    _bx_domain_structure* home;
};

link_list parents_of(_bx_node_structure* node) noexcept
{
    return {&entries(node->parents), &room(node->parents), side::parents, node->home};
}
link_list children_of(_bx_node_structure* node) noexcept
{
    return {&entries(node->children), &room(node->children), side::children, node->home};
}
link_list instances_of(_bx_domain_structure* class_) noexcept
{
    return {&entries(class_->instances), &room(class_->instances), side::instances, class_};
}

// The places of a block's entries, after its node pointers.
place_t* places_of(const _bx_node_list_room* room) noexcept
{
    return reinterpret_cast<place_t*>(room->block + room->capacity);
}

// A block of capacity entries and their places.
_bx_node_structure** new_block(size_t capacity) noexcept
{
    return static_cast<_bx_node_structure**>(
        capacity > max_capacity
            ? nullptr
            : _bx_allocate(_bx_size_multiply(capacity, sizeof(_bx_node_structure*) + sizeof(place_t))));
}

// Tells the entry's partner that the entry now stands at `to`: a parent's
// or child's list records the place in the partner's list at `place`; an
// instance node records it itself.
void tell_partner(side kind, _bx_node_structure* entry, size_t place, size_t to) noexcept
{
    switch (kind) {
    case side::parents: places_of(&room(entry->children))[place] = static_cast<place_t>(to); break;
    case side::children: places_of(&room(entry->parents))[place] = static_cast<place_t>(to); break;
    case side::instances: entry->instance_part.list_place = to; break;
    }
}

// The length of a list in a block, holes included: the first NULL entry,
// found by a binary search, since every entry from the terminator to the
// end of the block is NULL.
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

// Counts a list's first hole, respectively its last closed one, in its home.
void note_holes(const link_list& l, size_t before) noexcept
{
    const size_t after = l.room->holes;
    if (before == 0 && after != 0) ++l.home->link_holes;
    if (before != 0 && after == 0) --l.home->link_holes;
}

// Closes the holes of a list in one walk: the entries after a hole move up
// to the front, each telling its partner its new place.
void close_holes(const link_list& l) noexcept
{
    _bx_node_list_room* room = l.room;
    if (room->holes == 0) return;
    bx::detail::note_home(l.home);
    _bx_node_structure** block = room->block;
    place_t* places = places_of(room);
    size_t to = static_cast<size_t>(*l.list - block), from = to;
    for (; block[from]; ++from) {
        _bx_node_structure* entry = block[from];
        if (is_hole(entry)) continue;
        if (from != to) {
            block[to] = entry;
            places[to] = places[from];
            tell_partner(l.kind, entry, places[to], to);
        }
        ++to;
    }
    t_entries_touched += from - static_cast<size_t>(*l.list - block);
    std::fill(block + to, block + from, nullptr);
    room->holes = 0;
    --l.home->link_holes;
}

// The parents and children of every node of a home read whole (by the KB
// reader) are copied into blocks with their places, in one pass over the
// links: the parents' places are gathered by parent, and each parent's
// children then find theirs in their marks. False, nothing changed, when
// the memory is short.
bool give_places(_bx_domain_structure* home) noexcept
{
    size_t node_count = 0, link_count = 0;
    for (_bx_node_structure* node = home->first_node; node; node = node->next, ++node_count)
        link_count += _bx_node_list_length(entries(node->parents));
    if (node_count >= static_cast<size_t>(INT_MAX)) return false;
    bx::detail::owned_block<_bx_node_structure*> nodes(
        _bx_allocate_array<_bx_node_structure*>(node_count + 1));
    bx::detail::owned_block<_bx_node_structure**> blocks(
        _bx_allocate_array<_bx_node_structure**>(_bx_size_multiply(2, node_count + 1)));
    bx::detail::owned_block<size_t> start(_bx_allocate_array<size_t>(node_count + 2));
    bx::detail::owned_block<size_t> pairs(_bx_allocate_array<size_t>(_bx_size_multiply(2, link_count + 1)));
    if (!nodes || !blocks || !start || !pairs) return false;
    size_t k = 0;
    for (_bx_node_structure* node = home->first_node; node; node = node->next) nodes.get()[k++] = node;
    // Every block first, so that a failure changes nothing.
    for (k = 0; k < 2 * node_count; ++k) {
        _bx_node_structure* node = nodes.get()[k / 2];
        _bx_node_list_field& field = k % 2 ? node->children : node->parents;
        _bx_node_list list = entries(field);
        blocks.get()[k] = nullptr;
        if (room(field).block || !list) continue;
        if (!(blocks.get()[k] = new_block(_bx_node_list_length(list) + 1))) {
            while (k-- > 0) _bx_free(blocks.get()[k]);
            return false;
        }
    }
    for (k = 0; k < 2 * node_count; ++k) {
        _bx_node_structure** block = blocks.get()[k];
        if (!block) continue;
        _bx_node_structure* node = nodes.get()[k / 2];
        _bx_node_list_field& field = k % 2 ? node->children : node->parents;
        _bx_node_list& list = entries(field);
        const size_t length = _bx_node_list_length(list);
        std::copy(list, list + length + 1, block);
        _bx_free(list);
        list = block;
        room(field) = {block, length + 1, 0};
    }
    // (child, place of the parent in the child's parents), by parent.
    for (k = 0; k < node_count; ++k) nodes.get()[k]->mark = static_cast<int>(k + 1);
    size_t* first = start.get();
    std::fill(first, first + node_count + 2, size_t{0});
    for (k = 0; k < node_count; ++k)
        for (_bx_node_structure** parent = entries(nodes.get()[k]->parents); parent && *parent; ++parent)
            ++first[(*parent)->mark + 1];
    for (k = 1; k <= node_count + 1; ++k) first[k] += first[k - 1];
    for (k = 0; k < node_count; ++k) {
        _bx_node_structure** parents = entries(nodes.get()[k]->parents);
        for (size_t i = 0; parents && parents[i]; ++i) {
            const size_t at = first[parents[i]->mark]++;
            pairs.get()[2 * at] = k;
            pairs.get()[2 * at + 1] = i;
        }
    }
    // first[p + 1] ends parent p's pairs now; they begin where p - 1's end.
    for (k = 0; k < node_count; ++k) {
        _bx_node_structure* parent = nodes.get()[k];
        const size_t begin = k == 0 ? 0 : first[k], end = first[k + 1];
        for (size_t e = begin; e < end; ++e)
            nodes.get()[pairs.get()[2 * e]]->mark = -static_cast<int>(pairs.get()[2 * e + 1]) - 1;
        for (size_t j = 0; entries(parent->children) && entries(parent->children)[j]; ++j) {
            _bx_node_structure* child = entries(parent->children)[j];
            const size_t i = static_cast<size_t>(-(child->mark + 1));
            places_of(&room(parent->children))[j] = static_cast<place_t>(i);
            places_of(&room(child->parents))[i] = static_cast<place_t>(j);
        }
        for (size_t e = begin; e < end; ++e) {
            const size_t c = pairs.get()[2 * e];
            nodes.get()[c]->mark = static_cast<int>(c + 1);
        }
    }
    for (k = 0; k < node_count; ++k) nodes.get()[k]->mark = 0;
    t_entries_touched += 2 * link_count;
    home->link_places_missing = 0;
    return true;
}

// Makes the places of the home's links known when a reader left them out;
// false (nothing changed) when the memory is short.
BX_HOT_TEXT_CLANG
inline bool have_places(_bx_domain_structure* home) noexcept
{
    return !home->link_places_missing || give_places(home);
}

// Takes a list over as the block of its room: a plain list (empty, or of a
// home whose places are known) is copied into a block with places.
BX_HOT_TEXT
bool adopt(const link_list& l) noexcept
{
    _bx_node_list_room* room = l.room;
    if (room->block || !*l.list) return true;
    const size_t length = _bx_node_list_length(*l.list);
    _bx_node_structure** block = new_block(length + 1);
    if (!block) return false;
    std::copy(*l.list, *l.list + length + 1, block);
    _bx_free(*l.list);
    room->block = block;
    room->capacity = length + 1;
    *l.list = block;
    t_entries_touched += length;
    // Only instance lists are made plain with entries outside a home read
    // whole; their entries learn their places here.
    for (size_t i = 0; i < length; ++i)
        if (l.kind == side::instances) block[i]->instance_part.list_place = i;
    return true;
}

// Removes the entry at a place of the list: the first or the last entry
// (with the holes next to it) leaves the list, any other leaves a hole. A
// home with a junction forest keeps no holes (propagation reads the links
// of a compiled domain as they are): its list closes at once.
void remove_at(const link_list& l, size_t place) noexcept
{
    _bx_node_list_room* room = l.room;
    _bx_node_structure** block = room->block;
    const size_t before = room->holes;
    const size_t first = static_cast<size_t>(*l.list - block);
    if (place == first) {
        size_t next = place + 1;
        for (; is_hole(block[next]); ++next) --room->holes;
        *l.list = block + next;
    } else if (!block[place + 1]) {
        block[place] = nullptr;
        for (size_t last = place - 1; is_hole(block[last]); --last) {
            block[last] = nullptr;
            --room->holes;
        }
    } else {
        block[place] = hole();
        ++room->holes;
    }
    note_holes(l, before);
    if (l.home->junction_trees) close_holes(l);
}

// Puts the node at the front (discrete) or the end (any other) of a list
// with room made for it; its place.
size_t put(const link_list& l, _bx_node_structure* node) noexcept
{
    _bx_node_structure** block = l.room->block;
    if (node->kind == bx_node_kind_discrete) {
        *--*l.list = node;
        return static_cast<size_t>(*l.list - block);
    }
    const size_t place = static_cast<size_t>(*l.list - block) + room_length(*l.list, l.room);
    block[place] = node;  // the entry after it is NULL already
    return place;
}

BX_HOT_TEXT
bx_error_t reserve(const link_list& l) noexcept
{
    _bx_node_list_room* room = l.room;
    if (!room->block && *l.list && !adopt(l)) return static_cast<bx_error_t>(_bx_error_code);
    _bx_node_structure** list = *l.list;
    const size_t length = list ? room_length(list, room) : 0;
    const size_t front = list ? static_cast<size_t>(list - room->block) : 0;
    if (front >= 1 && room->capacity - front - length - 1 >= 1) return bx_error_none;

    // Room at both ends, half of the free entries each: at least half the
    // length is added at one end before the list moves again. The holes
    // close as it moves.
    if (!list) {
        // A new list: one free entry before it, its terminator and two after.
        constexpr size_t first_capacity = 4;
        _bx_node_structure** block = new_block(first_capacity);
        if (!block) return static_cast<bx_error_t>(_bx_error_code);
        block[1] = block[2] = block[3] = nullptr;
        *room = {block, first_capacity, 0};
        *l.list = block + 1;
        return bx_error_none;
    }
    const size_t live = length - room->holes;
    const size_t capacity = _bx_size_add(_bx_size_multiply(2, live + 1), 2);
    _bx_node_structure** block = new_block(capacity);
    if (!block) return static_cast<bx_error_t>(_bx_error_code);
    place_t* places = reinterpret_cast<place_t*>(block + capacity);
    const size_t at = (capacity - live - 1) / 2;
    size_t to = at;
    for (size_t from = 0; from < length; ++from) {
        _bx_node_structure* entry = list[from];
        if (is_hole(entry)) continue;
        block[to] = entry;
        places[to] = places_of(room)[front + from];
        tell_partner(l.kind, entry, places[to], to);
        ++to;
    }
    t_entries_touched += length;
    std::fill(block + to, block + capacity, nullptr);
    if (room->holes) --l.home->link_holes;
    _bx_free(room->block);
    *room = {block, capacity, 0};
    *l.list = block + at;
    return bx_error_none;
}

// The places of the link parent -> child in the child's parents and the
// parent's children: the two lists are searched at once, so that the link
// is found after as many steps as it stands from the front of the shorter.
std::pair<size_t, size_t> places_of_link(_bx_node_structure* parent, _bx_node_structure* child) noexcept
{
    _bx_node_structure** parents = entries(child->parents);
    _bx_node_structure** children = entries(parent->children);
    for (size_t k = 0;; ++k) {
        if (parents[k] == parent) {
            const size_t i = static_cast<size_t>(parents + k - room(child->parents).block);
            t_entries_touched += k;
            return {i, places_of(&room(child->parents))[i]};
        }
        if (children[k] == child) {
            const size_t j = static_cast<size_t>(children + k - room(parent->children).block);
            t_entries_touched += k;
            return {places_of(&room(parent->children))[j], j};
        }
        // The link is in both lists, so the shorter one is not passed.
    }
}

// Removes a node from a list without places (a list read whole whose home
// could not get them): the entries on the nearer side of it move.
void remove_plain(_bx_node_list* list, const _bx_node_structure* node) noexcept
{
    _bx_node_structure** nodes = *list;
    if (!nodes) return;
    const size_t length = _bx_node_list_length(nodes);
    const ptrdiff_t found = _bx_node_index(node, nodes);
    t_entries_touched += length;
    if (found < 0) return;
    _bx_remove_from_list(nodes, static_cast<size_t>(found));
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_reserve_parent(_bx_node_structure* node) noexcept
{
    // The links of a home read whole get their places before the first edit.
    if (!have_places(node->home)) return bx_error_no_memory;
    return reserve(parents_of(node));
}

BX_HOT_TEXT
bx_error_t _bx_reserve_child(_bx_node_structure* node) noexcept
{
    if (!have_places(node->home)) return bx_error_no_memory;
    return reserve(children_of(node));
}

bx_error_t _bx_reserve_instance(_bx_domain_structure* class_) noexcept
{
    return reserve(instances_of(class_));
}

BX_HOT_TEXT
void _bx_link_insert(_bx_node_structure* parent, _bx_node_structure* child) noexcept
{
    bx::detail::note_home(child->home);
    const size_t i = put(parents_of(child), parent);
    const size_t j = put(children_of(parent), child);
    places_of(&room(child->parents))[i] = static_cast<place_t>(j);
    places_of(&room(parent->children))[j] = static_cast<place_t>(i);
}

BX_HOT_TEXT
void _bx_link_remove(_bx_node_structure* parent, _bx_node_structure* child) noexcept
{
    bx::detail::note_home(child->home);
    if (!have_places(child->home)) {
        remove_plain(&entries(child->parents), parent);
        remove_plain(&entries(parent->children), child);
        return;
    }
    const auto [i, j] = places_of_link(parent, child);
    remove_at(parents_of(child), i);
    remove_at(children_of(parent), j);
}

void _bx_link_switch(_bx_node_structure* child, _bx_node_structure* old_parent,
                     _bx_node_structure* new_parent) noexcept
{
    bx::detail::note_home(child->home);
    // The new parent's child list has room and places (_bx_reserve_child),
    // so the home's places are known.
    const auto [i, j] = places_of_link(old_parent, child);
    remove_at(children_of(old_parent), j);
    const size_t k = put(children_of(new_parent), child);
    room(child->parents).block[i] = new_parent;
    places_of(&room(child->parents))[i] = static_cast<place_t>(k);
    places_of(&room(new_parent->children))[k] = static_cast<place_t>(i);
}

BX_HOT_TEXT
void _bx_link_reorder_parents(_bx_node_structure* child, _bx_node_structure* const* order) noexcept
{
    bx::detail::note_home(child->home);
    _bx_node_structure** parents = _bx_node_parents(child);
    size_t count = 0;
    bool same = true;
    for (; parents && parents[count]; ++count) same = same && parents[count] == order[count];
    if (same) return;
    if (!room(child->parents).block) {
        // A plain list's entries have no places to keep in step.
        std::copy(order, order + count, parents);
        return;
    }
    place_t* places = places_of(&room(child->parents)) + (parents - room(child->parents).block);
    constexpr size_t short_list = 32;
    bx::detail::owned_block<place_t> taken(count > short_list ? _bx_allocate_array<place_t>(count) : nullptr);
    if (taken) {
        // Each parent's index in its mark while its place is taken over.
        for (size_t k = 0; k < count; ++k) parents[k]->mark = static_cast<int>(k + 1);
        for (size_t k = 0; k < count; ++k) taken.get()[k] = places[order[k]->mark - 1];
        for (size_t k = 0; k < count; ++k) parents[k]->mark = 0;
        std::copy(order, order + count, parents);
        std::copy(taken.get(), taken.get() + count, places);
        t_entries_touched += count;
    } else {
        // A short list (or one without the memory for the above) swaps each
        // parent into its place with its place in the partner's list.
        for (size_t k = 0; k < count; ++k) {
            size_t at = k;
            while (parents[at] != order[k]) ++at;
            std::swap(parents[k], parents[at]);
            std::swap(places[k], places[at]);
            t_entries_touched += at - k;
        }
    }
    const size_t first = static_cast<size_t>(parents - room(child->parents).block);
    for (size_t k = 0; k < count; ++k) tell_partner(side::parents, parents[k], places[k], first + k);
}

void _bx_instance_list_insert(_bx_domain_structure* class_, _bx_node_structure* instance) noexcept
{
    bx::detail::note_home(class_);
    instance->instance_part.list_place = put(instances_of(class_), instance);
}

BX_HOT_TEXT
void _bx_instance_list_remove(_bx_domain_structure* class_, _bx_node_structure* instance) noexcept
{
    bx::detail::note_home(class_);
    const link_list l = instances_of(class_);
    if (!l.room->block && !adopt(l)) return remove_plain(l.list, instance);
    remove_at(l, instance->instance_part.list_place);
}

void _bx_close_parent_holes(_bx_node_structure* node) noexcept
{
    close_holes(parents_of(node));
}

void _bx_close_child_holes(_bx_node_structure* node) noexcept
{
    close_holes(children_of(node));
}

void _bx_close_instance_holes(_bx_domain_structure* class_) noexcept
{
    close_holes(instances_of(class_));
}

void _bx_close_home_holes(_bx_domain_structure* home) noexcept
{
    if (home->instances.has_holes()) _bx_close_instance_holes(home);
    for (_bx_node_structure* node = home->first_node; node && home->link_holes; node = node->next) {
        if (node->parents.has_holes()) _bx_close_parent_holes(node);
        if (node->children.has_holes()) _bx_close_child_holes(node);
    }
}

namespace {

// The list of a field as its reader gives it, made empty when it was never
// made; NULL with no_memory.
_bx_node_list made(_bx_node_list_field& field, _bx_node_list list) noexcept
{
    if (!list) list = entries(field) = _bx_new_empty_node_list();
    return list;
}

}  // namespace

BX_HOT_TEXT
_bx_node_list _bx_node_parents_made(_bx_node_structure* node) noexcept
{
    return made(node->parents, _bx_node_parents(node));
}

BX_HOT_TEXT
_bx_node_list _bx_node_children_made(_bx_node_structure* node) noexcept
{
    return made(node->children, _bx_node_children(node));
}

_bx_node_list _bx_class_instances_made(_bx_domain_structure* class_) noexcept
{
    return made(class_->instances, _bx_class_instances(class_));
}

ptrdiff_t _bx_class_instance_position(_bx_domain_structure* class_, const _bx_node_structure* instance,
                                      size_t* steps) noexcept
{
    _bx_node_list list = _bx_class_instances(class_);
    if (_bx_node_structure* const* block = room(class_->instances).block) {
        *steps = 1;
        return static_cast<ptrdiff_t>(instance->instance_part.list_place) - (list - block);
    }
    const ptrdiff_t position = _bx_node_index(instance, list);
    *steps = position < 0 ? _bx_node_list_length(list) : static_cast<size_t>(position) + 1;
    return position;
}

void _bx_node_list_adopt(_bx_node_list_field* field, _bx_node_list list) noexcept
{
    entries(*field) = list;
}

BX_HOT_TEXT
void _bx_link_lists_free(_bx_node_structure* node) noexcept
{
    if (node->parents.has_holes() || node->children.has_holes())
        node->home->link_holes -= size_t{node->parents.has_holes()} + size_t{node->children.has_holes()};
    _bx_free(room(node->parents).block ? room(node->parents).block : entries(node->parents));
    _bx_free(room(node->children).block ? room(node->children).block : entries(node->children));
    entries(node->parents) = entries(node->children) = nullptr;
    room(node->parents) = room(node->children) = {};
}

void _bx_link_list_give_up(_bx_node_list_field* list) noexcept
{
    _bx_free(room(*list).block ? room(*list).block : entries(*list));
    entries(*list) = nullptr;
    room(*list) = {};
}

BX_HOT_TEXT
void _bx_instance_list_free(_bx_domain_structure* class_) noexcept
{
    const link_list l = instances_of(class_);
    if (l.room->holes) --l.home->link_holes;
    _bx_free(l.room->block ? l.room->block : *l.list);
    *l.list = nullptr;
    *l.room = {};
}

namespace {

// What is wrong with one list of the home, or NULL: its holes counted in
// its room, none at its ends, the NULL entries after it to the end of its
// block, its entries of the home (instance nodes of the class for an
// instance list) and each entry's place in its partner's list pointing
// back at it. *has_holes: whether it has holes; *entry_count: its nodes.
const char* list_fault(_bx_domain_structure* home, _bx_node_structure* holder, _bx_node_list_field& field,
                       side kind, bool* has_holes, size_t* entry_count) noexcept
{
    *has_holes = false;
    *entry_count = 0;
    _bx_node_list list = entries(field);
    const _bx_node_list_room& r = room(field);
    if (!list) return r.block || r.holes ? "a list never made has a room" : nullptr;
    if (r.block && (list < r.block || list >= r.block + r.capacity)) return "a list lies outside its block";
    size_t length = 0, holes = 0;
    for (; list[length]; ++length) {
        _bx_node_structure* entry = list[length];
        if (is_hole(entry)) {
            ++holes;
            continue;
        }
        ++*entry_count;
        if (kind == side::instances) {
            if (entry->category != bx_node_category_instance || entry->instance_part.class_ != home)
                return "a class's instance list holds a node that is no instance of it";
        } else if (entry->home != home) {
            return "a link list holds a node of another home";
        }
    }
    if (holes != r.holes) return "a list's room counts its holes wrong";
    if (length > 0 && (is_hole(list[0]) || is_hole(list[length - 1])))
        return "a list starts or ends with a hole";
    if (holes && !r.block) return "a plain list has holes";
    *has_holes = holes != 0;
    if (!r.block) return nullptr;
    const size_t first = static_cast<size_t>(list - r.block);
    for (size_t i = first + length; i < r.capacity; ++i)
        if (r.block[i]) return "an entry after a list's end in its block is not NULL";
    if (kind != side::instances && home->link_places_missing) return nullptr;
    const place_t* places = places_of(&r);
    for (size_t i = first; i < first + length; ++i) {
        _bx_node_structure* entry = r.block[i];
        if (is_hole(entry)) continue;
        if (kind == side::instances) {
            if (entry->instance_part.list_place != i)
                return "an instance node's place in its class's list is wrong";
            continue;
        }
        _bx_node_list_field& partner = kind == side::parents ? entry->children : entry->parents;
        const _bx_node_list_room& other = room(partner);
        if (!other.block || places[i] >= other.capacity || other.block[places[i]] != holder ||
            places_of(&other)[places[i]] != i)
            return "a link's places in its two lists do not point at each other";
    }
    return nullptr;
}

}  // namespace

const char* _bx_link_lists_check(_bx_domain_structure* home) noexcept
{
    size_t lists_with_holes = 0, parent_entries = 0, child_entries = 0;
    for (_bx_node_structure* node = home->first_node; node; node = node->next) {
        if (node->home != home) return "a node of the home's node list belongs to another home";
        if (node->mark != 0) return "a node's mark is not 0 between walks";
        bool holes = false;
        size_t count = 0;
        if (const char* fault = list_fault(home, node, node->parents, side::parents, &holes, &count))
            return fault;
        lists_with_holes += holes;
        parent_entries += count;
        if (const char* fault = list_fault(home, node, node->children, side::children, &holes, &count))
            return fault;
        lists_with_holes += holes;
        child_entries += count;
    }
    if (parent_entries != child_entries)
        return "the home's parent lists and child lists hold different links";
    bool holes = false;
    size_t count = 0;
    if (const char* fault = list_fault(home, nullptr, home->instances, side::instances, &holes, &count))
        return fault;
    lists_with_holes += holes;
    if (lists_with_holes != home->link_holes) return "the home's count of lists with holes is wrong";
    return nullptr;
}

namespace bx::detail {

unsigned long link_list_entries_touched() noexcept { return t_entries_touched; }

}  // namespace bx::detail
