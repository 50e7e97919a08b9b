// tests/tables/algebra_test.cpp: multiplication, addition, division and sum,
// max, fast-retraction and contraction marginalization, checked against a
// naive reference that loops over every configuration of the big table, on
// random table shapes from a fixed seed; and the same operations split over
// eight worker threads compared with a run in one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "tables/tables.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

// Relative tolerance of a sum accumulated in double and rounded once into
// the number type.
constexpr double kTol = 4 * std::numeric_limits<bx_number_t>::epsilon();

struct Domain : bx::test::test_domain {
    bx_table_t table(std::vector<bx_node_t> nodes, bx_table_kind_t kind = bx_table_kind_probability)
    {
        return make_table(std::move(nodes), kind, bx_table_role_internal, 1);
    }
};

// The states of `of` (a sub-list of `nodes`) within a configuration of nodes.
size_t index_of(const std::vector<bx_node_t>& of, const std::vector<bx_node_t>& nodes,
                const std::vector<size_t>& states)
{
    size_t index = 0;
    for (bx_node_t node : of) {
        size_t p = std::find(nodes.begin(), nodes.end(), node) - nodes.begin();
        index = index * bx_node_get_number_of_states(node) + states[p];
    }
    return index;
}

// Calls visit(big index, states) for every configuration of nodes, in index
// order.
template <class Visit>
void for_each_configuration(const std::vector<bx_node_t>& nodes, Visit visit)
{
    std::vector<size_t> states(nodes.size(), 0);
    for (size_t index = 0;; ++index) {
        visit(index, states);
        size_t i = nodes.size();
        while (i > 0 && ++states[i - 1] == bx_node_get_number_of_states(nodes[i - 1])) states[--i] = 0;
        if (i == 0) return;
    }
}

// A random pair: a big table over 1 to 6 nodes of 1 to 4 states (in random
// order), a small table over a random subset of them in another random
// order.
struct RandomPair {
    std::vector<bx_node_t> big_nodes, small_nodes;
    bx_table_t big, small;

    RandomPair(Domain& d, std::mt19937& generator, bool signed_values = false)
    {
        const size_t count = 1 + generator() % 6;
        for (size_t i = 0; i < count; ++i) big_nodes.push_back(d.discrete(1 + generator() % 4));
        for (bx_node_t node : big_nodes)
            if (generator() % 2) small_nodes.push_back(node);
        std::shuffle(small_nodes.begin(), small_nodes.end(), generator);
        big = d.table(big_nodes);
        small = d.table(small_nodes);
        fill(big, generator, signed_values);
        fill(small, generator, signed_values);
    }

    // A pair over given nodes, filled at random.
    RandomPair(Domain& d, std::mt19937& generator, std::vector<bx_node_t> big_list, std::vector<bx_node_t> small_list)
        : big_nodes(std::move(big_list)), small_nodes(std::move(small_list))
    {
        big = d.table(big_nodes);
        small = d.table(small_nodes);
        fill(big, generator, false);
        fill(small, generator, false);
    }

    static void fill(bx_table_t table, std::mt19937& generator, bool signed_values)
    {
        std::uniform_real_distribution<double> uniform(signed_values ? -1.0 : 0.0, 1.0);
        for (size_t i = 0; i < table->size; ++i) {
            const unsigned pick = generator() % 8;
            table->data[i] = pick == 0 ? bx_number_t(0) : static_cast<bx_number_t>(uniform(generator));
        }
    }

    std::vector<bx_number_t> data(bx_table_t table) const { return {table->data, table->data + table->size}; }
};

// The results of every operation on one pair, for comparing runs.
struct Results {
    std::vector<bx_number_t> product, sum_table, quotient, copy;
    std::vector<double> sum, weighted_sum, contraction;
    std::vector<bx_number_t> max, weighted_max;
};

std::vector<double> buffer_doubles(bx_domain_t domain, size_t n)
{
    const double* buffer = static_cast<const double*>(domain->scratch);
    return {buffer, buffer + n};
}

std::vector<bx_number_t> buffer_numbers(bx_domain_t domain, size_t n)
{
    const bx_number_t* buffer = static_cast<const bx_number_t*>(domain->scratch);
    return {buffer, buffer + n};
}

// Gives each node with an index in `weighted` an evidence table whose
// findings are random weights, so that fast retraction weighs its states.
void set_random_findings(Domain& d, const std::vector<bx_node_t>& nodes, std::mt19937& generator)
{
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (bx_node_t node : nodes) {
        if (generator() % 2) continue;
        bx_table_t evidence = d.table({node});
        evidence->role = bx_table_role_evidence;
        for (size_t s = 0; s < evidence->size; ++s) evidence->data[s] = static_cast<bx_number_t>(uniform(generator));
        node->discrete.evidence_table = evidence;
    }
}

double finding(bx_node_t node, size_t state)
{
    const _bx_table_structure* evidence = node->discrete.evidence_table;
    return evidence && _bx_node_evidence_is_propagated(node) ? static_cast<double>(evidence->data[state]) : 1.0;
}

