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
#include <tuple>

#include <unistd.h>

#include "inference/inference.h"
#include "learning/structure.h"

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
            imprecise = imprecise || (f.nothing_to_do ? numbers_imprecise(d, d.trees[t], propagated_findings(d))
                                                      : numbers_imprecise(d, d.trees[t], entered_findings(d), mode));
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
    d->name = "D";
    d->name += std::to_string(++w.domains_made);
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
    n.cases.assign(d.case_counts.size(), case_missing);
    d.nodes.push_back(n);
    uncompile(d);
    forget_log_likelihood(d);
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
    forget_log_likelihood(d);  // a triangulation may start by uncompiling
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
    forget_log_likelihood(d);  // a failed compilation uncompiles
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
    if (d.compressed && mode == bx_evidence_mode_fast_retraction) return expect_code(call, result, bx_error_compressed);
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
    if (d.compressed && mode == bx_evidence_mode_fast_retraction) return expect_code(call, result, bx_error_compressed);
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

// ---------------------------------------------------------------------------
// Node cloning and edge reversal

bool same_number(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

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

// The joint of the chance nodes given the decisions, by configuration of all
// chance and decision nodes, from column-normalized tables (uniform where a
// node has none).
std::vector<long double> chance_joint(const model_domain& d)
{
    std::vector<size_t> discrete;
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (is_discrete(d.nodes[i])) discrete.push_back(i);
    std::vector<std::vector<long double>> tables(d.nodes.size());
    for (size_t i : discrete) {
        if (d.nodes[i].category != bx_node_category_chance) continue;
        const model_node& n = d.nodes[i];
        std::vector<long double> t(table_size(d, i), 1.0L);
        if (n.has_table) t.assign(n.table.begin(), n.table.end());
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
        size_t rest = config;
        for (size_t i : discrete) {
            state[i] = rest % d.nodes[i].states;
            rest /= d.nodes[i].states;
        }
        long double p = 1;
        for (size_t i : discrete) {
            if (tables[i].empty()) continue;
            size_t index = 0;
            for (size_t k : table_nodes(d, i)) index = index * d.nodes[k].states + state[k];
            p *= tables[i][index];
        }
        joint.push_back(p);
    }
    return joint;
}

// Reads a node's parents and table from the engine into the model.
void read_node(model_domain& d, size_t i)
{
    model_node& n = d.nodes[i];
    n.parents.clear();
    for (bx_node_t* p = bx_node_get_parents(n.handle); *p; ++p) n.parents.push_back(node_index(d, *p));
    bx_table_t table = bx_node_get_table(n.handle);
    BX_RC_CHECK(table, node_text(d, i) + ": no table");
    const number* data = bx_table_get_data(table);
    n.table.assign(data, data + bx_table_get_size(table));
    n.has_table = true;
}

bool table_is_plain(const model_domain& d, size_t i)
{
    const model_node& n = d.nodes[i];
    if (!n.has_table) return true;
    for (number entry : n.table)
        if (!(entry == 0 || (entry >= 1e-6 && entry <= 1e6))) return false;
    return table_is_valid(d, i);
}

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
    const int result = forward ? bx_node_reverse_edge(d.nodes[x].handle, d.nodes[y].handle)
                               : bx_node_reverse_edge(d.nodes[y].handle, d.nodes[x].handle);
    // Another path from x to y: one through a child of x other than y.
    bool cycle = false;
    for (size_t c : children(d, x))
        if (c != y && path_exists(d, c, y)) cycle = true;
    const bool valid = table_is_valid(d, x) && table_is_valid(d, y);
    const bool plain = table_is_plain(d, x) && table_is_plain(d, y);
    std::set<int> allowed;
    if (cycle) allowed.insert(bx_error_cyclic_network);
    if (!valid) allowed.insert(bx_error_invalid_probability_potential);
    if (!cycle && valid) {
        allowed.insert(0);
        if (!plain) allowed.insert({bx_error_rounding, bx_error_overflow, bx_error_invalid_probability_potential});
    }
    if (expect_one_of("bx_node_reverse_edge", result, allowed) != 0) return;
    std::set<size_t> px(d.nodes[x].parents.begin(), d.nodes[x].parents.end());
    std::set<size_t> py(d.nodes[y].parents.begin(), d.nodes[y].parents.end());
    py.erase(x);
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
    std::set<size_t> want_y = px, want_x = px;
    want_y.insert(py.begin(), py.end());
    want_x.insert(py.begin(), py.end());
    want_x.insert(y);
    BX_RC_CHECK(std::set<size_t>(d.nodes[y].parents.begin(), d.nodes[y].parents.end()) == want_y,
                node_text(d, y) << ": parents after reversal");
    BX_RC_CHECK(std::set<size_t>(d.nodes[x].parents.begin(), d.nodes[x].parents.end()) == want_x,
                node_text(d, x) << ": parents after reversal");
    BX_RC_CHECK(d.nodes[x].parents.size() == want_x.size() && d.nodes[y].parents.size() == want_y.size(),
                "a parent twice after reversal");
    // The joint is compared where every table of a chance node is plain.
    for (size_t k = 0; k < d.nodes.size(); ++k)
        if (d.nodes[k].category == bx_node_category_chance && !table_is_plain(d, k)) return;
    const std::vector<long double> after = chance_joint(d);
    const double tolerance = single_precision ? 1e-5 : 1e-12;
    for (size_t c = 0; c < before.size(); ++c)
        BX_RC_CHECK(std::fabs(double(before[c] - after[c])) <= tolerance,
                    d.name << ": the joint changed by reversal at configuration " << c << ": " << double(before[c])
                           << " then " << double(after[c]));
}

// ---------------------------------------------------------------------------
// Case data

void append_cases(model_domain& d, size_t count)
{
    d.case_counts.resize(d.case_counts.size() + count, number(1));
    for (model_node& n : d.nodes) n.cases.resize(d.case_counts.size(), case_missing);
}

