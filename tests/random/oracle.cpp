// oracle.cpp: brute-force enumeration of the joint configurations of a
// junction tree's members in long double: the probability of the evidence,
// sum and max marginals with and without each member's own findings, and
// expected utilities.
#include "random/random_calls.h"

#include <algorithm>
#include <cmath>

namespace bx::test::random_calls {

namespace {

// The entry of node i's table, as the tree took it, for a configuration
// (states by node index).
long double table_entry(const model_domain& d, const model_tree& t, size_t i, const std::vector<size_t>& config)
{
    size_t index = 0;
    for (size_t k : table_nodes(d, i)) index = index * d.nodes[k].states + config[k];
    return t.tables[i][index];
}

}  // namespace

std::vector<std::vector<number>> propagated_findings(const model_domain& d)
{
    std::vector<std::vector<number>> result;
    for (const model_node& n : d.nodes) result.push_back(n.propagated);
    return result;
}

std::vector<std::vector<number>> entered_findings(const model_domain& d)
{
    std::vector<std::vector<number>> result;
    for (const model_node& n : d.nodes) result.push_back(n.entered);
    return result;
}

tree_oracle enumerate_tree(const model_domain& d, const model_tree& t,
                           const std::vector<std::vector<number>>& findings)
{
    const std::vector<size_t>& members = t.members;
    const size_t m = members.size();
    tree_oracle o;
    for (size_t k = 0; k < m; ++k) {
        const size_t states = d.nodes[members[k]].states;
        o.sum.emplace_back(states, 0.0L);
        o.max.emplace_back(states, 0.0L);
        o.sum_without_own.emplace_back(states, 0.0L);
        o.max_without_own.emplace_back(states, 0.0L);
        o.member_state.emplace_back(states, 0.0L);
    }
    o.utility_node.assign(d.nodes.size(), 0.0L);
    std::vector<size_t> utilities;
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (!is_discrete(d.nodes[i])) utilities.push_back(i);
    std::vector<std::vector<long double>> weighted_utility;  // per member and state: sum of value x utility
    for (size_t k = 0; k < m; ++k) weighted_utility.emplace_back(d.nodes[members[k]].states, 0.0L);

    std::vector<size_t> config(d.nodes.size(), 0);
    std::vector<long double> finding(m), before(m + 1), after(m + 1);
    for (;;) {
        // The tables (the policies of excluded decisions left out).
        long double tables = 1.0L;
        for (size_t k = 0; k < m; ++k) {
            const size_t i = members[k];
            const bool excluded = std::find(t.excluded.begin(), t.excluded.end(), i) != t.excluded.end();
            if (!excluded) tables *= table_entry(d, t, i, config);
        }
        // The findings, with products of all before and all after each member.
        for (size_t k = 0; k < m; ++k) {
            const std::vector<number>& f = findings[members[k]];
            finding[k] = f.empty() ? 1.0L : (long double)f[config[members[k]]];
        }
        before[0] = 1.0L;
        for (size_t k = 0; k < m; ++k) before[k + 1] = before[k] * finding[k];
        after[m] = 1.0L;
        for (size_t k = m; k-- > 0;) after[k] = after[k + 1] * finding[k];
        // A zero table entry excludes the configuration; against an infinite
        // finding (or a zero and an infinite finding together) the product
        // is undefined.
        long double value = tables == 0 ? 0.0L : tables * before[m];
        if (std::isnan(before[m]) || std::isnan(value) || (tables == 0 && std::isinf(before[m])))
            o.undefined = true;
        long double utility = 0.0L;
        for (size_t u : utilities) utility += table_entry(d, t, u, config);

        o.evidence_probability += value;
        o.max_value = std::max(o.max_value, value);
        for (size_t k = 0; k < m; ++k) {
            const size_t s = config[members[k]];
            long double without = tables == 0 ? 0.0L : tables * before[k] * after[k + 1];
            o.sum[k][s] += value;
            o.max[k][s] = std::max(o.max[k][s], value);
            o.sum_without_own[k][s] += without;
            o.max_without_own[k][s] = std::max(o.max_without_own[k][s], without);
            weighted_utility[k][s] += value * utility;
        }
        for (size_t u : utilities) o.utility_node[u] += value * table_entry(d, t, u, config);

        // Next configuration of the members, the last member fastest.
        bool wrapped = true;
        for (size_t k = m; k-- > 0 && wrapped;) {
            wrapped = ++config[members[k]] == d.nodes[members[k]].states;
            if (wrapped) config[members[k]] = 0;
        }
        if (wrapped) break;
    }
    const long double total = o.evidence_probability;
    for (size_t u : utilities) o.utility_node[u] = total > 0 ? o.utility_node[u] / total : 0.0L;
    for (size_t k = 0; k < m; ++k)
        for (size_t s = 0; s < o.sum[k].size(); ++s)
            o.member_state[k][s] = o.sum[k][s] > 0 ? weighted_utility[k][s] / o.sum[k][s] : 0.0L;
    return o;
}

}  // namespace bx::test::random_calls
