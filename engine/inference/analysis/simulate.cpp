// simulate.cpp: drawing one configuration of the chance and decision nodes
// of a domain with the domain's random generator. A compiled domain is
// sampled from its junction trees, so the draw follows the distribution
// given the propagated evidence: each tree's root clique is drawn from its
// table, and every other clique, in pre-order, from its table given the
// configuration of its separator toward the root. An uncompiled domain is
// sampled forward from the node tables, parents before children, with
// instantiated nodes held at their states. The sample is stored in the nodes
// only when the whole draw succeeded.
//
// During a draw a discrete node's mark holds its drawn state (-1 while it is
// not drawn), and a continuous node's mark says whether its value, kept in
// its evaluation value, is known (1) or not (0); every mark is cleared
// before the draw returns.
#include "inference/analysis/analysis.h"

#include "expressions/expressions.h"
#include "inference/forest/clique_walk.h"

#include <algorithm>
#include <cmath>

namespace {

using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;
using node_t = _bx_node_structure;

constexpr int not_drawn = -1;

// The index of the configuration that the marks of the table's discrete
// nodes give (first node most significant).
size_t index_from_marks(const _bx_table_structure* table) noexcept
{
    size_t index = 0;
    for (size_t i = 0; i < table->discrete_count; ++i) {
        const node_t* node = table->nodes[i];
        index = index * node->discrete.number_of_states + static_cast<size_t>(node->mark);
    }
    return index;
}

// The inverse: the marks of the table's discrete nodes from its selected
// configuration.
void marks_from_selection(const _bx_table_structure* table) noexcept
{
    size_t index = static_cast<size_t>(table->selected_configuration);
    for (size_t i = table->discrete_count; i-- > 0;) {
        node_t* node = table->nodes[i];
        const size_t states = node->discrete.number_of_states;
        node->mark = static_cast<int>(index % states);
        index /= states;
    }
}

// The selected configuration of the control's small tables, derived from the
// big table's selection: through the 16-bit map in a compressed domain, else
// from the marks of the small table's nodes. Stored in both small tables.
size_t project_selection(_bx_control_structure* control) noexcept
{
    const _bx_table_structure* small = control->small_probability ? control->small_probability : control->small_utility;
    const size_t index = control->compressed_map
                             ? control->compressed_map[control->big_probability->selected_configuration]
                             : index_from_marks(small);
    if (control->small_probability) control->small_probability->selected_configuration = static_cast<ptrdiff_t>(index);
    if (control->small_utility) control->small_utility->selected_configuration = static_cast<ptrdiff_t>(index);
    return index;
}

// The draw rule. With t := U1 x total / 2 and a second deviate U2 choosing
// the direction, the weights are accumulated from the front (U2 < 0.5) or
// from the rear, and the first entry at which the running sum exceeds t is
// drawn: entry i is drawn with probability w(i) / total, and a scan never
// passes half the total. Should rounding leave t unreached, the last entry
// of positive weight met is drawn. scan(forward, visit) offers the entries in
// the asked direction; visit(index, weight) returns true to stop. Returns
// the index drawn, or -1 when no entry has a positive weight.
template <class Scan>
ptrdiff_t draw(_bx_domain_structure* domain, double total, Scan&& scan) noexcept
{
    const double t = _bx_get_uniform_deviate(domain) * (total * 0.5);
    const bool forward = _bx_get_uniform_deviate(domain) < 0.5;
    double sum = 0.0;
    ptrdiff_t drawn = -1;
    scan(forward, [&](size_t index, double weight) {
        sum += weight;
        if (weight > 0) drawn = static_cast<ptrdiff_t>(index);
        return sum > t;
    });
    return drawn;
}

// The draw rule over count consecutive entries.
ptrdiff_t draw_entry(_bx_domain_structure* domain, const bx_number_t* entries, size_t count, double total) noexcept
{
    return draw(domain, total, [entries, count](bool forward, auto&& visit) {
        if (forward) {
            for (size_t i = 0; i < count; ++i)
                if (visit(i, entries[i])) return;
        } else {
            for (size_t i = count; i-- > 0;)
                if (visit(i, entries[i])) return;
        }
    });
}

// The scratch of a compiled draw: the odometer over the free dimensions of a
// clique, and each tree's probability of its drawn configuration, stored in
// the trees only when every tree was drawn.
struct tree_draw {
    _bx_domain_structure* domain;
    size_t* digits;
    double* probabilities;
};

// Visits the entries of a table that agree with a fixed part of the
// configuration: base is the index of the first of them, and the free
// dimensions (states, stride) are counted as an odometer with the last one
// fastest, forward from all states 0 or backward from all states at their
// last.
template <class Visit>
void scan_free_dimensions(const _bx_map_entry* free, size_t count, size_t base, size_t* digits, bool forward,
                          Visit&& visit) noexcept
{
    size_t index = base;
    for (size_t j = 0; j < count; ++j) {
        digits[j] = forward ? 0 : free[j].states - 1;
        if (!forward) index += (free[j].states - 1) * free[j].stride;
    }
    for (;;) {
        if (visit(index)) return;
        size_t j = count;
        while (j-- > 0) {
            if (forward && ++digits[j] < free[j].states) {
                index += free[j].stride;
                break;
            }
            if (!forward && digits[j] > 0) {
                --digits[j];
                index -= free[j].stride;
                break;
            }
            digits[j] = forward ? 0 : free[j].states - 1;
            if (forward)
                index -= (free[j].states - 1) * free[j].stride;
            else
                index += (free[j].states - 1) * free[j].stride;
        }
        if (j == size_t(-1)) return;  // every configuration visited
    }
}

// Draws the continuous nodes of a clique table for its selected entry: the
// density of that entry is conditioned on the values of its tails (drawn in
// cliques nearer the root), then each head in order is drawn from its normal
// distribution given the nodes conditioned so far and conditioned on in
// turn. A table without a continuous head has nothing to draw. The code of a
// failed conditioning (low_density, zero_variance), overflow for a drawn
// value beyond the range of a double, or no_memory.
bx_error_t table_sample_cg(_bx_domain_structure* domain, const _bx_table_structure* table) noexcept
{
    bool has_head = false;
    for (size_t k = 0; table->cg_statuses && k < table->continuous_count; ++k)
        has_head |= table->cg_statuses[k] == bx_cg_status_head;
    if (!has_head) return bx_error_none;
    _bx_table_structure* density = _bx_c_clone_table(table, static_cast<size_t>(table->selected_configuration));
    if (!density) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = bx_error_none;
    const size_t n = density->continuous_count;
    for (size_t k = 0; k < n && !result; ++k)
        if (density->cg_statuses[k] == bx_cg_status_tail &&
            _bx_cg_instantiate_table(density, k, density->nodes[k]->evaluation_value, 0, nullptr) < 0)
            result = static_cast<bx_error_t>(_bx_error_code);
    for (size_t k = 0; k < n && !result; ++k) {
        if (density->cg_statuses[k] != bx_cg_status_head) continue;
        const double mean = density->cg_data[_bx_cg_own_offset(k)];
        const double variance = std::max(density->cg_data[_bx_cg_pair_offset(k, k)], 0.0);  // rounding below 0
        node_t* node = density->nodes[k];
        node->evaluation_value = _bx_get_normal_deviate(domain, mean, variance);
        node->mark = 1;
        if (!std::isfinite(node->evaluation_value))
            result = bx_error_overflow;  // finite parameters, a value beyond the range
        else if (_bx_cg_instantiate_table(density, k, node->evaluation_value, 0, nullptr) < 0)
            result = static_cast<bx_error_t>(_bx_error_code);
    }
    _bx_free_table(density);
    return result ? _bx_set_error(result) : bx_error_none;
}

// Draws the entry of clique q, entered from its parent through `link`, given
// the configuration of their separator, and multiplies *probability by its
// conditional probability (q's entry over the separator's).
bx_error_t draw_clique(tree_draw& state, clique_t* q, link_t* link, double* probability) noexcept
{
    const size_t s = project_selection(link->separator_control);
    const _bx_table_structure* separator = link->separator_control->small_probability;
    link_t* back = bx::detail::link_to(q, q->walk_from);
    if (BX_NEVER(!back)) return _bx_set_error(bx_error_error);
    _bx_control_structure* control = back->separator_control;
    _bx_table_structure* table = q->probability_table;
    const bx_number_t* entries = table->data;
    const double total = separator->data[s];
    ptrdiff_t drawn;
    if (const uint16_t* map = control->compressed_map) {
        // The stored entries that map onto the separator's stored entry s.
        const size_t size = table->size;
        drawn = draw(state.domain, total, [entries, map, size, s](bool forward, auto&& visit) {
            if (forward) {
                for (size_t i = 0; i < size; ++i)
                    if (map[i] == s && visit(i, entries[i])) return;
            } else {
                for (size_t i = size; i-- > 0;)
                    if (map[i] == s && visit(i, entries[i])) return;
            }
        });
    } else {
        // The separator's nodes at their drawn states, every other node at 0;
        // the free dimensions are the summed entries of the working section,
        // after simplification has fixed the nodes with a propagated state.
        _bx_prepare_working_section(control, /*simplify=*/1);
        size_t base = 0;
        for (size_t i = 0; i < table->discrete_count; ++i) {
            const node_t* node = table->nodes[i];
            const bool fixed = _bx_node_in_list(node, separator->nodes);
            base = base * node->discrete.number_of_states + (fixed ? static_cast<size_t>(node->mark) : 0);
        }
        base += control->base_offset;
        if (control->summed_count == 0) {
            drawn = static_cast<ptrdiff_t>(base);
        } else {
            const _bx_map_entry* free = control->discrete_map + control->section_length + control->kept_count;
            const size_t count = control->summed_count;
            size_t* digits = state.digits;
            drawn = draw(state.domain, total, [&](bool forward, auto&& visit) {
                scan_free_dimensions(free, count, base, digits, forward,
                                     [&](size_t index) { return visit(index, entries[index]); });
            });
        }
        _bx_reset_working_section(control);
    }
    if (BX_NEVER(drawn < 0)) return _bx_set_error(bx_error_error);  // a calibrated tree has mass there
    table->selected_configuration = drawn;
    if (!control->compressed_map) marks_from_selection(table);
    if (bx_error_t result = table_sample_cg(state.domain, table)) return result;
    *probability *= entries[drawn] / total;
    return bx_error_none;
}

// Draws a configuration of one junction tree: the root from its table (which
// is normalized), then every other clique given its separator toward the
// root. The probability of the drawn configuration goes to *probability.
bx_error_t draw_tree(tree_draw& state, _bx_jt_structure* tree, double* probability) noexcept
{
    clique_t* root = tree->root;
    _bx_table_structure* table = root->probability_table;
    const ptrdiff_t drawn = draw_entry(state.domain, table->data, table->size, 1.0);
    if (BX_NEVER(drawn < 0)) return _bx_set_error(bx_error_error);
    table->selected_configuration = drawn;
    if (!state.domain->compressed) marks_from_selection(table);
    if (bx_error_t result = table_sample_cg(state.domain, table)) return result;
    double p = table->data[drawn];
    if (bx_error_t result = bx::detail::walk_cliques(
            root, nullptr, bx::detail::every_clique_link{},
            [&](clique_t* q, link_t* link) -> bx_error_t { return link ? draw_clique(state, q, link, &p) : bx_error_none; },
            bx::detail::no_clique_visit{}))
        return result;
    *probability = p;
    return bx_error_none;
}

// The largest number of discrete nodes of a clique table.
size_t widest_clique(const _bx_domain_structure* domain) noexcept
{
    size_t widest = 1;
    for (const clique_t* clique = domain->cliques; clique; clique = clique->next)
        if (clique->probability_table->discrete_count > widest) widest = clique->probability_table->discrete_count;
    return widest;
}

// Every utility node's utility for the drawn states of its parents (0
// without a table), in its evaluation value. overflow for an infinite or NaN
// entry, which a table's data can hold (propagation refuses it too).
bx_error_t evaluate_utilities(_bx_domain_structure* domain) noexcept
{
    for (node_t* node = domain->first_node; node; node = node->next) {
        if (node->category != bx_node_category_utility) continue;
        const _bx_table_structure* table = node->table;
        node->evaluation_value = table && table->data ? double(table->data[index_from_marks(table)]) : 0.0;
        if (!std::isfinite(node->evaluation_value)) return _bx_set_error(bx_error_overflow);
    }
    return bx_error_none;
}

// Draws from the junction trees of a compiled domain in sum equilibrium.
bx_error_t simulate_compiled(_bx_domain_structure* domain) noexcept
{
    if (!_bx_domain_equilibrium_is_sum_normal(domain)) return _bx_set_error(bx_error_usage);
    for (node_t* node = domain->first_node; node; node = node->next)
        if (_bx_is_continuous(node) && node->continuous.propagated) {
            node->evaluation_value = node->continuous.propagated_value;
            node->mark = 1;
        }
    tree_draw state{domain, _bx_allocate_array<size_t>(widest_clique(domain)),
                    _bx_allocate_array<double>(domain->junction_tree_count + 1)};
    bx_error_t result = state.digits && state.probabilities ? bx_error_none : bx_error_no_memory;
    size_t count = 0;
    for (_bx_jt_structure* tree = domain->junction_trees; tree && !result; tree = tree->next)
        result = draw_tree(state, tree, &state.probabilities[count++]);
    if (!result && domain->compressed)
        for (node_t* node = domain->first_node; node; node = node->next)
            if (_bx_is_discrete(node) && node->belief_control)
                node->mark = static_cast<int>(project_selection(node->belief_control));
    if (!result) result = evaluate_utilities(domain);
    if (!result) {
        count = 0;
        for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
            tree->random_selection_probability = state.probabilities[count++];
    }
    _bx_free(state.digits);
    _bx_free(state.probabilities);
    return result;
}

bool is_drawn(const node_t* node) noexcept
{
    return _bx_is_discrete(node) ? node->mark != not_drawn : node->mark != 0;
}

// Draws a discrete node from the column of its table that its parents' drawn
// states select (the node is the table's last discrete node).
bx_error_t draw_discrete_node(node_t* node) noexcept
{
    const _bx_table_structure* table = node->table;
    node->mark = 0;
    const bx_number_t* column = table->data + index_from_marks(table);
    const size_t count = node->discrete.number_of_states;
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        if (column[i] < 0) return _bx_set_error(bx_error_invalid_probability_potential);
        sum += column[i];
    }
    if (!(sum > 0) || !std::isfinite(sum)) return _bx_set_error(bx_error_invalid_probability_potential);
    const ptrdiff_t drawn = draw_entry(node->home, column, count, sum);
    if (BX_NEVER(drawn < 0)) return _bx_set_error(bx_error_error);
    node->mark = static_cast<int>(drawn);
    return bx_error_none;
}

