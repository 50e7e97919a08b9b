// pdag.cpp: the learning graph of structure learning (a partially directed
// acyclic graph over the nodes), its NPC records and their list helpers.
#include "learning/structure.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Lists

namespace {

// Counts the entries before the null terminator; a null list counts as zero, so callers may pass
// lists that were never allocated.
template <class T>
size_t list_length(T* const* list) noexcept
{
    size_t length = 0;
    if (list)
        while (list[length]) ++length;
    return length;
}

// Reallocates the null-terminated array to length + 2 slots and nulls both new slots, so the list
// stays terminated and a later list_insert has one spare slot. For example, 3 entries grow to 5
// slots with slots 3 and 4 null.
template <class T>
bx_error_t list_extend(T*** list) noexcept
{
    size_t length = list_length(*list);
    T** grown = _bx_reallocate_array(*list, length + 2);
    // On failure *list is left unchanged and still valid, and the allocator's error code is
    // returned.
    if (!grown) return static_cast<bx_error_t>(_bx_error_code);
    grown[length] = nullptr;
    grown[length + 1] = nullptr;
    *list = grown;
    return bx_error_none;
}

// Prepends item by moving every entry one slot up. The caller must already have reserved the spare
// slot, as list_extend does.
template <class T>
void list_insert(T** list, T* item) noexcept
{
    size_t length = list_length(list);
    // length + 1 moves the terminator as well, so the list stays null-terminated after the shift.
    std::memmove(list + 1, list, (length + 1) * sizeof(T*));
    list[0] = item;
}

// Shallow copy: the new array holds the same pointers plus a terminator. A null list yields a
// one-slot array holding only the terminator, and a failed allocation returns null.
template <class T>
T** list_copy(T* const* list) noexcept
{
    size_t length = list_length(list);
    T** copy = _bx_allocate_array<T*>(length + 1);
    if (!copy) return nullptr;
    for (size_t i = 0; i < length; ++i) copy[i] = list[i];
    copy[length] = nullptr;
    return copy;
}

}  // namespace

// The typed wrappers below expose the templates for each element type.
size_t _bx_edge_list_length(_bx_pdag_edge* const* list) noexcept { return list_length(list); }
size_t _bx_uncertain_edge_list_length(_bx_uncertain_edge_structure* const* list) noexcept
{
    return list_length(list);
}
size_t _bx_rule_list_length(_bx_rule_structure* const* list) noexcept { return list_length(list); }

bx_error_t _bx_edge_list_extend(_bx_pdag_edge*** list) noexcept { return list_extend(list); }
bx_error_t _bx_uncertain_edge_list_extend(_bx_uncertain_edge_structure*** list) noexcept
{
    return list_extend(list);
}

void _bx_edge_list_insert(_bx_pdag_edge** list, _bx_pdag_edge* edge) noexcept { list_insert(list, edge); }
void _bx_uncertain_edge_list_insert(_bx_uncertain_edge_structure** list,
                                    _bx_uncertain_edge_structure* edge) noexcept
{
    list_insert(list, edge);
}

_bx_uncertain_edge_structure** _bx_uncertain_edge_list_copy(_bx_uncertain_edge_structure* const* list) noexcept
{
    return list_copy(list);
}

_bx_rule_structure** _bx_rule_list_copy(_bx_rule_structure* const* list) noexcept { return list_copy(list); }

void _bx_uncertain_edge_list_remove(_bx_uncertain_edge_structure*** list,
                                    const _bx_uncertain_edge_structure* edge) noexcept
{
    _bx_uncertain_edge_structure** entries = *list;
    size_t length = list_length(entries);
    for (size_t i = 0; i < length; ++i) {
        if (entries[i] == edge) {
            // Moves the entries after i and the terminator down one slot. With length 3 and i 1,
            // that is entries 2 and 3, which is 3 - 1 pointers. An item that is not in the list
            // leaves it unchanged.
            std::memmove(entries + i, entries + i + 1, (length - i) * sizeof(entries[0]));
            --length;
            break;
        }
    }
    // A shrink the allocator refuses keeps the larger block.
    if (auto* shrunk = _bx_reallocate_array(entries, length + 1)) *list = shrunk;
    // A refused shrink is not a failure, so any error the reallocation left is cleared.
    _bx_error_code = bx_error_none;
}

