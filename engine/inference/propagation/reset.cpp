// reset.cpp: the reset of a junction tree: its clique tables are rebuilt
// from the node tables (generated from changed models first, validated and
// normalized when they changed), chain-graph potentials and utility tables,
// and, when the next propagation needs a calibrated start, the tree is
// calibrated at once without evidence. Also the saved clique potentials that
// a reset copies back instead of recomputing, and the public reset and
// initialization.
#include "inference/propagation/propagation.h"

#include "inference/forest/clique_walk.h"
#include "inference/propagation/subtree_tasks.h"
#include "model/node_walk.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;
using node_t = _bx_node_structure;

bool has_saved_potentials(const _bx_domain_structure* domain) noexcept
{
    return domain->saved_potentials[0] != nullptr;
}

bool tree_has_continuous(const _bx_jt_structure* tree) noexcept
{
    for (node_t* const* node = tree->nodes; *node; ++node)
        if (_bx_is_continuous(*node)) return true;
    return false;
}

bx_error_t check_for_negative(const _bx_table_structure* table) noexcept
{
    for (size_t i = 0; i < table->size; ++i)
        if (table->data[i] < 0) return _bx_set_error(bx_error_invalid_probability_potential);
    return bx_error_none;
}

// A discrete node table is a probability potential when every entry is
// finite and not negative and every column (a run of the owner's states,
// the owner being the table's last discrete node) sums to a finite positive
// number. An infinite entry would pass a test of the sum alone and turn its
// column into NaN and zeros.
bool is_probability_potential(const _bx_table_structure* table) noexcept
{
    const bx_number_t* data = table->data;
    for (size_t i = 0; i < table->size; ++i)
        if (!(data[i] >= 0) || !std::isfinite(data[i])) return false;
    if (table->discrete_count == 0) return true;
    const size_t n = table->nodes[table->discrete_count - 1]->discrete.number_of_states;
    for (size_t begin = 0; begin < table->size; begin += n) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) sum += data[begin + i];
        if (!(sum > 0.0) || !std::isfinite(sum)) return false;
    }
    return true;
}

// Divides every column of a checked node table by its sum.
void normalize_node_table(_bx_table_structure* table) noexcept
{
    if (table->discrete_count == 0) return;
    const size_t n = table->nodes[table->discrete_count - 1]->discrete.number_of_states;
    bx_number_t* data = table->data;
    for (size_t begin = 0; begin < table->size; begin += n) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) sum += data[begin + i];
        for (size_t i = 0; i < n; ++i) data[begin + i] = bx_number_t(data[begin + i] / sum);
    }
}

// The probability and policy tables of the tree's chance and decision nodes,
// the tables of its continuous nodes included.
// The tree's node list holds exactly its chance and decision nodes, in the
// domain's order.
template <class Visit>
void for_each_node_table(_bx_jt_structure* tree, Visit&& visit) noexcept
{
    for (node_t** node = tree->nodes; *node; ++node) {
        if (!(*node)->table) continue;
        if ((*node)->category != bx_node_category_chance && (*node)->category != bx_node_category_decision) continue;
        visit((*node)->table);
    }
}

// A continuous node's table can be propagated when every configuration's
// CG parameters can (_bx_cg_row_is_usable): checked here, where every
// propagation from changed tables starts, and not per entry in the CG
// algebra.
bool has_usable_cg_parameters(const _bx_table_structure* table) noexcept
{
    for (size_t i = 0; table->cg_data && i < table->size; ++i)
        if (!_bx_cg_row_is_usable(table->cg_data + i * table->cg_width, table->continuous_count)) return false;
    return true;
}

// Whether every utility table of the tree's utility nodes is finite: an
// infinite or NaN utility (written through a table's data; the NET reader
// and table generation refuse them) makes every expected utility it
// reaches infinite or NaN.
// Utility nodes are in no tree's node list: the domain's nodes are searched,
// which costs one pass, as a domain with utility nodes compiles into one tree.
bool has_finite_utilities(const _bx_jt_structure* tree) noexcept
{
    for (const node_t* node = tree->domain->first_node; node; node = node->next) {
        if (node->junction_tree != tree || node->category != bx_node_category_utility) continue;
        if (!node->table || !node->table->data) continue;
        const _bx_table_structure* table = node->table;
        if (!std::all_of(table->data, table->data + table->size, [](bx_number_t u) { return std::isfinite(u); }))
            return false;
    }
    return true;
}

