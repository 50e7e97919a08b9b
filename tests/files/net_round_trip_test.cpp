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
#include "support/standard_networks.h"
#include "support/test_classes.h"
#include "support/test_domain.h"

namespace {

using bx::test::add_chain_blocks;
using bx::test::bf_random;
using bx::test::collect_message;
using bx::test::compiled_here;
using bx::test::domain_ptr;
using bx::test::net_text;
using bx::test::networks_directory;
using bx::test::numbered;
using bx::test::parse_message;

constexpr double kTol = std::is_same_v<bx_number_t, float> ? 3e-4 : 1e-9;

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

// What propagation gives for every node, keyed by name: beliefs of
// discrete nodes, means and variances of continuous ones, expected
// utilities of utility nodes; or the code of the failure.
struct results {
    bx_status_t status;
    std::map<std::string, std::vector<double>> values;
};

results propagate(bx_domain_t domain)
{
    results r{bx_domain_compile(domain), {}};
    if (r.status) return r;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        std::vector<double>& row = r.values[bx_node_get_name(node)];
        if (bx_node_get_kind(node) == bx_node_kind_discrete) {
            for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s) row.push_back(bx_node_get_belief(node, s));
        } else if (bx_node_get_kind(node) == bx_node_kind_continuous) {
            row = {bx_node_get_mean(node), bx_node_get_variance(node)};
        } else if (bx_node_get_category(node) == bx_node_category_utility) {
            row = {double(bx_node_get_expected_utility(node, 0))};
        }
    }
    return r;
}

void expect_same_results(const results& expected, const results& actual)
{
    ASSERT_EQ(expected.status, actual.status);
    ASSERT_EQ(expected.values.size(), actual.values.size());
    for (const auto& [name, row] : expected.values) {
        auto found = actual.values.find(name);
        ASSERT_NE(actual.values.end(), found) << name;
        ASSERT_EQ(row.size(), found->second.size()) << name;
        for (size_t i = 0; i < row.size(); ++i) EXPECT_NEAR(row[i], found->second[i], kTol) << name << " " << i;
    }
}

// ---------------------------------------------------------------------------
// The standard networks

TEST(NetRoundTrip, EveryStandardNetworkWritesReadsAndWritesAgainTheSame)
{
    const std::vector<std::string> names = bif::network_names(networks_directory());
    if (names.empty()) GTEST_SKIP() << "no BIF networks in " << networks_directory();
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

// Texts that need escapes, as labels, state labels and attribute values.
const char* const awkward_texts[] = {"plain", "with \"quotes\"", "back\\slash", "tab\there", "new\nline",
                                     "\310\351 bytes", "\a7", ""};

const char* awkward(bf_random& random)
{
    return awkward_texts[random.below(std::size(awkward_texts))];
}

// A number with many digits, or a round one.
double random_value(bf_random& random)
{
    switch (random.below(4)) {
    case 0: return double(random.below(10)) / 4;
    case 1: return 1.0 / double(1 + random.below(9));
    default: return random.uniform() * 100 - 50;
    }
}

void give_graphics_and_attributes(bf_random& random, bx_node_t node)
{
    if (random.below(2)) {
        EXPECT_EQ(0, bx_node_set_label(node, awkward(random)));
    }
    if (random.below(2)) {
        EXPECT_EQ(0, bx_node_set_position(node, int(random.below(2000)) - 1000, int(random.below(100))));
    }
    for (size_t i = random.below(3); i > 0; --i)
        EXPECT_EQ(0, bx_node_set_attribute(node, numbered("key", i).c_str(), awkward(random)));
}

// Gives a discrete node a random subtype with state values and labels.
void give_subtype(bf_random& random, bx_node_t node)
{
    const size_t states = bx_node_get_number_of_states(node);
    const size_t choice = random.below(4);
    if (choice == 1 && states == 2) {
        EXPECT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_boolean));
    } else if (choice == 2 || choice == 3) {
        const bool interval = choice == 3;
        EXPECT_EQ(0, bx_node_set_subtype(node, interval ? bx_node_subtype_interval : bx_node_subtype_number));
        double value = random.below(2) ? -HUGE_VAL : random_value(random);
        for (size_t i = 0; i < states + (interval ? 1 : 0); ++i) {
            EXPECT_EQ(0, bx_node_set_state_value(node, i, value));
            value += 0.1 + random_value(random) * random_value(random);
        }
        if (interval && random.below(2)) {
            EXPECT_EQ(0, bx_node_set_state_value(node, states, DBL_MAX));
        }
    }
    for (size_t s = 0; s < states; ++s)
        if (random.below(2)) {
            EXPECT_EQ(0, bx_node_set_state_label(node, s, awkward(random)));
        }
}

