// expression.cpp: expression records: leaves and operators with their
// operands, and the reference-counted release of shared subtrees.
#include "expressions/expressions.h"

void _bx_expr_hold(_bx_expr_structure* expression) noexcept
{
    if (expression) ++expression->reference_count;
}

void _bx_expr_decrement_ref_count_and_free(_bx_expr_structure* expression) noexcept
{
    if (!expression) return;
    --expression->reference_count;
    _bx_free_expr(expression);
}

void _bx_free_expr(_bx_expr_structure* expression) noexcept
{
    if (!expression || expression->reference_count > 0) return;
    if (expression->operator_code == bx_operator_label_code) {
        _bx_free(expression->value.label);
    } else if (expression->operator_code < bx_operator_first_leaf) {
        for (_bx_expr_structure** operand = expression->value.operands; operand && *operand; ++operand)
            _bx_expr_decrement_ref_count_and_free(*operand);
        _bx_free(expression->value.operands);
    }
    _bx_free(expression);
}
