// tests/inference/evidence_test.cpp: entering, selecting, retracting and
// querying evidence on nodes of a domain that is not compiled.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "inference/inference.h"

namespace {

// One discrete chance node with three states and one continuous chance node, in an uncompiled
// domain.
class Evidence : public ::testing::Test {
protected:
    void SetUp() override
    {
        domain = bx_new_domain();
        node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        node->discrete.number_of_states = 3;  // no table yet, so the count may be set directly
        value_node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_continuous);
    }
    void TearDown() override { bx_domain_delete(domain); }

    bx_domain_t domain;
    bx_node_t node;
    bx_node_t value_node;
};

TEST_F(Evidence, FindingsAreCreatedOnFirstEntryAndDefaultToOne)
{
    // No findings array exists until the first entry; reading a finding before then returns 1 and
    // sets no error.
    EXPECT_EQ(nullptr, node->discrete.entered_findings);
    EXPECT_EQ(bx_number_t(1), bx_node_get_entered_finding(node, 2));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(0, bx_node_evidence_is_entered(node));

    // A finding of 0.5 on one state is soft evidence: evidence and a likelihood are entered, but
    // no state is selected.
    ASSERT_EQ(0, bx_node_enter_finding(node, 1, bx_number_t(0.5)));
    EXPECT_EQ(1, bx_node_evidence_is_entered(node));
    EXPECT_EQ(1, bx_node_likelihood_is_entered(node));
    EXPECT_EQ(-1, bx_node_get_selected_state(node));  // every state still possible
    EXPECT_EQ(bx_number_t(0.5), bx_node_get_entered_finding(node, 1));

    // Once every finding is 1 again the node reports no evidence, so entered is judged by the
    // values and not by whether the array exists.
    for (size_t s = 0; s < 3; ++s) ASSERT_EQ(0, bx_node_enter_finding(node, s, 1));
    EXPECT_EQ(0, bx_node_evidence_is_entered(node));
}

