// structure_bench.cpp: PC structure learning on cases drawn from the alarm
// network (seed 1) with 10,000 and 50,000 cases. Per run:
// - tests: the independence tests stored (the domain's test results);
// - passes: the count tables made, each one pass over the cases;
// - us_per_test: the total time divided by the number of tests;
// - the iteration time is the whole learning call.
// With --figures instead, the program prints the quality of the links that
// PC, and NPC with the automatic decision, learn on alarm, child and
// insurance with 10,000 and 50,000 seeded cases: skeleton precision and
// recall, and v-structures right and wrong.
//
// Numbers are doubles.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "benchmark_main.h"
#include "learning/structure.h"
#include "structure_scores.h"

namespace {

using namespace bench;

const char usage_text[] = R"(usage: structure_bench [Google Benchmark flags]
       structure_bench --figures

learn_alarm/N: PC structure learning on N cases (10,000 and 50,000) drawn
from alarm, with the independence tests stored (tests), the passes over the
cases (passes) and the time per test (us_per_test).
--figures: skeleton precision and recall and v-structures right and wrong
of PC, and of NPC with the automatic decision, on alarm, child and
insurance with 10,000 and 50,000 cases.
)";

std::string network_path(const char* name) { return networks_directory() + "/" + name + ".bif"; }

size_t stored_tests(const _bx_domain_structure* domain)
{
    size_t count = 0;
    for (size_t i = 0; i < domain->test_result_count; ++i) count += domain->test_results[i].test_count;
    return count;
}

void learn_alarm(benchmark::State& state)
{
    const size_t case_count = static_cast<size_t>(state.range(0));
    std::unique_ptr<learning_problem> problem = make_learning_problem(network_path("alarm"), case_count, 1);
    size_t passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (bx_node_t node : problem->nodes)
            while (bx_node_t* parents = bx_node_get_parents(node))
                if (!parents[0] || bx_node_remove_parent(node, parents[0])) break;
        const size_t before = _bx_count_passes();
        state.ResumeTiming();
        if (bx_domain_learn_structure(problem->domain)) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            return;
        }
        passes = _bx_count_passes() - before;
    }
    const double tests = static_cast<double>(stored_tests(problem->domain));
    state.counters["tests"] = tests;
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["us_per_test"] =
        benchmark::Counter(tests, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
                           benchmark::Counter::OneK::kIs1000);
}

BENCHMARK(learn_alarm)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// NPC learning with the engine deciding every uncertain edge.
bx_status_t learn_npc_automatically(bx_domain_t domain)
{
    if (bx_status_t result = bx_domain_learn_structure_npc(domain)) return result;
    return domain->pdag ? bx_domain_decide_automatically(domain) : 0;
}

int print_figures()
{
    struct method {
        const char* name;
        bx_status_t (*learn)(bx_domain_t);
    };
    std::printf("%-6s %-10s %7s %6s %6s %6s %9s %7s %5s %5s %5s\n", "method", "network", "cases", "edges", "found",
                "common", "precision", "recall", "v", "right", "wrong");
    for (method m : {method{"PC", bx_domain_learn_structure}, method{"NPC", learn_npc_automatically}})
        for (const char* name : {"alarm", "child", "insurance"})
            for (size_t cases : {10000, 50000}) {
                std::unique_ptr<learning_problem> problem = make_learning_problem(network_path(name), cases, 1);
                if (m.learn(problem->domain)) {
                    std::printf("%-6s %-10s %7zu failed: %s\n", m.name, name, cases, bx_error_name(bx_error_code()));
                    continue;
                }
                structure_score s = score_problem(*problem);
                std::printf("%-6s %-10s %7zu %6zu %6zu %6zu %9.3f %7.3f %5zu %5zu %5zu\n", m.name, name, cases,
                            s.true_edges, s.learned_edges, s.common_edges, s.precision, s.recall,
                            s.true_v_structures, s.right_v_structures, s.wrong_v_structures);
                std::fflush(stdout);
            }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (asks_for_help(argc, argv)) return print_help(argc, argv, usage_text + networks_usage());
    if (network_files().empty()) return 1;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--figures") == 0) return print_figures();
    return run_benchmarks(argc, argv);
}
