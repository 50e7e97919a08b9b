// graph_operations.cpp: the operations of the random call-sequence test that
// build and edit networks: domains, nodes, links, tables, triangulation and
// compilation, node cloning and edge reversal.
#include "random/operations.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <tuple>

#include <unistd.h>

#include "inference/inference.h"
#include "learning/structure.h"

namespace bx::test::random_calls {

// ---------------------------------------------------------------------------
// Domains

bool ready_new_domain(world& w) { return w.domains.size() < 2; }

void run_new_domain(world& w)
{
    auto d = std::make_unique<model_domain>();
    d->name = "D";
    d->name += std::to_string(++w.domains_made);
    note(w, d->name + " = new domain");
    d->handle = bx_new_domain();
    BX_RC_CHECK(d->handle && bx_error_code() == 0, "bx_new_domain failed");
    // When the world asks for threads, the level is 2 plus a draw below 3 and the grain is 1, 4 or
    // 32. Both setters must return 0.
    if (w.threads) {
        // Small grains so that even the small tables of these networks
        // are split over the worker threads.
        const size_t level = 2 + w.below(3), grain = w.pick(std::vector<size_t>{1, 4, 32});
        note(w, text("%s concurrency %zu, grain %zu", d->name.c_str(), level, grain));
        expect_code("bx_domain_set_concurrency_level", bx_domain_set_concurrency_level(d->handle, level), 0);
        expect_code("bx_domain_set_grain_size", bx_domain_set_grain_size(d->handle, grain), 0);
    }
    // The model takes the domain only after its handle and any concurrency settings succeeded, so
    // a failed check leaves no half-made entry in w.domains.
    w.domains.push_back(std::move(d));
}

bool ready_any_domain(world& w) { return !w.domains.empty(); }

// The log file is closed while d still refers to the element. After the erase the reference
// dangles, so nothing may use d past that line.
void run_delete_domain(world& w)
{
    const size_t k = w.below(w.domains.size());
    model_domain& d = *w.domains[k];
    note(w, d.name + " delete");
    expect_code("bx_domain_delete", bx_domain_delete(d.handle), 0);
    if (d.log) std::fclose(d.log);
    w.domains.erase(w.domains.begin() + ptrdiff_t(k));
}

bool ready_new_node(world& w)
{
    for (auto& d : w.domains)
        if (d->nodes.size() < max_nodes) return true;
    return false;
}

// In 4% of calls the node is deliberately invalid: a made-up category, or a chance node of kind
// none. The engine must then return null with a usage error, and the model is left untouched.
// Otherwise the category split is 65% chance, 15% decision and 20% utility.
void run_new_node(world& w)
{
    std::vector<model_domain*> candidates;
    for (auto& d : w.domains)
        if (d->nodes.size() < max_nodes) candidates.push_back(d.get());
    model_domain& d = *candidates[w.below(candidates.size())];
    if (w.chance(0.04)) {
        // A category or kind that does not exist.
        const bool bad_category = w.chance(0.5);
        note(w, d.name + (bad_category ? " new node of category 42" : " new chance node of kind -1"));
        bx_node_t node = bad_category ? bx_domain_new_node(d.handle, bx_node_category_t(42), bx_node_kind_discrete)
                                      : bx_domain_new_node(d.handle, bx_node_category_chance, bx_node_kind_none);
        BX_RC_CHECK(!node && bx_error_code() == usage, "a node of a bad category or kind was made");
        return;
    }
    const double draw = w.random.uniform();
    const int category = draw < 0.65 ? bx_node_category_chance
                         : draw < 0.8 ? bx_node_category_decision
                                      : bx_node_category_utility;
    note(w, text("%s new node %zu (category %d)", d.name.c_str(), d.nodes.size(), category));
    bx_node_t node = bx_domain_new_node(d.handle, bx_node_category_t(category),
                                        category == bx_node_category_utility ? bx_node_kind_none : bx_node_kind_discrete);
    BX_RC_CHECK(node && bx_error_code() == 0, "bx_domain_new_node failed");
    model_node n;
    n.handle = node;
    n.category = category;
    // Utility nodes have no states; discrete nodes start with one state until one is set below.
    n.states = category == bx_node_category_utility ? 0 : 1;
    // The new node gets one missing value for each case already in the domain, so its cases stay
    // aligned with d.case_counts.
    n.cases.assign(d.case_counts.size(), case_missing);
    d.nodes.push_back(n);
    // Adding a node changes the structure, so the model drops its compiled form and its cached
    // log-likelihood, in the same way the engine does.
    uncompile(d);
    forget_log_likelihood(d);
    const size_t i = d.nodes.size() - 1;
    // Half the time the table is taken before the states are set (in 80% of those calls).
    // Otherwise it may be taken afterwards (60%). This lets the state change act on a table that
    // already exists.
    const bool table_first = w.chance(0.5);
    if (table_first && w.chance(0.8)) {
        note(w, node_text(d, i) + " get table");
        BX_RC_CHECK(bx_node_get_table(node) && bx_error_code() == 0, "bx_node_get_table failed");
        make_table(d, i);
    }
    if (is_discrete(d.nodes[i])) {
        // The draw runs from 2 to max_states. The count is then lowered until the joint fits. For
        // example, with joint_size 50, max_joint_size 200 and a draw of 5: 250 is too large, and 4
        // gives 200, which is allowed. If the count falls to 1, no call is made and the node keeps
        // one state.
        size_t states = 2 + w.below(max_states - 1);
        while (states > 1 && joint_size(d) * states > max_joint_size) --states;
        if (states > 1) {
            note(w, text("%s set %zu states", node_text(d, i).c_str(), states));
            expect_code("bx_node_set_number_of_states", bx_node_set_number_of_states(node, states), 0);
            set_states(d, i, states);
        }
    }
    if (!table_first && w.chance(0.6)) {
        note(w, node_text(d, i) + " get table");
        BX_RC_CHECK(bx_node_get_table(node) && bx_error_code() == 0, "bx_node_get_table failed");
        make_table(d, i);
    }
}

void run_delete_node(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    note(w, node_text(d, i) + " delete");
    expect_code("bx_node_delete", bx_node_delete(d.nodes[i].handle), 0);
    delete_node(d, i);
}

void run_set_states(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    model_node& n = d.nodes[i];
    // In 5% of calls the count is 0, which must be refused. Otherwise it runs from 1 to
    // max_states.
    size_t count = w.chance(0.05) ? 0 : 1 + w.below(max_states);
    if (is_discrete(n))
        while (count > 1 && joint_size(d) / n.states * count > max_joint_size) --count;
    note(w, text("%s set %zu states", node_text(d, i).c_str(), count));
    const int result = bx_node_set_number_of_states(n.handle, count);
    // A utility node, or a count of 0, must give a usage error, and the model keeps its states. A
    // count of 1 is accepted.
    if (!is_discrete(n) || count == 0) {
        expect_code("bx_node_set_number_of_states", result, usage);
        return;
    }
    expect_code("bx_node_set_number_of_states", result, 0);
    set_states(d, i, count);
}

// ---------------------------------------------------------------------------
// Links

void run_add_parent(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t child = w.below(d.nodes.size());
    // In 5% of calls the parent comes from another domain. If other_domain gives null, the call
    // falls through to an ordinary same-domain link.
    model_domain* stranger = w.chance(0.05) ? other_domain(w, d) : nullptr;
    if (stranger) {
        const size_t p = w.below(stranger->nodes.size());
        note(w, node_text(d, child) + " add parent " + node_text(*stranger, p));
        expect_code("bx_node_add_parent", bx_node_add_parent(d.nodes[child].handle, stranger->nodes[p].handle), usage);
        return;
    }
    const size_t parent = w.below(d.nodes.size());
    note(w, node_text(d, child) + " add parent " + node_text(d, parent));
    const int result = bx_node_add_parent(d.nodes[child].handle, d.nodes[parent].handle);
    const auto& parents = d.nodes[child].parents;
    // A duplicate link, or a utility node as parent, is a usage error. Both are checked before the
    // cycle test, so these cases never report a cyclic network.
    if (std::find(parents.begin(), parents.end(), parent) != parents.end() || !is_discrete(d.nodes[parent])) {
        expect_code("bx_node_add_parent", result, usage);
    } else if (path_exists(d, child, parent)) {
        expect_code("bx_node_add_parent", result, bx_error_cyclic_network);
    } else {
        expect_code("bx_node_add_parent", result, 0);
        add_parent(d, child, parent);
    }
}

bool ready_has_parents(world& w)
{
    for (auto& d : w.domains)
        for (const model_node& n : d->nodes)
            if (!n.parents.empty()) return true;
    return false;
}

namespace {

// A node with parents, drawn from all domains.
std::pair<model_domain*, size_t> child_with_parents(world& w)
{
    // The result is only defined when some node in some domain has a parent. Otherwise the draw
    // indexes an empty vector.
    std::vector<std::pair<model_domain*, size_t>> children;
    for (auto& d : w.domains)
        for (size_t i = 0; i < d->nodes.size(); ++i)
            if (!d->nodes[i].parents.empty()) children.emplace_back(d.get(), i);
    return children[w.below(children.size())];
}

}  // namespace

void run_remove_parent(world& w)
{
    auto [dp, child] = child_with_parents(w);
    model_domain& d = *dp;
    const model_node& c = d.nodes[child];
    // In 8% of calls a random node is tried. If it happens to be a parent after all, the call goes
    // on to an ordinary removal with a drawn parent.
    if (w.chance(0.08)) {
        // A node that is not a parent.
        const size_t other = w.below(d.nodes.size());
        if (std::find(c.parents.begin(), c.parents.end(), other) == c.parents.end()) {
            note(w, node_text(d, child) + " remove non-parent " + node_text(d, other));
            expect_code("bx_node_remove_parent", bx_node_remove_parent(c.handle, d.nodes[other].handle), usage);
            return;
        }
    }
    const size_t parent = w.pick(c.parents);
    if (w.chance(0.5)) {
        note(w, node_text(d, child) + " remove parent " + node_text(d, parent));
        expect_code("bx_node_remove_parent", bx_node_remove_parent(c.handle, d.nodes[parent].handle), 0);
        remove_parent(d, child, parent, 0);
        return;
    }
    // Drawing up to states inclusive makes the index equal to states now and then. That value is
    // out of range and must give a usage error with no model change.
    const size_t state = w.below(d.nodes[parent].states + 1);  // one past the last now and then
    note(w, text("%s remove parent %s keeping state %zu", node_text(d, child).c_str(), node_text(d, parent).c_str(),
                 state));
    const int result = bx_node_remove_discrete_parent(c.handle, d.nodes[parent].handle, state);
    if (state >= d.nodes[parent].states) {
        expect_code("bx_node_remove_discrete_parent", result, usage);
        return;
    }
    expect_code("bx_node_remove_discrete_parent", result, 0);
    remove_parent(d, child, parent, state);
}

void run_switch_parent(world& w)
{
    auto [dp, child] = child_with_parents(w);
    model_domain& d = *dp;
    const model_node& c = d.nodes[child];
    const size_t old_parent = w.pick(c.parents);
    const size_t new_parent = w.below(d.nodes.size());
    note(w, node_text(d, child) + " switch parent " + node_text(d, old_parent) + " to " + node_text(d, new_parent));
    const int result = bx_node_switch_parent(c.handle, d.nodes[old_parent].handle, d.nodes[new_parent].handle);
    const model_node& a = d.nodes[old_parent];
    const model_node& b = d.nodes[new_parent];
    // The replacement must not already be a parent, and it must match the old parent's category
    // and number of states. Picking the old parent itself counts as "already a parent", so it is a
    // usage error.
    if (std::find(c.parents.begin(), c.parents.end(), new_parent) != c.parents.end() || a.category != b.category ||
        a.states != b.states) {
        expect_code("bx_node_switch_parent", result, usage);
    } else if (path_exists(d, child, new_parent)) {
        expect_code("bx_node_switch_parent", result, bx_error_cyclic_network);
    } else {
        expect_code("bx_node_switch_parent", result, 0);
        switch_parent(d, child, old_parent, new_parent);
    }
}

// ---------------------------------------------------------------------------
// Tables

void run_write_table(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " get table");
    bx_table_t table = bx_node_get_table(n.handle);
    BX_RC_CHECK(table && bx_error_code() == 0, "bx_node_get_table failed");
    if (!n.has_table) make_table(d, i);
    std::vector<number> data = n.table;
    std::string style;
    if (!is_discrete(n)) {
        style = "utilities";
        // Utility entries are zero 10% of the time. Otherwise they are a value between -10 and 10
        // rounded to one decimal.
        for (number& entry : data) entry = w.chance(0.1) ? number(0) : number(std::round(w.random.uniform() * 200 - 100) / 10);
    } else {
        const double draw = w.random.uniform();
        // A column is the n.states entries of one parent configuration, so column starts are
        // multiples of n.states.
        const size_t column = n.states;
        const bool whole = w.chance(0.7);  // else one column only
        // A single column is chosen by column index times the column length. For example, with 3
        // states and 4 columns, index 2 gives entries 6 to 8.
        const size_t first = whole ? 0 : w.below(data.size() / column) * column;
        const size_t end = whole ? data.size() : first + column;
        for (size_t e = first; e < end; ++e) data[e] = ordinary_entry(w);
        const size_t at = first + w.below(end - first);
        // The cumulative thresholds give these weights: ordinary 45%, scattered zeros 20%, a zero
        // column 7%, negative 5%, NaN 5%, infinity 5%, huge 6%, extreme 7%.
        if (draw < 0.45) {
            style = "ordinary";
        } else if (draw < 0.65) {
            style = "with zeros";
            for (size_t e = first; e < end; ++e)
                if (w.chance(0.3)) data[e] = 0;
        } else if (draw < 0.72) {
            style = "a column of zeros";
            // at is rounded down to the start of its column. For example, with 3 states and at =
            // 7, c = 6 and entries 6, 7 and 8 become zero.
            const size_t c = (at / column) * column;
            for (size_t s = 0; s < column; ++s) data[c + s] = 0;
        } else if (draw < 0.77) {
            style = "a negative entry";
            data[at] = number(-0.25);
        } else if (draw < 0.82) {
            style = "a NaN";
            data[at] = std::numeric_limits<number>::quiet_NaN();
        } else if (draw < 0.87) {
            style = "an infinite entry";
            data[at] = std::numeric_limits<number>::infinity();
        } else if (draw < 0.93) {
            style = "a huge entry";
            // The huge value sits near the largest finite value of the number type. In half of
            // these calls the whole column is filled with it.
            data[at] = single_precision ? number(3e38) : number(1e308);
            if (w.chance(0.5))
                for (size_t s = 0; s < column; ++s) data[(at / column) * column + s] = data[at];
        } else {
            style = "extreme entries";
            for (size_t e = first; e < end; ++e)
                if (w.chance(0.5)) data[e] = extreme_number(w);
        }
    }
    note(w, node_text(d, i) + " write table: " + style + ", touch");
    number* engine = bx_table_get_data(table);
    BX_RC_CHECK(engine && bx_error_code() == 0, "bx_table_get_data failed");
    // The data is written straight into the engine's buffer. bx_node_touch_table then tells the
    // engine the table changed, so it must come after the copy.
    std::copy(data.begin(), data.end(), engine);
    expect_code("bx_node_touch_table", bx_node_touch_table(n.handle), 0);
    n.table = data;
    // A domain that is only built has no trees to flag. Otherwise the tree holding the node is
    // marked as changed, and the propagation forecast uses that mark to expect a reset.
    if (d.state != compile_state::built) d.trees[tree_of(d, i)].tables_changed = true;
    forget_log_likelihood(d);
}

