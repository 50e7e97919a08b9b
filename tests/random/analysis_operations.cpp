// analysis_operations.cpp: the operations of the random call-sequence test
// that analyse a propagated domain: entropy, mutual information, joint
// marginals, conflict, simulation, MAP configurations, compression,
// approximation and sensitivity.
#include "random/operations.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <numeric>
#include <sstream>
#include <tuple>

#include <unistd.h>

#include "inference/inference.h"
#include "learning/structure.h"

namespace bx::test::random_calls {

// ---------------------------------------------------------------------------
// Analysis: oracle helpers

namespace {

// The joint of some members of one tree under the propagated findings,
// normalized, by configuration of the listed nodes (the first most
// significant); empty when the evidence has probability 0.
std::vector<long double> joint_of(const model_domain& d, const model_tree& t, const std::vector<size_t>& nodes)
{
    size_t size = 1;
    for (size_t i : nodes) size *= d.nodes[i].states;
    std::vector<long double> joint(size, 0);
    long double total = 0;
    for (size_t config = 0; config < size; ++config) {
        std::vector<std::vector<number>> findings = propagated_findings(d);
        size_t rest = config;
        for (size_t k = nodes.size(); k-- > 0;) {
            const size_t i = nodes[k], s = rest % d.nodes[i].states;
            rest /= d.nodes[i].states;
            auto& f = findings[i];
            if (f.empty()) f.assign(d.nodes[i].states, number(1));
            for (size_t r = 0; r < f.size(); ++r)
                if (r != s) f[r] = 0;
        }
        joint[config] = enumerate_tree(d, t, findings).evidence_probability;
        total += joint[config];
    }
    if (!(total > 0)) return {};
    for (long double& p : joint) p /= total;
    return joint;
}

// A tree whose numbers the oracle can vouch for: sum-normal, propagated
// with ordinary numbers.
bool tree_comparable(const model_domain& d, const model_tree& t)
{
    return tree_sum_normal(d, t) && !numbers_imprecise(d, t, propagated_findings(d));
}

bool close_to(long double want, double got, double tolerance)
{
    return std::fabs(double(want) - got) <= tolerance * (1 + std::fabs(double(want)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Entropy, mutual information, joint marginals, conflict

void run_entropy(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    const model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " entropy");
    const double got = bx_node_get_entropy(n.handle);
    const std::string call = "bx_node_get_entropy";
    if (!is_discrete(n)) return expect_code(call, got == -1 ? usage : 0, usage);
    if (d.state != compile_state::compiled) return expect_code(call, got == -1 ? bx_error_code() : 0, bx_error_not_compiled);
    const model_tree& t = d.trees[tree_of(d, i)];
    if (t.equilibrium == bx_equilibrium_none)
        return expect_code(call, got == -1 ? bx_error_code() : 0, bx_error_no_equilibrium);
    if (!tree_sum_normal(d, t)) return expect_code(call, got == -1 ? bx_error_code() : 0, usage);
    BX_RC_CHECK(bx_error_code() == 0 && got >= 0, call << " returned " << got << " with code " << bx_error_code());
    if (!tree_comparable(d, t)) return;
    const std::vector<long double> p = joint_of(d, t, {i});
    long double want = 0;
    for (long double q : p)
        if (q > 0) want -= q * std::log(q);
    BX_RC_CHECK(close_to(want, got, analysis_tolerance), node_text(d, i) << ": entropy " << got << ", want " << double(want));
}

void run_mutual_information(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t a = w.below(d.nodes.size()), b = w.below(d.nodes.size());
    note(w, node_text(d, a) + " mutual information with " + node_text(d, b));
    const double got = bx_node_get_mutual_information(d.nodes[a].handle, d.nodes[b].handle);
    const std::string call = "bx_node_get_mutual_information";
    const int code = got == -1 ? bx_error_code() : 0;
    if (!is_discrete(d.nodes[a]) || !is_discrete(d.nodes[b])) return expect_code(call, code, usage);
    if (d.state != compile_state::compiled) return expect_code(call, code, bx_error_not_compiled);
    // Every tree involved must be sum-normal (an equilibrium other than sum
    // is usage here, none included); nodes of different trees, or with hard
    // evidence propagated, are independent: 0.
    const size_t ta = tree_of(d, a), tb = tree_of(d, b);
    const model_tree& t = d.trees[ta];
    if (a == b && t.equilibrium == bx_equilibrium_none) return expect_code(call, code, bx_error_no_equilibrium);
    if (!tree_sum_normal(d, t) || !tree_sum_normal(d, d.trees[tb])) return expect_code(call, code, usage);
    // A node of one state counts as instantiated.
    auto hard = [&](size_t i) {
        const auto& f = d.nodes[i].propagated;
        return d.nodes[i].states == 1 ||
               (!f.empty() && std::count_if(f.begin(), f.end(), [](number x) { return x != 0; }) == 1);
    };
    if (ta != tb || (a != b && (hard(a) || hard(b)))) {
        expect_code(call, code, 0);
        BX_RC_CHECK(got == 0, call << ": " << got << " for independent nodes");
        return;
    }
    if (a != b && d.compressed) return expect_code(call, code, bx_error_compressed);
    expect_code(call, code, 0);
    if (!tree_comparable(d, t)) return;
    const size_t sa = d.nodes[a].states, sb = d.nodes[b].states;
    const std::vector<long double> pa = joint_of(d, t, {a}), pb = joint_of(d, t, {b});
    long double want = 0;
    if (a == b) {
        for (long double q : pa)
            if (q > 0) want -= q * std::log(q);
    } else {
        const std::vector<long double> pab = joint_of(d, t, {a, b});
        for (size_t r = 0; r < sa; ++r)
            for (size_t s = 0; s < sb; ++s)
                if (pab[r * sb + s] > 0) want += pab[r * sb + s] * std::log(pab[r * sb + s] / (pa[r] * pb[s]));
    }
    BX_RC_CHECK(std::fabs(double(want) - got) <= 10 * analysis_tolerance,
                call << " of " << node_text(d, a) << " and " << node_text(d, b) << ": " << got << ", want " << double(want));
}

void run_marginal(world& w)
{
    model_domain& d = domain_with_nodes(w);
    std::vector<size_t> listed;
    const size_t wanted = w.below(4);
    for (size_t k = 0; k < wanted; ++k) {
        const size_t i = w.below(d.nodes.size());
        if (std::find(listed.begin(), listed.end(), i) == listed.end()) listed.push_back(i);
    }
    std::vector<bx_node_t> nodes;
    std::string names;
    for (size_t i : listed) {
        nodes.push_back(d.nodes[i].handle);
        names += ' ';
        names += node_text(d, i);
    }
    nodes.push_back(nullptr);
    note(w, d.name + " marginal of" + names);
    bx_table_t table = bx_domain_get_marginal(d.handle, nodes.data());
    const int code = table ? 0 : bx_error_code();
    const std::string call = "bx_domain_get_marginal";
    std::set<size_t> trees;
    bool utility = false;
    for (size_t i : listed) {
        utility = utility || !is_discrete(d.nodes[i]);
        if (d.state != compile_state::built && is_discrete(d.nodes[i])) trees.insert(tree_of(d, i));
    }
    struct table_guard {
        bx_table_t table;
        ~table_guard() { if (table) bx_table_delete(table); }
    } guard{table};
    if (utility) return expect_code(call, code, usage);
    if (d.state != compile_state::compiled) return expect_code(call, code, bx_error_not_compiled);
    if (trees.size() > 1) return expect_code(call, code, usage);
    if (listed.empty()) {
        expect_code(call, code, 0);
        BX_RC_CHECK(bx_table_get_size(table) == 1 && bx_table_get_data(table)[0] == 1, "the marginal of no nodes");
        return;
    }
    const model_tree& t = d.trees[*trees.begin()];
    // Several nodes of a compressed domain are refused before the
    // equilibrium is looked at.
    if (d.compressed && listed.size() > 1) return expect_code(call, code, bx_error_compressed);
    if (t.equilibrium == bx_equilibrium_none) return expect_code(call, code, bx_error_no_equilibrium);
    if (t.equilibrium == bx_equilibrium_max) {
        expect_one_of(call, code, {0, usage});
        return;
    }
    expect_one_of(call, code, {0, bx_error_normalization});
    if (code != 0 || !tree_comparable(d, t) || t.mode != bx_evidence_mode_normal) return;
    bx_node_t* table_nodes_list = bx_table_get_nodes(table);
    for (size_t k = 0; k < listed.size(); ++k)
        BX_RC_CHECK(table_nodes_list[k] == d.nodes[listed[k]].handle, call << ": table node " << k);
    BX_RC_CHECK(!table_nodes_list[listed.size()], call << ": more table nodes");
    const std::vector<long double> want = joint_of(d, t, listed);
    BX_RC_CHECK(bx_table_get_size(table) == want.size(), call << ": table size");
    const number* data = bx_table_get_data(table);
    for (size_t e = 0; e < want.size(); ++e)
        BX_RC_CHECK(std::fabs(double(want[e]) - data[e]) <= analysis_tolerance,
                    call << ": entry " << e << " is " << data[e] << ", want " << double(want[e]));
}

void run_conflict(world& w)
{
    model_domain& d = any_domain(w);
    bool decisions = false;
    for (const model_node& n : d.nodes) decisions = decisions || n.category == bx_node_category_decision;
    std::set<int> refusals;
    if (decisions) refusals.insert(usage);
    if (d.state != compile_state::compiled) {
        refusals.insert(bx_error_not_compiled);
    } else {
        for (const model_tree& t : d.trees) {
            if (t.equilibrium == bx_equilibrium_none) refusals.insert(bx_error_no_equilibrium);
            if (t.equilibrium == bx_equilibrium_max) refusals.insert(usage);
        }
    }
    note(w, d.name + " conflict");
    const double got = bx_domain_get_conflict(d.handle);
    const int code = got == -1 ? bx_error_code() : 0;
    if (!refusals.empty()) {
        expect_one_of("bx_domain_get_conflict", code, refusals);
        return;
    }
    expect_code("bx_domain_get_conflict", code, 0);
    // A product of probabilities of findings: with extreme numbers it may
    // underflow to 0.
    bool ordinary = true;
    for (const model_tree& t : d.trees) {
        ordinary = ordinary && !extreme_tables(d, t) && !numbers_imprecise(d, t, propagated_findings(d));
        for (size_t k : t.members)
            for (number f : d.nodes[k].propagated)
                if (f != 0 && !(f >= ordinary_finding_low && f <= ordinary_finding_high)) ordinary = false;
    }
    BX_RC_CHECK((ordinary ? got > 0 : got >= 0) && !std::isnan(got), d.name << ": conflict " << got);
    if (d.trees.empty()) return;
    const model_tree& t = w.pick(d.trees);
    const double tree_value = bx_jt_get_conflict(tree_handle(d, t));
    BX_RC_CHECK((ordinary ? tree_value > 0 : tree_value >= 0) && bx_error_code() == 0,
                d.name << ": tree conflict " << tree_value);
}

namespace {

// The clique that took a node's finding (or its retraction) in the last
// propagation that had evidence to take, if any: one of the node's tree
// that holds the node.
void check_conflict_clique(world& w, const model_domain& d, size_t i)
{
    const model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " conflict clique");
    bx_clique_t clique = bx_node_get_conflict_clique(n.handle);
    const int code = clique ? 0 : bx_error_code();
    const std::string call = "bx_node_get_conflict_clique";
    if (n.category == bx_node_category_utility) return expect_code(call, code, usage);
    if (d.state != compile_state::compiled) return expect_code(call, code, bx_error_not_compiled);
    const model_tree& t = d.trees[tree_of(d, i)];
    if (t.equilibrium == bx_equilibrium_none) return expect_code(call, code, bx_error_no_equilibrium);
    if (t.equilibrium == bx_equilibrium_max) return expect_code(call, code, usage);
    expect_code(call, code, 0);
    if (!clique) return;
    BX_RC_CHECK(bx_clique_get_junction_tree(clique) == tree_handle(d, t),
                node_text(d, i) << ": a conflict clique of another tree");
    bool member = false;
    for (bx_node_t* m = bx_clique_get_members(clique); *m; ++m) member = member || *m == n.handle;
    BX_RC_CHECK(member, node_text(d, i) << ": a conflict clique without the node");
}

// A clique's conflict value, read through any clique of a tree: refused in
// influence diagrams and without sum equilibrium; the collection root's
// value is the tree's.
void check_clique_conflict(world& w, const model_domain& d, const model_tree& t)
{
    bool decisions = false;
    for (const model_node& n : d.nodes) decisions = decisions || n.category == bx_node_category_decision;
    const bx_junction_tree_t tree = tree_handle(d, t);
    std::vector<bx_clique_t> cliques;
    for (bx_clique_t* k = bx_jt_get_cliques(tree); *k; ++k) cliques.push_back(*k);
    note(w, d.name + " conflict of a clique");
    const double value = bx_clique_get_conflict(w.pick(cliques));
    const int code = value == -1 ? bx_error_code() : 0;
    const std::string call = "bx_clique_get_conflict";
    if (decisions) return expect_code(call, code, usage);
    if (t.equilibrium == bx_equilibrium_none) return expect_code(call, code, bx_error_no_equilibrium);
    if (t.equilibrium == bx_equilibrium_max) return expect_code(call, code, usage);
    expect_code(call, code, 0);
    BX_RC_CHECK(value >= 0 && !std::isnan(value), d.name << ": clique conflict " << value);
    const double tree_value = bx_jt_get_conflict(tree);
    expect_code("bx_jt_get_conflict", tree_value == -1 ? bx_error_code() : 0, 0);
    bool root_found = false;
    for (bx_clique_t k : cliques) root_found = root_found || bx_clique_get_conflict(k) == tree_value;
    BX_RC_CHECK(root_found, d.name << ": no clique holds the tree's conflict " << tree_value);
}

}  // namespace

void run_conflict_clique(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    check_conflict_clique(w, d, i);
    if (d.state == compile_state::compiled && d.nodes[i].category != bx_node_category_utility)
        check_clique_conflict(w, d, d.trees[tree_of(d, i)]);
}

// ---------------------------------------------------------------------------
// Simulation

namespace {

// The probability of a configuration of a tree's members (by node index)
// under its propagated evidence.
long double configuration_probability(const model_domain& d, const model_tree& t, const std::vector<size_t>& states)
{
    std::vector<std::vector<number>> findings = propagated_findings(d);
    const long double total = enumerate_tree(d, t, findings).evidence_probability;
    for (size_t i : t.members) {
        auto& f = findings[i];
        if (f.empty()) f.assign(d.nodes[i].states, number(1));
        for (size_t r = 0; r < f.size(); ++r)
            if (r != states[i]) f[r] = 0;
    }
    return enumerate_tree(d, t, findings).evidence_probability / total;
}

}  // namespace

void run_simulate(world& w)
{
    model_domain& d = any_domain(w);
    note(w, d.name + " simulate");
    const int result = bx_domain_simulate(d.handle);
    const std::string call = "bx_domain_simulate";
    if (d.state != compile_state::compiled) {
        // Forward sampling from the node tables, when the evidence allows.
        if (expect_one_of(call, result, {0, usage, bx_error_invalid_probability_potential}) != 0) return;
        const double p = bx_domain_get_probability_of_random_selection(d.handle);
        BX_RC_CHECK(p == -1 && bx_error_code() == bx_error_not_compiled, "probability of a sample of an uncompiled domain");
    } else {
        bool ready = true;
        for (const model_tree& t : d.trees) ready = ready && tree_sum_normal(d, t);
        if (!ready) return expect_code(call, result, usage);
        if (expect_one_of(call, result, {0, bx_error_invalid_probability_potential}) != 0) return;
    }
    std::vector<size_t> states(d.nodes.size(), 0);
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const model_node& n = d.nodes[i];
        if (!is_discrete(n)) continue;
        const bx_index_t s = bx_node_get_sampled_state(n.handle);
        BX_RC_CHECK(s >= 0 && size_t(s) < n.states && bx_error_code() == 0,
                    node_text(d, i) << ": sampled state " << s << ", code " << bx_error_code());
        BX_RC_CHECK(bx_node_get_selection(n.handle) == s, node_text(d, i) << ": selection differs from the sample");
        states[i] = size_t(s);
    }
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const model_node& n = d.nodes[i];
        if (is_discrete(n) || !n.has_table) continue;
        size_t index = 0;
        for (size_t p : n.parents) index = index * d.nodes[p].states + states[p];
        const number got = bx_node_get_sampled_utility(n.handle);
        BX_RC_CHECK(same_number(got, n.table[index]), node_text(d, i) << ": sampled utility " << got << ", want "
                                                                     << n.table[index]);
    }
    if (d.state != compile_state::compiled) return;
    const double got = bx_domain_get_probability_of_random_selection(d.handle);
    BX_RC_CHECK(got > 0 && got <= 1 + 1e-6 && bx_error_code() == 0, d.name << ": probability of the sample " << got);
    long double want = 1;
    for (const model_tree& t : d.trees) {
        if (numbers_imprecise(d, t, propagated_findings(d))) return;
        want *= configuration_probability(d, t, states);
    }
    BX_RC_CHECK(std::fabs(double(want) - got) <= analysis_tolerance * (1e-3 + double(want)) + 1e-12,
                d.name << ": probability of the sample " << got << ", want " << double(want));
}

// ---------------------------------------------------------------------------
// MAP configurations

void run_map_configurations(world& w)
{
    model_domain& d = domain_with_nodes(w);
    std::vector<size_t> listed;
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (is_discrete(d.nodes[i]) && w.chance(0.4) && listed.size() < 4) listed.push_back(i);
    std::vector<bx_node_t> nodes;
    for (size_t i : listed) nodes.push_back(d.nodes[i].handle);
    nodes.push_back(nullptr);
    const double pmin = w.chance(0.05) ? w.pick(std::vector<double>{0, -0.5, 1.5}) : w.pick(std::vector<double>{0.01, 0.05, 0.2, 0.5});
    note(w, text("%s MAP configurations of %zu nodes, pmin %g", d.name.c_str(), listed.size(), pmin));
    // A probability of the evidence that underflows to 0 leaves nothing to
    // divide the configurations' constants by: the search refuses it.
    const bool no_evidence_mass =
        d.state == compile_state::compiled && bx_domain_get_normalization_constant(d.handle) == 0;
    const int result = bx_domain_find_map_configurations(d.handle, nodes.data(), pmin);
    const std::string call = "bx_domain_find_map_configurations";
    std::set<int> refusals;
    if (listed.empty() || !(pmin > 0 && pmin <= 1)) refusals.insert(usage);
    for (const model_node& n : d.nodes)
        if (n.category == bx_node_category_decision) refusals.insert(usage);
    for (size_t i : listed)
        if (evidence_entered(d.nodes[i])) refusals.insert(usage);
    if (d.state != compile_state::compiled) {
        refusals.insert(bx_error_not_compiled);
    } else {
        for (const model_tree& t : d.trees) {
            if (t.equilibrium == bx_equilibrium_none) refusals.insert(bx_error_no_equilibrium);
            if (!tree_sum_normal(d, t) || t.tables_changed) refusals.insert(usage);
            for (size_t i : t.members)
                if (evidence_to_propagate(d.nodes[i])) refusals.insert(usage);
        }
        if (no_evidence_mass) refusals.insert(usage);
    }
    if (!refusals.empty()) {
        expect_one_of(call, result, refusals);
        return;
    }
    if (expect_one_of(call, result, {0, bx_error_inconsistency_or_underflow, bx_error_overflow}) != 0) return;
    const size_t found = bx_domain_get_number_of_map_configurations(d.handle);
    BX_RC_CHECK(found != size_t(-1) && bx_error_code() == 0, d.name << ": number of MAP configurations");
    bool comparable = true;
    for (const model_tree& t : d.trees) comparable = comparable && !numbers_imprecise(d, t, propagated_findings(d));
    double previous = 2;
    for (size_t c = 0; c < found; ++c) {
        const size_t* config = bx_domain_get_map_configuration(d.handle, c);
        const double p = bx_domain_get_probability_of_map_configuration(d.handle, c);
        BX_RC_CHECK(config && p >= 0 && bx_error_code() == 0, d.name << ": MAP configuration " << c);
        BX_RC_CHECK(p <= previous * (1 + 1e-6), d.name << ": MAP configurations out of order");
        previous = p;
        if (!comparable) continue;
        // The probability of the listed nodes' states: the product over
        // their trees of each tree's share.
        long double want = 1;
        for (size_t t = 0; t < d.trees.size(); ++t) {
            std::vector<size_t> in_tree;
            std::vector<size_t> states;
            for (size_t k = 0; k < listed.size(); ++k)
                if (tree_of(d, listed[k]) == t) {
                    in_tree.push_back(listed[k]);
                    states.push_back(config[k]);
                }
            if (in_tree.empty()) continue;
            const std::vector<long double> joint = joint_of(d, d.trees[t], in_tree);
            size_t index = 0;
            for (size_t k = 0; k < in_tree.size(); ++k) index = index * d.nodes[in_tree[k]].states + states[k];
            want *= joint.empty() ? 0 : joint[index];
        }
        BX_RC_CHECK(std::fabs(double(want) - p) <= analysis_tolerance, d.name << ": MAP configuration " << c << " has "
                                                                             << p << ", want " << double(want));
        BX_RC_CHECK(want >= pmin * (1 - 1e-6), d.name << ": MAP configuration " << c << " below pmin");
    }
    BX_RC_CHECK(!bx_domain_get_map_configuration(d.handle, found) && bx_error_code() == usage,
                d.name << ": a MAP configuration past the last");
}

// ---------------------------------------------------------------------------
// Compression and approximation



namespace {

// The memory estimates that compression compares, counted from the
// domain's tables and controls before the call: the entries of the clique
// and separator tables (their non-zero ones after), and per control with a
// big table 24 bytes per discrete node of it while it has its index map, or
// 2 bytes per stored entry of it once it has a 16-bit map (every control
// after). With many controls over a large clique the 16-bit maps outweigh
// the node records, so the ratio may exceed 1 by far.
double expected_compression_ratio(const model_domain& d)
{
    auto compacted = [](const _bx_table_structure* table) {
        return table->role == bx_table_role_clique || table->role == bx_table_role_separator;
    };
    auto kept = [&](const _bx_table_structure* table) {
        if (!compacted(table)) return table->size;
        return size_t(std::count_if(table->data, table->data + table->size, [](number x) { return x != 0; }));
    };
    double before = 0, after = 0;
    for (const _bx_table_structure* table = d.handle->tables; table; table = table->next)
        if (compacted(table)) {
            before += double(sizeof(number)) * double(table->size);
            after += double(sizeof(number)) * double(kept(table));
        }
    for (const _bx_control_structure* control = d.handle->controls; control; control = control->next) {
        const _bx_table_structure* big = control->big_probability;
        if (!big) continue;
        before += control->compressed_map ? 2.0 * double(big->size) : 24.0 * double(big->discrete_count);
        after += 2.0 * double(kept(big));
    }
    return after / before;
}

}  // namespace

namespace {

// One clique table before an approximation: its nodes (model indexes, in
// table order), its entries and the threshold under which the
// approximation zeroes them: the largest epsilon / 2^k (k >= 1) under which
// the entries sum to less than epsilon, found as the engine must find it.
struct clique_before {
    std::vector<size_t> nodes;
    std::vector<number> entries;
    double threshold = 0;

