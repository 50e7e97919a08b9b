// adaptation.cpp: sequential adaptation. The evidence propagated in a
// compiled domain is taken as one new case, and every discrete chance node
// with an experience table updates the distributions of the parent
// configurations the case may belong to, and their experience counts: a
// Bayesian update of the Dirichlet distribution of each such configuration,
// whose result is approximated by a Dirichlet again by matching moments.
#include "learning/learning.h"

#include "inference/inference.h"

#include <algorithm>
#include <cassert>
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

// Every discrete parent has a propagated state: the one configuration j
// they form is certain, and the node's beliefs are its posterior. The
// scratch holds what scratch_length() asks for.
bool adapt_certain_configuration(_bx_node_structure* node) noexcept
{
    const _bx_table_structure* table = node->table;
    _bx_node_structure* const* parents = table->nodes;
    size_t j = 0;
    for (size_t i = 0; i + 1 < table->discrete_count; ++i)
        j = j * parents[i]->discrete.number_of_states + size_t(parents[i]->discrete.propagated_state);
    if (!may_adapt(double(node->experience_table->data[j]), fading_factor(node, j))) return false;

    const size_t n = node->discrete.number_of_states;
    double* p = static_cast<double*>(node->home->scratch);
    const bx_number_t* beliefs = node->belief_table->data;
    for (size_t k = 0; k < n; ++k) p[k] = double(beliefs[k]);
    adapt(table->data + j * n, node->experience_table->data + j, fading_factor(node, j), p, n, 1.0, 0.0, p + n);
    return true;
}

// Some parent is uncertain: the family marginal P(parents, node | evidence)
// from the node's clique gives the posterior of every configuration. The
// scratch holds what scratch_length() asks for, so the marginalization
// cannot fail (above concurrency level 1 too: where its threads cannot be
// had, the calling thread does the work).
bool adapt_uncertain_configurations(_bx_node_structure* node) noexcept
{
    _bx_table_structure* table = node->table;
    const size_t n = node->discrete.number_of_states;
    if (BX_NEVER(_bx_sum_marginalize(node->table_control, /*restrict_=*/1) != bx_error_none)) return false;
    double* marginal = static_cast<double*>(node->home->scratch);
    double* old = marginal + table->size;
    _bx_clear_impossible_entries(table, marginal);

    bx_number_t* experience = node->experience_table->data;
    const size_t configurations = table->size / n;
    bool changed = false;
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
        adapt(table->data + j * n, experience + j, q, p, n, w, z, old);
        changed = true;
    }
    return changed;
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

// Whether every discrete parent has a propagated state, so that the one
// configuration they form is certain.
bool parents_are_certain(const _bx_node_structure* node) noexcept
{
    const _bx_table_structure* table = node->table;
    for (size_t i = 0; i + 1 < table->discrete_count; ++i)
        if (table->nodes[i]->discrete.propagated_state < 0) return false;
    return true;
}

// The doubles of scratch that adapting the node takes: its beliefs or its
// family marginal, and a row.
size_t scratch_length(const _bx_node_structure* node) noexcept
{
    const size_t n = node->discrete.number_of_states;
    return _bx_size_add(parents_are_certain(node) ? n : node->table->size, n);
}

// Checks every candidate node before the first change (an infinite
// experience count fails the call at once) and reserves the scratch that
// the largest of them takes. After that nothing can fail, so a failed call
// has changed no table, in whatever order the nodes come and at every
// concurrency level, without keeping a copy of any row; each node is
// adapted in node order and its table touched when it changed.
bx_error_t adapt_domain(_bx_domain_structure* domain) noexcept
{
    if (!domain->compiled) return bx_error_not_compiled;
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (tree->tables_to_propagate || tree->equilibrium != bx_equilibrium_sum ||
            tree->evidence_mode != bx_evidence_mode_normal)
            return bx_error_usage;
    size_t scratch = 0;
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (!is_candidate(node)) continue;
        if (BX_NEVER(!is_consistent(node))) return _bx_set_error(bx_error_error);
        if (has_infinite_count(node)) return _bx_set_error(bx_error_overflow);
        scratch = std::max(scratch, scratch_length(node));
    }
    if (scratch == 0) return bx_error_none;  // no candidate
    if (bx_error_t result = _bx_reserve_scratch(domain, scratch)) return result;

    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (!is_candidate(node)) continue;
        const bool changed =
            parents_are_certain(node) ? adapt_certain_configuration(node) : adapt_uncertain_configurations(node);
        if (changed) _bx_node_touch_table(node);
    }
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