// ---------------------------------------------------------------------------
// Graph

_bx_pdag_structure* _bx_domain_new_graph(_bx_domain_structure* domain, _bx_node_structure* const* nodes) noexcept
{
    auto* graph = _bx_allocate_zeroed<_bx_pdag_structure>();
    if (!graph) return nullptr;
    _bx_home_number_nodes(domain);  // the vertex index is by serial number
    graph->domain = domain;
    // The graph covers either the given null-terminated node list or, when that is null, every
    // node of the domain.
    size_t count = 0;
    if (nodes)
        count = _bx_node_list_length(nodes);
    else
        count = domain->node_count;
    graph->vertex_count = count;
    // An empty graph keeps all its arrays null; _bx_graph_delete and the lookups accept that.
    if (count == 0) return graph;

    // One extra zeroed slot terminates the vertex list.
    graph->vertices = _bx_allocate_zeroed<_bx_pdag_vertex*>(count + 1);
    // The index covers every node of the domain, not only the graph's nodes, because it is
    // addressed by serial_number - 1. Nodes left out of the graph keep a null entry.
    graph->vertex_index = _bx_allocate_zeroed<_bx_pdag_vertex*>(domain->node_count);
    graph->vertex_storage = _bx_allocate_zeroed<_bx_pdag_vertex>(count);
    graph->stack = _bx_allocate_zeroed<_bx_pdag_vertex*>(count);
    graph->positions = _bx_allocate_zeroed<size_t>(count);
    // A partly built graph is released through the ordinary delete, which skips the null arrays.
    if (!graph->vertices || !graph->vertex_index || !graph->vertex_storage || !graph->stack ||
        !graph->positions) {
        _bx_graph_delete(graph);
        _bx_error_code = bx_error_no_memory;
        return nullptr;
    }
    graph->vertex_index_count = domain->node_count;
    _bx_node_structure* node = domain->first_node;
    for (size_t i = 0; i < count; ++i) {
        _bx_node_structure* member = nodes ? nodes[i] : node;
        // Without a node list, the loop walks the domain's linked node list in step with i.
        if (!nodes) node = node->next;
        _bx_pdag_vertex* vertex = &graph->vertex_storage[i];
        vertex->node = member;
        graph->vertices[i] = vertex;
        graph->vertex_index[member->serial_number - 1] = vertex;
    }
    _bx_error_code = bx_error_none;
    return graph;
}

// Returns null for a null argument, for a node of another domain, for a serial number beyond the
// index, and for a node not in this graph.
_bx_pdag_vertex* _bx_graph_get_vertex(const _bx_pdag_structure* graph, const _bx_node_structure* node) noexcept
{
    if (!graph || !node || node->home != graph->domain) return nullptr;
    size_t slot = node->serial_number - 1;
    if (slot >= graph->vertex_index_count) return nullptr;
    return graph->vertex_index[slot];
}

// Scans v's incident edges and ignores direction, so (v, w) and (w, v) find the same edge. The
// graph argument is unused, and v must not be null.
_bx_pdag_edge* _bx_graph_get_edge(const _bx_pdag_structure*, const _bx_pdag_vertex* v,
                                  const _bx_pdag_vertex* w) noexcept
{
    if (!v->edges) return nullptr;
    for (_bx_pdag_edge* const* e = v->edges; *e; ++e)
        if (((*e)->from == v && (*e)->to == w) || ((*e)->from == w && (*e)->to == v)) return *e;
    return nullptr;
}

