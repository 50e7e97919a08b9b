// tests/model/node_clone_test.cpp: copies of single nodes: what a clone
// shares with its source and what it does not (name, children), models with
// their own expressions, edge constraints, cases and evidence, instance
// nodes, compilation with the clone, and failed clones that leave nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bxapi.h"
#include "expressions/expressions.h"
#include "model/model.h"
#include "support/test_classes.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;
using bx::test::entries_of;
using bx::test::set_table;
using bx::test::table_values;
using bx::test::test_domain;

// A -> C <- B with a labelled, numbered C that carries graphics, an
// attribute, findings, cases and a learning constraint.
struct family : test_domain {
    // The members are set after the test_domain base, in declaration order, so all four nodes
    // exist before the body links them.
    bx_node_t a = discrete(2), b = discrete(3), c = discrete(2), other = discrete(2);
    family()
    {
        EXPECT_EQ(0, bx_node_set_name(c, "C"));
        EXPECT_EQ(0, bx_node_add_parent(c, a));
        EXPECT_EQ(0, bx_node_add_parent(c, b));
        // The child other lets the test show that children are not copied to the clone.
        EXPECT_EQ(0, bx_node_add_parent(other, c));  // a child the clone does not get
        // Twelve values give one per state of C for each of the 3 × 2 parent configurations; each
        // pair sums to 1.
        set_table(c, {0.1, 0.9, 0.2, 0.8, 0.3, 0.7, 0.4, 0.6, 0.5, 0.5, 0.6, 0.4});
        EXPECT_EQ(0, bx_node_set_state_label(c, 1, "high"));
        EXPECT_EQ(0, bx_node_set_subtype(c, bx_node_subtype_number));
        EXPECT_EQ(0, bx_node_set_state_value(c, 0, 1.5));
        EXPECT_EQ(0, bx_node_set_state_value(c, 1, 2.5));
        EXPECT_EQ(0, bx_node_set_label(c, "the label"));
        EXPECT_EQ(0, bx_node_set_position(c, 10, 20));
        EXPECT_EQ(0, bx_node_set_attribute(c, "key", "value"));
        EXPECT_EQ(0, bx_node_enter_finding(c, 0, bx_number_t(0.25)));
        // Setting the constraint on C also gives A the mirrored backward constraint, which the
        // tests check on the clone too.
        EXPECT_EQ(0, bx_node_set_edge_constraint(c, a, bx_edge_constraint_forward_edge_required));
        // The case data is set directly: three cases with C's states -1, 0 and 1.
        domain->case_capacity = 3;
        c->discrete.case_states = _bx_allocate_array<int16_t>(3);
        for (int16_t i = 0; i < 3; ++i) c->discrete.case_states[i] = int16_t(i - 1);
    }
};

TEST(NodeClone, ChanceNodeCopiesWhatThePartSaysAndNoMore)
{
    family f;
    bx_node_t clone = bx_node_clone(f.c);
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(0, bx_error_code());

    // New nodes go to the front of the domain's list, and the clone's serial number is the new
    // node count.
    EXPECT_EQ(f.domain->first_node, clone);
    EXPECT_EQ(f.domain->node_count, clone->serial_number);
    // The name is not copied; the clone gets a default name from its own serial number.
    EXPECT_EQ(std::string("C") + std::to_string(clone->serial_number), bx_node_get_name(clone));
    const std::vector<bx_node_t> parents = entries_of(bx_node_get_parents(f.c));  // B, A
    EXPECT_EQ(parents, entries_of(bx_node_get_parents(clone)));
    EXPECT_TRUE(entries_of(bx_node_get_children(clone)).empty());
    // The clone has the same parents in the same order, and each parent lists it as a child.
    for (bx_node_t parent : {f.a, f.b}) EXPECT_TRUE(_bx_node_in_list(clone, _bx_node_children(parent)));

    bx_table_t table = bx_node_get_table(clone);
    EXPECT_NE(bx_node_get_table(f.c), table);
    EXPECT_EQ(clone, table->owner);
    // The table is the clone's own, with the parents followed by the clone as the last node, and
    // the same values.
    EXPECT_EQ((std::vector<bx_node_t>{f.b, f.a, clone}), entries_of(bx_table_get_nodes(table)));
    EXPECT_EQ(table_values(f.c), table_values(clone));

    EXPECT_STREQ("high", bx_node_get_state_label(clone, 1));
    EXPECT_EQ(bx_node_subtype_number, bx_node_get_subtype(clone));
    EXPECT_EQ(2.5, bx_node_get_state_value(clone, 1));
    EXPECT_NE(f.c->discrete.state_values, clone->discrete.state_values);
    EXPECT_STREQ("the label", bx_node_get_label(clone));
    int x = 0, y = 0;
    EXPECT_EQ(0, bx_node_get_position(clone, &x, &y));
    EXPECT_EQ(10, x);
    EXPECT_EQ(20, y);
    EXPECT_STREQ("value", bx_node_get_attribute(clone, "key"));
    EXPECT_EQ(bx_number_t(0.25), bx_node_get_entered_finding(clone, 0));
    EXPECT_EQ(bx_edge_constraint_forward_edge_required, bx_node_get_edge_constraint(clone, f.a));
    // The clone's constraint toward A also has its mirror on A.
    EXPECT_EQ(bx_edge_constraint_backward_edge_required, bx_node_get_edge_constraint(f.a, clone));
    ASSERT_NE(nullptr, clone->discrete.case_states);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.c->discrete.case_states[i], clone->discrete.case_states[i]);

    // The source is untouched, and the network with the clone compiles.
    EXPECT_EQ((std::vector<bx_node_t>{f.other}), entries_of(bx_node_get_children(f.c)));
    EXPECT_EQ((std::vector<bx_node_t>{f.b, f.a, f.c}), entries_of(bx_table_get_nodes(bx_node_get_table(f.c))));
    EXPECT_STREQ("C", bx_node_get_name(f.c));
    // The network with the clone still compiles, and the clone keeps its own table and finding.
    EXPECT_EQ(0, bx_domain_compile(f.domain));
    // Clone and source hold the same table and finding: they are exchangeable.
    EXPECT_NEAR(double(bx_node_get_belief(f.c, 0)), double(bx_node_get_belief(clone, 0)), 1e-6);
}

