// convolution.cpp: aggregate distributions of interval nodes (Java build
// only): the distribution of X1 + ... + XK, K distributed as the beliefs of
// a numbered count node and the summands independent copies of an interval
// node X, expressed on the intervals of a target interval node Y. Mass is
// taken as uniform within each interval, so that every partial sum is
// re-binned onto Y's intervals in closed form; mass beyond Y's outer bounds
// stays in its end intervals. Two aggregates over a number of events, a
// Boolean node telling whether an event has an impact and the impact of one
// event build on it: the total impact (binomial counts of impactful events
// mixed over the count's beliefs) and a Monte-Carlo estimate of the total.
#include "inference/analysis/analysis.h"

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "expressions/expressions.h"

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

// ---------------------------------------------------------------------------
// Total impact and Monte-Carlo aggregates

constexpr double kNegligibleTail = 1e-5;   // the count tail beyond the support bound

bool is_boolean(const node_t* node) noexcept
{
    return is_chance_of_subtype(node, bx_node_subtype_boolean);
}

// A continuous chance node, or a discrete one of subtype number or interval
// with strictly increasing state values.
bool is_numeric(const node_t* node) noexcept
{
    if (!node || node->category != bx_node_category_chance) return false;
    if (node->kind == bx_node_kind_continuous) return true;
    return (is_chance_of_subtype(node, bx_node_subtype_number) ||
            is_chance_of_subtype(node, bx_node_subtype_interval)) &&
           _bx_node_state_values_are_increasing(node);
}

// A count of events for total impact: numbered or interval, increasing
// values, the first at least 0.
bool is_event_count_node(const node_t* node) noexcept
{
    return is_numeric(node) && node->kind == bx_node_kind_discrete && node->discrete.state_values &&
           node->discrete.state_values[0] >= 0.0;
}

// A value of the state: a number's value; within an interval [lo, hi) a
// uniform draw, or its finite end when the other is unbounded.
double sample_value_from_state(node_t* node, size_t state) noexcept
{
    const double lo = node->discrete.state_values[state];
    if (node->discrete.subtype != bx_node_subtype_interval) return lo;
    const double hi = node->discrete.state_values[state + 1];
    if (hi >= DBL_MAX) return lo;
    if (lo <= -DBL_MAX) return hi;
    return lo + _bx_get_uniform_deviate(node->home) * (hi - lo);
}

double get_sampled_value(node_t* node) noexcept
{
    if (node->kind == bx_node_kind_continuous) return node->continuous.sampled_value;
    return sample_value_from_state(node, static_cast<size_t>(node->discrete.sampled_state));
}

bx_error_t propagate_sum_normal(_bx_domain_structure* domain) noexcept
{
    return _bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal);
}

// The binomial count of impactful events among x events: trunc(x) trials
// (at least 1) whose success probability spreads q x over them, at most 1.
struct binomial_parameters {
    double trials, p;
};

binomial_parameters binomial_at(double x, double q) noexcept
{
    const double trials = x >= 1.0 ? std::trunc(x) : 1.0;
    return {trials, std::min(1.0, q * x / trials)};
}

double binomial_range(double a, double b, binomial_parameters binomial) noexcept
{
    return _bx_Binomial_cdf(a, b, binomial.trials, binomial.p, 1.0 - binomial.p);
}

// The error of a failed count probability.
bx_error_t failed_count() noexcept
{
    return _bx_error_code ? static_cast<bx_error_t>(_bx_error_code) : bx_error_computation_failed;
}

// The probability that an event is impactful given count state k: the
// normalization constant with B = true and N = k over P(N = k) c0. A state
// impossible together with B = true has q = 0.
bx_error_t impact_probability(node_t* count, size_t k, double belief, double c0, double* q) noexcept
{
    _bx_node_select_state(count, k);
    *q = 0.0;
    bx_error_t result = propagate_sum_normal(count->home);
    double c = 0.0;
    if (!result) {
        c = bx_domain_get_normalization_constant(count->home);
        if (c < 0) result = static_cast<bx_error_t>(_bx_error_code);
    }
    if (result == bx_error_inconsistency_or_underflow) return bx_error_none;
    if (result) return result;
    *q = c / (belief * c0);
    return bx_error_none;
}

