// states.cpp: the states of discrete nodes: state counts with the reshaping
// of every table that holds the node, state labels, subtypes and state
// values, and the lookups of a state by label and by value.
//
// Output clones share their master's label array, value array and subtype
// and keep a copy of its state count, so every change here that can move
// those arrays or change the count ends by bringing the clones up to date.
#include "model/model.h"

#include "expressions/expressions.h"
#include "files/files.h"
#include "tables/tables.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

const char* _bx_node_get_state_label(const _bx_node_structure* node, size_t state) noexcept
{
    const char* label = node->discrete.state_labels ? node->discrete.state_labels[state] : nullptr;
    if (label) return label;
    if (node->discrete.subtype == bx_node_subtype_boolean) return state == 0 ? "false" : "true";
    return "";
}

double _bx_node_get_state_value(const _bx_node_structure* node, size_t index) noexcept
{
    if (node->discrete.state_values) return node->discrete.state_values[index];
    if (node->discrete.subtype == bx_node_subtype_interval) {
        if (index == 0) return -DBL_MAX;
        if (index == node->discrete.number_of_states) return DBL_MAX;
    }
    return -1.0;
}

BX_HOT_TEXT
ptrdiff_t _bx_node_get_state_index(const _bx_node_structure* node, const char* label) noexcept
{
    const size_t n = node->discrete.number_of_states;
    if (!node->discrete.state_labels) {
        // Every state reads its default label: answered without a walk over
        // what may be a very large number of states.
        if (node->discrete.subtype == bx_node_subtype_boolean) {
            if (std::strcmp(label, "false") == 0) return 0;
            return std::strcmp(label, "true") == 0 && n == 2 ? 1 : -1;
        }
        return label[0] == '\0' && n == 1 ? 0 : -1;
    }
    ptrdiff_t found = -1;
    for (size_t state = 0; state < n; ++state) {
        if (std::strcmp(_bx_node_get_state_label(node, state), label) != 0) continue;
        if (found >= 0) return -1;  // two states read alike: the label names neither
        found = static_cast<ptrdiff_t>(state);
    }
    return found;
}

int _bx_node_state_values_are_increasing(const _bx_node_structure* node) noexcept
{
    const double* values = node->discrete.state_values;
    if (!values) return 0;
    size_t last = node->discrete.number_of_states - 1;
    if (node->discrete.subtype == bx_node_subtype_interval) ++last;  // the upper bound too
    // Written as "not (a >= b)" so that a comparison with NaN is no violation.
    for (size_t i = 0; i < last; ++i)
        if (values[i] >= values[i + 1]) return 0;
    return 1;
}

