// tables.h: potential tables, their shape changes, the index maps between
// table pairs (controls), the worker threads of table operations and the
// table algebra.
#ifndef BX_TABLES_TABLES_H
#define BX_TABLES_TABLES_H

#include "model/model.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

// The header of a block that holds the data arrays of many tables (those of
// a compilation) in one allocation: one free, and, for a block of huge pages,
// one page fault where the many small tables of a network would take one per
// small page. The block goes when the last table in it lets its data go,
// except that uncompilation keeps a large one for the domain's next
// compilation (_bx_domain_free_tables_except).
struct _bx_table_block {
    size_t users;     // tables whose data lie in the block
    size_t capacity;  // bytes of the allocation, this header included
};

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
    // The id, kind and role share one word, and so do the two node counts,
    // so that the record with its heap header fits 128 bytes: a compiled
    // network has several tables per node, and each 16 bytes more costs a
    // small network's compilation a fresh page or so.
    size_t id : 48;                   // 1..domain's table count, oldest first, once numbered
                                      // (_bx_domain_number_tables); falls along the list; 0 unlinked
    bx_table_kind_t kind : 8;         // probability, utility, experience or fading
    bx_table_role_t role : 8;         // node, temporary, clique, separator, belief, evidence or internal
    _bx_domain_structure* domain;     // the domain (or class) that made it
    _bx_node_structure* owner;        // node whose own, experience or fading table this is
    _bx_node_structure** nodes;       // owned node list, discrete nodes first
    uint32_t discrete_count;          // length of the leading discrete run
    uint32_t continuous_count;        // nodes after that run
    size_t size;                      // discrete configurations; SIZE_MAX when too large
    size_t cg_width;                  // n(n+3)/2 for n continuous nodes
    signed char* cg_statuses;         // bx_cg_status_t per continuous node; NULL without data
    bx_number_t* data;                // size entries; NULL until allocated
    double* cg_data;                  // size x cg_width doubles; NULL without continuous nodes or data
    _bx_table_block* data_block;      // the shared block that holds data; NULL when data is its own allocation
    ptrdiff_t selected_configuration; // simulation's drawn entry; -1 at creation
    void* user_data;                  // the client's; never read
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    void* backpointer;                // global reference to the Java peer
#endif
    _bx_table_structure* next;        // the next older table of the domain
    _bx_table_structure* previous;    // the next newer table of the domain; NULL for the newest
};
static_assert(std::is_standard_layout_v<_bx_table_structure>);
#if !(defined(BX_JAVA_BUILD) && BX_JAVA_BUILD)
static_assert(sizeof(_bx_table_structure) == 15 * sizeof(void*), "a table record and its heap header take 128 bytes");
#endif

// Offset of the own term of continuous node i in a CG row.
constexpr size_t _bx_cg_own_offset(size_t i) noexcept { return i * (i + 3) / 2; }
// Offset of the pair (i, j) in a CG row, either order.
constexpr size_t _bx_cg_pair_offset(size_t i, size_t j) noexcept
{
    return i >= j ? i * (i + 3) / 2 + 1 + j : j * (j + 3) / 2 + 1 + i;
}
// CG width for n continuous nodes.
constexpr size_t _bx_cg_width(size_t n) noexcept { return n * (n + 3) / 2; }

// Whether a CG row of a continuous chance node's table (the node first
// among its continuous_count continuous nodes, its continuous parents after
// it) holds parameters that a propagation can use: the intercept and every
// regression coefficient finite, the variance finite and not negative. The
// setters and the NET reader take no others; a KB file written before they
// refused them may hold one, which would give NaN means and variances that
// no later check can tell from a result.
inline bool _bx_cg_row_is_usable(const double* row, size_t continuous_count) noexcept
{
    const double variance = row[_bx_cg_pair_offset(0, 0)];
    if (!std::isfinite(row[_bx_cg_own_offset(0)]) || !(variance >= 0) || std::isinf(variance)) return false;
    for (size_t m = 1; m < continuous_count; ++m)
        if (!std::isfinite(row[_bx_cg_pair_offset(m, 0)])) return false;
    return true;
}

// The most factors that one pass of a fused product multiplies in.
inline constexpr size_t _bx_max_factors = 3;

// The bytes of a cache line: what the walks fetch ahead by, what tables and
// shared words are aligned to so that no two threads write one line.
inline constexpr size_t _bx_cache_line_bytes = 64;

// One entry of a control's discrete map.
struct _bx_map_entry {
    size_t states;                  // configurations the entry stands for
    size_t stride;                  // index distance between neighbouring states
    const bx_number_t* evidence;    // a node's propagated findings (fast retraction), or NULL
};

