// cg_complement.cpp: the CG complement, which turns one head of a table's
// conditional-Gaussian part into a tail: the other heads become conditional
// on it (regression coefficient, conditional mean and covariances) and its
// own marginal is dropped. A CG part is the marginal on a head set times the
// complement on the rest; combination splits potentials with it, and
// propagation puts cliques back into conditional form with it.
#include "tables/tables.h"

#include <cmath>

namespace {

// A difference smaller than this fraction of the amount subtracted is
// exactly 0 (450 x 2^-52), and a conditional variance below the negative
// fraction (-450000 x 2^-52) is a rounding failure. Single-precision
// constants, compared in double.
constexpr double cancellation_tolerance = static_cast<double>(9.992007221626409e-14f);
constexpr double negative_variance_tolerance = static_cast<double>(-9.992007221626409e-11f);

bool is_head(signed char status) noexcept { return status <= bx_cg_status_head; }

// v - w, or exactly 0 when it cancelled.
double difference(double v, double w) noexcept
{
    return std::fabs(w) * cancellation_tolerance > std::fabs(v - w) ? 0.0 : v - w;
}

// Complements node k in one row; false when a conditional variance turned
// clearly negative (the row is left as far as it got).
bool complement_row(double* row, const signed char* status, size_t n, size_t k) noexcept
{
    auto pair = [row](size_t i, size_t j) -> double& { return row[_bx_cg_pair_offset(i, j)]; };
    double& mean_k = row[_bx_cg_own_offset(k)];
    const double c = pair(k, k);
    if (c > 0) {
        for (size_t j = 0; j < n; ++j) {
            if (j == k || !is_head(status[j])) continue;
            const double s = pair(j, k);
            if (s == 0) continue;  // independent of k: unchanged (a NaN is not 0)
            const double b = s / c;
            pair(j, k) = b;
            row[_bx_cg_own_offset(j)] -= b * mean_k;
            for (size_t t = 0; t < n; ++t)
                if (status[t] == bx_cg_status_tail) pair(j, t) = difference(pair(j, t), b * pair(k, t));
            const double removed = s * b;
            const double w = pair(j, j) - removed;
            if (removed * cancellation_tolerance > w) {
                // No variance left, up to rounding: j is a function of k.
                if (!(w > removed * negative_variance_tolerance)) {
                    pair(j, j) = w;
                    return false;
                }
                pair(j, j) = 0.0;
                for (size_t h = 0; h < j; ++h)
                    if (h != k && is_head(status[h])) pair(j, h) = 0.0;
            } else {
                pair(j, j) = w;
                // pair(h, k) holds h's coefficient on k by now (or 0).
                for (size_t h = 0; h < j; ++h)
                    if (h != k && is_head(status[h]))
                        pair(j, h) = pair(h, h) != 0 ? difference(pair(j, h), s * pair(h, k)) : 0.0;
            }
        }
    }
    pair(k, k) = 0.0;
    mean_k = 0.0;
    for (size_t t = 0; t < n; ++t)
        if (status[t] == bx_cg_status_tail) pair(k, t) = 0.0;
    return true;
}

}  // namespace

bx_error_t _bx_table_complement(_bx_table_structure* table, size_t k) noexcept
{
    const size_t n = table->continuous_count;
    for (size_t c = 0; c < table->size; ++c)
        if (!complement_row(table->cg_data + c * table->cg_width, table->cg_statuses, n, k))
            return _bx_set_error(bx_error_rounding);
    table->cg_statuses[k] = static_cast<signed char>(bx_cg_status_tail);
    return _bx_set_error(bx_error_none);
}

bx_error_t _bx_cg_form_complement(_bx_control_structure* control) noexcept
{
    _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    for (size_t i = 0; small && i < small->continuous_count; ++i) {
        const ptrdiff_t k = control->continuous_map[i];
        if (k >= 0 && is_head(big->cg_statuses[k]))
            if (bx_error_t result = _bx_table_complement(big, static_cast<size_t>(k))) return result;
    }
    return _bx_set_error(bx_error_none);
}
