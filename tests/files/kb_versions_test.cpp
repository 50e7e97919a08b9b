// tests/files/kb_versions_test.cpp: KB files of every version from 6 to 15,
// in both byte orders and both number sizes, made by the tests' own writer
// (support/kb_writer.h), load with the rules of their version: the prefix
// form of old expressions, the lost forests of influence diagrams, the
// assigned cliques of continuous nodes, the forest rebuilt from elimination
// numbers, the names repaired; compressed domains load compiled; and files
// that break an invariant of the format are refused with bad_kb_format.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "support/brute_force.h"
#include "support/kb_files.h"
#include "support/kb_writer.h"
#include "support/net_text.h"
#include "support/random_networks.h"
#include "support/test_domain.h"

namespace {

using bx::test::bf_random;
using bx::test::bytes;
using bx::test::domain_ptr;
using bx::test::kb_file;
using bx::test::kb_layout;
using bx::test::kb_stream;
using bx::test::net_text;
using bx::test::results;

// Loads a stream; the domain, or NULL with the code left set.
domain_ptr load_stream(const bytes& stream, const char* password = nullptr)
{
    kb_file file;
    bx::test::write_gz(file.path, stream);
    return bx::test::load(file.path, password);
}

// A Bayesian network (discrete or CG) with numeric models whose operators
// every version can store, learning tables and evidence.
domain_ptr old_style_network(bf_random& random, bool cg)
{
    domain_ptr domain(bx_new_domain());
    std::vector<bx_node_t> nodes;
    for (size_t i = 0, count = 3 + random.below(6); i < count; ++i) {
        const bool continuous = cg && random.below(3) == 0;
        bx_node_t node = bx_domain_new_node(domain.get(), bx_node_category_chance,
                                            continuous ? bx_node_kind_continuous : bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_name(node, bx::test::numbered("X", i).c_str()));
        if (!continuous) {
            EXPECT_EQ(0, bx_node_set_number_of_states(node, 2 + random.below(2)));
            bx::test::give_subtype(random, node);
        }
        for (bx_node_t parent : nodes)
            if (random.below(3) == 0) (void)bx_node_add_parent(node, parent);
        bx::test::give_graphics_and_attributes(random, node);
        nodes.push_back(node);
    }
    for (bx_node_t node : nodes) {
        bx_table_t table = bx_node_get_table(node);
        bx::test::fill_randomly(random, table, 0.1);
        if (bx_node_get_kind(node) == bx_node_kind_continuous) {
            for (size_t i = 0; i < bx_table_get_size(table); ++i) {
                EXPECT_EQ(0, bx_node_set_alpha(node, bx::test::random_value(random), i));
                EXPECT_EQ(0, bx_node_set_gamma(node, 0.5 + random.uniform(), i));
            }
            continue;
        }
        if (random.below(3) == 0) bx::test::give_learning_tables(random, node);
        if (random.below(3) == 0) {
            // A numbered node whose model over all discrete parents picks a
            // state value by a sum: storable in the prefix form of every
            // version, and generated again at compilation (version 6 keeps
            // no changed flag, so every model is left changed).
            const size_t states = bx_node_get_number_of_states(node);
            EXPECT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_number));
            for (size_t s = 0; s < states; ++s) {
                EXPECT_EQ(0, bx_node_set_state_value(node, s, double(s)));
            }
            std::vector<bx_node_t> model_nodes;
            for (bx_node_t* p = bx_node_get_parents(node); *p; ++p)
                if (bx_node_get_kind(*p) == bx_node_kind_discrete) model_nodes.push_back(*p);
            model_nodes.push_back(nullptr);
            bx_model_t model = bx_node_new_model(node, model_nodes.data());
            for (size_t i = 0; i < bx_model_get_size(model); ++i) {
                bx_expression_t operands[] = {bx_number_make_expression(double(random.below(states - 1))),
                                              bx_number_make_expression(1), nullptr};
                EXPECT_EQ(0, bx_model_set_expression(model, i, bx_make_composite_expression(bx_operator_add, operands)));
            }
        }
        if (random.below(4) == 0) {
            EXPECT_EQ(0, bx_node_select_state(node, 0));
        }
    }
    return domain;
}

