// structure.h: the records and internal functions of structure learning:
// count tables and the G-squared test, the per-pair test results, the
// independence-test schedule of PC and NPC learning, the learning graph
// (PDAG) with the NPC records, and the orientation steps.
#ifndef BX_LEARNING_STRUCTURE_H
#define BX_LEARNING_STRUCTURE_H

#include "learning/learning.h"
#include "model/log.h"

struct _bx_pdag_vertex;
struct _bx_pdag_edge;
struct _bx_uncertain_edge_structure;
struct _bx_rule_structure;
struct _bx_ambiguous_region_structure;
struct _bx_solution_structure;

// ---------------------------------------------------------------------------
// Learning graph (PDAG)

// Edge types.
enum bx_pdag_edge_type : int {
    bx_pdag_undirected = 0,
    bx_pdag_directed = 1,  // from -> to
};

// A vertex: one per node of the graph.
struct _bx_pdag_vertex {
    int mark;                                  // set while on the current path of a cycle search
    _bx_pdag_edge** edges;                     // owned, NULL-terminated, newest first; NULL before the first edge
    _bx_node_structure* node;
};

// An edge; once made it is only redirected or retyped, never removed.
struct _bx_pdag_edge {
    _bx_pdag_vertex* from;
    _bx_pdag_vertex* to;
    bx_pdag_edge_type type;                    // undirected, or directed from -> to
    int mark;                                  // set once a cycle search has visited it
};

// The PDAG record.
struct _bx_pdag_structure {
    _bx_pdag_vertex** vertices;                // owned, NULL-terminated, in the order the graph was made from
    _bx_pdag_vertex** vertex_index;            // owned; slot serial - 1, NULL for nodes outside the graph
    size_t vertex_index_count;                 // slots of vertex_index: the domain's node count when made
    _bx_pdag_vertex* vertex_storage;           // owned; all vertex records
    size_t vertex_count;
    _bx_domain_structure* domain;
    _bx_pdag_edge** edges;                     // owned, NULL-terminated, in creation order; edges owned too
    size_t edge_count;
    size_t edge_capacity;                      // slots of edges
    _bx_uncertain_edge_structure** uncertain_edges;   // NPC: owned, one per pair index, NULL-terminated; else NULL
    size_t uncertain_edge_count;               // NPC: pair records covered (the test results' count)
    _bx_ambiguous_region_structure* regions;   // NPC: newest first
    _bx_pdag_vertex** stack;                   // owned; vertex_count slots for the graph searches
    size_t* positions;                         // owned; vertex_count slots for the graph searches
    void** blocks;                             // derived data; learning never fills it
    size_t block_count;
    size_t block_capacity;
};

// Uncertain-edge states.
enum bx_uncertain_state : int {
    bx_uncertain_unclassified = 0,
    bx_uncertain_uncertain = 1,
    bx_uncertain_present = 2,  // certainly present
    bx_uncertain_absent = 3,
    bx_uncertain_definitely_present = 4,
    bx_uncertain_definitely_absent = 5,
};

// NPC: the fate of one node pair.
struct _bx_uncertain_edge_structure {
    _bx_pdag_vertex* first;                    // the pair's vertices in vertex-list order
    _bx_pdag_vertex* second;
    _bx_test_results* pair;                    // the pair record of the domain's test results
    _bx_ambiguous_region_structure* region;    // or NULL
    bx_uncertain_state state;                  // what the search has decided about the pair
    _bx_rule_structure** rules;                // owned, NULL-terminated, or NULL; rules owned too
    _bx_uncertain_edge_structure** parents;    // owned, NULL-terminated, or NULL
    _bx_uncertain_edge_structure** children;   // owned, NULL-terminated, or NULL
    size_t discovery;                          // search numbers of the region search
    size_t finish;
    unsigned char mark;                        // scratch of the NPC searches
};

// NPC: the edges whose presence an independence presumes; an empty list
// holds unconditionally.
struct _bx_rule_structure {
    _bx_uncertain_edge_structure* owner;
    unsigned char mark;
    _bx_uncertain_edge_structure** edges;      // owned, NULL-terminated
};

