// tests/inference/propagation/compressed_constant_test.cpp: the probability of the
// evidence that a domain's tables hold, read as the normalization constant
// times the approximation constant, against brute force over random
// sequences of propagation, retraction, reset, approximation, compression,
// and KB save and load. The oracle sums the joint over the configurations
// that every clique table holds non-zero: the entries a compression kept
// (the evidence and approximation it made permanent), all of them in a
// domain that is not compressed, less those that the propagated evidence and
// an approximation since the last reset zeroed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "support/built_network.h"
#include "support/kb_files.h"
#include "support/seeded_networks.h"
#include "support/test_domain.h"

namespace {

using namespace bx::test;

// Calls f with every configuration of the network, the first node slowest.
void for_each_configuration(const bf_network& net, const std::function<void(const std::vector<size_t>&)>& f)
{
    std::vector<size_t> config(net.states.size(), 0);
    for (;;) {
        f(config);
        size_t i = config.size();
        while (i > 0 && ++config[i - 1] == net.states[i - 1]) config[--i] = 0;
        if (i == 0) return;
    }
}

// The clique configurations that a compressed domain's clique tables store,
// per clique: the key is the serial numbers of the clique's nodes in
// ascending order, a configuration lists their states in that order. A
// domain that is not compressed has none.
using clique_key = std::vector<size_t>;
using stored_entries = std::map<clique_key, std::set<std::vector<size_t>>>;

// One clique table as the oracle reads it: the network positions of its
// nodes, sorted by serial number, and whether a configuration of the whole
// network projects onto a non-zero entry that the table holds.
struct clique_view {
    clique_key key;
    std::vector<size_t> sorted;       // network positions, by ascending serial
    std::vector<size_t> table_order;  // network positions, in table order
    const _bx_table_structure* table = nullptr;
    std::map<size_t, size_t> position;  // full table index -> stored position (compressed only)