// Every version, byte order and number size: the file loads to the same
// network, with the same forest where the version keeps it, and the same
// beliefs (within single precision when the number sizes differ).
TEST(KbVersions, EveryVersionByteOrderAndNumberSizeLoads)
{
    bf_random random(1966);
    int round = 0;
    for (int version = 6; version <= 15; ++version)
        for (bool big_endian : {false, true})
            for (size_t number_size : {size_t(4), size_t(8)}) {
                SCOPED_TRACE(testing::Message() << "version " << version << (big_endian ? " big" : " little")
                                                << " number size " << number_size);
                ++round;
                domain_ptr domain = old_style_network(random, round % 2 == 0);
                const bool triangulated = round % 3 != 0;
                if (triangulated) {
                    ASSERT_EQ(0, bx_domain_triangulate(domain.get(), bx_triangulation_method_best_greedy));
                }
                kb_layout layout;
                layout.version = version;
                layout.big_endian = big_endian;
                layout.number_size = number_size;
                layout.password = version == 10 || round % 4 == 0 ? "pw" : nullptr;
                const bytes stream = kb_stream(domain.get(), layout);
                ASSERT_FALSE(stream.empty());
                domain_ptr copy = load_stream(stream, layout.password);
                ASSERT_TRUE(copy) << bx_error_name(bx_error_code());
                EXPECT_EQ(triangulated, bx_domain_is_triangulated(copy.get()) == 1);
                if (triangulated) {
                    EXPECT_TRUE(bx::test::shape_of(domain.get()) == bx::test::shape_of(copy.get()));
                }
                const bool same_numbers = number_size == sizeof(bx_number_t);
                if (same_numbers) {
                    EXPECT_EQ(net_text(domain.get()), net_text(copy.get()));
                }
                const double tolerance = same_numbers ? bx::test::kBeliefTolerance : 3e-4;
                bx::test::expect_same_results(bx::test::propagate(domain.get()), bx::test::propagate(copy.get()), tolerance);
            }
}

// Compressed domains in every version (the compressed byte of versions 6
// to 10, the forest state 2 from 11 on), both byte orders and number sizes:
// the file loads compiled and compressed and propagates to the beliefs that
// the domain had before compression.
TEST(KbVersions, CompressedDomainsLoadCompiledInEveryVersion)
{
    bf_random random(2410);
    for (int version = 6; version <= 15; ++version) {
        SCOPED_TRACE(testing::Message() << "version " << version);
        domain_ptr domain;
        bx::test::results before;
        do {  // evidence that the tables make impossible: another network
            domain = old_style_network(random, version % 2 == 0);
            before = bx::test::propagate(domain.get());
        } while (before.status != 0);
        ASSERT_GT(bx_domain_compress(domain.get()), 0.0) << bx_error_name(bx_error_code());
        kb_layout layout;
        layout.version = version;
        layout.big_endian = version % 3 == 0;
        layout.number_size = version % 4 < 2 ? 4 : 8;
        layout.password = version == 10 ? "pw" : nullptr;
        domain_ptr copy = load_stream(kb_stream(domain.get(), layout), layout.password);
        ASSERT_TRUE(copy) << bx_error_name(bx_error_code());
        EXPECT_EQ(1, bx_domain_is_compiled(copy.get()));
        EXPECT_EQ(1, bx_domain_is_compressed(copy.get()));
        EXPECT_TRUE(bx::test::shape_of(domain.get()) == bx::test::shape_of(copy.get()));
        const double tolerance = layout.number_size == sizeof(bx_number_t) ? bx::test::kBeliefTolerance : 3e-4;
        bx::test::expect_same_results(before, bx::test::propagate(copy.get()), tolerance);
    }
}

// Before version 13, a CG network's continuous nodes get their assigned
// cliques from their assignment controls.
TEST(KbVersions, OldCgForestsGetTheAssignedCliquesOfContinuousNodes)
{
    bf_random random(8);
    size_t checked = 0;
    for (int round = 0; round < 6; ++round) {
        domain_ptr domain = old_style_network(random, true);
        if (domain->continuous_count == 0) continue;
        ASSERT_EQ(0, bx_domain_triangulate(domain.get(), bx_triangulation_method_best_greedy));
        kb_layout layout;
        layout.version = 12;
        domain_ptr copy = load_stream(kb_stream(domain.get(), layout));
        ASSERT_TRUE(copy);
        for (bx_node_t n = copy->first_node; n; n = n->next) {
            if (n->kind != bx_node_kind_continuous) continue;
            ASSERT_NE(nullptr, n->table_clique);
            EXPECT_EQ(n->table_control->big_probability, n->table_clique->probability_table);
            ++checked;
        }
    }
    EXPECT_GT(checked, 2u);
}

