// tests/learning/structure_test.cpp: count tables and the G-squared test
// against a direct computation, the per-pair test results, the designs of
// the marginal tests, PC learning
// against the skeleton and v-structures of random DAGs given their exact
// distributions, the log of the orientation steps, and Chow-Liu and TAN
// trees against a Kruskal spanning tree of the mutual information.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "learning/structure.h"
#include "learning/structure_support.h"
#include "support/log_capture.h"
#include "support/test_domain.h"
#include "tables/tables.h"
#include "support/tolerances.h"
#include "support/refusal.h"

namespace {

using bx::test::domain_ptr;
using bx::test::random_dag;

// The slack for comparing library results with doubles computed here; per_number_type picks one of
// the two values by the library's number type, and the checks below scale it by the size of the
// value compared.
constexpr double relative_tolerance = bx::test::per_number_type(1e-4, 1e-9);

using bx::test::discrete;
using bx::test::make_nodes;

// ---------------------------------------------------------------------------
// Counting and the G-squared test

// Cases given as state vectors (-1 missing) with counts.
struct case_data {
    // One row per case, one entry per node in the order of the node list handed to write_cases; a
    // negative entry means the state is left unset for that node.
    std::vector<std::vector<int>> states;   // per case, per node
    // Weight of each case; a zero count keeps the case in the domain, but direct_g_squared skips
    // it.
    std::vector<double> counts;
};

// The case count is set first because states and counts are addressed by case index. Negative
// entries are never written, so the node has no state in that case.
void write_cases(bx_domain_t domain, const std::vector<bx_node_t>& nodes, const case_data& data)
{
    // An ASSERT failure inside this void helper returns from the helper only; the calling test
    // goes on with whatever cases were written.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain, data.states.size()));
    for (size_t c = 0; c < data.states.size(); ++c) {
        for (size_t v = 0; v < nodes.size(); ++v)
            if (data.states[c][v] >= 0) {
                ASSERT_EQ(0, bx_node_set_case_state(nodes[v], c, data.states[c][v]));
            }
        ASSERT_EQ(0, bx_domain_set_case_count(domain, c, static_cast<bx_number_t>(data.counts[c])));
    }
}

// Holds the values the tests compare with the library's _bx_independence_test: statistic, degrees
// of freedom, counted cases and p-value. p_value starts at 1 so that a result with no degrees
// keeps it.
struct direct_test {
    double g_squared = 0.0;
    int degrees = 0;
    double cases = 0.0;
    double p_value = 1.0;
};

// G-squared of a against b given the set, from the cases directly.
direct_test direct_g_squared(const case_data& data, const std::vector<size_t>& states, size_t a, size_t b,
                             const std::vector<size_t>& set)
{
    // Keyed by the states of the conditioning set, in set order; each value is a states[a] x
    // states[b] count table. A configuration that never occurs gets no table and so adds neither
    // cases nor degrees.
    std::map<std::vector<int>, std::vector<std::vector<double>>> tables;
    for (size_t c = 0; c < data.states.size(); ++c) {
        // Written as a negation so that zero and NaN counts are both skipped.
        if (!(data.counts[c] > 0.0)) continue;
        const std::vector<int>& x = data.states[c];
        // Listwise deletion: a case is dropped if a, b or any set member is missing.
        bool missing = x[a] < 0 || x[b] < 0;
        std::vector<int> key;
        for (size_t s : set) {
            missing = missing || x[s] < 0;
            key.push_back(x[s]);
        }
        if (missing) continue;
        auto& table = tables[key];
        // The table is sized on first use of its key.
        if (table.empty()) table.assign(states[a], std::vector<double>(states[b], 0.0));
        table[x[a]][x[b]] += data.counts[c];
    }
    direct_test result;
    for (auto& [key, table] : tables) {
        std::vector<double> rows(states[a], 0.0), columns(states[b], 0.0);
        double n = 0.0;
        for (size_t i = 0; i < states[a]; ++i)
            for (size_t j = 0; j < states[b]; ++j) {
                rows[i] += table[i][j];
                columns[j] += table[i][j];
                n += table[i][j];
            }
        // Cases are added before the degree check, so a configuration that adds no degrees still
        // counts; the test with c = 0 below relies on this (16 cases, 1 degree).
        result.cases += n;
        // Degrees count only rows and columns with a positive total. Example: given c = 0 in the
        // next test a is always 0, so r = 1 and the configuration is skipped; given c = 1 both
        // margins are (4, 4), giving (2 - 1) x (2 - 1) = 1 degree.
        int r = std::count_if(rows.begin(), rows.end(), [](double x) { return x > 0; });
        int k = std::count_if(columns.begin(), columns.end(), [](double x) { return x > 0; });
        if (r < 2 || k < 2) continue;
        result.degrees += (r - 1) * (k - 1);
        // G-squared is 2 sum n_ij ln(n_ij n / (n_i n_j)) over non-empty cells, since 0 ln 0 is 0.
        // For the diagonal table with cells 4 and 4, each term is 2 x 4 x ln(4 x 8 / 16) = 8 ln 2,
        // and the sum is 16 ln 2.
        for (size_t i = 0; i < states[a]; ++i)
            for (size_t j = 0; j < states[b]; ++j)
                if (table[i][j] > 0) result.g_squared += 2 * table[i][j] * std::log(table[i][j] * n / (rows[i] * columns[j]));
    }
    // Clamps a slightly negative sum from rounding to 0.
    result.g_squared = std::max(result.g_squared, 0.0);
    // With no degrees the p-value stays 1; otherwise it is the chi-square tail at the summed
    // degrees.
    if (result.degrees > 0) result.p_value = bx::test::chi_square_tail(result.g_squared, result.degrees);
    return result;
}

// Compares the library's count table and test with direct_g_squared on 400 random cases. The cases
// mix missing values, zero counts and conditioning sets placed before, between and after the
// tested pair.
TEST(GSquared, EqualsDirectComputationWithMissingValuesAndCounts)
{
    domain_ptr domain{bx_new_domain()};
    // Binary and ternary nodes, so row and column sizes differ.
    const std::vector<size_t> states{2, 3, 2, 3};
    std::vector<bx_node_t> nodes;
    for (size_t s : states) nodes.push_back(discrete(domain.get(), s));

    // Node 1 depends on node 0; a tenth of the values are missing, counts
    // are 0, 1 or 2.
    std::mt19937 rng(7);
    case_data data;
    for (int c = 0; c < 400; ++c) {
        std::vector<int> x(4);
        x[0] = rng() % 2;
        // With chance 2/3, node 1 is node 0 plus one; otherwise it is uniform. This gives a clear
        // 0-1 dependence.
        x[1] = (rng() % 3 == 0) ? int(rng() % 3) : x[0] + 1;
        x[2] = rng() % 2;
        // Node 3 is node 2 or node 2 plus one, so it takes values 0 to 2 and depends on node 2.
        x[3] = (x[2] + rng() % 2) % 3;
        // Each value is missing with chance 1/10, after the dependences are drawn, so missing
        // values fall on any node.
        for (int& v : x)
            if (rng() % 10 == 0) v = -1;
        data.states.push_back(x);
        data.counts.push_back(double(rng() % 3));
    }
    write_cases(domain.get(), nodes, data);
    // Run before counting, after all cases are written, in each test here that builds tables with
    // _bx_count_cases.
    _bx_domain_check_cases(domain.get());

    struct Case {
        const char* name;
        // The order of nodes in the count table. The set is the remaining nodes in this order; the
        // grouping in direct_g_squared does not depend on that order.
        std::vector<size_t> table;   // node order of the count table
        size_t a, b;
    } const cases[] = {
        {"marginal", {0, 1}, 0, 1},
        {"set before", {2, 0, 1}, 0, 1},
        {"set between", {0, 3, 1}, 0, 1},
        {"set after", {1, 3, 0, 2}, 1, 3},
        {"two sets around", {2, 1, 0, 3}, 1, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<bx_node_t> list;
        std::vector<size_t> set;
        for (size_t v : k.table) {
            list.push_back(nodes[v]);
            if (v != k.a && v != k.b) set.push_back(v);
        }
        // _bx_count_cases reads the list up to a null entry.
        list.push_back(nullptr);
        _bx_table_structure* table = _bx_count_cases(list.data());
        ASSERT_NE(nullptr, table);
        _bx_independence_test test{};
        ASSERT_EQ(0, _bx_do_independence_test(table, nodes[k.a], nodes[k.b], &test));
        // The table is freed right after the test; the checks use only the numbers copied into
        // test.
        _bx_free_table(table);
        direct_test expected = direct_g_squared(data, states, k.a, k.b, set);
        // The slack is relative_tolerance x (1 + G), so it stays above zero when G is near 0.
        EXPECT_NEAR(expected.g_squared, test.g_squared, relative_tolerance * (1 + expected.g_squared));
        EXPECT_EQ(expected.degrees, test.degrees_of_freedom);
        EXPECT_NEAR(expected.cases, test.case_count, relative_tolerance * expected.cases);
        // The p-value is compared with an absolute bound of 1e-6, not a relative one.
        EXPECT_NEAR(expected.p_value, test.p_value, 1e-6);
    }
}

// Checks that configurations where a or b shows a single value add cases but no degrees of
// freedom.
TEST(GSquared, ConfigurationsWithOneValueAddNoDegrees)
{
    domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes{discrete(domain.get(), 2), discrete(domain.get(), 2), discrete(domain.get(), 2)};
    // Given c = 0, a is always 0; given c = 1 a and b vary together.
    case_data data;
    // Eight cases with c = 0 and a = 0, while b alternates.
    for (int c = 0; c < 8; ++c) data.states.push_back({0, c % 2, 0});
    // Eight cases with c = 1 and a = b, alternating 0 and 1, so b is fully determined by a.
    for (int c = 0; c < 8; ++c) data.states.push_back({c % 2, c % 2, 1});
    data.counts.assign(data.states.size(), 1.0);
    write_cases(domain.get(), nodes, data);
    _bx_domain_check_cases(domain.get());
    // Table order c, a, b: the set comes first.
    bx_node_t list[] = {nodes[2], nodes[0], nodes[1], nullptr};
    _bx_table_structure* table = _bx_count_cases(list);
    _bx_independence_test test{};
    ASSERT_EQ(0, _bx_do_independence_test(table, nodes[0], nodes[1], &test));
    _bx_free_table(table);
    // Only the c = 1 configuration counts: 1 degree and G = 16 ln 2, as traced in
    // direct_g_squared.
    EXPECT_EQ(1, test.degrees_of_freedom);
    EXPECT_NEAR(2 * 8 * std::log(2.0), test.g_squared, 1e-4);
    // All 16 cases count, including the 8 whose configuration adds no degrees.
    EXPECT_EQ(16.0, test.case_count);

    // No configuration with two values on both sides: p-value 1.
    bx_node_t only_c0[] = {nodes[0], nodes[2], nullptr};
    // The marginal test of a against c over all 16 cases: a takes both values and so does c,
    // giving 1 degree.
    table = _bx_count_cases(only_c0);
    ASSERT_EQ(0, _bx_do_independence_test(table, nodes[0], nodes[2], &test));
    _bx_free_table(table);
    EXPECT_EQ(1, test.degrees_of_freedom);
    // After shrinking to 8 cases only c = 0 remains, so c shows one value and the test has 0
    // degrees and p-value 1.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain.get(), 8));
    // The flags are checked again after the resize, before counting.
    _bx_domain_check_cases(domain.get());
    table = _bx_count_cases(only_c0);
    ASSERT_EQ(0, _bx_do_independence_test(table, nodes[0], nodes[2], &test));
    _bx_free_table(table);
    EXPECT_EQ(0, test.degrees_of_freedom);
    EXPECT_EQ(1.0, test.p_value);
}

// Checks _bx_domain_count_cases on a small table: counts, missing states, flags that are out of
// date, and refused node lists.
TEST(CountCases, ClientTableAndChecks)
{
    domain_ptr domain{bx_new_domain()};
    bx_node_t a = discrete(domain.get(), 2), b = discrete(domain.get(), 3);
    // Case 0 is (a = 1, b = 2) with count 1 and case 1 is the same with count 2. Case 2 has b
    // missing and must not count, so the (1, 2) entry is 3 and the other five entries are 0.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain.get(), 3));
    ASSERT_EQ(0, bx_node_set_case_state(a, 0, 1));
    ASSERT_EQ(0, bx_node_set_case_state(b, 0, 2));
    ASSERT_EQ(0, bx_node_set_case_state(a, 1, 1));
    ASSERT_EQ(0, bx_node_set_case_state(b, 1, 2));
    ASSERT_EQ(0, bx_domain_set_case_count(domain.get(), 1, 2.0));
    ASSERT_EQ(0, bx_node_set_case_state(a, 2, 0));   // b missing
    bx_node_t list[] = {a, b, nullptr};
    _bx_table_structure* table = _bx_domain_count_cases(domain.get(), list);
    ASSERT_NE(nullptr, table);
    // The returned table is a probability table that holds raw counts, and it is freed with
    // bx_table_delete.
    EXPECT_EQ(bx_table_kind_probability, table->kind);
    std::vector<double> entries(table->data, table->data + table->size);
    EXPECT_EQ((std::vector<double>{0, 0, 0, 0, 0, 3}), entries);
    EXPECT_EQ(0, bx_table_delete(table));

    // A flag left from earlier cases is recomputed: case 2 becomes
    // complete after the flags were last set.
    _bx_domain_check_cases(domain.get());
    ASSERT_EQ(0, bx_node_set_case_state(b, 2, 0));
    ASSERT_EQ(0, bx_node_unset_case(a, 0));
    table = _bx_domain_count_cases(domain.get(), list);
    entries.assign(table->data, table->data + table->size);
    EXPECT_EQ((std::vector<double>{1, 0, 0, 0, 0, 2}), entries);
    EXPECT_EQ(0, bx_table_delete(table));

    domain_ptr other{bx_new_domain()};
    bx_node_t foreign = discrete(other.get(), 2);
    bx_node_t continuous = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    // Each list is refused with a usage error: an empty list, a repeated node, a node of another
    // domain, and a continuous node.
    std::vector<std::vector<bx_node_t>> bad{{}, {a, a}, {a, foreign}, {a, continuous}};
    for (auto& nodes : bad) {
        nodes.push_back(nullptr);
        stale_error_code();
        EXPECT_EQ(nullptr, _bx_domain_count_cases(domain.get(), nodes.data()));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // A null domain also gives null.
    EXPECT_EQ(nullptr, _bx_domain_count_cases(nullptr, list));
}

// Checks the p-value of a fresh marginal test on the current cases, against direct_g_squared.
TEST(ProbabilityOfIndependence, FreshTestOnCurrentCases)
{
    domain_ptr domain{bx_new_domain()};
    bx_node_t a = discrete(domain.get(), 2), b = discrete(domain.get(), 2), c = discrete(domain.get(), 2);
    // With no case data the probability of independence is 1.
    EXPECT_EQ(1.0, _bx_compute_probability_of_independence(a, b));   // no case data
    case_data data;
    // a alternates; b equals a except every fifth case, where it is flipped; c marks every third
    // case. All counts are 1, and no flag check is run before the query.
    for (int k = 0; k < 20; ++k) data.states.push_back({k % 2, (k % 5 == 0) ? 1 - k % 2 : k % 2, k % 3 == 0});
    data.counts.assign(20, 1.0);
    write_cases(domain.get(), {a, b, c}, data);
    const double p = _bx_compute_probability_of_independence(a, b);
    EXPECT_NEAR(direct_g_squared(data, {2, 2, 2}, 0, 1, {}).p_value, p, 1e-9);

    // A state missing after the flags were set must not be counted.
    ASSERT_EQ(0, bx_node_unset_case(a, 0));
    data.states[0][0] = -1;
    EXPECT_NEAR(direct_g_squared(data, {2, 2, 2}, 0, 1, {}).p_value, _bx_compute_probability_of_independence(a, b),
                1e-9);

    domain_ptr other{bx_new_domain()};
    bx_node_t foreign = discrete(other.get(), 2);
    bx_node_t continuous = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    // Each pair is refused with -1 and a usage error: the same node twice, a null node, a node of
    // another domain, and a continuous node.
    for (auto [x, y] : std::vector<std::pair<bx_node_t, bx_node_t>>{{a, a}, {nullptr, a}, {a, foreign}, {a, continuous}}) {
        stale_error_code();
        EXPECT_EQ(-1.0, _bx_compute_probability_of_independence(x, y));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
}

// ---------------------------------------------------------------------------
// Test results

TEST(TestResults, StoringLookupAndPublicQueries)
{
    // Checks how test results are stored per pair, how they are looked up and read through the
    // public queries, and when they are dropped.
    domain_ptr domain{bx_new_domain()};
    bx_node_t a = discrete(domain.get(), 2), b = discrete(domain.get(), 2), c = discrete(domain.get(), 2),
              d = discrete(domain.get(), 2);
    stale_error_code();
    // With no stored results at all, the query fails with -1 and a usage error.
    EXPECT_EQ(-1.0, bx_node_get_data_independency(a, b));   // no results
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // The two results differ in their p-values, 0.001 and 0.4, which the public query reads back
    // below.
    _bx_independence_test dependent{nullptr, 1, 20.0, 0.001, 10.0, 0};
    _bx_independence_test independent{nullptr, 1, 0.5, 0.4, 10.0, 0};
    ASSERT_EQ(0, _bx_add_dependency(a, b, nullptr, &dependent));
    bx_node_t set_c[] = {c, nullptr}, set_d[] = {d, nullptr}, set_cd[] = {d, c, nullptr}, set_dc[] = {c, d, nullptr};
    // Stored with the pair reversed; the lookups below find it under (a, b).
    ASSERT_EQ(0, _bx_add_dependency(b, a, set_c, &independent));
    ASSERT_EQ(0, _bx_add_dependency(a, b, set_d, &dependent));
    // Accepted with status 0, but not stored as a new test: the count below stays 3.
    ASSERT_EQ(0, _bx_add_dependency(a, b, set_cd, &independent));   // implied by the test given c
    _bx_test_results* pair = _bx_get_pair(a, b);
    ASSERT_NE(nullptr, pair);
    EXPECT_EQ(3u, pair->test_count);
    EXPECT_EQ(1u, pair->independent_count);
    // The strength reads 20.0, the value given to the dependent results, not 0.5 from the
    // independent one.
    EXPECT_EQ(20.0, pair->strength);
    // The first stored test is the marginal one, with no set.
    EXPECT_EQ(nullptr, pair->tests[0].conditioning_set);
    EXPECT_EQ(&pair->tests[1], _bx_get_test_result(a, b, set_c));
    // No test is stored under {c, d}.
    EXPECT_EQ(nullptr, _bx_get_test_result(a, b, set_dc));
    // The lookup ignores pair order, and a null set finds the marginal test.
    EXPECT_EQ(&pair->tests[0], _bx_get_test_result(b, a, nullptr));
    // One independent verdict makes the pair neither connected nor open.
    EXPECT_FALSE(_bx_nodes_are_connected(a, b));
    EXPECT_FALSE(_bx_is_open(a, b));
    // An untested pair stays open but is not connected.
    EXPECT_TRUE(_bx_is_open(a, c));      // untested pairs stay open
    EXPECT_FALSE(_bx_nodes_are_connected(a, c));

    // Reads 0.001, the p-value of the dependent results.
    EXPECT_EQ(0.001, bx_node_get_data_independency(b, a));
    // Once a domain holds results, an untested pair reads 1.0 rather than the -1 seen with no
    // results.
    EXPECT_EQ(1.0, bx_node_get_data_independency(c, d));
    EXPECT_EQ(0, bx_domain_set_significance_level(domain.get(), 0.5));
    EXPECT_EQ(0.5, bx_domain_get_significance_level(domain.get()));
    // Changing the level does not re-judge verdicts already stored.
    EXPECT_EQ(1u, pair->independent_count);   // stored verdicts keep their level

    // A node added or deleted drops the results.
    bx_node_t e = discrete(domain.get(), 2);
    // Creating node e cleared the results.
    EXPECT_EQ(nullptr, domain->test_results);
    ASSERT_EQ(0, _bx_add_dependency(a, e, nullptr, &dependent));
    // Deleting a node clears the results too, even though e's result was added after the earlier
    // clearing.
    ASSERT_EQ(0, bx_node_delete(b));
    EXPECT_EQ(nullptr, domain->test_results);

    // The level must lie strictly between 0 and 1, and NaN is refused; each refusal leaves 0.5 in
    // place.
    for (double alpha : {0.0, 1.0, -0.1, std::nan("")}) {
        EXPECT_EQ(bx_error_usage, bx_domain_set_significance_level(domain.get(), alpha));
        EXPECT_EQ(0.5, bx_domain_get_significance_level(domain.get()));
    }
    EXPECT_EQ(bx_error_usage, bx_domain_set_significance_level(nullptr, 0.1));
    // A null domain reads -1.
    EXPECT_EQ(-1.0, bx_domain_get_significance_level(nullptr));
    EXPECT_EQ(-1.0, bx_node_get_data_independency(a, a));
    EXPECT_EQ(-1.0, bx_node_get_data_independency(a, nullptr));
}

// ---------------------------------------------------------------------------
// PC learning

// Learns from the DAG's exact distribution with the nodes made in the
// order given, and compares skeleton and v-structures with the DAG's.
void expect_pc_recovers(const random_dag& dag, const std::vector<size_t>& order)
{
    // Only skeleton and v-structures are compared, because DAGs with the same skeleton and
    // v-structures are Markov equivalent and the data cannot tell them apart.
    domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes = make_nodes(domain.get(), dag, order);
    // Scale 1e6 matches the scale faithful_dag checked, so every dependence the DAG leaves has a
    // p-value below 1e-4.
    bx::test::write_exact_cases(domain.get(), nodes, dag, 1e6);
    ASSERT_EQ(0, bx_domain_learn_structure(domain.get()));
    auto parents = bx::test::learned_parents(nodes);
    EXPECT_EQ(bx::test::skeleton(dag.parents), bx::test::skeleton(parents));
    EXPECT_EQ(bx::test::v_structures(dag.parents), bx::test::v_structures(parents));
}

using bx::test::faithful_dag;

TEST(PcLearning, RecoversSkeletonAndVStructuresOfRandomDags)
{
    std::mt19937 rng(2024);
    // Sixty rounds cycling n from 3 to 8. A shuffled creation order checks that the result does
    // not depend on the domain's node order.
    for (int round = 0; round < 60; ++round) {
        size_t n = 3 + round % 6;
        random_dag dag = faithful_dag(rng, n, 0.45);
        std::vector<size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        SCOPED_TRACE(round);
        expect_pc_recovers(dag, order);
    }
}

// Tries all 24 creation orders for each of six four-node DAGs.
TEST(PcLearning, FourNodesInEveryCreationOrder)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 6; ++round) {
        random_dag dag = faithful_dag(rng, 4, 0.6);
        std::vector<size_t> order{0, 1, 2, 3};
        do {
            SCOPED_TRACE(round);
            expect_pc_recovers(dag, order);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// a -> c <- b with a and b independent.
random_dag collider_dag()
{
    random_dag dag;
    dag.states = {2, 2, 2};
    dag.parents = {{}, {}, {0, 1}};
    // Node 2's table has four rows, one per configuration of (X0, X1), first parent most
    // significant, and two states per row.
    dag.tables = {{0.3, 0.7}, {0.6, 0.4}, {0.9, 0.1, 0.2, 0.8, 0.3, 0.7, 0.95, 0.05}};
    return dag;
}

// Learns the domain's structure and returns what the run logged.
std::string learn_with_log(bx_domain_t domain)
{
    // The capture is attached only for this run and detached before it is destroyed at return.
    bx::test::log_capture log;
    EXPECT_EQ(0, bx_domain_set_log_file(domain, log.stream()));
    EXPECT_EQ(0, bx_domain_learn_structure(domain));
    std::string text = log.text();
    EXPECT_EQ(0, bx_domain_set_log_file(domain, nullptr));
    return text;
}

TEST(PcLearning, ColliderLog)
{
    domain_ptr domain{bx_new_domain()};
    random_dag dag = collider_dag();
    // The checks below index nodes by DAG node, whatever the creation order.
    std::vector<bx_node_t> nodes = make_nodes(domain.get(), dag, {2, 1, 0});   // domain order X0, X1, X2
    // A scale of 1e4 suffices here: the checks below need the two links clearly below 0.05 and X0
    // and X1 clearly above it.
    bx::test::write_exact_cases(domain.get(), nodes, dag, 1e4);
    // Two of the three pairs stay linked. The collider orients both edges, so the
    // derived-direction and completion sections log nothing.
    EXPECT_EQ("\nIdentifying skeleton:\n"
              "2 edges out of 3\n"
              "\nIdentifying colliders:\n"
              "R0: X0 -> X2 <- X1\n"
              "\nPDAG has an admissible DAG extension.\n"
              "\nIdentifying derived directions:\n"
              "\nCompleting orientation:\n",
              learn_with_log(domain.get()));
    EXPECT_EQ(bx::test::edge_set({{0, 2}, {1, 2}}), bx::test::skeleton(bx::test::learned_parents(nodes)));
    // The collider is written (low, middle, high): X0 -> X2 <- X1.
    EXPECT_EQ(bx::test::collider_set({{0, 2, 1}}), bx::test::v_structures(bx::test::learned_parents(nodes)));
    // The linked pair X0, X2 reads a p-value below 0.05; the independent pair X0, X1 reads one
    // above it.
    EXPECT_LT(bx_node_get_data_independency(nodes[0], nodes[2]), 0.05);
    EXPECT_GT(bx_node_get_data_independency(nodes[0], nodes[1]), 0.05);
}

TEST(PcLearning, RuleAndCompletionLog)
{
    // X0 -> X2 <- X1, X2 -> X3 -> X4: the collider at X2, then R1 orients
    // X2 -> X3 and X3 -> X4; nothing is left to complete.
    random_dag dag;
    dag.states = {2, 2, 2, 2, 2};
    dag.parents = {{}, {}, {0, 1}, {2}, {3}};
    dag.tables = {{0.3, 0.7}, {0.6, 0.4}, {0.9, 0.1, 0.2, 0.8, 0.3, 0.7, 0.95, 0.05},
                  {0.85, 0.15, 0.1, 0.9}, {0.8, 0.2, 0.25, 0.75}};
    domain_ptr domain{bx_new_domain()};
    // Reversed creation gives domain order X0 to X4, which fixes the order of the log lines.
    std::vector<bx_node_t> nodes = make_nodes(domain.get(), dag, {4, 3, 2, 1, 0});
    bx::test::write_exact_cases(domain.get(), nodes, dag, 1e6);
    // 4 links out of the 10 pairs of five nodes. R1 then chains from the collider at X2 down to
    // X4.
    EXPECT_EQ("\nIdentifying skeleton:\n"
              "4 edges out of 10\n"
              "\nIdentifying colliders:\n"
              "R0: X0 -> X2 <- X1\n"
              "\nPDAG has an admissible DAG extension.\n"
              "\nIdentifying derived directions:\n"
              "R1: X1 -> X2 - X3 => X2 -> X3\n"
              "R1: X2 -> X3 - X4 => X3 -> X4\n"
              "\nCompleting orientation:\n",
              learn_with_log(domain.get()));
    // Every edge here is compelled, so the full parent lists match the DAG's, not only the
    // equivalence class.
    EXPECT_EQ(dag.parents, bx::test::learned_parents(nodes));

    // A chain alone is completed by table size, the endpoint with fewer
    // undirected edges the child: X0 - X1 - X2 gives X1 -> X0, then R1 does
    // not apply and X2 -> X1 follows (equal sizes and counts: the first
    // vertex becomes the child).
    random_dag chain;
    chain.states = {2, 2, 2};
    chain.parents = {{}, {0}, {1}};
    chain.tables = {{0.3, 0.7}, {0.85, 0.15, 0.1, 0.9}, {0.8, 0.2, 0.25, 0.75}};
    domain_ptr chained{bx_new_domain()};
    // A chain has no collider, so R0 and R1 orient nothing and completion decides every edge.
    std::vector<bx_node_t> chain_nodes = make_nodes(chained.get(), chain, {2, 1, 0});
    bx::test::write_exact_cases(chained.get(), chain_nodes, chain, 1e6);
    const std::string text = learn_with_log(chained.get());
    // Searched as a substring, and the whole log is printed on failure.
    EXPECT_NE(std::string::npos, text.find("\nCompleting orientation:\nX1 -> X0\nX2 -> X1\n")) << text;
    // The learned chain points X2 -> X1 -> X0, the reverse of the DAG's. This is equivalent, since
    // no v-structure is formed.
    EXPECT_EQ((std::vector<std::vector<size_t>>{{1}, {2}, {}}), bx::test::learned_parents(chain_nodes));
}

TEST(PcLearning, ConstraintsDecideWhatTheDataCannot)
{
    domain_ptr domain{bx_new_domain()};
    random_dag dag = collider_dag();
    std::vector<bx_node_t> nodes = make_nodes(domain.get(), dag, {0, 1, 2});
    bx::test::write_exact_cases(domain.get(), nodes, dag, 1e4);
    // X0 and X1 are independent, yet required X1 -> X0; X0 - X2 forbidden.
    ASSERT_EQ(0, bx_node_set_edge_constraint(nodes[1], nodes[0], bx_edge_constraint_forward_edge_required));
    ASSERT_EQ(0, bx_node_set_edge_constraint(nodes[0], nodes[2], bx_edge_constraint_edge_forbidden));
    // learn_with_log already expects status 0, so both constraints are honoured in a successful
    // run.
    const std::string text = learn_with_log(domain.get());
    EXPECT_NE(std::string::npos, text.find("X1 -> X0 (constraint)\n")) << text;
    auto parents = bx::test::learned_parents(nodes);
    // X0's only parent is X1: the required link is kept despite the independence, and the
    // forbidden X0 - X2 link is gone.
    EXPECT_EQ((std::vector<size_t>{1}), parents[0]);
    // The remaining links are X0 - X1 and X1 - X2; the data's X0 - X2 dependence is not moved onto
    // another pair.
    EXPECT_EQ(bx::test::edge_set({{0, 1}, {1, 2}}), bx::test::skeleton(parents));
}

TEST(PcLearning, UsageNothingToTestAndFailures)
{
    domain_ptr domain{bx_new_domain()};
    bx_node_t a = discrete(domain.get(), 2), b = discrete(domain.get(), 2);
    EXPECT_EQ(bx_error_usage, bx_domain_learn_structure(nullptr));
    // With no case data the run succeeds and adds no link.
    EXPECT_EQ(0, bx_domain_learn_structure(domain.get()));   // no case data: nothing learned
    EXPECT_EQ(nullptr, bx_node_get_parents(a)[0]);
    ASSERT_EQ(0, bx_node_add_parent(a, b));
    // A domain that already has a link is refused, and the link is removed again afterwards.
    EXPECT_EQ(bx_error_usage, bx_domain_learn_structure(domain.get()));
    ASSERT_EQ(0, bx_node_remove_parent(a, b));
    bx_node_t x = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    // A continuous node makes both PC learning and Chow-Liu learning refuse the domain. The node
    // is deleted afterwards.
    EXPECT_EQ(bx_error_usage, bx_domain_learn_structure(domain.get()));
    EXPECT_EQ(bx_error_usage, bx_domain_learn_chow_liu_tree(domain.get(), a, nullptr));
    ASSERT_EQ(0, bx_node_delete(x));

    // A failed log write fails the run with io and adds no link.
    random_dag dag = collider_dag();
    domain_ptr learned{bx_new_domain()};
    std::vector<bx_node_t> nodes = make_nodes(learned.get(), dag, {0, 1, 2});
    bx::test::write_exact_cases(learned.get(), nodes, dag, 1e4);
    // A log stream whose writes fail: the run reports io, and neither a link nor a stored result
    // is left.
    bx::test::failing_log broken;
    ASSERT_EQ(0, bx_domain_set_log_file(learned.get(), broken.stream()));
    EXPECT_EQ(bx_error_io, bx_domain_learn_structure(learned.get()));
    EXPECT_EQ(bx::test::edge_set{}, bx::test::skeleton(bx::test::learned_parents(nodes)));
    EXPECT_EQ(nullptr, learned->test_results);
}

TEST(PcLearning, AllocationFailuresLeaveNoLinks)
{
    random_dag dag = collider_dag();
    domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes = make_nodes(domain.get(), dag, {0, 1, 2});
    bx::test::write_exact_cases(domain.get(), nodes, dag, 1e4);
    int failures = 0;
    // n grows until the run succeeds. Failure injection is reset with -1 right after each run,
    // before the checks, so the checks' own allocations are unaffected.
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        bx_status_t result = bx_domain_learn_structure(domain.get());
        bx::detail::fail_allocation_after(-1);
        if (result == 0) break;
        ++failures;
        // Each failing run must report no_memory, add no link and leave no stored results.
        EXPECT_EQ(bx_error_no_memory, result);
        EXPECT_EQ(bx::test::edge_set{}, bx::test::skeleton(bx::test::learned_parents(nodes)));
        EXPECT_EQ(nullptr, domain->test_results);
    }
    // More than ten distinct failure points were reached before the run completed.
    EXPECT_GT(failures, 10);
    // The final successful run yields the collider's skeleton.
    EXPECT_EQ(bx::test::edge_set({{0, 2}, {1, 2}}), bx::test::skeleton(bx::test::learned_parents(nodes)));
}

// ---------------------------------------------------------------------------
// Chow-Liu and TAN

// Mutual information of two DAG nodes, given a third when target is set,
// from the joint distribution.
double information(const random_dag& dag, size_t a, size_t b, std::optional<size_t> target)
{
    // Enumerates every configuration like an odometer, last node fastest, as write_exact_cases
    // does.
    size_t total = 1;
    for (size_t s : dag.states) total *= s;
    std::map<std::tuple<size_t, size_t, size_t>, double> joint;
    std::vector<size_t> x(dag.states.size(), 0);
    for (size_t c = 0; c < total; ++c) {
        // Without a target the third key is always 0, so the sum below reduces to plain mutual
        // information.
        joint[{x[a], x[b], target ? x[*target] : 0}] += bx::test::joint_probability(dag, x);
        for (size_t v = x.size(); v-- > 0;) {
            if (++x[v] < dag.states[v]) break;
            x[v] = 0;
        }
    }
    // The marginals of (a, t), (b, t) and t, taken from the joint.
    std::map<std::pair<size_t, size_t>, double> pa, pb;
    std::map<size_t, double> pt;
    for (auto& [k, p] : joint) {
        auto [i, j, t] = k;
        pa[{i, t}] += p;
        pb[{j, t}] += p;
        pt[t] += p;
    }
    double mi = 0.0;
    for (auto& [k, p] : joint) {
        auto [i, j, t] = k;
        // I(a; b | t) = sum p ln(p p(t) / (p(a, t) p(b, t))). Zero cells are skipped, since 0 ln 0
        // is 0.
        if (p > 0) mi += p * std::log(p * pt[t] / (pa[{i, t}] * pb[{j, t}]));
    }
    return mi;
}

// Kruskal's maximum spanning tree over the nodes other than the target,
// directed away from the root: the parent of each node (or none).
std::vector<std::optional<size_t>> kruskal_tree(const random_dag& dag, size_t root, std::optional<size_t> target)
{
    const size_t n = dag.states.size();
    std::vector<std::tuple<double, size_t, size_t>> edges;
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a + 1; b < n; ++b)
            if (a != target && b != target) edges.push_back({information(dag, a, b, target), a, b});
    // Weights are sorted descending. The sort is not stable, so equal weights would make the tree
    // depend on the sort; distinct_weights_dag rules that out.
    std::sort(edges.begin(), edges.end(), [](auto& x, auto& y) { return std::get<0>(x) > std::get<0>(y); });
    std::vector<size_t> component(n);
    std::iota(component.begin(), component.end(), 0);
    // Union-find with path compression, written as a recursive std::function so the lambda can
    // call itself.
    std::function<size_t(size_t)> find = [&](size_t v) { return component[v] == v ? v : component[v] = find(component[v]); };
    std::vector<std::vector<size_t>> adjacent(n);
    // An edge is kept only when it joins two components, which yields a maximum spanning tree over
    // the non-target nodes.
    for (auto& [w, a, b] : edges)
        if (find(a) != find(b)) {
            component[find(a)] = find(b);
            adjacent[a].push_back(b);
            adjacent[b].push_back(a);
        }
    // A depth-first walk from the root sets each reached node's parent. The root, and the target,
    // which has no edges, keep no parent.
    std::vector<std::optional<size_t>> parent(n);
    std::vector<size_t> stack{root};
    std::vector<bool> seen(n, false);
    seen[root] = true;
    while (!stack.empty()) {
        size_t v = stack.back();
        stack.pop_back();
        for (size_t w : adjacent[v])
            if (!seen[w]) {
                seen[w] = true;
                parent[w] = v;
                stack.push_back(w);
            }
    }
    return parent;
}

// A random DAG whose pair weights differ clearly from each other.
random_dag distinct_weights_dag(std::mt19937& rng, size_t n, std::optional<size_t> target)
{
    // Redraws until consecutive sorted weights differ by more than 1e-4, so the maximum tree is
    // unique and rounding cannot change which edge wins.
    for (;;) {
        // In-degree up to 2 and link chance 0.6.
        random_dag dag = bx::test::make_random_dag(rng, n, 2, 0.6);
        std::vector<double> weights;
        for (size_t a = 0; a < n; ++a)
            for (size_t b = a + 1; b < n; ++b)
                if (a != target && b != target) weights.push_back(information(dag, a, b, target));
        std::sort(weights.begin(), weights.end());
        bool distinct = true;
        for (size_t i = 1; i < weights.size(); ++i) distinct = distinct && weights[i] - weights[i - 1] > 1e-4;
        if (distinct) return dag;
    }
}

TEST(ChowLiu, TreesEqualKruskalOfMutualInformation)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
        // n runs from 4 to 7. Odd rounds add a target, which makes the result a TAN tree.
        const size_t n = 4 + round % 4;
        const size_t root = rng() % n;
        std::optional<size_t> target;
        // The offset is 1 to n - 1 from the root, so the target is never the root.
        if (round % 2) target = (root + 1 + rng() % (n - 1)) % n;
        random_dag dag = distinct_weights_dag(rng, n, target);
        SCOPED_TRACE(round);
        domain_ptr domain{bx_new_domain()};
        std::vector<size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<bx_node_t> nodes = make_nodes(domain.get(), dag, order);
        bx::test::write_exact_cases(domain.get(), nodes, dag, 1e6);
        // Scale 1e6 so that the weights the library estimates from counts follow the exact ones
        // closely.
        ASSERT_EQ(0, bx_domain_learn_chow_liu_tree(domain.get(), nodes[root], target ? nodes[*target] : nullptr));
        auto parents = bx::test::learned_parents(nodes);
        auto expected = kruskal_tree(dag, root, target);
        for (size_t v = 0; v < n; ++v) {
            std::vector<size_t> want;
            // Each node's expected parents are its tree parent and, for every node but the target
            // itself, the target.
            if (expected[v]) want.push_back(*expected[v]);
            if (target && v != *target) want.push_back(*target);
            std::vector<size_t> got = parents[v];
            // Both lists are sorted, so only membership is compared.
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(want, got) << "node " << v;
        }
    }
}

TEST(ChowLiu, EqualWeightsKeepTheFirstCandidate)
{
    // Four copies of one variable: every weight is equal, so every node
    // keeps the root as its parent.
    domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes;
    for (int v = 0; v < 4; ++v) nodes.push_back(discrete(domain.get(), 2));
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain.get(), 10));
    // All four nodes share one state sequence, 1 in cases 0, 3, 6 and 9, so every pair has the
    // same weight.
    for (size_t c = 0; c < 10; ++c)
        for (bx_node_t node : nodes) ASSERT_EQ(0, bx_node_set_case_state(node, c, c % 3 == 0));
    ASSERT_EQ(0, bx_domain_learn_chow_liu_tree(domain.get(), nodes[1], nullptr));
    // Root nodes[1]: each other node hangs from the root, the first candidate, rather than from
    // another copy.
    EXPECT_EQ((std::vector<std::vector<size_t>>{{1}, {}, {1}, {1}}), bx::test::learned_parents(nodes));

    // A node without case data hangs from the root.
    domain_ptr sparse{bx_new_domain()};
    bx_node_t a = discrete(sparse.get(), 2), b = discrete(sparse.get(), 2), c = discrete(sparse.get(), 2);
    ASSERT_EQ(0, bx_domain_set_number_of_cases(sparse.get(), 10));
    for (size_t k = 0; k < 10; ++k) {
        ASSERT_EQ(0, bx_node_set_case_state(a, k, k % 2));
        ASSERT_EQ(0, bx_node_set_case_state(b, k, k % 2));
    }
    ASSERT_EQ(0, bx_domain_learn_chow_liu_tree(sparse.get(), a, nullptr));
    // c has no case data, yet it still receives a parent, the root a; b joins a through its copied
    // data.
    EXPECT_EQ((std::vector<std::vector<size_t>>{{}, {0}, {0}}), bx::test::learned_parents({a, b, c}));
}

