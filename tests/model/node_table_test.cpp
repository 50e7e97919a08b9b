// tests/model/node_table_test.cpp: node tables made on demand, reordering
// a table's nodes (with a node table's experience table in step), and the CG
// parameters of continuous chance nodes.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "tables/tables.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using Domain = bx::test::test_domain;

// Walks the table's node array up to its null terminator and copies each node, so a whole order
// can be compared in one check.
std::vector<bx_node_t> nodes_of(bx_table_t table)
{
    std::vector<bx_node_t> list;
    for (bx_node_t* n = bx_table_get_nodes(table); *n; ++n) list.push_back(*n);
    return list;
}

// Copies the table's `size` numbers, so later checks compare values rather than a pointer into
// storage the table may replace.
std::vector<bx_number_t> data_of(bx_table_t table)
{
    return {table->data, table->data + table->size};
}

// A -> X <- B; X's table lists A and B in parent order, then X.
TEST(NodeTable, DiscreteNodeGetsItsParentsThenItself)
{
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3), x = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(x, a));
    ASSERT_EQ(0, bx_node_add_parent(x, b));
    bx_node_t* parents = bx_node_get_parents(x);
    bx_table_t table = bx_node_get_table(x);
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(bx_error_none, bx_error_code());
    // The expected order comes from X's parent list, not from the order of the `add_parent` calls,
    // so the test holds however that list orders A and B; the owner X comes last.
    EXPECT_EQ((std::vector<bx_node_t>{parents[0], parents[1], x}), nodes_of(table));
    // 12 = 2 states of A × 3 of B × 2 of X, one entry per joint configuration.
    EXPECT_EQ(12u, bx_table_get_size(table));
    EXPECT_EQ(std::vector<bx_number_t>(12, 1), data_of(table));
    EXPECT_EQ(bx_table_kind_probability, table->kind);
    EXPECT_EQ(bx_table_role_node, table->role);
    EXPECT_EQ(x, table->owner);
    // A second call returns the same pointer, so the table is built on the first request and kept
    // on the node.
    EXPECT_EQ(table, bx_node_get_table(x));  // made once
}

// D -> Y <- C (D discrete with 2 states, C continuous): two CG rows with
// mean 0, variance 1 and coefficient 0; Y is the head, C the tail.
TEST(NodeTable, ContinuousNodeGetsUnitVarianceRows)
{
    Domain d;
    bx_node_t dp = d.discrete(2), c = d.continuous(), y = d.continuous();
    ASSERT_EQ(0, bx_node_add_parent(y, c));
    ASSERT_EQ(0, bx_node_add_parent(y, dp));
    bx_table_t table = bx_node_get_table(y);
    ASSERT_NE(nullptr, table);
    // The discrete parent comes first, then the head Y, then the continuous tail C, regardless of
    // the order the parents were added.
    EXPECT_EQ((std::vector<bx_node_t>{dp, y, c}), nodes_of(table));
    // The row width is checked exactly because the CG tests below find row i at `cg_data + i *
    // cg_width`.
    ASSERT_EQ(5u, table->cg_width);
    EXPECT_EQ((std::vector<signed char>{bx_cg_status_head, bx_cg_status_tail}),
              std::vector<signed char>(table->cg_statuses, table->cg_statuses + 2));
    // One CG row per state of the discrete parent, so there are two rows here.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(0.0, bx_node_get_alpha(y, i));
        EXPECT_EQ(1.0, bx_node_get_gamma(y, i));
        EXPECT_EQ(0.0, bx_node_get_beta(y, c, i));
    }
}

TEST(NodeTable, UtilityNodeGetsItsParentsAndZeros)
{
    Domain d;
    bx_node_t a = d.discrete(3), u = d.node(bx_node_category_utility, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(u, a));
    bx_table_t table = bx_node_get_table(u);
    ASSERT_NE(nullptr, table);
    // Unlike a chance node's table, a utility node's table lists only its parents, not the node
    // itself.
    EXPECT_EQ((std::vector<bx_node_t>{a}), nodes_of(table));
    EXPECT_EQ(bx_table_kind_utility, table->kind);
    // Three zeros, one per state of A, with no dimension for U itself.
    EXPECT_EQ(std::vector<bx_number_t>(3, 0), data_of(table));
}

