// tests/inference/analysis/distribution_test.cpp: distributions of continuous nodes
// (mixtures over the discrete nodes d-connected to them) checked against the
// Gaussian oracle, the densities of such mixtures, and the refusals of both.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "inference/inference.h"
#include "support/random_case.h"
#include "support/tolerances.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"

namespace {

using namespace bx::test;

// Absolute tolerance for the mixture weights compared in the random-network test; means, variances
// and densities use relative bounds instead.
constexpr double kTol = bx::test::kPropagationTolerance;
// The normalizing factor 1/sqrt(2π) of the normal density, applied once to the whole sum in
// mixture_density rather than per group.
constexpr double inverse_sqrt_two_pi = 0.3989422804014327;

// One group of a mixture: its weight normalized over all components, and a single mean and
// variance matched to the components merged into it.
struct component {
    double weight = 0.0, mean = 0.0, variance = 0.0;
};

// The oracle's mixture of node x grouped by the states of the given
// discrete nodes (the first most significant): per group the normalized
// weight and the matched mean and variance.
std::vector<component> oracle_mixture(const cg_network& net, const std::vector<cg_component>& components,
                                      const std::vector<size_t>& discrete, size_t x)
{
    // The group count is the product of the state counts; with no discrete nodes it stays 1, so
    // every component merges into one group.
    size_t size = 1;
    for (size_t d : discrete) size *= net.nodes[d].states;
    std::vector<component> groups(size);
    // Mixed-radix index with the first node most significant: for nodes of 2 and 3 states, states
    // (1, 2) give 1 * 3 + 2 = 5.
    auto index_of = [&](const cg_component& c) {
        size_t index = 0;
        for (size_t d : discrete) index = index * net.nodes[d].states + c.states[d];
        return index;
    };
    // Sum of all component weights, used to normalize the group weights only after the variances
    // are divided.
    double total = 0.0;
    for (const cg_component& c : components) {
        component& g = groups[index_of(c)];
        g.weight += c.weight;
        g.mean += c.weight * c.mean[x];
        total += c.weight;
    }
    // Groups that no component reached keep weight 0 and mean 0 and are not divided, avoiding 0 /
    // 0.
    for (component& g : groups)
        if (g.weight > 0) g.mean /= g.weight;
    // A second pass is needed because the deviations use the final group means. By the law of
    // total variance, equal-weight components N(0, 1) and N(2, 1) give group mean 1 and variance 1
    // + 1 = 2.
    for (const cg_component& c : components) {
        component& g = groups[index_of(c)];
        const double deviation = c.mean[x] - g.mean;
        g.variance += c.weight * (c.covariance[x][x] + deviation * deviation);
    }
    for (component& g : groups) {
        if (g.weight > 0) g.variance /= g.weight;
        // Normalizing comes last because the variance division above needs the unnormalized group
        // weight.
        g.weight /= total;
    }
    return groups;
}

// Sums weighted normal densities of the groups with positive weight. Empty groups, whose variance
// is 0, are never divided by.
double mixture_density(const std::vector<component>& groups, double x)
{
    double density = 0.0;
    for (const component& g : groups)
        if (g.weight > 0)
            density += g.weight * std::exp(-0.5 * (x - g.mean) * (x - g.mean) / g.variance) / std::sqrt(g.variance);
    return density * inverse_sqrt_two_pi;
}

// Position of node in nodes, or nodes.size() when it is absent.
size_t index_in(const std::vector<bx_node_t>& nodes, bx_node_t node)
{
    return size_t(std::find(nodes.begin(), nodes.end(), node) - nodes.begin());
}

// Random CG networks with findings and values: the distribution of every
// unobserved continuous node is, per configuration of its discrete nodes,
// the oracle's weight, mean and variance, and its density at random points
// is the density of that mixture. Its discrete nodes are d-connected to the
// node (never one with hard evidence), and no node mark is left behind.
TEST(Distribution, RandomNetworksMatchTheGaussianOracle)
{
    // Counts compared nodes over all rounds, so the final bound shows that the random networks
    // reached enough cases.
    int checked = 0;
    for_random_networks(20261214, 40, cg_network_options{}, [&](const cg_network& network, bf_random& random, int round) {
        cg_case c;
        ASSERT_TRUE(compile_case(c, network));
        // One round in three (round % 3 == 0) gets no findings. A round whose propagation fails is
        // dropped by returning from the lambda.
        if (!propagate_case(c, cg_random_evidence(random, c.net, round % 3 ? 0.25 : 0.0))) return;
        const cg_network& net = c.net;
        const cg_evidence& evidence = c.evidence;
        const std::vector<bx_node_t>& nodes = c.nodes;
        const std::vector<cg_component> components = cg_oracle_components(net, evidence);
        for (size_t x = 0; x < nodes.size(); ++x) {
            // Only unobserved continuous nodes are checked; discrete nodes and nodes with an
            // entered value are skipped.
            if (!net.nodes[x].continuous || evidence.values[x]) continue;
            SCOPED_TRACE("node " + std::to_string(x));
            table_ptr distribution(bx_node_get_distribution(nodes[x]));
            ASSERT_NE(nullptr, distribution) << bx_error_name(bx_error_code());
            EXPECT_EQ(0, bx_error_code());
            EXPECT_EQ(0u, distribution->id);
            ASSERT_EQ(1u, distribution->continuous_count);
            // In the distribution table, the single continuous node comes after all the discrete
            // nodes.
            EXPECT_EQ(nodes[x], distribution->nodes[distribution->discrete_count]);
            std::vector<size_t> discrete;
            for (size_t i = 0; i < distribution->discrete_count; ++i) {
                discrete.push_back(index_in(nodes, distribution->nodes[i]));
                // A propagated state of -1 shows that no discrete node kept in the table has its
                // state fixed by evidence.
                EXPECT_EQ(-1, bx_node_get_propagated_state(distribution->nodes[i]));
            }
            // The discrete nodes are passed in table order, so the oracle's mixed-radix groups
            // line up index by index with the table's data.
            const std::vector<component> expected = oracle_mixture(net, components, discrete, x);
            ASSERT_EQ(expected.size(), distribution->size);
            for (size_t j = 0; j < expected.size(); ++j) {
                EXPECT_NEAR(expected[j].weight, double(distribution->data[j]), kTol) << "weight " << j;
                // A group of negligible weight has no meaningful mean or variance, so only its
                // weight is compared.
                if (expected[j].weight < 1e-6) continue;
                EXPECT_NEAR(expected[j].mean, bx_table_get_mean(distribution.get(), j, nodes[x]),
                            1e-6 * (1 + std::fabs(expected[j].mean)));
                EXPECT_NEAR(expected[j].variance, bx_table_get_variance(distribution.get(), j, nodes[x]),
                            1e-6 * (1 + expected[j].variance));
            }
            for (int point = 0; point < 3; ++point) {
                // Points lie within ±3 of the first group's mean, where the density is not
                // vanishingly small.
                const double at = expected[0].mean + 6.0 * (random.uniform() - 0.5);
                const double density = mixture_density(expected, at);
                // The bound is relative, with a floor of 1e-3 in its scale so that tiny densities
                // are not held to an impossible precision.
                EXPECT_NEAR(density, bx_table_compute_density(distribution.get(), at), 1e-5 * (density + 1e-3));
            }
            ++checked;
        }
        for (bx_node_t node : nodes) EXPECT_EQ(0, node->mark);
    });
    // At least 81 continuous nodes must have been compared over the 40 rounds.
    EXPECT_GT(checked, 80);
}

// A -> X <- B, A and B discrete, X continuous: P(A) = (0.4, 0.6), P(B) =
// (0.5, 0.5), X | a, b ~ N(a + 2b, 1 + a).
class Mixture : public ::testing::Test {
protected:
    // Builds A -> X <- B and sets P(A) by hand; B keeps its table as created. The fixture test's
    // comment takes P(B) to be (0.5, 0.5).
    void SetUp() override
    {
        a = t.discrete(2);
        b = t.discrete(2);
        x = t.continuous();
        ASSERT_EQ(0, bx_node_add_parent(x, a));
        ASSERT_EQ(0, bx_node_add_parent(x, b));
        bx_number_t* pa = bx_table_get_data(bx_node_get_table(a));
        pa[0] = bx_number_t(0.4);
        pa[1] = bx_number_t(0.6);
        bx_table_t table = bx_node_get_table(x);
        // The order of A and B in X's table is not assumed; A's position is read from the table.
        const size_t a_position = bx_table_get_nodes(table)[0] == a ? 0 : 1;
        // Each of the four configuration indices is decoded into states, so alpha and gamma follow
        // the configuration whatever the layout. For sa = 1 and sb = 1, alpha is 3 and gamma is 2.
        for (size_t j = 0; j < 4; ++j) {
            size_t states[2];
            ASSERT_EQ(0, bx_table_get_configuration_from_index(table, states, j));
            const size_t sa = states[a_position], sb = states[1 - a_position];
            ASSERT_EQ(0, bx_node_set_alpha(x, double(sa + 2 * sb), j));
            ASSERT_EQ(0, bx_node_set_gamma(x, double(1 + sa), j));
        }
    }

