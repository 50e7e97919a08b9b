// tests/expressions/expression_text_test.cpp: expressions printed as NET
// text (numbers, label escapes, parentheses by precedence, function forms),
// and random trees of every operator and type printed, read back into equal
// trees, and printed again to the same text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "expressions/expressions.h"
#include "support/expression_tree.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::test::describe_expression;

// Tests how expressions print as NET text. A fixture with three continuous nodes, a, b and c,
// checks fixed print cases for numbers, label escapes, parentheses from precedence and function
// forms, plus the failure paths. A seeded generator, random_trees, builds well-typed trees of each
// kind; each tree is printed, parsed back in the same domain, and printed again. printed copies
// and frees the C string that the printer returns, and apply adds the null terminator the
// composite constructor reads. Round trips compare trees through describe_expression, normalized
// where the parser folds a negated number into a negative constant.
std::string printed(bx_expression_t e)
{
    char* text = bx_expression_to_string(e);
    EXPECT_NE(nullptr, text);
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

bx_expression_t number(double value)
{
    return bx_number_make_expression(value);
}
bx_expression_t apply(bx_operator_t op, std::vector<bx_expression_t> operands)
{
    // The vector is a copy, so the terminator never reaches the caller's list.
    operands.push_back(nullptr);
    return bx_make_composite_expression(op, operands.data());
}

class ExpressionText : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"a", "b", "c"}) {
            bx_node_t node = net.continuous();
            bx_node_set_name(node, name);
            nodes.push_back(node);
        }
    }
    // Each call makes a fresh leaf, so one node can appear many times in a tree without the
    // records being shared.
    bx_expression_t a() { return bx_node_make_expression(nodes[0]); }
    bx_expression_t b() { return bx_node_make_expression(nodes[1]); }
    bx_expression_t c() { return bx_node_make_expression(nodes[2]); }

    // Prints the tree (and frees it).
    std::string text_of(bx_expression_t e)
    {
        EXPECT_NE(nullptr, e);
        std::string text = printed(e);
        // Deleting the root frees the whole tree, since nothing else holds it.
        bx_expression_delete(e);
        return text;
    }

    bx::test::test_domain net;
    std::vector<bx_node_t> nodes;
};

TEST_F(ExpressionText, LeavesAndParentheses)
{
    // Numbers print with enough digits to read back and with E exponents, and an infinity prints
    // as 1E+999. Labels escape tabs, quotes and backslashes, and write other control or high bytes
    // in octal: three digits when a digit follows, as in \0071, and shortest form otherwise, as in
    // \7x. Negative operands get parentheses, subtraction and division group to the left, power to
    // the right, and a function with no operands prints as and ().
    struct Case {
        bx_expression_t expression;
        const char* text;
    } const cases[] = {
        {number(10000000), "1E+07"},
        {number(0.5), "0.5"},
        {number(1.0 / 3), "0.3333333333333333"},  // six digits would not read back
        {number(-0.25), "-0.25"},
        {number(HUGE_VAL), "1E+999"},
        {bx_boolean_make_expression(1), "true"},
        {bx_boolean_make_expression(0), "false"},
        {bx_label_make_expression("t\tq\"b\\"), "\"t\\tq\\\"b\\\\\""},
        {bx_label_make_expression("\a1"), "\"\\0071\""},
        {bx_label_make_expression("\ax"), "\"\\7x\""},
        {bx_label_make_expression("\xe9"), "\"\\351\""},
        {apply(bx_operator_add, {number(5), number(-3)}), "5 + (-3)"},
        {apply(bx_operator_divide, {a(), number(-0.0)}), "a / (-0)"},  // reads back: "a / -0" would not
        {apply(bx_operator_negate, {apply(bx_operator_add, {a(), b()})}), "-(a + b)"},
        {apply(bx_operator_negate, {apply(bx_operator_multiply, {a(), b()})}), "-a * b"},
        {apply(bx_operator_subtract, {apply(bx_operator_subtract, {a(), b()}), c()}), "a - b - c"},
        {apply(bx_operator_subtract, {a(), apply(bx_operator_subtract, {b(), c()})}), "a - (b - c)"},
        {apply(bx_operator_divide, {a(), apply(bx_operator_multiply, {b(), c()})}), "a / (b * c)"},
        {apply(bx_operator_multiply, {apply(bx_operator_add, {a(), b()}), c()}), "(a + b) * c"},
        {apply(bx_operator_power, {a(), apply(bx_operator_power, {b(), c()})}), "a ^ b ^ c"},
        {apply(bx_operator_power, {apply(bx_operator_power, {a(), b()}), c()}), "(a ^ b) ^ c"},
        {apply(bx_operator_power, {number(-2), apply(bx_operator_multiply, {b(), c()})}), "(-2) ^ (b * c)"},
        {apply(bx_operator_equals,
               {apply(bx_operator_less_than, {a(), b()}), apply(bx_operator_greater_than, {b(), c()})}),
         "(a < b) == (b > c)"},
        {apply(bx_operator_less_than_or_equals, {apply(bx_operator_add, {a(), b()}), apply(bx_operator_negate, {c()})}),
         "a + b <= -c"},
        {apply(bx_operator_and, {}), "and ()"},
        {apply(bx_operator_Normal, {apply(bx_operator_add, {a(), number(1)}), number(2)}), "Normal (a + 1, 2)"},
        {apply(bx_operator_if, {apply(bx_operator_not_equals, {a(), number(0)}), a(), number(-1)}),
         "if (a != 0, a, -1)"},
    };
    // Each tree is printed and freed, and a successful print must leave the error code at none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, text_of(c.expression));
        EXPECT_EQ(bx_error_none, bx_error_code());
    }
}

