// subtree.cpp: roots and subtrees of junction trees: marking the smallest
// connected part of a tree that joins the marked cliques, choosing the root
// of a propagation (the marked clique with the fewest configurations, a
// strong root in trees with continuous nodes), and finding cliques that
// cover a set of nodes.
//
// Every search and fold goes through the clique walker (clique_walk.h):
// pre-order, neighbours in link order, never back to the clique it came
// from; the folds keep their running values in the cliques' walk_value.
#include "inference/propagation/propagation.h"

#include "inference/forest/clique_walk.h"

namespace {

using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;

bool has_continuous(const link_t* link) noexcept
{
    return link->separator_control->small_probability->continuous_count != 0;
}

bool smaller(const clique_t* a, const clique_t* b) noexcept
{
    return a->probability_table->size < b->probability_table->size;
}

bool holds(const clique_t* clique, const _bx_node_structure* node) noexcept
{
    return _bx_node_in_list(node, clique->probability_table->nodes);
}

bool holds_all(const clique_t* clique, _bx_node_structure* const* nodes) noexcept
{
    return _bx_subset_of_node_list(nodes, clique->probability_table->nodes);
}

using bx::detail::every_clique_link;
using bx::detail::no_clique_visit;
using bx::detail::walk_cliques;

// The first marked clique in pre-order from k, descending only through
// unmarked cliques; *separator (when asked for) receives the separator
// table through which it was reached.
clique_t* find_clique_with_new_evidence(clique_t* k, clique_t* from,
                                        _bx_table_structure** separator) noexcept
{
    return walk_cliques(k, from, every_clique_link{}, [separator](clique_t* c, link_t* link) -> clique_t* {
        if (!c->mark) return nullptr;
        if (link && separator) *separator = link->separator_control->small_probability;
        return c;
    }, no_clique_visit{});
}

// The first clique in pre-order from k whose table holds the node.
clique_t* find_nearest_clique_with_node(clique_t* k, clique_t* from,
                                        const _bx_node_structure* node) noexcept
{
    return walk_cliques(
        k, from, every_clique_link{}, [node](clique_t* c, link_t*) { return holds(c, node) ? c : nullptr; },
        no_clique_visit{});
}

// A post-order fold from k over the links that `follow` accepts: each
// clique starts with the value `initial` gives it (kept in walk_value), and
// when every clique beyond it is done, `finish` gives its result and
// `combine` folds that into its parent's value. Returns k's result.
template <class Follow, class Initial, class Finish, class Combine>
clique_t* fold(clique_t* k, clique_t* from, Follow&& follow, Initial&& initial, Finish&& finish,
               Combine&& combine) noexcept
{
    clique_t* result = nullptr;
    walk_cliques(
        k, from, follow, [&](clique_t* c, link_t*) { c->walk_value = initial(c); },
        [&](clique_t* c, link_t* link) {
            clique_t* value = finish(c);
            if (!link) {
                result = value;
                return;
            }
            clique_t* parent = c->walk_from;
            parent->walk_value = combine(parent->walk_value, value);
        });
    return result;
}

// The smallest clique among k and the cliques reachable from it through
// links that `follow` accepts (strictly smaller replaces, so ties keep the
// clique met first).
template <class Follow>
clique_t* smallest_reachable(clique_t* k, clique_t* from, Follow&& follow) noexcept
{
    return fold(
        k, from, follow, [](clique_t* c) { return c; }, [](clique_t* c) { return c->walk_value; },
        [](clique_t* best, clique_t* result) { return smaller(result, best) ? result : best; });
}

clique_t* find_best_clique_with_nodes(clique_t* k, clique_t* from, _bx_node_structure* const* nodes) noexcept
{
    return smallest_reachable(k, from,
                              [&](clique_t*, link_t* link) { return holds_all(link->neighbor, nodes); });
}

clique_t* select_best_strong_root(clique_t* k, clique_t* from) noexcept
{
    return smallest_reachable(k, from, [](clique_t*, link_t* link) {
        return link->neighbor->mark && !has_continuous(link);
    });
}

// The smallest marked clique, marking every clique between the start and a
// marked clique; ties go to the clique met first (a clique over its subtrees,
// an earlier neighbour over a later one).
clique_t* select_root(clique_t* k, clique_t* from) noexcept
{
    return fold(
        k, from, [](clique_t*, link_t*) { return true; }, [](clique_t*) { return nullptr; },
        [](clique_t* c) -> clique_t* {
            clique_t* best = c->walk_value;
            if (!c->mark) {
                if (!best) return nullptr;
                c->mark = 1;  // it lies on the way to a marked clique
            }
            return (!best || !smaller(best, c)) ? c : best;
        },
        [](clique_t* best, clique_t* result) {
            return (best && (!result || !smaller(result, best))) ? best : result;
        });
}

// From the first marked clique reached through separators without
// continuous nodes, the best strong root; a marked clique beyond a separator
// with a continuous node makes the clique in front of it the root.
clique_t* select_strong_root(clique_t* k, clique_t* from) noexcept
{
    // Beyond a separator with a continuous node the walk goes on only into a
    // subtree that holds a mark; marking it walks only cliques that this
    // walk has not entered.
    auto descend = [](clique_t* c, link_t* link) {
        return !has_continuous(link) || _bx_mark_subtree(link->neighbor, c) != 0;
    };
    return walk_cliques(
        k, from, descend,
        [](clique_t* c, link_t* link) -> clique_t* {
            if (link && has_continuous(link)) {
                clique_t* front = c->walk_from;
                front->mark = 1;
                return front;
            }
            return c->mark ? select_best_strong_root(c, c->walk_from) : nullptr;
        },
        no_clique_visit{});
}

BX_HOT_TEXT
clique_t* find_clique_in_subtree(_bx_jt_structure* tree, _bx_node_structure* const* nodes) noexcept
{
    clique_t* q = tree->root;
    for (size_t i = _bx_node_list_length(nodes); i-- > 0;) {
        clique_t* n = find_nearest_clique_with_node(q, nullptr, nodes[i]);
        if (n != q && !holds_all(n, nodes + i + 1)) return n;
        q = n;
    }
    return find_best_clique_with_nodes(q, nullptr, nodes);
}

// Marks, for every node of the list, the first clique in pre-order from k
// whose table holds it (find_nearest_clique_with_node for each node), in one
// walk instead of one walk per node: a propagation may instantiate
// thousands of nodes. While the walk runs, a node still looking for its
// clique carries 2 on top of its mark. The listed nodes' marks must be 0 or 1
// (propagation passes its instantiated nodes, marked 1, or unmarked ones).
void mark_nearest_cliques(clique_t* k, _bx_node_structure* const* nodes) noexcept
{
    size_t left = 0;
    for (_bx_node_structure* const* node = nodes; *node; ++node)
        if ((*node)->mark < 2) {
            (*node)->mark += 2;
            ++left;
        }
    auto visit = [&](clique_t* c) {
        for (_bx_node_structure** node = c->probability_table->nodes; *node; ++node)
            if ((*node)->mark >= 2) {
                (*node)->mark -= 2;
                c->mark = 1;
                --left;
            }
    };
    walk_cliques(k, nullptr, every_clique_link{}, [&](clique_t* c, link_t*) {
        visit(c);
        return left == 0;
    }, no_clique_visit{});
    for (_bx_node_structure* const* node = nodes; *node && left > 0; ++node)
        if ((*node)->mark >= 2) {
            (*node)->mark -= 2;  // in no clique reachable from k
            --left;
        }
}

bool tree_has_continuous_nodes(const _bx_jt_structure* tree) noexcept
{
    for (_bx_node_structure** node = tree->nodes; *node; ++node)
        if ((*node)->kind == bx_node_kind_continuous) return true;
    return false;
}

}  // namespace