// Runs every operation on copies of the pair's data and collects the results.
Results run_all(Domain& d, RandomPair& pair)
{
    Results r;
    const std::vector<bx_number_t> big_data = pair.data(pair.big), small_data = pair.data(pair.small);
    auto restore = [&] { std::copy(big_data.begin(), big_data.end(), pair.big->data); };
    const size_t n = pair.small->size;

    EXPECT_EQ(0, _bx_combine_tables(pair.big, pair.small));
    r.product = pair.data(pair.big);
    restore();

    pair.big->kind = bx_table_kind_utility;
    EXPECT_EQ(0, _bx_combine_tables(pair.big, pair.small));
    r.sum_table = pair.data(pair.big);
    pair.big->kind = bx_table_kind_probability;
    restore();

    EXPECT_EQ(0, _bx_divide_tables(pair.big, pair.small));
    r.quotient = pair.data(pair.big);
    restore();

    _bx_control_structure* control = _bx_create_control(pair.big, nullptr, pair.small, nullptr);
    EXPECT_NE(nullptr, control);
    EXPECT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_normal, 0));
    r.sum = buffer_doubles(d.domain, n);
    EXPECT_EQ(0, _bx_marginalize(control, bx_equilibrium_max, bx_evidence_mode_normal, 0));
    r.max = buffer_numbers(d.domain, n);
    EXPECT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_fast_retraction, 0));
    r.weighted_sum = buffer_doubles(d.domain, n);
    EXPECT_EQ(0, _bx_marginalize(control, bx_equilibrium_max, bx_evidence_mode_fast_retraction, 0));
    r.weighted_max = buffer_numbers(d.domain, n);
    _bx_free_control(control);

    // Contraction: the big pair is (big, utilities = big's data reversed).
    bx_table_t utility = d.table(pair.big_nodes, bx_table_kind_utility);
    std::reverse_copy(big_data.begin(), big_data.end(), utility->data);
    control = _bx_create_control(pair.big, utility, pair.small, nullptr);
    EXPECT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_normal, 0));
    r.contraction = buffer_doubles(d.domain, 2 * n);
    _bx_free_control(control);
    _bx_free_table(utility);

    std::vector<bx_node_t> list = pair.small_nodes;
    list.push_back(nullptr);
    std::vector<bx_node_t> reversed(pair.big_nodes.rbegin(), pair.big_nodes.rend());
    reversed.push_back(nullptr);
    bx_table_t copy = _bx_table_get_marginal(pair.big, reversed.data(), bx_equilibrium_sum,
                                             bx_evidence_mode_normal, 0);
    EXPECT_NE(nullptr, copy);
    if (copy) r.copy.assign(copy->data, copy->data + copy->size);
    _bx_free_table(copy);
    EXPECT_EQ(small_data, pair.data(pair.small));  // the small table is never written
    return r;
}

// The results of run_all at a level with grain 1 (every operation with
// something to split is split), with one team of threads kept for all the
// operations or a team started per operation.
Results run_split(Domain& d, RandomPair& pair, size_t level, bool one_team)
{
    EXPECT_EQ(0, bx_domain_set_concurrency_level(d.domain, level));
    EXPECT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
    std::optional<bx::detail::worker_scope> scope;
    if (one_team) scope.emplace(d.domain);
    return run_all(d, pair);
}

// Every result bit for bit.
void expect_same_results(const Results& one, const Results& many)
{
    EXPECT_EQ(one.product, many.product);
    EXPECT_EQ(one.sum_table, many.sum_table);
    EXPECT_EQ(one.quotient, many.quotient);
    EXPECT_EQ(one.copy, many.copy);
    EXPECT_EQ(one.sum, many.sum);
    EXPECT_EQ(one.max, many.max);
    EXPECT_EQ(one.weighted_sum, many.weighted_sum);
    EXPECT_EQ(one.weighted_max, many.weighted_max);
    EXPECT_EQ(one.contraction, many.contraction);
}

class TableAlgebra : public ::testing::Test {
protected:
    static constexpr int kCases = 300;
};

TEST_F(TableAlgebra, MatchesNaiveReferenceOnRandomShapes)
{
    std::mt19937 generator(20261212);
    for (int c = 0; c < kCases; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        Domain d;
        RandomPair pair(d, generator, /*signed_values=*/c % 3 == 0);
        set_random_findings(d, pair.big_nodes, generator);
        const std::vector<bx_number_t> big = pair.data(pair.big), small = pair.data(pair.small);
        const Results r = run_all(d, pair);

        const size_t n = pair.small->size;
        const bool general = !pair.small_nodes.empty() && pair.small_nodes.size() < pair.big_nodes.size();
        std::vector<double> sum(n, 0.0), weighted(n, 0.0), p_sum(n, 0.0), pu_sum(n, 0.0);
        std::vector<bx_number_t> max(n);
        std::vector<double> weighted_max(n);
        std::vector<bool> seen(n, false);
        for_each_configuration(pair.big_nodes, [&](size_t i, const std::vector<size_t>& states) {
            const size_t j = index_of(pair.small_nodes, pair.big_nodes, states);
            const bx_number_t b = big[i], s = small[j];
            ASSERT_EQ(bx_number_t(b * s), r.product[i]);
            ASSERT_EQ(bx_number_t(b + s), r.sum_table[i]);
            const bool divides = general ? s != 0 : s > 0;
            ASSERT_EQ(divides ? bx_number_t(b / s) : b, r.quotient[i]);
            // Reversed node order: the copy's index reads the states backwards.
            std::vector<bx_node_t> reversed(pair.big_nodes.rbegin(), pair.big_nodes.rend());
            ASSERT_EQ(b, r.copy[index_of(reversed, pair.big_nodes, states)]);

            double w = 1.0;
            for (size_t k = 0; k < pair.big_nodes.size(); ++k)
                if (std::find(pair.small_nodes.begin(), pair.small_nodes.end(), pair.big_nodes[k]) ==
                    pair.small_nodes.end())
                    w *= finding(pair.big_nodes[k], states[k]);
            sum[j] += b;
            weighted[j] += w * b;
            const bx_number_t u = big[big.size() - 1 - i];
            p_sum[j] += b;
            pu_sum[j] += static_cast<double>(u) * b;
            if (!seen[j] || b > max[j]) max[j] = b;
            if (!seen[j] || w * b > weighted_max[j]) weighted_max[j] = w * b;
            seen[j] = true;
        });
        for (size_t j = 0; j < n; ++j) {
            EXPECT_NEAR(sum[j], r.sum[j], 1e-12 * (1 + std::fabs(sum[j])));
            EXPECT_NEAR(weighted[j], r.weighted_sum[j], 1e-12 * (1 + std::fabs(weighted[j])));
            EXPECT_EQ(max[j], r.max[j]);
            EXPECT_NEAR(weighted_max[j], r.weighted_max[j], kTol * (1 + std::fabs(weighted_max[j])));
            const double expected_utility = p_sum[j] > 0 ? pu_sum[j] / p_sum[j] : pu_sum[j];
            EXPECT_NEAR(p_sum[j], r.contraction[j], 1e-12 * (1 + std::fabs(p_sum[j])));
            EXPECT_NEAR(expected_utility, r.contraction[n + j], 1e-9 * (1 + std::fabs(expected_utility)));
        }
    }
}

