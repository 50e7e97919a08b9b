// tests/tables/cg_algebra_test.cpp: the CG table algebra: combination
// (copying, substitution of regressions, the recursive splits and their
// clean-up, the refusal of two mutually conditional parts), the complement
// with its tolerances, strong and weak marginalization (worked mixtures,
// weights, tails, restriction and worker threads), and the mean-and-variance
// marginal. Joint densities are checked against the Gaussian oracle's
// joint of the same regressions.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/gaussian_oracle.h"
#include "support/test_domain.h"
#include "tables/tables.h"
#include "support/refusal.h"

namespace {

using bx::test::cg_network;
using bx::test::cg_node;

constexpr double kTol = 1e-12;   // CG data are double in both builds

struct Domain : bx::test::test_domain {
    bx_table_t table(std::vector<bx_node_t> nodes)
    {
        return make_table(std::move(nodes), bx_table_kind_probability, bx_table_role_internal, 1);
    }
};

double& own(bx_table_t t, size_t c, size_t i) { return t->cg_data[c * t->cg_width + _bx_cg_own_offset(i)]; }
double& pair(bx_table_t t, size_t c, size_t i, size_t j)
{
    return t->cg_data[c * t->cg_width + _bx_cg_pair_offset(i, j)];
}
void set_statuses(bx_table_t t, std::vector<int> statuses)
{
    for (size_t i = 0; i < statuses.size(); ++i) t->cg_statuses[i] = static_cast<signed char>(statuses[i]);
}
std::vector<int> statuses_of(bx_table_t t) { return std::vector<int>(t->cg_statuses, t->cg_statuses + t->continuous_count); }
std::vector<double> cg_of(bx_table_t t) { return std::vector<double>(t->cg_data, t->cg_data + t->size * t->cg_width); }

// A continuous node of a regression network: intercept, variance and
// coefficients on earlier nodes.
cg_node regression(double alpha, double gamma, std::vector<size_t> parents = {}, std::vector<double> beta = {})
{
    cg_node node;
    node.continuous = true;
    node.parents = std::move(parents);
    node.alpha = {alpha};
    node.gamma = {gamma};
    node.beta = {std::move(beta)};
    return node;
}

// Expects the table's single configuration to hold the joint density of the
// network's nodes (table position i holds network node at[i]).
void expect_joint(bx_table_t t, const cg_network& net, const std::vector<size_t>& at)
{
    const auto components = bx::test::cg_oracle_components(net, {});
    ASSERT_EQ(1u, components.size());
    const auto& joint = components[0];
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_EQ(bx_cg_status_head, t->cg_statuses[i]) << "node " << i;
        EXPECT_NEAR(joint.mean[at[i]], own(t, 0, i), kTol) << "mean " << i;
        for (size_t j = 0; j <= i; ++j)
            EXPECT_NEAR(joint.covariance[at[i]][at[j]], pair(t, 0, i, j), kTol) << "covariance " << i << ", " << j;
    }
}

// ---------------------------------------------------------------------------
// Combination

TEST(CgCombination, SmallPartWithoutHeadsChangesNothing)
{
    Domain d;
    bx_node_t x = d.continuous(), y = d.continuous();
    bx_table_t big = d.table({x, y}), small = d.table({x, y});
    set_statuses(big, {bx_cg_status_head, bx_cg_status_tail});
    own(big, 0, 0) = 1.0;
    pair(big, 0, 0, 0) = 2.0;
    pair(big, 0, 0, 1) = 0.5;
    set_statuses(small, {bx_cg_status_tail, bx_cg_status_absent});
    const auto before = cg_of(big);
    EXPECT_EQ(0, _bx_cg_combine_tables(big, small));
    EXPECT_EQ(before, cg_of(big));
    EXPECT_EQ((std::vector<int>{bx_cg_status_head, bx_cg_status_tail}), statuses_of(big));
}

TEST(CgCombination, DisjointHeadsAreCopiedIn)
{
    Domain d;
    bx_node_t x = d.continuous(), y = d.continuous();
    bx_table_t big = d.table({x, y}), small = d.table({y});
    set_statuses(big, {bx_cg_status_head, bx_cg_status_absent});
    own(big, 0, 0) = 1.0;
    pair(big, 0, 0, 0) = 2.0;
    set_statuses(small, {bx_cg_status_head});
    own(small, 0, 0) = 3.0;
    pair(small, 0, 0, 0) = 5.0;
    EXPECT_EQ(0, _bx_cg_combine_tables(big, small));
    EXPECT_EQ((std::vector<int>{bx_cg_status_head, bx_cg_status_head}), statuses_of(big));
    EXPECT_EQ((std::vector<double>{1.0, 2.0, 3.0, 0.0, 5.0}), cg_of(big));
}

