// evidence_operations.cpp: the operations of the random call-sequence test
// that enter and retract evidence, propagate it and reset the engine, and the
// settings and bad arguments.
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
// Evidence

void run_enter_finding(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    model_node& n = d.nodes[i];
    // Taking the maximum with 1 keeps the draw range nonzero for a node without states. About 5%
    // of draws reach one past the last state. For example, with 3 states the drawn state is 0–2,
    // or 0–3 when the extra slot is added, and 3 is invalid.
    const size_t state = w.below(std::max<size_t>(n.states, 1) + (w.chance(0.05) ? 1 : 0));
    number value = finding_value(w);
    // About 4% of findings are replaced by a negative, an infinite or a NaN value.
    if (w.chance(0.04)) value = w.pick(std::vector<number>{number(-0.5), -std::numeric_limits<number>::infinity(),
                                                           std::numeric_limits<number>::quiet_NaN()});
    note(w, text("%s enter finding %g on state %zu", node_text(d, i).c_str(), double(value), state));
    const int result = bx_node_enter_finding(n.handle, state, value);
    // Writing the test as !(value >= 0) rejects NaN as well as negatives, since any comparison
    // with NaN is false.
    if (!is_discrete(n) || state >= n.states || !(value >= 0)) {
        expect_code("bx_node_enter_finding", result, usage);
        return;
    }
    expect_code("bx_node_enter_finding", result, 0);
    // A node's first finding starts from all ones, so the other states are left neutral. For
    // example, 3 states and value 0.2 on state 1 give {1, 0.2, 1}.
    if (n.entered.empty()) n.entered.assign(n.states, number(1));
    n.entered[state] = value;
}

void run_select_state(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    model_node& n = d.nodes[i];
    const size_t state = w.below(std::max<size_t>(n.states, 1) + (w.chance(0.05) ? 1 : 0));
    note(w, text("%s select state %zu", node_text(d, i).c_str(), state));
    const int result = bx_node_select_state(n.handle, state);
    if (!is_discrete(n) || state >= n.states) {
        expect_code("bx_node_select_state", result, usage);
        return;
    }
    expect_code("bx_node_select_state", result, 0);
    // Selecting a state replaces any earlier findings with a one-hot vector. For example, 3 states
    // and state 2 give {0, 0, 1}.
    n.entered.assign(n.states, number(0));
    n.entered[state] = 1;
}

void run_retract(world& w)
{
    // About 20% of the time, findings are retracted from the whole domain. That succeeds even when
    // utility nodes are present, and the model clears every node.
    if (w.chance(0.2)) {
        model_domain& d = any_domain(w);
        note(w, d.name + " retract findings");
        expect_code("bx_domain_retract_findings", bx_domain_retract_findings(d.handle), 0);
        for (model_node& n : d.nodes) retract(n);
        return;
    }
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    note(w, node_text(d, i) + " retract findings");
    const int result = bx_node_retract_findings(d.nodes[i].handle);
    // Retracting findings from a single non-discrete node is a usage error.
    if (!is_discrete(d.nodes[i])) {
        expect_code("bx_node_retract_findings", result, usage);
        return;
    }
    expect_code("bx_node_retract_findings", result, 0);
    retract(d.nodes[i]);
}

// ---------------------------------------------------------------------------
// Propagation

namespace {

int draw_equilibrium(world& w)
{
    // About 3% of draws return a value that no propagation accepts, which exercises the usage
    // path.
    if (w.chance(0.03)) return w.pick(std::vector<int>{bx_equilibrium_none, 13});
    return w.chance(0.7) ? bx_equilibrium_sum : bx_equilibrium_max;
}

int draw_mode(world& w)
{
    if (w.chance(0.03)) return w.pick(std::vector<int>{19, 22});
    // About 3% of draws return one of the invalid mode numbers. Otherwise the choice is normal
    // mode 70% of the time and fast retraction 30%.
    return w.chance(0.7) ? bx_evidence_mode_normal : bx_evidence_mode_fast_retraction;
}

// The none equilibrium counts as invalid here, alongside any out-of-range number.
bool valid_arguments(int equilibrium, int mode)
{
    return (equilibrium == bx_equilibrium_sum || equilibrium == bx_equilibrium_max) &&
           (mode == bx_evidence_mode_normal || mode == bx_evidence_mode_fast_retraction);
}

// Carries out a propagation of the given trees (every tree for the domain's
// propagation) in the model, once the engine has answered.
void settle_propagation(model_domain& d, model_domain& trial, const std::vector<size_t>& trees,
                        const std::vector<forecast>& forecasts, int result, int equilibrium, int mode, bool domain)
{
    // On success, each tree forecast to need work is recorded as propagated with the drawn
    // equilibrium and mode. The forecasts must run parallel to the trees.
    if (result == 0) {
        for (size_t k = 0; k < trees.size(); ++k)
            if (!forecasts[k].nothing_to_do) record_propagation(trial, trial.trees[trees[k]], equilibrium, mode);
    } else if (domain) {
        for (model_tree& t : trial.trees) reset_tree(trial, t);
    } else {
        reset_tree(trial, trial.trees[trees[0]]);
    }
    // The model is replaced only after the engine's answer is known, so earlier checks see the
    // unchanged model.
    d = trial;
}

}  // namespace

