// triangulation_bench.cpp: how triangulation time grows with the size of
// sparse generated networks, and the total clique size (the sum of the
// clique table sizes) that each triangulation method reaches on the
// standard networks (BIF files in the directory named by the environment
// variable BX_BENCH_NETWORKS, by default the one configured at build time).
//
// Total weight (method 19) searches the minimal separators of each prime
// component, which can take time and memory exponential in the component's
// size. Each of its runs therefore goes to a child process with a time
// limit (BX_BENCH_TIMEOUT seconds, default 60) and a cap on its address
// space (4 GiB); it is run with the domain's separator limit at its default
// (0, no limit) and at several limits, and a run that does not finish is
// reported as skipped, naming the limit it ran with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_networks.h"
#include "benchmark_main.h"
#include "bif_reader.h"
#include "inference/inference.h"

namespace {

const char usage_text[] = R"(usage: triangulation_bench [Google Benchmark flags]

SparseTriangulation/method:M/M/N: the time of triangulating sparse generated
networks of N nodes by method M (15 clique size, 17 fill-in size, 20 best
greedy), and its growth with N. Network/NAME/method:M: the time and the
total clique size of each greedy method (15 to 18, 20) on the standard
networks; Network/NAME/method:19/max_separators:L: total weight with the
separator limit L (0: none), each run in a child process with a time limit
and a cap of 4 GiB on its address space.

Settings (environment):
  BX_BENCH_TIMEOUT  seconds a total-weight run may take (default 60)
)";

const int kMethods[] = {15, 16, 17, 18, 20};

// Gives every node an empty table over its family, which is all that
// triangulation reads of the tables.
void give_tables(bx_domain_t domain)
{
    std::vector<bx_node_t> family;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        if (node->table) continue;
        family.clear();
        if (bx_node_t* parents = bx_node_get_parents(node))
            for (; *parents; ++parents) family.push_back(*parents);
        family.push_back(node);
        family.push_back(nullptr);
        node->table = _bx_create_table(domain, family.data(), bx_table_kind_probability, bx_table_role_node, 0);
        node->table->owner = node;
    }
}

// A sparse network: every node takes up to three parents among the twelve
// nodes made before it, two to four states each (fixed seed).
bx_domain_t sparse_network(size_t n)
{
    bx_domain_t domain = bx_new_domain();
    std::mt19937 random(1234);
    std::vector<bx_node_t> made;
    for (size_t i = 0; i < n; ++i) {
        bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        bx_node_set_number_of_states(node, 2 + random() % 3);
        size_t parents = made.empty() ? 0 : 1 + random() % 3;
        for (size_t p = 0; p < parents; ++p) {
            size_t lowest = made.size() > 12 ? made.size() - 12 : 0;
            bx_node_add_parent(node, made[lowest + random() % (made.size() - lowest)]);
        }
        made.push_back(node);
    }
    give_tables(domain);
    return domain;
}

double total_clique_size(bx_domain_t domain)
{
    double total = 0.0;
    for (bx_clique_t c = bx_domain_get_first_clique(domain); c; c = bx_clique_get_next(c)) {
        // The table size saturates; count such a clique by its state product.
        double size = 1.0;
        for (bx_node_t* n = bx_clique_get_members(c); *n; ++n)
            size *= static_cast<double>(bx_node_get_number_of_states(*n));
        total += size;
    }
    return total;
}

