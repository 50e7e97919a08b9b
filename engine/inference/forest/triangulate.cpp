// triangulate.cpp: the triangulation driver: moralization, the moral graph
// over the chance and decision nodes, its prime components, a heuristic per
// component, the numbering of the nodes in an elimination order consistent
// with the cliques found (a maximum-cardinality search over the cliques,
// class by class), the cliques themselves and the hand-over to junction-
// forest construction. Every phase writes its lines to the log file.
#include "inference/forest/forest.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

using bx::detail::engine_vector;

using vertex_t = _bx_vertex;
using node_t = _bx_node_structure;

// The root fragment of the moral graph: one vertex per node with moral
// neighbours, in node-list order; each neighbour list sorted by vertex order.
_bx_fragment* build_moral_graph(_bx_domain_structure* domain)
{
    size_t n = 0, m = 0;
    for (node_t* node = domain->first_node; node; node = node->next)
        if (node->moral_neighbors) {
            node->mark = static_cast<int>(++n);
            m += _bx_node_list_length(node->moral_neighbors) + 1;
        }
    _bx_fragment* root = _bx_allocate_fragment(domain, n, m, /*with_records=*/1);
    if (!root) {
        _bx_domain_unmark_nodes(domain);
        return nullptr;
    }
    size_t i = 0;
    vertex_t** storage = root->vertices + n + 1;
    for (node_t* node = domain->first_node; node; node = node->next) {
        if (!node->moral_neighbors) continue;
        vertex_t* v = &root->records[i];
        v->node = node;
        root->vertices[i] = v;
        root->adjacency[i] = storage;
        size_t length = 0;
        for (node_t** y = node->moral_neighbors; *y; ++y) storage[length++] = &root->records[(*y)->mark - 1];
        bx::detail::short_sort<false>(storage, storage + length, std::less<vertex_t*>());
        storage[length] = nullptr;
        storage += length + 1;
        ++i;
    }
    _bx_domain_unmark_nodes(domain);
    _bx_set_up_adjacency_lists(root);
    return root;
}

bool component_is_clique(_bx_vertex* const* component)
{
    for (_bx_vertex* const* v = component; *v; ++v)
        if (!_bx_vertex_list_is_subset(v + 1, (*v)->adjacency)) return false;
    return true;
}

// The fragment of a component: its vertices with their neighbour lists
// restricted to the component.
_bx_fragment* component_fragment(_bx_domain_structure* domain, _bx_vertex* const* component)
{
    size_t n = _bx_vertex_list_length(component), m = 0;
    for (size_t i = 0; i < n; ++i) component[i]->mark = 1;
    for (size_t i = 0; i < n; ++i) {
        m += 1;
        for (vertex_t** w = component[i]->adjacency; *w; ++w) m += (*w)->mark == 1;
    }
    _bx_fragment* fragment = _bx_allocate_fragment(domain, n, m, /*with_records=*/0);
    if (fragment) {
        vertex_t** storage = fragment->vertices + n + 1;
        for (size_t i = 0; i < n; ++i) {
            fragment->vertices[i] = component[i];
            fragment->adjacency[i] = storage;
            for (vertex_t** w = component[i]->adjacency; *w; ++w)
                if ((*w)->mark == 1) *storage++ = *w;
            *storage++ = nullptr;
        }
    }
    for (size_t i = 0; i < n; ++i) component[i]->mark = 0;
    return fragment;
}

// A clique's record of the numbering.
struct clique_record {
    _bx_vertex_list members;
    size_t numbered = 0;
    clique_record* prev = nullptr;
    clique_record* next = nullptr;
    clique_record** bucket = nullptr;   // the bucket holding it, or NULL
    bool in_count_bucket = false;       // the bucket is a count bucket (else a class bucket)
};

void unlink(clique_record* r)
{
    if (!r->bucket) return;
    if (r->prev) r->prev->next = r->next;
    else *r->bucket = r->next;
    if (r->next) r->next->prev = r->prev;
    r->prev = r->next = nullptr;
    r->bucket = nullptr;
    r->in_count_bucket = false;
}

