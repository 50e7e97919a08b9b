// checks.cpp: the comparison of the engine with the model after every call:
// nodes, states, links, tables and entered evidence; compiled state and the
// junction trees; per tree its equilibrium, evidence flags and propagated
// findings; beliefs, expected utilities and the normalization constant
// against the oracle; and the error codes of the reads that must fail.
#include "random/random_calls.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "inference/inference.h"

namespace bx::test::random_calls {

namespace {

// Tolerances: beliefs absolutely, constants and utilities relatively.
constexpr double belief_tolerance = per_number_type(5e-4, 1e-9);
// Compares the engine with the model after every call. check_world runs check_domain for each
// domain: nodes, tables, experience, cases and junction trees first, then either check_compiled or
// the reads that must fail on an uncompiled domain. check_compiled checks the evidence and
// equilibrium flags per tree and for the domain. For trees it can judge, it compares beliefs,
// expected utilities and the normalization constant with a tree_oracle, which oracle_of caches by
// a byte key of the model's state. Stored numbers are compared bit for bit, computed ones within
// tolerances. expect_code and expect_one_of are the shared checks of return and error codes.
constexpr double relative_tolerance = per_number_type(2e-3, 1e-8);

bool same_number(double a, double b)
{
    // Bit-for-bit equality, except that any two NaNs match. So 0.0 and -0.0 differ.
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

std::string name_of(const model_domain& d, size_t i)
{
    return d.name + ".n" + std::to_string(i);
}

// The oracle of a tree in its current state, remembered across calls while
// the state does not change.
const tree_oracle& oracle_of(const model_domain& d, const model_tree& t)
{
    // Lives for the whole process. The key is the raw bytes of each node's index, category, state
    // count, parents, table and propagated findings, plus the tree's members and excluded nodes.
    // The '|' separators keep adjacent runs of different lengths apart.
    static std::map<std::string, tree_oracle> cache;
    std::string key;
    auto add = [&](const void* data, size_t bytes) { key.append(static_cast<const char*>(data), bytes); };
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const model_node& n = d.nodes[i];
        add(&i, sizeof i);
        add(&n.category, sizeof n.category);
        add(&n.states, sizeof n.states);
        for (size_t p : n.parents) add(&p, sizeof p);
        key += '|';
        add(t.tables[i].data(), t.tables[i].size() * sizeof(number));
        key += '|';
        add(n.propagated.data(), n.propagated.size() * sizeof(number));
        key += '|';
    }
    for (size_t i : t.members) add(&i, sizeof i);
    key += '|';
    for (size_t i : t.excluded) add(&i, sizeof i);
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    // Cleared once it holds more than 256 entries, before the new one is added. A returned
    // reference holds until a later call clears the cache.
    if (cache.size() > 256) cache.clear();
    return cache.emplace(key, enumerate_tree(d, t, propagated_findings(d))).first->second;
}

bool has_utilities(const model_domain& d)
{
    // Any non-discrete node counts as a utility node.
    for (const model_node& n : d.nodes)
        if (!is_discrete(n)) return true;
    return false;
}

// The experience table: there exactly when the model has one, over the
// node's parents, with the model's counts.
void check_experience(const model_domain& d, size_t i)
{
    const model_node& n = d.nodes[i];
    const std::string name = name_of(d, i);
    const int has = bx_node_has_experience_table(n.handle);
    // Only chance nodes answer. Others must give -1 with the usage code.
    if (n.category != bx_node_category_chance) {
        BX_RC_CHECK(has == -1 && bx_error_code() == bx_error_usage, name << ": experience of a node that is no chance node");
        return;
    }
    BX_RC_CHECK(has == int(n.has_experience) && bx_error_code() == 0,
                name << ": has experience table " << has << ", the model " << n.has_experience);
    if (!n.has_experience) return;
    bx_table_t table = bx_node_get_experience_table(n.handle);
    BX_RC_CHECK(table && bx_error_code() == 0, name << ": no experience table");
    // The table's node list is the parents in model order, ended by a null entry.
    bx_node_t* members = bx_table_get_nodes(table);
    for (size_t k = 0; k < n.parents.size(); ++k)
        BX_RC_CHECK(members[k] == d.nodes[n.parents[k]].handle, name << ": experience table node " << k);
    BX_RC_CHECK(!members[n.parents.size()], name << ": experience table has more nodes");
    BX_RC_CHECK(bx_table_get_size(table) == n.experience.size(), name << ": experience table size");
    const number* data = bx_table_get_data(table);
    for (size_t e = 0; e < n.experience.size(); ++e)
        BX_RC_CHECK(same_number(data[e], n.experience[e]),
                    name << ": experience count " << e << " is " << data[e] << ", the model has " << n.experience[e]);
}

void check_nodes(const model_domain& d)
{
    size_t count = 0;
    // Each node the engine lists must be known to the model, and the counts must agree, so the
    // engine has neither extra nor missing nodes.
    for (bx_node_t node = bx_domain_get_first_node(d.handle); node; node = bx_node_get_next(node)) {
        BX_RC_CHECK(node_index(d, node) != SIZE_MAX, d.name << ": the engine has a node the model does not");
        ++count;
    }
    BX_RC_CHECK(count == d.nodes.size(), d.name << ": " << count << " nodes, the model has " << d.nodes.size());
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const model_node& n = d.nodes[i];
        const std::string name = name_of(d, i);
        BX_RC_CHECK(bx_node_get_category(n.handle) == n.category, name << ": category");
        // Non-discrete model nodes must report kind none.
        BX_RC_CHECK(bx_node_get_kind(n.handle) == (is_discrete(n) ? bx_node_kind_discrete : bx_node_kind_none),
                    name << ": kind");
        if (is_discrete(n)) {
            BX_RC_CHECK(bx_node_get_number_of_states(n.handle) == n.states, name << ": number of states");
        }
        bx_node_t* parents = bx_node_get_parents(n.handle);
        BX_RC_CHECK(parents, name << ": no parent list");
        size_t k = 0;
        // The null-terminated list is compared in order. The bound check comes first, so extra
        // engine parents fail the check instead of indexing past the model's list.
        for (; parents[k]; ++k)
            BX_RC_CHECK(k < n.parents.size() && parents[k] == d.nodes[n.parents[k]].handle,
                        name << ": parent " << k << " differs");
        BX_RC_CHECK(k == n.parents.size(), name << ": " << k << " parents, the model has " << n.parents.size());

        // Reads the node's table pointer directly, so the check does not create a table.
        BX_RC_CHECK((n.handle->table != nullptr) == n.has_table, name << ": table made or not");
        if (n.has_table) {
            bx_table_t table = bx_node_get_table(n.handle);
            const std::vector<size_t> nodes = table_nodes(d, i);
            bx_node_t* table_list = bx_table_get_nodes(table);
            for (size_t j = 0; j < nodes.size(); ++j)
                BX_RC_CHECK(table_list[j] == d.nodes[nodes[j]].handle, name << ": table node " << j);
            BX_RC_CHECK(!table_list[nodes.size()], name << ": table has more nodes");
            BX_RC_CHECK(bx_table_get_size(table) == n.table.size(), name << ": table size");
            const number* data = bx_table_get_data(table);
            for (size_t e = 0; e < n.table.size(); ++e)
                BX_RC_CHECK(same_number(data[e], n.table[e]),
                            name << ": table entry " << e << " is " << data[e] << ", the model has " << n.table[e]);
        }
        // Every state's entered finding must match bit for bit.
        if (is_discrete(n)) {
            for (size_t s = 0; s < n.states; ++s)
                BX_RC_CHECK(same_number(bx_node_get_entered_finding(n.handle, s), entered_finding(n, s)),
                            name << ": entered finding " << s);
        }
        check_experience(d, i);
    }
}

// The cases: their number and counts, and per node the state each holds.
void check_cases(const model_domain& d)
{
    // The model keeps one count per case, so its size is the number of cases.
    const size_t count = d.case_counts.size();
    BX_RC_CHECK(bx_domain_get_number_of_cases(d.handle) == count && bx_error_code() == 0,
                d.name << ": number of cases, the model has " << count);
    for (size_t c = 0; c < count; ++c)
        BX_RC_CHECK(same_number(bx_domain_get_case_count(d.handle, c), d.case_counts[c]),
                    d.name << ": count of case " << c << " is " << bx_domain_get_case_count(d.handle, c)
                           << ", the model has " << d.case_counts[c]);
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const model_node& n = d.nodes[i];
        if (!is_discrete(n)) {
            // With at least one case, case reads on a utility node must fail with usage.
            BX_RC_CHECK(count == 0 || (bx_node_case_is_set(n.handle, 0) == -1 && bx_error_code() == bx_error_usage),
                        name_of(d, i) << ": a utility node with case data");
            continue;
        }
        for (size_t c = 0; c < count; ++c) {
            // The model marks a missing case with a state index of at least states. For example, a
            // value of 3 on a 3-state node is missing, and its read must give -1 with no_value.
            const bool set = n.cases[c] < n.states;
            BX_RC_CHECK(bx_node_case_is_set(n.handle, c) == int(set) && bx_error_code() == 0,
                        name_of(d, i) << ": case " << c << (set ? " should be set" : " should be missing"));
            const bx_index_t state = bx_node_get_case_state(n.handle, c);
            BX_RC_CHECK(set ? state == bx_index_t(n.cases[c]) && bx_error_code() == 0
                            : state == -1 && bx_error_code() == bx_error_no_value,
                        name_of(d, i) << ": state " << state << " in case " << c);
        }
    }
}

