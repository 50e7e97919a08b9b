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

// Indexes the operand array without a bounds check. The array ends in a null pointer: the and/or
// and min/max loops stop at it, and truncate reads a missing upper bound as null. An index must
// therefore not go past that terminator.
const expr_t* operand(const expr_t* expression, size_t i) noexcept
{
    return expression->value.operands[i];
}

// The branch of a conditional that its condition chooses; 0 or the error code.
bx_error_t choose_branch(const expr_t* conditional, const expr_t** branch) noexcept
{
    // Operand 0 is the condition, operand 1 the branch for true and operand 2 the branch for
    // false. Any nonzero truth picks operand 1. Callers pass their own loop variable as branch and
    // loop on the result, so nested conditionals are followed without recursion.
    int condition;
    // On an error *branch is left as it was, and the caller returns at once.
    if (bx_error_t r = _bx_eval_boolean_expr(operand(conditional, 0), &condition)) return r;
    *branch = operand(conditional, condition ? 1 : 2);
    return bx_error_none;
}

// A discrete node whose states carry numbers; _bx_compute_value copies the current state's number
// into its evaluation value.
bool is_numbered(const _bx_node_structure* node) noexcept
{
    return _bx_is_discrete(node) && node->discrete.subtype == bx_node_subtype_number;
}

// A discrete node whose states are intervals; _bx_compute_value sweeps sample points of the
// current interval.
bool is_interval(const _bx_node_structure* node) noexcept
{
    return _bx_is_discrete(node) && node->discrete.subtype == bx_node_subtype_interval;
}

bool state_is_valid(const _bx_node_structure* node) noexcept
{
    // The state is signed, so a negative value fails this test before the cast. A valid state must
    // index one of the node's states.
    const ptrdiff_t state = node->evaluation_state;
    return state >= 0 && static_cast<size_t>(state) < node->discrete.number_of_states;
}

// x ^ y by the engine's rules: a negative base needs a whole exponent in
// the range of a 32-bit int, and 0 needs a positive exponent.
bx_error_t power(double base, double exponent, double* value) noexcept
{
    // Cases are tested in this order because a NaN base fails both base > 0 and base < 0. Without
    // the isnan branch it would reach the zero branch.
    if (base > 0) {
        *value = std::pow(base, exponent);
    } else if (base < 0) {
        // A NaN or infinite exponent fails this test: floor(NaN) never equals NaN, and infinity is
        // outside the range. Either way the base-negative case reports inappropriate arguments.
        if (!(std::floor(exponent) == exponent && exponent >= -2147483648.0 && exponent <= 2147483647.0))
            return _bx_set_error(bx_error_inappropriate_arguments);
        // Example: base -2 and exponent -3 give magnitude 0.125. -3 % 2 is -1, which is nonzero,
        // so the value is -0.125. Base -2 with exponent 2 gives 4.
        const double magnitude = std::pow(-base, exponent);
        *value = static_cast<long long>(exponent) % 2 != 0 ? -magnitude : magnitude;
    } else if (std::isnan(base)) {
        *value = base;  // NaN stays NaN whatever the exponent
    } else {
        // !(exponent > 0) also rejects a NaN exponent, so 0 to the power 0 is an error here.
        if (!(exponent > 0)) return _bx_set_error(bx_error_inappropriate_arguments);
        *value = 0;
    }
    return bx_error_none;
}

