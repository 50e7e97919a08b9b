// tests/learning/em_test.cpp: EM learning. Discrete tables from complete
// cases against counts made directly, from incomplete cases against a
// brute-force E-step and log-likelihood on small random networks; CG
// regression against least squares; the settings, preconditions, progress
// handler, log lines, the cached log-likelihood and scores, class tables,
// and what a failed run leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/inference.h"
#include "learning/learning.h"
#include "support/brute_force.h"
#include "support/log_capture.h"
#include "support/test_classes.h"
#include "support/test_domain.h"
#include "support/refusal.h"
#include "support/tolerances.h"

namespace {

using bx::test::bf_evidence;
using bx::test::bf_network;
using bx::test::bf_random;
using bx::test::domain_ptr;

constexpr bool kSingle = bx::test::kSinglePrecision;
// Learned tables and log-likelihoods against the same iterations worked out
// by enumeration.
constexpr double kTol = bx::test::per_number_type(2e-5, 1e-10);

// A case: one state per network node, -1 where it is missing.
using case_t = std::vector<int>;

void set_values(bx_table_t table, const std::vector<double>& values)
{
    ASSERT_EQ(values.size(), bx_table_get_size(table));
    for (size_t i = 0; i < values.size(); ++i) bx_table_get_data(table)[i] = bx_number_t(values[i]);
}

std::vector<double> values_of(bx_table_t table)
{
    const bx_number_t* data = bx_table_get_data(table);
    return std::vector<double>(data, data + bx_table_get_size(table));
}

// Every entry of the nodes' tables and experience tables: discrete entries,
// CG rows and statuses.
std::vector<double> all_entries(const std::vector<bx_node_t>& nodes)
{
    std::vector<double> entries;
    for (bx_node_t node : nodes) {
        for (bx_table_t table : {bx_node_get_table(node), node->experience_table}) {
            if (!table) continue;
            const std::vector<double> data = values_of(table);
            entries.insert(entries.end(), data.begin(), data.end());
            if (table->cg_data) entries.insert(entries.end(), table->cg_data, table->cg_data + table->size * table->cg_width);
            for (size_t m = 0; m < table->continuous_count; ++m) entries.push_back(table->cg_statuses[m]);
        }
    }
    return entries;
}

// A discrete network built in a domain, with the map between the engine's
// table layout and the network's.
struct em_network {
    bf_network net;
    std::vector<bx_node_t> nodes;
    domain_ptr domain;

    explicit em_network(const bf_network& network) : net(network)
    {
        domain.reset(bx::test::bf_build_domain(net, nodes));
        EXPECT_NE(nullptr, domain.get());
    }

    // Engine entry -> network entry of node i's table.
    std::vector<size_t> layout(size_t i) const
    {
        std::unordered_map<bx_node_t, size_t> index_of;
        for (size_t k = 0; k < nodes.size(); ++k) index_of.emplace(nodes[k], k);
        return bx::test::bf_table_layout(bx_node_get_table(nodes[i]), nodes[i], i, index_of, net.states,
                                         net.parents[i]);
    }

    // The network with the engine's current tables.
    bf_network current() const
    {
        bf_network result = net;
        for (size_t i = 0; i < nodes.size(); ++i) {
            const auto map = layout(i);
            const bx_number_t* data = bx_table_get_data(bx_node_get_table(nodes[i]));
            for (size_t e = 0; e < map.size(); ++e) result.tables[i][map[e]] = double(data[e]);
        }
        return result;
    }

    void set_tables(const bf_network& tables)
    {
        for (size_t i = 0; i < nodes.size(); ++i) {
            const auto map = layout(i);
            bx_number_t* data = bx_table_get_data(bx_node_get_table(nodes[i]));
            for (size_t e = 0; e < map.size(); ++e) data[e] = bx_number_t(tables.tables[i][map[e]]);
            bx_node_touch_table(nodes[i]);
        }
    }

    void store_cases(const std::vector<case_t>& cases, const std::vector<double>& counts = {})
    {
        ASSERT_EQ(0, bx_domain_set_number_of_cases(domain.get(), cases.size()));
        for (size_t c = 0; c < cases.size(); ++c) {
            for (size_t i = 0; i < nodes.size(); ++i)
                if (cases[c][i] >= 0) {
                    ASSERT_EQ(0, bx_node_set_case_state(nodes[i], c, size_t(cases[c][i])));
                }
            if (!counts.empty()) {
                ASSERT_EQ(0, bx_domain_set_case_count(domain.get(), c, bx_number_t(counts[c])));
            }
        }
    }

    void give_experience(double count)
    {
        for (bx_node_t node : nodes) {
            bx_table_t experience = bx_node_get_experience_table(node);
            ASSERT_NE(nullptr, experience);
            std::fill_n(bx_table_get_data(experience), bx_table_get_size(experience), bx_number_t(count));
        }
    }
};

bf_evidence evidence_of(const bf_network& net, const case_t& c)
{
    bf_evidence evidence(net.states.size());
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i] >= 0) {
            evidence[i].assign(net.states[i], 0.0);
            evidence[i][size_t(c[i])] = 1.0;
        }
    return evidence;
}

double weight(const std::vector<double>& counts, size_t c)
{
    return counts.empty() ? 1.0 : counts[c];
}

// sum over cases of count x ln P(observed part of the case).
double bf_log_likelihood(const bf_network& net, const std::vector<case_t>& cases, const std::vector<double>& counts = {})
{
    double sum = 0.0;
    for (size_t c = 0; c < cases.size(); ++c)
        if (weight(counts, c) > 0)
            sum += weight(counts, c) * std::log(bx::test::bf_probability_of_evidence(net, evidence_of(net, cases[c])));
    return sum;
}

// One EM step without prior counts: expected family counts from the
// enumerated posteriors, rows normalized (a row without counts is kept).
bf_network bf_em_step(const bf_network& net, const std::vector<case_t>& cases)
{
    bf_network next = net;
    for (size_t i = 0; i < net.states.size(); ++i) {
        std::vector<double> counts(net.tables[i].size(), 0.0);
        for (const case_t& c : cases) {
            const auto family = bx::test::bf_family_marginal(net, evidence_of(net, c), i);
            for (size_t k = 0; k < counts.size(); ++k) counts[k] += family[k];
        }
        const size_t n = net.states[i];
        for (size_t j = 0; j < counts.size() / n; ++j) {
            double g = 0.0;
            for (size_t k = 0; k < n; ++k) g += counts[j * n + k];
            if (g > 0)
                for (size_t k = 0; k < n; ++k) next.tables[i][j * n + k] = counts[j * n + k] / g;
        }
    }
    return next;
}

// Forward sampling; each value is then missing with the given chance.
std::vector<case_t> sample_cases(bf_random& random, const bf_network& net, size_t count, double missing)
{
    std::vector<case_t> cases;
    for (size_t c = 0; c < count; ++c) {
        case_t states(net.states.size());
        for (size_t i = 0; i < states.size(); ++i) {
            size_t j = 0;
            for (size_t p : net.parents[i]) j = j * net.states[p] + size_t(states[p]);
            const size_t n = net.states[i];
            double u = random.uniform();
            size_t k = 0;
            while (k + 1 < n && u >= net.tables[i][j * n + k]) u -= net.tables[i][j * n + k++];
            states[i] = int(k);
        }
        for (int& s : states)
            if (random.uniform() < missing) s = -1;
        cases.push_back(states);
    }
    return cases;
}

// Random tables for the network's shape, every entry positive.
bf_network random_tables(bf_random& random, bf_network net)
{
    for (size_t i = 0; i < net.states.size(); ++i) {
        const size_t n = net.states[i];
        for (size_t j = 0; j < net.tables[i].size() / n; ++j) {
            double sum = 0.0;
            for (size_t k = 0; k < n; ++k) sum += (net.tables[i][j * n + k] = 0.2 + random.uniform());
            for (size_t k = 0; k < n; ++k) net.tables[i][j * n + k] /= sum;
        }
    }
    return net;
}

// A: 2 states; B: 3 states, parent A; C: 2 states, parents A and B.
bf_network small_network(bf_random& random)
{
    bf_network net;
    net.states = {2, 3, 2};
    net.parents = {{}, {0}, {0, 1}};
    net.tables = {std::vector<double>(2), std::vector<double>(6), std::vector<double>(12)};
    return random_tables(random, net);
}

// The iterations a progress handler saw.
struct progress_record {
    std::vector<double> log_likelihoods;
    size_t stop_at = 0;  // 0: never stop
    std::function<void(double)> check;

    static int handler(size_t iteration, double log_likelihood, void* data)
    {
        auto* record = static_cast<progress_record*>(data);
        record->log_likelihoods.push_back(log_likelihood);
        EXPECT_EQ(record->log_likelihoods.size(), iteration);
        if (record->check) record->check(log_likelihood);
        return record->stop_at == iteration ? 0 : 1;
    }
};

// ---------------------------------------------------------------------------
// Settings and argument checks

TEST(EmSettings, DefaultsChecksAndErrorMarks)
{
    bx::test::test_domain net;
    EXPECT_EQ(0.0001, bx_domain_get_log_likelihood_tolerance(net.domain));
    EXPECT_EQ(0u, bx_domain_get_max_number_of_em_iterations(net.domain));
    EXPECT_EQ(0, bx_domain_set_log_likelihood_tolerance(net.domain, 0.0));
    EXPECT_EQ(0.0, bx_domain_get_log_likelihood_tolerance(net.domain));
    EXPECT_EQ(0, bx_domain_set_max_number_of_em_iterations(net.domain, 7));
    EXPECT_EQ(7u, bx_domain_get_max_number_of_em_iterations(net.domain));
    EXPECT_EQ(0, _bx_domain_set_progress_handler(net.domain, progress_record::handler, &net));
    EXPECT_EQ(&net, net.domain->progress_data);
    EXPECT_EQ(0, _bx_domain_set_progress_handler(net.domain, nullptr, nullptr));
    EXPECT_EQ(nullptr, net.domain->progress_handler);

    struct usage_case {
        const char* what;
        std::function<bool()> fails;
    };
    const std::vector<usage_case> cases = {
        {"negative tolerance", [&] { return bx_domain_set_log_likelihood_tolerance(net.domain, -1e-9) == 1; }},
        {"NaN tolerance",
         [&] { return bx_domain_set_log_likelihood_tolerance(net.domain, std::nan("")) == bx_error_usage; }},
        {"tolerance of NULL", [] { return bx_domain_set_log_likelihood_tolerance(nullptr, 1) == bx_error_usage; }},
        {"get tolerance of NULL", [] { return bx_domain_get_log_likelihood_tolerance(nullptr) == -1.0; }},
        {"iterations of NULL", [] { return bx_domain_set_max_number_of_em_iterations(nullptr, 1) == bx_error_usage; }},
        {"get iterations of NULL", [] { return bx_domain_get_max_number_of_em_iterations(nullptr) == size_t(-1); }},
        {"handler of NULL", [] { return _bx_domain_set_progress_handler(nullptr, nullptr, nullptr) == 1; }},
        {"learn NULL", [] { return bx_domain_learn_tables(nullptr) == bx_error_usage; }},
        {"learn classes NULL", [] { return bx_domain_learn_class_tables(nullptr) == bx_error_usage; }},
        {"log-likelihood of NULL", [] { return bx_domain_get_log_likelihood(nullptr) == 1.0; }},
        {"AIC of NULL", [] { return bx_domain_get_AIC(nullptr) == 1.0; }},
        {"BIC of NULL", [] { return bx_domain_get_BIC(nullptr) == 1.0; }},
        {"BIC without cases", [&] { return bx_domain_get_BIC(net.domain) == 1.0; }},
    };
    for (const usage_case& c : cases) {
        stale_error_code();
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(bx_error_usage, bx_error_code()) << c.what;
    }
    EXPECT_EQ(0.0, bx_domain_get_log_likelihood_tolerance(net.domain)) << "a refused tolerance changes nothing";

    // Without cases the log-likelihood is 0, compiled or not; AIC needs no
    // cases, BIC does (above).
    bx_node_t a = net.discrete(3);
    EXPECT_EQ(0.0, bx_domain_get_log_likelihood(net.domain));
    EXPECT_EQ(0, bx_error_code());
    EXPECT_EQ(-2.0, bx_domain_get_AIC(net.domain));
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 2));
    ASSERT_EQ(0, bx_node_set_case_state(a, 0, 1));
    stale_error_code();
    EXPECT_EQ(1.0, bx_domain_get_log_likelihood(net.domain));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    stale_error_code();
    EXPECT_EQ(1.0, bx_domain_get_AIC(net.domain));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
}