TEST(NodeTable, RefusesNodesWithoutTablesAndRollsBack)
{
    Domain d;
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_table(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    bx_node_t f = d.node(bx_node_category_function, bx_node_kind_none);
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_table(f));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    bx_node_t a = d.discrete(2), x = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(x, a));
    // The count is taken before the failing attempts, so the loop can show that a failed build
    // leaves no table registered in the domain.
    const size_t tables = d.domain->table_count;
    int n = 0;
    // Failure n makes the n-th allocation fail, and -1 turns failures off again; n grows until the
    // build succeeds, so every allocation the build makes is made to fail once.
    for (;; ++n) {
        bx::detail::fail_allocation_after(n);
        bx_table_t table = bx_node_get_table(x);
        bx::detail::fail_allocation_after(-1);
        if (table) break;
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        EXPECT_EQ(nullptr, x->table);
        EXPECT_EQ(tables, d.domain->table_count);
    }
    // The build needs at least two allocations, so at least two different failure points were
    // rolled back.
    EXPECT_GE(n, 2);
}

TEST(CgParameters, SettersStoreAndCheck)
{
    Domain d;
    bx_node_t dp = d.discrete(2), c = d.continuous(), y = d.continuous();
    ASSERT_EQ(0, bx_node_add_parent(y, dp));
    ASSERT_EQ(0, bx_node_add_parent(y, c));
    // Index 1 is the second row, the one for the second state of DP; row 0 keeps its defaults.
    EXPECT_EQ(0, bx_node_set_alpha(y, 1.5, 1));
    EXPECT_EQ(0, bx_node_set_gamma(y, 2.5, 1));
    EXPECT_EQ(0, bx_node_set_beta(y, -0.5, c, 1));
    EXPECT_EQ(1.5, bx_node_get_alpha(y, 1));
    EXPECT_EQ(2.5, bx_node_get_gamma(y, 1));
    EXPECT_EQ(-0.5, bx_node_get_beta(y, c, 1));
    EXPECT_EQ(0.0, bx_node_get_alpha(y, 0));
    // Row 1 starts one row width past the start of the CG data.
    const double* row = y->table->cg_data + y->table->cg_width;
    // The row holds 1.5 and 2.5 in its first two slots, and C's coefficient sits at offset 3; the
    // other slots stay 0.
    EXPECT_EQ((std::vector<double>{1.5, 2.5, 0.0, -0.5, 0.0}), std::vector<double>(row, row + 5));

    struct Case {
        const char* name;
        bx_status_t status;
        double value;
    };
    // Each setter and getter runs while the array is initialised, in the order written; every
    // refused getter returns -1.
    const Case cases[] = {
        {"beta on the node itself", bx_node_set_beta(y, 0.5, y, 0), bx_node_get_beta(y, y, 0)},
        {"beta on a discrete parent", bx_node_set_beta(y, 0.5, dp, 0), bx_node_get_beta(y, dp, 0)},
        {"beta on no parent", bx_node_set_beta(y, 0.5, nullptr, 0), bx_node_get_beta(y, nullptr, 0)},
        {"negative variance", bx_node_set_gamma(y, -1.0, 0), bx_node_get_gamma(y, 2)},
        {"index beyond the table", bx_node_set_alpha(y, 1.0, 2), bx_node_get_alpha(y, 2)},
        {"discrete node", bx_node_set_alpha(dp, 1.0, 0), bx_node_get_alpha(dp, 0)},
        {"no node", bx_node_set_alpha(nullptr, 1.0, 0), bx_node_get_alpha(nullptr, 0)},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        EXPECT_EQ(bx_error_usage, refused.status);
        EXPECT_EQ(-1.0, refused.value);
    }
    // After the refusals, the error code reads `bx_error_usage`.
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ((std::vector<double>{1.5, 2.5, 0.0, -0.5, 0.0}), std::vector<double>(row, row + 5));
    // Row 0's variance is still its default of 1 after the refused negative-variance setter.
    EXPECT_EQ(0.0, bx_node_get_gamma(y, 0) - 1.0);  // unchanged by the refused setters
}

// No propagation can use a NaN or infinite mean, coefficient or variance
// (its means and variances would come out NaN, reported with code 0): the
// setters refuse them and keep the row, and make no table for them.
TEST(CgParameters, NaNAndInfiniteParametersAreRefused)
{
    Domain d;
    bx_node_t c = d.continuous(), y = d.continuous();
    ASSERT_EQ(0, bx_node_add_parent(y, c));
    // Non-default values are stored first, so a refused call that overwrote the row with anything
    // would show up against `kept`.
    ASSERT_EQ(0, bx_node_set_alpha(y, 1.5, 0));
    ASSERT_EQ(0, bx_node_set_gamma(y, 2.5, 0));
    ASSERT_EQ(0, bx_node_set_beta(y, -0.5, c, 0));
    const double* row = y->table->cg_data;
    const std::vector<double> kept(row, row + y->table->cg_width);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // Both signs of NaN and of infinity are tried, for each of the three setters.
    for (double value : {nan, -nan, inf, -inf}) {
        SCOPED_TRACE(value);
        stale_error_code();
        EXPECT_EQ(bx_error_usage, bx_node_set_alpha(y, value, 0));
        EXPECT_EQ(bx_error_usage, bx_node_set_gamma(y, value, 0));
        EXPECT_EQ(bx_error_usage, bx_node_set_beta(y, value, c, 0));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(kept, std::vector<double>(row, row + y->table->cg_width));
    }
    // The fresh node has no table yet, so this checks that a refused setter does not build one as
    // a side effect.
    bx_node_t fresh = d.continuous();
    EXPECT_EQ(bx_error_usage, bx_node_set_gamma(fresh, nan, 0));
    EXPECT_EQ(nullptr, fresh->table) << "a refused value makes no table";
}

