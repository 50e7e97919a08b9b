// marginalize.cpp: marginals of a big table onto the discrete nodes of a
// small table through a control: sum and max marginalization, their
// fast-retraction forms that weigh the summed nodes by their propagated
// findings, and contraction of a utility pair. Results go to the domain's
// scratch buffer in the small table's index order; sums accumulate in double
// in every build. The order of the additions for one output depends only on
// the summed entries (first summed entry outermost), which a split over
// worker threads does not change, so that a split run gives the same bits
// as a run in one thread.
#include "tables/tables.h"
#include "tables/walk.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

using bx::detail::collect_group;
using bx::detail::for_each_run;
using bx::detail::for_each_weighted_run;
using bx::detail::marginalize_contraction_task;
using bx::detail::max_marg_task;
using bx::detail::multiply_sum_marg_task;
using bx::detail::out_max_marg_task;
using bx::detail::out_sum_marg_task;
using bx::detail::prefetch_row;
using bx::detail::prefetch_distance;
using bx::detail::sum_marg_task;
using bx::detail::factored_walk_group;
using bx::detail::walk_group;

// The groups of a task record's map (Group walk_group), or of its factored
// map (Group factored_walk_group).
template <class Group>
struct groups_of {
    Group kept, summed;
    BX_HOT_TEXT_CLANG
    explicit groups_of(const _bx_task_record* record) noexcept
    {
        if constexpr (std::is_same_v<Group, factored_walk_group>) {
            collect_group(kept, record->factored_map, record->kept_count);
            collect_group(summed, record->factored_map + record->kept_count, record->summed_count);
        } else {
            collect_group(kept, record->map, record->kept_count);
            collect_group(summed, record->map + record->kept_count, record->summed_count);
        }
    }
    size_t run() const noexcept { return kept.states[kept.count - 1]; }
    size_t kept_stride() const noexcept { return kept.strides[kept.count - 1]; }
    size_t summed_run() const noexcept { return summed.states[summed.count - 1]; }
    size_t summed_stride() const noexcept { return summed.strides[summed.count - 1]; }
};
using task_groups = groups_of<walk_group>;
using factored_task_groups = groups_of<factored_walk_group>;

// The big data a marginalization reads: the probability cursor, else the
// utility cursor.
const bx_number_t* big_source(const _bx_task_record* record) noexcept
{
    return record->big_probability ? record->big_probability : record->big_utility;
}

// The sum of n contiguous entries, in four interleaved partial sums.
double contiguous_sum(const bx_number_t* entries, size_t n) noexcept
{
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        a0 += static_cast<double>(entries[i]);
        a1 += static_cast<double>(entries[i + 1]);
        a2 += static_cast<double>(entries[i + 2]);
        a3 += static_cast<double>(entries[i + 3]);
    }
    for (; i < n; ++i) a0 += static_cast<double>(entries[i]);
    return (a0 + a1) + (a2 + a3);
}

// The running results of a contiguous kept run, kept off the output while
// the run is short: the output rows of the shares of a split operation meet
// inside cache lines, and a line that two threads write for every big-table
// row shuttles between their cores. Only where the numbers sit changes; each
// result sees the same operations in the same order.
inline constexpr size_t row_buffer_capacity = 512;

template <class T>
struct row_buffer {
    alignas(_bx_cache_line_bytes) T entries[row_buffer_capacity];
};

// The sums of one contiguous kept run (of the run() entries at kept_offset
// in the big table) into out: whole rows are added, into a private row while
// the run fits one (see row_buffer). A kernel of its own, so that its row
// loop sits near the start of its cache-line-aligned code.
BX_HOT_TEXT BX_KERNEL __attribute__((noinline))
void sum_rows(const task_groups& g, size_t kept_offset, const bx_number_t* big, double* out) noexcept
{
    const size_t run = g.run();
    const size_t summed_run = g.summed_run(), summed_stride = g.summed_stride();
    row_buffer<double> buffer;
    double* sums = run <= row_buffer_capacity ? buffer.entries : out;
    for (size_t t = 0; t < run; ++t) sums[t] = 0.0;
    const size_t ahead = prefetch_distance(run, summed_stride);
    for_each_run(g.summed, kept_offset, [&](size_t offset) {
        for (size_t u = 0; u < summed_run; ++u) {
            const bx_number_t* row = big + offset + u * summed_stride;
            if (ahead && u + ahead < summed_run) prefetch_row(row + ahead * summed_stride, run, false);
            for (size_t t = 0; t < run; ++t) sums[t] += static_cast<double>(row[t]);
        }
    });
    if (sums != out) std::memcpy(out, sums, run * sizeof(double));
}

