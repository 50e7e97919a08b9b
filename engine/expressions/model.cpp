// model.cpp: models: one expression per configuration of the model nodes,
// the changed flag, and how models follow edits of the network.
#include "expressions/expressions.h"

#include "inference/inference.h"

namespace {

// 1 if a node leaf of the tree names the node.
int node_appears_in_expr(const _bx_expr_structure* expression, const _bx_node_structure* node) noexcept
{
    if (!expression) return 0;
    if (expression->operator_code == bx_operator_node) return expression->value.node == node;
    if (expression->operator_code >= bx_operator_first_leaf) return 0;
    for (_bx_expr_structure** operand = expression->value.operands; operand && *operand; ++operand)
        if (node_appears_in_expr(*operand, node)) return 1;
    return 0;
}

void expr_replace_node(_bx_expr_structure* expression, _bx_node_structure* old_node,
                       _bx_node_structure* new_node) noexcept
{
    if (!expression) return;
    if (expression->operator_code == bx_operator_node) {
        if (expression->value.node == old_node) expression->value.node = new_node;
        return;
    }
    if (expression->operator_code >= bx_operator_first_leaf) return;
    for (_bx_expr_structure** operand = expression->value.operands; operand && *operand; ++operand)
        expr_replace_node(*operand, old_node, new_node);
}

}  // namespace

_bx_model_structure* _bx_new_model(_bx_node_structure* owner, _bx_node_structure* const* nodes) noexcept
{
    auto* model = _bx_allocate_zeroed<_bx_model_structure>();
    if (!model) return nullptr;
    model->nodes = _bx_copy_nodes(nodes);
    if (!model->nodes) {
        _bx_free(model);
        return nullptr;
    }
    model->owner = owner;
    model->samples_per_interval = 25;
    return model;
}

void _bx_model_free_data(_bx_model_structure* model) noexcept
{
    if (!model || !model->expressions) return;
    for (size_t i = 0; i < model->size; ++i)
        _bx_expr_decrement_ref_count_and_free(model->expressions[i]);
    _bx_free(model->expressions);
    model->expressions = nullptr;
}

void _bx_free_model(_bx_model_structure* model) noexcept
{
    if (!model) return;
    _bx_model_free_data(model);
    _bx_free(model->nodes);
    if (model->owner && model->owner->model == model) model->owner->model = nullptr;
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    if (model->backpointer && model->owner) {
        _bx_domain_structure* domain = model->owner->home;
        _bx_java_release_peer(domain->java.jni_env, model->backpointer,
                              domain->java.peer_field_ids[bx_java_field_model_model_peer]);
    }
#endif
#if defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
    if (model->user_data) _bx_cpp_model_delete(model->user_data);
#endif
    _bx_free(model);
}

void _bx_model_remove_node(_bx_model_structure* model, _bx_node_structure* node) noexcept
{
    if (!model) return;
    if (_bx_node_in_list(node, model->nodes)) {
        _bx_node_structure* owner = model->owner;
        if (owner && owner->category == bx_node_category_function)
            owner->home->function_values_valid[0] = owner->home->function_values_valid[1] = 0;
        _bx_free_model(model);
        return;
    }
    if (model->expressions)
        for (size_t i = 0; i < model->size; ++i)
            if (node_appears_in_expr(model->expressions[i], node)) {
                _bx_expr_decrement_ref_count_and_free(model->expressions[i]);
                model->expressions[i] = nullptr;
            }
    if (model->owner) _bx_node_touch_model(model->owner);
}

void _bx_model_replace_node(_bx_model_structure* model, _bx_node_structure* old_node,
                            _bx_node_structure* new_node) noexcept
{
    ptrdiff_t position = _bx_node_index(old_node, model->nodes);
    if (position >= 0) model->nodes[position] = new_node;
    if (model->expressions && model->size != 0)
        for (size_t i = 0; i < model->size; ++i) expr_replace_node(model->expressions[i], old_node, new_node);
}

void _bx_node_touch_model(_bx_node_structure* node) noexcept
{
    if (!node->model) return;
    if (node->category == bx_node_category_function) {
        node->home->function_values_valid[0] = node->home->function_values_valid[1] = 0;
        return;
    }
    node->model->changed = 1;
    _bx_node_touch_table(node);
}

void _bx_node_touch_all_models(_bx_node_structure* node) noexcept
{
    // The node and every output clone that follows it, with their children.
    for (_bx_node_structure* n = node; n; n = _bx_next_in_clone_walk(node, n)) {
        _bx_node_touch_model(n);
        for (_bx_node_structure** child = n->children; child && *child; ++child)
            _bx_node_touch_model(*child);
    }
}
