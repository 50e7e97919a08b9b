// forest.h: the junction forest and how a domain gets one. The folder holds
// moralization, the triangulation graphs and the triangulation methods
// (greedy, given order, prime components, total weight over minimal
// separators: total_weight.h, included below), junction-forest construction,
// the clique, link and junction-tree records with their accessors, and the
// compilation driver. It builds on the network model and the tables; only
// the compilation driver reaches further, into propagation/ and analysis/,
// for the first propagation and the belief report of a compilation.
#ifndef BX_INFERENCE_FOREST_FOREST_H
#define BX_INFERENCE_FOREST_FOREST_H

#include "model/log.h"
#include "model/node_walk.h"
#include "model/stable_sort.h"
#include "tables/tables.h"

#include <algorithm>
#include <type_traits>

struct _bx_limid_message_structure;
struct _bx_neighbor_structure;

// A clique of a junction tree. The domain owns every clique, link and tree
// of its forest, with their arrays; uncompilation frees them.
struct _bx_clique_structure {
    size_t index;                               // 1-based; the head of the domain's list is the highest
    _bx_domain_structure* domain;               // the owning domain
    _bx_jt_structure* junction_tree;            // NULL until it is a root or linked
    _bx_neighbor_structure* neighbors;          // owned neighbour links, newest first; NULL for a lone clique
    _bx_table_structure* probability_table;     // role clique, kind probability, over the members
    _bx_table_structure* utility_table;         // role clique, kind utility; NULL without utility nodes
    int mark;                                   // 0 at rest; subtree marking, policy updating
    _bx_clique_structure** neighbor_array;      // owned cache of bx_clique_get_neighbors; NULL until asked
    _bx_clique_structure* way_to_strong_root;   // neighbour toward the strong root; NULL without CG separators
    size_t tree_position;                       // its place in its tree's clique array (from 0); set with the array
    double conflict;                            // conflict value; 1.0 at creation, set by propagation
    void* user_data;                            // the client's (or the object interface's wrapper); never read
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    void* backpointer;                          // global reference to the Java peer, or NULL
#endif
    _bx_clique_structure* next;                 // the next clique of the domain's list (next lower index)
    // The place of the clique walker (clique_walk.h) in this clique; meaningful
    // only during a walk.
    _bx_clique_structure* walk_from;            // the clique the walk came from (its `from` for the start)
    _bx_neighbor_structure* walk_next;          // the link being walked into, then the next link to try
    _bx_clique_structure* walk_value;           // a value a fold carries for this clique
};
static_assert(std::is_standard_layout_v<_bx_clique_structure>);

// One direction of a forest edge; the two links of an edge share the
// separator's tables.
struct _bx_neighbor_structure {
    _bx_clique_structure* neighbor;                  // the clique at the other end
    _bx_control_structure* separator_control;        // this clique's pair -> the separator's pair
    _bx_neighbor_structure* next;                    // the owning clique's next (older) link, or NULL
    _bx_limid_message_structure* incoming_message;   // policy updating only (LIMIDs); NULL outside it
    _bx_limid_message_structure* outgoing_message;   // policy updating only (LIMIDs); NULL outside it
};

// The place of a clique, separator or belief table in the domain's saved
// clique potentials (propagation/compress.cpp), in entries of each array.
struct _bx_saved_slice {
    _bx_table_structure* table;                 // NULL ends a tree's list
    size_t entries;                             // first saved entry
    size_t cg;                                  // first saved CG number
    size_t statuses;                            // first saved status byte
};

// A junction tree: its cliques, its nodes and the state of its evidence and
// propagation.
struct _bx_jt_structure {
    size_t index;                               // 1-based, the domain's tree count when it was added
    _bx_domain_structure* domain;               // the owning domain
    _bx_jt_structure* next;                     // the next (older) tree; the newest is the domain's head
    _bx_clique_structure* root;                 // the root clique
    _bx_clique_structure** cliques;             // owned, NULL-terminated; NULL until the forest is finished
    _bx_node_structure** nodes;                 // owned chance and decision nodes, NULL-terminated, or NULL
    _bx_node_structure** node_scratch;          // as many entries, after the nodes in their block; per-call lists
    size_t evidence_to_propagate;               // nodes whose entered evidence differs from the propagated
    int evidence_propagated;                    // some propagated evidence (findings or CG values)
    int likelihood_propagated;                  // some propagated finding is a likelihood
    int cg_evidence_propagated;                 // some continuous node has a propagated value (CG evidence)
    int tables_to_propagate;                    // the next propagation must reset from the tables first
    bx_equilibrium_t equilibrium;               // none after a reset without calibration
    bx_evidence_mode_t evidence_mode;           // of the last propagation
    double running_normalization_constant;      // this propagation's message scales times its root constant
    double normalization_constant;              // probability of the propagated evidence; 1.0 after a reset
    double log_running_normalization_constant;  // logarithm of the running constant
    double log_normalization_constant;          // logarithm of the normalization constant
    double log_smallest_scale;                  // of the scales (message sums, root constant) the last propagation took
    double log_ratio_span;                      // of the ratio updates since the last reset (propagation/propagate.cpp)
    double conflict;                            // conflict value of the propagated evidence; 1.0 without
    double approximation_factor;                // compression and approximation; 1.0 for an exact tree
    _bx_node_structure** decision_order;        // policy updating (LIMIDs): owned decision list; NULL until built
    double random_selection_probability;        // simulation: the probability of the last drawn configuration
    _bx_saved_slice* saved_slices;              // saved potentials: owned places of the tree's tables, or NULL;
                                                // dropped by _bx_free_saved_potentials, freed with the tree
    _bx_chain_block_structure** chain_blocks;   // owned: the tree's chain blocks in the domain's order,
                                                // NULL-terminated; NULL until a reset lists them
    void* user_data;                            // the client's (or the object interface's wrapper); never read
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    void* backpointer;                          // global reference to the Java peer, or NULL
#endif
};
static_assert(std::is_standard_layout_v<_bx_jt_structure>);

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
// Gives every tree its clique and node arrays, with continuous nodes the
// cliques' ways to the strong root, and the decision orders.
[[nodiscard]] bx_error_t _bx_domain_finish_jt_creation(_bx_domain_structure* domain) noexcept;
// The domain's node flags, one byte per serial number (the domain numbered
// first), all 0, for a walk that clears every flag it sets before it
// returns; NULL with no_memory.
[[nodiscard]] unsigned char* _bx_domain_node_flags(_bx_domain_structure* domain) noexcept;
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

