// em_cg.cpp: the CG half of EM learning. A continuous chance node starts
// each learned configuration from a flat distribution estimated from its own
// values; the E-step sums weighted first and second moments of its family
// (from the case values when the family is observed, else from the weak,
// moment-matched, marginal of the family's posterior); the M-step regresses
// the node on its continuous parents with the sweep operator, adding prior
// moments made from the experience counts and the distribution before
// learning, and pools variances that rest on too few degrees of freedom.
//
// In the node's table the node is continuous node 0 and its continuous
// parents follow; a row in conditional form holds the intercept in node 0's
// own slot, the variance in the pair (0, 0) and the coefficient on parent m
// in the pair (m, 0).
#include "learning/learning.h"

#include "inference/inference.h"

#include <algorithm>
#include <cmath>

namespace {

using node_t = _bx_node_structure;
using table_t = _bx_table_structure;

// Relative sizes below which a difference is taken as cancellation, and a
// negative conditional variance as rounding noise rather than a failure.
constexpr double cancellation = 9.992007221626409e-14;
constexpr double negative_variance_noise = 9.992007221626409e-11;

double* cg_row(const table_t* table, size_t index) noexcept
{
    return table->cg_data + index * table->cg_width;
}

double& mean_slot(double* row, size_t m) noexcept
{
    return row[_bx_cg_own_offset(m)];
}

double& pair_slot(double* row, size_t m, size_t l) noexcept
{
    return row[_bx_cg_pair_offset(m, l)];
}

// The experience count of configuration i, which says whether it is learned.
double experience(const node_t* node, size_t index) noexcept
{
    return double(node->experience_table->data[index]);
}

void set_statuses(table_t* table, signed char first, signed char others) noexcept
{
    table->cg_statuses[0] = first;
    for (size_t m = 1; m < table->continuous_count; ++m) table->cg_statuses[m] = others;
}

// u - v, or 0 when the difference is lost to cancellation.
double subtract(double u, double v) noexcept
{
    const double difference = u - v;
    return std::fabs(v) * cancellation > std::fabs(difference) ? 0.0 : difference;
}

// The posterior probabilities of the family's configurations in the
// domain's scratch buffer (just marginalized onto the node's table layout):
// impossible entries zeroed and the rest normalized.
double* family_probabilities(node_t* node) noexcept
{
    double* p = static_cast<double*>(node->home->scratch);
    const table_t* table = node->table;
    _bx_clear_impossible_entries(table, p);
    double total = 0.0;
    for (size_t i = 0; i < table->size; ++i) total += p[i];
    if (total > 0 && total != 1.0)
        for (size_t i = 0; i < table->size; ++i) p[i] /= total;
    return p;
}

bool has_continuous_head(const table_t* table) noexcept
{
    for (size_t m = 0; m < table->continuous_count; ++m)
        if (table->cg_statuses && table->cg_statuses[m] <= bx_cg_status_head) return true;
    return false;
}

// The weak marginal of the node's family under the propagated evidence,
// written into target (a table over the node table's nodes): the discrete
// part into the domain's scratch buffer, the means and covariances of every
// configuration into target's rows, every continuous member a head (an
// instantiated one at its propagated value). Away from the strong root the
// clique holds its continuous nodes given those of the separator toward
// it; a copy of the clique table with the separator's density multiplied in
// gives the joint. 0 or the error code.
bx_error_t compute_weak_marginal(node_t* node, table_t* target) noexcept
{
    _bx_control_structure* control = node->table_control;
    _bx_clique_structure* clique = node->table_clique;
    table_t* clique_table = control->big_probability;
    table_t* copy = nullptr;
    if (clique->way_to_strong_root) {
        _bx_control_structure* separator = nullptr;
        for (_bx_neighbor_structure* link = clique->neighbors; link && !separator; link = link->next)
            if (link->neighbor == clique->way_to_strong_root) separator = link->separator_control;
        if (separator && has_continuous_head(separator->small_probability)) {
            copy = _bx_clone_table(clique_table);
            if (!copy) return static_cast<bx_error_t>(_bx_error_code);
            if (bx_error_t result =
                    _bx_cg_combine_tables_using_control(copy, separator->small_probability, separator)) {
                _bx_free_table(copy);
                return _bx_set_error(result);
            }
        }
    }
    table_t* own_table = control->small_probability;
    control->big_probability = copy ? copy : clique_table;
    control->small_probability = target;
    const bx_error_t result = _bx_sum_marginalize(control, /*restrict_=*/1);
    control->big_probability = clique_table;
    control->small_probability = own_table;
    _bx_free_table(copy);
    if (result) return _bx_set_error(result);

    for (size_t m = 0; m < target->continuous_count; ++m) {
        if (target->cg_statuses[m] == bx_cg_status_head) continue;
        target->cg_statuses[m] = static_cast<signed char>(bx_cg_status_head);
        const double value = target->nodes[target->discrete_count + m]->continuous.propagated_value;
        for (size_t i = 0; i < target->size; ++i) mean_slot(cg_row(target, i), m) = value;
    }
    return bx_error_none;
}

// Pivots the row on parent k (d = its centred sum of squares, positive):
// every other head is regressed on it, the coefficient kept in the pair
// with k, and the sums of the heads and earlier tails adjusted.
bx_error_t pivot(const table_t* table, double* row, size_t k, double d, bool centred) noexcept
{
    const size_t n = table->continuous_count;
    const signed char* status = table->cg_statuses;
    auto is_head = [&](size_t m) { return status[m] <= bx_cg_status_head; };
    for (size_t l = 0; l < n; ++l) {
        if (l == k || !is_head(l)) continue;
        const double a = pair_slot(row, l, k);
        if (a == 0) continue;
        const double beta = a / d;
        pair_slot(row, l, k) = beta;
        mean_slot(row, l) = subtract(mean_slot(row, l), beta * mean_slot(row, k));
        for (size_t m = 1; m < k; ++m) pair_slot(row, l, m) = subtract(pair_slot(row, l, m), beta * pair_slot(row, k, m));
        if (l != 0 || centred) {
            const double removed = a * beta;
            double variance = pair_slot(row, l, l) - removed;
            if (variance < removed * cancellation) {
                if (!(variance > -negative_variance_noise * removed)) return _bx_set_error(bx_error_rounding);
                variance = 0.0;
            }
            pair_slot(row, l, l) = variance;
        }
        // The covariances with the heads before l: the slot (k, m) holds m's
        // own coefficient on k by now.
        const bool positive = pair_slot(row, l, l) > 0;
        for (size_t m = 0; m < l; ++m) {
            if (m == k || !is_head(m)) continue;
            if (positive && pair_slot(row, m, m) != 0)
                pair_slot(row, l, m) = subtract(pair_slot(row, l, m), a * pair_slot(row, k, m));
            else
                pair_slot(row, l, m) = 0.0;
        }
    }
    return bx_error_none;
}

bool all_finite(const double* row, size_t width) noexcept
{
    return std::all_of(row, row + width, [](double x) { return std::isfinite(x); });
}

// The sweep of a row of moment sums, which must be finite: the squares of
// values near the largest double are not, and a sweep of an infinity leaves
// NaN behind (or stops on a NaN variance as if it were rounding). 0,
// overflow or rounding.
bx_error_t sweep_sums(table_t* table, double* row, double count, int centred) noexcept
{
    if (!all_finite(row, table->cg_width) || !std::isfinite(count)) return _bx_set_error(bx_error_overflow);
    return _bx_em_sweep_matrix(table, row, count, centred);
}

}  // namespace

