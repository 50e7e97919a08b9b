// distribution.cpp: tables made for the caller from a propagated junction
// tree: the distribution of a continuous node as a mixture of normal
// distributions over the configurations of discrete nodes, the density of
// such a one-node mixture at a value, and the joint distribution of any list
// of nodes of one tree. The results are unlinked from the domain's table list
// and belong to the caller (bx_table_delete); no clique, separator or belief
// table changes.
//
// Every marginal taken here fixes a summed node that has a propagated state
// at that state (restrict 1). The walks over cliques go through the clique
// walker (clique_walk.h), so a tree of any depth is walked without recursion.
#include "inference/analysis/analysis.h"

#include "inference/forest/clique_walk.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

using bx::detail::control_toward;
using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;
using node_t = _bx_node_structure;
using table_t = _bx_table_structure;

using bx::detail::every_clique_link;
using bx::detail::no_clique_visit;
using bx::detail::walk_cliques;

constexpr double inverse_sqrt_two_pi = 0.3989422804014327;  // 1 / sqrt(2 pi)
// A mean this close to the value (relative to the mean) puts the value on
// the point mass of a zero-variance configuration: 450 x 2^-52, held in
// single precision like the other tolerances of the CG algebra.
constexpr double point_mass_tolerance = static_cast<double>(9.992007221626409e-14f);

bool has_tail(const table_t* table) noexcept
{
    for (size_t i = 0; i < table->continuous_count; ++i)
        if (table->cg_statuses[i] == bx_cg_status_tail) return true;
    return false;
}

bool has_continuous_head(const table_t* table) noexcept
{
    for (size_t i = 0; i < table->continuous_count; ++i)
        if (table->cg_statuses[i] <= bx_cg_status_head) return true;
    return false;
}

bool holds(const clique_t* clique, const node_t* node) noexcept
{
    return _bx_node_in_list(node, clique->probability_table->nodes);
}

// Frees a chain of unlinked tables joined through their next fields.
void free_chain(table_t* chain) noexcept
{
    while (chain) {
        table_t* next = chain->next;
        chain->next = nullptr;
        _bx_free_table(chain);
        chain = next;
    }
}

// Hands a table to the caller: out of the domain's list, with the given role.
table_t* hand_out(table_t* table, bx_table_role_t role) noexcept
{
    _bx_unlink_table(table);
    table->role = role;
    _bx_error_code = bx_error_none;
    return table;
}

// ---------------------------------------------------------------------------
// Distribution of a continuous node

// The distribution of x as the mean-and-variance marginal of the first table without
// tails on the way from the clique where x is a head toward the root; x is
// carried there as a pushed table (its density given the separator toward
// the root), multiplied into a copy of each clique's table on the way. The
// first clique in pre-order from the root that holds x is the one where it
// is a head (the cliques that hold x form a subtree whose top is nearest the
// root), and the search leaves each clique's walk_from pointing toward the
// root. NULL with the code on failure.
table_t* collect_distribution(_bx_jt_structure* tree, node_t* x) noexcept
{
    clique_t* clique = walk_cliques(
        tree->root, nullptr, every_clique_link{},
        [x](clique_t* c, link_t*) { return holds(c, x) ? c : nullptr; }, no_clique_visit{});
    if (BX_NEVER(!clique)) return _bx_fail(bx_error_error, nullptr);  // every node is in its tree
    table_t* product = nullptr;  // the copy of the current clique's table with x pushed into it
    for (;;) {
        table_t* table = product ? product : clique->probability_table;
        if (!has_tail(table)) {
            table_t* result = _bx_mean_and_variance_marginal(table, x);
            _bx_free_table(product);
            return result;
        }
        clique_t* up = clique->walk_from;
        if (BX_NEVER(!up)) {  // the root's table has no tails
            _bx_free_table(product);
            return _bx_fail(bx_error_error, nullptr);
        }
        table_t* pushed = _bx_cg_create_marginal(x, table, control_toward(clique, up));
        _bx_free_table(product);
        if (!pushed) return nullptr;
        product = _bx_cg_create_product(x, up->probability_table, pushed, control_toward(up, clique));
        _bx_free_table(pushed);
        if (!product) return nullptr;
        clique = up;
    }
}

