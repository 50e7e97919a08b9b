// cg_bench.cpp: compilation and propagation of generated conditional-
// Gaussian networks: a chain of continuous nodes (X0 -> X1 -> ...), and
// groups of continuous chains under binary discrete nodes that form a chain
// of their own (each group's first node also depends on the previous
// group's discrete node, so that weak marginalization has mixtures to
// collapse). The timed quantity is "compile plus all prior beliefs"
// (triangulation, table allocation, the calibrating propagation and reading
// every mean and variance). Counters: the compile time and the time of one
// propagation of evidence (values of every tenth continuous node and a state
// of every fourth discrete node) in milliseconds, and the total clique
// table size and CG size.
//
// Numbers are doubles, one worker thread (concurrency level 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark_main.h"
#include "inference/inference.h"

namespace {

const char usage_text[] = R"(usage: cg_bench [Google Benchmark flags]

cg_compile_and_prior_beliefs/NAME: compilation and every prior mean and
variance of generated conditional-Gaussian networks (a chain of 1,000,
10,000 and 100,000 continuous nodes; 200 continuous nodes in chains under
20 binary nodes), with the compile time, the time of a propagation of
evidence and the total table and CG sizes; one thread.
)";

using clock_type = std::chrono::steady_clock;

double milliseconds(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct network {
    bx_domain_t domain = nullptr;
    std::vector<bx_node_t> discrete;
    std::vector<bx_node_t> continuous;
    ~network()
    {
        if (domain) bx_domain_delete(domain);
    }
};

bx_node_t new_continuous(network& net, std::mt19937& random, std::vector<bx_node_t> parents)
{
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    bx_node_t node = bx_domain_new_node(net.domain, bx_node_category_chance, bx_node_kind_continuous);
    for (bx_node_t parent : parents) bx_node_add_parent(node, parent);
    const size_t configurations = bx_table_get_size(bx_node_get_table(node));
    for (size_t c = 0; c < configurations; ++c) {
        bx_node_set_alpha(node, uniform(random), c);
        bx_node_set_gamma(node, 1.0 + 0.5 * uniform(random), c);
        for (bx_node_t parent : parents)
            if (bx_node_get_kind(parent) == bx_node_kind_continuous)
                bx_node_set_beta(node, 0.9 * uniform(random), parent, c);
    }
    net.continuous.push_back(node);
    return node;
}

// X0 -> X1 -> ... -> X(n-1).
std::unique_ptr<network> continuous_chain(size_t n)
{
    auto net = std::make_unique<network>();
    net->domain = bx_new_domain();
    std::mt19937 random(1013);
    bx_node_t previous = nullptr;
    for (size_t i = 0; i < n; ++i)
        previous = new_continuous(*net, random, previous ? std::vector<bx_node_t>{previous} : std::vector<bx_node_t>{});
    return net;
}

// Binary D0 -> D1 -> ... -> D(groups-1); under each Dk a chain of `size`
// continuous nodes with Dk as parent, the first also under D(k-1).
std::unique_ptr<network> groups_under_discrete(size_t groups, size_t size)
{
    auto net = std::make_unique<network>();
    net->domain = bx_new_domain();
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> uniform(0.1, 1.0);
    for (size_t k = 0; k < groups; ++k) {
        bx_node_t d = bx_domain_new_node(net->domain, bx_node_category_chance, bx_node_kind_discrete);
        bx_node_set_number_of_states(d, 2);
        if (k > 0) bx_node_add_parent(d, net->discrete.back());
        bx_table_t table = bx_node_get_table(d);
        bx_number_t* data = bx_table_get_data(table);
        for (size_t e = 0; e < bx_table_get_size(table); ++e) data[e] = bx_number_t(uniform(random));
        net->discrete.push_back(d);
    }
    for (size_t k = 0; k < groups; ++k) {
        bx_node_t previous = nullptr;
        for (size_t j = 0; j < size; ++j) {
            std::vector<bx_node_t> parents{net->discrete[k]};
            if (previous) parents.push_back(previous);
            if (j == 0 && k > 0) parents.push_back(net->discrete[k - 1]);
            previous = new_continuous(*net, random, parents);
        }
    }
    return net;
}

double read_all_beliefs(const network& net)
{
    double sum = 0.0;
    for (bx_node_t node : net.discrete) sum += bx_node_get_belief(node, 0);
    for (bx_node_t node : net.continuous) sum += bx_node_get_mean(node) + bx_node_get_variance(node);
    return sum;
}

// Enters values near the prior means of every tenth continuous node and the
// first state of every fourth discrete node, and propagates: the time of
// that propagation in milliseconds (-1 on failure).
double evidence_propagation(network& net)
{
    for (size_t i = 0; i < net.continuous.size(); i += 10)
        bx_node_enter_value(net.continuous[i], bx_node_get_mean(net.continuous[i]) + 0.5);
    for (size_t i = 0; i < net.discrete.size(); i += 4) bx_node_select_state(net.discrete[i], 0);
    const auto t0 = clock_type::now();
    const bx_status_t status = bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal);
    const auto t1 = clock_type::now();
    bx_domain_retract_findings(net.domain);
    return status == 0 ? milliseconds(t0, t1) : -1.0;
}

void compile_and_propagate(benchmark::State& state, std::unique_ptr<network> (*make)(size_t, size_t), size_t a,
                           size_t b)
{
    std::unique_ptr<network> net = make(a, b);
    double compile_ms = 0.0;
    size_t runs = 0;
    for (auto _ : state) {
        bx_domain_uncompile(net->domain);
        const auto t0 = clock_type::now();
        if (bx_domain_compile(net->domain) != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            return;
        }
        benchmark::DoNotOptimize(read_all_beliefs(*net));
        const auto t1 = clock_type::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        compile_ms += milliseconds(t0, t1);
        ++runs;
    }
    double size = 0.0, cg_size = 0.0;
    for (bx_junction_tree_t tree = bx_domain_get_first_junction_tree(net->domain); tree; tree = bx_jt_get_next(tree)) {
        size += double(bx_jt_get_total_size(tree));
        cg_size += double(bx_jt_get_total_cg_size(tree));
    }
    state.counters["compile_ms"] = compile_ms / double(runs);
    state.counters["evidence_prop_ms"] = evidence_propagation(*net);
    state.counters["total_size"] = size;
    state.counters["total_cg_size"] = cg_size;
}

std::unique_ptr<network> chain(size_t n, size_t) { return continuous_chain(n); }

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv)) return bench::print_help(argc, argv, usage_text);
    for (size_t n : {1000, 10000, 100000}) {
        benchmark::RegisterBenchmark(("cg_compile_and_prior_beliefs/continuous_chain_" + std::to_string(n)).c_str(),
                                     [n](benchmark::State& state) { compile_and_propagate(state, chain, n, 0); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("cg_compile_and_prior_beliefs/200_continuous_under_20_binary",
                                 [](benchmark::State& state) {
                                     compile_and_propagate(state, groups_under_discrete, 20, 10);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return bench::run_benchmarks(argc, argv);
}
