// cg_combine.cpp: the CG half of combining potentials, which multiplies the
// conditional-Gaussian part of a small table into that of a big table in
// place, in the stable scheme for CG potentials.
//
// Each part is a conditional density of its heads given its tails. When the
// small part's tails hold heads of the big part, or the reverse, the product
// is formed by substituting the regressions of one group into the other
// (direct combination). When both happen at once, one of the two parts is
// first split into a marginal and a complement (recursive combination), the
// split chosen by which regression coefficients are really non-zero; a
// clean-up then zeroes the coefficients of heads on tails that are not
// their ancestors, which the split leaves as rounding noise.
#include "tables/tables.h"
#include "tables/walk.h"

#include <cmath>

namespace {

using bx::detail::cg_combine;

// Sums that cancel below this fraction of their terms' magnitudes are
// exactly 0 (225 x 2^-52, a single-precision constant).
constexpr double combination_tolerance = static_cast<double>(4.9960036108132044e-14f);

constexpr signed char mark_regressor = -1;   // the group the other group is regressed on
constexpr signed char mark_regressed = -2;   // the group regressed on it

bool is_head(signed char status) noexcept { return status <= bx_cg_status_head; }

size_t count_heads(const _bx_table_structure* table) noexcept
{
    size_t count = 0;
    for (size_t i = 0; i < table->continuous_count; ++i) count += is_head(table->cg_statuses[i]);
    return count;
}

// The guard of the substitution: the sum, or exactly 0 when it cancelled.
double guarded(double sum, double magnitude) noexcept
{
    return std::fabs(sum) >= combination_tolerance * magnitude ? sum : 0.0;
}

// ---------------------------------------------------------------------------
// Copying the small part's head rows

// Copies the small table's head numbers of one configuration into a big row.
void cg_copy_components(double* big_row, const _bx_table_structure* small, const double* small_row,
                        const ptrdiff_t* map) noexcept
{
    _bx_cg_for_each_head_number(small, map, [&](size_t big, size_t own) { big_row[big] = small_row[own]; });
}

// Copies the small rows into every big configuration in index order through
// the node-order section of the discrete map (the big table's discrete nodes with their
// strides in the small table, 0 for nodes the small table lacks), walked as
// an odometer with the last node fastest.
void general_cg_copy(const _bx_cg_control_structure& record, const double* small_cg, const _bx_map_entry* map,
                     size_t count) noexcept
{
    const _bx_table_structure* small = record.control->small_probability;
    const ptrdiff_t* continuous_map = record.control->continuous_map;
    bx::detail::walk_group nodes;
    bx::detail::collect_group(nodes, map, count);
    const size_t run = nodes.states[nodes.count - 1], stride = nodes.strides[nodes.count - 1];
    double* big_row = record.cg;
    bx::detail::for_each_run(nodes, 0, [&](size_t offset) {
        for (size_t u = 0; u < run; ++u, big_row += record.big_cg_width)
            cg_copy_components(big_row, small, small_cg + (offset + u * stride) * record.small_cg_width,
                               continuous_map);
    });
}

// Copies the small part into the big one configuration by configuration.
void copy_small_part(_bx_control_structure* control) noexcept
{
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    const _bx_cg_control_structure record = _bx_make_cg_combine_control(control);
    const ptrdiff_t* map = control->continuous_map;
    if (!control->discrete_map && !control->compressed_map) {
        for (size_t c = 0; c < big->size; ++c)
            cg_copy_components(big->cg_data + c * big->cg_width, small, small->cg_data + c * small->cg_width, map);
    } else if (control->compressed_map) {
        const uint16_t* positions = control->compressed_map;
        for (size_t e = 0; e < big->size; ++e) {
            const size_t m = big->discrete_count > 0 ? positions[e] : 0;
            cg_copy_components(big->cg_data + e * big->cg_width, small, small->cg_data + m * small->cg_width, map);
        }
    } else {
        general_cg_copy(record, small->cg_data, control->discrete_map, big->discrete_count);
    }
}

// ---------------------------------------------------------------------------
// Substitution

// Substitutes, in one big row, the regressions of the nodes marked
// regressed on the nodes marked regressor: means, covariances with the
// regressors, regressions on the tails and the variances and covariances
// among the regressed nodes. `numbers` holds one double per continuous node
// (the regressed node's coefficients on the regressors, and each regressed
// node's added variance), `listed` one index per node.
void substitute_row(double* row, const signed char* status, size_t n, double* numbers, size_t* listed) noexcept
{
    auto pair = [row](size_t i, size_t j) -> double& { return row[_bx_cg_pair_offset(i, j)]; };
    for (size_t k = 0; k < n; ++k) {
        if (status[k] != mark_regressed) continue;
        // The coefficients of k on the regressors; those that are not 0.
        size_t count = 0;
        for (size_t j = 0; j < n; ++j) {
            if (status[j] != mark_regressor) continue;
            numbers[j] = pair(k, j);
            if (!(numbers[j] == 0)) listed[count++] = j;  // a NaN counts as not 0
        }
        if (count == 0) {
            numbers[k] = 0.0;
            continue;
        }
        // The mean of k over the regressors' means.
        double mean = row[_bx_cg_own_offset(k)];
        for (size_t t = 0; t < count; ++t) mean += row[_bx_cg_own_offset(listed[t])] * numbers[listed[t]];
        row[_bx_cg_own_offset(k)] = mean;
        // Covariances with the regressors and regressions on the tails.
        for (size_t l = 0; l < n; ++l) {
            const bool regressor = status[l] == mark_regressor;
            if (!regressor && status[l] != bx_cg_status_tail) continue;
            double sum = regressor ? 0.0 : pair(k, l), magnitude = std::fabs(sum);
            for (size_t t = 0; t < count; ++t) {
                const double term = pair(l, listed[t]) * numbers[listed[t]];
                sum += term;
                magnitude += std::fabs(term);
            }
            pair(k, l) = guarded(sum, magnitude);
        }
        // The variance k gains from the regressors.
        double sum = 0.0, magnitude = 0.0;
        for (size_t t = 0; t < count; ++t) {
            const double term = pair(k, listed[t]) * numbers[listed[t]];
            sum += term;
            magnitude += std::fabs(term);
        }
        numbers[k] = guarded(sum, magnitude);
        if (numbers[k] > 0) {
            // Covariances with the regressed nodes before k.
            for (size_t l = 0; l < k; ++l) {
                if (status[l] != mark_regressed || !(numbers[l] > 0)) continue;
                double total = pair(k, l), size = std::fabs(total);
                for (size_t t = 0; t < count; ++t) {
                    const double term = pair(l, listed[t]) * numbers[listed[t]];
                    total += term;
                    size += std::fabs(term);
                }
                pair(k, l) = guarded(total, size);
            }
            pair(k, k) += numbers[k];
        }
    }
}

bx_error_t substitute(_bx_table_structure* big) noexcept
{
    const size_t n = big->continuous_count;
    double* numbers = _bx_allocate_array<double>(n);
    size_t* listed = numbers ? _bx_allocate_array<size_t>(n) : nullptr;
    if (!listed) {
        _bx_free(numbers);
        return bx_error_no_memory;
    }
    for (size_t c = 0; c < big->size; ++c)
        substitute_row(big->cg_data + c * big->cg_width, big->cg_statuses, n, numbers, listed);
    _bx_free(listed);
    _bx_free(numbers);
    return bx_error_none;
}

// Direct combination: T small tails are big heads, the small part's heads
// are big tails in A cases (never both).
bx_error_t combine_directly(_bx_control_structure* control, size_t a, size_t t, size_t big_heads) noexcept
{
    _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    const ptrdiff_t* map = control->continuous_map;
    signed char* status = big->cg_statuses;
    if (big_heads > 0)
        for (size_t i = 0; i < big->continuous_count; ++i)
            if (is_head(status[i])) status[i] = t > 0 ? mark_regressor : mark_regressed;
    for (size_t i = 0; i < small->continuous_count; ++i) {
        signed char& target = status[map[i]];
        if (is_head(small->cg_statuses[i]))
            target = t > 0 ? mark_regressed : mark_regressor;
        else if (small->cg_statuses[i] == bx_cg_status_tail && target == bx_cg_status_absent)
            target = static_cast<signed char>(bx_cg_status_tail);
    }
    copy_small_part(control);
    if (big_heads > 0 && a + t > 0)
        if (bx_error_t result = substitute(big)) return result;
    for (size_t i = 0; i < big->continuous_count; ++i)
        if (status[i] < 0) status[i] = static_cast<signed char>(bx_cg_status_head);
    return _bx_set_error(bx_error_none);
}

// ---------------------------------------------------------------------------
// Recursive combination

// Gives the node and its descendants through links and chain blocks (a
// block counts as one: reaching a member reaches every member's children)
// the mark, walking only into nodes that do not carry it yet. Iterative, on
// the domain's walk stack, which has room for every node.
void set_descendant_marks(_bx_node_structure* node, int mark) noexcept
{
    _bx_node_structure** stack = node->home->walk_stack;
    size_t depth = 0;
    node->mark = mark;
    stack[depth++] = node;
    while (depth > 0) {
        _bx_node_structure* current = stack[--depth];
        auto reach = [&](_bx_node_structure* next) {
            if (next->mark == mark) return;
            next->mark = mark;
            stack[depth++] = next;
        };
        if (current->chain_block)
            for (_bx_node_structure** member = current->chain_block->members; *member; ++member) reach(*member);
        if (_bx_node_children(current))
            for (_bx_node_structure** child = _bx_node_children(current); *child; ++child) reach(*child);
    }
}

// Marks a node and its descendants; no_memory when the walk stack cannot
// grow to the domain's node count.
bx_error_t dfs_mark(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* domain = node->home;
    if (_bx_allocate_node_array(&domain->walk_stack, &domain->walk_stack_capacity, domain->node_count + 1))
        return bx_error_no_memory;
    set_descendant_marks(node, 1);
    return bx_error_none;
}

// Clears the marks dfs_mark set.
void dfs_unmark(_bx_node_structure* node) noexcept { set_descendant_marks(node, 0); }

// After a split, a head's coefficient on a tail that is not its ancestor is
// exactly 0.
bx_error_t clean_up(_bx_table_structure* big) noexcept
{
    _bx_node_structure** continuous = big->nodes + big->discrete_count;
    for (size_t i = 0; i < big->continuous_count; ++i) {
        if (big->cg_statuses[i] != bx_cg_status_tail) continue;
        if (bx_error_t result = dfs_mark(continuous[i])) return result;
        for (size_t j = 0; j < big->continuous_count; ++j) {
            if (!is_head(big->cg_statuses[j]) || continuous[j]->mark) continue;
            for (size_t c = 0; c < big->size; ++c) big->cg_data[c * big->cg_width + _bx_cg_pair_offset(i, j)] = 0.0;
        }
        dfs_unmark(continuous[i]);
    }
    return bx_error_none;
}

using table_owner = std::unique_ptr<_bx_table_structure,
                                    bx::detail::free_with<_bx_table_structure, _bx_free_table>>;

// A new table holding the marginal of p on p's tails and on the heads of p
// that are tails of q, which become tails of p. NULL on failure.
_bx_table_structure* get_table_for_recursive_combination(_bx_table_structure* p, const _bx_table_structure* q) noexcept
{
    table_owner marginal(_bx_discrete_clone_table(p));
    if (!marginal) return nullptr;
    _bx_node_structure** continuous = p->nodes + p->discrete_count;
    _bx_node_structure* const* q_continuous = q->nodes + q->discrete_count;
    for (size_t i = 0; i < p->continuous_count; ++i) {
        bool add = p->cg_statuses[i] == bx_cg_status_tail;
        if (is_head(p->cg_statuses[i])) {
            const ptrdiff_t k = _bx_node_index(continuous[i], q_continuous);
            add = k >= 0 && q->cg_statuses[k] == bx_cg_status_tail;
        }
        if (add && _bx_table_add_node(marginal.get(), continuous[i])) return nullptr;
    }
    _bx_control_structure* control = _bx_create_cg_only_control(p, marginal.get());
    if (!control) return nullptr;
    bx_error_t result = _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_normal, /*restrict_=*/0);
    if (!result) result = _bx_cg_form_complement(control);
    _bx_free_control(control);
    if (result) return _bx_fail(result, nullptr);
    return marginal.release();
}

