// shapes_bench.cpp: the cost of the engine's whole-domain operations on
// large networks of many shapes, at several sizes, so that a cost that
// grows faster than the network shows as the growth from one size to
// another (from the size a tenth of it where that is measured too, else
// from the size before). The shapes, of N nodes built by calls with random
// tables (binary discrete chance nodes unless said; the forests and the
// class shapes are made of N/10 blocks of 10 nodes):
//   unlinked     N nodes without links (N junction trees);
//   pairs        N/2 parent-child pairs (N/2 trees);
//   chain        a chain of N nodes (one tree);
//   star         one hub, the parent of every other node, as a naive Bayes
//                classifier with N - 1 features;
//   sparse       each node after the first with 1 to 3 parents drawn among
//                the 10 before it (seeded): one junction tree of bounded
//                width;
//   fnforest     trees of 10 nodes (node j of a tree the child of node
//                (j - 1) / 2), and one function node (N + 1 nodes) whose
//                expression reads the first node, a numbered node of values
//                0 and 1;
//   cgforest     trees of a discrete root and a chain of 9 continuous (CG)
//                nodes below it;
//   chainforest  trees of two chain-graph blocks: a root P, a block {A, B}
//                whose potential is given P, a block {C, D, E} given A, and
//                a chain of 4 nodes below E; the domain is read from NET
//                text in memory, since the NET and KB readers alone make
//                blocks;
//   limidforest  trees of an influence diagram: a chain of 7 chance nodes,
//                a decision that observes the last, a chance node under the
//                decision and a utility node of the two;
//   instances    the runtime domain of a class holding N/10 instances of a
//                class that is a chain of 10 nodes (N/10 trees);
//   bound        the same, the first node of the chain an input of its
//                class, each instance's input bound to a node of its own in
//                the main class (which takes the unfolded input's place);
//   boundone     the same with every instance's input bound to one node of
//                the main class (9 N/10 + 1 nodes, one tree);
//   nested       the runtime domain of a class holding N/10 instances of a
//                class nested 10 deep: each level holds an instance of the
//                level below and a node whose parent is that instance's
//                output, so that each instance unfolds to a chain of 10;
//   limidline    the blocks of limidforest in one chain, the first node of
//                each block a child of the node under the previous block's
//                decision: one junction tree with N/10 decisions in a line.
//                The operations of limidforest apply to it, less those with
//                findings (evidence to em): the free-will condition allows
//                no finding below the first decision.
//   decisionforest  the trees of fnforest, the last node of the first tree
//                a decision node, and no utility node;
//   manyclasses  the runtime domain of a class holding one instance of each
//                of N/10 classes, each a chain of 10 nodes;
//   deepnest     the runtime domain of a class holding one instance of a
//                class nested N/10 deep (the levels as in nested: N/10
//                nodes in one chain);
//   wideclass    the runtime domain of a class holding 10 instances of a
//                class of N/10 nodes, N/20 inputs and N/20 outputs, each
//                output the child of an input; each instance but the
//                first binds every input to the previous instance's clone
//                of the output of the same pair, so that declaring,
//                instantiating, binding, unfolding and the NET file go
//                through every input, output and clone (11 N/20 nodes in
//                N/20 chains of 11).
// The operations, each timed alone (wall time, milliseconds):
//   build           building the shape by calls (nodes, states, links in
//                   order parent first, tables; chainforest: reading its
//                   NET text); for the class shapes, the classes;
//   runtime         (class shapes) bx_class_create_domain of the main class;
//   backwards       building the shape again with the links added from the
//                   last child back to the first (the class shapes: a plain
//                   domain of their runtime domain's shape);
//   links_random    the same with the links added in a random (seeded)
//                   order;
//   cc_write        (class shapes) bx_cc_save_as_net of the collection;
//   cc_read         bx_net_parse_classes of that file into a new collection;
//   net_write       bx_domain_write_net into a file (no sync);
//   net_read        bx_net_parse_domain of that file;
//   kb_save         bx_domain_save_as_kb of the uncompiled domain (with
//                   syncs);
//   kb_load         bx_kb_load_domain of that file;
//   clone           bx_domain_clone of the uncompiled domain;
//   compile         bx_domain_compile;
//   kb_save_c       bx_domain_save_as_kb of the compiled domain;
//   kb_load_c       bx_kb_load_domain of that file;
//   simulate        one bx_domain_simulate of the compiled domain;
//   reset           bx_node_touch_table of every node with a table, then a
//                   propagation: the full reset from the node tables;
//   evidence        entering findings on every tenth node: in the k-th ten
//                   nodes of the node list the (k mod 10)-th, or the next of
//                   the ten that takes one (a chance node without a decision
//                   parent: a state of a discrete node, a value of a
//                   continuous one), so that findings fall on every position
//                   of the blocks; every table is positive, so every
//                   finding is possible;
//   propagate       the propagation of those findings (sum, normal mode);
//   beliefs         reading the belief of every discrete node, the mean of
//                   every continuous node, the expected utility of every
//                   utility node and the value of every function node;
//   retract         bx_domain_retract_findings and a propagation;
//   adapt           one bx_domain_adapt with the findings propagated, every
//                   chance node with experience;
//   em              bx_domain_learn_tables from 5 random cases over the
//                   nodes that take findings, 20% of the values missing, 2
//                   iterations (domains without chain-graph blocks);
//   propagate_max   the findings entered again, a propagation in max
//                   equilibrium (domains of discrete chance nodes);
//   propagate_fast  then one in sum equilibrium and fast-retraction mode
//                   (the same domains; a tree without findings stays in
//                   that mode until it is reset, and adaptation refuses it,
//                   so both come after adapt and em);
//   policies        (limidforest, limidline) bx_domain_update_policies;
//   compress        bx_domain_compress of the propagated domain (domains of
//                   chance nodes without chain-graph blocks);
//   delete          deleting 1% of the nodes one at a time, every hundredth
//                   node of the node list (or the next that is no member of
//                   a chain-graph block), from an uncompiled clone of the
//                   domain;
//   free            bx_domain_delete of the domain as the operations left it
//                   (the runtime domain for the class shapes);
//   free_classes    (class shapes) bx_cc_delete of the class collection;
//   sensitivity     (the forests of small junction trees: unlinked, pairs,
//                   fnforest, cgforest, decisionforest and the class shapes
//                   but boundone and deepnest)
//                   bx_domain_compute_sensitivity_data with the findings
//                   propagated, the outputs every hundredth node of the
//                   node list (or the next discrete chance node without a
//                   finding), each at its state 0;
//   delete_random   deleting every node one at a time in a seeded random
//                   order, those with parents first, from an uncompiled
//                   clone of the domain (every child of the star's hub
//                   before the hub; chainforest: the nodes outside the
//                   chain-graph blocks; not the class shapes, whose
//                   instances delete_instances deletes);
//   nodes_random    building the shape again with the nodes made in a
//                   random (seeded) order and the links added in a random
//                   order (as links_random);
//   delete_instances (class shapes) deleting every instance node of the
//                   main class one at a time, in a random (seeded) order,
//                   from classes built again for it (instances: every
//                   instance of one class);
//   delete_classes  (class shapes) bx_class_delete of every class one at a
//                   time, from classes built again for it: the main class
//                   first, then the others in a random (seeded) order, each
//                   once nothing instantiates it (the nested levels from the
//                   top down).
// An operation that needs one that failed or ran out of time says so; one
// that does not apply to a shape prints "n/a", and its row is left out.
//
// Each shape and size runs in fresh processes (this program run anew with
// --run SHAPE N), the best (least) time of each operation over the runs
// printed, a block per shape, or with --markdown one Markdown table of
// every shape and operation (without the ratios). Every operation runs
// under a time limit (an alarm ends the process): one that exceeds it is
// reported as "> limit", and is skipped in a new process and in the later
// runs of that shape and size, with the operations that need it.
//
// With --against PROGRAM it compares two builds of this program (say, one
// built from an older commit, or this source built against another build of
// the library: it uses only the C interface): the runs alternate between
// PROGRAM and this program, and the table gives both programs' best times
// with their growth and the ratio of this program's to PROGRAM's. Pin it to
// one core for comparisons (taskset -c 5 shapes_bench --against ...).
//
// Numbers are doubles (shapes_bench_single: floats). A run in one process
// (--run SHAPE N --ops OP) can be profiled: the timed part of each
// operation asked for runs inside measured_span, so that callgrind counts
// it alone with --toggle-collect='*measured_span*'.
#include <algorithm>
#include <array>
#include <atomic>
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

