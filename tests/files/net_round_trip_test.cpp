// tests/files/net_round_trip_test.cpp: networks written as NET text, read
// back and written again give the same text, and the network read back
// gives the same beliefs as the original: the standard networks (through
// the BIF-to-NET converter), random networks with every node category,
// kind and subtype, models, experience and fading tables, attributes and
// chain-graph blocks (checked against brute force where they are small),
// and random two-level class collections (unfolded and compared).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "bif_to_net.h"
#include "expressions/expressions.h"
#include "support/brute_force.h"
#include "support/chain_blocks.h"
#include "support/net_text.h"
#include "support/parse_messages.h"
#include "support/random_networks.h"
#include "support/seeded_networks.h"
#include "support/standard_networks.h"
#include "support/test_classes.h"
#include "support/test_domain.h"

namespace {

using bx::test::add_chain_blocks;
using bx::test::awkward;
using bx::test::give_graphics_and_attributes;
using bx::test::bf_random;
using bx::test::collect_message;
using bx::test::compiled_here;
using bx::test::domain_ptr;
using bx::test::expect_same_results;
using bx::test::net_text;
using bx::test::networks_directory;
using bx::test::numbered;
using bx::test::parse_message;
using bx::test::propagate;
using bx::test::results;

constexpr double kTol = bx::test::kBeliefTolerance;

// Reads a text that the writer wrote: only warnings may be delivered.
domain_ptr read_text(const std::string& text)
{
    std::vector<parse_message> messages;
    domain_ptr copy(bx_net_parse_domain_from_string(text.c_str(), collect_message, &messages));
    EXPECT_TRUE(copy) << bx_error_name(bx_error_code()) << (messages.empty() ? "" : ": " + messages[0].text);
    for (const parse_message& m : messages) EXPECT_EQ(0u, m.text.find("warning:")) << m;
    return copy;
}

// Writes the domain, reads the text back and writes the copy: both texts
// must be the same. The copy, or NULL.
domain_ptr round_trip(bx_domain_t domain)
{
    bx_status_t code;
    const std::string first = net_text(domain, &code);
    EXPECT_EQ(0, code) << bx_error_name(bx_error_t(code));
    domain_ptr copy = read_text(first);
    if (copy) {
        const std::string second = net_text(copy.get());
        EXPECT_EQ(first, second);
    }
    return copy;
}

// ---------------------------------------------------------------------------
// The standard networks

TEST(NetRoundTrip, EveryStandardNetworkWritesReadsAndWritesAgainTheSame)
{
    const std::vector<std::string> names = bx::test::found_standard_networks();
    if (names.empty()) GTEST_SKIP() << bx::test::no_networks_reason();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const bif::network net = bif::read_file(networks_directory() + "/" + name + ".bif");
        domain_ptr converted = read_text(bif::to_net(net));
        ASSERT_TRUE(converted);
        domain_ptr copy = round_trip(converted.get());
        ASSERT_TRUE(copy);
        if (!compiled_here.count(name)) continue;
        // Against the network built by calls.
        domain_ptr built(bx_new_domain());
        const std::vector<bx_node_t> built_nodes = bif::build(built.get(), net);
        bif::fill_tables(built_nodes, net, /*normalize=*/false);
        ASSERT_EQ(0, bx_domain_compile(built.get()));
        ASSERT_EQ(0, bx_domain_compile(copy.get()));
        const std::vector<std::string> node_names = bif::net_names(net);
        for (size_t i = 0; i < built_nodes.size(); ++i) {
            bx_node_t node = bx_domain_get_node_by_name(copy.get(), node_names[i].c_str());
            ASSERT_NE(nullptr, node);
            for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s)
                EXPECT_NEAR(bx_node_get_belief(built_nodes[i], s), bx_node_get_belief(node, s), kTol)
                    << node_names[i] << " state " << s;
        }
    }
}

// ---------------------------------------------------------------------------
// Random networks


