// tests/inference/propagation/compress_test.cpp: compression of compiled domains (the
// stored entries and 16-bit maps against the uncompressed tables, beliefs and
// constants of compressed domains against brute force in every mode they
// allow, the memory ratio, compressing twice, the refusals), approximation
// with its per-tree factors and the resets after a failed one, and the saved
// clique potentials that a reset copies back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <utility>

#include "inference/inference.h"
#include "support/built_network.h"
#include "support/test_domain.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"

namespace {

using namespace bx::test;

// The memory estimate of compression, summed from the records.
double space_formula(bx_domain_t domain)
{
    double space = 0;
    for (const _bx_table_structure* t = domain->tables; t; t = t->next)
        if (t->role == bx_table_role_clique || t->role == bx_table_role_separator)
            space += double(sizeof(bx_number_t)) * double(t->size) + 8.0 * double(t->size * t->cg_width);
    for (const _bx_control_structure* c = domain->controls; c; c = c->next)
        if (c->big_probability)
            space += c->compressed_map ? 2.0 * double(c->big_probability->size)
                                       : 24.0 * double(c->big_probability->discrete_count);
    return space;
}

// What an uncompressed control maps: for every entry of its big table, the
// index of the small entry it maps onto, found from the configuration.
std::vector<size_t> small_indexes(const _bx_control_structure* control)
{
    const _bx_table_structure* big = control->big_probability;
    const _bx_table_structure* small = control->small_probability;
    std::vector<size_t> result(big->size), states(big->discrete_count);
    for (size_t e = 0; e < big->size; ++e) {
        _bx_table_get_configuration_from_index(big, states.data(), e);
        size_t index = 0;
        for (size_t j = 0; j < small->discrete_count; ++j) {
            const ptrdiff_t p = _bx_node_index(small->nodes[j], big->nodes);
            index = index * small->nodes[j]->discrete.number_of_states + states[size_t(p)];
        }
        result[e] = index;
    }
    return result;
}

// A snapshot of the forest before compression: every clique and separator
// table's entries and, per control, the expected 16-bit map (for each
// non-zero big entry, the position of its small entry among the small
// table's stored entries).
struct forest_snapshot {
    std::map<const _bx_table_structure*, std::vector<bx_number_t>> entries;
    std::map<const _bx_control_structure*, std::vector<uint16_t>> maps;

    explicit forest_snapshot(bx_domain_t domain)
    {
        auto stored = [](const _bx_table_structure* t) {
            return t->role == bx_table_role_clique || t->role == bx_table_role_separator;
        };
        for (const _bx_table_structure* t = domain->tables; t; t = t->next)
            if (stored(t)) entries[t] = std::vector<bx_number_t>(t->data, t->data + t->size);
        for (const _bx_control_structure* c = domain->controls; c; c = c->next) {
            const _bx_table_structure* big = c->big_probability;
            const _bx_table_structure* small = c->small_probability;
            const auto index = small_indexes(c);
            std::vector<uint16_t> map;
            for (size_t e = 0; e < big->size; ++e) {
                if (stored(big) && big->data[e] == 0) continue;
                size_t position = index[e];
                if (small->role == bx_table_role_separator) {
                    position = 0;
                    for (size_t i = 0; i < index[e]; ++i) position += small->data[i] != 0;
                }
                map.push_back(uint16_t(position));
            }
            if (big->discrete_count == 0) map = {0};
            maps[c] = map;
        }
    }

    // The compressed domain stores exactly the non-zero entries, in order,
    // and maps them as computed.
    void expect_compressed_form(bx_domain_t domain) const
    {
        for (const auto& [table, data] : entries) {
            std::vector<bx_number_t> non_zero;
            for (bx_number_t x : data)
                if (x != 0) non_zero.push_back(x);
            ASSERT_EQ(non_zero.size(), table->size);
            EXPECT_EQ(non_zero, std::vector<bx_number_t>(table->data, table->data + table->size));
        }
        for (const auto& [control, map] : maps) {
            ASSERT_NE(nullptr, control->compressed_map);
            EXPECT_EQ(nullptr, control->discrete_map);
            EXPECT_EQ(map, std::vector<uint16_t>(control->compressed_map, control->compressed_map + map.size()));
        }
        EXPECT_EQ(1, bx_domain_is_compressed(domain));
    }
};

void expect_posteriors(const built_network& b, const bf_evidence& evidence, const char* what)
{
    const double pe = bf_probability_of_evidence(b.net, evidence);
    ASSERT_GT(pe, 1e-30);
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal)) << what;
    expect_beliefs(b, bf_posterior_marginals(b.net, evidence), what);
    expect_constant(pe, bx_domain_get_normalization_constant(b.domain), what);
    ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_normal)) << what;
    expect_max_beliefs(b, bf_max_marginals(b.net, evidence), what);
    expect_constant(bf_max_configuration_value(b.net, evidence), bx_domain_get_normalization_constant(b.domain),
                    what);
}

