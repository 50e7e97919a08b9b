// distribution.cpp: the probabilities of the states of a discrete node for
// one configuration of its parents, from the expression of its model: a
// label, truth value or number selects one state; a standard distribution is
// spread over the states (exactly for numbered nodes, by interval
// probabilities for interval nodes, optionally truncated); interval parents
// are sampled and the probabilities averaged. Also the checks of state
// values and state ranges that table generation runs.
#include "expressions/expressions.h"
#include "files/files.h"

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

using expr_t = _bx_expr_structure;
using node_t = _bx_node_structure;

// The names table starts at bx_operator_Normal, so the code must be one whose name the table
// holds; in this file every caller passes the code of a distribution.
const char* operator_name(bx_operator_t operator_code) noexcept
{
    return _bx_operator_names[operator_code - bx_operator_Normal];
}

// When a is NaN or the values are equal, the comparison fails and b is returned; the callers pass
// the support bound first and the truncation bound second.
double larger(double a, double b) noexcept
{
    return a > b ? a : b;
}

// Like larger, a NaN in a or a tie yields b.
double smaller(double a, double b) noexcept
{
    return a < b ? a : b;
}

// The result block of one configuration: probabilities, least and greatest
// values, n entries each.
struct result_block {
    // The three pointers all point into one caller-owned block of 3 * n doubles, and the struct
    // owns none of them.
    double* probability;
    double* least;
    double* greatest;
    // The number of states; each array holds n entries.
    size_t n;

    // Lays the three arrays end to end: for 3 states, least starts at block + 3 and greatest at
    // block + 6.
    result_block(double* block, size_t state_count) noexcept
        : probability(block), least(block + state_count), greatest(block + 2 * state_count), n(state_count)
    {
    }

    // The same probabilities in all three arrays: a computation at one point.
    void set(size_t state, double p) noexcept { probability[state] = least[state] = greatest[state] = p; }

    // Puts all the mass on one state in all three arrays: selecting state 2 of 4 writes 0, 0, 1,
    // 0.
    void select(size_t state) noexcept
    {
        for (size_t i = 0; i < n; ++i) set(i, i == state ? 1.0 : 0.0);
    }

    // Adds the probabilities of another point and widens the ranges.
    void accumulate(const result_block& other) noexcept
    {
        // Probabilities are summed here and divided later by walk; least and greatest keep the
        // minimum and maximum seen over the points. A NaN in the other block fails both
        // comparisons and leaves the range as it was.
        for (size_t i = 0; i < n; ++i) {
            probability[i] += other.probability[i];
            if (other.least[i] < least[i]) least[i] = other.least[i];
            if (other.greatest[i] > greatest[i]) greatest[i] = other.greatest[i];
        }
    }
};

// What one distribution row needs of the child.
struct child_context {
    // The child node, whose state values bound() reads through _bx_node_get_state_value and not
    // through the bounds pointer.
    node_t* node;
    const double* bounds;   // the state values: n + 1 bounds or n values; NULL when absent
    // The number of states, which is also the length of each array in result.
    size_t n;
    // Selects the branch in distribute and which distributions spread accepts.
    bx_node_subtype_t subtype;
    // distribute starts them at -DBL_MAX and DBL_MAX, meaning no truncation, and the expression
    // evaluators may narrow them.
    double low, high;       // truncation bounds
    result_block result;

    // True as soon as either bound was moved inward from its sentinel.
    bool truncated() const noexcept { return low > -DBL_MAX || high < DBL_MAX; }
    // For an interval node, i runs from 0 to n, so bound(i) and bound(i + 1) enclose state i.
    double bound(size_t i) const noexcept { return _bx_node_get_state_value(node, i); }
    _bx_domain_structure* home() const noexcept { return node->home; }
};

// Writes a message that names the node (the prefix's %s, then the rest
// with its arguments) and fails with the code: io when the write fails, the
// name's error when it cannot be made.
bx_error_t fail_naming(node_t* node, bx_error_t code, const char* prefix, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));

// Unlike fail_with_message, this writes only when the domain has a log file; without one it just
// sets the code.
bx_error_t fail_naming(node_t* node, bx_error_t code, const char* prefix, const char* format, ...) noexcept
{
    _bx_domain_structure* home = node->home;
    if (home->log_file) {
        const char* name = bx_node_get_name(node);
        // A name that cannot be made returns the error already recorded, without setting code.
        if (!name) return static_cast<bx_error_t>(_bx_error_code);
        // The prefix is formatted with the name alone, and the rest of the message follows with
        // the caller's arguments.
        if (bx_error_t r = _bx_domain_log(home, prefix, name)) return r;
        va_list arguments;
        va_start(arguments, format);
        const bx_error_t written = _bx_domain_log_list(home, format, arguments);
        va_end(arguments);
        // A failed write replaces code as the result.
        if (written) return written;
    }
    return _bx_set_error(code);
}

