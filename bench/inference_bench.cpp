// inference_bench.cpp: compilation and propagation of real networks (the
// BIF files in the directory named by the environment variable
// BX_BENCH_NETWORKS, by default the one configured at build time) and of
// generated ones. The timed quantity is "compile plus all prior beliefs":
// triangulation, table allocation, the first propagation and reading every
// belief. Counters per network: the triangulation, compile (everything after
// triangulation) and evidence-propagation times in milliseconds, the total
// clique table size, and the heap that the compiled network holds.
// chain_lifecycle times the build, compilation, one propagation and the
// deletion of long chains.
//
// Numbers are doubles, one worker thread (concurrency level 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <malloc.h>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_networks.h"
#include "inference/inference.h"

namespace {

using namespace bench;

// A generated network: every node takes up to three parents among the ten
// nodes made before it (a chain when max_parents is 1: the node before it),
// two or three states, random tables (fixed seed).
std::unique_ptr<loaded> generated(size_t n, size_t max_parents = 3)
{
    auto result = std::make_unique<loaded>();
    result->domain = bx_new_domain();
    std::mt19937 random(20261212);
    std::uniform_real_distribution<double> uniform(0.05, 1.0);
    for (size_t i = 0; i < n; ++i) {
        bx_node_t node = bx_domain_new_node(result->domain, bx_node_category_chance, bx_node_kind_discrete);
        bx_node_set_number_of_states(node, 2 + random() % 2);
        const size_t parents = i == 0 ? 0 : 1 + random() % max_parents;
        for (size_t p = 0; p < parents; ++p) {
            if (max_parents == 1) {
                bx_node_add_parent(node, result->nodes[i - 1]);
                break;
            }
            const size_t lowest = i > 10 ? i - 10 : 0;
            bx_node_add_parent(node, result->nodes[lowest + random() % (i - lowest)]);
        }
        result->nodes.push_back(node);
    }
    for (bx_node_t node : result->nodes) {
        bx_table_t table = bx_node_get_table(node);
        bx_number_t* data = bx_table_get_data(table);
        for (size_t e = 0; e < bx_table_get_size(table); ++e) data[e] = bx_number_t(uniform(random));
    }
    return result;
}

double total_clique_size(bx_domain_t domain)
{
    double total = 0.0;
    for (bx_clique_t c = bx_domain_get_first_clique(domain); c; c = bx_clique_get_next(c))
        total += double(bx_table_get_size(bx_clique_get_probability_table(c)));
    return total;
}

double read_all_beliefs(const std::vector<bx_node_t>& nodes)
{
    double sum = 0.0;
    for (bx_node_t node : nodes)
        for (size_t s = 0, n = bx_node_get_number_of_states(node); s < n; ++s) sum += bx_node_get_belief(node, s);
    return sum;
}

// Selects the sampled state of every tenth node and propagates: the time of
// one evidence propagation in milliseconds (-1 on failure).
double evidence_propagation(loaded& net)
{
    std::mt19937 random(7);
    const std::vector<size_t> config = sample_configuration(net.nodes, random);
    for (size_t i = 0; i < net.nodes.size(); i += 10) bx_node_select_state(net.nodes[i], config[i]);
    const auto t0 = clock_type::now();
    const bx_status_t status = bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal);
    const auto t1 = clock_type::now();
    bx_domain_retract_findings(net.domain);
    return status == 0 ? milliseconds(t0, t1) : -1.0;
}

