// tests/model/link_ranks_test.cpp: the cycle test of a new link with the link
// ranks: a network whose links come in any order is tested at a cost that
// grows with the network, and every way a link can come into a domain (by
// calls, a NET file, a KB file, a clone, a runtime domain, an edge reversal,
// a switched parent, a cloned node) keeps the test's answers right.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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

// The cost of the cycle tests and their ranks: the nodes and links that
// the path searches saw and the link ranks given out.
unsigned long rank_work() { return bx::detail::path_search_work() + bx::detail::link_ranks_given(); }

// A network made by calls in some order of its nodes and links, and two of
// its nodes with a path from the first to the second.
struct made_network {
    bx_node_t top, bottom;
};

// Each node after the first with one to three parents among the ten before
// it, the links in a random order, the nodes made in order or in a random
// order.
made_network sparse_network(bx_domain_t domain, size_t n, bool nodes_in_order)
{
    std::mt19937 random(5);
    std::vector<size_t> made(n);
    for (size_t i = 0; i < n; ++i) made[i] = i;
    if (!nodes_in_order) std::shuffle(made.begin(), made.end(), random);
    std::vector<bx_node_t> nodes(n);
    for (size_t i : made) nodes[i] = binary(domain);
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
    for (const auto& [parent, child] : links) EXPECT_EQ(0, bx_node_add_parent(nodes[child], nodes[parent]));
    return {nodes.front(), nodes.back()};
}

// A chain whose nodes are made oldest first and linked from the newest
// down: each link's parent is the newer node.
made_network chain_linked_newest_down(bx_domain_t domain, size_t n)
{
    std::vector<bx_node_t> nodes(n);
    for (bx_node_t& node : nodes) node = binary(domain);
    for (size_t i = n - 1; i > 0; --i) EXPECT_EQ(0, bx_node_add_parent(nodes[i - 1], nodes[i]));
    return {nodes.back(), nodes.front()};
}

// A chain grown backwards: each new node the parent of the one before.
made_network chain_grown_backwards(bx_domain_t domain, size_t n)
{
    bx_node_t first = binary(domain), last = first;
    for (size_t i = 1; i < n; ++i) {
        bx_node_t node = binary(domain);
        EXPECT_EQ(0, bx_node_add_parent(last, node));
        last = node;
    }
    return {last, first};
}

// A chain A -> B -> C grown in its middle: each new node X goes between
// the last one (A at first) and B, linked to B first, the link from the
// last one to B removed, so that each new node takes its place in one gap
// of the ranks (between the last one and B).
made_network chain_grown_in_its_middle(bx_domain_t domain, size_t n)
{
    bx_node_t a = binary(domain), b = binary(domain), c = binary(domain);
    EXPECT_EQ(0, bx_node_add_parent(b, a));
    EXPECT_EQ(0, bx_node_add_parent(c, b));
    bx_node_t last = a;
    for (size_t i = 3; i < n; ++i) {
        bx_node_t node = binary(domain);
        EXPECT_EQ(0, bx_node_add_parent(b, node));
        EXPECT_EQ(0, bx_node_add_parent(node, last));
        EXPECT_EQ(0, bx_node_remove_parent(b, last));
        last = node;
    }
    return {a, c};
}

// A star whose hub is linked to every other node once they are all made:
// the hub made last and the parent of every other node, or made first and
// the child of every other node.
made_network star_hub_linked_last(bx_domain_t domain, size_t n, bool hub_is_parent)
{
    bx_node_t hub = hub_is_parent ? nullptr : binary(domain);
    std::vector<bx_node_t> leaves(n - 1);
    for (bx_node_t& leaf : leaves) leaf = binary(domain);
    if (hub_is_parent) hub = binary(domain);
    for (bx_node_t leaf : leaves)
        EXPECT_EQ(0, hub_is_parent ? bx_node_add_parent(leaf, hub) : bx_node_add_parent(hub, leaf));
    return hub_is_parent ? made_network{hub, leaves.back()} : made_network{leaves.front(), hub};
}