// An entry of the working section of a fused product and marginalization
// (_bx_prepare_factored_working_section): a map entry with its strides in
// each factor that the walk multiplies in. Only that pass, on tables too
// large for the caches, needs the factor strides; the controls' maps, one
// per table pair of every compiled domain, do without them.
struct _bx_factored_entry {
    size_t states;                  // as in _bx_map_entry
    size_t stride;
    const bx_number_t* evidence;    // always NULL: the pass weighs no evidence
    size_t factor_strides[_bx_max_factors];  // its strides in the factors, 0 past the last
};

// The most entries of a factored working section: no walk has more entries
// of two states or more than a table size has bits.
inline constexpr size_t _bx_max_factored_entries = 8 * sizeof(size_t);

// A control: the index maps between a big table pair and a small table pair
// (a probability and a utility table over the same nodes, either may be
// absent). The discrete map holds three sections of section_length entries
// each: the node-order section (small-table strides in big-table node order), the working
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
    _bx_map_entry* map;               // first map entry the task walks (NULL in a fused product)
    size_t kept_count;
    size_t summed_count;
    const bx_number_t* factors[_bx_max_factors];  // cursors into the factors of a fused product, or NULL
    const _bx_factored_entry* factored_map;       // a fused product's entries in place of map, or NULL
};

using _bx_task_function = void (*)(_bx_task_record*);

// ---------------------------------------------------------------------------
// Table record

// An empty record linked at the head of the domain's table list.
[[nodiscard]] _bx_table_structure* _bx_new_table(_bx_domain_structure* domain) noexcept;

// A new table over a copy of the node list (discrete nodes first), with data
// allocated and filled by kind when allocate is non-zero. NULL on failure.
[[nodiscard]] _bx_table_structure* _bx_create_table(_bx_domain_structure* domain,
                                                    _bx_node_structure* const* nodes, bx_table_kind_t kind,
                                                    bx_table_role_t role, int allocate) noexcept;

// Allocates and fills the data arrays unless they exist; 0 or no_memory.
[[nodiscard]] bx_error_t _bx_allocate_data_arrays(_bx_table_structure* table) noexcept;

// Fills the discrete data by kind, zeroes the CG data, every status absent.
void _bx_init_table(_bx_table_structure* table) noexcept;

// Gives every table of the domain that is not a node's own table, has no data
// yet and no CG part its data in one shared block, filled by kind as
// _bx_init_table fills them (spread over the worker team), except the clique
// tables, whose data are left unset for the reset of the compilation's first
// propagation, which fills them. Tables that take less than 4 MB together,
// unless the team would share the first touch of their block, get arrays of
// their own instead, filled alike. 0 or no_memory; on failure no table has
// changed.
[[nodiscard]] bx_error_t _bx_allocate_table_block(_bx_domain_structure* domain) noexcept;

// Frees the block of table data that the domain kept from its last
// compilation, if any.
void _bx_free_spare_table_block(_bx_domain_structure* domain) noexcept;
// The large shared block (of populate size and more) that the domain's tables
// of a role other than kept_role use, held (one user more) so that freeing
// those tables leaves it; NULL when there is none.
[[nodiscard]] _bx_table_block* _bx_hold_large_table_block(_bx_domain_structure* domain, int kept_role) noexcept;
// Lets go of a block held by _bx_hold_large_table_block: when no table uses
// it any more, it becomes the domain's spare (any older spare is freed) and
// its pages are given back to the system lazily; otherwise it goes with its
// last table as usual. NULL is ignored.
void _bx_keep_spare_table_block(_bx_domain_structure* domain, _bx_table_block* block) noexcept;
namespace bx::detail {
// Test hook: whether a reused spare's clique pages are written once each
// before the compilation's table operations: 1 always, 0 never, -1 (the
// default) where small pages are dear (small_pages_are_dear).
void touch_reused_pages(int mode) noexcept;
// Test hook, per calling thread: tables that take at least `bytes` together
// share a block (1: every set of tables does); 0 restores the default of
// 4 MiB, below which they get arrays of their own unless the team shares
// the block's first touch.
void table_block_from(size_t bytes) noexcept;
}  // namespace bx::detail

// Lets the table's data go, its own array or its place in a shared block;
// data becomes NULL. The CG arrays stay.
void _bx_release_table_data(_bx_table_structure* table) noexcept;

// Shortens the data to its first `entries` entries (never more than it has).
// Data in a shared block move to an array of their own, so that the block's
// memory can go; where that array cannot be had, they stay in the block.
void _bx_shrink_table_data(_bx_table_structure* table, size_t entries) noexcept;

