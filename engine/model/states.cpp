// states.cpp: the states of discrete nodes: state counts with the reshaping
// of every table that holds the node, state labels, subtypes and state
// values, and the lookups of a state by label and by value.
#include "model/model.h"

#include <cfloat>

const char* _bx_node_get_state_label(const _bx_node_structure* node, size_t state) noexcept
{
    const char* label = node->discrete.state_labels ? node->discrete.state_labels[state] : nullptr;
    if (label) return label;
    if (node->discrete.subtype == bx_node_subtype_boolean) return state == 0 ? "false" : "true";
    return "";
}

double _bx_node_get_state_value(const _bx_node_structure* node, size_t index) noexcept
{
    if (node->discrete.state_values) return node->discrete.state_values[index];
    if (node->discrete.subtype == bx_node_subtype_interval) {
        if (index == 0) return -DBL_MAX;
        if (index == node->discrete.number_of_states) return DBL_MAX;
    }
    return -1.0;
}
