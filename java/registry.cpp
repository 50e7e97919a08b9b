// registry.cpp: the handle registry of the Java binding: two maps under one
// lock, handle -> entry and record -> handle, and the snapshot lists of each
// owner. See registry.h.
#include "registry.h"

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "model/base.h"

namespace bx::jni {

namespace {

// A list's slots are handles; snapshots and lists from registry_caller_list end with a 0 taken
// from the array's terminator, while registry_list_length subtracts that 0 only when snapshot is
// set.
struct list_data {
    std::vector<jint> slots;  // a snapshot ends with its terminating 0
    bool snapshot = false;    // an engine array's copy: read-only, freed with its owner
    const void* owner = nullptr;
    std::string tag;
};

// A record entry has record set and list empty; a list entry, made by new_list_locked, has record
// NULL, kind list and owns its list_data.
struct entry {
    kind record_kind;
    const void* record;               // NULL for a list
    std::unique_ptr<list_data> list;  // lists only
};

// Only records appear in by_record; lists live in by_handle alone. snapshots_of lets a freed
// owner's snapshot lists be found and erased with it; next is the candidate for the next handle.
struct registry {
    std::mutex mutex;
    std::unordered_map<jint, entry> by_handle;
    std::unordered_map<const void*, jint> by_record;
    std::unordered_map<const void*, std::vector<jint>> snapshots_of;  // owner -> its snapshot lists
    jint next = 1;
};

// The pointer is never deleted, so no destructor runs at exit and late free paths still find a
// live registry and mutex.
registry& the_registry() noexcept
{
    // Never destroyed: free paths may run while the process exits.
    static registry* instance = new registry;
    return *instance;
}

// A number not in use, from the rising counter that wraps to 1 after
// INT_MAX. Caller holds the lock.
jint issue(registry& r) noexcept
{
    // Handles still in use are skipped. Example: next = INT_MAX issues INT_MAX and sets next to 1;
    // if 1 is live, the loop goes on to try 2.
    for (;;) {
        jint handle = r.next;
        r.next = r.next == INT_MAX ? 1 : r.next + 1;
        if (!r.by_handle.contains(handle)) return handle;
    }
}

void drop_snapshots(registry& r, const void* owner) noexcept
{
    auto found = r.snapshots_of.find(owner);
    if (found == r.snapshots_of.end()) return;
    // Erasing from by_handle destroys each snapshot's list_data through its unique_ptr.
    for (jint list : found->second) r.by_handle.erase(list);
    r.snapshots_of.erase(found);
}

void drop_record(registry& r, const void* record) noexcept
{
    auto found = r.by_record.find(record);
    if (found != r.by_record.end()) {
        r.by_handle.erase(found->second);
        r.by_record.erase(found);
    }
    // Runs even when the record has no handle of its own, since snapshots are keyed by owner
    // address.
    drop_snapshots(r, record);
}

// Caller holds the lock; throws std::bad_alloc.
jint handle_locked(registry& r, kind record_kind, const void* record)
{
    // NULL always maps to 0, and 0 is never issued, so it cannot collide with a live handle.
    if (!record) return 0;
    auto found = r.by_record.find(record);
    if (found != r.by_record.end()) {
        auto at = r.by_handle.find(found->second);
        // Same address, same kind: the existing handle is returned, so a record keeps one handle
        // while it lives.
        if (at != r.by_handle.end() && at->second.record_kind == record_kind) return found->second;
        // The address belonged to a record of another kind, freed on a path
        // that did not report it: that entry is stale.
        drop_record(r, record);
    }
    // Reserving first means neither insert below rehashes.
    r.by_record.reserve(r.by_record.size() + 1);
    r.by_handle.reserve(r.by_handle.size() + 1);
    jint handle = issue(r);
    r.by_handle.emplace(handle, entry{record_kind, record, nullptr});
    r.by_record.emplace(record, handle);
    return handle;
}

list_data* list_locked(registry& r, jint handle) noexcept
{
    auto at = r.by_handle.find(handle);
    // A record handle, or a list handle that is not of kind list, gives NULL, so callers refuse
    // it.
    if (at == r.by_handle.end() || at->second.record_kind != kind::list) return nullptr;
    return at->second.list.get();
}

// The handles of the array's records, registered, then 0.
void fill_slots(registry& r, std::vector<jint>& slots, kind item_kind, const void* const* array)
{
    // Counts items up to the array's NULL terminator.
    std::size_t count = 0;
    while (array[count]) ++count;
    std::vector<jint> fresh;
    fresh.reserve(count + 1);
    for (std::size_t i = 0; i < count; ++i) fresh.push_back(handle_locked(r, item_kind, array[i]));
    fresh.push_back(0);
    // Built in a separate vector and swapped in only when complete, so a bad_alloc partway leaves
    // the old slots untouched.
    slots.swap(fresh);
}

jint new_list_locked(registry& r, std::unique_ptr<list_data> list)
{
    // Same reservation as for records: the insert after issue does not rehash.
    r.by_handle.reserve(r.by_handle.size() + 1);
    jint handle = issue(r);
    r.by_handle.emplace(handle, entry{kind::list, nullptr, std::move(list)});
    return handle;
}

}  // namespace

jint registry_handle(kind record_kind, const void* record) noexcept
{
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    try {
        return handle_locked(r, record_kind, record);
    } catch (...) {
        _bx_error_code = bx_error_no_memory;
        return 0;
    }
}

void* registry_lookup(jint handle, kind record_kind) noexcept
{
    // 0 is never issued, so it is answered without taking the lock.
    if (handle == 0) return nullptr;
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    auto at = r.by_handle.find(handle);
    if (at == r.by_handle.end() || at->second.record_kind != record_kind) return nullptr;
    return const_cast<void*>(at->second.record);
}

jint registry_find(kind record_kind, const void* record) noexcept
{
    if (!record) return 0;
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    auto found = r.by_record.find(record);
    if (found == r.by_record.end()) return 0;
    auto at = r.by_handle.find(found->second);
    // Unlike handle_locked, a kind mismatch here only returns 0; the stale entry stays.
    return at != r.by_handle.end() && at->second.record_kind == record_kind ? found->second : 0;
}

void registry_forget(const void* record) noexcept
{
    if (!record) return;
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    drop_record(r, record);
}

jint registry_new_list(jint n) noexcept
{
    if (n < 0) {
        _bx_error_code = bx_error_usage;
        return 0;
    }
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    try {
        auto list = std::make_unique<list_data>();
        // Every slot starts at 0, so an unfilled list already ends in a terminator for
        // registry_translate.
        list->slots.assign(static_cast<std::size_t>(n), 0);
        jint handle = new_list_locked(r, std::move(list));
        _bx_error_code = bx_error_none;
        return handle;
    } catch (...) {
        _bx_error_code = bx_error_no_memory;
        return 0;
    }
}

bool registry_list_delete(jint list) noexcept
{
    if (list == 0) return true;
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    list_data* data = list_locked(r, list);
    // Snapshots go only with their owner through drop_snapshots; record handles and unknown
    // handles are refused too.
    if (!data || data->snapshot) return false;
    r.by_handle.erase(list);
    return true;
}

bool registry_list_get(jint list, jint i, jint* item) noexcept
{
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    list_data* data = list_locked(r, list);
    if (!data || i < 0 || static_cast<std::size_t>(i) >= data->slots.size()) return false;
    *item = data->slots[static_cast<std::size_t>(i)];
    return true;
}

bool registry_list_set(jint list, jint i, jint item) noexcept
{
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    list_data* data = list_locked(r, list);
    if (!data || data->snapshot || i < 0 || static_cast<std::size_t>(i) >= data->slots.size())
        return false;
    // The item is stored unchecked; registry_translate validates it later.
    data->slots[static_cast<std::size_t>(i)] = item;
    return true;
}

jint registry_list_length(jint list) noexcept
{
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    list_data* data = list_locked(r, list);
    if (!data) return -1;
    // Example: a snapshot of a three-record array holds 4 slots and reports 3.
    return static_cast<jint>(data->slots.size() - (data->snapshot ? 1 : 0));
}

jint registry_snapshot(const void* owner, const char* tag, kind item_kind, const void* const* array) noexcept
{
    if (!array) return 0;
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    try {
        // operator[] creates the owner's empty vector on its first fetch.
        auto& lists = r.snapshots_of[owner];
        for (jint handle : lists) {
            list_data* data = list_locked(r, handle);
            // An existing list with this tag is refilled in place, so repeated fetches return the
            // same handle.
            if (data && data->tag == tag) {
                fill_slots(r, data->slots, item_kind, array);
                return handle;
            }
        }
        auto list = std::make_unique<list_data>();
        list->snapshot = true;
        list->owner = owner;
        list->tag = tag;
        fill_slots(r, list->slots, item_kind, array);
        // Reserved before the list is registered, so the push_back after it cannot throw and leave
        // a registered snapshot that its owner does not track.
        lists.reserve(lists.size() + 1);
        jint handle = new_list_locked(r, std::move(list));
        lists.push_back(handle);
        return handle;
    } catch (...) {
        _bx_error_code = bx_error_no_memory;
        return 0;
    }
}

jint registry_caller_list(kind item_kind, const void* const* array) noexcept
{
    if (!array) return 0;
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    try {
        // Not recorded in snapshots_of, so freeing any engine record leaves it alone; Java deletes
        // it with registry_list_delete.
        auto list = std::make_unique<list_data>();
        fill_slots(r, list->slots, item_kind, array);
        return new_list_locked(r, std::move(list));
    } catch (...) {
        _bx_error_code = bx_error_no_memory;
        return 0;
    }
}

bool registry_translate(jint list, kind item_kind, std::vector<void*>& records) noexcept
{
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    list_data* data = list_locked(r, list);
    if (!data) {
        _bx_error_code = bx_error_usage;
        return false;
    }
    try {
        records.clear();
        // Example: slots {7, 9, 0, 5} give the records of 7 and 9, then NULL; slot 5 after the
        // first 0 is ignored.
        for (jint handle : data->slots) {
            if (handle == 0) {
                records.push_back(nullptr);
                return true;
            }
            auto at = r.by_handle.find(handle);
            if (at == r.by_handle.end() || at->second.record_kind != item_kind) break;
            records.push_back(const_cast<void*>(at->second.record));
        }
        // Reached when the slots end with no 0 or a slot is stale or of another kind.
        _bx_error_code = bx_error_usage;  // no terminator, or a bad slot
    } catch (...) {
        _bx_error_code = bx_error_no_memory;
    }
    // On every failure the vector is emptied, so the caller never sees a partial translation.
    records.clear();
    return false;
}

std::size_t registry_entry_count() noexcept
{
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    return r.by_handle.size();
}

void registry_set_next_handle(jint next) noexcept
{
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    // Zero and negative values become 1, keeping 0 unissued.
    r.next = next > 0 ? next : 1;
}

}  // namespace bx::jni

// The engine's free paths report every record they free (model.h).
void _bx_java_forget(const void* record) noexcept
{
    // Locks the registry; freeing a record that never crossed to Java costs one lookup in each
    // map.
    bx::jni::registry_forget(record);
}
