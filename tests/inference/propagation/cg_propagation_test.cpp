// tests/inference/propagation/cg_propagation_test.cpp: compilation and propagation of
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
#include "support/test_domain.h"
#include "support/tolerances.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"

namespace {

using namespace bx::test;

// Absolute tolerance of a belief; relative tolerance of a moment or a
// constant (CG data are double in both builds, discrete entries are not).
constexpr double kTol = bx::test::kCgTolerance;

// A CG network built in a domain that goes with it.
struct built {
    cg_network net;
    domain_ptr owner;
    bx_domain_t domain = nullptr;
    std::vector<bx_node_t> nodes;
};

void build(built& b, const cg_network& net)
{
    b.net = net;
    b.domain = cg_build_domain(net, b.nodes);
    b.owner.reset(b.domain);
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

// Evidence with the findings and values of `more` added where `evidence`
// has none.
cg_evidence extended(const cg_evidence& evidence, const cg_evidence& more)
{
    cg_evidence result = evidence;
    for (size_t i = 0; i < result.findings.size(); ++i) {
        if (result.findings[i].empty()) result.findings[i] = more.findings[i];
        if (!result.values[i]) result.values[i] = more.values[i];
    }
    return result;
}

// Propagates (sum, normal) and checks the posterior, the normalization
// constant and its logarithm against the oracle; evidence of density 0
// must fail instead.
void propagate_and_check(const built& b, const cg_evidence& evidence, const std::string& what)
{
    const cg_posterior expected = cg_oracle_posterior(b.net, evidence);
    const bx_status_t status = bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal);
    if (!(expected.density > 0.0)) {
        EXPECT_EQ(bx_error_inconsistency_or_underflow, status) << what;
        return;
    }
    ASSERT_EQ(0, status) << what << ": " << bx_error_name(bx_error_code());
    expect_posterior(b, expected, what);
    EXPECT_NEAR(1.0, bx_domain_get_normalization_constant(b.domain) / expected.density, 10 * kTol) << what;
    EXPECT_NEAR(std::log(expected.density), bx_domain_get_log_normalization_constant(b.domain),
                10 * kTol * (1 + std::fabs(std::log(expected.density))))
        << what;
}

// The central check: random CG networks and evidence against the oracle,
// after compilation, after a first propagation, incrementally after more
// evidence, and after a retraction (which resets the tree). Some rounds
// split the table operations over worker threads. Weak marginalization never
// meets a tail on the way (it would drop a dependence).
TEST(CgPropagation, RandomNetworksMatchTheGaussianOracle)
{
    const unsigned long weak_with_tails = bx::detail::weak_marginalizations_with_tails();
    const auto options = [](int round) {
        cg_network_options of_round;
        of_round.zero_probability = round % 3 == 0 ? 0.1 : 0.0;
        return of_round;
    };
    for_random_networks(20260113, 80, options, [&](const cg_network& network, bf_random& random, int round) {
        built b;
        build(b, network);
        if (round % 4 == 1) {
            ASSERT_EQ(0, bx_domain_set_concurrency_level(b.domain, 3));
            ASSERT_EQ(0, bx_domain_set_grain_size(b.domain, 1));
        }
        ASSERT_EQ(0, bx_domain_compile(b.domain)) << bx_error_name(bx_error_code());
        expect_posterior(b, cg_oracle_posterior(b.net, {}), "prior");
        EXPECT_NEAR(1.0, bx_domain_get_normalization_constant(b.domain), kTol);

        const cg_evidence first = cg_random_evidence(random, b.net, 0.25);
        ASSERT_EQ(0, cg_enter_case(first, b.nodes));
        propagate_and_check(b, first, "first evidence");

        const cg_evidence second = extended(first, cg_random_evidence(random, b.net, 0.25));
        ASSERT_EQ(0, cg_enter_case(second, b.nodes));
        propagate_and_check(b, second, "more evidence");

        cg_evidence third = second;
        for (size_t i = 0; i < b.nodes.size(); ++i)
            if (third.values[i]) {
                third.values[i].reset();
                ASSERT_EQ(0, bx_node_retract_findings(b.nodes[i]));
                break;
            }
        propagate_and_check(b, third, "a value retracted");
    });
    EXPECT_EQ(weak_with_tails, bx::detail::weak_marginalizations_with_tails());
}

// D chooses between N(0, 1) and N(2, 1) for X with equal weights: X's
// belief is the mixture's moments, mean 1 and variance 2. A value of X
// gives it variance 0 and mean the value, and weighs D's states by their
// densities.
TEST(CgPropagation, TwoComponentMixture)
{
    built b;
    build(b, cg_two_component_mixture());
    bx_node_t d = b.nodes[0], x = b.nodes[1];
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    EXPECT_DOUBLE_EQ(1.0, bx_node_get_mean(x));
    EXPECT_DOUBLE_EQ(2.0, bx_node_get_variance(x));

    ASSERT_EQ(0, bx_node_enter_value(x, 0.0));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(0.0, bx_node_get_mean(x));
    EXPECT_EQ(0.0, bx_node_get_variance(x));
    EXPECT_EQ(1, bx_domain_cg_evidence_is_propagated(b.domain));
    const double n0 = 0.3989422804014327, n2 = n0 * std::exp(-2.0);
    EXPECT_NEAR(n0 / (n0 + n2), double(bx_node_get_belief(d, 0)), kTol);
    EXPECT_NEAR(0.5 * (n0 + n2), bx_domain_get_normalization_constant(b.domain), kTol);
}

// Only sum equilibrium in normal mode is allowed on a domain with
// continuous nodes; a tree of the same domain without continuous nodes may
// still be propagated in the other equilibrium and mode.
TEST(CgPropagation, OtherEquilibriaAndModesAreRefused)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t x = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t b = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(a, 2));
    ASSERT_EQ(0, bx_node_set_number_of_states(b, 2));
    ASSERT_EQ(0, bx_node_add_parent(x, a));
    ASSERT_EQ(0, bx_domain_compile(domain.get()));
    bx_junction_tree_t with = bx_node_get_junction_tree(x), without = bx_node_get_junction_tree(b);
    ASSERT_NE(with, without);
    ASSERT_EQ(0, bx_node_select_state(b, 1));
    ASSERT_EQ(0, bx_node_enter_value(x, 0.5));

    const struct {
        bx_equilibrium_t equilibrium;
        bx_evidence_mode_t mode;
    } refused[] = {{bx_equilibrium_max, bx_evidence_mode_normal},
                   {bx_equilibrium_sum, bx_evidence_mode_fast_retraction},
                   {bx_equilibrium_max, bx_evidence_mode_fast_retraction}};
    for (const auto& r : refused) {
        SCOPED_TRACE(std::to_string(r.equilibrium) + ", " + std::to_string(r.mode));
        stale_error_code();
        EXPECT_EQ(bx_error_usage, bx_domain_propagate(domain.get(), r.equilibrium, r.mode));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(bx_error_usage, bx_jt_propagate(with, r.equilibrium, r.mode));
        EXPECT_EQ(bx_error_usage, bx_clique_propagate(bx_jt_get_root(with), r.equilibrium, r.mode));
        EXPECT_EQ(1, bx_domain_evidence_to_propagate(domain.get()));  // nothing happened
    }
    EXPECT_EQ(0, bx_jt_propagate(without, bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(1, bx_jt_equilibrium_is(without, bx_equilibrium_max));
    EXPECT_EQ(0, bx_jt_propagate(without, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    EXPECT_EQ(1, bx_jt_evidence_to_propagate(with));
}

// Propagating with a clique beyond a separator with a continuous node as
// the root would send a message against the direction of the conditional
// densities and leave the tables wrong for later propagations; the strong
// clique the clique's ways lead to is the root instead.
TEST(CgPropagation, CliquePropagationKeepsAStrongRoot)
{
    int beyond = 0;
    for_random_networks(7031, 30, cg_network_options{}, [&](const cg_network& network, bf_random& random, int) {
        built b;
        build(b, network);
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        bx_clique_t clique = bx_domain_get_first_clique(b.domain);
        for (bx_clique_t c = clique; c; c = bx_clique_get_next(c))
            if (c->way_to_strong_root) clique = c;
        beyond += clique->way_to_strong_root != nullptr;
        const cg_evidence first = cg_random_evidence(random, b.net, 0.3);
        ASSERT_EQ(0, cg_enter_case(first, b.nodes));
        const cg_posterior expected = cg_oracle_posterior(b.net, first);
        if (!(expected.density > 0.0)) return;
        for (bx_junction_tree_t t = bx_domain_get_first_junction_tree(b.domain); t; t = bx_jt_get_next(t))
            ASSERT_EQ(0, t == bx_clique_get_junction_tree(clique)
                             ? bx_clique_propagate(clique, bx_equilibrium_sum, bx_evidence_mode_normal)
                             : bx_jt_propagate(t, bx_equilibrium_sum, bx_evidence_mode_normal));
        expect_posterior(b, expected, "clique propagation");
        const cg_evidence second = extended(first, cg_random_evidence(random, b.net, 0.3));
        ASSERT_EQ(0, cg_enter_case(second, b.nodes));
        propagate_and_check(b, second, "the next propagation");
    });
    EXPECT_GT(beyond, 10);
}

// A node without variance observed at its mean has no density: the
// propagation fails with zero_variance, the tree is reset (sum equilibrium,
// nothing propagated, the value still entered), and once the value is
// retracted the next propagation gives the oracle's answer.
TEST(CgPropagation, FailedEntryResetsTheTree)
{
    cg_network net;
    cg_node d, x, y;
    d.states = 2, d.table = {0.4, 0.6};
    x.continuous = true, x.parents = {0}, x.alpha = {1.0, 3.0}, x.gamma = {0.0, 1.0}, x.beta = {{}, {}};
    y.continuous = true, y.parents = {1}, y.alpha = {0.5}, y.gamma = {2.0}, y.beta = {{-1.0}};
    net.nodes = {d, x, y};
    built b;
    build(b, net);
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    ASSERT_EQ(0, bx_node_enter_value(b.nodes[2], 0.25));
    ASSERT_EQ(0, bx_node_enter_value(b.nodes[1], 1.0));
    stale_error_code();
    EXPECT_EQ(bx_error_zero_variance, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_zero_variance, bx_error_code());
    EXPECT_EQ(1, bx_domain_equilibrium_is(b.domain, bx_equilibrium_sum));
    EXPECT_EQ(0, bx_domain_evidence_is_propagated(b.domain));
    EXPECT_EQ(1, bx_domain_evidence_to_propagate(b.domain));
    EXPECT_EQ(1, bx_node_evidence_is_entered(b.nodes[1]));
    EXPECT_EQ(1.0, bx_domain_get_normalization_constant(b.domain));
    expect_posterior(b, cg_oracle_posterior(b.net, {}), "after the reset");

    ASSERT_EQ(0, bx_node_retract_findings(b.nodes[1]));
    cg_evidence evidence;
    evidence.findings.resize(3);
    evidence.values = {std::nullopt, std::nullopt, 0.25};
    propagate_and_check(b, evidence, "after the retraction");
}

// Every allocation of a compilation and of a propagation of a CG network
// fails in turn: each failure reports no_memory and leaves nothing half
// made (the compilation rolls back; the propagation resets the trees), and
// the next propagation gives the oracle's answer.
TEST(CgPropagation, AllocationFailuresRecover)
{
    bf_random random(1984);
    cg_network_options options;
    options.max_discrete = 3;
    options.min_continuous = 3;
    options.max_continuous = 4;
    built b;
    build(b, cg_random_network(random, options));
    cg_evidence evidence = cg_random_evidence(random, b.net, 0.5);
    for (size_t i = 0; i < b.nodes.size(); ++i)   // a value below a CG separator at least
        if (b.net.nodes[i].continuous && !evidence.values[i]) evidence.values[i] = 0.5;
    const cg_posterior expected = cg_oracle_posterior(b.net, evidence);
    ASSERT_GT(expected.density, 0.0);

    int failures = 0;
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_compile(b.domain);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ++failures;
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        ASSERT_EQ(0, bx_domain_is_compiled(b.domain));
        ASSERT_EQ(0, bx_domain_is_triangulated(b.domain));
    }
    EXPECT_GT(failures, 10);
    expect_posterior(b, cg_oracle_posterior(b.net, {}), "compiled");

    ASSERT_EQ(0, cg_enter_case(evidence, b.nodes));
    failures = 0;
    for (long n = 0;; ++n) {
        SCOPED_TRACE("after " + std::to_string(n) + " allocations");
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal);
        bx::detail::fail_allocation_after(-1);
        for (bx_node_t node : b.nodes) ASSERT_EQ(0, node->mark);
        if (status == 0) {
            expect_posterior(b, expected, "propagated");
            break;
        }
        ++failures;
        ASSERT_EQ(bx_error_no_memory, status);
        ASSERT_EQ(1, bx_domain_evidence_to_propagate(b.domain));
        propagate_and_check(b, evidence, "the next propagation");
        ASSERT_EQ(0, bx_domain_initialize(b.domain));     // back to the prior
        ASSERT_EQ(0, cg_enter_case(evidence, b.nodes));   // and the evidence again
    }
    EXPECT_GT(failures, 10);
}

}  // namespace