void fill_randomly(bf_random& random, bx_table_t table, double low)
{
    bx_number_t* data = bx_table_get_data(table);
    for (size_t i = 0; i < bx_table_get_size(table); ++i) data[i] = bx_number_t(low + random.uniform() * 3);
}

// A number leaf or a distribution of random weights, as model entries.
bx_expression_t random_expression(bf_random& random, bx_node_t owner)
{
    if (bx_node_get_kind(owner) != bx_node_kind_discrete || random.below(3) == 0)
        return bx_number_make_expression(random_value(random));
    std::vector<bx_expression_t> weights;
    for (size_t s = 0; s < bx_node_get_number_of_states(owner); ++s)
        weights.push_back(bx_number_make_expression(1 + random.uniform()));
    weights.push_back(nullptr);
    return bx_make_composite_expression(bx_operator_Distribution, weights.data());
}

// A model over some of the node's discrete parents, with some slots empty.
// A current model (its table generated from it) keeps its table.
void give_model(bf_random& random, bx_node_t node, bool current)
{
    std::vector<bx_node_t> nodes;
    for (bx_node_t* p = bx_node_get_parents(node); *p; ++p)
        if (bx_node_get_kind(*p) == bx_node_kind_discrete && random.below(2)) nodes.push_back(*p);
    nodes.push_back(nullptr);
    bx_model_t model = bx_node_new_model(node, nodes.data());
    ASSERT_NE(nullptr, model);
    if (random.below(3) == 0) {
        EXPECT_EQ(0, bx_model_set_number_of_samples_per_interval(model, 1 + random.below(50)));
    }
    if (random.below(4) != 0)
        for (size_t i = 0; i < bx_model_get_size(model); ++i)
            if (random.below(4) != 0) {
                EXPECT_EQ(0, bx_model_set_expression(model, i, random_expression(random, node)));
            }
    if (current) model->changed = 0;  // as table generation leaves it
}

// Experience and fading tables of a discrete chance node.
void give_learning_tables(bf_random& random, bx_node_t node)
{
    if (random.below(3) == 0) fill_randomly(random, bx_node_get_experience_table(node), 0);
    if (bx_node_get_kind(node) == bx_node_kind_discrete && random.below(3) == 0)
        fill_randomly(random, bx_node_get_fading_table(node), 0.01);
}

