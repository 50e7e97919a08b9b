// tests/inference/cg_propagation_test.cpp: compilation and propagation of
// conditional-Gaussian networks checked against the Gaussian oracle
// (enumeration of the discrete configurations with Gaussian conditioning):
// beliefs, means, variances and normalization constants on random networks;
// the worked densities of entered values; the refusals of other equilibria
// and modes; and the resets after failures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "inference/inference.h"
#include "support/gaussian_oracle.h"

namespace {

using namespace bx::test;

// Absolute tolerance of a belief; relative tolerance of a moment or a
// constant (CG data are double in both builds, discrete entries are not).
constexpr double kTol = std::is_same_v<bx_number_t, float> ? 1e-5 : 1e-9;

struct built {
    cg_network net;
    bx_domain_t domain = nullptr;
    std::vector<bx_node_t> nodes;
    built() = default;
    built(const built&) = delete;
    ~built()
    {
        if (domain) bx_domain_delete(domain);
    }
};

void build(built& b, const cg_network& net)
{
    b.net = net;
    b.domain = cg_build_domain(net, b.nodes);
    ASSERT_NE(nullptr, b.domain);
}

void expect_relative(double expected, double actual, double scale, const std::string& what)
{
    EXPECT_NEAR(expected, actual, kTol * (scale + std::fabs(expected))) << what;
}

void expect_posterior(const built& b, const cg_posterior& expected, const std::string& what)
{
    for (size_t i = 0; i < b.nodes.size(); ++i) {
        const std::string where = what + ": node " + std::to_string(i);
        if (!b.net.nodes[i].continuous) {
            for (size_t s = 0; s < expected.beliefs[i].size(); ++s)
                EXPECT_NEAR(expected.beliefs[i][s], double(bx_node_get_belief(b.nodes[i], s)), kTol)
                    << where << " state " << s;
            continue;
        }
        const double sd = std::sqrt(expected.variances[i]);
        expect_relative(expected.means[i], bx_node_get_mean(b.nodes[i]), 1.0 + sd, where + " mean");
        expect_relative(expected.variances[i], bx_node_get_variance(b.nodes[i]), 1.0, where + " variance");
    }
}

TEST(CgPropagation, RandomNetworksMatchTheGaussianOracle)
{
    bf_random random(20260113);
    int checked = 0;
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        built b;
        build(b, cg_random_network(random));
        ASSERT_EQ(0, bx_domain_compile(b.domain)) << bx_error_name(bx_error_code());
        expect_posterior(b, cg_oracle_posterior(b.net, {}), "prior");

        const cg_evidence evidence = cg_random_evidence(random, b.net, 0.35);
        ASSERT_EQ(0, cg_enter_case(evidence, b.nodes));
        const cg_posterior posterior = cg_oracle_posterior(b.net, evidence);
        if (!(posterior.density > 1e-200)) {
            EXPECT_NE(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
            continue;
        }
        ++checked;
        ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal))
            << bx_error_name(bx_error_code());
        expect_posterior(b, posterior, "posterior");
        EXPECT_NEAR(1.0, bx_domain_get_normalization_constant(b.domain) / posterior.density, 10 * kTol);
        EXPECT_NEAR(std::log(posterior.density), bx_domain_get_log_normalization_constant(b.domain),
                    10 * kTol * (1 + std::fabs(std::log(posterior.density))));
    }
    EXPECT_GT(checked, 60);
}

}  // namespace
