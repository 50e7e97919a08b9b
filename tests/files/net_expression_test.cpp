// tests/files/net_expression_test.cpp: the expression grammar: precedence
// and associativity, signs, primaries and function forms, the messages,
// positions and codes of malformed texts, names resolved in domains,
// classes and models, nesting limits, and the entry points' checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/files.h"
#include "support/expression_tree.h"
#include "support/parse_messages.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::test::collect_message;
using bx::test::describe_expression;
using bx::test::parse_message;

// The fixture domain holds the continuous nodes a, b, c, x and P.Q, and a two-state discrete node
// L, for expressions to name.
class ExpressionGrammar : public ::testing::Test {
protected:
    void SetUp() override
    {
        // P.Q is a whole node name with a dot inside it. In a domain a dotted name resolves whole,
        // as the case with P.Q shows.
        for (const char* name : {"a", "b", "c", "x", "P.Q"}) bx_node_set_name(net.continuous(), name);
        bx_node_t labelled = net.discrete(2);
        bx_node_set_name(labelled, "L");
    }

    struct result {
        std::string tree;  // empty on failure
        std::vector<parse_message> messages;
        bx_error_t code;
    };

    // The error code is read right after the call. The tree is described only when an expression
    // came back, so a failure leaves tree empty.
    result parse(const char* text)
    {
        result r;
        bx_expression_t e = bx_domain_string_to_expression(net.domain, text, collect_message, &r.messages);
        r.code = bx_error_code();
        if (e) r.tree = describe_expression(e);
        bx_expression_delete(e);
        return r;
    }

    bx::test::test_domain net;
};

