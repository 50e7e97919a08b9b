// message.cpp: the steps out of which propagation is built: the collect and
// distribute walks over the marked cliques of a junction tree, the
// absorption of a message through a separator (the separator becomes the
// ratio of the new to the old marginal and is multiplied into the receiver),
// normalization constants with their range check against the number type,
// and the updates of beliefs, expected-utility tables and expected utilities.
//
// Collect and distribute go through the clique walker (clique_walk.h):
// collect absorbs each clique into its parent when the clique is left
// (post-order), distribute absorbs the parent into each clique when it is
// entered (pre-order). A walk over a whole tree without continuous nodes
// or utilities passes the messages within subtrees of small cliques side by
// side on the worker team (subtree_tasks.h).
#include "inference/propagation/propagation.h"

#include "inference/forest/clique_walk.h"
#include "inference/propagation/subtree_tasks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;
using node_t = _bx_node_structure;

constexpr double number_min = std::numeric_limits<bx_number_t>::min();
constexpr double number_max = std::numeric_limits<bx_number_t>::max();

_bx_jt_structure* tree_of(const clique_t* k) noexcept { return k->junction_tree; }

bool is_utility(const node_t* node) noexcept { return node->category == bx_node_category_utility; }

// The sum (sum equilibrium) or the largest value (otherwise) of n entries.
template <class T>
double total_of(const T* entries, size_t n, int equilibrium) noexcept
{
    if (equilibrium == bx_equilibrium_sum) {
        double total = 0.0;
        for (size_t i = 0; i < n; ++i) total += entries[i];
        return total;
    }
    double largest = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (entries[i] > largest || (i == 0)) largest = entries[i];
    return largest;
}

// Two entries at a time, as doubles.
using double_pair = double __attribute__((vector_size(16)));
using mask_pair = long long __attribute__((vector_size(16)));

template <class N>
double_pair load_pair(const N* entries) noexcept
{
    if constexpr (std::is_same_v<N, double>) {
        double_pair pair;
        std::memcpy(&pair, entries, sizeof pair);
        return pair;
    } else {
        return double_pair{double(entries[0]), double(entries[1])};
    }
}

inline void store_pair(bx_number_t* entries, double_pair pair) noexcept
{
    if constexpr (std::is_same_v<bx_number_t, double>) {
        std::memcpy(entries, &pair, sizeof pair);
    } else {
        entries[0] = bx_number_t(pair[0]);
        entries[1] = bx_number_t(pair[1]);
    }
}

// The factors that a message multiplies into its receiver, one per
// separator entry: the update factor new / old (an old entry that is 0
// gives 0), or on a first collect the new marginal itself; while collecting,
// divided by the message's scale. In fast-retraction mode a positive old
// entry whose new value is not positive is an error. A factor that the
// number type does not hold (an old entry that underflowed to a few digits
// against a new one of ordinary size, or a NaN) is an overflow: multiplied
// in, it would turn the receiver into infinities and NaN. Large separators
// are formed over the worker team; each factor is the same number in any
// slice.
struct factor_job {
    bx_number_t* out;               // may be the old entries themselves
    const bx_number_t* old_entries;
    const void* fresh;              // the new marginal: doubles (sum) or numbers
    bool ratio;                     // new / old, else the new marginal
    bool fast_retraction;
    bool scaled;
    double inverse_scale;
    // The first entry that fails, as (index << 1) | (1 for overflow, 0 for
    // fast retraction); SIZE_MAX while none has.
    std::atomic<size_t> failure{SIZE_MAX};
};

// Records a failure at entry i, keeping the first.
void note_failure(factor_job& job, size_t i, bool overflow) noexcept
{
    const size_t mark = (i << 1) | size_t(overflow);
    size_t seen = job.failure.load(std::memory_order_relaxed);
    while (mark < seen && !job.failure.compare_exchange_weak(seen, mark, std::memory_order_relaxed)) {
    }
}

