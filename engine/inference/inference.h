// inference.h: compilation and inference: the junction forest (cliques,
// neighbour links, junction trees), triangulation, evidence, propagation and
// the quantities read after it, and the random generator of each domain.
#ifndef BX_INFERENCE_INFERENCE_H
#define BX_INFERENCE_INFERENCE_H

#include "tables/tables.h"

#include <type_traits>

struct _bx_limid_message_structure;
struct _bx_neighbor_structure;

// A clique of a junction tree.
struct _bx_clique_structure {
    size_t index;                               // 1-based; the head of the domain's list is the highest
    _bx_domain_structure* domain;
    _bx_jt_structure* junction_tree;            // NULL until it is a root or linked
    _bx_neighbor_structure* neighbors;          // neighbour links, newest first
    _bx_table_structure* probability_table;     // role clique, kind probability
    _bx_table_structure* utility_table;         // role clique, kind utility; only with utility nodes
    int mark;                                   // subtree marking, policy updating
    _bx_clique_structure** neighbor_array;      // cached result of bx_clique_get_neighbors
    _bx_clique_structure* way_to_strong_root;   // neighbour toward the strong root, or NULL
    double conflict;                            // 1.0 at creation
    void* user_data;
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    void* backpointer;
#endif
    _bx_clique_structure* next;
    // State of the iterative tree walks (no recursion, no allocation): the
    // clique the walk came from, the next link to take, and a value the walk
    // carries for this clique. Meaningful only during a walk.
    _bx_clique_structure* walk_from;
    _bx_neighbor_structure* walk_next;
    _bx_clique_structure* walk_value;
};
static_assert(std::is_standard_layout_v<_bx_clique_structure>);

// One direction of a forest edge.
struct _bx_neighbor_structure {
    _bx_clique_structure* neighbor;                  // the clique at the other end
    _bx_control_structure* separator_control;        // this clique's pair -> the separator's pair
    _bx_neighbor_structure* next;
    _bx_limid_message_structure* incoming_message;   // policy updating only
    _bx_limid_message_structure* outgoing_message;
};

// A junction tree.
struct _bx_jt_structure {
    size_t index;                               // 1-based
    _bx_domain_structure* domain;
    _bx_jt_structure* next;                     // newest tree is the domain's head
    _bx_clique_structure* root;
    _bx_clique_structure** cliques;             // NULL-terminated; NULL until finished
    _bx_node_structure** nodes;                 // chance and decision nodes, NULL-terminated; scratch follows in the same block
    _bx_node_structure** node_scratch;          // same capacity as nodes
    size_t evidence_to_propagate;               // nodes whose entered evidence differs from the propagated
    int evidence_propagated;
    int likelihood_propagated;
    int cg_evidence_propagated;
    int tables_to_propagate;
    int equilibrium;                            // bx_equilibrium_t
    int evidence_mode;                          // bx_evidence_mode_t
    double running_normalization_constant;
    double normalization_constant;
    double log_running_normalization_constant;
    double log_normalization_constant;
    double conflict;
    double approximation_factor;
    _bx_node_structure** decision_order;
    double random_selection_probability;
    void* user_data;
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    void* backpointer;
#endif
};
static_assert(std::is_standard_layout_v<_bx_jt_structure>);

// The sensitivity data of one output (node, state) pair.
struct _bx_sensitivity_record {
    _bx_node_structure** sensitivity_set;   // owned node list
    _bx_node_structure** nonlinear_start;   // into the set: its first ancestor of evidence
    bx_number_t probability;                // P(y | e) when computed
};

// ---------------------------------------------------------------------------
// Junction forest: records, construction and queries

// ---------------------------------------------------------------------------
// Moralization and triangulation

// ---------------------------------------------------------------------------
// Compilation

// Flushes the domain's log file when one is set; io (2) when that fails.
// Every writer of the log ends with it.
[[nodiscard]] bx_error_t _bx_domain_flush_log_file(_bx_domain_structure* domain) noexcept;

// ---------------------------------------------------------------------------
// d-separation

// Writes into the array pair (grown to the node count + 2) the tree's nodes
// with propagated evidence: the hard ones, a NULL, the soft ones, a NULL.
[[nodiscard]] bx_error_t _bx_find_propagated_evidence_nodes(_bx_jt_structure* tree,
                                                            _bx_node_structure*** array,
                                                            size_t* capacity) noexcept;
// Marks the tree's nodes d-connected to the sources (marks -1 and -2) and
// clears the marks of its other nodes; the caller clears the negative marks.
[[nodiscard]] bx_error_t _bx_jt_mark_d_connected_nodes(_bx_jt_structure* tree,
                                                       _bx_node_structure* const* sources,
                                                       _bx_node_structure* const* hard,
                                                       _bx_node_structure* const* soft) noexcept;