TEST_F(ExpressionGrammar, ValidTextsReadToTheirTrees)
{
    // The trees are written in prefix form. The cases show that - and / are left-associative and ^
    // is right-associative. They also show that a leading minus binds looser than ^ and *, that =
    // and <> read as == and !=, and that 1E+07 reads as 10000000.
    struct Case {
        const char* text;
        const char* tree;
    } const cases[] = {
        {"a + b * c", "(+ a (* b c))"},
        {"a - b - c", "(- (- a b) c)"},
        {"a / b * c", "(* (/ a b) c)"},
        {"2 ^ 3 ^ 2", "(^ 2 (^ 3 2))"},
        {"(a ^ b) ^ c", "(^ (^ a b) c)"},
        {"-2", "-2"},
        {"+2", "2"},
        {"-a", "(neg a)"},
        {"-2 ^ 2", "(neg (^ 2 2))"},
        {"-a * b", "(neg (* a b))"},
        {"-a + b", "(+ (neg a) b)"},
        {"a - (-2)", "(- a -2)"},
        {"(a < b) == L", "(== (< a b) L)"},
        {"a = b", "(== a b)"},
        {"a <> b", "(!= a b)"},
        {"a+b<=c", "(<= (+ a b) c)"},
        {"if (x > 0, 1, 2)", "(if (> x 0) 1 2)"},
        {"Normal (0, 1)", "(Normal 0 1)"},
        {"and ()", "(and)"},
        {"or (true, false, L)", "(or true false L)"},
        {"L == \"yes\\n\"", "(== L \"yes\n\")"},
        {"P.Q * 1E+07", "(* P.Q 10000000)"},
        {"truncate (a, Normal (a, b), c)", "(truncate a (Normal a b) c)"},
        {"  % a comment\n a", "a"},
        {"((((a))))", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        result r = parse(c.text);
        EXPECT_EQ(c.tree, r.tree);
        EXPECT_EQ(bx_error_none, r.code);
        EXPECT_TRUE(r.messages.empty());
    }
}

TEST_F(ExpressionGrammar, MalformedTextsFailWithTheirMessagesAndCodes)
{
    // An empty message list means the call fails without reporting a message. Comparisons do not
    // chain, and "a - -2" is refused while "a - (-2)" is accepted.
    struct Case {
        const char* text;
        std::vector<parse_message> messages;
        bx_error_t code;
    } const cases[] = {
        {"a < b < c", {}, bx_error_syntax},
        {"a - -2", {}, bx_error_syntax},
        {"a b", {}, bx_error_syntax},
        {"(a + b", {}, bx_error_syntax},
        {"a +", {}, bx_error_syntax},
        {"", {}, bx_error_syntax},
        {"* a", {}, bx_error_syntax},
        {"normal (0, 1)", {{8, "unknown operator `normal'"}}, bx_error_syntax},
        {"Normal (0 1)", {{11, "`,' or `)' expected"}}, bx_error_syntax},
        {"Normal (0)", {{10, "API error: invalid_expression"}}, bx_error_invalid_expression},
        {"nothing + 1", {{9, "no such node"}}, bx_error_syntax},
        {"L + \"x\"", {}, bx_error_invalid_expression},
        {"a.b", {{3, "node `a.b' not found"}}, bx_error_parse},
        {"a ! b", {{4, "`!' must be followed by `='"}}, bx_error_syntax},
        {"a $", {{3, "unexpected character: `$'"}}, bx_error_syntax},
        {"\"open", {{5, "string did not end"}}, bx_error_syntax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        result r = parse(c.text);
        EXPECT_EQ("", r.tree);
        EXPECT_EQ(c.code, r.code);
        EXPECT_EQ(c.messages, r.messages);
    }
}

// Node names come before the boolean words. A name followed by `(' is still read as a function
// call.
TEST_F(ExpressionGrammar, NamesOfNodesComeBeforeBooleanWordsButNotBeforeFunctions)
{
    EXPECT_EQ("true", parse("true").tree);
    bx_node_t min_node = net.continuous();
    bx_node_set_name(min_node, "min");
    EXPECT_EQ("min", parse("min").tree);
    // Even with a node named min, "min (1)" is the function.
    EXPECT_EQ("(min 1)", parse("min (1)").tree);
    bx_node_set_name(net.discrete(2), "true");
    EXPECT_EQ("true", parse("true").tree);
    // The printed tree stays "true", so the operator check is what shows the name now resolves to
    // the discrete node.
    bx_expression_t e = bx_domain_string_to_expression(net.domain, "true", nullptr, nullptr);
    EXPECT_EQ(bx_operator_node, bx_expression_get_operator(e));
    bx_expression_delete(e);
}

TEST_F(ExpressionGrammar, NestingIsLimited)
{
    // Ten levels past the limit, so each form below must be refused.
    const size_t deep = bx_parse_depth_limit + 10;
    const std::string parentheses = std::string(deep, '(').append("a").append(deep, ')');
    // Powers nest to the right, and sums are checked too, although they associate to the left.
    const std::string powers = [&] {
        std::string text = "a";
        for (size_t i = 0; i < deep; ++i) text += " ^ a";
        return text;
    }();
    const std::string sums = [&] {
        std::string text = "a";
        for (size_t i = 0; i < deep; ++i) text += " + a";
        return text;
    }();
    const std::string calls = [&] {
        std::string text;
        for (size_t i = 0; i < deep; ++i) text += "abs (";
        return text + "a" + std::string(deep, ')');
    }();
    for (const std::string& text : {parentheses, powers, sums, calls}) {
        SCOPED_TRACE(text.substr(0, 20));
        result r = parse(text.c_str());
        EXPECT_EQ("", r.tree);
        EXPECT_EQ(bx_error_syntax, r.code);
        // Exactly one message, however deep the text goes.
        ASSERT_EQ(1u, r.messages.size());
        EXPECT_EQ("expression nested too deeply", r.messages[0].text);
    }
    // 100 levels stay within the limit and read back to the bare node.
    const std::string shallow = std::string(100, '(').append("a").append(100, ')');
    EXPECT_EQ("a", parse(shallow.c_str()).tree);
}

TEST_F(ExpressionGrammar, EntryPointsForClassesModelsAndOldHandlers)
{
    stale_error_code();
    // A null domain, text or model is a usage error, and the global code agrees.
    EXPECT_EQ(nullptr, bx_domain_string_to_expression(nullptr, "a", nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_string_to_expression(net.domain, nullptr, nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_string_to_expression(nullptr, net.domain, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_string_parse_expression("a", nullptr, nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // The list is static so that a lambda without captures can reach it and still convert to the
    // old handler type.
    static std::vector<parse_message> old_messages;
    old_messages.clear();
    auto old_handler = [](size_t position, const char* message) { old_messages.push_back({position, message}); };
    // The old handler receives a position and a message but no data pointer.
    EXPECT_EQ(nullptr, bx_string_to_expression("zz", net.domain, old_handler));
    EXPECT_EQ((std::vector<parse_message>{{2, "no such node"}}), old_messages);
    bx_expression_t e = bx_string_to_expression("a", net.domain, nullptr);
    EXPECT_NE(nullptr, e);
    bx_expression_delete(e);

    // Names resolve in the home of the model's owner.
    bx_node_t owner = bx_domain_get_node_by_name(net.domain, "L");
    // The model's owner is L, so names in the model's expressions resolve in the fixture domain.
    _bx_model_structure* model = _bx_new_model(owner, nullptr);
    e = bx_string_parse_expression("Distribution (a, 1)", model, nullptr, nullptr);
    EXPECT_EQ("(Distribution a 1)", e ? describe_expression(e) : "");
    bx_expression_delete(e);
    _bx_free_model(model);

    // In a class a dotted name goes through an instance; a plain one is whole.
    bx::test::domain_ptr class_(bx_new_domain());
    // The fake collection makes this domain behave as a class for the class entry point.
    class_->class_collection = bx::test::fake_collection;
    bx_node_set_name(bx_domain_new_node(class_.get(), bx_node_category_chance, bx_node_kind_continuous), "y");
    std::vector<parse_message> messages;
    e = bx_class_string_to_expression(_bx_domain_class(class_.get()), "y * 2", collect_message, &messages);
    EXPECT_EQ("(* y 2)", e ? describe_expression(e) : "");
    bx_expression_delete(e);
    stale_error_code();
    // In a class the prefix i is looked up as an instance. With no such node, the message names i,
    // at position 3.
    EXPECT_EQ(nullptr, bx_class_string_to_expression(_bx_domain_class(class_.get()), "i.y", collect_message, &messages));
    EXPECT_EQ(bx_error_parse, bx_error_code());
    EXPECT_EQ((std::vector<parse_message>{{3, "node `i' not found"}}), messages);
}

TEST_F(ExpressionGrammar, AllocationFailuresLeaveNothing)
{
    // The label is longer than sixty-four bytes, so allocation failures also hit the growth of the
    // token buffer.
    const char* text = "if (L == \"a long label that grows the token buffer beyond sixty-four bytes\", "
                       "Normal (a * 2, b ^ 2), truncate (0, Normal (c, 1)))";
    // Each round allows one more allocation, until the parse succeeds. Every round before that
    // must fail with the no-memory code.
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        bx_expression_t e = bx_domain_string_to_expression(net.domain, text, nullptr, nullptr);
        const bx_error_t code = bx_error_code();
        bx::detail::fail_allocation_after(-1);
        if (e) {
            bx_expression_delete(e);
            break;
        }
        ASSERT_EQ(bx_error_no_memory, code) << "after " << n << " allocations";
    }
}

}  // namespace
