// table_shape.cpp: in-place shape changes of tables: removing a discrete node
// by keeping one of its states, removing a continuous node, giving a node a
// new number of states, adding a node; and the end of a table's life.
//
// For a discrete node at position i, the outer size A is the product of the
// state counts of the discrete nodes before it and the inner size B that of
// those after it; the data are A blocks, each holding one slice of B entries
// (CG: B rows) per state of the node.
#include "tables/tables.h"

#include <algorithm>
#include <cstring>

namespace {

// Outer and inner sizes of the discrete node at the position.
void outer_inner(const _bx_table_structure* table, size_t position, size_t* outer,
                 size_t* inner) noexcept
{
    size_t a = 1, b = 1;
    for (size_t i = 0; i < position; ++i)
        a = _bx_size_multiply(table->nodes[i]->discrete.number_of_states, a);
    for (size_t i = position + 1; i < table->discrete_count; ++i)
        b = _bx_size_multiply(table->nodes[i]->discrete.number_of_states, b);
    *outer = a;
    *inner = b;
}

// Keeps, in every outer block, the slice of one state: block o's slice at
// (o * states + s) * inner moves to o * inner. Elements are `width` wide.
template <class T>
void keep_slice(T* data, size_t outer, size_t inner, size_t states, size_t s, size_t width) noexcept
{
    size_t slice = inner * width;
    for (size_t o = 0; o < outer; ++o)
        std::memmove(data + o * slice, data + (o * states + s) * slice, slice * sizeof(T));
}

// Keeps the first `keep` slices of each block of `states` slices.
template <class T>
void keep_leading(T* data, size_t outer, size_t inner, size_t states, size_t keep,
                  size_t width) noexcept
{
    size_t slice = inner * width;
    for (size_t o = 0; o < outer; ++o)
        std::memmove(data + o * keep * slice, data + o * states * slice, keep * slice * sizeof(T));
}

// Lays out, from the last block backwards, each block of `old_states` slices
// as its slices followed by copies of its slice of state 0 up to `new_states`.
template <class T>
void spread_blocks(T* data, size_t outer, size_t inner, size_t old_states, size_t new_states,
                   size_t width) noexcept
{
    size_t slice = inner * width;
    for (size_t o = outer; o-- > 0;) {
        T* target = data + o * new_states * slice;
        std::memmove(target, data + o * old_states * slice, old_states * slice * sizeof(T));
        for (size_t s = old_states; s < new_states; ++s)
            std::memcpy(target + s * slice, target, slice * sizeof(T));
    }
}

}  // namespace

void _bx_table_instantiate(_bx_table_structure* table, _bx_node_structure* node, size_t state) noexcept
{
    if (!table) return;
    ptrdiff_t position = _bx_node_index(node, table->nodes);
    if (position < 0 || static_cast<size_t>(position) >= table->discrete_count) return;
    size_t states = node->discrete.number_of_states;
    if (states > 1) {
        size_t outer, inner;
        outer_inner(table, position, &outer, &inner);
        size_t new_size = _bx_size_multiply(outer, inner);
        if (table->data) {
            keep_slice(table->data, outer, inner, states, state, 1);
            _bx_shrink_table_data(table, new_size);
        }
        if (table->cg_data) {
            keep_slice(table->cg_data, outer, inner, states, state, table->cg_width);
            table->cg_data = static_cast<double*>(
                _bx_shrink(table->cg_data, new_size * table->cg_width * sizeof(double)));
        }
        table->size = new_size;
    }
    _bx_remove_from_list(table->nodes, position);
    table->nodes = static_cast<_bx_node_structure**>(
        _bx_shrink(table->nodes, (_bx_node_list_length(table->nodes) + 1) * sizeof(_bx_node_structure*)));
    --table->discrete_count;
}

void _bx_table_remove_c_node(_bx_table_structure* table, _bx_node_structure* node) noexcept
{
    if (!table) return;
    ptrdiff_t found = _bx_node_index(node, table->nodes + table->discrete_count);
    if (found < 0) return;
    size_t a = static_cast<size_t>(found), n = table->continuous_count;
    size_t new_width = (n - 1) * (n + 2) / 2;
    if (table->data) {
        if (n == 1) {
            _bx_free(table->cg_data);
            _bx_free(table->cg_statuses);
            table->cg_data = nullptr;
            table->cg_statuses = nullptr;
        } else {
            // Rebuild every row without node a, in place from the first row
            // on: the new row is never longer than the old, so nothing is
            // overwritten before it is read.
            size_t old_width = table->cg_width;
            double* cg = table->cg_data;
            for (size_t row = 0; row < table->size; ++row) {
                const double* from = cg + row * old_width;
                double* to = cg + row * new_width;
                size_t k = 0;
                for (size_t i = 0; i < n; ++i) {
                    if (i == a) continue;
                    to[k++] = from[_bx_cg_own_offset(i)];
                    for (size_t j = 0; j <= i; ++j)
                        if (j != a) to[k++] = from[_bx_cg_own_offset(i) + 1 + j];
                }
            }
            table->cg_data = static_cast<double*>(
                _bx_shrink(table->cg_data, table->size * new_width * sizeof(double)));
            std::memmove(table->cg_statuses + a, table->cg_statuses + a + 1, n - a - 1);
            table->cg_statuses =
                static_cast<signed char*>(_bx_shrink(table->cg_statuses, n - 1));
        }
    }
    table->cg_width = new_width;
    _bx_remove_from_list(table->nodes, table->discrete_count + a);
    --table->continuous_count;
}

