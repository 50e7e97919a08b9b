// propagate.cpp: propagation of evidence in a junction tree: the driver that
// decides between an incremental update and a reset, enters new findings
// (as ratios of new to old findings, with hard findings entered once by
// zeroing a slice of one clique), runs collect, normalization and
// distribute over the marked cliques, and updates the beliefs that the new
// evidence can change; after a failure the tree is reset and the first
// cause reported. Also the public propagation functions.
#include "inference/inference.h"

#include <cmath>
#include <cstring>

namespace {

using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;
using node_t = _bx_node_structure;

bool valid_equilibrium(int equilibrium) noexcept
{
    return equilibrium == bx_equilibrium_sum || equilibrium == bx_equilibrium_max;
}

bool valid_mode(int mode) noexcept
{
    return mode == bx_evidence_mode_normal || mode == bx_evidence_mode_fast_retraction;
}

bool tree_has_continuous(const _bx_jt_structure* tree) noexcept
{
    for (node_t* const* node = tree->nodes; *node; ++node)
        if (_bx_is_continuous(*node)) return true;
    return false;
}

// The only state with a non-zero entry, or -1.
ptrdiff_t only_possible_state(const bx_number_t* entries, size_t n) noexcept
{
    ptrdiff_t state = -1;
    for (size_t i = 0; i < n; ++i) {
        if (entries[i] == 0) continue;
        if (state >= 0) return -1;
        state = ptrdiff_t(i);
    }
    return state;
}

// Copies the entered findings into the node evidence table and sets the
// propagated state from them.
void take_entered_findings(node_t* node) noexcept
{
    const size_t n = node->discrete.number_of_states;
    bx_number_t* propagated = node->discrete.evidence_table->data;
    if (node->discrete.entered_findings)
        std::memcpy(propagated, node->discrete.entered_findings, n * sizeof(bx_number_t));
    else
        for (size_t i = 0; i < n; ++i) propagated[i] = 1;
    node->discrete.propagated_state = only_possible_state(propagated, n);
}

// Zeroes every entry of the table outside the slice where the nodes with a
// propagated state are at that state. Levels are the table's discrete nodes,
// the first most significant; `last_fixed` is the last level with a fixed
// node, below which whole blocks are kept.
void clear_data(bx_number_t* data, node_t* const* nodes, const size_t* strides, size_t level,
                size_t last_fixed) noexcept
{
    const node_t* node = nodes[level];
    const size_t states = node->discrete.number_of_states, stride = strides[level];
    const ptrdiff_t fixed = node->discrete.propagated_state;
    for (size_t s = 0; s < states; ++s) {
        bx_number_t* block = data + s * stride;
        if (fixed >= 0 && ptrdiff_t(s) != fixed) {
            std::memset(block, 0, stride * sizeof(bx_number_t));
        } else if (level < last_fixed) {
            clear_data(block, nodes, strides, level + 1, last_fixed);
        }
    }
}

// Enters the marked nodes of a marked clique's table by zeroing (after its
// marked neighbours below it), so that each newly instantiated node is
// entered once, in the first marked clique in post-order that holds it.
bx_error_t enter_clique_evidence(clique_t* k, size_t* strides) noexcept
{
    _bx_table_structure* table = k->probability_table;
    const size_t d = table->discrete_count;
    bool any = false;
    for (size_t i = 0; i < d; ++i) any = any || table->nodes[i]->mark;
    if (!any) return bx_error_none;
    _bx_jt_structure* tree = k->junction_tree;
    if (tree->equilibrium != bx_equilibrium_none)
        for (size_t i = 0; i < d; ++i)
            if (table->nodes[i]->mark) {
                table->nodes[i]->conflict_clique = k;
                k->conflict *= _bx_probability_of_evidence(table->nodes[i]);
            }
    size_t last_fixed = 0;
    bool fixed = false;
    size_t stride = 1;
    for (size_t i = d; i-- > 0;) {
        strides[i] = stride;
        stride *= table->nodes[i]->discrete.number_of_states;
        if (!fixed && table->nodes[i]->discrete.propagated_state >= 0) {
            last_fixed = i;
            fixed = true;
        }
    }
    if (fixed) clear_data(table->data, table->nodes, strides, 0, last_fixed);
    for (size_t i = 0; i < d; ++i) table->nodes[i]->mark = 0;
    return bx_error_none;
}

// The instantiation walk: post-order over the marked cliques from the root,
// iteratively.
bx_error_t enter_evidence(clique_t* root, size_t* strides) noexcept
{
    if (!root->mark) return bx_error_none;
    root->walk_from = nullptr;
    root->walk_next = root->neighbors;
    for (clique_t* current = root;;) {
        link_t* link = current->walk_next;
        while (link && (link->neighbor == current->walk_from || !link->neighbor->mark)) link = link->next;
        if (link) {
            current->walk_next = link->next;
            clique_t* child = link->neighbor;
            child->walk_from = current;
            child->walk_next = child->neighbors;
            current = child;
            continue;
        }
        current->walk_next = nullptr;
        if (bx_error_t result = enter_clique_evidence(current, strides)) return result;
        if (current == root) return bx_error_none;
        current = current->walk_from;
    }
}

// Incorporates the node evidence table of a node: a selection that the
// ratio leaves at exactly 1.0 is left to the instantiation walk (mark 1);
// anything else is multiplied into the evidence clique.
bx_error_t incorporate(node_t* node, ptrdiff_t state) noexcept
{
    _bx_jt_structure* tree = node->junction_tree;
    if (!node->home->compressed && state >= 0 && node->discrete.evidence_table->data[state] == 1) {
        node->mark = 1;
        return bx_error_none;
    }
    if (bx_error_t result = _bx_combine(node->discrete.evidence_control, /*simplify=*/0))
        return _bx_set_error(result);
    clique_t* clique = node->discrete.evidence_clique;
    if (tree->equilibrium != bx_equilibrium_none) {
        node->conflict_clique = clique;
        clique->conflict *= _bx_probability_of_evidence(node);
    }
    clique->mark = 1;
    return bx_error_none;
}

// Zeroes every node mark of the domain.
void clear_node_marks(_bx_domain_structure* domain) noexcept
{
    for (node_t* node = domain->first_node; node; node = node->next) node->mark = 0;
}

// Steps 3 to 7 of the driver; a failure is returned for the driver's reset.
bx_error_t make_consistent(_bx_jt_structure* tree, clique_t* root, int equilibrium, int mode) noexcept
{
    _bx_domain_structure* domain = tree->domain;

    // 3. Prepare.
    for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->conflict = 1.0;
    for (node_t** node = tree->nodes; *node; ++node) (*node)->conflict_clique = nullptr;
    tree->conflict = 1.0;
    tree->running_normalization_constant = 1.0;
    tree->log_running_normalization_constant = 0.0;
    node_t** evidence = tree->node_scratch;
    size_t evidence_count = 0;
    if (tree->evidence_to_propagate)
        for (node_t** node = tree->nodes; *node; ++node)
            if (_bx_node_evidence_to_propagate(*node)) evidence[evidence_count++] = *node;
    evidence[evidence_count] = nullptr;

    node_t** hard = nullptr;
    node_t** soft = nullptr;
    const bool same_equilibrium = equilibrium == tree->equilibrium;

    if (mode == bx_evidence_mode_normal) {
        // 4.1 The propagated evidence before this propagation.
        if (bx_error_t result =
                _bx_find_propagated_evidence_nodes(tree, &domain->dconnect_scratch, &domain->dconnect_capacity))
            return result;
        hard = domain->dconnect_scratch;
        soft = hard;
        while (*soft) ++soft;
        ++soft;

        // 4.2 Which cliques take part, and how the evidence enters.
        bool ratio;
        if (same_equilibrium) {
            for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->mark = 0;
            ratio = tree->evidence_mode != bx_evidence_mode_fast_retraction;
            if (!ratio) {
                for (node_t** node = hard; *node; ++node)
                    if ((*node)->discrete.evidence_clique) (*node)->discrete.evidence_clique->mark = 1;
                for (node_t** node = soft; *node; ++node)
                    if ((*node)->discrete.evidence_clique) (*node)->discrete.evidence_clique->mark = 1;
            }
        } else {
            for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->mark = 1;
            ratio = tree->evidence_mode == bx_evidence_mode_normal;
        }

        if (ratio) {
            // 4.3 Multiply in the ratio of new to old findings.
            for (node_t** node = evidence; *node; ++node) {
                node_t* x = *node;
                if (!_bx_is_discrete(x)) continue;
                const size_t n = x->discrete.number_of_states;
                bx_number_t* table = x->discrete.evidence_table->data;
                for (size_t i = 0; i < n; ++i)
                    if (table[i] != 0) table[i] = bx_number_t(_bx_node_get_entered_finding(x, i) / table[i]);
                const ptrdiff_t state = only_possible_state(table, n);
                x->discrete.propagated_state = state;
                if (bx_error_t result = incorporate(x, state)) return result;
                take_entered_findings(x);
            }
            if (BX_NEVER(tree_has_continuous(tree))) return _bx_set_error(bx_error_error);  // CG evidence pending
        } else {
            // 4.4 The clique tables hold no evidence: enter all of it.
            for (node_t** node = evidence; *node; ++node)
                if (_bx_is_discrete(*node)) take_entered_findings(*node);
            for (node_t** node = tree->nodes; *node; ++node)
                if (_bx_is_discrete(*node) && _bx_node_evidence_is_entered(*node))
                    if (bx_error_t result = incorporate(*node, (*node)->discrete.propagated_state)) return result;
        }

        // 4.6 Instantiation by zeroing.
        if (!domain->compressed) {
            size_t marked = 0;
            for (node_t** node = tree->nodes; *node; ++node) marked += (*node)->mark != 0;
            auto* list = _bx_allocate_array<node_t*>(marked + 1);
            if (!list) {
                clear_node_marks(domain);
                return bx_error_no_memory;
            }
            size_t length = 0;
            for (node_t** node = tree->nodes; *node; ++node)
                if ((*node)->mark) list[length++] = *node;
            list[length] = nullptr;
            if (root) root->mark = 1;
            clique_t* chosen = _bx_identify_subtree(tree, list);
            _bx_free(list);
            clique_t* start = root ? root : chosen;
            size_t widest = 0;
            for (clique_t** clique = tree->cliques; *clique; ++clique)
                if ((*clique)->mark && (*clique)->probability_table->discrete_count > widest)
                    widest = (*clique)->probability_table->discrete_count;
            if (widest > 0 && start) {
                auto* strides = _bx_allocate_array<size_t>(widest);
                if (!strides) {
                    clear_node_marks(domain);
                    return bx_error_no_memory;
                }
                bx_error_t result = enter_evidence(start, strides);
                _bx_free(strides);
                if (result) return result;
            }
            clear_node_marks(domain);
        }
    } else {
        // 5. Fast retraction: findings stay out of the clique tables.
        if (same_equilibrium) {
            for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->mark = 0;
            if (root) root->mark = 1;
            (void)_bx_identify_subtree(tree, evidence);
        } else {
            for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->mark = 1;
        }
        for (node_t** node = evidence; *node; ++node)
            if (_bx_is_discrete(*node)) take_entered_findings(*node);
    }

    // 6. The nodes whose beliefs may change. d-separation from the new
    // evidence keeps a sum-marginal, but not a max-marginal: in X -> Y <- Z,
    // the most probable configurations with X = x depend on a finding on Z
    // through the maximization over Y. So only sum propagation restricts the
    // update; max propagation recomputes every belief.
    node_t** update = tree->nodes;
    if (equilibrium == bx_equilibrium_sum && same_equilibrium &&
        (tree->evidence_mode == bx_evidence_mode_normal || !tree->evidence_propagated) &&
        mode == bx_evidence_mode_normal && tree->approximation_factor == 1.0 && !tree->root->utility_table) {
        if (bx_error_t result = _bx_jt_mark_d_connected_nodes(tree, evidence, hard, soft)) {
            clear_node_marks(domain);
            return result;
        }
        size_t length = 0;
        for (node_t** node = tree->nodes; *node; ++node)
            if ((*node)->mark) evidence[length++] = *node;
        evidence[length] = nullptr;
        update = evidence;
        clear_node_marks(domain);
    }

    // 7.
    if (bx_error_t result = _bx_jt_global_propagate(tree, root, update, equilibrium, mode)) return result;
    tree->evidence_mode = mode;
    tree->equilibrium = equilibrium;
    tree->evidence_to_propagate = 0;
    tree->evidence_propagated = tree->likelihood_propagated = tree->cg_evidence_propagated = 0;
    for (node_t** node = tree->nodes; *node; ++node) {
        node_t* x = *node;
        if (_bx_is_discrete(x)) {
            if (_bx_node_evidence_is_propagated(x)) tree->evidence_propagated = 1;
            if (_bx_node_likelihood_is_propagated(x)) tree->likelihood_propagated = 1;
        } else if (x->continuous.propagated) {
            tree->cg_evidence_propagated = tree->evidence_propagated = 1;
        }
    }
    return _bx_set_error(bx_error_none);
}

bool must_reset(const _bx_jt_structure* tree, int mode) noexcept
{
    if (tree->tables_to_propagate || tree->equilibrium == bx_equilibrium_none) return true;
    if (mode == bx_evidence_mode_normal && tree->evidence_to_propagate &&
        tree->evidence_mode != bx_evidence_mode_fast_retraction && tree->evidence_propagated)
        for (node_t* const* node = tree->nodes; *node; ++node)
            if (_bx_node_evidence_to_retract(*node)) return true;
    if (mode == bx_evidence_mode_fast_retraction && tree->evidence_mode == bx_evidence_mode_normal &&
        tree->evidence_propagated)
        return true;
    if (tree->domain->decision_count && tree->evidence_to_propagate)
        for (node_t* const* node = tree->nodes; *node; ++node)
            if ((*node)->category == bx_node_category_decision &&
                (_bx_node_evidence_is_entered(*node) != 0) != (_bx_node_evidence_is_propagated(*node) != 0))
                return true;
    return false;
}

}  // namespace

