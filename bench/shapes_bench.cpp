// shapes_bench.cpp: the cost of the engine's whole-domain operations on
// large networks of a simple shape, at several sizes, so that a cost that
// grows faster than the network shows as the growth from one size to the
// next. The shapes, of N binary nodes built by calls with random tables:
//   unlinked   N nodes without links (N junction trees);
//   pairs      N/2 parent-child pairs (N/2 trees);
//   chain      a chain of N nodes (one tree);
//   instances  the runtime domain of a class holding N/10 instances of a
//              class that is a chain of 10 nodes (N/10 trees).
// The operations, each timed alone (wall time, milliseconds):
//   build       building the shape by calls (nodes, states, links in order
//               parent first, tables); for instances, the classes;
//   runtime     (instances) bx_class_create_domain of the class;
//   backwards   building the shape again with the links added from the last
//               child back to the first (chain, pairs; for instances, its
//               chains of 10 in a plain domain);
//   net_write   bx_domain_write_net into a file (no sync);
//   net_read    bx_net_parse_domain of that file;
//   kb_save     bx_domain_save_as_kb of the uncompiled domain (with syncs);
//   kb_load     bx_kb_load_domain of that file;
//   clone       bx_domain_clone of the uncompiled domain;
//   compile     bx_domain_compile;
//   kb_save_c   bx_domain_save_as_kb of the compiled domain;
//   kb_load_c   bx_kb_load_domain of that file;
//   simulate    one bx_domain_simulate of the compiled domain;
//   reset       bx_node_touch_table of every node, then a propagation: the
//               full reset from the node tables;
//   retract     bx_domain_retract_findings and a propagation, after findings
//               on every tenth node were propagated;
//   adapt       one bx_domain_adapt with findings on every tenth node
//               propagated, every node with experience;
//   em          bx_domain_learn_tables from 5 cases with 20% of the values
//               missing, 2 iterations;
//   compress    bx_domain_compress of the propagated domain.
// An operation that needs one that failed or ran out of time says so.
//
// Each shape and size runs in fresh processes (this program run anew with
// --run SHAPE N), the best (least) time of each operation over the runs
// printed. Every operation runs under a time limit (an alarm ends the
// process): one that exceeds it is reported as "> limit", and is skipped in
// a new process and in the later runs of that shape and size, with the
// operations that need it.
//
// With --against PROGRAM it compares two builds of this program (say, one
// built from an older commit, or this source built against another build of
// the library: it uses only the C interface): the runs alternate between
// PROGRAM and this program, and the table gives both programs' best times
// and the ratio of this program's to PROGRAM's. Pin it to one core for
// comparisons (taskset -c 5 shapes_bench --against ...).
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bxapi.h"
#include "fresh_process.h"
#include "usage.h"

namespace {

using namespace bench;

const char usage_text[] = R"(usage: shapes_bench [--sizes N,...] [--shapes SHAPE,...] [--ops OP,...]
                    [--limit SECONDS] [--runs N] [--dir DIR] [--against PROGRAM]
       shapes_bench --run SHAPE N [--skip OP,...] [--ops OP,...]
                    [--limit SECONDS] [--dir DIR]

Builds networks of N binary nodes of each shape by calls and times the
whole-domain operations on them, each shape and size in fresh processes
(this program run anew with --run), and prints the best time of each
operation over the runs, in milliseconds, with its growth from one size to
the next. The shapes:
  unlinked   N nodes without links (N junction trees)
  pairs      N/2 parent-child pairs
  chain      a chain of N nodes (one junction tree)
  instances  the runtime domain of a class of N/10 instances of a 10-node
             chain
The operations:
  build      building the shape by calls, links added parent first
  runtime    (instances) the runtime domain of the class
  backwards  building it again with the links added from the last child
             back to the first (chain, pairs; instances: its chains of 10 in
             a plain domain)
  net_write  writing the NET file (no sync)
  net_read   reading that NET file
  kb_save    saving the uncompiled domain as a KB file (with syncs)
  kb_load    loading that KB file
  clone      cloning the uncompiled domain
  compile    compiling
  kb_save_c  saving the compiled domain as a KB file
  kb_load_c  loading that KB file
  simulate   one simulation of the compiled domain
  reset      touching every table and propagating (a full reset)
  retract    retracting the findings of every tenth node and propagating
  adapt      one adaptation, findings on every tenth node, every node with
             experience
  em         EM learning from 5 cases, 20% of the values missing, 2 iterations
  compress   compressing the propagated domain

Options:
  --sizes N,...      the sizes (default 1000,10000,100000)
  --shapes S,...     the shapes (default unlinked,pairs,chain,instances)
  --ops OP,...       only these operations (and those they need, untimed)
  --limit SECONDS    the time limit of each operation (default 120): one
                     that exceeds it is reported as "> limit" and skipped,
                     with those that need it, in the later runs
  --runs N           fresh processes per shape, size and program (default 3)
  --dir DIR          where the files are written (default /tmp)
  --against PROGRAM  alternates the runs with those of PROGRAM, another build
                     of this program, and prints both and the ratios
  --run SHAPE N      one run in this process: a line per operation
  --skip OP,...      (with --run) operations not to run
)";

