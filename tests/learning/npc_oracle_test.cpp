// tests/learning/npc_oracle_test.cpp: NPC learning on exact data. Every
// configuration of a random discrete DAG becomes one case whose count is a
// million times its joint probability, so that the independence tests see
// the DAG's independences; the PDAG that NPC learning keeps must then be the
// DAG's completed PDAG (its equivalence class), computed here from the DAG by
// its v-structures and Meek's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "learning/structure_support.h"
#include "support/npc_support.h"
#include "support/test_domain.h"

namespace {

using bx::test::domain_ptr;
using bx::test::random_dag;

// The DAG's CPDAG as a set of directed pairs (a, b) for a -> b and both
// orders for an undirected edge a - b.
std::set<std::pair<size_t, size_t>> completed_pdag(const random_dag& net)
{
    size_t n = net.states.size();
    std::vector<std::vector<bool>> adjacent(n, std::vector<bool>(n, false));
    std::vector<std::vector<bool>> directed(n, std::vector<bool>(n, false));  // directed[a][b]: a -> b
    for (size_t v = 0; v < n; ++v)
        for (size_t p : net.parents[v]) adjacent[p][v] = adjacent[v][p] = true;
    for (size_t c = 0; c < n; ++c)
        for (size_t a : net.parents[c])
            for (size_t b : net.parents[c])
                if (a != b && !adjacent[a][b]) directed[a][c] = directed[b][c] = true;
    auto undirected = [&](size_t a, size_t b) { return adjacent[a][b] && !directed[a][b] && !directed[b][a]; };
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t a = 0; a < n; ++a)
            for (size_t b = 0; b < n; ++b) {
                if (!undirected(a, b)) continue;
                bool orient = false;
                for (size_t c = 0; c < n && !orient; ++c) {
                    // Meek R1: c -> a - b with c, b not adjacent.
                    if (directed[c][a] && c != b && !adjacent[c][b]) orient = true;
                    // R2: a -> c -> b.
                    if (directed[a][c] && directed[c][b]) orient = true;
                    // R3: a - c -> b and a - d -> b with c, d not adjacent.
                    for (size_t d = 0; d < n && !orient; ++d)
                        if (c != d && undirected(a, c) && undirected(a, d) && directed[c][b] && directed[d][b] &&
                            !adjacent[c][d])
                            orient = true;
                }
                if (orient) {
                    directed[a][b] = true;
                    changed = true;
                }
            }
    }
    std::set<std::pair<size_t, size_t>> edges;
    for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b)
            if (adjacent[a][b] && !directed[b][a]) edges.insert({a, b});
    return edges;
}

// The PDAG that the domain's NPC graph holds, over DAG vertices.
std::set<std::pair<size_t, size_t>> learned_pdag(const std::vector<bx_node_t>& nodes)
{
    std::set<std::pair<size_t, size_t>> edges;
    auto index_of = [&](bx_node_t node) {
        return static_cast<size_t>(std::find(nodes.begin(), nodes.end(), node) - nodes.begin());
    };
    for (size_t v = 0; v < nodes.size(); ++v) {
        bx_node_t* parents = bx_node_get_pdag_parents(nodes[v]);
        bx_node_t* neighbors = bx_node_get_pdag_neighbors(nodes[v]);
        for (bx_node_t* p = parents; p && *p; ++p) edges.insert({index_of(*p), v});
        for (bx_node_t* p = neighbors; p && *p; ++p) edges.insert({index_of(*p), v});
        std::free(parents);
        std::free(neighbors);
    }
    return edges;
}

std::string describe(const random_dag& net)
{
    std::ostringstream text;
    for (size_t v = 0; v < net.parents.size(); ++v)
        for (size_t p : net.parents[v]) text << 'X' << p << "->X" << v << ' ';
    return text.str();
}

// Learns from the exact data of the DAG and compares the NPC graph's PDAG
// with the CPDAG. A region left open is reported with its rules instead.
void check_exact(const random_dag& net, const std::vector<size_t>& creation_order)
{
    SCOPED_TRACE(describe(net));
    domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes = bx::test::make_nodes(domain.get(), net, creation_order);
    bx::test::write_exact_cases(domain.get(), nodes, net, 1e6);
    ASSERT_EQ(0, bx_domain_learn_structure_npc(domain.get()));
    bx_ambiguous_region_t region = bx_domain_get_first_ambiguous_region(domain.get());
    EXPECT_EQ(bx_error_none, bx_error_code());
    if (region) {
        ADD_FAILURE() << "ambiguous regions on exact data:\n" << bx::test::describe_regions(domain.get());
        return;
    }
    EXPECT_EQ(completed_pdag(net), learned_pdag(nodes));
}

TEST(NpcExactOracle, RandomDagsGiveTheirCompletedPdag)
{
    std::mt19937 rng(20261213);
    int rounds = std::getenv("BX_LONG_TESTS") ? 200 : 30;
    for (int round = 0; round < rounds; ++round) {
        size_t n = 3 + round % 6;
        random_dag dag = bx::test::faithful_dag(rng, n, 0.5);
        std::vector<size_t> order(n);
        std::iota(order.begin(), order.end(), size_t(0));
        std::shuffle(order.begin(), order.end(), rng);
        SCOPED_TRACE(round);
        check_exact(dag, order);
    }
}

TEST(NpcExactOracle, EveryCreationOrderOfFourNodes)
{
    // Shapes that exercise colliders, rule R1 and the R2/R3 chains: a
    // collider with a tail, a diamond with a collider, a chain, and a
    // shielded collider below a collider.
    const std::vector<std::vector<std::vector<size_t>>> shapes = {
        {{}, {}, {0, 1}, {2}},
        {{}, {0}, {0}, {1, 2}},
        {{}, {0}, {1}, {2}},
        {{}, {}, {0, 1}, {0, 1, 2}},
    };
    std::mt19937 rng(4);
    for (const auto& parents : shapes) {
        random_dag dag;
        do {
            dag = bx::test::make_random_dag(rng, 4, 3, 1.0);   // tables for the complete DAG
            // Keep the rows of the shape's parent configurations: the tables
            // of the complete DAG are cut down to the shape's parents.
            for (size_t v = 0; v < 4; ++v) {
                size_t configurations = 1;
                for (size_t p : parents[v]) configurations *= dag.states[p];
                dag.tables[v].resize(configurations * dag.states[v]);
            }
            dag.parents = parents;
        } while (!bx::test::clearly_faithful(dag, 1e6));
        std::vector<size_t> order = {0, 1, 2, 3};
        do {
            SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2] << order[3]);
            check_exact(dag, order);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

}  // namespace
