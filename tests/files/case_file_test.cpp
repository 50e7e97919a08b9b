// tests/files/case_file_test.cpp: case files: every finding form read into
// the entered evidence, every message with its line and code (a failed read
// leaving no evidence), the written text, and numbers written with the
// digits that read back.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/case_files.h"
#include "support/refusal.h"

namespace {

using bx::test::parse_message;

// A node's entered evidence: its findings, or its value.
std::vector<double> evidence(bx_node_t node)
{
    // A continuous node yields its one entered value, or nothing. A discrete node yields one
    // finding per state, so a selected state shows up as a single 1 among zeros.
    if (bx_node_get_kind(node) == bx_node_kind_continuous)
        return bx_node_evidence_is_entered(node) ? std::vector<double>{bx_node_get_entered_value(node)}
                                                 : std::vector<double>{};
    std::vector<double> findings;
    for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s)
        findings.push_back(bx_node_get_entered_finding(node, s));
    return findings;
}

bool any_evidence(bx_domain_t domain)
{
    // Walks the domain's node list. Nodes of kind none are skipped before their evidence is asked
    // for.
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
        if (bx_node_get_kind(node) != bx_node_kind_none && bx_node_evidence_is_entered(node)) return true;
    return false;
}

TEST(CaseFile, ReadsEveryFindingForm)
{
    // Each case gives the case-file text, the node it targets and the findings expected on that
    // node afterwards.
    struct read_case {
        const char* text;
        const char* node;
        std::vector<double> findings;
    };
    const std::vector<read_case> cases = {
        {"L: #1", "L", {0, 1, 0}},
        {"L: mid % a comment", "L", {0, 1, 0}},
        {"L: \"high\"", "L", {0, 0, 1}},
        {"L:\n(0 1\n0.5)", "L", {0, 1, 0.5}},
        {"B: true", "B", {0, 1}},
        {"B: false", "B", {1, 0}},
        {"B: #1", "B", {0, 1}},
        {"B: (0 1)", "B", {0, 1}},
        {"N: 2.0000000001", "N", {0, 1, 0}},
        {"N: 3", "N", {0, 0, 1}},
        {"I: -5", "I", {1, 0, 0}},
        {"I: 0", "I", {0, 1, 0}},
        {"I: 9.99", "I", {0, 1, 0}},
        {"I: 1e300", "I", {0, 0, 1}},
        {"Y: -2.5e3", "Y", {-2500}},
        // A likelihood of all ones is no evidence: the second entry is no repetition.
        {"L: (1 1 1) L: low", "L", {1, 0, 0}},
    };
    auto domain = bx::test::case_fixture();
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.text);
        // Evidence on M is entered afresh before every read, so the check at the end of the loop
        // shows that each read retracts what was entered before.
        ASSERT_EQ(0, bx_node_select_state(bx_domain_get_node_by_name(domain.get(), "M"), 1));
        const bx::test::file_read read = bx::test::parse_case_text(domain.get(), c.text);
        EXPECT_EQ(0, read.code);
        EXPECT_TRUE(read.messages.empty());
        EXPECT_EQ(c.findings, evidence(bx_domain_get_node_by_name(domain.get(), c.node)));
        EXPECT_EQ(0, bx_node_evidence_is_entered(bx_domain_get_node_by_name(domain.get(), "M")))
            << "earlier evidence is retracted";
    }
}