const char* const all_shapes[] = {"unlinked", "pairs", "chain", "instances"};
const char* const all_ops[] = {"build",   "runtime", "backwards", "net_write", "net_read",  "kb_save",
                               "kb_load", "clone",   "compile",   "kb_save_c", "kb_load_c", "simulate",
                               "reset",   "retract", "adapt",     "em",        "compress"};

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::string join(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
    return text;
}

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------
// One run, in this process.

struct shape_network {
    bx_domain_t domain = nullptr;
    bx_class_collection_t classes = nullptr;
    bx_class_t main_class = nullptr;
    ~shape_network()
    {
        if (domain) bx_domain_delete(domain);
        if (classes) bx_cc_delete(classes);
    }
};

// Random distributions in every column of a binary node's table.
void fill_table(bx_node_t node, std::mt19937& random)
{
    std::uniform_real_distribution<double> uniform(0.1, 0.9);
    bx_table_t table = bx_node_get_table(node);
    bx_number_t* data = bx_table_get_data(table);
    const size_t size = bx_table_get_size(table);
    for (size_t j = 0; j + 1 < size; j += 2) {
        const double p = uniform(random);
        data[j] = bx_number_t(p);
        data[j + 1] = bx_number_t(1 - p);
    }
}

// The links of a shape over n nodes, (parent, child) by index, in order of
// the children. Instances: chains of 10.
std::vector<std::pair<size_t, size_t>> shape_links(const std::string& shape, size_t n)
{
    std::vector<std::pair<size_t, size_t>> links;
    if (shape == "pairs")
        for (size_t i = 0; i + 1 < n; i += 2) links.emplace_back(i, i + 1);
    else if (shape == "chain")
        for (size_t i = 1; i < n; ++i) links.emplace_back(i - 1, i);
    else if (shape == "instances")
        for (size_t i = 1; i < n; ++i)
            if (i % 10 != 0) links.emplace_back(i - 1, i);
    return links;
}

// Builds the nodes and links into a new domain (links in order, or from the
// last back to the first), then the tables. Null on failure.
bx_domain_t build_domain(const std::string& shape, size_t n, bool backwards)
{
    bx_domain_t domain = bx_new_domain();
    if (!domain) return nullptr;
    std::vector<bx_node_t> nodes(n);
    for (size_t i = 0; i < n; ++i) {
        nodes[i] = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        if (!nodes[i] || bx_node_set_number_of_states(nodes[i], 2) != 0)
            return bx_domain_delete(domain), nullptr;
    }
    std::vector<std::pair<size_t, size_t>> links = shape_links(shape, n);
    if (backwards) std::reverse(links.begin(), links.end());
    for (const auto& [parent, child] : links)
        if (bx_node_add_parent(nodes[child], nodes[parent]) != 0) return bx_domain_delete(domain), nullptr;
    std::mt19937 random(7);
    for (bx_node_t node : nodes) fill_table(node, random);
    return domain;
}