// Draws a continuous node from its normal distribution given its parents:
// mean alpha + the sum of beta x value over its continuous parents, variance
// gamma, for the configuration of its discrete parents. Parameters that no
// propagation takes either (a KB file written before the setters refused
// them may hold one) are refused as a bad column of a discrete node is.
bx_error_t draw_continuous_node(node_t* node) noexcept
{
    const _bx_table_structure* table = node->table;
    const size_t index = index_from_marks(table);
    if (!_bx_cg_row_is_usable(table->cg_data + index * table->cg_width, table->continuous_count))
        return _bx_set_error(bx_error_invalid_probability_potential);
    double mean = _bx_node_get_alpha(node, index);
    for (size_t i = table->discrete_count; table->nodes[i]; ++i) {
        node_t* parent = table->nodes[i];
        if (parent != node) mean += _bx_node_get_beta(node, parent, index) * parent->evaluation_value;
    }
    node->evaluation_value = _bx_get_normal_deviate(node->home, mean, _bx_node_get_gamma(node, index));
    node->mark = 1;
    // Finite parameters and parent values can still give a mean, and so a
    // value, beyond the range of a double (a huge coefficient on a huge
    // parent value): the draw fails with overflow, as the mean of a
    // propagation does, rather than store an infinity.
    if (!std::isfinite(node->evaluation_value)) return _bx_set_error(bx_error_overflow);
    return bx_error_none;
}

