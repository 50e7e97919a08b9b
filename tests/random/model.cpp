// model.cpp: the model of a domain in the random call-sequence test: what
// the structural edits do to tables and evidence, the junction trees the
// engine should build, the table checks and normalization of a reset, and
// the evidence predicates, all written from the rules of the interface and
// not from the engine's code.
#include "random/random_calls.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace bx::test::random_calls {

// Mirrors each domain as plain data (nodes, parent lists, flat tables, experience, findings and
// expected trees) and reshapes it the way the interface says each edit should. Node tables are
// indexed with the parents first, in list order and most significant, and the node's own state
// last and fastest; experience tables cover the parents only. Every structural edit reshapes the
// affected tables, then calls uncompile and forget_log_likelihood, which drop trees, elimination
// order, compression and propagated findings but keep entered findings. make_trees and tree_of
// give the expected junction trees, and the remaining predicates judge tables and evidence; the
// world destructor deletes each engine domain and closes its open log.
world::~world()
{
    for (auto& d : domains) {
        bx_domain_delete(d->handle);
        if (d->log) std::fclose(d->log);
    }
}

void note(world& w, const std::string& text)
{
    // Every noted call is counted, but the trail keeps only the latest 60 entries, dropping the
    // oldest first.
    ++w.calls;
    w.trail.push_back(text);
    if (w.trail.size() > 60) w.trail.pop_front();
}

void fail(const std::string& message)
{
    throw sequence_failure{message};
}

size_t joint_size(const model_domain& d)
{
    // Utility nodes add no factor; two discrete nodes with 2 and 3 states give 6.
    size_t size = 1;
    for (const model_node& n : d.nodes)
        if (is_discrete(n)) size *= n.states;
    return size;
}

size_t node_index(const model_domain& d, bx_node_t handle)
{
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (d.nodes[i].handle == handle) return i;
    // SIZE_MAX marks a handle that is not in the domain; callers must check for it before
    // indexing.
    return SIZE_MAX;
}

bool is_discrete(const model_node& n)
{
    return n.category != bx_node_category_utility;
}

std::vector<size_t> table_nodes(const model_domain& d, size_t i)
{
    std::vector<size_t> nodes = d.nodes[i].parents;
    // A utility table spans only its parents, while a discrete node's own state is appended last,
    // so it varies fastest.
    if (is_discrete(d.nodes[i])) nodes.push_back(i);
    return nodes;
}

size_t table_size(const model_domain& d, size_t i)
{
    size_t size = 1;
    for (size_t k : table_nodes(d, i)) size *= d.nodes[k].states;
    return size;
}

void make_table(model_domain& d, size_t i)
{
    model_node& n = d.nodes[i];
    n.has_table = true;
    // Discrete tables start as all ones and utility tables as all zeros, sized for the current
    // parents and states.
    n.table.assign(table_size(d, i), number(is_discrete(n) ? 1 : 0));
}

std::vector<size_t> children(const model_domain& d, size_t i)
{
    std::vector<size_t> result;
    for (size_t k = 0; k < d.nodes.size(); ++k)
        if (std::find(d.nodes[k].parents.begin(), d.nodes[k].parents.end(), i) != d.nodes[k].parents.end())
            result.push_back(k);
    return result;
}

bool path_exists(const model_domain& d, size_t a, size_t b)
{
    std::vector<int> seen(d.nodes.size(), 0);
    std::vector<size_t> stack{a};
    while (!stack.empty()) {
        size_t k = stack.back();
        stack.pop_back();
        // Checked before the seen test, so a == b is true at once and no cycle is needed.
        if (k == b) return true;
        if (seen[k]) continue;
        seen[k] = 1;
        for (size_t c : children(d, k)) stack.push_back(c);
    }
    return false;
}