bool ready_without_table(world& w)
{
    for (auto& d : w.domains)
        for (const model_node& n : d->nodes)
            if (!n.has_table) return true;
    return false;
}

void run_get_table(world& w)
{
    std::vector<std::pair<model_domain*, size_t>> nodes;
    for (auto& d : w.domains)
        for (size_t i = 0; i < d->nodes.size(); ++i)
            if (!d->nodes[i].has_table) nodes.emplace_back(d.get(), i);
    // The draw is only defined when some node lacks a table.
    auto [dp, i] = nodes[w.below(nodes.size())];
    note(w, node_text(*dp, i) + " get table");
    BX_RC_CHECK(bx_node_get_table(dp->nodes[i].handle) && bx_error_code() == 0, "bx_node_get_table failed");
    make_table(*dp, i);
}

// ---------------------------------------------------------------------------
// Triangulation and compilation

namespace {

// The triangulation methods the engine offers.
const std::vector<int> triangulation_methods{15, 16, 17, 18, 19, 20};

}  // namespace

void run_triangulate(world& w)
{
    model_domain& d = any_domain(w);
    forget_log_likelihood(d);  // a triangulation may start by uncompiling
    // Triangulation is valid only on a built domain with at least one chance or decision node. In
    // every other case the call is expected to give a usage error.
    const bool possible = d.state == compile_state::built && chance_and_decision_count(d) > 0;
    if (w.chance(0.5)) {
        int method = w.pick(triangulation_methods);
        // In 5% of calls the method is 14 or 21, just outside the offered range, which must give a
        // usage error.
        if (w.chance(0.05)) method = w.pick(std::vector<int>{14, 21});
        if (method == bx_triangulation_method_total_weight) {
            // A bound on the separators splits a prime component; any
            // bound still gives a triangulation.
            const size_t bound = w.pick(std::vector<size_t>{0, 0, 1, 2, 5});
            note(w, text("%s set max number of separators %zu", d.name.c_str(), bound));
            expect_code("bx_domain_set_max_number_of_separators",
                        bx_domain_set_max_number_of_separators(d.handle, bound), 0);
        }
        note(w, text("%s triangulate by method %d", d.name.c_str(), method));
        const int result = bx_domain_triangulate(d.handle, bx_triangulation_method_t(method));
        if (!possible || method < 15 || method > 20) {
            expect_code("bx_domain_triangulate", result, usage);
            return;
        }
        expect_code("bx_domain_triangulate", result, 0);
        triangulated(d);
        check_elimination_order(d);
        return;
    }
    // A given order: a permutation of the chance and decision nodes, or a
    // spoiled one.
    std::vector<size_t> order = nodes_where(d, [](const model_node& n) { return is_discrete(n); });
    // This Fisher–Yates shuffle turns the discrete nodes into a random elimination order.
    for (size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[w.below(k)]);
    std::vector<bx_node_t> handles;
    for (size_t i : order) handles.push_back(d.nodes[i].handle);
    int expected = possible ? 0 : usage;
    std::string spoiled;
    const double draw = w.random.uniform();
    // The spoiled orders have cumulative thresholds 4%, 8%, 11% and 13%. A dropped or repeated
    // node, or an inserted utility node, must give an enumeration error. A node from another
    // domain must give a usage error.
    if (possible && draw < 0.04 && !handles.empty()) {
        spoiled = " (one missing)";
        handles.pop_back();
        expected = bx_error_enumeration;
    } else if (possible && draw < 0.08) {
        spoiled = " (one twice)";
        handles.push_back(handles[w.below(handles.size())]);
        expected = bx_error_enumeration;
    } else if (possible && draw < 0.11 && d.nodes.size() > order.size()) {
        spoiled = " (with a utility node)";
        auto utilities = nodes_where(d, [](const model_node& n) { return !is_discrete(n); });
        handles.insert(handles.begin() + ptrdiff_t(w.below(handles.size() + 1)), d.nodes[w.pick(utilities)].handle);
        expected = bx_error_enumeration;
    } else if (possible && draw < 0.13 && other_domain(w, d)) {
        spoiled = " (with a node of another domain)";
        model_domain* other = other_domain(w, d);
        handles.insert(handles.begin() + ptrdiff_t(w.below(handles.size() + 1)),
                       other->nodes[w.below(other->nodes.size())].handle);
        expected = usage;
    }
    // The engine's order array is null-terminated.
    handles.push_back(nullptr);
    note(w, d.name + " triangulate with an order" + spoiled);
    expect_code("bx_domain_triangulate_with_order", bx_domain_triangulate_with_order(d.handle, handles.data()),
                expected);
    // Any expected failure leaves the model as it was, including its order.
    if (expected) return;
    d.order = order;
    triangulated(d);
    check_elimination_order(d);
}

