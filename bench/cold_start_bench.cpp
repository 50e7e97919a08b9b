// cold_start_bench.cpp: the cost of compiling and propagating a network in a
// fresh process, where every page of memory that the work touches is
// touched for the first time and costs a page fault (tens of microseconds
// each on a virtual machine that traps them to its host). Short-lived
// programs (command-line tools, one request per process, tests) pay that
// in full; the other benchmarks, which repeat the work in one process, do
// not see it.
//
// Each run is a process of its own (this program executed anew with
// --run): it reads a BIF network (BX_BENCH_NETWORKS, as the other
// benchmarks) and builds it by calls, draws a configuration for evidence,
// and then, in the measured span, compiles the domain (triangulation with
// the default method, table allocation and the first propagation), reads
// every prior belief, selects the drawn state of every tenth node,
// propagates and reads every belief again. Per network the program prints
// the medians over the runs of
//   span faults   minor page faults within the span (all threads),
//   proc faults   minor page faults of the whole process (from its start,
//                 the program's loading and the network's reading included),
//   span cpu      processor time of the span (all threads), microseconds,
//   cpu q1        its first quartile over the runs (what other programs on
//                 the machine add to a run only ever raises it, and the
//                 quartile less than the median),
//   span wall     wall time of the span, microseconds,
//   proc cpu      processor time of the whole process, microseconds,
//   heap          heap that the compiled domain holds after the span, KiB.
//
// Settings (environment):
//   BX_BENCH_COLD_NETWORKS  the networks, by name (default: the small ones,
//                           asia to hailfinder, and win95pts and pigs)
//   BX_BENCH_COLD_RUNS      processes per network and program (default 15)
//   BX_BENCH_COLD_LEVEL     the domains' concurrency level (default 1)
//
// Without a BIF file in the networks' directory it says so in one line
// and fails; it fails too when none of the networks it names could be
// measured.
//
// With --against PROGRAM it compares two builds of this program (say, one
// built from an older commit) on the same networks: the runs alternate
// between PROGRAM and this program, one process each, in the order ABBA,
// so that both meet the same machine state equally often. It prints both
// programs' medians and the ratio of this program's to PROGRAM's. On a
// shared machine, pin it to one core for comparisons of time
// (taskset -c 5 cold_start_bench --against ...): the runs of both then
// take turns on that core.
//
// With --run NAME the program makes one run in this process and prints
// its figures on one line: the process under a profiler (--run NAME NAME...
// makes a run of each network in turn, all but the first warm, which shows
// bench/code_pages.py the code that all of them run; when one of them is
// not found, it names those missing and where it looked, runs none and
// exits with 77, the status of a skipped test). Under callgrind,
// whose instruction counts do not depend on the machine's load,
// --toggle-collect=measured_span counts the span alone, as in
// "valgrind --tool=callgrind --toggle-collect=measured_span
// cold_start_bench --run alarm".
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_networks.h"
#include "fresh_process.h"
#include "usage.h"

namespace {

using namespace bench;

const char usage_text[] = R"(usage: cold_start_bench
       cold_start_bench --against PROGRAM
       cold_start_bench --run NAME...

Compiles and propagates each network in fresh processes (this program run
anew with --run) and prints the medians over the runs of the page faults,
processor and wall time of that work (span) and of the whole process
(proc), and the heap the compiled domain holds.
  --against PROGRAM  alternates the runs with those of PROGRAM, another build
                     of this program, and prints both and the ratios
  --run NAME...      one run of each network in this process, a line each:
                     for a profiler (callgrind's
                     --toggle-collect=measured_span counts the span alone);
                     none, and status 77, when one of them is not found

Settings (environment):
  BX_BENCH_COLD_NETWORKS  the networks, by name (default asia cancer
                          earthquake sachs survey alarm child insurance water
                          mildew hailfinder win95pts pigs)
  BX_BENCH_COLD_RUNS      processes per network and program (default 15)
  BX_BENCH_COLD_LEVEL     the domains' concurrency level (default 1)
)";