void push_front(clique_record** bucket, clique_record* r, bool count_bucket)
{
    unlink(r);
    r->in_count_bucket = count_bucket;
    r->next = *bucket;
    if (*bucket) (*bucket)->prev = r;
    *bucket = r;
    r->bucket = bucket;
}

// Numbers the chance and decision nodes (1 is eliminated last) so that the
// cliques are those of the elimination: class by class, a maximum-
// cardinality search over the cliques.
bx_error_t number_nodes(_bx_domain_structure* domain, _bx_fragment* root, const _bx_vertex_list_array& cliques)
{
    for (node_t* node = domain->first_node; node; node = node->next) node->elimination_number = 0;
    size_t next_none = domain->node_count;
    for (node_t* node = domain->first_node; node; node = node->next)
        if (!_bx_has_kind(node)) node->elimination_number = next_none--;

    size_t n = root->vertex_count;
    auto index = [&](const vertex_t* v) { return static_cast<size_t>(v - root->records); };
    engine_vector<size_t> clique_count(n, 0);
    size_t largest = 0;
    int highest_class = 0;
    for (size_t c = 0; c < cliques.count; ++c) {
        size_t size = 0;
        for (vertex_t** v = cliques.lists[c]; *v; ++v, ++size) ++clique_count[index(*v)];
        largest = std::max(largest, size);
    }
    for (size_t i = 0; i < n; ++i) highest_class = std::max(highest_class, root->records[i].node->elimination_class);

    engine_vector<clique_record> records(cliques.count);
    engine_vector<engine_vector<clique_record*>> containing(n);
    engine_vector<clique_record*> class_buckets(static_cast<size_t>(highest_class) + 1, nullptr);
    engine_vector<clique_record*> count_buckets(largest + 1, nullptr);
    auto smallest_class = [&](clique_record* r, bool unnumbered_only) {
        int smallest = highest_class + 1;
        for (vertex_t** v = r->members; *v; ++v)
            if (!unnumbered_only || (*v)->node->elimination_number == 0)
                smallest = std::min(smallest, (*v)->node->elimination_class);
        return smallest;
    };
    for (size_t c = 0; c < cliques.count; ++c) {
        clique_record* r = &records[c];
        r->members = cliques.lists[c];
        for (vertex_t** v = r->members; *v; ++v) containing[index(*v)].push_back(r);
        push_front(&class_buckets[static_cast<size_t>(smallest_class(r, false))], r, false);
    }

    // Every vertex lies in a clique, and so does every edge of the graph.
    engine_vector<size_t> stamp(n, SIZE_MAX);
    for (size_t i = 0; i < n; ++i) {
        if (containing[i].empty()) return bx_error_error;
        for (clique_record* r : containing[i])
            for (vertex_t** v = r->members; *v; ++v) stamp[index(*v)] = i;
        for (vertex_t** w = root->records[i].adjacency; *w; ++w)
            if (stamp[index(*w)] != i) return bx_error_error;
    }

    size_t next_number = 1;
    for (int c = 1; c <= highest_class; ++c) {
        size_t b = 0;
        while (clique_record* r = class_buckets[static_cast<size_t>(c)]) {
            push_front(&count_buckets[r->numbered], r, true);
            b = std::max(b, r->numbered);
        }
        for (;;) {
            while (b > 0 && !count_buckets[b]) --b;
            clique_record* r = count_buckets[b];
            if (!r) break;
            unlink(r);
            for (;;) {
                vertex_t* choice = nullptr;
                for (vertex_t** v = r->members; *v; ++v) {
                    node_t* node = (*v)->node;
                    if (node->elimination_number != 0 || node->elimination_class != c) continue;
                    if (!choice || clique_count[index(*v)] > clique_count[index(choice)]) choice = *v;
                }
                if (!choice) break;
                choice->node->elimination_number = next_number++;
                ++r->numbered;
                for (clique_record* other : containing[index(choice)]) {
                    if (other == r) continue;
                    ++other->numbered;
                    if (other->in_count_bucket) push_front(&count_buckets[other->numbered], other, true);
                }
            }
            int smallest = smallest_class(r, true);
            if (smallest <= highest_class) push_front(&class_buckets[static_cast<size_t>(smallest)], r, false);
            b = std::min(r->numbered, largest);
        }
    }
    return bx_error_none;
}