// Random discrete Bayesian networks given every subtype, labels that need
// escapes, positions, attributes, current models and learning tables (none
// of which changes a probability): read back, they give the beliefs that
// brute force gives for the network, with and without evidence. Every
// second network also has chain-graph blocks and is compared with the
// original instead.
TEST(NetRoundTrip, RandomDiscreteNetworksGiveTheSameBeliefs)
{
    bx::test::bf_network_options options;
    options.min_nodes = 2;
    options.max_nodes = 9;
    bx::test::for_random_networks(230507, 24, options, [&](const bx::test::bf_network& net, bf_random& random, int round) {
        std::vector<bx_node_t> nodes;
        domain_ptr domain(bx::test::bf_build_domain(net, nodes));
        ASSERT_TRUE(domain);
        const bool blocks = round % 2 == 1;
        if (blocks) add_chain_blocks(random, domain.get(), nodes, /*attempts=*/6);
        ASSERT_EQ(0, bx_domain_set_node_size(domain.get(), int(random.below(100)), 40));
        ASSERT_EQ(0, bx_domain_set_attribute(domain.get(), "about", awkward(random)));
        bx::test::decorate_discrete_nodes(random, nodes);
        domain_ptr copy = round_trip(domain.get());
        ASSERT_TRUE(copy);

        const bx::test::bf_evidence evidence = bx::test::bf_random_evidence(random, net, 0.3);
        std::vector<bx_node_t> copies;
        for (bx_node_t node : nodes) copies.push_back(bx_domain_get_node_by_name(copy.get(), bx_node_get_name(node)));
        if (round % 3 == 0) {
            ASSERT_EQ(0, bx::test::bf_enter_evidence(evidence, nodes));
            ASSERT_EQ(0, bx::test::bf_enter_evidence(evidence, copies));
        }
        const results original = propagate(domain.get());
        const results read = propagate(copy.get());
        expect_same_results(original, read);
        const bool consistent = round % 3 != 0 || bx::test::bf_probability_of_evidence(net, evidence) > 0;
        if (blocks || !consistent || read.status) return;
        const bx::test::bf_evidence entered = round % 3 == 0 ? evidence : bx::test::bf_evidence(nodes.size());
        const auto oracle = bx::test::bf_posterior_marginals(net, entered);
        for (size_t i = 0; i < nodes.size(); ++i)
            for (size_t s = 0; s < net.states[i]; ++s)
                EXPECT_NEAR(oracle[i][s], bx_node_get_belief(copies[i], s), kTol) << "node " << i << " state " << s;
    });
}

// Random networks of every category and kind: influence diagrams
// (discrete chance, decision, utility and function nodes) and CG networks
// (discrete and continuous chance nodes and function nodes), with models,
// some of them changed since their tables were made, and learning tables.
TEST(NetRoundTrip, RandomNetworksOfEveryCategoryAndKindWriteTheSameTwice)
{
    bf_random random(99173);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const bool cg = round % 2 == 1;
        domain_ptr domain(bx_new_domain());
        bool changed_models = false;
        bx::test::random_network_of_every_kind(random, domain.get(), cg, &changed_models);
        domain_ptr copy = round_trip(domain.get());
        ASSERT_TRUE(copy);
        // What can be compiled gives the same results; a network whose
        // models must make their tables again fails alike.
        if (!changed_models) expect_same_results(propagate(domain.get()), propagate(copy.get()));
    }
}

// ---------------------------------------------------------------------------
// Random class collections

void fill_conditional(bf_random& random, bx_node_t node)
{
    bx_table_t table = bx_node_get_table(node);
    bx_number_t* data = bx_table_get_data(table);
    const size_t states = bx_node_get_number_of_states(node);
    for (size_t column = 0; column < bx_table_get_size(table); column += states) {
        double sum = 0;
        std::vector<double> values(states);
        for (double& v : values) sum += v = 0.05 + random.uniform();
        for (size_t s = 0; s < states; ++s) data[column + s] = bx_number_t(values[s] / sum);
    }
}

bx_node_t random_class_node(bf_random& random, bx_class_t class_, const std::string& name)
{
    bx_node_t node = bx::test::discrete_node(class_, 2 + random.below(2), random.below(4) ? name.c_str() : nullptr);
    if (random.below(3) == 0) give_graphics_and_attributes(random, node);
    return node;
}

void random_parents(bf_random& random, bx_node_t node, const std::vector<bx_node_t>& candidates)
{
    std::vector<bx_node_t> pool = candidates;
    for (size_t k = std::min<size_t>(pool.size(), random.below(3)); k > 0; --k) {
        const size_t pick = random.below(pool.size());
        EXPECT_EQ(0, bx_node_add_parent(node, pool[pick]));
        pool.erase(pool.begin() + pick);
    }
}