bx_error_t _bx_em_sweep_matrix(table_t* table, double* row, double count, int centred) noexcept
{
    const size_t n = table->continuous_count;
    // Means, and sums of products about them.
    const double sum0 = mean_slot(row, 0);
    mean_slot(row, 0) = sum0 / count;
    if (centred) pair_slot(row, 0, 0) = std::max(0.0, pair_slot(row, 0, 0) - sum0 * mean_slot(row, 0));
    for (size_t m = 1; m < n; ++m) {
        const double sum = mean_slot(row, m);
        mean_slot(row, m) = sum / count;
        for (size_t l = 0; l <= m; ++l) pair_slot(row, m, l) -= sum * mean_slot(row, l);
        if (pair_slot(row, m, m) < 0) pair_slot(row, m, m) = 0.0;
    }
    // Regress on every parent in turn; a parent without variance left is
    // not pivoted.
    for (size_t k = 1; k < n; ++k) {
        const double d = pair_slot(row, k, k);
        if (d > 0)
            if (bx_error_t result = pivot(table, row, k, d, centred != 0)) return result;
        mean_slot(row, k) = 0.0;
        pair_slot(row, k, k) = 0.0;
        for (size_t m = 1; m < k; ++m) pair_slot(row, k, m) = 0.0;
        table->cg_statuses[k] = static_cast<signed char>(bx_cg_status_tail);
    }
    return bx_error_none;
}