// A message about the distribution and the code.
bx_error_t fail_with_message(const child_context& child, bx_error_t code, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// Names no node and leaves any check of the log file to _bx_domain_log_list.
bx_error_t fail_with_message(const child_context& child, bx_error_t code, const char* format, ...) noexcept
{
    va_list arguments;
    va_start(arguments, format);
    const bx_error_t written = _bx_domain_log_list(child.home(), format, arguments);
    va_end(arguments);
    // A failed write returns its own error instead of code.
    return written ? written : _bx_set_error(code);
}

// The error of an interval function that failed: the code its ratio set.
bx_error_t failed_computation() noexcept
{
    // The interval functions report failure by a negative result and leave their reason in
    // _bx_error_code; a zero code becomes bx_error_computation_failed.
    const int code = _bx_error_code;
    return _bx_set_error(code ? static_cast<bx_error_t>(code) : bx_error_computation_failed);
}

// Evaluates the operands of a distribution from the first, in order.
bx_error_t evaluate_operands(const expr_t* distribution, double* values, size_t count) noexcept
{
    // Stops at the first failing operand and leaves the later entries of values unset; values must
    // hold count entries.
    for (size_t i = 0; i < count; ++i)
        if (bx_error_t r = _bx_eval_numeric_expr(distribution->value.operands[i], &values[i])) return r;
    return bx_error_none;
}

size_t operand_count(const expr_t* distribution) noexcept
{
    // Used to tell optional operands apart, such as the offset of LogNormal or the interval of
    // Beta.
    return _bx_expr_list_length(distribution->value.operands);
}

// ---------------------------------------------------------------------------
// Continuous distributions on interval nodes

// The parameters of a continuous distribution, checked, with the range its
// support gives and its interval function.
struct continuous_family {
    // Meaning by family: Normal mean and variance; LogNormal, Gamma and Weibull their two
    // parameters; Exponential one; Uniform the ends; Triangular a, m, b; Beta and PERT two shapes
    // and the interval.
    double parameter[4];
    // Set only for LogNormal, Gamma, Exponential and Weibull, from their optional last operand; it
    // is 0 otherwise.
    double offset;          // subtracted from finite arguments of the function
    // The support clipped to the truncation range; _bx_check_state_range requires the first bound
    // at or below from and the last at or above to.
    double from, to;        // the range that the state bounds must cover
    // Set for Beta, Gamma and PERT, whose negative results spread_continuous turns into errors.
    bool may_fail;          // the interval function can fail (negative result)

    // Gives the mass of the distribution between a and b. The result is -1 for operators without
    // an interval function.
    double interval(bx_operator_t operator_code, double a, double b) const noexcept
    {
        const double* q = parameter;
        // Only finite arguments are shifted, so the ±DBL_MAX sentinels stay unbounded: with offset
        // 2, an argument of 5 becomes 3, while -DBL_MAX stays as it is.
        auto shift = [&](double x) { return x > -DBL_MAX && x < DBL_MAX ? x - offset : x; };
        a = shift(a);
        b = shift(b);
        // Every enumerator is listed, so adding an operator means placing it here, in
        // read_continuous_family, in spread_counting and in spread.
        switch (operator_code) {
        case bx_operator_Normal: return _bx_Gauss_cdf(a, b, q[0], q[1]);
        case bx_operator_LogNormal: return _bx_LogNormal_cdf(a, b, q[0], q[1]);
        case bx_operator_Beta:
        case bx_operator_PERT: return _bx_Beta_cdf(a, b, q[0], q[1], q[2], q[3]);
        case bx_operator_Gamma: return _bx_Gamma_cdf(a, b, q[0], q[1]);
        case bx_operator_Exponential: return _bx_Exponential_cdf(a, b, q[0]);
        case bx_operator_Weibull: return _bx_Weibull_cdf(a, b, q[0], q[1]);
        case bx_operator_Uniform: return _bx_Uniform_cdf(a, b, q[0], q[1]);
        case bx_operator_Triangular: return _bx_Triangular_cdf(a, b, q[0], q[1], q[2]);
        // Not a continuous distribution: no interval function.
        case bx_operator_Binomial: case bx_operator_Poisson: case bx_operator_NegativeBinomial:
        case bx_operator_Geometric: case bx_operator_Distribution: case bx_operator_NoisyOR:
        case bx_operator_truncate: case bx_operator_min: case bx_operator_max: case bx_operator_log:
        case bx_operator_log2: case bx_operator_log10: case bx_operator_exp: case bx_operator_sin:
        case bx_operator_cos: case bx_operator_tan: case bx_operator_sinh: case bx_operator_cosh:
        case bx_operator_tanh: case bx_operator_sqrt: case bx_operator_abs: case bx_operator_floor:
        case bx_operator_ceil: case bx_operator_mod: case bx_operator_if: case bx_operator_and:
        case bx_operator_or: case bx_operator_not: case bx_operator_add: case bx_operator_subtract:
        case bx_operator_multiply: case bx_operator_divide: case bx_operator_power: case bx_operator_negate:
        case bx_operator_equals: case bx_operator_less_than: case bx_operator_greater_than:
        case bx_operator_not_equals: case bx_operator_less_than_or_equals:
        case bx_operator_greater_than_or_equals: case bx_operator_number: case bx_operator_label:
        case bx_operator_node: case bx_operator_boolean: case bx_operator_error:
            return -1.0;
        }
        // Reached only for a value outside the enumerators.
        return -1.0;
    }
};

// Evaluates and checks the parameters of a continuous distribution (the
// messages of its row) and sets its range.
bx_error_t read_continuous_family(const expr_t* distribution, const child_context& child,
                                  continuous_family* family) noexcept
{
    // The parameters go into family->parameter and each check is written negated, so NaN fails it
    // too: !(q[1] > 0) rejects NaN as well as zero.
    const bx_operator_t code = distribution->operator_code;
    const size_t count = operand_count(distribution);
    double* q = family->parameter;
    // The defaults that families without an offset operand or a failing function keep.
    family->offset = 0;
    family->may_fail = false;
    const double low = child.low, high = child.high;
    // Reads operand i into the offset only when the expression has that many operands, so a
    // missing operand leaves the offset at 0.
    auto offset_from_operand = [&](size_t i) -> bx_error_t {
        if (count <= i) return bx_error_none;
        return _bx_eval_numeric_expr(distribution->value.operands[i], &family->offset);
    };
    switch (code) {
    case bx_operator_Normal:
        if (bx_error_t r = evaluate_operands(distribution, q, 2)) return r;
        if (!(q[1] > 0))
            return fail_with_message(child, bx_error_inappropriate_arguments,
                                     "Variance for a Normal distribution must be positive (observed: %g)\n", q[1]);
        // The Normal support is the whole line, so only the truncation range limits it.
        family->from = low;
        family->to = high;
        return bx_error_none;
    case bx_operator_LogNormal:
        if (bx_error_t r = evaluate_operands(distribution, q, 2)) return r;
        if (!(q[1] > 0))
            return fail_with_message(
                child, bx_error_inappropriate_arguments,
                "The variance parameter of a LogNormal distribution must be positive (observed: %g)\n", q[1]);
        if (bx_error_t r = offset_from_operand(2)) return r;
        // The support starts at the offset: with offset 3 and no truncation, from is 3 and to is
        // DBL_MAX.
        family->from = larger(family->offset, low);
        family->to = high;
        return bx_error_none;
    case bx_operator_Beta:
        // Beta defaults to the interval [0, 1]; with four operands evaluate_operands overwrites
        // both, and with three only q[2].
        q[2] = 0;
        q[3] = 1;
        if (bx_error_t r = evaluate_operands(distribution, q, count)) return r;
        if (!(q[0] > 0) || !(q[1] > 0))
            return fail_with_message(child, bx_error_inappropriate_arguments,
                                     "Beta distribution (shape) parameters must be positive (observed: %g and %g)\n",
                                     q[0], q[1]);
        // The interval is checked only when both ends were given.
        if (count == 4 && !(q[2] < q[3]))
            return fail_with_message(child, bx_error_inappropriate_arguments,
                                     "Beta distribution: interval must have positive length (observed: [%g, %g])\n",
                                     q[2], q[3]);
        family->from = larger(q[2], low);
        family->to = smaller(q[3], high);
        family->may_fail = true;
        return bx_error_none;
    case bx_operator_Gamma:
        if (bx_error_t r = evaluate_operands(distribution, q, 2)) return r;
        if (!(q[0] > 0) || !(q[1] > 0))
            return fail_with_message(
                child, bx_error_inappropriate_arguments,
                "Gamma distribution parameters must be positive (observed: shape = %g, scale = %g)\n", q[0], q[1]);
        if (bx_error_t r = offset_from_operand(2)) return r;
        family->from = larger(family->offset, low);
        family->to = high;
        family->may_fail = true;
        return bx_error_none;
    case bx_operator_Exponential:
        if (bx_error_t r = evaluate_operands(distribution, q, 1)) return r;
        if (!(q[0] > 0))
            return fail_with_message(child, bx_error_inappropriate_arguments,
                                     "Exponential distribution parameter must be positive (observed: %g)\n", q[0]);
        if (bx_error_t r = offset_from_operand(1)) return r;
        family->from = larger(family->offset, low);
        family->to = high;
        return bx_error_none;
    case bx_operator_Weibull:
        if (bx_error_t r = evaluate_operands(distribution, q, 2)) return r;
        if (!(q[0] > 0) || !(q[1] > 0))
            return fail_with_message(child, bx_error_inappropriate_arguments,
                                     "Weibull distribution parameters must be positive (observed: a = %g, b = %g)\n",
                                     q[0], q[1]);
        if (bx_error_t r = offset_from_operand(2)) return r;
        family->from = larger(family->offset, low);
        family->to = high;
        return bx_error_none;
    case bx_operator_Uniform:
        if (bx_error_t r = evaluate_operands(distribution, q, 2)) return r;
        if (!(q[0] < q[1]))
            return fail_with_message(
                child, bx_error_inappropriate_arguments,
                "Uniform distribution: interval must have positive length (observed: [%g, %g])\n", q[0], q[1]);
        family->from = larger(q[0], low);
        family->to = smaller(q[1], high);
        return bx_error_none;
    case bx_operator_Triangular:
        if (bx_error_t r = evaluate_operands(distribution, q, 3)) return r;
        if (!(q[0] <= q[1] && q[1] <= q[2] && q[0] < q[2]))
            return fail_with_message(child, bx_error_inappropriate_arguments,
                                     "Triangular distribution parameters must obey a <= m <= b and a < b "
                                     "(observed: a = %g, m = %g, b = %g)\n",
                                     q[0], q[1], q[2]);
        family->from = larger(q[0], low);
        family->to = smaller(q[2], high);
        return bx_error_none;
    case bx_operator_PERT: {
        // The weight defaults to 4 unless a fourth operand is given.
        double a_m_b[3], weight = 4;
        if (bx_error_t r = evaluate_operands(distribution, a_m_b, 3)) return r;
        const double a = a_m_b[0], m = a_m_b[1], b = a_m_b[2];
        // The strict order also keeps b - a positive for the divisions below.
        if (!(a < m && m < b))
            return fail_with_message(child, bx_error_inappropriate_arguments,
                                     "PERT parameters must obey a < m < b (observed: a = %g, m = %g, b = %g)\n", a,
                                     m, b);
        if (count == 4) {
            if (bx_error_t r = _bx_eval_numeric_expr(distribution->value.operands[3], &weight)) return r;
            if (!(weight > 0))
                return fail_with_message(
                    child, bx_error_inappropriate_arguments,
                    "The fourth parameter of a PERT distribution must be positive (observed: %g)\n", weight);
        }
        // The beta distribution on [a, b] with its mode at m.
        q[0] = 1 + weight * (m - a) / (b - a);
        q[1] = 1 + weight * (b - m) / (b - a);
        q[2] = a;
        q[3] = b;
        family->from = larger(a, low);
        family->to = smaller(b, high);
        family->may_fail = true;
        return bx_error_none;
    }
    // Not a continuous distribution.
    case bx_operator_Binomial: case bx_operator_Poisson: case bx_operator_NegativeBinomial:
    case bx_operator_Geometric: case bx_operator_Distribution: case bx_operator_NoisyOR:
    case bx_operator_truncate: case bx_operator_min: case bx_operator_max: case bx_operator_log:
    case bx_operator_log2: case bx_operator_log10: case bx_operator_exp: case bx_operator_sin:
    case bx_operator_cos: case bx_operator_tan: case bx_operator_sinh: case bx_operator_cosh:
    case bx_operator_tanh: case bx_operator_sqrt: case bx_operator_abs: case bx_operator_floor:
    case bx_operator_ceil: case bx_operator_mod: case bx_operator_if: case bx_operator_and:
    case bx_operator_or: case bx_operator_not: case bx_operator_add: case bx_operator_subtract:
    case bx_operator_multiply: case bx_operator_divide: case bx_operator_power: case bx_operator_negate:
    case bx_operator_equals: case bx_operator_less_than: case bx_operator_greater_than:
    case bx_operator_not_equals: case bx_operator_less_than_or_equals:
    case bx_operator_greater_than_or_equals: case bx_operator_number: case bx_operator_label:
    case bx_operator_node: case bx_operator_boolean: case bx_operator_error:
        // Codes that are not continuous get a generic error and no message; spread routes only
        // continuous codes here.
        return _bx_set_error(bx_error_error);
    }
    return _bx_set_error(bx_error_error);
}

// A failed interval function: its error (the Gamma distribution also writes
// a message).
bx_error_t interval_failure(const expr_t* distribution, const continuous_family& family,
                            const child_context& child) noexcept
{
    // Maps a zero code to bx_error_computation_failed, as failed_computation does, so the Gamma
    // message carries the same code as the other families.
    const bx_error_t code = _bx_error_code ? static_cast<bx_error_t>(_bx_error_code) : bx_error_computation_failed;
    if (distribution->operator_code != bx_operator_Gamma) return failed_computation();
    return fail_with_message(child, code, "Computation failed for gamma distribution with parameters: shape = %g, "
                                          "scale = %g\n",
                             family.parameter[0], family.parameter[1]);
}

// Checks the node kind, then the parameters, then that the state range covers the support. It then
// writes the mass of each state, relative to the mass of the truncation range.
bx_error_t spread_continuous(const expr_t* distribution, child_context& child) noexcept
{
    const bx_operator_t code = distribution->operator_code;
    // The continuous families need interval bounds; a numbered child reaches this only for
    // distributions other than Uniform.
    if (child.subtype != bx_node_subtype_interval)
        return fail_with_message(child, bx_error_invalid_expression,
                                 "A %s distribution can only be applied to interval nodes\n", operator_name(code));
    continuous_family family;
    if (bx_error_t r = read_continuous_family(distribution, child, &family)) return r;
    // A range that does not cover the support fails here, before any probability is written.
    if (bx_error_t r = _bx_check_state_range(child.node, child.bounds, child.n, family.from, family.to, code,
                                             child.truncated()))
        return r;

    // The mass inside the truncation range; a NaN mass is no mass.
    const double mass = family.interval(code, child.low, child.high);
    if (family.may_fail && mass < 0) return interval_failure(distribution, family, child);
    // The negated test also rejects NaN, zero, negative and subnormal masses, so the division
    // below stays finite.
    if (!(mass >= DBL_MIN))
        return fail_with_message(child, bx_error_invalid_expression,
                                 "Invalid truncation of the %s distribution (insufficient probability mass)\n",
                                 operator_name(code));
    // Each state's interval is clipped to the truncation range. For Uniform(0, 10) truncated to
    // [2, 8] with bounds 0, 5, 10: the mass is 0.6, and both states get 0.3 / 0.6 = 0.5.
    for (size_t i = 0; i < child.n; ++i) {
        const double p = family.interval(code, larger(child.bound(i), child.low), smaller(child.bound(i + 1), child.high));
        if (family.may_fail && p < 0) return interval_failure(distribution, family, child);
        child.result.set(i, p / mass);
    }
    // Records success, since earlier failing calls may have left an error set.
    return _bx_set_error(bx_error_none);
}

// ---------------------------------------------------------------------------
// Discrete distributions

// The state values of a numbered child are exactly 0, 1, ..., n - 1.
bool values_count_from_zero(const child_context& child) noexcept
{
    // The comparison is exact: values 0, 1, 2 pass, while 1, 2, 3 or 0, 1.5, 2 fail.
    for (size_t i = 0; i < child.n; ++i)
        if (child.bound(i) != static_cast<double>(i)) return false;
    return true;
}

// The bounds of an interval child start at or below 0 and end at infinity.
bool bounds_cover_counts(const child_context& child) noexcept
{
    // Accepts bounds such as -1, 0, 5, DBL_MAX; reading bound(n) relies on an interval node's n +
    // 1 bounds.
    return !(child.bound(0) > 0) && !(child.bound(child.n) < DBL_MAX);
}

bool is_probability(double p) noexcept
{
    // 0 and 1 are accepted as probabilities.
    return !(p < 0) && !(p > 1);
}

// Interval probabilities of a counting distribution for every state, the
// last state's interval ending at last_end; a negative one ends with the
// error its function set.
template <class Interval>
bx_error_t spread_counts(child_context& child, double last_end, Interval interval) noexcept
{
    // State i takes the interval from bound(i) to bound(i + 1), and the last state takes the
    // interval from its lower bound to last_end.
    for (size_t i = 0; i < child.n; ++i) {
        const double p = interval(child.bound(i), i + 1 < child.n ? child.bound(i + 1) : last_end);
        // A negative value is how the interval functions signal failure; the error is taken from
        // the one they left.
        if (p < 0) return failed_computation();
        child.result.set(i, p);
    }
    return _bx_set_error(bx_error_none);
}

// The first operand is the number of trials and the second the probability of success.
bx_error_t spread_binomial(const expr_t* distribution, child_context& child) noexcept
{
    double q[2];
    if (bx_error_t r = evaluate_operands(distribution, q, 2)) return r;
    const double n = q[0], p = q[1];
    // Requires a whole, non-negative number of trials and a success probability from 0 to 1.
    const bool parameters_valid = !(n < 0) && std::floor(n) == n && is_probability(p);
    const size_t s = child.n;
    if (child.subtype == bx_node_subtype_number) {
        // The range checks come before the parameter check, so a child with too few states reports
        // an insufficient range even when the arguments are also bad.
        if (!values_count_from_zero(child)) return _bx_set_error(bx_error_insufficient_state_range);
        // The child needs a state for every outcome from 0 to n: with n = 4 it needs at least 5
        // states.
        if (n > static_cast<double>(s - 1)) return _bx_set_error(bx_error_insufficient_state_range);
        if (!parameters_valid) return _bx_set_error(bx_error_inappropriate_arguments);
        for (size_t k = 0; k < s; ++k) {
            const double kk = static_cast<double>(k);
            // Outcomes beyond n cannot occur.
            if (kk > n) {
                child.result.set(k, 0.0);
                continue;
            }
            double probability = 1;
            // The product of l / (l - k) for l from k + 1 to n is C(n, k): for n = 4 and k = 2 it
            // is 3 / 1 * 4 / 2 = 6.
            for (double l = kk + 1; l <= n; ++l) probability *= l / (l - kk);  // C(n, k)
            // p^k by repeated multiplication, which gives 1 for k = 0 even when p is 0.
            for (size_t j = 0; j < k; ++j) probability *= p;
            // (1 - p)^(n - k); for n = 2 and p = 0.5 the states get 0.25, 0.5 and 0.25.
            for (double j = 0; j < n - kk; ++j) probability *= 1 - p;
            child.result.set(k, probability);
        }
        return _bx_set_error(bx_error_none);
    }
    if (!parameters_valid) return _bx_set_error(bx_error_inappropriate_arguments);
    // The interval bounds must start at or below 0 and reach at least n, so that every outcome
    // falls in some state.
    if (child.bound(0) > 0 || n > child.bound(s)) return _bx_set_error(bx_error_insufficient_state_range);
    // The last state takes the whole upper tail.
    return spread_counts(child, DBL_MAX, [&](double a, double b) { return _bx_Binomial_cdf(a, b, n, p, 1 - p); });
}

bx_error_t spread_poisson(const expr_t* distribution, child_context& child) noexcept
{
    double mean;
    if (bx_error_t r = evaluate_operands(distribution, &mean, 1)) return r;
    // A negative mean is rejected; a mean of 0 puts all the mass on state 0.
    if (mean < 0) return _bx_set_error(bx_error_inappropriate_arguments);
    const size_t s = child.n;
    if (child.subtype == bx_node_subtype_number) {
        if (!values_count_from_zero(child)) return _bx_set_error(bx_error_insufficient_state_range);
        // The recurrence P(k) = P(k - 1) * mean / k starts from P(0) = e^-mean, and the loop stops
        // before the last state.
        double p = std::exp(-mean);
        for (size_t k = 0; k + 1 < s; ++k) {
            if (k > 0) p = p * mean / static_cast<double>(k);
            child.result.set(k, p);
        }
        // The last state takes the whole tail from s - 1 upward, so the row sums to one: with mean
        // 1 and 3 states, 0.368, 0.368 and about 0.264.
        const double tail = _bx_Poisson_cdf(static_cast<double>(s - 1), DBL_MAX, mean);
        if (tail < 0) return failed_computation();
        child.result.set(s - 1, tail);
        return _bx_set_error(bx_error_none);
    }
    if (!bounds_cover_counts(child)) return _bx_set_error(bx_error_insufficient_state_range);
    // The last bound, which bounds_cover_counts checked, closes the last interval.
    return spread_counts(child, child.bound(s), [&](double a, double b) { return _bx_Poisson_cdf(a, b, mean); });
}

// The negative binomial distribution with r successes; the geometric one is
// r = 1 with its own rows for a numbered child.
bx_error_t spread_negative_binomial(child_context& child, double r, double p, bool geometric) noexcept
{
    const size_t s = child.n;
    if (child.subtype == bx_node_subtype_number) {
        if (!values_count_from_zero(child)) return _bx_set_error(bx_error_insufficient_state_range);
        if (geometric) {
            // State k gets p(1 - p)^k, and the last state gets the remaining (1 - p)^(s - 1): with
            // p = 0.5 and 3 states, 0.5, 0.25, 0.25.
            double power = 1;  // (1 - p)^k
            for (size_t k = 0; k + 1 < s; ++k) {
                child.result.set(k, p * power);
                power *= 1 - p;
            }
            child.result.set(s - 1, power);
            return _bx_set_error(bx_error_none);
        }
        // P(0) = p^r, and the p == 0 case gives 0 directly.
        double probability = p == 0 ? 0.0 : std::pow(p, r);
        for (size_t k = 0; k + 1 < s; ++k) {
            // P(k) = P(k - 1) * (1 - p) * (r + k - 1) / k: with r = 2 and p = 0.5, P(0) = 0.25 and
            // P(1) = 0.25 * 0.5 * 2 = 0.25.
            if (k > 0) probability = probability * (1 - p) * (r + static_cast<double>(k) - 1) / static_cast<double>(k);
            child.result.set(k, probability);
        }
        // As for Poisson, the last state takes the tail from s - 1 upward.
        const double tail = _bx_NegativeBinomial_cdf(static_cast<double>(s - 1), DBL_MAX, r, p, 1 - p);
        if (tail < 0) return failed_computation();
        child.result.set(s - 1, tail);
        return _bx_set_error(bx_error_none);
    }
    if (!bounds_cover_counts(child)) return _bx_set_error(bx_error_insufficient_state_range);
    return spread_counts(child, child.bound(s),
                         [&](double a, double b) { return _bx_NegativeBinomial_cdf(a, b, r, p, 1 - p); });
}

// The operands are weights, one per state in order, normalized by their sum.
bx_error_t spread_weights(const expr_t* distribution, child_context& child) noexcept
{
    // Unlike the counting distributions, this works on any kind of child, with the operand count
    // as the only tie to its states.
    if (operand_count(distribution) != child.n)
        return fail_with_message(child, bx_error_invalid_expression,
                                 "The number of arguments of a Distribution expression must match the number "
                                 "of states\n");
    double sum = 0;
    for (size_t i = 0; i < child.n; ++i) {
        double weight;
        if (bx_error_t r = _bx_eval_numeric_expr(distribution->value.operands[i], &weight)) return r;
        if (weight < 0)
            return fail_with_message(child, bx_error_inappropriate_arguments,
                                     "Negative value in Distribution expression (state %s)\n",
                                     _bx_print_size(child.home(), i));
        // The raw weight is stored for now and divided once the sum is known.
        child.result.set(i, weight);
        sum += weight;
    }
    // Weights of 1 and 3 become 0.25 and 0.75; an all-zero row has nothing to normalize.
    if (sum == 0)
        return fail_with_message(child, bx_error_inappropriate_arguments,
                                 "At least one argument of a Distribution expression must be positive\n");
    for (size_t i = 0; i < child.n; ++i) child.result.set(i, child.result.probability[i] / sum);
    return _bx_set_error(bx_error_none);
}

bx_error_t spread_noisy_or(const expr_t* distribution, child_context& child) noexcept
{
    if (child.subtype != bx_node_subtype_boolean)
        return fail_with_message(child, bx_error_invalid_expression,
                                 "A NoisyOR distribution can only be applied to boolean nodes\n");
    // The operands are pairs of condition and probability, and the list ends with a null pointer
    // where a condition would be.
    double q = 1;
    for (expr_t* const* pair = distribution->value.operands; *pair; pair += 2) {
        int condition;
        if (bx_error_t r = _bx_eval_boolean_expr(pair[0], &condition)) return r;
        double probability;
        if (bx_error_t r = _bx_eval_numeric_expr(pair[1], &probability)) return r;
        // Each probability is checked even when its condition is false.
        if (!is_probability(probability)) return _bx_set_error(bx_error_inappropriate_arguments);
        // q is the product of the probabilities whose conditions hold: with conditions true,
        // false, true and probabilities 0.5, 0.9 and 0.2, q is 0.1.
        if (condition) q *= probability;
    }
    // State 0 gets q and state 1 gets 1 - q; with no condition true, state 0 gets 1.
    child.result.set(0, q);
    child.result.set(1, 1 - q);
    return _bx_set_error(bx_error_none);
}

// The four counting distributions, on numbered and interval children only.
bx_error_t spread_counting(const expr_t* distribution, child_context& child) noexcept
{
    const bx_operator_t code = distribution->operator_code;
    if (child.subtype != bx_node_subtype_number && child.subtype != bx_node_subtype_interval) {
        // The names are spelled out here, with a space in Negative Binomial, in place of
        // operator_name.
        const char* name = code == bx_operator_Binomial          ? "Binomial"
                           : code == bx_operator_Poisson         ? "Poisson"
                           : code == bx_operator_NegativeBinomial ? "Negative Binomial"
                                                                 : "Geometric";
        return fail_with_message(child, bx_error_invalid_expression,
                                 "A %s distribution can only be applied to numbered or interval nodes\n", name);
    }
    switch (code) {
    case bx_operator_Binomial: return spread_binomial(distribution, child);
    case bx_operator_Poisson: return spread_poisson(distribution, child);
    case bx_operator_NegativeBinomial: {
        double q[2];
        if (bx_error_t r = evaluate_operands(distribution, q, 2)) return r;
        // The number of successes need only be positive, not whole.
        if (!(q[0] > 0) || !is_probability(q[1])) return _bx_set_error(bx_error_inappropriate_arguments);
        return spread_negative_binomial(child, q[0], q[1], /*geometric=*/false);
    }
    case bx_operator_Geometric: {
        double p;
        if (bx_error_t r = evaluate_operands(distribution, &p, 1)) return r;
        if (!is_probability(p)) return _bx_set_error(bx_error_inappropriate_arguments);
        return spread_negative_binomial(child, 1, p, /*geometric=*/true);
    }
    // Not a counting distribution.
    case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
    case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
    case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Distribution:
    case bx_operator_NoisyOR: case bx_operator_truncate: case bx_operator_min: case bx_operator_max:
    case bx_operator_log: case bx_operator_log2: case bx_operator_log10: case bx_operator_exp:
    case bx_operator_sin: case bx_operator_cos: case bx_operator_tan: case bx_operator_sinh:
    case bx_operator_cosh: case bx_operator_tanh: case bx_operator_sqrt: case bx_operator_abs:
    case bx_operator_floor: case bx_operator_ceil: case bx_operator_mod: case bx_operator_if:
    case bx_operator_and: case bx_operator_or: case bx_operator_not: case bx_operator_add:
    case bx_operator_subtract: case bx_operator_multiply: case bx_operator_divide: case bx_operator_power:
    case bx_operator_negate: case bx_operator_equals: case bx_operator_less_than:
    case bx_operator_greater_than: case bx_operator_not_equals: case bx_operator_less_than_or_equals:
    case bx_operator_greater_than_or_equals: case bx_operator_number: case bx_operator_label:
    case bx_operator_node: case bx_operator_boolean: case bx_operator_error:
        return _bx_set_error(bx_error_error);
    }
    return _bx_set_error(bx_error_error);
}

// Spreads a distribution over the child's states.
bx_error_t spread(const expr_t* distribution, child_context& child) noexcept
{
    const bx_operator_t code = distribution->operator_code;
    switch (code) {
    case bx_operator_Binomial:
    case bx_operator_Poisson:
    case bx_operator_NegativeBinomial:
    case bx_operator_Geometric:
    case bx_operator_Distribution:
    case bx_operator_NoisyOR:
        // Truncation bounds reach this far only for distributions, so for these codes they are
        // rejected before any work.
        if (child.truncated())
            return fail_with_message(child, bx_error_invalid_expression,
                                     "Truncation is not supported for the %s distribution\n", operator_name(code));
        if (code == bx_operator_Distribution) return spread_weights(distribution, child);
        if (code == bx_operator_NoisyOR) return spread_noisy_or(distribution, child);
        return spread_counting(distribution, child);
    case bx_operator_Uniform:
        // On a numbered child, Uniform gives every state 1 / n whatever its value: with 4 states,
        // 0.25 each.
        if (child.subtype == bx_node_subtype_number) {
            if (child.truncated())
                return fail_with_message(child, bx_error_invalid_expression,
                                         "Truncation is not supported for the %s distribution\n",
                                         operator_name(code));
            for (size_t i = 0; i < child.n; ++i) child.result.set(i, 1.0 / static_cast<double>(child.n));
            return _bx_set_error(bx_error_none);
        }
        // Label and boolean children are rejected without a message; any other subtype goes to
        // spread_continuous, which accepts only interval nodes.
        if (child.subtype == bx_node_subtype_label || child.subtype == bx_node_subtype_boolean)
            return _bx_set_error(bx_error_invalid_expression);
        return spread_continuous(distribution, child);
    case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
    case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Triangular:
    case bx_operator_PERT:
        return spread_continuous(distribution, child);
    // Not a distribution.
    case bx_operator_truncate: case bx_operator_min: case bx_operator_max: case bx_operator_log:
    case bx_operator_log2: case bx_operator_log10: case bx_operator_exp: case bx_operator_sin:
    case bx_operator_cos: case bx_operator_tan: case bx_operator_sinh: case bx_operator_cosh:
    case bx_operator_tanh: case bx_operator_sqrt: case bx_operator_abs: case bx_operator_floor:
    case bx_operator_ceil: case bx_operator_mod: case bx_operator_if: case bx_operator_and:
    case bx_operator_or: case bx_operator_not: case bx_operator_add: case bx_operator_subtract:
    case bx_operator_multiply: case bx_operator_divide: case bx_operator_power: case bx_operator_negate:
    case bx_operator_equals: case bx_operator_less_than: case bx_operator_greater_than:
    case bx_operator_not_equals: case bx_operator_less_than_or_equals:
    case bx_operator_greater_than_or_equals: case bx_operator_number: case bx_operator_label:
    case bx_operator_node: case bx_operator_boolean: case bx_operator_error:
        // The evaluators return a distribution only for distribution operators, so reaching this
        // is an internal error.
        return _bx_set_error(bx_error_error);
    }
    return _bx_set_error(bx_error_error);
}

// The child's states for its configuration's expression: a selected state
// or a distribution.
bx_error_t distribute(const expr_t* expression, node_t* node, double* block, size_t n) noexcept
{
    // The child starts untruncated; the evaluators below get pointers to low and high.
    child_context child{node, node->discrete.state_values, n, node->discrete.subtype, -DBL_MAX, DBL_MAX,
                        result_block(block, n)};
    // Stays null unless the expression is a distribution; each case breaks to spread only when it
    // is set.
    const expr_t* distribution = nullptr;
    switch (child.subtype) {
    case bx_node_subtype_label: {
        const char* label = nullptr;
        if (bx_error_t r = _bx_eval_distribution_or_label_expr(expression, &label, &distribution, &child.low,
                                                                &child.high))
            return r;
        if (distribution) break;
        // A negative index means the label names no state, or more than one, as the message says.
        const ptrdiff_t state = _bx_node_get_state_index(node, label);
        if (state < 0)
            return fail_naming(node, bx_error_invalid_expression, "Node %s",
                               " does not have a (unique) state labeled `%s'\n", label);
        child.result.select(static_cast<size_t>(state));
        return _bx_set_error(bx_error_none);
    }
    case bx_node_subtype_boolean: {
        int truth = 0;
        if (bx_error_t r = _bx_eval_distribution_or_boolean_expr(expression, &truth, &distribution, &child.low,
                                                                  &child.high))
            return r;
        if (distribution) break;
        // False selects state 0 and true selects state 1.
        child.result.select(truth ? 1 : 0);
        return _bx_set_error(bx_error_none);
    }
    case bx_node_subtype_number:
    case bx_node_subtype_interval: {
        double value = 0;
        if (bx_error_t r = _bx_eval_distribution_or_numeric_expr(expression, &value, &distribution, &child.low,
                                                                  &child.high))
            return r;
        if (distribution) break;
        // A negative index means no state matches the value: for a numbered node no state has that
        // value, and for an interval node the value is out of bounds.
        const ptrdiff_t state = _bx_node_state_value_to_state_index(node, value);
        if (state < 0) {
            if (child.subtype == bx_node_subtype_number)
                return fail_naming(node, bx_error_invalid_expression, "Node %s", " does not have a state with value %g\n",
                                   value);
            return fail_naming(node, bx_error_invalid_expression, "Value for node %s", " is out of bounds: %g\n", value);
        }
        child.result.select(static_cast<size_t>(state));
        return _bx_set_error(bx_error_none);
    }
    // The last statement is reached only through a break with a distribution set.
    case bx_node_subtype_error: return _bx_set_error(bx_error_error);
    }
    return spread(distribution, child);
}

// The walk over the table nodes: parents set up (interval parents sampled
// into the blocks that follow), the child last.
bx_error_t walk(const expr_t* expression, node_t* const* nodes, double* block, size_t n, size_t samples) noexcept
{
    // nodes is null-terminated, with the parents first and the child last; each call handles the
    // first node and recurses on the rest.
    node_t* node = nodes[0];
    if (!nodes[1]) return distribute(expression, node, block, n);
    // A non-discrete node is neither numbered nor interval and passes through unchanged.
    const bool numbered = _bx_is_discrete(node) && node->discrete.subtype == bx_node_subtype_number;
    const bool interval = _bx_is_discrete(node) && node->discrete.subtype == bx_node_subtype_interval;
    // A numbered parent gives the expression the value of the state it is in for this
    // configuration.
    if (numbered)
        node->evaluation_value = _bx_node_get_state_value(node, static_cast<size_t>(node->evaluation_state));
    if (!interval) return walk(expression, nodes + 1, block, n, samples);

    // An interval parent is evaluated at several points, and the rows for those points are
    // averaged.
    const _bx_sample_points points = _bx_sample_points_of(node, samples);
    // The first point writes straight into the caller's block, which then holds the running sum.
    node->evaluation_value = _bx_sample_point(points, 0);
    if (bx_error_t r = walk(expression, nodes + 1, block, n, samples)) return r;
    if (points.count == 1) return bx_error_none;
    // Later points go into the 3 * n doubles after the block, and nested interval parents go
    // further on, so the block needs 3 * n doubles for the child plus 3 * n for each interval
    // parent.
    result_block sum(block, n), point(block + 3 * n, n);
    for (size_t k = 1; k < points.count; ++k) {
        node->evaluation_value = _bx_sample_point(points, k);
        if (bx_error_t r = walk(expression, nodes + 1, point.probability, n, samples)) return r;
        // A failure at any point ends the walk with the block partly summed.
        sum.accumulate(point);
    }
    // Only the probabilities are averaged; least and greatest stay the extremes over the points.
    // Points giving 0.2 and 0.4 end with 0.3, least 0.2 and greatest 0.4.
    for (size_t i = 0; i < n; ++i) sum.probability[i] /= static_cast<double>(points.count);
    return bx_error_none;
}

}  // namespace