TEST(EmLearning, PreconditionsInOrder)
{
    bf_random random(11);
    em_network n(small_network(random));
    bx_domain_t domain = n.domain.get();
    EXPECT_EQ(bx_error_usage, bx_domain_learn_tables(domain)) << "no cases";
    n.store_cases({{0, 1, 0}, {1, -1, 1}}, {0.0, 0.0});
    EXPECT_EQ(bx_error_usage, bx_domain_learn_tables(domain)) << "counts sum to 0";
    ASSERT_EQ(0, bx_domain_set_case_count(domain, 1, 2.0));
    EXPECT_EQ(bx_error_not_compiled, bx_domain_learn_tables(domain));
    EXPECT_EQ(bx_error_usage, bx_domain_learn_class_tables(domain)) << "the class structure comes first";
    ASSERT_EQ(0, bx_domain_compile(domain));
    EXPECT_EQ(bx_error_usage, bx_domain_learn_tables(domain)) << "no experience tables";

    bx_table_t experience = bx_node_get_experience_table(n.nodes[1]);
    set_values(experience, {-1.0, -2.0});
    EXPECT_EQ(bx_error_usage, bx_domain_learn_tables(domain)) << "only negative experience";
    EXPECT_EQ(nullptr, _bx_em_count_table(n.nodes[1]));
    set_values(experience, {-1.0, 0.0});

    ASSERT_EQ(0, bx_node_select_state(n.nodes[0], 1));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_usage, bx_domain_learn_tables(domain)) << "evidence propagated";
    ASSERT_EQ(0, bx_domain_initialize(domain));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_usage, bx_domain_learn_tables(domain)) << "max equilibrium";
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_node_touch_table(n.nodes[2]));
    EXPECT_EQ(bx_error_usage, bx_domain_learn_tables(domain)) << "tables to propagate";
    stale_error_code();
    EXPECT_EQ(1.0, bx_domain_get_log_likelihood(domain));
    EXPECT_EQ(bx_error_usage, bx_error_code()) << "the log-likelihood needs propagated tables too";
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_node_select_state(n.nodes[0], 1));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    EXPECT_EQ(bx_error_usage, bx_domain_learn_tables(domain)) << "evidence propagated in fast-retraction mode";
    // Retracted and propagated in fast-retraction mode: no evidence, in
    // which both modes are alike.
    ASSERT_EQ(0, bx_node_retract_findings(n.nodes[0]));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    ASSERT_EQ(1, bx_domain_equilibrium_is(domain, bx_equilibrium_sum));
    ASSERT_EQ(0, bx_domain_evidence_is_propagated(domain));
    EXPECT_EQ(0, bx_domain_learn_tables(domain));
    for (bx_node_t node : n.nodes) {
        EXPECT_EQ(nullptr, _bx_em_count_table(node)) << "EM tables live for one call";
        EXPECT_EQ(nullptr, _bx_em_prior_table(node));
    }
}

// ---------------------------------------------------------------------------
// Complete cases

TEST(EmLearning, CompleteCasesGiveCountsPlusPriorCounts)
{
    bf_random random(5);
    em_network n(small_network(random));
    bx_domain_t domain = n.domain.get();
    // Experience per parent configuration in the engine's layout: positive
    // (prior counts), zero (data alone) and negative (left alone).
    const std::vector<std::vector<double>> experience = {{2.5}, {0.0, 4.0}, {0.0, 1.5, -1.0, 0.0, 3.0, 0.0}};
    std::vector<std::vector<double>> before_tables, before_experience = experience;
    for (size_t i = 0; i < 3; ++i) {
        set_values(bx_node_get_experience_table(n.nodes[i]), experience[i]);
        before_tables.push_back(values_of(bx_node_get_table(n.nodes[i])));
    }
    std::vector<case_t> cases;
    std::vector<double> counts;
    for (size_t c = 0; c < 40; ++c) {
        cases.push_back({int(random.below(2)), int(random.below(3)), int(random.below(2))});
        counts.push_back(c % 7 == 3 ? 0.0 : 0.5 + double(random.below(4)));
    }
    n.store_cases(cases, counts);
    ASSERT_EQ(0, bx_domain_compile(domain));

    // The expected tables: direct counts in the engine's layout plus the
    // prior counts, normalized per learned parent configuration.
    std::vector<std::vector<double>> expected = before_tables, expected_experience = experience;
    for (size_t i = 0; i < 3; ++i) {
        bx_table_t table = bx_node_get_table(n.nodes[i]);
        std::vector<double> sums(bx_table_get_size(table), 0.0);
        for (size_t c = 0; c < cases.size(); ++c) {
            size_t index = 0;
            for (bx_node_t* member = bx_table_get_nodes(table); *member; ++member) {
                const size_t k = size_t(std::find(n.nodes.begin(), n.nodes.end(), *member) - n.nodes.begin());
                index = index * n.net.states[k] + size_t(cases[c][k]);
            }
            sums[index] += counts[c];
        }
        const size_t states = n.net.states[i];
        for (size_t j = 0; j < experience[i].size(); ++j) {
            const double e = experience[i][j];
            if (e < 0) continue;
            double g = 0.0;
            for (size_t k = 0; k < states; ++k) g += (sums[j * states + k] += e * before_tables[i][j * states + k]);
            expected_experience[i][j] = g;
            if (g > 0)
                for (size_t k = 0; k < states; ++k) expected[i][j * states + k] = sums[j * states + k] / g;
        }
    }

    bx::test::log_capture log;
    ASSERT_EQ(0, bx_domain_set_log_file(domain, log.stream()));
    ASSERT_EQ(0, bx_domain_learn_tables(domain));
    for (size_t i = 0; i < 3; ++i) {
        const auto learned = values_of(bx_node_get_table(n.nodes[i]));
        const auto learned_experience = values_of(bx_node_get_experience_table(n.nodes[i]));
        for (size_t e = 0; e < learned.size(); ++e) EXPECT_NEAR(expected[i][e], learned[e], kTol) << i << "," << e;
        for (size_t j = 0; j < learned_experience.size(); ++j)
            EXPECT_NEAR(expected_experience[i][j], learned_experience[j], 1e-5 * (1 + expected_experience[i][j]))
                << i << "," << j;
    }
    EXPECT_EQ(0, bx_domain_evidence_is_propagated(domain));
    EXPECT_EQ(0, bx_domain_tables_to_propagate(domain)) << "the domain is initialized";

    // The log-likelihood and scores of the learned tables, by enumeration.
    const bf_network learned = n.current();
    const double log_likelihood = bf_log_likelihood(learned, cases, counts);
    double total = 0.0;
    for (double c : counts) total += c;
    const double parameters = 1 + 2 * 2 + 6 * 1;
    EXPECT_EQ(1, domain->log_likelihood_valid) << "the final report computed it";
    EXPECT_NEAR(log_likelihood, bx_domain_get_log_likelihood(domain), kTol * 100 * std::fabs(log_likelihood));
    EXPECT_NEAR(log_likelihood - parameters, bx_domain_get_AIC(domain), kTol * 100 * std::fabs(log_likelihood));
    EXPECT_NEAR(log_likelihood - parameters / 2 * std::log(total), bx_domain_get_BIC(domain),
                kTol * 100 * std::fabs(log_likelihood));

    // The log: the opening line with the summed counts, one line per
    // iteration, the final report.
    const std::string text = log.text();
    char opening[64];
    std::snprintf(opening, sizeof opening, "\n\nEM learning with %g cases:\n\n", total);
    EXPECT_EQ(0u, text.find(opening)) << text;
    EXPECT_NE(std::string::npos, text.find("    Log-likelihood for iteration 1: ")) << text;
    char final_report[256];
    std::snprintf(final_report, sizeof final_report,
                  "\nEM learning - final results:\n\n    Log-likelihood: %g\n    AIC: %g\n    BIC: %g\n",
                  bx_domain_get_log_likelihood(domain), bx_domain_get_AIC(domain), bx_domain_get_BIC(domain));
    EXPECT_NE(std::string::npos, text.find(final_report)) << text;
    EXPECT_EQ(text.size(), text.find(final_report) + std::strlen(final_report)) << "the report ends the log";
}

// Complete cases without prior experience: every learned entry is its count
// divided by its configuration's total, exactly (517 of 525 is the double
// nearest 517/525), also after the reset that learning ends with.
TEST(EmLearning, CompleteCasesGiveTheExactQuotients)
{
    bf_network net;
    net.states = {3, 2};
    net.parents = {{}, {0}};
    net.tables = {{0.2, 0.3, 0.5}, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}};
    size_t mismatches = 0, checked = 0;
    for (size_t total = 97; total < 640; total += 29) {
        em_network n(net);
        bx_domain_t domain = n.domain.get();
        n.give_experience(0.0);
        // Cases (A, B) with counts: A's totals are total, total + 1 and
        // total + 2, split between the states of B as below.
        const size_t totals[3] = {total, total + 1, total + 2};
        const size_t firsts[3] = {total - 8, (total + 1) / 3, 2 * (total + 2) / 7};
        std::vector<case_t> cases;
        std::vector<double> counts;
        for (int a = 0; a < 3; ++a) {
            cases.push_back({a, 0});
            counts.push_back(double(firsts[a]));
            cases.push_back({a, 1});
            counts.push_back(double(totals[a] - firsts[a]));
        }
        n.store_cases(cases, counts);
        ASSERT_EQ(0, bx_domain_compile(domain));
        ASSERT_EQ(0, bx_domain_learn_tables(domain));
        const bx_number_t* b = bx_table_get_data(bx_node_get_table(n.nodes[1]));
        const bx_number_t* a = bx_table_get_data(bx_node_get_table(n.nodes[0]));
        const double grand = double(totals[0] + totals[1] + totals[2]);
        for (int k = 0; k < 3; ++k) {
            checked += 3;
            mismatches += b[2 * k] != bx_number_t(double(firsts[k]) / double(totals[k]));
            mismatches += b[2 * k + 1] != bx_number_t(double(totals[k] - firsts[k]) / double(totals[k]));
            mismatches += a[k] != bx_number_t(double(totals[k]) / grand);
            EXPECT_EQ(bx_number_t(double(firsts[k]) / double(totals[k])), b[2 * k]) << firsts[k] << " of " << totals[k];
        }
    }
    EXPECT_EQ(0u, mismatches) << "of " << checked;
}

TEST(EmLearning, IterationLimitAndProgressHandlerStopAfterTheirMStep)
{
    bf_random random(8);
    const bf_network truth = small_network(random);
    const std::vector<case_t> cases = sample_cases(random, truth, 60, 0.3);
    const bf_network start = random_tables(random, truth);
    auto run = [&](size_t limit, size_t stop_at, bx::test::log_capture* log) {
        em_network n(truth);
        n.set_tables(start);
        n.give_experience(0.0);
        n.store_cases(cases);
        EXPECT_EQ(0, bx_domain_compile(n.domain.get()));
        EXPECT_EQ(0, bx_domain_set_log_likelihood_tolerance(n.domain.get(), 0.0));
        EXPECT_EQ(0, bx_domain_set_max_number_of_em_iterations(n.domain.get(), limit));
        progress_record record;
        record.stop_at = stop_at;
        EXPECT_EQ(0, _bx_domain_set_progress_handler(n.domain.get(), progress_record::handler, &record));
        if (log) {
            EXPECT_EQ(0, bx_domain_set_log_file(n.domain.get(), log->stream()));
        }
        EXPECT_EQ(0, bx_domain_learn_tables(n.domain.get()));
        return std::make_pair(record.log_likelihoods.size(), n.current());
    };
    bx::test::log_capture log;
    const auto limited = run(1, 0, &log);
    EXPECT_EQ(1u, limited.first);
    const std::string text = log.text();
    EXPECT_EQ(0u, text.find("\n\nEM learning with 60 cases:\n\n    Log-likelihood for iteration 1: ")) << text;
    EXPECT_EQ(std::string::npos, text.find("iteration 2")) << text;
    // One iteration is one brute-force step from the start.
    const bf_network step = bf_em_step(start, cases);
    for (size_t i = 0; i < step.tables.size(); ++i)
        for (size_t e = 0; e < step.tables[i].size(); ++e)
            EXPECT_NEAR(step.tables[i][e], limited.second.tables[i][e], kTol * 10) << i << "," << e;

    const auto stopped = run(0, 3, nullptr);
    const auto three = run(3, 0, nullptr);
    EXPECT_EQ(3u, stopped.first);
    EXPECT_EQ(three.second.tables, stopped.second.tables) << "iteration 3's M-step ran";
}

// Cases that observe nothing have the log-likelihood 0, which each
// propagation hits only up to rounding: no relative change is ever small
// against it, so learning must also end on a change within rounding.
TEST(EmLearning, LearningEndsWhenTheLogLikelihoodSettlesAtRounding)
{
    // A chain n2 -> n0 -> n1, a utility node, a decision and a lone node:
    // one junction tree.
    bx_domain_t domain = bx_new_domain();
    const bx_node_category_t categories[] = {bx_node_category_chance,  bx_node_category_chance,
                                             bx_node_category_chance,  bx_node_category_utility,
                                             bx_node_category_decision, bx_node_category_chance};
    std::vector<bx_node_t> nodes;
    for (bx_node_category_t category : categories) {
        const bool utility = category == bx_node_category_utility;
        nodes.push_back(bx_domain_new_node(domain, category, utility ? bx_node_kind_none : bx_node_kind_discrete));
        if (!utility) {
            ASSERT_EQ(0, bx_node_set_number_of_states(nodes.back(), 3));
        }
    }
    ASSERT_EQ(0, bx_node_add_parent(nodes[0], nodes[2]));
    ASSERT_EQ(0, bx_node_add_parent(nodes[1], nodes[0]));
    for (size_t i : {0, 1})
        set_values(bx_node_get_table(nodes[i]),
                   {0.45666160895823754, 0.086676782083524972, 0.45666160895823754, 0.45666160895823754,
                    0.086676782083524972, 0.45666160895823754, 0.45666160895823754, 0.086676782083524972,
                    0.45666160895823754});
    set_values(bx_node_get_table(nodes[2]), {0.33333333333333337, 0.33333333333333337, 0.33333333333333337});
    for (size_t i : {0, 1, 2, 5}) ASSERT_TRUE(bx_node_get_experience_table(nodes[i]));
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain, 2));
    ASSERT_EQ(0, bx_domain_compile(domain));
    progress_record record;
    record.stop_at = 1000;
    ASSERT_EQ(0, _bx_domain_set_progress_handler(domain, progress_record::handler, &record));
    EXPECT_EQ(0, bx_domain_learn_tables(domain));
    EXPECT_LE(record.log_likelihoods.size(), 3u) << "last log-likelihood " << record.log_likelihoods.back();
    bx_domain_delete(domain);
}

