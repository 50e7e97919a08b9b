// natives_inference.cpp: the natives of compilation and the junction forest,
// junction trees and cliques, evidence and propagation, results and
// decisions, simulation, d-separation, sensitivity analysis, most probable
// configurations and convolution. Most forward to one function of the C
// interface; those that exchange Java arrays copy them element by element,
// since a Java int and the engine's size_t differ in width here.
#include "natives_support.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "inference/analysis/analysis.h"
#include "inference/forest/forest.h"
#include "inference/inference.h"
#include "inference/propagation/propagation.h"

using namespace bx::jni;

// ---------------------------------------------------------------------------
// Compilation and the junction forest

BX_NATIVE(jboolean, bxDomainIsCompiled, jint domain)
{
    // required_record resolves the handle to the engine's record type and leaves usage set on
    // failure; boolean_mark is then returned in place of true or false.
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return boolean_mark;
    // boolean_result keeps only the low byte of the engine's int, so an engine mark of -1 reaches
    // Java as 255.
    return boolean_result(bx_domain_is_compiled(d));
}

BX_NATIVE(jboolean, bxDomainIsTriangulated, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return boolean_mark;
    return boolean_result(bx_domain_is_triangulated(d));
}

BX_NATIVE(jboolean, bxDomainIsCompressed, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return boolean_mark;
    return boolean_result(bx_domain_is_compressed(d));
}

BX_NATIVE(jint, bxDomainTriangulate, jint domain, jint method)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // The method number goes to the engine cast to its enum, with no translation between Java and
    // engine values.
    return bx_domain_triangulate(d, static_cast<bx_triangulation_method_t>(method));
}

BX_NATIVE(jint, bxDomainTriangulateDefault, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // The default entry point fixes the method to best greedy.
    return bx_domain_triangulate(d, bx_triangulation_method_best_greedy);
}

BX_NATIVE(jint, bxDomainTriangulateWithOrder, jint domain, jint order)
{
    native_scope scope(env);
    bx_domain_t d;
    record_list<_bx_node_structure> nodes;
    // The order arrives as a list handle; required_list translates it into a NULL-terminated node
    // array held in nodes for the call. Either lookup failing returns usage.
    if (!required_record(domain, d) || !required_list(order, nodes)) return bx_error_usage;
    return bx_domain_triangulate_with_order(d, nodes.get());
}

BX_NATIVE(jint, bxDomainGetEliminationOrder, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return 0;
    // The order is a snapshot keyed on the domain and this tag: fetching it again refreshes the
    // same list, and the list is dropped with the domain.
    return snapshot(d, "elimination order", bx_domain_get_elimination_order(d));
}

BX_NATIVE(jint, bxNodeGetMoralNeighbors, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    // The node is the owner here, so each node has its own moral-neighbor snapshot.
    return snapshot(n, "moral neighbors", bx_node_get_moral_neighbors(n));
}

BX_NATIVE(jint, bxDomainSetMaxNumberOfSeparators, jint domain, jint count)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // to_size reads the int as unsigned 32 bits: -1 becomes 4294967295, a very large limit instead
    // of a negative one.
    return bx_domain_set_max_number_of_separators(d, to_size(count));
}

BX_NATIVE(jint, bxDomainGetMaxNumberOfSeparators, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1;
    // Example: a limit of 3000000000 does not fit a Java int and comes back as -1 with
    // size_too_large.
    return size_result(bx_domain_get_max_number_of_separators(d));
}

BX_NATIVE(jdouble, bxDomainCompress, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1.0;
    // -1.0 marks a bad handle; otherwise the engine's double is returned unchanged.
    return bx_domain_compress(d);
}

BX_NATIVE(jdouble, bxDomainApproximate, jint domain, jdouble epsilon)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1.0;
    return bx_domain_approximate(d, epsilon);
}

BX_NATIVE(jdouble, bxDomainGetApproximationConstant, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1.0;
    return bx_domain_get_approximation_constant(d);
}

BX_NATIVE(jint, bxDomainSaveToMemory, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_save_to_memory(d);
}

BX_NATIVE(jint, bxDomainSetConcurrencyLevel, jint domain, jint level)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_set_concurrency_level(d, to_size(level));
}

BX_NATIVE(jint, bxDomainSetGrainSize, jint domain, jint size)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_set_grain_size(d, to_size(size));
}

