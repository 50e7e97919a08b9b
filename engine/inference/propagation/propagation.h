// propagation.h: evidence and its propagation through a junction forest. The
// folder holds the evidence entered on nodes and its bookkeeping, the reset
// of a tree from the node tables, message passing (absorption, collect and
// distribute, normalization, belief updates), the propagation driver, the
// roots and subtrees a propagation works on, and d-separation, which
// restricts the beliefs a propagation updates. It reads and writes the
// records of forest/ and the tables; it never changes a forest's shape.
#ifndef BX_INFERENCE_PROPAGATION_PROPAGATION_H
#define BX_INFERENCE_PROPAGATION_PROPAGATION_H

#include "inference/forest/forest.h"

// ---------------------------------------------------------------------------
// d-separation

// Writes into the array pair (grown to the node count + 2) the tree's nodes
// with propagated evidence: the hard ones, a NULL, the soft ones, a NULL.
[[nodiscard]] bx_error_t _bx_find_propagated_evidence_nodes(_bx_jt_structure* tree,
                                                            _bx_node_structure*** array,
                                                            size_t* capacity) noexcept;
// Zeroes the marks of the tree's nodes. They are the only node marks that
// the walks of d-separation and propagation from a tree's nodes set: those
// walks stay among the chance and decision nodes linked to the tree's nodes,
// which are all in the tree, and enter no utility or function node. So after
// them the marks of the whole domain are 0 again, at the cost of the tree.
void _bx_jt_unmark_nodes(_bx_jt_structure* tree) noexcept;
// Marks the tree's nodes d-connected to the sources (marks -1 and -2) and
// clears the marks of its other nodes; the caller clears the negative marks
// (_bx_jt_unmark_nodes).
[[nodiscard]] bx_error_t _bx_jt_mark_d_connected_nodes(_bx_jt_structure* tree,
                                                       _bx_node_structure* const* sources,
                                                       _bx_node_structure* const* hard,
                                                       _bx_node_structure* const* soft) noexcept;
// The same with the tree's propagated evidence as hard and soft evidence.
[[nodiscard]] bx_error_t _bx_mark_d_connected_nodes_for_inference(_bx_jt_structure* tree,
                                                                  _bx_node_structure* const* sources) noexcept;
// 1 if no target is d-connected to the sources given the evidence nodes as
// hard evidence, decision parents followed like any parents; else 0;
// bx_mark_flag with no_memory.
int _bx_limid_nodes_are_separated(_bx_domain_structure* domain, _bx_node_structure* const* targets,
                                  _bx_node_structure* const* sources,
                                  _bx_node_structure* const* evidence) noexcept;
// Writes the sensitivity set of a discrete chance output node into its
// tree's node scratch array and returns the number of its leading nodes
// whose parameters enter P(output | evidence) linearly; bx_mark_index on
// no_memory.
ptrdiff_t _bx_find_sensitivity_set(_bx_node_structure* output) noexcept;
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
// The Java build's d-separation tests: 1 if no target (respectively a) is
// d-connected to the sources (respectively b) given the evidence, else 0;
// bx_mark_flag with usage (bad pair) or no_memory.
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
// The tree (every tree) in sum equilibrium and in normal mode or without
// propagated evidence: the precondition of most analyses.
int _bx_jt_equilibrium_is_sum_normal(const _bx_jt_structure* tree) noexcept;
int _bx_domain_equilibrium_is_sum_normal(const _bx_domain_structure* domain) noexcept;

// Creates a discrete node's entered findings (all 1.0) when it has none; 0
// or no_memory.
[[nodiscard]] bx_error_t _bx_node_ensure_entered_findings(_bx_node_structure* node) noexcept;
// Mutators of entered evidence; they keep the tree's count. The entered
// findings of a discrete node must exist.
void _bx_node_enter_finding(_bx_node_structure* node, size_t state, bx_number_t value) noexcept;
void _bx_node_select_state(_bx_node_structure* node, size_t state) noexcept;
void _bx_node_enter_value(_bx_node_structure* node, double value) noexcept;
void _bx_node_retract_findings(_bx_node_structure* node) noexcept;

// Creates a discrete node's entered findings (all 1.0) when it has none, so
// that the mutators above can write them; 0 or no_memory.
[[nodiscard]] bx_error_t _bx_node_ensure_entered_findings(_bx_node_structure* node) noexcept;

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

