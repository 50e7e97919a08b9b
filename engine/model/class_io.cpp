// class_io.cpp: the inputs and outputs of a class, kept in step with the
// input bindings and output clones of the class's instances, and the walk
// over the output clones that follow a class output through the instance
// hierarchy.
#include "model/model.h"

#include <algorithm>

namespace {

bool is_class(const _bx_domain_structure* home) noexcept
{
    return home->class_collection != nullptr;
}

// Test hook: what interface_entries_touched counts, per calling thread.
thread_local unsigned long t_interface_entries_touched = 0;

// Room in a list of count nodes, with room entries allocated (0: just the
// list), for one more node: the room doubles. 0, or no_memory with the list
// unchanged.
bx_error_t reserve_entry(_bx_node_structure*** list, size_t count, size_t* room) noexcept
{
    const size_t wanted = _bx_size_add(count, 2);
    const size_t allocated = !*list ? 0 : *room ? *room : count + 1;
    if (allocated >= wanted) return bx_error_none;
    const size_t doubled = _bx_size_multiply(2, allocated);
    const size_t grown = std::max({wanted, doubled, size_t{4}});
    _bx_node_structure** larger = _bx_reallocate_array(*list, grown);
    if (!larger) return bx_error_no_memory;
    if (!*list) larger[0] = nullptr;
    *list = larger;
    *room = grown;
    return bx_error_none;
}

// Appends a node to a list of count nodes that has room for it.
void append_entry(_bx_node_structure** list, size_t* count, _bx_node_structure* node) noexcept
{
    list[*count] = node;
    list[++*count] = nullptr;
}

// Takes the entry at index out of a list of count nodes: the later ones
// move down one place, each learning its new place when `places` is set.
void remove_entry(_bx_node_structure** list, size_t* count, size_t index, bool places) noexcept
{
    for (size_t i = index; i + 1 < *count; ++i) {
        list[i] = list[i + 1];
        if (places) list[i]->interface_place = i;
    }
    list[--*count] = nullptr;
    t_interface_entries_touched += *count - index + 1;
}

// The clone of an output in the given instance, or NULL when the instance
// has none for it.
_bx_node_structure* clone_in(const _bx_node_structure* instance, size_t output) noexcept
{
    const _bx_instance_part& part = instance->instance_part;
    return output < part.clone_count ? part.output_clones[output] : nullptr;
}

// The first output clone of the node in the instances of its class, from
// the instance at position `from` on; NULL when the node is no output or no
// later instance has a clone of it.
BX_HOT_TEXT
_bx_node_structure* next_clone_of(const _bx_node_structure* node, size_t from) noexcept
{
    ptrdiff_t output = _bx_output_index(node);
    _bx_node_structure** instances = output < 0 ? nullptr : _bx_class_instances(node->home);
    if (!instances) return nullptr;
    for (_bx_node_structure** instance = instances + from; *instance; ++instance)
        if (_bx_node_structure* clone = clone_in(*instance, static_cast<size_t>(output))) return clone;
    return nullptr;
}

// Test hook: what clone_walk_steps counts, per calling thread.
thread_local unsigned long t_clone_walk_steps = 0;

// The position of an instance in its class's instance list: read from its
// place in the list's block, or searched for in a list without one; -1 when
// it is not there.
ptrdiff_t position_of(const _bx_node_structure* instance, _bx_domain_structure* class_) noexcept
{
    size_t steps = 0;
    const ptrdiff_t position = _bx_class_instance_position(class_, instance, &steps);
    t_clone_walk_steps += steps;
    return position;
}

// Gives a list its first entry when it has none; the list stays the
// engine's. NULL with no_memory.
_bx_node_structure** engine_list(_bx_node_structure*** list) noexcept
{
    if (!*list) *list = _bx_new_empty_node_list();
    return *list;
}

// Takes an output out of its class's outputs, the later ones moving down
// one place. The node keeps its own place, where every instance of the
// class holds its clone of it until that clone goes.
void leave_outputs(_bx_node_structure* output) noexcept
{
    _bx_domain_structure* class_ = output->home;
    remove_entry(class_->outputs, &class_->output_count, output->interface_place, true);
}

// The first clone of a node that has left its class's outputs, in the
// instances from *position on: the clone at the node's former place whose
// master it is, with *position set to its instance's position; NULL when
// no instance from there on holds one.
_bx_node_structure* next_leaving_clone(const _bx_node_structure* node, size_t* position) noexcept
{
    _bx_node_structure* const* instances = _bx_class_instances(node->home);
    if (!instances) return nullptr;
    for (_bx_node_structure* const* instance = instances + *position; *instance; ++instance) {
        _bx_node_structure* clone = clone_in(*instance, node->interface_place);
        if (clone && clone->master == node) {
            *position = static_cast<size_t>(instance - instances);
            return clone;
        }
    }
    return nullptr;
}

// Takes an output out of its class's outputs and deletes its clone in
// every instance of the class, position by position. A clone that is an
// output of its own class leaves those outputs before its clones go, and
// goes after them, so every instance's clone list stays indexed by its
// class's output positions but at the one place of the output being left,
// until the clone there goes. The walk climbs back from a clone whose
// clones are gone to its master's next clone, through its instance's place
// in the master's class: no call stack and no memory, however deep the
// hierarchy, and a cost that grows with the clones deleted.
void take_out_of_outputs(_bx_node_structure* root) noexcept
{
    leave_outputs(root);
    _bx_node_structure* node = root;  // has left its class's outputs; its clones go
    size_t from = 0;  // where in its class's instances its next clone is looked for
    for (;;) {
        size_t position = from;
        if (_bx_node_structure* clone = next_leaving_clone(node, &position)) {
            if (_bx_output_index(clone) >= 0) {
                leave_outputs(clone);
                node = clone;
                from = 0;
            } else {
                (void)_bx_node_delete(clone);
                from = position + 1;
            }
            continue;
        }
        if (node == root) return;
        // The node's clones are gone: it goes too, and the walk goes on with
        // its master's clone in the next instance.
        _bx_node_structure* master = node->master;
        const ptrdiff_t place = position_of(node->instance, master->home);
        (void)_bx_node_delete(node);
        if (BX_NEVER(place < 0)) return;
        node = master;
        from = static_cast<size_t>(place) + 1;
    }
}

}  // namespace