// Networks with many zeros (deterministic columns), compressed in the prior
// and propagated with evidence: every belief and constant as brute force
// gives them, in sum and max equilibrium; fast retraction is refused.
TEST(Compression, RandomNetworksWithZerosMatchBruteForce)
{
    bf_network_options options;
    options.min_nodes = 3;
    options.max_nodes = 12;
    options.zero_probability = 0.4;
    for_random_networks(170017, 30, options, [&](const bf_network& network, bf_random& random, int round) {
        built_network b;
        build(b, network);
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        if (round % 3 == 1) {
            ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_max, bx_evidence_mode_normal));
        }
        const forest_snapshot snapshot(b.domain);
        const double before = space_formula(b.domain);
        const double ratio = bx_domain_compress(b.domain);
        ASSERT_EQ(bx_error_none, bx_error_code());
        EXPECT_EQ(space_formula(b.domain) / before, ratio);
        snapshot.expect_compressed_form(b.domain);
        size_t stored = 0, reported = 0;
        for (const _bx_table_structure* t = b.domain->tables; t; t = t->next)
            if (t->role == bx_table_role_clique || t->role == bx_table_role_separator) stored += t->size;
        for (bx_junction_tree_t tree = b.domain->junction_trees; tree; tree = tree->next)
            reported += bx_jt_get_total_size(tree);
        EXPECT_EQ(stored, reported);

        for (int step = 0; step < 3; ++step) {
            if (step == 1) {
                // Compressed again in the prior: nothing more to drop.
                ASSERT_EQ(0, bx_domain_retract_findings(b.domain));
                ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
                const double again_before = space_formula(b.domain);
                EXPECT_EQ(1.0, bx_domain_compress(b.domain));
                EXPECT_EQ(again_before, space_formula(b.domain));
            }
            const bf_evidence evidence = bf_possible_evidence(random, b.net, 1e-12);
            ASSERT_EQ(0, bx_domain_retract_findings(b.domain));
            ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
            expect_posteriors(b, evidence, step == 0 ? "compressed" : "compressed twice");
            EXPECT_EQ(bx_error_compressed,
                      bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
        }
    });
}

