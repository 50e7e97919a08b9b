// tests/variants/jnative_impact_test.cpp: total impact and the Monte-Carlo
// aggregate, present only in the Java build. Total impact is checked
// against a mixture computed here: the binomial counts of impactful events
// by direct summation, mixed over the count's beliefs and handed to the
// (separately tested) convolution on a domain of independent nodes; the
// Monte-Carlo totals for reproducibility and against the exact expected
// total; both for their argument checks and for leaving the evidence as
// they found it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "model/model.h"
#include "tables/tables.h"

// Checks the engine's exact total-impact table and its sampled totals against values worked out in
// this test. Events builds and compiles a domain with the count N, the Boolean B that hangs off N,
// and an unlinked severity X. binomial_probability, binomial_tail and count_distribution turn each
// N state into a distribution of impactful counts. The mixture of these goes into convolved, which
// builds a second domain and asks the engine for the convolution with X. Nodes added after
// compiling leave the domain uncompiled, so each test compiles again before calling. Afterwards
// expect_evidence_restored compares N's and B's beliefs with snapshots taken before the call.
static_assert(BX_JAVA_BUILD, "this test is built from the Java build's engine objects");

namespace {

constexpr double kInf = HUGE_VAL;
// Exact results are compared to this absolute tolerance.
constexpr double kTolerance = 1e-9;

// Creates a discrete chance node and sets its state count before the subtype and the values.
// values may be shorter than states: empty for Boolean and label nodes, one longer than states for
// interval bounds. It uses EXPECT because ASSERT cannot return from a function that returns a
// value.
bx_node_t discrete_node(bx_domain_t domain, bx_node_subtype_t subtype, const std::vector<double>& values, size_t states)
{
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    EXPECT_EQ(0, bx_node_set_number_of_states(node, states));
    EXPECT_EQ(0, bx_node_set_subtype(node, subtype));
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(0, bx_node_set_state_value(node, i, values[i]));
    return node;
}

// The table must already have its final size, so parents must be added before this call. The
// entries go into the table's data in the order given.
void set_table(bx_node_t node, const std::vector<double>& entries)
{
    bx_table_t table = bx_node_get_table(node);
    ASSERT_EQ(entries.size(), bx_table_get_size(table));
    std::copy(entries.begin(), entries.end(), bx_table_get_data(table));
}

// Events: a count N (numbered or interval), B (impactful, child of N with
// P(B = true | N = k) = impact[k]) and a severity X (interval, independent).
struct Events {
    // Created when the member is initialised and deleted in the destructor, together with every
    // node added to it.
    bx_domain_t domain = bx_new_domain();
    bx_node_t n = nullptr, b = nullptr, x = nullptr;
    ~Events() { bx_domain_delete(domain); }

