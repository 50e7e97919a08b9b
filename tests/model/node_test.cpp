// tests/model/node_test.cpp: node creation with its argument and mixing
// rules, counters and serial numbers, the category, kind and home accessors,
// iteration, graphics information, and deletion with renumbering, links,
// the name index, edge constraints and the class bookkeeping of instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "learning/learning.h"
#include "model/model.h"
#include "tables/tables.h"
#include "support/kb_files.h"
#include "support/test_classes.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;

using bx::test::domain_ptr;

using bx::test::fake_collection;

// Gives a fresh domain a class collection, which is what marks it as the home of a class: class
// functions reach it through _bx_domain_class, and chain_after_doomed_nodes checks
// class_collection to skip the cases that only a plain domain gets.
domain_ptr new_class()
{
    domain_ptr class_(bx_new_domain());
    class_->class_collection = fake_collection;
    return class_;
}

// Takes plain ints and casts them, so callers can pass out-of-range categories and kinds such as
// 2, -2 or 57 to exercise the argument checks without the enum types getting in the way.
bx_node_t new_node(bx_domain_t domain, int category, int kind)
{
    return bx_domain_new_node(domain, static_cast<bx_node_category_t>(category),
                              static_cast<bx_node_kind_t>(kind));
}

// Follows the next pointers from the first node, so the vector lists the home's nodes newest
// first: four nodes made in the order n1, n2, n3, n4 come back as {n4, n3, n2, n1}.
std::vector<bx_node_t> node_order(bx_domain_t domain)
{
    std::vector<bx_node_t> nodes;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
        nodes.push_back(node);
    return nodes;
}

using bx::test::owned_list;

// Pretends the domain is triangulated and compiled: a bare junction tree
// that uncompilation frees.
void pretend_compiled(bx_domain_t domain)
{
    // The zeroed allocation leaves every other field of the tree null. Both the tree pointer and
    // the compiled flag are set because is_compiled requires both. Callers that pretend again
    // uncompile first, or rely on an earlier call having uncompiled the domain.
    auto* tree = _bx_allocate_zeroed<_bx_jt_structure>();
    tree->domain = domain;
    tree->index = 1;
    domain->junction_trees = tree;
    domain->junction_tree_count = 1;
    domain->compiled = 1;
}

// Requiring both the tree and the flag means an operation that drops either one counts as
// uncompiling the domain.
bool is_compiled(bx_domain_t domain)
{
    return domain->junction_trees != nullptr && domain->compiled;
}

TEST(NewNode, ArgumentChecks)
{
    domain_ptr domain(bx_new_domain());
    struct Case {
        int category;
        int kind;
        int expected_kind;  // -3: refused with usage
    } const cases[] = {
        {bx_node_category_chance, bx_node_kind_discrete, bx_node_kind_discrete},
        {bx_node_category_chance, bx_node_kind_continuous, bx_node_kind_continuous},
        {bx_node_category_decision, bx_node_kind_discrete, bx_node_kind_discrete},
        {bx_node_category_chance, 2, -3},
        {bx_node_category_chance, -2, -3},
        {bx_node_category_decision, -1, -3},
        {bx_node_category_utility, 1, bx_node_kind_none},   // the kind is ignored
        {bx_node_category_utility, 57, bx_node_kind_none},
        {bx_node_category_function, 0, bx_node_kind_none},
        {bx_node_category_instance, 0, -3},                  // instances come from classes
        {4, 0, -3},
        {10, 0, -3},
        {-1, 0, -3},
    };
    // Each case gets its own domain, so the node_count of 0 after a refusal reflects only that
    // case and is not affected by nodes accepted in earlier cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.category << "," << c.kind);
        domain_ptr fresh(bx_new_domain());
        bx_node_t node = new_node(fresh.get(), c.category, c.kind);
        // A refusal must return null, set the usage code and add nothing to the domain. An
        // accepted node reports the requested category, and its kind is the expected one: utility
        // and function nodes report kind none whatever kind was passed, e.g. utility with 57.
        if (c.expected_kind == -3) {
            EXPECT_EQ(nullptr, node);
            EXPECT_EQ(bx_error_usage, bx_error_code());
            EXPECT_EQ(size_t{0}, fresh->node_count);
        } else {
            ASSERT_NE(nullptr, node);
            EXPECT_EQ(bx_error_none, bx_error_code());
            EXPECT_EQ(c.category, bx_node_get_category(node));
            EXPECT_EQ(c.expected_kind, bx_node_get_kind(node));
        }
    }
    // stale_error_code is called before each null-argument call, so the usage code checked
    // afterwards has to come from that call and not from an earlier case.
    stale_error_code();
    EXPECT_EQ(nullptr, new_node(nullptr, bx_node_category_chance, 0));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    // The class entry point is refused for a null class just as the domain entry point is refused
    // for a null domain.
    EXPECT_EQ(nullptr, bx_class_new_node(nullptr, bx_node_category_chance, bx_node_kind_discrete));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST(NewNode, ContinuousNodesDoNotMixWithDecisionsAndUtilities)
{
    constexpr int chance = bx_node_category_chance, decision = bx_node_category_decision,
                  utility = bx_node_category_utility, function = bx_node_category_function;
    constexpr int discrete = bx_node_kind_discrete, continuous = bx_node_kind_continuous;
    struct Step {
        int category;
        int kind;
        int expected;  // error code
    };
    // Script 0 shows that a continuous decision is refused even in an empty domain. Script 1 adds
    // a continuous chance node first; after that, decisions and utilities of any kind are refused,
    // while function and chance nodes of either kind are still accepted. Scripts 2 and 3 run the
    // other way round: once a decision or a utility exists, a continuous chance node is refused,
    // but a discrete one is accepted.
    const std::vector<std::vector<Step>> scripts = {
        {{decision, continuous, bx_error_cg_limids_not_supported}},
        {{chance, continuous, 0},
         {decision, discrete, bx_error_cg_limids_not_supported},
         {utility, 0, bx_error_cg_limids_not_supported},
         {decision, continuous, bx_error_cg_limids_not_supported},
         {function, 0, 0},
         {chance, discrete, 0},
         {chance, continuous, 0}},
        {{decision, discrete, 0},
         {chance, continuous, bx_error_cg_limids_not_supported},
         {chance, discrete, 0},
         {utility, 0, 0}},
        {{utility, 0, 0}, {chance, continuous, bx_error_cg_limids_not_supported}},
    };
    for (size_t s = 0; s < scripts.size(); ++s) {
        domain_ptr domain(bx_new_domain());
        for (size_t i = 0; i < scripts[s].size(); ++i) {
            const Step& step = scripts[s][i];
            SCOPED_TRACE(testing::Message() << "script " << s << " step " << i);
            // The count is taken before the domain is pretended compiled and before the call, so a
            // refused step can be checked for leaving both the node count and the compiled state
            // exactly as they were.
            size_t count = domain->node_count;
            pretend_compiled(domain.get());
            stale_error_code();
            bx_node_t node = new_node(domain.get(), step.category, step.kind);
            EXPECT_EQ(step.expected, bx_error_code());
            if (step.expected) {
                EXPECT_EQ(nullptr, node);
                EXPECT_EQ(count, domain->node_count);
                EXPECT_TRUE(is_compiled(domain.get()));  // a refusal changes nothing
            } else {
                EXPECT_NE(nullptr, node);
            }
            // Uncompiling after every step frees the pretend junction tree, so the next step's
            // pretend_compiled starts from an uncompiled domain whether or not the node was
            // accepted.
            bx_domain_uncompile(domain.get());
        }
    }
}

