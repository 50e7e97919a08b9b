// benchmark_main.h: the main of the benchmark programs built on Google
// Benchmark: --help prints the program's own usage and then the framework's
// flags; otherwise the registered benchmarks run under those flags.
// Benchmark code, not part of the library.
#ifndef BX_BENCH_BENCHMARK_MAIN_H
#define BX_BENCH_BENCHMARK_MAIN_H

#include <benchmark/benchmark.h>

#include <string>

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

// Runs the registered benchmarks that the framework's flags select.
inline int run_benchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench

#endif  // BX_BENCH_BENCHMARK_MAIN_H
