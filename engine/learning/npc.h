// npc.h: the NPC learning code shared by the graph builder (npc.cpp) and the
// client's decisions (npc_decisions.cpp): the state predicates of uncertain
// edges and the rule pruning that both run.
#ifndef BX_LEARNING_NPC_H
#define BX_LEARNING_NPC_H

#include "inference/forest/forest.h"
#include "learning/structure.h"

// Neither settled nor decided (state 1 afterwards); false for absent (3),
// for a pair constrained 104 (which becomes absent), for certainly present,
// definitely present and definitely absent edges.
int _bx_uncertain_edge_is_uncertain(_bx_uncertain_edge_structure* edge) noexcept;

// Removes the edge from the rules of its children, then unlinks it from its
// parents and children.
void _bx_npc_delete_edge_from_rules(_bx_uncertain_edge_structure* edge) noexcept;
// Unlinks the edge from its parents and children and frees both lists.
void _bx_npc_delete_edge_parents_and_children(_bx_uncertain_edge_structure* edge) noexcept;

// For each listed edge: deletes the rules that name an absent edge; an
// undecided edge left without rules becomes definitely present. 0 or
// no_memory.
[[nodiscard]] bx_error_t _bx_npc_delete_unsatisfiable_rules(_bx_pdag_structure* graph,
                                                            _bx_uncertain_edge_structure* const* edges) noexcept;
// Deletes every rule that names all edges of an earlier or equal rule of the
// same edge (of equal rules the earlier stays). 0 or no_memory.
[[nodiscard]] bx_error_t _bx_npc_delete_superset_rules(_bx_pdag_structure* graph) noexcept;
// Deletes the edge's marked rules and drops the parents no remaining rule
// names. 0, or no_memory with the graph's regions deleted.
[[nodiscard]] bx_error_t _bx_npc_delete_marked_rules(_bx_pdag_structure* graph,
                                                     _bx_uncertain_edge_structure* edge) noexcept;
// Applies the definitely-absent test to every uncertain edge until a sweep
// changes nothing.
void _bx_npc_remove_definitely_absent_edges(_bx_pdag_structure* graph) noexcept;

// Builds the NPC graph from the domain's stored tests and makes it the
// domain's, replacing the previous one; on failure the previous one stays.
[[nodiscard]] bx_error_t _bx_npc_learn_graph(_bx_domain_structure* domain) noexcept;

#endif  // BX_LEARNING_NPC_H
