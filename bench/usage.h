// usage.h: what a benchmark program prints for --help: its own modes,
// options and settings; the programs built on Google Benchmark add the
// framework's flags (benchmark_main.h). Benchmark code, not part of the
// library.
#ifndef BX_BENCH_USAGE_H
#define BX_BENCH_USAGE_H

#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

// Whether the arguments ask for help.
inline bool asks_for_help(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) return true;
    return false;
}

// Prints the usage on standard output; 0, the exit status of --help.
inline int print_usage(const std::string& usage)
{
    std::fputs(usage.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace bench

#endif  // BX_BENCH_USAGE_H