void run_case_data(world& w)
{
    model_domain& d = any_domain(w);
    const size_t count = d.case_counts.size();
    const size_t index = w.below(count + 1);  // sometimes one past the last
    const bool bad_index = index == count;
    forget_log_likelihood(d);
    switch (w.below(7)) {
    case 0: {
        const size_t n = w.below(6);
        note(w, text("%s set number of cases %zu", d.name.c_str(), n));
        expect_code("bx_domain_set_number_of_cases", bx_domain_set_number_of_cases(d.handle, n), 0);
        d.case_counts.resize(n, number(1));
        for (model_node& node : d.nodes) node.cases.resize(n, case_missing);
        break;
    }
    case 1: {
        note(w, d.name + " new case");
        const size_t got = bx_domain_new_case(d.handle);
        BX_RC_CHECK(got == count && bx_error_code() == 0, "bx_domain_new_case returned " << got);
        append_cases(d, 1);
        break;
    }
    case 2: {
        const double draw = w.random.uniform();
        const number value = draw < 0.1 ? number(-1) : draw < 0.15 ? std::numeric_limits<number>::quiet_NaN()
                             : draw < 0.3 ? number(0) : number(std::round(w.random.uniform() * 40) / 8);
        note(w, text("%s set count of case %zu to %g", d.name.c_str(), index, double(value)));
        const int result = bx_domain_set_case_count(d.handle, index, value);
        if (bad_index || !(value >= 0)) return expect_code("bx_domain_set_case_count", result, usage);
        expect_code("bx_domain_set_case_count", result, 0);
        d.case_counts[index] = value;
        break;
    }
    case 3: {
        if (d.nodes.empty()) return;
        const size_t i = w.below(d.nodes.size());
        model_node& n = d.nodes[i];
        const size_t state = w.below(std::max<size_t>(n.states, 1) + (w.chance(0.1) ? 1 : 0));
        note(w, text("%s set state %zu in case %zu", node_text(d, i).c_str(), state, index));
        const int result = bx_node_set_case_state(n.handle, index, state);
        if (!is_discrete(n) || bad_index || state >= n.states) return expect_code("bx_node_set_case_state", result, usage);
        expect_code("bx_node_set_case_state", result, 0);
        n.cases[index] = state;
        break;
    }
    case 4: {
        if (d.nodes.empty()) return;
        const size_t i = w.below(d.nodes.size());
        model_node& n = d.nodes[i];
        note(w, text("%s unset case %zu", node_text(d, i).c_str(), index));
        const int result = bx_node_unset_case(n.handle, index);
        if (!is_discrete(n) || bad_index) return expect_code("bx_node_unset_case", result, usage);
        expect_code("bx_node_unset_case", result, 0);
        n.cases[index] = case_missing;
        break;
    }
    case 5: {
        note(w, text("%s enter case %zu", d.name.c_str(), index));
        const int result = bx_domain_enter_case(d.handle, index);
        if (bad_index) return expect_code("bx_domain_enter_case", result, usage);
        expect_code("bx_domain_enter_case", result, 0);
        for (model_node& n : d.nodes) {
            if (!is_discrete(n)) continue;
            if (n.cases[index] < n.states) {
                n.entered.assign(n.states, number(0));
                n.entered[n.cases[index]] = 1;
            } else if (!n.entered.empty()) {
                n.entered.assign(n.states, number(1));
            }
        }
        break;
    }
    case 6: {
        // Values belong to continuous nodes only.
        if (d.nodes.empty() || count == 0) return;
        const size_t i = w.below(d.nodes.size());
        note(w, node_text(d, i) + " set and get a case value");
        expect_code("bx_node_set_case_value", bx_node_set_case_value(d.nodes[i].handle, 0, 1.5), usage);
        BX_RC_CHECK(bx_node_get_case_value(d.nodes[i].handle, 0) == -1 && bx_error_code() == usage,
                    "a case value of a discrete node");
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// Structure learning

// Makes a domain of discrete chance nodes learnable: its links go, and its
// cases are redrawn so that neighbours in the node list often agree.
void prepare_for_learning(world& w, model_domain& d)
{
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (d.nodes[i].category != bx_node_category_chance || !is_discrete(d.nodes[i])) return;
    note(w, d.name + " drop links and draw cases for learning");
    for (size_t i = 0; i < d.nodes.size(); ++i)
        while (!d.nodes[i].parents.empty()) {
            const size_t parent = d.nodes[i].parents.front();
            expect_code("bx_node_remove_parent", bx_node_remove_parent(d.nodes[i].handle, d.nodes[parent].handle), 0);
            remove_parent(d, i, parent, 0);
        }
    const size_t count = 20 + w.below(60);
    forget_log_likelihood(d);
    expect_code("bx_domain_set_number_of_cases", bx_domain_set_number_of_cases(d.handle, 0), 0);
    expect_code("bx_domain_set_number_of_cases", bx_domain_set_number_of_cases(d.handle, count), 0);
    d.case_counts.assign(count, number(1));
    for (model_node& n : d.nodes) n.cases.assign(count, case_missing);
    for (size_t c = 0; c < count; ++c) {
        size_t previous = w.below(3);
        for (model_node& n : d.nodes) {
            if (w.chance(0.03)) continue;   // a missing value
            const size_t state = (w.chance(0.7) ? previous : w.below(3)) % n.states;
            expect_code("bx_node_set_case_state", bx_node_set_case_state(n.handle, c, state), 0);
            n.cases[c] = state;
            previous = state;
        }
    }
}

void run_structure_learning(world& w)
{
    model_domain& d = any_domain(w);
    if (!can_learn_structure(d) && w.chance(0.5)) prepare_for_learning(w, d);
    switch (w.below(6)) {
    case 0: {
        note(w, d.name + " learn structure (PC)");
        const int result = bx_domain_learn_structure(d.handle);
        if (!can_learn_structure(d)) return expect_code("bx_domain_learn_structure", result, usage);
        expect_code("bx_domain_learn_structure", result, 0);
        adopt_learned_links(w, d);
        break;
    }
    case 1: {
        if (d.nodes.empty()) return;
        const size_t root = w.below(d.nodes.size());
        const bool with_target = w.chance(0.5);
        const size_t target = w.below(d.nodes.size());
        bx_node_t target_handle = with_target ? d.nodes[target].handle : nullptr;
        note(w, text("%s learn Chow-Liu tree from n%zu", d.name.c_str(), root) +
                    (with_target ? text(" with target n%zu", target) : std::string()));
        const int result = bx_domain_learn_chow_liu_tree(d.handle, d.nodes[root].handle, target_handle);
        if (!can_learn_structure(d) || (with_target && (target == root || !_bx_node_is_testable(target_handle))))
            return expect_code("bx_domain_learn_chow_liu_tree", result, usage);
        expect_code("bx_domain_learn_chow_liu_tree", result, 0);
        adopt_learned_links(w, d);
        break;
    }
    case 2: {
        if (d.nodes.size() < 2) return;
        const size_t a = w.below(d.nodes.size()), b = w.below(d.nodes.size());
        const unsigned code = unsigned(bx_edge_constraint_none + w.below(8));
        note(w, text("%s constrain n%zu - n%zu with %u", d.name.c_str(), a, b, code));
        const int result = bx_node_set_edge_constraint(d.nodes[a].handle, d.nodes[b].handle, bx_edge_constraint_t(code));
        if (a == b || code == bx_edge_constraint_error) return expect_code("bx_node_set_edge_constraint", result, usage);
        expect_code("bx_node_set_edge_constraint", result, 0);
        const unsigned seen = bx_node_get_edge_constraint(d.nodes[b].handle, d.nodes[a].handle);
        unsigned mirror = code;
        switch (code) {
        case bx_edge_constraint_forward_edge_required: mirror = bx_edge_constraint_backward_edge_required; break;
        case bx_edge_constraint_backward_edge_required: mirror = bx_edge_constraint_forward_edge_required; break;
        case bx_edge_constraint_forward_edge_forbidden: mirror = bx_edge_constraint_backward_edge_forbidden; break;
        case bx_edge_constraint_backward_edge_forbidden: mirror = bx_edge_constraint_forward_edge_forbidden; break;
        }
        BX_RC_CHECK(seen == mirror, "the mirrored constraint reads " << seen);
        break;
    }
    case 3: {
        const double alpha = w.chance(0.2) ? double(w.below(2)) : 0.001 + 0.3 * w.random.uniform();
        note(w, text("%s set significance level %g", d.name.c_str(), alpha));
        const int result = bx_domain_set_significance_level(d.handle, alpha);
        if (!(alpha > 0 && alpha < 1)) return expect_code("bx_domain_set_significance_level", result, usage);
        expect_code("bx_domain_set_significance_level", result, 0);
        BX_RC_CHECK(bx_domain_get_significance_level(d.handle) == alpha, "the significance level was not kept");
        break;
    }
    default: {
        if (d.nodes.size() < 2) return;
        const size_t a = w.below(d.nodes.size()), b = w.below(d.nodes.size());
        note(w, text("%s data independency of n%zu and n%zu", d.name.c_str(), a, b));
        const double p = bx_node_get_data_independency(d.nodes[a].handle, d.nodes[b].handle);
        if (a == b || !d.handle->test_results) {
            BX_RC_CHECK(p == -1.0 && bx_error_code() == usage, "bx_node_get_data_independency gave " << p);
        } else {
            BX_RC_CHECK(p >= 0.0 && p <= 1.0 && bx_error_code() == 0, "bx_node_get_data_independency gave " << p);
        }
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// Case and data files

std::string scratch_file(const char* suffix)
{
    std::string file = "/tmp/bx_random_calls_";
    file += std::to_string(::getpid());
    file += suffix;
    return file;
}

// The text of a file (for a failure report), removing the file.
std::string take_file(const std::string& file)
{
    std::string content;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) content.append(buffer, got);
        std::fclose(f);
    }
    std::remove(file.c_str());
    return content;
}

void run_case_file(world& w)
{
    model_domain& d = any_domain(w);
    const std::string file = scratch_file(".case");
    if (w.chance(0.1)) {
        note(w, d.name + " parse a missing case file");
        std::remove(file.c_str());
        // A file that does not open fails before the evidence is retracted.
        expect_code("bx_domain_parse_case", bx_domain_parse_case(d.handle, file.c_str(), nullptr, nullptr), bx_error_io);
        return;
    }
    // An infinite finding has no text that reads back: the save is refused
    // before the file is made, and the evidence stays.
    bool infinite = false;
    for (const model_node& n : d.nodes)
        for (number f : n.entered) infinite = infinite || std::isinf(f);
    std::remove(file.c_str());
    note(w, d.name + " save case, parse it back");
    const int saved = bx_domain_save_case(d.handle, file.c_str());
    if (infinite) {
        expect_code("bx_domain_save_case", saved, usage);
        BX_RC_CHECK(access(file.c_str(), F_OK) != 0, d.name << ": a refused case file was made");
        return;
    }
    expect_code("bx_domain_save_case", saved, 0);
    const int result = bx_domain_parse_case(d.handle, file.c_str(), nullptr, nullptr);
    const std::string content = take_file(file);
    std::string call = "bx_domain_parse_case of\n";
    call += content;
    expect_code(call, result, 0);
}

void run_data_file(world& w)
{
    model_domain& d = any_domain(w);
    std::vector<size_t> listed;
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (is_discrete(d.nodes[i]) && w.chance(0.8)) listed.push_back(i);
    std::vector<bx_node_t> nodes;
    for (size_t i : listed) nodes.push_back(d.nodes[i].handle);
    bool utility = false;
    if (!nodes.empty() && w.chance(0.05))
        for (size_t i = 0; i < d.nodes.size(); ++i)
            if (!is_discrete(d.nodes[i])) {
                nodes.push_back(d.nodes[i].handle);
                utility = true;
            }
    nodes.push_back(nullptr);
    const int counts = w.chance(0.7) ? 1 : 0;
    const char* separator = w.pick(std::vector<const char*>{" ", "\t", ", "});
    const char* missing = w.pick(std::vector<const char*>{"*", "?"});
    const std::string file = scratch_file(".dat");
    note(w, text("%s save %zu cases of %zu nodes (counts %d), parse them back", d.name.c_str(), d.case_counts.size(),
                 nodes.size() - 1, counts));
    const int result = bx_domain_save_cases(d.handle, file.c_str(), nodes.data(), nullptr, counts, separator, missing);
    bool whole = true;
    for (number c : d.case_counts) whole = whole && c == std::floor(c);
    if (listed.empty() || utility || (!counts && !whole)) {
        std::remove(file.c_str());
        return expect_code("bx_domain_save_cases", result, usage);
    }
    expect_code("bx_domain_save_cases", result, 0);
    const int parsed = bx_domain_parse_cases(d.handle, file.c_str(), nullptr, nullptr);
    const std::string content = take_file(file);
    std::string call = "bx_domain_parse_cases of\n";
    call += content;
    expect_code(call, parsed, 0);
    // The cases come back after the present ones: the listed nodes' states,
    // the others missing; without counts each case as often as its count.
    const size_t count = d.case_counts.size();
    std::vector<size_t> sources;
    std::vector<number> new_counts;
    for (size_t c = 0; c < count; ++c) {
        if (counts) {
            sources.push_back(c);
            new_counts.push_back(d.case_counts[c]);
        } else {
            for (size_t k = 0; k < size_t(d.case_counts[c]); ++k) {
                sources.push_back(c);
                new_counts.push_back(number(1));
            }
        }
    }
    d.case_counts.insert(d.case_counts.end(), new_counts.begin(), new_counts.end());
    forget_log_likelihood(d);
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        model_node& n = d.nodes[i];
        const bool in_list = std::find(listed.begin(), listed.end(), i) != listed.end();
        for (size_t source : sources)
            n.cases.push_back(in_list && n.cases[source] < n.states ? n.cases[source] : case_missing);
    }
}

// ---------------------------------------------------------------------------
// Analysis: oracle helpers

// Tables with entries far from the ordinary ones (or not numbers).
bool extreme_tables(const model_domain&, const model_tree& t)
{
    if (t.tables.empty()) return true;  // none taken yet
    for (size_t i : t.members)
        for (number entry : t.tables[i])
            if (!(entry == 0 || (entry >= 1e-6 && entry <= 1e6))) return true;
    return false;
}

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

constexpr double analysis_tolerance = single_precision ? 2e-3 : 1e-8;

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

void run_compress(world& w)
{
    model_domain& d = any_domain(w);
    if (w.chance(0.2)) {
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
                        d.name << ": approximation constant " << constant);
        } else {
            BX_RC_CHECK(constant == -1 && bx_error_code() == bx_error_not_compiled, d.name << ": approximation constant");
        }
        return;
    }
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

// ---------------------------------------------------------------------------
// Policies, requisite parents, table generation, convolution

void run_requisite_parents(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    const model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " requisite parents");
    bx_node_t* parents = bx_node_get_requisite_parents(n.handle);
    if (n.category != bx_node_category_decision) {
        BX_RC_CHECK(!parents && bx_error_code() == usage, "requisite parents of a node that is no decision");
        return;
    }
    BX_RC_CHECK(parents && bx_error_code() == 0, "bx_node_get_requisite_parents failed");
    bool utility_descendant = false;
    for (size_t k = 0; k < d.nodes.size(); ++k)
        if (!is_discrete(d.nodes[k]) && path_exists(d, i, k)) utility_descendant = true;
    size_t count = 0;
    for (; parents[count]; ++count) {
        const size_t k = node_index(d, parents[count]);
        BX_RC_CHECK(std::find(n.parents.begin(), n.parents.end(), k) != n.parents.end(),
                    node_text(d, i) << ": a requisite parent that is no parent");
    }
    BX_RC_CHECK(utility_descendant || count == 0, node_text(d, i) << ": requisite parents without utility descendants");
}

void run_generate_tables(world& w)
{
    model_domain& d = any_domain(w);
    if (!d.nodes.empty() && w.chance(0.5)) {
        const size_t i = w.below(d.nodes.size());
        note(w, node_text(d, i) + " generate table (no model)");
        expect_code("bx_node_generate_table", bx_node_generate_table(d.nodes[i].handle), usage);
        return;
    }
    note(w, d.name + " generate tables (no models)");
    expect_code("bx_domain_generate_tables", bx_domain_generate_tables(d.handle), 0);
}

void run_update_policies(world& w)
{
    model_domain& d = any_domain(w);
    bool utilities = false, ready = d.state == compile_state::compiled, comparable = true;
    for (const model_node& n : d.nodes) utilities = utilities || !is_discrete(n);
    for (const model_tree& t : d.trees) {
        // Sum-normal with nothing to propagate; propagated evidence stays.
        ready = ready && tree_sum_normal(d, t) && !t.tables_changed;
        for (size_t k : t.members) ready = ready && !evidence_to_propagate(d.nodes[k]);
        comparable = comparable && ready && !numbers_imprecise(d, t, propagated_findings(d)) && !extreme_tables(d, t);
        for (size_t k : t.members)
            for (number f : d.nodes[k].propagated)
                if (f != 0 && !(f >= ordinary_finding_low && f <= ordinary_finding_high)) comparable = false;
    }
    const double before = ready && utilities ? bx_domain_get_expected_utility(d.handle) : 0;
    note(w, d.name + " update policies");
    const int result = bx_domain_update_policies(d.handle);
    const std::string call = "bx_domain_update_policies";
    if (d.state != compile_state::compiled)
        return expect_code(call, result, bx_error_not_compiled);
    if (!ready) return expect_code(call, result, usage);
    if (!utilities) return expect_code(call, result, 0);
    if (!comparable) {
        // Extreme numbers: a failure resets the failing tree; the model
        // cannot say which, so such domains leave the sequence here.
        if (expect_one_of(call, result, {0, bx_error_inconsistency_or_underflow, bx_error_overflow}) != 0) {
            note(w, d.name + " delete (after a failed policy update)");
            expect_code("bx_domain_delete", bx_domain_delete(d.handle), 0);
            if (d.log) std::fclose(d.log);
            for (size_t k = 0; k < w.domains.size(); ++k)
                if (w.domains[k].get() == &d) w.domains.erase(w.domains.begin() + ptrdiff_t(k));
            return;
        }
    }
    if (comparable) expect_code(call, result, 0);
    // The new policies are the decisions' tables; the trees were propagated
    // with them.
    for (size_t k = 0; k < d.nodes.size(); ++k) {
        if (d.nodes[k].category != bx_node_category_decision) continue;
        read_node(d, k);
        for (model_tree& t : d.trees) t.tables[k] = d.nodes[k].table;
    }
    const double after = bx_domain_get_expected_utility(d.handle);
    BX_RC_CHECK(bx_error_code() == 0 && after >= before - analysis_tolerance * (1 + std::fabs(before)),
                d.name << ": the expected utility fell from " << before << " to " << after << " by updating policies");
}


// Saved clique potentials: later resets copy them back (or refresh them
// where the tables changed), which the beliefs after every call check.
void run_save_to_memory(world& w)
{
    model_domain& d = any_domain(w);
    if (w.chance(0.3)) {
        note(w, d.name + " reclaim memory tables");
        expect_code("bx_domain_reclaim_memory_tables", bx_domain_reclaim_memory_tables(d.handle), 0);
        return;
    }
    note(w, d.name + " save to memory");
    const int result = bx_domain_save_to_memory(d.handle);
    const std::string call = "bx_domain_save_to_memory";
    std::set<int> refusals;
    for (const model_node& n : d.nodes)
        if (n.category == bx_node_category_decision) refusals.insert(usage);
    if (d.state != compile_state::compiled) {
        refusals.insert(bx_error_not_compiled);
    } else {
        for (const model_tree& t : d.trees) {
            if (!tree_sum_normal(d, t)) refusals.insert(usage);
            for (size_t i : t.members)
                if (evidence_propagated(d.nodes[i])) refusals.insert(usage);
        }
    }
    if (!refusals.empty()) return expect_one_of(call, result, refusals), void();
    expect_code(call, result, 0);
}

// Queries of continuous nodes asked of discrete and utility nodes.
void run_continuous_queries(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    const model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " queries of a continuous node");
    BX_RC_CHECK(!bx_node_get_distribution(n.handle) && bx_error_code() == usage,
                node_text(d, i) << ": a distribution of a node that is not continuous");
    if (n.has_table) {
        BX_RC_CHECK(bx_table_compute_density(bx_node_get_table(n.handle), 0.5) == -1 && bx_error_code() == usage,
                    node_text(d, i) << ": a density of a table without continuous nodes");
    }
    BX_RC_CHECK(bx_node_get_sampled_value(n.handle) == -1 && bx_error_code() != 0,
                node_text(d, i) << ": a sampled value of a node that is not continuous");
}