void check_trees(const model_domain& d)
{
    // Triangulated in every state except built, and compiled only in compiled.
    BX_RC_CHECK(bx_domain_is_triangulated(d.handle) == (d.state != compile_state::built), d.name << ": triangulated");
    BX_RC_CHECK(bx_domain_is_compiled(d.handle) == (d.state == compile_state::compiled), d.name << ": compiled");
    if (d.state == compile_state::built) return;
    size_t count = 0;
    for (bx_junction_tree_t tree = bx_domain_get_first_junction_tree(d.handle); tree; tree = bx_jt_get_next(tree))
        ++count;
    BX_RC_CHECK(count == d.trees.size(), d.name << ": " << count << " junction trees, the model has " << d.trees.size());
    // Each model tree must map to its own engine tree, and each node must lie in its model tree's
    // engine tree.
    std::vector<bx_junction_tree_t> handles;
    for (const model_tree& t : d.trees) {
        bx_junction_tree_t tree = tree_handle(d, t);
        BX_RC_CHECK(tree && std::find(handles.begin(), handles.end(), tree) == handles.end(),
                    d.name << ": two groups of nodes share a junction tree");
        handles.push_back(tree);
    }
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const size_t t = tree_of(d, i);
        BX_RC_CHECK(bx_node_get_junction_tree(d.nodes[i].handle) == handles[t],
                    name_of(d, i) << ": in another junction tree");
    }
}

