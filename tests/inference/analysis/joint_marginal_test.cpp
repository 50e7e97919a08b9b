// tests/inference/analysis/joint_marginal_test.cpp: joint marginals of node lists of
// one junction tree, checked against brute-force enumeration of the joint
// (discrete networks, in every equilibrium and evidence mode) and against
// the Gaussian oracle (CG networks); the shape of the results and the
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "inference/inference.h"
#include "support/random_case.h"
#include "support/tolerances.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"

namespace {

using namespace bx::test;

constexpr double kTol = bx::test::kPropagationTolerance;

// Up to `most` distinct nodes (at least one) of the junction tree of a
// random node, in random order; indexes into `nodes`.
std::vector<size_t> random_list(bf_random& random, const std::vector<bx_node_t>& nodes, size_t most)
{
    const bx_junction_tree_t tree = bx_node_get_junction_tree(nodes[random.below(nodes.size())]);
    std::vector<size_t> candidates;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (bx_node_get_junction_tree(nodes[i]) == tree) candidates.push_back(i);
    for (size_t i = candidates.size(); i > 1; --i) std::swap(candidates[i - 1], candidates[random.below(i)]);
    candidates.resize(std::min(candidates.size(), 1 + random.below(most)));
    return candidates;
}

// The list with its discrete nodes first, each part in its order: a stable
// partition, made here because std::stable_partition takes its buffer from
// std::get_temporary_buffer, deprecated, which Clang 19 reports.
std::vector<size_t> discrete_first(const std::vector<size_t>& list, const cg_network& net)
{
    std::vector<size_t> result;
    for (const bool continuous : {false, true})
        for (size_t i : list)
            if (net.nodes[i].continuous == continuous) result.push_back(i);
    return result;
}

std::vector<bx_node_t> node_list(const std::vector<bx_node_t>& nodes, const std::vector<size_t>& list)
{
    std::vector<bx_node_t> result;
    for (size_t i : list) result.push_back(nodes[i]);
    result.push_back(nullptr);
    return result;
}

// Random discrete networks and evidence, propagated in each equilibrium and
// mode: the joint of random lists of one to four nodes of one tree, in the
// given order, equals the brute-force joint given the evidence (normal
// mode), or given the evidence of the nodes outside the list, normalized
// (fast retraction); in max equilibrium the max-marginal.
TEST(JointMarginal, DiscreteNetworksMatchBruteForce)
{
    bf_network_options options;
    options.max_nodes = 10;
    int checked = 0;
    for_random_networks(20261212, 60, options, [&](const bf_network& network, bf_random& random, int round) {
        discrete_case c;
        ASSERT_TRUE(compile_case(c, network));
        const bf_network& net = c.net;
        const std::vector<bx_node_t>& nodes = c.nodes;
        const bool max = round % 4 >= 2;
        const bool fast = round % 2 == 1;
        if (!propagate_case(c, bf_random_evidence(random, net, 0.3), max ? bx_equilibrium_max : bx_equilibrium_sum,
                            fast ? bx_evidence_mode_fast_retraction : bx_evidence_mode_normal))
            return;  // impossible evidence
        const bf_evidence& evidence = c.evidence;
        for (int query = 0; query < 8; ++query) {
            const std::vector<size_t> list = random_list(random, nodes, 4);
            std::vector<bx_node_t> asked = node_list(nodes, list);
            bf_evidence given = evidence;
            if (fast)
                for (size_t i : list) given[i].clear();
            const std::vector<double> expected = bf_joint_marginal(net, given, list, max);
            if (std::isnan(expected[0])) continue;
            table_ptr joint(bx_domain_get_marginal(c.domain.get(), asked.data()));
            ASSERT_NE(nullptr, joint) << bx_error_name(bx_error_code());
            EXPECT_EQ(0, bx_error_code());
            EXPECT_EQ(0u, joint->id);
            EXPECT_EQ(bx_table_role_temporary, joint->role);
            EXPECT_EQ(bx_table_kind_probability, joint->kind);
            ASSERT_EQ(list.size(), _bx_node_list_length(joint->nodes));
            for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(nodes[list[i]], joint->nodes[i]);
            ASSERT_EQ(expected.size(), joint->size);
            for (size_t k = 0; k < expected.size(); ++k)
                EXPECT_NEAR(expected[k], double(joint->data[k]), kTol) << "entry " << k;
            ++checked;
        }
    });
    EXPECT_GT(checked, 300);
}

// The moments of the listed continuous nodes per configuration of the
// listed discrete nodes, matched over the oracle's components: weights
// normalized, means, covariances.
struct expected_joint {
    std::vector<double> weights;
    std::vector<std::vector<double>> means;                       // per configuration, per listed continuous node
    std::vector<std::vector<std::vector<double>>> covariances;    // per configuration
};

expected_joint moment_match(const cg_network& net, const std::vector<cg_component>& components,
                            const std::vector<size_t>& discrete, const std::vector<size_t>& continuous)
{
    size_t size = 1;
    for (size_t d : discrete) size *= net.nodes[d].states;
    const size_t n = continuous.size();
    expected_joint e;
    e.weights.assign(size, 0.0);
    e.means.assign(size, std::vector<double>(n, 0.0));
    e.covariances.assign(size, std::vector<std::vector<double>>(n, std::vector<double>(n, 0.0)));
    double total = 0.0;
    auto index_of = [&](const cg_component& c) {
        size_t index = 0;
        for (size_t d : discrete) index = index * net.nodes[d].states + c.states[d];
        return index;
    };
    for (const cg_component& c : components) {
        const size_t j = index_of(c);
        e.weights[j] += c.weight;
        total += c.weight;
        for (size_t a = 0; a < n; ++a) e.means[j][a] += c.weight * c.mean[continuous[a]];
    }
    for (size_t j = 0; j < size; ++j)
        for (size_t a = 0; a < n; ++a)
            if (e.weights[j] > 0) e.means[j][a] /= e.weights[j];
    for (const cg_component& c : components) {
        const size_t j = index_of(c);
        for (size_t a = 0; a < n; ++a)
            for (size_t b = 0; b < n; ++b) {
                const double da = c.mean[continuous[a]] - e.means[j][a], db = c.mean[continuous[b]] - e.means[j][b];
                e.covariances[j][a][b] += c.weight * (c.covariance[continuous[a]][continuous[b]] + da * db);
            }
    }
    for (size_t j = 0; j < size; ++j) {
        for (auto& row : e.covariances[j])
            for (double& entry : row)
                if (e.weights[j] > 0) entry /= e.weights[j];
        e.weights[j] /= total;
    }
    return e;
}

// Random CG networks with findings and values: the joint of random lists
// of unobserved nodes of one tree (discrete ones first) holds, per
// configuration of its discrete nodes, the oracle's weight and the matched
// mean vector and covariance matrix of its continuous nodes. No weak
// marginalization meets a tail on the way.
TEST(JointMarginal, CgNetworksMatchTheGaussianOracle)
{
    const unsigned long weak_with_tails = bx::detail::weak_marginalizations_with_tails();
    int checked = 0;
    for_random_networks(20261213, 40, cg_network_options{}, [&](const cg_network& network, bf_random& random, int round) {
        cg_case c;
        ASSERT_TRUE(compile_case(c, network));
        if (!propagate_case(c, cg_random_evidence(random, c.net, round % 2 ? 0.25 : 0.0))) return;
        const cg_network& net = c.net;
        const cg_evidence& evidence = c.evidence;
        const std::vector<bx_node_t>& nodes = c.nodes;
        const std::vector<cg_component> components = cg_oracle_components(net, evidence);
        for (int query = 0; query < 6; ++query) {
            std::vector<size_t> list = random_list(random, nodes, 4);
            list.erase(std::remove_if(list.begin(), list.end(), [&](size_t i) { return bool(evidence.values[i]); }),
                       list.end());
            if (list.empty()) continue;
            list = discrete_first(list, net);
            std::vector<size_t> discrete, continuous;
            for (size_t i : list) (net.nodes[i].continuous ? continuous : discrete).push_back(i);
            const expected_joint expected = moment_match(net, components, discrete, continuous);
            std::vector<bx_node_t> asked = node_list(nodes, list);
            table_ptr joint(bx_domain_get_marginal(c.domain.get(), asked.data()));
            ASSERT_NE(nullptr, joint) << bx_error_name(bx_error_code());
            ASSERT_EQ(list.size(), _bx_node_list_length(joint->nodes));
            for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(nodes[list[i]], joint->nodes[i]);
            ASSERT_EQ(expected.weights.size(), joint->size);
            for (size_t j = 0; j < joint->size; ++j) {
                EXPECT_NEAR(expected.weights[j], double(joint->data[j]), kTol) << "weight " << j;
                if (expected.weights[j] < 1e-6) continue;  // moments of a negligible configuration
                for (size_t a = 0; a < continuous.size(); ++a) {
                    bx_node_t x = nodes[continuous[a]];
                    const double mean = expected.means[j][a];
                    EXPECT_NEAR(mean, bx_table_get_mean(joint.get(), j, x), 1e-6 * (1 + std::fabs(mean)));
                    for (size_t b = 0; b < continuous.size(); ++b) {
                        const double covariance = expected.covariances[j][a][b];
                        EXPECT_NEAR(covariance, bx_table_get_covariance(joint.get(), j, x, nodes[continuous[b]]),
                                    1e-6 * (1 + std::fabs(covariance)))
                            << "configuration " << j << " pair " << a << ", " << b;
                    }
                }
            }
            ++checked;
        }
    });
    EXPECT_GT(checked, 150);
    EXPECT_EQ(weak_with_tails, bx::detail::weak_marginalizations_with_tails());
}

// A -> B -> C, A -> D; C continuous child of B; E in a tree of its own.
class SmallDomain : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (bx_node_t* node : {&a, &b, &d, &e}) *node = t.discrete(2);
        c = t.continuous();
        ASSERT_EQ(0, bx_node_add_parent(b, a));
        ASSERT_EQ(0, bx_node_add_parent(d, a));
        ASSERT_EQ(0, bx_node_add_parent(c, b));
        for (size_t j = 0; j < 2; ++j) {
            ASSERT_EQ(0, bx_node_set_alpha(c, double(j), j));
            ASSERT_EQ(0, bx_node_set_gamma(c, 1.0 + double(j), j));
        }
    }

    bx_table_t marginal(std::vector<bx_node_t> list)
    {
        list.push_back(nullptr);
        return bx_domain_get_marginal(t.domain, list.data());
    }

    test_domain t;
    bx_node_t a = nullptr, b = nullptr, c = nullptr, d = nullptr, e = nullptr;
};

