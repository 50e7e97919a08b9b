// links.cpp: links between nodes of one home: adding, removing and switching
// parents with the tables and models of the child kept in step, the cycle
// test, and the parent, child, ancestor and descendant queries.
#include "model/model.h"

#include "expressions/expressions.h"
#include "tables/tables.h"

void _bx_domain_drop_requisite_parents(_bx_domain_structure* domain) noexcept
{
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        _bx_free(node->requisite_parents);
        node->requisite_parents = nullptr;
    }
    domain->requisite_parents_marker = -1;
}

bx_error_t _bx_node_remove_parent(_bx_node_structure* child, _bx_node_structure* parent,
                                  size_t state) noexcept
{
    _bx_node_list_remove(child->parents, parent);
    _bx_node_list_remove(parent->children, child);

    _bx_table_remove_node(child->table, parent, state);
    _bx_table_remove_node(child->experience_table, parent, state);
    _bx_table_remove_node(child->fading_table, parent, state);
    if (child->model) _bx_model_remove_node(child->model, parent);

    if (_bx_chain_block_structure* block = child->chain_block)
        for (_bx_table_structure** potential = block->potentials; potential && *potential; ++potential)
            if (_bx_node_in_list(child, (*potential)->nodes))
                _bx_table_remove_node(*potential, parent, state);

    _bx_domain_structure* home = child->home;
    if (home->requisite_parents_marker >= 0 &&
        !(child->category == bx_node_category_decision &&
          !_bx_node_in_list(parent, child->requisite_parents)))
        _bx_domain_drop_requisite_parents(home);

    if (child->category != bx_node_category_function) _bx_domain_uncompile(home);
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_node_remove_parent(bx_node_t child, bx_node_t parent)
{
    BX_REQUIRE(child, bx_mark_status);
    BX_REQUIRE(parent && _bx_node_in_list(parent, child->parents), bx_mark_status);
    return bx::detail::call_status([&] { return _bx_node_remove_parent(child, parent, 0); });
}

BX_API bx_status_t bx_node_remove_discrete_parent(bx_node_t child, bx_node_t parent, size_t state)
{
    BX_REQUIRE(child, bx_mark_status);
    BX_REQUIRE(parent && _bx_node_in_list(parent, child->parents), bx_mark_status);
    BX_REQUIRE(parent->kind == bx_node_kind_discrete, bx_mark_status);
    BX_REQUIRE(state < parent->discrete.number_of_states, bx_mark_status);
    return bx::detail::call_status([&] { return _bx_node_remove_parent(child, parent, state); });
}
