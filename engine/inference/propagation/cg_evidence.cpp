// cg_evidence.cpp: values entered for continuous nodes become part of a
// junction tree's tables. Between propagations the root's table holds a
// joint CG density without tails and every other clique's table the
// conditional density of its nodes outside the separator toward the root
// given that separator, so each continuous node is a head in exactly one
// clique. An observed node is pushed from there toward the root (as a table
// over the separator and the node, multiplied into each parent that lacks
// it) until it stands in a table without tails; its density at the value is
// taken there as a factor of the normalization constant, that clique is
// marked for the collect, and in every table that holds the node the value
// is substituted, so that afterwards no table depends on it.
//
// The walks are iterative. The cliques that hold a node form a subtree whose
// top is the clique where the node is a head, so an incorporation walks only
// that subtree (substituting the value where the node is a tail) and the
// path from its top toward the root that the pushed table takes; the
// pre-order of the entry is listed first, and each clique's way toward the
// root is kept in its walk_value while the entry runs.
#include "inference/propagation/propagation.h"

#include "inference/forest/clique_walk.h"

#include <cfloat>
#include <cmath>

namespace {

using bx::detail::control_toward;
using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;
using node_t = _bx_node_structure;

constexpr double inverse_sqrt_two_pi = 0.3989422804014327;   // 1 / sqrt(2 pi)
constexpr double log_sqrt_two_pi = 0.9189385332046728;       // ln sqrt(2 pi)

bool is_head(signed char status) noexcept { return status <= bx_cg_status_head; }

size_t count_tails(const _bx_table_structure* table) noexcept
{
    size_t count = 0;
    for (size_t i = 0; i < table->continuous_count; ++i) count += table->cg_statuses[i] == bx_cg_status_tail;
    return count;
}

// The position of the node among the table's continuous nodes, or -1.
ptrdiff_t continuous_position(const _bx_table_structure* table, const node_t* node) noexcept
{
    return _bx_node_index(node, table->nodes + table->discrete_count);
}

// The density of the value taken as a factor: every weight p_j becomes
// p_j N(y; mu_j, v_j) / max_j(...) and the factor is the maximum, so that
// nothing underflows; log_factor receives its logarithm. bx_mark_number
// with the code set on zero_variance or low_density.
double take_density(_bx_table_structure* table, size_t k, double y, double* log_factor) noexcept
{
    const size_t mean_offset = _bx_cg_own_offset(k), variance_offset = _bx_cg_pair_offset(k, k);
    double m = -DBL_MAX;
    for (size_t j = 0; j < table->size; ++j) {
        const double* row = table->cg_data + j * table->cg_width;
        const double mean = row[mean_offset], variance = row[variance_offset];
        const double p = static_cast<double>(table->data[j]);
        if (variance > 0) {
            if (p > 0) {
                const double deviation = y - mean;
                const double l = std::log(p) - 0.5 * (deviation * deviation / variance + std::log(variance));
                if (l > m) m = l;
            }
        } else if (std::fabs(mean - y) <= 1e-10 * std::fabs(y)) {
            // A point mass at the value: its density is not a number.
            _bx_set_error(bx_error_zero_variance);
            return bx_mark_number;
        }
    }
    if (m < -DBL_MAX / 2) {
        _bx_set_error(bx_error_low_density);
        return bx_mark_number;
    }
    for (size_t j = 0; j < table->size; ++j) {
        const double p = static_cast<double>(table->data[j]);
        if (!(p > 0)) continue;
        const double* row = table->cg_data + j * table->cg_width;
        const double mean = row[mean_offset], variance = row[variance_offset];
        if (variance > 0) {
            const double deviation = y - mean;
            table->data[j] =
                static_cast<bx_number_t>(p * std::exp(-0.5 * deviation * deviation / variance - m) / std::sqrt(variance));
        } else {
            table->data[j] = 0;
        }
    }
    if (log_factor) *log_factor = m - log_sqrt_two_pi;
    return std::exp(m) * inverse_sqrt_two_pi;
}

// Multiplies the factor into the tree's running constant and its logarithm.
void take_factor(_bx_jt_structure* tree, double factor, double log_factor) noexcept
{
    tree->running_normalization_constant *= factor;
    tree->log_running_normalization_constant += log_factor;
}

// Instantiates the node at position k of a clique's table (or of the
// product standing for it), where the node is a head. With tails, the
// node's density given the separator toward the root (`upward`) goes on in
// *pushed; without, its density is taken as a factor and the clique marked.
bx_error_t instantiate_or_push(clique_t* clique, _bx_table_structure* table, size_t k, node_t* x,
                               _bx_control_structure* upward, _bx_table_structure** pushed) noexcept
{
    const bool tails = count_tails(table) != 0;
    if (tails) {
        if (BX_NEVER(!upward)) return _bx_set_error(bx_error_error);  // the root's table has no tails
        *pushed = _bx_cg_create_marginal(x, table, upward);
        if (!*pushed) return static_cast<bx_error_t>(_bx_error_code);
    } else {
        clique->mark = 1;
    }
    double log_factor = 0.0;
    const double factor = _bx_cg_instantiate_table(table, k, x->continuous.entered_value, /*density=*/!tails,
                                                   &log_factor);
    if (factor < 0.0) {
        const bx_error_t result = static_cast<bx_error_t>(_bx_error_code);
        _bx_free_table(*pushed);
        *pushed = nullptr;
        return _bx_set_error(result);
    }
    take_factor(clique->junction_tree, factor, log_factor);
    return bx_error_none;
}

// Copies the product back into the clique's table: the discrete entries,
// the statuses of the table's continuous nodes and their numbers (the
// leading numbers of each product row).
void copy_product_back(_bx_table_structure* table, const _bx_table_structure* product) noexcept
{
    for (size_t c = 0; c < table->size; ++c) table->data[c] = product->data[c];
    for (size_t i = 0; i < table->continuous_count; ++i) table->cg_statuses[i] = product->cg_statuses[i];
    for (size_t c = 0; c < table->size; ++c)
        for (size_t n = 0; n < table->cg_width; ++n)
            table->cg_data[c * table->cg_width + n] = product->cg_data[c * product->cg_width + n];
}

// Substitutes the value of x in every clique beyond `head` (seen from
// `up`) whose table holds x. Those cliques form a subtree below the one
// clique where x is a head, and x is a tail (or absent) in each of them.
bx_error_t instantiate_below(clique_t* head, clique_t* up, node_t* x) noexcept
{
    auto holds_x = [x](clique_t*, link_t* link) {
        return continuous_position(link->neighbor->probability_table, x) >= 0;
    };
    auto substitute = [x](clique_t* clique, link_t* link) -> bx_error_t {
        if (!link) return bx_error_none;  // the head clique itself
        _bx_table_structure* table = clique->probability_table;
        const size_t k = static_cast<size_t>(continuous_position(table, x));
        if (BX_NEVER(is_head(table->cg_statuses[k]))) return _bx_set_error(bx_error_error);  // one head per node
        if (table->cg_statuses[k] == bx_cg_status_tail &&
            _bx_cg_instantiate_table(table, k, x->continuous.entered_value, /*density=*/0, nullptr) < 0.0)
            return static_cast<bx_error_t>(_bx_error_code);
        return bx_error_none;
    };
    return bx::detail::walk_cliques(head, up, holds_x, substitute, bx::detail::no_clique_visit{});
}

// Incorporates the value of x, a head in the clique `head`; every clique's
// walk_value is its neighbour toward the root (NULL at the root). The value
// is substituted where x is a tail; from the head clique, x's density given
// the separator travels toward the root, multiplied into each clique on the
// way (none of which holds x), until a table without tails takes its
// density as a factor.
bx_error_t cg_incorporate_evidence(clique_t* head, node_t* x) noexcept
{
    if (bx_error_t result = instantiate_below(head, head->walk_value, x)) return result;
    _bx_table_structure* table = head->probability_table;
    _bx_table_structure* pushed = nullptr;
    const size_t k = static_cast<size_t>(continuous_position(table, x));
    if (bx_error_t result =
            instantiate_or_push(head, table, k, x, control_toward(head, head->walk_value), &pushed))
        return result;
    for (clique_t *below = head, *current = head->walk_value; pushed; below = current, current = current->walk_value) {
        if (BX_NEVER(!current || continuous_position(current->probability_table, x) >= 0)) {
            _bx_free_table(pushed);
            return _bx_set_error(bx_error_error);  // nothing travels beyond the root or into a holder of x
        }
        _bx_table_structure* product =
            _bx_cg_create_product(x, current->probability_table, pushed, control_toward(current, below));
        _bx_free_table(pushed);
        pushed = nullptr;
        if (!product) return static_cast<bx_error_t>(_bx_error_code);
        bx_error_t result = instantiate_or_push(current, product, product->continuous_count - 1, x,
                                                control_toward(current, current->walk_value), &pushed);
        if (!result) copy_product_back(current->probability_table, product);
        _bx_free_table(product);
        if (result) return result;
    }
    return _bx_set_error(bx_error_none);
}

}  // namespace

