// tests/learning/adaptation_test.cpp: experience and fading tables (their
// shape, fill and getters), and sequential adaptation: a hand-worked update,
// the configurations that are left alone, the preconditions, failures that
// come before the first change (the call keeps no rows), the levels of
// concurrency, and random networks with random cases against an oracle
// that matches the moments of the posterior Dirichlet mixture directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/brute_force.h"
#include "support/test_domain.h"
#include "tables/tables.h"
#include "support/refusal.h"
#include "support/seeded_networks.h"
#include "support/tolerances.h"

namespace {

// Adapted tables and experience counts against fractions worked out by hand.
constexpr double kTol = bx::test::per_number_type(2e-5, 1e-11);

std::vector<bx_node_t> nodes_of(bx_table_t table)
{
    std::vector<bx_node_t> nodes;
    for (bx_node_t* node = bx_table_get_nodes(table); *node; ++node) nodes.push_back(*node);
    return nodes;
}

void set_data(bx_table_t table, const std::vector<double>& values)
{
    ASSERT_EQ(values.size(), bx_table_get_size(table));
    bx_number_t* data = bx_table_get_data(table);
    for (size_t i = 0; i < values.size(); ++i) data[i] = bx_number_t(values[i]);
}

// ---------------------------------------------------------------------------
// Experience and fading tables

TEST(ExperienceTables, RangeOverTheDiscreteParentsInTableOrder)
{
    bx::test::test_domain net;
    bx_node_t a = net.discrete(2), b = net.discrete(3), x = net.discrete(2);
    bx_node_t y = net.continuous(), z = net.continuous();
    ASSERT_EQ(0, bx_node_add_parent(x, a));
    ASSERT_EQ(0, bx_node_add_parent(x, b));
    ASSERT_EQ(0, bx_node_add_parent(y, b));
    ASSERT_EQ(0, bx_node_add_parent(y, z));

    EXPECT_EQ(0, bx_node_has_experience_table(x));
    bx_table_t experience = bx_node_get_experience_table(x);
    ASSERT_NE(nullptr, experience);
    EXPECT_EQ(1, bx_node_has_experience_table(x));
    EXPECT_EQ(experience, bx_node_get_experience_table(x)) << "made once";
    std::vector<bx_node_t> table_nodes = nodes_of(bx_node_get_table(x));
    table_nodes.pop_back();
    EXPECT_EQ(table_nodes, nodes_of(experience));
    EXPECT_EQ(x, experience->owner);
    EXPECT_EQ(bx_table_kind_experience, experience->kind);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(0, bx_table_get_data(experience)[i]);
    bx_table_t fading = bx_node_get_fading_table(x);
    ASSERT_NE(nullptr, fading);
    EXPECT_EQ(table_nodes, nodes_of(fading));
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(1, bx_table_get_data(fading)[i]);

    // A CG node's experience table holds its discrete parents only; it has no
    // fading table.
    bx_table_t cg = bx_node_get_experience_table(y);
    ASSERT_NE(nullptr, cg);
    EXPECT_EQ(std::vector<bx_node_t>{b}, nodes_of(cg));
    bx_table_t lone = bx_node_get_experience_table(z);
    ASSERT_NE(nullptr, lone);
    EXPECT_EQ(1u, bx_table_get_size(lone));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_fading_table(y));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(-1, bx_node_has_fading_table(y));

    // Deleting the table takes it from its node; a new one can be made.
    EXPECT_EQ(0, bx_table_delete(experience));
    EXPECT_EQ(0, bx_node_has_experience_table(x));
    EXPECT_NE(nullptr, bx_node_get_experience_table(x));
}

TEST(ExperienceTables, RefuseNodesThatHaveNone)
{
    bx::test::test_domain net;
    bx_node_t decision = net.node(bx_node_category_decision, bx_node_kind_discrete, 2);
    bx_node_t utility = net.node(bx_node_category_utility, bx_node_kind_none);
    bx_node_t chance = net.discrete(2);
    for (bx_node_t node : {static_cast<bx_node_t>(nullptr), decision, utility}) {
        stale_error_code();
        EXPECT_EQ(nullptr, bx_node_get_experience_table(node));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(-1, bx_node_has_experience_table(node));
        EXPECT_EQ(nullptr, bx_node_get_fading_table(node));
        EXPECT_EQ(-1, bx_node_has_fading_table(node));
    }
    chance->master = decision;  // an output clone learns through its master
    EXPECT_EQ(nullptr, bx_node_get_experience_table(chance));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_fading_table(chance));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    chance->master = nullptr;
    EXPECT_EQ(nullptr, chance->table) << "nothing was made";
}