BX_HOT_TEXT
_bx_node_structure* _bx_next_in_clone_walk(const _bx_node_structure* root,
                                           const _bx_node_structure* node) noexcept
{
    // Down to the node's first clone; else on to the next clone of the
    // nearest master, climbing from a clone to its master, whose clones
    // are its siblings in the walk.
    if (_bx_node_structure* clone = next_clone_of(node, 0)) return clone;
    while (node != root) {
        const _bx_node_structure* master = node->master;
        if (BX_NEVER(!master)) return nullptr;  // only clones lie below the root
        ptrdiff_t position = position_of(node->instance, master->home);
        if (BX_NEVER(position < 0)) return nullptr;
        if (_bx_node_structure* sibling = next_clone_of(master, static_cast<size_t>(position) + 1))
            return sibling;
        node = master;
    }
    return nullptr;
}

void _bx_update_output_clone(_bx_node_structure* clone) noexcept
{
    const _bx_node_structure* master = clone->master;
    if (!master || master->kind != bx_node_kind_discrete) return;
    // The clone owns none of these: it shows its master's.
    clone->discrete.subtype = master->discrete.subtype;
    clone->discrete.state_labels = master->discrete.state_labels;
    clone->discrete.state_values = master->discrete.state_values;
}

BX_HOT_TEXT
void _bx_update_all_clones(_bx_node_structure* node) noexcept
{
    // Each clone comes after its master, so it copies the master's current
    // arrays.
    for (_bx_node_structure* clone = _bx_next_in_clone_walk(node, node); clone;
         clone = _bx_next_in_clone_walk(node, clone))
        _bx_update_output_clone(clone);
}

void _bx_delete_output_clone(_bx_node_structure* clone) noexcept
{
    // A clone that is an output of its own class leaves the outputs first,
    // which takes its clones (and theirs) along: node deletion does that.
    (void)_bx_node_delete(clone);
}

