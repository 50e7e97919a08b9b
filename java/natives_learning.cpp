// natives_learning.cpp: the natives of case data, EM learning and
// adaptation, and structure learning: PC, NPC with its ambiguous regions,
// solutions and uncertain edges, and Chow-Liu trees.
#include "natives_support.h"

#include "learning/learning.h"
#include "learning/structure.h"

using namespace bx::jni;

// ---------------------------------------------------------------------------
// Cases

BX_NATIVE(jint, bxDomainSetNumberOfCases, jint domain, jint count)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_set_number_of_cases(d, to_size(count));
}

BX_NATIVE(jint, bxDomainGetNumberOfCases, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    // For the size queries -1 is the failure value when the domain handle does not resolve, and
    // size_result converts the engine's size to a jint.
    if (!required_record(domain, d)) return -1;
    return size_result(bx_domain_get_number_of_cases(d));
}

BX_NATIVE(jint, bxDomainNewCase, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1;
    // The new case's index comes back through size_result, the same conversion used by the count
    // query above.
    return size_result(bx_domain_new_case(d));
}

BX_NATIVE(jint, bxDomainSetCaseCount, jint domain, jint index, jdouble count)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // The case index goes through to_size and the Java double is cast to bx_number_t before the
    // engine sees it.
    return bx_domain_set_case_count(d, to_size(index), static_cast<bx_number_t>(count));
}

BX_NATIVE(jdouble, bxDomainGetCaseCount, jint domain, jint index)
{
    native_scope scope(env);
    bx_domain_t d;
    // -1.0 is returned when the domain handle does not resolve; otherwise the engine's count is
    // returned unchanged.
    if (!required_record(domain, d)) return -1.0;
    return bx_domain_get_case_count(d, to_size(index));
}

BX_NATIVE(jint, bxNodeSetCaseState, jint node, jint index, jint state)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    // Both the case index and the state index pass through to_size, so the Java side gives plain
    // ints for either.
    return bx_node_set_case_state(n, to_size(index), to_size(state));
}

BX_NATIVE(jint, bxNodeSetCaseValue, jint node, jint index, jdouble value)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    // The value goes to the engine as the Java double, with no cast, unlike the case count setter,
    // which casts to bx_number_t.
    return bx_node_set_case_value(n, to_size(index), value);
}

BX_NATIVE(jint, bxNodeUnsetCase, jint node, jint index)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    return bx_node_unset_case(n, to_size(index));
}

BX_NATIVE(jboolean, bxNodeCaseIsSet, jint node, jint index)
{
    native_scope scope(env);
    bx_node_t n;
    // For the boolean queries a bad handle gives boolean_mark, and the engine's answer goes
    // through boolean_result.
    if (!required_record(node, n)) return boolean_mark;
    return boolean_result(bx_node_case_is_set(n, to_size(index)));
}

BX_NATIVE(jint, bxNodeGetCaseState, jint node, jint index)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1;
    // index_result converts the returned state index, where the count queries use size_result.
    return index_result(bx_node_get_case_state(n, to_size(index)));
}

BX_NATIVE(jdouble, bxNodeGetCaseValue, jint node, jint index)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1.0;
    return bx_node_get_case_value(n, to_size(index));
}

BX_NATIVE(jint, bxDomainEnterCase, jint domain, jint index)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_enter_case(d, to_size(index));
}

BX_NATIVE(jint, bxDomainCountCases, jint domain, jint nodes)
{
    native_scope scope(env);
    bx_domain_t d;
    record_list<_bx_node_structure> list;
    // The domain must resolve, while the node list is read with optional_list; either check
    // failing gives 0 instead of a handle.
    if (!required_record(domain, d) || !optional_list(nodes, list)) return 0;
    return handle(_bx_domain_count_cases(d, list.get()));
}

BX_NATIVE(jint, bxDomainSaveCase, jint domain, jstring file_name)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // The domain is checked before the file name is converted, the reverse of the order in
    // bxDomainSaveCases; a failed text conversion returns error_code() rather than bx_error_usage.
    text name(env, file_name);
    if (!name.ok()) return error_code();
    return bx_domain_save_case(d, name.get());
}

