// standard_networks.h: where the tests find the standard BIF networks, and
// which of them are small enough to compile in a test.
#pragma once

#include <cstdlib>
#include <set>
#include <string>

namespace bx::test {

// The directory of the BIF files: BX_BENCH_NETWORKS when set, else the one
// CMake found (BX_TEST_NETWORKS).
inline std::string networks_directory()
{
    const char* dir = std::getenv("BX_BENCH_NETWORKS");
    return dir ? dir : BX_TEST_NETWORKS;
}

// Why a test of the standard networks skips where it finds none of them.
inline std::string no_networks_reason()
{
    const std::string directory = networks_directory();
    return "the standard networks are not found (" +
           (directory.empty() ? std::string("the build found no directory of them")
                              : "no BIF file in " + directory) +
           "): download them into bench/networks or name their directory with -DBX_BENCH_NETWORKS_DIR, "
           "or with BX_BENCH_NETWORKS when the tests run (README.md, \"The standard networks\")";
}

// The networks whose junction trees are small enough to compile here (at
// most about a million clique entries).
inline const std::set<std::string> compiled_here = {"alarm",      "andes",     "asia",  "cancer", "child",
                                                    "earthquake", "hailfinder", "hepar2", "insurance",
                                                    "pathfinder", "pigs",       "sachs", "survey", "win95pts"};

}  // namespace bx::test
