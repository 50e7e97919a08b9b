// bench_networks.h: what the benchmarks over the standard networks share:
// the list of BIF files (in the directory that networks_directory.h finds
// when the program runs: the one named by the environment variable
// BX_BENCH_NETWORKS, else one configured at build time,
// BX_BENCH_NETWORKS_DIR by default), a network loaded into a domain that deletes
// itself, a configuration drawn from the node tables for possible evidence,
// the note of networks not found, and the clock. Benchmark code, not part of the library.
#ifndef BX_BENCH_BENCH_NETWORKS_H
#define BX_BENCH_BENCH_NETWORKS_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bif_reader.h"
#include "inference/inference.h"
#include "networks_directory.h"

namespace bench {

using clock_type = std::chrono::steady_clock;

inline double milliseconds(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Heap bytes in use. The compiled network's tables stay allocated, so the
// heap in use after compilation, less the heap before triangulation, is the
// memory that compilation and propagation hold at their peak (the scratch
// buffers included).
inline double heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);  // small blocks and mapped ones
}

struct loaded {
    bx_domain_t domain = nullptr;
    std::vector<bx_node_t> nodes;
    ~loaded()
    {
        if (domain) bx_domain_delete(domain);
    }
};

inline std::unique_ptr<loaded> load_bif(const std::string& path)
{
    auto result = std::make_unique<loaded>();
    bif::network net = bif::read_file(path);
    result->domain = bx_new_domain();
    result->nodes = bif::build(result->domain, net);
    bif::fill_tables(result->nodes, net, /*normalize=*/true);
    return result;
}

// A configuration drawn from the network (ancestral sampling on the node
// tables), so that evidence taken from it is possible.
inline std::vector<size_t> sample_configuration(const std::vector<bx_node_t>& nodes, std::mt19937& random)
{
    const size_t n = nodes.size();
    std::vector<size_t> state(n, 0);
    std::vector<int> done(n, 0);
    std::vector<size_t> by_serial;  // network index by node serial number
    for (size_t k = 0; k < n; ++k) {
        if (by_serial.size() <= nodes[k]->serial_number) by_serial.resize(nodes[k]->serial_number + 1, n);
        by_serial[nodes[k]->serial_number] = k;
    }
    auto index_of = [&](bx_node_t node) { return by_serial[node->serial_number]; };
    std::vector<std::vector<size_t>> family(n);  // table nodes by network index
    for (size_t i = 0; i < n; ++i)
        for (bx_node_t* t = bx_table_get_nodes(bx_node_get_table(nodes[i])); *t; ++t) family[i].push_back(index_of(*t));
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (size_t left = n; left > 0;) {
        for (size_t i = 0; i < n; ++i) {
            if (done[i]) continue;
            bool ready = true;
            for (size_t f : family[i]) ready = ready && (f == i || done[f]);
            if (!ready) continue;
            const bx_number_t* data = bx_table_get_data(bx_node_get_table(nodes[i]));
            size_t base = 0;
            for (size_t f : family[i])
                base = base * bx_node_get_number_of_states(nodes[f]) + (f == i ? 0 : state[f]);
            const size_t states = bx_node_get_number_of_states(nodes[i]);
            double total = 0.0;
            for (size_t s = 0; s < states; ++s) total += data[base + s];
            double u = uniform(random) * total;
            size_t pick = 0;
            while (pick + 1 < states && (u -= data[base + pick]) >= 0.0) ++pick;
            while (data[base + pick] <= 0 && pick > 0) --pick;
            state[i] = pick;
            done[i] = 1;
            --left;
        }
    }
    return state;
}

// The paths of the BIF files of the networks' directory, sorted. When there
// are none, a note on standard error says where they were looked for.
inline std::vector<std::string> network_files()
{
    const std::string directory = networks_directory();
    std::vector<std::string> files;
    for (const std::string& name : bif::network_names(directory))
        files.push_back(directory + "/" + name + ".bif");
    if (files.empty())
        std::fprintf(stderr,
                     "no BIF networks in %s (looked in %s): put the standard networks there "
                     "(docs/performance.md)\n",
                     directory.c_str(), networks_places().c_str());
    return files;
}

// The path of the network NAME among the BIF files, or "" when it is not
// there.
inline std::string network_file(const std::vector<std::string>& files, const std::string& name)
{
    for (const std::string& file : files)
        if (file.size() > name.size() + 5 &&
            file.compare(file.size() - name.size() - 5, name.size() + 5, "/" + name + ".bif") == 0)
            return file;
    return {};
}

// Says on standard error that the networks named (a list separated by
// commas) are not found, and where they were looked for.
inline void report_missing_networks(const std::string& names)
{
    std::fprintf(stderr, "%s: not found in %s (looked in %s)\n", names.c_str(), networks_directory().c_str(),
                 networks_places().c_str());
}

// What --help says of the networks: where the program looks for them, and
// where it finds them and how many.
inline std::string networks_usage()
{
    const std::string directory = networks_directory();
    const size_t count = bif::network_names(directory).size();
    std::string text = "\nThe standard networks: the BIF files of the directory that BX_BENCH_NETWORKS\n"
                       "names, else of the first of these (configured at build time) that holds one:\n";
    for (const std::string& place : split_directories(BX_BENCH_NETWORKS_DIRS)) text += "  " + place + "\n";
    return text + "Here: " + directory + ", " + std::to_string(count) + " BIF files" +
           (count ? "" : " (docs/performance.md says where to get them)") + ".\n";
}

}  // namespace bench

#endif  // BX_BENCH_BENCH_NETWORKS_H
