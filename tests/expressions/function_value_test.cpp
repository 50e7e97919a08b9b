// tests/expressions/function_value_test.cpp: the values of function nodes
// from the results of propagation (mode 0) and from a sampled configuration
// (mode 1), worked out by hand on small networks: slots selected by model
// nodes, function nodes naming function nodes, caching per mode with the
// events that clear it, every failure status, and a chain of function nodes
// too long for a recursive computation.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "support/test_domain.h"
#include "support/tolerances.h"

namespace {

constexpr double tolerance = bx::test::kHandTolerance;

// A (numbered: 1, 3) with P(A) = (0.5, 0.5) and L (labelled "lo", "hi")
// with P(L) = (0.2, 0.8), both without parents; function nodes are added by
// each test.
struct FunctionNet {
    bx::test::test_domain net;
    bx_node_t a = chance("A", {0.5, 0.5});
    bx_node_t l = chance("L", {0.2, 0.8});

    FunctionNet()
    {
        EXPECT_EQ(0, bx_node_set_subtype(a, bx_node_subtype_number));
        EXPECT_EQ(0, bx_node_set_state_value(a, 0, 1));
        EXPECT_EQ(0, bx_node_set_state_value(a, 1, 3));
        EXPECT_EQ(0, bx_node_set_state_label(l, 0, "lo"));
        EXPECT_EQ(0, bx_node_set_state_label(l, 1, "hi"));
    }

    bx_node_t chance(const char* name, std::vector<double> prior)
    {
        bx_node_t node = net.discrete(prior.size());
        EXPECT_EQ(0, bx_node_set_name(node, name));
        bx_number_t* data = bx_table_get_data(bx_node_get_table(node));
        for (size_t i = 0; i < prior.size(); ++i) data[i] = bx_number_t(prior[i]);
        return node;
    }

    // A function node with the parents, a model over the model nodes and the
    // slot expressions (NULL leaves a slot empty).
    bx_node_t function(const char* name, std::vector<bx_node_t> parents, std::vector<bx_node_t> model_nodes,
                       std::vector<const char*> slots)
    {
        bx_node_t node = net.node(bx_node_category_function, bx_node_kind_none);
        EXPECT_EQ(0, bx_node_set_name(node, name));
        for (bx_node_t parent : parents) EXPECT_EQ(0, bx_node_add_parent(node, parent));
        model_nodes.push_back(nullptr);
        bx_model_t model = bx_node_new_model(node, model_nodes.data());
        EXPECT_NE(nullptr, model);
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i]) {
                EXPECT_EQ(0, bx_model_set_expression(model, i, parse(slots[i])));
            }
        return node;
    }

    bx_expression_t parse(const char* text)
    {
        bx_expression_t e = bx_domain_string_to_expression(net.domain, text, nullptr, nullptr);
        EXPECT_NE(nullptr, e) << text;
        return e;
    }

    bx_status_t propagate(bx_equilibrium_t equilibrium = bx_equilibrium_sum,
                          bx_evidence_mode_t mode = bx_evidence_mode_normal)
    {
        return bx_domain_propagate(net.domain, equilibrium, mode);
    }
};

// The value of a function node, or the failure's code as a negative number.
double value_or_code(bx_node_t node)
{
    const double value = bx_node_get_value(node);
    return bx_error_code() ? -double(bx_error_code()) : value;
}

TEST(FunctionValues, ComeFromThePropagatedBeliefs)
{
    FunctionNet f;
    // A numbered parent that is not a model node stands for the mean of its
    // values under the beliefs: 0.5 x 1 + 0.5 x 3 = 2.
    bx_node_t g = f.function("G", {f.a}, {}, {"A * 2 + 1"});
    // L selects the slot; slot "hi" names G, another function node.
    bx_node_t h = f.function("H", {f.l, g}, {f.l}, {"-1", "G + 10"});
    ASSERT_EQ(0, bx_domain_compile(f.net.domain));
    EXPECT_NEAR(5, value_or_code(g), tolerance);
    // L has two states with positive beliefs: no slot can be chosen.
    EXPECT_EQ(-bx_error_computation_failed, value_or_code(h));

    ASSERT_EQ(0, bx_node_select_state(f.l, 1));
    ASSERT_EQ(0, f.propagate());
    EXPECT_NEAR(15, value_or_code(h), tolerance);

    // A likelihood moves the mean: P(A) becomes (0.25, 0.75), mean 2.5.
    ASSERT_EQ(0, bx_node_enter_finding(f.a, 0, 0.2));
    ASSERT_EQ(0, bx_node_enter_finding(f.a, 1, 0.6));
    ASSERT_EQ(0, f.propagate());
    EXPECT_NEAR(6, value_or_code(g), tolerance);
    EXPECT_NEAR(16, value_or_code(h), tolerance);

    // A selected state gives its value, and a numbered model node with a
    // single positive belief selects its slot.
    bx_node_t k = f.function("K", {f.a}, {f.a}, {"100", "A"});
    ASSERT_EQ(0, bx_node_select_state(f.a, 1));
    ASSERT_EQ(0, f.propagate());
    EXPECT_NEAR(3, value_or_code(k), tolerance);
    EXPECT_NEAR(7, value_or_code(g), tolerance);
    // With two positive beliefs a numbered model node has a value (its
    // mean) but no state, so no slot.
    ASSERT_EQ(0, bx_node_retract_findings(f.a));
    ASSERT_EQ(0, f.propagate());
    EXPECT_EQ(-bx_error_invalid_expression, value_or_code(k));
}