bx_error_t _bx_jt_global_propagate(_bx_jt_structure* tree, clique_t* root, node_t* const* update, int equilibrium,
                                   int mode) noexcept
{
    _bx_domain_structure* domain = tree->domain;
    // 1.
    if (root)
        (void)_bx_mark_subtree(root, nullptr);
    else
        root = _bx_identify_subtree(tree, nullptr);
    if (BX_NEVER(!root)) return _bx_set_error(bx_error_error);
    // 2.
    if (bx_error_t result = _bx_collect_evidence(root, nullptr, nullptr, equilibrium, mode)) return result;
    // 3.
    const double c = _bx_normalization_constant(root->probability_table, equilibrium, mode, /*restrict_=*/1);
    if (bx_error_t result = _bx_check_norm_factor(c)) return result;
    // 4.
    if (tree->equilibrium != bx_equilibrium_none) {
        root->conflict /= c;
        if (mode == bx_evidence_mode_fast_retraction) {
            const _bx_table_structure* table = root->probability_table;
            for (size_t i = 0; i < table->discrete_count; ++i) {
                node_t* x = table->nodes[i];
                if (!_bx_node_evidence_is_propagated(x)) continue;
                x->conflict_clique = root;
                root->conflict *= _bx_probability_of_evidence(x);
            }
        }
        tree->conflict = root->conflict;
    }
    // 5.
    if (mode == bx_evidence_mode_fast_retraction || domain->compressed) {
        _bx_normalize_with(root->probability_table, c);
    } else if (bx_error_t result = _bx_table_normalize_possible_entries_with(root->probability_table, c)) {
        return result;
    }
    // 6.
    tree->running_normalization_constant *= c;
    tree->log_running_normalization_constant += std::log(c);
    tree->normalization_constant *= tree->running_normalization_constant;
    tree->log_normalization_constant += tree->log_running_normalization_constant;
    domain->function_values_valid[0] = 0;
    // 7. The cliques holding a node to update take part in the distribution.
    for (node_t* const* node = update; *node; ++node) (*node)->mark = 1;
    for (clique_t** clique = tree->cliques; *clique; ++clique) {
        const _bx_table_structure* table = (*clique)->probability_table;
        for (node_t* const* node = table->nodes; *node; ++node)
            if ((*node)->mark) {
                (*clique)->mark = 1;
                break;
            }
    }
    for (node_t* const* node = update; *node; ++node) (*node)->mark = 0;
    (void)_bx_mark_subtree(root, nullptr);
    // 8.
    if (bx_error_t result = _bx_distribute_evidence(root, nullptr, nullptr, equilibrium, mode, /*restrict_=*/1))
        return result;
    if (bx_error_t result = _bx_update_beliefs(update, equilibrium, mode, /*restrict_=*/1)) return result;
    return _bx_update_utilities(tree, /*restrict_=*/1);
}

