// influence_diagram.h: a slow, obvious oracle for influence diagrams solved
// as limited-memory influence diagrams: every configuration of the chance
// and decision nodes is enumerated with its weight (probabilities, policies
// and findings) and its total utility, and deterministic strategies are
// enumerated one by one; plus random diagrams, with and without perfect
// recall, and evidence that the free-will rule allows, from a fixed seed.
#ifndef BX_TESTS_SUPPORT_INFLUENCE_DIAGRAM_H
#define BX_TESTS_SUPPORT_INFLUENCE_DIAGRAM_H

#include "support/brute_force.h"

#include <bxapi.h>

#include <cstddef>
#include <vector>

namespace bx::test {

// An influence diagram described outside the engine. Nodes are numbered
// 0..n-1; a node's parents precede it. A chance node's table is P(node |
// parents), a decision's its policy, both one column per parent
// configuration (first parent most significant, the node's own state
// fastest); a utility node's table holds one utility per parent
// configuration. Utility nodes have no children and states 0.
struct id_network {
    std::vector<bx_node_category_t> category;
    std::vector<size_t> states;
    std::vector<std::vector<size_t>> parents;
    std::vector<std::vector<double>> tables;
};

// Evidence per node, as for the Bayesian-network oracle. A selection on a
// decision makes it: the selection stands in for its policy.
using id_evidence = bf_evidence;

// A decision without a selection and with more than one state.
bool id_is_unmade(const id_network& net, const id_evidence& evidence, size_t decision);

// P(e): the sum of the weights of all configurations.
double id_probability_of_evidence(const id_network& net, const id_evidence& evidence);

// E[total utility | e] with the current policies.
double id_expected_utility(const id_network& net, const id_evidence& evidence);

// For an unmade decision D, per family configuration (parent configuration
// major, D's state fastest): the sum over the configurations with that
// family configuration of their weight without D's policy times their total
// utility, divided by P(e). The expected utility is linear in D's policy:
// the sum over the family configurations of policy times value.
std::vector<double> id_policy_values(const id_network& net, const id_evidence& evidence, size_t decision);

// P(X = s | e) per state s of a chance or decision node X.
std::vector<double> id_posterior(const id_network& net, const id_evidence& evidence, size_t node);

// E[total utility | D = s, e] per state s of a chance or decision node D,
// 0 where P(D = s | e) is 0.
std::vector<double> id_state_utilities(const id_network& net, const id_evidence& evidence, size_t node);

// The number of deterministic strategies of the unmade decisions (a
// decision with c parent configurations and k states has k^c policies).
double id_strategy_count(const id_network& net, const id_evidence& evidence);

// The largest expected utility given e over all deterministic strategies
// of the unmade decisions, each evaluated by enumeration.
double id_best_strategy_value(const id_network& net, const id_evidence& evidence);

struct id_network_options {
    size_t max_chance = 6;
    size_t max_decisions = 3;
    size_t max_utilities = 3;
    size_t min_states = 2;
    size_t max_states = 3;
    size_t max_parents = 3;
    // Each decision sees the earlier decisions and their parents, and its
    // states are two.
    bool perfect_recall = false;
    double zero_probability = 0.05;
};

// A random diagram: chance and decision nodes in a random order with
// parents among the earlier ones, random tables (every column keeps a
// positive entry), random positive policies, utilities in [-10, 10) over up
// to three parents.
id_network id_random_network(bf_random& random, const id_network_options& options = {});

// Random evidence that the free-will rule allows: some decisions are made
// by a selection, then each chance node that no unmade decision reaches
// through chance nodes may get a selection or a likelihood.
id_evidence id_random_evidence(bf_random& random, const id_network& net, double evidence_probability = 0.3);

// Builds the diagram in a new domain by calls; nodes in network order.
// NULL when a call fails.
bx_domain_t id_build_domain(const id_network& net, std::vector<bx_node_t>& nodes);

// The node's table read back from the engine in the network's layout.
std::vector<double> id_read_table(const id_network& net, const std::vector<bx_node_t>& nodes, size_t node);

}  // namespace bx::test

#endif  // BX_TESTS_SUPPORT_INFLUENCE_DIAGRAM_H
