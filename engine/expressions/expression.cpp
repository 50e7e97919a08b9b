// expression.cpp: expression records: the leaf and operator constructors
// with the operand-count and type rules, type assignment, the accessors,
// cloning, and the reference-counted release of shared subtrees.
#include "expressions/expressions.h"

#include <cmath>
#include <cstring>

const char* const _bx_operator_names[bx_operator_name_count] = {
    "Normal", "LogNormal", "Beta",  "Gamma", "Exponential", "Weibull", "Uniform",  "Triangular",
    "PERT",   "Binomial",  "Poisson", "NegativeBinomial", "Geometric", "Distribution", "NoisyOR",
    "truncate", "min",     "max",   "log",   "log2",  "log10", "exp",  "sin",   "cos",
    "tan",    "sinh",      "cosh",  "tanh",  "sqrt",  "abs",   "floor", "ceil", "mod",
    "if",     "and",       "or",    "not",
};

const char* const _bx_operator_symbols[bx_operator_symbol_count] = {
    "+", "-", "*", "/", "^", "-", "==", "<", ">", "!=", "<=", ">=",
};

namespace {

// ---------------------------------------------------------------------------
// Operand counts and preset types

// The type an operator's constructor gives before assignment.
bx_expression_type_t preset_type(bx_operator_t operator_code) noexcept
{
    // Relies on the order of the operator codes: the distribution operators through truncate, then
    // the functions through mod, then if, then and, or and not, then the arithmetic operators
    // through negate, then the comparisons. It is called only for composite codes, after
    // _bx_make_apply_expr has rejected the leaves.
    if (operator_code <= bx_operator_truncate) return bx_expression_type_distribution;
    if (operator_code <= bx_operator_mod) return bx_expression_type_number;
    // A conditional has no preset type; operator_is_well_typed writes the type joined from its two
    // branches.
    if (operator_code == bx_operator_if) return bx_expression_type_none;
    if (operator_code <= bx_operator_not) return bx_expression_type_boolean;
    if (operator_code <= bx_operator_negate) return bx_expression_type_number;
    return bx_expression_type_boolean;  // comparisons
}

// true when an operator takes count operands.
bool arity_fits(bx_operator_t operator_code, size_t count) noexcept
{
    // Only the operand count is checked here, not the operand types. For example, Beta takes 2 or
    // 4 operands, so 3 fails; NoisyOR needs an even count of at least 2, so 4 passes and 3 fails.
    switch (operator_code) {
    case bx_operator_Normal:
    case bx_operator_Uniform:
    case bx_operator_Binomial:
    case bx_operator_NegativeBinomial:
    case bx_operator_mod:
        return count == 2;
    case bx_operator_LogNormal:
    case bx_operator_Gamma:
    case bx_operator_Weibull:
    case bx_operator_truncate:
        return count == 2 || count == 3;
    case bx_operator_Beta:
        return count == 2 || count == 4;
    case bx_operator_Exponential:
        return count == 1 || count == 2;
    case bx_operator_Triangular:
    case bx_operator_if:
        return count == 3;
    case bx_operator_PERT:
        return count == 3 || count == 4;
    case bx_operator_Poisson:
    case bx_operator_Geometric:
    case bx_operator_not:
    case bx_operator_negate:
        return count == 1;
    case bx_operator_Distribution:
    case bx_operator_min:
    case bx_operator_max:
        return count >= 1;
    case bx_operator_NoisyOR:
        return count >= 2 && count % 2 == 0;
    case bx_operator_and:
    case bx_operator_or:
        // and and or accept any count, even zero; with no operands the boolean loop in
        // operator_is_well_typed finds nothing to reject.
        return true;
    // The functions of one number.
    case bx_operator_log: case bx_operator_log2: case bx_operator_log10: case bx_operator_exp:
    case bx_operator_sin: case bx_operator_cos: case bx_operator_tan: case bx_operator_sinh:
    case bx_operator_cosh: case bx_operator_tanh: case bx_operator_sqrt: case bx_operator_abs:
    case bx_operator_floor: case bx_operator_ceil:
        return count == 1;
    // The infix operators of two operands.
    case bx_operator_add: case bx_operator_subtract: case bx_operator_multiply: case bx_operator_divide:
    case bx_operator_power: case bx_operator_equals: case bx_operator_less_than:
    case bx_operator_greater_than: case bx_operator_not_equals: case bx_operator_less_than_or_equals:
    case bx_operator_greater_than_or_equals:
        return count == 2;
    // Leaves and no expression take no operator record.
    case bx_operator_number: case bx_operator_label: case bx_operator_node: case bx_operator_boolean:
    case bx_operator_error:
        // Leaf codes and the error code never reach here from _bx_make_apply_expr, which turns
        // them away earlier as a usage error.
        return false;
    }
    // Reached only by a value outside the enumeration.
    return false;
}

// ---------------------------------------------------------------------------
// Type assignment

bool is_numeric(bx_expression_type_t type) noexcept
{
    // An undecided node leaf passes both the numeric check and the boolean check, so a lax check
    // accepts a discrete node in either role; a strict assignment later settles its real type.
    return type == bx_expression_type_number || type == bx_expression_type_undecided_node;
}

bool is_boolean_valued(bx_expression_type_t type) noexcept
{
    return type == bx_expression_type_boolean || type == bx_expression_type_undecided_node;
}

// The checks below read the operands' types through type_of: their current
// types in a full assignment, their fixed lax types when a record is made.
template <class TypeOf>
bool all_numeric(_bx_expr_structure* const* operands, TypeOf type_of) noexcept
{
    // The operand list must end with a null pointer; the loop stops there.
    for (; *operands; ++operands)
        if (!is_numeric(type_of(*operands))) return false;
    return true;
}

// The truncation rule: (numeric, distribution), (numeric, distribution,
// numeric) or (distribution, numeric); the distribution exactly of the
// distribution type.
template <class TypeOf>
bool truncation_fits(_bx_expr_structure* const* operands, size_t count, TypeOf type_of) noexcept
{
    // The caller has already limited the count to 2 or 3, so the first two operands exist.
    // truncate(0, Normal(0,1)) passes. truncate(Normal(0,1), 5) passes. truncate(Normal(0,1), 0,
    // 5) fails because a leading distribution allows only two operands. A mixed type such as
    // distribution_or_number is not accepted as the distribution.
    const bx_expression_type_t first = type_of(operands[0]), second = type_of(operands[1]);
    if (first == bx_expression_type_distribution)
        return count == 2 && is_numeric(second);
    // The third operand is read only when count is 3, because the || stops first.
    return is_numeric(first) && second == bx_expression_type_distribution &&
           (count == 2 || is_numeric(type_of(operands[2])));
}

// The type of a conditional that joins a branch of the type with a
// distribution: the mixed type of a value type or an undecided node; no
// type gives a distribution; a distribution or a mixed type stays.
bx_expression_type_t mixed_with_distribution(bx_expression_type_t type) noexcept
{
    // Examples: number gives distribution_or_number, undecided_node gives
    // distribution_or_undecided_node, and a type that already holds a distribution is returned
    // unchanged.
    switch (type) {
    case bx_expression_type_none: return bx_expression_type_distribution;
    case bx_expression_type_number: return bx_expression_type_distribution_or_number;
    case bx_expression_type_label: return bx_expression_type_distribution_or_label;
    case bx_expression_type_boolean: return bx_expression_type_distribution_or_boolean;
    case bx_expression_type_undecided_node: return bx_expression_type_distribution_or_undecided_node;
    case bx_expression_type_distribution:
    case bx_expression_type_distribution_or_number:
    case bx_expression_type_distribution_or_label:
    case bx_expression_type_distribution_or_boolean:
    case bx_expression_type_distribution_or_undecided_node:
        return type;
    }
    return type;
}

// The conditional rule: the type of "if" from the types of its branches,
// or none when they cannot be joined. The types are ordered: no type, the
// three value types, an undecided node, a distribution, the mixed types.
bx_expression_type_t conditional_type(bx_expression_type_t then_type, bx_expression_type_t else_type) noexcept
{
    // Depends on the order of the type codes described above. Examples: if(c, 3, 4) keeps number;
    // if(c, 3, "x") has two different value types and gives none.
    if (then_type == else_type) return then_type;
    const bx_expression_type_t hi = then_type > else_type ? then_type : else_type;
    const bx_expression_type_t lo = then_type > else_type ? else_type : then_type;
    if (hi <= bx_expression_type_boolean) return bx_expression_type_none;  // two value types
    // An undecided node joined with a value type takes that value type, so if(c, node, 3) is
    // number; joined with none it stays none, and the conditional is rejected.
    if (hi == bx_expression_type_undecided_node) return lo;
    // if(c, Normal(0,1), 3) gives distribution_or_number; a branch with no type joined with a
    // distribution gives a plain distribution.
    if (hi == bx_expression_type_distribution) return mixed_with_distribution(lo);
    // Here lo is lower in the order: none, a value type, an undecided node, a distribution or a
    // lower mixed type. hi survives against a distribution, an undecided node or its own value
    // type. Against another value type, or a different mixed type such as distribution_or_label
    // under distribution_or_boolean, the result is none.
    if (hi <= bx_expression_type_distribution_or_boolean) {
        // hi mixes a distribution with one value type
        if (lo == bx_expression_type_distribution || lo == bx_expression_type_undecided_node ||
            mixed_with_distribution(lo) == hi)
            return hi;
        // Reached for none, a foreign value type or a different mixed type.
        return bx_expression_type_none;
    }
    // hi mixes a distribution with an undecided node
    if (lo == bx_expression_type_distribution) return hi;
    // hi is distribution_or_undecided_node, so lo narrows the undecided part. lo number gives
    // distribution_or_number, lo undecided_node gives hi again, and a lower mixed type is returned
    // as it is.
    return mixed_with_distribution(lo);
}

// Checks an operator over operands whose types are known; *type receives
// the operator's type (the preset one, or a conditional's joined type).
template <class TypeOf>
bool operator_is_well_typed(bx_operator_t code, _bx_expr_structure* const* operands,
                            bx_expression_type_t* type, TypeOf type_of) noexcept
{
    // *type is written only for a conditional; every other operator keeps the type already in
    // *type, which is the preset type when a record is made and the stored type during assignment.
    switch (code) {
    // Operators over numbers.
    case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
    case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
    case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Binomial: case bx_operator_Poisson:
    case bx_operator_NegativeBinomial: case bx_operator_Geometric: case bx_operator_Distribution:
    case bx_operator_min: case bx_operator_max: case bx_operator_log: case bx_operator_log2:
    case bx_operator_log10: case bx_operator_exp: case bx_operator_sin: case bx_operator_cos:
    case bx_operator_tan: case bx_operator_sinh: case bx_operator_cosh: case bx_operator_tanh:
    case bx_operator_sqrt: case bx_operator_abs: case bx_operator_floor: case bx_operator_ceil:
    case bx_operator_mod: case bx_operator_add: case bx_operator_subtract: case bx_operator_multiply:
    case bx_operator_divide: case bx_operator_power: case bx_operator_negate: case bx_operator_less_than:
    case bx_operator_greater_than: case bx_operator_less_than_or_equals:
    case bx_operator_greater_than_or_equals:
        // Every operand must be a number or an undecided node. A distribution fails, so
        // Normal(Normal(0,1), 1) is rejected. The boolean result of a comparison and the
        // distribution result of Normal come from the preset type, not from here.
        return all_numeric(operands, type_of);
    case bx_operator_NoisyOR:
        // Operands are read in pairs: a boolean-valued operand at each even index, followed by a
        // numeric one. The null test on the second member rejects an odd list when the count was
        // not checked first.
        for (size_t i = 0; operands[i]; i += 2)
            if (!is_boolean_valued(type_of(operands[i])) || !operands[i + 1] ||
                !is_numeric(type_of(operands[i + 1])))
                return false;
        return true;
    case bx_operator_truncate:
        // The count is not passed in here, so it is measured again from the null terminator.
        return truncation_fits(operands, _bx_expr_list_length(operands), type_of);
    case bx_operator_and:
    case bx_operator_or:
    case bx_operator_not:
        // not shares this loop; its arity check already limited it to one operand.
        for (; *operands; ++operands)
            if (!is_boolean_valued(type_of(*operands))) return false;
        return true;
    case bx_operator_equals:
    case bx_operator_not_equals: {
        // Two operands of the same type up to an undecided node pass, such as label == label.
        // Either operand being an undecided node also passes, such as node == "x". number == "x"
        // fails, and so does distribution == distribution, because distribution lies above
        // undecided_node in the order.
        const bx_expression_type_t left = type_of(operands[0]), right = type_of(operands[1]);
        return (left <= bx_expression_type_undecided_node && left == right) ||
               left == bx_expression_type_undecided_node || right == bx_expression_type_undecided_node;
    }
    case bx_operator_if: {
        // The condition must be boolean-valued; the two branches must then join to a type other
        // than none.
        if (!is_boolean_valued(type_of(operands[0]))) return false;
        const bx_expression_type_t joined = conditional_type(type_of(operands[1]), type_of(operands[2]));
        if (joined == bx_expression_type_none) return false;
        *type = joined;
        return true;
    }
    // Leaves and no expression are no operators.
    case bx_operator_number: case bx_operator_label: case bx_operator_node: case bx_operator_boolean:
    case bx_operator_error:
        return false;
    }
    return false;
}

// The two type readers passed as TypeOf: the current type, which strict assignment may refine, and
// the lax type fixed when the record was built.
bx_expression_type_t current_type(const _bx_expr_structure* expression) noexcept { return expression->type; }
bx_expression_type_t fixed_lax_type(const _bx_expr_structure* expression) noexcept
{
    return expression->lax_type;
}

// The type of a node leaf: lax, undecided for a discrete node; strict, by
// its subtype. None when the subtype has no value type.
bx_expression_type_t node_leaf_type(const _bx_node_structure* node, int strict) noexcept
{
    // A node that is not discrete is always numeric, strict or not. A discrete node is undecided
    // in a lax check and follows its subtype in a strict one; the error subtype gives none, which
    // makes _bx_assign_types fail.
    if (node->kind != bx_node_kind_discrete) return bx_expression_type_number;
    if (!strict) return bx_expression_type_undecided_node;
    switch (node->discrete.subtype) {
    case bx_node_subtype_label: return bx_expression_type_label;
    case bx_node_subtype_boolean: return bx_expression_type_boolean;
    case bx_node_subtype_number:
    case bx_node_subtype_interval: return bx_expression_type_number;
    case bx_node_subtype_error: return bx_expression_type_none;
    }
    return bx_expression_type_none;
}

// ---------------------------------------------------------------------------
// Leaves

_bx_expr_structure* new_leaf(bx_operator_t operator_code, bx_expression_type_t type) noexcept
{
    // Zeroed allocation. type and lax_type start equal, and a leaf has height 1.
    auto* expression = _bx_allocate_zeroed<_bx_expr_structure>();
    if (!expression) return nullptr;
    expression->operator_code = operator_code;
    expression->type = type;
    expression->lax_type = type;
    // A fresh record is held by no parent, so _bx_free_expr frees it at once until an operator
    // record holds it through _bx_expr_hold.
    expression->reference_count = 0;
    expression->height = 1;
    return expression;
}

_bx_expr_structure* make_number(double value) noexcept
{
    _bx_expr_structure* expression = new_leaf(bx_operator_number, bx_expression_type_number);
    if (expression) expression->value.number = value;
    return expression;
}

_bx_expr_structure* make_boolean(int value) noexcept
{
    _bx_expr_structure* expression = new_leaf(bx_operator_boolean, bx_expression_type_boolean);
    // Any nonzero value is stored as true, so 5 is stored as true.
    if (expression) expression->value.boolean = value != 0;
    return expression;
}

_bx_expr_structure* make_label(const char* text) noexcept
{
    // The label text is copied and owned by the record; _bx_free_expr frees it. If the leaf
    // allocation then fails, the copy is freed here so nothing is left behind.
    char* copy = _bx_allocate_string(text);
    if (!copy) return nullptr;
    _bx_expr_structure* expression = new_leaf(bx_operator_label, bx_expression_type_label);
    if (!expression) {
        _bx_free(copy);
        return nullptr;
    }
    expression->value.label = copy;
    return expression;
}

_bx_expr_structure* make_node_leaf(_bx_node_structure* node) noexcept
{
    // The node is stored by pointer only and is not held. The leaf starts with the lax type; its
    // strict type comes later from _bx_assign_types.
    _bx_expr_structure* expression = new_leaf(bx_operator_node, node_leaf_type(node, /*strict=*/0));
    if (expression) expression->value.node = node;
    return expression;
}

// Releases the operands of an array that no record took, then the array.
void release_operand_array(_bx_expr_structure** operands) noexcept
{
    // Each operand goes through _bx_free_expr, which frees only records with a zero reference
    // count. That is true of fresh clones that no record has taken yet.
    for (_bx_expr_structure** operand = operands; *operand; ++operand) _bx_free_expr(*operand);
    _bx_free(operands);
}

_bx_expr_structure* clone_expression(const _bx_expr_structure* expression) noexcept
{
    // Leaves are rebuilt with their makers, so a cloned node leaf starts again with the lax type,
    // whatever strict type the original held.
    switch (expression->operator_code) {
    case bx_operator_number: return make_number(expression->value.number);
    case bx_operator_label: return make_label(expression->value.label);
    case bx_operator_node: return make_node_leaf(expression->value.node);
    case bx_operator_boolean: return make_boolean(expression->value.boolean);
    // An operator record (no record holds the code of no expression).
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
    case bx_operator_negate: case bx_operator_equals: case bx_operator_less_than:
    case bx_operator_greater_than: case bx_operator_not_equals: case bx_operator_less_than_or_equals:
    case bx_operator_greater_than_or_equals: case bx_operator_error:
        break;
    }
    // Each operand is cloned in turn, so the copy shares no subtree with the original.
    const size_t count = _bx_expr_list_length(expression->value.operands);
    auto** operands = _bx_allocate_zeroed<_bx_expr_structure*>(count + 1);
    if (!operands) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        operands[i] = clone_expression(expression->value.operands[i]);
        // The zeroed array still holds null at the failing index, so the release stops there and
        // frees only the clones made before it.
        if (!operands[i]) {
            release_operand_array(operands);
            return nullptr;
        }
    }
    // Construction checks the arity and lax types again. On success the record takes the array and
    // holds each cloned operand.
    _bx_expr_structure* copy = _bx_make_apply_expr(expression->operator_code, operands);
    if (!copy) {
        // The construction's error code is saved and put back after the release, so the caller
        // sees that error even if the release changes the code.
        const int code = _bx_error_code;
        release_operand_array(operands);
        _bx_error_code = code;
    }
    return copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal functions

_bx_expr_structure* _bx_clone_expr(const _bx_expr_structure* expression) noexcept
{
    return clone_expression(expression);
}

// Counts entries up to the null terminator; an empty list gives 0.
size_t _bx_expr_list_length(_bx_expr_structure* const* operands) noexcept
{
    size_t count = 0;
    while (operands[count]) ++count;
    return count;
}

// Works bottom-up: each operand is assigned first, then the operator is checked against the
// operands' current types, returning 1 or 0. lax_type is never changed, so later construction and
// cloning still use the lax types. A failure partway leaves the operands visited so far with their
// new types.
int _bx_assign_types(_bx_expr_structure* expression, int strict) noexcept
{
    switch (expression->operator_code) {
    case bx_operator_node: {
        const bx_expression_type_t type = node_leaf_type(expression->value.node, strict);
        if (type == bx_expression_type_none) return 0;
        expression->type = type;
        return 1;
    }
    case bx_operator_number:
    case bx_operator_label:
    case bx_operator_boolean:
        return 1;
    // An operator record (no record holds the code of no expression).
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
    case bx_operator_negate: case bx_operator_equals: case bx_operator_less_than:
    case bx_operator_greater_than: case bx_operator_not_equals: case bx_operator_less_than_or_equals:
    case bx_operator_greater_than_or_equals: case bx_operator_error:
        break;
    }
    // A record that is neither a leaf nor composite, such as the error code, fails here.
    if (!_bx_expr_is_composite(expression)) return 0;
    for (_bx_expr_structure** operand = expression->value.operands; *operand; ++operand)
        if (!_bx_assign_types(*operand, strict)) return 0;
    // Strict node types flow upward through the current types. In if(c, node, "x"), a label node
    // keeps label, but a number node meets label, joins to none, and fails.
    return operator_is_well_typed(expression->operator_code, expression->value.operands, &expression->type,
                                  current_type);
}

_bx_expr_structure* _bx_make_apply_expr(bx_operator_t operator_code, _bx_expr_structure** operands) noexcept
{
    // Leaf and error codes are a usage error; only composite codes build operator records.
    if (!_bx_is_composite_operator(operator_code)) return _bx_fail(bx_error_usage, nullptr);
    const size_t count = _bx_expr_list_length(operands);
    // A wrong operand count is an invalid expression, reported before any type is read.
    if (!arity_fits(operator_code, count)) return _bx_fail(bx_error_invalid_expression, nullptr);

    // Type and measure the would-be record from its operands' fixed lax
    // types and heights first, so that nothing is allocated or counted for
    // operands that do not fit, and no operand tree is walked again (building
    // a chain stays linear).
    _bx_expr_structure candidate{};
    // The candidate is built on the stack, so a rejected call allocates nothing.
    candidate.operator_code = operator_code;
    candidate.type = preset_type(operator_code);
    candidate.value.operands = operands;
    // Height is one more than the highest operand: Normal(0,1) over two leaves has height 2, and
    // an empty and() has height 1. An operand already at the limit is refused, so no record's
    // height exceeds bx_expression_height_limit.
    unsigned operand_height = 0;
    for (_bx_expr_structure** operand = operands; *operand; ++operand)
        if ((*operand)->height > operand_height) operand_height = (*operand)->height;
    if (operand_height >= bx_expression_height_limit) return _bx_fail(bx_error_invalid_expression, nullptr);
    candidate.height = operand_height + 1;
    // Only a conditional changes candidate.type here; the others keep their preset.
    if (!operator_is_well_typed(operator_code, operands, &candidate.type, fixed_lax_type))
        return _bx_fail(bx_error_invalid_expression, nullptr);
    // The lax type is fixed at construction and never rewritten.
    candidate.lax_type = candidate.type;

    auto* expression = _bx_allocate_zeroed<_bx_expr_structure>();
    if (!expression) return nullptr;
    *expression = candidate;
    // Operands are held only once the record exists, so a failed call leaves every count as it
    // was. An operand listed twice, as in x + x, is held twice: its count becomes 2, and freeing
    // the parent drops it twice.
    for (_bx_expr_structure** operand = operands; *operand; ++operand) _bx_expr_hold(*operand);
    // A successful construction clears the error code.
    _bx_error_code = bx_error_none;
    return expression;
}

_bx_expr_structure* _bx_make_composite_expression(bx_operator_t operator_code,
                                                  _bx_expr_structure* const* operands) noexcept
{
    // The caller keeps its own array; a copy of count entries plus the null terminator is handed
    // to the record.
    const size_t count = _bx_expr_list_length(operands);
    auto** copy = _bx_allocate_array<_bx_expr_structure*>(count + 1);
    if (!copy) return nullptr;
    std::memcpy(copy, operands, (count + 1) * sizeof *copy);
    _bx_expr_structure* expression = _bx_make_apply_expr(operator_code, copy);
    // On failure only the copy is freed; the operands are neither held nor freed.
    if (!expression) _bx_free(copy);  // the operands stay as they were
    return expression;
}

void _bx_expr_hold(_bx_expr_structure* expression) noexcept
{
    // A null pointer is ignored.
    if (expression) ++expression->reference_count;
}

// Drops one reference, then frees the record only if nothing still holds it. An operand held by
// two parents survives the first parent's release at count 1 and is freed with the second.
void _bx_expr_decrement_ref_count_and_free(_bx_expr_structure* expression) noexcept
{
    if (!expression) return;
    --expression->reference_count;
    _bx_free_expr(expression);
}

void _bx_free_expr(_bx_expr_structure* expression) noexcept
{
    // A record still held by a parent is left alone, so deleting an operand that a parent owns
    // does nothing.
    if (!expression || expression->reference_count > 0) return;
    if (expression->operator_code == bx_operator_label) {
        _bx_free(expression->value.label);
    } else if (_bx_expr_is_composite(expression)) {
        // Each operand loses the reference this record took when it was built; shared operands
        // survive while any other parent holds them.
        for (_bx_expr_structure** operand = expression->value.operands; operand && *operand; ++operand)
            _bx_expr_decrement_ref_count_and_free(*operand);
        _bx_free(expression->value.operands);
    }
    BX_JAVA_FORGET(expression);
    _bx_free(expression);
}

// ---------------------------------------------------------------------------
// Public functions

BX_API bx_expression_t bx_number_make_expression(double value)
{
    // NaN is refused as a number value.
    BX_REQUIRE(!std::isnan(value), nullptr);  // no expression text gives NaN back
    return bx::detail::call<bx_expression_t>(nullptr, [&] { return make_number(value); });
}

BX_API bx_expression_t bx_boolean_make_expression(int value)
{
    // Any nonzero value becomes true.
    return bx::detail::call<bx_expression_t>(nullptr, [&] { return make_boolean(value); });
}

BX_API bx_expression_t bx_label_make_expression(const char* label)
{
    BX_REQUIRE(label, nullptr);
    return bx::detail::call<bx_expression_t>(nullptr, [&] { return make_label(label); });
}

BX_API bx_expression_t bx_node_make_expression(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    // An instance node is refused because it has no value.
    BX_REQUIRE(node->category != bx_node_category_instance, nullptr);  // an instance has no value
    return bx::detail::call<bx_expression_t>(nullptr, [&] { return make_node_leaf(node); });
}

BX_API bx_expression_t bx_make_composite_expression(bx_operator_t op, bx_expression_t* operands)
{
    BX_REQUIRE(operands, nullptr);
    // Only composite operator codes are accepted here; leaves have their own makers.
    BX_REQUIRE(_bx_is_composite_operator(op), nullptr);  // Normal to >=: no leaf, no error code
    return bx::detail::call<bx_expression_t>(nullptr, [&] { return _bx_make_composite_expression(op, operands); });
}

BX_API int bx_expression_is_composite(bx_expression_t expression)
{
    BX_REQUIRE(expression, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return _bx_expr_is_composite(expression) ? 1 : 0;
}

BX_API bx_operator_t bx_expression_get_operator(bx_expression_t expression)
{
    BX_REQUIRE(expression, bx_operator_error);
    _bx_error_code = bx_error_none;
    return expression->operator_code;
}

BX_API bx_expression_t* bx_expression_get_operands(bx_expression_t expression)
{
    BX_REQUIRE(expression, nullptr);
    BX_REQUIRE(_bx_expr_is_composite(expression), nullptr);
    _bx_error_code = bx_error_none;
    // The record's own null-terminated array is returned, not a copy; it stays valid only while
    // the record lives.
    return expression->value.operands;
}

BX_API bx_node_t bx_expression_get_node(bx_expression_t expression)
{
    BX_REQUIRE(expression, nullptr);
    BX_REQUIRE(expression->operator_code == bx_operator_node, nullptr);
    _bx_error_code = bx_error_none;
    // The node pointer is returned as stored; the leaf never held it.
    return expression->value.node;
}

BX_API double bx_expression_get_number(bx_expression_t expression)
{
    BX_REQUIRE(expression, bx_mark_number);
    BX_REQUIRE(expression->operator_code == bx_operator_number, bx_mark_number);
    _bx_error_code = bx_error_none;
    return expression->value.number;
}

BX_API const char* bx_expression_get_label(bx_expression_t expression)
{
    BX_REQUIRE(expression, nullptr);
    BX_REQUIRE(expression->operator_code == bx_operator_label, nullptr);
    _bx_error_code = bx_error_none;
    // The text belongs to the record and is freed with it.
    return expression->value.label;
}

BX_API int bx_expression_get_boolean(bx_expression_t expression)
{
    BX_REQUIRE(expression, bx_mark_flag);
    BX_REQUIRE(expression->operator_code == bx_operator_boolean, bx_mark_flag);
    _bx_error_code = bx_error_none;
    // The value is returned as make_boolean stored it, already reduced to true or false.
    return expression->value.boolean;
}

BX_API bx_expression_t bx_expression_clone(bx_expression_t expression)
{
    BX_REQUIRE(expression, nullptr);
    // The clone is a deep copy whose root no parent holds; the caller is responsible for freeing
    // it.
    return bx::detail::call<bx_expression_t>(nullptr, [&] { return clone_expression(expression); });
}

BX_API bx_status_t bx_expression_delete(bx_expression_t expression)
{
    BX_REQUIRE(expression, bx_mark_status);
    return bx::detail::call_status([&] {
        // Only a record that no parent holds is freed, together with the operands it alone holds;
        // a held record stays with its parent.
        _bx_free_expr(expression);
        return bx_error_none;
    });
}
