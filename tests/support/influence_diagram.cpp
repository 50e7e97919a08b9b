// influence_diagram.cpp: enumeration of the configurations and of the
// deterministic strategies of small influence diagrams, random diagrams and
// evidence, and building them in a domain.
#include "support/influence_diagram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace bx::test {

namespace {

bool is_utility(const id_network& net, size_t i)
{
    return net.category[i] == bx_node_category_utility;
}

bool is_decision(const id_network& net, size_t i)
{
    return net.category[i] == bx_node_category_decision;
}

bool has_evidence(const id_evidence& evidence, size_t i)
{
    // An evidence vector shorter than the nodes, or an empty entry, means no evidence.
    return i < evidence.size() && !evidence[i].empty();
}

// The index of a node's parent configuration in the current configuration.
size_t parent_index(const id_network& net, const std::vector<size_t>& config, size_t i)
{
    size_t index = 0;
    // Mixed radix over all parents, the first most significant: parents with 2 and 3 states in
    // states 1 and 2 give 1*3 + 2 = 5.
    for (size_t p : net.parents[i]) index = index * net.states[p] + config[p];
    return index;
}

size_t column_count(const id_network& net, size_t i)
{
    // 1 with no parents. Utility tables hold one entry per column, the others columns times
    // states.
    size_t columns = 1;
    for (size_t p : net.parents[i]) columns *= net.states[p];
    return columns;
}

// Calls visit(config, weight, utility) for every configuration of the chance
// and decision nodes (utility nodes stay at 0). The weight is the product of
// the chance tables, of the policies of decisions without evidence (except
// the one skipped) and of all findings; the utility is the total utility.
template <class Visit>
void enumerate(const id_network& net, const id_evidence& evidence, size_t skipped, Visit&& visit)
{
    const size_t n = net.states.size();
    std::vector<size_t> config(n, 0);
    // Only chance and decision nodes vary; utility nodes keep state 0.
    std::vector<size_t> varying;
    for (size_t i = 0; i < n; ++i)
        if (!is_utility(net, i)) varying.push_back(i);
    for (;;) {
        double weight = 1.0, utility = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const size_t column = parent_index(net, config, i);
            if (is_utility(net, i)) {
                // Each utility node adds its entry at its parents' configuration.
                utility += net.tables[i][column];
                continue;
            }
            if (has_evidence(evidence, i)) weight *= evidence[i][config[i]];
            // A decision with evidence, or the skipped one, contributes no policy factor; its
            // findings alone or nothing weigh its states, so sums per state of the skipped
            // decision compare the choices rather than averaging them under the policy.
            const bool policy_stands_in = is_decision(net, i) && (has_evidence(evidence, i) || i == skipped);
            if (!policy_stands_in) weight *= net.tables[i][column * net.states[i] + config[i]];
        }
        visit(config, weight, utility);
        // Odometer over the varying nodes, the last fastest, returning after a carry past the
        // first. With no varying node the single configuration is visited once and the check after
        // the loop returns.
        size_t k = varying.size();
        while (k > 0) {
            const size_t i = varying[--k];
            if (++config[i] < net.states[i]) break;
            config[i] = 0;
            if (k == 0) return;
        }
        if (varying.empty()) return;
    }
}

// Marks that no decision is skipped, and that no decision has been placed yet.
constexpr size_t none = std::numeric_limits<size_t>::max();

std::vector<size_t> unmade_decisions(const id_network& net, const id_evidence& evidence)
{
    std::vector<size_t> unmade;
    for (size_t i = 0; i < net.states.size(); ++i)
        if (is_decision(net, i) && id_is_unmade(net, evidence, i)) unmade.push_back(i);
    return unmade;
}

// A normalized random column of k entries; zero_probability of an entry
// being 0, at least one positive.
std::vector<double> random_column(bf_random& random, size_t k, double zero_probability)
{
    std::vector<double> column(k);
    double sum = 0.0;
    for (double& v : column) {
        v = random.uniform() < zero_probability ? 0.0 : 0.05 + random.uniform();
        sum += v;
    }
    // An all-zero column gets a 1 at a random entry, so the normalization never divides by 0.
    if (sum == 0.0) {
        column[random.below(k)] = 1.0;
        sum = 1.0;
    }
    for (double& v : column) v /= sum;
    return column;
}

}  // namespace

bool id_is_unmade(const id_network& net, const id_evidence& evidence, size_t decision)
{
    // A decision with one state leaves nothing to choose, so it counts as made.
    return !has_evidence(evidence, decision) && net.states[decision] > 1;
}

double id_probability_of_evidence(const id_network& net, const id_evidence& evidence)
{
    double total = 0.0;
    // The sum covers every configuration with the policies of all decisions without evidence
    // included.
    enumerate(net, evidence, none, [&](const std::vector<size_t>&, double weight, double) { total += weight; });
    return total;
}

