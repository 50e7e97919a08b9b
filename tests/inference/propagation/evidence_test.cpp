// tests/inference/propagation/evidence_test.cpp: entering, selecting, retracting and
// querying evidence on nodes, and the evidence state of the junction trees
// of a compiled domain before and after propagation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "inference/inference.h"
#include "inference/small_network.h"
#include "support/refusal.h"

namespace {

// node is discrete with three states and value_node is continuous. Neither is compiled, so only
// entered evidence can be tested here.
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
    // The findings array does not exist until the first entry. Until then every finding reads as 1
    // with no error, and the node counts as having no evidence.
    EXPECT_EQ(nullptr, node->discrete.entered_findings);
    EXPECT_EQ(bx_number_t(1), bx_node_get_entered_finding(node, 2));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(0, bx_node_evidence_is_entered(node));

    ASSERT_EQ(0, bx_node_enter_finding(node, 1, bx_number_t(0.5)));
    EXPECT_EQ(1, bx_node_evidence_is_entered(node));
    EXPECT_EQ(1, bx_node_likelihood_is_entered(node));
    EXPECT_EQ(-1, bx_node_get_selected_state(node));  // every state still possible
    EXPECT_EQ(bx_number_t(0.5), bx_node_get_entered_finding(node, 1));

    // Setting all three findings back to 1 counts as no evidence, even though the array now
    // exists.
    for (size_t s = 0; s < 3; ++s) ASSERT_EQ(0, bx_node_enter_finding(node, s, 1));
    EXPECT_EQ(0, bx_node_evidence_is_entered(node));
}