    Events(bx_node_subtype_t subtype, const std::vector<double>& values, const std::vector<double>& prior,
           const std::vector<double>& impact, const std::vector<double>& severity_bounds,
           const std::vector<double>& severity_prior)
    {
        // An interval N gets prior.size() states from prior.size() + 1 bounds. A numbered N gets
        // one value for each state.
        n = discrete_node(domain, subtype, values, prior.size());
        set_table(n, prior);
        b = discrete_node(domain, bx_node_subtype_boolean, {}, 2);
        EXPECT_EQ(0, bx_node_add_parent(b, n));
        std::vector<double> table;
        // Each N state adds a (false, true) pair. Impact {0.4, 0.7, 0.9} gives {0.6, 0.4, 0.3,
        // 0.7, 0.1, 0.9}.
        for (double p : impact) table.insert(table.end(), {1 - p, p});
        set_table(b, table);
        x = discrete_node(domain, bx_node_subtype_interval, severity_bounds, severity_prior.size());
        set_table(x, severity_prior);
        // Compiled once all three nodes exist. Tests that add a target node later must compile
        // again.
        EXPECT_EQ(0, bx_domain_compile(domain));
    }
};

// ---------------------------------------------------------------------------
// The count of impactful events, by direct summation.

double binomial_probability(int trials, double p, int k)
{
    // Outside 0 .. trials the probability is zero, so callers may ask about any k.
    if (k < 0 || k > trials) return 0.0;
    double c = 1.0;
    // Multiplies the coefficient up one factor at a time. For trials 3 and k 2: 1 x 2 / 1 = 2,
    // then 2 x 3 / 2 = 3. This is C(3, 2).
    for (int i = 1; i <= k; ++i) c = c * (trials - k + i) / i;
    // std::pow(0, 0) is 1, so p = 0 gives k = 0 probability 1.
    return c * std::pow(p, k) * std::pow(1 - p, trials - k);
}

double binomial_tail(int trials, double p, int from)
{
    double sum = 0.0;
    // A negative from is clamped to 0, so the tail is the whole distribution.
    for (int k = std::max(from, 0); k <= trials; ++k) sum += binomial_probability(trials, p, k);
    return sum;
}

// A trial count and a success probability for each trial.
struct Binomial {
    int trials;
    double p;
};

// trunc(x) trials (at least one) sharing q x, the probability capped at 1.
Binomial binomial_at(double x, double q)
{
    // Keeps the mean at q x. For x = 2.6 and q = 0.5 there are 2 trials with p = 1.3 / 2 = 0.65.
    // For x = 0.4 there is 1 trial with p = 0.2.
    const int trials = x >= 1 ? static_cast<int>(x) : 1;
    return {trials, std::min(1.0, q * x / trials)};
}

// The count distribution of a state with values lo .. m and impact
// probability q: the support grows while the tail exceeds 1e-5 and stays
// within m; interval states average five midpoints.
std::vector<double> count_distribution(double lo, double m, double q)
{
    // Only the upper value m decides how far the support reaches.
    const Binomial at_m = binomial_at(m, q);
    // Starts at the truncated mean q m. For lo = m = 3 and q = 0.9: j = 2, the tail at 2 is 0.972,
    // so j becomes 3. Then 4 > 3 stops the loop, and d has 4 entries.
    int j = static_cast<int>(q * m);
    while (j + 1 <= m && binomial_tail(at_m.trials, at_m.p, j) > 1e-5) ++j;
    // The last entry d[j] stands for j or more events, so every sample point adds exactly 1 / s to
    // the whole of d.
    std::vector<double> d(j + 1, 0.0);
    // Numbered states and open-ended intervals have m == lo and use one point. A finite interval
    // uses five points.
    const int s = m != lo ? 5 : 1;
    for (int i = 1; i <= s; ++i) {
        // The points are lo + (2i - 1)(m - lo) / 10. For [1, 4) with q = 0.8 they are 1.3, 1.9,
        // 2.5, 3.1 and 3.7. The point 2.5 gives 2 trials at p = 1.0, and 3.1 gives 3 trials at p ≈
        // 0.827.
        const Binomial at = binomial_at(lo + (2 * i - 1) * (m - lo) / (2 * s), q);
        for (int k = 0; k < j; ++k) d[k] += binomial_probability(at.trials, at.p, k) / s;
        d[j] += binomial_tail(at.trials, at.p, j) / s;
    }
    return d;
}

// Copies the entries and then deletes the table, so the handle must not be used after this call.
std::vector<double> entries_of(bx_table_t table)
{
    std::vector<double> entries(bx_table_get_data(table), bx_table_get_data(table) + bx_table_get_size(table));
    EXPECT_EQ(0, bx_table_delete(table));
    return entries;
}

// The convolution of a count distribution with the severity's prior, on a
// separate domain: the expected total impact.
std::vector<double> convolved(const std::vector<double>& count, const std::vector<double>& severity_bounds,
                              const std::vector<double>& severity_prior, const std::vector<double>& target_bounds)
{
    bx_domain_t domain = bx_new_domain();
    std::vector<double> values(count.size());
    // The count's states are the numbers 0 .. size - 1, so state k means k impactful events.
    for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>(k);
    bx_node_t n = discrete_node(domain, bx_node_subtype_number, values, count.size());
    set_table(n, count);
    bx_node_t x = discrete_node(domain, bx_node_subtype_interval, severity_bounds, severity_prior.size());
    set_table(x, severity_prior);
    // The target has one state fewer than it has bounds.
    bx_node_t y = discrete_node(domain, bx_node_subtype_interval, target_bounds, target_bounds.size() - 1);
    EXPECT_EQ(0, bx_domain_compile(domain));
    bx_table_t table = bx_node_get_convolution(y, n, x);
    EXPECT_NE(nullptr, table) << bx_error_code();
    std::vector<double> result = table ? entries_of(table) : std::vector<double>{};
    // The domain is deleted only after its result table.
    bx_domain_delete(domain);
    return result;
}

std::vector<double> beliefs(bx_node_t node)
{
    std::vector<double> p;
    for (size_t i = 0; i < bx_node_get_number_of_states(node); ++i) p.push_back(bx_node_get_belief(node, i));
    return p;
}

// Fails if the call left evidence on N or B, left anything waiting to be propagated, moved the
// domain out of sum equilibrium, or changed N's or B's beliefs from the snapshots.
void expect_evidence_restored(const Events& events, const std::vector<double>& n_beliefs,
                              const std::vector<double>& b_beliefs)
{
    EXPECT_FALSE(bx_node_evidence_is_entered(events.n));
    EXPECT_FALSE(bx_node_evidence_is_entered(events.b));
    EXPECT_FALSE(bx_domain_evidence_to_propagate(events.domain)) << "propagated again";
    EXPECT_EQ(1, bx_domain_equilibrium_is(events.domain, bx_equilibrium_sum));
    const std::vector<double> n_now = beliefs(events.n), b_now = beliefs(events.b);
    for (size_t i = 0; i < n_now.size(); ++i) EXPECT_NEAR(n_beliefs[i], n_now[i], kTolerance);
    for (size_t i = 0; i < b_now.size(); ++i) EXPECT_NEAR(b_beliefs[i], b_now[i], kTolerance);
}

// ---------------------------------------------------------------------------
// Total impact

TEST(TotalImpact, MixtureOfBinomialCountsByHand)
{
    struct Case {
        const char* name;
        bx_node_subtype_t subtype;
        std::vector<double> values, prior, impact;
    };
    // Severity has the intervals [0, 1), [1, 3) and [3, 10).
    const std::vector<double> severity_bounds = {0, 1, 3, 10}, severity_prior = {0.5, 0.3, 0.2};
    // Six target intervals, open at both ends, so no total falls outside them.
    const std::vector<double> target = {-kInf, 0, 2, 5, 10, 30, kInf};
    const Case cases[] = {
        // Values 0, 2 and 3: the count 3 covers at most 3 impactful events.
        {"numbered", bx_node_subtype_number, {0, 2, 3}, {0.2, 0.3, 0.5}, {0.4, 0.7, 0.9}},
        // Interval states average five midpoints; [1, 4) has points below
        // 2 whose success probability q x / 1 is capped at 1; [10, 20)
        // uses 11, 13, ..., 19; [20, inf) counts as 20.
        {"interval", bx_node_subtype_interval, {0, 1, 4, 10, 20, kInf}, {0.1, 0.2, 0.3, 0.3, 0.1},
         {0.5, 0.8, 0.3, 0.2, 0.05}},
        // A state impossible together with B = true (q = 0) has no impactful
        // events; a state of zero belief is left out.
        {"impossible impact", bx_node_subtype_number, {0, 1, 4, 6}, {0.0, 0.4, 0.6, 0.0}, {0.5, 0.0, 0.6, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events events(c.subtype, c.values, c.prior, c.impact, severity_bounds, severity_prior);
        // Adding Y leaves the domain uncompiled, hence the second compile.
        bx_node_t y = discrete_node(events.domain, bx_node_subtype_interval, target, target.size() - 1);
        ASSERT_EQ(0, bx_domain_compile(events.domain));
        // Taken before the call, for comparison in expect_evidence_restored.
        const std::vector<double> n_beliefs = beliefs(events.n), b_beliefs = beliefs(events.b);

        std::vector<double> mixture;
        for (size_t k = 0; k < c.prior.size(); ++k) {
            // A zero-belief state adds nothing to the mixture. Skipping it also keeps its count
            // out of the support.
            if (c.prior[k] <= 0) continue;
            const double lo = c.values[k];
            // The subtype test comes first, so numbered cases never read values[k + 1] past the
            // end. [4, 10) uses m = 10. [20, inf) has an infinite upper bound, so it uses m = lo =
            // 20.
            const double m = c.subtype == bx_node_subtype_interval && c.values[k + 1] < DBL_MAX ? c.values[k + 1] : lo;
            const std::vector<double> d = count_distribution(lo, m, c.impact[k]);
            // Shorter distributions leave zeros past their end.
            if (mixture.size() < d.size()) mixture.resize(d.size(), 0.0);
            for (size_t j = 0; j < d.size(); ++j) mixture[j] += c.prior[k] * d[j];
        }
        // The expected table is the engine's own convolution of the hand-made mixture, so only the
        // mixing is checked here.
        const std::vector<double> expected = convolved(mixture, severity_bounds, severity_prior, target);

        bx_table_t table = bx_node_get_total_impact(y, events.n, events.b, events.x);
        ASSERT_NE(nullptr, table) << bx_error_code();
        EXPECT_EQ(0, bx_error_code());
        // An id of 0 with the temporary role means the table is not linked among the domain's
        // tables.
        EXPECT_EQ(0u, table->id) << "the result is unlinked";
        EXPECT_EQ(bx_table_kind_probability, table->kind);
        EXPECT_EQ(bx_table_role_temporary, table->role);
        // The table's first node is the target Y.
        EXPECT_EQ(y, bx_table_get_nodes(table)[0]);
        const std::vector<double> got = entries_of(table);
        ASSERT_EQ(expected.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(expected[i], got[i], kTolerance) << "interval " << i;
        expect_evidence_restored(events, n_beliefs, b_beliefs);
    }
}

TEST(TotalImpact, PointMassAtZero)
{
    // Only the count 0 has belief, or no event can be impactful: all mass
    // lies in the interval holding 0.
    for (const auto& [prior, impact] : {std::pair{std::vector<double>{1, 0}, std::vector<double>{0.5, 0.5}},
                                        std::pair{std::vector<double>{0.5, 0.5}, std::vector<double>{0, 0}}}) {
        // Counts 0 and 3, severity on [0, 1) and [1, 2). Case one gives count 3 no belief; case
        // two makes B impossible at every count.
        Events events(bx_node_subtype_number, {0, 3}, prior, impact, {0, 1, 2}, {0.5, 0.5});
        // [0, 1) is the first of three target intervals, so got[0] must hold all the mass.
        bx_node_t y = discrete_node(events.domain, bx_node_subtype_interval, {0, 1, 5, kInf}, 3);
        ASSERT_EQ(0, bx_domain_compile(events.domain));
        bx_table_t table = bx_node_get_total_impact(y, events.n, events.b, events.x);
        ASSERT_NE(nullptr, table) << bx_error_code();
        const std::vector<double> got = entries_of(table);
        EXPECT_NEAR(1.0, got[0], kTolerance);
        EXPECT_NEAR(0.0, got[1], kTolerance);
        EXPECT_NEAR(0.0, got[2], kTolerance);
        // The call must not leave B's evidence behind, even when B = true is impossible.
        EXPECT_FALSE(bx_node_evidence_is_entered(events.b));
    }
}

TEST(TotalImpact, ChecksAndCodes)
{
    // All of Events' nodes are valid. The nodes added below each break one argument rule.
    Events events(bx_node_subtype_number, {0, 1, 2}, {0.3, 0.3, 0.4}, {0.5, 0.5, 0.5}, {0, 1, 2}, {0.5, 0.5});
    bx_domain_t domain = events.domain;
    bx_node_t y = discrete_node(domain, bx_node_subtype_interval, {0, 2, kInf}, 2);
    // Same as y except that the last bound is finite.
    bx_node_t finite = discrete_node(domain, bx_node_subtype_interval, {0, 2, 100}, 2);
    // Same bounds as y, kept for the case pairing a target that starts at 0 with severity below 0.
    bx_node_t from_zero = discrete_node(domain, bx_node_subtype_interval, {0, 2, kInf}, 2);
    bx_node_t negative_x = discrete_node(domain, bx_node_subtype_interval, {-1, 0, 1}, 2);
    bx_node_t negative_n = discrete_node(domain, bx_node_subtype_number, {-1, 1}, 2);
    // The values 0, 2, 1 do not increase.
    bx_node_t gaps = discrete_node(domain, bx_node_subtype_number, {0, 2, 1}, 3);
    bx_node_t label = discrete_node(domain, bx_node_subtype_label, {}, 2);
    // A second compiled domain, whose nodes must be rejected.
    Events other(bx_node_subtype_number, {0, 1}, {0.5, 0.5}, {0.5, 0.5}, {0, 1, 2}, {0.5, 0.5});

    // Not compiled (the new nodes uncompiled the domain).
    EXPECT_EQ(nullptr, bx_node_get_total_impact(y, events.n, events.b, events.x));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    ASSERT_EQ(0, bx_domain_compile(domain));
    // A rejected call must not add or remove tables in the domain.
    const size_t tables = domain->table_count;

    struct Usage {
        const char* name;
        bx_node_t y, n, b, x;
    };
    for (const Usage& u :
         {Usage{"NULL target", nullptr, events.n, events.b, events.x},
          Usage{"NULL count", y, nullptr, events.b, events.x}, Usage{"NULL impact", y, events.n, nullptr, events.x},
          Usage{"NULL severity", y, events.n, events.b, nullptr},
          Usage{"finite last bound", finite, events.n, events.b, events.x},
          Usage{"severity below 0, target from 0", from_zero, events.n, events.b, negative_x},
          Usage{"negative count value", y, negative_n, events.b, events.x},
          Usage{"decreasing count values", y, gaps, events.b, events.x},
          Usage{"label count", y, label, events.b, events.x}, Usage{"impact not Boolean", y, events.n, label, events.x},
          Usage{"numbered severity", y, events.n, events.b, events.n},
          Usage{"impact of another domain", y, events.n, other.b, events.x},
          Usage{"severity of another domain", y, events.n, events.b, other.x}}) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(nullptr, bx_node_get_total_impact(u.y, u.n, u.b, u.x));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(tables, domain->table_count);
    }
    // Evidence on the count or on the impact node is a usage error.
    for (bx_node_t node : {events.n, events.b}) {
        ASSERT_EQ(0, bx_node_select_state(node, 1));
        EXPECT_EQ(nullptr, bx_node_get_total_impact(y, events.n, events.b, events.x));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        ASSERT_EQ(0, bx_node_retract_findings(node));
    }
    // Evidence elsewhere stays entered and propagated.
    ASSERT_EQ(0, bx_node_select_state(events.x, 0));
    bx_table_t table = bx_node_get_total_impact(y, events.n, events.b, events.x);
    ASSERT_NE(nullptr, table) << bx_error_code();
    EXPECT_EQ(0, bx_table_delete(table));
    EXPECT_EQ(0, bx_node_get_selected_state(events.x));
    EXPECT_FALSE(bx_domain_evidence_to_propagate(domain));
    EXPECT_TRUE(bx_domain_evidence_is_propagated(domain));
    // Checked after the result table is deleted.
    EXPECT_EQ(tables, domain->table_count);
}

// ---------------------------------------------------------------------------
// Monte-Carlo aggregate

std::vector<double> draws(bx_domain_t domain, bx_node_t n, bx_node_t b, bx_node_t x, size_t count)
{
    // Returns an array of count totals, released here with std::free. On failure the vector is
    // empty, so the callers' size checks fail and show the error code.
    double* result = bx_domain_get_convolution(domain, n, b, x, count);
    if (!result) return {};
    // The error code is checked only when the call succeeds.
    EXPECT_EQ(0, bx_error_code());
    std::vector<double> totals(result, result + count);
    std::free(result);
    return totals;
}

double mean(const std::vector<double>& values)
{
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

TEST(MonteCarloAggregate, ReproducibleAndCloseToTheExpectedTotal)
{
    // Counts 0 .. 3 (one state impossible), severity uniform on [0, 10) or
    // [10, 20): E[total] = sum_k P(k) k P(B | k) E[X] with E[X] = 5 x 0.6 +
    // 15 x 0.4 = 9.
    const std::vector<double> prior = {0.1, 0.3, 0.0, 0.6}, impact = {0.5, 0.5, 0.5, 0.8};
    Events events(bx_node_subtype_number, {0, 1, 2, 3}, prior, impact, {0, 10, 20}, {0.6, 0.4});
    const std::vector<double> n_beliefs = beliefs(events.n), b_beliefs = beliefs(events.b);
    double expected = 0.0;
    // Only counts 1 and 3 contribute: 0.3 x 0.5 x 9 + 0.6 x 3 x 0.8 x 9 = 1.35 + 12.96 = 14.31.
    for (size_t k = 0; k < prior.size(); ++k) expected += prior[k] * static_cast<double>(k) * impact[k] * 9.0;

    ASSERT_EQ(0, bx_domain_seed_random(events.domain, 4711));
    const std::vector<double> first = draws(events.domain, events.n, events.b, events.x, 4000);
    ASSERT_EQ(4000u, first.size()) << bx_error_code();
    expect_evidence_restored(events, n_beliefs, b_beliefs);
    // A total's standard deviation is about 9, so the mean of 4000 draws
    // has a standard error near 0.15: 1 is more than six of them.
    EXPECT_NEAR(expected, mean(first), 1.0);
    // Each total is at most 3 events, each below 20, so it stays below 60.
    for (double total : first) EXPECT_TRUE(total >= 0 && total < 60) << total;

    ASSERT_EQ(0, bx_domain_seed_random(events.domain, 4711));
    EXPECT_EQ(first, draws(events.domain, events.n, events.b, events.x, 4000)) << "same seed, same totals";
    // Without reseeding, the third run continues from where the second left off.
    EXPECT_NE(first, draws(events.domain, events.n, events.b, events.x, 4000)) << "the generator moved on";

    // Evidence on B is allowed and followed: every event is impactful.
    ASSERT_EQ(0, bx_node_select_state(events.b, 1));
    // The evidence must be propagated before drawing.
    ASSERT_EQ(0, bx_domain_propagate(events.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    const std::vector<double> impactful = draws(events.domain, events.n, events.b, events.x, 2000);
    ASSERT_EQ(2000u, impactful.size()) << bx_error_code();
    // Given B = true the count is k with probability P(k) P(B | k) / P(B).
    double pb = 0.0, sum = 0.0;
    for (size_t k = 0; k < prior.size(); ++k) {
        pb += prior[k] * impact[k];
        sum += prior[k] * impact[k] * static_cast<double>(k) * 9.0;
    }
    // pb = 0.05 + 0.15 + 0.48 = 0.68 and sum = 14.31, so the expected mean is about 21.04.
    EXPECT_NEAR(sum / pb, mean(impactful), 1.0);
    EXPECT_EQ(1, bx_node_get_selected_state(events.b)) << "the client's evidence stays";
}

TEST(MonteCarloAggregate, ContinuousCountAndSeverity)
{
    // N ~ normal(2, 0.01) rounds to 2 events; X ~ normal(4, 1) independent;
    // B true with probability 0.25: E[total] = 2 x 0.25 x 4 = 2.
    bx_domain_t domain = bx_new_domain();
    bx_node_t n = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t x = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t b = discrete_node(domain, bx_node_subtype_boolean, {}, 2);
    set_table(b, {0.75, 0.25});
    ASSERT_EQ(0, bx_node_set_alpha(n, 2.0, 0));
    ASSERT_EQ(0, bx_node_set_gamma(n, 0.01, 0));
    ASSERT_EQ(0, bx_node_set_alpha(x, 4.0, 0));
    ASSERT_EQ(0, bx_node_set_gamma(x, 1.0, 0));
    ASSERT_EQ(0, bx_domain_compile(domain));
    ASSERT_EQ(0, bx_domain_seed_random(domain, 99));
    const std::vector<double> totals = draws(domain, n, b, x, 4000);
    ASSERT_EQ(4000u, totals.size()) << bx_error_code();
    EXPECT_NEAR(2.0, mean(totals), 0.3);
    EXPECT_FALSE(bx_node_evidence_is_entered(n));
    // A count that rounds below zero is no events.
    ASSERT_EQ(0, bx_node_set_alpha(n, -5.0, 0));
    // The new parameter takes effect only after propagating.
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(std::vector<double>(50, 0.0), draws(domain, n, b, x, 50));
    bx_domain_delete(domain);
}

TEST(MonteCarloAggregate, ChecksAndCodes)
{
    Events events(bx_node_subtype_number, {0, 1, 2}, {0.3, 0.3, 0.4}, {0.5, 0.5, 0.5}, {0, 1, 2}, {0.5, 0.5});
    Events other(bx_node_subtype_number, {0, 1}, {0.5, 0.5}, {0.5, 0.5}, {0, 1, 2}, {0.5, 0.5});
    bx_domain_t domain = events.domain;
    bx_node_t label = discrete_node(domain, bx_node_subtype_label, {}, 2);
    bx_node_t decreasing = discrete_node(domain, bx_node_subtype_number, {0, 2, 1}, 3);
    // label and decreasing were added after Events compiled, so the domain is uncompiled here.
    EXPECT_EQ(nullptr, bx_domain_get_convolution(domain, events.n, events.b, events.x, 10));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    ASSERT_EQ(0, bx_domain_compile(domain));

    struct Usage {
        const char* name;
        bx_domain_t domain;
        bx_node_t n, b, x;
        size_t count;
    };
    // Every case changes one argument of an otherwise valid call. A count of zero draws is among
    // them.
    for (const Usage& u : {Usage{"NULL domain", nullptr, events.n, events.b, events.x, 10},
                           Usage{"no draws", domain, events.n, events.b, events.x, 0},
                           Usage{"NULL count", domain, nullptr, events.b, events.x, 10},
                           Usage{"label count", domain, label, events.b, events.x, 10},
                           Usage{"decreasing count values", domain, decreasing, events.b, events.x, 10},
                           Usage{"count of another domain", domain, other.n, events.b, events.x, 10},
                           Usage{"impact not Boolean", domain, events.n, label, events.x, 10},
                           Usage{"impact of another domain", domain, events.n, other.b, events.x, 10},
                           Usage{"severity is the count", domain, events.n, events.b, events.n, 10},
                           Usage{"severity of another domain", domain, events.n, events.b, other.x, 10}}) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(nullptr, bx_domain_get_convolution(u.domain, u.n, u.b, u.x, u.count));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // Evidence on the count is rejected, and the selection stays in place.
    ASSERT_EQ(0, bx_node_select_state(events.n, 1));
    EXPECT_EQ(nullptr, bx_domain_get_convolution(domain, events.n, events.b, events.x, 10));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(1, bx_node_get_selected_state(events.n));
}

}   // namespace