bx_error_t _bx_em_compute_initial_cg_distribution(node_t* node) noexcept
{
    const _bx_domain_structure* home = node->home;
    const size_t case_count = home->case_count;
    auto weight = [&](size_t c) { return home->case_counts ? double(home->case_counts[c]) : 1.0; };
    double total = 0.0, sum = 0.0;
    for (size_t c = 0; c < case_count; ++c)
        if (_bx_node_case_is_set(node, c)) {
            total += weight(c);
            sum += weight(c) * _bx_node_get_case_value(node, c);
        }
    double mean = 0.0, variance = 0.0;
    if (total > 0) {
        mean = sum / total;
        for (size_t c = 0; c < case_count; ++c)
            if (_bx_node_case_is_set(node, c)) {
                const double deviation = _bx_node_get_case_value(node, c) - mean;
                variance += weight(c) * deviation * deviation;
            }
        variance /= total;
    }
    if (variance == 0) variance = 1.0;
    // Values near the largest double have sums or squares beyond it.
    if (!std::isfinite(mean) || !std::isfinite(variance)) return _bx_set_error(bx_error_overflow);

    table_t* table = node->table;
    for (size_t i = 0; i < table->size; ++i) {
        if (experience(node, i) < 0) continue;
        double* row = cg_row(table, i);
        mean_slot(row, 0) = mean;
        pair_slot(row, 0, 0) = variance;
        for (size_t m = 1; m < table->continuous_count; ++m) pair_slot(row, m, 0) = 0.0;
    }
    _bx_node_touch_table(node);
    return bx_error_none;
}

bx_error_t _bx_em_fill_cg_prior(node_t* node, table_t* prior) noexcept
{
    if (bx_error_t result = compute_weak_marginal(node, prior)) return result;
    const table_t* table = node->table;
    const size_t n = table->continuous_count;
    for (size_t i = 0; i < prior->size; ++i) {
        const double count = experience(node, i);
        if (!(count > 0)) {
            prior->data[i] = 0;
            continue;
        }
        double* row = cg_row(prior, i);
        double* model = cg_row(table, i);
        const double alpha = mean_slot(model, 0);
        auto beta = [&](size_t l) { return model[_bx_cg_pair_offset(l, 0)]; };
        // The parents' second moments from their covariances.
        for (size_t k = 1; k < n; ++k)
            for (size_t l = 1; l <= k; ++l) pair_slot(row, k, l) += mean_slot(row, k) * mean_slot(row, l);
        double mean = alpha;
        for (size_t l = 1; l < n; ++l) mean += beta(l) * mean_slot(row, l);
        mean_slot(row, 0) = mean;
        for (size_t k = 1; k < n; ++k) {
            double product = alpha * mean_slot(row, k);
            for (size_t l = 1; l < n; ++l) product += beta(l) * pair_slot(row, k, l);
            pair_slot(row, k, 0) = product;
        }
        pair_slot(row, 0, 0) = model[_bx_cg_pair_offset(0, 0)];
        for (size_t s = 0; s < prior->cg_width; ++s) row[s] *= count;
        prior->data[i] = bx_number_t(count);
    }
    return bx_error_none;
}

void _bx_em_add_cg_values(node_t* node, table_t* count, size_t index, size_t case_index, double weight) noexcept
{
    count->data[index] += bx_number_t(weight);
    double* row = cg_row(count, index);
    node_t* const* members = node->table->nodes + node->table->discrete_count;
    for (size_t m = 0; m < count->continuous_count; ++m) {
        const double x = _bx_node_get_case_value(members[m], case_index);
        mean_slot(row, m) += weight * x;
        for (size_t l = 0; l <= m; ++l) pair_slot(row, m, l) += weight * x * _bx_node_get_case_value(members[l], case_index);
    }
}

