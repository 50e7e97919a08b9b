// tests/inference/dseparation_test.cpp: d-connection and d-separation
// queries on small drawn graphs, with hard and soft evidence and decisions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "inference/inference.h"

namespace {

// Fixture for d-separation queries on hand-built graphs; only the domain is deleted in TearDown,
// and the nodes go with it.
class DSeparation : public ::testing::Test {
protected:
    void TearDown() override { bx_domain_delete(domain); }

    // Makes a named discrete node, a chance node unless another category is given; a naming
    // failure is recorded but does not stop the test.
    bx_node_t node(const char* name, bx_node_category_t category = bx_node_category_chance)
    {
        bx_node_t n = bx_domain_new_node(domain, category, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_name(n, name));
        return n;
    }

    // Records a link in both node lists; these tests need no tables.
    static void link(bx_node_t parent, bx_node_t child)
    {
        // Both extends run before either insert, so each insert has room; when an extend fails,
        // the assertion returns before any link is recorded.
        ASSERT_EQ(0, _bx_node_list_extend(&child->parents));
        ASSERT_EQ(0, _bx_node_list_extend(&parent->children));
        _bx_node_list_insert(child->parents, parent);
        _bx_node_list_insert(parent->children, child);
    }

    // Collects the names from a NULL-terminated list; a NULL result from a refused query gives the
    // empty set.
    static std::set<std::string> names(bx_node_t* list)
    {
        std::set<std::string> result;
        for (; list && *list; ++list) result.insert((*list)->name);
        return result;
    }

    // The vectors are taken by value, so the NULL terminators appended here never reach the
    // caller's vectors.
    std::set<std::string> connected(std::vector<bx_node_t> sources, std::vector<bx_node_t> hard,
                                    std::vector<bx_node_t> soft = {})
    {
        sources.push_back(nullptr);
        hard.push_back(nullptr);
        soft.push_back(nullptr);
        return names(bx_domain_get_d_connected_nodes(domain, sources.data(), hard.data(), soft.data()));
    }