// Keeps of the distribution of x only the nodes d-connected to x given the
// tree's propagated evidence: the other discrete nodes do not change x's
// components, so summing them out loses nothing. Never fails: when the
// marking or the marginal cannot be made, the whole table is kept and the
// error code is 0. Returns the table to hand out (the old one freed when
// replaced). Every node mark of the domain is 0 afterwards: the marking
// marks the tree's nodes alone.
table_t* reduce_to_d_connected_nodes(_bx_jt_structure* tree, node_t* x, table_t* table, bool* reduced) noexcept
{
    node_t* sources[] = {x, nullptr};
    if (_bx_mark_d_connected_nodes_for_inference(tree, sources)) {
        _bx_jt_unmark_nodes(tree);
        _bx_error_code = bx_error_none;
        return table;
    }
    size_t kept_count = 0, length = 0;
    for (node_t** node = table->nodes; *node; ++node, ++length) kept_count += (*node)->mark != 0;
    if (kept_count < length) {
        auto* kept = _bx_allocate_array<node_t*>(kept_count + 1);
        table_t* smaller = nullptr;
        if (kept) {
            size_t k = 0;
            for (node_t** node = table->nodes; *node; ++node)
                if ((*node)->mark != 0) kept[k++] = *node;
            kept[k] = nullptr;
            smaller = _bx_table_get_marginal(table, kept, bx_equilibrium_sum, bx_evidence_mode_normal,
                                             /*restrict_=*/1);
            _bx_free(kept);
        }
        if (smaller) {
            _bx_free_table(table);
            table = smaller;
            *reduced = true;
        }
    }
    _bx_jt_unmark_nodes(tree);
    _bx_error_code = bx_error_none;
    return table;
}

// ---------------------------------------------------------------------------
// Joint marginals: the collection

// The joint potential of the listed nodes over the marked cliques, collected
// toward a clique as the product of clique marginals divided by separator
// marginals. Each clique's collected tables wait in a chain (joined through
// their next fields, free while the tables are unlinked) kept per clique
// index until the clique is left by the walk.
class joint_collection {
public:
    joint_collection(_bx_jt_structure* tree, node_t* const* nodes) noexcept
        : nodes_(nodes), equilibrium_(tree->equilibrium), mode_(tree->evidence_mode),
          clique_count_(tree->domain->clique_count)
    {
    }
    joint_collection(const joint_collection&) = delete;
    joint_collection& operator=(const joint_collection&) = delete;
    ~joint_collection()
    {
        if (!chains_) return;
        for (size_t i = 0; i <= clique_count_; ++i) free_chain(chains_[i]);
        _bx_free(chains_);
    }

    // The joint over the marked cliques, collected toward root; the nodes of
    // root_separator (the separator above root, or NULL) are kept in it.
    // NULL with the code on failure.
    table_t* collect(clique_t* root, table_t* root_separator) noexcept
    {
        chains_ = _bx_allocate_zeroed<table_t*>(clique_count_ + 1);
        if (!chains_) return nullptr;
        table_t* result = nullptr;
        const bx_error_t status = walk_cliques(
            root, nullptr, [](clique_t*, link_t* link) { return link->neighbor->mark != 0; }, no_clique_visit{},
            [&](clique_t* clique, link_t* link) -> bx_error_t {
                table_t* separator = link ? link->separator_control->small_probability : root_separator;
                table_t* potential = clique_potential(clique, separator);
                if (potential && link) potential = message(potential, separator);
                if (!potential) return failure();
                if (!link) {
                    result = potential;
                } else {
                    table_t*& chain = chains_[clique->walk_from->index];
                    potential->next = chain;
                    chain = potential;
                }
                return bx_error_none;
            });
        if (status) return _bx_fail(status, nullptr);
        return result;
    }

private:
    static bx_error_t failure() noexcept
    {
        const bx_error_t code = static_cast<bx_error_t>(_bx_error_code);
        return BX_NEVER(code == bx_error_none) ? _bx_set_error(bx_error_error) : code;
    }

    bool in_chain(const node_t* node, const table_t* chain) const noexcept
    {
        for (; chain; chain = chain->next)
            if (_bx_node_in_list(node, chain->nodes)) return true;
        return false;
    }

    // Takes out of the chain, and returns, its first table whose nodes the
    // table holds; NULL if none.
    static table_t* take_contained_table(const table_t* table, table_t** chain) noexcept
    {
        for (table_t** link = chain; *link; link = &(*link)->next)
            if (_bx_subset_of_node_list((*link)->nodes, table->nodes)) {
                table_t* contained = *link;
                *link = contained->next;
                contained->next = nullptr;
                return contained;
            }
        return nullptr;
    }