// The usage, with this program's name: shapes_bench, or shapes_bench_single
// over the single-precision engine.
#if defined(BX_SINGLE_PRECISION) && BX_SINGLE_PRECISION
#define BENCH_PROGRAM_NAME "shapes_bench_single"
#define BENCH_NUMBERS "floats (the single-precision engine)"
#else
#define BENCH_PROGRAM_NAME "shapes_bench"
#define BENCH_NUMBERS "doubles"
#endif

const char usage_text[] = "usage: " BENCH_PROGRAM_NAME R"( [--sizes N,...] [--shapes SHAPE,...] [--ops OP,...]
           [--limit SECONDS] [--runs N] [--dir DIR] [--against PROGRAM]
           [--markdown]
       )" BENCH_PROGRAM_NAME R"( --run SHAPE N [--skip OP,...] [--ops OP,...]
           [--limit SECONDS] [--dir DIR]

Numbers are )" BENCH_NUMBERS R"(.

Builds networks of N nodes of each shape by calls and times the
whole-domain operations on them, each shape and size in fresh processes
(this program run anew with --run), and prints the best time of each
operation over the runs, in milliseconds, with its growth from the size a
tenth of it (where that is measured, else from the size before). The
shapes (binary discrete chance nodes with random tables unless said; the
forests and class shapes are N/10 blocks of 10 nodes):
  unlinked     N nodes without links (N junction trees)
  pairs        N/2 parent-child pairs
  chain        a chain of N nodes (one junction tree)
  star         one hub, the parent of every other node
  sparse       each node with 1 to 3 parents among the 10 before it (seeded)
  fnforest     trees of 10 nodes and one function node reading the first
  cgforest     trees of a discrete root above a chain of 9 continuous nodes
  chainforest  trees of two chain-graph blocks and a chain, read from NET
               text
  limidforest  trees of 7 chance nodes, a decision, a chance node and a
               utility node
  instances    the runtime domain of a class of N/10 instances of a 10-node
               chain
  bound        the same, each instance's input bound to a node of its own
  boundone     the same, every instance's input bound to one node
  nested       the same, each instance a class nested 10 deep, one node and
               one output per level
  limidline    the blocks of limidforest in one chain (one junction tree of
               N/10 decisions in a line); the operations of limidforest
               less those with findings
  decisionforest  the trees of fnforest, the last node of the first a
               decision, and no utility node
  manyclasses  the runtime domain of a class of one instance of each of N/10
               classes, each a 10-node chain
  deepnest     the runtime domain of a class of one instance of a class
               nested N/10 deep, one node and one output per level
  wideclass    the runtime domain of a class of 10 instances of a class of
               N/20 inputs and N/20 outputs (each the child of an input),
               every input but the first instance's bound to the previous
               instance's clone of its pair's output: costs per input,
               output and clone
The operations (class shapes: instances, bound, boundone, nested,
manyclasses, deepnest, wideclass):
  build           building the shape by calls, links added parent first
                  (class shapes: the classes)
  runtime         (class shapes) the runtime domain of the main class
  backwards       building it again with the links added from the last
                  child back to the first (class shapes: a plain domain of
                  the same shape)
  links_random    the same with the links added in a random order
  cc_write        (class shapes) writing the classes' NET file
  cc_read         reading that file into a new collection
  net_write       writing the NET file (no sync)
  net_read        reading that NET file
  kb_save         saving the uncompiled domain as a KB file (with syncs)
  kb_load         loading that KB file
  clone           cloning the uncompiled domain
  compile         compiling
  kb_save_c       saving the compiled domain as a KB file
  kb_load_c       loading that KB file
  simulate        one simulation of the compiled domain
  reset           touching every table and propagating (a full reset)
  evidence        entering findings on every tenth node
  propagate       propagating them (sum, normal mode)
  beliefs         reading every belief, mean, expected utility and value
  retract         retracting the findings and propagating
  adapt           one adaptation with the findings, every chance node with
                  experience
  em              EM learning from 5 cases, 20% of the values missing, 2
                  iterations (not chainforest)
  propagate_max   entering the findings again and propagating in max
                  equilibrium (not fnforest, cgforest, limidforest)
  propagate_fast  then propagating in fast-retraction mode (the same)
  policies        (limidforest, limidline) updating the policies
  compress        compressing the propagated domain (not fnforest,
                  chainforest, limidforest)
  delete          deleting 1% of the nodes one at a time (from an uncompiled
                  clone)
  free            deleting the domain (class shapes: the runtime domain)
  free_classes    (class shapes) deleting the class collection
  sensitivity     (forests of small junction trees) sensitivity data with
                  the findings propagated, every hundredth node an output
  delete_random   deleting every node one at a time in a random order,
                  those with parents first (not the class shapes)
  nodes_random    building it again with the nodes made in a random order
                  and the links added in a random order
  delete_instances (class shapes) deleting every instance node of the main
                  class one at a time, in a random order (classes built
                  again)
  delete_classes  (class shapes) deleting every class one at a time: the
                  main class, then the others in a random order, each once
                  nothing instantiates it (classes built again)

Options:
  --sizes N,...      the sizes (default 1000,10000,100000)
  --shapes S,...     the shapes (default all of them)
  --ops OP,...       only these operations (and those they need, untimed)
  --limit SECONDS    the time limit of each operation (default 120): one
                     that exceeds it is reported as "> limit" and skipped,
                     with those that need it, in the later runs
  --runs N           fresh processes per shape, size and program (default 3)
  --dir DIR          where the files are written (default /tmp)
  --against PROGRAM  alternates the runs with those of PROGRAM, another build
                     of this program, and prints both and the ratios
  --markdown         prints one Markdown table of every shape and operation:
                     the times at each size and their growth (with
                     --against, both programs'), without the ratios
  --run SHAPE N      one run in this process: a line per operation; the
                     timed part of each operation asked for runs in
                     measured_span, for a profiler
  --skip OP,...      (with --run) operations not to run
)";

const char* const all_shapes[] = {"unlinked",    "pairs",    "chain",       "star",        "sparse",
                                  "fnforest",    "cgforest", "chainforest", "limidforest", "instances",
                                  "bound",       "boundone", "nested",      "limidline",   "decisionforest",
                                  "manyclasses", "deepnest",    "wideclass"};
const char* const all_ops[] = {"build",
                               "runtime",
                               "backwards",
                               "links_random",
                               "cc_write",
                               "cc_read",
                               "net_write",
                               "net_read",
                               "kb_save",
                               "kb_load",
                               "clone",
                               "compile",
                               "kb_save_c",
                               "kb_load_c",
                               "simulate",
                               "reset",
                               "evidence",
                               "propagate",
                               "beliefs",
                               "retract",
                               "adapt",
                               "em",
                               "propagate_max",
                               "propagate_fast",
                               "policies",
                               "compress",
                               "delete",
                               "free",
                               "free_classes",
                               "sensitivity",
                               "delete_random",
                               "nodes_random",
                               "delete_instances",
                               "delete_classes"};

// What each operation needs done before it (besides the build, and the
// runtime domain of the class shapes).
const std::map<std::string, std::vector<std::string>>& needs_of()
{
    static const std::map<std::string, std::vector<std::string>> needs = {
        {"cc_read", {"cc_write"}},        {"net_read", {"net_write"}},  {"kb_load", {"kb_save"}},
        {"kb_save_c", {"compile"}},       {"kb_load_c", {"kb_save_c"}}, {"simulate", {"compile"}},
        {"reset", {"compile"}},           {"evidence", {"compile"}},    {"propagate", {"evidence"}},
        {"beliefs", {"propagate"}},       {"retract", {"propagate"}},   {"propagate_max", {"evidence"}},
        {"propagate_fast", {"evidence"}}, {"adapt", {"compile"}},       {"em", {"compile"}},
        {"policies", {"compile"}},        {"compress", {"compile"}},    {"sensitivity", {"propagate"}}};
    return needs;
}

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

bool is_class_shape(const std::string& shape)
{
    return shape == "instances" || shape == "bound" || shape == "boundone" || shape == "nested" ||
           shape == "manyclasses" || shape == "deepnest" || shape == "wideclass";
}

bool applies(const std::string& shape, const std::string& op);

// The operations of limidforest less those with findings, which the
// free-will condition allows on no node below the first decision.
bool applies_to_limid_line(const std::string& op)
{
    static const std::set<std::string> with_findings = {"evidence", "propagate", "beliefs",
                                                        "retract",  "adapt",     "em"};
    return applies("limidforest", op) && !with_findings.count(op);
}

// The forests of small junction trees without chain-graph blocks, on which
// the sensitivity data of many outputs cost what their trees hold (the
// influence diagrams of limidforest are compiled into one junction tree).
bool has_small_trees(const std::string& shape)
{
    return shape == "unlinked" || shape == "pairs" || shape == "fnforest" || shape == "cgforest" ||
           shape == "decisionforest" || (is_class_shape(shape) && shape != "boundone" && shape != "deepnest");
}

// Whether an operation applies to a shape: the class operations to the
// class shapes, the rebuilds to shapes with links built by calls,
// propagation other than (sum, normal) to domains of discrete chance nodes
// alone, compression to domains of chance nodes without chain-graph
// blocks, EM to domains without blocks, policies to the influence diagram.
bool applies(const std::string& shape, const std::string& op)
{
    if (shape == "limidline") return applies_to_limid_line(op);
    if (op == "runtime" || op == "cc_write" || op == "cc_read" || op == "free_classes" ||
        op == "delete_instances" || op == "delete_classes")
        return is_class_shape(shape);
    if (op == "backwards" || op == "links_random" || op == "nodes_random")
        return shape != "unlinked" && shape != "chainforest";
    const bool other_nodes =
        shape == "fnforest" || shape == "cgforest" || shape == "limidforest" || shape == "decisionforest";
    if (op == "propagate_max" || op == "propagate_fast") return !other_nodes;
    if (op == "compress")
        return shape != "fnforest" && shape != "chainforest" && shape != "limidforest" &&
               shape != "decisionforest";
    if (op == "em") return shape != "chainforest";
    if (op == "policies") return shape == "limidforest";
    if (op == "sensitivity") return has_small_trees(shape);
    if (op == "delete_random") return !is_class_shape(shape);
    return true;
}

// ---------------------------------------------------------------------------
// The shapes.

enum class node_type { discrete, numbered, continuous, decision, utility, function };

// A plain domain's nodes and links, (parent, child) by index in order of
// the children; for the class shapes, the shape of their runtime domain.
struct layout {
    std::vector<node_type> types;
    std::vector<std::pair<size_t, size_t>> links;
};

// The blocks of limidforest (a chain of 7 chance nodes, a decision that
// observes the last, a chance node under the decision and a utility node of
// the two), each block's first node a child of the node under the previous
// block's decision.
void append_limid_line(layout& l, size_t blocks)
{
    for (size_t b = 0; b < 10 * blocks; b += 10) {
        l.types.insert(l.types.end(), 7, node_type::discrete);
        l.types.push_back(node_type::decision);
        l.types.push_back(node_type::discrete);
        l.types.push_back(node_type::utility);
        if (b > 0) l.links.emplace_back(b - 2, b);
        for (size_t j = 1; j < 9; ++j) l.links.emplace_back(b + j - 1, b + j);
        l.links.emplace_back(b + 7, b + 9);
        l.links.emplace_back(b + 8, b + 9);
    }
}

layout shape_layout(const std::string& shape, size_t n)
{
    layout l;
    const size_t blocks = n / 10;
    auto nodes = [&](size_t count, node_type type) { l.types.insert(l.types.end(), count, type); };
    auto link = [&](size_t parent, size_t child) { l.links.emplace_back(parent, child); };
    if (shape == "unlinked") {
        nodes(n, node_type::discrete);
    } else if (shape == "pairs") {
        nodes(n, node_type::discrete);
        for (size_t i = 0; i + 1 < n; i += 2) link(i, i + 1);
    } else if (shape == "chain") {
        nodes(n, node_type::discrete);
        for (size_t i = 1; i < n; ++i) link(i - 1, i);
    } else if (shape == "star") {
        nodes(n, node_type::discrete);
        for (size_t i = 1; i < n; ++i) link(0, i);
    } else if (shape == "sparse") {
        nodes(n, node_type::discrete);
        std::mt19937 random(5);
        for (size_t i = 1; i < n; ++i) {
            // Distinct parents: the first draws of a shuffle of the candidates.
            const size_t first = i < 10 ? 0 : i - 10, candidates = i - first;
            const size_t count = std::min<size_t>(1 + random() % 3, candidates);
            std::array<size_t, 10> pool{};
            for (size_t j = 0; j < candidates; ++j) pool[j] = first + j;
            for (size_t k = 0; k < count; ++k) std::swap(pool[k], pool[k + random() % (candidates - k)]);
            std::sort(pool.begin(), pool.begin() + std::ptrdiff_t(count));
            for (size_t k = 0; k < count; ++k) link(pool[k], i);
        }
    } else if (shape == "fnforest") {
        nodes(10 * blocks, node_type::discrete);
        if (blocks > 0) l.types[0] = node_type::numbered;
        for (size_t b = 0; b < 10 * blocks; b += 10)
            for (size_t j = 1; j < 10; ++j) link(b + (j - 1) / 2, b + j);
        nodes(1, node_type::function);
        if (blocks > 0) link(0, 10 * blocks);
    } else if (shape == "cgforest") {
        for (size_t b = 0; b < 10 * blocks; b += 10) {
            nodes(1, node_type::discrete);
            nodes(9, node_type::continuous);
            for (size_t j = 1; j < 10; ++j) link(b + j - 1, b + j);
        }
    } else if (shape == "chainforest") {
        // The links that the potentials (A B | P) and (C D E | A) make.
        nodes(10 * blocks, node_type::discrete);
        for (size_t b = 0; b < 10 * blocks; b += 10) {
            link(b, b + 1);
            link(b, b + 2);
            for (size_t j = 3; j <= 5; ++j) link(b + 1, b + j);
            for (size_t j = 6; j < 10; ++j) link(b + j - 1, b + j);
        }
    } else if (shape == "limidforest") {
        for (size_t b = 0; b < 10 * blocks; b += 10) {
            nodes(7, node_type::discrete);
            nodes(1, node_type::decision);
            nodes(1, node_type::discrete);
            nodes(1, node_type::utility);
            for (size_t j = 1; j < 9; ++j) link(b + j - 1, b + j);
            link(b + 7, b + 9);
            link(b + 8, b + 9);
        }
    } else if (shape == "limidline") {
        append_limid_line(l, blocks);
    } else if (shape == "decisionforest") {
        nodes(10 * blocks, node_type::discrete);
        for (size_t b = 0; b < 10 * blocks; b += 10)
            for (size_t j = 1; j < 10; ++j) link(b + (j - 1) / 2, b + j);
        if (blocks > 0) l.types[9] = node_type::decision;
    } else if (shape == "boundone") {
        nodes(1 + 9 * blocks, node_type::discrete);
        for (size_t b = 1; b < 1 + 9 * blocks; b += 9) {
            link(0, b);
            for (size_t j = 1; j < 9; ++j) link(b + j - 1, b + j);
        }
    } else if (shape == "deepnest") {
        nodes(blocks, node_type::discrete);
        for (size_t i = 1; i < blocks; ++i) link(i - 1, i);
    } else if (shape == "wideclass") {
        const size_t pairs = n / 20;
        nodes(11 * pairs, node_type::discrete);
        for (size_t i = 1; i < 11 * pairs; ++i)
            if (i % 11 != 0) link(i - 1, i);
    } else {  // instances, bound, nested, manyclasses: chains of 10
        nodes(10 * blocks, node_type::discrete);
        for (size_t i = 1; i < 10 * blocks; ++i)
            if (i % 10 != 0) link(i - 1, i);
    }
    return l;
}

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

bx_node_t new_node(bx_domain_t domain, node_type type)
{
    bx_node_t node = nullptr;
    switch (type) {
    case node_type::discrete:
    case node_type::numbered:
        node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        break;
    case node_type::decision:
        node = bx_domain_new_node(domain, bx_node_category_decision, bx_node_kind_discrete);
        break;
    case node_type::continuous:
        return bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_continuous);
    case node_type::utility: return bx_domain_new_node(domain, bx_node_category_utility, bx_node_kind_none);
    case node_type::function: return bx_domain_new_node(domain, bx_node_category_function, bx_node_kind_none);
    }
    if (!node || bx_node_set_number_of_states(node, 2) != 0) return nullptr;
    if (type == node_type::numbered &&
        (bx_node_set_subtype(node, bx_node_subtype_number) != 0 || bx_node_set_state_value(node, 0, 0) != 0 ||
         bx_node_set_state_value(node, 1, 1) != 0))
        return nullptr;
    return node;
}