// Parts with inputs (some named only by default) and outputs; a top class
// with nodes before and after its instances, inputs bound to its own nodes
// or to earlier instances' outputs, and outputs used as parents or left
// alone (named or not).
bx_class_t build_collection(bf_random& random, bx_class_collection_t collection)
{
    struct part {
        bx_class_t class_;
        std::vector<bx_node_t> inputs, outputs;
    };
    std::vector<part> parts;
    for (size_t p = 1 + random.below(3); p > 0; --p) {
        part made{bx::test::named_class(collection, random.below(4) ? numbered("Part", p).c_str() : nullptr), {}, {}};
        std::vector<bx_node_t> nodes;
        for (size_t i = 0, count = 2 + random.below(3); i < count; ++i) {
            bx_node_t node = random_class_node(random, made.class_, numbered("n", i));
            if (i + 1 < count && random.below(3) == 0) {
                EXPECT_EQ(0, bx_node_add_to_inputs(node));
                made.inputs.push_back(node);
            } else {
                random_parents(random, node, nodes);
                if (i + 1 == count || random.below(3) == 0) {
                    EXPECT_EQ(0, bx_node_add_to_outputs(node));
                    made.outputs.push_back(node);
                }
            }
            nodes.push_back(node);
        }
        for (bx_node_t node : nodes) fill_conditional(random, node);
        if (random.below(2)) {
            EXPECT_EQ(0, bx_class_set_attribute(made.class_, "about", awkward(random)));
        }
        parts.push_back(made);
    }
    bx_class_t top = bx::test::named_class(collection, "Top");
    std::vector<bx_node_t> own, candidates;
    for (size_t i = 0, count = 1 + random.below(2); i < count; ++i) {
        bx_node_t node = random_class_node(random, top, numbered("b", i));
        random_parents(random, node, own);
        own.push_back(node);
        candidates.push_back(node);
    }
    for (size_t j = 0, count = 1 + random.below(3); j < count; ++j) {
        const part& chosen = parts[random.below(parts.size())];
        bx_node_t instance = bx_class_new_instance(top, chosen.class_);
        EXPECT_NE(nullptr, instance);
        if (random.below(3)) {
            EXPECT_EQ(0, bx_node_set_name(instance, numbered("i", j).c_str()));
        }
        if (random.below(3) == 0) give_graphics_and_attributes(random, instance);
        for (bx_node_t input : chosen.inputs) {
            std::vector<bx_node_t> fitting;
            for (bx_node_t c : candidates)
                if (bx_node_get_number_of_states(c) == bx_node_get_number_of_states(input)) fitting.push_back(c);
            if (!fitting.empty() && random.below(4)) {
                EXPECT_EQ(0, bx_node_set_input(instance, input, fitting[random.below(fitting.size())]));
            }
        }
        for (bx_node_t output : chosen.outputs) {
            bx_node_t clone = bx_node_get_output(instance, output);
            if (random.below(3) == 0) {
                EXPECT_EQ(0, bx_node_set_name(clone, numbered("out", j * 10 + candidates.size()).c_str()));
            }
            candidates.push_back(clone);
        }
    }
    std::vector<bx_node_t> tail;
    for (size_t i = 0, count = 1 + random.below(2); i < count; ++i) {
        bx_node_t node = random_class_node(random, top, numbered("t", i));
        random_parents(random, node, candidates);
        candidates.push_back(node);
        tail.push_back(node);
    }
    for (bx_node_t node : own) fill_conditional(random, node);
    for (bx_node_t node : tail) fill_conditional(random, node);
    return top;
}

TEST(NetRoundTrip, RandomClassCollectionsWriteReadAndUnfoldTheSame)
{
    bf_random random(4711);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        bx::test::collection_ptr original = bx::test::new_collection();
        bx_class_t top = build_collection(random, original.get());
        bx_status_t code;
        const std::string first = bx::test::collection_text(original.get(), &code);
        ASSERT_EQ(0, code) << bx_error_name(bx_error_t(code));

        bx::test::collection_ptr copy = bx::test::new_collection();
        bx::test::temporary_file file(first);
        std::vector<parse_message> messages;
        ASSERT_EQ(0, bx_net_parse_classes(file.path.c_str(), copy.get(), nullptr, collect_message, &messages))
            << bx_error_name(bx_error_code()) << (messages.empty() ? "" : ": " + messages[0].text) << "\n"
            << first;
        EXPECT_EQ(first, bx::test::collection_text(copy.get()));

        domain_ptr unfolded(bx_class_create_domain(top));
        domain_ptr unfolded_copy(bx_class_create_domain(bx_cc_get_class_by_name(copy.get(), "Top")));
        ASSERT_TRUE(unfolded && unfolded_copy);
        expect_same_results(propagate(unfolded.get()), propagate(unfolded_copy.get()));
    }
}

}  // namespace
