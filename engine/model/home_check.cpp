// home_check.cpp: the checking build's watch over the invariants of homes.
// The functions that keep an invariant note the home (or class collection)
// they change; the outermost funnel of a public call checks the noted
// records as the call ends, with the checks that the keepers state
// (model.h, "The invariants of a home, checked"), and aborts with what
// broke: a home of a few hundred nodes after every call that changed it,
// a larger one once its changes since its last check reach a sixteenth of
// its size. Built only with BX_CHECK_HOMES: the libraries and benchmarks
// have none of it.
#include "model/model.h"

#if defined(BX_CHECK_HOMES) && BX_CHECK_HOMES

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

namespace {

// A home (or collection) noted by the public call in progress, with the
// number of times it was noted.
template <class Record>
struct noted {
    Record* record;
    size_t notes;
};

// What this thread's public call in progress changed, each record once;
// how deep the funnels are nested (a public function may call another);
// and, across calls, the notes each large home took since its last check.
// The containers take the system's allocator, not the engine's, so that
// the tests that make the engine's allocations fail see the same
// allocations with the checks as without.
struct watch {
    std::vector<noted<_bx_domain_structure>> homes;
    std::vector<noted<_bx_cc_structure>> collections;
    std::unordered_map<const void*, size_t> notes_since_check;
    unsigned depth = 0;
};
thread_local watch t_watch;

// A home of up to this many nodes is checked whole after every call that
// changed it. A larger one is checked once the notes since its
// last check reach a sixteenth of its size, so that the checks of a home
// cost a constant per change however large it grows.
constexpr size_t always_checked_size = 256;
constexpr size_t notes_per_check_divisor = 16;

template <class Record>
void note(std::vector<noted<Record>>& records, Record* record) noexcept
{
    for (noted<Record>& entry : records)
        if (entry.record == record) {
            ++entry.notes;
            return;
        }
    try {
        records.push_back({record, 1});
    } catch (...) {
        // A record that cannot be noted is not checked: the check is a
        // watch over the tests, not part of the call.
    }
}

template <class Record>
void forget(std::vector<noted<Record>>& records, const Record* record) noexcept
{
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [record](const noted<Record>& entry) { return entry.record == record; }),
                  records.end());
    t_watch.notes_since_check.erase(record);
}

// Whether the record is due for a check after this call's notes.
bool due(const void* record, size_t notes, size_t size) noexcept
{
    if (size <= always_checked_size) return true;
    try {
        size_t& since = t_watch.notes_since_check[record];
        since += notes;
        if (since < size / notes_per_check_divisor) return false;
        since = 0;
    } catch (...) {
    }
    return true;
}

[[noreturn]] void report(const char* what, const void* record, const char* fault) noexcept
{
    std::fprintf(stderr, "bxapi checking build: after a public call, the %s at %p breaks an invariant: %s\n",
                 what, record, fault);
    std::fflush(stderr);
    std::abort();
}

void check_home(_bx_domain_structure* home) noexcept
{
    const char* fault = _bx_link_lists_check(home);
    if (!fault) fault = _bx_link_ranks_check(home);
    if (!fault) fault = _bx_bindings_check(home);
    if (!fault) fault = _bx_interface_check(home);
    if (fault) report(home->class_collection ? "class" : "domain", home, fault);
}

void check_collection(_bx_cc_structure* collection) noexcept
{
    if (const char* fault = _bx_cc_members_check(collection)) report("class collection", collection, fault);
}

}  // namespace

namespace bx::detail {

void note_home(_bx_domain_structure* home) noexcept
{
    note(t_watch.homes, home);
}

void note_collection(_bx_cc_structure* collection) noexcept
{
    note(t_watch.collections, collection);
}

void forget_home(const _bx_domain_structure* home) noexcept
{
    forget(t_watch.homes, home);
}

void forget_collection(const _bx_cc_structure* collection) noexcept
{
    forget(t_watch.collections, collection);
}

checked_call::checked_call() noexcept
{
    ++t_watch.depth;
}

checked_call::~checked_call()
{
    if (--t_watch.depth != 0) return;
    // The checks read the records as they stand and change nothing, and
    // the code the call set stays the caller's.
    const int code = _bx_error_code;
    for (const noted<_bx_domain_structure>& entry : t_watch.homes) {
        _bx_domain_structure* home = entry.record;
        if (due(home, entry.notes, home->node_count)) check_home(home);
        if (home->class_collection) note_collection(home->class_collection);
    }
    for (const noted<_bx_cc_structure>& entry : t_watch.collections)
        if (due(entry.record, entry.notes, entry.record->member_slots)) check_collection(entry.record);
    t_watch.homes.clear();
    t_watch.collections.clear();
    _bx_error_code = code;
}

}  // namespace bx::detail

#endif  // BX_CHECK_HOMES
