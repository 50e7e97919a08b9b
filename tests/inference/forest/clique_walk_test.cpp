// tests/inference/forest/clique_walk_test.cpp: the one walk over junction-tree
// cliques: its pre- and post-order, the link filter, the link handed to each
// visit, stopping at a visit's result, and a chain too deep for recursion.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "inference/forest/clique_walk.h"

namespace {

using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;
using bx::detail::every_clique_link;
using bx::detail::no_clique_visit;
using bx::detail::walk_cliques;

// Cliques joined by link pairs only (the walk reads nothing else); links are
// appended, so that each clique's links are walked in the order drawn.
struct Forest {
    std::deque<clique_t> cliques;
    std::deque<link_t> links;

    clique_t* add(size_t index)
    {
        clique_t& c = cliques.emplace_back();
        c.index = index;
        return &c;
    }

    void join(clique_t* a, clique_t* b)
    {
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            link_t& link = links.emplace_back();
            link.neighbor = to;
            link_t** tail = &from->neighbors;
            while (*tail) tail = &(*tail)->next;
            *tail = &link;
        }
    }
};

// 1 - 2, 1 - 5 (in this link order), 2 - 3, 2 - 4, 5 - 6:
//     1
//   2   5
//  3 4   6
class CliqueWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (size_t i = 1; i <= 6; ++i) c[i] = forest.add(i);
        forest.join(c[1], c[2]);
        forest.join(c[1], c[5]);
        forest.join(c[2], c[3]);
        forest.join(c[2], c[4]);
        forest.join(c[5], c[6]);
    }

    // The visits as text: "+i" when clique i is entered, "-i" when it is left.
    template <class Descend>
    std::string trace(clique_t* start, clique_t* from, Descend&& descend)
    {
        std::string text;
        walk_cliques(
            start, from, descend, [&](clique_t* k, link_t*) { text.append(1, '+').append(std::to_string(k->index)); },
            [&](clique_t* k, link_t*) { text.append(1, '-').append(std::to_string(k->index)); });
        return text;
    }

    Forest forest;
    clique_t* c[7] = {};
};

TEST_F(CliqueWalk, VisitsInPreAndPostOrderAndNeverStepsBack)
{
    struct Case {
        const char* name;
        size_t start, from;
        std::string expected;
    } const cases[] = {
        {"whole tree from the root", 1, 0, "+1+2+3-3+4-4-2+5+6-6-5-1"},
        {"whole tree from a leaf", 4, 0, "+4+2+1+5+6-6-5-1+3-3-2-4"},
        {"beyond a link only", 2, 1, "+2+3-3+4-4-2"},
        {"single clique", 6, 5, "+6-6"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.expected, trace(c[k.start], k.from ? c[k.from] : nullptr, every_clique_link{}));
    }
}

TEST_F(CliqueWalk, DescendsOnlyTheLinksTheFilterAccepts)
{
    std::vector<std::pair<size_t, size_t>> offered;
    auto not_into_2 = [&](clique_t* k, link_t* link) {
        offered.emplace_back(k->index, link->neighbor->index);
        return link->neighbor != c[2];
    };
    EXPECT_EQ("+1+5+6-6-5-1", trace(c[1], nullptr, not_into_2));
    // The link back to where a clique was entered from is never offered.
    EXPECT_EQ((std::vector<std::pair<size_t, size_t>>{{1, 2}, {1, 5}, {5, 6}}), offered);
}

TEST_F(CliqueWalk, HandsEachVisitTheLinkThatLedThere)
{
    // The indexes of the cliques whose visit got a wrong link.
    std::vector<size_t> wrong;
    auto check = [&](clique_t* k, link_t* link) {
        const bool right = link ? link->neighbor == k && bx::detail::link_to(k->walk_from, k) == link : k == c[3];
        if (!right) wrong.push_back(k->index);
    };
    walk_cliques(c[3], nullptr, every_clique_link{}, check, check);
    EXPECT_EQ(std::vector<size_t>{}, wrong);
    EXPECT_EQ(nullptr, c[3]->walk_from);
    EXPECT_EQ(c[2], c[1]->walk_from);
}

TEST_F(CliqueWalk, StopsAtTheFirstResultAndReturnsIt)
{
    // A search in pre-order stops at the first hit: 5 is never entered.
    std::string entered;
    clique_t* found = walk_cliques(
        c[1], nullptr, every_clique_link{},
        [&](clique_t* k, link_t*) -> clique_t* {
            entered.append(std::to_string(k->index));
            return k->index == 3 || k->index == 6 ? k : nullptr;
        },
        no_clique_visit{});
    EXPECT_EQ(c[3], found);
    EXPECT_EQ("123", entered);

    // A failing post-order step stops the walk with its code.
    std::string left;
    bx_error_t code = walk_cliques(c[1], nullptr, every_clique_link{}, no_clique_visit{},
                                   [&](clique_t* k, link_t*) {
                                       left.append(std::to_string(k->index));
                                       return k == c[2] ? bx_error_io : bx_error_none;
                                   });
    EXPECT_EQ(bx_error_io, code);
    EXPECT_EQ("342", left);

    // Nothing found: the value-initialized result.
    EXPECT_EQ(nullptr, walk_cliques(
                           c[1], nullptr, every_clique_link{},
                           [](clique_t*, link_t*) -> clique_t* { return nullptr; }, no_clique_visit{}));
}

TEST(CliqueWalkChain, WalksAChainTooDeepForRecursion)
{
    constexpr size_t n = 100000;
    Forest forest;
    clique_t* previous = forest.add(0);
    clique_t* first = previous;
    for (size_t i = 1; i < n; ++i) {
        clique_t* next = forest.add(i);
        forest.join(previous, next);
        previous = next;
    }
    size_t entered = 0, expected_leave = n;
    bool in_order = true;
    walk_cliques(
        first, nullptr, every_clique_link{}, [&](clique_t* k, link_t*) { in_order &= k->index == entered++; },
        [&](clique_t* k, link_t*) { in_order &= k->index == --expected_leave; });
    EXPECT_EQ(n, entered);
    EXPECT_EQ(0u, expected_leave);
    EXPECT_TRUE(in_order);
}

}  // namespace
