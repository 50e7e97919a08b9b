// benchmark_main.h: the main of the benchmark programs built on Google
// Benchmark: --help prints the program's own usage and then the framework's
// flags; otherwise the registered benchmarks run under those flags. And
// which benchmarks the framework's filter selects, before they are
// registered. Benchmark code, not part of the library.
#ifndef BX_BENCH_BENCHMARK_MAIN_H
#define BX_BENCH_BENCHMARK_MAIN_H

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "usage.h"

namespace bench {

// The program's usage, then the framework's flags: benchmark::Initialize
// prints them for --help and ends the process with status 0.
inline int print_help(int argc, char** argv, const std::string& usage)
{
    print_usage(usage + "\nThe flags of Google Benchmark, for the benchmarks it runs:\n");
    benchmark::Initialize(&argc, argv);
    return 0;
}

// Runs the registered benchmarks that the framework's flags, as
// benchmark::Initialize has read them, select.
inline int run_selected_benchmarks()
{
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Runs the registered benchmarks that the framework's flags select.
inline int run_benchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    return run_selected_benchmarks();
}

// The names among `names` whose benchmark, as register_one(name) registers
// it, the framework's filter (--benchmark_filter, as benchmark::Initialize
// has read it) selects. The framework itself matches each, registered
// alone, with a reporter that starts no run. It clears the registered
// benchmarks: call it before registering the program's own.
template <class Register>
std::vector<std::string> filter_selects(const std::vector<std::string>& names, const Register& register_one)
{
    struct starting_no_run final : benchmark::BenchmarkReporter {
        bool ReportContext(const Context&) override { return false; }
        void ReportRuns(const std::vector<Run>&) override {}
    } reporter;
    // What the framework says of a name that does not match, or lists for
    // --benchmark_list_tests, is not shown.
    std::ostringstream unshown;
    reporter.SetOutputStream(&unshown);
    reporter.SetErrorStream(&unshown);
    std::vector<std::string> selected;
    for (const std::string& name : names) {
        benchmark::ClearRegisteredBenchmarks();
        register_one(name);
        if (benchmark::RunSpecifiedBenchmarks(&reporter) > 0) selected.push_back(name);
    }
    benchmark::ClearRegisteredBenchmarks();
    return selected;
}

}  // namespace bench

#endif  // BX_BENCH_BENCHMARK_MAIN_H