// ---------------------------------------------------------------------------
// Experience tables, EM learning and the log-likelihood

void run_experience_table(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " get experience table");
    bx_table_t table = bx_node_get_experience_table(n.handle);
    if (n.category != bx_node_category_chance) {
        BX_RC_CHECK(!table && bx_error_code() == usage, node_text(d, i) << ": an experience table of a node that is no chance node");
        return;
    }
    BX_RC_CHECK(table && bx_error_code() == 0, "bx_node_get_experience_table failed with " << bx_error_code());
    if (!n.has_table) make_table(d, i);
    if (!n.has_experience) make_experience(d, i);
    if (w.chance(0.1)) {
        note(w, node_text(d, i) + " delete experience table");
        expect_code("bx_table_delete", bx_table_delete(table), 0);
        n.has_experience = false;
        n.experience.clear();
        return;
    }
    // Counts: excluded (negative), none, or a weight of the distribution.
    note(w, node_text(d, i) + " write experience counts");
    number* data = bx_table_get_data(table);
    BX_RC_CHECK(data && bx_error_code() == 0, "bx_table_get_data failed");
    for (size_t e = 0; e < n.experience.size(); ++e)
        data[e] = n.experience[e] = number(w.pick(std::vector<double>{-1, 0, 0, 0, 1, 2.5, 10}));
}