    test_domain t;
    bx_node_t a = nullptr, b = nullptr, x = nullptr;
};

TEST_F(Mixture, RefusalsFollowTheChecksInOrder)
{
    // Each call is preceded by stale_error_code, so the code read afterwards is the one that call
    // left.
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_distribution(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_distribution(a));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_distribution(x));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());

    ASSERT_EQ(0, bx_domain_compile(t.domain));
    // The tree's fields are written directly to reach each check without running a propagation.
    _bx_jt_structure* tree = bx_node_get_junction_tree(x);
    const struct {
        const char* name;
        bx_equilibrium_t equilibrium;
        bx_evidence_mode_t mode;
        int evidence, code;
    } states[] = {
        {"no equilibrium", bx_equilibrium_none, bx_evidence_mode_normal, 0, bx_error_no_equilibrium},
        {"max equilibrium", bx_equilibrium_max, bx_evidence_mode_normal, 0, bx_error_usage},
        {"fast retraction with evidence", bx_equilibrium_sum, bx_evidence_mode_fast_retraction, 1, bx_error_usage},
        {"fast retraction without evidence", bx_equilibrium_sum, bx_evidence_mode_fast_retraction, 0, 0},
    };
    // Without equilibrium the call refuses with no_equilibrium. With max equilibrium, or fast
    // retraction with evidence propagated, it refuses with a usage error. Fast retraction without
    // evidence succeeds.
    for (const auto& s : states) {
        SCOPED_TRACE(s.name);
        tree->equilibrium = s.equilibrium;
        tree->evidence_mode = s.mode;
        tree->evidence_propagated = s.evidence;
        stale_error_code();
        table_ptr result(bx_node_get_distribution(x));
        EXPECT_EQ(s.code, bx_error_code());
        // A table comes back exactly when the code is 0.
        EXPECT_EQ(s.code == 0, result != nullptr);
    }
    // Restores the normal tree state so the propagation below starts from it.
    tree->equilibrium = bx_equilibrium_sum;
    tree->evidence_mode = bx_evidence_mode_normal;
    tree->evidence_propagated = 0;

    // A propagated value is no distribution; after a reset it is again.
    ASSERT_EQ(0, bx_node_enter_value(x, 0.5));
    // Once an entered value is propagated, X holds a value, and asking for its distribution is a
    // usage error.
    ASSERT_EQ(0, bx_domain_propagate(t.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_distribution(x));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    ASSERT_EQ(0, bx_domain_reset_inference_engine(t.domain));
    table_ptr after_reset(bx_node_get_distribution(x));
    EXPECT_NE(nullptr, after_reset);
}