// Small part X | Y into big part Y: X gets mean a + b E[Y], covariance
// b Var(Y) with Y and variance Var(X | Y) + b^2 Var(Y).
TEST(CgCombination, SmallRegressionIsSubstituted)
{
    Domain d;
    bx_node_t y = d.continuous(), x = d.continuous();
    bx_table_t big = d.table({y, x}), small = d.table({x, y});
    set_statuses(big, {bx_cg_status_head, bx_cg_status_absent});
    own(big, 0, 0) = 2.0;
    pair(big, 0, 0, 0) = 3.0;
    set_statuses(small, {bx_cg_status_head, bx_cg_status_tail});
    own(small, 0, 0) = 1.0;
    pair(small, 0, 0, 0) = 0.5;
    pair(small, 0, 1, 0) = 1.5;
    EXPECT_EQ(0, _bx_cg_combine_tables(big, small));
    EXPECT_EQ((std::vector<int>{bx_cg_status_head, bx_cg_status_head}), statuses_of(big));
    EXPECT_DOUBLE_EQ(4.0, own(big, 0, 1));
    EXPECT_DOUBLE_EQ(4.5, pair(big, 0, 0, 1));
    EXPECT_DOUBLE_EQ(7.25, pair(big, 0, 1, 1));
    EXPECT_DOUBLE_EQ(3.0, pair(big, 0, 0, 0));
}

// Big part Y | X (with a tail Z that the small part lacks) and small part
// X: Y becomes a head jointly with X and keeps its coefficient on Z.
TEST(CgCombination, BigRegressionOnSmallHeadIsSubstituted)
{
    Domain d;
    bx_node_t x = d.continuous(), y = d.continuous(), z = d.continuous();
    bx_table_t big = d.table({x, y, z}), small = d.table({x});
    set_statuses(big, {bx_cg_status_tail, bx_cg_status_head, bx_cg_status_tail});
    own(big, 0, 1) = 1.0;
    pair(big, 0, 1, 1) = 1.0;
    pair(big, 0, 1, 0) = 2.0;
    pair(big, 0, 1, 2) = -0.5;
    set_statuses(small, {bx_cg_status_head});
    own(small, 0, 0) = 3.0;
    pair(small, 0, 0, 0) = 2.0;
    EXPECT_EQ(0, _bx_cg_combine_tables(big, small));
    EXPECT_EQ((std::vector<int>{bx_cg_status_head, bx_cg_status_head, bx_cg_status_tail}), statuses_of(big));
    EXPECT_DOUBLE_EQ(3.0, own(big, 0, 0));
    EXPECT_DOUBLE_EQ(7.0, own(big, 0, 1));
    EXPECT_DOUBLE_EQ(4.0, pair(big, 0, 1, 0));
    EXPECT_DOUBLE_EQ(9.0, pair(big, 0, 1, 1));
    EXPECT_DOUBLE_EQ(-0.5, pair(big, 0, 1, 2));
    EXPECT_DOUBLE_EQ(0.0, pair(big, 0, 0, 2));
}

// Every big configuration receives the small configuration of its own
// states of the shared discrete nodes, whatever their order.
TEST(CgCombination, ConfigurationsFollowTheSharedDiscreteNodes)
{
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3), x = d.continuous();
    bx_table_t big = d.table({a, b, x}), small = d.table({b, x});
    set_statuses(big, {bx_cg_status_absent});
    set_statuses(small, {bx_cg_status_head});
    for (size_t s = 0; s < 3; ++s) {
        own(small, s, 0) = 10.0 + double(s);
        pair(small, s, 0, 0) = 1.0 + double(s);
    }
    EXPECT_EQ(0, _bx_cg_combine_tables(big, small));
    for (size_t c = 0; c < 6; ++c) {
        EXPECT_DOUBLE_EQ(10.0 + double(c % 3), own(big, c, 0)) << c;
        EXPECT_DOUBLE_EQ(1.0 + double(c % 3), pair(big, c, 0, 0)) << c;
    }
}

