// greedy.cpp: greedy triangulation of a prime component: vertices are
// eliminated one at a time in the order a binary heap keeps by the method's
// keys (clique size, clique weight, fill-in size, fill-in weight), the
// cliques the elimination creates are recorded, and fill-ins that turn out
// redundant are removed at the end. Best greedy runs the methods in turn and
// keeps the cheapest result.
//
// Scores are kept exact after every elimination: vertices outside the
// eliminated neighbourhood lose the pairs that new fill-ins join at once
// (and move up the heap then), and each member of the neighbourhood has its
// fill-in value recounted over its own neighbours, so the work per
// elimination stays local to the neighbourhood of the vertex eliminated.
#include "inference/forest/forest.h"

#include <algorithm>
#include <vector>

using bx::detail::engine_vector;

// One record per fragment vertex, owned by records_ and reached through the vertex's elimination
// pointer. The neighbour list is the live graph during elimination. lower_bound and the merge
// order it by comparing the vertex pointers themselves.
struct _bx_elimination_record {
    engine_vector<_bx_vertex*> neighbors;   // current neighbours, sorted by vertex position
    int64_t fill_in;                        // (weighted) count of non-adjacent neighbour pairs
    double score;                           // clique score
    size_t heap_position;                   // 1-based; 0 once out of the heap
    size_t index;                           // position in the fragment's vertex list
};

namespace {

using vertex_t = _bx_vertex;
using record_t = _bx_elimination_record;

constexpr const char* kMethodNames[] = {"clique size", "clique weight", "fill-in size",
                                        "fill-in weight", "total weight", "best greedy"};

// Continuous vertices, and every vertex under the unweighted methods, weigh 1. Under the weighted
// methods a discrete vertex weighs its number of states, so a pair of a 3-state and a 4-state
// vertex weighs 12.
int64_t weight_of(const vertex_t* v, bool weighted) noexcept
{
    if (!weighted || v->node->kind == bx_node_kind_continuous) return 1;
    return static_cast<int64_t>(v->node->discrete.number_of_states);
}

struct pair_t {
    vertex_t* a;
    vertex_t* b;
};

// Holds the state of one triangulation run: the records, a binary heap over the vertices not yet
// eliminated, and the fill-ins of each recorded clique for the final redundancy pass. run is the
// entry point, and the destructor undoes the per-vertex state that run sets.
class eliminator {
public:
    // Only the clique-weight and fill-in-weight methods weigh vertices by their states, and only
    // the two fill-in methods rank by fill-in before score.
    eliminator(_bx_fragment* fragment, int method)
        : fragment_(fragment),
          domain_(fragment->domain),
          weighted_(method == bx_triangulation_method_clique_weight ||
                    method == bx_triangulation_method_fill_in_weight),
          fill_in_first_(method == bx_triangulation_method_fill_in_size ||
                         method == bx_triangulation_method_fill_in_weight)
    {
    }

    // Runs after success and after a guarded failure alike. The elimination pointers point into
    // records_ and would dangle once this object is gone, so they are detached here along with the
    // flags and marks.
    ~eliminator()
    {
        for (size_t i = 0; i < fragment_->vertex_count; ++i) {
            vertex_t* v = fragment_->vertices[i];
            v->first_flag = 0;
            v->second_flag = 0;
            v->mark = 0;
            v->elimination = nullptr;
        }
    }

    bx_error_t run(_bx_vertex_list_array* output, int method);

private:
    record_t& rec(const vertex_t* v) const { return *v->elimination; }

    // A ranks before B (see the heap order of the method).
    bool ranks_before(const vertex_t* a, const vertex_t* b) const
    {
        const record_t& ra = rec(a);
        const record_t& rb = rec(b);
        // A vertex with zero fill-in (its neighbourhood is already complete) ranks ahead of any
        // other, and between two such vertices neither ranks first, so they keep their places.
        // Otherwise fill-in 2 with score 5 beats fill-in 3 with score 4 under fill-in size, but
        // loses under clique size.
        if (rb.fill_in == 0) return false;
        if (ra.fill_in == 0) return true;
        if (fill_in_first_) {
            if (ra.fill_in != rb.fill_in) return ra.fill_in < rb.fill_in;
            return ra.score < rb.score;
        }
        if (ra.score != rb.score) return ra.score < rb.score;
        return ra.fill_in < rb.fill_in;
    }