// Without evidence both parents shape X: four components with the priors'
// weights. A selected state of A leaves A out (it no longer varies), so
// only B's two components remain, in a table of temporary role. In an
// approximated tree the whole clique table's nodes stay, with its role.
TEST_F(Mixture, KeepsOnlyTheDConnectedDiscreteNodes)
{
    // Only compiled, not propagated: the distribution comes from the compiled priors.
    ASSERT_EQ(0, bx_domain_compile(t.domain));
    table_ptr prior(bx_node_get_distribution(x));
    ASSERT_NE(nullptr, prior);
    ASSERT_EQ(2u, prior->discrete_count);
    for (size_t j = 0; j < 4; ++j) {
        // j is split with A most significant, so j = 3 means sa = 1 and sb = 1. The table index is
        // then looked up because its node order may differ.
        const size_t sa = j / 2, sb = j % 2;
        size_t states[2] = {0, 0};
        states[prior->nodes[0] == a ? 0 : 1] = sa;
        states[prior->nodes[0] == a ? 1 : 0] = sb;
        const ptrdiff_t index = bx_table_get_index_from_configuration(prior.get(), states);
        // Weight P(a) P(b): for sa = 1 this is 0.6 * 0.5 = 0.3.
        EXPECT_NEAR((sa ? 0.6 : 0.4) * 0.5, double(prior->data[index]), kTol);
        EXPECT_DOUBLE_EQ(double(sa + 2 * sb), bx_table_get_mean(prior.get(), size_t(index), x));
        EXPECT_DOUBLE_EQ(double(1 + sa), bx_table_get_variance(prior.get(), size_t(index), x));
    }

    ASSERT_EQ(0, bx_node_select_state(a, 1));
    ASSERT_EQ(0, bx_domain_propagate(t.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    table_ptr reduced(bx_node_get_distribution(x));
    ASSERT_NE(nullptr, reduced);
    EXPECT_EQ(bx_table_role_temporary, reduced->role);
    ASSERT_EQ(1u, reduced->discrete_count);
    EXPECT_EQ(b, reduced->nodes[0]);
    for (size_t sb = 0; sb < 2; ++sb) {
        // With A fixed at 1, each state of B keeps weight 0.5; its mean is 1 + 2 sb and its
        // variance is 1 + 1 = 2.
        EXPECT_NEAR(0.5, double(reduced->data[sb]), kTol);
        EXPECT_DOUBLE_EQ(double(1 + 2 * sb), bx_table_get_mean(reduced.get(), sb, x));
        EXPECT_DOUBLE_EQ(2.0, bx_table_get_variance(reduced.get(), sb, x));
    }

    // The factor is changed only around the call and restored before the asserts, so a failed
    // assert leaves the tree unchanged.
    bx_node_get_junction_tree(x)->approximation_factor = 0.5;
    table_ptr whole(bx_node_get_distribution(x));
    bx_node_get_junction_tree(x)->approximation_factor = 1.0;
    ASSERT_NE(nullptr, whole);
    EXPECT_EQ(2u, whole->discrete_count);
    EXPECT_EQ(bx_table_role_clique, whole->role);
    for (bx_node_t node : {a, b, x}) EXPECT_EQ(0, node->mark);
}

// The marking that keeps the d-connected nodes walks the tree of X alone
// and clears the marks of its own nodes: a mark that a node of another tree
// holds (set here by hand) is left as it is, as it would not be by a walk
// over the whole domain.
TEST_F(Mixture, MarksTheNodesOfItsOwnTreeAlone)
{
    // A node with no links, which the compile places in a junction tree of its own (asserted
    // below).
    bx_node_t lone = t.discrete(2);
    ASSERT_EQ(0, bx_domain_compile(t.domain));
    ASSERT_NE(bx_node_get_junction_tree(x), bx_node_get_junction_tree(lone));
    ASSERT_EQ(0, bx_node_select_state(a, 1));
    ASSERT_EQ(0, bx_domain_propagate(t.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    // The mark is set after propagation and just before the call, so only the distribution's
    // marking could change it.
    lone->mark = 5;
    table_ptr reduced(bx_node_get_distribution(x));
    EXPECT_EQ(5, lone->mark);
    // Cleared before the asserts, so a failure does not leave the mark set.
    lone->mark = 0;
    ASSERT_NE(nullptr, reduced);
    EXPECT_EQ(1u, reduced->discrete_count);
    for (bx_node_t node : {a, b, x}) EXPECT_EQ(0, node->mark);
}

// Densities of one-node mixtures written by hand (weights, then mean and
// variance per configuration).
TEST(Density, MatchesTheMixtureAndItsPointMasses)
{
    test_domain t;
    bx_node_t d = t.discrete(2);
    bx_node_t y = t.continuous();
    table_ptr one(t.make_table({y}, bx_table_kind_probability, bx_table_role_temporary, 1));
    table_ptr two(t.make_table({d, y}, bx_table_kind_probability, bx_table_role_temporary, 1));
    _bx_unlink_table(one.get());
    _bx_unlink_table(two.get());
    // Writes the weights into data and (mean, variance) pairs into cg_data, and marks the single
    // continuous node as a head.
    auto set = [](bx_table_t table, std::vector<double> weights, std::vector<double> moments) {
        for (size_t j = 0; j < weights.size(); ++j) {
            table->data[j] = bx_number_t(weights[j]);
            table->cg_data[2 * j] = moments[2 * j];
            table->cg_data[2 * j + 1] = moments[2 * j + 1];
        }
        table->cg_statuses[0] = bx_cg_status_head;
    };
    // A scaled normal N(5; 3, 4) has z = 1 and sd 2, giving standard_at_1 / 2. Two components at 1
    // give 0.25 N(1; 0, 1) + 0.75 N(1; 2, 1), and both terms equal standard_at_1.
    const double standard_at_1 = 0.24197072451914337;  // N(1; 0, 1)
    // A variance of 0 with positive weight is a point mass. It yields DBL_MAX at its mean, and
    // also within a relative 9e-14 of it. Beside it, only the normal half counts. A zero or
    // negative weight is skipped, so at 5 only N(0, 1) remains: 0.3989 * exp(-25 / 2).
    const struct {
        const char* name;
        bx_table_t table;
        std::vector<double> weights, moments;
        double at, density;
    } cases[] = {
        {"standard normal at 0", one.get(), {1}, {0, 1}, 0.0, 0.3989422804014327},
        {"standard normal at 1", one.get(), {1}, {0, 1}, 1.0, standard_at_1},
        {"scaled normal", one.get(), {1}, {3, 4}, 5.0, standard_at_1 / 2},
        {"two components", two.get(), {0.25, 0.75}, {0, 1, 2, 1}, 1.0, standard_at_1},
        {"a zero weight skips a point mass", two.get(), {0, 1}, {5, 0, 0, 1}, 5.0,
         0.3989422804014327 * std::exp(-12.5)},
        {"a negative weight is skipped", two.get(), {-1, 1}, {0, 1, 0, 1}, 0.0, 0.3989422804014327},
        {"point mass at 5", two.get(), {0.5, 0.5}, {5, 0, 0, 1}, 5.0, DBL_MAX},
        {"point mass within the tolerance", two.get(), {0.5, 0.5}, {5, 0, 0, 1}, 5.0 * (1 + 9e-14), DBL_MAX},
        {"beside a point mass", two.get(), {0.5, 0.5}, {5, 0, 0, 1}, 5.1,
         0.5 * 0.3989422804014327 * std::exp(-0.5 * 5.1 * 5.1)},
        {"point mass at 0, exactly", one.get(), {1}, {0, 0}, 0.0, DBL_MAX},
        {"point mass at 0, beside", one.get(), {1}, {0, 0}, 1e-300, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set(c.table, c.weights, c.moments);
        const double density = bx_table_compute_density(c.table, c.at);
        EXPECT_EQ(0, bx_error_code());
        // DBL_MAX is compared exactly. The other bounds have a 1e-300 floor so that an expected
        // density of 0 can pass.
        if (c.density == DBL_MAX) {
            EXPECT_EQ(DBL_MAX, density);
        } else {
            EXPECT_NEAR(c.density, density, 1e-6 * c.density + 1e-300);
        }
    }
}

TEST(Density, RefusesTablesThatAreNoOneNodeDensity)
{
    test_domain t;
    bx_node_t d = t.discrete(2);
    bx_node_t y = t.continuous(), z = t.continuous();
    bx_table_t two_continuous = t.make_table({y, z}, bx_table_kind_probability, bx_table_role_temporary, 1);
    bx_table_t discrete_only = t.make_table({d}, bx_table_kind_probability, bx_table_role_temporary, 1);
    // The last argument 0 gives a table without data.
    bx_table_t without_data = t.make_table({d, y}, bx_table_kind_probability, bx_table_role_clique, 0);
    bx_table_t absent = t.make_table({y}, bx_table_kind_probability, bx_table_role_temporary, 1);
    // An absent status stands for an instantiated continuous node, and a tail status for a node
    // that is no head; both must be refused.
    absent->cg_statuses[0] = bx_cg_status_absent;
    bx_table_t tail = t.make_table({y}, bx_table_kind_probability, bx_table_role_temporary, 1);
    tail->cg_statuses[0] = bx_cg_status_tail;
    const struct {
        const char* name;
        bx_table_t table;
    } cases[] = {
        {"NULL", nullptr},
        {"two continuous nodes", two_continuous},
        {"no continuous node", discrete_only},
        {"no data", without_data},
        {"an instantiated node", absent},
        {"a tail", tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stale_error_code();
        // Every refusal returns -1.0 and sets a usage error.
        EXPECT_EQ(-1.0, bx_table_compute_density(c.table, 0.0));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
}

}  // namespace
