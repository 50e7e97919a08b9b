// workers.cpp: the driver of every table operation, which runs the
// operation's task function once in the calling thread or splits the outer
// loop over POSIX worker threads, and the domain's grain size and
// concurrency level that decide the split.
#include "tables/tables.h"

#include <atomic>
#include <cerrno>
#include <cassert>
#include <pthread.h>
#include <sched.h>

namespace {

// One share of a split operation: the task record for the share's first
// state of the first working entry, and how to move on to the next state.
struct subtask_record {
    _bx_task_record task;        // cursors at the share's first state
    _bx_task_function function;
    size_t state_count;          // states of the first working entry covered
    size_t big_stride;           // the first entry's stride in the big table
    size_t small_stride;         // small-table entries per state of the first entry
    size_t big_cg_width;         // CG numbers per big entry
    size_t small_cg_width;       // CG numbers per small entry
    pthread_t thread;
    int start_result;            // pthread_create's result; 0 = started
    int done;                    // set (release) by the share as its last act
};

// Test hooks (per calling thread): countdowns of successful starts and joins
// before the refusals begin; negative = never refuse.
thread_local long t_start_successes = -1;
thread_local long t_join_successes = -1;
thread_local unsigned long t_threads_started = 0;

bool refuse(long& successes) noexcept
{
    if (successes < 0) return false;
    if (successes == 0) return true;
    --successes;
    return false;
}

// Runs one share: the task function once per covered state, the cursors
// moved on by one state of the first entry between calls.
void run_share(subtask_record* share) noexcept
{
    _bx_task_record task = share->task;
    const size_t b = share->big_stride, s = share->small_stride;
    for (size_t i = 0; i < share->state_count; ++i) {
        share->function(&task);
        if (task.big_probability) task.big_probability += b;
        if (task.big_utility) task.big_utility += b;
        if (task.small_first) task.small_first += s;
        if (task.small_second) task.small_second += s;
        if (task.big_cg) task.big_cg += b * share->big_cg_width;
        if (task.small_cg) task.small_cg += s * share->small_cg_width;
    }
    std::atomic_ref<int>(share->done).store(1, std::memory_order_release);
}

void* worker_main(void* argument) noexcept
{
    run_share(static_cast<subtask_record*>(argument));
    return nullptr;
}

int start_thread(subtask_record* share) noexcept
{
    if (refuse(t_start_successes)) return EAGAIN;
    int result = pthread_create(&share->thread, nullptr, worker_main, share);
    if (result == 0) ++t_threads_started;
    return result;
}

// Waits for a started share. When the join is refused the share may have
// run already, or may still run: it must not run again, so the caller waits
// for its completion mark and lets the thread go.
void finish_thread(subtask_record* share) noexcept
{
    if (!refuse(t_join_successes) && pthread_join(share->thread, nullptr) == 0) return;
    while (!std::atomic_ref<int>(share->done).load(std::memory_order_acquire)) sched_yield();
    pthread_detach(share->thread);  // the thread only returns now; its resources go with it
}

const _bx_table_structure* small_table(const _bx_control_structure* control) noexcept
{
    return control->small_probability ? control->small_probability : control->small_utility;
}

// The number of threads to split on, or 1 to run in the caller.
size_t thread_count(const _bx_control_structure* control, const _bx_map_entry* map, size_t extra_work) noexcept
{
    const size_t level = control->domain->concurrency_level;
    if (level <= 1 || control->kept_count == 0) return 1;
    // Work per state of the first entry: (extra + 1) x the other entries' states.
    size_t work = _bx_size_add(extra_work, 1);
    const size_t entry_count = control->kept_count + control->summed_count;
    for (size_t i = 1; i < entry_count; ++i) work = _bx_size_multiply(map[i].states, work);
    const size_t grain = control->domain->grain_size;
    const size_t chunk = grain / work + (grain % work != 0);
    if (chunk == 0) return map[0].states < level ? map[0].states : level;  // unreachable: grain >= 1
    const size_t t = map[0].states / chunk;
    if (t == 0) return 1;
    return t < level ? t : level;
}

}  // namespace

