// optimal_fragments.cpp: the optimal triangulation of the blocks of the kept
// minimal separators, smallest block first. A block F of separator S (S and
// one full component of it, S made a clique) is triangulated by one
// potential maximal clique (PMC) holding S plus the optimal triangulations
// of the smaller blocks hanging off it; the PMC is described by a set of
// pairwise compatible candidate separators, each standing for its block
// that holds S, and found by a Bron-Kerbosch enumeration without pivot. A
// global bound (the greedy cost + 1, lowered whenever a separator's blocks
// are all solved) and lower bounds from separator weights prune the work.
// Also the cliques of a solved block.
#include "inference/forest/forest.h"

#include <algorithm>
#include <vector>

namespace {

using bx::detail::engine_vector;

using vertex_t = _bx_vertex;
using item_t = _bx_separator_item;

constexpr double kUncomputed = -1.0;
constexpr double kNoTriangulation = -2.0;

_bx_separator_item* owner(const _bx_fragment* block) noexcept
{
    return _bx_owner_of(block);
}

bool is_uncomputed(const _bx_fragment* block) noexcept
{
    return block->cost == kUncomputed;
}

// ---------------------------------------------------------------------------
// Separator states, kept in links A and B: fresh (A none, B itself), listed
// on the active list (A previous, B next, in ascending item position), dead
// (A itself). A separator is never listed again once removed.

bool is_fresh(const item_t* item) noexcept
{
    return !item->link_a && item->link_b == item;
}

bool is_dead(const item_t* item) noexcept
{
    return item->link_a == item;
}

void remove_separator_from_list(item_t** head, item_t* item) noexcept
{
    if (item->link_b == item) {
        item->link_b = nullptr;
    } else {
        item_t* previous = item->link_a;
        item_t* next = item->link_b;
        if (previous) previous->link_b = next;
        else *head = next;
        if (next) next->link_a = previous;
    }
    item->link_a = item;
}

void insert_separator_in_list(item_t** head, item_t* item) noexcept
{
    item_t* previous = nullptr;
    item_t* next = *head;
    while (next && next < item) {
        previous = next;
        next = next->link_b;
    }
    item->link_a = previous;
    item->link_b = next;
    if (previous) previous->link_b = item;
    else *head = item;
    if (next) next->link_a = item;
}

// A lower bound for a triangulation that holds separator T: its solved
// blocks' costs, and m times the owner's weight for the others; -2 when a
// block has no triangulation within the bound.
double min_cost_of_triangulation(const item_t* t, double m) noexcept
{
    double total = 0.0;
    for (_bx_fragment** b = t->blocks; *b; ++b) {
        if ((*b)->cost == kNoTriangulation) return kNoTriangulation;
        total += (*b)->cost >= 0.0 ? (*b)->cost : m * owner(*b)->weight;
    }
    return total;
}

// 0 when every block of T is computed; -1 when two or more blocks that T
// owns are not; otherwise 1, with T's only uncomputed own block (if any)
// moved to the front of its blocks.
int separator_status(item_t* t) noexcept
{
    size_t uncomputed = 0, own_uncomputed = 0;
    _bx_fragment** first_own = nullptr;
    for (_bx_fragment** b = t->blocks; *b; ++b) {
        if (!is_uncomputed(*b)) continue;
        ++uncomputed;
        if (owner(*b) == t && ++own_uncomputed == 1) first_own = b;
    }
    if (uncomputed == 0) return 0;
    if (own_uncomputed >= 2) return -1;
    if (own_uncomputed == 1) std::swap(*first_own, t->blocks[0]);
    return 1;
}

// The clique weight of a set built up vertex by vertex: the product of the
// discrete state counts and the number of continuous members.
struct weight_parts {
    long double product = 1.0L;
    uint32_t continuous = 0;

