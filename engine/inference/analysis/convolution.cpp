// convolution.cpp: aggregate distributions of interval nodes (Java build
// only): the distribution of X1 + ... + XK, K distributed as the beliefs of
// a numbered count node and the summands independent copies of an interval
// node X, expressed on the intervals of a target interval node Y. Mass is
// taken as uniform within each interval, so that every partial sum is
// re-binned onto Y's intervals in closed form; mass beyond Y's outer bounds
// stays in its end intervals.
#include "inference/analysis/analysis.h"

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

using node_t = _bx_node_structure;

constexpr double kEpsilon = 0x1p-52;   // the width given to an unbounded end interval's stand-in

bool is_chance_of_subtype(const node_t* node, int subtype) noexcept
{
    return node && node->category == bx_node_category_chance && node->kind == bx_node_kind_discrete &&
           node->discrete.subtype == subtype;
}

// A discrete chance interval node with at least two states, bounds that
// strictly increase, the first at most 0 and the last at least 0.
bool is_wellformed_interval_node(const node_t* node) noexcept
{
    if (!is_chance_of_subtype(node, bx_node_subtype_interval)) return false;
    const size_t n = node->discrete.number_of_states;
    const double* b = node->discrete.state_values;
    if (n < 2 || !b) return false;
    for (size_t i = 0; i < n; ++i)
        if (!(b[i] < b[i + 1])) return false;
    return b[0] <= 0.0 && b[n] >= 0.0;
}

// A discrete chance numbered node whose state values are 0, 1, ..., n - 1.
bool is_count_node(const node_t* node) noexcept
{
    if (!is_chance_of_subtype(node, bx_node_subtype_number) || !node->discrete.state_values) return false;
    for (size_t k = 0; k < node->discrete.number_of_states; ++k)
        if (!(node->discrete.state_values[k] == static_cast<double>(k))) return false;
    return true;
}

void add_distribution(double* accumulator, const double* distribution, double weight, size_t length) noexcept
{
    if (!(weight > 0.0)) return;
    for (size_t i = 0; i < length; ++i) accumulator[i] += weight * distribution[i];
}

// An unbounded end of an interval (a well-formed node has at most one per
// interval) replaced by a stand-in a tenth of the other end's magnitude away.
void replace_unbounded_end(double& lo, double& hi) noexcept
{
    if (lo <= -DBL_MAX) lo = hi - std::fabs(hi) * 0.1 - kEpsilon;
    if (hi >= DBL_MAX) hi = lo + std::fabs(lo) * 0.1 + kEpsilon;
}

// The interval of y[0..m] that holds v: the last k from `from` on with
// y[k] <= v, within 0 .. m - 1.
size_t interval_holding(const double* y, size_t m, double v, size_t from) noexcept
{
    size_t k = from;
    while (k + 1 < m && y[k + 1] <= v) ++k;
    return k;
}

// The interval whose upper bound is the first bound from y[from + 1] on that
// is at least v; the last interval when there is none.
size_t interval_ending_at(const double* y, size_t m, double v, size_t from) noexcept
{
    size_t k = from;
    while (k + 1 < m && y[k + 1] < v) ++k;
    return k;
}

// Adds X's distribution re-binned onto Y, mass spread evenly over each of
// X's intervals.
void rebin(const double* y, size_t m, const double* x, const double* px, size_t nx, double* out) noexcept
{
    size_t from = 0;
    for (size_t j = 0; j < nx; ++j) {
        const double q = px[j];
        if (!(q > 0.0)) continue;
        double lo = x[j], hi = x[j + 1];
        replace_unbounded_end(lo, hi);
        size_t k = interval_holding(y, m, lo, from);
        from = k;
        for (;; ++k) {
            out[k] += q * (std::min(y[k + 1], hi) - std::max(y[k], lo)) / (hi - lo);
            if (k + 1 >= m || y[k + 1] >= hi) break;
        }
        from = k;
    }
}

// P(U + V <= t) and 1 - P(U + V <= t) for U uniform on [a1, b1] and V
// uniform on [a2, b2], each tail taken from its own closed form so that the
// small one keeps its precision.
void sum_distribution_at(double t, double a1, double b1, double a2, double b2, double& f, double& g) noexcept
{
    if (t <= a1 + a2) {
        f = 0.0;
        g = 1.0;
        return;
    }
    if (t >= b1 + b2) {
        f = 1.0;
        g = 0.0;
        return;
    }
    const double w1 = b1 - a1, w2 = b2 - a2;
    const double e1 = a1 + b2 - t, e2 = b1 + a2 - t;
    if (e1 < 0.0 && e2 > 0.0) {         // between the middle corners, w1 > w2
        f = (0.5 * w2 - e1) / w1;
        g = (0.5 * w2 + e2) / w1;
    } else if (e1 < 0.0) {              // upper tail
        g = 0.5 * (b1 + b2 - t) * (b1 + b2 - t) / (w1 * w2);
        f = 1.0 - g;
    } else if (e2 < 0.0) {              // between the middle corners, w2 > w1
        f = (0.5 * w1 - e2) / w2;
        g = (0.5 * w1 + e1) / w2;
    } else {                            // lower tail
        f = 0.5 * (t - a1 - a2) * (t - a1 - a2) / (w1 * w2);
        g = 1.0 - f;
    }
}

