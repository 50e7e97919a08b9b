// class_io.cpp: the inputs and outputs of a class, kept in step with the
// input bindings and output clones of the class's instances, and the walk
// over the output clones that follow a class output through the instance
// hierarchy.
#include "model/model.h"

namespace {

bool is_class(const _bx_domain_structure* home) noexcept
{
    return home->class_collection != nullptr;
}

// The clone of an output in the given instance, or NULL when the instance
// has none for it.
_bx_node_structure* clone_in(const _bx_node_structure* instance, size_t output) noexcept
{
    _bx_node_structure** clones = instance->instance_part.output_clones;
    return clones && output < _bx_node_list_length(clones) ? clones[output] : nullptr;
}

// The first output clone of the node in the instances of its class, from
// the instance at position `from` on (the holes that deleted instances left
// in the list count); NULL when the node is no output or no later instance
// has a clone of it.
_bx_node_structure* next_clone_of(const _bx_node_structure* node, size_t from) noexcept
{
    const _bx_domain_structure* class_ = node->home;
    ptrdiff_t output = _bx_node_index(node, class_->outputs);
    if (output < 0 || !class_->instances) return nullptr;
    for (_bx_node_structure** instance = class_->instances + from; *instance; ++instance) {
        if (_bx_is_link_hole(*instance)) continue;  // the place of a deleted instance
        if (_bx_node_structure* clone = clone_in(*instance, static_cast<size_t>(output))) return clone;
    }
    return nullptr;
}

// Test hook: what clone_walk_steps counts, per calling thread.
thread_local unsigned long t_clone_walk_steps = 0;

// The position of an instance in its class's instance list (the holes
// count): read from its place in the list's block, or searched for in a
// list without one; -1 when it is not there.
ptrdiff_t position_of(const _bx_node_structure* instance, const _bx_domain_structure* class_) noexcept
{
    if (_bx_node_structure* const* block = class_->instance_room.block) {
        ++t_clone_walk_steps;
        return static_cast<ptrdiff_t>(instance->instance_part.list_place) - (class_->instances - block);
    }
    const ptrdiff_t position = _bx_node_index(instance, class_->instances);
    t_clone_walk_steps +=
        position < 0 ? _bx_node_list_length(class_->instances) : static_cast<size_t>(position) + 1;
    return position;
}

// Gives a list its first entry when it has none; the list stays the
// engine's. NULL with no_memory.
_bx_node_structure** engine_list(_bx_node_structure*** list) noexcept
{
    if (!*list) *list = _bx_new_empty_node_list();
    return *list;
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
    // A clone that no clone follows is deleted without reaching further
    // down, so deleting the farthest one first, again and again, keeps
    // every deletion shallow.
    for (;;) {
        _bx_node_structure* farthest = clone;
        while (_bx_node_structure* next = next_clone_of(farthest, 0)) farthest = next;
        (void)_bx_node_delete(farthest);
        if (farthest == clone) return;
    }
}

bx_error_t _bx_class_remove_input(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* class_ = node->home;
    ptrdiff_t index = _bx_node_index(node, class_->inputs);
    if (index < 0) return _bx_set_error(bx_error_usage);
    _bx_remove_from_list(class_->inputs, static_cast<size_t>(index));
    // Every instance's bindings after the removed input move down one place;
    // the array keeps its length and its last slot is cleared.
    _bx_class_close_instance_holes(class_);
    for (_bx_node_structure** instance = class_->instances; instance && *instance; ++instance)
        _bx_instance_remove_binding_slot(*instance, static_cast<size_t>(index));
    return _bx_set_error(bx_error_none);
}

bx_error_t _bx_class_remove_output(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* class_ = node->home;
    ptrdiff_t index = _bx_node_index(node, class_->outputs);
    if (index < 0) return _bx_set_error(bx_error_usage);
    _bx_remove_from_list(class_->outputs, static_cast<size_t>(index));
    // Deleting clone `index` takes it out of its instance's list, so the
    // clone lists stay in step with the shortened output list.
    _bx_class_close_instance_holes(class_);
    for (_bx_node_structure** instance = class_->instances; instance && *instance; ++instance)
        if (_bx_node_structure* clone = clone_in(*instance, static_cast<size_t>(index)))
            _bx_delete_output_clone(clone);
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_node_add_to_inputs(bx_node_t node)
{
    BX_REQUIRE(node, bx_mark_status);
    BX_REQUIRE(node->kind != bx_node_kind_none, bx_mark_status);  // utility, function and instance nodes
    BX_REQUIRE(is_class(node->home), bx_mark_status);
    BX_REQUIRE(!_bx_node_in_list(node, node->home->outputs), bx_mark_status);
    BX_REQUIRE(!node->master, bx_mark_status);                         // output clones stand for outputs
    BX_REQUIRE(_bx_node_list_length(node->parents) == 0, bx_mark_status);  // an input takes its parents from the binding
    return bx::detail::call_status([&] {
        _bx_domain_structure* class_ = node->home;
        if (_bx_node_in_list(node, class_->inputs)) return bx_error_none;
        if (bx_error_t result = _bx_node_list_extend(&class_->inputs)) return result;
        (void)_bx_node_list_append(class_->inputs, node);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_node_remove_from_inputs(bx_node_t node)
{
    BX_REQUIRE(node && _bx_node_in_list(node, node->home->inputs), bx_mark_status);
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
    BX_REQUIRE(!_bx_node_in_list(node, node->home->inputs), bx_mark_status);
    return bx::detail::call_status([&] {
        _bx_domain_structure* class_ = node->home;
        if (_bx_node_in_list(node, class_->outputs)) return bx_error_none;
        if (bx_error_t result = _bx_node_list_extend(&class_->outputs)) return result;
        (void)_bx_node_list_append(class_->outputs, node);
        // Every instance of the class shows the new output through a clone;
        // when one cannot be made, the declaration is undone with the clones
        // made so far.
        _bx_class_close_instance_holes(class_);
        for (_bx_node_structure** instance = class_->instances; instance && *instance; ++instance)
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
    BX_REQUIRE(node && _bx_node_in_list(node, node->home->outputs), bx_mark_status);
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
        _bx_class_close_instance_holes(_bx_class_domain(class_));
        return engine_list(&_bx_class_domain(class_)->instances);
    });
}

namespace bx::detail {

unsigned long clone_walk_steps() noexcept { return t_clone_walk_steps; }

}  // namespace bx::detail
