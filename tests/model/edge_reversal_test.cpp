// tests/model/edge_reversal_test.cpp: reversing links: the worked Bayes
// step, the exchange of parents, the joint distribution of random discrete
// networks (enumerated) and of random CG networks (posteriors against the
// Gaussian oracle) left unchanged, and refusals, including failed
// allocations, that change nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

#include "bxapi.h"
#include "inference/inference.h"
#include "model/model.h"
#include "support/brute_force.h"
#include "support/gaussian_oracle.h"
#include "support/seeded_networks.h"
#include "support/test_classes.h"
#include "support/test_domain.h"
#include "support/tolerances.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;
using bx::test::bf_random;
using bx::test::entries_of;
using bx::test::set_table;
using bx::test::table_values;
using bx::test::test_domain;

// The looser bound applies when bx_number_t is a single-precision type and the tighter one when it
// is double.
constexpr double kTol = bx::test::per_number_type(2e-5, 1e-12);  // exact reversals of small tables

// The joint distribution of the domain's discrete chance nodes, enumerated
// from the node tables, in the order of the given node list (first most
// significant).
std::vector<double> enumerate_joint(const std::vector<bx_node_t>& nodes)
{
    // Maps each node to its position in the list, so a table's member nodes can be looked up in
    // the decoded states. Every table member must be in the list, or position.at throws.
    std::map<bx_node_t, size_t> position;
    size_t joint_size = 1;
    for (size_t i = 0; i < nodes.size(); ++i) {
        position[nodes[i]] = i;
        joint_size *= bx_node_get_number_of_states(nodes[i]);
    }
    std::vector<double> joint(joint_size, 1.0);
    std::vector<size_t> states(nodes.size());
    // Decodes the joint index in mixed radix with the last node fastest. For two binary nodes,
    // index 2 gives states (1, 0).
    for (size_t index = 0; index < joint_size; ++index) {
        size_t rest = index;
        for (size_t i = nodes.size(); i-- > 0;) {
            const size_t count = bx_node_get_number_of_states(nodes[i]);
            states[i] = rest % count;
            rest /= count;
        }
        // Multiplies, for each node, its table entry at the configuration of that table's nodes,
        // so the product of the conditionals gives the joint probability.
        for (bx_node_t node : nodes) {
            bx_table_t table = bx_node_get_table(node);
            std::vector<size_t> configuration;
            for (bx_node_t member : entries_of(bx_table_get_nodes(table)))
                configuration.push_back(states[position.at(member)]);
            joint[index] *= double(table->data[_bx_table_get_index_from_configuration(table, configuration.data())]);
        }
    }
    return joint;
}

// Everything a refused reversal must leave as it was.
struct snapshot {
    // Parents, children and table entries are stored in node order, so two snapshots of the same
    // node list compare position by position.
    std::vector<std::vector<bx_node_t>> parents, children;
    std::vector<std::vector<double>> tables;
    std::vector<bool> has_table;
    size_t table_count;

    explicit snapshot(const std::vector<bx_node_t>& nodes)
    {
        for (bx_node_t node : nodes) {
            parents.push_back(entries_of(_bx_node_parents(node)));
            children.push_back(entries_of(_bx_node_children(node)));
            // Keeps whether a table existed separately from its entries, so a missing table and an
            // empty one compare as different.
            has_table.push_back(node->table != nullptr);
            std::vector<double> entries;
            if (node->table) entries.assign(node->table->data, node->table->data + node->table->size);
            tables.push_back(entries);
        }
        // The domain's table count is read through the first node's home; an empty list records 0.
        table_count = nodes.empty() ? 0 : nodes[0]->home->table_count;
    }
    // The defaulted comparison checks every member, the table count included.
    bool operator==(const snapshot&) const = default;
};

