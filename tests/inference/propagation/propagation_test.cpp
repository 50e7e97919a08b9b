// tests/inference/propagation/propagation_test.cpp: compilation and propagation of
// discrete networks checked against brute-force enumeration of the joint
// distribution: sum and max beliefs, normalization constants, fast
// retraction, incremental updates, impossible evidence and the resets after
// failures; plus the public checks of the propagation functions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "inference/inference.h"
#include "tables/tables.h"
#include "support/built_network.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"

namespace {

using namespace bx::test;

using built = built_network;
constexpr double kTol = kBeliefTolerance;

bool has_zero_entry(const bf_network& net)
{
    for (const auto& table : net.tables)
        for (double entry : table)
            if (entry == 0.0) return true;
    return false;
}

bf_evidence without(const bf_evidence& evidence, size_t node)
{
    bf_evidence result = evidence;
    result[node].clear();
    return result;
}

// The central check: random networks and evidence, every propagation mode,
// against the oracle.
TEST(Propagation, RandomNetworksMatchBruteForce)
{
    int checked = 0, fast_checked = 0;
    const auto options = [](int round) {
        bf_network_options of_round;
        of_round.zero_probability = round % 2 ? 0.0 : 0.05;  // odd rounds: every entry positive
        return of_round;
    };
    for_random_networks(20261212, 60, options, [&](const bf_network& network, bf_random& random, int) {
        built b;
        build(b, network);
        ASSERT_EQ(0, bx_domain_compile(b.domain)) << bx_error_name(bx_error_code());
        expect_beliefs(b, bf_posterior_marginals(b.net, {}), "prior");

        const bf_evidence evidence = bf_random_evidence(random, b.net, 0.35);
        ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
        const double pe = bf_probability_of_evidence(b.net, evidence);
        if (pe < 1e-30) {
            EXPECT_EQ(bx_error_inconsistency_or_underflow,
                      bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
            return;
        }
        ++checked;
        ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        const auto posterior = bf_posterior_marginals(b.net, evidence);
        expect_beliefs(b, posterior, "sum normal");
        expect_constant(pe, bx_domain_get_normalization_constant(b.domain), "P(e)");
        EXPECT_NEAR(std::log(pe), bx_domain_get_log_normalization_constant(b.domain), 10 * kTol);

        ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_normal));
        expect_max_beliefs(b, bf_max_marginals(b.net, evidence), "max normal");

        // Fast retraction fails (9) where evidence turns a positive separator
        // entry into 0, which needs a zero table entry.
        bx_status_t status = bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction);
        if (status == bx_error_fast_retraction) {
            EXPECT_TRUE(has_zero_entry(b.net));
            EXPECT_EQ(1, bx_domain_evidence_to_propagate(b.domain));
        } else {
            ASSERT_EQ(0, status);
            ++fast_checked;
        }
        for (size_t i = 0; i < b.nodes.size() && !status; ++i) {
            const auto expected = evidence[i].empty() ? posterior : bf_posterior_marginals(b.net, without(evidence, i));
            for (size_t s = 0; s < b.net.states[i]; ++s)
                EXPECT_NEAR(expected[i][s], double(bx_node_get_belief(b.nodes[i], s)), kTol)
                    << "fast retraction: node " << i << " state " << s;
        }

        status = bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_fast_retraction);
        if (status == bx_error_fast_retraction) EXPECT_TRUE(has_zero_entry(b.net));
        else ASSERT_EQ(0, status);
        for (size_t i = 0; i < b.nodes.size() && !status; ++i) {
            const auto expected = bf_max_marginals(b.net, without(evidence, i));
            double largest = 0.0;
            for (size_t s = 0; s < b.net.states[i]; ++s)
                largest = std::max(largest, double(bx_node_get_belief(b.nodes[i], s)));
            for (size_t s = 0; s < b.net.states[i]; ++s)
                EXPECT_NEAR(expected[i][s], double(bx_node_get_belief(b.nodes[i], s)) / largest, kTol)
                    << "max fast retraction: node " << i << " state " << s;
        }

        // After retracting everything every mode gives the priors.
        ASSERT_EQ(0, bx_domain_retract_findings(b.domain));
        const auto prior = bf_posterior_marginals(b.net, {});
        const auto prior_max = bf_max_marginals(b.net, {});
        for (auto mode : {bx_evidence_mode_fast_retraction, bx_evidence_mode_normal}) {
            ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, mode));
            expect_beliefs(b, prior, "retracted, sum");
            ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_max, mode));
            expect_max_beliefs(b, prior_max, "retracted, max");
        }
    });
    EXPECT_GT(checked, 40);
    EXPECT_GT(fast_checked, 30);
}

// A sequence of evidence changes on one network, propagated after each
// change in a random equilibrium and mode: the incremental paths (ratios of
// new to old findings, instantiation by zeroing, restricted distribution)
// must agree with the oracle as well as the first propagation does.
TEST(Propagation, IncrementalUpdatesMatchBruteForce)
{
    bf_network_options options;
    options.min_nodes = 6;
    for_random_networks(77, 12, options, [&](const bf_network& network, bf_random& random, int) {
        built b;
        build(b, network);
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        bf_evidence evidence(b.nodes.size());
        for (int step = 0; step < 25; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // Change the evidence of one node: a new finding, a selection or a retraction.
            const size_t i = random.below(b.nodes.size());
            const double pick = random.uniform();
            bf_evidence next = evidence;
            if (pick < 0.3) {
                next[i].clear();
            } else {
                bf_evidence one = bf_random_evidence(random, b.net, 1.0);
                next[i] = one[i];
            }
            if (bf_probability_of_evidence(b.net, next) < 1e-20) continue;
            evidence = next;
            ASSERT_EQ(0, bx_node_retract_findings(b.nodes[i]));
            ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
            const bool max = random.uniform() < 0.3;
            const bool fast = random.uniform() < 0.4;
            const auto equilibrium = max ? bx_equilibrium_max : bx_equilibrium_sum;
            const bx_status_t status = bx_domain_propagate(
                b.domain, equilibrium, fast ? bx_evidence_mode_fast_retraction : bx_evidence_mode_normal);
            if (fast) {
                if (status == bx_error_fast_retraction) {
                    EXPECT_TRUE(has_zero_entry(b.net));
                    continue;
                }
                ASSERT_EQ(0, status);
                for (size_t k = 0; k < b.nodes.size(); ++k) {
                    const auto expected = max ? bf_max_marginals(b.net, without(evidence, k))
                                              : bf_posterior_marginals(b.net, without(evidence, k));
                    double scale = 1.0;
                    if (max) {
                        scale = 0.0;
                        for (size_t s = 0; s < b.net.states[k]; ++s)
                            scale = std::max(scale, double(bx_node_get_belief(b.nodes[k], s)));
                    }
                    for (size_t s = 0; s < b.net.states[k]; ++s)
                        EXPECT_NEAR(expected[k][s], double(bx_node_get_belief(b.nodes[k], s)) / scale, kTol)
                            << "fast retraction: node " << k << " state " << s;
                }
                continue;
            }
            ASSERT_EQ(0, status) << bx_error_name(bx_error_code());
            if (max) {
                expect_max_beliefs(b, bf_max_marginals(b.net, evidence), "max");
            } else {
                expect_beliefs(b, bf_posterior_marginals(b.net, evidence), "sum");
                expect_constant(bf_probability_of_evidence(b.net, evidence),
                                bx_domain_get_normalization_constant(b.domain), "P(e)");
            }
        }
    });
}

