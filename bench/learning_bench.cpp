// learning_bench.cpp: the processor time and the peak memory of sequential
// adaptation and of EM learning, each run in a fresh process so that its
// peak is its own. The runs:
//   adapt_loop       3,000 rounds of selecting a state of a binary child of
//                    12 binary parents (4,096 parent configurations, all
//                    with experience), propagating and adapting: adaptation
//                    as it runs once per case, in a loop;
//   adapt_loop_head  the same with experience on the parents too, the child
//                    made after them, so that it heads the node list;
//   adapt_loop_tail  the same with the child made before them, the last
//                    node of the list;
//   adapt_once       one adaptation of a binary child of 20 binary parents, a
//                    table of 2^21 entries, every parent uncertain: the cost of
//                    one call on a large table;
//   adapt_once_head  one adaptation of a binary child of 10 parents of four
//                    states (2^21 entries), the parents with experience too,
//                    the child heading the node list;
//   adapt_once_tail  the same with the child the last node of the list;
//   adapt_two_large  as adapt_once_head with two such children of the same
//                    parents, two tables of 2^21 entries;
//   em_alarm         EM learning on alarm (BX_BENCH_NETWORKS, as the other
//                    benchmarks) from 10,000 sampled cases with 20% of the
//                    values missing, three iterations, the whole call;
//   em_large         EM learning of the child of adapt_once from 200 complete
//                    cases, one iteration, the whole call: what the call pays
//                    per entry of the tables it learns.
// Per run the program prints the medians over the runs of
//   span cpu     processor time of the measured span, microseconds,
//   cpu q1       its first quartile over the runs,
//   peak KiB     how far the span raised the resident memory above what the
//                process held when it began (the peak is reset before the
//                span where the system allows, else the process's peak
//                before the span is the floor),
//   kept KiB     how much more resident memory the process holds after the
//                span than before it: what the call left behind (in the
//                domain, or with the C library).
// The domains and the network are built before the span; building them is
// not measured.
//
// Settings (environment):
//   BX_BENCH_LEARNING_RUNS   processes per run and program (default 7)
//   BX_BENCH_LEARNING        the runs, by name (default: all of them)
//   BX_BENCH_LEARNING_LEVEL  the domains' concurrency level (default 1)
//
// With --against PROGRAM it compares two builds of this program (say, one
// built from an older commit): the runs alternate between PROGRAM and this
// program, one process each, in the order ABBA, and the table gives both
// programs' medians and the ratio of this program's to PROGRAM's. With
// --run NAME the program makes one run in this process and prints its
// figures on one line.
//
// Numbers are doubles (learning_bench_single: floats), one worker thread
// unless BX_BENCH_LEARNING_LEVEL says otherwise.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_networks.h"
#include "fresh_process.h"
#include "usage.h"

namespace {

using namespace bench;

// The usage, with this program's name: learning_bench, or
// learning_bench_single over the single-precision engine.
#if defined(BX_SINGLE_PRECISION) && BX_SINGLE_PRECISION
#define BENCH_PROGRAM_NAME "learning_bench_single"
#define BENCH_NUMBERS "floats (the single-precision engine)"
#else
#define BENCH_PROGRAM_NAME "learning_bench"
#define BENCH_NUMBERS "doubles"
#endif

const char usage_text[] = "usage: " BENCH_PROGRAM_NAME "\n"
                          "       " BENCH_PROGRAM_NAME " --against PROGRAM\n"
                          "       " BENCH_PROGRAM_NAME " --run NAME\n" R"(
Numbers are )" BENCH_NUMBERS R"(.

Makes each run in fresh processes and prints the medians over the runs of
the processor time and the peak memory of its measured span, and the memory
it left behind. The runs:
  adapt_loop       3,000 adaptations of a child of 12 binary parents
  adapt_loop_head  the same with the child heading the node list, the
                   parents with experience too
  adapt_loop_tail  the same with the child the last node of the list
  adapt_once       one adaptation of a child of 20 binary parents (2^21
                   entries)
  adapt_once_head  one adaptation of a child of 10 four-state parents (2^21
                   entries) heading the node list
  adapt_once_tail  the same with the child the last node of the list
  adapt_two_large  as adapt_once_head with two such children
  em_alarm         EM learning on alarm from 10,000 cases, 20% of the values
                   missing
  em_large         EM learning of the child of adapt_once from 200 cases
  --against PROGRAM  alternates the runs with those of PROGRAM, another build
                     of this program, and prints both and the ratios
  --run NAME         one run in this process, on one line

Settings (environment):
  BX_BENCH_LEARNING        the runs, by name (default: all of them)
  BX_BENCH_LEARNING_RUNS   processes per run and program (default 7)
  BX_BENCH_LEARNING_LEVEL  the domains' concurrency level (default 1)
)";

