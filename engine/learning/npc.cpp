// npc.cpp: NPC structure learning. For every pair that some test found
// independent, the links that the independence presumes become the rules of
// the pair's uncertain edge; pruning settles what the rules decide, and the
// edges whose rules still depend on each other are grouped in ambiguous
// regions for the client's decisions (npc_decisions.cpp). The result is the
// NPC graph kept in the domain.
#include "learning/npc.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using edge_t = _bx_uncertain_edge_structure;
using edge_list = bx::detail::engine_vector<edge_t*>;
// A search path: each edge with the position of the next child to visit.
using search_stack = bx::detail::engine_vector<std::pair<edge_t*, size_t>>;

// The uncertain edges of the graph in table order (the table ends with NULL).
template <class Visit>
void for_each_uncertain_edge(_bx_pdag_structure* graph, Visit&& visit)
{
    for (edge_t** slot = graph->uncertain_edges; slot && *slot; ++slot) visit(*slot);
}

bool list_contains(edge_t* const* list, const edge_t* edge) noexcept
{
    for (; list && *list; ++list)
        if (*list == edge) return true;
    return false;
}

// True when every edge of list a is in list b.
bool list_is_subset(edge_t* const* a, edge_t* const* b) noexcept
{
    for (; a && *a; ++a)
        if (!list_contains(b, *a)) return false;
    return true;
}

void delete_rule(_bx_rule_structure* rule) noexcept
{
    _bx_free(rule->edges);
    _bx_free(rule);
}

// Adds an edge at the front of a list unless it is there already.
[[nodiscard]] bx_error_t list_add_once(edge_t*** list, edge_t* edge) noexcept
{
    if (list_contains(*list, edge)) return bx_error_none;
    if (bx_error_t result = _bx_uncertain_edge_list_extend(list)) return result;
    _bx_uncertain_edge_list_insert(*list, edge);
    return bx_error_none;
}

// Makes parent a parent of child and child a child of parent.
[[nodiscard]] bx_error_t link_edges(edge_t* child, edge_t* parent) noexcept
{
    if (bx_error_t result = list_add_once(&child->parents, parent)) return result;
    return list_add_once(&parent->children, child);
}

void unlink_edges(edge_t* child, edge_t* parent) noexcept
{
    if (child->parents) _bx_uncertain_edge_list_remove(&child->parents, parent);
    if (parent->children) _bx_uncertain_edge_list_remove(&parent->children, child);
}