    void place(size_t position, vertex_t* v)
    {
        // Every move inside the heap goes through here, so the slot and the record's back-pointer
        // never disagree.
        heap_[position] = v;
        rec(v).heap_position = position;
    }

    void sift_up(vertex_t* v)
    {
        size_t position = rec(v).heap_position;
        while (position > 1 && ranks_before(v, heap_[position / 2])) {
            place(position, heap_[position / 2]);
            position /= 2;
        }
        place(position, v);
    }

    void sift_down(vertex_t* v)
    {
        size_t position = rec(v).heap_position;
        for (;;) {
            size_t left = 2 * position, right = left + 1;
            if (left > heap_size_) break;
            vertex_t* child;
            // Of two children, one with zero fill-in is taken first (the right one when both have
            // zero). Otherwise the one that ranks before the other is taken, and the right one on
            // a tie.
            if (right <= heap_size_) {
                vertex_t* l = heap_[left];
                vertex_t* r = heap_[right];
                if (rec(r).fill_in == 0) child = r;
                else if (rec(l).fill_in == 0) child = l;
                else child = ranks_before(l, r) ? l : r;
            } else {
                child = heap_[left];
            }
            // A zero-fill-in vertex never sinks, and a zero-fill-in child always rises above v.
            if (rec(v).fill_in == 0) break;
            if (!(rec(child).fill_in == 0 || ranks_before(child, v))) break;
            size_t child_position = rec(child).heap_position;
            place(position, child);
            position = child_position;
            place(position, v);
        }
    }

    void heapify(vertex_t* v)
    {
        // The key may have moved either way; at most one of the two sifts actually moves the
        // vertex.
        sift_up(v);
        sift_down(v);
    }

    void remove_from_heap(vertex_t* v)
    {
        size_t position = rec(v).heap_position;
        // Slots run from 1 to heap_size_, so the last element is read before the decrement. It
        // fills the hole and is reheaped, since it may belong above or below that slot.
        vertex_t* last = heap_[heap_size_--];
        // Position 0 marks a vertex as out of the heap; eliminate_vertex and the absorption test
        // in run rely on this.
        rec(v).heap_position = 0;
        if (last != v) {
            place(position, last);
            heapify(last);
        }
    }

    double clique_score(vertex_t* v)
    {
        record_t& r = rec(v);
        // Unweighted, the score is the size of the clique that eliminating v would create: its
        // neighbours plus v itself.
        if (!weighted_) return static_cast<double>(r.neighbors.size() + 1);
        // _bx_compute_weight takes a null-terminated list, so a terminator is pushed for the call
        // and popped after it, leaving the sorted list unchanged.
        r.neighbors.push_back(nullptr);
        double score = _bx_compute_weight(v, r.neighbors.data());
        r.neighbors.pop_back();
        return score;
    }

    // The (weighted) number of non-adjacent pairs among v's neighbours: half
    // the sum, over each neighbour a, of w(a) times the weight of v's other
    // neighbours that a is not adjacent to.
    int64_t count_fill_in(vertex_t* v)
    {
        auto& neighbors = rec(v).neighbors;
        int64_t total_weight = 0;
        for (vertex_t* a : neighbors) {
            // Marks must be zero on entry and are cleared again before returning, because
            // eliminate_vertex uses the same mark value for its own adjacency tests.
            a->mark = 1;
            total_weight += weight_of(a, weighted_);
        }
        // Unweighted example: neighbours a, b and c, with only a-b adjacent, give total_weight 3.
        // Then a and b each add 3 - 1 - 1 = 1, and c adds 3 - 1 - 0 = 2. So twice is 4 and the
        // count is 2 (a-c and b-c).
        int64_t twice = 0;
        for (vertex_t* a : neighbors) {
            int64_t common = 0;
            for (vertex_t* b : rec(a).neighbors)
                if (b->mark == 1) common += weight_of(b, weighted_);
            twice += weight_of(a, weighted_) * (total_weight - weight_of(a, weighted_) - common);
        }
        for (vertex_t* a : neighbors) a->mark = 0;
        return twice / 2;
    }

