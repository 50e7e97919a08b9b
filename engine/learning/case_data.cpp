// case_data.cpp: the cases of a domain: numbered rows that give some nodes
// a state or a value and leave the others missing, each weighted by a count.
// They are stored column-wise: every discrete node keeps one 16-bit state per
// case (-1 missing), every continuous node one double and one set-flag byte
// per case, and the domain the number of cases, the capacity of every case
// array and the counts (NULL while every count is 1.0).
//
// Invariant: every slot from the number of cases up to the capacity is
// missing in every array and has count 1.0, so that adding cases within the
// capacity writes nothing.
#include "learning/learning.h"

#include "inference/propagation/propagation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

bool has_kind(const _bx_node_structure* node) noexcept
{
    return node && (node->kind == bx_node_kind_discrete || node->kind == bx_node_kind_continuous);
}

bool is_discrete(const _bx_node_structure* node) noexcept
{
    return node && node->kind == bx_node_kind_discrete;
}

bool is_continuous(const _bx_node_structure* node) noexcept
{
    return node && node->kind == bx_node_kind_continuous;
}

// A value or count of a case changed, or cases were removed: the cached
// log-likelihood of EM no longer holds.
void drop_log_likelihood(_bx_domain_structure* domain) noexcept
{
    domain->log_likelihood_valid = 0;
}

// Shrinks a block to n elements; at 0 it is freed. A shrink that cannot be
// done keeps the larger block, which is harmless.
template <class T>
void shrink_array(T** array, size_t n) noexcept
{
    if (*array) *array = static_cast<T*>(_bx_shrink(*array, n * sizeof(T)));
}

// Shrinks (never grows) every case array of the domain and its nodes to n
// slots and makes n the capacity; never fails.
void shrink_case_data_arrays(_bx_domain_structure* domain, size_t n) noexcept
{
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (node->kind == bx_node_kind_discrete) {
            shrink_array(&node->discrete.case_states, n);
        } else if (node->kind == bx_node_kind_continuous) {
            shrink_array(&node->continuous.case_values, n);
            shrink_array(&node->continuous.case_set, n);
        }
    }
    shrink_array(&domain->case_counts, n);
    domain->case_capacity = n;
}

// Grows an existing array from `from` to `to` slots, filling the new ones
// with the missing value. false with no_memory (the old array kept).
template <class T>
bool grow_array(T** array, size_t from, size_t to, T missing) noexcept
{
    if (!*array) return true;
    T* grown = _bx_reallocate_array(*array, to);
    if (!grown) return false;
    std::fill(grown + from, grown + to, missing);
    *array = grown;
    return true;
}

// Every existing case array grown from the capacity to the new one; on a
// failure every array is shrunk back to the old capacity.
bx_error_t grow_case_data_arrays(_bx_domain_structure* domain, size_t capacity) noexcept
{
    const size_t old_capacity = domain->case_capacity;
    bool grown = true;
    for (_bx_node_structure* node = domain->first_node; node && grown; node = node->next) {
        if (node->kind == bx_node_kind_discrete) {
            grown = grow_array<int16_t>(&node->discrete.case_states, old_capacity, capacity, -1);
        } else if (node->kind == bx_node_kind_continuous) {
            grown = grow_array<double>(&node->continuous.case_values, old_capacity, capacity, 0.0) &&
                    grow_array<unsigned char>(&node->continuous.case_set, old_capacity, capacity, 0);
        }
    }
    if (grown) grown = grow_array<bx_number_t>(&domain->case_counts, old_capacity, capacity, 1);
    if (!grown) {
        shrink_case_data_arrays(domain, old_capacity);
        return _bx_set_error(bx_error_no_memory);
    }
    domain->case_capacity = capacity;
    return bx_error_none;
}

void free_case_data_arrays(_bx_domain_structure* domain) noexcept
{
    shrink_case_data_arrays(domain, 0);
}

// Makes the slots from..to-1 missing in every existing array, with count 1.0.
void clear_cases(_bx_domain_structure* domain, size_t from, size_t to) noexcept
{
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (node->kind == bx_node_kind_discrete && node->discrete.case_states)
            std::fill(node->discrete.case_states + from, node->discrete.case_states + to, int16_t(-1));
        else if (node->kind == bx_node_kind_continuous && node->continuous.case_set)
            std::fill(node->continuous.case_set + from, node->continuous.case_set + to, 0);
    }
    if (domain->case_counts) std::fill(domain->case_counts + from, domain->case_counts + to, bx_number_t(1));
}

// The most cases a domain can hold: the case values of a continuous node,
// its largest array, must fit in one block, and no block may be larger
// than PTRDIFF_MAX bytes. A larger number is refused when it is set, so
// that no later call finds arrays that can never be made.
constexpr size_t largest_case_count = size_t(PTRDIFF_MAX) / sizeof(double);

