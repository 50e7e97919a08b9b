// tests/model/link_holes_test.cpp: a domain (or class) whose parent, child
// and instance lists lost entries from their middles, and whose nodes lost
// some of their number, looks to every reader as the twin built without
// them: each reader is the first to see the lists after the removals.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "support/kb_files.h"
#include "support/scratch_directory.h"
#include "support/test_classes.h"
#include "support/test_domain.h"

namespace {

using bx::test::collection_ptr;
using bx::test::domain_ptr;

bx_node_t new_binary(bx_domain_t home, const char* name)
{
    bx_node_t node =
        home->class_collection
            ? bx_class_new_node(_bx_domain_class(home), bx_node_category_chance, bx_node_kind_discrete)
            : bx_domain_new_node(home, bx_node_category_chance, bx_node_kind_discrete);
    EXPECT_NE(nullptr, node);
    EXPECT_EQ(0, bx_node_set_number_of_states(node, 2));
    if (name) {
        EXPECT_EQ(0, bx_node_set_name(node, name));
    }
    return node;
}

bx_node_t named(bx_domain_t home, const char* name)
{
    bx_node_t node = bx_domain_get_node_by_name(home, name);
    EXPECT_NE(nullptr, node) << name;
    return node;
}

// The network, in the home: a chain A -> B -> C -> D -> H, a hub H with the
// children X1, X2 and X3, and a sink S with the parents P1 (a child of A),
// P2 and P3, with tables, S's table generated from a model over P1, and
// (in a domain) three cases. The edited twin has more: a node that is
// deleted before each of A, B, C, D and N, and the links H -> M and N -> S,
// which are removed last, from the middle of H's children and of S's
// parents (a discrete parent or child goes to the front of a list). The
// tables of M and S do not depend on those parents, so that what the
// removals keep of them is the twin's.
void build_network(bx_domain_t home, bool edited)
{
    std::vector<bx_node_t> doomed;
    auto doom = [&] {
        if (!edited) return;
        doomed.push_back(new_binary(home, nullptr));
        EXPECT_NE(nullptr, bx_node_get_experience_table(doomed.back()));
    };
    std::vector<bx_node_t> nodes;
    for (const char* name : {"A", "B", "C", "D", "H", "X1", "M", "X2", "X3", "P1", "N", "P2", "P3", "S"}) {
        if (std::string("ABCDN").find(name[0]) != std::string::npos) doom();
        nodes.push_back(new_binary(home, name));
    }
    const std::pair<const char*, const char*> links[] = {
        {"A", "B"},  {"B", "C"},  {"C", "D"},  {"D", "H"},  {"H", "X1"}, {"H", "M"},  {"H", "X2"},
        {"H", "X3"}, {"A", "P1"}, {"P1", "S"}, {"N", "S"},  {"P2", "S"},  {"P3", "S"},
    };
    for (const auto& [parent, child] : links) {
        const bool removed = std::string(parent) == "N" || std::string(child) == "M";
        if (removed && !edited) continue;
        ASSERT_EQ(0, bx_node_add_parent(named(home, child), named(home, parent)))
            << parent << " -> " << child;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        bx_table_t table = bx_node_get_table(nodes[i]);
        bx_number_t* data = bx_table_get_data(table);
        const std::string name = bx_node_get_name(nodes[i]);
        for (size_t k = 0; k < bx_table_get_size(table); k += 2) {
            const double p = name == "M"   ? 0.35
                             : name == "S" ? 0.6
                                           : 0.1 + 0.05 * double(i) + 0.1 * double(k % 6);
            data[k] = bx_number_t(p);
            data[k + 1] = bx_number_t(1 - p);
        }
    }
    bx_node_t s = named(home, "S"), p1 = named(home, "P1");
    bx_node_t model_nodes[] = {p1, nullptr};
    bx_model_t model = bx_node_new_model(s, model_nodes);
    ASSERT_NE(nullptr, model);
    const char* slots[] = {"Distribution (0.2, 0.8)", "Distribution (0.7, 0.3)"};
    for (size_t i = 0; i < 2; ++i) {
        bx_expression_t expression = bx_domain_string_to_expression(home, slots[i], nullptr, nullptr);
        ASSERT_NE(nullptr, expression);
        ASSERT_EQ(0, bx_model_set_expression(model, i, expression));
    }
    if (!home->class_collection) {
        ASSERT_EQ(0, bx_domain_set_number_of_cases(home, 3));
        for (size_t c = 0; c < 3; ++c)
            for (size_t i = 0; i < nodes.size(); ++i) {
                ASSERT_EQ(0, bx_node_set_case_state(nodes[i], c, (c + i) % 2));
            }
    }
    for (bx_node_t node : doomed) ASSERT_EQ(0, bx_node_delete(node));
    if (!edited) return;
    ASSERT_EQ(0, bx_node_remove_parent(named(home, "M"), named(home, "H")));
    ASSERT_EQ(0, bx_node_remove_parent(s, named(home, "N")));
    ASSERT_TRUE(named(home, "H")->children.has_holes());
    ASSERT_TRUE(s->parents.has_holes());
}

std::string names_of(bx_node_t* list)
{
    std::string text;
    for (; list && *list; ++list) text += std::string(bx_node_get_name(*list)) + " ";
    return text;
}

std::string number_text(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a ", value);
    return text;
}

std::string kb_bytes(bx_domain_t domain)
{
    bx::test::kb_file kb;
    EXPECT_EQ(0, bx_domain_save_as_kb(domain, kb.path.c_str(), nullptr)) << bx_error_name(bx_error_code());
    const bx::test::bytes contents = bx::test::read_gz(kb.path);
    EXPECT_FALSE(contents.empty());
    return std::string(contents.begin(), contents.end());
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string net_text(bx_domain_t domain)
{
    FILE* stream = std::tmpfile();
    EXPECT_NE(nullptr, stream);
    if (!stream) return {};
    EXPECT_EQ(0, bx_domain_write_net(domain, stream));
    std::string text(static_cast<size_t>(std::ftell(stream)), '\0');
    std::rewind(stream);
    EXPECT_EQ(text.size(), std::fread(text.data(), 1, text.size(), stream));
    std::fclose(stream);
    return text;
}

std::string sampled_states(bx_domain_t domain)
{
    EXPECT_EQ(0, bx_domain_seed_random(domain, 5));
    EXPECT_EQ(0, bx_domain_simulate(domain)) << bx_error_name(bx_error_code());
    std::string text;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
        text +=
            std::string(bx_node_get_name(node)) + "=" + std::to_string(bx_node_get_sampled_state(node)) + " ";
    return text;
}

// What a reader gives for a domain: the text it is compared by.
struct reader {
    const char* name;
    std::function<std::string(bx_domain_t)> read;
};

TEST(LinkHoles, EveryReaderSeesADomainAsBuiltWithoutTheEntriesItsListsLost)
{
    const reader readers[] = {
        {"NET text", net_text},
        {"KB file", kb_bytes},
        {"compile and propagate",
         [](bx_domain_t d) {
             EXPECT_EQ(0, bx_domain_compile(d)) << bx_error_name(bx_error_code());
             EXPECT_EQ(0, bx_node_select_state(named(d, "X2"), 1));
             EXPECT_EQ(0, bx_domain_propagate(d, bx_equilibrium_sum, bx_evidence_mode_normal));
             std::string text;
             for (bx_node_t node = bx_domain_get_first_node(d); node; node = bx_node_get_next(node))
                 text += number_text(bx_node_get_belief(node, 1));
             return text;
         }},
        {"sampling an uncompiled domain", sampled_states},
        {"sampling a compiled domain",
         [](bx_domain_t d) {
             EXPECT_EQ(0, bx_domain_compile(d));
             return sampled_states(d);
         }},
        {"d-connection",
         [](bx_domain_t d) {
             bx_node_t sources[] = {named(d, "P2"), nullptr}, hard[] = {named(d, "S"), nullptr},
                       soft[] = {nullptr};
             return names_of(bx_domain_get_d_connected_nodes(d, sources, hard, soft));
         }},
        {"ancestors and descendants",
         [](bx_domain_t d) {
             std::string text;
             for (bx_node_t node = bx_domain_get_first_node(d); node; node = bx_node_get_next(node))
                 text += names_of(bx_node_get_ancestors(node)) + "| " +
                         names_of(bx_node_get_descendants(node)) + "\n";
             return text;
         }},
        {"cycle test",
         [](bx_domain_t d) {
             const int closing = bx_node_add_parent(named(d, "A"), named(d, "X3"));  // A reaches X3
             const int open = bx_node_add_parent(named(d, "S"), named(d, "X1"));
             return std::to_string(closing) + " " + std::to_string(open) + " " + kb_bytes(d);
         }},
        {"domain clone",
         [](bx_domain_t d) {
             domain_ptr copy(bx_domain_clone(d));
             EXPECT_NE(nullptr, copy);
             return copy ? kb_bytes(copy.get()) : std::string();
         }},
        {"node clone",
         [](bx_domain_t d) {
             EXPECT_NE(nullptr, bx_node_clone(named(d, "S")));
             EXPECT_NE(nullptr, bx_node_clone(named(d, "H")));
             return kb_bytes(d);
         }},
        {"edge reversal",
         [](bx_domain_t d) {
             EXPECT_EQ(0, bx_node_reverse_edge(named(d, "H"), named(d, "X2")))
                 << bx_error_name(bx_error_code());
             EXPECT_EQ(0, bx_node_reverse_edge(named(d, "P2"), named(d, "S")))
                 << bx_error_name(bx_error_code());
             return kb_bytes(d);
         }},
        {"learning's parameter count",
         [](bx_domain_t d) {
             EXPECT_EQ(0, bx_domain_compile(d));
             return number_text(bx_domain_get_AIC(d)) + number_text(bx_domain_get_BIC(d));
         }},
        {"table generation",
         [](bx_domain_t d) {
             EXPECT_EQ(0, bx_node_generate_table(named(d, "S"))) << bx_error_name(bx_error_code());
             bx_table_t table = bx_node_get_table(named(d, "S"));
             std::string text;
             for (size_t k = 0; k < bx_table_get_size(table); ++k)
                 text += number_text(bx_table_get_data(table)[k]);
             return text;
         }},
    };
    for (const reader& r : readers) {
        SCOPED_TRACE(r.name);
        domain_ptr edited(bx_new_domain()), fresh(bx_new_domain());
        build_network(edited.get(), true);
        build_network(fresh.get(), false);
        const std::string from_edited = r.read(edited.get());
        EXPECT_FALSE(from_edited.empty());
        EXPECT_EQ(r.read(fresh.get()), from_edited);
    }
}

// The same for classes: the network in class "unit", whose lists lost the
// same entries, and the middle one of three instances of it in class
// "outer" deleted (of which the twin made two), the instances' clones of
// the output D feeding a node of "outer".
void build_classes(bx_class_collection_t collection, bool edited)
{
    bx_class_t unit = bx::test::named_class(collection, "unit");
    bx_class_t outer = bx::test::named_class(collection, "outer");
    build_network(_bx_class_domain(unit), edited);
    ASSERT_EQ(0, bx_node_add_to_outputs(named(_bx_class_domain(unit), "D")));
    std::vector<bx_node_t> instances;
    for (const char* name : {"I1", "I2", "I3"}) {
        if (std::string(name) == "I2" && !edited) continue;
        instances.push_back(bx_class_new_instance(outer, unit));
        ASSERT_NE(nullptr, instances.back());
        ASSERT_EQ(0, bx_node_set_name(instances.back(), name));
    }
    bx_node_t y = new_binary(_bx_class_domain(outer), "Y");
    ASSERT_EQ(
        0, bx_node_add_parent(y, bx_node_get_output(instances.back(), named(_bx_class_domain(unit), "D"))));
    if (!edited) return;
    ASSERT_EQ(0, bx_node_delete(instances[1]));
    ASSERT_TRUE(_bx_class_domain(unit)->instances.has_holes());
}

TEST(LinkHoles, ClassReadersSeeClassesAsBuiltWithoutTheEntriesTheirListsLost)
{
    struct class_reader {
        const char* name;
        std::function<std::string(bx_class_collection_t)> read;
    };
    const class_reader readers[] = {
        {"runtime domain",
         [](bx_class_collection_t c) {
             domain_ptr runtime(bx_class_create_domain(bx_cc_get_class_by_name(c, "outer")));
             EXPECT_NE(nullptr, runtime) << bx_error_name(bx_error_code());
             return runtime ? kb_bytes(runtime.get()) : std::string();
         }},
        {"class-collection save",
         [](bx_class_collection_t c) {
             bx::test::scratch_directory directory;
             const std::string path = directory.path() + "/classes.net";
             EXPECT_EQ(0, bx_cc_save_as_net(c, path.c_str())) << bx_error_name(bx_error_code());
             return file_text(path);
         }},
    };
    for (const class_reader& r : readers) {
        SCOPED_TRACE(r.name);
        collection_ptr edited = bx::test::new_collection(), fresh = bx::test::new_collection();
        build_classes(edited.get(), true);
        build_classes(fresh.get(), false);
        const std::string from_edited = r.read(edited.get());
        EXPECT_FALSE(from_edited.empty());
        EXPECT_EQ(r.read(fresh.get()), from_edited);
    }
}

}  // namespace
