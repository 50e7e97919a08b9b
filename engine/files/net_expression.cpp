// net_expression.cpp: the NET expression grammar (one relational operator,
// additive and multiplicative operators, right-associative powers, and
// primaries: parenthesised expressions, node names, labels, numbers,
// Boolean words and function forms) and the public entry points that turn
// expression texts into expression records, names resolved in a domain, a
// class or the home of a model's owner.
#include "files/files.h"

#include <cstring>
#include <initializer_list>

namespace {

bool is_relational(int token) noexcept
{
    return token <= bx_token_equals && token >= bx_token_greater_than_or_equals;
}

// NULL after a token that cannot continue the grammar: syntax (33), no
// message, unless the lexer failed for want of memory or input.
_bx_expr_structure* unexpected_token(_bx_parse_data* record, int token) noexcept
{
    const bool lexer_failure = token == bx_token_error &&
                               (record->token_error == bx_error_no_memory || record->token_error == bx_error_io);
    _bx_set_error(lexer_failure ? static_cast<bx_error_t>(record->token_error) : bx_error_syntax);
    return nullptr;
}

_bx_expr_structure* too_deep(_bx_parse_data* record) noexcept
{
    _bx_handle_parse_error(record, "expression nested too deeply");
    _bx_set_error(bx_error_syntax);
    return nullptr;
}

// Releases expressions that no record took, keeping the thread's code.
void release(std::initializer_list<_bx_expr_structure*> expressions) noexcept
{
    const int code = _bx_error_code;
    for (_bx_expr_structure* expression : expressions) _bx_free_expr(expression);
    _bx_error_code = code;
}

// The operator applied to one or two operands of the given heights; the
// operands are released when that fails.
_bx_expr_structure* combine(_bx_parse_data* record, bx_operator_t operator_code, _bx_expr_structure* left,
                            size_t left_height, _bx_expr_structure* right, size_t right_height,
                            size_t* height) noexcept
{
    *height = (left_height > right_height ? left_height : right_height) + 1;
    if (*height > bx_expression_height_limit) {
        release({left, right});
        return too_deep(record);
    }
    _bx_expr_structure* operands[] = {left, right, nullptr};
    _bx_expr_structure* expression = _bx_make_composite_expression(operator_code, operands);
    if (!expression) release({left, right});
    return expression;
}

_bx_expr_structure* parse_exp_factor(_bx_parse_data* record, size_t* height) noexcept;

// The arguments of a function form after its '(' and the record made of
// them; the arguments are released when anything fails.
_bx_expr_structure* parse_function_form(_bx_parse_data* record, bx_operator_t operator_code,
                                        size_t* height) noexcept
{
    size_t capacity = 4, count = 0, deepest = 0;
    auto** arguments = _bx_allocate_array<_bx_expr_structure*>(capacity);
    if (!arguments) return nullptr;
    arguments[0] = nullptr;
    auto fail = [&]() noexcept -> _bx_expr_structure* {
        const int code = _bx_error_code;
        for (size_t i = 0; i < count; ++i) _bx_free_expr(arguments[i]);
        _bx_free(arguments);
        _bx_error_code = code;
        return nullptr;
    };

    int token = _bx_get_expr_token(record);
    if (token != ')') {
        _bx_push_back_token(record, token);
        for (;;) {
            if (count + 1 == capacity) {
                auto** grown = _bx_reallocate_array(arguments, _bx_size_multiply(2, capacity));
                if (!grown) return fail();
                arguments = grown;
                capacity *= 2;
            }
            size_t argument_height;
            _bx_expr_structure* argument = _bx_parse_expr(record, &argument_height);
            if (!argument) return fail();
            arguments[count++] = argument;
            arguments[count] = nullptr;
            if (argument_height > deepest) deepest = argument_height;
            token = _bx_get_expr_token(record);
            if (token == ')') break;
            if (token != ',') {
                _bx_handle_parse_error(record, "`,' or `)' expected");
                unexpected_token(record, token);
                return fail();
            }
        }
    }
    *height = deepest + 1;
    if (*height > bx_expression_height_limit) {
        too_deep(record);
        return fail();
    }
    _bx_expr_structure* expression = _bx_make_apply_expr(operator_code, arguments);
    if (!expression) {
        const bx_error_t code = static_cast<bx_error_t>(_bx_error_code);
        fail();
        (void)_bx_report_api_error(record, code);
    }
    return expression;
}

// A primary that starts with a name: a function form, a node, or a
// Boolean word.
_bx_expr_structure* parse_named_primary(_bx_parse_data* record, size_t* height) noexcept
{
    _bx_node_structure* node = _bx_home_get_node_by_name(record->home, record->token_text);
    const bool true_word = std::strcmp(record->token_text, "true") == 0;
    const bool false_word = std::strcmp(record->token_text, "false") == 0;
    const int token = _bx_get_expr_token(record);
    if (token == '(') {  // always a function, even where a node has the name
        // A punctuation token leaves the name in the token text.
        bx_operator_t operator_code = bx_operator_error;  // no function of the name
        for (int i = 0; i < bx_operator_name_count; ++i)
            if (std::strcmp(record->token_text, _bx_operator_names[i]) == 0)
                operator_code = static_cast<bx_operator_t>(bx_operator_Normal + i);
        if (operator_code == bx_operator_error) {
            _bx_report(record, "unknown operator `%s'", record->token_text);
            _bx_set_error(bx_error_syntax);
            return nullptr;
        }
        return parse_function_form(record, operator_code, height);
    }
    _bx_push_back_token(record, token);
    *height = 1;
    if (node) return bx_node_make_expression(node);  // a node named true or false comes first
    if (true_word || false_word) return bx_boolean_make_expression(true_word);
    _bx_handle_parse_error(record, "no such node");
    _bx_set_error(bx_error_syntax);
    return nullptr;
}

_bx_expr_structure* parse_primary(_bx_parse_data* record, size_t* height) noexcept
{
    const int token = _bx_get_expr_token(record);
    *height = 1;
    switch (token) {
    case '(': {
        _bx_expr_structure* inner = _bx_parse_expr(record, height);
        if (!inner) return nullptr;
        const int closing = _bx_get_expr_token(record);
        if (closing == ')') return inner;
        release({inner});
        return unexpected_token(record, closing);
    }
    case bx_token_dotted_name: {
        _bx_node_structure* node = _bx_lookup_node(record->home, record->token_text, record);
        return node ? bx_node_make_expression(node) : nullptr;
    }
    case bx_token_string: return bx_label_make_expression(record->token_text);
    case bx_token_number: return bx_number_make_expression(record->number);
    case bx_token_name: return parse_named_primary(record, height);
    default: return unexpected_token(record, token);
    }
}

// factor: primary [ ^ factor ]
_bx_expr_structure* parse_exp_factor(_bx_parse_data* record, size_t* height) noexcept
{
    bx::detail::parse_nesting level(record);
    if (level.too_deep()) return too_deep(record);
    _bx_expr_structure* base = parse_primary(record, height);
    if (!base) return nullptr;
    const int token = _bx_get_expr_token(record);
    if (token != '^') {
        _bx_push_back_token(record, token);
        return base;
    }
    size_t exponent_height;
    _bx_expr_structure* exponent = parse_exp_factor(record, &exponent_height);
    if (!exponent) {
        release({base});
        return nullptr;
    }
    return combine(record, bx_operator_power, base, *height, exponent, exponent_height, height);
}

// A left-associative chain: first { operator operand }, where the tokens
// that continue it and their operators are given by operator_of
// (bx_operator_error for a token that ends the chain).
template <class ParseOperand, class OperatorOf>
_bx_expr_structure* parse_left_chain(_bx_parse_data* record, _bx_expr_structure* chain, size_t* height,
                                     ParseOperand parse_operand, OperatorOf operator_of) noexcept
{
    while (chain) {
        const int token = _bx_get_expr_token(record);
        const bx_operator_t operator_code = operator_of(token);
        if (operator_code == bx_operator_error) {
            _bx_push_back_token(record, token);
            break;
        }
        size_t operand_height;
        _bx_expr_structure* operand = parse_operand(record, &operand_height);
        if (!operand) {
            release({chain});
            return nullptr;
        }
        chain = combine(record, operator_code, chain, *height, operand, operand_height, height);
    }
    return chain;
}

// term: factor { ( * or / ) factor }
_bx_expr_structure* parse_term(_bx_parse_data* record, size_t* height) noexcept
{
    return parse_left_chain(record, parse_exp_factor(record, height), height, parse_exp_factor, [](int token) {
        return token == '*' ? bx_operator_multiply : token == '/' ? bx_operator_divide : bx_operator_error;
    });
}

// simple: [ + or - ] term { ( + or - ) term }
_bx_expr_structure* parse_simple_expr(_bx_parse_data* record, size_t* height) noexcept
{
    const int sign = _bx_get_expr_token(record);
    if (sign != '+' && sign != '-') _bx_push_back_token(record, sign);
    _bx_expr_structure* simple = parse_term(record, height);
    if (simple && sign == '-') {
        // The sign applies to the whole first term; a number takes it in place.
        if (simple->operator_code == bx_operator_number)
            simple->value.number = -simple->value.number;
        else
            simple = combine(record, bx_operator_negate, simple, *height, nullptr, 0, height);
    }
    return parse_left_chain(record, simple, height, parse_term, [](int token) {
        return token == '+' ? bx_operator_add : token == '-' ? bx_operator_subtract : bx_operator_error;
    });
}

// An expression text read into an expression whose names are resolved in
// the home.
_bx_expr_structure* string_to_expression(_bx_domain_structure* home, const char* text,
                                         bx_parse_error_handler_t handler, void* data) noexcept
{
    bx::detail::c_locale_scope c_locale;
    if (!c_locale.ok()) return nullptr;
    _bx_parse_data record;
    if (_bx_initialize_parse_data(&record, nullptr, text, handler, data)) return nullptr;
    record.home = home;
    record.token_reader = _bx_get_expr_token;
    size_t height;
    _bx_expr_structure* expression = _bx_parse_expr(&record, &height);
    if (expression) {
        const int token = _bx_get_expr_token(&record);
        if (token != bx_token_end) {
            release({expression});
            expression = unexpected_token(&record, token);  // text after the expression
        }
    }
    _bx_free_parse_data(&record);
    if (expression) _bx_error_code = bx_error_none;
    return expression;
}

}  // namespace