// The numbers of a node once its links are in: random distributions,
// utilities, CG parameters, or a function node's model, which reads its
// parent.
bool fill_node(bx_node_t node, node_type type, std::mt19937& random)
{
    std::uniform_real_distribution<double> uniform(0.1, 0.9);
    switch (type) {
    case node_type::discrete:
    case node_type::numbered:
    case node_type::decision: fill_table(node, random); return true;
    case node_type::utility: {
        bx_table_t table = bx_node_get_table(node);
        bx_number_t* data = bx_table_get_data(table);
        for (size_t j = 0, size = bx_table_get_size(table); j < size; ++j)
            data[j] = bx_number_t(10 * uniform(random));
        return true;
    }
    case node_type::continuous: {
        bx_node_t* parents = bx_node_get_parents(node);
        const size_t configurations = bx_table_get_size(bx_node_get_table(node));
        for (size_t j = 0; j < configurations; ++j) {
            if (bx_node_set_alpha(node, uniform(random), j) != 0 ||
                bx_node_set_gamma(node, 1 + uniform(random), j) != 0)
                return false;
            for (bx_node_t* parent = parents; parent && *parent; ++parent)
                if (bx_node_get_kind(*parent) == bx_node_kind_continuous &&
                    bx_node_set_beta(node, uniform(random), *parent, j) != 0)
                    return false;
        }
        return true;
    }
    case node_type::function: {
        bx_node_t* parents = bx_node_get_parents(node);
        if (!parents || !parents[0]) return true;
        bx_node_t none[] = {nullptr};
        bx_model_t model = bx_node_new_model(node, none);
        return model && bx_model_set_expression(model, 0, bx_node_make_expression(parents[0])) == 0;
    }
    }
    return false;
}

