// tests/inference/forest/triangulation_test.cpp: moralization, prime components,
// greedy and given-order triangulation and junction-forest construction:
// the log of a small network against text worked out by hand, the
// properties every junction forest must have on random networks for every
// method, long and wide networks, argument checks, and rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inference/forest/forest.h"
#include "inference/inference.h"
#include "support/triangulation_support.h"
#include "support/refusal.h"

namespace {

using namespace bx::test;

// ---------------------------------------------------------------------------
// The log of a small network, worked out by hand.
//
//   A -> B -> C -> D <- E <- A      (all two-state; made in the order A..E)
//
// Moral graph: the 5-cycle A-B-C-D-E plus the marriage C-E. Its prime
// components: the triangle {C, D, E} and the four-cycle {A, B, C, E}, which
// fill-in size breaks with one fill-in (eliminating E first joins A and C).

TEST(TriangulationLog, SmallNetworkLineByLine)
{
    Net net;
    add_five_cycle(net);
    for (const char* name : {"A", "B", "C", "D"}) ASSERT_NE(nullptr, bx_node_get_table(net[name]));
    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_fill_in_size));

    const char* expected[] = {
        "",
        "",
        "Moral links:",
        "",
        "    Marrying C and E",
        "",
        "",
        "Triangulating prime component with 3 members:",
        "    E, D, C",
        "This component is a clique of cost 8",
        "",
        "Triangulating prime component with 4 members:",
        "    E, C, B, A",
        "",
        "    Using minimum fill-in size heuristic for triangulation:",
        "",
        "\tEliminating E",
        "\tCreating fill-in between C and A",
        "\tEliminating B",
        "\tEliminating C",
        "\tEliminating A",
        "",
        "Found triangulation of prime component of cost 16",
        "",
        "",
        "Total cost of triangulation for all prime components is 24",
        "",
        "",
        "Elimination sequence:",
        "",
        "    B",
        "    A",
        "    D",
        "    E",
        "    C",
        "",
        "",
        "Cliques:",
        "",
        "Clique 3, 3 members, table size = 8:",
        "    C, E, D",
        "",
        "Clique 2, 3 members, table size = 8:",
        "    C, E, A",
        "",
        "Clique 1, 3 members, table size = 8:",
        "    C, A, B",
        "",
        "Total clique table size: 24",
        "",
        "",
        "The junction forest:",
        "",
        "Creating junction tree with clique 3 as root ...",
        "",
        "Cliques 2 and 3 linked, separator has 2 members and table size = 4:",
        "    C, E",
        "",
        "Cliques 1 and 2 linked, separator has 2 members and table size = 4:",
        "    C, A",
        "",
        "",
        "Checking tables for all nodes:",
        "",
        "    Warning: Node `E' has no table",
        "",
        "",
        "Assignment of potentials to cliques:",
        "",
        "    Node E assigned to clique 2",
        "    Node D assigned to clique 3",
        "    Node C assigned to clique 1",
        "    Node B assigned to clique 1",
        "    Node A assigned to clique 2",
        "",
    };
    auto got = lines(log.text());
    ASSERT_FALSE(got.empty());
    // The first line is the time stamp.
    EXPECT_EQ(24u, got[0].size()) << got[0];
    got.erase(got.begin());
    size_t count = std::size(expected);
    for (size_t i = 0; i < std::min(count, got.size()); ++i) EXPECT_EQ(expected[i], got[i]) << "line " << i + 2;
    EXPECT_EQ(count, got.size());

    // The elimination order and the forest agree with the log.
    bx_node_t* order = bx_domain_get_elimination_order(net.domain);
    ASSERT_NE(nullptr, order);
    std::string names;
    for (; *order; ++order) names += bx_node_get_name(*order);
    EXPECT_EQ("BADEC", names);
    EXPECT_EQ(order, bx_domain_get_elimination_order(net.domain) + 5) << "the order is cached";
    EXPECT_EQ(3u, bx_domain_get_number_of_cliques(net.domain));
    EXPECT_EQ(8u + 4u + 8u + 4u + 8u, bx_jt_get_total_size(bx_domain_get_first_junction_tree(net.domain)));
    EXPECT_EQ(24u, bx_domain_get_jt_cost(net.domain));
    expect_valid_forest(net.domain);
}

TEST(TriangulationLog, GivenOrderAddsTheFillInOfTheMiddleNode)
{
    // X -> Y -> Z; eliminating Y first joins X and Z.
    Net net;
    for (const char* name : {"X", "Y", "Z"}) net.add(name);
    net.link("X", "Y");
    net.link("Y", "Z");
    for (const char* name : {"X", "Y", "Z"}) give_table(net[name]);
    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    bx_node_t order[] = {net["Y"], net["X"], net["Z"], nullptr};
    give_tables(net.domain);
    ASSERT_EQ(0, bx_domain_triangulate_with_order(net.domain, order));
    std::string text = log.text();
    std::string expected_part =
        "\n\nUser specified triangulation -- Fill-in links and node numbering:\n\n"
        "    3 Y\n"
        "    Adding fill-in between X and Z\n"
        "    2 X\n"
        "    1 Z\n"
        "\n\nCliques:\n"
        "\nClique 1, 3 members, table size = 8:\n"
        "    Z, X, Y\n";
    EXPECT_NE(std::string::npos, text.find(expected_part)) << text;
    bx_node_t* got = bx_domain_get_elimination_order(net.domain);
    ASSERT_NE(nullptr, got);
    EXPECT_TRUE(got[0] == order[0] && got[1] == order[1] && got[2] == order[2] && !got[3]);
    expect_valid_forest(net.domain);
}