// Lengthens the data to `entries` entries, the first size entries kept; 0 or
// no_memory (the data unchanged). Data in a shared block move to an array of
// their own.
[[nodiscard]] bx_error_t _bx_grow_table_data(_bx_table_structure* table, size_t entries) noexcept;

// Runs function(context, first, count) over slices that cover [0, length)
// once each: in the calling thread, or, when the range touches enough memory
// (entry_bytes per entry, every 4 bytes a unit of work against the grain
// size), slices side by side on the worker team that a scope of the calling
// thread keeps for the domain. For element-wise work, whose result does not
// depend on how the range is cut.
using _bx_range_function = void (*)(void* context, size_t first, size_t count) noexcept;
void _bx_run_over_range(_bx_domain_structure* domain, size_t length, size_t entry_bytes,
                        _bx_range_function function, void* context) noexcept;
// Whether _bx_run_over_range would share such a range over the team now.
bool _bx_range_is_shared(const _bx_domain_structure* domain, size_t length, size_t entry_bytes) noexcept;

// Runs function(context, i, 1) once for every i of [0, count): side by side
// on the worker team that a scope of the calling thread keeps for the domain
// (each index one share, taken by whichever thread comes first), else in
// the calling thread in order. For independent pieces of work that are
// each too small to split, such as the messages within separate subtrees of
// a junction tree. The pieces come heaviest first (as far as the caller
// knows their work): each thread of the team takes the heaviest piece left,
// so that the light ones come last, where they even out the threads' finish.
// Table operations that a share runs run whole in the thread that runs the
// share (a team thread with a scratch buffer of its own).
void _bx_run_side_by_side(_bx_domain_structure* domain, size_t count, _bx_range_function function,
                          void* context) noexcept;

// The scratch buffer of the table operations on the domain in the calling
// thread: the domain's, or the thread's own while it runs a share of side-by-
// side work. _bx_reserve_scratch_bytes makes it hold at least `bytes`; 0 or
// no_memory.
void* _bx_scratch(const _bx_domain_structure* domain) noexcept;
[[nodiscard]] bx_error_t _bx_reserve_scratch_bytes(_bx_domain_structure* domain, size_t bytes) noexcept;

// Sets number_count numbers to number_value and zeroes double_count doubles
// (either array may be NULL), over the range driver: the first touch of
// fresh memory is spread over the team's threads.
void _bx_fill_arrays(_bx_domain_structure* domain, bx_number_t* numbers, size_t number_count,
                     bx_number_t number_value, double* doubles, size_t double_count) noexcept;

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

#if defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
// The number of discrete nodes of the table's node list; SIZE_MAX for NULL.
// Sets no error code. (The object interface checks configuration vectors
// against it.)
size_t _bx_table_get_d_rank(const _bx_table_structure* table) noexcept;
#endif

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

// Table ids, like serial numbers (_bx_home_number_nodes), fall along the
// domain's table list, newest (first) highest, and are 1 to the table count
// once the domain is numbered. Unlinking a table takes constant time and
// leaves the ids of the newer tables as they are; this call gives the
// tables the ids count .. 1 in one walk when an unlinking left gaps (and
// does nothing otherwise). The readers of ids as places call it first: the
// KB writer and compression.
void _bx_domain_number_tables(_bx_domain_structure* domain) noexcept;
// Reverses the table list, numbering the tables 1, 2, ... in the order met.
void _bx_domain_reverse_tables(_bx_domain_structure* domain) noexcept;

// Takes a linked table out of its domain's list; the newer tables keep
// their ids.
void _bx_unlink_table(_bx_table_structure* table) noexcept;
// Frees every linked table of the domain whose role is not kept_role, in
// one walk of the list, and gives the tables that stay the ids 1 .. count
// again, oldest first: linear in the number of tables. A large shared block
// that the freed tables leave empty stays with the domain as its spare, its
// pages given back to the system lazily (_bx_allocate_table_block takes it
// again; _bx_free_spare_table_block frees it).
void _bx_domain_free_tables_except(_bx_domain_structure* domain, int kept_role) noexcept;
// Unlinks and frees a table with its arrays; NULL is ignored. In the
// object-interface build the wrapper in its user-data slot is released first.
void _bx_free_table(_bx_table_structure* table) noexcept;

namespace bx::detail {
// Test hook: the number of table ids lowered by numbering domains, on this
// thread so far.
unsigned long table_ids_lowered() noexcept;
}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Controls