// The functions of one argument (log to ceil); error for another operator.
bx_error_t apply_function(bx_operator_t operator_code, double x, double* value) noexcept
{
    // Called by _bx_eval_numeric_expr after the single operand is evaluated. Errors set the error
    // code through _bx_set_error and return it, leaving *value untouched.
    switch (operator_code) {
    case bx_operator_log:
        // Written as !(x > 0) so that zero, negative numbers and NaN all fail; the same holds for
        // log2 and log10.
        if (!(x > 0)) return _bx_set_error(bx_error_inappropriate_arguments);
        *value = std::log(x);
        return bx_error_none;
    case bx_operator_log2:
        if (!(x > 0)) return _bx_set_error(bx_error_inappropriate_arguments);
        *value = std::log(x) * 1.4426950408889634;
        return bx_error_none;
    case bx_operator_log10:
        if (!(x > 0)) return _bx_set_error(bx_error_inappropriate_arguments);
        *value = std::log10(x);
        return bx_error_none;
    case bx_operator_sqrt:
        // Only negatives fail; a NaN argument passes and std::sqrt returns NaN.
        if (x < 0) return _bx_set_error(bx_error_inappropriate_arguments);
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
    // Not a function of one number.
    case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
    case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
    case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Binomial: case bx_operator_Poisson:
    case bx_operator_NegativeBinomial: case bx_operator_Geometric: case bx_operator_Distribution:
    case bx_operator_NoisyOR: case bx_operator_truncate: case bx_operator_min: case bx_operator_max:
    case bx_operator_mod: case bx_operator_if: case bx_operator_and: case bx_operator_or:
    case bx_operator_not:
    case bx_operator_add: case bx_operator_subtract: case bx_operator_multiply: case bx_operator_divide:
    case bx_operator_power: case bx_operator_negate: case bx_operator_equals: case bx_operator_less_than:
    case bx_operator_greater_than: case bx_operator_not_equals: case bx_operator_less_than_or_equals:
    case bx_operator_greater_than_or_equals: case bx_operator_number: case bx_operator_label:
    case bx_operator_node: case bx_operator_boolean: case bx_operator_error:
        // Every enumerator is named with no default, so compilers that warn on unhandled enum
        // values can flag an operator added later and not placed in a list.
        return _bx_set_error(bx_error_error);
    }
    // Reached only for a code outside the named enumerators.
    return _bx_set_error(bx_error_error);
}

// The operators of two numbers (mod and the arithmetic ones); error for
// another operator.
bx_error_t apply_binary(bx_operator_t operator_code, double a, double b, double* value) noexcept
{
    // Called by _bx_eval_numeric_expr once both operands are evaluated, left first. Errors leave
    // *value untouched.
    switch (operator_code) {
    case bx_operator_mod: {
        // A zero divisor is reported as inappropriate arguments, while divide reports division by
        // zero.
        if (b == 0) return _bx_set_error(bx_error_inappropriate_arguments);
        // std::fmod gives a remainder with the dividend's sign. Example: a = -7, b = 3 gives fmod
        // -1; the signs differ, so r becomes 2. For a = 7, b = -3, fmod 1 becomes -2.
        double r = std::fmod(a, b);
        if (r != 0 && a * b < 0) r += b;  // the result takes the divisor's sign
        *value = r;
        return bx_error_none;
    }
    case bx_operator_add: *value = a + b; return bx_error_none;
    case bx_operator_subtract: *value = a - b; return bx_error_none;
    case bx_operator_multiply: *value = a * b; return bx_error_none;
    case bx_operator_divide:
        // Only an exact zero divisor fails; a NaN divisor passes and the quotient is NaN.
        if (b == 0) return _bx_set_error(bx_error_division_by_zero);
        *value = a / b;
        return bx_error_none;
    case bx_operator_power: return power(a, b, value);
    // Not an operator of two numbers.
    case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
    case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
    case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Binomial: case bx_operator_Poisson:
    case bx_operator_NegativeBinomial: case bx_operator_Geometric: case bx_operator_Distribution:
    case bx_operator_NoisyOR: case bx_operator_truncate: case bx_operator_min: case bx_operator_max:
    case bx_operator_log: case bx_operator_log2: case bx_operator_log10: case bx_operator_exp:
    case bx_operator_sin: case bx_operator_cos: case bx_operator_tan: case bx_operator_sinh:
    case bx_operator_cosh: case bx_operator_tanh: case bx_operator_sqrt: case bx_operator_abs:
    case bx_operator_floor: case bx_operator_ceil: case bx_operator_if: case bx_operator_and:
    case bx_operator_or: case bx_operator_not: case bx_operator_negate: case bx_operator_equals:
    case bx_operator_less_than: case bx_operator_greater_than: case bx_operator_not_equals:
    case bx_operator_less_than_or_equals: case bx_operator_greater_than_or_equals: case bx_operator_number:
    case bx_operator_label: case bx_operator_node: case bx_operator_boolean: case bx_operator_error:
        return _bx_set_error(bx_error_error);
    }
    return _bx_set_error(bx_error_error);
}

