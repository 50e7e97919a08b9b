// learning.h: what the learning subsystem keeps in domains and nodes: edge
// constraints, independence-test results and case data.
#ifndef BX_LEARNING_LEARNING_H
#define BX_LEARNING_LEARNING_H

#include "model/model.h"

// One stored independence test of a pair.
struct _bx_independence_test {
    _bx_node_structure** conditioning_set;   // owned node list; NULL (the empty set) for a pair's first test
    int degrees_of_freedom;
    double g_squared;                         // never negative
    double p_value;
    double case_count;                        // sum of the case counts in the table
    int independent;                          // p-value at least the significance level when stored
};

// The tests of one pair of nodes, at the pair's index (see structure.h).
struct _bx_test_results {
    double strength;                          // the statistic of the first (marginal) test; 0 until then
    _bx_independence_test* tests;             // owned, in the order stored; NULL before the first
    size_t test_count;
    size_t independent_count;                 // stored tests that found the pair independent
    bx_edge_constraint_t constraint;          // the pair's edge constraint, copied by learning; 100 at first
};

// Case data (no argument checks). A case index is below the home's number
// of cases.

// Sets the number of cases to n: new cases are missing for every node and
// have count 1.0, cases at and beyond n are dropped. The capacity grows by
// an eighth plus 32 slots for small steps (to n for big ones) and shrinks
// only when a quarter of it plus 64 slots would be freed. 0, or no_memory
// with nothing changed.
[[nodiscard]] bx_error_t _bx_domain_set_number_of_cases(_bx_domain_structure* domain, size_t n) noexcept;
// 1 when a discrete or continuous node has a value in the case: a stored
// state below its number of states, or a set flag. Else 0.
int _bx_node_case_is_set(const _bx_node_structure* node, size_t index) noexcept;
// The stored value of a continuous node whose flag is set.
double _bx_node_get_case_value(const _bx_node_structure* node, size_t index) noexcept;
// Makes the entered evidence exactly the case: each discrete or continuous
// node has its state selected or its value entered, or its findings
// retracted when the case leaves it missing. Nothing for a domain without
// chance and decision nodes. Discrete nodes that the case gives a state
// must have entered findings.
void _bx_domain_enter_case(_bx_domain_structure* domain, size_t index) noexcept;

// Zeroes the entries of a family marginal (laid out as the table) where a
// discrete member with a propagated state is at another state: hard
// evidence leaves the clique entries there as they were, though they are
// impossible under it.
void _bx_clear_impossible_entries(const _bx_table_structure* table, double* marginal) noexcept;
// Makes the domain's scratch buffer hold at least n doubles (its contents
// are not kept). 0 or no_memory.
[[nodiscard]] bx_error_t _bx_reserve_scratch(_bx_domain_structure* domain, size_t n) noexcept;

// EM learning

// Sets the progress handler of EM learning (NULL removes it) and its data.
// Internal: reachable only when the engine's objects are linked in.
bx_status_t _bx_domain_set_progress_handler(bx_domain_t domain, bx_progress_handler_t handler, void* data);

// The EM work tables of a node while it is learned.
inline _bx_table_structure*& _bx_em_count_table(_bx_node_structure* node) noexcept
{
    return node->em_tables[0];
}
inline _bx_table_structure*& _bx_em_prior_table(_bx_node_structure* node) noexcept
{
    return node->em_tables[1];
}

// The CG half of EM learning, for a continuous chance node whose table is
// the node first among its continuous members and its continuous parents
// after it; its experience table says which configurations are learned
// (count 0 or more).

// Replaces the learned configurations' parameters by the weighted mean and
// variance of the node's own values in the home's cases (variance 1 when
// it comes out 0), every coefficient 0; touches the table. 0, or overflow
// (nothing changed) when the mean or the variance is beyond the range of a
// double.
[[nodiscard]] bx_error_t _bx_em_compute_initial_cg_distribution(_bx_node_structure* node) noexcept;
// Fills the prior table with the moments of the node's family under the
// current model (from the propagated forest) times the experience counts,
// for the configurations with positive experience. 0 or the error code.
[[nodiscard]] bx_error_t _bx_em_fill_cg_prior(_bx_node_structure* node, _bx_table_structure* prior) noexcept;
// Adds the weighted moments of the case's values of the family (in
// configuration index) to the count table.
void _bx_em_add_cg_values(_bx_node_structure* node, _bx_table_structure* count, size_t index, size_t case_index,
                          double weight) noexcept;
// Adds the weighted moments of the family's weak marginal under the
// propagated evidence to the count table. 0 or the error code.
[[nodiscard]] bx_error_t _bx_em_add_cg_marginal(_bx_node_structure* node, _bx_table_structure* count,
                                                double weight) noexcept;
// The M-step: regresses the node on its continuous parents from the counts
// and the prior, pooling variances that rest on too few degrees of
// freedom. 0, no_memory, rounding, or overflow when moment sums or learned
// parameters are beyond the range of a double.
[[nodiscard]] bx_error_t _bx_em_update_cg_table(_bx_node_structure* node) noexcept;
// Turns a row of moment sums (every continuous node a head) into the
// conditional form of the table's first continuous node given the others.
// With centred set, its variance slot ends up holding the residual sum of
// squares. 0, or rounding when a conditional variance comes out clearly
// negative (the row is left partly swept).
[[nodiscard]] bx_error_t _bx_em_sweep_matrix(_bx_table_structure* table, double* row, double count,
                                             int centred) noexcept;

// Removes node's edge-constraint entry for other (the last entry moves into
// its place); nothing when there is none.
void _bx_delete_constraint(_bx_node_structure* node, _bx_node_structure* other) noexcept;

#endif  // BX_LEARNING_LEARNING_H