    size_t index(const model_domain& d, const std::vector<size_t>& config) const
    {
        size_t at = 0;
        for (size_t i : nodes) at = at * d.nodes[i].states + config[i];
        return at;
    }
    // The approximation keeps the configuration's entry (entries equal to
    // the threshold stay).
    bool keeps(const model_domain& d, const std::vector<size_t>& config) const
    {
        return !(double(entries[index(d, config)]) < threshold);
    }
};

// The clique tables of a compiled domain; false when one is not the full
// table over its nodes (a compressed domain that dropped entries).
bool read_cliques(const model_domain& d, double epsilon, std::vector<clique_before>& cliques)
{
    for (const _bx_clique_structure* c = d.handle->cliques; c; c = c->next) {
        const _bx_table_structure* table = c->probability_table;
        clique_before clique;
        size_t size = 1;
        for (size_t j = 0; j < table->discrete_count; ++j) {
            clique.nodes.push_back(node_index(d, table->nodes[j]));
            if (clique.nodes.back() == SIZE_MAX) return false;
            size *= d.nodes[clique.nodes.back()].states;
        }
        if (size != table->size) return false;
        clique.entries.assign(table->data, table->data + table->size);
        double mass;
        clique.threshold = epsilon;
        do {
            clique.threshold /= 2;
            mass = 0.0;
            for (number entry : clique.entries)
                if (entry < clique.threshold) mass += entry;
        } while (!(mass < epsilon));
        cliques.push_back(std::move(clique));
    }
    return true;
}

// Approximation with a valid epsilon, against brute force: each clique
// zeroes its entries under its threshold, so a tree keeps the
// configurations of its members whose every clique entry stays. Beliefs
// are the joint over the kept configurations, normalized; the
// normalization constant stays, and the approximation constant is
// multiplied by each tree's kept share of the probability of its evidence.
// A KB file of the approximated domain loads into the domain the model
// knows (built again from its tables). Then every tree's tables are
// touched and the domain reset, which builds the trees again from the
// tables, as the model knows them.
void approximate(world& w, model_domain& d)
{
    const double epsilon = w.pick(std::vector<double>{0.01, 0.1, 0.5, 0.9});
    note(w, text("%s approximate with epsilon %g", d.name.c_str(), epsilon));
    const bool compiled = d.state == compile_state::compiled;
    const double constant = compiled ? bx_domain_get_normalization_constant(d.handle) : -1;
    const double approximation = compiled ? bx_domain_get_approximation_constant(d.handle) : -1;
    std::vector<clique_before> cliques;
    bool imprecise = compiled && !read_cliques(d, epsilon, cliques);
    const double got = bx_domain_approximate(d.handle, epsilon);
    const int code = got == -1 ? bx_error_code() : 0;
    const std::string call = "bx_domain_approximate";
    if (!only_discrete_chance_nodes(d)) return expect_code(call, code, usage);
    if (!compiled) return expect_code(call, code, bx_error_not_compiled);
    bool refused = false;
    for (const model_tree& t : d.trees) {
        refused = refused || !tree_sum_normal(d, t);
        for (size_t i : t.members) refused = refused || evidence_to_propagate(d.nodes[i]);
        imprecise = imprecise || numbers_imprecise(d, t, propagated_findings(d)) || extreme_tables(d, t);
    }
    if (refused) return expect_code(call, code, usage);

    // Per tree, by enumeration: the probability of the evidence, the part
    // of it on the kept configurations, and the kept part per member state.
    const std::vector<std::vector<number>> findings = propagated_findings(d);
    std::vector<long double> total(d.trees.size(), 0), kept(d.trees.size(), 0);
    std::vector<std::vector<std::vector<long double>>> kept_state(d.trees.size());
    for (size_t t = 0; t < d.trees.size() && !imprecise; ++t) {
        const model_tree& tree = d.trees[t];
        for (size_t i : tree.members) kept_state[t].emplace_back(d.nodes[i].states, 0.0L);
        std::vector<size_t> config(d.nodes.size(), 0);
        for (bool more = true; more;) {
            long double value = 1;
            for (size_t i : tree.members) {
                size_t at = 0;
                for (size_t k : table_nodes(d, i)) at = at * d.nodes[k].states + config[k];
                value *= tree.tables[i][at];
                if (!findings[i].empty()) value *= findings[i][config[i]];
            }
            total[t] += value;
            bool keeps = true;
            for (const clique_before& clique : cliques)
                if (tree_of(d, clique.nodes.at(0)) == t) keeps = keeps && clique.keeps(d, config);
            if (keeps) {
                kept[t] += value;
                for (size_t k = 0; k < tree.members.size(); ++k) kept_state[t][k][config[tree.members[k]]] += value;
            }
            more = false;
            for (size_t k = tree.members.size(); k-- > 0 && !more;) {
                const size_t i = tree.members[k];
                more = ++config[i] < d.nodes[i].states;
                if (!more) config[i] = 0;
            }
        }
        imprecise = !(total[t] > 0) || !std::isfinite(double(total[t]));
    }
    bool lost = false;  // a tree keeps no configuration with its evidence
    for (size_t t = 0; t < d.trees.size() && !imprecise; ++t) lost = lost || !(kept[t] > 0);
    if (imprecise || lost) {
        // The new propagation may fail (where nothing is kept it must).
        if (code != 0 || lost) BX_RC_CHECK(code != 0 || imprecise, call << " kept no configuration but succeeded");
    } else {
        expect_code(call, code, 0);
        BX_RC_CHECK(got == bx_domain_get_approximation_constant(d.handle) && bx_error_code() == 0,
                    d.name << ": approximation constant " << got << " returned, "
                           << bx_domain_get_approximation_constant(d.handle) << " read");
        BX_RC_CHECK(bx_domain_get_normalization_constant(d.handle) == constant,
                    d.name << ": the approximation changed the normalization constant");
        long double want = approximation;
        for (size_t t = 0; t < d.trees.size(); ++t) {
            const model_tree& tree = d.trees[t];
            want *= kept[t] / total[t];
            for (size_t k = 0; k < tree.members.size(); ++k) {
                const size_t i = tree.members[k];
                for (size_t s = 0; s < d.nodes[i].states; ++s) {
                    const double exact = double(kept_state[t][k][s] / kept[t]);
                    const double belief = double(bx_node_get_belief(d.nodes[i].handle, s));
                    BX_RC_CHECK(bx_error_code() == 0 && std::fabs(belief - exact) <= analysis_tolerance,
                                node_text(d, i) << ": approximated belief " << belief << " in state " << s
                                                << ", want " << exact);
                }
            }
        }
        BX_RC_CHECK(std::fabs(got - double(want)) <= analysis_tolerance * double(want),
                    d.name << ": approximation constant " << got << ", want " << double(want));
        if (w.chance(0.3)) check_kb_copy(w, d);
    }
    note(w, d.name + " touch every tree's tables, reset inference engine");
    for (model_tree& t : d.trees) {
        expect_code("bx_node_touch_table", bx_node_touch_table(d.nodes[t.members.at(0)].handle), 0);
        t.tables_changed = true;
    }
    forget_log_likelihood(d);
    const int result = bx_domain_reset_inference_engine(d.handle);
    int expected = 0;
    for (model_tree& t : d.trees) {
        renew_tables(d, t);
        if (int failure = reset_tree(d, t)) expected = failure;
    }
    expect_code("bx_domain_reset_inference_engine", result, expected);
    if (expected == 0) {
        const double after = bx_domain_get_approximation_constant(d.handle);
        BX_RC_CHECK(bx_error_code() == 0 && (d.compressed ? std::fabs(after - 1) <= analysis_tolerance : after == 1),
                    d.name << ": approximation constant " << after << " after the reset");
    }
}

}  // namespace

void run_approximate(world& w)
{
    model_domain& d = any_domain(w);
    if (!w.chance(0.2)) return approximate(w, d);
    const double epsilon = w.pick(std::vector<double>{0, -1, std::nan("")});
    note(w, text("%s approximate with epsilon %g", d.name.c_str(), epsilon));
    const double got = bx_domain_approximate(d.handle, epsilon);
    BX_RC_CHECK(got == -1 && (bx_error_code() == usage || bx_error_code() == bx_error_not_compiled),
                "bx_domain_approximate with a bad epsilon returned " << got << ", code " << bx_error_code());
    const double constant = bx_domain_get_approximation_constant(d.handle);
    if (d.state == compile_state::compiled) {
        // Exact domains have 1; in a compressed one a reset takes the
        // sum of the root table, 1 up to rounding.
        BX_RC_CHECK(bx_error_code() == 0 && (d.compressed ? std::fabs(constant - 1) <= analysis_tolerance : constant == 1),
                    d.name << ": approximation constant " << std::setprecision(17) << constant << ", code "
                           << bx_error_code() << (d.compressed ? ", compressed" : ""));
    } else {
        BX_RC_CHECK(constant == -1 && bx_error_code() == bx_error_not_compiled, d.name << ": approximation constant");
    }
}

void run_compress(world& w)
{
    model_domain& d = any_domain(w);
    // Compression drops the zero entries of the cliques for good: those of
    // the tables, of propagated evidence and entries that underflowed.
    // Retracting that evidence, or writing a table that is not zero there,
    // cannot bring them back. The model does not follow that, so domains
    // whose cliques may hold zeros are not compressed here.
    if (d.state == compile_state::compiled && only_discrete_chance_nodes(d)) {
        for (const model_tree& t : d.trees) {
            if (t.equilibrium == bx_equilibrium_none) continue;
            if (extreme_tables(d, t)) return;
            for (size_t i : t.members)
                for (number entry : t.tables[i])
                    if (entry == 0) return;
            for (size_t i : t.members)
                for (number f : d.nodes[i].propagated)
                    if (f != 1 && !(f >= ordinary_finding_low && f <= ordinary_finding_high)) return;
        }
    }
    note(w, d.name + " compress");
    const double want = d.state == compile_state::compiled ? expected_compression_ratio(d) : 0;
    const double got = bx_domain_compress(d.handle);
    const int code = got == -1 ? bx_error_code() : 0;
    const std::string call = "bx_domain_compress";
    std::set<int> refusals;
    if (!only_discrete_chance_nodes(d)) refusals.insert(usage);
    if (d.state != compile_state::compiled) refusals.insert(bx_error_not_compiled);
    for (const model_tree& t : d.trees)
        if (d.state == compile_state::compiled && t.equilibrium == bx_equilibrium_none)
            refusals.insert(bx_error_no_equilibrium);
    if (!refusals.empty()) return expect_one_of(call, code, refusals), void();
    expect_code(call, code, 0);
    BX_RC_CHECK(std::fabs(got - want) <= 1e-12 * want, d.name << ": compression ratio " << got << ", want " << want);
    d.compressed = true;
}

// ---------------------------------------------------------------------------
// Sensitivity

void run_sensitivity(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    const model_node& n = d.nodes[i];
    const size_t state = w.below(std::max<size_t>(n.states, 1));
    note(w, text("%s sensitivity data of state %zu", node_text(d, i).c_str(), state));
    const int result = bx_node_compute_sensitivity_data(n.handle, state);
    const std::string call = "bx_node_compute_sensitivity_data";
    std::set<int> refusals;
    if (n.category != bx_node_category_chance) refusals.insert(usage);
    if (d.state != compile_state::compiled) refusals.insert(bx_error_not_compiled);
    if (!refusals.empty()) return expect_one_of(call, result, refusals), void();
    const model_tree& t = d.trees[tree_of(d, i)];
    bool pending = t.tables_changed;
    for (size_t k : t.members) pending = pending || evidence_to_propagate(d.nodes[k]);
    if (evidence_entered(n) || !tree_sum_normal(d, t) || pending) {
        // Evidence on the output, or a tree not propagated as needed (a
        // tree without equilibrium may refuse with that code).
        expect_one_of(call, result, {usage, bx_error_no_equilibrium});
        return;
    }
    if (expect_one_of(call, result, {0, bx_error_inconsistency_or_underflow}) != 0) return;
    // The domain's form with the one output computes the same data: its
    // set and constants of output 0 are the node form's.
    const bool by_domain = w.chance(0.5);
    if (by_domain) {
        bx_node_t outputs[] = {n.handle, nullptr};
        size_t states[] = {state};
        expect_code("bx_domain_compute_sensitivity_data", bx_domain_compute_sensitivity_data(d.handle, outputs, states), 0);
        BX_RC_CHECK(!bx_domain_get_sensitivity_set_by_output(d.handle, 1) && bx_error_code() == usage,
                    "a sensitivity set of an output past the last");
        bx_node_t* first = bx_domain_get_sensitivity_set_by_output(d.handle, 0);
        bx_node_t* plain = bx_domain_get_sensitivity_set(d.handle);
        for (; *first && *plain; ++first, ++plain)
            BX_RC_CHECK(*first == *plain, "the sensitivity sets of the two forms differ");
        BX_RC_CHECK(!*first && !*plain, "the sensitivity sets of the two forms differ in length");
    }
    bx_node_t* set = bx_domain_get_sensitivity_set(d.handle);
    BX_RC_CHECK(set && bx_error_code() == 0, call << ": no sensitivity set");
    std::vector<size_t> members;
    for (; *set; ++set) {
        const size_t k = node_index(d, *set);
        BX_RC_CHECK(k != SIZE_MAX && is_discrete(d.nodes[k]), call << ": a stranger in the sensitivity set");
        members.push_back(k);
    }
    const double belief = bx_node_get_belief(n.handle, state);
    const bool comparable = tree_comparable(d, t);
    // For a few discrete nodes, the constants of an entry: at the entry's
    // value they give the belief; elsewhere the probability the oracle
    // finds with the column scaled around the new value.
    for (int round = 0; round < 3; ++round) {
        const size_t k = w.below(d.nodes.size());
        const model_node& input = d.nodes[k];
        const size_t size = input.has_table ? input.table.size() : table_size(d, k);
        const size_t entry = w.below(size + (w.chance(0.05) ? 1 : 0));
        number alpha, beta, gamma, delta;
        const int got = bx_node_get_sensitivity_constants(input.handle, entry, &alpha, &beta, &gamma, &delta);
        std::string constants = "bx_node_get_sensitivity_constants of ";
        constants += node_text(d, k);
        if (!is_discrete(input) || entry >= size) {
            expect_code(constants, got, usage);
            continue;
        }
        const std::vector<number>& table = t.tables[k];
        const size_t column = entry / input.states * input.states;
        long double sum = 0;
        for (size_t s = 0; s < input.states; ++s) sum += table[column + s];
        const long double x = table[entry] / sum;
        // An entry within rounding of 0 or 1 (as learning leaves them) makes
        // the constants lose their digits.
        const bool edge = x < 1e-6L || 1 - x < 1e-6L;
        if (x == 0 || x == 1 || edge || !comparable) {
            expect_one_of(constants, got, {0, usage});
            if (x == 0 || x == 1 || edge) continue;
        } else {
            expect_code(constants, got, 0);
        }
        if (got != 0) continue;
        if (by_domain) {
            number a2, b2, g2, d2;
            expect_code("bx_node_get_sensitivity_constants_by_output",
                        bx_node_get_sensitivity_constants_by_output(input.handle, entry, 0, &a2, &b2, &g2, &d2), 0);
            BX_RC_CHECK(a2 == alpha && b2 == beta && g2 == gamma && d2 == delta,
                        constants << ": the constants of output 0 differ");
        }
        if (std::find(members.begin(), members.end(), k) == members.end()) {
            BX_RC_CHECK(alpha == 0 && gamma == 0 && delta == 1 && std::fabs(beta - belief) <= analysis_tolerance,
                        constants << ": outside the set, want (0, P, 0, 1)");
            continue;
        }
        if (!comparable || input.category != bx_node_category_chance) continue;
        const double at_x = (alpha * double(x) + beta) / (gamma * double(x) + delta);
        BX_RC_CHECK(std::fabs(at_x - belief) <= analysis_tolerance * 10,
                    constants << " entry " << entry << ": " << at_x << " at the entry, the belief is " << belief);
        const long double y = 0.1L + 0.8L * (long double)w.random.uniform();
        model_domain trial = d;
        std::vector<number>& changed = trial.trees[tree_of(d, i)].tables[k];
        for (size_t s = 0; s < input.states; ++s) {
            const size_t e = column + s;
            changed[e] = e == entry ? number(y) : number((table[e] / sum) * (1 - y) / (1 - x));
        }
        const model_tree& tt = trial.trees[tree_of(d, i)];
        if (numbers_imprecise(trial, tt, propagated_findings(trial))) continue;
        const std::vector<long double> p = joint_of(trial, tt, {i});
        if (p.empty()) continue;
        const double at_y = (alpha * double(y) + beta) / (gamma * double(y) + delta);
        BX_RC_CHECK(std::fabs(at_y - double(p[state])) <= analysis_tolerance * 10,
                    constants << " entry " << entry << " at " << double(y) << ": " << at_y << ", want " << double(p[state]));
    }
}

}  // namespace bx::test::random_calls