    void add(const vertex_t* v) noexcept
    {
        if (v->node->kind == bx_node_kind_continuous) ++continuous;
        else product *= static_cast<long double>(v->node->discrete.number_of_states);
    }
    double weight() const noexcept
    {
        long double w = product;
        if (continuous > 0) w *= 1.0L + static_cast<uint32_t>(continuous * (continuous + 3) / 2);
        return static_cast<double>(w);
    }
};

// A candidate separator T of the block at hand.
struct candidate {
    _bx_fragment* block;   // T's block that holds S
    item_t* separator;     // T
    double cost;           // summed costs of T's other own blocks
    size_t size;           // summed sizes of their components
    size_t index;          // 1-based, once the list is final
};

// ---------------------------------------------------------------------------
// The blocks, smallest first.

class fragment_optimizer {
public:
    fragment_optimizer(_bx_separator_collection* collection, double bound)
        : bound_(bound),
          m0_(static_cast<double>(_bx_min_number_of_states(collection->fragment))),
          collection_(collection)
    {
    }

    bx_error_t run(_bx_fragment* const* fragments);

private:
    double budget_of(const _bx_fragment* f, const item_t* s) const;
    void solve_clique(_bx_fragment* f);
    void take_over_decomposition();
    void find_candidates();
    void narrow_vertex_set();
    void compute_compatibility();
    bool compatible(size_t a, size_t b) const;
    void search_for_pmc(size_t open_begin, size_t open_end, size_t excluded_begin, size_t excluded_end,
                        size_t depth, double cost, size_t size, weight_parts parts);
    bool omega_is_pmc(size_t depth) const;
    void keep_decomposition(_bx_fragment* f);
    void update_separators(_bx_fragment* f);

    double bound_;
    const double m0_;
    _bx_separator_collection* collection_;
    item_t* head_ = nullptr;                       // the active list

