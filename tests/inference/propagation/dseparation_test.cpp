// tests/inference/propagation/dseparation_test.cpp: d-connection and d-separation
// queries on small drawn graphs, with hard and soft evidence and decisions.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "inference/small_network.h"
#include "support/refusal.h"

namespace {

// Each test gets a fresh domain from the member initializer at 54, and TearDown deletes it. Nodes
// are linked by hand and never given tables or compiled, so these graphs exist only for the
// separation queries.
class DSeparation : public ::testing::Test {
protected:
    // Deleting the domain takes every node made through node() with it. A test that makes a second
    // domain must delete that domain itself.
    void TearDown() override { bx_domain_delete(domain); }

    // The default category is chance. The name is set so that results can be compared as sets of
    // names.
    bx_node_t node(const char* name, bx_node_category_t category = bx_node_category_chance)
    {
        bx_node_t n = bx_domain_new_node(domain, category, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_name(n, name));
        return n;
    }

    // Records a link in both node lists, with its rank; these tests need no
    // tables.
    static void link(bx_node_t parent, bx_node_t child)
    {
        // Space is reserved on both sides before the link is inserted. A failed ASSERT in this
        // void helper returns only from link, not from the calling test.
        ASSERT_EQ(0, _bx_reserve_parent(child));
        ASSERT_EQ(0, _bx_reserve_child(parent));
        _bx_link_insert(parent, child);
        _bx_note_link(parent, child);
    }

    // Turns a NULL-terminated node array into a set, so the order the library returns is ignored.
    // A NULL list from a refused call gives the empty set, because the loop checks list before
    // *list.
    static std::set<std::string> names(bx_node_t* list)
    {
        std::set<std::string> result;
        for (; list && *list; ++list) result.insert((*list)->name);
        return result;
    }

    // The vectors are taken by value so the terminating nullptr can be appended without touching
    // the caller's lists. An empty vector becomes {nullptr}, which the library reads as an empty
    // list.
    std::set<std::string> connected(std::vector<bx_node_t> sources, std::vector<bx_node_t> hard,
                                    std::vector<bx_node_t> soft = {})
    {
        sources.push_back(nullptr);
        hard.push_back(nullptr);
        soft.push_back(nullptr);
        return names(bx_domain_get_d_connected_nodes(domain, sources.data(), hard.data(), soft.data()));
    }