TEST(ChowLiu, UsageAndFailedLinks)
{
    domain_ptr domain{bx_new_domain()}, other{bx_new_domain()};
    bx_node_t a = discrete(domain.get(), 2), b = discrete(domain.get(), 2), single = discrete(domain.get(), 1);
    bx_node_t foreign = discrete(other.get(), 2);
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain.get(), 2));
    // a is set only in case 0 and b only in case 1; the learned tree still links all three nodes.
    ASSERT_EQ(0, bx_node_set_case_state(a, 0, 1));
    ASSERT_EQ(0, bx_node_set_case_state(b, 1, 1));
    struct Case {
        bx_domain_t domain;
        bx_node_t root, target;
    } const cases[] = {
        {nullptr, a, nullptr}, {domain.get(), nullptr, nullptr}, {domain.get(), foreign, nullptr},
        {domain.get(), a, a},  {domain.get(), a, foreign},       {domain.get(), a, single},
    };
    for (const Case& k : cases) {
        stale_error_code();
        EXPECT_EQ(bx_error_usage, bx_domain_learn_chow_liu_tree(k.domain, k.root, k.target));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }

    // A failure anywhere removes every link the call added.
    int failures = 0;
    // The same failure loop as for PC learning: every failed run reports no_memory and leaves no
    // link among the three nodes.
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        bx_status_t result = bx_domain_learn_chow_liu_tree(domain.get(), a, b);
        bx::detail::fail_allocation_after(-1);
        if (result == 0) break;
        ++failures;
        EXPECT_EQ(bx_error_no_memory, result);
        EXPECT_EQ(bx::test::edge_set{}, bx::test::skeleton(bx::test::learned_parents({a, b, single})));
    }
    // More than three failure points before success.
    EXPECT_GT(failures, 3);
    // The target is a parent of all; the single-state node hangs from the root.
    EXPECT_EQ((std::vector<std::vector<size_t>>{{1}, {}, {0, 1}}), bx::test::learned_parents({a, b, single}));
}