_bx_expr_structure* _bx_parse_expr(_bx_parse_data* record, size_t* height) noexcept
{
    _bx_expr_structure* left = parse_simple_expr(record, height);
    if (!left) return nullptr;
    const int token = _bx_get_expr_token(record);
    if (!is_relational(token)) {
        _bx_push_back_token(record, token);
        return left;
    }
    size_t right_height;
    _bx_expr_structure* right = parse_simple_expr(record, &right_height);
    if (!right) {
        release({left});
        return nullptr;
    }
    // A relational token's code is its operator's code negated.
    return combine(record, static_cast<bx_operator_t>(-token), left, *height, right, right_height, height);
}

// ---------------------------------------------------------------------------
// Public functions

BX_API bx_expression_t bx_domain_string_to_expression(bx_domain_t domain, const char* text,
                                                      bx_parse_error_handler_t handler, void* data)
{
    BX_REQUIRE(domain, nullptr);
    BX_REQUIRE(text, nullptr);
    return bx::detail::call<bx_expression_t>(nullptr,
                                             [&] { return string_to_expression(domain, text, handler, data); });
}

BX_API bx_expression_t bx_class_string_to_expression(bx_class_t class_, const char* text,
                                                     bx_parse_error_handler_t handler, void* data)
{
    return bx_domain_string_to_expression(_bx_class_domain(class_), text, handler, data);
}

BX_API bx_expression_t bx_string_to_expression(const char* text, bx_domain_t domain,
                                               bx_old_parse_error_handler_t handler)
{
    BX_REQUIRE(domain, nullptr);
    BX_REQUIRE(text, nullptr);
    return bx::detail::call<bx_expression_t>(
        nullptr, [&] { return string_to_expression(domain, text, _bx_old_handler_adapter, &handler); });
}

BX_API bx_expression_t bx_string_parse_expression(const char* text, bx_model_t model,
                                                  bx_parse_error_handler_t handler, void* data)
{
    BX_REQUIRE(model, nullptr);
    BX_REQUIRE(model->owner, nullptr);  // a model always has an owner node, whose home names the nodes
    BX_REQUIRE(text, nullptr);
    return bx::detail::call<bx_expression_t>(
        nullptr, [&] { return string_to_expression(model->owner->home, text, handler, data); });
}
