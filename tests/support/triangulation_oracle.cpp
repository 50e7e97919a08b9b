// triangulation_oracle.cpp: minimal triangulations of small graphs, by
// families of minimal separators and by elimination orders, with every set
// of vertices a bit mask.
#include "support/triangulation_oracle.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <functional>
#include <set>

namespace bx::test {

namespace {

using mask_t = uint32_t;

size_t size_of(const small_graph& g)
{
    return g.adjacency.size();
}

// The bit of vertex v in the mask; callers keep v below 32, the width of mask_t.
bool has(mask_t set, size_t v)
{
    return (set >> v) & 1u;
}

// The connected components of the graph without the removed vertices.
std::vector<mask_t> components(const small_graph& g, mask_t removed)
{
    std::vector<mask_t> result;
    // Starting seen at removed means no component ever starts at, or grows into, a removed vertex.
    // Example: path 0-1-2 with removed {1} gives the components {0} and {2}, masks 1 and 4.
    mask_t seen = removed;
    for (size_t v = 0; v < size_of(g); ++v) {
        if (has(seen, v)) continue;
        mask_t component = 1u << v, frontier = component;
        // Grows the component one breadth-first layer at a time, stopping when a layer adds no new
        // vertex.
        while (frontier) {
            mask_t next = 0;
            for (size_t u = 0; u < size_of(g); ++u)
                if (has(frontier, u)) next |= g.adjacency[u];
            frontier = next & ~component & ~removed;
            component |= frontier;
        }
        seen |= component;
        result.push_back(component);
    }
    return result;
}

mask_t neighbourhood(const small_graph& g, mask_t set)
{
    mask_t result = 0;
    for (size_t v = 0; v < size_of(g); ++v)
        if (has(set, v)) result |= g.adjacency[v];
    // Members of the set are dropped, so a vertex adjacent only inside the set is not a neighbour.
    return result & ~set;
}

bool is_clique(const small_graph& g, mask_t set)
{
    for (size_t v = 0; v < size_of(g); ++v)
        if (has(set, v) && (set & ~(1u << v) & ~g.adjacency[v])) return false;
    return true;
}

void complete(small_graph& g, mask_t set)
{
    for (size_t v = 0; v < size_of(g); ++v)
        if (has(set, v)) g.adjacency[v] |= set & ~(1u << v);
}

}  // namespace

bool is_chordal(const small_graph& g)
{
    // The shift by 32 is avoided for a 32-vertex graph.
    mask_t left = (size_of(g) == 32 ? ~0u : (1u << size_of(g)) - 1);
    while (left) {
        bool removed = false;
        for (size_t v = 0; v < size_of(g) && !removed; ++v)
            if (has(left, v) && is_clique(g, g.adjacency[v] & left)) {
                left &= ~(1u << v);
                removed = true;
            }
        if (!removed) return false;
    }
    return true;
}

namespace {

// Bron-Kerbosch without pivot over the parallel relation.
void maximal_families(const std::vector<std::vector<bool>>& parallel, std::vector<size_t>& chosen,
                      std::vector<size_t> open, std::vector<size_t> excluded,
                      const std::function<void(const std::vector<size_t>&)>& report);

}  // namespace

double total_clique_weight(const small_graph& g)
{
    const size_t n = size_of(g);
    double total = 0.0;
    for (mask_t set = 1; set < (1u << n); ++set) {
        if (!is_clique(g, set)) continue;
        bool maximal = true;
        for (size_t v = 0; v < n && maximal; ++v)
            if (!has(set, v) && (g.adjacency[v] & set) == set) maximal = false;
        if (!maximal) continue;
        double weight = 1.0;
        for (size_t v = 0; v < n; ++v)
            if (has(set, v)) weight *= g.states[v];
        total += weight;
    }
    return total;
}

double least_weight_over_separator_families(const small_graph& g)
{
    const size_t n = size_of(g);
    const mask_t all = (1u << n) - 1;
    // Minimal separators: sets with at least two full components.
    std::vector<mask_t> separators;
    // Every proper subset is tried; s = 0 qualifies only when the graph itself has two or more
    // components.
    for (mask_t s = 0; s < all; ++s) {
        size_t full = 0;
        // A component C of G - S is full when its neighbourhood is exactly S.
        for (mask_t c : components(g, s)) full += neighbourhood(g, c) == s;
        if (full >= 2) separators.push_back(s);
    }
    // S and T are parallel when T meets at most one component of G - S.
    const size_t k = separators.size();
    std::vector<std::vector<bool>> parallel(k, std::vector<bool>(k, true));
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < k; ++j) {
            size_t met = 0;
            for (mask_t c : components(g, separators[i])) met += (c & separators[j]) != 0;
            // The diagonal stays true: no component of G - S meets S.
            parallel[i][j] = met <= 1;
        }
    double best = std::numeric_limits<double>::infinity();
    std::vector<size_t> chosen, open(k);
    std::iota(open.begin(), open.end(), 0);
    // With no separators, the empty family is reported once and the graph's own weight is the
    // answer, as for a complete graph.
    maximal_families(parallel, chosen, open, {}, [&](const std::vector<size_t>& family) {
        small_graph h = g;
        for (size_t i : family) complete(h, separators[i]);
        best = std::min(best, total_clique_weight(h));
    });
    return best;
}

double least_weight_over_elimination_orders(const small_graph& g)
{
    const size_t n = size_of(g);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Many orders give the same fill graph; each distinct one is checked once.
    std::set<std::vector<uint32_t>> seen;
    double best = std::numeric_limits<double>::infinity();
    do {
        // The fill graph of the order.
        small_graph h = g;
        mask_t left = (1u << n) - 1;
        for (size_t v : order) {
            // Uses the neighbours in h, fill edges from earlier steps included, that are not yet
            // eliminated.
            complete(h, h.adjacency[v] & left & ~(1u << v));
            left &= ~(1u << v);
        }
        if (!seen.insert(h.adjacency).second) continue;
        // Minimal: removing any single fill-in edge breaks chordality.
        bool minimal = true;
        for (size_t a = 0; a < n && minimal; ++a)
            for (size_t b = a + 1; b < n && minimal; ++b) {
                // Only fill edges, those in h but not in g, are tried.
                if (!has(h.adjacency[a], b) || has(g.adjacency[a], b)) continue;
                small_graph without = h;
                without.adjacency[a] &= ~(1u << b);
                without.adjacency[b] &= ~(1u << a);
                minimal = !is_chordal(without);
            }
        if (minimal) best = std::min(best, total_clique_weight(h));
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
}

namespace {

void maximal_families(const std::vector<std::vector<bool>>& parallel, std::vector<size_t>& chosen,
                      std::vector<size_t> open, std::vector<size_t> excluded,
                      const std::function<void(const std::vector<size_t>&)>& report)
{
    // A family is reported only when no candidate is left and no excluded separator could still
    // extend it, so each reported family is maximal.
    if (open.empty()) {
        if (excluded.empty()) report(chosen);
        return;
    }
    while (!open.empty()) {
        size_t p = open.front();
        std::vector<size_t> next_open, next_excluded;
        for (size_t q : open)
            if (q != p && parallel[p][q]) next_open.push_back(q);
        for (size_t q : excluded)
            if (parallel[p][q]) next_excluded.push_back(q);
        chosen.push_back(p);
        maximal_families(parallel, chosen, next_open, next_excluded, report);
        chosen.pop_back();
        open.erase(open.begin());
        // Moving p to excluded keeps later branches from reporting a family that holds p again.
        excluded.push_back(p);
    }
}

}  // namespace

}  // namespace bx::test