// The case list is a list of case indexes ended by -1, which becomes the
// engine's SIZE_MAX; a list handle of 0 stands for every case. The three
// texts are converted before anything else is looked at.
BX_NATIVE(jint, bxDomainSaveCases, jint domain, jstring file_name, jint nodes, jint cases, jboolean include_counts,
          jstring separator, jstring missing)
{
    native_scope scope(env);
    text name(env, file_name);
    if (!name.ok()) return error_code();
    text separator_text(env, separator);
    if (!separator_text.ok()) return error_code();
    text missing_text(env, missing);
    if (!missing_text.ok()) return error_code();
    bx_domain_t d;
    record_list<_bx_node_structure> list;
    case_list indexes;
    // A domain, node list or case list that fails to resolve gives bx_error_usage, whereas a text
    // that failed to convert already returned error_code() above.
    if (!required_record(domain, d) || !optional_list(nodes, list) || !indexes.take(cases))
        return bx_error_usage;
    // include_counts becomes an explicit 1 or 0 for the engine's integer flag.
    return bx_domain_save_cases(d, name.get(), list.get(), indexes.get(), include_counts ? 1 : 0,
                                separator_text.get(), missing_text.get());
}

// ---------------------------------------------------------------------------
// EM learning and adaptation

BX_NATIVE(jint, bxDomainLearnTables, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // The engine's status code is returned to Java as is; only an unresolved domain handle is
    // answered here, with bx_error_usage.
    return bx_domain_learn_tables(d);
}

BX_NATIVE(jint, bxDomainLearnClassTables, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_learn_class_tables(d);
}

BX_NATIVE(jint, bxDomainSetLogLikelihoodTolerance, jint domain, jdouble tolerance)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // The tolerance is passed through as the Java double.
    return bx_domain_set_log_likelihood_tolerance(d, tolerance);
}

BX_NATIVE(jdouble, bxDomainGetLogLikelihoodTolerance, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1.0;
    return bx_domain_get_log_likelihood_tolerance(d);
}

BX_NATIVE(jint, bxDomainSetMaxNumberOfEMIterations, jint domain, jint count)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // The iteration limit passes through to_size like the other counts.
    return bx_domain_set_max_number_of_em_iterations(d, to_size(count));
}

BX_NATIVE(jint, bxDomainGetMaxNumberOfEMIterations, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1;
    return size_result(bx_domain_get_max_number_of_em_iterations(d));
}

BX_NATIVE(jdouble, bxDomainGetLogLikelihood, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    // 1.0 is the failure value for the log-likelihood, AIC and BIC natives instead of -1.0,
    // because these results can themselves be negative.
    if (!required_record(domain, d)) return 1.0;
    return bx_domain_get_log_likelihood(d);
}

BX_NATIVE(jdouble, bxDomainGetAIC, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return 1.0;
    return bx_domain_get_AIC(d);
}

BX_NATIVE(jdouble, bxDomainGetBIC, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return 1.0;
    return bx_domain_get_BIC(d);
}

BX_NATIVE(jint, bxDomainAdapt, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_adapt(d);
}

BX_NATIVE(jint, bxNodeGetExperienceTable, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    // A node handle that does not resolve gives 0; otherwise the engine's table is returned as a
    // handle.
    return handle(bx_node_get_experience_table(n));
}

BX_NATIVE(jint, bxNodeGetFadingTable, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    return handle(bx_node_get_fading_table(n));
}

BX_NATIVE(jboolean, bxNodeHasExperienceTable, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    // As with the case queries, a bad node handle gives boolean_mark rather than an engine answer.
    if (!required_record(node, n)) return boolean_mark;
    return boolean_result(bx_node_has_experience_table(n));
}

BX_NATIVE(jboolean, bxNodeHasFadingTable, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return boolean_mark;
    return boolean_result(bx_node_has_fading_table(n));
}