// The changed node tables of a tree, all checked before any is changed, so
// that a refused table leaves every table of the client as it was.
bx_error_t check_and_normalize_node_tables(_bx_jt_structure* tree) noexcept
{
    bool valid = true;
    for_each_node_table(tree, [&](const _bx_table_structure* table) {
        valid = valid && (table->continuous_count != 0 ? has_usable_cg_parameters(table)
                                                       : is_probability_potential(table));
    });
    if (!valid) return _bx_set_error(bx_error_invalid_probability_potential);
    if (tree->domain->utility_count != 0 && !has_finite_utilities(tree)) return _bx_set_error(bx_error_overflow);
    for_each_node_table(tree, [](_bx_table_structure* table) {
        if (table->continuous_count != 0) {
            for (size_t i = 0; i < table->size; ++i) table->data[i] = 1;
        } else {
            normalize_node_table(table);
        }
    });
    return bx_error_none;
}

_bx_jt_structure* tree_of(const _bx_chain_block_structure* block) noexcept
{
    return block->members && block->members[0] ? block->members[0]->junction_tree : nullptr;
}

// Lists the chain blocks of every tree of the domain, each tree's in the
// order of the domain's list, in one pass over the blocks: a forest of many
// blocks is not searched once per tree. 0, or no_memory with no list made.
bx_error_t list_tree_chain_blocks(_bx_domain_structure* domain) noexcept
{
    const size_t tree_count = domain->junction_tree_count;
    bx::detail::owned_block<size_t> counts(_bx_allocate_zeroed<size_t>(tree_count + 1));
    if (!counts) return bx_error_no_memory;
    size_t* count = counts.get();
    auto index_of = [&](const _bx_chain_block_structure* block) -> size_t {
        const _bx_jt_structure* tree = tree_of(block);
        return tree && tree->index <= tree_count ? tree->index : 0;
    };
    size_t blocks = 0;
    for (const _bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next, ++blocks)
        ++count[index_of(block)];
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        const size_t k = tree->index <= tree_count ? tree->index : 0;
        tree->chain_blocks = _bx_allocate_array<_bx_chain_block_structure*>(k ? count[k] + 1 : 1);
        if (!tree->chain_blocks) {
            for (_bx_jt_structure* made = domain->junction_trees; made != tree; made = made->next) {
                _bx_free(made->chain_blocks);
                made->chain_blocks = nullptr;
            }
            return bx_error_no_memory;
        }
        tree->chain_blocks[k ? count[k] : 0] = nullptr;
    }
    std::fill(count, count + tree_count + 1, 0);
    for (_bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next)
        if (const size_t k = index_of(block)) tree_of(block)->chain_blocks[count[k]++] = block;
    bx::detail::count_walk_steps(blocks);
    return bx_error_none;
}

// The tree's chain blocks, NULL-terminated, in the domain's order; NULL with
// no_memory.
BX_HOT_TEXT
_bx_chain_block_structure* const* chain_blocks_of(_bx_jt_structure* tree) noexcept
{
    if (!tree->chain_blocks && tree->domain->chain_blocks)
        if (list_tree_chain_blocks(tree->domain)) return nullptr;
    static _bx_chain_block_structure* const none[] = {nullptr};
    return tree->chain_blocks ? tree->chain_blocks : none;
}

// The parent table of a chain block receives the reciprocal of the block's
// normalizer for each parent configuration.
bx_error_t compute_block_normalizer(_bx_chain_block_structure* block) noexcept
{
    _bx_table_structure* parents = block->parent_table;
    _bx_domain_structure* domain = block->domain;
    const size_t parent_count = _bx_node_list_length(parents->nodes);
    const size_t member_count = _bx_node_list_length(block->members);
    auto* nodes = _bx_allocate_zeroed<node_t*>(parent_count + member_count + 1);
    if (!nodes) return bx_error_no_memory;
    size_t length = 0;
    for (size_t i = 0; i < parents->discrete_count; ++i) nodes[length++] = parents->nodes[i];
    for (node_t** member = block->members; *member; ++member)
        if (!_bx_node_in_list(*member, nodes)) nodes[length++] = *member;
    for (size_t i = parents->discrete_count; i < parent_count; ++i) nodes[length++] = parents->nodes[i];
    nodes[length] = nullptr;
    _bx_table_structure* work =
        _bx_create_table(domain, nodes, bx_table_kind_probability, bx_table_role_internal, 1);
    _bx_free(nodes);
    if (!work) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = bx_error_none;
    for (node_t** member = block->members; *member && !result; ++member)
        result = _bx_combine_tables(work, (*member)->table);
    for (_bx_table_structure** potential = block->potentials; potential && *potential && !result; ++potential)
        result = _bx_combine_tables(work, *potential);
    if (!result)
        result = _bx_marginalize_tables(work, parents, bx_equilibrium_sum, bx_evidence_mode_normal, /*restrict_=*/0);
    _bx_free_table(work);
    if (result) return _bx_set_error(result);
    for (size_t i = 0; i < parents->size; ++i) {
        if (!(parents->data[i] > 0)) return _bx_set_error(bx_error_chain_graph);
        parents->data[i] = bx_number_t(1.0 / parents->data[i]);
    }
    return bx_error_none;
}