TEST(ExperienceTables, FollowNewParentsAndStateCounts)
{
    bx::test::test_domain net;
    bx_node_t a = net.discrete(2), b = net.discrete(2), x = net.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(x, a));
    set_data(bx_node_get_experience_table(x), {3, 5});
    set_data(bx_node_get_fading_table(x), {0.5, 0.25});
    ASSERT_EQ(0, bx_node_add_parent(x, b));  // B becomes the most significant parent
    EXPECT_EQ((std::vector<bx_node_t>{b, a}), nodes_of(x->experience_table));
    EXPECT_EQ(4u, bx_table_get_size(x->fading_table));
    EXPECT_EQ(5, bx_table_get_data(x->experience_table)[3]);
    ASSERT_EQ(0, bx_node_set_number_of_states(a, 3));
    EXPECT_EQ(6u, bx_table_get_size(x->experience_table));
    ASSERT_EQ(0, bx_node_remove_parent(x, b));
    EXPECT_EQ(std::vector<bx_node_t>{a}, nodes_of(x->fading_table));
    EXPECT_EQ(0.25, bx_table_get_data(x->fading_table)[1]);
}

// ---------------------------------------------------------------------------
// Adaptation

// A -> X, both with two states:
//   P(A) = {0.5, 0.5};  P(X | A) rows: a0 {0.8, 0.2}, a1 {0.3, 0.7}
//   experience {4, 10}, fading {1, 0.5}
class Adaptation : public ::testing::Test {
protected:
    void SetUp() override
    {
        a = net.discrete(2);
        x = net.discrete(2);
        ASSERT_EQ(0, bx_node_add_parent(x, a));
        set_data(bx_node_get_table(a), {0.5, 0.5});
        set_data(bx_node_get_table(x), {0.8, 0.2, 0.3, 0.7});
        set_data(bx_node_get_experience_table(x), {4, 10});
        set_data(bx_node_get_fading_table(x), {1, 0.5});
        ASSERT_EQ(0, bx_domain_compile(net.domain));
    }
    std::vector<double> row(size_t j)
    {
        const bx_number_t* data = bx_table_get_data(bx_node_get_table(x));
        return {double(data[2 * j]), double(data[2 * j + 1])};
    }
    double experience(size_t j) { return double(bx_table_get_data(x->experience_table)[j]); }
    void propagate() { ASSERT_EQ(0, bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal)); }

    bx::test::test_domain net;
    bx_node_t a, x;
};

// X = x0 observed, A unknown: P(A = a0, X = x0 | e) = 0.4 / 0.55 = 8/11 and
// P(a1, x0 | e) = 3/11.
//   Row a0: w = 8/11, z = 3/11, q = 1: e' = 4, g = 5;
//     l = (3/11 * 0.8 + 8/11, 3/11 * 0.2) = (10.4/11, 0.6/11);
//     theta' = (4 theta + l) / 5 = (228/275, 47/275).
//     t = (0.2, 0.8), u = 1 - l = (0.6/11, 10.4/11), v = 1 - theta' = (47/275, 228/275);
//     S1 = 2.56/11, S2 = 16.64/55, S3 = 12.48/121, S4 = 2 (228 47) / 275^2;
//     e = 4 (S1/5 + S2) / (S3/5 + S4) = 2200/479.
//   Row a1: w = 3/11, z = 8/11, q = 1/2: e' = (3/22 + 8/11) 10 = 95/11, g = 106/11;
//     theta' = (339/1060, 721/1060), e = 1218470/143293.
TEST_F(Adaptation, UpdatesEveryPossibleConfigurationAsWorkedByHand)
{
    ASSERT_EQ(0, bx_node_select_state(x, 0));
    propagate();
    ASSERT_EQ(0, bx_domain_adapt(net.domain));
    EXPECT_NEAR(228.0 / 275, row(0)[0], kTol);
    EXPECT_NEAR(47.0 / 275, row(0)[1], kTol);
    EXPECT_NEAR(2200.0 / 479, experience(0), 1e3 * kTol);
    EXPECT_NEAR(339.0 / 1060, row(1)[0], kTol);
    EXPECT_NEAR(721.0 / 1060, row(1)[1], kTol);
    EXPECT_NEAR(1218470.0 / 143293, experience(1), 1e3 * kTol);
    EXPECT_EQ(1, bx_domain_tables_to_propagate(net.domain));
    EXPECT_EQ(1, bx_node_evidence_is_entered(x)) << "adaptation leaves the evidence";

    // The tables are not propagated yet: a second adaptation is refused.
    EXPECT_EQ(bx_error_usage, bx_domain_adapt(net.domain));
    propagate();
    EXPECT_EQ(0, bx_domain_adapt(net.domain));
}

