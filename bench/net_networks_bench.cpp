// net_networks_bench.cpp: the standard networks (the BIF files in the
// directory named by the environment variable BX_BENCH_NETWORKS, by default
// the one configured at build time) converted into NET text and read
// through the NET file reader.
//
// NetRead/<network>: the time of bx_net_parse_domain on the converted file,
// with its size and throughput. NetSave/<network>: the time of
// bx_domain_save_as_net for the domain read, over the file of the previous
// save (each save writes a complete new file, syncs it and renames it over
// the old one), with the size of the file written; ClassSave/<network> the
// same for bx_cc_save_as_net of a collection whose one class is the
// network, and CaseSave/<network> for bx_domain_save_case of the domain
// with a state selected in every node. NetBeliefs/<network>, for the networks too
// large for the tests: the domain read from NET text and the same network
// built by calls are compiled one after the other (so that only one
// junction forest is held at a time) and their prior beliefs compared; the
// counter max_difference is the largest difference, and a difference above
// 1e-9 or a failing call fails the benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench_networks.h"
#include "benchmark_main.h"
#include "bif_to_net.h"

namespace {

const char usage_text[] = R"(usage: net_networks_bench [Google Benchmark flags]

The standard networks converted into NET text. NetRead/NAME: the time of
reading the file into a domain, with its size and throughput. NetSave/NAME:
the time of saving the domain read as a NET file, over the previous save.
ClassSave/NAME: the same for saving a class collection whose one class is
the network. CaseSave/NAME: the time of saving a case file of the domain
with a state selected in every node, over the previous save.
NetBeliefs/NAME, for the networks too large for the tests (barley diabetes
link mildew munin munin1-4 water): the prior beliefs of the domain read
against those of the network built by calls; a difference above 1e-9 fails.
)";

// The networks that the tests do not compile: the largest junction trees.
const std::set<std::string> largest = {"barley", "diabetes", "link",   "mildew", "munin",
                                       "munin1", "munin2",   "munin3", "munin4", "water"};