// An influence diagram saved triangulated by a version before 13 loads
// without its forest, and compiles to the same results.
TEST(KbVersions, OldInfluenceDiagramsLoseTheirForest)
{
    bf_random random(12);
    size_t loaded = 0;
    for (int version : {9, 11, 12, 13}) {
        SCOPED_TRACE(version);
        domain_ptr domain(bx_new_domain());
        bool changed = false;
        do {
            domain.reset(bx_new_domain());
            bx::test::random_network_of_every_kind(random, domain.get(), false, &changed);
        } while (changed || domain->decision_count + domain->utility_count == 0 || domain->function_count != 0 ||
                 bx_domain_triangulate(domain.get(), bx_triangulation_method_best_greedy) != 0);
        // Versions before 11 keep no tables of decision nodes: none are asked for.
        kb_layout layout;
        layout.version = version;
        const bytes stream = kb_stream(domain.get(), layout);
        if (stream.empty()) continue;  // a model the version cannot store
        domain_ptr copy = load_stream(stream, "pw");
        ASSERT_TRUE(copy) << bx_error_name(bx_error_code());
        EXPECT_EQ(version >= 13, bx_domain_is_triangulated(copy.get()) == 1);
        if (version >= 11)
            bx::test::expect_same_results(bx::test::propagate(domain.get()), bx::test::propagate(copy.get()));
        ++loaded;
    }
    EXPECT_GE(loaded, 2u);
}

// Versions 6 to 10 with the forest byte 1 store only the elimination
// numbers: qualitative compilation rebuilds the same forest.
TEST(KbVersions, ForestRebuiltFromEliminationNumbers)
{
    bf_random random(10);
    for (int version : {6, 8, 10}) {
        for (bool cg : {false, true}) {
            domain_ptr domain = old_style_network(random, cg);
            ASSERT_EQ(0, bx_domain_triangulate(domain.get(), bx_triangulation_method_clique_weight));
            kb_layout layout;
            layout.version = version;
            layout.forest_records = false;
            domain_ptr copy = load_stream(kb_stream(domain.get(), layout), "");
            ASSERT_TRUE(copy) << bx_error_name(bx_error_code());
            EXPECT_TRUE(bx::test::shape_of(domain.get()) == bx::test::shape_of(copy.get()));
            bx::test::expect_same_results(bx::test::propagate(domain.get()), bx::test::propagate(copy.get()));
        }
    }
}

// Before version 13 names may break the naming rules; they are repaired,
// and version 12's model texts, which spell them as they were, still find
// their nodes.
TEST(KbVersions, OldNamesAreRepairedAndTheirTextsStillRead)
{
    for (int version : {11, 12}) {
        SCOPED_TRACE(version);
        bx::test::test_domain d;
        bx_node_t a = d.discrete(2), b = d.discrete(2), c = d.discrete(2);
        ASSERT_EQ(0, bx_node_add_parent(c, a));
        ASSERT_EQ(0, bx_node_add_parent(c, b));
        ASSERT_EQ(0, _bx_node_set_name(a, "2nd node"));
        ASSERT_EQ(0, _bx_node_set_name(b, "2nd node x"));
        ASSERT_EQ(0, _bx_node_set_name(c, "c"));
        bx_node_t model_nodes[] = {nullptr};
        bx_model_t model = bx_node_new_model(c, model_nodes);
        bx_expression_t operands[] = {bx_node_make_expression(a), bx_node_make_expression(b), nullptr};
        bx_expression_t weights[] = {bx_make_composite_expression(bx_operator_equals, operands),
                                     bx_number_make_expression(1), bx_number_make_expression(0), nullptr};
        ASSERT_EQ(0, bx_model_set_expression(model, 0, bx_make_composite_expression(bx_operator_if, weights)));
        kb_layout layout;
        layout.version = version;
        domain_ptr copy = load_stream(kb_stream(d.domain, layout));
        ASSERT_TRUE(copy) << bx_error_name(bx_error_code());
        bx_node_t first = bx_domain_get_node_by_name(copy.get(), "_nd_node");
        bx_node_t second = bx_domain_get_node_by_name(copy.get(), "_nd_node_x");
        ASSERT_TRUE(first && second);
        char* text = bx_expression_to_string(bx_model_get_expression(bx_node_get_model(
            bx_domain_get_node_by_name(copy.get(), "c")), 0));
        EXPECT_STREQ("if (_nd_node == _nd_node_x, 1, 0)", text) << text;
        std::free(text);
    }
}