bx_error_t draw_node(node_t* node) noexcept
{
    return _bx_is_discrete(node) ? draw_discrete_node(node) : draw_continuous_node(node);
}

bool must_be_drawn(const node_t* node) noexcept
{
    return (_bx_is_discrete(node) || _bx_is_continuous(node)) && !is_drawn(node);
}

// Draws every node that is not known, each after its parents (in parent-list
// order): a depth-first walk with an explicit stack.
bx_error_t draw_forward(_bx_domain_structure* domain) noexcept
{
    struct frame {
        node_t* node;
        size_t parent;
    };
    auto* stack = _bx_allocate_array<frame>(domain->node_count + 1);
    if (!stack) return bx_error_no_memory;
    bx_error_t result = bx_error_none;
    for (node_t* start = domain->first_node; start && !result; start = start->next) {
        if (!must_be_drawn(start)) continue;
        size_t depth = 0;
        stack[depth++] = {start, 0};
        while (depth > 0 && !result) {
            frame& top = stack[depth - 1];
            node_t** parents = _bx_node_parents(top.node);
            if (parents && parents[top.parent]) {
                node_t* parent = parents[top.parent++];
                if (must_be_drawn(parent)) stack[depth++] = {parent, 0};
                continue;
            }
            result = draw_node(top.node);
            --depth;
        }
    }
    _bx_free(stack);
    return result;
}