// The figures of one run, or of the runs (cpu_first_quartile_us only
// there).
struct run_figures {
    double span_faults = -1, process_faults = -1, span_cpu_us = -1, cpu_first_quartile_us = -1, span_wall_us = -1,
           process_cpu_us = -1, heap_kib = -1;
};

double clock_us(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double minor_faults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt);
}

double read_beliefs(const std::vector<bx_node_t>& nodes)
{
    double sum = 0.0;
    for (bx_node_t node : nodes)
        for (size_t s = 0, n = bx_node_get_number_of_states(node); s < n; ++s) sum += bx_node_get_belief(node, s);
    return sum;
}

// The measured work; a function of its own, not inlined, so that a profiler
// can count it alone. The sum of the beliefs read, or a negative number on
// failure.
[[gnu::noinline]] double measured_span(loaded& net, const std::vector<size_t>& config)
{
    if (bx_domain_compile(net.domain) != 0) return -1.0;
    double sum = read_beliefs(net.nodes);
    for (size_t i = 0; i < net.nodes.size(); i += 10) bx_node_select_state(net.nodes[i], config[i]);
    if (bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0) return -1.0;
    sum += read_beliefs(net.nodes);
    return sum;
}

size_t concurrency_level()
{
    const char* text = std::getenv("BX_BENCH_COLD_LEVEL");
    return text && std::atoi(text) > 0 ? size_t(std::atoi(text)) : 1;
}

// One run in this process: the figures of the span, printed on one line
// (the whole process's are the parent's to take).
int run_here(const std::string& file, const std::string& name)
{
    try {
        std::unique_ptr<loaded> net = load_bif(file);
        bx_domain_set_concurrency_level(net->domain, concurrency_level());
        std::mt19937 random(7);
        const std::vector<size_t> config = sample_configuration(net->nodes, random);
        const double heap_before = heap_in_use();
        const double faults_before = minor_faults();
        const double cpu_before = clock_us(CLOCK_PROCESS_CPUTIME_ID);
        const double wall_before = clock_us(CLOCK_MONOTONIC);
        const double sum = measured_span(*net, config);
        const double wall_after = clock_us(CLOCK_MONOTONIC);
        const double cpu_after = clock_us(CLOCK_PROCESS_CPUTIME_ID);
        const double faults_after = minor_faults();
        if (sum < 0) return 3;
        std::printf("%.0f %.1f %.1f %.1f\n", faults_after - faults_before, cpu_after - cpu_before,
                    wall_after - wall_before, (heap_in_use() - heap_before) / 1024.0);
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        return 4;
    }
    return 0;
}

// The status of --run when a network it names is not found: what test
// drivers take for a skipped test (bench/code_pages.py --check passes it
// on), since a check over those networks has nothing to run.
constexpr int network_not_found = 77;

// --run NAME...: one run of each network in turn, once every one is found.
int run_each(char** names, int count)
{
    const std::vector<std::string> files = network_files();
    std::string missing;
    for (int i = 0; i < count; ++i)
        if (network_file(files, names[i]).empty())
            missing += (missing.empty() ? "" : ", ") + std::string(names[i]);
    if (!missing.empty()) {
        report_missing_networks(missing);
        return network_not_found;
    }
    for (int i = 0; i < count; ++i)
        if (int failed = run_here(network_file(files, names[i]), names[i])) return failed;
    return 0;
}

// Runs `program --run name` in a fresh process and takes its figures: the
// span's from its output, the whole process's from the system.
run_figures run_fresh(const std::string& program, const std::string& name)
{
    std::string output;
    rusage usage{};
    if (!run_fresh_process(program, name, output, usage)) return {};
    std::istringstream line(output);
    run_figures taken;
    if (!(line >> taken.span_faults >> taken.span_cpu_us >> taken.span_wall_us >> taken.heap_kib)) return {};
    taken.process_faults = double(usage.ru_minflt);
    taken.process_cpu_us = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return taken;
}

