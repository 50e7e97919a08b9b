// node_table.cpp: the tables of chance, decision and utility nodes, made on
// first demand; the reordering of a table's nodes, which permutes its data
// and keeps a node table's experience and fading tables in step; and the CG
// parameters (intercept alpha, variance gamma, regression coefficients beta)
// of continuous chance nodes.
//
// Node table layout: a chance or decision node X has its discrete parents
// (in parent-list order), then X, then its continuous parents; a utility
// node has its parents. A continuous X is therefore the first continuous
// node of its table: in CG row i (discrete parent configuration i) alpha is
// at offset 0, gamma at 1, and beta on the continuous parent at continuous
// position k >= 1 at k(k+3)/2 + 1.
#include "model/model.h"

#include "inference/inference.h"
#include "tables/tables.h"

#include <cmath>
#include <cstring>

namespace {

using table_owner = std::unique_ptr<_bx_table_structure,
                                    bx::detail::free_with<_bx_table_structure, _bx_free_table>>;

struct block_deleter {
    void operator()(void* block) const noexcept { _bx_free(block); }
};

// 1 when the node may have a node table: not a function or instance node,
// not an output clone.
bool has_node_table(const _bx_node_structure* node) noexcept
{
    return node->category != bx_node_category_function && node->category != bx_node_category_instance &&
           !node->master;
}

bool is_cg_node(const _bx_node_structure* node) noexcept
{
    return node->category == bx_node_category_chance && node->kind == bx_node_kind_continuous;
}

// The node's table, made if it does not exist; NULL with the error code.
BX_HOT_TEXT
_bx_table_structure* node_table(_bx_node_structure* node) noexcept
{
    if (node->table) return node->table;
    _bx_node_structure** parents = bx_node_get_parents(node);
    if (!parents) return nullptr;
    _bx_domain_structure* home = node->home;
    table_owner table;
    if (node->category == bx_node_category_utility) {
        table.reset(_bx_create_table(home, parents, bx_table_kind_utility, bx_table_role_node, 1));
        if (!table) return nullptr;
    } else {
        // Discrete parents, the node, then the continuous parents.
        const size_t parent_count = _bx_node_list_length(parents);
        std::unique_ptr<_bx_node_structure*, block_deleter> list(
            _bx_allocate_array<_bx_node_structure*>(_bx_size_add(parent_count, 2)));
        if (!list) return nullptr;
        size_t discrete = 0;
        while (discrete < parent_count && _bx_is_discrete(parents[discrete])) ++discrete;
        _bx_node_structure** nodes = list.get();
        std::memcpy(nodes, parents, discrete * sizeof(*nodes));
        nodes[discrete] = node;
        std::memcpy(nodes + discrete + 1, parents + discrete, (parent_count - discrete) * sizeof(*nodes));
        nodes[parent_count + 1] = nullptr;
        table.reset(_bx_create_table(home, nodes, bx_table_kind_probability, bx_table_role_node, 1));
        if (!table) return nullptr;
        if (_bx_is_continuous(node)) {
            table->cg_statuses[0] = static_cast<signed char>(bx_cg_status_head);
            for (size_t i = 1; i < table->continuous_count; ++i)
                table->cg_statuses[i] = static_cast<signed char>(bx_cg_status_tail);
            for (size_t row = 0; row < table->size; ++row) table->cg_data[row * table->cg_width + 1] = 1.0;
        }
    }
    table->owner = node;
    node->table = table.release();
    _bx_error_code = bx_error_none;
    return node->table;
}

// The CG row offset of beta on parent in the node's table, or 0 when the
// parent is not a continuous node of the table other than the node.
size_t beta_offset(const _bx_table_structure* table, const _bx_node_structure* parent) noexcept
{
    ptrdiff_t k = _bx_node_index(parent, table->nodes + table->discrete_count);
    if (k < 1) return 0;
    return _bx_cg_pair_offset(static_cast<size_t>(k), 0);
}

// The node's table when the node is a continuous chance node and index a
// configuration of it; NULL with usage or the error of making the table.
_bx_table_structure* cg_table(_bx_node_structure* node, size_t index) noexcept
{
    if (!node || !has_node_table(node)) {
        _bx_error_code = bx_error_usage;
        return nullptr;
    }
    _bx_table_structure* table = node_table(node);
    if (!table) return nullptr;
    if (!is_cg_node(node) || index >= table->size) {
        _bx_error_code = bx_error_usage;
        return nullptr;
    }
    return table;
}

// A copy of table with its data rearranged to the new node order (which has
// the same nodes), of the table's kind; NULL with the error code.
_bx_table_structure* permuted_copy(_bx_table_structure* table, _bx_node_structure* const* order) noexcept
{
    const bx_table_kind_t kind = table->kind;
    table->kind = bx_table_kind_probability;
    _bx_table_structure* copy =
        _bx_table_get_marginal(table, order, bx_equilibrium_sum, bx_evidence_mode_normal, 0);
    table->kind = kind;
    if (copy) copy->kind = kind;
    return copy;
}

// 1 when order holds exactly the table's nodes, discrete ones first, and a
// chance or decision node's own table keeps its owner in place.
bool order_is_valid(const _bx_table_structure* table, _bx_node_structure* const* order) noexcept
{
    const size_t length = table->discrete_count + table->continuous_count;
    if (_bx_node_list_length(order) != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (!_bx_node_in_list(table->nodes[i], order)) return false;
    for (size_t i = table->discrete_count; i < length; ++i)
        if (!_bx_is_continuous(order[i])) return false;
    const _bx_node_structure* owner = table->owner;
    if (owner && owner->table == table &&
        (owner->category == bx_node_category_chance || owner->category == bx_node_category_decision)) {
        const size_t place = table->continuous_count == 0 ? table->discrete_count - 1 : table->discrete_count;
        if (order[place] != owner) return false;
    }
    return true;
}

// Reorders up to three tables at once: each gets its permuted copy first, so
// that a failure leaves every table as it was; then the copies are installed.
BX_HOT_TEXT_CLANG
bx_error_t reorder_tables(_bx_table_structure* const* tables, _bx_node_structure* const* const* orders,
                          size_t count) noexcept
{
    _bx_table_structure* copies[3] = {nullptr, nullptr, nullptr};
    for (size_t i = 0; i < count; ++i) {
        if (_bx_allocate_data_arrays(tables[i]) != bx_error_none ||
            !(copies[i] = permuted_copy(tables[i], orders[i]))) {
            const bx_error_t result = static_cast<bx_error_t>(_bx_error_code);
            for (size_t j = 0; j < i; ++j) _bx_free_table(copies[j]);
            return result;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        // The continuous nodes keep their own statuses, in their new places:
        // the copy has dropped tails whose coefficients are 0 for now, and a
        // coefficient set later must not be ignored.
        _bx_table_structure* t = tables[i];
        if (t->cg_statuses && copies[i]->cg_statuses)
            for (size_t j = 0; j < t->continuous_count; ++j) {
                const ptrdiff_t p = _bx_node_index(orders[i][t->discrete_count + j], t->nodes + t->discrete_count);
                copies[i]->cg_statuses[j] = t->cg_statuses[p];
            }
        const size_t length = _bx_node_list_length(orders[i]);
        std::memcpy(tables[i]->nodes, orders[i], length * sizeof(_bx_node_structure*));
        _bx_copy_table_data(tables[i], copies[i]);
        _bx_free_table(copies[i]);
    }
    return bx_error_none;
}

bx_error_t reorder_nodes(_bx_table_structure* table, _bx_node_structure* const* order) noexcept
{
    _bx_node_structure* owner = table->owner;
    const bool companions = owner && (owner->experience_table || owner->fading_table);
    if (!companions) {
        if (bx_error_t result = reorder_tables(&table, &order, 1)) return result;
    } else {
        // The node table and its experience and fading tables keep the same
        // parent order: the experience and fading tables range over the node
        // table's discrete parents.
        _bx_table_structure* node_table = owner->table;
        const size_t length = _bx_node_list_length(order);
        const size_t node_length = node_table ? _bx_node_list_length(node_table->nodes) : 0;
        std::unique_ptr<_bx_node_structure*, block_deleter> second(
            _bx_allocate_array<_bx_node_structure*>(_bx_size_add(node_length > length ? node_length : length, 1)));
        if (!second) return bx_error_no_memory;
        _bx_node_structure* const* node_order;
        _bx_node_structure* const* companion_order;
        if (table == node_table) {
            const size_t parents = _bx_is_discrete(owner) ? table->discrete_count - 1 : table->discrete_count;
            std::memcpy(second.get(), order, parents * sizeof(_bx_node_structure*));
            second.get()[parents] = nullptr;
            node_order = order;
            companion_order = second.get();
        } else {
            // The given order, then the node table's own remaining nodes (the
            // owner and its continuous parents) as they stand.
            size_t n = 0;
            for (; n < length; ++n) second.get()[n] = order[n];
            if (node_table)
                for (size_t i = 0; i < node_length; ++i)
                    if (!_bx_node_in_list(node_table->nodes[i], order)) second.get()[n++] = node_table->nodes[i];
            second.get()[n] = nullptr;
            node_order = second.get();
            companion_order = order;
        }
        _bx_table_structure* tables[3];
        _bx_node_structure* const* orders[3];
        size_t count = 0;
        for (_bx_table_structure* t : {node_table, owner->experience_table, owner->fading_table}) {
            if (!t) continue;
            tables[count] = t;
            orders[count] = t == node_table ? node_order : companion_order;
            if (BX_NEVER(_bx_node_list_length(orders[count]) != _bx_node_list_length(t->nodes)))
                return _bx_set_error(bx_error_error);
            ++count;
        }
        if (bx_error_t result = reorder_tables(tables, orders, count)) return result;
    }
    if (table->id != 0) _bx_domain_uncompile(table->domain);
    return bx_error_none;
}

}  // namespace

// ---------------------------------------------------------------------------
// Node tables

BX_HOT_TEXT
BX_API bx_table_t bx_node_get_table(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    BX_REQUIRE(has_node_table(node), nullptr);  // function and instance nodes, output clones have none
    return bx::detail::call<bx_table_t>(nullptr, [&] { return node_table(node); });
}

BX_HOT_TEXT
BX_API bx_status_t bx_table_reorder_nodes(bx_table_t table, bx_node_t* order)
{
    BX_REQUIRE(table && order, bx_mark_status);
    BX_REQUIRE(table->id == 0 || table->role == bx_table_role_node, bx_mark_status);  // not a clique's, a belief's ...
    if (_bx_node_lists_are_equal(table->nodes, order)) return _bx_set_error(bx_error_none);
    BX_REQUIRE(order_is_valid(table, order), bx_mark_status);
    return bx::detail::call_status([&] { return reorder_nodes(table, order); });
}

// ---------------------------------------------------------------------------
// CG parameters

double _bx_node_get_alpha(_bx_node_structure* node, size_t index) noexcept
{
    const _bx_table_structure* table = node->table;
    return table->cg_data[index * table->cg_width];
}

double _bx_node_get_gamma(_bx_node_structure* node, size_t index) noexcept
{
    const _bx_table_structure* table = node->table;
    return table->cg_data[index * table->cg_width + 1];
}

double _bx_node_get_beta(_bx_node_structure* node, _bx_node_structure* parent, size_t index) noexcept
{
    const _bx_table_structure* table = node->table;
    return table->cg_data[index * table->cg_width + beta_offset(table, parent)];
}

// The CG setters take finite numbers only: a NaN or infinite mean,
// coefficient or variance gives NaN means and variances in every
// propagation it reaches, which no check there can tell from a result.
BX_API bx_status_t bx_node_set_alpha(bx_node_t node, double alpha, size_t index)
{
    BX_REQUIRE(std::isfinite(alpha), bx_mark_status);
    return bx::detail::call_status([&] {
        _bx_table_structure* table = cg_table(node, index);
        if (!table) return static_cast<bx_error_t>(_bx_error_code);
        table->cg_data[index * table->cg_width] = alpha;
        _bx_node_touch_table(node);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_node_set_gamma(bx_node_t node, double gamma, size_t index)
{
    BX_REQUIRE(std::isfinite(gamma), bx_mark_status);
    return bx::detail::call_status([&] {
        _bx_table_structure* table = cg_table(node, index);
        if (!table) return static_cast<bx_error_t>(_bx_error_code);
        if (gamma < 0) return bx_error_usage;  // a variance
        table->cg_data[index * table->cg_width + 1] = gamma;
        _bx_node_touch_table(node);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_node_set_beta(bx_node_t node, double beta, bx_node_t parent, size_t index)
{
    BX_REQUIRE(std::isfinite(beta), bx_mark_status);
    return bx::detail::call_status([&] {
        _bx_table_structure* table = cg_table(node, index);
        if (!table) return static_cast<bx_error_t>(_bx_error_code);
        const size_t offset = parent ? beta_offset(table, parent) : 0;
        if (offset == 0) return bx_error_usage;  // a continuous parent, not the node itself
        table->cg_data[index * table->cg_width + offset] = beta;
        _bx_node_touch_table(node);
        return bx_error_none;
    });
}

BX_API double bx_node_get_alpha(bx_node_t node, size_t index)
{
    return bx::detail::call(bx_mark_number, [&] {
        if (!cg_table(node, index)) return bx_mark_number;
        return _bx_node_get_alpha(node, index);
    });
}

BX_API double bx_node_get_gamma(bx_node_t node, size_t index)
{
    return bx::detail::call(bx_mark_number, [&] {
        if (!cg_table(node, index)) return bx_mark_number;
        return _bx_node_get_gamma(node, index);
    });
}

BX_API double bx_node_get_beta(bx_node_t node, bx_node_t parent, size_t index)
{
    return bx::detail::call(bx_mark_number, [&] {
        _bx_table_structure* table = cg_table(node, index);
        if (!table) return bx_mark_number;
        if (!parent || beta_offset(table, parent) == 0) {
            _bx_error_code = bx_error_usage;
            return bx_mark_number;
        }
        return _bx_node_get_beta(node, parent, index);
    });
}