// The evidence an uncompiled domain can be sampled under: instantiated
// decision nodes, and instantiated chance nodes whose parents are all
// instantiated (a continuous node's entered value counts as instantiated).
bool evidence_allows_forward_sampling(const _bx_domain_structure* domain) noexcept
{
    for (const node_t* node = domain->first_node; node; node = node->next) {
        if (node->category != bx_node_category_chance && node->category != bx_node_category_decision) continue;
        if (!_bx_node_evidence_is_entered(node)) continue;
        if (_bx_is_discrete(node) && !_bx_node_is_instantiated(node)) return false;
        if (node->category == bx_node_category_chance && _bx_node_parents(node))
            for (node_t* const* parent = _bx_node_parents(node); *parent; ++parent)
                if (!_bx_node_is_instantiated(*parent)) return false;
    }
    return true;
}

// Draws forward from the node tables of an uncompiled domain.
bx_error_t simulate_uncompiled(_bx_domain_structure* domain) noexcept
{
    if (domain->chain_blocks || !evidence_allows_forward_sampling(domain)) return _bx_set_error(bx_error_usage);
    for (node_t* node = domain->first_node; node; node = node->next) {
        if (_bx_is_discrete(node)) {
            node->mark = static_cast<int>(_bx_node_get_entered_state(node));
        } else if (_bx_is_continuous(node) && node->continuous.entered) {
            node->evaluation_value = node->continuous.entered_value;
            node->mark = 1;
        }
    }
    for (const node_t* node = domain->first_node; node; node = node->next)
        if (must_be_drawn(node) && !(node->table && node->table->data)) return _bx_set_error(bx_error_usage);
    if (bx_error_t result = draw_forward(domain)) return _bx_set_error(result);
    return evaluate_utilities(domain);
}

