// base.h: the services every part of the engine leans on: the calling
// thread's error code and the funnel that sets it for every public function,
// overflow-checked sizes and the one allocator, copies of texts, the print
// ring, opening files and the switch to the C locale.
#ifndef BX_MODEL_BASE_H
#define BX_MODEL_BASE_H

#include "bxapi.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <locale.h>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

struct _bx_domain_structure;

// ---------------------------------------------------------------------------
// Code placement

// Marks the functions that building a network by calls or reading it from a
// NET file, entering findings (from a case file too), compiling it,
// propagating, reading beliefs and deleting the domain run (the tests
// hot_text_* name any that is left out: docs/conventions.md). They share one
// stretch of the text section (GNU ld and gold put the .text.hot input
// sections of every object together, ahead of the rest; lld does with
// -z keep-text-section-prefix), so that a short-lived process
// faults in a few pages of the library's code for that work instead of a
// page in every part of the library where one of them happens to sit.
// It moves code, and only functions with a definition of their own: GCC
// gives no template instance the section of its template (an explicit
// instantiation can carry it), and an inline function with external
// linkage keeps a section of its own. GCC does not split a marked function
// for partial inlining.
#if defined(__GNUC__) || defined(__clang__)
#  define BX_HOT_TEXT __attribute__((section(".text.hot.bx")))
#else
#  define BX_HOT_TEXT
#endif

// Marks, for Clang only, a function of those paths that GCC inlines into
// every marked caller and Clang keeps out of line (Clang inlines less, and
// gives a template's instances the section of the template). Under GCC the
// mark would change the code for nothing: GCC would no longer split such a
// function for partial inlining, and would move into the hot text the
// out-of-line copy of a function with external linkage, which the paths do
// not run. A lambda carries it before its noexcept.
#if defined(__clang__)
#  define BX_HOT_TEXT_CLANG BX_HOT_TEXT
#else
#  define BX_HOT_TEXT_CLANG
#endif

// Marks the table kernels (the walks and task functions whose loops run over
// table entries): each starts on a 64-byte cache line, so that its inner
// loops lie at the same place in the cache lines whatever code comes before
// it in the library, and its speed does not change when other code moves
// (a kernel's loops shifted by a few bytes made link's compilation 6 %
// slower).
#if defined(__GNUC__) || defined(__clang__)
#  define BX_KERNEL __attribute__((aligned(64)))
#else
#  define BX_KERNEL
#endif

// ---------------------------------------------------------------------------
// Error code

// The calling thread's error code (0 in every thread until a public function
// sets it). Defined in error.cpp; the error functions read it directly.
extern thread_local constinit int _bx_error_code;

// Sets the thread's error code and returns it, so that an internal function
// can end with `return _bx_set_error(bx_error_no_memory);`.
inline bx_error_t _bx_set_error(bx_error_t code) noexcept
{
    _bx_error_code = code;
    return code;
}

// The largest assigned code: 45 in the Java build, 44 elsewhere.
inline constexpr int bx_largest_error_code = bx_error_error;

// Error marks returned by public functions on failure.
inline constexpr size_t bx_mark_count = static_cast<size_t>(-1);
inline constexpr bx_index_t bx_mark_index = -1;
inline constexpr double bx_mark_number = -1.0;
inline constexpr double bx_mark_signed = +1.0;  // for quantities that may be negative
inline constexpr bx_status_t bx_mark_status = bx_error_usage;
inline constexpr int bx_mark_flag = -1;  // for predicates that answer 0 or 1

// The one way a public function fails once its arguments are checked: sets
// the thread's error code and returns the named mark, as in
// `return _bx_fail(bx_error_not_compiled, bx_mark_number);`.
template <class Mark>
inline Mark _bx_fail(bx_error_t code, Mark mark) noexcept
{
    _bx_error_code = code;
    return mark;
}