// Compressing, approximating and compressing again (which shortens the
// stored tables and their maps once more) gives the tables and maps of
// approximating first and compressing once.
TEST(Compression, CompressingAgainEqualsCompressingOnce)
{
    bf_network_options options;
    options.min_nodes = 4;
    options.max_nodes = 10;
    options.zero_probability = 0.2;
    for_random_networks(4711, 10, options, [&](const bf_network& net, bf_random&, int) {
        built_network twice, once;
        build(twice, net);
        build(once, net);
        ASSERT_EQ(0, bx_domain_compile(twice.domain));
        ASSERT_EQ(0, bx_domain_compile(once.domain));
        const double epsilon = 0.05;
        ASSERT_GT(bx_domain_compress(twice.domain), 0.0);
        const double twice_constant = bx_domain_approximate(twice.domain, epsilon);
        const double once_constant = bx_domain_approximate(once.domain, epsilon);
        ASSERT_GT(twice_constant, 0.0);
        EXPECT_NEAR(once_constant, twice_constant, 1e-5);
        ASSERT_GT(bx_domain_compress(twice.domain), 0.0);
        ASSERT_GT(bx_domain_compress(once.domain), 0.0);
        const _bx_table_structure* t = twice.domain->tables;
        for (const _bx_table_structure* o = once.domain->tables; o; o = o->next, t = t->next) {
            ASSERT_NE(nullptr, t);
            ASSERT_EQ(o->size, t->size) << "table " << o->id;
            for (size_t i = 0; i < o->size; ++i) EXPECT_NEAR(double(o->data[i]), double(t->data[i]), 1e-5);
        }
        const _bx_control_structure* c = twice.domain->controls;
        for (const _bx_control_structure* o = once.domain->controls; o; o = o->next, c = c->next) {
            ASSERT_NE(nullptr, c);
            const size_t n = o->big_probability->discrete_count ? o->big_probability->size : 1;
            EXPECT_EQ(std::vector<uint16_t>(o->compressed_map, o->compressed_map + n),
                      std::vector<uint16_t>(c->compressed_map, c->compressed_map + n));
        }
        // Both are the approximated domain: retracting keeps what was dropped.
        ASSERT_EQ(0, bx_domain_retract_findings(twice.domain));
        ASSERT_EQ(0, bx_domain_propagate(twice.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        for (size_t i = 0; i < once.nodes.size(); ++i)
            for (size_t s = 0; s < net.states[i]; ++s)
                EXPECT_NEAR(double(bx_node_get_belief(once.nodes[i], s)), double(bx_node_get_belief(twice.nodes[i], s)),
                            1e-5);
    });
}

// A domain without zero entries: every control still gets its 16-bit map and
// loses its discrete map; compressing it again changes nothing.
TEST(Compression, WithoutZerosEveryControlIsMapped)
{
    bf_random random(99);
    built_network b;
    bf_network_options options;
    options.min_nodes = 6;
    options.zero_probability = 0.0;
    build(b, bf_random_network(random, options));
    ASSERT_EQ(0, bx_domain_compile(b.domain));
    const forest_snapshot snapshot(b.domain);
    const double before = space_formula(b.domain);
    const double ratio = bx_domain_compress(b.domain);
    EXPECT_EQ(space_formula(b.domain) / before, ratio);
    snapshot.expect_compressed_form(b.domain);
    EXPECT_EQ(1.0, bx_domain_compress(b.domain));
    snapshot.expect_compressed_form(b.domain);
    expect_posteriors(b, {}, "no zeros");
}

// The worked example: a clique over A and B with entries (0.1, 0, 0.3, 0.6)
// and its separator over B with (0.4, 0.6): the clique stores (0.1, 0.3,
// 0.6), mapped onto the separator as (0, 0, 1); a separator over A with
// (0, 1) stores (1) and the clique (0, 0, 0.3, 0.7) maps its two entries onto
// it as (0, 0).
TEST(Compression, WorkedExample)
{
    for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "separator over A" : "separator over B");
        built_network b;
        bf_network net;
        net.states = {2, 2, 2};
        // Network order B, A, C. The stored entries and the maps come out the
        // same whichever of A and B the clique lists first.
        if (!second) {
            net.parents = {{}, {0}, {0}};  // B -> A, B -> C: cliques AB and BC
            net.tables = {{0.4, 0.6}, {0.25, 0.75, 0.0, 1.0}, {0.5, 0.5, 0.2, 0.8}};
        } else {
            net.parents = {{}, {0}, {1}};  // B -> A -> C: cliques AB and AC
            net.tables = {{0.3, 0.7}, {0.0, 1.0, 0.0, 1.0}, {0.5, 0.5, 0.2, 0.8}};
        }
        build(b, net);
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        bx_node_t a = b.nodes[1], bnode = b.nodes[0];
        _bx_clique_structure* ab = nullptr;
        for (_bx_clique_structure* c = b.domain->cliques; c; c = c->next)
            if (_bx_node_in_list(a, c->probability_table->nodes) && _bx_node_in_list(bnode, c->probability_table->nodes))
                ab = c;
        ASSERT_NE(nullptr, ab);
        ASSERT_NE(nullptr, ab->neighbors);
        ASSERT_GT(bx_domain_compress(b.domain), 0.0);
        const _bx_table_structure* clique = ab->probability_table;
        const _bx_control_structure* control = ab->neighbors->separator_control;
        const _bx_table_structure* separator = control->small_probability;
        const double tol = 1e-6;
        if (!second) {
            ASSERT_EQ(3u, clique->size);
            EXPECT_NEAR(0.1, clique->data[0], tol);
            EXPECT_NEAR(0.3, clique->data[1], tol);
            EXPECT_NEAR(0.6, clique->data[2], tol);
            ASSERT_EQ(2u, separator->size);
            EXPECT_EQ((std::vector<uint16_t>{0, 0, 1}), std::vector<uint16_t>(control->compressed_map, control->compressed_map + 3));
        } else {
            ASSERT_EQ(2u, clique->size);
            EXPECT_NEAR(0.3, clique->data[0], tol);
            EXPECT_NEAR(0.7, clique->data[1], tol);
            ASSERT_EQ(1u, separator->size);
            EXPECT_NEAR(1.0, separator->data[0], tol);
            EXPECT_EQ((std::vector<uint16_t>{0, 0}), std::vector<uint16_t>(control->compressed_map, control->compressed_map + 2));
        }
        EXPECT_EQ(1, bx_domain_is_compressed(b.domain));
    }
}

void set_uniform_tables(bx_domain_t domain)
{
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        bx_table_t table = bx_node_get_table(node);
        const size_t n = bx_node_get_number_of_states(node);
        for (size_t i = 0; i < bx_table_get_size(table); ++i) bx_table_get_data(table)[i] = bx_number_t(1.0 / n);
    }
}