TEST_F(ExpressionText, FailuresLeaveNothing)
{
    stale_error_code();
    EXPECT_EQ(nullptr, bx_expression_to_string(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // The second node is discrete and never named, so printing must first make a name for it, and
    // that is the allocation that fails.
    bx_expression_t sum = apply(bx_operator_add, {a(), bx_node_make_expression(net.discrete(2))});  // unnamed
    bx::detail::fail_allocation_after(0);
    stale_error_code();
    EXPECT_EQ(nullptr, bx_expression_to_string(sum));  // naming the node fails
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    bx::detail::fail_allocation_after(-1);
    EXPECT_EQ("a + C4", text_of(sum));  // the default name is made and kept
}

// ---------------------------------------------------------------------------
// Random trees

// Makes random well-typed trees over the nodes of a domain: A (labelled), N
// (numbered), X (continuous), P.Q (a dotted name).
class random_trees {
public:
    // Four nodes: X is continuous and the rest are discrete; the dotted name P.Q lets dotted names
    // go through printing and parsing.
    random_trees(bx_domain_t domain, unsigned seed) : random_(seed)
    {
        for (const char* name : {"A", "N", "X", "P.Q"}) {
            bx_node_t node = name[0] == 'X' ? bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_continuous)
                                            : bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
            bx_node_set_name(node, name);
            nodes_.push_back(node);
        }
    }

    // numeric, boolean, label and distribution match expression types; mixed is a conditional that
    // picks between a distribution and a number.
    enum kind { numeric, boolean, label, distribution, mixed };

    // Builds a tree of kind k, nesting at most depth levels: depth 0 always gives a leaf, and a
    // quarter of deeper calls stop at a leaf early.
    bx_expression_t make(kind k, int depth)
    {
        const bool leaf = depth <= 0 || pick(4) == 0;
        switch (k) {
        case numeric:
            // Half the numeric leaves are numbers and half are node leaves; discrete node leaves
            // stay undecided, which arithmetic accepts.
            if (leaf) return pick(2) ? bx_number_make_expression(random_number()) : node_leaf();
            switch (pick(6)) {
            // Several operators are picked by adding an offset to the first of a run in enum
            // order: here 0 to 4 from add, then 0 to 13 from log, then 0 or 1 from min.
            case 0: return apply(bx_operator_t(bx_operator_add + pick(5)), {make(numeric, depth - 1), make(numeric, depth - 1)});
            case 1: return apply(bx_operator_negate, {make(numeric, depth - 1)});
            case 2: return apply(bx_operator_t(bx_operator_log + pick(14)), {make(numeric, depth - 1)});
            // min and max get 1 to 3 numeric operands, all within their accepted counts.
            case 3: return apply(bx_operator_t(bx_operator_min + pick(2)), operands(numeric, 1 + pick(3), depth));
            case 4: return apply(bx_operator_mod, {make(numeric, depth - 1), make(numeric, depth - 1)});
            default: return apply(bx_operator_if, {make(boolean, depth - 1), make(numeric, depth - 1), make(numeric, depth - 1)});
            }
        case boolean:
            if (leaf) return bx_boolean_make_expression(pick(2));
            switch (pick(5)) {
            case 0: {
                static constexpr bx_operator_t comparisons[] = {bx_operator_equals, bx_operator_less_than,
                                                                bx_operator_greater_than, bx_operator_not_equals,
                                                                bx_operator_less_than_or_equals,
                                                                bx_operator_greater_than_or_equals};
                return apply(comparisons[pick(6)], {make(numeric, depth - 1), make(numeric, depth - 1)});
            }
            // and or or with 0 to 2 Boolean operands, since an empty list is accepted.
            case 1: return apply(bx_operator_t(bx_operator_and + pick(2)), operands(boolean, pick(3), depth));
            case 2: return apply(bx_operator_not, {make(boolean, depth - 1)});
            // Only an offset of 0 or 3 from equals is used with labels, because ordering
            // comparisons refuse them.
            case 3: return apply(bx_operator_t(bx_operator_equals + 3 * pick(2)), {make(label, depth - 1), make(label, depth - 1)});
            default: return apply(bx_operator_equals, {make(boolean, depth - 1), make(boolean, depth - 1)});
            }
        case label:
            // Even above depth 0, half of label calls return a leaf.
            if (leaf || pick(2)) return bx_label_make_expression(random_label().c_str());
            return apply(bx_operator_if, {make(boolean, depth - 1), make(label, depth - 1), make(label, depth - 1)});
        case distribution: {
            // Each of the three composite forms is tried in turn with a one-in-four chance; a call
            // that takes none falls through to a distribution operator.
            if (!leaf && pick(4) == 0)
                return apply(bx_operator_if, {make(boolean, depth - 1), make(distribution, depth - 1), make(distribution, depth - 1)});
            if (!leaf && pick(4) == 0)
                return apply(bx_operator_truncate, {make(numeric, depth - 1), make(distribution, depth - 1)});
            if (!leaf && pick(4) == 0) {
                std::vector<bx_expression_t> pairs;
                // NoisyOR gets one or two Boolean and number pairs, in that order, since pairs in
                // the other order are refused.
                for (int i = 0, n = 1 + pick(2); i < n; ++i) {
                    pairs.push_back(make(boolean, depth - 1));
                    pairs.push_back(make(numeric, depth - 1));
                }
                return apply(bx_operator_NoisyOR, pairs);
            }
            // counts[which] is an operand count for the operator which steps past Normal, chosen
            // from the counts that operator accepts, for example 2 for Normal.
            static constexpr int counts[] = {2, 2, 2, 2, 1, 2, 2, 3, 3, 2, 1, 2, 1, 4};
            const int which = pick(14);
            return apply(bx_operator_t(bx_operator_Normal + which), operands(numeric, counts[which], depth));
        }
        case mixed:
            // A conditional between a distribution and a number has the distribution-or-number
            // type.
            return apply(bx_operator_if, {make(boolean, depth - 1), make(distribution, depth - 1), make(numeric, depth - 1)});
        }
        return nullptr;
    }

private:
    // Returns an index from 0 to n-1, taken by modulo from the engine output.
    int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    std::vector<bx_expression_t> operands(kind k, int count, int depth)
    {
        std::vector<bx_expression_t> list;
        for (int i = 0; i < count; ++i) list.push_back(make(k, depth - 1));
        return list;
    }

    // Any of the four nodes, the continuous X included.
    bx_expression_t node_leaf() { return bx_node_make_expression(nodes_[pick(4)]); }

    double random_number()
    {
        // Five shapes: integers 0 to 99, integers -1 to -100, reals within plus or minus a
        // million, very small or large magnitudes from ldexp with exponents -1000 to 999, and
        // fractions 1/1 to 1/1000.
        switch (pick(5)) {
        case 0: return pick(100);
        case 1: return -pick(100) - 1;
        case 2: return std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
        case 3: return std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(random_), pick(2000) - 1000);
        default: return 1.0 / (1 + pick(1000));
        }
    }

    std::string random_label()
    {
        std::string text;
        // 0 to 5 bytes, each from 1 to 255, so a label never holds a terminator but can reach
        // every escape form.
        for (int i = 0, n = pick(6); i < n; ++i) text += static_cast<char>(1 + pick(255));
        return text;
    }

    std::mt19937 random_;
    std::vector<bx_node_t> nodes_;
};

