// tests/learning/npc_test.cpp: NPC learning on hand-worked test results:
// uncertain edges, their regions and minimal solutions, the client's
// decisions (include, exclude, undo, PDAG edges directed by hand, the
// automatic decision), the queries, the log texts, the usage errors, and the
// NPC graph's end whenever the test results it points into go.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "learning/npc.h"
#include "learning/structure_support.h"
#include "support/log_capture.h"
#include "support/npc_support.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::test::domain_ptr;
using bx::test::region_texts;
using bx::test::solution_texts;
using texts = std::vector<std::string>;

// A domain of binary nodes A, B, C, ... whose test results the test writes
// by hand: every pair gets a dependent marginal test, and the independences
// listed below come after it. The NPC graph is then built from them.
class NpcHandWorked : public testing::Test {
protected:
    domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes;
    bx::test::log_capture log;

    // Made newest last, so that the domain's node list (newest first) and
    // the PDAG's vertex list read A, B, C, ...
    void make_nodes(size_t count)
    {
        nodes.assign(count, nullptr);
        for (size_t i = count; i-- > 0;) {
            bx_node_t node = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
            ASSERT_EQ(0, bx_node_set_number_of_states(node, 2));
            ASSERT_EQ(0, bx_node_set_name(node, std::string(1, char('A' + i)).c_str()));
            nodes[i] = node;
        }
        for (size_t i = 0; i < count; ++i)
            for (size_t j = i + 1; j < count; ++j) store(nodes[i], nodes[j], {}, 0.0);
    }
    bx_node_t node(char name) { return nodes[name - 'A']; }

    void store(bx_node_t a, bx_node_t b, std::vector<bx_node_t> set, double p_value)
    {
        set.push_back(nullptr);
        _bx_independence_test test{nullptr, 1, p_value < 0.5 ? 30.0 : 0.0, p_value, 100.0, 0};
        ASSERT_EQ(0, _bx_add_dependency(a, b, set.data(), &test));
    }
    // The pair (a, b) is independent given the nodes named in set.
    void independent(const char* pair, const char* set)
    {
        std::vector<bx_node_t> given;
        for (const char* name = set; *name; ++name) given.push_back(node(*name));
        store(node(pair[0]), node(pair[1]), given, 1.0);
    }
    void learn()
    {
        ASSERT_EQ(0, bx_domain_set_log_file(domain.get(), log.stream()));
        ASSERT_EQ(0, _bx_npc_learn_graph(domain.get()));
    }

    // Three pairs, each independent given the third node: one region of
    // three edges, each explained by any two others.
    void triangle()
    {
        make_nodes(3);
        independent("AB", "C");
        independent("AC", "B");
        independent("BC", "A");
        learn();
    }
    // B, C and D joined; A-B presumes A-C and A-D, each of which presumes
    // A-B: A-B alone explains the region.
    void fan()
    {
        make_nodes(4);
        independent("AB", "CD");
        independent("AC", "B");
        independent("AD", "B");
        learn();
    }

    bx_ambiguous_region_t region() { return bx_domain_get_first_ambiguous_region(domain.get()); }
    bx_uncertain_edge_t edge(const char* name)
    {
        for (bx_ambiguous_region_t r = region(); r; r = bx_ambiguous_region_get_next(r))
            for (bx_uncertain_edge_t* e = bx_ambiguous_region_get_edges(r); *e; ++e)
                if (bx::test::edge_text(*e) == std::string{name[0], '-', name[1]}) return *e;
        ADD_FAILURE() << "no uncertain edge " << name;
        return nullptr;
    }
    bx_status_t decide(const char* name, bx_manual_decision_t decision)
    {
        return bx_uncertain_edge_manual_decision(edge(name), decision);
    }
    // The PDAG around a node: parents as "P->", neighbours as "N-".
    texts pdag(char name)
    {
        texts result;
        bx_node_t* parents = bx_node_get_pdag_parents(node(name));
        bx_node_t* neighbors = bx_node_get_pdag_neighbors(node(name));
        EXPECT_TRUE(parents && neighbors);
        for (bx_node_t* p = parents; p && *p; ++p) result.push_back(std::string(bx_node_get_name(*p)).append("->"));
        for (bx_node_t* p = neighbors; p && *p; ++p) result.push_back(std::string(bx_node_get_name(*p)).append("-"));
        std::free(parents);
        std::free(neighbors);
        return result;
    }
    texts parents(char name)
    {
        texts result;
        bx_node_t* list = bx_node_get_parents(node(name));
        for (bx_node_t* p = list; p && *p; ++p) result.push_back(bx_node_get_name(*p));
        return result;
    }
};

