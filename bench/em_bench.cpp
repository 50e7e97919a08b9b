// em_bench.cpp: EM learning on standard networks (alarm and win95pts from
// BX_BENCH_NETWORKS). 10,000 cases are sampled from the network's tables;
// every node then learns (experience 0 everywhere). Two kinds of data:
// - missing20: each value is missing with probability 0.2, so nearly every
//   case is incomplete and is entered and propagated;
// - cases20: 20% of the cases miss one value each, the others are complete
//   and are counted directly from the node tables.
// Counters: iter_ms, the time of one iteration (E-step and M-step) as the
// median of the gaps between progress-handler calls; incomplete, the
// number of incomplete cases; prop_us, iter_ms per incomplete case; and
// compile_ms. Three iterations are run.
//
// Numbers are doubles, one worker thread (concurrency level 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_networks.h"
#include "benchmark_main.h"
#include "learning/learning.h"

namespace {

using namespace bench;

const char usage_text[] = R"(usage: em_bench [Google Benchmark flags]

em/NAME/missing20 and em/NAME/cases20: EM learning on alarm and win95pts
from 10,000 cases drawn from the network, with 20% of the values missing
and with 20% of the cases missing one value: the time of an iteration
(iter_ms), the incomplete cases, the time per incomplete case (prop_us) and
the compile time; one thread.
)";

constexpr size_t case_count = 10000;
constexpr size_t iterations = 3;

struct iteration_clock {
    std::vector<clock_type::time_point> calls;

    static int handler(size_t, double, void* data)
    {
        static_cast<iteration_clock*>(data)->calls.push_back(clock_type::now());
        return 1;
    }
};

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Stores the sampled cases with values missing as the kind says; returns
// the number of incomplete cases.
size_t store_cases(loaded& net, bool whole_cases_missing)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    bx_domain_set_number_of_cases(net.domain, case_count);
    size_t incomplete = 0;
    for (size_t c = 0; c < case_count; ++c) {
        const std::vector<size_t> config = sample_configuration(net.nodes, random);
        size_t skipped = net.nodes.size();
        if (whole_cases_missing && uniform(random) < 0.2) skipped = random() % net.nodes.size();
        bool complete = true;
        for (size_t i = 0; i < net.nodes.size(); ++i) {
            const bool missing = whole_cases_missing ? i == skipped : uniform(random) < 0.2;
            if (missing)
                complete = false;
            else
                bx_node_set_case_state(net.nodes[i], c, config[i]);
        }
        incomplete += !complete;
    }
    return incomplete;
}

void learn_network(benchmark::State& state, const std::string& file, bool whole_cases_missing)
{
    std::unique_ptr<loaded> net;
    try {
        net = load_bif(file);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const size_t incomplete = store_cases(*net, whole_cases_missing);
    for (bx_node_t node : net->nodes) bx_node_get_experience_table(node);  // all zeros: learn everything
    const auto t0 = clock_type::now();
    if (bx_domain_compile(net->domain) != 0) {
        state.SkipWithError(bx_error_name(bx_error_code()));
        return;
    }
    state.counters["compile_ms"] = milliseconds(t0, clock_type::now());
    bx_domain_set_max_number_of_em_iterations(net->domain, iterations);
    bx_domain_set_log_likelihood_tolerance(net->domain, 0.0);
    double iteration_ms = -1.0;
    for (auto _ : state) {
        iteration_clock clock;
        (void)_bx_domain_set_progress_handler(net->domain, iteration_clock::handler, &clock);
        const auto start = clock_type::now();
        if (bx_domain_learn_tables(net->domain) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            return;
        }
        std::vector<double> gaps;
        auto previous = start;
        for (const auto& call : clock.calls) {
            gaps.push_back(milliseconds(previous, call));
            previous = call;
        }
        iteration_ms = median(gaps);
        state.SetIterationTime(iteration_ms / 1000.0);
    }
    state.counters["iter_ms"] = iteration_ms;
    state.counters["incomplete"] = double(incomplete);
    state.counters["prop_us"] = incomplete ? iteration_ms * 1000.0 / double(incomplete) : 0.0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (asks_for_help(argc, argv)) return print_help(argc, argv, usage_text + networks_usage());
    for (const std::string& file : network_files()) {
        std::string name = file.substr(file.find_last_of('/') + 1);
        name = name.substr(0, name.size() - 4);
        if (name != "alarm" && name != "win95pts") continue;
        for (bool whole : {false, true})
            benchmark::RegisterBenchmark(("em/" + name + (whole ? "/cases20" : "/missing20")).c_str(),
                                         [file, whole](benchmark::State& state) { learn_network(state, file, whole); })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    }
    return run_benchmarks(argc, argv);
}