    bx_error_t write_line(const char* format, vertex_t* a, vertex_t* b = nullptr)
    {
        bx::detail::log_writer log(domain_);
        // With no log open there is nothing to write and no error. A failed name lookup returns
        // the pending error code.
        if (!log) return bx_error_none;
        const char* first = bx_node_get_name(a->node);
        if (!first) return static_cast<bx_error_t>(_bx_error_code);
        if (!b) return log.format(format, first);
        const char* second = bx_node_get_name(b->node);
        if (!second) return static_cast<bx_error_t>(_bx_error_code);
        return log.format(format, first, second);
    }

    bx_error_t eliminate_vertex(vertex_t* v, engine_vector<pair_t>* fill_ins);
    bx_error_t remove_redundant_fill_ins(_bx_vertex_list_array* output, size_t base);
    bool registered_together(vertex_t* x, vertex_t* z) const;
    void register_clique(_bx_vertex_list clique);

    _bx_fragment* fragment_;
    _bx_domain_structure* domain_;
    bool weighted_;
    bool fill_in_first_;
    engine_vector<record_t> records_;
    engine_vector<vertex_t*> heap_;
    size_t heap_size_ = 0;
    // Per recorded clique (output position - base): its fill-in pairs.
    engine_vector<engine_vector<pair_t>> clique_fill_ins_;
    // Per vertex (fragment index): the cliques recorded, respectively
    // registered, that contain it.
    engine_vector<engine_vector<_bx_vertex_list>> recorded_;
    engine_vector<engine_vector<_bx_vertex_list>> registered_;
};

BX_HOT_TEXT
bx_error_t eliminator::eliminate_vertex(vertex_t* v, engine_vector<pair_t>* fill_ins)
{
    if (bx_error_t result = write_line("\tEliminating %s\n", v)) return result;
    record_t& rv = rec(v);
    auto& n = rv.neighbors;
    // v leaves every neighbour's list first, so the pair tests and recounts below see the graph
    // without v. The erase assumes v is present in each neighbour's list.
    for (vertex_t* u : n) {
        auto& list = rec(u).neighbors;
        list.erase(std::lower_bound(list.begin(), list.end(), v));
        u->second_flag = 1;  // member of the eliminated neighbourhood
    }
    // Zero fill-in means the neighbourhood is already complete, so there is nothing to join or
    // merge.
    if (rv.fill_in != 0) {
        for (size_t i = 0; i < n.size(); ++i) {
            vertex_t* u = n[i];
            // Marking u's current neighbours means an unmarked later w is exactly a pair that
            // needs a fill-in.
            for (vertex_t* x : rec(u).neighbors) x->mark = 1;
            for (size_t j = i + 1; j < n.size(); ++j) {
                vertex_t* w = n[j];
                if (w->mark) continue;
                if (fill_ins) fill_ins->push_back({u, w});
                if (bx_error_t result = write_line("\tCreating fill-in between %s and %s\n", u, w)) {
                    // Marks and neighbourhood flags are cleared on this error path too, since
                    // later counts expect them to be zero.
                    for (vertex_t* x : rec(u).neighbors) x->mark = 0;
                    for (vertex_t* m : n) m->second_flag = 0;
                    return result;
                }
                // Outside the neighbourhood, a common neighbour of u and w
                // loses the pair at once.
                int64_t pair_weight = weight_of(u, weighted_) * weight_of(w, weighted_);
                for (vertex_t* y : rec(w).neighbors) {
                    // Neighbourhood members are skipped because they are recounted in full below.
                    // Only a vertex adjacent to both u (marked) and w (in this list) counts the
                    // pair among its own.
                    if (y->second_flag || y->mark != 1) continue;
                    // A lower fill-in can only improve y's rank under either order, so sift_up is
                    // enough.
                    rec(y).fill_in -= pair_weight;
                    sift_up(y);
                }
            }
            for (vertex_t* x : rec(u).neighbors) x->mark = 0;
        }
        // The neighbourhood becomes complete.
        engine_vector<vertex_t*> merged;
        // Each member's list becomes the sorted union of its own list and the neighbourhood,
        // without itself. For example, with pointers ordered u < w < x < z, u with {w, x} and
        // neighbourhood {u, w, z} gets {w, x, z}.
        for (vertex_t* u : n) {
            auto& list = rec(u).neighbors;
            merged.clear();
            merged.reserve(list.size() + n.size());
            auto a = list.begin();
            auto b = n.begin();
            while (a != list.end() || b != n.end()) {
                vertex_t* next;
                if (b == n.end() || (a != list.end() && *a < *b)) next = *a++;
                else if (a == list.end() || *b < *a) next = *b++;
                else {
                    next = *a++;
                    ++b;
                }
                if (next != u) merged.push_back(next);
            }
            list.swap(merged);
        }
    }
    // Members' neighbour sets changed, so their values are recounted in full. Vertices already out
    // of the heap get new values but are not reheaped.
    for (vertex_t* u : n) {
        record_t& ru = rec(u);
        ru.fill_in = count_fill_in(u);
        ru.score = clique_score(u);
        if (ru.heap_position) heapify(u);
    }
    for (vertex_t* m : n) m->second_flag = 0;
    return bx_error_none;
}

bool eliminator::registered_together(vertex_t* x, vertex_t* z) const
{
    // True when a clique already kept by the redundancy pass contains both vertices, so they are
    // joined without this clique's fill-in.
    for (_bx_vertex_list clique : registered_[rec(x).index])
        if (_bx_vertex_list_contains(clique, z)) return true;
    return false;
}

BX_HOT_TEXT
void eliminator::register_clique(_bx_vertex_list clique)
{
    for (vertex_t** v = clique; *v; ++v) registered_[rec(*v).index].push_back(clique);
}

using owned_list = bx::detail::owned_block<vertex_t*>;

// A copy of the clique without one vertex; fails with no_memory.
owned_list without(_bx_vertex* const* clique, const vertex_t* drop)
{
    size_t length = _bx_vertex_list_length(clique);
    // ensure turns a failed allocation into a failure that the guard reports. The extra slot holds
    // the terminator.
    owned_list piece(bx::detail::ensure(_bx_allocate_array<vertex_t*>(length + 1)));
    size_t k = 0;
    for (size_t i = 0; i < length; ++i)
        if (clique[i] != drop) piece.get()[k++] = clique[i];
    piece.get()[k] = nullptr;
    return piece;
}

// Processes the recorded cliques from the last recorded to the first. Each clique's surviving
// fill-ins are tested against a working list holding that clique, and the resulting pieces are
// registered so that earlier-recorded cliques can test against them.
bx_error_t eliminator::remove_redundant_fill_ins(_bx_vertex_list_array* output, size_t base)
{
    size_t clique_count = output->count - base;
    // The recorded cliques by vertex, for the subset tests against the
    // cliques before the one worked on.
    engine_vector<engine_vector<size_t>> original(fragment_->vertex_count);
    // Indices are pushed in increasing order, so each vertex's list is ascending and the lookup
    // below can stop at the first index at or past the limit.
    for (size_t i = 0; i < clique_count; ++i)
        for (vertex_t** v = output->lists[base + i]; *v; ++v) original[rec(*v).index].push_back(i);
    auto in_earlier_clique = [&](_bx_vertex* const* piece, size_t limit) {
        // An empty piece lies inside any clique, so it counts as covered exactly when an earlier
        // clique exists.
        if (!*piece) return limit > 0;
        // A superset must hold piece[0], so only that vertex's cliques are tried. Positions before
        // base + i still hold the original cliques, because this pass only swaps and shifts at
        // base + i and beyond.
        for (size_t j : original[rec(piece[0]).index]) {
            if (j >= limit) break;
            if (_bx_vertex_list_is_subset(piece, output->lists[base + j])) return true;
        }
        return false;
    };

    for (size_t i = clique_count; i-- > 0;) {
        auto& pairs = clique_fill_ins_[i];
        // A fill-in whose ends already share a registered clique is not this clique's to keep.
        std::erase_if(pairs, [&](const pair_t& p) { return registered_together(p.a, p.b); });
        if (pairs.empty()) {
            register_clique(output->lists[base + i]);
            continue;
        }
        // Moving the clique to the end makes the working list the tail of output, so pieces can be
        // appended and removed without touching earlier cliques.
        size_t last = output->count - 1;
        std::swap(output->lists[base + i], output->lists[last]);
        // The working list W is output->lists[last .. count).
        for (bool removed = true; removed;) {
            removed = false;
            for (const pair_t& p : pairs) {
                size_t found = 0, where = 0;
                // Counting stops at two, since only a count of exactly one matters.
                for (size_t k = last; k < output->count && found < 2; ++k)
                    if (_bx_vertex_list_contains(output->lists[k], p.a) &&
                        _bx_vertex_list_contains(output->lists[k], p.b)) {
                        ++found;
                        where = k;
                    }
                // A fill-in held by exactly one working clique is redundant. Splitting that clique
                // into the two pieces that each lack one end removes the edge and keeps every
                // other pair covered: {a, b, c} with fill-in a-b becomes {b, c} and {a, c}.
                if (found != 1) continue;
                if (bx_error_t result = write_line("\tRemoving redundant fill-in between %s and %s\n", p.a, p.b))
                    return result;
                // The removed clique is owned here and freed when this iteration ends. Later lists
                // shift down over it, and the array stays null-terminated.
                owned_list clique(output->lists[where]);
                for (size_t k = where; k + 1 < output->count; ++k) output->lists[k] = output->lists[k + 1];
                output->lists[--output->count] = nullptr;
                // A piece that is not maximal in the working list is dropped.
                auto add_piece = [&](owned_list piece) {
                    // A piece inside another working clique is dropped and freed by owned_list.
                    // After a successful push the output owns it, hence the release.
                    for (size_t k = last; k < output->count; ++k)
                        if (_bx_vertex_list_is_subset(piece.get(), output->lists[k])) return;
                    if (_bx_vertex_list_array_push(output, piece.get())) bx::detail::fail(bx_error_no_memory);
                    (void)piece.release();
                };
                add_piece(without(clique.get(), p.a));
                add_piece(without(clique.get(), p.b));
                removed = true;
                // The working list changed, so pair counting starts over. The loop ends when no
                // remaining pair is held by exactly one clique.
                break;
            }
        }
        size_t kept = last;
        for (size_t k = last; k < output->count; ++k) {
            // Pieces contained in a clique recorded before this one are freed. The rest are
            // compacted and registered.
            if (in_earlier_clique(output->lists[k], i)) {
                _bx_free(output->lists[k]);
                continue;
            }
            output->lists[kept++] = output->lists[k];
        }
        output->count = kept;
        output->lists[kept] = nullptr;
        for (size_t k = last; k < kept; ++k) register_clique(output->lists[k]);
    }
    return bx_error_none;
}

bx_error_t eliminator::run(_bx_vertex_list_array* output, int method)
{
    bx::detail::log_writer log(domain_);
    // The name is found by the method's offset from clique size.
    if (log)
        if (bx_error_t result = log.format("\n    Using minimum %s heuristic for triangulation:\n\n", kMethodNames[method - bx_triangulation_method_clique_size]))
            return result;
    size_t n = fragment_->vertex_count;
    records_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        vertex_t* v = fragment_->vertices[i];
        record_t& r = records_[i];
        // records_ is sized once here and never resized afterwards, so these pointers stay valid
        // until the destructor clears them.
        v->elimination = &r;
        r.index = i;
        // adjacency is null-terminated. The copy is the live list that eliminations change.
        r.neighbors.assign(v->adjacency, v->adjacency + _bx_vertex_list_length(v->adjacency));
    }
    // This is a second pass because count_fill_in reads the neighbours' records, which must all
    // exist first.
    for (size_t i = 0; i < n; ++i) {
        vertex_t* v = fragment_->vertices[i];
        v->node->elimination_number = 0;
        records_[i].score = clique_score(v);
        records_[i].fill_in = count_fill_in(v);
    }
    // Slot 0 stays unused, so the parent of slot p is p / 2 and its children are 2p and 2p + 1.
    heap_.assign(n + 1, nullptr);
    for (size_t i = 0; i < n; ++i) {
        vertex_t* v = fragment_->vertices[i];
        place(++heap_size_, v);
        sift_up(v);
    }
    recorded_.resize(n);
    registered_.resize(n);
    size_t base = output->count;
    engine_vector<vertex_t*> clique;