// Ends a step that builds the forest of the domain (a triangulation, the
// junction forest) with the step's result: on success flushes the log file,
// whose failure becomes the result; on failure uncompiles the domain and
// flushes what the log got. Returns the result without setting it.
[[nodiscard]] bx_error_t _bx_domain_end_forest_step(_bx_domain_structure* domain, bx_error_t result) noexcept;

// Runs a triangulation under the time stamp that opens its log and ends it
// as a forest step. The moral graph, the junction forest and the log find
// nodes by serial number: the domain is numbered first.
template <class Triangulation>
[[nodiscard]] bx_error_t _bx_domain_run_triangulation(_bx_domain_structure* domain, Triangulation&& triangulation)
{
    _bx_home_number_nodes(domain);
    if (bx_error_t result = _bx_write_time_stamp(domain)) return result;
    return _bx_domain_end_forest_step(domain, triangulation());
}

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

// Greedy elimination of a fragment by clique size, clique weight, fill-in
// size or fill-in weight (bx_triangulation_method_t): appends the
// component's cliques to the array. 0, or no_memory, io or a name-lookup
// error (the cliques appended so far stay for the caller to free).
[[nodiscard]] bx_error_t _bx_triangulate_by_elimination(_bx_fragment* fragment, int method,
                                                        _bx_vertex_list_array* cliques) noexcept;
// Best greedy: the cheapest of the four greedy methods, log silenced.
[[nodiscard]] bx_error_t _bx_triangulate_best_greedy(_bx_fragment* fragment,
                                                     _bx_vertex_list_array* cliques) noexcept;

// The prime components of the moral graph (atoms of its decomposition by
// clique minimal separators), appended to the array in the order found.
[[nodiscard]] bx_error_t _bx_find_prime_components(_bx_fragment* root,
                                                   _bx_vertex_list_array* components) noexcept;

// Total weight over minimal separators: its records and functions.
#include "inference/forest/total_weight.h"

// ---------------------------------------------------------------------------
// Compilation


// ---------------------------------------------------------------------------
// Influence diagrams: decision order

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

// Test hook: the cliques looked at to choose the clique that receives a
// utility table or a chain potential, on this thread so far.
unsigned long table_cliques_examined() noexcept;

// The descendants of a node along child links (through nodes of every
// category), found by the node walker (model/node_walk.h), each node on its
// own, with room reserved for every node of the domain.
class descendant_walk {
public:
    explicit descendant_walk(_bx_domain_structure* domain) noexcept
        : domain_(domain), walk_(node_walk_units::nodes)
    {
    }

    // Makes room for the domain's current node count; 0 or no_memory.
    [[nodiscard]] bx_error_t reserve() noexcept { return walk_.reserve(_bx_size_add(domain_->node_count, 1)); }

    // Marks start and every node reachable from its children and writes
    // those of the category to output, in depth-first discovery order, start
    // excluded. Returns the new end of output (not terminated). Marks must
    // be 0 before; unmark(start) clears them again.
    _bx_node_structure** find(_bx_node_structure* start, int category, _bx_node_structure** output) noexcept
    {
        return mark(start, 1, category, output);
    }
    void unmark(_bx_node_structure* start) noexcept { (void)mark(start, 0, 0, nullptr); }

private:
    _bx_node_structure** mark(_bx_node_structure* start, int value, int category,
                              _bx_node_structure** output) noexcept;

    _bx_domain_structure* domain_;
    node_walk walk_;
};

// Test hook: the number of cliques that the choice of the cliques' parents
// looked at as candidates, on this thread so far.
unsigned long parent_candidates_examined() noexcept;

// Runs at most this long are sorted by short_sort's insertion sort.
inline constexpr size_t short_sort_run = 64;

// Sorts [first, last) by less. Runs of up to short_sort_run elements
// (every sort of a small network) are sorted by insertion, inlined into the
// caller, so that they run in the caller's code rather than in a library
// sort's instance elsewhere in the binary (one more page of code for a
// short-lived process to fault in); longer runs by the engine's stable
// sort when Stable, else by std::sort. Insertion is stable, so a stable sort's
// result is the same either way, and so is an unstable sort's where no two
// elements are equal.
template <bool Stable, class T, class Less>
[[gnu::always_inline]] inline void short_sort(T* first, T* last, Less less)
{
    if (last - first > static_cast<ptrdiff_t>(short_sort_run)) {
        if constexpr (Stable)
            bx::detail::stable_sort(first, last, less);
        else
            std::sort(first, last, less);
        return;
    }
    if (last - first < 2) return;  // first may be null when the run is empty
    for (T* i = first + 1; i < last; ++i) {
        T x = *i;
        T* j = i;
        for (; j != first && less(x, j[-1]); --j) *j = j[-1];
        *j = x;
    }
}

}  // namespace bx::detail

#endif  // BX_INFERENCE_FOREST_FOREST_H
