// gaussian_oracle.h: a slow, obvious oracle for conditional-Gaussian (CG)
// networks. For each configuration of its discrete nodes a CG network is a
// multivariate Gaussian over its continuous nodes; the oracle enumerates the
// discrete configurations, builds each one's mean vector and covariance
// matrix from the regressions, conditions it on the entered values one at a
// time (taking the density of each value), and weighs it by the discrete
// tables, the findings and those densities. Posterior beliefs, the moments
// of the continuous nodes' mixtures and the density of the evidence follow.
// Plus a generator of random CG networks and evidence from a fixed seed, and
// building them in a domain.
#ifndef BX_TESTS_SUPPORT_GAUSSIAN_ORACLE_H
#define BX_TESTS_SUPPORT_GAUSSIAN_ORACLE_H

#include <bxapi.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "support/brute_force.h"

namespace bx::test {

// A node of a CG network. Nodes are numbered 0..n-1 and a node's parents
// precede it; a discrete node has only discrete parents.
struct cg_node {
    bool continuous = false;
    size_t states = 0;                          // discrete nodes: the number of states
    std::vector<size_t> parents;                // in any order
    // Discrete nodes: one column per configuration of the parents (in the
    // order above, the first most significant), the node's state fastest.
    std::vector<double> table;
    // Continuous nodes, per configuration of the discrete parents (in the
    // order above among the discrete ones, the first most significant): the
    // intercept, the conditional variance, and the coefficient on each
    // continuous parent in the order above among the continuous ones.
    std::vector<double> alpha;
    std::vector<double> gamma;
    std::vector<std::vector<double>> beta;
};

struct cg_network {
    std::vector<cg_node> nodes;
};

// Evidence per node: findings of a discrete node (empty for none; a
// selection is 1 at the state and 0 elsewhere) and values of continuous
// nodes (none when empty).
struct cg_evidence {
    std::vector<std::vector<double>> findings;
    std::vector<std::optional<double>> values;
};

// The posterior component of one discrete configuration. Vectors run over
// all nodes; discrete nodes' entries are 0, an observed node has its value
// as mean and no covariance.
struct cg_component {
    std::vector<size_t> states;                  // per node; 0 for continuous nodes
    double weight = 0.0;                         // P(configuration, findings) x density of the values
    std::vector<double> mean;                    // given the configuration and the values
    std::vector<std::vector<double>> covariance;
};

// Every discrete configuration whose tables and findings give it a positive
// weight, in index order (the first node most significant). A value whose
// conditional variance is not positive makes the weight 0.
std::vector<cg_component> cg_oracle_components(const cg_network& net, const cg_evidence& evidence);

struct cg_posterior {
    double density = 0.0;                        // the sum of the weights: P(findings) x density of the values
    std::vector<std::vector<double>> beliefs;    // per discrete node and state; empty for continuous nodes
    std::vector<double> means;                   // per continuous node: the mixture's mean (an observed node: its value)
    std::vector<double> variances;               // the mixture's variance (an observed node: 0)
};

// The posterior of every node; NaN beliefs and moments when the density is 0.
cg_posterior cg_oracle_posterior(const cg_network& net, const cg_evidence& evidence);

// D -> X: D's two states equally likely, X ~ N(0, 1) in the first and
// N(2, 1) in the second, so that X's mixture has mean 1 and variance 2.
cg_network cg_two_component_mixture();

struct cg_network_options {
    size_t max_discrete = 8;
    size_t min_states = 2;
    size_t max_states = 3;
    size_t min_continuous = 1;
    size_t max_continuous = 6;
    size_t max_discrete_parents = 2;
    size_t max_continuous_parents = 2;
    double zero_probability = 0.0;               // chance of a zero discrete table entry
    double zero_coefficient = 0.2;               // chance of a coefficient exactly 0
};

// A random CG network: node kinds interleaved at random, parents among the
// earlier nodes, normalized discrete tables, intercepts in [-2, 2),
// variances in [0.2, 2.2) and coefficients in [-1.5, 1.5).
cg_network cg_random_network(bf_random& random, const cg_network_options& options = {});

// Random evidence: each discrete node gets a selection or a likelihood with
// the given probability (as bf_random_evidence), and each continuous node a
// value within about two standard deviations of its prior mean.
cg_evidence cg_random_evidence(bf_random& random, const cg_network& net, double probability = 0.3);

// Builds the network in a new domain by calls (chance nodes, links, node
// tables and CG parameters through the public interface); the nodes in
// network order. NULL when a call fails.
bx_domain_t cg_build_domain(const cg_network& net, std::vector<bx_node_t>& nodes);

// Enters the findings (selections through bx_node_select_state) and the
// values. Returns the first failure's code.
bx_status_t cg_enter_case(const cg_evidence& evidence, const std::vector<bx_node_t>& nodes);

}  // namespace bx::test

#endif  // BX_TESTS_SUPPORT_GAUSSIAN_ORACLE_H
