// inference_bench.cpp: compilation and propagation of real networks (the
// BIF files in the directory named by the environment variable
// BX_BENCH_NETWORKS, by default the one configured at build time) and of
// generated ones. The timed quantity is "compile plus all prior beliefs":
// triangulation, table allocation, the first propagation and reading every
// belief. Counters per network: the triangulation, compile (everything after
// triangulation) and evidence-propagation times in milliseconds, the total
// clique table size, and the heap that the compiled network holds.
// chain_lifecycle times the build, compilation, one propagation and the
// deletion of long chains.
//
// Numbers are doubles, one worker thread (concurrency level 1).
//
// With --level_table the program instead prints, for the networks named by
// BX_BENCH_LEVEL_NETWORKS (default barley munin diabetes link munin1), the
// wall and CPU time (every thread's) of compilation and of an evidence
// propagation at concurrency levels 1, 2 and 4: each figure is taken in a
// process of its own (forked), as the first compile of that process (cold)
// and as the fastest of BX_BENCH_LEVEL_REPEATS (default 3) further
// uncompile-compile rounds and propagations in the same process (warm),
// each the median over several such processes (BX_BENCH_LEVEL_PROCESSES,
// default 3). BX_BENCH_LEVELS names other levels (default "1 2 4").
// With BX_BENCH_LEVEL_ONE_CORE_IN_TURN=1 each level-1 process is pinned to
// the next of the cores this process may run on, in turn, while the other
// levels run on all of them: where the host runs its cores at different
// speeds, level 1's figures are then those of the cores' mix, as the other
// levels' threads get it, and not of whichever core the one thread landed on.
//
// With --busy_level_table it prints the level table while busy processes
// (endless loops, BX_BENCH_BUSY of them, by default one per core this
// process may run on, each pinned to one of those cores) want the same
// cores: run it under taskset on the cores to measure, as the level table.
//
// With --thread_profile it prints, per network and level, one fresh
// process's two rounds of compilation and propagation, quiet and with the
// busy processes: wall, CPU (all threads and the caller's), context
// switches, and, in a build with BX_WORKER_STATS, where the split
// operations' time went (the caller's wait for shares others hold, the gaps
// between operations, spinning, sleeping and wake-ups).
//
// With --huge_page_table it prints cold and warm compiles of barley, link and
// munin1 in fresh processes with the engine's huge-page advice and with huge
// pages off, in an order where each kind follows each kind equally often.
//
// With --one_network NAME LEVEL it prints the level table's three figures for
// one network and level, taken in this process (no child), for a profiler.
//
// With --put_off NAME LEVEL ROUNDS it prints, for one network and level in
// this process, the medians of compilation and propagation with the
// products of messages put off to the receiving clique's next pass (as the
// engine runs) and with every product multiplied in at once, in turn.
//
// With --level_pairs it prints, for the networks and levels of the level
// table, warm compilations and propagations with the levels alternated round
// by round in one process per network (medians; BX_BENCH_LEVEL_ROUNDS, default
// 11): the ratios of levels without the swings between processes.
//
// With --memory_bandwidth it prints how fast 1, 2, 4 and 8 threads (or
// BX_BENCH_LEVELS) read and scale in place an array of 512 MiB, split into
// even slices: the ceiling of a level's gain on operations over tables far
// larger than the caches, which do little more per entry than that.
//
// With --result_bits it prints, for the networks named by
// BX_BENCH_RESULT_NETWORKS (default munin1 barley alarm), which of the ways
// of computing the same results change their bits: each network compiled
// and propagated at other levels and grain sizes, with every product of
// messages multiplied in at once, compressed, reset from saved potentials,
// with a node table touched, and compiled again in one domain, each against
// the first compilation at level 1 (how many beliefs differ, by how many
// units in the last place at most, and how far P(e) of evidence on every
// tenth node lies).
//
// A filter (--benchmark_filter) that selects standard networks that are
// not found, as compile_and_prior_beliefs/NAME, runs nothing: the program
// names them and where it looked (or says in one line that it found no
// network at all) on standard error, and exits with 1. Without a filter it
// runs the networks that it finds.
//
// --help lists the modes and the settings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <malloc.h>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <sstream>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <time.h>
#include <unistd.h>

#include "bench_networks.h"
#include "benchmark_main.h"
#include "inference/inference.h"
#include "inference/propagation/propagation.h"
#include "tables/tables.h"

