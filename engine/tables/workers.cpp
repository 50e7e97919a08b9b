// workers.cpp: the driver of every table operation, which runs the
// operation's task function once in the calling thread or shares the outer
// loops out over a team of POSIX worker threads and the caller, the team
// that a worker scope keeps alive between the operations of one public
// call and that the calling thread keeps, its threads asleep, for its next
// calls, the driver of element-wise work over a range (fills and copies of
// big tables) on the same team, and the domain's grain size and concurrency
// level that decide the split.
#include "tables/tables.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <type_traits>
#include <climits>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// At most this many entries are split; their configurations are the pieces
// that the shares divide between them.
constexpr size_t max_split_entries = 8;
// Enough pieces per thread for the shares to come out even, and enough work
// per piece for the task's own set-up not to count.
constexpr size_t pieces_per_thread = 8;
constexpr size_t min_piece_work = 1024;
// The least a share of a range operation touches: a few page faults or
// tens of microseconds of loads and stores, against a few microseconds to
// wake the team.
constexpr size_t min_range_share_bytes = size_t{256} << 10;
// Range operations do little per byte (quotients, copies, sums, fills), so
// their work is the memory they touch: one unit of a table operation's work
// per this many bytes. With the default grain a thread shares one when it
// has about a megabyte to touch, a hundred microseconds of loads and stores:
// a thread woken for it arrives (tens of microseconds on a virtual machine)
// with most of its part still to do.
constexpr size_t range_bytes_per_work = 4;
// The most worker threads one team starts; a higher concurrency level makes
// more shares, which the team's threads take in turn.
constexpr size_t max_team_workers = 63;
// The most shares of one operation, and the most working entries an
// operation may have to be split (more, of one state each, run in the caller).
constexpr size_t max_shares = 1024;
constexpr size_t max_plan_entries = 128;
// Shares per thread of the team: small enough that a share held by a thread
// that the system has descheduled, or by one that started late, holds back
// little of the operation while the others take the rest, and that the
// caller's wait for the last share is short.
constexpr size_t shares_per_thread = 8;
// How long a thread of the team spins on the next operation, or the caller
// on the last shares, before it sleeps: about what a futex wake-up costs the
// waker and the woken thread, which the spin saves when the wait is shorter,
// and no more than that when it is longer. Most gaps between the operations
// of a compilation or a propagation (the serial work on separators) are
// shorter.
constexpr std::chrono::nanoseconds spin_limit{50'000};
// Threads of the team that spin on the next operation at a time; the others
// sleep at once. One is enough to start the next operation at once beside
// the caller, and the spinning costs a core's time per spinner.
constexpr uint32_t max_spinners = 1;
// The work, in grains (the domain's grain size), that each thread sharing an
// operation must have: a woken or new thread takes tens of microseconds to
// arrive and the wake-up costs the caller a system call, and a thread that
// shares an operation works more slowly than one that has it alone (its part
// of the tables was last written on other cores), so that with less work per
// thread the team spends more processor time than it saves wall time. An
// operation takes one thread per this many grains, the caller among them:
// one under twice as many runs whole in the caller. With the default grain,
// 260,000 entries visited per thread.
constexpr size_t grains_per_thread = 26;
// A spinning thread reads the clock every spin_check_rounds pauses. When the
// clock moved by more than descheduled_after between two reads, the system
// ran something else on the core meanwhile: the core is wanted, so the
// thread sleeps at once, and no thread of the team spins for the next
// quiet_operations operations. Spinning there would take the core from the
// thread that holds the last share (or from the other program), and a
// thread that has used its time spinning is the first to be descheduled
// while it holds a share. A program that wants the core takes it for a
// scheduler slice (most of a millisecond and more); shorter gaps are the
// system's or a hypervisor's own work (interrupts, a virtual machine's exits
// to its host, tens of microseconds each and many a second), after which
// the core is the thread's again: taking those for a wanted core turned
// spinning off for most operations on a quiet virtual machine.
constexpr unsigned spin_check_rounds = 32;
constexpr std::chrono::nanoseconds descheduled_after{200'000};
constexpr uint32_t quiet_operations = 64;
// How long the threads of a kept team sleep without an operation, once the
// calling thread's worker scope has ended, before the team closes itself
// and its threads end. Starting and ending three threads costs the calling
// thread half a millisecond and the threads a millisecond of processor time
// between them (fresh stacks and caches), much of a propagation of a
// middling network; the sleeping threads cost nothing but their memory,
// which goes when the calling thread makes no split call for this long.
constexpr long default_team_linger_ms = 1000;
std::atomic<long> team_linger_ms{default_team_linger_ms};

// Sleeping and waking on a 32-bit word. The team's own spinning comes first
// and is bounded, so the wait goes to the kernel at once, and a wake-up
// names how many sleepers it wants.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

inline void sleep_while(std::atomic<uint32_t>& word, uint32_t value) noexcept
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

// The same for at most `ms` milliseconds; false when the time ran out.
inline bool sleep_while_for(std::atomic<uint32_t>& word, uint32_t value, long ms) noexcept
{
    const timespec timeout{ms / 1000, (ms % 1000) * 1'000'000};
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, &timeout, nullptr, 0) ==
               0 ||
           errno != ETIMEDOUT;
}

inline void wake(std::atomic<uint32_t>& word, int count) noexcept
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    sched_yield();
#endif
}

// Figures of the split operations for the benchmarks, kept only in a build
// with BX_WORKER_STATS (the clock reads cost a little on every operation).
#if defined(BX_WORKER_STATS)
constexpr bool keep_statistics = true;
#else
constexpr bool keep_statistics = false;
#endif

thread_local bx::detail::worker_statistics t_statistics{};
// Spins stopped because the thread was descheduled (any thread; read at the
// end of a team, roughly).
std::atomic<unsigned long> spin_stops_total{0};

