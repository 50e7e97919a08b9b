// tests/inference/beliefs_test.cpp: the readers of propagation results:
// their argument checks and error marks, and function-node values.
#include <gtest/gtest.h>

#include <functional>

#include "expressions/expressions.h"
#include "inference/inference.h"

namespace {

class Beliefs : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Only the two domains are deleted; the nodes made in them get no delete call of their
        // own.
        bx_domain_delete(domain);
        bx_domain_delete(cg_domain);
    }

    // Utility nodes and continuous nodes do not mix in one domain.
    bx_domain_t cg_domain = bx_new_domain();
    bx_node_t value_node = bx_domain_new_node(cg_domain, bx_node_category_chance, bx_node_kind_continuous);
    bx_domain_t domain = bx_new_domain();
    // No state count is set on this node, yet the cases below accept state 0 (it reaches the
    // not-compiled check) and refuse state 1 as out of range, so it behaves as a node with one
    // state.
    bx_node_t chance = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t utility = bx_domain_new_node(domain, bx_node_category_utility, bx_node_kind_none);
    bx_node_t function = bx_domain_new_node(domain, bx_node_category_function, bx_node_kind_none);
};

// Every domain here is uncompiled, so a well-formed call can only fail with not_compiled; getting
// usage for the bad-argument cases shows each reader checks its arguments before it looks at the
// domain's state.
TEST_F(Beliefs, ReadersCheckTheirArgumentsBeforeTheDomainState)
{
    struct Case {
        const char* name;
        // Each case holds its call as a lambda that captures the fixture by reference, so the call
        // runs inside the loop, immediately before its error code is read.
        std::function<double()> call;
        // The value returned on failure is -1 for every reader except the log normalization
        // constant, which returns +1.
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
        // The marks are exact small integers, so exact comparison of doubles is enough here.
        EXPECT_EQ(c.mark, c.call());
        EXPECT_EQ(c.code, bx_error_code());
    }
}

TEST_F(Beliefs, FunctionValuesWithoutAnEvaluatorAreReportedAsFailures)
{
    // No expression evaluator computes function-node values yet: the value
    // is refused with the general error rather than read from a stale cache.
    function->function.propagated_value = 42.0;
    EXPECT_EQ(-1.0, bx_node_get_value(function));
    EXPECT_EQ(bx_error_error, bx_error_code());
    // The refused read still marks slot 0 as valid, so the next read takes status[0] and
    // propagated_value from the cache; the step below relies on this by changing only status[0].
    EXPECT_EQ(1, domain->function_values_valid[0]);
    EXPECT_EQ(0, domain->function_values_valid[1]);  // the sampled values are another source

    // A cached success is read without recomputing.
    function->function.status[0] = bx_error_none;
    // Slot 0 is still valid and its status is now bx_error_none, so the cached 42.0 is returned
    // and the error code is cleared.
    EXPECT_EQ(42.0, bx_node_get_value(function));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

}  // namespace