// With every parent observed the node's beliefs are the posterior of the one
// certain configuration (w = 1): row a1 becomes (q e theta + [X = k]) / (q e + 1).
TEST_F(Adaptation, ACertainConfigurationUsesTheBeliefs)
{
    ASSERT_EQ(0, bx_node_select_state(a, 1));
    ASSERT_EQ(0, bx_node_select_state(x, 1));
    propagate();
    ASSERT_EQ(0, bx_domain_adapt(net.domain));
    EXPECT_NEAR(5 * 0.3 / 6, row(1)[0], kTol);
    EXPECT_NEAR((5 * 0.7 + 1) / 6, row(1)[1], kTol);
    EXPECT_EQ((std::vector<double>{double(bx_number_t(0.8)), double(bx_number_t(0.2))}), row(0));
    EXPECT_EQ(4, experience(0));
    // A degenerate update (theta and p on one state) keeps the old count.
    set_data(bx_node_get_table(x), {0.8, 0.2, 0, 1});
    ASSERT_EQ(0, bx_node_touch_table(x));
    propagate();
    const double before = experience(1);
    ASSERT_EQ(0, bx_domain_adapt(net.domain));
    EXPECT_EQ((std::vector<double>{0, 1}), row(1));
    EXPECT_EQ(before, experience(1));
}

TEST_F(Adaptation, LeavesConfigurationsWithoutExperienceOrValidFading)
{
    struct Case {
        const char* name;
        double experience;
        double fading;
    };
    const Case cases[] = {
        {"no experience", 0, 1},        {"negative experience", -1, 1}, {"fading 0", 4, 0},
        {"fading above 1", 4, 1.5},     {"negative fading", 4, -0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_data(x->experience_table, {c.experience, c.experience});
        set_data(x->fading_table, {c.fading, c.fading});
        ASSERT_EQ(0, bx_node_select_state(x, 0));
        propagate();
        ASSERT_EQ(0, bx_domain_adapt(net.domain));
        EXPECT_EQ((std::vector<double>{double(bx_number_t(0.8)), double(bx_number_t(0.2))}), row(0));
        EXPECT_EQ(c.experience, experience(0));
        EXPECT_EQ(0, bx_domain_tables_to_propagate(net.domain)) << "nothing was touched";
    }
}

// A failure comes before the first change, so it leaves every table as it
// was and touches none: an infinite experience count, which would make the
// row NaN, and every allocation failure.
TEST_F(Adaptation, AFailureLeavesEveryTableAsItWas)
{
    set_data(bx_node_get_experience_table(a), {2});  // a is adapted first, x after it
    auto entries = [&] {
        std::vector<double> all;
        for (bx_table_t t : {bx_node_get_table(a), a->experience_table, bx_node_get_table(x), x->experience_table})
            all.insert(all.end(), bx_table_get_data(t), bx_table_get_data(t) + bx_table_get_size(t));
        return all;
    };
    ASSERT_EQ(0, bx_node_select_state(x, 0));
    propagate();

    bx_table_get_data(x->experience_table)[0] = std::numeric_limits<bx_number_t>::infinity();
    const std::vector<double> spoiled = entries();
    EXPECT_EQ(bx_error_overflow, bx_domain_adapt(net.domain));
    EXPECT_EQ(bx_error_overflow, bx_error_code());
    EXPECT_EQ(spoiled, entries());
    EXPECT_EQ(0, bx_domain_tables_to_propagate(net.domain)) << "nothing was touched";

    set_data(x->experience_table, {4, 10});
    const std::vector<double> before = entries();
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_adapt(net.domain);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        ASSERT_EQ(before, entries()) << "after " << n << " allocations";
        ASSERT_EQ(0, bx_domain_tables_to_propagate(net.domain));
    }
    EXPECT_NE(before, entries());
    EXPECT_NEAR(228.0 / 275, row(0)[0], kTol) << "the run that succeeds is the worked one";
}

