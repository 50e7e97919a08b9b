// prime_components.cpp: the prime components of the moral graph, the atoms
// of its decomposition by clique minimal separators (Tarjan's decomposition
// over a minimal elimination ordering computed by LEX M of Rose, Tarjan and
// Lueker, with the labels kept as a partition refinement of one array).
// The order of the components found fixes the order in which they are
// triangulated and logged.
//
// Label classes whose source lists are not empty wait in a small min-heap,
// and only the blocks split in a step are relabelled, so that a step costs
// what its searches reach rather than a pass over every block.
#include "inference/forest/forest.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <vector>

namespace {

using bx::detail::engine_vector;

using vertex_t = _bx_vertex;

class lex_m {
public:
    explicit lex_m(_bx_fragment* root) : root_(root), n_(root->vertex_count) {}

    BX_HOT_TEXT_CLANG
    ~lex_m()
    {
        for (size_t i = 0; i < n_; ++i) {
            vertex_t* v = &root_->records[i];
            v->mark = 0;
            v->first_flag = 0;
            v->second_flag = 0;
        }
        for (auto* list : candidates_) _bx_free(list);
    }

    bx_error_t run(_bx_vertex_list_array* components);

private:
    size_t index(const vertex_t* v) const { return static_cast<size_t>(v - root_->records); }

    void number(size_t k);
    void refine(vertex_t* x, size_t k);
    void update_candidates(vertex_t* x, vertex_t* v);
    void push_source(vertex_t* x, size_t label);
    bx_error_t scan(_bx_vertex_list_array* components);