// Every new control is linked at the head of its domain's control list with
// id = control count + 1. Creation fails with NULL and no_memory, the partial
// control freed. The big table of a control is its big probability table if
// present, else its big utility table; the small table likewise.

// An empty control: no tables, no maps, counts 0.
[[nodiscard]] _bx_control_structure* _bx_new_control(_bx_domain_structure* domain) noexcept;

// A control of the domain of the big probability (else utility) table that
// holds the four tables (one of each pair given), with its maps built.
// Compilation makes one between a clique and each table placed in it, and
// one between a clique and each separator. In a compressed domain a big
// clique or separator table, which stores only its non-zero entries, is
// refused with compressed (25).
[[nodiscard]] _bx_control_structure* _bx_create_control(_bx_table_structure* big_probability,
                                                        _bx_table_structure* big_utility,
                                                        _bx_table_structure* small_probability,
                                                        _bx_table_structure* small_utility) noexcept;

// Builds the maps of a control whose tables are set: the discrete map with
// its kept and summed counts (none when the big table is a clique or
// separator table of a compressed domain, whose map compression makes), and
// the continuous map when the small table has continuous nodes. 0, or
// no_memory with the failed map left NULL.
[[nodiscard]] bx_error_t _bx_create_control_contents(_bx_control_structure* control,
                                                     const _bx_table_structure* big,
                                                     const _bx_table_structure* small) noexcept;

// A new discrete map of 3d entries between a big node list with d discrete
// nodes and a small node list whose small_discrete_count discrete nodes are
// all among them: the node-order section, the working section and its saved copy. NULL
// with no_memory.
[[nodiscard]] _bx_map_entry* _bx_create_d_control_data(_bx_node_structure* const* big_nodes, size_t d,
                                                       _bx_node_structure* const* small_nodes,
                                                       size_t small_discrete_count) noexcept;

// A control without tables whose discrete map has room for big tables of up
// to n discrete nodes; the creator sets its small pair (or leaves it empty).
[[nodiscard]] _bx_control_structure* _bx_create_scratch_control(_bx_domain_structure* domain,
                                                                size_t n) noexcept;
// Makes big (at most n discrete nodes) the scratch control's big probability
// table, builds the working section and saved copy against the small table
// and prepares it with simplification.
void _bx_setup_scratch_control(_bx_control_structure* control, _bx_table_structure* big) noexcept;

// A control over the given tables (as big and small probability tables) that
// shares the given control's discrete map, section length, counts, base
// offset and compressed map, and owns only its continuous map. Freed with
// _bx_free_temporary_control, before the control it shares with.
[[nodiscard]] _bx_control_structure* _bx_create_temporary_control(_bx_control_structure* control,
                                                                  _bx_table_structure* big,
                                                                  _bx_table_structure* small) noexcept;
// A control with big and small probability tables and only a continuous map.
[[nodiscard]] _bx_control_structure* _bx_create_cg_only_control(_bx_table_structure* big,
                                                                _bx_table_structure* small) noexcept;

// Preparation of the working section before each operation, and its reset
// afterwards. The working section starts at discrete_map + section_length.
void _bx_reset_working_section(_bx_control_structure* control) noexcept;
// Reset; with simplify, drops the summed entries of nodes with a propagated
// state (moving the base offset to their slice); then merges runs.
void _bx_prepare_working_section(_bx_control_structure* control, int simplify) noexcept;
// Reset; gives each summed entry of a node with propagated evidence that
// node's propagated findings as weights, drops summed entries whose node's
// finding at its propagated state is exactly 1.0, then merges runs.
void _bx_prepare_working_section_fast_retraction(_bx_control_structure* control) noexcept;

// Reset, then the plain preparation of an unweighted sum marginalization
// (with simplify, the summed entries of nodes with a propagated state
// dropped) written to `section` (room for _bx_max_factored_entries) instead
// of the working section, each entry also given its node's strides in the
// `count` (at most _bx_max_factors) tables `factors` (over nodes of the big
// table), merged only where every factor's strides run alike; the control's
// kept and summed counts and base offset are those of `section`. True when
// the result can carry the factors' products on its way: the walk covers
// every big entry once, and each output's sum sees its big entries in the
// runs of the plain preparation. Otherwise false, the working section
// reset. Either way the control's own working section stays as the reset
// left it, and the caller resets the counts when done with `section`.
bool _bx_prepare_factored_working_section(_bx_control_structure* control, int simplify,
                                          const _bx_table_structure* const* factors, size_t count,
                                          _bx_factored_entry* section) noexcept;