// The comparison of two numbers: 0 with *truth 1 or 0, or the error code.
bx_error_t compare_numbers(bx_operator_t operator_code, const expr_t* left, const expr_t* right,
                           int* truth) noexcept
{
    // The left operand is evaluated before the right, and an error in the left means the right is
    // not evaluated. With a NaN operand every test below is false except not-equals.
    double a, b;
    if (bx_error_t r = _bx_eval_numeric_expr(left, &a)) return r;
    if (bx_error_t r = _bx_eval_numeric_expr(right, &b)) return r;
    switch (operator_code) {
    case bx_operator_equals: *truth = a == b; return bx_error_none;
    case bx_operator_not_equals: *truth = a != b; return bx_error_none;  // also true when either is NaN
    case bx_operator_less_than: *truth = a < b; return bx_error_none;
    case bx_operator_greater_than: *truth = a > b; return bx_error_none;
    case bx_operator_less_than_or_equals: *truth = a <= b; return bx_error_none;
    case bx_operator_greater_than_or_equals: *truth = a >= b; return bx_error_none;
    // Not a comparison.
    case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
    case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
    case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Binomial: case bx_operator_Poisson:
    case bx_operator_NegativeBinomial: case bx_operator_Geometric: case bx_operator_Distribution:
    case bx_operator_NoisyOR: case bx_operator_truncate: case bx_operator_min: case bx_operator_max:
    case bx_operator_log: case bx_operator_log2: case bx_operator_log10: case bx_operator_exp:
    case bx_operator_sin: case bx_operator_cos: case bx_operator_tan: case bx_operator_sinh:
    case bx_operator_cosh: case bx_operator_tanh: case bx_operator_sqrt: case bx_operator_abs:
    case bx_operator_floor: case bx_operator_ceil: case bx_operator_mod: case bx_operator_if:
    case bx_operator_and: case bx_operator_or: case bx_operator_not: case bx_operator_add:
    case bx_operator_subtract: case bx_operator_multiply: case bx_operator_divide: case bx_operator_power:
    case bx_operator_negate: case bx_operator_number: case bx_operator_label: case bx_operator_node:
    case bx_operator_boolean: case bx_operator_error:
        return _bx_set_error(bx_error_error);
    }
    return _bx_set_error(bx_error_error);
}

// "==" and "!=" by the type of the left operand: 0 with *truth 1 or 0, or
// the error code.
bx_error_t compare_equality(const expr_t* expression, int* truth) noexcept
{
    // Strict typing gives both operands the type of the left, so the left's type alone picks how
    // they are compared.
    const bx_operator_t code = expression->operator_code;
    const expr_t* left = operand(expression, 0);
    const expr_t* right = operand(expression, 1);
    bool equal = false;
    switch (left->type) {
    // Labels are equal when their characters match, not when their pointers do. Both operands are
    // evaluated before the comparison.
    case bx_expression_type_label: {
        const char *a, *b;
        if (bx_error_t r = _bx_eval_label_expr(left, &a)) return r;
        if (bx_error_t r = _bx_eval_label_expr(right, &b)) return r;
        equal = std::strcmp(a, b) == 0;
        break;
    }
    case bx_expression_type_boolean: {
        int a, b;
        if (bx_error_t r = _bx_eval_boolean_expr(left, &a)) return r;
        if (bx_error_t r = _bx_eval_boolean_expr(right, &b)) return r;
        equal = a == b;
        break;
    }
    // Numbers go through compare_numbers with this operator code, which sets *truth itself, so the
    // inversion after the switch is skipped.
    case bx_expression_type_number: return compare_numbers(code, left, right, truth);
    // Strict typing leaves no other type on an operand of a comparison.
    case bx_expression_type_none:
    case bx_expression_type_undecided_node:
    case bx_expression_type_distribution:
    case bx_expression_type_distribution_or_number:
    case bx_expression_type_distribution_or_label:
    case bx_expression_type_distribution_or_boolean:
    case bx_expression_type_distribution_or_undecided_node:
        return _bx_set_error(bx_error_error);
    }
    *truth = code == bx_operator_equals ? equal : !equal;
    return bx_error_none;
}

