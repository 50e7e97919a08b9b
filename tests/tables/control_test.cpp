// tests/tables/control_test.cpp: the index maps of controls (sections,
// merging of runs, simplification for instantiated nodes, evidence words,
// scratch and temporary controls, numbering) and the worker-thread split of
// the table-operation driver with its public settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "inference/inference.h"
#include "tables/tables.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

struct Domain : bx::test::test_domain {
    bx_table_t table(std::vector<bx_node_t> nodes, int allocate = 1)
    {
        return make_table(std::move(nodes), bx_table_kind_probability, bx_table_role_internal, allocate);
    }
};

struct Entry {
    size_t states, stride;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const _bx_map_entry* map, size_t n)
{
    std::vector<Entry> result;
    for (size_t i = 0; i < n; ++i) result.push_back({map[i].states, map[i].stride});
    return result;
}

std::vector<Entry> working(const _bx_control_structure* control)
{
    return entries(control->discrete_map + control->section_length, control->kept_count + control->summed_count);
}

std::ostream& operator<<(std::ostream& out, const Entry& e) { return out << "{" << e.states << ", " << e.stride << "}"; }

// Big over X (2), Y (3), Z (4); small over X and Y.
struct XYZ {
    Domain d;
    bx_node_t x = d.discrete(2), y = d.discrete(3), z = d.discrete(4);
    bx_table_t big = d.table({x, y, z}), small = d.table({x, y});
};

TEST(Control, BuildsTheThreeSections)
{
    XYZ t;
    _bx_control_structure* control = _bx_create_control(t.big, nullptr, t.small, nullptr);
    ASSERT_NE(nullptr, control);
    EXPECT_EQ(3u, control->section_length);
    EXPECT_EQ((std::vector<Entry>{{2, 3}, {3, 1}, {4, 0}}), entries(control->discrete_map, 3));
    EXPECT_EQ((std::vector<Entry>{{2, 12}, {3, 4}, {4, 1}}), working(control));
    EXPECT_EQ((std::vector<Entry>{{2, 12}, {3, 4}, {4, 1}}), entries(control->discrete_map + 6, 3));
    EXPECT_EQ(2u, control->kept_count);
    EXPECT_EQ(1u, control->summed_count);
    EXPECT_EQ(nullptr, control->continuous_map);
    _bx_free_control(control);
}