// NPC: a group of uncertain edges that presume each other.
struct _bx_ambiguous_region_structure {
    _bx_pdag_structure* graph;
    size_t index;                              // 0 for the first region made
    _bx_uncertain_edge_structure** edges;      // owned, NULL-terminated
    _bx_ambiguous_region_structure* next;
    _bx_solution_structure* solutions;         // newest first
};

// NPC: a set of edges that explains its region.
struct _bx_solution_structure {
    _bx_ambiguous_region_structure* region;
    _bx_solution_structure* next;
    _bx_uncertain_edge_structure** edges;      // owned, NULL-terminated
};

// A PDAG over a NULL-terminated node list, or over every node of the domain
// (domain order) when nodes is NULL. NULL with no_memory.
[[nodiscard]] _bx_pdag_structure* _bx_domain_new_graph(_bx_domain_structure* domain,
                                                       _bx_node_structure* const* nodes) noexcept;
// The vertex of a node, or NULL when the node is outside the graph or newer
// than it.
_bx_pdag_vertex* _bx_graph_get_vertex(const _bx_pdag_structure* graph, const _bx_node_structure* node) noexcept;
// The edge joining v and w (either direction and type), or NULL.
_bx_pdag_edge* _bx_graph_get_edge(const _bx_pdag_structure* graph, const _bx_pdag_vertex* v,
                                  const _bx_pdag_vertex* w) noexcept;
// Makes from-to an edge of the type: an existing edge between them is
// rewritten in place. NULL with no_memory, no edge added.
[[nodiscard]] _bx_pdag_edge* _bx_graph_new_edge(_bx_pdag_structure* graph, _bx_pdag_vertex* from,
                                                _bx_pdag_vertex* to, bx_pdag_edge_type type) noexcept;
// Discards the derived data; NULL is ignored.
void _bx_graph_uncompile(_bx_pdag_structure* graph) noexcept;
// Frees the graph with every record and list it owns; NULL is ignored.
void _bx_graph_delete(_bx_pdag_structure* graph) noexcept;
// Frees every region with its solutions; the graph keeps no region.
void _bx_delete_ambiguous_regions(_bx_pdag_structure* graph) noexcept;
// Frees the rules of an uncertain edge; its rule list becomes NULL.
void _bx_delete_edge_rules(_bx_uncertain_edge_structure* edge) noexcept;

// NULL-terminated pointer lists of the graph records.
size_t _bx_edge_list_length(_bx_pdag_edge* const* list) noexcept;
size_t _bx_uncertain_edge_list_length(_bx_uncertain_edge_structure* const* list) noexcept;
size_t _bx_rule_list_length(_bx_rule_structure* const* list) noexcept;
// Reallocates to length + 2 slots, the new last slot NULL. 0 or no_memory.
[[nodiscard]] bx_error_t _bx_edge_list_extend(_bx_pdag_edge*** list) noexcept;
[[nodiscard]] bx_error_t _bx_uncertain_edge_list_extend(_bx_uncertain_edge_structure*** list) noexcept;
// Shifts every entry (terminator included) one place up and stores the new
// pointer first; the list has a spare slot.
void _bx_edge_list_insert(_bx_pdag_edge** list, _bx_pdag_edge* edge) noexcept;
void _bx_uncertain_edge_list_insert(_bx_uncertain_edge_structure** list,
                                    _bx_uncertain_edge_structure* edge) noexcept;
// A new array with the same entries (an absent list copies as an empty
// one); NULL with no_memory.
[[nodiscard]] _bx_uncertain_edge_structure** _bx_uncertain_edge_list_copy(
    _bx_uncertain_edge_structure* const* list) noexcept;
[[nodiscard]] _bx_rule_structure** _bx_rule_list_copy(_bx_rule_structure* const* list) noexcept;
// Removes the first occurrence of edge from an existing list and shrinks the
// array to fit (only shrinks when edge is absent).
void _bx_uncertain_edge_list_remove(_bx_uncertain_edge_structure*** list,
                                    const _bx_uncertain_edge_structure* edge) noexcept;

