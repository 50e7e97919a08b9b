// function_value.cpp: the values of function nodes, computed once per source
// (the propagated beliefs, or the sampled configuration) and cached in the
// nodes until the domain's flag for that source is cleared.
//
// The expression evaluator that computes a value from a function node's
// model is not part of the engine yet: every function node's value is
// recorded as not computable (the general error), so that a reader gets a
// failure instead of a stale or made-up number.
#include "expressions/expressions.h"

bx_error_t _bx_node_check_function_value(_bx_node_structure* node, int mode) noexcept
{
    _bx_domain_structure* domain = node->home;
    if (!domain->function_values_valid[mode]) {
        for (_bx_node_structure* n = domain->first_node; n; n = n->next)
            if (n->category == bx_node_category_function) n->function.status[mode] = bx_error_error;
        domain->function_values_valid[mode] = 1;
    }
    return _bx_set_error(static_cast<bx_error_t>(node->function.status[mode]));
}
