// evaluate.cpp: evaluation of strictly typed expressions for one
// configuration of the nodes they name: to labels, truth values and numbers,
// to the distribution that conditionals and truncations lead to (with the
// truncation bounds met on the way), and the evaluation of a number over
// sample points of the intervals of interval nodes.
#include "expressions/expressions.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

using expr_t = _bx_expr_structure;

const expr_t* operand(const expr_t* expression, size_t i) noexcept
{
    return expression->value.operands[i];
}

bx_error_t fail(bx_error_t code) noexcept
{
    return _bx_set_error(code);
}

// The branch of a conditional that its condition chooses, or NULL on failure.
const expr_t* chosen_branch(const expr_t* conditional) noexcept
{
    const int condition = _bx_eval_boolean_expr(operand(conditional, 0));
    if (condition < 0) return nullptr;
    return operand(conditional, condition ? 1 : 2);
}

bool is_numbered(const _bx_node_structure* node) noexcept
{
    return _bx_is_discrete(node) && node->discrete.subtype == bx_node_subtype_number;
}

bool is_interval(const _bx_node_structure* node) noexcept
{
    return _bx_is_discrete(node) && node->discrete.subtype == bx_node_subtype_interval;
}

bool state_is_valid(const _bx_node_structure* node) noexcept
{
    const ptrdiff_t state = node->evaluation_state;
    return state >= 0 && static_cast<size_t>(state) < node->discrete.number_of_states;
}

// x ^ y by the engine's rules: a negative base needs a whole exponent in
// the range of a 32-bit int, and 0 needs a positive exponent.
bx_error_t power(double base, double exponent, double* value) noexcept
{
    if (base > 0) {
        *value = std::pow(base, exponent);
    } else if (base < 0) {
        if (!(std::floor(exponent) == exponent && exponent >= -2147483648.0 && exponent <= 2147483647.0))
            return fail(bx_error_inappropriate_arguments);
        const double magnitude = std::pow(-base, exponent);
        *value = static_cast<long long>(exponent) % 2 != 0 ? -magnitude : magnitude;
    } else if (std::isnan(base)) {
        *value = base;  // NaN stays NaN whatever the exponent
    } else {
        if (!(exponent > 0)) return fail(bx_error_inappropriate_arguments);
        *value = 0;
    }
    return bx_error_none;
}

// The functions of one argument (log to ceil).
bx_error_t apply_function(int operator_code, double x, double* value) noexcept
{
    switch (operator_code) {
    case bx_operator_log:
    case bx_operator_log2:
    case bx_operator_log10:
        if (!(x > 0)) return fail(bx_error_inappropriate_arguments);
        *value = operator_code == bx_operator_log10 ? std::log10(x)
                 : operator_code == bx_operator_log2 ? std::log(x) * 1.4426950408889634
                                                     : std::log(x);
        return bx_error_none;
    case bx_operator_sqrt:
        if (x < 0) return fail(bx_error_inappropriate_arguments);
        *value = std::sqrt(x);
        return bx_error_none;
    case bx_operator_exp: *value = std::exp(x); return bx_error_none;
    case bx_operator_sin: *value = std::sin(x); return bx_error_none;
    case bx_operator_cos: *value = std::cos(x); return bx_error_none;
    case bx_operator_tan: *value = std::tan(x); return bx_error_none;
    case bx_operator_sinh: *value = std::sinh(x); return bx_error_none;
    case bx_operator_cosh: *value = std::cosh(x); return bx_error_none;
    case bx_operator_tanh: *value = std::tanh(x); return bx_error_none;
    case bx_operator_abs: *value = std::fabs(x); return bx_error_none;
    case bx_operator_floor: *value = std::floor(x); return bx_error_none;
    case bx_operator_ceil: *value = std::ceil(x); return bx_error_none;
    default: return fail(bx_error_error);
    }
}