namespace {

// Sizes around the table node at a position: the product of the state
// counts before it (outer) and after it (inner).
void outer_inner(const model_domain& d, const std::vector<size_t>& nodes, size_t position, size_t* outer,
                 size_t* inner)
{
    *outer = 1;
    *inner = 1;
    // Example: nodes of 2, 3 and 4 states with position 1 give outer 2 and inner 4.
    for (size_t k = 0; k < position; ++k) *outer *= d.nodes[nodes[k]].states;
    for (size_t k = position + 1; k < nodes.size(); ++k) *inner *= d.nodes[nodes[k]].states;
}

// Keeps the slice of one state of the table node at the position.
std::vector<number> keep_slice(const std::vector<number>& data, size_t outer, size_t states, size_t inner,
                               size_t state)
{
    std::vector<number> kept(outer * inner);
    for (size_t o = 0; o < outer; ++o)
        for (size_t r = 0; r < inner; ++r) kept[o * inner + r] = data[(o * states + state) * inner + r];
    return kept;
}

// Gives the table node at the position a new state count: new states copy
// state 0's slice, removed states lose theirs.
std::vector<number> resize_slices(const std::vector<number>& data, size_t outer, size_t old_states,
                                  size_t new_states, size_t inner)
{
    std::vector<number> resized(outer * new_states * inner);
    for (size_t o = 0; o < outer; ++o)
        for (size_t s = 0; s < new_states; ++s)
            for (size_t r = 0; r < inner; ++r)
                resized[(o * new_states + s) * inner + r] =
                    data[(o * old_states + (s < old_states ? s : 0)) * inner + r];
    return resized;
}

}  // namespace

void uncompile(model_domain& d)
{
    // The engine drops its cached log-likelihood with the forest.
    d.log_likelihood_cached = false;
    // Entered findings survive; only what came from propagation is cleared.
    d.state = compile_state::built;
    d.trees.clear();
    d.order.clear();
    d.compressed = false;
    for (model_node& n : d.nodes) n.propagated.clear();
}

void forget_log_likelihood(model_domain& d)
{
    d.log_likelihood_cached = false;
}

void make_experience(model_domain& d, size_t i)
{
    model_node& n = d.nodes[i];
    size_t size = 1;
    for (size_t p : n.parents) size *= d.nodes[p].states;
    n.has_experience = true;
    n.experience.assign(size, number(0));
}

void add_parent(model_domain& d, size_t child, size_t parent)
{
    model_node& c = d.nodes[child];
    // The parent becomes the most significant index of the node table and
    // of the experience table; every one of its states holds a copy of the
    // old entries.
    const size_t states = d.nodes[parent].states;
    // Stacking whole copies makes the new parent the slowest index: a 4-entry table under a
    // 3-state parent becomes 12 entries, three copies of the old 4.
    auto grow = [states](std::vector<number>& data) {
        std::vector<number> grown;
        for (size_t s = 0; s < states; ++s) grown.insert(grown.end(), data.begin(), data.end());
        data = std::move(grown);
    };
    if (c.has_table) grow(c.table);
    if (c.has_experience) grow(c.experience);
    // Inserted at the front to match the layout grow just built.
    c.parents.insert(c.parents.begin(), parent);
    uncompile(d);
    forget_log_likelihood(d);
}

bool can_learn_structure(const model_domain& d)
{
    for (const model_node& n : d.nodes)
        if (n.category != bx_node_category_chance || !is_discrete(n) || !n.parents.empty()) return false;
    return true;
}

void adopt_learned_links(world& w, model_domain& d)
{
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        std::vector<size_t> parents;
        // The engine's parent list ends at a null handle; a null list gives no parents.
        for (bx_node_t* p = bx_node_get_parents(d.nodes[i].handle); p && *p; ++p) parents.push_back(node_index(d, *p));
        if (parents == d.nodes[i].parents) continue;
        // The model accepts learned links only for nodes that had no parents before learning.
        BX_RC_CHECK(d.nodes[i].parents.empty(), d.name << ": learning changed the parents of node " << i);
        // Walking the learned list backwards while add_parent inserts at the front leaves the
        // model's parents in the engine's order.
        for (size_t k = parents.size(); k-- > 0;) {
            BX_RC_CHECK(parents[k] != SIZE_MAX, d.name << ": a learned parent outside the domain");
            std::ostringstream line;
            line << d.name << " learned link " << parents[k] << " -> " << i;
            note(w, line.str());
            add_parent(d, i, parents[k]);
        }
    }
}

void remove_parent(model_domain& d, size_t child, size_t parent, size_t kept_state)
{
    model_node& c = d.nodes[child];
    if (c.has_table) {
        const std::vector<size_t> nodes = table_nodes(d, child);
        // The position is taken in the table's index list, where the node's own state follows the
        // parents.
        const size_t position = size_t(std::find(nodes.begin(), nodes.end(), parent) - nodes.begin());
        size_t outer, inner;
        outer_inner(d, nodes, position, &outer, &inner);
        // Only entries under kept_state of the parent stay, so the table shrinks by the parent's
        // state count.
        c.table = keep_slice(c.table, outer, d.nodes[parent].states, inner, kept_state);
    }
    if (c.has_experience) {
        // Experience has no own-state index, so the position is found among the parents alone.
        const size_t position = size_t(std::find(c.parents.begin(), c.parents.end(), parent) - c.parents.begin());
        size_t outer, inner;
        outer_inner(d, c.parents, position, &outer, &inner);
        c.experience = keep_slice(c.experience, outer, d.nodes[parent].states, inner, kept_state);
    }
    // Erased only after both slices are kept, because the positions and outer/inner sizes depend
    // on the old parent list.
    c.parents.erase(std::find(c.parents.begin(), c.parents.end(), parent));
    uncompile(d);
    forget_log_likelihood(d);
}