// Sum of every summed configuration below each kept configuration.
BX_HOT_TEXT BX_KERNEL
void sum_walk(const task_groups& g, const bx_number_t* big, double* out) noexcept
{
    const size_t run = g.run(), kept_stride = g.kept_stride();
    const size_t summed_run = g.summed_run(), summed_stride = g.summed_stride();
    for_each_run(g.kept, 0, [&](size_t kept_offset) {
        if (kept_stride == 1) {
            // The kept run is contiguous in the big table.
            sum_rows(g, kept_offset, big, out);
        } else if (summed_stride == 1) {
            // The summed run is contiguous: four partial sums keep the adds
            // from waiting on each other. The grouping depends only on the
            // summed entries, which a split does not change, and a kept
            // entry of stride 1 never meets a summed run of stride 1.
            for (size_t t = 0; t < run; ++t) {
                double total = 0.0;
                for_each_run(g.summed, kept_offset + t * kept_stride,
                             [&](size_t offset) { total += contiguous_sum(big + offset, summed_run); });
                out[t] = total;
            }
        } else {
            for (size_t t = 0; t < run; ++t) {
                double total = 0.0;
                for_each_run(g.summed, kept_offset + t * kept_stride, [&](size_t offset) {
                    const bx_number_t* slice = big + offset;
                    for (size_t u = 0; u < summed_run; ++u) total += static_cast<double>(slice[u * summed_stride]);
                });
                out[t] = total;
            }
        }
        out += run;
    });
}

// Multiplies n entries, `step` apart in the big table, by a factor's
// entries `factor_step` apart (0: one entry for all).
inline void multiply_run(bx_number_t* entries, size_t step, const bx_number_t* factor, size_t factor_step,
                         size_t n) noexcept
{
    if (step == 1 && factor_step == 1) {
        for (size_t u = 0; u < n; ++u) entries[u] = entries[u] * factor[u];
    } else if (factor_step == 0) {
        const bx_number_t f = factor[0];
        for (size_t u = 0; u < n; ++u) entries[u * step] = entries[u * step] * f;
    } else {
        for (size_t u = 0; u < n; ++u) entries[u * step] = entries[u * step] * factor[u * factor_step];
    }
}

// One row of a fused product and sum: each entry multiplied by its factors'
// entries (`steps` apart in each factor; 0 for one entry for the whole row),
// written back, and added to its running sum. The products come one factor
// after another, rounded to the number type after each, as separate
// multiplications would leave them.
template <size_t Factors>
inline void multiply_and_add_row(bx_number_t* row, const bx_number_t* const* factors, const size_t* steps, size_t n,
                                 double* sums) noexcept
{
    if (Factors == 1 && steps[0] == 1) {
        const bx_number_t* factor = factors[0];
        for (size_t t = 0; t < n; ++t) {
            const bx_number_t value = row[t] * factor[t];
            row[t] = value;
            sums[t] += static_cast<double>(value);
        }
        return;
    }
    if (Factors == 1 && steps[0] == 0) {
        const bx_number_t factor = factors[0][0];
        for (size_t t = 0; t < n; ++t) {
            const bx_number_t value = row[t] * factor;
            row[t] = value;
            sums[t] += static_cast<double>(value);
        }
        return;
    }
    for (size_t f = 0; f + 1 < Factors; ++f) multiply_run(row, 1, factors[f], steps[f], n);
    const bx_number_t* last = factors[Factors - 1];
    const size_t step = steps[Factors - 1];
    for (size_t t = 0; t < n; ++t) {
        const bx_number_t value = row[t] * last[t * step];
        row[t] = value;
        sums[t] += static_cast<double>(value);
    }
}