// A -> B;  P(A) = {0.3, 0.7};  P(B | A) rows in a order: {1.0, 0.0}, {0.2, 0.8}
bf_network small_network()
{
    return {{2, 2}, {{}, {0}}, {{0.3, 0.7}, {1.0, 0.0, 0.2, 0.8}}};
}

TEST(Propagation, ImpossibleEvidenceFailsResetsAndRecovers)
{
    built b;
    build(b, small_network());
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    bx_node_t a = b.nodes[0], bnode = b.nodes[1];
    // B = 1 is possible only with A = 1: selecting both A = 0 and B = 1 is impossible.
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    ASSERT_EQ(0, bx_node_select_state(bnode, 1));
    stale_error_code();
    EXPECT_EQ(bx_error_inconsistency_or_underflow,
              bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_inconsistency_or_underflow, bx_error_code());
    // The trees are reset to the calibrated prior, the evidence is as entered.
    EXPECT_EQ(1, bx_domain_equilibrium_is(b.domain, bx_equilibrium_sum));
    EXPECT_EQ(0, bx_domain_evidence_is_propagated(b.domain));
    EXPECT_EQ(1, bx_domain_evidence_to_propagate(b.domain));
    EXPECT_EQ(0, bx_node_get_selected_state(a));
    EXPECT_EQ(1, bx_node_get_selected_state(bnode));
    EXPECT_NEAR(0.3, double(bx_node_get_belief(a, 0)), kTol);

    // After retracting one of the two the next propagation works.
    ASSERT_EQ(0, bx_node_retract_findings(a));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(1.0, double(bx_node_get_belief(a, 1)), kTol);
    expect_constant(0.56, bx_domain_get_normalization_constant(b.domain), "P(B = 1)");

    // A state of prior probability 0 after an earlier propagation: the same.
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    EXPECT_EQ(bx_error_inconsistency_or_underflow,
              bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(1, bx_domain_equilibrium_is(b.domain, bx_equilibrium_sum));
    ASSERT_EQ(0, bx_node_retract_findings(bnode));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(1.0, double(bx_node_get_belief(bnode, 0)), kTol);
}

// Two junction trees, the evidence of one of them impossible: the failure
// of the domain's propagation resets every tree, so that no tree keeps
// propagated evidence, every belief is the prior again, and all entered
// evidence waits for the next propagation.
TEST(Propagation, FailureInOneTreeResetsEveryTree)
{
    built b;
    const bf_network one = small_network();
    build(b, {{2, 2, 2, 2}, {{}, {0}, {}, {2}}, {one.tables[0], one.tables[1], one.tables[0], one.tables[1]}});
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    ASSERT_NE(nullptr, bx_jt_get_next(bx_domain_get_first_junction_tree(b.domain)));
    ASSERT_EQ(0, bx_node_enter_finding(b.nodes[1], 0, bx_number_t(0.5)));
    ASSERT_EQ(0, bx_node_select_state(b.nodes[2], 0));  // B = 1 needs A = 1
    ASSERT_EQ(0, bx_node_select_state(b.nodes[3], 1));
    EXPECT_EQ(bx_error_inconsistency_or_underflow,
              bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(0, bx_domain_evidence_is_propagated(b.domain));
    EXPECT_EQ(1, bx_domain_equilibrium_is(b.domain, bx_equilibrium_sum));
    EXPECT_EQ(1, bx_domain_evidence_mode_is(b.domain, bx_evidence_mode_normal));
    for (bx_junction_tree_t tree = bx_domain_get_first_junction_tree(b.domain); tree; tree = bx_jt_get_next(tree))
        EXPECT_EQ(1, bx_jt_evidence_to_propagate(tree));
    expect_beliefs(b, bf_posterior_marginals(b.net, {}), "priors after the failure");

    ASSERT_EQ(0, bx_node_retract_findings(b.nodes[3]));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    const bf_evidence evidence = {{}, {0.5, 1.0}, {1.0, 0.0}, {}};
    expect_beliefs(b, bf_posterior_marginals(b.net, evidence), "after retracting");
    expect_constant(bf_probability_of_evidence(b.net, evidence), bx_domain_get_normalization_constant(b.domain),
                    "P(e)");
}

TEST(Propagation, NothingNewReturnsAtOnceAndFindingChangesPropagate)
{
    built b;
    build(b, small_network());
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    bx_node_t a = b.nodes[0];
    ASSERT_EQ(0, bx_node_enter_finding(a, 0, bx_number_t(0.5)));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    const double after = bx_domain_get_normalization_constant(b.domain);
    expect_constant(0.85, after, "0.5 x 0.3 + 0.7");
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(after, bx_domain_get_normalization_constant(b.domain));
    // Back to (1, 1): a ratio of 2 on the first state, no reset needed.
    ASSERT_EQ(0, bx_node_enter_finding(a, 0, 1));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.3, double(bx_node_get_belief(a, 0)), kTol);
}

// X -> Y <- Z: X is d-separated from Z, so a finding on Z leaves the sum
// beliefs of X alone, but not its max beliefs: the best configuration with
// X = x maximizes over Y jointly with Z. An incremental max propagation must
// therefore recompute X.
TEST(Propagation, MaxBeliefsOfDSeparatedNodesFollowNewEvidence)
{
    // P(X) = {0.5, 0.5}; P(Z) = {0.5, 0.5};
    // P(Y | X, Z) rows in (x, z) order: {0.9, 0.1}, {0.5, 0.5}, {0.5, 0.5}, {0.9, 0.1}
    const bf_network net{{2, 2, 2},
                         {{}, {}, {0, 1}},
                         {{0.5, 0.5}, {0.5, 0.5}, {0.9, 0.1, 0.5, 0.5, 0.5, 0.5, 0.9, 0.1}}};
    built b;
    build(b, net);
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    ASSERT_EQ(0, bx_node_select_state(b.nodes[2], 0));  // Y = 0 first: both X and Z matter
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_node_retract_findings(b.nodes[2]));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_node_enter_finding(b.nodes[1], 0, bx_number_t(0.2)));  // a likelihood on Z
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    bf_evidence evidence(3);
    evidence[1] = {0.2, 1.0};
    expect_max_beliefs(b, bf_max_marginals(net, evidence), "after the finding on Z");
    // By hand: max over (z, y) with X = 0 is 0.5 x 0.5 x 0.5 (z = 1), with X = 1 it is
    // 0.5 x 0.5 x 0.9 (z = 1, y = 0): X's max beliefs are 0.25 / 0.45 and 1.
    EXPECT_NEAR(0.125 / 0.225, double(bx_node_get_belief(b.nodes[0], 0)) /
                                   double(bx_node_get_belief(b.nodes[0], 1)), kTol);
}