// A (2), B (3) -> X (2): reordering X's table to [B, A, X] keeps every
// probability with its configuration; the experience table follows.
TEST(ReorderNodes, PermutesDataAndKeepsCompanionsInStep)
{
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3), x = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(x, a));
    ASSERT_EQ(0, bx_node_add_parent(x, b));
    bx_table_t table = bx_node_get_table(x);
    // Each entry holds its own index, so after reordering, every value tells where it came from.
    for (size_t i = 0; i < table->size; ++i) table->data[i] = bx_number_t(i);
    std::vector<bx_node_t> old_order = nodes_of(table);
    bx_node_t parents_only[] = {old_order[0], old_order[1], nullptr};
    // The experience table spans only X's two parents (n0 × n1 entries) and is attached to X by
    // hand, so the reorder must find it through the node.
    bx_table_t experience = _bx_create_table(d.domain, parents_only, bx_table_kind_experience, bx_table_role_node, 1);
    experience->owner = x;
    x->experience_table = experience;
    for (size_t i = 0; i < experience->size; ++i) experience->data[i] = bx_number_t(100 + i);

    // Only the two parents swap; X stays last, as the owner must.
    bx_node_t order[] = {old_order[1], old_order[0], x, nullptr};
    ASSERT_EQ(0, bx_table_reorder_nodes(table, order));
    EXPECT_EQ((std::vector<bx_node_t>{old_order[1], old_order[0], x}), nodes_of(table));
    EXPECT_EQ((std::vector<bx_node_t>{old_order[1], old_order[0]}), nodes_of(experience));
    const size_t n0 = bx_node_get_number_of_states(old_order[0]), n1 = bx_node_get_number_of_states(old_order[1]);
    for (size_t p0 = 0; p0 < n0; ++p0)
        for (size_t p1 = 0; p1 < n1; ++p1) {
            for (size_t s = 0; s < 2; ++s)
                EXPECT_EQ(bx_number_t((p0 * n1 + p1) * 2 + s), table->data[(p1 * n0 + p0) * 2 + s]);
            EXPECT_EQ(bx_number_t(100 + p0 * n1 + p1), experience->data[p1 * n0 + p0]);
        }

    // Reordering the experience table moves the node table along.
    bx_node_t back[] = {old_order[0], old_order[1], nullptr};
    // Reordering the companion table back restores the node table's order and every entry, so
    // reordering works from either table of the pair.
    ASSERT_EQ(0, bx_table_reorder_nodes(experience, back));
    EXPECT_EQ(old_order, nodes_of(table));
    for (size_t i = 0; i < table->size; ++i) EXPECT_EQ(bx_number_t(i), table->data[i]);
}

TEST(ReorderNodes, RefusesBadOrdersAndForeignTables)
{
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3), x = d.discrete(2), other = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(x, a));
    ASSERT_EQ(0, bx_node_add_parent(x, b));
    bx_table_t table = bx_node_get_table(x);
    for (size_t i = 0; i < table->size; ++i) table->data[i] = bx_number_t(i);
    const std::vector<bx_node_t> nodes = nodes_of(table);
    const std::vector<bx_number_t> data = data_of(table);
    // Each order is refused in turn: owner first, a parent missing, a node not in the table, and a
    // node given twice; the table's nodes and data must stay as they were.
    bx_node_t owner_first[] = {x, nodes[0], nodes[1], nullptr};
    bx_node_t too_short[] = {nodes[1], x, nullptr};
    bx_node_t stranger[] = {nodes[1], other, x, nullptr};
    bx_node_t twice[] = {nodes[1], nodes[1], x, nullptr};
    bx_node_t* orders[] = {owner_first, too_short, stranger, twice, nullptr};
    for (bx_node_t* order : orders) {
        stale_error_code();
        EXPECT_EQ(bx_error_usage, bx_table_reorder_nodes(table, order));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(nodes, nodes_of(table));
        EXPECT_EQ(data, data_of(table));
    }
    // A null table is refused with the same code.
    EXPECT_EQ(bx_error_usage, bx_table_reorder_nodes(nullptr, owner_first));

    bx_node_t pair[] = {a, b, nullptr}, swapped[] = {b, a, nullptr};
    // The clique table has the clique role, and reordering it is refused.
    bx_table_t clique = _bx_create_table(d.domain, pair, bx_table_kind_probability, bx_table_role_clique, 1);
    EXPECT_EQ(bx_error_usage, bx_table_reorder_nodes(clique, swapped));
    // A table made for the caller may be reordered.
    bx_table_t marginal = _bx_table_get_marginal(clique, swapped, bx_equilibrium_sum, bx_evidence_mode_normal, 0);
    ASSERT_NE(nullptr, marginal);
    EXPECT_EQ(0, bx_table_reorder_nodes(marginal, pair));
    EXPECT_EQ(0, bx_table_delete(marginal));
}

