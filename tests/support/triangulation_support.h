// triangulation_support.h: what the triangulation tests share: a domain
// built from named nodes, node tables over the families, the captured log,
// the checks every junction forest must pass, and random networks from a
// fixed seed.
#ifndef BX_TESTS_SUPPORT_TRIANGULATION_SUPPORT_H
#define BX_TESTS_SUPPORT_TRIANGULATION_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inference/inference.h"

namespace bx::test {

// A domain under construction with named nodes.
struct Net {
    bx_domain_t domain = bx_new_domain();
    std::map<std::string, bx_node_t> nodes;

    ~Net() { bx_domain_delete(domain); }

    bx_node_t add(const std::string& name, size_t states = 2, bx_node_kind_t kind = bx_node_kind_discrete,
                  bx_node_category_t category = bx_node_category_chance)
    {
        bx_node_t node = bx_domain_new_node(domain, category, kind);
        EXPECT_EQ(0, bx_node_set_name(node, name.c_str()));
        if (kind == bx_node_kind_discrete && category != bx_node_category_utility) {
            EXPECT_EQ(0, bx_node_set_number_of_states(node, states));
        }
        nodes[name] = node;
        return node;
    }

    void link(const std::string& parent, const std::string& child)
    {
        ASSERT_EQ(0, bx_node_add_parent(nodes.at(child), nodes.at(parent)));
    }

    bx_node_t operator[](const std::string& name) const { return nodes.at(name); }
};

// The network A -> B -> C -> D <- E <- A, all two-state, made in the order
// A..E. Its moral graph is the 5-cycle plus the marriage C-E: prime
// components the triangle {C, D, E} and the four-cycle A-B-C-E.
inline void add_five_cycle(Net& net)
{
    for (const char* name : {"A", "B", "C", "D", "E"}) net.add(name);
    net.link("A", "B");
    net.link("B", "C");
    net.link("C", "D");
    net.link("A", "E");
    net.link("E", "D");
}

// Gives the node a probability (utility) table over its family, discrete
// nodes first, as the node-table functions make it.
inline void give_table(bx_node_t node)
{
    if (node->table) return;
    std::vector<bx_node_t> family;
    for (int kind : {bx_node_kind_discrete, bx_node_kind_continuous}) {
        if (bx_node_t* parents = bx_node_get_parents(node))
            for (; *parents; ++parents)
                if ((*parents)->kind == kind) family.push_back(*parents);
        if (node->kind == kind) family.push_back(node);
    }
    family.push_back(nullptr);
    bx_table_kind_t kind = node->category == bx_node_category_utility ? bx_table_kind_utility : bx_table_kind_probability;
    node->table = _bx_create_table(node->home, family.data(), kind, bx_table_role_node, 0);
    ASSERT_NE(nullptr, node->table);
    node->table->owner = node;
}

inline void give_tables(bx_domain_t domain)
{
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) give_table(node);
}

// Captures what the engine writes to a domain's log file.
struct LogCapture {
    char* buffer = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&buffer, &length);

    ~LogCapture()
    {
        if (stream) std::fclose(stream);
        std::free(buffer);
    }

    std::string text()
    {
        std::fflush(stream);
        return std::string(buffer, length);
    }
};

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    result.push_back(text.substr(start));
    return result;
}

inline std::vector<bx_clique_t> cliques_of(bx_domain_t domain)
{
    std::vector<bx_clique_t> result;
    for (bx_clique_t c = bx_domain_get_first_clique(domain); c; c = bx_clique_get_next(c)) result.push_back(c);
    return result;
}

inline std::set<bx_node_t> members_of(bx_clique_t clique)
{
    std::set<bx_node_t> result;
    for (bx_node_t* n = bx_clique_get_members(clique); *n; ++n) result.insert(*n);
    return result;
}