void check_beliefs(const model_domain& d, const model_tree& t, const tree_oracle& o)
{
    // Fast retraction leaves a node's own finding out of its belief, so the oracle arrays without
    // the own finding are used.
    const bool fast = t.mode == bx_evidence_mode_fast_retraction;
    const bool max = t.equilibrium == bx_equilibrium_max;
    for (size_t k = 0; k < t.members.size(); ++k) {
        const size_t i = t.members[k];
        const model_node& n = d.nodes[i];
        const auto& expected = max ? (fast ? o.max_without_own[k] : o.max[k]) : (fast ? o.sum_without_own[k] : o.sum[k]);
        long double scale = 0;
        // Sum beliefs are normalized by their total and max beliefs by their largest value.
        for (long double e : expected) scale = max ? std::max(scale, e) : scale + e;
        std::vector<double> beliefs(n.states);
        double largest = 0;
        for (size_t s = 0; s < n.states; ++s) {
            beliefs[s] = bx_node_get_belief(n.handle, s);
            BX_RC_CHECK(bx_error_code() == 0, name_of(d, i) << ": belief fails with " << bx_error_code());
            largest = std::max(largest, beliefs[s]);
        }
        // Max beliefs are compared up to the node's scale: divided by their
        // largest, they are the max-marginals.
        const double engine_scale = max ? largest : 1.0;
        BX_RC_CHECK(engine_scale > 0 && scale > 0, name_of(d, i) << ": no belief is positive");
        for (size_t s = 0; s < n.states; ++s) {
            // Example, max: expected {0.2, 0.4} with a scale of 0.4 gives {0.5, 1}. Engine beliefs
            // {0.03, 0.06} divided by 0.06 give the same values.
            const double want = double(expected[s] / scale);
            const double got = beliefs[s] / engine_scale;
            BX_RC_CHECK(std::fabs(got - want) <= belief_tolerance,
                        name_of(d, i) << ": belief " << s << " is " << got << ", want " << want
                                      << (max ? " (max" : " (sum") << (fast ? ", fast retraction)" : ")"));
        }
    }
}

