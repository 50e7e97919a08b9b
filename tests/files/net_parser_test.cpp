// tests/files/net_parser_test.cpp: NET texts of nets and nodes read into
// domains (every node keyword and attribute, list order and numbering),
// the messages, positions, counts and codes of invalid texts, the public
// entry points for files, streams and strings,
// node-name resolution through class instances, node-name lists, and
// allocation failures that leave nothing behind.
#include <gtest/gtest.h>

#include <cfloat>
#include <sstream>
#include <string>
#include <vector>

#include "files/files.h"
#include "support/parse_messages.h"
#include "support/parsed_domain.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::test::collect_message;
using bx::test::domain_ptr;
using bx::test::memory_stream;
using bx::test::parse_message;
using bx::test::temporary_file;

// The network as one line per record: the net block, then each node in list
// order with its serial number, category, kind, name, label, position and
// what its kind carries, then its attributes in list order.
std::string describe(bx_domain_t domain)
{
    // One line per record: the net line shows the node size and the net attributes, and each node
    // line shows its serial number, category letter, kind, name, label and position.
    std::ostringstream out;
    int width, height;
    bx_domain_get_node_size(domain, &width, &height);
    out << "net " << width << 'x' << height;
    for (bx_attribute_t a = bx_domain_get_first_attribute(domain); a; a = bx_attribute_get_next(a))
        out << ' ' << bx_attribute_get_key(a) << '=' << bx_attribute_get_value(a);
    out << '\n';
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        int x, y;
        bx_node_get_position(node, &x, &y);
        // The letter is picked by category minus 5 from "FICDU". The expected texts show chance as
        // C, decision as D, utility as U and function as F. The kind is printed as an integer: 0
        // for discrete, 1 for continuous and -1 for utility and function nodes.
        out << node->serial_number << ' ' << "FICDU"[node->category - 5] << node->kind << ' ' << bx_node_get_name(node)
            << " \"" << (node->label ? node->label : "") << "\" @" << x << ',' << y;
        if (node->kind == bx_node_kind_discrete) {
            out << " sub" << node->discrete.subtype << " (";
            for (size_t s = 0; s < node->discrete.number_of_states; ++s)
                out << (s ? " " : "") << (node->discrete.state_labels ? node->discrete.state_labels[s] : "-");
            out << ')';
            if (node->discrete.state_values) {
                // One more value than there are states is printed. For interval nodes that is the
                // bound list. For number nodes the extra slot shows 0, as in "[1.000000 2.500000
                // 0.000000]".
                size_t count = node->discrete.number_of_states + 1;
                out << " [";
                for (size_t i = 0; i < count; ++i) {
                    double v = node->discrete.state_values[i];
                    // The largest finite double is printed as max, which is how infinity and
                    // out-of-range values appear after parsing.
                    out << (i ? " " : "") << (v == DBL_MAX ? "max" : v == -DBL_MAX ? "-max" : std::to_string(v));
                }
                out << ']';
            }
        }
        for (bx_attribute_t a = bx_node_get_first_attribute(node); a; a = bx_attribute_get_next(a))
            out << ' ' << bx_attribute_get_key(a) << '=' << bx_attribute_get_value(a);
        out << '\n';
    }
    return out.str();
}

using parsed = bx::test::parsed_domain;
using bx::test::parse_net_file;
using bx::test::parse_net_string;