TEST_F(SmallDomain, RefusesBadListsAndStates)
{
    test_domain other;
    bx_node_t stranger = other.discrete(2);
    bx_node_t utility = other.node(bx_node_category_utility, bx_node_kind_none);
    const struct {
        const char* name;
        std::vector<bx_node_t> list;
        int code;
    } before_compilation[] = {
        {"a node of another domain", {a, stranger}, bx_error_usage},
        {"a node twice", {a, b, a}, bx_error_usage},
        {"continuous before discrete", {c, b}, bx_error_usage},
        {"the empty list, uncompiled", {}, bx_error_not_compiled},
        {"discrete then continuous, uncompiled", {b, c}, bx_error_not_compiled},
    };
    for (const auto& refused : before_compilation) {
        SCOPED_TRACE(refused.name);
        stale_error_code();
        EXPECT_EQ(nullptr, marginal(refused.list));
        EXPECT_EQ(refused.code, bx_error_code());
    }
    bx_node_t with_utility[] = {stranger, utility, nullptr};
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_get_marginal(other.domain, with_utility));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_get_marginal(nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    bx_node_t none[] = {nullptr};
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_get_marginal(t.domain, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    ASSERT_EQ(0, bx_domain_compile(t.domain));
    stale_error_code();
    EXPECT_EQ(nullptr, marginal({a, e}));
    EXPECT_EQ(bx_error_usage, bx_error_code());  // two junction trees

    // The empty list: one entry 1.0, unlinked.
    table_ptr empty(bx_domain_get_marginal(t.domain, none));
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(1u, empty->size);
    EXPECT_EQ(bx_number_t(1), empty->data[0]);
    EXPECT_EQ(0u, empty->id);

    // A compressed domain answers for one node only.
    t.domain->compressed = 1;
    stale_error_code();
    EXPECT_EQ(nullptr, marginal({a, b}));
    EXPECT_EQ(bx_error_compressed, bx_error_code());
    table_ptr one(marginal({a}));
    EXPECT_NE(nullptr, one);
    t.domain->compressed = 0;

    // A tree without equilibrium (as after a reset without calibration).
    _bx_jt_structure* tree = bx_node_get_junction_tree(a);
    tree->equilibrium = bx_equilibrium_none;
    for (const auto& list : {std::vector<bx_node_t>{a}, std::vector<bx_node_t>{a, b}}) {
        stale_error_code();
        EXPECT_EQ(nullptr, marginal(list));
        EXPECT_EQ(bx_error_no_equilibrium, bx_error_code());
    }
    tree->equilibrium = bx_equilibrium_sum;
}

// One node: a copy of its belief table (for a continuous node one normal
// distribution, the mixture's moments); several: exactly the listed order.
TEST_F(SmallDomain, OneNodeIsACopyOfItsBeliefs)
{
    ASSERT_EQ(0, bx_domain_compile(t.domain));
    table_ptr single(marginal({c}));
    ASSERT_NE(nullptr, single);
    EXPECT_EQ(1u, single->size);
    EXPECT_EQ(bx_table_role_temporary, single->role);
    EXPECT_EQ(0u, single->id);
    EXPECT_DOUBLE_EQ(bx_node_get_mean(c), bx_table_get_mean(single.get(), 0, c));
    EXPECT_DOUBLE_EQ(bx_node_get_variance(c), bx_table_get_variance(single.get(), 0, c));
    EXPECT_NE(single.get(), c->belief_table);

    table_ptr joint(marginal({d, b, a, c}));
    ASSERT_NE(nullptr, joint);
    bx_node_t* order = bx_table_get_nodes(joint.get());
    EXPECT_EQ(d, order[0]);
    EXPECT_EQ(b, order[1]);
    EXPECT_EQ(a, order[2]);
    EXPECT_EQ(c, order[3]);
    EXPECT_EQ(nullptr, order[4]);
}

// In fast-retraction mode the joint is normalized: findings on the listed
// nodes leave it alone, findings outside it shape it.
TEST(JointMarginalFastRetraction, SumsToOneAndLeavesOutTheListsFindings)
{
    // A -> B, A -> C; P(A) = (0.3, 0.7), P(B | A) = (0.9, 0.1 | 0.2, 0.8), P(C | A) = (0.5, 0.5 | 0.1, 0.9)
    bf_network net;
    net.states = {2, 2, 2};
    net.parents = {{}, {0}, {0}};
    net.tables = {{0.3, 0.7}, {0.9, 0.1, 0.2, 0.8}, {0.5, 0.5, 0.1, 0.9}};
    std::vector<bx_node_t> nodes;
    domain_ptr domain(bf_build_domain(net, nodes));
    ASSERT_NE(nullptr, domain);
    ASSERT_EQ(0, bx_domain_compile(domain.get()));
    ASSERT_EQ(0, bx_node_enter_finding(nodes[1], 0, bx_number_t(0.25)));
    ASSERT_EQ(0, bx_node_select_state(nodes[2], 1));
    ASSERT_EQ(0, bx_domain_propagate(domain.get(), bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    bx_node_t list[] = {nodes[0], nodes[1], nullptr};
    table_ptr joint(bx_domain_get_marginal(domain.get(), list));
    ASSERT_NE(nullptr, joint);
    // P(A, B | C = 1) without B's likelihood: P(A, B, C = 1) = P(A) P(B | A) P(C = 1 | A).
    const double raw[] = {0.3 * 0.9 * 0.5, 0.3 * 0.1 * 0.5, 0.7 * 0.2 * 0.9, 0.7 * 0.8 * 0.9};
    const double total = raw[0] + raw[1] + raw[2] + raw[3];
    double sum = 0.0;
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(raw[k] / total, double(joint->data[k]), kTol);
        sum += double(joint->data[k]);
    }
    EXPECT_NEAR(1.0, sum, kTol);
}

}  // namespace

namespace {

// The beliefs, means and variances of every node, to see that a query
// changed none.
std::vector<double> read_out(const std::vector<bx_node_t>& nodes)
{
    std::vector<double> values;
    for (bx_node_t node : nodes) {
        if (bx_node_get_kind(node) == bx_node_kind_continuous) {
            values.push_back(bx_node_get_mean(node));
            values.push_back(bx_node_get_variance(node));
        } else {
            for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s)
                values.push_back(double(bx_node_get_belief(node, s)));
        }
    }
    return values;
}

// Fails the n-th allocation of the query for n = 0, 1, ... until the query
// runs without an injected failure: each failure gives NULL with no_memory
// (or, where the query falls back on a larger table, that table with code
// 0), leaks nothing (the sanitizers watch) and changes no read-out.
template <class Query>
void sweep_allocation_failures(const std::vector<bx_node_t>& nodes, Query&& query)
{
    const std::vector<double> before = read_out(nodes);
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        table_ptr result(query());
        const bx_error_t code = bx_error_code();
        const bool injected = bx::detail::allocation_failure_injected();
        bx::detail::fail_allocation_after(-1);
        if (!injected) {
            EXPECT_NE(nullptr, result) << bx_error_name(code);
            break;
        }
        EXPECT_EQ(result ? bx_error_none : bx_error_no_memory, code) << "allocation " << n;
        EXPECT_EQ(before, read_out(nodes)) << "allocation " << n;
        for (bx_node_t node : nodes) ASSERT_EQ(0, node->mark);
    }
}

TEST(JointMarginal, AllocationFailuresLeaveNothingBehind)
{
    for_random_networks(20261217, 6, cg_network_options{}, [&](const cg_network& network, bf_random& random, int) {
        cg_case c;
        ASSERT_TRUE(compile_case(c, network));
        if (!propagate_case(c, cg_random_evidence(random, c.net, 0.2))) return;
        const std::vector<size_t> list = discrete_first(random_list(random, c.nodes, 4), c.net);
        std::vector<bx_node_t> asked = node_list(c.nodes, list);
        sweep_allocation_failures(c.nodes, [&] { return bx_domain_get_marginal(c.domain.get(), asked.data()); });
        for (size_t x = 0; x < c.nodes.size(); ++x)
            if (c.net.nodes[x].continuous && !c.evidence.values[x])
                sweep_allocation_failures(c.nodes, [&] { return bx_node_get_distribution(c.nodes[x]); });
    });
}

}  // namespace