    while (heap_size_) {
        vertex_t* u = heap_[1];
        remove_from_heap(u);
        record_t& ru = rec(u);
        int64_t fill_in_before = ru.fill_in;
        // The neighbourhood as it was before elimination; it forms the clique and bounds the
        // absorption test.
        engine_vector<vertex_t*> n_list = ru.neighbors;
        engine_vector<pair_t> fill_ins;
        if (bx_error_t result = eliminate_vertex(u, &fill_ins)) return result;

        clique.assign(n_list.begin(), n_list.end());
        // Inserting u at its sorted place keeps the clique in the same pointer order as the
        // neighbour lists.
        clique.insert(std::lower_bound(clique.begin(), clique.end(), u), u);
        // The clique is recorded if the elimination needed fill-ins, or if some member is in no
        // recorded clique yet (first_flag). Failing both, it is recorded only if no earlier
        // recorded clique containing u holds it all.
        bool record = fill_in_before != 0;
        if (!record)
            for (vertex_t* m : clique)
                if (!m->first_flag) {
                    record = true;
                    break;
                }
        if (!record) {
            clique.push_back(nullptr);
            record = true;
            for (_bx_vertex_list earlier : recorded_[ru.index])
                if (_bx_vertex_list_is_subset(clique.data(), earlier)) {
                    record = false;
                    break;
                }
            clique.pop_back();
        }
        if (record) {
            clique.push_back(nullptr);
            _bx_vertex_list copy = _bx_vertex_list_copy(clique.data());
            if (!copy) return bx_error_no_memory;
            if (_bx_vertex_list_array_push(output, copy)) {
                _bx_free(copy);
                return bx_error_no_memory;
            }
            // clique_fill_ins_ grows together with the output, so entry k belongs to output
            // position base + k.
            clique_fill_ins_.emplace_back(std::move(fill_ins));
            for (vertex_t** m = copy; *m; ++m) {
                (*m)->first_flag = 1;
                recorded_[rec(*m).index].push_back(copy);
            }
        }
        // Absorption: a neighbour whose closed neighbourhood now lies inside
        // the clique goes at once, without a clique of its own.
        for (vertex_t* p : n_list) {
            record_t& rp = rec(p);
            // Only a vertex still in the heap with zero fill-in qualifies. std::includes needs
            // both lists sorted in the same pointer order. No fill-in list is passed because such
            // an elimination creates none.
            if (!rp.heap_position || rp.fill_in != 0) continue;
            if (!std::includes(n_list.begin(), n_list.end(), rp.neighbors.begin(), rp.neighbors.end())) continue;
            remove_from_heap(p);
            if (bx_error_t result = eliminate_vertex(p, nullptr)) return result;
            // An eliminated vertex never returns to the graph, so its list storage is released.
            engine_vector<vertex_t*>().swap(rp.neighbors);
        }
        engine_vector<vertex_t*>().swap(ru.neighbors);
    }
    // first_flag only serves the recording test of this run.
    for (size_t i = 0; i < n; ++i) fragment_->vertices[i]->first_flag = 0;