inline uint64_t now_ns() noexcept
{
    if constexpr (!keep_statistics) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

[[maybe_unused]] inline double ms(uint64_t ns) noexcept { return double(ns) / 1e6; }

// The entries an operation is split on, outermost first, with the cursor
// moves of one state of each.
struct split_plan {
    size_t entry_count = 0;
    size_t states[max_split_entries];
    size_t big_strides[max_split_entries];
    size_t small_strides[max_split_entries];  // 0 for a summed entry
    size_t factor_strides[max_split_entries][_bx_max_factors];  // in a fused product's factors
    size_t piece_count = 1;                   // configurations of the split entries
};

struct operation_record;
using share_function = void (*)(const operation_record& op, size_t share) noexcept;

// One split operation: the task, the cursors at the first piece, the map of
// the entries left to the task, and the shares' pieces and scratch; or a
// range operation, whose shares are even slices of the range.
struct operation_record {
    share_function run;
    _bx_task_function function;
    _bx_task_record task;  // map, kept and summed counts: the entries left
    split_plan plan;
    size_t share_count;
    size_t threads;  // the most threads that take shares, the caller among them
    size_t work;     // the work estimate of the whole operation
    size_t big_cg_width, small_cg_width;
    double* scratch;
    size_t scratch_length;
    // A range operation: the function over slices of [0, range_length).
    _bx_range_function range_function;
    void* range_context;
    size_t range_length;
    // The shares come heaviest first (side-by-side work): they form one
    // block that every thread takes from the front, so that each takes the
    // heaviest share left, and the light ones even out the threads' finish.
    bool in_turn;
};

// The entries [first, first + count) of share i of n even slices of length entries.
inline void slice(size_t length, size_t n, size_t i, size_t& first, size_t& count) noexcept
{
    const size_t base = length / n, extra = length % n;
    first = i * base + (i < extra ? i : extra);
    count = base + (i < extra);
}

// Runs share i: the task once per piece of the share's contiguous range of
// pieces, the split entries walked as an odometer (last entry fastest) and
// every cursor moved to the piece's position.
void run_share(const operation_record& op, size_t i) noexcept
{
    const split_plan& plan = op.plan;
    size_t first, count;
    slice(plan.piece_count, op.share_count, i, first, count);
    size_t counter[max_split_entries];
    for (size_t rest = first, l = plan.entry_count; l-- > 0;) {
        counter[l] = rest % plan.states[l];
        rest /= plan.states[l];
    }
    _bx_task_record task = op.task;
    task.scratch = op.scratch ? op.scratch + i * op.scratch_length : nullptr;
    for (size_t piece = 0; piece < count; ++piece) {
        size_t big = 0, small = 0, factor[_bx_max_factors] = {};
        for (size_t l = 0; l < plan.entry_count; ++l) {
            big += counter[l] * plan.big_strides[l];
            small += counter[l] * plan.small_strides[l];
            for (size_t f = 0; f < _bx_max_factors; ++f) factor[f] += counter[l] * plan.factor_strides[l][f];
        }
        if (op.task.big_probability) task.big_probability = op.task.big_probability + big;
        if (op.task.big_utility) task.big_utility = op.task.big_utility + big;
        if (op.task.big_cg) task.big_cg = op.task.big_cg + big * op.big_cg_width;
        if (op.task.small_first) task.small_first = op.task.small_first + small;
        if (op.task.small_second) task.small_second = op.task.small_second + small;
        if (op.task.small_cg) task.small_cg = op.task.small_cg + small * op.small_cg_width;
        for (size_t f = 0; f < _bx_max_factors; ++f)
            if (op.task.factors[f]) task.factors[f] = op.task.factors[f] + factor[f];
        op.function(&task);
        for (size_t l = plan.entry_count; l-- > 0;) {
            if (++counter[l] < plan.states[l]) break;
            counter[l] = 0;
        }
    }
}

// Runs the range function over share i's slice of the range.
void run_range_share(const operation_record& op, size_t i) noexcept
{
    size_t first, count;
    slice(op.range_length, op.share_count, i, first, count);
    op.range_function(op.range_context, first, count);
}

// Test hooks (per calling thread): countdowns of successful starts and joins
// before the refusals begin; negative = never refuse.
thread_local long t_start_successes = -1;
thread_local long t_join_successes = -1;
thread_local unsigned long t_shares_split = 0;
thread_local unsigned long t_workers_started = 0;
thread_local unsigned long t_side_by_side_pieces = 0;

// Set while the thread runs a share of any operation: an operation that the
// share starts runs whole in this thread (the team is busy with the share's
// own operation).
thread_local bool t_in_share = false;

// The scratch buffer of a team thread's share of side-by-side work on a
// domain; the domain's buffer serves every other operation (the calling
// thread's shares among them). A team thread keeps its buffer from share to
// share until it ends, so that it is allocated and faulted in once.
struct thread_scratch {
    const _bx_domain_structure* domain = nullptr;
    void* data = nullptr;
    size_t size = 0;
};
thread_local thread_scratch t_scratch;
thread_local bool t_team_thread = false;
thread_local thread_scratch t_kept_scratch;

bool refuse(long& successes) noexcept
{
    if (successes < 0) return false;
    if (successes == 0) return true;
    --successes;
    return false;
}

struct worker_team;

struct worker_slot {
    worker_team* team;
    pthread_t thread;
    uint32_t first_generation;  // the generation current when it was started
    std::atomic<int> done;      // set (release) as the thread's last act
    // Statistics, added to by the thread, taken by the caller when the team
    // is parked or stopped.
    std::atomic<uint64_t> spin_ns, share_ns, sleeps, shares;
};

// A team is in use by a worker scope of its calling thread (or by one
// operation outside a scope), parked between the calling thread's scopes,
// or closed by one of its threads after sleeping parked for the linger.
// The calling thread takes a parked team back into use, and a thread of the
// team closes it, each by one compare-and-swap from parked, so that only
// one of them succeeds.
enum team_state : uint32_t { team_in_use, team_parked, team_closed };

// The claim word of one block of an operation's shares: the generation, the
// end and the next share of the block's range of shares. Its owner takes
// shares from the front, other threads from the back, each by one
// compare-and-swap while the word still names the operation's generation.
struct alignas(_bx_cache_line_bytes) share_block {
    std::atomic<uint64_t> word{0};
};

inline uint64_t block_word(uint32_t generation, uint32_t next, uint32_t end) noexcept
{
    return uint64_t{generation} << 32 | uint64_t{end} << 16 | next;
}

// The threads of a team and the operation they share. An operation is a
// generation: the caller publishes the operation, opens the claim words of
// its blocks and raises the generation. The shares are cut into one block
// of neighbouring shares per thread (the caller's first), and every thread
// takes the shares of its own block first, then the rest of the others'
// from their ends: an operation split the same way as the one before it
// gives each thread the same part of the table again, still in its cache,
// and a thread that is late or descheduled leaves its block to the others.
// Shares that come heaviest first are one block instead, taken in turn from
// its front. Each share runs once whichever thread takes it.
struct worker_team {
    _bx_domain_structure* domain = nullptr;
    size_t worker_count = 0;
    worker_slot slots[max_team_workers];
    std::atomic<const operation_record*> operation{nullptr};
    share_block blocks[max_team_workers + 1];
    std::atomic<uint32_t> block_count{0};  // blocks of the published operation
    std::atomic<bool> in_turn{false};      // its block taken from the front by all
    std::atomic<uint32_t> share_count{0};  // shares of the published operation
    std::atomic<uint32_t> generation{0};   // raised per operation and at the stop
    std::atomic<uint32_t> done_shares{0};
    std::atomic<uint32_t> sleepers{0};     // team threads waiting on the generation
    std::atomic<uint32_t> spinners{0};     // team threads spinning on it
    std::atomic<uint32_t> caller_waiting{0};
    std::atomic<bool> stopping{false};
    // Spinning is off until the generation reaches this one.
    std::atomic<uint32_t> spin_again{0};
    std::atomic<uint32_t> state{team_in_use};
    worker_team* kept_next = nullptr;  // the list of kept teams
    worker_team* kept_previous = nullptr;
    // The most threads the team starts: one less than the cores the caller
    // may run on.
    size_t worker_room = max_team_workers;
    uint64_t last_end_ns = 0;  // statistics: the end of the last operation
};

static_assert(max_shares < (size_t{1} << 16), "a share index fits in 16 bits of a block's word");

// Spins until ready() holds, for at most spin_limit, and not at all while the
// team's spinning is off; whether ready() held. A thread that finds it was
// descheduled while it spun stops, and turns the team's spinning off.
template <class Ready>
bool spin_until(worker_team* team, Ready ready) noexcept
{
    using clock = std::chrono::steady_clock;
    const uint32_t g = team->generation.load(std::memory_order_relaxed);
    if (static_cast<int32_t>(team->spin_again.load(std::memory_order_relaxed) - g) > 0) return ready();
    const clock::time_point start = clock::now();
    for (clock::time_point last = start;;) {
        for (unsigned round = 0; round < spin_check_rounds; ++round) {
            if (ready()) return true;
            cpu_relax();
        }
        const clock::time_point now = clock::now();
        if (now - last > descheduled_after) {
            team->spin_again.store(g + quiet_operations, std::memory_order_relaxed);
            if constexpr (keep_statistics) spin_stops_total.fetch_add(1, std::memory_order_relaxed);
            return ready();
        }
        if (now - start > spin_limit) return ready();
        last = now;
    }
}

// Takes and runs shares of generation g until none is left: those of the
// thread's own block (home; the caller's is 0) from the front, then those
// left in the other blocks from their ends; or, where the shares come
// heaviest first, those of the one block from its front. The number it ran.
unsigned take_shares(worker_team* team, uint32_t g, size_t home) noexcept
{
    unsigned taken = 0;
    const size_t block_count = team->block_count.load(std::memory_order_acquire);
    const bool in_turn = team->in_turn.load(std::memory_order_acquire);
    if (block_count == 0) return 0;
    for (size_t step = 0; step < block_count; ++step) {
        const bool own = in_turn || (step == 0 && home < block_count);
        std::atomic<uint64_t>& claim = team->blocks[(home + step) % block_count].word;
        for (uint64_t word = claim.load(std::memory_order_acquire);;) {
            // A word of another generation: the operation is over, or a later
            // one has begun (this thread's view of it is stale).
            if (static_cast<uint32_t>(word >> 32) != g) return taken;
            const uint32_t next = static_cast<uint32_t>(word & 0xffff), end = static_cast<uint32_t>(word >> 16 & 0xffff);
            if (next >= end) break;
            const uint32_t share = own ? next : end - 1;
            const uint64_t claimed = own ? block_word(g, next + 1, end) : block_word(g, next, end - 1);
            if (!claim.compare_exchange_weak(word, claimed, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            // The word held generation g with this share free, so the
            // operation cannot end (nor the next be published) before this
            // share is done: the operation record and its share count are
            // those of generation g.
            const uint32_t share_count = team->share_count.load(std::memory_order_acquire);
            const operation_record& op = *team->operation.load(std::memory_order_acquire);
            const bool nested = t_in_share;
            t_in_share = true;
            op.run(op, share);
            t_in_share = nested;
            ++taken;
            const uint32_t finished = team->done_shares.fetch_add(1, std::memory_order_seq_cst) + 1;
            if (finished == share_count && team->caller_waiting.load(std::memory_order_seq_cst))
                wake(team->done_shares, 1);
            word = claim.load(std::memory_order_acquire);
        }
    }
    return taken;
}

void* worker_main(void* argument) noexcept
{
    worker_slot* slot = static_cast<worker_slot*>(argument);
    worker_team* team = slot->team;
    t_team_thread = true;
    uint32_t seen = slot->first_generation;
    const size_t home = static_cast<size_t>(slot - team->slots) + 1;  // block 0 is the caller's
    for (;;) {
        uint64_t wait_start = now_ns();
        uint32_t g = team->generation.load(std::memory_order_acquire);
        if (g == seen) {
            if (team->spinners.fetch_add(1, std::memory_order_relaxed) < max_spinners)
                spin_until(team, [&] { return (g = team->generation.load(std::memory_order_acquire)) != seen; });
            team->spinners.fetch_sub(1, std::memory_order_relaxed);
            if constexpr (keep_statistics) slot->spin_ns.fetch_add(now_ns() - wait_start, std::memory_order_relaxed);
        }
        while (g == seen) {
            if constexpr (keep_statistics) slot->sleeps.fetch_add(1, std::memory_order_relaxed);
            team->sleepers.fetch_add(1, std::memory_order_seq_cst);
            const bool woken =
                sleep_while_for(team->generation, seen, team_linger_ms.load(std::memory_order_relaxed));
            team->sleepers.fetch_sub(1, std::memory_order_seq_cst);
            g = team->generation.load(std::memory_order_acquire);
            // Slept the linger through with the team parked: close it. No
            // operation comes any more (the calling thread no longer takes
            // the team), and the raised generation ends every thread's wait.
            uint32_t parked = team_parked;
            if (!woken && g == seen &&
                team->state.compare_exchange_strong(parked, team_closed, std::memory_order_acq_rel)) {
                team->stopping.store(true, std::memory_order_release);
                team->generation.fetch_add(1, std::memory_order_seq_cst);
                wake(team->generation, INT_MAX);
                g = team->generation.load(std::memory_order_acquire);
            }
        }
        if (team->stopping.load(std::memory_order_acquire)) break;
        seen = g;
        const uint64_t arrived = now_ns();
        const unsigned taken = take_shares(team, g, home);
        if constexpr (keep_statistics) {
            slot->shares.fetch_add(taken, std::memory_order_relaxed);
            if (taken) slot->share_ns.fetch_add(now_ns() - arrived, std::memory_order_relaxed);
        }
    }
    _bx_free(t_kept_scratch.data);
    t_kept_scratch = thread_scratch{};
    slot->done.store(1, std::memory_order_release);
    return nullptr;
}

// Starts threads until the team has `wanted` of them (at most the team's
// room); a refused start leaves the team smaller for this operation.
void grow_team(worker_team* team, size_t wanted) noexcept
{
    if (wanted > team->worker_room) wanted = team->worker_room;
    while (team->worker_count < wanted) {
        worker_slot* slot = team->slots + team->worker_count;
        slot->team = team;
        slot->first_generation = team->generation.load(std::memory_order_relaxed);
        slot->done.store(0, std::memory_order_relaxed);
        slot->spin_ns.store(0, std::memory_order_relaxed);
        slot->share_ns.store(0, std::memory_order_relaxed);
        slot->sleeps.store(0, std::memory_order_relaxed);
        slot->shares.store(0, std::memory_order_relaxed);
        if (refuse(t_start_successes) || pthread_create(&slot->thread, nullptr, worker_main, slot) != 0) return;
        ++t_workers_started;
        ++team->worker_count;
    }
}

// Adds the team threads' figures so far to the calling thread's statistics.
void take_statistics(worker_team* team) noexcept
{
    if constexpr (keep_statistics)
        for (size_t i = 0; i < team->worker_count; ++i) {
            worker_slot& slot = team->slots[i];
            t_statistics.worker_spin_ms += ms(slot.spin_ns.exchange(0, std::memory_order_relaxed));
            t_statistics.worker_share_ms += ms(slot.share_ns.exchange(0, std::memory_order_relaxed));
            t_statistics.worker_sleeps += slot.sleeps.exchange(0, std::memory_order_relaxed);
            t_statistics.worker_shares += slot.shares.exchange(0, std::memory_order_relaxed);
        }
}

// Stops and joins the threads of a team in use. A thread whose join fails
// is waited for until it has left its loop (it takes no share after the
// stop), then detached so that its resources go when it returns.
void stop_team(worker_team* team) noexcept
{
    if (team->worker_count == 0) return;
    team->stopping.store(true, std::memory_order_release);
    team->generation.fetch_add(1, std::memory_order_seq_cst);
    wake(team->generation, INT_MAX);
    for (size_t i = 0; i < team->worker_count; ++i) {
        worker_slot* slot = team->slots + i;
        if (!refuse(t_join_successes) && pthread_join(slot->thread, nullptr) == 0) continue;
        while (!slot->done.load(std::memory_order_acquire)) sched_yield();
        pthread_detach(slot->thread);
    }
    take_statistics(team);
    team->worker_count = 0;
}

// Runs every share of an operation on the team and the caller, and returns
// when all are done. The caller spins on the last shares before it sleeps
// only when asked to: threads started for this operation alone are still
// waking up, and a spinning caller would take their processor.
void run_on_team(worker_team* team, const operation_record& op, bool spin) noexcept
{
    const uint64_t start = now_ns();
    if constexpr (keep_statistics)
        if (team->last_end_ns) {
            const uint64_t gap = start - team->last_end_ns;
            t_statistics.gap_ms += ms(gap);
            ++t_statistics.gaps[gap < 10000 ? 0 : gap < 50000 ? 1 : gap < 200000 ? 2 : gap < 1000000 ? 3 : 4];
        }
    grow_team(team, op.threads - 1);
    const uint32_t g = team->generation.load(std::memory_order_relaxed) + 1;
    // One block per thread that may take shares (the caller and the team's
    // threads, at most the operation's threads), or one for them all.
    const size_t thread_count = std::min(op.threads, team->worker_count + 1);
    const size_t block_count = op.in_turn ? 1 : thread_count;
    team->done_shares.store(0, std::memory_order_relaxed);
    team->share_count.store(static_cast<uint32_t>(op.share_count), std::memory_order_relaxed);
    team->operation.store(&op, std::memory_order_release);
    team->block_count.store(static_cast<uint32_t>(block_count), std::memory_order_release);
    team->in_turn.store(op.in_turn, std::memory_order_release);
    for (size_t b = 0; b < block_count; ++b) {
        size_t first, count;
        slice(op.share_count, block_count, b, first, count);
        team->blocks[b].word.store(block_word(g, static_cast<uint32_t>(first), static_cast<uint32_t>(first + count)),
                                   std::memory_order_seq_cst);
    }
    team->generation.store(g, std::memory_order_seq_cst);
    // Sleeping threads are woken only as many as the operation may take,
    // less the one that may be spinning: the others would wake to find
    // nothing left. (A spinner that falls asleep meanwhile finds the new
    // generation at once.)
    if (team->sleepers.load(std::memory_order_seq_cst) > 0) {
        const size_t spinning = team->spinners.load(std::memory_order_seq_cst);
        if (thread_count - 1 > spinning) {
            wake(team->generation, static_cast<int>(thread_count - 1 - spinning));
            if constexpr (keep_statistics) ++t_statistics.wakes;
        }
    }
    const unsigned taken = take_shares(team, g, 0);
    const uint64_t own_end = now_ns();
    const uint32_t share_count = static_cast<uint32_t>(op.share_count);
    if (spin)
        spin_until(team, [&] { return team->done_shares.load(std::memory_order_acquire) >= share_count; });
    for (;;) {
        uint32_t finished = team->done_shares.load(std::memory_order_acquire);
        if (finished >= share_count) break;
        team->caller_waiting.store(1, std::memory_order_seq_cst);
        if constexpr (keep_statistics) ++t_statistics.caller_sleeps;
        finished = team->done_shares.load(std::memory_order_seq_cst);
        if (finished < share_count) sleep_while(team->done_shares, finished);
        team->caller_waiting.store(0, std::memory_order_seq_cst);
    }
    t_shares_split += op.share_count;
    if constexpr (keep_statistics) {
        const uint64_t end = now_ns();
        ++t_statistics.operations;
        t_statistics.shares += op.share_count;
        t_statistics.caller_shares += taken;
        t_statistics.operation_ms += ms(end - start);
        t_statistics.tail_ms += ms(end - own_end);
        if (end - own_end > 100000) ++t_statistics.long_tails;
        team->last_end_ns = end;
    }
}

// The most threads of a team for the calling thread: one less than the
// cores it may run on, since more would only take turns on them.
size_t worker_room() noexcept
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        const size_t count = static_cast<size_t>(CPU_COUNT(&cores));
        if (count >= 1 && count - 1 < max_team_workers) return count - 1;
    }
    return max_team_workers;
}

// A new team record, in use, with room for `room` threads.
worker_team* new_team(size_t room) noexcept
{
    void* block = _bx_allocate(sizeof(worker_team));
    if (!block) return nullptr;
    worker_team* team = new (block) worker_team();
    team->worker_room = room;
    return team;
}

void delete_team(worker_team* team) noexcept
{
    team->~worker_team();
    _bx_free(team);
}

// Kept teams. A calling thread keeps its team, parked between its worker
// scopes, in a thread-specific value whose destructor ends the team when
// the thread ends (a thread-specific value, unlike a C++ thread_local with
// a destructor, does not hold the library in the process after dlclose).
// Every kept team is also in one list, which the library's end (dlclose, or
// the end of the process) goes through to stop the threads of the teams
// parked then: no thread of a team is left asleep in code that is unloaded.
// A team that closed itself has threads that have ended or are ending; it
// is joined and freed by whoever takes it next. Fork: the child has only
// the thread that forked, so it forgets every team (their records stay).
pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
worker_team* kept_first = nullptr;  // the list, under kept_lock
pthread_key_t kept_key;
std::atomic<bool> kept_key_made{false};
thread_local worker_team* t_kept_team = nullptr;

void link_team(worker_team* team) noexcept
{
    pthread_mutex_lock(&kept_lock);
    team->kept_next = kept_first;
    if (kept_first) kept_first->kept_previous = team;
    kept_first = team;
    pthread_mutex_unlock(&kept_lock);
}

void unlink_team(worker_team* team) noexcept
{
    pthread_mutex_lock(&kept_lock);
    if (team->kept_previous) team->kept_previous->kept_next = team->kept_next;
    else if (kept_first == team) kept_first = team->kept_next;
    if (team->kept_next) team->kept_next->kept_previous = team->kept_previous;
    team->kept_previous = team->kept_next = nullptr;
    pthread_mutex_unlock(&kept_lock);
}

// Ends the calling thread's kept team: out of the list, its threads stopped
// and joined (they have left already if it closed itself), the record freed.
void end_kept(worker_team* team) noexcept
{
    unlink_team(team);
    stop_team(team);
    delete_team(team);
}

void end_team_at_thread_end(void* team) noexcept
{
    t_kept_team = nullptr;
    end_kept(static_cast<worker_team*>(team));
}

// Ends the calling thread's kept team now, if it has one.
void end_own_team() noexcept
{
    worker_team* team = t_kept_team;
    if (!team) return;
    t_kept_team = nullptr;
    if (kept_key_made.load(std::memory_order_acquire)) pthread_setspecific(kept_key, nullptr);
    end_kept(team);
}

void forget_teams_after_fork() noexcept
{
    pthread_mutex_unlock(&kept_lock);  // locked by the forking thread before the fork
    kept_first = nullptr;
    t_kept_team = nullptr;
    if (kept_key_made.load(std::memory_order_relaxed)) pthread_setspecific(kept_key, nullptr);
}

void make_kept_key() noexcept
{
    if (pthread_key_create(&kept_key, [](void* team) noexcept { end_team_at_thread_end(team); }) != 0) return;
    pthread_atfork([]() noexcept { pthread_mutex_lock(&kept_lock); },
                   []() noexcept { pthread_mutex_unlock(&kept_lock); }, []() noexcept { forget_teams_after_fork(); });
    kept_key_made.store(true, std::memory_order_release);
}

// At the library's end: the threads of every parked team (and of every team
// that closed itself) are stopped and joined. The records stay in the list,
// closed and empty; a calling thread that still holds one ends it as a team
// that closed itself. No team is kept after this.
struct kept_teams_end {
    BX_HOT_TEXT
    ~kept_teams_end()
    {
        if (!kept_key_made.exchange(false)) return;
        pthread_mutex_lock(&kept_lock);
        for (worker_team* team = kept_first; team; team = team->kept_next) {
            uint32_t state = team_parked;
            if (team->state.compare_exchange_strong(state, team_in_use, std::memory_order_acq_rel) ||
                state == team_closed) {
                stop_team(team);
                team->state.store(team_closed, std::memory_order_release);
            }
        }
        pthread_mutex_unlock(&kept_lock);
        pthread_key_delete(kept_key);
    }
} kept_teams_ending;

// The team of the calling thread's open worker scope, taken into use at its
// first split operation, and the scope's domain.
thread_local _bx_domain_structure* t_scope_domain = nullptr;
thread_local worker_team* t_scope_team = nullptr;

// The calling thread's kept team, taken into use; a new one where it has
// none, where its team closed itself, or where the thread may now run on
// another number of cores than the team was made for. The new team is kept
// when it can be (else the scope's end stops it). Null when no record can
// be had.
worker_team* take_team() noexcept
{
    const size_t room = worker_room();
    if (worker_team* team = t_kept_team) {
        uint32_t parked = team_parked;
        const bool taken = team->state.compare_exchange_strong(parked, team_in_use, std::memory_order_acq_rel);
        if (taken && team->worker_room == room) return team;
        end_own_team();
    }
    worker_team* team = new_team(room);
    if (!team) return nullptr;
    static pthread_once_t key_once = PTHREAD_ONCE_INIT;
    pthread_once(&key_once, [] { make_kept_key(); });
    if (kept_key_made.load(std::memory_order_acquire) && pthread_setspecific(kept_key, team) == 0) {
        link_team(team);
        t_kept_team = team;
    }
    return team;
}

// The threads that may take the shares of an operation of the given work on
// the domain: the concurrency level, but in a worker scope (a compilation, a
// propagation) one per grains_per_thread grains of work, at most the level,
// and 1 (the caller alone, the operation whole) for an operation too small
// to wake or start a thread for. Splitting a small operation costs the
// caller more than it gains even with a thread already spinning beside it:
// the pieces' set-up, the claims and the wait for the other thread's last
// piece, against a fraction of a millisecond of work. So a network of small
// operations runs as at level 1 and never starts a team. Outside a scope the
// split follows the grain size alone.
size_t sharing_level(const _bx_domain_structure* domain, size_t work) noexcept
{
    const size_t level = domain->concurrency_level;
    if (t_in_share) return 1;
    if (level <= 1 || t_scope_domain != domain) return level;
    return std::clamp<size_t>(work / _bx_size_multiply(domain->grain_size, grains_per_thread), 1, level);
}

const _bx_table_structure* small_table(const _bx_control_structure* control) noexcept
{
    return control->small_probability ? control->small_probability : control->small_utility;
}

// Chooses the entries to split on and the number of shares (1: run in the
// caller). The kept entries are taken in order, so that the task's kept
// entries stay the small table's fastest; an in-place operation may also
// take summed entries, each time the entry of the largest big-table stride
// among those it may take.
template <class Entry>
size_t plan_split(const _bx_control_structure* control, const Entry* map, bool in_place, size_t extra_work,
                  split_plan& plan, bool* taken, size_t& total_work, size_t& level) noexcept
{
    const size_t kept = control->kept_count, summed = control->summed_count;
    if (control->domain->concurrency_level <= 1 || (kept == 0 && !in_place)) return 1;
    size_t work = _bx_size_add(extra_work, 1);
    for (size_t i = 0; i < kept + summed; ++i) work = _bx_size_multiply(map[i].states, work);
    total_work = work;
    level = sharing_level(control->domain, work);
    if (level <= 1) return 1;
    const _bx_table_structure* small = small_table(control);
    size_t small_block = small ? small->size : 1;  // small entries per configuration of the kept prefix
    size_t next_kept = 0;
    const size_t wanted = _bx_size_multiply(pieces_per_thread, level);
    while (plan.entry_count < max_split_entries && plan.piece_count < wanted) {
        size_t pick = SIZE_MAX;
        if (next_kept < kept) pick = next_kept;
        if (in_place)
            for (size_t i = kept; i < kept + summed; ++i)
                if (!taken[i] && map[i].states > 1 && (pick == SIZE_MAX || map[i].stride > map[pick].stride)) pick = i;
        if (pick == SIZE_MAX) break;
        const size_t states = map[pick].states;
        // Once there is something to split on, stop before an entry whose
        // states lie within a cache line of each other (the task's rows would
        // shrink to scattered entries) or whose pieces would be too small.
        if (plan.entry_count > 0 && (map[pick].stride * sizeof(bx_number_t) < _bx_cache_line_bytes ||
                                     (plan.piece_count >= level && work / plan.piece_count / states < min_piece_work)))
            break;
        if (pick < kept) {
            ++next_kept;
            if (states == 1) continue;  // one state: nothing to split, the task keeps it
            small_block /= states;
            plan.small_strides[plan.entry_count] = small_block;
        } else {
            plan.small_strides[plan.entry_count] = 0;
        }
        taken[pick] = true;
        plan.states[plan.entry_count] = states;
        plan.big_strides[plan.entry_count] = map[pick].stride;
        for (size_t f = 0; f < _bx_max_factors; ++f) {
            if constexpr (std::is_same_v<Entry, _bx_factored_entry>)
                plan.factor_strides[plan.entry_count][f] = map[pick].factor_strides[f];
            else
                plan.factor_strides[plan.entry_count][f] = 0;
        }
        plan.piece_count *= states;
        ++plan.entry_count;
    }
    if (plan.entry_count == 0) return 1;
    // At least a grain of work per share: chunk pieces of the piece's work.
    const size_t piece_work = work / plan.piece_count;
    const size_t grain = control->domain->grain_size;
    const size_t chunk = grain / piece_work + (grain % piece_work != 0);
    const size_t t = chunk == 0 ? plan.piece_count : plan.piece_count / chunk;
    const size_t most = std::min(_bx_size_multiply(level, shares_per_thread), max_shares);
    const size_t shares = t < most ? t : most;
    return shares == 0 ? 1 : shares;
}

// Runs every share of an operation on the team that the calling thread's
// worker scope keeps for the domain, made at the scope's first split, or on
// a team made for this operation alone; false (nothing ran) when the team's
// record cannot be allocated.
bool run_shared(_bx_domain_structure* domain, const operation_record& op) noexcept
{
    if (t_scope_domain == domain) {
        if (!t_scope_team && !(t_scope_team = take_team())) return false;
        run_on_team(t_scope_team, op, /*spin=*/true);
        return true;
    }
    worker_team* team = new_team(worker_room());
    if (!team) return false;
    run_on_team(team, op, /*spin=*/false);
    stop_team(team);
    delete_team(team);
    return true;
}

// Points the task record at its entries: the map, or a fused product's
// factored map.
void set_entries(_bx_task_record& task, _bx_map_entry* map) noexcept { task.map = map; }
void set_entries(_bx_task_record& task, _bx_factored_entry* map) noexcept
{
    task.map = nullptr;
    task.factored_map = map;
}

// Runs the task once in the caller over the record's entries, with a
// scratch buffer of its own where it asks for one.
[[gnu::always_inline]] inline bx_error_t run_in_caller(_bx_task_function task, _bx_task_record& record,
                                                       size_t scratch_length) noexcept
{
    double* scratch = nullptr;
    if (scratch_length > 0 && !(scratch = _bx_allocate_array<double>(scratch_length))) return bx_error_no_memory;
    record.scratch = scratch;
    task(&record);
    _bx_free(scratch);
    return _bx_set_error(bx_error_none);
}

// Runs an operation whole in the caller, its entries merged as at level 1
// (the same entries in the same order, in longer runs): the outermost kept
// entry was merged less, so that a split could divide it.
template <class Entry>
bx_error_t run_whole(Entry* map, _bx_task_function task, _bx_task_record initial, size_t scratch_length) noexcept
{
    Entry merged[max_plan_entries];
    if (initial.kept_count > 1) {
        const size_t merged_kept = _bx_compress_section(merged, map, initial.kept_count, 1);
        if (merged_kept < initial.kept_count) {
            std::copy_n(map + initial.kept_count, initial.summed_count, merged + merged_kept);
            set_entries(initial, merged);
            initial.kept_count = merged_kept;
        }
    }
    return run_in_caller(task, initial, scratch_length);
}

// Runs an operation above level 1 (map non-NULL, at most max_plan_entries
// entries): split into shares where it is worth it, else whole in the
// caller. Where the shares' records or their team cannot be allocated, the
// caller runs it whole too, with the same result: an operation fails above
// level 1 only where it would at level 1. Out of run_operation, so that the
// records it needs take no room on the stack of the runs at level 1.
template <class Entry>
[[gnu::noinline]] bx_error_t run_above_level_one(_bx_control_structure* control, Entry* map,
                                                 _bx_task_function task, _bx_task_record initial,
                                                 size_t scratch_length, size_t extra_work, bool in_place) noexcept
{
    operation_record op{};
    bool taken[max_plan_entries] = {};
    const size_t entry_count = initial.kept_count + initial.summed_count;
    const size_t n = plan_split(control, map, in_place, extra_work, op.plan, taken, op.work, op.threads);
    if (n <= 1) return run_whole(map, task, initial, scratch_length);

    // The entries left to the task, in their order: kept, then summed.
    auto* rest = _bx_allocate_array<Entry>(entry_count);
    double* scratch = nullptr;
    if (!rest || (scratch_length > 0 && !(scratch = _bx_allocate_array<double>(_bx_size_multiply(n, scratch_length))))) {
        _bx_free(rest);
        return run_whole(map, task, initial, scratch_length);
    }
    size_t rest_kept = 0, rest_count = 0;
    for (size_t i = 0; i < entry_count; ++i) {
        if (taken[i]) continue;
        rest[rest_count++] = map[i];
        if (i < initial.kept_count) ++rest_kept;
    }
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small_probability = control->small_probability;
    op.run = run_share;
    op.function = task;
    op.task = initial;
    set_entries(op.task, rest);
    op.task.kept_count = rest_kept;
    op.task.summed_count = rest_count - rest_kept;
    op.share_count = n;
    op.threads = std::min(n, op.threads);
    op.big_cg_width = big ? big->cg_width : 0;
    op.small_cg_width = small_probability ? small_probability->cg_width : 0;
    op.scratch = scratch;
    op.scratch_length = scratch_length;

    const bool shared = run_shared(control->domain, op);
    _bx_free(scratch);
    _bx_free(rest);
    if (!shared) return run_whole(map, task, initial, scratch_length);
    return _bx_set_error(bx_error_none);
}

// Runs task over the working entries `map` (the control's working section,
// a factored section, or NULL for a control without a discrete map).
template <class Entry>
BX_HOT_TEXT_CLANG
bx_error_t run_operation(_bx_control_structure* control, Entry* map, _bx_task_function task,
                         bx_number_t* small_first, double* small_second, size_t scratch_length,
                         size_t extra_work, bool in_place, const bx_number_t* const* factors = nullptr) noexcept
{
    _bx_table_structure* big = control->big_probability;
    _bx_table_structure* big_utility = control->big_utility;
    _bx_table_structure* small_probability = control->small_probability;
    const size_t base = control->base_offset;

    _bx_task_record initial{};
    initial.control = control;
    initial.big_probability = big && big->data ? big->data + base : nullptr;
    initial.small_first = small_first;
    initial.big_utility = big_utility && big_utility->data ? big_utility->data + base : nullptr;
    initial.big_cg = big && big->cg_data ? big->cg_data + base * big->cg_width : nullptr;
    initial.small_second = small_second;
    initial.small_cg = small_probability ? small_probability->cg_data : nullptr;
    set_entries(initial, map);
    initial.kept_count = map ? control->kept_count : 0;
    initial.summed_count = map ? control->summed_count : 0;
    for (size_t f = 0; factors && f < _bx_max_factors; ++f) initial.factors[f] = factors[f];

    if (map && control->domain->concurrency_level > 1 &&
        initial.kept_count + initial.summed_count <= max_plan_entries)
        return run_above_level_one(control, map, task, initial, scratch_length, extra_work, in_place);
    return run_in_caller(task, initial, scratch_length);
}

// The control's working section, or NULL when it has no discrete map.
_bx_map_entry* working_section(_bx_control_structure* control) noexcept
{
    return control->discrete_map ? control->discrete_map + control->section_length : nullptr;
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_do_table_operation(_bx_control_structure* control, _bx_task_function task,
                                  bx_number_t* small_first, double* small_second, size_t scratch_length,
                                  size_t extra_work) noexcept
{
    return run_operation(control, working_section(control), task, small_first, small_second, scratch_length,
                         extra_work, false);
}

bx_error_t _bx_do_factored_table_operation(_bx_control_structure* control, _bx_factored_entry* section,
                                           _bx_task_function task, const bx_number_t* const* factors,
                                           double* small_second) noexcept
{
    // Each entry is also multiplied and written back: twice a sum's work.
    return run_operation(control, section, task, nullptr, small_second, 0, 1, false, factors);
}

BX_HOT_TEXT
bx_error_t _bx_do_in_place_table_operation(_bx_control_structure* control, _bx_task_function task,
                                           bx_number_t* small_first) noexcept
{
    return run_operation(control, working_section(control), task, small_first, nullptr, 0, 0, true);
}

namespace {

// The shares of a range operation over `length` entries of `entry_bytes`
// each, and the threads that may take them (*level); 1 share: the caller
// runs it whole.
size_t range_shares(const _bx_domain_structure* domain, size_t length, size_t entry_bytes, size_t* level) noexcept
{
    // Only a team that a scope keeps is worth it: starting threads for one
    // such operation would cost about what it saves.
    *level = 1;
    const size_t bytes = _bx_size_multiply(entry_bytes, length);
    if (!domain || t_scope_domain != domain || (*level = sharing_level(domain, bytes / range_bytes_per_work)) <= 1)
        return 1;
    return std::min({_bx_size_multiply(*level, shares_per_thread), bytes / min_range_share_bytes, max_shares});
}

}  // namespace

BX_HOT_TEXT
bool _bx_range_is_shared(const _bx_domain_structure* domain, size_t length, size_t entry_bytes) noexcept
{
    size_t level = 1;
    return range_shares(domain, length, entry_bytes, &level) > 1;
}

BX_HOT_TEXT
void _bx_run_over_range(_bx_domain_structure* domain, size_t length, size_t entry_bytes,
                        _bx_range_function function, void* context) noexcept
{
    size_t level = 1;
    const size_t shares = range_shares(domain, length, entry_bytes, &level);
    if (shares > 1) {
        operation_record op{};
        op.run = run_range_share;
        op.share_count = shares;
        op.threads = std::min(shares, level);
        op.range_function = function;
        op.range_context = context;
        op.range_length = length;
        op.work = length;
        // A team record that cannot be allocated leaves the work to the
        // caller; nothing fails.
        const int code = _bx_error_code;
        if (run_shared(domain, op)) return;
        _bx_error_code = code;
    }
    function(context, 0, length);
}

// Runs the pieces of a slice of side-by-side work, their table operations
// whole; in a team thread with the thread's own scratch buffer.
struct side_by_side_job {
    const _bx_domain_structure* domain;
    _bx_range_function function;
    void* context;
};

void run_side_by_side_pieces(void* context, size_t first, size_t count) noexcept
{
    const side_by_side_job& job = *static_cast<const side_by_side_job*>(context);
    const thread_scratch outer = t_scratch;
    const bool nested = t_in_share;
    if (t_team_thread) t_scratch = thread_scratch{job.domain, t_kept_scratch.data, t_kept_scratch.size};
    t_in_share = true;
    for (size_t i = first; i < first + count; ++i) job.function(job.context, i, 1);
    if (t_team_thread) {
        t_kept_scratch = thread_scratch{nullptr, t_scratch.data, t_scratch.size};
        t_scratch = outer;
    }
    t_in_share = nested;
}

void _bx_run_side_by_side(_bx_domain_structure* domain, size_t count, _bx_range_function function,
                          void* context) noexcept
{
    side_by_side_job job{domain, function, context};
    const size_t level = bx::detail::side_by_side_threads(domain);
    const size_t shares = std::min(count, max_shares);
    if (level > 1 && shares > 1) {
        operation_record op{};
        op.run = run_range_share;
        op.share_count = shares;
        op.threads = std::min(shares, level);
        op.range_function = run_side_by_side_pieces;
        op.range_context = &job;
        op.range_length = count;
        op.work = count;
        op.in_turn = true;
        const int code = _bx_error_code;
        if (run_shared(domain, op)) {
            t_side_by_side_pieces += count;
            return;
        }
        _bx_error_code = code;
    }
    run_side_by_side_pieces(&job, 0, count);
}

BX_HOT_TEXT
void* _bx_scratch(const _bx_domain_structure* domain) noexcept
{
    return t_scratch.domain == domain ? t_scratch.data : domain->scratch;
}

BX_HOT_TEXT
bx_error_t _bx_reserve_scratch_bytes(_bx_domain_structure* domain, size_t bytes) noexcept
{
    const bool own = t_scratch.domain == domain;
    void*& data = own ? t_scratch.data : domain->scratch;
    size_t& size = own ? t_scratch.size : domain->scratch_size;
    if (data && size >= bytes) return _bx_set_error(bx_error_none);
    _bx_free(data);
    data = _bx_allocate(bytes);
    size = data ? bytes : 0;
    return data ? bx_error_none : bx_error_no_memory;
}

BX_HOT_TEXT
void _bx_fill_arrays(_bx_domain_structure* domain, bx_number_t* numbers, size_t number_count,
                     bx_number_t number_value, double* doubles, size_t double_count) noexcept
{
    // The first touch of fresh memory (a page fault per page) happens on
    // every thread of the team at once.
    if (numbers) {
        // (Member functions rather than lambdas: a lambda's conversion to a
        // function pointer would not keep the hot text's section.)
        struct fill {
            bx_number_t* numbers;
            bx_number_t value;
            BX_HOT_TEXT BX_KERNEL
            static void range(void* c, size_t first, size_t count) noexcept
            {
                const fill& f = *static_cast<const fill*>(c);
                std::fill_n(f.numbers + first, count, f.value);
            }
        } context{numbers, number_value};
        _bx_run_over_range(domain, number_count, sizeof(bx_number_t), fill::range, &context);
    }
    if (doubles) {
        struct zeros {
            BX_HOT_TEXT BX_KERNEL
            static void range(void* c, size_t first, size_t count) noexcept
            {
                std::fill_n(static_cast<double*>(c) + first, count, 0.0);
            }
        };
        _bx_run_over_range(domain, double_count, sizeof(double), zeros::range, doubles);
    }
}

namespace bx::detail {

BX_HOT_TEXT
worker_scope::worker_scope(_bx_domain_structure* domain) noexcept : owner_(t_scope_domain == nullptr)
{
    if (owner_) t_scope_domain = domain;
}

BX_HOT_TEXT
worker_scope::~worker_scope()
{
    if (!owner_) return;
    // A kept team stays for the thread's next scope, its threads asleep.
    if (worker_team* team = t_scope_team) {
        if (team == t_kept_team) {
            take_statistics(team);
            if constexpr (keep_statistics) team->last_end_ns = 0;
            team->state.store(team_parked, std::memory_order_release);
        } else {
            stop_team(team);
            delete_team(team);
        }
    }
    t_scope_team = nullptr;
    t_scope_domain = nullptr;
}

BX_HOT_TEXT
size_t side_by_side_threads(const _bx_domain_structure* domain) noexcept
{
    const size_t level = domain->concurrency_level;
    return level > 1 && t_scope_domain == domain && !t_in_share ? level : 1;
}

BX_HOT_TEXT
bool in_share() noexcept { return t_in_share; }

bool splits_operation(const _bx_domain_structure* domain, size_t work) noexcept
{
    return domain->concurrency_level > 1 && sharing_level(domain, work) > 1;
}

void fail_thread_start_after(long successes) noexcept { t_start_successes = successes; }
void fail_thread_join_after(long successes) noexcept { t_join_successes = successes; }
void end_kept_team() noexcept { end_own_team(); }
size_t kept_team_threads() noexcept
{
    const worker_team* team = t_kept_team;
    return team && team->state.load(std::memory_order_acquire) != team_closed ? team->worker_count : 0;
}
void set_team_linger(long ms) noexcept { team_linger_ms.store(ms > 0 ? ms : default_team_linger_ms); }
unsigned long split_shares() noexcept { return t_shares_split; }
unsigned long worker_threads_started() noexcept { return t_workers_started; }
unsigned long side_by_side_pieces() noexcept { return t_side_by_side_pieces; }
worker_statistics worker_stats() noexcept
{
    worker_statistics figures = t_statistics;
    figures.spin_stops = spin_stops_total.load(std::memory_order_relaxed);
    return figures;
}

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

BX_HOT_TEXT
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