// Resets a tree from the node tables (tables generated from changed models
// first, changed node tables validated and normalized, chain blocks'
// normalizers); all_policies 0 leaves out the policies of decision nodes
// with evidence; calibrate 1 calibrates the tree without evidence (sum
// equilibrium); generate 0 generates no table from a changed model (the
// model stays changed and the node table is taken as it is). Entered
// evidence is not changed. 0 or the error code.
[[nodiscard]] bx_error_t _bx_jt_reset_inference_engine(_bx_jt_structure* tree, int all_policies,
                                                       int calibrate, int generate = 1) noexcept;
// The first steps of a reset alone: the tree without equilibrium and without
// propagated evidence (node evidence tables all ones, conflicts 1), its count
// of evidence to propagate taken again; the clique tables are left as they
// are.
void _bx_jt_clear_propagated_state(_bx_jt_structure* tree) noexcept;
// Resets every tree that is not a calibrated prior; the first failure is
// returned after all of them were tried.
[[nodiscard]] bx_error_t _bx_domain_reset_inference_engine(_bx_domain_structure* domain) noexcept;
// The starting point of policy updating: clique tables refilled, no policy
// multiplied in, the entered discrete evidence multiplied in.
[[nodiscard]] bx_error_t _bx_initialize_potentials(_bx_jt_structure* tree) noexcept;
int _bx_domain_tables_to_propagate(const _bx_domain_structure* domain) noexcept;
// Regenerates the tables of the tree's nodes whose models changed.
[[nodiscard]] bx_error_t _bx_jt_generate_tables(_bx_jt_structure* tree) noexcept;

// Message passing over the marked cliques (walks without recursion).
[[nodiscard]] bx_error_t _bx_collect_evidence(_bx_clique_structure* clique, _bx_clique_structure* parent,
                                              _bx_control_structure* parent_control, int equilibrium,
                                              int mode) noexcept;
[[nodiscard]] bx_error_t _bx_distribute_evidence(_bx_clique_structure* clique, _bx_clique_structure* parent,
                                                 _bx_control_structure* parent_control, int equilibrium,
                                                 int mode, int restrict_) noexcept;
// Multiplications that a walk has put off, oldest first: each `factor`
// (laid out like the small probability table of its `control`) is still
// owed to the control's big probability table, a clique's. The walk's next
// sum marginalization of such a table multiplies in what it owes on the
// same pass over the table (_bx_sum_marginalize_owing); a product into a
// table settles what the table owes first, and the end of the walk settles
// the rest. Each table gets its products in the order the walk made them,
// so the results are those of every multiplication done at once. Only the
// calling thread's walks over trees without continuous nodes or utilities
// put products off, in sum propagations.
struct _bx_owed_products {
    static constexpr size_t capacity = 4;
    struct product {
        _bx_control_structure* control;
        const bx_number_t* factor;
    };
    product products[capacity];
    size_t count = 0;
};
// Multiplies in every product owed (to one table only, when `table` is not
// NULL), oldest first.
[[nodiscard]] bx_error_t _bx_settle_products(_bx_owed_products* owed,
                                             const _bx_table_structure* table = nullptr) noexcept;
// Owes factor's product through control, settling the oldest product first
// when there is no room.
[[nodiscard]] bx_error_t _bx_owe_product(_bx_owed_products* owed, _bx_control_structure* control,
                                         const bx_number_t* factor) noexcept;
// Sum-marginalizes through control (a discrete one, without utilities),
// with the products owed to the control's big table multiplied in on the
// same pass. Nothing is owed to that table afterwards.
[[nodiscard]] bx_error_t _bx_sum_marginalize_owing(_bx_owed_products* owed, _bx_control_structure* control,
                                                   int restrict_) noexcept;
// Whether the multiplication of control's small probability table into its
// big one may be put off in the calling thread: a large discrete clique
// table, outside the shares of side-by-side work.
bool _bx_may_put_off(const _bx_control_structure* control) noexcept;
// Whether a tree's walks may put products off: no continuous nodes and no
// utilities.
bool _bx_tree_may_put_off(const _bx_jt_structure* tree) noexcept;
namespace bx::detail {
// Test hook (per calling thread): the smallest clique table whose products
// the walks put off; 0 restores the default.
void put_off_from(size_t entries) noexcept;
// Test hook (per calling thread): the most entries of the keep pattern with
// which hard evidence zeroes a clique table's innermost nodes; 0 restores
// the default.
void zeroing_pattern_from(size_t entries) noexcept;
// Test hook: the junction trees that domain propagations have driven on
// this thread so far (each tree once per propagation of its domain).
unsigned long tree_propagations() noexcept;
}  // namespace bx::detail

