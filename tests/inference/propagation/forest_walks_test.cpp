// tests/inference/propagation/forest_walks_test.cpp: a forest of many junction
// trees with what makes its per-tree work reach beyond the tree: function
// nodes that read every tree, and chain-graph blocks. Each tree's
// compilation, reset and propagation walk its own nodes, cliques and blocks
// (counted by the engine's walk-step hook), and the beliefs are those of
// the network.
#include <gtest/gtest.h>

#include "inference/inference.h"
#include "support/chain_blocks.h"
#include "support/test_domain.h"
#include "support/tolerances.h"

namespace {

using namespace bx::test;

// Pairs A_i -> B_i (one tree each), a function node F that reads every A_i
// and a function node G that reads F. The walk that finds the nodes new
// evidence can change passes from the trees into F; each tree's
// propagation clears the marks of its own nodes, and none is left set.
TEST(ForestWalks, FunctionNodesReadingEveryTreeLeaveEachPropagationInItsTree)
{
    constexpr size_t pairs = 400;
    test_domain t;
    std::vector<bx_node_t> a, b;
    bx_node_t f = t.node(bx_node_category_function, bx_node_kind_none);
    bx_node_t g = t.node(bx_node_category_function, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(g, f));
    for (size_t i = 0; i < pairs; ++i) {
        a.push_back(t.discrete(2));
        b.push_back(t.discrete(2));
        ASSERT_EQ(0, bx_node_add_parent(b[i], a[i]));
        ASSERT_EQ(0, bx_node_add_parent(f, a[i]));
        bx_number_t* prior = bx_table_get_data(bx_node_get_table(a[i]));
        prior[0] = bx_number_t(0.3);
        prior[1] = bx_number_t(0.7);
        bx_number_t* given = bx_table_get_data(bx_node_get_table(b[i]));
        const double rows[4] = {0.9, 0.1, 0.2, 0.8};  // B | A = 0, B | A = 1
        for (int k = 0; k < 4; ++k) given[k] = bx_number_t(rows[k]);
    }
    ASSERT_EQ(0, bx_domain_compile(t.domain));
    ASSERT_EQ(0, bx_domain_propagate(t.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    for (size_t i = 0; i < pairs; ++i) ASSERT_EQ(0, bx_node_select_state(b[i], i % 2));
    const unsigned long before = bx::detail::walk_steps();
    ASSERT_EQ(0, bx_domain_propagate(t.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_LE(bx::detail::walk_steps() - before, 4 * (2 * pairs + 2));
    // P(A = 0 | B = b) = 0.3 P(b | A = 0) / P(b).
    const double given_b0 = 0.3 * 0.9 / (0.3 * 0.9 + 0.7 * 0.2), given_b1 = 0.3 * 0.1 / (0.3 * 0.1 + 0.7 * 0.8);
    for (size_t i = 0; i < pairs; ++i)
        EXPECT_NEAR(i % 2 ? given_b1 : given_b0, double(bx_node_get_belief(a[i], 0)), kBeliefTolerance) << i;
    for (bx_node_t node = bx_domain_get_first_node(t.domain); node; node = bx_node_get_next(node))
        EXPECT_EQ(0, node->mark);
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
