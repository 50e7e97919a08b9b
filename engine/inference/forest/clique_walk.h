// clique_walk.h: the one walk over the cliques of a junction tree, which
// every search, fold and message pass over a tree goes through.
//
// Order: pre-order from the start clique, neighbours in link order (newest
// link first), never back to the clique the walk came from. A clique is
// entered before every clique beyond it and left after all of them, so the
// same walk serves pre-order visits (distribute, searches) and post-order
// visits (collect, folds of values toward the start).
//
// State: the walk keeps its place in the cliques' walk fields instead of a
// stack, so it allocates nothing and a tree of any depth is walked without
// growing the call stack. walk_from is the clique a clique was entered from
// (the `from` argument for the start); while a clique's subtrees are walked,
// walk_next is the link that leads into the subtree being walked, so a leave
// visit gets the link from the parent in O(1). walk_value is left to the
// visits (folds keep their running value there). A visit may start another
// walk beyond a link that this walk does not descend: the two walks then
// touch disjoint cliques.
#ifndef BX_INFERENCE_FOREST_CLIQUE_WALK_H
#define BX_INFERENCE_FOREST_CLIQUE_WALK_H

#include "inference/forest/forest.h"

#include <type_traits>

namespace bx::detail {

// A visit that does nothing, for a walk that needs only one kind of visit.
struct no_clique_visit {
    void operator()(_bx_clique_structure*, _bx_neighbor_structure*) const noexcept {}
};

// A link filter that descends every link.
struct every_clique_link {
    bool operator()(_bx_clique_structure*, _bx_neighbor_structure*) const noexcept { return true; }
};

// The clique's link that leads to the neighbour `to`, or NULL. During a walk,
// link_to(clique, clique->walk_from) is the way back toward the start.
inline _bx_neighbor_structure* link_to(_bx_clique_structure* clique, const _bx_clique_structure* to) noexcept
{
    for (_bx_neighbor_structure* link = clique->neighbors; link; link = link->next)
        if (link->neighbor == to) return link;
    return nullptr;
}

// The clique's control toward the separator it shares with the neighbour
// `to`, or NULL.
inline _bx_control_structure* control_toward(_bx_clique_structure* clique, const _bx_clique_structure* to) noexcept
{
    _bx_neighbor_structure* link = link_to(clique, to);
    return link ? link->separator_control : nullptr;
}

template <class Visit>
using clique_visit_result_t = std::invoke_result_t<Visit&, _bx_clique_structure*, _bx_neighbor_structure*>;

// What a walk returns: the visits' result type, or bool when both visits
// return nothing. Two visits that return values return the same type.
template <class Enter, class Leave>
using clique_walk_result_t = std::conditional_t<
    !std::is_void_v<clique_visit_result_t<Enter>>, clique_visit_result_t<Enter>,
    std::conditional_t<!std::is_void_v<clique_visit_result_t<Leave>>, clique_visit_result_t<Leave>, bool>>;

// Runs a visit; true when its result asks the walk to stop (kept in *stop).
template <class Result, class Visit>
BX_HOT_TEXT_CLANG
inline bool clique_visit_stops(Visit& visit, _bx_clique_structure* clique, _bx_neighbor_structure* link,
                               Result* stop) noexcept
{
    if constexpr (std::is_void_v<clique_visit_result_t<Visit>>) {
        visit(clique, link);
        return false;
    } else {
        *stop = visit(clique, link);
        return static_cast<bool>(*stop);
    }
}

// Walks the cliques reachable from start without stepping back into from
// (NULL: the whole tree of start). descend(clique, link) says whether the
// walk goes through the clique's link into link->neighbor; the link back to
// the clique's walk_from is never offered. enter(clique, link) runs when a
// clique is reached and leave(clique, link) when every clique beyond it is
// done; link is the link through which the walk reached the clique (owned by
// clique->walk_from, link->neighbor == clique), NULL for the start. A visit
// that returns a value stops the walk at the first value that converts to
// true (an error code, a clique found) and the walk returns it; otherwise
// the walk returns the value-initialized result (0, NULL, false). Visits
// that return nothing never stop the walk.
template <class Descend, class Enter, class Leave>
clique_walk_result_t<Enter, Leave> walk_cliques(_bx_clique_structure* start, _bx_clique_structure* from,
                                                Descend&& descend, Enter&& enter, Leave&& leave) noexcept
{
    using result_t = clique_walk_result_t<Enter, Leave>;
    static_assert(std::is_void_v<clique_visit_result_t<Enter>> || std::is_void_v<clique_visit_result_t<Leave>> ||
                      std::is_same_v<clique_visit_result_t<Enter>, clique_visit_result_t<Leave>>,
                  "both visits of a walk return the same type");
    result_t stop{};
    start->walk_from = from;
    start->walk_next = start->neighbors;
    if (clique_visit_stops(enter, start, nullptr, &stop)) return stop;
    for (_bx_clique_structure* current = start;;) {
        _bx_neighbor_structure* link = current->walk_next;
        while (link && (link->neighbor == current->walk_from || !descend(current, link))) link = link->next;
        current->walk_next = link;
        if (link) {
            _bx_clique_structure* child = link->neighbor;
            child->walk_from = current;
            child->walk_next = child->neighbors;
            if (clique_visit_stops(enter, child, link, &stop)) return stop;
            current = child;
            continue;
        }
        if (current == start) {
            clique_visit_stops(leave, current, nullptr, &stop);
            return stop;
        }
        _bx_clique_structure* parent = current->walk_from;
        _bx_neighbor_structure* into = parent->walk_next;
        if (clique_visit_stops(leave, current, into, &stop)) return stop;
        parent->walk_next = into->next;
        current = parent;
    }
}

}  // namespace bx::detail

#endif  // BX_INFERENCE_FOREST_CLIQUE_WALK_H