    bx_domain_t domain = bx_new_domain();
};

using names_t = std::set<std::string>;

TEST_F(DSeparation, ConvergingConnectionOpensWithEvidenceOnTheCollider)
{
    // X -> Y <- Z
    bx_node_t x = node("X"), y = node("Y"), z = node("Z");
    link(x, y);
    link(z, y);
    // With no evidence the collider Y blocks the path from X to Z, so only X and Y are reached.
    EXPECT_EQ((names_t{"X", "Y"}), connected({x}, {}));
    EXPECT_EQ((names_t{"X", "Z"}), connected({x}, {y}));  // Y is evidence, never visited
    EXPECT_EQ((names_t{"X", "Y", "Z"}), connected({x}, {}, {y}));  // soft evidence opens it too
}

TEST_F(DSeparation, SerialAndDivergingConnectionsCloseWithEvidence)
{
    // X -> Y -> Z and Y -> W
    bx_node_t x = node("X"), y = node("Y"), z = node("Z"), w = node("W");
    link(x, y);
    link(y, z);
    link(y, w);
    EXPECT_EQ((names_t{"X", "Y", "Z", "W"}), connected({x}, {}));
    // Hard evidence on Y blocks the serial path to Z and the diverging path to W, so only the
    // source is left.
    EXPECT_EQ((names_t{"X"}), connected({x}, {y}));
    EXPECT_EQ((names_t{"W", "X", "Y", "Z"}), connected({z}, {}));  // through Y up to X and down to W
    EXPECT_EQ((names_t{"Z"}), connected({z}, {y}));

    bx_node_t sources[] = {x, nullptr}, hard[] = {y, nullptr}, none[] = {nullptr};
    // The d-separated set is the complement of the connected set, so the evidence node Y counts as
    // separated along with Z and W.
    EXPECT_EQ((names_t{"Y", "Z", "W"}),
              names(bx_domain_get_d_separated_nodes(domain, sources, hard, none)));
}

TEST_F(DSeparation, EmptySourcesAndSourcesThatAreEvidence)
{
    bx_node_t x = node("X"), y = node("Y");
    link(x, y);
    // No sources reach nothing, and the result is the empty set rather than an error.
    EXPECT_EQ(names_t{}, connected({}, {}));
    EXPECT_EQ(names_t{}, connected({x}, {x}));  // a source that is hard evidence starts nothing
    bx_node_t sources[] = {x, nullptr}, none[] = {nullptr};
    // With nothing connected, every node, the source included, is reported as separated.
    EXPECT_EQ((names_t{"X", "Y"}), names(bx_domain_get_d_separated_nodes(domain, sources, sources, none)));
}

TEST_F(DSeparation, ChainBlockIsOneUnit)
{
    // P -> A, P -> B; A and B form a chain block; B -> C.
    bx_node_t p = node("P"), a = node("A"), b = node("B"), c = node("C");
    link(p, a);
    link(p, b);
    link(b, c);
    // The block is built by hand: a members list holding A and B (each append preceded by an
    // extend), both members pointing at the block, and a two-slot potentials array whose NULL
    // second slot ends the list.
    _bx_chain_block_structure* block = _bx_new_chain_block(domain);
    ASSERT_NE(nullptr, block);
    block->members = _bx_new_empty_node_list();
    ASSERT_EQ(0, _bx_node_list_extend(&block->members));
    _bx_node_list_append(block->members, a);
    ASSERT_EQ(0, _bx_node_list_extend(&block->members));
    _bx_node_list_append(block->members, b);
    a->chain_block = b->chain_block = block;
    bx_node_t nodes[] = {p, a, b, nullptr};
    _bx_table_structure* potential = _bx_create_table(domain, nodes, bx_table_kind_probability,
                                                      bx_table_role_node, 1);
    ASSERT_NE(nullptr, potential);
    block->potentials = _bx_allocate_array<_bx_table_structure*>(2);
    block->potentials[0] = potential;
    block->potentials[1] = nullptr;

    // Starting at A, the walk reaches B through the shared block, C below B, and P above it.
    EXPECT_EQ((names_t{"A", "B", "C", "P"}), connected({a}, {}));
    // Hard evidence on C and P closes every exit, leaving A and B connected as one unit.
    EXPECT_EQ((names_t{"A", "B"}), connected({a}, {c, p}));
    a->chain_block = b->chain_block = nullptr;  // the block may not outlive its members' links
}

TEST_F(DSeparation, DecisionAncestorsOfEvidenceAreInvalidEvidence)
{
    // D -> K, D a decision
    bx_node_t d = node("D", bx_node_category_decision), k = node("K");
    link(d, k);
    bx_node_t with_k[] = {k, nullptr}, with_d[] = {d, nullptr}, none[] = {nullptr};
    // Evidence on K while its parent D is a decision is refused with invalid_evidence and a NULL
    // result.
    EXPECT_EQ(nullptr, bx_domain_get_d_connected_nodes(domain, with_d, with_k, none));
    EXPECT_EQ(bx_error_invalid_evidence, bx_error_code());
    // The same refusal comes when K is a source and no evidence is given.
    EXPECT_EQ(nullptr, bx_domain_get_d_connected_nodes(domain, with_k, none, none));
    EXPECT_EQ(bx_error_invalid_evidence, bx_error_code());
    // D as a source with no evidence is accepted, reaches K, and clears the error code.
    EXPECT_EQ((names_t{"D", "K"}), names(bx_domain_get_d_connected_nodes(domain, with_d, none, none)));
    EXPECT_EQ(bx_error_none, bx_error_code());
    // Every node's mark is 0 after both refused and accepted queries, so marks are scratch state
    // cleared before each query returns.
    for (bx_node_t n = bx_domain_get_first_node(domain); n; n = bx_node_get_next(n)) EXPECT_EQ(0, n->mark);
}

TEST_F(DSeparation, BadListsAreUsageErrors)
{
    bx_node_t x = node("X");
    bx_domain_t other = bx_new_domain();
    bx_node_t stranger = bx_domain_new_node(other, bx_node_category_chance, bx_node_kind_discrete);
    // twice repeats x, foreign holds a node of another domain, and with_utility holds a node whose
    // kind is none.
    bx_node_t twice[] = {x, x, nullptr}, foreign[] = {stranger, nullptr}, none[] = {nullptr};
    bx_node_t utility = bx_domain_new_node(domain, bx_node_category_utility, bx_node_kind_none);
    bx_node_t with_utility[] = {utility, nullptr};
    struct Case {
        const char* name;
        bx_node_t* result;
    } const cases[] = {
        {"NULL domain", bx_domain_get_d_connected_nodes(nullptr, none, none, none)},
        {"NULL sources", bx_domain_get_d_connected_nodes(domain, nullptr, none, none)},
        {"NULL soft", bx_domain_get_d_separated_nodes(domain, none, none, nullptr)},
        {"a node twice", bx_domain_get_d_connected_nodes(domain, twice, none, none)},
        {"a node of another domain", bx_domain_get_d_connected_nodes(domain, none, foreign, none)},
        {"a node without kind", bx_domain_get_d_connected_nodes(domain, with_utility, none, none)},
    };
    // The queries ran in order while the array was initialised; each returned NULL.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nullptr, c.result);
    }
    // The error code is checked once, after the last case, so it shows only that the final refusal
    // set usage.
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // A refused list leaves no mark on x, which appears in the list that repeats it.
    EXPECT_EQ(0, x->mark);
    bx_domain_delete(other);
}

// A single path of 100000 links from the last node up to the first; the query succeeds only if the
// depth of the walk does not grow with the chain.
TEST_F(DSeparation, LongChainDoesNotExhaustTheStack)
{
    constexpr int length = 100000;
    std::vector<bx_node_t> chain;
    for (int i = 0; i < length; ++i) {
        chain.push_back(bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete));
        if (i) link(chain[i - 1], chain[i]);
    }
    bx_node_t sources[] = {chain.back(), nullptr}, none[] = {nullptr};
    bx_node_t* result = bx_domain_get_d_connected_nodes(domain, sources, none, none);
    ASSERT_NE(nullptr, result);
    // Every node of the chain is connected to the last one, the source included.
    EXPECT_EQ(size_t(length), _bx_node_list_length(result));
}

}  // namespace
