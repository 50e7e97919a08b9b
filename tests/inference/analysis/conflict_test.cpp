// tests/inference/analysis/conflict_test.cpp: conflict values, conflict cliques,
// entropy and mutual information checked against their definitions on the
// brute-force joint, through a sequence of propagations; and the refusals
// of each query.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>

#include "inference/inference.h"
#include "inference/small_network.h"
#include "support/random_case.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"
#include "support/tolerances.h"

namespace {

using namespace bx::test;

constexpr double kTol = bx::test::kPropagationTolerance;

// The evidence of one node alone.
bf_evidence only(const bf_evidence& evidence, size_t node)
{
    bf_evidence result(evidence.size());
    result[node] = evidence[node];
    return result;
}

// The evidence of a with that of b added where a has none.
bf_evidence combined(const bf_evidence& a, const bf_evidence& b)
{
    bf_evidence result = a;
    for (size_t i = 0; i < result.size(); ++i)
        if (result[i].empty()) result[i] = b[i];
    return result;
}

// The conflict of new findings propagated on top of old ones: the product
// of each new finding's probability given the old evidence, over the
// probability of all new findings given the old evidence.
double expected_conflict(const bf_network& net, const bf_evidence& old, const bf_evidence& added)
{
    const double before = bf_probability_of_evidence(net, old);
    double product = 1.0;
    for (size_t i = 0; i < added.size(); ++i)
        if (!added[i].empty() && old[i].empty())
            product *= bf_probability_of_evidence(net, combined(old, only(added, i))) / before;
    return product / (bf_probability_of_evidence(net, combined(old, added)) / before);
}

bool holds(bx_clique_t clique, bx_node_t node)
{
    for (bx_node_t* member = bx_clique_get_members(clique); *member; ++member)
        if (*member == node) return true;
    return false;
}

// Random networks: the first propagation of findings from the calibrated
// prior gives the product of the findings' prior probabilities over their
// joint probability; more findings propagated on top give the same measure
// given the earlier evidence; a retraction resets the tree, whose conflict
// then reads 1.0. Each finding's conflict clique holds its node.
TEST(Conflict, FollowsTheProbabilitiesOfTheFindings)
{
    bf_network_options options;
    options.max_nodes = 10;
    options.zero_probability = 0.0;
    int checked = 0;
    for_random_networks(20261215, 40, options, [&](const bf_network& network, bf_random& random, int) {
        discrete_case c;
        ASSERT_TRUE(compile_case(c, network));
        const bf_network& net = c.net;
        const std::vector<bx_node_t>& nodes = c.nodes;
        bx_domain_t domain = c.domain.get();
        EXPECT_DOUBLE_EQ(1.0, bx_domain_get_conflict(domain));

        const bf_evidence first = bf_random_evidence(random, net, 0.3);
        ASSERT_EQ(0, bf_enter_evidence(first, nodes));
        if (!(bf_probability_of_evidence(net, first) > 1e-12)) return;
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        const double conflict = expected_conflict(net, bf_evidence(net.states.size()), first);
        EXPECT_NEAR(conflict, bx_domain_get_conflict(domain), kTol * conflict);
        EXPECT_EQ(0, bx_error_code());
        for (size_t i = 0; i < nodes.size(); ++i) {
            bx_clique_t clique = bx_node_get_conflict_clique(nodes[i]);
            if (first[i].empty()) {
                EXPECT_EQ(nullptr, clique);
            } else {
                ASSERT_NE(nullptr, clique);
                EXPECT_TRUE(holds(clique, nodes[i]));
            }
        }

        // Nothing new to propagate keeps the conflict.
        const bf_evidence second = combined(first, bf_random_evidence(random, net, 0.3));
        ASSERT_EQ(0, bf_enter_evidence(second, nodes));
        if (!(bf_probability_of_evidence(net, second) > 1e-12)) return;
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        const double more = second == first ? conflict : expected_conflict(net, first, second);
        EXPECT_NEAR(more, bx_domain_get_conflict(domain), kTol * more);

        // Retracting a selection needs a reset (its zeros cannot be divided
        // out), after which nothing has been propagated from a prior.
        for (size_t i = 0; i < nodes.size(); ++i)
            if (bf_is_selection(second[i])) {
                ASSERT_EQ(0, bx_node_retract_findings(nodes[i]));
                ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
                EXPECT_EQ(1.0, bx_jt_get_conflict(bx_node_get_junction_tree(nodes[i])));
                break;
            }
        ++checked;
    });
    EXPECT_GT(checked, 20);
}

// Random networks with evidence: entropy is -sum p ln p over the posterior,
// mutual information sum m ln(m / (a b)) over the brute-force joint of two
// nodes of one tree, and 0 for nodes of different trees or with a selected
// state; a node with itself gives its entropy.
TEST(EntropyAndMutualInformation, MatchTheirDefinitionsOnTheBruteForceJoint)
{
    bf_network_options options;
    options.max_nodes = 9;
    int checked = 0;
    for_random_networks(20261216, 30, options, [&](const bf_network& network, bf_random& random, int) {
        discrete_case c;
        ASSERT_TRUE(compile_case(c, network));
        if (!propagate_case(c, bf_random_evidence(random, c.net, 0.25))) return;
        const bf_network& net = c.net;
        const bf_evidence& evidence = c.evidence;
        const std::vector<bx_node_t>& nodes = c.nodes;
        const auto posterior = bf_posterior_marginals(net, evidence);
        for (size_t x = 0; x < nodes.size(); ++x) {
            double entropy = 0.0;
            for (double p : posterior[x])
                if (p > 0 && p < 1) entropy -= p * std::log(p);
            EXPECT_NEAR(entropy, bx_node_get_entropy(nodes[x]), kTol) << "node " << x;
            EXPECT_NEAR(entropy, bx_node_get_mutual_information(nodes[x], nodes[x]), kTol);
            if (bf_is_selection(evidence[x])) {
                EXPECT_EQ(0.0, bx_node_get_entropy(nodes[x]));
            }
            for (size_t y = 0; y < nodes.size(); ++y) {
                if (y == x) continue;
                const double information = bx_node_get_mutual_information(nodes[x], nodes[y]);
                EXPECT_EQ(0, bx_error_code());
                EXPECT_GE(information, 0.0);
                if (bx_node_get_junction_tree(nodes[x]) != bx_node_get_junction_tree(nodes[y]) ||
                    bf_is_selection(evidence[x]) || bf_is_selection(evidence[y])) {
                    EXPECT_EQ(0.0, information);
                    continue;
                }
                const std::vector<double> joint = bf_joint_marginal(net, evidence, {x, y});
                const size_t y_states = net.states[y];
                double expected = 0.0;
                for (size_t k = 0; k < joint.size(); ++k)
                    if (joint[k] > 0)
                        expected += joint[k] * std::log(joint[k] / (posterior[x][k / y_states] * posterior[y][k % y_states]));
                EXPECT_NEAR(std::max(expected, 0.0), information, 10 * kTol) << x << ", " << y;
                ++checked;
            }
        }
    });
    EXPECT_GT(checked, 200);
}

// A -> C <- B: A and B are independent until C is observed.
TEST(EntropyAndMutualInformation, IndependentNodesGiveZero)
{
    bf_network net;
    net.states = {2, 3, 2};
    net.parents = {{}, {}, {0, 1}};
    net.tables = {{0.3, 0.7}, {0.2, 0.5, 0.3}, {0.9, 0.1, 0.6, 0.4, 0.5, 0.5, 0.3, 0.7, 0.2, 0.8, 0.1, 0.9}};
    discrete_case c;
    ASSERT_TRUE(compile_case(c, net));
    const std::vector<bx_node_t>& nodes = c.nodes;
    const double prior = bx_node_get_mutual_information(nodes[0], nodes[1]);
    EXPECT_GE(prior, 0.0);
    EXPECT_NEAR(0.0, prior, kTol);
    ASSERT_EQ(0, bx_node_select_state(nodes[2], 0));
    ASSERT_EQ(0, bx_domain_propagate(c.domain.get(), bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_GT(bx_node_get_mutual_information(nodes[0], nodes[1]), 1e-4);
}

// Beliefs (0.5, 0.5) give ln 2; a certain node gives 0.
TEST(EntropyAndMutualInformation, WorkedEntropies)
{
    bf_network net;
    net.states = {2, 2};
    net.parents = {{}, {0}};
    net.tables = {{0.5, 0.5}, {1.0, 0.0, 1.0, 0.0}};
    discrete_case c;
    ASSERT_TRUE(compile_case(c, net));
    const std::vector<bx_node_t>& nodes = c.nodes;
    EXPECT_NEAR(0.6931471805599453, bx_node_get_entropy(nodes[0]), kTol);
    EXPECT_EQ(0.0, bx_node_get_entropy(nodes[1]));
}

// A rare state shared by two nodes: its joint entry and both beliefs are
// tiny, and in double precision the product of the beliefs underflows. The
// information of b = a is a's entropy; 1 - p rounds to 1 in either number
// type, so of -p ln p - (1 - p) ln(1 - p) the beliefs hold the first term.
TEST(EntropyAndMutualInformation, RareStatesWhoseBeliefProductUnderflows)
{
    const double p = std::is_same_v<bx_number_t, float> ? 1e-20 : 1e-170;
    bf_network net;
    net.states = {2, 2};
    net.parents = {{}, {0}};
    net.tables = {{1 - p, p}, {1.0, 0.0, 0.0, 1.0}};
    discrete_case c;
    ASSERT_TRUE(compile_case(c, net));
    const std::vector<bx_node_t>& nodes = c.nodes;
    const double entropy = -p * std::log(p);
    const double information = bx_node_get_mutual_information(nodes[0], nodes[1]);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_NEAR(1.0, information / entropy, 1e-6) << information << " for " << entropy;
}

// The refusals of every query, in the order of their checks.
TEST_F(SmallNetwork, RefusalsOfConflictEntropyAndInformation)
{
    bx_clique_t clique = bx_domain_get_first_clique(domain);
    bx_junction_tree_t tree = bx_node_get_junction_tree(a);
    // The queries that need no forest, then those of the clique and tree.
    auto expect_node_codes = [&](int conflict, int clique_code, int entropy, int information) {
        stale_error_code();
        EXPECT_EQ(-1.0, bx_domain_get_conflict(domain));
        EXPECT_EQ(conflict, bx_error_code());
        stale_error_code();
        EXPECT_EQ(nullptr, bx_node_get_conflict_clique(a));
        EXPECT_EQ(clique_code, bx_error_code());
        stale_error_code();
        EXPECT_EQ(-1.0, bx_node_get_entropy(a));
        EXPECT_EQ(entropy, bx_error_code());
        stale_error_code();
        EXPECT_EQ(-1.0, bx_node_get_mutual_information(a, b));
        EXPECT_EQ(information, bx_error_code());
    };
    auto expect_codes = [&](int conflict, int clique_code, int entropy, int information) {
        stale_error_code();
        EXPECT_EQ(-1.0, bx_clique_get_conflict(clique));
        EXPECT_EQ(conflict, bx_error_code());
        stale_error_code();
        EXPECT_EQ(-1.0, bx_jt_get_conflict(tree));
        EXPECT_EQ(conflict, bx_error_code());
        expect_node_codes(conflict, clique_code, entropy, information);
    };
    {
        SCOPED_TRACE("no equilibrium");
        tree->equilibrium = bx_equilibrium_none;
        expect_codes(bx_error_no_equilibrium, bx_error_no_equilibrium, bx_error_no_equilibrium, bx_error_usage);
        tree->equilibrium = bx_equilibrium_sum;
    }
    {
        SCOPED_TRACE("max equilibrium");
        ASSERT_EQ(0, propagate(bx_equilibrium_max));
        expect_codes(bx_error_usage, bx_error_usage, bx_error_usage, bx_error_usage);
    }
    {
        SCOPED_TRACE("fast retraction with evidence");
        ASSERT_EQ(0, bx_node_select_state(b, 0));
        ASSERT_EQ(0, propagate(bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
        EXPECT_GT(bx_domain_get_conflict(domain), 0.0);  // readable in sum equilibrium
        EXPECT_EQ(0, bx_error_code());
        stale_error_code();
        EXPECT_EQ(-1.0, bx_node_get_entropy(a));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        stale_error_code();
        EXPECT_EQ(-1.0, bx_node_get_mutual_information(a, b));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    {
        SCOPED_TRACE("not compiled");
        ASSERT_EQ(0, bx_domain_uncompile(domain));
        expect_node_codes(bx_error_not_compiled, bx_error_not_compiled, bx_error_not_compiled,
                          bx_error_not_compiled);
    }
    {
        SCOPED_TRACE("bad arguments");
        test_domain other;
        bx_node_t stranger = other.discrete(2);
        bx_node_t utility = other.node(bx_node_category_utility, bx_node_kind_none);
        stale_error_code();
        EXPECT_EQ(-1.0, bx_clique_get_conflict(nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        stale_error_code();
        EXPECT_EQ(-1.0, bx_jt_get_conflict(nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        stale_error_code();
        EXPECT_EQ(-1.0, bx_domain_get_conflict(nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        stale_error_code();
        EXPECT_EQ(nullptr, bx_node_get_conflict_clique(utility));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        stale_error_code();
        EXPECT_EQ(-1.0, bx_node_get_entropy(nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        for (auto pair : {std::make_pair(a, (bx_node_t) nullptr), std::make_pair(a, stranger),
                          std::make_pair(stranger, utility)}) {
            stale_error_code();
            EXPECT_EQ(-1.0, bx_node_get_mutual_information(pair.first, pair.second));
            EXPECT_EQ(bx_error_usage, bx_error_code());
        }
    }
}

// Influence diagrams have no conflict values, but a node's conflict clique
// is still answered.
TEST(Conflict, DomainsWithDecisionsAnswerOnlyTheConflictClique)
{
    test_domain t;
    bx_node_t decision = t.node(bx_node_category_decision, bx_node_kind_discrete, 2);
    bx_node_t chance = t.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(chance, decision));
    ASSERT_EQ(0, bx_domain_compile(t.domain));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_clique_get_conflict(bx_domain_get_first_clique(t.domain)));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_jt_get_conflict(bx_node_get_junction_tree(chance)));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_get_conflict(t.domain));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(nullptr, bx_node_get_conflict_clique(chance));
    EXPECT_EQ(0, bx_error_code());
}

// After a value of a continuous node is propagated, no conflict is read in
// its tree; continuous nodes have no entropy and, outside the Java build,
// no mutual information.
TEST(Conflict, CgEvidenceAndContinuousNodesAreRefused)
{
    test_domain t;
    bx_node_t d = t.discrete(2);
    bx_node_t x = t.continuous();
    ASSERT_EQ(0, bx_node_add_parent(x, d));
    ASSERT_EQ(0, bx_domain_compile(t.domain));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_node_get_entropy(x));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_node_get_mutual_information(x, x));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_node_get_mutual_information(d, x));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    ASSERT_EQ(0, bx_node_enter_value(x, 0.5));
    ASSERT_EQ(0, bx_domain_propagate(t.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_clique_get_conflict(bx_domain_get_first_clique(t.domain)));
    EXPECT_EQ(bx_error_cg_evidence_incorporated, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_jt_get_conflict(bx_node_get_junction_tree(x)));
    EXPECT_EQ(bx_error_cg_evidence_incorporated, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_get_conflict(t.domain));
    EXPECT_EQ(bx_error_cg_evidence_incorporated, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_conflict_clique(d));
    EXPECT_EQ(bx_error_cg_evidence_incorporated, bx_error_code());
}

}  // namespace