TEST(Propagation, BeliefsOfInstantiatedNodesAreExact)
{
    built b;
    build(b, small_network());
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    ASSERT_EQ(0, bx_node_select_state(b.nodes[1], 0));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(bx_number_t(1), bx_node_get_belief(b.nodes[1], 0));
    EXPECT_EQ(bx_number_t(0), bx_node_get_belief(b.nodes[1], 1));
}

TEST(Propagation, PublicChecks)
{
    built b;
    build(b, small_network());
    struct {
        const char* name;
        bx_status_t status;
        bx_error_t code;
    } cases[] = {
        {"NULL domain", bx_domain_propagate(nullptr, bx_equilibrium_sum, bx_evidence_mode_normal), bx_error_usage},
        {"uncompiled", bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal),
         bx_error_not_compiled},
        {"NULL tree", bx_jt_propagate(nullptr, bx_equilibrium_sum, bx_evidence_mode_normal), bx_error_usage},
        {"NULL clique", bx_clique_propagate(nullptr, bx_equilibrium_sum, bx_evidence_mode_normal), bx_error_usage},
        {"reset uncompiled", bx_domain_reset_inference_engine(b.domain), bx_error_not_compiled},
        {"initialize uncompiled", bx_domain_initialize(b.domain), bx_error_not_compiled},
        {"reset NULL", bx_domain_reset_inference_engine(nullptr), bx_error_usage},
        {"compile NULL", bx_domain_compile(nullptr), bx_error_usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, c.status);
    }
    stale_error_code();
    EXPECT_EQ(-1, bx_domain_tables_to_propagate(b.domain));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1, bx_jt_tables_to_propagate(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    ASSERT_EQ(0, bx_domain_compile(b.domain));
    EXPECT_EQ(bx_error_usage, bx_domain_compile(b.domain));  // compiled already
    EXPECT_EQ(1, bx_domain_is_compiled(b.domain));
    EXPECT_EQ(bx_error_usage, bx_domain_propagate(b.domain, bx_equilibrium_none, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_usage, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_t(22)));
    EXPECT_EQ(0, bx_domain_tables_to_propagate(b.domain));

    // Not only discrete chance nodes: only (sum, normal) is allowed.
    bx_node_t decision = bx_domain_new_node(b.domain, bx_node_category_decision, bx_node_kind_discrete);
    ASSERT_NE(nullptr, decision);
    ASSERT_EQ(0, bx_node_set_number_of_states(decision, 2));
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    EXPECT_EQ(bx_error_usage, bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    // Decision evidence that is not an instantiation.
    ASSERT_EQ(0, bx_node_enter_finding(decision, 0, bx_number_t(0.5)));
    EXPECT_EQ(bx_error_invalid_evidence, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_node_select_state(decision, 1));
    EXPECT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
}

TEST(Reset, TouchedTablesAreNormalizedAndBadColumnsRefused)
{
    built b;
    build(b, small_network());
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    bx_number_t* prior = bx_table_get_data(bx_node_get_table(b.nodes[0]));
    prior[0] = 2;
    prior[1] = 6;
    ASSERT_EQ(0, bx_node_touch_table(b.nodes[0]));
    EXPECT_EQ(1, bx_domain_tables_to_propagate(b.domain));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.25, double(prior[0]), kTol);
    EXPECT_NEAR(0.75, double(prior[1]), kTol);
    EXPECT_NEAR(0.25, double(bx_node_get_belief(b.nodes[0], 0)), kTol);
    EXPECT_EQ(0, bx_domain_tables_to_propagate(b.domain));

    prior[0] = prior[1] = 0;
    ASSERT_EQ(0, bx_node_touch_table(b.nodes[0]));
    EXPECT_EQ(bx_error_invalid_probability_potential,
              bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(0, bx_domain_equilibrium_is(b.domain, bx_equilibrium_sum));
    EXPECT_EQ(1, bx_domain_tables_to_propagate(b.domain));
    prior[0] = bx_number_t(-0.5);
    prior[1] = 1;
    EXPECT_EQ(bx_error_invalid_probability_potential, bx_domain_reset_inference_engine(b.domain));
}

TEST(Reset, InitializeRetractsAndCalibrates)
{
    built b;
    build(b, small_network());
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    ASSERT_EQ(0, bx_domain_reset_inference_engine(b.domain));  // a calibrated prior: nothing to do
    ASSERT_EQ(0, bx_node_select_state(b.nodes[1], 1));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_domain_initialize(b.domain));
    EXPECT_EQ(0, bx_node_evidence_is_entered(b.nodes[1]));
    EXPECT_EQ(1, bx_domain_equilibrium_is(b.domain, bx_equilibrium_sum));
    EXPECT_EQ(0, bx_domain_evidence_to_propagate(b.domain));
    EXPECT_NEAR(0.3, double(bx_node_get_belief(b.nodes[0], 0)), kTol);
    EXPECT_NEAR(0.3 + 0.7 * 0.2, double(bx_node_get_belief(b.nodes[1], 0)), kTol);
}

