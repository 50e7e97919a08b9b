// separators.cpp: the total-weight triangulation of a prime component over
// its minimal separators. The separators are enumerated from closed
// neighbourhoods and expanded until no new one appears (hashed inside their
// own array); a greedy triangulation by separators bounds the optimum;
// separators too heavy to occur in an optimal triangulation are dropped; the
// graph is cut into the blocks of each kept separator, whose optimal costs
// (optimal_fragments.cpp) decide the best separator and its cliques. When a
// component has more separators than the domain's limit, the graph is split
// on one well-chosen separator and each part is triangulated alone, which
// need not give the least total weight. Everything is reported in the log.
#include "inference/forest/forest.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace {

using bx::detail::engine_vector;

using vertex_t = _bx_vertex;
using item_t = _bx_separator_item;
using collection_t = _bx_separator_collection;

constexpr size_t kInitialCapacity = 32;

bx_error_t write_text(_bx_domain_structure* domain, const char* text) noexcept
{
    return bx::detail::log_writer(domain).put(text);
}

template <class... Texts>
bx_error_t write_line(_bx_domain_structure* domain, const char* format, Texts... texts) noexcept
{
    return bx::detail::log_writer(domain).format(format, texts...);
}

const char* graph_name(_bx_domain_structure* domain, int32_t number) noexcept
{
    return _bx_print_size(domain, static_cast<size_t>(number));
}