TEST(EmLearning, ImpossibleCompleteCaseFailsWithInconsistency)
{
    bf_network net;
    net.states = {2, 2};
    net.parents = {{}, {0}};
    net.tables = {{0.5, 0.5}, {1.0, 0.0, 0.3, 0.7}};
    em_network n(net);
    n.give_experience(0.0);
    n.store_cases({{0, 0}, {0, 1}});
    ASSERT_EQ(0, bx_domain_compile(n.domain.get()));
    EXPECT_EQ(bx_error_inconsistency_or_underflow, bx_domain_learn_tables(n.domain.get()));
    stale_error_code();
    EXPECT_EQ(1.0, bx_domain_get_log_likelihood(n.domain.get()));
    EXPECT_EQ(bx_error_inconsistency_or_underflow, bx_error_code());
    // The same state with its parent missing is possible.
    ASSERT_EQ(0, bx_node_unset_case(n.nodes[0], 1));
    ASSERT_EQ(0, bx_node_set_case_state(n.nodes[1], 0, 1));
    ASSERT_EQ(0, bx_node_unset_case(n.nodes[0], 0));
    ASSERT_EQ(0, bx_domain_initialize(n.domain.get()));
    const double expected = std::log(0.35) + std::log(0.35);
    EXPECT_NEAR(expected, bx_domain_get_log_likelihood(n.domain.get()), kTol * 10);
}

TEST(EmLearning, LogLikelihoodIsCachedUntilCasesOrTablesChange)
{
    bf_random random(3);
    em_network n(small_network(random));
    bx_domain_t domain = n.domain.get();
    const std::vector<case_t> cases = {{0, 2, 1}, {1, -1, 0}, {-1, 1, 1}};
    n.store_cases(cases);
    ASSERT_EQ(0, bx_domain_compile(domain));
    ASSERT_EQ(0, bx_node_select_state(n.nodes[0], 0));
    const double first = bx_domain_get_log_likelihood(domain);
    EXPECT_NEAR(bf_log_likelihood(n.net, cases), first, kTol * 10);
    EXPECT_EQ(0, bx_node_evidence_is_entered(n.nodes[0])) << "the domain is initialized";

    domain->log_likelihood = 123.0;  // a cached value is returned as it is
    EXPECT_EQ(123.0, bx_domain_get_log_likelihood(domain));
    struct change {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<change> changes = {
        {"case count", [&] { ASSERT_EQ(0, bx_domain_set_case_count(domain, 2, 2.0)); }},
        {"case state", [&] { ASSERT_EQ(0, bx_node_set_case_state(n.nodes[1], 1, 0)); }},
        {"removed case", [&] { ASSERT_EQ(0, bx_domain_set_number_of_cases(domain, 2)); }},
        {"touched table", [&] { ASSERT_EQ(0, bx_node_touch_table(n.nodes[2])); }},
    };
    for (const change& c : changes) {
        domain->log_likelihood = 123.0;
        c.apply();
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_NE(123.0, bx_domain_get_log_likelihood(domain)) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Incomplete cases

// Learns a random network from sampled cases with values missing at random
// and no prior counts. Every iteration's log-likelihood is checked against
// enumeration under the tables in place and never decreases; a converged
// run is a fixed point of a brute-force EM step.
TEST(EmLearning, IncompleteCasesClimbTheLikelihoodToAFixedPoint)
{
    bx::test::bf_network_options options;
    options.min_nodes = 3;
    options.max_nodes = 6;
    options.max_states = 3;
    options.max_parents = 2;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        bf_random random(seed);
        const bf_network truth = bx::test::bf_random_network(random, options);
        const std::vector<case_t> cases = sample_cases(random, truth, 150, 0.2);
        em_network n(truth);
        n.set_tables(random_tables(random, truth));
        n.give_experience(0.0);
        n.store_cases(cases);
        bx_domain_t domain = n.domain.get();
        ASSERT_EQ(0, bx_domain_compile(domain));
        const double tolerance = kSingle ? 1e-6 : 1e-11;
        ASSERT_EQ(0, bx_domain_set_log_likelihood_tolerance(domain, tolerance));
        ASSERT_EQ(0, bx_domain_set_max_number_of_em_iterations(domain, 3000));
        progress_record record;
        record.check = [&](double log_likelihood) {
            const double expected = bf_log_likelihood(n.current(), cases);
            EXPECT_NEAR(expected, log_likelihood, (kSingle ? 1e-4 : 1e-9) * std::fabs(expected));
        };
        ASSERT_EQ(0, _bx_domain_set_progress_handler(domain, progress_record::handler, &record));
        ASSERT_EQ(0, bx_domain_learn_tables(domain));
        const auto& lls = record.log_likelihoods;
        for (size_t i = 1; i < lls.size(); ++i)
            EXPECT_GE(lls[i], lls[i - 1] - (kSingle ? 1e-4 : 1e-9) * std::fabs(lls[i])) << "iteration " << i + 1;
        ASSERT_LT(lls.size(), 3000u) << "converged";

        const bf_network learned = n.current();
        const double here = bf_log_likelihood(learned, cases);
        const double next = bf_log_likelihood(bf_em_step(learned, cases), cases);
        EXPECT_GE(next, here - 1e-9 * std::fabs(here));
        EXPECT_LE(next - here, (kSingle ? 1e-4 : 1e-9) * std::fabs(here));
    }
}

TEST(EmLearning, IncompleteCasesConvergeTowardTheGeneratingTables)
{
    bx::test::bf_network_options options;
    options.min_nodes = 4;
    options.max_nodes = 5;
    options.max_states = 3;
    options.max_parents = 2;
    options.zero_probability = 0.0;
    bf_random random(21);
    const bf_network truth = bx::test::bf_random_network(random, options);
    const bf_network start = random_tables(random, truth);
    auto error_after = [&](size_t case_count) {
        bf_random sampler(case_count);
        em_network n(truth);
        n.set_tables(start);
        n.give_experience(0.0);
        n.store_cases(sample_cases(sampler, truth, case_count, 0.2));
        EXPECT_EQ(0, bx_domain_compile(n.domain.get()));
        EXPECT_EQ(0, bx_domain_learn_tables(n.domain.get()));
        const bf_network learned = n.current();
        double error = 0.0, entries = 0.0;
        for (size_t i = 0; i < truth.tables.size(); ++i)
            for (size_t e = 0; e < truth.tables[i].size(); ++e, entries += 1)
                error += std::fabs(learned.tables[i][e] - truth.tables[i][e]);
        return error / entries;
    };
    const double few = error_after(100), many = error_after(10000);
    EXPECT_LT(many, few);
    EXPECT_LT(many, 0.03);
}

// ---------------------------------------------------------------------------
// CG nodes

// A domain with discrete D (2 states) and continuous X1, X2 and Y: Y has
// parents D, X1, X2 (or a subset), each with an experience table of zeros.
struct cg_fixture {
    bx::test::test_domain net;
    bx_node_t d = net.discrete(2);
    bx_node_t x1 = net.continuous();
    bx_node_t x2 = net.continuous();
    bx_node_t y = net.continuous();
    bx_domain_t domain = net.domain;

    explicit cg_fixture(bool second_parent = true)
    {
        EXPECT_EQ(0, bx_node_add_parent(y, d));
        EXPECT_EQ(0, bx_node_add_parent(y, x1));
        if (second_parent) {
            EXPECT_EQ(0, bx_node_add_parent(y, x2));
        }
        set_values(bx_node_get_table(d), {0.5, 0.5});
        for (bx_node_t node : {d, x1, x2, y}) {
            bx_table_t experience = bx_node_get_experience_table(node);
            std::fill_n(bx_table_get_data(experience), bx_table_get_size(experience), bx_number_t(0));
        }
    }

    size_t add_case(int state, double v1, double v2, double vy)
    {
        const size_t c = bx_domain_new_case(domain);
        if (state >= 0) {
            EXPECT_EQ(0, bx_node_set_case_state(d, c, size_t(state)));
        }
        if (!std::isnan(v1)) {
            EXPECT_EQ(0, bx_node_set_case_value(x1, c, v1));
        }
        if (!std::isnan(v2)) {
            EXPECT_EQ(0, bx_node_set_case_value(x2, c, v2));
        }
        if (!std::isnan(vy)) {
            EXPECT_EQ(0, bx_node_set_case_value(y, c, vy));
        }
        return c;
    }

    double alpha(size_t i) { return bx_node_get_alpha(y, i); }
    double gamma(size_t i) { return bx_node_get_gamma(y, i); }
    double beta(bx_node_t parent, size_t i) { return bx_node_get_beta(y, parent, i); }
};

// Least squares of y on [1, x...] by the normal equations (Gauss-Jordan):
// the coefficients and the residual sum of squares.
std::pair<std::vector<double>, double> least_squares(const std::vector<std::vector<double>>& xs,
                                                     const std::vector<double>& ys)
{
    const size_t p = xs[0].size() + 1;
    std::vector<std::vector<double>> a(p, std::vector<double>(p + 1, 0.0));
    for (size_t r = 0; r < ys.size(); ++r) {
        std::vector<double> row = {1.0};
        row.insert(row.end(), xs[r].begin(), xs[r].end());
        for (size_t i = 0; i < p; ++i) {
            for (size_t j = 0; j < p; ++j) a[i][j] += row[i] * row[j];
            a[i][p] += row[i] * ys[r];
        }
    }
    for (size_t i = 0; i < p; ++i) {
        const double pivot = a[i][i];
        for (size_t j = 0; j <= p; ++j) a[i][j] /= pivot;
        for (size_t k = 0; k < p; ++k)
            if (k != i) {
                const double f = a[k][i];
                for (size_t j = 0; j <= p; ++j) a[k][j] -= f * a[i][j];
            }
    }
    std::vector<double> coefficients(p);
    for (size_t i = 0; i < p; ++i) coefficients[i] = a[i][p];
    double rss = 0.0;
    for (size_t r = 0; r < ys.size(); ++r) {
        double fit = coefficients[0];
        for (size_t i = 1; i < p; ++i) fit += coefficients[i] * xs[r][i - 1];
        rss += (ys[r] - fit) * (ys[r] - fit);
    }
    return {coefficients, rss};
}

TEST(EmCg, CompleteCasesGiveLeastSquaresPerConfiguration)
{
    cg_fixture f;
    bf_random random(17);
    std::vector<std::vector<double>> xs[2];
    std::vector<double> ys[2], x1s;
    const size_t sizes[2] = {25, 12};
    for (int state = 0; state < 2; ++state)
        for (size_t c = 0; c < sizes[state]; ++c) {
            const double v1 = 3 * random.uniform() - 1, v2 = 2 * random.uniform() + v1 * 0.5;
            const double vy = (state ? -1.0 : 2.0) + 1.5 * v1 - 0.7 * v2 + (random.uniform() - 0.5);
            f.add_case(state, v1, v2, vy);
            xs[state].push_back({v1, v2});
            ys[state].push_back(vy);
            x1s.push_back(v1);
        }
    ASSERT_EQ(0, bx_domain_compile(f.domain));
    ASSERT_EQ(0, bx_domain_learn_tables(f.domain));
    for (size_t i = 0; i < 2; ++i) {
        const auto [coefficients, rss] = least_squares(xs[i], ys[i]);
        EXPECT_NEAR(coefficients[0], f.alpha(i), 1e-9) << i;
        EXPECT_NEAR(coefficients[1], f.beta(f.x1, i), 1e-9) << i;
        EXPECT_NEAR(coefficients[2], f.beta(f.x2, i), 1e-9) << i;
        EXPECT_NEAR(rss / double(ys[i].size() - 3), f.gamma(i), 1e-9) << "residual degrees of freedom " << i;
        EXPECT_NEAR(double(ys[i].size()), bx_table_get_data(bx_node_get_experience_table(f.y))[i], 1e-4);
    }
    // A node without continuous parents: the mean and the variance with
    // divisor n - 1.
    double mean = 0.0, squares = 0.0;
    for (double v : x1s) mean += v / double(x1s.size());
    for (double v : x1s) squares += (v - mean) * (v - mean);
    EXPECT_NEAR(mean, bx_node_get_alpha(f.x1, 0), 1e-9);
    EXPECT_NEAR(squares / double(x1s.size() - 1), bx_node_get_gamma(f.x1, 0), 1e-9);

    // The log-likelihood of the learned distributions, from the densities.
    double expected = 0.0;
    auto log_density = [](double x, double m, double v) {
        return -0.5 * (std::log(2 * M_PI * v) + (x - m) * (x - m) / v);
    };
    for (size_t i = 0; i < 2; ++i)
        for (size_t c = 0; c < ys[i].size(); ++c) {
            const double v1 = xs[i][c][0], v2 = xs[i][c][1];
            expected += std::log(bx_table_get_data(bx_node_get_table(f.d))[i]) + log_density(v1, bx_node_get_alpha(f.x1, 0), bx_node_get_gamma(f.x1, 0)) +
                        log_density(v2, bx_node_get_alpha(f.x2, 0), bx_node_get_gamma(f.x2, 0)) +
                        log_density(ys[i][c], f.alpha(i) + f.beta(f.x1, i) * v1 + f.beta(f.x2, i) * v2, f.gamma(i));
        }
    EXPECT_NEAR(expected, bx_domain_get_log_likelihood(f.domain), 1e-6 * std::fabs(expected));
    // Parameters: D 1; X1, X2 2 each; Y (2 coefficients + intercept + variance) x 2.
    EXPECT_NEAR(expected - 13, bx_domain_get_AIC(f.domain), 1e-6 * std::fabs(expected));
}

TEST(EmCg, FewDegreesOfFreedomPoolOrKeepTheVariance)
{
    const double ys0[6] = {1.0, 2.5, 2.0, 4.1, 4.4, 6.3}, xs0[6] = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
    // Configuration 0 alone: 4 residual degrees of freedom, no pooling
    // possible; the variance stays the one of the initial distribution,
    // the variance of all of Y's values (divisor n), and configuration 1
    // without data keeps its initial intercept.
    {
        cg_fixture f(false);
        for (size_t c = 0; c < 6; ++c) f.add_case(0, xs0[c], NAN, ys0[c]);
        ASSERT_EQ(0, bx_domain_compile(f.domain));
        ASSERT_EQ(0, bx_domain_learn_tables(f.domain));
        double mean = 0.0, variance = 0.0;
        for (double v : ys0) mean += v / 6;
        for (double v : ys0) variance += (v - mean) * (v - mean) / 6;
        EXPECT_NEAR(variance, f.gamma(0), 1e-9);
        EXPECT_NEAR(variance, f.gamma(1), 1e-9);
        EXPECT_NEAR(mean, f.alpha(1), 1e-9);
        EXPECT_EQ(0.0, f.beta(f.x1, 1));
        std::vector<std::vector<double>> xs;
        for (double x : xs0) xs.push_back({x});
        EXPECT_NEAR(least_squares(xs, std::vector<double>(ys0, ys0 + 6)).first[1], f.beta(f.x1, 0), 1e-9);
    }
    // With 20 cases of configuration 1 the pooled variance (18 + 4 degrees
    // of freedom) replaces configuration 0's.
    {
        cg_fixture f(false);
        std::vector<std::vector<double>> xs[2];
        std::vector<double> ys[2];
        for (size_t c = 0; c < 6; ++c) {
            f.add_case(0, xs0[c], NAN, ys0[c]);
            xs[0].push_back({xs0[c]});
            ys[0].push_back(ys0[c]);
        }
        bf_random random(2);
        for (size_t c = 0; c < 20; ++c) {
            const double x = random.uniform() * 4, y = 1 - x + random.uniform();
            f.add_case(1, x, NAN, y);
            xs[1].push_back({x});
            ys[1].push_back(y);
        }
        ASSERT_EQ(0, bx_domain_compile(f.domain));
        ASSERT_EQ(0, bx_domain_learn_tables(f.domain));
        const double rss0 = least_squares(xs[0], ys[0]).second, rss1 = least_squares(xs[1], ys[1]).second;
        EXPECT_NEAR((rss0 + rss1) / 22, f.gamma(0), 1e-9);
        EXPECT_NEAR(rss1 / 18, f.gamma(1), 1e-9);
    }
    // Equal values start from variance 1 (kept where no data comes in).
    // One iteration only: the exact fit leaves a point mass at the values,
    // which the next propagation of them would refuse.
    {
        cg_fixture f(false);
        for (size_t c = 0; c < 8; ++c) f.add_case(0, double(c), NAN, 3.0);
        ASSERT_EQ(0, bx_domain_compile(f.domain));
        ASSERT_EQ(0, bx_domain_set_max_number_of_em_iterations(f.domain, 1));
        ASSERT_EQ(0, bx_domain_learn_tables(f.domain));
        EXPECT_EQ(1.0, f.gamma(1));
        EXPECT_EQ(3.0, f.alpha(1));
        EXPECT_NEAR(0.0, f.gamma(0), 1e-12) << "the fit is exact";
    }
}

// Positive experience adds prior moments: the model's own moments of the
// family times the count. With complete cases the regression is least
// squares over the data and those pseudo-sums together, and the variance
// (RSS + e gamma) / (W - n + e).
TEST(EmCg, PositiveExperienceAddsThePriorMoments)
{
    bx::test::test_domain net;
    bx_node_t x = net.continuous(), y = net.continuous();
    ASSERT_EQ(0, bx_node_add_parent(y, x));
    ASSERT_EQ(0, bx_node_set_alpha(x, 0.5, 0));
    ASSERT_EQ(0, bx_node_set_gamma(x, 2.0, 0));
    ASSERT_EQ(0, bx_node_set_alpha(y, 1.0, 0));
    ASSERT_EQ(0, bx_node_set_beta(y, 2.0, x, 0));
    ASSERT_EQ(0, bx_node_set_gamma(y, 0.5, 0));
    set_values(bx_node_get_experience_table(x), {0.0});
    set_values(bx_node_get_experience_table(y), {3.0});
    const std::vector<double> xs = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
    const std::vector<double> ys = {0.2, 1.1, 3.9, 4.2, 6.8, 7.1, 9.6, 10.4};
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, xs.size()));
    for (size_t c = 0; c < xs.size(); ++c) {
        ASSERT_EQ(0, bx_node_set_case_value(x, c, xs[c]));
        ASSERT_EQ(0, bx_node_set_case_value(y, c, ys[c]));
    }
    ASSERT_EQ(0, bx_domain_compile(net.domain));
    ASSERT_EQ(0, bx_domain_learn_tables(net.domain));

    // Pseudo-sums of the prior: E[X] = 0.5, E[X^2] = 2 + 0.25, E[Y] = 1 + 2 E[X],
    // E[XY] = 1 E[X] + 2 E[X^2]; three cases' worth.
    const double e = 3.0, mx = 0.5, mxx = 2.25, my = 1.0 + 2.0 * mx, mxy = 1.0 * mx + 2.0 * mxx;
    double n = e, sx = e * mx, sy = e * my, sxx = e * mxx, sxy = e * mxy;
    for (size_t c = 0; c < xs.size(); ++c) {
        n += 1;
        sx += xs[c];
        sy += ys[c];
        sxx += xs[c] * xs[c];
        sxy += xs[c] * ys[c];
    }
    const double beta = (sxy - sx * sy / n) / (sxx - sx * sx / n), alpha = sy / n - beta * sx / n;
    EXPECT_NEAR(alpha, bx_node_get_alpha(y, 0), 1e-9);
    EXPECT_NEAR(beta, bx_node_get_beta(y, x, 0), 1e-9);
    std::vector<std::vector<double>> rows;
    for (double v : xs) rows.push_back({v});
    const double rss = least_squares(rows, ys).second;
    EXPECT_NEAR((rss + e * 0.5) / (8 - 2 + e), bx_node_get_gamma(y, 0), 1e-9);
    EXPECT_NEAR(e + 8, bx_table_get_data(bx_node_get_experience_table(y))[0], 1e-4);
}

