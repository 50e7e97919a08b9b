// experience.cpp: the experience and fading tables of chance nodes, made on
// first request over the node's discrete parents: the node table's node list
// cut just before the node itself.
#include "learning/learning.h"

#include "tables/tables.h"

namespace {

// A table of the kind (experience or fading) over the node table's nodes
// before the node, owned by the node; NULL with the error code.
_bx_table_structure* create_user_table(_bx_node_structure* node, bx_table_kind_t kind) noexcept
{
    _bx_table_structure* table = bx_node_get_table(node);
    if (!table) return nullptr;
    // The node is the last discrete member of its own table when it is
    // discrete, and the first continuous member otherwise.
    const size_t end = _bx_is_discrete(node) ? table->discrete_count - 1 : table->discrete_count;
    _bx_node_structure* const cut = table->nodes[end];
    table->nodes[end] = nullptr;
    _bx_table_structure* result = _bx_create_table(node->home, table->nodes, kind, bx_table_role_node, 1);
    table->nodes[end] = cut;
    if (!result) return nullptr;
    result->owner = node;
    _bx_error_code = bx_error_none;
    return result;
}

bool is_chance(const _bx_node_structure* node) noexcept
{
    return node->category == bx_node_category_chance;
}

bool is_discrete_chance(const _bx_node_structure* node) noexcept
{
    return is_chance(node) && _bx_is_discrete(node);
}

}  // namespace

BX_API bx_table_t bx_node_get_experience_table(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    BX_REQUIRE(is_chance(node), nullptr);
    BX_REQUIRE(!node->master, nullptr);  // an output clone learns through its master
    return bx::detail::call<bx_table_t>(nullptr, [&]() -> bx_table_t {
        if (!node->experience_table) node->experience_table = create_user_table(node, bx_table_kind_experience);
        return node->experience_table;
    });
}

BX_API int bx_node_has_experience_table(bx_node_t node)
{
    BX_REQUIRE(node, bx_mark_flag);
    BX_REQUIRE(is_chance(node), bx_mark_flag);
    _bx_error_code = bx_error_none;
    return node->experience_table != nullptr;
}

BX_API bx_table_t bx_node_get_fading_table(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    BX_REQUIRE(is_discrete_chance(node), nullptr);
    BX_REQUIRE(!node->master, nullptr);
    return bx::detail::call<bx_table_t>(nullptr, [&]() -> bx_table_t {
        if (!node->fading_table) node->fading_table = create_user_table(node, bx_table_kind_fading);
        return node->fading_table;
    });
}

BX_API int bx_node_has_fading_table(bx_node_t node)
{
    BX_REQUIRE(node, bx_mark_flag);
    BX_REQUIRE(is_discrete_chance(node), bx_mark_flag);
    _bx_error_code = bx_error_none;
    return node->fading_table != nullptr;
}