// X <- Y -> Z eliminated in the order X, Y, Z (numbers 3, 2, 1) gives the
// cliques [Y, X] and [Z, Y] (increasing numbers). [Y, X] has the larger key
// and comes first in the old list; it finds [Z, Y] as parent through Y, so
// the final list is [Z, Y] (clique 2, the root), then [Y, X] (clique 1).
// Y is first met in clique 2 at position size |Z|; its evidence clique is the
// smallest clique holding it, on equal sizes the one where Y stands earlier.
// Its belief tables hang on the separator {Y}; its own table {Y} goes to the
// smallest clique, the earlier one on equal sizes.
TEST(TriangulationForest, TablesGoToTheCliquesTheRulesChoose)
{
    struct Case {
        size_t x_states, z_states;
        int evidence_clique, y_table_clique;
    };
    const Case cases[] = {
        {2, 2, 1, 2},  // equal sizes: Y stands first in clique 1; the earlier clique 2 gets the table
        {2, 3, 1, 1},  // clique 1 (6 entries) is smaller than clique 2 (9)
        {3, 2, 2, 2},  // clique 2 (6 entries) is smaller than clique 1 (9)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x_states) + ", " + std::to_string(c.z_states));
        Net net;
        net.add("X", c.x_states);
        net.add("Y", 3);
        net.add("Z", c.z_states);
        net.link("Y", "X");
        net.link("Y", "Z");
        give_tables(net.domain);
        bx_node_t order[] = {net["X"], net["Y"], net["Z"], nullptr};
        ASSERT_EQ(0, bx_domain_triangulate_with_order(net.domain, order));
        auto cliques = cliques_of(net.domain);
        ASSERT_EQ(2u, cliques.size());
        bx_clique_t zy = cliques[0], yx = cliques[1];
        EXPECT_EQ(2u, zy->index);
        EXPECT_EQ(1u, yx->index);
        bx_node_t* m = bx_clique_get_members(zy);
        EXPECT_TRUE(m[0] == net["Z"] && m[1] == net["Y"] && !m[2]);
        m = bx_clique_get_members(yx);
        EXPECT_TRUE(m[0] == net["Y"] && m[1] == net["X"] && !m[2]);
        EXPECT_EQ(zy, bx_jt_get_root(bx_domain_get_first_junction_tree(net.domain)));

        bx_node_t y = net["Y"];
        EXPECT_EQ(c.evidence_clique == 1 ? yx : zy, y->discrete.evidence_clique);
        EXPECT_EQ(c.y_table_clique == 1 ? yx : zy, y->table_clique);
        EXPECT_EQ(yx, net["X"]->table_clique);
        EXPECT_EQ(zy, net["Z"]->table_clique);
        ASSERT_NE(nullptr, y->belief_control);
        EXPECT_EQ(bx_table_role_separator, y->belief_control->big_probability->role);
        EXPECT_EQ(bx_table_role_clique, net["X"]->belief_control->big_probability->role);
        EXPECT_EQ(yx->probability_table, net["X"]->discrete.evidence_control->big_probability);
        EXPECT_EQ(y->discrete.evidence_clique->probability_table, y->discrete.evidence_control->big_probability);
    }

    // Two unconnected parts of a network without utility nodes: two trees.
    Net net;
    net.add("A");
    net.add("B");
    give_tables(net.domain);
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy));
    bx_junction_tree_t first = bx_domain_get_first_junction_tree(net.domain);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, bx_jt_get_next(first));
    EXPECT_EQ(nullptr, bx_jt_get_next(bx_jt_get_next(first)));
    EXPECT_NE(bx_node_get_junction_tree(net["A"]), bx_node_get_junction_tree(net["B"]));
    expect_valid_forest(net.domain);
}

// Continuous W <- X -> Y eliminated in the order Y, W, X: the cliques [X, Y]
// and [X, W]; [X, Y] takes [X, W] as parent, so [X, W] is clique 2, the
// root, and [X, Y], clique 1, lies behind the separator {X}, which has a
// continuous member: its way to the strong root is clique 2. X's table {X}
// fits in both cliques and goes to the one nearest the strong root.
TEST(TriangulationForest, ContinuousTableGoesNearestTheStrongRoot)
{
    Net net;
    for (const char* name : {"X", "Y", "W"}) net.add(name, 0, bx_node_kind_continuous);
    net.link("X", "Y");
    net.link("X", "W");
    give_tables(net.domain);
    bx_node_t order[] = {net["Y"], net["W"], net["X"], nullptr};
    ASSERT_EQ(0, bx_domain_triangulate_with_order(net.domain, order));
    auto cliques = cliques_of(net.domain);
    ASSERT_EQ(2u, cliques.size());
    bx_clique_t xw = cliques[0], xy = cliques[1];
    EXPECT_EQ(xw, bx_jt_get_root(bx_domain_get_first_junction_tree(net.domain)));
    EXPECT_EQ(net["W"], bx_clique_get_members(xw)[1]);
    EXPECT_EQ(net["Y"], bx_clique_get_members(xy)[1]);
    EXPECT_EQ(nullptr, xw->way_to_strong_root);
    EXPECT_EQ(xw, xy->way_to_strong_root);
    EXPECT_EQ(xw, net["X"]->table_clique) << "not the last clique that holds the family";
    EXPECT_EQ(xw, net["W"]->table_clique);
    EXPECT_EQ(xy, net["Y"]->table_clique);
    EXPECT_EQ(bx_table_role_separator, net["X"]->belief_control->big_probability->role);
    EXPECT_EQ(xy->probability_table, net["Y"]->belief_control->big_probability);
    // Each CG table of two continuous nodes has width 2 x 5 / 2 = 5; the
    // separator over X has width 2.
    EXPECT_EQ(5u + 2u + 5u, bx_jt_get_total_cg_size(bx_domain_get_first_junction_tree(net.domain)));
    EXPECT_EQ(3u, bx_jt_get_total_size(bx_domain_get_first_junction_tree(net.domain)));
    EXPECT_EQ(6u + 6u, bx_domain_get_jt_cost(net.domain));
}

// Many small decision problems C -> D -> X, each with a utility node over D
// and X and, every third, one over D alone, all in one tree (as every
// influence diagram is), and one utility node without parents. Each utility
// table goes to the smallest clique that holds its parents, the earliest in
// the list among equals (D's two cliques, for the utility over D alone), as
// a look at every clique finds; and choosing them looks at a few cliques per
// utility node, not at the whole forest for each.
TEST(TriangulationForest, UtilityTablesGoToTheBestCliqueWithoutASearchOfTheForestEach)
{
    constexpr int problems = 300;
    Net net;
    std::vector<bx_node_t> utilities;
    for (int i = 0; i < problems; ++i) {
        const std::string k = std::to_string(i);
        net.add("C" + k);
        net.add("D" + k, 2, bx_node_kind_discrete, bx_node_category_decision);
        net.add("X" + k, 3);
        utilities.push_back(net.add("U" + k, 0, bx_node_kind_none, bx_node_category_utility));
        net.link("C" + k, "D" + k);
        net.link("D" + k, "X" + k);
        net.link("D" + k, "U" + k);
        net.link("X" + k, "U" + k);
        if (i % 3 == 0) {
            utilities.push_back(net.add("W" + k, 0, bx_node_kind_none, bx_node_category_utility));
            net.link("D" + k, "W" + k);
        }
    }
    utilities.push_back(net.add("V", 0, bx_node_kind_none, bx_node_category_utility));
    give_tables(net.domain);
    const unsigned long before = bx::detail::table_cliques_examined();
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy));
    const unsigned long examined = bx::detail::table_cliques_examined() - before;

    const auto cliques = cliques_of(net.domain);
    for (bx_node_t u : utilities) {
        SCOPED_TRACE(bx_node_get_name(u));
        bx_clique_t expected = nullptr;
        for (bx_clique_t c : cliques) {
            const auto members = members_of(c);
            bool holds = true;
            for (bx_node_t* p = bx_node_get_parents(u); *p; ++p) holds = holds && members.count(*p);
            if (holds && (!expected || c->probability_table->size < expected->probability_table->size))
                expected = c;
        }
        EXPECT_EQ(expected, u->table_clique);
        EXPECT_EQ(bx_clique_get_junction_tree(expected), bx_node_get_junction_tree(u));
    }
    // The utility node without parents looks at every clique once.
    EXPECT_LE(examined, cliques.size() + 8 * utilities.size());
    expect_valid_forest(net.domain);
}