TEST_F(NpcHandWorked, RegionsAndMinimalSolutions)
{
    triangle();
    // Region edges in pair-index order (by serial numbers: C is oldest).
    EXPECT_EQ((std::vector<texts>{{"B-C", "A-C", "A-B"}}), region_texts(domain.get()));
    EXPECT_EQ(0u, region()->index);
    EXPECT_EQ(nullptr, bx_ambiguous_region_get_first_solution(region()));
    ASSERT_EQ(0, bx_ambiguous_region_find_minimal_solutions(region()));
    EXPECT_EQ((std::vector<texts>{{"A-C", "A-B"}, {"B-C", "A-B"}, {"B-C", "A-C"}}), solution_texts(region()));
    // Finding them again replaces the list.
    ASSERT_EQ(0, bx_ambiguous_region_find_minimal_solutions(region()));
    EXPECT_EQ(3u, solution_texts(region()).size());
    // No edge is in the PDAG yet.
    for (char name : {'A', 'B', 'C'}) EXPECT_EQ(texts{}, pdag(name));
}

TEST_F(NpcHandWorked, OneEdgeThatExplainsTheRegion)
{
    fan();
    EXPECT_EQ((std::vector<texts>{{"A-D", "A-C", "A-B"}}), region_texts(domain.get()));
    ASSERT_EQ(0, bx_ambiguous_region_find_minimal_solutions(region()));
    EXPECT_EQ((std::vector<texts>{{"A-B"}}), solution_texts(region()));
    EXPECT_EQ(texts{}, pdag('A'));
    EXPECT_EQ((texts{"D-", "C-"}), pdag('B'));
}

TEST_F(NpcHandWorked, IncludingEmptiesTheRulesThatListedTheEdge)
{
    triangle();
    ASSERT_EQ(0, decide("AB", bx_manual_decision_include));
    EXPECT_EQ((std::vector<texts>{{"B-C", "A-C"}}), region_texts(domain.get()));
    EXPECT_EQ((texts{"B-"}), pdag('A'));
    // A-C's presence now explains B-C and the other way round.
    ASSERT_EQ(0, bx_ambiguous_region_find_minimal_solutions(region()));
    EXPECT_EQ((std::vector<texts>{{"A-C"}, {"B-C"}}), solution_texts(region()));
    bx_uncertain_edge_t bc = edge("BC");
    ASSERT_EQ(0, decide("AC", bx_manual_decision_include));
    // B-C's only rule became empty: definitely absent, and no longer a
    // decision to make.
    EXPECT_EQ((std::vector<texts>{{}}), region_texts(domain.get()));
    EXPECT_EQ(bx_uncertain_definitely_absent, bc->state);
    EXPECT_EQ(bx_error_usage, bx_uncertain_edge_manual_decision(bc, bx_manual_decision_include));
    EXPECT_EQ((texts{"C-", "B-"}), pdag('A'));
    EXPECT_EQ(
        "\nManual decision: A - B included\n\nIdentifying colliders:\n\nIdentifying derived directions:\n"
        "\nManual decision: A - C included\n\nIdentifying colliders:\n\nIdentifying derived directions:\n",
        log.text().substr(log.text().find("\nManual decision")));
}

TEST_F(NpcHandWorked, ExcludingDeletesRulesAndSettlesEdgesAsPresent)
{
    fan();
    ASSERT_EQ(0, decide("AC", bx_manual_decision_exclude));
    // A-B's only rule listed A-C: A-B is definitely present and joined; A-D
    // presumed A-B, which is now out of the rules, so A-D is definitely absent.
    EXPECT_EQ((std::vector<texts>{{}}), region_texts(domain.get()));
    EXPECT_EQ((texts{"B-"}), pdag('A'));
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("\nManual decision: A - C excluded\n"));

    // Including instead leaves A-B and A-D explaining each other.
    ASSERT_EQ(0, bx_domain_undo_manual_decisions(domain.get()));
    ASSERT_EQ(0, decide("AC", bx_manual_decision_include));
    EXPECT_EQ((std::vector<texts>{{"A-D", "A-B"}}), region_texts(domain.get()));
    ASSERT_EQ(0, bx_ambiguous_region_find_minimal_solutions(region()));
    EXPECT_EQ((std::vector<texts>{{"A-B"}, {"A-D"}}), solution_texts(region()));
}