void run_compile(world& w)
{
    model_domain& d = any_domain(w);
    forget_log_likelihood(d);  // a failed compilation uncompiles
    note(w, d.name + " compile");
    // Compiling a domain with no chance or decision nodes, or one already compiled, is a usage
    // error.
    if (chance_and_decision_count(d) == 0 || d.state == compile_state::compiled) {
        expect_code("bx_domain_compile", bx_domain_compile(d.handle), usage);
        return;
    }
    const bool triangulated_here = d.state == compile_state::built;
    // The forecast works on a copy. If the domain is only built, the copy is triangulated first,
    // as compilation would do, and its order is cleared.
    model_domain trial = d;
    if (triangulated_here) {
        triangulated(trial);
        trial.order.clear();
    }
    // Compilation marks every tree's tables changed, checks the tables
    // (with a log file), then the decision evidence and the free will of the
    // unmade decisions, then propagates.
    std::set<int> allowed;
    std::vector<forecast> forecasts;
    // The checks run in the order compilation runs them. The first one that fails fixes the single
    // allowed error and skips the propagation forecast.
    if (d.log && log_check_fails(trial)) {
        allowed = {bx_error_invalid_probability_potential};
    } else if (!decision_evidence_valid(trial) || free_will_violated(trial)) {
        allowed = {bx_error_invalid_evidence};
    } else {
        model_domain propagated = trial;
        // Every tree is treated as reset with no equilibrium. renew_all_tables then normalizes
        // valid tables before the outcomes are enumerated over all trees with sum equilibrium and
        // normal mode.
        for (model_tree& t : propagated.trees) {
            t.tables_changed = true;
            t.equilibrium = bx_equilibrium_none;
        }
        renew_all_tables(propagated);
        std::vector<size_t> all(propagated.trees.size());
        std::iota(all.begin(), all.end(), 0);
        allowed = propagation_outcomes(propagated, all, bx_equilibrium_sum, bx_evidence_mode_normal, true, &forecasts);
        const int result = expect_one_of("bx_domain_compile", bx_domain_compile(d.handle), allowed);
        propagated.state = compile_state::compiled;
        // On success each tree records the propagated evidence and equilibrium, and the model
        // adopts the propagated copy.
        if (result == 0) {
            for (model_tree& t : propagated.trees)
                record_propagation(propagated, t, bx_equilibrium_sum, bx_evidence_mode_normal);
            d = propagated;
            check_elimination_order(d);
            return;
        }
        // Rolled back: the forest goes when this call made it; the node
        // tables of the trees that were reset keep their normalization.
        d = propagated;
        // On failure the domain falls back to triangulated. Its trees are set to unchanged tables
        // in sum equilibrium with no propagated evidence. It is then uncompiled only if this call
        // did the triangulation.
        d.state = compile_state::triangulated;
        for (model_tree& t : d.trees) {
            t.tables_changed = false;
            t.equilibrium = bx_equilibrium_sum;
        }
        for (model_node& n : d.nodes) n.propagated.clear();
        if (triangulated_here) uncompile(d);
        return;
    }
    expect_one_of("bx_domain_compile", bx_domain_compile(d.handle), allowed);
    // After a failed check the model keeps the triangulated copy, and drops back to built only if
    // this call triangulated it.
    d = trial;
    if (triangulated_here) uncompile(d);
}

