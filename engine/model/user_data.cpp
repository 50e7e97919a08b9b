// user_data.cpp: the one client pointer of the domain (and class), node,
// clique, junction-tree, table and model records. The engine stores it and
// never reads, saves, copies or frees what it points to.
#include "model/model.h"

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "tables/tables.h"

BX_API bx_status_t bx_domain_set_user_data(bx_domain_t domain, void* data)
{
    BX_REQUIRE(domain, bx_mark_status);
    domain->user_data = data;
    return _bx_set_error(bx_error_none);
}

BX_API void* bx_domain_get_user_data(bx_domain_t domain)
{
    BX_REQUIRE(domain, nullptr);
    _bx_error_code = bx_error_none;
    return domain->user_data;
}

BX_API bx_status_t bx_node_set_user_data(bx_node_t node, void* data)
{
    BX_REQUIRE(node, bx_mark_status);
    node->user_data = data;
    return _bx_set_error(bx_error_none);
}

BX_API void* bx_node_get_user_data(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    _bx_error_code = bx_error_none;
    return node->user_data;
}

BX_API bx_status_t bx_clique_set_user_data(bx_clique_t clique, void* data)
{
    BX_REQUIRE(clique, bx_mark_status);
    clique->user_data = data;
    return _bx_set_error(bx_error_none);
}

BX_API void* bx_clique_get_user_data(bx_clique_t clique)
{
    BX_REQUIRE(clique, nullptr);
    _bx_error_code = bx_error_none;
    return clique->user_data;
}

BX_API bx_status_t bx_jt_set_user_data(bx_junction_tree_t jt, void* data)
{
    BX_REQUIRE(jt, bx_mark_status);
    jt->user_data = data;
    return _bx_set_error(bx_error_none);
}

BX_API void* bx_jt_get_user_data(bx_junction_tree_t jt)
{
    BX_REQUIRE(jt, nullptr);
    _bx_error_code = bx_error_none;
    return jt->user_data;
}

BX_API bx_status_t bx_table_set_user_data(bx_table_t table, void* data)
{
    BX_REQUIRE(table, bx_mark_status);
    table->user_data = data;
    return _bx_set_error(bx_error_none);
}

BX_API void* bx_table_get_user_data(bx_table_t table)
{
    BX_REQUIRE(table, nullptr);
    _bx_error_code = bx_error_none;
    return table->user_data;
}

BX_API bx_status_t bx_model_set_user_data(bx_model_t model, void* data)
{
    BX_REQUIRE(model, bx_mark_status);
    model->user_data = data;
    return _bx_set_error(bx_error_none);
}

BX_API void* bx_model_get_user_data(bx_model_t model)
{
    BX_REQUIRE(model, nullptr);
    _bx_error_code = bx_error_none;
    return model->user_data;
}
