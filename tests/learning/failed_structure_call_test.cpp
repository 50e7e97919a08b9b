// tests/learning/failed_structure_call_test.cpp: what a structure-learning
// call that fails leaves for the next propagation. PC learning, Chow-Liu
// trees (with and without a target), NPC learning and the automatic NPC
// decision run on a compiled domain of unlinked discrete nodes with evidence
// entered and not propagated, and fail at every allocation in turn and at
// every byte of their log. The domain must then be as a twin on which the
// call was not made: no links, still compiled, the same tables and evidence,
// and the same beliefs after the next propagation. A call that succeeds
// adds its links and leaves the domain uncompiled.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "learning/structure_support.h"
#include "support/log_capture.h"
#include "support/test_domain.h"
#include "support/tolerances.h"

namespace {

enum class structure_call { pc, chow_liu, chow_liu_target, npc, npc_decision };

const char* name_of(structure_call call)
{
    switch (call) {
    case structure_call::pc: return "bx_domain_learn_structure";
    case structure_call::chow_liu: return "bx_domain_learn_chow_liu_tree";
    case structure_call::chow_liu_target: return "bx_domain_learn_chow_liu_tree with a target";
    case structure_call::npc: return "bx_domain_learn_structure_npc";
    case structure_call::npc_decision: return "bx_domain_decide_automatically";
    }
    return "";
}

const structure_call kCalls[] = {structure_call::pc, structure_call::chow_liu, structure_call::chow_liu_target,
                                 structure_call::npc, structure_call::npc_decision};

// The cases come from A -> C <- B, C -> D (2, 2, 3 and 2 states), one
// weighted case per configuration, clear enough for every test to see the
// links. The domain's own tables are marginals of its choosing; it is
// compiled and propagated, then D = d1 is entered and not propagated. For
// the automatic decision, NPC learning has left its graph before that.
struct world {
    bx::test::domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes;

    explicit world(structure_call call) { build(call); }

    void build(structure_call call)
    {
        bx::test::random_dag dag;
        dag.states = {2, 2, 3, 2};
        dag.parents = {{}, {}, {0, 1}, {2}};
        dag.tables = {{0.3, 0.7},
                      {0.6, 0.4},
                      {0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.1, 0.1, 0.8, 0.6, 0.3, 0.1},
                      {0.9, 0.1, 0.2, 0.8, 0.5, 0.5}};
        const std::vector<std::vector<double>> own_tables = {{0.25, 0.75}, {0.5, 0.5}, {0.2, 0.3, 0.5}, {0.4, 0.6}};
        for (size_t v = 0; v < dag.states.size(); ++v) {
            bx_node_t node = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
            ASSERT_NE(nullptr, node);
            ASSERT_EQ(0, bx_node_set_number_of_states(node, dag.states[v]));
            ASSERT_EQ(0, bx_node_set_name(node, std::string(1, char('A' + v)).c_str()));
            bx_number_t* data = bx_table_get_data(bx_node_get_table(node));
            for (size_t s = 0; s < own_tables[v].size(); ++s) data[s] = bx_number_t(own_tables[v][s]);
            nodes.push_back(node);
        }
        bx::test::write_exact_cases(domain.get(), nodes, dag, 2000.0);
        if (call == structure_call::npc_decision) {
            ASSERT_EQ(0, bx_domain_learn_structure_npc(domain.get()));
        }
        ASSERT_EQ(0, bx_domain_compile(domain.get()));
        ASSERT_EQ(0, bx_domain_propagate(domain.get(), bx_equilibrium_sum, bx_evidence_mode_normal));
        ASSERT_EQ(0, bx_node_select_state(nodes[3], 1));
        if (call == structure_call::npc_decision) {
            ASSERT_NE(nullptr, domain->pdag);
        }
    }

    bx_status_t run(structure_call call) const
    {
        switch (call) {
        case structure_call::pc: return bx_domain_learn_structure(domain.get());
        case structure_call::chow_liu: return bx_domain_learn_chow_liu_tree(domain.get(), nodes[0], nullptr);
        case structure_call::chow_liu_target:
            return bx_domain_learn_chow_liu_tree(domain.get(), nodes[0], nodes[3]);
        case structure_call::npc: return bx_domain_learn_structure_npc(domain.get());
        case structure_call::npc_decision: return bx_domain_decide_automatically(domain.get());
        }
        return bx_error_error;
    }

    std::vector<std::vector<size_t>> links() const { return bx::test::learned_parents(nodes); }

    // What the next propagation starts from: the links, whether the domain
    // is compiled, the tables, the entered findings and whether evidence is
    // propagated.
    std::vector<double> pending_state() const
    {
        std::vector<double> state;
        for (const std::vector<size_t>& parents : links()) {
            state.push_back(double(parents.size()));
            state.insert(state.end(), parents.begin(), parents.end());
        }
        state.push_back(bx_domain_is_compiled(domain.get()));
        for (bx_node_t node : nodes) {
            bx_table_t table = bx_node_get_table(node);
            const bx_number_t* data = bx_table_get_data(table);
            state.insert(state.end(), data, data + bx_table_get_size(table));
            state.push_back(bx_node_evidence_is_entered(node));
            for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s)
                state.push_back(bx_node_get_entered_finding(node, s));
        }
        state.push_back(bx_domain_evidence_is_propagated(domain.get()));
        return state;
    }

    std::vector<double> beliefs() const
    {
        std::vector<double> all;
        for (bx_node_t node : nodes)
            for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s) all.push_back(bx_node_get_belief(node, s));
        return all;
    }
};

