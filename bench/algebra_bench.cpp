// bench/algebra_bench.cpp: the table algebra on a 2^24-entry table (24
// binary nodes): multiplication by a separator-sized table over its last
// nodes, and sum and max marginalization onto its last nodes (contiguous
// runs) and onto its first nodes, at concurrency levels 1 and 4 (default
// grain size). Every case reports, besides its time, the ratio of its time
// to the memory-bandwidth floor: a plain loop that reads the same bytes once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "benchmark_main.h"
#include "tables/tables.h"

namespace {

const char usage_text[] = R"(usage: algebra_bench [Google Benchmark flags]

The table algebra on a table of 2^24 entries (24 binary nodes) at
concurrency levels 1 and 4: BM_MultiplyByLastNodes (by a table over its
last 10 nodes), BM_SumOntoLastNodes and BM_MaxOntoLastNodes (marginalized
onto them), BM_SumOntoFirstNodes and BM_MaxOntoFirstNodes (onto its first
10 nodes), each with its ratio to BM_ReadFloor, a loop that reads the
table once.
)";

constexpr size_t kNodeCount = 24;     // 2^24 entries
constexpr size_t kSmallNodeCount = 10;  // separator of 2^10 entries

// The tables and controls of every case, made once.
struct Setup {
    bx_domain_t domain = bx_new_domain();
    std::vector<bx_node_t> nodes;
    bx_table_t big = nullptr, last = nullptr, first = nullptr;
    _bx_control_structure* onto_last = nullptr;
    _bx_control_structure* onto_first = nullptr;
    double floor_seconds = 0;

    Setup()
    {
        for (size_t i = 0; i < kNodeCount; ++i) {
            nodes.push_back(bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete));
            bx_node_set_number_of_states(nodes.back(), 2);
        }
        std::vector<bx_node_t> list = nodes;
        list.push_back(nullptr);
        big = _bx_create_table(domain, list.data(), bx_table_kind_probability, bx_table_role_internal, 1);
        std::vector<bx_node_t> tail(nodes.end() - kSmallNodeCount, nodes.end()), head(nodes.begin(), nodes.begin() + kSmallNodeCount);
        tail.push_back(nullptr);
        head.push_back(nullptr);
        last = _bx_create_table(domain, tail.data(), bx_table_kind_probability, bx_table_role_internal, 1);
        first = _bx_create_table(domain, head.data(), bx_table_kind_probability, bx_table_role_internal, 1);
        std::mt19937 generator(1);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (size_t i = 0; i < big->size; ++i) big->data[i] = uniform(generator);
        onto_last = _bx_create_control(big, nullptr, last, nullptr);
        onto_first = _bx_create_control(big, nullptr, first, nullptr);
        floor_seconds = measure_floor();
        std::printf("table: %zu entries, %.0f MB; read floor %.3f ms (%.2f GB/s)\n", big->size,
                    big->size * sizeof(bx_number_t) / 1e6, floor_seconds * 1e3,
                    big->size * sizeof(bx_number_t) / floor_seconds / 1e9);
    }

    // Reads every entry once with independent accumulators, so that the loop
    // waits on memory, not on the latency of its additions.
    double read_once() const
    {
        const bx_number_t* data = big->data;
        const size_t n = big->size;
        double a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (size_t i = 0; i + 8 <= n; i += 8)
            for (size_t k = 0; k < 8; ++k) a[k] += data[i + k];
        return a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7];
    }

    double measure_floor() const
    {
        double best = 1e9;
        for (int round = 0; round < 7; ++round) {
            auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(read_once());
            std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            best = std::min(best, elapsed.count());
        }
        return best;
    }
};

Setup& setup()
{
    static Setup* instance = new Setup();  // lives until the process ends
    return *instance;
}

// Runs op once per iteration, timing it, and reports the ratio to the floor.
template <class Op>
void run(benchmark::State& state, Op op)
{
    Setup& s = setup();
    bx_domain_set_concurrency_level(s.domain, static_cast<size_t>(state.range(0)));
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        op(s);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        total += elapsed.count();
    }
    state.counters["x_floor"] = total / static_cast<double>(state.iterations()) / s.floor_seconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.big->size * sizeof(bx_number_t)));
    bx_domain_set_concurrency_level(s.domain, 1);
}

void BM_ReadFloor(benchmark::State& state)
{
    run(state, [](Setup& s) { benchmark::DoNotOptimize(s.read_once()); });
}

// Multiplies by a separator of 1.0 entries, so that repeated runs keep the
// numbers (and their speed) as they are.
void BM_MultiplyByLastNodes(benchmark::State& state)
{
    std::fill_n(setup().last->data, setup().last->size, bx_number_t(1));
    run(state, [](Setup& s) {
        if (_bx_combine(s.onto_last, 0) != 0) std::abort();
    });
}

void BM_SumOntoLastNodes(benchmark::State& state)
{
    run(state, [](Setup& s) {
        if (_bx_marginalize(s.onto_last, bx_equilibrium_sum, bx_evidence_mode_normal, 0) != 0) std::abort();
    });
}

void BM_MaxOntoLastNodes(benchmark::State& state)
{
    run(state, [](Setup& s) {
        if (_bx_marginalize(s.onto_last, bx_equilibrium_max, bx_evidence_mode_normal, 0) != 0) std::abort();
    });
}

void BM_SumOntoFirstNodes(benchmark::State& state)
{
    run(state, [](Setup& s) {
        if (_bx_marginalize(s.onto_first, bx_equilibrium_sum, bx_evidence_mode_normal, 0) != 0) std::abort();
    });
}

void BM_MaxOntoFirstNodes(benchmark::State& state)
{
    run(state, [](Setup& s) {
        if (_bx_marginalize(s.onto_first, bx_equilibrium_max, bx_evidence_mode_normal, 0) != 0) std::abort();
    });
}

#define BX_LEVELS ->ArgName("level")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_ReadFloor)->ArgName("level")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiplyByLastNodes) BX_LEVELS;
BENCHMARK(BM_SumOntoLastNodes) BX_LEVELS;
BENCHMARK(BM_MaxOntoLastNodes) BX_LEVELS;
BENCHMARK(BM_SumOntoFirstNodes) BX_LEVELS;
BENCHMARK(BM_MaxOntoFirstNodes) BX_LEVELS;

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv)) return bench::print_help(argc, argv, usage_text);
    return bench::run_benchmarks(argc, argv);
}
