// tests/model/node_walk_test.cpp: the one walk down the child links of the
// node graph: its pre- and post-order, a chain block taken as one unit,
// skipping and stopping at a visit, and a chain too long for recursion.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "model/node_walk.h"

namespace {

using node_t = _bx_node_structure;
using bx::detail::node_walk;
using bx::detail::node_walk_end;
using bx::detail::node_walk_step;
using bx::detail::node_walk_units;

// Nodes joined by child lists only (the walk reads nothing else); children
// are appended, so that each node's children are met in the order drawn.
struct Graph {
    std::deque<node_t> nodes;
    std::deque<std::vector<node_t*>> lists;   // NULL-terminated child and member lists
    std::deque<_bx_chain_block_structure> blocks;

    node_t* add(size_t serial)
    {
        node_t& n = nodes.emplace_back();
        n.serial_number = serial;
        return &n;
    }

    void link(node_t* parent, std::vector<node_t*> children)
    {
        children.push_back(nullptr);
        _bx_node_list_adopt(&parent->children, lists.emplace_back(std::move(children)).data());
    }

    void block(std::vector<node_t*> members)
    {
        _bx_chain_block_structure& b = blocks.emplace_back();
        for (node_t* member : members) member->chain_block = &b;
        members.push_back(nullptr);
        b.members = lists.emplace_back(std::move(members)).data();
    }
};

// 1 -> 2, 1 -> 5 (in this order), 2 -> 3, 2 -> 4, 5 -> 4, 5 -> 6, 6 -> 3:
//        1
//      2   5
//    3   4   6
//    ^-------'
class NodeWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (size_t i = 1; i <= 6; ++i) n[i] = graph.add(i);
        graph.link(n[1], {n[2], n[5]});
        graph.link(n[2], {n[3], n[4]});
        graph.link(n[5], {n[4], n[6]});
        graph.link(n[6], {n[3]});
    }

    // The visits as text: "+i" when node i's unit is entered, "-i" when it
    // is left; each node is entered once (its mark set when entered).
    std::string trace(node_walk& walk, node_t* start)
    {
        std::string text;
        node_walk_end end = walk.walk(
            start,
            [&](node_t* node) {
                if (node->mark) return node_walk_step::skip;
                for (size_t i = 0; node_t* member = walk.member(node, i); ++i) member->mark = 1;
                text.append(1, '+').append(std::to_string(node->serial_number));
                return node_walk_step::enter;
            },
            [&](node_t* node) {
                text.append(1, '-').append(std::to_string(node->serial_number));
                return false;
            });
        EXPECT_EQ(node_walk_end::complete, end);
        for (node_t& node : graph.nodes) node.mark = 0;
        return text;
    }

    Graph graph;
    node_t* n[7] = {};
};

TEST_F(NodeWalk, EntersInPreOrderAndLeavesInPostOrderOnce)
{
    node_walk walk(node_walk_units::nodes);
    struct Case {
        const char* name;
        size_t start;
        const char* expected;
    } cases[] = {
        {"whole graph", 1, "+1+2+3-3+4-4-2+5+6-6-5-1"},
        {"from an inner node", 5, "+5+4-4+6+3-3-6-5"},
        {"from a leaf", 3, "+3-3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, trace(walk, n[c.start]));  // the stack is reused across walks
    }
}

TEST_F(NodeWalk, TakesAChainBlockAsOneUnitWhenAsked)
{
    // 2 and 5 form a block: meeting 2 enters both, and the unit's children
    // are 2's then 5's; 5 is not met again.
    graph.block({n[2], n[5]});
    node_walk units(node_walk_units::chain_blocks);
    EXPECT_EQ("+1+2+3-3+4-4+6-6-2-1", trace(units, n[1]));
    node_walk nodes(node_walk_units::nodes);
    EXPECT_EQ("+1+2+3-3+4-4-2+5+6-6-5-1", trace(nodes, n[1]));
}

TEST_F(NodeWalk, StopsAtTheVisitThatAsksIt)
{
    node_walk walk(node_walk_units::nodes);
    std::string met;
    auto meet = [&](node_t* node) {
        met += std::to_string(node->serial_number);
        return node == n[4] ? node_walk_step::stop : node_walk_step::enter;
    };
    EXPECT_EQ(node_walk_end::stopped, walk.walk(n[1], meet));
    EXPECT_EQ("1234", met);

    std::string left;
    auto enter = [&](node_t*) { return node_walk_step::enter; };
    auto leave = [&](node_t* node) {
        left += std::to_string(node->serial_number);
        return node == n[2];
    };
    EXPECT_EQ(node_walk_end::stopped, walk.walk(n[1], enter, leave));
    EXPECT_EQ("342", left);

    auto skip = [&](node_t*) { return node_walk_step::skip; };
    EXPECT_EQ(node_walk_end::complete, walk.walk(n[1], skip, leave));
}

TEST(NodeWalkChain, WalksAChainTooLongForRecursion)
{
    constexpr size_t kLength = 100000;
    Graph graph;
    std::vector<node_t*> chain;
    for (size_t i = 0; i < kLength; ++i) chain.push_back(graph.add(i + 1));
    for (size_t i = 0; i + 1 < kLength; ++i) graph.link(chain[i], {chain[i + 1]});

    node_walk walk(node_walk_units::nodes);
    size_t entered = 0, expected_leave = kLength;
    bool in_order = true;
    node_walk_end end = walk.walk(
        chain[0],
        [&](node_t*) {
            ++entered;
            return node_walk_step::enter;
        },
        [&](node_t* node) {
            in_order = in_order && node->serial_number == expected_leave--;
            return false;
        });
    EXPECT_EQ(node_walk_end::complete, end);
    EXPECT_EQ(kLength, entered);
    EXPECT_TRUE(in_order);   // the deepest node is left first
}

}  // namespace
