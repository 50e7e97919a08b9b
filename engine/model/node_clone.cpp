// node_clone.cpp: copies of single nodes inside their home. A clone has the
// category, kind, states, labels, values, subtype, parents, tables, model,
// learning data, evidence and graphics information of its source, but no
// name and no children; an instance node's clone is a new instance of the
// same class with the same bindings. The field copies are shared with the
// unfolding of classes and the copying of domains.
#include "model/model.h"

#include "expressions/expressions.h"
#include "tables/tables.h"


bx_error_t _bx_clone_common_fields(const _bx_node_structure* source, _bx_node_structure* clone) noexcept
{
    if (source->label)
        if (bx_status_t result = bx_node_set_label(clone, source->label)) return static_cast<bx_error_t>(result);
    if (source->attributes && !(clone->attributes = _bx_clone_attribute_list(source->attributes)))
        return static_cast<bx_error_t>(_bx_error_code);
    clone->position_x = source->position_x;
    clone->position_y = source->position_y;
    return _bx_set_error(bx_error_none);
}

bx_error_t _bx_clone_state_descriptions(const _bx_node_structure* source, _bx_node_structure* clone) noexcept
{
    const _bx_discrete_part& from = source->discrete;
    const size_t state_count = from.number_of_states;
    for (size_t state = 0; from.state_labels && state < state_count; ++state)
        if (from.state_labels[state])
            if (bx_status_t result = bx_node_set_state_label(clone, state, from.state_labels[state]))
                return static_cast<bx_error_t>(result);
    clone->discrete.subtype = from.subtype;
    return _bx_set_error(_bx_copy_array(&clone->discrete.state_values, from.state_values, _bx_size_add(state_count, 1)));
}

bx_error_t _bx_clone_entered_evidence(const _bx_node_structure* source, _bx_node_structure* clone) noexcept
{
    if (_bx_is_continuous(source)) {
        clone->continuous.entered = source->continuous.entered;
        clone->continuous.entered_value = source->continuous.entered_value;
        return _bx_set_error(bx_error_none);
    }
    if (!_bx_is_discrete(source)) return _bx_set_error(bx_error_none);
    return _bx_set_error(_bx_copy_array(&clone->discrete.entered_findings, source->discrete.entered_findings,
                                    source->discrete.number_of_states));
}

bx_error_t _bx_clone_case_data(const _bx_node_structure* source, _bx_node_structure* clone) noexcept
{
    const size_t capacity = source->home->case_capacity;
    bx_error_t result = bx_error_none;
    if (_bx_is_continuous(source)) {
        result = _bx_copy_array(&clone->continuous.case_values, source->continuous.case_values, capacity);
        if (!result) result = _bx_copy_array(&clone->continuous.case_set, source->continuous.case_set, capacity);
    } else if (_bx_is_discrete(source)) {
        result = _bx_copy_array(&clone->discrete.case_states, source->discrete.case_states, capacity);
    }
    return _bx_set_error(result);
}