TEST(NodeClone, ContinuousNodeKeepsItsValueAndRegression)
{
    test_domain d;
    bx_node_t parent = d.continuous(), source = d.continuous();
    ASSERT_EQ(0, bx_node_add_parent(source, parent));
    ASSERT_EQ(0, bx_node_set_alpha(source, 1.5, 0));
    ASSERT_EQ(0, bx_node_set_beta(source, -0.5, parent, 0));
    ASSERT_EQ(0, bx_node_enter_value(source, 3.25));
    bx_node_t clone = bx_node_clone(source);
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(3.25, bx_node_get_entered_value(clone));
    EXPECT_EQ(1.5, bx_node_get_alpha(clone, 0));
    EXPECT_EQ(-0.5, bx_node_get_beta(clone, parent, 0));
    // The clone counts as a third continuous node.
    EXPECT_EQ(size_t{3}, d.domain->continuous_count);
}

TEST(NodeClone, ModelHasItsOwnExpressions)
{
    test_domain d;
    bx_node_t a = d.discrete(2), c = d.discrete(2);
    ASSERT_EQ(0, bx_node_add_parent(c, a));
    bx_node_t model_nodes[] = {a, nullptr};
    bx_model_t model = bx_node_new_model(c, model_nodes);
    ASSERT_NE(nullptr, model);
    // Only configuration 1 gets an expression, so configuration 0 must stay empty in the copy.
    ASSERT_EQ(0, bx_model_set_expression(model, 1, bx_number_make_expression(4)));
    ASSERT_EQ(0, bx_model_set_number_of_samples_per_interval(model, 7));

    bx_node_t clone = bx_node_clone(c);
    ASSERT_NE(nullptr, clone);
    bx_model_t copy = bx_node_get_model(clone);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(model, copy);
    EXPECT_EQ(clone, copy->owner);
    EXPECT_EQ(entries_of(bx_model_get_nodes(model)), entries_of(bx_model_get_nodes(copy)));
    EXPECT_EQ(size_t{7}, bx_model_get_number_of_samples_per_interval(copy));
    EXPECT_EQ(nullptr, bx_model_get_expression(copy, 0));
    bx_expression_t expression = bx_model_get_expression(copy, 1);
    ASSERT_NE(nullptr, expression);
    EXPECT_NE(bx_model_get_expression(model, 1), expression);

    // The copy's expression is a separate object, so deleting the source model leaves it readable.
    ASSERT_EQ(0, bx_model_delete(model));
    char* text = bx_expression_to_string(bx_model_get_expression(copy, 1));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("4", text);
    std::free(text);
}

TEST(NodeClone, FunctionNodeKeepsTheDomainCompiled)
{
    family f;
    bx_node_t function = bx_domain_new_node(f.domain, bx_node_category_function, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(function, f.c));
    ASSERT_EQ(0, bx_domain_compile(f.domain));
    // Cloning the function node leaves the compilation in place, while cloning the chance node A
    // does not.
    ASSERT_NE(nullptr, bx_node_clone(function));
    EXPECT_TRUE(bx_domain_is_compiled(f.domain));
    ASSERT_NE(nullptr, bx_node_clone(f.a));
    EXPECT_FALSE(bx_domain_is_compiled(f.domain));
}

TEST(NodeClone, DropsTheRequisiteParentCache)
{
    family f;
    // The cache is marked valid and C is given a cached list. Cloning B resets the marker to -1
    // and drops C's list.
    f.domain->requisite_parents_marker = 0;
    f.c->requisite_parents = bx::test::owned_list<_bx_node_structure>({f.a});
    ASSERT_NE(nullptr, bx_node_clone(f.b));
    EXPECT_EQ(-1, f.domain->requisite_parents_marker);
    EXPECT_EQ(nullptr, f.c->requisite_parents);
}