void compile_and_propagate(benchmark::State& state, const std::function<std::unique_ptr<loaded>()>& make)
{
    std::unique_ptr<loaded> net;
    try {
        net = make();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    double triangulation_ms = 0.0, compile_ms = 0.0, propagation_ms = 0.0, clique_size = 0.0;
    double peak_bytes = 0.0;
    size_t runs = 0;
    for (auto _ : state) {
        bx_domain_uncompile(net->domain);
        const double heap_before = heap_in_use();
        const auto t0 = clock_type::now();
        if (bx_domain_triangulate(net->domain, bx_triangulation_method_best_greedy) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            return;
        }
        const auto t1 = clock_type::now();
        if (bx_domain_compile(net->domain) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            return;
        }
        benchmark::DoNotOptimize(read_all_beliefs(net->nodes));
        const auto t2 = clock_type::now();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        peak_bytes = std::max(peak_bytes, heap_in_use() - heap_before);
        triangulation_ms += milliseconds(t0, t1);
        compile_ms += milliseconds(t1, t2);
        ++runs;
    }
    clique_size = total_clique_size(net->domain);
    propagation_ms = evidence_propagation(*net);
    state.counters["triangulate_ms"] = triangulation_ms / double(runs);
    state.counters["compile_ms"] = compile_ms / double(runs);
    state.counters["evidence_prop_ms"] = propagation_ms;
    state.counters["clique_size"] = clique_size;
    state.counters["compiled_MB"] = peak_bytes / 1048576.0;
}

// The life of a chain of binary nodes, each the child of the one before:
// building it by calls, compiling it, propagating a finding on its first
// node, and deleting the compiled domain. Times in milliseconds per step; the
// iteration time is the sum of the four.
void chain_lifecycle(benchmark::State& state, size_t n)
{
    double build_ms = 0.0, compile_ms = 0.0, propagate_ms = 0.0, delete_ms = 0.0;
    size_t runs = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        bx_domain_t domain = bx_new_domain();
        bx_node_t previous = nullptr, first = nullptr;
        for (size_t i = 0; i < n; ++i) {
            bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
            bx_node_set_number_of_states(node, 2);
            if (previous) bx_node_add_parent(node, previous);
            bx_number_t* data = bx_table_get_data(bx_node_get_table(node));
            for (size_t e = 0, size = previous ? 4 : 2; e < size; ++e) data[e] = bx_number_t(e % 3 == 0 ? 0.7 : 0.3);
            if (!first) first = node;
            previous = node;
        }
        const auto t1 = clock_type::now();
        if (bx_domain_compile(domain) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            bx_domain_delete(domain);
            return;
        }
        const auto t2 = clock_type::now();
        bx_node_select_state(first, 1);
        if (bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            bx_domain_delete(domain);
            return;
        }
        benchmark::DoNotOptimize(bx_node_get_belief(previous, 0));
        const auto t3 = clock_type::now();
        bx_domain_delete(domain);
        const auto t4 = clock_type::now();
        state.SetIterationTime(std::chrono::duration<double>(t4 - t0).count());
        build_ms += milliseconds(t0, t1);
        compile_ms += milliseconds(t1, t2);
        propagate_ms += milliseconds(t2, t3);
        delete_ms += milliseconds(t3, t4);
        ++runs;
    }
    state.counters["build_ms"] = build_ms / double(runs);
    state.counters["compile_ms"] = compile_ms / double(runs);
    state.counters["propagate_ms"] = propagate_ms / double(runs);
    state.counters["delete_ms"] = delete_ms / double(runs);
}

}  // namespace

int main(int argc, char** argv)
{
    for (const std::string& file : network_files()) {
        std::string name = file.substr(file.find_last_of('/') + 1);
        name = name.substr(0, name.size() - 4);
        benchmark::RegisterBenchmark(("compile_and_prior_beliefs/" + name).c_str(),
                                     [file](benchmark::State& state) {
                                         compile_and_propagate(state, [&] { return load_bif(file); });
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (size_t n : {1000, 10000, 30000}) {
        benchmark::RegisterBenchmark(("compile_and_prior_beliefs/generated_" + std::to_string(n)).c_str(),
                                     [n](benchmark::State& state) {
                                         compile_and_propagate(state, [&] { return generated(n); });
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("compile_and_prior_beliefs/chain_100000",
                                 [](benchmark::State& state) {
                                     compile_and_propagate(state, [] { return generated(100000, 1); });
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (size_t n : {10000, 100000}) {
        benchmark::RegisterBenchmark(("chain_lifecycle/" + std::to_string(n)).c_str(),
                                     [n](benchmark::State& state) { chain_lifecycle(state, n); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