// ---------------------------------------------------------------------------
// Structure learning
//
// Learning a structure adds links, which uncompiles a compiled domain and so
// frees its cliques and junction trees, and a failed run removes the links
// again, and with them models; any of these may carry a Java peer. So these
// natives stash the environment in the domain as the editing natives do.

BX_NATIVE(jint, bxDomainLearnStructure, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // The stash is a local object placed after the handle check, so the environment stays stored
    // in the domain for just the span of the engine call, covering peers freed when links are
    // added or removed.
    env_stash stash(env, d);
    return bx_domain_learn_structure(d);
}

BX_NATIVE(jint, bxDomainLearnStructureNPC, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_learn_structure_npc(d);
}

BX_NATIVE(jint, bxDomainLearnChowLiuTree, jint domain, jint root, jint target)
{
    native_scope scope(env);
    bx_domain_t d;
    // t starts as nullptr so that a target handle of 0 passes no target to the engine; a nonzero
    // target must resolve or the call fails with bx_error_usage.
    bx_node_t r, t = nullptr;
    if (!required_record(domain, d) || !required_record(root, r) || (target != 0 && !required_record(target, t)))
        return bx_error_usage;
    // All three handles are resolved before the stash, so a bad handle returns without storing
    // anything in the domain.
    env_stash stash(env, d);
    return bx_domain_learn_chow_liu_tree(d, r, t);
}

BX_NATIVE(jint, bxDomainSetSignificanceLevel, jint domain, jdouble level)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // The significance level is passed through as the Java double.
    return bx_domain_set_significance_level(d, level);
}

BX_NATIVE(jdouble, bxDomainGetSignificanceLevel, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return -1.0;
    return bx_domain_get_significance_level(d);
}

BX_NATIVE(jint, bxNodeSetEdgeConstraint, jint node, jint other, jint constraint)
{
    native_scope scope(env);
    bx_node_t a, b;
    if (!required_record(node, a) || !required_record(other, b)) return bx_error_usage;
    // The constraint arrives as a Java int and is cast as is to bx_edge_constraint_t.
    return bx_node_set_edge_constraint(a, b, static_cast<bx_edge_constraint_t>(constraint));
}

BX_NATIVE(jint, bxNodeGetEdgeConstraint, jint node, jint other)
{
    native_scope scope(env);
    bx_node_t a, b;
    // A bad handle for either node gives bx_edge_constraint_error, so the failure value stays
    // within the constraint type.
    if (!required_record(node, a) || !required_record(other, b)) return bx_edge_constraint_error;
    return bx_node_get_edge_constraint(a, b);
}

BX_NATIVE(jdouble, bxNodeGetDataIndependency, jint node, jint other)
{
    native_scope scope(env);
    bx_node_t a, b;
    if (!required_record(node, a) || !required_record(other, b)) return -1.0;
    // Both nodes must resolve; otherwise -1.0 is returned in place of the engine's value.
    return bx_node_get_data_independency(a, b);
}

BX_NATIVE(jdouble, bxComputeProbabilityOfIndependence, jint node, jint other)
{
    native_scope scope(env);
    bx_node_t a, b;
    if (!required_record(node, a) || !required_record(other, b)) return -1.0;
    return _bx_compute_probability_of_independence(a, b);
}

BX_NATIVE(jint, bxDomainGetFirstAmbiguousRegion, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return 0;
    // Regions form a chain that starts here and continues through bxAmbiguousRegionGetNext; 0 is
    // returned for a bad domain handle.
    return handle(bx_domain_get_first_ambiguous_region(d));
}

BX_NATIVE(jint, bxAmbiguousRegionGetNext, jint region)
{
    native_scope scope(env);
    bx_ambiguous_region_t r;
    if (!required_record(region, r)) return 0;
    // 0 is returned both for a bad region handle and as the handle made of whatever the engine
    // returns for the next region.
    return handle(bx_ambiguous_region_get_next(r));
}

