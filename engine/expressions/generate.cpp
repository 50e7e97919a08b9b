// generate.cpp: generation of node tables from models: the conditional
// probability table of a chance node, the policy of a decision node and the
// utility table of a utility node, one configuration of the table nodes at a
// time from the expression of the model slot that the configuration selects.
// It runs on request (a node, a domain, a class) and, for the nodes whose
// models changed, whenever a junction tree is reset, so that tables are
// generated once per change. Progress and every problem go to the log file.
//
// A table is generated into scratch data and copied into the node's table
// only when every configuration succeeded, so that a failure leaves the old
// table as it was.
#include "expressions/expressions.h"
#include "inference/inference.h"

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstring>

namespace {

using expr_t = _bx_expr_structure;
using node_t = _bx_node_structure;

bool generates_table(const node_t* node) noexcept
{
    return node->category == bx_node_category_chance || node->category == bx_node_category_decision ||
           node->category == bx_node_category_utility;
}

const char* table_kind_text(const node_t* node) noexcept
{
    if (node->category == bx_node_category_decision) return "policy";
    if (node->category == bx_node_category_utility) return "utility";
    return "conditional probability";
}

// 1 when the strictly typed expression can give the node's table entries: a
// number for a utility node; for a discrete node a distribution, or a value
// (possibly mixed with distributions) of the kind its subtype takes.
bool expression_fits(const node_t* node, const expr_t* expression) noexcept
{
    const bx_expression_type_t type = expression->type;
    if (node->category == bx_node_category_utility) return type == bx_expression_type_number;
    if (type == bx_expression_type_distribution) return true;
    switch (node->discrete.subtype) {
    case bx_node_subtype_number:
    case bx_node_subtype_interval:
        return type == bx_expression_type_number || type == bx_expression_type_distribution_or_number;
    case bx_node_subtype_label:
        return type == bx_expression_type_label || type == bx_expression_type_distribution_or_label;
    case bx_node_subtype_boolean:
        return type == bx_expression_type_boolean || type == bx_expression_type_distribution_or_boolean;
    case bx_node_subtype_error: return false;
    }
    return false;
}

// Reports every empty, ill-typed or unfitting slot, in slot order;
// invalid_expression when there was one.
bx_error_t validate_slots(node_t* node, const _bx_model_structure* model) noexcept
{
    _bx_domain_structure* home = node->home;
    bool valid = true;
    for (size_t i = 0; i < model->size; ++i) {
        expr_t* expression = model->expressions[i];
        const char* problem = nullptr;
        if (!expression)
            problem = "No expression at index %s\n";
        else if (!_bx_assign_types(expression, /*strict=*/1) || !expression_fits(node, expression))
            problem = "Invalid expression at index %s\n";
        if (!problem) continue;
        valid = false;
        if (bx_error_t r = _bx_domain_log(home, problem, _bx_print_size(home, i))) return r;
    }
    return valid ? bx_error_none : _bx_set_error(bx_error_invalid_expression);
}

// One generation: the node's table nodes (the node last for a chance or
// decision node) with their state counts and strides in the model's slot
// index, the model, and the write position in the scratch data.
struct generation {
    node_t* node;
    _bx_node_structure* const* nodes;
    const _bx_map_entry* strides;     // per table node: states, stride among the model nodes (0: none)
    const _bx_model_structure* model;
    double* scratch;                  // result blocks of _bx_compute_distribution
    bx_number_t* out;                 // the next entry of the scratch data
    mutable bx::detail::log_writer log;   // the home's log

    // "(s0,s1,...," : the evaluation states of the first `count` table nodes.
    bx_error_t write_states(size_t count, const char* separator_after_last) const noexcept
    {
        _bx_domain_structure* home = node->home;
        if (!log) return bx_error_none;
        if (log.put("(")) return _bx_set_error(bx_error_io);
        for (size_t i = 0; i < count; ++i) {
            const size_t state = static_cast<size_t>(nodes[i]->evaluation_state);
            const char* separator = i + 1 < count ? "," : separator_after_last;
            if (log.format("%s%s", _bx_print_size(home, state), separator))
                return _bx_set_error(bx_error_io);
        }
        return bx_error_none;
    }