// The number of tails of `tails_of` that are heads of the other table (in
// `in_other`) on which some node of `heads_in` that is a head there and a
// tail of the other table has a non-zero coefficient in `heads_in`.
// Indexes are the small table's continuous positions; `big_side` reads the
// coefficients in the big table through the map.
size_t count_dependent(const _bx_control_structure* control, bool big_side) noexcept
{
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    const ptrdiff_t* map = control->continuous_map;
    const _bx_table_structure* source = big_side ? big : small;
    size_t count = 0;
    for (size_t i = 0; i < small->continuous_count; ++i) {
        // C1 counts small tails that are big heads; C2 small heads that are big tails.
        const bool small_tail_big_head =
            small->cg_statuses[i] == bx_cg_status_tail && is_head(big->cg_statuses[map[i]]);
        const bool small_head_big_tail =
            is_head(small->cg_statuses[i]) && big->cg_statuses[map[i]] == bx_cg_status_tail;
        if (big_side ? !small_head_big_tail : !small_tail_big_head) continue;
        bool found = false;
        for (size_t l = 0; l < small->continuous_count && !found; ++l) {
            const bool partner = big_side
                                     ? small->cg_statuses[l] == bx_cg_status_tail && is_head(big->cg_statuses[map[l]])
                                     : is_head(small->cg_statuses[l]) && big->cg_statuses[map[l]] == bx_cg_status_tail;
            if (!partner) continue;
            const size_t offset = big_side ? _bx_cg_pair_offset(map[i], map[l]) : _bx_cg_pair_offset(i, l);
            for (size_t c = 0; c < source->size && !found; ++c)
                found = source->cg_data[c * source->cg_width + offset] != 0;
        }
        count += found;
    }
    return count;
}

