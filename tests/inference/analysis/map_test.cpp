// tests/inference/analysis/map_test.cpp: MAP configurations against brute force:
// on random networks with random evidence the search returns exactly the
// configurations of posterior probability at least pmin, most probable
// first, with their probabilities, and leaves the evidence and beliefs as
// they were; equal probabilities are ordered as the search's selection sort
// leaves them; the growth of
// the collection, the bound 1 and tiny bounds; refusals and allocation
// failures keep the previous results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "inference/inference.h"
#include "support/built_network.h"
#include "support/test_domain.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"

namespace {

using namespace bx::test;

using configuration = std::vector<size_t>;

struct map_result {
    configuration states;
    double probability;
};

// The results the domain holds.
std::vector<map_result> held_results(bx_domain_t domain, size_t node_count)
{
    std::vector<map_result> results;
    const size_t count = bx_domain_get_number_of_map_configurations(domain);
    EXPECT_EQ(bx_error_none, bx_error_code());
    if (count == bx_mark_count) return results;
    for (size_t i = 0; i < count; ++i) {
        const size_t* states = bx_domain_get_map_configuration(domain, i);
        EXPECT_NE(nullptr, states);
        if (!states) break;
        results.push_back({configuration(states, states + node_count),
                           bx_domain_get_probability_of_map_configuration(domain, i)});
    }
    return results;
}

// The states of the listed nodes at joint index `index` (first node most
// significant).
configuration states_of(const bf_network& net, const std::vector<size_t>& nodes, size_t index)
{
    configuration states(nodes.size());
    for (size_t i = nodes.size(); i-- > 0;) {
        states[i] = index % net.states[nodes[i]];
        index /= net.states[nodes[i]];
    }
    return states;
}

// The client's side after a search: the same evidence entered, nothing to
// propagate, the beliefs of the evidence and its normalization constant.
void expect_evidence_kept(const built_network& b, const bf_evidence& evidence, const char* what)
{
    EXPECT_EQ(0, bx_domain_evidence_to_propagate(b.domain)) << what;
    for (size_t i = 0; i < b.nodes.size(); ++i)
        EXPECT_EQ(i < evidence.size() && !evidence[i].empty(), bx_node_evidence_is_entered(b.nodes[i]) == 1)
            << what << ": node " << i;
    expect_beliefs(b, bf_posterior_marginals(b.net, evidence), what);
    expect_constant(bf_probability_of_evidence(b.net, evidence), bx_domain_get_normalization_constant(b.domain), what);
}

TEST(Map, FindsExactlyTheConfigurationsAboveTheBound)
{
    const double bounds[] = {0.3, 0.12, 0.04, 0.01, 1e-300};
    bf_network_options options;
    options.min_nodes = 3;
    options.max_nodes = 8;
    options.zero_probability = 0.15;
    for_random_networks(909, 20, options, [&](const bf_network& network, bf_random& random, int round) {
        built_network b;
        build(b, network);
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        bf_evidence evidence = bf_possible_evidence(random, b.net, 1e-6);

        // One to three MAP nodes without evidence.
        std::vector<size_t> map_nodes;
        for (size_t i = 0; i < b.net.states.size() && map_nodes.size() < 3; ++i)
            if (random.uniform() < 0.5) map_nodes.push_back(i);
        if (map_nodes.empty()) map_nodes.push_back(random.below(b.net.states.size()));
        for (size_t i : map_nodes) evidence[i].clear();
        ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
        ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));

        const double pmin = bounds[round % 5];
        const std::vector<double> posterior = bf_joint_posterior(b.net, evidence, map_nodes);
        std::map<configuration, double> expected;
        bool near_bound = false;
        for (size_t index = 0; index < posterior.size(); ++index) {
            near_bound |= std::abs(posterior[index] - pmin) < 1e-3 * pmin;
            if (posterior[index] > 0 && posterior[index] >= pmin)
                expected[states_of(b.net, map_nodes, index)] = posterior[index];
        }
        if (near_bound) return;  // rounding would decide

        std::vector<bx_node_t> list;
        for (size_t i : map_nodes) list.push_back(b.nodes[i]);
        list.push_back(nullptr);
        ASSERT_EQ(0, bx_domain_find_map_configurations(b.domain, list.data(), pmin)) << bx_error_name(bx_error_code());
        EXPECT_EQ(bx_error_none, bx_error_code());

        const auto results = held_results(b.domain, map_nodes.size());
        ASSERT_EQ(expected.size(), results.size());
        for (size_t i = 0; i < results.size(); ++i) {
            ASSERT_EQ(1u, expected.count(results[i].states)) << "result " << i;
            EXPECT_NEAR(1.0, results[i].probability / expected[results[i].states], 10 * kBeliefTolerance);
            if (i > 0) {
                EXPECT_GE(results[i - 1].probability, results[i].probability) << "result " << i;
            }
        }
        expect_evidence_kept(b, evidence, "after the search");
    });
}

