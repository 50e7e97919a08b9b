// decision_operations.cpp: the operations of the random call-sequence test
// over influence diagrams and tables made by the engine: requisite parents,
// table generation, policy updates, saved potentials and continuous queries.
#include "random/operations.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <tuple>

#include <unistd.h>

#include "inference/inference.h"
#include "learning/structure.h"

namespace bx::test::random_calls {

// ---------------------------------------------------------------------------
// Policies, requisite parents, table generation, convolution

void run_requisite_parents(world& w)
{
    // The chosen node may be of any category; only decision nodes are meant to have requisite
    // parents.
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    const model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " requisite parents");
    bx_node_t* parents = bx_node_get_requisite_parents(n.handle);
    // For a chance or utility node the call must return no list and set the usage code.
    if (n.category != bx_node_category_decision) {
        BX_RC_CHECK(!parents && bx_error_code() == usage, "requisite parents of a node that is no decision");
        return;
    }
    BX_RC_CHECK(parents && bx_error_code() == 0, "bx_node_get_requisite_parents failed");
    // A node counts as a utility descendant when a non-discrete node is reachable from it by a
    // directed path. Requisite parents are possible only then.
    bool utility_descendant = false;
    for (size_t k = 0; k < d.nodes.size(); ++k)
        if (!is_discrete(d.nodes[k]) && path_exists(d, i, k)) utility_descendant = true;
    size_t count = 0;
    // The returned list ends at its first null entry. Every entry must be among the model's
    // parents of the decision.
    for (; parents[count]; ++count) {
        const size_t k = node_index(d, parents[count]);
        BX_RC_CHECK(std::find(n.parents.begin(), n.parents.end(), k) != n.parents.end(),
                    node_text(d, i) << ": a requisite parent that is no parent");
    }
    // A decision from which no utility can be reached must get an empty list.
    BX_RC_CHECK(utility_descendant || count == 0, node_text(d, i) << ": requisite parents without utility descendants");
}

void run_generate_tables(world& w)
{
    model_domain& d = any_domain(w);
    // Half the time a single node is asked. The node call is expected to fail with usage, while
    // the domain-wide call below is expected to succeed.
    if (!d.nodes.empty() && w.chance(0.5)) {
        const size_t i = w.below(d.nodes.size());
        note(w, node_text(d, i) + " generate table (no model)");
        expect_code("bx_node_generate_table", bx_node_generate_table(d.nodes[i].handle), usage);
        return;
    }
    note(w, d.name + " generate tables (no models)");
    expect_code("bx_domain_generate_tables", bx_domain_generate_tables(d.handle), 0);
}

void run_update_policies(world& w)
{
    model_domain& d = any_domain(w);
    // The domain is ready only if it is compiled. The tree loop below also requires every tree to
    // be sum-normal, unchanged in its tables and free of unpropagated evidence.
    bool utilities = false, ready = d.state == compile_state::compiled, comparable = true;
    for (const model_node& n : d.nodes) utilities = utilities || !is_discrete(n);
    for (const model_tree& t : d.trees) {
        // Sum-normal with nothing to propagate; propagated evidence stays.
        ready = ready && tree_sum_normal(d, t) && !t.tables_changed;
        for (size_t k : t.members) ready = ready && !evidence_to_propagate(d.nodes[k]);
        // The result is checked exactly only on a ready domain whose numbers are precise and whose
        // tables are not extreme.
        comparable = comparable && ready && !numbers_imprecise(d, t, propagated_findings(d)) && !extreme_tables(d, t);
        for (size_t k : t.members)
            for (number f : d.nodes[k].propagated)
                if (f != 0 && !(f >= ordinary_finding_low && f <= ordinary_finding_high)) comparable = false;
    }
    // The expected utility before the update is read only when the engine can answer. Otherwise 0
    // serves as the baseline.
    const double before = ready && utilities ? bx_domain_get_expected_utility(d.handle) : 0;
    note(w, d.name + " update policies");
    const int result = bx_domain_update_policies(d.handle);
    const std::string call = "bx_domain_update_policies";
    // The checks run in order of precedence: not compiled first, then usage for a domain that is
    // not ready, then plain success when there is nothing to optimise.
    if (d.state != compile_state::compiled)
        return expect_code(call, result, bx_error_not_compiled);
    if (!ready) return expect_code(call, result, usage);
    if (!utilities) return expect_code(call, result, 0);
    if (!comparable) {
        // Extreme numbers: a failure resets the failing tree; the model
        // cannot say which, so such domains leave the sequence here.
        if (expect_one_of(call, result, {0, bx_error_inconsistency_or_underflow, bx_error_overflow}) != 0) {
            note(w, d.name + " delete (after a failed policy update)");
            expect_code("bx_domain_delete", bx_domain_delete(d.handle), 0);
            if (d.log) std::fclose(d.log);
            for (size_t k = 0; k < w.domains.size(); ++k)
                if (w.domains[k].get() == &d) w.domains.erase(w.domains.begin() + ptrdiff_t(k));
            return;
        }
    }
    // An exact check is possible here, so success is required.
    if (comparable) expect_code(call, result, 0);
    // The new policies are the decisions' tables; the trees were propagated
    // with them.
    for (size_t k = 0; k < d.nodes.size(); ++k) {
        if (d.nodes[k].category != bx_node_category_decision) continue;
        read_node(d, k);
        for (model_tree& t : d.trees) t.tables[k] = d.nodes[k].table;
    }
    const double after = bx_domain_get_expected_utility(d.handle);
    // The expected utility must not fall by more than a tolerance scaled by its size. For example,
    // with before = 10 it may drop by at most analysis_tolerance × 11.
    BX_RC_CHECK(bx_error_code() == 0 && after >= before - analysis_tolerance * (1 + std::fabs(before)),
                d.name << ": the expected utility fell from " << before << " to " << after << " by updating policies");
}