BX_NATIVE(jint, bxDomainGetConcurrencyLevel, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1;
    return size_result(bx_domain_get_concurrency_level(d));
}

BX_NATIVE(jint, bxDomainGetGrainSize, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1;
    return size_result(bx_domain_get_grain_size(d));
}

// ---------------------------------------------------------------------------
// Junction trees and cliques

BX_NATIVE(jint, bxJTGetNext, jint tree)
{
    native_scope scope(env);
    bx_junction_tree_t t;
    if (!required_record(tree, t)) return 0;
    // The next tree is registered on first use; a NULL next tree from the engine gives handle 0.
    return handle(bx_jt_get_next(t));
}

// The totals travel as a long; the too-large mark keeps the 32-bit value that
// callers compare with (all 32 bits set), every other total its own value.
static jlong total_out(size_t total)
{
    // Example: SIZE_MAX becomes 4294967295 instead of -1, while a real total such as 5000000000
    // stays 5000000000.
    if (total == SIZE_MAX) return jlong{0xFFFFFFFF};
    return static_cast<jlong>(total);
}

BX_NATIVE(jlong, bxJTGetTotalSize, jint tree)
{
    native_scope scope(env);
    bx_junction_tree_t t;
    // A bad handle returns the same too-large mark, with usage set by required_record.
    if (!required_record(tree, t)) return total_out(SIZE_MAX);
    return total_out(bx_jt_get_total_size(t));
}

BX_NATIVE(jlong, bxJTGetTotalCGSize, jint tree)
{
    native_scope scope(env);
    bx_junction_tree_t t;
    if (!required_record(tree, t)) return total_out(SIZE_MAX);
    return total_out(bx_jt_get_total_cg_size(t));
}

BX_NATIVE(jint, bxNodeGetJunctionTree, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    // A NULL tree from the engine gives handle 0; a tree already registered keeps its handle.
    return handle(bx_node_get_junction_tree(n));
}

BX_NATIVE(jint, bxCliqueGetJunctionTree, jint clique)
{
    native_scope scope(env);
    bx_clique_t c;
    if (!required_record(clique, c)) return 0;
    return handle(bx_clique_get_junction_tree(c));
}

BX_NATIVE(jint, bxCliqueGetMembers, jint clique)
{
    native_scope scope(env);
    bx_clique_t c;
    if (!required_record(clique, c)) return 0;
    // Members and neighbors are separate snapshots of the same clique, told apart by their tags.
    return snapshot(c, "members", bx_clique_get_members(c));
}

BX_NATIVE(jint, bxCliqueGetNeighbors, jint clique)
{
    native_scope scope(env);
    bx_clique_t c;
    if (!required_record(clique, c)) return 0;
    return snapshot(c, "neighbors", bx_clique_get_neighbors(c));
}

// ---------------------------------------------------------------------------
// Evidence and propagation

BX_NATIVE(jint, bxJTPropagate, jint tree, jint equilibrium, jint mode)
{
    native_scope scope(env);
    bx_junction_tree_t t;
    if (!required_record(tree, t)) return bx_error_usage;
    // The equilibrium and the evidence mode are cast from Java ints to the engine's enums as they
    // are, so the Java constants must carry the engine's values.
    return bx_jt_propagate(t, static_cast<bx_equilibrium_t>(equilibrium), static_cast<bx_evidence_mode_t>(mode));
}

BX_NATIVE(jint, bxCliquePropagate, jint clique, jint equilibrium, jint mode)
{
    native_scope scope(env);
    bx_clique_t c;
    if (!required_record(clique, c)) return bx_error_usage;
    return bx_clique_propagate(c, static_cast<bx_equilibrium_t>(equilibrium),
                               static_cast<bx_evidence_mode_t>(mode));
}

BX_NATIVE(jint, bxDomainInitialize, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_initialize(d);
}

BX_NATIVE(jint, bxDomainResetInferenceEngine, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_reset_inference_engine(d);
}

BX_NATIVE(jint, bxDomainRetractFindings, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_retract_findings(d);
}

BX_NATIVE(jboolean, bxDomainEquilibriumIs, jint domain, jint equilibrium)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return boolean_mark;
    return boolean_result(bx_domain_equilibrium_is(d, static_cast<bx_equilibrium_t>(equilibrium)));
}

