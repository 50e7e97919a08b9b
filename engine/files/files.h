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

// ---------------------------------------------------------------------------
// Writing texts

// Writes a text as a quoted NET string literal: tab, newline, carriage
// return, double quote and backslash as two-character escapes, other bytes
// that are printable in the C locale as themselves, every other byte as a
// backslash and its octal value (three digits when an octal digit follows).
// 0, or io when a write fails.
[[nodiscard]] bx_error_t _bx_write_net_string(const char* text, FILE* stream) noexcept;

// Writes one state of a discrete node as a case-file finding, without a
// newline: a label node's quoted label (when it has one that names only this
// state), "#" and the index for interval nodes (and unlabelled states),
// "true" or "false" for Boolean nodes, a numbered node's value with "%G"
// (when its values increase; else "#" and the index). Sets and returns 0 or
// io; error for a node of another subtype.
[[nodiscard]] bx_error_t _bx_write_simple_evidence(const _bx_node_structure* node, size_t state,
                                                   FILE* stream) noexcept;

#endif  // BX_FILES_FILES_H