// Merges neighbouring entries that form one contiguous run of the big table
// (from source into destination, which may be the same array) and returns
// the new count. Above level 1 the first output entry, on which worker
// threads split an operation, stops absorbing entries once its states reach
// 4 x level or a multiple of the level. Factored entries merge only where
// every factor's strides run alike too.
size_t _bx_compress_section(_bx_map_entry* destination, const _bx_map_entry* source, size_t count,
                            size_t level) noexcept;
size_t _bx_compress_section(_bx_factored_entry* destination, const _bx_factored_entry* source, size_t count,
                            size_t level) noexcept;

// Unlinks a control from its domain's list and frees it with its maps.
void _bx_free_control(_bx_control_structure* control) noexcept;
// Unlinks a temporary control and frees its continuous map and record only.
void _bx_free_temporary_control(_bx_control_structure* control) noexcept;

// ---------------------------------------------------------------------------
// Worker threads
//
// A table operation runs its task function over the control's working
// section, either once in the calling thread or in shares over a team of up
// to the domain's concurrency level of threads, the caller among them, and
// no more threads than the cores the caller may run on. The
// split runs over the outer working entries: for an operation that writes
// the small table, a prefix of the kept entries (the small table's slowest
// dimensions), so that each share writes a contiguous range of the small
// table; for one that writes only the big table in place, also summed
// entries, the big table's slowest first, so that each share writes a
// contiguous range of the big table. Each share calls the task once per
// configuration of the split entries, with the rest of the map, so that it
// computes every result exactly as one thread would. In a worker scope only
// an operation of at least 26 grains is split (a smaller one runs whole in
// the caller, its entries merged as at level 1). There are up to eight shares per thread of
// the level, each at least a grain of work, in one block of neighbouring
// shares per thread: each thread takes its own block's shares first (the
// same part of the table as in the operation before, when that was split
// the same way), then what is left of the others' blocks, each share exactly
// once: a thread that starts late, or that the system deschedules, holds
// back at most the share it has taken, while the others take the rest. A
// thread that cannot be started leaves its shares to the others and the
// caller, and the caller waits until every share taken is done.
//
// The team's threads are started by the first split operation of a worker
// scope of the calling thread that names the operation's domain (one public
// operation such as a compilation or a propagation) and wait between
// operations (a short spin, none while the cores are wanted by other
// threads, then sleep). When the scope ends, the calling thread keeps the
// team for its next scopes, of any domain, its threads asleep; the team
// closes itself when its threads have slept a second without an operation,
// and is stopped and joined when the calling thread ends (in a child process
// after a fork, the thread forgets it). Outside a scope the threads are
// started for the one operation and joined before it returns. A thread
// whose join fails is waited for until it has left its loop, then detached.

// Runs task over the control's prepared working section. small_first and
// small_second are the number-type and double arrays with one entry per
// small-table index; scratch_length doubles of private scratch per task
// record; extra_work is added to the work per entry in the split estimate.
// 0 with the error code 0, or no_memory when the driver's records cannot be
// allocated (then nothing ran).
[[nodiscard]] bx_error_t _bx_do_table_operation(_bx_control_structure* control, _bx_task_function task,
                                                bx_number_t* small_first, double* small_second,
                                                size_t scratch_length, size_t extra_work) noexcept;
// The same over a factored working section (prepared by
// _bx_prepare_factored_working_section, whose counts the control holds),
// with factor arrays (each with one entry per index of the table that the
// section's factor strides were taken from; NULL past the last), whose
// cursors the task record carries with the section as its factored map;
// the split moves them with the others.
[[nodiscard]] bx_error_t _bx_do_factored_table_operation(_bx_control_structure* control,
                                                         _bx_factored_entry* section, _bx_task_function task,
                                                         const bx_number_t* const* factors,
                                                         double* small_second) noexcept;
// The same for a task that writes only the big table, each entry from the
// big entry itself and its small entry (multiplication, addition, division),
// so that the split may also run over summed entries.
[[nodiscard]] bx_error_t _bx_do_in_place_table_operation(_bx_control_structure* control, _bx_task_function task,
                                                         bx_number_t* small_first) noexcept;