// The operators of two numbers (mod and the arithmetic ones).
bx_error_t apply_binary(int operator_code, double a, double b, double* value) noexcept
{
    switch (operator_code) {
    case bx_operator_mod: {
        if (b == 0) return fail(bx_error_inappropriate_arguments);
        double r = std::fmod(a, b);
        if (r != 0 && a * b < 0) r += b;  // the result takes the divisor's sign
        *value = r;
        return bx_error_none;
    }
    case bx_operator_add: *value = a + b; return bx_error_none;
    case bx_operator_subtract: *value = a - b; return bx_error_none;
    case bx_operator_multiply: *value = a * b; return bx_error_none;
    case bx_operator_divide:
        if (b == 0) return fail(bx_error_division_by_zero);
        *value = a / b;
        return bx_error_none;
    case bx_operator_power: return power(a, b, value);
    default: return fail(bx_error_error);
    }
}

// 1, 0 or -1 for the comparison of two numbers.
int compare_numbers(int operator_code, const expr_t* left, const expr_t* right) noexcept
{
    double a, b;
    if (_bx_eval_numeric_expr(left, &a) || _bx_eval_numeric_expr(right, &b)) return -1;
    switch (operator_code) {
    case bx_operator_equals: return a == b;
    case bx_operator_not_equals: return a != b;  // also true when either is NaN
    case bx_operator_less_than: return a < b;
    case bx_operator_greater_than: return a > b;
    case bx_operator_less_than_or_equals: return a <= b;
    case bx_operator_greater_than_or_equals: return a >= b;
    default: return fail(bx_error_error), -1;
    }
}

// "==" and "!=" by the type of the left operand.
int compare_equality(const expr_t* expression) noexcept
{
    const int code = expression->operator_code;
    const expr_t* left = operand(expression, 0);
    const expr_t* right = operand(expression, 1);
    int equal;
    switch (left->type) {
    case bx_expression_type_label: {
        const char* a = _bx_eval_label_expr(left);
        if (!a) return -1;
        const char* b = _bx_eval_label_expr(right);
        if (!b) return -1;
        equal = std::strcmp(a, b) == 0;
        break;
    }
    case bx_expression_type_boolean: {
        const int a = _bx_eval_boolean_expr(left);
        if (a < 0) return -1;
        const int b = _bx_eval_boolean_expr(right);
        if (b < 0) return -1;
        equal = a == b;
        break;
    }
    case bx_expression_type_number: return compare_numbers(code, left, right);
    default: return fail(bx_error_error), -1;
    }
    return code == bx_operator_equals ? equal : !equal;
}

// Evaluation of a value kind for the distribution-or-value evaluators.
struct numeric_kind {
    using value_type = double;
    static constexpr int value_type_code = bx_expression_type_number;
    static constexpr int mixed_type_code = bx_expression_type_distribution_or_number;
    static bx_error_t evaluate(const expr_t* e, double* value) noexcept { return _bx_eval_numeric_expr(e, value); }
};
struct label_kind {
    using value_type = const char*;
    static constexpr int value_type_code = bx_expression_type_label;
    static constexpr int mixed_type_code = bx_expression_type_distribution_or_label;
    static bx_error_t evaluate(const expr_t* e, const char** value) noexcept
    {
        *value = _bx_eval_label_expr(e);
        return *value ? bx_error_none : static_cast<bx_error_t>(_bx_error_code);
    }
};
struct boolean_kind {
    using value_type = int;
    static constexpr int value_type_code = bx_expression_type_boolean;
    static constexpr int mixed_type_code = bx_expression_type_distribution_or_boolean;
    static bx_error_t evaluate(const expr_t* e, int* value) noexcept
    {
        *value = _bx_eval_boolean_expr(e);
        return *value >= 0 ? bx_error_none : static_cast<bx_error_t>(_bx_error_code);
    }
};

template <class Kind>
bx_error_t eval_distribution_or_value(const expr_t* expression, typename Kind::value_type* value,
                                      const expr_t** distribution, double* low, double* high) noexcept
{
    for (;;) {
        const int type = expression->type;
        if (type == bx_expression_type_distribution) {
            *distribution = _bx_eval_distribution_expr(expression, low, high);
            return *distribution ? bx_error_none : static_cast<bx_error_t>(_bx_error_code);
        }
        if (type == Kind::value_type_code) {
            *distribution = nullptr;
            return Kind::evaluate(expression, value);
        }
        // A mixed type comes only from a conditional.
        if (type != Kind::mixed_type_code || expression->operator_code != bx_operator_if)
            return fail(bx_error_error);
        expression = chosen_branch(expression);
        if (!expression) return static_cast<bx_error_t>(_bx_error_code);
    }
}

}  // namespace