void check_utilities(const model_domain& d, const model_tree& t, const tree_oracle& o)
{
    auto close = [](long double want, double got) {
        return std::fabs(double(want) - got) <= relative_tolerance * (1 + std::fabs(double(want)));
    };
    long double total = 0;
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        if (is_discrete(d.nodes[i])) continue;
        const double got = bx_node_get_expected_utility(d.nodes[i].handle, 0);
        BX_RC_CHECK(bx_error_code() == 0, name_of(d, i) << ": expected utility fails");
        BX_RC_CHECK(close(o.utility_node[i], got),
                    name_of(d, i) << ": expected utility " << got << ", want " << double(o.utility_node[i]));
        // The domain's expected utility is the sum of the utility nodes' values.
        total += o.utility_node[i];
    }
    const double got_total = bx_domain_get_expected_utility(d.handle);
    BX_RC_CHECK(bx_error_code() == 0 && close(total, got_total),
                d.name << ": domain expected utility " << got_total << ", want " << double(total));
    // The expected utility given a state is a ratio of two sums over its
    // configurations; where the state's probability is as small as the
    // number type's rounding, neither sum is worth a digit, so those states
    // are left out (the impossible ones must read 0).
    for (size_t k = 0; k < t.members.size(); ++k) {
        const model_node& n = d.nodes[t.members[k]];
        for (size_t s = 0; s < n.states; ++s) {
            const double got = bx_node_get_expected_utility(n.handle, s);
            // The state's probability given the evidence. Only tiny positive probabilities are
            // skipped, so states of probability 0 are still checked.
            const long double probability = o.sum[k][s] / o.evidence_probability;
            if (probability > 0 && probability < 1e-9L) continue;
            BX_RC_CHECK(bx_error_code() == 0 && close(o.member_state[k][s], got),
                        name_of(d, t.members[k]) << ": expected utility of state " << s << " is " << got << ", want "
                                                 << double(o.member_state[k][s]));
        }
    }
}

void check_reads_fail(const model_domain& d, int code)
{
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const model_node& n = d.nodes[i];
        // Beliefs are read only for discrete nodes. Expected utility is read for every node.
        if (is_discrete(n)) {
            BX_RC_CHECK(bx_node_get_belief(n.handle, 0) == -1 && bx_error_code() == code,
                        name_of(d, i) << ": belief should fail with " << code << ", code " << bx_error_code());
        }
        BX_RC_CHECK(bx_node_get_expected_utility(n.handle, 0) == -1 && bx_error_code() == code,
                    name_of(d, i) << ": expected utility should fail with " << code);
    }
}

