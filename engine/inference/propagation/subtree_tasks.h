// subtree_tasks.h: message passing over separate subtrees side by side.
//
// The walks of collect and distribute pass one message at a time. In most
// trees the large cliques lie on a few paths, where each message is a table
// operation large enough to be split over the worker team, while hundreds
// of small and middling cliques hang off them in subtrees whose messages
// are too small to split, or split at a loss (tables that mostly fit the
// caches, moved between the cores' caches by a split), and so ran one after
// another in the calling thread. Such a subtree
// touches only its own cliques and separators below its root, so the
// subtrees' inner messages run side by side, one subtree per share of the
// team; the calling thread walks the rest of the tree (the spine) and passes
// each subtree root's own message in the walk's order.
//
// Every table sees the same operations in the same order as in the serial
// walk, so the results are the same numbers. What the walk accumulates over
// the whole tree (the normalization constant, a product whose value depends
// on the order of its factors) is recorded per clique by the subtree and
// taken in by the calling thread in the serial walk's order. The error is
// the one the serial walk meets first: a subtree's first failure counts at
// its place in the walk.
#ifndef BX_INFERENCE_PROPAGATION_SUBTREE_TASKS_H
#define BX_INFERENCE_PROPAGATION_SUBTREE_TASKS_H

#include "inference/forest/clique_walk.h"
#include "inference/propagation/propagation.h"

namespace bx::detail {

class subtree_tasks {
public:
    // Plans the subtrees of the walk from `root` over the cliques that
    // `reach(clique, link)` lets it descend to. No subtree (count() 0) where
    // the calling thread has no team to share with, the tree has continuous
    // nodes or utilities, the memory cannot be had, or the subtrees' work
    // together would not be split as one table operation: the serial walk
    // costs less there.
    template <class Reach>
    subtree_tasks(_bx_clique_structure* root, Reach&& reach) noexcept
    {
        if (!worth_planning(root)) return;
        walk_cliques(
            root, nullptr, reach, [this](_bx_clique_structure* c, _bx_neighbor_structure*) { note_entry(c); },
            [this](_bx_clique_structure* c, _bx_neighbor_structure*) { note_exit(c); });
        choose(root);
    }
    ~subtree_tasks();
    subtree_tasks(const subtree_tasks&) = delete;
    subtree_tasks& operator=(const subtree_tasks&) = delete;

    size_t count() const noexcept { return task_count_; }
    bool is_root(const _bx_clique_structure* clique) const noexcept
    {
        return task_count_ && task_of_[clique->index] >= 0;
    }
    // Task i's root and the clique above it; tasks are in the walk's
    // pre-order of their roots.
    _bx_clique_structure* root(size_t i) const noexcept { return tasks_[i].root; }
    _bx_clique_structure* parent(size_t i) const noexcept { return tasks_[i].parent; }
    // Whether task i's root's own message is small enough for a subtree, so
    // that the task may pass it when it reads only what the calling thread's
    // walk no longer changes (the message from the parent in a distribution).
    bool light_root(size_t i) const noexcept { return tasks_[i].light_root; }
    size_t index_of(const _bx_clique_structure* root) const noexcept { return size_t(task_of_[root->index]); }
    // The cliques of task i's subtree below its root, in post-order.
    _bx_clique_structure* const* below(size_t i) const noexcept { return post_ + tasks_[i].first; }
    size_t below_count(size_t i) const noexcept { return tasks_[i].below; }
    // A slot per clique (by index) for what a subtree's walk records.
    double* slots() const noexcept { return slots_; }

    // Runs run(i) for every task marked to run (all when `all`), side by side
    // on the team, the tasks of the most work first; each result is kept as
    // the task's error.
    template <class Run>
    void run(Run&& run, bool all = true) noexcept
    {
        struct job {
            subtree_tasks* tasks;
            Run* run;
            bool all;
        } context{this, &run, all};
        _bx_run_side_by_side(domain_, task_count_, [](void* c, size_t first, size_t count) noexcept {
            const job& j = *static_cast<const job*>(c);
            for (size_t k = first; k < first + count; ++k) {
                const size_t i = j.tasks->heaviest_[k];
                if (j.all || j.tasks->tasks_[i].entered) j.tasks->tasks_[i].error = (*j.run)(i);
            }
        }, &context);
    }
    // Marks task i as reached by the calling thread's walk.
    void enter(size_t i) noexcept { tasks_[i].entered = true; }
    bx_error_t error(size_t i) const noexcept { return tasks_[i].error; }
    // The first error of the tasks the calling thread's walk reached, in
    // the order of the walk, or `otherwise`.
    bx_error_t first_error(bx_error_t otherwise) const noexcept;

private:
    struct task {
        _bx_clique_structure* root;
        _bx_clique_structure* parent;
        size_t first;  // in post_
        size_t below;  // cliques below the root
        bool light_root;
        bool entered;
        bx_error_t error;
    };
    bool worth_planning(_bx_clique_structure* root) noexcept;
    void note_entry(_bx_clique_structure* clique) noexcept;
    void note_exit(_bx_clique_structure* clique) noexcept;
    void choose(_bx_clique_structure* root) noexcept;
    void release() noexcept;