bx_error_t _bx_jt_make_consistent(_bx_jt_structure* tree, clique_t* root, int equilibrium, int mode) noexcept
{
    // 1.
    if (must_reset(tree, mode))
        if (bx_error_t result = _bx_jt_reset_inference_engine(
                tree, /*all_policies=*/0, /*calibrate=*/mode == bx_evidence_mode_fast_retraction ? 1 : 0))
            return result;
    // 2.
    if (equilibrium == tree->equilibrium && tree->evidence_to_propagate == 0 &&
        (tree->evidence_mode == mode || !tree->evidence_propagated))
        return _bx_set_error(bx_error_none);
    bx_error_t result = make_consistent(tree, root, equilibrium, mode);
    if (!result) return bx_error_none;
    // 8. Reset, and report the first cause. A failure while the findings
    // were entered can leave selections marked for the zeroing walk.
    clear_node_marks(tree->domain);
    (void)_bx_jt_reset_inference_engine(tree, /*all_policies=*/1, /*calibrate=*/1);
    return _bx_set_error(result);
}

namespace {

bool only_discrete_chance_nodes(const _bx_domain_structure* domain) noexcept
{
    for (const node_t* node = domain->first_node; node; node = node->next)
        if (node->category != bx_node_category_chance || !_bx_is_discrete(node)) return false;
    return true;
}

// The checks shared by the tree and clique propagation.
bx_error_t check_tree_propagation(const _bx_jt_structure* tree, int equilibrium, int mode) noexcept
{
    if (!(equilibrium == bx_equilibrium_sum && mode == bx_evidence_mode_normal)) {
        if (tree_has_continuous(tree) || tree->root->utility_table) return bx_error_usage;
        if (mode == bx_evidence_mode_fast_retraction && tree->domain->compressed) return bx_error_compressed;
    }
    if (!tree->domain->compiled) return bx_error_not_compiled;  // no table data before compilation
    if (!_bx_jt_evidence_is_valid(tree)) return bx_error_invalid_evidence;
    return bx_error_none;
}

}  // namespace

