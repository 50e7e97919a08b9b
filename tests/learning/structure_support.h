// structure_support.h: what the structure-learning tests share: random
// discrete DAGs with their joint distribution written into a domain as one
// weighted case per configuration, the skeleton and v-structures of a DAG,
// and a direct G-squared test with its chi-square tail.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bxapi.h"

namespace bx::test {

// A DAG over nodes 0..n-1 (parents before children in index order) with a
// conditional probability table per node: rows by parent configuration,
// the first parent most significant.
struct random_dag {
    std::vector<size_t> states;
    std::vector<std::vector<size_t>> parents;
    std::vector<std::vector<double>> tables;   // configurations x states
};

// Rows far from uniform, so that every link carries a clear dependence.
inline random_dag make_random_dag(std::mt19937& rng, size_t n, size_t max_in_degree, double link_probability)
{
    random_dag dag;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (size_t v = 0; v < n; ++v) {
        dag.states.push_back(2 + rng() % 2);
        std::vector<size_t> parents;
        for (size_t u = 0; u < v; ++u)
            if (parents.size() < max_in_degree && uniform(rng) < link_probability) parents.push_back(u);
        size_t configurations = 1;
        for (size_t p : parents) configurations *= dag.states[p];
        std::vector<double> table;
        for (size_t c = 0; c < configurations; ++c) {
            std::vector<double> row(dag.states[v]);
            double sum = 0.0;
            for (double& x : row) sum += x = std::pow(uniform(rng), 3.0) + 0.02;
            for (double x : row) table.push_back(x / sum);
        }
        dag.parents.push_back(parents);
        dag.tables.push_back(table);
    }
    return dag;
}

inline double chi_square_tail(double x, double k);
inline bool d_separated(const random_dag& dag, size_t a, size_t b, const std::vector<size_t>& set);
inline double conditional_information(const random_dag& dag, size_t a, size_t b, const std::vector<size_t>& set);

// The joint probability of a configuration.
inline double joint_probability(const random_dag& dag, const std::vector<size_t>& x)
{
    double p = 1.0;
    for (size_t v = 0; v < dag.states.size(); ++v) {
        size_t row = 0;
        for (size_t u : dag.parents[v]) row = row * dag.states[u] + x[u];
        p *= dag.tables[v][row * dag.states[v] + x[v]];
    }
    return p;
}

// 1 when every dependence that a set of up to three nodes leaves is clear
// in cases of the given total weight (p-value below 1e-4), so that exact
// tests decide every pair as d-separation does.
inline bool clearly_faithful(const random_dag& dag, double scale)
{
    const size_t n = dag.states.size();
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a + 1; b < n; ++b) {
            std::vector<size_t> others;
            for (size_t v = 0; v < n; ++v)
                if (v != a && v != b) others.push_back(v);
            const size_t m = others.size();
            for (size_t mask = 0; mask < (size_t(1) << m); ++mask) {
                std::vector<size_t> set;
                for (size_t i = 0; i < m; ++i)
                    if (mask >> i & 1) set.push_back(others[i]);
                if (set.size() > 3 || d_separated(dag, a, b, set)) continue;
                double degrees = double((dag.states[a] - 1) * (dag.states[b] - 1));
                for (size_t s : set) degrees *= double(dag.states[s]);
                if (chi_square_tail(2 * scale * conditional_information(dag, a, b, set), degrees) > 1e-4) return false;
            }
        }
    return true;
}

// Writes one case per configuration with count scale x its probability;
// nodes[v] is the domain's node of DAG node v.
inline void write_exact_cases(bx_domain_t domain, const std::vector<bx_node_t>& nodes, const random_dag& dag,
                              double scale)
{
    size_t total = 1;
    for (size_t s : dag.states) total *= s;
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain, total));
    std::vector<size_t> x(dag.states.size(), 0);
    for (size_t c = 0; c < total; ++c) {
        for (size_t v = 0; v < x.size(); ++v) ASSERT_EQ(0, bx_node_set_case_state(nodes[v], c, x[v]));
        ASSERT_EQ(0, bx_domain_set_case_count(domain, c, static_cast<bx_number_t>(scale * joint_probability(dag, x))));
        for (size_t v = x.size(); v-- > 0;) {
            if (++x[v] < dag.states[v]) break;
            x[v] = 0;
        }
    }
}

