// adaptation.cpp: sequential adaptation. The evidence propagated in a
// compiled domain is taken as one new case, and every discrete chance node
// with an experience table updates the distributions of the parent
// configurations the case may belong to, and their experience counts: a
// Bayesian update of the Dirichlet distribution of each such configuration,
// whose result is approximated by a Dirichlet again by matching moments.
#include "learning/learning.h"

#include "inference/inference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// 1 - x for a probability x: by subtraction while x is at most 0.5, where it
// loses nothing that matters; above that by the sum of the other terms,
// which the caller computes.
template <class Rest>
double complement(double x, Rest&& sum_of_the_rest) noexcept
{
    return x <= 0.5 ? 1.0 - x : sum_of_the_rest();
}

// The sum of the n values except the k-th.
double sum_except(const double* values, size_t n, size_t k) noexcept
{
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (i != k) sum += values[i];
    return sum;
}

// The update of one row for a node with n states: row holds the entries of
// the parent configuration, *experience its count, q its fading factor; p
// the joint posterior of the configuration with each state of the node, w =
// P(configuration | evidence) and z = 1 - w. old is scratch for n doubles.
// The entries are those that the last propagation checked (finite, in
// [0, 1]) and the count is finite, so the new entries are finite; a new
// count that the number type cannot hold (a count near its largest, or a
// quotient of two sums that underflowed) is not stored, and the count keeps
// its value, as it does when the denominator is 0. Nothing here can fail.
void adapt(bx_number_t* row, bx_number_t* experience, double q, const double* p, size_t n, double w, double z,
           double* old) noexcept
{
    for (size_t k = 0; k < n; ++k) old[k] = double(row[k]);
    const double e = (w * q + z) * double(*experience);  // the faded experience
    const double g = e + 1.0;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double h = old[k];
        const double l = z * h + p[k];
        const double updated = (e * h + l) / g;
        row[k] = bx_number_t(updated);
        const double t = complement(h, [&] { return sum_except(old, n, k); });
        // 1 - l = (w - p(k)) + z (1 - h); w - p(k) is the other states' share.
        const double u = complement(l, [&] {
            const double rest = w - p[k];
            return (p[k] <= rest ? rest : sum_except(p, n, k)) + z * t;
        });
        const double v = complement(updated, [&] { return (u + e * t) / g; });
        s1 += h * u;
        s2 += updated * t;
        s3 += l * u;
        s4 += updated * v;
    }
    const double denominator = s3 / g + s4;
    if (denominator > 0) {
        // Not negative, so finite when it is at most the largest number.
        const auto count = bx_number_t(e * (s1 / g + s2) / denominator);
        if (count <= std::numeric_limits<bx_number_t>::max()) *experience = count;
    }
}

// The rows that a call changed in the nodes it adapted before its last
// candidate node, with their old entries and experience counts, so that a
// failure in a later node (its marginalization, or memory) can put them
// back. The last candidate keeps nothing: once its marginal is made,
// nothing can fail. The rows live in the domain's buffer, which grows as
// needed and is kept from call to call: no allocation once it has grown.
// Per node a header (the node, the number of its rows), then per row its
// index, its old experience count and its old entries; a slot is a double,
// and the node and the indexes are copied into slots byte for byte.
class kept_rows {
public:
    explicit kept_rows(_bx_domain_structure* domain) noexcept : domain_(domain) {}

    // Starts the rows of a node. 0 or no_memory.
    bx_error_t begin_node(_bx_node_structure* node) noexcept
    {
        if (bx_error_t result = reserve(2)) return result;
        node_ = used_;
        put(domain_->adaptation_rows + used_, node);
        put(domain_->adaptation_rows + used_ + 1, size_t(0));
        used_ += 2;
        return bx_error_none;
    }

    // Keeps row j of the current node (n entries) and its count before they
    // change. 0 or no_memory (the row is then not kept, and not changed).
    bx_error_t keep(size_t j, const bx_number_t* row, size_t n, bx_number_t experience) noexcept
    {
        if (bx_error_t result = reserve(_bx_size_add(2, n))) return result;
        double* slot = domain_->adaptation_rows + used_;
        put(slot, j);
        slot[1] = double(experience);
        for (size_t k = 0; k < n; ++k) slot[2 + k] = double(row[k]);
        used_ += 2 + n;
        double* header = domain_->adaptation_rows + node_;
        put(header + 1, take<size_t>(header + 1) + 1);
        return bx_error_none;
    }