TEST_F(Evidence, SelectionInstantiatesAndRetractionClears)
{
    // Selecting a state gives findings of 1 on that state and 0 on the others; this is hard
    // evidence, so it is not a likelihood.
    ASSERT_EQ(0, bx_node_select_state(node, 2));
    EXPECT_EQ(2, bx_node_get_selected_state(node));
    EXPECT_EQ(1, bx_node_is_instantiated(node));
    EXPECT_EQ(0, bx_node_likelihood_is_entered(node));
    EXPECT_EQ(bx_number_t(0), bx_node_get_entered_finding(node, 0));

    ASSERT_EQ(0, bx_node_retract_findings(node));
    EXPECT_EQ(0, bx_node_evidence_is_entered(node));
    EXPECT_EQ(-1, bx_node_get_selected_state(node));

    ASSERT_EQ(0, bx_node_enter_value(value_node, 2.5));
    EXPECT_EQ(1, bx_node_is_instantiated(value_node));
    EXPECT_EQ(2.5, bx_node_get_entered_value(value_node));
    ASSERT_EQ(0, bx_node_select_state(node, 0));
    // Retracting at the domain level clears the discrete node and the continuous node together.
    ASSERT_EQ(0, bx_domain_retract_findings(domain));
    EXPECT_EQ(0, bx_node_evidence_is_entered(value_node));
    EXPECT_EQ(0, bx_node_evidence_is_entered(node));
    // With no value entered, reading the value returns -1 and sets usage.
    EXPECT_EQ(-1.0, bx_node_get_entered_value(value_node));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

// A freshly made discrete node is treated as a one-state node: its only state counts as selected
// and the node as instantiated, yet no evidence is entered.
TEST_F(Evidence, OneStateNodeWithoutFindingsIsInstantiated)
{
    bx_node_t single = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    EXPECT_EQ(0, bx_node_get_selected_state(single));
    EXPECT_EQ(1, bx_node_is_instantiated(single));
    EXPECT_EQ(0, bx_node_evidence_is_entered(single));
}

TEST_F(Evidence, BadArgumentsAreRefusedAndChangeNothing)
{
    // NaN passes a check of the form value < 0, so it needs its own case to show that it is also
    // refused.
    const bx_number_t nan = std::numeric_limits<bx_number_t>::quiet_NaN();
    struct Case {
        const char* name;
        // Every call runs in order while the array is initialised; the checks afterwards show that
        // none of them left findings or a value behind.
        bx_status_t result;
    } const cases[] = {
        {"negative finding", bx_node_enter_finding(node, 0, bx_number_t(-0.1))},
        {"NaN finding", bx_node_enter_finding(node, 0, nan)},
        {"state out of range", bx_node_enter_finding(node, 3, 1)},
        {"NULL node", bx_node_enter_finding(nullptr, 0, 1)},
        {"continuous node", bx_node_select_state(value_node, 0)},
        {"selection out of range", bx_node_select_state(node, static_cast<size_t>(-1))},
        {"value on a discrete node", bx_node_enter_value(node, 1.0)},
        {"retract NULL", bx_node_retract_findings(nullptr)},
        {"retract in NULL domain", bx_domain_retract_findings(nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bx_error_usage, c.result);
    }
    EXPECT_EQ(nullptr, node->discrete.entered_findings);
    EXPECT_EQ(0, bx_node_evidence_is_entered(value_node));
    EXPECT_EQ(0, bx_node_enter_finding(node, 0, 0));  // zero is a finding, not an error
}

TEST_F(Evidence, NodesOfAClassTakeNoEvidence)
{
    // Any non-NULL collection makes the domain record a class.
    char fake_collection;
    // The pointer is set back to nullptr at the end of the test, before TearDown deletes the
    // domain.
    domain->class_collection = reinterpret_cast<_bx_cc_structure*>(&fake_collection);
    // The mutators return the usage code, the queries -1; each sets usage.
    struct Case {
        const char* name;
        std::function<long()> call;
        long mark;
    } const cases[] = {
        {"enter finding", [&] { return long(bx_node_enter_finding(node, 0, 0)); }, 1},
        {"select state", [&] { return long(bx_node_select_state(node, 0)); }, 1},
        {"enter value", [&] { return long(bx_node_enter_value(value_node, 1.0)); }, 1},
        {"retract", [&] { return long(bx_node_retract_findings(node)); }, 1},
        {"evidence is entered", [&] { return long(bx_node_evidence_is_entered(node)); }, -1},
        {"likelihood is entered", [&] { return long(bx_node_likelihood_is_entered(value_node)); }, -1},
        {"is instantiated", [&] { return long(bx_node_is_instantiated(node)); }, -1},
        {"selected state", [&] { return long(bx_node_get_selected_state(node)); }, -1},
        {"entered finding", [&] { return long(bx_node_get_entered_finding(node, 0)); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The code is reset before each call, so the usage seen afterwards comes from this case
        // and not from an earlier one.
        _bx_error_code = bx_error_none;
        EXPECT_EQ(c.mark, c.call());
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // None of the refused mutators created findings or entered a value.
    EXPECT_EQ(nullptr, node->discrete.entered_findings);
    EXPECT_EQ(0, value_node->continuous.entered);
    domain->class_collection = nullptr;
}

TEST_F(Evidence, PropagatedQueriesNeedACompiledDomain)
{
    EXPECT_EQ(-1, bx_node_evidence_to_propagate(node));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    EXPECT_EQ(bx_index_t(-1), bx_node_get_propagated_state(node));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    EXPECT_EQ(bx_number_t(-1), bx_node_get_propagated_finding(node, 0));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    // An out-of-range state gives usage rather than not_compiled, so the argument check comes
    // before the compilation check.
    EXPECT_EQ(bx_number_t(-1), bx_node_get_propagated_finding(node, 3));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(-1, bx_domain_evidence_to_propagate(domain));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    // bx_equilibrium_none is refused as an argument with usage before compilation is checked.
    EXPECT_EQ(-1, bx_domain_equilibrium_is(domain, bx_equilibrium_none));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(-1, bx_domain_evidence_mode_is(domain, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
}

// With no junction tree to mark, touching a table only clears the two validity flags on the domain
// and still succeeds.
TEST_F(Evidence, TouchingATableWithoutTreeOnlyClearsTheDomainFlags)
{
    domain->sensitivity_valid = 1;
    domain->log_likelihood_valid = 1;
    EXPECT_EQ(0, bx_node_touch_table(node));
    EXPECT_EQ(0, domain->sensitivity_valid);
    EXPECT_EQ(0, domain->log_likelihood_valid);
    EXPECT_EQ(bx_error_usage, bx_node_touch_table(nullptr));
}

TEST_F(Evidence, FailedCreationOfFindingsLeavesTheNodeWithout)
{
    // fail_allocation_after(0) makes the next allocation fail, and -1 turns the injection off
    // again; the failed select leaves no findings array, and the retry succeeds.
    bx::detail::fail_allocation_after(0);
    EXPECT_EQ(bx_error_no_memory, bx_node_select_state(node, 1));
    bx::detail::fail_allocation_after(-1);
    EXPECT_EQ(nullptr, node->discrete.entered_findings);
    EXPECT_EQ(0, bx_node_select_state(node, 1));
}

}  // namespace