bx_error_t cg_enter_evidence(clique_t* clique, clique_t* from) noexcept
{
    _bx_jt_structure* tree = clique->junction_tree;
    size_t capacity = 0;
    while (tree->cliques[capacity]) ++capacity;
    auto* order = _bx_allocate_array<clique_t*>(capacity);
    if (!order) return bx_error_no_memory;
    // The cliques to visit, in pre-order; then each clique's way toward the
    // tree's root, kept in its walk_value while the entry runs.
    size_t count = 0;
    bx::detail::walk_cliques(clique, from, bx::detail::every_clique_link{},
                             [&](clique_t* c, link_t*) { order[count++] = c; }, bx::detail::no_clique_visit{});
    bx::detail::walk_cliques(tree->root, nullptr, bx::detail::every_clique_link{},
                             [](clique_t* c, link_t* link) { c->walk_value = link ? c->walk_from : nullptr; },
                             bx::detail::no_clique_visit{});
    bx_error_t result = bx_error_none;
    for (size_t c = 0; c < count && !result; ++c) {
        const _bx_table_structure* table = order[c]->probability_table;
        for (size_t i = 0; i < table->continuous_count && !result; ++i) {
            node_t* x = table->nodes[table->discrete_count + i];
            if (!is_head(table->cg_statuses[i]) || !x->continuous.entered) continue;
            result = cg_incorporate_evidence(order[c], x);
            if (result) break;
            x->continuous.propagated = 1;
            x->continuous.propagated_value = x->continuous.entered_value;
        }
    }
    _bx_free(order);
    return result ? result : _bx_set_error(bx_error_none);
}