// Which decision nodes' tables (their policies) a reset multiplies into the
// cliques; chance and utility tables always go in.
enum class policy_mode {
    none,                // no decision's (the potentials of a first initialization)
    unless_instantiated, // the decisions without entered evidence (a reset before propagation)
    all,                 // every decision's (the public reset)
};

bool qualifies(const node_t* node, policy_mode policies) noexcept
{
    switch (node->category) {
    case bx_node_category_chance:
    case bx_node_category_utility:
        return true;
    case bx_node_category_decision:
        switch (policies) {
        case policy_mode::none: return false;
        case policy_mode::unless_instantiated: return !_bx_node_evidence_is_entered(node);
        case policy_mode::all: return true;
        }
        return false;
    case bx_node_category_function:
    case bx_node_category_instance:
    case bx_node_category_error:
        return false;
    }
    return false;
}

// The clique probability tables of a tree that the node tables start: a
// table that no product has started yet is cleared to ones before its first
// product, or by finish() when none comes. The first product into a clique
// writes its entries at once (_bx_combine_first), as multiplying it into the
// ones would leave them, and saves a pass over the clique's table.
class clique_starts {
public:
    explicit clique_starts(_bx_jt_structure* tree) noexcept : tree_(tree)
    {
        size_t count = 0;
        while (tree->cliques[count]) ++count;
        started_ = _bx_allocate_zeroed<unsigned char>(count + 1);
    }
    ~clique_starts() { finish(); }
    clique_starts(const clique_starts&) = delete;
    clique_starts& operator=(const clique_starts&) = delete;

    bool allocated() const noexcept { return started_ != nullptr; }

    // Combines a node's table into its clique, starting the clique first.
    bx_error_t combine(node_t* node) noexcept
    {
        _bx_control_structure* control = node->table_control;
        clique_t* clique = node->table_clique;
        if (finished_ || !clique || clique->junction_tree != tree_ ||
            clique->probability_table != control->big_probability) {
            // A clique this cannot tell: every clique is cleared first.
            finish();
            return _bx_combine(control, /*simplify=*/0);
        }
        if (!started_[clique->tree_position]) {
            started_[clique->tree_position] = 1;
            if (_bx_may_combine_first(control)) return _bx_combine_first(control);
            _bx_init_table(clique->probability_table);
        }
        return _bx_combine(control, /*simplify=*/0);
    }

    // Clears every clique table that no product started; after it every
    // product multiplies.
    void finish() noexcept
    {
        if (finished_) return;
        finished_ = true;
        for (clique_t** clique = tree_->cliques; *clique; ++clique)
            if (!started_ || !started_[(*clique)->tree_position]) _bx_init_table((*clique)->probability_table);
        _bx_free(started_);
        started_ = nullptr;
    }

private:
    _bx_jt_structure* tree_;
    unsigned char* started_ = nullptr;  // by place in the tree's clique array; NULL when finished or not allocated
    bool finished_ = false;
};

// The nodes that a walk of the potentials has entered: each gets its flag
// in the domain's node flags (by serial number), and joins a list by which
// the flags are cleared again, so that a walk costs what its tree's nodes
// do, however many trees the domain has.
class entered_nodes {
public:
    explicit entered_nodes(_bx_domain_structure* domain) noexcept : flags_(_bx_domain_node_flags(domain)) {}
    ~entered_nodes()
    {
        for (size_t i = 0; i < count_; ++i) flags_[list_[i]->serial_number] = 0;
        _bx_free(list_);
    }
    entered_nodes(const entered_nodes&) = delete;
    entered_nodes& operator=(const entered_nodes&) = delete;