ptrdiff_t _bx_interface_index(const _bx_node_structure* node, _bx_node_structure* const* list,
                              size_t count) noexcept
{
    ++t_interface_entries_touched;
    const size_t place = node->interface_place;
    return place < count && list[place] == node ? static_cast<ptrdiff_t>(place) : -1;
}

_bx_node_structure* _bx_add_output_clone(_bx_node_structure* instance, _bx_node_structure* output) noexcept
{
    bx::detail::note_home(instance->home);
    _bx_instance_part& part = instance->instance_part;
    if (reserve_entry(&part.output_clones, part.clone_count, &part.clone_room) != bx_error_none) return nullptr;
    _bx_node_structure* clone = _bx_node_clone_output(instance, output);
    if (clone) append_entry(part.output_clones, &part.clone_count, clone);
    return clone;
}

void _bx_instance_remove_clone(_bx_node_structure* clone) noexcept
{
    bx::detail::note_home(clone->home);
    // A clone stands at its master's index among the outputs, but for a
    // clone made by a substitution that failed, which no list holds.
    _bx_instance_part& part = clone->instance->instance_part;
    size_t index = clone->master->interface_place;
    ++t_interface_entries_touched;
    if (index >= part.clone_count || part.output_clones[index] != clone) {
        const ptrdiff_t found = _bx_node_index(clone, part.output_clones);
        t_interface_entries_touched += part.clone_count;
        if (found < 0) return;
        index = static_cast<size_t>(found);
    }
    remove_entry(part.output_clones, &part.clone_count, index, false);
}

bx_error_t _bx_class_remove_input(_bx_node_structure* node) noexcept
{
    bx::detail::note_home(node->home);
    _bx_domain_structure* class_ = node->home;
    ptrdiff_t index = _bx_input_index(node);
    if (index < 0) return _bx_set_error(bx_error_usage);
    remove_entry(class_->inputs, &class_->input_count, static_cast<size_t>(index), true);
    // Every instance's bindings after the removed input move down one place;
    // the array keeps its length and its last slot is cleared.
    for (_bx_node_structure** instance = _bx_class_instances(class_); instance && *instance; ++instance)
        _bx_instance_remove_binding_slot(*instance, static_cast<size_t>(index));
    return _bx_set_error(bx_error_none);
}