// The order of the links added, and for nodes_random of the nodes made
// too (both random, the links as in random).
enum class link_order { forward, backward, random, nodes_random };

// Builds a layout into a new domain: the nodes (in the order of the layout,
// or a seeded random one), the links in the order asked for, then the
// tables. Null on failure.
bx_domain_t build_domain(const layout& l, link_order order)
{
    bx_domain_t domain = bx_new_domain();
    if (!domain) return nullptr;
    auto fail = [&]() -> bx_domain_t {
        bx_domain_delete(domain);
        return nullptr;
    };
    std::vector<size_t> made(l.types.size());
    for (size_t i = 0; i < made.size(); ++i) made[i] = i;
    if (order == link_order::nodes_random) std::shuffle(made.begin(), made.end(), std::mt19937(17));
    std::vector<bx_node_t> nodes(l.types.size());
    for (size_t i : made)
        if (!(nodes[i] = new_node(domain, l.types[i]))) return fail();
    std::vector<std::pair<size_t, size_t>> links = l.links;
    if (order == link_order::backward) std::reverse(links.begin(), links.end());
    if (order == link_order::random || order == link_order::nodes_random)
        std::shuffle(links.begin(), links.end(), std::mt19937(13));
    for (const auto& [parent, child] : links)
        if (bx_node_add_parent(nodes[child], nodes[parent]) != 0) return fail();
    std::mt19937 random(7);
    for (size_t i = 0; i < nodes.size(); ++i)
        if (!fill_node(nodes[i], l.types[i], random)) return fail();
    return domain;
}

// The order in which delete_random deletes nodes: a seeded random order,
// those with parents first, so that a hub's children go before the hub.
std::vector<bx_node_t> random_deletion_order(std::vector<bx_node_t> nodes)
{
    std::shuffle(nodes.begin(), nodes.end(), std::mt19937(19));
    std::stable_partition(nodes.begin(), nodes.end(), [](bx_node_t node) {
        bx_node_t* parents = bx_node_get_parents(node);
        return parents && parents[0];
    });
    return nodes;
}

// The chain-graph forest as NET text: nodes X<i>, the members of the blocks
// M<i>; a potential per node outside the blocks, one per block.
std::string chain_forest_text(size_t n)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(0.1, 0.9);
    auto name = [](size_t i) { return (i % 10 >= 1 && i % 10 <= 5 ? "M" : "X") + std::to_string(i); };
    auto numbers = [&](size_t count, bool distributions) {
        std::string text;
        char number[64];
        for (size_t j = 0; j < count; j += distributions ? 2 : 1) {
            const double p = uniform(random);
            if (distributions)
                std::snprintf(number, sizeof number, " %.17g %.17g", p, 1 - p);
            else
                std::snprintf(number, sizeof number, " %.17g", p);
            text += number;
        }
        return text;
    };
    auto potential = [&](const std::string& heads, const std::string& given, size_t count,
                         bool distributions) {
        return "potential (" + heads + (given.empty() ? "" : " | " + given) + ")\n{\n    data = (" +
               numbers(count, distributions) + " );\n}\n";
    };
    std::string text = "net\n{\n}\n";
    const size_t size = n / 10 * 10;
    for (size_t i = 0; i < size; ++i) text += "node " + name(i) + "\n{\n    states = (\"s0\" \"s1\");\n}\n";
    for (size_t b = 0; b < size; b += 10) {
        text += potential(name(b), "", 2, true);
        text += potential(name(b + 1) + " " + name(b + 2), name(b), 8, false);
        text += potential(name(b + 3) + " " + name(b + 4) + " " + name(b + 5), name(b + 1), 16, false);
        for (size_t j = 6; j < 10; ++j) text += potential(name(b + j), name(b + j - 1), 4, true);
    }
    return text;
}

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

