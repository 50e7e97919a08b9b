// networks_directory.h: which the standard networks are, and where the
// programs that read them (the benchmarks, and the tests that read them)
// find their BIF files. The
// directory is looked up each time a program runs, not when the build is
// configured, so that files put in place after configuring are found: the
// directory that the environment variable BX_BENCH_NETWORKS names, else the
// first directory of the build's list (BX_BENCH_NETWORKS_DIRS, separated by
// ':': the CMake option BX_BENCH_NETWORKS_DIR, then shared/bench-networks
// beside the checkout and beside the directory that holds it) that holds a
// BIF file. Benchmark and test code, not part of the library.
#ifndef BX_BENCH_NETWORKS_DIRECTORY_H
#define BX_BENCH_NETWORKS_DIRECTORY_H

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bif_reader.h"

namespace bench {

// The standard networks, by name (their BIF files are NAME.bif), in the
// order of their names.
inline const std::vector<std::string> standard_networks = {
    "alarm",      "andes",  "asia",       "barley", "cancer", "child",  "diabetes", "earthquake",
    "hailfinder", "hepar2", "insurance",  "link",   "mildew", "munin",  "munin1",   "munin2",
    "munin3",     "munin4", "pathfinder", "pigs",   "sachs",  "survey", "water",    "win95pts"};

// The directories of a list separated by ':'.
inline std::vector<std::string> split_directories(const std::string& list)
{
    std::vector<std::string> directories;
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(':', start), list.size());
        if (end > start) directories.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return directories;
}

// The directories to look in, in order: the one that BX_BENCH_NETWORKS
// names when it is set, else the build's list.
inline std::vector<std::string> networks_search_path()
{
    if (const char* named = std::getenv("BX_BENCH_NETWORKS")) return {named};
    return split_directories(BX_BENCH_NETWORKS_DIRS);
}

// The first of the directories that holds a BIF file, else the first of
// them (where the files go), as they are when it is called.
inline std::string first_holding_networks(const std::vector<std::string>& directories)
{
    for (const std::string& directory : directories)
        if (!bif::network_names(directory).empty()) return directory;
    return directories.empty() ? std::string(".") : directories.front();
}

// The directory of the BIF files: the first of the search path that holds
// one, else the first of the search path.
inline std::string networks_directory() { return first_holding_networks(networks_search_path()); }

// Where the networks are looked for, in words, for the messages that say
// they are not found: "DIRECTORY, named by BX_BENCH_NETWORKS", or the
// build's directories, "A, B or C; BX_BENCH_NETWORKS is not set".
inline std::string networks_places()
{
    const std::vector<std::string> directories = networks_search_path();
    if (std::getenv("BX_BENCH_NETWORKS")) return directories.front() + ", named by BX_BENCH_NETWORKS";
    std::string places;
    for (size_t i = 0; i < directories.size(); ++i)
        places += (i == 0 ? "" : i + 1 == directories.size() ? " or " : ", ") + directories[i];
    return places + "; BX_BENCH_NETWORKS is not set";
}

}  // namespace bench

#endif  // BX_BENCH_NETWORKS_DIRECTORY_H