TEST(CgCombination, MutuallyConditionalPartsAreRefused)
{
    Domain d;
    bx_node_t x = d.continuous(), y = d.continuous();
    bx_table_t big = d.table({x, y}), small = d.table({x, y});
    set_statuses(big, {bx_cg_status_tail, bx_cg_status_head});   // Y | X
    pair(big, 0, 1, 0) = 1.0;
    pair(big, 0, 1, 1) = 1.0;
    set_statuses(small, {bx_cg_status_head, bx_cg_status_tail});  // X | Y
    pair(small, 0, 0, 1) = 1.0;
    pair(small, 0, 0, 0) = 1.0;
    const auto before = cg_of(big);
    EXPECT_EQ(bx_error_error, _bx_cg_combine_tables(big, small));
    EXPECT_EQ(bx_error_error, bx_error_code());
    EXPECT_EQ(before, cg_of(big));
    EXPECT_EQ((std::vector<int>{bx_cg_status_tail, bx_cg_status_head}), statuses_of(big));
}

// Big part p(Y | X) p(W), small part p(X | W): each holds a head of the
// other as a tail. The big part is split (every small head is a big tail),
// and the product is the joint of the chain W -> X -> Y.
TEST(CgCombination, RecursiveSplitOfTheBigPart)
{
    Domain d;
    bx_node_t w = d.continuous(), x = d.continuous(), y = d.continuous();
    bx_table_t big = d.table({w, x, y}), small = d.table({x, w});
    set_statuses(big, {bx_cg_status_head, bx_cg_status_tail, bx_cg_status_head});
    own(big, 0, 0) = 0.5;     // W ~ N(0.5, 2)
    pair(big, 0, 0, 0) = 2.0;
    own(big, 0, 2) = -1.0;    // Y = -1 + 0.8 X + N(0, 0.3)
    pair(big, 0, 2, 2) = 0.3;
    pair(big, 0, 2, 1) = 0.8;
    set_statuses(small, {bx_cg_status_head, bx_cg_status_tail});
    own(small, 0, 0) = 1.0;   // X = 1 - 1.2 W + N(0, 0.7)
    pair(small, 0, 0, 0) = 0.7;
    pair(small, 0, 0, 1) = -1.2;
    ASSERT_EQ(0, _bx_cg_combine_tables(big, small));
    cg_network chain;
    chain.nodes = {regression(0.5, 2.0), regression(1.0, 0.7, {0}, {-1.2}), regression(-1.0, 0.3, {1}, {0.8})};
    expect_joint(big, chain, {0, 1, 2});
}

// Big part p(Y | X) p(W | X), small part p(X) p(V | W): X's coefficient on
// W is 0 while W depends on X, so the small part is split; the product is
// the joint of X -> Y, X -> W -> V.
TEST(CgCombination, RecursiveSplitOfTheSmallPart)
{
    Domain d;
    bx_node_t x = d.continuous(), y = d.continuous(), w = d.continuous(), v = d.continuous();
    bx_table_t big = d.table({x, y, w, v}), small = d.table({x, v, w});
    set_statuses(big, {bx_cg_status_tail, bx_cg_status_head, bx_cg_status_head, bx_cg_status_absent});
    own(big, 0, 1) = 2.0;     // Y = 2 + 0.5 X + N(0, 1)
    pair(big, 0, 1, 1) = 1.0;
    pair(big, 0, 1, 0) = 0.5;
    own(big, 0, 2) = -1.0;    // W = -1 - 0.7 X + N(0, 0.4)
    pair(big, 0, 2, 2) = 0.4;
    pair(big, 0, 2, 0) = -0.7;
    set_statuses(small, {bx_cg_status_head, bx_cg_status_head, bx_cg_status_tail});
    own(small, 0, 0) = 0.3;   // X ~ N(0.3, 1.5)
    pair(small, 0, 0, 0) = 1.5;
    own(small, 0, 1) = 0.1;   // V = 0.1 + 1.1 W + N(0, 0.6)
    pair(small, 0, 1, 1) = 0.6;
    pair(small, 0, 1, 2) = 1.1;
    ASSERT_EQ(0, _bx_cg_combine_tables(big, small));
    cg_network net;
    net.nodes = {regression(0.3, 1.5), regression(2.0, 1.0, {0}, {0.5}), regression(-1.0, 0.4, {0}, {-0.7}),
                 regression(0.1, 0.6, {2}, {1.1})};
    expect_joint(big, net, {0, 1, 2, 3});
}