// Eight threads with grain size 1 split every operation that has a kept
// node; products, quotients and copies must equal the one-thread run bit for
// bit, and so must the sums, which add the summed configurations in the same
// order in every share.
TEST_F(TableAlgebra, EightThreadsGiveTheResultsOfOne)
{
    std::mt19937 generator(77);
    const unsigned long started = bx::detail::split_shares();
    for (int c = 0; c < kCases; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        Domain d;
        RandomPair pair(d, generator, /*signed_values=*/c % 2 == 0);
        set_random_findings(d, pair.big_nodes, generator);
        const Results one = run_all(d, pair);
        // Every other case keeps one team of threads for all its operations.
        expect_same_results(one, run_split(d, pair, 8, /*one_team=*/c % 2 == 0));
    }
    EXPECT_GT(bx::detail::split_shares(), started + 1000);  // the splits did happen
}

// Onto the last nodes of a big table, each share of a split reads a short
// slice of every big-table row, far from the next one, and its output rows
// meet its neighbours' inside cache lines: the walks prefetch those rows and
// keep short running rows private. Long rows (1024 entries in one thread)
// and short ones (256 or 16 per share) must give the one-thread bits, and
// the sums must match a plain sum.
TEST_F(TableAlgebra, SplitsOntoTheLastNodesGiveTheResultsOfOne)
{
    struct Shape {
        size_t states, big_count, small_count;
    };
    for (const Shape shape : {Shape{4, 7, 5}, Shape{2, 12, 6}}) {
        SCOPED_TRACE(std::to_string(shape.big_count) + " nodes onto the last " + std::to_string(shape.small_count));
        std::mt19937 generator(11);
        Domain d;
        std::vector<bx_node_t> nodes;
        for (size_t i = 0; i < shape.big_count; ++i) nodes.push_back(d.discrete(shape.states));
        RandomPair pair(d, generator, nodes, {nodes.end() - shape.small_count, nodes.end()});
        const std::vector<bx_number_t> big = pair.data(pair.big);
        const Results one = run_all(d, pair);
        ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, 4));
        ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
        const unsigned long started = bx::detail::split_shares();
        const Results four = run_all(d, pair);
        EXPECT_GT(bx::detail::split_shares(), started);
        expect_same_results(one, four);

        const size_t n = pair.small->size;
        std::vector<double> sum(n, 0.0);
        std::vector<bx_number_t> max(n, bx_number_t(-1));
        for (size_t i = 0; i < big.size(); ++i) {
            sum[i % n] += static_cast<double>(big[i]);  // the last nodes are the fastest
            max[i % n] = std::max(max[i % n], big[i]);
        }
        for (size_t j = 0; j < n; ++j) EXPECT_NEAR(sum[j], four.sum[j], 1e-12 * (1 + sum[j]));
        EXPECT_EQ(max, four.max);
    }
}

// Shapes whose split runs over several outer entries: odd state counts, a
// node of one state, small tables in their own order, over the last nodes,
// over none (a broadcast that only an in-place split can share out) and over
// every node (a permutation). Levels 2 to 8 with grain 1 must give the bits
// of one thread, with one team per operation or one kept for all of them.
TEST_F(TableAlgebra, SplitsOverSeveralEntriesGiveTheResultsOfOne)
{
    const size_t states[] = {3, 5, 1, 7, 3, 4, 5, 6, 2};
    const std::vector<std::vector<size_t>> smalls = {
        {0, 3, 6}, {7, 1, 4}, {8, 7}, {}, {8, 7, 6, 5, 4, 3, 2, 1, 0}, {2, 5, 0}};
    for (const std::vector<size_t>& picks : smalls) {
        std::string name;
        for (size_t p : picks) name += std::to_string(p) + " ";
        SCOPED_TRACE("small over nodes " + name);
        std::mt19937 generator(static_cast<unsigned>(picks.size()) + 3);
        Domain d;
        std::vector<bx_node_t> nodes, small_nodes;
        for (size_t n : states) nodes.push_back(d.discrete(n));
        for (size_t p : picks) small_nodes.push_back(nodes[p]);
        RandomPair pair(d, generator, nodes, small_nodes);
        set_random_findings(d, nodes, generator);
        const Results one = run_all(d, pair);
        const unsigned long shares = bx::detail::split_shares();
        for (size_t level = 2; level <= 8; ++level) {
            SCOPED_TRACE("level " + std::to_string(level));
            expect_same_results(one, run_split(d, pair, level, /*one_team=*/level % 2 == 1));
        }
        EXPECT_GT(bx::detail::split_shares(), shares);
    }
}

