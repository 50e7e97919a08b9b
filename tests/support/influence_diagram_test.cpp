// influence_diagram_test.cpp: the influence-diagram oracle itself, on a
// diagram small enough to work out by hand.
#include "support/influence_diagram.h"

#include <gtest/gtest.h>

namespace {

using namespace bx::test;

// X -> D, U(X, D);  P(X) = {0.3, 0.7};  D's policy uniform;
// U rows in x order: {10, 0}, {-5, 2}
id_network observed_choice()
{
    return {{bx_node_category_chance, bx_node_category_decision, bx_node_category_utility},
            {2, 2, 0},
            {{}, {0}, {0, 1}},
            {{0.3, 0.7}, {0.5, 0.5, 0.5, 0.5}, {10, 0, -5, 2}}};
}

TEST(InfluenceDiagramOracle, EnumeratesByHand)
{
    const id_network net = observed_choice();
    const id_evidence none(3);
    EXPECT_NEAR(0.3 * 5 + 0.7 * -1.5, id_expected_utility(net, none), 1e-12);
    const std::vector<double> values = id_policy_values(net, none, 1);
    const std::vector<double> expected = {3.0, 0.0, -3.5, 1.4};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], values[i], 1e-12);
    // E[U | D = 0] = (1.5 - 1.75) / 0.5 and E[U | D = 1] = 0.7 / 0.5.
    const std::vector<double> options = id_state_utilities(net, none, 1);
    EXPECT_NEAR(-0.5, options[0], 1e-12);
    EXPECT_NEAR(1.4, options[1], 1e-12);
    EXPECT_EQ(4.0, id_strategy_count(net, none));
    EXPECT_NEAR(0.3 * 10 + 0.7 * 2, id_best_strategy_value(net, none), 1e-12);

    // X observed high: the choice no longer averages over X.
    const id_evidence x_high{{0, 1}, {}, {}};
    EXPECT_NEAR(0.7, id_probability_of_evidence(net, x_high), 1e-12);
    EXPECT_NEAR(-1.5, id_expected_utility(net, x_high), 1e-12);
    EXPECT_NEAR(2.0, id_best_strategy_value(net, x_high), 1e-12);
    // D made: its selection stands in for the policy, and nothing is left
    // to choose.
    const id_evidence d_made{{}, {1, 0}, {}};
    EXPECT_FALSE(id_is_unmade(net, d_made, 1));
    EXPECT_NEAR(0.3 * 10 + 0.7 * -5, id_expected_utility(net, d_made), 1e-12);
    EXPECT_EQ(1.0, id_strategy_count(net, d_made));
}

}  // namespace
