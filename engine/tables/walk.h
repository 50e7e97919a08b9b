// walk.h: the odometer walks of the table kernels over a task record's map
// entries (combine.cpp and marginalize.cpp). A kernel splits the entries
// into the kept group (one small-table entry per configuration, last entry
// fastest) and the summed group (every configuration below each kept one,
// first entry outermost), and walks each group as an odometer whose
// innermost entry is a plain counted loop.
#ifndef BX_TABLES_WALK_H
#define BX_TABLES_WALK_H

#include "tables/tables.h"

#include <cassert>
#include <type_traits>

namespace bx::detail {

// An entry with one state only ever contributes its state 0, so the walks
// skip it; the product of the other entries' states is at most a table size,
// so no walk has more entries with two or more states than a size has bits.
inline constexpr size_t max_walk_entries = 8 * sizeof(size_t);

// One group of entries with the one-state entries dropped. A group that is
// empty after dropping holds one entry {1 state, stride 0}, so that every
// walk has an innermost entry. An entry with evidence and one state becomes
// a constant factor of the group's weights.
struct walk_group {
    size_t count;
    size_t states[max_walk_entries];
    size_t strides[max_walk_entries];
    const bx_number_t* evidence[max_walk_entries];
    bool weighted;   // some entry carries evidence weights
    double factor;   // product of the one-state entries' weights
};

// A group of factored entries: also each entry's strides in the factors of
// a fused product.
struct factored_walk_group : walk_group {
    size_t factor_strides[_bx_max_factors][max_walk_entries];
};

// Fills the group from n entries (map entries into a walk_group, factored
// entries into a factored_walk_group).
template <class Group, class Entry>
inline void collect_group(Group& group, const Entry* entries, size_t n) noexcept
{
    constexpr bool factored = std::is_same_v<Entry, _bx_factored_entry>;
    static_assert(!factored || std::is_same_v<Group, factored_walk_group>, "factored entries need their group");
    group.count = 0;
    group.weighted = false;
    group.factor = 1.0;
    for (size_t i = 0; i < n; ++i) {
        const Entry& e = entries[i];
        if (e.states == 1) {
            if (e.evidence) {
                group.factor *= static_cast<double>(e.evidence[0]);
                group.weighted = true;
            }
            continue;
        }
        assert(group.count < max_walk_entries && "more entries than a table size allows");
        group.states[group.count] = e.states;
        group.strides[group.count] = e.stride;
        group.evidence[group.count] = e.evidence;
        if constexpr (factored)
            for (size_t f = 0; f < _bx_max_factors; ++f) group.factor_strides[f][group.count] = e.factor_strides[f];
        group.weighted |= e.evidence != nullptr;
        ++group.count;
    }
    if (group.count == 0) {
        group.states[0] = 1;
        group.strides[0] = 0;
        group.evidence[0] = nullptr;
        if constexpr (factored)
            for (size_t f = 0; f < _bx_max_factors; ++f) group.factor_strides[f][0] = 0;
        group.count = 1;
    }
}

// How many rows of `run` entries ahead a walk fetches: about 32 cache lines
// ahead, at least two rows and at most 16.
inline size_t rows_ahead(size_t run) noexcept
{
    const size_t row_lines = (run * sizeof(bx_number_t) + _bx_cache_line_bytes - 1) / _bx_cache_line_bytes;
    const size_t rows = 32 / row_lines;
    return rows < 2 ? 2 : rows > 16 ? 16 : rows;
}

// Rows of a kept run that are short and far apart (a share of a split
// operation reads a slice of every row) defeat the hardware prefetcher,
// which restarts at each page. The row walks ask for the rows ahead
// themselves (rows_ahead). Rows less than two lines apart are left to the
// hardware, which fetches every line anyway. Returns the number of rows
// ahead, 0 for none.
inline size_t prefetch_distance(size_t run, size_t stride) noexcept
{
    if (stride <= run || (stride - run) * sizeof(bx_number_t) < 2 * _bx_cache_line_bytes) return 0;
    return rows_ahead(run);
}

inline void prefetch_row(const bx_number_t* row, size_t count, bool for_write) noexcept
{
    constexpr size_t line_entries = 64 / sizeof(bx_number_t);
    for (size_t t = 0; t < count; t += line_entries) {
        // Into the second-level cache: a row ahead is not needed yet, and a
        // first-level request per line would fill the miss buffers.
        if (for_write)
            __builtin_prefetch(row + t, 1, 2);
        else
            __builtin_prefetch(row + t, 0, 2);
    }
}

// Offsets in the factors of a fused product, beside a big-table offset.
struct factor_offsets {
    size_t at[_bx_max_factors];
};

// Calls run(offset, factor_offsets) once per configuration of every entry
// of the group but the innermost, in order (first entry outermost), with the
// big-table offset at which that configuration's run of the innermost entry
// starts and the offsets in the first `factors` factors of a fused product
// beside it.
template <size_t Factors, class Group, class Run>
inline void for_each_factored_run(const Group& group, size_t base, factor_offsets factor_base, Run&& run)
{
    static_assert(Factors == 0 || std::is_same_v<Group, factored_walk_group>, "factors need a factored group");
    const size_t outer = group.count - 1;
    size_t counter[max_walk_entries];
    for (size_t l = 0; l < outer; ++l) counter[l] = 0;
    size_t offset = base;
    factor_offsets at = factor_base;
    for (;;) {
        run(offset, static_cast<const factor_offsets&>(at));
        size_t l = outer;
        for (;;) {
            if (l == 0) return;
            --l;
            offset += group.strides[l];
            if constexpr (Factors > 0)
                for (size_t f = 0; f < Factors; ++f) at.at[f] += group.factor_strides[f][l];
            if (++counter[l] < group.states[l]) break;
            offset -= group.states[l] * group.strides[l];
            if constexpr (Factors > 0)
                for (size_t f = 0; f < Factors; ++f) at.at[f] -= group.states[l] * group.factor_strides[f][l];
            counter[l] = 0;
        }
    }
}

// The same without factors: run(offset).
template <class Run>
inline void for_each_run(const walk_group& group, size_t base, Run&& run)
{
    for_each_factored_run<0>(group, base, factor_offsets{}, [&](size_t offset, const factor_offsets&) { run(offset); });
}

// The same with the product of the outer entries' weights (and the group's
// constant factor), multiplied outermost first; entries without evidence
// weigh 1.
template <class Run>
inline void for_each_weighted_run(const walk_group& group, size_t base, Run&& run)
{
    const size_t outer = group.count - 1;
    size_t counter[max_walk_entries];
    double weight[max_walk_entries + 1];  // weight[l]: product of the weights of entries before l
    weight[0] = group.factor;
    for (size_t l = 0; l < outer; ++l) {
        counter[l] = 0;
        const bx_number_t* w = group.evidence[l];
        weight[l + 1] = w ? weight[l] * static_cast<double>(w[0]) : weight[l];
    }
    size_t offset = base;
    for (;;) {
        run(offset, weight[outer]);
        size_t l = outer;
        for (;;) {
            if (l == 0) return;
            --l;
            offset += group.strides[l];
            if (++counter[l] < group.states[l]) break;
            offset -= group.states[l] * group.strides[l];
            counter[l] = 0;
        }
        // Entries l .. outer-1 changed state: recompute their weights.
        for (size_t j = l; j < outer; ++j) {
            const bx_number_t* w = group.evidence[j];
            weight[j + 1] = w ? weight[j] * static_cast<double>(w[counter[j]]) : weight[j];
        }
    }
}

}  // namespace bx::detail

#endif  // BX_TABLES_WALK_H