// Merging X and Y into {6, 4}: always at level 1 and 3; not at level 2,
// where 2 states are already a multiple of the level that threads split on.
TEST(Control, MergesRunsAsTheConcurrencyLevelAllows)
{
    struct Case {
        size_t level;
        std::vector<Entry> expected;
        size_t kept;
    };
    const Case cases[] = {{1, {{6, 4}, {4, 1}}, 1}, {3, {{6, 4}, {4, 1}}, 1}, {2, {{2, 12}, {3, 4}, {4, 1}}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        XYZ t;
        ASSERT_EQ(0, bx_domain_set_concurrency_level(t.d.domain, c.level));
        _bx_control_structure* control = _bx_create_control(t.big, nullptr, t.small, nullptr);
        _bx_prepare_working_section(control, 0);
        EXPECT_EQ(c.expected, working(control));
        EXPECT_EQ(c.kept, control->kept_count);
        _bx_reset_working_section(control);
        EXPECT_EQ((std::vector<Entry>{{2, 12}, {3, 4}, {4, 1}}), working(control));
        EXPECT_EQ(2u, control->kept_count);
        _bx_free_control(control);
    }
}

TEST(Control, KeepsTheSmallTablesOrderAndHandlesNoDiscreteNodes)
{
    XYZ t;
    bx_table_t reversed = t.d.table({t.z, t.x});
    _bx_control_structure* control = _bx_create_control(t.big, nullptr, reversed, nullptr);
    _bx_prepare_working_section(control, 0);
    // Z then X kept (strides do not chain), Y summed.
    EXPECT_EQ((std::vector<Entry>{{4, 1}, {2, 12}, {3, 4}}), working(control));
    EXPECT_EQ(2u, control->kept_count);
    _bx_free_control(control);

    bx_table_t scalar = t.d.table({});
    control = _bx_create_control(t.big, nullptr, scalar, nullptr);
    EXPECT_EQ(0u, control->kept_count);
    EXPECT_EQ(3u, control->summed_count);
    _bx_prepare_working_section(control, 0);
    EXPECT_EQ((std::vector<Entry>{{24, 1}}), working(control));
    _bx_free_control(control);
}

// A summed node instantiated at state 2 with stride 5 is dropped and moves
// the base offset by 10; under fast retraction only if its propagated
// finding at that state is exactly 1.0; an entry with an evidence word never
// merges.
TEST(Control, SimplifiesInstantiatedSummedNodes)
{
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3), c = d.discrete(5);
    bx_table_t big = d.table({a, b, c}), small = d.table({a});
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    b->discrete.propagated_state = 2;
    _bx_prepare_working_section(control, 1);
    EXPECT_EQ(10u, control->base_offset);
    EXPECT_EQ((std::vector<Entry>{{2, 15}, {5, 1}}), working(control));
    _bx_prepare_working_section(control, 0);
    EXPECT_EQ(0u, control->base_offset);
    EXPECT_EQ((std::vector<Entry>{{2, 15}, {15, 1}}), working(control));

    bx_table_t evidence = d.table({b});
    evidence->data[0] = 0;
    evidence->data[1] = 0;
    evidence->data[2] = bx_number_t(0.5);
    b->discrete.evidence_table = evidence;
    _bx_prepare_working_section_fast_retraction(control);
    EXPECT_EQ(0u, control->base_offset);
    EXPECT_EQ((std::vector<Entry>{{2, 15}, {3, 5}, {5, 1}}), working(control));  // no merge past b
    const _bx_map_entry* w = control->discrete_map + control->section_length;
    EXPECT_EQ(evidence->data, w[1].evidence);
    EXPECT_EQ(nullptr, w[2].evidence);
    evidence->data[2] = 1;
    _bx_prepare_working_section_fast_retraction(control);
    EXPECT_EQ(10u, control->base_offset);
    EXPECT_EQ((std::vector<Entry>{{2, 15}, {5, 1}}), working(control));
    _bx_reset_working_section(control);
    EXPECT_EQ(nullptr, w[1].evidence);
    b->discrete.propagated_state = -1;
    _bx_free_control(control);
}

TEST(Control, RenumbersWhenAControlIsFreed)
{
    XYZ t;
    _bx_control_structure* first = _bx_create_control(t.big, nullptr, t.small, nullptr);
    _bx_control_structure* second = _bx_create_control(t.big, nullptr, t.small, nullptr);
    _bx_control_structure* third = _bx_create_control(t.big, nullptr, t.small, nullptr);
    EXPECT_EQ(1u, first->id);
    EXPECT_EQ(3u, third->id);
    _bx_free_control(second);
    EXPECT_EQ(1u, first->id);
    EXPECT_EQ(2u, third->id);
    EXPECT_EQ(2u, t.d.domain->control_count);
    EXPECT_EQ(third, t.d.domain->controls);
    _bx_free_control(first);
    _bx_free_control(third);
    EXPECT_EQ(0u, t.d.domain->control_count);
}