// ---------------------------------------------------------------------------
// Properties on random networks, every method.

TEST(TriangulationForest, RandomNetworksSatisfyRunningIntersectionForEveryMethod)
{
    std::mt19937 random(20261212);
    const int methods[] = {15, 16, 17, 18, 20, 0 /* a given order */};
    for (int round = 0; round < 12; ++round) {
        size_t n = 5 + random() % 196;
        size_t max_parents = 1 + random() % 4;
        size_t window = 3 + random() % 30;
        double continuous_share = round % 3 == 0 ? 0.2 : 0.0;
        for (int method : methods) {
            SCOPED_TRACE("round " + std::to_string(round) + ", method " + std::to_string(method));
            Net net;
            std::mt19937 copy = random;
            build_random(net, copy, n, max_parents, window, continuous_share);
            if (method) {
                give_tables(net.domain);
                ASSERT_EQ(0, bx_domain_triangulate(net.domain, static_cast<bx_triangulation_method_t>(method)))
                    << bx_error_code();
            } else {
                // Continuous nodes first, each kind in a shuffled order.
                std::vector<bx_node_t> discrete, continuous;
                for (bx_node_t node = bx_domain_get_first_node(net.domain); node; node = bx_node_get_next(node))
                    (node->kind == bx_node_kind_continuous ? continuous : discrete).push_back(node);
                std::shuffle(discrete.begin(), discrete.end(), copy);
                std::shuffle(continuous.begin(), continuous.end(), copy);
                std::vector<bx_node_t> order = continuous;
                order.insert(order.end(), discrete.begin(), discrete.end());
                order.push_back(nullptr);
                give_tables(net.domain);
                ASSERT_EQ(0, bx_domain_triangulate_with_order(net.domain, order.data())) << bx_error_code();
            }
            expect_valid_forest(net.domain);
            // Continuous nodes are eliminated before the discrete nodes.
            size_t highest_discrete = 0, lowest_continuous = SIZE_MAX;
            for (bx_node_t node = bx_domain_get_first_node(net.domain); node; node = bx_node_get_next(node)) {
                if (node->kind == bx_node_kind_discrete) highest_discrete = std::max(highest_discrete, node->elimination_number);
                if (node->kind == bx_node_kind_continuous)
                    lowest_continuous = std::min(lowest_continuous, node->elimination_number);
            }
            if (lowest_continuous != SIZE_MAX) {
                EXPECT_LT(highest_discrete, lowest_continuous);
            }
        }
        random.discard(1000);
    }
}

TEST(TriangulationForest, LongChainAndWideNetworkTriangulate)
{
    {
        Net net;
        bx_node_t previous = nullptr;
        for (size_t i = 0; i < 100000; ++i) {
            bx_node_t node = bx_domain_new_node(net.domain, bx_node_category_chance, bx_node_kind_discrete);
            bx_node_set_number_of_states(node, 2);
            if (previous) {
                ASSERT_EQ(0, bx_node_add_parent(node, previous));
            }
            previous = node;
        }
        // The node tables come first, as a client makes them.
        give_tables(net.domain);
        ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy)) << bx_error_code();
        EXPECT_EQ(99999u, bx_domain_get_number_of_cliques(net.domain));
        EXPECT_EQ(99999u * 4u + 99998u * 2u, bx_jt_get_total_size(bx_domain_get_first_junction_tree(net.domain)));
        // The same chain by a given order: from the newest end inward.
        ASSERT_EQ(0, bx_domain_uncompile(net.domain));
        std::vector<bx_node_t> order;
        for (bx_node_t node = bx_domain_get_first_node(net.domain); node; node = bx_node_get_next(node))
            order.push_back(node);
        order.push_back(nullptr);
        ASSERT_EQ(0, bx_domain_triangulate_with_order(net.domain, order.data())) << bx_error_code();
        EXPECT_EQ(99999u, bx_domain_get_number_of_cliques(net.domain));
    }
    {
        Net net;
        std::mt19937 random(7);
        std::vector<bx_node_t> made;
        for (size_t i = 0; i < 2000; ++i) {
            bx_node_t node = bx_domain_new_node(net.domain, bx_node_category_chance, bx_node_kind_discrete);
            bx_node_set_number_of_states(node, 2);
            for (size_t added = 0; made.size() >= 3 && added < 3;) {
                size_t lowest = made.size() > 12 ? made.size() - 12 : 0;
                if (bx_node_add_parent(node, made[lowest + random() % (made.size() - lowest)]) == 0) ++added;
            }
            made.push_back(node);
        }
        for (int method : {15, 17, 20}) {
            SCOPED_TRACE(method);
            give_tables(net.domain);
            ASSERT_EQ(0, bx_domain_triangulate(net.domain, static_cast<bx_triangulation_method_t>(method)));
            expect_valid_forest(net.domain);
            ASSERT_EQ(0, bx_domain_uncompile(net.domain));
        }
    }
}

