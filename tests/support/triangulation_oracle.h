// triangulation_oracle.h: slow, obvious oracles for the triangulation of
// small undirected graphs (a dozen vertices at most): the least total clique
// weight over all minimal triangulations, found two independent ways, so
// that the total-weight search can be checked against them.
#ifndef BX_TESTS_SUPPORT_TRIANGULATION_ORACLE_H
#define BX_TESTS_SUPPORT_TRIANGULATION_ORACLE_H

#include <cstdint>
#include <vector>

namespace bx::test {

// Vertices 0..n-1; the neighbours of vertex v are the bits of adjacency[v];
// states[v] is its number of states, the factor it brings to the weight of a
// clique.
struct small_graph {
    std::vector<uint32_t> adjacency;
    std::vector<double> states;
};

// Chordal: the vertices can be removed one by one, each simplicial.
bool is_chordal(const small_graph& graph);

// The sum over the maximal cliques of a chordal graph of the product of
// their members' states.
double total_clique_weight(const small_graph& chordal);

// The least total clique weight over the minimal triangulations, each made
// from a maximal set of pairwise non-crossing minimal separators by
// completing every separator of the set (Parra and Scheffler).
double least_weight_over_separator_families(const small_graph& graph);

// The same over all elimination orders whose fill-in is minimal: no single
// fill-in edge can be removed with the graph staying chordal. Factorial in
// the number of vertices.
double least_weight_over_elimination_orders(const small_graph& graph);

}  // namespace bx::test

#endif  // BX_TESTS_SUPPORT_TRIANGULATION_ORACLE_H