    if (bx_error_t result = remove_redundant_fill_ins(output, base)) return result;

    if (domain_->log_file && fragment_->graph_number == 0)
        if (bx_error_t result = _bx_domain_log(domain_, "\nFound triangulation of prime component of cost %s\n", _bx_print_cost(domain_, _bx_cost_of_cliques(output, base))))
            return result;
    return bx_error_none;
}

bool component_is_mixed(const _bx_fragment* fragment) noexcept
{
    // Reads vertices[0], so the fragment needs at least one vertex. The component counts as mixed
    // when two vertices differ in kind or, both being discrete, in number of states.
    const _bx_node_structure* first = fragment->vertices[0]->node;
    for (size_t i = 1; i < fragment->vertex_count; ++i) {
        const _bx_node_structure* other = fragment->vertices[i]->node;
        if (first->kind == bx_node_kind_continuous) {
            if (other->kind == bx_node_kind_discrete) return true;
        } else if (other->kind == bx_node_kind_continuous ||
                   other->discrete.number_of_states != first->discrete.number_of_states) {
            return true;
        }
    }
    return false;
}

}  // namespace

// guard turns failures raised through fail and ensure during the run into an error code. The
// eliminator's destructor runs on both paths.
BX_HOT_TEXT
bx_error_t _bx_triangulate_by_elimination(_bx_fragment* fragment, int method,
                                          _bx_vertex_list_array* cliques) noexcept
{
    // The elimination stays out of line, so that it keeps the hot text's
    // section instead of being inlined into the guard's instance.
    bx_error_t result = bx::detail::guard([&]() BX_HOT_TEXT __attribute__((noinline)) {
        eliminator e(fragment, method);
        return e.run(cliques, method);
    });
    return result ? _bx_set_error(result) : bx_error_none;
}