void triangulation_growth(benchmark::State& state)
{
    auto method = static_cast<bx_triangulation_method_t>(state.range(0));
    size_t n = static_cast<size_t>(state.range(1));
    bx_domain_t domain = sparse_network(n);
    for (auto _ : state) {
        if (bx_domain_triangulate(domain, method) != 0) {
            state.SkipWithError("triangulation failed");
            break;
        }
        state.PauseTiming();
        bx_domain_uncompile(domain);
        state.ResumeTiming();
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
    bx_domain_delete(domain);
}

void register_growth()
{
    for (int method : {15, 17, 20}) {
        auto* b = benchmark::RegisterBenchmark(("SparseTriangulation/method:" + std::to_string(method)).c_str(),
                                               triangulation_growth);
        for (long n : {1000, 2000, 4000, 8000, 16000}) b->Args({method, n});
        b->Unit(benchmark::kMillisecond)->Complexity();
    }
}

// The outcome of one total-weight triangulation in a child process.
struct child_result {
    int status = -1;            // 0, the triangulation's error code, or -1: no answer
    double seconds = 0.0;       // triangulation time
    double clique_entries = 0.0;
    double cliques = 0.0;
};

double timeout_seconds()
{
    const char* text = std::getenv("BX_BENCH_TIMEOUT");
    double seconds = text ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 60.0;
}

// Triangulates the network by total weight with the separator limit in a
// child process; status -1 when it did not answer within the time limit
// (it is killed) or died.
child_result triangulate_in_child(const bif::network& net, size_t limit)
{
    child_result result;
    int channel[2];
    if (pipe(channel) != 0) return result;
    pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        return result;
    }
    if (child == 0) {
        close(channel[0]);
        rlimit space{4ul << 30, 4ul << 30};
        setrlimit(RLIMIT_AS, &space);
        bx_domain_t domain = bx_new_domain();
        bif::fill_tables(bif::build(domain, net), net, /*normalize=*/true);
        bx_domain_set_max_number_of_separators(domain, limit);
        auto start = std::chrono::steady_clock::now();
        child_result answer;
        answer.status = bx_domain_triangulate(domain, bx_triangulation_method_total_weight);
        answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (answer.status == 0) {
            answer.clique_entries = total_clique_size(domain);
            answer.cliques = static_cast<double>(bx_domain_get_number_of_cliques(domain));
        }
        ssize_t written = write(channel[1], &answer, sizeof answer);
        _exit(written == sizeof answer ? 0 : 1);
    }
    close(channel[1]);
    pollfd wait_for{channel[0], POLLIN, 0};
    if (poll(&wait_for, 1, static_cast<int>(timeout_seconds() * 1000.0)) == 1 &&
        read(channel[0], &result, sizeof result) != sizeof result)
        result = child_result{};
    if (result.status == -1) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(channel[0]);
    return result;
}

void register_total_weight(const std::string& name, const bif::network& net)
{
    for (long limit : {0L, 100000L, 10000L, 1000L, 100L}) {
        std::string title = "Network/" + name + "/method:19/max_separators:" + std::to_string(limit);
        benchmark::RegisterBenchmark(title.c_str(), [net, limit](benchmark::State& state) {
            child_result run;
            for (auto _ : state) {
                run = triangulate_in_child(net, static_cast<size_t>(limit));
                if (run.status != 0) break;
                state.SetIterationTime(run.seconds);
            }
            if (run.status == -1) {
                state.SkipWithError(("did not finish within " + std::to_string(timeout_seconds()) +
                                     " s with max_separators " + std::to_string(limit))
                                        .c_str());
            } else if (run.status != 0) {
                state.SkipWithError(("triangulation failed with error " + std::to_string(run.status)).c_str());
            } else {
                state.counters["clique_entries"] = run.clique_entries;
                state.counters["cliques"] = run.cliques;
            }
        })->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
    }
}

void register_networks()
{
    for (const std::string& path : bench::network_files()) {
        const std::string file = path.substr(path.find_last_of('/') + 1);
        bif::network net;
        try {
            net = bif::read_file(path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            continue;
        }
        for (int method : kMethods) {
            std::string name = "Network/" + file.substr(0, file.size() - 4) + "/method:" + std::to_string(method);
            benchmark::RegisterBenchmark(name.c_str(), [net, method](benchmark::State& state) {
                bx_domain_t domain = bx_new_domain();
                bif::fill_tables(bif::build(domain, net), net, /*normalize=*/true);
                double total = 0.0, cliques = 0.0;
                for (auto _ : state) {
                    if (bx_domain_triangulate(domain, static_cast<bx_triangulation_method_t>(method)) != 0) {
                        state.SkipWithError("triangulation failed");
                        break;
                    }
                    state.PauseTiming();
                    total = total_clique_size(domain);
                    cliques = static_cast<double>(bx_domain_get_number_of_cliques(domain));
                    bx_domain_uncompile(domain);
                    state.ResumeTiming();
                }
                state.counters["clique_entries"] = total;
                state.counters["cliques"] = cliques;
                bx_domain_delete(domain);
            })->Unit(benchmark::kMillisecond);
        }
        register_total_weight(file.substr(0, file.size() - 4), net);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv))
        return bench::print_help(argc, argv, usage_text + bench::networks_usage());
    register_growth();
    register_networks();
    return bench::run_benchmarks(argc, argv);
}
