// learning.h: what the learning subsystem keeps in domains and nodes: edge
// constraints, independence-test results and case data.
#ifndef BX_LEARNING_LEARNING_H
#define BX_LEARNING_LEARNING_H

#include "model/model.h"

// One independence test of a pair: its conditioning set and verdict.
struct _bx_independence_test {
    _bx_node_structure** conditioning_set;   // owned node list
    double p_value;
    int independent;
};

// The tests of one pair of nodes.
struct _bx_test_results {
    _bx_node_structure* first;
    _bx_node_structure* second;
    unsigned constraint;                      // the pair's edge constraint when tested
    _bx_independence_test* tests;             // owned array
    size_t test_count;
};

// Frees the domain's independence-test results and clears the field.
void _bx_free_test_results(_bx_domain_structure* domain) noexcept;

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
// Frees a learning graph (PDAG); NULL is ignored.
void _bx_graph_delete(void* graph) noexcept;
#endif

// Removes node's edge-constraint entry for other (the last entry moves into
// its place); nothing when there is none.
void _bx_delete_constraint(_bx_node_structure* node, _bx_node_structure* other) noexcept;

#endif  // BX_LEARNING_LEARNING_H