// Random discrete Bayesian networks given every subtype, labels that need
// escapes, positions, attributes, current models and learning tables (none
// of which changes a probability): read back, they give the beliefs that
// brute force gives for the network, with and without evidence. Every
// second network also has chain-graph blocks and is compared with the
// original instead.
TEST(NetRoundTrip, RandomDiscreteNetworksGiveTheSameBeliefs)
{
    bf_random random(230507);
    bx::test::bf_network_options options;
    options.min_nodes = 2;
    options.max_nodes = 9;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const bx::test::bf_network net = bx::test::bf_random_network(random, options);
        std::vector<bx_node_t> nodes;
        domain_ptr domain(bx::test::bf_build_domain(net, nodes));
        ASSERT_TRUE(domain);
        const bool blocks = round % 2 == 1;
        if (blocks) add_chain_blocks(random, domain.get(), nodes, /*attempts=*/6);
        ASSERT_EQ(0, bx_domain_set_node_size(domain.get(), int(random.below(100)), 40));
        ASSERT_EQ(0, bx_domain_set_attribute(domain.get(), "about", awkward(random)));
        for (bx_node_t node : nodes) {
            give_graphics_and_attributes(random, node);
            give_subtype(random, node);
            if (bx_node_get_parents(node)[0] && random.below(3) == 0) give_model(random, node, /*current=*/true);
            give_learning_tables(random, node);
        }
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
        if (blocks || !consistent || read.status) continue;
        const bx::test::bf_evidence entered = round % 3 == 0 ? evidence : bx::test::bf_evidence(nodes.size());
        const auto oracle = bx::test::bf_posterior_marginals(net, entered);
        for (size_t i = 0; i < nodes.size(); ++i)
            for (size_t s = 0; s < net.states[i]; ++s)
                EXPECT_NEAR(oracle[i][s], bx_node_get_belief(copies[i], s), kTol) << "node " << i << " state " << s;
    }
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
        std::vector<bx_node_t> nodes;
        const size_t count = 3 + random.below(8);
        bool changed_models = false;
        for (size_t i = 0; i < count; ++i) {
            bx_node_category_t category = bx_node_category_chance;
            bx_node_kind_t kind = bx_node_kind_discrete;
            const size_t pick = random.below(10);
            if (pick == 0) {
                category = bx_node_category_function;
            } else if (cg && pick < 5) {
                kind = bx_node_kind_continuous;
            } else if (!cg && pick < 3) {
                category = bx_node_category_decision;
            } else if (!cg && pick < 5) {
                category = bx_node_category_utility;
            }
            bx_node_t node = bx_domain_new_node(domain.get(), category, kind);
            ASSERT_NE(nullptr, node) << bx_error_name(bx_error_code());
            if (random.below(4)) {
                EXPECT_EQ(0, bx_node_set_name(node, numbered("N", i).c_str()));
            }
            if (kind == bx_node_kind_discrete && category != bx_node_category_utility &&
                category != bx_node_category_function) {
                EXPECT_EQ(0, bx_node_set_number_of_states(node, 1 + random.below(3)));
                give_subtype(random, node);
            }
            // Parents among the earlier nodes, as the link rules allow.
            for (bx_node_t parent : nodes)
                if (random.below(3) == 0) (void)bx_node_add_parent(node, parent);
            give_graphics_and_attributes(random, node);
            nodes.push_back(node);
        }
        for (bx_node_t node : nodes) {
            const int category = bx_node_get_category(node);
            if (category != bx_node_category_function && random.below(5) != 0) {
                bx_table_t table = bx_node_get_table(node);
                fill_randomly(random, table, category == bx_node_category_utility ? -2 : 0.1);
                if (bx_node_get_kind(node) == bx_node_kind_continuous)
                    for (size_t i = 0; i < bx_table_get_size(table); ++i) {
                        EXPECT_EQ(0, bx_node_set_alpha(node, random_value(random), i));
                        EXPECT_EQ(0, bx_node_set_gamma(node, random.uniform() * 4, i));
                        for (bx_node_t* p = bx_node_get_parents(node); *p; ++p)
                            if (bx_node_get_kind(*p) == bx_node_kind_continuous && random.below(3)) {
                                EXPECT_EQ(0, bx_node_set_beta(node, random_value(random), *p, i));
                            }
                    }
            }
            const bool may_have_model =
                bx_node_get_kind(node) == bx_node_kind_discrete || category == bx_node_category_utility ||
                category == bx_node_category_function;
            if (may_have_model && random.below(2)) {
                const bool current = category != bx_node_category_function && random.below(2);
                give_model(random, node, current);
                changed_models |= !current && category != bx_node_category_function;
            }
            if (category == bx_node_category_chance) give_learning_tables(random, node);
        }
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