    std::vector<size_t> project(const std::vector<size_t>& config) const
    {
        std::vector<size_t> states;
        for (size_t k : sorted) states.push_back(config[k]);
        return states;
    }
    size_t full_index(const bf_network& net, const std::vector<size_t>& config) const
    {
        size_t index = 0;
        for (size_t k : table_order) index = index * net.states[k] + config[k];
        return index;
    }
    bool holds(const bf_network& net, const std::vector<size_t>& config) const
    {
        const size_t index = full_index(net, config);
        if (position.empty()) return table->data[index] != 0;
        const auto at = position.find(index);
        return at != position.end() && table->data[at->second] != 0;
    }
};

std::vector<clique_view> clique_views(const built_network& b, const stored_entries& stored)
{
    std::vector<clique_view> views;
    for (const _bx_clique_structure* c = b.domain->cliques; c; c = c->next) {
        clique_view view;
        view.table = c->probability_table;
        for (size_t j = 0; j < view.table->discrete_count; ++j) {
            size_t k = 0;
            while (b.nodes[k] != view.table->nodes[j]) ++k;
            view.table_order.push_back(k);
        }
        view.sorted = view.table_order;
        std::sort(view.sorted.begin(), view.sorted.end(),
                  [&](size_t x, size_t y) { return b.nodes[x]->serial_number < b.nodes[y]->serial_number; });
        for (size_t k : view.sorted) view.key.push_back(b.nodes[k]->serial_number);
        if (bx_domain_is_compressed(b.domain) == 1) {
            // The stored entries lie in the order of their full indices.
            const auto found = stored.find(view.key);
            EXPECT_NE(stored.end(), found) << "a compressed clique the oracle did not see compressed";
            if (found == stored.end()) continue;
            std::vector<size_t> indices;
            for (const std::vector<size_t>& states : found->second) {
                std::vector<size_t> config(b.nodes.size(), 0);
                for (size_t j = 0; j < view.sorted.size(); ++j) config[view.sorted[j]] = states[j];
                indices.push_back(view.full_index(b.net, config));
            }
            std::sort(indices.begin(), indices.end());
            EXPECT_EQ(indices.size(), view.table->size) << "the clique stores its supported entries";
            if (indices.size() != view.table->size) continue;
            for (size_t i = 0; i < indices.size(); ++i) view.position[indices[i]] = i;
        }
        views.push_back(std::move(view));
    }
    return views;
}

// Per configuration (in for_each_configuration order): whether every clique
// table holds a non-zero entry for it.
std::vector<bool> supported_configurations(const built_network& b, const stored_entries& stored)
{
    const std::vector<clique_view> views = clique_views(b, stored);
    std::vector<bool> supported;
    for_each_configuration(b.net, [&](const std::vector<size_t>& config) {
        bool all = true;
        for (size_t v = 0; v < views.size() && all; ++v) all = views[v].holds(b.net, config);
        supported.push_back(all);
    });
    return supported;
}

// The entries that a compression of the domain as it is now keeps: the
// non-zero ones it holds.
stored_entries entries_kept_by_compression(const built_network& b, const stored_entries& stored)
{
    const std::vector<clique_view> views = clique_views(b, stored);
    stored_entries kept;
    for (const clique_view& view : views) kept[view.key];
    for_each_configuration(b.net, [&](const std::vector<size_t>& config) {
        for (const clique_view& view : views)
            if (view.holds(b.net, config)) kept[view.key].insert(view.project(config));
    });
    return kept;
}

double supported_mass(const bf_network& net, const bf_evidence& evidence, const std::vector<bool>& supported)
{
    double mass = 0.0;
    size_t i = 0;
    for_each_configuration(net, [&](const std::vector<size_t>& config) {
        if (supported[i++]) mass += bf_configuration_value(net, evidence, config);
    });
    return mass;
}

// The support of the domain's tables after a reset: every configuration in
// a domain that is not compressed, the stored ones in a compressed domain.
std::vector<bool> support_after_reset(const built_network& b, const stored_entries& stored)
{
    std::vector<bool> supported;
    for_each_configuration(b.net, [&](const std::vector<size_t>& config) {
        bool all = true;
        for (const auto& [key, states] : stored) {
            std::vector<size_t> projected;
            for (size_t serial : key) {
                size_t k = 0;
                while (b.nodes[k]->serial_number != serial) ++k;
                projected.push_back(config[k]);
            }
            all = all && states.count(projected) > 0;
        }
        supported.push_back(all);
    });
    return supported;
}

// Random sequences of evidence, retraction, reset, approximation (of
// compressed domains too), compression (again after approximation), and KB
// save and load; after each, the normalization constant times the
// approximation constant is the probability of the evidence propagated
// over the configurations that every clique table holds non-zero: the
// stored entries, less those that approximation zeroed since the last
// reset. Evidence that no held configuration supports is not entered.
TEST(CompressedConstants, TheProductIsTheProbabilityOfTheEvidenceTheTablesHold)
{
    size_t approximated_compressed = 0, compressed_twice = 0;
    bf_network_options options;
    options.min_nodes = 3;
    options.max_nodes = 8;
    options.max_states = 3;
    options.zero_probability = 0.2;
    for_random_networks(39005, 60, options, [&](const bf_network& network, bf_random& random, int) {
        built_network b;
        build(b, network);
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        const bf_evidence none(b.net.states.size());
        bf_evidence entered = none, propagated = none;
        stored_entries stored;  // the entries of the compressed tables
        bool approximated = false;  // since the last reset

        // The product against the oracle, for the evidence the tables hold.
        auto check = [&](const bf_evidence& held, const std::string& what) {
            const double expected = supported_mass(b.net, held, supported_configurations(b, stored));
            const double product =
                bx_domain_get_normalization_constant(b.domain) * bx_domain_get_approximation_constant(b.domain);
            ASSERT_GT(expected, 0.0) << what;
            expect_constant(expected, product, what.c_str());
        };
        auto propagate = [&](const std::string& what) {
            ASSERT_EQ(0, bx_domain_propagate(b.domain, bx_equilibrium_sum, bx_evidence_mode_normal)) << what;
            propagated = entered;
            check(propagated, what);
        };
        std::string history;
        for (int step = 0; step < 16; ++step) {
            const int action = int(random.next() % 6);
            if (action == 0) {  // new evidence on top of what is entered
                bf_evidence evidence = bf_possible_evidence(random, b.net, 1e-9);
                for (size_t i = 0; i < evidence.size(); ++i)
                    if (evidence[i].empty()) evidence[i] = entered[i];
                // A propagation resets the tables when the evidence retracts
                // some, and otherwise goes on from the held entries.
                if (supported_mass(b.net, evidence, support_after_reset(b, stored)) <= 0) continue;
                if (approximated && supported_mass(b.net, evidence, supported_configurations(b, stored)) <= 0)
                    continue;
                ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
                entered = evidence;
                history += " evidence";
                propagate(history);
            } else if (action == 1) {
                ASSERT_EQ(0, bx_domain_retract_findings(b.domain));
                entered = none;
                history += " retract";
                propagate(history);
                approximated = false;
            } else if (action == 2) {
                ASSERT_EQ(0, bx_domain_reset_inference_engine(b.domain));
                propagated = none;
                history += " reset";
                check(propagated, history);
                approximated = false;
            } else if (action == 3) {
                if (!bx_domain_tables_to_propagate(b.domain) && entered == propagated) {
                    const double epsilon = random.next() % 2 ? 0.02 : 0.2;
                    history += epsilon < 0.1 ? " approximate" : " approximate coarsely";
                    if (bx_domain_is_compressed(b.domain) == 1) ++approximated_compressed;
                    if (bx_domain_approximate(b.domain, epsilon) < 0) {
                        EXPECT_NE(bx_error_none, bx_error_code());
                        propagate(history + " (failed, propagated again)");
                    } else {
                        approximated = true;
                        check(propagated, history);
                    }
                }
            } else if (action == 4) {
                const stored_entries kept = entries_kept_by_compression(b, stored);
                if (bx_domain_is_compressed(b.domain) == 1) ++compressed_twice;
                history += " compress";
                ASSERT_GT(bx_domain_compress(b.domain), 0.0) << history;
                stored = kept;
                check(propagated, history);
            } else if (action == 5) {
                kb_file file;
                ASSERT_EQ(0, bx_domain_save_as_kb(b.domain, file.path.c_str(), nullptr));
                bx_domain_t loaded = bx_kb_load_domain(file.path.c_str(), nullptr);
                ASSERT_NE(nullptr, loaded) << bx_error_code();
                std::vector<size_t> serials;
                for (bx_node_t node : b.nodes) serials.push_back(node->serial_number);
                bx_domain_delete(b.domain);
                b.domain = loaded;
                for (size_t i = 0; i < serials.size(); ++i)
                    for (bx_node_t node = loaded->first_node; node; node = node->next)
                        if (node->serial_number == serials[i]) b.nodes[i] = node;
                // A loaded domain holds the entered evidence, not propagated:
                // a compressed one is compiled over its stored entries, any
                // other is compiled again.
                history += " save and load";
                if (!bx_domain_is_compiled(b.domain)) {
                    ASSERT_EQ(0, bx_domain_compile(b.domain));
                }
                propagate(history);
            }
        }
    });
    // The sequences reach the compressed domain's approximation and a second
    // compression.
    EXPECT_GT(approximated_compressed, 10u);
    EXPECT_GT(compressed_twice, 10u);
}

}  // namespace
