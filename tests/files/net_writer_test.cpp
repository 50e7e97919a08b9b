// tests/files/net_writer_test.cpp: the NET writer: the worked texts written
// character by character (the net block, nodes, conditional and utility
// tables with their comments, CG records, state values, string literals,
// instances with their bindings, class order in a collection, models),
// numbers written with the digits they need to read back, labels that
// cannot break out of a comment, tables never made, deep tables, and the
// failures: usage, io on a failed write, and file names kept then.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/files.h"
#include "support/chain_blocks.h"
#include "support/net_text.h"
#include "support/parse_messages.h"
#include "support/test_classes.h"
#include "support/test_domain.h"
#include "support/refusal.h"
#include "support/scratch_directory.h"

namespace {

using bx::test::collect_message;
using bx::test::domain_ptr;
using bx::test::net_text;
using bx::test::parse_message;
using bx::test::set_table;
using bx::test::temporary_file;

bx_node_t named(bx_domain_t domain, bx_node_category_t category, bx_node_kind_t kind, const char* name,
                size_t states = 0)
{
    bx_node_t node = bx_domain_new_node(domain, category, kind);
    EXPECT_NE(nullptr, node);
    EXPECT_EQ(0, bx_node_set_name(node, name));
    if (states) {
        EXPECT_EQ(0, bx_node_set_number_of_states(node, states));
    }
    return node;
}

bx_node_t chance(bx_domain_t domain, const char* name, std::vector<const char*> labels)
{
    bx_node_t node = named(domain, bx_node_category_chance, bx_node_kind_discrete, name, labels.size());
    for (size_t s = 0; s < labels.size(); ++s) EXPECT_EQ(0, bx_node_set_state_label(node, s, labels[s]));
    return node;
}

domain_ptr read_back(const std::string& text)
{
    std::vector<parse_message> messages;
    domain_ptr domain(bx_net_parse_domain_from_string(text.c_str(), collect_message, &messages));
    EXPECT_TRUE(domain) << bx_error_name(bx_error_code()) << (messages.empty() ? "" : ": " + messages[0].text);
    return domain;
}

// The worked example: A (labelled, placed) and B with parent A, node size
// 80 by 40. The tab before each '%' and at the start of the last data line
// is part of the text.
TEST(NetWriter, WritesTheWorkedDomainCharacterByCharacter)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t b = chance(domain.get(), "B", {"b1", "b2"});
    bx_node_t a = chance(domain.get(), "A", {"a1", "a2"});
    ASSERT_EQ(0, bx_node_set_label(a, "Alpha"));
    ASSERT_EQ(0, bx_node_set_position(a, 100, 50));
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_domain_set_node_size(domain.get(), 80, 40));
    set_table(a, {0.3, 0.7});
    set_table(b, {0.9, 0.1, 0.2, 0.8});
    const std::string expected =
        "net\n{\n    node_size = (80 40);\n}\n"
        "\nnode A\n{\n    label = \"Alpha\";\n    position = (100 50);\n    states = (\"a1\" \"a2\");\n}\n"
        "\nnode B\n{\n    states = (\"b1\" \"b2\");\n}\n"
        "\npotential (A)\n{\n    data = ( 0.3 0.7 );\n}\n"
        "\npotential (B | A)\n{\n    data\n     = (( 0.9 0.1 )\t%  A=a1\n\t( 0.2 0.8 ));\t%  A=a2\n}\n";
    bx_status_t code;
    EXPECT_EQ(expected, net_text(domain.get(), &code));
    EXPECT_EQ(0, code);
    EXPECT_EQ(0, bx_error_code());
}