// A compilation whose tables take a few kilobytes gives each table an array
// of its own, where a larger one puts them in one block (the test hook moves
// the threshold): either way the same beliefs, bit for bit, the oracle's,
// before and after compression (which takes tables out of the block).
TEST(Compilation, TablesInOneBlockOrInArraysOfTheirOwnPropagateAlike)
{
    struct block_threshold {
        explicit block_threshold(size_t bytes) noexcept { bx::detail::table_block_from(bytes); }
        ~block_threshold() { bx::detail::table_block_from(0); }
        block_threshold(const block_threshold&) = delete;
        block_threshold& operator=(const block_threshold&) = delete;
    };
    // Whether the clique and separator tables are in a block (all of them)
    // or in arrays of their own (none); -1 for a mix.
    const auto in_block = [](bx_domain_t domain) {
        int in = 0, out = 0;
        for (const _bx_table_structure* t = domain->tables; t; t = t->next)
            if (t->role == bx_table_role_clique || t->role == bx_table_role_separator) ++(t->data_block ? in : out);
        return out == 0 ? 1 : in == 0 ? 0 : -1;
    };
    for_random_networks(20261215, 12, bf_network_options{}, [&](const bf_network& network, bf_random& random, int) {
        built own, block;
        build(own, network);
        build(block, network);
        ASSERT_EQ(0, bx_domain_compile(own.domain)) << bx_error_name(bx_error_code());
        {
            const block_threshold every_size(1);
            ASSERT_EQ(0, bx_domain_compile(block.domain)) << bx_error_name(bx_error_code());
        }
        EXPECT_EQ(0, in_block(own.domain));
        EXPECT_EQ(1, in_block(block.domain));

        const bf_evidence evidence = bf_random_evidence(random, network, 0.3);
        if (bf_probability_of_evidence(network, evidence) < 1e-30) return;
        const auto posterior = bf_posterior_marginals(network, evidence);
        for (const bool compressed : {false, true}) {
            SCOPED_TRACE(compressed ? "compressed" : "as compiled");
            for (built* b : {&own, &block}) {
                if (compressed) {
                    ASSERT_GE(bx_domain_compress(b->domain), 0.0) << bx_error_name(bx_error_code());
                }
                ASSERT_EQ(0, bf_enter_evidence(evidence, b->nodes));
                ASSERT_EQ(0, bx_domain_propagate(b->domain, bx_equilibrium_sum, bx_evidence_mode_normal));
                expect_beliefs(*b, posterior, b == &own ? "own arrays" : "block");
            }
            for (size_t i = 0; i < own.nodes.size(); ++i)
                for (size_t s = 0, n = network.states[i]; s < n; ++s)
                    EXPECT_EQ(bx_node_get_belief(block.nodes[i], s), bx_node_get_belief(own.nodes[i], s))
                        << "node " << i << " state " << s;
            EXPECT_EQ(bx_domain_get_normalization_constant(block.domain),
                      bx_domain_get_normalization_constant(own.domain));
        }
    });
}

// a -> b, a -> c: the cliques {a, b} and {a, c} meet in the separator {a}
// of k entries; a uniform, P(b = 0 | a = 0) = 0 and 1/2 otherwise. The
// selection b = 0 turns the positive separator entry a = 0 into 0, which
// fast retraction refuses, whether the message's factors are formed entry by
// entry (a short separator) or in blocks (longer ones); normal mode then
// gives P(a = 0 | b = 0) = 0 and 1 / (k - 1) for every other a.
TEST(Propagation, FastRetractionFailsAlikeOnShortAndLongSeparators)
{
    for (const size_t k : {size_t{4}, size_t{40}, size_t{300}}) {
        SCOPED_TRACE(k);
        bf_network net;
        net.states = {k, 2, 2};
        net.parents = {{}, {0}, {0}};
        net.tables.resize(3);
        net.tables[0].assign(k, 1.0 / double(k));
        for (size_t a = 0; a < k; ++a) {
            const double b0 = a == 0 ? 0.0 : 0.5;
            net.tables[1].insert(net.tables[1].end(), {b0, 1.0 - b0});
            net.tables[2].insert(net.tables[2].end(), {0.25, 0.75});
        }
        built b;
        build(b, net);
        ASSERT_EQ(0, bx_domain_compile(b.domain)) << bx_error_name(bx_error_code());
        ASSERT_EQ(0, bx_node_select_state(b.nodes[1], 0));
        EXPECT_EQ(bx_error_fast_retraction,
                  bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
        EXPECT_EQ(0, bx_domain_evidence_is_propagated(b.domain));
        ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_EQ(0, bx_node_get_belief(b.nodes[0], 0));
        for (size_t a = 1; a < k; ++a) EXPECT_NEAR(1.0 / double(k - 1), double(bx_node_get_belief(b.nodes[0], a)), kTol);
    }
}

// A chain of 100,000 binary nodes compiles and propagates: the walks over
// the junction tree and over the graph keep no state on the call stack.
TEST(Propagation, LongChainDoesNotOverflowTheStack)
{
    const size_t n = 100000;
    bf_network net;
    net.states.assign(n, 2);
    net.parents.resize(n);
    net.tables.resize(n);
    net.tables[0] = {0.5, 0.5};
    for (size_t i = 1; i < n; ++i) {
        net.parents[i] = {i - 1};
        net.tables[i] = {0.9, 0.1, 0.1, 0.9};
    }
    built b;
    build(b, net);
    ASSERT_EQ(0, bx_domain_compile(b.domain)) << bx_error_name(bx_error_code());
    ASSERT_EQ(0, bx_node_select_state(b.nodes[0], 1));
    ASSERT_EQ(0, bx_node_select_state(b.nodes[n - 1], 1));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    // Node 1 given node 0 = 1 and a far end that tells nothing: 0.9.
    EXPECT_NEAR(0.9, double(bx_node_get_belief(b.nodes[1], 1)), kTol);
    EXPECT_NEAR(0.5, double(bx_node_get_belief(b.nodes[n / 2], 1)), kTol);
    // The joint of the nodes next to the two ends is collected over the
    // whole chain: (0.1, 0.9) each, independent so far apart.
    bx_node_t ends[] = {b.nodes[1], b.nodes[n - 2], nullptr};
    bx_table_t joint = bx_domain_get_marginal(b.domain, ends);
    ASSERT_NE(nullptr, joint) << bx_error_name(bx_error_code());
    const double expected[] = {0.01, 0.09, 0.09, 0.81};
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(expected[k], double(joint->data[k]), 1e-4);
    bx_table_delete(joint);
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_fast_retraction));
}

}  // namespace