// The class of instances: a 10-node chain, and the main class of n/10 of
// its instances.
bool build_classes(shape_network& net, size_t n)
{
    net.classes = bx_new_class_collection();
    if (!net.classes) return false;
    bx_class_t unit = bx_cc_new_class(net.classes);
    net.main_class = bx_cc_new_class(net.classes);
    if (!unit || !net.main_class || bx_class_set_name(unit, "unit") != 0 ||
        bx_class_set_name(net.main_class, "main") != 0)
        return false;
    std::vector<bx_node_t> nodes(10);
    for (bx_node_t& node : nodes) {
        node = bx_class_new_node(unit, bx_node_category_chance, bx_node_kind_discrete);
        if (!node || bx_node_set_number_of_states(node, 2) != 0) return false;
    }
    std::mt19937 random(7);
    for (size_t i = 1; i < nodes.size(); ++i)
        if (bx_node_add_parent(nodes[i], nodes[i - 1]) != 0) return false;
    for (bx_node_t node : nodes) fill_table(node, random);
    for (size_t i = 0; i < n / 10; ++i)
        if (!bx_class_new_instance(net.main_class, unit)) return false;
    return true;
}

std::vector<bx_node_t> domain_nodes(bx_domain_t domain)
{
    std::vector<bx_node_t> nodes;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
        nodes.push_back(node);
    return nodes;
}

bool propagate(bx_domain_t domain)
{
    return bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) == 0;
}

void ignore_parse_error(size_t, const char*, void*) {}

// What the run knows of its operations: those it may not run (skipped,
// failed, or needing one of those) and why.
struct run_state {
    std::set<std::string> skip, only;
    std::map<std::string, std::string> unavailable;  // operation -> what to print
    unsigned limit = 120;
};

// Runs one operation: prints "start OP", then "OP MS" with the time the
// body measured, or "OP failed NAME", "OP needs OP2", "OP skipped". The
// body returns the milliseconds it measured, or a negative number on
// failure. An alarm of the time limit ends the process.
void operation(run_state& state,
               const std::string& name,
               const std::vector<std::string>& needs,
               const std::function<double()>& body)
{
    auto result = [&](const std::string& text) {
        std::printf("%s %s\n", name.c_str(), text.c_str());
        std::fflush(stdout);
    };
    if (state.skip.count(name)) {
        state.unavailable[name] = "skipped";
        return result("skipped");
    }
    for (const std::string& need : needs)
        if (state.unavailable.count(need)) {
            state.unavailable[name] = "needs " + need;
            return result("needs " + need);
        }
    const bool wanted = state.only.empty() || state.only.count(name);
    std::printf("start %s\n", name.c_str());
    std::fflush(stdout);
    alarm(state.limit);
    const double ms = body();
    alarm(0);
    if (ms < 0) {
        const char* error = bx_error_name(bx_error_code());
        state.unavailable[name] = std::string("failed ") + (error ? error : "?");
        return result(state.unavailable[name]);
    }
    if (!wanted) return result("untimed");
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", ms);
    result(text);
}

// Times fn (true on success): its milliseconds, or -1.
template <class F>
double timed(F&& fn)
{
    const double start = now_ms();
    if (!fn()) return -1;
    return now_ms() - start;
}

// The operations that the ones wanted need, with them.
std::set<std::string> with_needs(const std::set<std::string>& wanted)
{
    if (wanted.empty()) return {};
    static const std::map<std::string, std::vector<std::string>> needs = {
        {"net_read", {"net_write"}},  {"kb_load", {"kb_save"}},  {"kb_save_c", {"compile"}},
        {"kb_load_c", {"kb_save_c"}}, {"simulate", {"compile"}}, {"reset", {"compile"}},
        {"retract", {"compile"}},     {"adapt", {"compile"}},    {"em", {"compile"}},
        {"compress", {"compile"}}};
    std::set<std::string> all = wanted;
    all.insert("build");
    all.insert("runtime");
    for (bool grew = true; grew;) {
        grew = false;
        for (const std::string& op : std::set<std::string>(all)) {
            auto at = needs.find(op);
            if (at == needs.end()) continue;
            for (const std::string& need : at->second) grew |= all.insert(need).second;
        }
    }
    return all;
}