// The 16-bit maps bound every table but the clique tables to 65535 entries:
// a separator of X, Y and Z (42 states each, 74088 entries) or a node table
// of 75000 entries fails with table_too_large and leaves the domain as it
// was; a clique of 148176 entries is fine.
TEST(Compression, TablesBeyondTheMapsAreRefused)
{
    // p -> X, Y, Z; X, Y -> a; Y, Z -> b; Z, X -> c; with q -> a, b the
    // cliques {p, X, Y, Z} and {q, X, Y, Z} share the separator {X, Y, Z}.
    for (bool with_q : {false, true}) {
        SCOPED_TRACE(with_q ? "large separator" : "large clique only");
        test_domain d;
        bx_node_t p = d.discrete(2), x = d.discrete(42), y = d.discrete(42), z = d.discrete(42);
        bx_node_t a = d.discrete(2), bn = d.discrete(2), c = d.discrete(2);
        for (bx_node_t child : {x, y, z}) ASSERT_EQ(0, bx_node_add_parent(child, p));
        for (auto [child, first, second] : {std::tuple{a, x, y}, std::tuple{bn, y, z}, std::tuple{c, z, x}}) {
            ASSERT_EQ(0, bx_node_add_parent(child, first));
            ASSERT_EQ(0, bx_node_add_parent(child, second));
        }
        if (with_q) {
            bx_node_t q = d.discrete(2);
            ASSERT_EQ(0, bx_node_add_parent(a, q));
            ASSERT_EQ(0, bx_node_add_parent(bn, q));
        }
        set_uniform_tables(d.domain);
        ASSERT_EQ(0, bx_domain_compile(d.domain));
        const double before = space_formula(d.domain);
        if (!with_q) {
            EXPECT_GT(bx_domain_compress(d.domain), 0.0);
            EXPECT_EQ(1, bx_domain_is_compressed(d.domain));
            continue;
        }
        stale_error_code();
        EXPECT_EQ(-1.0, bx_domain_compress(d.domain));
        EXPECT_EQ(bx_error_table_too_large, bx_error_code());
        EXPECT_EQ(0, bx_domain_is_compressed(d.domain));
        EXPECT_EQ(before, space_formula(d.domain));
        ASSERT_EQ(0, bx_node_select_state(x, 3));
        ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_NEAR(0.5, double(bx_node_get_belief(a, 0)), 1e-6);
    }

    test_domain d;
    bx_node_t parent = d.discrete(300), child = d.discrete(250);
    ASSERT_EQ(0, bx_node_add_parent(child, parent));
    set_uniform_tables(d.domain);
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_compress(d.domain));
    EXPECT_EQ(bx_error_table_too_large, bx_error_code());
    EXPECT_EQ(0, bx_domain_is_compressed(d.domain));
}

TEST(Compression, Refusals)
{
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_compress(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1, bx_domain_is_compressed(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // Only chance nodes; no chain blocks; compiled; in equilibrium.
    for (int category : {bx_node_category_decision, bx_node_category_utility, bx_node_category_function}) {
        test_domain d;
        d.discrete(2);
        bx_domain_new_node(d.domain, bx_node_category_t(category),
                           category == bx_node_category_decision ? bx_node_kind_discrete : bx_node_kind_none);
        (void)bx_domain_compile(d.domain);
        stale_error_code();
        EXPECT_EQ(-1.0, bx_domain_compress(d.domain));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    test_domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_compress(d.domain));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    set_uniform_tables(d.domain);
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    EXPECT_EQ(0, bx_domain_is_compressed(d.domain));
    // A column of zeros fails the reset, which leaves no equilibrium.
    std::fill_n(bx_table_get_data(bx_node_get_table(b)), 2, bx_number_t(0));
    ASSERT_EQ(0, bx_node_touch_table(b));
    EXPECT_EQ(bx_error_invalid_probability_potential,
              bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_compress(d.domain));
    EXPECT_EQ(bx_error_no_equilibrium, bx_error_code());
    set_uniform_tables(d.domain);
    ASSERT_EQ(0, bx_node_touch_table(b));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));

    // Every allocation may fail: no_memory, and the domain is as it was.
    const double before = space_formula(d.domain);
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const double ratio = bx_domain_compress(d.domain);
        bx::detail::fail_allocation_after(-1);
        if (ratio >= 0) break;
        ASSERT_EQ(bx_error_no_memory, bx_error_code()) << n;
        ASSERT_EQ(0, bx_domain_is_compressed(d.domain));
        ASSERT_EQ(before, space_formula(d.domain));
    }
    EXPECT_EQ(1, bx_domain_is_compressed(d.domain));
    ASSERT_EQ(0, bx_node_select_state(a, 1));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.5, double(bx_node_get_belief(b, 1)), 1e-6);

    // Uncompiling undoes compression.
    ASSERT_EQ(0, bx_domain_uncompile(d.domain));
    EXPECT_EQ(0, bx_domain_is_compressed(d.domain));
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    EXPECT_EQ(0, bx_domain_is_compressed(d.domain));
}