TEST(NetWriter, WritesUtilityTablesAndCgRecordsAsWorked)
{
    domain_ptr influence(bx_new_domain());
    bx_node_t u = named(influence.get(), bx_node_category_utility, bx_node_kind_none, "U");
    bx_node_t v = named(influence.get(), bx_node_category_utility, bx_node_kind_none, "V");
    bx_node_t p = chance(influence.get(), "P", {"p1", "p2"});
    ASSERT_EQ(0, bx_node_add_parent(u, p));
    set_table(p, {0.5, 0.5});
    set_table(u, {5, -7.25});
    set_table(v, {5});
    const std::string text = net_text(influence.get());
    EXPECT_NE(std::string::npos,
              text.find("\npotential (U | P)\n{\n    data\n     = ( 5\t%  P=p1\n\t -7.25 );\t%  P=p2\n}\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("\npotential (V)\n{\n    data = 5;\n}\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\nutility U\n{\n}\n")) << text;

    domain_ptr cg(bx_new_domain());
    bx_node_t x = named(cg.get(), bx_node_category_chance, bx_node_kind_continuous, "X");
    bx_node_t z = named(cg.get(), bx_node_category_chance, bx_node_kind_continuous, "Z");
    bx_node_t y = named(cg.get(), bx_node_category_chance, bx_node_kind_continuous, "Y");
    ASSERT_EQ(0, bx_node_add_parent(x, y));
    ASSERT_EQ(0, bx_node_add_parent(z, y));
    ASSERT_EQ(0, bx_node_set_beta(x, -1, y, 0));
    ASSERT_EQ(0, bx_node_set_gamma(x, 2, 0));
    ASSERT_EQ(0, bx_node_set_alpha(z, 1, 0));
    ASSERT_EQ(0, bx_node_set_beta(z, 2.5, y, 0));
    ASSERT_EQ(0, bx_node_set_gamma(z, 2, 0));
    const std::string cg_text = net_text(cg.get());
    EXPECT_NE(std::string::npos, cg_text.find("\ncontinuous node X\n{\n}\n")) << cg_text;
    EXPECT_NE(std::string::npos, cg_text.find("\npotential (X | Y)\n{\n    data = normal ( -Y, 2 );\n}\n")) << cg_text;
    EXPECT_NE(std::string::npos, cg_text.find("    data = normal ( 1 + 2.5 * Y, 2 );\n")) << cg_text;
    EXPECT_NE(std::string::npos, cg_text.find("\npotential (Y)\n{\n    data = normal ( 0, 1 );\n}\n")) << cg_text;
}

TEST(NetWriter, WritesStateValuesAndLabelsAsLiteralsThatReadBack)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t n = named(domain.get(), bx_node_category_chance, bx_node_kind_discrete, "N", 4);
    ASSERT_EQ(0, bx_node_set_subtype(n, bx_node_subtype_interval));
    const double bounds[] = {-HUGE_VAL, 0.1, 12345.678901234, 1e20 / 3, DBL_MAX};
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(0, bx_node_set_state_value(n, i, bounds[i]));
    ASSERT_EQ(0, bx_node_set_state_label(n, 0, "new\nline \"quoted\" \310"));
    bx_node_t child = chance(domain.get(), "C", {"c1", "c2"});
    ASSERT_EQ(0, bx_node_add_parent(child, n));
    const std::string text = net_text(domain.get());
    EXPECT_NE(std::string::npos, text.find("    states = (\"new\\nline \\\"quoted\\\" \\310\" \"\" \"\" \"\");\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("    subtype = interval;\n"));
    // Eight digits where they give the value back, more where they do not.
    EXPECT_NE(std::string::npos,
              text.find("    state_values = (-infinity 0.1 12345.678901234 3.333333333333333E+19 infinity);\n"))
        << text;
    // The comment of each row names the state by its label, escaped so that
    // the newline cannot end the comment.
    EXPECT_NE(std::string::npos, text.find("\t%  N=new\\nline \"quoted\" \310\n\t(")) << text;
    EXPECT_NE(std::string::npos, text.find("\t%  N=interval(3.333333333333333E+19,infinity)\n}")) << text;

    domain_ptr copy = read_back(text);
    ASSERT_TRUE(copy);
    bx_node_t m = bx_domain_get_node_by_name(copy.get(), "N");
    EXPECT_STREQ("new\nline \"quoted\" \310", bx_node_get_state_label(m, 0));
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(bounds[i], bx_node_get_state_value(m, i)) << i;
    EXPECT_EQ(-DBL_MAX, bx_node_get_state_value(m, 0));
    EXPECT_EQ(text, net_text(copy.get()));
}

// A table entry is written with "%G" when that reads back to the same
// number of the build's type, else with the fewest digits that do.
TEST(NetWriter, WritesTableEntriesWithTheDigitsTheyNeed)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = chance(domain.get(), "A", {"a1", "a2", "a3"});
    const bx_number_t third = bx_number_t(1) / 3;
    bx_number_t* data = bx_table_get_data(bx_node_get_table(a));
    data[0] = third;
    data[1] = bx_number_t(0.25);
    data[2] = 1 - third - bx_number_t(0.25);
    const std::string text = net_text(domain.get());
    const size_t start = text.find("data = ( ");
    ASSERT_NE(std::string::npos, start);
    char* end = nullptr;
    const double first = std::strtod(text.c_str() + start + 9, &end);
    EXPECT_EQ(third, bx_number_t(first)) << text;
    EXPECT_LT(end - (text.c_str() + start + 9), 20);
    EXPECT_EQ(" 0.25", std::string(end, 5));
    domain_ptr copy = read_back(text);
    ASSERT_TRUE(copy);
    const bx_number_t* read = bx_table_get_data(bx_node_get_table(bx_domain_get_node_by_name(copy.get(), "A")));
    for (size_t s = 0; s < 3; ++s) EXPECT_EQ(data[s], read[s]) << s;
}

// Class C2 has inputs X1 and X2 and the output O; C1 holds A and an
// instance I of C2 with only X2 bound.
TEST(NetWriter, WritesOnlyBoundInputsAndTheOutputClonesThatNeedNames)
{
    auto collection = bx::test::new_collection();
    bx_class_t c1 = bx::test::named_class(collection.get(), "C1");
    bx_class_t c2 = bx::test::named_class(collection.get(), "C2");
    bx_node_t x1 = bx::test::discrete_node(c2, 2, "X1"), x2 = bx::test::discrete_node(c2, 2, "X2");
    bx_node_t o = bx::test::discrete_node(c2, 2, "O");
    ASSERT_EQ(0, bx_node_add_to_inputs(x1));
    ASSERT_EQ(0, bx_node_add_to_inputs(x2));
    ASSERT_EQ(0, bx_node_add_to_outputs(o));
    bx_node_t a = bx::test::discrete_node(c1, 2, "A");
    bx_node_t instance = bx_class_new_instance(c1, c2);
    ASSERT_EQ(0, bx_node_set_name(instance, "I"));
    ASSERT_EQ(0, bx_node_set_input(instance, x2, a));
    EXPECT_NE(std::string::npos, net_text(c1).find("\n    instance I : C2 (X2 = A)\n    {\n    }\n")) << net_text(c1);

    // A clone named by default is still left out; one with a name of its
    // own, or with children, is written.
    bx_node_t clone = bx_node_get_output(instance, o);
    EXPECT_STREQ("I_O", bx_node_get_name(clone));
    EXPECT_NE(std::string::npos, net_text(c1).find("instance I : C2 (X2 = A)\n")) << net_text(c1);
    ASSERT_EQ(0, bx_node_set_name(clone, "Out"));
    EXPECT_NE(std::string::npos, net_text(c1).find("instance I : C2 (X2 = A; Out = O)\n")) << net_text(c1);
    ASSERT_EQ(0, bx_node_set_name(clone, "I_O"));
    bx_node_t child = bx::test::discrete_node(c1, 2, "Child");
    ASSERT_EQ(0, bx_node_add_parent(child, clone));
    const std::string text = net_text(c1);
    EXPECT_NE(std::string::npos, text.find("instance I : C2 (X2 = A; I_O = O)\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\n    potential (Child | I_O)\n    {\n\tdata = (( 1 1 )\t%  I_O=<0>\n"
                                           "\t\t( 1 1 ));\t%  I_O=<1>\n    }\n"))
        << text;
    EXPECT_EQ(0u, text.find("class C1\n{\n    inputs = ();\n    outputs = ();\n    node_size = (0 0);\n")) << text;
    EXPECT_EQ(text.size() - 13, text.find("} % class C1\n")) << text;
}

// An output clone that is an output of its own class is named among its
// instance's bindings, so that the outputs list finds it when read back.
TEST(NetWriter, NamesOutputClonesThatAreOutputsOfTheirClass)
{
    auto collection = bx::test::new_collection();
    temporary_file source("class Box { inputs = (X); outputs = (Y); node X { states = (\"a\" \"b\"); } node Y {} }\n"
                          "class Top { outputs = (C I.Y); node A { states = (\"a\" \"b\"); } "
                          "instance I : Box (X = A) {} node C {} }\n");
    ASSERT_EQ(0, bx_net_parse_classes(source.path.c_str(), collection.get(), nullptr, nullptr, nullptr));
    temporary_file written("");
    ASSERT_EQ(0, bx_cc_save_as_net(collection.get(), written.path.c_str()));
    const std::string text = bx::test::file_contents(written.path);
    EXPECT_NE(std::string::npos, text.find("    instance I : Box (X = A; I_Y = Y)\n")) << text;
    auto copy = bx::test::new_collection();
    ASSERT_EQ(0, bx_net_parse_classes(written.path.c_str(), copy.get(), nullptr, nullptr, nullptr)) << text;
    temporary_file again("");
    ASSERT_EQ(0, bx_cc_save_as_net(copy.get(), again.path.c_str()));
    EXPECT_EQ(text, bx::test::file_contents(again.path));
}

// A class with many inputs and outputs, and instances of it that bind
// every input and name every clone: writing the collection and reading it
// back check each input and output, and each output clone of an instance,
// at a constant cost, and the text reads back to the same text.
TEST(NetWriter, ManyInputsAndOutputsCostAConstantEach)
{
    constexpr size_t count = 1000, instance_count = 2;
    auto collection = bx::test::new_collection();
    bx_class_t part = bx::test::named_class(collection.get(), "Part");
    bx_class_t outer = bx::test::named_class(collection.get(), "Outer");
    std::vector<bx_node_t> inputs, outputs;
    for (size_t i = 0; i < count; ++i) {
        inputs.push_back(bx::test::discrete_node(part, 2, ("I" + std::to_string(i)).c_str()));
        outputs.push_back(bx::test::discrete_node(part, 2, ("O" + std::to_string(i)).c_str()));
        ASSERT_EQ(0, bx_node_add_to_inputs(inputs.back()));
        ASSERT_EQ(0, bx_node_add_to_outputs(outputs.back()));
    }
    bx_node_t actual = bx::test::discrete_node(outer, 2, "A");
    for (size_t j = 0; j < instance_count; ++j) {
        bx_node_t instance = bx_class_new_instance(outer, part);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(0, bx_node_set_input(instance, inputs[i], actual));
            ASSERT_EQ(0, bx_node_add_to_outputs(bx_node_get_output(instance, outputs[i])));
        }
    }
    const unsigned long before = bx::detail::interface_entries_touched();
    temporary_file written("");
    ASSERT_EQ(0, bx_cc_save_as_net(collection.get(), written.path.c_str()));
    auto copy = bx::test::new_collection();
    ASSERT_EQ(0, bx_net_parse_classes(written.path.c_str(), copy.get(), nullptr, nullptr, nullptr));
    EXPECT_LE(bx::detail::interface_entries_touched() - before, 16 * count * (instance_count + 1));
    temporary_file again("");
    ASSERT_EQ(0, bx_cc_save_as_net(copy.get(), again.path.c_str()));
    EXPECT_EQ(bx::test::file_contents(written.path), bx::test::file_contents(again.path));
    bx_class_t read = bx_cc_get_class_by_name(copy.get(), "Part");
    bx_node_t* read_outputs = bx_class_get_outputs(read);
    for (size_t i = 0; i < count; ++i) ASSERT_STREQ(bx_node_get_name(outputs[i]), bx_node_get_name(read_outputs[i]));
}

TEST(NetWriter, WritesEachClassAfterTheClassesItInstantiates)
{
    auto collection = bx::test::new_collection();
    bx_class_t c1 = bx::test::named_class(collection.get(), "C1");
    bx_class_t c2 = bx::test::named_class(collection.get(), "C2");
    bx_class_t c3 = bx::test::named_class(collection.get(), "C3");
    ASSERT_NE(nullptr, bx_class_new_instance(c1, c2));
    ASSERT_NE(nullptr, bx_class_new_instance(c2, c3));
    ASSERT_EQ(0, bx_class_set_attribute(c3, "author", "me"));
    ASSERT_EQ(0, bx_class_set_node_size(c3, 30, 20));
    temporary_file file("");
    ASSERT_EQ(0, bx_cc_save_as_net(collection.get(), file.path.c_str()));
    const std::string text = bx::test::file_contents(file.path);
    EXPECT_EQ("class C3\n{\n    inputs = ();\n    outputs = ();\n    node_size = (30 20);\n"
              "    author = \"me\";\n} % class C3\n"
              "\nclass C2\n{\n    inputs = ();\n    outputs = ();\n    node_size = (0 0);\n"
              "\n    instance I1 : C3 ()\n    {\n    }\n} % class C2\n"
              "\nclass C1\n{\n    inputs = ();\n    outputs = ();\n    node_size = (0 0);\n"
              "\n    instance I1 : C2 ()\n    {\n    }\n} % class C1\n",
              text);
    for (bx_class_t class_ : {c1, c2, c3}) EXPECT_STREQ(file.path.c_str(), bx_class_get_file_name(class_));
    for (bx_class_t* member = bx_cc_get_members(collection.get()); *member; ++member)
        EXPECT_EQ(0, _bx_class_domain(*member)->class_mark);
}

// The classes that may go next wait in collection order, so that a chain
// of classes, each instantiating the one made after it (only the last may
// go first), is written from the last to the first without a search from
// the first class for each (counted in the classes looked at).
TEST(NetWriter, WritesAChainOfClassesWithoutASearchPerClass)
{
    constexpr size_t count = 300;
    auto collection = bx::test::new_collection();
    std::vector<bx_class_t> chain;
    for (size_t i = 0; i < count; ++i)
        chain.push_back(bx::test::named_class(collection.get(), bx::test::numbered("K", i).c_str()));
    for (size_t i = 0; i + 1 < count; ++i) ASSERT_NE(nullptr, bx_class_new_instance(chain[i], chain[i + 1]));
    temporary_file file("");
    const unsigned long before = bx::detail::class_steps();
    ASSERT_EQ(0, bx_cc_save_as_net(collection.get(), file.path.c_str()));
    EXPECT_LE(bx::detail::class_steps() - before, 8 * count);
    const std::string text = bx::test::file_contents(file.path);
    size_t previous = 0;
    for (size_t i = count; i-- > 0;) {
        SCOPED_TRACE(i);
        const size_t at = text.find("class " + bx::test::numbered("K", i) + "\n");
        ASSERT_NE(std::string::npos, at);
        EXPECT_LE(previous, at);
        previous = at;
    }
}

// C has parents A and B; its model over A gives one expression per state of A.
TEST(NetWriter, WritesModelsAndLeavesOutTablesThatTheModelMustGenerateAgain)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t c = chance(domain.get(), "C", {"c1", "c2"});
    bx_node_t a = chance(domain.get(), "A", {"a1", "a2"});
    ASSERT_EQ(0, bx_node_add_parent(c, a));
    bx_node_t nodes[] = {a, nullptr};
    bx_model_t model = bx_node_new_model(c, nodes);
    ASSERT_NE(nullptr, model);
    ASSERT_EQ(0, bx_model_set_number_of_samples_per_interval(model, 10));
    bx_expression_t first = bx_domain_string_to_expression(domain.get(), "Distribution (1, 3)", nullptr, nullptr);
    ASSERT_EQ(0, bx_model_set_expression(model, 0, first));
    const std::string with_changed_model = net_text(domain.get());
    const std::string model_fields = "\npotential (C | A)\n{\n    model_nodes = (A);\n    samples_per_interval = 10;\n"
                                     "    model_data\n\t    = ( Distribution (1, 3),\n\t\t );\n";
    EXPECT_NE(std::string::npos, with_changed_model.find(model_fields + "}\n")) << with_changed_model;
    EXPECT_NE(std::string::npos, with_changed_model.find("    subtype = label;\n"));

    model->changed = 0;  // as table generation leaves it
    const std::string generated = net_text(domain.get());
    EXPECT_NE(std::string::npos, generated.find(model_fields + "    data\n     = (( 1 1 )\t%  A=a1\n")) << generated;
    domain_ptr copy = read_back(generated);
    ASSERT_TRUE(copy);
    EXPECT_EQ(0, bx_node_get_model(bx_domain_get_node_by_name(copy.get(), "C"))->changed);
    EXPECT_EQ(generated, net_text(copy.get()));
}