TEST_F(NpcHandWorked, UndoGivesTheRegionsOfTheFirstRun)
{
    triangle();
    ASSERT_EQ(0, decide("BC", bx_manual_decision_exclude));
    ASSERT_EQ(0, bx_node_add_pdag_parent(node('C'), node('A')));
    ASSERT_EQ(0, bx_domain_undo_manual_decisions(domain.get()));
    EXPECT_EQ((std::vector<texts>{{"B-C", "A-C", "A-B"}}), region_texts(domain.get()));
    EXPECT_EQ(0u, region()->index);
    for (char name : {'A', 'B', 'C'}) EXPECT_EQ(texts{}, pdag(name));
    // The undone graph takes decisions again.
    EXPECT_EQ(0, decide("AB", bx_manual_decision_include));
}

TEST_F(NpcHandWorked, MarginalIndependenceAndConstraintsSettleEdges)
{
    make_nodes(4);
    // A-B is marginally independent on top of a conditional independence;
    // A-C is forbidden; C-D is required although a test found it
    // independent.
    independent("BD", "A");
    independent("CD", "B");
    independent("AB", "C");
    _bx_test_results& ab = domain->test_results[_bx_pair_index(node('A'), node('B'))];
    ab.tests[0].independent = 1;
    ++ab.independent_count;
    for (auto [pair, constraint] : {std::pair{"AC", bx_edge_constraint_edge_forbidden},
                                    std::pair{"CD", bx_edge_constraint_edge_required}})
        domain->test_results[_bx_pair_index(node(pair[0]), node(pair[1]))].constraint = constraint;
    learn();
    auto state = [&](const char* pair) {
        return domain->pdag->uncertain_edges[_bx_pair_index(node(pair[0]), node(pair[1]))]->state;
    };
    EXPECT_EQ(bx_uncertain_definitely_absent, state("AB"));
    EXPECT_EQ(nullptr, domain->pdag->uncertain_edges[_bx_pair_index(node('A'), node('B'))]->rules);
    EXPECT_EQ(bx_uncertain_absent, state("AC"));
    EXPECT_EQ(bx_uncertain_present, state("CD"));
    EXPECT_EQ(bx_uncertain_present, state("AD"));
    EXPECT_EQ(bx_uncertain_present, state("BC"));
    // B-D given A: A-D is present, A-B definitely absent, so the rule is
    // empty and B-D definitely absent.
    EXPECT_EQ(bx_uncertain_definitely_absent, state("BD"));
    EXPECT_EQ(nullptr, region());
}

TEST_F(NpcHandWorked, EveryRuleListingAForbiddenEdgeMakesTheEdgeDefinitelyPresent)
{
    make_nodes(3);
    independent("AB", "C");
    domain->test_results[_bx_pair_index(node('A'), node('C'))].constraint = bx_edge_constraint_edge_forbidden;
    learn();
    EXPECT_EQ(bx_uncertain_definitely_present,
              domain->pdag->uncertain_edges[_bx_pair_index(node('A'), node('B'))]->state);
    // A-B and B-C make a collider, as A and C are an absent pair tested
    // independent given no set that holds B.
    EXPECT_EQ((texts{"C->", "A->"}), pdag('B'));
    EXPECT_EQ("\nIdentifying skeleton:\n(A,B) is definitely present\n2 edges out of 3\n"
              "\nIdentifying colliders:\nR0: A -> B <- C\n"
              "\nPDAG has an admissible DAG extension.\n"
              "\nIdentifying derived directions:\n",
              log.text());
}