    _bx_fragment* root_;
    size_t n_;
    engine_vector<vertex_t*> a_;             // vertices by position
    engine_vector<size_t> position_;         // per vertex: its position in a_
    engine_vector<size_t> block_size_;       // per position: size of the block starting there, 0 inside
    engine_vector<vertex_t*> source_head_;   // per label: head of its source list
    engine_vector<vertex_t*> source_next_;   // per vertex: its link in a source list
    engine_vector<char> in_queue_;           // per label: waiting in the queue
    engine_vector<vertex_t**> candidates_;   // per vertex: candidate list, NULL once invalid
    engine_vector<size_t> candidate_count_;
    engine_vector<size_t> candidate_capacity_;
    engine_vector<vertex_t*> reached_;       // reached in this step
    engine_vector<size_t> new_blocks_;       // block starts made in this step
    engine_vector<size_t> used_labels_;      // labels whose source lists were used in this step
    std::priority_queue<size_t, engine_vector<size_t>, std::greater<size_t>> queue_;
};

void lex_m::push_source(vertex_t* x, size_t label)
{
    size_t i = index(x);
    if (!source_head_[label]) used_labels_.push_back(label);
    source_next_[i] = source_head_[label];
    source_head_[label] = x;
}

// Moves x out of the unreached part of its block into the block that the
// vertices leaving it in this step form behind that part.
BX_HOT_TEXT
void lex_m::refine(vertex_t* x, size_t k)
{
    size_t label = static_cast<size_t>(x->mark);
    size_t s = block_size_[label];
    size_t p;
    if (s > 1) {
        p = label + s - 1;
        size_t from = position_[index(x)];
        if (from != p) {
            vertex_t* other = a_[p];
            a_[p] = x;
            a_[from] = other;
            position_[index(x)] = p;
            position_[index(other)] = from;
        }
        block_size_[label] = s - 1;
        block_size_[p] = 1;
        new_blocks_.push_back(p);
    } else {
        p = label;
    }
    if (p + 1 < k && static_cast<size_t>(a_[p + 1]->mark) == label && block_size_[p + 1] != 0 &&
        a_[p + 1]->first_flag) {
        block_size_[p] += block_size_[p + 1];
        block_size_[p + 1] = 0;
    }
}

BX_HOT_TEXT
void lex_m::update_candidates(vertex_t* x, vertex_t* v)
{
    size_t i = index(x);
    vertex_t** list = candidates_[i];
    if (!list) return;
    for (size_t j = 0; j < candidate_count_[i]; ++j)
        if (!list[j]->second_flag) {
            _bx_free(list);
            candidates_[i] = nullptr;
            return;
        }
    if (candidate_count_[i] + 1 >= candidate_capacity_[i]) {
        auto* grown = _bx_reallocate_array(list, candidate_capacity_[i] + 16);
        if (!grown) bx::detail::fail(bx_error_no_memory);
        candidates_[i] = list = grown;
        candidate_capacity_[i] += 16;
    }
    list[candidate_count_[i]++] = v;
    list[candidate_count_[i]] = nullptr;
}

void lex_m::number(size_t k)
{
    vertex_t* v = a_[k];
    v->first_flag = 1;  // numbered
    size_t own_label = static_cast<size_t>(v->mark);
    --block_size_[own_label];
    size_t top_label = static_cast<size_t>(a_[k - 1]->mark);

    for (vertex_t** w = v->adjacency; *w; ++w) (*w)->second_flag = 1;

    for (vertex_t** w = v->adjacency; *w; ++w) {
        vertex_t* x = *w;
        if (x->first_flag) continue;
        x->first_flag = 1;
        reached_.push_back(x);
        refine(x, k);
        update_candidates(x, v);
        size_t label = static_cast<size_t>(x->mark);
        push_source(x, label);
        if (label < top_label && !in_queue_[label]) {
            in_queue_[label] = 1;
            queue_.push(label);
        }
    }
    // Paths through lower labels, one label class at a time in increasing
    // order: a vertex with a higher label at the end of such a path is
    // updated; one with a label not above the class passes the path on.
    while (!queue_.empty()) {
        size_t label = queue_.top();
        queue_.pop();
        in_queue_[label] = 0;
        while (vertex_t* y = source_head_[label]) {
            source_head_[label] = source_next_[index(y)];
            for (vertex_t** w = y->adjacency; *w; ++w) {
                vertex_t* x = *w;
                if (x->first_flag) continue;
                x->first_flag = 1;
                reached_.push_back(x);
                size_t x_label = static_cast<size_t>(x->mark);
                if (x_label > label) {
                    refine(x, k);
                    update_candidates(x, v);
                    push_source(x, x_label);
                    if (x_label < top_label && !in_queue_[x_label]) {
                        in_queue_[x_label] = 1;
                        queue_.push(x_label);
                    }
                } else {
                    push_source(x, label);
                }
            }
        }
    }

    for (vertex_t** w = v->adjacency; *w; ++w) (*w)->second_flag = 0;
    // Blocks made in this step take their first position as their label.
    for (size_t start : new_blocks_) {
        size_t size = block_size_[start];
        if (size == 0 || static_cast<size_t>(a_[start]->mark) >= start) continue;
        for (size_t p = start; p < start + size; ++p) a_[p]->mark = static_cast<int32_t>(start);
    }
    new_blocks_.clear();
    for (size_t label : used_labels_) source_head_[label] = nullptr;
    used_labels_.clear();
    for (vertex_t* x : reached_) x->first_flag = 0;
    reached_.clear();
}

bx_error_t lex_m::scan(_bx_vertex_list_array* components)
{
    for (size_t i = 0; i < n_; ++i) {
        root_->records[i].mark = 0;
        root_->records[i].first_flag = 0;
        root_->records[i].second_flag = 0;
    }
    engine_vector<vertex_t*> members(n_ + 1);
    for (size_t position = 0; position < n_; ++position) {
        vertex_t* v = a_[position];
        vertex_t** s = candidates_[index(v)];
        if (v->mark != 0 || !s) continue;
        size_t count = 0;
        for (vertex_t** m = s; *m; ++m) {
            (*m)->mark = 1;
            members[count++] = *m;
        }
        if (bx_error_t result = _bx_graph_dfs(v, 2, members.data(), &count)) return result;
        bx::detail::short_sort<false>(members.data(), members.data() + count, std::less<vertex_t*>());
        members[count] = nullptr;
        _bx_vertex_list component = _bx_vertex_list_copy(members.data());
        if (!component) return bx_error_no_memory;
        if (_bx_vertex_list_array_push(components, component)) {
            _bx_free(component);
            return bx_error_no_memory;
        }
        // A separator vertex with a neighbour outside the component stays in
        // the graph; everything else of the component is removed.
        for (vertex_t** m = s; *m; ++m) {
            bool outside = false;
            for (vertex_t** w = (*m)->adjacency; *w && !outside; ++w) outside = (*w)->mark == 0;
            if (outside) (*m)->mark = 3;
        }
        for (size_t i = 0; i < count; ++i) members[i]->mark = members[i]->mark == 3 ? 0 : -1;
    }
    return bx_error_none;
}

bx_error_t lex_m::run(_bx_vertex_list_array* components)
{
    if (n_ == 0) return bx_error_none;
    a_.assign(root_->vertices, root_->vertices + n_);
    position_.resize(n_);
    for (size_t i = 0; i < n_; ++i) position_[index(a_[i])] = i;
    block_size_.assign(n_, 0);
    block_size_[0] = n_;
    source_head_.assign(n_, nullptr);
    source_next_.assign(n_, nullptr);
    in_queue_.assign(n_, 0);
    candidates_.assign(n_, nullptr);
    candidate_count_.assign(n_, 0);
    candidate_capacity_.assign(n_, 16);
    for (size_t i = 0; i < n_; ++i) {
        root_->records[i].mark = 0;
        candidates_[i] = _bx_allocate_array<vertex_t*>(16);
        if (!candidates_[i]) return bx_error_no_memory;
        candidates_[i][0] = nullptr;
    }
    for (size_t k = n_ - 1; k >= 1; --k) number(k);
    return scan(components);
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_find_prime_components(_bx_fragment* root, _bx_vertex_list_array* components) noexcept
{
    bx_error_t result = bx::detail::guard([&]() BX_HOT_TEXT {
        lex_m search(root);
        return search.run(components);
    });
    return result ? _bx_set_error(result) : bx_error_none;
}
