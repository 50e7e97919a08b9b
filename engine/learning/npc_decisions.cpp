// npc_decisions.cpp: the client's side of NPC learning: walking the
// ambiguous regions and their uncertain edges, the minimal sets of edges that
// explain a region, including and excluding edges, directing PDAG edges by
// hand, reading the PDAG around a node, and the automatic decision that adds
// the links to the domain and ends the NPC graph.
#include "learning/npc.h"

namespace {

using edge_t = _bx_uncertain_edge_structure;

// The NPC graph's vertex of a node, or NULL when the domain has no NPC
// graph or the graph has no vertex for the node.
_bx_pdag_vertex* npc_vertex(const _bx_node_structure* node) noexcept
{
    _bx_pdag_structure* graph = node->home->pdag;
    return graph ? _bx_graph_get_vertex(graph, node) : nullptr;
}

// The names of two nodes for a log line; the lookup's code on failure.
[[nodiscard]] bx_error_t node_names(_bx_node_structure* a, _bx_node_structure* b, const char** name_a,
                                    const char** name_b) noexcept
{
    *name_a = _bx_learning_name(a);
    if (!*name_a) return static_cast<bx_error_t>(_bx_error_code);
    *name_b = _bx_learning_name(b);
    if (!*name_b) return static_cast<bx_error_t>(_bx_error_code);
    return bx_error_none;
}

// Ends the NPC graph after a failure of a decision's later steps: the domain
// keeps neither the graph nor the test results it pointed into.
bx_error_t end_npc_learning(_bx_domain_structure* domain, bx_error_t result) noexcept
{
    _bx_npc_graph_delete(domain);
    _bx_free_test_results(domain);
    return _bx_set_error(result);
}

// The colliders and the rules after a decision, then the log is flushed.
[[nodiscard]] bx_error_t orient_after_decision(_bx_pdag_structure* graph) noexcept
{
    if (bx_error_t result = _bx_identify_colliders(graph)) return result;
    if (bx_error_t result = _bx_identify_derived_directions(graph, 1)) return result;
    return _bx_domain_flush_log_file(graph->domain);
}

// ---------------------------------------------------------------------------
// Manual decisions

void include_edge(_bx_pdag_structure* graph, edge_t* decided) noexcept
{
    decided->state = bx_uncertain_present;
    for (edge_t** slot = graph->uncertain_edges; *slot; ++slot)
        for (_bx_rule_structure** rule = (*slot)->rules; rule && *rule; ++rule)
            if ((*rule)->edges) _bx_uncertain_edge_list_remove(&(*rule)->edges, decided);
}

[[nodiscard]] bx_error_t exclude_edge(_bx_pdag_structure* graph, edge_t* decided) noexcept
{
    edge_t** children = _bx_uncertain_edge_list_copy(decided->children);
    if (!children) return static_cast<bx_error_t>(_bx_error_code);
    decided->state = bx_uncertain_absent;
    bx_error_t result = _bx_npc_delete_unsatisfiable_rules(graph, children);
    _bx_free(children);
    return result;
}

// Joins in the PDAG every edge of the region that the decision made present,
// then keeps only the region's edges that are still uncertain.
[[nodiscard]] bx_error_t update_region(_bx_pdag_structure* graph, _bx_ambiguous_region_structure* region) noexcept
{
    for (edge_t** slot = region->edges; *slot; ++slot) {
        edge_t* edge = *slot;
        bool present = _bx_uncertain_edge_is_certainly_present(edge) || edge->state == bx_uncertain_definitely_present;
        if (present && !_bx_graph_get_edge(graph, edge->first, edge->second))
            if (!_bx_graph_new_edge(graph, edge->first, edge->second, bx_pdag_undirected))
                return static_cast<bx_error_t>(_bx_error_code);
    }
    for (size_t i = 0; region->edges[i];) {
        if (_bx_uncertain_edge_is_uncertain(region->edges[i]))
            ++i;
        else
            _bx_uncertain_edge_list_remove(&region->edges, region->edges[i]);
    }
    return bx_error_none;
}

// The decision's log line is written first: the steps before the
// orientation write nothing, so the log reads the same, and a failed write
// leaves the graph as it was.
[[nodiscard]] bx_error_t decide_edge(edge_t* decided, bx_manual_decision_t decision) noexcept
{
    _bx_ambiguous_region_structure* region = decided->region;
    _bx_pdag_structure* graph = region->graph;
    _bx_domain_structure* domain = graph->domain;
    const char *first, *second;
    if (bx_error_t result = node_names(decided->first->node, decided->second->node, &first, &second)) return result;
    if (bx_error_t result = _bx_domain_log(domain, "\nManual decision: ")) return result;
    if (bx_error_t result = _bx_domain_log(domain, decision == bx_manual_decision_include ? "%s - %s included\n"
                                                                                          : "%s - %s excluded\n",
                                             first, second))
        return result;
    _bx_delete_edge_rules(decided);
    if (decision == bx_manual_decision_include)
        include_edge(graph, decided);
    else if (bx_error_t result = exclude_edge(graph, decided))
        return result;
    _bx_npc_delete_edge_parents_and_children(decided);
    _bx_npc_remove_definitely_absent_edges(graph);
    if (bx_error_t result = _bx_npc_delete_superset_rules(graph)) return result;
    if (bx_error_t result = update_region(graph, region)) return result;
    if (bx_error_t result = orient_after_decision(graph)) return end_npc_learning(domain, result);
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Minimal solutions

void clear_marks(_bx_pdag_structure* graph) noexcept
{
    for (edge_t** slot = graph->uncertain_edges; *slot; ++slot) (*slot)->mark = 0;
}

bool all_edges_marked(edge_t* const* edges) noexcept
{
    for (; edges && *edges; ++edges)
        if (!(*edges)->mark) return false;
    return true;
}

// Marks every edge of the region that has a rule whose edges are all
// marked, until no more can be marked.
void propagate_marks(const _bx_ambiguous_region_structure* region) noexcept
{
    for (bool changed = true; changed;) {
        changed = false;
        for (edge_t** slot = region->edges; *slot; ++slot) {
            edge_t* edge = *slot;
            if (edge->mark) continue;
            for (_bx_rule_structure** rule = edge->rules; rule && *rule; ++rule)
                if (all_edges_marked((*rule)->edges)) {
                    edge->mark = 1;
                    changed = true;
                    break;
                }
        }
    }
}

void free_solutions(_bx_ambiguous_region_structure* region) noexcept
{
    while (_bx_solution_structure* solution = region->solutions) {
        region->solutions = solution->next;
        _bx_free(solution->edges);
        BX_JAVA_FORGET(solution);
        _bx_free(solution);
    }
}

[[nodiscard]] bx_error_t new_solution(_bx_ambiguous_region_structure* region) noexcept
{
    auto* solution = _bx_allocate_zeroed<_bx_solution_structure>();
    if (!solution) return static_cast<bx_error_t>(_bx_error_code);
    solution->region = region;
    solution->next = region->solutions;
    region->solutions = solution;
    return bx_error_none;
}

// The search for explaining sets of the smallest size: the working set in
// region-list order, the smallest size found (-1: none yet).
struct solution_search {
    _bx_ambiguous_region_structure* region;
    _bx_pdag_structure* graph;
    edge_t** set;        // NULL-terminated, room for every edge of the region
    size_t size;
    long best;
};

[[nodiscard]] bx_error_t record_solution(solution_search& search) noexcept
{
    long size = static_cast<long>(search.size);
    if (search.best == -1 || search.best > size) {
        search.best = size;
        free_solutions(search.region);
    }
    if (size != search.best) return bx_error_none;
    if (bx_error_t result = new_solution(search.region)) return result;
    search.region->solutions->edges = _bx_uncertain_edge_list_copy(search.set);
    return search.region->solutions->edges ? bx_error_none : static_cast<bx_error_t>(_bx_error_code);
}

void add_to_set(solution_search& search, edge_t* edge) noexcept
{
    search.set[search.size++] = edge;
    search.set[search.size] = nullptr;
    edge->mark = 1;
    propagate_marks(search.region);
}

void remove_last_from_set(solution_search& search) noexcept
{
    search.set[--search.size] = nullptr;
}

// Marks the members of the set again, propagating after each.
void remark_set(solution_search& search) noexcept
{
    clear_marks(search.graph);
    for (size_t i = 0; i < search.size; ++i) {
        search.set[i]->mark = 1;
        propagate_marks(search.region);
    }
}

// Recursion depth is bounded by the region's number of edges.
[[nodiscard]] bx_error_t dfs_minimal_solution(solution_search& search, size_t position) noexcept
{
    edge_t** edges = search.region->edges;
    if (all_edges_marked(edges)) return record_solution(search);
    for (size_t next = position + 1; edges[next]; ++next) {
        if (edges[next]->mark) continue;
        add_to_set(search, edges[next]);
        bx_error_t result = dfs_minimal_solution(search, next);
        remove_last_from_set(search);
        remark_set(search);
        if (result) return result;
    }
    return bx_error_none;
}

[[nodiscard]] bx_error_t find_minimal_solutions(_bx_ambiguous_region_structure* region) noexcept
{
    free_solutions(region);
    size_t count = _bx_uncertain_edge_list_length(region->edges);
    solution_search search{region, region->graph, _bx_allocate_zeroed<edge_t*>(count + 1), 0, -1};
    if (!search.set) return static_cast<bx_error_t>(_bx_error_code);
    bx_error_t result = bx_error_none;
    for (size_t position = 0; position < count && !result; ++position) {
        clear_marks(search.graph);
        add_to_set(search, region->edges[position]);
        result = dfs_minimal_solution(search, position);
        remove_last_from_set(search);
    }
    _bx_free(search.set);
    return result;
}

// ---------------------------------------------------------------------------
// The PDAG around a node

// A new NULL-terminated list (released with free) of the nodes at the other
// end of the node's PDAG edges of one kind, in the vertex's edge-list order:
// parents are the tails of directed edges into the node, neighbours the
// other ends of undirected edges.
bx_node_t* pdag_nodes(_bx_node_structure* node, bool parents) noexcept
{
    _bx_pdag_vertex* vertex = npc_vertex(node);
    size_t count = 0;
    auto wanted = [&](const _bx_pdag_edge* edge) {
        if (parents) return edge->type == bx_pdag_directed && edge->to == vertex;
        return edge->type == bx_pdag_undirected;
    };
    for (_bx_pdag_edge** edge = vertex ? vertex->edges : nullptr; edge && *edge; ++edge) count += wanted(*edge);
    bx_node_t* list = _bx_allocate_array<bx_node_t>(count + 1);
    if (!list) return nullptr;
    size_t next = 0;
    for (_bx_pdag_edge** edge = vertex ? vertex->edges : nullptr; edge && *edge; ++edge)
        if (wanted(*edge)) list[next++] = ((*edge)->from == vertex ? (*edge)->to : (*edge)->from)->node;
    list[next] = nullptr;
    return list;
}

// Sets the PDAG edge parent -> child, or child -> parent when that would
// close a directed cycle; true when it had to be reversed.
bool direct_by_hand(_bx_pdag_structure* graph, _bx_pdag_vertex* child, _bx_pdag_vertex* parent) noexcept
{
    _bx_pdag_edge* edge = _bx_graph_get_edge(graph, child, parent);
    edge->from = parent;
    edge->to = child;
    edge->type = bx_pdag_directed;
    if (!_bx_edge_is_in_cycle(graph, edge)) return false;
    edge->from = child;
    edge->to = parent;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions

BX_API bx_status_t bx_uncertain_edge_manual_decision(bx_uncertain_edge_t edge, bx_manual_decision_t decision)
{
    BX_REQUIRE(edge, bx_mark_status);
    BX_REQUIRE(decision == bx_manual_decision_include || decision == bx_manual_decision_exclude, bx_mark_status);
    BX_REQUIRE(edge->region, bx_mark_status);                         // edges in no region are settled
    BX_REQUIRE(_bx_uncertain_edge_is_uncertain(edge), bx_mark_status);  // a decided edge stays decided
    return bx::detail::call_status([&] { return decide_edge(edge, decision); });
}

BX_API bx_status_t bx_node_add_pdag_parent(bx_node_t node, bx_node_t parent)
{
    BX_REQUIRE(node && parent, bx_mark_status);
    BX_REQUIRE(node->home == parent->home, bx_mark_status);
    BX_REQUIRE(node->home->pdag, bx_mark_status);   // NPC learning has left a graph
    _bx_pdag_vertex* child_vertex = npc_vertex(node);
    _bx_pdag_vertex* parent_vertex = npc_vertex(parent);
    BX_REQUIRE(child_vertex && parent_vertex && child_vertex != parent_vertex, bx_mark_status);
    _bx_pdag_structure* graph = node->home->pdag;
    _bx_pdag_edge* edge = _bx_graph_get_edge(graph, child_vertex, parent_vertex);
    BX_REQUIRE(edge && edge->type == bx_pdag_undirected, bx_mark_status);   // only undirected edges
    return bx::detail::call_status([&] {
        _bx_domain_structure* domain = node->home;
        const char *child_name, *parent_name;
        if (bx_error_t result = node_names(node, parent, &child_name, &parent_name)) return result;
        _bx_pdag_edge saved = *edge;
        bool reversed = direct_by_hand(graph, child_vertex, parent_vertex);
        bx_error_t result = _bx_domain_log(domain, "\nManual decision: ");
        if (!result)
            result = reversed ? _bx_domain_log(domain, "%s -> %s to maintain acyclicity\n", child_name, parent_name)
                              : _bx_domain_log(domain, "%s <- %s\n", child_name, parent_name);
        if (result) {
            *edge = saved;   // the decision is not made
            return result;
        }
        result = _bx_identify_derived_directions(graph, 1);
        if (!result) result = _bx_domain_flush_log_file(domain);
        return result ? end_npc_learning(domain, result) : bx_error_none;
    });
}

BX_API bx_node_t* bx_node_get_pdag_parents(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    return bx::detail::call<bx_node_t*>(nullptr, [&] { return pdag_nodes(node, true); });
}

BX_API bx_node_t* bx_node_get_pdag_neighbors(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    return bx::detail::call<bx_node_t*>(nullptr, [&] { return pdag_nodes(node, false); });
}

BX_API bx_ambiguous_region_t bx_domain_get_first_ambiguous_region(bx_domain_t domain)
{
    BX_REQUIRE(domain, nullptr);
    BX_REQUIRE(domain->pdag, nullptr);   // NPC learning has left a graph
    _bx_error_code = bx_error_none;
    return domain->pdag->regions;
}

BX_API bx_ambiguous_region_t bx_ambiguous_region_get_next(bx_ambiguous_region_t region)
{
    BX_REQUIRE(region, nullptr);
    _bx_error_code = bx_error_none;
    return region->next;
}

BX_API bx_uncertain_edge_t* bx_ambiguous_region_get_edges(bx_ambiguous_region_t region)
{
    BX_REQUIRE(region, nullptr);
    _bx_error_code = bx_error_none;
    return region->edges;
}

BX_API bx_solution_t bx_ambiguous_region_get_first_solution(bx_ambiguous_region_t region)
{
    BX_REQUIRE(region, nullptr);
    _bx_error_code = bx_error_none;
    return region->solutions;
}

BX_API bx_solution_t bx_solution_get_next(bx_solution_t solution)
{
    BX_REQUIRE(solution, nullptr);
    _bx_error_code = bx_error_none;
    return solution->next;
}

BX_API bx_uncertain_edge_t* bx_solution_get_edges(bx_solution_t solution)
{
    BX_REQUIRE(solution, nullptr);
    _bx_error_code = bx_error_none;
    return solution->edges;
}

BX_API bx_node_t bx_uncertain_edge_get_first_node(bx_uncertain_edge_t edge)
{
    BX_REQUIRE(edge, nullptr);
    _bx_error_code = bx_error_none;
    return edge->first->node;
}

BX_API bx_node_t bx_uncertain_edge_get_second_node(bx_uncertain_edge_t edge)
{
    BX_REQUIRE(edge, nullptr);
    _bx_error_code = bx_error_none;
    return edge->second->node;
}

BX_API bx_status_t bx_ambiguous_region_find_minimal_solutions(bx_ambiguous_region_t region)
{
    BX_REQUIRE(region, bx_mark_status);
    return bx::detail::call_status([&] { return find_minimal_solutions(region); });
}

BX_API bx_status_t bx_domain_decide_automatically(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(domain->pdag, bx_mark_status);   // NPC learning has left a graph
    return bx::detail::call_status([&] {
        _bx_pdag_structure* graph = domain->pdag;
        domain->pdag = nullptr;
        for (_bx_ambiguous_region_structure* region = graph->regions; region; region = region->next)
            for (edge_t** slot = region->edges; *slot; ++slot)
                if (_bx_uncertain_edge_is_uncertain(*slot)) (*slot)->state = bx_uncertain_absent;
        bx_error_t result = _bx_domain_log(domain, "\nDeciding automatically:\n");
        if (!result) result = _bx_identify_colliders(graph);
        if (!result) result = _bx_identify_derived_directions(graph, 0);
        if (!result) result = _bx_complete_orientation(graph);
        // The log is complete before the links go in: a failed write leaves
        // the domain without links, compiled as it was.
        if (!result) result = _bx_domain_flush_log_file(domain);
        if (!result) result = _bx_graph_to_domain(graph);
        _bx_graph_delete(graph);
        if (result) _bx_free_test_results(domain);
        return result;
    });
}