bx_error_t _bx_do_table_operation(_bx_control_structure* control, _bx_task_function task,
                                  bx_number_t* small_first, double* small_second, size_t scratch_length,
                                  size_t extra_work) noexcept
{
    _bx_table_structure* big = control->big_probability;
    _bx_table_structure* big_utility = control->big_utility;
    _bx_table_structure* small_probability = control->small_probability;
    const size_t base = control->base_offset;
    _bx_map_entry* map = control->discrete_map ? control->discrete_map + control->section_length : nullptr;

    _bx_task_record initial{};
    initial.control = control;
    initial.big_probability = big && big->data ? big->data + base : nullptr;
    initial.small_first = small_first;
    initial.big_utility = big_utility && big_utility->data ? big_utility->data + base : nullptr;
    initial.big_cg = big && big->cg_data ? big->cg_data + base * big->cg_width : nullptr;
    initial.small_second = small_second;
    initial.small_cg = small_probability ? small_probability->cg_data : nullptr;
    initial.map = map;
    initial.kept_count = map ? control->kept_count : 0;
    initial.summed_count = map ? control->summed_count : 0;

    const size_t n = map ? thread_count(control, map, extra_work) : 1;
    if (n <= 1) {
        double* scratch = nullptr;
        if (scratch_length > 0 && !(scratch = _bx_allocate_array<double>(scratch_length)))
            return bx_error_no_memory;
        initial.scratch = scratch;
        task(&initial);
        _bx_free(scratch);
        return _bx_set_error(bx_error_none);
    }

    auto* shares = _bx_allocate_zeroed<subtask_record>(n);
    if (!shares) return bx_error_no_memory;
    double* scratch = nullptr;
    if (scratch_length > 0 && !(scratch = _bx_allocate_array<double>(_bx_size_multiply(n, scratch_length)))) {
        _bx_free(shares);
        return bx_error_no_memory;
    }
    const size_t states = map[0].states;
    const size_t big_stride = map[0].stride;
    const _bx_table_structure* small = small_table(control);
    const size_t small_stride = small->size / states;
    const size_t big_cg_width = big ? big->cg_width : 0;
    const size_t small_cg_width = small_probability ? small_probability->cg_width : 0;

    _bx_task_record cursor = initial;
    cursor.map = map + 1;
    cursor.kept_count = initial.kept_count - 1;
    for (size_t i = 0; i < n; ++i) {
        subtask_record* share = shares + i;
        share->task = cursor;
        share->task.scratch = scratch ? scratch + i * scratch_length : nullptr;
        share->function = task;
        share->state_count = states / n + (i < states % n);
        share->big_stride = big_stride;
        share->small_stride = small_stride;
        share->big_cg_width = big_cg_width;
        share->small_cg_width = small_cg_width;
        const size_t count = share->state_count;
        if (cursor.big_probability) cursor.big_probability += count * big_stride;
        if (cursor.big_utility) cursor.big_utility += count * big_stride;
        if (cursor.big_cg) cursor.big_cg += count * big_stride * big_cg_width;
        if (cursor.small_first) cursor.small_first += count * small_stride;
        if (cursor.small_second) cursor.small_second += count * small_stride;
        if (cursor.small_cg) cursor.small_cg += count * small_stride * small_cg_width;
        share->start_result = start_thread(share);
    }
    // Join in order; a share whose thread never started is run here.
    for (size_t i = 0; i < n; ++i) {
        if (shares[i].start_result != 0)
            run_share(shares + i);
        else
            finish_thread(shares + i);
    }
    _bx_free(scratch);
    _bx_free(shares);
    return _bx_set_error(bx_error_none);
}

namespace bx::detail {

void fail_thread_start_after(long successes) noexcept { t_start_successes = successes; }
void fail_thread_join_after(long successes) noexcept { t_join_successes = successes; }
unsigned long threads_started() noexcept { return t_threads_started; }

}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Public settings

BX_API bx_status_t bx_domain_set_grain_size(bx_domain_t domain, size_t size)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(size != 0, bx_mark_status);  // every thread must have some work
    domain->grain_size = size;
    return _bx_set_error(bx_error_none);
}

BX_API size_t bx_domain_get_grain_size(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_count);
    _bx_error_code = bx_error_none;
    return domain->grain_size;
}

BX_API bx_status_t bx_domain_set_concurrency_level(bx_domain_t domain, size_t level)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(level != 0, bx_mark_status);  // at least the calling thread
    domain->concurrency_level = level;
    return _bx_set_error(bx_error_none);
}

BX_API size_t bx_domain_get_concurrency_level(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_count);
    _bx_error_code = bx_error_none;
    return domain->concurrency_level;
}