// X -> Y with P(X) = (0.2, 0.8) and P(Y | X) = ((0.9, 0.1), (0.3, 0.7)).
struct worked_example : test_domain {
    bx_node_t x = discrete(2), y = discrete(2);
    worked_example()
    {
        EXPECT_EQ(0, bx_node_add_parent(y, x));
        set_table(x, {0.2, 0.8});
        set_table(y, {0.9, 0.1, 0.3, 0.7});
    }
};

TEST(EdgeReversal, WorkedExampleGivesBayesRule)
{
    worked_example net;
    // The link is X -> Y, but the arguments name it as (y, x).
    ASSERT_EQ(0, bx_node_reverse_edge(net.y, net.x));  // either order names the link

    EXPECT_EQ(std::vector<bx_node_t>{}, entries_of(bx_node_get_parents(net.y)));
    EXPECT_EQ(std::vector<bx_node_t>{net.y}, entries_of(bx_node_get_parents(net.x)));
    EXPECT_EQ(std::vector<bx_node_t>{net.x}, entries_of(bx_node_get_children(net.y)));
    EXPECT_EQ(std::vector<bx_node_t>{}, entries_of(bx_node_get_children(net.x)));

    const std::vector<double> y_table = table_values(net.y), x_table = table_values(net.x);
    const std::vector<double> expected_y{0.42, 0.58};
    // Worked values: P(Y=0) = 0.2·0.9 + 0.8·0.3 = 0.18 + 0.24 = 0.42. For Y=1 the products are
    // 0.02 and 0.56, with sum 0.58. Each column of X's new table divides by its own sum.
    const std::vector<double> expected_x{0.18 / 0.42, 0.24 / 0.42, 0.02 / 0.58, 0.56 / 0.58};
    ASSERT_EQ(expected_y.size(), y_table.size());
    ASSERT_EQ(expected_x.size(), x_table.size());
    for (size_t i = 0; i < expected_y.size(); ++i) EXPECT_NEAR(expected_y[i], y_table[i], kTol);
    for (size_t i = 0; i < expected_x.size(); ++i) EXPECT_NEAR(expected_x[i], x_table[i], kTol);
    // Y varies slowest in X's new table, X fastest.
    EXPECT_EQ((std::vector<bx_node_t>{net.y, net.x}), entries_of(bx_table_get_nodes(bx_node_get_table(net.x))));
}

TEST(EdgeReversal, NodesExchangeTheirParents)
{
    // U -> X -> Y <- V: afterwards U -> Y <- V and Y, V, U -> X.
    test_domain d;
    bx_node_t u = d.discrete(2), v = d.discrete(3), x = d.discrete(2), y = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(x, u));
    ASSERT_EQ(0, bx_node_add_parent(y, x));
    ASSERT_EQ(0, bx_node_add_parent(y, v));
    // Y takes X's other parent U, and X takes Y plus Y's other parent V after U. The children
    // lists of U and V gain the new links in the order shown.
    ASSERT_EQ(0, bx_node_reverse_edge(x, y));
    EXPECT_EQ((std::vector<bx_node_t>{u, v}), entries_of(bx_node_get_parents(y)));
    EXPECT_EQ((std::vector<bx_node_t>{y, v, u}), entries_of(bx_node_get_parents(x)));
    EXPECT_EQ((std::vector<bx_node_t>{x, y}), entries_of(bx_node_get_children(v)));
    EXPECT_EQ((std::vector<bx_node_t>{y, x}), entries_of(bx_node_get_children(u)));
}

TEST(EdgeReversal, ZeroColumnOfTheResultBecomesUniform)
{
    // Y = 0 is impossible, so P(X | Y = 0) has no information: uniform.
    worked_example net;
    // With Y=0 impossible, the Y=1 column of X's new table is just X's prior, (0.2, 0.8).
    set_table(net.y, {0.0, 1.0, 0.0, 1.0});
    ASSERT_EQ(0, bx_node_reverse_edge(net.x, net.y));
    const std::vector<double> x_table = table_values(net.x);
    const std::vector<double> expected{0.5, 0.5, 0.2, 0.8};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], x_table[i], kTol);
}

