// natives_models.cpp: the natives of models, table generation and
// expressions, with the three that parse expression texts. An expression
// handed to a model from Java is consumed: whatever the model does not hold
// afterwards is freed, so the Java side never owns an expression after
// giving it away; printing a free-standing expression frees it too.
#include "natives_support.h"

#include <cstdlib>

#include "expressions/expressions.h"

using namespace bx::jni;

namespace {

// Stores an expression at a model's configuration with the environment
// stashed in the home of the model's owner (the expression the slot held
// before is released and may be freed), then frees the given expression
// unless something holds it: the model, when it took it, or a composite
// expression of which it is an operand.
jint model_set_expression(JNIEnv* env, bx_model_t model, jint index, bx_expression_t expression)
{
    bx_status_t status;
    {
        env_stash stash(env, home_of(model));
        status = bx_model_set_expression(model, to_size(index), expression);
    }
    _bx_free_expr(expression);
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Models and table generation

BX_NATIVE(jint, bxNodeGetModel, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    return handle(bx_node_get_model(n));
}

// The node's old model, which may have a peer, is freed by the call.
BX_NATIVE(jint, bxNodeNewModel, jint node, jint nodes)
{
    native_scope scope(env);
    bx_node_t n;
    record_list<_bx_node_structure> list;
    if (!required_record(node, n) || !optional_list(nodes, list)) return 0;
    env_stash stash(env, n->home);
    return handle(bx_node_new_model(n, list.get()));
}

BX_NATIVE(jint, bxModelDelete, jint model)
{
    native_scope scope(env);
    bx_model_t m;
    if (!required_record(model, m)) return bx_error_usage;
    env_stash stash(env, home_of(m));
    return bx_model_delete(m);
}

BX_NATIVE(jint, bxModelGetNodes, jint model)
{
    native_scope scope(env);
    bx_model_t m;
    if (!required_record(model, m)) return 0;
    return snapshot(m, "nodes", bx_model_get_nodes(m));
}

BX_NATIVE(jint, bxModelGetSize, jint model)
{
    native_scope scope(env);
    bx_model_t m;
    if (!required_record(model, m)) return -1;
    return size_result(bx_model_get_size(m));
}

BX_NATIVE(jint, bxModelSetExpression, jint model, jint index, jint expression)
{
    native_scope scope(env);
    bx_model_t m;
    bx_expression_t e = nullptr;
    if (!required_record(model, m) || (expression != 0 && !required_record(expression, e))) return bx_error_usage;
    return model_set_expression(env, m, index, e);
}

BX_NATIVE(jint, bxModelGetExpression, jint model, jint index)
{
    native_scope scope(env);
    bx_model_t m;
    if (!required_record(model, m)) return 0;
    return handle(bx_model_get_expression(m, to_size(index)));
}

BX_NATIVE(jint, bxModelSetNumberOfSamplesPerInterval, jint model, jint count)
{
    native_scope scope(env);
    bx_model_t m;
    if (!required_record(model, m)) return bx_error_usage;
    return bx_model_set_number_of_samples_per_interval(m, to_size(count));
}

BX_NATIVE(jint, bxModelGetNumberOfSamplesPerInterval, jint model)
{
    native_scope scope(env);
    bx_model_t m;
    if (!required_record(model, m)) return -1;
    return size_result(bx_model_get_number_of_samples_per_interval(m));
}

// The model's changed flag as it stands, whatever the name suggests: true
// from a change of the model or one of its expressions until the owner's
// table is generated from it again. The error code is left alone.
BX_NATIVE(jboolean, bxModelTableIsGenerated, jint model)
{
    native_scope scope(env);
    bx_model_t m;
    if (!required_record(model, m)) return boolean_mark;
    return static_cast<jboolean>(m->changed);
}

BX_NATIVE(jint, bxDomainGenerateTables, jint domain)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return bx_error_usage;
    return bx_domain_generate_tables(d);
}

BX_NATIVE(jint, bxNodeGenerateTable, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    return bx_node_generate_table(n);
}

// ---------------------------------------------------------------------------
// Expressions

BX_NATIVE(jint, bxLabelMakeExpression, jstring label)
{
    native_scope scope(env);
    text copy(env, label);
    if (!copy.ok()) return 0;
    return handle(bx_label_make_expression(copy.get()));
}

BX_NATIVE(jint, bxBooleanMakeExpression, jboolean value)
{
    native_scope scope(env);
    return handle(bx_boolean_make_expression(value ? 1 : 0));
}

BX_NATIVE(jint, bxNumberMakeExpression, jdouble value)
{
    native_scope scope(env);
    return handle(bx_number_make_expression(value));
}

BX_NATIVE(jint, bxNodeMakeExpression, jint node)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return 0;
    return handle(bx_node_make_expression(n));
}