double case_weight(const model_domain& d)
{
    double sum = 0;
    for (number c : d.case_counts) sum += c;
    return sum;
}

// The log-likelihood of the cases by enumeration, under the node tables
// normalized column by column: false when a table cannot be normalized, the
// domain has other than chance nodes or a normalized entry is extreme (then
// the engine's numbers are not held to it). Cases of probability 0 (of a
// positive count) are counted in *impossible.
bool oracle_log_likelihood(const model_domain& d, long double* log_likelihood, size_t* impossible)
{
    *log_likelihood = 0;
    *impossible = 0;
    if (!only_discrete_chance_nodes(d)) return false;
    model_domain trial = d;
    for (size_t i = 0; i < trial.nodes.size(); ++i) {
        if (!trial.nodes[i].has_table) make_table(trial, i);
        if (!table_is_valid(trial, i)) return false;
        normalize_table(trial, i);
        for (number entry : trial.nodes[i].table)
            if (entry != 0 && entry < 1e-6) return false;
    }
    make_trees(trial);
    for (model_tree& t : trial.trees)
        for (const model_node& n : trial.nodes) t.tables.push_back(n.table);
    for (size_t c = 0; c < trial.case_counts.size(); ++c) {
        if (!(trial.case_counts[c] > 0)) continue;
        std::vector<std::vector<number>> findings(trial.nodes.size());
        for (size_t i = 0; i < trial.nodes.size(); ++i) {
            const model_node& n = trial.nodes[i];
            if (n.cases[c] >= n.states) continue;
            findings[i].assign(n.states, number(0));
            findings[i][n.cases[c]] = 1;
        }
        long double p = 1;
        for (const model_tree& t : trial.trees) p *= enumerate_tree(trial, t, findings).evidence_probability;
        if (p > 0) *log_likelihood += (long double)trial.case_counts[c] * std::log(p);
        else ++*impossible;
    }
    return true;
}