// Evaluation of a value kind for the distribution-or-value evaluators.
struct numeric_kind {
    using value_type = double;
    // The type of an expression that evaluates straight to a Kind value through evaluate.
    static constexpr bx_expression_type_t value_type_code = bx_expression_type_number;
    // The type of a conditional whose branches may be a distribution or a Kind value; it is
    // resolved by choosing a branch.
    static constexpr bx_expression_type_t mixed_type_code = bx_expression_type_distribution_or_number;
    static bx_error_t evaluate(const expr_t* e, double* value) noexcept { return _bx_eval_numeric_expr(e, value); }
};
struct label_kind {
    using value_type = const char*;
    static constexpr bx_expression_type_t value_type_code = bx_expression_type_label;
    static constexpr bx_expression_type_t mixed_type_code = bx_expression_type_distribution_or_label;
    static bx_error_t evaluate(const expr_t* e, const char** value) noexcept
    {
        return _bx_eval_label_expr(e, value);
    }
};
struct boolean_kind {
    using value_type = int;
    static constexpr bx_expression_type_t value_type_code = bx_expression_type_boolean;
    static constexpr bx_expression_type_t mixed_type_code = bx_expression_type_distribution_or_boolean;
    static bx_error_t evaluate(const expr_t* e, int* value) noexcept
    {
        return _bx_eval_boolean_expr(e, value);
    }
};

// Either sets *distribution to a distribution expression, with low and high tightened by any
// truncations met, or sets *distribution to null and writes *value. Callers tell the outcome apart
// by the null. low and high are only read and narrowed, so the caller must set them before the
// call.
template <class Kind>
bx_error_t eval_distribution_or_value(const expr_t* expression, typename Kind::value_type* value,
                                      const expr_t** distribution, double* low, double* high) noexcept
{
    // Each pass resolves one conditional, until a distribution or a plain value is reached.
    for (;;) {
        const bx_expression_type_t type = expression->type;
        if (type == bx_expression_type_distribution)
            return _bx_eval_distribution_expr(expression, low, high, distribution);
        if (type == Kind::value_type_code) {
            *distribution = nullptr;
            return Kind::evaluate(expression, value);
        }
        // A mixed type comes only from a conditional.
        if (type != Kind::mixed_type_code || expression->operator_code != bx_operator_if)
            return _bx_set_error(bx_error_error);
        // choose_branch overwrites expression with the chosen branch, and the loop re-examines its
        // type.
        if (bx_error_t r = choose_branch(expression, &expression)) return r;
    }
}

}  // namespace

// The current state must be valid, because the cast does not check it. The values at the state and
// the next index bound the interval.
_bx_sample_points _bx_sample_points_of(const _bx_node_structure* node, size_t samples) noexcept
{
    const size_t state = static_cast<size_t>(node->evaluation_state);
    const double l = _bx_node_get_state_value(node, state), u = _bx_node_get_state_value(node, state + 1);
    // A bound at or beyond ±DBL_MAX, or a NaN bound, counts as unbounded.
    const bool finite_low = l > -DBL_MAX, finite_high = u < DBL_MAX;
    // A bounded interval yields samples points, starting at the lower bound, with a step of the
    // width divided by samples.
    if (finite_low && finite_high) return {l, (u - l) / static_cast<double>(samples), samples};
    // One point inside a half-open interval, near its finite end.
    if (finite_high) return {u > 0 ? u * 0.999 : u < 0 ? u * 1.001 : -1.0, 0, 1};
    // Example: a lower bound of 10 gives the single point 10.01, -10 gives -9.99, and 0 gives 1.
    // The upper-bound case mirrors this, so 10 gives 9.99 and 0 gives -1.
    if (finite_low) return {l > 0 ? l * 1.001 : l < 0 ? l * 0.999 : 1.0, 0, 1};
    // With neither end finite, 0 is the only point.
    return {0, 0, 1};
}

// Only labels, discrete nodes and conditionals yield labels. Each conditional is followed in the
// loop until one of these is reached.
bx_error_t _bx_eval_label_expr(const _bx_expr_structure* expression, const char** label) noexcept
{
    for (;;) {
        switch (expression->operator_code) {
        case bx_operator_label: *label = expression->value.label; return bx_error_none;
        case bx_operator_node: {
            const _bx_node_structure* node = expression->value.node;
            // The node must be discrete and in a valid state; otherwise the generic error is set
            // and returned without writing *label.
            if (BX_NEVER(!_bx_is_discrete(node) || !state_is_valid(node)))
                return _bx_set_error(bx_error_error);
            *label = _bx_node_get_state_label(node, static_cast<size_t>(node->evaluation_state));
            return bx_error_none;
        }
        case bx_operator_if:
            if (bx_error_t r = choose_branch(expression, &expression)) return r;
            break;
        // Not label valued.
        case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
        case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
        case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Binomial:
        case bx_operator_Poisson: case bx_operator_NegativeBinomial: case bx_operator_Geometric:
        case bx_operator_Distribution: case bx_operator_NoisyOR: case bx_operator_truncate:
        case bx_operator_min: case bx_operator_max: case bx_operator_log: case bx_operator_log2:
        case bx_operator_log10: case bx_operator_exp: case bx_operator_sin: case bx_operator_cos:
        case bx_operator_tan: case bx_operator_sinh: case bx_operator_cosh: case bx_operator_tanh:
        case bx_operator_sqrt: case bx_operator_abs: case bx_operator_floor: case bx_operator_ceil:
        case bx_operator_mod: case bx_operator_and: case bx_operator_or: case bx_operator_not:
        case bx_operator_add: case bx_operator_subtract: case bx_operator_multiply: case bx_operator_divide:
        case bx_operator_power: case bx_operator_negate: case bx_operator_equals: case bx_operator_less_than:
        case bx_operator_greater_than: case bx_operator_not_equals: case bx_operator_less_than_or_equals:
        case bx_operator_greater_than_or_equals: case bx_operator_number: case bx_operator_boolean:
        case bx_operator_error:
            return _bx_set_error(bx_error_error);
        }
    }
}