TEST(NewNode, InitialFieldsByKind)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t d = new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    // A new discrete node starts with a single state of subtype label. Its propagated and sampled
    // states are -1, which stands for no state yet. It has no findings, no table and no name until
    // one is asked for.
    EXPECT_EQ(size_t{1}, d->discrete.number_of_states);
    EXPECT_EQ(bx_node_subtype_label, d->discrete.subtype);
    EXPECT_EQ(-1, d->discrete.propagated_state);
    EXPECT_EQ(-1, d->discrete.sampled_state);
    EXPECT_EQ(nullptr, d->discrete.entered_findings);
    EXPECT_EQ(nullptr, d->table);
    EXPECT_EQ(nullptr, d->name);

    // The internal constructor takes a subtype. With the boolean subtype it gives the node two
    // states right away instead of one.
    bx_node_t b = _bx_domain_new_node(domain.get(), bx_node_category_decision, bx_node_kind_discrete,
                                      bx_node_subtype_boolean);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(size_t{2}, b->discrete.number_of_states);
    EXPECT_EQ(bx_node_subtype_boolean, b->discrete.subtype);

    bx_node_t u = new_node(domain.get(), bx_node_category_utility, 0);
    EXPECT_EQ(0.0, u->utility.expected_utility);
    // Instance nodes are refused by the public constructor, but the internal one makes them with
    // no class and no bindings; the instance fixture below relies on this and fills in the class
    // itself.
    bx_node_t i = _bx_domain_new_node(domain.get(), bx_node_category_instance, bx_node_kind_none,
                                      bx_node_subtype_label);
    ASSERT_NE(nullptr, i);
    EXPECT_EQ(nullptr, i->instance_part.class_);
    EXPECT_EQ(nullptr, i->instance_part.input_bindings);

    // The continuous node goes in a separate domain because the first one now holds a decision and
    // a utility, and the mixing rule above would refuse it there.
    domain_ptr cg(bx_new_domain());
    bx_node_t x = new_node(cg.get(), bx_node_category_chance, bx_node_kind_continuous);
    EXPECT_EQ(0, x->continuous.entered);
    EXPECT_EQ(0, x->continuous.propagated);
}

TEST(NewNode, CountsSerialNumbersAndOrder)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t n1 = new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t n2 = new_node(domain.get(), bx_node_category_decision, bx_node_kind_discrete);
    bx_node_t n3 = new_node(domain.get(), bx_node_category_utility, 0);
    bx_node_t n4 = new_node(domain.get(), bx_node_category_function, 0);
    // New nodes go in front of the list, while serial numbers count up from 1 in order of
    // creation. discrete_count is 2 because the chance and decision nodes are discrete, whereas
    // the utility and function nodes have kind none and count as neither discrete nor continuous.
    EXPECT_EQ((std::vector<bx_node_t>{n4, n3, n2, n1}), node_order(domain.get()));
    EXPECT_EQ(size_t{1}, n1->serial_number);
    EXPECT_EQ(size_t{2}, n2->serial_number);
    EXPECT_EQ(size_t{3}, n3->serial_number);
    EXPECT_EQ(size_t{4}, n4->serial_number);
    EXPECT_EQ(size_t{4}, domain->node_count);
    EXPECT_EQ(size_t{1}, domain->chance_count);
    EXPECT_EQ(size_t{1}, domain->decision_count);
    EXPECT_EQ(size_t{1}, domain->utility_count);
    EXPECT_EQ(size_t{1}, domain->function_count);
    EXPECT_EQ(size_t{2}, domain->discrete_count);
    EXPECT_EQ(size_t{0}, domain->continuous_count);

    // Deleting a node leaves a gap that numbering the home closes: the newer
    // nodes move down.
    EXPECT_EQ(0, bx_node_delete(n2));
    EXPECT_EQ((std::vector<bx_node_t>{n4, n3, n1}), node_order(domain.get()));
    // Numbering the home gives the survivors their places by age: n1, n3, n4 become 1, 2, 3. The
    // counters were already lowered by the deletion itself, before any numbering.
    _bx_home_number_nodes(domain.get());
    EXPECT_EQ(size_t{1}, n1->serial_number);
    EXPECT_EQ(size_t{2}, n3->serial_number);
    EXPECT_EQ(size_t{3}, n4->serial_number);
    EXPECT_EQ(size_t{3}, domain->node_count);
    EXPECT_EQ(size_t{0}, domain->decision_count);
    EXPECT_EQ(size_t{1}, domain->discrete_count);

    // Deleting the newest and the oldest leaves only n3, which numbering turns into 1. The
    // function and chance counters each drop to zero.
    EXPECT_EQ(0, bx_node_delete(n4));
    EXPECT_EQ(0, bx_node_delete(n1));
    _bx_home_number_nodes(domain.get());
    EXPECT_EQ(size_t{1}, n3->serial_number);
    EXPECT_EQ((std::vector<bx_node_t>{n3}), node_order(domain.get()));
    EXPECT_EQ(size_t{0}, domain->function_count);
    EXPECT_EQ(size_t{0}, domain->chance_count);
}

TEST(NewNode, FailedAllocationChangesNothing)
{
    domain_ptr domain(bx_new_domain());
    pretend_compiled(domain.get());
    // Allocation fails from the first request, so creation fails with no_memory before any counter
    // moves. The switch is reset right after the call, so the checks that follow and the domain's
    // teardown allocate normally.
    fail_allocation_after(0);
    bx_node_t node = new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    fail_allocation_after(-1);
    EXPECT_EQ(nullptr, node);
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_EQ(size_t{0}, domain->node_count);
    EXPECT_EQ(size_t{0}, domain->chance_count);
    // The failed creation must not uncompile the domain either: like a refusal, a failure leaves
    // everything as it was.
    EXPECT_TRUE(is_compiled(domain.get()));
}

