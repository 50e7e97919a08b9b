// tests/learning/pdag_test.cpp: the learning graph (edges rewritten in
// place, edge-list order, lists of the NPC records) and the orientation
// steps on hand-built graphs: colliders that would close a cycle, the
// admissible-extension test and the rules R2 to R4 with their log lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "learning/structure.h"
#include "support/log_capture.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::test::domain_ptr;

struct graph_deleter {
    void operator()(_bx_pdag_structure* graph) const { _bx_graph_delete(graph); }
};
using graph_ptr = std::unique_ptr<_bx_pdag_structure, graph_deleter>;

// A domain of named binary nodes in the given domain order, and a graph
// over them.
struct fixture {
    domain_ptr domain{bx_new_domain()};
    std::vector<bx_node_t> nodes;
    graph_ptr graph;
    bx::test::log_capture log;

    explicit fixture(std::vector<std::string> names)
    {
        for (size_t i = names.size(); i-- > 0;) {
            bx_node_t node = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
            EXPECT_EQ(0, bx_node_set_number_of_states(node, 2));
            EXPECT_EQ(0, bx_node_set_name(node, names[i].c_str()));
            nodes.insert(nodes.begin(), node);
        }
        graph.reset(_bx_domain_new_graph(domain.get(), nullptr));
        EXPECT_EQ(0, bx_domain_set_log_file(domain.get(), log.stream()));
    }
    _bx_pdag_vertex* v(size_t i) const { return graph->vertices[i]; }
    _bx_pdag_edge* edge(size_t from, size_t to, bx_pdag_edge_type type)
    {
        return _bx_graph_new_edge(graph.get(), v(from), v(to), type);
    }
};

TEST(Pdag, EdgesAreRewrittenInPlaceAndListedNewestFirst)
{
    fixture f({"a", "b", "c"});
    ASSERT_EQ(3u, f.graph->vertex_count);
    EXPECT_EQ(f.nodes[0], f.v(0)->node);   // the domain's node order
    EXPECT_EQ(f.v(2), _bx_graph_get_vertex(f.graph.get(), f.nodes[2]));
    _bx_pdag_edge* ab = f.edge(0, 1, bx_pdag_undirected);
    _bx_pdag_edge* cb = f.edge(2, 1, bx_pdag_directed);
    ASSERT_TRUE(ab && cb);
    EXPECT_EQ(cb, f.v(1)->edges[0]);
    EXPECT_EQ(ab, f.v(1)->edges[1]);
    EXPECT_EQ(ab, f.graph->edges[0]);
    EXPECT_EQ(nullptr, f.graph->edges[2]);

    EXPECT_EQ(ab, f.edge(1, 0, bx_pdag_directed));
    EXPECT_EQ(2u, f.graph->edge_count);
    EXPECT_EQ(f.v(1), ab->from);
    EXPECT_EQ(bx_pdag_directed, ab->type);
    EXPECT_EQ(ab, _bx_graph_get_edge(f.graph.get(), f.v(0), f.v(1)));
    EXPECT_EQ(nullptr, _bx_graph_get_edge(f.graph.get(), f.v(0), f.v(2)));

    // A node newer than the graph has no vertex.
    bx_node_t newer = bx_domain_new_node(f.domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    EXPECT_EQ(nullptr, _bx_graph_get_vertex(f.graph.get(), newer));

    bx_node_t none[] = {nullptr};
    graph_ptr empty{_bx_domain_new_graph(f.domain.get(), none)};
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, empty->vertex_count);
    EXPECT_EQ(nullptr, empty->vertices);
}

TEST(Pdag, UncertainEdgeLists)
{
    _bx_uncertain_edge_structure e[3]{};
    _bx_uncertain_edge_structure** list = nullptr;
    for (auto* edge : {&e[0], &e[1], &e[2]}) {
        ASSERT_EQ(0, _bx_uncertain_edge_list_extend(&list));
        _bx_uncertain_edge_list_insert(list, edge);
    }
    EXPECT_EQ(3u, _bx_uncertain_edge_list_length(list));
    EXPECT_EQ(&e[2], list[0]);
    _bx_uncertain_edge_structure** copy = _bx_uncertain_edge_list_copy(list);
    _bx_uncertain_edge_list_remove(&list, &e[1]);
    EXPECT_EQ(2u, _bx_uncertain_edge_list_length(list));
    EXPECT_EQ(&e[0], list[1]);
    _bx_uncertain_edge_structure other{};
    _bx_uncertain_edge_list_remove(&list, &other);   // absent: unchanged
    EXPECT_EQ(&e[2], list[0]);
    EXPECT_EQ(&e[0], list[1]);
    EXPECT_EQ(nullptr, list[2]);
    EXPECT_EQ(3u, _bx_uncertain_edge_list_length(copy));
    _bx_uncertain_edge_structure** empty = _bx_uncertain_edge_list_copy(nullptr);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(nullptr, empty[0]);
    _bx_free(empty);
    _bx_free(copy);
    _bx_free(list);
}

TEST(Orientation, ColliderThatClosesACycleIsIgnored)
{
    // x - z - y with z -> w -> x: x -> z would close x -> z -> w -> x.
    fixture f({"x", "z", "y", "w"});
    _bx_pdag_edge* xz = f.edge(0, 1, bx_pdag_undirected);
    _bx_pdag_edge* zy = f.edge(1, 2, bx_pdag_undirected);
    f.edge(1, 3, bx_pdag_directed);
    f.edge(3, 0, bx_pdag_directed);
    ASSERT_EQ(0, _bx_identify_colliders(f.graph.get()));
    EXPECT_EQ("\nIdentifying colliders:\nR0: x -> z <- y. Ignored to maintain acyclicity\n", f.log.text());
    EXPECT_EQ(bx_pdag_undirected, xz->type);
    EXPECT_EQ(bx_pdag_undirected, zy->type);
    EXPECT_EQ(f.v(2), zy->from);   // the new vertex order stays
    EXPECT_FALSE(_bx_edge_is_in_cycle(f.graph.get(), f.graph->edges[2]));   // no cycle was left
}

