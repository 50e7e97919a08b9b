// tests/inference/analysis/beliefs_test.cpp: the readers of propagation results:
// their argument checks and error marks, function-node values, and beliefs,
// expected utilities and normalization constants of a small compiled
// network against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "inference/small_network.h"
#include "support/refusal.h"

namespace {

// Two uncompiled domains. Every reader that gets past its argument checks must stop at the missing
// compilation, so each refusal below comes either from an argument check or from that state check.
class Beliefs : public ::testing::Test {
protected:
    void TearDown() override
    {
        bx_domain_delete(domain);
        bx_domain_delete(cg_domain);
    }

    // Utility nodes and continuous nodes do not mix in one domain.
    bx_domain_t cg_domain = bx_new_domain();
    // The only continuous node in the fixture. It is the argument for the mean, variance and
    // belief cases and for the case that rejects utility of a continuous node.
    bx_node_t value_node = bx_domain_new_node(cg_domain, bx_node_category_chance, bx_node_kind_continuous);
    bx_domain_t domain = bx_new_domain();
    bx_node_t chance = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t utility = bx_domain_new_node(domain, bx_node_category_utility, bx_node_kind_none);
    bx_node_t function = bx_domain_new_node(domain, bx_node_category_function, bx_node_kind_none);
};

// The order of the checks shows in the chance node. Its state 1 fails with usage even though the
// domain is not compiled. Its state 0 gets past the argument checks and then fails with
// not_compiled.
TEST_F(Beliefs, ReadersCheckTheirArgumentsBeforeTheDomainState)
{
    struct Case {
        const char* name;
        std::function<double()> call;
        // The value the reader returns on failure. It is -1 everywhere except for the log
        // constant, which returns +1. A log of a probability can never be +1.
        double mark;
        bx_error_t code;
    } const cases[] = {
        {"belief of NULL", [&] { return bx_node_get_belief(nullptr, 0); }, -1, bx_error_usage},
        {"belief of a continuous node", [&] { return bx_node_get_belief(value_node, 0); }, -1, bx_error_usage},
        {"belief of a missing state", [&] { return bx_node_get_belief(chance, 1); }, -1, bx_error_usage},
        {"belief, not compiled", [&] { return bx_node_get_belief(chance, 0); }, -1, bx_error_not_compiled},
        {"mean of a discrete node", [&] { return bx_node_get_mean(chance); }, -1, bx_error_usage},
        {"mean, not compiled", [&] { return bx_node_get_mean(value_node); }, -1, bx_error_not_compiled},
        {"variance of NULL", [&] { return bx_node_get_variance(nullptr); }, -1, bx_error_usage},
        {"variance, not compiled", [&] { return bx_node_get_variance(value_node); }, -1, bx_error_not_compiled},
        {"utility of state 1 of a utility node", [&] { return bx_node_get_expected_utility(utility, 1); }, -1,
         bx_error_usage},
        {"utility of a continuous node", [&] { return bx_node_get_expected_utility(value_node, 0); }, -1,
         bx_error_usage},
        {"utility of a function node", [&] { return bx_node_get_expected_utility(function, 0); }, -1,
         bx_error_usage},
        {"utility, not compiled", [&] { return bx_node_get_expected_utility(utility, 0); }, -1,
         bx_error_not_compiled},
        {"domain utility of NULL", [&] { return bx_domain_get_expected_utility(nullptr); }, -1, bx_error_usage},
        {"domain utility, not compiled", [&] { return bx_domain_get_expected_utility(domain); }, -1,
         bx_error_not_compiled},
        {"constant of NULL", [&] { return bx_domain_get_normalization_constant(nullptr); }, -1, bx_error_usage},
        {"constant, not compiled", [&] { return bx_domain_get_normalization_constant(domain); }, -1,
         bx_error_not_compiled},
        {"log constant of NULL", [&] { return bx_domain_get_log_normalization_constant(nullptr); }, +1,
         bx_error_usage},
        {"log constant, not compiled", [&] { return bx_domain_get_log_normalization_constant(domain); }, +1,
         bx_error_not_compiled},
        {"value of NULL", [&] { return bx_node_get_value(nullptr); }, -1, bx_error_usage},
        {"value of a chance node", [&] { return bx_node_get_value(chance); }, -1, bx_error_usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call is preceded by stale_error_code(), so the code read after it must be the one
        // the case names.
        stale_error_code();
        EXPECT_EQ(c.mark, c.call());
        EXPECT_EQ(c.code, bx_error_code());
    }
}

// The function node has no model, so computing its value fails, even though propagated_value
// already holds 42.
TEST_F(Beliefs, FunctionValuesAreComputedOnceAndCached)
{
    // A function node without a model has no value: the failure is cached
    // like a value, and the sampled values are another source.
    function->function.propagated_value = 42.0;
    stale_error_code();
    EXPECT_EQ(-1.0, bx_node_get_value(function));
    EXPECT_EQ(bx_error_invalid_expression, bx_error_code());
    // The failure is cached by setting slot 0 of function_values_valid. Slot 1, the sampled
    // values, stays 0.
    EXPECT_EQ(1, domain->function_values_valid[0]);
    EXPECT_EQ(0, domain->function_values_valid[1]);

    // A cached success is read without recomputing.
    function->function.status[0] = bx_error_none;
    // Only the cached status changed to none, and the node still has no model. Reading 42 instead
    // of a fresh invalid_expression shows the cache is used without recomputing.
    EXPECT_EQ(42.0, bx_node_get_value(function));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

using bx::test::small_tolerance;

// Read from the expected beliefs, the network is A with prior (0.2, 0.8) and B given A. P(B | A =
// low) is (0.9, 0.1) and P(B | A = high) is (0.3, 0.7), because 0.2 * 0.9 + 0.8 * 0.3 = 0.42.
class CompiledBeliefs : public bx::test::SmallNetwork {
protected:
    void expect_beliefs(bx_node_t node, double first, double second)
    {
        EXPECT_NEAR(first, double(bx_node_get_belief(node, 0)), small_tolerance);
        EXPECT_NEAR(second, double(bx_node_get_belief(node, 1)), small_tolerance);
    }
    // Checks the constant and its log together, and checks that neither read left an error code.
    void expect_constant(double expected)
    {
        EXPECT_NEAR(expected, bx_domain_get_normalization_constant(domain), small_tolerance);
        EXPECT_NEAR(std::log(expected), bx_domain_get_log_normalization_constant(domain), small_tolerance);
        EXPECT_EQ(bx_error_none, bx_error_code());
    }
};

TEST_F(CompiledBeliefs, ConstantIsTheProbabilityOfThePropagatedEvidence)
{
    expect_beliefs(a, 0.2, 0.8);
    expect_beliefs(b, 0.42, 0.58);
    expect_constant(1.0);

    // Selecting A = low makes the constant P(A = low) = 0.2. B's beliefs become P(B | A = low) =
    // (0.9, 0.1).
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    ASSERT_EQ(0, propagate());
    expect_beliefs(a, 1.0, 0.0);
    expect_beliefs(b, 0.9, 0.1);
    expect_constant(0.2);

    // Incremental: a likelihood (0.5, 1) on B multiplies in
    // P(likelihood | A = low) = 0.9 * 0.5 + 0.1 = 0.55.
    ASSERT_EQ(0, bx_node_enter_finding(b, 0, bx_number_t(0.5)));
    ASSERT_EQ(0, propagate());
    expect_beliefs(b, 0.45 / 0.55, 0.1 / 0.55);
    expect_constant(0.2 * 0.55);

    // Retracting A: P(likelihood) = 0.42 * 0.5 + 0.58 = 0.79.
    ASSERT_EQ(0, bx_node_retract_findings(a));
    ASSERT_EQ(0, propagate());
    // With the likelihood (0.5, 1) on B, A = low weighs 0.2 * 0.55 = 0.11. A = high weighs 0.8 *
    // (0.3 * 0.5 + 0.7) = 0.8 * 0.85 = 0.68. Their sum is the constant 0.79.
    expect_beliefs(a, 0.2 * 0.55 / 0.79, 0.8 * 0.85 / 0.79);
    expect_constant(0.79);

    // With all findings retracted, B's prior beliefs and the constant 1 come back.
    ASSERT_EQ(0, bx_domain_retract_findings(domain));
    ASSERT_EQ(0, propagate());
    expect_beliefs(b, 0.42, 0.58);
    expect_constant(1.0);
}

TEST_F(CompiledBeliefs, ConstantOfSeveralTreesIsTheirProduct)
{
    // C, unconnected, makes a second junction tree.
    ASSERT_EQ(0, bx_domain_uncompile(domain));
    bx_node_t c = bx::test::new_named_node(domain, bx_node_category_chance, "C", 2);
    bx::test::set_node_table(c, {0.3, 0.7});
    ASSERT_EQ(0, bx_domain_compile(domain));
    ASSERT_NE(a->junction_tree, c->junction_tree);

    ASSERT_EQ(0, bx_node_select_state(a, 0));
    ASSERT_EQ(0, bx_node_select_state(c, 1));
    ASSERT_EQ(0, propagate());
    // The domain's constant is the product over its trees. A = low contributes 0.2 and C = state 1
    // contributes 0.7, giving 0.14. A's own tree keeps 0.2.
    expect_constant(0.2 * 0.7);
    EXPECT_NEAR(0.2, a->junction_tree->normalization_constant, small_tolerance);
}

TEST_F(CompiledBeliefs, FailedPropagationLeavesTheResetTreeWithConstantOne)
{
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    ASSERT_EQ(0, propagate());
    // Both of B's states get finding 0, so the evidence has probability 0 and propagation must
    // fail.
    ASSERT_EQ(0, bx_node_enter_finding(b, 0, 0));
    ASSERT_EQ(0, bx_node_enter_finding(b, 1, 0));
    EXPECT_EQ(bx_error_inconsistency_or_underflow, propagate());
    // The failure resets the tree: the constant is back to 1 and A has its prior (0.2, 0.8), even
    // though A was selected.
    expect_constant(1.0);
    expect_beliefs(a, 0.2, 0.8);
    EXPECT_EQ(bx_number_t(0), bx_node_get_entered_finding(b, 1)) << "entered evidence is kept";
}

TEST_F(CompiledBeliefs, ExpectedUtilitiesWithoutUtilityNodesNeedSumNormal)
{
    // With no utility nodes, expected utilities read 0 and leave no error, but only while the
    // equilibrium is sum with normal evidence.
    EXPECT_EQ(bx_number_t(0), bx_node_get_expected_utility(a, 1));
    EXPECT_EQ(bx_number_t(0), bx_domain_get_expected_utility(domain));
    EXPECT_EQ(bx_error_none, bx_error_code());

    // Fast retraction without evidence is still sum-normal.
    ASSERT_EQ(0, propagate(bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    EXPECT_EQ(bx_number_t(0), bx_node_get_expected_utility(a, 1));

    ASSERT_EQ(0, bx_node_select_state(a, 0));
    ASSERT_EQ(0, propagate(bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    expect_beliefs(a, 0.2, 0.8);  // as if its own finding were retracted
    expect_beliefs(b, 0.9, 0.1);
    // First pass: the fast-retraction state left by the propagation above. Second pass: after a
    // max propagation. Both must refuse with usage and -1.
    for (int max : {0, 1}) {
        SCOPED_TRACE(max ? "max equilibrium" : "fast retraction with evidence");
        if (max) {
            ASSERT_EQ(0, propagate(bx_equilibrium_max));
        }
        stale_error_code();
        EXPECT_EQ(bx_number_t(-1), bx_node_get_expected_utility(a, 0));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        stale_error_code();
        EXPECT_EQ(bx_number_t(-1), bx_domain_get_expected_utility(domain));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
}

TEST_F(CompiledBeliefs, ReadersNeedAnEquilibrium)
{
    // The equilibrium field is set directly, so no propagation call is involved.
    a->junction_tree->equilibrium = bx_equilibrium_none;  // as after a failed reset
    stale_error_code();
    EXPECT_EQ(bx_number_t(-1), bx_node_get_belief(a, 0));
    EXPECT_EQ(bx_error_no_equilibrium, bx_error_code());
    stale_error_code();
    EXPECT_EQ(bx_number_t(-1), bx_node_get_expected_utility(a, 0));
    EXPECT_EQ(bx_error_no_equilibrium, bx_error_code());
    stale_error_code();
    EXPECT_EQ(bx_number_t(-1), bx_domain_get_expected_utility(domain));
    EXPECT_EQ(bx_error_no_equilibrium, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_get_normalization_constant(domain));
    EXPECT_EQ(bx_error_no_equilibrium, bx_error_code());
    stale_error_code();
    // The log constant reports failure with +1 here too, as in the argument checks.
    EXPECT_EQ(+1.0, bx_domain_get_log_normalization_constant(domain));
    EXPECT_EQ(bx_error_no_equilibrium, bx_error_code());
    // Restores the equilibrium that the compiled fixture had before the field was overwritten.
    a->junction_tree->equilibrium = bx_equilibrium_sum;
}

// A utility node U over A: 10 when A is low, -5 when high. The expected
// utility of a state is U's conditional mean, and the domain's is U's mean.
TEST(UtilityBeliefs, ExpectedUtilitiesOfStatesAndOfTheDomain)
{
    using bx::test::new_named_node;
    bx_domain_t domain = bx_new_domain();
    bx_node_t a = new_named_node(domain, bx_node_category_chance, "A", 2);
    bx_node_t u = new_named_node(domain, bx_node_category_utility, "U", 1);
    ASSERT_EQ(0, bx_node_add_parent(u, a));
    bx::test::set_node_table(a, {0.2, 0.8});
    bx::test::set_node_table(u, {10.0, -5.0});
    // The expected utilities are read right after compiling, with no propagation call in between.
    ASSERT_EQ(0, bx_domain_compile(domain));
    EXPECT_NEAR(10.0, double(bx_node_get_expected_utility(a, 0)), 1e-5);
    EXPECT_NEAR(-5.0, double(bx_node_get_expected_utility(a, 1)), 1e-5);
    // U's mean is 0.2 * 10 + 0.8 * (-5) = 2 - 4 = -2, and the domain's expected utility is the
    // same value.
    EXPECT_NEAR(-2.0, double(bx_node_get_expected_utility(u, 0)), 1e-5);
    EXPECT_NEAR(-2.0, double(bx_domain_get_expected_utility(domain)), 1e-5);

    ASSERT_EQ(0, bx_node_select_state(a, 0));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    // With A = low selected, only U's entry for low, 10, is left.
    EXPECT_NEAR(10.0, double(bx_domain_get_expected_utility(domain)), 1e-5);
    EXPECT_EQ(bx_error_none, bx_error_code());
    bx_domain_delete(domain);
}

}  // namespace
