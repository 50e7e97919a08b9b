// tests/model/stable_sort_test.cpp: the engine's stable sort gives every
// range the order of a stable sort (made here by an unstable sort on the
// key and the first position), through its buffer and, when the allocator
// fails, in place, at lengths about its insertion runs and their merges,
// and leaves the thread's error code as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "model/stable_sort.h"

namespace {

struct item {
    int key;
    int position;  // in the range before the sort
    bool operator==(const item&) const = default;
};

void PrintTo(const item& x, std::ostream* out) { *out << "(" << x.key << ", " << x.position << ")"; }

std::vector<item> stable_order(std::vector<item> items)
{
    std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
        return a.key != b.key ? a.key < b.key : a.position < b.position;
    });
    return items;
}

TEST(StableSort, GivesTheStableOrderWithItsBufferAndInPlace)
{
    std::mt19937 random(8513);
    enum class shape { drawn, ascending, descending };
    for (const bool in_place : {false, true})
        for (const int length : {0, 1, 2, 15, 16, 17, 33, 64, 65, 100, 257, 1000, 4099})
            for (const int keys : {1, 3, 1 << 30})  // every key equal, many ties, almost none
                for (const shape form : {shape::drawn, shape::ascending, shape::descending}) {
                    SCOPED_TRACE(testing::Message()
                                 << (in_place ? "in place" : "with the buffer") << ", length " << length
                                 << ", keys " << keys << ", shape " << int(form));
                    std::vector<item> items;
                    for (int i = 0; i < length; ++i) {
                        const int drawn = int(random() % unsigned(keys));
                        const long long step = (long long)keys;  // keys spread over the length
                        const int key = form == shape::drawn       ? drawn
                                        : form == shape::ascending ? int(i * step / length)
                                                                   : int((length - i) * step / length);
                        items.push_back({key, i});
                    }
                    const std::vector<item> expected = stable_order(items);
                    _bx_error_code = bx_error_usage;
                    if (in_place) bx::detail::fail_allocation_after(0);
                    bx::detail::stable_sort(items.data(), items.data() + items.size(),
                                            [](const item& a, const item& b) { return a.key < b.key; });
                    const bool failed = bx::detail::allocation_failure_injected();
                    bx::detail::fail_allocation_after(-1);
                    EXPECT_EQ(in_place && length > bx::detail::sorting::insertion_run, failed)
                        << "the buffer was asked for only past one run";
                    EXPECT_EQ(bx_error_usage, _bx_error_code);
                    EXPECT_EQ(expected, items);
                }
    _bx_error_code = bx_error_none;
}

}  // namespace