void run_propagate_domain(world& w)
{
    model_domain& d = any_domain(w);
    const int equilibrium = draw_equilibrium(w), mode = draw_mode(w);
    note(w, text("%s propagate %d %d", d.name.c_str(), equilibrium, mode));
    const int result = bx_domain_propagate(d.handle, bx_equilibrium_t(equilibrium), bx_evidence_mode_t(mode));
    const std::string call = "bx_domain_propagate";
    // The checks mirror the engine's precedence: bad arguments, then not compiled, then
    // compression with fast retraction, then a non-sum-normal request on a domain that has nodes
    // other than discrete chance ones, then invalid evidence.
    if (!valid_arguments(equilibrium, mode)) return expect_code(call, result, usage);
    if (d.state != compile_state::compiled) return expect_code(call, result, bx_error_not_compiled);
    if (d.compressed && mode == bx_evidence_mode_fast_retraction) return expect_code(call, result, bx_error_compressed);
    const bool sum_normal = equilibrium == bx_equilibrium_sum && mode == bx_evidence_mode_normal;
    if (!sum_normal && !only_discrete_chance_nodes(d)) return expect_code(call, result, usage);
    if (!decision_evidence_valid(d) || free_will_violated(d))
        return expect_code(call, result, bx_error_invalid_evidence);
    // The work is done on a copy, so the expected outcomes are computed from renewed tables
    // without touching d until settle_propagation.
    model_domain trial = d;
    renew_all_tables(trial);
    std::vector<size_t> all(trial.trees.size());
    std::iota(all.begin(), all.end(), 0);
    std::vector<forecast> forecasts;
    // This returns every acceptable code and fills one forecast per tree for settle_propagation.
    std::set<int> allowed = propagation_outcomes(trial, all, equilibrium, mode, true, &forecasts);
    expect_one_of(call, result, allowed);
    settle_propagation(d, trial, all, forecasts, result, equilibrium, mode, true);
}

namespace {

void propagate_tree(world& w, bool by_clique)
{
    model_domain& d = triangulated_domain(w);
    const size_t t = w.below(d.trees.size());
    bx_junction_tree_t tree = tree_handle(d, d.trees[t]);
    bx_clique_t clique = nullptr;
    if (by_clique) {
        bx_clique_t* cliques = bx_jt_get_cliques(tree);
        size_t count = 0;
        while (cliques[count]) ++count;
        clique = cliques[w.below(count)];
    }
    const int equilibrium = draw_equilibrium(w), mode = draw_mode(w);
    note(w, text("%s propagate tree %zu%s %d %d", d.name.c_str(), t, by_clique ? " from a clique" : "", equilibrium,
                 mode));
    const int result = by_clique
                           ? bx_clique_propagate(clique, bx_equilibrium_t(equilibrium), bx_evidence_mode_t(mode))
                           : bx_jt_propagate(tree, bx_equilibrium_t(equilibrium), bx_evidence_mode_t(mode));
    const std::string call = by_clique ? "bx_clique_propagate" : "bx_jt_propagate";
    if (!valid_arguments(equilibrium, mode)) return expect_code(call, result, usage);
    bool utilities = false;
    for (const model_node& n : d.nodes) utilities = utilities || !is_discrete(n);
    const bool sum_normal = equilibrium == bx_equilibrium_sum && mode == bx_evidence_mode_normal;
    // Unlike the domain call, a tree or clique propagation checks for utilities before checking
    // whether the domain is compiled.
    if (!sum_normal && utilities) return expect_code(call, result, usage);
    if (d.state != compile_state::compiled) return expect_code(call, result, bx_error_not_compiled);
    if (d.compressed && mode == bx_evidence_mode_fast_retraction) return expect_code(call, result, bx_error_compressed);
    // Only the decisions in the chosen tree have their evidence checked.
    for (size_t i : d.trees[t].members)
        if (d.nodes[i].category == bx_node_category_decision && !decision_evidence_valid(d.nodes[i]))
            return expect_code(call, result, bx_error_invalid_evidence);
    if (free_will_violated(d, d.trees[t])) return expect_code(call, result, bx_error_invalid_evidence);
    model_domain trial = d;
    renew_tables(trial, trial.trees[t]);
    std::vector<forecast> forecasts;
    std::set<int> allowed = propagation_outcomes(trial, {t}, equilibrium, mode, false, &forecasts);
    expect_one_of(call, result, allowed);
    settle_propagation(d, trial, {t}, forecasts, result, equilibrium, mode, false);
}

}  // namespace