TEST(EmCg, IncompleteCasesClimbTheLikelihood)
{
    cg_fixture f;
    bf_random random(4);
    for (size_t c = 0; c < 80; ++c) {
        const int state = random.uniform() < 0.4 ? 1 : 0;
        const double v1 = random.uniform() * 2, v2 = random.uniform() - v1;
        const double vy = (state ? 1.0 : -1.0) + 2 * v1 + v2 + 0.3 * random.uniform();
        auto maybe = [&](double v) { return random.uniform() < 0.2 ? NAN : v; };
        f.add_case(random.uniform() < 0.2 ? -1 : state, maybe(v1), maybe(v2), maybe(vy));
    }
    ASSERT_EQ(0, bx_domain_compile(f.domain));
    progress_record record;
    ASSERT_EQ(0, _bx_domain_set_progress_handler(f.domain, progress_record::handler, &record));
    ASSERT_EQ(0, bx_domain_set_log_likelihood_tolerance(f.domain, 1e-8));
    ASSERT_EQ(0, bx_domain_learn_tables(f.domain));
    ASSERT_GT(record.log_likelihoods.size(), 2u);
    for (size_t i = 1; i < record.log_likelihoods.size(); ++i)
        EXPECT_GE(record.log_likelihoods[i], record.log_likelihoods[i - 1] -
                                                 (kSingle ? 1e-5 : 1e-9) * std::fabs(record.log_likelihoods[i]))
            << i;
    EXPECT_NEAR(2.0, f.beta(f.x1, 0), 0.4);
    EXPECT_NEAR(1.0, f.beta(f.x2, 1), 0.4);
}

// A case of many continuous values of small variance has a density far
// beyond the largest number (each value adds about 5.7 to its logarithm
// here), though its log-likelihood, all that EM reads, is an ordinary
// number: the log-likelihood and learning take it, in one junction tree as
// in a forest of them, and propagate each case once. D (0.3, 0.7) is the
// parent of K continuous nodes Y_k (one tree), or each Y_k has a D_k of its
// own (K trees); Y | d is normal with mean 0 or 0.001 and variance 1e-6.
// Two cases leave every D missing and give every Y the value 0, then the
// value 0.001. Only the Ys learn, from experience 0: they start from the
// mean and the variance of their values, 0.0005 and 2.5e-7, under which no
// case tells D's states apart, so each case adds the prior of D to the
// counts; no configuration has degrees of freedom enough for a variance of
// its own.
TEST(EmCg, CaseDensitiesBeyondTheNumberRangeAreLearnedFromTheirLogarithms)
{
    constexpr size_t K = 200;
    const double p[2] = {0.3, 0.7}, mean[2] = {0.0, 0.001}, variance = 1e-6, values[2] = {0.0, 0.001};
    auto log_density = [](double x, double m, double v) {
        return -0.5 * (std::log(2 * M_PI * v) + (x - m) * (x - m) / v);
    };
    auto log_sum_exp = [](double a, double b) {
        return std::max(a, b) + std::log1p(std::exp(-std::fabs(a - b)));
    };
    for (bool forest : {true, false}) {
        SCOPED_TRACE(forest ? "a forest" : "one tree");
        bx::test::test_domain net;
        std::vector<bx_node_t> ds, ys;
        for (size_t k = 0; k < K; ++k) {
            if (forest || k == 0) ds.push_back(net.discrete(2));
            ys.push_back(net.continuous());
            ASSERT_EQ(0, bx_node_add_parent(ys[k], ds.back()));
            for (size_t d = 0; d < 2; ++d) {
                ASSERT_EQ(0, bx_node_set_alpha(ys[k], mean[d], d));
                ASSERT_EQ(0, bx_node_set_gamma(ys[k], variance, d));
            }
            set_values(bx_node_get_experience_table(ys[k]), {0.0, 0.0});
        }
        for (bx_node_t d : ds) set_values(bx_node_get_table(d), {p[0], p[1]});
        ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 2));
        for (size_t c = 0; c < 2; ++c)
            for (bx_node_t y : ys) ASSERT_EQ(0, bx_node_set_case_value(y, c, values[c]));
        ASSERT_EQ(0, bx_domain_compile(net.domain));

        // ln P(case): per tree, ln sum_d P(d) N(y; mean_d); in one tree,
        // ln sum_d P(d) prod_k N(y; mean_d).
        double expected = 0.0;
        for (double y : values) {
            double terms[2];
            for (size_t d = 0; d < 2; ++d) terms[d] = std::log(p[d]) + log_density(y, mean[d], variance);
            if (forest) {
                expected += double(K) * log_sum_exp(terms[0], terms[1]);
            } else {
                for (size_t d = 0; d < 2; ++d) terms[d] += double(K - 1) * log_density(y, mean[d], variance);
                expected += log_sum_exp(terms[0], terms[1]);
            }
        }
        ASSERT_GT(expected / 2, std::log(std::numeric_limits<double>::max()))
            << "no case's density is a number";
        const unsigned long before = bx::detail::tree_propagations();
        EXPECT_NEAR(expected, bx_domain_get_log_likelihood(net.domain),
                    bx::test::per_number_type(1e-7, 1e-12) * expected);
        EXPECT_EQ(0, bx_error_code());
        EXPECT_LE(bx::detail::tree_propagations() - before, 2 * ds.size()) << "one propagation per case";

        ASSERT_EQ(0, bx_domain_set_max_number_of_em_iterations(net.domain, 1));
        ASSERT_EQ(0, bx_domain_learn_tables(net.domain));
        for (bx_node_t y : ys)
            for (size_t d = 0; d < 2; ++d) {
                EXPECT_NEAR(0.0005, bx_node_get_alpha(y, d), 1e-15);
                EXPECT_NEAR(2.5e-7, bx_node_get_gamma(y, d), 1e-15);
                EXPECT_NEAR(2 * p[d], bx_table_get_data(bx_node_get_experience_table(y))[d],
                            bx::test::kHandTolerance);
            }
    }
}