namespace {

// ----- Instance nodes

// The clone binds the nodes the instance binds, input for input.
bx_error_t clone_bindings(const _bx_node_structure* node, _bx_node_structure* clone) noexcept
{
    const _bx_instance_part& part = node->instance_part;
    if (bx_error_t result = _bx_instance_grow_bindings(clone, part.number_of_bindings)) return result;
    for (size_t i = 0; i < part.number_of_bindings; ++i)
        if (bx_error_t result = _bx_instance_bind(clone, i, part.input_bindings[i])) return result;
    return bx_error_none;
}

_bx_node_structure* clone_instance(_bx_node_structure* node) noexcept
{
    _bx_node_structure* clone =
        bx_class_new_instance(_bx_domain_class(node->home), _bx_domain_class(node->instance_part.class_));
    if (!clone) return nullptr;
    bx_error_t result = clone_bindings(node, clone);
    if (!result) result = _bx_clone_common_fields(node, clone);
    if (result) {
        (void)bx_node_delete(clone);
        _bx_error_code = result;
        return nullptr;
    }
    _bx_error_code = bx_error_none;
    return clone;
}

// ----- Other nodes

// The record of the clone, not yet in the home: home, category and kind as
// the source, the rest as a new node has it.
_bx_node_structure* new_clone_record(const _bx_node_structure* source) noexcept
{
    auto* clone = _bx_allocate_zeroed<_bx_node_structure>();
    if (!clone) return nullptr;
    clone->home = source->home;
    clone->category = source->category;
    clone->kind = source->kind;
    switch (source->kind) {
    case bx_node_kind_discrete:
        clone->discrete.number_of_states = source->discrete.number_of_states;
        clone->discrete.propagated_state = -1;
        clone->discrete.sampled_state = -1;
        clone->discrete.subtype = bx_node_subtype_label;  // the source's is copied with the labels
        break;
    case bx_node_kind_continuous:
        clone->continuous.entered = 0;
        clone->continuous.propagated = 0;
        break;
    case bx_node_kind_none:
    case bx_node_kind_error:
        clone->utility.expected_utility = 0;
        break;
    }
    return clone;
}

// A clone of one of the source's tables, owned by the clone; in its own
// table a chance or decision node takes the source's place.
bx_error_t clone_table(const _bx_table_structure* table, _bx_node_structure* source, _bx_node_structure* clone,
                       _bx_table_structure** to, bool own_table) noexcept
{
    if (!table) return bx_error_none;
    _bx_table_structure* copy = _bx_clone_table(table);
    if (!copy) return static_cast<bx_error_t>(_bx_error_code);
    copy->owner = clone;
    if (own_table && clone->category != bx_node_category_utility) {
        ptrdiff_t position = _bx_node_index(source, copy->nodes);
        if (position >= 0) copy->nodes[position] = clone;
    }
    *to = copy;
    return bx_error_none;
}

bx_error_t clone_tables(_bx_node_structure* source, _bx_node_structure* clone) noexcept
{
    if (bx_error_t result = clone_table(source->table, source, clone, &clone->table, /*own_table=*/true))
        return result;
    if (bx_error_t result = clone_table(source->experience_table, source, clone, &clone->experience_table, false))
        return result;
    return clone_table(source->fading_table, source, clone, &clone->fading_table, false);
}

void free_cloned_tables(_bx_node_structure* clone) noexcept
{
    _bx_free_table(clone->table);
    clone->table = nullptr;
    _bx_node_free_experience_tables(clone);
}

// The model over the same model nodes with a copy of every expression, the
// source replaced by the clone.
bx_error_t clone_model(_bx_node_structure* source, _bx_node_structure* clone) noexcept
{
    if (!source->model) return bx_error_none;
    _bx_model_structure* model = _bx_model_clone(source->model, clone);
    if (!model) return static_cast<bx_error_t>(_bx_error_code);
    clone->model = model;
    return _bx_model_replace_node(model, source, clone);
}

// Each learning constraint of the source also holds for the clone; setting
// it records the mirror at the partner.
bx_error_t clone_edge_constraints(const _bx_node_structure* source, _bx_node_structure* clone) noexcept
{
    for (const _bx_edge_constraint_entry* entry = source->edge_constraints; entry && entry->node; ++entry)
        if (bx_status_t result = bx_node_set_edge_constraint(clone, entry->node,
                                                             entry->constraint))
            return static_cast<bx_error_t>(result);
    return bx_error_none;
}

// The source's parents become the clone's, in the same order: the
// discrete ones, which go to the front, from the last, then the others. On
// failure the links made so far are taken back.
bx_error_t clone_parents(_bx_node_structure* source, _bx_node_structure* clone) noexcept
{
    const size_t count = _bx_node_list_length(_bx_node_parents(source));
    size_t discrete = 0;
    while (discrete < count && _bx_is_discrete(_bx_node_parents(source)[discrete])) ++discrete;
    // Read anew each time: the first edit of a home read whole moves its
    // lists into blocks (with their places).
    auto parent_at = [&](size_t k) { return _bx_node_parents(source)[k < discrete ? discrete - 1 - k : k]; };
    for (size_t k = 0; k < count; ++k) {
        _bx_node_structure* parent = parent_at(k);
        bx_error_t result = _bx_reserve_parent(clone);
        if (!result) result = _bx_reserve_child(parent);
        if (result) {
            while (k-- > 0) _bx_link_remove(parent_at(k), clone);
            return result;
        }
        _bx_link_insert(parent, clone);
    }
    return bx_error_none;
}

bx_error_t clone_contents(_bx_node_structure* source, _bx_node_structure* clone) noexcept
{
    if (bx_error_t result = _bx_clone_common_fields(source, clone)) return result;
    if (_bx_is_discrete(source))
        if (bx_error_t result = _bx_clone_state_descriptions(source, clone)) return result;
    if (bx_error_t result = clone_tables(source, clone)) return result;
    if (bx_error_t result = clone_model(source, clone)) return result;
    if (bx_error_t result = clone_edge_constraints(source, clone)) return result;
    if (source->category == bx_node_category_chance || source->category == bx_node_category_decision) {
        if (bx_error_t result = _bx_clone_case_data(source, clone)) return result;
        if (bx_error_t result = _bx_clone_entered_evidence(source, clone)) return result;
    }
    return clone_parents(source, clone);
}

_bx_node_structure* clone_node(_bx_node_structure* source) noexcept
{
    if (source->category == bx_node_category_instance) return clone_instance(source);

    _bx_node_structure* clone = new_clone_record(source);
    if (!clone) return nullptr;
    if (bx_error_t result = clone_contents(source, clone)) {
        // Linked in first, so that freeing it undoes the counts and drops
        // the mirrors of its edge constraints.
        free_cloned_tables(clone);
        _bx_link_node_into_home(clone);
        _bx_free_node(clone);
        _bx_error_code = result;
        return nullptr;
    }

    _bx_domain_structure* home = clone->home;
    if (clone->category == bx_node_category_function) {
        _bx_domain_drop_function_values(home);
    } else {
        _bx_domain_uncompile(home);
    }
    // The parents gained a child past _bx_node_add_parent, so the cached
    // requisite parents of decisions are dropped here.
    _bx_domain_drop_requisite_parents(home);
    _bx_link_node_into_home(clone);
    _bx_error_code = bx_error_none;
    return clone;
}

}  // namespace

BX_API bx_node_t bx_node_clone(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    return bx::detail::call<bx_node_t>(nullptr, [&] { return clone_node(node); });
}