// A node table reordered in a compressed domain goes through a control made
// for the call, which maps the full tables as in any domain.
TEST(Compression, NodeTablesKeepTheirOperations)
{
    test_domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3), c = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(c, a));
    ASSERT_EQ(0, bx_node_add_parent(c, b));
    set_uniform_tables(d.domain);
    bx_number_t* data = bx_table_get_data(bx_node_get_table(c));
    for (size_t i = 0; i < 12; ++i) data[i] = bx_number_t(i % 2 ? 0.25 : 0.75);
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    ASSERT_GT(bx_domain_compress(d.domain), 0.0);
    bx_node_t* current = bx_table_get_nodes(bx_node_get_table(c));
    bx_node_t order[] = {current[1], current[0], c, nullptr};
    ASSERT_EQ(0, bx_table_reorder_nodes(bx_node_get_table(c), order));
    EXPECT_EQ(0, bx_domain_is_compressed(d.domain));  // the reorder uncompiled the domain
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    EXPECT_NEAR(0.75, double(bx_node_get_belief(c, 0)), 1e-6);
}

// ---------------------------------------------------------------------------
// Approximation

// One clique over A (4 states): with epsilon 0.01 the entries (0.004, 0.003,
// 0.002, 0.991) lose their three small ones (threshold 0.005, mass 0.009)
// and the factor is 0.991; (0.004, 0.004, 0.004, 0.988) keep everything
// (0.012 under 0.005, nothing under 0.0025).
TEST(Approximation, WorkedFactors)
{
    struct example {
        std::vector<double> entries;
        double factor;
        std::vector<double> beliefs;
    };
    const example examples[] = {{{0.004, 0.003, 0.002, 0.991}, 0.991, {0, 0, 0, 1}},
                                {{0.004, 0.004, 0.004, 0.988}, 1.0, {0.004, 0.004, 0.004, 0.988}}};
    for (const example& e : examples) {
        test_domain d;
        bx_node_t a = d.discrete(4);
        for (size_t i = 0; i < 4; ++i) bx_table_get_data(bx_node_get_table(a))[i] = bx_number_t(e.entries[i]);
        ASSERT_EQ(0, bx_domain_compile(d.domain));
        EXPECT_EQ(1.0, bx_domain_get_approximation_constant(d.domain));
        EXPECT_NEAR(e.factor, bx_domain_approximate(d.domain, 0.01), 1e-6);
        EXPECT_EQ(bx_error_none, bx_error_code());
        EXPECT_NEAR(e.factor, bx_domain_get_approximation_constant(d.domain), 1e-6);
        for (size_t s = 0; s < 4; ++s) EXPECT_NEAR(e.beliefs[s], double(bx_node_get_belief(a, s)), 1e-6);

        // Compression reclaims the zeroed entries; its resets keep them out
        // and set the factor to the kept mass again.
        ASSERT_GT(bx_domain_compress(d.domain), 0.0);
        EXPECT_EQ(e.factor < 1 ? 1u : 4u, d.domain->cliques->probability_table->size);
        ASSERT_EQ(0, bx_node_touch_table(a));
        ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_NEAR(e.factor, bx_domain_get_approximation_constant(d.domain), 1e-6);
        for (size_t s = 0; s < 4; ++s) EXPECT_NEAR(e.beliefs[s], double(bx_node_get_belief(a, s)), 1e-6);
    }
}

// Two trees: the constant is the product of their factors; a reset of a
// domain that is not compressed starts exact again.
TEST(Approximation, FactorsPerTreeAndResets)
{
    test_domain d;
    bx_node_t a = d.discrete(4), b = d.discrete(2);
    const double entries[4] = {0.004, 0.003, 0.002, 0.991};
    for (size_t i = 0; i < 4; ++i) bx_table_get_data(bx_node_get_table(a))[i] = bx_number_t(entries[i]);
    bx_table_get_data(bx_node_get_table(b))[0] = bx_number_t(0.008);
    bx_table_get_data(bx_node_get_table(b))[1] = bx_number_t(0.992);
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    EXPECT_NEAR(0.991 * 0.992, bx_domain_approximate(d.domain, 0.02), 1e-6);
    EXPECT_NEAR(0.991 * 0.992, bx_domain_get_approximation_constant(d.domain), 1e-6);
    ASSERT_EQ(0, bx_node_touch_table(a));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.992, bx_domain_get_approximation_constant(d.domain), 1e-6);
    EXPECT_NEAR(0.004, double(bx_node_get_belief(a, 0)), 1e-6);
}

// A reset clears the approximated clique tables, so it leaves no factor of
// the approximation behind, also when it fails on a table it cannot take.
TEST(Approximation, AFailedResetLeavesNoFactor)
{
    for (const double bad : {-0.5, std::numeric_limits<double>::infinity()}) {
        test_domain d;
        bx_node_t a = d.discrete(4);
        const double entries[4] = {0.004, 0.003, 0.002, 0.991};
        for (size_t i = 0; i < 4; ++i) bx_table_get_data(bx_node_get_table(a))[i] = bx_number_t(entries[i]);
        ASSERT_EQ(0, bx_domain_compile(d.domain));
        EXPECT_NEAR(0.991, bx_domain_approximate(d.domain, 0.02), 1e-6);
        bx_table_get_data(bx_node_get_table(a))[0] = bx_number_t(bad);
        ASSERT_EQ(0, bx_node_touch_table(a));
        EXPECT_NE(0, bx_domain_reset_inference_engine(d.domain)) << bad;
        EXPECT_EQ(1.0, bx_domain_get_approximation_constant(d.domain)) << bad;
    }
}