TEST(ExpressionRoundTrip, PrintThenParseGivesTheTreeAndTheText)
{
    bx::test::test_domain net;
    random_trees trees(net.domain, 20260101);
    // i % 5 cycles through the kinds and 1 + i % 6 through depths 1 to 6; since 5 and 6 share no
    // factor, the 400 trees cover all 30 pairings.
    for (int i = 0; i < 400; ++i) {
        const auto k = static_cast<random_trees::kind>(i % 5);
        bx_expression_t tree = trees.make(k, 1 + i % 6);
        ASSERT_NE(nullptr, tree) << "the generator makes only well-typed trees";
        char* text = bx_expression_to_string(tree);
        ASSERT_NE(nullptr, text);
        SCOPED_TRACE(text);
        // Parsing in the same domain resolves the printed names back to the same nodes.
        bx_expression_t back = bx_domain_string_to_expression(net.domain, text, nullptr, nullptr);
        ASSERT_NE(nullptr, back) << bx_error_name(bx_error_code());
        // Normalizing lets a negated number compare equal to the negative constant the parser
        // folds it into.
        EXPECT_EQ(describe_expression(tree, /*normalize=*/true), describe_expression(back, /*normalize=*/true));
        // The printed text is canonical: reading and printing it again gives
        // it back, once minus signs on numbers are folded.
        char* again = bx_expression_to_string(back);
        if (describe_expression(tree) == describe_expression(tree, /*normalize=*/true)) {
            EXPECT_STREQ(text, again);
        }
        // Even when the first reprint differs, a third print must match the second, so the second
        // text is a fixed point.
        bx_expression_t third = bx_domain_string_to_expression(net.domain, again, nullptr, nullptr);
        char* third_text = bx_expression_to_string(third);
        EXPECT_STREQ(again, third_text);
        std::free(text);
        std::free(again);
        std::free(third_text);
        bx_expression_delete(third);
        bx_expression_delete(tree);
        bx_expression_delete(back);
    }
}

