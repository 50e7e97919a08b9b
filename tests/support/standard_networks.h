// standard_networks.h: which of the standard BIF networks the tests find
// (looked for when the tests run, as the benchmarks look for them), and
// which of them are small enough to compile in a test.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bif_reader.h"
#include "networks_directory.h"

namespace bx::test {

using bench::networks_directory;
using bench::standard_networks;

// The standard networks in the networks' directory, in the list's order.
// Those missing there are named on standard output, as not tested, once
// per test program: a line that the summary of scripts/test.sh picks out of
// the output of the tests that passed (scripts/skipped-tests.py), of which
// ctest keeps the first kilobyte.
inline std::vector<std::string> found_standard_networks()
{
    const std::string directory = networks_directory();
    const std::vector<std::string> present = bif::network_names(directory);
    const std::set<std::string> there(present.begin(), present.end());
    std::vector<std::string> found;
    std::string missing;
    for (const std::string& name : standard_networks) {
        if (there.count(name))
            found.push_back(name);
        else
            missing += (missing.empty() ? "" : ", ") + name;
    }
    static bool named = false;
    if (!found.empty() && !missing.empty() && !named) {
        named = true;
        std::printf("%s holds %zu of the %zu standard networks; not tested, not there: %s\n",
                    directory.c_str(), found.size(), standard_networks.size(), missing.c_str());
    }
    return found;
}

// Why a test of the standard networks skips where it finds none of them.
inline std::string no_networks_reason()
{
    return "the standard networks are not found (looked in " + bench::networks_places() + "): put them in " +
           networks_directory() +
           " (docs/performance.md says where to get them), or name their directory with BX_BENCH_NETWORKS "
           "when the tests run (README.md, \"The standard networks\")";
}

// The networks whose junction trees are small enough to compile here (at
// most about a million clique entries).
inline const std::set<std::string> compiled_here = {"alarm",      "andes",     "asia",  "cancer", "child",
                                                    "earthquake", "hailfinder", "hepar2", "insurance",
                                                    "pathfinder", "pigs",       "sachs", "survey", "win95pts"};

}  // namespace bx::test