// Serial numbers fall in declaration order, so in "every keyword" the first node, A, is numbered
// 6. node_size (80.5 40.4) becomes 81x40, rounded, while position (10.9 -3.7) becomes 10,-3,
// truncated toward zero. Utility and function nodes print no state part.
TEST(NetParser, ValidTextsReadToTheirNetworks)
{
    struct Case {
        const char* name;
        const char* text;
        const char* network;
    } const cases[] = {
        {"empty", "", "net 0x0\n"},
        {"only comments", "% nothing\n  % at all\n", "net 0x0\n"},
        {"net block", "net { node_size = (80.5 40.4); name = \"N\"; b = \"2\"; }", "net 81x40 name=N b=2\n"},
        {"net block after the nodes", "node A {} net { node_size = (1 2); }",
         "net 1x2\n1 C0 A \"\" @0,0 sub30 (-)\n"},
        {"every keyword",
         "node A {} decision B {} utility C {} function D {} discrete node F {} discrete decision G {}",
         "net 0x0\n6 C0 A \"\" @0,0 sub30 (-)\n5 D0 B \"\" @0,0 sub30 (-)\n4 U-1 C \"\" @0,0\n"
         "3 F-1 D \"\" @0,0\n2 C0 F \"\" @0,0 sub30 (-)\n1 D0 G \"\" @0,0 sub30 (-)\n"},
        {"continuous", "continuous node E {} function F {}", "net 0x0\n2 C1 E \"\" @0,0\n1 F-1 F \"\" @0,0\n"},
        {"labels, positions and states",
         "node A { label = \"The A\"; position = (10.9 -3.7); states = (\"lo\" \"hi\"); color = \"red\"; z = \"1\"; }",
         "net 0x0\n1 C0 A \"The A\" @10,-3 sub30 (lo hi) color=red z=1\n"},
        {"boolean with two states", "node B { states = (\"no\" \"yes\"); subtype = boolean; }",
         "net 0x0\n1 C0 B \"\" @0,0 sub31 (no yes)\n"},
        {"numbered values", "node N { subtype = number; states = (\"a\" \"b\"); state_values = (1 +2.5); }",
         "net 0x0\n1 C0 N \"\" @0,0 sub32 (a b) [1.000000 2.500000 0.000000]\n"},
        {"interval bounds with infinity",
         "node I { subtype = interval; states = (\"a\" \"b\" \"c\"); state_values = (-infinity 0 10 infinity); }",
         "net 0x0\n1 C0 I \"\" @0,0 sub33 (a b c) [-max 0.000000 10.000000 max]\n"},
        // A value beyond the range of a double is stored as the largest
        // finite one of its sign, as bx_node_set_state_value stores it.
        {"values beyond the range",
         "node I { subtype = interval; states = (\"a\" \"b\"); state_values = (-1E+999 0 +1e400); }",
         "net 0x0\n1 C0 I \"\" @0,0 sub33 (a b) [-max 0.000000 max]\n"},
        {"a numbered value beyond the range",
         "node N { subtype = number; states = (\"a\" \"b\"); state_values = (1 1E+999); }",
         "net 0x0\n1 C0 N \"\" @0,0 sub32 (a b) [1.000000 max 0.000000]\n"},
        {"dotted name in a domain", "node I1.X {}", "net 0x0\n1 C0 I1.X \"\" @0,0 sub30 (-)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is read both through a file and from a string, and must give the same network
        // with no messages.
        for (bool file : {false, true}) {
            parsed result = file ? parse_net_file(c.text) : parse_net_string(c.text);
            ASSERT_NE(nullptr, result.domain) << (result.messages.empty() ? "" : result.messages[0].text);
            EXPECT_EQ(bx_error_none, result.code);
            EXPECT_TRUE(result.messages.empty());
            EXPECT_EQ(c.network, describe(result.domain.get()));
        }
    }
}

// string_position is the count of characters read when the last message was delivered. In "node A
// { label = \"x\" }" that is 22: the '}' found where ';' was expected. For "lexer error" the
// lexer's escape message comes before the parser's.
TEST(NetParser, InvalidTextsReportTheirMessagesAndFail)
{
    struct Case {
        const char* name;
        const char* text;
        std::vector<parse_message> file_messages;  // positions are lines
        size_t string_position;                     // of the last message
        bx_error_t code;
    } const cases[] = {
        {"unexpected token", "node A {}\n(", {{2, "unexpected token"}}, 11, bx_error_parse},
        {"unknown object", "nodes A {}", {{1, "unknown object type: nodes"}}, 5, bx_error_parse},
        {"continuous", "continuous decision A {}", {{1, "keyword `node' expected"}}, 19, bx_error_parse},
        {"discrete", "discrete utility A {}", {{1, "keyword `node' or keyword `decision' expected"}}, 16,
         bx_error_parse},
        {"attribute name", "net { 3 }", {{1, "`}' or an attribute name expected"}}, 7, bx_error_parse},
        {"missing =", "node A { label \"x\"; }", {{1, "`=' expected"}}, 18, bx_error_parse},
        {"missing ;", "node A { label = \"x\" }", {{1, "`;' expected"}}, 22, bx_error_parse},
        {"missing {", "node A label", {{1, "`{' expected"}}, 12, bx_error_parse},
        {"attribute value", "net { a = b; }", {{1, "value of a user-defined attribute must be a string"}}, 11,
         bx_error_parse},
        {"attribute key", "net { a = \"\\x41\"; }\nnode A { if2 = \"x\"; }", {}, 0, bx_error_none},
        {"name", "node \"A\" {}", {{1, "name expected"}}, 8, bx_error_parse},
        {"twice", "node A {}\nnode A {}", {{2, "a node with name `A' already exists"}}, 16, bx_error_twice},
        {"label", "node A { label = 1; }", {{1, "string expected"}}, 18, bx_error_parse},
        {"states of a continuous node",
         "continuous node A { states = (\"a\"); }\nnode B {}", {{1, "only discrete nodes can have states"}}, 28,
         bx_error_parse},
        {"states twice", "node A { states = (\"a\"); states = (\"b\"); }",
         {{1, "states specified twice (or more)"}}, 33, bx_error_parse},
        {"state", "node A { states = (\"a\" b); }", {{1, "state or `)' expected"}}, 24, bx_error_parse},
        {"empty states", "node A { states = (); }", {{1, "empty list of states"}}, 20, bx_error_parse},
        {"subtype of continuous", "continuous node A { subtype = label; }",
         {{1, "subtype designations only make sense for discrete nodes"}}, 29, bx_error_parse},
        {"subtype word", "node A { subtype = 3; }", {{1, "`label', `boolean', `number', or `interval' expected"}},
         20, bx_error_parse},
        {"unknown subtype", "node A { subtype = real; }",
         {{1, "`label', `boolean', `number', or `interval' expected"}}, 23, bx_error_parse},
        {"values of a continuous node", "continuous node A { state_values = (1); }",
         {{1, "only discrete nodes can have state values"}}, 34, bx_error_parse},
        {"values of a label node", "node A { states = (\"a\"); state_values = (1); }",
         {{1, "only numeric nodes can have state values"}}, 39, bx_error_parse},
        {"values before states", "node A { subtype = number; state_values = (1); }",
         {{1, "states must be specified before state values"}}, 41, bx_error_parse},
        {"values twice", "node A { subtype = number; states = (\"a\"); state_values = (1); state_values = (2); }",
         {{1, "state values have already been specified"}}, 77, bx_error_parse},
        {"state value", "node A { subtype = number; states = (\"a\"); state_values = (x); }",
         {{1, "state value expected"}}, 60, bx_error_parse},
        {"value count", "node A { subtype = interval; states = (\"a\" \"b\"); state_values = (1 2); }",
         {{1, "incorrect number of state values"}}, 69, bx_error_parse},
        {"boolean states", "node A { subtype = boolean; }\nnode B {}", {{1, "a boolean node must have exactly two states"}},
         29, bx_error_parse},
        {"negative size", "net { node_size = (-1 2); }", {{1, "-1 must be nonnegative"}}, 21, bx_error_parse},
        {"position number", "node A { position = (1 x); }", {{1, "number expected"}}, 24, bx_error_parse},
        {"lexer error", "node A { label = \"x\\q\"; }", {{1, "illegal escape sequence: `\\q'"}, {1, "string expected"}},
         21, bx_error_parse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parsed from_file = parse_net_file(c.text);
        EXPECT_EQ(c.file_messages, from_file.messages);
        EXPECT_EQ(c.code, from_file.code);
        EXPECT_EQ(c.code == bx_error_none, from_file.domain != nullptr) << "a failed parse leaves no domain";

        parsed from_string = parse_net_string(c.text);
        ASSERT_EQ(c.file_messages.size(), from_string.messages.size());
        for (size_t i = 0; i < c.file_messages.size(); ++i)
            EXPECT_EQ(c.file_messages[i].text, from_string.messages[i].text);
        // Cases with no messages, like "attribute key", have no position to compare.
        if (!c.file_messages.empty()) {
            EXPECT_EQ(c.string_position, from_string.messages.back().position);
        }
        EXPECT_EQ(c.code, from_string.code);
    }
}

TEST(NetParser, CountedErrorsLetTheParseGoOnAndWarningsDoNot)
{
    // Counted errors do not stop the parse, so all five messages arrive in text order. The warning
    // among them does not add to the count, yet the counted errors still leave no domain.
    parsed result = parse_net_string(
        "continuous node A { states = (\"a\"); subtype = label; }\n"
        "node B { label = \"\\0\"; subtype = boolean; }\n"
        "node C { states = (\"x\"); states = (\"y\"); }\n");
    EXPECT_EQ(nullptr, result.domain);
    EXPECT_EQ(bx_error_parse, result.code);
    std::vector<std::string> texts;
    for (const auto& m : result.messages) texts.push_back(m.text);
    EXPECT_EQ((std::vector<std::string>{"only discrete nodes can have states",
                                        "subtype designations only make sense for discrete nodes",
                                        "warning: null character in string",
                                        "a boolean node must have exactly two states",
                                        "states specified twice (or more)"}),
              texts);

    parsed warned = parse_net_string("node B { label = \"a\\0b\"; }");
    ASSERT_NE(nullptr, warned.domain);
    EXPECT_EQ((std::vector<parse_message>{{21, "warning: null character in string"}}), warned.messages);
    // The NUL cuts the label to "a". The warning's offset 21 is the '0' of the escape.
    EXPECT_STREQ("a", bx_node_get_label(bx_domain_get_first_node(warned.domain.get())));
}

TEST(NetParser, FailuresOfEngineCallsAreApiErrors)
{
    // A continuous node next to a decision is refused by the engine.
    parsed mixed = parse_net_string("decision D {}\ncontinuous node X {}");
    EXPECT_EQ(nullptr, mixed.domain);
    EXPECT_EQ(bx_error_cg_limids_not_supported, mixed.code);
    // The engine's refusal becomes the parse's code, and its message is "API error: " followed by
    // the error's name.
    EXPECT_EQ((std::vector<parse_message>{{29, "API error: cg_limids_not_supported"}}), mixed.messages);
}

TEST(NetParser, StreamsMustBeSeekable)
{
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    // Nine bytes of a valid text, so the failure comes from the stream kind, not the content.
    ASSERT_EQ(9, write(ends[1], "node A {}", 9));
    // The write end is closed so reads from the pipe reach end of file.
    close(ends[1]);
    FILE* pipe_stream = fdopen(ends[0], "r");
    stale_error_code();
    EXPECT_EQ(nullptr, bx_net_parse(pipe_stream, nullptr));
    EXPECT_EQ(bx_error_io, bx_error_code());
    std::fclose(pipe_stream);
}

TEST(NetParser, EntryPointsCheckTheirArgumentsAndKeepTheFileName)
{
    stale_error_code();
    EXPECT_EQ(nullptr, bx_net_parse_domain(nullptr, nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_net_parse_domain_from_string(nullptr, nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_net_parse(nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_net_parse_from_string(nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_net_parse_domain("/nonexistent/net.net", nullptr, nullptr));
    EXPECT_EQ(bx_error_io, bx_error_code());

    temporary_file file("node A {}");
    domain_ptr domain(bx_net_parse_domain(file.path.c_str(), nullptr, nullptr));
    ASSERT_NE(nullptr, domain);
    // The file name is kept as the path given, while a string parse has no file name.
    EXPECT_STREQ(file.path.c_str(), bx_domain_get_file_name(domain.get()));
    domain_ptr from_text(bx_net_parse_domain_from_string("node A {}", nullptr, nullptr));
    EXPECT_EQ(nullptr, bx_domain_get_file_name(from_text.get()));
}

// A global, because this older handler receives only a position and a message, with no pointer for
// its own data.
std::vector<parse_message> old_messages;
void collect_old_message(size_t position, const char* message)
{
    old_messages.push_back({position, message});
}

TEST(NetParser, OldHandlerEntryPointsReadStreamsAndStrings)
{
    old_messages.clear();
    memory_stream input("node A {}\nnode B { label = 1; }");
    stale_error_code();
    EXPECT_EQ(nullptr, bx_net_parse(input.stream, collect_old_message));
    EXPECT_EQ(bx_error_parse, bx_error_code());
    EXPECT_EQ((std::vector<parse_message>{{2, "string expected"}}), old_messages);

    // The leading '!' is consumed below, so the parse starts at "%", and the rest of that line is
    // a comment.
    memory_stream good("!% a net\nnode A {} node B {}");
    std::fgetc(good.stream);  // the parse starts where the stream stands
    domain_ptr domain(bx_net_parse(good.stream, nullptr));
    ASSERT_NE(nullptr, domain);
    EXPECT_EQ(nullptr, bx_domain_get_file_name(domain.get()));
    EXPECT_NE(nullptr, bx_domain_get_node_by_name(domain.get(), "B"));

    old_messages.clear();
    EXPECT_EQ(nullptr, bx_net_parse_from_string("node A", collect_old_message));
    EXPECT_EQ((std::vector<parse_message>{{6, "`{' expected"}}), old_messages);
    stale_error_code();
    // With no handler, nothing is delivered, but the code still reports the parse error.
    EXPECT_EQ(nullptr, bx_net_parse_from_string("node A", nullptr));  // no handler: nothing delivered
    EXPECT_EQ(bx_error_parse, bx_error_code());
}

// The node list runs in the order of the node declarations, neither by name
// nor in the order of the potentials; a node made after the read goes to
// its head, as a node made by calls does.
TEST(NetParser, ListsRunInDeclarationOrderWithTheFirstNumberedHighest)
{
    parsed result = parse_net_string("node C {} node A {} node B {}"
                                     " potential (B | C) {} potential (A | B) {} potential (C) {}");
    ASSERT_NE(nullptr, result.domain);
    const auto order = [&] {
        std::vector<std::pair<std::string, size_t>> listed;
        for (bx_node_t node = bx_domain_get_first_node(result.domain.get()); node; node = bx_node_get_next(node))
            listed.push_back({node->name, node->serial_number});
        return listed;
    };
    // C is declared first and gets the highest number, 3. The potentials mention the nodes in
    // another order without changing the list.
    EXPECT_EQ((std::vector<std::pair<std::string, size_t>>{{"C", 3}, {"A", 2}, {"B", 1}}), order());
    // A node made by a call is put at the head of the list and numbered 4.
    bx_node_t made = bx_domain_new_node(result.domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_NE(nullptr, made);
    ASSERT_EQ(0, bx_node_set_name(made, "D"));
    EXPECT_EQ((std::vector<std::pair<std::string, size_t>>{{"D", 4}, {"C", 3}, {"A", 2}, {"B", 1}}), order());
    // Deleting the node numbered 1 (B, declared last) moves the others down
    // by one once the domain is numbered, the list order unchanged.
    EXPECT_EQ(0, bx_node_delete(bx_domain_get_node_by_name(result.domain.get(), "B")));
    // After renumbering, the tail of the list holds 1 and the numbers rise toward the head.
    _bx_home_number_nodes(result.domain.get());
    EXPECT_EQ((std::vector<std::pair<std::string, size_t>>{{"D", 3}, {"C", 2}, {"A", 1}}), order());
}

TEST(NetParser, ANulByteInAFileIsAnError)
{
    // The length is given, so the NUL and "node B {}" after it reach the file.
    parsed result = parse_net_file(std::string("node A {}\0node B {}", 19));
    EXPECT_EQ(nullptr, result.domain);
    EXPECT_EQ(bx_error_parse, result.code);
    EXPECT_EQ((std::vector<parse_message>{{1, "null character in the input"}}), result.messages);
}

// A states list of count labels "s0" "s1" ...
std::string states_list(size_t count)
{
    std::string list = "(";
    // For count 3 this gives ("s0" "s1" "s2").
    for (size_t i = 0; i < count; ++i) list.append(i ? " \"s" : "\"s").append(std::to_string(i)).append("\"");
    return list + ')';
}

TEST(NetParser, StateListsOfAnyLengthKeepTheirOrder)
{
    // Short lists and lists past the first growth of the label buffer.
    for (size_t count : {1, 2, 15, 16, 17, 33, 100}) {
        SCOPED_TRACE(count);
        parsed result = parse_net_string(std::string("node A { states = ").append(states_list(count)).append("; }"));
        ASSERT_NE(nullptr, result.domain);
        bx_node_t node = result.node("A");
        ASSERT_EQ(count, node->discrete.number_of_states);
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(std::string("s").append(std::to_string(i)), node->discrete.state_labels[i]);
    }
    // A long list given twice, or broken off, is dropped whole (the
    // sanitizer build checks that no label leaks).
    const std::string list = states_list(40);
    parsed twice =
        parse_net_string(std::string("node A { states = ").append(list).append("; states = ").append(list).append("; }"));
    EXPECT_EQ(nullptr, twice.domain);
    EXPECT_EQ(bx_error_parse, twice.code);
    std::string cut = states_list(30);
    // The closing ')' becomes a space, and "x)" is appended, so a name stands where the list
    // should close.
    cut.back() = ' ';  // a name where the list should close
    parsed broken = parse_net_string(std::string("node A { states = ").append(cut).append("x); }"));
    EXPECT_EQ(nullptr, broken.domain);
    ASSERT_EQ(1u, broken.messages.size());
    EXPECT_EQ("state or `)' expected", broken.messages[0].text);
}

TEST(NetParser, AllocationFailuresLeaveNoDomain)
{
    const char* text =
        "net { node_size = (1 2); a = \"x\"; }\n"
        "node A { label = \"The A\"; states = (\"lo\" \"hi\"); subtype = number; state_values = (1 2); k = \"v\"; }\n"
        "continuous node B { position = (3 4); }\n"
        "node C { states = (\"a\" \"b\"); subtype = boolean; }\n"
        "node D { states = (\"0\" \"1\" \"2\" \"3\" \"4\" \"5\" \"6\" \"7\" \"8\" \"9\" \"10\" \"11\" \"12\" \"13\" "
        "\"14\" \"15\" \"16\" \"17\" \"18\" \"19\" \"20\" \"21\" \"22\" \"23\" \"24\" \"25\" \"26\" \"27\" \"28\" "
        "\"29\" \"30\" \"31\" \"32\" \"33\" \"34\"); }\n";
    // As in the old dialect test, allocation n fails until the parse completes. D's 35 states make
    // the label list grow under failure too.
    for (long n = 0;; ++n) {
        std::vector<parse_message> messages;
        bx::detail::fail_allocation_after(n);
        bx_domain_t domain = bx_net_parse_domain_from_string(text, collect_message, &messages);
        const bx_error_t code = bx_error_code();
        bx::detail::fail_allocation_after(-1);
        if (domain) {
            EXPECT_EQ(bx_error_none, code);
            EXPECT_EQ(4u, domain->node_count);
            bx_domain_delete(domain);
            break;
        }
        ASSERT_EQ(bx_error_no_memory, code) << "after " << n << " allocations";
    }
}

// ---------------------------------------------------------------------------
// Name resolution and node lists

// A class with an instance of another class whose output is out, and a
// non-output node in.
struct instance_fixture {
    // inner is declared before outer, so outer is destroyed first, after the destructor has cut
    // the links from outer's nodes into inner.
    domain_ptr inner{bx_new_domain()};
    domain_ptr outer{bx_new_domain()};
    bx_node_t out = nullptr, in = nullptr, instance = nullptr, clone = nullptr;

    instance_fixture()
    {
        // With class_collection set, the parser treats these domains as classes, which is what
        // gives messages naming class `Inner' and `Outer'.
        inner->class_collection = bx::test::fake_collection;
        outer->class_collection = bx::test::fake_collection;
        inner->class_name = _bx_allocate_string("Inner");
        outer->class_name = _bx_allocate_string("Outer");
        out = bx_domain_new_node(inner.get(), bx_node_category_chance, bx_node_kind_discrete);
        in = bx_domain_new_node(inner.get(), bx_node_category_chance, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_name(out, "out"));
        EXPECT_EQ(0, bx_node_set_name(in, "in"));
        // out is the only output, at place 0, and in is left out of the list so that "inst.in" is
        // refused.
        inner->outputs = bx::test::owned_list<_bx_node_structure>({out});
        inner->output_count = 1;  // `out' at place 0
        // The instance and its clone, made by hand as class instantiation does.
        instance = _bx_domain_new_node(outer.get(), bx_node_category_instance, bx_node_kind_none, 0);
        clone = _bx_domain_new_node(outer.get(), bx_node_category_chance, bx_node_kind_discrete, bx_node_subtype_label);
        EXPECT_EQ(0, bx_node_set_name(instance, "inst"));
        EXPECT_EQ(0, bx_node_set_name(clone, "inst_out"));
        // The clone stands for out seen through the instance, and sits at the same place 0 in
        // output_clones as out does in outputs; "inst.out" resolves to it.
        clone->master = out;
        clone->instance = instance;
        instance->instance_part.class_ = inner.get();
        instance->instance_part.output_clones = bx::test::owned_list<_bx_node_structure>({clone});
        instance->instance_part.clone_count = 1;
    }
    ~instance_fixture()
    {
        instance->instance_part.class_ = nullptr;  // not registered in the class's instance list
        clone->master = nullptr;
    }
};

TEST(NetParser, LookupNodeResolvesThroughInstances)
{
    instance_fixture f;
    struct Case {
        const char* name;
        bool found;
        std::vector<std::string> messages;
    } const cases[] = {
        {"inst.out", true, {}},
        {"inst", true, {}},
        {"inst.in", false, {"node `in' is not an output node in class `Inner'"}},
        {"inst.nothing", false, {"class `Inner' has no node named `nothing'"}},
        {"nothing.out", false, {"class `Outer' has no node named `nothing'"}},
        {"inst_out.x", false, {"node `inst_out' is not an instance node in class `Outer'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<parse_message> messages;
        _bx_parse_data record;
        ASSERT_EQ(0, _bx_initialize_parse_data(&record, nullptr, "", collect_message, &messages));
        std::string name = c.name;
        // Lookup gets a writable buffer, and the check after it requires the name to come back
        // unchanged.
        _bx_node_structure* node = _bx_lookup_node(f.outer.get(), name.data(), &record);
        EXPECT_EQ(c.name, name) << "the name is restored";
        EXPECT_EQ(c.found, node != nullptr);
        EXPECT_EQ(c.found ? bx_error_none : bx_error_parse, bx_error_code());
        if (std::string(c.name) == "inst.out") {
            EXPECT_EQ(f.clone, node);
        }
        std::vector<std::string> texts;
        for (const auto& m : messages) texts.push_back(m.text);
        EXPECT_EQ(c.messages, texts);
        // Each failed lookup counts one error per message, and the found cases count none.
        EXPECT_EQ(c.messages.size(), record.error_count);
        _bx_free_parse_data(&record);
    }
}

TEST(NetParser, ClassesRefuseDottedNodeNames)
{
    domain_ptr class_(bx_new_domain());
    class_->class_collection = bx::test::fake_collection;
    std::vector<parse_message> messages;
    _bx_parse_data record;
    ASSERT_EQ(0, _bx_initialize_parse_data(&record, nullptr, "node I1.X {}", collect_message, &messages));
    record.home = class_.get();
    // The keyword "node" is read first, since the declaration parser starts after it. In a class
    // "I1.X" is refused, and offset 9 is the end of that dotted name.
    ASSERT_EQ(bx_token_name, _bx_next_token(&record));
    EXPECT_EQ(bx_error_parse, _bx_parse_node_declaration(&record));
    EXPECT_EQ((std::vector<parse_message>{{9, "name expected"}}), messages);
    _bx_free_parse_data(&record);
}

TEST(NetParser, NodeListsAreReadFromFiles)
{
    domain_ptr domain(bx_net_parse_domain_from_string("node A {} node B {} node C.D {}", nullptr, nullptr));
    ASSERT_NE(nullptr, domain);
    bx_node_t a = bx_domain_get_node_by_name(domain.get(), "A");
    bx_node_t b = bx_domain_get_node_by_name(domain.get(), "B");
    bx_node_t cd = bx_domain_get_node_by_name(domain.get(), "C.D");

    temporary_file names("A B % comment\nA C.D B A A A A");  // longer than the node count: the array grows
    std::vector<parse_message> messages;
    // Nine names against three nodes make the array grow. The result ends with nullptr, hence the
    // ten entries compared.
    bx_node_t* nodes = bx_domain_parse_nodes(domain.get(), names.path.c_str(), collect_message, &messages);
    ASSERT_NE(nullptr, nodes);
    EXPECT_EQ((std::vector<bx_node_t>{a, b, a, cd, b, a, a, a, a, nullptr}),
              std::vector<bx_node_t>(nodes, nodes + 10));
    std::free(nodes);

    struct Case {
        const char* text;
        parse_message message;
    } const bad[] = {
        {"A\nX", {2, "node `X' not found"}},
        {"A (", {1, "node name expected"}},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.text);
        temporary_file file(c.text);
        messages.clear();
        stale_error_code();
        EXPECT_EQ(nullptr, bx_domain_parse_nodes(domain.get(), file.path.c_str(), collect_message, &messages));
        EXPECT_EQ(bx_error_parse, bx_error_code());
        EXPECT_EQ(std::vector<parse_message>{c.message}, messages);
    }
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_parse_nodes(domain.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_parse_nodes(nullptr, names.path.c_str(), nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_class_parse_nodes(nullptr, names.path.c_str(), nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_parse_nodes(domain.get(), "/nonexistent/names", nullptr, nullptr));
    EXPECT_EQ(bx_error_io, bx_error_code());

    temporary_file empty("");
    // An empty file gives an array holding only the terminating nullptr.
    nodes = bx_domain_parse_nodes(domain.get(), empty.path.c_str(), nullptr, nullptr);
    ASSERT_NE(nullptr, nodes);
    EXPECT_EQ(nullptr, nodes[0]);
    std::free(nodes);
}

}  // namespace