// Forms the factors of [first, first + count) in blocks: each block without
// branches (two at a time, and zeros among the old entries cost no
// mispredicted jumps), noting whether any entry fails; a block with a
// failure is searched entry by entry for the first, and the range stops.
template <class T>
void form_factor_range(void* context, size_t first, size_t count) noexcept
{
    factor_job& job = *static_cast<factor_job*>(context);
    const T* fresh = static_cast<const T*>(job.fresh);
    constexpr size_t block = 256;
    bx_number_t saved[block];
    const mask_pair fast = job.fast_retraction ? mask_pair{-1, -1} : mask_pair{0, 0};
    const double_pair ones = {1.0, 1.0}, zeros = {0.0, 0.0};
    for (size_t start = first; start < first + count; start += block) {
        const size_t n = std::min(block, first + count - start);
        bx_number_t* entries = job.out + start;
        const T* values = fresh + start;
        if (!job.ratio) {
            for (size_t i = 0; i < n; ++i) entries[i] = static_cast<bx_number_t>(values[i]);
        } else {
            std::memcpy(saved, job.old_entries + start, n * sizeof(bx_number_t));
            mask_pair failed = {0, 0};
            size_t i = 0;
            for (; i + 2 <= n; i += 2) {
                const double_pair old = load_pair(saved + i), value = load_pair(values + i);
                const mask_pair positive = old > 0.0;
                const double_pair ratio = value / (positive ? old : ones);
                failed |= positive & ((fast & ~(value > 0.0)) | ~(ratio <= number_max));
                store_pair(entries + i, positive ? ratio : zeros);
            }
            bool any_failed = (failed[0] | failed[1]) != 0;
            if (i < n) {
                const double old = saved[i], value = values[i];
                const bool positive = old > 0.0;
                const double ratio = value / (positive ? old : 1.0);
                any_failed |= positive && ((job.fast_retraction && !(value > 0.0)) || !(ratio <= number_max));
                entries[i] = positive ? bx_number_t(ratio) : bx_number_t(0);
            }
            if (any_failed) {
                for (size_t k = 0; k < n; ++k) {
                    if (!(saved[k] > 0)) continue;
                    const double value = values[k];
                    if (job.fast_retraction && !(value > 0.0)) return note_failure(job, start + k, false);
                    if (!(value / double(saved[k]) <= number_max)) return note_failure(job, start + k, true);
                }
            }
        }
        if (job.scaled)
            for (size_t i = 0; i < n; ++i) entries[i] = bx_number_t(entries[i] * job.inverse_scale);
    }
}

// form_factor_range for a short range, entry by entry: the same number for
// each entry and the same first failure, without the blocks' set-up, which
// costs more than the few entries of a small network's separators.
template <class T>
void form_few_factors(factor_job& job, size_t n) noexcept
{
    const T* values = static_cast<const T*>(job.fresh);
    for (size_t i = 0; i < n; ++i) {
        if (!job.ratio) {
            job.out[i] = static_cast<bx_number_t>(values[i]);
        } else {
            const double old = job.old_entries[i];
            if (old > 0.0) {
                const double value = values[i];
                if (job.fast_retraction && !(value > 0.0)) return note_failure(job, i, false);
                const double ratio = value / old;
                if (!(ratio <= number_max)) return note_failure(job, i, true);
                job.out[i] = bx_number_t(ratio);
            } else {
                job.out[i] = 0;
            }
        }
        if (job.scaled) job.out[i] = bx_number_t(job.out[i] * job.inverse_scale);
    }
}

// Ranges shorter than this are formed entry by entry.
constexpr size_t few_factors = 32;

// Forms the n factors over the team; 0, fast_retraction or overflow (the
// first failing entry's).
template <class T>
bx_error_t form_factors(_bx_domain_structure* domain, factor_job& job, size_t n) noexcept
{
    if (n < few_factors)
        form_few_factors<T>(job, n);
    else
        _bx_run_over_range(domain, n, 2 * sizeof(bx_number_t) + sizeof(T), form_factor_range<T>, &job);
    const size_t failure = job.failure.load(std::memory_order_relaxed);
    if (failure == SIZE_MAX) return bx_error_none;
    return _bx_set_error(failure & 1 ? bx_error_overflow : bx_error_fast_retraction);
}

// The total (sum or largest entry, as total_of) of a message's n entries.
// A large message is added in blocks over the team, the blocks' totals then
// in order: the blocks depend only on n, so every level adds alike.
template <class T>
BX_HOT_TEXT_CLANG
double message_total(_bx_domain_structure* domain, const T* entries, size_t n, int kind) noexcept
{
    constexpr size_t blocked_from = size_t{1} << 16, most_blocks = 1024;
    if (n < blocked_from) return total_of(entries, n, kind);
    const size_t block = std::max<size_t>(8192, (n + most_blocks - 1) / most_blocks);
    struct total_job {
        const T* entries;
        size_t n, block;
        int kind;
        double totals[most_blocks];
    } job{entries, n, block, kind, {}};
    const size_t blocks = (n + block - 1) / block;
    _bx_run_over_range(domain, blocks, block * sizeof(T), [](void* context, size_t first, size_t count) noexcept {
        total_job& j = *static_cast<total_job*>(context);
        for (size_t b = first; b < first + count; ++b)
            j.totals[b] = total_of(j.entries + b * j.block, std::min(j.block, j.n - b * j.block), j.kind);
    }, &job);
    return total_of(job.totals, blocks, kind);
}

// Tables smaller than this (8 MB of doubles) mostly stay in the caches
// between two passes, where one fused pass saves too little to pay for its
// heavier work per entry; a test may choose another size.
constexpr size_t put_off_entries = size_t{1} << 20;
thread_local size_t t_put_off_entries = 0;

