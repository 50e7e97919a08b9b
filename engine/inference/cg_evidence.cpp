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
// Both walks are iterative. The pre-order of the entry is listed first,
// because every incorporation walks the whole tree with the cliques' walk
// fields; a pushed table only ever travels from the one clique where its
// node is a head toward the root, so one table is in flight at a time.
#include "inference/inference.h"

#include <cfloat>
#include <cmath>

namespace {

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

link_t* link_to(clique_t* k, const clique_t* to) noexcept
{
    for (link_t* link = k->neighbors; link; link = link->next)
        if (link->neighbor == to) return link;
    return nullptr;
}

// The density of the value taken as a factor: every weight p_j becomes
// p_j N(y; mu_j, v_j) / max_j(...) and the factor is the maximum, so that
// nothing underflows; log_factor receives its logarithm. -1.0 with the code
// set on zero_variance or low_density.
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
            return -1.0;
        }
    }
    if (m < -DBL_MAX / 2) {
        _bx_set_error(bx_error_low_density);
        return -1.0;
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

// Releases the pushed table in flight, if any.
struct pushed_table {
    _bx_table_structure* table = nullptr;
    clique_t* holder = nullptr;                       // the clique it was handed to
    _bx_control_structure* downward = nullptr;        // the holder's control toward the sender's separator
    bool sent = false;                                // just handed up by the clique the walk leaves
    ~pushed_table() { _bx_free_table(table); }
    void release() noexcept
    {
        _bx_free_table(table);
        table = nullptr;
        holder = nullptr;
    }
};

// Multiplies the factor into the tree's running constant and its logarithm.
void take_factor(_bx_jt_structure* tree, double factor, double log_factor) noexcept
{
    tree->running_normalization_constant *= factor;
    tree->log_running_normalization_constant += log_factor;
}

// Instantiates the node at position k of the table, taking its density
// (and marking the clique) when the table has no tails, or pushing its
// marginal given the separator upward (into *pushed) when it has.
bx_error_t instantiate_or_push(clique_t* k_clique, _bx_table_structure* table, size_t k, node_t* x,
                               _bx_control_structure* upward, _bx_table_structure** pushed) noexcept
{
    const bool tails = count_tails(table) != 0;
    if (tails) {
        if (BX_NEVER(!upward)) return _bx_set_error(bx_error_error);  // the root's table has no tails
        *pushed = _bx_cg_create_marginal(x, table, upward);
        if (!*pushed) return static_cast<bx_error_t>(_bx_error_code);
    } else {
        k_clique->mark = 1;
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
    take_factor(k_clique->junction_tree, factor, log_factor);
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

// One clique of the incorporation of x, after its subtree: `from` is the
// neighbour toward the root (NULL at the root). Takes over the pushed table
// handed to this clique, and may hand a new one upward.
bx_error_t incorporate_at(clique_t* k, clique_t* from, node_t* x, pushed_table& in_flight) noexcept
{
    _bx_control_structure* upward = nullptr;
    if (from) {
        link_t* link = link_to(k, from);
        if (BX_NEVER(!link)) return _bx_set_error(bx_error_error);
        upward = link->separator_control;
    }
    _bx_table_structure* received = in_flight.holder == k ? in_flight.table : nullptr;
    _bx_control_structure* downward = in_flight.downward;
    if (received) {
        in_flight.table = nullptr;
        in_flight.holder = nullptr;
    }
    _bx_table_structure* table = k->probability_table;
    const ptrdiff_t position = continuous_position(table, x);
    if (position >= 0) {
        if (BX_NEVER(received)) {  // a node is a head in one clique only
            _bx_free_table(received);
            return _bx_set_error(bx_error_error);
        }
        const size_t kx = static_cast<size_t>(position);
        const signed char status = table->cg_statuses[kx];
        if (status == bx_cg_status_absent) return bx_error_none;
        if (!is_head(status)) {
            const double factor =
                _bx_cg_instantiate_table(table, kx, x->continuous.entered_value, /*density=*/0, nullptr);
            return factor < 0.0 ? static_cast<bx_error_t>(_bx_error_code) : bx_error_none;
        }
        _bx_table_structure* pushed = nullptr;
        if (bx_error_t result = instantiate_or_push(k, table, kx, x, upward, &pushed)) return result;
        in_flight.table = pushed;
        in_flight.holder = pushed ? from : nullptr;
        in_flight.sent = pushed != nullptr;
        return bx_error_none;
    }
    if (!received) return bx_error_none;
    // Not held here: multiply the pushed table in and go on with the product.
    _bx_table_structure* product = _bx_cg_create_product(x, table, received, downward);
    _bx_free_table(received);
    if (!product) return static_cast<bx_error_t>(_bx_error_code);
    _bx_table_structure* pushed = nullptr;
    bx_error_t result = instantiate_or_push(k, product, product->continuous_count - 1, x, upward, &pushed);
    if (!result) copy_product_back(table, product);
    _bx_free_table(product);
    if (result) return result;
    in_flight.table = pushed;
    in_flight.holder = pushed ? from : nullptr;
    in_flight.sent = pushed != nullptr;
    return bx_error_none;
}

// Incorporates the value of x: a post-order walk over the whole tree from
// the root, children before their parent, iteratively.
bx_error_t cg_incorporate_evidence(clique_t* root, node_t* x) noexcept
{
    pushed_table in_flight;
    root->walk_from = nullptr;
    root->walk_next = root->neighbors;
    for (clique_t* current = root;;) {
        link_t* link = current->walk_next;
        while (link && link->neighbor == current->walk_from) link = link->next;
        current->walk_next = link;
        if (link) {
            clique_t* child = link->neighbor;
            child->walk_from = current;
            child->walk_next = child->neighbors;
            current = child;
            continue;
        }
        clique_t* parent = current->walk_from;
        if (bx_error_t result = incorporate_at(current, parent, x, in_flight)) return result;
        if (current == root) break;
        // A table pushed by this child reaches the parent through the
        // parent's link into it.
        if (in_flight.sent) {
            in_flight.downward = parent->walk_next->separator_control;
            in_flight.sent = false;
        }
        parent->walk_next = parent->walk_next->next;
        current = parent;
    }
    if (BX_NEVER(in_flight.table)) return _bx_set_error(bx_error_error);  // nothing is pushed beyond the root
    return _bx_set_error(bx_error_none);
}

// The cliques in pre-order from k, never stepping into `from`; returns
// their number. The array has room for every clique of the tree.
size_t list_pre_order(clique_t* k, clique_t* from, clique_t** order) noexcept
{
    size_t count = 0;
    order[count++] = k;
    k->walk_from = from;
    k->walk_next = k->neighbors;
    for (clique_t* current = k;;) {
        link_t* link = current->walk_next;
        while (link && link->neighbor == current->walk_from) link = link->next;
        current->walk_next = link ? link->next : nullptr;
        if (link) {
            clique_t* child = link->neighbor;
            order[count++] = child;
            child->walk_from = current;
            child->walk_next = child->neighbors;
            current = child;
        } else if (current == k) {
            return count;
        } else {
            current = current->walk_from;
        }
    }
}

}  // namespace

bx_error_t cg_enter_evidence(clique_t* clique, clique_t* from) noexcept
{
    _bx_jt_structure* tree = clique->junction_tree;
    size_t capacity = 0;
    while (tree->cliques[capacity]) ++capacity;
    auto* order = _bx_allocate_array<clique_t*>(capacity);
    if (!order) return bx_error_no_memory;
    const size_t count = list_pre_order(clique, from, order);
    bx_error_t result = bx_error_none;
    for (size_t c = 0; c < count && !result; ++c) {
        const _bx_table_structure* table = order[c]->probability_table;
        for (size_t i = 0; i < table->continuous_count && !result; ++i) {
            node_t* x = table->nodes[table->discrete_count + i];
            if (!is_head(table->cg_statuses[i]) || !x->continuous.entered) continue;
            result = cg_incorporate_evidence(tree->root, x);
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
            if (factor < 0.0) return -1.0;
        }
        if (_bx_table_complement(table, k)) return -1.0;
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