BX_HOT_TEXT
int compare_elimination_numbers(const void* a, const void* b)
{
    size_t x = (*static_cast<node_t* const*>(a))->elimination_number;
    size_t y = (*static_cast<node_t* const*>(b))->elimination_number;
    return x < y ? -1 : x > y;
}

// Total weight of a component that is not a clique: a separator collection
// over the fragment, which it takes over and frees, and the search over its
// minimal separators with the subgraph counter at 0.
bx_error_t triangulate_by_total_weight(_bx_fragment* fragment, _bx_vertex_list_array* cliques)
{
    _bx_separator_collection* collection = _bx_new_separator_collection(fragment);
    if (!collection) {
        _bx_free_fragment(fragment);
        return bx_error_no_memory;
    }
    int32_t counter = 0;
    bx_error_t e = _bx_triangulate_using_separators(collection, cliques, &counter);
    _bx_free_separator_collection(collection);
    return e;
}

// Adds the cliques of one prime component to the array, with its log
// lines: the component itself when it is a clique, else the cliques of the
// method's triangulation of its fragment.
bx_error_t triangulate_prime_component(_bx_domain_structure* domain, _bx_fragment* root,
                                       _bx_vertex* const* component, int method, _bx_vertex_list_array* cliques)
{
    bx::detail::log_writer log(domain);
    size_t members = _bx_vertex_list_length(component);
    if (log) {
        if (bx_error_t e = log.format("\nTriangulating prime component with %s member%s:\n", _bx_print_size(domain, members), members == 1 ? "" : "s"))
            return e;
        if (bx_error_t e = _bx_write_vertex_list_to_log(domain, component, "    ", 75)) return e;
    }
    if (component_is_clique(component)) {
        if (log)
            if (bx_error_t e = log.format("This component is a clique of cost %s\n", _bx_print_cost(domain, _bx_compute_weight(component[0],
                                                                                            component + 1))))
                return e;
        _bx_vertex_list copy = _bx_vertex_list_copy(component);
        if (!copy) return bx_error_no_memory;
        if (_bx_vertex_list_array_push(cliques, copy)) {
            _bx_free(copy);
            return bx_error_no_memory;
        }
        return bx_error_none;
    }
    _bx_fragment* fragment = component_fragment(domain, component);
    if (!fragment) return bx_error_no_memory;
    _bx_set_up_adjacency_lists(fragment);
    bx_error_t e = bx_error_none;
    if (method == bx_triangulation_method_total_weight) {
        e = triangulate_by_total_weight(fragment, cliques);
    } else {
        e = method == bx_triangulation_method_best_greedy
                ? _bx_triangulate_best_greedy(fragment, cliques)
                : _bx_triangulate_by_elimination(fragment, method, cliques);
        _bx_free_fragment(fragment);
    }
    _bx_set_up_adjacency_lists(root);
    return e;
}

// The cliques of the whole moral graph: every prime component triangulated
// in the order found, with the log's lines and total cost.
bx_error_t find_cliques(_bx_domain_structure* domain, _bx_fragment* root, int method,
                        _bx_vertex_list_array* components, _bx_vertex_list_array* cliques)
{
    bx::detail::log_writer log(domain);
    if (log)
        if (bx_error_t e = log.put("\n")) return e;
    if (bx_error_t e = _bx_find_prime_components(root, components)) return e;
    for (size_t c = 0; c < components->count; ++c)
        if (bx_error_t e = triangulate_prime_component(domain, root, components->lists[c], method, cliques))
            return e;
    if (log)
        if (bx_error_t e = log.format("\n\nTotal cost of triangulation for all prime components is %s\n", _bx_print_cost(domain, _bx_cost_of_cliques(cliques, 0))))
            return e;
    return bx_error_none;
}