    // The marginal of the clique's table onto its nodes that are listed,
    // in the separator or in a collected table (onto the listed nodes
    // when the clique is alone), times the tables collected from beyond it.
    table_t* clique_potential(clique_t* clique, table_t* separator) noexcept
    {
        table_t*& chain = chains_[clique->index];
        table_t* table = clique->probability_table;
        node_t* const* selection = nodes_;
        node_t** selected = nullptr;
        if (separator || chain) {
            selected = _bx_allocate_array<node_t*>(_bx_node_list_length(table->nodes) + 1);
            if (!selected) return nullptr;
            size_t k = 0;
            for (node_t** node = table->nodes; *node; ++node)
                if (_bx_node_in_list(*node, nodes_) || (separator && _bx_node_in_list(*node, separator->nodes)) ||
                    in_chain(*node, chain))
                    selected[k++] = *node;
            selected[k] = nullptr;
            selection = selected;
        }
        table_t* potential = _bx_table_get_marginal(table, selection, equilibrium_, mode_, /*restrict_=*/1);
        _bx_free(selected);
        if (!potential || !chain) return potential;
        if (absorb_chain(potential, &chain)) {
            _bx_free_table(potential);
            return nullptr;
        }
        return potential;
    }

    // Multiplies the chain into the potential: each listed node that a
    // collected table holds is added to the potential (the continuous ones
    // in list order, then the discrete ones in reverse order, so that,
    // each prepended, they end up in list order), and after each addition
    // every collected table that the potential now covers is multiplied in
    // and freed.
    bx_error_t absorb_chain(table_t* potential, table_t** chain) noexcept
    {
        const size_t length = _bx_node_list_length(nodes_);
        size_t discrete_count = 0;
        while (discrete_count < length && _bx_is_discrete(nodes_[discrete_count])) ++discrete_count;
        auto absorb = [&](node_t* node) -> bx_error_t {
            if (!in_chain(node, *chain)) return bx_error_none;
            if (bx_error_t result = _bx_table_add_node(potential, node)) return result;
            while (table_t* contained = take_contained_table(potential, chain)) {
                bx_error_t result = _bx_combine_tables(potential, contained);
                _bx_free_table(contained);
                if (result) return _bx_set_error(result);
            }
            return bx_error_none;
        };
        for (size_t i = discrete_count; i < length; ++i)
            if (bx_error_t result = absorb(nodes_[i])) return result;
        for (size_t i = discrete_count; i-- > 0;)
            if (bx_error_t result = absorb(nodes_[i])) return result;
        if (BX_NEVER(*chain != nullptr)) return _bx_set_error(bx_error_error);  // every collected table holds a listed node
        return bx_error_none;
    }

    // What a clique sends toward the collection root: its potential on the
    // listed nodes and the separator's, divided by the separator.
    table_t* message(table_t* potential, table_t* separator) noexcept
    {
        size_t length = 0, kept_count = 0;
        for (node_t** node = potential->nodes; *node; ++node, ++length)
            kept_count += _bx_node_in_list(*node, nodes_) || _bx_node_in_list(*node, separator->nodes);
        if (kept_count < length) {
            auto* kept = _bx_allocate_array<node_t*>(kept_count + 1);
            if (!kept) {
                _bx_free_table(potential);
                return nullptr;
            }
            size_t k = 0;
            for (node_t** node = potential->nodes; *node; ++node)
                if (_bx_node_in_list(*node, nodes_) || _bx_node_in_list(*node, separator->nodes)) kept[k++] = *node;
            kept[k] = nullptr;
            table_t* smaller = _bx_table_get_marginal(potential, kept, equilibrium_, mode_, /*restrict_=*/1);
            _bx_free(kept);
            _bx_free_table(potential);
            if (!smaller) return nullptr;
            potential = smaller;
        }
        if (bx_error_t result = _bx_divide_tables(potential, separator)) {
            _bx_free_table(potential);
            _bx_set_error(result);
            return nullptr;
        }
        return potential;
    }

    node_t* const* nodes_;
    int equilibrium_;
    int mode_;
    size_t clique_count_;
    table_t** chains_ = nullptr;  // per clique index: the tables collected from beyond it
};

// ---------------------------------------------------------------------------
// Joint marginals: the root of the collection

size_t saturating_multiply(size_t a, size_t b) noexcept
{
    return a == 0 ? 0 : _bx_size_multiply(a, b);
}

// The continuous count and the product of discrete state counts of the
// nodes that a table built at a clique would hold.
struct table_extent {
    size_t continuous = 0;
    size_t configurations = 1;