// A caller's mistake: set usage and return the mark. Never compiled out.
#define BX_REQUIRE(condition, mark)              \
    do {                                         \
        if (!(condition)) {                      \
            _bx_error_code = bx_error_usage;     \
            return (mark);                       \
        }                                        \
    } while (0)

// "Cannot happen, must not crash": true when the condition holds, so that the
// caller can bail out with bx_error_error instead of crashing.
#define BX_NEVER(condition) (__builtin_expect(!!(condition), 0))

namespace bx::detail {

// A failure inside a multi-step builder (the junction forest, the KB reader
// and writer, the triangulations): thrown by fail() or ensure() deep inside
// the steps, where returning the code through every level would bury the
// work, and caught by guard() (or the funnel) around the builder, which
// turns it back into its code. It never leaves the guard.
struct failure {
    bx_error_t code;
};

[[noreturn]] inline void fail(bx_error_t code)
{
    throw failure{code};
}

// Passes on a step's failure.
inline void ensure(bx_error_t code)
{
    if (code) fail(code);
}

// Passes on the failure of a step that returns NULL with the code set (a
// NULL without a code counts as no_memory).
template <class T>
T* ensure(T* pointer)
{
    if (!pointer) fail(_bx_error_code ? static_cast<bx_error_t>(_bx_error_code) : bx_error_no_memory);
    return pointer;
}

#if defined(BX_CHECK_HOMES) && BX_CHECK_HOMES
// The checking build (BX_CHECK_HOMES): a funnel's scope, whose outermost
// instance checks, as the public call ends, every home that the call
// changed (model/home_check.cpp). Elsewhere the funnels have no scope.
class checked_call {
public:
    checked_call() noexcept;
    ~checked_call();
    checked_call(const checked_call&) = delete;
    checked_call& operator=(const checked_call&) = delete;
};
#define BX_CHECKED_CALL() ::bx::detail::checked_call bx_checked_call_scope
#else
#define BX_CHECKED_CALL() static_cast<void>(0)
#endif

// The funnel of every public function: clears the code, runs the work and
// turns an escaping exception into its code (failure), no_memory
// (std::bad_alloc) or the general error, so that no exception crosses the C interface. The work sets the code
// itself on failure and returns the mark.
template <class T, class Work>
T call(T mark, Work&& work) noexcept
{
    BX_CHECKED_CALL();
    _bx_error_code = bx_error_none;
    try {
        return work();
    } catch (const failure& f) {
        _bx_error_code = f.code;
    } catch (const std::bad_alloc&) {
        _bx_error_code = bx_error_no_memory;
    } catch (...) {
        _bx_error_code = bx_error_error;
    }
    return mark;
}

// The funnel for status functions: the work returns 0 or an error code, which
// becomes the thread's code and the result.
template <class Work>
BX_HOT_TEXT_CLANG
bx_status_t call_status(Work&& work) noexcept
{
    BX_CHECKED_CALL();
    _bx_error_code = bx_error_none;
    bx_error_t result;
    try {
        result = static_cast<bx_error_t>(work());
    } catch (const failure& f) {
        result = f.code;
    } catch (const std::bad_alloc&) {
        result = bx_error_no_memory;
    } catch (...) {
        result = bx_error_error;
    }
    _bx_error_code = result;
    return result;
}

}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Sizes and memory

// a x b, or SIZE_MAX (the too-large mark) when the product does not fit.
// a is never 0 at a call site.
inline size_t _bx_size_multiply(size_t a, size_t b) noexcept
{
    return b <= SIZE_MAX / a ? a * b : SIZE_MAX;
}