namespace {

// A -> U with a utility node: expected utilities follow the beliefs, and an
// instantiated parent picks the utility of its configuration.
TEST(Propagation, ExpectedUtilitiesOfUtilityNodes)
{
    bx_domain_t domain = bx_new_domain();
    bx_node_t a = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t b = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t u = bx_domain_new_node(domain, bx_node_category_utility, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_set_number_of_states(a, 2));
    ASSERT_EQ(0, bx_node_set_number_of_states(b, 2));
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_node_add_parent(u, a));
    bx_number_t* pa = bx_table_get_data(bx_node_get_table(a));
    pa[0] = bx_number_t(0.3);
    pa[1] = bx_number_t(0.7);
    bx_number_t* pb = bx_table_get_data(bx_node_get_table(b));  // P(B | A) rows: {0.9, 0.1}, {0.2, 0.8}
    pb[0] = bx_number_t(0.9);
    pb[1] = bx_number_t(0.1);
    pb[2] = bx_number_t(0.2);
    pb[3] = bx_number_t(0.8);
    bx_number_t* utility = bx_table_get_data(bx_node_get_table(u));
    utility[0] = 10;
    utility[1] = 20;
    ASSERT_EQ(0, bx_domain_compile(domain)) << bx_error_name(bx_error_code());
    EXPECT_NEAR(0.3 * 10 + 0.7 * 20, double(bx_node_get_expected_utility(u, 0)), kTol * 100);
    EXPECT_NEAR(0.3, double(bx_node_get_belief(a, 0)), kTol);
    ASSERT_EQ(0, bx_node_select_state(b, 0));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    const double a0 = 0.3 * 0.9 / (0.3 * 0.9 + 0.7 * 0.2);
    EXPECT_NEAR(a0, double(bx_node_get_belief(a, 0)), kTol);
    EXPECT_NEAR(a0 * 10 + (1 - a0) * 20, double(bx_node_get_expected_utility(u, 0)), kTol * 100);
    ASSERT_EQ(0, bx_node_select_state(a, 1));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(bx_number_t(20), bx_node_get_expected_utility(u, 0));
    bx_domain_delete(domain);
}

}  // namespace

namespace {

// A chain-graph block {A, B} with parent P: given P the pair's joint is the
// normalized product of the members' tables and the block's potential,
//   P(a, b | p) = T_A(a | p) T_B(b | p) phi(a, b) / Z(p).
TEST(Propagation, ChainGraphBlocksAreNormalizedPerParentConfiguration)
{
    bx_domain_t domain = bx_new_domain();
    bx_node_t n[3];
    for (auto& node : n) {
        node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        ASSERT_EQ(0, bx_node_set_number_of_states(node, 2));
    }
    bx_node_t p = n[0], a = n[1], b = n[2];
    ASSERT_EQ(0, bx_node_add_parent(a, p));
    ASSERT_EQ(0, bx_node_add_parent(b, p));
    const double prior[2] = {0.4, 0.6};
    const double ta[2][2] = {{0.7, 0.3}, {0.2, 0.8}};   // T_A(a | p), rows by p
    const double tb[2][2] = {{0.5, 0.5}, {0.9, 0.1}};   // T_B(b | p)
    const double phi[2][2] = {{3.0, 1.0}, {1.0, 2.0}};  // phi(a, b)
    bx_number_t* data = bx_table_get_data(bx_node_get_table(p));
    data[0] = bx_number_t(prior[0]);
    data[1] = bx_number_t(prior[1]);
    for (int pv = 0; pv < 2; ++pv)
        for (int v = 0; v < 2; ++v) {
            bx_node_get_table(a)->data[pv * 2 + v] = bx_number_t(ta[pv][v]);
            bx_node_get_table(b)->data[pv * 2 + v] = bx_number_t(tb[pv][v]);
        }
    bx_node_t heads[] = {a, b, nullptr};
    _bx_table_structure* potential =
        _bx_create_table(domain, heads, bx_table_kind_probability, bx_table_role_node, 1);
    ASSERT_NE(nullptr, potential);
    for (int av = 0; av < 2; ++av)
        for (int bv = 0; bv < 2; ++bv) potential->data[av * 2 + bv] = bx_number_t(phi[av][bv]);
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain, potential, 2));

    // The joint by enumeration, with B = 1 as evidence.
    double joint[2][2][2], total = 0.0, evidence_total = 0.0, p_given_b1[2] = {0.0, 0.0};
    for (int pv = 0; pv < 2; ++pv) {
        double z = 0.0;
        for (int av = 0; av < 2; ++av)
            for (int bv = 0; bv < 2; ++bv) z += ta[pv][av] * tb[pv][bv] * phi[av][bv];
        for (int av = 0; av < 2; ++av)
            for (int bv = 0; bv < 2; ++bv) {
                joint[pv][av][bv] = prior[pv] * ta[pv][av] * tb[pv][bv] * phi[av][bv] / z;
                total += joint[pv][av][bv];
                if (bv == 1) {
                    evidence_total += joint[pv][av][bv];
                    p_given_b1[pv] += joint[pv][av][bv];
                }
            }
    }
    ASSERT_NEAR(1.0, total, 1e-12);
    ASSERT_EQ(0, bx_domain_compile(domain)) << bx_error_name(bx_error_code());
    double a1 = 0.0;
    for (int pv = 0; pv < 2; ++pv)
        for (int bv = 0; bv < 2; ++bv) a1 += joint[pv][1][bv];
    EXPECT_NEAR(a1, double(bx_node_get_belief(a, 1)), kTol);
    EXPECT_NEAR(0.4, double(bx_node_get_belief(p, 0)), kTol);
    ASSERT_EQ(0, bx_node_select_state(b, 1));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(p_given_b1[0] / evidence_total, double(bx_node_get_belief(p, 0)), kTol);
    expect_constant(evidence_total, bx_domain_get_normalization_constant(domain), "P(B = 1)");
    bx_domain_delete(domain);
}

}  // namespace