// A share whose thread did not start runs in the caller or on another
// thread of the team; a thread whose join is refused has already run its
// shares or is still running one, and no share may run again: an in-place
// product applied twice would show. The same holds for a team kept by a
// scope, whose threads are joined when the scope ends.
TEST_F(TableAlgebra, RefusedThreadsNeitherLoseNorRepeatShares)
{
    struct Refusal {
        const char* name;
        long starts, joins;
    };
    const Refusal refusals[] = {{"every start", 0, -1}, {"starts after the first", 1, -1},
                                {"every join", -1, 0},  {"joins after the second", -1, 2}};
    for (const bool scoped : {false, true}) {
        for (const Refusal& refusal : refusals) {
            SCOPED_TRACE(std::string(refusal.name) + (scoped ? ", one team for two products" : ""));
            std::mt19937 generator(5);
            Domain d;
            std::vector<bx_node_t> nodes{d.discrete(6), d.discrete(4), d.discrete(3)};
            bx_table_t big = d.table(nodes), small = d.table({nodes[0], nodes[2]});
            RandomPair::fill(big, generator, false);
            RandomPair::fill(small, generator, false);
            const std::vector<bx_number_t> before(big->data, big->data + big->size);
            const int products = scoped ? 2 : 1;
            for (int i = 0; i < products; ++i) ASSERT_EQ(0, _bx_combine_tables(big, small));
            const std::vector<bx_number_t> expected(big->data, big->data + big->size);
            std::copy(before.begin(), before.end(), big->data);

            ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, 4));
            ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
            bx::detail::end_kept_team();  // the scope starts threads of its own
            bx::detail::fail_thread_start_after(refusal.starts);
            bx::detail::fail_thread_join_after(refusal.joins);
            bx_status_t status = 0;
            {
                std::optional<bx::detail::worker_scope> scope;
                if (scoped) scope.emplace(d.domain);
                for (int i = 0; i < products; ++i) status |= _bx_combine_tables(big, small);
            }
            bx::detail::end_kept_team();  // the scope's threads are joined under the refusals
            bx::detail::fail_thread_start_after(-1);
            bx::detail::fail_thread_join_after(-1);
            EXPECT_EQ(0, status);
            EXPECT_EQ(expected, std::vector<bx_number_t>(big->data, big->data + big->size));
        }
    }
}

// Large fills inside a scope are shared out over the team, a slice per
// share: every entry gets its value, nothing next to the arrays is written,
// whatever the lengths. Refused thread starts leave the shares to the
// caller; a team record that cannot be allocated, no scope, level 1 or a
// fill too small to share leave the whole fill to the caller. At the
// default grain a fill goes to the team from 2,080,000 bytes (two threads
// of 260,000 units of work, a unit per 4 bytes). No case reports an error.
TEST_F(TableAlgebra, SharedFillsWriteEveryEntryOnce)
{
    struct Case {
        const char* name;
        size_t numbers, doubles, level;
        long starts, allocations;
        bool scoped, shared;
        size_t grain = 1;  // every fill worth starting the team for
    };
    const Case cases[] = {
        {"numbers over four", 300007, 0, 4, -1, -1, true, true},
        {"numbers and doubles over three", 70001, 90001, 3, -1, -1, true, true},
        {"doubles over eight", 0, 262147, 8, -1, -1, true, true},
        {"no thread starts", 300007, 11, 4, 0, -1, true, true},
        {"no team record", 300007, 11, 4, -1, 0, true, false},
        {"outside a scope", 300007, 11, 4, -1, -1, false, false},
        {"level one", 300007, 11, 1, -1, -1, true, false},
        {"too small to share", 1000, 1000, 8, -1, -1, true, false},
        {"2 MiB at the default grain", 0, 262144, 4, -1, -1, true, true, 10000},
        {"2,000,000 bytes at the default grain", 0, 250000, 4, -1, -1, true, false, 10000},
    };
    const bx_number_t guard = 9, value = bx_number_t(0.25);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Domain d;
        ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, c.level));
        ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, c.grain));
        std::vector<bx_number_t> numbers(c.numbers + 2, guard);
        std::vector<double> doubles(c.doubles + 2, guard);
        const unsigned long shares = bx::detail::split_shares();
        _bx_set_error(bx_error_none);
        bx::detail::end_kept_team();  // a team of an earlier case would start nothing
        {
            std::optional<bx::detail::worker_scope> scope;
            if (c.scoped) scope.emplace(d.domain);
            bx::detail::fail_thread_start_after(c.starts);
            bx::detail::fail_allocation_after(c.allocations);
            _bx_fill_arrays(d.domain, numbers.data() + 1, c.numbers, value, doubles.data() + 1, c.doubles);
            bx::detail::fail_allocation_after(-1);
            bx::detail::fail_thread_start_after(-1);
        }
        EXPECT_EQ(bx_error_none, bx_error_code());
        EXPECT_EQ(c.shared, bx::detail::split_shares() > shares);
        EXPECT_EQ(guard, numbers.front());
        EXPECT_EQ(guard, numbers.back());
        EXPECT_EQ(c.numbers, size_t(std::count(numbers.begin() + 1, numbers.end() - 1, value)));
        EXPECT_EQ(guard, doubles.front());
        EXPECT_EQ(guard, doubles.back());
        EXPECT_EQ(c.doubles, size_t(std::count(doubles.begin() + 1, doubles.end() - 1, 0.0)));
    }
}

