// control.cpp: index maps between a big and a small table pair, and their
// setup before each table operation.
//
// The discrete map of a control holds three sections of section_length (N)
// entries each, in one allocation:
//   entries 0 .. N-1         the node-order section: per big-table discrete node, in big
//                            order, its state count and its stride in the
//                            small table (0 when the small table lacks it);
//   entries N .. N+d-1       the working section: the kept entries (small
//                            table's discrete nodes, in small order), then the
//                            summed entries (the other big nodes, in big
//                            order), each with its stride in the big table;
//   entries N+d .. N+2d-1    the saved copy of the working section.
// d is the big table's number of discrete nodes; d = N except for scratch
// controls, which are made for the largest big table they will meet.
// Walking the kept entries with the last one fastest visits the small table
// in index order; the big index at each point is the base offset plus the sum
// of state x stride over the working entries.
#include "tables/tables.h"

#include "inference/inference.h"

#include <cassert>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

using control_owner =
    std::unique_ptr<_bx_control_structure,
                    bx::detail::free_with<_bx_control_structure, _bx_free_control>>;

void unlink_control(_bx_control_structure* control) noexcept
{
    _bx_domain_structure* domain = control->domain;
    if (!domain) return;
    for (_bx_control_structure** link = &domain->controls; *link; link = &(*link)->next) {
        if (*link == control) {
            *link = control->next;
            --domain->control_count;
            control->next = nullptr;
            return;
        }
    }
}

// Lowers the id of every control newer than control (they stand before it in
// the list); called before unlinking so that the ids stay 1 .. count.
void renumber_newer_controls(_bx_control_structure* control) noexcept
{
    if (!control->domain) return;
    for (_bx_control_structure* c = control->domain->controls; c && c != control; c = c->next) --c->id;
}

// The big table of a control: its big probability table, else its big
// utility table; the small table likewise.
const _bx_table_structure* big_table(const _bx_control_structure* control) noexcept
{
    return control->big_probability ? control->big_probability : control->big_utility;
}
const _bx_table_structure* small_table(const _bx_control_structure* control) noexcept
{
    return control->small_probability ? control->small_probability : control->small_utility;
}

size_t big_discrete_count(const _bx_control_structure* control) noexcept
{
    const _bx_table_structure* big = big_table(control);
    return big ? big->discrete_count : 0;
}

size_t small_discrete_count(const _bx_control_structure* control) noexcept
{
    const _bx_table_structure* small = small_table(control);
    return small ? small->discrete_count : 0;
}

// A node's propagated findings (the data of its evidence table), or NULL.
const bx_number_t* propagated_findings(const _bx_node_structure* node) noexcept
{
    const _bx_table_structure* table = node->discrete.evidence_table;
    return table ? table->data : nullptr;
}

// For each continuous node of small, its position among big's continuous
// nodes (-1 when big lacks it). NULL with no_memory; the caller checks that
// small has continuous nodes.
ptrdiff_t* create_continuous_map(const _bx_table_structure* big, const _bx_table_structure* small) noexcept
{
    auto* map = _bx_allocate_array<ptrdiff_t>(small->continuous_count);
    if (!map) return nullptr;
    for (size_t i = 0; i < small->continuous_count; ++i)
        map[i] = _bx_node_index(small->nodes[small->discrete_count + i], big->nodes + big->discrete_count);
    return map;
}

// The control's working section.
_bx_map_entry* working_section(_bx_control_structure* control) noexcept
{
    return control->discrete_map + control->section_length;
}

// Drops the summed entries (of the control's working section, or of a
// factored section laid out alike) of nodes with a propagated state s: the
// walk then starts at their slice s (base offset raised by s x stride). With
// the evidence test, an entry is dropped only when the node's propagated
// finding at s is exactly 1.0.
template <class Entry>
void simplify_working_section(_bx_control_structure* control, Entry* working, bool evidence_test) noexcept
{
    if (control->summed_count == 0) return;
    const _bx_table_structure* big = big_table(control);
    const _bx_table_structure* small = small_table(control);
    _bx_node_structure* const* small_nodes = small ? small->nodes : nullptr;
    Entry* summed = working + control->kept_count;
    size_t k = 0, kept = 0;
    for (size_t i = 0; i < big->discrete_count && k < control->summed_count; ++i) {
        const _bx_node_structure* node = big->nodes[i];
        if (small_nodes && _bx_node_in_list(node, small_nodes)) continue;
        const Entry entry = summed[k++];
        const ptrdiff_t s = node->discrete.propagated_state;
        bool drop = s >= 0;
        if (drop && evidence_test) {
            const bx_number_t* findings = propagated_findings(node);
            drop = findings && findings[s] == bx_number_t(1);
        }
        if (drop)
            control->base_offset += static_cast<size_t>(s) * entry.stride;
        else
            summed[kept++] = entry;
    }
    control->summed_count = kept;
}