TEST(NewNode, OnlyFunctionNodesKeepTheDomainCompiled)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t chance = new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);

    pretend_compiled(domain.get());
    // Both function-value flags and the sample flag are set before the function node is added, so
    // the checks can tell which of them its creation clears.
    domain->function_values_valid[bx_function_values_from_beliefs] = domain->function_values_valid[bx_function_values_from_sample] = 1;
    domain->sample_valid = 1;
    // Adding a function node keeps the junction tree but marks the function values from beliefs
    // and from samples as stale. The sample stays valid, and deleting the function node again
    // still leaves the domain compiled.
    bx_node_t function = new_node(domain.get(), bx_node_category_function, 0);
    ASSERT_NE(nullptr, function);
    EXPECT_TRUE(is_compiled(domain.get()));
    EXPECT_EQ(0, domain->function_values_valid[bx_function_values_from_beliefs]);
    EXPECT_EQ(0, domain->function_values_valid[bx_function_values_from_sample]);
    EXPECT_EQ(1, domain->sample_valid);
    EXPECT_EQ(0, bx_node_delete(function));
    EXPECT_TRUE(is_compiled(domain.get()));

    // A utility node changes the model's structure, so both its creation and its deletion
    // uncompile the domain, and so does deleting a chance node. Each check is preceded by a fresh
    // pretend compilation, so every check sees the effect of one call.
    bx_node_t utility = new_node(domain.get(), bx_node_category_utility, 0);
    EXPECT_FALSE(is_compiled(domain.get()));
    pretend_compiled(domain.get());
    EXPECT_EQ(0, bx_node_delete(utility));
    EXPECT_FALSE(is_compiled(domain.get()));
    pretend_compiled(domain.get());
    EXPECT_EQ(0, bx_node_delete(chance));
    EXPECT_FALSE(is_compiled(domain.get()));
}

