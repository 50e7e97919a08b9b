// operations.h: what the operations of the random call-sequence test share.
// Each operation has a weight, a precondition and a body; the body draws its
// arguments (valid ones, and now and then a bad one), makes the calls,
// checks each result and error code against the model, and updates the
// model. A refused call leaves the model alone, so the comparison after it
// shows that it changed nothing. The operations live in one file per area
// (graph, evidence, analysis, decision, learning and file operations); the
// table that weighs them and the driver are in operations.cpp.
#ifndef BX_TESTS_RANDOM_OPERATIONS_H
#define BX_TESTS_RANDOM_OPERATIONS_H

#include <set>
#include <string>
#include <vector>

#include "random/random_calls.h"

namespace bx::test::random_calls {

inline constexpr int usage = bx_error_usage;

// ---------------------------------------------------------------------------
// Texts of the trail

std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string node_text(const model_domain& d, size_t i);
// The name of the next domain of the world: "D1", "D2", ...
std::string new_domain_name(world& w);

// A file name of this process for a sequence's files, ending in the suffix:
// in memory where the system offers a file system there (/dev/shm), since
// every save syncs its file and directory, which on a disk would make the
// sequences wait on the disk most of their time; else under /tmp.
std::string scratch_file(const char* suffix);

// ---------------------------------------------------------------------------
// Drawing targets

model_domain& any_domain(world& w);
// A domain other than d that has nodes, if any.
model_domain* other_domain(world& w, const model_domain& d);

template <class Predicate>
std::vector<size_t> nodes_where(const model_domain& d, Predicate&& keep)
{
    std::vector<size_t> result;
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (keep(d.nodes[i])) result.push_back(i);
    return result;
}

bool has_nodes(world& w);
model_domain& domain_with_nodes(world& w);
bool has_triangulated(world& w);
model_domain& triangulated_domain(world& w);
size_t chance_and_decision_count(const model_domain& d);

// ---------------------------------------------------------------------------
// Numbers the operations write

number extreme_number(world& w);
// A finding: mostly ordinary, sometimes extreme or infinite.
number finding_value(world& w);
// A probability column entry.
number ordinary_entry(world& w);

// ---------------------------------------------------------------------------
// Shared steps

// The trees of a model after triangulation: every chance, decision and
// utility node gets its table, as the engine makes the missing ones.
void triangulated(model_domain& d);
// The elimination order of a triangulated domain: every chance and decision
// node once, in the given order when one was given.
void check_elimination_order(const model_domain& d);
// Compilation's check of the tables, made only with a log file: a negative
// entry or a column of zeros.
bool log_check_fails(const model_domain& d);
bool decision_evidence_valid(const model_domain& d);
bool free_will_violated(const model_domain& d);
bool only_discrete_chance_nodes(const model_domain& d);
// The logarithm of a tree's normalization constant in its current state.
long double current_log_constant(const model_domain& d, const model_tree& t);
// The outcome of propagating the given trees of a model (already copied and
// with renewed tables): the codes the engine may return, 0 among them when
// every tree may succeed. With domain set, the constants of all trees
// together must stay below the largest number.
std::set<int> propagation_outcomes(const model_domain& d, const std::vector<size_t>& trees, int equilibrium,
                                   int mode, bool domain, std::vector<forecast>* forecasts);
void renew_all_tables(model_domain& d);
void retract(model_node& n);
// Reads a node's parents and table from the engine into the model.
void read_node(model_domain& d, size_t i);
// Equal numbers, or both NaN.
bool same_number(double a, double b);

// ---------------------------------------------------------------------------
// Analysis

// The tolerance of quantities computed from beliefs, against the oracle.
inline constexpr double analysis_tolerance = per_number_type(2e-3, 1e-8);
// Tables with entries far from the ordinary ones (or not numbers).
bool extreme_tables(const model_domain& d, const model_tree& t);

// ---------------------------------------------------------------------------
// The operations: preconditions and bodies

bool ready_triangulated(world& w);
bool ready_has_nodes(world& w);

// graph_operations.cpp
bool ready_new_domain(world& w);
void run_new_domain(world& w);
bool ready_any_domain(world& w);
void run_delete_domain(world& w);
bool ready_new_node(world& w);
void run_new_node(world& w);
void run_delete_node(world& w);
void run_set_states(world& w);
void run_add_parent(world& w);
bool ready_has_parents(world& w);
void run_remove_parent(world& w);
void run_switch_parent(world& w);
void run_write_table(world& w);
bool ready_without_table(world& w);
void run_get_table(world& w);
void run_triangulate(world& w);
void run_compile(world& w);
void run_uncompile(world& w);
void run_elimination_order(world& w);
bool ready_clone(world& w);
void run_clone_node(world& w);
bool ready_chance_link(world& w);
void run_reverse_edge(world& w);

// evidence_operations.cpp
void run_enter_finding(world& w);
void run_select_state(world& w);
void run_retract(world& w);
void run_propagate_domain(world& w);
void run_propagate_tree(world& w);
void run_propagate_clique(world& w);
void run_reset(world& w);
void run_initialize(world& w);
void run_log_file(world& w);
bool ready_threads(world& w);
void run_threads(world& w);
void run_bad_arguments(world& w);

// analysis_operations.cpp
void run_entropy(world& w);
void run_mutual_information(world& w);
void run_marginal(world& w);
void run_conflict(world& w);
void run_conflict_clique(world& w);
void run_simulate(world& w);
void run_map_configurations(world& w);
void run_compress(world& w);
void run_approximate(world& w);
void run_sensitivity(world& w);

// decision_operations.cpp
void run_requisite_parents(world& w);
void run_generate_tables(world& w);
void run_update_policies(world& w);
void run_save_to_memory(world& w);
void run_continuous_queries(world& w);

// learning_operations.cpp
void run_case_data(world& w);
void run_structure_learning(world& w);
void run_experience_table(world& w);
void run_log_likelihood(world& w);
void run_learn_tables(world& w);
void run_adaptation(world& w);

// query_operations.cpp
void run_node_queries(world& w);
void run_state_queries(world& w);
void run_forest_queries(world& w);
void run_domain_settings(world& w);
void run_d_separation(world& w);

// cg_operations.cpp
void run_cg_network(world& w);

// model_operations.cpp
void run_models(world& w);

// class_operations.cpp
void run_classes(world& w);

// file_operations.cpp
void run_case_file(world& w);
void run_data_file(world& w);
void run_kb_file(world& w);
// Saves d as a KB file and holds the loaded copy to the model of what the
// file keeps; the copy is deleted.
void check_kb_copy(world& w, const model_domain& d);
void run_net_file(world& w);
void run_clone_domain(world& w);
void run_node_list_file(world& w);

}  // namespace bx::test::random_calls

#endif  // BX_TESTS_RANDOM_OPERATIONS_H