// An epsilon above 1 zeroes every clique entry, so the propagation that
// follows fails. The call reports that failure, and no tree keeps claiming an
// equilibrium of zeroed tables: every tree holds the exact prior, the
// evidence waits to be propagated again, and the next propagation gives the
// exact posteriors. Checked in a plain domain, one with saved potentials and
// a compressed one, each with a second tree behind the one that fails.
TEST(Approximation, FailedPropagationLeavesExactTrees)
{
    enum class variant { plain, saved, compressed };
    bf_network_options options;
    options.min_nodes = 3;
    options.max_nodes = 8;
    options.zero_probability = 0.2;
    for_random_networks(20261213, 12, options, [&](bf_network& net, bf_random& random, int round) {
        const variant v = static_cast<variant>(round % 3);
        SCOPED_TRACE("variant " + std::to_string(round % 3));
        net.states.push_back(2);  // an isolated node: a tree after the first
        net.parents.push_back({});
        net.tables.push_back({0.3, 0.7});
        built_network b;
        build(b, net);
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        if (v == variant::saved) {
            ASSERT_EQ(0, bx_domain_save_to_memory(b.domain));
        } else if (v == variant::compressed) {
            ASSERT_GT(bx_domain_compress(b.domain), 0.0);
        }
        const bf_evidence evidence = bf_possible_evidence(random, b.net, 1e-9);
        ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
        ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        const bool any_evidence =
            std::any_of(evidence.begin(), evidence.end(), [](const auto& e) { return !e.empty(); });

        stale_error_code();
        EXPECT_EQ(-1.0, bx_domain_approximate(b.domain, 2.0));
        EXPECT_EQ(bx_error_inconsistency_or_underflow, bx_error_code());
        for (bx_junction_tree_t tree = b.domain->junction_trees; tree; tree = tree->next)
            EXPECT_EQ(bx_equilibrium_sum, tree->equilibrium);
        EXPECT_EQ(any_evidence ? 1 : 0, bx_domain_evidence_to_propagate(b.domain));
        EXPECT_NEAR(1.0, bx_domain_get_approximation_constant(b.domain), 10 * kBeliefTolerance);
        expect_beliefs(b, bf_posterior_marginals(b.net, bf_evidence(b.nodes.size())), "prior after the failure");

        expect_posteriors(b, evidence, "propagated after the failure");
        EXPECT_EQ(v == variant::compressed ? 1 : 0, bx_domain_is_compressed(b.domain));
    });
}

// An epsilon below 1 leaves mass in every clique, yet two cliques can keep
// disjoint parts of their separator. X (0.5, 0.5) with children Y and Z:
// clique XY (0.5, 0, 0.25, 0.25) keeps only x0 and clique XZ (0.25, 0.25,
// 0.5, 0) keeps only x1 at epsilon 0.9 (threshold 0.45, mass 0.5), so their
// product is zero. The failure resets the tree to the exact prior, and
// selecting y1 then gives x1 and z0 for certain.
TEST(Approximation, CliquesKeepingDisjointMassFail)
{
    test_domain d;
    bx_node_t x = d.discrete(2), y = d.discrete(2), z = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(y, x));
    ASSERT_EQ(0, bx_node_add_parent(z, x));
    const std::pair<bx_node_t, std::vector<double>> tables[] = {
        {x, {0.5, 0.5}}, {y, {1, 0, 0.5, 0.5}}, {z, {0.5, 0.5, 1, 0}}};
    for (const auto& [node, entries] : tables)
        for (size_t i = 0; i < entries.size(); ++i)
            bx_table_get_data(bx_node_get_table(node))[i] = bx_number_t(entries[i]);
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_approximate(d.domain, 0.9));
    EXPECT_EQ(bx_error_inconsistency_or_underflow, bx_error_code());
    EXPECT_EQ(1.0, bx_domain_get_approximation_constant(d.domain));
    EXPECT_NEAR(0.5, double(bx_node_get_belief(x, 0)), 1e-6);
    EXPECT_NEAR(0.75, double(bx_node_get_belief(y, 0)), 1e-6);
    EXPECT_NEAR(0.75, double(bx_node_get_belief(z, 0)), 1e-6);
    ASSERT_EQ(0, bx_node_select_state(y, 1));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.0, double(bx_node_get_belief(x, 0)), 1e-6);
    EXPECT_NEAR(1.0, double(bx_node_get_belief(z, 0)), 1e-6);
    EXPECT_NEAR(0.25, bx_domain_get_normalization_constant(d.domain), 1e-6);  // P(y1)
}