// sum_walk over a big table that first receives the products of factors:
// each entry is multiplied by its factors' entries and written back before
// it is added, so that the big table and the sums come out as the
// multiplications followed by sum_walk would leave them (the same products,
// each output's additions in the same order and grouping).
template <size_t Factors>
void multiply_sum_walk(const factored_task_groups& g, bx_number_t* big, const bx_number_t* const* factors,
                       double* out) noexcept
{
    using bx::detail::factor_offsets;
    const size_t run = g.run(), kept_stride = g.kept_stride();
    const size_t summed_run = g.summed_run(), summed_stride = g.summed_stride();
    size_t kept_steps[_bx_max_factors] = {}, summed_steps[_bx_max_factors] = {};
    for (size_t f = 0; f < Factors; ++f) {
        kept_steps[f] = g.kept.factor_strides[f][g.kept.count - 1];
        summed_steps[f] = g.summed.factor_strides[f][g.summed.count - 1];
    }
    // The factors' entries at offsets `at`, u entries into the summed run.
    auto row_factors = [&](const factor_offsets& at, size_t u, const bx_number_t** row) {
        for (size_t f = 0; f < Factors; ++f) row[f] = factors[f] + at.at[f] + u * summed_steps[f];
    };
    // Under kept rows, the kept entry just outside the row may hold rows that
    // follow one another in the big table (a block that the factors' strides
    // kept from merging into one row). The walk then takes the whole block
    // for each summed configuration: one contiguous stretch instead of as
    // many rows far apart. Each output still adds its summed configurations
    // in order, and each entry gets the same products.
    const size_t n = g.kept.count;
    const bool blocks = kept_stride == 1 && n >= 2 && g.kept.strides[n - 2] == run &&
                        g.kept.states[n - 2] * run <= row_buffer_capacity;
    factored_walk_group outer = g.kept;
    if (blocks) outer.count = n - 1;
    const size_t rows = blocks ? g.kept.states[n - 2] : 1, width = rows * run;
    size_t block_steps[_bx_max_factors] = {};
    for (size_t f = 0; blocks && f < Factors; ++f) block_steps[f] = g.kept.factor_strides[f][n - 2];
    bx::detail::for_each_factored_run<Factors>(outer, 0, factor_offsets{}, [&](size_t kept_offset,
                                                                              const factor_offsets& kept_at) {
        if (kept_stride == 1) {
            row_buffer<double> buffer;
            double* sums = width <= row_buffer_capacity ? buffer.entries : out;
            for (size_t t = 0; t < width; ++t) sums[t] = 0.0;
            const size_t ahead = prefetch_distance(width, summed_stride);
            bx::detail::for_each_factored_run<Factors>(
                g.summed, kept_offset, kept_at, [&](size_t offset, const factor_offsets& at) {
                    for (size_t u = 0; u < summed_run; ++u) {
                        bx_number_t* block = big + offset + u * summed_stride;
                        if (ahead && u + ahead < summed_run)
                            prefetch_row(block + ahead * summed_stride, width, true);
                        const bx_number_t* row_factor[_bx_max_factors];
                        row_factors(at, u, row_factor);
                        for (size_t r = 0; r < rows; ++r) {
                            multiply_and_add_row<Factors>(block + r * run, row_factor, kept_steps, run, sums + r * run);
                            for (size_t f = 0; f < Factors; ++f) row_factor[f] += block_steps[f];
                        }
                    }
                });
            if (sums != out) std::memcpy(out, sums, width * sizeof(double));
        } else {
            // The hardware's own fetching falls behind the multiplications,
            // which write each output's summed runs back as they go: the
            // next outputs' runs are fetched a few outputs ahead, as rows
            // are in the branch above.
            const size_t ahead = summed_stride == 1 ? bx::detail::rows_ahead(summed_run) : 0;
            for (size_t t = 0; t < run; ++t) {
                if (ahead && t + ahead < run)
                    prefetch_row(big + kept_offset + (t + ahead) * kept_stride, summed_run, true);
                factor_offsets first = kept_at;
                for (size_t f = 0; f < Factors; ++f) first.at[f] += t * kept_steps[f];
                double total = 0.0;
                bx::detail::for_each_factored_run<Factors>(
                    g.summed, kept_offset + t * kept_stride, first, [&](size_t offset, const factor_offsets& at) {
                        bx_number_t* entries = big + offset;
                        for (size_t f = 0; f < Factors; ++f)
                            multiply_run(entries, summed_stride, factors[f] + at.at[f], summed_steps[f], summed_run);
                        // A contiguous summed run is added as contiguous_sum
                        // adds it.
                        if (summed_stride == 1) {
                            total += contiguous_sum(entries, summed_run);
                        } else {
                            for (size_t u = 0; u < summed_run; ++u)
                                total += static_cast<double>(entries[u * summed_stride]);
                        }
                    });
                out[t] = total;
            }
        }
        out += width;
    });
}