// The number of free parameters of the chance nodes.
double free_parameters(const model_domain& d)
{
    double k = 0;
    for (const model_node& n : d.nodes) {
        if (n.category != bx_node_category_chance) continue;
        double configurations = 1;
        for (size_t p : n.parents) configurations *= double(d.nodes[p].states);
        k += configurations * double(n.states - 1);
    }
    return k;
}

// The codes an E-step over the cases may end in, from a compiled domain
// with nothing to propagate.
std::set<int> e_step_outcomes(const model_domain& d, bool* comparable, long double* want)
{
    size_t impossible = 0;
    *comparable = oracle_log_likelihood(d, want, &impossible);
    if (!*comparable)
        return {0, bx_error_inconsistency_or_underflow, bx_error_overflow, bx_error_invalid_evidence};
    if (impossible) return {bx_error_inconsistency_or_underflow};
    return {0};
}

// Initialization in the model: every tree reset to the prior (its changed
// tables renewed), then every finding retracted. Returns the reset's code.
int initialize_model(model_domain& d)
{
    int code = 0;
    for (model_tree& t : d.trees) {
        if (!tree_needs_reset(d, t)) continue;
        renew_tables(d, t);
        if (int failure = reset_tree(d, t)) code = failure;
    }
    if (code == 0)
        for (model_node& n : d.nodes) retract(n);
    return code;
}

// After a call that may or may not have initialized the domain (the
// log-likelihood taken from the engine's cache, or computed again): the
// model takes the state the engine shows. Returns whether it initialized.
bool settle_initialization(world& w, model_domain& d)
{
    model_domain initialized = d;
    initialize_model(initialized);
    try {
        check_domain(w, initialized);
    } catch (const sequence_failure&) {
        check_domain(w, d);
        return false;
    }
    d = initialized;
    return true;
}

// Every propagation of an E-step after an M-step normalizes the tables of
// the changed trees once more, which may move a normalized entry by a
// rounding; the model takes those tables from the engine once they agree
// within a few roundings.
void take_normalized_tables(model_domain& d)
{
    constexpr double rounding = 8 * std::numeric_limits<number>::epsilon();
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        model_node& n = d.nodes[i];
        if (!is_discrete(n) || !n.has_table) continue;
        bx_table_t table = bx_node_get_table(n.handle);
        const number* data = bx_table_get_data(table);
        BX_RC_CHECK(data && bx_table_get_size(table) == n.table.size(), node_text(d, i) << ": table size after learning");
        for (size_t e = 0; e < n.table.size(); ++e) {
            BX_RC_CHECK(same_number(data[e], n.table[e]) || std::fabs(data[e] - n.table[e]) <= rounding,
                        node_text(d, i) << ": table entry " << e << " is " << data[e] << ", the model has " << n.table[e]);
            n.table[e] = data[e];
        }
        for (model_tree& t : d.trees)
            if (i < t.tables.size()) t.tables[i] = n.table;
    }
}