int run_here(const std::string& shape, size_t n, run_state& state, const std::string& dir)
{
    const std::set<std::string> run_ops = with_needs(state.only);
    auto runs = [&](const char* op) { return run_ops.empty() || run_ops.count(op); };
    auto not_applicable = [&](const char* op) {
        std::printf("%s n/a\n", op);
        state.unavailable[op] = "n/a";
    };
    const std::string base = dir + "/shapes_bench." + std::to_string(getpid());
    const std::string net_file = base + ".net", kb_file = base + ".kb", kb_compiled_file = base + ".c.kb";
    struct remover {
        std::vector<std::string> files;
        ~remover()
        {
            for (const std::string& file : files) std::remove(file.c_str());
        }
    } remove_files{{net_file, kb_file, kb_compiled_file}};
    shape_network net;
    const bool classes = shape == "instances";

    operation(state, "build", {}, [&] {
        return timed([&] {
            if (classes) return build_classes(net, n);
            return (net.domain = build_domain(shape, n, false)) != nullptr;
        });
    });
    if (classes)
        operation(state, "runtime", {"build"}, [&] {
            return timed([&] { return (net.domain = bx_class_create_domain(net.main_class)) != nullptr; });
        });
    else
        not_applicable("runtime");
    if (!net.domain) return 0;
    bx_domain_set_concurrency_level(net.domain, 1);

    if (shape == "unlinked")
        not_applicable("backwards");
    else if (runs("backwards"))
        operation(state, "backwards", {}, [&] {
            bx_domain_t other = nullptr;
            const double ms = timed([&] { return (other = build_domain(shape, n, true)) != nullptr; });
            if (other) bx_domain_delete(other);
            return ms;
        });
    if (runs("net_write"))
        operation(state, "net_write", {}, [&] {
            FILE* file = std::fopen(net_file.c_str(), "w");
            if (!file) return -1.0;
            const double ms = timed([&] { return bx_domain_write_net(net.domain, file) == 0; });
            return std::fclose(file) == 0 ? ms : -1.0;
        });
    if (runs("net_read"))
        operation(state, "net_read", {"net_write"}, [&] {
            bx_domain_t read = nullptr;
            const double ms = timed([&] {
                return (read = bx_net_parse_domain(net_file.c_str(), ignore_parse_error, nullptr)) != nullptr;
            });
            if (read) bx_domain_delete(read);
            return ms;
        });
    if (runs("kb_save"))
        operation(state, "kb_save", {}, [&] {
            return timed([&] { return bx_domain_save_as_kb(net.domain, kb_file.c_str(), nullptr) == 0; });
        });
    if (runs("kb_load"))
        operation(state, "kb_load", {"kb_save"}, [&] {
            bx_domain_t loaded = nullptr;
            const double ms =
                timed([&] { return (loaded = bx_kb_load_domain(kb_file.c_str(), nullptr)) != nullptr; });
            if (loaded) bx_domain_delete(loaded);
            return ms;
        });
    if (runs("clone"))
        operation(state, "clone", {}, [&] {
            bx_domain_t copy = nullptr;
            const double ms = timed([&] { return (copy = bx_domain_clone(net.domain)) != nullptr; });
            if (copy) bx_domain_delete(copy);
            return ms;
        });
    // Experience tables on every node before the compilation, for adapt and
    // em (they change no table, and nothing the other operations do).
    const std::vector<bx_node_t> nodes = domain_nodes(net.domain);
    if (runs("adapt") || runs("em"))
        for (bx_node_t node : nodes) {
            bx_table_t experience = bx_node_get_experience_table(node);
            if (!experience) break;
            bx_number_t* data = bx_table_get_data(experience);
            std::fill_n(data, bx_table_get_size(experience), bx_number_t(10));
        }
    if (runs("compile"))
        operation(state, "compile", {},
                  [&] { return timed([&] { return bx_domain_compile(net.domain) == 0; }); });
    if (runs("kb_save_c"))
        operation(state, "kb_save_c", {"compile"}, [&] {
            return timed(
                [&] { return bx_domain_save_as_kb(net.domain, kb_compiled_file.c_str(), nullptr) == 0; });
        });
    if (runs("kb_load_c"))
        operation(state, "kb_load_c", {"kb_save_c"}, [&] {
            bx_domain_t loaded = nullptr;
            const double ms = timed(
                [&] { return (loaded = bx_kb_load_domain(kb_compiled_file.c_str(), nullptr)) != nullptr; });
            if (loaded) bx_domain_delete(loaded);
            return ms;
        });
    if (runs("simulate"))
        operation(state, "simulate", {"compile"},
                  [&] { return timed([&] { return bx_domain_simulate(net.domain) == 0; }); });
    if (runs("reset"))
        operation(state, "reset", {"compile"}, [&] {
            return timed([&] {
                for (bx_node_t node : nodes)
                    if (bx_node_touch_table(node) != 0) return false;
                return propagate(net.domain);
            });
        });
    // Findings on every tenth node, from a simulated configuration so that
    // they are possible.
    auto enter_findings = [&] {
        if (bx_domain_simulate(net.domain) != 0) return false;
        for (size_t i = 0; i < nodes.size(); i += 10)
            if (bx_node_select_state(nodes[i], size_t(bx_node_get_sampled_state(nodes[i]))) != 0)
                return false;
        return propagate(net.domain);
    };
    if (runs("retract"))
        operation(state, "retract", {"compile"}, [&] {
            if (!enter_findings()) return -1.0;
            return timed(
                [&] { return bx_domain_retract_findings(net.domain) == 0 && propagate(net.domain); });
        });
    if (runs("adapt"))
        operation(state, "adapt", {"compile"}, [&] {
            if (!enter_findings()) return -1.0;
            const double ms = timed([&] { return bx_domain_adapt(net.domain) == 0; });
            if (bx_domain_initialize(net.domain) != 0 && ms >= 0) return -1.0;
            return ms;
        });
    if (runs("em"))
        operation(state, "em", {"compile"}, [&] {
            constexpr size_t cases = 5;
            if (bx_domain_initialize(net.domain) != 0 ||
                bx_domain_set_number_of_cases(net.domain, cases) != 0)
                return -1.0;
            std::mt19937 random(11);
            std::uniform_real_distribution<double> uniform(0.0, 1.0);
            for (size_t c = 0; c < cases; ++c) {
                if (bx_domain_simulate(net.domain) != 0) return -1.0;
                for (bx_node_t node : nodes)
                    if (uniform(random) >= 0.2 &&
                        bx_node_set_case_state(node, c, size_t(bx_node_get_sampled_state(node))) != 0)
                        return -1.0;
            }
            bx_domain_set_max_number_of_em_iterations(net.domain, 2);
            bx_domain_set_log_likelihood_tolerance(net.domain, 0.0);
            return timed([&] { return bx_domain_learn_tables(net.domain) == 0; });
        });
    if (runs("compress"))
        operation(state, "compress", {"compile"}, [&] {
            if (!propagate(net.domain)) return -1.0;
            return timed([&] { return bx_domain_compress(net.domain) >= 0; });
        });
    return 0;
}