void switch_parent(model_domain& d, size_t child, size_t old_parent, size_t new_parent)
{
    auto& parents = d.nodes[child].parents;
    *std::find(parents.begin(), parents.end(), old_parent) = new_parent;  // same place, same data
    uncompile(d);
    forget_log_likelihood(d);
}

void set_states(model_domain& d, size_t i, size_t count)
{
    model_node& n = d.nodes[i];
    if (count == n.states) return;  // nothing happens, not even an uncompilation
    std::vector<size_t> owners{i};
    // The node's own table is resized at its own-state position and each child's at the node's
    // place among its parents.
    for (size_t c : children(d, i)) owners.push_back(c);
    for (size_t owner : owners) {
        model_node& o = d.nodes[owner];
        if (!o.has_table) continue;
        const std::vector<size_t> nodes = table_nodes(d, owner);
        const size_t position = size_t(std::find(nodes.begin(), nodes.end(), i) - nodes.begin());
        size_t outer, inner;
        outer_inner(d, nodes, position, &outer, &inner);
        o.table = resize_slices(o.table, outer, n.states, count, inner);
    }
    // Only children get experience resized, since a node's own experience does not index its own
    // states.
    for (size_t owner : children(d, i)) {
        model_node& o = d.nodes[owner];
        if (!o.has_experience) continue;
        const size_t position = size_t(std::find(o.parents.begin(), o.parents.end(), i) - o.parents.begin());
        size_t outer, inner;
        outer_inner(d, o.parents, position, &outer, &inner);
        o.experience = resize_slices(o.experience, outer, n.states, count, inner);
    }
    // Updated after resizing, because resize_slices reads the old count from n.states.
    n.states = count;
    n.entered.clear();  // a new state count drops the findings
    uncompile(d);
    forget_log_likelihood(d);
}

void delete_node(model_domain& d, size_t i)
{
    // The node's children keep the slice of its state 0.
    for (size_t c : children(d, i)) remove_parent(d, c, i, 0);
    d.nodes.erase(d.nodes.begin() + ptrdiff_t(i));
    for (model_node& n : d.nodes)
        for (size_t& p : n.parents)
            if (p > i) --p;
    uncompile(d);
    forget_log_likelihood(d);
}

void make_trees(model_domain& d)
{
    d.trees.clear();
    const size_t count = d.nodes.size();
    bool utilities = false;
    for (const model_node& n : d.nodes) utilities = utilities || !is_discrete(n);
    std::vector<size_t> group(count, SIZE_MAX);
    size_t groups = 0;
    for (size_t start = 0; start < count; ++start) {
        if (!is_discrete(d.nodes[start]) || group[start] != SIZE_MAX) continue;
        // With any utility node present, every discrete node goes to group 0, giving one tree;
        // otherwise each connected set of discrete nodes, linked through parents and discrete
        // children, gets its own group.
        const size_t g = utilities ? 0 : groups;
        if (!utilities || groups == 0) ++groups;
        std::vector<size_t> stack{start};
        while (!stack.empty()) {
            size_t k = stack.back();
            stack.pop_back();
            if (group[k] != SIZE_MAX) continue;
            group[k] = g;
            for (size_t p : d.nodes[k].parents) stack.push_back(p);
            for (size_t c : children(d, k))
                if (is_discrete(d.nodes[c])) stack.push_back(c);
        }
    }
    // A domain without discrete nodes gets no trees at all.
    d.trees.resize(groups);
    for (size_t k = 0; k < count; ++k)
        if (group[k] != SIZE_MAX) d.trees[group[k]].members.push_back(k);
}

size_t tree_of(const model_domain& d, size_t i)
{
    for (size_t t = 0; t < d.trees.size(); ++t) {
        const auto& members = d.trees[t].members;
        if (std::find(members.begin(), members.end(), i) != members.end()) return t;
    }
    // Utility nodes are not members, so they are placed in tree 0 when a tree exists; otherwise
    // SIZE_MAX.
    if (!is_discrete(d.nodes[i]) && !d.trees.empty()) return 0;  // utility nodes join the one tree
    return SIZE_MAX;
}