// ---------------------------------------------------------------------------
// Test schedule

// n binary nodes with random complete cases.
std::vector<bx_node_t> random_nodes(bx_domain_t domain, size_t n, size_t cases, std::mt19937& rng)
{
    // Binary nodes with uniform random states and no missing values.
    std::vector<bx_node_t> nodes;
    for (size_t v = 0; v < n; ++v) nodes.push_back(discrete(domain, 2));
    EXPECT_EQ(0, bx_domain_set_number_of_cases(domain, cases));
    for (size_t c = 0; c < cases; ++c)
        for (bx_node_t node : nodes) EXPECT_EQ(0, bx_node_set_case_state(node, c, rng() % 2));
    return nodes;
}

// Checks how many passes over the cases the marginal tests take when nodes are grouped into count
// tables, and that each pair is tested once.
TEST(Schedule, DesignsCountEveryPairOnce)
{
    std::mt19937 rng(5);
    // n design nodes: the blocks of the cyclic design (at most one table per
    // shift and base block), every pair tested once.
    struct Case {
        size_t n;
        // The upper bound on passes the run may take for n nodes.
        size_t max_passes;
    } const cases[] = {{21, 21}, {22, 31}, {31, 31}, {57, 57}, {91, 273}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.n);
        domain_ptr domain{bx_new_domain()};
        std::vector<bx_node_t> nodes = random_nodes(domain.get(), k.n, 12, rng);
        const size_t before = _bx_count_passes();
        // With 0 as the second argument each stored pair holds exactly one test, the marginal one,
        // as the loop checks.
        ASSERT_EQ(0, _bx_domain_learn_dependencies(domain.get(), 0));
        const size_t passes = _bx_count_passes() - before;
        EXPECT_LE(passes, k.max_passes);
        // The lower bound is 21 for n = 21, and only at least one pass for the other sizes.
        EXPECT_GE(passes, k.n == 21 ? 21u : 1u);
        for (size_t i = 0; i < domain->test_result_count; ++i) ASSERT_EQ(1u, domain->test_results[i].test_count);
    }

    // Beyond the design, and for a node with a missing value, pairs are
    // counted one by one.
    domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes = random_nodes(domain.get(), 21, 12, rng);
    // Node 3 has no state in case 5, so its pairs count 11 cases while other pairs count 12.
    ASSERT_EQ(0, bx_node_unset_case(nodes[3], 5));
    const size_t before = _bx_count_passes();
    ASSERT_EQ(0, _bx_domain_learn_dependencies(domain.get(), 0));
    // The design's 21 passes at most, plus one pass for each of the 20 pairs involving node 3.
    EXPECT_LE(_bx_count_passes() - before, 21u + 20u);
    for (size_t i = 0; i < domain->test_result_count; ++i) ASSERT_EQ(1u, domain->test_results[i].test_count);
    EXPECT_EQ(11.0, _bx_get_pair(nodes[3], nodes[4])->tests[0].case_count);
    EXPECT_EQ(12.0, _bx_get_pair(nodes[2], nodes[4])->tests[0].case_count);
}