// After a split, a head's coefficient on a tail that is not its ancestor in
// the network is exactly 0: rounding noise planted there goes, while a
// descendant keeps its coefficient.
TEST(CgCombination, SplitClearsCoefficientsOnNonAncestorTails)
{
    Domain d;
    bx_node_t z = d.continuous(), w = d.continuous(), x = d.continuous(), y = d.continuous();
    ASSERT_EQ(0, bx_node_add_parent(x, w));
    ASSERT_EQ(0, bx_node_add_parent(y, x));
    ASSERT_EQ(0, bx_node_add_parent(y, z));
    bx_table_t big = d.table({z, w, x, y}), small = d.table({x, w});
    set_statuses(big, {bx_cg_status_tail, bx_cg_status_head, bx_cg_status_tail, bx_cg_status_head});
    pair(big, 0, 1, 1) = 2.0;     // W ~ N(0, 2), noise on Z
    pair(big, 0, 1, 0) = 1e-17;
    pair(big, 0, 3, 3) = 0.3;     // Y = 0.8 X - 0.5 Z + N(0, 0.3)
    pair(big, 0, 3, 2) = 0.8;
    pair(big, 0, 3, 0) = -0.5;
    set_statuses(small, {bx_cg_status_head, bx_cg_status_tail});
    pair(small, 0, 0, 0) = 0.7;   // X = -1.2 W + N(0, 0.7)
    pair(small, 0, 0, 1) = -1.2;
    ASSERT_EQ(0, _bx_cg_combine_tables(big, small));
    EXPECT_EQ((std::vector<int>{bx_cg_status_tail, bx_cg_status_head, bx_cg_status_head, bx_cg_status_head}),
              statuses_of(big));
    EXPECT_EQ(0.0, pair(big, 0, 1, 0));   // W is no descendant of Z
    EXPECT_EQ(0.0, pair(big, 0, 2, 0));   // nor is X
    EXPECT_NEAR(-0.5, pair(big, 0, 3, 0), kTol);
    for (bx_node_t node : {z, w, x, y}) EXPECT_EQ(0, node->mark);
}

// ---------------------------------------------------------------------------
// Complement

struct ComplementRow {
    Domain d;
    bx_node_t x = d.continuous(), y = d.continuous(), t = d.continuous();
    bx_table_t table = d.table({x, y, t});
    ComplementRow()
    {
        set_statuses(table, {bx_cg_status_head, bx_cg_status_head, bx_cg_status_tail});
        own(table, 0, 0) = 1.0;
        own(table, 0, 1) = 2.0;
        pair(table, 0, 0, 0) = 4.0;
        pair(table, 0, 1, 1) = 9.0;
        pair(table, 0, 1, 0) = 6.0;
    }
};

// X (variance 4) and Y (variance 9, covariance 6): complementing X gives Y
// the coefficient 1.5, mean 2 - 1.5, and a variance of 9 - 6 x 1.5 = 0 that
// is stored as exactly 0; X's own numbers go and it becomes a tail.
TEST(CgComplement, WorkedExample)
{
    ComplementRow r;
    pair(r.table, 0, 0, 2) = 0.25;   // X on the tail
    pair(r.table, 0, 1, 2) = 0.375;  // Y on the tail: cancels to 0.375 - 1.5 x 0.25 = 0
    ASSERT_EQ(0, _bx_table_complement(r.table, 0));
    EXPECT_EQ(bx_cg_status_tail, r.table->cg_statuses[0]);
    EXPECT_EQ(1.5, pair(r.table, 0, 1, 0));
    EXPECT_EQ(0.5, own(r.table, 0, 1));
    EXPECT_EQ(0.0, pair(r.table, 0, 1, 1));
    EXPECT_EQ(0.0, pair(r.table, 0, 1, 2));
    EXPECT_EQ(0.0, own(r.table, 0, 0));
    EXPECT_EQ(0.0, pair(r.table, 0, 0, 0));
    EXPECT_EQ(0.0, pair(r.table, 0, 0, 2));
}