TEST_F(NpcHandWorked, PdagEdgesDirectedByHandFollowRuleOne)
{
    // A chain A - B - C with A and C independent given B.
    make_nodes(3);
    independent("AC", "B");
    learn();
    EXPECT_EQ(nullptr, region());
    EXPECT_EQ((texts{"C-", "A-"}), pdag('B'));
    std::string before = log.text();
    EXPECT_EQ("\nIdentifying skeleton:\n2 edges out of 3\n\nIdentifying colliders:\n"
              "\nPDAG has an admissible DAG extension.\n\nIdentifying derived directions:\n",
              before);
    ASSERT_EQ(0, bx_node_add_pdag_parent(node('B'), node('A')));
    EXPECT_EQ("\nManual decision: B <- A\n\nIdentifying derived directions:\nR1: A -> B - C => B -> C\n",
              log.text().substr(before.size()));
    EXPECT_EQ((texts{"A->"}), pdag('B'));
    EXPECT_EQ((texts{"B->"}), pdag('C'));
    // The edge is directed now.
    EXPECT_EQ(bx_error_usage, bx_node_add_pdag_parent(node('A'), node('B')));
    // The automatic decision adds the PDAG as links and ends the graph.
    before = log.text();
    ASSERT_EQ(0, bx_domain_decide_automatically(domain.get()));
    EXPECT_EQ("\nDeciding automatically:\n\nIdentifying colliders:\n\nCompleting orientation:\n",
              log.text().substr(before.size()));
    EXPECT_EQ((texts{"A"}), parents('B'));
    EXPECT_EQ((texts{"B"}), parents('C'));
    EXPECT_EQ(nullptr, domain->pdag);
    EXPECT_NE(nullptr, domain->test_results);
    stale_error_code();
    EXPECT_EQ(nullptr, region());
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(texts{}, pdag('B'));
}

TEST_F(NpcHandWorked, HandDirectionKeepsTheGraphAcyclic)
{
    make_nodes(3);   // every pair joined
    learn();
    _bx_pdag_structure* graph = domain->pdag;
    auto vertex = [&](char name) { return _bx_graph_get_vertex(graph, node(name)); };
    ASSERT_NE(nullptr, _bx_graph_new_edge(graph, vertex('A'), vertex('B'), bx_pdag_directed));
    ASSERT_NE(nullptr, _bx_graph_new_edge(graph, vertex('B'), vertex('C'), bx_pdag_directed));
    std::string before = log.text();
    ASSERT_EQ(0, bx_node_add_pdag_parent(node('A'), node('C')));
    EXPECT_EQ("\nManual decision: A -> C to maintain acyclicity\n\nIdentifying derived directions:\n",
              log.text().substr(before.size()));
    EXPECT_EQ((texts{"B->", "A->"}), pdag('C'));
}

TEST_F(NpcHandWorked, AutomaticDecisionExcludesWhatIsStillUncertain)
{
    fan();
    ASSERT_EQ(0, bx_domain_decide_automatically(domain.get()));
    EXPECT_NE(std::string::npos, log.text().find("\nDeciding automatically:\n\nIdentifying colliders:\n"));
    EXPECT_EQ(texts{}, parents('A'));
    size_t links = 0;
    for (char name : {'B', 'C', 'D'}) links += parents(name).size();
    EXPECT_EQ(3u, links);
    EXPECT_EQ(nullptr, domain->pdag);
}