BX_NATIVE(jboolean, bxDomainEvidenceModeIs, jint domain, jint mode)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return boolean_mark;
    return boolean_result(bx_domain_evidence_mode_is(d, static_cast<bx_evidence_mode_t>(mode)));
}

BX_NATIVE(jboolean, bxJTEquilibriumIs, jint tree, jint equilibrium)
{
    native_scope scope(env);
    bx_junction_tree_t t;
    if (!required_record(tree, t)) return boolean_mark;
    return boolean_result(bx_jt_equilibrium_is(t, static_cast<bx_equilibrium_t>(equilibrium)));
}

BX_NATIVE(jboolean, bxJTEvidenceModeIs, jint tree, jint mode)
{
    native_scope scope(env);
    bx_junction_tree_t t;
    if (!required_record(tree, t)) return boolean_mark;
    return boolean_result(bx_jt_evidence_mode_is(t, static_cast<bx_evidence_mode_t>(mode)));
}

// The state queries of one record: a predicate of the C interface, true, false
// or its mark in the low byte.
#define BX_PREDICATE_NATIVE(name, type, function)                \
    BX_NATIVE(jboolean, name, jint target)                       \
    {                                                            \
        native_scope scope(env);                                 \
        type t;                                                  \
        if (!required_record(target, t)) return boolean_mark;    \
        return boolean_result(function(t));                      \
    }

// Each line below expands to a complete exported native: a handle lookup, boolean_mark on failure,
// the predicate's low byte on success.
BX_PREDICATE_NATIVE(bxDomainEvidenceIsPropagated, bx_domain_t, bx_domain_evidence_is_propagated)
BX_PREDICATE_NATIVE(bxDomainCGEvidenceIsPropagated, bx_domain_t, bx_domain_cg_evidence_is_propagated)
BX_PREDICATE_NATIVE(bxDomainLikelihoodIsPropagated, bx_domain_t, bx_domain_likelihood_is_propagated)
BX_PREDICATE_NATIVE(bxDomainEvidenceToPropagate, bx_domain_t, bx_domain_evidence_to_propagate)
BX_PREDICATE_NATIVE(bxDomainTablesToPropagate, bx_domain_t, bx_domain_tables_to_propagate)
BX_PREDICATE_NATIVE(bxJTEvidenceIsPropagated, bx_junction_tree_t, bx_jt_evidence_is_propagated)
BX_PREDICATE_NATIVE(bxJTCGEvidenceIsPropagated, bx_junction_tree_t, bx_jt_cg_evidence_is_propagated)
BX_PREDICATE_NATIVE(bxJTLikelihoodIsPropagated, bx_junction_tree_t, bx_jt_likelihood_is_propagated)
BX_PREDICATE_NATIVE(bxJTEvidenceToPropagate, bx_junction_tree_t, bx_jt_evidence_to_propagate)
BX_PREDICATE_NATIVE(bxJTTablesToPropagate, bx_junction_tree_t, bx_jt_tables_to_propagate)
BX_PREDICATE_NATIVE(bxNodeEvidenceIsEntered, bx_node_t, bx_node_evidence_is_entered)
BX_PREDICATE_NATIVE(bxNodeLikelihoodIsEntered, bx_node_t, bx_node_likelihood_is_entered)
BX_PREDICATE_NATIVE(bxNodeEvidenceIsPropagated, bx_node_t, bx_node_evidence_is_propagated)
BX_PREDICATE_NATIVE(bxNodeLikelihoodIsPropagated, bx_node_t, bx_node_likelihood_is_propagated)
BX_PREDICATE_NATIVE(bxNodeEvidenceToPropagate, bx_node_t, bx_node_evidence_to_propagate)

BX_NATIVE(jdouble, bxDomainGetLogNormalizationConstant, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    // The failure mark here is 1.0, not the -1.0 of the other number natives.
    if (!required_record(domain, d)) return 1.0;
    return bx_domain_get_log_normalization_constant(d);
}

BX_NATIVE(jint, bxNodeEnterValue, jint node, jdouble value)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    return bx_node_enter_value(n, value);
}

BX_NATIVE(jint, bxNodeRetractFindings, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    return bx_node_retract_findings(n);
}

BX_NATIVE(jint, bxNodeGetSelectedState, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1;
    // index_result passes the engine's mark -1 through as -1 and turns an index above INT_MAX into
    // -1 with size_too_large.
    return index_result(bx_node_get_selected_state(n));
}