namespace {

using namespace bench;

const char usage_text[] = R"(usage: inference_bench [Google Benchmark flags]
       inference_bench MODE

Without a mode: compilation and propagation of the standard networks and of
generated ones (compile_and_prior_beliefs/NAME, chain_lifecycle/N) in one
thread, with the triangulation, compile and evidence-propagation times, the
total clique size and the heap that the compiled network holds. A filter of
the benchmarks (the framework's flag, below) that selects a standard network
that is not found runs nothing: the program names the networks missing and
where it looked, and fails.

Modes:
  --level_table          wall and CPU time of compilation and propagation at
                         several concurrency levels, in fresh processes
  --busy_level_table     the level table while busy processes want the cores
  --level_pairs          warm compilations and propagations, the levels
                         alternated in one process per network
  --thread_profile       where the worker threads' time goes, quiet and busy
  --huge_page_table      compilations with huge pages advised and off
  --memory_bandwidth     how fast 1, 2, 4 and 8 threads read and scale memory
  --result_bits          which settings change the bits of the beliefs and of
                         P(e): levels, grain size, compression, saved
                         potentials, compiling again
  --one_network NAME LEVEL     the level table's figures of one network and
                               level, in this process (for a profiler)
  --put_off NAME LEVEL ROUNDS  products of messages put off against products
                               multiplied in at once, alternated

Settings (environment):
  BX_BENCH_LEVEL_NETWORKS  the networks of the level modes (default barley
                           munin diabetes link munin1; --thread_profile:
                           barley link munin1)
  BX_BENCH_LEVELS          the levels (default 1 2 4; --level_pairs: 1 4;
                           --memory_bandwidth: threads, 1 2 4 8)
  BX_BENCH_LEVEL_PROCESSES processes per figure of the level table (default 3)
  BX_BENCH_LEVEL_REPEATS   warm rounds in each of them (default 3)
  BX_BENCH_LEVEL_ROUNDS    rounds of --level_pairs (default 11)
  BX_BENCH_LEVEL_ONE_CORE_IN_TURN=1  level 1 on each allowed core in turn
  BX_BENCH_BUSY            busy processes (default one per allowed core)
  BX_BENCH_HUGE_PAGE_NETWORKS, BX_BENCH_HUGE_PAGE_RUNS,
  BX_BENCH_HUGE_PAGE_REPEATS, BX_BENCH_HUGE_PAGE_LEVEL,
  BX_BENCH_HUGE_PAGE_KIND  of --huge_page_table (default barley link munin1,
                           6 runs, 2 repeats, level 1, both kinds: advised,
                           off)
  BX_BENCH_RESULT_NETWORKS the networks of --result_bits (default munin1
                           barley alarm)
)";

// A generated network: every node takes up to three parents among the ten
// nodes made before it (a chain when max_parents is 1: the node before it),
// two or three states, random tables (fixed seed).
std::unique_ptr<loaded> generated(size_t n, size_t max_parents = 3)
{
    auto result = std::make_unique<loaded>();
    result->domain = bx_new_domain();
    std::mt19937 random(20261212);
    std::uniform_real_distribution<double> uniform(0.05, 1.0);
    for (size_t i = 0; i < n; ++i) {
        bx_node_t node = bx_domain_new_node(result->domain, bx_node_category_chance, bx_node_kind_discrete);
        bx_node_set_number_of_states(node, 2 + random() % 2);
        const size_t parents = i == 0 ? 0 : 1 + random() % max_parents;
        for (size_t p = 0; p < parents; ++p) {
            if (max_parents == 1) {
                bx_node_add_parent(node, result->nodes[i - 1]);
                break;
            }
            const size_t lowest = i > 10 ? i - 10 : 0;
            bx_node_add_parent(node, result->nodes[lowest + random() % (i - lowest)]);
        }
        result->nodes.push_back(node);
    }
    for (bx_node_t node : result->nodes) {
        bx_table_t table = bx_node_get_table(node);
        bx_number_t* data = bx_table_get_data(table);
        for (size_t e = 0; e < bx_table_get_size(table); ++e) data[e] = bx_number_t(uniform(random));
    }
    return result;
}

double total_clique_size(bx_domain_t domain)
{
    double total = 0.0;
    for (bx_clique_t c = bx_domain_get_first_clique(domain); c; c = bx_clique_get_next(c))
        total += double(bx_table_get_size(bx_clique_get_probability_table(c)));
    return total;
}

double read_all_beliefs(const std::vector<bx_node_t>& nodes)
{
    double sum = 0.0;
    for (bx_node_t node : nodes)
        for (size_t s = 0, n = bx_node_get_number_of_states(node); s < n; ++s) sum += bx_node_get_belief(node, s);
    return sum;
}

// Selects the sampled state of every tenth node and propagates: the time of
// one evidence propagation in milliseconds (-1 on failure).
double evidence_propagation(loaded& net)
{
    std::mt19937 random(7);
    const std::vector<size_t> config = sample_configuration(net.nodes, random);
    for (size_t i = 0; i < net.nodes.size(); i += 10) bx_node_select_state(net.nodes[i], config[i]);
    const auto t0 = clock_type::now();
    const bx_status_t status = bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal);
    const auto t1 = clock_type::now();
    bx_domain_retract_findings(net.domain);
    return status == 0 ? milliseconds(t0, t1) : -1.0;
}

void compile_and_propagate(benchmark::State& state, const std::function<std::unique_ptr<loaded>()>& make)
{
    std::unique_ptr<loaded> net;
    try {
        net = make();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    double triangulation_ms = 0.0, compile_ms = 0.0, propagation_ms = 0.0, clique_size = 0.0;
    double peak_bytes = 0.0;
    size_t runs = 0;
    for (auto _ : state) {
        bx_domain_uncompile(net->domain);
        const double heap_before = heap_in_use();
        const auto t0 = clock_type::now();
        if (bx_domain_triangulate(net->domain, bx_triangulation_method_best_greedy) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            return;
        }
        const auto t1 = clock_type::now();
        if (bx_domain_compile(net->domain) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            return;
        }
        benchmark::DoNotOptimize(read_all_beliefs(net->nodes));
        const auto t2 = clock_type::now();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        peak_bytes = std::max(peak_bytes, heap_in_use() - heap_before);
        triangulation_ms += milliseconds(t0, t1);
        compile_ms += milliseconds(t1, t2);
        ++runs;
    }
    clique_size = total_clique_size(net->domain);
    propagation_ms = evidence_propagation(*net);
    state.counters["triangulate_ms"] = triangulation_ms / double(runs);
    state.counters["compile_ms"] = compile_ms / double(runs);
    state.counters["evidence_prop_ms"] = propagation_ms;
    state.counters["clique_size"] = clique_size;
    state.counters["compiled_MB"] = peak_bytes / 1048576.0;
}

// The life of a chain of binary nodes, each the child of the one before:
// building it by calls, compiling it, propagating a finding on its first
// node, and deleting the compiled domain. Times in milliseconds per step; the
// iteration time is the sum of the four.
void chain_lifecycle(benchmark::State& state, size_t n)
{
    double build_ms = 0.0, compile_ms = 0.0, propagate_ms = 0.0, delete_ms = 0.0;
    size_t runs = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        bx_domain_t domain = bx_new_domain();
        bx_node_t previous = nullptr, first = nullptr;
        for (size_t i = 0; i < n; ++i) {
            bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
            bx_node_set_number_of_states(node, 2);
            if (previous) bx_node_add_parent(node, previous);
            bx_number_t* data = bx_table_get_data(bx_node_get_table(node));
            for (size_t e = 0, size = previous ? 4 : 2; e < size; ++e) data[e] = bx_number_t(e % 3 == 0 ? 0.7 : 0.3);
            if (!first) first = node;
            previous = node;
        }
        const auto t1 = clock_type::now();
        if (bx_domain_compile(domain) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            bx_domain_delete(domain);
            return;
        }
        const auto t2 = clock_type::now();
        bx_node_select_state(first, 1);
        if (bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            bx_domain_delete(domain);
            return;
        }
        benchmark::DoNotOptimize(bx_node_get_belief(previous, 0));
        const auto t3 = clock_type::now();
        bx_domain_delete(domain);
        const auto t4 = clock_type::now();
        state.SetIterationTime(std::chrono::duration<double>(t4 - t0).count());
        build_ms += milliseconds(t0, t1);
        compile_ms += milliseconds(t1, t2);
        propagate_ms += milliseconds(t2, t3);
        delete_ms += milliseconds(t3, t4);
        ++runs;
    }
    state.counters["build_ms"] = build_ms / double(runs);
    state.counters["compile_ms"] = compile_ms / double(runs);
    state.counters["propagate_ms"] = propagate_ms / double(runs);
    state.counters["delete_ms"] = delete_ms / double(runs);
}

