// tests/support/gaussian_oracle_test.cpp: the Gaussian oracle against
// values worked out by hand, so that the propagation tests compare with
// something trustworthy.
#include <gtest/gtest.h>

#include <cmath>

#include "support/gaussian_oracle.h"

namespace {

using namespace bx::test;

constexpr double kTol = 1e-14;
constexpr double kInverseSqrtTwoPi = 0.3989422804014327;

TEST(GaussianOracle, MixtureMoments)
{
    const cg_posterior prior = cg_oracle_posterior(cg_two_component_mixture(), {});
    EXPECT_NEAR(1.0, prior.density, kTol);
    EXPECT_NEAR(0.5, prior.beliefs[0][0], kTol);
    EXPECT_NEAR(1.0, prior.means[1], kTol);
    EXPECT_NEAR(2.0, prior.variances[1], kTol);
}

// X ~ N(0, 1) under state 0 of D (0.25) and N(2, 1) under state 1; Y = X +
// N(0, 1). Observing Y = 2: Y ~ N(0, 2) or N(2, 2), X given Y has mean
// E[X] + (2 - E[Y]) / 2 and variance 1/2 per state.
TEST(GaussianOracle, ConditioningOnAValue)
{
    cg_network net = cg_two_component_mixture();
    net.nodes[0].table = {0.25, 0.75};
    cg_node y;
    y.continuous = true;
    y.parents = {1};
    y.alpha = {0.0};
    y.gamma = {1.0};
    y.beta = {{1.0}};
    net.nodes.push_back(y);
    cg_evidence evidence;
    evidence.findings.resize(3);
    evidence.values = {std::nullopt, std::nullopt, 2.0};

    const double n0 = kInverseSqrtTwoPi / std::sqrt(2.0) * std::exp(-1.0), n2 = kInverseSqrtTwoPi / std::sqrt(2.0);
    const double w0 = 0.25 * n0, w1 = 0.75 * n2;
    const cg_posterior posterior = cg_oracle_posterior(net, evidence);
    EXPECT_NEAR(w0 + w1, posterior.density, kTol);
    EXPECT_NEAR(w0 / (w0 + w1), posterior.beliefs[0][0], kTol);
    const double p0 = w0 / (w0 + w1), p1 = 1.0 - p0;   // component means 1 and 2
    const double mean = p0 * 1.0 + p1 * 2.0;
    EXPECT_NEAR(mean, posterior.means[1], kTol);
    EXPECT_NEAR(0.5 + p0 * (1.0 - mean) * (1.0 - mean) + p1 * (2.0 - mean) * (2.0 - mean), posterior.variances[1],
                kTol);
    EXPECT_EQ(2.0, posterior.means[2]);
    EXPECT_EQ(0.0, posterior.variances[2]);

    const auto components = cg_oracle_components(net, evidence);
    ASSERT_EQ(2u, components.size());
    EXPECT_NEAR(w0, components[0].weight, kTol);
    EXPECT_NEAR(1.0, components[0].mean[1], kTol);
    EXPECT_NEAR(0.5, components[0].covariance[1][1], kTol);
}

}  // namespace
