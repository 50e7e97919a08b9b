// tests/files/net_potential_test.cpp: potential declarations of NET texts:
// links, parent order and the tables they make (conditional, policy,
// utility, CG and chain-graph tables), table data in the flat and nested
// forms with CG records, models, experience and fading tables; every
// message of an invalid declaration with its code; potentials read into a
// class; the nesting limit; the old dialect's state counting; and
// allocation failures that leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/files.h"
#include "support/parse_messages.h"
#include "support/parsed_domain.h"
#include "support/test_classes.h"
#include "support/test_domain.h"
#include "support/tolerances.h"

namespace {

using bx::test::collect_message;
using bx::test::domain_ptr;
using bx::test::parse_message;

using parsed = bx::test::parsed_domain;
using bx::test::parse_net_file;
using bx::test::parse_net_string;

std::vector<std::string> texts_of(const std::vector<parse_message>& messages)
{
    std::vector<std::string> texts;
    for (const parse_message& m : messages) texts.push_back(m.text);
    return texts;
}

std::vector<double> data_of(bx_table_t table)
{
    const bx_number_t* data = bx_table_get_data(table);
    return std::vector<double>(data, data + bx_table_get_size(table));
}

std::vector<double> numbers(std::initializer_list<double> values)
{
    std::vector<double> result;
    for (double v : values) result.push_back(double(bx_number_t(v)));
    return result;
}

std::vector<bx_node_t> nodes_of(bx_node_t* list)
{
    std::vector<bx_node_t> nodes;
    for (; *list; ++list) nodes.push_back(*list);
    return nodes;
}

std::string text_of(bx_expression_t expression)
{
    if (!expression) return "";
    char* text = bx_expression_to_string(expression);
    std::string result = text;
    std::free(text);
    return result;
}

const char* const two_states = "states = (\"no\" \"yes\");";

std::string node(const char* name, const char* body = two_states)
{
    return std::string("node ") + name + " { " + body + " }\n";
}

// ---------------------------------------------------------------------------
// Tables and data

// A -> C <- B, two states each. Flat data lists the configurations in index
// order, C fastest; the nested form has one level per node, A outermost.
TEST(NetPotential, FlatAndNestedDataFillTheSameTable)
{
    const std::string nodes = node("A") + node("B") + node("C");
    const char* forms[] = {"data = (1 2 3 4 5 6 7 8);", "data = (((1 2) (3 4)) ((5 6) (7 8)));"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        parsed p = parse_net_string(nodes + "potential (C | A B) { " + form + " }");
        ASSERT_TRUE(p.domain) << p.code;
        EXPECT_TRUE(p.messages.empty());
        bx_table_t table = bx_node_get_table(p.node("C"));
        EXPECT_EQ((std::vector<bx_node_t>{p.node("A"), p.node("B"), p.node("C")}), nodes_of(bx_table_get_nodes(table)));
        EXPECT_EQ(numbers({1, 2, 3, 4, 5, 6, 7, 8}), data_of(table));
        size_t a0_b1_c0[] = {0, 1, 0};
        EXPECT_EQ(2, bx_table_get_index_from_configuration(table, a0_b1_c0)) << "the third number";
        EXPECT_EQ(p.node("C"), table->owner);
        EXPECT_EQ(bx_table_role_node, table->role);
    }
}

TEST(NetPotential, TheChildTakesItsParentsInTheOrderWritten)
{
    parsed p = parse_net_string(node("A") + node("B") + node("C") + "potential (C | B A) { data = (((1 0) (0 1)) ((0.5 0.5) (0.2 0.8))); }");
    ASSERT_TRUE(p.domain);
    bx_node_t a = p.node("A"), b = p.node("B"), c = p.node("C");
    EXPECT_EQ((std::vector<bx_node_t>{b, a}), nodes_of(bx_node_get_parents(c)));
    EXPECT_EQ((std::vector<bx_node_t>{b, a, c}), nodes_of(bx_table_get_nodes(bx_node_get_table(c))));
    EXPECT_EQ((std::vector<bx_node_t>{c}), nodes_of(bx_node_get_children(a)));
    ASSERT_EQ(0, bx_domain_compile(p.domain.get()));
    // P(B = yes) = P(A = yes) = 0.5 (tables of A and B made on demand: uniform after normalization).
    EXPECT_NEAR((0 + 1 + 0.5 + 0.8) / 4, bx_node_get_belief(c, 1), 1e-6);
}

// X continuous with a discrete parent D and a continuous parent Y.
TEST(NetPotential, CGRecordsGiveMeansCoefficientsAndVariances)
{
    const std::string nodes = node("D") + "continuous node X {}\ncontinuous node Y {}\n";
    parsed p = parse_net_string(nodes +
                            "potential (X | D Y) { data = ( normal ( 1 + 2 * Y, 0.5 ) normal ( -Y + 2 - 3, 1 ) ); }");
    ASSERT_TRUE(p.domain) << p.code;
    bx_node_t d = p.node("D"), x = p.node("X"), y = p.node("Y");
    bx_table_t table = bx_node_get_table(x);
    EXPECT_EQ((std::vector<bx_node_t>{d, x, y}), nodes_of(bx_table_get_nodes(table)));
    EXPECT_EQ(1, bx_node_get_alpha(x, 0));
    EXPECT_EQ(2, bx_node_get_beta(x, y, 0));
    EXPECT_EQ(0.5, bx_node_get_gamma(x, 0));
    EXPECT_EQ(-1, bx_node_get_alpha(x, 1));
    EXPECT_EQ(-1, bx_node_get_beta(x, y, 1));
    EXPECT_EQ(1, bx_node_get_gamma(x, 1));
    EXPECT_EQ(bx_cg_status_head, table->cg_statuses[0]);
    EXPECT_EQ(bx_cg_status_tail, table->cg_statuses[1]);

    // Terms for one node add up; a term naming the child is dropped with a
    // counted message.
    parsed twice = parse_net_string(nodes + "potential (X | D Y) { data = ( normal ( Y + Y, 1 ) normal ( X + 3, 2 ) ); }");
    EXPECT_FALSE(twice.domain);
    EXPECT_EQ(bx_error_parse, twice.code);
    EXPECT_EQ(std::vector<std::string>{"node `X' is not part of the table"}, texts_of(twice.messages));

    // Without discrete parents: one record, with or without parentheses;
    // with two discrete parents the nested form.
    const std::string more = node("D") + node("E") + "continuous node X {}\ncontinuous node Y {}\n";
    parsed single = parse_net_string(more + "potential (X) { data = normal (4, 2); }\npotential (Y) { data = (normal (5, 3)); }");
    ASSERT_TRUE(single.domain);
    EXPECT_EQ(4, bx_node_get_alpha(single.node("X"), 0));
    EXPECT_EQ(3, bx_node_get_gamma(single.node("Y"), 0));
    parsed nested = parse_net_string(more + "potential (X | D E) { data = ((normal (1, 1) normal (2, 1)) (normal (3, 1) normal (4, 1))); }");
    ASSERT_TRUE(nested.domain);
    EXPECT_EQ(3, bx_node_get_alpha(nested.node("X"), 2));
}

TEST(NetPotential, UtilityDecisionAndFunctionNodes)
{
    parsed p = parse_net_string(node("A") + "decision D { " + two_states + " }\nutility U {}\nutility V {}\nfunction F {}\n" +
                            "potential (D | A) {}\n"
                            "potential (U | A D) { data = ((1 -2) (3 4)); }\n"
                            "potential (V) { data = 7; }\n"
                            "potential (F | A) { model_nodes = (); model_data = (A + 1); }\n");
    ASSERT_TRUE(p.domain) << p.code;
    EXPECT_EQ(std::vector<std::string>{"warning: no potential data specified"}, texts_of(p.messages));
    bx_node_t a = p.node("A"), d = p.node("D"), u = p.node("U"), f = p.node("F");
    EXPECT_EQ((std::vector<bx_node_t>{a}), nodes_of(bx_node_get_parents(d)));
    EXPECT_EQ((std::vector<bx_node_t>{a, d}), nodes_of(bx_node_get_table(d)->nodes));
    EXPECT_EQ((std::vector<bx_node_t>{a, d}), nodes_of(bx_node_get_table(u)->nodes));
    EXPECT_EQ(bx_table_kind_utility, bx_node_get_table(u)->kind);
    EXPECT_EQ(numbers({1, -2, 3, 4}), data_of(bx_node_get_table(u)));
    EXPECT_EQ(numbers({7}), data_of(bx_node_get_table(p.node("V"))));
    EXPECT_EQ(nullptr, f->table);
    EXPECT_EQ((std::vector<bx_node_t>{a}), nodes_of(bx_node_get_parents(f)));
    EXPECT_EQ("A + 1", text_of(bx_model_get_expression(bx_node_get_model(f), 0)));

    // A decision node's links come from its potential: without one, none.
    parsed bare = parse_net_string("decision D {}\npotential (D) {}");
    ASSERT_TRUE(bare.domain);
    EXPECT_EQ(0u, _bx_node_list_length(_bx_node_parents(bare.node("D"))));
}

// A chain-graph component: children A and B of parent P share one table.
TEST(NetPotential, SeveralChildrenMakeAChainGraphPotential)
{
    parsed p = parse_net_string(node("P") + node("A") + node("B") + "potential (A B | P) { data = (1 2 3 4 5 6 7 8); }");
    ASSERT_TRUE(p.domain) << p.code;
    bx_node_t a = p.node("A"), b = p.node("B"), parent = p.node("P");
    EXPECT_EQ((std::vector<bx_node_t>{parent}), nodes_of(bx_node_get_parents(a)));
    EXPECT_EQ((std::vector<bx_node_t>{parent}), nodes_of(bx_node_get_parents(b)));
    ASSERT_NE(nullptr, a->chain_block);
    EXPECT_EQ(a->chain_block, b->chain_block);
    bx_table_t joint = a->chain_block->potentials[0];
    EXPECT_EQ((std::vector<bx_node_t>{parent, a, b}), nodes_of(joint->nodes));
    EXPECT_EQ(numbers({1, 2, 3, 4, 5, 6, 7, 8}), data_of(joint));
    EXPECT_EQ(nullptr, a->table) << "the joint table is no node's own";
}

TEST(NetPotential, ModelsWithTheirExpressionsAndSamples)
{
    const std::string nodes = node("A", "states = (\"a\" \"b\" \"c\");") + node("B") + node("C");
    parsed p = parse_net_string(nodes + "potential (C | A B) { model_nodes = (A); model_data = ( Distribution (1, 2), , "
                                    "if (B == \"yes\", Distribution (1, 0), Distribution (0, 1)) ); "
                                    "samples_per_interval = 10; }");
    ASSERT_TRUE(p.domain) << p.code;
    bx_model_t model = bx_node_get_model(p.node("C"));
    ASSERT_NE(nullptr, model);
    EXPECT_EQ((std::vector<bx_node_t>{p.node("A")}), nodes_of(bx_model_get_nodes(model)));
    EXPECT_EQ(3u, bx_model_get_size(model));
    EXPECT_EQ("Distribution (1, 2)", text_of(bx_model_get_expression(model, 0)));
    EXPECT_EQ(nullptr, bx_model_get_expression(model, 1)) << "the empty entry";
    EXPECT_EQ("if (B == \"yes\", Distribution (1, 0), Distribution (0, 1))", text_of(bx_model_get_expression(model, 2)));
    EXPECT_EQ(10u, bx_model_get_number_of_samples_per_interval(model));
    EXPECT_EQ(1, model->changed) << "no table given: it is to be generated";

    // Data given with the model: the table stands for the generated one.
    parsed with_data = parse_net_string(node("A") + node("C") +
                                    "potential (C | A) { model_nodes = (); model_data = (Distribution (1, 3)); "
                                    "data = (0.25 0.75 0.25 0.75); }");
    ASSERT_TRUE(with_data.domain);
    EXPECT_EQ(0, bx_node_get_model(with_data.node("C"))->changed);
}

TEST(NetPotential, ExperienceAndFadingTables)
{
    parsed p = parse_net_string(node("A") + node("B") + node("C") + "continuous node X {}\n" +
                            "potential (C | A B) { data = (((0.5 0.5) (0.5 0.5)) ((0.5 0.5) (0.5 0.5))); "
                            "experience = ((3 4) (0 -1)); fading = (1 0.5 0.25 1); }\n"
                            "potential (X | A) { experience = (2 5); }");
    ASSERT_TRUE(p.domain) << p.code;
    bx_node_t c = p.node("C");
    ASSERT_EQ(1, bx_node_has_experience_table(c));
    EXPECT_EQ((std::vector<bx_node_t>{p.node("A"), p.node("B")}), nodes_of(c->experience_table->nodes));
    EXPECT_EQ(numbers({3, 4, 0, -1}), data_of(c->experience_table));
    EXPECT_EQ(numbers({1, 0.5, 0.25, 1}), data_of(c->fading_table));
    EXPECT_EQ(numbers({2, 5}), data_of(p.node("X")->experience_table));
    EXPECT_EQ((std::vector<bx_node_t>{p.node("A")}), nodes_of(p.node("X")->experience_table->nodes));
}

TEST(NetPotential, NegativeProbabilitiesFailFlatAndWarnNested)
{
    const std::string nodes = node("A") + node("B") + node("C");
    parsed flat = parse_net_string(nodes + "potential (C | A B) { data = (1 -2 3 4 5 6 7 8); }");
    EXPECT_FALSE(flat.domain);
    EXPECT_EQ(bx_error_parse, flat.code);
    EXPECT_EQ(std::vector<std::string>{"-2 must be nonnegative"}, texts_of(flat.messages));

    parsed nested = parse_net_string(nodes + "potential (C | A B) { data = (((1 -2) (3 4)) ((5 6) (7 8))); }");
    ASSERT_TRUE(nested.domain);
    EXPECT_EQ(std::vector<std::string>{"warning: negative value in probability potential"}, texts_of(nested.messages));
    EXPECT_EQ(numbers({1, -2, 3, 4, 5, 6, 7, 8}), data_of(bx_node_get_table(nested.node("C"))));

    // Utility, experience and fading tables take negative numbers in both forms.
    parsed learning = parse_net_string(node("A") + node("C") + "potential (C | A) { experience = (-1 2); fading = (-1 2); }");
    EXPECT_TRUE(learning.domain);
    EXPECT_TRUE(learning.messages.empty());
}

// ---------------------------------------------------------------------------
// Invalid declarations

TEST(NetPotential, InvalidDeclarationsReportTheirMessagesAndFail)
{
    const std::string abc = node("A") + node("B") + node("C");
    const std::string cg = node("D") + "continuous node X {}\ncontinuous node Y {}\n";
    const std::string influence = abc + "decision D { " + two_states + " }\nutility U {}\nfunction F {}\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> messages;
        bx_error_t code;
    };
    const Case cases[] = {
        {"no child", abc + "potential ( | A ) {}", {"empty child node list"}, bx_error_parse},
        {"comma", abc + "potential (A, B) {}", {"`|', `)', or a node name expected"}, bx_error_parse},
        {"parent token", abc + "potential (A | B, C) {}", {"`)' or a node name expected"}, bx_error_parse},
        {"unknown node", abc + "potential (Z) {}", {"node `Z' not found"}, bx_error_parse},
        {"missing parenthesis", abc + "potential A {}", {"`(' expected"}, bx_error_parse},
        {"utility parent", influence + "potential (C | U) {}", {"utility node `U' specified as parent"}, bx_error_parse},
        {"function parent", influence + "potential (C | F) {}", {"function node `F' specified as parent"},
         bx_error_parse},
        {"function node with utility parent", influence + "potential (F | U) {}",
         {"warning: no potential data specified"}, bx_error_none},
        {"decision in a chain", influence + "potential (A D) {}",
         {"undirected links may only be specified for discrete chance nodes"}, bx_error_parse},
        {"node twice", abc + "potential (C | A B A) {}", {"node `A' appears twice in potential specification"},
         bx_error_parse},
        {"child as parent", abc + "potential (C | C) {}", {"node `C' appears twice in potential specification"},
         bx_error_parse},
        {"continuous parent", cg + "potential (D | X) {}",
         {"continuous node `X' is not allowed as parent of discrete node `D'"}, bx_error_parse},
        {"parent order", cg + "potential (Y | X D) {}", {"discrete parents must appear before continuous parents"},
         bx_error_parse},
        {"decision links twice", influence + "potential (D | A) {}\npotential (D) {}",
         {"warning: no potential data specified", "links specified twice for D",
          "potential for node D must include all parents", "potential specified twice for node `D'",
          "warning: no potential data specified"},
         bx_error_parse},
        {"link outside the potential", abc + "potential (C | A) {}\npotential (C | B) {}",
         {"warning: no potential data specified",
          "the directed link B --> C should have been included in the potential for C",
          "potential for node C must include all parents", "potential specified twice for node `C'",
          "warning: no potential data specified"},
         bx_error_parse},
        {"cycle", abc + "potential (B | A) {}\npotential (A | B) {}",
         {"warning: no potential data specified", "adding the link B --> A creates a directed cycle"},
         bx_error_cyclic_network},
        {"utility twice", influence + "potential (U) { data = 1; }\npotential (U) { data = 2; }",
         {"utility potential specified twice for node `U'"}, bx_error_parse},
        {"chain cycle", abc + "potential (B | A) { data = (1 1 1 1); }\npotential (A B) {}",
         {"adding chain potential creates a directed cycle"}, bx_error_cyclic_network},
        {"field token", abc + "potential (A) { 3 }", {"`}' or an attribute name expected"}, bx_error_parse},
        {"unknown field", abc + "potential (A) { colour = \"red\"; }", {"unknown field: `colour'"}, bx_error_parse},
        {"no equals", abc + "potential (A) { data (1 1); }", {"`=' expected"}, bx_error_parse},
        {"no semicolon", abc + "potential (A) { data = (1 1) }", {"`;' expected"}, bx_error_parse},
        {"function data", influence + "potential (F) { data = 1; }",
         {"`data' attribute is not allowed for function nodes"}, bx_error_parse},
        {"chain model", abc + "potential (A B) { model_nodes = (); }",
         {"models cannot be specified for chain graph potentials"}, bx_error_parse},
        {"model nodes twice", abc + "potential (C | A) { model_nodes = (); model_nodes = (A); }",
         {"`model_nodes' attribute specified twice"}, bx_error_parse},
        {"continuous model", cg + "potential (X) { model_nodes = (); }",
         {"models can only be specified for discrete, utility, and function nodes"}, bx_error_parse},
        {"model node twice", abc + "potential (C | A) { model_nodes = (A A); }",
         {"node `A' appears twice in `model_nodes' attribute"}, bx_error_parse},
        {"model node not a parent", abc + "potential (C | A) { model_nodes = (B A); }",
         {"node `B' is not a parent of node `C'"}, bx_error_parse},
        {"continuous model node", cg + "function F {}\npotential (F | X) { model_nodes = (X); }",
         {"the `model_nodes' attribute must contain discrete nodes only"}, bx_error_parse},
        {"model data first", abc + "potential (C | A) { model_data = (1, 2); }",
         {"`model_nodes' attribute has not been specified"}, bx_error_parse},
        {"model data twice", abc + "potential (C | A) { model_nodes = (); model_data = (1); model_data = (2); }",
         {"`model_data' attribute specified twice"}, bx_error_parse},
        {"model data count", abc + "potential (C | A) { model_nodes = (A); model_data = (1, 2, 3); }",
         {"`)' expected"}, bx_error_parse},
        {"model data too short", abc + "potential (C | A) { model_nodes = (A); model_data = (1); }",
         {"`,' expected"}, bx_error_parse},
        {"model expression names a stranger", abc + "potential (C | A) { model_nodes = (); model_data = (B); }",
         {"API error: invalid_expression"}, bx_error_invalid_expression},
        {"model expression syntax", abc + "potential (C | A) { model_nodes = (); model_data = (1 +); }", {},
         bx_error_syntax},
        {"samples first", abc + "potential (C) { samples_per_interval = 3; }",
         {"`model_nodes' attribute has not been specified"}, bx_error_parse},
        {"fractional samples", abc + "potential (C) { model_nodes = (); samples_per_interval = 2.5; }",
         {"`samples_per_interval' must be a positive integer"}, bx_error_parse},
        {"no samples", abc + "potential (C) { model_nodes = (); samples_per_interval = 0; }",
         {"`samples_per_interval' must be a positive integer"}, bx_error_parse},
        {"too many samples", abc + "potential (C) { model_nodes = (); samples_per_interval = 4294967296; }",
         {"`samples_per_interval' must be a positive integer"}, bx_error_parse},
        {"samples word", abc + "potential (C) { model_nodes = (); samples_per_interval = many; }",
         {"number expected"}, bx_error_parse},
        {"chain experience", abc + "potential (A B) { experience = 1; }",
         {"experience data cannot be specified for chain graph potentials"}, bx_error_parse},
        {"decision experience", influence + "potential (D) { experience = 1; }",
         {"experience data can only be specified for chance nodes"}, bx_error_parse},
        {"experience twice", abc + "potential (C) { experience = 1; experience = 2; }",
         {"`experience' attribute specified twice"}, bx_error_parse},
        {"chain fading", abc + "potential (A B) { fading = 1; }",
         {"fading data cannot be specified for chain graph potentials"}, bx_error_parse},
        {"continuous fading", cg + "potential (X) { fading = 1; }",
         {"fading data can only be specified for discrete chance nodes"}, bx_error_parse},
        {"fading twice", abc + "potential (C) { fading = 1; fading = 1; }", {"`fading' attribute specified twice"},
         bx_error_parse},
        // An infinite experience count, in the nested and the flat form (in
        // the single-precision build, any count beyond the float range).
        {"infinite experience", abc + "potential (C | A B) { experience = ((1 +INF) (2 3)); }",
         {"experience counts must be finite"}, bx_error_parse},
        {"infinite flat experience", abc + "potential (C | A) { experience = (1e309 2); }",
         {"experience counts must be finite"}, bx_error_parse},
        {"experience beyond the float range", abc + "potential (C | A) { experience = (1e39 2); }",
         bx::test::kSinglePrecision ? std::vector<std::string>{"experience counts must be finite"}
                                    : std::vector<std::string>{},
         bx::test::kSinglePrecision ? bx_error_parse : bx_error_none},
        {"data word", abc + "potential (C | A) { data = (0.5 x); }", {"number expected"}, bx_error_parse},
        {"data short", abc + "potential (C | A) { data = (0.5 0.5 0.5); }", {"number expected"}, bx_error_parse},
        {"data long", abc + "potential (C) { data = (0.5 0.5 0.5); }", {"`)' expected"}, bx_error_parse},
        {"nested short", abc + "potential (C | A B) { data = (((1 2) (3 4)) ((5 6))); }", {"`(' expected"},
         bx_error_parse},
        {"nested word", abc + "potential (C | A B) { data = (((1 2) (3 4)) ((5 6) (7 x))); }", {"number expected"},
         bx_error_parse},
        {"normal keyword", cg + "potential (X) { data = gauss (1, 1); }", {"the keyword `normal' was expected"},
         bx_error_parse},
        {"mean separator", cg + "potential (X | Y) { data = normal (1 Y, 1); }", {"expected one of: ,+-"},
         bx_error_parse},
        {"mean term", cg + "potential (X | Y) { data = normal (*, 1); }",
         {"<number> or <node name> expected in mean value expression"}, bx_error_parse},
        {"coefficient without node", cg + "potential (X | Y) { data = normal (2 * 3, 1); }",
         {"<number> or <node name> expected in mean value expression"}, bx_error_parse},
        {"mean names a stranger", cg + "potential (X) { data = normal (Z, 1); }", {"node `Z' not found"},
         bx_error_parse},
        {"variance word", cg + "potential (X) { data = normal (1, v); }", {"variance (a nonnegative <number>) expected"},
         bx_error_parse},
        {"negative variance", cg + "potential (X) { data = normal (1, -1); }", {"variance must be nonnegative"},
         bx_error_parse},
        {"NaN variance", cg + "potential (X) { data = normal (1, +NAN); }", {"variance must be nonnegative"},
         bx_error_parse},
        {"NaN variance of a second record", cg + "potential (X | D) { data = (normal (1, 1) normal (0, -NAN)); }",
         {"variance must be nonnegative"}, bx_error_parse},
        {"record end", cg + "potential (X) { data = normal (1, 1; }", {"`)' expected"}, bx_error_parse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parsed p = parse_net_string(c.text);
        EXPECT_EQ(c.messages, texts_of(p.messages));
        EXPECT_EQ(c.code, p.code);
        EXPECT_EQ(c.code == bx_error_none, p.domain != nullptr) << "a failed parse leaves no domain";
    }
}

// A ring of nodes R0 .. R(n-1) whose potentials (Ri | R(i-1)), and (R0 |
// R(n-1)) when closed, come in the given order of i, followed by a chain
// S0 -> S1 -> S2 that has nothing to do with the ring. Each potential has
// data, so that a valid text gives no message.
std::string ring_text(size_t n, const std::vector<size_t>& order, bool closed)
{
    std::string text;
    for (size_t i = 0; i < n; ++i) text += node(("R" + std::to_string(i)).c_str());
    for (const char* name : {"S0", "S1", "S2"}) text += node(name);
    for (size_t i : order) {
        if (i == 0 && !closed)
            text += "potential (R0) { data = (0.5 0.5); }\n";
        else
            text += "potential (R" + std::to_string(i) + " | R" + std::to_string((i + n - 1) % n) +
                    ") { data = ((0.5 0.5) (0.5 0.5)); }\n";
    }
    text += "potential (S0) { data = (0.5 0.5); }\n";
    text += "potential (S1 | S0) { data = ((0.5 0.5) (0.5 0.5)); }\n";
    text += "potential (S2 | S1) { data = ((0.5 0.5) (0.5 0.5)); }\n";
    return text;
}

// A cycle closed by links in any order is reported as it is read: the link
// that closes it (the ring's link read last) is named, at the end of its
// potential's node list (the offset in a string, the line in a file), and
// the parse fails with cyclic_network, whether the ring is short or so long
// that its links are tested only with the whole graph. Without the closing
// link, every order reads the ring with its links.
TEST(NetPotential, CyclesAreFoundInAnyOrderOfThePotentials)
{
    for (size_t n : {size_t{3}, size_t{1200}}) {
        std::vector<size_t> forward, backward, odd_first, halves;
        for (size_t i = 0; i < n; ++i) forward.push_back(i);
        backward.assign(forward.rbegin(), forward.rend());
        for (size_t i = 1; i < n; i += 2) odd_first.push_back(i);
        for (size_t i = 0; i < n; i += 2) odd_first.push_back(i);
        for (size_t i = n / 2; i < n; ++i) halves.push_back(i);
        for (size_t i = 0; i < n / 2; ++i) halves.push_back(i);
        const std::pair<const char*, const std::vector<size_t>*> orders[] = {
            {"forward", &forward}, {"backward", &backward}, {"odd first", &odd_first}, {"halves", &halves}};
        for (auto [name, order] : orders) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(n) + " nodes");
            const std::string text = ring_text(n, *order, /*closed=*/true);
            // The ring's last potential holds the closing link.
            const size_t child = order->back(), parent = (child + n - 1) % n;
            const std::string list =
                "potential (R" + std::to_string(child) + " | R" + std::to_string(parent) + ")";
            const std::string message = "adding the link R" + std::to_string(parent) + " --> R" +
                                        std::to_string(child) + " creates a directed cycle";
            const size_t offset = text.find(list) + list.size();
            const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));

            parsed from_string = parse_net_string(text);
            EXPECT_EQ(bx_error_cyclic_network, from_string.code);
            EXPECT_EQ(nullptr, from_string.domain);
            EXPECT_EQ((std::vector<parse_message>{{offset, message}}), from_string.messages);
            parsed from_file = parse_net_file(text);
            EXPECT_EQ(bx_error_cyclic_network, from_file.code);
            EXPECT_EQ((std::vector<parse_message>{{line, message}}), from_file.messages);

            parsed open = parse_net_string(ring_text(n, *order, /*closed=*/false));
            ASSERT_EQ(bx_error_none, open.code);
            EXPECT_TRUE(open.messages.empty());
            for (size_t i = 1; i < n; ++i) {
                bx_node_t node = bx_domain_get_node_by_name(open.domain.get(), ("R" + std::to_string(i)).c_str());
                bx_node_t previous =
                    bx_domain_get_node_by_name(open.domain.get(), ("R" + std::to_string(i - 1)).c_str());
                ASSERT_EQ((std::vector<bx_node_t>{previous}), nodes_of(bx_node_get_parents(node)));
            }
        }
    }
}