// The distribution of the number of impactful events for count state k
// (values lo to M, impact probability q): the binomial counts averaged over
// the midpoints of S equal parts of [lo, M], the last entry holding the
// tail from the support bound J on. *d (J + 1 entries) is allocated here.
bx_error_t count_distribution(const node_t* count, size_t k, double q, double** d, size_t* length) noexcept
{
    const double lo = count->discrete.state_values[k];
    double m = lo;
    if (count->discrete.subtype == bx_node_subtype_interval && count->discrete.state_values[k + 1] < DBL_MAX)
        m = count->discrete.state_values[k + 1];
    const int s = m != lo ? 5 : 1;

    const binomial_parameters at_m = binomial_at(m, q);
    double j = std::trunc(q * m);
    for (;;) {
        if (!(j + 1 <= m)) break;
        const double tail = binomial_range(j, DBL_MAX, at_m);
        if (tail < 0) return failed_count();
        if (!(tail > kNegligibleTail)) break;
        j += 1;
    }
    const size_t support = static_cast<size_t>(j);
    *d = _bx_allocate_zeroed<double>(_bx_size_add(support, 1));
    if (!*d) return bx_error_no_memory;
    *length = support + 1;
    for (int i = 1; i <= s; ++i) {
        const double x = lo + static_cast<double>(2 * i - 1) * (m - lo) / static_cast<double>(2 * s);
        const binomial_parameters binomial = binomial_at(x, q);
        for (size_t n = 0; n <= support; ++n) {
            const double a = static_cast<double>(n);
            const double probability = binomial_range(a, n < support ? a + 1 : DBL_MAX, binomial);
            if (probability < 0) return _bx_free(*d), *d = nullptr, failed_count();
            (*d)[n] += probability;
        }
    }
    for (size_t n = 0; n <= support; ++n) (*d)[n] /= static_cast<double>(s);
    return bx_error_none;
}

// Adds weight x the table's entries into the total (the first one is
// scaled and kept as the total), freeing the table.
void mix_into(_bx_table_structure*& total, _bx_table_structure* table, double weight) noexcept
{
    const size_t size = table->size;
    if (!total) {
        for (size_t i = 0; i < size; ++i) table->data[i] = static_cast<bx_number_t>(weight * table->data[i]);
        total = table;
        return;
    }
    for (size_t i = 0; i < size; ++i)
        total->data[i] = static_cast<bx_number_t>(total->data[i] + weight * table->data[i]);
    _bx_free_table(table);
}

// The mixture over the count states of positive belief, with B = true
// entered: the total, or the code of the first failure.
bx_error_t mix_total_impact(node_t* total_node, node_t* count, node_t* severity, const double* beliefs, double c0,
                            _bx_table_structure*& total) noexcept
{
    for (size_t k = 0; k < count->discrete.number_of_states; ++k) {
        if (!(beliefs[k] > 0.0)) continue;
        double q = 0.0;
        if (bx_error_t result = impact_probability(count, k, beliefs[k], c0, &q)) return result;
        double* d = nullptr;
        size_t length = 0;
        if (bx_error_t result = count_distribution(count, k, q, &d, &length)) return result;
        _bx_table_structure* table = compute_convolution(total_node, d, length, severity);
        _bx_free(d);
        if (!table) return static_cast<bx_error_t>(_bx_error_code);
        mix_into(total, table, beliefs[k]);
    }
    return bx_error_none;
}

