// model.cpp: models: one expression per configuration of the model nodes
// (the discrete parents that index them), their construction, copies and
// deletion, access to the expressions, the changed flag, and how models
// follow edits of the network: removed, replaced and changed nodes.
//
// Configuration index of a model: the model nodes form a mixed-radix number,
// the first model node most significant and the last varying fastest:
//   index = (...((s1 n2 + s2) n3 + s3) ...) for states si and state counts ni,
// the order of a table's configurations.
#include "expressions/expressions.h"

#include "inference/inference.h"

namespace {

// 1 if a node leaf of the tree names the node, else 0 (0 for NULL).
int node_appears_in_expr(const _bx_expr_structure* expression, const _bx_node_structure* node) noexcept
{
    if (!expression) return 0;
    if (expression->operator_code == bx_operator_node) return expression->value.node == node;
    if (!_bx_expr_is_composite(expression)) return 0;
    for (_bx_expr_structure* const* operand = expression->value.operands; *operand; ++operand)
        if (node_appears_in_expr(*operand, node)) return 1;
    return 0;
}

// 1 if every node leaf of the tree names the node or a member of the list.
int nodes_are_family(const _bx_expr_structure* expression, const _bx_node_structure* node,
                     _bx_node_structure* const* list) noexcept
{
    if (expression->operator_code == bx_operator_node)
        return expression->value.node == node || _bx_node_in_list(expression->value.node, list);
    if (!_bx_expr_is_composite(expression)) return 1;
    for (_bx_expr_structure* const* operand = expression->value.operands; *operand; ++operand)
        if (!nodes_are_family(*operand, node, list)) return 0;
    return 1;
}

// Replaces the node leaves naming old_node by new_node, in place.
void expr_replace_node(_bx_expr_structure* expression, const _bx_node_structure* old_node,
                       _bx_node_structure* new_node) noexcept
{
    if (expression->operator_code == bx_operator_node) {
        if (expression->value.node == old_node) expression->value.node = new_node;
        return;
    }
    if (!_bx_expr_is_composite(expression)) return;
    for (_bx_expr_structure** operand = expression->value.operands; *operand; ++operand)
        expr_replace_node(*operand, old_node, new_node);
}

// 1 when replacing the node in the tree in place would also change what
// another holder sees: a record on the way to a leaf naming the node has
// more holders than the one it is reached through (another composite, a
// model slot, or a second occurrence in the same tree).
int replacement_is_shared(const _bx_expr_structure* expression, const _bx_node_structure* node) noexcept
{
    if (!node_appears_in_expr(expression, node)) return 0;
    if (expression->reference_count > 1) return 1;
    if (!_bx_expr_is_composite(expression)) return 0;
    for (_bx_expr_structure* const* operand = expression->value.operands; *operand; ++operand)
        if (replacement_is_shared(*operand, node)) return 1;
    return 0;
}

// Puts a new expression (or NULL) in a slot: the slot holds it, and the old
// one is released. Holding first keeps an expression that is stored again.
void store_in_slot(_bx_expr_structure** slot, _bx_expr_structure* expression) noexcept
{
    _bx_expr_hold(expression);
    _bx_expr_decrement_ref_count_and_free(*slot);
    *slot = expression;
}

// 1 when the node may carry a model: a discrete node, or a utility or
// function node; not an output clone.
bool may_have_model(const _bx_node_structure* node) noexcept
{
    const bool category_fits = node->kind == bx_node_kind_discrete ||
                               node->category == bx_node_category_utility ||
                               node->category == bx_node_category_function;
    return category_fits && !node->master;
}

// 1 when the list may be the model nodes of node: distinct nodes of its
// home, each discrete and a parent of node.
bool model_nodes_fit(const _bx_node_structure* node, _bx_node_structure* const* nodes) noexcept
{
    if (!_bx_nodes_are_distinct(node->home, nodes)) return false;
    for (_bx_node_structure* const* entry = nodes; *entry; ++entry)
        if (!_bx_is_discrete(*entry) || !_bx_node_in_list(*entry, _bx_node_parents(node))) return false;
    return true;
}

_bx_model_structure* new_node_model(_bx_node_structure* node, _bx_node_structure* const* nodes) noexcept
{
    _bx_model_structure* model = _bx_new_model(node, nodes);
    if (!model) return nullptr;
    _bx_free_model(node->model);
    node->model = model;
    _bx_node_touch_model(node);
    _bx_error_code = bx_error_none;
    return model;
}

bx_error_t set_expression(_bx_model_structure* model, size_t index, _bx_expr_structure* expression) noexcept
{
    if (bx_error_t result = _bx_allocate_model_data(model)) return result;
    if (index >= model->size) return bx_error_usage;
    _bx_node_structure* owner = model->owner;
    if (expression) {
        if (!nodes_are_family(expression, nullptr, _bx_node_parents(owner)))
            return bx_error_invalid_expression;
        if (!_bx_assign_types(expression, /*strict=*/0)) return bx_error_invalid_expression;
        if (owner->kind == bx_node_kind_none && expression->type != bx_expression_type_number &&
            expression->type != bx_expression_type_undecided_node)
            return bx_error_invalid_expression;  // utility and function nodes take numbers
    }
    store_in_slot(&model->expressions[index], expression);
    _bx_node_touch_model(owner);
    return bx_error_none;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal functions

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

_bx_model_structure* _bx_model_clone(const _bx_model_structure* model, _bx_node_structure* owner) noexcept
{
    _bx_model_structure* copy = _bx_new_model(owner, model->nodes);
    if (!copy) return nullptr;
    copy->size = model->size;
    copy->changed = model->changed;
    copy->samples_per_interval = model->samples_per_interval;
    if (model->expressions) {
        copy->expressions = _bx_allocate_zeroed<_bx_expr_structure*>(model->size);
        if (!copy->expressions) {
            _bx_free_model(copy);
            return nullptr;
        }
        for (size_t i = 0; i < model->size; ++i) {
            if (!model->expressions[i]) continue;
            _bx_expr_structure* expression = _bx_clone_expr(model->expressions[i]);
            if (!expression) {
                const int code = _bx_error_code;
                _bx_free_model(copy);  // releases the copies made so far
                _bx_error_code = code;
                return nullptr;
            }
            store_in_slot(&copy->expressions[i], expression);
        }
    }
    _bx_error_code = bx_error_none;
    return copy;
}

bx_error_t _bx_allocate_model_data(_bx_model_structure* model) noexcept
{
    if (model->expressions) return _bx_set_error(bx_error_none);
    // The saturating product of the state counts: a count that does not fit
    // stays SIZE_MAX, which the allocator refuses.
    size_t size = 1;
    for (_bx_node_structure* const* node = model->nodes; *node && size != 0; ++node) {
        const size_t states = (*node)->discrete.number_of_states;
        size = states == 0 ? 0 : _bx_size_multiply(states, size);
    }
    model->expressions = _bx_allocate_zeroed<_bx_expr_structure*>(size == 0 ? 1 : size);
    if (!model->expressions) return _bx_set_error(bx_error_no_memory);
    model->size = size;
    return _bx_set_error(bx_error_none);
}

void _bx_model_free_data(_bx_model_structure* model) noexcept
{
    if (!model || !model->expressions) return;
    for (size_t i = 0; i < model->size; ++i) _bx_expr_decrement_ref_count_and_free(model->expressions[i]);
    _bx_free(model->expressions);
    model->expressions = nullptr;
}

BX_HOT_TEXT_CLANG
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
    BX_JAVA_FORGET(model);
    _bx_free(model);
}

BX_HOT_TEXT
void _bx_node_free_model(_bx_node_structure* node) noexcept
{
    _bx_free_model(node->model);  // clears the node's field
}

void _bx_model_remove_node(_bx_model_structure* model, _bx_node_structure* node) noexcept
{
    if (!model) return;
    _bx_node_structure* owner = model->owner;
    if (_bx_node_in_list(node, model->nodes)) {
        if (owner && owner->category == bx_node_category_function)
            _bx_domain_drop_function_values(owner->home);
        _bx_free_model(model);
        return;
    }
    if (!model->expressions) return;
    for (size_t i = 0; i < model->size; ++i)
        if (node_appears_in_expr(model->expressions[i], node)) {
            store_in_slot(&model->expressions[i], nullptr);
            if (owner) _bx_node_touch_model(owner);
        }
}

bx_error_t _bx_model_replace_node(_bx_model_structure* model, _bx_node_structure* old_node,
                                  _bx_node_structure* new_node) noexcept
{
    // Expressions that another holder shares are copied first, so that the
    // replacement changes this model only. All copies are made before any
    // slot changes, so that a failure leaves the model as it was.
    _bx_expr_structure** copies = nullptr;
    if (model->expressions)
        for (size_t i = 0; i < model->size; ++i) {
            if (!replacement_is_shared(model->expressions[i], old_node)) continue;
            if (!copies && !(copies = _bx_allocate_zeroed<_bx_expr_structure*>(model->size))) return bx_error_no_memory;
            if (!(copies[i] = _bx_clone_expr(model->expressions[i]))) {
                const int code = _bx_error_code;
                for (size_t j = 0; j < i; ++j) _bx_free_expr(copies[j]);
                _bx_free(copies);
                return _bx_set_error(static_cast<bx_error_t>(code));
            }
        }
    if (copies) {
        for (size_t i = 0; i < model->size; ++i)
            if (copies[i]) store_in_slot(&model->expressions[i], copies[i]);
        _bx_free(copies);
    }

    const ptrdiff_t position = _bx_node_index(old_node, model->nodes);
    if (position >= 0) model->nodes[position] = new_node;
    if (model->expressions)
        for (size_t i = 0; i < model->size; ++i)
            if (model->expressions[i]) expr_replace_node(model->expressions[i], old_node, new_node);
    return _bx_set_error(bx_error_none);
}

void _bx_node_touch_model(_bx_node_structure* node) noexcept
{
    if (!node->model) return;
    if (node->category == bx_node_category_function) {
        _bx_domain_drop_function_values(node->home);
        return;
    }
    node->model->changed = 1;
    _bx_node_touch_table(node);
}

BX_HOT_TEXT
void _bx_node_touch_all_models(_bx_node_structure* node) noexcept
{
    // The node and every output clone that follows it, with their children.
    for (_bx_node_structure* n = node; n; n = _bx_next_in_clone_walk(node, n)) {
        _bx_node_touch_model(n);
        for (_bx_node_structure** child = _bx_node_children(n); child && *child; ++child)
            _bx_node_touch_model(*child);
    }
}

// ---------------------------------------------------------------------------
// Public functions

BX_API bx_model_t bx_node_new_model(bx_node_t node, bx_node_t* nodes)
{
    BX_REQUIRE(node, nullptr);
    BX_REQUIRE(may_have_model(node), nullptr);       // discrete, utility or function; no output clone
    BX_REQUIRE(nodes, nullptr);
    BX_REQUIRE(model_nodes_fit(node, nodes), nullptr);  // distinct discrete parents of the node
    return bx::detail::call<bx_model_t>(nullptr, [&] { return new_node_model(node, nodes); });
}

BX_API bx_model_t bx_node_get_model(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    BX_REQUIRE(may_have_model(node), nullptr);
    _bx_error_code = bx_error_none;
    return node->model;
}

BX_API bx_status_t bx_model_delete(bx_model_t model)
{
    BX_REQUIRE(model, bx_mark_status);
    _bx_free_model(model);
    return _bx_set_error(bx_error_none);
}

BX_API bx_node_t* bx_model_get_nodes(bx_model_t model)
{
    BX_REQUIRE(model, nullptr);
    _bx_error_code = bx_error_none;
    return model->nodes;
}

BX_API size_t bx_model_get_size(bx_model_t model)
{
    BX_REQUIRE(model, bx_mark_count);
    return bx::detail::call(bx_mark_count, [&] {
        if (_bx_allocate_model_data(model)) return bx_mark_count;
        return model->size;
    });
}

BX_API bx_expression_t bx_model_get_expression(bx_model_t model, size_t index)
{
    BX_REQUIRE(model, nullptr);
    return bx::detail::call<bx_expression_t>(nullptr, [&]() -> bx_expression_t {
        if (_bx_allocate_model_data(model)) return nullptr;
        if (index >= model->size) return _bx_fail(bx_error_usage, nullptr);
        return model->expressions[index];
    });
}

BX_API bx_status_t bx_model_set_expression(bx_model_t model, size_t index, bx_expression_t expression)
{
    BX_REQUIRE(model, bx_mark_status);
    return bx::detail::call_status([&] { return set_expression(model, index, expression); });
}

BX_API bx_status_t bx_model_set_number_of_samples_per_interval(bx_model_t model, size_t count)
{
    BX_REQUIRE(model, bx_mark_status);
    BX_REQUIRE(count > 0, bx_mark_status);  // every finite interval is sampled at least once
    model->samples_per_interval = count;
    if (model->owner) _bx_node_touch_model(model->owner);
    return _bx_set_error(bx_error_none);
}

BX_API size_t bx_model_get_number_of_samples_per_interval(bx_model_t model)
{
    BX_REQUIRE(model, bx_mark_count);
    _bx_error_code = bx_error_none;
    return model->samples_per_interval;
}