// ---------------------------------------------------------------------------
// The level table

// Wall and CPU milliseconds of one piece of work.
struct timing {
    double wall_ms = -1.0;
    double cpu_ms = -1.0;
};

double cpu_now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

template <class Work>
timing time_work(Work&& work)
{
    const double c0 = cpu_now_ms();
    const auto t0 = clock_type::now();
    if (!work()) return {};
    const auto t1 = clock_type::now();
    return {milliseconds(t0, t1), cpu_now_ms() - c0};
}

timing faster(timing a, timing b)
{
    if (a.wall_ms < 0) return b;
    if (b.wall_ms < 0) return a;
    return b.wall_ms < a.wall_ms ? b : a;
}

// The figures of one network at one level.
struct level_figures {
    timing cold_compile, warm_compile, propagation;
};

bool compile(loaded& net)
{
    if (bx_domain_compile(net.domain) != 0) return false;
    benchmark::DoNotOptimize(read_all_beliefs(net.nodes));
    return true;
}

// Selects the sampled state of every tenth node and propagates.
bool propagate_evidence(loaded& net, const std::vector<size_t>& config)
{
    for (size_t i = 0; i < net.nodes.size(); i += 10) bx_node_select_state(net.nodes[i], config[i]);
    return bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal) == 0;
}

level_figures measure_level(const std::string& file, size_t level, int repeats)
{
    level_figures figures;
    std::unique_ptr<loaded> net = load_bif(file);
    bx_domain_set_concurrency_level(net->domain, level);
    if (bx_domain_triangulate(net->domain, bx_triangulation_method_best_greedy) != 0) return figures;
    figures.cold_compile = time_work([&] { return compile(*net); });
    std::mt19937 random(7);
    const std::vector<size_t> config = sample_configuration(net->nodes, random);
    for (int r = 0; r < repeats; ++r) {
        figures.propagation = faster(figures.propagation, time_work([&] { return propagate_evidence(*net, config); }));
        bx_domain_retract_findings(net->domain);
        bx_domain_uncompile(net->domain);
        if (bx_domain_triangulate(net->domain, bx_triangulation_method_best_greedy) != 0) break;
        figures.warm_compile = faster(figures.warm_compile, time_work([&] { return compile(*net); }));
    }
    return figures;
}

// Runs measure_level in a child process, so that every figure starts from a
// fresh heap; the figures come back through a pipe. Without huge pages the
// child asks the system not to back its memory with them.
level_figures measure_level_in_child(const std::string& file, size_t level, int repeats, bool huge_pages = true,
                                     int core = -1)
{
    level_figures figures;
    int channel[2];
    if (pipe(channel) != 0) return figures;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        level_figures measured;
        try {
#if defined(PR_SET_THP_DISABLE)
            if (!huge_pages) prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
#endif
            if (core >= 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(core, &one);
                sched_setaffinity(0, sizeof one, &one);
            }
            measured = measure_level(file, level, repeats);
        } catch (const std::exception&) {
        }
        const ssize_t written = write(channel[1], &measured, sizeof measured);
        _exit(written == ssize_t(sizeof measured) ? 0 : 1);
    }
    close(channel[1]);
    if (child > 0) {
        level_figures received;
        if (read(channel[0], &received, sizeof received) == ssize_t(sizeof received)) figures = received;
        waitpid(child, nullptr, 0);
    }
    close(channel[0]);
    return figures;
}

// The median by wall time of the figures that were taken.
timing median(std::vector<timing> figures)
{
    std::erase_if(figures, [](const timing& t) { return t.wall_ms < 0; });
    if (figures.empty()) return {};
    std::sort(figures.begin(), figures.end(), [](const timing& a, const timing& b) { return a.wall_ms < b.wall_ms; });
    return figures[(figures.size() - 1) / 2];
}

int environment_count(const char* name, int otherwise)
{
    const char* text = std::getenv(name);
    return text ? std::max(1, std::atoi(text)) : otherwise;
}

// The cores this process may run on.
std::vector<int> allowed_core_list()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cores.push_back(c);
    return cores;
}

// Every figure is the median over BX_BENCH_LEVEL_PROCESSES processes (warm
// figures: of each process's best). The processes of one network run in
// rounds of one per level, each round starting at the next level, after one
// uncounted process that touches the memory first, so that no level is
// always the first to meet memory the machine has not used lately.
int print_level_table()
{
    const char* names = std::getenv("BX_BENCH_LEVEL_NETWORKS");
    const int repeats = environment_count("BX_BENCH_LEVEL_REPEATS", 3);
    const int processes = environment_count("BX_BENCH_LEVEL_PROCESSES", 3);
    std::istringstream wanted(names ? names : "barley munin diabetes link munin1");
    const std::vector<std::string> files = network_files();
    std::vector<size_t> levels;
    std::istringstream level_list(std::getenv("BX_BENCH_LEVELS") ? std::getenv("BX_BENCH_LEVELS") : "1 2 4");
    for (size_t level; level_list >> level;)
        if (level > 0) levels.push_back(level);
    if (levels.empty()) return 1;
    const char* in_turn = std::getenv("BX_BENCH_LEVEL_ONE_CORE_IN_TURN");
    const bool one_core_in_turn = in_turn && std::atoi(in_turn) != 0;
    const std::vector<int> cores = allowed_core_list();
    if (one_core_in_turn) std::printf("level 1 on each of %zu cores in turn\n", cores.size());
    std::printf("%-10s %-13s", "network", "figure (ms)");
    for (size_t level : levels) std::printf("   L%zu wall    L%zu cpu", level, level);
    std::printf("  L%zu/L%zu wall\n", levels.front(), levels.back());
    for (std::string name; wanted >> name;) {
        const std::string file = network_file(files, name);
        if (file.empty()) {
            std::printf("%-10s not found\n", name.c_str());
            continue;
        }
        measure_level_in_child(file, levels.back(), 0);
        std::vector<std::vector<level_figures>> taken(levels.size());
        for (int round = 0; round < processes; ++round)
            for (size_t k = 0; k < levels.size(); ++k) {
                const size_t i = (size_t(round) + k) % levels.size();
                const int core =
                    one_core_in_turn && levels[i] == 1 && !cores.empty() ? cores[size_t(round) % cores.size()] : -1;
                taken[i].push_back(measure_level_in_child(file, levels[i], repeats, true, core));
            }
        const struct {
            const char* label;
            timing level_figures::*figure;
        } rows[] = {{"cold compile", &level_figures::cold_compile},
                    {"warm compile", &level_figures::warm_compile},
                    {"propagation", &level_figures::propagation}};
        for (const auto& row : rows) {
            std::printf("%-10s %-13s", name.c_str(), row.label);
            std::vector<timing> medians;
            for (const std::vector<level_figures>& per_level : taken) {
                std::vector<timing> figures;
                for (const level_figures& f : per_level) figures.push_back(f.*row.figure);
                medians.push_back(median(figures));
                std::printf(" %9.1f %9.1f", medians.back().wall_ms, medians.back().cpu_ms);
            }
            const double w1 = medians.front().wall_ms, w4 = medians.back().wall_ms;
            std::printf("  %9.2f\n", w1 > 0 && w4 > 0 ? w1 / w4 : 0.0);
        }
        std::fflush(stdout);
    }
    return 0;
}