TEST(Approximation, Refusals)
{
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_approximate(nullptr, 0.1));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_get_approximation_constant(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    test_domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    set_uniform_tables(d.domain);
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_approximate(d.domain, 0.1));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_get_approximation_constant(d.domain));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    for (double epsilon : {0.0, -0.1, std::numeric_limits<double>::quiet_NaN()}) {
        stale_error_code();
        EXPECT_EQ(-1.0, bx_domain_approximate(d.domain, epsilon));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_approximate(d.domain, 0.1));  // evidence to propagate
    EXPECT_EQ(bx_error_usage, bx_error_code());
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_approximate(d.domain, 0.1));  // not in sum equilibrium
    EXPECT_EQ(bx_error_usage, bx_error_code());
    bx_domain_new_node(d.domain, bx_node_category_utility, bx_node_kind_none);
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_approximate(d.domain, 0.1));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

// ---------------------------------------------------------------------------
// Saved potentials

// A reset of a tree whose tables did not change copies the saved tables
// back: a node table changed behind the engine's back (not touched) is not
// seen, while a touched one is, and refreshes the saved copy.
TEST(SavedPotentials, ResetsCopyTheSavedTablesBack)
{
    test_domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    set_uniform_tables(d.domain);
    bx_number_t* table = bx_table_get_data(bx_node_get_table(a));
    table[0] = bx_number_t(0.2);
    table[1] = bx_number_t(0.8);
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    EXPECT_EQ(0, bx_domain_reclaim_memory_tables(d.domain));  // none to free
    ASSERT_EQ(0, bx_domain_save_to_memory(d.domain));

    table[0] = bx_number_t(0.6);  // not touched
    table[1] = bx_number_t(0.4);
    ASSERT_EQ(0, bx_node_select_state(b, 0));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_domain_retract_findings(d.domain));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));  // a reset
    EXPECT_NEAR(0.2, double(bx_node_get_belief(a, 0)), 1e-6);

    ASSERT_EQ(0, bx_node_touch_table(a));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.6, double(bx_node_get_belief(a, 0)), 1e-6);
    table[0] = bx_number_t(0.9);  // not touched again: the refreshed copy holds 0.6
    table[1] = bx_number_t(0.1);
    ASSERT_EQ(0, bx_domain_reset_inference_engine(d.domain));
    ASSERT_EQ(0, bx_node_select_state(b, 1));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_domain_retract_findings(d.domain));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.6, double(bx_node_get_belief(a, 0)), 1e-6);

    // Reclaiming frees them: the next reset reads the node tables.
    ASSERT_EQ(0, bx_domain_reclaim_memory_tables(d.domain));
    EXPECT_EQ(nullptr, d.domain->saved_potentials[0]);
    ASSERT_EQ(0, bx_node_select_state(b, 1));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_domain_retract_findings(d.domain));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.9, double(bx_node_get_belief(a, 0)), 1e-6);
}