TEST(EmCg, SweepRegressesAndRefusesAClearlyNegativeVariance)
{
    bx::test::test_domain net;
    bx_node_t y = net.continuous(), x1 = net.continuous(), x2 = net.continuous();
    bx_table_t table = net.make_table({y, x1, x2}, bx_table_kind_probability, bx_table_role_temporary, 1);
    ASSERT_NE(nullptr, table);
    auto fill = [&](const std::vector<std::vector<double>>& data) {
        // Moment sums of (y, x1, x2) rows.
        std::fill_n(table->cg_data, table->cg_width, 0.0);
        for (size_t m = 0; m < 3; ++m) table->cg_statuses[m] = bx_cg_status_head;
        for (const auto& r : data)
            for (size_t m = 0; m < 3; ++m) {
                table->cg_data[_bx_cg_own_offset(m)] += r[m];
                for (size_t l = 0; l <= m; ++l) table->cg_data[_bx_cg_pair_offset(m, l)] += r[m] * r[l];
            }
    };
    // x2 constant: it has no variance left and is not pivoted.
    fill({{1.0, 0.0, 5.0}, {3.1, 1.0, 5.0}, {4.9, 2.0, 5.0}, {7.0, 3.0, 5.0}});
    ASSERT_EQ(0, _bx_em_sweep_matrix(table, table->cg_data, 4.0, 1));
    const auto [coefficients, rss] = least_squares({{0.0}, {1.0}, {2.0}, {3.0}}, {1.0, 3.1, 4.9, 7.0});
    EXPECT_NEAR(coefficients[0], table->cg_data[0], 1e-12);
    EXPECT_NEAR(coefficients[1], table->cg_data[_bx_cg_pair_offset(1, 0)], 1e-12);
    EXPECT_NEAR(0.0, table->cg_data[_bx_cg_pair_offset(2, 0)], 1e-12);
    EXPECT_NEAR(rss, table->cg_data[_bx_cg_pair_offset(0, 0)], 1e-12);
    EXPECT_EQ(bx_cg_status_head, table->cg_statuses[0]);
    EXPECT_EQ(bx_cg_status_tail, table->cg_statuses[1]);
    EXPECT_EQ(bx_cg_status_tail, table->cg_statuses[2]);

    // Sums no data can make: x2's variance goes clearly negative once x1
    // is regressed out.
    fill({{1.0, 0.0, 0.0}, {2.0, 1.0, 1.0}, {0.0, 2.0, 2.0}});
    table->cg_data[_bx_cg_pair_offset(2, 2)] -= 0.5;
    EXPECT_EQ(bx_error_rounding, _bx_em_sweep_matrix(table, table->cg_data, 3.0, 1));
    _bx_free_table(table);
}

// ---------------------------------------------------------------------------
// Failures