// Splits the small part: its heads that are big tails go into a marginal,
// combined first, and the rest follows.
bx_error_t combine_splitting_small(_bx_control_structure* control) noexcept
{
    _bx_table_structure* big = control->big_probability;
    table_owner marginal(get_table_for_recursive_combination(control->small_probability, big));
    if (!marginal) return static_cast<bx_error_t>(_bx_error_code);
    if (bx_error_t result = _bx_cg_combine_tables_using_control(big, marginal.get(), control)) return result;
    if (bx_error_t result = cg_combine(control)) return result;
    marginal.reset();
    return clean_up(big);
}

// Splits the big part: its heads that are small tails go into a marginal,
// which takes the small part in and is then combined back.
bx_error_t combine_splitting_big(_bx_control_structure* control) noexcept
{
    _bx_table_structure* big = control->big_probability;
    _bx_table_structure* small = control->small_probability;
    table_owner marginal(get_table_for_recursive_combination(big, small));
    if (!marginal) return static_cast<bx_error_t>(_bx_error_code);
    for (size_t i = 0; i < small->continuous_count; ++i)
        if (bx_error_t result = _bx_table_add_node(marginal.get(), small->nodes[small->discrete_count + i]))
            return result;
    if (bx_error_t result = _bx_cg_combine_tables_using_control(marginal.get(), small, control)) return result;
    _bx_control_structure* cg_only = _bx_create_cg_only_control(big, marginal.get());
    if (!cg_only) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = cg_combine(cg_only);
    _bx_free_control(cg_only);
    if (result) return _bx_set_error(result);
    marginal.reset();
    return clean_up(big);
}