double cpu_us()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
double status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atof(line.c_str() + prefix.size());
    return -1;
}

// Resets the process's peak resident memory to what it holds now; false
// where the system does not allow it.
bool reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

double peak_kib()
{
    const double hwm = status_kib("VmHWM");
    if (hwm >= 0) return hwm;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss);
}

// The concurrency level of the domains (BX_BENCH_LEARNING_LEVEL), 1 by
// default.
size_t concurrency_level()
{
    const char* text = std::getenv("BX_BENCH_LEARNING_LEVEL");
    return text && std::atoi(text) > 0 ? size_t(std::atoi(text)) : 1;
}

// A random distribution over n states into data.
void fill_row(bx_number_t* data, size_t n, std::mt19937& random,
              std::uniform_real_distribution<double>& uniform)
{
    if (n == 2) {
        const double p = uniform(random);
        data[0] = bx_number_t(p);
        data[1] = bx_number_t(1 - p);
        return;
    }
    std::vector<double> row(n);
    double sum = 0;
    for (double& v : row) sum += v = uniform(random);
    for (size_t k = 0; k < n; ++k) data[k] = bx_number_t(row[k] / sum);
}

// A family: binary children of the same parents, made before the parents
// (the children end the node list, as nodes made later come first) or
// after them (they head it).
struct family_shape {
    size_t parents;
    size_t parent_states = 2;
    size_t children = 1;
    bool children_head = false;
    bool parents_learn = false;  // experience on the parents too
};

// The family with random tables and an experience count of 10 for every
// parent configuration of each child (and of each parent, where they learn).
struct family {
    bx_domain_t domain = bx_new_domain();
    std::vector<bx_node_t> parents, children;

    explicit family(const family_shape& shape)
    {
        std::mt19937 random(5);
        std::uniform_real_distribution<double> uniform(0.1, 0.9);
        auto make_children = [&] {
            for (size_t c = 0; c < shape.children; ++c) {
                bx_node_t child = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
                bx_node_set_number_of_states(child, 2);
                children.push_back(child);
            }
        };
        if (!shape.children_head) make_children();
        for (size_t i = 0; i < shape.parents; ++i) {
            bx_node_t parent = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
            bx_node_set_number_of_states(parent, shape.parent_states);
            fill_row(bx_table_get_data(bx_node_get_table(parent)), shape.parent_states, random, uniform);
            parents.push_back(parent);
        }
        if (shape.children_head) make_children();
        for (bx_node_t child : children) {
            for (bx_node_t parent : parents) bx_node_add_parent(child, parent);
            bx_table_t table = bx_node_get_table(child);
            bx_number_t* data = bx_table_get_data(table);
            for (size_t j = 0; j < bx_table_get_size(table); j += 2) fill_row(data + j, 2, random, uniform);
        }
        std::vector<bx_node_t> learners = children;
        if (shape.parents_learn) learners.insert(learners.end(), parents.begin(), parents.end());
        for (bx_node_t node : learners) {
            bx_table_t experience = bx_node_get_experience_table(node);
            std::fill_n(bx_table_get_data(experience), bx_table_get_size(experience), bx_number_t(10));
        }
        bx_domain_set_concurrency_level(domain, concurrency_level());
    }
    ~family() { bx_domain_delete(domain); }
    family(const family&) = delete;
    family& operator=(const family&) = delete;
};

bool propagate(bx_domain_t domain)
{
    return bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) == 0;
}