BX_NATIVE(jint, bxNodeGetPropagatedState, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1;
    return index_result(bx_node_get_propagated_state(n));
}

BX_NATIVE(jdouble, bxNodeGetEnteredFinding, jint node, jint state)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1.0;
    // A negative state reaches the engine as an index of at least 2147483648; -1 becomes
    // 4294967295.
    return bx_node_get_entered_finding(n, to_size(state));
}

BX_NATIVE(jdouble, bxNodeGetPropagatedFinding, jint node, jint state)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1.0;
    return bx_node_get_propagated_finding(n, to_size(state));
}

BX_NATIVE(jdouble, bxNodeGetEnteredValue, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1.0;
    return bx_node_get_entered_value(n);
}

BX_NATIVE(jdouble, bxNodeGetPropagatedValue, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1.0;
    return bx_node_get_propagated_value(n);
}

// ---------------------------------------------------------------------------
// Results and decisions

BX_NATIVE(jdouble, bxNodeGetExpectedUtility, jint node, jint state)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1.0;
    return bx_node_get_expected_utility(n, to_size(state));
}

// Expands to a native returning one double of a node, with -1.0 when the handle is refused.
#define BX_NODE_NUMBER_NATIVE(name, function)                   \
    BX_NATIVE(jdouble, name, jint node)                         \
    {                                                           \
        native_scope scope(env);                                \
        bx_node_t n;                                            \
        if (!required_record(node, n)) return -1.0;                        \
        return function(n);                                     \
    }

BX_NODE_NUMBER_NATIVE(bxNodeGetMean, bx_node_get_mean)
BX_NODE_NUMBER_NATIVE(bxNodeGetVariance, bx_node_get_variance)
BX_NODE_NUMBER_NATIVE(bxNodeGetValue, bx_node_get_value)
BX_NODE_NUMBER_NATIVE(bxNodeGetEntropy, bx_node_get_entropy)
BX_NODE_NUMBER_NATIVE(bxNodeGetSampledValue, bx_node_get_sampled_value)
BX_NODE_NUMBER_NATIVE(bxNodeGetSampledUtility, bx_node_get_sampled_utility)

BX_NATIVE(jdouble, bxNodeGetMutualInformation, jint node, jint other)
{
    native_scope scope(env);
    bx_node_t a, b;
    // The second lookup runs only when the first succeeds; either failure returns -1.0 with usage.
    if (!required_record(node, a) || !required_record(other, b)) return -1.0;
    return bx_node_get_mutual_information(a, b);
}

BX_NATIVE(jint, bxNodeGetDistribution, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    // The table is registered on first use, so asking again for the same table gives the same
    // handle.
    return handle(bx_node_get_distribution(n));
}

BX_NATIVE(jint, bxDomainGetMarginal, jint domain, jint nodes)
{
    native_scope scope(env);
    bx_domain_t d;
    record_list<_bx_node_structure> list;
    if (!required_record(domain, d) || !required_list(nodes, list)) return 0;
    // A nodes handle that is not a valid list returns 0 before the engine is called.
    return handle(bx_domain_get_marginal(d, list.get()));
}

BX_NATIVE(jdouble, bxDomainGetConflict, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1.0;
    return bx_domain_get_conflict(d);
}

BX_NATIVE(jdouble, bxJTGetConflict, jint tree)
{
    native_scope scope(env);
    bx_junction_tree_t t;
    if (!required_record(tree, t)) return -1.0;
    return bx_jt_get_conflict(t);
}

BX_NATIVE(jdouble, bxCliqueGetConflict, jint clique)
{
    native_scope scope(env);
    bx_clique_t c;
    if (!required_record(clique, c)) return -1.0;
    return bx_clique_get_conflict(c);
}

BX_NATIVE(jint, bxNodeGetConflictClique, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    return handle(bx_node_get_conflict_clique(n));
}

BX_NATIVE(jint, bxDomainUpdatePolicies, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_update_policies(d);
}

BX_NATIVE(jdouble, bxDomainGetExpectedUtility, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1.0;
    return bx_domain_get_expected_utility(d);
}

BX_NATIVE(jint, bxNodeGetRequisiteParents, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    return snapshot(n, "requisite parents", bx_node_get_requisite_parents(n));
}