// Maximum over the summed configurations: the first value, replaced only by
// a strictly greater one.
BX_KERNEL
void max_walk(const task_groups& g, const bx_number_t* big, bx_number_t* out) noexcept
{
    const size_t run = g.run(), kept_stride = g.kept_stride();
    const size_t summed_run = g.summed_run(), summed_stride = g.summed_stride();
    for_each_run(g.kept, 0, [&](size_t kept_offset) {
        if (kept_stride == 1) {
            row_buffer<bx_number_t> buffer;
            bx_number_t* best = run <= row_buffer_capacity ? buffer.entries : out;
            for (size_t t = 0; t < run; ++t) best[t] = big[kept_offset + t];
            const size_t ahead = prefetch_distance(run, summed_stride);
            for_each_run(g.summed, kept_offset, [&](size_t offset) {
                for (size_t u = 0; u < summed_run; ++u) {
                    const bx_number_t* row = big + offset + u * summed_stride;
                    if (ahead && u + ahead < summed_run)
                        prefetch_row(row + ahead * summed_stride, run, false);
                    // A select rather than a branch, so that the loop vectorizes.
                    for (size_t t = 0; t < run; ++t) best[t] = row[t] > best[t] ? row[t] : best[t];
                }
            });
            if (best != out) std::memcpy(out, best, run * sizeof(bx_number_t));
        } else {
            for (size_t t = 0; t < run; ++t) {
                bx_number_t best = big[kept_offset + t * kept_stride];
                for_each_run(g.summed, kept_offset + t * kept_stride, [&](size_t offset) {
                    const bx_number_t* slice = big + offset;
                    for (size_t u = 0; u < summed_run; ++u)
                        if (slice[u * summed_stride] > best) best = slice[u * summed_stride];
                });
                out[t] = best;
            }
        }
        out += run;
    });
}

// Weighted sum: each summed configuration weighs the product of its entries'
// evidence weights.
BX_KERNEL
void weighted_sum_walk(const task_groups& g, const bx_number_t* big, double* out) noexcept
{
    const size_t run = g.run(), kept_stride = g.kept_stride();
    const size_t summed_run = g.summed_run(), summed_stride = g.summed_stride();
    const bx_number_t* inner = g.summed.evidence[g.summed.count - 1];
    for_each_run(g.kept, 0, [&](size_t kept_offset) {
        for (size_t t = 0; t < run; ++t) {
            double total = 0.0;
            for_each_weighted_run(g.summed, kept_offset + t * kept_stride, [&](size_t offset, double weight) {
                const bx_number_t* slice = big + offset;
                for (size_t u = 0; u < summed_run; ++u) {
                    const double w = inner ? weight * static_cast<double>(inner[u]) : weight;
                    total += w * static_cast<double>(slice[u * summed_stride]);
                }
            });
            out[t] = total;
        }
        out += run;
    });
}

// Weighted maximum: each value multiplied by its configuration's weight
// before the comparison.
BX_KERNEL
void weighted_max_walk(const task_groups& g, const bx_number_t* big, bx_number_t* out) noexcept
{
    const size_t run = g.run(), kept_stride = g.kept_stride();
    const size_t summed_run = g.summed_run(), summed_stride = g.summed_stride();
    const bx_number_t* inner = g.summed.evidence[g.summed.count - 1];
    for_each_run(g.kept, 0, [&](size_t kept_offset) {
        for (size_t t = 0; t < run; ++t) {
            bool first = true;
            double best = 0.0;
            for_each_weighted_run(g.summed, kept_offset + t * kept_stride, [&](size_t offset, double weight) {
                const bx_number_t* slice = big + offset;
                for (size_t u = 0; u < summed_run; ++u) {
                    const double w = inner ? weight * static_cast<double>(inner[u]) : weight;
                    const double value = w * static_cast<double>(slice[u * summed_stride]);
                    if (first || value > best) best = value;
                    first = false;
                }
            });
            out[t] = static_cast<bx_number_t>(best);
        }
        out += run;
    });
}

// Sum of probability x utility over the summed configurations.
BX_KERNEL
void contract_walk(const task_groups& g, const bx_number_t* p, const bx_number_t* u, double* out) noexcept
{
    const size_t run = g.run(), kept_stride = g.kept_stride();
    const size_t summed_run = g.summed_run(), summed_stride = g.summed_stride();
    for_each_run(g.kept, 0, [&](size_t kept_offset) {
        for (size_t t = 0; t < run; ++t) {
            double total = 0.0;
            for_each_run(g.summed, kept_offset + t * kept_stride, [&](size_t offset) {
                for (size_t s = 0; s < summed_run; ++s) {
                    const size_t i = offset + s * summed_stride;
                    total += static_cast<double>(u[i]) * static_cast<double>(p[i]);
                }
            });
            out[t] = total;
        }
        out += run;
    });
}

thread_local unsigned long t_fused_passes = 0;