TEST(Schedule, AllocationFailuresFreeTheResults)
{
    // Enough cases for the heuristic pass (groups of up to five binary
    // nodes need 320 cases) and tests given growing sets.
    std::mt19937 rng(31);
    // Six nodes with a link chance of 0.5; faithful_dag redraws until every dependence is clear.
    random_dag dag = faithful_dag(rng, 6, 0.5);
    domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes = make_nodes(domain.get(), dag, {0, 1, 2, 3, 4, 5});
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain.get(), 600));
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Ancestral sampling: parents come before children in index order, so x[u] is set before any
    // child reads it.
    for (size_t c = 0; c < 600; ++c) {
        std::vector<size_t> x(6);
        for (size_t v = 0; v < 6; ++v) {
            size_t row = 0;
            for (size_t u : dag.parents[v]) row = row * dag.states[u] + x[u];
            double u = uniform(rng);
            while (x[v] + 1 < dag.states[v] && (u -= dag.tables[v][row * dag.states[v] + x[v]]) > 0) ++x[v];
            ASSERT_EQ(0, bx_node_set_case_state(nodes[v], c, x[v]));
        }
    }
    int failures = 0;
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        // With 3 as the second argument the run also stores conditional tests; every failure must
        // leave no results.
        bx_status_t result = _bx_domain_learn_dependencies(domain.get(), 3);
        bx::detail::fail_allocation_after(-1);
        if (result == 0) break;
        ++failures;
        ASSERT_EQ(bx_error_no_memory, result);
        // ASSERT stops the test at the first broken failure, rather than repeating the report for
        // every later n.
        ASSERT_EQ(nullptr, domain->test_results);
    }
    EXPECT_GT(failures, 50);
    // test_count - 1 counts the tests after the marginal one, so a positive sum shows some
    // conditional test was stored.
    size_t conditional = 0;
    for (size_t i = 0; i < domain->test_result_count; ++i) conditional += domain->test_results[i].test_count - 1;
    EXPECT_GT(conditional, 0u);
}

