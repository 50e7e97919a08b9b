// evidence.cpp: findings and likelihoods of discrete nodes and values of
// continuous nodes, the per-tree evidence state, and touching node tables.
#include "inference/inference.h"

void _bx_node_touch_table(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* domain = node->home;
    if (node->junction_tree) node->junction_tree->tables_to_propagate = 1;
    domain->sensitivity_valid = 0;
    if (node->category == bx_node_category_chance) domain->log_likelihood_valid = 0;
}
