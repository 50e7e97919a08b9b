// subtree_tasks.cpp: the plan of the subtrees whose messages run side by
// side (subtree_tasks.h).
#include "inference/propagation/subtree_tasks.h"

#include <algorithm>

namespace bx::detail {

namespace {

size_t size_of(const _bx_clique_structure* clique) noexcept { return clique->probability_table->size; }

// A message goes into a subtree while its tables are under this many times
// the work that the walk would split. Such a message runs whole in one
// thread beside the other subtrees at less cost than split: its tables
// mostly fit the caches, and a split moves them between the cores' caches,
// which the caller's next serial pass over them then pays for as well.
constexpr size_t subtree_work_factor = 2;

bool too_large_for_a_subtree(const _bx_domain_structure* domain, size_t work) noexcept
{
    return splits_operation(domain, work / subtree_work_factor);
}

}  // namespace

BX_HOT_TEXT
subtree_tasks::~subtree_tasks() { release(); }

BX_HOT_TEXT_CLANG
void subtree_tasks::release() noexcept
{
    _bx_free(task_of_);
    _bx_free(inner_);
    _bx_free(post_start_);
    _bx_free(post_at_);
    _bx_free(light_);
    _bx_free(slots_);
    _bx_free(pre_);
    _bx_free(post_);
    _bx_free(tasks_);
    _bx_free(heaviest_);
    task_of_ = nullptr;
    inner_ = post_start_ = post_at_ = nullptr;
    light_ = nullptr;
    slots_ = nullptr;
    pre_ = post_ = nullptr;
    tasks_ = nullptr;
    heaviest_ = nullptr;
    task_count_ = 0;
}

BX_HOT_TEXT
bool subtree_tasks::worth_planning(_bx_clique_structure* root) noexcept
{
    domain_ = root->domain;
    threads_ = side_by_side_threads(domain_);
    if (threads_ <= 1) return false;
    const _bx_jt_structure* tree = root->junction_tree;
    for (_bx_node_structure* const* node = tree->nodes; *node; ++node)
        if (_bx_is_continuous(*node)) return false;
    // The messages of every link, each over the tables at its two ends: no
    // plan's subtrees hold more work. Where that would not be split as one
    // operation, neither would the plan's, which choose() then drops:
    // nothing is allocated for it (a small network's every walk).
    size_t cliques = 0, top = 0, messages = 0;
    for (_bx_clique_structure* const* clique = tree->cliques; *clique; ++clique) {
        if ((*clique)->utility_table) return false;
        ++cliques;
        top = std::max(top, (*clique)->index);
        for (const _bx_neighbor_structure* link = (*clique)->neighbors; link; link = link->next)
            messages = _bx_size_add(messages, size_of(*clique));
    }
    if (cliques < 3 || !splits_operation(domain_, messages)) return false;
    // The arrays are the plan's own: when they cannot be had the walk runs
    // serially, and the pending code is the caller's as before.
    const int code = _bx_error_code;
    const size_t slots = top + 1;
    task_of_ = _bx_allocate_array<ptrdiff_t>(slots);
    inner_ = _bx_allocate_array<size_t>(slots);
    post_start_ = _bx_allocate_array<size_t>(slots);
    post_at_ = _bx_allocate_array<size_t>(slots);
    light_ = _bx_allocate_array<unsigned char>(slots);
    slots_ = _bx_allocate_array<double>(slots);
    pre_ = _bx_allocate_array<_bx_clique_structure*>(cliques);
    post_ = _bx_allocate_array<_bx_clique_structure*>(cliques);
    tasks_ = _bx_allocate_array<task>(cliques);
    heaviest_ = _bx_allocate_array<size_t>(cliques);
    if (!task_of_ || !inner_ || !post_start_ || !post_at_ || !light_ || !slots_ || !pre_ || !post_ || !tasks_ ||
        !heaviest_) {
        release();
        _bx_error_code = code;
        return false;
    }
    std::fill_n(task_of_, slots, ptrdiff_t{-1});
    return true;
}

void subtree_tasks::note_entry(_bx_clique_structure* clique) noexcept
{
    const size_t k = clique->index;
    task_of_[k] = -1;
    inner_[k] = 0;
    light_[k] = 1;
    post_start_[k] = post_count_;
    pre_[pre_count_++] = clique;
}

void subtree_tasks::note_exit(_bx_clique_structure* clique) noexcept
{
    const size_t k = clique->index;
    post_at_[k] = post_count_;
    post_[post_count_++] = clique;
    _bx_clique_structure* parent = clique->walk_from;
    if (!parent) return;
    // The message between the clique and its parent visits each table once
    // (a marginalization of one, a multiplication into the other).
    const size_t own = size_of(clique), above = size_of(parent);
    const size_t p = parent->index;
    inner_[p] = _bx_size_add(inner_[p], _bx_size_add(_bx_size_add(own, above), inner_[k]));
    if (!light_[k] || too_large_for_a_subtree(domain_, own) || too_large_for_a_subtree(domain_, above))
        light_[p] = 0;
}

// A subtree is a task when every message within it is small enough for a
// subtree, something lies below its root, and its work is at most an even
// part of all such work for each thread; a larger one leaves its root to the
// calling thread's walk and its own subtrees are taken instead, so that no
// one subtree holds the others up.
void subtree_tasks::choose(_bx_clique_structure* root) noexcept
{
    auto candidate = [&](const _bx_clique_structure* c) { return light_[c->index] && inner_[c->index] > 0; };
    size_t total = 0;
    for (size_t i = 1; i < pre_count_; ++i) {
        const _bx_clique_structure* c = pre_[i];
        const _bx_clique_structure* parent = c->walk_from;
        if (candidate(c) && (parent == root || !light_[parent->index])) total = _bx_size_add(total, inner_[c->index]);
    }
    const size_t cap = std::max<size_t>(total / threads_, 1);
    constexpr ptrdiff_t spine = -1, inside = -2;
    size_t work = 0;
    for (size_t i = 1; i < pre_count_; ++i) {
        _bx_clique_structure* c = pre_[i];
        _bx_clique_structure* parent = c->walk_from;
        if (task_of_[parent->index] != spine) {
            task_of_[c->index] = inside;
            continue;
        }
        if (!candidate(c) || inner_[c->index] > cap) continue;
        const size_t k = c->index;
        task_of_[k] = ptrdiff_t(task_count_);
        const bool light_root =
            !too_large_for_a_subtree(domain_, size_of(c)) && !too_large_for_a_subtree(domain_, size_of(parent));
        tasks_[task_count_++] =
            task{c, parent, post_start_[k], post_at_[k] - post_start_[k], light_root, false, bx_error_none};
        work = _bx_size_add(work, inner_[k]);
    }
    // Too little to share: the team's wake-up would cost what it saves.
    if (task_count_ < 2 || !splits_operation(domain_, work)) {
        release();
        return;
    }
    // The team takes the heaviest tasks first, so that no thread starts a
    // heavy one when the others are nearly done.
    for (size_t i = 0; i < task_count_; ++i) heaviest_[i] = i;
    std::sort(heaviest_, heaviest_ + task_count_, [this](size_t a, size_t b) {
        const size_t work_a = inner_[tasks_[a].root->index], work_b = inner_[tasks_[b].root->index];
        return work_a != work_b ? work_a > work_b : a < b;
    });
}

bx_error_t subtree_tasks::first_error(bx_error_t otherwise) const noexcept
{
    for (size_t i = 0; i < task_count_; ++i)
        if (tasks_[i].entered && tasks_[i].error) return tasks_[i].error;
    return otherwise;
}

}  // namespace bx::detail
