// tests/inference/propagation/requisite_parents_test.cpp: the requisite parents of
// decisions on small drawn diagrams, the graph left exactly as it was, the
// cache and the edits that drop it, allocation failures, and a long chain.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "inference/small_network.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::allocation_count;
using bx::detail::fail_allocation_after;
using bx::test::new_named_node;

using names_t = std::vector<std::string>;

names_t names(bx_node_t* list)
{
    names_t result;
    for (; list && *list; ++list) result.push_back(bx_node_get_name(*list));
    return result;
}

// Every parent and child list of the domain, in order.
std::map<std::string, std::pair<names_t, names_t>> graph_of(bx_domain_t domain)
{
    std::map<std::string, std::pair<names_t, names_t>> graph;
    for (bx_node_t n = bx_domain_get_first_node(domain); n; n = bx_node_get_next(n))
        graph[bx_node_get_name(n)] = {names(_bx_node_parents(n)), names(_bx_node_children(n))};
    return graph;
}

class RequisiteParents : public ::testing::Test {
protected:
    void TearDown() override { bx_domain_delete(domain); }

    bx_node_t chance(const char* name) { return new_named_node(domain, bx_node_category_chance, name, 2); }
    bx_node_t decision(const char* name) { return new_named_node(domain, bx_node_category_decision, name, 2); }
    bx_node_t utility(const char* name) { return new_named_node(domain, bx_node_category_utility, name, 0); }

    bx_node_t link(bx_node_t child, std::vector<bx_node_t> parents)
    {
        for (bx_node_t parent : parents) EXPECT_EQ(0, bx_node_add_parent(child, parent));
        return child;
    }

    names_t requisite(bx_node_t decision)
    {
        bx_node_t* list = bx_node_get_requisite_parents(decision);
        EXPECT_NE(nullptr, list) << bx_error_name(bx_error_code());
        EXPECT_EQ(bx_error_none, bx_error_code());
        return names(list);
    }

    // Two decisions with perfect recall: X1 -> D1 -> X2 -> D2, D1 and X1
    // seen again by D2; U1(X1, D1), U2(X2, D2). D2's utility depends on
    // nothing D2 does not see through X2, so only X2 is requisite for it;
    // D1 needs X1 for U1.
    void two_stages()
    {
        x1 = chance("X1");
        d1 = link(decision("D1"), {x1});
        x2 = link(chance("X2"), {d1});
        d2 = link(decision("D2"), {x1, d1, x2});
        link(utility("U1"), {x1, d1});
        link(utility("U2"), {x2, d2});
    }

    bx_domain_t domain = bx_new_domain();
    bx_node_t x1 = nullptr, x2 = nullptr, d1 = nullptr, d2 = nullptr;
};

TEST_F(RequisiteParents, DrawnDiagrams)
{
    // X -> D -> Y with no utility below D: nothing D sees matters.
    {
        bx_node_t x = chance("X");
        bx_node_t d = link(decision("D"), {x});
        link(chance("Y"), {d});
        link(utility("U"), {x});
        EXPECT_EQ(names_t{}, requisite(d));
    }
    // A decision without parents.
    {
        bx_node_t e = decision("E");
        link(utility("V"), {e});
        EXPECT_EQ(names_t{}, requisite(e));
    }
    // A -> F -> W and no other way from A to W: A is not requisite. B -> G,
    // B -> W2 and G -> W2: B is.
    {
        bx_node_t a = chance("A");
        bx_node_t f = link(decision("F"), {a});
        link(utility("W"), {f});
        bx_node_t b = chance("B");
        bx_node_t g = link(decision("G"), {b});
        link(utility("W2"), {b, g});
        EXPECT_EQ(names_t{}, requisite(f));
        EXPECT_EQ(names_t{"B"}, requisite(g));
    }
}

TEST_F(RequisiteParents, LaterDecisionsAreReducedFirst)
{
    two_stages();
    EXPECT_EQ(names_t{"X2"}, requisite(d2));
    EXPECT_EQ(names_t{"X1"}, requisite(d1));
}

