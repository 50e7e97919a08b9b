// tests/inference/analysis/simulate_test.cpp: simulation of compiled, compressed and
// uncompiled domains against brute force: every sample respects the
// evidence, the probability of the random selection is the brute-force
// probability of the drawn configuration, frequencies follow the posterior
// marginals, reseeding repeats the samples; the draw rule worked out by
// hand; the refusals and the getters.
#include <gtest/gtest.h>

#include <cmath>

#include "inference/inference.h"
#include "support/built_network.h"
#include "support/test_domain.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"

namespace {

using namespace bx::test;

// The drawn configuration, one state per node of the network.
std::vector<size_t> sampled_configuration(const built_network& b)
{
    std::vector<size_t> config;
    for (bx_node_t node : b.nodes) {
        const bx_index_t state = bx_node_get_sampled_state(node);
        EXPECT_GE(state, 0);
        config.push_back(size_t(state));
    }
    return config;
}

// Draws n samples and checks each against the evidence (a state the
// findings exclude is never drawn) and, in a compiled domain, its
// probability of random selection against P(configuration | e); then the
// frequency of every state against its posterior, within five standard
// errors.
void check_samples(const built_network& b, const bf_evidence& evidence, int n, bool compiled, const char* what)
{
    const double pe = bf_probability_of_evidence(b.net, evidence);
    const auto posterior = bf_posterior_marginals(b.net, evidence);
    std::vector<std::vector<double>> counts;
    for (size_t states : b.net.states) counts.emplace_back(states, 0.0);
    for (int k = 0; k < n; ++k) {
        ASSERT_EQ(0, bx_domain_simulate(b.domain)) << what << ": " << bx_error_name(bx_error_code());
        const auto config = sampled_configuration(b);
        const double p = bf_configuration_value(b.net, evidence, config) / pe;
        ASSERT_GT(p, 0.0) << what << ": sample " << k << " is impossible";
        if (compiled) {
            const double selection = bx_domain_get_probability_of_random_selection(b.domain);
            ASSERT_NEAR(1.0, selection / p, 10 * kBeliefTolerance) << what << ": sample " << k;
        }
        for (size_t i = 0; i < config.size(); ++i) counts[i][config[i]] += 1;
    }
    for (size_t i = 0; i < counts.size(); ++i)
        for (size_t s = 0; s < counts[i].size(); ++s) {
            const double q = posterior[i][s], error = std::sqrt(q * (1 - q) / n);
            EXPECT_NEAR(q, counts[i][s] / n, 5 * error + 1e-9) << what << ": node " << i << " state " << s;
        }
}

TEST(Simulation, CompiledDomainsDrawFromThePosterior)
{
    const auto options = [](int round) {
        bf_network_options of_round;
        of_round.max_nodes = 9;
        of_round.zero_probability = round % 2 ? 0.3 : 0.0;
        return of_round;
    };
    for_random_networks(2024, 12, options, [&](const bf_network& network, bf_random& random, int round) {
        built_network b;
        build(b, network);
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        const bf_evidence evidence = bf_possible_evidence(random, b.net, 1e-9);
        ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
        ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        check_samples(b, evidence, 600, true, "compiled");
        if (round % 2) {
            // The same draws through the stored entries of the compressed
            // form (compressed in the prior, so that it stays exact).
            ASSERT_EQ(0, bx_domain_retract_findings(b.domain));
            ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
            ASSERT_GT(bx_domain_compress(b.domain), 0.0);
            ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
            ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
            check_samples(b, evidence, 600, true, "compressed");
        }
        // Fast retraction without propagated evidence is sum-normal too.
        ASSERT_EQ(0, bx_domain_retract_findings(b.domain));
        if (round % 2 == 0) {
            ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
            check_samples(b, {}, 200, true, "fast retraction, no evidence");
        }
    });
}

// Forward sampling: with every instantiated node's parents instantiated, it
// draws from the posterior given those instantiations.
TEST(Simulation, UncompiledDomainsSampleForward)
{
    bf_network_options options;
    options.max_nodes = 9;
    options.zero_probability = 0.2;
    for_random_networks(77, 12, options, [&](const bf_network& network, bf_random& random, int) {
        built_network b;
        build(b, network);
        // Instantiate some nodes whose parents are all instantiated (roots
        // first), at states the tables allow.
        bf_evidence evidence(b.net.states.size());
        for (size_t i = 0; i < b.net.states.size(); ++i) {
            bool parents_fixed = true;
            for (size_t p : b.net.parents[i]) parents_fixed = parents_fixed && !evidence[p].empty();
            if (!parents_fixed || random.uniform() < 0.6) continue;
            std::vector<double> findings(b.net.states[i], 0.0);
            findings[random.below(b.net.states[i])] = 1.0;
            bf_evidence trial = evidence;
            trial[i] = findings;
            if (bf_probability_of_evidence(b.net, trial) > 0) evidence = trial;
        }
        ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
        check_samples(b, evidence, 600, false, "uncompiled");
    });
}

// The domain's generator decides every draw: reseeding repeats the samples,
// in every kind of domain; without reseeding the stream continues.
TEST(Simulation, ReseedingRepeatsTheSamples)
{
    bf_random random(5);
    built_network b;
    bf_network_options options;
    options.min_nodes = 6;
    options.zero_probability = 0.2;
    build(b, bf_random_network(random, options));
    auto draw = [&](int n) {
        std::vector<std::vector<size_t>> samples;
        for (int k = 0; k < n; ++k) {
            EXPECT_EQ(0, bx_domain_simulate(b.domain));
            samples.push_back(sampled_configuration(b));
        }
        return samples;
    };
    for (int stage = 0; stage < 3; ++stage) {
        if (stage == 1) {
            ASSERT_EQ(0, bx_domain_compile(b.domain));
        }
        if (stage == 2) {
            ASSERT_GT(bx_domain_compress(b.domain), 0.0);
        }
        ASSERT_EQ(0, bx_domain_seed_random(b.domain, -12345));
        const auto first = draw(20);
        const auto continued = draw(20);
        ASSERT_EQ(0, bx_domain_seed_random(b.domain, -12345));
        EXPECT_EQ(first, draw(20)) << "stage " << stage;
        EXPECT_NE(first, continued) << "stage " << stage;
    }
}

// The draw rule by hand on one node with P = (0.1, 0.2, 0.3, 0.4): t = U1 x
// 0.5; from the front (U2 < 0.5) the first state whose running sum exceeds t,
// else from the rear. Two deviates per draw, in both kinds of domain.
TEST(Simulation, TheDrawRule)
{
    const double p[4] = {0.1, 0.2, 0.3, 0.4};
    for (bool compiled : {false, true}) {
        SCOPED_TRACE(compiled ? "compiled" : "uncompiled");
        test_domain d, probe;
        bx_node_t a = d.discrete(4);
        for (size_t i = 0; i < 4; ++i) bx_table_get_data(bx_node_get_table(a))[i] = bx_number_t(p[i]);
        if (compiled) {
            ASSERT_EQ(0, bx_domain_compile(d.domain));
        }
        ASSERT_EQ(0, bx_domain_seed_random(d.domain, 31));
        ASSERT_EQ(0, bx_domain_seed_random(probe.domain, 31));
        for (int k = 0; k < 200; ++k) {
            const double t = bx_domain_get_uniform_deviate(probe.domain) * 0.5;
            const bool front = bx_domain_get_uniform_deviate(probe.domain) < 0.5;
            double sum = 0;
            size_t expected = 0;
            for (size_t j = 0; j < 4; ++j) {
                expected = front ? j : 3 - j;
                sum += p[expected];
                if (sum > t) break;
            }
            ASSERT_EQ(0, bx_domain_simulate(d.domain));
            ASSERT_EQ(bx_index_t(expected), bx_node_get_sampled_state(a)) << "draw " << k;
            if (compiled) {
                EXPECT_NEAR(p[expected], bx_domain_get_probability_of_random_selection(d.domain), 1e-6);
            }
        }
        EXPECT_EQ(bx_domain_get_uniform_deviate(probe.domain), bx_domain_get_uniform_deviate(d.domain));
    }
}

// Continuous nodes: D (0.25, 0.75), Y ~ N(1, 4), X | D = d, Y = y normal
// with mean alpha(d) + beta(d) y and variance gamma(d). Drawn forward in the
// uncompiled domain and through the CG densities of the compiled and the
// compressed one, the
// samples have those distributions: the residual of X given its parents has
// mean 0 and variance gamma(d). Entered values are held.
TEST(Simulation, ContinuousNodesFollowTheirDensities)
{
    for (int mode : {0, 1, 2}) {
        const bool compiled = mode > 0;
        SCOPED_TRACE(mode == 0 ? "uncompiled" : mode == 1 ? "compiled" : "compressed");
        test_domain d;
        bx_node_t disc = d.discrete(2), y = d.continuous(), x = d.continuous();
        ASSERT_EQ(0, bx_node_add_parent(x, disc));
        ASSERT_EQ(0, bx_node_add_parent(x, y));
        bx_number_t* data = bx_table_get_data(bx_node_get_table(disc));
        data[0] = bx_number_t(0.25);
        data[1] = bx_number_t(0.75);
        ASSERT_EQ(0, bx_node_set_alpha(y, 1.0, 0));
        ASSERT_EQ(0, bx_node_set_gamma(y, 4.0, 0));
        const double alpha[2] = {-10.0, 10.0}, beta[2] = {0.5, 2.0}, gamma[2] = {0.25, 1.0};
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(0, bx_node_set_alpha(x, alpha[i], i));
            ASSERT_EQ(0, bx_node_set_beta(x, beta[i], y, i));
            ASSERT_EQ(0, bx_node_set_gamma(x, gamma[i], i));
        }
        if (compiled) {
            ASSERT_EQ(0, bx_domain_compile(d.domain)) << bx_error_name(bx_error_code());
        }
        if (mode == 2) {
            ASSERT_GT(bx_domain_compress(d.domain), 0.0) << bx_error_name(bx_error_code());
        }
        constexpr int n = 4000;
        double states = 0, y_sum = 0, y_square = 0, count[2] = {0, 0}, r_sum[2] = {0, 0}, r_square[2] = {0, 0};
        for (int k = 0; k < n; ++k) {
            ASSERT_EQ(0, bx_domain_simulate(d.domain)) << bx_error_name(bx_error_code());
            const bx_index_t s = bx_node_get_sampled_state(disc);
            const double yv = bx_node_get_sampled_value(y), xv = bx_node_get_sampled_value(x);
            const double r = xv - alpha[s] - beta[s] * yv;
            states += double(s);
            y_sum += yv;
            y_square += yv * yv;
            count[s] += 1;
            r_sum[s] += r;
            r_square[s] += r * r;
        }
        EXPECT_NEAR(0.75, states / n, 5 * std::sqrt(0.75 * 0.25 / n));
        const double mean = y_sum / n;
        EXPECT_NEAR(1.0, mean, 5 * 2.0 / std::sqrt(n));
        EXPECT_NEAR(4.0, y_square / n - mean * mean, 0.5);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(0.0, r_sum[i] / count[i], 5 * std::sqrt(gamma[i] / count[i])) << "state " << i;
            EXPECT_NEAR(gamma[i], r_square[i] / count[i], 0.15 * gamma[i]) << "state " << i;
        }

