// total_weight.h: the total-weight triangulation of a prime component (the
// least sum of clique weights over its minimal triangulations): the minimal
// separators of the component and their blocks (separators.cpp) and the
// optimal triangulation of every block by potential maximal cliques
// (optimal_fragments.cpp), for these files and the triangulation driver.
// forest.h includes it after the triangulation graphs it builds on: include
// forest.h.
#ifndef BX_INFERENCE_FOREST_TOTAL_WEIGHT_H
#define BX_INFERENCE_FOREST_TOTAL_WEIGHT_H

// One minimal separator found in the component's graph.
struct _bx_separator_item {
    _bx_vertex** vertices;             // sorted; owned until packed; NULL ends the items
    _bx_separator_item* link_a;        // hashed: head of the chain of hash value = this index;
                                       // optimal search: previous item of the active list
    _bx_separator_item* link_b;        // hashed: next item of the same chain;
                                       // optimal search: next item of the active list
    _bx_fragment** blocks;             // NULL-terminated, one per component of the graph
                                       // minus the separator; NULL until split
    double weight;                     // clique weight of the vertices
};

// The separators of one graph, hashed inside their own array.
struct _bx_separator_collection {
    _bx_fragment* fragment;            // owned: the graph to triangulate
    _bx_separator_item* items;         // capacity entries; count used, then a terminator
    size_t count;
    size_t expanded;                   // items 0 .. expanded - 1 were enumerated from
    size_t capacity;
    size_t hash_size;                  // the largest prime not above the capacity
    _bx_vertex** packed;               // the kept lists in one block, or NULL
};

// The block's owner separator (NULL outside the search) and its referencing
// separators, typed.
inline _bx_separator_item* _bx_owner_of(const _bx_fragment* fragment) noexcept
{
    return static_cast<_bx_separator_item*>(fragment->owner_separator);
}
inline _bx_separator_item** _bx_referencing_of(const _bx_fragment* fragment) noexcept
{
    return reinterpret_cast<_bx_separator_item**>(fragment->referencing_separators);
}

// A collection over the fragment (taken over) with room for 32 items; NULL
// with no_memory (the fragment then stays with the caller).
[[nodiscard]] _bx_separator_collection* _bx_new_separator_collection(_bx_fragment* fragment) noexcept;
// Frees the items' blocks and lists, the fragment and the record; NULL is
// ignored.
void _bx_free_separator_collection(_bx_separator_collection* collection) noexcept;
// Triangulates the collection's fragment, which is not a clique, appending
// its cliques to the array. counter numbers the subgraphs of splits over the
// domain's separator limit. 0, or no_memory, io or a name-lookup error.
[[nodiscard]] bx_error_t _bx_triangulate_using_separators(_bx_separator_collection* collection,
                                                          _bx_vertex_list_array* cliques,
                                                          int32_t* counter) noexcept;

// 1 when a vertex of the fragment is continuous, else the least number of
// states of its vertices.
size_t _bx_min_number_of_states(const _bx_fragment* fragment) noexcept;

// The optimal triangulation of the blocks (owned by the collection's kept,
// sorted and split separators), in ascending vertex count: sets the cost and
// decomposition of every block. bound is the greedy cost + 1. 0 or no_memory.
[[nodiscard]] bx_error_t _bx_triangulate_all_fragments(_bx_fragment* const* fragments,
                                                       _bx_separator_collection* collection,
                                                       double bound) noexcept;
// Appends the cliques of a costed block's optimal triangulation. 0 or
// no_memory.
[[nodiscard]] bx_error_t _bx_collect_cliques(_bx_fragment* fragment, _bx_vertex_list_array* cliques) noexcept;

#endif  // BX_INFERENCE_FOREST_TOTAL_WEIGHT_H
