// cg_marginalize.cpp: the CG half of sum marginalization, for small tables
// that keep a density of a continuous head, and the mean-and-variance marginal of one
// continuous node.
//
// When no discrete node is summed out, each small configuration has exactly
// one big configuration, whose discrete entry and CG numbers (head means,
// covariances and head-on-tail coefficients) are copied (strong
// marginalization); tails whose coefficients are all exactly 0 then become
// absent. When discrete nodes are summed out, each small configuration
// receives a mixture of Gaussians, replaced by the single Gaussian with the
// same mean vector and covariance matrix (weak marginalization): first the
// weighted means, then the weighted covariances around them. Weak
// marginalization writes no head-on-tail coefficients; junction-tree
// propagation never asks for it on a table with tails (a clique sends a
// mixture only while it holds a joint density), which a debug assertion and
// a test hook watch.
#include "tables/tables.h"
#include "tables/walk.h"

#include <cassert>
#include <cmath>

namespace {

using bx::detail::collect_group;
using bx::detail::for_each_run;
using bx::detail::walk_group;

// A deviation from the mixture mean smaller than this fraction of the mean
// counts as 0 (450 x 2^-52, a single-precision constant).
constexpr double deviation_tolerance = static_cast<double>(9.992007221626409e-14f);

thread_local unsigned long t_weak_with_tails = 0;

bool is_head(signed char status) noexcept { return status <= bx_cg_status_head; }

// Copies the big row's numbers of the small table's heads into the small row.
void cg_strong_marginalize(const double* big_row, const _bx_table_structure* small, double* small_row,
                           const ptrdiff_t* map) noexcept
{
    _bx_cg_for_each_head_number(small, map, [&](size_t big, size_t own) { small_row[own] = big_row[big]; });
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

// ---------------------------------------------------------------------------
// Weak marginalization of one component (weight x, big row) into the small
// row; W is the small configuration's total weight. Every step handles only
// the small table's heads, in index order.

void weak_phase1_aux(double x, const double* big_row, const _bx_table_structure* small, double& total,
                     double* small_row, const ptrdiff_t* map) noexcept
{
    if (!(x > 0)) return;  // 0, negative and NaN weights take no part
    total += x;
    for (size_t i = 0; i < small->continuous_count; ++i)
        if (is_head(small->cg_statuses[i]))
            small_row[_bx_cg_own_offset(i)] += x * big_row[_bx_cg_own_offset(static_cast<size_t>(map[i]))];
}

void calculate_mean_vector(const _bx_table_structure* small, double total, double* small_row) noexcept
{
    if (!(total > 0)) return;
    for (size_t i = 0; i < small->continuous_count; ++i)
        if (is_head(small->cg_statuses[i])) small_row[_bx_cg_own_offset(i)] /= total;
}

void weak_phase2_aux(double x, const double* big_row, const _bx_table_structure* small, double* small_row,
                     const ptrdiff_t* map, double* deviations) noexcept
{
    if (!(x > 0)) return;
    const signed char* status = small->cg_statuses;
    for (size_t i = 0; i < small->continuous_count; ++i) {
        if (!is_head(status[i])) continue;
        const size_t a = static_cast<size_t>(map[i]);
        const double mean = small_row[_bx_cg_own_offset(i)];
        double e = big_row[_bx_cg_own_offset(a)] - mean;
        if (std::fabs(mean) * deviation_tolerance > std::fabs(e)) e = 0.0;
        deviations[i] = e;
        const double f = e * e + big_row[_bx_cg_pair_offset(a, a)];
        if (!(f > 0)) continue;
        small_row[_bx_cg_pair_offset(i, i)] += x * f;
        for (size_t h = 0; h < i; ++h)
            if (is_head(status[h]))
                small_row[_bx_cg_pair_offset(i, h)] +=
                    x * (deviations[h] * e + big_row[_bx_cg_pair_offset(a, static_cast<size_t>(map[h]))]);
    }
}

void calculate_covariance_matrix(const _bx_table_structure* small, double total, double* small_row) noexcept
{
    if (!(total > 0)) return;
    for (size_t i = 0; i < small->continuous_count; ++i) {
        if (!is_head(small->cg_statuses[i])) continue;
        for (size_t h = 0; h <= i; ++h)
            if (is_head(small->cg_statuses[h])) small_row[_bx_cg_pair_offset(i, h)] /= total;
    }
}

// ---------------------------------------------------------------------------
// Task functions over the working section (kept entries, then summed ones)

// The CG record of a task: the small table's CG data and the output at the
// task's cursors.
_bx_cg_control_structure task_cg_control(const _bx_task_record* record) noexcept
{
    _bx_cg_control_structure cg = _bx_make_cg_marginalize_control(record->control);
    cg.cg = record->small_cg;
    cg.output = record->small_second;
    cg.scratch = record->scratch;
    return cg;
}

void strong_general_marginalize(_bx_cg_control_structure& cg, const bx_number_t* data, const double* big_cg,
                                const _bx_map_entry* map, size_t kept_count) noexcept
{
    const _bx_table_structure* small = cg.control->small_probability;
    const ptrdiff_t* continuous_map = cg.control->continuous_map;
    walk_group kept;
    collect_group(kept, map, kept_count);
    const size_t run = kept.states[kept.count - 1], stride = kept.strides[kept.count - 1];
    for_each_run(kept, 0, [&](size_t offset) {
        for (size_t t = 0; t < run; ++t) {
            const size_t i = offset + t * stride;
            *cg.output++ = static_cast<double>(data[i]);
            cg_strong_marginalize(big_cg + i * cg.big_cg_width, small, cg.cg, continuous_map);
            cg.cg += cg.small_cg_width;
        }
    });
}

BX_KERNEL
void strong_cg_marg_task(_bx_task_record* record) noexcept
{
    _bx_cg_control_structure cg = task_cg_control(record);
    strong_general_marginalize(cg, record->big_probability, record->big_cg, record->map, record->kept_count);
}

// Calls component(weight, big row) for every configuration of the summed
// entries below a kept configuration, the first summed entry outermost.
template <class Component>
void walk_components(const walk_group& summed, size_t base, const bx_number_t* data, const double* big_cg,
                     size_t big_cg_width, Component&& component) noexcept
{
    const size_t run = summed.states[summed.count - 1], stride = summed.strides[summed.count - 1];
    for_each_run(summed, base, [&](size_t offset) {
        for (size_t u = 0; u < run; ++u) {
            const size_t i = offset + u * stride;
            component(static_cast<double>(data[i]), big_cg + i * big_cg_width);
        }
    });
}

void weak_general_marginalize(_bx_cg_control_structure& cg, const bx_number_t* data, const double* big_cg,
                              const _bx_map_entry* map, size_t kept_count, size_t summed_count) noexcept
{
    const _bx_table_structure* small = cg.control->small_probability;
    const ptrdiff_t* continuous_map = cg.control->continuous_map;
    walk_group kept, summed;
    collect_group(kept, map, kept_count);
    collect_group(summed, map + kept_count, summed_count);
    const size_t run = kept.states[kept.count - 1], stride = kept.strides[kept.count - 1];
    for_each_run(kept, 0, [&](size_t offset) {
        for (size_t t = 0; t < run; ++t) {
            const size_t base = offset + t * stride;
            double& total = *cg.output;
            double* row = cg.cg;
            // weak_marginalize_aux1: the weighted means.
            walk_components(summed, base, data, big_cg, cg.big_cg_width, [&](double x, const double* big_row) {
                weak_phase1_aux(x, big_row, small, total, row, continuous_map);
            });
            calculate_mean_vector(small, total, row);
            // weak_marginalize_aux2: the weighted covariances around them.
            walk_components(summed, base, data, big_cg, cg.big_cg_width, [&](double x, const double* big_row) {
                weak_phase2_aux(x, big_row, small, row, continuous_map, cg.scratch);
            });
            calculate_covariance_matrix(small, total, row);
            ++cg.output;
            cg.cg += cg.small_cg_width;
        }
    });
}

BX_KERNEL
void weak_cg_marg_task(_bx_task_record* record) noexcept
{
    _bx_cg_control_structure cg = task_cg_control(record);
    weak_general_marginalize(cg, record->big_probability, record->big_cg, record->map, record->kept_count,
                             record->summed_count);
}

// Weak marginalization over the stored entries of a compressed domain.
bx_error_t weak_marginalize_compressed(_bx_control_structure* control, double* buffer) noexcept
{
    const _bx_table_structure* big = control->big_probability;
    _bx_table_structure* small = control->small_probability;
    const ptrdiff_t* map = control->continuous_map;
    const uint16_t* positions = control->compressed_map;
    double* deviations = _bx_allocate_array<double>(small->continuous_count);
    if (!deviations) return bx_error_no_memory;
    auto position = [&](size_t e) -> size_t { return big->discrete_count > 0 ? positions[e] : 0; };
    auto big_row = [&](size_t e) { return big->cg_data + e * big->cg_width; };
    auto small_row = [&](size_t m) { return small->cg_data + m * small->cg_width; };
    for (size_t e = 0; e < big->size; ++e) {
        const size_t m = position(e);
        weak_phase1_aux(static_cast<double>(big->data[e]), big_row(e), small, buffer[m], small_row(m), map);
    }
    for (size_t m = 0; m < small->size; ++m) calculate_mean_vector(small, buffer[m], small_row(m));
    for (size_t e = 0; e < big->size; ++e) {
        const size_t m = position(e);
        weak_phase2_aux(static_cast<double>(big->data[e]), big_row(e), small, small_row(m), map, deviations);
    }
    for (size_t m = 0; m < small->size; ++m) calculate_covariance_matrix(small, buffer[m], small_row(m));
    _bx_free(deviations);
    return _bx_set_error(bx_error_none);
}

// True when the small table has a tail on which some head has a non-zero
// coefficient in the big table: a weak marginal would drop that dependence.
bool drops_regressions(const _bx_control_structure* control) noexcept
{
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    const ptrdiff_t* map = control->continuous_map;
    for (size_t t = 0; t < small->continuous_count; ++t) {
        if (small->cg_statuses[t] != bx_cg_status_tail) continue;
        for (size_t i = 0; i < small->continuous_count; ++i) {
            if (!is_head(small->cg_statuses[i])) continue;
            const size_t offset = _bx_cg_pair_offset(static_cast<size_t>(map[i]), static_cast<size_t>(map[t]));
            for (size_t c = 0; c < big->size; ++c)
                if (big->cg_data[c * big->cg_width + offset] != 0) return true;
        }
    }
    return false;
}

// Counts, and in debug builds refuses, a weak marginalization that would
// drop a head's dependence on a tail.
void watch_weak_marginalization(const _bx_control_structure* control) noexcept
{
    const _bx_table_structure* small = control->small_probability;
    bool has_tail = false;
    for (size_t t = 0; t < small->continuous_count; ++t) has_tail |= small->cg_statuses[t] == bx_cg_status_tail;
    if (!has_tail || !drops_regressions(control)) return;
    ++t_weak_with_tails;
    assert(!"weak marginalization of a table whose heads depend on a tail");
}

}  // namespace

namespace bx::detail {

unsigned long weak_marginalizations_with_tails() noexcept { return t_weak_with_tails; }

}  // namespace bx::detail

bx_error_t _bx_cg_sum_marginalize(_bx_control_structure* control, int restrict_) noexcept
{
    _bx_table_structure* big = control->big_probability;
    _bx_table_structure* small = control->small_probability;
    const ptrdiff_t* map = control->continuous_map;
    double* buffer = static_cast<double*>(control->domain->scratch);
    auto big_row = [&](size_t c) { return big->cg_data + c * big->cg_width; };
    auto small_row = [&](size_t c) { return small->cg_data + c * small->cg_width; };
    if (!control->discrete_map && !control->compressed_map) {
        // The same configurations on both sides.
        for (size_t c = 0; c < small->size; ++c) {
            buffer[c] = static_cast<double>(big->data[c]);
            cg_strong_marginalize(big_row(c), small, small_row(c), map);
        }
        prune_tails(small);
        return _bx_set_error(bx_error_none);
    }
    if (control->compressed_map) {
        if (small->discrete_count == big->discrete_count) {
            const uint16_t* positions = control->compressed_map;
            for (size_t e = 0; e < big->size; ++e) {
                const size_t m = big->discrete_count > 0 ? positions[e] : 0;
                buffer[m] = static_cast<double>(big->data[e]);
                cg_strong_marginalize(big_row(e), small, small_row(m), map);
            }
            prune_tails(small);
            return _bx_set_error(bx_error_none);
        }
        watch_weak_marginalization(control);
        return weak_marginalize_compressed(control, buffer);
    }
    _bx_prepare_working_section(control, restrict_);
    bx_error_t result;
    if (control->summed_count != 0) {
        watch_weak_marginalization(control);
        result = _bx_do_table_operation(control, weak_cg_marg_task, nullptr, buffer, small->continuous_count,
                                        small->cg_width);
    } else {
        result = _bx_do_table_operation(control, strong_cg_marg_task, nullptr, buffer, 0, small->cg_width);
        if (result == bx_error_none) prune_tails(small);
    }
    _bx_reset_working_section(control);
    return result;
}

// ---------------------------------------------------------------------------
// Mean-and-variance marginal

_bx_table_structure* _bx_mean_and_variance_marginal(_bx_table_structure* table, _bx_node_structure* node) noexcept
{
    const ptrdiff_t found = _bx_node_index(node, table->nodes + table->discrete_count);
    if (BX_NEVER(found < 0)) return _bx_fail(bx_error_error, nullptr);
    const size_t k = static_cast<size_t>(found);
    _bx_table_structure* marginal = _bx_discrete_clone_table(table);
    if (!marginal) return nullptr;
    if (bx_error_t result = _bx_table_add_node(marginal, node)) {
        _bx_free_table(marginal);
        _bx_set_error(result);
        return nullptr;
    }
    marginal->cg_statuses[0] = static_cast<signed char>(bx_cg_status_head);
    for (size_t c = 0; c < table->size; ++c) {
        const double* row = table->cg_data + c * table->cg_width;
        marginal->cg_data[2 * c] = row[_bx_cg_own_offset(k)];
        marginal->cg_data[2 * c + 1] = row[_bx_cg_pair_offset(k, k)];
    }
    _bx_error_code = bx_error_none;
    return marginal;
}