// Every allocation failure during learning ends it with no_memory, every
// table (CG and discrete, also after an M-step) and every experience table
// as before, and nothing leaked; with memory to spare the same run
// succeeds.
TEST(EmLearning, AllocationFailuresLeaveEveryTableAsBefore)
{
    for (long n = 0;; ++n) {
        cg_fixture f;
        set_values(bx_node_get_experience_table(f.y), {2.0, 0.0});
        set_values(bx_node_get_experience_table(f.d), {3.0});
        ASSERT_EQ(0, bx_node_set_alpha(f.y, 0.25, 0));
        ASSERT_EQ(0, bx_node_set_gamma(f.y, 2.0, 0));
        ASSERT_EQ(0, bx_node_set_beta(f.y, -0.5, f.x2, 1));
        for (size_t c = 0; c < 10; ++c)
            f.add_case(c % 3 ? int(c % 2) : -1, double(c), c % 4 ? 1.0 - double(c) : NAN, 0.5 * double(c * c));
        ASSERT_EQ(0, bx_domain_compile(f.domain));
        ASSERT_EQ(0, bx_domain_set_max_number_of_em_iterations(f.domain, 2));
        std::vector<double> before;
        for (size_t i = 0; i < 2; ++i)
            before.insert(before.end(), {f.alpha(i), f.gamma(i), f.beta(f.x1, i), f.beta(f.x2, i)});
        const std::vector<double> entries = all_entries({f.d, f.x1, f.x2, f.y});

        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_learn_tables(f.domain);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) {
            EXPECT_GT(n, 50) << "the failures reached the E-steps";
            break;
        }
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        std::vector<double> after;
        for (size_t i = 0; i < 2; ++i)
            after.insert(after.end(), {f.alpha(i), f.gamma(i), f.beta(f.x1, i), f.beta(f.x2, i)});
        EXPECT_EQ(before, after) << "after " << n << " allocations";
        EXPECT_EQ(entries, all_entries({f.d, f.x1, f.x2, f.y})) << "after " << n << " allocations";
        for (bx_node_t node : {f.d, f.x1, f.x2, f.y}) {
            ASSERT_EQ(nullptr, _bx_em_count_table(node));
            EXPECT_EQ(0, bx_node_evidence_is_entered(node)) << "after " << n << " allocations";
        }
        // No case's evidence is propagated, or the next propagation takes it away.
        ASSERT_EQ(0, bx_domain_propagate(f.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_EQ(0, bx_domain_evidence_is_propagated(f.domain)) << "after " << n << " allocations";
    }
}

// Counts beyond the range of the number type (an infinite experience count
// written into the table, or case counts whose sum overflows) would leave
// NaN in the learned tables: learning fails with overflow after the last
// M-step, or with the code of the next E-step that meets the NaN row (here
// a complete case of a NaN probability), and leaves every table as it was;
// the beliefs come from the old tables.
TEST(EmLearning, CountsThatOverflowFailAndLeaveEveryTableAsBefore)
{
    constexpr bx_number_t largest = std::numeric_limits<bx_number_t>::max();
    struct scenario {
        const char* name;
        double experience;              // of B's first parent configuration
        std::vector<double> counts;     // of the two cases
        size_t iterations;
        bx_error_t code;
    };
    const scenario scenarios[] = {
        {"infinite experience, one iteration", HUGE_VAL, {1, 1}, 1, bx_error_overflow},
        {"infinite experience, until it settles", HUGE_VAL, {1, 1}, 0, bx_error_inconsistency_or_underflow},
        {"case counts whose sum overflows", 0, {double(largest), double(largest)}, 1, bx_error_overflow},
    };
    for (const scenario& c : scenarios) {
        SCOPED_TRACE(c.name);
        // A -> B, both of two states; both cases complete, A = 0.
        bf_network net;
        net.states = {2, 2};
        net.parents = {{}, {0}};
        net.tables = {{0.5, 0.5}, {0.6, 0.4, 0.3, 0.7}};
        em_network n(net);
        n.give_experience(0.0);
        bx_table_get_data(bx_node_get_experience_table(n.nodes[1]))[0] = bx_number_t(c.experience);
        n.store_cases({{0, 0}, {0, 1}}, c.counts);
        ASSERT_EQ(0, bx_domain_compile(n.domain.get()));
        ASSERT_EQ(0, bx_domain_set_max_number_of_em_iterations(n.domain.get(), c.iterations));
        const std::vector<double> entries = all_entries(n.nodes);

        EXPECT_EQ(c.code, bx_domain_learn_tables(n.domain.get()));
        EXPECT_EQ(c.code, bx_error_code());
        EXPECT_EQ(entries, all_entries(n.nodes));
        ASSERT_EQ(0, bx_domain_propagate(n.domain.get(), bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_NEAR(0.45, bx_node_get_belief(n.nodes[1], 0), bx::test::kHandTolerance);
    }
}

// The experience counts change last, all or none: when one learned node's
// new count is beyond the range of the number type, the others' counts,
// which are finite, are not written either. B <- A -> C, A -> D, of two
// states each; A is not learned, B and D learn under a1 only (experience
// 2, one case: 3 after learning), C under a0 only, where two cases of 0.6
// times the largest count make a total beyond the range. Whatever order
// the nodes are visited in, B or D comes before C. With floats the total
// is held in a double and only C's count overflows; with doubles the total
// itself is infinite, C's learned row is all zeros, and the propagation
// after the M-step refuses it first. The log-likelihood stays in range:
// under a0 every table but C's, which is (0.5, 0.5), is certain of the
// cases' states, so it is 1.2 x the largest count x ln 0.5.
TEST(EmLearning, AnExperienceCountThatOverflowsLeavesEveryExperienceCount)
{
    constexpr double largest = 0.6 * std::numeric_limits<bx_number_t>::max();
    bf_network net;
    net.states = {2, 2, 2, 2};
    net.parents = {{}, {0}, {0}, {0}};
    net.tables = {{1, 1e-30}, {1, 0, 0.3, 0.7}, {0.5, 0.5, 0.3, 0.7}, {1, 0, 0.3, 0.7}};
    em_network n(net);
    n.give_experience(0.0);
    auto set_experience = [&](size_t node, double a0, double a1) {
        bx_number_t* e = bx_table_get_data(bx_node_get_experience_table(n.nodes[node]));
        e[0] = bx_number_t(a0);
        e[1] = bx_number_t(a1);
    };
    bx_table_get_data(bx_node_get_experience_table(n.nodes[0]))[0] = -1;
    set_experience(1, -1, 2);
    set_experience(2, 0, -1);
    set_experience(3, -1, 2);
    n.store_cases({{0, 0, 0, 0}, {0, 0, 1, 0}, {1, 0, 1, 0}}, {largest, largest, 1});
    ASSERT_EQ(0, bx_domain_compile(n.domain.get()));
    ASSERT_EQ(0, bx_domain_set_max_number_of_em_iterations(n.domain.get(), 1));
    const std::vector<double> entries = all_entries(n.nodes);

    const bx_error_t expected =
        sizeof(bx_number_t) < sizeof(double) ? bx_error_overflow : bx_error_invalid_probability_potential;
    EXPECT_EQ(expected, bx_domain_learn_tables(n.domain.get()));
    EXPECT_EQ(entries, all_entries(n.nodes));

    // Without C's overflowing configuration the same call succeeds, and B's
    // and D's counts are written.
    set_experience(2, -1, -1);
    ASSERT_EQ(0, bx_domain_learn_tables(n.domain.get()));
    for (size_t node : {1, 3})
        EXPECT_NEAR(3.0, bx_table_get_data(bx_node_get_experience_table(n.nodes[node]))[1], bx::test::kHandTolerance);
}

// Log-likelihoods beyond the range of the number type: A -> B, two states
// each, P(A) = (1 - 1e-6, 1e-6), P(B | a1) = (0.5, 0.5); one case A = a1,
// with B observed or missing, of a quarter of the largest count. Its
// log-likelihood is that count times ln 1e-6 (and ln 0.5), about -3.5
// times the largest number: no number of the type (single precision
// computes it in a double, which holds it, and must not return it either).
// The counts themselves stay in range. The log-likelihood, AIC and BIC fail
// with overflow, and so does learning, which would otherwise stop on the
// infinite change (double) or learn from it (single): every table and the
// evidence entered before the call are as they were.
TEST(EmLearning, LogLikelihoodsBeyondTheRangeFailWithOverflow)
{
    const double count = double(std::numeric_limits<bx_number_t>::max()) / 4;
    bf_network net;
    net.states = {2, 2};
    net.parents = {{}, {0}};
    net.tables = {{1 - 1e-6, 1e-6}, {0.6, 0.4, 0.5, 0.5}};
    for (bool complete : {true, false}) {
        for (int call = 0; call < 4; ++call) {
            SCOPED_TRACE(std::string(complete ? "complete" : "incomplete") + " case, call " + std::to_string(call));
            em_network n(net);
            n.give_experience(0.0);
            n.store_cases({{1, complete ? 0 : -1}}, {count});
            bx_domain_t domain = n.domain.get();
            ASSERT_EQ(0, bx_domain_compile(domain));
            ASSERT_EQ(0, bx_node_select_state(n.nodes[1], 1));
            const std::vector<double> entries = all_entries(n.nodes);
            stale_error_code();
            if (call == 3) {
                EXPECT_EQ(bx_error_overflow, bx_domain_learn_tables(domain));
            } else {
                const double got = call == 0   ? bx_domain_get_log_likelihood(domain)
                                   : call == 1 ? bx_domain_get_AIC(domain)
                                               : bx_domain_get_BIC(domain);
                EXPECT_EQ(1.0, got);
            }
            EXPECT_EQ(bx_error_overflow, bx_error_code());
            EXPECT_EQ(entries, all_entries(n.nodes));
            EXPECT_EQ(-1, bx_node_get_selected_state(n.nodes[0]));
            EXPECT_EQ(1, bx_node_get_selected_state(n.nodes[1]));
            ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
            EXPECT_NEAR(1e-6 * 0.5 / (0.4 * (1 - 1e-6) + 0.5 * 1e-6), bx_node_get_belief(n.nodes[0], 1),
                        bx::test::kHandTolerance);
        }
    }
    // A tenth of that count gives a log-likelihood in range, as a check of
    // the fixture: 0.1 x count x (ln 1e-6 + ln 0.5).
    em_network n(net);
    n.store_cases({{1, 0}}, {count / 10});
    ASSERT_EQ(0, bx_domain_compile(n.domain.get()));
    EXPECT_NEAR(count / 10 * (std::log(1e-6) + std::log(0.5)), bx_domain_get_log_likelihood(n.domain.get()),
                count / 10 * 1e-4);
    EXPECT_EQ(0, bx_error_code());
}

// Case values whose sums or squares are beyond the range of a double, though
// each is finite: the initial distribution of a CG node (the mean of values
// near the largest double, the variance of values near 1e200), or the
// moment sums of the E-step (values that are all 2^664, about 1.2e200,
// whose mean is exact, whose variance is 0 and whose squares overflow).
// From complete cases of 1e200 and -1e200
// EM used to climb a NaN log-likelihood (a square beyond the range over a
// variance beyond it) forever; from such incomplete cases it failed in the
// propagation, and values all 2^664 gave it a variance of 0. It fails with
// overflow before its first iteration, or in the M-step that meets the
// sums, and leaves the tables and experience tables as they were, and no
// tables to propagate. D -> Y with Y continuous, only Y learned, D
// observed in every case or in every other one; a progress handler stops a
// run that does not end after 50 iterations.
TEST(EmCg, ValuesWhoseSumsOrSquaresOverflowFailWithOverflow)
{
    const double largest = std::numeric_limits<double>::max();
    struct scenario {
        const char* name;
        std::vector<double> values;  // of Y, one case each
        bool complete;
    };
    const scenario scenarios[] = {
        {"a mean beyond the range", {largest, largest, 0}, true},
        {"a variance beyond the range", {1e200, -1e200, 1, 2}, true},
        {"a variance beyond the range, incomplete cases", {1e200, -1e200, 1, 2}, false},
        {"squares beyond the range", std::vector<double>(8, std::ldexp(1.0, 664)), true},
    };
    for (const scenario& c : scenarios) {
        SCOPED_TRACE(c.name);
        cg_fixture f(/*second_parent=*/false);
        ASSERT_EQ(0, bx_node_delete(f.x1));
        ASSERT_EQ(0, bx_node_delete(f.x2));
        ASSERT_EQ(0, bx_table_delete(bx_node_get_experience_table(f.d)));  // D is not learned
        for (size_t k = 0; k < c.values.size(); ++k)
            f.add_case(c.complete || k % 2 == 0 ? int(k % 4 / 2) : -1, NAN, NAN, c.values[k]);
        ASSERT_EQ(0, bx_domain_compile(f.domain));
        const std::vector<bx_node_t> nodes = {f.d, f.y};
        const std::vector<double> entries = all_entries(nodes);
        progress_record record;
        record.stop_at = 50;
        ASSERT_EQ(0, _bx_domain_set_progress_handler(f.domain, progress_record::handler, &record));
        EXPECT_EQ(bx_error_overflow, bx_domain_learn_tables(f.domain));
        EXPECT_EQ(bx_error_overflow, bx_error_code());
        EXPECT_LT(record.log_likelihoods.size(), 3u) << "EM did not end";
        EXPECT_EQ(entries, all_entries(nodes));
        EXPECT_EQ(0, bx_node_evidence_is_entered(f.d));
        EXPECT_EQ(0, bx_domain_tables_to_propagate(f.domain));
        ASSERT_EQ(0, bx_domain_propagate(f.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_EQ(0.0, bx_node_get_mean(f.y));
    }
}

TEST(EmLearning, FailedLogWriteEndsLearningWithIo)
{
    bf_random random(9);
    em_network n(small_network(random));
    n.give_experience(0.0);
    n.store_cases({{0, 1, 1}, {1, -1, 0}});
    ASSERT_EQ(0, bx_domain_compile(n.domain.get()));
    bx::test::failing_log log;
    ASSERT_EQ(0, bx_domain_set_log_file(n.domain.get(), log.stream()));
    EXPECT_EQ(bx_error_io, bx_domain_learn_tables(n.domain.get()));
    for (bx_node_t node : n.nodes) EXPECT_EQ(nullptr, _bx_em_count_table(node));
}

// B <- A -> C, of two, three and three states: P(A) = (0.3, 0.7), P(B |
// a0) = P(C | a0) = (0.7, 0.2, 0.1), P(B | a1) = P(C | a1) = (0.3, 0.6,
// 0.1). The columns of B and C do not sum to 1 in doubles: every
// propagation that resets their junction tree from changed tables
// normalizes them again, which may move an entry by a rounding.
bf_network three_node_network()
{
    bf_network net;
    net.states = {2, 3, 3};
    net.parents = {{}, {0}, {0}};
    net.tables = {{0.3, 0.7}, {0.7, 0.2, 0.1, 0.3, 0.6, 0.1}, {0.7, 0.2, 0.1, 0.3, 0.6, 0.1}};
    return net;
}

// What a failed call must leave: every table as it was, no evidence
// propagated, the evidence entered before the call (A = a1, or none)
// entered again and nothing else, and a propagation that gives the beliefs
// of the old tables, worked by hand: P(A = a0) = 0.3 and P(B = b0) = 0.3 x
// 0.7 + 0.7 x 0.3 = 0.42, or 0 and 0.3 given A = a1.
void expect_as_before(em_network& n, const std::vector<double>& entries, bool a1_entered)
{
    bx_domain_t domain = n.domain.get();
    EXPECT_EQ(entries, all_entries(n.nodes));
    EXPECT_EQ(a1_entered ? 1 : 0, bx_node_evidence_is_entered(n.nodes[0]));
    EXPECT_EQ(a1_entered ? 1 : -1, bx_node_get_selected_state(n.nodes[0]));
    EXPECT_EQ(0, bx_node_evidence_is_entered(n.nodes[1]));
    EXPECT_EQ(0, bx_node_evidence_is_entered(n.nodes[2]));
    EXPECT_EQ(0, bx_domain_evidence_is_propagated(domain));
    EXPECT_EQ(0, bx_domain_tables_to_propagate(domain));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(a1_entered ? 0.0 : 0.3, bx_node_get_belief(n.nodes[0], 0), bx::test::kHandTolerance);
    EXPECT_NEAR(a1_entered ? 0.3 : 0.42, bx_node_get_belief(n.nodes[1], 0), bx::test::kHandTolerance);
}

// A and B are learned, C is not. Every E-step ends with the evidence of the
// last case, B = b1 alone, entered and propagated; a run that fails takes
// it away, and puts back C's table too. The failures:
// case counts whose sum overflows (after the last M-step), an infinite
// experience count whose NaN row the second E-step's complete case meets,
// and a log that fails at each byte of what a run writes (in the
// iterations and in the final report, which enters the cases again); each
// with the client's evidence A = a1 entered before the call, or none.
TEST(EmLearning, AFailedRunLeavesNoEvidenceBehind)
{
    const double largest = double(std::numeric_limits<bx_number_t>::max());
    const std::vector<case_t> cases = {{0, 0, 0}, {-1, 1, -1}};
    auto make = [&](const std::vector<double>& counts, double experience) {
        auto n = std::make_unique<em_network>(three_node_network());
        n->give_experience(0.0);
        set_values(n->nodes[2]->experience_table, {-1, -1});  // C is not learned
        bx_table_get_data(n->nodes[1]->experience_table)[0] = bx_number_t(experience);
        n->store_cases(cases, counts);
        EXPECT_EQ(0, bx_domain_compile(n->domain.get()));
        return n;
    };
    std::string text;  // what a run that succeeds writes
    {
        const std::unique_ptr<em_network> n = make({}, 0);
        bx::test::log_capture log;
        ASSERT_EQ(0, bx_domain_set_log_file(n->domain.get(), log.stream()));
        ASSERT_EQ(0, bx_domain_learn_tables(n->domain.get()));
        text = log.text();
        ASSERT_NE(std::string::npos, text.find("final results"));
    }
    struct scenario {
        std::string name;
        std::vector<double> counts;
        double experience;  // of B's configuration a0
        size_t log_budget;  // bytes the log takes; SIZE_MAX: no log
        bx_error_t code;
    };
    std::vector<scenario> scenarios = {
        {"case counts whose sum overflows", {largest, largest}, 0, SIZE_MAX, bx_error_overflow},
        {"an infinite experience count", {}, HUGE_VAL, SIZE_MAX, bx_error_inconsistency_or_underflow},
    };
    for (size_t budget = 0; budget < text.size(); ++budget)
        scenarios.push_back({"a log that fails after " + std::to_string(budget) + " bytes", {}, 0, budget, bx_error_io});
    for (const scenario& c : scenarios)
        for (bool a1_entered : {false, true}) {
            SCOPED_TRACE(c.name + (a1_entered ? ", A = a1 entered" : ""));
            const std::unique_ptr<em_network> made = make(c.counts, c.experience);
            em_network& n = *made;
            bx_domain_t domain = n.domain.get();
            ASSERT_EQ(0, bx_domain_set_max_number_of_em_iterations(domain, c.counts.empty() ? 0 : 1));
            std::unique_ptr<bx::test::log_failing_after> log;
            if (c.log_budget != SIZE_MAX) {
                log = std::make_unique<bx::test::log_failing_after>(c.log_budget);
                ASSERT_EQ(0, bx_domain_set_log_file(domain, log->stream()));
            }
            if (a1_entered) {
                ASSERT_EQ(0, bx_node_select_state(n.nodes[0], 1));
            }
            const std::vector<double> entries = all_entries(n.nodes);

            EXPECT_EQ(c.code, bx_domain_learn_tables(domain));
            EXPECT_EQ(c.code, bx_error_code());
            ASSERT_EQ(0, bx_domain_set_log_file(domain, nullptr));
            expect_as_before(n, entries, a1_entered);
        }
}

// The log-likelihood (and AIC and BIC with it) of cases whose second,
// complete, case is impossible (A = a0, B = b1 under P(b1 | a0) = 0) fails
// after the first case (B = b1 alone) was entered: the evidence the client
// had entered and propagated, B = b0, is entered again, not propagated,
// and gives P(A = a0 | b0) = 0.3 / (0.3 + 0.7 x 0.4).
TEST(EmLearning, AFailedLogLikelihoodLeavesNoCaseEntered)
{
    bf_network net = three_node_network();
    net.tables[1] = {1.0, 0.0, 0.0, 0.4, 0.3, 0.3};
    for (int score = 0; score < 3; ++score) {
        SCOPED_TRACE(score);
        em_network n(net);
        n.store_cases({{-1, 1, -1}, {0, 1, 0}});
        bx_domain_t domain = n.domain.get();
        ASSERT_EQ(0, bx_domain_compile(domain));
        ASSERT_EQ(0, bx_node_select_state(n.nodes[1], 0));
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        const double got = score == 0   ? bx_domain_get_log_likelihood(domain)
                           : score == 1 ? bx_domain_get_AIC(domain)
                                        : bx_domain_get_BIC(domain);
        EXPECT_EQ(1.0, got);
        EXPECT_EQ(bx_error_inconsistency_or_underflow, bx_error_code());
        EXPECT_EQ(0, bx_node_evidence_is_entered(n.nodes[0]));
        EXPECT_EQ(0, bx_node_get_selected_state(n.nodes[1]));
        EXPECT_EQ(0, bx_domain_evidence_is_propagated(domain));
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_NEAR(0.3 / 0.58, bx_node_get_belief(n.nodes[0], 0), bx::test::kHandTolerance);
    }
}

// ---------------------------------------------------------------------------
// Class tables

// Class C holds A -> B; class M two instances of C. The runtime domain of M
// learns C's tables from the pooled counts of both instances.
struct class_fixture {
    bx::test::collection_ptr collection = bx::test::new_collection();
    bx_class_t c = bx::test::named_class(collection.get(), "C");
    bx_class_t m = bx::test::named_class(collection.get(), "M");
    bx_node_t a = bx::test::discrete_node(c, 2, "A");
    bx_node_t b = bx::test::discrete_node(c, 3, "B");
    domain_ptr runtime;

    class_fixture()
    {
        EXPECT_EQ(0, bx_node_add_parent(b, a));
        bx::test::set_table(a, {0.4, 0.6});
        bx::test::set_table(b, {0.2, 0.3, 0.5, 0.6, 0.2, 0.2});
        for (const char* name : {"I1", "I2"}) {
            bx_node_t instance = bx_class_new_instance(m, c);
            EXPECT_EQ(0, bx_node_set_name(instance, name));
        }
    }

    void make_runtime()
    {
        runtime.reset(bx_class_create_domain(m));
        ASSERT_NE(nullptr, runtime.get());
    }

    bx_node_t node(const char* name) { return bx_domain_get_node_by_name(runtime.get(), name); }
};

TEST(EmClassTables, InstancesPoolTheirCounts)
{
    class_fixture f;
    set_values(bx_node_get_experience_table(f.a), {0.0});
    set_values(bx_node_get_experience_table(f.b), {0.0, 2.0});
    f.make_runtime();
    bx_domain_t runtime = f.runtime.get();
    // Cases (I1.A, I1.B, I2.A, I2.B), all complete.
    const std::vector<std::vector<size_t>> cases = {{0, 1, 1, 2}, {1, 2, 1, 0}, {0, 0, 0, 1}, {1, 2, 0, 1}};
    const char* names[] = {"I1.A", "I1.B", "I2.A", "I2.B"};
    ASSERT_EQ(0, bx_domain_set_number_of_cases(runtime, cases.size()));
    for (size_t c = 0; c < cases.size(); ++c)
        for (size_t k = 0; k < 4; ++k) ASSERT_EQ(0, bx_node_set_case_state(f.node(names[k]), c, cases[c][k]));
    ASSERT_EQ(0, bx_domain_compile(runtime));
    ASSERT_EQ(0, bx_domain_learn_class_tables(runtime));

    // A: 4 of 8 in state 0. B given A = 0: states 1, 0, 1, 1 (no prior);
    // given A = 1: states 2, 2, 0, 2 plus 2 x (0.6, 0.2, 0.2).
    const std::vector<double> expected_a = {0.5, 0.5};
    const std::vector<double> expected_b = {0.25, 0.75, 0.0, 2.2 / 6, 0.4 / 6, 3.4 / 6};
    auto near = [](const std::vector<double>& expected, const std::vector<double>& actual, const char* what) {
        ASSERT_EQ(expected.size(), actual.size()) << what;
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], actual[i], kTol) << what << " " << i;
    };
    near(expected_a, bx::test::table_values(f.a), "class A");
    near(expected_b, bx::test::table_values(f.b), "class B");
    near(expected_b, bx::test::table_values(f.node("I1.B")), "runtime I1.B");
    near(expected_b, bx::test::table_values(f.node("I2.B")), "runtime I2.B");
    near({4.0, 6.0}, values_of(bx_node_get_experience_table(f.b)), "class B experience");
    near({4.0, 6.0}, values_of(bx_node_get_experience_table(f.node("I2.B"))), "runtime experience");
    for (bx_node_t node : {f.a, f.b, f.node("I1.B")}) EXPECT_EQ(nullptr, _bx_em_count_table(node));
}

// Complete cases without prior experience: every entry of the class tables,
// and of the runtime tables after the reset that learning ends with, is the
// pooled count divided by its configuration's pooled total, exactly.
TEST(EmClassTables, CompleteCasesGiveTheExactQuotients)
{
    size_t mismatches = 0, checked = 0;
    for (size_t total = 97; total < 640; total += 29) {
        class_fixture f;
        set_values(bx_node_get_experience_table(f.a), {0.0});
        set_values(bx_node_get_experience_table(f.b), {0.0, 0.0});
        f.make_runtime();
        bx_domain_t runtime = f.runtime.get();
        // Case c puts I1 in (a, b) and I2 in (1 - a, (b + c) % 3), with a
        // count that makes the pooled totals uneven.
        struct weighted {
            size_t a, b;
            double count;
        };
        std::vector<weighted> cases;
        for (size_t c = 0; c < 6; ++c) cases.push_back({c % 2, c / 2, double(total + 7 * c * c + c % 4)});
        double counts[2][3] = {};
        ASSERT_EQ(0, bx_domain_set_number_of_cases(runtime, cases.size()));
        for (size_t c = 0; c < cases.size(); ++c) {
            const size_t a = cases[c].a, b = cases[c].b, b2 = (b + c) % 3;
            ASSERT_EQ(0, bx_node_set_case_state(f.node("I1.A"), c, a));
            ASSERT_EQ(0, bx_node_set_case_state(f.node("I1.B"), c, b));
            ASSERT_EQ(0, bx_node_set_case_state(f.node("I2.A"), c, 1 - a));
            ASSERT_EQ(0, bx_node_set_case_state(f.node("I2.B"), c, b2));
            ASSERT_EQ(0, bx_domain_set_case_count(runtime, c, bx_number_t(cases[c].count)));
            counts[a][b] += cases[c].count;
            counts[1 - a][b2] += cases[c].count;
        }
        ASSERT_EQ(0, bx_domain_compile(runtime));
        ASSERT_EQ(0, bx_domain_learn_class_tables(runtime));

        const double a_totals[2] = {counts[0][0] + counts[0][1] + counts[0][2],
                                    counts[1][0] + counts[1][1] + counts[1][2]};
        std::vector<bx_number_t> expected_b, expected_a;
        for (size_t a = 0; a < 2; ++a) {
            expected_a.push_back(bx_number_t(a_totals[a] / (a_totals[0] + a_totals[1])));
            for (size_t b = 0; b < 3; ++b) expected_b.push_back(bx_number_t(counts[a][b] / a_totals[a]));
        }
        const std::pair<bx_node_t, const std::vector<bx_number_t>*> learned[] = {
            {f.a, &expected_a},          {f.b, &expected_b},          {f.node("I1.A"), &expected_a},
            {f.node("I2.A"), &expected_a}, {f.node("I1.B"), &expected_b}, {f.node("I2.B"), &expected_b}};
        for (const auto& [node, expected] : learned) {
            const bx_number_t* data = bx_table_get_data(bx_node_get_table(node));
            for (size_t i = 0; i < expected->size(); ++i) {
                ++checked;
                if (data[i] != (*expected)[i] && ++mismatches <= 3)
                    ADD_FAILURE() << bx_node_get_name(node) << " entry " << i << ": " << std::setprecision(17)
                                  << double(data[i]) << " is not the quotient " << double((*expected)[i])
                                  << " (total " << total << ")";
            }
        }
    }
    EXPECT_EQ(0u, mismatches) << "of " << checked;
}

// Class-table learning whose log fails at each byte of what a run writes:
// the class and runtime tables are as they were, no evidence of the last
// case (I1.B = b0 alone) stays, and a propagation gives the beliefs of the
// class tables: P(A = a0) = 0.4, P(B = b0) = 0.4 x 0.2 + 0.6 x 0.6 = 0.44.
TEST(EmClassTables, AFailedRunLeavesNoEvidenceBehind)
{
    const char* names[] = {"I1.A", "I1.B", "I2.A", "I2.B"};
    auto learn = [&](FILE* log, std::vector<double>* entries) -> std::unique_ptr<class_fixture> {
        auto f = std::make_unique<class_fixture>();
        set_values(bx_node_get_experience_table(f->a), {0.0});
        set_values(bx_node_get_experience_table(f->b), {0.0, 0.0});
        f->make_runtime();
        bx_domain_t runtime = f->runtime.get();
        EXPECT_EQ(0, bx_domain_set_number_of_cases(runtime, 2));
        const int states[2][4] = {{0, 1, 1, 2}, {-1, 0, -1, -1}};
        for (size_t c = 0; c < 2; ++c)
            for (size_t k = 0; k < 4; ++k)
                if (states[c][k] >= 0) {
                    EXPECT_EQ(0, bx_node_set_case_state(f->node(names[k]), c, size_t(states[c][k])));
                }
        EXPECT_EQ(0, bx_domain_compile(runtime));
        EXPECT_EQ(0, bx_domain_set_log_file(runtime, log));
        std::vector<bx_node_t> learned = {f->a, f->b};
        for (const char* name : names) learned.push_back(f->node(name));
        *entries = all_entries(learned);
        const bx_status_t status = bx_domain_learn_class_tables(runtime);
        EXPECT_EQ(status, bx_error_code());
        EXPECT_EQ(0, bx_domain_set_log_file(runtime, nullptr));
        if (status != 0) {
            EXPECT_EQ(bx_error_io, status);
            EXPECT_EQ(*entries, all_entries(learned));
        }
        return f;
    };
    std::vector<double> entries;
    bx::test::log_capture capture;
    learn(capture.stream(), &entries);
    const std::string text = capture.text();
    ASSERT_NE(std::string::npos, text.find("final results"));
    for (size_t budget = 0; budget < text.size(); ++budget) {
        SCOPED_TRACE(budget);
        bx::test::log_failing_after log(budget);
        const std::unique_ptr<class_fixture> f = learn(log.stream(), &entries);
        bx_domain_t runtime = f->runtime.get();
        for (const char* name : names) EXPECT_EQ(0, bx_node_evidence_is_entered(f->node(name))) << name;
        EXPECT_EQ(0, bx_domain_evidence_is_propagated(runtime));
        ASSERT_EQ(0, bx_domain_propagate(runtime, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_NEAR(0.4, bx_node_get_belief(f->node("I1.A"), 0), bx::test::kHandTolerance);
        EXPECT_NEAR(0.44, bx_node_get_belief(f->node("I1.B"), 0), bx::test::kHandTolerance);
    }
}

// Learns the runtime domain's class tables with a log chosen by budget:
// size_t(-1) captures the log of a run that succeeds in text; 0 makes the log
// fail at once, anything else at the last byte of that text.
bx_status_t learn_class_tables_with_log(bx_domain_t runtime, size_t budget, std::string& text)
{
    bx::test::log_capture capture;
    std::unique_ptr<bx::test::log_failing_after> failing;
    FILE* log = capture.stream();
    if (budget != size_t(-1)) {
        failing = std::make_unique<bx::test::log_failing_after>(budget == 0 ? 0 : text.size() - 1);
        log = failing->stream();
    }
    if (bx_domain_set_log_file(runtime, log) != 0) return bx_error_error;
    const bx_status_t status = bx_domain_learn_class_tables(runtime);
    if (bx_domain_set_log_file(runtime, nullptr) != 0) return bx_error_error;
    if (budget == size_t(-1)) text = capture.text();
    return status;
}

// Class-table learning takes tables to propagate. A failed run leaves them
// as the client wrote them, in a junction tree without learned nodes too:
// M also holds Z, on its own, whose runtime table the client set to (2, 6)
// after compiling; the reset that the failure ends with must not leave it
// normalized, and its tree still has tables to propagate. Failures: a log
// that fails at once, before any case is propagated, and one that fails at
// the last byte of the final report, after the iterations.
TEST(EmClassTables, AFailedRunLeavesTablesToPropagateAsTheyWere)
{
    std::string text;  // what a run that succeeds writes
    for (size_t budget : {size_t(0), size_t(-1), size_t(-2)}) {
        SCOPED_TRACE(budget);
        class_fixture f;
        bx::test::discrete_node(f.m, 2, "Z");
        set_values(bx_node_get_experience_table(f.a), {0.0});
        set_values(bx_node_get_experience_table(f.b), {0.0, 0.0});
        f.make_runtime();
        bx_domain_t runtime = f.runtime.get();
        ASSERT_EQ(0, bx_domain_set_number_of_cases(runtime, 2));
        ASSERT_EQ(0, bx_node_set_case_state(f.node("I1.A"), 0, 1));
        ASSERT_EQ(0, bx_node_set_case_state(f.node("I2.B"), 1, 2));
        ASSERT_EQ(0, bx_domain_compile(runtime));
        bx_node_t z = f.node("Z");
        set_values(bx_node_get_table(z), {2, 6});
        ASSERT_EQ(0, bx_node_touch_table(z));
        const std::vector<bx_node_t> learned = {f.a, f.b, f.node("I1.A"), f.node("I1.B"), f.node("I2.A"), f.node("I2.B")};
        const std::vector<double> entries = all_entries(learned);
        const bx_status_t status = learn_class_tables_with_log(runtime, budget, text);
        if (budget == size_t(-1)) {
            // The run that succeeds, for the size of its log.
            ASSERT_EQ(0, status);
            ASSERT_NE(std::string::npos, text.find("final results"));
            continue;
        }
        EXPECT_EQ(bx_error_io, status);
        EXPECT_EQ(entries, all_entries(learned));
        EXPECT_EQ((std::vector<double>{2, 6}), values_of(bx_node_get_table(z)));
        EXPECT_EQ(1, bx_domain_tables_to_propagate(runtime));
        ASSERT_EQ(0, bx_domain_propagate(runtime, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_EQ(0.25, bx_node_get_belief(z, 0));
        EXPECT_NEAR(0.4, bx_node_get_belief(f.node("I1.A"), 0), bx::test::kHandTolerance);
    }
}

// Gives the node the model Distribution (p0, p1), which marks its table to
// be generated again at the next propagation.
void give_distribution_model(bx_domain_t domain, bx_node_t node, const char* text)
{
    bx_node_t none[] = {nullptr};
    bx_model_t model = bx_node_new_model(node, none);
    ASSERT_NE(nullptr, model);
    bx_expression_t expression = bx_domain_string_to_expression(domain, text, nullptr, nullptr);
    ASSERT_NE(nullptr, expression);
    ASSERT_EQ(0, bx_model_set_expression(model, 0, expression));
}

// A model change waits for the next propagation, and a failed class-table
// call must leave it waiting: M holds Z, of table (0.2, 0.8), on its own,
// and the runtime domain is compiled before Z gets the model Distribution
// (0.9, 0.1). A failure's reset used to generate Z's table from the model,
// clear the model's mark and then put the table it had kept, (0.2, 0.8),
// back: the next propagation gave P(Z) = (0.2, 0.8). Failures: the log
// fails at once (before any case is propagated) or at the last byte of the
// final report (after the iterations, whose propagations generated Z's
// table).
TEST(EmClassTables, AFailedRunLeavesAModelChangeToGenerate)
{
    std::string text;  // what a run that succeeds writes
    for (size_t budget : {size_t(-1), size_t(0), size_t(-2)}) {
        SCOPED_TRACE(budget);
        class_fixture f;
        bx::test::set_table(bx::test::discrete_node(f.m, 2, "Z"), {0.2, 0.8});
        set_values(bx_node_get_experience_table(f.a), {0.0});
        f.make_runtime();
        bx_domain_t runtime = f.runtime.get();
        ASSERT_EQ(0, bx_domain_set_number_of_cases(runtime, 2));
        ASSERT_EQ(0, bx_node_set_case_state(f.node("I1.A"), 0, 1));
        ASSERT_EQ(0, bx_node_set_case_state(f.node("I2.B"), 1, 2));
        ASSERT_EQ(0, bx_domain_compile(runtime));
        bx_node_t z = f.node("Z");
        give_distribution_model(runtime, z, "Distribution (0.9, 0.1)");
        const bx_status_t status = learn_class_tables_with_log(runtime, budget, text);
        if (budget == size_t(-1)) {
            ASSERT_EQ(0, status);
            ASSERT_NE(std::string::npos, text.find("Using model for Z")) << "the iterations generate Z's table";
            continue;
        }
        EXPECT_EQ(bx_error_io, status);
        EXPECT_EQ((std::vector<double>{double(bx_number_t(0.2)), double(bx_number_t(0.8))}),
                  values_of(bx_node_get_table(z)));
        EXPECT_EQ(1, bx_jt_tables_to_propagate(bx_node_get_junction_tree(z)));
        ASSERT_EQ(0, bx_domain_propagate(runtime, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_NEAR(0.9, bx_node_get_belief(z, 0), bx::test::kHandTolerance);
        EXPECT_NEAR(0.9, bx_table_get_data(bx_node_get_table(z))[0], bx::test::kHandTolerance);
    }
}

// A class-table call that fails before it changed anything changes nothing:
// Z's runtime table (2, 6), touched after compiling, used to be normalized
// by the failure's reset. The failures: a node of the runtime domain
// without a class node, a CG class node with positive experience behind
// both instances, a runtime experience table whose class node has none,
// experience counts that are all negative, and every allocation failure
// of a run that would learn.
TEST(EmClassTables, AFailureBeforeAnyChangeLeavesTouchedTablesAsTheyWere)
{
    enum class cause { no_class_node, shared_cg_prior, no_class_experience, all_negative, no_memory };
    const std::pair<cause, const char*> causes[] = {
        {cause::no_class_node, "a node without a class node"},
        {cause::shared_cg_prior, "a CG class node with positive experience behind two instances"},
        {cause::no_class_experience, "a class node without an experience table"},
        {cause::all_negative, "all experience counts negative"},
        {cause::no_memory, "no memory"},
    };
    for (const auto& [c, name] : causes) {
        SCOPED_TRACE(name);
        for (long n = 0;; ++n) {
            class_fixture f;
            bx::test::discrete_node(f.m, 2, "Z");
            set_values(bx_node_get_experience_table(f.a), {c == cause::all_negative ? -1.0 : 0.0});
            if (c == cause::shared_cg_prior) {
                bx_node_t y = bx_class_new_node(f.c, bx_node_category_chance, bx_node_kind_continuous);
                ASSERT_EQ(0, bx_node_set_name(y, "Y"));
                set_values(bx_node_get_experience_table(y), {1.0});
            }
            f.make_runtime();
            bx_domain_t runtime = f.runtime.get();
            if (c == cause::no_class_node) bx::test::discrete_node(bx::test::as_class(runtime), 2);
            if (c == cause::no_class_experience) {
                ASSERT_EQ(0, bx_table_delete(bx_node_get_experience_table(f.a)));
            }
            ASSERT_EQ(0, bx_domain_set_number_of_cases(runtime, 2));
            ASSERT_EQ(0, bx_node_set_case_state(f.node("I1.A"), 0, 1));
            ASSERT_EQ(0, bx_node_set_case_state(f.node("I2.B"), 1, 2));
            ASSERT_EQ(0, bx_domain_compile(runtime));
            ASSERT_EQ(0, bx_domain_propagate(runtime, bx_equilibrium_sum, bx_evidence_mode_normal));
            bx_node_t z = f.node("Z");
            set_values(bx_node_get_table(z), {2, 6});
            ASSERT_EQ(0, bx_node_touch_table(z));

            if (c == cause::no_memory) bx::detail::fail_allocation_after(n);
            const bx_status_t status = bx_domain_learn_class_tables(runtime);
            bx::detail::fail_allocation_after(-1);
            if (c == cause::no_memory && status == 0) {
                EXPECT_GT(n, 10);
                break;
            }
            ASSERT_EQ(c == cause::no_memory ? bx_error_no_memory : bx_error_usage, status) << "after " << n;
            EXPECT_EQ((std::vector<double>{2, 6}), values_of(bx_node_get_table(z))) << "after " << n;
            EXPECT_EQ(1, bx_jt_tables_to_propagate(bx_node_get_junction_tree(z))) << "after " << n;
            ASSERT_EQ(0, bx_domain_propagate(runtime, bx_equilibrium_sum, bx_evidence_mode_normal));
            EXPECT_EQ(0.25, bx_node_get_belief(z, 0)) << "after " << n;
            if (c != cause::no_memory) break;
        }
    }
}

// Learning gives every learned node a count table and a prior table, which
// it frees at the end. A table leaves the domain's list by a walk from the
// newest table to it that renumbers the newer ones: freed oldest first, the
// tables of a long chain renumbered each other quadratically often. Both
// learning calls free them without renumbering more than a few tables per
// node, and leave the remaining tables with dense ids.
TEST(EmLearning, TheTablesOfALongChainAreFreedWithoutRenumberingEachOther)
{
    constexpr size_t chain_length = 2000;
    auto build_chain = [](auto&& new_node) {
        std::vector<bx_node_t> nodes;
        for (size_t i = 0; i < chain_length; ++i) {
            bx_node_t node = new_node();
            EXPECT_EQ(0, bx_node_set_number_of_states(node, 2));
            if (!nodes.empty()) {
                EXPECT_EQ(0, bx_node_add_parent(node, nodes.back()));
            }
            bx_table_t experience = bx_node_get_experience_table(node);
            std::fill_n(bx_table_get_data(experience), bx_table_get_size(experience), bx_number_t(10));
            nodes.push_back(node);
        }
        return nodes;
    };
    // Two complete cases, all 0 then all 1, entered on the domain's nodes.
    auto learn = [&](bx_domain_t domain, bool class_tables) {
        ASSERT_EQ(0, bx_domain_compile(domain));
        ASSERT_EQ(0, bx_domain_set_number_of_cases(domain, 2));
        for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
            for (size_t c = 0; c < 2; ++c) {
                ASSERT_EQ(0, bx_node_set_case_state(node, c, c));
            }
        const size_t table_count = domain->table_count;
        const unsigned long before = bx::detail::table_ids_lowered();
        ASSERT_EQ(0, class_tables ? bx_domain_learn_class_tables(domain) : bx_domain_learn_tables(domain));
        EXPECT_LE(bx::detail::table_ids_lowered() - before, 2 * chain_length);
        EXPECT_EQ(table_count, domain->table_count);
    };
    auto expect_dense_ids = [](bx_domain_t domain) {
        size_t id = domain->table_count;
        for (bx_table_t table = domain->tables; table; table = table->next) EXPECT_EQ(id--, table->id);
        EXPECT_EQ(0u, id);
    };
    {
        SCOPED_TRACE("domain");
        domain_ptr domain(bx_new_domain());
        const std::vector<bx_node_t> nodes = build_chain(
            [&] { return bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete); });
        learn(domain.get(), false);
        expect_dense_ids(domain.get());
        // Node 1 of the chain after the prior (10 x 0.5 per row): parent 0
        // state 0 once, parent 1 state 1 once.
        const std::vector<double> expected = {6.0 / 11, 5.0 / 11, 5.0 / 11, 6.0 / 11};
        const std::vector<double> learned = values_of(bx_node_get_table(nodes[1]));
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], learned[i], kTol) << i;
    }
    {
        SCOPED_TRACE("class");
        bx::test::collection_ptr collection = bx::test::new_collection();
        bx_class_t unit = bx::test::named_class(collection.get(), "unit");
        bx_class_t main_class = bx::test::named_class(collection.get(), "main");
        build_chain([&] { return bx_class_new_node(unit, bx_node_category_chance, bx_node_kind_discrete); });
        ASSERT_NE(nullptr, bx_class_new_instance(main_class, unit));
        _bx_domain_structure* unit_domain = _bx_class_domain(unit);
        const size_t class_table_count = unit_domain->table_count;
        domain_ptr runtime(bx_class_create_domain(main_class));
        ASSERT_NE(nullptr, runtime.get());
        learn(runtime.get(), true);
        EXPECT_EQ(class_table_count, unit_domain->table_count);
        expect_dense_ids(unit_domain);
        expect_dense_ids(runtime.get());
    }
}

TEST(EmClassTables, StructureMismatchesAndSharedCgPriorsAreRefused)
{
    {
        class_fixture f;
        bx_node_get_experience_table(f.b);
        f.make_runtime();
        ASSERT_EQ(0, bx_domain_set_number_of_cases(f.runtime.get(), 1));
        ASSERT_EQ(0, bx_domain_compile(f.runtime.get()));
        ASSERT_EQ(0, bx_node_set_number_of_states(f.b, 4));  // the class node changed since
        EXPECT_EQ(bx_error_usage, bx_domain_learn_class_tables(f.runtime.get()));
    }
    {
        // A plain domain's nodes have no class nodes.
        bf_random random(1);
        em_network n(small_network(random));
        n.give_experience(0.0);
        n.store_cases({{0, 0, 0}});
        ASSERT_EQ(0, bx_domain_compile(n.domain.get()));
        EXPECT_EQ(bx_error_usage, bx_domain_learn_class_tables(n.domain.get()));
    }
    // A CG class node with positive experience behind two instances.
    for (double e : {1.0, 0.0}) {
        class_fixture f;
        bx_node_t y = bx_class_new_node(f.c, bx_node_category_chance, bx_node_kind_continuous);
        ASSERT_EQ(0, bx_node_set_name(y, "Y"));
        ASSERT_EQ(0, bx_node_add_parent(y, f.a));
        set_values(bx_node_get_experience_table(y), {e, e});
        f.make_runtime();
        ASSERT_EQ(0, bx_domain_set_number_of_cases(f.runtime.get(), 3));
        for (size_t c = 0; c < 3; ++c) {
            ASSERT_EQ(0, bx_node_set_case_value(f.node("I1.Y"), c, double(c)));
            ASSERT_EQ(0, bx_node_set_case_value(f.node("I2.Y"), c, double(c) * 2));
        }
        ASSERT_EQ(0, bx_domain_compile(f.runtime.get()));
        const double alpha = bx_node_get_alpha(y, 0);
        const bx_status_t status = bx_domain_learn_class_tables(f.runtime.get());
        if (e > 0) {
            EXPECT_EQ(bx_error_usage, status);
            EXPECT_EQ(alpha, bx_node_get_alpha(y, 0)) << "the class node's parameters are back";
        } else {
            EXPECT_EQ(0, status) << "both instances pool their counts";
            EXPECT_NEAR(1.5, bx_node_get_alpha(y, 0), kSingle ? 1e-6 : 1e-9);
            EXPECT_NEAR(1.5, bx_node_get_alpha(f.node("I1.Y"), 1), kSingle ? 1e-6 : 1e-9);
        }
    }
}

}  // namespace

namespace {

// Every allocation failure in class-table learning leaves the CG class
// node's parameters and the experience tables as before and no EM data
// behind, in the class nodes or the runtime nodes.
TEST(EmClassTables, AllocationFailuresRestoreTheClassNodes)
{
    for (long n = 0;; ++n) {
        class_fixture f;
        bx_node_t y = bx_class_new_node(f.c, bx_node_category_chance, bx_node_kind_continuous);
        ASSERT_EQ(0, bx_node_set_name(y, "Y"));
        ASSERT_EQ(0, bx_node_add_parent(y, f.a));
        ASSERT_EQ(0, bx_node_set_alpha(y, 0.75, 1));
        set_values(bx_node_get_experience_table(y), {0.0, 0.0});
        set_values(bx_node_get_experience_table(f.b), {1.0, 0.0});
        f.make_runtime();
        bx_domain_t runtime = f.runtime.get();
        ASSERT_EQ(0, bx_domain_set_number_of_cases(runtime, 4));
        for (size_t c = 0; c < 4; ++c) {
            ASSERT_EQ(0, bx_node_set_case_value(f.node("I1.Y"), c, double(c)));
            ASSERT_EQ(0, bx_node_set_case_state(f.node("I2.B"), c, c % 3));
        }
        ASSERT_EQ(0, bx_domain_compile(runtime));
        ASSERT_EQ(0, bx_domain_set_max_number_of_em_iterations(runtime, 2));
        const std::vector<bx_node_t> learned = {f.b, y, f.node("I1.Y"), f.node("I2.Y"), f.node("I1.B"),
                                                f.node("I2.B")};
        const std::vector<double> entries = all_entries(learned);

        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_learn_class_tables(runtime);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) {
            EXPECT_GT(n, 20);
            break;
        }
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        EXPECT_EQ(0.75, bx_node_get_alpha(y, 1)) << "after " << n;
        EXPECT_EQ((std::vector<double>{1.0, 0.0}), values_of(bx_node_get_experience_table(f.b))) << "after " << n;
        EXPECT_EQ(entries, all_entries(learned)) << "after " << n;
        for (bx_node_t node : {f.a, f.b, y, f.node("I1.Y"), f.node("I2.B")}) {
            ASSERT_EQ(nullptr, _bx_em_count_table(node)) << "after " << n;
            ASSERT_EQ(nullptr, _bx_em_prior_table(node));
        }
    }
}

}  // namespace
