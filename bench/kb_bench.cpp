// kb_bench.cpp: KB files of the largest standard networks (the BIF files in
// the directory named by the environment variable BX_BENCH_NETWORKS, by
// default the one configured at build time), each built by calls.
//
// KbSave/<network>/<state> and KbLoad/<network>/<state>: the time of
// bx_domain_save_as_kb and of bx_kb_load_domain for the network built
// (state "built"), triangulated ("triangulated": the file then holds the
// structure of the junction forest too; a compiled domain's file is the
// same, since clique tables are not stored) and compiled and compressed
// ("compressed": the file adds the stored entry counts and the 16-bit maps,
// and the load allocates every table and comes back compiled), with the
// file's size on disk (KB counter) and the size of the stream under the
// gzip layer (stream_KB). A network that cannot be compressed (a table
// beyond the 16-bit maps) is reported with the error's name.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "bench_networks.h"
#include "benchmark_main.h"
#include "bif_reader.h"

namespace {

const char usage_text[] = R"(usage: kb_bench [Google Benchmark flags]

KbSave/NAME/STATE and KbLoad/NAME/STATE: the time of saving and of loading
a KB file of the largest standard networks (andes diabetes link munin
pathfinder pigs win95pts) in each STATE: built, triangulated, or compiled
and compressed (compressed), with the file's size (KB) and the size of the
stream under the gzip layer (stream_KB).
)";

// The largest of the standard networks by node count and table size.
const char* const largest[] = {"andes", "diabetes", "link", "munin", "pathfinder", "pigs", "win95pts"};

struct domain_deleter {
    void operator()(bx_domain_t domain) const { bx_domain_delete(domain); }
};
using domain_ptr = std::unique_ptr<std::remove_pointer_t<bx_domain_t>, domain_deleter>;

// A file name of this process, removed with the object.
struct scratch_file {
    std::string path;
    scratch_file()
    {
        char name[] = "/tmp/bx_kb_bench_XXXXXX";
        const int descriptor = mkstemp(name);
        if (descriptor < 0) std::abort();
        close(descriptor);
        path = name;
    }
    ~scratch_file() { std::remove(path.c_str()); }
};

enum class kb_state { built, triangulated, compressed };

const char* const state_names[] = {"built", "triangulated", "compressed"};

// The network built by calls and brought to the state; NULL on failure,
// with the failing call's error named (deleting the domain resets the
// code).
domain_ptr build(const std::string& bif_path, kb_state state, std::string& failure)
{
    const bif::network net = bif::read_file(bif_path);
    domain_ptr domain(bx_new_domain());
    const std::vector<bx_node_t> nodes = bif::build(domain.get(), net);
    bif::fill_tables(nodes, net, /*normalize=*/false);
    const bool failed =
        state != kb_state::built &&
        (bx_domain_triangulate(domain.get(), bx_triangulation_method_best_greedy) != 0 ||
         (state == kb_state::compressed &&
          (bx_domain_compile(domain.get()) != 0 || bx_domain_compress(domain.get()) < 0)));
    if (!failed) return domain;
    failure = bx_error_name(bx_error_code());
    return nullptr;
}

void count_sizes(benchmark::State& state, const std::string& path)
{
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        std::fseek(file, 0, SEEK_END);
        state.counters["KB"] = double(std::ftell(file)) / 1024.0;
        std::fclose(file);
    }
    size_t stream = 0;
    if (gzFile file = gzopen(path.c_str(), "rb")) {
        char buffer[1 << 16];
        int n;
        while ((n = gzread(file, buffer, sizeof buffer)) > 0) stream += size_t(n);
        gzclose(file);
    }
    state.counters["stream_KB"] = double(stream) / 1024.0;
}

void save(benchmark::State& state, const std::string& bif_path, kb_state kb)
{
    std::string failure;
    domain_ptr domain = build(bif_path, kb, failure);
    if (!domain) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const scratch_file file;
    for (auto _ : state)
        if (bx_domain_save_as_kb(domain.get(), file.path.c_str(), nullptr) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            return;
        }
    count_sizes(state, file.path);
}

void load(benchmark::State& state, const std::string& bif_path, kb_state kb)
{
    const scratch_file file;
    {
        std::string failure;
        domain_ptr domain = build(bif_path, kb, failure);
        if (domain && bx_domain_save_as_kb(domain.get(), file.path.c_str(), nullptr) != 0)
            failure = bx_error_name(bx_error_code());
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    for (auto _ : state) {
        domain_ptr copy(bx_load_domain(file.path.c_str()));
        if (!copy) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            return;
        }
        state.PauseTiming();
        copy.reset();
        state.ResumeTiming();
    }
    count_sizes(state, file.path);
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv))
        return bench::print_help(argc, argv, usage_text + bench::networks_usage());
    if (bench::network_files().empty()) return 1;
    for (const char* name : largest) {
        const std::string file = bench::networks_directory() + "/" + name + ".bif";
        for (kb_state kb : {kb_state::built, kb_state::triangulated, kb_state::compressed}) {
            const std::string suffix = std::string(name) + "/" + state_names[int(kb)];
            benchmark::RegisterBenchmark(("KbSave/" + suffix).c_str(),
                                         [file, kb](benchmark::State& state) { save(state, file, kb); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("KbLoad/" + suffix).c_str(),
                                         [file, kb](benchmark::State& state) { load(state, file, kb); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return bench::run_benchmarks(argc, argv);
}