// The largest factor that a fused pass reads out of its own order.
constexpr size_t most_factor_entries = size_t{1} << 16;

// The innermost of n entries that has more than one state, or NULL.
const _bx_factored_entry* innermost_entry(const _bx_factored_entry* entries, size_t n) noexcept
{
    while (n-- > 0)
        if (entries[n].states > 1) return entries + n;
    return nullptr;
}

// The row along which a sum marginalization prepared in a factored section
// walks the big table: its innermost kept entry when that is the table's
// fastest (whole rows of outputs), else its innermost summed entry when that
// is the fastest and spans a cache line or more (each output's entries in
// contiguous runs); NULL when the walk goes across the table's order.
const _bx_factored_entry* walk_row(const _bx_control_structure* control, const _bx_factored_entry* working) noexcept
{
    const _bx_factored_entry* kept = innermost_entry(working, control->kept_count);
    const _bx_factored_entry* summed = innermost_entry(working + control->kept_count, control->summed_count);
    if (kept && kept->stride == 1) return kept;
    if (summed && summed->stride == 1 && summed->states * sizeof(bx_number_t) >= _bx_cache_line_bytes)
        return summed;
    return nullptr;
}

// Whether a prepared sum marginalization with `count` factors walks the big
// table in rows (walk_row) that the factors follow: along a row each factor
// either stays on one entry or runs alongside. A walk that writes back
// entries in any other order dirties each cache line many times over, and a
// factor read across its own order gathers entry by entry: a fused pass
// there costs more than the separate ones it replaces.
bool walks_in_rows(const _bx_control_structure* control, const _bx_factored_entry* working, size_t count) noexcept
{
    const _bx_factored_entry* row = walk_row(control, working);
    if (!row) return false;
    for (size_t f = 0; f < count; ++f)
        if (row->factor_strides[f] > 1) return false;
    return true;
}

// Whether a walk in rows (`row`, walk_row's) reads factor f, however large,
// without a miss per entry. The walk's loops are taken from the innermost out
// (the row; then, under kept rows, the summed entries and the other kept
// ones, else the summed entries and the kept ones), each inner to the next,
// tracking the stretch of the factor that the loops so far read and the cache
// lines in it. A loop that steps past that stretch reads new lines; one that
// comes back over it (a step of 0, or shorter than the stretch) reads lines
// met before. That costs nothing where those lines, 512 KB at most, stay in a
// core's second-level cache, or where they are a stretch read in order from
// its start, which the hardware fetches ahead.
bool reads_factor_in_order(const _bx_control_structure* control, const _bx_factored_entry* working,
                           const _bx_factored_entry* row, size_t f) noexcept
{
    constexpr size_t line_entries = _bx_cache_line_bytes / sizeof(bx_number_t);
    constexpr size_t cached_lines = (size_t{512} << 10) / _bx_cache_line_bytes;
    const size_t kept_count = control->kept_count, summed_count = control->summed_count;
    const _bx_factored_entry* summed = working + kept_count;
    const bool kept_rows = row && row < summed;
    size_t span = 1, lines = 1;
    bool in_order = true, cheap = true;
    auto loop = [&](const _bx_factored_entry& entry) {
        if (entry.states <= 1) return;
        const size_t step = entry.factor_strides[f];
        if (step < span && lines > cached_lines && !in_order) cheap = false;
        if (step == 0) return;
        in_order = in_order && step == span;
        lines = _bx_size_multiply(lines, step == 1 ? (entry.states + line_entries - 1) / line_entries : entry.states);
        span = _bx_size_add(span, _bx_size_multiply(entry.states - 1, step));
        lines = std::min(lines, span / line_entries + 1);
    };
    if (kept_rows) loop(*row);
    for (size_t i = summed_count; i-- > 0;) loop(summed[i]);
    for (size_t i = kept_count; i-- > 0;)
        if (working + i != row) loop(working[i]);
    return cheap;
}

// Whether the walk reads every factor too large for the caches in order,
// in rows of a cache line or more: on shorter rows the walk's own steps cost
// more than the pass over the big table that a large factor's product saves.
bool reads_large_factors_in_order(const _bx_control_structure* control, const _bx_factored_entry* working,
                                  const _bx_table_structure* const* factors, size_t count) noexcept
{
    const _bx_factored_entry* row = walk_row(control, working);
    if (!row || row->states * sizeof(bx_number_t) < _bx_cache_line_bytes) return false;
    for (size_t f = 0; f < count; ++f)
        if (factors[f]->size > most_factor_entries && !reads_factor_in_order(control, working, row, f)) return false;
    return true;
}