// ---------------------------------------------------------------------------
// The table, from runs in fresh processes.

// What a run says of an operation: its time, or a note ("> limit",
// "failed NAME", "needs OP", "n/a", "crashed").
struct cell {
    double ms = -1;
    std::string note;
};
using run_result = std::map<std::string, cell>;

// One process: `program --run shape n ...`; its lines by operation. An
// operation that started and did not end is "> limit" when the alarm ended
// the process, else "crashed". Returns the operation that did not end, or
// "".
std::string
run_process(const std::string& program, const std::vector<std::string>& arguments, run_result& result)
{
    std::string output;
    int status = 0;
    rusage usage;
    if (!bench::run_program(program, arguments, output, status, usage)) return "";
    std::istringstream lines(output);
    std::string started;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string op, rest;
        words >> op;
        std::getline(words >> std::ws, rest);
        if (op == "start") {
            started = rest;
            continue;
        }
        if (op == started) started.clear();
        char* end = nullptr;
        const double ms = std::strtod(rest.c_str(), &end);
        if (end != rest.c_str() && *end == '\0')
            result[op] = {ms, ""};
        else
            result[op] = {-1, rest};
    }
    const bool alarmed = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
    if (!started.empty()) {
        result[started] = {-1, alarmed ? "> limit" : "crashed"};
        return started;
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result["build"] = {-1, "crashed"};
    return "";
}