void _bx_table_remove_node(_bx_table_structure* table, _bx_node_structure* node, size_t state) noexcept
{
    if (!table || !node) return;
    if (node->kind == bx_node_kind_continuous)
        _bx_table_remove_c_node(table, node);
    else
        _bx_table_instantiate(table, node, state);
}

bx_error_t _bx_table_enlarge_data_arrays(_bx_table_structure* table, size_t new_size, size_t outer,
                                         size_t inner, size_t old_states, size_t new_states) noexcept
{
    if (table->data) {
        size_t old_size = table->size;
        if (bx_error_t result = _bx_grow_table_data(table, new_size)) return result;
        if (table->cg_data) {
            auto cg = _bx_reallocate_array(table->cg_data, _bx_size_multiply(table->cg_width, new_size));
            if (!cg) {
                bx_error_t result = static_cast<bx_error_t>(_bx_error_code);
                _bx_shrink_table_data(table, old_size);
                return result;
            }
            table->cg_data = cg;
            spread_blocks(table->cg_data, outer, inner, old_states, new_states, table->cg_width);
        }
        spread_blocks(table->data, outer, inner, old_states, new_states, 1);
    }
    table->size = new_size;
    return _bx_set_error(bx_error_none);
}

bx_error_t _bx_table_resize(_bx_table_structure* table, _bx_node_structure* node, size_t states) noexcept
{
    ptrdiff_t position = _bx_node_index(node, table->nodes);
    if (BX_NEVER(position < 0 || static_cast<size_t>(position) >= table->discrete_count))
        return _bx_set_error(bx_error_none);  // not a discrete node of the table: nothing to reshape
    size_t outer, inner;
    outer_inner(table, static_cast<size_t>(position), &outer, &inner);
    size_t block = _bx_size_multiply(outer, inner);
    size_t new_size = _bx_size_multiply(states, block);
    if (new_size == table->size) return _bx_set_error(bx_error_none);
    if (table->size == SIZE_MAX || block == SIZE_MAX) {
        // No data can exist at this size; only the size follows.
        table->size = new_size;
        return _bx_set_error(bx_error_none);
    }
    size_t old_states = table->size / block;
    if (states >= old_states)
        return _bx_table_enlarge_data_arrays(table, new_size, outer, inner, old_states, states);
    if (table->data) {
        keep_leading(table->data, outer, inner, old_states, states, 1);
        _bx_shrink_table_data(table, new_size);
    }
    if (table->cg_data) {
        keep_leading(table->cg_data, outer, inner, old_states, states, table->cg_width);
        table->cg_data = static_cast<double*>(
            _bx_shrink(table->cg_data, new_size * table->cg_width * sizeof(double)));
    }
    table->size = new_size;
    return _bx_set_error(bx_error_none);
}

bx_error_t _bx_table_add_node(_bx_table_structure* table, _bx_node_structure* node) noexcept
{
    if (_bx_node_in_list(node, table->nodes)) return _bx_set_error(bx_error_none);
    size_t length = _bx_node_list_length(table->nodes);
    auto nodes = _bx_reallocate_array(table->nodes, length + 2);
    if (!nodes) return static_cast<bx_error_t>(_bx_error_code);
    nodes[length + 1] = nullptr;  // keep the grown list terminated whatever follows
    nodes[length] = nullptr;
    table->nodes = nodes;

    if (node->kind == bx_node_kind_discrete) {
        size_t states = node->discrete.number_of_states;
        if (states > 1) {
            // The whole old table becomes the slice of state 0; the other
            // states get copies of it.
            if (bx_error_t result = _bx_table_enlarge_data_arrays(
                    table, _bx_size_multiply(states, table->size), 1, table->size, 1, states))
                return result;
        }
        std::memmove(table->nodes + 1, table->nodes, (length + 1) * sizeof *table->nodes);
        table->nodes[0] = node;  // the most significant index
        ++table->discrete_count;
        return _bx_set_error(bx_error_none);
    }

    size_t n = table->continuous_count;
    size_t new_width = (n + 1) * (n + 4) / 2;
    if (table->data) {
        auto statuses = static_cast<signed char*>(_bx_reallocate(table->cg_statuses, n + 1));
        if (!statuses) return static_cast<bx_error_t>(_bx_error_code);
        statuses[n] = static_cast<signed char>(bx_cg_status_absent);
        table->cg_statuses = statuses;
        auto cg = _bx_reallocate_array(table->cg_data, _bx_size_multiply(new_width, table->size));
        if (!cg) {
            // The status array goes back to its old length (none for n = 0).
            bx_error_t result = static_cast<bx_error_t>(_bx_error_code);
            table->cg_statuses = static_cast<signed char*>(_bx_shrink(table->cg_statuses, n));
            return result;
        }
        table->cg_data = cg;
        size_t old_width = table->cg_width;
        for (size_t row = table->size; row-- > 0;) {
            std::memmove(cg + row * new_width, cg + row * old_width, old_width * sizeof(double));
            std::fill_n(cg + row * new_width + old_width, new_width - old_width, 0.0);
        }
    }
    table->cg_width = new_width;
    table->nodes[length] = node;
    table->nodes[length + 1] = nullptr;
    ++table->continuous_count;
    return _bx_set_error(bx_error_none);
}