// Makes the domain's scratch buffer hold width bytes per small entry.
bx_error_t check_buffer(const _bx_table_structure* small, size_t width) noexcept
{
    return _bx_reserve_scratch_bytes(small->domain, _bx_size_multiply(width, small->size));
}

// Zeroes the first n buffer entries (doubles for sums, numbers otherwise) and
// the small table's CG data.
void clear_buffer(_bx_table_structure* small, int equilibrium) noexcept
{
    void* buffer = _bx_scratch(small->domain);
    if (equilibrium == bx_equilibrium_sum)
        std::memset(buffer, 0, small->size * sizeof(double));
    else
        std::memset(buffer, 0, small->size * sizeof(bx_number_t));
    if (small->cg_data) std::memset(small->cg_data, 0, small->size * small->cg_width * sizeof(double));
}

// Whether a sum marginalization's walk writes every output itself: a
// discrete walk over an uncompressed table (each kept configuration is an
// output, written once its sum is done), so that the buffer need not be
// zeroed first.
bool walk_writes_every_sum(const _bx_control_structure* control, const _bx_table_structure* big,
                           const _bx_table_structure* small) noexcept
{
    return !control->compressed_map && big->discrete_count > 0 && small->continuous_count == 0 && !small->cg_data &&
           control->discrete_map;
}

// Gives each continuous node of the small table the status the big table
// holds for it (absent when the big table lacks it).
void copy_cg_statuses(const _bx_control_structure* control, _bx_table_structure* small) noexcept
{
    const _bx_table_structure* big = control->big_probability;
    if (!small->cg_statuses || !control->continuous_map) return;
    for (size_t i = 0; i < small->continuous_count; ++i) {
        const ptrdiff_t k = control->continuous_map[i];
        small->cg_statuses[i] = k >= 0 && big && big->cg_statuses ? big->cg_statuses[k]
                                                                 : static_cast<signed char>(bx_cg_status_absent);
    }
}

double* buffer_doubles(const _bx_control_structure* control) noexcept
{
    return static_cast<double*>(_bx_scratch(control->domain));
}

bx_number_t* buffer_numbers(const _bx_control_structure* control) noexcept
{
    return static_cast<bx_number_t*>(_bx_scratch(control->domain));
}

}  // namespace

// ---------------------------------------------------------------------------
// Task functions

namespace bx::detail {

BX_HOT_TEXT BX_KERNEL
void sum_marg_task(_bx_task_record* record) noexcept
{
    sum_walk(task_groups(record), big_source(record), record->small_second);
}

unsigned long fused_passes() noexcept { return t_fused_passes; }

BX_KERNEL
void multiply_sum_marg_task(_bx_task_record* record) noexcept
{
    const factored_task_groups groups(record);
    switch (size_t(record->factors[1] != nullptr) + size_t(record->factors[2] != nullptr)) {
    case 0:
        return multiply_sum_walk<1>(groups, record->big_probability, record->factors, record->small_second);
    case 1:
        return multiply_sum_walk<2>(groups, record->big_probability, record->factors, record->small_second);
    default:
        return multiply_sum_walk<3>(groups, record->big_probability, record->factors, record->small_second);
    }
}

BX_KERNEL
void max_marg_task(_bx_task_record* record) noexcept
{
    max_walk(task_groups(record), big_source(record), record->small_first);
}

BX_KERNEL
void out_sum_marg_task(_bx_task_record* record) noexcept
{
    task_groups groups(record);
    if (groups.summed.weighted)
        weighted_sum_walk(groups, big_source(record), record->small_second);
    else
        sum_walk(groups, big_source(record), record->small_second);
}

BX_KERNEL
void out_max_marg_task(_bx_task_record* record) noexcept
{
    task_groups groups(record);
    if (groups.summed.weighted)
        weighted_max_walk(groups, big_source(record), record->small_first);
    else
        max_walk(groups, big_source(record), record->small_first);
}

BX_KERNEL
void marginalize_contraction_task(_bx_task_record* record) noexcept
{
    contract_walk(task_groups(record), record->big_probability, record->big_utility, record->small_second);
}

}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Operations

