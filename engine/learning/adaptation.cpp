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
// the parent configuration, *experience its count, q its fading factor;
// posterior holds the joint posterior of the configuration with each state
// of the node, and on return the row's old entries (as doubles, which hold
// either number type exactly), so that the caller can put them back; w =
// P(configuration | evidence) and z = 1 - w; p is scratch for n doubles.
// Whether the new entries and count are finite: an experience count near
// the number type's largest, or an infinite one that a caller wrote into
// the table, leaves an infinity or NaN.
bool adapt(bx_number_t* row, bx_number_t* experience, double q, double* posterior, size_t n, double w, double z,
           double* p) noexcept
{
    for (size_t k = 0; k < n; ++k) {
        p[k] = posterior[k];
        posterior[k] = double(row[k]);
    }
    const double* old = posterior;
    double total = 0.0;  // of the new entries: finite when every one is
    const double e = (w * q + z) * double(*experience);  // the faded experience
    const double g = e + 1.0;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double h = old[k];
        const double l = z * h + p[k];
        const double updated = (e * h + l) / g;
        row[k] = bx_number_t(updated);
        total += double(row[k]);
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
    if (denominator > 0) *experience = bx_number_t(e * (s1 / g + s2) / denominator);
    return std::isfinite(total + double(*experience));
}

// Writes back a row's old entries (kept as doubles, which hold either
// number type exactly) and its old experience count.
void put_back(bx_number_t* row, bx_number_t* experience, const double* old, size_t n,
              bx_number_t old_experience) noexcept
{
    for (size_t k = 0; k < n; ++k) row[k] = bx_number_t(old[k]);
    *experience = old_experience;
}

// The rows that a call changed in the nodes it adapted before its last
// candidate node, with their old entries and experience counts, so that a
// failure in a later node can put them back; the last candidate keeps its
// own in the scratch buffer while it runs, and once it is done nothing can
// fail. The rows live in the domain's buffer, which grows as needed and is
// kept from call to call: no allocation once it has grown. Per node a
// header (the node, the number of its rows), then per row its index, its
// old experience count and its old entries; a slot is a double, and the
// node and the indexes are copied into slots byte for byte.
class kept_rows {
public:
    explicit kept_rows(_bx_domain_structure* domain) noexcept : domain_(domain) {}

    // Keeps the changed rows of a node with n states: rows of them, each
    // index j of [begin, end) with changed(j) true, with its old experience
    // count old_count(j) and its old entries old_entries(j). 0 or no_memory
    // (nothing kept before is lost).
    template <class Changed, class OldCount, class OldEntries>
    bx_error_t keep(_bx_node_structure* node, size_t n, size_t rows, size_t begin, size_t end, Changed&& changed,
                    OldCount&& old_count, OldEntries&& old_entries) noexcept
    {
        const size_t more = _bx_size_add(2, _bx_size_multiply(rows, _bx_size_add(2, n)));
        if (bx_error_t result = reserve(more)) return result;
        double* slot = domain_->adaptation_rows + used_;
        put(slot++, node);
        put(slot++, rows);
        for (size_t j = begin; j < end; ++j) {
            if (!changed(j)) continue;
            put(slot++, j);
            *slot++ = double(old_count(j));
            slot = std::copy_n(old_entries(j), n, slot);
        }
        used_ += more;
        return bx_error_none;
    }

    // Puts every kept row back.
    void restore() const noexcept
    {
        visit([](_bx_node_structure* node, size_t rows, const double* slot) {
            const size_t n = node->discrete.number_of_states;
            for (size_t r = 0; r < rows; ++r, slot += 2 + n) {
                const size_t j = take<size_t>(slot);
                put_back(node->table->data + j * n, node->experience_table->data + j, slot + 2, n,
                         bx_number_t(slot[1]));
            }
        });
    }

