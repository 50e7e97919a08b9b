// operations.cpp: the table of operations of the random call-sequence test,
// the steps the operations share and the driver of one sequence. The
// operations themselves live in the *_operations.cpp files, by area.
#include "random/operations.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <sstream>

namespace bx::test::random_calls {

// Formats like printf into a 256-byte buffer, so vsnprintf truncates a longer trail text to 255
// characters and still ends it with a terminator.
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
    // Names node i after its domain and index, as in "D3.n2", the form the failure report also
    // uses for nodes.
    return d.name + ".n" + std::to_string(i);
}

std::string new_domain_name(world& w)
{
    // The counter is advanced before use, so the first domain is "D1"; the counter only grows
    // here, so a name is not handed out twice within one world.
    std::string name = "D";
    name += std::to_string(++w.domains_made);
    return name;
}

// ---------------------------------------------------------------------------
// Drawing targets

model_domain& any_domain(world& w)
{
    // Needs at least one domain, which the "any domain" precondition is there to guarantee; every
    // domain is equally likely.
    return *w.domains[w.below(w.domains.size())];
}

model_domain* other_domain(world& w, const model_domain& d)
{
    // Not a random draw: returns the first other domain with nodes in the world's order.
    for (auto& other : w.domains)
        if (other.get() != &d && !other->nodes.empty()) return other.get();
    return nullptr;
}

bool has_nodes(world& w)
{
    for (auto& d : w.domains)
        if (!d->nodes.empty()) return true;
    return false;
}

model_domain& domain_with_nodes(world& w)
{
    // Only domains with nodes are candidates, so callers must first see has_nodes true, or the
    // draw would index an empty vector.
    std::vector<model_domain*> candidates;
    for (auto& d : w.domains)
        if (!d->nodes.empty()) candidates.push_back(d.get());
    return *candidates[w.below(candidates.size())];
}

bool has_triangulated(world& w)
{
    // Any state past built counts, so both triangulated and compiled domains are taken.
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
    // Adds the bool from is_discrete, so each chance or decision node counts once and utility
    // nodes add nothing.
    for (const model_node& n : d.nodes) count += is_discrete(n);
    return count;
}

// ---------------------------------------------------------------------------
// Numbers the operations write

number extreme_number(world& w)
{
    // Built once, on the first call. The single-precision list keeps to magnitudes a float can
    // hold or approach, while the double list reaches the limits of double, down to its smallest
    // subnormal.
    static const std::vector<double> values =
        single_precision ? std::vector<double>{1e-30, 1e30, 1e-20, 1e20, 1e-40, 3e38, 1e-44, 1e15}
                         : std::vector<double>{1e-200, 1e200, 1e-30, 1e30, 1e-300, 5e-324, 1e308, 1e-160};
    return number(w.pick(values));
}

// A finding: mostly ordinary, sometimes extreme or infinite.
number finding_value(world& w)
{
    // The bands of one uniform draw give 15% zero, 15% one, 45% between ordinary_finding_low and
    // 1, 10% between 1 and ordinary_finding_high, 13% an extreme number and 2% infinity.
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
    // Uniform in [0.05, 1), so the entry is positive.
    return number(0.05 + w.random.uniform() * 0.95);
}

// ---------------------------------------------------------------------------
// Shared steps

// The trees of a model after triangulation: every chance, decision and
// utility node gets its table, as the engine makes the missing ones.
void triangulated(model_domain& d)
{
    // The model's state is moved first, then its trees are made, then a table is made for each
    // node still without one, matching what the engine holds after it triangulates.
    d.state = compile_state::triangulated;
    make_trees(d);
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (!d.nodes[i].has_table) make_table(d, i);
}