    // The block at hand.
    _bx_fragment* f_ = nullptr;
    item_t* s_ = nullptr;
    double t_ = 0.0;                               // its budget, lowered by every solution found
    weight_parts s_parts_;
    engine_vector<_bx_fragment*> decomposition_;   // the best solution found so far
    engine_vector<candidate> candidates_;
    engine_vector<vertex_t*> v_;                   // the narrowed vertex set, NULL-terminated
    engine_vector<unsigned char> compatible_;      // grown, never shrunk
    engine_vector<size_t> open_, excluded_, path_;
    mutable engine_vector<vertex_t*> omega_;
};

bx_error_t fragment_optimizer::run(_bx_fragment* const* fragments)
{
    for (size_t i = 0; i < collection_->count; ++i) {
        collection_->items[i].link_a = nullptr;
        collection_->items[i].link_b = &collection_->items[i];
    }
    for (_bx_fragment* const* f = fragments; *f; ++f) {
        f_ = *f;
        s_ = owner(f_);
        if (is_dead(s_)) {
            f_->cost = kNoTriangulation;
            continue;
        }
        t_ = budget_of(f_, s_);
        if (_bx_fragment_is_a_clique(f_)) {
            solve_clique(f_);
        } else {
            _bx_set_up_adjacency_lists(f_);
            decomposition_.clear();
            take_over_decomposition();
            find_candidates();
            narrow_vertex_set();
            compute_compatibility();
            path_.assign(1, 0);
            open_.resize(candidates_.size());
            for (size_t i = 0; i < open_.size(); ++i) open_[i] = i;
            excluded_.clear();
            search_for_pmc(0, open_.size(), 0, 0, 1, 0.0, 0, s_parts_);
            for (vertex_t** v = s_->vertices; *v; ++v) --(*v)->mark;
            keep_decomposition(f_);
        }
        update_separators(f_);
    }
    return bx_error_none;
}

// What is left for F of the bound once S's other blocks have their costs,
// or their lower bounds.
double fragment_optimizer::budget_of(const _bx_fragment* f, const item_t* s) const
{
    double t = bound_ - 1.0;
    for (_bx_fragment** h = s->blocks; *h; ++h)
        if (*h != f) t -= (*h)->cost >= 0.0 ? (*h)->cost : m0_ * owner(*h)->weight;
    return t;
}

void fragment_optimizer::solve_clique(_bx_fragment* f)
{
    f->cost = _bx_compute_weight(f->vertices[0], f->vertices + 1);
    if (f->cost > t_) {
        f->cost = kNoTriangulation;
        return;
    }
    f->decomposition = _bx_allocate_array<_bx_fragment*>(2);
    if (!f->decomposition) bx::detail::fail(bx_error_no_memory);
    f->decomposition[0] = f;
    f->decomposition[1] = nullptr;
}

// A separator T that references another full block of S and lies in F
// triangulates F with its own blocks inside F: their solutions together
// are one for F.
void fragment_optimizer::take_over_decomposition()
{
    _bx_fragment* other = nullptr;
    bool two_only = true;
    for (_bx_fragment** b = s_->blocks; *b; ++b) {
        if (*b == f_ || owner(*b) != s_) continue;
        if (!other) other = *b;
        else two_only = false;
    }
    if (!other || !other->referencing_separators) return;
    for (item_t** tp = _bx_referencing_of(other); *tp; ++tp) {
        item_t* t = *tp;
        if (is_dead(t)) continue;
        if (!two_only && !_bx_vertex_list_is_subset(t->vertices, f_->vertices)) continue;
        auto inside_f = [&](const _bx_fragment* b) {
            return !_bx_vertex_list_is_subset(owner(b)->vertices, s_->vertices);
        };
        double sum = 0.0;
        bool solved = true;
        _bx_fragment* last = nullptr;
        for (_bx_fragment** b = t->blocks; *b; ++b) {
            if (!inside_f(*b)) continue;
            solved = solved && (*b)->cost >= 0.0;
            sum += (*b)->cost;
            if (owner(*b) == t) last = *b;
        }
        // Only blocks solved already can be taken over.
        if (!solved || !last || !last->decomposition || sum > t_) continue;

        engine_vector<_bx_fragment*> taken{f_};
        bool complete = true;
        for (_bx_fragment** h = t->blocks; *h && complete; ++h) {
            item_t* u = owner(*h);
            if (u == t || !inside_f(*h)) continue;
            bool later = false;
            for (_bx_fragment** g = h + 1; *g && !later; ++g) later = owner(*g) == u;
            if (later) continue;
            _bx_fragment* holding = nullptr;
            for (_bx_fragment** b = u->blocks; *b && !holding; ++b)
                if (owner(*b) == u && _bx_vertex_list_is_subset(t->vertices, (*b)->vertices)) holding = *b;
            if (holding) taken.push_back(holding);
            else complete = false;
        }
        if (!complete) continue;
        for (_bx_fragment** d = last->decomposition; *d; ++d) taken.push_back(*d);
        decomposition_.swap(taken);
        f_->cost = sum;
        t_ = sum - 1.0;
    }
}

// The listed separators light enough to bound a PMC of F that holds S: each
// lies in F, is comparable with S in neither direction, and leaves room in
// the budget with S; its block holding S is the uncomputed one it owns (or
// its first own one holding S).
void fragment_optimizer::find_candidates()
{
    const double m = static_cast<double>(_bx_min_number_of_states(f_));
    const double half = 0.5 * t_ / m;
    const double threshold = s_->weight <= half ? half : t_ / m - s_->weight;

    s_parts_ = weight_parts{};
    for (vertex_t** v = s_->vertices; *v; ++v) {
        ++(*v)->mark;
        s_parts_.add(*v);
    }
    for (size_t i = 0; i < f_->vertex_count; ++i) f_->vertices[i]->first_flag = 1;

    candidates_.clear();
    for (item_t* t = head_; t && t->weight <= threshold; t = t->link_b) {
        bool inside = true;
        for (vertex_t** v = t->vertices; *v && inside; ++v) inside = (*v)->first_flag != 0;
        if (!inside || _bx_vertex_list_is_subset(s_->vertices, t->vertices) ||
            _bx_vertex_list_is_subset(t->vertices, s_->vertices))
            continue;
        weight_parts union_parts = s_parts_;
        for (vertex_t** v = t->vertices; *v; ++v)
            if ((*v)->mark == 0) union_parts.add(*v);
        const double room = t_ - union_parts.weight();
        if (room < 0.0) continue;

        _bx_fragment* block = nullptr;
        _bx_fragment* first = t->blocks[0];
        if (is_uncomputed(first) && owner(first) == t) {
            if (_bx_vertex_list_is_subset(s_->vertices, first->vertices)) block = first;
        } else {
            for (_bx_fragment** b = t->blocks; *b && !block; ++b)
                if (owner(*b) == t && _bx_vertex_list_is_subset(s_->vertices, (*b)->vertices)) block = *b;
        }
        if (!block) continue;

        const size_t t_length = _bx_vertex_list_length(t->vertices);
        candidate c{block, t, 0.0, 0, 0};
        double shared = 0.0;
        for (_bx_fragment** b = t->blocks; *b; ++b) {
            if (*b == block) continue;
            if (owner(*b) == t) {
                c.cost += (*b)->cost;
                c.size += (*b)->vertex_count - t_length;
            } else if (!_bx_vertex_list_is_subset(owner(*b)->vertices, s_->vertices)) {
                shared += (*b)->cost;
            }
        }
        if (shared + c.cost <= room) candidates_.push_back(c);
    }
    for (size_t i = 0; i < f_->vertex_count; ++i) f_->vertices[i]->first_flag = 0;
}

// Narrows V to the vertices that a PMC of F holding S can have: each is
// adjacent to, or shares a candidate separator with, every vertex of S;
// candidates outside V go, which may narrow V further.
void fragment_optimizer::narrow_vertex_set()
{
    v_.assign(f_->vertices, f_->vertices + f_->vertex_count + 1);
    for (;;) {
        const size_t before = v_.size();
        for (vertex_t** x = s_->vertices; *x; ++x) {
            for (const candidate& c : candidates_)
                if (_bx_vertex_list_contains(c.separator->vertices, *x))
                    for (vertex_t** v = c.separator->vertices; *v; ++v) (*v)->first_flag = 1;
            for (vertex_t** v = (*x)->adjacency; *v; ++v) (*v)->first_flag = 1;
            (*x)->first_flag = 1;
            v_.erase(std::remove_if(v_.begin(), v_.end() - 1, [](const vertex_t* v) { return !v->first_flag; }),
                     v_.end() - 1);
            for (size_t i = 0; i < f_->vertex_count; ++i) f_->vertices[i]->first_flag = 0;
        }
        if (v_.size() == before) break;
        const size_t count = candidates_.size();
        candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                         [&](const candidate& c) {
                                             return !_bx_vertex_list_is_subset(c.separator->vertices, v_.data());
                                         }),
                          candidates_.end());
        if (candidates_.size() == count) break;
    }
}

