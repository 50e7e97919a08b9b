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

// A new clique at the head of the domain's list, index = the raised clique
// count; NULL with no_memory.
[[nodiscard]] _bx_clique_structure* _bx_new_clique(_bx_domain_structure* domain) noexcept;
// A new clique with its probability table over the nodes (and a utility
// table in a domain with utility nodes), without data. On failure the clique
// stays in the domain's list for the caller's uncompilation.
[[nodiscard]] bx_error_t _bx_make_clique(_bx_domain_structure* domain, _bx_node_structure* const* nodes) noexcept;
// Prepends a link to the neighbour, through the control to the separator
// pair; no_memory with nothing changed.
[[nodiscard]] bx_error_t _bx_add_neighbor(_bx_clique_structure* clique, _bx_clique_structure* neighbor,
                                          _bx_control_structure* control) noexcept;
// A new junction tree rooted at the clique, which with its members joins
// it; NULL with no_memory.
[[nodiscard]] _bx_jt_structure* _bx_new_junction_tree(_bx_clique_structure* root) noexcept;
// Gives every tree its clique and node arrays and, with continuous nodes,
// the cliques' ways to the strong root.
[[nodiscard]] bx_error_t _bx_domain_finish_jt_creation(_bx_domain_structure* domain) noexcept;
// 1 if every listed node belongs to the tree (a NULL list too), else 0.
int _bx_nodes_belong_to_jt(_bx_jt_structure* tree, _bx_node_structure* const* nodes) noexcept;
// Turns a moralized domain whose chance and decision nodes are numbered
// into its junction forest; uncompiles the domain on failure.
[[nodiscard]] bx_error_t _bx_domain_compile_qualitatively(_bx_domain_structure* domain) noexcept;

// ---------------------------------------------------------------------------
// Moralization and triangulation

// Checks for directed cycles, sets the elimination classes, builds the moral
// neighbours and the necessary fill-ins of mixed domains, with their log
// lines. cyclic_network, no_memory, io or a name-lookup error.
[[nodiscard]] bx_error_t _bx_domain_moralize(_bx_domain_structure* domain) noexcept;

// The elimination order cached in the domain (first eliminated first), or
// NULL with usage (no numbers), enumeration (bad numbers) or no_memory.
_bx_node_structure** _bx_domain_get_elimination_order(_bx_domain_structure* domain) noexcept;

// Writes the local time (ctime_r text) to the log file, when one is set and
// the time can be read; io when the write fails.
[[nodiscard]] bx_error_t _bx_write_time_stamp(_bx_domain_structure* domain) noexcept;

// A fill-in link between a and b in both ends' lists, with its log line.
[[nodiscard]] bx_error_t _bx_create_fill_in(_bx_node_structure* a, _bx_node_structure* b) noexcept;
// 1 if b is a moral neighbour or a fill-in partner of a.
int _bx_is_connected(const _bx_node_structure* a, const _bx_node_structure* b) noexcept;

// Triangulation graphs. A vertex stands for a chance or decision node of the
// moral graph; every vertex list is NULL-terminated and sorted by the
// vertices' positions in their record array, so that subset tests, unions
// and intersections are single merge passes.
struct _bx_elimination_record;
struct _bx_vertex {
    int32_t mark;                            // 0 at rest; component numbers, -1 removed
    int16_t first_flag;                      // numbered or reached; in a recorded clique
    int16_t second_flag;                     // neighbour of the vertex being numbered
    _bx_vertex** adjacency;                  // neighbour list in the current fragment
    _bx_elimination_record* elimination;     // greedy elimination's record while it runs
    _bx_node_structure* node;
};
using _bx_vertex_list = _bx_vertex**;

// An induced subgraph with its own neighbour lists.
struct _bx_fragment {
    int32_t graph_number;                    // 0 for a prime component's own fragment
    size_t vertex_count;
    _bx_domain_structure* domain;
    _bx_vertex** vertices;                   // n vertices, NULL, then m entries of list storage
    _bx_vertex*** adjacency;                 // n + 1 entries, parallel to vertices
    _bx_vertex* records;                     // owned record array, or NULL
    void* owner_separator;                   // total-weight search only
    void** referencing_separators;
    _bx_fragment** decomposition;
    double cost;                             // -1.0 until computed
};

// A growable NULL-terminated list of vertex lists (cliques, components).
struct _bx_vertex_list_array {
    _bx_vertex_list* lists;                  // count entries and a NULL
    size_t count;
    size_t capacity;
};

size_t _bx_vertex_list_length(_bx_vertex* const* list) noexcept;
[[nodiscard]] _bx_vertex_list _bx_vertex_list_copy(_bx_vertex* const* list) noexcept;
// Inserts v at its place (the array has room for one more); nothing if present.
void _bx_insert_in_sorted_list(_bx_vertex_list list, _bx_vertex* v) noexcept;
// Removes from dst every vertex that src lacks.
void _bx_intersect_lists(_bx_vertex_list dst, _bx_vertex* const* src) noexcept;
// 1 if every vertex of a lies in b.
int _bx_vertex_list_is_subset(_bx_vertex* const* a, _bx_vertex* const* b) noexcept;
int _bx_vertex_list_contains(_bx_vertex* const* list, const _bx_vertex* v) noexcept;