bool rules_name(_bx_rule_structure* const* rules, const edge_t* edge) noexcept
{
    for (; rules && *rules; ++rules)
        if (list_contains((*rules)->edges, edge)) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The state predicates

int _bx_uncertain_edge_is_certainly_present(edge_t* edge) noexcept
{
    if (edge->state == bx_uncertain_present) return 1;
    if (edge->state <= bx_uncertain_uncertain && _bx_pair_is_connected(edge->pair)) {
        edge->state = bx_uncertain_present;
        return 1;
    }
    return 0;
}

int _bx_uncertain_edge_is_definitely_absent(edge_t* edge) noexcept
{
    if (edge->state == bx_uncertain_definitely_absent) return 1;
    if (edge->state > bx_uncertain_uncertain) return 0;
    for (_bx_rule_structure** rule = edge->rules; rule && *rule; ++rule)
        if (!(*rule)->edges || !(*rule)->edges[0]) {
            _bx_npc_delete_edge_from_rules(edge);
            _bx_delete_edge_rules(edge);
            edge->state = bx_uncertain_definitely_absent;
            return 1;
        }
    return 0;
}

int _bx_uncertain_edge_is_uncertain(edge_t* edge) noexcept
{
    if (edge->state == bx_uncertain_absent) return 0;
    if (edge->state <= bx_uncertain_uncertain && edge->pair->constraint == bx_edge_constraint_edge_forbidden) {
        edge->state = bx_uncertain_absent;
        return 0;
    }
    if (_bx_uncertain_edge_is_certainly_present(edge) || edge->state == bx_uncertain_definitely_present ||
        _bx_uncertain_edge_is_definitely_absent(edge))
        return 0;
    edge->state = bx_uncertain_uncertain;
    return 1;
}

// ---------------------------------------------------------------------------
// Rule pruning

void _bx_npc_delete_edge_parents_and_children(edge_t* edge) noexcept
{
    for (edge_t** parent = edge->parents; parent && *parent; ++parent)
        if ((*parent)->children) _bx_uncertain_edge_list_remove(&(*parent)->children, edge);
    for (edge_t** child = edge->children; child && *child; ++child)
        if ((*child)->parents) _bx_uncertain_edge_list_remove(&(*child)->parents, edge);
    _bx_free(edge->parents);
    _bx_free(edge->children);
    edge->parents = nullptr;
    edge->children = nullptr;
}

void _bx_npc_delete_edge_from_rules(edge_t* edge) noexcept
{
    for (edge_t** child = edge->children; child && *child; ++child)
        for (_bx_rule_structure** rule = (*child)->rules; rule && *rule; ++rule)
            if ((*rule)->edges) _bx_uncertain_edge_list_remove(&(*rule)->edges, edge);
    _bx_npc_delete_edge_parents_and_children(edge);
}

bx_error_t _bx_npc_delete_marked_rules(_bx_pdag_structure* graph, edge_t* edge) noexcept
{
    _bx_rule_structure** rules = _bx_rule_list_copy(edge->rules);
    if (!rules) {
        _bx_delete_ambiguous_regions(graph);
        return static_cast<bx_error_t>(_bx_error_code);
    }
    size_t kept = 0;
    for (size_t i = 0; rules[i]; ++i) {
        if (rules[i]->mark)
            delete_rule(rules[i]);
        else
            edge->rules[kept++] = rules[i];
    }
    _bx_free(rules);
    if (edge->rules) {
        edge->rules[kept] = nullptr;
        edge->rules = static_cast<_bx_rule_structure**>(
            _bx_shrink(edge->rules, (kept + 1) * sizeof(_bx_rule_structure*)));
    }
    // Parents that no remaining rule names are parents no longer.
    for (size_t i = 0; edge->parents && edge->parents[i];) {
        edge_t* parent = edge->parents[i];
        if (rules_name(edge->rules, parent))
            ++i;
        else
            unlink_edges(edge, parent);
    }
    return bx_error_none;
}

bx_error_t _bx_npc_delete_unsatisfiable_rules(_bx_pdag_structure* graph, edge_t* const* edges) noexcept
{
    for (; edges && *edges; ++edges) {
        edge_t* edge = *edges;
        bool any_marked = false;
        for (_bx_rule_structure** rule = edge->rules; rule && *rule; ++rule) {
            (*rule)->mark = 0;
            for (edge_t** listed = (*rule)->edges; listed && *listed; ++listed) {
                edge_t* other = *listed;
                if (other->state <= bx_uncertain_uncertain &&
                    other->pair->constraint == bx_edge_constraint_edge_forbidden)
                    other->state = bx_uncertain_absent;
                if (other->state == bx_uncertain_absent) (*rule)->mark = 1;
            }
            any_marked = any_marked || (*rule)->mark;
        }
        if (any_marked)
            if (bx_error_t result = _bx_npc_delete_marked_rules(graph, edge)) return result;
        if (edge->state <= bx_uncertain_uncertain && _bx_rule_list_length(edge->rules) == 0) {
            _bx_npc_delete_edge_from_rules(edge);
            edge->state = bx_uncertain_definitely_present;
        }
    }
    return bx_error_none;
}

bx_error_t _bx_npc_delete_superset_rules(_bx_pdag_structure* graph) noexcept
{
    for (edge_t** slot = graph->uncertain_edges; slot && *slot; ++slot) {
        edge_t* edge = *slot;
        _bx_rule_structure** rules = edge->rules;
        size_t count = _bx_rule_list_length(rules);
        for (size_t i = 0; i < count; ++i) rules[i]->mark = 0;
        bool any_marked = false;
        for (size_t i = 0; i < count; ++i)
            for (size_t j = i + 1; j < count; ++j) {
                if (list_is_subset(rules[i]->edges, rules[j]->edges))
                    rules[j]->mark = 1;
                else if (list_is_subset(rules[j]->edges, rules[i]->edges))
                    rules[i]->mark = 1;
                else
                    continue;
                any_marked = true;
            }
        if (any_marked)
            if (bx_error_t result = _bx_npc_delete_marked_rules(graph, edge)) return result;
    }
    return bx_error_none;
}

void _bx_npc_remove_definitely_absent_edges(_bx_pdag_structure* graph) noexcept
{
    for (bool changed = true; changed;) {
        changed = false;
        for_each_uncertain_edge(graph, [&](edge_t* edge) {
            int before = edge->state;
            _bx_uncertain_edge_is_definitely_absent(edge);
            changed = changed || edge->state != before;
        });
    }
}

namespace {

// ---------------------------------------------------------------------------
// Building the uncertain edges and their rules

[[nodiscard]] bx_error_t create_uncertain_edges(_bx_pdag_structure* graph) noexcept
{
    _bx_domain_structure* domain = graph->domain;
    size_t vertex_count = graph->vertex_count;
    size_t pair_count = domain->test_result_count;
    if (BX_NEVER(pair_count != vertex_count * (vertex_count - (vertex_count ? 1 : 0)) / 2)) return bx_error_error;
    graph->uncertain_edges = _bx_allocate_zeroed<edge_t*>(pair_count + 1);
    if (!graph->uncertain_edges) return static_cast<bx_error_t>(_bx_error_code);
    graph->uncertain_edge_count = pair_count;
    for (size_t i = 0; i < vertex_count; ++i)
        for (size_t j = i + 1; j < vertex_count; ++j) {
            _bx_pdag_vertex* v = graph->vertices[i];
            _bx_pdag_vertex* w = graph->vertices[j];
            size_t index = _bx_pair_index(v->node, w->node);
            if (BX_NEVER(index >= pair_count)) return bx_error_error;
            edge_t* edge = _bx_allocate_zeroed<edge_t>();
            if (!edge) return static_cast<bx_error_t>(_bx_error_code);
            edge->first = v;
            edge->second = w;
            edge->pair = &domain->test_results[index];
            graph->uncertain_edges[index] = edge;
            _bx_test_results* pair = edge->pair;
            bx_edge_constraint_t constraint = pair->constraint;
            if (_bx_pair_is_connected(pair))
                edge->state = bx_uncertain_present;
            else if (constraint == bx_edge_constraint_edge_forbidden)
                edge->state = bx_uncertain_absent;
            else if ((constraint == bx_edge_constraint_none || constraint == bx_edge_constraint_forward_edge_forbidden ||
                      constraint == bx_edge_constraint_backward_edge_forbidden) &&
                     (pair->test_count == 0 || pair->tests[0].independent))
                edge->state = bx_uncertain_definitely_absent;
        }
    return bx_error_none;
}

// The uncertain edge of two nodes of the graph, or NULL when the pair lies
// outside the table.
edge_t* uncertain_edge_of(_bx_pdag_structure* graph, _bx_node_structure* a, _bx_node_structure* b) noexcept
{
    size_t index = _bx_pair_index(a, b);
    return index < graph->uncertain_edge_count ? graph->uncertain_edges[index] : nullptr;
}

// Appends an edge to a rule's list (set order is kept).
[[nodiscard]] bx_error_t rule_append(_bx_rule_structure* rule, edge_t* edge) noexcept
{
    size_t length = _bx_uncertain_edge_list_length(rule->edges);
    if (bx_error_t result = _bx_uncertain_edge_list_extend(&rule->edges)) return result;
    rule->edges[length] = edge;
    return bx_error_none;
}

// The rule of one independent test of the edge's pair: the edges (a, z) and
// (b, z) for each z of the conditioning set that are neither certainly
// present nor definitely absent. The rule is appended to the edge's rules
// and the edges it names become the edge's parents.
[[nodiscard]] bx_error_t add_rule(_bx_pdag_structure* graph, edge_t* edge, const _bx_independence_test& test) noexcept
{
    size_t count = _bx_rule_list_length(edge->rules);
    auto* grown = _bx_reallocate_array(edge->rules, count + 2);
    if (!grown) return static_cast<bx_error_t>(_bx_error_code);
    grown[count] = nullptr;
    edge->rules = grown;
    auto* rule = _bx_allocate_zeroed<_bx_rule_structure>();
    if (!rule) return static_cast<bx_error_t>(_bx_error_code);
    rule->owner = edge;
    rule->edges = _bx_allocate_zeroed<edge_t*>(1);
    if (!rule->edges) {
        _bx_free(rule);
        return bx_error_no_memory;
    }
    grown[count] = rule;
    grown[count + 1] = nullptr;
    _bx_node_structure* ends[2] = {edge->first->node, edge->second->node};
    for (_bx_node_structure** z = test.conditioning_set; z && *z; ++z)
        for (_bx_node_structure* end : ends) {
            edge_t* listed = uncertain_edge_of(graph, end, *z);
            if (BX_NEVER(!listed)) return bx_error_error;
            if (_bx_uncertain_edge_is_certainly_present(listed) || listed->state == bx_uncertain_definitely_absent)
                continue;
            if (bx_error_t result = rule_append(rule, listed)) return result;
            if (bx_error_t result = link_edges(edge, listed)) return result;
        }
    return bx_error_none;
}

[[nodiscard]] bx_error_t create_rules(_bx_pdag_structure* graph) noexcept
{
    for (edge_t** slot = graph->uncertain_edges; *slot; ++slot) {
        edge_t* edge = *slot;
        if (edge->state > bx_uncertain_uncertain) continue;
        const _bx_test_results* pair = edge->pair;
        for (size_t t = 0; t < pair->test_count; ++t)
            if (pair->tests[t].independent)
                if (bx_error_t result = add_rule(graph, edge, pair->tests[t])) return result;
    }
    return bx_error_none;
}

[[nodiscard]] bx_error_t prune_rules(_bx_pdag_structure* graph) noexcept
{
    if (bx_error_t result = _bx_npc_delete_unsatisfiable_rules(graph, graph->uncertain_edges)) return result;
    _bx_npc_remove_definitely_absent_edges(graph);
    return _bx_npc_delete_superset_rules(graph);
}

// ---------------------------------------------------------------------------
// Ambiguous regions

// Numbers the edges reachable along children from start on entering and on
// leaving them (an explicit stack: the relation may be long).
void number_edges(edge_t* start, unsigned& counter, search_stack& stack)
{
    start->mark = 1;
    start->discovery = ++counter;
    stack.push_back({start, 0});
    while (!stack.empty()) {
        auto& [edge, next] = stack.back();
        edge_t* child = edge->children ? edge->children[next] : nullptr;
        if (!child) {
            edge->finish = ++counter;
            stack.pop_back();
            continue;
        }
        ++next;
        if (child->mark) continue;
        child->mark = 1;
        child->discovery = ++counter;
        stack.push_back({child, 0});
    }
}

// Leaving numbers, largest first.
int compare_uncertain_edges(const edge_t* a, const edge_t* b) noexcept
{
    return a->finish > b->finish ? -1 : a->finish < b->finish ? 1 : 0;
}

// Gives the search numbers of one pass: every uncertain edge is numbered by
// a search along children, and the edges come back ordered by their leaving
// numbers, largest first.
void order_by_finish(edge_list& uncertain)
{
    unsigned counter = 0;
    search_stack stack;
    for (edge_t* edge : uncertain)
        if (!edge->mark) number_edges(edge, counter, stack);
    std::sort(uncertain.begin(), uncertain.end(),
              [](const edge_t* a, const edge_t* b) { return compare_uncertain_edges(a, b) < 0; });
}

// Spreads a new region from start along parents to every unmarked edge.
void spread_region(edge_t* start, _bx_ambiguous_region_structure* region, edge_list& stack)
{
    start->mark = 1;
    start->region = region;
    stack.push_back(start);
    while (!stack.empty()) {
        edge_t* edge = stack.back();
        stack.pop_back();
        for (edge_t** parent = edge->parents; parent && *parent; ++parent)
            if (!(*parent)->mark) {
                (*parent)->mark = 1;
                (*parent)->region = region;
                stack.push_back(*parent);
            }
    }
}

[[nodiscard]] bx_error_t new_region(_bx_pdag_structure* graph, _bx_ambiguous_region_structure** made) noexcept
{
    auto* region = _bx_allocate_zeroed<_bx_ambiguous_region_structure>();
    if (!region) return static_cast<bx_error_t>(_bx_error_code);
    region->graph = graph;
    region->index = graph->regions ? graph->regions->index + 1 : 0;
    region->next = graph->regions;
    graph->regions = region;
    *made = region;
    return bx_error_none;
}

// Each region's list of its edges, in table order.
[[nodiscard]] bx_error_t list_region_edges(_bx_pdag_structure* graph) noexcept
{
    for (_bx_ambiguous_region_structure* region = graph->regions; region; region = region->next) {
        size_t count = 0;
        for_each_uncertain_edge(graph, [&](edge_t* edge) { count += edge->region == region; });
        region->edges = _bx_allocate_zeroed<edge_t*>(count + 1);
        if (!region->edges) return static_cast<bx_error_t>(_bx_error_code);
        size_t next = 0;
        for_each_uncertain_edge(graph, [&](edge_t* edge) {
            if (edge->region == region) region->edges[next++] = edge;
        });
    }
    return bx_error_none;
}

// Drops the requirements of a region's edges on edges of other regions.
// Sets changed when that leaves an edge definitely absent.
[[nodiscard]] bx_error_t drop_crossing_requirements(_bx_pdag_structure* graph, bool& changed) noexcept
{
    for (_bx_ambiguous_region_structure* region = graph->regions; region; region = region->next)
        for (edge_t** slot = region->edges; *slot; ++slot) {
            edge_t* edge = *slot;
            for (size_t i = 0; edge->parents && edge->parents[i];) {
                edge_t* parent = edge->parents[i];
                if (parent->region == region) {
                    ++i;
                    continue;
                }
                for (_bx_rule_structure** rule = edge->rules; rule && *rule; ++rule)
                    if ((*rule)->edges) _bx_uncertain_edge_list_remove(&(*rule)->edges, parent);
                unlink_edges(edge, parent);
            }
            if (_bx_uncertain_edge_is_definitely_absent(edge)) {
                changed = true;
                _bx_npc_remove_definitely_absent_edges(graph);
                if (bx_error_t result = _bx_npc_delete_superset_rules(graph)) return result;
            }
        }
    return bx_error_none;
}

// Groups the uncertain edges in regions (the strongly connected groups of
// the relation "a rule of e names f"), repeated while a pass settles edges.
[[nodiscard]] bx_error_t find_regions(_bx_pdag_structure* graph)
{
    edge_list uncertain, stack;
    for (bool changed = true; changed;) {
        changed = false;
        _bx_delete_ambiguous_regions(graph);
        uncertain.clear();
        for_each_uncertain_edge(graph, [&](edge_t* edge) {
            edge->discovery = edge->finish = 0;
            edge->mark = 0;
        });
        for_each_uncertain_edge(graph, [&](edge_t* edge) {
            int before = edge->state;
            if (_bx_uncertain_edge_is_uncertain(edge)) uncertain.push_back(edge);
            // An edge settled here may change what the earlier ones depend on.
            changed = changed || (edge->state != before && edge->state != bx_uncertain_uncertain);
        });
        // Settled edges take no part in the searches.
        for_each_uncertain_edge(graph, [](edge_t* edge) { edge->mark = edge->state != bx_uncertain_uncertain; });
        order_by_finish(uncertain);
        for (edge_t* edge : uncertain) edge->mark = 0;
        for (edge_t* edge : uncertain) {
            if (edge->mark) continue;
            if (_bx_uncertain_edge_list_length(edge->parents) == 0) {
                _bx_npc_delete_edge_from_rules(edge);
                _bx_delete_edge_rules(edge);
                edge->state = bx_uncertain_definitely_absent;
                edge->mark = 1;
                changed = true;
                continue;
            }
            _bx_ambiguous_region_structure* region = nullptr;
            if (bx_error_t result = new_region(graph, &region)) return result;
            spread_region(edge, region, stack);
        }
        if (bx_error_t result = list_region_edges(graph)) return result;
        if (!graph->regions) break;
        if (bx_error_t result = drop_crossing_requirements(graph, changed)) return result;
    }
    return bx_error_none;
}

// Builds the uncertain edges, their rules and regions, and the PDAG of the
// links known to be present, oriented by the colliders and the rules.
[[nodiscard]] bx_error_t build_graph(_bx_pdag_structure* graph)
{
    if (bx_error_t result = create_uncertain_edges(graph)) return result;
    if (bx_error_t result = create_rules(graph)) return result;
    if (bx_error_t result = prune_rules(graph)) return result;
    if (bx_error_t result = find_regions(graph)) return result;
    if (bx_error_t result = _bx_identify_skeleton(graph)) return result;
    if (bx_error_t result = _bx_identify_colliders(graph)) return result;
    if (bx_error_t result = _bx_log_admissible_extension(graph)) return result;
    if (bx_error_t result = _bx_identify_derived_directions(graph, 1)) return result;
    return _bx_domain_flush_log_file(graph->domain);
}

}  // namespace

bx_error_t _bx_npc_learn_graph(_bx_domain_structure* domain) noexcept
{
    _bx_pdag_structure* graph = _bx_domain_new_graph(domain, nullptr);
    if (!graph) return static_cast<bx_error_t>(_bx_error_code);
    domain->npc = 1;
    bx_error_t result = bx::detail::guard([&] { return build_graph(graph); });
    domain->npc = 0;
    if (result) {
        _bx_graph_delete(graph);
        return result;
    }
    _bx_npc_graph_delete(domain);
    domain->pdag = graph;
    return bx_error_none;
}

BX_HOT_TEXT
void _bx_npc_graph_delete(_bx_domain_structure* domain) noexcept
{
    _bx_graph_delete(domain->pdag);
    domain->pdag = nullptr;
}

BX_API bx_status_t bx_domain_learn_structure_npc(bx_domain_t domain)
{
    BX_REQUIRE(_bx_domain_can_learn_structure(domain), bx_mark_status);   // discrete chance nodes, no links
    return bx::detail::call_status([&] {
        _bx_free_test_results(domain);
        domain->npc = 1;
        bx_error_t result = _bx_domain_learn_dependencies(domain, 3);
        domain->npc = 0;
        if (result) return result;
        if (!domain->test_results) return bx_error_none;   // nothing could be tested
        result = _bx_npc_learn_graph(domain);
        if (result) _bx_free_test_results(domain);
        return result;
    });
}

BX_API bx_status_t bx_domain_undo_manual_decisions(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(domain->pdag, bx_mark_status);   // NPC learning has left a graph
    return bx::detail::call_status([&] { return _bx_npc_learn_graph(domain); });
}