// A star (one hub the parent of every other node, a naive Bayes classifier)
// gives one clique per child, and every clique holds the hub, the only node
// of every separator: each clique's parent is found among the cliques that
// hold the hub in a few steps, not by a pass over all of them. Children of
// two to four states make the table sizes differ, so that the candidates
// in old-list order are not the ones of the smallest tables.
TEST(TriangulationForest, AStarsCliquesFindTheirParentsInAFewSteps)
{
    constexpr size_t children = 3000;
    Net net;
    bx_node_t hub = bx_domain_new_node(net.domain, bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(hub, 3));
    for (size_t i = 0; i < children; ++i) {
        bx_node_t child = bx_domain_new_node(net.domain, bx_node_category_chance, bx_node_kind_discrete);
        ASSERT_EQ(0, bx_node_set_number_of_states(child, 2 + (i * 7) % 3));
        ASSERT_EQ(0, bx_node_add_parent(child, hub));
    }
    give_tables(net.domain);
    const unsigned long before = bx::detail::parent_candidates_examined();
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy));
    EXPECT_LE(bx::detail::parent_candidates_examined() - before, 3 * children);
    EXPECT_EQ(children, bx_domain_get_number_of_cliques(net.domain));
    expect_valid_forest(net.domain);
}

// ---------------------------------------------------------------------------
// Prime components and greedy elimination, read from the log.

std::vector<size_t> component_sizes(const std::string& text)
{
    std::vector<size_t> sizes;
    const std::string heading = "Triangulating prime component with ";
    for (size_t at = text.find(heading); at != std::string::npos; at = text.find(heading, at + 1))
        sizes.push_back(std::strtoul(text.c_str() + at + heading.size(), nullptr, 10));
    return sizes;
}

TEST(TriangulationComponents, DecompositionByCliqueSeparators)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links;
        std::vector<const char*> nodes;
        std::vector<size_t> sizes;   // sorted
    };
    const Case cases[] = {
        {"single node", {}, {"A"}, {1}},
        {"isolated node and an edge", {{"A", "B"}}, {"A", "B", "C"}, {1, 2}},
        {"tree: one component per edge", {{"A", "B"}, {"A", "C"}, {"C", "D"}}, {"A", "B", "C", "D"}, {2, 2, 2}},
        // A 5-cycle whose marriage leaves a four-cycle and a triangle.
        {"four-cycle stays whole",
         {{"A", "B"}, {"B", "C"}, {"C", "D"}, {"A", "E"}, {"E", "D"}},
         {"A", "B", "C", "D", "E"},
         {3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        for (const char* name : c.nodes) net.add(name);
        for (auto [parent, child] : c.links) net.link(parent, child);
        LogCapture log;
        bx_domain_set_log_file(net.domain, log.stream);
        give_tables(net.domain);
        ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_clique_size));
        std::string text = log.text();
        auto sizes = component_sizes(text);
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(c.sizes, sizes);
        bool chordal = std::count(sizes.begin(), sizes.end(), 4u) == 0;
        EXPECT_EQ(chordal, text.find("Using minimum") == std::string::npos) << "a chordal graph needs no heuristic";
        expect_valid_forest(net.domain);
    }
}

TEST(TriangulationComponents, TwoFourCyclesSharingAnEdge)
{
    // The moral graph holds the four-cycles P-Q-R-S and R-S-T-U, sharing the
    // edge R-S. Every edge of them is a marriage: X -> H <- Y for a helper H
    // per edge, so each edge also closes a triangle with its helper.
    Net net;
    for (const char* name : {"P", "Q", "R", "S", "T", "U"}) net.add(name);
    const std::pair<const char*, const char*> edges[] = {{"P", "Q"}, {"Q", "R"}, {"R", "S"}, {"S", "P"},
                                                         {"S", "T"}, {"T", "U"}, {"U", "R"}};
    for (auto [x, y] : edges) {
        std::string helper = std::string("H") + x + y;
        net.add(helper);
        net.link(x, helper);
        net.link(y, helper);
    }
    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    give_tables(net.domain);
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_fill_in_size));
    auto sizes = component_sizes(log.text());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ((std::vector<size_t>{3, 3, 3, 3, 3, 3, 3, 4, 4}), sizes) << log.text();
    expect_valid_forest(net.domain);
}

TEST(TriangulationGreedy, FourCycleGetsOneFillInAndTwoTriangles)
{
    // A 5-cycle whose marriage C-E leaves the four-cycle A-B-C-E (see above).
    for (int method : {15, 16, 17, 18, 20}) {
        SCOPED_TRACE(method);
        Net net;
        add_five_cycle(net);
        LogCapture log;
        bx_domain_set_log_file(net.domain, log.stream);
        give_tables(net.domain);
        ASSERT_EQ(0, bx_domain_triangulate(net.domain, static_cast<bx_triangulation_method_t>(method)));
        std::string text = log.text();
        size_t fill_ins = 0;
        for (size_t at = text.find("Creating fill-in"); at != std::string::npos; at = text.find("Creating fill-in", at + 1))
            ++fill_ins;
        EXPECT_EQ(method == 20 ? 0u : 1u, fill_ins) << "best greedy silences its runs";
        EXPECT_EQ(3u, bx_domain_get_number_of_cliques(net.domain));
        for (bx_clique_t c : cliques_of(net.domain)) EXPECT_EQ(3u, bx_clique_get_number_of_members(c));
        if (method == 20) {
            EXPECT_NE(std::string::npos, text.find("    Using the best greedy heuristic for triangulation\n\n"));
        }
    }
}

// Best greedy keeps, per component, the first of the heuristics it runs that
// reaches the smallest cost: clique size, then fill-in size, and clique and
// fill-in weight only when the component mixes state counts. Checked on
// random networks with exactly one component that is not a clique, where
// the cost of the whole triangulation is that component's choice plus the
// same clique components for every method.
TEST(TriangulationGreedy, BestGreedyKeepsTheFirstCheapestHeuristic)
{
    std::mt19937 random(612);
    int checked = 0;
    for (int round = 0; round < 120 && checked < 30; ++round) {
        bool equal_states = round % 2 == 0;
        size_t n = 8 + random() % 25;
        std::map<int, std::set<std::set<std::string>>> cliques;
        std::map<int, size_t> cost;
        size_t heuristic_components = 0;
        for (int method : {15, 16, 17, 18, 20}) {
            Net net;
            std::mt19937 copy = random;
            std::vector<bx_node_t> made;
            for (size_t i = 0; i < n; ++i) {
                std::string name = "N";
                name += std::to_string(i);
                bx_node_t node = net.add(name, equal_states ? 2 : 2 + copy() % 3);
                size_t parent_count = made.empty() ? 0 : copy() % 4;
                for (size_t p = 0; p < parent_count; ++p) bx_node_add_parent(node, made[copy() % made.size()]);
                made.push_back(node);
            }
            give_tables(net.domain);
            LogCapture log;
            bx_domain_set_log_file(net.domain, log.stream);
            ASSERT_EQ(0, bx_domain_triangulate(net.domain, static_cast<bx_triangulation_method_t>(method)));
            if (method == 15) {
                std::string text = log.text();
                for (size_t at = text.find("Using minimum"); at != std::string::npos; at = text.find("Using minimum", at + 1))
                    ++heuristic_components;
            }
            cost[method] = bx_domain_get_jt_cost(net.domain);
            for (bx_clique_t c : cliques_of(net.domain)) {
                std::set<std::string> names;
                for (bx_node_t* m = bx_clique_get_members(c); *m; ++m) names.insert(bx_node_get_name(*m));
                cliques[method].insert(names);
            }
        }
        random.discard(50);
        if (heuristic_components != 1) continue;
        ++checked;
        SCOPED_TRACE("round " + std::to_string(round));
        int expected = 15;
        for (int method : {16, 17, 18})
            if ((equal_states ? method == 17 : true) && cost[method] < cost[expected]) expected = method;
        EXPECT_EQ(cost[expected], cost[20]);
        EXPECT_EQ(cliques[expected], cliques[20]) << "best greedy keeps method " << expected << "'s cliques";
    }
    EXPECT_GE(checked, 10);
}