// Median, least and greatest wall time of the figures that were taken.
struct spread {
    timing middle, least, most;
};

spread spread_of(std::vector<timing> figures)
{
    std::erase_if(figures, [](const timing& t) { return t.wall_ms < 0; });
    if (figures.empty()) return {};
    std::sort(figures.begin(), figures.end(), [](const timing& a, const timing& b) { return a.wall_ms < b.wall_ms; });
    return {figures[(figures.size() - 1) / 2], figures.front(), figures.back()};
}

// Cold and warm compiles at level 1 (BX_BENCH_HUGE_PAGE_LEVEL) of the
// networks named by BX_BENCH_HUGE_PAGE_NETWORKS (default barley link munin1),
// in fresh processes with huge pages as the engine advises them and with huge
// pages off for the process. A fresh process's first touch of memory costs
// what the processes before it left behind, so the processes of a network go
// in the order with, without, without, with, with, ... (BX_BENCH_HUGE_PAGE_RUNS
// of each kind, default 6, after one uncounted process), in which each kind
// follows each kind equally often. Cold: the first compile of the process;
// warm: the fastest of BX_BENCH_HUGE_PAGE_REPEATS (default 2) further
// uncompile-compile rounds. Prints the median and the range of each, and the
// ratio of the medians (with / without). The memory state is whatever the
// machine is in: run it under bench/fragment_memory for fragmented memory.
// BX_BENCH_HUGE_PAGE_KIND=advised or off runs only processes of that kind,
// none of them uncounted: with BX_BENCH_HUGE_PAGE_RUNS=1, one process on
// memory fragmented afresh for it.
int print_huge_page_table()
{
    const char* names = std::getenv("BX_BENCH_HUGE_PAGE_NETWORKS");
    const int runs = environment_count("BX_BENCH_HUGE_PAGE_RUNS", 6);
    const int repeats = environment_count("BX_BENCH_HUGE_PAGE_REPEATS", 2);
    const size_t level = size_t(environment_count("BX_BENCH_HUGE_PAGE_LEVEL", 1));
    const std::vector<std::string> files = network_files();
    std::istringstream wanted(names ? names : "barley link munin1");
    const char* only = std::getenv("BX_BENCH_HUGE_PAGE_KIND");
    const int only_kind = !only ? -1 : std::strcmp(only, "advised") == 0 ? 1 : std::strcmp(only, "off") == 0 ? 0 : -1;
    std::printf("%-8s %-5s %-8s %10s %21s %10s   %s\n", "network", "kind", "huge", "wall (ms)", "range", "cpu (ms)",
                "with/without");
    for (std::string name; wanted >> name;) {
        const std::string file = network_file(files, name);
        if (file.empty()) {
            std::printf("%-8s not found\n", name.c_str());
            continue;
        }
        std::vector<level_figures> taken[2];  // [huge pages]
        if (only_kind >= 0) {
            for (int run = 0; run < runs; ++run)
                taken[only_kind].push_back(measure_level_in_child(file, level, repeats, only_kind == 1));
        } else {
            for (int run = 0; run <= 2 * runs; ++run) {
                const bool huge = (run + 1) / 2 % 2 == 0;
                const level_figures f = measure_level_in_child(file, level, repeats, huge);
                if (run > 0) taken[huge].push_back(f);
            }
        }
        for (const auto& [kind, figure] : {std::pair{"cold", &level_figures::cold_compile},
                                           std::pair{"warm", &level_figures::warm_compile}}) {
            spread s[2];
            for (const bool huge : {true, false}) {
                std::vector<timing> figures;
                for (const level_figures& f : taken[huge]) figures.push_back(f.*figure);
                s[huge] = spread_of(figures);
            }
            for (const bool huge : {true, false}) {
                if (taken[huge].empty()) continue;
                std::printf("%-8s %-5s %-8s %10.1f %10.1f-%-10.1f %10.1f", name.c_str(), kind, huge ? "advised" : "off",
                            s[huge].middle.wall_ms, s[huge].least.wall_ms, s[huge].most.wall_ms, s[huge].middle.cpu_ms);
                if (huge && s[false].middle.wall_ms > 0)
                    std::printf("   %.2f", s[true].middle.wall_ms / s[false].middle.wall_ms);
                std::printf("\n");
            }
        }
        std::fflush(stdout);
    }
    return 0;
}


// ---------------------------------------------------------------------------
// The busy machine and where the threads' time goes

// Busy processes, each an endless loop pinned to one of the cores this
// process may run on (in turn), from construction until destruction: the
// other programs that want the same cores as the engine's threads.
class busy_processes {
public:
    explicit busy_processes(size_t count)
    {
        const std::vector<int> cores = allowed_core_list();
        std::fflush(nullptr);
        for (size_t i = 0; i < count && !cores.empty(); ++i) {
            const pid_t child = fork();
            if (child == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cores[i % cores.size()], &one);
                sched_setaffinity(0, sizeof one, &one);
                for (unsigned long spin = 0;; ++spin) benchmark::DoNotOptimize(spin);
            }
            if (child > 0) children_.push_back(child);
        }
    }
    ~busy_processes()
    {
        for (const pid_t child : children_) kill(child, SIGKILL);
        for (const pid_t child : children_) waitpid(child, nullptr, 0);
    }
    busy_processes(const busy_processes&) = delete;
    busy_processes& operator=(const busy_processes&) = delete;