    bool allocated() const noexcept { return flags_ != nullptr; }

    // Room for n nodes at once; false when it cannot be had.
    bool reserve(size_t n) noexcept
    {
        if (n <= capacity_) return true;
        node_t** list = _bx_reallocate_array(list_, n);
        if (!list) return false;
        list_ = list;
        capacity_ = n;
        return true;
    }

    bool has(const node_t* node) const noexcept { return flags_[node->serial_number] != 0; }

    // Flags the node; false (nothing changed) when the list cannot grow.
    bool add(node_t* node) noexcept
    {
        if (count_ == capacity_) {
            const size_t grown = capacity_ ? _bx_size_multiply(2, capacity_) : 64;
            node_t** list = _bx_reallocate_array(list_, grown);
            if (!list) return false;
            list_ = list;
            capacity_ = grown;
        }
        flags_[node->serial_number] = 1;
        list_[count_++] = node;
        return true;
    }

private:
    unsigned char* flags_;
    node_t** list_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

// Multiplies the tables of the tree's nodes into their cliques, each node
// after its descendants (children first, in child-list order): post-order
// visits of the node walker (model/node_walk.h), each node on its own, from
// the tree's nodes in the domain's order. The clique probability tables
// come in uncleared: each is cleared to ones or started by its first
// product (clique_starts), also when this fails.
BX_HOT_TEXT
bx_error_t jt_use_potentials(_bx_jt_structure* tree, policy_mode policies) noexcept
{
    _bx_domain_structure* domain = tree->domain;
    clique_starts starts(tree);
    if (!starts.allocated()) return bx_error_no_memory;
    bx_error_t result = bx_error_none;
    {
        // Room for the tree's nodes, which are most of what the walk enters
        // (more is had on demand).
        size_t tree_nodes = 0;
        while (tree->nodes[tree_nodes]) ++tree_nodes;
        entered_nodes done(domain);
        bx::detail::node_walk walk(bx::detail::node_walk_units::nodes);
        if (!done.allocated() || !done.reserve(tree_nodes + 1) || walk.reserve(tree_nodes + 1))
            return bx_error_no_memory;
        // The tree's node list holds the nodes of the tree in the domain's
        // order, but for utility nodes, which only a domain with utility
        // nodes has, in its one tree: there the domain's nodes are searched.
        const bool listed = domain->utility_count == 0;
        node_t* const* next_listed = tree->nodes;
        node_t* next_in_domain = domain->first_node;
        while (!result) {
            node_t* start;
            if (listed) {
                if (!(start = *next_listed)) break;
                ++next_listed;
            } else {
                if (!(start = next_in_domain)) break;
                next_in_domain = start->next;
                if (start->junction_tree != tree) continue;
            }
            const bx::detail::node_walk_end end = walk.walk(
                start,
                [&](node_t* node) {
                    if (done.has(node)) return bx::detail::node_walk_step::skip;
                    if (!done.add(node)) {  // entered: not entered again
                        result = bx_error_no_memory;
                        return bx::detail::node_walk_step::stop;
                    }
                    return bx::detail::node_walk_step::enter;
                },
                [&](node_t* node) {
                    if (qualifies(node, policies) && node->table_control) result = starts.combine(node);
                    return result != bx_error_none;
                });
            if (end == bx::detail::node_walk_end::no_memory) result = bx_error_no_memory;
        }
    }
    starts.finish();
    if (result) return _bx_set_error(result);
    _bx_chain_block_structure* const* blocks = chain_blocks_of(tree);
    if (!blocks) return _bx_set_error(bx_error_no_memory);
    for (_bx_chain_block_structure* const* each = blocks; *each; ++each) {
        _bx_chain_block_structure* block = *each;
        if (bx_error_t r = _bx_combine(block->block_control, /*simplify=*/0)) return _bx_set_error(r);
        for (_bx_control_structure** control = block->potential_controls; control && *control; ++control)
            if (bx_error_t r = _bx_combine(*control, /*simplify=*/0)) return _bx_set_error(r);
    }
    return bx_error_none;
}

// Calibration's collect: every separator is overwritten with the marginal of
// the clique below it, which is multiplied into the clique above (no ratio,
// no scaling); each clique is left after every clique beyond it
// (post-order, over the whole tree).
bx_error_t calibration_collect(clique_t* root) noexcept
{
    // In a tree without continuous nodes or utilities, the products into a
    // large clique are put off to the clique's own marginalization, which
    // follows its last child's message.
    _bx_owed_products owed;
    const bool put_off = _bx_tree_may_put_off(root->junction_tree);
    auto send = [&](clique_t* current, link_t* into) -> bx_error_t {
        if (!into) return bx_error_none;  // the root sends nothing
        clique_t* parent = current->walk_from;
        link_t* up = bx::detail::link_to(current, parent);
        if (BX_NEVER(!up)) return _bx_set_error(bx_error_error);
        _bx_control_structure* own = up->separator_control;
        _bx_owed_products* mine = put_off && !bx::detail::in_share() ? &owed : nullptr;
        if (bx_error_t result = mine ? _bx_sum_marginalize_owing(mine, own, /*restrict_=*/0)
                                     : _bx_marginalize(own, bx_equilibrium_sum, bx_evidence_mode_normal,
                                                       /*restrict_=*/0))
            return _bx_set_error(result);
        // The clique keeps the density of its other nodes given the separator.
        if (bx_error_t result = _bx_cg_form_complement(own)) return result;
        _bx_copy_to_table_pair(own->small_probability, own->small_utility, bx_equilibrium_sum);
        _bx_control_structure* combine = into->separator_control;
        if (mine && _bx_may_put_off(combine))
            return _bx_owe_product(mine, combine, combine->small_probability->data);
        if (bx_error_t result = _bx_settle_products(mine, parent->probability_table)) return result;
        if (bx_error_t result = _bx_combine(combine, /*simplify=*/0)) return _bx_set_error(result);
        return bx_error_none;
    };
    auto walk = [&]() -> bx_error_t {
        bx::detail::subtree_tasks tasks(root, bx::detail::every_clique_link{});
        if (tasks.count())
            return bx::detail::collect_side_by_side(
                tasks, root, bx::detail::every_clique_link{}, send, [](size_t, auto&& subtree) { return subtree(); },
                [](size_t) {});
        return bx::detail::walk_cliques(root, nullptr, bx::detail::every_clique_link{},
                                        bx::detail::no_clique_visit{}, send);
    };
    // After a failure the tree is reset: a product still owed is dropped.
    if (const bx_error_t result = walk()) return result;
    return _bx_settle_products(&owed);
}

// ---------------------------------------------------------------------------
// The steps of a reset, in the order the reset runs them

// Forgets the propagated state: no equilibrium, normal mode, constants 1,
// conflicts 1, no propagated evidence (the node evidence tables back to all
// ones, propagated states only for one-state nodes); the function values
// read from beliefs are stale.
void clear_propagated_state(_bx_jt_structure* tree) noexcept
{
    tree->equilibrium = bx_equilibrium_none;
    tree->evidence_mode = bx_evidence_mode_normal;
    tree->running_normalization_constant = tree->normalization_constant = 1.0;
    tree->log_running_normalization_constant = tree->log_normalization_constant = 0.0;
    tree->log_ratio_span = 0.0;
    tree->evidence_propagated = tree->likelihood_propagated = tree->cg_evidence_propagated = 0;
    for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->conflict = 1.0;
    tree->conflict = 1.0;
    for (node_t** node = tree->nodes; *node; ++node) {
        node_t* x = *node;
        x->conflict_clique = nullptr;
        if (_bx_is_discrete(x)) {
            _bx_init_table(x->discrete.evidence_table);
            x->discrete.propagated_state = x->discrete.number_of_states == 1 ? 0 : -1;
        } else {
            x->continuous.propagated = 0;
        }
    }
    tree->domain->function_values_valid[bx_function_values_from_beliefs] = 0;
}

// With nothing propagated, every node with entered evidence has evidence to
// propagate; an uncompiled domain counts none.
void recount_evidence_to_propagate(_bx_jt_structure* tree) noexcept
{
    tree->evidence_to_propagate = 0;
    if (tree->domain->compiled)
        for (node_t** node = tree->nodes; *node; ++node)
            if (_bx_node_evidence_to_propagate(*node)) ++tree->evidence_to_propagate;
}

// Sets every clique table of the tree to its neutral start: probabilities 1,
// utilities 0, no CG density; with `probabilities` false only the utility
// tables (jt_use_potentials then starts the probability tables).
void clear_clique_tables(_bx_jt_structure* tree, bool probabilities = true) noexcept
{
    for (clique_t** clique = tree->cliques; *clique; ++clique) {
        if (probabilities) _bx_init_table((*clique)->probability_table);
        if ((*clique)->utility_table) _bx_init_table((*clique)->utility_table);
    }
}

// The changed node tables of the tree's chance and decision nodes,
// validated and normalized (a CG node's discrete part becomes all ones), its
// chain blocks' potentials checked for negative entries and their
// normalizers computed.
bx_error_t prepare_changed_tables(_bx_jt_structure* tree) noexcept
{
    if (bx_error_t result = check_and_normalize_node_tables(tree)) return result;
    _bx_chain_block_structure* const* blocks = chain_blocks_of(tree);
    if (!blocks) return _bx_set_error(bx_error_no_memory);
    for (_bx_chain_block_structure* const* block = blocks; *block; ++block)
        for (_bx_table_structure** potential = (*block)->potentials; potential && *potential; ++potential)
            if (bx_error_t result = check_for_negative(*potential)) return result;
    for (_bx_chain_block_structure* const* block = blocks; *block; ++block)
        if (bx_error_t result = compute_block_normalizer(*block)) return result;
    return bx_error_none;
}

// Brings the tree to sum equilibrium without evidence: the calibration
// collect, in a compressed domain the root scaled to 1 (its constant kept as
// the approximation factor), a distribution to every clique, every belief
// and expected utility, and the saved potentials refreshed when the domain
// keeps them.
bx_error_t calibrate_without_evidence(_bx_jt_structure* tree) noexcept
{
    _bx_domain_structure* domain = tree->domain;
    clique_t* root = tree->root;
    if (bx_error_t result = calibration_collect(root)) return result;
    if (domain->compressed) {
        const double c =
            _bx_normalization_constant(root->probability_table, bx_equilibrium_sum, bx_evidence_mode_normal, 0);
        if (bx_error_t result = _bx_check_norm_factor(c)) return result;
        _bx_normalize_with(root->probability_table, c);
        tree->approximation_factor = c;
    }
    for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->mark = 1;
    if (bx_error_t result = _bx_distribute_evidence(root, nullptr, nullptr, bx_equilibrium_sum,
                                                    bx_evidence_mode_normal, /*restrict_=*/0))
        return result;
    if (bx_error_t result = _bx_update_beliefs(tree->nodes, bx_equilibrium_sum, bx_evidence_mode_normal, 0))
        return result;
    if (bx_error_t result = _bx_update_utilities(tree, 0)) return result;
    if (has_saved_potentials(domain)) _bx_copy_saved_potentials(domain, tree, /*restore=*/0);
    tree->equilibrium = bx_equilibrium_sum;
    return bx_error_none;
}

}  // namespace

