// release.cpp: release of the learning part of the domain and node records:
// the case data, the independence-test results, the edge constraints and the
// experience and fading tables. The only code, besides the learning
// operations themselves, that frees or clears those fields.
#include "learning/learning.h"

#include "tables/tables.h"

BX_HOT_TEXT
void _bx_domain_free_learning(_bx_domain_structure* domain) noexcept
{
    _bx_free(domain->case_counts);
    domain->case_counts = nullptr;
    _bx_free_test_results(domain);
}

BX_HOT_TEXT
void _bx_domain_reset_learning(_bx_domain_structure* domain) noexcept
{
    domain->log_likelihood_valid = 0;
}

BX_HOT_TEXT
void _bx_node_free_learning(_bx_node_structure* node) noexcept
{
    if (node->edge_constraints) {
        // Each partner drops its mirror entry.
        for (_bx_edge_constraint_entry* entry = node->edge_constraints; entry->node; ++entry)
            _bx_delete_constraint(entry->node, node);
        _bx_free(node->edge_constraints);
        node->edge_constraints = nullptr;
    }
    switch (node->kind) {
    case bx_node_kind_discrete:
        _bx_free(node->discrete.case_states);
        node->discrete.case_states = nullptr;
        break;
    case bx_node_kind_continuous:
        _bx_free(node->continuous.case_values);
        _bx_free(node->continuous.case_set);
        node->continuous.case_values = nullptr;
        node->continuous.case_set = nullptr;
        break;
    case bx_node_kind_none:
    case bx_node_kind_error:
        break;
    }
}

void _bx_node_free_experience_tables(_bx_node_structure* node) noexcept
{
    _bx_free_table(node->experience_table);
    node->experience_table = nullptr;
    _bx_free_table(node->fading_table);
    node->fading_table = nullptr;
}
