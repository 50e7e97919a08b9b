// tests/inference/propagation/policy_update_test.cpp: single policy updating and the
// decision order. Random diagrams from a fixed seed are checked against the
// influence-diagram oracle: no decision can gain by changing its policy
// alone, diagrams with perfect recall reach the best strategy, and expected
// utilities and beliefs match enumeration. Hand-worked policies pin down
// the tie rule; then the checks, allocation failures and a long chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "inference/inference.h"
#include "inference/small_network.h"
#include "support/influence_diagram.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"
#include "support/tolerances.h"

namespace {

using namespace bx::test;

// Absolute tolerance of expected utilities (totals up to 30 in size) and
// of beliefs.
constexpr double kTol = per_number_type(1e-4, 1e-10);

// A diagram built in a domain, compiled, with its evidence propagated.
struct built_diagram {
    id_network net;
    id_evidence evidence;
    std::vector<bx_node_t> nodes;
    bx_domain_t domain = nullptr;

    built_diagram() = default;
    built_diagram(const built_diagram&) = delete;
    built_diagram& operator=(const built_diagram&) = delete;
    ~built_diagram() { bx_domain_delete(domain); }

    void build()
    {
        domain = id_build_domain(net, nodes);
        ASSERT_NE(nullptr, domain);
        ASSERT_EQ(0, bx_domain_compile(domain)) << bx_error_name(bx_error_code());
        ASSERT_EQ(0, bf_enter_evidence(evidence, nodes));
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    }

    // The engine's policies copied into the diagram, so that the oracle
    // evaluates the same strategy.
    void read_policies()
    {
        for (size_t i = 0; i < nodes.size(); ++i)
            if (net.category[i] == bx_node_category_decision) net.tables[i] = id_read_table(net, nodes, i);
    }

    // The expected utility that the best change of one decision's policy
    // alone would add.
    double gain(size_t decision) const
    {
        const std::vector<double> values = id_policy_values(net, evidence, decision);
        const std::vector<double>& policy = net.tables[decision];
        const size_t k = net.states[decision];
        double gain = 0.0;
        for (size_t base = 0; base < values.size(); base += k) {
            double best = values[base], current = 0.0;
            for (size_t s = 0; s < k; ++s) {
                best = std::max(best, values[base + s]);
                current += policy[base + s] * values[base + s];
            }
            gain += best - current;
        }
        return gain;
    }

    // No decision to update can gain by changing its policy alone.
    void check_no_gain() const
    {
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (net.category[i] != bx_node_category_decision || !id_is_unmade(net, evidence, i)) continue;
            EXPECT_LE(gain(i), kTol) << "decision " << i;
        }
    }

    // Expected utilities and beliefs after propagation against enumeration.
    void check_results() const
    {
        EXPECT_NEAR(id_expected_utility(net, evidence), double(bx_domain_get_expected_utility(domain)), kTol);
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (net.category[i] == bx_node_category_utility) continue;
            SCOPED_TRACE(i);
            const std::vector<double> posterior = id_posterior(net, evidence, i);
            for (size_t s = 0; s < net.states[i]; ++s)
                EXPECT_NEAR(posterior[s], double(bx_node_get_belief(nodes[i], s)), kTol);
            if (net.category[i] != bx_node_category_decision) continue;
            const std::vector<double> options = id_state_utilities(net, evidence, i);
            for (size_t s = 0; s < net.states[i]; ++s) {
                // Rounding grows as the option gets rarer.
                const double tolerance = kTol * std::max(1.0, 1e-2 / std::max(posterior[s], 1e-12));
                EXPECT_NEAR(options[s], double(bx_node_get_expected_utility(nodes[i], s)), tolerance)
                    << "state " << s << ", probability " << posterior[s];
            }
        }
    }
};

// Random diagrams whose evidence is not too improbable for the oracle's
// comparisons in single precision.
bool draw_evidence(built_diagram& b, bf_random& random, double max_strategies = 0)
{
    b.evidence = id_random_evidence(random, b.net);
    if (max_strategies && id_strategy_count(b.net, b.evidence) > max_strategies) return false;
    return id_probability_of_evidence(b.net, b.evidence) > 1e-3;
}

bool draw(built_diagram& b, bf_random& random, const id_network_options& options, double max_strategies = 0)
{
    b.net = id_random_network(random, options);
    return draw_evidence(b, random, max_strategies);
}

