// tables.h: potential tables, their shape changes, the index maps between
// table pairs (controls), the worker threads of table operations and the
// table algebra.
#ifndef BX_TABLES_TABLES_H
#define BX_TABLES_TABLES_H

#include "model/model.h"

#include <cstdint>
#include <type_traits>

// The table record. A table is a function over the joint configurations of
// its discrete nodes, with a conditional-Gaussian part per configuration when
// it also has continuous nodes.
//
// Index of a configuration: the discrete nodes form a mixed-radix number,
// the first discrete node most significant and the last varying fastest:
//   index = ((s0 c1 + s1) c2 + s2) ... c(k-1) + s(k-1)
// for states s0..s(k-1) with state counts c0..c(k-1). The stride of node i is
// the product of the state counts after it; the last node's stride is 1.
//
// CG row layout (cg_width = n(n+3)/2 doubles per configuration, n continuous
// nodes X0..X(n-1) in node-list order): node i's numbers start at offset
// i(i+3)/2 with its own term (the mean of a head), followed by one number per
// pair (i, j), j = 0..i, at offset i(i+3)/2 + 1 + j. Pair (i, i) is the
// variance; a pair (i, j) with i < j is read at j(j+3)/2 + 1 + i.
struct _bx_table_structure {
    size_t id;                        // 1..domain's table count, oldest first; 0 when unlinked
    _bx_domain_structure* domain;     // the domain (or class) that made it
    _bx_node_structure* owner;        // node whose own, experience or fading table this is
    int kind;                         // bx_table_kind_t
    int role;                         // bx_table_role_t
    _bx_node_structure** nodes;       // owned node list, discrete nodes first
    size_t discrete_count;            // length of the leading discrete run
    size_t continuous_count;          // nodes after that run
    size_t size;                      // discrete configurations; SIZE_MAX when too large
    size_t cg_width;                  // n(n+3)/2 for n continuous nodes
    signed char* cg_statuses;         // bx_cg_status_t per continuous node; NULL without data
    bx_number_t* data;                // size entries; NULL until allocated
    double* cg_data;                  // size x cg_width doubles; NULL without continuous nodes or data
    ptrdiff_t selected_configuration; // simulation's drawn entry; -1 at creation
    void* user_data;                  // the client's; never read
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    void* backpointer;                // global reference to the Java peer
#endif
    _bx_table_structure* next;        // the next older table of the domain
};
static_assert(std::is_standard_layout_v<_bx_table_structure>);

// Offset of the own term of continuous node i in a CG row.
constexpr size_t _bx_cg_own_offset(size_t i) noexcept { return i * (i + 3) / 2; }
// Offset of the pair (i, j) in a CG row, either order.
constexpr size_t _bx_cg_pair_offset(size_t i, size_t j) noexcept
{
    return i >= j ? i * (i + 3) / 2 + 1 + j : j * (j + 3) / 2 + 1 + i;
}
// CG width for n continuous nodes.
constexpr size_t _bx_cg_width(size_t n) noexcept { return n * (n + 3) / 2; }

// One entry of a control's discrete map.
struct _bx_map_entry {
    size_t states;                  // configurations the entry stands for
    size_t stride;                  // index distance between neighbouring states
    const bx_number_t* evidence;    // a node's propagated findings (fast retraction), or NULL
};

// A control: the index maps between a big table pair and a small table pair
// (a probability and a utility table over the same nodes, either may be
// absent). The discrete map holds three sections of section_length entries
// each: section 1 (small-table strides in big-table node order), the working
// section (kept entries in small-table order, then summed entries) and the
// saved copy of the working section.
struct _bx_control_structure {
    size_t id;                                  // 1..domain's control count, oldest first
    _bx_domain_structure* domain;
    _bx_table_structure* big_probability;       // may be NULL
    _bx_table_structure* big_utility;           // may be NULL
    _bx_table_structure* small_probability;     // may be NULL
    _bx_table_structure* small_utility;         // may be NULL
    _bx_map_entry* discrete_map;                // 3 sections, or NULL
    size_t section_length;                      // N
    ptrdiff_t* continuous_map;                  // per small continuous node: position among the big's, -1 absent
    size_t kept_count;
    size_t summed_count;
    size_t base_offset;                         // big index where the walk starts
    uint16_t* compressed_map;                   // compressed domains only
    _bx_control_structure* next;                // the next older control
};
static_assert(std::is_standard_layout_v<_bx_control_structure>);