bx_error_t _bx_em_add_cg_marginal(node_t* node, table_t* count, double weight) noexcept
{
    table_t* marginal =
        _bx_create_table(node->home, node->table->nodes, bx_table_kind_probability, bx_table_role_temporary, 1);
    if (!marginal) return static_cast<bx_error_t>(_bx_error_code);
    if (bx_error_t result = compute_weak_marginal(node, marginal)) {
        _bx_free_table(marginal);
        return result;
    }
    const double* p = family_probabilities(node);
    const size_t n = count->continuous_count;
    for (size_t i = 0; i < count->size; ++i) {
        if (!(p[i] > 0) || experience(node, i) < 0) continue;
        const double wp = weight * p[i];
        count->data[i] += bx_number_t(wp);
        double* sums = cg_row(count, i);
        double* moments = cg_row(marginal, i);
        for (size_t m = 0; m < n; ++m) {
            mean_slot(sums, m) += wp * mean_slot(moments, m);
            for (size_t l = 0; l <= m; ++l)
                pair_slot(sums, m, l) +=
                    wp * (mean_slot(moments, m) * mean_slot(moments, l) + pair_slot(moments, m, l));
        }
    }
    _bx_free_table(marginal);
    return bx_error_none;
}

bx_error_t _bx_em_update_cg_table(node_t* node) noexcept
{
    table_t* table = node->table;
    const table_t* count = _bx_em_count_table(node);
    const table_t* prior = _bx_em_prior_table(node);
    const size_t n = table->continuous_count, width = table->cg_width;
    double* old_variances = _bx_allocate_array<double>(table->size);
    if (!old_variances) return bx_error_no_memory;
    for (size_t i = 0; i < table->size; ++i) old_variances[i] = pair_slot(cg_row(table, i), 0, 0);

    double total_freedom = 0.0, total_residual = 0.0;
    bx_error_t result = bx_error_none;
    for (size_t i = 0; i < table->size && !result; ++i) {
        const double e = experience(node, i);
        if (e < 0) continue;
        const double w = double(count->data[i]);
        double* row = cg_row(table, i);
        const double* prior_row = prior ? cg_row(prior, i) : nullptr;
        if (!(w > 0)) {
            if (e > 0) {
                total_freedom += e;
                total_residual += prior_row[_bx_cg_pair_offset(0, 0)];
            }
            continue;
        }
        const double* sums = cg_row(count, i);
        std::copy(sums, sums + width, row);
        set_statuses(table, bx_cg_status_head, bx_cg_status_head);
        if ((result = sweep_sums(table, row, w, /*centred=*/1))) break;
        double residual = 0.0, freedom = 0.0;
        if (w > double(n)) {
            residual = pair_slot(row, 0, 0);
            freedom = w - double(n);
        }
        if (e > 0) {
            set_statuses(table, bx_cg_status_head, bx_cg_status_head);
            for (size_t s = 0; s < width; ++s) row[s] = prior_row[s] + sums[s];
            table->data[i] = 1;
            if ((result = sweep_sums(table, row, double(prior->data[i]) + w, /*centred=*/0))) break;
            residual += prior_row[_bx_cg_pair_offset(0, 0)];
            freedom += e;
        }
        pair_slot(row, 0, 0) = freedom > 5 ? residual / freedom : -1.0;
        total_freedom += freedom;
        total_residual += residual;
    }
    if (!result) {
        const double pooled = total_freedom > 5 ? total_residual / total_freedom : -1.0;
        for (size_t i = 0; i < table->size; ++i) {
            double& variance = pair_slot(cg_row(table, i), 0, 0);
            if (experience(node, i) >= 0 && variance < 0) variance = pooled >= 0 ? pooled : old_variances[i];
        }
        // A regression of finite sums may still leave the range of a
        // double (a huge coefficient times a huge mean).
        for (size_t i = 0; i < table->size && !result; ++i)
            if (experience(node, i) >= 0 && !all_finite(cg_row(table, i), width)) result = bx_error_overflow;
    }
    _bx_free(old_variances);
    return result ? _bx_set_error(result) : bx_error_none;
}