// Candidates i and j are compatible when each separator lies in the
// other's block and S with both separators still fits the budget.
void fragment_optimizer::compute_compatibility()
{
    const size_t n = candidates_.size();
    for (size_t i = 0; i < n; ++i) candidates_[i].index = i + 1;
    const size_t bytes = n * (n > 0 ? n - 1 : 0) / 2;
    if (compatible_.size() < bytes) compatible_.resize(bytes);
    for (size_t j = 1; j < n; ++j) {
        const candidate& b = candidates_[j];
        for (size_t i = 0; i < j; ++i) {
            const candidate& a = candidates_[i];
            bool fits = _bx_vertex_list_is_subset(a.separator->vertices, b.block->vertices) &&
                        _bx_vertex_list_is_subset(b.separator->vertices, a.block->vertices);
            if (fits) {
                weight_parts parts = s_parts_;
                vertex_t* const* x = a.separator->vertices;
                vertex_t* const* y = b.separator->vertices;
                while (*x || *y) {  // the union of both separators, each vertex once
                    vertex_t* v;
                    if (*x && (!*y || *x < *y)) {
                        v = *x++;
                    } else if (*y && (!*x || *y < *x)) {
                        v = *y++;
                    } else {
                        v = *x++;
                        ++y;
                    }
                    if (v->mark == 0) parts.add(v);
                }
                fits = parts.weight() + a.cost + b.cost <= t_;
            }
            compatible_[j * (j - 1) / 2 + i] = fits;
        }
    }
}

bool fragment_optimizer::compatible(size_t a, size_t b) const
{
    if (a > b) std::swap(a, b);
    return compatible_[b * (b - 1) / 2 + a] != 0;
}