_bx_sample_points _bx_sample_points_of(const _bx_node_structure* node, size_t samples) noexcept
{
    const size_t state = static_cast<size_t>(node->evaluation_state);
    const double l = _bx_node_get_state_value(node, state), u = _bx_node_get_state_value(node, state + 1);
    const bool finite_low = l > -DBL_MAX, finite_high = u < DBL_MAX;
    if (finite_low && finite_high) return {l, (u - l) / static_cast<double>(samples), samples};
    // One point inside a half-open interval, near its finite end.
    if (finite_high) return {u > 0 ? u * 0.999 : u < 0 ? u * 1.001 : -1.0, 0, 1};
    if (finite_low) return {l > 0 ? l * 1.001 : l < 0 ? l * 0.999 : 1.0, 0, 1};
    return {0, 0, 1};
}

const char* _bx_eval_label_expr(const _bx_expr_structure* expression) noexcept
{
    for (;;) {
        switch (expression->operator_code) {
        case bx_operator_label: return expression->value.label;
        case bx_operator_node: {
            const _bx_node_structure* node = expression->value.node;
            if (BX_NEVER(!_bx_is_discrete(node) || !state_is_valid(node))) return fail(bx_error_error), nullptr;
            return _bx_node_get_state_label(node, static_cast<size_t>(node->evaluation_state));
        }
        case bx_operator_if:
            expression = chosen_branch(expression);
            if (!expression) return nullptr;
            break;
        default: return fail(bx_error_error), nullptr;
        }
    }
}

int _bx_eval_boolean_expr(const _bx_expr_structure* expression) noexcept
{
    for (;;) {
        const int code = expression->operator_code;
        switch (code) {
        case bx_operator_node: {
            const _bx_node_structure* node = expression->value.node;
            if (BX_NEVER(!_bx_is_discrete(node) || !state_is_valid(node))) return fail(bx_error_error), -1;
            return node->evaluation_state != 0;
        }
        case bx_operator_boolean: return expression->value.boolean;
        case bx_operator_if:
            expression = chosen_branch(expression);
            if (!expression) return -1;
            break;
        case bx_operator_and:
        case bx_operator_or: {
            // "and" is decided by the first false operand, "or" by the first true one.
            const int deciding = code == bx_operator_or;
            for (expr_t* const* e = expression->value.operands; *e; ++e) {
                const int truth = _bx_eval_boolean_expr(*e);
                if (truth < 0) return -1;
                if (truth == deciding) return deciding;
            }
            return !deciding;
        }
        case bx_operator_not: {
            const int truth = _bx_eval_boolean_expr(operand(expression, 0));
            return truth < 0 ? -1 : !truth;
        }
        case bx_operator_equals:
        case bx_operator_not_equals: return compare_equality(expression);
        case bx_operator_less_than:
        case bx_operator_greater_than:
        case bx_operator_less_than_or_equals:
        case bx_operator_greater_than_or_equals:
            return compare_numbers(code, operand(expression, 0), operand(expression, 1));
        default: return fail(bx_error_error), -1;
        }
    }
}

bx_error_t _bx_eval_numeric_expr(const _bx_expr_structure* expression, double* value) noexcept
{
    for (;;) {
        const int code = expression->operator_code;
        switch (code) {
        case bx_operator_number: *value = expression->value.number; return bx_error_none;
        case bx_operator_node: *value = expression->value.node->evaluation_value; return bx_error_none;
        case bx_operator_min:
        case bx_operator_max: {
            double result;
            if (bx_error_t r = _bx_eval_numeric_expr(operand(expression, 0), &result)) return r;
            for (expr_t* const* e = expression->value.operands + 1; *e; ++e) {
                double x;
                if (bx_error_t r = _bx_eval_numeric_expr(*e, &x)) return r;
                if (code == bx_operator_min ? x < result : x > result) result = x;
            }
            *value = result;
            return bx_error_none;
        }
        case bx_operator_if:
            expression = chosen_branch(expression);
            if (!expression) return static_cast<bx_error_t>(_bx_error_code);
            break;
        case bx_operator_negate: {
            double x;
            if (bx_error_t r = _bx_eval_numeric_expr(operand(expression, 0), &x)) return r;
            *value = -x;
            return bx_error_none;
        }
        case bx_operator_mod:
        case bx_operator_add:
        case bx_operator_subtract:
        case bx_operator_multiply:
        case bx_operator_divide:
        case bx_operator_power: {
            double a, b;
            if (bx_error_t r = _bx_eval_numeric_expr(operand(expression, 0), &a)) return r;
            if (bx_error_t r = _bx_eval_numeric_expr(operand(expression, 1), &b)) return r;
            return apply_binary(code, a, b, value);
        }
        default: {
            if (code < bx_operator_log || code > bx_operator_ceil) return fail(bx_error_error);
            double x;
            if (bx_error_t r = _bx_eval_numeric_expr(operand(expression, 0), &x)) return r;
            return apply_function(code, x, value);
        }
        }
    }
}