TEST_F(NpcHandWorked, UsageErrors)
{
    fan();
    bx_uncertain_edge_t ab = edge("AB");
    domain_ptr other{bx_new_domain()};
    bx_node_t stranger = bx_domain_new_node(other.get(), bx_node_category_chance, bx_node_kind_discrete);
    struct Case {
        const char* what;
        bool failed;
    };
    std::vector<Case> cases = {
        {"decision on NULL", bx_uncertain_edge_manual_decision(nullptr, bx_manual_decision_include) != 0},
        {"decision 99", bx_uncertain_edge_manual_decision(ab, bx_manual_decision_t(99)) != 0},
        {"decision 102", bx_uncertain_edge_manual_decision(ab, bx_manual_decision_t(102)) != 0},
        {"pdag parent NULL", bx_node_add_pdag_parent(nullptr, node('A')) != 0},
        {"pdag parent NULL parent", bx_node_add_pdag_parent(node('A'), nullptr) != 0},
        {"pdag parent itself", bx_node_add_pdag_parent(node('B'), node('B')) != 0},
        {"pdag parent other domain", bx_node_add_pdag_parent(node('B'), stranger) != 0},
        {"pdag parent without edge", bx_node_add_pdag_parent(node('A'), node('B')) != 0},
        {"pdag parent without graph", bx_node_add_pdag_parent(stranger, stranger) != 0},
        {"parents of NULL", bx_node_get_pdag_parents(nullptr) == nullptr},
        {"neighbours of NULL", bx_node_get_pdag_neighbors(nullptr) == nullptr},
        {"first region NULL", bx_domain_get_first_ambiguous_region(nullptr) == nullptr},
        {"first region without graph", bx_domain_get_first_ambiguous_region(other.get()) == nullptr},
        {"next region NULL", bx_ambiguous_region_get_next(nullptr) == nullptr},
        {"region edges NULL", bx_ambiguous_region_get_edges(nullptr) == nullptr},
        {"first solution NULL", bx_ambiguous_region_get_first_solution(nullptr) == nullptr},
        {"minimal solutions NULL", bx_ambiguous_region_find_minimal_solutions(nullptr) != 0},
        {"next solution NULL", bx_solution_get_next(nullptr) == nullptr},
        {"solution edges NULL", bx_solution_get_edges(nullptr) == nullptr},
        {"first node NULL", bx_uncertain_edge_get_first_node(nullptr) == nullptr},
        {"second node NULL", bx_uncertain_edge_get_second_node(nullptr) == nullptr},
        {"decide NULL", bx_domain_decide_automatically(nullptr) != 0},
        {"decide without graph", bx_domain_decide_automatically(other.get()) != 0},
        {"undo NULL", bx_domain_undo_manual_decisions(nullptr) != 0},
        {"undo without graph", bx_domain_undo_manual_decisions(other.get()) != 0},
        {"learn NULL", bx_domain_learn_structure_npc(nullptr) != 0},
    };
    for (const Case& k : cases) EXPECT_TRUE(k.failed) << k.what;
    // Each call above set usage; check the last one's code and that the
    // graph is untouched.
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ((std::vector<texts>{{"A-D", "A-C", "A-B"}}), region_texts(domain.get()));
    // Nodes that are not discrete chance nodes, and existing links.
    bx_node_t utility = bx_domain_new_node(other.get(), bx_node_category_utility, bx_node_kind_discrete);
    EXPECT_EQ(bx_error_usage, bx_domain_learn_structure_npc(other.get()));
    ASSERT_EQ(0, bx_node_delete(utility));
    bx_node_t child = bx_domain_new_node(other.get(), bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_add_parent(child, stranger));
    EXPECT_EQ(bx_error_usage, bx_domain_learn_structure_npc(other.get()));
    // An empty list, not NULL, for a node of a domain without NPC graph.
    bx_node_t* list = bx_node_get_pdag_parents(stranger);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list[0]);
    std::free(list);
}

TEST_F(NpcHandWorked, ValueAccessorsSetNoError)
{
    fan();
    bx_uncertain_edge_t ab = edge("AB");
    EXPECT_EQ(node('A'), bx_uncertain_edge_get_first_node(ab));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(node('B'), bx_uncertain_edge_get_second_node(ab));
    EXPECT_EQ(nullptr, bx_ambiguous_region_get_next(region()));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

TEST_F(NpcHandWorked, TheGraphGoesWithTheTestResults)
{
    // A node added or deleted, or a new learning run, frees the test results
    // the graph points into: the graph goes too, and the queries report it.
    auto ends_graph = [&](auto&& change) {
        fan();
        change();
        EXPECT_EQ(nullptr, domain->pdag);
        stale_error_code();
        EXPECT_EQ(nullptr, bx_domain_get_first_ambiguous_region(domain.get()));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(bx_error_usage, bx_domain_decide_automatically(domain.get()));
        EXPECT_EQ(bx_error_usage, bx_domain_undo_manual_decisions(domain.get()));
        nodes.clear();
        domain.reset(bx_new_domain());
    };
    ends_graph([&] { bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete); });
    ends_graph([&] { ASSERT_EQ(0, bx_node_delete(node('D'))); });
ends_graph([&] { ASSERT_EQ(0, bx_domain_learn_structure(domain.get())); });
    ends_graph([&] { ASSERT_EQ(0, bx_domain_learn_structure_npc(domain.get())); });
ends_graph([&] { ASSERT_EQ(0, bx_domain_learn_chow_liu_tree(domain.get(), node('A'), nullptr)); });
}

TEST_F(NpcHandWorked, FailedLogWritesKeepOrEndTheGraphAsDocumented)
{
    fan();
    bx::test::failing_log failing;
    ASSERT_EQ(0, bx_domain_set_log_file(domain.get(), failing.stream()));
    // A manual decision's log line fails before the orientation: io, and the
    // graph stays as it was.
    EXPECT_EQ(bx_error_io, decide("AB", bx_manual_decision_include));
    ASSERT_NE(nullptr, domain->pdag);
    EXPECT_EQ((std::vector<texts>{{"A-D", "A-C", "A-B"}}), region_texts(domain.get()));
    // Directing by hand: the edge stays undirected.
    EXPECT_EQ(bx_error_io, bx_node_add_pdag_parent(node('C'), node('B')));
    EXPECT_EQ((texts{"D-", "C-"}), pdag('B'));
    // The automatic decision ends the graph and frees the test results.
    EXPECT_EQ(bx_error_io, bx_domain_decide_automatically(domain.get()));
    EXPECT_EQ(nullptr, domain->pdag);
    EXPECT_EQ(nullptr, domain->test_results);
    EXPECT_EQ(texts{}, parents('C'));
}