TEST(CgComplement, EdgeCases)
{
    {
        SCOPED_TRACE("a head with covariance exactly 0 keeps its numbers");
        ComplementRow r;
        pair(r.table, 0, 1, 0) = 0.0;
        ASSERT_EQ(0, _bx_table_complement(r.table, 0));
        EXPECT_EQ(2.0, own(r.table, 0, 1));
        EXPECT_EQ(9.0, pair(r.table, 0, 1, 1));
        EXPECT_EQ(0.0, pair(r.table, 0, 1, 0));
    }
    {
        SCOPED_TRACE("no variance of k: only k's numbers are cleared");
        ComplementRow r;
        pair(r.table, 0, 0, 0) = 0.0;
        pair(r.table, 0, 0, 2) = 0.5;
        ASSERT_EQ(0, _bx_table_complement(r.table, 0));
        EXPECT_EQ(6.0, pair(r.table, 0, 1, 0));
        EXPECT_EQ(9.0, pair(r.table, 0, 1, 1));
        EXPECT_EQ(0.0, own(r.table, 0, 0));
        EXPECT_EQ(0.0, pair(r.table, 0, 0, 2));
        EXPECT_EQ(bx_cg_status_tail, r.table->cg_statuses[0]);
    }
    {
        SCOPED_TRACE("a slightly negative conditional variance becomes 0 with its covariances");
        Domain d;
        bx_node_t h = d.continuous(), k = d.continuous(), j = d.continuous();
        bx_table_t t = d.table({h, k, j});
        set_statuses(t, {bx_cg_status_head, bx_cg_status_head, bx_cg_status_head});
        pair(t, 0, 0, 0) = 1.0;
        pair(t, 0, 1, 1) = 4.0;
        pair(t, 0, 2, 1) = 6.0;
        pair(t, 0, 2, 2) = 9.0 - 1e-14;   // 9 - 6 x 1.5 is a rounding error below 0
        pair(t, 0, 2, 0) = 0.3;
        ASSERT_EQ(0, _bx_table_complement(t, 1));
        EXPECT_EQ(0.0, pair(t, 0, 2, 2));
        EXPECT_EQ(0.0, pair(t, 0, 2, 0));
    }
    {
        SCOPED_TRACE("a clearly negative conditional variance is a rounding failure");
        ComplementRow r;
        pair(r.table, 0, 1, 1) = 8.0;   // 8 - 9 < 0 by far
        stale_error_code();
        EXPECT_EQ(bx_error_rounding, _bx_table_complement(r.table, 0));
        EXPECT_EQ(bx_error_rounding, bx_error_code());
        EXPECT_EQ(bx_cg_status_head, r.table->cg_statuses[0]);
    }
}

TEST(CgComplement, FormComplementSkipsNodesThatAreNoHeads)
{
    Domain d;
    bx_node_t x = d.continuous(), y = d.continuous(), z = d.continuous();
    bx_table_t big = d.table({x, y, z}), small = d.table({x, z});
    set_statuses(big, {bx_cg_status_head, bx_cg_status_head, bx_cg_status_tail});
    pair(big, 0, 0, 0) = 2.0;
    pair(big, 0, 1, 1) = 3.0;
    pair(big, 0, 1, 0) = 1.0;
    pair(big, 0, 1, 2) = 0.5;
    _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
    ASSERT_NE(nullptr, control);
    EXPECT_EQ(0, _bx_cg_form_complement(control));
    _bx_free_control(control);
    EXPECT_EQ((std::vector<int>{bx_cg_status_tail, bx_cg_status_head, bx_cg_status_tail}), statuses_of(big));
    EXPECT_EQ(0.5, pair(big, 0, 1, 0));
    EXPECT_EQ(2.5, pair(big, 0, 1, 1));
    EXPECT_EQ(0.5, pair(big, 0, 1, 2));   // the existing tail z is untouched
}

// ---------------------------------------------------------------------------
// Marginalization

// Marginalizes big onto small and copies the discrete result.
bx_status_t marginalize(bx_table_t big, bx_table_t small, int restrict_ = 0)
{
    return _bx_marginalize_tables(big, small, bx_equilibrium_sum, bx_evidence_mode_normal, restrict_);
}

TEST(CgMarginalization, SummingOutAHeadCopiesTheRest)
{
    Domain d;
    bx_node_t a = d.discrete(2), x = d.continuous(), y = d.continuous(), t = d.continuous(), u = d.continuous();
    bx_table_t big = d.table({a, x, y, t, u}), small = d.table({a, y, t, u});
    set_statuses(big, {bx_cg_status_head, bx_cg_status_head, bx_cg_status_tail, bx_cg_status_tail});
    for (size_t c = 0; c < 2; ++c) {
        big->data[c] = bx_number_t(0.25 + 0.5 * double(c));
        own(big, c, 1) = 3.0 + double(c);
        pair(big, c, 1, 1) = 2.0;
        pair(big, c, 1, 0) = 0.5;
        pair(big, c, 1, 2) = c == 0 ? 0.0 : -1.0;   // Y on T only in configuration 1
        pair(big, c, 0, 3) = 7.0;                   // only X depends on U
    }
    ASSERT_EQ(0, marginalize(big, small));
    EXPECT_EQ((std::vector<int>{bx_cg_status_head, bx_cg_status_tail, bx_cg_status_absent}), statuses_of(small));
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(big->data[c], small->data[c]);
        EXPECT_EQ(3.0 + double(c), own(small, c, 0));
        EXPECT_EQ(2.0, pair(small, c, 0, 0));
        EXPECT_EQ(c == 0 ? 0.0 : -1.0, pair(small, c, 0, 1));
    }
}