// Nodes, Boolean literals, conditionals, and/or/not and the comparisons yield truth values. Every
// other operator is an error.
bx_error_t _bx_eval_boolean_expr(const _bx_expr_structure* expression, int* truth) noexcept
{
    for (;;) {
        const bx_operator_t code = expression->operator_code;
        switch (code) {
        case bx_operator_node: {
            const _bx_node_structure* node = expression->value.node;
            // A node's state 0 reads as false and any other valid state as true.
            if (BX_NEVER(!_bx_is_discrete(node) || !state_is_valid(node)))
                return _bx_set_error(bx_error_error);
            *truth = node->evaluation_state != 0;
            return bx_error_none;
        }
        case bx_operator_boolean: *truth = expression->value.boolean; return bx_error_none;
        case bx_operator_if:
            if (bx_error_t r = choose_branch(expression, &expression)) return r;
            break;
        // Operands are evaluated in order and the evaluation stops at the deciding one. Example:
        // and(true, false, x) returns false without evaluating x, so an error inside x does not
        // surface.
        case bx_operator_and:
        case bx_operator_or: {
            // "and" is decided by the first false operand, "or" by the first true one.
            const int deciding = code == bx_operator_or;
            // The operand list ends in a null pointer.
            for (expr_t* const* e = expression->value.operands; *e; ++e) {
                int operand_truth;
                if (bx_error_t r = _bx_eval_boolean_expr(*e, &operand_truth)) return r;
                if (operand_truth == deciding) {
                    *truth = deciding;
                    return bx_error_none;
                }
            }
            *truth = !deciding;
            // No deciding operand was found, including for an empty list, so "and" yields true and
            // "or" yields false.
            return bx_error_none;
        }
        case bx_operator_not: {
            int operand_truth;
            if (bx_error_t r = _bx_eval_boolean_expr(operand(expression, 0), &operand_truth)) return r;
            *truth = !operand_truth;
            return bx_error_none;
        }
        case bx_operator_equals:
        case bx_operator_not_equals: return compare_equality(expression, truth);
        case bx_operator_less_than:
        case bx_operator_greater_than:
        case bx_operator_less_than_or_equals:
        case bx_operator_greater_than_or_equals:
            // The ordered comparisons take only numbers, so they go straight to compare_numbers.
            return compare_numbers(code, operand(expression, 0), operand(expression, 1), truth);
        // Not Boolean valued.
        case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
        case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
        case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Binomial:
        case bx_operator_Poisson: case bx_operator_NegativeBinomial: case bx_operator_Geometric:
        case bx_operator_Distribution: case bx_operator_NoisyOR: case bx_operator_truncate:
        case bx_operator_min: case bx_operator_max: case bx_operator_log: case bx_operator_log2:
        case bx_operator_log10: case bx_operator_exp: case bx_operator_sin: case bx_operator_cos:
        case bx_operator_tan: case bx_operator_sinh: case bx_operator_cosh: case bx_operator_tanh:
        case bx_operator_sqrt: case bx_operator_abs: case bx_operator_floor: case bx_operator_ceil:
        case bx_operator_mod: case bx_operator_add: case bx_operator_subtract: case bx_operator_multiply:
        case bx_operator_divide: case bx_operator_power: case bx_operator_negate: case bx_operator_number:
        case bx_operator_label: case bx_operator_error:
            return _bx_set_error(bx_error_error);
        }
    }
}