namespace {

// ---------------------------------------------------------------------------
// State counts

// Gives one table `states` states for the node, when it holds the node.
bx_error_t resize_table(_bx_table_structure* table, _bx_node_structure* node, size_t states) noexcept
{
    if (!table || !_bx_node_in_list(node, table->nodes)) return bx_error_none;
    return _bx_table_resize(table, node, states);
}

// Gives every table of the owner that holds the node `states` states for it:
// the owner's node table, a child's experience and fading tables, and the
// potentials of the owner's chain block. With stop set the first failure
// ends the walk; without it (putting tables back, which only shrinks them)
// every table is visited.
BX_HOT_TEXT
bx_error_t resize_owner_tables(_bx_node_structure* owner, _bx_node_structure* node, size_t states,
                               bool stop) noexcept
{
    bx_error_t first = bx_error_none;
    auto resize = [&](_bx_table_structure* table) {
        if (first != bx_error_none && stop) return;
        bx_error_t result = resize_table(table, node, states);
        if (first == bx_error_none) first = result;
    };
    resize(owner->table);
    if (owner != node) {
        resize(owner->experience_table);
        resize(owner->fading_table);
    }
    if (_bx_chain_block_structure* block = owner->chain_block)
        for (_bx_table_structure** potential = block->potentials; potential && *potential; ++potential)
            resize(*potential);
    return first;
}

// The node's own tables, then those of each child.
bx_error_t resize_tables_holding(_bx_node_structure* node, size_t states, bool stop) noexcept
{
    bx_error_t first = resize_owner_tables(node, node, states, stop);
    for (_bx_node_structure** child = _bx_node_children(node); child && *child; ++child) {
        if (first != bx_error_none && stop) break;
        bx_error_t result = resize_owner_tables(*child, node, states, stop);
        if (first == bx_error_none) first = result;
    }
    return first;
}

// Gives the node `states` states in every table that holds it and stores the
// count; then the same for the output clones that follow it. A failure
// returns its code with the work done so far left for restore_state_count.
BX_HOT_TEXT
bx_error_t change_state_count(_bx_node_structure* node, size_t states) noexcept
{
    for (_bx_node_structure* n = node; n; n = _bx_next_in_clone_walk(node, n)) {
        if (n->discrete.number_of_states == states) continue;
        if (bx_error_t result = resize_tables_holding(n, states, /*stop=*/true)) return result;
        n->discrete.number_of_states = states;
    }
    return bx_error_none;
}

// Puts the node, its clones and every table that holds one of them back at
// `states` after change_state_count failed. The tables are reshaped by their
// sizes, not by the stored counts, so a table that was not reached is left
// as it is; only shrinking happens, which cannot fail.
void restore_state_count(_bx_node_structure* node, size_t states) noexcept
{
    for (_bx_node_structure* n = node; n; n = _bx_next_in_clone_walk(node, n)) {
        (void)resize_tables_holding(n, states, /*stop=*/false);
        n->discrete.number_of_states = states;
    }
}

// Once every table has its new shape: the models that read the node lose
// their expressions when it is one of their model nodes and are marked to be
// generated again; the homes are uncompiled; the findings of the old states
// go. The same for the output clones.
void finish_state_count(_bx_node_structure* node) noexcept
{
    for (_bx_node_structure* n = node; n; n = _bx_next_in_clone_walk(node, n)) {
        auto follow = [n](_bx_node_structure* owner) {
            if (!owner->model) return;
            if (_bx_node_in_list(n, owner->model->nodes)) _bx_model_free_data(owner->model);
            _bx_node_touch_model(owner);
        };
        follow(n);
        for (_bx_node_structure** child = _bx_node_children(n); child && *child; ++child) follow(*child);
        _bx_domain_uncompile(n->home);  // first, so that no tree counts the findings
        _bx_free(n->discrete.entered_findings);
        n->discrete.entered_findings = nullptr;
    }
}

bx_error_t shrink_state_count(_bx_node_structure* node, size_t count) noexcept
{
    _bx_discrete_part& part = node->discrete;
    size_t n = part.number_of_states;
    if (part.state_labels) {
        for (size_t i = count; i < n; ++i) _bx_free(part.state_labels[i]);
        part.state_labels =
            static_cast<char**>(_bx_shrink(part.state_labels, count * sizeof *part.state_labels));
    }
    if (part.state_values) {
        part.state_values[count] = part.state_values[n];  // the upper bound of an interval node
        part.state_values = static_cast<double*>(
            _bx_shrink(part.state_values, (count + 1) * sizeof *part.state_values));
    }
    // Shrinking tables needs no memory.
    bx_error_t result = change_state_count(node, count);
    if (BX_NEVER(result != bx_error_none)) {
        restore_state_count(node, n);
        return _bx_set_error(result);
    }
    return bx_error_none;
}

bx_error_t grow_state_count(_bx_node_structure* node, size_t count) noexcept
{
    _bx_discrete_part& part = node->discrete;
    size_t n = part.number_of_states;

    // Gives the label and value arrays back their old length after a failure,
    // so that nothing of the attempt remains.
    auto put_arrays_back = [&] {
        if (part.state_labels)
            part.state_labels =
                static_cast<char**>(_bx_shrink(part.state_labels, n * sizeof *part.state_labels));
        if (part.state_values)
            part.state_values = static_cast<double*>(
                _bx_shrink(part.state_values, (n + 1) * sizeof *part.state_values));
        _bx_update_all_clones(node);
    };

    if (part.state_labels) {
        auto labels = _bx_reallocate_array(part.state_labels, count);
        if (!labels) return static_cast<bx_error_t>(_bx_error_code);
        std::fill(labels + n, labels + count, nullptr);
        part.state_labels = labels;
    }
    if (part.state_values) {
        auto values = _bx_reallocate_array(part.state_values, _bx_size_add(count, 1));
        if (!values) {
            bx_error_t result = static_cast<bx_error_t>(_bx_error_code);
            put_arrays_back();
            return _bx_set_error(result);
        }
        values[count] = values[n];  // the upper bound of an interval node
        std::fill(values + n, values + count, -1.0);
        part.state_values = values;
    }

    if (bx_error_t result = change_state_count(node, count)) {
        restore_state_count(node, n);
        if (part.state_values) part.state_values[n] = part.state_values[count];
        put_arrays_back();
        return _bx_set_error(result);
    }
    return bx_error_none;
}

bx_error_t set_number_of_states(_bx_node_structure* node, size_t count) noexcept
{
    if (count == node->discrete.number_of_states) return bx_error_none;
    if (node->discrete.subtype == bx_node_subtype_boolean) return bx_error_usage;  // always two states
    bx_error_t result = count < node->discrete.number_of_states ? shrink_state_count(node, count)
                                                                 : grow_state_count(node, count);
    if (result != bx_error_none) return result;
    _bx_update_all_clones(node);
    finish_state_count(node);
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Labels, subtypes and values

bool is_discrete_node(const _bx_node_structure* node) noexcept
{
    return node && node->kind == bx_node_kind_discrete;
}

// An index of a state value is in range for numbered nodes below the state
// count and for interval nodes up to it; other subtypes have no values.
bool is_value_index(const _bx_node_structure* node, size_t index) noexcept
{
    int subtype = node->discrete.subtype;
    if (subtype == bx_node_subtype_number) return index < node->discrete.number_of_states;
    if (subtype == bx_node_subtype_interval) return index <= node->discrete.number_of_states;
    return false;  // label and Boolean nodes have no values
}

bx_error_t set_state_label(_bx_node_structure* node, size_t state, const char* label) noexcept
{
    if (std::strcmp(_bx_node_get_state_label(node, state), label) == 0) return bx_error_none;
    _bx_discrete_part& part = node->discrete;
    if (!part.state_labels) {
        part.state_labels = _bx_allocate_zeroed<char*>(part.number_of_states);
        if (!part.state_labels) return bx_error_no_memory;
        _bx_update_all_clones(node);
    }
    char* copy = _bx_allocate_string(label);
    if (!copy) return bx_error_no_memory;  // the old label stays
    _bx_free(part.state_labels[state]);
    part.state_labels[state] = copy;
    if (part.subtype == bx_node_subtype_label) _bx_node_touch_all_models(node);
    return bx_error_none;
}

bx_error_t set_state_value(_bx_node_structure* node, size_t index, double value) noexcept
{
    _bx_discrete_part& part = node->discrete;
    if (!part.state_values) {
        size_t n = part.number_of_states;
        double* values = _bx_allocate_array<double>(_bx_size_add(n, 1));
        if (!values) return bx_error_no_memory;
        std::fill(values, values + n + 1, -1.0);
        if (part.subtype == bx_node_subtype_interval) {
            values[0] = -DBL_MAX;
            values[n] = DBL_MAX;
        }
        part.state_values = values;
        _bx_update_all_clones(node);
    }
    // An infinity is stored as the largest finite double, the value that
    // stands for it everywhere (the open ends of intervals, the NET word
    // `infinity'), so that every written form reads back as what is stored.
    if (std::isinf(value)) value = std::copysign(DBL_MAX, value);
    double& stored = part.state_values[index];
    if (stored != value || std::isnan(stored)) {
        stored = value;
        _bx_node_touch_all_models(node);
    }
    return bx_error_none;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions

BX_HOT_TEXT
BX_API size_t bx_node_get_number_of_states(bx_node_t node)
{
    BX_REQUIRE(is_discrete_node(node), bx_mark_count);
    _bx_error_code = bx_error_none;
    return node->discrete.number_of_states;
}

BX_HOT_TEXT
BX_API bx_status_t bx_node_set_number_of_states(bx_node_t node, size_t count)
{
    BX_REQUIRE(is_discrete_node(node), bx_mark_status);
    BX_REQUIRE(count != 0, bx_mark_status);       // a node has at least one state
    BX_REQUIRE(!node->master, bx_mark_status);    // a clone follows its master's count
    return bx::detail::call_status([&] { return set_number_of_states(node, count); });
}

BX_HOT_TEXT
BX_API const char* bx_node_get_state_label(bx_node_t node, size_t state)
{
    BX_REQUIRE(is_discrete_node(node), nullptr);
    BX_REQUIRE(state < node->discrete.number_of_states, nullptr);
    _bx_error_code = bx_error_none;
    return _bx_node_get_state_label(node, state);
}

BX_HOT_TEXT
BX_API bx_status_t bx_node_set_state_label(bx_node_t node, size_t state, const char* label)
{
    BX_REQUIRE(is_discrete_node(node), bx_mark_status);
    BX_REQUIRE(state < node->discrete.number_of_states, bx_mark_status);
    BX_REQUIRE(label, bx_mark_status);
    BX_REQUIRE(!node->master, bx_mark_status);  // a clone shows its master's labels
    return bx::detail::call_status([&] { return set_state_label(node, state, label); });
}

BX_HOT_TEXT
BX_API bx_index_t bx_node_get_state_index_from_label(bx_node_t node, const char* label)
{
    BX_REQUIRE(is_discrete_node(node), bx_mark_index);
    BX_REQUIRE(label, bx_mark_index);
    _bx_error_code = bx_error_none;
    return _bx_node_get_state_index(node, label);  // -1 with code 0 when no one state has it
}

BX_API bx_index_t bx_node_get_state_index_from_value(bx_node_t node, double value)
{
    BX_REQUIRE(is_discrete_node(node), bx_mark_index);
    BX_REQUIRE(node->discrete.state_values, bx_mark_index);
    int subtype = node->discrete.subtype;
    BX_REQUIRE(subtype == bx_node_subtype_number || subtype == bx_node_subtype_interval,
               bx_mark_index);
    // Intervals must be ordered for a value to fall into exactly one.
    BX_REQUIRE(subtype != bx_node_subtype_interval || _bx_node_state_values_are_increasing(node),
               bx_mark_index);
    _bx_error_code = bx_error_none;
    return _bx_node_state_value_to_state_index(node, value);
}

BX_HOT_TEXT
BX_API bx_status_t bx_node_set_subtype(bx_node_t node, bx_node_subtype_t subtype)
{
    BX_REQUIRE(is_discrete_node(node), bx_mark_status);
    BX_REQUIRE(!node->master, bx_mark_status);  // a clone shows its master's subtype
    BX_REQUIRE(subtype >= bx_node_subtype_label && subtype <= bx_node_subtype_interval,
               bx_mark_status);
    BX_REQUIRE(subtype != bx_node_subtype_boolean || node->discrete.number_of_states == 2,
               bx_mark_status);
    return bx::detail::call_status([&] {
        if (node->discrete.subtype != subtype) {
            node->discrete.subtype = subtype;  // labels and values are kept
            _bx_node_touch_all_models(node);
            _bx_update_all_clones(node);
        }
        return bx_error_none;
    });
}

BX_API bx_node_subtype_t bx_node_get_subtype(bx_node_t node)
{
    BX_REQUIRE(is_discrete_node(node), bx_node_subtype_error);
    _bx_error_code = bx_error_none;
    return static_cast<bx_node_subtype_t>(node->discrete.subtype);
}

BX_API bx_status_t bx_node_set_state_value(bx_node_t node, size_t index, double value)
{
    BX_REQUIRE(is_discrete_node(node), bx_mark_status);
    BX_REQUIRE(is_value_index(node, index), bx_mark_status);
    BX_REQUIRE(!node->master, bx_mark_status);  // a clone shows its master's values
    BX_REQUIRE(!std::isnan(value), bx_mark_status);  // no state has it, and no file can hold it
    return bx::detail::call_status([&] { return set_state_value(node, index, value); });
}

BX_API double bx_node_get_state_value(bx_node_t node, size_t index)
{
    BX_REQUIRE(is_discrete_node(node), bx_mark_number);
    BX_REQUIRE(is_value_index(node, index), bx_mark_number);
    _bx_error_code = bx_error_none;
    return _bx_node_get_state_value(node, index);
}
