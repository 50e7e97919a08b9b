// tests/inference/forest/total_weight_test.cpp: triangulation by total weight over
// minimal separators: its log lines, its results against the least total
// clique weight over all minimal triangulations (small graphs, two
// oracles) and against best greedy, valid junction forests with and
// without a separator limit, and the limit's setter and getter.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "support/triangulation_oracle.h"
#include "support/triangulation_support.h"
#include "support/refusal.h"

namespace {

using namespace bx::test;

// The sum over the cliques of the product of their members' state counts
// (all discrete).
double total_clique_states(bx_domain_t domain)
{
    double total = 0.0;
    for (bx_clique_t c = bx_domain_get_first_clique(domain); c; c = bx_clique_get_next(c)) {
        double product = 1.0;
        for (bx_node_t* n = bx_clique_get_members(c); *n; ++n)
            product *= static_cast<double>(bx_node_get_number_of_states(*n));
        total += product;
    }
    return total;
}

// The moral graph of an all-discrete network: parent and child joined,
// parents of a child married.
small_graph moral_graph(bx_domain_t domain)
{
    std::vector<bx_node_t> nodes;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) nodes.push_back(node);
    auto index = [&](bx_node_t node) { return static_cast<size_t>(std::find(nodes.begin(), nodes.end(), node) - nodes.begin()); };
    small_graph g;
    g.adjacency.assign(nodes.size(), 0);
    for (bx_node_t node : nodes) g.states.push_back(static_cast<double>(bx_node_get_number_of_states(node)));
    auto join = [&](size_t a, size_t b) {
        g.adjacency[a] |= 1u << b;
        g.adjacency[b] |= 1u << a;
    };
    for (size_t v = 0; v < nodes.size(); ++v) {
        std::vector<size_t> parents;
        if (bx_node_t* p = bx_node_get_parents(nodes[v]))
            for (; *p; ++p) parents.push_back(index(*p));
        for (size_t i = 0; i < parents.size(); ++i) {
            join(parents[i], v);
            for (size_t j = 0; j < i; ++j) join(parents[i], parents[j]);
        }
    }
    return g;
}

// A random all-discrete network of n nodes, 2 to 4 states each.
void build_discrete(Net& net, std::mt19937& random, size_t n, size_t max_parents, size_t window)
{
    build_random(net, random, n, max_parents, window, 0.0);
}

// ---------------------------------------------------------------------------
// The log, worked out by hand.
//
//   A -> B -> C -> D <- E <- A      (all two-state; made in the order A..E)
//
// Moral graph: the 5-cycle plus the marriage C-E; its prime components are
// the triangle {C, D, E} and the four-cycle A-B-C-E. The four-cycle (vertex
// order E, C, B, A) has two minimal separators: {C, A}, found from E's
// neighbourhood, and {E, B}, both of weight 4. Splitting by {C, A} gives two
// triangles of weight 8: the greedy bound is 16, and both separators stay
// (4 <= 0.5 x 16 / 2); each has two blocks. The first separator's blocks
// solve to 8 each within their budgets 17 - 1 - 8; that completes it and
// the bound drops to 16, which leaves the second separator's first block a
// budget of 7 against its weight 8: {C, A} wins with 16.

TEST(TotalWeightLog, FourCycleLineByLineForEachSeparatorLimit)
{
    const std::vector<std::string> complete = {
        "",
        "    Found 2 minimal separators",
        "    Found greedy triangulation of cost 16",
        "    Kept 2 separators for triangulation",
        "    Created 4 fragments",
        "",
        "Found optimal triangulation of cost 16",
    };
    // With limit 1 the first pass alone passes it: the component is split
    // by {C, A} (the first candidate; {E, B} ties on weight, size and
    // fill-in weight) into two triangles, which are cliques.
    const std::vector<std::string> split = {
        "",
        "    This component has more than 1 minimal separators",
        "    Using the following separator of size 2 and cost 4:",
        "\tC, A",
        "    to split the component into the following subgraphs:",
        "\tG1 (size: 3)",
        "\tG2 (size: 3)",
        "",
        "    Graph G1 is a clique of cost 8",
        "",
        "    Graph G2 is a clique of cost 8",
        "",
        "Found triangulation of prime component of cost 16",
    };
    struct Case {
        size_t limit;
        const std::vector<std::string>& expected;
    };
    // The limit must be passed, not reached: 2 separators under limit 2 are
    // all expanded.
    for (const Case& c : {Case{0, complete}, Case{2, complete}, Case{1, split}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        Net net;
        add_five_cycle(net);
        give_tables(net.domain);
        ASSERT_EQ(0, bx_domain_set_max_number_of_separators(net.domain, c.limit));
        LogCapture log;
        bx_domain_set_log_file(net.domain, log.stream);
        ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_total_weight)) << bx_error_code();

        auto got = lines(log.text());
        auto from = std::find(got.begin(), got.end(), "    E, C, B, A");
        ASSERT_NE(got.end(), from);
        std::vector<std::string> part(from + 1, from + 1 + std::min<ptrdiff_t>(got.end() - from - 1,
                                                                               static_cast<ptrdiff_t>(c.expected.size())));
        EXPECT_EQ(c.expected, part);
        auto total = std::find(got.begin(), got.end(), "Total cost of triangulation for all prime components is 24");
        EXPECT_NE(got.end(), total);
        EXPECT_EQ(std::find(got.begin(), got.end(), "Triangulating prime component with 3 members:") + 3,
                  std::find(got.begin(), got.end(), "This component is a clique of cost 8") + 1);
        EXPECT_EQ(24.0, total_clique_states(net.domain));
        expect_valid_forest(net.domain);
    }
}

