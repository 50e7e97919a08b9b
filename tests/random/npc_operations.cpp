// npc_operations.cpp: NPC structure learning in the random call sequences.
// A run leaves the NPC graph in the domain; later operations make the
// client's decisions on it (include, exclude, directing a PDAG edge, minimal
// solutions, undo) or the automatic decision, which adds the links that the
// model then takes from the engine, while node additions and deletions and
// other learning runs drop the graph in between. Every call's code is
// checked, and so is the graph's life: it exists only over the nodes and the
// test results it was made from.
#include "random/random_calls.h"

#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

#include "learning/structure.h"

namespace bx::test::random_calls {

namespace {

constexpr int usage = bx_error_usage;

std::string node_name(const model_domain& d, size_t i)
{
    std::ostringstream text;
    text << d.name << ".n" << i;
    return text.str();
}

// Notes a call in the trail: the parts written one after the other.
template <class... Parts>
void note_call(world& w, const Parts&... parts)
{
    std::ostringstream text;
    (text << ... << parts);
    note(w, text.str());
}

// Each region's edges join two different nodes of the domain, the first
// earlier in the domain's node list (newest first, so the model's later
// node), and no pair comes twice.
void check_uncertain_edges(const model_domain& d)
{
    std::set<std::pair<size_t, size_t>> pairs;
    for (bx_ambiguous_region_t r = bx_domain_get_first_ambiguous_region(d.handle); r; r = bx_ambiguous_region_get_next(r))
        for (bx_uncertain_edge_t* e = bx_ambiguous_region_get_edges(r); *e; ++e) {
            const size_t first = node_index(d, bx_uncertain_edge_get_first_node(*e));
            BX_RC_CHECK(bx_error_code() == 0, d.name << ": the first node of an uncertain edge failed");
            const size_t second = node_index(d, bx_uncertain_edge_get_second_node(*e));
            BX_RC_CHECK(bx_error_code() == 0, d.name << ": the second node of an uncertain edge failed");
            BX_RC_CHECK(first > second && first != SIZE_MAX,
                        d.name << ": an uncertain edge between nodes " << first << " and " << second);
            BX_RC_CHECK(pairs.insert({second, first}).second,
                        d.name << ": the uncertain edge of nodes " << first << " and " << second << " twice");
        }
    BX_RC_CHECK(!bx_uncertain_edge_get_first_node(nullptr) && bx_error_code() == usage &&
                    !bx_uncertain_edge_get_second_node(nullptr) && bx_error_code() == usage,
                d.name << ": the nodes of no uncertain edge");
}

// The engine's NPC graph of the domain must cover its nodes and stand on
// test results; without one the region query reports usage.
void check_npc_graph(const model_domain& d)
{
    const _bx_pdag_structure* graph = d.handle->pdag;
    if (!graph) {
        BX_RC_CHECK(!bx_domain_get_first_ambiguous_region(d.handle) && bx_error_code() == usage,
                    d.name << ": a region without NPC graph");
        return;
    }
    BX_RC_CHECK(d.handle->test_results && graph->vertex_count == d.nodes.size(),
                d.name << ": the NPC graph outlived its test results or nodes");
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        bx_node_t* parents = bx_node_get_pdag_parents(d.nodes[i].handle);
        bx_node_t* neighbors = bx_node_get_pdag_neighbors(d.nodes[i].handle);
        BX_RC_CHECK(parents && neighbors && bx_error_code() == 0, node_name(d, i) << ": no PDAG lists");
        for (bx_node_t* p = parents; *p; ++p)
            BX_RC_CHECK(node_index(d, *p) != SIZE_MAX, node_name(d, i) << ": a PDAG parent outside the domain");
        for (bx_node_t* p = neighbors; *p; ++p)
            BX_RC_CHECK(node_index(d, *p) != SIZE_MAX, node_name(d, i) << ": a PDAG neighbour outside the domain");
        std::free(parents);
        std::free(neighbors);
    }
    check_uncertain_edges(d);
}

model_domain* domain_with_npc_graph(world& w)
{
    std::vector<model_domain*> found;
    for (auto& d : w.domains)
        if (d->handle->pdag) found.push_back(d.get());
    return found.empty() ? nullptr : w.pick(found);
}

std::vector<bx_ambiguous_region_t> regions(const model_domain& d)
{
    std::vector<bx_ambiguous_region_t> list;
    for (bx_ambiguous_region_t r = bx_domain_get_first_ambiguous_region(d.handle); r; r = bx_ambiguous_region_get_next(r))
        list.push_back(r);
    return list;
}

void decide_edge(world& w, model_domain& d)
{
    std::vector<bx_uncertain_edge_t> edges;
    for (bx_ambiguous_region_t r : regions(d))
        for (bx_uncertain_edge_t* e = bx_ambiguous_region_get_edges(r); *e; ++e) edges.push_back(*e);
    if (edges.empty()) return;
    bx_uncertain_edge_t edge = w.pick(edges);
    const bool include = w.chance(0.5);
    note_call(w, d.name, include ? " include" : " exclude", " an uncertain edge");
    // A region lists the edges still uncertain after the decisions on it; a
    // decision in another region may have settled one of them.
    const bool open = edge->state == bx_uncertain_uncertain;
    const int result = bx_uncertain_edge_manual_decision(
        edge, include ? bx_manual_decision_include : bx_manual_decision_exclude);
    expect_one_of("bx_uncertain_edge_manual_decision", result, open ? std::set<int>{0, usage} : std::set<int>{usage});
}

void direct_pdag_edge(world& w, model_domain& d)
{
    const size_t i = w.below(d.nodes.size());
    bx_node_t* neighbors = bx_node_get_pdag_neighbors(d.nodes[i].handle);
    std::vector<bx_node_t> list;
    for (bx_node_t* p = neighbors; p && *p; ++p) list.push_back(*p);
    std::free(neighbors);
    if (list.empty()) {
        const size_t j = w.below(d.nodes.size());
        note_call(w, node_name(d, i), " add PDAG parent ", node_name(d, j), " (no undirected edge)");
        return expect_code("bx_node_add_pdag_parent", bx_node_add_pdag_parent(d.nodes[i].handle, d.nodes[j].handle),
                           usage);
    }
    bx_node_t parent = w.pick(list);
    note_call(w, node_name(d, i), " add PDAG parent ", node_name(d, node_index(d, parent)));
    expect_code("bx_node_add_pdag_parent", bx_node_add_pdag_parent(d.nodes[i].handle, parent), 0);
}

void find_minimal_solutions(world& w, model_domain& d)
{
    std::vector<bx_ambiguous_region_t> list = regions(d);
    if (list.empty()) return;
    bx_ambiguous_region_t region = w.pick(list);
    note_call(w, d.name, " find minimal solutions");
    expect_code("bx_ambiguous_region_find_minimal_solutions", bx_ambiguous_region_find_minimal_solutions(region), 0);
    // Solutions of one size, each a set of the region's edges at the time.
    size_t size = SIZE_MAX;
    for (bx_solution_t s = bx_ambiguous_region_get_first_solution(region); s; s = bx_solution_get_next(s)) {
        size_t count = 0;
        for (bx_uncertain_edge_t* e = bx_solution_get_edges(s); *e; ++e) {
            bool member = false;
            for (bx_uncertain_edge_t* r = bx_ambiguous_region_get_edges(region); *r; ++r) member = member || *r == *e;
            BX_RC_CHECK(member, d.name << ": a solution edge outside its region");
            ++count;
        }
        BX_RC_CHECK(size == SIZE_MAX || size == count, d.name << ": minimal solutions of different sizes");
        size = count;
    }
}

void decide_automatically(world& w, model_domain& d)
{
    note_call(w, d.name, " decide automatically");
    expect_code("bx_domain_decide_automatically", bx_domain_decide_automatically(d.handle), 0);
    BX_RC_CHECK(!d.handle->pdag, d.name << ": the NPC graph outlived the automatic decision");
    adopt_learned_links(w, d);
}

// Appends cases drawn along a chain of the nodes (each node copies its
// predecessor's state, or now and then draws its own), so that the tests
// find dependences and some conditional independences.
void append_chain_cases(world& w, model_domain& d)
{
    const size_t first = d.case_counts.size(), count = 20 + w.below(200);
    note_call(w, d.name, " append chain cases");
    expect_code("bx_domain_set_number_of_cases", bx_domain_set_number_of_cases(d.handle, first + count), 0);
    d.case_counts.resize(first + count, number(1));
    forget_log_likelihood(d);
    for (model_node& n : d.nodes) n.cases.resize(first + count, case_missing);
    for (size_t c = first; c < first + count; ++c) {
        size_t previous = w.below(max_states);
        for (model_node& n : d.nodes) {
            const size_t state = w.chance(0.8) ? previous % n.states : w.below(n.states);
            expect_code("bx_node_set_case_state", bx_node_set_case_state(n.handle, c, state), 0);
            n.cases[c] = state;
            previous = state;
        }
    }
}

}  // namespace

