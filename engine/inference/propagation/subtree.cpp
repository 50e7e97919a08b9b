// subtree.cpp: roots and subtrees of junction trees: marking the smallest
// connected part of a tree that joins the marked cliques, choosing the root
// of a propagation (the marked clique with the fewest configurations, a
// strong root in trees with continuous nodes), and finding cliques that
// cover a set of nodes.
//
// Every search walks neighbour links in list order and never steps back to
// the clique it came from. The walks keep their state in the cliques
// (walk_from, walk_next, walk_value) instead of recursing, so that a tree of
// any depth is walked without growing the call stack and without
// allocating; each visits the cliques in the order of the recursive
// description.
#include "inference/propagation/propagation.h"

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

void enter(clique_t* clique, clique_t* from, clique_t* value = nullptr) noexcept
{
    clique->walk_from = from;
    clique->walk_next = clique->neighbors;
    clique->walk_value = value;
}

// The clique's next link that does not lead back, or NULL.
link_t* next_link(clique_t* clique) noexcept
{
    link_t* link = clique->walk_next;
    while (link && link->neighbor == clique->walk_from) link = link->next;
    clique->walk_next = link ? link->next : nullptr;
    return link;
}

// The first marked clique in pre-order from k, descending only through
// unmarked cliques; *separator (when asked for) receives the separator
// table through which it was reached.
clique_t* find_clique_with_new_evidence(clique_t* k, clique_t* from,
                                        _bx_table_structure** separator) noexcept
{
    if (k->mark) return k;
    enter(k, from);
    for (clique_t* current = k;;) {
        if (link_t* link = next_link(current)) {
            clique_t* n = link->neighbor;
            if (n->mark) {
                if (separator) *separator = link->separator_control->small_probability;
                return n;
            }
            enter(n, current);
            current = n;
        } else if (current == k) {
            return nullptr;
        } else {
            current = current->walk_from;
        }
    }
}

// The first clique in pre-order from k whose table holds the node.
clique_t* find_nearest_clique_with_node(clique_t* k, clique_t* from,
                                        const _bx_node_structure* node) noexcept
{
    if (holds(k, node)) return k;
    enter(k, from);
    for (clique_t* current = k;;) {
        if (link_t* link = next_link(current)) {
            clique_t* n = link->neighbor;
            if (holds(n, node)) return n;
            enter(n, current);
            current = n;
        } else if (current == k) {
            return nullptr;
        } else {
            current = current->walk_from;
        }
    }
}

// A post-order walk from k over the links that `follow` accepts: each
// clique starts with the value `initial` gives it, and when a clique is done
// `combine` folds its result into its parent's value. Returns k's result.
template <class Follow, class Initial, class Finish, class Combine>
clique_t* fold(clique_t* k, clique_t* from, Follow&& follow, Initial&& initial, Finish&& finish,
               Combine&& combine) noexcept
{
    enter(k, from, initial(k));
    for (clique_t* current = k;;) {
        if (link_t* link = next_link(current)) {
            if (follow(current, link)) {
                enter(link->neighbor, current, initial(link->neighbor));
                current = link->neighbor;
            }
            continue;
        }
        clique_t* result = finish(current);
        if (current == k) return result;
        current = current->walk_from;
        current->walk_value = combine(current->walk_value, result);
    }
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
    if (k->mark) return select_best_strong_root(k, from);
    enter(k, from);
    for (clique_t* current = k;;) {
        link_t* link = next_link(current);
        if (!link) {
            if (current == k) return nullptr;
            current = current->walk_from;
            continue;
        }
        clique_t* n = link->neighbor;
        if (!has_continuous(link)) {
            if (n->mark) return select_best_strong_root(n, current);
            enter(n, current);
            current = n;
        } else if (_bx_mark_subtree(n, current)) {
            // The walk beyond n used only cliques this walk will not enter.
            current->mark = 1;
            return current;
        }
    }
}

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
    visit(k);
    enter(k, nullptr);
    for (clique_t* current = k; left > 0;) {
        if (link_t* link = next_link(current)) {
            visit(link->neighbor);
            enter(link->neighbor, current);
            current = link->neighbor;
        } else if (current == k) {
            break;
        } else {
            current = current->walk_from;
        }
    }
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

int _bx_mark_subtree(clique_t* k, clique_t* from) noexcept
{
    // A clique is marked when a marked clique lies beyond one of its links;
    // every link is walked (no early stop).
    clique_t* result = fold(
        k, from, [](clique_t*, link_t*) { return true; }, [](clique_t*) { return nullptr; },
        [](clique_t* c) { return c->mark ? c : nullptr; },
        [](clique_t* parent_value, clique_t* result) {
            if (result) result->walk_from->mark = 1;
            return parent_value;
        });
    return result ? result->mark : 0;
}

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