// The call failed on w; its twin never made it. Both propagate.
void expect_as_if_not_called(const world& w, const world& twin, const std::string& where)
{
    SCOPED_TRACE(where);
    ASSERT_EQ(1, bx_domain_is_compiled(w.domain.get())) << "the failed call uncompiled the domain";
    ASSERT_EQ(twin.pending_state(), w.pending_state());
    ASSERT_EQ(0, bx_domain_propagate(twin.domain.get(), bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_domain_propagate(w.domain.get(), bx_equilibrium_sum, bx_evidence_mode_normal));
    const std::vector<double> expected = twin.beliefs(), got = w.beliefs();
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(expected[i], got[i]) << i;
    // The propagated beliefs are the domain's own tables, with D = d1.
    EXPECT_NEAR(0.25, bx_node_get_belief(w.nodes[0], 0), bx::test::kHandTolerance);
    EXPECT_NEAR(1.0, bx_node_get_belief(w.nodes[3], 1), bx::test::kHandTolerance);
}

// What a call that succeeds leaves: the links of a clean run (none for NPC
// learning, which leaves its graph instead) and, once links were added, an
// uncompiled domain.
void expect_as_clean_run(const world& w, const std::vector<std::vector<size_t>>& clean_links,
                         const std::string& where)
{
    SCOPED_TRACE(where);
    ASSERT_EQ(clean_links, w.links());
    size_t count = 0;
    for (const std::vector<size_t>& parents : clean_links) count += parents.size();
    EXPECT_EQ(count == 0, bx_domain_is_compiled(w.domain.get()) == 1);
}

// The links and the log of a call that succeeds.
struct clean_run {
    std::vector<std::vector<size_t>> links;
    std::string log;
};

clean_run run_cleanly(structure_call call)
{
    world w(call);
    bx::test::log_capture capture;
    EXPECT_EQ(0, bx_domain_set_log_file(w.domain.get(), capture.stream()));
    EXPECT_EQ(0, w.run(call));
    EXPECT_EQ(0, bx_domain_set_log_file(w.domain.get(), nullptr));
    clean_run clean{w.links(), capture.text()};
    expect_as_clean_run(w, clean.links, "a clean run");
    return clean;
}

TEST(FailedStructureCall, EveryAllocationFailureLeavesTheDomainAsItWas)
{
    for (structure_call call : kCalls)
        for (bool persistent : {true, false}) {
            SCOPED_TRACE(name_of(call));
            SCOPED_TRACE(persistent ? "every allocation from the nth on fails" : "the nth allocation fails");
            const clean_run clean = run_cleanly(call);
            if (call != structure_call::npc) {
                size_t count = 0;
                for (const std::vector<size_t>& parents : clean.links) count += parents.size();
                ASSERT_GE(count, 3u) << "the call adds several links";
            }
            long failures = 0;
            for (long n = 0;; ++n) {
                world w(call), twin(call);
                if (HasFatalFailure()) return;
                bx::test::log_capture capture;
                ASSERT_EQ(0, bx_domain_set_log_file(w.domain.get(), capture.stream()));
                bx::detail::fail_allocation_after(n, persistent);
                const bx_status_t status = w.run(call);
                const bool injected = bx::detail::allocation_failure_injected();
                bx::detail::fail_allocation_after(-1);
                ASSERT_EQ(0, bx_domain_set_log_file(w.domain.get(), nullptr));
                const std::string where = "after " + std::to_string(n) + " allocations";
                if (!injected) {
                    ASSERT_EQ(0, status) << where;
                    break;
                }
                if (status == 0) {
                    expect_as_clean_run(w, clean.links, where);
                } else {
                    ++failures;
                    ASSERT_EQ(bx_error_no_memory, status) << where;
                    expect_as_if_not_called(w, twin, where);
                }
                if (HasFatalFailure()) return;
            }
            EXPECT_GT(failures, 10);
        }
}

TEST(FailedStructureCall, EveryLogFailureLeavesTheDomainAsItWas)
{
    for (structure_call call : kCalls)
        for (bool buffered : {false, true}) {
            SCOPED_TRACE(name_of(call));
            // Unbuffered, each write fails in turn; buffered, the log fails
            // where it is flushed, at the end of a run of lines.
            SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
            const clean_run clean = run_cleanly(call);
            if (call == structure_call::chow_liu || call == structure_call::chow_liu_target) {
                EXPECT_EQ("", clean.log) << "a Chow-Liu tree writes no log";
                continue;
            }
            ASSERT_FALSE(clean.log.empty());
            for (size_t budget = 0; budget < clean.log.size(); ++budget) {
                world w(call), twin(call);
                if (HasFatalFailure()) return;
                std::vector<char> buffer(1 << 16);   // outlives the stream
                bx::test::log_failing_after log(budget);
                if (buffered) {
                    ASSERT_EQ(0, std::setvbuf(log.stream(), buffer.data(), _IOFBF, buffer.size()));
                }
                ASSERT_EQ(0, bx_domain_set_log_file(w.domain.get(), log.stream()));
                const bx_status_t status = w.run(call);
                ASSERT_EQ(0, bx_domain_set_log_file(w.domain.get(), nullptr));
                ASSERT_EQ(bx_error_io, status) << "after " << budget << " bytes";
                expect_as_if_not_called(w, twin, "after " + std::to_string(budget) + " bytes");
                if (HasFatalFailure()) return;
            }
        }
}

}  // namespace
