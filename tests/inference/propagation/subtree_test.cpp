// tests/inference/propagation/subtree_test.cpp: marking subtrees, choosing the root of a
// propagation and finding cliques that cover nodes, on junction trees drawn
// by hand.
#include <gtest/gtest.h>

#include <vector>

#include "inference/inference.h"

namespace {

// Builds junction trees clique by clique. Each clique holds its own node
// (whose state count sets the clique's size) plus the nodes it shares.
class SubtreeTest : public ::testing::Test {
protected:
    void TearDown() override { bx_domain_delete(domain); }

    bx_node_t discrete(size_t states)
    {
        bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        node->discrete.number_of_states = states;
        return node;
    }

    _bx_clique_structure* clique(std::vector<bx_node_t> nodes)
    {
        auto* c = _bx_allocate_zeroed<_bx_clique_structure>();
        c->domain = domain;
        c->index = ++domain->clique_count;
        c->next = domain->cliques;
        domain->cliques = c;
        nodes.push_back(nullptr);
        c->probability_table =
            _bx_create_table(domain, nodes.data(), bx_table_kind_probability, bx_table_role_clique, 0);
        cliques.push_back(c);
        return c;
    }

    // Joins two cliques through a separator over the given nodes.
    void join(_bx_clique_structure* a, _bx_clique_structure* b, std::vector<bx_node_t> shared)
    {
        shared.push_back(nullptr);
        _bx_table_structure* separator =
            _bx_create_table(domain, shared.data(), bx_table_kind_probability, bx_table_role_separator, 0);
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            auto* control = _bx_allocate_zeroed<_bx_control_structure>();
            control->domain = domain;
            control->small_probability = separator;
            control->id = ++domain->control_count;
            control->next = domain->controls;
            domain->controls = control;
            auto* link = _bx_allocate_zeroed<_bx_neighbor_structure>();
            link->neighbor = to;
            link->separator_control = control;
            // Appended, so that links are walked in the order they were drawn.
            _bx_neighbor_structure** tail = &from->neighbors;
            while (*tail) tail = &(*tail)->next;
            *tail = link;
        }
    }

    _bx_jt_structure* tree(_bx_clique_structure* root, std::vector<bx_node_t> nodes)
    {
        auto* t = _bx_allocate_zeroed<_bx_jt_structure>();
        t->domain = domain;
        t->root = root;
        t->next = domain->junction_trees;
        domain->junction_trees = t;
        cliques.push_back(nullptr);
        t->cliques = _bx_allocate_array<_bx_clique_structure*>(cliques.size());
        std::copy(cliques.begin(), cliques.end(), t->cliques);
        nodes.push_back(nullptr);
        t->nodes = _bx_allocate_array<_bx_node_structure*>(nodes.size());
        std::copy(nodes.begin(), nodes.end(), t->nodes);
        return t;
    }

    std::vector<int> marks() const
    {
        std::vector<int> result;
        for (auto* c : cliques)
            if (c) result.push_back(c->mark);
        return result;
    }

    bx_domain_t domain = bx_new_domain();
    std::vector<_bx_clique_structure*> cliques;
};

// A chain of cliques c0 - c1 - c2 - c3 with sizes 4, 2, 3, 2 (own nodes
// a, b, c, d, each sharing s01, s12, s23 with its neighbour).
class Chain : public SubtreeTest {
protected:
    void SetUp() override
    {
        a = discrete(4), b = discrete(2), c = discrete(3), d = discrete(2);
        s01 = discrete(1), s12 = discrete(1), s23 = discrete(1);
        c0 = clique({a, s01});
        c1 = clique({b, s01, s12});
        c2 = clique({c, s12, s23});
        c3 = clique({d, s23});
        join(c0, c1, {s01});
        join(c1, c2, {s12});
        join(c2, c3, {s23});
        t = tree(c0, {a, b, c, d, s01, s12, s23});
    }

    bx_node_t a, b, c, d, s01, s12, s23;
    _bx_clique_structure *c0, *c1, *c2, *c3;
    _bx_jt_structure* t;
};

