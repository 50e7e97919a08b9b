// conflict.cpp: measures of evidence and dependence read from a propagated
// domain: the conflict values of cliques, junction trees and the domain (the
// product of the prior probabilities of the findings over the probability of
// all of them, kept by propagation), the clique that received a node's
// finding, the entropy of a discrete node and the mutual information of two
// nodes. Natural logarithms throughout; every result is a double.
#include "inference/analysis/analysis.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

namespace {

using node_t = _bx_node_structure;

// A tree's conflict is read in sum equilibrium, without CG evidence (whose
// densities are no probabilities): no_equilibrium, usage (max) or
// cg_evidence_incorporated; 0 when it can be read.
bx_error_t check_conflict(const _bx_jt_structure* tree) noexcept
{
    if (tree->equilibrium == bx_equilibrium_none) return bx_error_no_equilibrium;
    if (tree->equilibrium != bx_equilibrium_sum) return bx_error_usage;
    if (tree->cg_evidence_propagated) return bx_error_cg_evidence_incorporated;
    return bx_error_none;
}

double conflict_or_mark(const _bx_jt_structure* tree, double conflict) noexcept
{
    if (bx_error_t code = check_conflict(tree)) return _bx_fail(code, bx_mark_number);
    _bx_error_code = bx_error_none;
    return conflict;
}

// The kinds mutual information accepts: continuous nodes in the Java build
// only.
bool information_kind(const node_t* node) noexcept
{
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    return node->kind == bx_node_kind_discrete || node->kind == bx_node_kind_continuous;
#else
    return node->kind == bx_node_kind_discrete;
#endif
}

// The mutual information of two discrete nodes from their joint table (a
// the more significant index) and their beliefs. Where the product of two
// small beliefs underflows (it would make the ratio infinite), the
// logarithm of the ratio is taken as a difference of logarithms.
double discrete_information(const _bx_table_structure* joint, const node_t* a, const node_t* b) noexcept
{
    const size_t a_states = a->discrete.number_of_states, b_states = b->discrete.number_of_states;
    const bx_number_t* pa = a->belief_table->data;
    const bx_number_t* pb = b->belief_table->data;
    double information = 0.0;
    for (size_t i = 0; i < a_states; ++i)
        for (size_t j = 0; j < b_states; ++j) {
            const double m = static_cast<double>(joint->data[i * b_states + j]);
            if (!(m > 0)) continue;
            const double a_i = static_cast<double>(pa[i]), b_j = static_cast<double>(pb[j]);
            const double product = a_i * b_j;
            information += product >= std::numeric_limits<double>::min()
                               ? m * std::log(m / product)
                               : m * (std::log(m) - std::log(a_i) - std::log(b_j));
        }
    return information;
}

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
// A discrete node and a continuous one: per state of the discrete node the
// log ratio of the continuous node's overall variance to its variance in
// that state, weighted by the state's probability; a state with variance 0
// adds its own entropy term.
double mixed_information(const _bx_table_structure* joint, node_t* continuous) noexcept
{
    const double overall = bx_node_get_variance(continuous);
    if (!(overall > 0)) return 0.0;
    double information = 0.0;
    for (size_t j = 0; j < joint->size; ++j) {
        const double p = static_cast<double>(joint->data[j]);
        const double variance = joint->cg_data[j * joint->cg_width + _bx_cg_pair_offset(0, 0)];
        if (variance > 0)
            information += 0.5 * p * std::log(overall / variance);
        else if (p > 0)
            information -= p * std::log(p);
    }
    return information;
}

// Two continuous nodes: -0.5 ln(1 - rho^2) for their correlation rho, and
// the largest double when they are perfectly correlated.
double continuous_information(_bx_table_structure* joint, node_t* x, node_t* y) noexcept
{
    const double c = bx_table_get_covariance(joint, 0, x, y);
    const double d = bx_table_get_variance(joint, 0, x) * bx_table_get_variance(joint, 0, y);
    if (c * c < d) return 0.5 * std::log(d / (d - c * c));
    return DBL_MAX;
}
#endif

}  // namespace

BX_API double bx_clique_get_conflict(bx_clique_t clique)
{
    BX_REQUIRE(clique, bx_mark_number);
    BX_REQUIRE(clique->domain->decision_count == 0, bx_mark_number);  // no conflict in influence diagrams
    return conflict_or_mark(clique->junction_tree, clique->conflict);
}

