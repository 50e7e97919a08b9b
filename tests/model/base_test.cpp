// tests/model/base_test.cpp: overflow-checked sizes, the allocator and its
// error codes, copies of texts, the print ring, opening files and the switch
// of one thread to the C locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "model/model.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::allocation_count;
using bx::detail::fail_allocation_after;

using bx::test::domain_ptr;

// Switches allocation failures off again when a test ends.
struct allocation_guard {
    ~allocation_guard() { fail_allocation_after(-1); }
};

TEST(SizeArithmetic, OverflowGivesTheTooLargeMark)
{
    EXPECT_EQ(SIZE_MAX, _bx_size_multiply(2, SIZE_MAX / 2 + 1));
    EXPECT_EQ(SIZE_MAX - 1, _bx_size_multiply(2, SIZE_MAX / 2));
    EXPECT_EQ(SIZE_MAX, _bx_size_multiply(SIZE_MAX, 2));
    EXPECT_EQ(size_t{0}, _bx_size_multiply(7, 0));
    EXPECT_EQ(size_t{42}, _bx_size_multiply(6, 7));
    EXPECT_EQ(SIZE_MAX, _bx_size_add(SIZE_MAX, 0));
    EXPECT_EQ(SIZE_MAX, _bx_size_add(1, SIZE_MAX));
    EXPECT_EQ(SIZE_MAX, _bx_size_add(SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 1));
    EXPECT_EQ(SIZE_MAX - 1, _bx_size_add(SIZE_MAX - 2, 1));
}

TEST(Allocator, TooLargeFailsWithoutAskingAndSuccessClearsTheCode)
{
    unsigned long before = allocation_count();
    _bx_error_code = bx_error_usage;
    EXPECT_EQ(nullptr, _bx_allocate(SIZE_MAX));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_EQ(before, allocation_count());  // no request was made

    // An overflowed array size fails the same way.
    stale_error_code();
    EXPECT_EQ(nullptr, _bx_allocate_array<double>(SIZE_MAX / 4));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());

    void* block = _bx_allocate(16);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(bx_error_none, bx_error_code());
    _bx_free(block);
}

TEST(Allocator, ReallocateKeepsTheOldBlockOnFailure)
{
    allocation_guard guard;
    // A NULL block is a plain allocation.
    auto* block = static_cast<char*>(_bx_reallocate(nullptr, 4));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(bx_error_none, bx_error_code());
    std::memcpy(block, "abc", 4);

    stale_error_code();
    EXPECT_EQ(nullptr, _bx_reallocate(block, SIZE_MAX));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_STREQ("abc", block);

    fail_allocation_after(0);
    stale_error_code();
    EXPECT_EQ(nullptr, _bx_reallocate(block, 1000));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    fail_allocation_after(-1);
    EXPECT_STREQ("abc", block);  // still valid and owned here

    auto* grown = static_cast<char*>(_bx_reallocate(block, 1 << 20));
    ASSERT_NE(nullptr, grown);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_STREQ("abc", grown);
    _bx_free(grown);
}

TEST(Allocator, ShrinkNeverTouchesTheCode)
{
    _bx_error_code = bx_error_io;
    EXPECT_EQ(nullptr, _bx_shrink(nullptr, 8));
    auto* block = static_cast<char*>(_bx_allocate(64));
    ASSERT_NE(nullptr, block);
    _bx_error_code = bx_error_io;
    std::memcpy(block, "kept", 5);
    block = static_cast<char*>(_bx_shrink(block, 8));
    ASSERT_NE(nullptr, block);
    EXPECT_STREQ("kept", block);
    EXPECT_EQ(nullptr, _bx_shrink(block, 0));  // frees the block
    EXPECT_EQ(bx_error_io, bx_error_code());
}

TEST(Allocator, StringCopies)
{
    allocation_guard guard;
    char* copy = _bx_allocate_string("a name");
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("a name", copy);
    _bx_free(copy);
    char* empty = _bx_copy_file_name("");
    ASSERT_NE(nullptr, empty);
    EXPECT_STREQ("", empty);
    _bx_free(empty);

    fail_allocation_after(0);
    stale_error_code();
    EXPECT_EQ(nullptr, _bx_allocate_string("x"));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_EQ(nullptr, _bx_copy_file_name("x.net"));
}

// The huge-page advice follows the kernel's settings: only the word in
// brackets counts, and "defer+madvise" (which compacts at the fault of
// advised memory) is not "defer".
TEST(HugePages, PolicyFromTheKernelSettings)
{
    using bx::detail::huge_page_policy;
    const char* const enabled_madvise = "always [madvise] never\n";
    const struct {
        const char* enabled;
        const char* defrag;
        huge_page_policy expected;
    } cases[] = {
        {nullptr, "always defer defer+madvise [madvise] never\n", huge_page_policy::never},
        {"always madvise [never]\n", "always defer defer+madvise madvise [never]\n", huge_page_policy::never},
        {enabled_madvise, "always defer defer+madvise [madvise] never\n", huge_page_policy::when_free},
        {enabled_madvise, "[always] defer defer+madvise madvise never\n", huge_page_policy::when_free},
        {enabled_madvise, "always defer [defer+madvise] madvise never\n", huge_page_policy::when_free},
        {enabled_madvise, "always [defer] defer+madvise madvise never\n", huge_page_policy::always},
        {"[always] madvise never\n", "always defer defer+madvise madvise [never]\n", huge_page_policy::always},
        {enabled_madvise, nullptr, huge_page_policy::when_free},
        {enabled_madvise, "madvise\n", huge_page_policy::when_free},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, bx::detail::huge_page_policy_of(c.enabled, c.defrag))
            << (c.enabled ? c.enabled : "(none)") << " / " << (c.defrag ? c.defrag : "(none)");
}