BX_NATIVE(jint, bxDomainGetDecisionOrder, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return 0;
    // Like the other orders, this one is a snapshot keyed on the domain and its tag.
    return snapshot(d, "decision order", _bx_domain_get_decision_order(d));
}

BX_NATIVE(jint, bxDomainReportBeliefs, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // _bx_set_error stores the engine's status as the thread's code and hands it back, so the Java
    // result and bxErrorCode agree.
    return _bx_set_error(_bx_domain_report_beliefs(d));
}

BX_NATIVE(jint, bxNodeReportBeliefs, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    return _bx_set_error(_bx_node_report_beliefs(n));
}

// The conditional distribution of a discrete node given a discrete parent
// under the current evidence: the joint over (parent, node), each row of a
// parent state divided by the parent's belief in it; a row whose belief is 0
// (or not a number) keeps its joint entries.
BX_NATIVE(jint, bxNodeGetLinkStrength, jint node, jint parent)
{
    native_scope scope(env);
    bx_node_t n, p;
    if (!required_record(node, n) || !required_record(parent, p)) return 0;
    // Only discrete pairs are handled: the division below needs state counts on both nodes and the
    // parent's belief table.
    if (n->kind != bx_node_kind_discrete || p->kind != bx_node_kind_discrete) {
        _bx_set_error(bx_error_usage);
        return 0;
    }
    // The code is cleared first, so after a successful call bxErrorCode does not report an earlier
    // failure.
    _bx_set_error(bx_error_none);
    // Parent first: the joint's rows then follow the parent's states, as the index j * node_states
    // + i below assumes.
    bx_node_t pair[] = {p, n, nullptr};
    bx_table_t joint = bx_domain_get_marginal(bx_node_get_home_domain(n), pair);
    if (!joint) return 0;
    // Example: a parent of 2 states and a node of 3 gives 6 entries; row j = 1 is entries 3, 4 and
    // 5, each divided by the parent's belief in state 1.
    const size_t parent_states = p->discrete.number_of_states;
    const size_t node_states = n->discrete.number_of_states;
    // Without a belief table on the parent no row is divided and the joint is returned as the
    // engine made it.
    const bx_number_t* beliefs = p->belief_table ? p->belief_table->data : nullptr;
    for (size_t j = 0; beliefs && j < parent_states; ++j) {
        const double belief = beliefs[j];
        // belief != 0.0 is false for 0 and -0; NaN compares unequal to 0, so isnan catches it on
        // its own. Those rows keep their joint values instead of turning infinite or NaN.
        if (!(belief != 0.0) || std::isnan(belief)) continue;
        for (size_t i = 0; i < node_states; ++i) joint->data[j * node_states + i] /= belief;
    }
    // The marginal is changed in place and returned as a registered handle.
    return handle(joint);
}

// ---------------------------------------------------------------------------
// Simulation

BX_NATIVE(jint, bxDomainSimulate, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_simulate(d);
}

BX_NATIVE(jint, bxNodeGetSampledState, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1;
    return index_result(bx_node_get_sampled_state(n));
}

BX_NATIVE(jint, bxDomainSeedRandom, jint domain, jint seed)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // The seed goes to the engine as the Java int, not through to_size.
    return bx_domain_seed_random(d, seed);
}

BX_NATIVE(jdouble, bxDomainGetUniformDeviate, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1.0;
    return bx_domain_get_uniform_deviate(d);
}

BX_NATIVE(jdouble, bxDomainGetNormalDeviate, jint domain, jdouble mean, jdouble variance)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1.0;
    return bx_domain_get_normal_deviate(d, mean, variance);
}

// ---------------------------------------------------------------------------
// d-separation

// A soft-evidence list of 0 stands for no soft evidence: the engine receives
// an empty list; the other lists are passed as given.
template <class Query>
static jint d_separation_query(JNIEnv* env, jint domain, jint sources, jint hard, jint soft, Query query)
{
    native_scope scope(env);
    bx_domain_t d;
    record_list<_bx_node_structure> source_list, hard_list, soft_list;
    if (!required_record(domain, d) || !optional_list(sources, source_list) || !optional_list(hard, hard_list) ||
        !optional_list(soft, soft_list))
        return 0;
    // A one-slot array holding only NULL is the empty node list.
    bx_node_t none[] = {nullptr};
    // Only the soft list gets the empty array in place of NULL; sources and hard evidence are
    // passed as optional_list left them.
    bx_node_t* soft_nodes = soft_list.get() ? soft_list.get() : none;
    // Both queries share the d-separation tag on the domain, so each query refreshes one list: a
    // handle kept from an earlier query then shows the latest result.
    return snapshot(d, "d-separation", query(d, source_list.get(), hard_list.get(), soft_nodes));
}

