// stable_sort.h: the engine's stable sort. A stable sort's result is fixed
// by the order it sorts by (equal elements keep their order), so this one
// puts every range in the order that std::stable_sort gives it; the engine
// does not call std::stable_sort, whose libstdc++ versions before 14 take
// their buffer from std::get_temporary_buffer, deprecated since C++17, which
// Clang 19 reports in the code that instantiates the sort.
#ifndef BX_MODEL_STABLE_SORT_H
#define BX_MODEL_STABLE_SORT_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "model/base.h"

namespace bx::detail {

namespace sorting {

// Runs of at most this many elements are sorted by insertion before the
// merges.
inline constexpr ptrdiff_t insertion_run = 16;

template <class T, class Less>
void insertion_sort(T* first, T* last, Less& less)
{
    for (T* i = first + 1; i < last; ++i) {
        T x = *i;
        T* j = i;
        for (; j != first && less(x, j[-1]); --j) *j = j[-1];
        *j = x;
    }
}

// Merges the sorted runs [first, middle) and [middle, last) into out, the
// first run's element first of two equal ones.
template <class T, class Less>
void merge_into(const T* first, const T* middle, const T* last, T* out, Less& less)
{
    const T* left = first;
    const T* right = middle;
    while (left != middle && right != last) *out++ = less(*right, *left) ? *right++ : *left++;
    out = std::copy(left, middle, out);
    std::copy(right, last, out);
}

// Merges the sorted runs [first, middle) and [middle, last) in place, with
// rotations: the merge when no buffer could be had. The larger half of each
// split is merged by the loop and the smaller by a call, so that the calls
// nest at most log2 of the length deep.
template <class T, class Less>
void merge_in_place(T* first, T* middle, T* last, Less& less)
{
    while (first != middle && middle != last) {
        if (last - first == 2) {
            if (less(*middle, *first)) std::swap(*first, *middle);
            return;
        }
        T* first_cut;
        T* second_cut;
        if (middle - first > last - middle) {
            first_cut = first + (middle - first) / 2;
            second_cut = std::lower_bound(middle, last, *first_cut, less);
        } else {
            second_cut = middle + (last - middle) / 2;
            first_cut = std::upper_bound(first, middle, *second_cut, less);
        }
        T* const new_middle = std::rotate(first_cut, middle, second_cut);
        if (new_middle - first < last - new_middle) {
            merge_in_place(first, first_cut, new_middle, less);
            first = new_middle;
            middle = second_cut;
        } else {
            merge_in_place(new_middle, second_cut, last, less);
            last = new_middle;
            middle = first_cut;
        }
    }
}

}  // namespace sorting

// Sorts [first, last) by less, a strict weak order, keeping equal elements
// in their order: runs sorted by insertion, then merged pairwise through a
// buffer of the range's length from the engine's allocator, or in place
// where the buffer cannot be had. The sort never fails, and leaves the
// thread's error code as it was.
template <class T, class Less>
void stable_sort(T* first, T* last, Less less)
{
    static_assert(std::is_trivially_copyable_v<T>, "the buffer holds copies made without constructors");
    const ptrdiff_t length = last - first;
    if (length < 2) return;  // first may be null when the range is empty
    for (T* run = first; run < last; run += std::min(sorting::insertion_run, last - run))
        sorting::insertion_sort(run, run + std::min(sorting::insertion_run, last - run), less);
    if (length <= sorting::insertion_run) return;

    const int code = _bx_error_code;
    T* const buffer = _bx_allocate_array<T>(size_t(length));
    _bx_error_code = code;
    if (!buffer) {
        for (ptrdiff_t width = sorting::insertion_run; width < length; width *= 2)
            for (T* run = first; last - run > width; run += 2 * width)
                sorting::merge_in_place(run, run + width, run + std::min(2 * width, last - run), less);
        return;
    }
    T* from = first;
    T* to = buffer;
    for (ptrdiff_t width = sorting::insertion_run; width < length; width *= 2) {
        for (ptrdiff_t start = 0; start < length; start += 2 * width) {
            const ptrdiff_t middle = std::min(start + width, length);
            const ptrdiff_t end = std::min(start + 2 * width, length);
            sorting::merge_into(from + start, from + middle, from + end, to + start, less);
        }
        std::swap(from, to);
    }
    if (from != first) std::memcpy(static_cast<void*>(first), from, size_t(length) * sizeof(T));
    _bx_free(buffer);
}

}  // namespace bx::detail

#endif  // BX_MODEL_STABLE_SORT_H