// Damaged files of the old layouts never crash the loader: prefix
// expressions, the older node structure records, the forest rebuilt from
// elimination numbers, big-endian single-precision numbers.
TEST(KbVersions, DamagedOldFilesNeverCrash)
{
    bf_random random(99);
    for (int version : {9, 10}) {
        SCOPED_TRACE(version);
        kb_layout layout;
        layout.version = version;
        layout.big_endian = version == 9;
        layout.number_size = 4;
        layout.forest_records = version != 10;
        bytes stream;
        while (stream.empty() || stream.size() > 800) {  // small, so that the test stays quick
            domain_ptr domain = old_style_network(random, version == 10);
            ASSERT_EQ(0, bx_domain_triangulate(domain.get(), bx_triangulation_method_best_greedy));
            stream = kb_stream(domain.get(), layout);
        }
        bx::test::load_every_damage(stream, "");
    }
}

// ---------------------------------------------------------------------------
// Invariants of the format

// A small compiled-structure network: A -> C <- B, C continuous child D.
struct invariant_fixture {
    bx::test::test_domain d;
    bx_node_t a, b, c;
    invariant_fixture()
    {
        a = d.discrete(2);
        b = d.discrete(3);
        c = d.discrete(2);
        EXPECT_EQ(0, bx_node_set_name(a, "A"));
        EXPECT_EQ(0, bx_node_set_name(b, "B"));
        EXPECT_EQ(0, bx_node_set_name(c, "C"));
        EXPECT_EQ(0, bx_node_add_parent(c, a));
        EXPECT_EQ(0, bx_node_add_parent(c, b));
        for (bx_node_t n : {a, b, c}) {
            EXPECT_NE(nullptr, bx_table_get_data(bx_node_get_table(n)));
        }
        EXPECT_EQ(0, bx_domain_triangulate(d.domain, bx_triangulation_method_best_greedy));
    }
    // The file of the domain as it is now, loaded: NULL and the code.
    bx_error_t load_code(int version = 15)
    {
        kb_layout layout;
        layout.version = version;
        domain_ptr copy = load_stream(kb_stream(d.domain, layout));
        return copy ? bx_error_none : static_cast<bx_error_t>(bx_error_code());
    }
};