// A new class of the collection with the name; NULL on failure.
bx_class_t new_named_class(bx_class_collection_t classes, const std::string& name)
{
    bx_class_t c = bx_cc_new_class(classes);
    return c && bx_class_set_name(c, name.c_str()) == 0 ? c : nullptr;
}

// A new binary discrete chance node of the class; NULL on failure.
bx_node_t new_binary_class_node(bx_class_t c)
{
    bx_node_t node = bx_class_new_node(c, bx_node_category_chance, bx_node_kind_discrete);
    return node && bx_node_set_number_of_states(node, 2) == 0 ? node : nullptr;
}

// A new class of the collection with the name, holding a chain of 10
// binary nodes with random tables; NULL on failure. The first node of the
// chain goes to *first when asked for.
bx_class_t new_chain_class(bx_class_collection_t classes, const std::string& name, std::mt19937& random,
                           bx_node_t* first = nullptr)
{
    bx_class_t c = new_named_class(classes, name);
    if (!c) return nullptr;
    std::vector<bx_node_t> nodes(10);
    for (bx_node_t& node : nodes)
        if (!(node = new_binary_class_node(c))) return nullptr;
    for (size_t i = 1; i < nodes.size(); ++i)
        if (bx_node_add_parent(nodes[i], nodes[i - 1]) != 0) return nullptr;
    for (bx_node_t node : nodes) fill_table(node, random);
    if (first) *first = nodes[0];
    return c;
}

bool build_more_classes(shape_network& net, const std::string& shape, size_t n);
bool build_wide_class(shape_network& net, size_t n);
bx_class_t nest_levels(bx_class_collection_t classes, size_t count, std::mt19937& random);

// The classes of a class shape: the class that each instance is (for
// nested, its 10 levels) and the main class of n/10 instances of it.
bool build_classes(shape_network& net, const std::string& shape, size_t n)
{
    if (shape == "manyclasses" || shape == "deepnest") return build_more_classes(net, shape, n);
    if (shape == "wideclass") return build_wide_class(net, n);
    std::mt19937 random(7);
    net.classes = bx_new_class_collection();
    if (!net.classes) return false;
    bx_class_t unit = nullptr;
    bx_node_t input = nullptr;
    if (shape == "nested") {
        if (!(unit = nest_levels(net.classes, 10, random))) return false;
    } else {
        bx_node_t first = nullptr;
        if (!(unit = new_chain_class(net.classes, "unit", random, &first))) return false;
        if (shape != "instances") {
            input = first;
            if (bx_node_add_to_inputs(input) != 0) return false;
        }
    }
    net.main_class = new_named_class(net.classes, "main");
    if (!net.main_class) return false;
    bx_node_t shared = nullptr;
    if (shape == "boundone") {
        if (!(shared = new_binary_class_node(net.main_class))) return false;
        fill_table(shared, random);
    }
    for (size_t i = 0; i < n / 10; ++i) {
        bx_node_t instance = bx_class_new_instance(net.main_class, unit);
        if (!instance) return false;
        bx_node_t bound = shared;
        if (shape == "bound") {
            if (!(bound = new_binary_class_node(net.main_class))) return false;
            fill_table(bound, random);
        }
        if (bound && bx_node_set_input(instance, input, bound) != 0) return false;
    }
    return true;
}

// The levels of a class nested `count` deep, level1 (the deepest) first:
// each of one node, an output, whose parent is the output of its instance
// of the level below. The top level; NULL on failure.
bx_class_t nest_levels(bx_class_collection_t classes, size_t count, std::mt19937& random)
{
    bx_class_t below = nullptr;
    bx_node_t output = nullptr;
    for (size_t level = 1; level <= count; ++level) {
        bx_class_t c = new_named_class(classes, "level" + std::to_string(level));
        bx_node_t node = c ? new_binary_class_node(c) : nullptr;
        if (!node) return nullptr;
        if (below) {
            bx_node_t instance = bx_class_new_instance(c, below);
            bx_node_t clone = instance ? bx_node_get_output(instance, output) : nullptr;
            if (!clone || bx_node_add_parent(node, clone) != 0) return nullptr;
        }
        fill_table(node, random);
        if (bx_node_add_to_outputs(node) != 0) return nullptr;
        below = c;
        output = node;
    }
    return below;
}

// The classes of manyclasses (n/10 chains of 10 nodes, class1 to classC,
// and the main class of one instance of each) and deepnest (n/10 levels,
// and the main class of one instance of the top level).
bool build_more_classes(shape_network& net, const std::string& shape, size_t n)
{
    std::mt19937 random(7);
    net.classes = bx_new_class_collection();
    if (!net.classes) return false;
    std::vector<bx_class_t> units;
    if (shape == "deepnest") {
        if (bx_class_t top = nest_levels(net.classes, n / 10, random)) units.push_back(top);
        if (n >= 10 && units.empty()) return false;
    } else {
        for (size_t k = 1; k <= n / 10; ++k) {
            bx_class_t c = new_chain_class(net.classes, "class" + std::to_string(k), random);
            if (!c) return false;
            units.push_back(c);
        }
    }
    net.main_class = new_named_class(net.classes, "main");
    if (!net.main_class) return false;
    for (bx_class_t unit : units)
        if (!bx_class_new_instance(net.main_class, unit)) return false;
    return true;
}

// The classes of wideclass: the class "wide" of n/20 pairs of an input and
// an output below it, and the main class of 10 instances of it, each
// instance's inputs but the first's bound to the previous instance's clones
// of the outputs.
bool build_wide_class(shape_network& net, size_t n)
{
    std::mt19937 random(7);
    net.classes = bx_new_class_collection();
    if (!net.classes) return false;
    bx_class_t wide = new_named_class(net.classes, "wide");
    if (!wide) return false;
    std::vector<bx_node_t> inputs(n / 20), outputs(n / 20);
    for (size_t k = 0; k < inputs.size(); ++k) {
        if (!(inputs[k] = new_binary_class_node(wide)) || !(outputs[k] = new_binary_class_node(wide))) return false;
        if (bx_node_add_parent(outputs[k], inputs[k]) != 0) return false;
        fill_table(inputs[k], random);
        fill_table(outputs[k], random);
        if (bx_node_add_to_inputs(inputs[k]) != 0 || bx_node_add_to_outputs(outputs[k]) != 0) return false;
    }
    net.main_class = new_named_class(net.classes, "main");
    if (!net.main_class) return false;
    bx_node_t previous = nullptr;
    for (size_t i = 0; i < 10; ++i) {
        bx_node_t instance = bx_class_new_instance(net.main_class, wide);
        if (!instance) return false;
        for (size_t k = 0; previous && k < inputs.size(); ++k) {
            bx_node_t clone = bx_node_get_output(previous, outputs[k]);
            if (!clone || bx_node_set_input(instance, inputs[k], clone) != 0) return false;
        }
        previous = instance;
    }
    return true;
}

std::vector<bx_node_t> domain_nodes(bx_domain_t domain)
{
    std::vector<bx_node_t> nodes;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
        nodes.push_back(node);
    return nodes;
}

bool propagate(bx_domain_t domain,
               bx_equilibrium_t equilibrium = bx_equilibrium_sum,
               bx_evidence_mode_t mode = bx_evidence_mode_normal)
{
    return bx_domain_propagate(domain, equilibrium, mode) == 0;
}

// A chance node without a decision parent: in the shapes, a node that no
// decision reaches, whose evidence the free-will condition allows.
bool takes_finding(bx_node_t node)
{
    if (bx_node_get_category(node) != bx_node_category_chance) return false;
    for (bx_node_t* parent = bx_node_get_parents(node); parent && *parent; ++parent)
        if (bx_node_get_category(*parent) == bx_node_category_decision) return false;
    return true;
}

