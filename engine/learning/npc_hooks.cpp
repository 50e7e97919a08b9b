// npc_hooks.cpp: the NPC graph's plain deletion and definitely-absent test,
// used by the test results and the orientation steps.
#include "learning/structure.h"

void _bx_npc_graph_delete(_bx_domain_structure* domain) noexcept
{
    _bx_graph_delete(domain->pdag);
    domain->pdag = nullptr;
}

int _bx_uncertain_edge_is_definitely_absent(_bx_uncertain_edge_structure* edge) noexcept
{
    return edge->state == bx_uncertain_definitely_absent;
}

int _bx_uncertain_edge_is_certainly_present(_bx_uncertain_edge_structure* edge) noexcept
{
    if (edge->state == bx_uncertain_present) return 1;
    if ((edge->state == bx_uncertain_unclassified || edge->state == bx_uncertain_uncertain) &&
        _bx_pair_is_connected(edge->pair)) {
        edge->state = bx_uncertain_present;
        return 1;
    }
    return 0;
}