bool same_list(vertex_t* const* a, vertex_t* const* b) noexcept
{
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

double weight_of(vertex_t* const* list) noexcept
{
    return *list ? _bx_compute_weight(list[0], list + 1) : 1.0;
}

struct free_block {
    void operator()(void* block) const noexcept { _bx_free(block); }
};

// Frees a NULL-terminated array of blocks and every one of them.
struct block_list_deleter {
    void operator()(_bx_fragment** blocks) const noexcept { _bx_free_fragment_list(blocks, nullptr); }
};
using owned_blocks = std::unique_ptr<_bx_fragment*, block_list_deleter>;

// ---------------------------------------------------------------------------
// The hash table inside the items array: the chain of hash value h starts at
// link A of item h and runs through links B.

uint32_t hash(const collection_t* c, vertex_t* const* list) noexcept
{
    const uint32_t n = static_cast<uint32_t>(c->fragment->vertex_count);
    const uint32_t p = static_cast<uint32_t>(c->hash_size);
    const vertex_t* first = c->fragment->vertices[0];
    uint32_t h = 0;
    for (; *list; ++list) h = (n * h + static_cast<uint32_t>(*list - first) + 1u) % p;
    return h;
}

void push_on_chain(collection_t* c, item_t* item) noexcept
{
    item_t* bucket = &c->items[hash(c, item->vertices)];
    item->link_b = bucket->link_a;
    bucket->link_a = item;
}

void take_off_chain(collection_t* c, item_t* item) noexcept
{
    item_t** link = &c->items[hash(c, item->vertices)].link_a;
    while (*link && *link != item) link = &(*link)->link_b;
    if (*link) *link = item->link_b;
}

item_t* look_up(const collection_t* c, vertex_t* const* list) noexcept
{
    for (item_t* item = c->items[hash(c, list)].link_a; item; item = item->link_b)
        if (same_list(item->vertices, list)) return item;
    return nullptr;
}

bool is_prime(size_t p) noexcept
{
    if (p % 2 == 0) return false;
    for (size_t d = 3; d * d <= p; d += 2)
        if (p % d == 0) return false;
    return true;
}

void recompute_hash_table(collection_t* c) noexcept
{
    for (size_t i = 0; i < c->capacity; ++i) c->items[i].link_a = c->items[i].link_b = nullptr;
    size_t p = c->capacity;
    while (p > 2 && !is_prime(p)) --p;
    c->hash_size = p ? p : 1;
    for (size_t i = 0; i < c->count; ++i) push_on_chain(c, &c->items[i]);
}

// Doubles the items array (the hash links become stale: the caller rehashes
// when it still needs them).
bx_error_t grow_items(collection_t* c) noexcept
{
    size_t capacity = _bx_size_multiply(2, c->capacity);
    auto* grown = _bx_reallocate_array(c->items, capacity);
    if (!grown) return bx_error_no_memory;
    std::fill(grown + c->capacity, grown + capacity, item_t{});
    c->items = grown;
    c->capacity = capacity;
    return bx_error_none;
}

// Exchanges the lists and weights of two unsplit items, keeping both chains.
void swap_items(collection_t* c, size_t a, size_t b) noexcept
{
    if (a == b) return;
    item_t* x = &c->items[a];
    item_t* y = &c->items[b];
    take_off_chain(c, x);
    take_off_chain(c, y);
    std::swap(x->vertices, y->vertices);
    std::swap(x->weight, y->weight);
    push_on_chain(c, x);
    push_on_chain(c, y);
}

// ---------------------------------------------------------------------------
// Walks over the current adjacency; the stack has room for every vertex,
// each of which is pushed at most once.

// Every vertex of v's component of the graph minus the marked set gets mark
// 1; a marked vertex met gets mark 1 as well and ends the walk there, so the
// members of the set next to the component end with mark 1.
void generate_component(vertex_t* v, vertex_t** stack) noexcept
{
    size_t depth = 0;
    v->mark = 1;
    stack[depth++] = v;
    while (depth) {
        vertex_t* w = stack[--depth];
        for (vertex_t** u = w->adjacency; *u; ++u) {
            if ((*u)->mark == 0) stack[depth++] = *u;
            (*u)->mark = 1;
        }
    }
}

// The number of vertices of v's component of the graph minus the set of
// mark -1; they get mark 2, the members of the set met get mark 1.
size_t dfs_get_size(vertex_t* v, vertex_t** stack) noexcept
{
    size_t depth = 0, size = 1;
    v->mark = 2;
    stack[depth++] = v;
    while (depth) {
        vertex_t* w = stack[--depth];
        for (vertex_t** u = w->adjacency; *u; ++u) {
            if ((*u)->mark == 0) {
                (*u)->mark = 2;
                stack[depth++] = *u;
                ++size;
            } else if ((*u)->mark == -1) {
                (*u)->mark = 1;
            }
        }
    }
    return size;
}

void clear_marks(const _bx_fragment* f) noexcept
{
    for (size_t i = 0; i < f->vertex_count; ++i) f->vertices[i]->mark = 0;
}

// ---------------------------------------------------------------------------
// Splitting a fragment by a separator into one block per component.

// Appends the item to the block's referencing separators, an array made
// with room for 4 and doubled whenever it is full.
bx_error_t add_referencing_separator(_bx_fragment* block, item_t* item) noexcept
{
    void** list = block->referencing_separators;
    size_t count = 0;
    if (list)
        while (list[count]) ++count;
    // The array is full when the entries and the terminator fill a power of two.
    if (!list || (count + 1 >= 4 && ((count + 1) & count) == 0)) {
        auto* grown = _bx_reallocate_array(list, list ? 2 * (count + 1) : 4);
        if (!grown) return bx_error_no_memory;
        block->referencing_separators = list = grown;
    }
    list[count] = item;
    list[count + 1] = nullptr;
    return bx_error_none;
}

// The block of component j, whose members (in F's order) are cj and whose
// neighbourhood nj (vertices of S in S's order, NULL-terminated) becomes a
// clique; the members keep their neighbour lists from F.
_bx_fragment* make_block(const _bx_fragment* f, item_t* owner, vertex_t* const* nj, size_t nj_length,
                         const engine_vector<vertex_t*>& cj, int32_t j) noexcept
{
    size_t e = 0;
    for (vertex_t* const* s = nj; *s; ++s)
        for (vertex_t** u = (*s)->adjacency; *u; ++u) e += (*u)->mark == j;
    size_t n = nj_length + cj.size();
    _bx_fragment* block = _bx_allocate_fragment(f->domain, n, e + nj_length * nj_length, /*with_records=*/0);
    if (!block) return nullptr;
    block->owner_separator = owner;
    vertex_t** storage = block->vertices + n + 1;
    size_t i = 0;
    for (size_t k = 0; k < f->vertex_count; ++k) {
        vertex_t* v = f->vertices[k];
        if (v->mark == j) {
            block->vertices[i] = v;
            block->adjacency[i++] = v->adjacency;
        } else if (v->mark == 0 && _bx_vertex_list_contains(nj, v)) {
            // Its neighbours in the component and the rest of nj, merged in
            // vertex order.
            vertex_t** list = storage;
            vertex_t* const* others = nj;
            for (vertex_t** u = v->adjacency;; ++u) {
                vertex_t* next = *u && (*u)->mark == j ? *u : nullptr;
                if (*u && !next) continue;
                for (; *others && (!next || *others < next); ++others)
                    if (*others != v) *storage++ = *others;
                if (!*u) break;
                *storage++ = next;
            }
            *storage++ = nullptr;
            block->vertices[i] = v;
            block->adjacency[i++] = list;
        }
    }
    return block;
}

// The outcome of a split that needs an existing block which is not there.
constexpr bx_error_t kLookupFailed = static_cast<bx_error_t>(-1);

// Splits F (its adjacency set up) by the separator S. With a collection for
// reuse, a component that does not touch all of S takes the existing block
// of the separator of its neighbourhood; otherwise every component gets a
// new block owned by S. The NULL-terminated blocks go to *out. 0, no_memory,
// or kLookupFailed when a block to reuse is not found.
bx_error_t split_fragment(_bx_fragment* f, item_t* s, const collection_t* reuse, _bx_fragment*** out)
{
    *out = nullptr;
    for (vertex_t** v = s->vertices; *v; ++v) (*v)->mark = 1;
    int32_t k = 0;
    bx_error_t result = bx_error_none;
    for (size_t i = 0; i < f->vertex_count && !result; ++i)
        if (f->vertices[i]->mark == 0) result = _bx_graph_dfs(f->vertices[i], ++k, nullptr, nullptr);
    for (vertex_t** v = s->vertices; *v; ++v) (*v)->mark = 0;
    struct reset_marks {
        const _bx_fragment* f;
        ~reset_marks() { clear_marks(f); }
    } reset{f};
    if (result) return result;

    // The neighbourhood (NULL-terminated) and the members of each component.
    const size_t s_length = _bx_vertex_list_length(s->vertices);
    engine_vector<engine_vector<vertex_t*>> neighbourhood(static_cast<size_t>(k) + 1), members(neighbourhood.size());
    for (vertex_t** v = s->vertices; *v; ++v)
        for (vertex_t** u = (*v)->adjacency; *u; ++u) {
            if ((*u)->mark <= 0) continue;
            auto& nj = neighbourhood[static_cast<size_t>((*u)->mark)];
            if (nj.empty() || nj.back() != *v) nj.push_back(*v);
        }
    for (auto& nj : neighbourhood) nj.push_back(nullptr);
    for (size_t i = 0; i < f->vertex_count; ++i)
        if (f->vertices[i]->mark > 0) members[static_cast<size_t>(f->vertices[i]->mark)].push_back(f->vertices[i]);

    _bx_fragment** blocks = _bx_allocate_zeroed<_bx_fragment*>(static_cast<size_t>(k) + 1);
    if (!blocks) return bx_error_no_memory;
    for (int32_t j = 1; j <= k; ++j) {
        const auto& nj = neighbourhood[static_cast<size_t>(j)];
        const auto& cj = members[static_cast<size_t>(j)];
        _bx_fragment* block = nullptr;
        if (reuse && nj.size() - 1 < s_length) {
            item_t* owner = look_up(reuse, nj.data());
            if (owner && owner->blocks)
                for (_bx_fragment** b = owner->blocks; *b && !block; ++b)
                    if (_bx_vertex_list_contains((*b)->vertices, cj[0])) block = *b;
            result = !block ? kLookupFailed : add_referencing_separator(block, s);
        } else {
            block = make_block(f, s, nj.data(), nj.size() - 1, cj, j);
            if (!block) result = bx_error_no_memory;
        }
        if (result) {
            _bx_free_fragment_list(blocks, s);
            return result;
        }
        blocks[j - 1] = block;
    }
    *out = blocks;
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// The search over one graph.

class separator_search {
public:
    separator_search(collection_t* collection, _bx_vertex_list_array* cliques, int32_t* counter)
        : c_(collection),
          g_(collection->fragment),
          domain_(g_->domain),
          n_(g_->vertex_count),
          cliques_(cliques),
          counter_(counter)
    {
    }

    bx_error_t run();

private:
    bx_error_t enumerate_all_separators();
    bx_error_t find_separators(vertex_t* const* x);
    void regroup_smallest_next(size_t& g);
    bx_error_t complete_search();
    double greedy_bound(bx_error_t& result);
    bx_error_t keep_light_separators(double bound);
    bx_error_t split_by_kept_separators(bool& lookup_failed);
    bx_error_t split_over_limit();
    item_t* choose_split_separator();
    bx_error_t hand_down_separators(engine_vector<collection_t*>& parts, vertex_t* const* s);
    bx_error_t fall_back_to_greedy();

    const char* prefix() const { return g_->graph_number ? "\t" : "    "; }

    collection_t* c_;
    _bx_fragment* g_;
    _bx_domain_structure* domain_;
    size_t n_;
    _bx_vertex_list_array* cliques_;
    int32_t* counter_;
    engine_vector<vertex_t*> q_, candidate_, stack_;
};

bx_error_t separator_search::run()
{
    q_.resize(n_ + 1);
    candidate_.resize(n_ + 1);
    stack_.resize(n_ + 1);
    recompute_hash_table(c_);
    _bx_set_up_adjacency_lists(g_);
    if (bx_error_t result = enumerate_all_separators()) return result;
    if (c_->expanded < c_->count) return split_over_limit();
    return complete_search();
}

// The first pass from every closed neighbourhood (unless separators came
// from a parent graph), then the expansion of each separator found, until
// none is left or the domain's limit is passed.
bx_error_t separator_search::enumerate_all_separators()
{
    if (c_->count == 0)
        for (size_t i = 0; i < n_; ++i) {
            vertex_t* single[] = {g_->vertices[i], nullptr};
            if (bx_error_t result = find_separators(single)) return result;
        }
    const size_t limit = domain_->max_separators;
    size_t i = c_->expanded, g = c_->expanded;
    while (i < c_->count) {
        if (limit != 0) {
            if (c_->count > limit) break;
            if (i == g) regroup_smallest_next(g);
        }
        if (bx_error_t result = find_separators(c_->items[i].vertices)) return result;
        ++i;
        ++c_->expanded;
    }
    return bx_error_none;
}

// Moves the unexpanded items with the fewest vertices to the front of the
// unexpanded part; g ends behind them.
void separator_search::regroup_smallest_next(size_t& g)
{
    size_t smallest = SIZE_MAX;
    g = c_->expanded;
    for (size_t p = c_->expanded; p < c_->count; ++p) {
        size_t length = _bx_vertex_list_length(c_->items[p].vertices);
        if (length < smallest) {
            smallest = length;
            g = c_->expanded;
        } else if (length != smallest) {
            continue;
        }
        swap_items(c_, p, g++);
    }
}

// For each vertex x of X: the components of the graph minus X and x's
// neighbours each give the separator of their neighbourhood.
bx_error_t separator_search::find_separators(vertex_t* const* x_list)
{
    bx_error_t result = bx_error_none;
    for (vertex_t* const* x = x_list; *x && !result; ++x) {
        vertex_t** q_end = std::set_union(x_list, x_list + _bx_vertex_list_length(x_list), (*x)->adjacency,
                                          (*x)->adjacency + _bx_vertex_list_length((*x)->adjacency), q_.data());
        *q_end = nullptr;
        for (vertex_t** v = q_.data(); *v; ++v) (*v)->mark = -1;
        for (size_t i = 0; i < n_ && !result; ++i) {
            vertex_t* v = g_->vertices[i];
            if (v->mark != 0) continue;
            generate_component(v, stack_.data());
            size_t length = 0;
            for (vertex_t** u = q_.data(); *u; ++u)
                if ((*u)->mark > 0) {
                    candidate_[length++] = *u;
                    (*u)->mark = -1;
                }
            candidate_[length] = nullptr;
            if (length == 0 || look_up(c_, candidate_.data())) continue;
            if (c_->count + 1 == c_->capacity) {
                if ((result = grow_items(c_))) break;
                recompute_hash_table(c_);
            }
            vertex_t** copy = _bx_vertex_list_copy(candidate_.data());
            if (!copy) {
                result = bx_error_no_memory;
                break;
            }
            item_t* item = &c_->items[c_->count];
            item->vertices = copy;
            item->weight = weight_of(copy);
            item->blocks = nullptr;
            c_->items[c_->count + 1].vertices = nullptr;
            push_on_chain(c_, item);
            ++c_->count;
        }
        clear_marks(g_);
    }
    return result ? _bx_set_error(result) : bx_error_none;
}

// ---------------------------------------------------------------------------
// The complete search: every separator found was expanded.

bx_error_t separator_search::complete_search()
{
    if (bx_error_t result = write_text(domain_, "\n    ")) return result;
    if (g_->graph_number != 0)
        if (bx_error_t result = write_line(domain_, "Triangulating graph G%s:\n\t", graph_name(domain_, g_->graph_number)))
            return result;
    if (bx_error_t result = write_line(domain_, "Found %s minimal separators\n", _bx_print_size(domain_, c_->count)))
        return result;

    std::sort(c_->items, c_->items + c_->count, [](const item_t& a, const item_t& b) {
        if (a.weight != b.weight) return a.weight < b.weight;
        return _bx_vertex_list_length(a.vertices) < _bx_vertex_list_length(b.vertices);
    });

    bx_error_t result = bx_error_none;
    double bound = greedy_bound(result);
    if (result == kLookupFailed) return fall_back_to_greedy();
    if (result) return result;
    if ((result = write_line(domain_, "%sFound greedy triangulation of cost %s\n", prefix(),
                             _bx_print_cost(domain_, bound))))
        return result;

    if ((result = keep_light_separators(bound))) return result;
    if ((result = write_line(domain_, "%sKept %s separators for triangulation\n", prefix(),
                             _bx_print_size(domain_, c_->count))))
        return result;

    bool lookup_failed = false;
    if ((result = split_by_kept_separators(lookup_failed))) return result;
    if (lookup_failed) return fall_back_to_greedy();

    engine_vector<_bx_fragment*> owned;
    for (size_t i = 0; i < c_->count; ++i)
        for (_bx_fragment** b = c_->items[i].blocks; *b; ++b)
            if ((*b)->owner_separator == &c_->items[i]) owned.push_back(*b);
    if ((result = write_line(domain_, "%sCreated %s fragments\n", prefix(), _bx_print_size(domain_, owned.size()))))
        return result;

    bx::detail::stable_sort(
        owned.data(), owned.data() + owned.size(),
        [](const _bx_fragment* a, const _bx_fragment* b) { return a->vertex_count < b->vertex_count; });
    owned.push_back(nullptr);
    if ((result = _bx_triangulate_all_fragments(owned.data(), c_, bound + 1.0))) return result;

    // The best separator: the least sum of block costs, the first on ties.
    item_t* best = nullptr;
    double best_cost = DBL_MAX;
    for (size_t i = 0; i < c_->count; ++i) {
        double sum = 0.0;
        bool solved = true;
        for (_bx_fragment** b = c_->items[i].blocks; *b && solved; ++b) {
            solved = (*b)->cost >= 0.0;
            sum += (*b)->cost;
        }
        if (solved && sum < best_cost) {
            best = &c_->items[i];
            best_cost = sum;
        }
    }
    if (!best) return fall_back_to_greedy();
    if (g_->graph_number != 0)
        result = write_line(domain_, "    Optimal triangulation of graph G%s has cost %s\n",
                            graph_name(domain_, g_->graph_number), _bx_print_cost(domain_, best_cost));
    else
        result = write_line(domain_, "\nFound optimal triangulation of cost %s\n", _bx_print_cost(domain_, best_cost));
    if (result) return result;

    for (_bx_fragment** b = best->blocks; *b; ++b)
        if ((result = _bx_collect_cliques(*b, cliques_))) return result;
    return bx_error_none;
}

// A triangulation by separators: split by the first separator (in the
// sorted order) inside the graph, then each part by the first one after it
// inside the part, down to cliques. Returns its total weight; on failure
// the result is set (kLookupFailed when a part that is no clique holds no
// later separator).
double separator_search::greedy_bound(bx_error_t& result)
{
    if (_bx_fragment_is_a_clique(g_)) {
        _bx_set_error(bx_error_none);
        return weight_of(g_->vertices);
    }
    struct frame {
        owned_blocks blocks;
        size_t next;
        size_t from;
    };
    engine_vector<frame> frames;
    double total = 0.0;
    auto split = [&](_bx_fragment* f, size_t from) -> bx_error_t {
        size_t chosen = from;
        while (chosen < c_->count && !_bx_vertex_list_is_subset(c_->items[chosen].vertices, f->vertices)) ++chosen;
        if (chosen == c_->count) return kLookupFailed;
        _bx_set_up_adjacency_lists(f);
        _bx_fragment** blocks = nullptr;
        if (bx_error_t e = split_fragment(f, &c_->items[chosen], nullptr, &blocks)) return e;
        frames.push_back(frame{owned_blocks(blocks), 0, chosen + 1});
        return bx_error_none;
    };
    if ((result = split(g_, 0))) return -1.0;
    while (!frames.empty()) {
        frame& top = frames.back();
        _bx_fragment* f = top.blocks.get()[top.next];
        if (!f) {
            frames.pop_back();
            continue;
        }
        ++top.next;
        if (_bx_fragment_is_a_clique(f)) total += weight_of(f->vertices);
        else if ((result = split(f, top.from))) return -1.0;
    }
    _bx_set_error(bx_error_none);
    return total;
}

// Drops the separators heavier than half the bound over the least number
// of states (at least two cliques hold such a separator and one more vertex
// each), then packs the kept lists into one block.
bx_error_t separator_search::keep_light_separators(double bound)
{
    const double limit = 0.5 * bound / static_cast<double>(_bx_min_number_of_states(g_));
    size_t kept = 0;
    while (kept < c_->count && c_->items[kept].weight <= limit) ++kept;
    for (size_t i = kept; i < c_->count; ++i) {
        _bx_free(c_->items[i].vertices);
        c_->items[i].vertices = nullptr;
    }
    c_->count = kept;
    c_->items[kept].vertices = nullptr;
    c_->items = static_cast<item_t*>(_bx_shrink(c_->items, (kept + 1) * sizeof(item_t)));
    c_->capacity = kept + 1;

    size_t total = 0;
    for (size_t i = 0; i < kept; ++i) total += _bx_vertex_list_length(c_->items[i].vertices) + 1;
    vertex_t** packed = _bx_allocate_array<vertex_t*>(total ? total : 1);
    if (!packed) return bx_error_no_memory;
    vertex_t** cursor = packed;
    for (size_t i = 0; i < kept; ++i) {
        vertex_t** list = c_->items[i].vertices;
        size_t length = _bx_vertex_list_length(list);
        std::copy(list, list + length + 1, cursor);
        c_->items[i].vertices = cursor;
        cursor += length + 1;
        _bx_free(list);
    }
    c_->packed = packed;
    return bx_error_none;
}

// Splits the graph by every kept separator in order; a component that does
// not touch all of its separator reuses the block of its neighbourhood's
// separator, which comes earlier in the order and is split already.
bx_error_t separator_search::split_by_kept_separators(bool& lookup_failed)
{
    _bx_set_up_adjacency_lists(g_);
    recompute_hash_table(c_);
    for (size_t i = 0; i < c_->count; ++i) {
        bx_error_t result = split_fragment(g_, &c_->items[i], c_, &c_->items[i].blocks);
        if (result == kLookupFailed) {
            lookup_failed = true;
            return bx_error_none;
        }
        if (result) return result;
    }
    return bx_error_none;
}

// Where the search cannot go on (no separator to split by, or a block to
// reuse that is missing), the graph is triangulated by best greedy.
bx_error_t separator_search::fall_back_to_greedy()
{
    bx_error_t result = g_->graph_number != 0
                            ? write_line(domain_, "\n    Falling back to greedy triangulation of graph G%s\n",
                                         graph_name(domain_, g_->graph_number))
                            : write_text(domain_, "\n    Falling back to greedy triangulation of this component\n");
    if (result) return result;
    clear_marks(g_);
    _bx_set_up_adjacency_lists(g_);
    return _bx_triangulate_best_greedy(g_, cliques_);
}

// ---------------------------------------------------------------------------
// The split over the separator limit.

// Among the separators of weight at most h^4 (h the least weight) whose
// components all touch all of them, the one with the least score
// (ln weight)^3 / (N - len), len being its size plus its largest
// component's; on equal scores, or equal weight and len, the least fill-in
// weight. NULL when there is no such separator.
item_t* separator_search::choose_split_separator()
{
    double h = DBL_MAX;
    for (size_t i = 0; i < c_->count; ++i) h = std::min(h, c_->items[i].weight);
    const double heaviest = h * h * h * h;

    // The fill-in weight of S: over its pairs that are not adjacent, the
    // product of their state counts (continuous: 1), saturating.
    auto fill_in_weight = [](vertex_t* const* s) {
        auto states = [](const vertex_t* v) -> uint64_t {
            return v->node->kind == bx_node_kind_continuous ? 1 : v->node->discrete.number_of_states;
        };
        uint64_t total = 0;
        for (vertex_t* const* a = s; *a; ++a)
            for (vertex_t* const* b = a + 1; *b; ++b) {
                if (_bx_vertex_list_contains((*a)->adjacency, *b)) continue;
                uint64_t product;
                if (__builtin_mul_overflow(states(*a), states(*b), &product) ||
                    __builtin_add_overflow(total, product, &total))
                    return UINT64_MAX;
            }
        return total;
    };

    item_t* best = nullptr;
    double best_weight = DBL_MAX, best_score = DBL_MAX;
    size_t best_len = n_;
    uint64_t best_fill_in = UINT64_MAX;
    for (size_t i = 0; i < c_->count; ++i) {
        item_t* s = &c_->items[i];
        if (s->weight > heaviest) continue;
        for (vertex_t** v = s->vertices; *v; ++v) (*v)->mark = -1;
        size_t largest = 0;
        bool all_full = true;
        for (size_t k = 0; k < n_ && all_full; ++k) {
            if (g_->vertices[k]->mark != 0) continue;
            largest = std::max(largest, dfs_get_size(g_->vertices[k], stack_.data()));
            for (vertex_t** v = s->vertices; *v; ++v) {
                all_full = all_full && (*v)->mark == 1;
                (*v)->mark = -1;
            }
        }
        clear_marks(g_);
        if (!all_full) continue;
        size_t len = _bx_vertex_list_length(s->vertices) + largest;
        if (len >= n_) continue;  // a single component: no separator of this graph
        if (s->weight < best_weight || len < best_len) {
            double score = std::pow(std::log(s->weight), 3) / static_cast<double>(n_ - len);
            if (score > best_score) continue;
            uint64_t fill_in = fill_in_weight(s->vertices);
            if (score == best_score && fill_in >= best_fill_in) continue;
            best = s;
            best_weight = s->weight;
            best_len = len;
            best_score = score;
            best_fill_in = fill_in;
        } else if (s->weight == best_weight && len == best_len) {
            uint64_t fill_in = fill_in_weight(s->vertices);
            if (fill_in >= best_fill_in) continue;
            best = s;
            best_fill_in = fill_in;
        }
    }
    return best;
}

bx_error_t separator_search::split_over_limit()
{
    item_t* chosen = choose_split_separator();
    if (!chosen) return fall_back_to_greedy();

    // Expand the chosen separator first, so that what it finds is handed
    // down with the rest.
    item_t split_by = *chosen;
    size_t position = static_cast<size_t>(chosen - c_->items);
    if (position >= c_->expanded) {
        swap_items(c_, position, c_->expanded);
        if (bx_error_t result = find_separators(split_by.vertices)) return result;
        ++c_->expanded;
    }

    _bx_set_up_adjacency_lists(g_);
    _bx_fragment** split = nullptr;
    if (bx_error_t result = split_fragment(g_, &split_by, nullptr, &split)) return result;
    _bx_vertex_list s = _bx_vertex_list_copy(split_by.vertices);
    std::unique_ptr<vertex_t*, free_block> s_owner(s);
    if (!s) {
        _bx_free_fragment_list(split, nullptr);
        return bx_error_no_memory;
    }

    size_t part_count = _bx_fragment_list_length(split);
    for (size_t k = 0; k < part_count; ++k) {
        split[k]->owner_separator = nullptr;
        split[k]->graph_number = ++*counter_;
    }

    bx_error_t result = g_->graph_number != 0 ? write_line(domain_, "\n    Graph G%s", graph_name(domain_, g_->graph_number))
                                              : write_text(domain_, "\n    This component");
    if (!result)
        result = write_line(domain_, " has more than %s minimal separators\n",
                            _bx_print_size(domain_, domain_->max_separators));
    if (!result)
        result = write_line(domain_, "    Using the following separator of size %s and cost %s:\n",
                            _bx_print_size(domain_, _bx_vertex_list_length(s)),
                            _bx_print_cost(domain_, split_by.weight));
    if (!result) result = _bx_write_vertex_list_to_log(domain_, s, "\t", 71);
    if (!result)
        result = write_line(domain_, "    to split the %s into the following subgraphs:\n",
                            g_->graph_number != 0 ? "graph" : "component");
    for (size_t k = 0; k < part_count && !result; ++k)
        result = write_line(domain_, "\tG%s (size: %s)\n", graph_name(domain_, split[k]->graph_number),
                            _bx_print_size(domain_, split[k]->vertex_count));

    // One collection per subgraph; each takes over its fragment.
    engine_vector<collection_t*> parts;
    struct free_parts {
        engine_vector<collection_t*>& parts;
        ~free_parts()
        {
            for (collection_t* part : parts) _bx_free_separator_collection(part);
        }
    } free_parts_at_exit{parts};
    size_t made = 0;
    if (!result)
        result = bx::detail::guard([&] {
            parts.reserve(part_count);
            for (; made < part_count; ++made) {
                collection_t* part = _bx_new_separator_collection(split[made]);
                if (!part) return bx_error_no_memory;
                parts.push_back(part);
            }
            return bx_error_none;
        });
    for (size_t k = made; k < part_count; ++k) _bx_free_fragment(split[k]);
    _bx_free(split);
    if (result) return result;
    if ((result = hand_down_separators(parts, s))) return result;

    const size_t start = cliques_->count;
    for (collection_t* part : parts) {
        _bx_fragment* f = part->fragment;
        if (_bx_fragment_is_a_clique(f)) {
            if ((result = write_line(domain_, "\n    Graph G%s is a clique of cost %s\n",
                                     graph_name(domain_, f->graph_number),
                                     _bx_print_cost(domain_, weight_of(f->vertices)))))
                break;
            _bx_vertex_list copy = _bx_vertex_list_copy(f->vertices);
            if (!copy || _bx_vertex_list_array_push(cliques_, copy)) {
                _bx_free(copy);
                result = bx_error_no_memory;
                break;
            }
        } else if ((result = _bx_triangulate_using_separators(part, cliques_, counter_))) {
            break;
        }
    }
    if (domain_->log_file && g_->graph_number == 0) {
        bx_error_t written = write_line(domain_, "\nFound triangulation of prime component of cost %s\n",
                                        _bx_print_cost(domain_, _bx_cost_of_cliques(cliques_, start)));
        if (!result) result = written;
    }
    return result;
}

// Gives each separator that lies within one subgraph (not all inside the
// split separator) to that subgraph's collection, as expanded when it was
// expanded here and does not touch the split separator; frees the others.
// Afterwards this graph has no items left.
bx_error_t separator_search::hand_down_separators(engine_vector<collection_t*>& parts, vertex_t* const* s)
{
    for (size_t k = 0; k < parts.size(); ++k)
        for (vertex_t** v = parts[k]->fragment->vertices; *v; ++v) (*v)->mark = static_cast<int32_t>(k + 1);
    for (vertex_t* const* v = s; *v; ++v) (*v)->mark = 0;

    bx_error_t result = bx_error_none;
    for (size_t i = 0; i < c_->count && !result; ++i) {
        item_t& item = c_->items[i];
        int32_t target = 0;
        bool touches_separator = false, spans = false;
        for (vertex_t** v = item.vertices; *v; ++v) {
            if ((*v)->mark == 0) touches_separator = true;
            else if (target == 0) target = (*v)->mark;
            else if ((*v)->mark != target) spans = true;
        }
        if (target == 0 || spans) {
            _bx_free(item.vertices);
            item.vertices = nullptr;
            continue;
        }
        collection_t* part = parts[static_cast<size_t>(target - 1)];
        if (part->count + 1 == part->capacity && (result = grow_items(part))) break;
        item_t* slot = &part->items[part->count];
        if (i < c_->expanded && !touches_separator) {
            *slot = part->items[part->expanded];
            slot = &part->items[part->expanded++];
        }
        *slot = item_t{item.vertices, nullptr, nullptr, nullptr, item.weight};
        item.vertices = nullptr;
        part->items[++part->count].vertices = nullptr;
    }
    clear_marks(g_);
    // What could not be handed down is freed with the items array.
    for (size_t i = 0; i < c_->count; ++i) _bx_free(c_->items[i].vertices);
    _bx_free(c_->items);
    c_->items = nullptr;
    c_->count = c_->expanded = c_->capacity = 0;
    return result ? _bx_set_error(result) : bx_error_none;
}

}  // namespace

size_t _bx_min_number_of_states(const _bx_fragment* fragment) noexcept
{
    size_t least = SIZE_MAX;
    for (size_t i = 0; i < fragment->vertex_count; ++i) {
        const _bx_node_structure* node = fragment->vertices[i]->node;
        if (node->kind == bx_node_kind_continuous) return 1;
        least = std::min(least, node->discrete.number_of_states);
    }
    return least;
}

_bx_separator_collection* _bx_new_separator_collection(_bx_fragment* fragment) noexcept
{
    auto* collection = _bx_allocate_zeroed<collection_t>();
    if (!collection) return nullptr;
    collection->items = _bx_allocate_zeroed<item_t>(kInitialCapacity);
    if (!collection->items) {
        _bx_free(collection);
        return nullptr;
    }
    collection->fragment = fragment;
    collection->capacity = kInitialCapacity;
    return collection;
}

void _bx_free_separator_collection(_bx_separator_collection* collection) noexcept
{
    if (!collection) return;
    if (collection->items)
        for (size_t i = collection->count; i-- > 0;) {
            item_t* item = &collection->items[i];
            _bx_free_fragment_list(item->blocks, item);
            if (!collection->packed) _bx_free(item->vertices);
        }
    _bx_free(collection->items);
    _bx_free(collection->packed);
    _bx_free_fragment(collection->fragment);
    _bx_free(collection);
}

bx_error_t _bx_triangulate_using_separators(_bx_separator_collection* collection, _bx_vertex_list_array* cliques,
                                            int32_t* counter) noexcept
{
    bx_error_t result = bx::detail::guard([&] {
        separator_search search(collection, cliques, counter);
        return search.run();
    });
    return result ? _bx_set_error(result) : bx_error_none;
}

BX_API bx_status_t bx_domain_set_max_number_of_separators(bx_domain_t domain, size_t count)
{
    BX_REQUIRE(domain, bx_mark_status);
    domain->max_separators = count;
    return _bx_set_error(bx_error_none);
}

BX_API size_t bx_domain_get_max_number_of_separators(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_count);
    _bx_error_code = bx_error_none;
    return domain->max_separators;
}
