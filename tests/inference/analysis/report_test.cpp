// tests/inference/analysis/report_test.cpp: belief reports written to the log file,
// compared line by line with text worked out by hand for tiny networks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "inference/small_network.h"
#include "support/gaussian_oracle.h"
#include "support/log_capture.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using memory_log = bx::test::log_capture;

using namespace bx::test;

class BeliefReport : public SmallNetwork {
protected:
    void SetUp() override
    {
        SmallNetwork::SetUp();
        ASSERT_EQ(0, bx_domain_set_log_file(domain, log.stream()));
    }

    memory_log log;
};

TEST_F(BeliefReport, NodeLinesFollowTheFormats)
{
    ASSERT_EQ(0, _bx_node_report_beliefs(a));
    ASSERT_EQ(0, _bx_node_report_beliefs(b));
    EXPECT_EQ("\n    A:\n"
              "\tlow        0.2\n"
              "\thigh       0.8\n"
              "\n    B:\n"
              "\tstate0   0.42\n"
              "\tstate1   0.58\n",
              log.text());
}

TEST_F(BeliefReport, OnePossibleStateIsWrittenAsAFinding)
{
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    ASSERT_EQ(0, propagate());
    ASSERT_EQ(0, _bx_domain_report_beliefs(domain));
    // The domain lists its nodes newest first.
    EXPECT_EQ("\n\nBeliefs for chance nodes:\n"
              "\n    B:\n"
              "\tstate0   0.9\n"
              "\tstate1   0.1\n"
              "\n    A --> \"low\"\n",
              log.text());
}

TEST_F(BeliefReport, ChecksComeBeforeTheMissingLogFile)
{
    ASSERT_EQ(0, bx_domain_set_log_file(domain, nullptr));
    EXPECT_EQ(0, _bx_node_report_beliefs(a));
    EXPECT_EQ(0, _bx_domain_report_beliefs(domain));
    EXPECT_EQ(bx_error_usage, _bx_node_report_beliefs(nullptr));
    EXPECT_EQ(bx_error_usage, _bx_domain_report_beliefs(nullptr));

    ASSERT_EQ(0, propagate());
    a->junction_tree->equilibrium = bx_equilibrium_none;  // as after a failed reset
    stale_error_code();
    EXPECT_EQ(bx_error_no_equilibrium, _bx_node_report_beliefs(a));
    EXPECT_EQ(bx_error_no_equilibrium, bx_error_code());
    EXPECT_EQ(0, _bx_domain_report_beliefs(domain)) << "without a log file the domain report stops first";
    ASSERT_EQ(0, bx_domain_set_log_file(domain, log.stream()));
    EXPECT_EQ(bx_error_no_equilibrium, _bx_domain_report_beliefs(domain)) << "met through its first node";
    EXPECT_EQ("\n\nBeliefs for chance nodes:\n", log.text()) << "the header stays";

    ASSERT_EQ(0, bx_domain_uncompile(domain));
    EXPECT_EQ(bx_error_not_compiled, _bx_node_report_beliefs(a));
    EXPECT_EQ(bx_error_not_compiled, _bx_domain_report_beliefs(domain));
    EXPECT_EQ("\n\nBeliefs for chance nodes:\n", log.text());
}

TEST_F(BeliefReport, FailedWriteIsIo)
{
    FILE* read_only = std::fopen("/dev/null", "r");
    ASSERT_NE(nullptr, read_only);
    ASSERT_EQ(0, bx_domain_set_log_file(domain, read_only));
    stale_error_code();
    EXPECT_EQ(bx_error_io, _bx_node_report_beliefs(a));
    EXPECT_EQ(bx_error_io, bx_error_code());
    EXPECT_EQ(bx_error_io, _bx_domain_report_beliefs(domain));
    ASSERT_EQ(0, bx_domain_set_log_file(domain, nullptr));
    std::fclose(read_only);
}

// A continuous node's lines: X is the mixture of N(0, 1) and N(2, 1) with
// equal weights (mean 1, variance 2), and after its value is propagated a
// single arrow line.
TEST(ContinuousReport, MeanVarianceAndDeviationOrThePropagatedValue)
{
    std::vector<bx_node_t> nodes;
    domain_ptr domain(cg_build_domain(cg_two_component_mixture(), nodes));
    ASSERT_TRUE(domain);
    bx_node_t x = nodes[1];
    ASSERT_EQ(0, bx_node_set_name(x, "X"));
    ASSERT_EQ(0, bx_domain_compile(domain.get()));

    memory_log log;
    ASSERT_EQ(0, bx_domain_set_log_file(domain.get(), log.stream()));
    ASSERT_EQ(0, _bx_node_report_beliefs(x));
    ASSERT_EQ(0, bx_node_enter_value(x, -0.25));
    ASSERT_EQ(0, bx_domain_propagate(domain.get(), bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, _bx_node_report_beliefs(x));
    EXPECT_EQ("\n    X:\n"
              "\tMean: 1   Variance: 2   SD: 1.41421\n"
              "\n    X --> -0.25\n",
              log.text());
    ASSERT_EQ(0, bx_domain_set_log_file(domain.get(), nullptr));
}

// An influence diagram: a chance node C with one possible state, observed
// before a decision D (labels "go", "stay"), and a utility U over D (10 for
// go, -5 for stay). The decision's policy is uniform until it is decided, so
// its beliefs are 0.5 each and U's expected utility is 2.5.
TEST(InfluenceDiagramReport, UtilitiesAreAddedToEveryLine)
{
    bx_domain_t domain = bx_new_domain();
    bx_node_t d = new_named_node(domain, bx_node_category_decision, "D", 2);
    ASSERT_EQ(0, bx_node_set_state_label(d, 0, "go"));
    ASSERT_EQ(0, bx_node_set_state_label(d, 1, "stay"));
    bx_node_t c = new_named_node(domain, bx_node_category_chance, "C", 2);
    set_node_table(c, {1.0, 0.0});
    ASSERT_EQ(0, bx_node_add_parent(d, c));
    bx_node_t u = new_named_node(domain, bx_node_category_utility, "U", 1);
    ASSERT_EQ(0, bx_node_add_parent(u, d));
    set_node_table(u, {10.0, -5.0});
    ASSERT_EQ(0, bx_domain_compile(domain));
    memory_log log;
    ASSERT_EQ(0, bx_domain_set_log_file(domain, log.stream()));
    ASSERT_EQ(0, _bx_domain_report_beliefs(domain));
    EXPECT_EQ("\n\nBeliefs (and expected utilities) for decision nodes:\n"
              "\n    D:\n"
              "\tgo         0.5 (10)\n"
              "\tstay       0.5 (-5)\n"
              "\n\nBeliefs (and expected utilities) for chance nodes:\n"
              "\n    C --> #0 (2.5)\n"
              "\n\nExpected utilities for utility nodes:\n"
              "\n    U: 2.5\n"
              "\nOverall expected utility: 2.5\n",
              log.text());
    bx_domain_delete(domain);
}

}  // namespace
