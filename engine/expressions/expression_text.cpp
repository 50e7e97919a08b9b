// expression_text.cpp: the text form of expressions, as the NET writer prints
// models and the KB writer stores them: numbers in the C locale, quoted
// labels, node names, function forms, and infix operators with only the
// parentheses that the grammar's precedence needs. One walk serves both the
// pass that measures the text and the pass that writes it, so that the two
// cannot disagree.
#include "expressions/expressions.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "files/files.h"

namespace {

// Where the text goes: counted only (out NULL), or written at out.
struct text_sink {
    char* out;
    size_t size;
    void put(const char* piece, size_t length) noexcept
    {
        if (out) std::memcpy(out + size, piece, length);
        size += length;
    }
    void put(const char* text) noexcept { put(text, std::strlen(text)); }
};

// A number as "%G" when that text reads back to the same double, else with
// the fewest digits that do; an infinity as a decimal number beyond the
// largest double, which reads back as that infinity (the grammar takes a
// word for a node name). Number leaves are never NaN.
void put_number(text_sink& sink, double value) noexcept
{
    if (std::isinf(value)) return sink.put(value < 0 ? "-1E+999" : "1E+999");
    char text[40];
    int length = std::snprintf(text, sizeof text, "%G", value);
    if (std::isfinite(value))
        for (int digits = 7; digits <= 17 && std::strtod(text, nullptr) != value; ++digits)
            length = std::snprintf(text, sizeof text, "%.*G", digits, value);
    sink.put(text, static_cast<size_t>(length));
}

// Writes a label as a quoted literal at out (when out is not NULL); returns
// its length, both quotes included.
size_t write_string(const char* text, char* out) noexcept
{
    text_sink sink{out, 0};
    bx::detail::quote_net_string(text, [&](const char* piece, size_t length) {
        sink.put(piece, length);
        return true;
    });
    return sink.size;
}

bool is_additive(const _bx_expr_structure* e) noexcept
{
    return e->operator_code == bx_operator_add || e->operator_code == bx_operator_subtract ||
           e->operator_code == bx_operator_negate;
}
// A number printed with a leading minus sign: below 0, and also -0, which
// "%G" prints as "-0" and which needs its parentheses to read back.
bool is_negative_number(const _bx_expr_structure* e) noexcept
{
    return e->operator_code == bx_operator_number && std::signbit(e->value.number);
}
bool is_product_or_quotient(const _bx_expr_structure* e) noexcept
{
    return e->operator_code == bx_operator_multiply || e->operator_code == bx_operator_divide;
}
bool is_comparison(const _bx_expr_structure* e) noexcept
{
    return e->operator_code >= bx_operator_equals && e->operator_code <= bx_operator_greater_than_or_equals;
}

// Whether an operand of an infix or prefix operator needs parentheses.
bool needs_parentheses(bx_operator_t operator_code, const _bx_expr_structure* operand, bool right) noexcept
{
    const bool low = is_additive(operand) || is_negative_number(operand);
    switch (operator_code) {
    case bx_operator_add:
    case bx_operator_subtract:
        return right && low;
    case bx_operator_multiply:
    case bx_operator_divide:
        return low || (right && is_product_or_quotient(operand));
    case bx_operator_power:
        return low || is_product_or_quotient(operand) || (!right && operand->operator_code == bx_operator_power);
    case bx_operator_negate:
        return low;
    // A comparison's operands need them only when they are comparisons;
    // function forms and leaves take no operand outside parentheses.
    case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
    case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
    case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Binomial: case bx_operator_Poisson:
    case bx_operator_NegativeBinomial: case bx_operator_Geometric: case bx_operator_Distribution:
    case bx_operator_NoisyOR: case bx_operator_truncate: case bx_operator_min: case bx_operator_max:
    case bx_operator_log: case bx_operator_log2: case bx_operator_log10: case bx_operator_exp:
    case bx_operator_sin: case bx_operator_cos: case bx_operator_tan: case bx_operator_sinh:
    case bx_operator_cosh: case bx_operator_tanh: case bx_operator_sqrt: case bx_operator_abs:
    case bx_operator_floor: case bx_operator_ceil: case bx_operator_mod: case bx_operator_if:
    case bx_operator_and: case bx_operator_or: case bx_operator_not: case bx_operator_equals:
    case bx_operator_less_than: case bx_operator_greater_than: case bx_operator_not_equals:
    case bx_operator_less_than_or_equals: case bx_operator_greater_than_or_equals: case bx_operator_number:
    case bx_operator_label: case bx_operator_node: case bx_operator_boolean: case bx_operator_error:
        return is_comparison(operand);
    }
    return is_comparison(operand);
}

bool format_operand(const _bx_expr_structure* operand, bx_operator_t operator_code, bool right,
                    text_sink& sink) noexcept;

// Writes an expression; false when a node cannot be named.
bool format(const _bx_expr_structure* e, text_sink& sink) noexcept
{
    switch (e->operator_code) {
    case bx_operator_number:
        put_number(sink, e->value.number);
        return true;
    case bx_operator_label:
        sink.size += write_string(e->value.label, sink.out ? sink.out + sink.size : nullptr);
        return true;
    case bx_operator_node: {
        const char* name = bx_node_get_name(e->value.node);
        if (!name) return false;
        sink.put(name);
        return true;
    }
    case bx_operator_boolean:
        sink.put(e->value.boolean ? "true" : "false");
        return true;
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
    _bx_expr_structure* const* operands = e->value.operands;
    if (e->operator_code < bx_operator_add) {  // function form
        sink.put(_bx_operator_names[e->operator_code - bx_operator_Normal]);
        sink.put(" (", 2);
        for (size_t i = 0; operands[i]; ++i) {
            if (i) sink.put(", ", 2);
            if (!format(operands[i], sink)) return false;
        }
        sink.put(")", 1);
        return true;
    }
    const char* symbol = _bx_operator_symbols[e->operator_code - bx_operator_add];
    if (e->operator_code == bx_operator_negate) {
        sink.put(symbol);
        return format_operand(operands[0], e->operator_code, /*right=*/false, sink);
    }
    if (!format_operand(operands[0], e->operator_code, /*right=*/false, sink)) return false;
    sink.put(" ", 1);
    sink.put(symbol);
    sink.put(" ", 1);
    return format_operand(operands[1], e->operator_code, /*right=*/true, sink);
}

bool format_operand(const _bx_expr_structure* operand, bx_operator_t operator_code, bool right,
                    text_sink& sink) noexcept
{
    if (!needs_parentheses(operator_code, operand, right)) return format(operand, sink);
    sink.put("(", 1);
    if (!format(operand, sink)) return false;
    sink.put(")", 1);
    return true;
}

}  // namespace

bx_error_t _bx_compute_size_of_formatted_expression(_bx_expr_structure* expression, size_t* size) noexcept
{
    text_sink sink{nullptr, 0};
    if (!format(expression, sink)) return static_cast<bx_error_t>(_bx_error_code);  // set by the node's name
    *size = sink.size;
    return bx_error_none;
}

char* _bx_format_expression(_bx_expr_structure* expression, char* out) noexcept
{
    text_sink sink{out, 0};
    if (!format(expression, sink)) return nullptr;
    out[sink.size] = '\0';
    return out + sink.size;
}

BX_API char* bx_expression_to_string(bx_expression_t expression)
{
    BX_REQUIRE(expression, nullptr);
    return bx::detail::call<char*>(nullptr, [&]() -> char* {
        bx::detail::c_locale_scope c_locale;
        if (!c_locale.ok()) return nullptr;
        size_t size = 0;
        if (_bx_compute_size_of_formatted_expression(expression, &size)) return nullptr;
        char* text = _bx_allocate_array<char>(size + 1);
        if (!text) return nullptr;
        if (!_bx_format_expression(expression, text)) {
            const int code = _bx_error_code;
            _bx_free(text);
            _bx_error_code = code;
            return nullptr;
        }
        _bx_error_code = bx_error_none;
        return text;
    });
}
