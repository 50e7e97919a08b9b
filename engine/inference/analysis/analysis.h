// analysis.h: what reads a propagated junction forest. The folder holds the
// beliefs, expected utilities and normalization constants read after a
// propagation, the belief reports of the log file, the sensitivity data,
// each domain's random generator, simulation and MAP configurations. It
// uses propagation/ and forest/ and the tables; nothing in propagation/ or
// forest/ depends on it, except the belief report that ends a compilation
// with a log file.
#ifndef BX_INFERENCE_ANALYSIS_ANALYSIS_H
#define BX_INFERENCE_ANALYSIS_ANALYSIS_H

#include "inference/propagation/propagation.h"

// The sensitivity data of one output (node, state) pair.
struct _bx_sensitivity_record {
    _bx_node_structure** sensitivity_set;   // owned node list
    _bx_node_structure** nonlinear_start;   // into the set: its first ancestor of evidence
    bx_number_t probability;                // P(y | e) when computed
};

// ---------------------------------------------------------------------------
// Beliefs, expected utilities and reports

// Writes the node's beliefs to the log file and flushes it: usage for a node
// without kind, not_compiled, no_equilibrium; 0 without a log file; io.
[[nodiscard]] bx_error_t _bx_node_report_beliefs(_bx_node_structure* node) noexcept;
// Writes the beliefs of every decision and chance node and the expected
// utilities of the utility nodes to the log file.
[[nodiscard]] bx_error_t _bx_domain_report_beliefs(_bx_domain_structure* domain) noexcept;

// ---------------------------------------------------------------------------
// Random generator (each domain owns one)

void _bx_random_seed(_bx_domain_structure* domain, int seed) noexcept;
double _bx_get_uniform_deviate(_bx_domain_structure* domain) noexcept;
double _bx_get_normal_deviate(_bx_domain_structure* domain, double mean, double variance) noexcept;
void _bx_random_generate(_bx_domain_structure* domain) noexcept;
void _bx_random_skip(_bx_domain_structure* domain, size_t n) noexcept;

// ---------------------------------------------------------------------------
// Simulation and MAP configurations

// Draws a configuration of the domain's chance and decision nodes: from the
// junction trees of a compiled domain (every tree sum-normal), forward from
// the node tables of an uncompiled one. On success the sample is stored in
// the nodes, the sample-valid flag is set and the values of function nodes
// from the sample are stale; a failure leaves the previous sample. The
// generator has advanced either way. 0 or the error code.
[[nodiscard]] bx_error_t _bx_domain_simulate(_bx_domain_structure* domain) noexcept;
// The length of every MAP configuration held by the domain: the number of
// nodes of its last successful search, 0 when it holds none.
size_t _bx_domain_get_number_of_map_nodes(const _bx_domain_structure* domain) noexcept;

// ---------------------------------------------------------------------------
// Compiled state released by uncompilation

// Frees the per-output sensitivity records.
void _bx_free_sensitivity_data(_bx_sensitivity_record* records, size_t count) noexcept;

#endif  // BX_INFERENCE_ANALYSIS_ANALYSIS_H
