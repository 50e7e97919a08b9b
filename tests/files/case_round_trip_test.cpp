// tests/files/case_round_trip_test.cpp: random domains with every node kind
// and subtype (labels shared, escaped or absent; state values with many
// digits or too close to tell apart by six; infinite interval bounds), with
// random evidence saved as a case file and read back, and random cases
// saved as data files with every allowed separator and missing text, with
// and without the count column, and read back: the same evidence and the
// same cases, exactly.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/case_files.h"

namespace {

using rng = std::mt19937_64;

double uniform(rng& random, double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(random);
}

size_t pick(rng& random, size_t n)
{
    return std::uniform_int_distribution<size_t>(0, n - 1)(random);
}

// A number with awkward digits: many, few, tiny, huge or negative.
double awkward(rng& random)
{
    switch (pick(random, 5)) {
    case 0: return uniform(random, -1e6, 1e6);
    case 1: return double(int(uniform(random, -100, 100))) / 8;
    case 2: return uniform(random, 0, 1) * 1e-9;
    case 3: return 1.0 / double(1 + pick(random, 30));
    default: return uniform(random, -1, 1) * 1e12;
    }
}

// A discrete node of a random subtype with its labels or values.
void shape_discrete(bx_node_t node, rng& random)
{
    const size_t states = 1 + pick(random, 5);
    ASSERT_EQ(0, bx_node_set_number_of_states(node, states == 2 && pick(random, 2) ? 2 : states));
    const size_t n = bx_node_get_number_of_states(node);
    switch (pick(random, 4)) {
    case 0: {  // labels: plain, escaped, shared or absent
        const char* texts[] = {"low", "high", "say \"hi\"", "tab\there", "\xc3\xa9t\xc3\xa9", "low"};
        for (size_t s = 0; s < n; ++s)
            if (pick(random, 5)) {
                ASSERT_EQ(0, bx_node_set_state_label(node, s, texts[pick(random, 6)]));
            }
        break;
    }
    case 1:
        if (n == 2) {
            ASSERT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_boolean));
        }
        break;
    case 2: {  // values increasing; some too close to differ in six digits or at all within 1e-10
        ASSERT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_number));
        double v = awkward(random);
        for (size_t s = 0; s < n; ++s) {
            ASSERT_EQ(0, bx_node_set_state_value(node, s, v));
            v += pick(random, 3) == 0 ? std::fabs(v) * 1e-12 + 1e-300 : std::fabs(awkward(random)) + 1e-3;
        }
        break;
    }
    default: {  // bounds increasing, the ends possibly infinite
        ASSERT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_interval));
        double v = awkward(random);
        for (size_t s = 0; s <= n; ++s) {
            double bound = v;
            if (s == 0 && pick(random, 2)) bound = -DBL_MAX;
            if (s == n && pick(random, 2)) bound = DBL_MAX;
            ASSERT_EQ(0, bx_node_set_state_value(node, s, bound));
            v += std::fabs(awkward(random)) + 1e-3;
        }
        break;
    }
    }
}

// Chance nodes of both kinds, or discrete chance and decision nodes (no CG
// LIMIDs); about half of them named (the others get default names), and a
// label on some.
bx::test::domain_ptr random_domain(rng& random, bool continuous)
{
    bx::test::domain_ptr domain(bx_new_domain());
    const size_t count = 2 + pick(random, 8);
    for (size_t i = 0; i < count; ++i) {
        const bool cg = continuous && pick(random, 3) == 0;
        const auto category = !continuous && pick(random, 3) == 0 ? bx_node_category_decision : bx_node_category_chance;
        bx_node_t node = bx_domain_new_node(domain.get(), category, cg ? bx_node_kind_continuous : bx_node_kind_discrete);
        EXPECT_NE(nullptr, node);
        if (pick(random, 2)) {
            std::string name = "node_";
            name += std::to_string(i);
            EXPECT_EQ(0, bx_node_set_name(node, name.c_str()));
        }
        if (pick(random, 3) == 0) {
            EXPECT_EQ(0, bx_node_set_label(node, "a \"label\"\n"));
        }
        if (!cg) shape_discrete(node, random);
    }
    return domain;
}

std::vector<bx_node_t> nodes_of(bx_domain_t domain)
{
    std::vector<bx_node_t> nodes;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
        nodes.push_back(node);
    return nodes;
}

