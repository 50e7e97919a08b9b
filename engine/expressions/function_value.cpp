// function_value.cpp: the values of function nodes. A function node's model
// nodes select an expression, which is evaluated with the values of the
// nodes it names: from the results of the last propagation (beliefs, means,
// expected utilities) or from the configuration drawn by the last
// simulation. The values of all function nodes of a domain are computed
// together, once per source, and cached in the nodes with their statuses until
// the domain's flag for the source is cleared (by edits, resets, propagation
// and simulation).
//
// Function nodes may name other function nodes. The pass computes them in
// dependency order with an explicit stack rather than by recursion, so that
// a long chain of function nodes cannot exhaust the machine stack. While a
// pass runs, a node's mark holds -1 (not computed yet), -2 (waiting on the
// stack) or its status.
#include "expressions/expressions.h"
#include "inference/inference.h"

#include <cmath>

namespace {

using expr_t = _bx_expr_structure;
using node_t = _bx_node_structure;

constexpr int not_computed = -1;
constexpr int waiting = -2;

bool is_function(const node_t* node) noexcept
{
    return node->category == bx_node_category_function;
}

bool is_subtype(const node_t* node, bx_node_subtype_t subtype) noexcept
{
    return _bx_is_discrete(node) && node->discrete.subtype == subtype;
}

// The state of a discrete node that the beliefs single out: the state of a
// propagated hard finding, else the only state with a positive belief; -1
// when there is none.
ptrdiff_t propagated_state(const node_t* node) noexcept
{
    if (node->discrete.propagated_state >= 0) return node->discrete.propagated_state;
    const bx_number_t* belief = node->belief_table->data;
    ptrdiff_t state = -1;
    for (size_t i = 0; i < node->discrete.number_of_states; ++i) {
        if (!(belief[i] > 0)) continue;
        if (state >= 0) return -1;
        state = static_cast<ptrdiff_t>(i);
    }
    return state;
}

// Mode 0 for a node that is not a function node: its state and number from
// the results of the last propagation.
bx_error_t compute_from_beliefs(node_t* node) noexcept
{
    if (node->category == bx_node_category_utility) {
        node->evaluation_value = bx_node_get_expected_utility(node, 0);
        return static_cast<bx_error_t>(_bx_error_code);
    }
    if (_bx_is_continuous(node)) {
        node->evaluation_value = bx_node_get_mean(node);
        return static_cast<bx_error_t>(_bx_error_code);
    }
    if (!_bx_is_discrete(node)) return bx_error_error;
    if (!node->home->compiled) return bx_error_not_compiled;
    const _bx_jt_structure* tree = node->junction_tree;
    if (!tree || tree->equilibrium == bx_equilibrium_none) return bx_error_no_equilibrium;
    if (tree->equilibrium != bx_equilibrium_sum) return bx_error_computation_failed;
    if (tree->evidence_mode != bx_evidence_mode_normal && tree->evidence_propagated) return bx_error_computation_failed;
    if (is_subtype(node, bx_node_subtype_interval)) return bx_error_invalid_expression;

    const ptrdiff_t state = propagated_state(node);
    node->evaluation_state = state;
    if (is_subtype(node, bx_node_subtype_number)) {
        if (state >= 0) {
            node->evaluation_value = _bx_node_get_state_value(node, static_cast<size_t>(state));
        } else {
            // No single state: the mean of the state values under the beliefs.
            const bx_number_t* belief = node->belief_table->data;
            double mean = 0;
            for (size_t i = 0; i < node->discrete.number_of_states; ++i)
                mean += _bx_node_get_state_value(node, i) * static_cast<double>(belief[i]);
            // Beliefs that sum to a little more than 1 can carry the mean of
            // values near the largest double beyond it.
            if (!std::isfinite(mean)) return bx_error_overflow;
            node->evaluation_value = mean;
        }
        return bx_error_none;
    }
    return state >= 0 ? bx_error_none : bx_error_computation_failed;
}

// Mode 1 for a node that is not a function node: its state and number in
// the sampled configuration.
bx_error_t compute_from_sample(node_t* node) noexcept
{
    if (node->category == bx_node_category_utility) {
        node->evaluation_value = node->utility.sampled_utility;
        return bx_error_none;
    }
    if (_bx_is_continuous(node)) {
        node->evaluation_value = node->continuous.sampled_value;
        return bx_error_none;
    }
    if (!_bx_is_discrete(node)) return bx_error_error;
    if (is_subtype(node, bx_node_subtype_interval)) return bx_error_invalid_expression;
    const ptrdiff_t state = node->discrete.sampled_state;
    if (state < 0 || static_cast<size_t>(state) >= node->discrete.number_of_states)
        return bx_error_computation_failed;  // no sample drawn
    node->evaluation_state = state;
    if (is_subtype(node, bx_node_subtype_number))
        node->evaluation_value = _bx_node_get_state_value(node, static_cast<size_t>(state));
    return bx_error_none;
}

// Computes a node that is not a function node once per pass; its status.
int compute_plain_node(node_t* node, _bx_function_value_source source) noexcept
{
    if (node->mark == not_computed) node->mark = source == bx_function_values_from_beliefs ? compute_from_beliefs(node) : compute_from_sample(node);
    return node->mark;
}

// The first node named by a node leaf of the expression, in operand order,
// that is a function node not computed yet; NULL when there is none.
node_t* pending_function_node(const expr_t* expression) noexcept
{
    if (expression->operator_code == bx_operator_node) {
        node_t* node = expression->value.node;
        return is_function(node) && node->mark < 0 ? node : nullptr;
    }
    if (!_bx_expr_is_composite(expression)) return nullptr;
    for (expr_t* const* operand = expression->value.operands; *operand; ++operand)
        if (node_t* node = pending_function_node(*operand)) return node;
    return nullptr;
}

// The status of the nodes named by the expression, operands in order: the
// first failure, or 0. Every function node named must be computed already.
int eval_expression_nodes(const expr_t* expression, _bx_function_value_source source) noexcept
{
    if (expression->operator_code == bx_operator_node) {
        node_t* node = expression->value.node;
        return is_function(node) ? node->mark : compute_plain_node(node, source);
    }
    if (!_bx_expr_is_composite(expression)) return bx_error_none;
    for (expr_t* const* operand = expression->value.operands; *operand; ++operand)
        if (int status = eval_expression_nodes(*operand, source)) return status;
    return bx_error_none;
}

// The expression of a function node's model for the states of its model
// nodes; NULL with the failing status in *status.
const expr_t* selected_expression(node_t* node, _bx_function_value_source source, int* status) noexcept
{
    const _bx_model_structure* model = node->model;
    *status = bx_error_invalid_expression;
    if (!model) return nullptr;
    for (node_t* const* model_node = model->nodes; *model_node; ++model_node)
        if ((*status = compute_plain_node(*model_node, source)) != 0) return nullptr;
    *status = bx_error_invalid_expression;
    if (!model->expressions) return nullptr;
    size_t slot = 0;
    for (node_t* const* model_node = model->nodes; *model_node; ++model_node) {
        const ptrdiff_t state = (*model_node)->evaluation_state;
        if (state < 0) return nullptr;  // no state to select a slot by
        slot = slot * (*model_node)->discrete.number_of_states + static_cast<size_t>(state);
    }
    expr_t* expression = slot < model->size ? model->expressions[slot] : nullptr;
    if (!expression || !_bx_assign_types(expression, /*strict=*/1) || expression->type != bx_expression_type_number)
        return nullptr;
    *status = bx_error_none;
    return expression;
}

// Computes the function node on top of the stack when every function node
// its expression names is computed: returns 1 with its mark set to its
// status. Otherwise returns 0 with the first pending function node pushed.
int try_function_node(node_t* node, _bx_function_value_source source, node_t** stack, size_t* depth) noexcept
{
    int status;
    const expr_t* expression = selected_expression(node, source, &status);
    if (expression) {
        if (node_t* pending = pending_function_node(expression)) {
            if (BX_NEVER(pending->mark == waiting)) {
                node->mark = bx_error_error;  // a cycle of function nodes cannot be built
                return 1;
            }
            pending->mark = waiting;
            stack[(*depth)++] = pending;
            return 0;
        }
        status = eval_expression_nodes(expression, source);
        if (status == 0) {
            _bx_error_code = bx_error_none;
            status = _bx_eval_numeric_expr(expression, &node->evaluation_value);
        }
        // Finite operands can give a result beyond the range of a double
        // (X * 1E+308, exp (X * 100)), or a NaN made of such a result
        // (inf - inf): the value fails with overflow rather than coming
        // back as an infinity or NaN.
        if (status == 0 && !std::isfinite(node->evaluation_value)) status = bx_error_overflow;
    }
    node->mark = status;
    return 1;
}

// Computes a function node and every function node it depends on.
void compute_function_value(node_t* node, _bx_function_value_source source, node_t** stack) noexcept
{
    if (node->mark != not_computed) return;
    size_t depth = 0;
    node->mark = waiting;
    stack[depth++] = node;
    while (depth > 0)
        if (try_function_node(stack[depth - 1], source, stack, &depth)) --depth;
}

// Computes the values of all function nodes of the domain for the source and
// records them with their statuses.
bx_error_t compute_all_function_values(_bx_domain_structure* domain, _bx_function_value_source source) noexcept
{
    // Every function node waits on the stack at most once at a time.
    auto** stack = _bx_allocate_array<node_t*>(domain->function_count + 1);
    if (!stack) return bx_error_no_memory;
    for (node_t* node = domain->first_node; node; node = node->next) node->mark = not_computed;
    for (node_t* node = domain->first_node; node; node = node->next)
        if (is_function(node)) compute_function_value(node, source, stack);
    for (node_t* node = domain->first_node; node; node = node->next) {
        if (is_function(node)) {
            node->function.status[source] = static_cast<unsigned char>(node->mark);
            if (node->mark == 0) {
                if (source == bx_function_values_from_beliefs)
                    node->function.propagated_value = node->evaluation_value;
                else
                    node->function.sampled_value = node->evaluation_value;
            }
        }
        node->mark = 0;
    }
    _bx_free(stack);
    domain->function_values_valid[source] = 1;
    return bx_error_none;
}

}  // namespace

BX_HOT_TEXT
void _bx_domain_drop_function_values(_bx_domain_structure* domain) noexcept
{
    for (int& valid : domain->function_values_valid) valid = 0;
}

bx_error_t _bx_node_check_function_value(_bx_node_structure* node, _bx_function_value_source source) noexcept
{
    _bx_domain_structure* domain = node->home;
    if (!domain->function_values_valid[source])
        if (bx_error_t r = compute_all_function_values(domain, source)) return _bx_set_error(r);
    return _bx_set_error(static_cast<bx_error_t>(node->function.status[source]));
}