TEST(CgMarginalization, MixturesCollapseToTheirMoments)
{
    struct Case {
        const char* name;
        double w0, m0, v0, w1, m1, v1;
        double weight, mean, variance;
    };
    const Case cases[] = {
        {"N(0,1) and N(2,1)", 0.5, 0.0, 1.0, 0.5, 2.0, 1.0, 1.0, 1.0, 2.0},
        {"a component of weight 0 takes no part", 0.0, 5.0, 9.0, 0.25, 2.0, 1.5, 0.25, 2.0, 1.5},
        {"no weight at all", 0.0, 5.0, 9.0, 0.0, 2.0, 1.5, 0.0, 0.0, 0.0},
        {"equal means keep the component variance", 0.3, 1.0 / 3.0, 0.7, 0.7, 1.0 / 3.0, 0.7, 1.0, 1.0 / 3.0, 0.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Domain d;
        bx_node_t a = d.discrete(2), x = d.continuous();
        bx_table_t big = d.table({a, x}), small = d.table({x});
        set_statuses(big, {bx_cg_status_head});
        big->data[0] = bx_number_t(c.w0);
        big->data[1] = bx_number_t(c.w1);
        own(big, 0, 0) = c.m0;
        pair(big, 0, 0, 0) = c.v0;
        own(big, 1, 0) = c.m1;
        pair(big, 1, 0, 0) = c.v1;
        ASSERT_EQ(0, marginalize(big, small));
        EXPECT_NEAR(c.weight, double(small->data[0]), 1e-7);
        EXPECT_NEAR(c.mean, own(small, 0, 0), kTol);
        if (c.w0 == c.w1 || c.m0 != c.m1)
            EXPECT_NEAR(c.variance, pair(small, 0, 0, 0), kTol);
        else
            EXPECT_EQ(c.variance, pair(small, 0, 0, 0));   // exactly, no deviation left over
    }
}

// Weak marginalization of two heads over two summed nodes, against the
// moments of the mixture computed directly; split over worker threads too.
TEST(CgMarginalization, WeakMarginalMatchesTheMixtureMoments)
{
    for (size_t level : {1, 3}) {
        SCOPED_TRACE("concurrency " + std::to_string(level));
        Domain d;
        ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, level));
        ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
        bx_node_t a = d.discrete(3), b = d.discrete(2), c = d.discrete(4), x = d.continuous(), y = d.continuous();
        bx_table_t big = d.table({a, b, c, x, y}), small = d.table({c, a, x, y});
        set_statuses(big, {bx_cg_status_head, bx_cg_status_head});
        std::mt19937 generator(7);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (size_t i = 0; i < big->size; ++i) {
            big->data[i] = bx_number_t(0.6 + 0.5 * uniform(generator));
            own(big, i, 0) = uniform(generator);
            own(big, i, 1) = 3 * uniform(generator);
            pair(big, i, 0, 0) = 1.5 + uniform(generator);
            pair(big, i, 1, 1) = 2.5 + uniform(generator);
            pair(big, i, 1, 0) = 0.5 * uniform(generator);
        }
        ASSERT_EQ(0, marginalize(big, small));
        for (size_t sa = 0; sa < 3; ++sa)
            for (size_t sc = 0; sc < 4; ++sc) {
                double w = 0, mx = 0, my = 0;
                for (size_t sb = 0; sb < 2; ++sb) {
                    const size_t i = (sa * 2 + sb) * 4 + sc;
                    const double p = double(big->data[i]);
                    w += p;
                    mx += p * own(big, i, 0);
                    my += p * own(big, i, 1);
                }
                mx /= w;
                my /= w;
                double vx = 0, vy = 0, cxy = 0;
                for (size_t sb = 0; sb < 2; ++sb) {
                    const size_t i = (sa * 2 + sb) * 4 + sc;
                    const double p = double(big->data[i]);
                    const double dx = own(big, i, 0) - mx, dy = own(big, i, 1) - my;
                    vx += p * (pair(big, i, 0, 0) + dx * dx);
                    vy += p * (pair(big, i, 1, 1) + dy * dy);
                    cxy += p * (pair(big, i, 1, 0) + dx * dy);
                }
                const size_t s = sc * 3 + sa;
                EXPECT_NEAR(w, double(small->data[s]), 1e-6 * w);
                EXPECT_NEAR(mx, own(small, s, 0), kTol);
                EXPECT_NEAR(my, own(small, s, 1), kTol);
                EXPECT_NEAR(vx / w, pair(small, s, 0, 0), kTol);
                EXPECT_NEAR(vy / w, pair(small, s, 1, 1), kTol);
                EXPECT_NEAR(cxy / w, pair(small, s, 1, 0), kTol);
            }
    }
}