// Two adapted children of A: X (rows {0.8, 0.2}, {0.3, 0.7}) and Y, with
// three states (rows {0.6, 0.3, 0.1}, {0.1, 0.2, 0.7}), experience {4, 10}
// each, observed X = x0 and Y = y2; A has experience {2} too. An infinite
// count in either child fails the call before anything changes. Every
// allocation of the call fails in turn: the call fails before the first
// change, leaving every table as it was and nothing touched, or adapts
// every node as a call without failures does. Above concurrency level 1 a
// marginalization shares its work among threads, whose records and team
// are allocated; where they cannot be, the calling thread does the work,
// with the same result, so that no node fails after another has changed,
// in either order of X and Y.
TEST(AdaptationFailure, NoNodeChangesBeforeAFailure)
{
    struct Case {
        const char* name;
        size_t level;
        bool a_observed, y_first;
    };
    const Case cases[] = {
        {"level 1", 1, false, false},           {"level 1, A observed", 1, true, false},
        {"level 2", 2, false, false},           {"level 2, Y made first", 2, false, true},
        {"level 2, A observed", 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto build = [&](bx::test::test_domain& net, bx_node_t& a, bx_node_t& x, bx_node_t& y) {
            a = net.discrete(2);
            if (c.y_first) y = net.discrete(3);
            x = net.discrete(2);
            if (!c.y_first) y = net.discrete(3);
            ASSERT_EQ(0, bx_node_add_parent(x, a));
            ASSERT_EQ(0, bx_node_add_parent(y, a));
            set_data(bx_node_get_table(a), {0.5, 0.5});
            set_data(bx_node_get_table(x), {0.8, 0.2, 0.3, 0.7});
            set_data(bx_node_get_table(y), {0.6, 0.3, 0.1, 0.1, 0.2, 0.7});
            for (bx_node_t child : {x, y}) set_data(bx_node_get_experience_table(child), {4, 10});
            set_data(bx_node_get_experience_table(a), {2});
            ASSERT_EQ(0, bx_domain_set_concurrency_level(net.domain, c.level));
            ASSERT_EQ(0, bx_domain_set_grain_size(net.domain, 1));  // share even these small tables
            ASSERT_EQ(0, bx_domain_compile(net.domain));
            ASSERT_EQ(0, bx_node_select_state(x, 0));
            ASSERT_EQ(0, bx_node_select_state(y, 2));
            if (c.a_observed) {
                ASSERT_EQ(0, bx_node_select_state(a, 1));
            }
            ASSERT_EQ(0, bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        };
        auto entries = [](std::initializer_list<bx_node_t> nodes) {
            std::vector<double> all;
            for (bx_node_t node : nodes)
                for (bx_table_t table : {bx_node_get_table(node), node->experience_table})
                    all.insert(all.end(), bx_table_get_data(table), bx_table_get_data(table) + bx_table_get_size(table));
            return all;
        };

        for (int infinite : {0, 1}) {
            bx::test::test_domain net;
            bx_node_t a = nullptr, x = nullptr, y = nullptr;
            build(net, a, x, y);
            bx_table_get_data((infinite ? y : x)->experience_table)[1] = std::numeric_limits<bx_number_t>::infinity();
            const std::vector<double> before = entries({a, x, y});
            EXPECT_EQ(bx_error_overflow, bx_domain_adapt(net.domain));
            EXPECT_EQ(before, entries({a, x, y}));
            EXPECT_EQ(0, bx_domain_tables_to_propagate(net.domain)) << "nothing was touched";
        }

        std::vector<double> adapted;
        {
            bx::test::test_domain net;
            bx_node_t a = nullptr, x = nullptr, y = nullptr;
            build(net, a, x, y);
            ASSERT_EQ(0, bx_domain_adapt(net.domain));
            adapted = entries({a, x, y});
        }
        for (long n = 0;; ++n) {
            bx::test::test_domain net;
            bx_node_t a = nullptr, x = nullptr, y = nullptr;
            build(net, a, x, y);
            const std::vector<double> before = entries({a, x, y});
            const std::vector<double> before_each[] = {entries({a}), entries({x}), entries({y})};
            bx::detail::fail_allocation_after(n);
            const bx_status_t status = bx_domain_adapt(net.domain);
            bx::detail::fail_allocation_after(-1);
            if (status == 0) {
                EXPECT_NE(before_each[0], entries({a}));
                EXPECT_NE(before_each[1], entries({x}));
                EXPECT_NE(before_each[2], entries({y}));
                EXPECT_EQ(adapted, entries({a, x, y})) << "after " << n << " allocations";
                // The calls after it, whose marginalizations find no
                // records or team for their threads, adapt alike too.
                if (n < 64) continue;
                break;
            }
            ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
            ASSERT_EQ(before, entries({a, x, y})) << "after " << n << " allocations";
            ASSERT_EQ(0, bx_domain_tables_to_propagate(net.domain)) << "after " << n << " allocations";
            EXPECT_EQ(1, bx_node_evidence_is_entered(y)) << "the evidence stays";
        }
    }
}

// Two lone observed nodes with experience, each in a junction tree of its
// own: both adapt, and both trees have tables to propagate.
TEST(AdaptationFailure, EveryChangedNodeIsTouched)
{
    bx::test::test_domain net;
    bx_node_t x = net.discrete(2), y = net.discrete(3);
    for (bx_node_t node : {x, y}) set_data(bx_node_get_experience_table(node), {5});
    ASSERT_EQ(0, bx_domain_compile(net.domain));
    ASSERT_NE(bx_node_get_junction_tree(x), bx_node_get_junction_tree(y));
    ASSERT_EQ(0, bx_node_select_state(x, 1));
    ASSERT_EQ(0, bx_node_select_state(y, 2));
    ASSERT_EQ(0, bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_domain_adapt(net.domain));
    for (bx_node_t node : {x, y}) {
        EXPECT_NEAR(6, bx_table_get_data(node->experience_table)[0], 1e3 * kTol);
        EXPECT_EQ(1, bx_jt_tables_to_propagate(bx_node_get_junction_tree(node)));
    }
}

// Two binary children of the same 14 binary parents (tables of 2^15
// entries), made after them so that they head the node list, every node
// with experience, the children observed: at concurrency levels 1 and 2
// the call adapts bit for bit alike.
TEST(AdaptationLevels, LargeTablesAdaptAlikeAtEveryLevel)
{
    std::vector<double> adapted[2];
    for (size_t level : {1, 2}) {
        SCOPED_TRACE(level);
        bx::test::test_domain net;
        std::vector<bx_node_t> parents, children;
        for (int i = 0; i < 14; ++i) parents.push_back(net.discrete(2));
        for (int c = 0; c < 2; ++c) children.push_back(net.discrete(2));
        for (bx_node_t parent : parents) set_data(bx_node_get_table(parent), {0.3, 0.7});
        for (size_t c = 0; c < children.size(); ++c) {
            for (bx_node_t parent : parents) ASSERT_EQ(0, bx_node_add_parent(children[c], parent));
            bx_table_t table = bx_node_get_table(children[c]);
            for (size_t j = 0; j < bx_table_get_size(table); j += 2) {
                const double p = 0.1 + 0.8 * double((j * 7919 + c * 31) % 1000) / 1000;
                bx_table_get_data(table)[j] = bx_number_t(p);
                bx_table_get_data(table)[j + 1] = bx_number_t(1 - p);
            }
        }
        std::vector<bx_node_t> all = parents;
        all.insert(all.end(), children.begin(), children.end());
        for (bx_node_t node : all) {
            bx_table_t experience = bx_node_get_experience_table(node);
            std::fill_n(bx_table_get_data(experience), bx_table_get_size(experience), bx_number_t(10));
        }
        ASSERT_EQ(0, bx_domain_set_concurrency_level(net.domain, level));
        ASSERT_EQ(0, bx_domain_compile(net.domain));
        ASSERT_EQ(0, bx_node_select_state(children[0], 0));
        ASSERT_EQ(0, bx_node_select_state(children[1], 1));
        ASSERT_EQ(0, bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        ASSERT_EQ(0, bx_domain_adapt(net.domain));
        for (bx_node_t node : all)
            for (bx_table_t table : {bx_node_get_table(node), node->experience_table})
                adapted[level - 1].insert(adapted[level - 1].end(), bx_table_get_data(table),
                                          bx_table_get_data(table) + bx_table_get_size(table));
    }
    EXPECT_EQ(adapted[0], adapted[1]);
}

TEST_F(Adaptation, RefusesDomainsThatAreNotReady)
{
    EXPECT_EQ(bx_error_usage, bx_domain_adapt(nullptr));
    ASSERT_EQ(0, bx_domain_propagate(net.domain, bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(bx_error_usage, bx_domain_adapt(net.domain));
    ASSERT_EQ(0, bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    EXPECT_EQ(bx_error_usage, bx_domain_adapt(net.domain));
    ASSERT_EQ(0, bx_node_touch_table(a));
    EXPECT_EQ(bx_error_usage, bx_domain_adapt(net.domain));
    ASSERT_EQ(0, bx_domain_uncompile(net.domain));
    EXPECT_EQ(bx_error_not_compiled, bx_domain_adapt(net.domain));
}

// ---------------------------------------------------------------------------
// Random networks against a direct oracle

// The update of one configuration from first principles: the prior of the
// row is Dirichlet(e' theta) with e' = (w q + z) e; the case belongs to the
// configuration with probability w, with state k with probability p[k]; the
// posterior is the mixture z Dir(e' theta) + sum_k p[k] Dir(e' theta + 1_k).
// The new row is its mean, and the new count the s of the Dirichlet with
// that mean and the same sum of E[theta_k^2].
struct oracle_result {
    std::vector<double> row;
    double experience;
};

oracle_result oracle_update(const std::vector<double>& theta, double e, double q, const std::vector<double>& p,
                            double w)
{
    const size_t n = theta.size();
    const double z = 1.0 - w, s = (w * q + z) * e;
    std::vector<double> alpha(n);
    for (size_t k = 0; k < n; ++k) alpha[k] = s * theta[k];
    // E[theta_k^2] under Dir(alpha) with sum S: alpha_k (alpha_k + 1) / (S (S + 1)).
    auto square_moment = [](double alpha_k, double sum) { return alpha_k * (alpha_k + 1) / (sum * (sum + 1)); };
    oracle_result result{std::vector<double>(n, 0.0), e};
    double second = 0.0;
    for (size_t k = 0; k < n; ++k) {
        result.row[k] = z * theta[k];
        second += z * square_moment(alpha[k], s);
        for (size_t m = 0; m < n; ++m) {
            const double alpha_k = alpha[k] + (m == k ? 1.0 : 0.0);
            result.row[k] += p[m] * alpha_k / (s + 1);
            second += p[m] * square_moment(alpha_k, s + 1);
        }
    }
    double squares = 0.0;
    for (double mean : result.row) squares += mean * mean;
    if (second - squares > 1e-12) result.experience = (1.0 - second) / (second - squares);
    return result;
}

TEST(AdaptationOracle, RandomNetworksAndCasesMatchTheDirichletMixture)
{
    bx::test::bf_network_options options;
    options.max_nodes = 7;
    options.max_states = 3;
    options.zero_probability = 0.0;  // no degenerate rows: the oracle divides by their spread
    size_t adapted_rows = 0;
    bx::test::for_random_networks(2114, 60, options, [&](const bx::test::bf_network& net, bx::test::bf_random& random, int) {
        std::vector<bx_node_t> nodes;
        bx::test::domain_ptr domain(bx::test::bf_build_domain(net, nodes));
        ASSERT_TRUE(domain);

        // Experience mostly positive, sometimes 0 or negative; fading mostly
        // in (0, 1], sometimes outside; some nodes without either table.
        for (bx_node_t node : nodes) {
            if (random.uniform() < 0.25) continue;
            bx_table_t experience = bx_node_get_experience_table(node);
            for (size_t j = 0; j < bx_table_get_size(experience); ++j) {
                const double u = random.uniform();
                bx_table_get_data(experience)[j] = bx_number_t(u < 0.1 ? 0.0 : u < 0.15 ? -1.0 : 0.5 + 20 * random.uniform());
            }
            if (random.uniform() < 0.5) continue;
            bx_table_t fading = bx_node_get_fading_table(node);
            for (size_t j = 0; j < bx_table_get_size(fading); ++j) {
                const double u = random.uniform();
                bx_table_get_data(fading)[j] = bx_number_t(u < 0.1 ? 0.0 : u < 0.2 ? 1.5 : 0.1 + 0.9 * random.uniform());
            }
        }
        ASSERT_EQ(0, bx_domain_compile(domain.get()));
        const bx::test::bf_evidence evidence = bx::test::bf_random_evidence(random, net, 0.5);
        if (!(bx::test::bf_probability_of_evidence(net, evidence) > 1e-9)) return;
        ASSERT_EQ(0, bx::test::bf_enter_evidence(evidence, nodes));
        ASSERT_EQ(0, bx_domain_propagate(domain.get(), bx_equilibrium_sum, bx_evidence_mode_normal));

        // The expected tables, from the old ones and the brute-force family
        // marginals; the engine's table may order the parents differently.
        struct expected_node {
            std::vector<double> table, experience;
        };
        std::vector<expected_node> expected(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            bx_table_t table = bx_node_get_table(nodes[i]);
            const bx_number_t* data = bx_table_get_data(table);
            expected[i].table.assign(data, data + bx_table_get_size(table));
            if (!nodes[i]->experience_table) continue;
            const bx_number_t* counts = bx_table_get_data(nodes[i]->experience_table);
            const size_t rows = bx_table_get_size(nodes[i]->experience_table), n = net.states[i];
            expected[i].experience.assign(counts, counts + rows);
            const std::vector<double> family = bx::test::bf_family_marginal(net, evidence, i);
            std::vector<bx_node_t> order = nodes_of(table);
            std::vector<size_t> states(order.size());
            for (size_t j = 0; j < rows; ++j) {
                const double q = nodes[i]->fading_table ? double(bx_table_get_data(nodes[i]->fading_table)[j]) : 1.0;
                const double e = expected[i].experience[j];
                if (!(e > 0 && q > 0 && q <= 1)) continue;
                // The row's parent states, then its index in the oracle's layout.
                _bx_table_get_configuration_from_index(table, states.data(), j * n);
                size_t family_row = 0;
                for (size_t parent : net.parents[i]) {
                    const size_t at = std::find(order.begin(), order.end(), nodes[parent]) - order.begin();
                    family_row = family_row * net.states[parent] + states[at];
                }
                std::vector<double> p(family.begin() + family_row * n, family.begin() + (family_row + 1) * n);
                double w = 0.0;
                for (double v : p) w += v;
                if (!(w > 1e-12)) continue;
                const std::vector<double> theta(expected[i].table.begin() + j * n, expected[i].table.begin() + (j + 1) * n);
                const oracle_result updated = oracle_update(theta, e, q, p, w);
                std::copy(updated.row.begin(), updated.row.end(), expected[i].table.begin() + j * n);
                expected[i].experience[j] = updated.experience;
                ++adapted_rows;
            }
        }

        ASSERT_EQ(0, bx_domain_adapt(domain.get()));
        for (size_t i = 0; i < nodes.size(); ++i) {
            SCOPED_TRACE(i);
            const bx_number_t* data = bx_table_get_data(bx_node_get_table(nodes[i]));
            for (size_t k = 0; k < expected[i].table.size(); ++k) EXPECT_NEAR(expected[i].table[k], data[k], kTol);
            for (size_t j = 0; j < expected[i].experience.size(); ++j)
                EXPECT_NEAR(expected[i].experience[j], bx_table_get_data(nodes[i]->experience_table)[j],
                            1e3 * kTol * (1 + std::fabs(expected[i].experience[j])));
        }
    });
    EXPECT_GT(adapted_rows, 100u) << "the cases reach enough configurations";
}

}  // namespace