// A network converted into a NET file, removed with the object.
struct converted {
    bif::network net;
    std::string path;
    size_t bytes = 0;
    explicit converted(const std::string& bif_path) : net(bif::read_file(bif_path))
    {
        const std::string text = bif::to_net(net);
        char name[] = "/tmp/bx_net_networks_XXXXXX";
        const int descriptor = mkstemp(name);
        if (descriptor < 0 || write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::abort();
        close(descriptor);
        path = name;
        bytes = text.size();
    }
    ~converted() { std::remove(path.c_str()); }
    converted(const converted&) = delete;
    converted& operator=(const converted&) = delete;
};

struct domain_deleter {
    void operator()(bx_domain_t domain) const { bx_domain_delete(domain); }
};
using domain_ptr = std::unique_ptr<std::remove_pointer_t<bx_domain_t>, domain_deleter>;

void read_network(benchmark::State& state, const std::string& bif_path)
{
    const converted file(bif_path);
    for (auto _ : state) {
        bx_domain_t domain = bx_net_parse_domain(file.path.c_str(), nullptr, nullptr);
        if (!domain) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            return;
        }
        state.PauseTiming();
        bx_domain_delete(domain);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
    state.counters["nodes"] = double(file.net.variables.size());
    state.counters["KB"] = double(file.bytes) / 1024.0;
}

struct collection_deleter {
    void operator()(bx_class_collection_t collection) const { bx_cc_delete(collection); }
};
using collection_ptr = std::unique_ptr<std::remove_pointer_t<bx_class_collection_t>, collection_deleter>;

enum class saved_as { net, classes, case_file };

// The time of one save of the network read (as a domain, as the one class
// of a collection, or its evidence as a case file) over the file of the
// previous save.
void save_network(benchmark::State& state, const std::string& bif_path, saved_as kind)
{
    const converted file(bif_path);
    domain_ptr domain(bx_net_parse_domain(file.path.c_str(), nullptr, nullptr));
    collection_ptr collection(bx_new_class_collection());
    bool ready = domain && collection;
    if (ready && kind == saved_as::classes) {
        ready = bx_class_set_name(reinterpret_cast<bx_class_t>(domain.get()), "network") == 0 &&
                bx_cc_add_domain(collection.get(), domain.get()) == 0;
        if (ready) (void)domain.release();  // the collection's class now
    }
    if (ready && kind == saved_as::case_file)
        for (bx_node_t node = bx_domain_get_first_node(domain.get()); ready && node;
             node = bx_node_get_next(node))
            ready = bx_node_select_state(node, 0) == 0;
    if (!ready) {
        state.SkipWithError(bx_error_name(bx_error_code()));
        return;
    }
    const std::string saved = file.path + ".saved";
    const auto save = [&] {
        switch (kind) {
        case saved_as::net: return bx_domain_save_as_net(domain.get(), saved.c_str());
        case saved_as::classes: return bx_cc_save_as_net(collection.get(), saved.c_str());
        case saved_as::case_file: return bx_domain_save_case(domain.get(), saved.c_str());
        }
        return bx_status_t(bx_error_usage);
    };
    for (auto _ : state)
        if (save() != 0) {
            state.SkipWithError(bx_error_name(bx_error_code()));
            break;
        }
    struct stat status {};
    if (stat(saved.c_str(), &status) == 0) state.counters["KB"] = double(status.st_size) / 1024.0;
    std::remove(saved.c_str());
}

// The prior beliefs of the nodes, by variable index, after compilation.
std::vector<double> compiled_beliefs(bx_domain_t domain, const std::vector<bx_node_t>& nodes, std::string* failure)
{
    std::vector<double> beliefs;
    if (bx_domain_compile(domain) != 0) {
        *failure = std::string("compile: ") + bx_error_name(bx_error_code());
        return beliefs;
    }
    for (bx_node_t node : nodes)
        for (size_t s = 0, n = bx_node_get_number_of_states(node); s < n; ++s)
            beliefs.push_back(double(bx_node_get_belief(node, s)));
    return beliefs;
}

void compare_beliefs(benchmark::State& state, const std::string& bif_path)
{
    const converted file(bif_path);
    double largest_difference = 0.0;
    for (auto _ : state) {
        std::string failure;
        std::vector<double> from_net;
        {
            domain_ptr read(bx_net_parse_domain(file.path.c_str(), nullptr, nullptr));
            if (!read) {
                state.SkipWithError(bx_error_name(bx_error_code()));
                return;
            }
            std::vector<bx_node_t> nodes;
            for (const std::string& name : bif::net_names(file.net))
                nodes.push_back(bx_domain_get_node_by_name(read.get(), name.c_str()));
            from_net = compiled_beliefs(read.get(), nodes, &failure);
        }
        std::vector<double> by_calls;
        if (failure.empty()) {
            domain_ptr built(bx_new_domain());
            const std::vector<bx_node_t> nodes = bif::build(built.get(), file.net);
            bif::fill_tables(nodes, file.net, /*normalize=*/false);
            by_calls = compiled_beliefs(built.get(), nodes, &failure);
        }
        if (!failure.empty() || from_net.size() != by_calls.size()) {
            state.SkipWithError(failure.empty() ? "different belief counts" : failure.c_str());
            return;
        }
        for (size_t i = 0; i < from_net.size(); ++i)
            largest_difference = std::max(largest_difference, std::fabs(from_net[i] - by_calls[i]));
    }
    state.counters["max_difference"] = largest_difference;
    if (!(largest_difference <= 1e-9)) state.SkipWithError("the beliefs differ");
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv))
        return bench::print_help(argc, argv, usage_text + bench::networks_usage());
    for (const std::string& file : bench::network_files()) {
        std::string name = file.substr(file.find_last_of('/') + 1);
        name = name.substr(0, name.size() - 4);
        benchmark::RegisterBenchmark(("NetRead/" + name).c_str(),
                                     [file](benchmark::State& state) { read_network(state, file); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        const std::pair<const char*, saved_as> saves[] = {{"NetSave/", saved_as::net},
                                                          {"ClassSave/", saved_as::classes},
                                                          {"CaseSave/", saved_as::case_file}};
        // saved = kind: Clang before 16 cannot capture a structured binding
        // (and a capture of the binding's own name would shadow it).
        for (const auto& [prefix, kind] : saves)
            benchmark::RegisterBenchmark(
                (prefix + name).c_str(),
                [file, saved = kind](benchmark::State& state) { save_network(state, file, saved); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        if (largest.count(name))
            benchmark::RegisterBenchmark(("NetBeliefs/" + name).c_str(),
                                         [file](benchmark::State& state) { compare_beliefs(state, file); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
    }
    return bench::run_benchmarks(argc, argv);
}