// The result depends on the evaluation values of the nodes. _bx_compute_value sets these for
// numbered and interval nodes before it evaluates.
bx_error_t _bx_eval_numeric_expr(const _bx_expr_structure* expression, double* value) noexcept
{
    for (;;) {
        const bx_operator_t code = expression->operator_code;
        switch (code) {
        case bx_operator_number: *value = expression->value.number; return bx_error_none;
        // The node's evaluation value is read as it stands, with no check of its kind or state.
        case bx_operator_node: *value = expression->value.node->evaluation_value; return bx_error_none;
        // min and max read operand 0 without a check, so they need at least one operand. Every
        // operand is evaluated, in order.
        case bx_operator_min:
        case bx_operator_max: {
            double result;
            if (bx_error_t r = _bx_eval_numeric_expr(operand(expression, 0), &result)) return r;
            for (expr_t* const* e = expression->value.operands + 1; *e; ++e) {
                double x;
                if (bx_error_t r = _bx_eval_numeric_expr(*e, &x)) return r;
                // A strict comparison keeps the earlier of equal values. A NaN after the first
                // operand never replaces the result, so min(3, NaN, 1) is 1, while a NaN first
                // operand stays the result.
                if (code == bx_operator_min ? x < result : x > result) result = x;
            }
            *value = result;
            return bx_error_none;
        }
        case bx_operator_if:
            if (bx_error_t r = choose_branch(expression, &expression)) return r;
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
            // The left operand is evaluated first, and an error there stops evaluation before the
            // right.
            if (bx_error_t r = _bx_eval_numeric_expr(operand(expression, 0), &a)) return r;
            if (bx_error_t r = _bx_eval_numeric_expr(operand(expression, 1), &b)) return r;
            return apply_binary(code, a, b, value);
        }
        case bx_operator_log: case bx_operator_log2: case bx_operator_log10: case bx_operator_exp:
        case bx_operator_sin: case bx_operator_cos: case bx_operator_tan: case bx_operator_sinh:
        case bx_operator_cosh: case bx_operator_tanh: case bx_operator_sqrt: case bx_operator_abs:
        case bx_operator_floor: case bx_operator_ceil: {
            double x;
            if (bx_error_t r = _bx_eval_numeric_expr(operand(expression, 0), &x)) return r;
            // Each function's argument checks are made in apply_function.
            return apply_function(code, x, value);
        }
        // Not numeric.
        case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
        case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
        case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Binomial:
        case bx_operator_Poisson: case bx_operator_NegativeBinomial: case bx_operator_Geometric:
        case bx_operator_Distribution: case bx_operator_NoisyOR: case bx_operator_truncate:
        case bx_operator_and: case bx_operator_or: case bx_operator_not: case bx_operator_equals:
        case bx_operator_less_than: case bx_operator_greater_than: case bx_operator_not_equals:
        case bx_operator_less_than_or_equals: case bx_operator_greater_than_or_equals:
        case bx_operator_label: case bx_operator_boolean: case bx_operator_error:
            return _bx_set_error(bx_error_error);
        }
    }
}