// A scratch control made for three nodes serves a smaller big table; a
// temporary control shares the map of the control it was made from.
TEST(Control, ScratchAndTemporaryControls)
{
    XYZ t;
    _bx_control_structure* scratch = _bx_create_scratch_control(t.d.domain, 3);
    ASSERT_NE(nullptr, scratch);
    bx_table_t over_y = t.d.table({t.y});
    scratch->small_probability = over_y;
    bx_table_t big = t.d.table({t.x, t.y});
    _bx_setup_scratch_control(scratch, big);
    EXPECT_EQ(big, scratch->big_probability);
    EXPECT_EQ((std::vector<Entry>{{3, 1}, {2, 3}}), working(scratch));
    EXPECT_EQ(1u, scratch->kept_count);
    _bx_reset_working_section(scratch);
    EXPECT_EQ((std::vector<Entry>{{3, 1}, {2, 3}}), working(scratch));

    _bx_control_structure* control = _bx_create_control(t.big, nullptr, t.small, nullptr);
    bx_table_t other_big = t.d.table({t.x, t.y, t.z}), other_small = t.d.table({t.x, t.y});
    for (size_t i = 0; i < other_big->size; ++i) other_big->data[i] = bx_number_t(i);
    _bx_control_structure* temporary = _bx_create_temporary_control(control, other_big, other_small);
    EXPECT_EQ(control->discrete_map, temporary->discrete_map);
    ASSERT_EQ(0, _bx_marginalize_tables_using_control(other_big, other_small, control, bx_equilibrium_sum,
                                                      bx_evidence_mode_normal, 0));
    _bx_free_temporary_control(temporary);
    for (size_t i = 0; i < other_small->size; ++i)
        EXPECT_EQ(bx_number_t(16 * i + 6), other_small->data[i]);  // 4i + 4i+1 + 4i+2 + 4i+3
    _bx_free_control(control);
    _bx_free_control(scratch);
}

// The number of threads the driver starts for a big table over A (first
// states) and B (other states) and a small table over A (or over nothing);
// a split operation calls its task once per state of A.
size_t threads_for(size_t first_states, size_t other_states, size_t level, size_t grain, bool kept = true)
{
    Domain d;
    bx_node_t a = d.discrete(first_states), b = d.discrete(other_states);
    bx_table_t big = d.table({a, b}, /*allocate=*/0), small = d.table(kept ? std::vector<bx_node_t>{a} : std::vector<bx_node_t>{}, 0);
    EXPECT_EQ(0, bx_domain_set_concurrency_level(d.domain, level));
    EXPECT_EQ(0, bx_domain_set_grain_size(d.domain, grain));
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    _bx_prepare_working_section(control, 0);
    const unsigned long before = bx::detail::split_shares();
    static std::atomic<size_t> calls;
    calls = 0;
    EXPECT_EQ(0, _bx_do_table_operation(control, [](_bx_task_record*) noexcept { ++calls; }, nullptr, nullptr, 0, 0));
    const size_t threads = bx::detail::split_shares() - before;
    EXPECT_EQ(threads == 0 ? 1 : first_states, calls.load());  // one call per state when split
    _bx_reset_working_section(control);
    _bx_free_control(control);
    return threads;
}

TEST(WorkerThreads, SplitsByLevelAndGrain)
{
    EXPECT_EQ(0u, threads_for(64, 100000, 1, 1));    // level 1 never starts a thread
    EXPECT_EQ(4u, threads_for(8, 5000, 4, 10000));   // chunk 2: four shares of 2 states
    EXPECT_EQ(3u, threads_for(7, 5000, 4, 10000));   // t = 3: shares of 3, 2 and 2 states
    EXPECT_EQ(0u, threads_for(8, 1000, 4, 10000));   // chunk 10: no share
    EXPECT_EQ(5u, threads_for(5, 20000, 8, 10000));  // chunk 1: one share per state
    EXPECT_EQ(16u, threads_for(64, 20000, 2, 1));    // level 2: eight shares per thread
    EXPECT_EQ(0u, threads_for(8, 5000, 4, 10000, /*kept=*/false));  // nothing kept
}

// Each share gets a contiguous range of the small table and its own scratch.
TEST(WorkerThreads, SharesCoverTheSmallTableOnce)
{
    Domain d;
    bx_node_t a = d.discrete(7), b = d.discrete(3);
    bx_table_t big = d.table({a, b}), small = d.table({a});
    ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, 3));
    ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    _bx_prepare_working_section(control, 0);
    std::vector<double> hits(7, 0.0);
    EXPECT_EQ(0, _bx_do_table_operation(
                     control,
                     [](_bx_task_record* record) noexcept {
                         record->small_second[0] += 1;
                         record->scratch[0] = record->scratch[1] = 1;  // private: no race
                     },
                     nullptr, hits.data(), 2, 0));
    EXPECT_EQ(std::vector<double>(7, 1.0), hits);
    _bx_reset_working_section(control);
    _bx_free_control(control);
}