// While a thread collects within a subtree side by side with others, the
// scale of each message is kept in the slot of its sending clique (by
// index) instead of going into the tree's running constant, which the
// calling thread then takes in the order of the serial walk.
thread_local double* t_message_scales = nullptr;

// Takes the scale of a collected message into the tree's running constant.
BX_HOT_TEXT_CLANG
void take_message_scale(_bx_jt_structure* tree, double d) noexcept
{
    tree->running_normalization_constant *= d;
    tree->log_running_normalization_constant += std::log(d);
    tree->log_smallest_scale = std::min(tree->log_smallest_scale, std::log(d));
}

// The instances every propagation runs, with the hot text (GCC takes the
// section of a template's instance from an explicit instantiation only):
// double for sum messages, the number type for max messages.
template BX_HOT_TEXT BX_KERNEL void form_factor_range<double>(void*, size_t, size_t) noexcept;
template BX_HOT_TEXT bx_error_t form_factors<double>(_bx_domain_structure*, factor_job&, size_t) noexcept;
#if defined(BX_SINGLE_PRECISION) && BX_SINGLE_PRECISION
template BX_HOT_TEXT BX_KERNEL void form_factor_range<float>(void*, size_t, size_t) noexcept;
template BX_HOT_TEXT bx_error_t form_factors<float>(_bx_domain_structure*, factor_job&, size_t) noexcept;
#endif

}  // namespace

// ---------------------------------------------------------------------------
// Normalization constants

BX_HOT_TEXT
bx_error_t _bx_check_norm_factor(double c) noexcept
{
    if (c >= number_min && c < number_max) return _bx_set_error(bx_error_none);
    if (c < 0.0) return static_cast<bx_error_t>(_bx_error_code);  // the computation failed and said why
    if (c < number_min) return _bx_set_error(bx_error_inconsistency_or_underflow);
    return _bx_set_error(bx_error_overflow);  // at or above MAX, or NaN
}

BX_HOT_TEXT
double _bx_sound_constant(double product, double logarithm) noexcept
{
    // exp(logarithm) is within about |logarithm| x epsilon of the constant;
    // a product that lost digits to underflow differs from it by far more.
    constexpr double agreement = 1e-9;
    const double from_logarithm = std::exp(logarithm);
    if (std::isfinite(product) && product >= std::numeric_limits<double>::min() &&
        std::fabs(product - from_logarithm) <= agreement * from_logarithm)
        return product;
    return from_logarithm;
}

void _bx_normalize_with(_bx_table_structure* table, double c) noexcept
{
    const double factor = 1.0 / c;
    bx_number_t* data = table->data;
    const size_t n = table->size;
    for (size_t i = 0; i < n; ++i) data[i] = bx_number_t(data[i] * factor);
}

BX_HOT_TEXT
double _bx_normalization_constant(_bx_table_structure* table, int equilibrium, int mode, int restrict_) noexcept
{
    _bx_domain_structure* domain = table->domain;
    if (restrict_ && !domain->compressed) {
        node_t* no_nodes[] = {nullptr};
        _bx_table_structure* scalar =
            _bx_create_table(domain, no_nodes, bx_table_kind_probability, bx_table_role_temporary, 1);
        if (!scalar) return bx_mark_number;
        _bx_control_structure* control = _bx_create_control(table, nullptr, scalar, nullptr);
        if (!control) {
            _bx_free_table(scalar);
            return bx_mark_number;
        }
        bx_error_t result = _bx_marginalize(control, equilibrium, mode, restrict_);
        _bx_free_control(control);
        _bx_free_table(scalar);
        if (result) return bx_mark_number;
        if (equilibrium == bx_equilibrium_sum) return static_cast<const double*>(_bx_scratch(domain))[0];
        return static_cast<const bx_number_t*>(_bx_scratch(domain))[0];
    }
    if (table->size == 0) return 0.0;
    return total_of(table->data, table->size, equilibrium);
}

double _bx_normalize_table(_bx_table_structure* table, int equilibrium) noexcept
{
    const double c = _bx_normalization_constant(table, equilibrium, bx_evidence_mode_normal, 0);
    // Infinite or NaN entries (a fast-retraction root scaled by the
    // reciprocal of ever smaller constants) have no normalization: an
    // overflow, where the NaN would pass every other test unreported.
    if (std::isnan(c) || std::isinf(c)) {
        _bx_set_error(bx_error_overflow);
        return -1.0;
    }
    if (c >= number_min) {
        _bx_normalize_with(table, c);
        return c;
    }
    if (c >= 0.0) _bx_set_error(bx_error_normalization);
    return bx_mark_number;
}

