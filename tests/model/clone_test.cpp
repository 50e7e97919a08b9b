// tests/model/clone_test.cpp: copies of whole domains: random networks with
// chain-graph blocks, evidence and attributes give the same beliefs as
// their source and outlive it; case data, default names and instances of a
// cloned class; and failed copies that leave nothing behind.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "bxapi.h"
#include "model/model.h"
#include "support/brute_force.h"
#include "support/chain_blocks.h"
#include "support/seeded_networks.h"
#include "support/test_classes.h"
#include "support/test_domain.h"
#include "support/tolerances.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;
using bx::test::as_class;
using bx::test::bf_random;
using bx::test::collection_ptr;
using bx::test::discrete_node;
using bx::test::add_chain_blocks;
using bx::test::domain_ptr;
using bx::test::entries_of;
using bx::test::named_class;
using bx::test::new_collection;
using bx::test::runtime_domains_of;
using bx::test::source_homes_of;

// Every belief comparison in this file, between source and clone and against brute force, uses
// this one shared tolerance.
constexpr double kTol = bx::test::kBeliefTolerance;

// Result of one propagation attempt: the status, plus one row of beliefs per node when the status
// is 0.
struct beliefs_or_failure {
    bx_status_t result;
    std::vector<std::vector<double>> beliefs;
};

// Compiles the domain only if it is not compiled yet, then propagates with sum equilibrium and
// normal evidence. It returns the first nonzero status with no beliefs, so two domains that fail
// alike still compare equal.
beliefs_or_failure propagate(bx_domain_t domain, const std::vector<bx_node_t>& nodes)
{
    beliefs_or_failure outcome{bx_domain_is_compiled(domain) ? 0 : bx_domain_compile(domain), {}};
    if (outcome.result == 0) outcome.result = bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal);
    if (outcome.result != 0) return outcome;
    for (bx_node_t node : nodes) {
        std::vector<double> row;
        // The row for each node holds one belief per state, in the same order as the nodes vector,
        // so rows line up with counterparts().
        for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s) row.push_back(double(bx_node_get_belief(node, s)));
        outcome.beliefs.push_back(row);
    }
    return outcome;
}

// The clone's node of each source node, found by name.
std::vector<bx_node_t> counterparts(bx_domain_t clone, const std::vector<bx_node_t>& nodes)
{
    std::vector<bx_node_t> result;
    // A name missing from the clone gives a null entry. The caller asserts against that before it
    // uses the entry.
    for (bx_node_t node : nodes) result.push_back(bx_domain_get_node_by_name(clone, bx_node_get_name(node)));
    return result;
}

// Statuses must match before any belief is compared. When both fail, there are no rows, so the
// loop does nothing.
void expect_same_beliefs(const beliefs_or_failure& expected, const beliefs_or_failure& actual)
{
    ASSERT_EQ(expected.result, actual.result);
    ASSERT_EQ(expected.beliefs.size(), actual.beliefs.size());
    for (size_t i = 0; i < expected.beliefs.size(); ++i)
        for (size_t s = 0; s < expected.beliefs[i].size(); ++s)
            EXPECT_NEAR(expected.beliefs[i][s], actual.beliefs[i][s], kTol) << "node " << i << " state " << s;
}