void run_uncompile(world& w)
{
    model_domain& d = any_domain(w);
    note(w, d.name + " uncompile");
    // Uncompiling is expected to return 0 whatever state the domain is in.
    expect_code("bx_domain_uncompile", bx_domain_uncompile(d.handle), 0);
    uncompile(d);
}

void run_elimination_order(world& w)
{
    model_domain& d = any_domain(w);
    note(w, d.name + " get elimination order");
    // Domains that are triangulated or compiled have their order checked by
    // check_elimination_order.
    if (d.state != compile_state::built) {
        check_elimination_order(d);
        return;
    }
    bx_node_t* order = bx_domain_get_elimination_order(d.handle);
    // A built domain yields an empty, null-terminated order only when it has no nodes. Otherwise
    // it has no order yet, and the call must return null with a usage error.
    if (d.nodes.empty()) {
        BX_RC_CHECK(order && !order[0] && bx_error_code() == 0, d.name << ": empty elimination order");
    } else {
        BX_RC_CHECK(!order && bx_error_code() == usage, d.name << ": an elimination order before triangulation");
    }
}

// ---------------------------------------------------------------------------
// Node cloning and edge reversal

bool ready_clone(world& w)
{
    for (auto& d : w.domains)
        if (!d->nodes.empty() && d->nodes.size() < max_nodes) return true;
    return false;
}