bx_error_t _bx_compute_distribution(const _bx_expr_structure* expression, _bx_node_structure* const* nodes,
                                    double* block, size_t n, size_t samples) noexcept
{
    // Fills block with the child's row for the parent configuration already set in the nodes'
    // evaluation states.
    return walk(expression, nodes, block, n, samples);
}

bx_error_t _bx_check_state_range(_bx_node_structure* node, const double* bounds, size_t n, double from, double to,
                                 bx_operator_t operator_code, int truncated) noexcept
{
    // The range passes when the first bound is at or below from and the last bound is at or above
    // to.
    if (!(bounds[0] > from) && !(bounds[n] < to)) return bx_error_none;
    if (node->home->log_file) {
        const char* name = bx_node_get_name(node);
        if (!name) return static_cast<bx_error_t>(_bx_error_code);
        char range[96];
        // A -DBL_MAX lower end prints as "(-inf, ", and a DBL_MAX upper end as "inf)": from 2 and
        // to DBL_MAX give "[2, inf)".
        int length = from > -DBL_MAX ? std::snprintf(range, sizeof range, "[%g, ", from)
                                     : std::snprintf(range, sizeof range, "(-inf, ");
        // Appends after the opening part, within the remaining room of the 96-byte buffer.
        std::snprintf(range + length, sizeof range - static_cast<size_t>(length), to < DBL_MAX ? "%g]" : "inf)", to);
        if (bx_error_t r = _bx_domain_log(node->home, "Node %s: State range must include %s for %s%s distribution\n",
                                         name, range, truncated ? "truncated " : "", operator_name(operator_code)))
            return r;
    }
    // The code is set whether or not a message was written.
    return _bx_set_error(bx_error_insufficient_state_range);
}

bx_error_t _bx_check_state_values(_bx_node_structure* node) noexcept
{
    // Only numbered and interval nodes are checked, since only they are read by value here.
    if (!_bx_is_discrete(node)) return bx_error_none;
    const bx_node_subtype_t subtype = node->discrete.subtype;
    if (subtype != bx_node_subtype_number && subtype != bx_node_subtype_interval) return bx_error_none;
    // The values must exist and be increasing; _bx_check_state_range and spread_counts compare the
    // first and last bounds on that assumption.
    if (node->discrete.state_values && _bx_node_state_values_are_increasing(node)) return bx_error_none;
    if (node->home->log_file) {
        const char* name = bx_node_get_name(node);
        if (!name) return static_cast<bx_error_t>(_bx_error_code);
        if (bx_error_t r = _bx_domain_log(node->home, "The state values of node %s do not form an increasing sequence.\n",
                                         name))
            return r;
    }
    // As in _bx_check_state_range, the message depends on a log file but the error does not.
    return _bx_set_error(bx_error_invalid_state_values);
}