TEST(FunctionValues, AreComputedOncePerPropagation)
{
    FunctionNet f;
    bx_node_t g = f.function("G", {f.a}, {}, {"A"});
    bx_node_t h = f.function("H", {f.a}, {}, {"1 / (A - 2)"});
    ASSERT_EQ(0, bx_domain_compile(f.net.domain));
    EXPECT_NEAR(2, value_or_code(g), tolerance);
    EXPECT_EQ(-bx_error_division_by_zero, value_or_code(h));
    EXPECT_EQ(1, f.net.domain->function_values_valid[bx_function_values_from_beliefs]);

    // Both are cached: a changed cache is read as it is.
    g->function.propagated_value = 42;
    h->function.status[bx_function_values_from_beliefs] = bx_error_none;
    h->function.propagated_value = 43;
    EXPECT_EQ(42, value_or_code(g));
    EXPECT_EQ(43, value_or_code(h));

    // Propagation clears the cache; so do edits of a function node's model.
    ASSERT_EQ(0, bx_node_select_state(f.a, 0));
    ASSERT_EQ(0, f.propagate());
    EXPECT_NEAR(1, value_or_code(g), tolerance);
    EXPECT_NEAR(-1, value_or_code(h), tolerance);
    ASSERT_EQ(0, bx_node_retract_findings(f.a));
    ASSERT_EQ(0, f.propagate());
    EXPECT_NEAR(2, value_or_code(g), tolerance);
    EXPECT_EQ(-bx_error_division_by_zero, value_or_code(h));
    ASSERT_EQ(0, bx_model_set_expression(bx_node_get_model(h), 0, f.parse("1 / (A - 1)")));
    EXPECT_NEAR(1, value_or_code(h), tolerance);
    g->function.propagated_value = 42;
    bx_node_t extra = f.function("X", {}, {}, {"5"});  // a new function node clears it too
    EXPECT_NEAR(2, value_or_code(g), tolerance);
    EXPECT_NEAR(5, value_or_code(extra), tolerance);
}