// Bron-Kerbosch without pivot over the compatible candidates: open_[open_begin,
// open_end) may still join the chosen set path_[1 .. depth - 1];
// excluded_[excluded_begin, excluded_end) were tried already. cost and size
// sum the chosen candidates' costs and sizes; parts is the weight of S with
// the chosen separators (whose vertices carry one mark per holder).
void fragment_optimizer::search_for_pmc(size_t open_begin, size_t open_end, size_t excluded_begin,
                                        size_t excluded_end, size_t depth, double cost, size_t size,
                                        weight_parts parts)
{
    if (open_begin == open_end) {
        if (excluded_begin != excluded_end) return;  // the chosen set is not maximal
        omega_ = v_;
        for (size_t k = 1; k < depth; ++k) _bx_intersect_lists(omega_.data(), candidates_[path_[k]].block->vertices);
        const size_t omega_size = _bx_vertex_list_length(omega_.data());
        if (size + omega_size != f_->vertex_count) return;
        if (omega_size == 0) return;
        const double w = cost + _bx_compute_weight(omega_[0], omega_.data() + 1);
        if (w > t_ || !omega_is_pmc(depth)) return;
        decomposition_.assign(1, f_);
        for (size_t k = 1; k < depth; ++k) decomposition_.push_back(candidates_[path_[k]].block);
        f_->cost = w;
        t_ = w - 1.0;
        return;
    }
    for (size_t i = open_begin; i < open_end; ++i) {
        const size_t p = open_[i];
        const candidate& c = candidates_[p];
        path_.resize(depth);
        path_.push_back(p);
        const double chosen_cost = cost + c.cost;
        weight_parts extended = parts;
        for (vertex_t** v = c.separator->vertices; *v; ++v)
            if (++(*v)->mark == 1) extended.add(*v);
        if (t_ >= chosen_cost + extended.weight()) {
            const size_t excluded_start = excluded_.size();
            for (size_t k = excluded_begin; k < excluded_end; ++k)
                if (compatible(excluded_[k], p)) excluded_.push_back(excluded_[k]);
            for (size_t k = open_begin; k < i; ++k)
                if (compatible(open_[k], p)) excluded_.push_back(open_[k]);
            const size_t excluded_stop = excluded_.size();
            // The members after p compatible with it move to the back.
            size_t front = i + 1, back = open_end;
            for (;;) {
                while (front < back && !compatible(open_[front], p)) ++front;
                while (front < back && compatible(open_[back - 1], p)) --back;
                if (front >= back) break;
                std::swap(open_[front++], open_[--back]);
            }
            search_for_pmc(back, open_end, excluded_start, excluded_stop, depth + 1, chosen_cost, size + c.size,
                           extended);
            excluded_.resize(excluded_start);
        }
        for (vertex_t** v = c.separator->vertices; *v; ++v) --(*v)->mark;
    }
}

// Omega is a PMC when every two of its vertices are adjacent or lie
// together in a chosen separator (S is a clique in F).
bool fragment_optimizer::omega_is_pmc(size_t depth) const
{
    for (size_t i = 0; omega_[i] && omega_[i + 1]; ++i) {
        vertex_t* x = omega_[i];
        vertex_t* const* rest = omega_.data() + i + 1;
        if (x->mark == 0) {
            if (!_bx_vertex_list_is_subset(rest, x->adjacency)) return false;
            continue;
        }
        for (vertex_t* const* y = rest; *y; ++y) (*y)->first_flag = 1;
        for (size_t k = 1; k < depth; ++k) {
            vertex_t** t = candidates_[path_[k]].separator->vertices;
            if (!_bx_vertex_list_contains(t, x)) continue;
            for (; *t; ++t)
                if (*t > x) (*t)->first_flag = 0;
        }
        for (vertex_t** y = x->adjacency; *y; ++y) (*y)->first_flag = 0;
        bool covered = true;
        for (vertex_t* const* y = rest; *y; ++y) {
            covered = covered && !(*y)->first_flag;
            (*y)->first_flag = 0;
        }
        if (!covered) return false;
    }
    return true;
}