void run_clone_node(world& w)
{
    std::vector<model_domain*> candidates;
    for (auto& d : w.domains)
        if (!d->nodes.empty() && d->nodes.size() < max_nodes) candidates.push_back(d.get());
    model_domain& d = *candidates[w.below(candidates.size())];
    const size_t i = w.below(d.nodes.size());
    // A clone that would push the joint past max_joint_size is not made. Cloning NULL is tested
    // instead, and it must give a usage error.
    if (is_discrete(d.nodes[i]) && joint_size(d) * d.nodes[i].states > max_joint_size) {
        note(w, "clone NULL");
        BX_RC_CHECK(!bx_node_clone(nullptr) && bx_error_code() == usage, "a clone of NULL");
        return;
    }
    note(w, node_text(d, i) + " clone");
    bx_node_t clone = bx_node_clone(d.nodes[i].handle);
    BX_RC_CHECK(clone && bx_error_code() == 0, "bx_node_clone failed with " << bx_error_code());
    // The copy: category, states, parents, table, entered evidence and
    // cases, but no children and no propagated evidence.
    model_node copy = d.nodes[i];
    copy.handle = clone;
    d.nodes.push_back(copy);
    uncompile(d);
    forget_log_likelihood(d);
}

namespace {

// The joint of the chance nodes given the decisions, by configuration of all
// chance and decision nodes, from column-normalized tables (uniform where a
// node has none).
std::vector<long double> chance_joint(const model_domain& d)
{
    // Only chance and decision nodes enter a configuration. Utility nodes are left out.
    std::vector<size_t> discrete;
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (is_discrete(d.nodes[i])) discrete.push_back(i);
    std::vector<std::vector<long double>> tables(d.nodes.size());
    for (size_t i : discrete) {
        // Decision nodes get no table and so contribute a factor of 1. This conditions on them
        // instead of weighting them.
        if (d.nodes[i].category != bx_node_category_chance) continue;
        const model_node& n = d.nodes[i];
        std::vector<long double> t(table_size(d, i), 1.0L);
        if (n.has_table) t.assign(n.table.begin(), n.table.end());
        // Each column is normalized to sum to 1. For example, [2, 6] becomes [0.25, 0.75]. A
        // column summing to 0 becomes all zeros.
        for (size_t c = 0; c < t.size(); c += n.states) {
            long double sum = 0;
            for (size_t s = 0; s < n.states; ++s) sum += t[c + s];
            for (size_t s = 0; s < n.states; ++s) t[c + s] = sum > 0 ? t[c + s] / sum : 0;
        }
        tables[i] = std::move(t);
    }
    std::vector<size_t> state(d.nodes.size(), 0);
    std::vector<long double> joint;
    const size_t size = joint_size(d);
    for (size_t config = 0; config < size; ++config) {
        // The configuration is read in mixed radix, with the first discrete node varying fastest.
        // For example, with 2 and 3 states, configuration 4 gives the first node state 0 and the
        // second node state 2.
        size_t rest = config;
        for (size_t i : discrete) {
            state[i] = rest % d.nodes[i].states;
            rest /= d.nodes[i].states;
        }
        long double p = 1;
        for (size_t i : discrete) {
            if (tables[i].empty()) continue;
            size_t index = 0;
            // The table index is built in table_nodes order, with the last of those nodes varying
            // fastest.
            for (size_t k : table_nodes(d, i)) index = index * d.nodes[k].states + state[k];
            p *= tables[i][index];
        }
        joint.push_back(p);
    }
    return joint;
}

bool table_is_plain(const model_domain& d, size_t i)
{
    const model_node& n = d.nodes[i];
    if (!n.has_table) return true;
    // Zero, or an entry in [1e-6, 1e6], is plain. The negated test also rejects NaN.
    for (number entry : n.table)
        if (!(entry == 0 || (entry >= 1e-6 && entry <= 1e6))) return false;
    return table_is_valid(d, i);
}

}  // namespace