// Nodes whose tables were never made are written with the tables the
// engine makes for them (compilation makes them too), so that the text
// reads back into the same network and writes again the same.
TEST(NetWriter, WritesTheInitialTableOfANodeWhoseTableWasNeverMade)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t u = named(domain.get(), bx_node_category_utility, bx_node_kind_none, "U");
    bx_node_t d = named(domain.get(), bx_node_category_decision, bx_node_kind_discrete, "D", 2);
    bx_node_t f = named(domain.get(), bx_node_category_function, bx_node_kind_none, "F");
    ASSERT_EQ(0, bx_node_add_parent(u, d));
    ASSERT_EQ(0, bx_node_add_parent(f, d));
    const std::string text = net_text(domain.get());
    EXPECT_NE(std::string::npos, text.find("\npotential (D)\n{\n    data = ( 1 1 );\n}\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\npotential (U | D)\n{\n    data\n     = ( 0\t%  D=<0>\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\npotential (F | D) {}\n")) << text;
    EXPECT_EQ(nullptr, d->table) << "the writer makes nothing";
    domain_ptr copy = read_back(text);
    ASSERT_TRUE(copy);
    EXPECT_EQ(text, net_text(copy.get()));
}

// More discrete nodes than the readers nest: the flat form.
TEST(NetWriter, WritesTablesTooDeepToNestInTheFlatForm)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t child = named(domain.get(), bx_node_category_chance, bx_node_kind_discrete, "C", 2);
    for (size_t i = 0; i < bx_parse_depth_limit; ++i) {
        bx_node_t parent = named(domain.get(), bx_node_category_chance, bx_node_kind_discrete,
                                 bx::test::numbered("P", i).c_str());
        ASSERT_EQ(0, bx_node_add_parent(child, parent));
    }
    set_table(child, {0.25, 0.75});
    const std::string text = net_text(domain.get());
    EXPECT_NE(std::string::npos, text.find("     = ( 0.25 0.75 );\n}\n")) << text.substr(text.size() - 200);
    domain_ptr copy = read_back(text);
    ASSERT_TRUE(copy);
    EXPECT_EQ(text, net_text(copy.get()));
}