// ---------------------------------------------------------------------------
// Optimality.

// The two oracles agree on small random graphs, chordal ones and cycles
// included (they share nothing but the clique weight of a chordal graph).
TEST(TotalWeightOracle, SeparatorFamiliesAndEliminationOrdersAgree)
{
    std::mt19937 random(41);
    for (int round = 0; round < 40; ++round) {
        size_t n = 2 + random() % 6;
        small_graph g;
        g.adjacency.assign(n, 0);
        for (size_t v = 0; v < n; ++v) g.states.push_back(static_cast<double>(1 + random() % 4));
        for (size_t a = 0; a < n; ++a)
            for (size_t b = a + 1; b < n; ++b)
                if (random() % 100 < 45) {
                    g.adjacency[a] |= 1u << b;
                    g.adjacency[b] |= 1u << a;
                }
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(least_weight_over_elimination_orders(g), least_weight_over_separator_families(g));
    }
    // A four-cycle of two-state vertices: two triangles of weight 8.
    small_graph cycle{{0b1010, 0b0101, 0b1010, 0b0101}, {2, 2, 2, 2}};
    EXPECT_EQ(16.0, least_weight_over_separator_families(cycle));
    EXPECT_EQ(16.0, least_weight_over_elimination_orders(cycle));
}

// The separator search run alone on a graph, as the driver runs it on a
// prime component: its cliques (vertex index sets) and their summed weight.
struct search_result {
    std::vector<uint32_t> cliques;
    double cost = 0.0;
    std::string log;
};

search_result search_separators(const small_graph& g, size_t limit)
{
    const size_t n = g.adjacency.size();
    Net net;
    std::vector<bx_node_t> nodes;
    for (size_t v = 0; v < n; ++v) {
        // Appended, not concatenated: GCC 12 at -O3 warns falsely on "V" + text.
        std::string name("V");
        name += std::to_string(v);
        nodes.push_back(net.add(name, static_cast<size_t>(g.states[v])));
    }
    bx_domain_set_max_number_of_separators(net.domain, limit);
    LogCapture log;
    bx_domain_set_log_file(net.domain, log.stream);
    size_t edges = 0;
    for (uint32_t row : g.adjacency) edges += static_cast<size_t>(__builtin_popcount(row));
    _bx_fragment* f = _bx_allocate_fragment(net.domain, n, edges + n, /*with_records=*/1);
    _bx_vertex** storage = f->vertices + n + 1;
    for (size_t v = 0; v < n; ++v) {
        f->records[v].node = nodes[v];
        f->vertices[v] = &f->records[v];
        f->adjacency[v] = storage;
        for (size_t u = 0; u < n; ++u)
            if ((g.adjacency[v] >> u) & 1u) *storage++ = &f->records[u];
        *storage++ = nullptr;
    }
    _bx_separator_collection* collection = _bx_new_separator_collection(f);
    _bx_vertex_list_array cliques{};
    int32_t counter = 0;
    search_result result;
    EXPECT_EQ(0, _bx_triangulate_using_separators(collection, &cliques, &counter));
    result.cost = _bx_cost_of_cliques(&cliques, 0);
    for (size_t c = 0; c < cliques.count; ++c) {
        uint32_t set = 0;
        for (_bx_vertex** v = cliques.lists[c]; *v; ++v) set |= 1u << (*v - f->records);
        result.cliques.push_back(set);
    }
    for (size_t v = 0; v < n; ++v) {
        EXPECT_EQ(0, f->records[v].mark);
        EXPECT_EQ(0, f->records[v].first_flag);
    }
    _bx_vertex_list_array_free(&cliques);
    _bx_free_separator_collection(collection);
    result.log = log.text();
    return result;
}