using edge_set = std::set<std::pair<size_t, size_t>>;      // unordered pairs (low, high)
using collider_set = std::set<std::tuple<size_t, size_t, size_t>>;   // (low, middle, high)

inline std::pair<size_t, size_t> unordered(size_t a, size_t b) { return {std::min(a, b), std::max(a, b)}; }

// Skeleton and v-structures of a parent structure.
inline edge_set skeleton(const std::vector<std::vector<size_t>>& parents)
{
    edge_set edges;
    for (size_t v = 0; v < parents.size(); ++v)
        for (size_t u : parents[v]) edges.insert(unordered(u, v));
    return edges;
}

inline collider_set v_structures(const std::vector<std::vector<size_t>>& parents)
{
    edge_set edges = skeleton(parents);
    collider_set colliders;
    for (size_t z = 0; z < parents.size(); ++z)
        for (size_t i = 0; i < parents[z].size(); ++i)
            for (size_t j = i + 1; j < parents[z].size(); ++j) {
                size_t x = parents[z][i], y = parents[z][j];
                if (!edges.count(unordered(x, y))) colliders.insert({std::min(x, y), z, std::max(x, y)});
            }
    return colliders;
}

// The parents of each domain node as indexes into nodes, ascending.
inline std::vector<std::vector<size_t>> learned_parents(const std::vector<bx_node_t>& nodes)
{
    std::vector<std::vector<size_t>> parents(nodes.size());
    for (size_t v = 0; v < nodes.size(); ++v) {
        bx_node_t* list = bx_node_get_parents(nodes[v]);
        for (size_t k = 0; list && list[k]; ++k)
            parents[v].push_back(std::find(nodes.begin(), nodes.end(), list[k]) - nodes.begin());
        std::sort(parents[v].begin(), parents[v].end());
    }
    return parents;
}

// Conditional mutual information (nats) of a and b given the set, from the
// DAG's joint distribution.
inline double conditional_information(const random_dag& dag, size_t a, size_t b, const std::vector<size_t>& set)
{
    const size_t n = dag.states.size();
    size_t set_size = 1;
    for (size_t s : set) set_size *= dag.states[s];
    const size_t ra = dag.states[a], rb = dag.states[b];
    std::vector<double> joint(set_size * ra * rb, 0.0);
    std::vector<size_t> x(n, 0);
    size_t total = 1;
    for (size_t s : dag.states) total *= s;
    for (size_t c = 0; c < total; ++c) {
        size_t k = 0;
        for (size_t s : set) k = k * dag.states[s] + x[s];
        joint[(k * ra + x[a]) * rb + x[b]] += joint_probability(dag, x);
        for (size_t v = n; v-- > 0;) {
            if (++x[v] < dag.states[v]) break;
            x[v] = 0;
        }
    }
    double information = 0.0;
    for (size_t k = 0; k < set_size; ++k) {
        const double* cell = &joint[k * ra * rb];
        std::vector<double> rows(ra, 0.0), columns(rb, 0.0);
        double sum = 0.0;
        for (size_t i = 0; i < ra; ++i)
            for (size_t j = 0; j < rb; ++j) {
                rows[i] += cell[i * rb + j];
                columns[j] += cell[i * rb + j];
                sum += cell[i * rb + j];
            }
        for (size_t i = 0; i < ra; ++i)
            for (size_t j = 0; j < rb; ++j)
                if (cell[i * rb + j] > 0)
                    information += cell[i * rb + j] * std::log(cell[i * rb + j] * sum / (rows[i] * columns[j]));
    }
    return information;
}