// A marginal of 65536 entries copied from the scratch buffer into its table
// is shared out over a scope's team at level 4; sums (doubles into numbers)
// and maxima (numbers) must come out as in one thread.
TEST_F(TableAlgebra, SharedCopiesIntoTablesGiveTheResultsOfOne)
{
    std::mt19937 generator(3);
    Domain d;
    std::vector<bx_node_t> nodes{d.discrete(256), d.discrete(256), d.discrete(2)};
    RandomPair pair(d, generator, nodes, {nodes[0], nodes[1]});
    ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));  // worth starting the team for
    _bx_control_structure* control = _bx_create_control(pair.big, nullptr, pair.small, nullptr);
    for (const int equilibrium : {bx_equilibrium_sum, bx_equilibrium_max}) {
        SCOPED_TRACE(equilibrium == bx_equilibrium_sum ? "sum" : "max");
        auto marginal = [&](size_t level) {
            EXPECT_EQ(0, bx_domain_set_concurrency_level(d.domain, level));
            bx::detail::worker_scope scope(d.domain);
            std::fill_n(pair.small->data, pair.small->size, bx_number_t(-1));
            EXPECT_EQ(0, _bx_marginalize(control, equilibrium, bx_evidence_mode_normal, 0));
            _bx_copy_to_table_pair(pair.small, nullptr, equilibrium);
            return pair.data(pair.small);
        };
        const std::vector<bx_number_t> one = marginal(1);
        const unsigned long shares = bx::detail::split_shares();
        EXPECT_EQ(one, marginal(4));
        EXPECT_GT(bx::detail::split_shares(), shares);
        EXPECT_EQ(0, std::count(one.begin(), one.end(), bx_number_t(-1)));
    }
    _bx_free_control(control);
}

// Fixed cases from hand arithmetic: big over X (2 states) and Y (3 states),
// small over Y. out[y] = big[y] + big[3 + y]; max the larger of the two;
// with X's findings (0.2, 0.8) in fast retraction, 0.2 big[y] + 0.8 big[3 + y].
TEST_F(TableAlgebra, MarginalizesOntoTheLastNodeByHand)
{
    Domain d;
    bx_node_t x = d.discrete(2), y = d.discrete(3);
    bx_table_t big = d.table({x, y}), small = d.table({y});
    const bx_number_t rows[6] = {1, 5, 3,   // x = 0
                                 4, 2, 3};  // x = 1
    std::copy(rows, rows + 6, big->data);
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_normal, 0));
    EXPECT_EQ((std::vector<double>{5, 7, 6}), buffer_doubles(d.domain, 3));
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_max, bx_evidence_mode_normal, 0));
    EXPECT_EQ((std::vector<bx_number_t>{4, 5, 3}), buffer_numbers(d.domain, 3));

    bx_table_t evidence = d.table({x});
    evidence->data[0] = bx_number_t(0.2);
    evidence->data[1] = bx_number_t(0.8);
    x->discrete.evidence_table = evidence;
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_fast_retraction, 0));
    const std::vector<double> weighted = buffer_doubles(d.domain, 3);
    const double w0 = static_cast<double>(bx_number_t(0.2)), w1 = static_cast<double>(bx_number_t(0.8));
    for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(w0 * rows[i] + w1 * rows[3 + i], weighted[i]);
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_max, bx_evidence_mode_fast_retraction, 0));
    const std::vector<bx_number_t> weighted_max = buffer_numbers(d.domain, 3);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(static_cast<bx_number_t>(std::max(w0 * rows[i], w1 * rows[3 + i])), weighted_max[i]);

    // A hard finding on x = 1 in fast retraction takes only that slice; with
    // restrict, a propagated state does the same in normal mode.
    evidence->data[0] = 0;
    evidence->data[1] = 1;
    x->discrete.propagated_state = 1;
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_fast_retraction, 0));
    EXPECT_EQ((std::vector<double>{4, 2, 3}), buffer_doubles(d.domain, 3));
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_normal, 1));
    EXPECT_EQ((std::vector<double>{4, 2, 3}), buffer_doubles(d.domain, 3));
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_normal, 0));
    EXPECT_EQ((std::vector<double>{5, 7, 6}), buffer_doubles(d.domain, 3));
    x->discrete.propagated_state = -1;
    _bx_free_control(control);
}

// Findings all 1.0 weigh nothing: the sum is exactly the unweighted one;
// findings on the kept nodes are not applied.
TEST_F(TableAlgebra, FastRetractionIgnoresUnitAndKeptFindings)
{
    std::mt19937 generator(3);
    Domain d;
    bx_node_t a = d.discrete(3), b = d.discrete(4), c = d.discrete(2);
    bx_table_t big = d.table({a, b, c}), small = d.table({c, a});
    RandomPair::fill(big, generator, false);
    bx_table_t ones = d.table({b});
    b->discrete.evidence_table = ones;  // all 1.0
    bx_table_t kept = d.table({a});
    kept->data[0] = 0.5;
    a->discrete.evidence_table = kept;
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_normal, 0));
    const std::vector<double> plain = buffer_doubles(d.domain, small->size);
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_fast_retraction, 0));
    EXPECT_EQ(plain, buffer_doubles(d.domain, small->size));
    _bx_free_control(control);
}

