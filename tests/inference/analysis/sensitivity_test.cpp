// tests/inference/analysis/sensitivity_test.cpp: sensitivity analysis: the four
// constants of every kind of table entry against brute force on random
// networks with random evidence (P(y, e) and P(e) enumerated at two values
// of the entry), the client's evidence kept on success and on failure, and
// the checks and codes of every function.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "bxapi.h"
#include "inference/analysis/analysis.h"
#include "support/brute_force.h"
#include "support/test_classes.h"
#include "support/test_domain.h"
#include "support/tolerances.h"
#include "support/pair_forest.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"

namespace {

using bx::detail::fail_allocation_after;
using bx::test::bf_evidence;
using bx::test::bf_network;
using bx::test::bf_random;
using bx::test::entries_of;
using bx::test::set_table;

constexpr double kTol = bx::test::per_number_type(2e-3, 1e-9);  // differences of saved distributions

// The network index of every entry of node i's engine table.
std::vector<size_t> network_layout(const bf_network& net, const std::vector<bx_node_t>& nodes, size_t i)
{
    bx_table_t table = bx_node_get_table(nodes[i]);
    std::vector<size_t> order;  // network index of each table node
    for (bx_node_t member : entries_of(bx_table_get_nodes(table)))
        for (size_t k = 0; k < nodes.size(); ++k)
            if (nodes[k] == member) order.push_back(k);
    std::vector<size_t> layout(bx_table_get_size(table));
    std::vector<size_t> state(nodes.size());
    for (size_t e = 0; e < layout.size(); ++e) {
        size_t rest = e;
        for (size_t j = order.size(); j-- > 0;) {
            state[order[j]] = rest % net.states[order[j]];
            rest /= net.states[order[j]];
        }
        size_t mine = 0;
        for (size_t p : net.parents[i]) mine = mine * net.states[p] + state[p];
        layout[e] = mine * net.states[i] + state[i];
    }
    return layout;
}

struct constants {
    double alpha, beta, gamma, delta;
};

// The constants by brute force: P(y, e) and P(e) as functions of the entry
// (the other entries of its column scaled to keep the sum 1) are linear;
// their values at two points, divided by P(e) at the entry's value, give
// the numerator and the denominator.
constants brute_force_constants(bf_network net, const bf_evidence& evidence, size_t output, size_t state,
                                size_t node, size_t entry)
{
    const size_t count = net.states[node], base = entry - entry % count;
    const std::vector<double> original = net.tables[node];
    const double f = original[entry];
    bf_evidence with_output = evidence;
    with_output[output].assign(net.states[output], 0.0);
    with_output[output][state] = 1.0;
    const double scale = bx::test::bf_probability_of_evidence(net, evidence);
    auto at = [&](double x, const bf_evidence& e) {
        for (size_t j = base; j < base + count; ++j)
            net.tables[node][j] = j == entry ? x : original[j] * (1 - x) / (1 - f);
        return bx::test::bf_probability_of_evidence(net, e) / scale;
    };
    const double x1 = 0.25 * f, x2 = 0.5 + 0.5 * f;
    const double n1 = at(x1, with_output), n2 = at(x2, with_output);
    const double d1 = at(x1, evidence), d2 = at(x2, evidence);
    const double alpha = (n2 - n1) / (x2 - x1), gamma = (d2 - d1) / (x2 - x1);
    return {alpha, n1 - alpha * x1, gamma, d1 - gamma * x1};
}

// Everything the client can see of the evidence and its propagation.
std::vector<double> evidence_picture(const std::vector<bx_node_t>& nodes)
{
    std::vector<double> picture;
    for (bx_node_t node : nodes)
        for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s) {
            picture.push_back(double(bx_node_get_entered_finding(node, s)));
            picture.push_back(double(bx_node_get_belief(node, s)));
        }
    picture.push_back(bx_domain_evidence_to_propagate(nodes[0]->home));
    return picture;
}