private:
    std::vector<pid_t> children_;
};

// The number of cores this process may run on.
size_t allowed_cores() { return allowed_core_list().size(); }

// The level table with busy processes on the measured cores: as many as
// BX_BENCH_BUSY says, by default one per core this process may run on.
int print_busy_level_table()
{
    const size_t count = size_t(environment_count("BX_BENCH_BUSY", int(allowed_cores())));
    std::printf("with %zu busy processes pinned to the measured cores\n", count);
    busy_processes busy(count);
    return print_level_table();
}

// What one process's compilation, warm recompilation and propagation did
// with its threads (worker statistics, in a build with BX_WORKER_STATS) and
// the process's own counts of CPU time and context switches.
struct thread_profile {
    double wall_ms = -1.0, cpu_ms = 0.0, caller_cpu_ms = 0.0;
    long voluntary_switches = 0, involuntary_switches = 0;
    bx::detail::worker_statistics workers{};
};

thread_profile profile_level(const std::string& file, size_t level)
{
    thread_profile profile;
    std::unique_ptr<loaded> net = load_bif(file);
    bx_domain_set_concurrency_level(net->domain, level);
    std::mt19937 random(7);
    const std::vector<size_t> config = sample_configuration(net->nodes, random);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    timespec caller0{}, caller1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &caller0);
    const timing t = time_work([&] {
        for (int round = 0; round < 2; ++round) {
            bx_domain_uncompile(net->domain);
            if (bx_domain_triangulate(net->domain, bx_triangulation_method_best_greedy) != 0) return false;
            if (!compile(*net) || !propagate_evidence(*net, config)) return false;
            bx_domain_retract_findings(net->domain);
        }
        return true;
    });
    getrusage(RUSAGE_SELF, &after);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &caller1);
    profile.caller_cpu_ms = double(caller1.tv_sec - caller0.tv_sec) * 1e3 + double(caller1.tv_nsec - caller0.tv_nsec) / 1e6;
    profile.wall_ms = t.wall_ms;
    profile.cpu_ms = t.cpu_ms;
    profile.voluntary_switches = after.ru_nvcsw - before.ru_nvcsw;
    profile.involuntary_switches = after.ru_nivcsw - before.ru_nivcsw;
    profile.workers = bx::detail::worker_stats();
    return profile;
}

thread_profile profile_level_in_child(const std::string& file, size_t level)
{
    thread_profile profile;
    int channel[2];
    if (pipe(channel) != 0) return profile;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        thread_profile measured;
        try {
            measured = profile_level(file, level);
        } catch (const std::exception&) {
        }
        const ssize_t written = write(channel[1], &measured, sizeof measured);
        _exit(written == ssize_t(sizeof measured) ? 0 : 1);
    }
    close(channel[1]);
    if (child > 0) {
        thread_profile received;
        if (read(channel[0], &received, sizeof received) == ssize_t(sizeof received)) profile = received;
        waitpid(child, nullptr, 0);
    }
    close(channel[0]);
    return profile;
}

// For each network and level (BX_BENCH_LEVEL_NETWORKS, BX_BENCH_LEVELS), in
// a fresh process: two rounds of triangulation, compilation and an evidence
// propagation, quiet and with BX_BENCH_BUSY busy processes (default one per
// allowed core; 0 for quiet only), and where the threads' time went.
int print_thread_profile()
{
    const char* names = std::getenv("BX_BENCH_LEVEL_NETWORKS");
    std::istringstream wanted(names ? names : "barley link munin1");
    const std::vector<std::string> files = network_files();
    std::vector<size_t> levels;
    std::istringstream level_list(std::getenv("BX_BENCH_LEVELS") ? std::getenv("BX_BENCH_LEVELS") : "1 2 4");
    for (size_t level; level_list >> level;)
        if (level > 0) levels.push_back(level);
    const char* busy_text = std::getenv("BX_BENCH_BUSY");
    const size_t busy_count = busy_text ? size_t(std::atoi(busy_text)) : allowed_cores();
    std::printf("%-8s %4s %2s %8s %8s %8s %6s %6s | %6s %6s %6s %8s %8s %6s %7s %6s %6s | %-26s| %8s %8s %6s %6s %6s\n",
                "network", "busy", "L", "wall", "cpu", "callcpu", "vcsw", "ivcsw", "ops", "shares", "caller", "op_ms",
                "tail_ms", "long", "gap_ms", "wakes", "csleep", "gaps <10 <50 <200 <1000 more", "spin_ms",
                "share_ms", "wsleep", "wshare", "stops");
    for (std::string name; wanted >> name;) {
        const std::string file = network_file(files, name);
        if (file.empty()) continue;
        for (const size_t busy : {size_t(0), busy_count}) {
            std::unique_ptr<busy_processes> processes;
            if (busy) processes = std::make_unique<busy_processes>(busy);
            for (const size_t level : levels) {
                const thread_profile p = profile_level_in_child(file, level);
                const bx::detail::worker_statistics& w = p.workers;
                std::printf("%-8s %4zu %2zu %8.1f %8.1f %8.1f %6ld %6ld | %6lu %6lu %6lu %8.1f %8.1f %6lu %7.1f %6lu %6lu | "
                            "%5lu %5lu %5lu %5lu %5lu | %8.1f %8.1f %6lu %6lu %6lu\n",
                            name.c_str(), busy, level, p.wall_ms, p.cpu_ms, p.caller_cpu_ms, p.voluntary_switches,
                            p.involuntary_switches, w.operations, w.shares, w.caller_shares, w.operation_ms, w.tail_ms,
                            w.long_tails, w.gap_ms, w.wakes, w.caller_sleeps, w.gaps[0], w.gaps[1], w.gaps[2],
                            w.gaps[3], w.gaps[4], w.worker_spin_ms, w.worker_share_ms, w.worker_sleeps,
                            w.worker_shares, w.spin_stops);
                std::fflush(stdout);
            }
            if (busy_count == 0) break;
        }
    }
    return 0;
}

// Best of five passes of `threads` threads over even slices of the array,
// each running pass(first, last); bytes per second of the array.
template <class Pass>
double array_rate(std::vector<double>& array, size_t threads, Pass pass)
{
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> team;
        const size_t slice = array.size() / threads;
        for (size_t t = 0; t < threads; ++t)
            team.emplace_back([&, t] { pass(array.data() + t * slice, array.data() + (t + 1) * slice); });
        for (std::thread& thread : team) thread.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, double(slice * threads * sizeof(double)) / seconds);
    }
    return best;
}

