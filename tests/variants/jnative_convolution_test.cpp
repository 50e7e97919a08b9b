// tests/variants/jnative_convolution_test.cpp: the convolution of interval
// nodes, present only in the Java build: the worked examples by hand,
// random count and severity distributions against a computation that
// follows the definition step by step, and the argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "model/model.h"
#include "tables/tables.h"

static_assert(BX_JAVA_BUILD, "this test is built from the Java build's engine objects");

namespace {

constexpr double kInf = HUGE_VAL;
constexpr double kTolerance = 1e-12;

// A domain holding independent root nodes, each with a given prior.
struct Priors {
    bx_domain_t domain = bx_new_domain();
    ~Priors() { bx_domain_delete(domain); }

    bx_node_t node(bx_node_subtype_t subtype, const std::vector<double>& values, const std::vector<double>& prior)
    {
        bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_number_of_states(node, prior.size()));
        EXPECT_EQ(0, bx_node_set_subtype(node, subtype));
        for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(0, bx_node_set_state_value(node, i, values[i]));
        bx_number_t* data = bx_table_get_data(bx_node_get_table(node));
        std::copy(prior.begin(), prior.end(), data);
        return node;
    }
    // An interval node over the bounds, with the prior (uniform when empty).
    bx_node_t interval(const std::vector<double>& bounds, std::vector<double> prior = {})
    {
        if (prior.empty()) prior.assign(bounds.size() - 1, 1.0 / static_cast<double>(bounds.size() - 1));
        return node(bx_node_subtype_interval, bounds, prior);
    }
    // A count node on 0 .. c - 1.
    bx_node_t count(const std::vector<double>& prior)
    {
        std::vector<double> values(prior.size());
        for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>(k);
        return node(bx_node_subtype_number, values, prior);
    }
};

// The convolution's entries, the table deleted; empty on failure.
std::vector<double> convolution(bx_node_t target, bx_node_t count, bx_node_t severity)
{
    bx_table_t table = bx_node_get_convolution(target, count, severity);
    if (!table) return {};
    EXPECT_EQ(0, bx_error_code());
    EXPECT_EQ(0u, table->id) << "the result is unlinked";
    EXPECT_EQ(bx_table_kind_probability, table->kind);
    EXPECT_EQ(bx_table_role_temporary, table->role);
    EXPECT_EQ(target, bx_table_get_nodes(table)[0]);
    EXPECT_EQ(nullptr, bx_table_get_nodes(table)[1]);
    std::vector<double> entries(bx_table_get_data(table), bx_table_get_data(table) + bx_table_get_size(table));
    EXPECT_EQ(0, bx_table_delete(table));
    return entries;
}

void expect_entries(const std::vector<double>& expected, const std::vector<double>& got)
{
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], got[i], kTolerance) << "interval " << i;
}

// ---------------------------------------------------------------------------
// The definition, step by step: the partial sum lives on Y's intervals,
// uniform within each; one more summand turns each pair of a Y interval and
// an X interval into the trapezoid density of the sum of two uniforms,
// binned back onto Y with everything below Y's second bound in the first
// interval and everything above its last inner bound in the last. An
// unbounded end of an interval stands in as a tenth of the other end's
// magnitude (and 2^-52) away from it.

void stand_in(double& lo, double& hi)
{
    if (lo <= -DBL_MAX) lo = hi - std::fabs(hi) * 0.1 - 0x1p-52;
    if (hi >= DBL_MAX) hi = lo + std::fabs(lo) * 0.1 + 0x1p-52;
}

std::vector<double> bin(const std::vector<double>& y, const std::function<double(double)>& cdf)
{
    const size_t m = y.size() - 1;
    std::vector<double> mass(m);
    for (size_t i = 0; i < m; ++i) {
        double below = i == 0 ? 0.0 : cdf(y[i]);
        double upto = i + 1 == m ? 1.0 : cdf(y[i + 1]);
        mass[i] = upto - below;
    }
    return mass;
}

