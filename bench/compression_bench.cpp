// compression_bench.cpp: compression and saved potentials on the standard
// networks (the BIF files of BX_BENCH_NETWORKS). Per network, compiled with
// the best greedy triangulation:
// - zero_share: the share of zero entries in the clique tables of the prior;
// - ratio: the memory estimate after compression over the one before, or
//   the benchmark is marked with the error of a compression that failed
//   (table_too_large when a table other than a clique table keeps more than
//   65535 entries);
// - prop_ms / prop_compressed_ms: one propagation of evidence on every tenth
//   node (states drawn from the node tables, so the evidence is possible),
//   before and after compression;
// - reset_ms / reset_saved_ms: the propagation that follows the retraction
//   of that evidence, which resets every tree from the node tables, and the
//   same after bx_domain_save_to_memory, which copies the saved tables back.
// Times are the median of a few runs. The iteration time is the compressed
// propagation.
//
// Numbers are doubles, one worker thread (concurrency level 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_networks.h"
#include "benchmark_main.h"

namespace {

using namespace bench;

const char usage_text[] = R"(usage: compression_bench [Google Benchmark flags]

compress/NAME: each standard network compiled and compressed: the share of
zero clique entries (zero_share), the memory after compression over before
(ratio), a propagation of evidence before and after compression (prop_ms,
prop_compressed_ms), and the reset after its retraction from the node
tables and from saved potentials (reset_ms, reset_saved_ms); one thread.
A network that cannot be compressed is marked with the error's name.
)";

constexpr int runs = 5;

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double zero_share(bx_domain_t domain)
{
    double zeros = 0.0, total = 0.0;
    for (bx_clique_t c = bx_domain_get_first_clique(domain); c; c = bx_clique_get_next(c)) {
        bx_table_t table = bx_clique_get_probability_table(c);
        const bx_number_t* data = bx_table_get_data(table);
        const size_t size = bx_table_get_size(table);
        for (size_t i = 0; i < size; ++i) zeros += data[i] == 0;
        total += double(size);
    }
    return total > 0 ? zeros / total : 0.0;
}

// Times of the evidence propagation and of the propagation after its
// retraction (a reset), each the median of `runs`; negative on failure.
struct propagation_times {
    double evidence_ms = -1.0;
    double reset_ms = -1.0;
};

propagation_times time_propagations(loaded& net, const std::vector<size_t>& config)
{
    std::vector<double> evidence, reset;
    for (int r = 0; r < runs; ++r) {
        for (size_t i = 0; i < net.nodes.size(); i += 10) bx_node_select_state(net.nodes[i], config[i]);
        const auto t0 = clock_type::now();
        if (bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0) return {};
        const auto t1 = clock_type::now();
        bx_domain_retract_findings(net.domain);
        const auto t2 = clock_type::now();
        if (bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0) return {};
        const auto t3 = clock_type::now();
        evidence.push_back(milliseconds(t0, t1));
        reset.push_back(milliseconds(t2, t3));
    }
    return {median(evidence), median(reset)};
}

void compress_network(benchmark::State& state, const std::string& file)
{
    std::unique_ptr<loaded> net;
    try {
        net = load_bif(file);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (bx_domain_triangulate(net->domain, bx_triangulation_method_best_greedy) != 0 ||
        bx_domain_compile(net->domain) != 0) {
        state.SkipWithError(bx_error_name(bx_error_code()));
        return;
    }
    std::mt19937 random(7);
    const std::vector<size_t> config = sample_configuration(net->nodes, random);
    state.counters["zero_share"] = zero_share(net->domain);

    const propagation_times plain = time_propagations(*net, config);
    state.counters["prop_ms"] = plain.evidence_ms;
    state.counters["reset_ms"] = plain.reset_ms;
    if (bx_domain_save_to_memory(net->domain) != 0) {
        state.SkipWithError(bx_error_name(bx_error_code()));
        return;
    }
    state.counters["reset_saved_ms"] = time_propagations(*net, config).reset_ms;
    bx_domain_reclaim_memory_tables(net->domain);

    const double ratio = bx_domain_compress(net->domain);
    if (ratio < 0) {
        for (auto _ : state) state.SetIterationTime(0.0);
        state.SkipWithError(("compression failed: " + std::string(bx_error_name(bx_error_code()))).c_str());
        return;
    }
    state.counters["ratio"] = ratio;
    double compressed_ms = -1.0;
    for (auto _ : state) {
        compressed_ms = time_propagations(*net, config).evidence_ms;
        state.SetIterationTime(compressed_ms / 1000.0);
    }
    state.counters["prop_compressed_ms"] = compressed_ms;
}

}  // namespace

int main(int argc, char** argv)
{
    if (asks_for_help(argc, argv)) return print_help(argc, argv, usage_text + networks_usage());
    for (const std::string& file : network_files()) {
        std::string name = file.substr(file.find_last_of('/') + 1);
        name = name.substr(0, name.size() - 4);
        benchmark::RegisterBenchmark(("compress/" + name).c_str(),
                                     [file](benchmark::State& state) { compress_network(state, file); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return run_benchmarks(argc, argv);
}