// Stores the drawn configuration: every discrete node's state, every
// continuous node's value, and every utility node's utility of the drawn
// states of its parents.
void store_sample(_bx_domain_structure* domain) noexcept
{
    for (node_t* node = domain->first_node; node; node = node->next) {
        if (node->category == bx_node_category_utility) {
            node->utility.sampled_utility = node->evaluation_value;
        } else if (_bx_is_discrete(node)) {
            node->discrete.sampled_state = node->mark;
        } else if (_bx_is_continuous(node)) {
            node->continuous.sampled_value = node->evaluation_value;
        }
    }
    domain->function_values_valid[bx_function_values_from_sample] = 0;
    domain->sample_valid = 1;
}

bool has_valid_sample(const node_t* node) noexcept
{
    return node->home && node->home->sample_valid;
}

}  // namespace

bx_error_t _bx_domain_simulate(_bx_domain_structure* domain) noexcept
{
    for (node_t* node = domain->first_node; node; node = node->next) node->mark = _bx_is_discrete(node) ? not_drawn : 0;
    const bx_error_t result = domain->compiled ? simulate_compiled(domain) : simulate_uncompiled(domain);
    if (!result) store_sample(domain);
    _bx_domain_unmark_nodes(domain);
    return _bx_set_error(result);
}

BX_API bx_status_t bx_domain_simulate(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    return bx::detail::call_status([&] { return _bx_domain_simulate(domain); });
}

BX_API bx_index_t bx_node_get_sampled_state(bx_node_t node)
{
    BX_REQUIRE(node && _bx_is_discrete(node), bx_mark_index);
    BX_REQUIRE(has_valid_sample(node), bx_mark_index);
    _bx_error_code = bx_error_none;
    return node->discrete.sampled_state;
}

BX_API bx_index_t bx_node_get_selection(bx_node_t node)
{
    return bx_node_get_sampled_state(node);
}

BX_API double bx_node_get_sampled_value(bx_node_t node)
{
    BX_REQUIRE(node && (_bx_is_continuous(node) || node->category == bx_node_category_function), bx_mark_number);
    BX_REQUIRE(has_valid_sample(node), bx_mark_number);
    if (_bx_is_continuous(node)) {
        _bx_error_code = bx_error_none;
        return node->continuous.sampled_value;
    }
    if (_bx_node_check_function_value(node, bx_function_values_from_sample)) return bx_mark_number;
    return node->function.sampled_value;
}

BX_API bx_number_t bx_node_get_sampled_utility(bx_node_t node)
{
    BX_REQUIRE(node && node->category == bx_node_category_utility, bx_mark_number);
    BX_REQUIRE(has_valid_sample(node), bx_mark_number);
    _bx_error_code = bx_error_none;
    return static_cast<bx_number_t>(node->utility.sampled_utility);
}

BX_API double bx_domain_get_probability_of_random_selection(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_number);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_number);
    double probability = 1.0;
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        probability *= tree->random_selection_probability;
    _bx_error_code = bx_error_none;
    return probability;
}
