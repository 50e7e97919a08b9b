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
    unsigned constraint;                      // the pair's edge constraint, copied by learning; 100 at first
};

// Frees the domain's independence-test results and the NPC graph that
// points into them, and clears both fields.
void _bx_free_test_results(_bx_domain_structure* domain) noexcept;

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

// Removes node's edge-constraint entry for other (the last entry moves into
// its place); nothing when there is none.
void _bx_delete_constraint(_bx_node_structure* node, _bx_node_structure* other) noexcept;

#endif  // BX_LEARNING_LEARNING_H