// ---------------------------------------------------------------------------
// Test results

// The pair index of two nodes of the domain, by their serial numbers.
size_t _bx_pair_index(const _bx_node_structure* a, const _bx_node_structure* b) noexcept;
// The pair record of two distinct nodes, or NULL when the domain has no test
// results or the pair lies outside them (a node newer than the table).
_bx_test_results* _bx_get_pair(const _bx_node_structure* a, const _bx_node_structure* b) noexcept;

// Recomputes the all-cases-valid flag of a node from the current cases.
void _bx_node_check_cases(_bx_node_structure* node) noexcept;
// The same for every node of the domain.
void _bx_domain_check_cases(_bx_domain_structure* domain) noexcept;
// 1 when a discrete node has case data and at least two states.
int _bx_node_is_testable(const _bx_node_structure* node) noexcept;

// The count table over a NULL-terminated list of discrete nodes of one
// domain: experience kind, temporary role, unlinked from the domain. The
// all-cases-valid flags must be current. NULL with no_memory.
[[nodiscard]] _bx_table_structure* _bx_count_cases(_bx_node_structure* const* nodes) noexcept;
// The G-squared test of a against b (a before b in the table) given the
// table's other nodes; fills all but the set and the verdict of the test.
[[nodiscard]] bx_error_t _bx_do_independence_test(const _bx_table_structure* table,
                                                  const _bx_node_structure* a,
                                                  const _bx_node_structure* b,
                                                  _bx_independence_test* test) noexcept;
// Stores a test of the pair given a node list (NULL or empty: the empty
// set), with its verdict at the domain's significance level. 0 or an error
// code; a test implied by a smaller independent one is not stored.
[[nodiscard]] bx_error_t _bx_add_dependency(_bx_node_structure* a, _bx_node_structure* b,
                                            _bx_node_structure* const* set,
                                            const _bx_independence_test* test) noexcept;
// The stored test of the pair whose set equals set, or NULL.
_bx_independence_test* _bx_get_test_result(const _bx_node_structure* a, const _bx_node_structure* b,
                                           _bx_node_structure* const* set) noexcept;
// The pair's strength (its marginal statistic); 0.0 without test results.
double _bx_get_edge_strength(const _bx_node_structure* a, const _bx_node_structure* b) noexcept;
// A pair that is still joined: constrained 101 to 103, or tested and never
// found independent (and not constrained 104).
int _bx_nodes_are_connected(const _bx_node_structure* a, const _bx_node_structure* b) noexcept;
int _bx_pair_is_connected(const _bx_test_results* pair) noexcept;
// A pair for which tests are still scheduled; every pair without test results.
int _bx_is_open(const _bx_node_structure* a, const _bx_node_structure* b) noexcept;

// A fresh marginal test of two discrete nodes of one domain, its p-value;
// usage (1) and -1.0 for bad arguments; 1.0 when a node has no case data.
double _bx_compute_probability_of_independence(_bx_node_structure* a, _bx_node_structure* b) noexcept;
// A new count table over distinct discrete nodes of the domain, probability
// kind, for the caller to delete with bx_table_delete. NULL with usage or
// no_memory.
_bx_table_structure* _bx_domain_count_cases(_bx_domain_structure* domain,
                                            _bx_node_structure* const* nodes) noexcept;

// ---------------------------------------------------------------------------
// Test schedule

// 1 when the domain can learn its structure: non-NULL, every node a discrete
// chance node, no chain blocks, no links.
int _bx_domain_can_learn_structure(const _bx_domain_structure* domain) noexcept;

// Runs the marginal tests and (max_set_size > 0) the conditional tests with
// sets up to that size; the NPC-mode flag changes the schedule. usage for a
// domain that is not all discrete chance nodes; any other failure frees the
// test results and returns its code.
[[nodiscard]] bx_error_t _bx_domain_learn_dependencies(_bx_domain_structure* domain, size_t max_set_size) noexcept;
// The passes over the cases that counting has made on the calling thread
// (one per count table; the benchmark's figure).
size_t _bx_count_passes() noexcept;