    void add(const node_t* node) noexcept
    {
        if (_bx_is_continuous(node))
            ++continuous;
        else
            configurations = saturating_multiply(configurations, node->discrete.number_of_states);
    }

    // configurations x (1 + a(a+3)/2) for a continuous nodes, saturating.
    size_t size() const noexcept
    {
        const size_t a = continuous;
        const size_t pairs = a % 2 == 0 ? saturating_multiply(a / 2, a + 3) : saturating_multiply(a, (a + 3) / 2);
        return saturating_multiply(configurations, _bx_size_add(1, pairs));
    }
};

// Estimates, for every marked clique R, the largest table that collecting
// the listed nodes toward R would build: the largest over the marked cliques
// K of the table at K, whose nodes are K's nodes that a marked neighbour
// also holds, and the listed nodes outside K that a marked clique beyond K
// (away from R) holds. The estimates of all roots come from two walks over
// the marked cliques (rooted at one of them): counts of the listed nodes per
// subtree and the largest table within each subtree first, then the largest
// table outside each subtree.
class root_estimates {
public:
    root_estimates(_bx_jt_structure* tree, node_t* const* nodes) noexcept
        : nodes_(nodes), length_(_bx_node_list_length(nodes)), clique_count_(tree->domain->clique_count)
    {
    }
    root_estimates(const root_estimates&) = delete;
    root_estimates& operator=(const root_estimates&) = delete;
    ~root_estimates()
    {
        _bx_free(counts_);
        _bx_free(records_);
    }

    // The marked clique with the smallest estimate, the earlier in the
    // tree's clique order on a tie; NULL with no_memory.
    clique_t* best_root(_bx_jt_structure* tree) noexcept
    {
        clique_t* start = nullptr;
        for (clique_t** clique = tree->cliques; *clique && !start; ++clique)
            if ((*clique)->mark) start = *clique;
        if (BX_NEVER(!start)) return _bx_fail(bx_error_error, nullptr);
        counts_ = _bx_allocate_zeroed<size_t>(_bx_size_multiply(clique_count_ + 1, length_ + 1));
        records_ = _bx_allocate_zeroed<record>(clique_count_ + 1);
        if (!counts_ || !records_) return nullptr;
        count_subtrees(start);
        total_ = counts(start);
        estimate_outside(start);
        clique_t* best = nullptr;
        size_t best_estimate = 0;
        for (clique_t** clique = tree->cliques; *clique; ++clique) {
            if (!(*clique)->mark) continue;
            const record& r = records_[(*clique)->index];
            size_t estimate = std::max({table_size(*clique, nullptr), r.best_below, r.outside});
            if (!best || estimate < best_estimate) {
                best = *clique;
                best_estimate = estimate;
            }
        }
        return best;
    }

private:
    struct record {
        size_t best_below;       // the largest table within the subtree below the clique, seen from its parent
        size_t best_child;       // the largest best_below among its children ...
        size_t second_child;     // ... and among the others
        clique_t* best;          // the child with best_child
        size_t outside;          // the largest table outside the clique's subtree, seen toward it
    };

    size_t* counts(const clique_t* clique) const noexcept { return counts_ + clique->index * (length_ + 1); }

    static bool marked_link(clique_t*, link_t* link) noexcept { return link->neighbor->mark != 0; }

    // Post-order from the start: per clique the number of marked cliques
    // of its subtree that hold each listed node, and the largest table
    // within the subtree seen from its parent.
    void count_subtrees(clique_t* start) noexcept
    {
        walk_cliques(
            start, nullptr, marked_link,
            [this](clique_t* clique, link_t*) {
                size_t* own = counts(clique);
                for (size_t i = 0; i < length_; ++i) own[i] = holds(clique, nodes_[i]);
            },
            [this](clique_t* clique, link_t* link) {
                if (!link) return;
                record& r = records_[clique->index];
                r.best_below = std::max(r.best_child, table_size(clique, clique->walk_from));
                clique_t* parent = clique->walk_from;
                const size_t* own = counts(clique);
                size_t* above = counts(parent);
                for (size_t i = 0; i < length_; ++i) above[i] += own[i];
                record& p = records_[parent->index];
                if (!p.best || r.best_below > p.best_child) {
                    p.second_child = p.best_child;
                    p.best_child = r.best_below;
                    p.best = clique;
                } else if (r.best_below > p.second_child) {
                    p.second_child = r.best_below;
                }
            });
    }