double id_expected_utility(const id_network& net, const id_evidence& evidence)
{
    double total = 0.0, expected = 0.0;
    enumerate(net, evidence, none, [&](const std::vector<size_t>&, double weight, double utility) {
        total += weight;
        expected += weight * utility;
    });
    // Weight-averaged total utility, normalized by the probability of the evidence.
    return expected / total;
}

std::vector<double> id_policy_values(const id_network& net, const id_evidence& evidence, size_t decision)
{
    // Entries follow the decision's table layout, column times states plus state. Each sums weight
    // times utility with this decision's policy left out, then is divided by the probability
    // computed with the policy in.
    const double probability = id_probability_of_evidence(net, evidence);
    std::vector<double> values(net.tables[decision].size(), 0.0);
    enumerate(net, evidence, decision, [&](const std::vector<size_t>& config, double weight, double utility) {
        values[parent_index(net, config, decision) * net.states[decision] + config[decision]] += weight * utility;
    });
    for (double& v : values) v /= probability;
    return values;
}

std::vector<double> id_posterior(const id_network& net, const id_evidence& evidence, size_t node)
{
    std::vector<double> posterior(net.states[node], 0.0);
    double total = 0.0;
    enumerate(net, evidence, none, [&](const std::vector<size_t>& config, double weight, double) {
        total += weight;
        posterior[config[node]] += weight;
    });
    for (double& p : posterior) p /= total;
    return posterior;
}

std::vector<double> id_state_utilities(const id_network& net, const id_evidence& evidence, size_t node)
{
    std::vector<double> total(net.states[node], 0.0), expected(net.states[node], 0.0);
    enumerate(net, evidence, none, [&](const std::vector<size_t>& config, double weight, double utility) {
        total[config[node]] += weight;
        expected[config[node]] += weight * utility;
    });
    // States with zero total weight get 0 rather than a division by 0.
    for (size_t s = 0; s < total.size(); ++s) expected[s] = total[s] > 0.0 ? expected[s] / total[s] : 0.0;
    return expected;
}

double id_strategy_count(const id_network& net, const id_evidence& evidence)
{
    double count = 1.0;
    for (size_t d : unmade_decisions(net, evidence))
        count *= std::pow(double(net.states[d]), double(column_count(net, d)));
    return count;
}

double id_best_strategy_value(const id_network& net, const id_evidence& evidence)
{
    const std::vector<size_t> unmade = unmade_decisions(net, evidence);
    // One choice per parent configuration of every unmade decision, counted
    // as an odometer over all of them.
    std::vector<std::pair<size_t, size_t>> digits;  // (decision, column)
    // One digit per unmade decision and parent column, ranging over that decision's states.
    for (size_t d : unmade)
        for (size_t c = 0; c < column_count(net, d); ++c) digits.emplace_back(d, c);
    std::vector<size_t> choice(digits.size(), 0);
    // A copy whose unmade decision tables are overwritten with deterministic policies, each column
    // 1 at the chosen state and 0 elsewhere.
    id_network strategy = net;
    double best = -std::numeric_limits<double>::infinity();
    for (;;) {
        for (size_t d : unmade) std::fill(strategy.tables[d].begin(), strategy.tables[d].end(), 0.0);
        for (size_t k = 0; k < digits.size(); ++k) {
            const auto [d, c] = digits[k];
            strategy.tables[d][c * net.states[d] + choice[k]] = 1.0;
        }
        // Every strategy is evaluated by a full enumeration, so the cost is the strategy count
        // times one enumeration.
        best = std::max(best, id_expected_utility(strategy, evidence));
        size_t k = digits.size();
        while (k > 0) {
            --k;
            if (++choice[k] < net.states[digits[k].first]) break;
            choice[k] = 0;
            if (k == 0) return best;
        }
        // With no unmade decision there are no digits, and the network is evaluated once as given.
        if (digits.empty()) return best;
    }
}