// The pictures agree up to rounding (a propagation after a reset may round
// otherwise than an incremental one).
void expect_same_picture(const std::vector<double>& expected, const std::vector<double>& actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], actual[i], kTol) << i;
}

TEST(Sensitivity, ConstantsMatchBruteForceOnRandomNetworks)
{
    bx::test::bf_network_options options;
    options.max_nodes = 8;
    options.max_states = 3;
    options.max_joint_size = 3000;
    options.zero_probability = 0.0;  // an entry of 0 or 1 has no constants
    size_t checked = 0, nonlinear = 0, outside = 0, separate_trees = 0;
    bx::test::for_random_networks(2109, 30, options, [&](bf_network& net, bf_random& random, int) {
        if (net.states.size() < 2) return;
        std::vector<bx_node_t> nodes;
        bx_domain_t domain = bx::test::bf_build_domain(net, nodes);
        ASSERT_NE(nullptr, domain);
        // The brute force works on the engine's numbers.
        for (size_t i = 0; i < nodes.size(); ++i) {
            const std::vector<size_t> layout = network_layout(net, nodes, i);
            const bx_number_t* data = bx_table_get_data(bx_node_get_table(nodes[i]));
            for (size_t e = 0; e < layout.size(); ++e) net.tables[i][layout[e]] = double(data[e]);
        }

        // Two outputs without evidence; random evidence elsewhere.
        const size_t output_count = 1 + random.below(2);
        std::vector<size_t> outputs;
        while (outputs.size() < output_count) {
            size_t o = random.below(nodes.size());
            if (outputs.empty() || outputs[0] != o) outputs.push_back(o);
            if (nodes.size() < 2) break;
        }
        bf_evidence evidence = bx::test::bf_random_evidence(random, net, 0.3);
        for (size_t o : outputs) evidence[o].clear();
        if (!(bx::test::bf_probability_of_evidence(net, evidence) > 1e-6)) {
            bx_domain_delete(domain);
            return;
        }
        ASSERT_EQ(0, bx::test::bf_enter_evidence(evidence, nodes));
        ASSERT_EQ(0, bx_domain_compile(domain));
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));

        std::vector<bx_node_t> output_nodes;
        std::vector<size_t> states;
        for (size_t o : outputs) {
            output_nodes.push_back(nodes[o]);
            size_t s = random.below(net.states[o]);
            while (bx_node_get_belief(nodes[o], s) < 1e-4) s = (s + 1) % net.states[o];
            states.push_back(s);
        }
        output_nodes.push_back(nullptr);
        if (outputs.size() == 2 && nodes[outputs[0]]->junction_tree != nodes[outputs[1]]->junction_tree)
            ++separate_trees;

        const std::vector<double> before = evidence_picture(nodes);
        ASSERT_EQ(0, bx_domain_compute_sensitivity_data(domain, output_nodes.data(), states.data()));
        expect_same_picture(before, evidence_picture(nodes));

        for (size_t k = 0; k < outputs.size(); ++k) {
            bx_node_t* set = bx_domain_get_sensitivity_set_by_output(domain, k);
            ASSERT_NE(nullptr, set);
            for (size_t i = 0; i < nodes.size(); ++i) {
                const std::vector<size_t> layout = network_layout(net, nodes, i);
                const bool in_set = _bx_node_in_list(nodes[i], set);
                outside += !in_set;
                // A few entries per node, spread over the table.
                for (size_t e = random.below(3); e < layout.size(); e += 1 + random.below(5)) {
                    bx_number_t alpha, beta, gamma, delta;
                    ASSERT_EQ(0, bx_node_get_sensitivity_constants_by_output(nodes[i], e, k, &alpha, &beta, &gamma,
                                                                             &delta));
                    const constants expected =
                        brute_force_constants(net, evidence, outputs[k], states[k], i, layout[e]);
                    SCOPED_TRACE(testing::Message() << "output " << k << " node " << i << " entry " << e);
                    if (in_set) {
                        EXPECT_NEAR(expected.alpha, double(alpha), kTol * (1 + std::fabs(expected.alpha)));
                        EXPECT_NEAR(expected.beta, double(beta), kTol);
                        EXPECT_NEAR(expected.gamma, double(gamma), kTol * (1 + std::fabs(expected.gamma)));
                        EXPECT_NEAR(expected.delta, double(delta), kTol);
                    } else {
                        // Outside the set the entry never moves P(y | e),
                        // though P(y, e) and P(e) may both move with it.
                        EXPECT_EQ(0, alpha);
                        EXPECT_EQ(0, gamma);
                        EXPECT_EQ(1, delta);
                        for (double x : {0.05, 0.95})
                            EXPECT_NEAR(double(beta), (expected.alpha * x + expected.beta) / (expected.gamma * x + expected.delta),
                                        kTol);
                    }
                    ++checked;
                    nonlinear += gamma != 0;
                }
            }
        }
        bx_domain_delete(domain);
    });
    // The random cases reach every kind of entry.
    EXPECT_GT(checked, size_t{500});
    EXPECT_GT(nonlinear, size_t{20});
    EXPECT_GT(outside, size_t{20});
    EXPECT_GT(separate_trees, size_t{0});
}