void fragment_optimizer::keep_decomposition(_bx_fragment* f)
{
    if (f->cost < 0.0) {
        f->cost = kNoTriangulation;
        return;
    }
    f->decomposition = _bx_allocate_array<_bx_fragment*>(decomposition_.size() + 1);
    if (!f->decomposition) bx::detail::fail(bx_error_no_memory);
    std::copy(decomposition_.begin(), decomposition_.end(), f->decomposition);
    f->decomposition[decomposition_.size()] = nullptr;
}

// After a block: its separator and the separators that reference it leave
// the active list when they cannot beat the bound or are complete (a
// complete separator lowers the bound to its cost); a separator with
// exactly one open block of its own joins the list.
void fragment_optimizer::update_separators(_bx_fragment* f)
{
    const double before = bound_;
    double d = min_cost_of_triangulation(s_, m0_);
    int status = separator_status(s_);
    if (d < 0.0 || status == 0 || d >= bound_) {
        remove_separator_from_list(&head_, s_);
        if (status == 0 && d >= 0.0 && d < bound_) bound_ = d;
    } else if (status > 0 && is_fresh(s_)) {
        insert_separator_in_list(&head_, s_);
    }
    if (f->referencing_separators)
        for (item_t** tp = _bx_referencing_of(f); *tp; ++tp) {
            item_t* t = *tp;
            if (is_dead(t)) continue;
            d = min_cost_of_triangulation(t, m0_);
            status = separator_status(t);
            if (d < 0.0 || status == 0 || d >= bound_) {
                remove_separator_from_list(&head_, t);
                if (status == 0 && d >= 0.0) bound_ = std::min(bound_, d);
            }
        }
    if (bound_ < before)
        for (item_t* t = head_; t;) {
            item_t* next = t->link_b;
            if (min_cost_of_triangulation(t, m0_) >= bound_) remove_separator_from_list(&head_, t);
            t = next;
        }
}

}  // namespace

bx_error_t _bx_triangulate_all_fragments(_bx_fragment* const* fragments, _bx_separator_collection* collection,
                                         double bound) noexcept
{
    bx_error_t result = bx::detail::guard([&] {
        fragment_optimizer optimizer(collection, bound);
        return optimizer.run(fragments);
    });
    if (result) {
        // The block at hand may hold marks and flags.
        const _bx_fragment* g = collection->fragment;
        for (size_t i = 0; i < g->vertex_count; ++i) {
            g->vertices[i]->mark = 0;
            g->vertices[i]->first_flag = 0;
        }
        return _bx_set_error(result);
    }
    return _bx_set_error(bx_error_none);
}

bx_error_t _bx_collect_cliques(_bx_fragment* fragment, _bx_vertex_list_array* cliques) noexcept
{
    return bx::detail::guard([&]() -> bx_error_t {
        engine_vector<_bx_fragment*> stack{fragment}, children;
        engine_vector<vertex_t*> clique;
        while (!stack.empty()) {
            _bx_fragment* f = stack.back();
            stack.pop_back();
            _bx_fragment** entries = f->decomposition;
            if (BX_NEVER(!entries)) return _bx_set_error(bx_error_error);
            // The clique: what every entry of the decomposition holds.
            clique.assign(entries[0]->vertices, entries[0]->vertices + entries[0]->vertex_count + 1);
            for (_bx_fragment** e = entries + 1; *e; ++e) _bx_intersect_lists(clique.data(), (*e)->vertices);
            _bx_vertex_list copy = _bx_vertex_list_copy(clique.data());
            if (!copy) return bx_error_no_memory;
            if (_bx_vertex_list_array_push(cliques, copy)) {
                _bx_free(copy);
                return bx_error_no_memory;
            }
            // Then, depth first in order, the other own blocks of each
            // entry's separator.
            children.clear();
            for (_bx_fragment** e = entries + 1; *e; ++e) {
                item_t* u = owner(*e);
                for (_bx_fragment** b = u->blocks; *b; ++b)
                    if (owner(*b) == u && *b != *e) children.push_back(*b);
            }
            stack.insert(stack.end(), children.rbegin(), children.rend());
        }
        return bx_error_none;
    });
}