// In a forest, each tree's reset copies back (and refreshes) its own part of
// the saved potentials and no other tree's: the tables of three
// trees are changed behind the engine's back or touched, and every tree,
// propagated with evidence and then without, shows the prior its saved copy
// holds. Expected values by hand: a = (0.2, 0.8), b | a = (0.9, 0.1) and
// (0.4, 0.6), so P(a = 0 | b = 1) = 0.02 / 0.5; c = (0.3, 0.7); d = (0.1,
// 0.9) once touched, e | d = (0.6, 0.4) and (0.2, 0.8), so P(e = 0) = 0.24
// and P(d = 0 | e = 0) = 0.06 / 0.24.
TEST(SavedPotentials, EveryTreeOfAForestKeepsItsOwnCopy)
{
    test_domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(2), c = d.discrete(2), dd = d.discrete(2), e = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_node_add_parent(e, dd));
    auto set = [](bx_node_t node, std::initializer_list<double> values) {
        bx_number_t* data = bx_table_get_data(bx_node_get_table(node));
        for (double v : values) *data++ = bx_number_t(v);
    };
    set(a, {0.2, 0.8});
    set(b, {0.9, 0.1, 0.4, 0.6});
    set(c, {0.3, 0.7});
    set(dd, {0.5, 0.5});
    set(e, {0.6, 0.4, 0.2, 0.8});
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    ASSERT_EQ(3u, size_t(d.domain->junction_tree_count));
    ASSERT_EQ(0, bx_domain_save_to_memory(d.domain));
    auto propagate = [&] {
        return bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal);
    };

    set(c, {0.9, 0.1});  // not touched: c's tree keeps the saved (0.3, 0.7)
    set(dd, {0.1, 0.9});
    ASSERT_EQ(0, bx_node_touch_table(dd));  // d's tree refreshes its copy
    ASSERT_EQ(0, bx_node_select_state(b, 1));
    ASSERT_EQ(0, bx_node_select_state(c, 1));
    ASSERT_EQ(0, propagate());
    EXPECT_NEAR(0.04, double(bx_node_get_belief(a, 0)), 1e-6);
    EXPECT_NEAR(0.1, double(bx_node_get_belief(dd, 0)), 1e-6);
    EXPECT_NEAR(0.24, double(bx_node_get_belief(e, 0)), 1e-6);

    ASSERT_EQ(0, bx_domain_retract_findings(d.domain));
    ASSERT_EQ(0, bx_node_select_state(e, 0));
    ASSERT_EQ(0, propagate());  // a's and c's trees reset from their copies
    EXPECT_NEAR(0.2, double(bx_node_get_belief(a, 0)), 1e-6);
    EXPECT_NEAR(0.5, double(bx_node_get_belief(b, 0)), 1e-6);
    EXPECT_NEAR(0.3, double(bx_node_get_belief(c, 0)), 1e-6);
    EXPECT_NEAR(0.25, double(bx_node_get_belief(dd, 0)), 1e-6);

    set(dd, {0.7, 0.3});  // not touched: d's tree keeps the refreshed (0.1, 0.9)
    ASSERT_EQ(0, bx_domain_retract_findings(d.domain));
    ASSERT_EQ(0, propagate());
    EXPECT_NEAR(0.1, double(bx_node_get_belief(dd, 0)), 1e-6);
    EXPECT_NEAR(0.24, double(bx_node_get_belief(e, 0)), 1e-6);
    EXPECT_NEAR(0.2, double(bx_node_get_belief(a, 0)), 1e-6);
    EXPECT_NEAR(0.3, double(bx_node_get_belief(c, 0)), 1e-6);
    EXPECT_NEAR(1.0, bx_domain_get_normalization_constant(d.domain), 1e-6);
}

// Utility nodes hold their expected utilities outside the tables: a reset
// that copies the saved tables back must give the prior ones again, not
// those of the last evidence.
TEST(SavedPotentials, ResetsGiveThePriorExpectedUtilities)
{
    test_domain d;
    bx_node_t a = d.discrete(2);
    bx_node_t u = bx_domain_new_node(d.domain, bx_node_category_utility, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(u, a));
    bx_number_t* probabilities = bx_table_get_data(bx_node_get_table(a));
    probabilities[0] = bx_number_t(0.25);
    probabilities[1] = bx_number_t(0.75);
    bx_number_t* utilities = bx_table_get_data(bx_node_get_table(u));
    utilities[0] = bx_number_t(6);
    utilities[1] = bx_number_t(2);
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    ASSERT_EQ(0, bx_domain_save_to_memory(d.domain));
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(6.0, double(bx_node_get_expected_utility(u, 0)), 1e-6);
    ASSERT_EQ(0, bx_domain_reset_inference_engine(d.domain));
    EXPECT_NEAR(3.0, double(bx_node_get_expected_utility(u, 0)), 1e-6);
    EXPECT_NEAR(3.0, double(bx_domain_get_expected_utility(d.domain)), 1e-6);
    EXPECT_NEAR(6.0, double(bx_node_get_expected_utility(a, 0)), 1e-6);
}

TEST(SavedPotentials, Refusals)
{
    EXPECT_EQ(bx_error_usage, bx_domain_save_to_memory(nullptr));
    EXPECT_EQ(bx_error_usage, bx_domain_reclaim_memory_tables(nullptr));
    test_domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    set_uniform_tables(d.domain);
    EXPECT_EQ(bx_error_not_compiled, bx_domain_save_to_memory(d.domain));
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_usage, bx_domain_save_to_memory(d.domain));  // evidence propagated
    ASSERT_EQ(0, bx_domain_initialize(d.domain));
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_usage, bx_domain_save_to_memory(d.domain));  // max equilibrium
    ASSERT_EQ(0, bx_domain_propagate(d.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_save_to_memory(d.domain);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ASSERT_EQ(bx_error_no_memory, status);
        for (void* saved : d.domain->saved_potentials) ASSERT_EQ(nullptr, saved);
    }
    EXPECT_NE(nullptr, d.domain->saved_potentials[0]);
    // Compression drops them (their layout changes).
    ASSERT_GT(bx_domain_compress(d.domain), 0.0);
    EXPECT_EQ(nullptr, d.domain->saved_potentials[0]);

    test_domain with_decision;
    with_decision.discrete(2);
    bx_domain_new_node(with_decision.domain, bx_node_category_decision, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_domain_compile(with_decision.domain));
    EXPECT_EQ(bx_error_usage, bx_domain_save_to_memory(with_decision.domain));
}

}  // namespace
