// tests/model/chain_test.cpp: chain-graph blocks: adding a potential creates
// or merges blocks, the checks refuse bad potentials and cycles with nothing
// changed, and a failed allocation changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "inference/inference.h"
#include "model/model.h"
#include "tables/tables.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;

using bx::test::domain_ptr;

// Collects the entries of a NULL-terminated pointer list up to the first null entry; a NULL list
// gives an empty vector, so a block without members or potentials compares as empty.
template <class T>
std::vector<T*> to_vector(T* const* list)
{
    std::vector<T*> entries;
    for (; list && *list; ++list) entries.push_back(*list);
    return entries;
}

// Writes the state count straight into the node's discrete part, so every node the tests make has
// two states without going through a setter.
bx_node_t chance(bx_domain_t domain)
{
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    node->discrete.number_of_states = 2;
    return node;
}

// A probability table over the nodes, linked in the domain, role temporary
// until it becomes a potential.
_bx_table_structure* table_over(bx_domain_t domain, std::vector<bx_node_t> nodes,
                                bx_table_kind_t kind = bx_table_kind_probability)
{
    // The node list is taken by value, and the null entry appended here ends the list that
    // _bx_create_table reads; the caller's vector is not changed.
    nodes.push_back(nullptr);
    return _bx_create_table(domain, nodes.data(), kind, bx_table_role_temporary, 0);
}

void link(bx_node_t child, bx_node_t parent)
{
    // A failed ASSERT inside this void helper leaves only the helper, so the calling test goes on
    // after a refused link.
    ASSERT_EQ(0, bx_node_add_parent(child, parent));
}

// The blocks of a domain, newest first, as {members, potentials}.
struct block_state {
    std::vector<bx_node_t> members;
    std::vector<bx_table_t> potentials;
    // The defaulted comparison checks members and potentials element by element, so two states are
    // equal only if the order also matches.
    bool operator==(const block_state&) const = default;
};

std::vector<block_state> blocks_of(bx_domain_t domain)
{
    std::vector<block_state> blocks;
    // Follows next from the domain's head, so the result is newest first; each member is also
    // checked to point back at the block it is listed in.
    for (_bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next) {
        blocks.push_back({to_vector(block->members), to_vector(block->potentials)});
        for (bx_node_t member : blocks.back().members) EXPECT_EQ(block, member->chain_block);
    }
    return blocks;
}

// P -> A, P -> B; a table over (P, A, B) with two heads.
TEST(ChainPotential, MakesABlockOfTheHeads)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t p = chance(domain.get()), a = chance(domain.get()), b = chance(domain.get());
    link(a, p);
    link(b, p);
    _bx_table_structure* table = table_over(domain.get(), {p, a, b});
    // With two heads over (P, A, B), the test expects the last two nodes, A and B, to form the
    // block and P, the conditioning node, to stay outside any block.
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), table, 2));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ((std::vector<block_state>{{{a, b}, {table}}}), blocks_of(domain.get()));
    EXPECT_EQ(nullptr, p->chain_block);
    // Once accepted, the table's role goes from temporary to node; the refusal cases below check
    // that a refused table keeps temporary.
    EXPECT_EQ(bx_table_role_node, table->role);
}

TEST(ChainPotential, MergesTheBlocksOfItsHeads)
{
    domain_ptr domain(bx_new_domain());
    // Blocks {A, B} and {C, D}, then C in none joining {A, B}, then a
    // potential over B and D joining the two blocks.
    bx_node_t a = chance(domain.get()), b = chance(domain.get()), c = chance(domain.get());
    bx_node_t d = chance(domain.get()), e = chance(domain.get()), f = chance(domain.get());
    _bx_table_structure* ab = table_over(domain.get(), {a, b});
    _bx_table_structure* ac = table_over(domain.get(), {a, c});
    _bx_table_structure* de = table_over(domain.get(), {d, e});
    _bx_table_structure* fbd = table_over(domain.get(), {f, b, d});
    // AB makes the block {A, B}; AC then finds A already in that block and adds C to it, so one
    // block holds three members and two potentials.
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), ab, 2));
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), ac, 2));
    EXPECT_EQ((std::vector<block_state>{{{a, b, c}, {ab, ac}}}), blocks_of(domain.get()));
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), de, 2));
    ASSERT_EQ(2u, blocks_of(domain.get()).size());
    // Three heads: F in no block, B and D from the two blocks.
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), fbd, 3));
    EXPECT_EQ((std::vector<block_state>{{{f, a, b, c, d, e}, {ab, ac, de, fbd}}}), blocks_of(domain.get()));
}