id_network id_random_network(bf_random& random, const id_network_options& options)
{
    const size_t chance_count = 1 + random.below(options.max_chance);
    const size_t decision_count = 1 + random.below(options.max_decisions);
    const size_t utility_count = 1 + random.below(options.max_utilities);

    // Chance and decision nodes in a random order, the utilities last.
    std::vector<bx_node_category_t> order(chance_count, bx_node_category_chance);
    order.insert(order.end(), decision_count, bx_node_category_decision);
    // Chance and decision nodes are shuffled; utilities are appended after them and never become
    // candidates, so no node has a utility parent.
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[random.below(i)]);
    order.insert(order.end(), utility_count, bx_node_category_utility);

    id_network net;
    size_t previous_decision = none;
    for (size_t i = 0; i < order.size(); ++i) {
        const bx_node_category_t category = order[i];
        net.category.push_back(category);
        std::vector<size_t> parents;
        // Candidates: the earlier chance and decision nodes.
        std::vector<size_t> candidates;
        for (size_t j = 0; j < i; ++j)
            if (!is_utility(net, j)) candidates.push_back(j);
        // Capped at the candidates' count, which lets the rejection loop below finish.
        const size_t wanted = std::min(candidates.size(), random.below(options.max_parents + 1));
        // Under perfect recall each decision inherits the previous decision's parents and that
        // decision itself, so every decision sees all earlier decisions and their observations;
        // wanted is not used here.
        if (category == bx_node_category_decision && options.perfect_recall) {
            if (previous_decision != none) {
                parents = net.parents[previous_decision];
                parents.push_back(previous_decision);
            }
            // Perhaps one more observation among the earlier chance nodes.
            std::vector<size_t> unseen;
            for (size_t j : candidates)
                if (!is_decision(net, j) && std::find(parents.begin(), parents.end(), j) == parents.end())
                    unseen.push_back(j);
            // Half the time adds one earlier chance node that is not yet a parent.
            if (!unseen.empty() && random.uniform() < 0.5) parents.push_back(unseen[random.below(unseen.size())]);
            previous_decision = i;
        } else {
            while (parents.size() < wanted) {
                const size_t p = candidates[random.below(candidates.size())];
                if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
            }
        }
        net.parents.push_back(parents);

        size_t states = 0;
        if (category != bx_node_category_utility) {
            states = options.min_states + random.below(options.max_states - options.min_states + 1);
            // Under perfect recall decisions always have 2 states.
            if (category == bx_node_category_decision && options.perfect_recall) states = 2;
        }
        net.states.push_back(states);

        std::vector<double> table;
        const size_t columns = column_count(net, i);
        for (size_t c = 0; c < columns; ++c) {
            if (category == bx_node_category_utility) {
                // Utility nodes get one value per column, -10 + 20u with u uniform.
                table.push_back(-10.0 + 20.0 * random.uniform());
                continue;
            }
            // Chance columns may contain zeros; decision policies are drawn without them.
            const double zeros = category == bx_node_category_chance ? options.zero_probability : 0.0;
            for (double v : random_column(random, states, zeros)) table.push_back(v);
        }
        net.tables.push_back(std::move(table));
    }
    return net;
}

id_evidence id_random_evidence(bf_random& random, const id_network& net, double evidence_probability)
{
    const size_t n = net.states.size();
    id_evidence evidence(n);
    for (size_t i = 0; i < n; ++i)
        if (is_decision(net, i) && random.uniform() < evidence_probability / 2) {
            evidence[i].assign(net.states[i], 0.0);
            evidence[i][random.below(net.states[i])] = 1.0;
        }
    // The chance nodes that an unmade decision reaches through chance nodes
    // (parents come first, so one pass in order finds them).
    std::vector<bool> influenced(n, false);
    for (size_t i = 0; i < n; ++i) {
        // Uses the decision evidence set above, so it must come after it; only chance nodes are
        // marked.
        if (net.category[i] != bx_node_category_chance) continue;
        for (size_t p : net.parents[i])
            if ((is_decision(net, p) && id_is_unmade(net, evidence, p)) ||
                (net.category[p] == bx_node_category_chance && influenced[p]))
                influenced[i] = true;
    }
    for (size_t i = 0; i < n; ++i) {
        // Findings go only to chance nodes that no unmade decision can affect.
        if (net.category[i] != bx_node_category_chance || influenced[i]) continue;
        if (random.uniform() >= evidence_probability) continue;
        std::vector<double> findings(net.states[i], 0.0);
        if (random.uniform() < 0.5) {
            findings[random.below(net.states[i])] = 1.0;
        } else {
            for (double& f : findings) f = random.uniform() < 0.2 ? 0.0 : random.uniform();
            // An all-zero likelihood gets 0.5 at state 0.
            if (*std::max_element(findings.begin(), findings.end()) == 0.0) findings[0] = 0.5;
        }
        evidence[i] = std::move(findings);
    }
    return evidence;
}

bx_domain_t id_build_domain(const id_network& net, std::vector<bx_node_t>& nodes)
{
    // Delegates to the shared builder with the categories, state counts, parents and tables.
    return bf_build_nodes(net.category, net.states, net.parents, net.tables, nodes);
}

std::vector<double> id_read_table(const id_network& net, const std::vector<bx_node_t>& nodes, size_t node)
{
    std::unordered_map<bx_node_t, size_t> index_of;
    for (size_t i = 0; i < nodes.size(); ++i) index_of.emplace(nodes[i], i);
    bx_table_t table = bx_node_get_table(nodes[node]);
    // Utility nodes pass no own node, their tables having no state of their own.
    const bx_node_t own = is_utility(net, node) ? nullptr : nodes[node];
    // layout[e] is the position in this network's table of engine entry e, so the result follows
    // our ordering whatever the engine's.
    const auto layout = bf_table_layout(table, own, node, index_of, net.states, net.parents[node]);
    std::vector<double> values(layout.size());
    const bx_number_t* data = bx_table_get_data(table);
    for (size_t e = 0; e < layout.size(); ++e) values[layout[e]] = double(data[e]);
    return values;
}

}  // namespace bx::test
