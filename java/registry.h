// registry.h: the handle registry of the Java binding. Engine records cross
// to Java as 32-bit int handles: 0 stands for NULL, a live record keeps one
// handle for as long as it lives, and handles are numbered from 1 upwards,
// none issued twice before 2^31 - 1 have been issued. Each entry knows the
// kind of its record, so that a handle of another kind, a freed record or 0
// is refused before the engine sees it. The engine's free paths drop the
// entries of the records they free (_bx_java_forget), and with them the
// snapshot lists that the record owns. Lists are the binding's own arrays of
// handles: snapshots of engine arrays, lists that Java builds with bxNewList
// and lists made from arrays the engine hands to its caller. The registry
// locks: domains may live on different threads.
#ifndef BX_JAVA_REGISTRY_H
#define BX_JAVA_REGISTRY_H

#include <jni.h>

#include <cstddef>
#include <vector>

#include "bxapi.h"

struct _bx_domain_structure;
struct _bx_class_structure;
struct _bx_cc_structure;
struct _bx_node_structure;
struct _bx_table_structure;
struct _bx_clique_structure;
struct _bx_jt_structure;
struct _bx_model_structure;
struct _bx_expr_structure;
struct _bx_attribute_structure;
struct _bx_uncertain_edge_structure;
struct _bx_ambiguous_region_structure;
struct _bx_solution_structure;

namespace bx::jni {

enum class kind : unsigned char {
    domain,      // a domain or a class (one record type)
    collection,
    node,
    table,
    clique,
    tree,        // junction tree
    model,
    expression,
    attribute,
    edge,        // uncertain edge of the NPC graph
    region,      // ambiguous region
    solution,
    list
};

// The kind of each engine record type.
template <class T> struct kind_of;
template <> struct kind_of<_bx_domain_structure> { static constexpr kind value = kind::domain; };
template <> struct kind_of<_bx_class_structure> { static constexpr kind value = kind::domain; };
template <> struct kind_of<_bx_cc_structure> { static constexpr kind value = kind::collection; };
template <> struct kind_of<_bx_node_structure> { static constexpr kind value = kind::node; };
template <> struct kind_of<_bx_table_structure> { static constexpr kind value = kind::table; };
template <> struct kind_of<_bx_clique_structure> { static constexpr kind value = kind::clique; };
template <> struct kind_of<_bx_jt_structure> { static constexpr kind value = kind::tree; };
template <> struct kind_of<_bx_model_structure> { static constexpr kind value = kind::model; };
template <> struct kind_of<_bx_expr_structure> { static constexpr kind value = kind::expression; };
template <> struct kind_of<_bx_attribute_structure> { static constexpr kind value = kind::attribute; };
template <> struct kind_of<_bx_uncertain_edge_structure> { static constexpr kind value = kind::edge; };
template <> struct kind_of<_bx_ambiguous_region_structure> { static constexpr kind value = kind::region; };
template <> struct kind_of<_bx_solution_structure> { static constexpr kind value = kind::solution; };

// --- Records ---------------------------------------------------------------

// The handle of a record, registered on first use; 0 for NULL. A record
// registered under another kind (its address reused by a record of another
// kind) gets a new entry. 0 with no_memory when no entry can be made.
jint registry_handle(kind record_kind, const void* record) noexcept;

// The record of a handle, or NULL when the handle is 0, unknown (never
// issued, or its record freed) or of another kind. Sets no error code.
void* registry_lookup(jint handle, kind record_kind) noexcept;

// The handle of a registered record of the kind, or 0 when it has none
// (it never crossed, or its free path dropped it). Registers nothing and
// sets no error code.
jint registry_find(kind record_kind, const void* record) noexcept;

// Drops the record's entry and the snapshot lists it owns. Called by the
// engine's free paths; a record that never crossed is ignored.
void registry_forget(const void* record) noexcept;

// --- Lists -----------------------------------------------------------------

// A new list of n slots, all 0, that Java fills and frees: its handle, or 0
// with usage (negative n) or no_memory.
jint registry_new_list(jint n) noexcept;

// Frees a list made by registry_new_list or registry_caller_list. 0 is
// ignored (true); false for any other handle (a snapshot, a record, stale).
bool registry_list_delete(jint list) noexcept;

// Slot i of a list (a snapshot's terminating 0 included): false for an
// unknown list or an index out of range.
bool registry_list_get(jint list, jint i, jint* item) noexcept;
// Stores a handle in slot i of a list that Java built: false for an unknown
// list, a snapshot or an index out of range.
bool registry_list_set(jint list, jint i, jint item) noexcept;
// The number of slots of a list (a snapshot's terminator not counted), or -1.
jint registry_list_length(jint list) noexcept;

// A snapshot of an engine-owned NULL-terminated array: the list that the
// owner keeps for this array (one per owner and tag, same handle on every
// fetch), its slots refreshed from the array now. The items are registered
// with the given kind. NULL array: 0, error code unchanged. 0 with no_memory
// when it cannot be made. The list goes when the owner is freed.
jint registry_snapshot(const void* owner, const char* tag, kind item_kind,
                       const void* const* array) noexcept;

// A list that Java owns and frees with bxListDelete, made from an array that
// the engine handed to its caller (the caller frees the engine's array).
// NULL array: 0, error code unchanged; 0 with no_memory on failure.
jint registry_caller_list(kind item_kind, const void* const* array) noexcept;

// The engine form of a list: the records of its slots up to the first 0, in
// order, followed by NULL. False (usage) when the list is unknown, holds no
// 0 within its slots, or a slot is a stale handle or of another kind; false
// with no_memory when the copy cannot be made.
bool registry_translate(jint list, kind item_kind, std::vector<void*>& records) noexcept;

// --- For tests -------------------------------------------------------------

// Number of live entries (records and lists).
std::size_t registry_entry_count() noexcept;
// Sets the number that the next new handle gets (tests of the wrap-around).
void registry_set_next_handle(jint next) noexcept;

}  // namespace bx::jni

#endif
