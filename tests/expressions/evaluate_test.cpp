// tests/expressions/evaluate_test.cpp: evaluation of expressions to numbers,
// truth values, labels and distributions for given node states and values,
// with the failures of the numeric rules, the short-circuit of "and" and
// "or", the truncation bounds gathered on the way to a distribution, and
// the sample points of interval nodes.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "expressions/expressions.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

// A quiet NaN, written into Y's evaluation value by the NaN checks.
const double nan = std::nan("");

// A numbered node N (values 1, 3), a labelled node L ("low", "high"), a
// Boolean node B, an interval node X and a continuous node Y; expressions
// over them are typed strictly, as before generation.
struct EvaluationNet {
    bx::test::test_domain net;
    // Members are initialized in declaration order, so net exists before any node is made; named
    // returns its argument so it can be used in these initializers.
    bx_node_t n = named(net.discrete(2), "N");
    bx_node_t l = named(net.discrete(2), "L");
    bx_node_t b = named(net.discrete(2), "B");
    bx_node_t x = named(net.discrete(1), "X");
    bx_node_t y = named(net.continuous(), "Y");
    // Owns every successfully parsed expression until the destructor deletes it.
    std::vector<bx_expression_t> parsed;

    EvaluationNet()
    {
        EXPECT_EQ(0, bx_node_set_subtype(n, bx_node_subtype_number));
        EXPECT_EQ(0, bx_node_set_state_value(n, 0, 1));
        EXPECT_EQ(0, bx_node_set_state_value(n, 1, 3));
        EXPECT_EQ(0, bx_node_set_state_label(l, 0, "low"));
        EXPECT_EQ(0, bx_node_set_state_label(l, 1, "high"));
        EXPECT_EQ(0, bx_node_set_subtype(b, bx_node_subtype_boolean));
        EXPECT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_interval));
        // X has one state, whose bounds are its two state values.
        set_bounds(0, 10);
        // N = 3, L = "high", B = true, Y = 2.5.
        n->evaluation_state = 1;
        // The value 3 matches state 1's value, so N reads as 3 whether its state or its value is
        // used.
        n->evaluation_value = 3;
        l->evaluation_state = 1;
        b->evaluation_state = 1;
        y->evaluation_value = 2.5;
    }
    ~EvaluationNet()
    {
        // Null parse results are never stored, so every entry here is a live expression.
        for (bx_expression_t e : parsed) bx_expression_delete(e);
    }

    void set_bounds(double low, double high)
    {
        EXPECT_EQ(0, bx_node_set_state_value(x, 0, low));
        EXPECT_EQ(0, bx_node_set_state_value(x, 1, high));
        // Resets X to its only state after its bounds change.
        x->evaluation_state = 0;
    }

    bx_node_t named(bx_node_t node, const char* name)
    {
        EXPECT_EQ(0, bx_node_set_name(node, name));
        return node;
    }

    bx_expression_t parse(const std::string& text)
    {
        bx_expression_t e = bx_domain_string_to_expression(net.domain, text.c_str(), nullptr, nullptr);
        EXPECT_NE(nullptr, e) << text;
        if (!e) return nullptr;
        parsed.push_back(e);
        // Strict type assignment must succeed (return 1) before any evaluation; callers skip a
        // case whose parse gave null.
        EXPECT_EQ(1, _bx_assign_types(e, /*strict=*/1)) << text;
        return e;
    }
};