TEST(CaseFile, ReportsEveryErrorAndLeavesNoEvidence)
{
    // Each case gives the input text, the messages expected with their line numbers, and the
    // status code the read must return.
    struct error_case {
        const char* text;
        std::vector<parse_message> messages;
        bx_status_t code;
    };
    // A signed NaN is read as a number and then fails the nonnegativity check, whereas a bare nan
    // is not read as a number at all.
    const std::vector<error_case> cases = {
        {"L: #3", {{1, "`#' must be followed by a valid state index"}}, bx_error_parse},
        {"L: #1.5", {{1, "`#' must be followed by a valid state index"}}, bx_error_parse},
        {"L: # mid", {{1, "`#' must be followed by a valid state index"}}, bx_error_parse},
        {"Y: #0", {{1, "state index can only be specified for discrete nodes"}}, bx_error_parse},
        {"Y: (1)", {{1, "likelihood can only be specified for discrete nodes"}}, bx_error_parse},
        {"L: (1 2)", {{1, "likelihood vector too short"}}, bx_error_parse},
        {"L: (1 x 2)", {{1, "number expected"}}, bx_error_parse},
        {"L: (1 -2 2)", {{1, "likelihood values must be nonnegative"}}, bx_error_parse},
        {"L: (1 -nan 2)", {{1, "likelihood values must be nonnegative"}}, bx_error_parse},
        {"L: (1 nan 2)", {{1, "number expected"}}, bx_error_parse},
        {"L: (1 2 3 4)", {{1, "likelihood vector too long"}}, bx_error_parse},
        {"L: (1 2 3 ;", {{1, "')' expected"}}, bx_error_parse},
        {"L:\n", {{2, "unexpected end-of-file"}}, bx_error_parse},
        // A value no density holds, in every spelling: a NaN taken as
        // evidence made the next propagation fail with low_density.
        {"Y: -nan", {{1, "the value of `Y' must be finite"}}, bx_error_parse},
        {"Y: +NAN", {{1, "the value of `Y' must be finite"}}, bx_error_parse},
        {"Y: nan", {{1, "the value of `Y' must be finite"}}, bx_error_parse},
        {"Y: Inf", {{1, "the value of `Y' must be finite"}}, bx_error_parse},
        {"Y: -infinity", {{1, "the value of `Y' must be finite"}}, bx_error_parse},
        {"Y: 1E+999", {{1, "the value of `Y' must be finite"}}, bx_error_parse},
        {"L: mid\nY: -1e309", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        {"Y: \"a\"", {{1, "state labels are only allowed for labeled nodes"}}, bx_error_parse},
        {"Y: high", {{1, "state labels are only allowed for labeled nodes"}}, bx_error_parse},
        {"L: 2", {{1, "node L: numeric findings are only allowed for CG, numbered, and interval nodes"}},
         bx_error_parse},
        {"M: 2", {{1, "the state values of `M' do not form an increasing sequence"}}, bx_error_parse},
        {"N: 2.01", {{1, "no state of `N' corresponds to the value 2.01"}}, bx_error_parse},
        {"B: yes", {{1, "state of boolean node should be `false' or `true'"}}, bx_error_parse},
        {"B: \"true\"", {{1, "state labels are only allowed for labeled nodes"}}, bx_error_parse},
        {"N: two", {{1, "state labels are only allowed for labeled nodes"}}, bx_error_parse},
        {"L: medium", {{1, "\"medium\" is not a (unique) state label of `L'"}}, bx_error_parse},
        {"L: ;", {{1, "illegal token"}}, bx_error_parse},
        {"L: a.b", {{1, "illegal token"}}, bx_error_parse},
        {"L: \"mid", {{1, "string did not end"}, {1, "illegal token"}}, bx_error_parse},
        {"X: 1", {{1, "the domain has no node named `X'"}}, bx_error_parse},
        {"F: 1", {{1, "only chance and decision nodes can have findings"}}, bx_error_parse},
        {"L mid", {{1, "`:' expected"}}, bx_error_parse},
        {"3: 1", {{1, "node name expected"}}, bx_error_parse},
        {"L: mid\n\nL: low", {{3, "findings specified twice for `L'"}}, bx_error_parse},
        // Counted errors let the reading go on to the end.
        {"L: mid\nB: yes\nY: 1\nN: 7", {{2, "state of boolean node should be `false' or `true'"},
                                         {4, "no state of `N' corresponds to the value 7"}},
         bx_error_parse},
    };
    auto domain = bx::test::case_fixture();
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every text is read into the same domain. This is sound only because each failed read
        // must leave no evidence behind.
        const bx::test::file_read read = bx::test::parse_case_text(domain.get(), c.text);
        EXPECT_EQ(c.code, read.code);
        // The status is also left as the library's current error code.
        EXPECT_EQ(c.code, bx_error_code());
        EXPECT_EQ(c.messages, read.messages);
        // This holds for lines that were valid before the error too. In the last case, L: mid and
        // Y: 1 are read yet must not remain.
        EXPECT_FALSE(any_evidence(domain.get()));
    }
}