    // Puts every kept row back.
    void restore() const noexcept
    {
        visit([](_bx_node_structure* node, size_t rows, const double* slot) {
            const size_t n = node->discrete.number_of_states;
            for (size_t r = 0; r < rows; ++r, slot += 2 + n) {
                const size_t j = take<size_t>(slot);
                bx_number_t* row = node->table->data + j * n;
                for (size_t k = 0; k < n; ++k) row[k] = bx_number_t(slot[2 + k]);
                node->experience_table->data[j] = bx_number_t(slot[1]);
            }
        });
    }

    // Marks the tables of the nodes with rows kept for the next propagation.
    void touch_tables() const noexcept
    {
        visit([](_bx_node_structure* node, size_t rows, const double*) {
            if (rows) _bx_node_touch_table(node);
        });
    }

private:
    template <class T>
    static void put(double* slot, T value) noexcept
    {
        static_assert(sizeof(T) <= sizeof(double));
        std::memcpy(slot, &value, sizeof value);
    }
    template <class T>
    static T take(const double* slot) noexcept
    {
        T value;
        std::memcpy(&value, slot, sizeof value);
        return value;
    }

    // Calls each(node, rows, first row's slot) for every node begun.
    template <class Each>
    void visit(Each&& each) const noexcept
    {
        const double* slot = domain_->adaptation_rows;
        for (const double* end = slot + used_; slot < end;) {
            auto* node = take<_bx_node_structure*>(slot);
            const size_t rows = take<size_t>(slot + 1);
            each(node, rows, slot + 2);
            slot += 2 + rows * (2 + node->discrete.number_of_states);
        }
    }

    bx_error_t reserve(size_t more) noexcept
    {
        const size_t needed = _bx_size_add(used_, more);
        if (needed <= domain_->adaptation_rows_capacity) return bx_error_none;
        const size_t capacity = std::max(needed, _bx_size_multiply(2, domain_->adaptation_rows_capacity));
        auto* rows = _bx_allocate_array<double>(capacity);
        if (!rows) return _bx_set_error(bx_error_no_memory);
        if (used_) std::memcpy(rows, domain_->adaptation_rows, used_ * sizeof(double));
        _bx_free(domain_->adaptation_rows);
        domain_->adaptation_rows = rows;
        domain_->adaptation_rows_capacity = capacity;
        return bx_error_none;
    }

    _bx_domain_structure* domain_;
    size_t used_ = 0;  // doubles of the buffer this call filled
    size_t node_ = 0;  // where the current node's header starts
};

// A configuration may be adapted when it has experience and its fading
// factor lies in (0, 1].
bool may_adapt(double experience, double fading) noexcept
{
    return experience > 0 && fading > 0 && fading <= 1;
}

double fading_factor(const _bx_node_structure* node, size_t j) noexcept
{
    return node->fading_table ? double(node->fading_table->data[j]) : 1.0;
}

// Whether some entry is +infinity: the largest entry (NaN passed over),
// taken over a vector's width of entries at a time.
bool holds_infinity(const bx_number_t* data, size_t n) noexcept
{
    using vector = bx_number_t __attribute__((vector_size(16)));
    constexpr size_t width = sizeof(vector) / sizeof(bx_number_t);
    vector largest{};
    size_t i = 0;
    for (; i + width <= n; i += width) {
        vector v;
        std::memcpy(&v, data + i, sizeof v);
        largest = v > largest ? v : largest;
    }
    bx_number_t result = 0;
    for (size_t k = 0; k < width; ++k) result = largest[k] > result ? largest[k] : result;
    for (; i < n; ++i) result = data[i] > result ? data[i] : result;
    return result == std::numeric_limits<bx_number_t>::infinity();
}