TEST(DomainClone, RandomNetworksWithChainBlocksGiveTheSameBeliefs)
{
    bx::test::bf_network_options options;
    options.min_nodes = 3;
    options.max_nodes = 9;
    options.zero_probability = 0.0;
    // Twenty random networks of 3 to 9 nodes. The callback gets the network, the shared random
    // source and the round index.
    bx::test::for_random_networks(77031, 20, options, [&](const bx::test::bf_network& net, bf_random& random, int round) {
        std::vector<bx_node_t> nodes;
        domain_ptr source(bx::test::bf_build_domain(net, nodes));
        ASSERT_NE(nullptr, source);
        // Rounds 0, 4, 8, 12 and 16 add no blocks. For those rounds the clone's beliefs are also
        // checked against brute-force marginals below.
        const bool blocks = round % 4 != 0;  // every fourth network also checks against brute force
        if (blocks) add_chain_blocks(random, source.get(), nodes);
        // The domain attribute records the round, so the clone can be checked for it after the
        // source is gone.
        ASSERT_EQ(0, bx_domain_set_attribute(source.get(), "round", std::to_string(round).c_str()));
        for (size_t i = 0; i < nodes.size(); ++i) {
            // Roughly half the nodes get an "index" attribute. This also checks that nodes without
            // one still lack it in the clone.
            if (random.below(2) == 0) {
                ASSERT_EQ(0, bx_node_set_attribute(nodes[i], "index", std::to_string(i).c_str()));
            }
        }
        bx::test::bf_evidence evidence = bx::test::bf_random_evidence(random, net, 0.3);
        ASSERT_EQ(0, bx::test::bf_enter_evidence(evidence, nodes));
        // Even rounds compile the source first, and its status is discarded. Either way the clone
        // must start uncompiled.
        if (round % 2 == 0) (void)bx_domain_compile(source.get());  // a compiled source clones alike

        domain_ptr clone(bx_domain_clone(source.get()));
        ASSERT_NE(nullptr, clone) << bx_error_name(bx_error_code());
        EXPECT_EQ(0, bx_domain_is_compiled(clone.get()));
        std::vector<bx_node_t> copies = counterparts(clone.get(), nodes);
        size_t source_blocks = 0, clone_blocks = 0;
        // Counts the blocks by walking each domain's linked list of chain blocks.
        for (auto* b = source->chain_blocks; b; b = b->next) ++source_blocks;
        for (auto* b = clone->chain_blocks; b; b = b->next) ++clone_blocks;
        EXPECT_EQ(source_blocks, clone_blocks);
        for (size_t i = 0; i < nodes.size(); ++i) {
            ASSERT_NE(nullptr, copies[i]);
            // A copy is a distinct node, not the source node shared between the two domains.
            EXPECT_NE(nodes[i], copies[i]);
            EXPECT_EQ(nullptr, bx_node_get_source(copies[i]));
            // Block membership must match node by node, not just the total number of blocks.
            EXPECT_EQ(nodes[i]->chain_block != nullptr, copies[i]->chain_block != nullptr);
            const char* index = bx_node_get_attribute(nodes[i], "index");
            if (index) {
                EXPECT_STREQ(index, bx_node_get_attribute(copies[i], "index"));
            } else {
                EXPECT_EQ(nullptr, bx_node_get_attribute(copies[i], "index"));
            }
        }

        beliefs_or_failure expected = propagate(source.get(), nodes);
        beliefs_or_failure actual = propagate(clone.get(), copies);
        expect_same_beliefs(expected, actual);
        // Brute-force marginals are compared only when there are no chain blocks and the evidence
        // has positive probability.
        if (!blocks && bx::test::bf_probability_of_evidence(net, evidence) > 0.0) {
            auto oracle = bx::test::bf_posterior_marginals(net, evidence);
            for (size_t i = 0; i < nodes.size(); ++i)
                for (size_t s = 0; s < net.states[i]; ++s) EXPECT_NEAR(oracle[i][s], actual.beliefs[i][s], kTol);
        }

        // Deleting the source leaves the clone whole: the sanitizer run
        // would see any storage the two shared.
        source.reset();
        // After the source is deleted, the clone is uncompiled so that propagate() recompiles it
        // from its own storage. The new beliefs must equal those from before the deletion.
        ASSERT_EQ(0, bx_domain_uncompile(clone.get()));
        expect_same_beliefs(actual, propagate(clone.get(), copies));
        EXPECT_STREQ(std::to_string(round).c_str(), bx_domain_get_attribute(clone.get(), "round"));
    });
}

