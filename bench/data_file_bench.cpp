// data_file_bench.cpp: the throughput of writing and reading a data file of
// 1,000,000 cases over 50 nodes (40 labelled nodes of three states and 10
// continuous nodes, one value in ten missing, a count column), in MB/s of
// the file (about 300 MB). The cases are made once per process; the file is
// written by the first benchmark and read by the second, into a domain
// whose cases are cleared before each read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "benchmark_main.h"
#include "bxapi.h"

namespace {

const char usage_text[] = R"(usage: data_file_bench [Google Benchmark flags]

BM_DataFileWrite and BM_DataFileRead: writing and reading a data file of
1,000,000 cases over 50 nodes (40 labelled, 10 continuous, one value in ten
missing, a count column), a file of about 300 MB in /tmp, in MB/s of the
file.
)";

// A million cases over 50 nodes makes a file of about 300 MB, so both benchmarks run only two
// iterations each.
constexpr size_t case_count = 1000000;
constexpr size_t discrete_count = 40, continuous_count = 10;

// The domain with its cases, and the path of the data file.
struct data_set {
    bx_domain_t domain = bx_new_domain();
    std::vector<bx_node_t> nodes;
    // The process id is appended in the constructor, so two benchmark processes running at once
    // write to different files.
    std::string path = "/tmp/bx_data_bench_";

    data_set()
    {
        path += std::to_string(getpid());
        path += ".dat";
        static const char* const labels[] = {"low", "medium", "high"};
        // Nodes 0 to 39 are discrete with the three labels; nodes 40 to 49 are continuous.
        for (size_t i = 0; i < discrete_count + continuous_count; ++i) {
            const bool discrete = i < discrete_count;
            bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance,
                                                discrete ? bx_node_kind_discrete : bx_node_kind_continuous);
            char name[32];
            std::snprintf(name, sizeof name, "N%zu", i);
            // Any failure while building the data aborts the process, since neither benchmark can
            // measure anything without the full data set.
            if (!node || bx_node_set_name(node, name)) std::abort();
            if (discrete) {
                if (bx_node_set_number_of_states(node, 3)) std::abort();
                for (size_t s = 0; s < 3; ++s)
                    if (bx_node_set_state_label(node, s, labels[s])) std::abort();
            }
            nodes.push_back(node);
        }
        if (bx_domain_set_number_of_cases(domain, case_count)) std::abort();
        std::mt19937 random(50);
        std::uniform_int_distribution<int> state(0, 2), missing(0, 9);
        std::normal_distribution<double> value(10.0, 3.0);
        for (size_t c = 0; c < case_count; ++c) {
            for (size_t i = 0; i < nodes.size(); ++i) {
                // The missing-value draw comes first, once per node and case, with a chance of 1
                // in 10. A skipped entry is never set, so it is written as missing.
                if (missing(random) == 0) continue;
                const bx_status_t status = i < discrete_count
                                               ? bx_node_set_case_state(nodes[i], c, size_t(state(random)))
                                               : bx_node_set_case_value(nodes[i], c, value(random));
                if (status) std::abort();
            }
            // Cases 0, 7, 14 and so on get a count of 2, so the count column is not constant.
            if (c % 7 == 0 && bx_domain_set_case_count(domain, c, 2)) std::abort();
        }
        // bx_domain_save_cases receives the node list only through nodes.data(), with no count,
        // and the list ends at this null.
        nodes.push_back(nullptr);
    }
    ~data_set()
    {
        bx_domain_delete(domain);
        std::remove(path.c_str());
    }
    // Returns 0 when stat fails, which makes the read benchmark write the file first and makes the
    // reported bytes zero.
    int64_t file_size() const
    {
        struct stat info;
        return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    }
};

data_set& cases()
{
    // The function-local static is built on first use and shared by both benchmarks. Its
    // destructor deletes the domain and the file when the program exits.
    static data_set set;
    return set;
}

void BM_DataFileWrite(benchmark::State& state)
{
    data_set& set = cases();
    for (auto _ : state)
        if (bx_domain_save_cases(set.domain, set.path.c_str(), set.nodes.data(), nullptr, 1, " ", "*")) {
            state.SkipWithError("the data file cannot be written");
            break;
        }
    // For example, two iterations over a 300 MB file give 600 MB processed, which Google Benchmark
    // reports as bytes per second.
    state.SetBytesProcessed(state.iterations() * set.file_size());
    state.counters["cases"] = double(case_count);
}
BENCHMARK(BM_DataFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_DataFileRead(benchmark::State& state)
{
    data_set& set = cases();
    // This covers a read run on its own, for instance through a filter, when the write benchmark
    // has not produced the file.
    if (set.file_size() == 0 && bx_domain_save_cases(set.domain, set.path.c_str(), set.nodes.data(), nullptr, 1, " ", "*"))
        std::abort();
    for (auto _ : state) {
        // Clearing the cases is left out of the timing. The count is reset to 0 so that each parse
        // refills the domain from empty.
        state.PauseTiming();
        if (bx_domain_set_number_of_cases(set.domain, 0)) std::abort();
        state.ResumeTiming();
        if (bx_domain_parse_cases(set.domain, set.path.c_str(), nullptr, nullptr)) {
            state.SkipWithError("the data file does not read");
            break;
        }
    }
    // After the last parse the domain must again hold exactly case_count cases.
    if (bx_domain_get_number_of_cases(set.domain) != case_count) state.SkipWithError("cases were lost");
    state.SetBytesProcessed(state.iterations() * set.file_size());
}
BENCHMARK(BM_DataFileRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv)) return bench::print_help(argc, argv, usage_text);
    return bench::run_benchmarks(argc, argv);
}