// The record a task function of the table algebra receives.
struct _bx_task_record {
    _bx_control_structure* control;
    bx_number_t* big_probability;     // cursor into the big probability data
    bx_number_t* small_first;         // cursor into a number-type array, one entry per small index
    bx_number_t* big_utility;         // cursor into the big utility data
    double* big_cg;                   // cursor into the big probability table's CG data
    double* small_second;             // cursor into a double array, one entry per small index
    double* small_cg;                 // cursor into the small probability table's CG data
    double* scratch;                  // private scratch of the requested length, or NULL
    _bx_map_entry* map;               // first map entry the task walks
    size_t kept_count;
    size_t summed_count;
};

using _bx_task_function = void (*)(_bx_task_record*);

// ---------------------------------------------------------------------------
// Table record

// An empty record linked at the head of the domain's table list.
[[nodiscard]] _bx_table_structure* _bx_new_table(_bx_domain_structure* domain) noexcept;

// A new table over a copy of the node list (discrete nodes first), with data
// allocated and filled by kind when allocate is non-zero. NULL on failure.
[[nodiscard]] _bx_table_structure* _bx_create_table(_bx_domain_structure* domain,
                                                    _bx_node_structure* const* nodes, int kind,
                                                    int role, int allocate) noexcept;

// Allocates and fills the data arrays unless they exist; 0 or no_memory.
[[nodiscard]] bx_error_t _bx_allocate_data_arrays(_bx_table_structure* table) noexcept;

// Fills the discrete data by kind, zeroes the CG data, every status absent.
void _bx_init_table(_bx_table_structure* table) noexcept;

[[nodiscard]] _bx_table_structure* _bx_clone_table(const _bx_table_structure* table) noexcept;
[[nodiscard]] _bx_table_structure* _bx_discrete_clone_table(const _bx_table_structure* table) noexcept;
[[nodiscard]] _bx_table_structure* _bx_c_clone_table(const _bx_table_structure* table,
                                                     size_t index) noexcept;
void _bx_copy_table_data(_bx_table_structure* destination, const _bx_table_structure* source) noexcept;
void _bx_swap_table_data(_bx_table_structure* a, _bx_table_structure* b) noexcept;

// Index of a configuration (states of the discrete nodes in table order), or
// -1 when the size is the too-large mark or a state is out of range.
ptrdiff_t _bx_table_get_index_from_configuration(const _bx_table_structure* table,
                                                 const size_t* states) noexcept;
void _bx_table_get_configuration_from_index(const _bx_table_structure* table, size_t* states,
                                            size_t index) noexcept;
size_t _bx_table_list_length(_bx_table_structure* const* array) noexcept;

// ---------------------------------------------------------------------------
// Shape changes

// Removes a discrete node, keeping the slice of the given state.
void _bx_table_instantiate(_bx_table_structure* table, _bx_node_structure* node, size_t state) noexcept;
// Removes a continuous node and its numbers from every CG row.
void _bx_table_remove_c_node(_bx_table_structure* table, _bx_node_structure* node) noexcept;
// Either of the two above by the node's kind; NULL table or node: nothing.
void _bx_table_remove_node(_bx_table_structure* table, _bx_node_structure* node, size_t state) noexcept;
// Gives a discrete node of the table a new state count: new states get copies
// of state 0's slice, removed states lose theirs. The node's current count is
// taken from the table's size, not from the node record, so a failed change
// is undone by resizing back to the old count. A node that is not a discrete
// node of the table changes nothing. 0 or no_memory (the table unchanged).
[[nodiscard]] bx_error_t _bx_table_resize(_bx_table_structure* table, _bx_node_structure* node,
                                          size_t states) noexcept;
[[nodiscard]] bx_error_t _bx_table_enlarge_data_arrays(_bx_table_structure* table, size_t new_size,
                                                       size_t outer, size_t inner, size_t old_states,
                                                       size_t new_states) noexcept;
// Adds a node: a discrete one becomes the most significant index (the data
// are replicated), a continuous one is appended with an empty CG block.
[[nodiscard]] bx_error_t _bx_table_add_node(_bx_table_structure* table, _bx_node_structure* node) noexcept;

// Takes a linked table out of its domain's list (ids stay dense).
void _bx_unlink_table(_bx_table_structure* table) noexcept;
// Unlinks and frees a table with its arrays; NULL is ignored. In the
// object-interface build the wrapper in its user-data slot is released first.
void _bx_free_table(_bx_table_structure* table) noexcept;

// ---------------------------------------------------------------------------
// Controls

// Unlinks a control from its domain's list and frees it with its maps.
void _bx_free_control(_bx_control_structure* control) noexcept;

// ---------------------------------------------------------------------------
// Worker threads

// ---------------------------------------------------------------------------
// Discrete combination and division

// ---------------------------------------------------------------------------
// Discrete marginalization

// ---------------------------------------------------------------------------
// Node tables and CG parameters

#endif  // BX_TABLES_TABLES_H