TEST(Evaluation, ComputesNumbersByTheNumericRules)
{
    EvaluationNet net;
    struct Case {
        const char* text;
        double value;
        bx_error_t code;
    };
    // Worked values: N * 2 + Y = 3 * 2 + 2.5 = 8.5. mod takes the sign of the divisor, so mod (7,
    // -3) = -2 and mod (-7, 3) = 2. A negative base needs an integer exponent, and even then
    // 3000000000 is refused. abs (-Y) + floor (2.7) + ceil (2.1) + exp (0) = 2.5 + 2 + 3 + 1 =
    // 8.5. if (B, 1, 2) gives 1 and L is "high", so the second if gives 20, for 21.
    const Case cases[] = {
        {"N * 2 + Y", 8.5, bx_error_none},
        {"mod (7, -3)", -2, bx_error_none},
        {"mod (-7, 3)", 2, bx_error_none},
        {"mod (6, -3)", 0, bx_error_none},
        {"mod (5.5, 2)", 1.5, bx_error_none},
        {"mod (1, 0)", 0, bx_error_inappropriate_arguments},
        {"(-8) ^ (1 / 3)", 0, bx_error_inappropriate_arguments},
        {"(-2) ^ 3", -8, bx_error_none},
        {"(-2) ^ (-2)", 0.25, bx_error_none},
        {"(-2) ^ 3000000000", 0, bx_error_inappropriate_arguments},
        {"0 ^ 0", 0, bx_error_inappropriate_arguments},
        {"0 ^ (-1)", 0, bx_error_inappropriate_arguments},
        {"0 ^ 2", 0, bx_error_none},
        {"2 ^ 0.5", std::sqrt(2.0), bx_error_none},
        {"log2 (8)", 3, bx_error_none},
        {"log (0)", 0, bx_error_inappropriate_arguments},
        {"log10 (-1)", 0, bx_error_inappropriate_arguments},
        {"log10 (1000)", 3, bx_error_none},
        {"sqrt (-1)", 0, bx_error_inappropriate_arguments},
        {"sqrt (16)", 4, bx_error_none},
        {"1 / 0", 0, bx_error_division_by_zero},
        {"1 / (N - 3)", 0, bx_error_division_by_zero},
        {"min (4, N, 7)", 3, bx_error_none},
        {"max (4, N, 7, -1)", 7, bx_error_none},
        {"abs (-Y) + floor (2.7) + ceil (2.1) + exp (0)", 8.5, bx_error_none},
        {"-N", -3, bx_error_none},
        {"if (B, 1, 2) + if (L == \"low\", 10, 20)", 21, bx_error_none},
        {"sin (0) + cos (0) + tan (0) + sinh (0) + cosh (0) + tanh (0)", 2, bx_error_none},
        // A failing operand ends the evaluation with its error.
        {"1 + log (-1) / 0", 0, bx_error_inappropriate_arguments},
        {"if (N > 2, 1 / 0, 1)", 0, bx_error_division_by_zero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bx_expression_t e = net.parse(c.text);
        if (!e) continue;
        // The sentinel is checked only on success; on failure the value is left unexamined.
        double value = -99;
        if (c.code) stale_error_code();  // a success leaves the code alone
        EXPECT_EQ(c.code, _bx_eval_numeric_expr(e, &value));
        // The returned status and the global code must agree.
        EXPECT_EQ(c.code, bx_error_code());
        if (c.code == bx_error_none) {
            EXPECT_NEAR(c.value, value, 1e-12);
        }
    }

    // NaN: min keeps a NaN first operand and ignores a later one; a NaN base
    // stays NaN.
    net.y->evaluation_value = nan;
    double value;
    ASSERT_EQ(0, _bx_eval_numeric_expr(net.parse("min (Y, 1)"), &value));
    EXPECT_TRUE(std::isnan(value));
    ASSERT_EQ(0, _bx_eval_numeric_expr(net.parse("min (1, Y)"), &value));
    EXPECT_EQ(1, value);
    ASSERT_EQ(0, _bx_eval_numeric_expr(net.parse("Y ^ 2"), &value));
    EXPECT_TRUE(std::isnan(value));
}

TEST(Evaluation, ComputesTruthValuesAndLabels)
{
    EvaluationNet net;
    struct Case {
        const char* text;
        int truth;  // -1: fails with the code
        bx_error_t code;
    };
    // An empty "and" is true and an empty "or" false. Every operand of the second "or" is false
    // for N = 3, L = "high" and B = true. N < Y compares 3 with 2.5.
    const Case cases[] = {
        {"and ()", 1, bx_error_none},
        {"or ()", 0, bx_error_none},
        {"and (B, N == 3, L == \"high\")", 1, bx_error_none},
        {"or (not (B), N != 3, L == \"low\")", 0, bx_error_none},
        {"B == true", 1, bx_error_none},
        {"B != false", 1, bx_error_none},
        {"L != \"high\"", 0, bx_error_none},
        {"L == if (B, \"high\", \"low\")", 1, bx_error_none},
        {"N >= 3", 1, bx_error_none},
        {"N <= 2.9", 0, bx_error_none},
        {"N < Y", 0, bx_error_none},
        {"N > Y", 1, bx_error_none},
        {"if (N == 3, false, true)", 0, bx_error_none},
        // The deciding operand ends "and" and "or": the failing division
        // after it is never evaluated.
        {"and (false, 1 / 0 > 0)", 0, bx_error_none},
        {"or (true, 1 / 0 > 0)", 1, bx_error_none},
        {"and (true, 1 / 0 > 0)", -1, bx_error_division_by_zero},
        {"not (log (0) > 1)", -1, bx_error_inappropriate_arguments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bx_expression_t e = net.parse(c.text);
        if (!e) continue;
        // Cleared directly, so the final check proves a failure sets the code and a success leaves
        // it at none.
        _bx_error_code = bx_error_none;
        int truth = -1;
        const bx_error_t code = _bx_eval_boolean_expr(e, &truth);
        // The truth value is compared only when evaluation succeeds; a failure maps to -1,
        // matching the table's marker.
        EXPECT_EQ(c.truth, code ? -1 : truth);
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.code, bx_error_code());
    }

    // "!=" is true when either number is NaN, "==" false.
    net.y->evaluation_value = nan;
    int truth = -1;
    ASSERT_EQ(bx_error_none, _bx_eval_boolean_expr(net.parse("Y != Y"), &truth));
    EXPECT_EQ(1, truth);
    ASSERT_EQ(bx_error_none, _bx_eval_boolean_expr(net.parse("Y == Y"), &truth));
    EXPECT_EQ(0, truth);

    // Labels: a label leaf, a node's state label, a conditional.
    const char* label = nullptr;
    // A node name evaluates to the label of its current state, state 1 here.
    ASSERT_EQ(bx_error_none, _bx_eval_label_expr(net.parse("L"), &label));
    EXPECT_STREQ("high", label);
    // N is 3, so the condition is false and "x" is chosen.
    ASSERT_EQ(bx_error_none, _bx_eval_label_expr(net.parse("if (N < 2, \"y\", \"x\")"), &label));
    EXPECT_STREQ("x", label);
    stale_error_code();
    EXPECT_EQ(bx_error_division_by_zero,
              _bx_eval_label_expr(net.parse("if (1 / 0 > 1, \"y\", \"x\")"), &label));
    EXPECT_EQ(bx_error_division_by_zero, bx_error_code());
}

TEST(Evaluation, FindsTheDistributionWithTheIntersectionOfItsTruncations)
{
    EvaluationNet net;
    struct Case {
        const char* text;
        int operator_code;
        double low, high;
    };
    // Bounds start at ±DBL_MAX; truncate (a, D) sets the low end, truncate (D, b) the high end,
    // and three operands set both. Nested truncations intersect: [0, 7] with [-5, 2] gives [0, 2].
    // Because B is true, the outer low 1 meets the inner high 0.5. L is "high", so Geometric is
    // chosen.
    const Case cases[] = {
        {"Normal (0, 1)", bx_operator_Normal, -DBL_MAX, DBL_MAX},
        {"truncate (N, Normal (0, 1))", bx_operator_Normal, 3, DBL_MAX},
        {"truncate (Normal (0, 1), Y)", bx_operator_Normal, -DBL_MAX, 2.5},
        {"truncate (-1, Gamma (1, 1), 4)", bx_operator_Gamma, -1, 4},
        // Nested truncations intersect their ranges.
        {"truncate (0, truncate (-5, Normal (0, 1), 2), 7)", bx_operator_Normal, 0, 2},
        {"truncate (1, if (B, truncate (Beta (1, 2), 0.5), Uniform (0, 1)))", bx_operator_Beta, 1, 0.5},
        {"if (L == \"low\", Poisson (2), Geometric (0.5))", bx_operator_Geometric, -DBL_MAX, DBL_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bx_expression_t e = net.parse(c.text);
        if (!e) continue;
        // Reset for every case, because evaluation only narrows the bounds it is given.
        double low = -DBL_MAX, high = DBL_MAX;
        const _bx_expr_structure* distribution = nullptr;
        ASSERT_EQ(bx_error_none, _bx_eval_distribution_expr(e, &low, &high, &distribution));
        ASSERT_NE(nullptr, distribution);
        EXPECT_EQ(c.operator_code, distribution->operator_code);
        EXPECT_EQ(c.low, low);
        EXPECT_EQ(c.high, high);
    }
    double low = -DBL_MAX, high = DBL_MAX;
    stale_error_code();
    const _bx_expr_structure* distribution = nullptr;
    // A bound that fails to evaluate ends the evaluation with its error.
    bx_expression_t truncated = net.parse("truncate (log (0), Normal (0, 1))");
    EXPECT_EQ(bx_error_inappropriate_arguments,
              _bx_eval_distribution_expr(truncated, &low, &high, &distribution));
    EXPECT_EQ(bx_error_inappropriate_arguments, bx_error_code());

    // A conditional that mixes a distribution and a value gives either.
    bx_expression_t mixed = net.parse("if (B, Normal (0, 1), N + 1)");
    distribution = nullptr;
    double value = 0;
    ASSERT_EQ(0, _bx_eval_distribution_or_numeric_expr(mixed, &value, &distribution, &low, &high));
    EXPECT_NE(nullptr, distribution);
    net.b->evaluation_state = 0;
    // With B false, the numeric branch is taken: distribution comes back null and the value is N +
    // 1 = 4.
    ASSERT_EQ(0, _bx_eval_distribution_or_numeric_expr(mixed, &value, &distribution, &low, &high));
    EXPECT_EQ(nullptr, distribution);
    EXPECT_EQ(4, value);

    const char* label = nullptr;
    // B is still false from above, so the label branch "low" is chosen.
    ASSERT_EQ(0, _bx_eval_distribution_or_label_expr(net.parse("if (B, Distribution (1, 2), \"low\")"), &label,
                                                     &distribution, &low, &high));
    EXPECT_STREQ("low", label);
    int truth = -1;
    // not (B) is true, so the Distribution branch is chosen.
    ASSERT_EQ(0, _bx_eval_distribution_or_boolean_expr(net.parse("if (not (B), Distribution (1, 2), B)"), &truth,
                                                       &distribution, &low, &high));
    ASSERT_NE(nullptr, distribution);
    EXPECT_EQ(bx_operator_Distribution, distribution->operator_code);
}

TEST(Evaluation, SamplesIntervalNodesAtTheMidpointsOfEqualParts)
{
    EvaluationNet net;
    // N is numbered and keeps its value 3 while X is sampled, so N + X averages 3 + 5 = 8.
    bx_node_t nodes[] = {net.n, net.x, nullptr};
    struct Case {
        double low, high;
        size_t samples;
        const char* text;
        double mean, least, greatest;
    };
    // Five equal parts of [0, 10] have width 2 and midpoints 1 to 9, so X * X averages (1 + 9 + 25
    // + 49 + 81) / 5 = 33. A half-open interval gives a single point offset by 0.1% of the finite
    // end outward (4 gives 3.996, -2 gives -1.998), or by 1 when that end is 0. The whole line
    // gives 0, and one sample of [1, 2] gives 1.5.
    const Case cases[] = {
        // Bounds 0 and 10 with 5 samples: X = 1, 3, 5, 7, 9.
        {0, 10, 5, "X", 5, 1, 9},
        {0, 10, 5, "X * X", 33, 1, 81},
        {0, 10, 5, "N + X", 8, 4, 12},
        // Half-open intervals: one point near the finite end.
        {-DBL_MAX, 4, 5, "X", 3.996, 3.996, 3.996},
        {-DBL_MAX, -4, 5, "X", -4.004, -4.004, -4.004},
        {-DBL_MAX, 0, 5, "X", -1, -1, -1},
        {0, DBL_MAX, 5, "X", 1, 1, 1},
        {2, DBL_MAX, 5, "X", 2.002, 2.002, 2.002},
        {-2, DBL_MAX, 5, "X", -1.998, -1.998, -1.998},
        {-DBL_MAX, DBL_MAX, 5, "X", 0, 0, 0},
        {1, 2, 1, "X", 1.5, 1.5, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        net.set_bounds(c.low, c.high);
        double mean = 0, least = 0, greatest = 0;
        ASSERT_EQ(0, _bx_compute_value(net.parse(c.text), nodes, &mean, &least, &greatest, c.samples));
        EXPECT_NEAR(c.mean, mean, 1e-12);
        EXPECT_NEAR(c.least, least, 1e-12);
        EXPECT_NEAR(c.greatest, greatest, 1e-12);
    }

    // Two interval nodes: every pair of points.
    bx_node_t z = net.named(net.net.discrete(1), "Z");
    ASSERT_EQ(0, bx_node_set_subtype(z, bx_node_subtype_interval));
    ASSERT_EQ(0, bx_node_set_state_value(z, 0, 0));
    ASSERT_EQ(0, bx_node_set_state_value(z, 1, 3));
    z->evaluation_state = 0;
    net.set_bounds(0, 2);
    bx_node_t pair[] = {net.x, z, nullptr};
    // With 2 samples per interval, X (0 to 2) is at 0.5 and 1.5, Z (0 to 3)
    // at 0.75 and 2.25: the mean over the four pairs of 10 X + Z.
    double mean, least, greatest;
    ASSERT_EQ(0, _bx_compute_value(net.parse("X * 10 + Z"), pair, &mean, &least, &greatest, 2));
    EXPECT_NEAR((5.75 + 7.25 + 15.75 + 17.25) / 4, mean, 1e-12);
    EXPECT_NEAR(5.75, least, 1e-12);
    EXPECT_NEAR(17.25, greatest, 1e-12);

    // A failure at any point ends the evaluation with its error.
    net.set_bounds(-1, 1);
    // Four samples of [-1, 1] are at -0.75, -0.25, 0.25 and 0.75, and the log of the negative
    // points fails.
    EXPECT_EQ(bx_error_inappropriate_arguments,
              _bx_compute_value(net.parse("log (X)"), nodes, &mean, &least, &greatest, 4));
}

}  // namespace