    // Marks the tables of the nodes kept for the next propagation.
    void touch_tables() const noexcept
    {
        visit([](_bx_node_structure* node, size_t, const double*) { _bx_node_touch_table(node); });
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

    // Calls each(node, rows, first row's slot) for every node kept.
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

// Every discrete parent has a propagated state: the one configuration j
// they form is certain, and the node's beliefs are its posterior. With
// keep set, a changed row is kept for the rest of the call.
bx_error_t adapt_certain_configuration(_bx_node_structure* node, _bx_node_structure* const* parents,
                                       size_t parent_count, kept_rows& kept, bool keep, bool& changed) noexcept
{
    const _bx_table_structure* experience_table = node->experience_table;
    size_t j = 0;
    for (size_t i = 0; i < parent_count; ++i)
        j = j * parents[i]->discrete.number_of_states + size_t(parents[i]->discrete.propagated_state);
    if (!may_adapt(double(experience_table->data[j]), fading_factor(node, j))) return bx_error_none;

    const size_t n = node->discrete.number_of_states;
    _bx_domain_structure* domain = node->home;
    if (bx_error_t result = _bx_reserve_scratch(domain, _bx_size_multiply(2, n))) return result;
    double* old = static_cast<double*>(domain->scratch);  // the beliefs, then the row's old entries
    const bx_number_t* beliefs = node->belief_table->data;
    for (size_t k = 0; k < n; ++k) old[k] = double(beliefs[k]);
    bx_number_t* row = node->table->data + j * n;
    bx_number_t* experience = experience_table->data + j;
    const bx_number_t old_experience = *experience;
    bx_error_t result = adapt(row, experience, fading_factor(node, j), old, n, 1.0, 0.0, old + n)
                            ? bx_error_none
                            : _bx_set_error(bx_error_overflow);
    if (!result && keep)
        result = kept.keep(
            node, n, 1, j, j + 1, [](size_t) { return true; }, [&](size_t) { return old_experience; },
            [&](size_t) { return old; });
    if (result) {
        put_back(row, experience, old, n, old_experience);
        return result;
    }
    changed = true;
    return bx_error_none;
}

// Some parent is uncertain: the family marginal P(parents, node | evidence)
// from the node's clique gives the posterior of every configuration. Each
// row is adapted in place; the marginal's row, which is read no more, then
// holds its old entries, and a count per configuration its old experience
// count, so that a row whose result is not finite puts the node back as it
// was. With keep set, the changed rows are kept for the rest of the call.
bx_error_t adapt_uncertain_configurations(_bx_node_structure* node, kept_rows& kept, bool keep,
                                          bool& changed) noexcept
{
    _bx_table_structure* table = node->table;
    const size_t n = node->discrete.number_of_states;
    const size_t size = table->size, configurations = size / n;
    _bx_domain_structure* domain = node->home;
    // The marginal, the n doubles adapt() works with, and the old counts.
    constexpr size_t counts_per_double = sizeof(double) / sizeof(bx_number_t);
    const size_t length =
        _bx_size_add(_bx_size_add(size, n), configurations / counts_per_double + configurations % counts_per_double);
    if (bx_error_t result = _bx_reserve_scratch(domain, length)) return result;
    if (bx_error_t result = _bx_sum_marginalize(node->table_control, /*restrict_=*/1)) return result;
    double* marginal = static_cast<double*>(domain->scratch);
    double* work = marginal + size;
    auto* old_counts = reinterpret_cast<bx_number_t*>(work + n);  // NaN: the row is not changed
    _bx_clear_impossible_entries(table, marginal);

    bx_number_t* experience = node->experience_table->data;
    bx_number_t* data = table->data;
    const auto row_changed = [&](size_t j) { return !std::isnan(old_counts[j]); };
    const auto put_back_rows = [&](size_t end) {
        for (size_t j = 0; j < end; ++j)
            if (row_changed(j)) put_back(data + j * n, experience + j, marginal + j * n, n, old_counts[j]);
    };
    double before = 0.0;  // the sum of the marginal's entries of the rows before j, in index order
    size_t rows = 0;
    for (size_t j = 0; j < configurations; ++j) {
        double* p = marginal + j * n;
        const double q = fading_factor(node, j);
        const double prefix = before;
        double w = 0.0;
        for (size_t k = 0; k < n; ++k) {
            w += p[k];
            before += p[k];
        }
        if (!may_adapt(double(experience[j]), q) || !(w > 0)) {
            old_counts[j] = std::numeric_limits<bx_number_t>::quiet_NaN();
            continue;
        }
        // Above 0.5, 1 - w is the sum of the other configurations' entries
        // in index order: those of the rows before j, summed while their
        // entries were still there, then those of the rows after it.
        const double z = complement(w, [&] {
            double rest = prefix;
            for (size_t i = (j + 1) * n; i < size; ++i) rest += marginal[i];
            return rest;
        });
        old_counts[j] = experience[j];
        ++rows;
        if (!adapt(data + j * n, experience + j, q, p, n, w, z, work)) {
            put_back_rows(j + 1);
            return _bx_set_error(bx_error_overflow);
        }
    }
    if (rows && keep)
        if (bx_error_t result = kept.keep(
                node, n, rows, 0, configurations, row_changed, [&](size_t j) { return old_counts[j]; },
                [&](size_t j) { return marginal + j * n; })) {
            put_back_rows(configurations);
            return result;
        }
    changed = rows != 0;
    return bx_error_none;
}

bx_error_t adapt_node(_bx_node_structure* node, kept_rows& kept, bool keep, bool& changed) noexcept
{
    const _bx_table_structure* table = node->table;
    if (BX_NEVER(!table || !table->data || table->discrete_count == 0 || !node->table_control))
        return _bx_set_error(bx_error_error);
    _bx_node_structure* const* parents = table->nodes;
    const size_t parent_count = table->discrete_count - 1;
    // The experience and fading tables range over the same parents, in order.
    for (const _bx_table_structure* companion : {node->experience_table, node->fading_table})
        if (BX_NEVER(companion && (companion->size * node->discrete.number_of_states != table->size ||
                                   companion->discrete_count != parent_count)))
            return _bx_set_error(bx_error_error);
    bool certain = true;
    for (size_t i = 0; i < parent_count && certain; ++i) certain = parents[i]->discrete.propagated_state >= 0;
    return certain ? adapt_certain_configuration(node, parents, parent_count, kept, keep, changed)
                   : adapt_uncertain_configurations(node, kept, keep, changed);
}

bool is_candidate(const _bx_node_structure* node) noexcept
{
    return node->category == bx_node_category_chance && _bx_is_discrete(node) && node->experience_table;
}

// Adapts every candidate node in node order. A failure puts back what the
// nodes before it changed: the failing node puts back its own rows, and
// the rows of the earlier ones are kept as the call goes, except those of
// the last candidate, after which nothing can fail. The changed nodes'
// tables are touched once the call succeeds.
bx_error_t adapt_domain(_bx_domain_structure* domain) noexcept
{
    if (!domain->compiled) return bx_error_not_compiled;
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (tree->tables_to_propagate || tree->equilibrium != bx_equilibrium_sum ||
            tree->evidence_mode != bx_evidence_mode_normal)
            return bx_error_usage;
    _bx_node_structure* last = nullptr;
    for (_bx_node_structure* node = domain->first_node; node; node = node->next)
        if (is_candidate(node)) last = node;
    kept_rows kept(domain);
    bool last_changed = false;
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (!is_candidate(node)) continue;
        bool changed = false;
        if (bx_error_t result = adapt_node(node, kept, node != last, changed)) {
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
