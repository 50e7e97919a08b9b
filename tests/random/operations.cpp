// operations.cpp: the table of operations of the random call-sequence test
// and the driver of one sequence. Each operation has a weight, a
// precondition and a body; the body draws its arguments (valid ones, and
// now and then a bad one), makes the calls, checks each result and error
// code against the model, and updates the model. A refused call leaves the
// model alone, so the comparison after it shows that it changed nothing.
#include "random/random_calls.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <numeric>
#include <sstream>

#include "inference/inference.h"

namespace bx::test::random_calls {

namespace {

constexpr int usage = bx_error_usage;

std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* format, ...)
{
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

std::string node_text(const model_domain& d, size_t i)
{
    return d.name + ".n" + std::to_string(i);
}

// ---------------------------------------------------------------------------
// Drawing targets

model_domain& any_domain(world& w)
{
    return *w.domains[w.below(w.domains.size())];
}

model_domain* other_domain(world& w, const model_domain& d)
{
    for (auto& other : w.domains)
        if (other.get() != &d && !other->nodes.empty()) return other.get();
    return nullptr;
}

template <class Predicate>
std::vector<size_t> nodes_where(const model_domain& d, Predicate&& keep)
{
    std::vector<size_t> result;
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (keep(d.nodes[i])) result.push_back(i);
    return result;
}

bool has_nodes(world& w)
{
    for (auto& d : w.domains)
        if (!d->nodes.empty()) return true;
    return false;
}

model_domain& domain_with_nodes(world& w)
{
    std::vector<model_domain*> candidates;
    for (auto& d : w.domains)
        if (!d->nodes.empty()) candidates.push_back(d.get());
    return *candidates[w.below(candidates.size())];
}

bool has_triangulated(world& w)
{
    for (auto& d : w.domains)
        if (d->state != compile_state::built) return true;
    return false;
}

model_domain& triangulated_domain(world& w)
{
    std::vector<model_domain*> candidates;
    for (auto& d : w.domains)
        if (d->state != compile_state::built) candidates.push_back(d.get());
    return *candidates[w.below(candidates.size())];
}

size_t chance_and_decision_count(const model_domain& d)
{
    size_t count = 0;
    for (const model_node& n : d.nodes) count += is_discrete(n);
    return count;
}

// ---------------------------------------------------------------------------
// Numbers the operations write

number extreme_number(world& w)
{
    static const std::vector<double> values =
        single_precision ? std::vector<double>{1e-30, 1e30, 1e-20, 1e20, 1e-40, 3e38, 1e-44, 1e15}
                         : std::vector<double>{1e-200, 1e200, 1e-30, 1e30, 1e-300, 5e-324, 1e308, 1e-160};
    return number(w.pick(values));
}

// A finding: mostly ordinary, sometimes extreme or infinite.
number finding_value(world& w)
{
    const double draw = w.random.uniform();
    if (draw < 0.15) return 0;
    if (draw < 0.3) return 1;
    if (draw < 0.75) return number(ordinary_finding_low + w.random.uniform() * (1 - ordinary_finding_low));
    if (draw < 0.85) return number(1 + w.random.uniform() * (ordinary_finding_high - 1));
    if (draw < 0.98) return extreme_number(w);
    return std::numeric_limits<number>::infinity();
}

// A probability column entry: ordinary, zero, or one of the numbers a
// client should not write.
number ordinary_entry(world& w)
{
    return number(0.05 + w.random.uniform() * 0.95);
}

// ---------------------------------------------------------------------------
// Shared steps

// The trees of a model after triangulation: every chance, decision and
// utility node gets its table, as the engine makes the missing ones.
void triangulated(model_domain& d)
{
    d.state = compile_state::triangulated;
    make_trees(d);
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (!d.nodes[i].has_table) make_table(d, i);
}

// The elimination order of a triangulated domain: every chance and decision
// node once, in the given order when one was given.
void check_elimination_order(const model_domain& d)
{
    bx_node_t* order = bx_domain_get_elimination_order(d.handle);
    BX_RC_CHECK(order && bx_error_code() == 0, d.name << ": no elimination order, code " << bx_error_code());
    std::vector<size_t> seen;
    for (; *order; ++order) {
        const size_t i = node_index(d, *order);
        BX_RC_CHECK(i != SIZE_MAX && is_discrete(d.nodes[i]), d.name << ": a stranger in the elimination order");
        seen.push_back(i);
    }
    if (!d.order.empty()) {
        BX_RC_CHECK(seen == d.order, d.name << ": the elimination order is not the one given");
    }
    std::sort(seen.begin(), seen.end());
    BX_RC_CHECK(std::adjacent_find(seen.begin(), seen.end()) == seen.end() && seen.size() == chance_and_decision_count(d),
                d.name << ": the elimination order is not a permutation");
}

// Compilation's check of the tables, made only with a log file: a negative
// entry or a column of zeros.
bool log_check_fails(const model_domain& d)
{
    for (const model_node& n : d.nodes) {
        if (!is_discrete(n)) continue;
        for (size_t begin = 0; begin < n.table.size(); begin += n.states) {
            bool negative = false;
            double sum = 0;
            for (size_t s = 0; s < n.states; ++s) {
                if (n.table[begin + s] < 0) negative = true;
                else sum += n.table[begin + s];
            }
            if (negative || sum == 0.0) return true;
        }
    }
    return false;
}

bool decision_evidence_valid(const model_domain& d)
{
    for (const model_node& n : d.nodes)
        if (n.category == bx_node_category_decision && !decision_evidence_valid(n)) return false;
    return true;
}

bool free_will_violated(const model_domain& d)
{
    for (const model_tree& t : d.trees)
        if (free_will_violated(d, t)) return true;
    return false;
}

bool only_discrete_chance_nodes(const model_domain& d)
{
    for (const model_node& n : d.nodes)
        if (n.category != bx_node_category_chance) return false;
    return true;
}

// The logarithm of a tree's normalization constant in its current state.
long double current_log_constant(const model_domain& d, const model_tree& t)
{
    const tree_oracle o = enumerate_tree(d, t, propagated_findings(d));
    return std::log(t.equilibrium == bx_equilibrium_sum ? o.evidence_probability : o.max_value);
}

// The outcome of propagating the given trees of a model (already copied and
// with renewed tables): the codes the engine may return, 0 among them when
// every tree may succeed. With domain set, the constants of all trees
// together must stay below the largest number.
std::set<int> propagation_outcomes(const model_domain& d, const std::vector<size_t>& trees, int equilibrium,
                                   int mode, bool domain, std::vector<forecast>* forecasts)
{
    std::set<int> allowed;
    bool success = true, imprecise = false;
    long double log_total = 0;
    forecasts->clear();
    for (size_t t : trees) {
        forecast f = forecast_propagation(d, d.trees[t], equilibrium, mode);
        allowed.insert(f.failures.begin(), f.failures.end());
        success = success && f.success;
        if (f.success) log_total += f.nothing_to_do ? current_log_constant(d, d.trees[t]) : f.log_constant;
        if (f.success && !d.trees[t].tables_changed)
            imprecise = imprecise || numbers_imprecise(d, d.trees[t], f.nothing_to_do ? propagated_findings(d)
                                                                                      : entered_findings(d));
        forecasts->push_back(f);
    }
    if (success && domain) {
        const long double limit = std::log((long double)number_max);
        if (log_total > limit + 1e-6L && !imprecise) success = false;
        if (log_total > limit - 1e-6L) allowed.insert(bx_error_overflow);
    }
    if (success) allowed.insert(0);
    return allowed;
}

void renew_all_tables(model_domain& d)
{
    for (model_tree& t : d.trees) renew_tables(d, t);
}

// ---------------------------------------------------------------------------
// Domains

bool ready_new_domain(world& w) { return w.domains.size() < 2; }

void run_new_domain(world& w)
{
    auto d = std::make_unique<model_domain>();
    d->name = "D" + std::to_string(++w.domains_made);
    note(w, d->name + " = new domain");
    d->handle = bx_new_domain();
    BX_RC_CHECK(d->handle && bx_error_code() == 0, "bx_new_domain failed");
    if (w.threads) {
        // Small grains so that even the small tables of these networks
        // are split over the worker threads.
        const size_t level = 2 + w.below(3), grain = w.pick(std::vector<size_t>{1, 4, 32});
        note(w, text("%s concurrency %zu, grain %zu", d->name.c_str(), level, grain));
        expect_code("bx_domain_set_concurrency_level", bx_domain_set_concurrency_level(d->handle, level), 0);
        expect_code("bx_domain_set_grain_size", bx_domain_set_grain_size(d->handle, grain), 0);
    }
    w.domains.push_back(std::move(d));
}

bool ready_any_domain(world& w) { return !w.domains.empty(); }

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
    n.states = category == bx_node_category_utility ? 0 : 1;
    d.nodes.push_back(n);
    uncompile(d);
    const size_t i = d.nodes.size() - 1;
    const bool table_first = w.chance(0.5);
    if (table_first && w.chance(0.8)) {
        note(w, node_text(d, i) + " get table");
        BX_RC_CHECK(bx_node_get_table(node) && bx_error_code() == 0, "bx_node_get_table failed");
        make_table(d, i);
    }
    if (is_discrete(d.nodes[i])) {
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
    size_t count = w.chance(0.05) ? 0 : 1 + w.below(max_states);
    if (is_discrete(n))
        while (count > 1 && joint_size(d) / n.states * count > max_joint_size) --count;
    note(w, text("%s set %zu states", node_text(d, i).c_str(), count));
    const int result = bx_node_set_number_of_states(n.handle, count);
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

// A node with parents, drawn from all domains.
std::pair<model_domain*, size_t> child_with_parents(world& w)
{
    std::vector<std::pair<model_domain*, size_t>> children;
    for (auto& d : w.domains)
        for (size_t i = 0; i < d->nodes.size(); ++i)
            if (!d->nodes[i].parents.empty()) children.emplace_back(d.get(), i);
    return children[w.below(children.size())];
}

void run_remove_parent(world& w)
{
    auto [dp, child] = child_with_parents(w);
    model_domain& d = *dp;
    const model_node& c = d.nodes[child];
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
        for (number& entry : data) entry = w.chance(0.1) ? number(0) : number(std::round(w.random.uniform() * 200 - 100) / 10);
    } else {
        const double draw = w.random.uniform();
        const size_t column = n.states;
        const bool whole = w.chance(0.7);  // else one column only
        const size_t first = whole ? 0 : w.below(data.size() / column) * column;
        const size_t end = whole ? data.size() : first + column;
        for (size_t e = first; e < end; ++e) data[e] = ordinary_entry(w);
        const size_t at = first + w.below(end - first);
        if (draw < 0.45) {
            style = "ordinary";
        } else if (draw < 0.65) {
            style = "with zeros";
            for (size_t e = first; e < end; ++e)
                if (w.chance(0.3)) data[e] = 0;
        } else if (draw < 0.72) {
            style = "a column of zeros";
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
    std::copy(data.begin(), data.end(), engine);
    expect_code("bx_node_touch_table", bx_node_touch_table(n.handle), 0);
    n.table = data;
    if (d.state != compile_state::built) d.trees[tree_of(d, i)].tables_changed = true;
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
    auto [dp, i] = nodes[w.below(nodes.size())];
    note(w, node_text(*dp, i) + " get table");
    BX_RC_CHECK(bx_node_get_table(dp->nodes[i].handle) && bx_error_code() == 0, "bx_node_get_table failed");
    make_table(*dp, i);
}

// ---------------------------------------------------------------------------
// Triangulation and compilation

// The triangulation methods the engine offers.
const std::vector<int> triangulation_methods{15, 16, 17, 18, 19, 20};

void run_triangulate(world& w)
{
    model_domain& d = any_domain(w);
    const bool possible = d.state == compile_state::built && chance_and_decision_count(d) > 0;
    if (w.chance(0.5)) {
        int method = w.pick(triangulation_methods);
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
    for (size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[w.below(k)]);
    std::vector<bx_node_t> handles;
    for (size_t i : order) handles.push_back(d.nodes[i].handle);
    int expected = possible ? 0 : usage;
    std::string spoiled;
    const double draw = w.random.uniform();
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
    handles.push_back(nullptr);
    note(w, d.name + " triangulate with an order" + spoiled);
    expect_code("bx_domain_triangulate_with_order", bx_domain_triangulate_with_order(d.handle, handles.data()),
                expected);
    if (expected) return;
    d.order = order;
    triangulated(d);
    check_elimination_order(d);
}

void run_compile(world& w)
{
    model_domain& d = any_domain(w);
    note(w, d.name + " compile");
    if (chance_and_decision_count(d) == 0 || d.state == compile_state::compiled) {
        expect_code("bx_domain_compile", bx_domain_compile(d.handle), usage);
        return;
    }
    const bool triangulated_here = d.state == compile_state::built;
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
    if (d.log && log_check_fails(trial)) {
        allowed = {bx_error_invalid_probability_potential};
    } else if (!decision_evidence_valid(trial) || free_will_violated(trial)) {
        allowed = {bx_error_invalid_evidence};
    } else {
        model_domain propagated = trial;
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
    d = trial;
    if (triangulated_here) uncompile(d);
}

void run_uncompile(world& w)
{
    model_domain& d = any_domain(w);
    note(w, d.name + " uncompile");
    expect_code("bx_domain_uncompile", bx_domain_uncompile(d.handle), 0);
    uncompile(d);
}

void run_elimination_order(world& w)
{
    model_domain& d = any_domain(w);
    note(w, d.name + " get elimination order");
    if (d.state != compile_state::built) {
        check_elimination_order(d);
        return;
    }
    bx_node_t* order = bx_domain_get_elimination_order(d.handle);
    if (d.nodes.empty()) {
        BX_RC_CHECK(order && !order[0] && bx_error_code() == 0, d.name << ": empty elimination order");
    } else {
        BX_RC_CHECK(!order && bx_error_code() == usage, d.name << ": an elimination order before triangulation");
    }
}

// ---------------------------------------------------------------------------
// Evidence

void run_enter_finding(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    model_node& n = d.nodes[i];
    const size_t state = w.below(std::max<size_t>(n.states, 1) + (w.chance(0.05) ? 1 : 0));
    number value = finding_value(w);
    if (w.chance(0.04)) value = w.pick(std::vector<number>{number(-0.5), -std::numeric_limits<number>::infinity(),
                                                           std::numeric_limits<number>::quiet_NaN()});
    note(w, text("%s enter finding %g on state %zu", node_text(d, i).c_str(), double(value), state));
    const int result = bx_node_enter_finding(n.handle, state, value);
    if (!is_discrete(n) || state >= n.states || !(value >= 0)) {
        expect_code("bx_node_enter_finding", result, usage);
        return;
    }
    expect_code("bx_node_enter_finding", result, 0);
    if (n.entered.empty()) n.entered.assign(n.states, number(1));
    n.entered[state] = value;
}

void run_select_state(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    model_node& n = d.nodes[i];
    const size_t state = w.below(std::max<size_t>(n.states, 1) + (w.chance(0.05) ? 1 : 0));
    note(w, text("%s select state %zu", node_text(d, i).c_str(), state));
    const int result = bx_node_select_state(n.handle, state);
    if (!is_discrete(n) || state >= n.states) {
        expect_code("bx_node_select_state", result, usage);
        return;
    }
    expect_code("bx_node_select_state", result, 0);
    n.entered.assign(n.states, number(0));
    n.entered[state] = 1;
}

void retract(model_node& n)
{
    if (!n.entered.empty()) n.entered.assign(n.states, number(1));
}

void run_retract(world& w)
{
    if (w.chance(0.2)) {
        model_domain& d = any_domain(w);
        note(w, d.name + " retract findings");
        expect_code("bx_domain_retract_findings", bx_domain_retract_findings(d.handle), 0);
        for (model_node& n : d.nodes) retract(n);
        return;
    }
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    note(w, node_text(d, i) + " retract findings");
    const int result = bx_node_retract_findings(d.nodes[i].handle);
    if (!is_discrete(d.nodes[i])) {
        expect_code("bx_node_retract_findings", result, usage);
        return;
    }
    expect_code("bx_node_retract_findings", result, 0);
    retract(d.nodes[i]);
}

// ---------------------------------------------------------------------------
// Propagation

int draw_equilibrium(world& w)
{
    if (w.chance(0.03)) return w.pick(std::vector<int>{bx_equilibrium_none, 13});
    return w.chance(0.7) ? bx_equilibrium_sum : bx_equilibrium_max;
}

int draw_mode(world& w)
{
    if (w.chance(0.03)) return w.pick(std::vector<int>{19, 22});
    return w.chance(0.7) ? bx_evidence_mode_normal : bx_evidence_mode_fast_retraction;
}

bool valid_arguments(int equilibrium, int mode)
{
    return (equilibrium == bx_equilibrium_sum || equilibrium == bx_equilibrium_max) &&
           (mode == bx_evidence_mode_normal || mode == bx_evidence_mode_fast_retraction);
}

// Carries out a propagation of the given trees (every tree for the domain's
// propagation) in the model, once the engine has answered.
void settle_propagation(model_domain& d, model_domain& trial, const std::vector<size_t>& trees,
                        const std::vector<forecast>& forecasts, int result, int equilibrium, int mode, bool domain)
{
    if (result == 0) {
        for (size_t k = 0; k < trees.size(); ++k)
            if (!forecasts[k].nothing_to_do) record_propagation(trial, trial.trees[trees[k]], equilibrium, mode);
    } else if (domain) {
        for (model_tree& t : trial.trees) reset_tree(trial, t);
    } else {
        reset_tree(trial, trial.trees[trees[0]]);
    }
    d = trial;
}

void run_propagate_domain(world& w)
{
    model_domain& d = any_domain(w);
    const int equilibrium = draw_equilibrium(w), mode = draw_mode(w);
    note(w, text("%s propagate %d %d", d.name.c_str(), equilibrium, mode));
    const int result = bx_domain_propagate(d.handle, bx_equilibrium_t(equilibrium), bx_evidence_mode_t(mode));
    const std::string call = "bx_domain_propagate";
    if (!valid_arguments(equilibrium, mode)) return expect_code(call, result, usage);
    if (d.state != compile_state::compiled) return expect_code(call, result, bx_error_not_compiled);
    const bool sum_normal = equilibrium == bx_equilibrium_sum && mode == bx_evidence_mode_normal;
    if (!sum_normal && !only_discrete_chance_nodes(d)) return expect_code(call, result, usage);
    if (!decision_evidence_valid(d) || free_will_violated(d))
        return expect_code(call, result, bx_error_invalid_evidence);
    model_domain trial = d;
    renew_all_tables(trial);
    std::vector<size_t> all(trial.trees.size());
    std::iota(all.begin(), all.end(), 0);
    std::vector<forecast> forecasts;
    std::set<int> allowed = propagation_outcomes(trial, all, equilibrium, mode, true, &forecasts);
    expect_one_of(call, result, allowed);
    settle_propagation(d, trial, all, forecasts, result, equilibrium, mode, true);
}

void propagate_tree(world& w, bool by_clique)
{
    model_domain& d = triangulated_domain(w);
    const size_t t = w.below(d.trees.size());
    bx_junction_tree_t tree = tree_handle(d, d.trees[t]);
    bx_clique_t clique = nullptr;
    if (by_clique) {
        bx_clique_t* cliques = bx_jt_get_cliques(tree);
        size_t count = 0;
        while (cliques[count]) ++count;
        clique = cliques[w.below(count)];
    }
    const int equilibrium = draw_equilibrium(w), mode = draw_mode(w);
    note(w, text("%s propagate tree %zu%s %d %d", d.name.c_str(), t, by_clique ? " from a clique" : "", equilibrium,
                 mode));
    const int result = by_clique
                           ? bx_clique_propagate(clique, bx_equilibrium_t(equilibrium), bx_evidence_mode_t(mode))
                           : bx_jt_propagate(tree, bx_equilibrium_t(equilibrium), bx_evidence_mode_t(mode));
    const std::string call = by_clique ? "bx_clique_propagate" : "bx_jt_propagate";
    if (!valid_arguments(equilibrium, mode)) return expect_code(call, result, usage);
    bool utilities = false;
    for (const model_node& n : d.nodes) utilities = utilities || !is_discrete(n);
    const bool sum_normal = equilibrium == bx_equilibrium_sum && mode == bx_evidence_mode_normal;
    if (!sum_normal && utilities) return expect_code(call, result, usage);
    if (d.state != compile_state::compiled) return expect_code(call, result, bx_error_not_compiled);
    for (size_t i : d.trees[t].members)
        if (d.nodes[i].category == bx_node_category_decision && !decision_evidence_valid(d.nodes[i]))
            return expect_code(call, result, bx_error_invalid_evidence);
    if (free_will_violated(d, d.trees[t])) return expect_code(call, result, bx_error_invalid_evidence);
    model_domain trial = d;
    renew_tables(trial, trial.trees[t]);
    std::vector<forecast> forecasts;
    std::set<int> allowed = propagation_outcomes(trial, {t}, equilibrium, mode, false, &forecasts);
    expect_one_of(call, result, allowed);
    settle_propagation(d, trial, {t}, forecasts, result, equilibrium, mode, false);
}

void run_propagate_tree(world& w) { propagate_tree(w, false); }
void run_propagate_clique(world& w) { propagate_tree(w, true); }

// The public reset and initialization: every tree that is not a calibrated
// prior is reset; the first failure is reported after all were tried.
void reset_domain(world& w, bool initialize)
{
    model_domain& d = any_domain(w);
    note(w, d.name + (initialize ? " initialize" : " reset inference engine"));
    const int result = initialize ? bx_domain_initialize(d.handle) : bx_domain_reset_inference_engine(d.handle);
    const std::string call = initialize ? "bx_domain_initialize" : "bx_domain_reset_inference_engine";
    if (d.state != compile_state::compiled) return expect_code(call, result, bx_error_not_compiled);
    int expected = 0;
    for (model_tree& t : d.trees) {
        if (!tree_needs_reset(d, t)) continue;
        renew_tables(d, t);
        if (int code = reset_tree(d, t)) expected = code;
    }
    expect_code(call, result, expected);
    if (initialize && expected == 0)
        for (model_node& n : d.nodes) retract(n);
}

void run_reset(world& w) { reset_domain(w, false); }
void run_initialize(world& w) { reset_domain(w, true); }

// ---------------------------------------------------------------------------
// Settings and bad arguments

void run_log_file(world& w)
{
    model_domain& d = any_domain(w);
    FILE* log = d.log ? nullptr : std::fopen("/dev/null", "w");
    note(w, d.name + (log ? " log to /dev/null" : " no log"));
    expect_code("bx_domain_set_log_file", bx_domain_set_log_file(d.handle, log), 0);
    if (d.log) std::fclose(d.log);
    d.log = log;
}

bool ready_threads(world& w) { return w.threads && !w.domains.empty(); }

void run_threads(world& w)
{
    model_domain& d = any_domain(w);
    const size_t level = 1 + w.below(4), grain = w.pick(std::vector<size_t>{1, 2, 16, 10000});
    note(w, text("%s concurrency %zu, grain %zu", d.name.c_str(), level, grain));
    expect_code("bx_domain_set_concurrency_level", bx_domain_set_concurrency_level(d.handle, level), 0);
    expect_code("bx_domain_set_grain_size", bx_domain_set_grain_size(d.handle, grain), 0);
}

// Calls with arguments no call accepts: each fails with usage and changes
// nothing.
void run_bad_arguments(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    const model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " bad arguments");
    switch (w.below(8)) {
    case 0:
        expect_code("bx_domain_propagate(NULL)",
                    bx_domain_propagate(nullptr, bx_equilibrium_sum, bx_evidence_mode_normal), usage);
        break;
    case 1:
        BX_RC_CHECK(bx_node_get_belief(n.handle, n.states) == -1 && bx_error_code() == usage,
                    "a belief of a state past the last");
        break;
    case 2:
        expect_code("bx_node_add_parent(NULL)", bx_node_add_parent(n.handle, nullptr), usage);
        break;
    case 3:
        expect_code("bx_domain_compile(NULL)", bx_domain_compile(nullptr), usage);
        break;
    case 4:
        expect_code("bx_jt_propagate(NULL)", bx_jt_propagate(nullptr, bx_equilibrium_sum, bx_evidence_mode_normal),
                    usage);
        break;
    case 5:
        expect_code("bx_node_select_state(NULL)", bx_node_select_state(nullptr, 0), usage);
        break;
    case 6:
        expect_code("bx_domain_set_concurrency_level(0)", bx_domain_set_concurrency_level(d.handle, 0), usage);
        break;
    case 7:
        BX_RC_CHECK(bx_node_get_expected_utility(n.handle, n.states + 1) == -1 && bx_error_code() == usage,
                    "an expected utility of a state past the last");
        break;
    }
}

bool ready_triangulated(world& w) { return has_triangulated(w); }
bool ready_has_nodes(world& w) { return has_nodes(w); }

// The models of the world, for the failure report: per node its parents,
// table and findings, per tree its state.
std::string describe(const world& w)
{
    std::ostringstream out;
    out.precision(17);
    for (const auto& d : w.domains) {
        out << d->name << ", " << (d->state == compile_state::compiled       ? "compiled"
                                   : d->state == compile_state::triangulated ? "triangulated"
                                                                             : "built")
            << ":\n";
        for (size_t i = 0; i < d->nodes.size(); ++i) {
            const model_node& n = d->nodes[i];
            out << "  n" << i << " category " << n.category << ", " << n.states << " states, parents";
            for (size_t p : n.parents) out << " n" << p;
            out << "\n    table";
            for (number entry : n.table) out << " " << entry;
            out << "\n    entered";
            for (number f : n.entered) out << " " << f;
            out << "; propagated";
            for (number f : n.propagated) out << " " << f;
            out << "\n";
        }
        for (size_t t = 0; t < d->trees.size(); ++t) {
            out << "  tree " << t << ": equilibrium " << d->trees[t].equilibrium << ", mode " << d->trees[t].mode
                << (d->trees[t].tables_changed ? ", tables changed" : "") << ", members";
            for (size_t i : d->trees[t].members) out << " n" << i;
            out << "\n";
        }
    }
    return out.str();
}

}  // namespace

const std::vector<operation>& operation_table()
{
    static const std::vector<operation> table{
        {"new domain", 2, ready_new_domain, run_new_domain},
        {"delete domain", 1, ready_any_domain, run_delete_domain},
        {"new node", 6, ready_new_node, run_new_node},
        {"delete node", 2, ready_has_nodes, run_delete_node},
        {"set number of states", 2, ready_has_nodes, run_set_states},
        {"add parent", 6, ready_has_nodes, run_add_parent},
        {"remove parent", 2, ready_has_parents, run_remove_parent},
        {"switch parent", 1, ready_has_parents, run_switch_parent},
        {"write table", 6, ready_has_nodes, run_write_table},
        {"get table", 1, ready_without_table, run_get_table},
        {"triangulate", 3, ready_any_domain, run_triangulate},
        {"compile", 8, ready_any_domain, run_compile},
        {"uncompile", 1, ready_any_domain, run_uncompile},
        {"elimination order", 1, ready_any_domain, run_elimination_order},
        {"enter finding", 16, ready_has_nodes, run_enter_finding},
        {"select state", 8, ready_has_nodes, run_select_state},
        {"retract findings", 8, ready_has_nodes, run_retract},
        {"propagate domain", 18, ready_any_domain, run_propagate_domain},
        {"propagate tree", 5, ready_triangulated, run_propagate_tree},
        {"propagate from a clique", 3, ready_triangulated, run_propagate_clique},
        {"reset inference engine", 2, ready_any_domain, run_reset},
        {"initialize", 1, ready_any_domain, run_initialize},
        {"log file", 1, ready_any_domain, run_log_file},
        {"worker threads", 1, ready_threads, run_threads},
        {"bad arguments", 2, ready_has_nodes, run_bad_arguments},
    };
    return table;
}

void run_sequence(uint64_t seed, size_t calls)
{
    world w(seed);
    w.threads = w.chance(0.3);
    const auto& table = operation_table();
    while (w.calls < calls) {
        std::vector<const operation*> ready;
        int total = 0;
        for (const operation& op : table)
            if (op.ready(w)) {
                ready.push_back(&op);
                total += op.weight;
            }
        int draw = int(w.below(size_t(total)));
        const operation* chosen = ready.back();
        for (const operation* op : ready) {
            if (draw < op->weight) {
                chosen = op;
                break;
            }
            draw -= op->weight;
        }
        try {
            chosen->run(w);
            check_world(w);
        } catch (sequence_failure& failure) {
            std::string report = failure.message + "\nlatest calls:\n";
            for (const std::string& call : w.trail) report += "  " + call + "\n";
            throw sequence_failure{report + describe(w)};
        }
    }
}

}  // namespace bx::test::random_calls