// The order of the results: the configurations in the order in which the
// search drew them, then a selection sort that swaps the largest remaining
// probability (the first of equals) to the front, so that found as X (0.25),
// Z (0.25), Y (0.375) they come out as Y, Z, X. The search's draws are the
// domain's simulations from the same seed, since the propagations between
// them draw nothing.
TEST(Map, ResultsComeInTheOrderOfTheSelectionSort)
{
    const double p[4] = {0.25, 0.125, 0.25, 0.375};  // exact in both number types
    for (int seed : {1, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE(seed);
        test_domain d;
        bx_node_t a = d.discrete(4);
        for (size_t i = 0; i < 4; ++i) bx_table_get_data(bx_node_get_table(a))[i] = bx_number_t(p[i]);
        ASSERT_EQ(0, bx_domain_compile(d.domain));
        ASSERT_EQ(0, bx_domain_seed_random(d.domain, seed));
        bx_node_t list[] = {a, nullptr};
        ASSERT_EQ(0, bx_domain_find_map_configurations(d.domain, list, 0.1));

        ASSERT_EQ(0, bx_domain_seed_random(d.domain, seed));
        std::vector<size_t> found;
        while (found.size() < 4) {
            ASSERT_EQ(0, bx_domain_simulate(d.domain));
            const size_t state = size_t(bx_node_get_sampled_state(a));
            if (std::find(found.begin(), found.end(), state) == found.end()) found.push_back(state);
        }
        for (size_t l = 0; l < found.size(); ++l) {
            size_t largest = l;
            for (size_t j = l + 1; j < found.size(); ++j)
                if (p[found[j]] > p[found[largest]]) largest = j;
            std::swap(found[l], found[largest]);
        }
        const auto results = held_results(d.domain, 1);
        ASSERT_EQ(4u, results.size());
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(found[i], results[i].states[0]) << "result " << i;
            EXPECT_EQ(p[found[i]], results[i].probability);
        }
    }
}

TEST(Map, TheBoundOneAndTheGrowthOfTheCollection)
{
    // Seven independent uniform binary nodes: 128 configurations of 1/128,
    // which take the collection past 64 items and its first hash table.
    test_domain d;
    std::vector<bx_node_t> nodes;
    for (int i = 0; i < 7; ++i) {
        nodes.push_back(d.discrete(2));
        bx_table_get_data(bx_node_get_table(nodes.back()))[0] = bx_number_t(0.5);
        bx_table_get_data(bx_node_get_table(nodes.back()))[1] = bx_number_t(0.5);
    }
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    std::vector<bx_node_t> list = nodes;
    list.push_back(nullptr);
    ASSERT_EQ(0, bx_domain_find_map_configurations(d.domain, list.data(), 1.0 / 256));
    auto results = held_results(d.domain, 7);
    ASSERT_EQ(128u, results.size());
    std::vector<configuration> distinct;
    for (const map_result& r : results) {
        EXPECT_EQ(1.0 / 128, r.probability);
        distinct.push_back(r.states);
    }
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(distinct.end(), std::unique(distinct.begin(), distinct.end()));

    // pmin 1: nothing has probability 1, so the search ends with no result
    // once the mass found passes 1 - 0.9375, and holds that empty answer.
    ASSERT_EQ(0, bx_domain_find_map_configurations(d.domain, list.data(), 1.0));
    EXPECT_EQ(0u, bx_domain_get_number_of_map_configurations(d.domain));
    EXPECT_EQ(bx_error_none, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_get_map_configuration(d.domain, 0));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // A configuration of probability 1 is found with the bound 1.
    bx_table_get_data(bx_node_get_table(nodes[4]))[0] = 0;
    bx_table_get_data(bx_node_get_table(nodes[4]))[1] = 1;
    ASSERT_EQ(0, bx_node_touch_table(nodes[4]));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    bx_node_t certain[] = {nodes[4], nullptr};
    ASSERT_EQ(0, bx_domain_find_map_configurations(d.domain, certain, 1.0));
    results = held_results(d.domain, 1);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(1u, results[0].states[0]);
    EXPECT_EQ(1.0, results[0].probability);
}