// A split of 64 pieces of 2 ms each at level 4 (32 shares of 2 pieces), run
// by the caller and the team: the first piece that a thread of the team runs
// stalls it, as a thread descheduled while it holds a share. The others must
// take every other share meanwhile, so that the stalled thread runs no piece
// beyond its own share, and every piece must run once. The stall lasts until
// the other threads have run every piece outside the stalled share, so that
// the outcome does not depend on how the machine schedules the threads; where
// they cannot (the stalled thread holds more than its share), it ends after
// 20 seconds and the count fails. Once with a team for the operation alone
// and once with one a scope keeps.
TEST(WorkerThreads, AStalledThreadHoldsBackOnlyItsOwnShare)
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof cores, &cores));
    if (CPU_COUNT(&cores) < 2) GTEST_SKIP() << "one core: the team has no threads";
    constexpr size_t pieces = 64;
    static std::thread::id caller, owner[pieces], stalled_thread;
    static std::atomic<int> runs[pieces];
    static std::atomic<bool> stalled;
    static std::atomic<size_t> finished;
    static double* base;
    for (const bool scoped : {false, true}) {
        SCOPED_TRACE(scoped ? "a scope's team" : "a team for the operation");
        Domain d;
        bx_node_t a = d.discrete(pieces), b = d.discrete(2);
        bx_table_t big = d.table({a, b}), small = d.table({a});
        ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, 4));
        ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
        _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
        _bx_prepare_working_section(control, 0);
        std::vector<double> hits(pieces, 0.0);
        base = hits.data();
        caller = std::this_thread::get_id();
        stalled = false;
        finished = 0;
        for (std::atomic<int>& r : runs) r = 0;
        {
            std::optional<bx::detail::worker_scope> scope;
            if (scoped) scope.emplace(d.domain);
            EXPECT_EQ(0, _bx_do_table_operation(
                             control,
                             [](_bx_task_record* record) noexcept {
                                 const size_t piece = static_cast<size_t>(record->small_second - base);
                                 ++runs[piece];
                                 owner[piece] = std::this_thread::get_id();
                                 const bool stall = owner[piece] != caller && !stalled.exchange(true);
                                 if (stall) {
                                     stalled_thread = owner[piece];
                                     const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                                     while (finished.load() < pieces - 2 && std::chrono::steady_clock::now() < give_up)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 } else {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                 }
                                 record->small_second[0] += 1;
                                 ++finished;
                             },
                             nullptr, hits.data(), 0, 0));
        }
        _bx_reset_working_section(control);
        _bx_free_control(control);
        EXPECT_EQ(std::vector<double>(pieces, 1.0), hits);
        for (size_t i = 0; i < pieces; ++i) EXPECT_EQ(1, runs[i].load()) << "piece " << i;
        ASSERT_TRUE(stalled.load()) << "no thread of the team ran a piece";
        EXPECT_LE(std::count(std::begin(owner), std::end(owner), stalled_thread), 2);
    }
}