// The cliques triangulate the graph: their union holds every edge, is
// chordal, and they are its maximal cliques, each once.
void expect_triangulation(const small_graph& g, const search_result& r)
{
    small_graph h{std::vector<uint32_t>(g.adjacency.size(), 0), g.states};
    for (uint32_t set : r.cliques)
        for (size_t v = 0; v < h.adjacency.size(); ++v)
            if ((set >> v) & 1u) h.adjacency[v] |= set & ~(1u << v);
    for (size_t v = 0; v < g.adjacency.size(); ++v) EXPECT_EQ(g.adjacency[v], g.adjacency[v] & h.adjacency[v]);
    EXPECT_TRUE(is_chordal(h));
    EXPECT_EQ(total_clique_weight(h), r.cost);
    EXPECT_EQ(std::string::npos, r.log.find("Falling back")) << r.log;
    for (size_t i = 0; i < r.cliques.size(); ++i)
        for (size_t j = 0; j < r.cliques.size(); ++j)
            if (i != j) {
                EXPECT_NE(r.cliques[i], r.cliques[i] & r.cliques[j]) << "a clique inside another";
            }
}

// A random connected graph of n vertices that is not complete.
small_graph random_graph(std::mt19937& random, size_t n, unsigned density)
{
    for (;;) {
        small_graph g{std::vector<uint32_t>(n, 0), {}};
        for (size_t v = 0; v < n; ++v) g.states.push_back(static_cast<double>(1 + random() % 4));
        for (size_t a = 0; a < n; ++a)
            for (size_t b = a + 1; b < n; ++b)
                if (random() % 100 < density) {
                    g.adjacency[a] |= 1u << b;
                    g.adjacency[b] |= 1u << a;
                }
        uint32_t reached = 1, frontier = 1;
        while (frontier) {
            uint32_t next = 0;
            for (size_t v = 0; v < n; ++v)
                if ((frontier >> v) & 1u) next |= g.adjacency[v];
            frontier = next & ~reached;
            reached |= frontier;
        }
        bool complete = true;
        for (size_t v = 0; v < n; ++v) complete = complete && __builtin_popcount(g.adjacency[v]) == int(n - 1);
        if (reached == (1u << n) - 1 && !complete) return g;
    }
}

TEST(TotalWeightOptimality, SearchFindsTheLeastWeightOnRandomGraphs)
{
    std::mt19937 random(2107);
    for (int round = 0; round < 300; ++round) {
        size_t n = 4 + random() % 6;
        small_graph g = random_graph(random, n, 20 + random() % 55);
        SCOPED_TRACE("round " + std::to_string(round));
        search_result optimal = search_separators(g, 0);
        expect_triangulation(g, optimal);
        const double least = least_weight_over_separator_families(g);
        EXPECT_EQ(least, optimal.cost);
        // Over a small limit the search splits: still a triangulation, no
        // better than the least.
        search_result bounded = search_separators(g, 1 + random() % 3);
        expect_triangulation(g, bounded);
        EXPECT_LE(least, bounded.cost);
    }
}

// Through the driver: the moral graph of a small network is cut into prime
// components, each searched alone; together they are optimal. (Few small
// networks have a moral graph that is not chordal, hence the many rounds.)
TEST(TotalWeightOptimality, NetworksGetTheLeastWeightOfTheirMoralGraph)
{
    std::mt19937 random(1907);
    for (int round = 0; round < 300; ++round) {
        size_t n = 7 + random() % 3;
        SCOPED_TRACE("round " + std::to_string(round));
        Net net;
        build_discrete(net, random, n, 3, n);
        give_tables(net.domain);
        double least = least_weight_over_separator_families(moral_graph(net.domain));
        ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_total_weight)) << bx_error_code();
        EXPECT_EQ(least, total_clique_states(net.domain));
        expect_valid_forest(net.domain);
    }
}

