// brute_force_test.cpp: the oracle itself, on a network small enough to
// work out by hand.
#include "support/brute_force.h"
#include "support/seeded_networks.h"

#include <gtest/gtest.h>

namespace {

using namespace bx::test;

// A -> B;  P(A) = {0.3, 0.7};  P(B | A) rows in a order: {0.9, 0.1}, {0.2, 0.8}
bf_network two_nodes()
{
    // Node B's table has A most significant: entries 0 and 1 are B given A = 0, entries 2 and 3
    // are B given A = 1.
    return {{2, 2}, {{}, {0}}, {{0.3, 0.7}, {0.9, 0.1, 0.2, 0.8}}};
}

TEST(BruteForce, EnumeratesTheJointByHand)
{
    const bf_network net = two_nodes();
    const bf_evidence b_true{{}, {0.0, 1.0}};
    // Only configurations with B = 1 count: 0.3 * 0.1 + 0.7 * 0.8 = 0.03 + 0.56.
    EXPECT_NEAR(0.59, bf_probability_of_evidence(net, b_true), 1e-12);
    const auto posterior = bf_posterior_marginals(net, b_true);
    EXPECT_NEAR(0.56 / 0.59, posterior[0][1], 1e-12);
    EXPECT_NEAR(1.0, posterior[1][1], 1e-12);
    const auto max = bf_max_marginals(net, b_true);
    // The best configuration with A = 0 has value 0.03 and the best overall has 0.56, so the
    // max-marginal is their ratio.
    EXPECT_NEAR(0.03 / 0.56, max[0][0], 1e-12);
    EXPECT_NEAR(1.0, max[0][1], 1e-12);
    EXPECT_NEAR(0.56, bf_max_configuration_value(net, b_true), 1e-12);
    // A likelihood on A.
    const bf_evidence soft{{0.5, 0.25}, {}};
    // The findings weight each state of A, giving 0.5 * 0.3 + 0.25 * 0.7, while B sums out to 1.
    EXPECT_NEAR(0.15 + 0.175, bf_probability_of_evidence(net, soft), 1e-12);
}

TEST(BruteForce, RandomNetworksAreNormalizedAndBounded)
{
    for_random_networks(7, 50, bf_network_options{}, [](const bf_network& net, bf_random&, int) {
        size_t joint = 1;
        for (size_t i = 0; i < net.states.size(); ++i) {
            joint *= net.states[i];
            EXPECT_GE(net.states[i], 2u);
            EXPECT_LE(net.states[i], 4u);
            for (size_t p : net.parents[i]) EXPECT_LT(p, i);
        }
        EXPECT_LE(joint, size_t(1) << 18);
        // With empty evidence the oracle sums every product of normalized tables, so the total is
        // 1 up to rounding.
        EXPECT_NEAR(1.0, bf_probability_of_evidence(net, {}), 1e-9);
    });
}

}  // namespace