void run_propagate_tree(world& w) { propagate_tree(w, false); }
void run_propagate_clique(world& w) { propagate_tree(w, true); }

namespace {

// The public reset and initialization: every tree that is not a calibrated
// prior is reset; the first failure is reported after all were tried.
void reset_domain(world& w, bool initialize)
{
    model_domain& d = any_domain(w);
    note(w, d.name + (initialize ? " initialize" : " reset inference engine"));
    const int result = initialize ? bx_domain_initialize(d.handle) : bx_domain_reset_inference_engine(d.handle);
    const std::string call = initialize ? "bx_domain_initialize" : "bx_domain_reset_inference_engine";
    if (d.state != compile_state::compiled) return expect_code(call, result, bx_error_not_compiled);
    int expected = 0;
    for (model_tree& t : d.trees) {
        // Trees that need no reset are skipped. Each other tree gets renewed tables before the
        // model resets it.
        if (!tree_needs_reset(d, t)) continue;
        renew_tables(d, t);
        // A nonzero code from a tree's reset becomes the expected result. The loop still goes on
        // to reset the remaining trees.
        if (int code = reset_tree(d, t)) expected = code;
    }
    expect_code(call, result, expected);
    // Initialization also drops the model's evidence, but only when every reset succeeded.
    if (initialize && expected == 0)
        for (model_node& n : d.nodes) retract(n);
}

}  // namespace

void run_reset(world& w) { reset_domain(w, false); }
void run_initialize(world& w) { reset_domain(w, true); }

// ---------------------------------------------------------------------------
// Settings and bad arguments

void run_log_file(world& w)
{
    model_domain& d = any_domain(w);
    // The log is toggled. A domain without a log gets /dev/null, and one with a log gets none.
    FILE* log = d.log ? nullptr : std::fopen("/dev/null", "w");
    note(w, d.name + (log ? " log to /dev/null" : " no log"));
    expect_code("bx_domain_set_log_file", bx_domain_set_log_file(d.handle, log), 0);
    // The engine is switched to the new stream before the old one is closed, so it never holds a
    // closed file.
    if (d.log) std::fclose(d.log);
    d.log = log;
}

// Thread settings are drawn only when threads are enabled and a domain exists.
bool ready_threads(world& w) { return w.threads && !w.domains.empty(); }

void run_threads(world& w)
{
    model_domain& d = any_domain(w);
    // The concurrency level is between 1 and 4. The grain sizes range from 1 to a value far above
    // any table size.
    const size_t level = 1 + w.below(4), grain = w.pick(std::vector<size_t>{1, 2, 16, 10000});
    note(w, text("%s concurrency %zu, grain %zu", d.name.c_str(), level, grain));
    expect_code("bx_domain_set_concurrency_level", bx_domain_set_concurrency_level(d.handle, level), 0);
    expect_code("bx_domain_set_grain_size", bx_domain_set_grain_size(d.handle, grain), 0);
}

// Calls with arguments no call accepts: each fails with usage and changes
// nothing.
void run_bad_arguments(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    const model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " bad arguments");
    switch (w.below(8)) {
    case 0:
        expect_code("bx_domain_propagate(NULL)",
                    bx_domain_propagate(nullptr, bx_equilibrium_sum, bx_evidence_mode_normal), usage);
        break;
    case 1:
        // n.states is one past the last valid state index, so the belief query must fail.
        BX_RC_CHECK(bx_node_get_belief(n.handle, n.states) == -1 && bx_error_code() == usage,
                    "a belief of a state past the last");
        break;
    case 2:
        expect_code("bx_node_add_parent(NULL)", bx_node_add_parent(n.handle, nullptr), usage);
        break;
    case 3:
        expect_code("bx_domain_compile(NULL)", bx_domain_compile(nullptr), usage);
        break;
    case 4:
        expect_code("bx_jt_propagate(NULL)", bx_jt_propagate(nullptr, bx_equilibrium_sum, bx_evidence_mode_normal),
                    usage);
        break;
    case 5:
        expect_code("bx_node_select_state(NULL)", bx_node_select_state(nullptr, 0), usage);
        break;
    case 6:
        // A concurrency level of zero is refused, while levels from 1 upward are accepted in
        // run_threads.
        expect_code("bx_domain_set_concurrency_level(0)", bx_domain_set_concurrency_level(d.handle, 0), usage);
        break;
    case 7:
        // n.states + 1 lies two past the last valid state index.
        BX_RC_CHECK(bx_node_get_expected_utility(n.handle, n.states + 1) == -1 && bx_error_code() == usage,
                    "an expected utility of a state past the last");
        break;
    }
}

}  // namespace bx::test::random_calls