// A failed E-step leaves the last incomplete case's evidence behind:
// initialization takes it away.
void initialize_after_failure(world& w, model_domain& d)
{
    note(w, d.name + " initialize (after a failed E-step)");
    model_domain trial = d;
    const int expected = initialize_model(trial);
    expect_code("bx_domain_initialize", bx_domain_initialize(d.handle), expected);
    d = trial;
    take_normalized_tables(d);
}

void run_log_likelihood(world& w)
{
    model_domain& d = any_domain(w);
    const int which = int(w.below(3));
    const char* names[] = {"log-likelihood", "AIC", "BIC"};
    note(w, d.name + " " + names[which]);
    const double got = which == 0 ? bx_domain_get_log_likelihood(d.handle)
                       : which == 1 ? bx_domain_get_AIC(d.handle)
                                    : bx_domain_get_BIC(d.handle);
    const int code = bx_error_code();
    const std::string call = std::string("bx_domain_get_") + names[which];
    const double weight = case_weight(d);
    if (which == 2 && !(weight > 0)) {
        BX_RC_CHECK(got == 1 && code == usage, call << " without case weight: " << got << ", code " << code);
        return;
    }
    // What the score subtracts from the log-likelihood.
    const double penalty = which == 0 ? 0 : which == 1 ? free_parameters(d) : free_parameters(d) * 0.5 * std::log(weight);
    const double tolerance = single_precision ? 1e-3 : 1e-8;
    auto close = [&](double want) { return std::fabs(want - got) <= tolerance * (1 + std::fabs(want)); };
    if (d.case_counts.empty()) {
        BX_RC_CHECK(close(-penalty) && code == 0, call << " without cases: " << got << ", code " << code);
        return;
    }
    bool comparable = false;
    long double want = 0;
    const std::set<int> outcomes = e_step_outcomes(d, &comparable, &want);
    bool tables_changed = false;
    for (const model_tree& t : d.trees) tables_changed = tables_changed || t.tables_changed;
    const std::set<int> allowed = d.state != compile_state::compiled ? std::set<int>{bx_error_not_compiled}
                                  : tables_changed                   ? std::set<int>{usage}
                                                                     : outcomes;
    // A value the engine kept: the model knows it was cached, or the engine
    // kept it over a change the model counts as one (it must still be
    // right).
    const bool from_cache = d.log_likelihood_cached || (code == 0 && !allowed.count(0));
    if (d.log_likelihood_cached) {
        BX_RC_CHECK(code == 0, call << " of a cached log-likelihood fails with " << code);
        if (!std::isnan(d.log_likelihood))
            BX_RC_CHECK(close(d.log_likelihood - penalty),
                        call << ": " << got << ", the cached value gives " << d.log_likelihood - penalty);
    } else if (!from_cache) {
        expect_one_of(call, code, allowed);
        if (code != 0) {
            BX_RC_CHECK(got == 1, call << " failed with " << got);
            if (code != usage && code != bx_error_not_compiled) initialize_after_failure(w, d);
            return;
        }
    }
    if (comparable)
        BX_RC_CHECK(close(double(want) - penalty), call << " is " << got << ", want " << double(want) - penalty);
    // Computing it initializes the domain; a cached value changes nothing.
    // The engine may keep its value over edits that change nothing (a
    // number of cases set to the present one), so either may have happened.
    if (d.state == compile_state::compiled) settle_initialization(w, d);
    if (!d.log_likelihood_cached || std::isnan(d.log_likelihood)) d.log_likelihood = got + penalty;
    d.log_likelihood_cached = true;
}

void run_em_settings(world& w, model_domain& d)
{
    const double tolerance = w.pick(std::vector<double>{1e-4, 1e-6, 1e-2, 0, -1, std::nan("")});
    note(w, text("%s EM tolerance %g", d.name.c_str(), tolerance));
    const int result = bx_domain_set_log_likelihood_tolerance(d.handle, tolerance);
    if (!(tolerance >= 0)) {
        expect_code("bx_domain_set_log_likelihood_tolerance", result, usage);
    } else {
        expect_code("bx_domain_set_log_likelihood_tolerance", result, 0);
        d.em_tolerance = tolerance;
    }
    BX_RC_CHECK(bx_domain_get_log_likelihood_tolerance(d.handle) == d.em_tolerance && bx_error_code() == 0,
                d.name << ": EM tolerance");
    // No limit only with a tolerance that EM reaches soon: with 0 it runs
    // until the log-likelihood repeats exactly, which rounding may never
    // allow.
    const size_t iterations = w.pick(d.em_tolerance >= 1e-6 ? std::vector<size_t>{0, 1, 2, 5, 20}
                                                            : std::vector<size_t>{1, 2, 5, 20});
    note(w, text("%s EM iterations at most %zu", d.name.c_str(), iterations));
    expect_code("bx_domain_set_max_number_of_em_iterations", bx_domain_set_max_number_of_em_iterations(d.handle, iterations), 0);
    d.em_max_iterations = iterations;
    BX_RC_CHECK(bx_domain_get_max_number_of_em_iterations(d.handle) == d.em_max_iterations && bx_error_code() == 0,
                d.name << ": EM iterations");
}

// The chance nodes EM learns: those with an experience count of 0 or more.
std::vector<size_t> learned_nodes(const model_domain& d)
{
    return nodes_where(d, [](const model_node& n) {
        return n.category == bx_node_category_chance && n.has_experience &&
               std::any_of(n.experience.begin(), n.experience.end(), [](number e) { return e >= 0; });
    });
}

// Reads a node's table data from the engine into the model.
void read_table_data(model_domain& d, size_t i)
{
    bx_table_t table = bx_node_get_table(d.nodes[i].handle);
    BX_RC_CHECK(table, node_text(d, i) + ": no table");
    const number* data = bx_table_get_data(table);
    d.nodes[i].table.assign(data, data + bx_table_get_size(table));
}