// Networks whose links come in many orders: every link is tested and none
// closes a cycle, and the tests (with the ranks they keep) see a few nodes
// and links per link and give a few ranks per link, where a search of the
// ancestors and descendants at each, or ranking the whole network whenever
// a run of links used up the ranks in one place, would see the network
// again and again.
TEST(LinkRanks, NetworksTakeTheirLinksInEveryOrderAtACostThatGrowsWithThem)
{
    struct order_case {
        const char* name;
        size_t n;
        unsigned long work_per_node;
        made_network (*make)(bx_domain_t, size_t);
    };
    const order_case cases[] = {
        {"a sparse network, nodes made in order, links in a random order", 4000, 4,
         [](bx_domain_t d, size_t n) { return sparse_network(d, n, true); }},
        {"a sparse network, nodes and links in random orders", 4000, 24,
         [](bx_domain_t d, size_t n) { return sparse_network(d, n, false); }},
        {"a chain made oldest first, linked from the newest down", 8000, 4, chain_linked_newest_down},
        {"a chain grown backwards", 8000, 4, chain_grown_backwards},
        {"a chain grown in its middle", 8000, 24, chain_grown_in_its_middle},
        {"a star whose hub, the parent, is made last and linked last", 8000, 4,
         [](bx_domain_t d, size_t n) { return star_hub_linked_last(d, n, true); }},
        {"a star whose hub, the child, is made first and linked last", 8000, 4,
         [](bx_domain_t d, size_t n) { return star_hub_linked_last(d, n, false); }},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        domain_ptr domain(bx_new_domain());
        const unsigned long before = rank_work();
        const made_network made = c.make(domain.get(), c.n);
        const unsigned long work = rank_work() - before;
        EXPECT_LE(work, c.work_per_node * c.n);
        EXPECT_EQ(nullptr, _bx_link_ranks_check(domain.get()));
        EXPECT_EQ(bx_error_cyclic_network, bx_node_add_parent(made.top, made.bottom))
            << "a path leads from one to the other";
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

// Whether a path leads from a to b in the links of the mirror (a plain
// depth-first search): links[i] lists the children of node i.
bool reaches(const std::vector<std::vector<size_t>>& links, size_t a, size_t b)
{
    std::vector<bool> seen(links.size());
    std::vector<size_t> stack{a};
    seen[a] = true;
    while (!stack.empty()) {
        const size_t node = stack.back();
        stack.pop_back();
        if (node == b) return true;
        for (size_t child : links[node])
            if (!seen[child]) {
                seen[child] = true;
                stack.push_back(child);
            }
    }
    return false;
}

// Random edits of a network read from NET text with its links against the
// order of its nodes (so that the ranks are given anew once the searches
// have seen enough): links added and switched, each refused exactly when a
// depth-first search of a mirror of the links finds the cycle it would
// close, links removed, nodes made (each put into a chain in its middle)
// and deleted; the ranks sound after each edit.
TEST(LinkRanks, CycleTestsAgreeWithADepthFirstSearchThroughRandomEdits)
{
    constexpr size_t start_count = 40;
    std::string text = "net\n{\n}\n";
    for (size_t i = 0; i < start_count; ++i)
        text += "node N" + std::to_string(i) + "\n{\n    states = (\"s0\" \"s1\");\n}\n";
    // Each node the child of the two after it: every link runs from a node
    // read later to one read earlier.
    for (size_t i = 0; i < start_count; ++i) {
        text += "potential (N" + std::to_string(i);
        for (size_t j = i + 1; j < std::min(i + 3, start_count); ++j)
            text += (j == i + 1 ? " | N" : " N") + std::to_string(j);
        text += ")\n{\n}\n";
    }
    domain_ptr domain(bx_net_parse_domain_from_string(text.c_str(), nullptr, nullptr));
    ASSERT_NE(nullptr, domain);
    // The mirror: the nodes by index (NULL once deleted) and the children
    // of each.
    std::vector<bx_node_t> nodes;
    std::vector<std::vector<size_t>> links;
    for (size_t i = 0; i < start_count; ++i)
        nodes.push_back(bx_domain_get_node_by_name(domain.get(), ("N" + std::to_string(i)).c_str()));
    links.resize(start_count);
    for (size_t i = 0; i < start_count; ++i)
        for (size_t j = i + 1; j < std::min(i + 3, start_count); ++j) links[j].push_back(i);
    auto index_of = [&](bx_node_t node) {
        return size_t(std::find(nodes.begin(), nodes.end(), node) - nodes.begin());
    };
    auto linked = [&](size_t parent, size_t child) {
        return std::find(links[parent].begin(), links[parent].end(), child) != links[parent].end();
    };

    std::mt19937 random(23);
    auto live = [&] {
        for (;;)
            if (size_t i = random() % nodes.size(); nodes[i]) return i;
    };
    // A chain grown in its middle by the new nodes: each goes between the
    // last one (the first node at first) and the middle node, which has a
    // child, so that they crowd into few places of the ranks.
    const size_t middle = start_count - 2;
    size_t last = start_count - 1;
    size_t refused = 0, added = 0;
    for (int edit = 0; edit < 4000; ++edit) {
        const unsigned kind = random() % 20;
        if (kind < 8) {
            // A link, often between nodes close in the order they were
            // made, so that nodes crowd into the same gaps.
            const size_t parent = live();
            size_t child = live();
            if (kind < 4 && nodes.size() > 1)
                for (size_t next = parent + 1 + random() % 3; next < nodes.size(); ++next)
                    if (nodes[next]) {
                        child = next;
                        break;
                    }
            if (parent != child && linked(parent, child)) continue;
            const bool cycle = reaches(links, child, parent);
            ASSERT_EQ(cycle ? bx_error_cyclic_network : bx_error_none,
                      bx_node_add_parent(nodes[child], nodes[parent]))
                << "edit " << edit;
            if (!cycle) links[parent].push_back(child);
            (cycle ? refused : added) += 1;
        } else if (kind < 10) {
            // A parent switched.
            const size_t child = live();
            bx_node_t* parents = bx_node_get_parents(nodes[child]);
            if (!parents || !parents[0]) continue;
            const size_t old_parent = index_of(parents[random() % _bx_node_list_length(parents)]);
            const size_t new_parent = live();
            if (new_parent == child || linked(new_parent, child) ||
                !_bx_nodes_are_compatible(nodes[old_parent], nodes[new_parent]))
                continue;
            const bool cycle = reaches(links, child, new_parent);
            ASSERT_EQ(cycle ? bx_error_cyclic_network : bx_error_none,
                      bx_node_switch_parent(nodes[child], nodes[old_parent], nodes[new_parent]))
                << "edit " << edit;
            if (!cycle) {
                std::erase(links[old_parent], child);
                links[new_parent].push_back(child);
            }
        } else if (kind < 13) {
            // A link removed.
            const size_t parent = live();
            if (links[parent].empty()) continue;
            const size_t child = links[parent][random() % links[parent].size()];
            ASSERT_EQ(0, bx_node_remove_parent(nodes[child], nodes[parent]));
            std::erase(links[parent], child);
        } else if (kind < 18) {
            nodes.push_back(binary(domain.get()));
            links.emplace_back();
            const size_t node = nodes.size() - 1;
            for (const auto& [parent, child] : {std::pair{node, middle}, std::pair{last, node}}) {
                if (!nodes[parent]) continue;
                const bool cycle = reaches(links, child, parent);
                ASSERT_EQ(cycle ? bx_error_cyclic_network : bx_error_none,
                          bx_node_add_parent(nodes[child], nodes[parent]))
                    << "edit " << edit;
                if (!cycle) links[parent].push_back(child);
            }
            if (nodes[last] && linked(last, middle)) {
                ASSERT_EQ(0, bx_node_remove_parent(nodes[middle], nodes[last]));
                std::erase(links[last], middle);
            }
            last = node;
        } else {
            const size_t node = live();
            if (node == middle) continue;
            ASSERT_EQ(0, bx_node_delete(nodes[node]));
            nodes[node] = nullptr;
            links[node].clear();
            for (std::vector<size_t>& children : links) std::erase(children, node);
        }
        ASSERT_EQ(nullptr, _bx_link_ranks_check(domain.get())) << "edit " << edit;
        // Now and then the ranks at the ends are made to run out after a
        // few more nodes, which a home of this size would take millions of
        // nodes to do.
        if (edit % 200 == 0) domain->link_rank_step = uint64_t{1} << 60;
    }
    // Both answers came often.
    EXPECT_GT(refused, 100u);
    EXPECT_GT(added, 600u);
}

// The soundness check of the ranks sees a list whose ranks do not rise and
// a link against the ranks while they are to hold, and accepts the latter
// once the ranks are broken.
TEST(LinkRanks, TheSoundnessCheckSeesRanksOutOfOrder)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = binary(domain.get()), b = binary(domain.get()), c = binary(domain.get());
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    EXPECT_EQ(nullptr, _bx_link_ranks_check(domain.get()));

    std::swap(a->link_rank, c->link_rank);
    EXPECT_NE(nullptr, _bx_link_ranks_check(domain.get())) << "ranks falling along the list";
    std::swap(a->link_rank, c->link_rank);

    // A link from c, ranked highest, to a, put in past the cycle test.
    ASSERT_EQ(bx_error_none, _bx_reserve_parent(a));
    ASSERT_EQ(bx_error_none, _bx_reserve_child(c));
    _bx_link_insert(c, a);
    EXPECT_NE(nullptr, _bx_link_ranks_check(domain.get())) << "a link against the ranks";
    domain->link_ranks_broken = 1;
    EXPECT_EQ(nullptr, _bx_link_ranks_check(domain.get()));
}

}  // namespace
