// tests/model/link_ranks_test.cpp: the cycle test of a new link with the link
// ranks: a network whose links come in any order is tested at a cost that
// grows with the network, and every way a link can come into a domain (by
// calls, a NET file, a KB file, a clone, a runtime domain, an edge reversal,
// a switched parent, a cloned node) keeps the test's answers right.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"
#include "support/test_domain.h"

namespace {

using bx::test::domain_ptr;

bx_node_t binary(bx_domain_t domain)
{
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    EXPECT_EQ(0, bx_node_set_number_of_states(node, 2));
    return node;
}

// Each node after the first with one to three parents among the ten before
// it, the links in a random order, the nodes made in order or in a random
// order: every link is tested, none closes a cycle, and the tests (with the
// ranks they keep) see a few nodes and links per link, where a search of
// the ancestors and descendants at each would see a large part of the
// network each time.
TEST(LinkRanks, ASparseNetworkTakesItsLinksInARandomOrderAtACostThatGrowsWithIt)
{
    constexpr size_t n = 4000;
    for (bool nodes_in_order : {true, false}) {
        SCOPED_TRACE(nodes_in_order ? "nodes made in order" : "nodes made in a random order");
        domain_ptr domain(bx_new_domain());
        std::mt19937 random(5);
        std::vector<size_t> made(n);
        for (size_t i = 0; i < n; ++i) made[i] = i;
        if (!nodes_in_order) std::shuffle(made.begin(), made.end(), random);
        std::vector<bx_node_t> nodes(n);
        for (size_t i : made) nodes[i] = binary(domain.get());
        std::vector<std::pair<size_t, size_t>> links;
        for (size_t i = 1; i < n; ++i) {
            const size_t first = i < 10 ? 0 : i - 10;
            std::vector<size_t> candidates;
            for (size_t j = first; j < i; ++j) candidates.push_back(j);
            std::shuffle(candidates.begin(), candidates.end(), random);
            for (size_t k = 0; k < std::min<size_t>(1 + random() % 3, candidates.size()); ++k)
                links.emplace_back(candidates[k], i);
        }
        std::shuffle(links.begin(), links.end(), random);
        const unsigned long before = bx::detail::path_search_work();
        for (const auto& [parent, child] : links)
            ASSERT_EQ(0, bx_node_add_parent(nodes[child], nodes[parent]));
        EXPECT_LE(bx::detail::path_search_work() - before, (nodes_in_order ? 4 : 24) * n);
        // A link from the last node back to the first closes a cycle.
        EXPECT_EQ(bx_error_cyclic_network, bx_node_add_parent(nodes.front(), nodes.back()))
            << "some path leads from the first node to the last";
    }
}

// A chain A -> B -> C whose links run against the order in which its nodes
// were made or read: the link C -> A closes a cycle and is refused, the
// link A -> C is not. Nodes of a domain made from another are found by
// name.
struct made_chain {
    domain_ptr domain;
    bx_node_t a, b, c;
};

void expect_cycle_test_holds(made_chain chain)
{
    ASSERT_NE(nullptr, chain.domain);
    EXPECT_EQ(bx_error_cyclic_network, bx_node_add_parent(chain.a, chain.c));
    EXPECT_EQ(nullptr, bx_node_get_parents(chain.a)[0]);
    EXPECT_EQ(0, bx_node_add_parent(chain.c, chain.a));
}

// Made children first by calls, so that every link runs from a newer node to
// an older one.
made_chain children_first()
{
    made_chain chain{domain_ptr(bx_new_domain()), nullptr, nullptr, nullptr};
    chain.c = binary(chain.domain.get());
    chain.b = binary(chain.domain.get());
    chain.a = binary(chain.domain.get());
    EXPECT_EQ(0, bx_node_set_name(chain.a, "A"));
    EXPECT_EQ(0, bx_node_set_name(chain.b, "B"));
    EXPECT_EQ(0, bx_node_set_name(chain.c, "C"));
    EXPECT_EQ(0, bx_node_add_parent(chain.b, chain.a));
    EXPECT_EQ(0, bx_node_add_parent(chain.c, chain.b));
    return chain;
}

made_chain by_name(bx_domain_t domain)
{
    made_chain chain{domain_ptr(domain), nullptr, nullptr, nullptr};
    if (!domain) return chain;
    chain.a = bx_domain_get_node_by_name(domain, "A");
    chain.b = bx_domain_get_node_by_name(domain, "B");
    chain.c = bx_domain_get_node_by_name(domain, "C");
    return chain;
}

TEST(LinkRanks, EveryWayOfMakingLinksKeepsTheCycleTestRight)
{
    SCOPED_TRACE("by calls, children first");
    expect_cycle_test_holds(children_first());

    {
        SCOPED_TRACE("read from NET text, children first");
        const char* text = "net\n{\n}\nnode C\n{\n    states = (\"c0\" \"c1\");\n}\n"
                           "node B\n{\n    states = (\"b0\" \"b1\");\n}\n"
                           "node A\n{\n    states = (\"a0\" \"a1\");\n}\n"
                           "potential (C | B)\n{\n}\npotential (B | A)\n{\n}\npotential (A)\n{\n}\n";
        expect_cycle_test_holds(by_name(bx_net_parse_domain_from_string(text, nullptr, nullptr)));
    }
    {
        SCOPED_TRACE("loaded from a KB file");
        made_chain source = children_first();
        domain_ptr reversed(bx_domain_clone(source.domain.get()));
        const std::string file = testing::TempDir() + "link_ranks.kb";
        for (bx_domain_t saved : {source.domain.get(), reversed.get()}) {
            ASSERT_EQ(0, bx_domain_save_as_kb(saved, file.c_str(), nullptr));
            expect_cycle_test_holds(by_name(bx_kb_load_domain(file.c_str(), nullptr)));
        }
        std::remove(file.c_str());
    }
    {
        SCOPED_TRACE("a clone of a chain made parents first");
        made_chain source = children_first();
        domain_ptr parents_first(bx_new_domain());
        bx_node_t a = binary(parents_first.get()), b = binary(parents_first.get()),
                  c = binary(parents_first.get());
        ASSERT_EQ(0, bx_node_set_name(a, "A"));
        ASSERT_EQ(0, bx_node_set_name(b, "B"));
        ASSERT_EQ(0, bx_node_set_name(c, "C"));
        ASSERT_EQ(0, bx_node_add_parent(b, a));
        ASSERT_EQ(0, bx_node_add_parent(c, b));
        expect_cycle_test_holds(by_name(bx_domain_clone(parents_first.get())));
        expect_cycle_test_holds(by_name(bx_domain_clone(source.domain.get())));
    }
    {
        SCOPED_TRACE("a runtime domain: the chain unfolded from an instance");
        bx_class_collection_t classes = bx_new_class_collection();
        bx_class_t unit = bx_cc_new_class(classes), outer = bx_cc_new_class(classes);
        ASSERT_EQ(0, bx_class_set_name(unit, "unit"));
        ASSERT_EQ(0, bx_class_set_name(outer, "outer"));
        bx_node_t a = bx_class_new_node(unit, bx_node_category_chance, bx_node_kind_discrete);
        bx_node_t b = bx_class_new_node(unit, bx_node_category_chance, bx_node_kind_discrete);
        bx_node_t c = bx_class_new_node(unit, bx_node_category_chance, bx_node_kind_discrete);
        ASSERT_EQ(0, bx_node_set_name(a, "A"));
        ASSERT_EQ(0, bx_node_set_name(b, "B"));
        ASSERT_EQ(0, bx_node_set_name(c, "C"));
        ASSERT_EQ(0, bx_node_add_parent(b, a));
        ASSERT_EQ(0, bx_node_add_parent(c, b));
        bx_node_t instance = bx_class_new_instance(outer, unit);
        ASSERT_EQ(0, bx_node_set_name(instance, "I"));
        made_chain chain{domain_ptr(bx_class_create_domain(outer)), nullptr, nullptr, nullptr};
        ASSERT_NE(nullptr, chain.domain);
        chain.a = bx_domain_get_node_by_name(chain.domain.get(), "I.A");
        chain.b = bx_domain_get_node_by_name(chain.domain.get(), "I.B");
        chain.c = bx_domain_get_node_by_name(chain.domain.get(), "I.C");
        expect_cycle_test_holds(std::move(chain));
        ASSERT_EQ(0, bx_cc_delete(classes));
    }
    {
        SCOPED_TRACE("a node cloned in a runtime domain, with the parent its instance gave it");
        // Unfolded newest first, the class's W3, W2, W1, X, Y take the runtime
        // domain's first places; a clone of Y made there comes after none of
        // them, and its link from X runs against that order.
        bx_class_collection_t classes = bx_new_class_collection();
        bx_class_t unit = bx_cc_new_class(classes), outer = bx_cc_new_class(classes);
        ASSERT_EQ(0, bx_class_set_name(unit, "unit"));
        ASSERT_EQ(0, bx_class_set_name(outer, "outer"));
        std::vector<bx_node_t> made;
        for (const char* name : {"Y", "X", "W1", "W2", "W3"}) {
            made.push_back(bx_class_new_node(unit, bx_node_category_chance, bx_node_kind_discrete));
            ASSERT_EQ(0, bx_node_set_name(made.back(), name));
        }
        ASSERT_EQ(0, bx_node_add_parent(made[0], made[1]));
        bx_node_t instance = bx_class_new_instance(outer, unit);
        ASSERT_EQ(0, bx_node_set_name(instance, "I"));
        made_chain chain{domain_ptr(bx_class_create_domain(outer)), nullptr, nullptr, nullptr};
        ASSERT_NE(nullptr, chain.domain);
        chain.a = bx_domain_get_node_by_name(chain.domain.get(), "I.X");
        chain.b = bx_node_clone(bx_domain_get_node_by_name(chain.domain.get(), "I.Y"));
        ASSERT_NE(nullptr, chain.b);
        chain.c = binary(chain.domain.get());
        ASSERT_EQ(0, bx_node_add_parent(chain.c, chain.b));
        expect_cycle_test_holds(std::move(chain));
        ASSERT_EQ(0, bx_cc_delete(classes));
    }
    {
        SCOPED_TRACE("an edge reversed: B -> A, B made first, becomes A -> B");
        made_chain chain{domain_ptr(bx_new_domain()), nullptr, nullptr, nullptr};
        chain.b = binary(chain.domain.get());
        chain.c = binary(chain.domain.get());
        chain.a = binary(chain.domain.get());
        ASSERT_EQ(0, bx_node_add_parent(chain.a, chain.b));
        ASSERT_EQ(0, bx_node_reverse_edge(chain.b, chain.a));
        ASSERT_EQ(0, bx_node_add_parent(chain.c, chain.b));
        expect_cycle_test_holds(std::move(chain));
    }
    {
        SCOPED_TRACE("a parent switched: B's parent X, made first, becomes A, made last");
        made_chain chain{domain_ptr(bx_new_domain()), nullptr, nullptr, nullptr};
        bx_node_t x = binary(chain.domain.get());
        chain.b = binary(chain.domain.get());
        chain.c = binary(chain.domain.get());
        chain.a = binary(chain.domain.get());
        ASSERT_EQ(0, bx_node_add_parent(chain.b, x));
        ASSERT_EQ(0, bx_node_switch_parent(chain.b, x, chain.a));
        ASSERT_EQ(0, bx_node_add_parent(chain.c, chain.b));
        expect_cycle_test_holds(std::move(chain));
    }
}

}  // namespace
