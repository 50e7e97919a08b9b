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
    if (denominator > 0) *experience = bx_number_t(e * (s1 / g + s2) / denominator);
}

// The rows an adaptation call changed, with their entries and experience
// counts as they were, so that a call that fails leaves every table as it
// found it; the changed nodes' tables are touched only once the call
// succeeds.
class row_backup {
public:
    // Keeps the n entries of a row of the node's table and its experience
    // count before they change. 0 or no_memory.
    bx_error_t keep(_bx_node_structure* node, bx_number_t* row, size_t n, bx_number_t* experience) noexcept
    {
        return bx::detail::guard([&] {
            const size_t first = entries_.size();
            entries_.insert(entries_.end(), row, row + n);  // first: a row is kept only with its entries
            rows_.push_back({node, row, experience, *experience, first, n});
            return bx_error_none;
        });
    }

    void restore() noexcept
    {
        for (const kept_row& k : rows_) {
            std::copy_n(entries_.data() + k.first, k.n, k.row);
            *k.experience = k.old_experience;
        }
    }

    void touch_tables() noexcept
    {
        for (const kept_row& k : rows_) _bx_node_touch_table(k.node);
    }

private:
    struct kept_row {
        _bx_node_structure* node;      // the node whose table holds the row
        bx_number_t* row;              // the row in the node's table
        bx_number_t* experience;       // its count in the experience table
        bx_number_t old_experience;    // the count before the call
        size_t first;                  // where the old entries start in entries_
        size_t n;                      // the number of entries (the node's states)
    };
    bx::detail::engine_vector<kept_row> rows_;
    bx::detail::engine_vector<bx_number_t> entries_;
};

// Adapts one row after keeping it; overflow when the new entries or count
// would not be finite (an experience count near the number type's largest,
// or an infinite one that a caller wrote into the table). 0, or the code
// (the caller then puts back every kept row).
bx_error_t adapt_kept_row(row_backup& backup, _bx_node_structure* node, bx_number_t* row, bx_number_t* experience,
                          double q, const double* p, size_t n, double w, double z, double* old) noexcept
{
    if (bx_error_t result = backup.keep(node, row, n, experience)) return result;
    adapt(row, experience, q, p, n, w, z, old);
    const bool finite =
        std::isfinite(*experience) && std::all_of(row, row + n, [](bx_number_t x) { return std::isfinite(x); });
    return finite ? bx_error_none : _bx_set_error(bx_error_overflow);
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

// Every discrete parent has a propagated state: the one configuration j
// they form is certain, and the node's beliefs are its posterior.
bx_error_t adapt_certain_configuration(row_backup& backup, _bx_node_structure* node,
                                       _bx_node_structure* const* parents, size_t parent_count) noexcept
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
    return adapt_kept_row(backup, node, node->table->data + j * n, experience->data + j, fading_factor(node, j), p,
                          n, 1.0, 0.0, p + n);
}

// Some parent is uncertain: the family marginal P(parents, node | evidence)
// from the node's clique gives the posterior of every configuration.
bx_error_t adapt_uncertain_configurations(row_backup& backup, _bx_node_structure* node) noexcept
{
    _bx_table_structure* table = node->table;
    const size_t n = node->discrete.number_of_states;
    _bx_domain_structure* domain = node->home;
    if (bx_error_t result = _bx_reserve_scratch(domain, _bx_size_add(table->size, n))) return result;
    if (bx_error_t result = _bx_sum_marginalize(node->table_control, /*restrict_=*/1)) return result;
    double* marginal = static_cast<double*>(domain->scratch);
    double* old = marginal + table->size;
    _bx_clear_impossible_entries(table, marginal);

    bx_number_t* experience = node->experience_table->data;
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
        if (bx_error_t result = adapt_kept_row(backup, node, table->data + j * n, experience + j, q, p, n, w, z, old))
            return result;
    }
    return bx_error_none;
}

bx_error_t adapt_node(row_backup& backup, _bx_node_structure* node) noexcept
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
    return certain ? adapt_certain_configuration(backup, node, parents, parent_count)
                   : adapt_uncertain_configurations(backup, node);
}

bx_error_t adapt_domain(_bx_domain_structure* domain) noexcept
{
    if (!domain->compiled) return bx_error_not_compiled;
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (tree->tables_to_propagate || tree->equilibrium != bx_equilibrium_sum ||
            tree->evidence_mode != bx_evidence_mode_normal)
            return bx_error_usage;
    row_backup backup;
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (node->category != bx_node_category_chance || !_bx_is_discrete(node) || !node->experience_table) continue;
        if (bx_error_t result = adapt_node(backup, node)) {
            backup.restore();
            return result;
        }
    }
    backup.touch_tables();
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