// Each case changes the records, writes, loads and puts them back.
TEST(KbInvariants, BrokenInvariantsAreBadFormat)
{
    struct breakage {
        const char* name;
        void (*apply)(invariant_fixture&, bool undo);
    } const cases[] = {
        {"a table shared by two nodes",
         [](invariant_fixture& f, bool undo) {
             static bx_table_t saved;
             if (!undo) saved = f.a->table, f.a->table = f.c->table;
             else f.a->table = saved;
         }},
        {"parents and children disagree",
         [](invariant_fixture& f, bool undo) {
             static bx_node_t saved;
             if (!undo) saved = _bx_node_children(f.a)[0], _bx_node_children(f.a)[0] = f.b;
             else _bx_node_children(f.a)[0] = saved;
         }},
        {"a tree root of 0",
         [](invariant_fixture& f, bool undo) {
             static bx_clique_t saved;
             if (!undo) saved = f.d.domain->junction_trees->root, f.d.domain->junction_trees->root = nullptr;
             else f.d.domain->junction_trees->root = saved;
         }},
        {"a clique table without nodes",
         [](invariant_fixture& f, bool undo) {
             static bx_table_t saved;
             if (!undo) saved = f.d.domain->cliques->probability_table, f.d.domain->cliques->probability_table = f.a->belief_table;
             else f.d.domain->cliques->probability_table = saved;
         }},
        {"duplicate names",
         [](invariant_fixture& f, bool undo) { (void)_bx_node_set_name(f.b, undo ? "B" : "A"); }},
        {"an illegal name",
         [](invariant_fixture& f, bool undo) { (void)_bx_node_set_name(f.b, undo ? "B" : "not a name"); }},
        {"a node table that is not the node's family",
         [](invariant_fixture& f, bool undo) {
             static bx_table_t saved;
             if (!undo) saved = f.c->table, f.c->table = f.b->table;
             else f.c->table = saved;
         }},
        {"a CG status above 2",
         [](invariant_fixture& f, bool undo) {
             static bx_node_t x;
             if (!undo) {
                 x = bx_domain_new_node(f.d.domain, bx_node_category_chance, bx_node_kind_continuous);
                 bx_table_get_data(bx_node_get_table(x));
                 x->table->cg_statuses[0] = 3;
             } else {
                 (void)bx_node_delete(x);
                 EXPECT_EQ(0, bx_domain_triangulate(f.d.domain, bx_triangulation_method_best_greedy));
             }
         }},
        {"duplicate elimination numbers",
         [](invariant_fixture& f, bool undo) {
             static size_t saved;
             if (!undo) saved = f.a->elimination_number, f.a->elimination_number = f.b->elimination_number;
             else f.a->elimination_number = saved;
         }},
        {"an attribute key that is no identifier",
         [](invariant_fixture& f, bool undo) {
             if (!undo) (void)_bx_insert_attribute(&f.a->attributes, "no key", "v", /*check=*/0);
             else (void)_bx_insert_attribute(&f.a->attributes, "no key", nullptr, /*check=*/0);
         }},
        {"a node record of an instance node",
         [](invariant_fixture& f, bool undo) { f.b->category = undo ? bx_node_category_chance : bx_node_category_instance; }},
        {"a directed cycle",
         [](invariant_fixture& f, bool undo) {
             static bx_node_t* parents;
             static bx_node_t* children;
             if (!undo) {
                 parents = _bx_node_parents(f.a), children = _bx_node_children(f.c);
                 static bx_node_t a_parents[] = {nullptr, nullptr}, c_children[] = {nullptr, nullptr};
                 a_parents[0] = f.c, c_children[0] = f.a;
                 _bx_node_list_adopt(&f.a->parents, a_parents);
                 _bx_node_list_adopt(&f.c->children, c_children);
             } else {
                 _bx_node_list_adopt(&f.a->parents, parents);
                 _bx_node_list_adopt(&f.c->children, children);
             }
         }},
    };
    for (const breakage& c : cases) {
        SCOPED_TRACE(c.name);
        invariant_fixture f;
        ASSERT_EQ(bx_error_none, f.load_code());
        c.apply(f, false);
        const bx_error_t code = f.load_code();
        c.apply(f, true);
        EXPECT_EQ(bx_error_bad_kb_format, code);
        EXPECT_EQ(bx_error_none, f.load_code());
    }
}

// A compressed file holds chance nodes only: compression makes no other
// compressed domain, and a compressed domain's inference handles no other.
TEST(KbInvariants, CompressedFilesOfOtherNodesAreBadFormat)
{
    invariant_fixture f;
    ASSERT_EQ(0, bx_domain_compile(f.d.domain));
    ASSERT_GT(bx_domain_compress(f.d.domain), 0.0);
    ASSERT_EQ(bx_error_none, f.load_code());
    ASSERT_EQ(bx_error_none, f.load_code(9));
    f.b->category = bx_node_category_decision;
    EXPECT_EQ(bx_error_bad_kb_format, f.load_code());
    EXPECT_EQ(bx_error_bad_kb_format, f.load_code(9));
    f.b->category = bx_node_category_chance;
}

// A prefix expression as high as the constructors build loads; one level
// higher (a record made by hand, since no constructor makes it) is refused.
TEST(KbInvariants, DeepPrefixExpressionsAreBadFormat)
{
    invariant_fixture f;
    bx_node_t none[] = {nullptr};
    bx_model_t model = bx_node_new_model(f.a, none);
    bx_expression_t e = bx_number_make_expression(1);
    for (size_t i = 1; i < bx_expression_height_limit; ++i) {
        bx_expression_t operand[] = {e, nullptr};
        e = bx_make_composite_expression(bx_operator_negate, operand);
        ASSERT_NE(nullptr, e);
    }
    ASSERT_EQ(0, bx_model_set_expression(model, 0, e));
    EXPECT_EQ(bx_error_none, f.load_code(11));

    auto* higher = _bx_allocate_zeroed<_bx_expr_structure>();
    auto** operands = _bx_allocate_zeroed<_bx_expr_structure*>(2);
    ASSERT_TRUE(higher && operands);
    operands[0] = e;
    *higher = *e;
    higher->reference_count = 0;
    higher->value.operands = operands;
    higher->height = e->height + 1;
    ++e->reference_count;  // the operand of the new record
    ASSERT_EQ(0, bx_model_set_expression(model, 0, higher));  // holds e through higher
    EXPECT_EQ(bx_error_bad_kb_format, f.load_code(11));
}

}  // namespace
