// tests/learning/npc_oracle_test.cpp: NPC learning on exact data. Every
// configuration of a random discrete DAG becomes one case whose count is a
// million times its joint probability, so that the independence tests see
// the DAG's independences; the PDAG that NPC learning keeps must then be the
// DAG's completed PDAG (its equivalence class), computed here from the DAG by
// the v-structures and Meek's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/brute_force.h"
#include "support/npc_support.h"
#include "support/test_domain.h"

namespace {

using bx::test::bf_random;
using bx::test::domain_ptr;

// Fills the DAG's tables. Skewed columns keep every dependence far above the
// tests' resolution, so that the data are faithful to the DAG.
void fill_tables(bf_random& random, bx::test::bf_network& net)
{
    net.tables.clear();
    for (size_t v = 0; v < net.states.size(); ++v) {
        size_t configurations = 1;
        for (size_t p : net.parents[v]) configurations *= net.states[p];
        std::vector<double> table;
        for (size_t j = 0; j < configurations; ++j) {
            std::vector<double> column;
            for (size_t k = 0; k < net.states[v]; ++k) {
                double u = 0.05 + random.uniform();
                column.push_back(u * u * u);
            }
            double sum = std::accumulate(column.begin(), column.end(), 0.0);
            for (double x : column) table.push_back(x / sum);
        }
        net.tables.push_back(table);
    }
}

// A DAG over nodes 0..n-1 with two or three states per node, parents drawn
// among earlier nodes (the layout of bf_network).
bx::test::bf_network random_dag(bf_random& random, size_t node_count, size_t max_parents)
{
    bx::test::bf_network net;
    for (size_t v = 0; v < node_count; ++v) {
        net.states.push_back(2 + random.below(2));
        std::vector<size_t> parents;
        size_t wanted = std::min(v, random.below(max_parents + 1));
        while (parents.size() < wanted) {
            size_t p = random.below(v);
            if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
        }
        std::sort(parents.begin(), parents.end());
        net.parents.push_back(parents);
    }
    fill_tables(random, net);
    return net;
}

// The DAG's CPDAG as a set of directed pairs (a, b) for a -> b and both
// orders for an undirected edge a - b.
std::set<std::pair<size_t, size_t>> completed_pdag(const bx::test::bf_network& net)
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

// Makes the DAG's nodes (no links) in a new domain, created in the given
// order, and one case per configuration weighted by a million times its
// probability. nodes[v] is the node of DAG vertex v.
bx_domain_t exact_domain(const bx::test::bf_network& net, const std::vector<size_t>& creation_order,
                         std::vector<bx_node_t>& nodes)
{
    bx_domain_t domain = bx_new_domain();
    size_t n = net.states.size();
    nodes.assign(n, nullptr);
    for (size_t v : creation_order) {
        nodes[v] = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_number_of_states(nodes[v], net.states[v]));
        EXPECT_EQ(0, bx_node_set_name(nodes[v], ("V" + std::to_string(v)).c_str()));
    }
    size_t configurations = 1;
    for (size_t s : net.states) configurations *= s;
    EXPECT_EQ(0, bx_domain_set_number_of_cases(domain, configurations));
    std::vector<size_t> config(n, 0);
    for (size_t index = 0; index < configurations; ++index) {
        for (size_t v = 0, rest = index; v < n; ++v) {
            config[v] = rest % net.states[v];
            rest /= net.states[v];
            EXPECT_EQ(0, bx_node_set_case_state(nodes[v], index, config[v]));
        }
        double p = bx::test::bf_configuration_value(net, {}, config);
        EXPECT_EQ(0, bx_domain_set_case_count(domain, index, static_cast<bx_number_t>(1e6 * p)));
    }
    return domain;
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

std::string describe(const bx::test::bf_network& net)
{
    std::string text;
    for (size_t v = 0; v < net.parents.size(); ++v)
        for (size_t p : net.parents[v]) text += "V" + std::to_string(p) + "->V" + std::to_string(v) + " ";
    return text;
}

// Learns from the exact data of the DAG and compares the NPC graph's PDAG
// with the CPDAG. A region left open is reported with its rules instead.
void check_exact(const bx::test::bf_network& net, const std::vector<size_t>& creation_order)
{
    SCOPED_TRACE(describe(net));
    std::vector<bx_node_t> nodes;
    domain_ptr domain{exact_domain(net, creation_order, nodes)};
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
    bf_random random(20261213);
    size_t dag_count = std::getenv("BX_LONG_TESTS") ? 200 : 24;
    for (size_t round = 0; round < dag_count; ++round) {
        bx::test::bf_network net = random_dag(random, 5 + random.below(4), 3);
        std::vector<size_t> order(net.states.size());
        std::iota(order.begin(), order.end(), size_t(0));
        check_exact(net, order);
    }
}

TEST(NpcExactOracle, EveryCreationOrderOfFourNodes)
{
    // Shapes that exercise colliders, R1 and the R2/R3 chains: a collider
    // with a tail, a diamond with a collider, a chain, and a shielded triangle
    // below a collider.
    const std::vector<std::vector<std::vector<size_t>>> shapes = {
        {{}, {}, {0, 1}, {2}},
        {{}, {0}, {0}, {1, 2}},
        {{}, {0}, {1}, {2}},
        {{}, {}, {0, 1}, {0, 1, 2}},
    };
    bf_random random(4);
    for (const auto& parents : shapes) {
        bx::test::bf_network net = random_dag(random, 4, 0);
        net.parents = parents;
        fill_tables(random, net);
        std::vector<size_t> order = {0, 1, 2, 3};
        do {
            SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2] << order[3]);
            check_exact(net, order);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

}  // namespace