void check_compiled(const model_domain& d)
{
    bool pending = false, propagated = false, all_sum = true, all_max = true, any_none = false;
    for (const model_tree& t : d.trees) {
        bx_junction_tree_t tree = tree_handle(d, t);
        bool tree_pending = false, tree_propagated = false;
        for (size_t i : t.members) {
            // A tree has pending or propagated evidence when any of its members does.
            tree_pending = tree_pending || evidence_to_propagate(d.nodes[i]);
            tree_propagated = tree_propagated || evidence_propagated(d.nodes[i]);
            for (size_t s = 0; s < d.nodes[i].states; ++s)
                BX_RC_CHECK(same_number(bx_node_get_propagated_finding(d.nodes[i].handle, s),
                                        propagated_finding(d.nodes[i], s)),
                            name_of(d, i) << ": propagated finding " << s);
        }
        BX_RC_CHECK(bx_jt_evidence_to_propagate(tree) == tree_pending, d.name << ": evidence to propagate of a tree");
        BX_RC_CHECK(bx_jt_evidence_is_propagated(tree) == tree_propagated, d.name << ": evidence propagated of a tree");
        BX_RC_CHECK(bx_jt_equilibrium_is(tree, bx_equilibrium_sum) == (t.equilibrium == bx_equilibrium_sum),
                    d.name << ": sum equilibrium of a tree");
        BX_RC_CHECK(bx_jt_equilibrium_is(tree, bx_equilibrium_max) == (t.equilibrium == bx_equilibrium_max),
                    d.name << ": max equilibrium of a tree");
        pending = pending || tree_pending;
        propagated = propagated || tree_propagated;
        all_sum = all_sum && t.equilibrium == bx_equilibrium_sum;
        all_max = all_max && t.equilibrium == bx_equilibrium_max;
        any_none = any_none || t.equilibrium == bx_equilibrium_none;
    }
    BX_RC_CHECK(bx_domain_evidence_to_propagate(d.handle) == pending, d.name << ": evidence to propagate");
    BX_RC_CHECK(bx_domain_evidence_is_propagated(d.handle) == propagated, d.name << ": evidence propagated");
    BX_RC_CHECK(bx_domain_equilibrium_is(d.handle, bx_equilibrium_sum) == all_sum, d.name << ": sum equilibrium");
    BX_RC_CHECK(bx_domain_equilibrium_is(d.handle, bx_equilibrium_max) == all_max, d.name << ": max equilibrium");

    // If any tree lacks an equilibrium, both constants must fail. The log constant signals failure
    // with 1.
    if (any_none) {
        BX_RC_CHECK(bx_domain_get_normalization_constant(d.handle) == -1 &&
                        bx_error_code() == bx_error_no_equilibrium,
                    d.name << ": constant without equilibrium");
        BX_RC_CHECK(bx_domain_get_log_normalization_constant(d.handle) == 1 &&
                        bx_error_code() == bx_error_no_equilibrium,
                    d.name << ": log constant without equilibrium");
    }
    // The domain counts as sum-normal only when every tree has an equilibrium and is sum-normal.
    bool domain_sum_normal = !any_none, imprecise = false;
    long double log_constant = 0;
    for (const model_tree& t : d.trees) {
        if (t.equilibrium == bx_equilibrium_none) {
            for (size_t i : t.members)
                BX_RC_CHECK(bx_node_get_belief(d.nodes[i].handle, 0) == -1 &&
                                bx_error_code() == bx_error_no_equilibrium,
                            name_of(d, i) << ": belief without equilibrium");
            continue;
        }
        domain_sum_normal = domain_sum_normal && tree_sum_normal(d, t);
        // When the oracle's numbers are too imprecise to compare, beliefs must still read without
        // NaN or an error.
        if (numbers_imprecise(d, t, propagated_findings(d))) {
            // No numbers to hold the engine to, but readable ones.
            imprecise = true;
            for (size_t i : t.members)
                for (size_t s = 0; s < d.nodes[i].states; ++s)
                    BX_RC_CHECK(!std::isnan(bx_node_get_belief(d.nodes[i].handle, s)) && bx_error_code() == 0,
                                name_of(d, i) << ": belief " << s << " unreadable");
            continue;
        }
        const tree_oracle& o = oracle_of(d, t);
        check_beliefs(d, t, o);
        if (has_utilities(d)) check_utilities(d, t, o);
        // The domain constant is the product of the trees' evidence probabilities, so their
        // logarithms add.
        log_constant += std::log(o.evidence_probability);
    }
    // Without utility nodes, expected utility reads 0 in a sum-normal tree and fails with usage
    // otherwise.
    if (!has_utilities(d) && !any_none) {
        for (size_t i = 0; i < d.nodes.size(); ++i) {
            const bool zero = tree_sum_normal(d, d.trees[tree_of(d, i)]);
            const double got = bx_node_get_expected_utility(d.nodes[i].handle, 0);
            BX_RC_CHECK(zero ? got == 0 && bx_error_code() == 0 : got == -1 && bx_error_code() == bx_error_usage,
                        name_of(d, i) << ": expected utility without utility nodes");
        }
        const double got = bx_domain_get_expected_utility(d.handle);
        BX_RC_CHECK(domain_sum_normal ? got == 0 && bx_error_code() == 0 : got == -1 && bx_error_code() == bx_error_usage,
                    d.name << ": domain expected utility without utility nodes");
    }
    // The constants are checked only when every tree was compared with an oracle.
    if (!domain_sum_normal || imprecise) return;
    // The constant is the probability of the propagated evidence wherever a
    // double holds it; its logarithm always.
    const double log_got = bx_domain_get_log_normalization_constant(d.handle);
    BX_RC_CHECK(bx_error_code() == 0, d.name << ": log constant fails");
    const double log_want = double(log_constant);
    BX_RC_CHECK(std::fabs(log_got - log_want) <= relative_tolerance * std::max(1.0, std::fabs(log_want)),
                d.name << ": log constant " << log_got << ", want " << log_want);
    const double got = bx_domain_get_normalization_constant(d.handle);
    BX_RC_CHECK(bx_error_code() == 0, d.name << ": constant fails");
    const long double want = std::exp(log_constant);
    // The ratio is compared within a double's normal range. Below it, the engine may give anything
    // from 0 to twice the smallest normal double. Above it, nothing is checked.
    if (want >= std::numeric_limits<double>::min() && want <= std::numeric_limits<double>::max()) {
        BX_RC_CHECK(std::fabs(double(got / want) - 1) <= relative_tolerance * std::max(1.0, std::fabs(log_want)),
                    d.name << ": constant " << got << ", want " << double(want));
    } else if (want < std::numeric_limits<double>::min()) {
        BX_RC_CHECK(got >= 0 && got <= 2 * std::numeric_limits<double>::min(),
                    d.name << ": constant " << got << " for " << double(want));
    }
}

}  // namespace