// Appends a list (taking it over); no_memory leaves the array as it was and
// the list with the caller.
[[nodiscard]] bx_error_t _bx_vertex_list_array_push(_bx_vertex_list_array* array, _bx_vertex_list list) noexcept;
// Frees the lists from position `from` on and shortens the array to it.
void _bx_vertex_list_array_truncate(_bx_vertex_list_array* array, size_t from) noexcept;
// Frees every list and the array.
void _bx_vertex_list_array_free(_bx_vertex_list_array* array) noexcept;
// Frees each list of a NULL-terminated array of vertex lists, then the
// array; NULL is ignored.
void _bx_free_vertex_lists(_bx_vertex_list* lists) noexcept;

[[nodiscard]] _bx_fragment* _bx_allocate_fragment(_bx_domain_structure* domain, size_t n, size_t m,
                                                  int with_records) noexcept;
void _bx_free_fragment(_bx_fragment* fragment) noexcept;
// Frees each fragment of a NULL-terminated array whose owner separator is
// `owner` (every fragment when owner is NULL), then the array; NULL is ignored.
void _bx_free_fragment_list(_bx_fragment** fragments, const void* owner) noexcept;
// The number of fragments before the terminator.
size_t _bx_fragment_list_length(_bx_fragment* const* fragments) noexcept;
void _bx_set_up_adjacency_lists(_bx_fragment* fragment) noexcept;
// Depth-first walk over the current adjacency: gives mark k to every vertex
// reached from v through vertices of mark 0. The reached vertices are
// appended to reached[*reached_count...] when reached is given (room for
// every vertex). no_memory when the walk's stack cannot grow (marks set so
// far stay).
[[nodiscard]] bx_error_t _bx_graph_dfs(_bx_vertex* v, int32_t k, _bx_vertex** reached,
                                       size_t* reached_count) noexcept;
int _bx_fragment_is_a_clique(const _bx_fragment* fragment) noexcept;

// Clique weight of {first} and rest: the product of the discrete members'
// state counts times 1 + i(i+3)/2 for i > 0 continuous members.
double _bx_compute_weight(const _bx_vertex* first, _bx_vertex* const* rest) noexcept;
double _bx_cost_of_cliques(const _bx_vertex_list_array* cliques, size_t from) noexcept;
// The log text of a cost: the truncated integer, or "HUGE" from 4294967295 on.
const char* _bx_print_cost(_bx_domain_structure* domain, double cost) noexcept;
// Writes the names of the list's nodes, comma-separated and wrapped at the
// width (the prefix not counted), then a newline. io or a name-lookup error.
[[nodiscard]] bx_error_t _bx_write_vertex_list_to_log(_bx_domain_structure* domain, _bx_vertex* const* list,
                                                      const char* prefix, size_t width) noexcept;
// The same for a node list.
[[nodiscard]] bx_error_t _bx_write_node_list_to_log(_bx_domain_structure* domain,
                                                    _bx_node_structure* const* list, const char* prefix,
                                                    size_t width) noexcept;

// Greedy elimination of a fragment by method 15 to 18: appends the
// component's cliques to the array. 0, or no_memory, io or a name-lookup
// error (the cliques appended so far stay for the caller to free).
[[nodiscard]] bx_error_t _bx_triangulate_by_elimination(_bx_fragment* fragment, int method,
                                                        _bx_vertex_list_array* cliques) noexcept;
// Best greedy (method 20): the cheapest of the greedy methods, log silenced.
[[nodiscard]] bx_error_t _bx_triangulate_best_greedy(_bx_fragment* fragment,
                                                     _bx_vertex_list_array* cliques) noexcept;

// The prime components of the moral graph (atoms of its decomposition by
// clique minimal separators), appended to the array in the order found.
[[nodiscard]] bx_error_t _bx_find_prime_components(_bx_fragment* root,
                                                   _bx_vertex_list_array* components) noexcept;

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

// Resets a tree from the node tables (tables generated from changed models
// first, changed node tables validated and normalized, chain blocks'
// normalizers); all_policies 0 leaves out the policies of decision nodes
// with evidence; calibrate 1 calibrates the tree without evidence (sum
// equilibrium). Entered evidence is not changed. 0 or the error code.
[[nodiscard]] bx_error_t _bx_jt_reset_inference_engine(_bx_jt_structure* tree, int all_policies,
                                                       int calibrate) noexcept;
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
[[nodiscard]] bx_error_t _bx_absorb(_bx_clique_structure* source, _bx_clique_structure* target,
                                    _bx_control_structure* source_control,
                                    _bx_control_structure* target_control, int equilibrium, int mode,
                                    int collecting, int restrict_) noexcept;