TEST(NodeClone, InstanceNodeIsANewInstanceWithTheSameBindings)
{
    auto collection = bx::test::new_collection();
    bx_class_t inner = bx::test::named_class(collection.get(), "Inner");
    bx_class_t outer = bx::test::named_class(collection.get(), "Outer");
    bx_node_t input = bx::test::discrete_node(inner, 2, "in");
    bx_node_t output = bx::test::discrete_node(inner, 2, "out");
    ASSERT_EQ(0, bx_node_add_to_inputs(input));
    ASSERT_EQ(0, bx_node_add_to_outputs(output));
    bx_node_t bound = bx::test::discrete_node(outer, 2, "bound");
    bx_node_t instance = bx_class_new_instance(outer, inner);
    ASSERT_EQ(0, bx_node_set_input(instance, input, bound));
    ASSERT_EQ(0, bx_node_set_label(instance, "box"));
    ASSERT_EQ(0, bx_node_set_attribute(instance, "colour", "red"));
    ASSERT_EQ(0, bx_node_set_position(instance, 3, 4));

    bx_node_t clone = bx_node_clone(instance);
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(inner, bx_node_get_instance_class(clone));
    // The clone is a new instance of Inner: it keeps the binding of in, but its output clone is a
    // new node.
    EXPECT_EQ(bound, bx_node_get_input(clone, input));
    bx_node_t clone_output = bx_node_get_output(clone, output);
    ASSERT_NE(nullptr, clone_output);
    EXPECT_NE(bx_node_get_output(instance, output), clone_output);
    EXPECT_STREQ("box", bx_node_get_label(clone));
    EXPECT_STREQ("red", bx_node_get_attribute(clone, "colour"));
    EXPECT_EQ(3, clone->position_x);
    EXPECT_EQ(4, clone->position_y);
    // Inner now has two instances, the original and the clone.
    EXPECT_EQ(size_t{2}, entries_of(bx_class_get_instances(inner)).size());

    // A clone of the output clone has labels of its own.
    ASSERT_EQ(0, bx_node_set_state_label(output, 0, "off"));
    bx_node_t copy = bx_node_clone(clone_output);
    ASSERT_NE(nullptr, copy);
    // The copy of an output clone is a plain node with no master, and its state labels are copied
    // at clone time. A later change to output's label does not reach it.
    EXPECT_EQ(nullptr, copy->master);
    EXPECT_STREQ("off", bx_node_get_state_label(copy, 0));
    ASSERT_EQ(0, bx_node_set_state_label(output, 0, "on"));
    EXPECT_STREQ("off", bx_node_get_state_label(copy, 0));
}

TEST(NodeClone, NullNodeIsUsage)
{
    stale_error_code();
    // A null node yields null and bx_error_usage.
    EXPECT_EQ(nullptr, bx_node_clone(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST(NodeClone, FailedAllocationsLeaveNothingBehind)
{
    family f;
    bx_node_t model_nodes[] = {f.a, nullptr};
    bx_model_t model = bx_node_new_model(f.c, model_nodes);
    ASSERT_EQ(0, bx_model_set_expression(model, 0, bx_number_make_expression(1)));
    // Creating the experience table makes the clone copy one more owned part.
    ASSERT_NE(nullptr, bx_node_get_experience_table(f.c));
    const size_t node_count = f.domain->node_count, table_count = f.domain->table_count;
    const std::vector<bx_node_t> a_children = entries_of(_bx_node_children(f.a));
    bx_node_t clone = nullptr;
    // Each pass lets n more allocations succeed, so each allocation in the clone fails once, in
    // order, until the clone completes.
    for (long n = 0;; ++n) {
        fail_allocation_after(n);
        clone = bx_node_clone(f.c);
        fail_allocation_after(-1);
        if (clone) break;
        // After each failure the domain must be unchanged: the same node and table counts, the
        // same children of A, and just the one constraint entry on A.
        ASSERT_EQ(bx_error_no_memory, bx_error_code()) << n;
        ASSERT_EQ(node_count, f.domain->node_count) << n;
        ASSERT_EQ(table_count, f.domain->table_count) << n;
        ASSERT_EQ(a_children, entries_of(_bx_node_children(f.a))) << n;
        size_t constraints = 0;
        // The constraint array ends at an entry whose node is null.
        for (auto* entry = f.a->edge_constraints; entry && entry->node; ++entry) ++constraints;
        ASSERT_EQ(size_t{1}, constraints) << n;  // the mirror of C's alone
    }
    EXPECT_EQ(node_count + 1, f.domain->node_count);
    // Once it succeeds, the clone has its own experience table.
    EXPECT_NE(nullptr, clone->experience_table);
}

}  // namespace