// Division rules: the general path divides by every divisor but 0; the
// one-to-one and broadcast paths only by positive ones.
TEST_F(TableAlgebra, DivisionSkipsTheDivisorsItMustSkip)
{
    const bx_number_t nan = std::numeric_limits<bx_number_t>::quiet_NaN();
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(2);
    bx_table_t big = d.table({a, b});
    auto reset = [&] { std::fill_n(big->data, 4, bx_number_t(8)); };

    bx_table_t over_a = d.table({a});  // general path
    over_a->data[0] = 0;
    over_a->data[1] = -2;
    reset();
    ASSERT_EQ(0, _bx_divide_tables(big, over_a));
    EXPECT_EQ((std::vector<bx_number_t>{8, 8, -4, -4}), std::vector<bx_number_t>(big->data, big->data + 4));

    bx_table_t over_both = d.table({a, b});  // one-to-one
    const bx_number_t divisors[4] = {2, -2, 0, 4};
    std::copy(divisors, divisors + 4, over_both->data);
    reset();
    ASSERT_EQ(0, _bx_divide_tables(big, over_both));
    EXPECT_EQ((std::vector<bx_number_t>{4, 8, 8, 2}), std::vector<bx_number_t>(big->data, big->data + 4));

    bx_table_t scalar = d.table({});  // broadcast
    scalar->data[0] = nan;
    reset();
    ASSERT_EQ(0, _bx_divide_tables(big, scalar));
    EXPECT_EQ((std::vector<bx_number_t>{8, 8, 8, 8}), std::vector<bx_number_t>(big->data, big->data + 4));
    scalar->data[0] = 4;
    ASSERT_EQ(0, _bx_divide_tables(big, scalar));
    EXPECT_EQ((std::vector<bx_number_t>{2, 2, 2, 2}), std::vector<bx_number_t>(big->data, big->data + 4));
}

// Combination by kind: probability tables multiply; utility, experience and
// fading tables add (negative utilities lower the entries).
TEST_F(TableAlgebra, CombinesByTheBigTablesKind)
{
    struct Case {
        bx_table_kind_t kind;
        bx_number_t expected;
    };
    const Case cases[] = {{bx_table_kind_probability, -6},
                          {bx_table_kind_utility, 1},
                          {bx_table_kind_experience, 1},
                          {bx_table_kind_fading, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Domain d;
        bx_node_t a = d.discrete(2), b = d.discrete(3);
        bx_table_t big = d.table({a, b}, c.kind), small = d.table({b}, c.kind);
        std::fill_n(big->data, big->size, bx_number_t(3));
        std::fill_n(small->data, small->size, bx_number_t(-2));
        ASSERT_EQ(0, _bx_combine_tables(big, small));
        for (size_t i = 0; i < big->size; ++i) EXPECT_EQ(c.expected, big->data[i]);
    }
}

// The marginal of a table onto its own node list is an independent copy that
// the caller owns: temporary role, same kind, not in the domain's list.
TEST_F(TableAlgebra, MarginalOntoOwnNodesIsAnUnlinkedCopy)
{
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3);
    bx_table_t table = d.table({a, b}, bx_table_kind_utility);
    for (size_t i = 0; i < table->size; ++i) table->data[i] = bx_number_t(i);
    const size_t count = d.domain->table_count;
    bx_node_t nodes[] = {a, b, nullptr};
    bx_table_t copy = _bx_table_get_marginal(table, nodes, bx_equilibrium_sum, bx_evidence_mode_normal, 0);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0u, copy->id);
    EXPECT_EQ(count, d.domain->table_count);
    EXPECT_EQ(bx_table_role_temporary, copy->role);
    EXPECT_EQ(bx_table_kind_utility, copy->kind);
    EXPECT_NE(table->data, copy->data);
    EXPECT_EQ(std::vector<bx_number_t>(table->data, table->data + 6), std::vector<bx_number_t>(copy->data, copy->data + 6));
    EXPECT_EQ(0, bx_table_delete(copy));

    bx_node_t onto_b[] = {b, nullptr};
    bx_table_t marginal = _bx_table_get_marginal(table, onto_b, bx_equilibrium_sum, bx_evidence_mode_normal, 0);
    ASSERT_NE(nullptr, marginal);
    EXPECT_EQ(0u, marginal->id);
    EXPECT_EQ(count, d.domain->table_count);
    EXPECT_EQ((std::vector<bx_number_t>{3, 5, 7}), std::vector<bx_number_t>(marginal->data, marginal->data + 3));
    EXPECT_EQ(0, bx_table_delete(marginal));
}

// Sums of many small entries accumulate in double and are rounded once, so
// the single-precision build does not lose the tail of a long sum.
TEST_F(TableAlgebra, SumsAccumulateInDouble)
{
    Domain d;
    std::vector<bx_node_t> nodes;
    for (int i = 0; i < 20; ++i) nodes.push_back(d.discrete(2));
    bx_table_t big = d.table(nodes), total = d.table({});
    // Multiples of 1 + 2^-20 need 41 bits: exact in double, not in float.
    const bx_number_t entry = bx_number_t(1.0 + std::ldexp(1.0, -20));
    std::fill_n(big->data, big->size, entry);
    ASSERT_EQ(0, _bx_marginalize_tables(big, total, bx_equilibrium_sum, bx_evidence_mode_normal, 0));
    EXPECT_EQ(static_cast<bx_number_t>(static_cast<double>(entry) * big->size), total->data[0]);
}