bx_error_t combine_recursively(_bx_control_structure* control, size_t a, size_t t, size_t big_heads,
                               size_t small_heads) noexcept
{
    if (big_heads <= t) {
        // Every big head is a small tail: split the small part, unless every
        // small head is a big tail as well (each part conditional on the other).
        if (small_heads <= a) return _bx_set_error(bx_error_error);
        return combine_splitting_small(control);
    }
    if (small_heads <= a) return combine_splitting_big(control);
    // Decide by the coefficients that are really non-zero.
    const size_t c1 = count_dependent(control, /*big_side=*/false);
    const size_t c2 = count_dependent(control, /*big_side=*/true);
    if (c2 == 0) return combine_splitting_big(control);
    if (c1 == 0) return combine_splitting_small(control);
    return a - c2 < t - c1 ? combine_splitting_small(control) : combine_splitting_big(control);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and operations

_bx_cg_control_structure _bx_make_cg_combine_control(_bx_control_structure* control) noexcept
{
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    return {big->data, big->cg_data, nullptr, big->cg_width, small->cg_width, nullptr, control};
}

_bx_cg_control_structure _bx_make_cg_marginalize_control(_bx_control_structure* control) noexcept
{
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    return {nullptr, small->cg_data, static_cast<double*>(control->domain->scratch), big->cg_width,
            small->cg_width, nullptr, control};
}

namespace bx::detail {

BX_HOT_TEXT
bx_error_t cg_combine(_bx_control_structure* control) noexcept
{
    _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    if (!small || small->continuous_count == 0 || !small->cg_statuses || count_heads(small) == 0)
        return _bx_set_error(bx_error_none);
    const size_t small_heads = count_heads(small), big_heads = count_heads(big);
    const ptrdiff_t* map = control->continuous_map;
    size_t a = 0, t = 0;
    for (size_t i = 0; i < small->continuous_count; ++i) {
        const signed char there = big->cg_statuses[map[i]];
        if (is_head(small->cg_statuses[i]) && there == bx_cg_status_tail) ++a;
        if (small->cg_statuses[i] == bx_cg_status_tail && is_head(there)) ++t;
    }
    if (a > 0 && t > 0) return combine_recursively(control, a, t, big_heads, small_heads);
    return combine_directly(control, a, t, big_heads);
}

}  // namespace bx::detail

bx_error_t _bx_cg_combine_tables(_bx_table_structure* big, _bx_table_structure* small) noexcept
{
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    if (!control) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = cg_combine(control);
    _bx_free_control(control);
    return _bx_set_error(result);
}

bx_error_t _bx_cg_combine_tables_using_control(_bx_table_structure* big, _bx_table_structure* small,
                                               _bx_control_structure* control) noexcept
{
    _bx_control_structure* temporary = _bx_create_temporary_control(control, big, small);
    if (!temporary) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = cg_combine(temporary);
    _bx_free_temporary_control(temporary);
    return _bx_set_error(result);
}