// Free memory in blocks of 2 MiB and more, summed over the zones: with 4 KiB
// pages the last two columns (orders 9 and 10).
TEST(HugePages, FreeBlocksOfTheBuddyLists)
{
    const char* const zones =
        "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1      3 \n"
        "Node 0, zone    DMA32      1      2      2      2      3      3      1      1      2      1    752 \n"
        "Node 0, zone   Normal    931  54780  32863  11591   3001    682    204    106     62      1    399 \n";
    const double mib = 1024.0 * 1024.0;
    // DMA: 1 x 2 + 3 x 4; DMA32: 1 x 2 + 752 x 4; Normal: 1 x 2 + 399 x 4.
    EXPECT_EQ((14.0 + 3010.0 + 1598.0) * mib, bx::detail::free_huge_page_bytes(zones, 4096));
    // A zone whose list stops short of 2 MiB has none; lines without a zone
    // are skipped.
    EXPECT_EQ(0.0, bx::detail::free_huge_page_bytes("Node 0, zone Normal 5 6 7\n", 4096));
    EXPECT_EQ(4.0 * mib, bx::detail::free_huge_page_bytes("header line 9 9 9\nNode 1, zone Movable 0 0 0 0 0 0 0 0 0 2", 4096));
    EXPECT_EQ(0.0, bx::detail::free_huge_page_bytes("", 4096));
}

TEST(PrintRing, EightBuffersInTurnAndHugeOutsideTheRing)
{
    domain_ptr domain(bx_new_domain());
    EXPECT_STREQ("0", _bx_print_size(domain.get(), 0));
    EXPECT_STREQ("18446744073709551614", _bx_print_size(domain.get(), SIZE_MAX - 1));
    EXPECT_EQ(2u, domain->print_ring_index);

    const char* huge = _bx_print_size(domain.get(), SIZE_MAX);
    EXPECT_STREQ("HUGE", huge);
    EXPECT_EQ(2u, domain->print_ring_index);  // the ring is not touched
    EXPECT_NE(static_cast<const void*>(domain->print_ring[2]), static_cast<const void*>(huge));

    const char* first = _bx_print_size(domain.get(), 12);
    const char* texts[7];
    for (size_t i = 0; i < 7; ++i) texts[i] = _bx_print_size(domain.get(), 100 + i);
    EXPECT_STREQ("12", first);  // eight calls later it is still there
    for (size_t i = 0; i < 7; ++i) EXPECT_STREQ(std::to_string(100 + i).c_str(), texts[i]);
    const char* ninth = _bx_print_size(domain.get(), 7);
    EXPECT_EQ(first, ninth);  // the ninth call reuses the buffer
    EXPECT_STREQ("7", first);

    // Each domain has its own ring.
    domain_ptr other(bx_new_domain());
    EXPECT_STREQ("5", _bx_print_size(other.get(), 5));
    EXPECT_STREQ("7", first);
}

TEST(OpenFile, SetsIoOnFailureAndNoneOnSuccess)
{
    _bx_error_code = bx_error_usage;
    EXPECT_EQ(nullptr, _bx_open_file("/nonexistent-directory/x.net", "r"));
    EXPECT_EQ(bx_error_io, bx_error_code());

    char path[] = "/tmp/bx_open_file_XXXXXX";
    int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    FILE* stream = _bx_open_file(path, "w");
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_GT(std::fputs("net {}\n", stream), -1);
    std::fclose(stream);

    stream = _bx_open_file(path, "r");
    ASSERT_NE(nullptr, stream);
    char line[16] = {};
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, stream));
    EXPECT_STREQ("net {}\n", line);
    std::fclose(stream);
    std::remove(path);
}

TEST(CLocale, SwitchesOnlyTheCallingThreadAndClearsTheCode)
{
    // Give this thread a locale of its own with multibyte characters, so that
    // the switch to "C" and back can be seen.
    locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!utf8) GTEST_SKIP() << "no C.UTF-8 locale";
    locale_t previous = uselocale(utf8);
    ASSERT_EQ(size_t{6}, MB_CUR_MAX);

    const std::string global_locale = std::setlocale(LC_ALL, nullptr);
    _bx_error_code = bx_error_io;  // a code from before does not survive
    locale_t saved = _bx_select_C_locale();
    ASSERT_NE(static_cast<locale_t>(0), saved);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(utf8, saved);
    EXPECT_EQ(size_t{1}, MB_CUR_MAX);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 1.5);
    EXPECT_STREQ("1.50", text);

    // Another thread keeps the process's locale meanwhile.
    locale_t seen = static_cast<locale_t>(0);
    std::thread([&] { seen = uselocale(static_cast<locale_t>(0)); }).join();
    EXPECT_EQ(LC_GLOBAL_LOCALE, seen);
    EXPECT_EQ(global_locale, std::setlocale(LC_ALL, nullptr));  // the process's is unchanged

    // Nested switches restore in turn.
    locale_t inner = _bx_select_C_locale();
    ASSERT_NE(static_cast<locale_t>(0), inner);
    _bx_restore_locale(inner);
    EXPECT_EQ(size_t{1}, MB_CUR_MAX);

    _bx_restore_locale(saved);
    EXPECT_EQ(utf8, uselocale(static_cast<locale_t>(0)));
    EXPECT_EQ(size_t{6}, MB_CUR_MAX);

    {
        bx::detail::c_locale_scope scope;
        EXPECT_TRUE(scope.ok());
        EXPECT_EQ(size_t{1}, MB_CUR_MAX);
    }
    EXPECT_EQ(size_t{6}, MB_CUR_MAX);

    uselocale(previous);
    freelocale(utf8);
}

}  // namespace
