// state_value.cpp: the state of a numbered or interval node that a real
// value stands for, shared by the case and data file readers, the table
// generator and the network model, so that a value means the same state
// everywhere.
#include "files/files.h"

#include <cfloat>
#include <cmath>

ptrdiff_t _bx_node_state_value_to_state_index(const _bx_node_structure* node, double x) noexcept
{
    const size_t n = node->discrete.number_of_states;
    const double* v = node->discrete.state_values;
    if (std::isnan(x)) return -1;  // no interval and no value holds NaN

    if (node->discrete.subtype == bx_node_subtype_interval) {
        // Infinite bounds are stored as the largest finite double (and its
        // negative); only finite bounds shut values out.
        if (x < v[0] && v[0] > -DBL_MAX) return -1;
        if (x > v[n] && v[n] < DBL_MAX) return -1;
        for (size_t i = 1; i < n; ++i)
            if (x < v[i]) return static_cast<ptrdiff_t>(i - 1);
        return static_cast<ptrdiff_t>(n - 1);  // the last interval is closed at the top
    }

    // Numbered nodes (and any other subtype): the first value equal to x up
    // to a relative 1e-10.
    const double tolerance = std::fabs(x) * 1e-10;
    for (size_t i = 0; i < n; ++i)
        if (std::fabs(x - v[i]) <= tolerance) return static_cast<ptrdiff_t>(i);
    return -1;
}