// Runs check on random diagrams from the seed, each built, compiled and
// with its evidence propagated; returns how many were checked. Diagrams with
// more strategies than max_strategies (0: any number) are skipped.
template <class Check>
int for_random_diagrams(uint64_t seed, const id_network_options& options, int rounds, double max_strategies,
                        Check&& check)
{
    int checked = 0;
    for_random_networks(seed, rounds, options, [&](const id_network& net, bf_random& random, int) {
        built_diagram b;
        b.net = net;
        if (!draw_evidence(b, random, max_strategies)) return;
        b.build();
        if (!::testing::Test::HasFatalFailure()) check(b);
        if (!::testing::Test::HasFatalFailure()) ++checked;
    });
    return checked;
}

id_network_options with_perfect_recall()
{
    id_network_options options;
    options.perfect_recall = true;
    options.max_chance = 4;
    options.max_parents = 2;
    return options;
}

TEST(PolicyUpdate, NoDecisionGainsByChangingItsPolicyAlone)
{
    const int checked = for_random_diagrams(0x11d1a5, {}, 60, 0, [](built_diagram& b) {
        b.check_results();  // with the random policies it starts from
        ASSERT_EQ(0, bx_domain_update_policies(b.domain)) << bx_error_name(bx_error_code());
        b.read_policies();
        b.check_no_gain();
        b.check_results();
        EXPECT_EQ(1, bx_domain_equilibrium_is(b.domain, bx_equilibrium_sum));
    });
    EXPECT_GT(checked, 40);
}

TEST(PolicyUpdate, PerfectRecallReachesTheBestStrategy)
{
    const int checked = for_random_diagrams(0x5b0, with_perfect_recall(), 40, 1 << 12, [](built_diagram& b) {
        ASSERT_EQ(0, bx_domain_update_policies(b.domain)) << bx_error_name(bx_error_code());
        const double best = id_best_strategy_value(b.net, b.evidence);
        EXPECT_NEAR(best, double(bx_domain_get_expected_utility(b.domain)), kTol);
        b.read_policies();
        EXPECT_NEAR(best, id_expected_utility(b.net, b.evidence), kTol);
    });
    EXPECT_GT(checked, 20);
}

// The parents that are not requisite can go without changing what policy
// updating reaches; asking leaves every parent and child list as it was.
TEST(PolicyUpdate, NonRequisiteParentsCanBeRemoved)
{
    int removed = 0;
    for_random_diagrams(0x7e9, with_perfect_recall(), 30, 0, [&](built_diagram& b) {
        ASSERT_EQ(0, bx_domain_update_policies(b.domain));
        const double before = double(bx_domain_get_expected_utility(b.domain));

        auto list = [](bx_node_t* nodes) {
            return std::vector<bx_node_t>(nodes, nodes + _bx_node_list_length(nodes));
        };
        std::vector<std::vector<bx_node_t>> parents, children;
        for (bx_node_t node : b.nodes) {
            parents.push_back(list(_bx_node_parents(node)));
            children.push_back(list(_bx_node_children(node)));
        }
        std::vector<std::pair<bx_node_t, bx_node_t>> links;  // (decision, parent) to remove
        for (size_t i = 0; i < b.nodes.size(); ++i) {
            if (b.net.category[i] != bx_node_category_decision) continue;
            bx_node_t* requisite = bx_node_get_requisite_parents(b.nodes[i]);
            ASSERT_NE(nullptr, requisite);
            for (bx_node_t parent : parents[i])
                if (!_bx_node_in_list(parent, requisite)) links.emplace_back(b.nodes[i], parent);
        }
        for (size_t i = 0; i < b.nodes.size(); ++i) {
            EXPECT_EQ(parents[i], list(_bx_node_parents(b.nodes[i])));
            EXPECT_EQ(children[i], list(_bx_node_children(b.nodes[i])));
        }

        if (links.empty()) return;
        for (auto [decision, parent] : links) ASSERT_EQ(0, bx_node_remove_parent(decision, parent));
        removed += int(links.size());
        // Removing parents that are not requisite keeps the cache, and the
        // cache still says what a new computation says.
        ASSERT_EQ(0, b.domain->requisite_parents_marker);
        std::vector<std::vector<bx_node_t>> cached;
        for (size_t i = 0; i < b.nodes.size(); ++i)
            if (b.net.category[i] == bx_node_category_decision)
                cached.push_back(list(bx_node_get_requisite_parents(b.nodes[i])));
        _bx_domain_drop_requisite_parents(b.domain);
        for (size_t i = 0, k = 0; i < b.nodes.size(); ++i) {
            if (b.net.category[i] != bx_node_category_decision) continue;
            EXPECT_EQ(cached[k++], list(bx_node_get_requisite_parents(b.nodes[i])));
        }
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        ASSERT_EQ(0, bx_domain_update_policies(b.domain));
        EXPECT_NEAR(before, double(bx_domain_get_expected_utility(b.domain)), kTol);
    });
    EXPECT_GT(removed, 10);
}