bool ready_npc_graph(world& w) { return domain_with_npc_graph(w) != nullptr; }

void run_npc_learning(world& w)
{
    model_domain& d = *w.domains[w.below(w.domains.size())];
    if (can_learn_structure(d) && w.chance(0.7)) append_chain_cases(w, d);
    note_call(w, d.name, " learn structure by NPC");
    const int result = bx_domain_learn_structure_npc(d.handle);
    if (!can_learn_structure(d)) {
        expect_code("bx_domain_learn_structure_npc", result, usage);
    } else {
        expect_code("bx_domain_learn_structure_npc", result, 0);
        BX_RC_CHECK(!d.handle->pdag || d.handle->test_results, d.name << ": an NPC graph without tests");
    }
    check_npc_graph(d);
}

void run_npc_decision(world& w)
{
    model_domain& d = *domain_with_npc_graph(w);
    switch (w.below(6)) {
    case 0:
    case 1: decide_edge(w, d); break;
    case 2: direct_pdag_edge(w, d); break;
    case 3: find_minimal_solutions(w, d); break;
    case 4:
        note_call(w, d.name, " undo manual decisions");
        expect_code("bx_domain_undo_manual_decisions", bx_domain_undo_manual_decisions(d.handle), 0);
        break;
    case 5:
        // Links made by hand since the run may close cycles with the learned
        // ones (the call then fails with the link's code and adds none); the
        // model follows only a domain that is still without links.
        if (can_learn_structure(d)) decide_automatically(w, d);
        break;
    }
    check_npc_graph(d);
}

}  // namespace bx::test::random_calls