// a + b, or SIZE_MAX when the sum does not fit.
inline size_t _bx_size_add(size_t a, size_t b) noexcept
{
    return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

// The one allocator of the engine. A new uninitialised block, or NULL with
// no_memory; SIZE_MAX fails without asking the C library. Sets 0 on success.
[[nodiscard]] void* _bx_allocate(size_t size) noexcept;

// Resizes a block (NULL: allocates). NULL with no_memory on failure, the old
// block staying valid and owned by the caller. Sets 0 on success.
[[nodiscard]] void* _bx_reallocate(void* block, size_t size) noexcept;

// Gives memory back: size 0 frees the block and returns NULL; a failed
// reallocation returns the old block. Never touches the error code.
[[nodiscard]] void* _bx_shrink(void* block, size_t size) noexcept;

// Frees a block of the allocator; NULL is ignored.
void _bx_free(void* block) noexcept;

// An owned copy of a NUL-terminated text, or NULL with no_memory.
[[nodiscard]] char* _bx_allocate_string(const char* text) noexcept;
[[nodiscard]] char* _bx_copy_file_name(const char* name) noexcept;

// Typed forms of the allocator for arrays of n elements.
template <class T>
[[nodiscard]] T* _bx_allocate_array(size_t n) noexcept
{
    return static_cast<T*>(_bx_allocate(_bx_size_multiply(sizeof(T), n)));
}

template <class T>
[[nodiscard]] T* _bx_reallocate_array(T* block, size_t n) noexcept
{
    return static_cast<T*>(_bx_reallocate(block, _bx_size_multiply(sizeof(T), n)));
}

// A zero-filled record or array (pointers NULL, numbers 0).
template <class T>
[[nodiscard]] T* _bx_allocate_zeroed(size_t n = 1) noexcept;

// An owned copy of count elements of an array into *to, or no_memory (*to
// NULL) when it cannot be made; a NULL or empty array copies nothing.
template <class T>
[[nodiscard]] bx_error_t _bx_copy_array(T** to, const T* from, size_t count) noexcept
{
    if (!from || count == 0) return bx_error_none;
    *to = _bx_allocate_array<T>(count);
    if (!*to) return bx_error_no_memory;
    __builtin_memcpy(*to, from, _bx_size_multiply(sizeof(T), count));
    return bx_error_none;
}

namespace bx::detail {

// Test hook: make the allocator fail. After `successes` further allocations
// succeed, the next fails; with persistent set, every later one fails too.
// A negative count switches failures off. Per thread.
void fail_allocation_after(long successes, bool persistent = true) noexcept;

// Test hook: the number of allocation requests made on this thread.
unsigned long allocation_count() noexcept;

// Test hook: true once an injected failure has happened since the last
// fail_allocation_after call.
bool allocation_failure_injected() noexcept;

// Test hook: the steps (nodes, cliques, chain blocks visited) of the walks
// that must cost what their own junction tree, chain block or continuous
// region does, on this thread so far; count_walk_steps adds to it, once per
// walk, outside its loop.
unsigned long walk_steps() noexcept;
void count_walk_steps(size_t steps) noexcept;

// The bytes of a huge page (x86-64): the unit in which the allocator advises
// huge pages and in which memory is handed back without splitting one.
inline constexpr uintptr_t huge_page_bytes = uintptr_t{2} << 20;

// How the allocator advises huge pages for large blocks, chosen from the
// kernel's transparent huge-page settings: never (no support, or turned off),
// always (the advised fault never waits for a compaction), or when_free (it
// may: advise only what the free lists hold in whole huge pages, unless small
// faults are measured to cost more than a compaction).
enum class huge_page_policy { never, always, when_free };

// The policy for the texts of /sys/kernel/mm/transparent_hugepage/enabled
// and .../defrag (NULL: unreadable), before the fault measurement.
huge_page_policy huge_page_policy_of(const char* enabled, const char* defrag) noexcept;

// The free bytes in blocks of 2 MiB and more listed in a /proc/buddyinfo
// text, with pages of `page_bytes`.
double free_huge_page_bytes(const char* buddyinfo, size_t page_bytes) noexcept;

// Whether this process's large blocks are backed by small pages only (the
// kernel's transparent huge pages off, or off for this process) on a
// machine where the first write to a small page costs a trap to the host
// (a virtual machine that traps every fault): then a reused block's pages,
// given back lazily, are best written once each before the tables' own
// operations come to them. Measured once.
bool small_pages_are_dear() noexcept;

// Adapter so that standard containers inside the engine take their memory
// from the engine's allocator; a failure throws std::bad_alloc, which the
// funnel (or a local guard) turns into no_memory.
template <class T>
struct engine_allocator {
    using value_type = T;
    engine_allocator() noexcept = default;
    template <class U>
    engine_allocator(const engine_allocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        T* p = _bx_allocate_array<T>(n);
        if (!p) throw std::bad_alloc();
        return p;
    }
    void deallocate(T* p, size_t) noexcept { _bx_free(p); }
    template <class U>
    bool operator==(const engine_allocator<U>&) const noexcept { return true; }
};

// A standard vector over the engine allocator.
template <class T>
using engine_vector = std::vector<T, engine_allocator<T>>;

// The one guard of internal code: runs work that may throw (a failure from
// fail() or ensure(), std::bad_alloc from standard containers over the
// engine allocator) and returns the work's status, or the failure's code,
// no_memory for std::bad_alloc and the general error for anything else, set
// as the thread's code.
template <class Work>
[[nodiscard]] bx_error_t guard(Work&& work) noexcept
{
    try {
        return static_cast<bx_error_t>(work());
    } catch (const failure& f) {
        return _bx_set_error(f.code);
    } catch (const std::bad_alloc&) {
        return _bx_set_error(bx_error_no_memory);
    } catch (...) {
        return _bx_set_error(bx_error_error);
    }
}

// Owning pointer whose deleter is the record's free function, so that a
// record under construction is released on every early return.
template <class T, void (*Free)(T*)>
struct free_with {
    void operator()(T* p) const noexcept { Free(p); }
};

// An owned block of the engine allocator (an array or a text), freed with
// _bx_free.
template <class T>
using owned_block = std::unique_ptr<T, free_with<void, _bx_free>>;

// Switches the calling thread to the C locale for the scope's life (only this
// thread; others never see it). ok() tells whether the switch succeeded; on
// failure the code is locale (31), on success 0.
class c_locale_scope {
public:
    c_locale_scope() noexcept;
    ~c_locale_scope();
    c_locale_scope(const c_locale_scope&) = delete;
    c_locale_scope& operator=(const c_locale_scope&) = delete;
    bool ok() const noexcept { return saved_ != nullptr; }

private:
    locale_t saved_;
};

}  // namespace bx::detail

template <class T>
T* _bx_allocate_zeroed(size_t n) noexcept
{
    static_assert(std::is_trivially_copyable_v<T> || std::is_standard_layout_v<T>);
    T* block = _bx_allocate_array<T>(n);
    // A block came, so n * sizeof(T) does not overflow: the size's
    // too-large mark fails the allocation. (GCC 11 would take the mark for a
    // size that the memset may be given.)
    if (block) __builtin_memset(block, 0, n * sizeof(T));
    return block;
}

// ---------------------------------------------------------------------------
// Texts, files and the locale

// The decimal text of n in the domain's print ring ("HUGE" for SIZE_MAX, the
// ring untouched). Valid until eight further calls on the same domain.
const char* _bx_print_size(_bx_domain_structure* domain, size_t n) noexcept;

// Opens a stream (large-file open). NULL with io (2) on failure; sets 0.
[[nodiscard]] FILE* _bx_open_file(const char* path, const char* mode) noexcept;

// Switches the calling thread to the C locale and returns the previous locale
// of the thread, or NULL with locale (31) on failure (the locale unchanged).
// On success the thread's error code is 0.
[[nodiscard]] locale_t _bx_select_C_locale() noexcept;

// Switches the calling thread back to the saved locale.
void _bx_restore_locale(locale_t saved) noexcept;

#endif  // BX_MODEL_BASE_H