// Blocks {A_i, B_i} made for i = 0, 1, ..., then a potential over (B_i, C_i)
// for each i in the same order: each merges the oldest block left, at the
// far end of a long list, which is unlinked at once (no walk from the head).
// The list stays whole and newest first, with every block's newer
// neighbour, in the domain and in a copy.
TEST(ChainPotential, MergesBlocksAtTheEndOfALongListAtOnce)
{
    // With 300 blocks, a walk from the head for each merge would take thousands of steps, far
    // beyond the bound checked below.
    constexpr size_t units = 300;
    domain_ptr domain(bx_new_domain());
    std::vector<bx_node_t> a, b, c;
    std::vector<_bx_table_structure*> first, second;
    for (size_t i = 0; i < units; ++i) {
        a.push_back(chance(domain.get()));
        b.push_back(chance(domain.get()));
        c.push_back(chance(domain.get()));
        first.push_back(table_over(domain.get(), {a[i], b[i]}));
        second.push_back(table_over(domain.get(), {b[i], c[i]}));
        ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), first[i], 2));
    }
    const unsigned long before = bx::detail::walk_steps();
    for (size_t i = 0; i < units; ++i) ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), second[i], 2));
    // At most one counted walk step per merge on average is allowed across all 300 merges.
    EXPECT_LE(bx::detail::walk_steps() - before, units);
    std::vector<block_state> expected;
    // Built from the last index down, since the newest block is at the head.
    for (size_t i = units; i-- > 0;) expected.push_back({{a[i], b[i], c[i]}, {first[i], second[i]}});
    EXPECT_EQ(expected, blocks_of(domain.get()));
    // The head's previous must be NULL and every other block's previous must be the block just
    // before it along next.
    const _bx_chain_block_structure* newer = nullptr;
    for (const _bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next) {
        EXPECT_EQ(newer, block->previous);
        newer = block;
    }
    // The clone must rebuild both links for its own blocks, so the same check runs over the copy.
    domain_ptr copy(bx_domain_clone(domain.get()));
    ASSERT_NE(nullptr, copy);
    newer = nullptr;
    for (const _bx_chain_block_structure* block = copy->chain_blocks; block; block = block->next) {
        EXPECT_EQ(newer, block->previous);
        newer = block;
    }
}