// Absorbs source into target through the separator of source_control; with
// `owed` (sum propagation in normal mode), the source's marginalization
// carries the products owed to it, and the product into the target may be
// left owed.
[[nodiscard]] bx_error_t _bx_absorb(_bx_clique_structure* source, _bx_clique_structure* target,
                                    _bx_control_structure* source_control,
                                    _bx_control_structure* target_control, int equilibrium, int mode,
                                    int collecting, int restrict_, _bx_owed_products* owed = nullptr) noexcept;
// A normalization constant kept both as a product of factors and as the sum
// of their logarithms: the product while it is a normal double within
// rounding of the constant the logarithm gives (exact where each factor and
// step is), else the constant from the logarithm, which stays right where
// the product overflowed, underflowed or lost its digits on the way.
double _bx_sound_constant(double product, double logarithm) noexcept;
// The sum (sum equilibrium) or the largest entry of a table; bx_mark_number
// (-1.0) when a work table or control cannot be made (the code set).
double _bx_normalization_constant(_bx_table_structure* table, int equilibrium, int mode, int restrict_) noexcept;
// 0 for a constant within the positive normal range of the number type;
// inconsistency_or_underflow below it (zero included), overflow at or above
// its largest value or for NaN; a negative constant returns the pending code.
[[nodiscard]] bx_error_t _bx_check_norm_factor(double c) noexcept;
void _bx_normalize_with(_bx_table_structure* table, double c) noexcept;
// Scales by 1/c only the entries that hard evidence allows.
[[nodiscard]] bx_error_t _bx_table_normalize_possible_entries_with(_bx_table_structure* table, double c) noexcept;
// Normalizes a table in place and returns its constant, or bx_mark_number
// (normalization when the constant is below the positive normal range).
double _bx_normalize_table(_bx_table_structure* table, int equilibrium) noexcept;
[[nodiscard]] bx_error_t _bx_update_beliefs(_bx_node_structure* const* nodes, int equilibrium, int mode,
                                            int restrict_) noexcept;
[[nodiscard]] bx_error_t _bx_update_utilities(_bx_jt_structure* tree, int restrict_) noexcept;
// The probability of a node's propagated evidence under its belief table.
double _bx_probability_of_evidence(const _bx_node_structure* node) noexcept;

// Propagation: the driver of one tree (root NULL: chosen among the marked
// cliques), the collect-normalize-distribute-update step, and all trees.
// Bounded (the default), the constant of all the evidence, a tree's and the
// domain's, fails with overflow at or above the largest number of the
// number type. Unbounded, only its logarithm must be finite: for EM, which
// reads no more than the logarithm of a case's probability, a density that
// a case of many continuous values can take far beyond any number.
[[nodiscard]] bx_error_t _bx_jt_make_consistent(_bx_jt_structure* tree, _bx_clique_structure* root,
                                                int equilibrium, int mode, int bounded = 1) noexcept;
[[nodiscard]] bx_error_t _bx_jt_global_propagate(_bx_jt_structure* tree, _bx_clique_structure* root,
                                                 _bx_node_structure* const* update, int equilibrium, int mode,
                                                 int bounded = 1) noexcept;
[[nodiscard]] bx_error_t _bx_domain_propagate(_bx_domain_structure* domain, int equilibrium, int mode,
                                              int bounded = 1) noexcept;

// ---------------------------------------------------------------------------
// Influence diagrams: evidence scenarios

// 1 when the entered evidence is a scenario of an influence diagram: every
// decision's findings are an instantiation or all ones, and no decision that
// is not made (no evidence, more than one state) reaches a chance node with
// evidence through chance nodes; else 0. Sets no error code; uses the node
// marks and the tree's node scratch array. The domain form stops at the
// first tree that fails.
int _bx_jt_evidence_is_valid(const _bx_jt_structure* tree) noexcept;
int _bx_domain_evidence_is_valid(const _bx_domain_structure* domain) noexcept;

// ---------------------------------------------------------------------------
// Compression, approximation and saved potentials
//
// A compressed domain keeps in its clique and separator tables only the
// non-zero entries (the table's size counts the stored entries), and every
// control of the forest carries a 16-bit map with one number per stored
// entry of its big probability table: the position, among the stored entries
// of its small probability table, of the entry it maps onto. The table
// algebra walks these maps instead of the discrete maps, which compression
// frees.
//
// Saved potentials: three arrays owned by the domain, in which every table of
// role clique, separator or belief owns a slice, in table-list order: its
// entries in the first, its CG rows in the second (absent when no such table
// has CG data), one status byte per continuous node in the third (absent
// when no such table has continuous nodes).

