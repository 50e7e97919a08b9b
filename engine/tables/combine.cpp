// combine.cpp: the discrete half of combining potentials through a control:
// multiplying a small probability table into a big one, adding a small
// utility table into a big one, dividing a big probability table by a small
// one, and copying a marginalization result from the domain's scratch buffer
// into a table pair.
#include "tables/tables.h"
#include "tables/walk.h"

#include <algorithm>

namespace {

using bx::detail::cg_combine;
using bx::detail::collect_group;
using bx::detail::discrete_add_task;
using bx::detail::discrete_assign_task;
using bx::detail::discrete_divide_task;
using bx::detail::discrete_multiply_task;
using bx::detail::for_each_run;
using bx::detail::prefetch_row;
using bx::detail::prefetch_distance;
using bx::detail::walk_group;

// Applies op(big entry, small entry) to every big entry of the walk in the
// big table's memory order: the kept and summed entries together by
// decreasing big stride, each kept entry moving the small cursor by its
// small stride (the kept entries' states after it multiplied; summed ones
// leave it). Every big entry receives the same small entry as in the
// kept-then-summed order, once, so the results are the same numbers.
template <class Op>
void combine_in_memory_order(const walk_group& kept, const walk_group& summed, bx_number_t* big,
                             const bx_number_t* small, Op op) noexcept
{
    struct entry {
        size_t states, big_stride, small_stride;
    };
    entry entries[bx::detail::max_walk_entries];
    size_t count = 0;
    size_t small_stride = 1;
    for (size_t i = kept.count; i-- > 0;) {
        if (kept.states[i] > 1) entries[count++] = {kept.states[i], kept.strides[i], small_stride};
        small_stride *= kept.states[i];
    }
    for (size_t i = 0; i < summed.count; ++i)
        if (summed.states[i] > 1) entries[count++] = {summed.states[i], summed.strides[i], 0};
    if (count == 0) {
        op(big[0], small[0]);
        return;
    }
    // By decreasing big stride; an insertion sort, as there are few entries
    // and the task must not allocate.
    for (size_t i = 1; i < count; ++i)
        for (size_t j = i; j > 0 && entries[j - 1].big_stride < entries[j].big_stride; --j)
            std::swap(entries[j - 1], entries[j]);
    const entry inner = entries[count - 1];
    size_t digit[bx::detail::max_walk_entries] = {};
    size_t big_offset = 0, small_offset = 0;
    for (;;) {
        bx_number_t* row = big + big_offset;
        const bx_number_t* factors = small + small_offset;
        if (inner.big_stride == 1 && inner.small_stride == 0) {
            const bx_number_t value = factors[0];
            for (size_t j = 0; j < inner.states; ++j) op(row[j], value);
        } else if (inner.big_stride == 1 && inner.small_stride == 1) {
            for (size_t j = 0; j < inner.states; ++j) op(row[j], factors[j]);
        } else {
            for (size_t j = 0; j < inner.states; ++j) op(row[j * inner.big_stride], factors[j * inner.small_stride]);
        }
        size_t l = count - 1;
        while (l-- > 0) {
            big_offset += entries[l].big_stride;
            small_offset += entries[l].small_stride;
            if (++digit[l] < entries[l].states) break;
            big_offset -= entries[l].states * entries[l].big_stride;
            small_offset -= entries[l].states * entries[l].small_stride;
            digit[l] = 0;
        }
        if (l == size_t(-1)) return;
    }
}

// Applies op(big entry, small entry) to every big entry reachable from the
// record's cursors: each kept configuration consumes the next small entry,
// and every configuration of the summed entries below it receives it. With
// no kept entries every big entry gets small[0] (broadcast); with no summed
// entries each big entry gets its own small entry (one-to-one).
// Each instance has one caller, a task function, and is inlined into it,
// so that the walks of the tasks every propagation runs are part of the
// hot text (GCC gives no template instance the section of its template).
template <class Op>
[[gnu::always_inline]] inline void combine_walk(const _bx_task_record* record, bx_number_t* big,
                                                const bx_number_t* small, Op op) noexcept
{
    walk_group kept, summed;
    collect_group(kept, record->map, record->kept_count);
    collect_group(summed, record->map + record->kept_count, record->summed_count);
    const size_t run = kept.states[kept.count - 1], kept_stride = kept.strides[kept.count - 1];
    const size_t summed_run = summed.states[summed.count - 1];
    const size_t summed_stride = summed.strides[summed.count - 1];
    if (kept_stride != 1) {
        // Below each kept configuration the summed entries would be visited
        // apart from each other, across the whole table.
        combine_in_memory_order(kept, summed, big, small, op);
        return;
    }
    // The innermost kept node is the big table's fastest: every summed
    // configuration holds a contiguous block matching the small run.
    const size_t ahead = prefetch_distance(run, summed_stride);
    const bx_number_t* next = small;
    for_each_run(kept, 0, [&](size_t kept_offset) {
        for_each_run(summed, kept_offset, [&](size_t offset) {
            for (size_t u = 0; u < summed_run; ++u) {
                bx_number_t* block = big + offset + u * summed_stride;
                if (ahead && u + ahead < summed_run) prefetch_row(block + ahead * summed_stride, run, true);
                for (size_t t = 0; t < run; ++t) op(block[t], next[t]);
            }
        });
        next += run;
    });
}

// Runs an in-place task over the control's whole tables (no simplification),
// with `small` as the small array.
bx_error_t run_once(_bx_control_structure* control, _bx_task_function task, bx_number_t* small) noexcept
{
    _bx_prepare_working_section(control, /*simplify=*/0);
    bx_error_t result = _bx_do_in_place_table_operation(control, task, small);
    _bx_reset_working_section(control);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Task functions

namespace bx::detail {

BX_HOT_TEXT BX_KERNEL
void discrete_multiply_task(_bx_task_record* record) noexcept
{
    combine_walk(record, record->big_probability, record->small_first,
                 [](bx_number_t& b, bx_number_t s) { b *= s; });
}

BX_HOT_TEXT BX_KERNEL
void discrete_assign_task(_bx_task_record* record) noexcept
{
    combine_walk(record, record->big_probability, record->small_first,
                 [](bx_number_t& b, bx_number_t s) { b = s; });
}

BX_KERNEL
void discrete_add_task(_bx_task_record* record) noexcept
{
    combine_walk(record, record->big_utility, record->small_first,
                 [](bx_number_t& b, bx_number_t s) { b += s; });
}

BX_KERNEL
void discrete_divide_task(_bx_task_record* record) noexcept
{
    // The rule is chosen by the whole operation's entries, not by the
    // share's: a worker's share has one kept entry less, and must divide
    // exactly as the operation run in one thread would.
    const _bx_control_structure* control = record->control;
    if (control->kept_count > 0 && control->summed_count > 0) {
        // General path: every divisor that is not 0 divides, so negative and
        // NaN divisors divide too.
        combine_walk(record, record->big_probability, record->small_first, [](bx_number_t& b, bx_number_t s) {
            if (s != 0) b /= s;
        });
    } else {
        // Single entry, broadcast and one-to-one: only a positive divisor
        // divides; zero, negative and NaN divisors leave the entry as it is.
        combine_walk(record, record->big_probability, record->small_first, [](bx_number_t& b, bx_number_t s) {
            if (s > 0) b /= s;
        });
    }
}

}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Operations

BX_HOT_TEXT
bx_error_t _bx_combine(_bx_control_structure* control, int simplify) noexcept
{
    if (_bx_table_structure* small_utility = control->small_utility) {
        _bx_prepare_working_section(control, /*simplify=*/0);
        bx_error_t result =
            _bx_do_in_place_table_operation(control, discrete_add_task, small_utility->data);
        _bx_reset_working_section(control);
        if (result != bx_error_none) return result;
    } else {
        _bx_error_code = bx_error_none;
    }
    _bx_table_structure* small = control->small_probability;
    if (!small) return bx_error_none;
    _bx_table_structure* big = control->big_probability;
    if (control->compressed_map) {
        // A control of a compressed domain's forest: its big table stores only
        // its non-zero entries, each mapped onto its small entry.
        bx_number_t* data = big->data;
        const bx_number_t* factors = small->data;
        if (big->discrete_count > 0) {
            const uint16_t* map = control->compressed_map;
            for (size_t i = 0; i < big->size; ++i) data[i] *= factors[map[i]];
        } else {
            data[0] *= factors[0];
        }
        _bx_error_code = bx_error_none;
    } else {
        _bx_prepare_working_section(control, simplify);
        bx_error_t result = _bx_do_in_place_table_operation(control, discrete_multiply_task, small->data);
        _bx_reset_working_section(control);
        if (result != bx_error_none) return result;
    }
    if (bx_error_t result = cg_combine(control)) return result;
    return bx_error_none;
}

bx_error_t _bx_multiply_by(_bx_control_structure* control, const bx_number_t* factor) noexcept
{
    return run_once(control, discrete_multiply_task, const_cast<bx_number_t*>(factor));
}

BX_HOT_TEXT
bool _bx_may_combine_first(const _bx_control_structure* control) noexcept
{
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    return big && small && big->data && small->data && !control->small_utility && !control->compressed_map &&
           big->continuous_count == 0 && small->continuous_count == 0;
}

BX_HOT_TEXT
bx_error_t _bx_combine_first(_bx_control_structure* control) noexcept
{
    return run_once(control, discrete_assign_task, control->small_probability->data);
}

bx_error_t _bx_combine_tables(_bx_table_structure* big, _bx_table_structure* small) noexcept
{
    const bool probability = big->kind == bx_table_kind_probability;
    _bx_control_structure* control = probability ? _bx_create_control(big, nullptr, small, nullptr)
                                                 : _bx_create_control(nullptr, big, nullptr, small);
    if (!control) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = _bx_combine(control, /*simplify=*/0);
    _bx_free_control(control);
    return result;
}

bx_error_t _bx_combine_tables_using_control(_bx_table_structure* big, _bx_table_structure* small,
                                            _bx_control_structure* control) noexcept
{
    _bx_control_structure* temporary = _bx_create_temporary_control(control, big, small);
    if (!temporary) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = _bx_combine(temporary, /*simplify=*/0);
    _bx_free_temporary_control(temporary);
    return result;
}

bx_error_t _bx_divide_tables(_bx_table_structure* big, _bx_table_structure* small) noexcept
{
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    if (!control) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = run_once(control, discrete_divide_task, small->data);
    _bx_free_control(control);
    return result;
}

BX_HOT_TEXT
void _bx_copy_to_table_pair(_bx_table_structure* probability, _bx_table_structure* utility,
                            int equilibrium) noexcept
{
    const _bx_table_structure* any = probability ? probability : utility;
    if (!any) return;
    // Element-wise, so big tables may be copied by the worker team.
    // (Member functions rather than lambdas: a lambda's conversion to a
    // function pointer would not keep the hot text's section.)
    struct copy_job {
        bx_number_t* data;
        const void* from;
        BX_HOT_TEXT BX_KERNEL
        static void from_doubles(void* c, size_t first, size_t count) noexcept
        {
            const copy_job& to = *static_cast<const copy_job*>(c);
            const double* values = static_cast<const double*>(to.from);
            for (size_t i = first; i < first + count; ++i) to.data[i] = static_cast<bx_number_t>(values[i]);
        }
        BX_HOT_TEXT BX_KERNEL
        static void from_numbers(void* c, size_t first, size_t count) noexcept
        {
            const copy_job& to = *static_cast<const copy_job*>(c);
            std::copy_n(static_cast<const bx_number_t*>(to.from) + first, count, to.data + first);
        }
    };
    const void* buffer = _bx_scratch(any->domain);
    if (probability) {
        copy_job context{probability->data, buffer};
        if (equilibrium == bx_equilibrium_sum)
            _bx_run_over_range(probability->domain, probability->size, sizeof(bx_number_t) + sizeof(double),
                               copy_job::from_doubles, &context);
        else
            _bx_run_over_range(probability->domain, probability->size, 2 * sizeof(bx_number_t),
                               copy_job::from_numbers, &context);
    }
    if (utility) {
        copy_job context{utility->data, static_cast<const double*>(buffer) + utility->size};
        _bx_run_over_range(utility->domain, utility->size, sizeof(bx_number_t) + sizeof(double),
                           copy_job::from_doubles, &context);
    }
}
