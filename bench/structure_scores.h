// structure_scores.h: what the structure-learning benchmarks share: a
// standard network loaded with its tables, a second domain of the same
// nodes without links that holds cases drawn from the network with a fixed
// seed, and the score of the links learned there against the network's:
// skeleton precision and recall, v-structures right and wrong. Benchmark
// code, not part of the library.
#ifndef BX_BENCH_STRUCTURE_SCORES_H
#define BX_BENCH_STRUCTURE_SCORES_H

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_networks.h"

namespace bench {

// The network (with links and tables) and the domain to learn in: its nodes
// by network index, no links, the sampled cases.
struct learning_problem {
    std::unique_ptr<loaded> truth;
    bx_domain_t domain = nullptr;
    std::vector<bx_node_t> nodes;
    learning_problem() = default;
    learning_problem(const learning_problem&) = delete;
    learning_problem& operator=(const learning_problem&) = delete;
    ~learning_problem()
    {
        if (domain) bx_domain_delete(domain);
    }
};

// Loads the BIF file and draws case_count cases from it with the seed.
inline std::unique_ptr<learning_problem> make_learning_problem(const std::string& path, size_t case_count,
                                                               unsigned seed)
{
    auto problem = std::make_unique<learning_problem>();
    problem->truth = load_bif(path);
    problem->domain = bx_new_domain();
    bif::network net = bif::read_file(path);
    problem->nodes = bif::build(problem->domain, net);
    for (bx_node_t node : problem->nodes)
        while (bx_node_t* parents = bx_node_get_parents(node))
            if (!parents[0] || bx_node_remove_parent(node, parents[0])) break;
    if (bx_domain_set_number_of_cases(problem->domain, case_count)) std::abort();
    std::mt19937 random(seed);
    for (size_t c = 0; c < case_count; ++c) {
        std::vector<size_t> states = sample_configuration(problem->truth->nodes, random);
        for (size_t i = 0; i < states.size(); ++i)
            if (bx_node_set_case_state(problem->nodes[i], c, states[i])) std::abort();
    }
    return problem;
}

// Parents of each node as network indexes.
inline std::vector<std::vector<size_t>> parent_indexes(const std::vector<bx_node_t>& nodes)
{
    std::vector<std::vector<size_t>> parents(nodes.size());
    for (size_t v = 0; v < nodes.size(); ++v)
        for (bx_node_t* p = bx_node_get_parents(nodes[v]); p && *p; ++p)
            parents[v].push_back(std::find(nodes.begin(), nodes.end(), *p) - nodes.begin());
    return parents;
}

struct structure_score {
    size_t true_edges = 0, learned_edges = 0, common_edges = 0;
    double precision = 0.0, recall = 0.0;
    size_t true_v_structures = 0, right_v_structures = 0, wrong_v_structures = 0;
};

inline structure_score score_structure(const std::vector<std::vector<size_t>>& truth,
                                       const std::vector<std::vector<size_t>>& learned)
{
    using edge = std::pair<size_t, size_t>;
    using collider = std::tuple<size_t, size_t, size_t>;
    auto skeleton = [](const std::vector<std::vector<size_t>>& parents) {
        std::set<edge> edges;
        for (size_t v = 0; v < parents.size(); ++v)
            for (size_t u : parents[v]) edges.insert({std::min(u, v), std::max(u, v)});
        return edges;
    };
    auto colliders = [&](const std::vector<std::vector<size_t>>& parents) {
        std::set<edge> edges = skeleton(parents);
        std::set<collider> found;
        for (size_t z = 0; z < parents.size(); ++z)
            for (size_t i = 0; i < parents[z].size(); ++i)
                for (size_t j = i + 1; j < parents[z].size(); ++j) {
                    size_t x = std::min(parents[z][i], parents[z][j]), y = std::max(parents[z][i], parents[z][j]);
                    if (!edges.count({x, y})) found.insert({x, z, y});
                }
        return found;
    };
    structure_score score;
    std::set<edge> true_edges = skeleton(truth), learned_edges = skeleton(learned);
    score.true_edges = true_edges.size();
    score.learned_edges = learned_edges.size();
    for (const edge& e : learned_edges) score.common_edges += true_edges.count(e);
    score.precision = score.learned_edges ? double(score.common_edges) / double(score.learned_edges) : 1.0;
    score.recall = score.true_edges ? double(score.common_edges) / double(score.true_edges) : 1.0;
    std::set<collider> true_v = colliders(truth), learned_v = colliders(learned);
    score.true_v_structures = true_v.size();
    for (const collider& c : learned_v) (true_v.count(c) ? score.right_v_structures : score.wrong_v_structures)++;
    return score;
}

// The score of the links learned in the problem's domain.
inline structure_score score_problem(const learning_problem& problem)
{
    return score_structure(parent_indexes(problem.truth->nodes), parent_indexes(problem.nodes));
}

}  // namespace bench

#endif  // BX_BENCH_STRUCTURE_SCORES_H
