// forecast.cpp: what a propagation of one junction tree may end in, from
// the model alone: a tree with invalid changed tables fails its reset; a
// tree that already holds the evidence in that equilibrium and mode stays as
// it is; otherwise the oracle decides between success and the failures the
// numbers allow. Also the model's side of a successful propagation and of a
// reset.
#include "random/random_calls.h"

#include <algorithm>
#include <cmath>

namespace bx::test::random_calls {

namespace {

bool any_member(const model_domain& d, const model_tree& t, bool (*predicate)(const model_node&))
{
    for (size_t i : t.members)
        if (predicate(d.nodes[i])) return true;
    return false;
}

// Zeros, in the tables or in any findings, are what can make a
// fast-retraction propagation fail (a positive separator entry receiving 0).
bool zeros_present(const model_domain& d, const model_tree& t)
{
    for (size_t i : t.members) {
        const model_node& n = d.nodes[i];
        for (number entry : t.tables[i])
            if (entry == 0) return true;
        for (number f : n.entered)
            if (f == 0) return true;
        for (number f : n.propagated)
            if (f == 0) return true;
    }
    return false;
}

bool finding_is_ordinary(number f)
{
    return f == 0 || (f >= ordinary_finding_low && f <= ordinary_finding_high);
}

// Numbers outside the ordinary bounds, in the tables or the entered findings.
bool extreme_numbers(const model_domain& d, const model_tree& t)
{
    for (size_t i : t.members) {
        const model_node& n = d.nodes[i];
        for (number entry : t.tables[i])
            if (entry != 0 && !(entry >= ordinary_table_floor)) return true;
        for (number f : n.entered)
            if (!finding_is_ordinary(f)) return true;
    }
    return false;
}

std::vector<size_t> decisions_with_evidence(const model_domain& d, const model_tree& t)
{
    std::vector<size_t> result;
    for (size_t i : t.members)
        if (d.nodes[i].category == bx_node_category_decision && evidence_entered(d.nodes[i])) result.push_back(i);
    return result;
}

}  // namespace

bool numbers_imprecise(const model_domain&, const model_tree& t, const std::vector<std::vector<number>>& findings,
                       int mode)
{
    const long double log_min = std::log((long double)number_min);
    const long double log_rounding = -std::log((long double)std::numeric_limits<number>::epsilon());
    long double log_low = 0, log_high = 0;
    auto factors = [&](const std::vector<number>& values, bool magnify) {
        long double low = 1, high = 1;
        bool denormal = false;
        for (number v : values) {
            if (v == 0 || std::isinf(v)) continue;
            denormal = denormal || v < number_min;
            low = std::min<long double>(low, v);
            high = std::max<long double>(high, v);
        }
        log_low += std::log(low);
        if (magnify) log_high += std::log(high);
        return denormal;
    };
    auto evidence = [](const std::vector<number>& values) {
        return std::any_of(values.begin(), values.end(), [](number f) { return f != 1; });
    };
    bool denormal = false;
    for (size_t i : t.members) {
        const long double log_low_before = log_low;
        denormal = factors(t.tables[i], false) || denormal;
        denormal = factors(findings[i], true) || denormal;
        // In fast retraction a node's belief leaves out its own findings:
        // the messages that carried them in, weighted by the node's table
        // (a selected state keeps only that state's entries), come back
        // divided by them again, which raises what underflowed on the way
        // by up to the inverse of the smallest such weight.
        if (mode == bx_evidence_mode_fast_retraction && evidence(findings[i])) log_high += log_low_before - log_low;
    }
    // Denormal numbers carry few digits; products below the smallest normal
    // number lose theirs, which matters where large findings later raise
    // them above the rounding of the rest.
    return denormal || (log_low < log_min + log_rounding && log_high > log_rounding);
}

void renew_tables(model_domain& d, model_tree& t)
{
    if (!t.tables_changed || !tree_tables_valid(d, t)) return;
    for (size_t i : t.members) normalize_table(d, i);
    t.tables_changed = false;
    t.tables.clear();
    for (const model_node& n : d.nodes) t.tables.push_back(n.table);
    // The reset leaves the tree without propagated evidence and, until it
    // is propagated or calibrated, without equilibrium.
    for (size_t i : t.members) d.nodes[i].propagated.clear();
    t.excluded.clear();
    t.equilibrium = bx_equilibrium_none;
}

forecast forecast_propagation(const model_domain& d, const model_tree& t, int equilibrium, int mode)
{
    forecast f;
    if (t.tables_changed) {
        // Valid changed tables were normalized by the caller and the flag
        // cleared: these are invalid, and the reset fails before anything.
        f.success = false;
        f.failures = {bx_error_invalid_probability_potential};
        return f;
    }
    const bool pending = any_member(d, t, evidence_to_propagate);
    const bool propagated = any_member(d, t, evidence_propagated);
    if (t.equilibrium != bx_equilibrium_none && equilibrium == t.equilibrium && !pending &&
        (mode == t.mode || !propagated)) {
        f.nothing_to_do = true;
        return f;
    }

    model_tree trial = t;
    trial.excluded = decisions_with_evidence(d, t);
    const tree_oracle o = enumerate_tree(d, trial, entered_findings(d));
    const bool fast = mode == bx_evidence_mode_fast_retraction;
    const bool extreme = extreme_numbers(d, t);
    const long double measure = equilibrium == bx_equilibrium_sum ? o.evidence_probability : o.max_value;
    if (fast && zeros_present(d, t)) f.failures.insert(bx_error_fast_retraction);
    if (extreme) {
        f.failures.insert(bx_error_inconsistency_or_underflow);
        f.failures.insert(bx_error_overflow);
        if (fast) {
            f.failures.insert(bx_error_normalization);
            f.failures.insert(bx_error_fast_retraction);
        }
    }
    bool infinite = false;
    for (size_t i : t.members)
        for (number finding : d.nodes[i].entered) infinite = infinite || std::isinf(finding);
    if (infinite) {
        // Whatever the sums and maxima on the way meet, an infinite finding
        // is an overflow.
        f.success = false;
        f.failures = {bx_error_overflow};
    } else if (o.undefined) {
        f.success = false;
        f.failures.insert(bx_error_inconsistency_or_underflow);
        f.failures.insert(bx_error_overflow);
    } else if (o.evidence_probability == 0) {
        f.success = false;
        f.failures.insert(bx_error_inconsistency_or_underflow);
    } else if (measure > (long double)number_max * (1 + 1e-6L) &&
               !numbers_imprecise(d, trial, entered_findings(d), mode)) {
        f.success = false;
        f.failures.insert(bx_error_overflow);
    } else {
        f.log_constant = std::log(measure);
    }
    return f;
}

void record_propagation(model_domain& d, model_tree& t, int equilibrium, int mode)
{
    t.equilibrium = equilibrium;
    t.mode = mode;
    t.tables_changed = false;
    t.excluded = decisions_with_evidence(d, t);
    for (size_t i : t.members) d.nodes[i].propagated = d.nodes[i].entered;
}

int reset_tree(model_domain& d, model_tree& t)
{
    for (size_t i : t.members) d.nodes[i].propagated.clear();
    t.excluded.clear();
    t.mode = bx_evidence_mode_normal;
    if (t.tables_changed) {
        t.equilibrium = bx_equilibrium_none;
        return bx_error_invalid_probability_potential;
    }
    t.equilibrium = bx_equilibrium_sum;
    return 0;
}

bool tree_needs_reset(const model_domain& d, const model_tree& t)
{
    return t.tables_changed || t.equilibrium != bx_equilibrium_sum || any_member(d, t, evidence_propagated);
}

}  // namespace bx::test::random_calls