// Gives a domain what learning needs, now and then: cases with states
// (some missing) and experience tables; a compiled domain is initialized.
void prepare_learning(world& w, model_domain& d)
{
    if (d.case_counts.empty() && !d.nodes.empty()) {
        const size_t count = 2 + w.below(5);
        note(w, text("%s set number of cases %zu, states of the discrete nodes", d.name.c_str(), count));
        expect_code("bx_domain_set_number_of_cases", bx_domain_set_number_of_cases(d.handle, count), 0);
        d.case_counts.assign(count, number(1));
        for (model_node& n : d.nodes) {
            n.cases.assign(count, case_missing);
            if (!is_discrete(n)) continue;
            for (size_t c = 0; c < count; ++c) {
                if (w.chance(0.2)) continue;
                n.cases[c] = w.below(n.states);
                expect_code("bx_node_set_case_state", bx_node_set_case_state(n.handle, c, n.cases[c]), 0);
            }
        }
        forget_log_likelihood(d);
    }
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        model_node& n = d.nodes[i];
        if (n.category != bx_node_category_chance || n.has_experience || !w.chance(0.5)) continue;
        note(w, node_text(d, i) + " get experience table");
        BX_RC_CHECK(bx_node_get_experience_table(n.handle) && bx_error_code() == 0, "bx_node_get_experience_table failed");
        if (!n.has_table) make_table(d, i);
        make_experience(d, i);
    }
    if (d.state == compile_state::compiled) {
        note(w, d.name + " initialize");
        model_domain trial = d;
        const int expected = initialize_model(trial);
        expect_code("bx_domain_initialize", bx_domain_initialize(d.handle), expected);
        d = trial;
    }
}

void run_learn_tables(world& w)
{
    model_domain& d = any_domain(w);
    if (w.chance(0.3)) run_em_settings(w, d);
    if (w.chance(0.5)) prepare_learning(w, d);
    const double weight = case_weight(d);
    if (w.chance(0.1)) {
        // The domain was not made from classes.
        note(w, d.name + " learn class tables");
        expect_code("bx_domain_learn_class_tables", bx_domain_learn_class_tables(d.handle),
                    !(weight > 0) || !d.nodes.empty() ? usage : bx_error_not_compiled);
        return;
    }
    note(w, d.name + " learn tables");
    const int result = bx_domain_learn_tables(d.handle);
    const std::string call = "bx_domain_learn_tables";
    if (!(weight > 0)) return expect_code(call, result, usage);
    if (d.state != compile_state::compiled) return expect_code(call, result, bx_error_not_compiled);
    // Sum equilibrium without propagated evidence (in which both modes are
    // alike) and nothing to reset.
    for (const model_tree& t : d.trees) {
        bool propagated = false;
        for (size_t i : t.members) propagated = propagated || evidence_propagated(d.nodes[i]);
        if (t.equilibrium != bx_equilibrium_sum || propagated || t.tables_changed) return expect_code(call, result, usage);
    }
    const std::vector<size_t> learned = learned_nodes(d);
    if (learned.empty()) return expect_code(call, result, usage);
    bool comparable = false;
    long double before = 0;
    const std::set<int> allowed = e_step_outcomes(d, &comparable, &before);
    const int code = expect_one_of(call, result, allowed);
    // The learned tables: the last M-step's, also after a failure.
    model_domain after = d;
    for (size_t i : learned) {
        read_table_data(after, i);
        if (after.nodes[i].table != d.nodes[i].table) after.trees[tree_of(after, i)].tables_changed = true;
    }
    forget_log_likelihood(after);
    if (code != 0) {
        d = after;
        initialize_after_failure(w, d);
        return;
    }
    // Every learned column sums to 1, or kept its entries; the experience
    // counts grew by the expected number of cases of their configuration.
    const double tolerance = single_precision ? 1e-3 : 1e-9;
    for (size_t i : learned) {
        model_node& n = after.nodes[i];
        for (size_t j = 0; j < n.experience.size(); ++j) {
            if (n.experience[j] < 0) continue;
            double sum = 0;
            for (size_t s = 0; s < n.states; ++s) sum += n.table[j * n.states + s];
            bool kept = true;
            for (size_t s = 0; s < n.states; ++s) kept = kept && n.table[j * n.states + s] == d.nodes[i].table[j * n.states + s];
            BX_RC_CHECK(kept || std::fabs(sum - 1) <= tolerance, node_text(d, i) << ": learned column " << j << " sums to " << sum);
        }
        bx_table_t table = bx_node_get_experience_table(n.handle);
        const number* data = bx_table_get_data(table);
        double growth = 0;
        bool all_counted = true;
        for (size_t j = 0; j < n.experience.size(); ++j) {
            if (n.experience[j] < 0) {
                all_counted = false;
                continue;
            }
            growth += data[j] - n.experience[j];
            n.experience[j] = data[j];
        }
        if (comparable)
            BX_RC_CHECK(all_counted ? std::fabs(growth - weight) <= tolerance * (1 + weight) : growth <= weight * (1 + tolerance),
                        node_text(d, i) << ": the experience grew by " << growth << " with cases of weight " << weight);
    }
    // EM never lowers the log-likelihood where no experience is a prior.
    bool prior = false;
    for (size_t i : learned)
        for (number e : d.nodes[i].experience) prior = prior || e > 0;
    long double later = 0;
    size_t impossible = 0;
    if (comparable && !prior && oracle_log_likelihood(after, &later, &impossible)) {
        BX_RC_CHECK(impossible == 0 && later >= before - 1e-6L * (1 + std::fabs(before)) * (single_precision ? 1000 : 1),
                    d.name << ": EM lowered the log-likelihood from " << double(before) << " to " << double(later));
    }
    // The engine's initialization normalized the learned tables already
    // (the model's would do it twice); the other tables of their trees are
    // normalized again.
    d = after;
    const int reset = initialize_model(d);
    BX_RC_CHECK(reset == 0, d.name << ": the learned tables do not reset");
    for (size_t i : learned) {
        d.nodes[i].table = after.nodes[i].table;
        for (model_tree& t : d.trees) t.tables[i] = after.nodes[i].table;
    }
    take_normalized_tables(d);
    // The final report of a domain with a log file leaves the value cached.
    d.log_likelihood_cached = d.log != nullptr;
    d.log_likelihood = std::nan("");
}

// ---------------------------------------------------------------------------
// KB files