TEST(NodeAccessors, NullNodesAndHomes)
{
    stale_error_code();
    EXPECT_EQ(bx_node_category_error, bx_node_get_category(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(bx_node_kind_error, bx_node_get_kind(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // The two domain getters share one signature, so a single loop checks both. The error code is
    // cleared by hand first, so the usage code seen afterwards is set by the call itself.
    for (auto get : {bx_node_get_domain, bx_node_get_home_domain}) {
        _bx_error_code = bx_error_none;
        EXPECT_EQ(nullptr, get(nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    _bx_error_code = bx_error_none;
    EXPECT_EQ(nullptr, bx_node_get_home_class(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    _bx_error_code = bx_error_none;
    EXPECT_EQ(nullptr, bx_domain_get_first_node(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    _bx_error_code = bx_error_none;
    EXPECT_EQ(nullptr, bx_class_get_first_node(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    _bx_error_code = bx_error_none;
    EXPECT_EQ(nullptr, bx_node_get_next(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    domain_ptr domain(bx_new_domain());
    domain_ptr class_ = new_class();
    // Kind 0 is passed as a plain int here; the checks below concern only where each node lives,
    // not its kind.
    bx_node_t in_domain = new_node(domain.get(), bx_node_category_chance, 0);
    bx_node_t in_class = bx_class_new_node(_bx_domain_class(class_.get()), bx_node_category_chance,
                                           bx_node_kind_discrete);
    ASSERT_NE(nullptr, in_class);

    EXPECT_EQ(domain.get(), bx_node_get_domain(in_domain));
    EXPECT_EQ(domain.get(), bx_node_get_home_domain(in_domain));
    EXPECT_EQ(bx_error_none, bx_error_code());
    // A node whose home is a plain domain has no home class, and asking for one is a usage error
    // rather than a quiet null.
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_home_class(in_domain));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    EXPECT_EQ(_bx_domain_class(class_.get()), bx_node_get_home_class(in_class));
    EXPECT_EQ(bx_error_none, bx_error_code());
    stale_error_code();
    // In the other direction, a class node has no domain, and both domain getters refuse it with
    // usage.
    EXPECT_EQ(nullptr, bx_node_get_domain(in_class));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_home_domain(in_class));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(in_class, bx_class_get_first_node(_bx_domain_class(class_.get())));
    // Reaching the end of the list returns null without an error, which is how node_order knows to
    // stop.
    EXPECT_EQ(nullptr, bx_node_get_next(in_class));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

TEST(NodeGraphics, PositionAndLabel)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t node = new_node(domain.get(), bx_node_category_chance, 0);
    int x = 1, y = 1;
    // The outputs start at 1, so reading 0 proves the new node's position really is (0, 0) and not
    // just untouched memory.
    EXPECT_EQ(0, bx_node_get_position(node, &x, &y));
    EXPECT_EQ(0, x);
    EXPECT_EQ(0, y);
    EXPECT_EQ(0, bx_node_set_position(node, -30, 140));
    EXPECT_EQ(0, bx_node_get_position(node, &x, &y));
    EXPECT_EQ(-30, x);
    EXPECT_EQ(140, y);
    // Passing the same pointer for x and y is refused, as is a null output or node. None of the
    // refused calls writes to x, which still holds -30 afterwards.
    EXPECT_EQ(bx_error_usage, bx_node_get_position(node, &x, &x));
    EXPECT_EQ(bx_error_usage, bx_node_get_position(node, nullptr, &y));
    EXPECT_EQ(bx_error_usage, bx_node_get_position(node, &x, nullptr));
    EXPECT_EQ(bx_error_usage, bx_node_get_position(nullptr, &x, &y));
    EXPECT_EQ(bx_error_usage, bx_node_set_position(nullptr, 1, 2));
    EXPECT_EQ(-30, x);

    // The error code is preset to usage, so the none read afterwards shows that getting a label
    // clears it. A new node's label is the empty string, not null.
    _bx_error_code = bx_error_usage;
    EXPECT_STREQ("", bx_node_get_label(node));
    EXPECT_EQ(bx_error_none, bx_error_code());
    char text[] = "Smoker";
    EXPECT_EQ(0, bx_node_set_label(node, text));
    text[0] = 'X';  // the node keeps a copy
    EXPECT_STREQ("Smoker", bx_node_get_label(node));

    // A label that cannot be copied leaves the old label in place, and the no_memory code is both
    // returned and left as the current error code.
    fail_allocation_after(0);
    EXPECT_EQ(bx_error_no_memory, bx_node_set_label(node, "Other"));
    fail_allocation_after(-1);
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_STREQ("Smoker", bx_node_get_label(node));

    EXPECT_EQ(bx_error_usage, bx_node_set_label(node, nullptr));
    EXPECT_EQ(bx_error_usage, bx_node_set_label(nullptr, "x"));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_label(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST(DeleteNode, RefusesNullOutputClonesAndChainBlockMembers)
{
    EXPECT_EQ(bx_error_usage, bx_node_delete(nullptr));
    domain_ptr domain(bx_new_domain());
    bx_node_t master = new_node(domain.get(), bx_node_category_chance, 0);
    bx_node_t clone = new_node(domain.get(), bx_node_category_chance, 0);
    // Giving the node a master makes it look like an output clone, which only its instance may
    // delete. The master is cleared again afterwards so that the node is an ordinary node once
    // more when the domain is torn down.
    clone->master = master;
    stale_error_code();
    EXPECT_EQ(bx_error_usage, bx_node_delete(clone));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    clone->master = nullptr;

    _bx_chain_block_structure* block = _bx_new_chain_block(domain.get());
    bx_node_t member = new_node(domain.get(), bx_node_category_chance, 0);
    // A node in a chain block is refused as well. All three nodes (master, clone, member) are
    // still counted afterwards.
    member->chain_block = block;
    EXPECT_EQ(bx_error_usage, bx_node_delete(member));
    EXPECT_EQ(size_t{3}, domain->node_count);
}

TEST(DeleteNode, RemovesLinksAndShrinksTheChildrensTables)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = new_node(domain.get(), bx_node_category_chance, 0);
    bx_node_t b = new_node(domain.get(), bx_node_category_chance, 0);
    bx_node_t c = new_node(domain.get(), bx_node_category_chance, 0);
    for (bx_node_t node : {a, b, c}) ASSERT_EQ(0, bx_node_set_number_of_states(node, 2));
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_node_add_parent(c, b));
    // c's table over {c, b}: entry [c][b], b varying fastest.
    bx_node_t c_nodes[] = {c, b, nullptr};
    bx_table_t table = _bx_create_table(domain.get(), c_nodes, bx_table_kind_probability,
                                        bx_table_role_node, 1);
    table->owner = c;
    c->table = table;
    // In the stated layout the four values are [c0 b0, c0 b1, c1 b0, c1 b1]. Removing b keeps the
    // b = 0 column, so the two-entry table becomes {0.1, 0.9}, which the checks at the end expect.
    const bx_number_t values[] = {0.1f, 0.2f, 0.9f, 0.8f};
    std::copy(values, values + 4, table->data);
    bx_node_t b_nodes[] = {b, a, nullptr};
    b->table = _bx_create_table(domain.get(), b_nodes, bx_table_kind_probability, bx_table_role_node, 1);
    b->table->owner = b;
    // Giving b an experience table as well means its deletion must free two tables, which the
    // table_count check counts.
    b->experience_table = _bx_create_table(domain.get(), b_nodes, bx_table_kind_experience,
                                           bx_table_role_node, 1);
    b->experience_table->owner = b;
    size_t table_count = domain->table_count;

    EXPECT_EQ(0, bx_node_delete(b));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(nullptr, _bx_node_children(a)[0]);
    EXPECT_EQ(nullptr, _bx_node_parents(c)[0]);
    EXPECT_EQ(table_count - 2, domain->table_count);  // b's table and experience table
    ASSERT_EQ(table, c->table);
    // c's table is shrunk in place, so c->table is still the same object. Its node list now ends
    // after c, and its size drops from 4 to 2.
    EXPECT_EQ(nullptr, table->nodes[1]);
    ASSERT_EQ(size_t{2}, table->size);
    EXPECT_EQ(static_cast<bx_number_t>(0.1f), table->data[0]);  // b's state 0 kept
    EXPECT_EQ(static_cast<bx_number_t>(0.9f), table->data[1]);
}

// Deleting a hub lets go of it in each child, and deleting a sink in each
// parent: the children's tables lose the hub, and every other link stays, in
// its order. The deleted node's lists are set aside while its neighbours
// let go of it (taking each out of them would move the rest: quadratic).
TEST(DeleteNode, AHubOrASinkLetsGoOfEveryLink)
{
    constexpr size_t count = 200;
    domain_ptr domain(bx_new_domain());
    bx_node_t hub = new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t other = new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t sink = new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    ASSERT_EQ(0, bx_node_set_number_of_states(hub, 3));
    ASSERT_EQ(0, bx_node_set_number_of_states(other, 2));
    std::vector<bx_node_t> children;
    for (size_t i = 0; i < count; ++i) {
        // Every fourth child (50 of the 200) is continuous and becomes a parent of the continuous
        // sink. The other children get two states, so each of their tables spans child, hub and
        // other: 2 × 3 × 2 = 12 entries.
        const bool continuous = i % 4 == 0;
        bx_node_t child = new_node(domain.get(), bx_node_category_chance,
                                   continuous ? bx_node_kind_continuous : bx_node_kind_discrete);
        if (continuous) {
            ASSERT_EQ(0, bx_node_add_parent(sink, child));
        } else {
            ASSERT_EQ(0, bx_node_set_number_of_states(child, 2));
        }
        ASSERT_EQ(0, bx_node_add_parent(child, hub));
        ASSERT_EQ(0, bx_node_add_parent(child, other));
        ASSERT_NE(nullptr, bx_node_get_table(child));
        children.push_back(child);
    }
    // The lambda accepts a null list pointer as an empty list, since a node may have no list at
    // all.
    auto list = [](bx_node_t* nodes) {
        std::vector<bx_node_t> listed;
        for (; nodes && *nodes; ++nodes) listed.push_back(*nodes);
        return listed;
    };
    // Other's children are recorded before the deletion, so the check afterwards shows that
    // deleting the hub changes neither the set nor the order of other's links.
    const std::vector<bx_node_t> other_children = list(_bx_node_children(other));
    ASSERT_EQ(count, other_children.size());

    ASSERT_EQ(0, bx_node_delete(hub));
    EXPECT_EQ(other_children, list(_bx_node_children(other)));
    for (bx_node_t child : children) {
        EXPECT_EQ(std::vector<bx_node_t>{other}, list(_bx_node_parents(child)));
        if (child->kind == bx_node_kind_discrete) {
            // With the hub gone, each discrete child's table spans only the child and other: 2 × 2
            // = 4 entries, down from 12.
            EXPECT_EQ(size_t{4}, bx_table_get_size(bx_node_get_table(child)));  // child x other
        }
    }

    ASSERT_EQ(count / 4, _bx_node_list_length(_bx_node_parents(sink)));
    ASSERT_EQ(0, bx_node_delete(sink));
    EXPECT_EQ(other_children, list(_bx_node_children(other)));
    for (bx_node_t child : children) {
        // A child's child list may be null or merely empty after the sink is gone; both count as
        // having no children.
        EXPECT_EQ(nullptr, _bx_node_children(child) ? _bx_node_children(child)[0] : nullptr);
        EXPECT_EQ(std::vector<bx_node_t>{other}, list(_bx_node_parents(child)));
    }
    // Of the 203 nodes made, the hub and the sink are gone, leaving 201, that is count + 1.
    EXPECT_EQ(count + 1, domain->node_count);
}

TEST(DeleteNode, LeavesTheNameIndexAndEdgeConstraintsConsistent)
{
    domain_ptr domain(bx_new_domain());
    std::vector<bx_node_t> nodes;
    for (int i = 0; i < 12; ++i) nodes.push_back(new_node(domain.get(), bx_node_category_chance, 0));
    // Asking every node for its name gives it the default name and fills the index. nodes[3] is
    // the fourth chance node made, so its default name is C4.
    for (bx_node_t node : nodes) ASSERT_NE(nullptr, bx_node_get_name(node));
    ASSERT_EQ(nodes[3], bx_domain_get_node_by_name(domain.get(), "C4"));
    ASSERT_NE(nullptr, domain->name_index);
    // Each constraint is stored on both ends. The checks after the deletion show that the entries
    // mirrored into nodes[7] and nodes[8] go away with nodes[3].
    ASSERT_EQ(0, bx_node_set_edge_constraint(nodes[3], nodes[7], bx_edge_constraint_forward_edge_required));
    ASSERT_EQ(0, bx_node_set_edge_constraint(nodes[3], nodes[8], bx_edge_constraint_edge_forbidden));

    EXPECT_EQ(0, bx_node_delete(nodes[3]));
    EXPECT_EQ(nullptr, bx_domain_get_node_by_name(domain.get(), "C4"));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(nodes[4], bx_domain_get_node_by_name(domain.get(), "C5"));  // names stay, numbers move
    // After numbering, nodes[4] moves to place 4 but keeps the name C5 it already had.
    _bx_home_number_nodes(domain.get());
    EXPECT_EQ(size_t{4}, nodes[4]->serial_number);
    EXPECT_EQ(nullptr, nodes[7]->edge_constraints[0].node);  // the mirrors are gone
    EXPECT_EQ(nullptr, nodes[8]->edge_constraints[0].node);

    // The name is free for another node, and the index finds it there.
    ASSERT_EQ(0, bx_node_set_name(nodes[0], "C4"));
    EXPECT_EQ(nodes[0], bx_domain_get_node_by_name(domain.get(), "C4"));
    EXPECT_EQ(nullptr, bx_domain_get_node_by_name(domain.get(), "C1"));
}

// Deleting nodes one at a time unlinks each where it stands: the home
// keeps the other nodes in order, linked both ways, with their counts,
// links and names, and the numbers the deletions left with gaps become the
// places among the remaining nodes (oldest 1) when the home is numbered. A
// node made after the deletions is numbered one above the newest.
TEST(DeleteNode, OneAtATimeLeavesGapsThatNumberingCloses)
{
    // The sets cover no deletion, the oldest node, the newest node, both ends, a run in the
    // middle, and four nodes deleted out of order.
    const std::vector<std::vector<size_t>> doomed_sets = {{}, {0}, {11}, {0, 11}, {3, 4, 9}, {10, 6, 5, 1}};
    for (const std::vector<size_t>& doomed : doomed_sets) {
        SCOPED_TRACE(::testing::PrintToString(doomed));
        domain_ptr domain(bx_new_domain());
        std::vector<bx_node_t> nodes;
        for (int i = 0; i < 12; ++i) nodes.push_back(new_node(domain.get(), bx_node_category_chance, 0));
        // Each node after the first gets the one before it as a parent, so every deletion in the
        // middle of the chain has to take a link out of both of its neighbours.
        for (size_t i = 1; i < nodes.size(); ++i) ASSERT_EQ(0, bx_node_add_parent(nodes[i], nodes[i - 1]));
        for (bx_node_t node : nodes) ASSERT_NE(nullptr, bx_node_get_name(node));  // builds the name index
        std::vector<std::string> deleted_names;
        const unsigned long lowered_before = bx::detail::serial_numbers_lowered();
        for (size_t i : doomed) {
            deleted_names.push_back(nodes[i]->name);
            ASSERT_EQ(0, bx_node_delete(nodes[i]));
        }
        // The counter of lowered serial numbers must not move during the deletions, so deleting
        // takes constant renumbering work however many newer nodes there are.
        EXPECT_EQ(0u, bx::detail::serial_numbers_lowered() - lowered_before);  // deleting renumbers nothing
        for (const std::string& name : deleted_names)
            EXPECT_EQ(nullptr, bx_domain_get_node_by_name(domain.get(), name.c_str()));

        std::vector<bx_node_t> expected;  // newest first
        // The scan runs from the newest index down, skipping the doomed ones, so the expected
        // vector is newest first, in the same order node_order reports.
        for (size_t i = nodes.size(); i-- > 0;)
            if (std::find(doomed.begin(), doomed.end(), i) == doomed.end()) expected.push_back(nodes[i]);
        EXPECT_EQ(expected, node_order(domain.get()));
        ASSERT_EQ(expected.size(), domain->node_count);
        EXPECT_EQ(expected.size(), size_t(domain->chance_count));
        _bx_home_number_nodes(domain.get());
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(k == 0 ? nullptr : expected[k - 1], expected[k]->previous);
            // After numbering, the newest survivor's number equals the number of survivors and the
            // oldest's is 1. For example, with {3, 4, 9} deleted, nine nodes remain and nodes[11]
            // gets 9.
            EXPECT_EQ(expected.size() - k, expected[k]->serial_number);
            EXPECT_EQ(expected[k], bx_domain_get_node_by_name(domain.get(), expected[k]->name));
            // Every survivor's mark must be 0 and every parent it still lists must be a survivor,
            // so no link to a deleted node is left behind.
            EXPECT_EQ(0, expected[k]->mark);
            for (bx_node_t* parent = _bx_node_parents(expected[k]); parent && *parent; ++parent)
                EXPECT_NE(expected.end(), std::find(expected.begin(), expected.end(), *parent));
        }

        bx_node_t added = new_node(domain.get(), bx_node_category_chance, 0);
        EXPECT_EQ(expected.size() + 1, added->serial_number);
        // The new node is numbered one above the newest survivor and goes in front of it; if no
        // node remained it would be the domain's first node.
        EXPECT_EQ(added, expected.empty() ? domain->first_node : expected.front()->previous);
    }
}

// A node made while deletions have left gaps is numbered above the newest
// node, so the numbers keep falling along the list, and its default name
// uses its place once the home is numbered; so does an older unnamed node.
TEST(DeleteNode, DefaultNamesAfterDeletionsUseThePlaces)
{
    domain_ptr domain(bx_new_domain());
    std::vector<bx_node_t> nodes;
    for (int i = 0; i < 5; ++i) nodes.push_back(new_node(domain.get(), bx_node_category_chance, 0));
    // Deleting the two oldest of five leaves numbers 3, 4 and 5. The decision node made next is
    // numbered above the newest, and when its name is asked for, the home is numbered first: the
    // three survivors become 1 to 3 and the new node 4, so it is D4.
    ASSERT_EQ(0, bx_node_delete(nodes[1]));
    ASSERT_EQ(0, bx_node_delete(nodes[0]));
    bx_node_t added = new_node(domain.get(), bx_node_category_decision, 0);
    EXPECT_STREQ("D4", bx_node_get_name(added));
    EXPECT_STREQ("C1", bx_node_get_name(nodes[2]));
    EXPECT_STREQ("C3", bx_node_get_name(nodes[4]));
}

// The KB file of a domain that lost nodes one at a time is byte for byte
// that of the domain built without them: the writer refers to nodes and
// tables by their places, not by the numbers the deletions left.
TEST(DeleteNode, TheKbFileIsThatOfTheDomainBuiltWithoutTheDeletedNodes)
{
    auto build = [](const std::vector<std::string>& names) {
        domain_ptr domain(bx_new_domain());
        for (const std::string& name : names) {
            bx_node_t node = new_node(domain.get(), bx_node_category_chance, 0);
            EXPECT_EQ(0, bx_node_set_number_of_states(node, 2));
            EXPECT_EQ(0, bx_node_set_name(node, name.c_str()));
            // Each node's experience table is asked for and must be non-null, so the file holds
            // two tables per node and the writer has to number the table ids as well as the nodes.
            EXPECT_NE(nullptr, bx_node_get_experience_table(node));
        }
        return domain;
    };
    domain_ptr edited = build({"a", "b", "c", "d", "e", "f"});
    // b, e and a are deleted out of order. The node made afterwards is named g, so the fresh
    // domain is built from the survivors c, d, f and g in the same order.
    for (const char* name : {"b", "e", "a"})
        ASSERT_EQ(0, bx_node_delete(bx_domain_get_node_by_name(edited.get(), name)));
    bx_node_t late = new_node(edited.get(), bx_node_category_chance, 0);
    ASSERT_EQ(0, bx_node_set_number_of_states(late, 2));
    ASSERT_EQ(0, bx_node_set_name(late, "g"));
    ASSERT_NE(nullptr, bx_node_get_experience_table(late));
    domain_ptr fresh = build({"c", "d", "f", "g"});

    bx::test::kb_file edited_kb, fresh_kb;
    ASSERT_EQ(0, bx_domain_save_as_kb(edited.get(), edited_kb.path.c_str(), nullptr));
    ASSERT_EQ(0, bx_domain_save_as_kb(fresh.get(), fresh_kb.path.c_str(), nullptr));
    // The files are compared after read_gz, so the comparison is of the domain content itself and
    // not of the compressed stream.
    const bx::test::bytes edited_bytes = bx::test::read_gz(edited_kb.path);
    EXPECT_FALSE(edited_bytes.empty());
    EXPECT_EQ(bx::test::read_gz(fresh_kb.path), edited_bytes);
}

// A chain a -> b -> c -> d of binary chance nodes with tables (fixed
// numbers) and three cases, each node made after one to be deleted when
// doomed is given: a lone node with an experience table.
void chain_after_doomed_nodes(bx_domain_t home, std::vector<bx_node_t>* doomed)
{
    auto binary = [&] {
        bx_node_t node = new_node(home, bx_node_category_chance, 0);
        EXPECT_EQ(0, bx_node_set_number_of_states(node, 2));
        return node;
    };
    bx_node_t previous = nullptr;
    std::vector<bx_node_t> chain;
    for (int i = 0; i < 4; ++i) {
        if (doomed) {
            // When doomed is given, a node to be deleted is made just before each chain node. Each
            // has an experience table, so its deletion leaves gaps among both the serial numbers
            // and the table ids.
            doomed->push_back(binary());
            EXPECT_NE(nullptr, bx_node_get_experience_table(doomed->back()));
        }
        bx_node_t node = binary();
        if (previous) {
            EXPECT_EQ(0, bx_node_add_parent(node, previous));
        }
        bx_number_t* data = bx_table_get_data(bx_node_get_table(node));
        // Each pair of entries is one parent configuration: data[k] is state 0 and data[k + 1] = 1
        // - data[k]. For d (i = 3) and k = 2 this gives 0.1 + 0.6 + 0.2 = 0.9 and 0.1.
        for (size_t k = 0; k < bx_table_get_size(bx_node_get_table(node)); k += 2) {
            data[k] = bx_number_t(0.1 + 0.2 * double(i) + 0.1 * double(k));
            data[k + 1] = 1 - data[k];
        }
        chain.push_back(node);
        previous = node;
    }
    // A class home stops here without cases, so only plain domains get the three cases below.
    if (home->class_collection) return;
    EXPECT_EQ(0, bx_domain_set_number_of_cases(home, 3));
    for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < chain.size(); ++i) {
            // Case c gives chain node i the state (c + i) % 2, so case 0 is 0, 1, 0, 1 along the
            // chain and case 1 is 1, 0, 1, 0.
            EXPECT_EQ(0, bx_node_set_case_state(chain[i], c, (c + i) % 2));
        }
}

// Every whole-domain operation gives a domain that lost nodes one at a time
// what it gives the domain built without them, down to the bytes of the KB
// file of the result: the readers of serial numbers and table ids (the
// triangulation and junction forest, compression, the independence tests of
// structure learning, the unfolding of classes, the KB writer) number the
// domain first. The deleted nodes, the oldest among them, leave gaps below
// every node that stays.
TEST(DeleteNode, WholeDomainOperationsSeeTheDomainAsBuiltWithoutTheNodes)
{
    struct operation {
        const char* name;
        std::function<bool(bx_domain_t)> run;
    };
    const operation operations[] = {
        {"save", [](bx_domain_t) { return true; }},
        {"compile", [](bx_domain_t d) { return bx_domain_compile(d) == 0; }},
        {"compress", [](bx_domain_t d) { return bx_domain_compile(d) == 0 && bx_domain_compress(d) > 0; }},
        {"learn structure",
         [](bx_domain_t d) {
             // Every parent is removed first, so structure learning starts from a graph with no
             // links and has to find its links from the three cases alone.
             for (bx_node_t node = d->first_node; node; node = node->next)
                 while (_bx_node_parents(node) && _bx_node_parents(node)[0])
                     if (bx_node_remove_parent(node, _bx_node_parents(node)[0]) != 0) return false;
             return bx_domain_learn_structure(d) == 0;
         }},
    };
    auto saved = [](bx_domain_t domain) {
        bx::test::kb_file kb;
        EXPECT_EQ(0, bx_domain_save_as_kb(domain, kb.path.c_str(), nullptr));
        return bx::test::read_gz(kb.path);
    };
    for (const operation& op : operations) {
        SCOPED_TRACE(op.name);
        domain_ptr edited(bx_new_domain()), fresh(bx_new_domain());
        std::vector<bx_node_t> doomed;
        chain_after_doomed_nodes(edited.get(), &doomed);
        // The doomed nodes are deleted before the operation runs, so the operation itself has to
        // cope with the gaps they leave.
        for (bx_node_t node : doomed) ASSERT_EQ(0, bx_node_delete(node));
        chain_after_doomed_nodes(fresh.get(), nullptr);
        // The error name is printed if an operation fails, so a failure says which step of the
        // library refused.
        ASSERT_TRUE(op.run(edited.get())) << bx_error_name(bx_error_code());
        ASSERT_TRUE(op.run(fresh.get())) << bx_error_name(bx_error_code());
        const bx::test::bytes edited_bytes = saved(edited.get());
        EXPECT_FALSE(edited_bytes.empty());
        EXPECT_EQ(saved(fresh.get()), edited_bytes);
    }
    {
        SCOPED_TRACE("runtime domain");
        bx::test::collection_ptr collection = bx::test::new_collection();
        bx_class_t edited = bx::test::named_class(collection.get(), "edited");
        bx_class_t fresh = bx::test::named_class(collection.get(), "fresh");
        bx_class_t main_class = bx::test::named_class(collection.get(), "main");
        std::vector<bx_node_t> doomed;
        chain_after_doomed_nodes(_bx_class_domain(edited), &doomed);
        for (bx_node_t node : doomed) ASSERT_EQ(0, bx_node_delete(node));
        chain_after_doomed_nodes(_bx_class_domain(fresh), nullptr);
        // Creating a runtime domain unfolds the class. The edited class's gaps must not show in
        // it, so both runtime domains save to the same bytes.
        domain_ptr edited_runtime(bx_class_create_domain(edited));
        domain_ptr fresh_runtime(bx_class_create_domain(fresh));
        ASSERT_NE(nullptr, edited_runtime);
        ASSERT_NE(nullptr, fresh_runtime);
        EXPECT_EQ(saved(fresh_runtime.get()), saved(edited_runtime.get()));
        // An instance of each in a class whose nodes before them went too.
        bx_node_t lone = new_node(_bx_class_domain(main_class), bx_node_category_chance, 0);
        ASSERT_NE(nullptr, bx_class_new_instance(main_class, edited));
        ASSERT_EQ(0, bx_node_delete(lone));
        ASSERT_NE(nullptr, bx_class_new_instance(main_class, fresh));
        domain_ptr main_runtime(bx_class_create_domain(main_class));
        ASSERT_NE(nullptr, main_runtime);
        // The expected 8 matches the four chain nodes of each of the two instances; the deleted
        // lone node contributes nothing.
        EXPECT_EQ(8u, main_runtime->node_count);
    }
}

// A compiled domain stays compiled when it loses a function node, and when
// it gains one; the propagation that follows enters the function node
// below the tree's nodes and finds every node's flag by serial number: it
// numbers the domain first (the new node would be numbered past the flags
// otherwise).
TEST(DeleteNode, AFunctionNodeLeavesACompiledDomainThatPropagates)
{
    domain_ptr domain(bx_new_domain());
    // The function node is the oldest node, so its deletion leaves a gap below every chance node
    // in the compiled tree.
    bx_node_t doomed = new_node(domain.get(), bx_node_category_function, 0);
    std::vector<bx_node_t> nodes;
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(new_node(domain.get(), bx_node_category_chance, 0));
        ASSERT_EQ(0, bx_node_set_number_of_states(nodes.back(), 2));
    }
    ASSERT_EQ(0, bx_node_add_parent(nodes[1], nodes[0]));
    ASSERT_EQ(0, bx_domain_compile(domain.get()));
    ASSERT_EQ(0, bx_node_delete(doomed));
    bx_node_t function = new_node(domain.get(), bx_node_category_function, 0);
    ASSERT_EQ(0, bx_node_add_parent(function, nodes[1]));
    // Adding a function node with a parent does not uncompile the domain, so the propagation below
    // runs on the tree compiled before the deletion.
    ASSERT_TRUE(bx_domain_is_compiled(domain.get()));
    ASSERT_EQ(0, bx_node_touch_table(nodes[1]));  // the propagation resets the tree from its tables
    ASSERT_EQ(0, bx_node_select_state(nodes[0], 1));
    ASSERT_EQ(0, bx_domain_propagate(domain.get(), bx_equilibrium_sum, bx_evidence_mode_normal));
    // After the propagation the function node is numbered as the newest: three chance nodes and
    // the function node give it number 4, equal to node_count.
    EXPECT_EQ(domain->node_count, function->serial_number);
    EXPECT_NEAR(0.5, bx_node_get_belief(nodes[1], 1), 1e-6);
}

// Deleting nodes one at a time, the oldest first, renumbers no node and no
// table on the way; numbering the home and the domain once afterwards (here
// by saving it as a KB file) lowers each number at most once. Lowering the
// newer ones at each deletion was quadratic in the nodes (and tables).
TEST(DeleteNode, OneAtATimeLowersEachNumberAtMostOnce)
{
    constexpr size_t node_count = 2000, doomed_count = 200;
    domain_ptr domain(bx_new_domain());
    std::vector<bx_node_t> nodes;
    for (size_t i = 0; i < node_count; ++i) {
        nodes.push_back(new_node(domain.get(), bx_node_category_chance, 0));
        // Both checks must return non-null, so each node has a table and an experience table, 4000
        // tables in all, which the id counter covers.
        ASSERT_NE(nullptr, bx_node_get_table(nodes.back()));
        ASSERT_NE(nullptr, bx_node_get_experience_table(nodes.back()));
    }
    const unsigned long serials_before = bx::detail::serial_numbers_lowered();
    const unsigned long ids_before = bx::detail::table_ids_lowered();
    for (size_t i = 0; i < doomed_count; ++i) ASSERT_EQ(0, bx_node_delete(nodes[i]));
    EXPECT_EQ(0u, bx::detail::serial_numbers_lowered() - serials_before);
    EXPECT_EQ(0u, bx::detail::table_ids_lowered() - ids_before);

    bx::test::kb_file kb;
    ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), kb.path.c_str(), nullptr));
    // Saving numbers the home once: at most one lowering per surviving node (1800) and one per
    // surviving table (3600).
    EXPECT_LE(bx::detail::serial_numbers_lowered() - serials_before, node_count - doomed_count);
    EXPECT_LE(bx::detail::table_ids_lowered() - ids_before, 2 * (node_count - doomed_count));
    // After that, the numbers fall by one along each list, from the count down to 1. With 1800
    // survivors, the first node is 1800 and the last is 1.
    size_t serial = domain->node_count;
    for (bx_node_t node = domain->first_node; node; node = node->next)
        EXPECT_EQ(serial--, node->serial_number);
    EXPECT_EQ(0u, serial);
    size_t id = domain->table_count;
    for (bx_table_t table = domain->tables; table; table = table->next) EXPECT_EQ(id--, table->id);
    EXPECT_EQ(0u, id);
}

TEST(AllocateNodeArray, GrowsOnlyWhenTooSmall)
{
    bx_node_t* array = nullptr;
    size_t capacity = 0;
    // The error code is preset to usage, so the none read afterwards shows that a successful
    // allocation clears it.
    _bx_error_code = bx_error_usage;
    ASSERT_EQ(0, _bx_allocate_node_array(&array, &capacity, 4));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(size_t{4}, capacity);
    bx_node_t* first = array;
    // Asking for less than the capacity returns at once with the same array and capacity, without
    // reallocating.
    ASSERT_EQ(0, _bx_allocate_node_array(&array, &capacity, 3));
    EXPECT_EQ(first, array);
    EXPECT_EQ(size_t{4}, capacity);

    fail_allocation_after(0);
    // A failed growth leaves the caller's array and capacity as they were, so the caller still
    // owns, and here frees, the first array.
    EXPECT_EQ(bx_error_no_memory, _bx_allocate_node_array(&array, &capacity, 9));
    fail_allocation_after(-1);
    EXPECT_EQ(first, array);
    EXPECT_EQ(size_t{4}, capacity);
    _bx_free(array);
}

// A class P holds an instance node I of class Q; Q has input `in` and output
// `out`; I has the clone of `out` and binds `in` to the node `actual` of P.
struct instance_fixture {
    // The members are initialised in declaration order, so q, the class of the instance, exists
    // before p.
    domain_ptr q = new_class();
    domain_ptr p = new_class();
    bx_node_t in = nullptr, out = nullptr, actual = nullptr, instance = nullptr, clone = nullptr;

    instance_fixture()
    {
        in = new_node(q.get(), bx_node_category_chance, 0);
        out = new_node(q.get(), bx_node_category_chance, 0);
        // The input and output lists are made directly with owned_list and are not grown through
        // the class functions.
        q->inputs = owned_list<_bx_node_structure>({in});
        q->outputs = owned_list<_bx_node_structure>({out});
        q->input_count = q->output_count = 1;  // each node at place 0
        actual = new_node(p.get(), bx_node_category_chance, 0);
        // The instance node has to be made with the internal constructor, since the public one
        // refuses the instance category. Its class is then set by hand.
        instance = _bx_domain_new_node(p.get(), bx_node_category_instance, bx_node_kind_none,
                                       bx_node_subtype_label);
        instance->instance_part.class_ = q.get();
        _bx_node_list_adopt(&q->instances, owned_list<_bx_node_structure>({instance}));
        // The clone is linked to its master and its instance before _bx_update_output_clone runs,
        // which lets that call take its settings from out.
        clone = _bx_domain_new_node(p.get(), bx_node_category_chance, bx_node_kind_discrete,
                                    bx_node_subtype_label);
        clone->master = out;
        clone->instance = instance;
        _bx_update_output_clone(clone);
        instance->instance_part.output_clones = owned_list<_bx_node_structure>({clone});
        instance->instance_part.clone_count = 1;
        // The bindings are grown to one slot before the slot is bound, so input 0 of q, the node
        // in, is bound to actual.
        EXPECT_EQ(0, _bx_instance_grow_bindings(instance, 1));
        EXPECT_EQ(0, _bx_instance_bind(instance, 0, actual));
    }
    ~instance_fixture()
    {
        p.reset();  // its instance leaves q's instance list
        q.reset();
    }
};

// The fixture's class keeps its instances in a plain list (no room around
// it): the walk over the output's clones searches it for the instance.
TEST(OutputClones, FollowTheirMasterThroughAPlainInstanceList)
{
    instance_fixture f;
    // has_room returning false confirms that q's instance list is plain, which is the case the
    // walk over the output's clones must handle.
    ASSERT_FALSE(f.q->instances.has_room());
    ASSERT_EQ(0, bx_node_set_number_of_states(f.out, 3));
    ASSERT_EQ(0, bx_node_set_state_label(f.out, 2, "top"));
    // The clone was never set directly; its three states and the label of state 2 come from out
    // through the instance.
    EXPECT_EQ(3u, bx_node_get_number_of_states(f.clone));
    EXPECT_STREQ("top", bx_node_get_state_label(f.clone, 2));
}

TEST(DeleteNode, ClearsBindingsToTheDeletedNode)
{
    instance_fixture f;
    EXPECT_EQ(0, bx_node_delete(f.actual));
    // The slot is cleared but not removed, so the instance keeps one binding, which is now empty.
    EXPECT_EQ(nullptr, f.instance->instance_part.input_bindings[0]);
    EXPECT_EQ(size_t{1}, f.instance->instance_part.number_of_bindings);
}

TEST(DeleteNode, InstanceNodeTakesItsClonesAlong)
{
    instance_fixture f;
    // p holds actual, the instance and its clone. Deleting the instance removes the clone too,
    // leaving only actual, and takes the instance out of q's instance list.
    EXPECT_EQ(size_t{3}, f.p->node_count);
    EXPECT_EQ(0, bx_node_delete(f.instance));
    EXPECT_EQ((std::vector<bx_node_t>{f.actual}), node_order(f.p.get()));
    EXPECT_EQ(size_t{0}, f.p->instance_count);
    EXPECT_EQ(nullptr, _bx_class_instances(f.q.get())[0]);
}

TEST(DeleteNode, ClassOutputTakesTheClonesInEveryInstance)
{
    instance_fixture f;
    EXPECT_EQ(0, bx_node_delete(f.out));
    // Deleting a class output clears its slot in the class and removes its clone from every
    // instance, here taking p from three nodes to two.
    EXPECT_EQ(nullptr, f.q->outputs[0]);
    EXPECT_EQ(nullptr, f.instance->instance_part.output_clones[0]);
    EXPECT_EQ(size_t{2}, f.p->node_count);
    EXPECT_EQ((std::vector<bx_node_t>{f.instance, f.actual}), node_order(f.p.get()));
}

TEST(DeleteNode, ClassInputLeavesTheInputsAndBindings)
{
    instance_fixture f;
    // Deleting a class input clears its slot and empties each binding that pointed at it, while
    // the node that was bound stays in p.
    EXPECT_EQ(0, bx_node_delete(f.in));
    EXPECT_EQ(nullptr, f.q->inputs[0]);
    EXPECT_EQ(nullptr, f.instance->instance_part.input_bindings[0]);
    EXPECT_EQ(f.actual, node_order(f.p.get()).back());  // the bound node itself stays
}

TEST(DeleteNode, OutputCloneLeavesItsInstancesList)
{
    instance_fixture f;
    // The internal delete is used because the public one refuses output clones, as shown above.
    // The clone's slot in its instance's list is cleared, while its master out stays in q.
    EXPECT_EQ(0, _bx_node_delete(f.clone));
    EXPECT_EQ(nullptr, f.instance->instance_part.output_clones[0]);
    EXPECT_EQ(size_t{2}, f.p->node_count);
    EXPECT_NE(nullptr, f.out->home);  // the master is untouched
}

}  // namespace