bool ready_chance_link(world& w)
{
    for (auto& d : w.domains)
        for (const model_node& n : d->nodes)
            if (n.category == bx_node_category_chance)
                for (size_t p : n.parents)
                    if (d->nodes[p].category == bx_node_category_chance) return true;
    return false;
}

void run_reverse_edge(world& w)
{
    std::vector<std::tuple<model_domain*, size_t, size_t>> links;
    for (auto& d : w.domains)
        for (size_t y = 0; y < d->nodes.size(); ++y)
            if (d->nodes[y].category == bx_node_category_chance)
                for (size_t x : d->nodes[y].parents)
                    if (d->nodes[x].category == bx_node_category_chance) links.emplace_back(d.get(), x, y);
    auto [dp, x, y] = w.pick(links);
    model_domain& d = *dp;
    // In 10% of calls a random pair is tried. If the pair is a link between two chance nodes in
    // either direction, the call goes on with the drawn link instead.
    if (w.chance(0.1)) {
        // Nodes that are not linked, or not both chance nodes.
        const size_t a = w.below(d.nodes.size()), b = w.below(d.nodes.size());
        const auto& pa = d.nodes[a].parents;
        const auto& pb = d.nodes[b].parents;
        const bool linked = std::find(pa.begin(), pa.end(), b) != pa.end() || std::find(pb.begin(), pb.end(), a) != pb.end();
        if (!linked || d.nodes[a].category != bx_node_category_chance || d.nodes[b].category != bx_node_category_chance) {
            note(w, node_text(d, a) + " reverse edge with " + node_text(d, b) + " (no link of chance nodes)");
            expect_code("bx_node_reverse_edge", bx_node_reverse_edge(d.nodes[a].handle, d.nodes[b].handle), usage);
            return;
        }
    }
    const bool forward = w.chance(0.5);
    note(w, node_text(d, x) + " -> " + node_text(d, y) + " reverse edge");
    // The argument order is random, so the engine must accept the two nodes in either order.
    const int result = forward ? bx_node_reverse_edge(d.nodes[x].handle, d.nodes[y].handle)
                               : bx_node_reverse_edge(d.nodes[y].handle, d.nodes[x].handle);
    // Another path from x to y: one through a child of x other than y.
    bool cycle = false;
    for (size_t c : children(d, x))
        if (c != y && path_exists(d, c, y)) cycle = true;
    // Reversal needs valid tables at both ends. Tables that are valid but not plain may also fail
    // by rounding, overflow or an invalid potential.
    const bool valid = table_is_valid(d, x) && table_is_valid(d, y);
    const bool plain = table_is_plain(d, x) && table_is_plain(d, y);
    std::set<int> allowed;
    if (cycle) allowed.insert(bx_error_cyclic_network);
    if (!valid) allowed.insert(bx_error_invalid_probability_potential);
    // When there is a cycle and also an invalid table, either error is accepted, and success is
    // not.
    if (!cycle && valid) {
        allowed.insert(0);
        if (!plain) allowed.insert({bx_error_rounding, bx_error_overflow, bx_error_invalid_probability_potential});
    }
    // Any nonzero result leaves the model unchanged.
    if (expect_one_of("bx_node_reverse_edge", result, allowed) != 0) return;
    std::set<size_t> px(d.nodes[x].parents.begin(), d.nodes[x].parents.end());
    std::set<size_t> py(d.nodes[y].parents.begin(), d.nodes[y].parents.end());
    // x is removed from y's parents because after reversal y becomes a parent of x.
    py.erase(x);
    // The joint is computed from the model before read_node is applied to x and y, so it reflects
    // the tables from before the reversal.
    const std::vector<long double> before = chance_joint(d);
    read_node(d, x);
    read_node(d, y);
    uncompile(d);
    forget_log_likelihood(d);
    for (size_t k : {x, y}) {
        // Both lose their experience tables.
        d.nodes[k].has_experience = false;
        d.nodes[k].experience.clear();
    }
    // Both nodes end up with the union of x's parents and y's other parents, and x also gets y.
    // For example, with x parents {a} and y parents {x, b}, y gets {a, b} and x gets {a, b, y}.
    std::set<size_t> want_y = px, want_x = px;
    want_y.insert(py.begin(), py.end());
    want_x.insert(py.begin(), py.end());
    want_x.insert(y);
    BX_RC_CHECK(std::set<size_t>(d.nodes[y].parents.begin(), d.nodes[y].parents.end()) == want_y,
                node_text(d, y) << ": parents after reversal");
    BX_RC_CHECK(std::set<size_t>(d.nodes[x].parents.begin(), d.nodes[x].parents.end()) == want_x,
                node_text(d, x) << ": parents after reversal");
    // The set comparisons above would hide a repeated parent. Comparing the sizes catches it.
    BX_RC_CHECK(d.nodes[x].parents.size() == want_x.size() && d.nodes[y].parents.size() == want_y.size(),
                "a parent twice after reversal");
    // The joint is compared where every table of a chance node is plain.
    for (size_t k = 0; k < d.nodes.size(); ++k)
        if (d.nodes[k].category == bx_node_category_chance && !table_is_plain(d, k)) return;
    const std::vector<long double> after = chance_joint(d);
    // The tolerance depends on precision: 1e-5 with single precision and 1e-12 otherwise, applied
    // to each configuration of the chance joint.
    const double tolerance = single_precision ? 1e-5 : 1e-12;
    for (size_t c = 0; c < before.size(); ++c)
        BX_RC_CHECK(std::fabs(double(before[c] - after[c])) <= tolerance,
                    d.name << ": the joint changed by reversal at configuration " << c << ": " << double(before[c])
                           << " then " << double(after[c]));
}

}  // namespace bx::test::random_calls