namespace {

// D -> C with a decision D: a propagation leaves the policy of an
// instantiated decision out of the cliques (the decision is made, not
// drawn), the public reset multiplies every policy in.
TEST(Reset, PoliciesOfInstantiatedDecisions)
{
    bx_domain_t domain = bx_new_domain();
    bx_node_t d = bx_domain_new_node(domain, bx_node_category_decision, bx_node_kind_discrete);
    bx_node_t c = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(d, 2));
    ASSERT_EQ(0, bx_node_set_number_of_states(c, 2));
    ASSERT_EQ(0, bx_node_add_parent(c, d));
    bx_number_t* table = bx_table_get_data(bx_node_get_table(c));  // P(C | D) rows: {0.9, 0.1}, {0.2, 0.8}
    table[0] = bx_number_t(0.9);
    table[1] = bx_number_t(0.1);
    table[2] = bx_number_t(0.2);
    table[3] = bx_number_t(0.8);
    ASSERT_EQ(0, bx_node_select_state(d, 1));
    ASSERT_EQ(0, bx_domain_compile(domain)) << bx_error_name(bx_error_code());
    EXPECT_NEAR(0.8, double(bx_node_get_belief(c, 1)), kTol);
    expect_constant(1.0, bx_domain_get_normalization_constant(domain), "the policy is left out");
    ASSERT_EQ(0, bx_domain_reset_inference_engine(domain));
    EXPECT_NEAR(0.5 * 0.1 + 0.5 * 0.8, double(bx_node_get_belief(c, 1)), kTol);  // uniform policy
    EXPECT_EQ(1, bx_domain_evidence_to_propagate(domain));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.8, double(bx_node_get_belief(c, 1)), kTol);
    expect_constant(1.0, bx_domain_get_normalization_constant(domain), "left out again");
    bx_domain_delete(domain);
}

}  // namespace

namespace {

// The range check of normalization constants follows the number type.
TEST(Propagation, NormFactorRangeFollowsTheNumberType)
{
    using limits = std::numeric_limits<bx_number_t>;
    struct {
        const char* name;
        double c;
        bx_error_t expected;
    } cases[] = {
        {"zero", 0.0, bx_error_inconsistency_or_underflow},
        {"below MIN", double(limits::min()) / 2, bx_error_inconsistency_or_underflow},
        {"MIN", double(limits::min()), bx_error_none},
        {"one", 1.0, bx_error_none},
        {"MAX", double(limits::max()), bx_error_overflow},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), bx_error_overflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stale_error_code();
        EXPECT_EQ(c.expected, _bx_check_norm_factor(c.c));
        EXPECT_EQ(c.expected, bx_error_code());
    }
    // A failed computation (-1) keeps the code it set.
    _bx_set_error(bx_error_no_memory);
    EXPECT_EQ(bx_error_no_memory, _bx_check_norm_factor(-1.0));
}

// Compilation and propagation at levels 2 to 8 with grain 1 (every table
// operation with a kept node and work for two threads split) give the
// beliefs and constants of one thread bit for bit, and each public call
// keeps one team of threads for all its operations: it starts at most
// level - 1 threads, however many operations it splits.
TEST(Propagation, LevelsGiveTheBitsOfOneThreadWithOneTeamPerCall)
{
    bf_network_options options;
    options.min_nodes = 8;
    options.min_states = 3;  // tables large enough for a thread per 26 entries
    options.max_states = 5;
    for_random_networks(27, 6, options, [&](const bf_network& net, bf_random& random, int) {
        const bf_evidence evidence = bf_possible_evidence(random, net, 1e-6);
        auto run = [&](size_t level, std::vector<bx_number_t>& beliefs) {
            built b;
            build(b, net);
            ASSERT_EQ(0, bx_domain_set_concurrency_level(b.domain, level));
            ASSERT_EQ(0, bx_domain_set_grain_size(b.domain, 1));
            const unsigned long threads = bx::detail::worker_threads_started();
            const unsigned long shares = bx::detail::split_shares();
            ASSERT_EQ(0, bx_domain_compile(b.domain));
            ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
            ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
            ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_normal));
            EXPECT_LE(bx::detail::worker_threads_started() - threads, 3 * (level - 1));  // three calls
            if (level > 1) {
                EXPECT_GT(bx::detail::split_shares() - shares, 3 * level);
            }
            for (bx_node_t node : b.nodes)
                for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s)
                    beliefs.push_back(bx_node_get_belief(node, s));
            beliefs.push_back(static_cast<bx_number_t>(bx_domain_get_normalization_constant(b.domain)));
        };
        std::vector<bx_number_t> one;
        run(1, one);
        for (size_t level : {2, 3, 5, 8}) {
            SCOPED_TRACE("level " + std::to_string(level));
            std::vector<bx_number_t> many;
            run(level, many);
            EXPECT_EQ(one, many);
        }
    });
}

}  // namespace

namespace {

// Appends what a call left: 0 or its error code, every belief, and the
// normalization constant and its logarithm.
void take_figures(std::vector<double>& figures, bx_status_t status, bx_domain_t domain,
                  const std::vector<bx_node_t>& nodes)
{
    figures.push_back(status == 0 ? 0.0 : double(bx_error_code()));
    for (bx_node_t node : nodes)
        for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s)
            figures.push_back(double(bx_node_get_belief(node, s)));
    figures.push_back(bx_domain_get_normalization_constant(domain));
    figures.push_back(bx_domain_get_log_normalization_constant(domain));
}

// The same figures bit for bit (NaN where the other has NaN).
void expect_same_figures(const std::vector<double>& expected, const std::vector<double>& actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        if (std::isnan(expected[i]) && std::isnan(actual[i])) continue;
        ASSERT_EQ(expected[i], actual[i]) << "figure " << i;
    }
}

