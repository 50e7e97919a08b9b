// tests/files/net_old_dialect_test.cpp: texts of the old NET dialect: the
// header's name, label, node size and scale; node definitions with labels,
// scaled positions, states, parents and nested tables; nodes named as
// parents before their definition, which take their state counts from the
// data; names made legal; every message with its position and code; tables
// stored in the build's number type; and allocation failures that leave
// nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/net_text.h"
#include "support/parse_messages.h"
#include "support/parsed_domain.h"
#include "support/test_domain.h"
#include "support/tolerances.h"

namespace {

using bx::test::collect_message;
using bx::test::domain_ptr;
using bx::test::parse_message;

using parsed = bx::test::parsed_domain;
using bx::test::parse_net_file;

// Copies a node's table into doubles in table order, for direct comparison with numbers().
std::vector<double> table_of(bx_node_t node)
{
    bx_table_t table = bx_node_get_table(node);
    const bx_number_t* data = bx_table_get_data(table);
    return std::vector<double>(data, data + bx_table_get_size(table));
}

std::vector<double> numbers(std::initializer_list<double> values)
{
    std::vector<double> result;
    // Passing a value through bx_number_t and back gives what a float build would store, so
    // expected and stored values agree in either build.
    for (double v : values) result.push_back(double(bx_number_t(v)));  // as the build stores them
    return result;
}

// A names B as its parent before B is defined; A's data, three groups of
// two numbers, give B three states.
const std::string example = "Net \"A network\" 40 20 2\n"
                            "A \"Alpha\" 10.2 5 (\"a1\" \"a2\") B\n"
                            "  ((0.1 0.9) (0.2 0.8) (0.3 0.7))\n"
                            "B \"Beta\" -3 0 (\"b1\" \"b2\" \"b3\") (0.2 0.3 0.5)\n";

TEST(OldDialect, ReadsTheHeaderNodesPositionsAndTables)
{
    parsed p = parse_net_file(example);
    ASSERT_TRUE(p.domain) << bx_error_name(p.code);
    EXPECT_TRUE(p.messages.empty());
    int width = 0, height = 0;
    ASSERT_EQ(0, bx_domain_get_node_size(p.domain.get(), &width, &height));
    // The header's 40 and 20 are multiplied by the scale factor 2.
    EXPECT_EQ(80, width);
    EXPECT_EQ(40, height);
    EXPECT_STREQ("Net", bx_domain_get_attribute(p.domain.get(), "name"));
    EXPECT_STREQ("A network", bx_domain_get_attribute(p.domain.get(), "label"));

    bx_node_t a = p.node("A"), b = p.node("B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, bx_domain_get_first_node(p.domain.get())) << "nodes in the order defined";
    EXPECT_EQ(bx_node_category_chance, bx_node_get_category(a));
    EXPECT_EQ(bx_node_kind_discrete, bx_node_get_kind(b));
    EXPECT_STREQ("Alpha", bx_node_get_label(a));
    int x = 0, y = 0;
    ASSERT_EQ(0, bx_node_get_position(a, &x, &y));
    EXPECT_EQ(20, x);  // 2 x 10.2 + 0.5, truncated
    EXPECT_EQ(10, y);
    ASSERT_EQ(0, bx_node_get_position(b, &x, &y));
    EXPECT_EQ(-5, x);  // -6 + 0.5 truncated toward zero
    EXPECT_EQ(3u, bx_node_get_number_of_states(b));
    EXPECT_STREQ("b3", bx_node_get_state_label(b, 2));
    // A's data has three groups because B has three states, and each group has two numbers for A's
    // two states.
    ASSERT_EQ(b, bx_node_get_parents(a)[0]);
    // Rows in (B, A) order, A fastest.
    EXPECT_EQ(numbers({0.1, 0.9, 0.2, 0.8, 0.3, 0.7}), table_of(a));
    EXPECT_EQ(numbers({0.2, 0.3, 0.5}), table_of(b));

    // The same network through a stream and a string; written as NET text
    // it reads back to the same text.
    bx::test::memory_stream stream(example);
    domain_ptr from_stream(bx_net_parse(stream.stream, nullptr));
    domain_ptr from_string(bx_net_parse_domain_from_string(example.c_str(), nullptr, nullptr));
    ASSERT_TRUE(from_stream && from_string);
    const std::string text = bx::test::net_text(p.domain.get());
    EXPECT_EQ(text, bx::test::net_text(from_stream.get()));
    EXPECT_EQ(text, bx::test::net_text(from_string.get()));
    domain_ptr again(bx_net_parse_domain_from_string(text.c_str(), nullptr, nullptr));
    ASSERT_TRUE(again);
    EXPECT_EQ(text, bx::test::net_text(again.get()));
}

TEST(OldDialect, MakesNamesLegalAndUnique)
{
    // "blood-pressure" becomes blood_pressure. "a+b" and "a/b" both become a_b, and the clash is
    // settled by adding '_' to one of them.
    parsed p = parse_net_file("net \"\" 1 1 1\n"
                          "blood-pressure \"\" 0 0 (\"low\" \"high\") (0.5 0.5)\n"
                          "a+b \"\" 0 0 (\"x\") (1)\n"
                          "a/b \"\" 0 0 (\"x\") a+b ((1))\n");
    ASSERT_TRUE(p.domain) << bx_error_name(p.code);
    EXPECT_NE(nullptr, p.node("blood_pressure"));
    bx_node_t first = p.node("a_b"), second = p.node("a_b_");
    ASSERT_TRUE(first && second);
    // Which of the two became a_b_ is not fixed by the test, so the child is found as whichever
    // has a parent.
    bx_node_t child = bx_node_get_parents(first)[0] ? first : second;
    EXPECT_EQ(child == first ? second : first, bx_node_get_parents(child)[0]) << "links made before the renaming";
    EXPECT_EQ(nullptr, bx_domain_get_attribute(p.domain.get(), "label")) << "an empty label is not stored";
    EXPECT_EQ(bx_error_none, bx_error_code());
}

TEST(OldDialect, ReportsEveryMessageWithItsLineAndCode)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<parse_message> messages;
        bx_error_t code;
    };
    const std::string head = "net \"\" 1 1 1\n";
    const std::vector<Case> cases = {
        {"negative scale", "net \"\" 1 1 -1\n", {{1, "node width and height, and scale factor must be nonnegative"}},
         bx_error_parse},
        {"node name", head + "\"A\"", {{2, "node name (or end-of-file) expected"}}, bx_error_parse},
        {"label", head + "A 1 2 3", {{2, "string expected"}}, bx_error_parse},
        {"position", head + "A \"\" 1 (\"a\") (1)", {{2, "number expected"}}, bx_error_parse},
        {"states", head + "A \"\" 1 2 \"a\"", {{2, "`(' expected"}}, bx_error_parse},
        {"parent", head + "A \"\" 1 2 (\"a\") \"B\"", {{2, "parent node name or a left parenthesis expected"}},
         bx_error_parse},
        {"table", head + "A \"\" 1 2 (\"a\" \"b\") (1 x)", {{2, "number expected"}}, bx_error_parse},
        {"defined twice", head + "A \"\" 0 0 (\"a\") (1)\n\nA \"\" 0 0 (\"a\") (1)",
         {{4, "node `A' has already been defined (at line 2)"}}, bx_error_parse},
        {"parent twice", head + "B \"\" 0 0 (\"b\") (1)\nA \"\" 0 0 (\"a\") B B ((1))",
         {{3, "node `B' appears twice as a parent of `A'"}}, bx_error_parse},
        {"cycle", head + "A \"\" 0 0 (\"a\") B ((1))\nB \"\" 0 0 (\"b\") A ((1))",
         {{3, "adding the link A --> B creates a directed cycle"}}, bx_error_cyclic_network},
        {"state count", head + "A \"\" 0 0 (\"a\") B\n ((1) (1) (1))\nB \"\" 0 0 (\"b1\" \"b2\") (0.5 0.5)",
         {{4, "number of states (2) does not match previous usage (line 2)"}}, bx_error_parse},
        {"undefined", head + "A \"\" 0 0 (\"a\") B C (((1)))\n",
         {{3, "node `C' (used at line 2) has not been defined"}, {3, "node `B' (used at line 2) has not been defined"}},
         bx_error_parse},
        {"negative probability", head + "A \"\" 0 0 (\"a\" \"b\") (-0.5 1.5)\n",
         {{2, "warning: negative value in probability potential"}}, bx_error_none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parsed p = parse_net_file(c.text);
        EXPECT_EQ(c.messages, p.messages);
        EXPECT_EQ(c.code, p.code);
        // A domain is returned exactly when the code is none.
        EXPECT_EQ(c.code == bx_error_none, p.domain != nullptr);
    }
}

// 0.1 is not a float: the single build stores the float nearest to it.
TEST(OldDialect, StoresTablesInTheNumberTypeOfTheBuild)
{
    // A's table has 4 entries: its 2 states times the 2 states of P, which is defined after it.
    parsed p = parse_net_file("net \"\" 1 1 1\nA \"\" 0 0 (\"a\" \"b\") P ((0.1 0.9) (0.7 0.3))\n"
                          "P \"\" 0 0 (\"p\" \"q\") (0.4 0.6)\n");
    ASSERT_TRUE(p.domain);
    bx_table_t table = bx_node_get_table(p.node("A"));
    ASSERT_EQ(4u, bx_table_get_size(table));
    const bx_number_t* data = bx_table_get_data(table);
    EXPECT_EQ(bx_number_t(0.1), data[0]);
    EXPECT_EQ(bx_number_t(0.3), data[3]);
    ASSERT_EQ(0, bx_domain_compile(p.domain.get()));
    const double tolerance = bx::test::kHandTolerance;
    // Compiled, A's belief in its first state is 0.4 x 0.1 + 0.6 x 0.7 = 0.46, and the tolerance
    // covers float storage.
    EXPECT_NEAR(0.4 * 0.1 + 0.6 * 0.7, bx_node_get_belief(p.node("A"), 0), tolerance);
}

TEST(OldDialect, AllocationFailuresLeaveNothingBehind)
{
    // Each pass lets n allocations succeed and fails the next. n grows until the parse completes,
    // and every earlier pass must fail with no_memory, not with another code.
    for (long n = 0;; ++n) {
        std::vector<parse_message> messages;
        bx::detail::fail_allocation_after(n);
        bx_domain_t domain = bx_net_parse_domain_from_string(example.c_str(), collect_message, &messages);
        const int code = bx_error_code();
        bx::detail::fail_allocation_after(-1);
        if (domain) {
            EXPECT_EQ(bx_error_none, code);
            // The completed parse must still give B the three states it takes from A's data.
            EXPECT_EQ(3u, bx_node_get_number_of_states(bx_domain_get_node_by_name(domain, "B")));
            bx_domain_delete(domain);
            break;
        }
        ASSERT_EQ(bx_error_no_memory, code) << "after " << n << " allocations";
    }
}

}  // namespace