TEST(ExpressionRoundTrip, TheExceptions)
{
    bx::test::test_domain net;
    // A negated 3 prints with a minus sign before 3, which reads back as the single number -3, not
    // as a negate composite.
    bx_expression_t negated = apply(bx_operator_negate, {number(3)});
    char* text = bx_expression_to_string(negated);
    bx_expression_t back = bx_domain_string_to_expression(net.domain, text, nullptr, nullptr);
    EXPECT_EQ(bx_operator_number, bx_expression_get_operator(back));
    EXPECT_EQ(-3.0, bx_expression_get_number(back));
    std::free(text);
    bx_expression_delete(negated);
    bx_expression_delete(back);

    // A Boolean leaf reads back as the node when a node has its name.
    bx_node_set_name(net.discrete(2), "true");
    bx_expression_t truth = bx_boolean_make_expression(1);
    text = bx_expression_to_string(truth);
    back = bx_domain_string_to_expression(net.domain, text, nullptr, nullptr);
    EXPECT_EQ(bx_operator_node, bx_expression_get_operator(back));
    std::free(text);
    bx_expression_delete(truth);
    bx_expression_delete(back);

    // An infinity is written as a number beyond the largest double, which
    // reads back as the infinity.
    bx_expression_t infinite = number(-HUGE_VAL);
    text = bx_expression_to_string(infinite);
    EXPECT_STREQ("-1E+999", text);
    back = bx_domain_string_to_expression(net.domain, text, nullptr, nullptr);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(-HUGE_VAL, bx_expression_get_number(back));
    std::free(text);
    bx_expression_delete(back);
    bx_expression_delete(infinite);
}

}  // namespace