// Copies the clique, separator and belief tables of the tree (of every tree
// when tree is NULL) out of their slices of the saved potentials (restore 1)
// or into them (restore 0). The domain holds saved potentials.
void _bx_copy_saved_potentials(_bx_domain_structure* domain, const _bx_jt_structure* tree, int restore) noexcept;
// Frees the saved potentials; a domain without them is left as it is.
void _bx_free_saved_potentials(_bx_domain_structure* domain) noexcept;
// Gives every tree the places of its tables in the saved potentials, so that
// a tree's copy visits its own tables (without the memory, none: a copy
// then searches the domain's tables). Dropped with the saved potentials.
void _bx_domain_index_saved_potentials(_bx_domain_structure* domain) noexcept;
void _bx_domain_drop_saved_slices(_bx_domain_structure* domain) noexcept;

namespace bx::detail {

// A copy of what some calibrated junction trees without propagated evidence
// answer their readers: the entries of their clique, separator and belief
// tables, their constants and conflict values, and their utility nodes'
// expected utilities. A call that propagates such trees and then fails gives
// them back that state without propagating (learning's failure path, for
// trees whose tables the client changed since their last propagation).
class kept_propagation {
public:
    // Keeps the state of the trees, sorted by address, each in sum
    // equilibrium without propagated evidence. 0 or no_memory.
    [[nodiscard]] bx_error_t keep(_bx_domain_structure* domain,
                                  const engine_vector<_bx_jt_structure*>& trees) noexcept;
    // Makes the kept state the trees' own again: the state a propagation
    // left in their nodes is cleared and the count of evidence to propagate
    // is taken from the entered evidence, which is not changed. The node
    // tables and the tables-to-propagate flags are not touched.
    void put_back() const noexcept;

private:
    struct kept_table {
        _bx_table_structure* table;  // a clique, separator or belief table of a kept tree
        size_t entries;              // its first entry in entries_
        size_t cg;                   // its first CG number in cg_
        size_t statuses;             // its first status byte in statuses_
    };
    struct kept_tree {
        _bx_jt_structure* tree;
        _bx_jt_structure state;      // the tree's record as it was; its equilibrium, mode and constants
        size_t conflicts;            // its cliques' first conflict value in conflicts_
    };
    struct kept_utility {
        _bx_node_structure* node;    // a utility node of a kept tree
        bx_number_t expected_utility;
    };
    engine_vector<kept_table> tables_;
    engine_vector<bx_number_t> entries_;
    engine_vector<double> cg_;
    engine_vector<signed char> statuses_;
    engine_vector<kept_tree> trees_;
    engine_vector<double> conflicts_;
    engine_vector<kept_utility> utilities_;
};

}  // namespace bx::detail

// ---------------------------------------------------------------------------
// CG evidence

// Incorporates the entered value of every continuous node that is a head in
// a clique met in pre-order from the clique (not stepping into `from`): the
// node's density is taken as a factor of the tree's running normalization
// constant in the first table without tails on its way to the root, which
// is marked, and its value is substituted in every clique table that holds
// it. Sets the nodes' propagated values. 0 or the first failure's code
// (zero_variance, low_density, rounding, no_memory); the tables are then
// partly instantiated until the tree is reset.
[[nodiscard]] bx_error_t cg_enter_evidence(_bx_clique_structure* clique, _bx_clique_structure* from) noexcept;
// A new linked table over the control's separator and the node, holding the
// node's density given the separator's continuous nodes, every discrete
// entry 1.0. NULL with the code on failure.
[[nodiscard]] _bx_table_structure* _bx_cg_create_marginal(_bx_node_structure* node, _bx_table_structure* table,
                                                          _bx_control_structure* control) noexcept;
// A clone of the table with the node added and the pushed table multiplied
// in through the control; NULL with the code on failure.
[[nodiscard]] _bx_table_structure* _bx_cg_create_product(_bx_node_structure* node, _bx_table_structure* table,
                                                         _bx_table_structure* pushed,
                                                         _bx_control_structure* control) noexcept;
// Instantiates the continuous node at position k of the table at the value:
// a head is first turned into a tail (with the density flag, after the
// density of the value is taken out of every configuration's weight), then
// the value is substituted into every head's mean and the node becomes
// absent. Returns the density factor (1.0 without the flag), its logarithm
// in *log_factor when given, or bx_mark_number (-1.0) with zero_variance,
// low_density or rounding.
double _bx_cg_instantiate_table(_bx_table_structure* table, size_t k, double value, int density,
                                double* log_factor) noexcept;

#endif  // BX_INFERENCE_PROPAGATION_PROPAGATION_H