std::vector<double> by_definition(const std::vector<double>& y, const std::vector<double>& p,
                                  const std::vector<double>& x, const std::vector<double>& px)
{
    const size_t m = y.size() - 1;
    std::vector<double> result(m, 0.0), partial(m, 0.0);
    size_t zero = m - 1;
    while (zero > 0 && y[zero] > 0.0) --zero;
    result[zero] = p[0];
    for (size_t n = 1; n < p.size(); ++n) {
        std::vector<double> next(m, 0.0);
        for (size_t j = 0; j + 1 < x.size(); ++j) {
            double a2 = x[j], b2 = x[j + 1];
            stand_in(a2, b2);
            if (n == 1) {
                auto uniform = [&](double t) { return std::clamp((t - a2) / (b2 - a2), 0.0, 1.0); };
                auto mass = bin(y, uniform);
                for (size_t i = 0; i < m; ++i) next[i] += px[j] * mass[i];
                continue;
            }
            for (size_t k = 0; k < m; ++k) {
                double a1 = y[k], b1 = y[k + 1];
                stand_in(a1, b1);
                auto ramp = [](double v) { return v > 0.0 ? v * v : 0.0; };
                auto trapezoid = [&](double t) {
                    double f = (ramp(t - a1 - a2) - ramp(t - b1 - a2) - ramp(t - a1 - b2) + ramp(t - b1 - b2)) /
                               (2.0 * (b1 - a1) * (b2 - a2));
                    return std::clamp(f, 0.0, 1.0);
                };
                auto mass = bin(y, trapezoid);
                for (size_t i = 0; i < m; ++i) next[i] += partial[k] * px[j] * mass[i];
            }
        }
        partial = next;
        for (size_t i = 0; i < m; ++i) result[i] += p[n] * partial[i];
    }
    return result;
}

// ---------------------------------------------------------------------------