TEST(TriangulationGreedy, WeightedCliquesAreMaximal)
{
    // A six-cycle with a four-state vertex G joined to two opposite corners:
    // clique weight must still leave a forest of maximal cliques.
    Net net;
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G"}) net.add(name, name[0] == 'G' ? 4 : 2);
    net.link("A", "B");
    net.link("B", "C");
    net.link("C", "D");
    net.link("A", "F");
    net.link("F", "E");
    net.link("E", "D");  // D's parents C and E: married
    net.link("G", "B");
    net.link("G", "E");
    give_tables(net.domain);
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_clique_weight));
    expect_valid_forest(net.domain);
    auto cliques = cliques_of(net.domain);
    for (bx_clique_t a : cliques)
        for (bx_clique_t b : cliques) {
            if (a == b) continue;
            auto ma = members_of(a), mb = members_of(b);
            EXPECT_FALSE(std::includes(mb.begin(), mb.end(), ma.begin(), ma.end())) << "a clique is not maximal";
        }
}

// ---------------------------------------------------------------------------
// Graph helpers

TEST(TriangulationGraph, WeightsCostsAndWrappedNames)
{
    Net net;
    bx_node_t a = net.add("alpha", 2), b = net.add("beta", 3);
    bx_node_t x = net.add("x", 0, bx_node_kind_continuous), y = net.add("y", 0, bx_node_kind_continuous);
    _bx_vertex records[4] = {};
    records[0].node = a;
    records[1].node = b;
    records[2].node = x;
    records[3].node = y;
    _bx_vertex* three[] = {&records[1], &records[2], nullptr};
    EXPECT_EQ(18.0, _bx_compute_weight(&records[0], three));
    _bx_vertex* one[] = {&records[3], nullptr};
    EXPECT_EQ(6.0, _bx_compute_weight(&records[2], one));

    EXPECT_STREQ("HUGE", _bx_print_cost(net.domain, 4294967296.0));
    EXPECT_STREQ("HUGE", _bx_print_cost(net.domain, 4294967295.0));
    EXPECT_STREQ("42", _bx_print_cost(net.domain, 42.9));

    // Width 12 without the prefix: "alpha, beta" is 11 columns, the comma
    // after beta would make 12, still inside; x would pass it.
    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    _bx_vertex* list[] = {&records[0], &records[1], &records[2], &records[3], nullptr};
    ASSERT_EQ(0, _bx_write_vertex_list_to_log(net.domain, list, "\t", 12));
    _bx_vertex* empty[] = {nullptr};
    ASSERT_EQ(0, _bx_write_vertex_list_to_log(net.domain, empty, "\t", 12));
    _bx_vertex* longer[] = {&records[0], &records[1], nullptr};
    ASSERT_EQ(0, _bx_write_vertex_list_to_log(net.domain, longer, "  ", 4));
    EXPECT_EQ("\talpha, beta,\n\tx, y\n\n  alpha,\n  beta\n", log.text());
}

// The junction forest's sorts: short runs by insertion, long ones by the
// engine's stable sort or std::sort. Either way a stable sort gives the
// stable order (equal keys keep theirs; made here by std::sort on the key
// and the first position) and an unstable one std::sort's on distinct
// elements, at, just below and just above the length where the two meet.
TEST(TriangulationGraph, ShortSortGivesTheLibrarySortsOrder)
{
    struct keyed_item {
        int key;
        size_t position;
        bool operator==(const keyed_item&) const = default;
    };
    std::mt19937 random(11);
    const size_t edge = bx::detail::short_sort_run;
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, edge - 1, edge, edge + 1, 3 * edge}) {
        std::vector<keyed_item> keyed(n);
        for (size_t i = 0; i < n; ++i) keyed[i] = {int(random() % 5), i};  // many equal keys
        const auto by_key = [](const keyed_item& a, const keyed_item& b) { return a.key > b.key; };
        std::vector<keyed_item> expected = keyed;
        std::sort(expected.begin(), expected.end(), [](const keyed_item& a, const keyed_item& b) {
            return a.key != b.key ? a.key > b.key : a.position < b.position;
        });
        bx::detail::short_sort<true>(keyed.data(), keyed.data() + n, by_key);
        EXPECT_EQ(expected, keyed) << n << " elements, stable";

        std::vector<size_t> distinct(n);
        for (size_t i = 0; i < n; ++i) distinct[i] = i * 7919 % 10007;
        std::shuffle(distinct.begin(), distinct.end(), random);
        std::vector<size_t> sorted = distinct;
        std::sort(sorted.begin(), sorted.end());
        bx::detail::short_sort<false>(distinct.data(), distinct.data() + n, std::less<size_t>());
        EXPECT_EQ(sorted, distinct) << n << " elements";
    }
}

