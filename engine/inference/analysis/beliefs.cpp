// beliefs.cpp: the read side of propagation: beliefs of states, means and
// variances of continuous nodes, expected utilities, and the normalization
// constant of a domain (the probability of the propagated evidence) with
// its logarithm. Nothing here propagates.
#include "inference/analysis/analysis.h"

#include <cmath>
#include <limits>

#include "expressions/expressions.h"

namespace {

bool compiled(const _bx_node_structure* node) noexcept
{
    return node->home && node->home->compiled;
}

// not_compiled, then no_equilibrium of the node's tree; 0 when both pass.
bx_error_t check_propagated(const _bx_node_structure* node) noexcept
{
    if (!compiled(node)) return bx_error_not_compiled;
    if (!node->junction_tree || node->junction_tree->equilibrium == bx_equilibrium_none)
        return bx_error_no_equilibrium;
    return bx_error_none;
}

// not_compiled, then no_equilibrium of any tree of the domain.
bx_error_t check_propagated(const _bx_domain_structure* domain) noexcept
{
    if (!domain->compiled) return bx_error_not_compiled;
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (tree->equilibrium == bx_equilibrium_none) return bx_error_no_equilibrium;
    return bx_error_none;
}

// A result read out after a propagation, with the code set: overflow in
// place of an infinity or NaN. Finite utilities and CG parameters can still
// have sums, products and moments beyond the range of their type.
template <class Number>
Number result(Number value) noexcept
{
    if (!std::isfinite(value)) return _bx_fail(bx_error_overflow, Number(bx_mark_number));
    _bx_error_code = bx_error_none;
    return value;
}

}  // namespace

BX_HOT_TEXT
BX_API bx_number_t bx_node_get_belief(bx_node_t node, size_t state)
{
    BX_REQUIRE(node && node->kind == bx_node_kind_discrete, bx_mark_number);
    BX_REQUIRE(state < node->discrete.number_of_states, bx_mark_number);
    if (bx_error_t code = check_propagated(node)) return _bx_fail(code, bx_mark_number);
    _bx_error_code = bx_error_none;
    return node->belief_table->data[state];
}

BX_API double bx_node_get_mean(bx_node_t node)
{
    BX_REQUIRE(node && node->kind == bx_node_kind_continuous, bx_mark_number);
    if (bx_error_t code = check_propagated(node)) return _bx_fail(code, bx_mark_number);
    _bx_error_code = bx_error_none;
    if (node->continuous.propagated) return node->continuous.propagated_value;
    return result(node->belief_table->cg_data[_bx_cg_own_offset(0)]);
}

BX_API double bx_node_get_variance(bx_node_t node)
{
    BX_REQUIRE(node && node->kind == bx_node_kind_continuous, bx_mark_number);
    if (bx_error_t code = check_propagated(node)) return _bx_fail(code, bx_mark_number);
    _bx_error_code = bx_error_none;
    if (node->continuous.propagated) return 0.0;
    return result(node->belief_table->cg_data[_bx_cg_pair_offset(0, 0)]);
}

BX_API bx_number_t bx_node_get_expected_utility(bx_node_t node, size_t state)
{
    BX_REQUIRE(node, bx_mark_number);
    BX_REQUIRE((node->kind == bx_node_kind_discrete && state < node->discrete.number_of_states) ||
                   (node->category == bx_node_category_utility && state == 0),
               bx_mark_number);
    if (bx_error_t code = check_propagated(node)) return _bx_fail(code, bx_mark_number);
    if (node->expected_utility_table) return result(node->expected_utility_table->data[state]);
    if (node->category == bx_node_category_utility) return result(node->utility.expected_utility);
    // A discrete node of a domain without utility nodes: no utility is
    // expected of it, but only a sum-normal tree makes that a number.
    BX_REQUIRE(_bx_jt_equilibrium_is_sum_normal(node->junction_tree), bx_mark_number);
    _bx_error_code = bx_error_none;
    return 0;
}

BX_API bx_number_t bx_domain_get_expected_utility(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_number);
    if (bx_error_t code = check_propagated(domain)) return _bx_fail(code, bx_mark_number);
    if (domain->utility_count == 0) {
        BX_REQUIRE(_bx_domain_equilibrium_is_sum_normal(domain), bx_mark_number);
        _bx_error_code = bx_error_none;
        return 0;
    }
    // Summed in double, so that a sum passing beyond the range of the number
    // type on its way (FLT_MAX + FLT_MAX - FLT_MAX) does not fail when the
    // total lies within it; the range is checked once, on the total.
    double total = 0;
    for (const _bx_node_structure* node = domain->first_node; node; node = node->next)
        if (node->category == bx_node_category_utility) total += node->utility.expected_utility;
    if (!(std::fabs(total) <= double(std::numeric_limits<bx_number_t>::max())))
        return _bx_fail(bx_error_overflow, bx_number_t(bx_mark_number));
    _bx_error_code = bx_error_none;
    return static_cast<bx_number_t>(total);
}

BX_API double bx_node_get_value(bx_node_t node)
{
    BX_REQUIRE(node && node->category == bx_node_category_function, bx_mark_number);
    // Computes the values of the domain's function nodes from the current
    // beliefs when they are out of date; a non-zero status is already set.
    if (_bx_node_check_function_value(node, bx_function_values_from_beliefs)) return bx_mark_number;
    return node->function.propagated_value;
}

BX_HOT_TEXT
BX_API double bx_domain_get_normalization_constant(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_number);
    if (bx_error_t code = check_propagated(domain)) return _bx_fail(code, bx_mark_number);
    // Checked against the logarithms, as each tree's constant: the product
    // of the trees' constants can under- or overflow where the whole does not.
    double product = 1.0, logarithm = 0.0;
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        product *= tree->normalization_constant;
        logarithm += tree->log_normalization_constant;
    }
    _bx_error_code = bx_error_none;
    return _bx_sound_constant(product, logarithm);
}

BX_HOT_TEXT
BX_API double bx_domain_get_log_normalization_constant(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_signed);
    if (bx_error_t code = check_propagated(domain)) return _bx_fail(code, bx_mark_signed);
    double logarithm = 0.0;
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        logarithm += tree->log_normalization_constant;
    _bx_error_code = bx_error_none;
    return logarithm;
}