BX_HOT_TEXT
int _bx_mark_subtree(clique_t* k, clique_t* from) noexcept
{
    // A clique is marked when a marked clique lies beyond one of its links;
    // every link is walked (no early stop).
    clique_t* result = fold(
        k, from, [](clique_t*, link_t*) { return true; }, [](clique_t*) { return nullptr; },
        [](clique_t* c) { return c->mark ? c : nullptr; },
        [](clique_t* parent_value, clique_t* child_value) {
            if (child_value) child_value->walk_from->mark = 1;
            return parent_value;
        });
    return result ? result->mark : 0;
}

BX_HOT_TEXT
clique_t* _bx_identify_subtree(_bx_jt_structure* tree, _bx_node_structure* const* nodes) noexcept
{
    if (nodes && *nodes) {
        clique_t* e = find_clique_with_new_evidence(tree->root, nullptr, nullptr);
        if (!e) e = find_clique_in_subtree(tree, nodes);
        mark_nearest_cliques(e, nodes);
    }
    clique_t* e = find_clique_with_new_evidence(tree->root, nullptr, nullptr);
    if (!e) return nullptr;
    if (!tree_has_continuous_nodes(tree)) return select_root(e, nullptr);
    _bx_mark_subtree(e, nullptr);
    return select_strong_root(tree->root, nullptr);
}

clique_t* _bx_construct_subtree(_bx_jt_structure* tree, _bx_node_structure* const* nodes,
                                _bx_table_structure** separator) noexcept
{
    for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->mark = 0;
    clique_t* c = find_clique_in_subtree(tree, nodes);
    for (_bx_node_structure* const* node = nodes; *node; ++node)
        if (clique_t* n = find_nearest_clique_with_node(c, nullptr, *node)) n->mark = 1;
    _bx_mark_subtree(c, nullptr);
    *separator = nullptr;
    return find_clique_with_new_evidence(tree->root, nullptr, separator);
}
