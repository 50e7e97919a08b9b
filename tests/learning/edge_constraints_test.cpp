// tests/learning/edge_constraints_test.cpp: the structure-learning
// constraints between pairs of nodes, mirrored on both nodes, with their
// argument checks, removal, allocation failures and node deletion.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "learning/learning.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;

using bx::test::domain_ptr;

// The partners of a node's list, in list order.
std::vector<bx_node_t> partners(bx_node_t node)
{
    std::vector<bx_node_t> nodes;
    // The walk ends at a null list pointer, when the node has no constraints, or at the first
    // entry whose node is null, which ends the list.
    for (const _bx_edge_constraint_entry* entry = node->edge_constraints; entry && entry->node; ++entry)
        nodes.push_back(entry->node);
    return nodes;
}

// The domain is declared before the four nodes because members are initialized in declaration
// order, and chance() needs the domain to exist already.
class EdgeConstraints : public testing::Test {
protected:
    domain_ptr domain{bx_new_domain()};
    bx_node_t a = chance(), b = chance(), c = chance(), d = chance();

    bx_node_t chance()
    {
        return bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    }
};

TEST_F(EdgeConstraints, EachSideReadsTheMirror)
{
    struct Case {
        bx_edge_constraint_t set;
        bx_edge_constraint_t mirror;
    } const cases[] = {
        {bx_edge_constraint_edge_required, bx_edge_constraint_edge_required},
        {bx_edge_constraint_forward_edge_required, bx_edge_constraint_backward_edge_required},
        {bx_edge_constraint_backward_edge_required, bx_edge_constraint_forward_edge_required},
        {bx_edge_constraint_edge_forbidden, bx_edge_constraint_edge_forbidden},
        {bx_edge_constraint_forward_edge_forbidden, bx_edge_constraint_backward_edge_forbidden},
        {bx_edge_constraint_backward_edge_forbidden, bx_edge_constraint_forward_edge_forbidden},
    };
    // Every case writes the same pair (a, b), so each one overwrites the one before it instead of
    // adding an entry.
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.set));
        EXPECT_EQ(0, bx_node_set_edge_constraint(a, b, k.set));
        EXPECT_EQ(bx_error_none, bx_error_code());
        EXPECT_EQ(k.set, bx_node_get_edge_constraint(a, b));
        EXPECT_EQ(k.mirror, bx_node_get_edge_constraint(b, a));
        EXPECT_EQ(bx_error_none, bx_error_code());
    }
    // Overwriting kept one entry per side.
    EXPECT_EQ((std::vector<bx_node_t>{b}), partners(a));
    EXPECT_EQ((std::vector<bx_node_t>{a}), partners(b));
    // A pair that was never set reads as none, not as an error.
    EXPECT_EQ(bx_edge_constraint_none, bx_node_get_edge_constraint(a, c));
}