// Side-by-side work on a team runs every piece once, also where there are
// more pieces than shares (several pieces to a share). The pieces come
// heaviest first, so every thread takes the heaviest left: the pieces each
// thread runs come in their order.
TEST(WorkerThreads, SideBySidePiecesRunOnceHeaviestFirst)
{
    Domain d;
    ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, 4));
    constexpr size_t most = 3000;
    static std::atomic<int> runs[most];
    static std::thread::id runner[most];
    static std::atomic<size_t> started;
    static size_t start[most];
    const unsigned long before = bx::detail::side_by_side_pieces();
    size_t shared = 0;
    for (const size_t count : {2, 3, 5, 64, 1025, 3000}) {
        SCOPED_TRACE(std::to_string(count) + " pieces");
        for (std::atomic<int>& r : runs) r = 0;
        started = 0;
        {
            bx::detail::worker_scope scope(d.domain);
            _bx_run_side_by_side(d.domain, count, [](void*, size_t first, size_t n) noexcept {
                for (size_t i = first; i < first + n; ++i) {
                    start[i] = started++;
                    runner[i] = std::this_thread::get_id();
                    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
                    ++runs[i];
                }
            }, nullptr);
        }
        shared += count;
        for (size_t i = 0; i < most; ++i) {
            ASSERT_EQ(i < count ? 1 : 0, runs[i].load()) << "piece " << i;
        }
        for (size_t i = 0; i < count; ++i)
            for (size_t j = i + 1; j < count; ++j)
                if (runner[i] == runner[j]) {
                    ASSERT_LT(start[i], start[j]) << "pieces " << i << " and " << j;
                }
    }
    cpu_set_t cores;
    CPU_ZERO(&cores);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof cores, &cores));
    if (CPU_COUNT(&cores) >= 2) {
        EXPECT_EQ(shared, bx::detail::side_by_side_pieces() - before);  // on the team
    }
}

// A caller that may run on one core only keeps no team: the shares of a
// split at level 4 all run in the caller, once each.
TEST(WorkerThreads, ATeamKeepsToTheCallersCores)
{
    cpu_set_t before, one;
    ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof before, &before));
    CPU_ZERO(&one);
    const int core = sched_getcpu();
    CPU_SET(core >= 0 && CPU_ISSET(core, &before) ? core : 0, &one);
    ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof one, &one));
    Domain d;
    bx_node_t a = d.discrete(40), b = d.discrete(3);
    bx_table_t big = d.table({a, b}), small = d.table({a});
    ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, 4));
    ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    _bx_prepare_working_section(control, 0);
    std::vector<double> hits(40, 0.0);
    const unsigned long threads = bx::detail::worker_threads_started(), shares = bx::detail::split_shares();
    {
        bx::detail::worker_scope scope(d.domain);
        EXPECT_EQ(0, _bx_do_table_operation(
                         control, [](_bx_task_record* record) noexcept { record->small_second[0] += 1; }, nullptr,
                         hits.data(), 0, 0));
    }
    EXPECT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof before, &before));
    EXPECT_EQ(std::vector<double>(40, 1.0), hits);
    EXPECT_EQ(threads, bx::detail::worker_threads_started());
    EXPECT_EQ(shares + 32, bx::detail::split_shares());  // eight per thread of the level
    _bx_reset_working_section(control);
    _bx_free_control(control);
}

#if defined(__SANITIZE_THREAD__)
#define under_thread_sanitizer 1
#elif defined(__has_feature)
#define under_thread_sanitizer __has_feature(thread_sanitizer)
#else
#define under_thread_sanitizer 0
#endif

