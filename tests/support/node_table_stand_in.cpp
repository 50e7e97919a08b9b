// node_table_stand_in.cpp: a stand-in for the engine's node-table
// constructor while that is on its way: the node's family (discrete parents
// in parent-list order, the node, continuous parents), data 1.0 or 0.0 by
// kind. The definition is weak, so the engine's own one replaces it as soon
// as it is linked in; then this file goes.
#include "support/brute_force.h"

#include "inference/inference.h"

#include <vector>

extern "C" __attribute__((weak)) bx_table_t bx_node_get_table(bx_node_t node)
{
    if (node->table) return node->table;
    std::vector<bx_node_t> family;
    for (int kind : {bx_node_kind_discrete, bx_node_kind_continuous}) {
        if (bx_node_t* parents = bx_node_get_parents(node))
            for (; *parents; ++parents)
                if ((*parents)->kind == kind) family.push_back(*parents);
        if (node->kind == kind) family.push_back(node);
    }
    family.push_back(nullptr);
    int kind = node->category == bx_node_category_utility ? bx_table_kind_utility : bx_table_kind_probability;
    node->table = _bx_create_table(node->home, family.data(), kind, bx_table_role_node, 1);
    if (node->table) node->table->owner = node;
    return node->table;
}
