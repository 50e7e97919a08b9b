// brute_force.cpp: enumeration of the joint distribution of small discrete
// networks, random networks and evidence, and building them in a domain.
#include "support/brute_force.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace bx::test {

namespace {

// Calls visit(config, value) for every configuration of the network, where
// value is the product of the tables and the findings.
template <class Visit>
void enumerate(const bf_network& net, const bf_evidence& evidence, Visit&& visit)
{
    // Walks every configuration of the network and passes each one to visit with the product of
    // its table entries and findings. The loop over nodes stops once the product is zero, so later
    // table lookups and findings are skipped, but visit is still called with 0.
    const size_t n = net.states.size();
    std::vector<size_t> config(n, 0);
    for (;;) {
        double value = 1.0;
        for (size_t i = 0; i < n && value != 0.0; ++i) {
            size_t index = 0;
            // Table index with the parents in list order, the first most significant, then the
            // node's own state. For example, parents of 3 and 2 states in states 2 and 1, and a
            // node of 3 states in state 0: (2*2+1)*3+0 = 15.
            for (size_t p : net.parents[i]) index = index * net.states[p] + config[p];
            index = index * net.states[i] + config[i];
            value *= net.tables[i][index];
            // Evidence may be shorter than the network, and an empty row means the node has no
            // finding; both read as 1.
            if (i < evidence.size() && !evidence[i].empty()) value *= evidence[i][config[i]];
        }
        visit(config, value);
        // Odometer, the last node fastest.
        size_t i = n;
        // Odometer step: the last node advances first and carries into the one before it. With
        // states {2,3} the order is (0,0), (0,1), (0,2), (1,0), and so on. When node 0 wraps,
        // every configuration has been visited.
        while (i > 0) {
            --i;
            if (++config[i] < net.states[i]) break;
            config[i] = 0;
            if (i == 0) return;
        }
        // With no nodes, the while loop does not run, so this ends the walk after the single empty
        // configuration, visited with value 1.
        if (n == 0) return;
    }
}

// One row per node, as long as its state count, filled with fill.
std::vector<std::vector<double>> shaped(const bf_network& net, double fill)
{
    std::vector<std::vector<double>> result;
    for (size_t states : net.states) result.emplace_back(states, fill);
    return result;
}

}  // namespace

// Sum of the unnormalized configuration values; with normalized tables this is the probability of
// the evidence.
double bf_probability_of_evidence(const bf_network& net, const bf_evidence& evidence)
{
    double total = 0.0;
    enumerate(net, evidence, [&](const std::vector<size_t>&, double value) { total += value; });
    return total;
}

// Each configuration's value is added to every node's row at its state, and then each row is
// divided by the total. If the evidence is impossible (total 0), every entry is NaN.
std::vector<std::vector<double>> bf_posterior_marginals(const bf_network& net, const bf_evidence& evidence)
{
    auto result = shaped(net, 0.0);
    double total = 0.0;
    enumerate(net, evidence, [&](const std::vector<size_t>& config, double value) {
        total += value;
        for (size_t i = 0; i < config.size(); ++i) result[i][config[i]] += value;
    });
    for (auto& row : result)
        for (double& entry : row) entry = total > 0.0 ? entry / total : std::numeric_limits<double>::quiet_NaN();
    return result;
}

// Result is laid out like the node's own table: parents in list order, then the node, with the
// node fastest. It is normalized by the same total, or NaN when that total is 0.
std::vector<double> bf_family_marginal(const bf_network& net, const bf_evidence& evidence, size_t node)
{
    std::vector<double> result(net.tables[node].size(), 0.0);
    double total = 0.0;
    enumerate(net, evidence, [&](const std::vector<size_t>& config, double value) {
        size_t index = 0;
        for (size_t p : net.parents[node]) index = index * net.states[p] + config[p];
        result[index * net.states[node] + config[node]] += value;
        total += value;
    });
    for (double& entry : result) entry = total > 0.0 ? entry / total : std::numeric_limits<double>::quiet_NaN();
    return result;
}