TEST(NetWriter, RefusesBadArgumentsAndReportsFailedWrites)
{
    domain_ptr domain(bx_new_domain());
    chance(domain.get(), "A", {"a1", "a2"});
    FILE* stream = std::tmpfile();
    EXPECT_EQ(bx_error_usage, bx_domain_write_net(nullptr, stream));
    EXPECT_EQ(bx_error_usage, bx_domain_write_net(domain.get(), nullptr));
    EXPECT_EQ(bx_error_usage, bx_domain_save_as_net(domain.get(), nullptr));
    EXPECT_EQ(bx_error_usage, bx_class_save_as_net(nullptr, "x.net"));
    EXPECT_EQ(bx_error_usage, bx_cc_save_as_net(nullptr, "x.net"));
    auto empty = bx::test::new_collection();
    stale_error_code();
    EXPECT_EQ(bx_error_usage, bx_cc_save_as_net(empty.get(), "x.net"));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(0L, std::ftell(stream));
    std::fclose(stream);

    // A stream that takes no output, and one whose flush fails.
    FILE* read_only = std::fopen("/dev/null", "r");
    stale_error_code();
    EXPECT_EQ(bx_error_io, bx_domain_write_net(domain.get(), read_only));
    EXPECT_EQ(bx_error_io, bx_error_code());
    std::fclose(read_only);
    if (FILE* full = std::fopen("/dev/full", "w")) {
        EXPECT_EQ(bx_error_io, bx_domain_write_net(domain.get(), full));
        std::fclose(full);
        EXPECT_EQ(bx_error_io, bx_domain_save_as_net(domain.get(), "/dev/full"));
        EXPECT_EQ(nullptr, bx_domain_get_file_name(domain.get())) << "the file name is kept on failure";
    }
    EXPECT_EQ(bx_error_io, bx_domain_save_as_net(domain.get(), "/nonexistent/directory/x.net"));

    temporary_file file("");
    EXPECT_EQ(0, bx_domain_save_as_net(domain.get(), file.path.c_str()));
    EXPECT_STREQ(file.path.c_str(), bx_domain_get_file_name(domain.get()));
    EXPECT_EQ(net_text(domain.get()), bx::test::file_contents(file.path));

    // A discrete node of no known subtype stops the writer.
    bx_node_t a = bx_domain_get_node_by_name(domain.get(), "A");
    a->discrete.subtype = bx_node_subtype_error;  // no known subtype
    bx_status_t code;
    net_text(domain.get(), &code);
    EXPECT_EQ(bx_error_error, code);
    a->discrete.subtype = bx_node_subtype_label;
}