BX_NATIVE(jint, bxDomainGetDConnectedNodes, jint domain, jint sources, jint hard, jint soft)
{
    // The engine function is passed as the query, so the two natives differ only in which set they
    // fetch.
    return d_separation_query(env, domain, sources, hard, soft, bx_domain_get_d_connected_nodes);
}

BX_NATIVE(jint, bxDomainGetDSeparatedNodes, jint domain, jint sources, jint hard, jint soft)
{
    return d_separation_query(env, domain, sources, hard, soft, bx_domain_get_d_separated_nodes);
}

// The usage mark -1 of the predicate arrives in Java as the boolean byte 255;
// callers tell it from true by the error code.
BX_NATIVE(jboolean, bxDomainNodesAreDSeparated, jint domain, jint node, jint other, jint evidence)
{
    native_scope scope(env);
    bx_domain_t d;
    bx_node_t a, b;
    record_list<_bx_node_structure> evidence_list;
    if (!required_record(domain, d) || !required_record(node, a) || !required_record(other, b) ||
        !optional_list(evidence, evidence_list))
        return boolean_mark;
    // An evidence handle of 0 leaves evidence_list empty, and its get() is passed as it stands.
    return boolean_result(_bx_nodes_are_d_separated(d, a, b, evidence_list.get()));
}

// ---------------------------------------------------------------------------
// Sensitivity analysis

BX_NATIVE(jint, bxNodeComputeSensitivityData, jint node, jint state)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    return bx_node_compute_sensitivity_data(n, to_size(state));
}

// One state per output node, copied element by element. A null array, or one
// shorter than the output list, is refused before anything is read from it,
// so the engine never reads past the end of the states.
BX_NATIVE(jint, bxDomainComputeSensitivityData, jint domain, jint outputs, jintArray states)
{
    native_scope scope(env);
    bx_domain_t d;
    record_list<_bx_node_structure> output_list;
    if (!required_record(domain, d) || !optional_list(outputs, output_list)) return bx_error_usage;
    // Example: three output nodes need a states array of at least three elements; a longer array
    // is accepted.
    const size_t output_count = _bx_node_list_length(output_list.get());
    std::vector<size_t> state_indexes;
    // copy_ints_in has set usage or jni on the thread; error_code returns it as the status.
    if (!copy_ints_in(env, states, output_count, state_indexes)) return error_code();
    return bx_domain_compute_sensitivity_data(d, output_list.get(), state_indexes.data());
}

BX_NATIVE(jint, bxDomainGetSensitivitySet, jint domain, jint output)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return 0;
    // Each output has its own set: one list per output.
    char tag[48];
    // Example: output 2 gives the tag "sensitivity set 2"; -1 goes through to_size and gives
    // "sensitivity set 4294967295". The 48 bytes hold the prefix and the twenty digits of any
    // size_t.
    std::snprintf(tag, sizeof tag, "sensitivity set %zu", to_size(output));
    return snapshot(d, tag, bx_domain_get_sensitivity_set_by_output(d, to_size(output)));
}

// The constants are written to the Java array only when the engine computed
// them; a null array, or one too short for them, is refused with usage before
// the engine is asked, and nothing is copied.
BX_NATIVE(jint, bxNodeGetSensitivityConstants, jint node, jint entry, jint output, jdoubleArray constants)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    // The array is checked before the engine call, so a bad array costs no computation;
    // _bx_set_error records usage and returns it.
    if (!constants || env->GetArrayLength(constants) < 4) return _bx_set_error(bx_error_usage);
    bx_number_t values[4];
    // The constants are first read into engine numbers, then converted one by one into jdouble for
    // Java.
    bx_status_t status = bx_node_get_sensitivity_constants_by_output(n, to_size(entry), to_size(output), &values[0],
                                                                     &values[1], &values[2], &values[3]);
    // On failure the Java array is left untouched and the engine's status is returned.
    if (status != bx_error_none) return status;
    const jdouble copies[4] = {values[0], values[1], values[2], values[3]};
    env->SetDoubleArrayRegion(constants, 0, 4, copies);
    return bx_error_none;
}