// Marginal over the nodes of list, in list order with the first most significant. With max, each
// entry keeps the largest configuration value instead of the sum and is divided by the overall
// maximum, so the best configuration reads 1.
std::vector<double> bf_joint_marginal(const bf_network& net, const bf_evidence& evidence,
                                      const std::vector<size_t>& list, bool max)
{
    size_t size = 1;
    for (size_t node : list) size *= net.states[node];
    std::vector<double> result(size, 0.0);
    double total = 0.0;
    enumerate(net, evidence, [&](const std::vector<size_t>& config, double value) {
        size_t index = 0;
        for (size_t node : list) index = index * net.states[node] + config[node];
        if (max) {
            result[index] = std::max(result[index], value);
            total = std::max(total, value);
        } else {
            result[index] += value;
            total += value;
        }
    });
    for (double& entry : result) entry = total > 0.0 ? entry / total : std::numeric_limits<double>::quiet_NaN();
    return result;
}

// Each entry is the largest configuration value with the node in that state, divided by the
// overall best. States that occur in a most probable configuration therefore read 1, and every
// entry is NaN when all configurations are 0.
std::vector<std::vector<double>> bf_max_marginals(const bf_network& net, const bf_evidence& evidence)
{
    auto result = shaped(net, 0.0);
    double best = 0.0;
    enumerate(net, evidence, [&](const std::vector<size_t>& config, double value) {
        best = std::max(best, value);
        for (size_t i = 0; i < config.size(); ++i) result[i][config[i]] = std::max(result[i][config[i]], value);
    });
    for (auto& row : result)
        for (double& entry : row) entry = best > 0.0 ? entry / best : std::numeric_limits<double>::quiet_NaN();
    return result;
}

// Same product as enumerate, but for one given configuration and without stopping at zero. config
// must hold a state for every node.
double bf_configuration_value(const bf_network& net, const bf_evidence& evidence, const std::vector<size_t>& config)
{
    double value = 1.0;
    for (size_t i = 0; i < net.states.size(); ++i) {
        size_t index = 0;
        for (size_t p : net.parents[i]) index = index * net.states[p] + config[p];
        value *= net.tables[i][index * net.states[i] + config[i]];
        if (i < evidence.size() && !evidence[i].empty()) value *= evidence[i][config[i]];
    }
    return value;
}

// Gives the same numbers as the sum form of bf_joint_marginal over the same nodes.
std::vector<double> bf_joint_posterior(const bf_network& net, const bf_evidence& evidence,
                                       const std::vector<size_t>& nodes)
{
    size_t size = 1;
    for (size_t node : nodes) size *= net.states[node];
    std::vector<double> result(size, 0.0);
    double total = 0.0;
    enumerate(net, evidence, [&](const std::vector<size_t>& config, double value) {
        size_t index = 0;
        for (size_t node : nodes) index = index * net.states[node] + config[node];
        result[index] += value;
        total += value;
    });
    for (double& entry : result) entry = total > 0.0 ? entry / total : std::numeric_limits<double>::quiet_NaN();
    return result;
}

// Unnormalized value of a most probable configuration; 0 when every configuration is 0.
double bf_max_configuration_value(const bf_network& net, const bf_evidence& evidence)
{
    double best = 0.0;
    enumerate(net, evidence, [&](const std::vector<size_t>&, double value) { best = std::max(best, value); });
    return best;
}