// ---------------------------------------------------------------------------
// Hand-worked policies

// One decision D with three states and no parents, U(D) given per state:
// the expected utility of each state is its utility, so the new policy
// follows from the tie rule alone.
class OneDecision : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = new_named_node(domain, bx_node_category_decision, "D", 3);
        u = new_named_node(domain, bx_node_category_utility, "U", 0);
        ASSERT_EQ(0, bx_node_add_parent(u, d));
    }
    void TearDown() override { bx_domain_delete(domain); }

    std::vector<double> update(std::vector<double> policy, std::vector<double> utilities)
    {
        for (size_t s = 0; s < 3; ++s) {
            bx_table_get_data(bx_node_get_table(d))[s] = bx_number_t(policy[s]);
            bx_table_get_data(bx_node_get_table(u))[s] = bx_number_t(utilities[s]);
        }
        if (bx_domain_is_compiled(domain)) {
            EXPECT_EQ(0, bx_domain_uncompile(domain));
        }
        EXPECT_EQ(0, bx_domain_compile(domain));
        EXPECT_EQ(0, bx_domain_update_policies(domain));
        std::vector<double> result;
        for (size_t s = 0; s < 3; ++s) result.push_back(double(bx_table_get_data(bx_node_get_table(d))[s]));
        return result;
    }

    bx_domain_t domain = bx_new_domain();
    bx_node_t d = nullptr, u = nullptr;
};

TEST_F(OneDecision, TieRule)
{
    // The relative tolerance of the number type, and a quarter of it.
    const double tolerance = (kSinglePrecision ? 50 : 4500) * double(std::numeric_limits<bx_number_t>::epsilon());
    const double close = 1000 * (1 + tolerance / 4), apart = 1000 * (1 + 4 * tolerance);
    struct Case {
        const char* name;
        std::vector<double> policy, utilities, expected;
    } const cases[] = {
        {"the best state takes all", {0.2, 0.3, 0.5}, {1, 3, 2}, {0, 1, 0}},
        {"all negative: the best is still a maximizer", {0.5, 0.25, 0.25}, {-3, -1, -2}, {0, 1, 0}},
        {"maximizers without weight share evenly", {1, 0, 0}, {0, 5, 5}, {0, 0.5, 0.5}},
        {"ties keep their proportions", {0.2, 0.6, 0.2}, {1000, close, 0}, {0.25, 0.75, 0}},
        {"beyond the tolerance is no tie", {0.2, 0.6, 0.2}, {apart, 1000, 0}, {1, 0, 0}},
        {"a policy on maximizers only stays", {0.2, 0.8, 0}, {7, 7, 6}, {0.2, 0.8, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> policy = update(c.policy, c.utilities);
        for (size_t s = 0; s < 3; ++s) EXPECT_NEAR(c.expected[s], policy[s], small_tolerance) << "state " << s;
        EXPECT_NEAR(c.utilities[0] * c.expected[0] + c.utilities[1] * c.expected[1] +
                        c.utilities[2] * c.expected[2],
                    double(bx_domain_get_expected_utility(domain)), 1e3 * small_tolerance);
    }
}

// A decision whose parent configurations differ: the policy follows the
// parent. X -> D, U(X, D) rows in x order: {1, 0, 0}, {0, 0, 2}.
TEST(PolicyUpdateByHand, EachParentConfigurationGetsItsBestState)
{
    bx_domain_t domain = bx_new_domain();
    bx_node_t x = new_named_node(domain, bx_node_category_chance, "X", 2);
    bx_node_t d = new_named_node(domain, bx_node_category_decision, "D", 3);
    bx_node_t u = new_named_node(domain, bx_node_category_utility, "U", 0);
    ASSERT_EQ(0, bx_node_add_parent(d, x));
    ASSERT_EQ(0, bx_node_add_parent(u, d));
    ASSERT_EQ(0, bx_node_add_parent(u, x));
    set_node_table(x, {0.25, 0.75});
    // U's table runs over (X, D): X was added last, so it is most significant.
    ASSERT_EQ(x, bx_table_get_nodes(bx_node_get_table(u))[0]);
    set_node_table(u, {1, 0, 0, 0, 0, 2});
    ASSERT_EQ(0, bx_domain_compile(domain));
    ASSERT_EQ(0, bx_domain_update_policies(domain));
    const bx_number_t* policy = bx_table_get_data(bx_node_get_table(d));
    const std::vector<double> expected = {1, 0, 0, 0, 0, 1};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], double(policy[i])) << i;
    EXPECT_NEAR(0.25 * 1 + 0.75 * 2, double(bx_domain_get_expected_utility(domain)), small_tolerance);
    EXPECT_NEAR(1.0, double(bx_node_get_expected_utility(d, 0)), small_tolerance);
    EXPECT_NEAR(2.0, double(bx_node_get_expected_utility(d, 2)), small_tolerance);
    EXPECT_NEAR(0.0, double(bx_node_get_expected_utility(d, 1)), small_tolerance);  // never chosen
    EXPECT_NEAR(0.75, double(bx_node_get_belief(d, 2)), small_tolerance);
    bx_domain_delete(domain);
}

