// tests/inference/propagation/forest_walks_test.cpp: a forest of many junction
// trees with what makes its per-tree work reach beyond the tree: function
// nodes that read every tree, a decision node, and chain-graph blocks. Each
// tree's compilation, reset and propagation walk its own nodes, cliques and
// blocks (counted by the engine's walk-step hook), and the beliefs are those
// of the network.
#include <gtest/gtest.h>

#include "inference/inference.h"
#include "support/chain_blocks.h"
#include "support/pair_forest.h"
#include "support/test_domain.h"
#include "support/tolerances.h"

namespace {

using namespace bx::test;

// The pairs of a pair forest, propagated with findings on every B_i.
struct pair_forest_walks : pair_forest {
    static constexpr size_t pairs = 400;

    pair_forest_walks() : pair_forest(pairs) {}

    // Compiles, selects B_i = i mod 2 and propagates that; the walk steps
    // of the last propagation.
    unsigned long propagate_findings()
    {
        EXPECT_EQ(0, bx_domain_compile(domain));
        EXPECT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        for (size_t i = 0; i < pairs; ++i) EXPECT_EQ(0, bx_node_select_state(b[i], i % 2));
        const unsigned long before = bx::detail::walk_steps();
        EXPECT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        return bx::detail::walk_steps() - before;
    }

    // P(A = 0 | B = b) in every pair, and no node mark is left set.
    void expect_beliefs() const
    {
        const double given_b0 = 0.27 / 0.41, given_b1 = 0.03 / 0.59;
        for (size_t i = 0; i < pairs; ++i)
            EXPECT_NEAR(i % 2 ? given_b1 : given_b0, double(bx_node_get_belief(a[i], 0)), kBeliefTolerance) << i;
        for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
            EXPECT_EQ(0, node->mark);
    }
};

// The pairs, a function node F that reads every A_i and a function node G
// that reads F. The walk that finds the nodes new evidence can change
// passes from the trees into F; each tree's propagation clears the marks
// of its own nodes, and none is left set.
TEST(ForestWalks, FunctionNodesReadingEveryTreeLeaveEachPropagationInItsTree)
{
    pair_forest_walks forest;
    bx_node_t f = forest.node(bx_node_category_function, bx_node_kind_none);
    bx_node_t g = forest.node(bx_node_category_function, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(g, f));
    for (bx_node_t a : forest.a) ASSERT_EQ(0, bx_node_add_parent(f, a));
    EXPECT_LE(forest.propagate_findings(), 4 * (2 * pair_forest_walks::pairs + 2));
    forest.expect_beliefs();
}

// The pairs and a decision D under A_0, with no utility node. Each tree's
// walk that finds the nodes new evidence can change looks at the decisions
// of its own tree, not at every node of the domain.
TEST(ForestWalks, OneDecisionNodeLeavesEachPropagationInItsTree)
{
    pair_forest_walks forest;
    bx_node_t d = forest.node(bx_node_category_decision, bx_node_kind_discrete, 2);
    ASSERT_EQ(0, bx_node_add_parent(d, forest.a[0]));
    EXPECT_LE(forest.propagate_findings(), 4 * (2 * pair_forest_walks::pairs + 1));
    forest.expect_beliefs();
}

// A forest of chain-graph blocks: the parent table of each block is made
// from its members' parents, each potential goes to a clique found among
// those that hold one of its nodes, and each tree's reset multiplies in its
// own blocks.
TEST(ForestWalks, ChainGraphBlocksAreCompiledAndResetBlockByBlock)
{
    constexpr size_t units = 300;
    test_domain t;
    chain_forest forest(t.domain, units);
    unsigned long before = bx::detail::walk_steps();
    ASSERT_EQ(0, bx_domain_compile(t.domain)) << bx_error_name(bx_error_code());
    EXPECT_LE(bx::detail::walk_steps() - before, 20 * units);
    for (size_t i = 0; i < units; ++i) {
        _bx_chain_block_structure* block = forest.a[i]->chain_block;
        ASSERT_NE(nullptr, block);
        ASSERT_EQ(forest.p[i], block->parent_table->nodes[0]);
        EXPECT_EQ(nullptr, block->parent_table->nodes[1]);
        EXPECT_EQ(forest.a[i]->junction_tree, block->block_control->big_probability->nodes[0]->junction_tree);
        EXPECT_NEAR(chain_forest::a1(), double(bx_node_get_belief(forest.a[i], 1)), kBeliefTolerance) << i;
    }
    for (size_t i = 0; i < units; ++i) ASSERT_EQ(0, bx_node_touch_table(forest.p[i]));
    for (size_t i = 0; i < units; ++i) ASSERT_EQ(0, bx_node_select_state(forest.b[i], 1));
    before = bx::detail::walk_steps();
    ASSERT_EQ(0, bx_domain_propagate(t.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_LE(bx::detail::walk_steps() - before, 20 * units);
    for (size_t i = 0; i < units; ++i)
        EXPECT_NEAR(chain_forest::p0_given_b1(), double(bx_node_get_belief(forest.p[i], 0)), kBeliefTolerance) << i;
}

}  // namespace
