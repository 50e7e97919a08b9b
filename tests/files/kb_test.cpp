// tests/files/kb_test.cpp: KB files. The size encoding and the password
// bytes; domains saved in every state (built, triangulated, compiled) and
// loaded back give the same NET text, the same forest and the same beliefs,
// and save again to the same bytes; compressed domains, which load compiled
// and propagate to the oracles' beliefs; the standard networks; passwords,
// versions, truncated and damaged files, and what saving refuses or keeps.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bif_to_net.h"
#include "files/files.h"
#include "inference/forest/forest.h"
#include "support/built_network.h"
#include "support/chain_blocks.h"
#include "support/gaussian_oracle.h"
#include "support/kb_files.h"
#include "support/net_text.h"
#include "support/parse_messages.h"
#include "support/random_networks.h"
#include "support/standard_networks.h"
#include "support/test_classes.h"
#include "support/test_domain.h"
#include "support/tolerances.h"
#include "support/refusal.h"
#include "support/scratch_directory.h"
#include "support/seeded_networks.h"

namespace {

using bx::test::bf_random;
using bx::test::domain_ptr;
using bx::test::expect_same_results;
using bx::test::net_text;
using bx::test::propagate;
using bx::test::temporary_file;
using bx::test::bytes;
using bx::test::forest_shape;
using bx::test::kb_file;
using bx::test::load;
using bx::test::read_gz;
using bx::test::shape_of;
using bx::test::write_gz;

// Saves the domain (with the password), loads it back and checks what a
// load must restore: the NET text, the forest, and the bytes of a second
// save. The copy, or NULL.
domain_ptr kb_round_trip(bx_domain_t domain, const char* password = nullptr)
{
    kb_file file, again;
    EXPECT_EQ(0, bx_domain_save_as_kb(domain, file.path.c_str(), password)) << bx_error_name(bx_error_code());
    EXPECT_STREQ(file.path.c_str(), bx_domain_get_file_name(domain));
    domain_ptr copy = load(file.path, password);
    EXPECT_TRUE(copy) << bx_error_name(bx_error_code());
    if (!copy) return copy;
    // Saved again before anything names its nodes, the copy gives the same bytes.
    EXPECT_EQ(0, bx_domain_save_as_kb(copy.get(), again.path.c_str(), password));
    const bytes first = read_gz(file.path), second = read_gz(again.path);
    EXPECT_TRUE(first == second) << "first difference at byte "
                                 << std::mismatch(first.begin(), first.end(), second.begin(), second.end()).first - first.begin()
                                 << " of " << first.size();
    EXPECT_EQ(net_text(domain), net_text(copy.get()));
    EXPECT_EQ(bx_domain_is_triangulated(domain), bx_domain_is_triangulated(copy.get()));
    EXPECT_EQ(0, bx_domain_is_compiled(copy.get()));
    EXPECT_TRUE(shape_of(domain) == shape_of(copy.get()));
    return copy;
}

// Evidence of every form on some discrete and continuous chance nodes: a
// selected state, one likelihood, several findings.
void enter_random_evidence(bf_random& random, bx_domain_t domain)
{
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        if (bx_node_get_category(node) != bx_node_category_chance || random.below(3) != 0) continue;
        if (bx_node_get_kind(node) == bx_node_kind_continuous) {
            EXPECT_EQ(0, bx_node_enter_value(node, random.uniform()));
            continue;
        }
        const size_t states = bx_node_get_number_of_states(node);
        switch (random.below(3)) {
        case 0: EXPECT_EQ(0, bx_node_select_state(node, random.below(states))); break;
        case 1: EXPECT_EQ(0, bx_node_enter_finding(node, random.below(states), bx_number_t(0.25))); break;
        default:
            for (size_t s = 0; s < states; ++s) {
                EXPECT_EQ(0, bx_node_enter_finding(node, s, bx_number_t(random.uniform())));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Primitives

TEST(KbFormat, SizesTakeOneTwoOrFiveBytes)
{
    struct {
        uint32_t value;
        bytes expected;
    } const cases[] = {{0, {0}},
                       {127, {127}},
                       {128, {128, 0}},
                       {383, {128, 255}},
                       {384, {129, 0}},
                       {32383, {253, 255}},
                       {32384, {255, 0x80, 0x7e, 0, 0}},
                       {UINT32_MAX, {255, 255, 255, 255, 255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char encoded[5];
        const size_t length = _bx_kb_encode_size(c.value, encoded);
        EXPECT_TRUE(bytes(encoded, encoded + length) == c.expected);
    }
}

// At every position of a password of any length, the 256 bytes give 256
// different stored bytes: two passwords of one length never match.
TEST(KbFormat, PasswordBytesMapOneToOne)
{
    for (size_t length : {1, 2, 7, 40}) {
        std::vector<bytes> stored(256, bytes(length));
        for (unsigned c = 0; c < 256; ++c) {
            const bytes password(length, static_cast<unsigned char>(c));
            _bx_kb_scramble_password(password.data(), length, stored[c].data());
        }
        for (size_t i = 0; i < length; ++i) {
            std::vector<bool> seen(256, false);
            for (unsigned c = 0; c < 256; ++c) {
                EXPECT_FALSE(seen[stored[c][i]]) << "length " << length << " position " << i;
                seen[stored[c][i]] = true;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Round trips

// Random networks of every category and kind, with evidence, saved built,
// triangulated and compiled (every third with a password): each loads back
// to the same text and forest, compiles to the same results, and saves
// again to the same bytes.
TEST(KbRoundTrip, RandomNetworksOfEveryKindInEveryState)
{
    bf_random random(2404);
    for (int round = 0; round < 36; ++round) {
        SCOPED_TRACE(round);
        domain_ptr domain(bx_new_domain());
        bool changed_models = false;
        bx::test::random_network_of_every_kind(random, domain.get(), round % 2 == 1, &changed_models);
        ASSERT_EQ(0, bx_domain_set_node_size(domain.get(), -int(random.below(100)), 40));
        enter_random_evidence(random, domain.get());
        const int state = round % 3;  // built, triangulated, compiled
        if (state == 1) {
            ASSERT_EQ(0, bx_domain_triangulate(domain.get(), bx_triangulation_method_best_greedy));
        } else if (state == 2 && bx_domain_compile(domain.get()) != 0) {
            continue;  // models that cannot make their tables, impossible evidence
        }
        const char* password = round % 4 == 0 ? "s3cret" : nullptr;
        domain_ptr copy = kb_round_trip(domain.get(), password);
        ASSERT_TRUE(copy);
        if (!changed_models) expect_same_results(propagate(domain.get()), propagate(copy.get()));
    }
}

// Random discrete networks with chain-graph blocks, subtypes, models and
// learning tables, triangulated and saved: the blocks come back in order
// with their forest records.
TEST(KbRoundTrip, ChainGraphBlocksKeepTheirOrderAndForest)
{
    bx::test::bf_network_options options;
    options.min_nodes = 3;
    options.max_nodes = 9;
    bx::test::for_random_networks(777, 16, options, [&](const bx::test::bf_network& net, bf_random& random, int round) {
        std::vector<bx_node_t> nodes;
        domain_ptr domain(bx::test::bf_build_domain(net, nodes));
        ASSERT_TRUE(domain);
        bx::test::add_chain_blocks(random, domain.get(), nodes, /*attempts=*/6);
        bx::test::decorate_discrete_nodes(random, nodes);
        if (round % 2) {
            ASSERT_EQ(0, bx_domain_triangulate(domain.get(), bx_triangulation_method_clique_size));
        }
        domain_ptr copy = kb_round_trip(domain.get());
        ASSERT_TRUE(copy);
        expect_same_results(propagate(domain.get()), propagate(copy.get()));
    });
}

// Every standard network saves and loads to the same text; those that
// compile here are saved triangulated and give the same beliefs.
TEST(KbRoundTrip, StandardNetworks)
{
    const std::vector<std::string> names = bx::test::found_standard_networks();
    if (names.empty()) GTEST_SKIP() << bx::test::no_networks_reason();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const bif::network net = bif::read_file(bx::test::networks_directory() + "/" + name + ".bif");
        domain_ptr domain(bx_net_parse_domain_from_string(bif::to_net(net).c_str(), nullptr, nullptr));
        ASSERT_TRUE(domain);
        const bool compiled = bx::test::compiled_here.count(name) != 0;
        if (compiled) {
            ASSERT_EQ(0, bx_domain_triangulate(domain.get(), bx_triangulation_method_best_greedy));
        }
        domain_ptr copy = kb_round_trip(domain.get());
        ASSERT_TRUE(copy);
        if (compiled) expect_same_results(propagate(domain.get()), propagate(copy.get()));
    }
}

// A domain without function nodes is version 14, with one version 15.
TEST(KbRoundTrip, FunctionNodesMakeVersion15)
{
    bx::test::test_domain d;
    d.discrete(2);
    kb_file file;
    ASSERT_EQ(0, bx_domain_save_as_kb(d.domain, file.path.c_str(), nullptr));
    EXPECT_EQ(14, read_gz(file.path).at(2));
    ASSERT_NE(nullptr, bx_domain_new_node(d.domain, bx_node_category_function, bx_node_kind_discrete));
    ASSERT_EQ(0, bx_domain_save_as_kb(d.domain, file.path.c_str(), nullptr));
    EXPECT_EQ(15, read_gz(file.path).at(2));
    domain_ptr copy = load(file.path);
    ASSERT_TRUE(copy);
    EXPECT_EQ(net_text(d.domain), net_text(copy.get()));
}

// ---------------------------------------------------------------------------
// Compressed domains

// The nodes of a loaded domain in the order of the original's nodes (a load
// keeps serial numbers).
std::vector<bx_node_t> same_nodes(bx_domain_t copy, const std::vector<bx_node_t>& originals)
{
    std::vector<bx_node_t> by_serial(copy->node_count + 1, nullptr), nodes;
    for (bx_node_t node = copy->first_node; node; node = node->next) by_serial[node->serial_number] = node;
    for (bx_node_t original : originals) nodes.push_back(by_serial.at(original->serial_number));
    return nodes;
}

// Saves a compressed domain and loads it: the copy is compiled and
// compressed with the same stored entry counts and 16-bit maps, its trees
// wait for a first reset (no equilibrium, tables to propagate), it has the
// same text and forest, and it saves again to the same bytes. The copy, or
// NULL.
domain_ptr compressed_round_trip(bx_domain_t domain, const char* password)
{
    kb_file file, again;
    EXPECT_EQ(0, bx_domain_save_as_kb(domain, file.path.c_str(), password)) << bx_error_name(bx_error_code());
    domain_ptr copy = load(file.path, password);
    EXPECT_TRUE(copy) << bx_error_name(bx_error_code());
    if (!copy) return copy;
    EXPECT_EQ(1, bx_domain_is_compiled(copy.get()));
    EXPECT_EQ(1, bx_domain_is_compressed(copy.get()));
    EXPECT_EQ(1, bx_domain_tables_to_propagate(copy.get()));
    for (bx_junction_tree_t tree = bx_domain_get_first_junction_tree(copy.get()); tree; tree = bx_jt_get_next(tree)) {
        EXPECT_EQ(0, bx_jt_equilibrium_is(tree, bx_equilibrium_sum));
        EXPECT_EQ(0, bx_jt_equilibrium_is(tree, bx_equilibrium_max));
    }
    std::vector<const _bx_table_structure*> tables(domain->table_count + 1);
    for (const _bx_table_structure* table = domain->tables; table; table = table->next) tables[table->id] = table;
    for (const _bx_table_structure* table = copy->tables; table; table = table->next) {
        EXPECT_EQ(tables.at(table->id)->size, table->size) << "table " << table->id;
        EXPECT_NE(nullptr, table->data) << "table " << table->id;
    }
    std::vector<const _bx_control_structure*> controls(domain->control_count + 1);
    for (const _bx_control_structure* control = domain->controls; control; control = control->next)
        controls[control->id] = control;
    for (const _bx_control_structure* control = copy->controls; control; control = control->next) {
        const _bx_control_structure* original = controls.at(control->id);
        const size_t n = original->big_probability->size;
        EXPECT_EQ(nullptr, control->discrete_map);
        EXPECT_TRUE(control->compressed_map &&
                    std::equal(control->compressed_map, control->compressed_map + n, original->compressed_map))
            << "control " << control->id;
    }
    EXPECT_EQ(0, bx_domain_save_as_kb(copy.get(), again.path.c_str(), password));
    EXPECT_TRUE(read_gz(file.path) == read_gz(again.path));
    EXPECT_EQ(net_text(domain), net_text(copy.get()));
    EXPECT_TRUE(shape_of(domain) == shape_of(copy.get()));
    return copy;
}

// Discrete networks with many zeros, compressed in the prior or after
// evidence (every other with a password): the loaded copy propagates its
// stored evidence and then new evidence to the beliefs and constants of
// brute-force enumeration.
TEST(KbCompressed, DiscreteNetworksPropagateToBruteForce)
{
    bx::test::bf_network_options options;
    options.min_nodes = 3;
    options.max_nodes = 11;
    options.zero_probability = 0.4;
    int compared = 0;
    bx::test::for_random_networks(2424, 24, options, [&](const bx::test::bf_network& network, bf_random& random, int round) {
        bx::test::built_network b;
        bx::test::build(b, network);
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        bx::test::bf_evidence stored(b.net.states.size());
        if (round % 3 == 2) {
            stored = bx::test::bf_possible_evidence(random, b.net, 1e-6);
            ASSERT_EQ(0, bx::test::bf_enter_evidence(stored, b.nodes));
            ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        }
        ASSERT_GT(bx_domain_compress(b.domain), 0.0) << bx_error_name(bx_error_code());
        domain_ptr copy = compressed_round_trip(b.domain, round % 2 ? "pw" : nullptr);
        ASSERT_TRUE(copy);
        bx::test::built_network loaded;
        loaded.net = b.net;
        loaded.nodes = same_nodes(copy.get(), b.nodes);
        loaded.domain = copy.release();
        // The stored evidence comes back entered and not yet propagated.
        int entered = 0;
        for (bx_node_t node : loaded.nodes) entered = entered || bx_node_evidence_is_entered(node) == 1;
        EXPECT_EQ(entered, bx_domain_evidence_to_propagate(loaded.domain));
        const double pe = bx::test::bf_probability_of_evidence(b.net, stored);
        ASSERT_EQ(0, bx_domain_propagate(loaded.domain, bx_equilibrium_sum, bx_evidence_mode_normal))
            << bx_error_name(bx_error_code());
        bx::test::expect_beliefs(loaded, bx::test::bf_posterior_marginals(b.net, stored), "stored evidence");
        // A domain compressed after evidence keeps only the entries that the
        // evidence allows: the first reset scales them to 1 and keeps the
        // probability of that support as the approximation constant.
        const double kept = bx_domain_get_approximation_constant(loaded.domain);
        bx::test::expect_constant(pe, bx_domain_get_normalization_constant(loaded.domain) * kept, "stored evidence");
        // More evidence on top of the stored evidence, where it keeps a
        // probability.
        bx::test::bf_evidence more = bx::test::bf_possible_evidence(random, b.net, 1e-6);
        for (size_t i = 0; i < more.size(); ++i)
            if (!stored[i].empty()) more[i] = stored[i];
        if (!(bx::test::bf_probability_of_evidence(b.net, more) > 1e-9)) return;
        ASSERT_EQ(0, bx::test::bf_enter_evidence(more, loaded.nodes));
        ASSERT_EQ(0, bx_domain_propagate(loaded.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        bx::test::expect_beliefs(loaded, bx::test::bf_posterior_marginals(b.net, more), "more evidence");
        bx::test::expect_constant(bx::test::bf_probability_of_evidence(b.net, more),
                                  bx_domain_get_normalization_constant(loaded.domain) * kept, "more evidence");
        // Uncompilation undoes the compression; compiled again, the domain
        // is exact over every configuration.
        ASSERT_EQ(0, bx_domain_uncompile(loaded.domain));
        EXPECT_EQ(0, bx_domain_is_compressed(loaded.domain));
        ASSERT_EQ(0, bx_domain_compile(loaded.domain));
        bx::test::expect_beliefs(loaded, bx::test::bf_posterior_marginals(b.net, more), "compiled again");
        bx::test::expect_constant(bx::test::bf_probability_of_evidence(b.net, more),
                                  bx_domain_get_normalization_constant(loaded.domain), "compiled again");
        ++compared;
    });
    EXPECT_GT(compared, 10);
}

// CG networks compressed in the prior: the loaded copy gives the Gaussian
// oracle's beliefs, means and variances, before and after evidence.
TEST(KbCompressed, CgNetworksPropagateToTheGaussianOracle)
{
    constexpr double tolerance = bx::test::kCgTolerance;
    bx::test::cg_network_options options;
    options.max_discrete = 4;
    options.max_continuous = 4;
    options.zero_probability = 0.3;
    bx::test::for_random_networks(2425, 12, options, [&](const bx::test::cg_network& net, bf_random& random, int round) {
        std::vector<bx_node_t> nodes;
        domain_ptr domain(bx::test::cg_build_domain(net, nodes));
        ASSERT_TRUE(domain);
        ASSERT_EQ(0, bx_domain_compile(domain.get()));
        ASSERT_GT(bx_domain_compress(domain.get()), 0.0) << bx_error_name(bx_error_code());
        domain_ptr copy = compressed_round_trip(domain.get(), round % 2 ? "pw" : nullptr);
        ASSERT_TRUE(copy);
        const std::vector<bx_node_t> loaded = same_nodes(copy.get(), nodes);
        bx::test::cg_evidence evidence;
        for (const char* what : {"prior", "evidence"}) {
            SCOPED_TRACE(what);
            const bx::test::cg_posterior expected = bx::test::cg_oracle_posterior(net, evidence);
            if (!(expected.density > 1e-12)) break;
            ASSERT_EQ(0, bx_domain_propagate(copy.get(), bx_equilibrium_sum, bx_evidence_mode_normal))
                << bx_error_name(bx_error_code());
            for (size_t i = 0; i < loaded.size(); ++i) {
                if (!net.nodes[i].continuous) {
                    for (size_t s = 0; s < expected.beliefs[i].size(); ++s) {
                        EXPECT_NEAR(expected.beliefs[i][s], double(bx_node_get_belief(loaded[i], s)), tolerance)
                            << "node " << i << " state " << s;
                    }
                    continue;
                }
                const double scale = 1.0 + std::fabs(expected.means[i]) + std::sqrt(expected.variances[i]);
                EXPECT_NEAR(expected.means[i], bx_node_get_mean(loaded[i]), tolerance * scale) << "node " << i;
                EXPECT_NEAR(expected.variances[i], bx_node_get_variance(loaded[i]),
                            tolerance * (1.0 + expected.variances[i]))
                    << "node " << i;
            }
            evidence = bx::test::cg_random_evidence(random, net, 0.3);
            ASSERT_EQ(0, bx::test::cg_enter_case(evidence, loaded));
        }
    });
}

// ---------------------------------------------------------------------------
// Passwords

TEST(KbPassword, OnlyTheSamePasswordOpensTheFile)
{
    bx::test::test_domain d;
    d.discrete(3);
    kb_file protected_file, empty_password, open_file;
    ASSERT_EQ(0, bx_domain_save_as_kb(d.domain, protected_file.path.c_str(), "secret"));
    ASSERT_EQ(0, bx_domain_save_as_kb(d.domain, empty_password.path.c_str(), ""));
    ASSERT_EQ(0, bx_domain_save_as_kb(d.domain, open_file.path.c_str(), nullptr));
    struct {
        const kb_file* file;
        const char* password;
        bx_error_t expected;
    } const cases[] = {{&protected_file, "secret", bx_error_none},   {&protected_file, nullptr, bx_error_bad_kb_password},
                       {&protected_file, "secreT", bx_error_bad_kb_password}, {&protected_file, "secrets", bx_error_bad_kb_password},
                       {&protected_file, "", bx_error_bad_kb_password},   {&empty_password, "", bx_error_none},
                       {&empty_password, nullptr, bx_error_bad_kb_password}, {&open_file, nullptr, bx_error_none},
                       {&open_file, "anything", bx_error_none}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password ? c.password : "(null)");
        stale_error_code();
        domain_ptr copy = load(c.file->path, c.password);
        EXPECT_EQ(c.expected, bx_error_code());
        EXPECT_EQ(c.expected == bx_error_none, copy != nullptr);
    }
    // An empty password sets the flag and stores the length 0.
    const bytes stored = read_gz(empty_password.path);
    EXPECT_EQ(1, stored.at(5));
}

// ---------------------------------------------------------------------------
// Failures of loading

TEST(KbLoad, ArgumentsAndFilesThatCannotBeRead)
{
    stale_error_code();
    EXPECT_EQ(nullptr, bx_kb_load_domain(nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_load_domain("/nonexistent/dir/file.kb"));
    EXPECT_EQ(bx_error_io, bx_error_code());
}

// A small compiled influence diagram with evidence and a chain-free CG
// network: the files that the damage tests start from.
bytes saved_bytes(bool cg)
{
    bf_random random(cg ? 5 : 6);
    domain_ptr domain(bx_new_domain());
    bool changed = false;
    bx::test::random_network_of_every_kind(random, domain.get(), cg, &changed);
    enter_random_evidence(random, domain.get());
    EXPECT_EQ(0, bx_domain_triangulate(domain.get(), bx_triangulation_method_best_greedy));
    kb_file file;
    EXPECT_EQ(0, bx_domain_save_as_kb(domain.get(), file.path.c_str(), "pw"));
    return read_gz(file.path);
}

TEST(KbLoad, VersionsOutsideSixToFifteen)
{
    bytes contents = saved_bytes(false);
    kb_file file;
    for (int version : {0, 5, 16, 255}) {
        contents[2] = static_cast<unsigned char>(version);
        write_gz(file.path, contents);
        stale_error_code();
        EXPECT_EQ(nullptr, load(file.path, "pw").get());
        EXPECT_EQ(bx_error_bad_kb_version, bx_error_code()) << version;
    }
}

// Every prefix of a file fails with io (or bad_kb_format where a cut text
// ends inside a stored field), and leaves nothing behind.
TEST(KbLoad, TruncatedFilesFail)
{
    for (bool cg : {false, true}) {
        const bytes contents = saved_bytes(cg);
        kb_file file;
        for (size_t length = 0; length < contents.size(); ++length) {
            write_gz(file.path, bytes(contents.begin(), contents.begin() + ptrdiff_t(length)));
            stale_error_code();
            EXPECT_EQ(nullptr, load(file.path, "pw").get());
            EXPECT_EQ(bx_error_io, bx_error_code()) << "length " << length;
        }
        write_gz(file.path, contents);
        EXPECT_NE(nullptr, load(file.path, "pw").get());
    }
}

// Every byte of a file replaced by a few values never crashes the loader
// (support/kb_files.h).
// A small compressed CG network with evidence, saved with a password.
bytes compressed_bytes()
{
    bf_random random(8);
    bx::test::cg_network_options options;
    options.max_discrete = 3;
    options.max_continuous = 2;
    options.zero_probability = 0.3;
    std::vector<bx_node_t> nodes;
    domain_ptr domain(bx::test::cg_build_domain(bx::test::cg_random_network(random, options), nodes));
    EXPECT_EQ(0, bx_domain_compile(domain.get()));
    EXPECT_GT(bx_domain_compress(domain.get()), 0.0);
    for (bx_node_t node : nodes)
        if (bx_node_get_kind(node) == bx_node_kind_continuous) {
            EXPECT_EQ(0, bx_node_enter_value(node, 0.5));
            break;
        }
    kb_file file;
    EXPECT_EQ(0, bx_domain_save_as_kb(domain.get(), file.path.c_str(), "pw"));
    return read_gz(file.path);
}

TEST(KbLoad, DamagedBytesNeverCrash)
{
    for (bool cg : {false, true}) bx::test::load_every_damage(saved_bytes(cg), "pw");
    bx::test::load_every_damage(compressed_bytes(), "pw");
}

// Every entry of a compressed domain's 16-bit maps names an entry of the
// smaller table: an entry beyond it, wherever it falls in a map (among the
// first ones, the middle or the last), fails the load with bad format. The
// network: C <- A, B and D <- C, of four states each, with one zero in C's
// table; its clique {A, B, C}, of 63 entries kept, maps onto {C}.
TEST(KbLoad, AMapEntryBeyondTheSmallerTableIsBadFormat)
{
    domain_ptr domain(bx_new_domain());
    auto make = [&](std::initializer_list<bx_node_t> parents) {
        bx_node_t node = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_number_of_states(node, 4));
        for (bx_node_t parent : parents) EXPECT_EQ(0, bx_node_add_parent(node, parent));
        bx_table_t table = bx_node_get_table(node);
        std::fill_n(bx_table_get_data(table), bx_table_get_size(table), bx_number_t(0.25));
        if (parents.size() == 2) {
            bx_number_t* data = bx_table_get_data(table);
            data[0] = 0.0;
            data[1] = 0.5;
        }
        return node;
    };
    const bx_node_t a = make({}), b = make({});
    const bx_node_t c = make({a, b});
    make({c});
    ASSERT_EQ(0, bx_domain_compile(domain.get()));
    ASSERT_GT(bx_domain_compress(domain.get()), 0.0);
    const _bx_control_structure* longest = nullptr;
    for (const _bx_control_structure* control = domain->controls; control; control = control->next)
        if (!longest || control->big_probability->size > longest->big_probability->size) longest = control;
    ASSERT_TRUE(longest && longest->compressed_map);
    const size_t n = longest->big_probability->size;
    ASSERT_GE(n, 17u);
    kb_file file;
    ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), file.path.c_str(), nullptr));
    const bytes contents = read_gz(file.path);

    // The map's bytes in the file, in either byte order.
    for (const bool little : {true, false}) {
        bytes map;
        for (size_t e = 0; e < n; ++e) {
            const uint16_t v = longest->compressed_map[e];
            const auto low = static_cast<unsigned char>(v & 0xff), high = static_cast<unsigned char>(v >> 8);
            map.insert(map.end(), little ? std::initializer_list<unsigned char>{low, high}
                                         : std::initializer_list<unsigned char>{high, low});
        }
        // The same bytes may stand for another control's map too: every
        // place is damaged in turn, with the size of the largest smaller
        // table (beyond every map) and with the largest entry.
        size_t smaller = 0;
        for (const _bx_control_structure* control = domain->controls; control; control = control->next)
            smaller = std::max(smaller, control->small_probability->size);
        size_t places = 0;
        for (auto at = std::search(contents.begin(), contents.end(), map.begin(), map.end()); at != contents.end();
             at = std::search(at + 1, contents.end(), map.begin(), map.end())) {
            ++places;
            for (const size_t e : {size_t(0), size_t(9), n - 1}) {
                for (const uint16_t bad : {uint16_t(smaller), uint16_t(0xffff)}) {
                    bytes damaged = contents;
                    const size_t offset = size_t(at - contents.begin()) + 2 * e;
                    damaged[offset + (little ? 0 : 1)] = static_cast<unsigned char>(bad & 0xff);
                    damaged[offset + (little ? 1 : 0)] = static_cast<unsigned char>(bad >> 8);
                    write_gz(file.path, damaged);
                    EXPECT_EQ(nullptr, load(file.path).get()) << "entry " << e << " = " << bad;
                    EXPECT_EQ(bx_error_bad_kb_format, bx_error_code()) << "entry " << e << " = " << bad;
                }
            }
        }
        if (places == 0) continue;
        write_gz(file.path, contents);
        EXPECT_NE(nullptr, load(file.path).get());
        return;
    }
    FAIL() << "the map's bytes are not in the file";
}

TEST(KbLoad, AllocationFailuresLeaveNothing)
{
    const bytes contents = saved_bytes(true);
    kb_file file;
    write_gz(file.path, contents);
    long n = 0;
    for (;; ++n) {
        bx::detail::fail_allocation_after(n);
        domain_ptr copy = load(file.path, "pw");
        const bx_error_t code = static_cast<bx_error_t>(bx_error_code());
        bx::detail::fail_allocation_after(-1);
        if (copy) break;
        ASSERT_EQ(bx_error_no_memory, code) << n;
    }
    EXPECT_GT(n, 50);  // the sweep went through the whole load
}

// ---------------------------------------------------------------------------
// Saving

TEST(KbSave, ArgumentsAndWhatIsRefused)
{
    bx::test::test_domain d;
    d.discrete(2);
    kb_file file;
    EXPECT_EQ(bx_error_usage, bx_domain_save_as_kb(nullptr, file.path.c_str(), nullptr));
    EXPECT_EQ(bx_error_usage, bx_domain_save_as_kb(d.domain, nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_domain_save(d.domain, file.path.c_str(), 3));
    EXPECT_EQ(bx_error_usage, bx_domain_save(d.domain, nullptr, 0));  // no file name yet
    EXPECT_EQ(bx_error_io, bx_domain_save_as_kb(d.domain, "/nonexistent/dir/file.kb", nullptr));
    EXPECT_EQ(nullptr, bx_domain_get_file_name(d.domain));

    // A count beyond the 4-byte size field.
    bx_node_t wide = d.discrete(2);
    wide->discrete.number_of_states = size_t(1) << 32;
    EXPECT_EQ(bx_error_size_too_large, bx_domain_save_as_kb(d.domain, file.path.c_str(), nullptr));
    wide->discrete.number_of_states = 2;
}

// A compressed table without entries cannot be stored (a file keeps at
// least one entry per table): refused before any file is made. An
// approximation that zeroes every entry no longer leads there (its failed
// propagation resets the trees from the node tables, so compression keeps
// every entry), so the empty table is made by hand for the save.
TEST(KbSave, CompressedTablesWithoutEntriesAreRefused)
{
    bx::test::test_domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_domain_compile(d.domain));
    EXPECT_EQ(-1.0, bx_domain_approximate(d.domain, 10.0));
    ASSERT_GT(bx_domain_compress(d.domain), 0.0);
    _bx_table_structure* table = d.domain->cliques->probability_table;
    ASSERT_EQ(4u, table->size);
    const size_t kept = table->size;
    table->size = 0;
    std::string path;
    {
        kb_file made;
        path = made.path;
    }
    EXPECT_EQ(bx_error_usage, bx_domain_save_as_kb(d.domain, path.c_str(), nullptr));
    EXPECT_EQ(0, access(path.c_str(), F_OK) == 0);
    table->size = kept;
}

// The names of the files in the directory that start with the prefix.
std::vector<std::string> files_starting_with(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string directory = path.substr(0, slash), prefix = path.substr(slash + 1);
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// A class with instance nodes cannot be held by a KB file: refused before
// any file is made.
TEST(KbSave, InstanceNodesAreRefused)
{
    bx::test::collection_ptr collection = bx::test::new_collection();
    bx_class_t part = bx::test::named_class(collection.get(), "Part");
    bx::test::discrete_node(part, 2, "x");
    bx_class_t top = bx::test::named_class(collection.get(), "Top");
    ASSERT_NE(nullptr, bx_class_new_instance(top, part));
    std::string path;
    {
        kb_file made;
        path = made.path;  // removed again at the end of the block: the name is free
    }
    EXPECT_EQ(bx_error_usage, bx_domain_save_as_kb(_bx_class_domain(top), path.c_str(), nullptr));
    EXPECT_TRUE(files_starting_with(path).empty());
    // A class without instances saves and loads as a plain domain.
    kb_file file;
    EXPECT_EQ(0, bx_domain_save_as_kb(_bx_class_domain(part), file.path.c_str(), nullptr));
    EXPECT_NE(nullptr, load(file.path).get());
}

// bx_domain_save without a name writes over the file of the last KB load
// or save, without a password; never over a NET file.
TEST(KbSave, SaveWithoutANameUsesOnlyAKbFileName)
{
    temporary_file net("net { }\nnode A { states = (\"a\" \"b\"); }\n");
    domain_ptr parsed(bx_net_parse_domain(net.path.c_str(), nullptr, nullptr));
    ASSERT_TRUE(parsed);
    ASSERT_STREQ(net.path.c_str(), bx_domain_get_file_name(parsed.get()));
    EXPECT_EQ(bx_error_usage, bx_domain_save(parsed.get(), nullptr, 0));
    kb_file file;
    ASSERT_EQ(0, bx_domain_save_as_kb(parsed.get(), file.path.c_str(), "pw"));
    ASSERT_EQ(0, bx_domain_save(parsed.get(), nullptr, 2));
    EXPECT_EQ(0, read_gz(file.path).at(5));  // no password now
    domain_ptr copy = load(file.path);
    ASSERT_TRUE(copy);
    EXPECT_EQ(0, bx_domain_save(copy.get(), nullptr, 1));
}

// A save that fails on the way leaves the previous file whole and no
// temporary file beside it.
TEST(KbSave, AFailedSaveKeepsThePreviousFile)
{
    bf_random random(31);
    domain_ptr domain(bx_new_domain());
    bool changed = false;
    bx::test::random_network_of_every_kind(random, domain.get(), false, &changed);
    bx::test::scratch_directory dir;
    const std::string path = dir / "saved.kb";
    ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), path.c_str(), nullptr));
    const bytes before = read_gz(path);
    ASSERT_EQ(0, bx_domain_triangulate(domain.get(), bx_triangulation_method_best_greedy));
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_save_as_kb(domain.get(), path.c_str(), nullptr);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ASSERT_EQ(bx_error_no_memory, status) << n;
        EXPECT_TRUE(before == read_gz(path)) << n;
        EXPECT_EQ("saved.kb", dir.listing()) << n;
    }
    EXPECT_FALSE(before == read_gz(path));
}

}  // namespace

namespace {

// The chain's length: BX_KB_CHAIN, else 20,000 (saving spends most of its
// time in zlib at level 9, about 17 s for 100,000 nodes).
int chain_length()
{
    const char* length = std::getenv("BX_KB_CHAIN");
    return length ? std::atoi(length) : 20000;
}

// A long chain, triangulated, saves and loads: every walk of the writer and
// the reader is iterative.
// A star (one hub the parent of every other node) loads with its links
// checked at a bounded cost each: the hub's child list is not searched
// through per child.
TEST(KbLoad, AStarsLinksAreCheckedAtABoundedCostEach)
{
    constexpr size_t children = 3000;
    bx::test::test_domain d;
    bx_node_t hub = d.discrete(2);
    for (size_t i = 0; i < children; ++i) ASSERT_EQ(0, bx_node_add_parent(d.discrete(2), hub));
    kb_file file;
    ASSERT_EQ(0, bx_domain_save_as_kb(d.domain, file.path.c_str(), nullptr));
    const unsigned long before = bx::detail::kb_link_entries_checked();
    domain_ptr copy = load(file.path);
    ASSERT_TRUE(copy) << bx_error_name(bx_error_code());
    EXPECT_LE(bx::detail::kb_link_entries_checked() - before, 40 * children);
    bx_node_t loaded_hub = copy->first_node;  // the oldest node, last in the list
    while (loaded_hub->next) loaded_hub = loaded_hub->next;
    EXPECT_EQ(children, _bx_node_list_length(bx_node_get_children(loaded_hub)));
}

TEST(KbRoundTrip, LongChainTriangulated)
{
    bx::test::test_domain d;
    bx_node_t previous = nullptr;
    for (int i = 0; i < chain_length(); ++i) {
        bx_node_t node = d.discrete(2);
        if (previous) {
            ASSERT_EQ(0, bx_node_add_parent(node, previous));
        }
        // Node tables before the forest's tables: freeing a table walks the
        // newer ones, so the forest's must be the newest for a quick delete.
        ASSERT_NE(nullptr, bx_node_get_table(node));
        previous = node;
    }
    ASSERT_EQ(0, bx_domain_triangulate(d.domain, bx_triangulation_method_clique_size));
    kb_file file;
    ASSERT_EQ(0, bx_domain_save_as_kb(d.domain, file.path.c_str(), nullptr));
    domain_ptr copy = load(file.path);
    ASSERT_TRUE(copy) << bx_error_name(bx_error_code());
    EXPECT_EQ(d.domain->clique_count, copy->clique_count);
    ASSERT_EQ(0, bx_domain_compile(copy.get()));
    EXPECT_NEAR(0.5, bx_node_get_belief(copy->first_node, 0), 1e-6);
}

}  // namespace
