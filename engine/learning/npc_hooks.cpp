// npc_hooks.cpp: the NPC graph's plain deletion and definitely-absent test,
// used by the test results and the orientation steps.
#include "learning/structure.h"

void _bx_npc_graph_delete(_bx_domain_structure* domain) noexcept
{
    _bx_graph_delete(domain->pdag);
    domain->pdag = nullptr;
}

int _bx_edge_is_definitely_absent(_bx_uncertain_edge_structure* edge) noexcept
{
    return edge->state == bx_uncertain_definitely_absent;
}