// Compiles and propagates the network (uncompiled first) `rounds` times under
// each of `count` settings in turn, apply(k) setting setting k, after one
// uncounted round, so that every setting sees the same machine and the same
// heap: the medians of each (wall and CPU ms of compilation, then of
// propagation), or nothing when a compilation or propagation failed.
template <class Apply>
std::vector<std::array<double, 4>> alternate_settings(loaded& net, size_t count, int rounds, Apply apply)
{
    std::mt19937 random(7);
    const std::vector<size_t> config = sample_configuration(net.nodes, random);
    std::vector<std::array<std::vector<double>, 4>> figures(count);
    for (int round = -1; round < rounds; ++round)
        for (size_t k = 0; k < count; ++k) {
            apply(k);
            bx_domain_retract_findings(net.domain);
            bx_domain_uncompile(net.domain);
            if (bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy) != 0) return {};
            const timing c = time_work([&] { return compile(net); });
            const timing p = time_work([&] { return propagate_evidence(net, config); });
            if (c.wall_ms < 0 || p.wall_ms < 0) return {};
            const double values[4] = {c.wall_ms, c.cpu_ms, p.wall_ms, p.cpu_ms};
            for (int j = 0; round >= 0 && j < 4; ++j) figures[k][j].push_back(values[j]);
        }
    std::vector<std::array<double, 4>> medians(count);
    for (size_t k = 0; k < count; ++k)
        for (int j = 0; j < 4; ++j) {
            std::vector<double>& v = figures[k][j];
            std::sort(v.begin(), v.end());
            medians[k][j] = v[v.size() / 2];
        }
    return medians;
}

// Compilation and propagation of one network at one level in this process,
// with the products of messages put off to the receiving clique's next
// marginalization (the engine's way) and with every product multiplied in at
// once, in turn.
int print_put_off_pairs(const std::string& file, size_t level, int rounds)
{
    std::unique_ptr<loaded> net = load_bif(file);
    bx_domain_set_concurrency_level(net->domain, level);
    const auto medians =
        alternate_settings(*net, 2, rounds, [](size_t k) { bx::detail::put_off_from(k == 0 ? 0 : SIZE_MAX); });
    bx::detail::put_off_from(0);
    if (medians.empty()) return 1;
    std::printf("level %zu, %d rounds, medians   compile wall     cpu   propagation wall     cpu\n", level, rounds);
    for (size_t k = 0; k < 2; ++k) {
        std::printf("%-32s", k == 0 ? "products put off" : "products at once");
        for (double figure : medians[k]) std::printf(" %8.1f", figure);
        std::printf("\n");
    }
    return 0;
}

// The levels (BX_BENCH_LEVELS, default 1 and 4) of each network named by
// BX_BENCH_LEVEL_NETWORKS in one process per network, level after level in
// every round (BX_BENCH_LEVEL_ROUNDS, default 11): warm compilations and
// propagations only, but free of the swings between processes that the
// level table's medians carry on a virtual machine. Prints the medians, the
// wall-time gain of the last level over the first and its CPU time over the
// first's.
int print_level_pairs()
{
    const char* names = std::getenv("BX_BENCH_LEVEL_NETWORKS");
    std::istringstream wanted(names ? names : "barley munin diabetes link munin1");
    std::istringstream level_list(std::getenv("BX_BENCH_LEVELS") ? std::getenv("BX_BENCH_LEVELS") : "1 4");
    const int rounds = environment_count("BX_BENCH_LEVEL_ROUNDS", 11);
    std::vector<size_t> levels;
    for (size_t level; level_list >> level;)
        if (level > 0) levels.push_back(level);
    if (levels.empty()) return 1;
    const std::vector<std::string> files = network_files();
    std::printf("%-10s %5s %13s %9s %13s %9s\n", "network", "level", "compile wall", "cpu", "propagation", "cpu");
    for (std::string name; wanted >> name;) {
        const std::string file = network_file(files, name);
        if (file.empty()) {
            std::printf("%-10s not found\n", name.c_str());
            continue;
        }
        std::unique_ptr<loaded> net = load_bif(file);
        const auto medians = alternate_settings(*net, levels.size(), rounds, [&](size_t k) {
            bx_domain_set_concurrency_level(net->domain, levels[k]);
        });
        if (medians.empty()) {
            std::printf("%-10s failed\n", name.c_str());
            continue;
        }
        for (size_t k = 0; k < levels.size(); ++k)
            std::printf("%-10s %5zu %13.1f %9.1f %13.1f %9.1f\n", name.c_str(), levels[k], medians[k][0],
                        medians[k][1], medians[k][2], medians[k][3]);
        const auto& first = medians.front();
        const auto& last = medians.back();
        std::printf("%-10s %5s %13.2f %9.2f %13.2f %9.2f\n", name.c_str(), "gain", first[0] / last[0],
                    last[1] / first[1], first[2] / last[2], last[3] / first[3]);
        std::fflush(stdout);
    }
    return 0;
}