    // The probability walk: every configuration of the parents in table
    // order, the slot advancing by each model node's stride.
    bx_error_t probability(size_t depth, size_t slot) noexcept
    {
        node_t* table_node = nodes[depth];
        if (nodes[depth + 1]) {
            const size_t states = strides[depth].states, stride = strides[depth].stride;
            for (size_t c = 0; c < states; ++c, slot += stride) {
                table_node->evaluation_state = static_cast<ptrdiff_t>(c);
                if (bx_error_t r = probability(depth + 1, slot)) return r;
            }
            return bx_error_none;
        }
        const size_t n = table_node->discrete.number_of_states;
        if (bx_error_t r = _bx_compute_distribution(model->expressions[slot], nodes, scratch, n,
                                                    model->samples_per_interval))
            return r;
        const double* p = scratch;
        const double* least = scratch + n;
        const double* greatest = scratch + 2 * n;
        for (size_t i = 0; i < n; ++i) *out++ = static_cast<bx_number_t>(p[i]);
        for (size_t i = 0; i < n; ++i) {
            // A NaN counts as a negative probability: no table can hold it.
            const bool negative = !(least[i] >= 0) || !(p[i] >= 0);
            if (!(greatest[i] > least[i]) && !negative) continue;
            if (log) {
                if (bx_error_t r = write_states(depth, ",")) return r;
                if (log.format("%s): %g (min=%g, max=%g)\n", _bx_print_size(node->home, i), p[i], least[i], greatest[i]))
                    return _bx_set_error(bx_error_io);
            }
            if (negative) return _bx_set_error(bx_error_invalid_probability_potential);
        }
        return bx_error_none;
    }

    // The utility walk: every configuration of the parents; the mean over
    // the interval samples is the utility.
    bx_error_t utility(size_t depth, size_t slot) noexcept
    {
        if (nodes[depth]) {
            const size_t states = strides[depth].states, stride = strides[depth].stride;
            for (size_t c = 0; c < states; ++c, slot += stride) {
                nodes[depth]->evaluation_state = static_cast<ptrdiff_t>(c);
                if (bx_error_t r = utility(depth + 1, slot)) return r;
            }
            return bx_error_none;
        }
        double mean, least, greatest;
        if (bx_error_t failure = _bx_compute_value(model->expressions[slot], nodes, &mean, &least, &greatest,
                                                   model->samples_per_interval)) {
            if (bx_error_t r = write_states(depth, "")) return r;
            if (log && log.put("): evaluation failed")) return _bx_set_error(bx_error_io);
            return _bx_set_error(failure);
        }
        const auto utility = static_cast<bx_number_t>(mean);
        *out++ = utility;
        // An infinite or NaN utility (a sum beyond the range of the number
        // type, an infinite constant) would make every expected utility it
        // reaches infinite or NaN: its line is written and the table refused.
        const bool finite = std::isfinite(utility);
        if ((greatest > least || !finite) && log) {
            if (bx_error_t r = write_states(depth, "")) return r;
            if (log.format("): %g (min=%g, max=%g)\n", mean, least, greatest))
                return _bx_set_error(bx_error_io);
        }
        if (!finite) return _bx_set_error(bx_error_overflow);
        return bx_error_none;
    }
};

// Whether an interval node has a state whose interval is finite at both
// ends: generation samples such a state at the model's samples per interval,
// a half-open one at a single point.
bool has_finite_interval(const node_t* node) noexcept
{
    if (!_bx_is_discrete(node) || node->discrete.subtype != bx_node_subtype_interval) return false;
    const double* bounds = node->discrete.state_values;
    for (size_t s = 0; bounds && s < node->discrete.number_of_states; ++s)
        if (bounds[s] > -DBL_MAX && bounds[s + 1] < DBL_MAX) return true;
    return false;
}

// Whether the most combinations of sample points that one configuration
// evaluates (the samples per interval to the power of the interval parents
// with a finite interval) can be counted in size_t; size_too_large, with a
// line in the log, otherwise. Generation costs that many evaluations of the
// expression per configuration, so a file's setting of billions of samples
// is refused here before the walk rather than left to run for years.
bx_error_t check_sample_combinations(node_t* node, const _bx_table_structure* table) noexcept
{
    const size_t samples = node->model->samples_per_interval;
    size_t combinations = 1;
    for (node_t* const* n = table->nodes; n && *n; ++n) {
        if (*n == node || !has_finite_interval(*n)) continue;  // the child itself is never sampled
        if (__builtin_mul_overflow(combinations, samples, &combinations)) {
            _bx_domain_structure* home = node->home;
            if (home->log_file) {
                const char* name = bx_node_get_name(node);
                if (!name) return static_cast<bx_error_t>(_bx_error_code);
                if (bx_error_t r =
                        _bx_domain_log(home, "Too many combinations of %s samples per interval for %s\n",
                                       _bx_print_size(home, samples), name))
                    return r;
            }
            return _bx_set_error(bx_error_size_too_large);
        }
    }
    return bx_error_none;
}

// Runs the walk for the node's kind into scratch data, then copies the data
// into the table.
bx_error_t fill_table(node_t* node, _bx_table_structure* table) noexcept
{
    const _bx_model_structure* model = node->model;
    const size_t d = table->discrete_count;
    if (bx_error_t r = _bx_allocate_data_arrays(table)) return r;
    auto* strides = _bx_create_d_control_data(table->nodes, d, model->nodes, _bx_node_list_length(model->nodes));
    if (!strides) return bx_error_no_memory;
    auto* data = _bx_allocate_array<bx_number_t>(table->size);
    if (!data) {
        _bx_free(strides);
        return bx_error_no_memory;
    }
    generation walk{node, table->nodes, strides, model, nullptr, data, bx::detail::log_writer{node->home}};
    bx_error_t result;
    if (node->category == bx_node_category_utility) {
        result = walk.utility(0, 0);
    } else {
        // 3n doubles per table node: one result block per level of interval
        // sampling, the node's own block first.
        const size_t n = node->discrete.number_of_states;
        walk.scratch = _bx_allocate_array<double>(_bx_size_multiply(3 * n, d));
        result = walk.scratch ? walk.probability(0, 0) : bx_error_no_memory;
        _bx_free(walk.scratch);
    }
    _bx_free(strides);
    if (result == bx_error_none) std::memcpy(table->data, data, table->size * sizeof(bx_number_t));
    _bx_free(data);
    return result;
}

bx_error_t generate_table(node_t* node) noexcept
{
    _bx_model_structure* model = node->model;
    _bx_domain_structure* home = node->home;
    if (!model->changed) return bx_error_none;
    if (!model->expressions) {
        if (home->log_file) {
            const char* name = bx_node_get_name(node);
            if (!name) return static_cast<bx_error_t>(_bx_error_code);
            if (bx_error_t r = _bx_domain_log(home, "Model for %s is unspecified\n", name)) return r;
            if (bx_error_t r = _bx_domain_flush_log_file(home)) return r;
        }
        return _bx_set_error(bx_error_invalid_expression);
    }
    _bx_table_structure* table = bx_node_get_table(node);
    if (!table) return static_cast<bx_error_t>(_bx_error_code);
    if (home->log_file) {
        const char* name = bx_node_get_name(node);
        if (!name) return static_cast<bx_error_t>(_bx_error_code);
        if (bx_error_t r = _bx_domain_log(home, "Using model for %s to generate a %s table\n", name,
                                         table_kind_text(node)))
            return r;
    }
    if (bx_error_t r = _bx_check_state_values(node)) return r;
    for (node_t** parent = _bx_node_parents(node); parent && *parent; ++parent)
        if (bx_error_t r = _bx_check_state_values(*parent)) return r;
    if (bx_error_t r = validate_slots(node, model)) return r;
    if (bx_error_t r = check_sample_combinations(node, table)) return r;
    if (bx_error_t r = fill_table(node, table)) return _bx_set_error(r);

    model->changed = 0;
    _bx_node_touch_table(node);
    return _bx_domain_flush_log_file(home);
}

// Generates the tables of the home's nodes that have models, in node order;
// the first failure ends it.
bx_error_t generate_home_tables(_bx_domain_structure* home, const _bx_jt_structure* tree) noexcept
{
    for (node_t* node = home->first_node; node; node = node->next) {
        if (!node->model || !generates_table(node)) continue;
        if (tree && node->junction_tree != tree) continue;
        if (bx_error_t r = generate_table(node)) return _bx_set_error(r);
    }
    return _bx_set_error(bx_error_none);
}

}  // namespace