// Every node's entered evidence: findings, or the flag and the value.
std::vector<double> entered_evidence(bx_domain_t domain)
{
    std::vector<double> evidence;
    for (bx_node_t node : nodes_of(domain)) {
        if (bx_node_get_kind(node) == bx_node_kind_continuous) {
            const bool entered = bx_node_evidence_is_entered(node) == 1;
            evidence.push_back(entered);
            if (entered) evidence.push_back(bx_node_get_entered_value(node));
        } else {
            for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s)
                evidence.push_back(bx_node_get_entered_finding(node, s));
        }
    }
    return evidence;
}

TEST(CaseRoundTrip, SavedEvidenceReadsBackExactly)
{
    rng random(25);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        auto domain = random_domain(random, round % 2 == 0);
        for (bx_node_t node : nodes_of(domain.get())) {
            if (bx_node_get_kind(node) == bx_node_kind_continuous) {
                if (pick(random, 2)) {
                    ASSERT_EQ(0, bx_node_enter_value(node, awkward(random)));
                }
                continue;
            }
            const size_t n = bx_node_get_number_of_states(node);
            switch (pick(random, 3)) {
            case 0: ASSERT_EQ(0, bx_node_select_state(node, pick(random, n))); break;
            case 1:
                for (size_t s = 0; s < n; ++s) {
                    ASSERT_EQ(0, bx_node_enter_finding(node, s, bx_number_t(pick(random, 3) ? std::fabs(awkward(random)) : 0)));
                }
                break;
            default: break;
            }
        }
        const std::vector<double> before = entered_evidence(domain.get());
        bx_status_t code;
        const std::string text = bx::test::case_text(domain.get(), &code);
        ASSERT_EQ(0, code);
        ASSERT_EQ(0, bx_domain_retract_findings(domain.get()));
        const bx::test::file_read read = bx::test::parse_case_text(domain.get(), text);
        ASSERT_EQ(0, read.code) << text;
        EXPECT_EQ(before, entered_evidence(domain.get())) << text;
    }
}

TEST(CaseRoundTrip, SavedCasesReadBackExactly)
{
    struct format {
        const char* separator;
        const char* missing;
    };
    const format formats[] = {{" ", "*"}, {"\t", "?"}, {", ", "*"}, {",", ""}, {" , ", ""}, {"\t,", "?"},
                              {"  ", "?"}};
    rng random(115);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        auto domain = random_domain(random, round % 2 == 0);
        bx_domain_t d = domain.get();
        const std::vector<bx_node_t> nodes = nodes_of(d);
        const format f = formats[round % std::size(formats)];
        const int include_counts = round % 3 != 0;
        const size_t count = 1 + pick(random, 40);
        ASSERT_EQ(0, bx_domain_set_number_of_cases(d, count));
        for (size_t c = 0; c < count; ++c) {
            for (bx_node_t node : nodes) {
                if (pick(random, 4) == 0) continue;  // missing
                if (bx_node_get_kind(node) == bx_node_kind_continuous) {
                    ASSERT_EQ(0, bx_node_set_case_value(node, c, awkward(random)));
                } else {
                    ASSERT_EQ(0, bx_node_set_case_state(node, c, pick(random, bx_node_get_number_of_states(node))));
                }
            }
            // A case of one node, all missing, would be an empty line without a count.
            if (nodes.size() == 1 && !include_counts && !bx_node_case_is_set(nodes[0], c)) {
                ASSERT_EQ(0, bx_node_set_case_state(nodes[0], c, 0));
            }
            if (include_counts && pick(random, 2)) {
                ASSERT_EQ(0, bx_domain_set_case_count(d, c, bx_number_t(std::fabs(awkward(random)))));
            }
        }
        const auto before = bx::test::stored_cases(d, nodes);
        bx_status_t code;
        const std::string text = bx::test::cases_text(d, nodes, nullptr, include_counts, f.separator, f.missing, &code);
        ASSERT_EQ(0, code);
        const bx::test::file_read read = bx::test::parse_cases_text(d, text);
        ASSERT_EQ(0, read.code) << text;
        EXPECT_TRUE(read.messages.empty());
        EXPECT_EQ(before, bx::test::stored_cases(d, nodes, count)) << text;
    }
}

}  // namespace