// The capacity for n cases when n exceeds the capacity: small steps grow it
// by an eighth plus 32 slots, so that appending one case at a time costs
// amortised constant time; a big step takes exactly n. Never beyond the
// most cases a domain can hold.
size_t grown_capacity(size_t capacity, size_t n) noexcept
{
    const size_t increment = capacity / 8 + 32;
    return n - capacity < increment ? std::min(_bx_size_add(capacity, increment), largest_case_count) : n;
}

// The node's case states, made at the capacity (all missing) when absent.
int16_t* case_states(_bx_node_structure* node) noexcept
{
    if (!node->discrete.case_states) {
        const size_t capacity = node->home->case_capacity;
        int16_t* states = _bx_allocate_array<int16_t>(capacity);
        if (!states) return nullptr;
        std::fill_n(states, capacity, int16_t(-1));
        node->discrete.case_states = states;
    }
    return node->discrete.case_states;
}

// The node's case values and flags, made at the capacity (all missing) when
// absent; false with no_memory and no arrays when either cannot be made.
bool case_value_arrays(_bx_node_structure* node) noexcept
{
    if (node->continuous.case_values) return true;
    const size_t capacity = node->home->case_capacity;
    double* values = _bx_allocate_array<double>(capacity);
    if (!values) return false;
    auto* flags = _bx_allocate_zeroed<unsigned char>(capacity);
    if (!flags) {
        _bx_free(values);
        return false;
    }
    node->continuous.case_values = values;
    node->continuous.case_set = flags;
    return true;
}

// Gives every discrete node with case states an entered-findings vector
// (all 1.0) when it has none, so that a case can select its states. Vectors
// made before a failure stay (they hold no finding).
bx_error_t make_entered_findings(_bx_domain_structure* domain) noexcept
{
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (node->kind != bx_node_kind_discrete || !node->discrete.case_states || node->discrete.entered_findings)
            continue;
        const size_t count = node->discrete.number_of_states;
        bx_number_t* findings = _bx_allocate_array<bx_number_t>(count);
        if (!findings) return bx_error_no_memory;
        std::fill_n(findings, count, bx_number_t(1));
        node->discrete.entered_findings = findings;
    }
    return bx_error_none;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal functions

bx_error_t _bx_domain_set_number_of_cases(_bx_domain_structure* domain, size_t n) noexcept
{
    const size_t count = domain->case_count, capacity = domain->case_capacity;
    if (n > largest_case_count) return _bx_set_error(bx_error_no_memory);
    if (n > capacity) {
        const size_t new_capacity = grown_capacity(capacity, n);
        if (capacity == 0) {
            domain->case_capacity = new_capacity;  // no array exists yet
        } else if (bx_error_t result = grow_case_data_arrays(domain, new_capacity)) {
            return result;
        }
        domain->case_count = n;
        return _bx_set_error(bx_error_none);
    }
    if (n < count) {
        if (n == 0)
            free_case_data_arrays(domain);
        else if (capacity - n >= capacity / 4 + 64)
            shrink_case_data_arrays(domain, n);
        else
            clear_cases(domain, n, count);
        drop_log_likelihood(domain);
    }
    domain->case_count = n;
    return _bx_set_error(bx_error_none);
}

int _bx_node_case_is_set(const _bx_node_structure* node, size_t index) noexcept
{
    if (node->kind == bx_node_kind_continuous)
        return node->continuous.case_set && node->continuous.case_set[index] != 0;
    const int16_t* states = node->discrete.case_states;
    return states && states[index] >= 0 && static_cast<size_t>(states[index]) < node->discrete.number_of_states;
}

double _bx_node_get_case_value(const _bx_node_structure* node, size_t index) noexcept
{
    return node->continuous.case_values[index];
}

void _bx_domain_enter_case(_bx_domain_structure* domain, size_t index) noexcept
{
    if (domain->chance_count == 0 && domain->decision_count == 0) return;
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (node->kind != bx_node_kind_discrete && node->kind != bx_node_kind_continuous) continue;
        if (!_bx_node_case_is_set(node, index))
            _bx_node_retract_findings(node);
        else if (node->kind == bx_node_kind_discrete)
            _bx_node_select_state(node, static_cast<size_t>(node->discrete.case_states[index]));
        else
            _bx_node_enter_value(node, node->continuous.case_values[index]);
    }
}

// ---------------------------------------------------------------------------
// Public functions

BX_API bx_status_t bx_domain_set_number_of_cases(bx_domain_t domain, size_t n)
{
    BX_REQUIRE(domain, bx_mark_status);
    return bx::detail::call_status([&] { return _bx_domain_set_number_of_cases(domain, n); });
}

BX_API size_t bx_domain_new_case(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_count);
    return bx::detail::call(bx_mark_count, [&] {
        const size_t index = domain->case_count;
        if (_bx_domain_set_number_of_cases(domain, _bx_size_add(index, 1))) return bx_mark_count;
        return index;
    });
}