// The tree's node list holds its chance and decision nodes in the domain's
// order; utility nodes, which only a domain with utility nodes has (in its
// one tree), are found among the domain's nodes.
BX_HOT_TEXT
bx_error_t _bx_jt_generate_tables(_bx_jt_structure* tree) noexcept
{
    if (tree->domain->utility_count != 0) return generate_home_tables(tree->domain, tree);
    for (node_t** node = tree->nodes; *node; ++node) {
        if (!(*node)->model || !generates_table(*node)) continue;
        if (bx_error_t r = generate_table(*node)) return _bx_set_error(r);
    }
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_node_generate_table(bx_node_t node)
{
    BX_REQUIRE(node, bx_mark_status);
    BX_REQUIRE(generates_table(node), bx_mark_status);  // a chance, decision or utility node
    BX_REQUIRE(node->model, bx_mark_status);
    return bx::detail::call_status([&] { return generate_table(node); });
}

BX_API bx_status_t bx_domain_generate_tables(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    return bx::detail::call_status([&] { return generate_home_tables(domain, nullptr); });
}

BX_API bx_status_t bx_class_generate_tables(bx_class_t class_)
{
    BX_REQUIRE(class_, bx_mark_status);
    return bx::detail::call_status([&] { return generate_home_tables(_bx_class_domain(class_), nullptr); });
}
