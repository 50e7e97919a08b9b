// files.h: network and data files: the NET language, KB files, case and data
// files, and the lookups that their readers share with the network model.
#ifndef BX_FILES_FILES_H
#define BX_FILES_FILES_H

#include "model/model.h"

// ---------------------------------------------------------------------------
// State values

// The state of a numbered or interval node that holds the value x, or -1
// when no state does. A numbered node matches the first state whose value
// equals x within a relative tolerance of 1e-10 (so 0 asks for an exact 0);
// an interval node's state i is [v[i], v[i+1]), its last state closed at the
// top, and a bound of -DBL_MAX or DBL_MAX (or beyond) is open-ended. NaN is
// held by no state. The caller makes sure that the node has state values
// (and that an interval node's bounds increase); no error code is set.
ptrdiff_t _bx_node_state_value_to_state_index(const _bx_node_structure* node, double x) noexcept;

#endif  // BX_FILES_FILES_H