// The state advances by a fixed odd increment and the output is mixed by xor-shifts and
// multiplications, so the same seed always yields the same sequence.
uint64_t bf_random::next()
{
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The top 53 bits are scaled by 2^-53, which gives a value in [0, 1) that is never 1.
double bf_random::uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

// below(0) returns 0 without drawing, so it leaves the state unchanged.
size_t bf_random::below(size_t n) { return n == 0 ? 0 : size_t(next() % n); }

bf_network bf_random_network(bf_random& random, const bf_network_options& options)
{
    bf_network net;
    // Node count is drawn from min_nodes to max_nodes inclusive; for example, min 2 and max 5 draw
    // below(4) and give 2 to 5.
    const size_t n = options.min_nodes + random.below(options.max_nodes - options.min_nodes + 1);
    size_t joint = 1;
    for (size_t i = 0; i < n; ++i) {
        size_t states = options.min_states + random.below(options.max_states - options.min_states + 1);
        // Keep room for the remaining nodes at the smallest state count.
        size_t reserve = 1;
        // reserve = min_states^(n-1-i). With max_joint_size 4096, 12 nodes and min_states 2, at
        // node 0 reserve is 2048; a draw of 3 states gives 1*3*2048 = 6144 > 4096, so the loop
        // lowers it to 2.
        for (size_t k = i + 1; k < n; ++k) reserve *= options.min_states;
        while (states > options.min_states && joint * states * reserve > options.max_joint_size) --states;
        joint *= states;
        net.states.push_back(states);

        std::vector<size_t> parents;
        // Parents are drawn only among earlier nodes, so index order is a topological order and
        // node 0 has none. Capping at i lets the redraw loop find enough distinct parents.
        const size_t wanted = std::min(i, random.below(options.max_parents + 1));
        while (parents.size() < wanted) {
            size_t p = random.below(i);
            if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
        }
        size_t columns = 1;
        for (size_t p : parents) columns *= net.states[p];
        // One column per parent configuration with the node's own state fastest, matching the
        // index enumerate computes.
        std::vector<double> table(columns * states);
        for (size_t c = 0; c < columns; ++c) {
            double sum = 0.0;
            for (size_t s = 0; s < states; ++s) {
                // An entry is zero with probability zero_probability, otherwise in [0.05, 1.05)
                // before normalization.
                double v = random.uniform() < options.zero_probability ? 0.0 : 0.05 + random.uniform();
                table[c * states + s] = v;
                sum += v;
            }
            // An all-zero column puts 1 on a random state, so every column sums to 1 after the
            // division.
            if (sum == 0.0) {
                table[c * states + random.below(states)] = 1.0;
                sum = 1.0;
            }
            for (size_t s = 0; s < states; ++s) table[c * states + s] /= sum;
        }
        net.parents.push_back(std::move(parents));
        net.tables.push_back(std::move(table));
    }
    return net;
}

// Each node gets findings with probability evidence_probability. Half of them are a selection of
// one state; the rest are soft findings in [0, 1), about a fifth of them zero. A row that draws no
// positive finding gets 0.5 on one state, so no row is all zero.
bf_evidence bf_random_evidence(bf_random& random, const bf_network& net, double evidence_probability)
{
    bf_evidence evidence(net.states.size());
    for (size_t i = 0; i < net.states.size(); ++i) {
        if (random.uniform() >= evidence_probability) continue;
        std::vector<double> findings(net.states[i], 0.0);
        if (random.uniform() < 0.5) {
            findings[random.below(net.states[i])] = 1.0;
        } else {
            bool positive = false;
            for (double& f : findings) {
                f = random.uniform() < 0.2 ? 0.0 : random.uniform();
                positive = positive || f > 0.0;
            }
            if (!positive) findings[random.below(net.states[i])] = 0.5;
        }
        evidence[i] = std::move(findings);
    }
    return evidence;
}

// Draws evidence (each node with chance 0.3) again and again until its probability exceeds
// least_probability.
bf_evidence bf_possible_evidence(bf_random& random, const bf_network& net, double least_probability)
{
    for (;;) {
        bf_evidence evidence = bf_random_evidence(random, net, 0.3);
        if (bf_probability_of_evidence(net, evidence) > least_probability) return evidence;
    }
}

// Maps each entry of the engine's table to the index of the caller's layout (parents in the given
// order, then own). The engine's node list ends at a null pointer. Returns empty when the table's
// nodes or size do not match.
std::vector<size_t> bf_table_layout(bx_table_t table, bx_node_t own, size_t own_index,
                                    const std::unordered_map<bx_node_t, size_t>& index_of,
                                    const std::vector<size_t>& states, const std::vector<size_t>& parents)
{
    std::vector<size_t> order;  // network index of each table node
    for (bx_node_t* t = bx_table_get_nodes(table); t && *t; ++t) {
        if (*t == own) {
            order.push_back(own_index);
            continue;
        }
        if (auto found = index_of.find(*t); found != index_of.end()) order.push_back(found->second);
    }
    // own is null for utility nodes, whose table covers only the parents.
    if (order.size() != parents.size() + (own ? 1 : 0)) return {};
    size_t size = 1;
    for (size_t i : order) size *= states[i];
    if (size != bx_table_get_size(table)) return {};
    std::vector<size_t> layout(size);
    // Reused for every entry; each table node's state is overwritten before it is read.
    std::unordered_map<size_t, size_t> state;
    for (size_t e = 0; e < size; ++e) {
        size_t rest = e;
        // Decodes e with the last table node fastest. For example, engine order b(3), a(2), own
        // c(2), and caller parents [a, b]: e=7 gives c=1, a=1, b=1, so mine = (1*3+1)*2+1 = 9.
        for (size_t j = order.size(); j-- > 0;) {
            state[order[j]] = rest % states[order[j]];
            rest /= states[order[j]];
        }
        size_t mine = 0;
        for (size_t p : parents) mine = mine * states[p] + state[p];
        if (own) mine = mine * states[own_index] + state[own_index];
        layout[e] = mine;
    }
    return layout;
}

// Builds the nodes in index order, so each parent index must be lower than its child's. Empty
// categories make every node a chance node. Any failure deletes the domain, clears nodes and
// returns null.
bx_domain_t bf_build_nodes(const std::vector<bx_node_category_t>& categories, const std::vector<size_t>& states,
                           const std::vector<std::vector<size_t>>& parents,
                           const std::vector<std::vector<double>>& tables, std::vector<bx_node_t>& nodes)
{
    bx_domain_t domain = bx_new_domain();
    if (!domain) return nullptr;
    nodes.clear();
    std::unordered_map<bx_node_t, size_t> index_of;  // network index of each node made so far
    for (size_t i = 0; i < states.size(); ++i) {
        const bx_node_category_t category = categories.empty() ? bx_node_category_chance : categories[i];
        const bool utility = category == bx_node_category_utility;
        bx_node_t node = bx_domain_new_node(domain, category, utility ? bx_node_kind_none : bx_node_kind_discrete);
        // Utility nodes get no state count; their tables are over the parents alone.
        if (!node || (!utility && bx_node_set_number_of_states(node, states[i]) != 0)) break;
        bool linked = true;
        for (size_t p : parents[i]) linked = linked && bx_node_add_parent(node, nodes[p]) == 0;
        // The engine's table may list the parents in another order: map each
        // of its configurations to the index of our layout.
        bx_table_t table = linked ? bx_node_get_table(node) : nullptr;
        if (!table) break;
        const auto layout = bf_table_layout(table, utility ? nullptr : node, i, index_of, states, parents[i]);
        if (layout.size() != tables[i].size()) break;
        bx_number_t* data = bx_table_get_data(table);
        // Each value is converted to bx_number_t, which may be single precision.
        for (size_t e = 0; e < layout.size(); ++e) data[e] = bx_number_t(tables[i][layout[e]]);
        // A node joins index_of only after its own table is filled; in that table it is matched
        // through own.
        index_of.emplace(node, i);
        nodes.push_back(node);
    }
    // A break leaves fewer nodes than states.
    if (nodes.size() != states.size()) {
        bx_domain_delete(domain);
        nodes.clear();
        return nullptr;
    }
    return domain;
}

bx_domain_t bf_build_domain(const bf_network& net, std::vector<bx_node_t>& nodes)
{
    return bf_build_nodes({}, net.states, net.parents, net.tables, nodes);
}

// True only for exactly one 1.0 with every other entry 0.0; false for an empty row.
bool bf_is_selection(const std::vector<double>& findings)
{
    size_t ones = 0, zeros = 0;
    for (double f : findings) {
        ones += f == 1.0;
        zeros += f == 0.0;
    }
    return ones == 1 && ones + zeros == findings.size();
}

// Selections go through bx_node_select_state and other rows go entry by entry. The first nonzero
// status is returned, and evidence already entered stays in place. Nodes beyond either vector's
// length are skipped.
bx_status_t bf_enter_evidence(const bf_evidence& evidence, const std::vector<bx_node_t>& nodes)
{
    for (size_t i = 0; i < evidence.size() && i < nodes.size(); ++i) {
        const auto& findings = evidence[i];
        if (findings.empty()) continue;
        if (bf_is_selection(findings)) {
            size_t state = size_t(std::find(findings.begin(), findings.end(), 1.0) - findings.begin());
            if (bx_status_t status = bx_node_select_state(nodes[i], state)) return status;
            continue;
        }
        for (size_t s = 0; s < findings.size(); ++s)
            if (bx_status_t status = bx_node_enter_finding(nodes[i], s, bx_number_t(findings[s]))) return status;
    }
    return 0;
}

}  // namespace bx::test