// Merges the kept entries (with the domain's concurrency level, which limits
// the merging of the entry that worker threads split on) and the summed
// entries (level 1), the summed ones moved to follow the new kept ones.
template <class Entry>
BX_HOT_TEXT_CLANG
void merge_working_section(_bx_control_structure* control, Entry* working) noexcept
{
    const size_t level = control->domain ? control->domain->concurrency_level : 1;
    const size_t kept = _bx_compress_section(working, working, control->kept_count, level);
    const size_t summed =
        _bx_compress_section(working + kept, working + control->kept_count, control->summed_count, 1);
    control->kept_count = kept;
    control->summed_count = summed;
}

// A table of a compressed domain that stores only its non-zero entries: its
// indexes are no configurations, so no discrete map can address it.
bool stores_only_non_zero(const _bx_table_structure* table) noexcept
{
    return table->domain && table->domain->compressed &&
           (table->role == bx_table_role_clique || table->role == bx_table_role_separator);
}

// A new control linked at the head of the domain's list.
_bx_control_structure* link_new_control(_bx_domain_structure* domain) noexcept
{
    auto* control = _bx_allocate_zeroed<_bx_control_structure>();
    if (!control) return nullptr;
    control->domain = domain;
    control->id = ++domain->control_count;
    control->next = domain->controls;
    domain->controls = control;
    return control;
}


// The instance every compilation runs, with the hot text (GCC takes the
// section of a template's instance from an explicit instantiation only).
template BX_HOT_TEXT void simplify_working_section<_bx_map_entry>(_bx_control_structure*, _bx_map_entry*,
                                                                    bool) noexcept;

}  // namespace

// ---------------------------------------------------------------------------
// Creation

_bx_control_structure* _bx_new_control(_bx_domain_structure* domain) noexcept
{
    _bx_control_structure* control = link_new_control(domain);
    if (control) _bx_error_code = bx_error_none;
    return control;
}

BX_HOT_TEXT
_bx_control_structure* _bx_create_control(_bx_table_structure* big_probability,
                                          _bx_table_structure* big_utility,
                                          _bx_table_structure* small_probability,
                                          _bx_table_structure* small_utility) noexcept
{
    const _bx_table_structure* big = big_probability ? big_probability : big_utility;
    const _bx_table_structure* small = small_probability ? small_probability : small_utility;
    if (BX_NEVER(!big || !small)) {
        _bx_error_code = bx_error_error;
        return nullptr;
    }
    // Only compression gives a control over the stored entries of such a
    // table its 16-bit map.
    if (stores_only_non_zero(big)) {
        _bx_error_code = bx_error_compressed;
        return nullptr;
    }
    control_owner control(link_new_control(big->domain));
    if (!control) return nullptr;
    control->big_probability = big_probability;
    control->big_utility = big_utility;
    control->small_probability = small_probability;
    control->small_utility = small_utility;
    if (_bx_create_control_contents(control.get(), big, small) != bx_error_none) return nullptr;
    return control.release();
}

