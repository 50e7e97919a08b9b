// memory.cpp: the engine's one allocator, built on overflow-checked sizes,
// with the test hook that makes it fail on the Nth request, huge pages for
// large blocks, and copies of texts.
#include "model/base.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// Failure injection, per thread: -1 = off; otherwise the number of requests
// that still succeed before one fails.
thread_local long t_successes_left = -1;
thread_local bool t_persistent = true;
thread_local bool t_injected = false;
thread_local unsigned long t_request_count = 0;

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
constexpr uintptr_t huge_page_bytes = uintptr_t{2} << 20;

// Marks the whole huge pages inside a large block for huge-page backing; a
// refusal (no such support) changes nothing but the speed.
void advise_huge_pages(void* block, size_t size) noexcept
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (!block || size < huge_page_threshold) return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(huge_page_bytes - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

}  // namespace

namespace bx::detail {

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

}  // namespace bx::detail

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

void _bx_free(void* block) noexcept
{
    std::free(block);
}

char* _bx_allocate_string(const char* text) noexcept
{
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(_bx_allocate(_bx_size_multiply(1, length + 1)));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

char* _bx_copy_file_name(const char* name) noexcept
{
    return _bx_allocate_string(name);
}