TEST(EdgeReversal, DropsModelsLearningTablesAndCompilation)
{
    worked_example net;
    // The getters are asserted to return both learning tables, so the checks afterwards show that
    // the reversal removed them.
    ASSERT_NE(nullptr, bx_node_get_experience_table(net.y));
    ASSERT_NE(nullptr, bx_node_get_fading_table(net.y));
    ASSERT_EQ(0, bx_domain_compile(net.domain));
    bx_node_t parents[] = {net.x, nullptr};
    ASSERT_NE(nullptr, bx_node_new_model(net.y, parents));

    ASSERT_EQ(0, bx_node_reverse_edge(net.x, net.y));
    EXPECT_EQ(nullptr, bx_node_get_model(net.y));
    EXPECT_EQ(nullptr, net.y->experience_table);
    EXPECT_EQ(nullptr, net.y->fading_table);
    // The reversal also leaves the domain uncompiled.
    EXPECT_FALSE(bx_domain_is_compiled(net.domain));
}

TEST(EdgeReversal, RequisiteParentsFollowTheNewLinks)
{
    // A -> D -> U <- X -> Y <- A: A reaches U only through the unobserved
    // collider Y, so it is no requisite parent of D. Reversing X -> Y gives
    // X the parent A, and A -> X -> U makes it requisite.
    test_domain d;
    bx_node_t a = d.discrete(2), x = d.discrete(2), y = d.discrete(2);
    bx_node_t decision = d.node(bx_node_category_decision, bx_node_kind_discrete, 2);
    bx_node_t utility = d.node(bx_node_category_utility, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(decision, a));
    ASSERT_EQ(0, bx_node_add_parent(y, a));
    ASSERT_EQ(0, bx_node_add_parent(y, x));
    ASSERT_EQ(0, bx_node_add_parent(utility, decision));
    ASSERT_EQ(0, bx_node_add_parent(utility, x));
    // Before the reversal, D has no requisite parents at all.
    EXPECT_EQ(std::vector<bx_node_t>{}, entries_of(bx_node_get_requisite_parents(decision)));
    ASSERT_EQ(0, bx_node_reverse_edge(x, y));
    EXPECT_EQ(std::vector<bx_node_t>{a}, entries_of(bx_node_get_requisite_parents(decision)));
}

TEST(EdgeReversal, NodeWithoutTableGetsItsConditional)
{
    // X has no table (uniform, as compilation reads its default table):
    // P(Y) = 0.5 (0.9, 0.1) + 0.5 (0.3, 0.7).
    test_domain d;
    bx_node_t x = d.discrete(2), y = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(y, x));
    set_table(y, {0.9, 0.1, 0.3, 0.7});
    ASSERT_EQ(nullptr, x->table);
    ASSERT_EQ(0, bx_node_reverse_edge(x, y));
    const std::vector<double> y_table = table_values(y), x_table = table_values(x);
    EXPECT_NEAR(0.6, y_table[0], kTol);
    EXPECT_NEAR(0.4, y_table[1], kTol);
    // P(X=0 | Y=0) = 0.5·0.9 / 0.6 = 0.9/1.2, and P(X=0 | Y=1) = 0.5·0.1 / 0.4 = 0.1/0.8.
    EXPECT_NEAR(0.9 / 1.2, x_table[0], kTol);
    EXPECT_NEAR(0.1 / 0.8, x_table[2], kTol);
    // The table the reversal creates for X is owned by X.
    EXPECT_EQ(x, bx_node_get_table(x)->owner);
}

