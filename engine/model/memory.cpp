// memory.cpp: the engine's one allocator, built on overflow-checked sizes,
// with the test hook that makes it fail on the Nth request, and copies of
// texts.
#include "model/base.h"

#include <cstdlib>
#include <cstring>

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
    void* block = std::malloc(size ? size : 1);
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