// The text that bx_domain_write_net writes into a stream that takes at most
// limit bytes and fails after; the code in *code.
std::string limited_text(bx_domain_t domain, size_t limit, bx_status_t* code)
{
    struct sink {
        std::string text;
        size_t limit;
        static ssize_t write(void* cookie, const char* bytes, size_t size)
        {
            sink* out = static_cast<sink*>(cookie);
            if (out->text.size() + size > out->limit) return -1;
            out->text.append(bytes, size);
            return static_cast<ssize_t>(size);
        }
    } cookie{std::string(), limit};
    FILE* stream = fopencookie(&cookie, "w", {nullptr, sink::write, nullptr, nullptr});
    EXPECT_NE(nullptr, stream);
    if (!stream) return std::string();
    *code = bx_domain_write_net(domain, stream);
    std::fclose(stream);
    return cookie.text;
}

// State counts and tables that could not be read back are refused with
// size_too_large before anything is written (no text, no file): a state
// count above 2^32 - 1, the most a KB file holds (the NET reader has no
// limit of its own short of the address space, so a count of 2^40 was
// written label by label until the disk was full), and a table whose
// entries no address space holds, the one written for a node without a
// table included. Tables are made on demand, so that setting these counts
// allocates nothing. Just below the limits the writer writes (into a
// stream that takes 64 KB and then fails).
TEST(NetWriter, RefusesStateCountsAndTablesThatNoReaderCanTake)
{
    struct example {
        const char* what;
        size_t states;         // of the child C
        size_t parent_states;  // of each parent
        size_t parent_count;
        bx_status_t code;
    };
    const size_t two_to_31 = size_t(1) << 31;
    const example examples[] = {
        {"2^40 states", size_t(1) << 40, 0, 0, bx_error_size_too_large},
        {"2^32 states", size_t(1) << 32, 0, 0, bx_error_size_too_large},
        {"2^32 - 1 states", (size_t(1) << 32) - 1, 0, 0, bx_error_io},
        {"three parents of 2^31 states: a table size beyond size_t", 2, two_to_31, 3, bx_error_size_too_large},
        {"two parents of 2^31 states: entries beyond the address space", 2, two_to_31, 2, bx_error_size_too_large},
        {"one parent of 2^31 states", 2, two_to_31, 1, bx_error_io},
    };
    for (const example& e : examples) {
        SCOPED_TRACE(e.what);
        domain_ptr domain(bx_new_domain());
        bx_node_t child = named(domain.get(), bx_node_category_chance, bx_node_kind_discrete, "C", 2);
        for (size_t i = 0; i < e.parent_count; ++i) {
            bx_node_t parent = named(domain.get(), bx_node_category_chance, bx_node_kind_discrete,
                                     bx::test::numbered("P", i).c_str(), 2);
            ASSERT_EQ(0, bx_node_add_parent(child, parent));
            ASSERT_EQ(0, bx_node_set_number_of_states(parent, e.parent_states));
        }
        ASSERT_EQ(0, bx_node_set_number_of_states(child, e.states));
        bx_status_t code = 0;
        const std::string text = limited_text(domain.get(), 1 << 16, &code);
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.code, bx_error_code());
        if (e.code == bx_error_size_too_large) {
            EXPECT_EQ("", text);
            // A file only where the stream was refused: a writer that took
            // the count would fill the disk.
            if (code != bx_error_size_too_large) continue;
            bx::test::scratch_directory dir;
            EXPECT_EQ(bx_error_size_too_large, bx_domain_save_as_net(domain.get(), (dir / "x.net").c_str()));
            EXPECT_EQ("", dir.listing());
            EXPECT_EQ(nullptr, bx_domain_get_file_name(domain.get()));
        } else {
            EXPECT_GT(text.size(), size_t(60000)) << "the writer was writing";
        }
        EXPECT_EQ(nullptr, child->table) << "the writer makes nothing";
    }
}