// The sum (sum equilibrium) or the largest entry of a table; -1.0 when a work
// table or control cannot be made (the code set).
double _bx_normalization_constant(_bx_table_structure* table, int equilibrium, int mode, int restrict_) noexcept;
// 0 for a constant within the positive normal range of the number type;
// inconsistency_or_underflow below it (zero included), overflow at or above
// its largest value or for NaN; a negative constant returns the pending code.
[[nodiscard]] bx_error_t _bx_check_norm_factor(double c) noexcept;
void _bx_normalize_with(_bx_table_structure* table, double c) noexcept;
// Scales by 1/c only the entries that hard evidence allows.
[[nodiscard]] bx_error_t _bx_table_normalize_possible_entries_with(_bx_table_structure* table, double c) noexcept;
// Normalizes a table in place and returns its constant, or -1.0 (normalization
// when the constant is below the positive normal range).
double _bx_normalize_table(_bx_table_structure* table, int equilibrium) noexcept;
[[nodiscard]] bx_error_t _bx_update_beliefs(_bx_node_structure* const* nodes, int equilibrium, int mode,
                                            int restrict_) noexcept;
[[nodiscard]] bx_error_t _bx_update_utilities(_bx_jt_structure* tree, int restrict_) noexcept;
// The probability of a node's propagated evidence under its belief table.
double _bx_probability_of_evidence(const _bx_node_structure* node) noexcept;

// Propagation: the driver of one tree (root NULL: chosen among the marked
// cliques), the collect-normalize-distribute-update step, and all trees.
[[nodiscard]] bx_error_t _bx_jt_make_consistent(_bx_jt_structure* tree, _bx_clique_structure* root,
                                                int equilibrium, int mode) noexcept;
[[nodiscard]] bx_error_t _bx_jt_global_propagate(_bx_jt_structure* tree, _bx_clique_structure* root,
                                                 _bx_node_structure* const* update, int equilibrium,
                                                 int mode) noexcept;
[[nodiscard]] bx_error_t _bx_domain_propagate(_bx_domain_structure* domain, int equilibrium, int mode) noexcept;

// ---------------------------------------------------------------------------
// Influence diagrams: decision order, policy updating, requisite parents and
// evidence scenarios

// 1 when the entered evidence is a scenario of an influence diagram: every
// decision's findings are an instantiation or all ones, and no decision that
// is not made (no evidence, more than one state) reaches a chance node with
// evidence through chance nodes; else 0. Sets no error code; uses the node
// marks and the tree's node scratch array. The domain form stops at the
// first tree that fails.
int _bx_jt_evidence_is_valid(const _bx_jt_structure* tree) noexcept;
int _bx_domain_evidence_is_valid(const _bx_domain_structure* domain) noexcept;

// Gives every decision node its decision descendants and every tree its
// decision order (each decision after all of its decision descendants).
// 0 or no_memory.
[[nodiscard]] bx_error_t _bx_domain_create_decision_order(_bx_domain_structure* domain) noexcept;
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
// All decisions of the domain in temporal order (each tree's decision order
// reversed, trees in list order), cached in the domain until it is
// uncompiled. NULL with usage for a NULL or untriangulated domain, or with
// no_memory.
_bx_node_structure** _bx_domain_get_decision_order(_bx_domain_structure* domain) noexcept;
#endif

namespace bx::detail {

// A depth-first walk along child links whose stack lives on the heap, with
// room for every node of the domain.
class descendant_walk {
public:
    struct frame {
        _bx_node_structure* node;
        size_t child;  // the next child (or list entry) to look at
    };

    explicit descendant_walk(_bx_domain_structure* domain) noexcept : domain_(domain) {}
    ~descendant_walk();
    descendant_walk(const descendant_walk&) = delete;
    descendant_walk& operator=(const descendant_walk&) = delete;

    // Makes room for the domain's current node count; 0 or no_memory.
    [[nodiscard]] bx_error_t reserve() noexcept;

    // Marks start and every node reachable from its children along child
    // links (through nodes of every category) and writes those of the
    // category to output, in depth-first discovery order, start excluded.
    // Returns the new end of output (not terminated). Marks must be 0
    // before; unmark(start) clears them again.
    _bx_node_structure** find(_bx_node_structure* start, int category, _bx_node_structure** output) noexcept
    {
        return walk(start, 1, category, output);
    }
    void unmark(_bx_node_structure* start) noexcept { (void)walk(start, 0, 0, nullptr); }

private:
    _bx_node_structure** walk(_bx_node_structure* start, int value, int category,
                              _bx_node_structure** output) noexcept;

    _bx_domain_structure* domain_;
    frame* frames_ = nullptr;
};

}  // namespace bx::detail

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