// A -> B -> C, with P(A) = (0.3, 0.7), P(B | A) = ((0.9, 0.1), (0.2, 0.8)),
// P(C | B) = ((0.6, 0.4), (0.5, 0.5)); a lone node D; compiled and
// propagated without evidence.
struct chain : bx::test::test_domain {
    bx_node_t a = discrete(2), b = discrete(2), c = discrete(2), d = discrete(2);
    chain()
    {
        EXPECT_EQ(0, bx_node_add_parent(b, a));
        EXPECT_EQ(0, bx_node_add_parent(c, b));
        set_table(a, {0.3, 0.7});
        set_table(b, {0.9, 0.1, 0.2, 0.8});
        set_table(c, {0.6, 0.4, 0.5, 0.5});
        set_table(d, {0.5, 0.5});
        EXPECT_EQ(0, bx_domain_compile(domain));
    }
};

TEST(Sensitivity, WithoutEvidenceEverySetIsLinear)
{
    chain n;
    ASSERT_EQ(0, bx_node_compute_sensitivity_data(n.b, 0));
    bx_node_t* set = bx_domain_get_sensitivity_set(n.domain);
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(*n.domain->sensitivity_records[0].nonlinear_start, nullptr);
    // P(B = 0) = 0.3 x + 0.7 x 0.2 for the entry x = P(B = 0 | A = 0) = 0.9.
    bx_number_t alpha, beta, gamma, delta;
    ASSERT_EQ(0, bx_node_get_sensitivity_constants(n.b, 0, &alpha, &beta, &gamma, &delta));
    EXPECT_NEAR(0.3, double(alpha), kTol);
    EXPECT_NEAR(0.14, double(beta), kTol);
    EXPECT_EQ(0, gamma);
    EXPECT_EQ(1, delta);
    // C is a barren descendant, D another tree: (0, P(y | e), 0, 1).
    for (bx_node_t node : {n.c, n.d}) {
        EXPECT_FALSE(_bx_node_in_list(node, set));
        ASSERT_EQ(0, bx_node_get_sensitivity_constants(node, 1, &alpha, &beta, &gamma, &delta));
        EXPECT_EQ(0, alpha);
        EXPECT_NEAR(0.41, double(beta), kTol);
        EXPECT_EQ(0, gamma);
        EXPECT_EQ(1, delta);
    }
}

