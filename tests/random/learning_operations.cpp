// learning_operations.cpp: the operations of the random call-sequence test
// over case data and learning: cases, structure learning, experience tables,
// EM and the log-likelihood.
#include "random/operations.h"

#include <algorithm>
#include <memory>
#include <cmath>
#include <numeric>
#include <sstream>
#include <tuple>

#include <unistd.h>

#include "inference/inference.h"
#include "learning/structure.h"
#include "support/log_capture.h"

namespace bx::test::random_calls {

// ---------------------------------------------------------------------------
// Case data

namespace {

void append_cases(model_domain& d, size_t count)
{
    d.case_counts.resize(d.case_counts.size() + count, number(1));
    for (model_node& n : d.nodes) n.cases.resize(d.case_counts.size(), case_missing);
}

}  // namespace

void run_case_data(world& w)
{
    model_domain& d = any_domain(w);
    const size_t count = d.case_counts.size();
    const size_t index = w.below(count + 1);  // sometimes one past the last
    const bool bad_index = index == count;
    forget_log_likelihood(d);
    switch (w.below(7)) {
    case 0: {
        const size_t n = w.below(6);
        note(w, text("%s set number of cases %zu", d.name.c_str(), n));
        expect_code("bx_domain_set_number_of_cases", bx_domain_set_number_of_cases(d.handle, n), 0);
        d.case_counts.resize(n, number(1));
        for (model_node& node : d.nodes) node.cases.resize(n, case_missing);
        break;
    }
    case 1: {
        note(w, d.name + " new case");
        const size_t got = bx_domain_new_case(d.handle);
        BX_RC_CHECK(got == count && bx_error_code() == 0, "bx_domain_new_case returned " << got);
        append_cases(d, 1);
        break;
    }
    case 2: {
        // Now and then a count no learning can use: negative, NaN, infinite.
        const double draw = w.random.uniform();
        const number value = draw < 0.1    ? number(-1)
                             : draw < 0.15 ? std::numeric_limits<number>::quiet_NaN()
                             : draw < 0.2  ? std::numeric_limits<number>::infinity()
                             : draw < 0.3  ? number(0)
                                           : number(std::round(w.random.uniform() * 40) / 8);
        note(w, text("%s set count of case %zu to %g", d.name.c_str(), index, double(value)));
        const int result = bx_domain_set_case_count(d.handle, index, value);
        if (bad_index || !(value >= 0) || std::isinf(value))
            return expect_code("bx_domain_set_case_count", result, usage);
        expect_code("bx_domain_set_case_count", result, 0);
        d.case_counts[index] = value;
        break;
    }
    case 3: {
        if (d.nodes.empty()) return;
        const size_t i = w.below(d.nodes.size());
        model_node& n = d.nodes[i];
        const size_t state = w.below(std::max<size_t>(n.states, 1) + (w.chance(0.1) ? 1 : 0));
        note(w, text("%s set state %zu in case %zu", node_text(d, i).c_str(), state, index));
        const int result = bx_node_set_case_state(n.handle, index, state);
        if (!is_discrete(n) || bad_index || state >= n.states) return expect_code("bx_node_set_case_state", result, usage);
        expect_code("bx_node_set_case_state", result, 0);
        n.cases[index] = state;
        break;
    }
    case 4: {
        if (d.nodes.empty()) return;
        const size_t i = w.below(d.nodes.size());
        model_node& n = d.nodes[i];
        note(w, text("%s unset case %zu", node_text(d, i).c_str(), index));
        const int result = bx_node_unset_case(n.handle, index);
        if (!is_discrete(n) || bad_index) return expect_code("bx_node_unset_case", result, usage);
        expect_code("bx_node_unset_case", result, 0);
        n.cases[index] = case_missing;
        break;
    }
    case 5: {
        note(w, text("%s enter case %zu", d.name.c_str(), index));
        const int result = bx_domain_enter_case(d.handle, index);
        if (bad_index) return expect_code("bx_domain_enter_case", result, usage);
        expect_code("bx_domain_enter_case", result, 0);
        for (model_node& n : d.nodes) {
            if (!is_discrete(n)) continue;
            if (n.cases[index] < n.states) {
                n.entered.assign(n.states, number(0));
                n.entered[n.cases[index]] = 1;
            } else if (!n.entered.empty()) {
                n.entered.assign(n.states, number(1));
            }
        }
        break;
    }
    case 6: {
        // Values belong to continuous nodes only.
        if (d.nodes.empty() || count == 0) return;
        const size_t i = w.below(d.nodes.size());
        note(w, node_text(d, i) + " set and get a case value");
        expect_code("bx_node_set_case_value", bx_node_set_case_value(d.nodes[i].handle, 0, 1.5), usage);
        BX_RC_CHECK(bx_node_get_case_value(d.nodes[i].handle, 0) == -1 && bx_error_code() == usage,
                    "a case value of a discrete node");
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// Structure learning

namespace {

// Makes a domain of discrete chance nodes learnable: its links go, and its
// cases are redrawn so that neighbours in the node list often agree.
void prepare_for_learning(world& w, model_domain& d)
{
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (d.nodes[i].category != bx_node_category_chance || !is_discrete(d.nodes[i])) return;
    note(w, d.name + " drop links and draw cases for learning");
    for (size_t i = 0; i < d.nodes.size(); ++i)
        while (!d.nodes[i].parents.empty()) {
            const size_t parent = d.nodes[i].parents.front();
            expect_code("bx_node_remove_parent", bx_node_remove_parent(d.nodes[i].handle, d.nodes[parent].handle), 0);
            remove_parent(d, i, parent, 0);
        }
    const size_t count = 20 + w.below(60);
    forget_log_likelihood(d);
    expect_code("bx_domain_set_number_of_cases", bx_domain_set_number_of_cases(d.handle, 0), 0);
    expect_code("bx_domain_set_number_of_cases", bx_domain_set_number_of_cases(d.handle, count), 0);
    d.case_counts.assign(count, number(1));
    for (model_node& n : d.nodes) n.cases.assign(count, case_missing);
    for (size_t c = 0; c < count; ++c) {
        size_t previous = w.below(3);
        for (model_node& n : d.nodes) {
            if (w.chance(0.03)) continue;   // a missing value
            const size_t state = (w.chance(0.7) ? previous : w.below(3)) % n.states;
            expect_code("bx_node_set_case_state", bx_node_set_case_state(n.handle, c, state), 0);
            n.cases[c] = state;
            previous = state;
        }
    }
}

}  // namespace

void run_structure_learning(world& w)
{
    model_domain& d = any_domain(w);
    if (!can_learn_structure(d) && w.chance(0.5)) prepare_for_learning(w, d);
    switch (w.below(6)) {
    case 0: {
        note(w, d.name + " learn structure (PC)");
        const int result = bx_domain_learn_structure(d.handle);
        if (!can_learn_structure(d)) return expect_code("bx_domain_learn_structure", result, usage);
        expect_code("bx_domain_learn_structure", result, 0);
        adopt_learned_links(w, d);
        break;
    }
    case 1: {
        if (d.nodes.empty()) return;
        const size_t root = w.below(d.nodes.size());
        const bool with_target = w.chance(0.5);
        const size_t target = w.below(d.nodes.size());
        bx_node_t target_handle = with_target ? d.nodes[target].handle : nullptr;
        note(w, text("%s learn Chow-Liu tree from n%zu", d.name.c_str(), root) +
                    (with_target ? text(" with target n%zu", target) : std::string()));
        const int result = bx_domain_learn_chow_liu_tree(d.handle, d.nodes[root].handle, target_handle);
        if (!can_learn_structure(d) || (with_target && (target == root || !_bx_node_is_testable(target_handle))))
            return expect_code("bx_domain_learn_chow_liu_tree", result, usage);
        expect_code("bx_domain_learn_chow_liu_tree", result, 0);
        adopt_learned_links(w, d);
        break;
    }
    case 2: {
        if (d.nodes.size() < 2) return;
        const size_t a = w.below(d.nodes.size()), b = w.below(d.nodes.size());
        const unsigned code = unsigned(bx_edge_constraint_none + w.below(8));
        note(w, text("%s constrain n%zu - n%zu with %u", d.name.c_str(), a, b, code));
        const int result = bx_node_set_edge_constraint(d.nodes[a].handle, d.nodes[b].handle, bx_edge_constraint_t(code));
        if (a == b || code == bx_edge_constraint_error) return expect_code("bx_node_set_edge_constraint", result, usage);
        expect_code("bx_node_set_edge_constraint", result, 0);
        const unsigned seen = bx_node_get_edge_constraint(d.nodes[b].handle, d.nodes[a].handle);
        unsigned mirror = code;
        switch (code) {
        case bx_edge_constraint_forward_edge_required: mirror = bx_edge_constraint_backward_edge_required; break;
        case bx_edge_constraint_backward_edge_required: mirror = bx_edge_constraint_forward_edge_required; break;
        case bx_edge_constraint_forward_edge_forbidden: mirror = bx_edge_constraint_backward_edge_forbidden; break;
        case bx_edge_constraint_backward_edge_forbidden: mirror = bx_edge_constraint_forward_edge_forbidden; break;
        }
        BX_RC_CHECK(seen == mirror, "the mirrored constraint reads " << seen);
        break;
    }
    case 3: {
        const double alpha = w.chance(0.2) ? double(w.below(2)) : 0.001 + 0.3 * w.random.uniform();
        note(w, text("%s set significance level %g", d.name.c_str(), alpha));
        const int result = bx_domain_set_significance_level(d.handle, alpha);
        if (!(alpha > 0 && alpha < 1)) return expect_code("bx_domain_set_significance_level", result, usage);
        expect_code("bx_domain_set_significance_level", result, 0);
        BX_RC_CHECK(bx_domain_get_significance_level(d.handle) == alpha, "the significance level was not kept");
        break;
    }
    default: {
        if (d.nodes.size() < 2) return;
        const size_t a = w.below(d.nodes.size()), b = w.below(d.nodes.size());
        note(w, text("%s data independency of n%zu and n%zu", d.name.c_str(), a, b));
        const double p = bx_node_get_data_independency(d.nodes[a].handle, d.nodes[b].handle);
        if (a == b || !d.handle->test_results) {
            BX_RC_CHECK(p == -1.0 && bx_error_code() == usage, "bx_node_get_data_independency gave " << p);
        } else {
            BX_RC_CHECK(p >= 0.0 && p <= 1.0 && bx_error_code() == 0, "bx_node_get_data_independency gave " << p);
        }
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// Experience tables, EM learning and the log-likelihood

void run_experience_table(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " get experience table");
    bx_table_t table = bx_node_get_experience_table(n.handle);
    if (n.category != bx_node_category_chance) {
        BX_RC_CHECK(!table && bx_error_code() == usage, node_text(d, i) << ": an experience table of a node that is no chance node");
        return;
    }
    BX_RC_CHECK(table && bx_error_code() == 0, "bx_node_get_experience_table failed with " << bx_error_code());
    if (!n.has_table) make_table(d, i);
    if (!n.has_experience) make_experience(d, i);
    if (w.chance(0.1)) {
        note(w, node_text(d, i) + " delete experience table");
        expect_code("bx_table_delete", bx_table_delete(table), 0);
        n.has_experience = false;
        n.experience.clear();
        return;
    }
    // Counts: excluded (negative), none, or a weight of the distribution;
    // now and then an infinity, which no learning can use and no NET file
    // holds.
    note(w, node_text(d, i) + " write experience counts");
    number* data = bx_table_get_data(table);
    BX_RC_CHECK(data && bx_error_code() == 0, "bx_table_get_data failed");
    const bool infinite = w.chance(0.05);
    for (size_t e = 0; e < n.experience.size(); ++e)
        data[e] = n.experience[e] = infinite && w.chance(0.5) ? std::numeric_limits<number>::infinity()
                                                              : number(w.pick(std::vector<double>{-1, 0, 0, 0, 1, 2.5, 10}));
}

namespace {

double case_weight(const model_domain& d)
{
    double sum = 0;
    for (number c : d.case_counts) sum += c;
    return sum;
}

// The log-likelihood of the cases by enumeration, under the node tables
// normalized column by column: false when a table cannot be normalized, the
// domain has other than chance nodes or a normalized entry is extreme (then
// the engine's numbers are not held to it). Cases of probability 0 (of a
// positive count) are counted in *impossible.
bool oracle_log_likelihood(const model_domain& d, long double* log_likelihood, size_t* impossible)
{
    *log_likelihood = 0;
    *impossible = 0;
    if (!only_discrete_chance_nodes(d)) return false;
    model_domain trial = d;
    for (size_t i = 0; i < trial.nodes.size(); ++i) {
        if (!trial.nodes[i].has_table) make_table(trial, i);
        if (!table_is_valid(trial, i)) return false;
        normalize_table(trial, i);
        for (number entry : trial.nodes[i].table)
            if (entry != 0 && entry < 1e-6) return false;
    }
    make_trees(trial);
    for (model_tree& t : trial.trees)
        for (const model_node& n : trial.nodes) t.tables.push_back(n.table);
    for (size_t c = 0; c < trial.case_counts.size(); ++c) {
        if (!(trial.case_counts[c] > 0)) continue;
        std::vector<std::vector<number>> findings(trial.nodes.size());
        for (size_t i = 0; i < trial.nodes.size(); ++i) {
            const model_node& n = trial.nodes[i];
            if (n.cases[c] >= n.states) continue;
            findings[i].assign(n.states, number(0));
            findings[i][n.cases[c]] = 1;
        }
        long double p = 1;
        for (const model_tree& t : trial.trees) p *= enumerate_tree(trial, t, findings).evidence_probability;
        if (p > 0) *log_likelihood += (long double)trial.case_counts[c] * std::log(p);
        else ++*impossible;
    }
    return true;
}

// The number of free parameters of the chance nodes.
double free_parameters(const model_domain& d)
{
    double k = 0;
    for (const model_node& n : d.nodes) {
        if (n.category != bx_node_category_chance) continue;
        double configurations = 1;
        for (size_t p : n.parents) configurations *= double(d.nodes[p].states);
        k += configurations * double(n.states - 1);
    }
    return k;
}

// The codes an E-step over the cases may end in, from a compiled domain
// with nothing to propagate.
std::set<int> e_step_outcomes(const model_domain& d, bool* comparable, long double* want)
{
    size_t impossible = 0;
    *comparable = oracle_log_likelihood(d, want, &impossible);
    if (!*comparable)
        return {0, bx_error_inconsistency_or_underflow, bx_error_overflow, bx_error_invalid_evidence};
    if (impossible) return {bx_error_inconsistency_or_underflow};
    return {0};
}

// Initialization in the model: every tree reset to the prior (its changed
// tables renewed), then every finding retracted. Returns the reset's code.
int initialize_model(model_domain& d)
{
    int code = 0;
    for (model_tree& t : d.trees) {
        if (!tree_needs_reset(d, t)) continue;
        renew_tables(d, t);
        if (int failure = reset_tree(d, t)) code = failure;
    }
    if (code == 0)
        for (model_node& n : d.nodes) retract(n);
    return code;
}

// After a call that may or may not have initialized the domain (the
// log-likelihood taken from the engine's cache, or computed again): the
// model takes the state the engine shows. Returns whether it initialized.
bool settle_initialization(world& w, model_domain& d)
{
    model_domain initialized = d;
    initialize_model(initialized);
    try {
        check_domain(w, initialized);
    } catch (const sequence_failure&) {
        check_domain(w, d);
        return false;
    }
    d = initialized;
    return true;
}

// Every propagation of an E-step after an M-step normalizes the tables of
// the changed trees once more, which may move a normalized entry by a
// rounding; the model takes those tables from the engine once they agree
// within a few roundings.
void take_normalized_tables(model_domain& d)
{
    constexpr double rounding = 8 * std::numeric_limits<number>::epsilon();
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        model_node& n = d.nodes[i];
        if (!is_discrete(n) || !n.has_table) continue;
        bx_table_t table = bx_node_get_table(n.handle);
        const number* data = bx_table_get_data(table);
        BX_RC_CHECK(data && bx_table_get_size(table) == n.table.size(), node_text(d, i) << ": table size after learning");
        for (size_t e = 0; e < n.table.size(); ++e) {
            BX_RC_CHECK(same_number(data[e], n.table[e]) || std::fabs(data[e] - n.table[e]) <= rounding,
                        node_text(d, i) << ": table entry " << e << " is " << data[e] << ", the model has " << n.table[e]);
            n.table[e] = data[e];
        }
        for (model_tree& t : d.trees)
            if (i < t.tables.size()) t.tables[i] = n.table;
    }
}

// A failed computation of the log-likelihood that entered a case as
// evidence leaves the domain reset, with the evidence entered before the
// call entered again (not propagated); one that failed before it entered a
// case leaves the domain as it was.
void settle_failed_log_likelihood(world& w, model_domain& d)
{
    model_domain reset = d;
    for (model_tree& t : reset.trees) {
        if (!tree_needs_reset(reset, t)) continue;
        renew_tables(reset, t);
        reset_tree(reset, t);
    }
    try {
        check_domain(w, reset);
    } catch (const sequence_failure&) {
        check_domain(w, d);
        return;
    }
    d = reset;
}

}  // namespace

void run_log_likelihood(world& w)
{
    model_domain& d = any_domain(w);
    const int which = int(w.below(3));
    const char* names[] = {"log-likelihood", "AIC", "BIC"};
    note(w, d.name + " " + names[which]);
    const double got = which == 0 ? bx_domain_get_log_likelihood(d.handle)
                       : which == 1 ? bx_domain_get_AIC(d.handle)
                                    : bx_domain_get_BIC(d.handle);
    const int code = bx_error_code();
    const std::string call = std::string("bx_domain_get_") + names[which];
    const double weight = case_weight(d);
    if (which == 2 && !(weight > 0)) {
        BX_RC_CHECK(got == 1 && code == usage, call << " without case weight: " << got << ", code " << code);
        return;
    }
    // What the score subtracts from the log-likelihood.
    const double penalty = which == 0 ? 0 : which == 1 ? free_parameters(d) : free_parameters(d) * 0.5 * std::log(weight);
    const double tolerance = single_precision ? 1e-3 : 1e-8;
    auto close = [&](double want) { return std::fabs(want - got) <= tolerance * (1 + std::fabs(want)); };
    if (d.case_counts.empty()) {
        BX_RC_CHECK(close(-penalty) && code == 0, call << " without cases: " << got << ", code " << code);
        return;
    }
    bool comparable = false;
    long double want = 0;
    const std::set<int> outcomes = e_step_outcomes(d, &comparable, &want);
    bool tables_changed = false;
    for (const model_tree& t : d.trees) tables_changed = tables_changed || t.tables_changed;
    const std::set<int> allowed = d.state != compile_state::compiled ? std::set<int>{bx_error_not_compiled}
                                  : tables_changed                   ? std::set<int>{usage}
                                                                     : outcomes;
    // A value the engine kept: the model knows it was cached, or the engine
    // kept it over a change the model counts as one (it must still be
    // right).
    const bool from_cache = d.log_likelihood_cached || (code == 0 && !allowed.count(0));
    if (d.log_likelihood_cached) {
        BX_RC_CHECK(code == 0, call << " of a cached log-likelihood fails with " << code);
        if (!std::isnan(d.log_likelihood))
            BX_RC_CHECK(close(d.log_likelihood - penalty),
                        call << ": " << got << ", the cached value gives " << d.log_likelihood - penalty);
    } else if (!from_cache) {
        expect_one_of(call, code, allowed);
        if (code != 0) {
            BX_RC_CHECK(got == 1, call << " failed with " << got);
            if (code != usage && code != bx_error_not_compiled) settle_failed_log_likelihood(w, d);
            return;
        }
    }
    if (comparable)
        BX_RC_CHECK(close(double(want) - penalty), call << " is " << got << ", want " << double(want) - penalty);
    // Computing it initializes the domain; a cached value changes nothing.
    // The engine may keep its value over edits that change nothing (a
    // number of cases set to the present one), so either may have happened.
    if (d.state == compile_state::compiled) settle_initialization(w, d);
    if (!d.log_likelihood_cached || std::isnan(d.log_likelihood)) d.log_likelihood = got + penalty;
    d.log_likelihood_cached = true;
}

void run_em_settings(world& w, model_domain& d)
{
    const double tolerance = w.pick(std::vector<double>{1e-4, 1e-6, 1e-2, 0, -1, std::nan("")});
    note(w, text("%s EM tolerance %g", d.name.c_str(), tolerance));
    const int result = bx_domain_set_log_likelihood_tolerance(d.handle, tolerance);
    if (!(tolerance >= 0)) {
        expect_code("bx_domain_set_log_likelihood_tolerance", result, usage);
    } else {
        expect_code("bx_domain_set_log_likelihood_tolerance", result, 0);
        d.em_tolerance = tolerance;
    }
    BX_RC_CHECK(bx_domain_get_log_likelihood_tolerance(d.handle) == d.em_tolerance && bx_error_code() == 0,
                d.name << ": EM tolerance");
    // No limit only with a tolerance that EM reaches soon: with 0 it runs
    // until the log-likelihood repeats exactly, which rounding may never
    // allow.
    const size_t iterations = w.pick(d.em_tolerance >= 1e-6 ? std::vector<size_t>{0, 1, 2, 5, 20}
                                                            : std::vector<size_t>{1, 2, 5, 20});
    note(w, text("%s EM iterations at most %zu", d.name.c_str(), iterations));
    expect_code("bx_domain_set_max_number_of_em_iterations", bx_domain_set_max_number_of_em_iterations(d.handle, iterations), 0);
    d.em_max_iterations = iterations;
    BX_RC_CHECK(bx_domain_get_max_number_of_em_iterations(d.handle) == d.em_max_iterations && bx_error_code() == 0,
                d.name << ": EM iterations");
}

namespace {

// The chance nodes EM learns: those with an experience count of 0 or more.
std::vector<size_t> learned_nodes(const model_domain& d)
{
    return nodes_where(d, [](const model_node& n) {
        return n.category == bx_node_category_chance && n.has_experience &&
               std::any_of(n.experience.begin(), n.experience.end(), [](number e) { return e >= 0; });
    });
}

// Reads a node's table data from the engine into the model.
void read_table_data(model_domain& d, size_t i)
{
    bx_table_t table = bx_node_get_table(d.nodes[i].handle);
    BX_RC_CHECK(table, node_text(d, i) + ": no table");
    const number* data = bx_table_get_data(table);
    d.nodes[i].table.assign(data, data + bx_table_get_size(table));
}

// Gives a domain what learning needs, now and then: cases with states
// (some missing) and experience tables; a compiled domain is initialized.
void prepare_learning(world& w, model_domain& d)
{
    if (d.case_counts.empty() && !d.nodes.empty()) {
        const size_t count = 2 + w.below(5);
        note(w, text("%s set number of cases %zu, states of the discrete nodes", d.name.c_str(), count));
        expect_code("bx_domain_set_number_of_cases", bx_domain_set_number_of_cases(d.handle, count), 0);
        d.case_counts.assign(count, number(1));
        for (model_node& n : d.nodes) {
            n.cases.assign(count, case_missing);
            if (!is_discrete(n)) continue;
            for (size_t c = 0; c < count; ++c) {
                if (w.chance(0.2)) continue;
                n.cases[c] = w.below(n.states);
                expect_code("bx_node_set_case_state", bx_node_set_case_state(n.handle, c, n.cases[c]), 0);
            }
        }
        forget_log_likelihood(d);
    }
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        model_node& n = d.nodes[i];
        if (n.category != bx_node_category_chance || n.has_experience || !w.chance(0.5)) continue;
        note(w, node_text(d, i) + " get experience table");
        BX_RC_CHECK(bx_node_get_experience_table(n.handle) && bx_error_code() == 0, "bx_node_get_experience_table failed");
        if (!n.has_table) make_table(d, i);
        make_experience(d, i);
    }
    if (d.state == compile_state::compiled) {
        note(w, d.name + " initialize");
        model_domain trial = d;
        const int expected = initialize_model(trial);
        expect_code("bx_domain_initialize", bx_domain_initialize(d.handle), expected);
        d = trial;
    }
}

}  // namespace

void run_learn_tables(world& w)
{
    model_domain& d = any_domain(w);
    if (w.chance(0.3)) run_em_settings(w, d);
    if (w.chance(0.5)) prepare_learning(w, d);
    const double weight = case_weight(d);
    if (w.chance(0.1)) {
        // The domain was not made from classes.
        note(w, d.name + " learn class tables");
        expect_code("bx_domain_learn_class_tables", bx_domain_learn_class_tables(d.handle),
                    !(weight > 0) || !d.nodes.empty() ? usage : bx_error_not_compiled);
        return;
    }
    // Now and then a log that fails midway, in the iterations or in the
    // final report, for this call only.
    std::unique_ptr<bx::test::log_failing_after> failing_log;
    struct log_back {
        const model_domain& d;
        bool set = false;
        ~log_back()
        {
            if (set) bx_domain_set_log_file(d.handle, d.log);  // the domain's own log again
        }
    } back{d};
    if (w.chance(0.25)) {
        const size_t budget = w.below(400);
        note(w, text("%s log that fails after %zu bytes", d.name.c_str(), budget));
        failing_log = std::make_unique<bx::test::log_failing_after>(budget);
        expect_code("bx_domain_set_log_file", bx_domain_set_log_file(d.handle, failing_log->stream()), 0);
        back.set = true;
    }
    note(w, d.name + " learn tables");
    const int result = bx_domain_learn_tables(d.handle);
    const bool logged = d.log || failing_log;
    const std::string call = "bx_domain_learn_tables";
    if (!(weight > 0)) return expect_code(call, result, usage);
    if (d.state != compile_state::compiled) return expect_code(call, result, bx_error_not_compiled);
    // Sum equilibrium without propagated evidence (in which both modes are
    // alike) and nothing to reset.
    for (const model_tree& t : d.trees) {
        bool propagated = false;
        for (size_t i : t.members) propagated = propagated || evidence_propagated(d.nodes[i]);
        if (t.equilibrium != bx_equilibrium_sum || propagated || t.tables_changed) return expect_code(call, result, usage);
    }
    const std::vector<size_t> learned = learned_nodes(d);
    if (learned.empty()) return expect_code(call, result, usage);
    // An infinite experience count of a learned configuration makes its
    // row NaN: learning fails (at the end, or in the E-step that meets
    // the NaN row).
    bool infinite = false;
    for (size_t i : learned)
        for (number e : d.nodes[i].experience) infinite = infinite || std::isinf(e);
    bool comparable = false;
    long double before = 0;
    std::set<int> allowed =
        infinite ? std::set<int>{bx_error_overflow, bx_error_inconsistency_or_underflow,
                                 bx_error_invalid_probability_potential, bx_error_invalid_evidence}
                 : e_step_outcomes(d, &comparable, &before);
    if (failing_log) allowed.insert(bx_error_io);
    const int code = expect_one_of(call, result, allowed);
    if (code != 0) {
        // Every table is as it was, and so is the evidence: the evidence
        // entered before the call, and no case's.
        forget_log_likelihood(d);
        check_domain(w, d);
        return;
    }
    // The learned tables: the last M-step's.
    model_domain after = d;
    for (size_t i : learned) {
        read_table_data(after, i);
        if (after.nodes[i].table != d.nodes[i].table) after.trees[tree_of(after, i)].tables_changed = true;
    }
    forget_log_likelihood(after);
    // Every learned column sums to 1, or kept its entries; the experience
    // counts grew by the expected number of cases of their configuration.
    const double tolerance = single_precision ? 1e-3 : 1e-9;
    for (size_t i : learned) {
        model_node& n = after.nodes[i];
        for (size_t j = 0; j < n.experience.size(); ++j) {
            if (n.experience[j] < 0) continue;
            double sum = 0;
            for (size_t s = 0; s < n.states; ++s) sum += n.table[j * n.states + s];
            bool kept = true;
            for (size_t s = 0; s < n.states; ++s) kept = kept && n.table[j * n.states + s] == d.nodes[i].table[j * n.states + s];
            BX_RC_CHECK(kept || std::fabs(sum - 1) <= tolerance, node_text(d, i) << ": learned column " << j << " sums to " << sum);
        }
        bx_table_t table = bx_node_get_experience_table(n.handle);
        const number* data = bx_table_get_data(table);
        double growth = 0;
        bool all_counted = true;
        for (size_t j = 0; j < n.experience.size(); ++j) {
            if (n.experience[j] < 0) {
                all_counted = false;
                continue;
            }
            growth += data[j] - n.experience[j];
            n.experience[j] = data[j];
        }
        if (comparable)
            BX_RC_CHECK(all_counted ? std::fabs(growth - weight) <= tolerance * (1 + weight) : growth <= weight * (1 + tolerance),
                        node_text(d, i) << ": the experience grew by " << growth << " with cases of weight " << weight);
    }
    // EM never lowers the log-likelihood where no experience is a prior.
    bool prior = false;
    for (size_t i : learned)
        for (number e : d.nodes[i].experience) prior = prior || e > 0;
    long double later = 0;
    size_t impossible = 0;
    if (comparable && !prior && oracle_log_likelihood(after, &later, &impossible)) {
        BX_RC_CHECK(impossible == 0 && later >= before - 1e-6L * (1 + std::fabs(before)) * (single_precision ? 1000 : 1),
                    d.name << ": EM lowered the log-likelihood from " << double(before) << " to " << double(later));
    }
    // The engine's initialization normalized the learned tables already
    // (the model's would do it twice); the other tables of their trees are
    // normalized again.
    d = after;
    const int reset = initialize_model(d);
    BX_RC_CHECK(reset == 0, d.name << ": the learned tables do not reset");
    for (size_t i : learned) {
        d.nodes[i].table = after.nodes[i].table;
        for (model_tree& t : d.trees) t.tables[i] = after.nodes[i].table;
    }
    take_normalized_tables(d);
    // The final report of a domain with a log file leaves the value cached.
    d.log_likelihood_cached = logged;
    d.log_likelihood = std::nan("");
}

namespace {

struct adaptation_domain_deleter {
    void operator()(_bx_domain_structure* d) const { bx_domain_delete(d); }
};

}  // namespace

// Sequential adaptation of a small network of its own, X -> Y, with Y's
// experience and fading tables, from one complete case: the column of the
// case's parent state becomes (p f c + [state]) / (f c + 1) with count
// f c + 1 (a Dirichlet update of the faded count); then a table of a node
// with two parents is reordered and its data permuted.
void run_adaptation(world& w)
{
    std::unique_ptr<_bx_domain_structure, adaptation_domain_deleter> owner(bx_new_domain());
    bx_domain_t d = owner.get();
    const size_t xs = 2 + w.below(2), ys = 2 + w.below(2);
    note(w, text("adaptation of X (%zu states) -> Y (%zu states)", xs, ys));
    bx_node_t x = bx_domain_new_node(d, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t y = bx_domain_new_node(d, bx_node_category_chance, bx_node_kind_discrete);
    expect_code("bx_node_set_number_of_states", bx_node_set_number_of_states(x, xs), 0);
    expect_code("bx_node_set_number_of_states", bx_node_set_number_of_states(y, ys), 0);
    expect_code("bx_node_add_parent", bx_node_add_parent(y, x), 0);
    number* table = bx_table_get_data(bx_node_get_table(y));
    for (size_t c = 0; c < xs; ++c) {
        double sum = 0;
        for (size_t s = 0; s < ys; ++s) sum += table[c * ys + s] = number(1 + w.below(4));
        for (size_t s = 0; s < ys; ++s) table[c * ys + s] = number(table[c * ys + s] / sum);
    }
    const std::vector<number> before(table, table + xs * ys);
    BX_RC_CHECK(bx_node_has_fading_table(y) == 0, "a fading table before one was made");
    number* counts = bx_table_get_data(bx_node_get_experience_table(y));
    number* factors = bx_table_get_data(bx_node_get_fading_table(y));
    BX_RC_CHECK(counts && factors && bx_node_has_fading_table(y) == 1, "no experience or fading table");
    for (size_t c = 0; c < xs; ++c) {
        counts[c] = number(1 + w.below(5));
        factors[c] = w.chance(0.5) ? number(1) : number(0.5);
    }
    const std::vector<number> old_counts(counts, counts + xs), old_factors(factors, factors + xs);
    BX_RC_CHECK(!bx_node_get_fading_table(bx_domain_new_node(d, bx_node_category_utility, bx_node_kind_none)) &&
                    bx_error_code() == usage,
                "a fading table of a utility node");
    expect_code("bx_domain_adapt before compilation", bx_domain_adapt(d), bx_error_not_compiled);
    expect_code("bx_domain_compile", bx_domain_compile(d), 0);
    const size_t a = w.below(xs), b = w.below(ys);
    expect_code("bx_node_select_state", bx_node_select_state(x, a), 0);
    expect_code("bx_node_select_state", bx_node_select_state(y, b), 0);
    expect_code("bx_domain_propagate", bx_domain_propagate(d, bx_equilibrium_sum, bx_evidence_mode_normal), 0);
    if (w.chance(0.2)) {
        // An infinite count would make the row NaN: refused, nothing changed.
        note(w, text("adaptation with an infinite experience count of X = %zu", a));
        number* compiled_counts = bx_table_get_data(bx_node_get_experience_table(y));
        compiled_counts[a] = std::numeric_limits<number>::infinity();
        const number* kept = bx_table_get_data(bx_node_get_table(y));
        const std::vector<number> propagated(kept, kept + xs * ys);  // normalized again by the propagation
        expect_code("bx_domain_adapt", bx_domain_adapt(d), bx_error_overflow);
        BX_RC_CHECK(std::equal(propagated.begin(), propagated.end(), kept), "a failed adaptation changed Y's table");
        for (size_t c = 0; c < xs; ++c)
            BX_RC_CHECK(c == a || compiled_counts[c] == old_counts[c], "a failed adaptation changed experience " << c);
        BX_RC_CHECK(bx_domain_tables_to_propagate(d) == 0, "a failed adaptation touched a table");
        compiled_counts[a] = old_counts[a];
    }
    expect_code("bx_domain_adapt", bx_domain_adapt(d), 0);
    BX_RC_CHECK(bx_domain_tables_to_propagate(d) == 1, "no tables to propagate after adaptation");
    const number* after = bx_table_get_data(bx_node_get_table(y));
    const number* new_counts = bx_table_get_data(bx_node_get_experience_table(y));
    const double tolerance = single_precision ? 1e-5 : 1e-12;
    for (size_t c = 0; c < xs; ++c) {
        const double faded = double(old_factors[c]) * double(old_counts[c]);
        const double count = c == a ? faded + 1 : double(old_counts[c]);
        BX_RC_CHECK(std::fabs(new_counts[c] - count) <= tolerance * count,
                    "experience " << c << " is " << new_counts[c] << ", want " << count);
        for (size_t s = 0; s < ys; ++s) {
            const double want = c == a ? (double(before[c * ys + s]) * faded + (s == b)) / (faded + 1) : double(before[c * ys + s]);
            BX_RC_CHECK(std::fabs(after[c * ys + s] - want) <= tolerance,
                        "adapted entry " << c << "," << s << " is " << after[c * ys + s] << ", want " << want);
        }
    }
    // Reordering: Z's table over (X, Y, Z) in parent order Y, X.
    bx_node_t z = bx_domain_new_node(d, bx_node_category_chance, bx_node_kind_discrete);
    expect_code("bx_node_set_number_of_states", bx_node_set_number_of_states(z, 2), 0);
    expect_code("bx_node_add_parent", bx_node_add_parent(z, x), 0);
    expect_code("bx_node_add_parent", bx_node_add_parent(z, y), 0);
    bx_table_t zt = bx_node_get_table(z);
    number* data = bx_table_get_data(zt);
    for (size_t e = 0; e < xs * ys * 2; ++e) data[e] = number(e + 1);
    bx_node_t order[] = {x, y, z, nullptr};
    expect_code("bx_table_reorder_nodes", bx_table_reorder_nodes(zt, order), 0);
    bx_node_t* nodes = bx_table_get_nodes(zt);
    BX_RC_CHECK(nodes[0] == x && nodes[1] == y && nodes[2] == z, "the reordered table's nodes");
    data = bx_table_get_data(zt);
    for (size_t i = 0; i < xs; ++i)
        for (size_t j = 0; j < ys; ++j)
            for (size_t k = 0; k < 2; ++k)
                BX_RC_CHECK(data[(i * ys + j) * 2 + k] == number((j * xs + i) * 2 + k + 1),
                            "reordered entry " << i << "," << j << "," << k);
    bx_node_t bad[] = {z, x, y, nullptr};
    expect_code("bx_table_reorder_nodes moving the node", bx_table_reorder_nodes(zt, bad), usage);
}

}  // namespace bx::test::random_calls