// Spreads the mass w of U + V, U on Y's interval [a1, b1] and V on X's
// interval [a2, b2], over Y's intervals from `first` (the one holding
// a1 + a2) on; mass below y[first + 1] stays in the first, mass above the
// last interval's lower bound in the last.
void spread_sum(const double* y, size_t m, size_t first, double w, double a1, double b1, double a2, double b2,
                double* out) noexcept
{
    const size_t last = interval_ending_at(y, m, b1 + b2, first);
    if (first == last) {
        out[first] += w;
        return;
    }
    replace_unbounded_end(a1, b1);
    replace_unbounded_end(a2, b2);
    double f_previous = 0.0, g_previous = 1.0;
    for (size_t i = first; i < last; ++i) {
        double f, g;
        sum_distribution_at(y[i + 1], a1, b1, a2, b2, f, g);
        out[i] += g > f_previous ? w * (f - f_previous) : w * (g_previous - g);
        f_previous = f;
        g_previous = g;
    }
    out[last] += w * g_previous;
}

// The distribution of the sum of a count (probabilities p[0 .. c - 1]) of
// copies of X, on Y's intervals: a new unlinked table over Y, or NULL with
// insufficient_state_range (the largest or smallest possible sum leaves a
// finite end of Y's range), no_memory, or the code of the table's creation.
_bx_table_structure* compute_convolution(node_t* target, const double* p, size_t c, node_t* severity)
{
    const size_t m = target->discrete.number_of_states, nx = severity->discrete.number_of_states;
    const double* y = target->discrete.state_values;
    const double* x = severity->discrete.state_values;
    // With a single count state only the zero sum is possible: nothing to check.
    if (c > 1) {
        const double summands = static_cast<double>(c - 1);
        if ((y[m] < DBL_MAX && x[nx] > y[m] / summands) || (y[0] > -DBL_MAX && y[0] / summands > x[0])) {
            _bx_set_error(bx_error_insufficient_state_range);
            return nullptr;
        }
    }
    // The result, the partial sum's distribution and the next one, then X's
    // interval probabilities (its beliefs).
    auto* work = _bx_allocate_zeroed<double>(_bx_size_add(_bx_size_multiply(3, m), nx));
    if (!work) return nullptr;
    double* accumulator = work;
    double* current = work + m;
    double* next = work + 2 * m;
    double* px = work + 3 * m;
    for (size_t j = 0; j < nx; ++j) px[j] = static_cast<double>(severity->belief_table->data[j]);

    // The zero sum: in the interval holding 0 (the one above 0 when 0 is a
    // bound, the last one when 0 is the last bound).
    size_t zero = m - 1;
    for (size_t i = 1; i <= m; ++i)
        if (y[i] > 0.0) {
            zero = i - 1;
            break;
        }
    accumulator[zero] = p[0];

    if (c > 1) {
        rebin(y, m, x, px, nx, current);
        add_distribution(accumulator, current, p[1], m);
    }
    for (size_t n = 2; n < c; ++n) {
        std::fill(next, next + m, 0.0);
        for (size_t j = 0; j < nx; ++j) {
            const double q = px[j];
            if (!(q > 0.0)) continue;
            size_t first = 0;
            for (size_t k = 0; k < m; ++k) {
                const double w = current[k];
                if (!(w > 0.0)) continue;
                first = interval_holding(y, m, y[k] + x[j], first);
                spread_sum(y, m, first, w * q, y[k], y[k + 1], x[j], x[j + 1], next);
            }
        }
        std::swap(current, next);
        add_distribution(accumulator, current, p[n], m);
    }

    node_t* nodes[] = {target, nullptr};
    _bx_table_structure* table =
        _bx_create_table(target->home, nodes, bx_table_kind_probability, bx_table_role_temporary, /*allocate=*/1);
    if (table) {
        for (size_t i = 0; i < m; ++i) table->data[i] = static_cast<bx_number_t>(accumulator[i]);
        _bx_unlink_table(table);
        _bx_set_error(bx_error_none);
    }
    _bx_free(work);
    return table;
}

}  // namespace

BX_API bx_table_t bx_node_get_convolution(bx_node_t target, bx_node_t count, bx_node_t severity)
{
    BX_REQUIRE(is_wellformed_interval_node(target), nullptr);
    BX_REQUIRE(is_wellformed_interval_node(severity), nullptr);
    BX_REQUIRE(is_count_node(count), nullptr);
    if (!count->home->compiled || !severity->home->compiled) return _bx_set_error(bx_error_not_compiled), nullptr;
    BX_REQUIRE(_bx_domain_equilibrium_is_sum_normal(count->home), nullptr);
    BX_REQUIRE(_bx_domain_equilibrium_is_sum_normal(severity->home), nullptr);
    return bx::detail::call<bx_table_t>(nullptr, [&]() -> bx_table_t {
        const size_t c = count->discrete.number_of_states;
        auto* p = _bx_allocate_array<double>(c);
        if (!p) return nullptr;
        for (size_t k = 0; k < c; ++k) p[k] = static_cast<double>(count->belief_table->data[k]);
        _bx_table_structure* table = compute_convolution(target, p, c, severity);
        _bx_free(p);
        return table;
    });
}

#endif  // BX_JAVA_BUILD