// ---------------------------------------------------------------------------
// Saved clique potentials

namespace {

// A table belongs to the tree when its node list is empty or its first node
// is in the tree.
bool table_in_tree(const _bx_table_structure* table, const _bx_jt_structure* tree) noexcept
{
    return !table->nodes[0] || table->nodes[0]->junction_tree == tree;
}

bool has_slice(const _bx_table_structure* table) noexcept
{
    return table->role == bx_table_role_clique || table->role == bx_table_role_separator ||
           table->role == bx_table_role_belief;
}

}  // namespace

namespace {

// Copies one table's entries, CG rows and status bytes to (restore: from)
// their places in the saved arrays; a NULL array is skipped.
void copy_saved_slice(_bx_table_structure* table, bx_number_t* entries, double* cg, signed char* statuses,
                      int restore) noexcept
{
    const size_t cg_count = table->size * table->cg_width;
    if (restore) {
        std::memcpy(table->data, entries, table->size * sizeof(bx_number_t));
        if (cg_count && table->cg_data) std::memcpy(table->cg_data, cg, cg_count * sizeof(double));
        if (table->continuous_count && table->cg_statuses && statuses)
            std::memcpy(table->cg_statuses, statuses, table->continuous_count);
    } else {
        std::memcpy(entries, table->data, table->size * sizeof(bx_number_t));
        if (cg_count && table->cg_data) std::memcpy(cg, table->cg_data, cg_count * sizeof(double));
        if (table->continuous_count && table->cg_statuses && statuses)
            std::memcpy(statuses, table->cg_statuses, table->continuous_count);
    }
}

}  // namespace