namespace {

// Test hook: the number of ids lowered by numbering, per calling thread.
thread_local unsigned long t_ids_lowered = 0;

}  // namespace

namespace bx::detail {

unsigned long table_ids_lowered() noexcept { return t_ids_lowered; }

}  // namespace bx::detail

void _bx_domain_number_tables(_bx_domain_structure* domain) noexcept
{
    // The ids fall and stay above 0 along the list, so a table whose id is
    // its place has every older table numbered so too: the walk ends at the
    // first such table (at once when there is no gap).
    size_t id = domain->table_count;
    for (_bx_table_structure* table = domain->tables; table && table->id != id; table = table->next, --id) {
        table->id = id;
        ++t_ids_lowered;
    }
}

BX_HOT_TEXT
void _bx_domain_reverse_tables(_bx_domain_structure* domain) noexcept
{
    _bx_table_structure* reversed = nullptr;
    size_t id = 0;
    for (_bx_table_structure* table = domain->tables; table;) {
        _bx_table_structure* next = table->next;
        table->id = ++id;
        table->next = reversed;
        table->previous = next;
        reversed = table;
        table = next;
    }
    domain->tables = reversed;
}

BX_HOT_TEXT
void _bx_unlink_table(_bx_table_structure* table) noexcept
{
    if (table->id == 0) return;
    _bx_domain_structure* domain = table->domain;
    if (table->previous)
        table->previous->next = table->next;
    else
        domain->tables = table->next;
    if (table->next) table->next->previous = table->previous;
    --domain->table_count;
    table->id = 0;
    table->next = table->previous = nullptr;
}

BX_HOT_TEXT
void _bx_domain_free_tables_except(_bx_domain_structure* domain, int kept_role) noexcept
{
    _bx_table_block* large_block = _bx_hold_large_table_block(domain, kept_role);
    for (_bx_table_structure* table = domain->tables; table;) {
        _bx_table_structure* next = table->next;
        if (table->role != kept_role) _bx_free_table(table);
        table = next;
    }
    _bx_keep_spare_table_block(domain, large_block);
    _bx_domain_number_tables(domain);
}

BX_HOT_TEXT
void _bx_free_table(_bx_table_structure* table) noexcept
{
    if (!table) return;
#if defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
    // The object interface keeps the table's wrapper in the user-data slot;
    // it must not outlive the record.
    if (table->user_data) _bx_cpp_table_delete(table->user_data);
#endif
    _bx_unlink_table(table);
    _bx_free(table->nodes);
    _bx_release_table_data(table);
    _bx_free(table->cg_data);
    _bx_free(table->cg_statuses);
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    if (table->backpointer)
        _bx_java_release_peer(table->domain->java.jni_env, table->backpointer,
                              table->domain->java.peer_field_ids[bx_java_field_table_peer]);
#endif
    BX_JAVA_FORGET(table);
    _bx_free(table);
}

BX_API bx_status_t bx_table_delete(bx_table_t table)
{
    BX_REQUIRE(table, bx_mark_status);
    _bx_error_code = bx_error_none;
    if (table->id != 0) {
        // Linked tables belong to the domain; only experience and fading
        // tables may be deleted by the client.
        _bx_node_structure* owner = table->owner;
        if (table->kind == bx_table_kind_experience) {
            if (owner && owner->experience_table == table) owner->experience_table = nullptr;
        } else if (table->kind == bx_table_kind_fading) {
            if (owner && owner->fading_table == table) owner->fading_table = nullptr;
        } else {
            return bx_error_none;
        }
    }
    _bx_free_table(table);
    return bx_error_none;
}