TEST_F(EdgeConstraints, NoneRemovesThePairAndTheLastEntryFillsTheGap)
{
    // The third call is made from d's side, yet it still adds d to a's list, as the third entry.
    ASSERT_EQ(0, bx_node_set_edge_constraint(a, b, bx_edge_constraint_edge_required));
    ASSERT_EQ(0, bx_node_set_edge_constraint(a, c, bx_edge_constraint_edge_forbidden));
    ASSERT_EQ(0, bx_node_set_edge_constraint(d, a, bx_edge_constraint_forward_edge_required));
    EXPECT_EQ((std::vector<bx_node_t>{b, c, d}), partners(a));

    // Overwriting keeps the position.
    ASSERT_EQ(0, bx_node_set_edge_constraint(c, a, bx_edge_constraint_backward_edge_forbidden));
    // Setting the pair from c's side rewrites the existing entry in its place, so c keeps its
    // second slot in a's list.
    EXPECT_EQ((std::vector<bx_node_t>{b, c, d}), partners(a));
    EXPECT_EQ(bx_edge_constraint_forward_edge_forbidden, bx_node_get_edge_constraint(a, c));

    EXPECT_EQ(0, bx_node_set_edge_constraint(b, a, bx_edge_constraint_none));
    // Removing b empties slot 0, and the last entry (d) moves into it, so the list goes from {b,
    // c, d} to {d, c}.
    EXPECT_EQ((std::vector<bx_node_t>{d, c}), partners(a));
    EXPECT_TRUE(partners(b).empty());
    EXPECT_EQ(bx_edge_constraint_none, bx_node_get_edge_constraint(a, b));
    // The pair d -> a was set as forward_required, so read from a it is the mirror,
    // backward_required.
    EXPECT_EQ(bx_edge_constraint_backward_edge_required, bx_node_get_edge_constraint(a, d));

    // Removing an absent pair is no error.
    EXPECT_EQ(0, bx_node_set_edge_constraint(b, c, bx_edge_constraint_none));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

TEST_F(EdgeConstraints, ArgumentChecks)
{
    domain_ptr other(bx_new_domain());
    bx_node_t stranger = bx_domain_new_node(other.get(), bx_node_category_chance, bx_node_kind_discrete);
    struct Case {
        bx_node_t node;
        bx_node_t partner;
        int code;
    } const cases[] = {
        {nullptr, b, 101}, {a, nullptr, 101}, {a, a, 101}, {a, stranger, 101},
        {a, b, 99},        {a, b, 107},       {a, b, -1},  {a, b, 0},
    };
    // Each case is refused with bx_error_usage, whether a node argument is bad (null, the same
    // node twice, or a node of another domain) or the constraint value is bad.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        stale_error_code();
        EXPECT_EQ(bx_error_usage,
                  bx_node_set_edge_constraint(k.node, k.partner, static_cast<bx_edge_constraint_t>(k.code)));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // None of the refused calls may have created a list on a.
    EXPECT_EQ(nullptr, a->edge_constraints);
    // The value 101 marks the cases with bad node arguments, and the getter is checked only on
    // those.
    for (const Case& k : cases) {
        if (k.code != 101) continue;
        stale_error_code();
        EXPECT_EQ(bx_edge_constraint_error, bx_node_get_edge_constraint(k.node, k.partner));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
}

TEST_F(EdgeConstraints, FailedGrowthAddsNoEntry)
{
    // With 0 successes the first allocation fails; with 1, the first one succeeds and the next one
    // fails. The inline comment names the list that each of these belongs to.
    for (long successes : {0L, 1L}) {  // the node's list, then the partner's
        SCOPED_TRACE(successes);
        fail_allocation_after(successes);
        EXPECT_EQ(bx_error_no_memory, bx_node_set_edge_constraint(a, b, bx_edge_constraint_edge_required));
        // -1 stops the injected failures, so the checks that follow run with normal allocation.
        fail_allocation_after(-1);
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        // Neither node keeps an entry, so a failure on the partner's side leaves no one-sided pair
        // behind.
        EXPECT_TRUE(partners(a).empty());
        EXPECT_TRUE(partners(b).empty());
        EXPECT_EQ(bx_edge_constraint_none, bx_node_get_edge_constraint(b, a));
    }
    // The same call succeeds once allocation works again, so the failed attempts left nothing that
    // blocks it.
    EXPECT_EQ(0, bx_node_set_edge_constraint(a, b, bx_edge_constraint_edge_required));
    EXPECT_EQ(bx_edge_constraint_edge_required, bx_node_get_edge_constraint(b, a));
}

TEST_F(EdgeConstraints, DeletingANodeRemovesItFromEveryPartner)
{
    ASSERT_EQ(0, bx_node_set_edge_constraint(a, b, bx_edge_constraint_edge_required));
    ASSERT_EQ(0, bx_node_set_edge_constraint(c, b, bx_edge_constraint_edge_forbidden));
    ASSERT_EQ(0, bx_node_set_edge_constraint(c, a, bx_edge_constraint_forward_edge_required));
    ASSERT_EQ(0, bx_node_set_edge_constraint(c, d, bx_edge_constraint_forward_edge_forbidden));
    // c's list is in insertion order: b, then a, then d.
    EXPECT_EQ((std::vector<bx_node_t>{b, a, d}), partners(c));

    ASSERT_EQ(0, bx_node_delete(b));
    // Deleting b drops it from slot 0 of c's list, and the last entry, d, fills that slot.
    EXPECT_EQ((std::vector<bx_node_t>{d, a}), partners(c));
    // b's entry in a's list goes too, leaving only c.
    EXPECT_EQ((std::vector<bx_node_t>{c}), partners(a));
    // The remaining pairs still read as mirrors of what was set from c's side.
    EXPECT_EQ(bx_edge_constraint_backward_edge_required, bx_node_get_edge_constraint(a, c));
    EXPECT_EQ(bx_edge_constraint_backward_edge_forbidden, bx_node_get_edge_constraint(d, c));
}

}  // namespace