TEST_F(Evidence, SelectionInstantiatesAndRetractionClears)
{
    ASSERT_EQ(0, bx_node_select_state(node, 2));
    EXPECT_EQ(2, bx_node_get_selected_state(node));
    EXPECT_EQ(1, bx_node_is_instantiated(node));
    EXPECT_EQ(0, bx_node_likelihood_is_entered(node));
    // Selecting state 2 sets the other findings to 0, so the node is instantiated and holds no
    // likelihood.
    EXPECT_EQ(bx_number_t(0), bx_node_get_entered_finding(node, 0));

    ASSERT_EQ(0, bx_node_retract_findings(node));
    EXPECT_EQ(0, bx_node_evidence_is_entered(node));
    EXPECT_EQ(-1, bx_node_get_selected_state(node));

    // A continuous node is instantiated by its value, not by findings.
    ASSERT_EQ(0, bx_node_enter_value(value_node, 2.5));
    EXPECT_EQ(1, bx_node_is_instantiated(value_node));
    EXPECT_EQ(2.5, bx_node_get_entered_value(value_node));
    ASSERT_EQ(0, bx_node_select_state(node, 0));
    // Retracting for the domain clears both the discrete selection and the continuous value.
    ASSERT_EQ(0, bx_domain_retract_findings(domain));
    EXPECT_EQ(0, bx_node_evidence_is_entered(value_node));
    EXPECT_EQ(0, bx_node_evidence_is_entered(node));
    stale_error_code();
    // Once the value is gone, reading it gives -1 and sets usage.
    EXPECT_EQ(-1.0, bx_node_get_entered_value(value_node));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST_F(Evidence, OneStateNodeWithoutFindingsIsInstantiated)
{
    // A fresh discrete node has one state here. That state counts as selected and instantiated
    // without any finding, but not as entered evidence.
    bx_node_t single = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    EXPECT_EQ(0, bx_node_get_selected_state(single));
    EXPECT_EQ(1, bx_node_is_instantiated(single));
    EXPECT_EQ(0, bx_node_evidence_is_entered(single));
}

TEST_F(Evidence, BadArgumentsAreRefusedAndChangeNothing)
{
    const bx_number_t nan = std::numeric_limits<bx_number_t>::quiet_NaN();
    struct Case {
        const char* name;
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
    // No refused call created the findings array or entered a value.
    EXPECT_EQ(nullptr, node->discrete.entered_findings);
    EXPECT_EQ(0, bx_node_evidence_is_entered(value_node));
    // A finding of 0 excludes a state and is accepted. Only negative and NaN findings are refused.
    EXPECT_EQ(0, bx_node_enter_finding(node, 0, 0));  // zero is a finding, not an error
}

TEST_F(Evidence, NodesOfAClassTakeNoEvidence)
{
    // Any non-NULL collection makes the domain record a class.
    char fake_collection;
    domain->class_collection = reinterpret_cast<_bx_cc_structure*>(&fake_collection);
    // The mutators return the usage code, the queries -1; each sets usage.
    struct Case {
        const char* name;
        std::function<long()> call;
        // mark is the value each call must return: the mutators return 1, and the queries -1.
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
        _bx_error_code = bx_error_none;
        EXPECT_EQ(c.mark, c.call());
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // None of the refused mutators changed either node.
    EXPECT_EQ(nullptr, node->discrete.entered_findings);
    EXPECT_EQ(0, value_node->continuous.entered);
    // The NULL is put back before TearDown deletes the domain.
    domain->class_collection = nullptr;
}

TEST_F(Evidence, PropagatedQueriesNeedACompiledDomain)
{
    stale_error_code();
    // Each propagated query on an uncompiled domain returns -1 and sets not_compiled.
    EXPECT_EQ(-1, bx_node_evidence_to_propagate(node));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    stale_error_code();
    EXPECT_EQ(bx_index_t(-1), bx_node_get_propagated_state(node));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    stale_error_code();
    EXPECT_EQ(bx_number_t(-1), bx_node_get_propagated_finding(node, 0));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    stale_error_code();
    // State 3 is out of range for three states. The range is checked before compilation, so this
    // case gives usage rather than not_compiled.
    EXPECT_EQ(bx_number_t(-1), bx_node_get_propagated_finding(node, 3));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1, bx_domain_evidence_to_propagate(domain));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
    stale_error_code();
    // Asking for equilibrium none is a usage error, which is also reported before compilation is
    // checked.
    EXPECT_EQ(-1, bx_domain_equilibrium_is(domain, bx_equilibrium_none));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1, bx_domain_evidence_mode_is(domain, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_not_compiled, bx_error_code());
}

TEST_F(Evidence, TouchingATableWithoutTreeOnlyClearsTheDomainFlags)
{
    domain->sensitivity_valid = 1;
    domain->log_likelihood_valid = 1;
    // With no junction tree there is nothing else to invalidate, yet the call returns 0 and clears
    // both domain flags.
    EXPECT_EQ(0, bx_node_touch_table(node));
    EXPECT_EQ(0, domain->sensitivity_valid);
    EXPECT_EQ(0, domain->log_likelihood_valid);
    EXPECT_EQ(bx_error_usage, bx_node_touch_table(nullptr));
}

TEST_F(Evidence, FailedCreationOfFindingsLeavesTheNodeWithout)
{
    // Allocation is failed from the next request on, and -1 turns the failures off again.
    bx::detail::fail_allocation_after(0);
    EXPECT_EQ(bx_error_no_memory, bx_node_select_state(node, 1));
    bx::detail::fail_allocation_after(-1);
    // The failed selection leaves no findings array behind, so the same selection succeeds once
    // allocation works.
    EXPECT_EQ(nullptr, node->discrete.entered_findings);
    EXPECT_EQ(0, bx_node_select_state(node, 1));
}

class PropagatedEvidence : public bx::test::SmallNetwork {
protected:
    // The small network compiles into one tree, and a's tree is that tree.
    _bx_jt_structure* tree() const { return a->junction_tree; }
};

TEST_F(PropagatedEvidence, CountFollowsEveryChangeOfEnteredEvidence)
{
    // The count in the tree is the number of nodes whose entered evidence differs from their
    // propagated evidence.
    EXPECT_EQ(0u, tree()->evidence_to_propagate);
    EXPECT_EQ(0, bx_domain_evidence_to_propagate(domain));
    EXPECT_EQ(1, bx_domain_evidence_mode_is(domain, bx_evidence_mode_fast_retraction))
        << "no propagated evidence: every mode holds";

    ASSERT_EQ(0, bx_node_select_state(a, 0));
    EXPECT_EQ(1u, tree()->evidence_to_propagate);
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    // Selecting the same node again, with the same or another state, still counts it only once.
    EXPECT_EQ(1u, tree()->evidence_to_propagate) << "the same selection again";
    ASSERT_EQ(0, bx_node_select_state(a, 1));
    EXPECT_EQ(1u, tree()->evidence_to_propagate) << "another selection of the same node";
    ASSERT_EQ(0, bx_node_enter_finding(b, 1, bx_number_t(0.5)));
    EXPECT_EQ(2u, tree()->evidence_to_propagate);
    EXPECT_EQ(1, bx_node_evidence_to_propagate(a));
    EXPECT_EQ(1, bx_jt_evidence_to_propagate(tree()));
    // An instantiated node is consistent before propagation, while b with its pending likelihood
    // is not.
    EXPECT_EQ(1, bx_node_is_consistent(a)) << "instantiated";
    EXPECT_EQ(0, bx_node_is_consistent(b));
    ASSERT_EQ(0, bx_node_enter_finding(b, 1, 1));
    // With every finding of b back to 1, b again matches its propagated state of no evidence and
    // drops out of the count.
    EXPECT_EQ(1u, tree()->evidence_to_propagate) << "back to the propagated finding";
    ASSERT_EQ(0, bx_node_retract_findings(a));
    // Retracting a brings the count to zero, so the domain has nothing to propagate.
    EXPECT_EQ(0u, tree()->evidence_to_propagate);
    EXPECT_EQ(0, bx_domain_evidence_to_propagate(domain));
}

TEST_F(PropagatedEvidence, FlagsAndFindingsAfterPropagation)
{
    ASSERT_EQ(0, bx_node_select_state(a, 1));
    ASSERT_EQ(0, bx_node_enter_finding(b, 0, bx_number_t(0.25)));
    // a is selected and b has a likelihood, so after propagation each has propagated evidence but
    // only b has a likelihood.
    ASSERT_EQ(0, propagate());

    EXPECT_EQ(0u, tree()->evidence_to_propagate);
    EXPECT_EQ(0, bx_node_evidence_to_propagate(a));
    EXPECT_EQ(1, bx_node_is_consistent(b));
    struct Case {
        const char* name;
        std::function<double()> call;
        double expected;
    } const cases[] = {
        {"A propagated", [&] { return bx_node_evidence_is_propagated(a); }, 1},
        {"B propagated", [&] { return bx_node_evidence_is_propagated(b); }, 1},
        {"A likelihood", [&] { return bx_node_likelihood_is_propagated(a); }, 0},
        {"B likelihood", [&] { return bx_node_likelihood_is_propagated(b); }, 1},
        {"A state", [&] { return double(bx_node_get_propagated_state(a)); }, 1},
        {"B state", [&] { return double(bx_node_get_propagated_state(b)); }, -1},
        {"A finding 0", [&] { return double(bx_node_get_propagated_finding(a, 0)); }, 0},
        {"A finding 1", [&] { return double(bx_node_get_propagated_finding(a, 1)); }, 1},
        {"B finding 0", [&] { return double(bx_node_get_propagated_finding(b, 0)); }, 0.25},
        {"domain propagated", [&] { return bx_domain_evidence_is_propagated(domain); }, 1},
        {"domain likelihood", [&] { return bx_domain_likelihood_is_propagated(domain); }, 1},
        {"domain CG evidence", [&] { return bx_domain_cg_evidence_is_propagated(domain); }, 0},
        {"tree propagated", [&] { return bx_jt_evidence_is_propagated(tree()); }, 1},
        {"tree likelihood", [&] { return bx_jt_likelihood_is_propagated(tree()); }, 1},
        {"tree CG evidence", [&] { return bx_jt_cg_evidence_is_propagated(tree()); }, 0},
        {"sum equilibrium", [&] { return bx_domain_equilibrium_is(domain, bx_equilibrium_sum); }, 1},
        {"max equilibrium", [&] { return bx_jt_equilibrium_is(tree(), bx_equilibrium_max); }, 0},
        {"normal mode", [&] { return bx_domain_evidence_mode_is(domain, bx_evidence_mode_normal); }, 1},
        {"fast mode", [&] { return bx_jt_evidence_mode_is(tree(), bx_evidence_mode_fast_retraction); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, c.call());
        EXPECT_EQ(bx_error_none, bx_error_code());
    }

    // The propagated evidence stays until the next propagation.
    ASSERT_EQ(0, bx_node_retract_findings(b));
    // The retraction of b is pending. Until the next propagation, b's propagated likelihood stays.
    EXPECT_EQ(1, bx_node_evidence_to_propagate(b));
    EXPECT_EQ(1, bx_node_likelihood_is_propagated(b));
    // After propagating with the max equilibrium, b's likelihood and evidence are gone and the
    // equilibrium has changed.
    ASSERT_EQ(0, propagate(bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(0, bx_domain_likelihood_is_propagated(domain));
    EXPECT_EQ(0, bx_node_evidence_is_propagated(b));
    EXPECT_EQ(1, bx_domain_equilibrium_is(domain, bx_equilibrium_max));

    // The evidence mode follows the last propagation, so fast retraction now holds and normal does
    // not.
    ASSERT_EQ(0, propagate(bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    EXPECT_EQ(1, bx_domain_evidence_mode_is(domain, bx_evidence_mode_fast_retraction));
    EXPECT_EQ(0, bx_jt_evidence_mode_is(tree(), bx_evidence_mode_normal));

    ASSERT_EQ(0, bx_domain_retract_findings(domain));
    ASSERT_EQ(0, propagate());
    EXPECT_EQ(0, bx_domain_evidence_is_propagated(domain));
    // Once everything is retracted and propagated, a has no propagated state and returns -1.
    EXPECT_EQ(bx_index_t(-1), bx_node_get_propagated_state(a));
}

TEST_F(PropagatedEvidence, OneStateNodeCountsAsPropagatedOnlyWithAFinding)
{
    // A new one-state node is added to a compiled copy of the network.
    ASSERT_EQ(0, bx_domain_uncompile(domain));
    bx_node_t single = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_add_parent(single, b));
    // One state under a binary parent gives two entries, both 1.
    bx::test::set_node_table(single, {1.0, 1.0});
    ASSERT_EQ(0, bx_domain_compile(domain));
    // The single state counts as the propagated state, but not as propagated evidence.
    EXPECT_EQ(0, bx_node_get_propagated_state(single));
    EXPECT_EQ(0, bx_node_evidence_is_propagated(single));
    EXPECT_EQ(0, bx_domain_evidence_is_propagated(domain));

    ASSERT_EQ(0, bx_node_enter_finding(single, 0, bx_number_t(0.5)));
    ASSERT_EQ(0, propagate());
    EXPECT_EQ(1, bx_node_evidence_is_propagated(single));
    EXPECT_EQ(1, bx_node_likelihood_is_propagated(single));
    // A finding of 0.5 on the only state scales every configuration by 0.5, and the normalization
    // constant with it.
    EXPECT_NEAR(0.5, bx_domain_get_normalization_constant(domain), bx::test::small_tolerance);
}

TEST_F(PropagatedEvidence, EvidenceSurvivesUncompilationAndIsPropagatedByCompilation)
{
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    // In round 0 a's selection has not been propagated before uncompiling. In round 1 the previous
    // compile has already propagated it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "entered evidence already propagated" : "entered evidence not propagated yet");
        ASSERT_EQ(0, bx_domain_uncompile(domain));
        // Uncompiling keeps the selection but leaves no tree to count against, so the count query
        // gives not_compiled.
        EXPECT_EQ(0, bx_node_get_selected_state(a));
        stale_error_code();
        EXPECT_EQ(-1, bx_domain_evidence_to_propagate(domain));
        EXPECT_EQ(bx_error_not_compiled, bx_error_code());
        ASSERT_EQ(0, bx_domain_compile(domain));
        // Compiling propagates the entered evidence, so nothing is left to propagate afterwards.
        EXPECT_EQ(0u, tree()->evidence_to_propagate);
        EXPECT_EQ(1, bx_node_evidence_is_propagated(a));
        EXPECT_EQ(0, bx_node_get_propagated_state(a));
        EXPECT_NEAR(0.9, double(bx_node_get_belief(b, 0)), bx::test::small_tolerance);
        EXPECT_NEAR(0.2, bx_domain_get_normalization_constant(domain), bx::test::small_tolerance);
    }
}

TEST_F(PropagatedEvidence, QueriesOfATreeWithoutEquilibrium)
{
    tree()->equilibrium = bx_equilibrium_none;  // as after a failed reset
    struct Case {
        const char* name;
        std::function<int()> call;
        int expected;
        bx_error_t code;
    } const cases[] = {
        {"to propagate", [&] { return bx_node_evidence_to_propagate(a); }, -1, bx_error_no_equilibrium},
        {"is propagated", [&] { return bx_node_evidence_is_propagated(a); }, -1, bx_error_no_equilibrium},
        {"is consistent", [&] { return bx_node_is_consistent(a); }, -1, bx_error_no_equilibrium},
        {"likelihood", [&] { return bx_node_likelihood_is_propagated(a); }, 0, bx_error_none},
        {"domain mode", [&] { return bx_domain_evidence_mode_is(domain, bx_evidence_mode_normal); }, -1,
         bx_error_no_equilibrium},
        {"tree mode", [&] { return bx_jt_evidence_mode_is(tree(), bx_evidence_mode_normal); }, -1,
         bx_error_no_equilibrium},
        {"domain equilibrium", [&] { return bx_domain_equilibrium_is(domain, bx_equilibrium_sum); }, 0,
         bx_error_none},
        {"none asked for", [&] { return bx_jt_equilibrium_is(tree(), bx_equilibrium_none); }, -1,
         bx_error_usage},
        {"bad mode", [&] { return bx_jt_evidence_mode_is(tree(), bx_evidence_mode_t(22)); }, -1,
         bx_error_usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stale_error_code();
        EXPECT_EQ(c.expected, c.call());
        EXPECT_EQ(c.code, bx_error_code());
    }
    // The sum equilibrium is restored, so the tree is left as compilation set it.
    tree()->equilibrium = bx_equilibrium_sum;
}

}  // namespace