    // The initializer runs for every test object, so no test sees the nodes of another.
    bx_domain_t domain = bx_new_domain();
};

using names_t = std::set<std::string>;

TEST_F(DSeparation, ConvergingConnectionOpensWithEvidenceOnTheCollider)
{
    // X -> Y <- Z
    bx_node_t x = node("X"), y = node("Y"), z = node("Z");
    link(x, y);
    link(z, y);
    // With no evidence the collider Y stops the path from X to Z, yet Y itself is reached.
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
    // Hard evidence on Y closes both the serial path to Z and the diverging one to W, so only the
    // source remains.
    EXPECT_EQ((names_t{"X"}), connected({x}, {y}));
    EXPECT_EQ((names_t{"W", "X", "Y", "Z"}), connected({z}, {}));  // through Y up to X and down to W
    EXPECT_EQ((names_t{"Z"}), connected({z}, {y}));

    // The separated nodes are the complement of the connected ones. The evidence node Y counts as
    // separated: {X,Y,Z,W} minus {X} gives {Y,Z,W}.
    bx_node_t sources[] = {x, nullptr}, hard[] = {y, nullptr}, none[] = {nullptr};
    EXPECT_EQ((names_t{"Y", "Z", "W"}),
              names(bx_domain_get_d_separated_nodes(domain, sources, hard, none)));
}

TEST_F(DSeparation, EmptySourcesAndSourcesThatAreEvidence)
{
    bx_node_t x = node("X"), y = node("Y");
    link(x, y);
    // Two empty lists give an empty result rather than a refusal.
    EXPECT_EQ(names_t{}, connected({}, {}));
    EXPECT_EQ(names_t{}, connected({x}, {x}));  // a source that is hard evidence starts nothing
    bx_node_t sources[] = {x, nullptr}, none[] = {nullptr};
    // Because X is both source and hard evidence, nothing is reached, so every node, X included,
    // is separated.
    EXPECT_EQ((names_t{"X", "Y"}), names(bx_domain_get_d_separated_nodes(domain, sources, sources, none)));
}

TEST_F(DSeparation, ChainBlockIsOneUnit)
{
    // P -> A, P -> B; A and B form a chain block; B -> C.
    bx_node_t p = node("P"), a = node("A"), b = node("B"), c = node("C");
    link(p, a);
    link(p, b);
    link(b, c);
    // The block is built by hand: a member list holding A and B, and a NULL-terminated potentials
    // array with one table over P, A and B.
    _bx_chain_block_structure* block = _bx_new_chain_block(domain);
    ASSERT_NE(nullptr, block);
    block->members = _bx_new_empty_node_list();
    ASSERT_EQ(0, _bx_node_list_extend(&block->members));
    _bx_node_list_append(block->members, a);
    ASSERT_EQ(0, _bx_node_list_extend(&block->members));
    _bx_node_list_append(block->members, b);
    // Both members point at the same block, so reaching either one reaches the block as a whole.
    a->chain_block = b->chain_block = block;
    bx_node_t nodes[] = {p, a, b, nullptr};
    _bx_table_structure* potential = _bx_create_table(domain, nodes, bx_table_kind_probability,
                                                      bx_table_role_node, 1);
    ASSERT_NE(nullptr, potential);
    block->potentials = _bx_allocate_array<_bx_table_structure*>(2);
    block->potentials[0] = potential;
    block->potentials[1] = nullptr;

    // A and B have no link between them, yet from A the search also reaches B, then C below B and
    // P above both.
    EXPECT_EQ((names_t{"A", "B", "C", "P"}), connected({a}, {}));
    // With C and P as hard evidence, the only things left to reach are the two block members.
    EXPECT_EQ((names_t{"A", "B"}), connected({a}, {c, p}));
    a->chain_block = b->chain_block = nullptr;  // the block may not outlive its members' links
}

TEST_F(DSeparation, DecisionAncestorsOfEvidenceAreInvalidEvidence)
{
    // D -> K, D a decision
    bx_node_t d = node("D", bx_node_category_decision), k = node("K");
    link(d, k);
    bx_node_t with_k[] = {k, nullptr}, with_d[] = {d, nullptr}, none[] = {nullptr};
    stale_error_code();
    // Hard evidence on K, which lies below the decision D, makes the query return NULL with
    // invalid_evidence.
    EXPECT_EQ(nullptr, bx_domain_get_d_connected_nodes(domain, with_d, with_k, none));
    EXPECT_EQ(bx_error_invalid_evidence, bx_error_code());
    stale_error_code();
    // A source below the decision is refused in the same way, even with no evidence at all.
    EXPECT_EQ(nullptr, bx_domain_get_d_connected_nodes(domain, with_k, none, none));
    EXPECT_EQ(bx_error_invalid_evidence, bx_error_code());
    // Starting from D itself with no evidence succeeds and leaves the error code at none.
    EXPECT_EQ((names_t{"D", "K"}), names(bx_domain_get_d_connected_nodes(domain, with_d, none, none)));
    EXPECT_EQ(bx_error_none, bx_error_code());
    // Refused or not, every query must leave each node's mark at zero for the next search.
    for (bx_node_t n = bx_domain_get_first_node(domain); n; n = bx_node_get_next(n)) EXPECT_EQ(0, n->mark);
}

TEST_F(DSeparation, BadListsAreUsageErrors)
{
    bx_node_t x = node("X");
    bx_domain_t other = bx_new_domain();
    bx_node_t stranger = bx_domain_new_node(other, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t twice[] = {x, x, nullptr}, foreign[] = {stranger, nullptr}, none[] = {nullptr};
    // A utility node of kind none is the "node without kind" in the table below.
    bx_node_t utility = bx_domain_new_node(domain, bx_node_category_utility, bx_node_kind_none);
    bx_node_t with_utility[] = {utility, nullptr};
    struct Case {
        const char* name;
        std::function<bx_node_t*()> call;
    } const cases[] = {
        {"NULL domain", [&] { return bx_domain_get_d_connected_nodes(nullptr, none, none, none); }},
        {"NULL sources", [&] { return bx_domain_get_d_connected_nodes(domain, nullptr, none, none); }},
        {"NULL hard", [&] { return bx_domain_get_d_connected_nodes(domain, none, nullptr, none); }},
        {"NULL soft", [&] { return bx_domain_get_d_separated_nodes(domain, none, none, nullptr); }},
        {"a node twice", [&] { return bx_domain_get_d_connected_nodes(domain, twice, none, none); }},
        {"a node of another domain",
         [&] { return bx_domain_get_d_connected_nodes(domain, none, foreign, none); }},
        {"a node without kind",
         [&] { return bx_domain_get_d_connected_nodes(domain, with_utility, none, none); }},
        {"soft node without kind",
         [&] { return bx_domain_get_d_separated_nodes(domain, none, none, with_utility); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The code is reset before each case, so the code checked afterwards was set by that case
        // alone.
        _bx_error_code = bx_error_none;
        EXPECT_EQ(nullptr, c.call());
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // The duplicate-list case would have marked X, and the refusal must still leave its mark
    // clear.
    EXPECT_EQ(0, x->mark);
    // TearDown deletes only the fixture's domain, so the second domain is deleted here.
    bx_domain_delete(other);
}

TEST_F(DSeparation, LongChainDoesNotExhaustTheStack)
{
    // With 100000 linked nodes, a walk that took one stack frame per node would need 100000
    // frames. The test expects the whole chain back instead.
    constexpr int length = 100000;
    std::vector<bx_node_t> chain;
    for (int i = 0; i < length; ++i) {
        chain.push_back(bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete));
        // The nodes stay unnamed, because only the length of the result is checked.
        if (i) link(chain[i - 1], chain[i]);
    }
    bx_node_t sources[] = {chain.back(), nullptr}, none[] = {nullptr};
    bx_node_t* result = bx_domain_get_d_connected_nodes(domain, sources, none, none);
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(size_t(length), _bx_node_list_length(result));
}

// Compiled networks whose propagated evidence drives the marking that
// propagation and sensitivity analysis use.
class PropagatedMarking : public ::testing::Test {
protected:
    // The compiled junction trees go with the domain.
    void TearDown() override { bx_domain_delete(domain); }

    // A node with uniform tables over the parents.
    bx_node_t add(const char* name, std::vector<bx_node_t> parents = {})
    {
        // Every node has two states, and its parents are added before the table is filled.
        bx_node_t n = bx::test::new_named_node(domain, bx_node_category_chance, name, 2);
        for (bx_node_t parent : parents) EXPECT_EQ(0, bx_node_add_parent(n, parent));
        bx_table_t table = bx_node_get_table(n);
        // The table is read after the parents are added, so its size already counts their states.
        // X with two binary parents holds 2·2·2 = 8 entries, each set to 0.5.
        for (size_t i = 0; i < bx_table_get_size(table); ++i) bx_table_get_data(table)[i] = bx_number_t(0.5);
        return n;
    }

    static std::set<std::string> names(bx_node_t* list)
    {
        std::set<std::string> result;
        for (; list && *list; ++list) result.insert((*list)->name);
        return result;
    }

    // Reads the NULL-terminated node list of the junction tree holding member. It needs a compiled
    // domain.
    std::vector<bx_node_t> tree_order(bx_node_t member)
    {
        std::vector<bx_node_t> order;
        for (bx_node_t* n = member->junction_tree->nodes; *n; ++n) order.push_back(*n);
        return order;
    }

    bx_domain_t domain = bx_new_domain();
};

TEST_F(PropagatedMarking, PropagatedEvidenceIsSplitIntoHardAndSoft)
{
    bx_node_t r = add("R");
    bx_node_t h1 = add("H1", {r}), s1 = add("S1", {r}), h2 = add("H2", {r}), s2 = add("S2", {r});
    bx_node_t s3 = add("S3", {r});
    add("N", {r});
    ASSERT_EQ(0, bx_domain_compile(domain));
    _bx_jt_structure* tree = r->junction_tree;
    _bx_node_structure** array = nullptr;
    size_t capacity = 0;
    // With nothing entered, the array starts with two NULLs: an empty hard part, then an empty
    // soft part.
    ASSERT_EQ(0, _bx_find_propagated_evidence_nodes(tree, &array, &capacity));
    EXPECT_EQ(nullptr, array[0]);
    EXPECT_EQ(nullptr, array[1]);

    ASSERT_EQ(0, bx_node_select_state(h1, 0));
    ASSERT_EQ(0, bx_node_select_state(h2, 1));
    for (bx_node_t s : {s1, s2, s3}) ASSERT_EQ(0, bx_node_enter_finding(s, 0, bx_number_t(0.5)));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, _bx_find_propagated_evidence_nodes(tree, &array, &capacity));
    // The capacity must hold every node of the domain plus the two terminators.
    EXPECT_GE(capacity, size_t(tree->domain->node_count + 2));

    // names stops at the first NULL, so this checks only the hard part.
    EXPECT_EQ((names_t{"H1", "H2"}), names(array));
    std::vector<bx_node_t> soft;
    // H1 and H2 sit at 0 and 1 and the NULL at 2, so the soft part begins at index 3.
    for (bx_node_t* n = array + 3; *n; ++n) soft.push_back(*n);
    std::vector<bx_node_t> discovered;  // the soft nodes in the tree's order
    for (bx_node_t n : tree_order(r))
        if (n == s1 || n == s2 || n == s3) discovered.insert(discovered.begin(), n);
    EXPECT_EQ(nullptr, array[2]);
    EXPECT_EQ(discovered, soft) << "the soft part runs in reverse order of discovery";
    // The array belongs to the caller, who frees it with _bx_free.
    _bx_free(array);
}

// P -> X <- Q -> E with E observed: the sensitivity set of X holds the nodes
// whose tables change P(X | E). P and X are no ancestors of E, so P(X | E)
// is linear in their tables; Q and E are, so it is not linear in theirs.
TEST_F(PropagatedMarking, SensitivitySetPutsTheLinearNodesFirst)
{
    bx_node_t p = add("P"), q = add("Q");
    bx_node_t x = add("X", {p, q});
    bx_node_t e = add("E", {q});
    add("C", {x});  // a barren child of the output changes nothing
    ASSERT_EQ(0, bx_domain_compile(domain));
    ASSERT_EQ(0, bx_node_select_state(e, 0));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));

    // The return value counts the linear nodes, and these lead the set that is written into the
    // tree's node_scratch.
    ptrdiff_t linear = _bx_find_sensitivity_set(x);
    ASSERT_EQ(2, linear);
    std::vector<bx_node_t> expected_linear, expected_rest;
    for (bx_node_t n : tree_order(x)) {
        if (n == p || n == x) expected_linear.push_back(n);
        if (n == q || n == e) expected_rest.push_back(n);
    }
    // The set is P and X in tree order, then Q and E, then NULL at index 4. The barren child C is
    // absent.
    bx_node_t* set = x->junction_tree->node_scratch;
    EXPECT_EQ(expected_linear, std::vector<bx_node_t>(set, set + 2));
    EXPECT_EQ(expected_rest, std::vector<bx_node_t>(set + 2, set + 4));
    EXPECT_EQ(nullptr, set[4]);
    // The sensitivity search also marks nodes and must clear every mark.
    for (bx_node_t n = bx_domain_get_first_node(domain); n; n = bx_node_get_next(n)) EXPECT_EQ(0, n->mark);

    // Without evidence every node the ball reaches from X is linear.
    ASSERT_EQ(0, bx_domain_retract_findings(domain));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(3, _bx_find_sensitivity_set(x));
    // The set is NULL-terminated after three nodes, so names reads all of it.
    EXPECT_EQ((names_t{"P", "Q", "X"}), names(set));
}

// D -> K -> L with D a decision: LIMID separation follows decision parents
// like any others and treats the evidence as hard.
TEST_F(DSeparation, LimidSeparationTreatsEvidenceAsHard)
{
    bx_node_t d = node("D", bx_node_category_decision), k = node("K"), l = node("L");
    bx_node_t u = bx_domain_new_node(domain, bx_node_category_utility, bx_node_kind_none);
    link(d, k);
    link(k, l);
    link(k, u);
    bx_node_t with_d[] = {d, nullptr}, with_k[] = {k, nullptr}, with_l[] = {l, nullptr},
              with_u[] = {u, nullptr}, none[] = {nullptr};
    // The last argument is the evidence list. With none, U and D are connected through K, so the
    // result is 0.
    EXPECT_EQ(0, _bx_limid_nodes_are_separated(domain, with_u, with_d, none));
    // Evidence on K closes every path between U and D.
    EXPECT_EQ(1, _bx_limid_nodes_are_separated(domain, with_u, with_d, with_k));
    EXPECT_EQ(0, _bx_limid_nodes_are_separated(domain, with_d, with_u, with_l)) << "reached upward through K";
    // L reaches D only through K, so evidence on K separates them.
    EXPECT_EQ(1, _bx_limid_nodes_are_separated(domain, with_l, with_d, with_k));
    // Like the d-separation queries, the LIMID test must leave each mark at zero.
    for (bx_node_t n = bx_domain_get_first_node(domain); n; n = bx_node_get_next(n)) EXPECT_EQ(0, n->mark);
}

}  // namespace
