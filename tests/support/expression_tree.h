// expression_tree.h: expression trees written as S-expressions for the
// tests, with the one normalization the text form makes (the unary minus of
// a number leaf reads back as a negative number leaf).
#pragma once

#include <cstdio>
#include <string>

#include "expressions/expressions.h"

namespace bx::test {

inline std::string operator_text(int code)
{
    if (code == bx_operator_negate) return "neg";
    if (code >= bx_operator_add) return _bx_operator_symbols[code - bx_operator_add];
    return _bx_operator_names[code - bx_operator_Normal];
}

// true when the tree is a number leaf under any number of unary minus
// signs, as the expression reader folds them; *value receives the number.
inline bool folds_to_number(const _bx_expr_structure* e, double* value)
{
    if (e->operator_code == bx_operator_number) {
        *value = e->value.number;
        return true;
    }
    if (e->operator_code != bx_operator_negate || !folds_to_number(e->value.operands[0], value)) return false;
    *value = -*value;
    return true;
}

// "(op operand ...)" for composites, the value for leaves. With normalize
// set, a number under unary minus signs is written as the signed number.
inline std::string describe_expression(const _bx_expr_structure* e, bool normalize = false)
{
    char number[40];
    switch (e->operator_code) {
    case bx_operator_number:
        std::snprintf(number, sizeof number, "%.17g", e->value.number);
        return number;
    case bx_operator_label: {
        std::string text(1, '"');
        text.append(e->value.label).push_back('"');
        return text;
    }
    case bx_operator_node: return e->value.node->name ? e->value.node->name : "?";
    case bx_operator_boolean: return e->value.boolean ? "true" : "false";
    default: break;
    }
    double value;
    if (normalize && folds_to_number(e, &value)) {
        std::snprintf(number, sizeof number, "%.17g", value);
        return number;
    }
    // Appended piece by piece (GCC 12 misreads "literal" + string at -O3).
    std::string text(1, '(');
    text.append(operator_text(e->operator_code));
    for (_bx_expr_structure** operand = e->value.operands; *operand; ++operand) {
        text.push_back(' ');
        text.append(describe_expression(*operand, normalize));
    }
    text.push_back(')');
    return text;
}

}  // namespace bx::test
