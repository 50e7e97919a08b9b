// cg_marginalize.cpp: the CG half of sum marginalization, for small tables
// that keep a density of a continuous head.
//
// Strong marginalization is in place: when no discrete node is summed out,
// each small configuration has exactly one big configuration, whose discrete
// entry and CG numbers (head means, covariances and head-on-tail
// coefficients) are copied; tails whose coefficients are all exactly 0 then
// become absent. Weak marginalization (mixtures collapsed to their moments)
// and the compressed-domain paths are refused with the general error until
// the rest of the CG algebra is built.
#include "tables/tables.h"
#include "tables/walk.h"

namespace {

using bx::detail::collect_group;
using bx::detail::for_each_run;
using bx::detail::walk_group;

bool is_head(signed char status) noexcept { return status <= bx_cg_status_head; }

// Copies the big row's numbers of the small table's heads into the small row.
void cg_strong_marginalize(const double* big_row, const _bx_table_structure* small, double* small_row,
                           const ptrdiff_t* map) noexcept
{
    const signed char* status = small->cg_statuses;
    for (size_t i = 0; i < small->continuous_count; ++i) {
        if (!is_head(status[i])) continue;
        const size_t a = static_cast<size_t>(map[i]);
        small_row[_bx_cg_own_offset(i)] = big_row[_bx_cg_own_offset(a)];
        for (size_t l = 0; l < small->continuous_count; ++l)
            if (status[l] != bx_cg_status_absent)
                small_row[_bx_cg_pair_offset(i, l)] = big_row[_bx_cg_pair_offset(a, static_cast<size_t>(map[l]))];
    }
}

// 1 when the tail at continuous position t has an exact 0 in its pair with
// every head, in every configuration.
bool is_unnecessary(const _bx_table_structure* small, size_t t) noexcept
{
    for (size_t row = 0; row < small->size; ++row) {
        const double* numbers = small->cg_data + row * small->cg_width;
        for (size_t i = 0; i < small->continuous_count; ++i)
            if (is_head(small->cg_statuses[i]) && numbers[_bx_cg_pair_offset(i, t)] != 0) return false;
    }
    return true;
}

void prune_tails(_bx_table_structure* small) noexcept
{
    for (size_t t = 0; t < small->continuous_count; ++t)
        if (small->cg_statuses[t] == bx_cg_status_tail && is_unnecessary(small, t))
            small->cg_statuses[t] = static_cast<signed char>(bx_cg_status_absent);
}

void strong_cg_marg_task(_bx_task_record* record) noexcept
{
    const _bx_control_structure* control = record->control;
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    walk_group kept;
    collect_group(kept, record->map, record->kept_count);
    const size_t run = kept.states[kept.count - 1], stride = kept.strides[kept.count - 1];
    const bx_number_t* data = record->big_probability;
    const double* cg = record->big_cg;
    double* out = record->small_second;
    double* row = record->small_cg;
    for_each_run(kept, 0, [&](size_t offset) {
        for (size_t t = 0; t < run; ++t) {
            const size_t i = offset + t * stride;
            *out++ = static_cast<double>(data[i]);
            cg_strong_marginalize(cg + i * big->cg_width, small, row, control->continuous_map);
            row += small->cg_width;
        }
    });
}

}  // namespace

bx_error_t _bx_cg_sum_marginalize(_bx_control_structure* control, int restrict_) noexcept
{
    _bx_table_structure* big = control->big_probability;
    _bx_table_structure* small = control->small_probability;
    double* buffer = static_cast<double*>(control->domain->scratch);
    if (!control->discrete_map && !control->compressed_map) {
        // The same configurations on both sides.
        for (size_t c = 0; c < small->size; ++c) {
            buffer[c] = static_cast<double>(big->data[c]);
            cg_strong_marginalize(big->cg_data + c * big->cg_width, small, small->cg_data + c * small->cg_width,
                                  control->continuous_map);
        }
        prune_tails(small);
        return _bx_set_error(bx_error_none);
    }
    if (control->compressed_map) return _bx_set_error(bx_error_error);
    _bx_setup_alternative_control_normal(control, restrict_);
    bx_error_t result = bx_error_error;
    if (control->summed_count == 0) {
        result = _bx_do_table_operation(control, strong_cg_marg_task, nullptr, buffer, 0, small->cg_width);
        if (result == bx_error_none) prune_tails(small);
    } else {
        _bx_error_code = result;  // mixtures of densities are not collapsed yet
    }
    _bx_reset_alternative_control(control);
    return result;
}