    _bx_domain_structure* domain_ = nullptr;
    size_t threads_ = 1;
    size_t task_count_ = 0;
    // Per clique, by index (the planning walk's figures).
    ptrdiff_t* task_of_ = nullptr;
    size_t* inner_ = nullptr;      // the work of the messages below the clique
    size_t* post_start_ = nullptr; // the post-order position of its subtree's first clique
    size_t* post_at_ = nullptr;    // its own post-order position
    unsigned char* light_ = nullptr; // every message below it small enough for a subtree
    double* slots_ = nullptr;
    // The walk's cliques in pre-order and post-order.
    _bx_clique_structure** pre_ = nullptr;
    _bx_clique_structure** post_ = nullptr;
    size_t pre_count_ = 0, post_count_ = 0;
    task* tasks_ = nullptr;
    size_t* heaviest_ = nullptr;  // the tasks by their work, the most first
};

// Collect with subtrees side by side: first the messages below each task's
// root (the tasks of the plan made with the same `reach`), then the calling
// thread's walk over the rest in post-order. up(c, into) absorbs c into
// c->walk_from (`into` is the link through which the walk reached c);
// around(i, walk) runs task i's walk (in whichever thread takes the task);
// reached(i) runs where the serial walk would have finished the subtree
// below task i's root, before the root's own message.
template <class Reach, class Up, class Around, class Reached>
bx_error_t collect_side_by_side(subtree_tasks& tasks, _bx_clique_structure* root, Reach&& reach, Up&& up,
                                Around&& around, Reached&& reached) noexcept
{
    tasks.run([&](size_t i) -> bx_error_t {
        _bx_clique_structure* top = tasks.root(i);
        return around(i, [&]() -> bx_error_t {
            return walk_cliques(top, tasks.parent(i), reach, no_clique_visit{},
                                [&](_bx_clique_structure* c, _bx_neighbor_structure* into) -> bx_error_t {
                                    return c == top ? bx_error_none : up(c, into);
                                });
        });
    });
    return walk_cliques(
        root, nullptr,
        [&](_bx_clique_structure* c, _bx_neighbor_structure* link) { return !tasks.is_root(c) && reach(c, link); },
        no_clique_visit{}, [&](_bx_clique_structure* c, _bx_neighbor_structure* into) -> bx_error_t {
            if (tasks.is_root(c)) {
                const size_t i = tasks.index_of(c);
                if (bx_error_t result = tasks.error(i)) return _bx_set_error(result);
                reached(i);
            }
            return up(c, into);
        });
}

// Distribute with subtrees side by side: the calling thread's walk over the
// tree down to each task's root in pre-order, then the messages below the
// roots it reached. A root's own message is the task's too when it is too
// small to split: it reads the parent, which the walk has finished. down(c,
// into) absorbs c->walk_from into c (nothing for the walk's start);
// settle() runs between the walk and the tasks, to finish what the walk
// left for its own next step.
template <class Reach, class Down, class Settle>
bx_error_t distribute_side_by_side(subtree_tasks& tasks, _bx_clique_structure* root, Reach&& reach, Down&& down,
                                   Settle&& settle) noexcept
{
    const bx_error_t spine = walk_cliques(
        root, nullptr,
        [&](_bx_clique_structure* c, _bx_neighbor_structure* link) { return !tasks.is_root(c) && reach(c, link); },
        [&](_bx_clique_structure* c, _bx_neighbor_structure* into) -> bx_error_t {
            const bool task_root = tasks.is_root(c);
            if (!task_root || !tasks.light_root(tasks.index_of(c)))
                if (bx_error_t result = down(c, into)) return result;
            if (task_root) tasks.enter(tasks.index_of(c));
            return bx_error_none;
        },
        no_clique_visit{});
    if (const bx_error_t settled = settle()) return _bx_set_error(spine ? spine : settled);
    tasks.run(
        [&](size_t i) -> bx_error_t {
            _bx_clique_structure* top = tasks.root(i);
            _bx_clique_structure* parent = tasks.parent(i);
            const bool own = tasks.light_root(i);
            return walk_cliques(
                top, parent, reach,
                [&](_bx_clique_structure* c, _bx_neighbor_structure* into) -> bx_error_t {
                    if (c != top) return down(c, into);
                    if (!own) return bx_error_none;
                    // The root's own message: the walk reached it through
                    // the parent's link to it.
                    return down(c, link_to(parent, c));
                },
                no_clique_visit{});
        },
        /*all=*/false);
    // A task's subtree comes before every clique that the walk reached after
    // the task's root, so the tasks' first error precedes the walk's.
    return _bx_set_error(tasks.first_error(spine));
}

}  // namespace bx::detail

#endif  // BX_INFERENCE_PROPAGATION_SUBTREE_TASKS_H