namespace bx::detail {
// Keeps the worker threads of the domain's split operations at work from
// the first split until the scope ends, when they go to sleep for the
// thread's next scope. A scope inside another scope of the same thread
// changes nothing.
class worker_scope {
public:
    explicit worker_scope(_bx_domain_structure* domain) noexcept;
    ~worker_scope();
    worker_scope(const worker_scope&) = delete;
    worker_scope& operator=(const worker_scope&) = delete;

private:
    bool owner_;
};

// The threads among which work on the domain in the calling thread can be
// shared side by side: the concurrency level inside a worker scope of the
// domain, 1 elsewhere and in a thread that runs a share.
size_t side_by_side_threads(const _bx_domain_structure* domain) noexcept;
// Whether the calling thread runs a share of an operation or of side-by-side
// work (so that what it does must stay within that share).
bool in_share() noexcept;
// Whether a table operation of the given work (entries visited) on the
// domain would be split over the team in the calling thread.
bool splits_operation(const _bx_domain_structure* domain, size_t work) noexcept;

// Test hooks, per calling thread: after `successes` further thread starts
// (respectively joins) succeed, every later one fails as if the system had
// refused it. A negative count switches the failures off. A refused join
// leaves the thread running, as a real failure would.
void fail_thread_start_after(long successes) noexcept;
void fail_thread_join_after(long successes) noexcept;
// Test hooks: ends the calling thread's kept team now, as the thread's end
// would; the threads of the calling thread's kept team that are still in it
// (0 when it has none or the team closed itself); and how long, in
// milliseconds, kept teams' threads sleep without an operation before the
// team closes itself (0 or less restores the default, a second).
void end_kept_team() noexcept;
size_t kept_team_threads() noexcept;
void set_team_linger(long ms) noexcept;
// The number of shares of the split operations run on this thread so far
// (an operation run whole in the caller counts none).
unsigned long split_shares() noexcept;
// The number of worker threads started on this thread so far.
unsigned long worker_threads_started() noexcept;
// The number of pieces of side-by-side work shared with a team on this
// thread so far.
unsigned long side_by_side_pieces() noexcept;
// The number of products this thread multiplied in on a marginalization's
// pass (_bx_multiply_and_sum_marginalize's single pass) so far.
unsigned long fused_passes() noexcept;
// Figures of the split operations run on this thread so far and of the
// threads of its teams stopped so far, for the benchmarks: all zero unless
// the engine is built with BX_WORKER_STATS.
struct worker_statistics {
    unsigned long operations;     // split operations
    unsigned long shares;         // their shares
    unsigned long caller_shares;  // of them, run by the calling thread
    double operation_ms;          // the caller's time in split operations
    double tail_ms;               // of it, waiting for shares others hold
    unsigned long long_tails;     // waits over 100 microseconds
    double gap_ms;                // time between the operations of a team
    unsigned long gaps[5];        // gaps under 10, 50, 200, 1000 microseconds and longer
    unsigned long wakes;          // operations that woke sleeping team threads
    unsigned long caller_sleeps;  // waits of the caller on the last shares that slept
    double worker_spin_ms;        // team threads spinning for the next operation
    double worker_share_ms;       // team threads running shares
    unsigned long worker_sleeps;  // team threads going to sleep
    unsigned long worker_shares;  // shares run by team threads
    unsigned long spin_stops;     // spins stopped because the thread was descheduled
};
worker_statistics worker_stats() noexcept;
}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Discrete combination and division

// Combines the control's small pair into its big pair in place: adds the
// small utility table into the big one, multiplies the small probability
// table into the big one (skipping instantiated summed nodes when simplify
// is non-zero), then combines the CG parts. 0 or an error code.
[[nodiscard]] bx_error_t _bx_combine(_bx_control_structure* control, int simplify) noexcept;
// Multiplies (probability tables) or adds (utility, experience and fading
// tables) small into big through a control made for the call.
[[nodiscard]] bx_error_t _bx_combine_tables(_bx_table_structure* big, _bx_table_structure* small) noexcept;
// The same multiplication through a temporary control sharing the given
// control's discrete map (the tables are laid out like the control's own).
[[nodiscard]] bx_error_t _bx_combine_tables_using_control(_bx_table_structure* big,
                                                          _bx_table_structure* small,
                                                          _bx_control_structure* control) noexcept;
// Multiplies `factor` (an array laid out like the control's small
// probability table) into the control's big probability table in place, as
// _bx_combine multiplies the small table (no CG part, no compressed map).
[[nodiscard]] bx_error_t _bx_multiply_by(_bx_control_structure* control, const bx_number_t* factor) noexcept;
// Whether _bx_combine_first can start the control's big probability table:
// a control of whole discrete tables that only multiplies (no utility, CG
// part or compressed map).
bool _bx_may_combine_first(const _bx_control_structure* control) noexcept;
// Leaves in the control's big probability table what _bx_combine(control,
// 0) leaves in a table of ones (each entry its small entry, 1 * s being s),
// in one pass that writes every entry and reads none: the first product
// into a table that would be cleared to ones for it. 0 or an error code.
[[nodiscard]] bx_error_t _bx_combine_first(_bx_control_structure* control) noexcept;
// Divides big's discrete data by small in place: a divisor that is 0 never
// divides; the CG data are not touched. 0 or an error code.
[[nodiscard]] bx_error_t _bx_divide_tables(_bx_table_structure* big, _bx_table_structure* small) noexcept;
// Copies the domain's scratch buffer (a marginalization result) into a table
// pair; either table may be NULL. The probability part is read as doubles in
// sum equilibrium, else as numbers; the utility part as doubles behind it.
void _bx_copy_to_table_pair(_bx_table_structure* probability, _bx_table_structure* utility,
                            int equilibrium) noexcept;