// The threads of the process (its entries in /proc/self/task).
size_t process_threads()
{
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// Waits up to ten seconds for done() to hold (a thread that has ended leaves
// the process's list of threads a moment after its join); whether it held.
template <class Done>
bool eventually(Done done)
{
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// One split of 40 x 3 entries at level 4 in a worker scope of the calling
// thread; whether every share ran exactly once.
bool split_in_a_scope()
{
    Domain d;
    bx_node_t a = d.discrete(40), b = d.discrete(3);
    bx_table_t big = d.table({a, b}), small = d.table({a});
    if (bx_domain_set_concurrency_level(d.domain, 4) != 0 || bx_domain_set_grain_size(d.domain, 1) != 0) return false;
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    _bx_prepare_working_section(control, 0);
    std::vector<double> hits(40, 0.0);
    bx_status_t status;
    {
        bx::detail::worker_scope scope(d.domain);
        status = _bx_do_table_operation(
            control, [](_bx_task_record* record) noexcept { record->small_second[0] += 1; }, nullptr, hits.data(),
            0, 0);
    }
    _bx_reset_working_section(control);
    _bx_free_control(control);
    return status == 0 && hits == std::vector<double>(40, 1.0);
}

// The team of a thread's first split in a scope stays for its later scopes,
// asleep in between; it closes itself after sleeping the linger through, and
// the next scope makes a new one; it ends (its threads joined) with the
// thread that kept it; a child process after a fork makes a team of its own.
TEST(WorkerThreads, AKeptTeamServesLaterScopesUntilItClosesOrItsThreadEnds)
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof cores, &cores));
    if (CPU_COUNT(&cores) < 2) GTEST_SKIP() << "one core: the team has no threads";
    // The threads of the process without a team, once threads have been
    // started (a sanitizer's runtime may start one of its own then).
    ASSERT_TRUE(split_in_a_scope());
    bx::detail::end_kept_team();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t alone = process_threads();
    const unsigned long started = bx::detail::worker_threads_started();
    ASSERT_TRUE(split_in_a_scope());
    const size_t team = bx::detail::kept_team_threads();
    EXPECT_EQ(std::min<size_t>(3, size_t(CPU_COUNT(&cores)) - 1), team);
    EXPECT_EQ(started + team, bx::detail::worker_threads_started());
    EXPECT_EQ(alone + team, process_threads());  // asleep between the scopes
    ASSERT_TRUE(split_in_a_scope());
    EXPECT_EQ(started + team, bx::detail::worker_threads_started());  // the same threads

    bx::detail::set_team_linger(1);
    ASSERT_TRUE(split_in_a_scope());
    EXPECT_TRUE(eventually([] { return bx::detail::kept_team_threads() == 0; })) << "the team never closed";
    EXPECT_TRUE(eventually([&] { return process_threads() == alone; }));
    bx::detail::set_team_linger(0);
    ASSERT_TRUE(split_in_a_scope());
    EXPECT_EQ(started + 2 * team, bx::detail::worker_threads_started());
    bx::detail::end_kept_team();
    EXPECT_TRUE(eventually([&] { return process_threads() == alone; }));

    size_t thread_team = 0;
    bx::detail::set_team_linger(600'000);  // the team cannot close itself meanwhile
    std::thread([&] {
        if (split_in_a_scope()) thread_team = bx::detail::kept_team_threads();
    }).join();
    EXPECT_EQ(team, thread_team);
    EXPECT_TRUE(eventually([&] { return process_threads() == alone; })) << "the thread's team outlived it";
    bx::detail::set_team_linger(0);

#if !under_thread_sanitizer  // which starts no thread in a child of a threaded process
    ASSERT_TRUE(split_in_a_scope());
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // The parent's team has no threads here: the child starts its own.
        const unsigned long before = bx::detail::worker_threads_started();
        const bool split = split_in_a_scope() && split_in_a_scope();
        const bool own_team = bx::detail::worker_threads_started() == before + team;
        bx::detail::end_kept_team();
        _exit(split && own_team ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(team, bx::detail::kept_team_threads());
    ASSERT_TRUE(split_in_a_scope());
#endif
}

TEST(WorkerThreads, PublicSettingsCheckTheirArguments)
{
    Domain d;
    EXPECT_EQ(10000u, bx_domain_get_grain_size(d.domain));
    EXPECT_EQ(1u, bx_domain_get_concurrency_level(d.domain));
    struct Case {
        const char* name;
        bx_status_t (*set)(bx_domain_t, size_t);
        size_t (*get)(bx_domain_t);
    };
    const Case cases[] = {{"grain size", bx_domain_set_grain_size, bx_domain_get_grain_size},
                          {"concurrency level", bx_domain_set_concurrency_level, bx_domain_get_concurrency_level}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t old = c.get(d.domain);
        stale_error_code();
        EXPECT_EQ(bx_error_usage, c.set(d.domain, 0));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(old, c.get(d.domain));
        EXPECT_EQ(bx_error_usage, c.set(nullptr, 3));
        stale_error_code();
        EXPECT_EQ(size_t(-1), c.get(nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(0, c.set(d.domain, 3));
        EXPECT_EQ(bx_error_none, bx_error_code());
        EXPECT_EQ(3u, c.get(d.domain));
    }
}

}  // namespace