bool total_impact_arguments_are_valid(const node_t* total_node, const node_t* count, const node_t* impact,
                                      const node_t* severity) noexcept
{
    if (!is_wellformed_interval_node(total_node) || !is_wellformed_interval_node(severity) || !count ||
        !is_boolean(impact))
        return false;
    if (impact->home != count->home || severity->home != count->home || !is_event_count_node(count)) return false;
    const double* y = total_node->discrete.state_values;
    const double first = y[0], last = y[total_node->discrete.number_of_states];
    if (!(last >= DBL_MAX)) return false;
    return severity->discrete.state_values[0] < 0.0 ? first <= -DBL_MAX : first <= 0.0;
}

// The number of events of a drawn count value: the value rounded to the
// nearest integer; a value that rounds below zero (or is not a number)
// gives no events, one beyond the counter's range the largest count.
uint64_t number_of_events(double value) noexcept
{
    const double events = std::trunc(value + 0.5);
    if (!(events > 0.0)) return 0;
    if (events >= 0x1p64) return UINT64_MAX;
    return static_cast<uint64_t>(events);
}

// The sum of the impacts of the impactful events among `events` draws.
bx_error_t draw_total(_bx_domain_structure* domain, node_t* impact, node_t* severity, uint64_t events,
                      double* total) noexcept
{
    *total = 0.0;
    for (uint64_t e = 0; e < events; ++e) {
        if (bx_error_t result = _bx_domain_simulate(domain)) return result;
        if (impact->discrete.sampled_state > 0) *total += get_sampled_value(severity);
    }
    return bx_error_none;
}

// Draws the count of each entry from the propagated domain: the state
// index of a discrete count, the value of a continuous one.
bx_error_t draw_counts(_bx_domain_structure* domain, node_t* count, double* result, unsigned char* marks,
                       size_t n) noexcept
{
    if (bx_error_t error = propagate_sum_normal(domain)) return error;
    for (size_t i = 0; i < n; ++i) {
        if (bx_error_t error = _bx_domain_simulate(domain)) return error;
        result[i] = count->kind == bx_node_kind_continuous ? count->continuous.sampled_value
                                                            : static_cast<double>(count->discrete.sampled_state);
        marks[i] = 1;
    }
    return bx_error_none;
}

// Each count state that was drawn is selected in turn; the entries that drew
// it get their totals. States nobody drew are not selected (they may be
// impossible).
bx_error_t totals_for_discrete_count(_bx_domain_structure* domain, node_t* count, node_t* impact, node_t* severity,
                                     double* result, unsigned char* marks, size_t n) noexcept
{
    for (size_t s = 0; s < count->discrete.number_of_states; ++s) {
        const double state = static_cast<double>(s);
        bool drawn = false;
        for (size_t i = 0; i < n && !drawn; ++i) drawn = marks[i] && result[i] == state;
        if (!drawn) continue;
        _bx_node_select_state(count, s);
        if (bx_error_t error = propagate_sum_normal(domain)) return error;
        for (size_t i = 0; i < n; ++i) {
            if (!marks[i] || result[i] != state) continue;
            const uint64_t events = number_of_events(sample_value_from_state(count, s));
            double total = 0.0;
            if (bx_error_t error = draw_total(domain, impact, severity, events, &total)) return error;
            result[i] = total;
            marks[i] = 0;
        }
    }
    return bx_error_none;
}

bx_error_t totals_for_continuous_count(_bx_domain_structure* domain, node_t* count, node_t* impact,
                                       node_t* severity, double* result, size_t n) noexcept
{
    for (size_t i = 0; i < n; ++i) {
        _bx_node_enter_value(count, result[i]);
        if (bx_error_t error = propagate_sum_normal(domain)) return error;
        if (bx_error_t error = draw_total(domain, impact, severity, number_of_events(result[i]), &result[i]))
            return error;
    }
    return bx_error_none;
}

bool convolution_arguments_are_valid(const _bx_domain_structure* domain, const node_t* count, const node_t* impact,
                                     const node_t* severity, size_t n) noexcept
{
    return domain && is_numeric(count) && count->home == domain && is_boolean(impact) && impact->home == domain &&
           is_numeric(severity) && severity != count && severity->home == domain && n > 0 &&
           !_bx_node_evidence_is_entered(count);
}

}  // namespace

