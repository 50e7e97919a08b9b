// interval_node.h: what the fuzz targets that generate tables from models ask
// of an interval node before they let generation sample it.
#pragma once

#include <cstddef>

#include "bxapi.h"

namespace fuzz {

// Whether a node is an interval node with a state whose interval is finite
// at both ends (sampled at the model's samples per interval).
inline bool has_finite_interval(bx_node_t node)
{
    if (bx_node_get_kind(node) != bx_node_kind_discrete || bx_node_get_subtype(node) != bx_node_subtype_interval)
        return false;
    const size_t states = bx_node_get_number_of_states(node);
    for (size_t s = 0; s < states; ++s) {
        const double low = bx_node_get_state_value(node, s), high = bx_node_get_state_value(node, s + 1);
        if (bx_error_code() == 0 && low > -1.7976931348623157e308 && high < 1.7976931348623157e308) return true;
    }
    return false;
}

}  // namespace fuzz