        ASSERT_EQ(0, bx_node_enter_value(y, 3.0));
        ASSERT_EQ(0, bx_node_select_state(disc, 0));
        if (compiled) {
            ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        }
        double sum = 0;
        for (int k = 0; k < 400; ++k) {
            ASSERT_EQ(0, bx_domain_simulate(d.domain));
            EXPECT_EQ(3.0, bx_node_get_sampled_value(y));
            ASSERT_EQ(0, bx_node_get_sampled_state(disc));
            sum += bx_node_get_sampled_value(x);
        }
        EXPECT_NEAR(-8.5, sum / 400, 5 * 0.5 / std::sqrt(400.0));
        if (compiled) {
            EXPECT_NEAR(1.0, bx_domain_get_probability_of_random_selection(d.domain), 1e-6);
        }
    }
}

TEST(Simulation, RefusalsKeepThePreviousSample)
{
    EXPECT_EQ(bx_error_usage, bx_domain_simulate(nullptr));
    stale_error_code();
    EXPECT_EQ(-1, bx_node_get_sampled_state(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(-1.0, bx_domain_get_probability_of_random_selection(nullptr));

    test_domain d;
    bx_node_t a = d.discrete(3), b = d.discrete(2), c = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_node_add_parent(c, b));
    bx_node_t u = bx_domain_new_node(d.domain, bx_node_category_utility, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(u, c));
    bx_node_t tableless = d.discrete(2);
    ASSERT_EQ(0, bx_node_select_state(tableless, 0));  // known nodes need no table
    stale_error_code();
    EXPECT_EQ(-1, bx_node_get_sampled_state(a));  // nothing drawn yet
    EXPECT_EQ(bx_error_usage, bx_error_code());
    for (bx_node_t node : {a, b, c}) {
        const size_t n = bx_node_get_number_of_states(node);
        for (size_t i = 0; i < bx_table_get_size(bx_node_get_table(node)); ++i)
            bx_table_get_data(bx_node_get_table(node))[i] = bx_number_t(1.0 / n);
    }
    bx_table_get_data(bx_node_get_table(u))[0] = bx_number_t(-5);
    bx_table_get_data(bx_node_get_table(u))[1] = bx_number_t(7);
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_get_probability_of_random_selection(d.domain));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());

    ASSERT_EQ(0, bx_node_select_state(b, 1));
    EXPECT_EQ(bx_error_usage, bx_domain_simulate(d.domain));  // b instantiated, but its parent a is not
    ASSERT_EQ(0, bx_node_retract_findings(b));
    ASSERT_EQ(0, bx_domain_simulate(d.domain));
    const bx_index_t state = bx_node_get_sampled_state(c);
    EXPECT_EQ(state, bx_node_get_selection(c));
    EXPECT_EQ(state ? 7 : -5, double(bx_node_get_sampled_utility(u)));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_node_get_sampled_value(a));  // not continuous
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_node_get_sampled_utility(a));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1, bx_node_get_sampled_state(u));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // Each refusal leaves the sample as it was.
    auto expect_refused = [&](bx_status_t code, const char* what) {
        EXPECT_EQ(code, bx_domain_simulate(d.domain)) << what;
        EXPECT_EQ(state, bx_node_get_sampled_state(c)) << what;
    };
    ASSERT_EQ(0, bx_node_enter_finding(a, 0, 0.5));
    ASSERT_EQ(0, bx_node_enter_finding(a, 1, 0.5));
    expect_refused(bx_error_usage, "a likelihood with two positive states");
    ASSERT_EQ(0, bx_node_retract_findings(a));
    ASSERT_EQ(0, bx_node_select_state(c, 0));
    expect_refused(bx_error_usage, "an instantiated node whose parent is not");
    ASSERT_EQ(0, bx_node_retract_findings(c));
    // b's column for a = 1, which a drawn at 1 reads.
    ASSERT_EQ(0, bx_node_select_state(a, 1));
    bx_number_t* column = bx_table_get_data(bx_node_get_table(b));
    column[2] = column[3] = 0;
    expect_refused(bx_error_invalid_probability_potential, "a column without mass");
    column[2] = bx_number_t(1.5);
    column[3] = bx_number_t(-0.5);
    expect_refused(bx_error_invalid_probability_potential, "a negative entry");
    column[2] = column[3] = bx_number_t(0.5);
    ASSERT_EQ(0, bx_node_retract_findings(a));
    ASSERT_EQ(0, bx_node_retract_findings(tableless));
    ASSERT_EQ(nullptr, tableless->table);
    expect_refused(bx_error_usage, "a node without a table");
    ASSERT_EQ(0, bx_node_select_state(tableless, 1));
    ASSERT_EQ(0, bx_domain_simulate(d.domain));
    EXPECT_EQ(1, bx_node_get_sampled_state(tableless));

    // Edits of the graph uncompile the domain, which drops the sample.
    ASSERT_EQ(0, bx_node_delete(tableless));
    EXPECT_EQ(-1, bx_node_get_sampled_state(c));
    ASSERT_EQ(0, bx_node_delete(u));

    // A compiled domain must be sum-normal; the sample survives evidence
    // changes and is dropped by uncompilation.
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    ASSERT_EQ(0, bx_domain_simulate(d.domain));
    const bx_index_t compiled_state = bx_node_get_sampled_state(c);
    ASSERT_EQ(0, bx_node_select_state(a, 2));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_usage, bx_domain_simulate(d.domain));
    EXPECT_EQ(compiled_state, bx_node_get_sampled_state(c));
    ASSERT_EQ(0, bx_domain_uncompile(d.domain));
    EXPECT_EQ(-1, bx_node_get_sampled_state(c));

    test_domain chain;
    bx_node_t x = chain.discrete(2), y = chain.discrete(2);
    bx_table_t potential = chain.make_table({x, y}, bx_table_kind_probability, bx_table_role_node, 1);
    for (size_t i = 0; i < potential->size; ++i) potential->data[i] = bx_number_t(0.25);
    ASSERT_EQ(0, _bx_domain_add_chain_potential(chain.domain, potential, 2));
    EXPECT_EQ(bx_error_usage, bx_domain_simulate(chain.domain));
}

// A function node's value from the sample is computed on request; while
// function values cannot be computed the getter reports that failure.
TEST(Simulation, FunctionNodesReportTheirComputation)
{
    test_domain d;
    bx_node_t a = d.discrete(2);
    bx_table_get_data(bx_node_get_table(a))[0] = bx_table_get_data(bx_node_get_table(a))[1] = bx_number_t(0.5);
    bx_node_t f = bx_domain_new_node(d.domain, bx_node_category_function, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(f, a));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_node_get_sampled_value(f));
    EXPECT_EQ(bx_error_usage, bx_error_code());  // no sample yet
    ASSERT_EQ(0, bx_domain_simulate(d.domain));
    EXPECT_EQ(0, d.domain->function_values_valid[1]);
    const double value = bx_node_get_sampled_value(f);
    if (bx_error_code() == bx_error_none) EXPECT_EQ(f->function.sampled_value, value);
    else EXPECT_EQ(-1.0, value);
    EXPECT_EQ(1, d.domain->function_values_valid[1]);
}

}  // namespace