int print_memory_bandwidth()
{
    std::vector<double> array(size_t{1} << 26, 1.0);  // 512 MiB, touched
    std::istringstream level_list(std::getenv("BX_BENCH_LEVELS") ? std::getenv("BX_BENCH_LEVELS") : "1 2 4 8");
    std::vector<double> sums(64);
    std::printf("%7s %12s %8s %12s %8s\n", "threads", "read GB/s", "x 1", "scale GB/s", "x 1");
    double read_one = 0, scale_one = 0;
    for (size_t threads; level_list >> threads;) {
        if (threads == 0 || threads > sums.size()) continue;
        std::atomic<size_t> next{0};
        const double read = array_rate(array, threads, [&](const double* first, const double* last) {
            double a = 0, b = 0, c = 0, d = 0;
            for (; first + 4 <= last; first += 4) {
                a += first[0];
                b += first[1];
                c += first[2];
                d += first[3];
            }
            sums[next++ % sums.size()] = a + b + c + d;
        });
        const double scale = array_rate(array, threads, [](double* first, double* last) {
            for (; first < last; ++first) *first *= 1.0000001;
        });
        if (read_one == 0) {
            read_one = read;
            scale_one = scale;
        }
        std::printf("%7zu %12.1f %8.2f %12.1f %8.2f\n", threads, read / 1e9, read / read_one, scale / 1e9,
                    scale / scale_one);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// What changes the bits of the results

// The beliefs of every node after the compilation and after evidence on
// every tenth node (the configuration's states), and the probability of that
// evidence (the normalization constant times the approximation constant,
// which is 1 in a domain that is neither compressed nor approximated); or
// the name of the error that stopped them.
struct result_figures {
    std::vector<double> beliefs;
    double evidence = -1.0;
    const char* failure = nullptr;
};

result_figures failed_figures()
{
    result_figures figures;
    figures.failure = bx_error_name(bx_error_code());
    return figures;
}

void append_beliefs(std::vector<double>& beliefs, const std::vector<bx_node_t>& nodes)
{
    for (bx_node_t node : nodes)
        for (size_t s = 0, n = bx_node_get_number_of_states(node); s < n; ++s)
            beliefs.push_back(double(bx_node_get_belief(node, s)));
}

// The figures of a compiled domain in sum equilibrium without evidence,
// whose evidence is retracted again.
result_figures take_result_figures(loaded& net, const std::vector<size_t>& config)
{
    result_figures figures;
    append_beliefs(figures.beliefs, net.nodes);
    for (size_t i = 0; i < net.nodes.size(); i += 10) bx_node_select_state(net.nodes[i], config[i]);
    if (bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0)
        return failed_figures();
    append_beliefs(figures.beliefs, net.nodes);
    figures.evidence =
        bx_domain_get_normalization_constant(net.domain) * bx_domain_get_approximation_constant(net.domain);
    bx_domain_retract_findings(net.domain);
    return figures;
}

// How far apart two doubles are in units in the last place: the number of
// doubles between them, plus one; 0 for equal values.
uint64_t ulps_apart(double a, double b)
{
    auto ordered = [](double x) {
        int64_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        return bits < 0 ? std::numeric_limits<int64_t>::min() - bits : bits;
    };
    const int64_t x = ordered(a), y = ordered(b);
    return x > y ? uint64_t(x) - uint64_t(y) : uint64_t(y) - uint64_t(x);
}

// One line of the table: how many beliefs differ from the reference's and by
// how many units in the last place at most, and how far the probability of
// the evidence lies from the reference's.
void print_result_difference(const std::string& name, const std::string& way, const result_figures& reference,
                             const result_figures& figures)
{
    std::printf("%-10s %-36s", name.c_str(), way.c_str());
    if (figures.failure || figures.beliefs.size() != reference.beliefs.size()) {
        std::printf(" failed: %s\n", figures.failure ? figures.failure : "the beliefs differ in number");
        return;
    }
    size_t differing = 0;
    uint64_t most = 0;
    for (size_t i = 0; i < figures.beliefs.size(); ++i) {
        const uint64_t apart = ulps_apart(reference.beliefs[i], figures.beliefs[i]);
        differing += apart != 0;
        most = std::max(most, apart);
    }
    std::printf(" %7zu of %-7zu %9llu %9llu\n", differing, figures.beliefs.size(), (unsigned long long)most,
                (unsigned long long)ulps_apart(reference.evidence, figures.evidence));
    std::fflush(stdout);
}

// Triangulates (best greedy) and compiles a loaded domain.
bool triangulate_and_compile(loaded& net)
{
    return bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy) == 0 &&
           bx_domain_compile(net.domain) == 0;
}

// A way of computing a network's results: what is done to a fresh domain
// before its compilation and after it (false on failure).
struct result_way {
    const char* name;
    std::function<void(loaded&)> before;
    std::function<bool(loaded&)> after;
};

// The ways that set up a fresh domain, given the configuration of the
// evidence.
std::vector<result_way> result_ways(const std::vector<size_t>& config)
{
    const auto nothing_before = [](loaded&) {};
    const auto nothing_after = [](loaded&) { return true; };
    const auto propagate = [](loaded& net) {
        return bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal) == 0;
    };
    return {
        {"level 2", [](loaded& net) { bx_domain_set_concurrency_level(net.domain, 2); }, nothing_after},
        {"level 4", [](loaded& net) { bx_domain_set_concurrency_level(net.domain, 4); }, nothing_after},
        {"level 4, grain size 100",
         [](loaded& net) {
             bx_domain_set_concurrency_level(net.domain, 4);
             bx_domain_set_grain_size(net.domain, 100);
         },
         nothing_after},
        {"every product multiplied in at once", [](loaded&) { bx::detail::put_off_from(SIZE_MAX); },
         nothing_after},
        {"compressed", nothing_before,
         [propagate](loaded& net) { return bx_domain_compress(net.domain) >= 0 && propagate(net); }},
        {"one node table touched, unchanged", nothing_before,
         [propagate](loaded& net) { return bx_node_touch_table(net.nodes.front()) == 0 && propagate(net); }},
        {"reset from saved potentials", nothing_before,
         [propagate, &config](loaded& net) {
             if (bx_domain_save_to_memory(net.domain) != 0) return false;
             for (size_t i = 0; i < net.nodes.size(); i += 10) bx_node_select_state(net.nodes[i], config[i]);
             if (!propagate(net)) return false;
             bx_domain_retract_findings(net.domain);
             return propagate(net);  // copies the saved tables back
         }},
    };
}

// The figures after each of `rounds` compilations of one domain, with the
// node tables put back as the network was read before each, or left as the
// compilation before left them. Stops at the first failure, whose figures
// are the last.
std::vector<result_figures> figures_of_compilations(const std::string& file,
                                                    const std::vector<size_t>& config, int rounds,
                                                    bool put_back)
{
    std::unique_ptr<loaded> net = load_bif(file);
    std::vector<std::vector<bx_number_t>> tables;
    for (bx_node_t node : net->nodes) {
        bx_table_t table = bx_node_get_table(node);
        const bx_number_t* data = bx_table_get_data(table);
        tables.emplace_back(data, data + bx_table_get_size(table));
    }
    std::vector<result_figures> figures;
    for (int round = 1; round <= rounds; ++round) {
        if (round > 1 && bx_domain_uncompile(net->domain) != 0) break;
        if (put_back)
            for (size_t i = 0; i < net->nodes.size(); ++i)
                std::copy(tables[i].begin(), tables[i].end(),
                          bx_table_get_data(bx_node_get_table(net->nodes[i])));
        if (!triangulate_and_compile(*net)) break;
        figures.push_back(take_result_figures(*net, config));
        if (figures.back().failure) return figures;
    }
    if (figures.size() < size_t(rounds)) figures.push_back(failed_figures());
    return figures;
}

