// edge_reversal.cpp: reversing the link between two chance nodes. By Bayes'
// rule the two node tables are recomputed from their joint, and each node
// inherits the other's parents so that the new conditionals can be
// expressed; the joint distribution of the network stays the same. Also the
// check and repair of a conditional probability table that the reversal
// applies to its inputs and its result.
#include "model/model.h"

#include "tables/tables.h"

#include <cmath>
#include <memory>

namespace {

using table_owner = std::unique_ptr<_bx_table_structure,
                                    bx::detail::free_with<_bx_table_structure, _bx_free_table>>;

struct list_deleter {
    void operator()(_bx_node_structure** list) const noexcept { _bx_free(list); }
};
using list_owner = std::unique_ptr<_bx_node_structure*, list_deleter>;

// Checks a node table and normalizes it in place. A table with continuous
// nodes only gets every discrete entry 1.0 (its weights live in the CG
// part). Otherwise a negative entry fails (NaN is not negative), and each
// block of the last discrete node's states, one per parent configuration,
// is divided by its sum; a block whose sum is 0 or NaN fails with strict
// set and becomes uniform without it. With strict set (the input tables),
// an infinite entry or a block whose sum overflows fails too: dividing by
// an infinite sum would turn the block into zeros and NaN. 0 or
// invalid_probability_potential.
bx_error_t validate_conditional_probability_potential(_bx_table_structure* table, bool strict) noexcept
{
    bx_number_t* data = table->data;
    const size_t size = table->size;
    if (table->continuous_count > 0) {
        for (size_t i = 0; i < size; ++i) data[i] = 1;
        return _bx_set_error(bx_error_none);
    }
    for (size_t i = 0; i < size; ++i)
        if (data[i] < 0 || (strict && std::isinf(data[i])))
            return _bx_set_error(bx_error_invalid_probability_potential);
    const size_t block = table->discrete_count > 0
                             ? table->nodes[table->discrete_count - 1]->discrete.number_of_states
                             : size;
    for (size_t base = 0; base < size; base += block) {
        bx_number_t* column = data + base;
        double sum = 0.0;
        for (size_t k = 0; k < block; ++k) sum += static_cast<double>(column[k]);
        if (sum > 0 && !(strict && std::isinf(sum))) {
            for (size_t k = 0; k < block; ++k) column[k] = static_cast<bx_number_t>(column[k] / sum);
        } else if (strict) {
            return _bx_set_error(bx_error_invalid_probability_potential);
        } else {
            for (size_t k = 0; k < block; ++k) column[k] = static_cast<bx_number_t>(1.0 / double(block));
        }
    }
    return _bx_set_error(bx_error_none);
}

// The link edits of the reversal: only the two node lists change, with no
// table, model, cache or compilation work (the reversal does those once).
// The new links are noted (_bx_note_link) once the old one is gone, since
// until then the link Y -> X closes a cycle with it.
bx_error_t link_add(_bx_node_structure* child, _bx_node_structure* parent) noexcept
{
    if (!_bx_link_is_allowed(child, parent)) return _bx_set_error(bx_error_usage);
    if (bx_error_t result = _bx_reserve_parent(child)) return _bx_set_error(result);
    if (bx_error_t result = _bx_reserve_child(parent)) return _bx_set_error(result);
    _bx_link_insert(parent, child);
    return _bx_set_error(bx_error_none);
}

void link_remove(_bx_node_structure* child, _bx_node_structure* parent) noexcept
{
    _bx_link_remove(parent, child);
}

// The working tables of the reversal of X -> Y: clones of the two node
// tables (X's made on demand when only Y has one), validated strictly.
struct working_tables {
    table_owner x;
    table_owner y;
};

bx_error_t make_working_tables(_bx_node_structure* x, _bx_node_structure* y, working_tables& work) noexcept
{
    if (y->table) {
        work.y.reset(_bx_clone_table(y->table));
        if (!work.y) return static_cast<bx_error_t>(_bx_error_code);
        if (bx_error_t result = validate_conditional_probability_potential(work.y.get(), /*strict=*/true))
            return result;
    }
    if (x->table) {
        work.x.reset(_bx_clone_table(x->table));
        if (!work.x) return static_cast<bx_error_t>(_bx_error_code);
        if (bx_error_t result = validate_conditional_probability_potential(work.x.get(), /*strict=*/true))
            return result;
    } else if (y->table) {
        // X's default table serves as the working table; X itself stays
        // without one until the reversal succeeds. Its entries are all 1.0,
        // which compilation reads as uniform: normalized here so that Y's
        // new table is a distribution too.
        _bx_table_structure* made = bx_node_get_table(x);
        if (!made) return static_cast<bx_error_t>(_bx_error_code);
        x->table = nullptr;
        work.x.reset(made);
        if (bx_error_t result = validate_conditional_probability_potential(work.x.get(), /*strict=*/true))
            return result;
    }
    return _bx_set_error(bx_error_none);
}

// Bayes' rule on the working tables: TX becomes P(X | Y, parents of both)
// and TY becomes P(Y | parents of both without X).
bx_error_t compute_reversed_tables(_bx_node_structure* x, _bx_node_structure* y, working_tables& work) noexcept
{
    _bx_table_structure* tx = work.x.get();
    _bx_table_structure* ty = work.y.get();
    if (tx) {
        for (_bx_node_structure* const* parent = _bx_node_parents(y); *parent; ++parent)
            if (bx_error_t result = _bx_table_add_node(tx, *parent)) return result;
        if (bx_error_t result = _bx_table_add_node(tx, y)) return result;
    }
    if (!ty) {
        // Without Y's table X keeps its distribution: the new continuous
        // nodes are tails with coefficient 0, as a new parent is.
        for (size_t i = 0; tx && tx->cg_statuses && i < tx->continuous_count; ++i)
            if (tx->cg_statuses[i] == bx_cg_status_absent)
                tx->cg_statuses[i] = static_cast<signed char>(bx_cg_status_tail);
        return _bx_set_error(bx_error_none);
    }

    // The joint conditional P(X, Y | parents) ...
    if (bx_error_t result = _bx_combine_tables(tx, ty)) return result;
    // ... summed over X gives Y's new table (the slice kept by the removal
    // does not matter: the marginal overwrites it) ...
    _bx_table_remove_node(ty, x, 0);
    for (_bx_node_structure* const* parent = _bx_node_parents(x); *parent; ++parent)
        if (bx_error_t result = _bx_table_add_node(ty, *parent)) return result;
    if (bx_error_t result =
            _bx_marginalize_tables(tx, ty, bx_equilibrium_sum, bx_evidence_mode_normal, /*restrict_=*/0))
        return result;
    // ... and conditioning the joint on Y gives X's.
    if (_bx_is_continuous(y)) {
        const ptrdiff_t k = _bx_node_index(y, tx->nodes + tx->discrete_count);
        if (BX_NEVER(k < 0)) return _bx_set_error(bx_error_error);
        return _bx_table_complement(tx, static_cast<size_t>(k));
    }
    if (bx_error_t result = _bx_divide_tables(tx, ty)) return result;
    return validate_conditional_probability_potential(tx, /*strict=*/false);
}

// The parents' exchange: X takes Y's other parents and Y itself, Y takes
// X's parents and loses X. On failure every link added here is removed.
bx_error_t exchange_parents(_bx_node_structure* x, _bx_node_structure* y) noexcept
{
    list_owner c(_bx_copy_nodes(_bx_node_parents(y)));
    if (!c) return static_cast<bx_error_t>(_bx_error_code);
    list_owner p(_bx_copy_nodes(_bx_node_parents(x)));
    if (!p) return static_cast<bx_error_t>(_bx_error_code);

    bx_error_t result = bx_error_none;
    for (_bx_node_structure** node = c.get(); !result && *node; ++node)
        if (*node != x && !_bx_node_in_list(*node, p.get())) result = link_add(x, *node);
    for (_bx_node_structure** node = p.get(); !result && *node; ++node)
        if (!_bx_node_in_list(*node, c.get())) result = link_add(y, *node);
    if (!result) result = link_add(x, y);
    if (result) {
        for (_bx_node_structure** node = c.get(); *node; ++node)
            if (*node != x && !_bx_node_in_list(*node, p.get()) &&
                _bx_node_in_list(*node, _bx_node_parents(x)))
                link_remove(x, *node);
        for (_bx_node_structure** node = p.get(); *node; ++node)
            if (!_bx_node_in_list(*node, c.get()) && _bx_node_in_list(*node, _bx_node_parents(y)))
                link_remove(y, *node);
        return _bx_set_error(result);
    }
    link_remove(y, x);
    for (_bx_node_structure** node = c.get(); *node; ++node)
        if (*node != x && !_bx_node_in_list(*node, p.get())) _bx_note_link(*node, x);
    for (_bx_node_structure** node = p.get(); *node; ++node)
        if (!_bx_node_in_list(*node, c.get())) _bx_note_link(*node, y);
    _bx_note_link(y, x);
    return _bx_set_error(bx_error_none);
}

// The working table becomes the node's table: an existing table record
// takes its contents (so that the record, its id and its owner stay).
void install_table(_bx_node_structure* node, table_owner& work) noexcept
{
    if (!work) return;
    if (node->table) {
        _bx_swap_table_data(node->table, work.get());
        return;  // the working table, now holding the old contents, is freed by its owner
    }
    work->owner = node;
    node->table = work.release();
}

bx_error_t reverse_edge(_bx_node_structure* a, _bx_node_structure* b) noexcept
{
    if (!bx_node_get_parents(a) || !bx_node_get_parents(b)) return static_cast<bx_error_t>(_bx_error_code);

    // The link X -> Y, whichever way it points; X becomes Y's child.
    _bx_node_structure *x, *y;
    if (_bx_node_in_list(a, _bx_node_parents(b))) {
        x = a;
        y = b;
    } else if (_bx_node_in_list(b, _bx_node_parents(a))) {
        x = b;
        y = a;
    } else {
        return _bx_set_error(bx_error_usage);
    }
    _bx_domain_structure* home = x->home;
    if (x->master || _bx_input_index(x) >= 0) return _bx_set_error(bx_error_usage);

    // Another path from X to Y would become a cycle through the new link.
    int cycle = _bx_indirect_path_exists(x, y);
    if (cycle < 0) return _bx_set_error(bx_error_no_memory);
    if (cycle) return _bx_set_error(bx_error_cyclic_network);

    working_tables work;
    if (bx_error_t result = make_working_tables(x, y, work)) return result;
    if (bx_error_t result = compute_reversed_tables(x, y, work)) return result;
    if (bx_error_t result = exchange_parents(x, y)) return result;

    install_table(x, work.x);
    install_table(y, work.y);
    _bx_node_free_model(x);
    _bx_node_free_model(y);
    _bx_node_free_experience_tables(x);
    _bx_node_free_experience_tables(y);

    // The links changed past _bx_node_add_parent, so the cached requisite
    // parents of decisions are dropped here.
    _bx_domain_drop_requisite_parents(home);
    _bx_domain_uncompile(home);
    return _bx_set_error(bx_error_none);
}

}  // namespace

BX_API bx_status_t bx_node_reverse_edge(bx_node_t a, bx_node_t b)
{
    BX_REQUIRE(a && b, bx_mark_status);
    BX_REQUIRE(a->category == bx_node_category_chance, bx_mark_status);
    BX_REQUIRE(b->category == bx_node_category_chance, bx_mark_status);
    BX_REQUIRE(a->kind == b->kind, bx_mark_status);
    BX_REQUIRE(!a->chain_block && !b->chain_block, bx_mark_status);  // blocks keep their links
    return bx::detail::call_status([&] { return reverse_edge(a, b); });
}