// The model of a domain loaded from a KB file of d: the nodes with their
// tables (where made), experience and entered evidence, no cases; a triangulated or
// compiled domain comes back triangulated, a compressed one compiled with
// every tree to be reset from its tables.
model_domain loaded_model(world& w, const model_domain& d, bx_domain_t handle)
{
    model_domain loaded = d;
    loaded.handle = handle;
    loaded.name = "D";
    loaded.name += std::to_string(++w.domains_made);
    loaded.log = nullptr;
    loaded.case_counts.clear();
    loaded.log_likelihood_cached = false;
    loaded.em_tolerance = 0.0001;
    loaded.em_max_iterations = 0;
    // The file keeps the order of the domain's node list (names are only
    // stored where the nodes have them).
    std::vector<bx_node_t> original, copies;
    for (bx_node_t node = bx_domain_get_first_node(d.handle); node; node = bx_node_get_next(node)) original.push_back(node);
    for (bx_node_t node = bx_domain_get_first_node(handle); node; node = bx_node_get_next(node)) copies.push_back(node);
    BX_RC_CHECK(original.size() == copies.size(), loaded.name << ": " << copies.size() << " nodes loaded of " << original.size());
    for (size_t i = 0; i < loaded.nodes.size(); ++i) {
        model_node& n = loaded.nodes[i];
        n.handle = copies[size_t(std::find(original.begin(), original.end(), d.nodes[i].handle) - original.begin())];
        n.cases.clear();
        n.propagated.clear();
    }
    if (d.compressed) {
        for (model_tree& t : loaded.trees) {
            t.equilibrium = bx_equilibrium_none;
            t.mode = bx_evidence_mode_normal;
            t.tables_changed = true;
            t.excluded.clear();
        }
    } else if (d.state != compile_state::built) {
        loaded.state = compile_state::triangulated;
        for (model_tree& t : loaded.trees) {
            t.equilibrium = bx_equilibrium_sum;
            t.mode = bx_evidence_mode_normal;
            t.tables_changed = false;
            t.excluded.clear();
        }
    }
    return loaded;
}

void run_kb_file(world& w)
{
    model_domain& d = any_domain(w);
    const std::string file = scratch_file(".kb");
    if (w.chance(0.05)) {
        note(w, "load a missing KB file");
        std::remove(file.c_str());
        BX_RC_CHECK(!bx_kb_load_domain(file.c_str(), nullptr) && bx_error_code() == bx_error_io, "a missing KB file loaded");
        return;
    }
    std::string password;
    if (w.chance(0.4)) {
        password = "pw";
        password += std::to_string(w.below(100));
    }
    const char* key = password.empty() ? nullptr : password.c_str();
    const int how = int(w.below(4));
    int result;
    if (how == 0 && !key) {
        const int mode = w.chance(0.1) ? 3 : int(w.below(3));
        note(w, text("%s save as KB (mode %d)", d.name.c_str(), mode));
        result = bx_domain_save(d.handle, file.c_str(), mode);
        if (mode == 3) {
            std::remove(file.c_str());
            return expect_code("bx_domain_save", result, usage);
        }
    } else {
        note(w, d.name + " save as KB" + (key ? " with password " + password : ""));
        result = bx_domain_save_as_kb(d.handle, file.c_str(), key);
    }
    // A compressed domain whose cliques keep no entry is refused.
    if (expect_one_of("bx_domain_save_as_kb", result, d.compressed ? std::set<int>{0, usage} : std::set<int>{0}) != 0) {
        std::remove(file.c_str());
        return;
    }
    if (key && w.chance(0.15)) {
        note(w, "load " + d.name + "'s KB file with a wrong password");
        BX_RC_CHECK(!bx_kb_load_domain(file.c_str(), (password + "x").c_str()) && bx_error_code() == bx_error_bad_kb_password,
                    "a KB file loaded with a wrong password, code " << bx_error_code());
        std::remove(file.c_str());
        return;
    }
    note(w, "load " + d.name + "'s KB file");
    // A password is consulted only when the file carries one.
    bx_domain_t handle = key ? bx_kb_load_domain(file.c_str(), key)
                         : w.chance(0.5) ? bx_load_domain(file.c_str()) : bx_kb_load_domain(file.c_str(), "unused");
    std::remove(file.c_str());
    BX_RC_CHECK(handle && bx_error_code() == 0, "the KB file of " << d.name << " does not load: code " << bx_error_code());
    auto loaded = std::make_unique<model_domain>();
    try {
        *loaded = loaded_model(w, d, handle);
        check_domain(w, *loaded);
    } catch (const sequence_failure&) {
        bx_domain_delete(handle);
        throw;
    }
    // The copy goes on in place of the original, beside it, or is dropped.
    const double draw = w.random.uniform();
    if (draw < 0.5) {
        note(w, d.name + " delete; " + loaded->name + " takes its place");
        expect_code("bx_domain_delete", bx_domain_delete(d.handle), 0);
        if (d.log) std::fclose(d.log);
        for (auto& slot : w.domains)
            if (slot.get() == &d) slot = std::move(loaded);
    } else if (draw < 0.75 && w.domains.size() < 2) {
        note(w, loaded->name + " joins");
        w.domains.push_back(std::move(loaded));
    } else {
        note(w, loaded->name + " delete");
        expect_code("bx_domain_delete", bx_domain_delete(handle), 0);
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
        {"clone node", 2, ready_clone, run_clone_node},
        {"reverse edge", 3, ready_chance_link, run_reverse_edge},
        {"case data", 5, ready_any_domain, run_case_data},
        {"case file", 1, ready_any_domain, run_case_file},
        {"structure learning", 3, ready_any_domain, run_structure_learning},
        {"data file", 1, ready_any_domain, run_data_file},
        {"entropy", 2, ready_has_nodes, run_entropy},
        {"mutual information", 2, ready_has_nodes, run_mutual_information},
        {"joint marginal", 2, ready_has_nodes, run_marginal},
        {"conflict", 1, ready_any_domain, run_conflict},
        {"conflict clique", 2, ready_has_nodes, run_conflict_clique},
        {"simulate", 2, ready_any_domain, run_simulate},
        {"MAP configurations", 2, ready_has_nodes, run_map_configurations},
        {"compress", 1, ready_any_domain, run_compress},
        {"sensitivity", 3, ready_has_nodes, run_sensitivity},
        {"requisite parents", 1, ready_has_nodes, run_requisite_parents},
        {"generate tables", 1, ready_any_domain, run_generate_tables},
        {"update policies", 2, ready_any_domain, run_update_policies},
        {"save to memory", 1, ready_any_domain, run_save_to_memory},
        {"queries of continuous nodes", 1, ready_has_nodes, run_continuous_queries},
        {"experience table", 3, ready_has_nodes, run_experience_table},
        {"learn tables", 3, ready_any_domain, run_learn_tables},
        {"log-likelihood", 2, ready_any_domain, run_log_likelihood},
        {"KB file", 2, ready_any_domain, run_kb_file},
        {"NPC learning", 2, ready_any_domain, run_npc_learning},
        {"NPC decision", 4, ready_npc_graph, run_npc_decision},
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