// The medians of each figure over the runs, and the first quartile of the
// span's processor time.
run_figures medians(const std::vector<run_figures>& runs)
{
    run_figures result;
    for (double run_figures::*figure : {&run_figures::span_faults, &run_figures::process_faults,
                                        &run_figures::span_cpu_us, &run_figures::span_wall_us,
                                        &run_figures::process_cpu_us, &run_figures::heap_kib}) {
        std::vector<double> values;
        for (const run_figures& r : runs) values.push_back(r.*figure);
        result.*figure = quantile_of(values, 0.5);
    }
    std::vector<double> cpu;
    for (const run_figures& r : runs) cpu.push_back(r.span_cpu_us);
    result.cpu_first_quartile_us = quantile_of(cpu, 0.25);
    return result;
}

void print_row(const char* name, const char* program, const run_figures& m)
{
    std::printf("%-11s %-5s %11.0f %11.0f %11.0f %9.0f %11.0f %11.0f %9.0f\n", name, program, m.span_faults,
                m.process_faults, m.span_cpu_us, m.cpu_first_quartile_us, m.span_wall_us, m.process_cpu_us,
                m.heap_kib);
}

int print_table(const std::string& other)
{
    const std::string self = own_program();
    if (self.empty()) return 1;
    // Without networks there is nothing to measure: the note of
    // network_files() on standard error, and a failure.
    const std::vector<std::string> files = network_files();
    if (files.empty()) return 1;
    const char* runs_text = std::getenv("BX_BENCH_COLD_RUNS");
    const int runs = runs_text && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 15;
    const char* names = std::getenv("BX_BENCH_COLD_NETWORKS");
    std::istringstream wanted(names ? names
                                    : "asia cancer earthquake sachs survey alarm child insurance water mildew "
                                      "hailfinder win95pts pigs");
    std::printf("level %zu, %d fresh processes per network%s, medians\n", concurrency_level(), runs,
                other.empty() ? "" : " and program, alternated");
    std::printf("%-11s %-5s %11s %11s %11s %9s %11s %11s %9s\n", "network", "prog", "span faults", "proc faults",
                "span cpu us", "cpu q1", "span wall", "proc cpu us", "heap KiB");
    size_t measured = 0;
    for (std::string name; wanted >> name;) {
        if (network_file(files, name).empty()) {
            std::printf("%-11s not found\n", name.c_str());
            continue;
        }
        const auto taken =
            alternated_runs(runs, self, other, [&](const std::string& program) { return run_fresh(program, name); });
        const run_figures mine = medians(taken[1]);
        if (mine.span_faults < 0) {
            std::printf("%-11s failed\n", name.c_str());
            continue;
        }
        ++measured;
        if (other.empty()) {
            print_row(name.c_str(), "", mine);
        } else {
            const run_figures theirs = medians(taken[0]);
            print_row(name.c_str(), "other", theirs);
            print_row(name.c_str(), "this", mine);
            std::printf("%-11s %-5s %11.2f %11.2f %11.2f %9.2f %11.2f %11.2f %9.2f\n", name.c_str(), "ratio",
                        mine.span_faults / theirs.span_faults, mine.process_faults / theirs.process_faults,
                        mine.span_cpu_us / theirs.span_cpu_us,
                        mine.cpu_first_quartile_us / theirs.cpu_first_quartile_us,
                        mine.span_wall_us / theirs.span_wall_us, mine.process_cpu_us / theirs.process_cpu_us,
                        mine.heap_kib / theirs.heap_kib);
        }
        std::fflush(stdout);
    }
    return measured > 0 ? 0 : 1;  // a failure when no network was measured
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv)) return bench::print_usage(usage_text + bench::networks_usage());
    if (argc >= 3 && std::strcmp(argv[1], "--run") == 0) return run_each(argv + 2, argc - 2);
    if (argc == 3 && std::strcmp(argv[1], "--against") == 0) return print_table(argv[2]);
    if (argc == 1) return print_table({});
    std::fprintf(stderr, "usage: %s [--against PROGRAM | --run NAME...]\n", argv[0]);
    return 1;
}