// Saved clique potentials: later resets copy them back (or refresh them
// where the tables changed), which the beliefs after every call check.
void run_save_to_memory(world& w)
{
    model_domain& d = any_domain(w);
    // About 30% of the time, memory tables are reclaimed instead. That call is expected to succeed
    // in every state.
    if (w.chance(0.3)) {
        note(w, d.name + " reclaim memory tables");
        expect_code("bx_domain_reclaim_memory_tables", bx_domain_reclaim_memory_tables(d.handle), 0);
        return;
    }
    note(w, d.name + " save to memory");
    const int result = bx_domain_save_to_memory(d.handle);
    const std::string call = "bx_domain_save_to_memory";
    // The set gathers every error code that a save could justly return. Several reasons can hold
    // at once, and the engine reports only one of them.
    std::set<int> refusals;
    for (const model_node& n : d.nodes)
        if (n.category == bx_node_category_decision) refusals.insert(usage);
    if (d.state != compile_state::compiled) {
        refusals.insert(bx_error_not_compiled);
    } else {
        for (const model_tree& t : d.trees) {
            // On a compiled domain, a tree that is not sum-normal or that holds propagated
            // evidence also refuses the save.
            if (!tree_sum_normal(d, t)) refusals.insert(usage);
            for (size_t i : t.members)
                if (evidence_propagated(d.nodes[i])) refusals.insert(usage);
        }
    }
    // When there is any reason to refuse, any of the collected codes is accepted. The comma
    // expression lets the function return at this point.
    if (!refusals.empty()) return expect_one_of(call, result, refusals), void();
    expect_code(call, result, 0);
}

// Queries of continuous nodes asked of discrete and utility nodes.
void run_continuous_queries(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    const model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " queries of a continuous node");
    // Every node here is discrete or a utility, so the distribution query must fail with usage.
    BX_RC_CHECK(!bx_node_get_distribution(n.handle) && bx_error_code() == usage,
                node_text(d, i) << ": a distribution of a node that is not continuous");
    if (n.has_table) {
        // The density query is made only on a node that has a table. It must return -1 with usage.
        BX_RC_CHECK(bx_table_compute_density(bx_node_get_table(n.handle), 0.5) == -1 && bx_error_code() == usage,
                    node_text(d, i) << ": a density of a table without continuous nodes");
    }
    // For a sampled value, any nonzero error code is accepted together with -1.
    BX_RC_CHECK(bx_node_get_sampled_value(n.handle) == -1 && bx_error_code() != 0,
                node_text(d, i) << ": a sampled value of a node that is not continuous");
}

}  // namespace bx::test::random_calls
