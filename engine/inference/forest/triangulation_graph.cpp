// triangulation_graph.cpp: the undirected graphs that triangulation works
// on: vertex lists sorted by vertex position, fragments (induced subgraphs
// with their own neighbour lists), the clique weight, the cost text of the
// log, the wrapped node-name lists of the log and the public cost of a
// triangulated domain.
#include "inference/forest/forest.h"

#include <algorithm>
#include <cstring>

namespace {

// Writes names one by one, comma-separated, wrapping at the width.
template <class Next>
bx_error_t write_names(_bx_domain_structure* domain, const char* prefix, size_t width, Next&& next)
{
    // Nothing is written without a log, and that still counts as success. The column counts only
    // the names' characters on the current line, not the prefix.
    bx::detail::log_writer log(domain);
    if (!log) return _bx_set_error(bx_error_none);
    size_t column = 0;
    _bx_node_structure* node = next();
    while (node) {
        const char* name = bx_node_get_name(node);
        if (!name) return static_cast<bx_error_t>(_bx_error_code);
        // The next name is fetched before this one is written, so the width test knows whether a
        // trailing comma will follow it.
        _bx_node_structure* following = next();
        size_t length = std::strlen(name);
        if (column == 0) {
            log.format("%s%s", prefix, name);
            column = length;
        } else if (column + length + 2 + (following ? 1 : 0) <= width) {
            log.format(", %s", name);
            column += length + 2;
        } else {
            log.format(",\n%s%s", prefix, name);
            column = length;
        }
        // The format calls' results are not checked one by one; the writer's status after each
        // name stops the loop at the first failure.
        if (log.status()) return log.status();
        node = following;
    }
    if (bx_error_t result = log.put("\n")) return result;
    return _bx_set_error(bx_error_none);
}

}  // namespace

// ---------------------------------------------------------------------------
// Vertex lists

BX_HOT_TEXT
size_t _bx_vertex_list_length(_bx_vertex* const* list) noexcept
{
    size_t length = 0;
    while (list[length]) ++length;
    return length;
}

BX_HOT_TEXT
_bx_vertex_list _bx_vertex_list_copy(_bx_vertex* const* list) noexcept
{
    size_t length = _bx_vertex_list_length(list);
    _bx_vertex_list copy = _bx_allocate_array<_bx_vertex*>(length + 1);
    if (copy) std::copy(list, list + length + 1, copy);
    return copy;
}

void _bx_insert_in_sorted_list(_bx_vertex_list list, _bx_vertex* v) noexcept
{
    // Precondition: the list is sorted by address and has room for one more entry after its
    // terminator. A vertex already present leaves the list unchanged.
    size_t i = 0;
    while (list[i] && list[i] < v) ++i;
    if (list[i] == v) return;
    size_t end = i;
    while (list[end]) ++end;
    // Counting down from end + 1 moves the terminator as well, so the list stays null-terminated.
    for (size_t j = end + 1; j > i; --j) list[j] = list[j - 1];
    list[i] = v;
}

void _bx_intersect_lists(_bx_vertex_list dst, _bx_vertex* const* src) noexcept
{
    // Both lists must be sorted ascending. src only moves forward, so the in-place intersection
    // takes one merge pass.
    size_t kept = 0;
    for (size_t i = 0; dst[i]; ++i) {
        while (*src && *src < dst[i]) ++src;
        if (*src == dst[i]) dst[kept++] = dst[i];
    }
    dst[kept] = nullptr;
}

BX_HOT_TEXT
int _bx_vertex_list_is_subset(_bx_vertex* const* a, _bx_vertex* const* b) noexcept
{
    // This is the same merge walk over two sorted lists. An empty a is a subset of anything.
    for (; *a; ++a) {
        while (*b && *b < *a) ++b;
        if (*b != *a) return 0;
    }
    return 1;
}

BX_HOT_TEXT
int _bx_vertex_list_contains(_bx_vertex* const* list, const _bx_vertex* v) noexcept
{
    // The list is sorted, so the scan stops at the first entry above v.
    for (; *list && *list <= v; ++list)
        if (*list == v) return 1;
    return 0;
}

BX_HOT_TEXT
bx_error_t _bx_vertex_list_array_push(_bx_vertex_list_array* array, _bx_vertex_list list) noexcept
{
    // Room is kept for the null terminator after the last list. With capacity 16 and count 15, 16
    // >= 16 doubles the capacity to 32 before the 16th list and its terminator are stored. An
    // empty array starts at 16.
    if (array->count + 1 >= array->capacity) {
        size_t capacity = array->capacity ? 2 * array->capacity : 16;
        auto* grown = _bx_reallocate_array(array->lists, capacity);
        if (!grown) return bx_error_no_memory;
        array->lists = grown;
        array->capacity = capacity;
    }
    array->lists[array->count++] = list;
    array->lists[array->count] = nullptr;
    return bx_error_none;
}