BX_API double bx_jt_get_conflict(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, bx_mark_number);
    BX_REQUIRE(tree->domain->decision_count == 0, bx_mark_number);
    return conflict_or_mark(tree, tree->conflict);
}

BX_API double bx_domain_get_conflict(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_number);
    BX_REQUIRE(domain->decision_count == 0, bx_mark_number);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_number);
    double conflict = 1.0;
    bool cg_evidence = false;
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        if (tree->equilibrium == bx_equilibrium_none) return _bx_fail(bx_error_no_equilibrium, bx_mark_number);
        BX_REQUIRE(tree->equilibrium == bx_equilibrium_sum, bx_mark_number);
        cg_evidence = cg_evidence || tree->cg_evidence_propagated;
        conflict *= tree->conflict;
    }
    if (cg_evidence) return _bx_fail(bx_error_cg_evidence_incorporated, bx_mark_number);
    _bx_error_code = bx_error_none;
    return conflict;
}

BX_API bx_clique_t bx_node_get_conflict_clique(bx_node_t node)
{
    BX_REQUIRE(node && node->kind != bx_node_kind_none, nullptr);
    if (!node->home->compiled) return _bx_fail(bx_error_not_compiled, nullptr);
    if (bx_error_t code = check_conflict(node->junction_tree)) return _bx_fail(code, nullptr);
    _bx_error_code = bx_error_none;
    return node->conflict_clique;
}

BX_API double bx_node_get_entropy(bx_node_t node)
{
    BX_REQUIRE(node && node->kind == bx_node_kind_discrete, bx_mark_number);
    if (!node->home->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_number);
    const _bx_jt_structure* tree = node->junction_tree;
    if (tree->equilibrium == bx_equilibrium_none) return _bx_fail(bx_error_no_equilibrium, bx_mark_number);
    BX_REQUIRE(_bx_jt_equilibrium_is_sum_normal(tree), bx_mark_number);
    const bx_number_t* beliefs = node->belief_table->data;
    double entropy = 0.0;
    for (size_t i = 0; i < node->discrete.number_of_states; ++i) {
        const double p = static_cast<double>(beliefs[i]);
        if (p > 0 && p < 1) entropy -= p * std::log(p);
    }
    _bx_error_code = bx_error_none;
    return entropy;
}

BX_API double bx_node_get_mutual_information(bx_node_t node1, bx_node_t node2)
{
    if (node1 && node1 == node2) return bx_node_get_entropy(node1);
    BX_REQUIRE(node1 && node2, bx_mark_number);
    BX_REQUIRE(node1->home == node2->home, bx_mark_number);
    BX_REQUIRE(information_kind(node1) && information_kind(node2), bx_mark_number);
    _bx_domain_structure* domain = node1->home;
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_number);
    const _bx_jt_structure* tree = node1->junction_tree;
    if (tree != node2->junction_tree || _bx_node_hard_evidence_is_propagated(node1) ||
        _bx_node_hard_evidence_is_propagated(node2)) {
        // Nothing links them, or one of them is known: no information.
        BX_REQUIRE(_bx_jt_equilibrium_is_sum_normal(tree), bx_mark_number);
        BX_REQUIRE(_bx_jt_equilibrium_is_sum_normal(node2->junction_tree), bx_mark_number);
        _bx_error_code = bx_error_none;
        return 0.0;
    }
    BX_REQUIRE(_bx_jt_equilibrium_is_sum_normal(tree), bx_mark_number);
    // The joint is read with the discrete node first.
    node_t* a = node1;
    node_t* b = node2;
    if (_bx_is_continuous(a) && _bx_is_discrete(b)) std::swap(a, b);
    node_t* pair[] = {a, b, nullptr};
    _bx_table_structure* joint = bx_domain_get_marginal(domain, pair);
    if (!joint) return bx_mark_number;
    double information;
    if (_bx_is_discrete(b)) {
        information = discrete_information(joint, a, b);
    } else {
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
        information = _bx_is_discrete(a) ? mixed_information(joint, b) : continuous_information(joint, a, b);
#else
        information = 0.0;  // refused above: only discrete nodes in this build
#endif
    }
    _bx_free_table(joint);
    _bx_error_code = bx_error_none;
    return information > 0 ? information : 0.0;  // NaN and rounding below 0 give 0
}