bx_junction_tree_t tree_handle(const model_domain& d, const model_tree& t)
{
    // The junction tree of the tree's first member. at() throws on a tree with no members.
    return bx_node_get_junction_tree(d.nodes[t.members.at(0)].handle);
}

void expect_code(const std::string& call, int result, int expected)
{
    // Both the return value and the error code must equal expected.
    BX_RC_CHECK(result == expected && bx_error_code() == expected,
                call << " returned " << result << " with code " << bx_error_code() << ", want " << expected);
}

int expect_one_of(const std::string& call, int result, const std::set<int>& allowed)
{
    // The result must equal the error code and be one of the allowed codes. It is returned so the
    // caller can branch on it.
    BX_RC_CHECK(result == bx_error_code(), call << " returned " << result << " with code " << bx_error_code());
    std::ostringstream wanted;
    for (int code : allowed) wanted << " " << code;
    BX_RC_CHECK(allowed.count(result), call << " returned " << result << ", want one of" << wanted.str());
    return result;
}

void check_domain(world&, const model_domain& d)
{
    // Structure, cases and trees first, then the compiled checks or the reads that must fail.
    check_nodes(d);
    check_cases(d);
    check_trees(d);
    BX_RC_CHECK(bx_domain_is_compressed(d.handle) == int(d.compressed) && bx_error_code() == 0,
                d.name << ": compressed or not");
    if (d.state == compile_state::compiled) {
        check_compiled(d);
    } else {
        check_reads_fail(d, bx_error_not_compiled);
        BX_RC_CHECK(bx_domain_get_normalization_constant(d.handle) == -1 && bx_error_code() == bx_error_not_compiled,
                    d.name << ": constant of an uncompiled domain");
    }
}

void check_world(world& w)
{
    // Checks every domain in the world.
    for (const auto& d : w.domains) check_domain(w, *d);
}

}  // namespace bx::test::random_calls