TEST(Orientation, ColliderWhoseSecondEdgeIsAlreadyDirected)
{
    // w - x joined, both joined to z, y joined to z only (true structure
    // w -> z <- y, x -> z <- y). The collider (w, z, y) directs y -> z
    // first; (x, z, y) must still direct x -> z, or R1 would turn
    // y -> z - x into z -> x.
    fixture f({"w", "x", "z", "y"});
    _bx_pdag_edge* wx = f.edge(0, 1, bx_pdag_undirected);
    _bx_pdag_edge* wz = f.edge(0, 2, bx_pdag_undirected);
    _bx_pdag_edge* xz = f.edge(1, 2, bx_pdag_undirected);
    _bx_pdag_edge* zy = f.edge(2, 3, bx_pdag_undirected);
    ASSERT_EQ(0, _bx_identify_colliders(f.graph.get()));
    ASSERT_EQ(0, _bx_identify_derived_directions(f.graph.get(), 0));
    EXPECT_EQ("\nIdentifying colliders:\nR0: w -> z <- y\nR0: x -> z <- y\n", f.log.text());
    for (_bx_pdag_edge* e : {wz, xz, zy}) {
        EXPECT_EQ(f.v(2), e->to);
        EXPECT_EQ(bx_pdag_directed, e->type);
    }
    EXPECT_EQ(bx_pdag_undirected, wx->type);
}

TEST(Orientation, AdmissibleExtension)
{
    fixture chain({"a", "b", "c"});
    chain.edge(0, 1, bx_pdag_undirected);
    chain.edge(1, 2, bx_pdag_undirected);
    EXPECT_TRUE(_bx_graph_has_admissible_DAG_extension(chain.graph.get()));

    fixture square({"a", "b", "c", "d"});   // a chordless undirected 4-cycle
    square.edge(0, 1, bx_pdag_undirected);
    square.edge(1, 2, bx_pdag_undirected);
    square.edge(2, 3, bx_pdag_undirected);
    square.edge(3, 0, bx_pdag_undirected);
    EXPECT_FALSE(_bx_graph_has_admissible_DAG_extension(square.graph.get()));
    ASSERT_EQ(0, _bx_log_admissible_extension(square.graph.get()));
    EXPECT_EQ("\nPDAG does not have an admissible DAG extension.\n", square.log.text());

    fixture cycle({"a", "b", "c"});
    cycle.edge(0, 1, bx_pdag_directed);
    cycle.edge(1, 2, bx_pdag_directed);
    cycle.edge(2, 0, bx_pdag_directed);
    EXPECT_FALSE(_bx_graph_has_admissible_DAG_extension(cycle.graph.get()));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(0, cycle.v(i)->mark);
}

TEST(Orientation, RulesTwoToFour)
{
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::tuple<size_t, size_t, int>> edges;  // from, to, 1 directed or 0 undirected
        size_t from, to;   // the edge the rule orients, as expected
        const char* log;
    } const cases[] = {
        {"R2",
         {"a", "b", "c"},
         {{0, 1, 1}, {1, 2, 1}, {0, 2, 0}},
         0,
         2,
         "\nIdentifying derived directions:\nR2: a - c, a -> b -> c => a -> c\n"},
        {"R3",
         {"a", "b", "c", "d"},
         {{2, 1, 1}, {3, 1, 1}, {0, 2, 0}, {0, 3, 0}, {0, 1, 0}},
         0,
         1,
         "\nIdentifying derived directions:\nR3: a - b, not d - c, a - d -> b, a - c -> b => a -> b\n"},
        {"R4",
         {"a", "b", "c", "d"},
         {{2, 3, 1}, {3, 1, 1}, {0, 3, 0}, {0, 2, 0}, {0, 1, 0}},
         0,
         1,
         "\nIdentifying derived directions:\n"
         "R4: a - b, (a - d, a -> d, or a <- d), a - c -> d, c -> d -> b => a -> b\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fixture f(k.names);
        for (auto [from, to, type] : k.edges) f.edge(from, to, static_cast<bx_pdag_edge_type>(type));
        ASSERT_EQ(0, _bx_identify_derived_directions(f.graph.get(), 1));
        std::string text = f.log.text();
        EXPECT_EQ(k.log, text.substr(0, std::string(k.log).size()));
        _bx_pdag_edge* oriented = _bx_graph_get_edge(f.graph.get(), f.v(k.from), f.v(k.to));
        EXPECT_EQ(f.v(k.from), oriented->from);
        EXPECT_EQ(bx_pdag_directed, oriented->type);
    }
}

TEST(Orientation, GraphToDomainUndoesOnFailure)
{
    fixture f({"a", "b", "c"});
    f.edge(0, 1, bx_pdag_directed);
    f.edge(1, 2, bx_pdag_directed);
    ASSERT_EQ(0, bx_node_add_parent(f.nodes[0], f.nodes[2]));   // c -> a: b -> c would close a cycle
    stale_error_code();
    EXPECT_EQ(bx_error_cyclic_network, _bx_graph_to_domain(f.graph.get()));
    EXPECT_EQ(bx_error_cyclic_network, bx_error_code());
    EXPECT_EQ(nullptr, bx_node_get_parents(f.nodes[1])[0]);
    EXPECT_EQ(bx_error_usage, _bx_graph_to_domain(nullptr));
}

}  // namespace