void _bx_copy_saved_potentials(_bx_domain_structure* domain, const _bx_jt_structure* tree, int restore) noexcept
{
    auto* entries = static_cast<bx_number_t*>(domain->saved_potentials[0]);
    auto* cg = static_cast<double*>(domain->saved_potentials[1]);
    auto* statuses = static_cast<signed char*>(domain->saved_potentials[2]);
    if (tree && tree->saved_slices) {
        for (const _bx_saved_slice* slice = tree->saved_slices; slice->table; ++slice)
            if (slice->table->data)
                copy_saved_slice(slice->table, entries + slice->entries, cg ? cg + slice->cg : nullptr,
                                 statuses ? statuses + slice->statuses : nullptr, restore);
        return;
    }
    for (_bx_table_structure* table = domain->tables; table; table = table->next) {
        if (!has_slice(table)) continue;
        const size_t cg_count = table->size * table->cg_width;
        if ((!tree || table_in_tree(table, tree)) && table->data) copy_saved_slice(table, entries, cg, statuses, restore);
        entries += table->size;
        cg += cg_count;
        if (statuses) statuses += table->continuous_count;
    }
}

void _bx_domain_index_saved_potentials(_bx_domain_structure* domain) noexcept
{
    // The tables of every tree are counted, then listed, in one pass each
    // over the domain's tables; a table without nodes is in every tree.
    // Without the memory, the trees keep no lists and a copy searches the
    // domain's tables.
    const size_t tree_count = domain->junction_tree_count;
    bx::detail::owned_block<size_t> counts(_bx_allocate_zeroed<size_t>(tree_count + 1));
    if (!counts) return;
    size_t in_every_tree = 0;
    for (const _bx_table_structure* table = domain->tables; table; table = table->next) {
        if (!has_slice(table)) continue;
        const _bx_jt_structure* tree = table->nodes[0] ? table->nodes[0]->junction_tree : nullptr;
        if (!table->nodes[0]) ++in_every_tree;
        else if (tree && tree->index <= tree_count) ++counts.get()[tree->index];
    }
    bool complete = true;
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        _bx_free(tree->saved_slices);
        tree->saved_slices = nullptr;
        if (BX_NEVER(tree->index == 0 || tree->index > tree_count)) complete = false;
        if (!complete) continue;
        const size_t count = _bx_size_add(counts.get()[tree->index], in_every_tree);
        tree->saved_slices = _bx_allocate_array<_bx_saved_slice>(_bx_size_add(count, 1));
        if (!tree->saved_slices) complete = false;
        counts.get()[tree->index] = 0;
    }
    if (!complete) {
        _bx_domain_drop_saved_slices(domain);
        return;
    }
    size_t entries = 0, cg = 0, statuses = 0;
    auto add = [&](_bx_jt_structure* tree, _bx_table_structure* table) {
        tree->saved_slices[counts.get()[tree->index]++] = _bx_saved_slice{table, entries, cg, statuses};
    };
    for (_bx_table_structure* table = domain->tables; table; table = table->next) {
        if (!has_slice(table)) continue;
        if (!table->nodes[0]) {
            for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) add(tree, table);
        } else if (_bx_jt_structure* tree = table->nodes[0]->junction_tree; tree && tree->index <= tree_count) {
            add(tree, table);
        }
        entries += table->size;
        cg += table->size * table->cg_width;
        statuses += table->continuous_count;
    }
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        tree->saved_slices[counts.get()[tree->index]].table = nullptr;
}