    // Pre-order from the start: the largest table outside each subtree,
    // seen toward it: outside the parent's subtree, at the parent, or
    // within a sibling's subtree.
    void estimate_outside(clique_t* start) noexcept
    {
        walk_cliques(
            start, nullptr, marked_link,
            [this](clique_t* clique, link_t* link) {
                if (!link) return;
                clique_t* parent = clique->walk_from;
                const record& p = records_[parent->index];
                const size_t sibling = p.best == clique ? p.second_child : p.best_child;
                records_[clique->index].outside = std::max({p.outside, table_size(parent, clique), sibling});
            },
            no_clique_visit{});
    }

    // Whether a marked clique beyond `clique`, away from `from`, holds
    // listed node i. The walks are rooted at the start, so away from the
    // parent is the clique's own subtree and away from a child is all but
    // the child's subtree; away from nothing is every marked clique.
    bool beyond(const clique_t* clique, const clique_t* from, size_t i) const noexcept
    {
        if (!from) return total_[i] > 0;
        if (from == clique->walk_from) return counts(clique)[i] > 0;
        return total_[i] > counts(from)[i];
    }

    // The table built at a clique when collecting away from `from`.
    size_t table_size(clique_t* clique, const clique_t* from) const noexcept
    {
        table_extent extent;
        for (node_t** node = clique->probability_table->nodes; *node; ++node)
            for (link_t* link = clique->neighbors; link; link = link->next)
                if (link->neighbor->mark && holds(link->neighbor, *node)) {
                    extent.add(*node);
                    break;
                }
        for (size_t i = 0; i < length_; ++i)
            if (!holds(clique, nodes_[i]) && beyond(clique, from, i)) extent.add(nodes_[i]);
        return extent.size();
    }

    node_t* const* nodes_;
    size_t length_;
    size_t clique_count_;
    size_t* counts_ = nullptr;    // per clique index, length_ + 1 counts
    record* records_ = nullptr;   // per clique index
    const size_t* total_ = nullptr;
};

// ---------------------------------------------------------------------------
// Joint marginals: the query

// The joint of several nodes of one tree (the domain is compiled and not
// compressed, the tree in equilibrium), in the listed order; normalized in
// fast-retraction mode. NULL with the code on failure.
table_t* joint_marginal(_bx_jt_structure* tree, node_t* const* nodes) noexcept
{
    const int equilibrium = tree->equilibrium, mode = tree->evidence_mode;
    table_t* separator = nullptr;
    clique_t* top = _bx_construct_subtree(tree, nodes, &separator);
    if (BX_NEVER(!top)) return _bx_fail(bx_error_error, nullptr);
    table_t* result = nullptr;
    if (separator && _bx_subset_of_node_list(nodes, separator->nodes)) {
        result = _bx_table_get_marginal(separator, nodes, equilibrium, mode, /*restrict_=*/1);
    } else {
        table_t* joint = nullptr;
        if (separator && has_continuous_head(separator)) {
            // The top clique's table is conditional on the separator's
            // continuous nodes: collect there and supply their density.
            joint = joint_collection(tree, nodes).collect(top, separator);
            if (joint)
                if (bx_error_t code = _bx_cg_combine_tables(joint, separator)) {
                    _bx_free_table(joint);
                    _bx_set_error(code);
                    joint = nullptr;
                }
        } else {
            clique_t* root = root_estimates(tree, nodes).best_root(tree);
            if (root) joint = joint_collection(tree, nodes).collect(root, nullptr);
        }
        if (joint && !_bx_node_lists_are_equal(joint->nodes, nodes)) {
            result = _bx_table_get_marginal(joint, nodes, equilibrium, mode, /*restrict_=*/1);
            _bx_free_table(joint);
        } else {
            result = joint;
        }
    }
    if (!result) return nullptr;
    if (mode == bx_evidence_mode_fast_retraction && _bx_normalize_table(result, equilibrium) < 0.0) {
        const bx_error_t code = static_cast<bx_error_t>(_bx_error_code);
        _bx_free_table(result);
        _bx_set_error(code);
        return nullptr;
    }
    return result;
}

// Discrete nodes first, then continuous ones, and no node without a kind.
bool discrete_then_continuous(node_t* const* nodes) noexcept
{
    bool continuous = false;
    for (; *nodes; ++nodes) {
        if ((*nodes)->kind == bx_node_kind_continuous)
            continuous = true;
        else if ((*nodes)->kind != bx_node_kind_discrete || continuous)
            return false;
    }
    return true;
}

}  // namespace