TEST(TriangulationGraph, FragmentAndListHelpers)
{
    Net net;
    _bx_fragment* fragment = _bx_allocate_fragment(net.domain, 3, 4, 1);
    ASSERT_NE(nullptr, fragment);
    EXPECT_EQ(0, fragment->graph_number);
    EXPECT_EQ(3u, fragment->vertex_count);
    EXPECT_EQ(-1.0, fragment->cost);
    EXPECT_EQ(nullptr, fragment->vertices[3]);
    EXPECT_EQ(nullptr, fragment->adjacency[3]);
    ASSERT_NE(nullptr, fragment->records);
    _bx_free_fragment(fragment);

    // Only the fragments of the given owner go with the list; the sanitizer
    // build reports a double free or a leak.
    int owner = 0, other = 0;
    _bx_fragment* mine_1 = _bx_allocate_fragment(net.domain, 1, 0, 0);
    _bx_fragment* theirs = _bx_allocate_fragment(net.domain, 2, 2, 1);
    _bx_fragment* mine_2 = _bx_allocate_fragment(net.domain, 0, 0, 0);
    ASSERT_TRUE(mine_1 && theirs && mine_2);
    mine_1->owner_separator = mine_2->owner_separator = &owner;
    theirs->owner_separator = &other;
    auto** fragments = _bx_allocate_array<_bx_fragment*>(4);
    ASSERT_NE(nullptr, fragments);
    fragments[0] = mine_1;
    fragments[1] = theirs;
    fragments[2] = mine_2;
    fragments[3] = nullptr;
    EXPECT_EQ(3u, _bx_fragment_list_length(fragments));
    _bx_free_fragment_list(fragments, &owner);
    _bx_free_fragment_list(nullptr, nullptr);
    EXPECT_EQ(2u, theirs->vertex_count) << "another owner's fragment stays";
    auto** all = _bx_allocate_array<_bx_fragment*>(2);
    ASSERT_NE(nullptr, all);
    all[0] = theirs;
    all[1] = nullptr;
    _bx_free_fragment_list(all, nullptr);

    _bx_vertex records[2] = {};
    auto** lists = _bx_allocate_array<_bx_vertex_list>(3);
    ASSERT_NE(nullptr, lists);
    _bx_vertex* one[] = {&records[0], &records[1], nullptr};
    lists[0] = _bx_vertex_list_copy(one);
    lists[1] = _bx_vertex_list_copy(one + 1);
    lists[2] = nullptr;
    ASSERT_TRUE(lists[0] && lists[1]);
    EXPECT_EQ(2u, _bx_vertex_list_length(lists[0]));
    EXPECT_EQ(1u, _bx_vertex_list_length(lists[1]));
    _bx_free_vertex_lists(lists);
    _bx_free_vertex_lists(nullptr);
}

// ---------------------------------------------------------------------------
// Checks, failures and rollback

TEST(TriangulationChecks, UsageErrorsChangeNothing)
{
    EXPECT_EQ(bx_error_usage, bx_domain_triangulate(nullptr, bx_triangulation_method_best_greedy));
    Net empty;
    empty.add("U", 0, bx_node_kind_none, bx_node_category_utility);
    stale_error_code();
    EXPECT_EQ(bx_error_usage, bx_domain_triangulate(empty.domain, bx_triangulation_method_best_greedy));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    Net net;
    net.add("A");
    net.add("B");
    net.link("A", "B");
    for (int method : {14, 21}) {
        EXPECT_EQ(bx_error_usage, bx_domain_triangulate(net.domain, static_cast<bx_triangulation_method_t>(method)));
        EXPECT_EQ(0, bx_domain_is_triangulated(net.domain));
    }
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_get_first_clique(net.domain));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(static_cast<size_t>(-1), bx_domain_get_number_of_cliques(net.domain));
    EXPECT_EQ(nullptr, bx_node_get_moral_neighbors(net["A"]));
    EXPECT_EQ(nullptr, bx_node_get_junction_tree(net["A"]));
    EXPECT_EQ(static_cast<size_t>(-1), bx_domain_get_jt_cost(net.domain));

    give_tables(net.domain);
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_clique_size));
    bx_clique_t first = bx_domain_get_first_clique(net.domain);
    EXPECT_EQ(bx_error_usage, bx_domain_triangulate(net.domain, bx_triangulation_method_clique_size));
    bx_node_t order[] = {net["A"], net["B"], nullptr};
    EXPECT_EQ(bx_error_usage, bx_domain_triangulate_with_order(net.domain, order));
    EXPECT_EQ(first, bx_domain_get_first_clique(net.domain)) << "the triangulation is kept";

    // Accessors of a one-clique tree.
    EXPECT_EQ(0u, bx_clique_get_number_of_neighbors(first));
    bx_clique_t* neighbors = bx_clique_get_neighbors(first);
    ASSERT_NE(nullptr, neighbors);
    EXPECT_EQ(nullptr, neighbors[0]);
    EXPECT_EQ(neighbors, bx_clique_get_neighbors(first));
    EXPECT_EQ(4u, bx_jt_get_total_size(bx_clique_get_junction_tree(first)));
    EXPECT_EQ(0u, bx_jt_get_total_cg_size(bx_clique_get_junction_tree(first)));
    EXPECT_EQ(nullptr, bx_clique_get_utility_table(first));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(first, bx_jt_get_root(bx_node_get_junction_tree(net["A"])));
    bx_node_t* moral = bx_node_get_moral_neighbors(net["A"]);
    ASSERT_NE(nullptr, moral);
    EXPECT_EQ(net["B"], moral[0]);
    EXPECT_EQ(nullptr, moral[1]);
    stale_error_code();
    EXPECT_EQ(nullptr, bx_clique_get_members(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST(TriangulationChecks, HugeTotalsSaturate)
{
    // Five nodes of 2^16 states in one family: the clique table has 2^80
    // entries, which no size holds.
    Net net;
    for (const char* name : {"A", "B", "C", "D", "E"}) net.add(name, 65536);
    for (const char* parent : {"A", "B", "C", "D"}) net.link(parent, "E");
    give_tables(net.domain);
    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy));
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("This component is a clique of cost HUGE\n"));
    EXPECT_NE(std::string::npos, text.find("Total cost of triangulation for all prime components is HUGE\n"));
    EXPECT_NE(std::string::npos, text.find("5 members, table size = HUGE:\n"));
    bx_junction_tree_t tree = bx_domain_get_first_junction_tree(net.domain);
    stale_error_code();
    EXPECT_EQ(static_cast<size_t>(-1), bx_jt_get_total_size(tree));
    EXPECT_EQ(bx_error_size_too_large, bx_error_code());
    EXPECT_EQ(0u, bx_jt_get_total_cg_size(tree));
    EXPECT_EQ(static_cast<size_t>(-1), bx_domain_get_jt_cost(net.domain));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

