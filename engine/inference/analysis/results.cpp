// results.cpp: release of what propagation and the analyses leave in the
// domain and node records between compilations: the nodes' evidence, belief
// and conflict links into the forest, the propagated states, the saved
// clique potentials and the compressed flag, the sensitivity data and the
// MAP configurations. The only code that frees or clears those fields.
#include "inference/analysis/analysis.h"

BX_HOT_TEXT
void _bx_domain_free_results(_bx_domain_structure* domain) noexcept
{
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        _bx_free(node->sensitivity_block);
        _bx_free(node->sensitivity_columns);
        node->sensitivity_block = nullptr;
        node->sensitivity_columns = nullptr;
        node->belief_table = nullptr;
        node->expected_utility_table = nullptr;
        node->conflict_clique = nullptr;
        // Entered findings and entered values stay: they are the client's.
        if (node->kind == bx_node_kind_discrete) {
            node->discrete.evidence_control = nullptr;
            node->discrete.evidence_clique = nullptr;
            node->discrete.evidence_table = nullptr;
            node->discrete.propagated_state = -1;
        } else if (node->kind == bx_node_kind_continuous) {
            node->continuous.propagated = 0;
        }
    }

    domain->sensitivity_valid = 0;
    _bx_free_sensitivity_data(domain->sensitivity_records, domain->sensitivity_count);
    domain->sensitivity_records = nullptr;
    domain->sensitivity_count = 0;

    _bx_free_saved_potentials(domain);
    domain->compressed = 0;

    if (domain->map_count != 0) {
        for (size_t i = 0; i < domain->map_count; ++i) _bx_free(domain->map_configurations[i]);
        domain->map_count = 0;
        _bx_free(domain->map_configurations);
        domain->map_configurations = nullptr;
        _bx_free(domain->map_probabilities);
        domain->map_probabilities = nullptr;
    }
    domain->map_node_count = 0;
}

BX_HOT_TEXT
void _bx_domain_drop_sample(_bx_domain_structure* domain) noexcept
{
    domain->sample_valid = 0;
}