BX_HOT_TEXT
void _bx_domain_drop_saved_slices(_bx_domain_structure* domain) noexcept
{
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        _bx_free(tree->saved_slices);
        tree->saved_slices = nullptr;
    }
}

BX_HOT_TEXT
void _bx_jt_clear_propagated_state(_bx_jt_structure* tree) noexcept
{
    clear_propagated_state(tree);
    recount_evidence_to_propagate(tree);
}

BX_HOT_TEXT
bx_error_t _bx_jt_reset_inference_engine(_bx_jt_structure* tree, int all_policies, int calibrate,
                                         int generate) noexcept
{
    _bx_domain_structure* domain = tree->domain;
    _bx_jt_clear_propagated_state(tree);
    if (generate)
        if (bx_error_t result = _bx_jt_generate_tables(tree)) return _bx_set_error(result);

    // Unchanged tables with saved potentials: the calibrated tables are
    // copied back instead of recomputed. Utility nodes keep their expected
    // utilities outside the tables, so those are taken again from the
    // restored cliques (nothing to do in a domain without utility nodes).
    if (!tree->tables_to_propagate && has_saved_potentials(domain)) {
        _bx_copy_saved_potentials(domain, tree, /*restore=*/1);
        if (bx_error_t result = _bx_update_utilities(tree, /*restrict_=*/0)) return result;
        tree->equilibrium = bx_equilibrium_sum;
        return _bx_set_error(bx_error_none);
    }

    // A calibrated start is needed when asked for, to refresh saved
    // potentials, for continuous nodes, and for changed tables of a
    // compressed domain.
    const bool changed = tree->tables_to_propagate != 0;
    const bool need_calibration =
        calibrate || has_saved_potentials(domain) || tree_has_continuous(tree) || (changed && domain->compressed);

    clear_clique_tables(tree, /*probabilities=*/false);
    // The clique tables are cleared (the probability tables as the node
    // tables go into them), and with them any mass an approximation
    // or a calibration scaled away: the factor goes back to 1 before any step
    // that can fail, so that a failed reset leaves no stale factor. The
    // tables are then refilled with the prior over the stored entries,
    // unscaled, whose whole mass the next collect finds. A calibration of a
    // compressed tree scales the tables to 1 and keeps their mass as the
    // factor instead.
    tree->approximation_factor = 1.0;
    if (changed)
        if (bx_error_t result = prepare_changed_tables(tree)) {
            clear_clique_tables(tree);
            return result;
        }
    if (bx_error_t result = jt_use_potentials(tree, all_policies ? policy_mode::all : policy_mode::unless_instantiated)) return result;
    if (need_calibration)
        if (bx_error_t result = calibrate_without_evidence(tree)) return result;
    tree->tables_to_propagate = 0;
    return _bx_set_error(bx_error_none);
}