namespace bx::detail {
// The task functions of combination and division.
void discrete_multiply_task(_bx_task_record* record) noexcept;
void discrete_assign_task(_bx_task_record* record) noexcept;
void discrete_add_task(_bx_task_record* record) noexcept;
void discrete_divide_task(_bx_task_record* record) noexcept;

// The CG half of a combination: combines the CG part of the control's small
// probability table into its big probability table. 0 or an error code.
[[nodiscard]] bx_error_t cg_combine(_bx_control_structure* control) noexcept;
}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Discrete marginalization
//
// Every marginalization writes into the domain's scratch buffer, in the
// small table's index order: n doubles for sums (in every build), n numbers
// for maxima, 2n doubles for contraction (summed probabilities, then
// expected utilities). The caller copies it with _bx_copy_to_table_pair.

// Sum (equilibrium 11) or max marginalization, in normal or fast-retraction
// (21) mode; a control with a big utility table contracts. restrict fixes
// summed nodes with a propagated state at that state. 0 or an error code.
[[nodiscard]] bx_error_t _bx_marginalize(_bx_control_structure* control, int equilibrium, int mode,
                                         int restrict_) noexcept;
[[nodiscard]] bx_error_t _bx_sum_marginalize(_bx_control_structure* control, int restrict_) noexcept;
[[nodiscard]] bx_error_t _bx_marginalize_contraction(_bx_control_structure* control, int restrict_) noexcept;
// _bx_multiply_by(factor_controls[k], factors[k]) for k = 0 .. count - 1
// (count at most _bx_max_factors, all into the big table of `control`),
// then _bx_sum_marginalize(control, restrict_), with the same results;
// where the marginalization's walk can carry the factors (discrete tables,
// no compressed map, every big entry walked), in one pass over the big
// table instead of count + 1.
[[nodiscard]] bx_error_t _bx_multiply_and_sum_marginalize(_bx_control_structure* const* factor_controls,
                                                          const bx_number_t* const* factors, size_t count,
                                                          _bx_control_structure* control, int restrict_) noexcept;
// Marginalizes big onto small's discrete nodes and stores the result in small.
[[nodiscard]] bx_error_t _bx_marginalize_tables(_bx_table_structure* big, _bx_table_structure* small,
                                                int equilibrium, int mode, int restrict_) noexcept;
[[nodiscard]] bx_error_t _bx_marginalize_tables_using_control(_bx_table_structure* big,
                                                              _bx_table_structure* small,
                                                              _bx_control_structure* control,
                                                              int equilibrium, int mode,
                                                              int restrict_) noexcept;
// A new unlinked table over the NULL-terminated node list (discrete nodes
// first), holding the marginal of table; the caller owns it and frees it with
// bx_table_delete. NULL with the error code on failure.
[[nodiscard]] _bx_table_structure* _bx_table_get_marginal(_bx_table_structure* table,
                                                          _bx_node_structure* const* nodes,
                                                          int equilibrium, int mode,
                                                          int restrict_) noexcept;

namespace bx::detail {
// The task functions of marginalization.
void sum_marg_task(_bx_task_record* record) noexcept;
void multiply_sum_marg_task(_bx_task_record* record) noexcept;
void max_marg_task(_bx_task_record* record) noexcept;
void out_sum_marg_task(_bx_task_record* record) noexcept;
void out_max_marg_task(_bx_task_record* record) noexcept;
void marginalize_contraction_task(_bx_task_record* record) noexcept;
}  // namespace bx::detail

// ---------------------------------------------------------------------------
// CG combination, complement and marginalization
//
// The CG part of a table is, per discrete configuration, the conditional
// Gaussian density of its head nodes given its tail nodes: a head's own
// number is its mean, the pair of two heads their covariance, the pair of a
// head and a tail the regression coefficient of the head on the tail; tails'
// own numbers, pairs of two tails and every number of an absent node are 0.
// A status of 0 or below is a head: while a combination runs, the big
// table's heads carry the transient marks -1 (the group the other group is
// regressed on) and -2 (the group regressed on it), and none survives a
// successful combination. CG data are doubles in every build.