// In a compressed domain a control carries, per stored big entry, the
// position of its small entry; multiplication, sums and maxima go through
// that map (the maximum starts from 0, the value of the entries not stored).
TEST_F(TableAlgebra, CompressedDomainsGoThroughTheCompressedMap)
{
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(2);
    bx_table_t big = d.table({a, b}), small = d.table({b});
    big->role = bx_table_role_clique;
    const bx_number_t entries[4] = {-1, -2, 3, -4};
    std::copy(entries, entries + 4, big->data);
    small->data[0] = 2;
    small->data[1] = 10;
    d.domain->compressed = 1;
    // A clique table of a compressed domain stores only its non-zero entries:
    // a control over it gets its map from compression (here by hand), never
    // a discrete map, and a control made for one call is refused.
    stale_error_code();
    EXPECT_EQ(nullptr, _bx_create_control(big, nullptr, small, nullptr));
    EXPECT_EQ(bx_error_compressed, bx_error_code());
    _bx_control_structure* control = _bx_new_control(d.domain);
    ASSERT_NE(nullptr, control);
    control->big_probability = big;
    control->small_probability = small;
    ASSERT_EQ(0, _bx_create_control_contents(control, big, small));
    EXPECT_EQ(nullptr, control->discrete_map);
    control->compressed_map = static_cast<uint16_t*>(_bx_allocate(4 * sizeof(uint16_t)));
    const uint16_t positions[4] = {0, 1, 0, 1};
    std::copy(positions, positions + 4, control->compressed_map);
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_normal, 0));
    EXPECT_EQ((std::vector<double>{2, -6}), buffer_doubles(d.domain, 2));
    ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_max, bx_evidence_mode_normal, 0));
    EXPECT_EQ((std::vector<bx_number_t>{3, 0}), buffer_numbers(d.domain, 2));
    ASSERT_EQ(0, _bx_combine(control, 0));
    EXPECT_EQ((std::vector<bx_number_t>{-2, -20, 6, -40}), std::vector<bx_number_t>(big->data, big->data + 4));
    _bx_free_control(control);

    // Tables that keep all their entries (node tables, work tables) are
    // combined and marginalized as in any domain.
    bx_table_t full = d.table({a, b});
    std::copy(entries, entries + 4, full->data);
    ASSERT_EQ(0, _bx_combine_tables(full, small));
    EXPECT_EQ((std::vector<bx_number_t>{-2, -20, 6, -40}), std::vector<bx_number_t>(full->data, full->data + 4));
    ASSERT_EQ(0, _bx_marginalize_tables(full, small, bx_equilibrium_sum, bx_evidence_mode_normal, 0));
    EXPECT_EQ((std::vector<bx_number_t>{4, -60}), std::vector<bx_number_t>(small->data, small->data + 2));
    d.domain->compressed = 0;
}

// Every allocation of a combination or marginalization may fail: the call
// then reports no_memory and leaves the tables as they were.
TEST_F(TableAlgebra, AllocationFailuresChangeNothing)
{
    std::mt19937 generator(11);
    Domain d;
    ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, 2));
    ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
    std::vector<bx_node_t> nodes{d.discrete(4), d.discrete(3), d.discrete(2)};
    bx_table_t big = d.table(nodes), small = d.table({nodes[1]});
    RandomPair::fill(big, generator, false);
    RandomPair::fill(small, generator, false);
    const std::vector<bx_number_t> before(big->data, big->data + big->size);
    const std::vector<bx_number_t> small_before(small->data, small->data + small->size);
    const size_t controls = d.domain->control_count, tables = d.domain->table_count;
    int n = 0;
    for (;; ++n) {
        bx::detail::fail_allocation_after(n);
        bx_error_t result = _bx_combine_tables(big, small);
        bx::detail::fail_allocation_after(-1);
        if (result == bx_error_none) break;
        EXPECT_EQ(bx_error_no_memory, result);
        EXPECT_EQ(before, std::vector<bx_number_t>(big->data, big->data + big->size));
        EXPECT_EQ(controls, d.domain->control_count);
    }
    EXPECT_GE(n, 2);  // the control's maps and the driver's records
    std::copy(before.begin(), before.end(), big->data);
    bx_node_t onto[] = {nodes[2], nodes[0], nullptr};
    for (n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        bx_table_t marginal = _bx_table_get_marginal(big, onto, bx_equilibrium_sum, bx_evidence_mode_normal, 0);
        bx::detail::fail_allocation_after(-1);
        if (marginal) {
            _bx_free_table(marginal);
            break;
        }
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        EXPECT_EQ(tables, d.domain->table_count);
        EXPECT_EQ(controls, d.domain->control_count);
    }
    EXPECT_GE(n, 3);
    EXPECT_EQ(small_before, std::vector<bx_number_t>(small->data, small->data + small->size));
}

// Factors multiplied in on a sum marginalization's pass leave the big table
// and the sums of the multiplications one after another followed by the
// marginalization, bit for bit: random big tables, targets and one to three
// factors over random subsets in random orders, with and without nodes fixed
// at a propagated state (a restricted walk that leaves entries out takes the
// separate steps, as does a walk across the table's rows), in one thread and
// split over four.
TEST_F(TableAlgebra, ProductsOnAMarginalizationsPassGiveTheBitsOfSeparateSteps)
{
    std::mt19937 generator(4242);
    const unsigned long fused_before = bx::detail::fused_passes();
    unsigned long separate = 0;
    for (int c = 0; c < kCases; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        Domain d;
        std::vector<bx_node_t> nodes;
        const size_t count = 1 + generator() % 7;
        for (size_t i = 0; i < count; ++i) nodes.push_back(d.discrete(1 + generator() % 4));
        auto subset = [&] {
            std::vector<bx_node_t> list;
            for (bx_node_t node : nodes)
                if (generator() % 2) list.push_back(node);
            if (generator() % 2) std::shuffle(list.begin(), list.end(), generator);
            return list;
        };
        bx_table_t big = d.table(nodes), target = d.table(subset());
        RandomPair::fill(big, generator, false);
        const size_t factor_count = 1 + c % _bx_max_factors;
        _bx_control_structure* into[_bx_max_factors] = {};
        const bx_number_t* factors[_bx_max_factors] = {};
        for (size_t f = 0; f < factor_count; ++f) {
            bx_table_t factor = d.table(subset());
            RandomPair::fill(factor, generator, false);
            into[f] = _bx_create_control(big, nullptr, factor, nullptr);
            ASSERT_NE(nullptr, into[f]);
            factors[f] = factor->data;
        }
        const int restrict_ = c % 4 == 0;
        if (restrict_)
            for (bx_node_t node : nodes)
                if (generator() % 3 == 0)
                    node->discrete.propagated_state = ptrdiff_t(generator() % bx_node_get_number_of_states(node));
        const std::vector<bx_number_t> before(big->data, big->data + big->size);
        const size_t level = c % 2 ? 4 : 1;
        ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, level));
        ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
        bx::detail::worker_scope scope(d.domain);
        _bx_control_structure* onto = _bx_create_control(big, nullptr, target, nullptr);
        ASSERT_NE(nullptr, onto);

        for (size_t f = 0; f < factor_count; ++f) ASSERT_EQ(0, _bx_multiply_by(into[f], factors[f]));
        ASSERT_EQ(0, _bx_sum_marginalize(onto, restrict_));
        const std::vector<bx_number_t> product(big->data, big->data + big->size);
        const std::vector<double> sums = buffer_doubles(d.domain, target->size);
        std::copy(before.begin(), before.end(), big->data);

        const unsigned long fused = bx::detail::fused_passes();
        ASSERT_EQ(0, _bx_multiply_and_sum_marginalize(into, factors, factor_count, onto, restrict_));
        if (bx::detail::fused_passes() == fused) ++separate;
        EXPECT_EQ(product, std::vector<bx_number_t>(big->data, big->data + big->size));
        EXPECT_EQ(sums, buffer_doubles(d.domain, target->size));
        for (_bx_control_structure* control : into) _bx_free_control(control);
        _bx_free_control(onto);
    }
    // Many cases ran in one pass; others (restricted walks, walks across the
    // rows of the table) in separate steps.
    EXPECT_GT(bx::detail::fused_passes() - fused_before, unsigned(kCases) / 4);
    EXPECT_GT(separate, 0u);
}