BX_NATIVE(jint, bxNodeGetSensitivityConstants2, jint node, jint entry, jint other_entry, jint output,
          jdoubleArray constants)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    // As above, but with six constants for a pair of entries.
    if (!constants || env->GetArrayLength(constants) < 6) return _bx_set_error(bx_error_usage);
    bx_number_t values[6];
    bx_status_t status = bx_node_get_sensitivity_constants_by_output2(
        n, to_size(entry), to_size(other_entry), to_size(output), &values[0], &values[1], &values[2], &values[3],
        &values[4], &values[5]);
    if (status != bx_error_none) return status;
    const jdouble copies[6] = {values[0], values[1], values[2], values[3], values[4], values[5]};
    env->SetDoubleArrayRegion(constants, 0, 6, copies);
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Most probable configurations

BX_NATIVE(jint, bxDomainFindMAPConfigurations, jint domain, jint nodes, jdouble minimum)
{
    native_scope scope(env);
    bx_domain_t d;
    record_list<_bx_node_structure> list;
    if (!required_record(domain, d) || !optional_list(nodes, list)) return bx_error_usage;
    // A nodes handle of 0 passes a NULL node list to the engine.
    return bx_domain_find_map_configurations(d, list.get(), minimum);
}

BX_NATIVE(jint, bxDomainGetNumberOfMAPConfigurations, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1;
    return size_result(bx_domain_get_number_of_map_configurations(d));
}

// A new Java array with one state per node of the last MAP search, copied
// element by element from the engine's configuration, which stays as it is.
BX_NATIVE(jintArray, bxDomainGetMAPConfiguration, jint domain, jint index)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return nullptr;
    const size_t* configuration = bx_domain_get_map_configuration(d, to_size(index));
    if (!configuration) return nullptr;
    // The Java array has map_node_count elements, one state per node of the last search, each
    // size_t narrowed into a Java int by new_int_array.
    return new_int_array(env, configuration, d->map_node_count);
}

BX_NATIVE(jdouble, bxDomainGetProbabilityOfMAPConfiguration, jint domain, jint index)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1.0;
    return bx_domain_get_probability_of_map_configuration(d, to_size(index));
}

// ---------------------------------------------------------------------------
// Convolution of interval nodes

BX_NATIVE(jint, bxNodeGetConvolution, jint target, jint count, jint severity)
{
    native_scope scope(env);
    bx_node_t t, c, s;
    if (!required_record(target, t) || !required_record(count, c) || !required_record(severity, s)) return 0;
    // All three nodes must be live; the result table is registered and its handle returned, or 0
    // when the engine gives NULL.
    return handle(bx_node_get_convolution(t, c, s));
}

BX_NATIVE(jint, bxNodeGetTotalImpact, jint target, jint count, jint impact, jint severity)
{
    native_scope scope(env);
    bx_node_t t, c, i, s;
    if (!required_record(target, t) || !required_record(count, c) || !required_record(impact, i) ||
        !required_record(severity, s))
        return 0;
    return handle(bx_node_get_total_impact(t, c, i, s));
}

// As many simulated totals as the Java array holds. A null array is refused
// with usage before any call into Java.
BX_NATIVE(jint, bxDomainGetConvolution, jint domain, jint count, jint impact, jint severity, jdoubleArray totals)
{
    native_scope scope(env);
    bx_domain_t d;
    bx_node_t c, i, s;
    if (!required_record(domain, d) || !required_record(count, c) || !required_record(impact, i) ||
        !required_record(severity, s))
        return bx_error_usage;
    if (!totals) return _bx_set_error(bx_error_usage);
    // The Java array's length sets how many totals the engine simulates: an array of 1000 asks for
    // 1000.
    const jsize n = env->GetArrayLength(totals);
    // The engine hands over the result array; it is copied into Java and then released with the C
    // library free.
    double* values = bx_domain_get_convolution(d, c, i, s, static_cast<size_t>(n));
    // _bx_error_code is returned as it stands, as the status of the failed call.
    if (!values) return _bx_error_code;
    // jdouble is double in jni.h, so the engine's values are copied directly into the Java array.
    env->SetDoubleArrayRegion(totals, 0, n, values);
    std::free(values);
    return bx_error_none;
}