TEST(CaseFile, ChecksItsArgumentsAndFiles)
{
    auto domain = bx::test::case_fixture();
    // A null domain or null file name is a usage error, checked before any file is touched.
    EXPECT_EQ(bx_error_usage, bx_domain_parse_case(nullptr, "x", nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_domain_parse_case(domain.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_domain_save_case(nullptr, "x"));
    EXPECT_EQ(bx_error_usage, bx_domain_save_case(domain.get(), nullptr));
    EXPECT_EQ(bx_error_io, bx_domain_parse_case(domain.get(), "/nonexistent/case", nullptr, nullptr));
    EXPECT_EQ(bx_error_io, bx_domain_save_case(domain.get(), "/nonexistent/case"));
    // Selecting a state on L gives the case something to write, so the /dev/full save reaches the
    // failing write. /dev/full is a device on which every write fails.
    ASSERT_EQ(0, bx_node_select_state(bx_domain_get_node_by_name(domain.get(), "L"), 0));
    EXPECT_EQ(bx_error_io, bx_domain_save_case(domain.get(), "/dev/full")) << "the failed close or write";
    // A file that cannot be opened leaves the entered evidence as it was.
    EXPECT_EQ(bx_error_io, bx_domain_parse_case(domain.get(), "/nonexistent/case", nullptr, nullptr));
    EXPECT_EQ(1, bx_node_is_instantiated(bx_domain_get_node_by_name(domain.get(), "L")));
}

// Evidence entry takes an infinite likelihood, which has no text that reads
// back: the save is refused before the file is made and the evidence stays;
// the largest finite number is written and read back exactly.
TEST(CaseFile, RefusesToSaveAnInfiniteLikelihoodAndKeepsTheLargestFinite)
{
    auto domain = bx::test::case_fixture();
    bx_node_t node = bx_domain_get_node_by_name(domain.get(), "I");
    const std::string file = testing::TempDir() + "bx_case_infinite";
    // Removing any earlier file ensures the existence check below can only see a file made by this
    // save.
    std::remove(file.c_str());
    ASSERT_EQ(0, bx_node_enter_finding(node, 1, std::numeric_limits<bx_number_t>::infinity()));
    stale_error_code();
    EXPECT_EQ(bx_error_usage, bx_domain_save_case(domain.get(), file.c_str()));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_FALSE(std::ifstream(file).good()) << "a refused case file was made";
    EXPECT_TRUE(std::isinf(bx_node_get_entered_finding(node, 1)));

    // An infinite or NaN value of a continuous node is not even entered.
    ASSERT_EQ(0, bx_node_enter_finding(node, 1, std::numeric_limits<bx_number_t>::max()));
    bx_node_t y = bx_domain_get_node_by_name(domain.get(), "Y");
    // Negative infinity and NaN are both refused by bx_node_enter_value, and Y is left without
    // evidence.
    for (double value : {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(bx_error_usage, bx_node_enter_value(y, value)) << value;
        EXPECT_EQ(0, bx_node_evidence_is_entered(y));
    }

    // Exact equality makes the test fail if DBL_MAX is written with too few digits to read back as
    // DBL_MAX.
    const std::vector<double> entered = evidence(node);
    const std::string text = bx::test::case_text(domain.get());
    auto copy = bx::test::case_fixture();
    ASSERT_EQ(0, bx::test::parse_case_text(copy.get(), text).code) << text;
    EXPECT_EQ(entered, evidence(bx_domain_get_node_by_name(copy.get(), "I"))) << text;
}

// The NET reader lists the nodes in declaration order.
TEST(CaseFile, WritesTheNodesWithEvidenceInNodeListOrder)
{
    auto domain = bx::test::case_fixture();
    auto node = [&](const char* name) { return bx_domain_get_node_by_name(domain.get(), name); };
    // A label holding a tab and quotes shows how it is escaped inside the trailing % comment.
    ASSERT_EQ(0, bx_node_set_label(node("L"), "Level\t\"x\""));
    ASSERT_EQ(0, bx_node_select_state(node("L"), 1));
    ASSERT_EQ(0, bx_node_select_state(node("B"), 1));
    ASSERT_EQ(0, bx_node_select_state(node("N"), 2));
    ASSERT_EQ(0, bx_node_select_state(node("M"), 0));
    ASSERT_EQ(0, bx_node_enter_finding(node("I"), 1, 0.25));
    ASSERT_EQ(0, bx_node_enter_value(node("Y"), 1.0 / 3.0));
    EXPECT_EQ("L: \"mid\"\t% \"Level\\t\\\"x\\\"\"\n"
              "B: true\n"
              "N: 3\n"
              "M: #0\n"
              "I: (1 0.25 1)\n"
              "Y: 0.3333333333333333\n",
              bx::test::case_text(domain.get()));
    const std::string text = bx::test::case_text(domain.get());
    auto copy = bx::test::case_fixture();
    // Reading the written text into a fresh fixture must reproduce every node's evidence.
    const bx::test::file_read read = bx::test::parse_case_text(copy.get(), text);
    ASSERT_EQ(0, read.code);
    for (const char* name : {"L", "B", "N", "M", "I", "Y"})
        EXPECT_EQ(evidence(node(name)), evidence(bx_domain_get_node_by_name(copy.get(), name))) << name;
}

// Six digits would name another state, or no state at all.
TEST(CaseFile, NumberedStatesAreWrittenByAValueThatNamesThemOrByIndex)
{
    // The state values are 1, 1 + 1e-12 and 1.2345678. Written with six digits, the third would
    // become 1.23457, which names no state. The second cannot be told apart from 1 by its value,
    // so it is written by index.
    bx::test::test_domain net;
    bx_node_t n = net.discrete(3);
    ASSERT_EQ(0, bx_node_set_name(n, "N"));
    ASSERT_EQ(0, bx_node_set_subtype(n, bx_node_subtype_number));
    ASSERT_EQ(0, bx_node_set_state_value(n, 0, 1.0));
    ASSERT_EQ(0, bx_node_set_state_value(n, 1, 1.0 + 1e-12));
    ASSERT_EQ(0, bx_node_set_state_value(n, 2, 1.2345678));
    struct written_case {
        size_t state;
        const char* text;
    };
    for (const written_case& c : {written_case{2, "N: 1.2345678\n"}, written_case{1, "N: #1\n"},
                                  written_case{0, "N: 1\n"}}) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(0, bx_node_select_state(n, c.state));
        const std::string text = bx::test::case_text(net.domain);
        EXPECT_EQ(c.text, text);
        // Evidence is retracted before the written text is read back, so the selected state
        // afterwards comes only from that text.
        ASSERT_EQ(0, bx_domain_retract_findings(net.domain));
        EXPECT_EQ(0, bx::test::parse_case_text(net.domain, text).code);
        EXPECT_EQ(ptrdiff_t(c.state), bx_node_get_selected_state(n));
    }
}

}  // namespace
