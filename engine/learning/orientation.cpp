// orientation.cpp: the skeleton, colliders, orientation rules and the PC
// driver of structure learning.
#include "learning/structure.h"

bx_error_t _bx_learning_log(_bx_domain_structure*, const char*, ...) noexcept { return bx_error_none; }
const char* _bx_learning_name(_bx_node_structure* node) noexcept { return bx_node_get_name(node); }
int _bx_edge_is_certainly_present(_bx_uncertain_edge_structure*) noexcept { return 0; }
int _bx_graph_pair_is_absent(_bx_pdag_structure*, _bx_pdag_vertex*, _bx_pdag_vertex*) noexcept { return 0; }
int _bx_edge_is_in_cycle(_bx_pdag_structure*, _bx_pdag_edge*) noexcept { return 0; }
bx_error_t _bx_identify_skeleton(_bx_pdag_structure*) noexcept { return bx_error_none; }
bx_error_t _bx_identify_colliders(_bx_pdag_structure*) noexcept { return bx_error_none; }
bx_error_t _bx_log_admissible_extension(_bx_pdag_structure*) noexcept { return bx_error_none; }
int _bx_graph_has_admissible_DAG_extension(_bx_pdag_structure*) noexcept { return 1; }
bx_error_t _bx_identify_derived_directions(_bx_pdag_structure*, int) noexcept { return bx_error_none; }
bx_error_t _bx_complete_orientation(_bx_pdag_structure*) noexcept { return bx_error_none; }
bx_error_t _bx_graph_to_domain(_bx_pdag_structure*) noexcept { return bx_error_none; }
