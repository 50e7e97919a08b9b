// orientation.cpp: turning the test results into links: the skeleton in a
// learning graph, colliders, the orientation rules R1 to R4, completion of
// the orientation by table size, and the PC driver. Every step explains
// itself in the domain's log file when one is set.
#include "learning/structure.h"

#include "inference/forest/forest.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

// ---------------------------------------------------------------------------
// Log

const char* _bx_learning_name(_bx_node_structure* node) noexcept { return bx_node_get_name(node); }

namespace {

using vertex_t = _bx_pdag_vertex;
using edge_t = _bx_pdag_edge;

// Expands the name array into separate printf-style arguments, one per index: for three vertices
// the sequence 0, 1, 2 passes names[0], names[1], names[2], in the order the format's %s fields
// expect.
template <size_t... I>
bx_error_t print_names(_bx_domain_structure* domain, const char* format, const char* const* names,
                       std::index_sequence<I...>) noexcept
{
    return _bx_domain_log(domain, format, names[I]...);
}

// Writes a line naming the vertices' nodes; names are looked up only when a
// log file is set.
template <class... Vertices>
bx_error_t log_vertices(_bx_pdag_structure* graph, const char* format, Vertices... vertices) noexcept
{
    // Without a log file nothing is written and no names are looked up, so the rules and colliders
    // run the same with or without logging.
    _bx_domain_structure* domain = graph->domain;
    if (!domain->log_file) return bx_error_none;
    // One name per vertex in argument order, so the first %s of the format names the first vertex
    // passed.
    const char* names[] = {_bx_learning_name(vertices->node)...};
    for (const char* name : names)
        if (!name) return _bx_error_code ? static_cast<bx_error_t>(_bx_error_code) : bx_error_error;
    return print_names(domain, format, names, std::index_sequence_for<Vertices...>{});
}

// A null edge gives false, so the result of edge_between can be passed straight in for a pair that
// has no edge.
bool directed_from(const edge_t* edge, const vertex_t* from) noexcept
{
    return edge && edge->type == bx_pdag_directed && edge->from == from;
}

// A null edge gives false, like directed_from.
bool undirected(const edge_t* edge) noexcept { return edge && edge->type == bx_pdag_undirected; }

edge_t* edge_between(_bx_pdag_structure* graph, const vertex_t* v, const vertex_t* w) noexcept
{
    return _bx_graph_get_edge(graph, v, w);
}

// The vertex at the other end of an edge.
vertex_t* other_end(const edge_t* edge, const vertex_t* v) noexcept { return edge->from == v ? edge->to : edge->from; }

// Also sets the type, so an undirected edge becomes directed; callers that only want to flip an
// edge back pass the same two vertices reversed.
void set_direction(edge_t* edge, vertex_t* from, vertex_t* to) noexcept
{
    edge->from = from;
    edge->to = to;
    edge->type = bx_pdag_directed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Adjacency and cycles

int _bx_graph_pair_is_absent(_bx_pdag_structure* graph, _bx_pdag_vertex* v, _bx_pdag_vertex* w) noexcept
{
    // Without NPC learning, or without its uncertain edges, a pair is absent exactly when the PDAG
    // has no edge between the two vertices.
    if (!graph->domain->npc || !graph->uncertain_edges) return !_bx_graph_get_edge(graph, v, w);
    size_t index = _bx_pair_index(v->node, w->node);
    // A pair index past the uncertain-edge table falls back to the PDAG's own adjacency.
    if (index >= graph->uncertain_edge_count) return !_bx_graph_get_edge(graph, v, w);
    _bx_uncertain_edge_structure* edge = graph->uncertain_edges[index];
    if (edge->state == bx_uncertain_absent) return 1;
    // An edge still in a state ordered before present whose pair is constrained forbidden is
    // recorded absent here, so later checks of the same pair return at the state test above.
    if (edge->state < bx_uncertain_present && edge->pair->constraint == bx_edge_constraint_edge_forbidden) {
        edge->state = bx_uncertain_absent;
        return 1;
    }
    // Otherwise only an edge already marked definitely absent counts as absent; a merely uncertain
    // edge does not.
    return _bx_uncertain_edge_is_definitely_absent(edge);
}

int _bx_edge_is_in_cycle(_bx_pdag_structure* graph, _bx_pdag_edge* edge) noexcept
{
    // Only a directed edge can be on a directed cycle; an undirected one returns 0 without
    // touching any marks.
    if (edge->type != bx_pdag_directed) return 0;
    // The edge is on a directed cycle when its tail is reachable from its
    // head along directed edges. Each vertex is stacked once (its mark).
    for (size_t i = 0; i < graph->edge_count; ++i) graph->edges[i]->mark = 0;
    // The shared stack needs room for each vertex once, because a vertex is pushed only when its
    // mark is still 0. Example: with a -> b, b -> c and c -> a, testing c -> a starts at a, pushes
    // b, then c, and meets c -> a itself, so 1 is returned.
    vertex_t** stack = graph->stack;
    size_t top = 0;
    stack[top++] = edge->to;
    edge->to->mark = 1;
    int found = 0;
    while (top > 0 && !found) {
        vertex_t* v = stack[--top];
        for (edge_t* const* e = v->edges; e && *e; ++e) {
            edge_t* next = *e;
            // Edge marks keep each directed edge from being followed twice; edges that are
            // undirected or point into v are not followed.
            if (next->mark || !directed_from(next, v)) continue;
            next->mark = 1;
            // Reaching the tested edge means its tail was reached from its head, which closes the
            // cycle.
            if (next == edge) {
                found = 1;
                break;
            }
            if (!next->to->mark) {
                next->to->mark = 1;
                stack[top++] = next->to;
            }
        }
    }
    // Vertex marks are cleared before returning so the next search and the other mark users start
    // from 0; the edge marks stay set.
    for (size_t i = 0; i < graph->vertex_count; ++i) graph->vertices[i]->mark = 0;
    return found;
}

namespace {

// 1 when the directed edges contain a cycle (depth-first search with the
// current path marked 1 and finished vertices 2).
bool has_directed_cycle(_bx_pdag_structure* graph) noexcept
{
    // Iterative depth-first search: positions holds, for each stack frame, the index of that
    // vertex's next edge to look at, so no recursion depth depends on the graph's size.
    vertex_t** stack = graph->stack;
    size_t* positions = graph->positions;
    bool cycle = false;
    for (size_t s = 0; s < graph->vertex_count && !cycle; ++s) {
        vertex_t* start = graph->vertices[s];
        // A vertex finished (2) in an earlier tree is not searched again, so each vertex is
        // entered at most once overall.
        if (start->mark) continue;
        size_t top = 0;
        stack[top] = start;
        positions[top++] = 0;
        start->mark = 1;
        while (top > 0 && !cycle) {
            vertex_t* v = stack[top - 1];
            // A vertex without an edge list is treated like one whose edges are used up and is
            // finished at once.
            edge_t* next = v->edges ? v->edges[positions[top - 1]] : nullptr;
            if (!next) {
                v->mark = 2;
                --top;
                continue;
            }
            // The position advances before the edge is tested, so a skipped or followed edge is
            // never looked at again when the frame resumes.
            ++positions[top - 1];
            if (!directed_from(next, v)) continue;
            vertex_t* w = next->to;
            // A directed edge to a vertex still on the current path (mark 1) is a back edge and
            // proves a cycle; an edge to a finished vertex (2) is ignored.
            if (w->mark == 1) {
                cycle = true;
            } else if (w->mark == 0) {
                w->mark = 1;
                stack[top] = w;
                positions[top++] = 0;
            }
        }
    }
    for (size_t i = 0; i < graph->vertex_count; ++i) graph->vertices[i]->mark = 0;
    return cycle;
}

// A vertex that can come last in an extension: no directed edge out to a
// remaining vertex, and its remaining undirected neighbours pairwise joined.
bool can_remove(_bx_pdag_structure* graph, vertex_t* v) noexcept
{
    // Marked vertices are those already removed, so only edges to remaining vertices count.
    for (edge_t* const* e = v->edges; e && *e; ++e) {
        vertex_t* w = other_end(*e, v);
        if (w->mark) continue;
        // A directed edge from v to a remaining vertex means v cannot come last yet.
        if (directed_from(*e, v)) return false;
        if (!undirected(*e)) continue;
        // Every other remaining undirected neighbour u must be adjacent to w by an edge of any
        // type. Example: v - w and v - u with no edge between w and u keeps v in place.
        for (edge_t* const* f = v->edges; *f; ++f) {
            vertex_t* u = other_end(*f, v);
            if (u == w || u->mark || !undirected(*f)) continue;
            if (!edge_between(graph, w, u)) return false;
        }
    }
    return true;
}

}  // namespace

int _bx_graph_has_admissible_DAG_extension(_bx_pdag_structure* graph) noexcept
{
    // A directed cycle rules out any extension, so the removal below is not tried.
    if (has_directed_cycle(graph)) return 0;
    size_t removed = 0;
    bool progress = true;
    // Sweeps repeat while a sweep removed at least one vertex; a sweep that removes none ends the
    // loop, leaving some vertices unremoved, and the answer is 0.
    while (removed < graph->vertex_count && progress) {
        progress = false;
        for (size_t i = 0; i < graph->vertex_count; ++i) {
            vertex_t* v = graph->vertices[i];
            if (v->mark || !can_remove(graph, v)) continue;
            v->mark = 1;
            ++removed;
            progress = true;
        }
    }
    // Marks are reset so that the graph's other mark users start from 0.
    for (size_t i = 0; i < graph->vertex_count; ++i) graph->vertices[i]->mark = 0;
    // Success means every vertex could in turn be removed as a last vertex.
    return removed == graph->vertex_count;
}

bx_error_t _bx_log_admissible_extension(_bx_pdag_structure* graph) noexcept
{
    // The extension test is run only to write its outcome, so without a log file it is skipped.
    if (!graph->domain->log_file) return bx_error_none;
    return _bx_domain_log(graph->domain, "\nPDAG %s an admissible DAG extension.\n",
                            _bx_graph_has_admissible_DAG_extension(graph) ? "has" : "does not have");
}

// ---------------------------------------------------------------------------
// Skeleton

namespace {

bx_error_t create_directed_skeleton_edge(_bx_pdag_structure* graph, vertex_t* from, vertex_t* to) noexcept
{
    // The edge is first made as the constraint asks; its tail is the from argument.
    edge_t* edge = _bx_graph_new_edge(graph, from, to, bx_pdag_directed);
    if (!edge) return static_cast<bx_error_t>(_bx_error_code);
    // When that direction closes a cycle, it is reversed and the line says the constraint was
    // violated.
    if (_bx_edge_is_in_cycle(graph, edge)) {
        set_direction(edge, to, from);
        return log_vertices(graph, "%s <- %s to maintain acyclicity (constraint violated)\n", from, to);
    }
    return log_vertices(graph, "%s -> %s (constraint)\n", from, to);
}

// Whether the pair becomes an edge of the skeleton.
bx_error_t pair_is_joined(_bx_pdag_structure* graph, vertex_t* v, vertex_t* w, bool* joined) noexcept
{
    *joined = false;
    // Without NPC learning, the pair's test results alone decide whether it is joined.
    if (!graph->domain->npc || !graph->uncertain_edges) {
        *joined = _bx_pair_is_connected(_bx_get_pair(v->node, w->node));
        return bx_error_none;
    }
    size_t index = _bx_pair_index(v->node, w->node);
    // Each pair of graph vertices has an uncertain edge in NPC learning, so an index past the
    // table is treated as an internal error.
    if (BX_NEVER(index >= graph->uncertain_edge_count)) return _bx_set_error(bx_error_error);
    _bx_uncertain_edge_structure* edge = graph->uncertain_edges[index];
    // A definitely present edge is joined and logged; other states go through the
    // certainly-present test.
    if (edge->state == bx_uncertain_definitely_present) {
        *joined = true;
        return log_vertices(graph, "(%s,%s) is definitely present\n", v, w);
    }
    *joined = _bx_uncertain_edge_is_certainly_present(edge);
    return bx_error_none;
}

}  // namespace

bx_error_t _bx_identify_skeleton(_bx_pdag_structure* graph) noexcept
{
    _bx_domain_structure* domain = graph->domain;
    if (bx_error_t result = _bx_domain_log(domain, "\nIdentifying skeleton:\n")) return result;
    const size_t n = graph->vertex_count;
    size_t joined_count = 0;
    // Each unordered pair is visited once, with i < j, so v always comes before w in the vertex
    // order.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            vertex_t* v = graph->vertices[i];
            vertex_t* w = graph->vertices[j];
            bool joined = false;
            if (bx_error_t result = pair_is_joined(graph, v, w, &joined)) return result;
            if (!joined) continue;
            ++joined_count;
            bx_error_t result = bx_error_none;
            // The constraint is read for the ordered pair (v, w): a required forward edge or a
            // forbidden backward edge gives v -> w, the mirrored cases give w -> v, and every
            // other value leaves the edge undirected.
            switch (bx_node_get_edge_constraint(v->node, w->node)) {
            case bx_edge_constraint_forward_edge_required:
            case bx_edge_constraint_backward_edge_forbidden:
                result = create_directed_skeleton_edge(graph, v, w);
                break;
            case bx_edge_constraint_backward_edge_required:
            case bx_edge_constraint_forward_edge_forbidden:
                result = create_directed_skeleton_edge(graph, w, v);
                break;
            case bx_edge_constraint_none:
            case bx_edge_constraint_edge_required:
            case bx_edge_constraint_edge_forbidden:
            case bx_edge_constraint_error:
                if (!_bx_graph_new_edge(graph, v, w, bx_pdag_undirected))
                    result = static_cast<bx_error_t>(_bx_error_code);
                break;
            }
            if (result) return result;
        }
    // The pair count is n(n - 1)/2, 0 below two vertices; with 4 vertices the line reads "k edges
    // out of 6".
    size_t pair_count = n < 2 ? 0 : n * (n - 1) / 2;
    return _bx_domain_log(domain, "%s edges out of %s\n", _bx_print_size(domain, joined_count),
                            _bx_print_size(domain, pair_count));
}

// ---------------------------------------------------------------------------
// Colliders

namespace {

// 1 when some conditional (not the marginal) test of (x, y) found them
// independent given a set that holds z.
bool separated_by(const vertex_t* x, const vertex_t* y, const vertex_t* z) noexcept
{
    // A pair without test results has no separating set, so z separates nothing.
    const _bx_test_results* pair = _bx_get_pair(x->node, y->node);
    if (!pair) return false;
    // Test 0 is skipped: it is taken here as the marginal test, whose empty conditioning set
    // cannot hold z.
    for (size_t t = 1; t < pair->test_count; ++t)
        if (pair->tests[t].independent && _bx_node_in_list(z->node, pair->tests[t].conditioning_set))
            return true;
    return false;
}

// Orients x -> z <- y when x and y are an absent pair that no test given z
// separated. An edge directed out of z already blocks the collider; one
// directed into z by an earlier collider does not (skipping it would let
// R1 direct the other edge out of z). When the new directions close a
// cycle, both edges get back their earlier types.
bx_error_t check_collider(_bx_pdag_structure* graph, vertex_t* x, vertex_t* z, vertex_t* y) noexcept
{
    edge_t* xz = edge_between(graph, x, z);
    edge_t* zy = edge_between(graph, z, y);
    // Both x - z and z - y must exist; x and y themselves must be unjoined, which is checked last.
    if (!xz || !zy) return bx_error_none;
    // An edge already directed out of z means z cannot be a collider on this triple.
    if (directed_from(xz, z) || directed_from(zy, z)) return bx_error_none;
    // When both edges already point into z, nothing changes and no line is written.
    if (directed_from(xz, x) && directed_from(zy, y)) return bx_error_none;   // already a collider
    if (separated_by(x, y, z)) return bx_error_none;
    // Adjacent x and y never form a collider, whatever the tests say.
    if (!_bx_graph_pair_is_absent(graph, x, y)) return bx_error_none;

    // The types are saved before orienting, so a rejected collider can be undone.
    const bx_pdag_edge_type xz_type = xz->type, zy_type = zy->type;
    set_direction(xz, x, z);
    set_direction(zy, y, z);
    const char* suffix = "";
    // Only the types are restored; the endpoints stay as set, which keeps an edge that was already
    // directed into z as it was.
    if (_bx_edge_is_in_cycle(graph, xz) || _bx_edge_is_in_cycle(graph, zy)) {
        xz->type = xz_type;
        zy->type = zy_type;
        suffix = ". Ignored to maintain acyclicity";
    }
    // The line is written even for an ignored collider, with the suffix explaining why.
    if (bx_error_t result = log_vertices(graph, "R0: %s -> %s <- %s", x, z, y)) return result;
    return _bx_domain_log(graph->domain, "%s\n", suffix);
}

}  // namespace

bx_error_t _bx_identify_colliders(_bx_pdag_structure* graph) noexcept
{
    if (bx_error_t result = _bx_domain_log(graph->domain, "\nIdentifying colliders:\n")) return result;
    const size_t n = graph->vertex_count;
    // Each unordered triple p, q, r with i < j < k is visited once, and the three calls below put
    // q, then p, then r in the middle, so every vertex of the triple is tried as the collider.
    for (size_t i = 0; i < n; ++i) {
        vertex_t* p = graph->vertices[i];
        // A vertex with no edges can be neither the middle nor an end of a collider, so all its
        // triples are skipped.
        if (!p->edges) continue;
        for (size_t j = i + 1; j < n; ++j) {
            vertex_t* q = graph->vertices[j];
            for (size_t k = j + 1; k < n; ++k) {
                vertex_t* r = graph->vertices[k];
                if (bx_error_t result = check_collider(graph, p, q, r)) return result;
                if (bx_error_t result = check_collider(graph, q, p, r)) return result;
                if (bx_error_t result = check_collider(graph, p, r, q)) return result;
            }
        }
    }
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Rules

namespace {

// Directs from -> to, reversing it when that closes a cycle, and writes the
// direction line. 1, or -1 on failure.
int direct_checked(_bx_pdag_structure* graph, edge_t* edge, vertex_t* from, vertex_t* to) noexcept
{
    // Direction from -> to is tried first; if it closes a cycle it is reversed and the line says
    // so. Either way the edge is now directed, so 1 is returned.
    set_direction(edge, from, to);
    bx_error_t result;
    if (_bx_edge_is_in_cycle(graph, edge)) {
        set_direction(edge, to, from);
        result = log_vertices(graph, "%s <- %s to maintain acyclicity\n", from, to);
    } else {
        result = log_vertices(graph, "%s -> %s\n", from, to);
    }
    return result ? -1 : 1;
}

// a - c is undirected and c -> b.
bool undirected_directed_path_exists(_bx_pdag_structure* graph, vertex_t* a, vertex_t* c, vertex_t* b) noexcept
{
    // Both edges must exist; edge_between returns null otherwise and both helpers then give false.
    return undirected(edge_between(graph, a, c)) && directed_from(edge_between(graph, c, b), c);
}

// R1: a -> b - c with a, c an absent pair gives b -> c.
int derive_direction1(_bx_pdag_structure* graph, edge_t* bc, vertex_t* b, vertex_t* c) noexcept
{
    // b has the edge bc, so its edge list is not null here; every edge directed into b supplies a
    // candidate a.
    for (edge_t* const* e = b->edges; *e; ++e) {
        if ((*e)->type != bx_pdag_directed || (*e)->to != b) continue;
        vertex_t* a = (*e)->from;
        // a must differ from c and be unjoined with it, or no orientation follows.
        if (a == c || !_bx_graph_pair_is_absent(graph, a, c)) continue;
        if (log_vertices(graph, "R1: %s -> %s - %s => ", a, b, c)) return -1;
        return direct_checked(graph, bc, b, c);
    }
    return 0;
}

// R2: b -> r -> c gives b -> c.
int derive_direction2(_bx_pdag_structure* graph, edge_t* bc, vertex_t* b, vertex_t* c) noexcept
{
    // Every edge directed out of b supplies a candidate r for the path b -> r -> c.
    for (edge_t* const* e = b->edges; *e; ++e) {
        if (!directed_from(*e, b)) continue;
        vertex_t* r = (*e)->to;
        if (r == c || !directed_from(edge_between(graph, r, c), r)) continue;
        if (log_vertices(graph, "R2: %s - %s, ", b, c)) return -1;
        if (log_vertices(graph, "%s -> %s -> %s => ", b, r, c)) return -1;
        // No cycle check is made: with b -> r -> c in the graph, adding b -> c closes a cycle only
        // if the graph already had one.
        set_direction(bc, b, c);
        return log_vertices(graph, "%s -> %s\n", b, c) ? -1 : 1;
    }
    return 0;
}

// R3: a - c -> b and a - d -> b with c, d an absent pair gives a -> b.
int derive_direction3(_bx_pdag_structure* graph, edge_t* ab, vertex_t* a, vertex_t* b) noexcept
{
    // c and d are both undirected neighbours of a, each with an edge directed into b.
    for (edge_t* const* e = a->edges; *e; ++e) {
        if (!undirected(*e)) continue;
        vertex_t* c = other_end(*e, a);
        if (c == b || !undirected_directed_path_exists(graph, a, c, b)) continue;
        // Starting d after e means each unordered pair c, d is tried once.
        for (edge_t* const* f = e + 1; *f; ++f) {
            if (!undirected(*f)) continue;
            vertex_t* d = other_end(*f, a);
            if (d == b || !_bx_graph_pair_is_absent(graph, c, d)) continue;
            if (!undirected_directed_path_exists(graph, a, d, b)) continue;
            if (log_vertices(graph, "R3: %s - %s, ", a, b) || log_vertices(graph, "not %s - %s, ", c, d) ||
                log_vertices(graph, "%s - %s -> %s, ", a, c, b) || log_vertices(graph, "%s - %s -> %s => ", a, d, b))
                return -1;
            return direct_checked(graph, ab, a, b);
        }
    }
    return 0;
}

// R4: a - c -> d -> b with a and d joined and c, b an absent pair gives
// a -> b.
int derive_direction4(_bx_pdag_structure* graph, edge_t* ab, vertex_t* a, vertex_t* b) noexcept
{
    // c is an undirected neighbour of a that is unjoined with b.
    for (edge_t* const* e = a->edges; *e; ++e) {
        if (!undirected(*e)) continue;
        vertex_t* c = other_end(*e, a);
        if (c == b || !_bx_graph_pair_is_absent(graph, c, b)) continue;
        for (edge_t* const* f = c->edges; *f; ++f) {
            if (!directed_from(*f, c)) continue;
            vertex_t* d = (*f)->to;
            // a and d need only be adjacent; the edge between them may be of any type.
            if (d == a || !edge_between(graph, a, d)) continue;
            if (!directed_from(edge_between(graph, d, b), d)) continue;
            if (log_vertices(graph, "R4: %s - %s, ", a, b) || log_vertices(graph, "(%s - %s, ", a, d) ||
                log_vertices(graph, "%s -> %s, or ", a, d) || log_vertices(graph, "%s <- %s), ", a, d) ||
                log_vertices(graph, "%s - %s -> %s, ", a, c, d) || log_vertices(graph, "%s -> %s -> %s => ", c, d, b))
                return -1;
            return direct_checked(graph, ab, a, b);
        }
    }
    return 0;
}

// Tries the rules on one undirected edge: 1 when one oriented it, 0 when
// none applied, -1 on failure.
int derive_direction(_bx_pdag_structure* graph, edge_t* edge) noexcept
{
    using rule_t = int (*)(_bx_pdag_structure*, edge_t*, vertex_t*, vertex_t*);
    // Rules are tried in the order R1 to R4, each first with the edge's ends as stored and then
    // swapped; the first rule that applies decides the edge.
    static constexpr rule_t rules[] = {derive_direction1, derive_direction2, derive_direction3, derive_direction4};
    for (rule_t rule : rules) {
        // The ends are read again for each rule because a failed rule leaves the edge untouched
        // but the ends must match its current fields.
        vertex_t* a = edge->from;
        vertex_t* b = edge->to;
        if (int result = rule(graph, edge, a, b)) return result;
        if (int result = rule(graph, edge, b, a)) return result;
    }
    return 0;
}

}  // namespace

bx_error_t _bx_identify_derived_directions(_bx_pdag_structure* graph, int with_heading) noexcept
{
    if (with_heading)
        if (bx_error_t result = _bx_domain_log(graph->domain, "\nIdentifying derived directions:\n")) return result;
    // Every orientation restarts the sweep from the first edge, since one new direction can enable
    // a rule on an edge already passed; each pass orients one undirected edge at most, so the loop
    // ends.
    bool oriented = true;
    while (oriented) {
        oriented = false;
        for (size_t i = 0; i < graph->edge_count && !oriented; ++i) {
            edge_t* edge = graph->edges[i];
            if (edge->type != bx_pdag_undirected) continue;
            int result = derive_direction(graph, edge);
            // A rule returns -1 only after a failed log write; the pending code or the generic
            // error is returned.
            if (result < 0) return _bx_error_code ? static_cast<bx_error_t>(_bx_error_code) : bx_error_error;
            oriented = result > 0;
        }
    }
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Completing the orientation

namespace {

// The size of the vertex's table with the given extra parent: (states - 1)
// x states of the extra parent x states of the current parents.
double table_size(const vertex_t* v, const vertex_t* extra) noexcept
{
    // The table size is computed in double so products over many parents do not overflow. Example:
    // v with 3 states, extra with 2 and one current parent with 4 gives (3 - 1) x 2 x 4 = 16.
    double size = static_cast<double>(v->node->discrete.number_of_states - 1) *
                  static_cast<double>(extra->node->discrete.number_of_states);
    for (edge_t* const* e = v->edges; e && *e; ++e)
        if ((*e)->type == bx_pdag_directed && (*e)->to == v)
            size *= static_cast<double>((*e)->from->node->discrete.number_of_states);
    return size;
}

// Counts the undirected edges at v; directed ones are skipped.
size_t undirected_degree(const vertex_t* v) noexcept
{
    size_t count = 0;
    for (edge_t* const* e = v->edges; e && *e; ++e)
        if (undirected(*e)) ++count;
    return count;
}

}  // namespace

bx_error_t _bx_complete_orientation(_bx_pdag_structure* graph) noexcept
{
    if (bx_error_t result = _bx_domain_log(graph->domain, "\nCompleting orientation:\n")) return result;
    // Edges are taken in the graph's order; edges that the rules orient along the way are skipped
    // at the type test.
    for (size_t i = 0; i < graph->edge_count; ++i) {
        edge_t* edge = graph->edges[i];
        if (edge->type != bx_pdag_undirected) continue;
        vertex_t* x = edge->from;
        vertex_t* y = edge->to;
        // into_x is x's table with y as a new parent, into_y the reverse.
        const double into_x = table_size(x, y), into_y = table_size(y, x);
        const size_t cx = undirected_degree(x), cy = undirected_degree(y);
        // The edge points into the endpoint whose table grows less. Example: x with 2 states, y
        // with 4, neither with parents: into_x = 1 x 4 = 4 and into_y = 3 x 2 = 6, so y -> x. On
        // equal sizes, the endpoint with fewer undirected edges becomes the head.
        if (into_x > into_y || (into_x == into_y && cy < cx))
            set_direction(edge, x, y);
        else
            set_direction(edge, y, x);
        // A direction that closes a cycle is turned around, and the reversed direction is what the
        // line reports.
        if (_bx_edge_is_in_cycle(graph, edge)) set_direction(edge, edge->to, edge->from);
        if (bx_error_t result = log_vertices(graph, "%s -> %s\n", edge->from, edge->to)) return result;
        // The rules run after each choice, without a heading, so the next undirected edge is
        // judged with every direction that the choice implies.
        if (bx_error_t result = _bx_identify_derived_directions(graph, 0)) return result;
    }
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Links

bx_error_t _bx_add_learned_link(_bx_node_structure* child, _bx_node_structure* parent) noexcept
{
    // Learning links discrete chance nodes only.
    if (!_bx_link_may_be_added(child, parent) || child->category != bx_node_category_chance ||
        parent->category != bx_node_category_chance || !_bx_is_discrete(child) || !_bx_is_discrete(parent))
        return _bx_set_error(bx_error_usage);
    return _bx_node_add_acyclic_parent(child, parent, false);
}

// A failure to remove the parent is ignored; the caller gets no result.
void _bx_remove_learned_link(_bx_node_structure* child, _bx_node_structure* parent) noexcept
{
    (void)_bx_node_remove_parent(child, parent, 0, false);
}

bx_error_t _bx_graph_to_domain(_bx_pdag_structure* graph) noexcept
{
    // A null graph is a usage error, not a crash.
    if (!graph) return _bx_set_error(bx_error_usage);
    // Each edge becomes a link whose head is the child and whose tail is the parent, in the order
    // of the graph's edge list.
    return _bx_add_learned_links(graph->edge_count, [graph](size_t i) {
        const edge_t* edge = graph->edges[i];
        return std::pair{edge->to->node, edge->from->node};
    });
}

// ---------------------------------------------------------------------------
// PC learning

int _bx_domain_can_learn_structure(const _bx_domain_structure* domain) noexcept
{
    // Learning needs a domain without chain blocks in which every node is a discrete chance node
    // and no node has parents.
    if (!domain || domain->chain_blocks) return 0;
    if (domain->chance_count != domain->node_count || domain->discrete_count != domain->node_count) return 0;
    for (const _bx_node_structure* node = domain->first_node; node; node = node->next)
        if (_bx_node_has_parents(node)) return 0;
    return 1;
}

namespace {

// The steps after the tests: skeleton, colliders, rules, completion, links.
bx_error_t learn_links(_bx_pdag_structure* graph) noexcept
{
    // The order matters: colliders need the skeleton's edges, the rules need the colliders, and
    // completion directs only what the rules left undirected.
    _bx_domain_structure* domain = graph->domain;
    if (bx_error_t result = _bx_identify_skeleton(graph)) return result;
    if (bx_error_t result = _bx_identify_colliders(graph)) return result;
    if (bx_error_t result = _bx_log_admissible_extension(graph)) return result;
    if (bx_error_t result = _bx_identify_derived_directions(graph, 1)) return result;
    if (bx_error_t result = _bx_complete_orientation(graph)) return result;
    // The log is complete before the links go in: a failed write leaves the
    // domain without links, compiled as it was.
    if (bx_error_t result = _bx_domain_flush_log_file(domain)) return result;
    return _bx_graph_to_domain(graph);
}

}  // namespace

BX_API bx_status_t bx_domain_learn_structure(bx_domain_t domain)
{
    BX_REQUIRE(_bx_domain_can_learn_structure(domain), bx_mark_status);
    return bx::detail::call_status([&] {
        // Results of an earlier run are freed first, so the graph is built from this run's tests
        // only.
        _bx_free_test_results(domain);
        if (bx_error_t result = _bx_domain_learn_dependencies(domain, 3)) return result;
        // Without test results there is nothing to build, and the call succeeds with no links
        // added.
        if (!domain->test_results) return bx_error_none;   // nothing could be tested
        _bx_pdag_structure* graph = _bx_domain_new_graph(domain, nullptr);
        bx_error_t result = graph ? learn_links(graph) : static_cast<bx_error_t>(_bx_error_code);
        // The graph is deleted whether learning succeeded or failed; the links, if any, are
        // already in the domain.
        _bx_graph_delete(graph);
        // On failure the test results are freed too, so the domain keeps nothing from a failed
        // run.
        if (result) _bx_free_test_results(domain);
        return result;
    });
}