TEST(TotalWeightOptimality, NeverAboveBestGreedyOnDiscreteNetworks)
{
    std::mt19937 random(2024);
    for (int round = 0; round < 30; ++round) {
        size_t n = 10 + random() % 30;
        size_t max_parents = 2 + random() % 2;
        size_t window = 6 + random() % 8;
        SCOPED_TRACE("round " + std::to_string(round));
        Net net;
        build_discrete(net, random, n, max_parents, window);
        give_tables(net.domain);
        ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_best_greedy));
        double greedy = total_clique_states(net.domain);
        ASSERT_EQ(0, bx_domain_uncompile(net.domain));
        ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_total_weight)) << bx_error_code();
        EXPECT_LE(total_clique_states(net.domain), greedy);
        expect_valid_forest(net.domain);
    }
}

// ---------------------------------------------------------------------------
// Forests and the separator limit.

TEST(TotalWeightForest, ValidForestsWithAndWithoutLimitOnMixedNetworks)
{
    std::mt19937 random(77);
    size_t splits = 0;
    for (int round = 0; round < 12; ++round) {
        size_t n = 8 + random() % 40;
        size_t max_parents = 1 + random() % 3;
        size_t window = 3 + random() % 8;
        double continuous_share = round % 3 == 0 ? 0.25 : 0.0;
        for (size_t limit : {0, 1, 3, 10}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", limit " + std::to_string(limit));
            Net net;
            std::mt19937 copy = random;
            build_random(net, copy, n, max_parents, window, continuous_share);
            give_tables(net.domain);
            LogCapture log;
            bx_domain_set_log_file(net.domain, log.stream);
            ASSERT_EQ(0, bx_domain_set_max_number_of_separators(net.domain, limit));
            ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_total_weight)) << bx_error_code();
            expect_valid_forest(net.domain);
            EXPECT_EQ(std::string::npos, log.text().find("Falling back")) << log.text();
            splits += log.text().find(" minimal separators\n    Using the following separator") != std::string::npos;
        }
        random.discard(100);
    }
    EXPECT_GT(splits, 0u) << "no round reached the limit";
}

// Every allocation of the search, complete or split over the limit, may
// fail: the call reports no_memory, leaves the domain untriangulated (and,
// under the sanitizers, leaks nothing), and succeeds once memory lasts.
TEST(TotalWeightForest, AllocationFailuresRollBack)
{
    for (size_t limit : {0, 4}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        Net net;
        std::mt19937 random(1);
        build_discrete(net, random, 24, 3, 10);
        give_tables(net.domain);
        ASSERT_EQ(0, bx_domain_set_max_number_of_separators(net.domain, limit));
        LogCapture log;
        bx_domain_set_log_file(net.domain, log.stream);
        int failures = 0;
        for (long n = 0;; ++n) {
            bx::detail::fail_allocation_after(n);
            bx_status_t status = bx_domain_triangulate(net.domain, bx_triangulation_method_total_weight);
            bx::detail::fail_allocation_after(-1);
            if (status == 0) break;
            ++failures;
            ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
            ASSERT_EQ(0, bx_domain_is_triangulated(net.domain));
            ASSERT_EQ(0u, net.domain->control_count);
        }
        EXPECT_GT(failures, 50);
        const std::string text = log.text();
        EXPECT_NE(std::string::npos, text.find(limit ? "Using the following separator" : "Kept ")) << text;
        expect_valid_forest(net.domain);
    }
}

TEST(TotalWeightLimit, SetterAndGetter)
{
    stale_error_code();
    EXPECT_EQ(bx_error_usage, bx_domain_set_max_number_of_separators(nullptr, 5));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(static_cast<size_t>(-1), bx_domain_get_max_number_of_separators(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    Net net;
    EXPECT_EQ(0u, bx_domain_get_max_number_of_separators(net.domain)) << "no limit by default";
    EXPECT_EQ(0, bx_error_code());
    for (size_t n : {size_t{1}, size_t{1000}, SIZE_MAX, size_t{0}}) {
        EXPECT_EQ(0, bx_domain_set_max_number_of_separators(net.domain, n));
        EXPECT_EQ(n, bx_domain_get_max_number_of_separators(net.domain));
        EXPECT_EQ(0, bx_error_code());
    }
    // The limit survives uncompilation, like every setting.
    net.add("A");
    give_tables(net.domain);
    ASSERT_EQ(0, bx_domain_set_max_number_of_separators(net.domain, 7));
    ASSERT_EQ(0, bx_domain_triangulate(net.domain, bx_triangulation_method_total_weight));
    ASSERT_EQ(0, bx_domain_uncompile(net.domain));
    EXPECT_EQ(7u, bx_domain_get_max_number_of_separators(net.domain));
}

}  // namespace