TEST(ReorderNodes, AllocationFailureLeavesEveryTableAsItWas)
{
    // A fixed seed makes the table data the same on every run.
    std::mt19937 generator(9);
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3), c = d.discrete(2), x = d.discrete(3);
    for (bx_node_t p : {a, b, c}) ASSERT_EQ(0, bx_node_add_parent(x, p));
    bx_table_t table = bx_node_get_table(x);
    for (size_t i = 0; i < table->size; ++i) table->data[i] = bx_number_t(generator() % 100);
    const std::vector<bx_node_t> nodes = nodes_of(table);
    // The fading table spans X's three parents and is attached to X, so a reorder has to move it
    // too.
    bx_table_t fading = _bx_create_table(d.domain, std::vector<bx_node_t>{nodes[0], nodes[1], nodes[2], nullptr}.data(),
                                         bx_table_kind_fading, bx_table_role_node, 1);
    fading->owner = x;
    x->fading_table = fading;
    const std::vector<bx_number_t> data = data_of(table);
    bx_node_t order[] = {nodes[2], nodes[0], nodes[1], x, nullptr};
    int n = 0;
    // Each failing attempt must leave the node table's order and data and the fading table's order
    // as they were.
    for (;; ++n) {
        bx::detail::fail_allocation_after(n);
        bx_status_t status = bx_table_reorder_nodes(table, order);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        EXPECT_EQ(bx_error_no_memory, status);
        EXPECT_EQ(nodes, nodes_of(table));
        EXPECT_EQ(data, data_of(table));
        EXPECT_EQ((std::vector<bx_node_t>{nodes[0], nodes[1], nodes[2]}), nodes_of(fading));
    }
    // A successful reorder needs at least four allocations, so at least four rollback points were
    // exercised.
    EXPECT_GE(n, 4);
    // Only the successful reorder moves the fading table to the new parent order.
    EXPECT_EQ((std::vector<bx_node_t>{nodes[2], nodes[0], nodes[1]}), nodes_of(fading));
}

// Y with continuous parents C1, C2: swapping them moves the coefficients
// along and keeps both tails (a coefficient of 0 for now must not turn a
// parent absent, or a coefficient set later would be ignored).
TEST(ReorderNodes, MovesCgCoefficientsWithTheirParents)
{
    Domain d;
    bx_node_t dp = d.discrete(2), c1 = d.continuous(), c2 = d.continuous(), y = d.continuous();
    for (bx_node_t p : {dp, c1, c2}) ASSERT_EQ(0, bx_node_add_parent(y, p));
    bx_table_t table = bx_node_get_table(y);
    const std::vector<bx_node_t> nodes = nodes_of(table);
    // Only C1's coefficient in row 1 is set; C2's stays 0, which checks that a zero coefficient
    // still keeps its parent as a tail.
    ASSERT_EQ(0, bx_node_set_beta(y, 0.25, nodes[2], 1));
    ASSERT_EQ(0, bx_node_set_alpha(y, 3.0, 1));
    // The two continuous tails swap places, while DP and the head Y keep their places.
    bx_node_t order[] = {dp, y, nodes[3], nodes[2], nullptr};
    ASSERT_EQ(0, bx_table_reorder_nodes(table, order));
    EXPECT_EQ((std::vector<bx_node_t>{dp, y, nodes[3], nodes[2]}), nodes_of(table));
    EXPECT_EQ(0.25, bx_node_get_beta(y, nodes[2], 1));
    EXPECT_EQ(0.0, bx_node_get_beta(y, nodes[3], 1));
    EXPECT_EQ(3.0, bx_node_get_alpha(y, 1));
    // Row 0's variance keeps its default of 1 through the reorder.
    EXPECT_EQ(1.0, bx_node_get_gamma(y, 0));
    // Both tails keep the tail status after the swap, including the one whose coefficient is 0.
    EXPECT_EQ((std::vector<signed char>{bx_cg_status_head, bx_cg_status_tail, bx_cg_status_tail}),
              std::vector<signed char>(table->cg_statuses, table->cg_statuses + 3));
}

}  // namespace