TEST_F(Chain, NothingMarkedGivesNoRootAndMarksNothing)
{
    bx_node_t none[] = {nullptr};
    EXPECT_EQ(nullptr, _bx_identify_subtree(t, none));
    EXPECT_EQ(nullptr, _bx_identify_subtree(t, nullptr));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), marks());
}

TEST_F(Chain, RootIsTheSmallestCliqueOfTheMarkedPart)
{
    c0->mark = 1;
    c2->mark = 1;
    // c1 (size 2) lies between the marked cliques (sizes 4 and 3), so it is
    // marked and, being smallest, becomes the root.
    EXPECT_EQ(c1, _bx_identify_subtree(t, nullptr));
    EXPECT_EQ((std::vector<int>{1, 1, 1, 0}), marks());
}

TEST_F(Chain, TiesGoToTheCliqueMetFirst)
{
    c1->mark = 1;  // size 2
    c3->mark = 1;  // size 2, further from the start of the search
    EXPECT_EQ(c1, _bx_identify_subtree(t, nullptr));
    EXPECT_EQ((std::vector<int>{0, 1, 1, 1}), marks());
}

TEST_F(Chain, NodesMarkTheirNearestCliques)
{
    bx_node_t nodes[] = {d, nullptr};
    EXPECT_EQ(c3, _bx_identify_subtree(t, nodes));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 1}), marks());
}

TEST_F(Chain, ConstructedSubtreeCoversTheNodesWithItsParentSeparator)
{
    bx_node_t nodes[] = {c, s23, nullptr};
    _bx_table_structure* separator = reinterpret_cast<_bx_table_structure*>(1);
    EXPECT_EQ(c2, _bx_construct_subtree(t, nodes, &separator));
    EXPECT_EQ(c1->neighbors->next->separator_control->small_probability, separator);
    EXPECT_EQ((std::vector<int>{0, 0, 1, 0}), marks());

    bx_node_t spread[] = {a, c, nullptr};  // no clique holds both
    EXPECT_EQ(c0, _bx_construct_subtree(t, spread, &separator));
    EXPECT_EQ(nullptr, separator);
    EXPECT_EQ((std::vector<int>{1, 1, 1, 0}), marks());
}

TEST_F(Chain, MarkSubtreeJoinsTheStartWithEveryMarkedClique)
{
    c3->mark = 1;
    EXPECT_EQ(1, _bx_mark_subtree(c0, nullptr));
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), marks());
}

TEST_F(SubtreeTest, MarkedCliqueBeyondAContinuousSeparatorMakesTheFrontTheRoot)
{
    // c0 (size 6) - [x continuous] - c1 (size 2, marked)
    bx_node_t big = discrete(6), small = discrete(2);
    bx_node_t x = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_continuous);
    _bx_clique_structure* c0 = clique({big, x});
    _bx_clique_structure* c1 = clique({small, x});
    join(c0, c1, {x});
    _bx_jt_structure* t = tree(c0, {big, small, x});
    c1->mark = 1;
    EXPECT_EQ(c0, _bx_identify_subtree(t, nullptr));
    EXPECT_EQ((std::vector<int>{1, 1}), marks());
}

TEST_F(SubtreeTest, LongTreesAreWalkedWithoutRecursion)
{
    constexpr int length = 100000;
    std::vector<bx_node_t> nodes;
    bx_node_t shared = discrete(1);
    nodes.push_back(shared);
    _bx_clique_structure* previous = nullptr;
    for (int i = 0; i < length; ++i) {
        bx_node_t own = discrete(2);
        nodes.push_back(own);
        _bx_clique_structure* c = clique({own, shared});
        if (previous) join(previous, c, {shared});
        previous = c;
    }
    _bx_jt_structure* t = tree(cliques.front(), nodes);
    previous->mark = 1;
    EXPECT_EQ(previous, _bx_identify_subtree(t, nullptr));
    EXPECT_EQ(1, _bx_mark_subtree(cliques.front(), nullptr));
    EXPECT_EQ(1, cliques[length / 2]->mark);
}

}  // namespace