_bx_table_structure* _bx_cg_create_marginal(node_t* node, _bx_table_structure* table,
                                            _bx_control_structure* control) noexcept
{
    _bx_table_structure* marginal = _bx_clone_table(control->small_probability);
    if (!marginal) return nullptr;
    bx_error_t result = _bx_table_add_node(marginal, node);
    if (!result)
        result = _bx_marginalize_tables_using_control(table, marginal, control, bx_equilibrium_sum,
                                                      bx_evidence_mode_normal, /*restrict_=*/0);
    if (result) {
        _bx_free_table(marginal);
        _bx_set_error(result);
        return nullptr;
    }
    for (size_t c = 0; c < marginal->size; ++c) marginal->data[c] = 1;
    return marginal;
}

_bx_table_structure* _bx_cg_create_product(node_t* node, _bx_table_structure* table, _bx_table_structure* pushed,
                                           _bx_control_structure* control) noexcept
{
    _bx_table_structure* product = _bx_clone_table(table);
    if (!product) return nullptr;
    bx_error_t result = _bx_table_add_node(product, node);
    if (!result) result = _bx_combine_tables_using_control(product, pushed, control);
    if (result) {
        _bx_free_table(product);
        _bx_set_error(result);
        return nullptr;
    }
    return product;
}

double _bx_cg_instantiate_table(_bx_table_structure* table, size_t k, double value, int density,
                                double* log_factor) noexcept
{
    double factor = 1.0;
    if (log_factor) *log_factor = 0.0;
    if (is_head(table->cg_statuses[k])) {
        if (density) {
            factor = take_density(table, k, value, log_factor);
            if (factor < 0.0) return bx_mark_number;
        }
        if (_bx_table_complement(table, k)) return bx_mark_number;
    }
    // The value substituted into every head's mean; the coefficients go.
    for (size_t c = 0; c < table->size; ++c) {
        double* row = table->cg_data + c * table->cg_width;
        for (size_t i = 0; i < table->continuous_count; ++i) {
            if (!is_head(table->cg_statuses[i])) continue;
            double& coefficient = row[_bx_cg_pair_offset(i, k)];
            row[_bx_cg_own_offset(i)] += value * coefficient;
            coefficient = 0.0;
        }
    }
    table->cg_statuses[k] = static_cast<signed char>(bx_cg_status_absent);
    _bx_error_code = bx_error_none;
    return factor;
}