TEST(TriangulationChecks, BadOrdersFailAndUncompile)
{
    Net other;
    bx_node_t stranger = other.add("S");
    Net net;
    net.add("A");
    net.add("B");
    net.add("X", 0, bx_node_kind_continuous);
    net.link("A", "X");
    net.link("B", "X");
    bx_node_t a = net["A"], b = net["B"], x = net["X"];
    struct Case {
        const char* name;
        std::vector<bx_node_t> order;
        bx_error_t code;
    };
    const Case cases[] = {
        {"node of another domain", {x, stranger, a, b}, bx_error_usage},
        {"repeated node", {x, a, a, b}, bx_error_enumeration},
        {"continuous after discrete", {a, x, b}, bx_error_enumeration},
        {"missing node", {x, a}, bx_error_enumeration},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bx_node_t> order = c.order;
        order.push_back(nullptr);
        stale_error_code();
        EXPECT_EQ(c.code, bx_domain_triangulate_with_order(net.domain, order.data()));
        EXPECT_EQ(c.code, bx_error_code());
        EXPECT_EQ(0, bx_domain_is_triangulated(net.domain));
        for (bx_node_t n : {a, b, x}) {
            EXPECT_EQ(0u, n->elimination_number);
            EXPECT_EQ(0, n->elimination_class);
            EXPECT_EQ(nullptr, n->fill_ins);
        }
    }
    EXPECT_EQ(bx_error_usage, bx_domain_triangulate_with_order(net.domain, nullptr));
    bx_node_t good[] = {x, b, a, nullptr};
    give_tables(net.domain);
    ASSERT_EQ(0, bx_domain_triangulate_with_order(net.domain, good));
    bx_node_t* order = bx_domain_get_elimination_order(net.domain);
    EXPECT_TRUE(order[0] == x && order[1] == b && order[2] == a && !order[3]);
    expect_valid_forest(net.domain);
}

TEST(TriangulationChecks, UtilityNodesInInfluenceDiagrams)
{
    // D -> U <- C, and a separate part E: the utility node is numbered above
    // every chance node, cannot stand in an order, and every part joins one
    // tree.
    Net net;
    net.add("C");
    net.add("D", 2, bx_node_kind_discrete, bx_node_category_decision);
    net.add("E", 1);
    bx_node_t u = net.add("U", 0, bx_node_kind_none, bx_node_category_utility);
    net.link("C", "U");
    net.link("D", "U");
    bx_node_t bad[] = {net["C"], u, net["D"], net["E"], nullptr};
    EXPECT_EQ(bx_error_enumeration, bx_domain_triangulate_with_order(net.domain, bad));
    EXPECT_EQ(0, bx_domain_is_triangulated(net.domain));
    EXPECT_EQ(0u, u->elimination_number);

    give_tables(net.domain);
    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy));
    EXPECT_NE(std::string::npos, log.text().find(" linked, separator has 0 members and table size = 1\n"))
        << "the separate part E joins through an empty separator";
    EXPECT_GT(u->elimination_number, 3u);
    size_t trees = 0;
    for (bx_junction_tree_t t = bx_domain_get_first_junction_tree(net.domain); t; t = bx_jt_get_next(t)) ++trees;
    EXPECT_EQ(1u, trees) << "an influence diagram forms one tree";
    bx_clique_t home = u->table_clique;
    ASSERT_NE(nullptr, home);
    auto m = members_of(home);
    EXPECT_TRUE(m.count(net["C"]) && m.count(net["D"]));
    EXPECT_EQ(bx_clique_get_junction_tree(home), bx_node_get_junction_tree(u));
    EXPECT_NE(nullptr, bx_clique_get_utility_table(home));
    for (bx_node_t* n = bx_domain_get_elimination_order(net.domain); *n; ++n) EXPECT_NE(u, *n);
    EXPECT_EQ(0, net["E"]->discrete.propagated_state) << "a one-state node is instantiated";
    EXPECT_EQ(-1, net["C"]->discrete.propagated_state);
    expect_valid_forest(net.domain);
}

TEST(TriangulationChecks, DirectedCycleIsReportedAndRolledBack)
{
    Net net;
    net.add("A");
    net.add("B");
    net.add("C");
    net.link("A", "B");
    net.link("B", "C");
    // Close the cycle behind the link checks: C -> A.
    bx_node_t a = net["A"], c = net["C"];
    ASSERT_EQ(0, _bx_node_add_parent_unordered(a, c));

    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    EXPECT_EQ(bx_error_cyclic_network, bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy));
    EXPECT_NE(std::string::npos,
              log.text().find("\n\nCycle (or invalid decision order) detected in network.  Compilation aborted.\n"));
    EXPECT_EQ(0, bx_domain_is_triangulated(net.domain));
    for (bx_node_t n = bx_domain_get_first_node(net.domain); n; n = bx_node_get_next(n)) {
        EXPECT_EQ(0, n->elimination_class);
        EXPECT_EQ(nullptr, n->moral_neighbors);
    }
    _bx_node_list_remove(_bx_node_parents(a), c);
    _bx_node_list_remove(_bx_node_children(c), a);
}

TEST(TriangulationChecks, AllocationFailuresRollBack)
{
    for (int method : {20, 19, 0}) {
        SCOPED_TRACE(method);
        Net net;
        std::mt19937 random(11);
        build_random(net, random, 14, 3, 6, 0.25);
        LogCapture log;
        bx_domain_set_log_file(net.domain, log.stream);
        std::vector<bx_node_t> order;
        for (bx_node_t node = bx_domain_get_first_node(net.domain); node; node = bx_node_get_next(node))
            if (node->kind == bx_node_kind_continuous) order.insert(order.begin(), node);
            else order.push_back(node);
        order.push_back(nullptr);
        give_tables(net.domain);
        auto attempt = [&] {
            return method ? bx_domain_triangulate(net.domain, static_cast<bx_triangulation_method_t>(method))
                          : bx_domain_triangulate_with_order(net.domain, order.data());
        };
        int failures = 0;
        for (long n = 0;; ++n) {
            bx::detail::fail_allocation_after(n);
            bx_status_t status = attempt();
            bx::detail::fail_allocation_after(-1);
            if (status == 0) break;
            ++failures;
            ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
            ASSERT_EQ(0, bx_domain_is_triangulated(net.domain));
            for (bx_node_t node = bx_domain_get_first_node(net.domain); node; node = bx_node_get_next(node)) {
                ASSERT_EQ(0u, node->elimination_number);
                ASSERT_EQ(nullptr, node->moral_neighbors);
                ASSERT_EQ(nullptr, node->belief_table);
            }
            ASSERT_EQ(0u, net.domain->control_count);
        }
        EXPECT_GT(failures, 20);
        expect_valid_forest(net.domain);
    }
}