// ---------------------------------------------------------------------------
// Decision order

// D1 -> X -> D2, both seen by U: the later decision is updated first.
TEST(DecisionOrder, LaterDecisionsComeFirst)
{
    bx_domain_t domain = bx_new_domain();
    bx_node_t d1 = new_named_node(domain, bx_node_category_decision, "D1", 2);
    bx_node_t x = new_named_node(domain, bx_node_category_chance, "X", 2);
    bx_node_t d2 = new_named_node(domain, bx_node_category_decision, "D2", 2);
    bx_node_t u = new_named_node(domain, bx_node_category_utility, "U", 0);
    ASSERT_EQ(0, bx_node_add_parent(x, d1));
    ASSERT_EQ(0, bx_node_add_parent(d2, x));
    ASSERT_EQ(0, bx_node_add_parent(u, d2));
    ASSERT_EQ(0, bx_node_add_parent(u, d1));
    ASSERT_EQ(0, bx_domain_compile(domain));
    bx_junction_tree_t tree = bx_domain_get_first_junction_tree(domain);
    ASSERT_NE(nullptr, tree->decision_order);
    EXPECT_EQ(d2, tree->decision_order[0]);
    EXPECT_EQ(d1, tree->decision_order[1]);
    EXPECT_EQ(nullptr, tree->decision_order[2]);
    EXPECT_EQ(d2, d1->decision_descendants[0]);
    EXPECT_EQ(nullptr, d2->decision_descendants[0]);
    for (bx_node_t n = bx_domain_get_first_node(domain); n; n = bx_node_get_next(n)) EXPECT_EQ(0, n->mark);
    ASSERT_EQ(0, bx_domain_uncompile(domain));
    EXPECT_EQ(nullptr, d1->decision_descendants);
    bx_domain_delete(domain);
}

// ---------------------------------------------------------------------------
// Checks and states