// A prepared run: the measured span, returning false on failure.
struct prepared {
    std::unique_ptr<family> fam;
    std::unique_ptr<loaded> net;
    bool (*span)(prepared&) = nullptr;
};

[[gnu::noinline]] bool adapt_loop(prepared& run)
{
    family& f = *run.fam;
    for (int round = 0; round < 3000; ++round) {
        if (bx_node_select_state(f.children[0], size_t(round % 2)) != 0) return false;
        if (!propagate(f.domain) || bx_domain_adapt(f.domain) != 0) return false;
    }
    return true;
}

[[gnu::noinline]] bool adapt_once(prepared& run)
{
    return bx_domain_adapt(run.fam->domain) == 0;
}

[[gnu::noinline]] bool learn(prepared& run)
{
    return bx_domain_learn_tables(run.fam ? run.fam->domain : run.net->domain) == 0;
}

// The families of the adaptation runs and of em_large, by run name.
const struct {
    const char* name;
    family_shape shape;
} family_runs[] = {
    {"adapt_loop", {12}},
    {"adapt_loop_head", {12, 2, 1, true, true}},
    {"adapt_loop_tail", {12, 2, 1, false, true}},
    {"adapt_once", {20}},
    {"adapt_once_head", {10, 4, 1, true, true}},
    {"adapt_once_tail", {10, 4, 1, false, true}},
    {"adapt_two_large", {10, 4, 2, true, true}},
    {"em_large", {20}},
};

bool prepare(const std::string& name, prepared& run)
{
    for (const auto& family_run : family_runs) {
        if (name != family_run.name) continue;
        run.fam = std::make_unique<family>(family_run.shape);
        family& f = *run.fam;
        if (name == "em_large") {
            // Complete cases of the parents' and the child's states drawn
            // uniformly; the child's experience counts are the prior.
            std::mt19937 random(3);
            constexpr size_t cases = 200;
            if (bx_domain_set_number_of_cases(f.domain, cases) != 0) return false;
            for (size_t c = 0; c < cases; ++c) {
                bx_node_set_case_state(f.children[0], c, random() % 2);
                for (bx_node_t parent : f.parents) bx_node_set_case_state(parent, c, random() % 2);
            }
            bx_domain_set_max_number_of_em_iterations(f.domain, 1);
            run.span = learn;
            return bx_domain_compile(f.domain) == 0;
        }
        if (bx_domain_compile(f.domain) != 0) return false;
        if (name.compare(0, 10, "adapt_loop") == 0) {
            run.span = adapt_loop;
            return true;
        }
        run.span = adapt_once;
        for (bx_node_t child : f.children)
            if (bx_node_select_state(child, 0) != 0) return false;
        return propagate(f.domain);
    }
    if (name == "em_alarm") {
        std::string file;
        for (const std::string& candidate : network_files())
            if (candidate.size() >= 10 && candidate.compare(candidate.size() - 10, 10, "/alarm.bif") == 0) file = candidate;
        if (file.empty()) return false;
        run.net = load_bif(file);
        loaded& net = *run.net;
        std::mt19937 random(11);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        constexpr size_t cases = 10000;
        if (bx_domain_set_number_of_cases(net.domain, cases) != 0) return false;
        for (size_t c = 0; c < cases; ++c) {
            const std::vector<size_t> config = sample_configuration(net.nodes, random);
            for (size_t i = 0; i < net.nodes.size(); ++i)
                if (uniform(random) >= 0.2) bx_node_set_case_state(net.nodes[i], c, config[i]);
        }
        for (bx_node_t node : net.nodes) bx_node_get_experience_table(node);  // all zeros: learn everything
        bx_domain_set_max_number_of_em_iterations(net.domain, 3);
        bx_domain_set_concurrency_level(net.domain, concurrency_level());
        bx_domain_set_log_likelihood_tolerance(net.domain, 0.0);
        run.span = learn;
        return bx_domain_compile(net.domain) == 0;
    }
    return false;
}