// ---------------------------------------------------------------------------
// Orientation (shared by PC and NPC learning)

// The node's name for a log line; NULL with the error code on failure.
const char* _bx_learning_name(_bx_node_structure* node) noexcept;

// Two vertices are an absent pair (no edge outside NPC mode; the uncertain
// edge decides in NPC mode).
int _bx_graph_pair_is_absent(_bx_pdag_structure* graph, _bx_pdag_vertex* v, _bx_pdag_vertex* w) noexcept;

// 1 when a directed edge lies on a directed cycle.
int _bx_edge_is_in_cycle(_bx_pdag_structure* graph, _bx_pdag_edge* edge) noexcept;
[[nodiscard]] bx_error_t _bx_identify_skeleton(_bx_pdag_structure* graph) noexcept;
[[nodiscard]] bx_error_t _bx_identify_colliders(_bx_pdag_structure* graph) noexcept;
// Writes "PDAG has/does not have an admissible DAG extension" when a log
// file is set.
[[nodiscard]] bx_error_t _bx_log_admissible_extension(_bx_pdag_structure* graph) noexcept;
int _bx_graph_has_admissible_DAG_extension(_bx_pdag_structure* graph) noexcept;
// Rules R1 to R4 until nothing changes.
[[nodiscard]] bx_error_t _bx_identify_derived_directions(_bx_pdag_structure* graph, int with_heading) noexcept;
[[nodiscard]] bx_error_t _bx_complete_orientation(_bx_pdag_structure* graph) noexcept;
// Adds a link per edge, as _bx_add_learned_links does.
[[nodiscard]] bx_error_t _bx_graph_to_domain(_bx_pdag_structure* graph) noexcept;

// One learned link parent -> child with the checks of bx_node_add_parent
// (usage, cyclic_network, no_memory) and learning's own on top (usage
// unless both are discrete chance nodes), leaving a compiled home compiled;
// and its removal, the same way.
[[nodiscard]] bx_error_t _bx_add_learned_link(_bx_node_structure* child, _bx_node_structure* parent) noexcept;
void _bx_remove_learned_link(_bx_node_structure* child, _bx_node_structure* parent) noexcept;

// Adds the links link(0) .. link(count - 1), each a pair (child, parent), in
// that order, or none of them: the home is uncompiled once every link is
// in, so that a failure (its code returned) leaves the domain as it was,
// compiled or not, and the next propagation gives what it gave before.
template <class Link>
[[nodiscard]] bx_error_t _bx_add_learned_links(size_t count, Link&& link) noexcept
{
    for (size_t i = 0; i < count; ++i) {
        const auto [child, parent] = link(i);
        if (bx_error_t result = _bx_add_learned_link(child, parent)) {
            for (size_t k = i; k-- > 0;) {
                const auto [added_child, added_parent] = link(k);
                _bx_remove_learned_link(added_child, added_parent);
            }
            return _bx_set_error(result);
        }
    }
    if (count) _bx_domain_uncompile(link(0).first->home);
    return _bx_set_error(bx_error_none);
}

// ---------------------------------------------------------------------------
// NPC hooks: defined by the NPC learning code (npc_hooks.cpp holds plain
// versions until then).

// Deletes the domain's NPC graph (domain->pdag) and clears the field.
void _bx_npc_graph_delete(_bx_domain_structure* domain) noexcept;
// Uncertain-edge predicates used by the NPC-mode skeleton and absent-pair
// test; each may change the edge's state.
// State 2, or state 0 or 1 while the pair is connected (which sets state 2).
int _bx_uncertain_edge_is_certainly_present(_bx_uncertain_edge_structure* edge) noexcept;
// State 5, or state 0 or 1 with an empty rule (which then becomes state 5).
int _bx_uncertain_edge_is_definitely_absent(_bx_uncertain_edge_structure* edge) noexcept;

#endif  // BX_LEARNING_STRUCTURE_H
