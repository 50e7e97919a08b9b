// memory.cpp: the engine's one allocator, built on overflow-checked sizes,
// with the test hook that makes it fail on the Nth request, huge pages for
// large blocks, and copies of texts.
#include "model/base.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// Failure injection, per thread: -1 = off; otherwise the number of requests
// that still succeed before one fails.
thread_local long t_successes_left = -1;
thread_local bool t_persistent = true;
thread_local bool t_injected = false;
thread_local unsigned long t_request_count = 0;
thread_local unsigned long t_walk_steps = 0;

// True when this request must fail by the test hook.
bool injected_failure() noexcept
{
    ++t_request_count;
    if (t_successes_left < 0) return false;
    if (t_successes_left > 0) {
        --t_successes_left;
        return false;
    }
    t_injected = true;
    if (!t_persistent) t_successes_left = -1;
    return true;
}

// Blocks of this size and more (large clique tables) ask for huge pages
// where the system offers them: the first touch of fresh memory costs a
// fault per page, far more than the arithmetic on it, and a huge page takes
// one fault for 512 small ones.
constexpr size_t huge_page_threshold = size_t{4} << 20;
using bx::detail::huge_page_bytes;

#if defined(__linux__) && defined(MADV_HUGEPAGE)

// Free blocks of 2 MiB and more that the advice leaves to other allocations,
// so that a huge page taken from the free lists never leaves the system short
// of them.
constexpr double huge_page_reserve = double(size_t{64} << 20);

// Above this many microseconds per small-page fault, compacting memory into
// a huge page costs less than the 512 faults it saves (a virtual machine that
// traps every fault); a machine that faults in a microsecond or two is better
// served by small pages than by a compaction.
constexpr double dear_fault_microseconds = 5.0;

// Reads a small system file into `text` (NUL-terminated); false when it
// cannot be read. No allocation: this runs inside the allocator.
bool read_system_file(const char* path, char* text, size_t capacity) noexcept
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t length = 0;
    while (length + 1 < capacity) {
        const ssize_t got = read(fd, text + length, capacity - 1 - length);
        if (got <= 0) break;
        length += size_t(got);
    }
    close(fd);
    text[length] = '\0';
    return length > 0;
}

// The microseconds that a fault on a fresh small page takes, measured once on
// a few pages of a mapping of its own (0 when it cannot be measured).
double small_fault_microseconds() noexcept
{
    constexpr size_t pages = 32;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* probe = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return 0.0;
    madvise(probe, pages * page, MADV_NOHUGEPAGE);
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (size_t i = 0; i < pages; ++i) static_cast<volatile char*>(probe)[i * page] = 1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    munmap(probe, pages * page);
    return (double(t1.tv_sec - t0.tv_sec) * 1e6 + double(t1.tv_nsec - t0.tv_nsec) / 1e3) / double(pages);
}

// The policy that the kernel's settings give, before the fault measurement.
bx::detail::huge_page_policy system_huge_page_policy() noexcept
{
    static const bx::detail::huge_page_policy policy = [] {
        char enabled[256], defrag[256];
        const bool have_enabled = read_system_file("/sys/kernel/mm/transparent_hugepage/enabled", enabled, sizeof enabled);
        const bool have_defrag = read_system_file("/sys/kernel/mm/transparent_hugepage/defrag", defrag, sizeof defrag);
        return bx::detail::huge_page_policy_of(have_enabled ? enabled : nullptr, have_defrag ? defrag : nullptr);
    }();
    return policy;
}

// How much of `size` bytes the advice may cover: all of it where the
// advised fault never stalls or where a stall still beats small faults;
// otherwise no more than the free lists hold in whole huge pages right now,
// so that no fault waits for a compaction.
double advisable_bytes(double size) noexcept
{
    static const bx::detail::huge_page_policy policy = [] {
        const bx::detail::huge_page_policy chosen = system_huge_page_policy();
        if (chosen == bx::detail::huge_page_policy::when_free && small_fault_microseconds() > dear_fault_microseconds)
            return bx::detail::huge_page_policy::always;
        return chosen;
    }();
    switch (policy) {
    case bx::detail::huge_page_policy::never:
        return 0.0;
    case bx::detail::huge_page_policy::always:
        return size;
    case bx::detail::huge_page_policy::when_free:
        break;
    }
    char zones[8192];
    if (!read_system_file("/proc/buddyinfo", zones, sizeof zones)) return 0.0;
    const double free_bytes = bx::detail::free_huge_page_bytes(zones, size_t(sysconf(_SC_PAGESIZE)));
    return std::min(size, std::max(0.0, free_bytes - huge_page_reserve));
}

#endif

// Marks the whole huge pages inside a large block for huge-page backing, as
// far as advisable_bytes allows; a refusal (no such support) changes nothing
// but the speed.
BX_HOT_TEXT_CLANG
void advise_huge_pages(void* block, size_t size) noexcept
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (!block || size < huge_page_threshold) return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(huge_page_bytes - 1);
    if (end <= start) return;
    const double allowed = advisable_bytes(double(end - start));
    if (allowed < double(end - start)) end = start + (uintptr_t(allowed) & ~(huge_page_bytes - 1));
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

}  // namespace