// 1 when a and b are d-separated by the set in the DAG: the moral graph of
// the ancestors of {a, b} and the set, without the set, does not join them.
inline bool d_separated(const random_dag& dag, size_t a, size_t b, const std::vector<size_t>& set)
{
    const size_t n = dag.states.size();
    std::vector<bool> ancestral(n, false), blocked(n, false);
    std::vector<size_t> stack{a, b};
    for (size_t s : set) {
        stack.push_back(s);
        blocked[s] = true;
    }
    while (!stack.empty()) {
        size_t v = stack.back();
        stack.pop_back();
        if (ancestral[v]) continue;
        ancestral[v] = true;
        for (size_t p : dag.parents[v]) stack.push_back(p);
    }
    std::vector<std::vector<size_t>> moral(n);
    for (size_t v = 0; v < n; ++v) {
        if (!ancestral[v]) continue;
        const auto& ps = dag.parents[v];
        for (size_t i = 0; i < ps.size(); ++i) {
            moral[v].push_back(ps[i]);
            moral[ps[i]].push_back(v);
            for (size_t j = i + 1; j < ps.size(); ++j) {
                moral[ps[i]].push_back(ps[j]);
                moral[ps[j]].push_back(ps[i]);
            }
        }
    }
    std::vector<bool> seen(n, false);
    stack = {a};
    seen[a] = true;
    while (!stack.empty()) {
        size_t v = stack.back();
        stack.pop_back();
        if (v == b) return false;
        for (size_t w : moral[v])
            if (!seen[w] && !blocked[w]) {
                seen[w] = true;
                stack.push_back(w);
            }
    }
    return true;
}

// P(X > x) for X chi-square with k degrees of freedom: the regularized
// upper incomplete gamma Q(k/2, x/2) by its series or continued fraction.
inline double chi_square_tail(double x, double k)
{
    const double a = k / 2.0, z = x / 2.0;
    if (z <= 0.0) return 1.0;
    const double log_prefix = a * std::log(z) - z - std::lgamma(a);
    if (z < a + 1.0) {
        double term = 1.0 / a, sum = term;
        for (int n = 1; n < 10000 && std::fabs(term) > 1e-17 * std::fabs(sum); ++n) {
            term *= z / (a + n);
            sum += term;
        }
        return 1.0 - sum * std::exp(log_prefix);
    }
    // Lentz's continued fraction for Q.
    double b = z + 1.0 - a, c = 1.0 / 1e-300, d = 1.0 / b, h = d;
    for (int i = 1; i < 10000; ++i) {
        double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < 1e-300) d = 1e-300;
        c = b + an / c;
        if (std::fabs(c) < 1e-300) c = 1e-300;
        d = 1.0 / d;
        double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return std::exp(log_prefix) * h;
}

// A named discrete chance node.
inline bx_node_t discrete(bx_domain_t domain, size_t states, const char* name = nullptr)
{
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    EXPECT_EQ(0, bx_node_set_number_of_states(node, states));
    if (name) {
        EXPECT_EQ(0, bx_node_set_name(node, name));
    }
    return node;
}

// The nodes of a DAG made in the given creation order; result[v] is DAG node v.
inline std::vector<bx_node_t> make_nodes(bx_domain_t domain, const random_dag& dag, const std::vector<size_t>& order)
{
    std::vector<bx_node_t> nodes(dag.states.size());
    for (size_t v : order) {
        char name[32];
        std::snprintf(name, sizeof name, "X%zu", v);
        nodes[v] = discrete(domain, dag.states[v], name);
    }
    return nodes;
}

// A random DAG (in-degree up to 3) whose exact cases show every dependence.
inline random_dag faithful_dag(std::mt19937& rng, size_t n, double link_probability)
{
    for (;;) {
        random_dag dag = make_random_dag(rng, n, 3, link_probability);
        if (clearly_faithful(dag, 1e6)) return dag;
    }
}

}  // namespace bx::test