// Makes the domain's cliques from the vertex lists, each over its nodes in
// elimination order.
bx_error_t make_cliques(_bx_domain_structure* domain, _bx_fragment* root, const _bx_vertex_list_array& cliques)
{
    node_t** nodes = _bx_allocate_array<node_t*>(root->vertex_count + 1);
    if (!nodes) return bx_error_no_memory;
    bx_error_t result = bx_error_none;
    for (size_t c = 0; c < cliques.count && !result; ++c) {
        size_t length = 0;
        for (vertex_t** v = cliques.lists[c]; *v; ++v) nodes[length++] = (*v)->node;
        nodes[length] = nullptr;
        std::qsort(nodes, length, sizeof *nodes, compare_elimination_numbers);
        result = _bx_make_clique(domain, nodes);
    }
    _bx_free(nodes);
    return result;
}

// Writes the elimination sequence to the log, one node name a line.
bx_error_t log_elimination_sequence(_bx_domain_structure* domain)
{
    bx::detail::log_writer log(domain);
    if (!log) return bx_error_none;
    node_t** order = _bx_domain_get_elimination_order(domain);
    if (!order) return static_cast<bx_error_t>(_bx_error_code);
    if (bx_error_t result = log.put("\n\nElimination sequence:\n\n")) return result;
    for (node_t** node = order; *node; ++node) {
        const char* name = bx_node_get_name(*node);
        if (!name) return static_cast<bx_error_t>(_bx_error_code);
        if (bx_error_t result = log.format("    %s\n", name)) return result;
    }
    return bx_error_none;
}

// Triangulates the domain: moralization, the moral graph, its cliques, the
// node numbering that matches them, the domain's cliques and the junction
// forest; the caller uncompiles on failure.
bx_error_t triangulate(_bx_domain_structure* domain, int method)
{
    if (bx_error_t result = _bx_domain_moralize(domain)) return result;
    _bx_fragment* root = build_moral_graph(domain);
    if (!root) return bx_error_no_memory;
    _bx_vertex_list_array components{}, cliques{};
    bx_error_t result = bx::detail::guard([&]() -> bx_error_t {
        if (bx_error_t e = find_cliques(domain, root, method, &components, &cliques)) return e;
        if (bx_error_t e = number_nodes(domain, root, cliques)) return e;
        return make_cliques(domain, root, cliques);
    });
    _bx_vertex_list_array_free(&cliques);
    _bx_vertex_list_array_free(&components);
    _bx_free_fragment(root);
    if (result) return result;
    if ((result = log_elimination_sequence(domain))) return result;
    return _bx_domain_compile_qualitatively(domain);
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_domain_end_forest_step(_bx_domain_structure* domain, bx_error_t result) noexcept
{
    if (result == bx_error_none) result = _bx_domain_flush_log_file(domain);
    if (result) {
        _bx_uncompile_domain_safely(domain);
        bx::detail::log_writer(domain).flush_after_failure();
    }
    return result;
}

// Writes the time stamp that opens the log of a triangulation.
bx_error_t _bx_write_time_stamp(_bx_domain_structure* domain) noexcept
{
    if (!domain->log_file) return bx_error_none;
    std::time_t now = std::time(nullptr);
    char text[64];
    if (now == static_cast<std::time_t>(-1) || !ctime_r(&now, text)) return bx_error_none;
    return _bx_domain_log(domain, "%s", text);
}

BX_HOT_TEXT
BX_API bx_status_t bx_domain_triangulate(bx_domain_t domain, bx_triangulation_method_t method)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(domain->chance_count + domain->decision_count != 0, bx_mark_status);  // nothing to triangulate
    BX_REQUIRE(!domain->junction_trees, bx_mark_status);                             // already triangulated
    BX_REQUIRE(method >= bx_triangulation_method_clique_size && method <= bx_triangulation_method_best_greedy,
               bx_mark_status);
    return bx::detail::call_status(
        [&] { return _bx_domain_run_triangulation(domain, [&] { return triangulate(domain, method); }); });
}