// Worked by hand, each in a domain of its own for the count and the
// severity (compiled) and one for the target (not compiled).
TEST(Convolution, WorkedExamples)
{
    struct Case {
        const char* name;
        std::vector<double> y, count, x, px, expected;
    };
    const Case cases[] = {
        // A count of 0 events only: the point mass at the interval of 0,
        // which counts in the interval above it on a bound.
        {"single count state", {-10, -5, 0, 5, 10}, {1.0}, {0, 1, 2}, {0.5, 0.5}, {0, 0, 1, 0}},
        // 0 as Y's last bound counts in the last interval.
        {"zero as the last bound", {-10, -5, 0}, {1.0}, {0, 1, 2}, {0.5, 0.5}, {0, 1}},
        // With c = 1 the range is not checked: X's bound 100 passes Y's 2.
        {"single count state, narrow target", {0, 1, 2}, {1.0}, {0, 50, 100}, {0.5, 0.5}, {1, 0}},
        // Counts 0 and 1: P(N = 0) at the interval of 0, P(N = 1) times X
        // re-binned: [0, 5) gives 2/5 of 0.3 to [0, 2) and 3/5 to [2, 10).
        {"counts 0 and 1",
         {-kInf, 0, 2, 10, 20, kInf},
         {0.4, 0.6},
         {0, 5, 10},
         {0.3, 0.7},
         {0, 0.4 + 0.6 * 0.12, 0.6 * (0.18 + 0.7), 0, 0}},
        // Two summands of X uniform on [0, 10) (two halves): U on [0, 10)
        // plus V on [0, 5) puts 1/4 above 10, V on [5, 10) 3/4 above 10,
        // so half of the two-summand mass reaches [10, 20).
        {"two summands reach the next interval",
         {-kInf, 0, 10, 20, kInf},
         {0.2, 0.3, 0.5},
         {0, 5, 10},
         {0.5, 0.5},
         {0, 0.2 + 0.3 + 0.25, 0.25, 0}},
        // [-inf, 0) stands in as [-2^-52, 0) and [0, inf) as [0, 2^-52).
        {"unbounded severity intervals",
         {-kInf, -1, 0, 1, kInf},
         {0.2, 0.8},
         {-kInf, 0, kInf},
         {0.5, 0.5},
         {0, 0.4, 0.2 + 0.4, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Priors sources, targets;
        bx_node_t x = sources.interval(c.x, c.px);
        bx_node_t n = sources.count(c.count);
        bx_node_t y = targets.interval(c.y);
        ASSERT_EQ(0, bx_domain_compile(sources.domain));
        expect_entries(c.expected, convolution(y, n, x));
        expect_entries(c.expected, by_definition(c.y, c.count, c.x, c.px));
    }
}

TEST(Convolution, RandomDistributionsFollowTheDefinition)
{
    std::mt19937 random(2126);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto distribution = [&](size_t length) {
        std::vector<double> p(length);
        double sum = 0.0;
        for (double& v : p) sum += v = random() % 4 == 0 ? 0.0 : unit(random);
        if (sum == 0.0) p[0] = sum = 1.0;
        for (double& v : p) v /= sum;
        return p;
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t c = 1 + random() % 6;
        // Severity bounds: rising steps from a start at or below 0, with an
        // unbounded end now and then.
        const size_t nx = 2 + random() % 4;
        std::vector<double> x{random() % 3 == 0 ? -1.0 - 4.0 * unit(random) : 0.0};
        for (size_t j = 0; j < nx; ++j) x.push_back(x.back() + 0.5 + 5.0 * unit(random));
        if (x.back() <= 0.0) x.back() = 1.0;
        const bool low_open = random() % 5 == 0, high_open = random() % 5 == 0;
        if (low_open) x.front() = -kInf;
        if (high_open) x.back() = kInf;
        // Target bounds spanning every possible sum where they are finite.
        const double summands = static_cast<double>(std::max<size_t>(c, 2) - 1);
        const double lowest = low_open ? -10.0 : std::min(0.0, summands * x.front());
        const double highest = high_open ? summands * x[nx - 1] + 10.0 : summands * x.back();
        const size_t m = 2 + random() % 7;
        std::vector<double> y{lowest - 3.0 * unit(random)};
        for (size_t i = 1; i < m; ++i) y.push_back(lowest + (highest - lowest) * static_cast<double>(i) / m);
        y.push_back(highest + 3.0 * unit(random));
        if (low_open || random() % 4 == 0) y.front() = -kInf;
        if (high_open || random() % 4 == 0) y.back() = kInf;
        if (y.front() > 0.0) y.front() = 0.0;

        Priors sources, targets;
        std::vector<double> px = distribution(nx), p = distribution(c);
        bx_node_t xs = sources.interval(x, px);
        bx_node_t n = sources.count(p);
        bx_node_t ys = targets.interval(y);
        ASSERT_EQ(0, bx_domain_compile(sources.domain));
        std::vector<double> got = convolution(ys, n, xs);
        ASSERT_EQ(m, got.size()) << bx_error_code();
        expect_entries(by_definition(y, p, x, px), got);
        double total = 0.0;
        for (double v : got) total += v;
        EXPECT_NEAR(1.0, total, kTolerance);
    }
}

TEST(Convolution, ChecksAndCodes)
{
    Priors sources, targets;
    bx_node_t x = sources.interval({0, 5, 10});
    bx_node_t n = sources.count({0.2, 0.3, 0.5});
    bx_node_t label = bx_domain_new_node(sources.domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t gaps = sources.node(bx_node_subtype_number, {0, 1, 3}, {0.2, 0.3, 0.5});
    bx_node_t y = targets.interval({-kInf, 0, 10, 20, kInf});
    bx_node_t narrow = targets.interval({0, 5, 15});
    bx_node_t positive = targets.interval({1, 5, 100});
    bx_node_t single = targets.node(bx_node_subtype_interval, {0, 1}, {1.0});
    const size_t source_tables = sources.domain->table_count, target_tables = targets.domain->table_count;

    auto expect_failure = [&](bx_error_t code, bx_node_t target, bx_node_t count, bx_node_t severity) {
        EXPECT_EQ(nullptr, bx_node_get_convolution(target, count, severity));
        EXPECT_EQ(code, bx_error_code());
        EXPECT_EQ(source_tables, sources.domain->table_count);
        EXPECT_EQ(target_tables, targets.domain->table_count);
    };
    // Not compiled: the count's and severity's domain (the target's need not be).
    expect_failure(bx_error_not_compiled, y, n, x);
    ASSERT_EQ(0, bx_domain_compile(sources.domain));
    const size_t compiled_tables = sources.domain->table_count;
    struct Usage {
        const char* name;
        bx_node_t target, count, severity;
    };
    for (const Usage& u : {Usage{"NULL target", nullptr, n, x}, Usage{"NULL count", y, nullptr, x},
                           Usage{"NULL severity", y, n, nullptr}, Usage{"count 0, 1, 3", y, gaps, x},
                           Usage{"count of labels", y, label, x}, Usage{"interval count", y, x, x},
                           Usage{"numbered severity", y, n, n}, Usage{"target above 0", positive, n, x},
                           Usage{"one-state target", single, n, x}}) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(nullptr, bx_node_get_convolution(u.target, u.count, u.severity));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // Two summands of at most 10 pass Y's last bound 15: 37.
    EXPECT_EQ(nullptr, bx_node_get_convolution(narrow, n, x));
    EXPECT_EQ(bx_error_insufficient_state_range, bx_error_code());
    EXPECT_EQ(compiled_tables, sources.domain->table_count);
    EXPECT_EQ(target_tables, targets.domain->table_count);

    // Max equilibrium is not sum-normal: usage, until the domain is
    // propagated in sum and normal mode again.
    ASSERT_EQ(0, bx_domain_propagate(sources.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(nullptr, bx_node_get_convolution(y, n, x));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    ASSERT_EQ(0, bx_domain_propagate(sources.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(4u, convolution(y, n, x).size());

    // The count and the severity follow the evidence in their beliefs.
    ASSERT_EQ(0, bx_node_select_state(n, 0));
    ASSERT_EQ(0, bx_domain_propagate(sources.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    expect_entries({0, 1, 0, 0}, convolution(y, n, x));
    EXPECT_EQ(0, bx_node_get_selected_state(n)) << "the evidence stays";
}

}  // namespace