BX_NATIVE(jint, bxMakeCompositeExpression, jint op, jint operands)
{
    native_scope scope(env);
    record_list<_bx_expr_structure> list;
    if (!optional_list(operands, list)) return 0;
    return handle(bx_make_composite_expression(static_cast<bx_operator_t>(op), list.get()));
}

BX_NATIVE(jboolean, bxExpressionIsComposite, jint expression)
{
    native_scope scope(env);
    bx_expression_t e;
    if (!required_record(expression, e)) return boolean_mark;
    return boolean_result(bx_expression_is_composite(e));
}

BX_NATIVE(jint, bxExpressionGetOperator, jint expression)
{
    native_scope scope(env);
    bx_expression_t e;
    if (!required_record(expression, e)) return bx_operator_error;
    return bx_expression_get_operator(e);
}

BX_NATIVE(jint, bxExpressionGetOperands, jint expression)
{
    native_scope scope(env);
    bx_expression_t e;
    if (!required_record(expression, e)) return 0;
    return snapshot(e, "operands", bx_expression_get_operands(e));
}

BX_NATIVE(jstring, bxExpressionGetLabel, jint expression)
{
    native_scope scope(env);
    bx_expression_t e;
    if (!required_record(expression, e)) return nullptr;
    return to_jstring(env, bx_expression_get_label(e));
}

BX_NATIVE(jboolean, bxExpressionGetBoolean, jint expression)
{
    native_scope scope(env);
    bx_expression_t e;
    if (!required_record(expression, e)) return boolean_mark;
    return boolean_result(bx_expression_get_boolean(e));
}

BX_NATIVE(jdouble, bxExpressionGetNumber, jint expression)
{
    native_scope scope(env);
    bx_expression_t e;
    if (!required_record(expression, e)) return -1.0;
    return bx_expression_get_number(e);
}

BX_NATIVE(jint, bxExpressionGetNode, jint expression)
{
    native_scope scope(env);
    bx_expression_t e;
    if (!required_record(expression, e)) return 0;
    return handle(bx_expression_get_node(e));
}

BX_NATIVE(jint, bxExpressionDelete, jint expression)
{
    native_scope scope(env);
    bx_expression_t e;
    if (!required_record(expression, e)) return bx_error_usage;
    return bx_expression_delete(e);
}

// The text of an expression; a free-standing expression is freed afterwards
// (one held by a model or a composite expression survives), so that Java may
// build an expression only to print it.
BX_NATIVE(jstring, bxExpressionToString, jint expression)
{
    native_scope scope(env);
    bx_expression_t e;
    if (!required_record(expression, e)) return nullptr;
    char* text = bx_expression_to_string(e);
    jstring result = text ? to_jstring(env, text) : nullptr;
    std::free(text);
    _bx_free_expr(e);
    return result;
}

// ---------------------------------------------------------------------------
// Expression texts, parsed with the listener receiving the parse errors

BX_NATIVE(jint, bxDomainStringToExpression, jint domain, jstring text, jobject listener)
{
    native_scope scope(env);
    bx_domain_t d;
    if (!required_record(domain, d)) return 0;
    return handle(domain_string_to_expression(env, d, text, listener));
}

// A model of 0 is refused with usage before anything is parsed.
BX_NATIVE(jint, bxStringParseExpression, jstring text, jint model, jobject listener)
{
    native_scope scope(env);
    bx_model_t m;
    if (!required_record(model, m)) return 0;
    return handle(domain_string_to_expression(env, home_of(m), text, listener));
}

BX_NATIVE(jint, bxModelSetExpressionFromString, jint model, jint index, jstring text, jobject listener)
{
    native_scope scope(env);
    bx_model_t m;
    if (!required_record(model, m)) return bx_error_usage;
    bx_expression_t e = domain_string_to_expression(env, home_of(m), text, listener);
    if (!e) return _bx_error_code;
    return model_set_expression(env, m, index, e);
}