TEST(Schedule, ConstrainedPairsGetOnlyTheirMarginalTest)
{
    std::mt19937 rng(8);
    domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes = random_nodes(domain.get(), 5, 400, rng);
    // One pair required, one forbidden, and one with only the backward direction forbidden.
    ASSERT_EQ(0, bx_node_set_edge_constraint(nodes[0], nodes[1], bx_edge_constraint_edge_required));
    ASSERT_EQ(0, bx_node_set_edge_constraint(nodes[2], nodes[3], bx_edge_constraint_edge_forbidden));
    ASSERT_EQ(0, bx_node_set_edge_constraint(nodes[3], nodes[4], bx_edge_constraint_backward_edge_forbidden));
    ASSERT_EQ(0, _bx_domain_learn_dependencies(domain.get(), 3));
    // Required and forbidden pairs keep their single marginal test even at level 3.
    EXPECT_EQ(1u, _bx_get_pair(nodes[0], nodes[1])->test_count);
    EXPECT_EQ(1u, _bx_get_pair(nodes[2], nodes[3])->test_count);
    EXPECT_EQ(bx_edge_constraint_edge_forbidden, _bx_get_pair(nodes[2], nodes[3])->constraint);
    // The code as seen from the newer node of the pair.
    EXPECT_EQ(bx_edge_constraint_forward_edge_forbidden, _bx_get_pair(nodes[3], nodes[4])->constraint);
    // The required pair is connected and the forbidden pair is not, whatever their tests show.
    EXPECT_TRUE(_bx_nodes_are_connected(nodes[0], nodes[1]));
    EXPECT_FALSE(_bx_nodes_are_connected(nodes[2], nodes[3]));

    // A domain with a node of another kind is refused.
    bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    // Adding a continuous node makes the whole domain refused.
    EXPECT_EQ(bx_error_usage, _bx_domain_learn_dependencies(domain.get(), 3));
}

}  // namespace