// The elimination order of a triangulated domain: every chance and decision
// node once, in the given order when one was given.
void check_elimination_order(const model_domain& d)
{
    // The engine returns a null-terminated array of node handles; a null pointer or a nonzero
    // error code fails the check before the array is read.
    bx_node_t* order = bx_domain_get_elimination_order(d.handle);
    BX_RC_CHECK(order && bx_error_code() == 0, d.name << ": no elimination order, code " << bx_error_code());
    std::vector<size_t> seen;
    for (; *order; ++order) {
        // node_index gives SIZE_MAX for a handle the model does not know, so utility nodes and
        // unknown handles are both caught here.
        const size_t i = node_index(d, *order);
        BX_RC_CHECK(i != SIZE_MAX && is_discrete(d.nodes[i]), d.name << ": a stranger in the elimination order");
        seen.push_back(i);
    }
    // The given order is compared before sorting, since the sort below destroys the engine's
    // order.
    if (!d.order.empty()) {
        BX_RC_CHECK(seen == d.order, d.name << ": the elimination order is not the one given");
    }
    // After sorting, no adjacent equal pair means no node appears twice, and with the size equal
    // to the count of chance and decision nodes the order holds each of them exactly once.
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
        // The table is walked one column of n.states entries at a time. With 3 states and entries
        // 0.2 0.8 0 0 0 0, the second column sums to 0, so the check fails.
        for (size_t begin = 0; begin < n.table.size(); begin += n.states) {
            bool negative = false;
            double sum = 0;
            for (size_t s = 0; s < n.states; ++s) {
                // A negative entry is flagged and left out of the sum, so a column is also caught
                // when its only nonnegative entries are zero.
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
    // A domain with no decision nodes is always valid; otherwise each decision node must pass the
    // per-node check.
    for (const model_node& n : d.nodes)
        if (n.category == bx_node_category_decision && !decision_evidence_valid(n)) return false;
    return true;
}

bool free_will_violated(const model_domain& d)
{
    // One tree that violates free will is enough to flag the whole domain.
    for (const model_tree& t : d.trees)
        if (free_will_violated(d, t)) return true;
    return false;
}

bool only_discrete_chance_nodes(const model_domain& d)
{
    // True for a domain with no nodes, and false as soon as any decision or utility node is
    // present.
    for (const model_node& n : d.nodes)
        if (n.category != bx_node_category_chance) return false;
    return true;
}

// The logarithm of a tree's normalization constant in its current state.
long double current_log_constant(const model_domain& d, const model_tree& t)
{
    // The oracle enumerates the tree under the findings already propagated, so the result
    // describes the tree as it stands before any new propagation.
    const tree_oracle o = enumerate_tree(d, t, propagated_findings(d));
    // Sum equilibrium takes the probability of the evidence; any other equilibrium takes the
    // largest single configuration value.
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
    // Kept as a sum of logarithms, so the product of the trees' constants can be compared with
    // number_max without the comparison overflowing.
    long double log_total = 0;
    forecasts->clear();
    for (size_t t : trees) {
        forecast f = forecast_propagation(d, d.trees[t], equilibrium, mode);
        allowed.insert(f.failures.begin(), f.failures.end());
        success = success && f.success;
        // A tree with nothing to do keeps its present constant, so it is computed from the
        // propagated findings rather than taken from the forecast.
        if (f.success) log_total += f.nothing_to_do ? current_log_constant(d, d.trees[t]) : f.log_constant;
        // Imprecision is judged only for trees whose tables did not change, against propagated
        // findings when nothing is to be done and against entered findings otherwise.
        if (f.success && !d.trees[t].tables_changed)
            imprecise = imprecise || (f.nothing_to_do ? numbers_imprecise(d, d.trees[t], propagated_findings(d))
                                                      : numbers_imprecise(d, d.trees[t], entered_findings(d), mode));
        forecasts->push_back(f);
    }
    if (success && domain) {
        // A band of 1e-6 around log(number_max) allows either result. Above the band success is
        // ruled out unless the numbers are imprecise; inside the band or above it, an overflow
        // code is also allowed.
        const long double limit = std::log((long double)number_max);
        if (log_total > limit + 1e-6L && !imprecise) success = false;
        if (log_total > limit - 1e-6L) allowed.insert(bx_error_overflow);
    }
    // Zero joins the allowed codes only when every tree may succeed and the combined constant did
    // not rule success out.
    if (success) allowed.insert(0);
    return allowed;
}

void renew_all_tables(model_domain& d)
{
    // Each tree takes new copies of its tables through renew_tables.
    for (model_tree& t : d.trees) renew_tables(d, t);
}

bool same_number(double a, double b)
{
    // NaN never compares equal to itself, so two NaNs are treated as the same number here.
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Reads a node's parents and table from the engine into the model.
void read_node(model_domain& d, size_t i)
{
    model_node& n = d.nodes[i];
    n.parents.clear();
    // The parents come back as a null-terminated handle array and are stored as model indices in
    // the engine's order.
    for (bx_node_t* p = bx_node_get_parents(n.handle); *p; ++p) n.parents.push_back(node_index(d, *p));
    bx_table_t table = bx_node_get_table(n.handle);
    BX_RC_CHECK(table, node_text(d, i) + ": no table");
    const number* data = bx_table_get_data(table);
    // The engine's entries are copied, so the model keeps its values after the engine's table
    // changes.
    n.table.assign(data, data + bx_table_get_size(table));
    n.has_table = true;
}

void retract(model_node& n)
{
    // A node without findings keeps its empty vector; a node with findings gets one neutral 1 per
    // state, which the oracle treats like no finding.
    if (!n.entered.empty()) n.entered.assign(n.states, number(1));
}

// Tables with entries far from the ordinary ones (or not numbers).
bool extreme_tables(const model_domain&, const model_tree& t)
{
    // With no tables taken yet nothing can be compared, so the tree is treated as extreme.
    if (t.tables.empty()) return true;  // none taken yet
    for (size_t i : t.members)
        for (number entry : t.tables[i])
            if (!(entry == 0 || (entry >= 1e-6 && entry <= 1e6))) return true;
    return false;
}

// Thin wrappers giving the helper the precondition signature the operation table expects.
bool ready_triangulated(world& w) { return has_triangulated(w); }
bool ready_has_nodes(world& w) { return has_nodes(w); }

namespace {

// The models of the world, for the failure report: per node its parents,
// table and findings, per tree its state.
std::string describe(const world& w)
{
    std::ostringstream out;
    // Seventeen significant digits are enough to print a double exactly, so the reported tables
    // and findings can be read back without loss.
    out.precision(17);
    for (const auto& d : w.domains) {
        // Any state that is neither compiled nor triangulated prints as built.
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
    // Built once on the first call. A weight only counts against the weights of the other
    // operations that are ready at that moment.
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
        {"approximate", 3, ready_any_domain, run_approximate},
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
        {"node queries", 2, ready_has_nodes, run_node_queries},
        {"state queries", 1, ready_has_nodes, run_state_queries},
        {"forest queries", 2, ready_any_domain, run_forest_queries},
        {"domain settings", 1, ready_any_domain, run_domain_settings},
        {"NET file", 2, ready_any_domain, run_net_file},
        {"clone domain", 1, ready_any_domain, run_clone_domain},
        {"node list file", 1, ready_has_nodes, run_node_list_file},
        {"CG network", 2, ready_any_domain, run_cg_network},
        {"models", 2, ready_any_domain, run_models},
        {"classes", 1, ready_any_domain, run_classes},
        {"d-separation", 1, ready_has_nodes, run_d_separation},
        {"adaptation", 1, ready_any_domain, run_adaptation},
    };
    return table;
}

void run_sequence(uint64_t seed, size_t calls)
{
    world w(seed);
    // About 30% of sequences run with worker threads enabled for the whole sequence.
    w.threads = w.chance(0.3);
    const auto& table = operation_table();
    while (w.calls < calls) {
        std::vector<const operation*> ready;
        int total = 0;
        // Preconditions are checked again before every call, since each operation can change which
        // others are possible.
        for (const operation& op : table)
            if (op.ready(w)) {
                ready.push_back(&op);
                total += op.weight;
            }
        // A weighted draw: with ready weights 2, 1 and 6 (total 9) and a draw of 7, the draw drops
        // by 2 to 5, by 1 to 4, and 4 < 6 picks the third operation.
        int draw = int(w.below(size_t(total)));
        // The last ready operation is the fallback in case the loop ends without choosing.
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
            // The whole world is compared with its model after every operation, so a failure is
            // reported at the call that caused it.
            check_world(w);
        } catch (sequence_failure& failure) {
            // The failure is thrown again with the trail of latest calls and a dump of every model
            // added, so one report is enough to replay and understand the sequence.
            std::string report = failure.message + "\nlatest calls:\n";
            for (const std::string& call : w.trail) report += "  " + call + "\n";
            throw sequence_failure{report + describe(w)};
        }
    }
}

}  // namespace bx::test::random_calls
