// tests/inference/compressed_constant_test.cpp: the probability of the
// evidence that a domain's tables hold, read as the normalization constant
// times the approximation constant, against brute force over random
// sequences of propagation, retraction, reset, approximation, compression,
// and KB save and load. The oracle sums the joint over the configurations
// that the tables still support: in a domain that is not compressed, those
// whose every clique entry is non-zero now (approximation zeroes entries
// until the next reset); in a compressed one, those supported when it was
// compressed (the evidence and approximation that compression made
// permanent), times the evidence entered since.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "support/built_network.h"
#include "support/kb_files.h"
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

// Per configuration (in for_each_configuration order): whether every clique
// entry it projects onto is non-zero in the domain's uncompressed tables.
std::vector<bool> supported_configurations(const built_network& b)
{
    std::vector<bool> supported;
    for_each_configuration(b.net, [&](const std::vector<size_t>& config) {
        bool all = true;
        for (const _bx_clique_structure* c = b.domain->cliques; c && all; c = c->next) {
            const _bx_table_structure* t = c->probability_table;
            size_t index = 0;
            for (size_t j = 0; j < t->discrete_count; ++j) {
                size_t k = 0;
                while (b.nodes[k] != t->nodes[j]) ++k;
                index = index * b.net.states[k] + config[k];
            }
            all = t->data[index] != 0;
        }
        supported.push_back(all);
    });
    return supported;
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

TEST(CompressedConstants, TheProductIsTheProbabilityOfTheEvidenceTheTablesHold)
{
    bf_random random(39005);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        built_network b;
        bf_network_options options;
        options.min_nodes = 3;
        options.max_nodes = 8;
        options.max_states = 3;
        options.zero_probability = 0.2;
        build(b, bf_random_network(random, options));
        ASSERT_EQ(0, bx_domain_compile(b.domain));
        const bf_evidence none(b.net.states.size());
        bf_evidence entered = none, propagated = none;
        std::vector<bool> permanent;  // the support of the compressed tables

        // The product against the oracle, for the evidence the tables hold.
        auto check = [&](const bf_evidence& held, const std::string& what) {
            const std::vector<bool> supported = permanent.empty() ? supported_configurations(b) : permanent;
            const double expected = supported_mass(b.net, held, supported);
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
        for (int step = 0; step < 14; ++step) {
            const int action = int(random.next() % 6);
            if (action == 0) {  // new evidence on top of what is entered
                bf_evidence evidence = bf_possible_evidence(random, b.net, 1e-9);
                for (size_t i = 0; i < evidence.size(); ++i)
                    if (evidence[i].empty()) evidence[i] = entered[i];
                if (!permanent.empty() && supported_mass(b.net, evidence, permanent) <= 0) continue;
                ASSERT_EQ(0, bf_enter_evidence(evidence, b.nodes));
                entered = evidence;
                history += " evidence";
                propagate(history);
            } else if (action == 1) {
                ASSERT_EQ(0, bx_domain_retract_findings(b.domain));
                entered = none;
                history += " retract";
                propagate(history);
            } else if (action == 2) {
                ASSERT_EQ(0, bx_domain_reset_inference_engine(b.domain));
                propagated = none;
                history += " reset";
                check(propagated, history);
            } else if (action == 3 && permanent.empty()) {
                if (!bx_domain_tables_to_propagate(b.domain) && entered == propagated) {
                    history += " approximate";
                    if (bx_domain_approximate(b.domain, 0.02) < 0) {
                        EXPECT_NE(bx_error_none, bx_error_code());
                        propagate(history + " (failed, propagated again)");
                    } else {
                        check(propagated, history);
                    }
                }
            } else if (action == 4 && permanent.empty()) {
                const std::vector<bool> supported = supported_configurations(b);
                history += " compress";
                ASSERT_GT(bx_domain_compress(b.domain), 0.0) << history;
                permanent = supported;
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
    }
}

}  // namespace