BX_API bx_table_t bx_node_get_convolution(bx_node_t target, bx_node_t count, bx_node_t severity)
{
    BX_REQUIRE(is_wellformed_interval_node(target), nullptr);
    BX_REQUIRE(is_wellformed_interval_node(severity), nullptr);
    BX_REQUIRE(is_count_node(count), nullptr);
    if (!count->home->compiled || !severity->home->compiled) return _bx_fail(bx_error_not_compiled, nullptr);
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

BX_API bx_table_t bx_node_get_total_impact(bx_node_t total_node, bx_node_t count, bx_node_t impact,
                                           bx_node_t severity)
{
    BX_REQUIRE(total_impact_arguments_are_valid(total_node, count, impact, severity), nullptr);
    BX_REQUIRE(!_bx_node_evidence_is_entered(count) && !_bx_node_evidence_is_entered(impact), nullptr);
    _bx_domain_structure* domain = count->home;
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, nullptr);
    return bx::detail::call<bx_table_t>(nullptr, [&]() -> bx_table_t {
        if (bx_error_t result = propagate_sum_normal(domain)) return _bx_fail(result, nullptr);
        const double c0 = bx_domain_get_normalization_constant(domain);
        if (c0 < 0) return nullptr;
        const size_t states = count->discrete.number_of_states;
        auto* beliefs = _bx_allocate_array<double>(states);
        if (!beliefs) return nullptr;
        for (size_t k = 0; k < states; ++k) beliefs[k] = static_cast<double>(count->belief_table->data[k]);
        bx_error_t result = _bx_node_ensure_entered_findings(count);
        if (!result) result = _bx_node_ensure_entered_findings(impact);
        _bx_table_structure* total = nullptr;
        if (!result) {
            _bx_node_select_state(impact, 1);
            result = mix_total_impact(total_node, count, severity, beliefs, c0, total);
        }
        _bx_free(beliefs);
        // The findings entered here are taken out and the client's evidence
        // propagated again, on success and on failure.
        _bx_node_retract_findings(count);
        _bx_node_retract_findings(impact);
        const bx_error_t restored = propagate_sum_normal(domain);
        if (!result) result = restored;
        if (result) {
            _bx_free_table(total);
            return _bx_fail(result, nullptr);
        }
        _bx_set_error(bx_error_none);
        return total;
    });
}

BX_API double* bx_domain_get_convolution(bx_domain_t domain, bx_node_t count, bx_node_t impact, bx_node_t severity,
                                         size_t n)
{
    BX_REQUIRE(convolution_arguments_are_valid(domain, count, impact, severity, n), nullptr);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, nullptr);
    return bx::detail::call<double*>(nullptr, [&]() -> double* {
        auto* result = _bx_allocate_array<double>(n);
        if (!result) return nullptr;
        auto* marks = _bx_allocate_zeroed<unsigned char>(n);
        if (!marks) return _bx_free(result), nullptr;
        bx_error_t error = bx_error_none;
        if (count->kind == bx_node_kind_discrete) error = _bx_node_ensure_entered_findings(count);
        if (!error) error = draw_counts(domain, count, result, marks, n);
        if (!error)
            error = count->kind == bx_node_kind_discrete
                        ? totals_for_discrete_count(domain, count, impact, severity, result, marks, n)
                        : totals_for_continuous_count(domain, count, impact, severity, result, n);
        _bx_free(marks);
        _bx_node_retract_findings(count);
        const bx_error_t restored = propagate_sum_normal(domain);
        if (!error) error = restored;
        if (error) {
            _bx_free(result);
            return _bx_fail(error, nullptr);
        }
        _bx_set_error(bx_error_none);
        return result;
    });
}

#endif  // BX_JAVA_BUILD