// A factor too large for the caches rides on the marginalization's pass only
// where the walk reads it in order: running alongside the walk's rows, or one
// entry per row and then again from its start. Read across its own order it
// goes in on its own pass. Either way the big table and the sums are the bits
// of the separate steps, in one thread and split over four.
TEST_F(TableAlgebra, LargeFactorsRideOnThePassOnlyWhereReadInOrder)
{
    // Nodes d, a, b, c, e, g of 2, 16, 64, a kilobyte's entries, a cache
    // line's entries and 4 states (a x b x c: a megabyte). The sums go onto
    // d (summed rows: a x b x c), or onto d and e or g (kept rows of e or g,
    // over which the large factor stays on one entry; a row of g is shorter
    // than a cache line).
    struct Case {
        const char* name;
        std::vector<size_t> big, large, target;
        bool fused;
    };
    const Case cases[] = {
        {"alongside the rows", {0, 1, 2, 3}, {1, 2, 3}, {0}, true},
        {"across the rows", {0, 1, 2, 3}, {3, 2, 1}, {0}, false},
        {"an entry per row, read again in order", {0, 1, 2, 3, 4}, {1, 2, 3}, {0, 4}, true},
        {"an entry per row, read again out of order", {0, 1, 2, 3, 4}, {3, 2, 1}, {0, 4}, false},
        {"an entry per short row", {0, 1, 2, 3, 5}, {1, 2, 3}, {0, 5}, false},
    };
    for (const Case& c : cases)
        for (size_t level : {1, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
            std::mt19937 generator(99);
            Domain d;
            std::vector<bx_node_t> nodes;
            const size_t line = 64 / sizeof(bx_number_t), kilobyte = 1024 / sizeof(bx_number_t);
            for (size_t states : {size_t{2}, size_t{16}, size_t{64}, kilobyte, line, size_t{4}})
                nodes.push_back(d.discrete(states));
            auto pick = [&](const std::vector<size_t>& which) {
                std::vector<bx_node_t> list;
                for (size_t i : which) list.push_back(nodes[i]);
                return list;
            };
            bx_table_t big = d.table(pick(c.big)), target = d.table(pick(c.target));
            bx_table_t large = d.table(pick(c.large)), small = d.table({nodes[0]});
            ASSERT_GT(large->size, size_t{1} << 16);
            RandomPair::fill(big, generator, false);
            RandomPair::fill(large, generator, false);
            RandomPair::fill(small, generator, false);
            _bx_control_structure* into[] = {_bx_create_control(big, nullptr, small, nullptr),
                                             _bx_create_control(big, nullptr, large, nullptr)};
            const bx_number_t* factors[] = {small->data, large->data};
            ASSERT_NE(nullptr, into[0]);
            ASSERT_NE(nullptr, into[1]);
            ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, level));
            ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
            bx::detail::worker_scope scope(d.domain);
            _bx_control_structure* onto = _bx_create_control(big, nullptr, target, nullptr);
            ASSERT_NE(nullptr, onto);
            const std::vector<bx_number_t> before(big->data, big->data + big->size);

            for (size_t f = 0; f < 2; ++f) ASSERT_EQ(0, _bx_multiply_by(into[f], factors[f]));
            ASSERT_EQ(0, _bx_sum_marginalize(onto, 0));
            const std::vector<bx_number_t> product(big->data, big->data + big->size);
            const std::vector<double> sums = buffer_doubles(d.domain, target->size);
            std::copy(before.begin(), before.end(), big->data);

            const unsigned long fused = bx::detail::fused_passes();
            ASSERT_EQ(0, _bx_multiply_and_sum_marginalize(into, factors, 2, onto, 0));
            EXPECT_EQ(c.fused, bx::detail::fused_passes() != fused);
            EXPECT_EQ(product, std::vector<bx_number_t>(big->data, big->data + big->size));
            EXPECT_EQ(sums, buffer_doubles(d.domain, target->size));
            for (_bx_control_structure* control : into) _bx_free_control(control);
            _bx_free_control(onto);
        }
}

}  // namespace