bx_error_t _bx_initialize_potentials(_bx_jt_structure* tree) noexcept
{
    tree->running_normalization_constant = 1.0;
    tree->log_running_normalization_constant = 0.0;
    tree->equilibrium = bx_equilibrium_none;
    tree->evidence_mode = bx_evidence_mode_normal;
    clear_clique_tables(tree, /*probabilities=*/false);
    if (bx_error_t result = jt_use_potentials(tree, policy_mode::none)) return result;
    for (node_t** node = tree->nodes; *node; ++node)
        if (_bx_is_discrete(*node) && _bx_node_evidence_is_entered(*node))
            if (bx_error_t result = _bx_combine((*node)->discrete.evidence_control, /*simplify=*/0))
                return _bx_set_error(result);
    return _bx_set_error(bx_error_none);
}

int _bx_domain_tables_to_propagate(const _bx_domain_structure* domain) noexcept
{
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (tree->tables_to_propagate) return 1;
    return 0;
}

BX_API int bx_domain_tables_to_propagate(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_flag);
    if (!domain->compiled) {
        _bx_error_code = bx_error_not_compiled;
        return bx_mark_flag;
    }
    _bx_error_code = bx_error_none;
    return _bx_domain_tables_to_propagate(domain);
}

BX_API int bx_jt_tables_to_propagate(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return tree->tables_to_propagate;
}

bx_error_t _bx_domain_reset_inference_engine(_bx_domain_structure* domain) noexcept
{
    bx_error_t first = bx_error_none;
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        if (!tree->tables_to_propagate && tree->equilibrium == bx_equilibrium_sum && !tree->evidence_propagated)
            continue;
        bx_error_t result = _bx_jt_reset_inference_engine(tree, /*all_policies=*/1, /*calibrate=*/1);
        if (result && !first) first = result;
    }
    return _bx_set_error(first);
}

BX_API bx_status_t bx_domain_reset_inference_engine(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    return bx::detail::call_status([&] {
        if (!domain->compiled) return bx_error_not_compiled;
        bx::detail::worker_scope workers(domain);
        return _bx_domain_reset_inference_engine(domain);
    });
}

BX_API bx_status_t bx_domain_initialize(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    return bx::detail::call_status([&] {
        if (!domain->compiled) return bx_error_not_compiled;
        if (bx_error_t result = _bx_domain_reset_inference_engine(domain)) return result;
        for (node_t* node = domain->first_node; node; node = node->next)
            if (_bx_has_kind(node)) _bx_node_retract_findings(node);
        return bx_error_none;
    });
}