BX_HOT_TEXT
bx_error_t _bx_create_control_contents(_bx_control_structure* control, const _bx_table_structure* big,
                                       const _bx_table_structure* small) noexcept
{
    if (!stores_only_non_zero(big)) {
        const size_t d = big->discrete_count;
        control->section_length = d;
        if (d > 0) {
            control->discrete_map =
                _bx_create_d_control_data(big->nodes, d, small->nodes, small->discrete_count);
            if (!control->discrete_map) return bx_error_no_memory;
            control->kept_count = small->discrete_count;
            control->summed_count = d - small->discrete_count;
        }
    }
    if (small->continuous_count > 0) {
        control->continuous_map = create_continuous_map(big, small);
        if (!control->continuous_map) return bx_error_no_memory;
    }
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
_bx_map_entry* _bx_create_d_control_data(_bx_node_structure* const* big_nodes, size_t d,
                                         _bx_node_structure* const* small_nodes,
                                         size_t small_discrete_count) noexcept
{
    auto* map = _bx_allocate_array<_bx_map_entry>(_bx_size_multiply(3, d));
    if (!map) return nullptr;
    _bx_map_entry* node_order_section = map;
    _bx_map_entry* working = map + d;
    for (size_t i = 0; i < d; ++i) node_order_section[i] = {big_nodes[i]->discrete.number_of_states, 0, nullptr};
    // Strides in the small table: the last small node varies fastest.
    size_t stride = 1;
    for (size_t j = small_discrete_count; j-- > 0;) {
        ptrdiff_t p = _bx_node_index(small_nodes[j], big_nodes);
        assert(p >= 0 && static_cast<size_t>(p) < d && "a small discrete node is not in the big table");
        node_order_section[p].stride = stride;
        stride *= node_order_section[p].states;
    }
    // Working section: kept entries at their small position, the summed ones
    // filled from the end backwards, so that they stand in big-table order.
    stride = 1;
    size_t last_unfilled = d;
    for (size_t i = d; i-- > 0;) {
        const size_t states = big_nodes[i]->discrete.number_of_states;
        ptrdiff_t p = -1;
        for (size_t j = 0; j < small_discrete_count; ++j)
            if (small_nodes[j] == big_nodes[i]) {
                p = static_cast<ptrdiff_t>(j);
                break;
            }
        const size_t slot = p >= 0 ? static_cast<size_t>(p) : --last_unfilled;
        working[slot] = {states, stride, nullptr};
        stride *= states;
    }
    std::memcpy(map + 2 * d, working, d * sizeof(_bx_map_entry));
    _bx_error_code = bx_error_none;
    return map;
}

_bx_control_structure* _bx_create_scratch_control(_bx_domain_structure* domain, size_t n) noexcept
{
    control_owner control(link_new_control(domain));
    if (!control) return nullptr;
    control->section_length = n;
    if (n > 0) {
        control->discrete_map = _bx_allocate_zeroed<_bx_map_entry>(_bx_size_multiply(3, n));
        if (!control->discrete_map) return nullptr;
    }
    _bx_error_code = bx_error_none;
    return control.release();
}

void _bx_setup_scratch_control(_bx_control_structure* control, _bx_table_structure* big) noexcept
{
    control->big_probability = big;
    const size_t d = big->discrete_count;
    assert(d <= control->section_length && "the big table exceeds the scratch control");
    const _bx_table_structure* small = small_table(control);
    _bx_node_structure* const* small_nodes = small ? small->nodes : nullptr;
    const size_t small_count = small ? small->discrete_count : 0;
    _bx_map_entry* working = control->discrete_map + control->section_length;
    size_t stride = 1, last_unfilled = d;
    for (size_t i = d; i-- > 0;) {
        const size_t states = big->nodes[i]->discrete.number_of_states;
        ptrdiff_t p = -1;
        for (size_t j = 0; j < small_count; ++j)
            if (small_nodes[j] == big->nodes[i]) {
                p = static_cast<ptrdiff_t>(j);
                break;
            }
        const size_t slot = p >= 0 ? static_cast<size_t>(p) : --last_unfilled;
        working[slot] = {states, stride, nullptr};
        stride *= states;
    }
    if (d > 0) std::memcpy(working + d, working, d * sizeof(_bx_map_entry));
    control->kept_count = small_count;
    control->summed_count = d - small_count;
    control->base_offset = 0;
    _bx_prepare_working_section(control, /*simplify=*/1);
}

_bx_control_structure* _bx_create_temporary_control(_bx_control_structure* control,
                                                    _bx_table_structure* big,
                                                    _bx_table_structure* small) noexcept
{
    auto* temporary = link_new_control(big->domain);
    if (!temporary) return nullptr;
    temporary->big_probability = big;
    temporary->small_probability = small;
    temporary->discrete_map = control->discrete_map;
    temporary->section_length = control->section_length;
    temporary->kept_count = control->kept_count;
    temporary->summed_count = control->summed_count;
    temporary->base_offset = control->base_offset;
    temporary->compressed_map = control->compressed_map;
    if (small->continuous_count > 0) {
        temporary->continuous_map = create_continuous_map(big, small);
        if (!temporary->continuous_map) {
            _bx_free_temporary_control(temporary);
            return nullptr;
        }
    }
    _bx_error_code = bx_error_none;
    return temporary;
}

_bx_control_structure* _bx_create_cg_only_control(_bx_table_structure* big, _bx_table_structure* small) noexcept
{
    control_owner control(link_new_control(big->domain));
    if (!control) return nullptr;
    control->big_probability = big;
    control->small_probability = small;
    if (small->continuous_count > 0) {
        control->continuous_map = create_continuous_map(big, small);
        if (!control->continuous_map) return nullptr;
    }
    _bx_error_code = bx_error_none;
    return control.release();
}

// ---------------------------------------------------------------------------
// Preparation

BX_HOT_TEXT
void _bx_reset_working_section(_bx_control_structure* control) noexcept
{
    const size_t d = big_discrete_count(control);
    if (control->discrete_map && d > 0) {
        _bx_map_entry* working = control->discrete_map + control->section_length;
        std::memcpy(working, working + d, d * sizeof(_bx_map_entry));
    }
    control->kept_count = small_discrete_count(control);
    control->summed_count = d - control->kept_count;
    control->base_offset = 0;
}

BX_HOT_TEXT
void _bx_prepare_working_section(_bx_control_structure* control, int simplify) noexcept
{
    _bx_reset_working_section(control);
    if (!control->discrete_map) return;
    if (simplify) simplify_working_section(control, working_section(control), /*evidence_test=*/false);
    merge_working_section(control, working_section(control));
}

void _bx_prepare_working_section_fast_retraction(_bx_control_structure* control) noexcept
{
    _bx_reset_working_section(control);
    if (!control->discrete_map) return;
    if (control->summed_count > 0) {
        const _bx_table_structure* big = big_table(control);
        const _bx_table_structure* small = small_table(control);
        _bx_node_structure* const* small_nodes = small ? small->nodes : nullptr;
        _bx_map_entry* summed = control->discrete_map + control->section_length + control->kept_count;
        size_t k = 0;
        for (size_t i = 0; i < big->discrete_count && k < control->summed_count; ++i) {
            const _bx_node_structure* node = big->nodes[i];
            if (small_nodes && _bx_node_in_list(node, small_nodes)) continue;
            summed[k++].evidence = _bx_node_evidence_is_propagated(node) ? propagated_findings(node) : nullptr;
        }
    }
    simplify_working_section(control, working_section(control), /*evidence_test=*/true);
    merge_working_section(control, working_section(control));
}

namespace {

// A node's stride in a table (0 when the table lacks it).
size_t stride_in(const _bx_node_structure* node, const _bx_table_structure* table) noexcept
{
    size_t stride = 1;
    for (size_t i = table->discrete_count; i-- > 0;) {
        if (table->nodes[i] == node) return stride;
        stride *= table->nodes[i]->discrete.number_of_states;
    }
    return 0;
}

// The innermost entry with two or more states of a merged copy of entries
// (the walks drop one-state entries), as {states, stride}, or {1, 0} when
// there is none. Without factors, the entries merge as plain map entries.
template <class Entry>
std::pair<size_t, size_t> innermost_run(const _bx_factored_entry* entries, size_t count) noexcept
{
    Entry copy[_bx_max_factored_entries];
    for (size_t i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<Entry, _bx_factored_entry>)
            copy[i] = entries[i];
        else
            copy[i] = {entries[i].states, entries[i].stride, entries[i].evidence};
    }
    for (size_t n = _bx_compress_section(copy, copy, count, 1); n-- > 0;)
        if (copy[n].states > 1) return {copy[n].states, copy[n].stride};
    return {1, 0};
}

// Merges neighbouring entries into one where the big table's strides (and a
// factored entry's strides in every factor) run alike.
template <class Entry>
size_t compress_entries(Entry* destination, const Entry* source, size_t count, size_t level) noexcept
{
    if (count == 0) return 0;
    destination[0] = source[0];
    size_t out = 1;
    for (size_t i = 1; i < count; ++i) {
        const Entry b = source[i];
        Entry& a = destination[out - 1];
        const size_t first_states = destination[0].states;
        const bool split_allows =
            level <= 1 || out > 1 || (first_states < 4 * level && first_states % level != 0);
        bool factors_run_alike = true;
        if constexpr (std::is_same_v<Entry, _bx_factored_entry>)
            for (size_t f = 0; f < _bx_max_factors; ++f)
                factors_run_alike = factors_run_alike && a.factor_strides[f] == b.states * b.factor_strides[f];
        if (a.stride == b.states * b.stride && factors_run_alike && !a.evidence && !b.evidence && split_allows) {
            a.states *= b.states;
            a.stride = b.stride;
            if constexpr (std::is_same_v<Entry, _bx_factored_entry>)
                for (size_t f = 0; f < _bx_max_factors; ++f) a.factor_strides[f] = b.factor_strides[f];
        } else {
            destination[out++] = b;
        }
    }
    return out;
}

// The instance every compilation runs, with the hot text (GCC takes the
// section of a template's instance from an explicit instantiation only).
template BX_HOT_TEXT size_t compress_entries<_bx_map_entry>(_bx_map_entry*, const _bx_map_entry*, size_t,
                                                              size_t) noexcept;

}  // namespace