BX_HOT_TEXT
bx_error_t _bx_table_normalize_possible_entries_with(_bx_table_structure* table, double c) noexcept
{
    node_t* no_nodes[] = {nullptr};
    _bx_table_structure* scalar =
        _bx_create_table(table->domain, no_nodes, bx_table_kind_probability, bx_table_role_temporary, 1);
    if (!scalar) return static_cast<bx_error_t>(_bx_error_code);
    scalar->data[0] = bx_number_t(1.0 / c);
    _bx_control_structure* control = _bx_create_control(table, nullptr, scalar, nullptr);
    if (!control) {
        _bx_free_table(scalar);
        return static_cast<bx_error_t>(_bx_error_code);
    }
    bx_error_t result = _bx_combine(control, /*simplify=*/1);
    _bx_free_control(control);
    _bx_free_table(scalar);
    return _bx_set_error(result);
}

// ---------------------------------------------------------------------------
// Products put off

namespace {

// Takes product i off the list, keeping the others' order.
_bx_owed_products::product take_product(_bx_owed_products* owed, size_t i) noexcept
{
    const _bx_owed_products::product taken = owed->products[i];
    std::copy(owed->products + i + 1, owed->products + owed->count, owed->products + i);
    --owed->count;
    return taken;
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_settle_products(_bx_owed_products* owed, const _bx_table_structure* table) noexcept
{
    if (!owed) return bx_error_none;
    for (size_t i = 0; i < owed->count;) {
        if (table && owed->products[i].control->big_probability != table) {
            ++i;
            continue;
        }
        const _bx_owed_products::product product = take_product(owed, i);
        if (bx_error_t result = _bx_multiply_by(product.control, product.factor)) return result;
    }
    return bx_error_none;
}

bx_error_t _bx_owe_product(_bx_owed_products* owed, _bx_control_structure* control, const bx_number_t* factor) noexcept
{
    if (owed->count == _bx_owed_products::capacity) {
        const _bx_owed_products::product oldest = take_product(owed, 0);
        if (bx_error_t result = _bx_multiply_by(oldest.control, oldest.factor)) return result;
    }
    owed->products[owed->count++] = {control, factor};
    return bx_error_none;
}

BX_HOT_TEXT
bx_error_t _bx_sum_marginalize_owing(_bx_owed_products* owed, _bx_control_structure* control, int restrict_) noexcept
{
    _bx_control_structure* controls[_bx_max_factors];
    const bx_number_t* factors[_bx_max_factors];
    size_t count = 0;
    const _bx_table_structure* big = control->big_probability;
    for (size_t i = 0; owed && i < owed->count;) {
        if (owed->products[i].control->big_probability != big) {
            ++i;
            continue;
        }
        const _bx_owed_products::product product = take_product(owed, i);
        if (count == _bx_max_factors) {
            // More than a pass takes: the oldest goes in now.
            if (bx_error_t result = _bx_multiply_by(controls[0], factors[0])) return result;
            std::copy(controls + 1, controls + count, controls);
            std::copy(factors + 1, factors + count, factors);
            --count;
        }
        controls[count] = product.control;
        factors[count++] = product.factor;
    }
    if (count == 0) return _bx_sum_marginalize(control, restrict_);
    return _bx_multiply_and_sum_marginalize(controls, factors, count, control, restrict_);
}

bool _bx_may_put_off(const _bx_control_structure* control) noexcept
{
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    const size_t smallest = t_put_off_entries ? t_put_off_entries : put_off_entries;
    return big && small && big->size >= smallest && !control->big_utility && !control->small_utility &&
           !control->compressed_map && big->continuous_count == 0 && small->continuous_count == 0 &&
           !bx::detail::in_share();
}

void bx::detail::put_off_from(size_t entries) noexcept { t_put_off_entries = entries; }

bool _bx_tree_may_put_off(const _bx_jt_structure* tree) noexcept
{
    for (node_t* const* node = tree->nodes; *node; ++node)
        if (_bx_is_continuous(*node)) return false;
    for (clique_t* const* clique = tree->cliques; *clique; ++clique)
        if ((*clique)->utility_table) return false;
    return true;
}

namespace {

// A buffer of the domain for a factor put off, of at least n entries, that
// no owed product uses; NULL when none can be had (the product is then not
// put off).
bx_number_t* factor_buffer(_bx_domain_structure* domain, const _bx_owed_products* owed, size_t n) noexcept
{
    static_assert(std::size(decltype(domain->factor_buffers){}) == _bx_owed_products::capacity);
    for (size_t b = 0; b < _bx_owed_products::capacity; ++b) {
        bx_number_t*& buffer = domain->factor_buffers[b];
        const bool in_use =
            buffer && std::any_of(owed->products, owed->products + owed->count,
                                  [&](const _bx_owed_products::product& p) { return p.factor == buffer; });
        if (in_use) continue;
        size_t& size = domain->factor_buffer_sizes[b];
        if (size >= n) return buffer;
        const int code = _bx_error_code;
        _bx_free(buffer);
        buffer = _bx_allocate_array<bx_number_t>(n);
        size = buffer ? n : 0;
        _bx_error_code = code;
        return buffer;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Absorption and the walks

BX_HOT_TEXT
double _bx_probability_of_evidence(const node_t* node) noexcept
{
    const bx_number_t* belief = node->belief_table->data;
    const bx_number_t* evidence = node->discrete.evidence_table->data;
    const ptrdiff_t state = node->discrete.propagated_state;
    if (state >= 0) return double(belief[state]) * evidence[state];
    const size_t n = node->discrete.number_of_states;
    double result = 0.0;
    const bool sum = node->junction_tree->equilibrium == bx_equilibrium_sum;
    for (size_t i = 0; i < n; ++i) {
        const double value = double(belief[i]) * evidence[i];
        result = sum ? result + value : (i == 0 || value > result ? value : result);
    }
    return result;
}

BX_HOT_TEXT
bx_error_t _bx_absorb(clique_t* source, clique_t* target, _bx_control_structure* source_control,
                      _bx_control_structure* target_control, int equilibrium, int mode, int collecting,
                      int restrict_, _bx_owed_products* owed) noexcept
{
    _bx_jt_structure* tree = tree_of(source);
    _bx_table_structure* separator = source_control->small_probability;
    _bx_table_structure* separator_utility = source_control->small_utility;
    const bool first = collecting && tree->equilibrium == bx_equilibrium_none;
    const bool sum = equilibrium == bx_equilibrium_sum;
    const bool fast_retraction = mode == bx_evidence_mode_fast_retraction;
    if (owed && !(sum && mode == bx_evidence_mode_normal && !source_control->big_utility)) {
        if (bx_error_t result = _bx_settle_products(owed)) return result;
        owed = nullptr;
    }

    if (collecting && !sum) {
        const _bx_table_structure* table = source->probability_table;
        if (bx_error_t result = _bx_check_norm_factor(total_of(table->data, table->size, bx_equilibrium_sum)))
            return result;
    }
    if (bx_error_t result = owed ? _bx_sum_marginalize_owing(owed, source_control, restrict_)
                                 : _bx_marginalize(source_control, equilibrium, mode, restrict_))
        return _bx_set_error(result);

    const size_t n = separator->size;
    const void* fresh = _bx_scratch(source->domain);
    // The expected utilities of the message are sums of probability times
    // utility over the source's configurations. While collecting, the
    // source's probabilities carry the scale of the findings; near the
    // largest double these sums overflow, and a message of infinities or
    // NaN would spoil every utility it reaches.
    if (separator_utility) {
        const double* utilities = static_cast<const double*>(fresh) + n;
        for (size_t i = 0; i < n; ++i)
            if (!std::isfinite(utilities[i])) return _bx_set_error(bx_error_overflow);
    }
    // The factor for the target: formed in the separator, which takes the
    // new marginal at the end; or, when its product is put off, in the
    // domain's factor buffer, where it waits for the target's next pass.
    bx_number_t* factor = nullptr;
    if (owed && _bx_may_put_off(target_control)) {
        if (owed->count == _bx_owed_products::capacity) {
            const _bx_owed_products::product oldest = take_product(owed, 0);
            if (bx_error_t result = _bx_multiply_by(oldest.control, oldest.factor)) return result;
        }
        factor = factor_buffer(source->domain, owed, n);
    }
    const bool put_off = factor != nullptr;
    if (!put_off) factor = separator->data;
    // The old utilities are needed for the difference; the buffer keeps the
    // new ones for the copy at the end.
    bx_number_t* old_utilities = nullptr;
    if (!first && separator_utility) {
        old_utilities = _bx_allocate_array<bx_number_t>(separator_utility->size);
        if (!old_utilities) return bx_error_no_memory;
        std::memcpy(old_utilities, separator_utility->data, separator_utility->size * sizeof(bx_number_t));
    }
    // The scale of a collected message: its sum when the tree was in sum
    // equilibrium, else (max, or none after a reset without calibration) its
    // largest entry. Any positive scale keeps the product of the scales and
    // the root constant equal to the normalization constant. It is checked
    // after the factors, whose errors come first.
    const int scale = tree->equilibrium == bx_equilibrium_sum ? bx_equilibrium_sum : bx_equilibrium_max;
    _bx_domain_structure* domain = source->domain;
    const double d = !collecting ? 1.0
                     : sum       ? message_total(domain, static_cast<const double*>(fresh), n, scale)
                                 : message_total(domain, static_cast<const bx_number_t*>(fresh), n, scale);
    factor_job job{factor,          separator->data,  fresh, !first,
                   fast_retraction, collecting != 0, d != 0.0 ? 1.0 / d : 0.0};
    bx_error_t result = sum ? form_factors<double>(domain, job, n) : form_factors<bx_number_t>(domain, job, n);
    if (!result && separator_utility) {
        _bx_copy_to_table_pair(nullptr, separator_utility, equilibrium);
        if (!first)
            for (size_t i = 0; i < separator_utility->size; ++i) separator_utility->data[i] -= old_utilities[i];
    }
    _bx_free(old_utilities);
    if (result) return result;

    if (collecting) {
        if (bx_error_t check = _bx_check_norm_factor(d)) return check;
        if (t_message_scales)
            t_message_scales[source->index] = d;
        else
            take_message_scale(tree, d);
        if (tree->equilibrium != bx_equilibrium_none) {
            source->conflict /= d;
            if (fast_retraction) {
                for (node_t** node = source->probability_table->nodes; *node; ++node) {
                    node_t* x = *node;
                    if (!_bx_is_discrete(x) || _bx_node_in_list(x, target->probability_table->nodes)) continue;
                    if (!_bx_node_evidence_is_propagated(x)) continue;
                    x->conflict_clique = source;
                    source->conflict *= _bx_probability_of_evidence(x);
                }
            }
            target->conflict *= source->conflict;
        }
    }
    if (put_off) {
        if (bx_error_t owing = _bx_owe_product(owed, target_control, factor)) return owing;
    } else {
        // What the target owes goes in first, in its order.
        if (bx_error_t settled = _bx_settle_products(owed, target->probability_table)) return settled;
        if (bx_error_t combined = _bx_combine(target_control, /*simplify=*/0)) return _bx_set_error(combined);
    }
    _bx_copy_to_table_pair(separator, separator_utility, equilibrium);
    return _bx_set_error(bx_error_none);
}

namespace {

// The walk of the marked cliques from k, never stepping back into `from`
// (reached through from_control): enter(clique, parent, parent's control)
// runs in pre-order and leave(...) in post-order; an unmarked clique is
// skipped with everything beyond it. Stops at the first failure.
template <class Enter, class Leave>
bx_error_t walk_marked(clique_t* k, clique_t* from, _bx_control_structure* from_control, Enter&& enter,
                       Leave&& leave) noexcept
{
    if (!k->mark) return bx_error_none;
    auto control_into = [from_control](link_t* link) { return link ? link->separator_control : from_control; };
    return bx::detail::walk_cliques(
        k, from, [](clique_t*, link_t* link) { return link->neighbor->mark != 0; },
        [&](clique_t* c, link_t* link) { return enter(c, c->walk_from, control_into(link)); },
        [&](clique_t* c, link_t* link) { return leave(c, c->walk_from, control_into(link)); });
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_collect_evidence(clique_t* k, clique_t* parent, _bx_control_structure* parent_control,
                                int equilibrium, int mode) noexcept
{
    if (!k->mark) return bx_error_none;
    // The products into a large clique are put off to the clique's own
    // message, which follows its last child's.
    _bx_owed_products owed;
    const bool put_off = !parent && equilibrium == bx_equilibrium_sum && mode == bx_evidence_mode_normal &&
                         _bx_tree_may_put_off(tree_of(k));
    // Absorbs c into its parent; `into` is the parent's link into c.
    auto up = [&](clique_t* c, link_t* into) -> bx_error_t {
        clique_t* p = c->walk_from;
        if (!p) return bx_error_none;
        link_t* link = bx::detail::link_to(c, p);
        if (BX_NEVER(!link)) return _bx_set_error(bx_error_error);
        return _bx_absorb(c, p, link->separator_control, into ? into->separator_control : parent_control,
                          equilibrium, mode, /*collecting=*/1, /*restrict_=*/1,
                          put_off && !bx::detail::in_share() ? &owed : nullptr);
    };
    auto marked = [](clique_t*, link_t* link) { return link->neighbor->mark != 0; };
    auto walk = [&]() -> bx_error_t {
        if (!parent) {
            bx::detail::subtree_tasks tasks(k, marked);
            if (tasks.count()) {
                double* scales = tasks.slots();
                _bx_jt_structure* tree = tree_of(k);
                return bx::detail::collect_side_by_side(
                    tasks, k, marked, up,
                    [scales](size_t, auto&& subtree) {
                        t_message_scales = scales;
                        const bx_error_t outcome = subtree();
                        t_message_scales = nullptr;
                        return outcome;
                    },
                    [&](size_t i) {
                        clique_t* const* below = tasks.below(i);
                        for (size_t j = 0; j < tasks.below_count(i); ++j)
                            take_message_scale(tree, scales[below[j]->index]);
                    });
            }
        }
        return bx::detail::walk_cliques(k, parent, marked, bx::detail::no_clique_visit{}, up);
    };
    // After a failure the tree is reset: a product still owed is dropped.
    if (const bx_error_t result = walk()) return result;
    return _bx_settle_products(&owed);
}

namespace {

// The continuous nodes of the clique's table whose belief control reads
// that table get their beliefs during the distribution.
bx_error_t update_continuous_beliefs(clique_t* k, int equilibrium, int mode, int restrict_) noexcept;

// The CG part of a clique kept aside while the distribution passes through
// it: the clique below its parent holds the density of its other nodes given
// the separator, and the message from above turns that into a joint density
// for its own children; afterwards the conditional form comes back. Saved
// parts nest like the walk, so they form a stack (newest first); each block
// holds the record, the CG data and the statuses.
struct saved_cg_part {
    clique_t* clique;
    saved_cg_part* below;
};

double* saved_numbers(saved_cg_part* part) noexcept { return reinterpret_cast<double*>(part + 1); }

// Whether the message from the parent brings a density: the separator has a
// continuous node that is a head in the parent's table.
bool brings_density(const _bx_control_structure* parent_control) noexcept
{
    const _bx_table_structure* separator = parent_control->small_probability;
    const _bx_table_structure* parent = parent_control->big_probability;
    for (size_t i = 0; i < separator->continuous_count; ++i) {
        const ptrdiff_t k = parent_control->continuous_map[i];
        if (k >= 0 && parent->cg_statuses[k] <= bx_cg_status_head) return true;
    }
    return false;
}

// Pushes a copy of the clique's CG part; when it cannot be allocated nothing
// is saved, and the complement restores the conditional form instead.
void save_cg_part(saved_cg_part*& stack, clique_t* k) noexcept
{
    const _bx_table_structure* table = k->probability_table;
    const size_t count = table->size * table->cg_width;
    const size_t bytes = _bx_size_add(sizeof(saved_cg_part),
                                      _bx_size_add(_bx_size_multiply(count, sizeof(double)), table->continuous_count));
    auto* part = static_cast<saved_cg_part*>(_bx_allocate(bytes));
    if (!part) return;
    part->clique = k;
    part->below = stack;
    std::memcpy(saved_numbers(part), table->cg_data, count * sizeof(double));
    std::memcpy(saved_numbers(part) + count, table->cg_statuses, table->continuous_count);
    stack = part;
}

void restore_cg_part(saved_cg_part*& stack) noexcept
{
    saved_cg_part* part = stack;
    _bx_table_structure* table = part->clique->probability_table;
    const size_t count = table->size * table->cg_width;
    std::memcpy(table->cg_data, saved_numbers(part), count * sizeof(double));
    std::memcpy(table->cg_statuses, saved_numbers(part) + count, table->continuous_count);
    stack = part->below;
    _bx_free(part);
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_distribute_evidence(clique_t* k, clique_t* parent, _bx_control_structure* parent_control,
                                   int equilibrium, int mode, int restrict_) noexcept
{
    if (!k->mark) return bx_error_none;
    if (!parent) {
        // Subtrees side by side (trees without continuous nodes only, so
        // there is no CG part to keep aside nor continuous belief to update).
        // A product into a large clique is put off to the clique's message
        // to its first child, the walk's next step.
        auto marked = [](clique_t*, link_t* link) { return link->neighbor->mark != 0; };
        _bx_owed_products owed;
        const bool put_off = equilibrium == bx_equilibrium_sum && mode == bx_evidence_mode_normal &&
                             _bx_tree_may_put_off(tree_of(k));
        auto down = [&](clique_t* c, link_t* into) -> bx_error_t {
            clique_t* p = c->walk_from;
            if (!p) return bx_error_none;
            link_t* link = bx::detail::link_to(c, p);
            if (BX_NEVER(!link || !into)) return _bx_set_error(bx_error_error);
            return _bx_absorb(p, c, into->separator_control, link->separator_control, equilibrium, mode,
                              /*collecting=*/0, restrict_, put_off && !bx::detail::in_share() ? &owed : nullptr);
        };
        bx::detail::subtree_tasks tasks(k, marked);
        bx_error_t result = bx_error_none;
        if (tasks.count())
            result = bx::detail::distribute_side_by_side(tasks, k, marked, down,
                                                         [&] { return _bx_settle_products(&owed); });
        else if (put_off)
            result = bx::detail::walk_cliques(k, nullptr, marked, down, bx::detail::no_clique_visit{});
        if (tasks.count() || put_off) return result ? result : _bx_settle_products(&owed);
    }
    saved_cg_part* saved = nullptr;
    auto enter = [&](clique_t* c, clique_t* p, _bx_control_structure* c_p) -> bx_error_t {
        if (p) {
            if (brings_density(c_p)) save_cg_part(saved, c);
            link_t* link = bx::detail::link_to(c, p);
            if (BX_NEVER(!link)) return _bx_set_error(bx_error_error);
            if (bx_error_t result = _bx_absorb(p, c, c_p, link->separator_control, equilibrium, mode,
                                               /*collecting=*/0, restrict_))
                return result;
        }
        return update_continuous_beliefs(c, equilibrium, mode, restrict_);
    };
    // Below the root each clique goes back to its conditional form with
    // respect to the separator toward its parent.
    auto leave = [&](clique_t* c, clique_t* p, _bx_control_structure* c_p) -> bx_error_t {
        if (saved && saved->clique == c) {
            restore_cg_part(saved);
            return bx_error_none;
        }
        if (!p || c_p->small_probability->continuous_count == 0) return bx_error_none;
        link_t* link = bx::detail::link_to(c, p);
        if (BX_NEVER(!link)) return _bx_set_error(bx_error_error);
        return _bx_cg_form_complement(link->separator_control);
    };
    bx_error_t result = walk_marked(k, parent, parent_control, enter, leave);
    while (saved) {
        saved_cg_part* part = saved;
        saved = part->below;
        _bx_free(part);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Beliefs and expected utilities

namespace {

BX_HOT_TEXT_CLANG
bx_error_t node_update_beliefs(node_t* node, int equilibrium, int mode, int restrict_) noexcept
{
    switch (node->category) {
    case bx_node_category_function:
    case bx_node_category_instance:
    case bx_node_category_error:
        return _bx_set_error(bx_error_none);
    case bx_node_category_utility: {
        _bx_table_structure* table = node->table;
        if (table->size == 1 && table->continuous_count == 0) {
            node->utility.expected_utility = table->data[0];
            return _bx_set_error(bx_error_none);
        }
        if (restrict_ && table->continuous_count == 0) {
            size_t index = 0;
            bool fixed = true;
            for (size_t i = 0; i < table->discrete_count && fixed; ++i) {
                const node_t* x = table->nodes[i];
                fixed = x->discrete.propagated_state >= 0;
                if (fixed) index = index * x->discrete.number_of_states + size_t(x->discrete.propagated_state);
            }
            if (fixed) {
                node->utility.expected_utility = table->data[index];
                return _bx_set_error(bx_error_none);
            }
        }
        if (bx_error_t result = _bx_sum_marginalize(node->table_control, restrict_)) return _bx_set_error(result);
        const double* probabilities = static_cast<const double*>(_bx_scratch(node->home));
        double expected = 0.0;
        for (size_t i = 0; i < table->size; ++i) expected += probabilities[i] * table->data[i];
        node->utility.expected_utility = bx_number_t(expected);
        return _bx_set_error(bx_error_none);
    }
    case bx_node_category_chance:
    case bx_node_category_decision:
        break;
    }
    if (_bx_is_discrete(node) && restrict_ && node->discrete.propagated_state >= 0 &&
        !node->expected_utility_table && mode == bx_evidence_mode_normal) {
        bx_number_t* belief = node->belief_table->data;
        for (size_t i = 0; i < node->belief_table->size; ++i) belief[i] = 0;
        belief[node->discrete.propagated_state] = 1;
        return _bx_set_error(bx_error_none);
    }
    if (bx_error_t result = _bx_marginalize(node->belief_control, equilibrium, mode, restrict_))
        return _bx_set_error(result);
    _bx_copy_to_table_pair(node->belief_table, node->expected_utility_table, equilibrium);
    if (mode == bx_evidence_mode_fast_retraction && _bx_normalize_table(node->belief_table, equilibrium) < 0.0)
        return static_cast<bx_error_t>(_bx_error_code);
    return _bx_set_error(bx_error_none);
}

bx_error_t update_continuous_beliefs(clique_t* k, int equilibrium, int mode, int restrict_) noexcept
{
    _bx_table_structure* table = k->probability_table;
    for (size_t i = table->discrete_count; table->nodes[i]; ++i) {
        node_t* node = table->nodes[i];
        if (node->belief_control && node->belief_control->big_probability == table)
            if (bx_error_t result = node_update_beliefs(node, equilibrium, mode, restrict_)) return result;
    }
    return bx_error_none;
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_update_beliefs(node_t* const* nodes, int equilibrium, int mode, int restrict_) noexcept
{
    for (node_t* const* node = nodes; *node; ++node) {
        node_t* x = *node;
        if (_bx_is_continuous(x) && x->belief_control &&
            x->belief_control->big_probability->role != bx_table_role_separator)
            continue;  // updated while the distribution passed its clique
        if (bx_error_t result = node_update_beliefs(x, equilibrium, mode, restrict_)) return result;
    }
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
bx_error_t _bx_update_utilities(_bx_jt_structure* tree, int restrict_) noexcept
{
    _bx_domain_structure* domain = tree->domain;
    if (domain->utility_count == 0) return _bx_set_error(bx_error_none);
    for (node_t* node = domain->first_node; node; node = node->next)
        if (is_utility(node) && node->table_control)
            if (bx_error_t result = node_update_beliefs(node, bx_equilibrium_sum, bx_evidence_mode_normal, restrict_))
                return result;
    return _bx_set_error(bx_error_none);
}