// One run in this process: the span's processor time and the peak it
// raised, printed on one line.
int run_here(const std::string& name)
{
    try {
        prepared run;
        if (!prepare(name, run)) {
            std::fprintf(stderr, "%s: could not prepare the run (%s)\n", name.c_str(), bx_error_name(bx_error_code()));
            return 3;
        }
        const double resident_before = status_kib("VmRSS");
        const double floor = reset_peak() ? resident_before : peak_kib();
        const double cpu_before = cpu_us();
        const bool done = run.span(run);
        const double cpu_after = cpu_us();
        if (!done) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), bx_error_name(bx_error_code()));
            return 3;
        }
        std::printf("%.1f %.0f %.0f\n", cpu_after - cpu_before, std::max(0.0, peak_kib() - floor),
                    status_kib("VmRSS") - resident_before);
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        return 4;
    }
    return 0;
}

struct run_figures {
    double cpu_us = -1, peak_kib = -1, kept_kib = 0;
};

// Runs `program --run name` in a fresh process and takes its figures.
run_figures run_fresh(const std::string& program, const std::string& name)
{
    std::string output;
    rusage usage{};
    if (!run_fresh_process(program, name, output, usage)) return {};
    std::istringstream line(output);
    run_figures taken;
    if (!(line >> taken.cpu_us >> taken.peak_kib >> taken.kept_kib)) return {};
    return taken;
}

struct summary {
    double cpu_us, cpu_q1, peak_kib, kept_kib;
};

summary summarize(const std::vector<run_figures>& runs)
{
    std::vector<double> cpu, peak, kept;
    for (const run_figures& r : runs) {
        cpu.push_back(r.cpu_us);
        peak.push_back(r.peak_kib);
        kept.push_back(r.kept_kib);
    }
    return {quantile_of(cpu, 0.5), quantile_of(cpu, 0.25), quantile_of(peak, 0.5), quantile_of(kept, 0.5)};
}

void print_row(const char* name, const char* program, const summary& s)
{
    std::printf("%-15s %-5s %13.0f %13.0f %11.0f %11.0f\n", name, program, s.cpu_us, s.cpu_q1, s.peak_kib,
                s.kept_kib);
}

int print_table(const std::string& other)
{
    const std::string self = own_program();
    if (self.empty()) return 1;
    const char* runs_text = std::getenv("BX_BENCH_LEARNING_RUNS");
    const int runs = runs_text && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 7;
    const char* names = std::getenv("BX_BENCH_LEARNING");
    std::istringstream wanted(names ? names
                                    : "adapt_loop adapt_loop_head adapt_loop_tail adapt_once adapt_once_head "
                                      "adapt_once_tail adapt_two_large em_alarm em_large");
    std::printf("%d fresh processes per run%s, medians\n", runs, other.empty() ? "" : " and program, alternated");
    std::printf("%-15s %-5s %13s %13s %11s %11s\n", "run", "prog", "span cpu us", "cpu q1", "peak KiB",
                "kept KiB");
    for (std::string name; wanted >> name;) {
        const auto taken =
            alternated_runs(runs, self, other, [&](const std::string& program) { return run_fresh(program, name); });
        const summary mine = summarize(taken[1]);
        if (mine.cpu_us < 0) {
            std::printf("%-15s failed\n", name.c_str());
            continue;
        }
        if (other.empty()) {
            print_row(name.c_str(), "", mine);
        } else {
            const summary theirs = summarize(taken[0]);
            print_row(name.c_str(), "other", theirs);
            print_row(name.c_str(), "this", mine);
            std::printf("%-15s %-5s %13.2f %13.2f %11.2f\n", name.c_str(), "ratio", mine.cpu_us / theirs.cpu_us,
                        mine.cpu_q1 / theirs.cpu_q1, mine.peak_kib / theirs.peak_kib);
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv)) return bench::print_usage(usage_text + bench::networks_usage());
    if (argc == 3 && std::strcmp(argv[1], "--run") == 0) return run_here(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--against") == 0) return print_table(argv[2]);
    if (argc == 1) return print_table({});
    std::fprintf(stderr, "usage: %s [--against PROGRAM | --run NAME]\n", argv[0]);
    return 1;
}