BX_HOT_TEXT
bx_error_t _bx_marginalize(_bx_control_structure* control, int equilibrium, int mode, int restrict_) noexcept
{
    if (control->big_utility) {
        // Expected utilities: sum of p x u over the summed nodes, divided by
        // the summed probability where that is positive.
        if (bx_error_t result = _bx_marginalize_contraction(control, restrict_)) return result;
        if (bx_error_t result = _bx_sum_marginalize(control, restrict_)) return result;
        double* buffer = buffer_doubles(control);
        const size_t n = control->small_probability->size;
        for (size_t i = 0; i < n; ++i)
            if (buffer[i] > 0) buffer[n + i] = buffer[n + i] / buffer[i];
        return bx_error_none;
    }
    _bx_table_structure* small = control->small_probability;
    if (mode == bx_evidence_mode_fast_retraction) {
        const bool sum = equilibrium == bx_equilibrium_sum;
        if (bx_error_t result = check_buffer(small, sum ? sizeof(double) : sizeof(bx_number_t))) return result;
        _bx_prepare_working_section_fast_retraction(control);
        bx_error_t result = sum ? _bx_do_table_operation(control, out_sum_marg_task, nullptr,
                                                         buffer_doubles(control), 0, 0)
                                : _bx_do_table_operation(control, out_max_marg_task, buffer_numbers(control),
                                                         nullptr, 0, 0);
        _bx_reset_working_section(control);
        return result;
    }
    if (equilibrium == bx_equilibrium_sum) return _bx_sum_marginalize(control, restrict_);

    if (bx_error_t result = check_buffer(small, sizeof(bx_number_t))) return result;
    clear_buffer(small, equilibrium);
    copy_cg_statuses(control, small);
    if (!control->compressed_map) {
        _bx_prepare_working_section(control, restrict_);
        bx_error_t result =
            _bx_do_table_operation(control, max_marg_task, buffer_numbers(control), nullptr, 0, 0);
        _bx_reset_working_section(control);
        return result;
    }
    // Compressed: the buffer's 0 stands for the entries that are not stored.
    const _bx_table_structure* big = control->big_probability;
    bx_number_t* buffer = buffer_numbers(control);
    const uint16_t* map = control->compressed_map;
    for (size_t i = 0; i < big->size; ++i)
        if (big->data[i] > buffer[map[i]]) buffer[map[i]] = big->data[i];
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
bx_error_t _bx_sum_marginalize(_bx_control_structure* control, int restrict_) noexcept
{
    _bx_table_structure* small = control->small_probability ? control->small_probability : control->small_utility;
    if (bx_error_t result = check_buffer(small, sizeof(double))) return result;
    const _bx_table_structure* big = control->big_probability ? control->big_probability : control->big_utility;
    if (!walk_writes_every_sum(control, big, small)) clear_buffer(small, bx_equilibrium_sum);
    copy_cg_statuses(control, small);
    if (small->cg_statuses) {
        for (size_t i = 0; i < small->continuous_count; ++i)
            if (small->cg_statuses[i] == bx_cg_status_head) return _bx_cg_sum_marginalize(control, restrict_);
        for (size_t i = 0; i < small->continuous_count; ++i)
            small->cg_statuses[i] = static_cast<signed char>(bx_cg_status_absent);
    }
    double* buffer = buffer_doubles(control);
    if (big->discrete_count == 0) {
        buffer[0] = static_cast<double>(big->data[0]);
    } else if (!control->compressed_map) {
        _bx_prepare_working_section(control, restrict_);
        bx_error_t result = _bx_do_table_operation(control, sum_marg_task, nullptr, buffer, 0, 0);
        _bx_reset_working_section(control);
        return result;
    } else {
        const uint16_t* map = control->compressed_map;
        for (size_t i = 0; i < big->size; ++i) buffer[map[i]] += static_cast<double>(big->data[i]);
    }
    return _bx_set_error(bx_error_none);
}

namespace {

// The fused pass over a section prepared for `count` factors: each big
// entry multiplied by its factors' entries and added to its output's sum.
// Resets the working section.
bx_error_t fused_pass(_bx_control_structure* control, _bx_factored_entry* section, const bx_number_t* const* factors,
                      size_t count) noexcept
{
    bx_error_t result = check_buffer(control->small_probability, sizeof(double));
    if (!result) {
        const bx_number_t* cursors[_bx_max_factors] = {};
        std::copy(factors, factors + count, cursors);
        result = _bx_do_factored_table_operation(control, section, multiply_sum_marg_task, cursors,
                                                 buffer_doubles(control));
        ++t_fused_passes;
    }
    _bx_reset_working_section(control);
    return result;
}

}  // namespace

bx_error_t _bx_multiply_and_sum_marginalize(_bx_control_structure* const* factor_controls,
                                            const bx_number_t* const* factors, size_t count,
                                            _bx_control_structure* control, int restrict_) noexcept
{
    _bx_table_structure* big = control->big_probability;
    _bx_table_structure* small = control->small_probability;
    const _bx_table_structure* factor_tables[_bx_max_factors] = {};
    bool discrete = big && small && count > 0 && count <= _bx_max_factors && !control->big_utility &&
                    !control->small_utility && big->continuous_count == 0 && small->continuous_count == 0;
    for (size_t f = 0; discrete && f < count; ++f) {
        factor_tables[f] = factor_controls[f]->small_probability;
        discrete =
            factor_tables[f] && factor_controls[f]->big_probability == big && !factor_controls[f]->compressed_map;
    }
    // Where the walk cannot carry them all, the oldest products go in first,
    // one by one, until it can carry the rest. The walk reads a factor in
    // the marginalization's order, not its own: one too large for the caches
    // would cost a miss per entry, and goes in on its own pass (with every
    // product owed before it), unless the walk reads it in order.
    size_t first = 0;
    for (size_t f = 0; f < count; ++f)
        if (factor_tables[f] && factor_tables[f]->size > most_factor_entries) first = f + 1;
    _bx_factored_entry section[_bx_max_factored_entries];
    if (first > 0 && discrete &&
        _bx_prepare_factored_working_section(control, restrict_, factor_tables, count, section)) {
        if (walks_in_rows(control, section, count) && reads_large_factors_in_order(control, section, factor_tables, count))
            return fused_pass(control, section, factors, count);
        _bx_reset_working_section(control);
    }
    for (size_t f = 0; f < first; ++f)
        if (bx_error_t result = _bx_multiply_by(factor_controls[f], factors[f])) return result;
    for (; first < count; ++first) {
        if (discrete && _bx_prepare_factored_working_section(control, restrict_, factor_tables + first,
                                                             count - first, section)) {
            if (walks_in_rows(control, section, count - first)) break;
            _bx_reset_working_section(control);
        }
        if (bx_error_t result = _bx_multiply_by(factor_controls[first], factors[first])) return result;
    }
    if (first == count) return _bx_sum_marginalize(control, restrict_);
    return fused_pass(control, section, factors + first, count - first);
}

bx_error_t _bx_marginalize_contraction(_bx_control_structure* control, int restrict_) noexcept
{
    _bx_table_structure* small = control->small_probability;
    if (bx_error_t result = check_buffer(small, 2 * sizeof(double))) return result;
    _bx_prepare_working_section(control, restrict_);
    bx_error_t result = _bx_do_table_operation(control, marginalize_contraction_task, nullptr,
                                               buffer_doubles(control) + small->size, 0, 0);
    _bx_reset_working_section(control);
    return result;
}

bx_error_t _bx_marginalize_tables(_bx_table_structure* big, _bx_table_structure* small, int equilibrium,
                                  int mode, int restrict_) noexcept
{
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    if (!control) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = _bx_marginalize(control, equilibrium, mode, restrict_);
    _bx_free_control(control);
    if (result == bx_error_none) _bx_copy_to_table_pair(small, nullptr, equilibrium);
    return result;
}

bx_error_t _bx_marginalize_tables_using_control(_bx_table_structure* big, _bx_table_structure* small,
                                                _bx_control_structure* control, int equilibrium, int mode,
                                                int restrict_) noexcept
{
    _bx_control_structure* temporary = _bx_create_temporary_control(control, big, small);
    if (!temporary) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = _bx_marginalize(temporary, equilibrium, mode, restrict_);
    _bx_free_temporary_control(temporary);
    if (result == bx_error_none) _bx_copy_to_table_pair(small, nullptr, equilibrium);
    return result;
}

BX_HOT_TEXT
_bx_table_structure* _bx_table_get_marginal(_bx_table_structure* table, _bx_node_structure* const* nodes,
                                            int equilibrium, int mode, int restrict_) noexcept
{
    if (_bx_node_lists_are_equal(table->nodes, nodes)) {
        _bx_table_structure* copy = _bx_clone_table(table);
        if (!copy) return nullptr;
        copy->role = bx_table_role_temporary;
        _bx_unlink_table(copy);
        return copy;
    }
    _bx_table_structure* marginal =
        _bx_create_table(table->domain, nodes, bx_table_kind_probability, bx_table_role_temporary, 1);
    if (!marginal) return nullptr;
    if (bx_error_t result = _bx_marginalize_tables(table, marginal, equilibrium, mode, restrict_)) {
        _bx_free_table(marginal);
        _bx_error_code = result;
        return nullptr;
    }
    _bx_unlink_table(marginal);
    _bx_error_code = bx_error_none;
    return marginal;
}