TEST_F(NpcHandWorked, AFailedOrientationAfterADecisionEndsTheGraph)
{
    // A log with room for the decision's line only: the colliders' heading
    // fails, and the domain keeps neither the graph nor the test results.
    for (int by_hand = 0; by_hand < 2; ++by_hand) {
        nodes.clear();
        domain.reset(bx_new_domain());
        fan();
        std::string line = by_hand ? "\nManual decision: C <- B\n" : "\nManual decision: A - C excluded\n";
        std::vector<char> room(line.size() + 1);   // and the terminator fmemopen keeps
        FILE* narrow = fmemopen(room.data(), room.size(), "w");
        ASSERT_NE(nullptr, narrow);
        setvbuf(narrow, nullptr, _IONBF, 0);
        ASSERT_EQ(0, bx_domain_set_log_file(domain.get(), narrow));
        bx_status_t result = by_hand ? bx_node_add_pdag_parent(node('C'), node('B'))
                                     : decide("AC", bx_manual_decision_exclude);
        EXPECT_EQ(bx_error_io, result);
        EXPECT_EQ(nullptr, domain->pdag);
        EXPECT_EQ(nullptr, domain->test_results);
        EXPECT_EQ(nullptr, bx_domain_get_first_ambiguous_region(domain.get()));
        EXPECT_EQ(line, std::string(room.data()));
        ASSERT_EQ(0, bx_domain_set_log_file(domain.get(), nullptr));
        std::fclose(narrow);
    }
}

TEST_F(NpcHandWorked, AllocationFailuresLeaveAConsistentGraph)
{
    // Each call is repeated with the n-th allocation failing until it runs
    // without an injected failure; a failure returns no_memory (a failed
    // shrink is absorbed), and the sanitizer run checks that nothing leaks
    // and nothing freed is used.
    auto sweep = [&](auto&& setup, auto&& call) {
        for (long n = 0;; ++n) {
            nodes.clear();
            domain.reset(bx_new_domain());
            setup();
            bx::detail::fail_allocation_after(n);
            bx_status_t result = call();
            bool injected = bx::detail::allocation_failure_injected();
            bx::detail::fail_allocation_after(-1);
            if (!injected) {
                EXPECT_EQ(0, result);
                break;
            }
            EXPECT_TRUE(result == 0 || result == bx_error_no_memory) << n;
        }
    };
    sweep([&] { fan(); }, [&] { return bx_domain_undo_manual_decisions(domain.get()); });
    sweep([&] { fan(); }, [&] { return decide("AC", bx_manual_decision_exclude); });
    sweep([&] { triangle(); }, [&] { return bx_ambiguous_region_find_minimal_solutions(region()); });
    sweep([&] { triangle(); }, [&] { return bx_domain_decide_automatically(domain.get()); });
    sweep([&] { make_nodes(3); independent("AC", "B"); learn(); },
          [&] { return bx_node_add_pdag_parent(node('B'), node('A')); });
    // The whole run from the cases of a chain A -> B -> C; a failed run
    // keeps neither tests nor graph.
    sweep(
        [&] {
            make_nodes(3);
            _bx_free_test_results(domain.get());
            bx::test::random_dag chain{{2, 2, 2}, {{}, {0}, {1}}, {{0.3, 0.7}, {0.9, 0.1, 0.2, 0.8}, {0.8, 0.2, 0.1, 0.9}}};
            bx::test::write_exact_cases(domain.get(), nodes, chain, 1e4);
        },
        [&] {
            bx_status_t result = bx_domain_learn_structure_npc(domain.get());
            EXPECT_EQ(result == 0, domain->pdag != nullptr);
            EXPECT_EQ(result == 0, domain->test_results != nullptr);
            return result;
        });
    EXPECT_EQ((texts{"C-", "A-"}), pdag('B'));
}

}  // namespace