// A domain with 10 cases gives a domain with 10 cases and the same case
// values, whose nodes have no source paths.
TEST(DomainClone, CopiesTheCaseDataAndNoSourcePaths)
{
    domain_ptr source(bx_new_domain());
    bx_node_t d = discrete_node(as_class(source.get()), 3, "D");
    bx_node_t c = bx_domain_new_node(source.get(), bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t unnamed = discrete_node(as_class(source.get()), 2);
    const size_t capacity = 12;
    // Case data is written straight into the fields: 10 cases in room for 12. The loops below fill
    // and compare all 12 slots, so the copy must cover the capacity and not just the count.
    source->case_count = 10;
    source->case_capacity = capacity;
    source->case_counts = _bx_allocate_array<bx_number_t>(capacity);
    d->discrete.case_states = _bx_allocate_array<int16_t>(capacity);
    c->continuous.case_values = _bx_allocate_array<double>(capacity);
    c->continuous.case_set = _bx_allocate_array<unsigned char>(capacity);
    for (size_t i = 0; i < capacity; ++i) {
        source->case_counts[i] = bx_number_t(i + 1);
        // The states cycle -1, 0, 1, 2; for example, i = 5 gives 5 % 4 - 1 = 0.
        d->discrete.case_states[i] = int16_t(i % 4) - 1;
        c->continuous.case_values[i] = 0.5 * double(i);
        c->continuous.case_set[i] = i % 2;
    }
    // Evidence is entered before cloning, so the copies must carry the entered value 1.25 and the
    // selected state 2.
    ASSERT_EQ(0, bx_node_enter_value(c, 1.25));
    ASSERT_EQ(0, bx_node_select_state(d, 2));

    domain_ptr clone(bx_domain_clone(source.get()));
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(10u, clone->case_count);
    EXPECT_EQ(capacity, clone->case_capacity);
    // Distinct arrays show that the case data was copied and not shared.
    ASSERT_NE(source->case_counts, clone->case_counts);
    bx_node_t cd = bx_domain_get_node_by_name(clone.get(), "D");
    bx_node_t cc = bx_domain_get_node_by_name(clone.get(), bx_node_get_name(c));
    ASSERT_TRUE(cd && cc);
    ASSERT_NE(d->discrete.case_states, cd->discrete.case_states);
    for (size_t i = 0; i < capacity; ++i) {
        EXPECT_EQ(source->case_counts[i], clone->case_counts[i]);
        EXPECT_EQ(d->discrete.case_states[i], cd->discrete.case_states[i]);
        EXPECT_EQ(c->continuous.case_values[i], cc->continuous.case_values[i]);
        EXPECT_EQ(c->continuous.case_set[i], cc->continuous.case_set[i]);
    }
    EXPECT_EQ(1.25, bx_node_get_entered_value(cc));
    EXPECT_EQ(2, bx_node_get_selected_state(cd));
    for (bx_node_t node = bx_domain_get_first_node(clone.get()); node; node = bx_node_get_next(node)) {
        // The error code is reset before each call, so the usage code checked afterwards comes
        // from bx_node_get_source on a node with no source.
        stale_error_code();
        EXPECT_EQ(nullptr, bx_node_get_source(node));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // Unnamed source nodes got their default names, which the copies share.
    EXPECT_STREQ("C3", unnamed->name);
    // The default name given to the unnamed source node finds a node in the clone.
    EXPECT_NE(nullptr, bx_domain_get_node_by_name(clone.get(), "C3"));
    // Cloning leaves no runtime domain recorded on the source.
    EXPECT_TRUE(runtime_domains_of(source.get()).empty());

    stale_error_code();
    // A null domain gives a null clone and a usage error.
    EXPECT_EQ(nullptr, bx_domain_clone(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

// Cloning a class unfolds its instances into a plain domain that keeps no
// link to the classes.
TEST(DomainClone, OfAClassIsAPlainUnfoldedDomain)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    discrete_node(part, 2, "A");
    // Outer holds one instance of Part, renamed "I". Part's node "A" should therefore appear in
    // the clone as "I.A".
    bx_node_t instance = bx_class_new_instance(outer, part);
    ASSERT_EQ(0, bx_node_set_name(instance, "I"));
    // The clone is taken from the domain behind the class Outer.
    domain_ptr clone(bx_domain_clone(_bx_class_domain(outer)));
    ASSERT_NE(nullptr, clone);
    bx_node_t a = bx_domain_get_node_by_name(clone.get(), "I.A");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(nullptr, bx_node_get_source(a));
    // Neither the clone nor its nodes point back to the class collection or to source homes.
    EXPECT_EQ(nullptr, clone->class_collection);
    EXPECT_TRUE(source_homes_of(clone.get()).empty());
    EXPECT_TRUE(runtime_domains_of(_bx_class_domain(part)).empty());
    // The collection is deleted before the clone is compiled, so compiling can succeed only if the
    // clone holds nothing of the classes.
    ASSERT_EQ(0, bx_cc_delete(cc.release()));
    EXPECT_EQ(0, bx_domain_compile(clone.get()));
}

// A forest of chain-graph blocks is copied block by block, each found once
// (not by a walk from the head of the list): the copy's blocks, in the same
// order, hold the copies of the same members.
TEST(DomainClone, ForestOfChainBlocksKeepsTheOrderOfItsBlocks)
{
    // The forest holds 300 chain blocks, as the count check at the end confirms.
    constexpr size_t units = 300;
    domain_ptr source(bx_new_domain());
    bx::test::chain_forest forest(source.get(), units);
    const unsigned long before = bx::detail::walk_steps();
    domain_ptr copy(bx_domain_clone(source.get()));
    ASSERT_NE(nullptr, copy);
    // Copying may take at most 2 walk steps per block, 600 for 300 blocks. A search of the list
    // from its head for each block would far exceed that.
    EXPECT_LE(bx::detail::walk_steps() - before, 2 * units);
    auto names = [](const _bx_chain_block_structure* block) {
        std::string text;
        // The member array ends with a null entry, and each block is described by its members'
        // names in order.
        for (bx_node_t* member = block->members; *member; ++member) text += std::string(bx_node_get_name(*member)) + " ";
        return text;
    };
    size_t count = 0;
    const _bx_chain_block_structure* copied = copy->chain_blocks;
    for (const _bx_chain_block_structure* block = source->chain_blocks; block; block = block->next, ++count) {
        ASSERT_NE(nullptr, copied);
        EXPECT_EQ(names(block), names(copied));
        copied = copied->next;
    }
    // The copy's list must end exactly where the source's does, with no extra blocks.
    EXPECT_EQ(nullptr, copied);
    EXPECT_EQ(units, count);
}

// A chain of 100,000 nodes is copied without recursion and without a cycle
// test per link (which would make the copy quadratic).
TEST(DomainClone, LongChainIsCopiedWhole)
{
    // Each of the 100,000 two-state nodes after the first has its predecessor as its only parent.
    const size_t n = 100000;
    bx::test::bf_network net;
    net.states.assign(n, 2);
    net.parents.resize(n);
    net.tables.resize(n);
    net.tables[0] = {0.5, 0.5};
    for (size_t i = 1; i < n; ++i) {
        net.parents[i] = {i - 1};
        net.tables[i] = {0.9, 0.1, 0.2, 0.8};
    }
    std::vector<bx_node_t> nodes;
    domain_ptr source(bx::test::bf_build_domain(net, nodes));
    ASSERT_NE(nullptr, source);
    domain_ptr clone(bx_domain_clone(source.get()));
    ASSERT_NE(nullptr, clone);
    ASSERT_EQ(n, clone->node_count);
    // Serial numbers follow the source's order, so the lists run alike.
    bx_node_t copy = bx_domain_get_first_node(clone.get());
    for (bx_node_t node = bx_domain_get_first_node(source.get()); node; node = bx_node_get_next(node)) {
        // Matching serial numbers and names show that the two node lists run in the same order.
        ASSERT_EQ(node->serial_number, copy->serial_number);
        ASSERT_STREQ(node->name, copy->name);
        bx_node_t* parents = bx_node_get_parents(copy);
        if (_bx_node_parents(node) && _bx_node_parents(node)[0]) {
            // The list runs from the last node built back to the first. Each node's parent is
            // therefore the next node in the list, and the first node built, which has no parent,
            // comes last with an empty parent array.
            ASSERT_EQ(copy->next, parents[0]);
        } else {
            ASSERT_EQ(nullptr, parents[0]);
        }
        copy = bx_node_get_next(copy);
    }
    // Compares the tables of the node at the head of each list, the last one built.
    EXPECT_EQ(bx::test::table_values(bx_domain_get_first_node(source.get())),
              bx::test::table_values(bx_domain_get_first_node(clone.get())));
}

// Makes allocation fail after 0, 1, 2 and more successful allocations until a clone finally
// succeeds. Each failure must leave the source as it was.
TEST(DomainClone, FailedAllocationsLeaveNothing)
{
    bf_random random(5);
    bx::test::bf_network_options options;
    options.min_nodes = 6;
    options.max_nodes = 6;
    std::vector<bx_node_t> nodes;
    domain_ptr source(bx::test::bf_build_domain(bx::test::bf_random_network(random, options), nodes));
    add_chain_blocks(random, source.get(), nodes);
    ASSERT_NE(nullptr, source->chain_blocks);
    ASSERT_EQ(0, bx_domain_set_attribute(source.get(), "a", "b"));
    ASSERT_EQ(0, bx_node_set_attribute(nodes[0], "c", "d"));
    ASSERT_EQ(0, bx_node_select_state(nodes[1], 0));
    ASSERT_EQ(0, bx_node_set_edge_constraint(nodes[0], nodes[2], bx_edge_constraint_edge_forbidden));
    // Three cases with zeroed counts and states, so the case arrays are among the copied
    // allocations.
    source->case_count = source->case_capacity = 3;
    source->case_counts = _bx_allocate_zeroed<bx_number_t>(3);
    nodes[2]->discrete.case_states = _bx_allocate_zeroed<int16_t>(3);

    const size_t tables = source->table_count;
    long count = 0;
    for (;; ++count) {
        // Allocation fails after count successful ones, and the limit is reset to -1 right after
        // the clone. The checks and the delete then run with allocation working normally.
        fail_allocation_after(count);
        bx_domain_t clone = bx_domain_clone(source.get());
        fail_allocation_after(-1);
        // The first success ends the loop once the clone matches the source in node and table
        // counts.
        if (clone) {
            EXPECT_EQ(source->node_count, clone->node_count);
            EXPECT_EQ(tables, clone->table_count);
            bx_domain_delete(clone);
            break;
        }
        SCOPED_TRACE(count);
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        // A failed clone must report no memory and leave the source's six nodes, its table count
        // and its forbidden edge between nodes 0 and 2 unchanged.
        EXPECT_EQ(6u, source->node_count);
        EXPECT_EQ(tables, source->table_count);
        EXPECT_EQ(bx_edge_constraint_edge_forbidden, bx_node_get_edge_constraint(nodes[0], nodes[2]));
    }
    // At least 30 failure points were tried, so the copy passes through many allocations before it
    // succeeds.
    EXPECT_GE(count, 30);
}

}  // namespace