// A summed node fixed at its propagated state leaves one component: the
// marginal is strong, and exact.
TEST(CgMarginalization, RestrictionTurnsWeakIntoStrong)
{
    Domain d;
    bx_node_t a = d.discrete(2), x = d.continuous();
    bx_table_t big = d.table({a, x}), small = d.table({x});
    set_statuses(big, {bx_cg_status_head});
    for (size_t c = 0; c < 2; ++c) {
        big->data[c] = bx_number_t(0.5);
        own(big, c, 0) = 2.0 * double(c);
        pair(big, c, 0, 0) = 1.0;
    }
    a->discrete.propagated_state = 1;
    ASSERT_EQ(0, marginalize(big, small, /*restrict_=*/1));
    EXPECT_EQ(2.0, own(small, 0, 0));
    EXPECT_EQ(1.0, pair(small, 0, 0, 0));
    EXPECT_EQ(bx_number_t(0.5), small->data[0]);
    ASSERT_EQ(0, marginalize(big, small, /*restrict_=*/0));
    EXPECT_EQ(2.0, pair(small, 0, 0, 0));
    a->discrete.propagated_state = -1;
}

// Weak marginalization writes no coefficients on tails: a head whose
// coefficient on a tail is not 0 would lose that dependence. The test hook
// counts such calls, and debug builds stop at them.
TEST(CgMarginalization, WeakMarginalOfADependenceOnATailIsWatched)
{
    Domain d;
    bx_node_t a = d.discrete(2), x = d.continuous(), t = d.continuous();
    bx_table_t big = d.table({a, x, t}), small = d.table({x, t});
    set_statuses(big, {bx_cg_status_head, bx_cg_status_tail});
    for (size_t c = 0; c < 2; ++c) {
        pair(big, c, 0, 0) = 1.0;
        pair(big, c, 0, 1) = 0.5 + double(c);
    }
    const unsigned long before = bx::detail::weak_marginalizations_with_tails();
    EXPECT_DEBUG_DEATH(EXPECT_EQ(0, marginalize(big, small)), "weak marginalization");
    EXPECT_EQ(before + 1, bx::detail::weak_marginalizations_with_tails());

    // Coefficients that are 0 everywhere lose nothing.
    for (size_t c = 0; c < 2; ++c) pair(big, c, 0, 1) = 0.0;
    ASSERT_EQ(0, marginalize(big, small));
    EXPECT_EQ(before + 1, bx::detail::weak_marginalizations_with_tails());
}