const _bx_expr_structure* _bx_eval_distribution_expr(const _bx_expr_structure* expression, double* low,
                                                     double* high) noexcept
{
    for (;;) {
        const int code = expression->operator_code;
        if (code == bx_operator_truncate) {
            // (lower, distribution [, upper]) or (distribution, upper).
            const expr_t* first = operand(expression, 0);
            const expr_t* distribution = first;
            const expr_t* upper = operand(expression, 1);
            if (first->type == bx_expression_type_number) {
                double bound;
                if (_bx_eval_numeric_expr(first, &bound)) return nullptr;
                if (bound > *low) *low = bound;
                distribution = operand(expression, 1);
                upper = operand(expression, 2);
            }
            if (upper) {
                double bound;
                if (_bx_eval_numeric_expr(upper, &bound)) return nullptr;
                if (bound < *high) *high = bound;
            }
            expression = distribution;
        } else if (code == bx_operator_if) {
            expression = chosen_branch(expression);
            if (!expression) return nullptr;
        } else if (code >= bx_operator_Normal && code <= bx_operator_NoisyOR) {
            return expression;
        } else {
            return fail(bx_error_error), nullptr;
        }
    }
}

bx_error_t _bx_eval_distribution_or_numeric_expr(const _bx_expr_structure* expression, double* value,
                                                 const _bx_expr_structure** distribution, double* low,
                                                 double* high) noexcept
{
    return eval_distribution_or_value<numeric_kind>(expression, value, distribution, low, high);
}

bx_error_t _bx_eval_distribution_or_label_expr(const _bx_expr_structure* expression, const char** label,
                                               const _bx_expr_structure** distribution, double* low,
                                               double* high) noexcept
{
    return eval_distribution_or_value<label_kind>(expression, label, distribution, low, high);
}

bx_error_t _bx_eval_distribution_or_boolean_expr(const _bx_expr_structure* expression, int* truth,
                                                 const _bx_expr_structure** distribution, double* low,
                                                 double* high) noexcept
{
    return eval_distribution_or_value<boolean_kind>(expression, truth, distribution, low, high);
}

bx_error_t _bx_compute_value(const _bx_expr_structure* expression, _bx_node_structure* const* nodes,
                             double* mean, double* least, double* greatest, size_t samples) noexcept
{
    _bx_node_structure* node = *nodes;
    if (!node) {
        _bx_error_code = bx_error_none;
        double value;
        if (bx_error_t r = _bx_eval_numeric_expr(expression, &value)) return r;
        *mean = *least = *greatest = value;
        return bx_error_none;
    }
    if (is_numbered(node))
        node->evaluation_value = _bx_node_get_state_value(node, static_cast<size_t>(node->evaluation_state));
    if (!is_interval(node)) return _bx_compute_value(expression, nodes + 1, mean, least, greatest, samples);

    const _bx_sample_points points = _bx_sample_points_of(node, samples);
    double sum = 0;
    for (size_t k = 0; k < points.count; ++k) {
        node->evaluation_value = _bx_sample_point(points, k);
        double m, lo, hi;
        if (bx_error_t r = _bx_compute_value(expression, nodes + 1, &m, &lo, &hi, samples)) return r;
        sum += m;
        if (k == 0 || lo < *least) *least = lo;
        if (k == 0 || hi > *greatest) *greatest = hi;
    }
    *mean = sum / static_cast<double>(points.count);
    return bx_error_none;
}