TEST(EdgeReversal, RefusalsChangeNothing)
{
    test_domain d;
    bx_node_t x = d.discrete(2), y = d.discrete(2), z = d.discrete(2), other = d.discrete(2);
    bx_node_t decision = d.node(bx_node_category_decision, bx_node_kind_discrete, 2);
    ASSERT_EQ(0, bx_node_add_parent(y, x));
    ASSERT_EQ(0, bx_node_add_parent(z, x));
    // With X -> Z -> Y in place, reversing X -> Y would close the cycle Y -> X -> Z -> Y.
    ASSERT_EQ(0, bx_node_add_parent(y, z));  // X -> Z -> Y: a second path
    ASSERT_EQ(0, bx_node_add_parent(other, decision));
    set_table(x, {0.5, 0.5});
    set_table(z, {0.5, 0.5, 0.5, 0.5});
    set_table(y, {1, 0, 1, 0, 0.5, 0.5, 0.5, 0.5});

    test_domain c;
    // A second domain for the case of a continuous and a discrete node; the snapshot below covers
    // only the first domain's nodes.
    bx_node_t cx = c.continuous(), cy = c.discrete(2);

    struct refusal {
        const char* name;
        bx_node_t a, b;
        bx_status_t code;
    };
    const refusal cases[] = {
        {"NULL node", x, nullptr, bx_error_usage},
        {"decision node", decision, other, bx_error_usage},
        {"not linked", x, other, bx_error_usage},
        {"kinds differ", cx, cy, bx_error_usage},
        {"second path", x, y, bx_error_cyclic_network},
    };
    const std::vector<bx_node_t> nodes{x, y, z, other, decision};
    const snapshot before(nodes);
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.name);
        // For each case, both the return value and the global error code must carry the refusal's
        // code, and the snapshot must match.
        stale_error_code();
        EXPECT_EQ(r.code, bx_node_reverse_edge(r.a, r.b));
        EXPECT_EQ(r.code, bx_error_code());
        EXPECT_TRUE(before == snapshot(nodes));
    }
}