TEST(TriangulationMoralize, ChainBlockCountsAsOneUnit)
{
    // P -> A, P -> B, Q -> B, with A and B one chain block through the
    // potential over (P, A, B): A and B become neighbours, and Q, a parent of
    // one member, is married to the parents of every member (P).
    Net net;
    for (const char* name : {"P", "Q", "A", "B"}) net.add(name);
    net.link("P", "A");
    net.link("P", "B");
    net.link("Q", "B");
    bx_node_t family[] = {net["P"], net["A"], net["B"], nullptr};
    _bx_table_structure* potential =
        _bx_create_table(net.domain, family, bx_table_kind_probability, bx_table_role_temporary, 0);
    ASSERT_NE(nullptr, potential);
    ASSERT_EQ(0, _bx_domain_add_chain_potential(net.domain, potential, 2));
    give_tables(net.domain);
    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy));
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("    Marrying P and Q\n")) << text;
    auto moral = [&](const char* name) {
        std::set<std::string> result;
        for (bx_node_t* n = bx_node_get_moral_neighbors(net[name]); *n; ++n) result.insert(bx_node_get_name(*n));
        return result;
    };
    EXPECT_EQ((std::set<std::string>{"P", "B"}), moral("A"));
    EXPECT_EQ((std::set<std::string>{"P", "B"}), moral("Q"));
    expect_valid_forest(net.domain);

    _bx_chain_block_structure* block = net["A"]->chain_block;
    ASSERT_NE(nullptr, block);
    ASSERT_NE(nullptr, block->parent_table);
    std::set<bx_node_t> parents(block->parent_table->nodes, block->parent_table->nodes + 2);
    EXPECT_EQ((std::set<bx_node_t>{net["P"], net["Q"]}), parents);
    ASSERT_NE(nullptr, block->block_control);
    ASSERT_NE(nullptr, block->potential_controls);
    ASSERT_NE(nullptr, block->potential_controls[0]);
    EXPECT_EQ(potential, block->potential_controls[0]->small_probability);
    EXPECT_EQ(nullptr, block->potential_controls[1]);
    EXPECT_NE(std::string::npos, text.find("    Chain graph component (")) << text;
    EXPECT_NE(std::string::npos, text.find(":\n\tParents assigned to clique "));
    EXPECT_NE(std::string::npos, text.find("    Potential (P, A, B) assigned to clique "));
}

TEST(TriangulationMoralize, NecessaryFillInsCompleteTheDiscreteBoundary)
{
    // D1 -> X <- D2 and X -> Y <- D3: the continuous region {X, Y} has the
    // boundary {D1, D2, D3}; D1-D2 are married, D3 must be joined to both.
    Net net;
    net.add("D1");
    net.add("D2");
    net.add("D3");
    net.add("X", 0, bx_node_kind_continuous);
    net.add("Y", 0, bx_node_kind_continuous);
    net.link("D1", "X");
    net.link("D2", "X");
    net.link("X", "Y");
    net.link("D3", "Y");
    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    give_tables(net.domain);
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_clique_size));
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("\n\nNecessary fill-ins:\n\n"
                                           "    Creating necessary fill-in between D2 and D3\n"
                                           "    Creating necessary fill-in between D1 and D3\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("    Marrying D1 and D2\n"));
    EXPECT_NE(std::string::npos, text.find("    Marrying D3 and X\n"));
    expect_valid_forest(net.domain);
    // The discrete boundary lies in one clique.
    bool together = false;
    for (bx_clique_t c : cliques_of(net.domain)) {
        auto m = members_of(c);
        together = together || (m.count(net["D1"]) && m.count(net["D2"]) && m.count(net["D3"]));
    }
    EXPECT_TRUE(together);
}

// A forest of CG trees D_i -> X_i -> Y_i <- E_i, and a discrete hub H, a
// parent of every X_i: each continuous region {X_i, Y_i} has the boundary
// {H, D_i, E_i}, where H and D_i are married and E_i is joined to both. The
// regions are completed at what they hold, not once per region over the
// whole domain or over the hub's growing list of neighbours, and every
// fill-in reaches both of its ends.
TEST(TriangulationMoralize, NecessaryFillInsOfManyRegionsCostWhatTheRegionsHold)
{
    constexpr size_t regions = 400;
    Net net;
    net.add("H");
    for (size_t i = 0; i < regions; ++i) {
        const std::string n = std::to_string(i);
        net.add("D" + n);
        net.add("E" + n);
        net.add("X" + n, 0, bx_node_kind_continuous);
        net.add("Y" + n, 0, bx_node_kind_continuous);
        net.link("D" + n, "X" + n);
        net.link("H", "X" + n);
        net.link("X" + n, "Y" + n);
        net.link("E" + n, "Y" + n);
    }
    give_tables(net.domain);
    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    const unsigned long before = bx::detail::walk_steps();
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_clique_size));
    EXPECT_LE(bx::detail::walk_steps() - before, 40 * regions);
    auto neighbors = [&](const std::string& name) {
        std::set<std::string> result;
        for (bx_node_t* n = net[name]->moral_neighbors; *n; ++n) result.insert(bx_node_get_name(*n));
        return result;
    };
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("Creating necessary fill-in"); at != std::string::npos;
         at = text.find("Creating necessary fill-in", at + 1))
        ++lines;
    EXPECT_EQ(2 * regions, lines);
    std::set<std::string> of_hub;
    for (size_t i = 0; i < regions; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ((std::set<std::string>{"X" + n, "H", "E" + n}), neighbors("D" + n)) << n;
        EXPECT_EQ((std::set<std::string>{"Y" + n, "X" + n, "H", "D" + n}), neighbors("E" + n)) << n;
        of_hub.insert({"X" + n, "D" + n, "E" + n});
        // Lower serial first: H, then D_i, then E_i were made in that order.
        EXPECT_NE(std::string::npos, text.find("    Creating necessary fill-in between H and E" + n + "\n")) << n;
        EXPECT_NE(std::string::npos, text.find("    Creating necessary fill-in between D" + n + " and E" + n + "\n"))
            << n;
    }
    EXPECT_EQ(of_hub, neighbors("H"));
    for (bx_node_t node = bx_domain_get_first_node(net.domain); node; node = bx_node_get_next(node))
        EXPECT_EQ(0, node->mark);
}

}  // namespace