struct settings {
    std::vector<std::string> shapes{std::begin(all_shapes), std::end(all_shapes)};
    std::vector<size_t> sizes{1000, 10000, 100000};
    std::vector<std::string> ops;
    unsigned limit = 120;
    int runs = 3;
    std::string dir = "/tmp";
};

// One run of a shape and size by program: processes until every operation
// has a figure or a note, the operations that ran out of time skipped in
// the next process (and, through skipped, in the later runs).
run_result one_run(const std::string& program,
                   const std::string& shape,
                   size_t n,
                   const settings& s,
                   std::set<std::string>& skipped)
{
    run_result result;
    for (;;) {
        std::vector<std::string> arguments{
            "--run", shape, std::to_string(n), "--limit", std::to_string(s.limit), "--dir", s.dir};
        if (!skipped.empty())
            arguments.insert(arguments.end(), {"--skip", join({skipped.begin(), skipped.end()})});
        if (!s.ops.empty()) arguments.insert(arguments.end(), {"--ops", join(s.ops)});
        run_result taken;
        const std::string stopped = run_process(program, arguments, taken);
        for (const auto& [op, c] : taken)
            if (!result.count(op) || (result[op].ms < 0 && c.note != "skipped")) result[op] = c;
        if (stopped.empty() || taken[stopped].note != "> limit") return result;
        skipped.insert(stopped);
    }
}

// The best of the runs for each operation: the least time, else the note
// of the first run that has one.
run_result best_of(const std::vector<run_result>& runs)
{
    run_result best;
    for (const run_result& run : runs)
        for (const auto& [op, c] : run) {
            cell& b = best[op];
            if (c.ms >= 0 && (b.ms < 0 || c.ms < b.ms))
                b = c;
            else if (b.ms < 0 && b.note.empty())
                b = c;
        }
    for (auto& [op, c] : best)
        if (c.note == "skipped") c.note = "> limit";  // skipped after running out of time
    return best;
}

std::string format_cell(const cell& c)
{
    char text[32];
    if (c.ms >= 0) {
        std::snprintf(text, sizeof text, c.ms < 10 ? "%.2f" : c.ms < 1000 ? "%.1f" : "%.0f", c.ms);
        return text;
    }
    return c.note.empty() ? "-" : c.note;
}