BX_HOT_TEXT
void _bx_vertex_list_array_truncate(_bx_vertex_list_array* array, size_t from) noexcept
{
    for (size_t i = from; i < array->count; ++i) _bx_free(array->lists[i]);
    // The terminator is written only when lists were removed, so an empty array whose lists
    // pointer is null is never written to.
    if (from < array->count) {
        array->count = from;
        array->lists[from] = nullptr;
    }
}

BX_HOT_TEXT
void _bx_vertex_list_array_free(_bx_vertex_list_array* array) noexcept
{
    _bx_vertex_list_array_truncate(array, 0);
    _bx_free(array->lists);
    *array = {};
}

void _bx_free_vertex_lists(_bx_vertex_list* lists) noexcept
{
    if (!lists) return;
    for (_bx_vertex_list* list = lists; *list; ++list) _bx_free(*list);
    _bx_free(lists);
}

// ---------------------------------------------------------------------------
// Fragments

BX_HOT_TEXT
_bx_fragment* _bx_allocate_fragment(_bx_domain_structure* domain, size_t n, size_t m, int with_records) noexcept
{
    auto* fragment = _bx_allocate_zeroed<_bx_fragment>();
    if (!fragment) return nullptr;
    fragment->vertex_count = n;
    fragment->domain = domain;
    fragment->cost = -1.0;
    // The vertices block holds n vertex slots and their terminator, then m entries that callers
    // use for the neighbour lists. Callers place these after vertices + n + 1 and count one
    // terminator per list in m.
    fragment->vertices = _bx_allocate_array<_bx_vertex*>(_bx_size_add(_bx_size_add(n, m), 1));
    fragment->adjacency = _bx_allocate_array<_bx_vertex**>(_bx_size_add(n, 1));
    if (with_records && fragment->vertices && fragment->adjacency)
        fragment->records = _bx_allocate_zeroed<_bx_vertex>(n ? n : 1);
    if (!fragment->vertices || !fragment->adjacency || (with_records && !fragment->records)) {
        // The record was zero-allocated, so freeing a partly built fragment releases only what was
        // allocated.
        _bx_free_fragment(fragment);
        _bx_set_error(bx_error_no_memory);
        return nullptr;
    }
    fragment->vertices[n] = nullptr;
    fragment->adjacency[n] = nullptr;
    return fragment;
}

BX_HOT_TEXT
void _bx_free_fragment(_bx_fragment* fragment) noexcept
{
    if (!fragment) return;
    _bx_free(fragment->vertices);
    _bx_free(fragment->adjacency);
    _bx_free(fragment->records);
    _bx_free(fragment->referencing_separators);
    _bx_free(fragment->decomposition);
    _bx_free(fragment);
}

void _bx_free_fragment_list(_bx_fragment** fragments, const void* owner) noexcept
{
    if (!fragments) return;
    for (_bx_fragment** fragment = fragments; *fragment; ++fragment)
        if (!owner || (*fragment)->owner_separator == owner) _bx_free_fragment(*fragment);
    _bx_free(fragments);
}

size_t _bx_fragment_list_length(_bx_fragment* const* fragments) noexcept
{
    size_t length = 0;
    while (fragments[length]) ++length;
    return length;
}

BX_HOT_TEXT
void _bx_set_up_adjacency_lists(_bx_fragment* fragment) noexcept
{
    // Vertices are shared between a fragment and the graph it was cut from, so this re-points each
    // vertex at this fragment's neighbour lists. After working on a component, the root's lists
    // must be set up again.
    for (size_t i = 0; i < fragment->vertex_count; ++i) fragment->vertices[i]->adjacency = fragment->adjacency[i];
}