BX_NATIVE(jint, bxAmbiguousRegionGetEdges, jint region)
{
    native_scope scope(env);
    bx_ambiguous_region_t r;
    if (!required_record(region, r)) return 0;
    // The region's edges are returned through snapshot, keyed by the region and the name "edges",
    // rather than through caller_list as the PDAG lists below are.
    return snapshot(r, "edges", bx_ambiguous_region_get_edges(r));
}

BX_NATIVE(jint, bxAmbiguousRegionFindMinimalSolutions, jint region)
{
    native_scope scope(env);
    bx_ambiguous_region_t r;
    if (!required_record(region, r)) return bx_error_usage;
    // The engine's status is returned; the solutions of the region are walked from
    // bxAmbiguousRegionGetFirstSolution through bxSolutionGetNext.
    return bx_ambiguous_region_find_minimal_solutions(r);
}

BX_NATIVE(jint, bxAmbiguousRegionGetFirstSolution, jint region)
{
    native_scope scope(env);
    bx_ambiguous_region_t r;
    if (!required_record(region, r)) return 0;
    return handle(bx_ambiguous_region_get_first_solution(r));
}

BX_NATIVE(jint, bxSolutionGetNext, jint solution)
{
    native_scope scope(env);
    bx_solution_t s;
    if (!required_record(solution, s)) return 0;
    // Solutions are chained like regions: each call gives the handle of the next one, or 0 for a
    // bad solution handle.
    return handle(bx_solution_get_next(s));
}

BX_NATIVE(jint, bxSolutionGetEdges, jint solution)
{
    native_scope scope(env);
    bx_solution_t s;
    if (!required_record(solution, s)) return 0;
    // As with a region's edges, the solution's edges go through snapshot keyed by the solution and
    // "edges".
    return snapshot(s, "edges", bx_solution_get_edges(s));
}

BX_NATIVE(jint, bxUncertainEdgeGetFirstNode, jint edge)
{
    native_scope scope(env);
    bx_uncertain_edge_t e;
    if (!required_record(edge, e)) return 0;
    // The two end nodes of an uncertain edge come back as node handles; a bad edge handle gives 0.
    return handle(bx_uncertain_edge_get_first_node(e));
}

BX_NATIVE(jint, bxUncertainEdgeGetSecondNode, jint edge)
{
    native_scope scope(env);
    bx_uncertain_edge_t e;
    if (!required_record(edge, e)) return 0;
    return handle(bx_uncertain_edge_get_second_node(e));
}

BX_NATIVE(jint, bxUncertainEdgeManualDecision, jint edge, jint decision)
{
    native_scope scope(env);
    bx_uncertain_edge_t e;
    if (!required_record(edge, e)) return bx_error_usage;
    // The decision arrives as a Java int and is cast as is to bx_manual_decision_t.
    return bx_uncertain_edge_manual_decision(e, static_cast<bx_manual_decision_t>(decision));
}

BX_NATIVE(jint, bxDomainUndoManualDecisions, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_undo_manual_decisions(d);
}

// Deciding automatically adds the links of the learned structure (see the
// stash above).
BX_NATIVE(jint, bxDomainDecideAutomatically, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    // Only the automatic decision stashes the environment, after the domain resolves, because it
    // is the step here that adds links.
    env_stash stash(env, d);
    return bx_domain_decide_automatically(d);
}

BX_NATIVE(jint, bxNodeAddPdagParent, jint node, jint parent)
{
    native_scope scope(env);
    bx_node_t n, p;
    // Both the node and the parent must resolve before the engine is asked to add the PDAG parent.
    if (!required_record(node, n) || !required_record(parent, p)) return bx_error_usage;
    return bx_node_add_pdag_parent(n, p);
}

// New lists for the caller, freed with bxListDelete.
BX_NATIVE(jint, bxNodeGetPdagParents, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    return caller_list(bx_node_get_pdag_parents(n));
}

BX_NATIVE(jint, bxNodeGetPdagNeighbors, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    // The neighbour list is handed to the caller through caller_list, like the parent list above,
    // and so is freed the same way.
    return caller_list(bx_node_get_pdag_neighbors(n));
}