// Builds the network in a new domain at the given concurrency level and
// grain size; NULL (with a failure recorded) when that fails.
bx_domain_t domain_at_level(const bf_network& net, std::vector<bx_node_t>& nodes, size_t level, size_t grain)
{
    bx_domain_t domain = bf_build_domain(net, nodes);
    EXPECT_NE(nullptr, domain);
    if (!domain) return nullptr;
    EXPECT_EQ(0, bx_domain_set_concurrency_level(domain, level));
    EXPECT_EQ(0, bx_domain_set_grain_size(domain, grain));
    return domain;
}

// Compiles, then propagates in turn: `evidence` in sum equilibrium, `more`
// on top of it, max equilibrium, fast retraction, everything retracted,
// and `evidence` again; the figures after each call, the last with its
// evidence entered anew.
void compile_and_propagate_in_turn(std::vector<double>& figures, bx_domain_t domain,
                                   const std::vector<bx_node_t>& nodes, const bf_evidence& evidence,
                                   const bf_evidence& more)
{
    auto take = [&](bx_status_t status) { take_figures(figures, status, domain, nodes); };
    take(bx_domain_compile(domain));
    EXPECT_EQ(0, bf_enter_evidence(evidence, nodes));
    take(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(0, bf_enter_evidence(more, nodes));
    take(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    take(bx_domain_propagate(domain, bx_equilibrium_max, bx_evidence_mode_normal));
    take(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    EXPECT_EQ(0, bx_domain_retract_findings(domain));
    take(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(0, bf_enter_evidence(evidence, nodes));
    take(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
}

// A network whose junction tree is many small cliques in subtrees that hang
// off each other: each node gets one or two parents among all earlier nodes.
bf_network branching_network(bf_random& random, size_t n)
{
    bf_network net;
    for (size_t i = 0; i < n; ++i) {
        net.states.push_back(2 + random.below(2));
        std::vector<size_t> parents;
        const size_t wanted = i == 0 ? 0 : std::min<size_t>(i, random.uniform() < 0.6 ? 1 : 2);
        while (parents.size() < wanted) {
            const size_t p = random.below(i);
            if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
        }
        size_t columns = 1;
        for (size_t p : parents) columns *= net.states[p];
        std::vector<double> table;
        for (size_t c = 0; c < columns; ++c) {
            std::vector<double> column(net.states[i]);
            double total = 0;
            for (double& x : column) total += x = random.uniform() < 0.05 ? 0.0 : 0.05 + random.uniform();
            if (total == 0) total = column[0] = 1.0;
            for (double x : column) table.push_back(x / total);
        }
        net.parents.push_back(parents);
        net.tables.push_back(table);
    }
    return net;
}

// With a grain of two entries, the messages of every small subtree are too
// small to split, and the subtrees run side by side on the team. Every level
// gives the beliefs, normalization constants and error codes of one thread,
// bit for bit: after compilation, after propagations of evidence in sum and
// max equilibrium and in fast-retraction mode (random evidence, so some
// propagations fail and must fail with the same code), and in the domain
// compressed.
TEST(Propagation, SubtreesSideBySideGiveTheBitsOfOneThread)
{
    bf_random random(4117);
    unsigned long shared = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bf_network net = branching_network(random, 60 + random.below(80));
        const bf_evidence evidence = bf_random_evidence(random, net, 0.12);
        const bf_evidence more = bf_random_evidence(random, net, 0.06);
        auto run = [&](size_t level) {
            std::vector<double> figures;
            std::vector<bx_node_t> nodes;
            bx_domain_t domain = domain_at_level(net, nodes, level, 2);
            if (!domain) return figures;
            const unsigned long before = bx::detail::side_by_side_pieces();
            compile_and_propagate_in_turn(figures, domain, nodes, evidence, more);
            // A compressed domain's tables keep only their possible entries.
            figures.push_back(bx_domain_compress(domain));
            EXPECT_EQ(0, bf_enter_evidence(more, nodes));
            take_figures(figures, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal), domain,
                         nodes);
            shared += bx::detail::side_by_side_pieces() - before;
            bx_domain_delete(domain);
            return figures;
        };
        const std::vector<double> one = run(1);
        for (size_t level : {2, 4, 8}) {
            SCOPED_TRACE("level " + std::to_string(level));
            expect_same_figures(one, run(level));
        }
    }
    EXPECT_GT(shared, 0u);  // the subtrees did run side by side
}

// A walk puts off the product of a message into a large clique until the
// clique's next marginalization, which multiplies it in on the same pass.
// With every clique counted large, and with none, compilation and every
// kind of propagation give the same beliefs, constants and error codes bit
// for bit, in one thread and with subtrees side by side on four; and the
// products did go into single passes.
TEST(Propagation, ProductsPutOffGiveTheBitsOfProductsAtOnce)
{
    bf_random random(9090);
    const unsigned long fused_before = bx::detail::fused_passes();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bf_network net = branching_network(random, 30 + random.below(60));
        const bf_evidence evidence = bf_random_evidence(random, net, 0.12);
        const bf_evidence more = bf_random_evidence(random, net, 0.06);
        auto run = [&](size_t level, size_t put_off_from) {
            std::vector<double> figures;
            std::vector<bx_node_t> nodes;
            bx_domain_t domain = domain_at_level(net, nodes, level, 2);
            if (!domain) return figures;
            bx::detail::put_off_from(put_off_from);
            compile_and_propagate_in_turn(figures, domain, nodes, evidence, more);
            bx::detail::put_off_from(0);
            bx_domain_delete(domain);
            return figures;
        };
        const std::vector<double> at_once = run(1, SIZE_MAX);
        for (size_t level : {1, 4}) {
            SCOPED_TRACE("level " + std::to_string(level));
            expect_same_figures(at_once, run(level, 1));
        }
    }
    EXPECT_GT(bx::detail::fused_passes() - fused_before, 100u);
}

// Messages through a separator of 74,088 entries: their factors are formed
// and their totals taken over the team, in blocks that do not depend on the
// level. Levels 2 and 4 give the beliefs, constants and error codes of one
// thread bit for bit, through propagations that fail too (impossible
// evidence, fast retraction of a finding the tree's messages cannot keep).
TEST(Propagation, LargeMessagesGiveTheBitsOfOneThread)
{
    bf_random random(5150);
    bf_network net;
    auto add = [&](size_t states, std::vector<size_t> parents) {
        size_t columns = 1;
        for (size_t p : parents) columns *= net.states[p];
        std::vector<double> table;
        for (size_t c = 0; c < columns * states; ++c) table.push_back(random.uniform() < 0.1 ? 0.0 : random.uniform());
        for (size_t c = 0; c < columns; ++c)
            if (std::all_of(table.begin() + c * states, table.begin() + (c + 1) * states,
                            [](double x) { return x == 0; }))
                table[c * states] = 1.0;
        net.states.push_back(states);
        net.parents.push_back(std::move(parents));
        net.tables.push_back(std::move(table));
    };
    add(42, {});
    add(42, {0});
    add(42, {0, 1});
    add(3, {0, 1, 2});
    add(3, {0, 1, 2});
    add(2, {3});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bf_evidence evidence = bf_random_evidence(random, net, 0.5);
        const bf_evidence more = bf_random_evidence(random, net, 0.5);
        auto run = [&](size_t level) {
            std::vector<double> figures;
            std::vector<bx_node_t> nodes;
            bx_domain_t domain = domain_at_level(net, nodes, level, 100);  // separators split into several shares
            if (!domain) return figures;
            auto take = [&](bx_status_t status) { take_figures(figures, status, domain, nodes); };
            take(bx_domain_compile(domain));
            EXPECT_EQ(0, bf_enter_evidence(evidence, nodes));
            take(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
            take(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
            EXPECT_EQ(0, bf_enter_evidence(more, nodes));
            take(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
            take(bx_domain_propagate(domain, bx_equilibrium_max, bx_evidence_mode_normal));
            take(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
            bx_domain_delete(domain);
            return figures;
        };
        const std::vector<double> one = run(1);
        for (size_t level : {2, 4}) {
            SCOPED_TRACE("level " + std::to_string(level));
            expect_same_figures(one, run(level));
        }
    }
}

// Hard evidence zeroes a clique table outside the selected slice, in blocks
// of the table's innermost nodes with a keep pattern over each block, the
// blocks shared over the team. One clique of 245,760 entries (a node of one
// state among them): whatever the largest pattern (one entry, blocks that
// do not divide the team's slices, the whole table) and level, the beliefs
// are those of the oracle and the bits of level 1 with the default pattern.
TEST(Propagation, HardEvidenceZeroesTheSameWhateverTheBlocks)
{
    bf_random random(6021);
    bf_network net;
    const std::vector<size_t> states = {4, 1, 4, 3, 4, 4, 2, 4, 4, 2, 5};
    for (size_t i = 0; i < states.size(); ++i) {
        std::vector<size_t> parents;
        size_t columns = 1;
        for (size_t p = 0; p < i; ++p) {
            parents.push_back(p);
            columns *= states[p];
        }
        std::vector<double> table;
        for (size_t c = 0; c < columns; ++c) {
            double total = 0;
            for (size_t k = 0; k < states[i]; ++k) total += table.emplace_back(0.05 + random.uniform());
            for (size_t k = 0; k < states[i]; ++k) table[c * states[i] + k] /= total;
        }
        net.states.push_back(states[i]);
        net.parents.push_back(std::move(parents));
        net.tables.push_back(std::move(table));
    }
    const std::vector<std::vector<std::pair<size_t, size_t>>> selections = {
        {{10, 3}}, {{2, 1}, {7, 2}, {10, 0}}, {{0, 3}, {1, 0}, {5, 1}},
        {{9, 1}, {10, 4}}, {{3, 2}}, {{0, 0}, {4, 0}, {8, 1}}};
    for (const auto& selection : selections) {
        bf_evidence evidence(states.size());
        for (auto [node, state] : selection) {
            evidence[node].assign(states[node], 0.0);
            evidence[node][state] = 1.0;
        }
        SCOPED_TRACE("selection of node " + std::to_string(selection.front().first));
        auto run = [&](size_t level, size_t pattern) {
            std::vector<double> figures;
            std::vector<bx_node_t> nodes;
            bx_domain_t domain = domain_at_level(net, nodes, level, 1);
            if (!domain) return figures;
            bx::detail::zeroing_pattern_from(pattern);
            EXPECT_EQ(0, bx_domain_compile(domain));
            EXPECT_EQ(0, bf_enter_evidence(evidence, nodes));
            take_figures(figures, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal), domain,
                         nodes);
            bx::detail::zeroing_pattern_from(0);
            // The clique's table: zero outside the selected slice (its nodes'
            // states decoded from the index, the last node fastest), and
            // every entry part of the figures.
            const _bx_table_structure* table = domain->cliques->probability_table;
            EXPECT_EQ(nullptr, domain->cliques->next);
            size_t left = 0;  // entries outside the slice that are not zero
            for (size_t index = 0; index < table->size; ++index) {
                bool selected = true;
                for (size_t l = table->discrete_count, rest = index; l-- > 0;) {
                    const _bx_node_structure* node = table->nodes[l];
                    const size_t state = rest % node->discrete.number_of_states;
                    rest /= node->discrete.number_of_states;
                    const size_t at = size_t(std::find(nodes.begin(), nodes.end(), node) - nodes.begin());
                    selected = selected && (evidence[at].empty() || evidence[at][state] == 1.0);
                }
                left += !selected && table->data[index] != 0;
                figures.push_back(double(table->data[index]));
            }
            EXPECT_EQ(0u, left);
            bx_domain_delete(domain);
            return figures;
        };
        const std::vector<double> one = run(1, 0);
        ASSERT_FALSE(one.empty());
        ASSERT_EQ(0.0, one[0]);
        const auto posterior = bf_posterior_marginals(net, evidence);
        for (size_t i = 0, k = 1; i < states.size(); ++i)
            for (size_t s = 0; s < states[i]; ++s, ++k)
                EXPECT_NEAR(posterior[i][s], one[k], kTol) << "node " << i << " state " << s;
        for (size_t level : {1, 4})
            for (size_t pattern : {1, 7, 100, 3000, 1 << 20}) {
                SCOPED_TRACE("level " + std::to_string(level) + ", pattern " + std::to_string(pattern));
                expect_same_figures(one, run(level, pattern));
            }
    }
}

}  // namespace