BX_API size_t bx_domain_get_number_of_cases(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_count);
    return bx::detail::call(bx_mark_count, [&] { return domain->case_count; });
}

BX_API bx_status_t bx_domain_set_case_count(bx_domain_t domain, size_t index, bx_number_t count)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(index < domain->case_count, bx_mark_status);  // the case must exist
    BX_REQUIRE(count >= 0, bx_mark_status);                  // false for NaN too
    BX_REQUIRE(!std::isinf(count), bx_mark_status);          // it would make every learned table NaN
    return bx::detail::call_status([&] {
        if (!domain->case_counts) {
            if (count == 1) return bx_error_none;  // every count is 1.0 without the array
            const size_t capacity = domain->case_capacity;
            bx_number_t* counts = _bx_allocate_array<bx_number_t>(capacity);
            if (!counts) return bx_error_no_memory;
            std::fill_n(counts, capacity, bx_number_t(1));
            domain->case_counts = counts;
        }
        domain->case_counts[index] = count;
        drop_log_likelihood(domain);
        return bx_error_none;
    });
}

BX_API bx_number_t bx_domain_get_case_count(bx_domain_t domain, size_t index)
{
    BX_REQUIRE(domain, bx_number_t(bx_mark_number));
    BX_REQUIRE(index < domain->case_count, bx_number_t(bx_mark_number));
    return bx::detail::call(bx_number_t(bx_mark_number), [&] {
        return domain->case_counts ? domain->case_counts[index] : bx_number_t(1);
    });
}

BX_API bx_status_t bx_node_set_case_state(bx_node_t node, size_t index, size_t state)
{
    BX_REQUIRE(is_discrete(node), bx_mark_status);
    BX_REQUIRE(index < node->home->case_count, bx_mark_status);         // the case must exist
    BX_REQUIRE(state < node->discrete.number_of_states, bx_mark_status);  // the state must exist
    return bx::detail::call_status([&] {
        if (state > INT16_MAX) return bx_error_case_state_too_large;
        int16_t* states = case_states(node);
        if (!states) return bx_error_no_memory;
        states[index] = static_cast<int16_t>(state);
        drop_log_likelihood(node->home);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_node_set_case_value(bx_node_t node, size_t index, double value)
{
    BX_REQUIRE(is_continuous(node), bx_mark_status);
    BX_REQUIRE(index < node->home->case_count, bx_mark_status);  // the case must exist
    BX_REQUIRE(std::isfinite(value), bx_mark_status);  // finite, as the CG setters require
    return bx::detail::call_status([&] {
        if (!case_value_arrays(node)) return bx_error_no_memory;
        node->continuous.case_values[index] = value;
        node->continuous.case_set[index] = 1;
        drop_log_likelihood(node->home);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_node_unset_case(bx_node_t node, size_t index)
{
    BX_REQUIRE(has_kind(node), bx_mark_status);
    BX_REQUIRE(index < node->home->case_count, bx_mark_status);
    if (node->kind == bx_node_kind_discrete) {
        if (node->discrete.case_states) node->discrete.case_states[index] = -1;
    } else if (node->continuous.case_set) {
        node->continuous.case_set[index] = 0;
    }
    drop_log_likelihood(node->home);
    return _bx_set_error(bx_error_none);
}

BX_API int bx_node_case_is_set(bx_node_t node, size_t index)
{
    BX_REQUIRE(has_kind(node), bx_mark_flag);
    BX_REQUIRE(index < node->home->case_count, bx_mark_flag);
    _bx_set_error(bx_error_none);
    return _bx_node_case_is_set(node, index);
}

BX_API bx_index_t bx_node_get_case_state(bx_node_t node, size_t index)
{
    BX_REQUIRE(is_discrete(node), bx_mark_index);
    BX_REQUIRE(index < node->home->case_count, bx_mark_index);
    if (!_bx_node_case_is_set(node, index)) return _bx_fail(bx_error_no_value, bx_mark_index);
    _bx_set_error(bx_error_none);
    return node->discrete.case_states[index];
}

BX_API double bx_node_get_case_value(bx_node_t node, size_t index)
{
    BX_REQUIRE(is_continuous(node), bx_mark_number);
    BX_REQUIRE(index < node->home->case_count, bx_mark_number);
    if (!_bx_node_case_is_set(node, index)) return _bx_fail(bx_error_no_value, bx_mark_number);
    _bx_set_error(bx_error_none);
    return _bx_node_get_case_value(node, index);
}

BX_API bx_status_t bx_domain_enter_case(bx_domain_t domain, size_t index)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(index < domain->case_count, bx_mark_status);  // the case must exist
    return bx::detail::call_status([&] {
        // A compiled domain has every findings vector; an uncompiled one
        // gets those that selecting the case's states needs, before any
        // evidence changes.
        if (bx_error_t result = make_entered_findings(domain)) return result;
        _bx_domain_enter_case(domain, index);
        return bx_error_none;
    });
}