// The comments of a table name states by label, value or index.
TEST(NetWriter, NamesStatesInCommentsByLabelValueOrIndex)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t node = named(domain.get(), bx_node_category_chance, bx_node_kind_discrete, "N", 2);
    auto identification = [&](size_t state) {
        char* buffer = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&buffer, &size);
        EXPECT_EQ(0, _bx_write_state_identification(node, state, stream));
        std::fclose(stream);
        std::string text(buffer, size);
        std::free(buffer);
        return text;
    };
    EXPECT_EQ("<1>", identification(1));
    ASSERT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_boolean));
    EXPECT_EQ("false", identification(0));
    EXPECT_EQ("true", identification(1));
    ASSERT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_number));
    EXPECT_EQ("<0>", identification(0));
    ASSERT_EQ(0, bx_node_set_state_value(node, 0, 2.5));
    ASSERT_EQ(0, bx_node_set_state_value(node, 1, DBL_MAX));
    EXPECT_EQ("2.5", identification(0));
    EXPECT_EQ("infinity", identification(1));
    ASSERT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_interval));
    ASSERT_EQ(0, bx_node_set_state_value(node, 0, -DBL_MAX));
    ASSERT_EQ(0, bx_node_set_state_value(node, 1, 0.5));
    ASSERT_EQ(0, bx_node_set_state_value(node, 2, 1.0 / 3));
    EXPECT_EQ("interval(-infinity,0.5)", identification(0));
    EXPECT_EQ("interval(0.5,0.3333333333333333)", identification(1));
    ASSERT_EQ(0, bx_node_set_state_label(node, 1, "tab\there\x7f"));
    EXPECT_EQ("tab\\there\\177", identification(1));
}

// The potentials of a forest of chain-graph blocks are written oldest block
// first, each block found once (not by a walk from the head of the list).
TEST(NetWriter, ForestOfChainBlocksIsWrittenOldestBlockFirst)
{
    constexpr size_t units = 300;
    domain_ptr domain(bx_new_domain());
    bx::test::chain_forest forest(domain.get(), units);
    const unsigned long before = bx::detail::walk_steps();
    const std::string text = net_text(domain.get());
    EXPECT_LE(bx::detail::walk_steps() - before, 2 * units);
    size_t last = 0;
    for (size_t i = 0; i < units; ++i) {
        const std::string n = std::to_string(i);
        const size_t at = text.find("\npotential (A" + n + " B" + n + " | P" + n + ")\n");
        ASSERT_NE(std::string::npos, at) << n;
        EXPECT_LT(last, at) << n;
        last = at;
    }
}

}  // namespace