TEST(PolicyUpdateChecks, RefusesWhatItCannotWorkOn)
{
    stale_error_code();
    EXPECT_EQ(bx_error_usage, bx_domain_update_policies(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    built_diagram b;
    b.net = {{bx_node_category_chance, bx_node_category_decision, bx_node_category_utility},
             {2, 2, 0},
             {{}, {0}, {0, 1}},
             {{0.3, 0.7}, {0.5, 0.5, 0.5, 0.5}, {10, 0, -5, 2}}};
    b.evidence.resize(3);
    b.domain = id_build_domain(b.net, b.nodes);
    stale_error_code();
    EXPECT_EQ(bx_error_not_compiled, bx_domain_update_policies(b.domain));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    ASSERT_EQ(0, bx_domain_compile(b.domain));

    ASSERT_EQ(0, bx_node_select_state(b.nodes[0], 1));  // evidence to propagate
    EXPECT_EQ(bx_error_usage, bx_domain_update_policies(b.domain));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_node_touch_table(b.nodes[0]));  // tables to propagate
    EXPECT_EQ(bx_error_usage, bx_domain_update_policies(b.domain));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    bx_junction_tree_t tree = bx_domain_get_first_junction_tree(b.domain);
    tree->equilibrium = bx_equilibrium_max;  // not sum-normal
    EXPECT_EQ(bx_error_usage, bx_domain_update_policies(b.domain));
    tree->equilibrium = bx_equilibrium_sum;
    EXPECT_EQ(0, bx_domain_update_policies(b.domain));
    EXPECT_EQ(bx_error_none, bx_error_code());
    // X observed high: D = 1 (utility 2 against -5).
    EXPECT_NEAR(2.0, double(bx_domain_get_expected_utility(b.domain)), small_tolerance);
}

// Without utility nodes, or without a decision to update, nothing changes:
// not the policies, not the clique tables, not the equilibrium.
TEST(PolicyUpdateChecks, LeavesTreesWithNothingToUpdateAlone)
{
    struct Case {
        const char* name;
        id_network net;
        id_evidence evidence;
    } const cases[] = {
        {"no utility nodes",
         {{bx_node_category_chance, bx_node_category_decision}, {2, 2}, {{}, {0}}, {{0.3, 0.7}, {0.9, 0.1, 0.4, 0.6}}},
         {{}, {}}},
        {"every decision made or with one state",
         {{bx_node_category_chance, bx_node_category_decision, bx_node_category_decision, bx_node_category_utility},
          {2, 2, 1, 0},
          {{}, {0}, {0}, {0, 1, 2}},
          {{0.3, 0.7}, {0.9, 0.1, 0.4, 0.6}, {1, 1}, {1, 2, 3, 4}}},
         {{}, {0, 1}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        built_diagram b;
        b.net = c.net;
        b.evidence = c.evidence;
        b.build();
        if (HasFatalFailure()) return;
        std::vector<std::vector<bx_number_t>> tables;
        for (bx_clique_t k = bx_domain_get_first_clique(b.domain); k; k = bx_clique_get_next(k)) {
            bx_table_t t = bx_clique_get_probability_table(k);
            tables.emplace_back(bx_table_get_data(t), bx_table_get_data(t) + bx_table_get_size(t));
        }
        const std::vector<double> policy = id_read_table(b.net, b.nodes, 1);
        ASSERT_EQ(0, bx_domain_update_policies(b.domain));
        size_t i = 0;
        for (bx_clique_t k = bx_domain_get_first_clique(b.domain); k; k = bx_clique_get_next(k), ++i) {
            bx_table_t t = bx_clique_get_probability_table(k);
            EXPECT_EQ(tables[i], std::vector<bx_number_t>(bx_table_get_data(t), bx_table_get_data(t) + bx_table_get_size(t)));
        }
        EXPECT_EQ(policy, id_read_table(b.net, b.nodes, 1));
        EXPECT_EQ(1, bx_domain_equilibrium_is(b.domain, bx_equilibrium_sum));
    }
}

// Every failed allocation fails the call with no_memory and resets the
// tree to its prior, without leaks; updating again finishes the work.
TEST(PolicyUpdateChecks, AllocationFailuresResetTheTree)
{
    bf_random random(0xa11c);
    built_diagram b;
    id_network_options options;
    options.max_decisions = 3;
    while (!draw(b, random, options)) {}
    b.build();
    if (HasFatalFailure()) return;
    int failures = 0;
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n, /*persistent=*/false);  // the reset after it succeeds
        const bx_status_t status = bx_domain_update_policies(b.domain);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ++failures;
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        ASSERT_EQ(1, bx_domain_equilibrium_is(b.domain, bx_equilibrium_sum));
        for (bx_node_t node : b.nodes) ASSERT_EQ(0, node->mark);
        b.read_policies();
        b.check_results();  // the prior with the policies as they stand
        ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    }
    EXPECT_GT(failures, 5);
    b.read_policies();
    b.check_no_gain();
}

// D1 -> X1 -> ... -> Xn, X1 -> D2, U1(D1), U2(X1, D2), U3(Xn): the decision
// order, the folding of the long chain of cliques into the decisions'
// cliques and the free-will check walk the chain without recursion.
TEST(PolicyUpdateChecks, LongChainIsWalkedWithoutRecursion)
{
    const size_t n = 100000;
    id_network net;
    auto add = [&](bx_node_category_t category, size_t states, std::vector<size_t> parents, std::vector<double> table) {
        net.category.push_back(category);
        net.states.push_back(states);
        net.parents.push_back(std::move(parents));
        net.tables.push_back(std::move(table));
    };
    add(bx_node_category_decision, 2, {}, {0.5, 0.5});
    for (size_t i = 1; i <= n; ++i) add(bx_node_category_chance, 2, {i - 1}, {0.9, 0.1, 0.1, 0.9});
    add(bx_node_category_decision, 2, {1}, {0.5, 0.5, 0.5, 0.5});
    add(bx_node_category_utility, 0, {0}, {0, -0.1});            // D1 = 1 costs 0.1
    add(bx_node_category_utility, 0, {1, n + 1}, {1, 0, 0, 1});  // D2 should match X1
    add(bx_node_category_utility, 0, {n}, {0.5, 0.5});
    built_diagram b;
    b.net = net;
    b.evidence.resize(net.states.size());
    b.build();
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, bx_domain_update_policies(b.domain)) << bx_error_name(bx_error_code());
    EXPECT_NEAR(1.5, double(bx_domain_get_expected_utility(b.domain)), small_tolerance);
    EXPECT_NEAR(1.0, double(bx_node_get_belief(b.nodes[0], 0)), small_tolerance);
    ASSERT_EQ(0, bx_node_select_state(b.nodes[n / 2], 0));
    EXPECT_EQ(bx_error_invalid_evidence, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
}

// Blocks X_b -> D_b -> Y_b -> X_(b+1), U_b(X_b, D_b) = 1 when D_b matches
// X_b: one junction tree with the decisions in a line, each best matching
// what it observes whatever the others do (expected utility 1 a block).
// Every decision changes in the first pass; after each change the messages
// away from it are invalidated, and the work is a bounded amount per block
// (counted by the engine's walk-step hook): no walk of the whole line per
// decision.
TEST(PolicyUpdateChecks, DecisionsInALineCostWhatTheirTreeDoes)
{
    const size_t blocks = 200;
    id_network net;
    auto add = [&](bx_node_category_t category, size_t states, std::vector<size_t> parents,
                   std::vector<double> table) {
        net.category.push_back(category);
        net.states.push_back(states);
        net.parents.push_back(std::move(parents));
        net.tables.push_back(std::move(table));
        return net.category.size() - 1;
    };
    std::vector<size_t> decisions;
    for (size_t b = 0, y = 0; b < blocks; ++b) {
        const size_t x = b == 0 ? add(bx_node_category_chance, 2, {}, {0.5, 0.5})
                                : add(bx_node_category_chance, 2, {y}, {0.9, 0.1, 0.2, 0.8});
        decisions.push_back(add(bx_node_category_decision, 2, {x}, {0.5, 0.5, 0.5, 0.5}));
        y = add(bx_node_category_chance, 2, {decisions.back()}, {0.7, 0.3, 0.4, 0.6});
        add(bx_node_category_utility, 0, {x, decisions.back()}, {1, 0, 0, 1});
    }
    built_diagram b;
    b.net = net;
    b.evidence.resize(net.states.size());
    b.build();
    if (HasFatalFailure()) return;
    ASSERT_NE(nullptr, bx_domain_get_first_junction_tree(b.domain));
    ASSERT_EQ(nullptr, bx_jt_get_next(bx_domain_get_first_junction_tree(b.domain)));
    const unsigned long before = bx::detail::walk_steps();
    ASSERT_EQ(0, bx_domain_update_policies(b.domain)) << bx_error_name(bx_error_code());
    EXPECT_LE(bx::detail::walk_steps() - before, 40 * blocks);
    EXPECT_NEAR(double(blocks), double(bx_domain_get_expected_utility(b.domain)), blocks * small_tolerance);
    for (size_t d : decisions)
        EXPECT_EQ(std::vector<double>({1, 0, 0, 1}), id_read_table(b.net, b.nodes, d)) << d;
}

}  // namespace