TEST(EdgeReversal, InvalidTablesAreRefusedWithNothingChanged)
{
    struct bad_table {
        const char* name;
        bool x_table;
        std::vector<double> entries;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    std::vector<bad_table> cases = {
        {"negative entry of Y", false, {0.9, 0.1, -0.3, 1.3}},
        {"zero column of Y", false, {0.9, 0.1, 0.0, 0.0}},
        {"zero column of X", true, {0.0, 0.0}},
        // Normalized by an infinite sum, these would become zeros and NaN.
        {"infinite entry of X", true, {infinity, 0.5}},
        {"infinite entry of Y", false, {0.9, 0.1, 0.3, infinity}},
    };
    // This case is added only when bx_number_t is double; there, each entry is finite but their
    // sum overflows.
    if (sizeof(bx_number_t) == sizeof(double))
        cases.push_back({"column of Y whose sum overflows", false, {0.9, 0.1, 1e308, 1e308}});
    for (const bad_table& c : cases) {
        SCOPED_TRACE(c.name);
        worked_example net;
        // Each case builds a fresh worked example, so a refusal in one case cannot affect the
        // next.
        set_table(c.x_table ? net.x : net.y, c.entries);
        const snapshot before({net.x, net.y});
        EXPECT_EQ(bx_error_invalid_probability_potential, bx_node_reverse_edge(net.x, net.y));
        EXPECT_TRUE(before == snapshot({net.x, net.y}));
    }
}

TEST(EdgeReversal, OutputClonesAndClassInputsDoNotBecomeChildren)
{
    auto collection = bx::test::new_collection();
    bx_class_t inner = bx::test::named_class(collection.get(), "Inner");
    bx_class_t outer = bx::test::named_class(collection.get(), "Outer");
    bx_node_t output = bx::test::discrete_node(inner, 2, "out");
    ASSERT_EQ(0, bx_node_add_to_outputs(output));
    bx_node_t instance = bx_class_new_instance(outer, inner);
    bx_node_t clone = bx_node_get_output(instance, output);
    bx_node_t child = bx::test::discrete_node(outer, 2, "child");
    // The child is linked to the output clone in Outer, and reversing that link is refused.
    ASSERT_EQ(0, bx_node_add_parent(child, clone));
    EXPECT_EQ(bx_error_usage, bx_node_reverse_edge(clone, child));

    bx_node_t input = bx::test::discrete_node(outer, 2, "in");
    bx_node_t below = bx::test::discrete_node(outer, 2, "below");
    ASSERT_EQ(0, bx_node_add_parent(below, input));
    // The node becomes a class input after its link is made; reversing the link is then refused,
    // and below keeps its parent.
    ASSERT_EQ(0, bx_node_add_to_inputs(input));
    EXPECT_EQ(bx_error_usage, bx_node_reverse_edge(input, below));
    EXPECT_EQ(std::vector<bx_node_t>{input}, entries_of(bx_node_get_parents(below)));
}

TEST(EdgeReversal, FailedAllocationsChangeNothing)
{
    test_domain d;
    bx_node_t u = d.discrete(2), v = d.discrete(3), x = d.discrete(2), y = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(x, u));
    ASSERT_EQ(0, bx_node_add_parent(y, x));
    ASSERT_EQ(0, bx_node_add_parent(y, v));
    set_table(u, {0.3, 0.7});
    set_table(v, {0.2, 0.3, 0.5});
    set_table(x, {0.1, 0.9, 0.6, 0.4});
    set_table(y, {0.1, 0.9, 0.2, 0.8, 0.3, 0.7, 0.4, 0.6, 0.5, 0.5, 0.6, 0.4});
    const std::vector<bx_node_t> nodes{u, v, x, y};
    const std::vector<double> joint = enumerate_joint(nodes);
    const snapshot before(nodes);
    bx_status_t result = 0;
    // Makes allocation n fail for n = 0, 1, 2 and so on until the reversal succeeds. Every failing
    // count must return no_memory and leave the snapshot untouched, and the reset comes before the
    // asserts.
    for (long n = 0;; ++n) {
        fail_allocation_after(n);
        result = bx_node_reverse_edge(x, y);
        fail_allocation_after(-1);
        if (result == 0) break;
        ASSERT_EQ(bx_error_no_memory, result) << n;
        ASSERT_TRUE(before == snapshot(nodes)) << n;
    }
    // The reversal that finally succeeds must still leave the joint distribution unchanged.
    const std::vector<double> after = enumerate_joint(nodes);
    for (size_t i = 0; i < joint.size(); ++i) EXPECT_NEAR(joint[i], after[i], kTol);
}

// Every link whose reversal closes no cycle, as (parent, child) pairs.
std::vector<std::pair<bx_node_t, bx_node_t>> reversible_links(const std::vector<bx_node_t>& nodes)
{
    std::vector<std::pair<bx_node_t, bx_node_t>> links;
    for (bx_node_t child : nodes)
        for (bx_node_t parent : entries_of(bx_node_get_parents(child)))
            if (parent->kind == child->kind && !_bx_indirect_path_exists(parent, child))
                links.emplace_back(parent, child);
    return links;
}

TEST(EdgeReversal, RandomDiscreteNetworksKeepTheirJoint)
{
    bx::test::bf_network_options options;
    options.max_nodes = 7;
    options.max_states = 3;
    options.max_joint_size = 2000;
    size_t reversed = 0;
    bx::test::for_random_networks(1830, 40, options, [&](const bx::test::bf_network& net, bf_random& random, int) {
        std::vector<bx_node_t> nodes;
        bx_domain_t domain = bx::test::bf_build_domain(net, nodes);
        ASSERT_NE(nullptr, domain);
        const std::vector<double> joint = enumerate_joint(nodes);
        // A few reversals in a row, each checked against the original joint.
        for (int step = 0; step < 3; ++step) {
            const auto links = reversible_links(nodes);
            if (links.empty()) break;
            const auto [parent, child] = links[random.below(links.size())];
            ASSERT_EQ(0, bx_node_reverse_edge(parent, child));
            ++reversed;
            // The old child must now be among the old parent's parents.
            EXPECT_TRUE(_bx_node_in_list(child, _bx_node_parents(parent)));
            const std::vector<double> after = enumerate_joint(nodes);
            // The node list keeps its order, so entry i of both joints refers to the same
            // configuration.
            for (size_t i = 0; i < joint.size(); ++i) ASSERT_NEAR(joint[i], after[i], kTol) << i;
        }
        bx_domain_delete(domain);
    });
    // The total over all networks must exceed 40 reversals; networks without a reversible link
    // contribute none.
    EXPECT_GT(reversed, size_t{40});
}

