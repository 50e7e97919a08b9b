// brute_force.h: a slow, obvious oracle for discrete Bayesian networks: the
// joint distribution is enumerated configuration by configuration, so that
// propagation results can be checked against it; plus a generator of random
// networks and evidence from a fixed seed.
#ifndef BX_TESTS_SUPPORT_BRUTE_FORCE_H
#define BX_TESTS_SUPPORT_BRUTE_FORCE_H

#include <bxapi.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace bx::test {

// A discrete network described outside the engine. Nodes are numbered
// 0..n-1; a node's parents precede it. The table of node i runs over its
// parents in parent-list order and then the node itself, the first parent
// most significant and the node's own state varying fastest (the engine's
// node-table layout).
struct bf_network {
    std::vector<size_t> states;                  // number of states per node
    std::vector<std::vector<size_t>> parents;    // per node, in parent-list order
    std::vector<std::vector<double>> tables;     // per node, one column per parent configuration
};

// Evidence per node: an empty vector is no evidence, else one finding per
// state (a selected state is 1 at that state and 0 elsewhere).
using bf_evidence = std::vector<std::vector<double>>;

// The sum over all configurations of the product of the tables and the
// findings: P(e) for normalized tables.
double bf_probability_of_evidence(const bf_network& net, const bf_evidence& evidence);

// Posterior marginals P(X | e) per node and state; every entry is NaN when
// P(e) is 0.
std::vector<std::vector<double>> bf_posterior_marginals(const bf_network& net, const bf_evidence& evidence);

// The family marginal of a node: P(parents = j, node = k | e) at index
// j * states + k, j the parents' configuration in parent-list order (the
// node table's layout); every entry NaN when P(e) is 0.
std::vector<double> bf_family_marginal(const bf_network& net, const bf_evidence& evidence, size_t node);

// The joint of the listed nodes (distinct, in any order) given the
// evidence, at index ((s0 c1 + s1) c2 + s2) ... for their states s0, s1, ...
// and state counts c0, c1, ... (the first listed node most significant):
// P(list = configuration | e), or with max set the largest value of a
// configuration that agrees with it divided by the largest value of all.
// Every entry NaN when every configuration has value 0.
std::vector<double> bf_joint_marginal(const bf_network& net, const bf_evidence& evidence,
                                      const std::vector<size_t>& list, bool max = false);

// Max-marginals: for each node and state the largest value of the product
// of the tables and the findings over the configurations with the node in
// that state, divided by the largest value over all configurations (so the
// most probable state of each node has 1.0). NaN when every configuration
// has value 0.
std::vector<std::vector<double>> bf_max_marginals(const bf_network& net, const bf_evidence& evidence);

// The product of the tables and the findings for one configuration (a state
// per node): P(configuration, e) for normalized tables.
double bf_configuration_value(const bf_network& net, const bf_evidence& evidence, const std::vector<size_t>& config);

// The joint posterior P(nodes | e) of the listed nodes, indexed by their
// states with the first listed node most significant; every entry NaN when
// P(e) is 0.
std::vector<double> bf_joint_posterior(const bf_network& net, const bf_evidence& evidence,
                                       const std::vector<size_t>& nodes);

// The largest value of the product of the tables and the findings over all
// configurations.
double bf_max_configuration_value(const bf_network& net, const bf_evidence& evidence);

// A deterministic generator (splitmix64) so that the random cases do not
// depend on the standard library's distributions.
class bf_random {
public:
    explicit bf_random(uint64_t seed) : state_(seed) {}
    uint64_t next();
    double uniform();                       // in [0, 1)
    size_t below(size_t n);                 // in [0, n)

private:
    uint64_t state_;
};

struct bf_network_options {
    size_t min_nodes = 1;
    size_t max_nodes = 15;
    size_t min_states = 2;
    size_t max_states = 4;
    size_t max_parents = 3;
    size_t max_joint_size = size_t(1) << 18;   // bounds the enumeration
    double zero_probability = 0.05;            // chance of a zero table entry
};

// A random network: node count, state counts, parents among earlier nodes and
// normalized tables (each column keeps at least one positive entry).
bf_network bf_random_network(bf_random& random, const bf_network_options& options = {});

// Random evidence: each node independently gets no evidence, a selected state
// or a likelihood (entries in [0, 1), some zero, at least one positive).
bf_evidence bf_random_evidence(bf_random& random, const bf_network& net, double evidence_probability = 0.3);

// Random evidence as above, drawn again until its probability exceeds
// least_probability.
bf_evidence bf_possible_evidence(bf_random& random, const bf_network& net, double least_probability);

// Builds the network in a new domain by calls (chance nodes of kind discrete,
// links in parent-list order, node tables written through the node-table
// interface). The nodes are returned in network order. NULL when a call fails.
bx_domain_t bf_build_domain(const bf_network& net, std::vector<bx_node_t>& nodes);

// Maps each entry of an engine table to the index of the same configuration
// in our layout: the parents in the order given, then the node itself (own,
// at network index own_index; NULL for a table without an owner, such as a
// utility node's), the last fastest. index_of gives the network index of
// each engine node. Empty when the table's nodes or size do not fit.
std::vector<size_t> bf_table_layout(bx_table_t table, bx_node_t own, size_t own_index,
                                    const std::unordered_map<bx_node_t, size_t>& index_of,
                                    const std::vector<size_t>& states, const std::vector<size_t>& parents);

// Builds nodes of the given categories (all chance nodes when categories is
// empty) in a new domain: discrete nodes with the states, utility nodes
// without, links in parent-list order and the tables in the layout above
// (a utility node's table has no own node). NULL when a call fails.
bx_domain_t bf_build_nodes(const std::vector<bx_node_category_t>& categories, const std::vector<size_t>& states,
                           const std::vector<std::vector<size_t>>& parents,
                           const std::vector<std::vector<double>>& tables, std::vector<bx_node_t>& nodes);

// Enters the evidence: selected states through bx_node_select_state, other
// findings through bx_node_enter_finding. Returns the first failure's code.
bx_status_t bf_enter_evidence(const bf_evidence& evidence, const std::vector<bx_node_t>& nodes);

// True when the findings select exactly one state.
bool bf_is_selection(const std::vector<double>& findings);

}  // namespace bx::test

#endif  // BX_TESTS_SUPPORT_BRUTE_FORCE_H
