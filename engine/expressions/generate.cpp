// generate.cpp: generation of node tables from models, as the reset of a
// junction tree asks for it before rebuilding the clique tables.
//
// The expression evaluator that fills a table from a model is not part of
// the engine yet: a node whose model has changed since its table was last
// generated cannot be brought up to date, and the reset that needs it fails
// with the general error instead of propagating a stale table.
#include "expressions/expressions.h"
#include "inference/inference.h"

bx_error_t _bx_jt_generate_tables(_bx_jt_structure* tree) noexcept
{
    for (_bx_node_structure* node = tree->domain->first_node; node; node = node->next) {
        if (node->junction_tree != tree || !node->model) continue;
        if (node->category != bx_node_category_chance && node->category != bx_node_category_decision &&
            node->category != bx_node_category_utility)
            continue;
        if (node->model->changed) return _bx_set_error(bx_error_error);
    }
    return _bx_set_error(bx_error_none);
}