bool has_table(bx_node_t node)
{
    const bx_node_category_t category = bx_node_get_category(node);
    return category == bx_node_category_chance || category == bx_node_category_decision ||
           category == bx_node_category_utility;
}

// A finding: a state of a discrete node, a value of a continuous one.
struct finding {
    bx_node_t node;
    size_t state;
    double value;
};

// In the k-th ten nodes, the (k mod 10)-th or the next one that takes a
// finding. Every table is positive, so every configuration is possible.
std::vector<finding> choose_findings(const std::vector<bx_node_t>& nodes)
{
    std::vector<finding> findings;
    for (size_t start = 0, k = 0; start < nodes.size(); start += 10, ++k)
        for (size_t i = start + k % 10; i < std::min(start + 10, nodes.size()); ++i)
            if (takes_finding(nodes[i])) {
                findings.push_back({nodes[i], k % 2, 0.25 * double(k % 5)});
                break;
            }
    return findings;
}

bool enter_findings(const std::vector<finding>& findings)
{
    for (const finding& f : findings)
        if ((bx_node_get_kind(f.node) == bx_node_kind_continuous
                 ? bx_node_enter_value(f.node, f.value)
                 : bx_node_select_state(f.node, f.state)) != 0)
            return false;
    return true;
}

// Reads what propagation gives each node; false on the first failure.
bool read_beliefs(const std::vector<bx_node_t>& nodes)
{
    for (bx_node_t node : nodes) {
        switch (bx_node_get_category(node)) {
        case bx_node_category_chance:
        case bx_node_category_decision:
            if (bx_node_get_kind(node) == bx_node_kind_continuous)
                bx_node_get_mean(node);
            else
                bx_node_get_belief(node, 0);
            break;
        case bx_node_category_utility: bx_node_get_expected_utility(node, 0); break;
        case bx_node_category_function: bx_node_get_value(node); break;
        default: break;
        }
        if (bx_error_code() != bx_error_none) return false;
    }
    return true;
}

void ignore_parse_error(size_t, const char*, void*) {}

// The outputs of sensitivity: every hundredth node of the list, or the next
// discrete chance node without a finding.
std::vector<bx_node_t> sensitivity_outputs(const std::vector<bx_node_t>& nodes,
                                           const std::vector<finding>& findings)
{
    std::set<bx_node_t> found;
    for (const finding& f : findings) found.insert(f.node);
    auto fits = [&](bx_node_t node) {
        return bx_node_get_category(node) == bx_node_category_chance &&
               bx_node_get_kind(node) == bx_node_kind_discrete && !found.count(node);
    };
    std::vector<bx_node_t> outputs;
    for (size_t i = 50; i < nodes.size(); i += 100) {
        size_t j = i;
        while (j < nodes.size() && !fits(nodes[j])) ++j;
        if (j < nodes.size()) outputs.push_back(nodes[j]);
    }
    return outputs;
}

// ---------------------------------------------------------------------------
// One run, in this process.

// What the run knows of its operations: those it may not run (skipped,
// failed, or needing one of those) and why.
struct run_state {
    std::set<std::string> skip, only;
    std::map<std::string, std::string> unavailable;  // operation -> what to print
    unsigned limit = 120;
    bool measuring = false;  // the operation running was asked for
};

run_state* current_run = nullptr;

// The timed part of an operation that was asked for, in a function of its
// own so that a profiler can count it alone. The fence keeps the call from
// being a tail call, so that the span ends where this function returns.
[[gnu::noinline]] bool measured_span(const std::function<bool()>& fn)
{
    const bool done = fn();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return done;
}

// Times fn (true on success): its milliseconds, or -1.
double timed(const std::function<bool()>& fn)
{
    const double start = now_ms();
    if (!(current_run && current_run->measuring ? measured_span(fn) : fn())) return -1;
    return now_ms() - start;
}