bool _bx_prepare_factored_working_section(_bx_control_structure* control, int simplify,
                                          const _bx_table_structure* const* factors, size_t count,
                                          _bx_factored_entry* section) noexcept
{
    _bx_reset_working_section(control);
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    if (!control->discrete_map || !big || !small || control->compressed_map || big->discrete_count == 0 ||
        count > _bx_max_factors || control->kept_count + control->summed_count > _bx_max_factored_entries)
        return false;
    // Every factor node must be a big node, or the product would not be
    // the factor's.
    for (size_t f = 0; f < count; ++f)
        for (size_t i = 0; i < factors[f]->discrete_count; ++i)
            if (!_bx_node_in_list(factors[f]->nodes[i], big->nodes)) return false;
    const _bx_map_entry* working = working_section(control);
    auto copy_with_strides = [&](size_t at, const _bx_node_structure* node) {
        _bx_factored_entry& entry = section[at];
        entry = {working[at].states, working[at].stride, working[at].evidence, {}};
        for (size_t f = 0; f < count; ++f) entry.factor_strides[f] = stride_in(node, factors[f]);
    };
    size_t k = 0;
    for (size_t j = 0; j < control->kept_count; ++j) copy_with_strides(j, small->nodes[j]);
    for (size_t i = 0; i < big->discrete_count; ++i) {
        const _bx_node_structure* node = big->nodes[i];
        if (_bx_node_in_list(node, small->nodes)) continue;
        if (k == control->summed_count) break;
        copy_with_strides(control->kept_count + k++, node);
    }
    if (simplify) simplify_working_section(control, section, /*evidence_test=*/false);
    // The walk must reach every big entry exactly once: no summed node fixed
    // at its state, no small node that the big table lacks.
    size_t configurations = 1;
    for (size_t i = 0; i < control->kept_count + control->summed_count; ++i)
        configurations = _bx_size_multiply(configurations, section[i].states);
    // A contiguous innermost summed run is added in interleaved partial sums
    // whose grouping depends on the run's length: the factors' strides must
    // leave that run whole.
    const _bx_factored_entry* summed = section + control->kept_count;
    const std::pair<size_t, size_t> plain = innermost_run<_bx_map_entry>(summed, control->summed_count);
    const bool runs_alike =
        plain.second != 1 || innermost_run<_bx_factored_entry>(summed, control->summed_count) == plain;
    if (control->base_offset != 0 || configurations != big->size || !runs_alike) {
        _bx_reset_working_section(control);
        return false;
    }
    merge_working_section(control, section);
    return true;
}

BX_HOT_TEXT_CLANG
size_t _bx_compress_section(_bx_map_entry* destination, const _bx_map_entry* source, size_t count,
                            size_t level) noexcept
{
    return compress_entries(destination, source, count, level);
}

size_t _bx_compress_section(_bx_factored_entry* destination, const _bx_factored_entry* source, size_t count,
                            size_t level) noexcept
{
    return compress_entries(destination, source, count, level);
}

// ---------------------------------------------------------------------------
// Deletion

BX_HOT_TEXT
void _bx_free_control(_bx_control_structure* control) noexcept
{
    if (!control) return;
    renumber_newer_controls(control);
    unlink_control(control);
    _bx_free(control->discrete_map);
    _bx_free(control->compressed_map);
    _bx_free(control->continuous_map);
    _bx_free(control);
}

void _bx_free_temporary_control(_bx_control_structure* control) noexcept
{
    if (!control) return;
    renumber_newer_controls(control);
    unlink_control(control);
    _bx_free(control->continuous_map);
    _bx_free(control);
}