BX_HOT_TEXT
bx_error_t _bx_triangulate_best_greedy(_bx_fragment* fragment, _bx_vertex_list_array* cliques) noexcept
{
    _bx_domain_structure* domain = fragment->domain;
    if (bx_error_t r = bx::detail::log_writer(domain).put("\n    Using the best greedy heuristic for triangulation\n\n"))
        return r;
    FILE* saved = domain->log_file;
    domain->log_file = nullptr;  // the runs below write nothing
    size_t start = cliques->count;
    bx_error_t result = _bx_triangulate_by_elimination(fragment, bx_triangulation_method_clique_size, cliques);
    // If the first run fails, no cost is taken and the loop below stops at once.
    double best = result ? 0.0 : _bx_cost_of_cliques(cliques, start);
    bool mixed = component_is_mixed(fragment);
    for (int method : {bx_triangulation_method_clique_weight, bx_triangulation_method_fill_in_size,
                       bx_triangulation_method_fill_in_weight}) {
        if (result) break;
        // Unless the component is mixed, fill-in size is the only further method tried after
        // clique size.
        if (!mixed && method != bx_triangulation_method_fill_in_size) continue;
        size_t middle = cliques->count;
        result = _bx_triangulate_by_elimination(fragment, method, cliques);
        if (result) break;
        double cost = _bx_cost_of_cliques(cliques, middle);
        // Only a strictly cheaper run replaces the best: the old best's lists are freed and the
        // new ones moved down to start. A tie or worse run is truncated away, so the earlier
        // method wins ties.
        if (cost < best) {
            for (size_t i = start; i < middle; ++i) _bx_free(cliques->lists[i]);
            size_t moved = cliques->count - middle;
            for (size_t i = 0; i < moved; ++i) cliques->lists[start + i] = cliques->lists[middle + i];
            cliques->count = start + moved;
            cliques->lists[cliques->count] = nullptr;
            best = cost;
        } else {
            _bx_vertex_list_array_truncate(cliques, middle);
        }
    }
    // The log file is restored after a failure too, before the error is returned.
    domain->log_file = saved;
    return result ? _bx_set_error(result) : bx_error_none;
}