// For the networks named by BX_BENCH_RESULT_NETWORKS (default munin1 barley
// alarm), the results of each network computed in several ways, each against
// the first compilation of a fresh domain at level 1 with the default grain
// size: which of the engine's ways of computing them change the bits of the
// beliefs and of the probability of the evidence, and which do not. The
// compilations again in one domain show the node tables' normalization at
// each reset: the domain whose node tables are put back as they were read
// before each compilation gives the bits of the first one.
int print_result_bits()
{
    const char* names = std::getenv("BX_BENCH_RESULT_NETWORKS");
    std::istringstream wanted(names ? names : "munin1 barley alarm");
    const std::vector<std::string> files = network_files();
    std::printf("%-10s %-36s %18s %9s %9s\n", "network", "computed with", "beliefs differing", "most ulps",
                "P(e) ulps");
    for (std::string name; wanted >> name;) {
        const std::string file = network_file(files, name);
        if (file.empty()) {
            std::printf("%-10s not found\n", name.c_str());
            continue;
        }
        std::vector<size_t> config;
        {
            std::unique_ptr<loaded> net = load_bif(file);
            std::mt19937 random(7);
            config = sample_configuration(net->nodes, random);
        }
        const std::vector<result_figures> again = figures_of_compilations(file, config, 5, false);
        const result_figures& reference = again.front();
        if (reference.failure) {
            std::printf("%-10s failed: %s\n", name.c_str(), reference.failure);
            continue;
        }
        uint64_t digest = 14695981039346656037ull;  // FNV-1a over the beliefs' bits
        for (double belief : reference.beliefs) {
            uint64_t bits = 0;
            std::memcpy(&bits, &belief, sizeof bits);
            for (int byte = 0; byte < 8; ++byte)
                digest = (digest ^ ((bits >> (8 * byte)) & 0xff)) * 1099511628211ull;
        }
        std::printf("%-10s %-36s beliefs %016llx, P(e) %a\n", name.c_str(), "first compilation, level 1",
                    (unsigned long long)digest, reference.evidence);
        for (const result_way& way : result_ways(config)) {
            std::unique_ptr<loaded> net = load_bif(file);
            way.before(*net);
            const bool ready = triangulate_and_compile(*net) && way.after(*net);
            print_result_difference(name, way.name, reference,
                                    ready ? take_result_figures(*net, config) : failed_figures());
            bx::detail::put_off_from(0);
        }
        for (size_t round = 1; round < again.size(); ++round)
            print_result_difference(name, "compilation " + std::to_string(round + 1) + " in one domain",
                                    reference, again[round]);
        print_result_difference(name, "compilation 5, node tables put back", reference,
                                figures_of_compilations(file, config, 5, true).back());
    }
    return 0;
}

// Registers compile_and_prior_beliefs/NAME, over the network that make
// loads.
void register_compile_and_propagate(const std::string& name, std::function<std::unique_ptr<loaded>()> make)
{
    benchmark::RegisterBenchmark(("compile_and_prior_beliefs/" + name).c_str(),
                                 [make](benchmark::State& state) { compile_and_propagate(state, make); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// Where the framework's filter (--benchmark_filter) selects standard
// networks that the networks' directory lacks, as the benchmarks
// compile_and_prior_beliefs/NAME: names them and where they were looked for
// (unless network_files() has said that there are none), and returns 1, so
// that nothing runs; else 0. Without a filter the program runs the networks
// there are.
int refuse_missing_networks(const std::vector<std::string>& files)
{
    if (benchmark::GetBenchmarkFilter().empty()) return 0;
    std::string missing;
    const auto as_registered = [](const std::string& name) { register_compile_and_propagate(name, nullptr); };
    for (const std::string& name : filter_selects(standard_networks, as_registered))
        if (network_file(files, name).empty()) missing += (missing.empty() ? "" : ", ") + name;
    if (missing.empty()) return 0;
    if (!files.empty()) report_missing_networks(missing);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (asks_for_help(argc, argv)) return print_help(argc, argv, usage_text + networks_usage());
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--level_table") == 0) return print_level_table();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--huge_page_table") == 0) return print_huge_page_table();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--busy_level_table") == 0) return print_busy_level_table();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--thread_profile") == 0) return print_thread_profile();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--memory_bandwidth") == 0) return print_memory_bandwidth();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--level_pairs") == 0) return print_level_pairs();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--result_bits") == 0) return print_result_bits();
    // One process, one network, one level, no child processes: the figures
    // of measure_level, for a profiler run on this process.
    // One process, one network and level: products put off against
    // products multiplied in at once, alternating.
    if (argc == 5 && std::strcmp(argv[1], "--put_off") == 0) {
        const std::string file = network_file(network_files(), argv[2]);
        if (file.empty()) return 1;
        return print_put_off_pairs(file, size_t(std::max(1, std::atoi(argv[3]))), std::max(1, std::atoi(argv[4])));
    }
    if (argc == 4 && std::strcmp(argv[1], "--one_network") == 0) {
        const std::string file = network_file(network_files(), argv[2]);
        if (file.empty()) return 1;
        const level_figures f = measure_level(file, size_t(std::max(1, std::atoi(argv[3]))), 3);
        std::printf("cold compile %.1f ms (cpu %.1f), warm compile %.1f (%.1f), propagation %.1f (%.1f)\n",
                    f.cold_compile.wall_ms, f.cold_compile.cpu_ms, f.warm_compile.wall_ms, f.warm_compile.cpu_ms,
                    f.propagation.wall_ms, f.propagation.cpu_ms);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    const std::vector<std::string> files = network_files();
    if (int refused = refuse_missing_networks(files)) return refused;
    for (const std::string& file : files) {
        std::string name = file.substr(file.find_last_of('/') + 1);
        name = name.substr(0, name.size() - 4);
        register_compile_and_propagate(name, [file] { return load_bif(file); });
    }
    for (size_t n : {1000, 10000, 30000})
        register_compile_and_propagate("generated_" + std::to_string(n), [n] { return generated(n); });
    register_compile_and_propagate("chain_100000", [] { return generated(100000, 1); });
    for (size_t n : {10000, 100000}) {
        benchmark::RegisterBenchmark(("chain_lifecycle/" + std::to_string(n)).c_str(),
                                     [n](benchmark::State& state) { chain_lifecycle(state, n); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return run_selected_benchmarks();
}