bx_error_t _bx_class_remove_output(_bx_node_structure* node) noexcept
{
    if (_bx_output_index(node) < 0) return _bx_set_error(bx_error_usage);
    bx::detail::note_home(node->home);
    take_out_of_outputs(node);
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_node_add_to_inputs(bx_node_t node)
{
    BX_REQUIRE(node, bx_mark_status);
    BX_REQUIRE(node->kind != bx_node_kind_none, bx_mark_status);  // utility, function and instance nodes
    BX_REQUIRE(is_class(node->home), bx_mark_status);
    BX_REQUIRE(_bx_output_index(node) < 0, bx_mark_status);
    BX_REQUIRE(!node->master, bx_mark_status);                         // output clones stand for outputs
    // An input takes its parents from the binding.
    BX_REQUIRE(!_bx_node_has_parents(node), bx_mark_status);
    return bx::detail::call_status([&] {
        _bx_domain_structure* class_ = node->home;
        if (_bx_input_index(node) >= 0) return bx_error_none;
        if (bx_error_t result = reserve_entry(&class_->inputs, class_->input_count, &class_->input_room))
            return result;
        node->interface_place = class_->input_count;
        bx::detail::note_home(class_);
        append_entry(class_->inputs, &class_->input_count, node);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_node_remove_from_inputs(bx_node_t node)
{
    BX_REQUIRE(_bx_input_index(node) >= 0, bx_mark_status);
    return bx::detail::call_status([&] { return _bx_class_remove_input(node); });
}

BX_API bx_node_t* bx_class_get_inputs(bx_class_t class_)
{
    BX_REQUIRE(class_, nullptr);
    return bx::detail::call<bx_node_t*>(nullptr, [&] { return engine_list(&_bx_class_domain(class_)->inputs); });
}

BX_API bx_status_t bx_node_add_to_outputs(bx_node_t node)
{
    BX_REQUIRE(node, bx_mark_status);
    BX_REQUIRE(node->kind != bx_node_kind_none, bx_mark_status);
    BX_REQUIRE(is_class(node->home), bx_mark_status);
    BX_REQUIRE(_bx_input_index(node) < 0, bx_mark_status);
    return bx::detail::call_status([&] {
        _bx_domain_structure* class_ = node->home;
        if (_bx_output_index(node) >= 0) return bx_error_none;
        if (bx_error_t result = reserve_entry(&class_->outputs, class_->output_count, &class_->output_room))
            return result;
        node->interface_place = class_->output_count;
        bx::detail::note_home(class_);
        append_entry(class_->outputs, &class_->output_count, node);
        // Every instance of the class shows the new output through a clone;
        // when one cannot be made, the declaration is undone with the clones
        // made so far.
        for (_bx_node_structure** instance = _bx_class_instances(class_); instance && *instance; ++instance)
            if (!_bx_add_output_clone(*instance, node)) {
                bx_error_t result = static_cast<bx_error_t>(_bx_error_code);
                (void)_bx_class_remove_output(node);
                return result;
            }
        return bx_error_none;
    });
}

BX_API bx_status_t bx_node_remove_from_outputs(bx_node_t node)
{
    BX_REQUIRE(_bx_output_index(node) >= 0, bx_mark_status);
    return bx::detail::call_status([&] { return _bx_class_remove_output(node); });
}

BX_API bx_node_t* bx_class_get_outputs(bx_class_t class_)
{
    BX_REQUIRE(class_, nullptr);
    return bx::detail::call<bx_node_t*>(nullptr, [&] { return engine_list(&_bx_class_domain(class_)->outputs); });
}

BX_API bx_node_t* bx_class_get_instances(bx_class_t class_)
{
    BX_REQUIRE(class_, nullptr);
    return bx::detail::call<bx_node_t*>(nullptr, [&] {
        return _bx_class_instances_made(_bx_class_domain(class_));
    });
}

namespace {

// What is wrong with an input or output list of count nodes of the home,
// or NULL: each node of the home, once, knowing its index as its place.
const char* interface_fault(const _bx_domain_structure* home, _bx_node_structure* const* list,
                            size_t count) noexcept
{
    if (!list) return count ? "a class's input or output list is missing" : nullptr;
    for (size_t i = 0; i < count; ++i)
        if (!list[i] || list[i]->home != home || list[i]->interface_place != i)
            return "a class's input or output does not know its place in the list";
    return list[count] ? "a class's input or output list does not end at its count" : nullptr;
}

}  // namespace

const char* _bx_interface_check(const _bx_domain_structure* home) noexcept
{
    if (const char* fault = interface_fault(home, home->inputs, home->input_count)) return fault;
    if (const char* fault = interface_fault(home, home->outputs, home->output_count)) return fault;
    for (const _bx_node_structure* node = home->first_node; node; node = node->next) {
        if (node->master) {
            const _bx_node_structure* instance = node->instance;
            if (!instance || instance->home != home ||
                clone_in(instance, node->master->interface_place) != node)
                return "an output clone is not at its master's place in its instance's clone list";
        }
        if (node->category != bx_node_category_instance || !node->instance_part.class_) continue;
        const _bx_domain_structure* class_ = node->instance_part.class_;
        const _bx_instance_part& part = node->instance_part;
        if (part.clone_count != class_->output_count)
            return "an instance has not one output clone per output of its class";
        for (size_t i = 0; i < part.clone_count; ++i) {
            const _bx_node_structure* clone = part.output_clones[i];
            if (!clone || clone->master != class_->outputs[i] || clone->instance != node ||
                clone->home != home)
                return "an instance's clone list is not in step with its class's outputs";
        }
        if (part.output_clones && part.output_clones[part.clone_count])
            return "an instance's clone list does not end at its count";
    }
    return nullptr;
}

namespace bx::detail {

unsigned long clone_walk_steps() noexcept { return t_clone_walk_steps; }

unsigned long interface_entries_touched() noexcept { return t_interface_entries_touched; }

}  // namespace bx::detail