// Checks the junction forest of a triangulated domain: each tree is a tree,
// every family lies in a clique, each separator is the intersection of its
// two cliques, and the cliques that hold a node are connected (running
// intersection). Returns the number of failures reported.
inline void expect_valid_forest(bx_domain_t domain)
{
    auto cliques = cliques_of(domain);
    ASSERT_FALSE(cliques.empty());
    std::map<bx_clique_t, std::set<bx_node_t>> members;
    for (bx_clique_t c : cliques) members[c] = members_of(c);

    size_t tree_count = 0, link_count = 0;
    for (bx_junction_tree_t t = bx_domain_get_first_junction_tree(domain); t; t = bx_jt_get_next(t)) ++tree_count;
    for (bx_clique_t c : cliques) {
        for (_bx_neighbor_structure* link = c->neighbors; link; link = link->next) {
            ++link_count;
            const auto& other = members[link->neighbor];
            std::set<bx_node_t> shared;
            for (bx_node_t n : members[c])
                if (other.count(n)) shared.insert(n);
            std::set<bx_node_t> separator;
            for (bx_node_t* n = link->separator_control->small_probability->nodes; *n; ++n) separator.insert(*n);
            EXPECT_EQ(shared, separator) << "separator is not the intersection of its cliques";
            EXPECT_EQ(c->junction_tree, link->neighbor->junction_tree);
        }
    }
    EXPECT_EQ(link_count / 2 + tree_count, cliques.size()) << "the forest has a cycle or a stray tree";

    // Running intersection: a walk over cliques holding the node reaches all of them.
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        if (node->kind < 0) continue;
        std::vector<bx_clique_t> holding;
        for (bx_clique_t c : cliques)
            if (members[c].count(node)) holding.push_back(c);
        ASSERT_FALSE(holding.empty()) << "node in no clique";
        std::set<bx_clique_t> seen{holding[0]};
        std::vector<bx_clique_t> stack{holding[0]};
        while (!stack.empty()) {
            bx_clique_t c = stack.back();
            stack.pop_back();
            for (_bx_neighbor_structure* link = c->neighbors; link; link = link->next)
                if (members[link->neighbor].count(node) && seen.insert(link->neighbor).second)
                    stack.push_back(link->neighbor);
        }
        EXPECT_EQ(holding.size(), seen.size()) << "running intersection fails for a node";
        EXPECT_EQ(node->junction_tree, holding[0]->junction_tree);

        std::set<bx_node_t> family{node};
        if (bx_node_t* parents = bx_node_get_parents(node))
            for (; *parents; ++parents) family.insert(*parents);
        bool covered = false;
        for (bx_clique_t c : holding)
            covered = covered || std::includes(members[c].begin(), members[c].end(), family.begin(), family.end());
        EXPECT_TRUE(covered) << "a family lies in no clique";

        // The node's table goes to a clique holding its family: for a discrete
        // node the smallest such clique, for a continuous one the clique
        // nearest the strong root.
        ASSERT_NE(nullptr, node->table_clique);
        const auto& home = members[node->table_clique];
        std::set<bx_node_t> table_nodes;
        for (bx_node_t* n = node->table->nodes; *n; ++n) table_nodes.insert(*n);
        EXPECT_TRUE(std::includes(home.begin(), home.end(), table_nodes.begin(), table_nodes.end()));
        if (node->kind == bx_node_kind_discrete) {
            for (bx_clique_t c : holding)
                if (std::includes(members[c].begin(), members[c].end(), table_nodes.begin(), table_nodes.end())) {
                    EXPECT_LE(node->table_clique->probability_table->size, c->probability_table->size);
                }
            ASSERT_NE(nullptr, node->discrete.evidence_table);
            EXPECT_TRUE(members[node->discrete.evidence_clique].count(node));
            ASSERT_NE(nullptr, node->discrete.entered_findings);
        } else if (bx_clique_t way = node->table_clique->way_to_strong_root) {
            EXPECT_FALSE(std::includes(members[way].begin(), members[way].end(), table_nodes.begin(),
                                       table_nodes.end()));
        }
        ASSERT_NE(nullptr, node->belief_table);
        ASSERT_NE(nullptr, node->belief_control);
    }

    // Ways to the strong root: behind the first separator with a continuous
    // member (seen from the root) every clique points one step rootward.
    for (bx_junction_tree_t t = bx_domain_get_first_junction_tree(domain); t; t = bx_jt_get_next(t)) {
        struct visit {
            bx_clique_t clique, from;
            bool beyond;
        };
        std::vector<visit> stack{{bx_jt_get_root(t), nullptr, false}};
        while (!stack.empty()) {
            visit v = stack.back();
            stack.pop_back();
            EXPECT_EQ(v.beyond ? v.from : nullptr, v.clique->way_to_strong_root);
            for (_bx_neighbor_structure* link = v.clique->neighbors; link; link = link->next) {
                if (link->neighbor == v.from) continue;
                bool continuous = link->separator_control->small_probability->continuous_count != 0;
                stack.push_back({link->neighbor, v.clique, v.beyond || continuous});
            }
        }
    }
}

// A random network from a fixed seed: each node takes up to max_parents
// parents among the `window` nodes made before it; a share of the last
// nodes are continuous (discrete nodes never get continuous parents).
inline void build_random(Net& net, std::mt19937& random, size_t n, size_t max_parents, size_t window,
                  double continuous_share)
{
    size_t first_continuous = n - static_cast<size_t>(continuous_share * static_cast<double>(n));
    std::vector<bx_node_t> made;
    for (size_t i = 0; i < n; ++i) {
        bool continuous = i >= first_continuous;
        bx_node_t node = bx_domain_new_node(net.domain, bx_node_category_chance,
                                            continuous ? bx_node_kind_continuous : bx_node_kind_discrete);
        if (!continuous) bx_node_set_number_of_states(node, 2 + random() % 3);
        size_t parent_count = made.empty() ? 0 : random() % (max_parents + 1);
        for (size_t p = 0; p < parent_count; ++p) {
            size_t lowest = made.size() > window ? made.size() - window : 0;
            bx_node_t parent = made[lowest + random() % (made.size() - lowest)];
            bx_node_add_parent(node, parent);  // a repeated parent is refused, which is fine
        }
        made.push_back(node);
    }
}

}  // namespace bx::test

#endif  // BX_TESTS_SUPPORT_TRIANGULATION_SUPPORT_H