// Follows conditionals and truncations down to a distribution operator and sets *distribution to
// it. On the way, *low is raised and *high is lowered by each bound met. Bounds only narrow, so
// nested truncations meet at their intersection. On an error, *low and *high may already hold
// bounds from outer truncations.
bx_error_t _bx_eval_distribution_expr(const _bx_expr_structure* expression, double* low, double* high,
                                      const _bx_expr_structure** distribution) noexcept
{
    for (;;) {
        switch (expression->operator_code) {
        case bx_operator_truncate: {
            // (lower, distribution [, upper]) or (distribution, upper).
            const expr_t* first = operand(expression, 0);
            const expr_t* truncated = first;
            // Without a numeric first operand, operand 1 is the upper bound; it is null when the
            // truncation has only the distribution.
            const expr_t* upper = operand(expression, 1);
            // A numeric first operand is the lower bound, and then the distribution and the
            // optional upper bound move one place along.
            if (first->type == bx_expression_type_number) {
                double bound;
                if (bx_error_t r = _bx_eval_numeric_expr(first, &bound)) return r;
                // A NaN bound fails this test and is ignored. Example: truncate(0,
                // truncate(Normal(...), 5), 10) narrows preset bounds to 0 and 10, then to 0 and
                // 5.
                if (bound > *low) *low = bound;
                truncated = operand(expression, 1);
                upper = operand(expression, 2);
            }
            if (upper) {
                double bound;
                if (bx_error_t r = _bx_eval_numeric_expr(upper, &bound)) return r;
                if (bound < *high) *high = bound;
            }
            // The truncated operand is examined next, so further truncations and conditionals
            // inside it are followed.
            expression = truncated;
            break;
        }
        case bx_operator_if:
            if (bx_error_t r = choose_branch(expression, &expression)) return r;
            break;
        case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
        case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
        case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Binomial:
        case bx_operator_Poisson: case bx_operator_NegativeBinomial: case bx_operator_Geometric:
        // The distribution's parameters are not evaluated here.
        case bx_operator_Distribution: case bx_operator_NoisyOR:
            *distribution = expression;
            return bx_error_none;
        // Not a distribution.
        case bx_operator_min: case bx_operator_max: case bx_operator_log: case bx_operator_log2:
        case bx_operator_log10: case bx_operator_exp: case bx_operator_sin: case bx_operator_cos:
        case bx_operator_tan: case bx_operator_sinh: case bx_operator_cosh: case bx_operator_tanh:
        case bx_operator_sqrt: case bx_operator_abs: case bx_operator_floor: case bx_operator_ceil:
        case bx_operator_mod: case bx_operator_and: case bx_operator_or: case bx_operator_not:
        case bx_operator_add: case bx_operator_subtract: case bx_operator_multiply: case bx_operator_divide:
        case bx_operator_power: case bx_operator_negate: case bx_operator_equals: case bx_operator_less_than:
        case bx_operator_greater_than: case bx_operator_not_equals: case bx_operator_less_than_or_equals:
        case bx_operator_greater_than_or_equals: case bx_operator_number: case bx_operator_label:
        case bx_operator_node: case bx_operator_boolean: case bx_operator_error:
            return _bx_set_error(bx_error_error);
        }
    }
}

bx_error_t _bx_eval_distribution_or_numeric_expr(const _bx_expr_structure* expression, double* value,
                                                 const _bx_expr_structure** distribution, double* low,
                                                 double* high) noexcept
{
    // value is written only when *distribution comes back null.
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

// The node list ends in a null pointer. The recursion walks it one node at a time and evaluates
// the expression once the end is reached. Interval nodes multiply the evaluations by their point
// counts. mean averages the results over every combination of points, while least and greatest are
// their extremes.
bx_error_t _bx_compute_value(const _bx_expr_structure* expression, _bx_node_structure* const* nodes,
                             double* mean, double* least, double* greatest, size_t samples) noexcept
{
    _bx_node_structure* node = *nodes;
    // At the end of the list every node has its evaluation value, so the expression gives a single
    // number.
    if (!node) {
        // Each evaluation at the end of the list starts with the global error code cleared.
        _bx_error_code = bx_error_none;
        double value;
        if (bx_error_t r = _bx_eval_numeric_expr(expression, &value)) return r;
        *mean = *least = *greatest = value;
        return bx_error_none;
    }
    // A numbered node takes the number of its current state, whose index is not checked here.
    if (is_numbered(node))
        node->evaluation_value = _bx_node_get_state_value(node, static_cast<size_t>(node->evaluation_state));
    // Nodes that are not intervals take part through their states or values as they stand, and add
    // no sampling.
    if (!is_interval(node)) return _bx_compute_value(expression, nodes + 1, mean, least, greatest, samples);

    // For an interval node bounded below by 5 and above by nothing, this gives one point, 5.005.
    // With the expression being that node, mean, least and greatest are all 5.005.
    const _bx_sample_points points = _bx_sample_points_of(node, samples);
    double sum = 0;
    for (size_t k = 0; k < points.count; ++k) {
        // The value is left at the last point reached, both after the loop and after an error.
        node->evaluation_value = _bx_sample_point(points, k);
        double m, lo, hi;
        // An error in any combination stops the sweep and is returned; mean, least and greatest
        // are then not all written.
        if (bx_error_t r = _bx_compute_value(expression, nodes + 1, &m, &lo, &hi, samples)) return r;
        sum += m;
        // The first point sets least and greatest outright, so what they held before the call does
        // not matter.
        if (k == 0 || lo < *least) *least = lo;
        if (k == 0 || hi > *greatest) *greatest = hi;
    }
    *mean = sum / static_cast<double>(points.count);
    return bx_error_none;
}