bool table_is_valid(const model_domain& d, size_t i)
{
    const model_node& n = d.nodes[i];
    if (!is_discrete(n)) return true;  // utilities are not checked
    const size_t column = n.states;
    // Each block of n.states entries is one column, the node's distribution for one parent
    // configuration.
    for (size_t begin = 0; begin < n.table.size(); begin += column) {
        double sum = 0.0;
        for (size_t s = 0; s < column; ++s) {
            const double entry = n.table[begin + s];
            if (!std::isfinite(entry) || entry < 0) return false;
            sum += entry;
        }
        // A column must be finite and sum above zero: [0.2, 0.8] passes, [0, 0] fails, and a NaN
        // sum also fails.
        if (!std::isfinite(sum) || !(sum > 0)) return false;
    }
    return true;
}

bool tree_sum_normal(const model_domain& d, const model_tree& t)
{
    // Sum-normal needs sum equilibrium and either normal mode or no propagated evidence in any
    // member.
    if (t.equilibrium != bx_equilibrium_sum) return false;
    if (t.mode == bx_evidence_mode_normal) return true;
    for (size_t i : t.members)
        if (evidence_propagated(d.nodes[i])) return false;
    return true;
}

bool tree_tables_valid(const model_domain& d, const model_tree& t)
{
    for (size_t i : t.members)
        if (!table_is_valid(d, i)) return false;
    return true;
}

void normalize_table(model_domain& d, size_t i)
{
    model_node& n = d.nodes[i];
    const size_t column = n.states;
    for (size_t begin = 0; begin < n.table.size(); begin += column) {
        double sum = 0.0;
        for (size_t s = 0; s < column; ++s) sum += n.table[begin + s];
        // Relies on positive column sums, as table_is_valid checks; [1, 3] becomes [0.25, 0.75].
        for (size_t s = 0; s < column; ++s) n.table[begin + s] = number(n.table[begin + s] / sum);
    }
}

number entered_finding(const model_node& n, size_t s)
{
    // An empty finding vector stands for all ones, meaning no evidence on the node.
    return n.entered.empty() ? number(1) : n.entered[s];
}

number propagated_finding(const model_node& n, size_t s)
{
    return n.propagated.empty() ? number(1) : n.propagated[s];
}

bool evidence_entered(const model_node& n)
{
    for (number f : n.entered)
        if (f != 1) return true;
    return false;
}

bool evidence_to_propagate(const model_node& n)
{
    for (size_t s = 0; s < n.states; ++s)
        if (!(entered_finding(n, s) == propagated_finding(n, s))) return true;
    return false;
}

bool evidence_propagated(const model_node& n)
{
    for (number f : n.propagated)
        if (f != 1) return true;
    return false;
}

bool likelihood_propagated(const model_node& n)
{
    // Any propagated finding other than 0 or 1 counts as likelihood evidence.
    for (number f : n.propagated)
        if (f != 0 && f != 1) return true;
    return false;
}

bool decision_evidence_valid(const model_node& n)
{
    if (n.entered.empty()) return true;
    size_t ones = 0;
    for (number f : n.entered) {
        if (f == 1) ++ones;
        else if (f != 0) return false;
    }
    // Every finding must be 0 or 1, with exactly one 1 or all ones: [0, 1, 0] is valid, [1, 1, 0]
    // is not.
    return ones == 1 || ones == n.states;
}

bool free_will_violated(const model_domain& d, const model_tree& t)
{
    for (size_t i : t.members) {
        const model_node& decision = d.nodes[i];
        // Only decisions that still have a choice, with no entered evidence and at least two
        // states, are checked.
        if (decision.category != bx_node_category_decision || evidence_entered(decision) || decision.states < 2)
            continue;
        std::vector<int> seen(d.nodes.size(), 0);
        std::vector<size_t> stack = children(d, i);
        while (!stack.empty()) {
            size_t k = stack.back();
            stack.pop_back();
            // The walk passes through chance nodes only; any other node stops that branch.
            if (seen[k] || d.nodes[k].category != bx_node_category_chance) continue;
            seen[k] = 1;
            // Evidence on a chance node reachable downstream from an open decision returns true.
            if (evidence_entered(d.nodes[k])) return true;
            for (size_t c : children(d, k)) stack.push_back(c);
        }
    }
    return false;
}

}  // namespace bx::test::random_calls