TEST(ChainPotential, RefusesBadPotentialsWithNothingChanged)
{
    // The second domain supplies a table from elsewhere, and the third holds the continuous node,
    // which may not share a domain with the decision node.
    domain_ptr domain(bx_new_domain()), other(bx_new_domain()), cg(bx_new_domain());
    bx_node_t p = chance(domain.get()), a = chance(domain.get()), b = chance(domain.get());
    bx_node_t q = chance(domain.get()), child_of_a = chance(domain.get());
    bx_node_t block_child = chance(domain.get()), y = chance(domain.get());
    bx_node_t decision = bx_domain_new_node(domain.get(), bx_node_category_decision, bx_node_kind_discrete);
    // Continuous nodes cannot share a domain with decision nodes.
    bx_node_t x = bx_domain_new_node(cg.get(), bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t cg_a = chance(cg.get()), cg_b = chance(cg.get());
    bx_node_t stranger = chance(other.get()), stranger2 = chance(other.get());
    link(a, p);
    link(b, p);
    link(child_of_a, a);
    // A block {Y, A} and a child of Y.
    _bx_table_structure* ya = table_over(domain.get(), {y, a});
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), ya, 2));
    link(block_child, y);

    struct Case {
        const char* name;
        bx_domain_t domain;
        _bx_table_structure* table;
        size_t n;
        bx_error_t expected;
    } const cases[] = {
        {"NULL domain", nullptr, table_over(domain.get(), {a, b}), 2, bx_error_usage},
        {"NULL table", domain.get(), nullptr, 2, bx_error_usage},
        {"table of another domain", domain.get(), table_over(other.get(), {stranger, stranger2}), 2,
         bx_error_usage},
        {"one head", domain.get(), table_over(domain.get(), {p, a}), 1, bx_error_usage},
        {"more heads than nodes", domain.get(), table_over(domain.get(), {a, b}), 3, bx_error_usage},
        {"continuous node", cg.get(), table_over(cg.get(), {cg_a, cg_b, x}), 2, bx_error_usage},
        {"utility table", domain.get(), table_over(domain.get(), {a, b}, bx_table_kind_utility), 2,
         bx_error_usage},
        {"decision head", domain.get(), table_over(domain.get(), {a, decision}), 2, bx_error_usage},
        {"conditioning node not a parent of every head", domain.get(),
         table_over(domain.get(), {p, a, q}), 2, bx_error_usage},
        {"head reaches head", domain.get(), table_over(domain.get(), {a, child_of_a}), 2,
         bx_error_cyclic_network},
        {"head reaches head through a block", domain.get(), table_over(domain.get(), {block_child, a}), 2,
         bx_error_cyclic_network},
    };
    // Snapshot taken once: every refusal must leave the blocks exactly as they were.
    const auto before = blocks_of(domain.get());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stale_error_code();
        EXPECT_EQ(k.expected, _bx_domain_add_chain_potential(k.domain, k.table, k.n));
        EXPECT_EQ(k.expected, bx_error_code());
        EXPECT_EQ(before, blocks_of(domain.get()));
        // The NULL-table case has no table whose role could be checked.
        if (k.table) {
            EXPECT_EQ(bx_table_role_temporary, k.table->role);
        }
    }
}

TEST(ChainPotential, AllocationFailureChangesNothing)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = chance(domain.get()), b = chance(domain.get()), c = chance(domain.get());
    bx_node_t d = chance(domain.get());
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), table_over(domain.get(), {a, b}), 2));
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), table_over(domain.get(), {c, d}), 2));
    _bx_table_structure* table = table_over(domain.get(), {b, c});
    const auto before = blocks_of(domain.get());
    int failures = 0;
    // Raises the allocation limit one step at a time until the call succeeds; every earlier run
    // must fail with no_memory and leave the blocks as in the snapshot.
    for (long n = 0;; ++n) {
        fail_allocation_after(n);
        bx_error_t result = _bx_domain_add_chain_potential(domain.get(), table, 2);
        // Failures are switched off right after the call, so the checks that follow run with
        // normal allocation.
        fail_allocation_after(-1);
        if (result == bx_error_none) break;
        ++failures;
        EXPECT_EQ(bx_error_no_memory, result);
        ASSERT_EQ(before, blocks_of(domain.get())) << "failing allocation " << n;
    }
    // At least one failing run shows the call does allocate; the single block at the end is {A, B}
    // and {C, D} merged by the table over B and C.
    EXPECT_GT(failures, 0);
    EXPECT_EQ(1u, blocks_of(domain.get()).size());
}

TEST(ChainPotential, UncompilesAndThePotentialSurvivesUncompilation)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = chance(domain.get()), b = chance(domain.get());
    _bx_table_structure* table = table_over(domain.get(), {a, b});
    // Links one zeroed junction tree into the domain with a count of one, so the domain looks
    // compiled without running a compilation.
    auto fake_compile = [&] {
        auto* tree = _bx_allocate_zeroed<_bx_jt_structure>();
        tree->domain = domain.get();
        domain->junction_trees = tree;
        domain->junction_tree_count = 1;
    };
    fake_compile();
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), table, 2));
    // Adding a potential to a compiled domain must clear its junction trees.
    EXPECT_EQ(nullptr, domain->junction_trees);
    fake_compile();
    _bx_domain_uncompile(domain.get());
    bool linked = false;
    // After uncompiling, the potential must still be in the domain's table list and still be the
    // first potential of its block.
    for (_bx_table_structure* t = domain->tables; t; t = t->next) linked |= t == table;
    EXPECT_TRUE(linked);
    EXPECT_EQ(table, domain->chain_blocks->potentials[0]);
}

}  // namespace