BX_API bx_table_t bx_node_get_distribution(bx_node_t node)
{
    BX_REQUIRE(node && node->kind == bx_node_kind_continuous, nullptr);
    if (!node->home->compiled) return _bx_fail(bx_error_not_compiled, nullptr);
    _bx_jt_structure* tree = node->junction_tree;
    if (tree->equilibrium == bx_equilibrium_none) return _bx_fail(bx_error_no_equilibrium, nullptr);
    BX_REQUIRE(!node->continuous.propagated, nullptr);           // the node is a value, not a distribution
    BX_REQUIRE(tree->equilibrium == bx_equilibrium_sum, nullptr);
    BX_REQUIRE(tree->evidence_mode == bx_evidence_mode_normal || !tree->evidence_propagated, nullptr);
    return bx::detail::call<bx_table_t>(nullptr, [&]() -> bx_table_t {
        table_t* whole = collect_distribution(tree, node);
        if (!whole) return nullptr;
        // An approximated or compressed tree gives the whole table, which
        // keeps the role of the clique table it was taken from.
        if (node->home->compressed || tree->approximation_factor != 1.0) return hand_out(whole, whole->role);
        const bx_table_role_t role = whole->role;
        bool reduced = false;
        table_t* result = reduce_to_d_connected_nodes(tree, node, whole, &reduced);
        return hand_out(result, reduced ? bx_table_role_temporary : role);
    });
}

BX_API double bx_table_compute_density(bx_table_t table, double value)
{
    BX_REQUIRE(table, bx_mark_number);
    BX_REQUIRE(table->continuous_count == 1, bx_mark_number);
    BX_REQUIRE(table->data && table->cg_data && table->cg_statuses, bx_mark_number);  // a table with data
    BX_REQUIRE(table->cg_statuses[0] <= bx_cg_status_head, bx_mark_number);
    _bx_error_code = bx_error_none;
    const bx_number_t* weights = table->data;
    const double* rows = table->cg_data;
    double density = 0.0;
    for (size_t j = 0; j < table->size; ++j) {
        const double p = static_cast<double>(weights[j]);
        if (!(p > 0)) continue;
        const double mean = rows[2 * j], variance = rows[2 * j + 1];
        if (variance > 0) {
            const double deviation = value - mean;
            density += p * std::exp(-0.5 * deviation * deviation / variance) / std::sqrt(variance);
        } else if (std::fabs(value - mean) <= point_mass_tolerance * std::fabs(mean)) {
            return DBL_MAX;  // the value sits on a point mass
        }
    }
    return density * inverse_sqrt_two_pi;
}

BX_API bx_table_t bx_domain_get_marginal(bx_domain_t domain, bx_node_t* nodes)
{
    BX_REQUIRE(domain && nodes, nullptr);
    BX_REQUIRE(_bx_nodes_are_distinct(domain, nodes), nullptr);
    BX_REQUIRE(discrete_then_continuous(nodes), nullptr);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, nullptr);
    const size_t length = _bx_node_list_length(nodes);
    if (length == 0) {
        return bx::detail::call<bx_table_t>(nullptr, [&]() -> bx_table_t {
            table_t* table =
                _bx_create_table(domain, nodes, bx_table_kind_probability, bx_table_role_temporary, /*allocate=*/1);
            if (!table) return nullptr;
            table->data[0] = 1;
            return hand_out(table, bx_table_role_temporary);
        });
    }
    _bx_jt_structure* tree = nodes[0]->junction_tree;
    if (length == 1) {
        if (tree->equilibrium == bx_equilibrium_none) return _bx_fail(bx_error_no_equilibrium, nullptr);
        return bx::detail::call<bx_table_t>(nullptr, [&]() -> bx_table_t {
            table_t* copy = _bx_clone_table(nodes[0]->belief_table);
            return copy ? hand_out(copy, bx_table_role_temporary) : nullptr;
        });
    }
    BX_REQUIRE(_bx_nodes_belong_to_jt(tree, nodes), nullptr);  // one junction tree
    if (domain->compressed) return _bx_fail(bx_error_compressed, nullptr);
    if (tree->equilibrium == bx_equilibrium_none) return _bx_fail(bx_error_no_equilibrium, nullptr);
    return bx::detail::call<bx_table_t>(nullptr, [&]() -> bx_table_t {
        table_t* result = joint_marginal(tree, nodes);
        return result ? hand_out(result, bx_table_role_temporary) : nullptr;
    });
}