TEST_F(RequisiteParents, LeaveTheGraphAsItWasAndAreComputedOnce)
{
    two_stages();
    const auto before = graph_of(domain);
    bx_node_t* first = bx_node_get_requisite_parents(d2);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(before, graph_of(domain));
    for (bx_node_t n = bx_domain_get_first_node(domain); n; n = bx_node_get_next(n)) EXPECT_EQ(0, n->mark);

    // The second request, for another decision, reads the cache.
    const unsigned long allocations = allocation_count();
    EXPECT_EQ(names_t{"X1"}, requisite(d1));
    EXPECT_EQ(allocations, allocation_count());
    EXPECT_EQ(first, bx_node_get_requisite_parents(d2));

    // Any new link drops the cache: X1 now matters to U2 directly, so D2
    // must see it.
    ASSERT_EQ(0, bx_node_add_parent(bx_domain_get_node_by_name(domain, "U2"), x1));
    EXPECT_EQ(nullptr, d2->requisite_parents);
    EXPECT_EQ((names_t{"X2", "X1"}), requisite(d2));  // in parent-list order
}

// Edits that change links without adding or removing a parent drop the
// cache too; a decision that holds links but no list (as a copy made with
// its links would) is not given an empty list.
TEST_F(RequisiteParents, EveryLinkChangeDropsTheCache)
{
    two_stages();
    bx_node_t y = chance("Y");
    ASSERT_EQ(names_t{"X2"}, requisite(d2));
    ASSERT_EQ(0, bx_node_switch_parent(d2, x2, y));  // D2 now sees Y, which tells nothing
    EXPECT_EQ(-1, domain->requisite_parents_marker);
    EXPECT_EQ(names_t{"D1"}, requisite(d2));  // D1 tells what X2 would have

    // A decision linked behind the engine's back, as a clone with links
    // would be.
    bx_node_t d3 = decision("D3");
    ASSERT_EQ(0, _bx_reserve_parent(d3));
    ASSERT_EQ(0, _bx_reserve_child(x2));
    _bx_link_insert(x2, d3);
    _bx_note_link(x2, d3);
    ASSERT_EQ(0, _bx_reserve_child(d3));
    bx_node_t u2 = bx_domain_get_node_by_name(domain, "U2");
    ASSERT_EQ(0, _bx_reserve_parent(u2));
    _bx_link_insert(d3, u2);
    _bx_note_link(d3, u2);
    const auto before = graph_of(domain);
    EXPECT_EQ(names_t{"X2"}, requisite(d3));
    EXPECT_EQ(names_t{"D1"}, requisite(d2));
    EXPECT_EQ(before, graph_of(domain));
}

TEST_F(RequisiteParents, ArgumentErrors)
{
    two_stages();
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_requisite_parents(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_requisite_parents(x1));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    bx::test::domain_ptr class_(bx_new_domain());
    class_->class_collection = bx::test::fake_collection;
    bx_node_t member = bx_domain_new_node(class_.get(), bx_node_category_decision, bx_node_kind_discrete);
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_requisite_parents(member));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(-1, domain->requisite_parents_marker);
}

// Each failed allocation reports no_memory and leaves the graph and an
// empty cache; the copies of the result lists fail last.
TEST_F(RequisiteParents, AllocationFailuresLeaveTheGraphAsItWas)
{
    two_stages();
    const auto before = graph_of(domain);
    int failures = 0;
    for (long n = 0;; ++n) {
        fail_allocation_after(n);
        bx_node_t* list = bx_node_get_requisite_parents(d2);
        const bx_error_t code = bx_error_code();
        fail_allocation_after(-1);
        ASSERT_EQ(before, graph_of(domain)) << "after " << n << " allocations";
        if (list) break;
        ++failures;
        ASSERT_EQ(bx_error_no_memory, code) << "after " << n << " allocations";
        ASSERT_EQ(-1, domain->requisite_parents_marker);
        for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
            ASSERT_EQ(nullptr, node->requisite_parents);
            ASSERT_EQ(0, node->mark);
        }
    }
    EXPECT_GT(failures, 4);
    EXPECT_EQ(names_t{"X2"}, requisite(d2));
}

// P -> D -> X1 -> ... -> Xn -> U: the walks along the chain keep their
// state off the call stack.
TEST(RequisiteParentsChain, LongChainIsWalkedWithoutRecursion)
{
    bx::test::test_domain t;
    bx_node_t p = t.discrete(2);
    bx_node_t d = t.node(bx_node_category_decision, bx_node_kind_discrete, 2);
    ASSERT_EQ(0, bx_node_add_parent(d, p));
    bx_node_t previous = d;
    for (int i = 0; i < 100000; ++i) {
        bx_node_t x = t.discrete(2);
        ASSERT_EQ(0, bx_node_add_parent(x, previous));
        previous = x;
    }
    bx_node_t u = t.node(bx_node_category_utility, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(u, previous));
    bx_node_t* list = bx_node_get_requisite_parents(d);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list[0]);
    EXPECT_EQ(p, _bx_node_parents(d)[0]);
}

}  // namespace