TEST(FunctionValues, FailWithTheStatusOfTheirComputation)
{
    struct Case {
        const char* name;
        std::vector<const char*> slots;  // over the model node L when two slots
        bx_error_t code;
    };
    const Case cases[] = {
        {"an empty slot", {nullptr}, bx_error_invalid_expression},
        {"a label", {"L"}, bx_error_invalid_expression},
        {"an interval node", {"I + 1"}, bx_error_invalid_expression},
        {"an evaluation error", {"log (A - 2)"}, bx_error_inappropriate_arguments},
        {"a labelled node with two positive beliefs", {"if (L == \"lo\", 1, 2)"}, bx_error_computation_failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FunctionNet f;
        bx_node_t i = f.chance("I", {1});
        ASSERT_EQ(0, bx_node_set_subtype(i, bx_node_subtype_interval));
        bx_node_t g = f.function("G", {f.a, f.l, i}, {}, c.slots);
        ASSERT_EQ(0, bx_domain_compile(f.net.domain));
        EXPECT_EQ(-c.code, value_or_code(g));
    }

    FunctionNet f;
    bx_node_t g = f.function("G", {f.a}, {}, {"A + 1"});
    bx_node_t without_model = f.net.node(bx_node_category_function, bx_node_kind_none);
    bx_node_t constant = f.function("C", {}, {}, {"2 ^ 10"});
    EXPECT_EQ(-bx_error_not_compiled, value_or_code(g));
    EXPECT_EQ(-bx_error_invalid_expression, value_or_code(without_model));
    EXPECT_EQ(1024, value_or_code(constant));  // names no node: needs no propagation
    ASSERT_EQ(0, bx_domain_compile(f.net.domain));
    EXPECT_NEAR(3, value_or_code(g), tolerance);
    // Only A's own junction tree can be brought into another equilibrium or
    // evidence mode (the domain refuses it because of its function nodes).
    bx_junction_tree_t tree = bx_node_get_junction_tree(f.a);
    ASSERT_EQ(0, bx_jt_propagate(tree, bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(-bx_error_computation_failed, value_or_code(g));
    ASSERT_EQ(0, bx_node_select_state(f.a, 0));
    ASSERT_EQ(0, bx_jt_propagate(tree, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    EXPECT_EQ(-bx_error_computation_failed, value_or_code(g));
    ASSERT_EQ(0, f.propagate());
    EXPECT_NEAR(2, value_or_code(g), tolerance);
    EXPECT_EQ(-bx_error_usage, value_or_code(nullptr));
    EXPECT_EQ(-bx_error_usage, value_or_code(f.a));
}

TEST(FunctionValues, FollowTheExpectedUtilityOfAUtilityParent)
{
    FunctionNet f;
    bx_node_t u = f.net.node(bx_node_category_utility, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_set_name(u, "U"));
    ASSERT_EQ(0, bx_node_add_parent(u, f.a));
    bx_number_t* utilities = bx_table_get_data(bx_node_get_table(u));
    utilities[0] = 10;
    utilities[1] = 20;
    bx_node_t g = f.function("G", {u}, {}, {"U * 2"});
    ASSERT_EQ(0, bx_domain_compile(f.net.domain));
    EXPECT_NEAR(30, value_or_code(g), tolerance);
}

// Mode 1 reads the sampled configuration; no sampler is needed to set one.
TEST(FunctionValues, ComeFromTheSampledConfiguration)
{
    FunctionNet f;
    bx_node_t y = f.net.continuous();
    ASSERT_EQ(0, bx_node_set_name(y, "Y"));
    bx_node_t g = f.function("G", {f.a, f.l, y}, {f.a}, {"Y", "if (L == \"hi\", A * 10 + Y, 0)"});
    bx_node_t h = f.function("H", {g}, {}, {"G - 1"});
    f.a->discrete.sampled_state = 1;
    f.l->discrete.sampled_state = 1;
    y->continuous.sampled_value = 0.5;
    ASSERT_EQ(bx_error_none, _bx_node_check_function_value(h, bx_function_values_from_sample));
    EXPECT_EQ(30.5, g->function.sampled_value);
    EXPECT_EQ(29.5, h->function.sampled_value);
    EXPECT_EQ(bx_error_none, bx_error_code());
    // The beliefs are another source: without a compiled domain they fail.
    EXPECT_EQ(bx_error_not_compiled, _bx_node_check_function_value(g, bx_function_values_from_beliefs));
    EXPECT_EQ(bx_error_none, _bx_node_check_function_value(g, bx_function_values_from_sample));  // still cached

    // A fresh pass after the cache is cleared: a state without a sample.
    f.net.domain->function_values_valid[bx_function_values_from_sample] = 0;
    f.l->discrete.sampled_state = -1;
    EXPECT_EQ(bx_error_computation_failed, _bx_node_check_function_value(h, bx_function_values_from_sample));
    f.l->discrete.sampled_state = 0;
    f.net.domain->function_values_valid[bx_function_values_from_sample] = 0;
    EXPECT_EQ(bx_error_none, _bx_node_check_function_value(h, bx_function_values_from_sample));
    EXPECT_EQ(-1, h->function.sampled_value);
}

TEST(FunctionValues, AreComputedAlongLongChainsOfFunctionNodes)
{
    // F0 = 1, F(i) = F(i - 1) + 1: the last one is the chain's length.
    bx::test::test_domain net;
    const size_t length = 100000;
    bx_node_t previous = nullptr, node = nullptr;
    for (size_t i = 0; i < length; ++i) {
        node = bx_domain_new_node(net.domain, bx_node_category_function, bx_node_kind_none);
        ASSERT_NE(nullptr, node);
        bx_expression_t e = bx_number_make_expression(1);
        if (previous) {
            ASSERT_EQ(0, bx_node_add_parent(node, previous));
            bx_expression_t operands[] = {bx_node_make_expression(previous), e, nullptr};
            e = bx_make_composite_expression(bx_operator_add, operands);
        }
        bx_node_t no_nodes[] = {nullptr};
        ASSERT_EQ(0, bx_model_set_expression(bx_node_new_model(node, no_nodes), 0, e));
        previous = node;
    }
    EXPECT_EQ(double(length), bx_node_get_value(node));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

}  // namespace