// The cursors of one CG operation, passed by value.
struct _bx_cg_control_structure {
    bx_number_t* big_data;            // the big probability table's discrete data, or NULL
    double* cg;                       // CG cursor
    double* output;                   // output cursor (discrete marginal), or NULL
    size_t big_cg_width;
    size_t small_cg_width;
    double* scratch;                  // weak marginalization's deviations, or NULL
    _bx_control_structure* control;
};

// Calls copy(big offset, small offset) for every number the small table's
// heads own in a CG row (their own terms and their pairs with every node of
// the small table that is not absent), with the offsets of the same number
// in a big row and a small row; map gives each small continuous node's
// position among the big table's.
template <class Copy>
inline void _bx_cg_for_each_head_number(const _bx_table_structure* small, const ptrdiff_t* map, Copy&& copy) noexcept
{
    const signed char* status = small->cg_statuses;
    for (size_t i = 0; i < small->continuous_count; ++i) {
        if (status[i] > bx_cg_status_head) continue;
        const size_t a = static_cast<size_t>(map[i]);
        copy(_bx_cg_own_offset(a), _bx_cg_own_offset(i));
        for (size_t l = 0; l < small->continuous_count; ++l)
            if (status[l] != bx_cg_status_absent)
                copy(_bx_cg_pair_offset(a, static_cast<size_t>(map[l])), _bx_cg_pair_offset(i, l));
    }
}

// The record of a combination (the big probability table's discrete and CG
// data) and of a marginalization (the small table's CG data and the
// domain's scratch buffer as output).
_bx_cg_control_structure _bx_make_cg_combine_control(_bx_control_structure* control) noexcept;
_bx_cg_control_structure _bx_make_cg_marginalize_control(_bx_control_structure* control) noexcept;

// Combines the CG part of small into big through a control made for the call
// (the discrete entries are not touched). 0 or an error code.
[[nodiscard]] bx_error_t _bx_cg_combine_tables(_bx_table_structure* big, _bx_table_structure* small) noexcept;
// The same through a temporary control sharing the given control's discrete
// map (the tables have the discrete nodes of the control's own tables).
[[nodiscard]] bx_error_t _bx_cg_combine_tables_using_control(_bx_table_structure* big,
                                                             _bx_table_structure* small,
                                                             _bx_control_structure* control) noexcept;

// Turns the head at continuous position k into a tail in every
// configuration: the other heads become conditional on it and its own
// marginal is dropped. 0, or rounding when a conditional variance comes out
// clearly negative (the operation stops there, k still a head).
[[nodiscard]] bx_error_t _bx_table_complement(_bx_table_structure* table, size_t k) noexcept;
// Turns every head of the control's big probability table that its small
// probability table holds into a tail. 0 or rounding.
[[nodiscard]] bx_error_t _bx_cg_form_complement(_bx_control_structure* control) noexcept;

// The CG half of sum marginalization, run when the small table keeps a
// density (a continuous head): writes the discrete marginal into the scratch
// buffer and the CG part into the small table, strongly (one big
// configuration per small one) or weakly (mixtures replaced by their mean
// vector and covariance matrix). 0 or an error code.
[[nodiscard]] bx_error_t _bx_cg_sum_marginalize(_bx_control_structure* control, int restrict_) noexcept;

// A new linked table over the table's discrete nodes (a copy of its
// entries) and the continuous node alone, holding per configuration the
// node's mean and variance as they stand in the table. NULL with no_memory.
[[nodiscard]] _bx_table_structure* _bx_mean_and_variance_marginal(_bx_table_structure* table,
                                                        _bx_node_structure* node) noexcept;

namespace bx::detail {
// Test hook, per calling thread: the number of weak marginalizations that
// met a tail with a non-zero coefficient in the big table. Weak
// marginalization writes no head-on-tail coefficients, so such a call would
// drop a dependence; junction-tree propagation never makes one.
unsigned long weak_marginalizations_with_tails() noexcept;
}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Node tables and CG parameters

// CG parameters of a continuous chance node for a configuration of its
// discrete parents, read from its node table without checks: the caller
// knows that the table exists, the index is below its size and the parent
// is a continuous parent.
double _bx_node_get_alpha(_bx_node_structure* node, size_t index) noexcept;
double _bx_node_get_gamma(_bx_node_structure* node, size_t index) noexcept;
double _bx_node_get_beta(_bx_node_structure* node, _bx_node_structure* parent, size_t index) noexcept;

#endif  // BX_TABLES_TABLES_H