TEST(EdgeReversal, RandomCgNetworksKeepTheirPosteriors)
{
    // The reversed network, compiled, gives the posteriors of the original
    // under the oracle, with and without evidence.
    // A bound of its own: the network's tables are rewritten by each
    // reversal, so the roundings add up over the reversals in a row.
    constexpr double tol = bx::test::per_number_type(2e-3, 1e-7);
    bx::test::cg_network_options options;
    options.max_discrete = 4;
    options.max_continuous = 5;
    size_t continuous_reversals = 0;
    bx::test::for_random_networks(1831, 30, options, [&](const bx::test::cg_network& net, bf_random& random, int) {
        std::vector<bx_node_t> nodes;
        bx_domain_t domain = bx::test::cg_build_domain(net, nodes);
        ASSERT_NE(nullptr, domain);
        for (int step = 0; step < 2; ++step) {
            const auto links = reversible_links(nodes);
            if (links.empty()) break;
            const auto [parent, child] = links[random.below(links.size())];
            ASSERT_EQ(0, bx_node_reverse_edge(parent, child));
            // Counts only reversals whose child is continuous, so the bound at the end shows that
            // continuous links were actually exercised.
            continuous_reversals += _bx_is_continuous(child);
        }
        for (int trial = 0; trial < 2; ++trial) {
            const bx::test::cg_evidence evidence =
                trial == 0 ? bx::test::cg_evidence{std::vector<std::vector<double>>(net.nodes.size()),
                                                   std::vector<std::optional<double>>(net.nodes.size())}
                           : bx::test::cg_random_evidence(random, net, 0.3);
            const bx::test::cg_posterior expected = bx::test::cg_oracle_posterior(net, evidence);
            // Skips evidence whose oracle density is not above 1e-8; the negated comparison also
            // skips a NaN density.
            if (!(expected.density > 1e-8)) continue;
            // Findings from the previous trial are retracted before the new case is entered.
            ASSERT_EQ(0, bx_domain_retract_findings(domain));
            ASSERT_EQ(0, bx::test::cg_enter_case(evidence, nodes));
            // A reversal drops compilation, so the first trial compiles the domain and the second
            // finds it already compiled.
            if (!bx_domain_is_compiled(domain)) {
                ASSERT_EQ(0, bx_domain_compile(domain));
            }
            ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
            for (size_t i = 0; i < nodes.size(); ++i) {
                if (net.nodes[i].continuous) {
                    // The tolerance grows with the size of the expected mean or variance, making
                    // it relative for large values and absolute near zero.
                    EXPECT_NEAR(expected.means[i], bx_node_get_mean(nodes[i]), tol * (1 + std::fabs(expected.means[i])));
                    EXPECT_NEAR(expected.variances[i], bx_node_get_variance(nodes[i]),
                                tol * (1 + expected.variances[i]));
                } else {
                    for (size_t s = 0; s < net.nodes[i].states; ++s)
                        EXPECT_NEAR(expected.beliefs[i][s], double(bx_node_get_belief(nodes[i], s)), tol);
                }
            }
        }
        bx_domain_delete(domain);
    });
    EXPECT_GT(continuous_reversals, size_t{10});
}

}  // namespace