_bx_pdag_edge* _bx_graph_new_edge(_bx_pdag_structure* graph, _bx_pdag_vertex* from, _bx_pdag_vertex* to,
                                  bx_pdag_edge_type type) noexcept
{
    // An existing edge between the two vertices is reoriented and retyped in place rather than
    // duplicated.
    _bx_pdag_edge* edge = _bx_graph_get_edge(graph, from, to);
    if (edge) {
        edge->from = from;
        edge->to = to;
        edge->type = type;
        _bx_error_code = bx_error_none;
        _bx_graph_uncompile(graph);
        return edge;
    }
    // The edge array keeps one slot for its terminator. Growth goes to 2 * count + 2: with 3 edges
    // and capacity 4, it grows to 8.
    if (graph->edge_count + 1 >= graph->edge_capacity) {
        size_t capacity = _bx_size_add(_bx_size_multiply(2, graph->edge_count), 2);
        auto* grown = _bx_reallocate_array(graph->edges, capacity);
        if (!grown) return nullptr;
        graph->edges = grown;
        graph->edge_capacity = capacity;
    }
    // Slots in both endpoint lists are reserved before the edge is allocated, so the two inserts
    // below cannot fail. An early return leaves the grown lists still terminated.
    if (_bx_edge_list_extend(&from->edges)) return nullptr;
    if (_bx_edge_list_extend(&to->edges)) return nullptr;
    edge = _bx_allocate_zeroed<_bx_pdag_edge>();
    if (!edge) return nullptr;
    edge->from = from;
    edge->to = to;
    edge->type = type;
    _bx_edge_list_insert(from->edges, edge);
    _bx_edge_list_insert(to->edges, edge);
    graph->edges[graph->edge_count++] = edge;
    graph->edges[graph->edge_count] = nullptr;
    // Any change to the edges discards the compiled blocks.
    _bx_graph_uncompile(graph);
    _bx_error_code = bx_error_none;
    return edge;
}

// Frees each block and the block array, then zeroes the counters so nothing refers to freed
// blocks.
void _bx_graph_uncompile(_bx_pdag_structure* graph) noexcept
{
    if (!graph) return;
    for (size_t i = 0; i < graph->block_count; ++i) _bx_free(graph->blocks[i]);
    _bx_free(graph->blocks);
    graph->blocks = nullptr;
    graph->block_count = 0;
    graph->block_capacity = 0;
}

// Frees each rule record and its edge array, but not the edges that array points to.
void _bx_delete_edge_rules(_bx_uncertain_edge_structure* edge) noexcept
{
    if (!edge->rules) return;
    for (_bx_rule_structure** rule = edge->rules; *rule; ++rule) {
        _bx_free((*rule)->edges);
        _bx_free(*rule);
    }
    _bx_free(edge->rules);
    edge->rules = nullptr;
}

// Pops regions from the head of the list. Each uncertain edge's back-pointer is cleared, while the
// uncertain edges themselves remain owned by the graph.
void _bx_delete_ambiguous_regions(_bx_pdag_structure* graph) noexcept
{
    while (_bx_ambiguous_region_structure* region = graph->regions) {
        while (_bx_solution_structure* solution = region->solutions) {
            region->solutions = solution->next;
            _bx_free(solution->edges);
            BX_JAVA_FORGET(solution);
            _bx_free(solution);
        }
        if (region->edges)
            for (_bx_uncertain_edge_structure** e = region->edges; *e; ++e) (*e)->region = nullptr;
        graph->regions = region->next;
        _bx_free(region->edges);
        BX_JAVA_FORGET(region);
        _bx_free(region);
    }
}

BX_HOT_TEXT
void _bx_graph_delete(_bx_pdag_structure* graph) noexcept
{
    // Every array may be null here because creation can fail part-way. Each edge appears in two
    // vertex lists but is freed only once, through graph->edges.
    if (!graph) return;
    _bx_graph_uncompile(graph);
    for (size_t i = 0; i < graph->vertex_count && graph->vertices; ++i)
        if (graph->vertices[i]) _bx_free(graph->vertices[i]->edges);
    _bx_free(graph->vertices);
    _bx_free(graph->vertex_storage);
    _bx_free(graph->vertex_index);
    _bx_free(graph->stack);
    _bx_free(graph->positions);
    for (size_t i = 0; i < graph->edge_count; ++i) _bx_free(graph->edges[i]);
    _bx_free(graph->edges);
    // Regions go before the uncertain edges because clearing a region writes into its uncertain
    // edges.
    _bx_delete_ambiguous_regions(graph);
    if (graph->uncertain_edges) {
        for (size_t i = 0; i < graph->uncertain_edge_count; ++i) {
            _bx_uncertain_edge_structure* edge = graph->uncertain_edges[i];
            // Null slots in the uncertain edge array are skipped.
            if (!edge) continue;
            _bx_free(edge->parents);
            _bx_free(edge->children);
            _bx_delete_edge_rules(edge);
            BX_JAVA_FORGET(edge);
            _bx_free(edge);
        }
        _bx_free(graph->uncertain_edges);
    }
    _bx_free(graph);
}