// In a compressed domain the controls map each stored big entry to a stored
// small entry. With every entry stored, the map is the plain projection,
// and the compressed paths of weak and strong marginalization and of
// combination must give what the walks give.
TEST(CgMarginalization, CompressedPathsMatchTheWalks)
{
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3), x = d.continuous(), y = d.continuous();
    bx_table_t big = d.table({a, b, x, y});
    set_statuses(big, {bx_cg_status_head, bx_cg_status_head});
    for (size_t i = 0; i < big->size; ++i) {
        big->data[i] = bx_number_t(0.1 * double(i + 1));
        own(big, i, 0) = double(i) - 2.0;
        own(big, i, 1) = 0.5 * double(i);
        pair(big, i, 0, 0) = 1.0 + 0.1 * double(i);
        pair(big, i, 1, 1) = 2.0;
        pair(big, i, 1, 0) = 0.3;
    }
    // Runs fn once through the walks and once through a compressed map that
    // sends big entry (a, b) to small entry project(a, b).
    auto both_ways = [&](bx_table_t small, auto project, auto fn) {
        fn(/*control=*/nullptr);
        const auto walked = cg_of(small);
        const std::vector<bx_number_t> walked_data(small->data, small->data + small->size);
        d.domain->compressed = 1;
        _bx_control_structure* control = _bx_create_control(big, nullptr, small, nullptr);
        ASSERT_NE(nullptr, control);
        control->compressed_map = _bx_allocate_array<uint16_t>(big->size);
        for (size_t i = 0; i < big->size; ++i) control->compressed_map[i] = uint16_t(project(i / 3, i % 3));
        fn(control);
        _bx_free_control(control);
        d.domain->compressed = 0;
        for (size_t k = 0; k < walked.size(); ++k) EXPECT_NEAR(walked[k], small->cg_data[k], kTol) << k;
        for (size_t c = 0; c < small->size; ++c) EXPECT_EQ(walked_data[c], small->data[c]) << c;
    };
    auto marginalize_through = [&](bx_table_t small) {
        return [big, small](_bx_control_structure* control) {
            if (!control) {
                ASSERT_EQ(0, marginalize(big, small));
                return;
            }
            ASSERT_EQ(0, _bx_marginalize(control, bx_equilibrium_sum, bx_evidence_mode_normal, 0));
            _bx_copy_to_table_pair(small, nullptr, bx_equilibrium_sum);
        };
    };
    {
        SCOPED_TRACE("weak");
        bx_table_t small = d.table({b, x, y});
        both_ways(small, [](size_t, size_t sb) { return sb; }, marginalize_through(small));
    }
    {
        SCOPED_TRACE("strong");
        bx_table_t small = d.table({a, b, y});
        both_ways(small, [](size_t sa, size_t sb) { return sa * 3 + sb; }, marginalize_through(small));
    }
    {
        SCOPED_TRACE("combination");
        bx_table_t target = d.table({a, b, x, y});
        bx_table_t small = d.table({b, y});
        set_statuses(small, {bx_cg_status_head});
        for (size_t c = 0; c < 3; ++c) {
            own(small, c, 0) = double(c);
            pair(small, c, 0, 0) = 1.0 + double(c);
        }
        set_statuses(target, {bx_cg_status_head, bx_cg_status_absent});
        for (size_t i = 0; i < target->size; ++i) pair(target, i, 0, 0) = 1.0;
        const auto start = cg_of(target);
        std::vector<double> walked;
        auto combine = [&](_bx_control_structure* control) {
            std::copy(start.begin(), start.end(), target->cg_data);
            set_statuses(target, {bx_cg_status_head, bx_cg_status_absent});
            if (!control) {
                ASSERT_EQ(0, _bx_cg_combine_tables(target, small));
                walked = cg_of(target);
                return;
            }
            control->big_probability = target;
            ASSERT_EQ(0, bx::detail::cg_combine(control));
            control->big_probability = big;
            for (size_t k = 0; k < walked.size(); ++k) EXPECT_EQ(walked[k], target->cg_data[k]) << k;
        };
        both_ways(small, [](size_t, size_t sb) { return sb; }, combine);
    }
}

// ---------------------------------------------------------------------------
// Mean-and-variance marginal

TEST(CgMeanAndVarianceMarginal, KeepsTheWeightsAndTheNodesMeanAndVariance)
{
    Domain d;
    bx_node_t a = d.discrete(3), x = d.continuous(), y = d.continuous();
    bx_table_t table = d.table({a, x, y});
    set_statuses(table, {bx_cg_status_head, bx_cg_status_head});
    for (size_t c = 0; c < 3; ++c) {
        table->data[c] = bx_number_t(double(c + 1));   // not normalized
        own(table, c, 1) = 10.0 * double(c);
        pair(table, c, 1, 1) = 1.0 + double(c);
        pair(table, c, 1, 0) = 0.5;
    }
    bx_table_t marginal = _bx_mean_and_variance_marginal(table, y);
    ASSERT_NE(nullptr, marginal);
    ASSERT_EQ(2u, _bx_node_list_length(marginal->nodes));
    EXPECT_EQ(a, marginal->nodes[0]);
    EXPECT_EQ(y, marginal->nodes[1]);
    EXPECT_EQ(2u, marginal->cg_width);
    EXPECT_EQ(bx_cg_status_head, marginal->cg_statuses[0]);
    for (size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(table->data[c], marginal->data[c]);
        EXPECT_EQ(10.0 * double(c), marginal->cg_data[2 * c]);
        EXPECT_EQ(1.0 + double(c), marginal->cg_data[2 * c + 1]);
    }

    // Without discrete nodes: one weight, one mean, one variance.
    bx_table_t single = d.table({x});
    set_statuses(single, {bx_cg_status_head});
    single->data[0] = bx_number_t(0.25);
    own(single, 0, 0) = -1.0;
    pair(single, 0, 0, 0) = 4.0;
    bx_table_t small = _bx_mean_and_variance_marginal(single, x);
    ASSERT_NE(nullptr, small);
    EXPECT_EQ(1u, small->size);
    EXPECT_EQ((std::vector<double>{-1.0, 4.0}), cg_of(small));
    EXPECT_EQ(bx_number_t(0.25), small->data[0]);
}

}  // namespace