// Whether some configuration that may be adapted has an infinite
// experience count, which would make its row NaN.
bool has_infinite_count(const _bx_node_structure* node) noexcept
{
    const _bx_table_structure* experience = node->experience_table;
    if (!holds_infinity(experience->data, experience->size)) return false;
    constexpr auto infinity = std::numeric_limits<bx_number_t>::infinity();
    for (size_t j = 0; j < experience->size; ++j)
        if (experience->data[j] == infinity && may_adapt(double(infinity), fading_factor(node, j))) return true;
    return false;
}

// Adapts row j after keeping it, where keep is set. 0 or no_memory (the row
// is then unchanged).
template <bool Keep>
bx_error_t adapt_row(kept_rows& kept, _bx_node_structure* node, size_t j, double q, const double* p, double w,
                     double z, double* old) noexcept
{
    const size_t n = node->discrete.number_of_states;
    bx_number_t* row = node->table->data + j * n;
    bx_number_t* experience = node->experience_table->data + j;
    if constexpr (Keep) {
        if (bx_error_t result = kept.keep(j, row, n, *experience)) return result;
    }
    adapt(row, experience, q, p, n, w, z, old);
    return bx_error_none;
}

// Every discrete parent has a propagated state: the one configuration j
// they form is certain, and the node's beliefs are its posterior.
template <bool Keep>
bx_error_t adapt_certain_configuration(kept_rows& kept, _bx_node_structure* node,
                                       _bx_node_structure* const* parents, size_t parent_count,
                                       bool& changed) noexcept
{
    const _bx_table_structure* experience = node->experience_table;
    size_t j = 0;
    for (size_t i = 0; i < parent_count; ++i)
        j = j * parents[i]->discrete.number_of_states + size_t(parents[i]->discrete.propagated_state);
    if (!may_adapt(double(experience->data[j]), fading_factor(node, j))) return bx_error_none;

    const size_t n = node->discrete.number_of_states;
    _bx_domain_structure* domain = node->home;
    if (bx_error_t result = _bx_reserve_scratch(domain, _bx_size_multiply(2, n))) return result;
    double* p = static_cast<double*>(domain->scratch);
    const bx_number_t* beliefs = node->belief_table->data;
    for (size_t k = 0; k < n; ++k) p[k] = double(beliefs[k]);
    if (bx_error_t result = adapt_row<Keep>(kept, node, j, fading_factor(node, j), p, 1.0, 0.0, p + n))
        return result;
    changed = true;
    return bx_error_none;
}

// Some parent is uncertain: the family marginal P(parents, node | evidence)
// from the node's clique gives the posterior of every configuration.
template <bool Keep>
bx_error_t adapt_uncertain_configurations(kept_rows& kept, _bx_node_structure* node, bool& changed) noexcept
{
    _bx_table_structure* table = node->table;
    const size_t n = node->discrete.number_of_states;
    _bx_domain_structure* domain = node->home;
    if (bx_error_t result = _bx_reserve_scratch(domain, _bx_size_add(table->size, n))) return result;
    if (bx_error_t result = _bx_sum_marginalize(node->table_control, /*restrict_=*/1)) return result;
    double* marginal = static_cast<double*>(domain->scratch);
    double* old = marginal + table->size;
    _bx_clear_impossible_entries(table, marginal);

    const bx_number_t* experience = node->experience_table->data;
    const size_t configurations = table->size / n;
    for (size_t j = 0; j < configurations; ++j) {
        const double q = fading_factor(node, j);
        if (!may_adapt(double(experience[j]), q)) continue;
        const double* p = marginal + j * n;
        double w = 0.0;
        for (size_t k = 0; k < n; ++k) w += p[k];
        if (!(w > 0)) continue;
        const double z = complement(w, [&] {
            double rest = 0.0;
            for (size_t i = 0; i < table->size; ++i)
                if (i / n != j) rest += marginal[i];
            return rest;
        });
        if (bx_error_t result = adapt_row<Keep>(kept, node, j, q, p, w, z, old)) return result;
        changed = true;
    }
    return bx_error_none;
}