bx_error_t _bx_domain_propagate(_bx_domain_structure* domain, int equilibrium, int mode) noexcept
{
    bx_error_t result = bx_error_none;
    for (_bx_jt_structure* tree = domain->junction_trees; tree && !result; tree = tree->next)
        result = _bx_jt_make_consistent(tree, nullptr, equilibrium, mode);
    if (!result) return bx_error_none;
    (void)_bx_domain_reset_inference_engine(domain);
    return _bx_set_error(result);
}

BX_API bx_status_t bx_domain_propagate(bx_domain_t domain, bx_equilibrium_t equilibrium, bx_evidence_mode_t mode)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(valid_equilibrium(equilibrium), bx_mark_status);
    BX_REQUIRE(valid_mode(mode), bx_mark_status);
    return bx::detail::call_status([&] {
        if (!domain->compiled) return bx_error_not_compiled;
        if (!(equilibrium == bx_equilibrium_sum && mode == bx_evidence_mode_normal)) {
            if (!only_discrete_chance_nodes(domain)) return bx_error_usage;
            if (mode == bx_evidence_mode_fast_retraction && domain->compressed) return bx_error_compressed;
        }
        if (!_bx_domain_evidence_is_valid(domain)) return bx_error_invalid_evidence;
        return _bx_domain_propagate(domain, equilibrium, mode);
    });
}

BX_API bx_status_t bx_jt_propagate(bx_junction_tree_t tree, bx_equilibrium_t equilibrium, bx_evidence_mode_t mode)
{
    BX_REQUIRE(tree, bx_mark_status);
    BX_REQUIRE(valid_equilibrium(equilibrium), bx_mark_status);
    BX_REQUIRE(valid_mode(mode), bx_mark_status);
    return bx::detail::call_status([&] {
        if (bx_error_t result = check_tree_propagation(tree, equilibrium, mode)) return result;
        return _bx_jt_make_consistent(tree, nullptr, equilibrium, mode);
    });
}

BX_API bx_status_t bx_clique_propagate(bx_clique_t clique, bx_equilibrium_t equilibrium, bx_evidence_mode_t mode)
{
    BX_REQUIRE(clique && clique->junction_tree, bx_mark_status);
    BX_REQUIRE(valid_equilibrium(equilibrium), bx_mark_status);
    BX_REQUIRE(valid_mode(mode), bx_mark_status);
    return bx::detail::call_status([&] {
        if (bx_error_t result = check_tree_propagation(clique->junction_tree, equilibrium, mode)) return result;
        return _bx_jt_make_consistent(clique->junction_tree, clique, equilibrium, mode);
    });
}
