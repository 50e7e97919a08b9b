// random_networks.h: random networks of every node category, kind and
// subtype, with labels that need escapes, positions, attributes, models and
// learning tables, for the round-trip tests of the NET and KB files.
#pragma once

#include <cfloat>
#include <cmath>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "bxapi.h"
#include "expressions/expressions.h"
#include "support/brute_force.h"
#include "support/test_classes.h"
#include "support/tolerances.h"

namespace bx::test {

// Texts that need escapes, as labels, state labels and attribute values.
inline const char* const awkward_texts[] = {"plain", "with \"quotes\"", "back\\slash", "tab\there", "new\nline",
                                     "\310\351 bytes", "\a7", ""};

inline const char* awkward(bf_random& random)
{
    return awkward_texts[random.below(std::size(awkward_texts))];
}

// A number with many digits, or a round one.
inline double random_value(bf_random& random)
{
    switch (random.below(4)) {
    case 0: return double(random.below(10)) / 4;
    case 1: return 1.0 / double(1 + random.below(9));
    default: return random.uniform() * 100 - 50;
    }
}

inline void give_graphics_and_attributes(bf_random& random, bx_node_t node)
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
inline void give_subtype(bf_random& random, bx_node_t node)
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

inline void fill_randomly(bf_random& random, bx_table_t table, double low)
{
    bx_number_t* data = bx_table_get_data(table);
    for (size_t i = 0; i < bx_table_get_size(table); ++i) data[i] = bx_number_t(low + random.uniform() * 3);
}

// A number leaf or a distribution of random weights, as model entries.
inline bx_expression_t random_expression(bf_random& random, bx_node_t owner)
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
inline void give_model(bf_random& random, bx_node_t node, bool current)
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
inline void give_learning_tables(bf_random& random, bx_node_t node)
{
    if (random.below(3) == 0) fill_randomly(random, bx_node_get_experience_table(node), 0);
    if (bx_node_get_kind(node) == bx_node_kind_discrete && random.below(3) == 0)
        fill_randomly(random, bx_node_get_fading_table(node), 0.01);
}

// Gives discrete chance nodes positions, attributes, subtypes, current
// models (over some discrete parents) and learning tables, none of which
// changes a probability.
inline void decorate_discrete_nodes(bf_random& random, const std::vector<bx_node_t>& nodes)
{
    for (bx_node_t node : nodes) {
        give_graphics_and_attributes(random, node);
        give_subtype(random, node);
        if (bx_node_get_parents(node)[0] && random.below(3) == 0) give_model(random, node, /*current=*/true);
        give_learning_tables(random, node);
    }
}

// A random network in the domain, of 3 to 10 nodes: an influence diagram
// (discrete chance, decision, utility and function nodes) or, with cg, a
// CG network (discrete and continuous chance nodes and function nodes),
// with models, some of them changed since their tables were made (then
// *changed_models is set), and learning tables. The nodes in creation order.
inline std::vector<bx_node_t> random_network_of_every_kind(bf_random& random, bx_domain_t domain, bool cg,
                                                           bool* changed_models)
{
    std::vector<bx_node_t> nodes;
    bool& changed = *changed_models;
    changed = false;
    const size_t count = 3 + random.below(8);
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
        bx_node_t node = bx_domain_new_node(domain, category, kind);
        EXPECT_NE(nullptr, node) << bx_error_name(bx_error_code());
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
            changed |= !current && category != bx_node_category_function;
        }
        if (category == bx_node_category_chance) give_learning_tables(random, node);
    }
    return nodes;
}

// What propagation gives for every node, keyed by name: beliefs of
// discrete nodes, means and variances of continuous ones, expected
// utilities of utility nodes; or the code of the failure.
struct results {
    bx_status_t status;
    std::map<std::string, std::vector<double>> values;
};

inline results propagate(bx_domain_t domain)
{
    // A domain compiled already is propagated instead.
    results r{bx_domain_is_compiled(domain) == 1 ? bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal)
                                                 : bx_domain_compile(domain),
              {}};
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

inline void expect_same_results(const results& expected, const results& actual,
                                double tolerance = kBeliefTolerance)
{
    ASSERT_EQ(expected.status, actual.status);
    ASSERT_EQ(expected.values.size(), actual.values.size());
    for (const auto& [name, row] : expected.values) {
        auto found = actual.values.find(name);
        ASSERT_NE(actual.values.end(), found) << name;
        ASSERT_EQ(row.size(), found->second.size()) << name;
        for (size_t i = 0; i < row.size(); ++i) {
            EXPECT_NEAR(row[i], found->second[i], tolerance) << name << " " << i;
        }
    }
}

}  // namespace bx::test