// Adapts a node, keeping its rows before they change where keep is set.
// 0, or the code of a failed marginalization or allocation (the rows the
// node changed are then kept, for the caller to put back).
bx_error_t adapt_node(kept_rows& kept, _bx_node_structure* node, bool keep, bool& changed) noexcept
{
    const _bx_table_structure* table = node->table;
    _bx_node_structure* const* parents = table->nodes;
    const size_t parent_count = table->discrete_count - 1;
    bool certain = true;
    for (size_t i = 0; i < parent_count && certain; ++i) certain = parents[i]->discrete.propagated_state >= 0;
    if (keep) {
        if (bx_error_t result = kept.begin_node(node)) return result;
        return certain ? adapt_certain_configuration<true>(kept, node, parents, parent_count, changed)
                       : adapt_uncertain_configurations<true>(kept, node, changed);
    }
    return certain ? adapt_certain_configuration<false>(kept, node, parents, parent_count, changed)
                   : adapt_uncertain_configurations<false>(kept, node, changed);
}

bool is_candidate(const _bx_node_structure* node) noexcept
{
    return node->category == bx_node_category_chance && _bx_is_discrete(node) && node->experience_table;
}

// The node's table and its experience and fading tables range over the
// same parents, in order.
bool is_consistent(const _bx_node_structure* node) noexcept
{
    const _bx_table_structure* table = node->table;
    if (!table || !table->data || table->discrete_count == 0 || !node->table_control) return false;
    const size_t parent_count = table->discrete_count - 1;
    for (const _bx_table_structure* companion : {node->experience_table, node->fading_table})
        if (companion && (companion->size * node->discrete.number_of_states != table->size ||
                          companion->discrete_count != parent_count))
            return false;
    return true;
}

// Checks every candidate node before the first change (an infinite
// experience count fails the call at once), then adapts them in node
// order. A failure after that (a marginalization, or memory) puts back the
// rows of the nodes before it, which were kept as they changed; the last
// candidate keeps none, as nothing fails after its marginal is made. The
// changed nodes' tables are touched once the call succeeds.
bx_error_t adapt_domain(_bx_domain_structure* domain) noexcept
{
    if (!domain->compiled) return bx_error_not_compiled;
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (tree->tables_to_propagate || tree->equilibrium != bx_equilibrium_sum ||
            tree->evidence_mode != bx_evidence_mode_normal)
            return bx_error_usage;
    _bx_node_structure* last = nullptr;
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (!is_candidate(node)) continue;
        if (BX_NEVER(!is_consistent(node))) return _bx_set_error(bx_error_error);
        if (has_infinite_count(node)) return _bx_set_error(bx_error_overflow);
        last = node;
    }
    kept_rows kept(domain);
    bool last_changed = false;
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (!is_candidate(node)) continue;
        bool changed = false;
        if (bx_error_t result = adapt_node(kept, node, node != last, changed)) {
            kept.restore();
            return result;
        }
        if (node == last) last_changed = changed;
    }
    kept.touch_tables();
    if (last_changed) _bx_node_touch_table(last);
    return bx_error_none;
}

}  // namespace

bx_error_t _bx_reserve_scratch(_bx_domain_structure* domain, size_t n) noexcept
{
    const size_t byte_count = _bx_size_multiply(sizeof(double), n);
    if (domain->scratch && domain->scratch_size >= byte_count) return bx_error_none;
    _bx_free(domain->scratch);
    domain->scratch = _bx_allocate(byte_count);
    domain->scratch_size = domain->scratch ? byte_count : 0;
    return domain->scratch ? bx_error_none : _bx_set_error(bx_error_no_memory);
}

void _bx_clear_impossible_entries(const _bx_table_structure* table, double* marginal) noexcept
{
    size_t stride = 1;
    for (size_t i = table->discrete_count; i-- > 0;) {
        const _bx_node_structure* member = table->nodes[i];
        const size_t states = member->discrete.number_of_states;
        const ptrdiff_t fixed = member->discrete.propagated_state;
        if (fixed >= 0)
            for (size_t index = 0; index < table->size; ++index)
                if ((index / stride) % states != size_t(fixed)) marginal[index] = 0.0;
        stride *= states;
    }
}

BX_API bx_status_t bx_domain_adapt(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    return bx::detail::call_status([&] { return adapt_domain(domain); });
}