std::string format_ratio(const cell& a, const cell& b)
{
    if (a.ms <= 0 || b.ms <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", a.ms / b.ms);
    return text;
}

// 1000 as 1k, 100000 as 100k.
std::string short_size(size_t n)
{
    if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
    if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

int print_table(const settings& s, const std::string& other)
{
    const std::string self = own_program();
    if (self.empty()) return 1;
    std::printf(
        "wall milliseconds, best of %d fresh process%s per shape and size%s; limit %u s per operation\n",
        s.runs, s.runs == 1 ? "" : "es", other.empty() ? "" : " and program, alternated", s.limit);
    std::vector<std::string> ops = s.ops;
    if (ops.empty()) ops.assign(std::begin(all_ops), std::end(all_ops));
    for (const std::string& shape : s.shapes) {
        // figures[size index][program: 0 other, 1 this]
        std::vector<std::array<run_result, 2>> figures;
        for (size_t n : s.sizes) {
            std::array<std::set<std::string>, 2> skipped;
            const auto taken = alternated_runs(s.runs, self, other, [&](const std::string& program) {
                return one_run(program, shape, n, s, skipped[program == self]);
            });
            figures.push_back({best_of(taken[0]), best_of(taken[1])});
        }
        std::printf("\n%-10s %-5s", shape.c_str(), other.empty() ? "" : "prog");
        for (size_t n : s.sizes) std::printf(" %12zu", n);
        if (other.empty())
            for (size_t k = 1; k < s.sizes.size(); ++k)
                std::printf(" %9s", (short_size(s.sizes[k]) + "/" + short_size(s.sizes[k - 1])).c_str());
        std::printf("\n");
        for (const std::string& op : ops) {
            bool any = false;
            for (const auto& f : figures) any = any || f[1].count(op);
            if (!any) continue;
            auto row = [&](const char* program, int which) {
                std::printf("%-10s %-5s", op.c_str(), program);
                for (const auto& f : figures) {
                    auto at = f[which].find(op);
                    std::printf(" %12s", at == f[which].end() ? "-" : format_cell(at->second).c_str());
                }
            };
            if (other.empty()) {
                row("", 1);
                for (size_t k = 1; k < figures.size(); ++k)
                    std::printf(" %9s", format_ratio(figures[k][1][op], figures[k - 1][1][op]).c_str());
                std::printf("\n");
            } else {
                row("other", 0);
                std::printf("\n");
                row("this", 1);
                std::printf("\n%-10s %-5s", op.c_str(), "ratio");
                for (auto& f : figures) std::printf(" %12s", format_ratio(f[1][op], f[0][op]).c_str());
                std::printf("\n");
            }
        }
        std::fflush(stdout);
    }
    if (other.empty() && s.sizes.size() > 1)
        std::printf("\nA/B: the time at size A over the time at size B\n");
    return 0;
}

bool known(const std::vector<std::string>& names, const char* const* begin, const char* const* end)
{
    for (const std::string& name : names)
        if (std::find_if(begin, end, [&](const char* k) { return name == k; }) == end) {
            std::fprintf(stderr, "shapes_bench: unknown name %s (--help lists them)\n", name.c_str());
            return false;
        }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv)) return bench::print_usage(usage_text);
    settings s;
    std::string other, run_shape;
    size_t run_n = 0;
    std::vector<std::string> skip;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--run" && i + 2 < argc) {
            run_shape = argv[++i];
            run_n = size_t(std::strtoull(argv[++i], nullptr, 10));
        } else if (arg == "--sizes" && has_value) {
            s.sizes.clear();
            for (const std::string& size : split(argv[++i]))
                s.sizes.push_back(size_t(std::strtoull(size.c_str(), nullptr, 10)));
        } else if (arg == "--shapes" && has_value) {
            s.shapes = split(argv[++i]);
        } else if (arg == "--ops" && has_value) {
            s.ops = split(argv[++i]);
        } else if (arg == "--skip" && has_value) {
            skip = split(argv[++i]);
        } else if (arg == "--limit" && has_value) {
            s.limit = unsigned(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--runs" && has_value) {
            s.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--dir" && has_value) {
            s.dir = argv[++i];
        } else if (arg == "--against" && has_value) {
            other = argv[++i];
        } else {
            std::fprintf(stderr, "shapes_bench: unknown argument %s (--help lists them)\n", arg.c_str());
            return 1;
        }
    }
    if (!known(s.shapes, std::begin(all_shapes), std::end(all_shapes)) ||
        !known(s.ops, std::begin(all_ops), std::end(all_ops)) ||
        !known(skip, std::begin(all_ops), std::end(all_ops)))
        return 1;
    if (std::find(s.sizes.begin(), s.sizes.end(), size_t(0)) != s.sizes.end() || s.sizes.empty()) {
        std::fprintf(stderr, "shapes_bench: the sizes are positive numbers\n");
        return 1;
    }
    if (!run_shape.empty()) {
        if (!known({run_shape}, std::begin(all_shapes), std::end(all_shapes)) || run_n == 0) return 1;
        run_state state;
        state.skip.insert(skip.begin(), skip.end());
        state.only.insert(s.ops.begin(), s.ops.end());
        state.limit = s.limit;
        return run_here(run_shape, run_n, state, s.dir);
    }
    return print_table(s, other);
}
