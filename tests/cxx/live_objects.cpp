// tests/cxx/live_objects.cpp: a replacement of the global allocation
// functions that, while watching, remembers which blocks are live, so that a
// test can tell whether the library destroyed an object it made (a Table or
// a Model has no virtual destructor to count itself with). It allocates
// nothing itself: the blocks are kept in a fixed array.
#include <cstdlib>
#include <new>

#include "cxx_test.h"

namespace {

constexpr std::size_t kCapacity = 1 << 16;
const void* live_blocks[kCapacity];
std::size_t live_count = 0;
bool watching = false;

void* allocate(std::size_t size)
{
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    if (watching && live_count < kCapacity) live_blocks[live_count++] = block;
    return block;
}

void release(void* block) noexcept
{
    if (!block) return;
    for (std::size_t i = live_count; i > 0; --i)
        if (live_blocks[i - 1] == block) {
            live_blocks[i - 1] = live_blocks[--live_count];
            break;
        }
    std::free(block);
}

}  // namespace

// Every form that the program or the library may pair with another, so that
// each block is released by the form that matches its allocation.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace cxx_test {

live_watch::live_watch()
{
    live_count = 0;
    watching = true;
}

live_watch::~live_watch()
{
    watching = false;
    live_count = 0;
}

bool live_watch::is_live(const void* object) const
{
    for (std::size_t i = 0; i < live_count; ++i)
        if (live_blocks[i] == object) return true;
    return false;
}

}  // namespace cxx_test