// The line of a string offset, as a file of that text reports it.
size_t line_at(const std::string& text, size_t offset)
{
    return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Messages of a text that follows a prefix, as they stand after another
// prefix: the offsets (or lines) moved by the difference of the prefixes.
std::vector<parse_message> moved(std::vector<parse_message> messages, size_t from, size_t to)
{
    for (parse_message& m : messages) m.position = m.position - from + to;
    return messages;
}

// Reading ends at the first link that closes a cycle, also when only the
// test of the whole graph finds it (the ring's closing link is left to it):
// the handler gets the cycle at that link and nothing about the text after
// it, whatever fault that text holds; reading a file, likewise at the
// link's line. Without the closing link the ring's links are left to that
// test all the same, and the later faults reach the handler as they would
// after a short ring: the same messages, in order, each at its own position.
TEST(NetPotential, ReadingEndsAtTheFirstLinkThatClosesACycle)
{
    const size_t n = 1200;
    std::vector<size_t> forward;
    for (size_t i = 0; i < n; ++i) forward.push_back(i);
    // In the open ring the link R(n/2 - 1) -> R(n/2) is read last, between
    // two long chains, and left untested.
    std::vector<size_t> halves;
    for (size_t i = n / 2; i < n; ++i) halves.push_back(i);
    for (size_t i = 0; i < n / 2; ++i) halves.push_back(i);
    const std::string ring = ring_text(n, forward, /*closed=*/true);
    const std::string open = ring_text(n, halves, /*closed=*/false);
    const std::string short_open = ring_text(3, {0, 1, 2}, /*closed=*/false);
    const std::string closing = "potential (R" + std::to_string(n - 1) + " | R" + std::to_string(n - 2) + ")";
    const std::string message =
        "adding the link R" + std::to_string(n - 2) + " --> R" + std::to_string(n - 1) + " creates a directed cycle";
    const size_t offset = ring.find(closing) + closing.size();
    const std::string t_node = node("T");
    struct Case {
        const char* name;
        std::string after;
    } const cases[] = {
        // S0 -> S2 -> S0 would be found by its own link's test at once.
        {"a short cycle", "potential (S0 | S2) { data = ((0.5 0.5) (0.5 0.5)); }\n"},
        {"a chain potential that closes a cycle", "potential (S0 S2) {}\n"},
        {"a syntax error", "potential (S0 { }\n"},
        {"an unknown parent", "potential (S0 | Nowhere) {}\n"},
        {"a second potential", "potential (S1 | S0) { data = ((1 0) (0 1)); }\n"},
        {"a link outside its potential", "potential (S2 | S0) {}\n"},
        {"a warning", t_node + "potential (T) {}\n"},
        {"a refused number", t_node + "potential (T) { data = (-1 2); }\n"},
        {"an unended string", "node T { label = \"unended\n}\n"},
        {"a character out of place", "node T { states = (\"a\" \"b\"); } $\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        parsed from_string = parse_net_string(ring + k.after);
        EXPECT_EQ(bx_error_cyclic_network, from_string.code);
        EXPECT_EQ(nullptr, from_string.domain);
        EXPECT_EQ((std::vector<parse_message>{{offset, message}}), from_string.messages);
        parsed from_file = parse_net_file(ring + k.after);
        EXPECT_EQ(bx_error_cyclic_network, from_file.code);
        EXPECT_EQ((std::vector<parse_message>{{line_at(ring, offset), message}}), from_file.messages);

        parsed settled = parse_net_string(short_open + k.after);
        ASSERT_FALSE(settled.messages.empty());
        parsed unsettled = parse_net_string(open + k.after);
        EXPECT_EQ(settled.code, unsettled.code);
        EXPECT_EQ(moved(settled.messages, short_open.size(), open.size()), unsettled.messages);
        parsed settled_file = parse_net_file(short_open + k.after);
        parsed unsettled_file = parse_net_file(open + k.after);
        EXPECT_EQ(moved(settled_file.messages, line_at(short_open, short_open.size()), line_at(open, open.size())),
                  unsettled_file.messages);
    }
}

// Two chains A and B of n nodes each, joined by A(n-1) -> B0 (left
// untested when the chains are long, no cycle); a warning follows, then
// B(n-1) -> A0 closes the cycle, and a second potential for A1 follows that.
// The messages to expect: the warning, then the cycle.
std::string joined_chains(size_t n, std::vector<parse_message>* expected)
{
    std::string text;
    for (const char* chain : {"A", "B"})
        for (size_t i = 0; i < n; ++i) text += node((chain + std::to_string(i)).c_str());
    text += node("T");
    for (const char* chain : {"A", "B"})
        for (size_t i = 1; i < n; ++i)
            text += std::string("potential (") + chain + std::to_string(i) + " | " + chain + std::to_string(i - 1) +
                    ") { data = ((0.5 0.5) (0.5 0.5)); }\n";
    const std::string join = "potential (B0 | A" + std::to_string(n - 1) + ") { data = ((0.5 0.5) (0.5 0.5)); }\n";
    const std::string warning = "potential (T) {}";
    const std::string closing = "potential (A0 | B" + std::to_string(n - 1) + ")";
    text += join + warning + "\n" + closing + " { data = ((0.5 0.5) (0.5 0.5)); }\n";
    text += "potential (A1 | A0) { data = ((0.5 0.5) (0.5 0.5)); }\n";
    *expected = {{text.find(warning) + warning.size(), "warning: no potential data specified"},
                 {text.find(closing) + closing.size(),
                  "adding the link B" + std::to_string(n - 1) + " --> A0 creates a directed cycle"}};
    return text;
}

// Messages read after a link that is left untested, but before the link
// that closes a cycle, reach the handler before the cycle, as they do when
// every link is tested alone. A failed allocation never puts other
// messages before the cycle: a message that cannot be held fails the reading
// for want of memory, unless it lies past the cycle.
TEST(NetPotential, MessagesBeforeTheClosingLinkAreDelivered)
{
    std::vector<parse_message> expected;
    parsed p = parse_net_string(joined_chains(300, &expected));
    EXPECT_EQ(bx_error_cyclic_network, p.code);
    EXPECT_EQ(expected, p.messages);

    const std::string text = joined_chains(80, &expected);
    for (long n = 0;; ++n) {
        std::vector<parse_message> messages;
        bx::detail::fail_allocation_after(n, /*persistent=*/false);
        bx_domain_t domain = bx_net_parse_domain_from_string(text.c_str(), collect_message, &messages);
        const bx_error_t code = bx_error_code();
        const bool injected = bx::detail::allocation_failure_injected();
        bx::detail::fail_allocation_after(-1);
        ASSERT_EQ(nullptr, domain);
        if (code == bx_error_cyclic_network) EXPECT_EQ(expected, messages) << "after " << n << " allocations";
        else ASSERT_EQ(bx_error_no_memory, code) << "after " << n << " allocations";
        if (!injected) break;
    }
}

// A class reads its potentials with the same reader: the cycle closed by a
// long ring is all that a fault after it in the class leaves to be said.
TEST(NetPotential, AClassReadingEndsAtItsFirstCycle)
{
    const size_t n = 1200;
    std::vector<size_t> forward;
    for (size_t i = 0; i < n; ++i) forward.push_back(i);
    const std::string ring = "class C {\n" + ring_text(n, forward, /*closed=*/true);
    const std::string closing = "potential (R" + std::to_string(n - 1) + " | R" + std::to_string(n - 2) + ")";
    bx::test::temporary_file file(ring + "potential (S1 | S0) { data = ((1 0) (0 1)); }\npotential (S0 { }\n}\n");
    bx::test::collection_ptr collection = bx::test::new_collection();
    std::vector<parse_message> messages;
    EXPECT_EQ(bx_error_cyclic_network,
              bx_net_parse_classes(file.path.c_str(), collection.get(), nullptr, collect_message, &messages));
    EXPECT_EQ((std::vector<parse_message>{
                  {line_at(ring, ring.find(closing)), "adding the link R" + std::to_string(n - 2) + " --> R" +
                                                          std::to_string(n - 1) + " creates a directed cycle"}}),
              messages);
    EXPECT_EQ(nullptr, bx_cc_get_members(collection.get())[0]) << "the class is deleted again";
}

// CG parameters must be finite, as the setters require: an infinite
// variance, and a mean whose constant or coefficient is beyond the range of
// a double (a literal such as 1E+999, terms that add up beyond it, or NaN
// from infinities that cancel), are counted and fail the parse, in the flat
// and the nested form and in a class. In a mean a word is a node name, so
// INF there names a node; a variance takes the number words. The numbers
// are doubles in both builds: 1E+300 reads in the single build too.
TEST(NetPotential, CgParametersMustBeFinite)
{
    const std::string cg = node("D") + node("E") + "continuous node X {}\ncontinuous node Y {}\n";
    struct Case {
        const char* name;
        std::string potential;
        std::vector<std::string> messages;
    };
    const char* const variance = "variance must be finite";
    const char* const mean = "mean value must be finite";
    const char* const coefficient = "coefficient of `Y' must be finite";
    const Case cases[] = {
        {"+INF variance", "potential (X) { data = normal (0, +INF); }", {variance}},
        {"+infinity variance", "potential (X) { data = normal (0, +infinity); }", {variance}},
        {"overflowing variance", "potential (X) { data = normal (0, 1E+999); }", {variance}},
        {"-INF variance", "potential (X) { data = normal (0, -INF); }", {"variance must be nonnegative"}},
        {"INF word as variance", "potential (X) { data = normal (0, INF); }",
         {"variance (a nonnegative <number>) expected"}},
        {"overflowing mean", "potential (X) { data = normal (1E+999, 1); }", {mean}},
        {"overflowing negative mean", "potential (X) { data = normal (-1E+999, 1); }", {mean}},
        {"mean that adds up beyond the range", "potential (X) { data = normal (1E+308 + 1E+308, 1); }", {mean}},
        {"NaN mean from infinities", "potential (X) { data = normal (1E+999 - 1E+999, 1); }", {mean}},
        {"INF word in a mean", "potential (X) { data = normal (+INF, 1); }", {"node `INF' not found"}},
        {"overflowing coefficient", "potential (X | Y) { data = normal (1E+999 * Y, 1); }", {coefficient}},
        {"overflowing negative coefficient", "potential (X | Y) { data = normal (1 - 1E+999 * Y, 1); }",
         {coefficient}},
        {"coefficients that add up beyond the range",
         "potential (X | Y) { data = normal (Y + 1E+308 * Y + 1E+308 * Y, 1); }", {coefficient}},
        {"NaN coefficient from infinities", "potential (X | Y) { data = normal (1E+999 * Y - 1E+999 * Y, 1); }",
         {coefficient}},
        {"each number of a second flat record", "potential (X | D Y) { data = (normal (1, 1) normal (1E+999 * Y + "
                                                "1E+999, 1E+999)); }",
         {mean, coefficient, variance}},
        {"nested record", "potential (X | D E Y) { data = ((normal (0, 1) normal (0, 1)) "
                          "(normal (0, 1) normal (Y, +INF))); }",
         {variance}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parsed p = parse_net_string(cg + c.potential);
        EXPECT_EQ(c.messages, texts_of(p.messages));
        EXPECT_EQ(bx_error_parse, p.code);
        EXPECT_FALSE(p.domain) << "a failed parse leaves no domain";
    }
    // The largest finite numbers read as they are, in both builds.
    parsed p = parse_net_string(cg + "potential (X | Y) { data = normal (1E+308 + 7E+307 - 1E+300 * Y, 1.7E+308); }");
    ASSERT_TRUE(p.domain) << p.code;
    EXPECT_EQ(1E+308 + 7E+307, bx_node_get_alpha(p.node("X"), 0));
    EXPECT_EQ(-1E+300, bx_node_get_beta(p.node("X"), p.node("Y"), 0));
    EXPECT_EQ(1.7E+308, bx_node_get_gamma(p.node("X"), 0));

    // A class reads its potentials with the same reader.
    for (const char* record : {"normal (1E+999, 1)", "normal (1E+999 * Y, 1)", "normal (0, +INF)"}) {
        SCOPED_TRACE(record);
        bx::test::temporary_file file(std::string("class C { continuous node X {} continuous node Y {} "
                                                  "potential (Y) { data = normal (0, 1); } potential (X | Y) { data = ") +
                                      record + "; } }\n");
        bx::test::collection_ptr collection = bx::test::new_collection();
        std::vector<parse_message> messages;
        EXPECT_EQ(bx_error_parse,
                  bx_net_parse_classes(file.path.c_str(), collection.get(), nullptr, collect_message, &messages));
        ASSERT_EQ(1u, messages.size()) << (messages.empty() ? "" : messages.back().text);
        EXPECT_NE(std::string::npos, messages[0].text.find("must be finite")) << messages[0].text;
        EXPECT_EQ(nullptr, bx_cc_get_members(collection.get())[0]) << "the class is deleted again";
    }
}

// Utilities must be finite in the number type, as CG parameters: a NaN or
// infinite utility, and a number beyond the range (beyond the float range
// in the single-precision build), makes every expected utility it reaches
// NaN or infinite. Each such entry is counted, in the flat and the nested
// form and for a utility node without parents; the parse fails.
TEST(NetPotential, UtilitiesMustBeFinite)
{
    const std::string net = node("D") + node("E") + "utility U {}\n";
    const char* const message = "utilities must be finite";
    struct Case {
        const char* name;
        std::string potential;
        size_t count;  // messages
    };
    const Case cases[] = {
        {"+NAN", "potential (U | D) { data = (+NAN 1); }", 1},
        {"+INF and -INF", "potential (U | D) { data = (-INF +INF); }", 2},
        {"beyond the range of a double", "potential (U | D) { data = (1 -1E+999); }", 1},
        {"beyond the float range", "potential (U | D) { data = (1 -1E+39); }", bx::test::kSinglePrecision ? 1u : 0u},
        {"nested", "potential (U | D E) { data = ((1 2) (+INF 4)); }", 1},
        {"no parents", "potential (U) { data = 1E+999; }", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parsed p = parse_net_string(net + c.potential);
        EXPECT_EQ(std::vector<std::string>(c.count, message), texts_of(p.messages));
        EXPECT_EQ(c.count ? bx_error_parse : bx_error_none, p.code);
        EXPECT_EQ(c.count == 0, p.domain != nullptr);
    }
    // The largest finite utilities of the number type read as they are.
    parsed p = parse_net_string(net + "potential (U | D) { data = (3.4E+38 -3.4E+38); }");
    ASSERT_TRUE(p.domain) << p.code;
    EXPECT_EQ(numbers({3.4E+38, -3.4E+38}), data_of(bx_node_get_table(p.node("U"))));
}

TEST(NetPotential, ASecondPotentialWinsAndTheParseFails)
{
    // The counted message makes the parse fail; the declaration itself goes
    // through, so that later declarations are still read and checked.
    std::vector<parse_message> messages;
    bx_domain_t domain = bx_net_parse_domain_from_string(
        (node("C") + "potential (C) { data = (1 0); }\npotential (C) { data = (0 1); }\npotential (C) { bad }").c_str(),
        collect_message, &messages);
    EXPECT_EQ(nullptr, domain);
    EXPECT_EQ((std::vector<std::string>{"potential specified twice for node `C'", "potential specified twice for node `C'",
                                        "unknown field: `bad'"}),
              texts_of(messages));
}

// ---------------------------------------------------------------------------
// Classes, nesting, the old dialect and allocation failures

// Reads one potential declaration into an existing home, as the parsers of
// domains and classes do.
bx_error_t read_potential(_bx_domain_structure* home, const char* text, std::vector<parse_message>* messages)
{
    _bx_parse_data record;
    if (_bx_initialize_parse_data(&record, nullptr, text, collect_message, messages)) return bx_error_no_memory;
    record.home = home;
    bx_error_t status = _bx_next_token(&record) == bx_token_name ? _bx_parse_potential(&record) : bx_error_parse;
    if (status == bx_error_none && record.error_count) status = bx_error_parse;
    _bx_free_parse_data(&record);
    return status;
}

TEST(NetPotential, ClassesRefuseUndirectedLinksAndInstanceNodes)
{
    bx::test::test_domain home;
    home.domain->class_collection = bx::test::fake_collection;
    bx_node_t p = home.discrete(2), a = home.discrete(2), b = home.discrete(2);
    bx_node_set_name(p, "P");
    bx_node_set_name(a, "A");
    bx_node_set_name(b, "B");
    std::vector<parse_message> messages;
    EXPECT_EQ(bx_error_parse, read_potential(home.domain, "potential (A B | P) {}", &messages));
    EXPECT_EQ((std::vector<std::string>{"undirected links are not allowed in classes",
                                        "warning: no potential data specified"}),
              texts_of(messages));
    EXPECT_NE(nullptr, a->chain_block) << "the declaration was read";

    // A child may not be a dotted name in a class.
    messages.clear();
    EXPECT_EQ(bx_error_parse, read_potential(home.domain, "potential (I.X) {}", &messages));
    EXPECT_EQ(std::vector<std::string>{"`|', `)', or a node name expected"}, texts_of(messages));

    _bx_node_structure* instance = _bx_domain_new_node(home.domain, bx_node_category_instance, bx_node_kind_none, 0);
    ASSERT_NE(nullptr, instance);
    bx_node_set_name(instance, "I");
    messages.clear();
    EXPECT_EQ(bx_error_parse, read_potential(home.domain, "potential (P | I) {}", &messages));
    EXPECT_EQ(std::vector<std::string>{"class instance node `I' found in potential specification"}, texts_of(messages));
    home.domain->class_collection = nullptr;
}

// One-state parents make tables of one configuration however many there are;
// the nested form needs a level per node, which the depth limit bounds.
TEST(NetPotential, NestedDataDeeperThanTheLimitIsRefused)
{
    for (size_t parents : {bx_parse_depth_limit - 2, bx_parse_depth_limit + 5}) {
        SCOPED_TRACE(parents);
        std::string text, list, open, close;
        for (size_t i = 0; i < parents; ++i) {
            text += "node N" + std::to_string(i) + " {}\n";
            list += " N" + std::to_string(i);
            open += "(";
            close += ")";
        }
        text += "node C {}\npotential (C |" + list + ") { data = " + open + "(0.5)" + close + "; }";
        parsed p = parse_net_string(text);
        if (parents < bx_parse_depth_limit) {
            ASSERT_TRUE(p.domain) << p.code;
            EXPECT_EQ(numbers({0.5}), data_of(bx_node_get_table(p.node("C"))));
        } else {
            EXPECT_FALSE(p.domain);
            EXPECT_EQ(bx_error_parse, p.code);
            EXPECT_EQ(std::vector<std::string>{"table data nested too deeply"}, texts_of(p.messages));
        }
    }
}

// The old dialect's nested data give a node used before its definition its
// number of states: B (no states yet) is A's parent, and three groups of
// A's two numbers give B three states.
TEST(NetPotential, CountingReaderTakesStateCountsFromTheData)
{
    bx::test::test_domain home;
    bx_node_t b = home.discrete(2), a = home.discrete(2);
    b->discrete.number_of_states = 0;
    _bx_parse_data record;
    ASSERT_EQ(0, _bx_initialize_parse_data(&record, nullptr, "((0.1 0.9) (0.2 0.8) (0.3 -0.7)) next", nullptr, nullptr));
    record.home = home.domain;
    bx_node_t list[] = {b, a, nullptr};
    _bx_table_reader reader{list, nullptr, bx_table_kind_probability, nullptr, 0, 0, 1};
    EXPECT_EQ(0, _bx_read_table_recursively(&reader, list, &record));
    EXPECT_EQ(3u, b->discrete.number_of_states);
    ASSERT_EQ(6u, reader.position);
    EXPECT_GE(reader.capacity, 6u);
    EXPECT_EQ(numbers({0.1, 0.9, 0.2, 0.8, 0.3, -0.7}), std::vector<double>(reader.data, reader.data + 6));
    EXPECT_EQ(bx_token_name, _bx_next_token(&record)) << "the reader stops after the data";
    b->discrete.number_of_states = 2;  // as the node record was made, for its free path
    _bx_free(reader.data);
    _bx_free_parse_data(&record);
}

TEST(NetPotential, AllocationFailuresLeaveNothingBehind)
{
    const std::string text = node("A") + node("B") + node("C") + "continuous node X {}\n" +
                             "potential (C | A B) { data = (((1 2) (3 4)) ((5 6) (7 8))); model_nodes = (A); "
                             "model_data = (Distribution (1, 2), B + 1); experience = (1 2 3 4); fading = (1 1 1 1); }\n"
                             "potential (X | A) { data = (normal (1, 1) normal (2, 1)); }\n"
                             "potential (A B) { data = (1 1 1 1); }";
    for (long n = 0;; ++n) {
        std::vector<parse_message> messages;
        bx::detail::fail_allocation_after(n);
        bx_domain_t domain = bx_net_parse_domain_from_string(text.c_str(), collect_message, &messages);
        const bx_error_t code = bx_error_code();
        bx::detail::fail_allocation_after(-1);
        if (domain) {
            EXPECT_EQ(bx_error_none, code);
            EXPECT_NE(nullptr, bx_node_get_model(bx_domain_get_node_by_name(domain, "C")));
            bx_domain_delete(domain);
            break;
        }
        ASSERT_EQ(bx_error_no_memory, code) << "after " << n << " allocations";
    }
}

}  // namespace