// Runs one operation: prints "start OP", then "OP MS" with the time the
// body measured, or "OP failed NAME", "OP needs OP2", "OP skipped". The
// body returns the milliseconds it measured, or a negative number on
// failure. An alarm of the time limit ends the process.
void operation(run_state& state, const std::string& name, const std::function<double()>& body)
{
    auto result = [&](const std::string& text) {
        std::printf("%s %s\n", name.c_str(), text.c_str());
        std::fflush(stdout);
    };
    if (state.skip.count(name)) {
        state.unavailable[name] = "skipped";
        return result("skipped");
    }
    auto needs = needs_of().find(name);
    if (needs != needs_of().end())
        for (const std::string& need : needs->second)
            if (state.unavailable.count(need)) {
                state.unavailable[name] = "needs " + need;
                return result("needs " + need);
            }
    const bool wanted = state.only.empty() || state.only.count(name);
    std::printf("start %s\n", name.c_str());
    std::fflush(stdout);
    state.measuring = wanted;
    alarm(state.limit);
    const double ms = body();
    alarm(0);
    state.measuring = false;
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

// The operations that the ones wanted need, with them.
std::set<std::string> with_needs(const std::set<std::string>& wanted)
{
    if (wanted.empty()) return {};
    std::set<std::string> all = wanted;
    all.insert("build");
    all.insert("runtime");
    for (bool grew = true; grew;) {
        grew = false;
        for (const std::string& op : std::set<std::string>(all)) {
            auto at = needs_of().find(op);
            if (at == needs_of().end()) continue;
            for (const std::string& need : at->second) grew |= all.insert(need).second;
        }
    }
    return all;
}

// Deletes every instance node of the main class one at a time, in a random
// (seeded) order, from the shape's classes built again; the time of the
// deletions.
double delete_instances(const std::string& shape, size_t n)
{
    shape_network copy;
    if (!build_classes(copy, shape, n)) return -1.0;
    std::vector<bx_node_t> instances;
    for (bx_node_t node = bx_class_get_first_node(copy.main_class); node; node = bx_node_get_next(node))
        if (bx_node_get_category(node) == bx_node_category_instance) instances.push_back(node);
    std::shuffle(instances.begin(), instances.end(), std::mt19937(17));
    return timed([&] {
        for (bx_node_t instance : instances)
            if (bx_node_delete(instance) != 0) return false;
        return true;
    });
}

// Deletes every class one at a time, from the shape's classes built again:
// the main class first, then the others in a random (seeded) order, or,
// for the nested shapes, whose levels instantiate the level below, from the
// top level down; the time of the deletions.
double delete_classes(const std::string& shape, size_t n)
{
    shape_network copy;
    if (!build_classes(copy, shape, n)) return -1.0;
    std::vector<bx_class_t> order;
    for (bx_class_t* member = bx_cc_get_members(copy.classes); member && *member; ++member)
        order.push_back(*member);
    // The main class was made last, each level after the one it instantiates.
    std::reverse(order.begin(), order.end());
    if (shape != "nested" && shape != "deepnest")
        std::shuffle(order.begin() + 1, order.end(), std::mt19937(19));
    return timed([&] {
        for (bx_class_t c : order)
            if (bx_class_delete(c) != 0) return false;
        return true;
    });
}

int run_here(const std::string& shape, size_t n, run_state& state, const std::string& dir)
{
    current_run = &state;
    const std::set<std::string> run_ops = with_needs(state.only);
    auto runs = [&](const char* op) { return run_ops.empty() || run_ops.count(op); };
    // Runs an operation that applies to the shape and is to run.
    auto run = [&](const char* op, const std::function<double()>& body) {
        if (!runs(op)) return;
        if (applies(shape, op)) return operation(state, op, body);
        std::printf("%s n/a\n", op);
        state.unavailable[op] = "n/a";
    };
    const std::string base = dir + "/shapes_bench." + std::to_string(getpid());
    const std::string net_file = base + ".net", kb_file = base + ".kb", kb_compiled_file = base + ".c.kb",
                      classes_file = base + ".classes.net";
    struct remover {
        std::vector<std::string> files;
        ~remover()
        {
            for (const std::string& file : files) std::remove(file.c_str());
        }
    } remove_files{{net_file, kb_file, kb_compiled_file, classes_file}};
    shape_network net;
    const bool classes = is_class_shape(shape);
    const layout plain = shape_layout(shape, n);

    operation(state, "build", [&] {
        if (classes) return timed([&] { return build_classes(net, shape, n); });
        if (shape == "chainforest") {
            const std::string text = chain_forest_text(n);
            return timed([&] {
                return (net.domain = bx_net_parse_domain_from_string(text.c_str(), ignore_parse_error,
                                                                     nullptr)) != nullptr;
            });
        }
        return timed([&] { return (net.domain = build_domain(plain, link_order::forward)) != nullptr; });
    });
    run("runtime", [&] {
        return timed([&] { return (net.domain = bx_class_create_domain(net.main_class)) != nullptr; });
    });
    if (!net.domain) return 0;
    bx_domain_set_concurrency_level(net.domain, 1);

    for (const auto& [op, order] : {std::pair{"backwards", link_order::backward},
                                    {"links_random", link_order::random},
                                    {"nodes_random", link_order::nodes_random}})
        run(op, [&, links = order] {
            bx_domain_t other = nullptr;
            const double ms = timed([&] { return (other = build_domain(plain, links)) != nullptr; });
            if (other) bx_domain_delete(other);
            return ms;
        });
    run("cc_write",
        [&] { return timed([&] { return bx_cc_save_as_net(net.classes, classes_file.c_str()) == 0; }); });
    run("cc_read", [&] {
        bx_class_collection_t read = bx_new_class_collection();
        if (!read) return -1.0;
        const double ms = timed([&] {
            return bx_net_parse_classes(classes_file.c_str(), read, nullptr, ignore_parse_error, nullptr) ==
                   0;
        });
        bx_cc_delete(read);
        return ms;
    });
    run("net_write", [&] {
        FILE* file = std::fopen(net_file.c_str(), "w");
        if (!file) return -1.0;
        const double ms = timed([&] { return bx_domain_write_net(net.domain, file) == 0; });
        return std::fclose(file) == 0 ? ms : -1.0;
    });
    run("net_read", [&] {
        bx_domain_t read = nullptr;
        const double ms = timed([&] {
            return (read = bx_net_parse_domain(net_file.c_str(), ignore_parse_error, nullptr)) != nullptr;
        });
        if (read) bx_domain_delete(read);
        return ms;
    });
    run("kb_save", [&] {
        return timed([&] { return bx_domain_save_as_kb(net.domain, kb_file.c_str(), nullptr) == 0; });
    });
    run("kb_load", [&] {
        bx_domain_t loaded = nullptr;
        const double ms =
            timed([&] { return (loaded = bx_kb_load_domain(kb_file.c_str(), nullptr)) != nullptr; });
        if (loaded) bx_domain_delete(loaded);
        return ms;
    });
    run("clone", [&] {
        bx_domain_t copy = nullptr;
        const double ms = timed([&] { return (copy = bx_domain_clone(net.domain)) != nullptr; });
        if (copy) bx_domain_delete(copy);
        return ms;
    });
    // Experience tables on every chance node before the compilation, for
    // adapt and em (they change no table, and nothing the other operations
    // do).
    const std::vector<bx_node_t> nodes = domain_nodes(net.domain);
    if (runs("adapt") || runs("em"))
        for (bx_node_t node : nodes) {
            if (bx_node_get_category(node) != bx_node_category_chance) continue;
            bx_table_t experience = bx_node_get_experience_table(node);
            if (!experience) continue;
            bx_number_t* data = bx_table_get_data(experience);
            std::fill_n(data, bx_table_get_size(experience), bx_number_t(10));
        }
    run("compile", [&] { return timed([&] { return bx_domain_compile(net.domain) == 0; }); });
    run("kb_save_c", [&] {
        return timed(
            [&] { return bx_domain_save_as_kb(net.domain, kb_compiled_file.c_str(), nullptr) == 0; });
    });
    run("kb_load_c", [&] {
        bx_domain_t loaded = nullptr;
        const double ms =
            timed([&] { return (loaded = bx_kb_load_domain(kb_compiled_file.c_str(), nullptr)) != nullptr; });
        if (loaded) bx_domain_delete(loaded);
        return ms;
    });
    run("simulate", [&] { return timed([&] { return bx_domain_simulate(net.domain) == 0; }); });
    run("reset", [&] {
        return timed([&] {
            for (bx_node_t node : nodes)
                if (has_table(node) && bx_node_touch_table(node) != 0) return false;
            return propagate(net.domain);
        });
    });
    const std::vector<finding> findings = choose_findings(nodes);
    run("evidence", [&] { return timed([&] { return enter_findings(findings); }); });
    run("propagate", [&] { return timed([&] { return propagate(net.domain); }); });
    run("beliefs", [&] { return timed([&] { return read_beliefs(nodes); }); });
    run("sensitivity", [&] {
        std::vector<bx_node_t> outputs = sensitivity_outputs(nodes, findings);
        std::vector<size_t> states(outputs.size(), 0);
        outputs.push_back(nullptr);
        return timed([&] {
            return bx_domain_compute_sensitivity_data(net.domain, outputs.data(), states.data()) == 0;
        });
    });
    run("retract", [&] {
        return timed([&] { return bx_domain_retract_findings(net.domain) == 0 && propagate(net.domain); });
    });
    run("adapt", [&] {
        if (!enter_findings(findings) || !propagate(net.domain)) return -1.0;
        const double ms = timed([&] { return bx_domain_adapt(net.domain) == 0; });
        if (bx_domain_initialize(net.domain) != 0 && ms >= 0) return -1.0;
        return ms;
    });
    run("em", [&] {
        constexpr size_t cases = 5;
        if (bx_domain_initialize(net.domain) != 0 || bx_domain_set_number_of_cases(net.domain, cases) != 0)
            return -1.0;
        std::mt19937 random(11);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (size_t c = 0; c < cases; ++c)
            for (bx_node_t node : nodes) {
                if (!takes_finding(node) || uniform(random) < 0.2) continue;
                const bool continuous = bx_node_get_kind(node) == bx_node_kind_continuous;
                if ((continuous ? bx_node_set_case_value(node, c, uniform(random))
                                : bx_node_set_case_state(node, c, random() % 2)) != 0)
                    return -1.0;
            }
        bx_domain_set_max_number_of_em_iterations(net.domain, 2);
        bx_domain_set_log_likelihood_tolerance(net.domain, 0.0);
        return timed([&] { return bx_domain_learn_tables(net.domain) == 0; });
    });
    run("propagate_max", [&] {
        if (!enter_findings(findings)) return -1.0;
        return timed([&] { return propagate(net.domain, bx_equilibrium_max); });
    });
    run("propagate_fast", [&] {
        if (!enter_findings(findings)) return -1.0;
        return timed(
            [&] { return propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction); });
    });
    run("policies", [&] {
        if (bx_domain_retract_findings(net.domain) != 0 || !propagate(net.domain)) return -1.0;
        return timed([&] { return bx_domain_update_policies(net.domain) == 0; });
    });
    run("compress", [&] {
        if (!propagate(net.domain)) return -1.0;
        return timed([&] { return bx_domain_compress(net.domain) >= 0; });
    });
    // Deletes the nodes of a copy one at a time, timed, then the copy.
    auto time_deletions = [](bx_domain_t copy, const std::vector<bx_node_t>& doomed) {
        const double ms = timed([&] {
            for (bx_node_t node : doomed)
                if (bx_node_delete(node) != 0) return false;
            return true;
        });
        bx_domain_delete(copy);
        return ms;
    };
    run("delete", [&] {
        bx_domain_t copy = bx_domain_clone(net.domain);
        if (!copy) return -1.0;
        const std::vector<bx_node_t> all = domain_nodes(copy);
        auto member = [&](bx_node_t node) {
            return shape == "chainforest" && bx_node_get_name(node)[0] == 'M';
        };
        std::vector<bx_node_t> doomed;
        for (size_t i = 50; i < all.size(); i += 100) {
            size_t j = i;
            while (j < all.size() && member(all[j])) ++j;
            if (j < all.size()) doomed.push_back(all[j]);
        }
        return time_deletions(copy, doomed);
    });
    run("delete_random", [&] {
        bx_domain_t copy = bx_domain_clone(net.domain);
        if (!copy) return -1.0;
        std::vector<bx_node_t> doomed;
        for (bx_node_t node : domain_nodes(copy))
            if (!(shape == "chainforest" && bx_node_get_name(node)[0] == 'M')) doomed.push_back(node);
        doomed = random_deletion_order(doomed);
        return time_deletions(copy, doomed);
    });
    run("free", [&] {
        bx_domain_t domain = net.domain;
        net.domain = nullptr;
        return timed([&] { return bx_domain_delete(domain) == 0; });
    });
    run("free_classes", [&] {
        bx_class_collection_t collection = net.classes;
        net.classes = nullptr;
        return timed([&] { return bx_cc_delete(collection) == 0; });
    });
    run("delete_instances", [&] { return delete_instances(shape, n); });
    run("delete_classes", [&] { return delete_classes(shape, n); });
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
    bool markdown = false;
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

// For each size, the index of the size its growth is taken from: the size
// a tenth of it where that is measured too, else the size before it.
std::vector<size_t> growth_bases(const std::vector<size_t>& sizes)
{
    std::vector<size_t> bases(sizes.size());
    for (size_t k = 1; k < sizes.size(); ++k) {
        bases[k] = k - 1;
        for (size_t j = 0; j < sizes.size(); ++j)
            if (sizes[j] * 10 == sizes[k]) bases[k] = j;
    }
    return bases;
}

int print_table(const settings& s, const std::string& other)
{
    const std::string self = own_program();
    if (self.empty()) return 1;
    std::printf("wall milliseconds, best of %d fresh process%s per shape and size%s; limit %u s per "
                "operation; numbers: %s\n",
                s.runs, s.runs == 1 ? "" : "es", other.empty() ? "" : " and program, alternated", s.limit,
                BENCH_NUMBERS);
    std::vector<std::string> ops = s.ops;
    if (ops.empty()) ops.assign(std::begin(all_ops), std::end(all_ops));
    const std::vector<size_t> bases = growth_bases(s.sizes);
    auto growth_name = [&](size_t k) { return short_size(s.sizes[k]) + "/" + short_size(s.sizes[bases[k]]); };
    // The programs of a row: this one, or the other and this one.
    std::vector<std::pair<const char*, int>> programs{{"", 1}};
    if (!other.empty()) programs = {{"other", 0}, {"this", 1}};
    if (s.markdown) {
        std::printf("\n| shape | operation |");
        for (size_t n : s.sizes)
            for (const auto& [name, which] : programs) std::printf(" %zu%s%s |", n, *name ? ": " : "", name);
        for (size_t k = 1; k < s.sizes.size(); ++k)
            for (const auto& [name, which] : programs)
                std::printf(" %s%s%s |", growth_name(k).c_str(), *name ? ": " : "", name);
        std::printf("\n| --- | --- |");
        for (size_t k = 0; k < (2 * s.sizes.size() - 1) * programs.size(); ++k) std::printf(" ---: |");
        std::printf("\n");
    }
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
        if (!s.markdown) {
            std::printf("\n%-14s %-5s", shape.c_str(), other.empty() ? "" : "prog");
            for (size_t n : s.sizes) std::printf(" %12zu", n);
            for (size_t k = 1; k < s.sizes.size(); ++k) std::printf(" %9s", growth_name(k).c_str());
            std::printf("\n");
        }
        for (const std::string& op : ops) {
            // Rows of operations that did not run, or do not apply to the
            // shape, are left out.
            bool any = false;
            for (const auto& f : figures)
                for (const run_result& r : f) {
                    auto at = r.find(op);
                    any = any || (at != r.end() && at->second.note != "n/a");
                }
            if (!any) continue;
            auto time = [&](size_t k, int which) {
                auto at = figures[k][which].find(op);
                return at == figures[k][which].end() ? std::string("-") : format_cell(at->second);
            };
            auto growth = [&](size_t k, int which) {
                return format_ratio(figures[k][which][op], figures[bases[k]][which][op]);
            };
            if (s.markdown) {
                std::printf("| %s | %s |", shape.c_str(), op.c_str());
                for (size_t k = 0; k < figures.size(); ++k)
                    for (const auto& [name, which] : programs) std::printf(" %s |", time(k, which).c_str());
                for (size_t k = 1; k < figures.size(); ++k)
                    for (const auto& [name, which] : programs) std::printf(" %s |", growth(k, which).c_str());
                std::printf("\n");
                continue;
            }
            for (const auto& [name, which] : programs) {
                std::printf("%-14s %-5s", op.c_str(), name);
                for (size_t k = 0; k < figures.size(); ++k) std::printf(" %12s", time(k, which).c_str());
                for (size_t k = 1; k < figures.size(); ++k) std::printf(" %9s", growth(k, which).c_str());
                std::printf("\n");
            }
            if (other.empty()) continue;
            std::printf("%-14s %-5s", op.c_str(), "ratio");
            for (auto& f : figures) std::printf(" %12s", format_ratio(f[1][op], f[0][op]).c_str());
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    if (s.sizes.size() > 1)
        std::printf(
            "\nA/B: the time at size A over the time at size B (a tenth of A where measured, else the "
            "size before)\n");
    if (!other.empty() && !s.markdown) std::printf("ratio: this program's time over PROGRAM's (other)\n");
    return 0;
}

bool known(const std::vector<std::string>& names, const char* const* begin, const char* const* end)
{
    for (const std::string& name : names)
        if (std::find_if(begin, end, [&](const char* k) { return name == k; }) == end) {
            std::fprintf(stderr, BENCH_PROGRAM_NAME ": unknown name %s (--help lists them)\n", name.c_str());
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
        } else if (arg == "--markdown") {
            s.markdown = true;
        } else {
            std::fprintf(stderr, BENCH_PROGRAM_NAME ": unknown argument %s (--help lists them)\n",
                         arg.c_str());
            return 1;
        }
    }
    if (!known(s.shapes, std::begin(all_shapes), std::end(all_shapes)) ||
        !known(s.ops, std::begin(all_ops), std::end(all_ops)) ||
        !known(skip, std::begin(all_ops), std::end(all_ops)))
        return 1;
    if (std::find(s.sizes.begin(), s.sizes.end(), size_t(0)) != s.sizes.end() || s.sizes.empty()) {
        std::fprintf(stderr, BENCH_PROGRAM_NAME ": the sizes are positive numbers\n");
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
    if (!other.empty() && access(other.c_str(), X_OK) != 0) {
        std::fprintf(stderr, BENCH_PROGRAM_NAME ": %s: %s\n", other.c_str(), std::strerror(errno));
        return 1;
    }
    return print_table(s, other);
}