// The same with the tree's propagated evidence as hard and soft evidence.
[[nodiscard]] bx_error_t _bx_mark_d_connected_nodes_for_inference(_bx_jt_structure* tree,
                                                                  _bx_node_structure* const* sources) noexcept;
// 1 if no target is d-connected to the sources given the evidence nodes as
// hard evidence, decision parents followed like any parents; else 0.
int _bx_limid_nodes_are_separated(_bx_domain_structure* domain, _bx_node_structure* const* targets,
                                  _bx_node_structure* const* sources,
                                  _bx_node_structure* const* evidence) noexcept;
// Writes the sensitivity set of a discrete chance output node into its
// tree's node scratch array and returns the number of its leading nodes
// whose parameters enter P(output | evidence) linearly; -1 on no_memory.
ptrdiff_t _bx_find_sensitivity_set(_bx_node_structure* output) noexcept;
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
int _bx_domain_nodes_are_d_separated(_bx_domain_structure* domain, _bx_node_structure* const* targets,
                                     _bx_node_structure* const* sources,
                                     _bx_node_structure* const* hard,
                                     _bx_node_structure* const* soft) noexcept;
int _bx_nodes_are_d_separated(_bx_domain_structure* domain, _bx_node_structure* a,
                              _bx_node_structure* b, _bx_node_structure* const* evidence) noexcept;
#endif

// ---------------------------------------------------------------------------
// Evidence state

// Marks the node's junction tree (if any) as having tables to propagate,
// clears the domain's sensitivity-data flag and, for a chance node, the
// cached log-likelihood. Sets no error code.
void _bx_node_touch_table(_bx_node_structure* node) noexcept;
// Touches the owner when the table is its owner's own table.
void _bx_table_touch(_bx_table_structure* table) noexcept;

// Predicates on a node's evidence (no checks, no error code). A discrete
// node's propagated findings are the data of its node evidence table.
int _bx_node_evidence_is_entered(const _bx_node_structure* node) noexcept;
int _bx_node_likelihood_is_entered(const _bx_node_structure* node) noexcept;
int _bx_node_evidence_to_propagate(const _bx_node_structure* node) noexcept;
int _bx_node_evidence_to_retract(const _bx_node_structure* node) noexcept;
int _bx_node_evidence_is_propagated(const _bx_node_structure* node) noexcept;
int _bx_node_likelihood_is_propagated(const _bx_node_structure* node) noexcept;
int _bx_node_hard_evidence_is_propagated(const _bx_node_structure* node) noexcept;
ptrdiff_t _bx_node_get_entered_state(const _bx_node_structure* node) noexcept;
int _bx_node_is_instantiated(const _bx_node_structure* node) noexcept;
// The entered finding of a state, 1.0 for a node without entered findings.
bx_number_t _bx_node_get_entered_finding(const _bx_node_structure* node, size_t state) noexcept;
int _bx_domain_evidence_to_propagate(const _bx_domain_structure* domain) noexcept;
int _bx_domain_evidence_is_propagated(const _bx_domain_structure* domain) noexcept;
// Every tree in sum equilibrium and in normal mode or without propagated
// evidence: the precondition of most analyses.
int _bx_domain_equilibrium_is_sum_normal(const _bx_domain_structure* domain) noexcept;

// Mutators of entered evidence; they keep the tree's count. The entered
// findings of a discrete node must exist.
void _bx_node_enter_finding(_bx_node_structure* node, size_t state, bx_number_t value) noexcept;
void _bx_node_select_state(_bx_node_structure* node, size_t state) noexcept;
void _bx_node_enter_value(_bx_node_structure* node, double value) noexcept;
void _bx_node_retract_findings(_bx_node_structure* node) noexcept;

// ---------------------------------------------------------------------------
// Roots and subtrees

// Marks every clique on a path from k (not stepping back to `from`) to a
// marked clique; returns k's mark.
int _bx_mark_subtree(_bx_clique_structure* k, _bx_clique_structure* from) noexcept;
// Marks the cliques that must take part in the next collect (with the nodes'
// nearest cliques when a node list is given) and returns its root: the
// smallest marked clique (a strong root in trees with continuous nodes), or
// NULL when no clique is marked.
_bx_clique_structure* _bx_identify_subtree(_bx_jt_structure* tree,
                                           _bx_node_structure* const* nodes) noexcept;
// Marks a connected set of cliques covering the nodes and returns its
// clique nearest the tree's root; *separator receives the separator table
// between it and its parent (NULL at the root).
_bx_clique_structure* _bx_construct_subtree(_bx_jt_structure* tree, _bx_node_structure* const* nodes,
                                            _bx_table_structure** separator) noexcept;

// ---------------------------------------------------------------------------
// Reset, message passing and propagation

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
// Compiled state released by uncompilation

// Frees the per-output sensitivity records.
void _bx_free_sensitivity_data(_bx_sensitivity_record* records, size_t count) noexcept;

#endif  // BX_INFERENCE_INFERENCE_H