// A pair forest (A_i -> B_i, one tree each) with B_i observed in state 0
// for even i. The outputs: every A_i, and B_i for odd i, so that a tree
// holds two. Each output's set costs what its tree holds (counted by the
// walk-step hook), and the constants of x = P(A_i = 0) are, with P(B = 0) =
// 0.41:
//   A_i given B_i = 0: P = 0.9 x / (0.9 x + 0.2 (1 - x)): (0.9, 0, 0.7, 0.2) / 0.41;
//   A_i without evidence: P = x: (1, 0, 0, 1);
//   B_i without evidence: P(B_i = 0) = 0.9 x + 0.2 (1 - x): (0.7, 0.2, 0, 1).
TEST(Sensitivity, ManyOutputsInAForestCostWhatTheirTreesHold)
{
    constexpr size_t pairs = 200;
    bx::test::pair_forest forest(pairs);
    ASSERT_EQ(0, bx_domain_compile(forest.domain));
    for (size_t i = 0; i < pairs; i += 2) ASSERT_EQ(0, bx_node_select_state(forest.b[i], 0));
    ASSERT_EQ(0, bx_domain_propagate(forest.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    std::vector<bx_node_t> outputs, varied;  // varied: the A whose P(A = 0) is x
    std::vector<constants> expected;
    for (size_t i = 0; i < pairs; ++i) {
        outputs.push_back(forest.a[i]);
        varied.push_back(forest.a[i]);
        if (i % 2 == 0) {
            expected.push_back({0.9 / 0.41, 0, 0.7 / 0.41, 0.2 / 0.41});
            continue;
        }
        expected.push_back({1, 0, 0, 1});
        outputs.push_back(forest.b[i]);
        varied.push_back(forest.a[i]);
        expected.push_back({0.7, 0.2, 0, 1});
    }
    std::vector<size_t> states(outputs.size(), 0);
    outputs.push_back(nullptr);
    const unsigned long before = bx::detail::walk_steps();
    ASSERT_EQ(0, bx_domain_compute_sensitivity_data(forest.domain, outputs.data(), states.data()));
    EXPECT_LE(bx::detail::walk_steps() - before, 40 * pairs);
    for (size_t k = 0; k < varied.size(); ++k) {
        SCOPED_TRACE(k);
        bx_number_t alpha, beta, gamma, delta;
        ASSERT_EQ(0,
                  bx_node_get_sensitivity_constants_by_output(varied[k], 0, k, &alpha, &beta, &gamma, &delta));
        EXPECT_NEAR(expected[k].alpha, double(alpha), kTol);
        EXPECT_NEAR(expected[k].beta, double(beta), kTol);
        EXPECT_NEAR(expected[k].gamma, double(gamma), kTol);
        EXPECT_NEAR(expected[k].delta, double(delta), kTol);
    }
    for (bx_node_t node = bx_domain_get_first_node(forest.domain); node; node = bx_node_get_next(node))
        EXPECT_EQ(0, node->mark);
}

TEST(Sensitivity, ComputationRefusals)
{
    chain n;
    bx::test::test_domain other;
    bx_node_t foreign = other.discrete(2);
    size_t state0 = 0, state1 = 1, state5 = 5;
    bx_node_t list_b[] = {n.b, nullptr}, list_c[] = {n.c, nullptr}, empty[] = {nullptr},
              list_foreign[] = {foreign, nullptr};
    struct refusal {
        const char* name;
        bx_domain_t domain;
        bx_node_t* nodes;
        size_t* states;
    };
    const refusal arguments[] = {
        {"NULL domain", nullptr, list_b, &state0},     {"NULL list", n.domain, nullptr, &state0},
        {"empty list", n.domain, empty, &state0},      {"NULL states", n.domain, list_b, nullptr},
        {"foreign node", n.domain, list_foreign, &state0}, {"state out of range", n.domain, list_b, &state5},
    };
    for (const refusal& r : arguments) {
        SCOPED_TRACE(r.name);
        stale_error_code();
        EXPECT_EQ(bx_error_usage, bx_domain_compute_sensitivity_data(r.domain, r.nodes, r.states));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    EXPECT_EQ(bx_error_usage, bx_node_compute_sensitivity_data(nullptr, 0));

    // Outputs whose evidence or tree does not qualify; each case is undone.
    struct state_case {
        const char* name;
        void (*make)(chain&);
        bx_status_t code;
    };
    const state_case states[] = {
        {"output with evidence", [](chain& c) { (void)bx_node_select_state(c.b, 0); (void)bx_domain_propagate(c.domain, bx_equilibrium_sum, bx_evidence_mode_normal); }, bx_error_usage},
        {"evidence to propagate", [](chain& c) { (void)bx_node_select_state(c.a, 0); }, bx_error_usage},
        {"fast retraction", [](chain& c) { (void)bx_node_select_state(c.a, 0); (void)bx_domain_propagate(c.domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction); }, bx_error_usage},
        {"max equilibrium", [](chain& c) { (void)bx_domain_propagate(c.domain, bx_equilibrium_max, bx_evidence_mode_normal); }, bx_error_usage},
        {"tables to propagate", [](chain& c) { (void)bx_node_touch_table(c.a); }, bx_error_usage},
        {"not compiled", [](chain& c) { (void)bx_domain_uncompile(c.domain); }, bx_error_not_compiled},
    };
    for (const state_case& c : states) {
        SCOPED_TRACE(c.name);
        c.make(n);
        EXPECT_EQ(c.code, bx_domain_compute_sensitivity_data(n.domain, list_b, &state0));
        EXPECT_EQ(0, n.domain->sensitivity_valid);
        ASSERT_EQ(0, bx_domain_retract_findings(n.domain));
        if (!bx_domain_is_compiled(n.domain)) {
            ASSERT_EQ(0, bx_domain_compile(n.domain));
        }
        ASSERT_EQ(0, bx_domain_propagate(n.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    }

    // An output state that evidence makes impossible.
    set_table(n.c, {1.0, 0.0, 1.0, 0.0});
    ASSERT_EQ(0, bx_node_touch_table(n.c));
    ASSERT_EQ(0, bx_domain_propagate(n.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_inconsistency_or_underflow, bx_domain_compute_sensitivity_data(n.domain, list_c, &state1));

    // Chain-graph blocks.
    bx::test::test_domain blocked;
    bx_node_t heads[] = {blocked.discrete(2), blocked.discrete(2), nullptr};
    bx_table_t potential = blocked.make_table({heads[0], heads[1]}, bx_table_kind_probability, bx_table_role_node, 1);
    ASSERT_EQ(0, _bx_domain_add_chain_potential(blocked.domain, potential, 2));
    ASSERT_EQ(0, bx_domain_compile(blocked.domain));
    EXPECT_EQ(bx_error_usage, bx_domain_compute_sensitivity_data(blocked.domain, heads, &state0));
}

TEST(Sensitivity, ConstantQueryRefusals)
{
    chain n;
    set_table(n.b, {1.0, 0.0, 0.2, 0.8});
    ASSERT_EQ(0, bx_node_touch_table(n.b));
    ASSERT_EQ(0, bx_domain_propagate(n.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    bx_number_t alpha, beta, gamma, delta;
    EXPECT_EQ(bx_error_usage, bx_node_get_sensitivity_constants(n.b, 0, &alpha, &beta, &gamma, &delta));  // no data
    EXPECT_EQ(nullptr, bx_domain_get_sensitivity_set(n.domain));
    ASSERT_EQ(0, bx_node_compute_sensitivity_data(n.b, 1));

    bx::test::test_domain other;
    bx_node_t continuous = other.continuous();
    struct query {
        const char* name;
        bx_node_t node;
        size_t input, output;
        bx_number_t* alpha;
    };
    const query queries[] = {
        {"NULL node", nullptr, 0, 0, &alpha},      {"continuous node", continuous, 0, 0, &alpha},
        {"NULL result", n.b, 0, 0, nullptr},       {"input out of range", n.b, 4, 0, &alpha},
        {"output out of range", n.b, 0, 1, &alpha}, {"entry 1 in its column", n.b, 0, 0, &alpha},
        {"entry 0 in its column", n.b, 1, 0, &alpha},
    };
    for (const query& q : queries) {
        SCOPED_TRACE(q.name);
        stale_error_code();
        EXPECT_EQ(bx_error_usage,
                  bx_node_get_sensitivity_constants_by_output(q.node, q.input, q.output, q.alpha, &beta, &gamma, &delta));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    EXPECT_EQ(nullptr, bx_domain_get_sensitivity_set_by_output(n.domain, 1));
    EXPECT_EQ(nullptr, bx_domain_get_sensitivity_set_by_output(nullptr, 0));

    // New evidence keeps the data; a touched table or uncompilation drops them.
    ASSERT_EQ(0, bx_node_select_state(n.c, 0));
    EXPECT_EQ(0, bx_node_get_sensitivity_constants(n.a, 0, &alpha, &beta, &gamma, &delta));
    ASSERT_EQ(0, bx_node_touch_table(n.c));
    EXPECT_EQ(bx_error_usage, bx_node_get_sensitivity_constants(n.a, 0, &alpha, &beta, &gamma, &delta));
    ASSERT_EQ(0, bx_domain_retract_findings(n.domain));
    ASSERT_EQ(0, bx_domain_propagate(n.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_node_compute_sensitivity_data(n.b, 1));
    ASSERT_EQ(0, bx_domain_uncompile(n.domain));
    EXPECT_EQ(bx_error_not_compiled, bx_node_get_sensitivity_constants(n.a, 0, &alpha, &beta, &gamma, &delta));
    EXPECT_EQ(nullptr, n.a->sensitivity_columns);
}

TEST(Sensitivity, FailedComputationKeepsEvidenceAndEarlierData)
{
    // C observed makes A and B non-linear; every single allocation failure
    // must leave the entered evidence, the beliefs and the earlier data.
    chain n;
    ASSERT_EQ(0, bx_node_select_state(n.c, 1));
    ASSERT_EQ(0, bx_domain_propagate(n.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_node_compute_sensitivity_data(n.a, 0));
    bx_number_t before[4];
    ASSERT_EQ(0, bx_node_get_sensitivity_constants(n.b, 0, &before[0], &before[1], &before[2], &before[3]));
    EXPECT_NE(0, before[2]);  // B's table moves P(e)

    const std::vector<bx_node_t> nodes{n.a, n.b, n.c, n.d};
    const std::vector<double> picture = evidence_picture(nodes);
    bx_node_t outputs[] = {n.b, n.d, nullptr};
    size_t states[] = {1, 0};
    bx_status_t result = 0;
    for (long k = 0;; ++k) {
        fail_allocation_after(k, /*persistent=*/false);
        result = bx_domain_compute_sensitivity_data(n.domain, outputs, states);
        fail_allocation_after(-1);
        // A failure of the last propagation leaves the trees reset (as any
        // failed propagation does) with the evidence entered: propagating
        // again gives the beliefs back.
        ASSERT_EQ(0, bx_domain_propagate(n.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        SCOPED_TRACE(k);
        expect_same_picture(picture, evidence_picture(nodes));
        if (result == 0) break;
        ASSERT_EQ(bx_error_no_memory, result) << k;
        bx_number_t now[4];
        ASSERT_EQ(0, bx_node_get_sensitivity_constants(n.b, 0, &now[0], &now[1], &now[2], &now[3])) << k;
        for (int i = 0; i < 4; ++i) ASSERT_EQ(before[i], now[i]) << k;
    }
    EXPECT_EQ(size_t{2}, n.domain->sensitivity_count);
    EXPECT_TRUE(_bx_node_in_list(n.d, bx_domain_get_sensitivity_set_by_output(n.domain, 1)));
}

}  // namespace