TEST(Map, RefusalsAndFailuresKeepThePreviousResults)
{
    bf_random random(31);
    built_network b;
    bf_network_options options;
    options.min_nodes = 5;
    options.max_nodes = 7;
    options.zero_probability = 0.0;
    build(b, bf_random_network(random, options));
    bx_node_t x = b.nodes[0], y = b.nodes[1], z = b.nodes[2];
    bx_node_t pair[] = {x, y, nullptr};

    EXPECT_EQ(bx_error_not_compiled, bx_domain_find_map_configurations(b.domain, pair, 0.1));
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    stale_error_code();
    EXPECT_EQ(bx_mark_count, bx_domain_get_number_of_map_configurations(b.domain));  // none held yet
    EXPECT_EQ(bx_error_usage, bx_error_code());

    ASSERT_EQ(0, bx_node_select_state(z, 0));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_domain_find_map_configurations(b.domain, pair, 0.05));
    const auto before = held_results(b.domain, 2);
    ASSERT_FALSE(before.empty());
    auto expect_kept = [&](const char* what) {
        const auto now = held_results(b.domain, 2);
        ASSERT_EQ(before.size(), now.size()) << what;
        for (size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(before[i].states, now[i].states) << what;
            EXPECT_EQ(before[i].probability, now[i].probability) << what;
        }
    };

    test_domain other;
    bx_node_t foreign = other.discrete(2);
    bx_node_t twice[] = {x, x, nullptr}, empty[] = {nullptr}, with_foreign[] = {x, foreign, nullptr},
              with_evidence[] = {x, z, nullptr};

    struct refusal {
        const char* what;
        bx_domain_t domain;
        bx_node_t* nodes;
        double pmin;
    };
    const refusal refusals[] = {
        {"NULL domain", nullptr, pair, 0.1},
        {"NULL list", b.domain, nullptr, 0.1},
        {"empty list", b.domain, empty, 0.1},
        {"a node twice", b.domain, twice, 0.1},
        {"a node of another domain", b.domain, with_foreign, 0.1},
        {"a node with evidence", b.domain, with_evidence, 0.1},
        {"pmin 0", b.domain, pair, 0.0},
        {"pmin negative", b.domain, pair, -0.5},
        {"pmin above 1", b.domain, pair, 1.5},
        {"pmin NaN", b.domain, pair, std::nan("")},
    };
    for (const refusal& r : refusals) {
        stale_error_code();
        EXPECT_EQ(bx_error_usage, bx_domain_find_map_configurations(r.domain, r.nodes, r.pmin)) << r.what;
        EXPECT_EQ(bx_error_usage, bx_error_code()) << r.what;
    }
    expect_kept("after the argument refusals");

    // State refusals: evidence not propagated, max equilibrium, changed
    // tables.
    ASSERT_EQ(0, bx_node_select_state(b.nodes[3], 1));
    EXPECT_EQ(bx_error_usage, bx_domain_find_map_configurations(b.domain, pair, 0.1));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_usage, bx_domain_find_map_configurations(b.domain, pair, 0.1));
    ASSERT_EQ(0, bx_node_retract_findings(b.nodes[3]));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_node_touch_table(b.nodes[4]));
    EXPECT_EQ(bx_error_usage, bx_domain_find_map_configurations(b.domain, pair, 0.1));
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    expect_kept("after the state refusals");

    // An allocation failure at any point ends the search with no_memory,
    // keeps the previous results and leaves the evidence propagated.
    bf_evidence evidence(b.net.states.size());
    evidence[2] = {1.0, 0.0};
    evidence[2].resize(b.net.states[2], 0.0);
    bool succeeded = false;
    for (long k = 0; k < 2000 && !succeeded; ++k) {
        bx::detail::fail_allocation_after(k, false);
        const bx_status_t result = bx_domain_find_map_configurations(b.domain, pair, 0.001);
        bx::detail::fail_allocation_after(-1);
        SCOPED_TRACE("failure after " + std::to_string(k));
        ASSERT_TRUE(result == 0 || result == bx_error_no_memory) << bx_error_name(bx_error_t(result));
        succeeded = result == 0;
        if (!succeeded) expect_kept("after an allocation failure");
        expect_evidence_kept(b, evidence, "after an allocation failure");
    }
    EXPECT_TRUE(succeeded);

    // The accessors, and uncompilation frees the results.
    EXPECT_EQ(bx_mark_count, bx_domain_get_number_of_map_configurations(nullptr));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_get_map_configuration(b.domain, size_t(-1)));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_get_probability_of_map_configuration(b.domain, 100000));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    ASSERT_EQ(0, bx_domain_uncompile(b.domain));
    stale_error_code();
    EXPECT_EQ(bx_mark_count, bx_domain_get_number_of_map_configurations(b.domain));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // Continuous MAP nodes and influence diagrams are refused.
    bx_node_t continuous = bx_domain_new_node(b.domain, bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t with_continuous[] = {x, continuous, nullptr};
    EXPECT_EQ(bx_error_usage, bx_domain_find_map_configurations(b.domain, with_continuous, 0.1));
    ASSERT_EQ(0, bx_node_delete(continuous));
    ASSERT_NE(nullptr, bx_domain_new_node(b.domain, bx_node_category_decision, bx_node_kind_discrete));
    EXPECT_EQ(bx_error_usage, bx_domain_find_map_configurations(b.domain, pair, 0.1));
}

}  // namespace