namespace bx::detail {

namespace {

// The word in brackets of a sysfs setting such as "always [madvise] never",
// compared with `word`.
bool selected(const char* setting, const char* word) noexcept
{
    const char* open = std::strchr(setting, '[');
    if (!open) return false;
    const size_t length = std::strlen(word);
    return std::strncmp(open + 1, word, length) == 0 && open[1 + length] == ']';
}

}  // namespace

huge_page_policy huge_page_policy_of(const char* enabled, const char* defrag) noexcept
{
    // Without the settings there is no transparent huge-page support to ask.
    if (!enabled || selected(enabled, "never")) return huge_page_policy::never;
    // "defer" wakes the background compaction and "never" takes a huge page
    // only when one is free: neither makes the fault wait. "always",
    // "madvise" and "defer+madvise" compact at the fault of advised memory.
    if (defrag && (selected(defrag, "defer") || selected(defrag, "never"))) return huge_page_policy::always;
    return huge_page_policy::when_free;
}

bool small_pages_are_dear() noexcept
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    static const bool dear = [] {
        bool small = system_huge_page_policy() == huge_page_policy::never;
#if defined(PR_GET_THP_DISABLE)
        small = small || prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1;
#endif
        return small && small_fault_microseconds() > dear_fault_microseconds;
    }();
    return dear;
#else
    return false;
#endif
}

double free_huge_page_bytes(const char* buddyinfo, size_t page_bytes) noexcept
{
    // Lines "Node 0, zone   Normal  c0 c1 ... c10": c_k free blocks of
    // 2^k pages.
    double total = 0.0;
    for (const char* line = buddyinfo; line && *line;) {
        const char* next = std::strchr(line, '\n');
        const char* zone = std::strstr(line, "zone");
        if (zone && (!next || zone < next)) {
            const char* at = zone + 4;
            while (*at == ' ') ++at;
            while (*at && *at != ' ' && *at != '\n') ++at;  // the zone's name
            double block = double(page_bytes);
            while (true) {
                char* end = nullptr;
                const double count = std::strtod(at, &end);
                if (end == at || (next && end > next)) break;
                if (block >= double(huge_page_bytes)) total += count * block;
                block *= 2;
                at = end;
            }
        }
        line = next ? next + 1 : nullptr;
    }
    return total;
}

void fail_allocation_after(long successes, bool persistent) noexcept
{
    t_successes_left = successes < 0 ? -1 : successes;
    t_persistent = persistent;
    t_injected = false;
}

unsigned long allocation_count() noexcept
{
    return t_request_count;
}

bool allocation_failure_injected() noexcept
{
    return t_injected;
}

unsigned long walk_steps() noexcept
{
    return t_walk_steps;
}

BX_HOT_TEXT
void count_walk_steps(size_t steps) noexcept
{
    t_walk_steps += steps;
}

}  // namespace bx::detail

BX_HOT_TEXT
void* _bx_allocate(size_t size) noexcept
{
    // SIZE_MAX is the too-large mark of the size arithmetic: fail at once.
    if (size == SIZE_MAX || injected_failure()) {
        _bx_error_code = bx_error_no_memory;
        return nullptr;
    }
    // A zero-byte request still gets a distinct block, so that NULL always
    // means failure.
    void* block = nullptr;
    if (size >= huge_page_threshold) {
        // Aligned to a huge page, so that all of it but the tail can be one.
        if (posix_memalign(&block, huge_page_bytes, size) != 0) block = nullptr;
        advise_huge_pages(block, size);
    } else {
        block = std::malloc(size ? size : 1);
    }
    _bx_error_code = block ? bx_error_none : bx_error_no_memory;
    return block;
}

BX_HOT_TEXT
void* _bx_reallocate(void* block, size_t size) noexcept
{
    if (!block) return _bx_allocate(size);
    if (size == SIZE_MAX || injected_failure()) {
        _bx_error_code = bx_error_no_memory;
        return nullptr;
    }
    void* moved = std::realloc(block, size ? size : 1);
    _bx_error_code = moved ? bx_error_none : bx_error_no_memory;
    advise_huge_pages(moved, size);
    return moved;
}

void* _bx_shrink(void* block, size_t size) noexcept
{
    if (!block) return nullptr;
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    void* moved = std::realloc(block, size);
    return moved ? moved : block;
}

BX_HOT_TEXT
void _bx_free(void* block) noexcept
{
    std::free(block);
}

BX_HOT_TEXT
char* _bx_allocate_string(const char* text) noexcept
{
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(_bx_allocate(_bx_size_multiply(1, length + 1)));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

BX_HOT_TEXT
char* _bx_copy_file_name(const char* name) noexcept
{
    return _bx_allocate_string(name);
}