BX_HOT_TEXT
bx_error_t _bx_graph_dfs(_bx_vertex* v, int32_t k, _bx_vertex** reached, size_t* reached_count) noexcept
{
    // Any non-zero mark counts as already visited, so a vertex reached by an earlier walk, with
    // any k, is neither entered nor added to reached.
    if (v->mark != 0) return bx_error_none;
    // The walk's stack holds, per open vertex, the position of its next
    // neighbour; vertices are marked when entered, as the recursive walk
    // does, so the visiting order is that of the recursion.
    struct entry {
        _bx_vertex* vertex;
        size_t next;
    };
    size_t capacity = 64, depth = 0;
    auto* stack = _bx_allocate_array<entry>(capacity);
    if (!stack) return bx_error_no_memory;
    auto open = [&](_bx_vertex* w) -> bool {
        w->mark = k;
        // reached, when given, receives vertices in visiting order and must have room for every
        // vertex the walk can reach.
        if (reached) reached[(*reached_count)++] = w;
        if (depth == capacity) {
            auto* grown = _bx_reallocate_array(stack, 2 * capacity);
            if (!grown) return false;
            stack = grown;
            capacity *= 2;
        }
        stack[depth++] = {w, 0};
        return true;
    };
    bx_error_t result = bx_error_none;
    if (!open(v)) result = bx_error_no_memory;
    while (!result && depth) {
        entry& top = stack[depth - 1];
        // Each neighbour list ends with null, which closes the vertex and pops it.
        _bx_vertex* w = top.vertex->adjacency[top.next];
        if (!w) {
            --depth;
            continue;
        }
        ++top.next;
        if (w->mark == 0 && !open(w)) result = bx_error_no_memory;
    }
    _bx_free(stack);
    return result ? _bx_set_error(result) : bx_error_none;
}

int _bx_fragment_is_a_clique(const _bx_fragment* fragment) noexcept
{
    for (size_t i = 0; i < fragment->vertex_count; ++i)
        if (_bx_vertex_list_length(fragment->adjacency[i]) != fragment->vertex_count - 1) return 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Costs and output

BX_HOT_TEXT
double _bx_compute_weight(const _bx_vertex* first, _bx_vertex* const* rest) noexcept
{
    // The product is kept as a long double to limit rounding before the final conversion.
    long double product = 1.0L;
    uint32_t continuous = 0;
    auto add = [&](const _bx_vertex* v) {
        if (v->node->kind == bx_node_kind_continuous) ++continuous;
        else product *= static_cast<long double>(v->node->discrete.number_of_states);
    };
    add(first);
    if (rest)
        for (; *rest; ++rest) add(*rest);
    // c continuous vertices multiply the discrete product by 1 + c(c + 3) / 2. For example, 3- and
    // 4-state discrete vertices with two continuous ones give 12 × (1 + 5) = 72.
    if (continuous > 0) product *= 1.0L + static_cast<uint32_t>(continuous * (continuous + 3) / 2);
    return static_cast<double>(product);
}

BX_HOT_TEXT
double _bx_cost_of_cliques(const _bx_vertex_list_array* cliques, size_t from) noexcept
{
    double total = 0.0;
    for (size_t i = from; i < cliques->count; ++i) {
        _bx_vertex* const* clique = cliques->lists[i];
        // Empty lists add nothing, and only the cliques from index from onward are summed.
        if (*clique) total += _bx_compute_weight(clique[0], clique + 1);
    }
    return total;
}

const char* _bx_print_cost(_bx_domain_structure* domain, double cost) noexcept
{
    // 4294967295 is the largest 32-bit count, which the size printer of the
    // 32-bit engine shows as "HUGE" as well.
    if (!(cost < 4294967295.0)) return "HUGE";
    // The negated comparison also sends a NaN cost to "HUGE".
    return _bx_print_size(domain, static_cast<uint32_t>(cost));
}

bx_error_t _bx_write_vertex_list_to_log(_bx_domain_structure* domain, _bx_vertex* const* list,
                                        const char* prefix, size_t width) noexcept
{
    return write_names(domain, prefix, width, [&]() -> _bx_node_structure* {
        // The lambda advances the caller's list pointer, captured by reference, so each call
        // yields the next node, and null at the end.
        return *list ? (*list++)->node : nullptr;
    });
}

bx_error_t _bx_write_node_list_to_log(_bx_domain_structure* domain, _bx_node_structure* const* list,
                                      const char* prefix, size_t width) noexcept
{
    return write_names(domain, prefix, width, [&]() -> _bx_node_structure* {
        return *list ? *list++ : nullptr;
    });
}

BX_API size_t bx_domain_get_jt_cost(bx_domain_t domain)
{
    BX_REQUIRE(domain && domain->cliques, bx_mark_count);  // the domain must be triangulated
    _bx_error_code = bx_error_none;
    // Summed as a size with saturation: a total that no size holds reads
    // as the mark, like a single table too large to count.
    size_t total = 0;
    for (_bx_clique_structure* clique = domain->cliques; clique; clique = clique->next) {
        const _bx_table_structure* table = clique->probability_table;
        if (table->size == SIZE_MAX) return bx_mark_count;
        // Each clique adds (cg_width + 1) × size, combined with the size helpers.
        total = _bx_size_add(total, _bx_size_multiply(table->cg_width + 1, table->size));
    }
    return total;
}
