// tests/expressions/expression_test.cpp: expression records: leaves and
// their accessors, the operand counts and type rules of every operator,
// reference counts through composites, cloning, and allocation failures
// that count and leak nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "expressions/expressions.h"
#include "support/expression_tree.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::test::describe_expression;

// Checks the expression API through a fixture that builds four nodes in a test domain: discrete L
// with the default subtype, discrete N with the number subtype, discrete B with the Boolean
// subtype, and continuous X. Its helpers wrap the leaf constructors and the composite constructor,
// and push every result into made, refused nulls included, so TearDown deletes them in creation
// order. Deleting a record that a composite still holds does nothing, so each record is freed by
// its last holder. The tests cover accessors and their refusals, operand counts per operator,
// typing of composites, reference counts, cloning, and simulated allocation failures.
class Expressions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each discrete node has two states; only the subtypes differ, and the strict type pass
        // treats L, with the default subtype, as labelled.
        labelled = net.discrete(2);
        bx_node_set_name(labelled, "L");
        numbered = net.discrete(2);
        bx_node_set_name(numbered, "N");
        bx_node_set_subtype(numbered, bx_node_subtype_number);
        boolean = net.discrete(2);
        bx_node_set_name(boolean, "B");
        bx_node_set_subtype(boolean, bx_node_subtype_boolean);
        continuous = net.continuous();
        bx_node_set_name(continuous, "X");
    }
    void TearDown() override
    {
        // Refused composites left null entries in made; delete answers each with a usage code and
        // nothing else is freed for them.
        for (bx_expression_t e : made) bx_expression_delete(e);
    }

    // Leaves that the fixture frees at its end (when nothing holds them).
    bx_expression_t keep(bx_expression_t e)
    {
        made.push_back(e);
        return e;
    }
    // Each leaf helper records its leaf, so a leaf that never joins a composite is still freed at
    // the end.
    bx_expression_t num(double value) { return keep(bx_number_make_expression(value)); }
    bx_expression_t label(const char* text) { return keep(bx_label_make_expression(text)); }
    bx_expression_t boolean_leaf(int value) { return keep(bx_boolean_make_expression(value)); }
    bx_expression_t node_leaf(bx_node_t node) { return keep(bx_node_make_expression(node)); }
    // Normal of 0 and 1 serves as an expression of distribution type wherever a test needs one.
    bx_expression_t dist() { return make(bx_operator_Normal, {num(0), num(1)}); }
    bx_expression_t make(bx_operator_t op, std::vector<bx_expression_t> operands)
    {
        // The composite constructor reads operands up to a null entry, so one is appended; the
        // vector is taken by value, so the caller's list is left unchanged.
        operands.push_back(nullptr);
        return keep(bx_make_composite_expression(op, operands.data()));
    }

    bx::test::test_domain net;
    bx_node_t labelled, numbered, boolean, continuous;
    // Holds every expression the helpers returned, in creation order, for TearDown to delete.
    std::vector<bx_expression_t> made;
};

TEST_F(Expressions, LeavesAndAccessors)
{
    // Any nonzero value makes a true leaf, so 7 reads back as 1.
    bx_expression_t seven = boolean_leaf(7);
    EXPECT_EQ(1, bx_expression_get_boolean(seven));
    EXPECT_EQ(bx_operator_boolean, bx_expression_get_operator(seven));
    EXPECT_EQ(0, bx_expression_is_composite(seven));
    EXPECT_EQ(2.5, bx_expression_get_number(num(2.5)));
    EXPECT_STREQ("a b", bx_expression_get_label(label("a b")));
    EXPECT_EQ(labelled, bx_expression_get_node(node_leaf(labelled)));
    // A discrete node's leaf starts with an undecided type, while a continuous node's leaf is a
    // number from the start.
    EXPECT_EQ(bx_expression_type_undecided_node, node_leaf(labelled)->type);
    EXPECT_EQ(bx_expression_type_number, node_leaf(continuous)->type);
    bx_expression_t sum = make(bx_operator_add, {num(1), num(2)});
    EXPECT_EQ(1, bx_expression_is_composite(sum));
    // The operand accessor returns the record's own operand array, the same pointer the record
    // holds.
    EXPECT_EQ(sum->value.operands, bx_expression_get_operands(sum));

    // Every accessor refuses NULL and the wrong kind with usage and its mark.
    bx_expression_t number = num(1);
    // stale_error_code runs before each refused call, and the code read afterwards must be usage,
    // so each call must set the code itself.
    stale_error_code();
    EXPECT_EQ(-1, bx_expression_is_composite(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(bx_operator_error, bx_expression_get_operator(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    // Wrong-kind calls answer with each accessor's sentinel: null for pointers, -1 for the Boolean
    // and composite checks, -1.0 for the number.
    EXPECT_EQ(nullptr, bx_expression_get_operands(number));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_expression_get_node(number));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_expression_get_number(sum));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_expression_get_label(number));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1, bx_expression_get_boolean(number));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    stale_error_code();
    EXPECT_EQ(nullptr, bx_label_make_expression(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_make_expression(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // A node of the instance category can't become a leaf, so it is refused just like a null node.
    bx_node_t instance = _bx_domain_new_node(net.domain, bx_node_category_instance, bx_node_kind_none, 0);
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_make_expression(instance));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    // A null operand array is refused before the operator is looked at.
    EXPECT_EQ(nullptr, bx_make_composite_expression(bx_operator_add, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    bx_expression_t operands[] = {num(1), nullptr};
    // These three raw integers, cast to the operator type, are refused with usage, not with the
    // invalid-expression code that a wrong operand count gives.
    for (int op : {59, 109, 113}) {
        stale_error_code();
        EXPECT_EQ(nullptr, bx_make_composite_expression(static_cast<bx_operator_t>(op), operands));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // Delete reports usage through its return value, so here the return is checked instead of
    // bx_error_code.
    EXPECT_EQ(bx_error_usage, bx_expression_delete(nullptr));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_expression_clone(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST_F(Expressions, OperandCountsOfEveryOperator)
{
    // The counts each operator takes, out of 0 to 5 operands.
    struct Row {
        // first and last bound an inclusive run of operator values, so a row such as min to max
        // covers every operator between them in enum order.
        int first, last;
        std::set<size_t> counts;
    } const rows[] = {
        {bx_operator_Normal, bx_operator_Normal, {2}},   {bx_operator_LogNormal, bx_operator_LogNormal, {2, 3}},
        {bx_operator_Beta, bx_operator_Beta, {2, 4}},     {bx_operator_Gamma, bx_operator_Gamma, {2, 3}},
        {bx_operator_Exponential, bx_operator_Exponential, {1, 2}},
        {bx_operator_Weibull, bx_operator_Weibull, {2, 3}}, {bx_operator_Uniform, bx_operator_Uniform, {2}},
        {bx_operator_Triangular, bx_operator_Triangular, {3}}, {bx_operator_PERT, bx_operator_PERT, {3, 4}},
        {bx_operator_Binomial, bx_operator_Binomial, {2}}, {bx_operator_Poisson, bx_operator_Poisson, {1}},
        {bx_operator_NegativeBinomial, bx_operator_NegativeBinomial, {2}},
        {bx_operator_Geometric, bx_operator_Geometric, {1}},
        {bx_operator_Distribution, bx_operator_Distribution, {1, 2, 3, 4, 5}},
        {bx_operator_min, bx_operator_max, {1, 2, 3, 4, 5}}, {bx_operator_log, bx_operator_ceil, {1}},
        {bx_operator_mod, bx_operator_mod, {2}},           {bx_operator_add, bx_operator_power, {2}},
        {bx_operator_negate, bx_operator_negate, {1}},     {bx_operator_less_than, bx_operator_greater_than, {2}},
        {bx_operator_less_than_or_equals, bx_operator_greater_than_or_equals, {2}},
    };
    // Every operator in each run is tried with 0 to 5 operands; for example, LogNormal must
    // succeed with 2 or 3 operands and be refused with 0, 1, 4 or 5.
    for (const Row& row : rows)
        for (int op = row.first; op <= row.last; ++op)
            for (size_t count = 0; count <= 5; ++count) {
                SCOPED_TRACE(testing::Message() << "operator " << op << " with " << count);
                // One number leaf fills every slot, so what is checked is the number of
                // occurrences, not distinct operands.
                std::vector<bx_expression_t> operands(count, num(1));
                bx_expression_t e = make(static_cast<bx_operator_t>(op), operands);
                EXPECT_EQ(row.counts.count(count) == 1, e != nullptr);
                if (!e) {
                    // Any refusal caused by a wrong count must set invalid_expression.
                    EXPECT_EQ(bx_error_invalid_expression, bx_error_code());
                }
            }

    // Boolean operators, NoisyOR pairs, and the conditional.
    bx_expression_t t = boolean_leaf(1);
    // and and or accept every count from 0 to 3, zero included; not accepts exactly one operand.
    for (size_t count = 0; count <= 3; ++count) {
        std::vector<bx_expression_t> operands(count, t);
        EXPECT_NE(nullptr, make(bx_operator_and, operands));
        EXPECT_NE(nullptr, make(bx_operator_or, operands));
        EXPECT_EQ(count == 1, make(bx_operator_not, operands) != nullptr);
    }
    // NoisyOR takes Boolean and number pairs: an empty list and an odd count are both refused,
    // while one pair and two pairs are accepted.
    EXPECT_EQ(nullptr, make(bx_operator_NoisyOR, {}));
    EXPECT_NE(nullptr, make(bx_operator_NoisyOR, {t, num(0.5)}));
    EXPECT_EQ(nullptr, make(bx_operator_NoisyOR, {t, num(0.5), t}));
    EXPECT_NE(nullptr, make(bx_operator_NoisyOR, {t, num(0.5), t, num(0.2)}));
    // A conditional with only two operands is refused; equals and not_equals accept numbers as
    // well as labels.
    EXPECT_EQ(nullptr, make(bx_operator_if, {t, num(1)}));
    EXPECT_NE(nullptr, make(bx_operator_equals, {num(1), num(2)}));
    EXPECT_NE(nullptr, make(bx_operator_not_equals, {label("a"), label("b")}));
}

TEST_F(Expressions, TypeRules)
{
    // Short names for the operand kinds: number, label, Boolean, distribution, and a leaf of
    // undecided type.
    bx_expression_t n = num(1), l = label("a"), b = boolean_leaf(0), d = dist(), u = node_leaf(labelled);
    // Each case gives the operands and the expected result type; for example, adding an undecided
    // node to a number yields a number, while adding a label is refused.
    struct Case {
        const char* name;
        bx_operator_t op;
        std::vector<bx_expression_t> operands;
        int type;  // 0: refused
    } const cases[] = {
        {"arithmetic of an undecided node", bx_operator_add, {u, n}, bx_expression_type_number},
        {"arithmetic of a label", bx_operator_add, {l, n}, 0},
        {"function of a Boolean", bx_operator_log, {b}, 0},
        {"comparison", bx_operator_less_than, {n, u}, bx_expression_type_boolean},
        {"comparison of labels", bx_operator_greater_than, {l, l}, 0},
        {"equal labels", bx_operator_equals, {l, l}, bx_expression_type_boolean},
        {"label and number", bx_operator_equals, {l, n}, 0},
        {"undecided and label", bx_operator_not_equals, {u, l}, bx_expression_type_boolean},
        {"distributions", bx_operator_equals, {d, d}, 0},
        {"and of an undecided node", bx_operator_and, {b, u}, bx_expression_type_boolean},
        {"or of a number", bx_operator_or, {b, n}, 0},
        {"NoisyOR order", bx_operator_NoisyOR, {n, b}, 0},
        {"Normal of a label", bx_operator_Normal, {l, n}, 0},
        {"truncate below", bx_operator_truncate, {n, d}, bx_expression_type_distribution},
        {"truncate both", bx_operator_truncate, {n, d, n}, bx_expression_type_distribution},
        {"truncate above", bx_operator_truncate, {d, n}, bx_expression_type_distribution},
        {"truncate above with three", bx_operator_truncate, {d, n, n}, 0},
        {"truncate of numbers", bx_operator_truncate, {n, n}, 0},
        {"if number", bx_operator_if, {b, n, n}, bx_expression_type_number},
        {"if distribution or number", bx_operator_if, {b, d, n}, bx_expression_type_distribution_or_number},
        {"if number or label", bx_operator_if, {b, n, l}, 0},
        {"if undecided or number", bx_operator_if, {b, u, n}, bx_expression_type_number},
        {"if undecided or distribution", bx_operator_if, {u, u, d},
         bx_expression_type_distribution_or_undecided_node},
        {"if of a number condition", bx_operator_if, {n, n, n}, 0},
    };
    // truncate accepts a distribution with one number bound on either side, or with bounds on both
    // sides; a distribution followed by two numbers is refused, and so are two numbers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bx_expression_t e = make(c.op, c.operands);
        EXPECT_EQ(c.type != 0, e != nullptr);
        if (e) {
            EXPECT_EQ(c.type, e->type);
        } else {
            // An accepted case must carry exactly the listed type; a refused one must set
            // invalid_expression.
            EXPECT_EQ(bx_error_invalid_expression, bx_error_code());
        }
    }

    // Nested conditionals join by the conditional rule.
    bx_expression_t mixed = make(bx_operator_if, {b, d, n});  // distribution or number
    // Joining distribution-or-number with a distribution or an undecided node keeps
    // distribution-or-number, while joining it with a label is refused.
    EXPECT_EQ(bx_expression_type_distribution_or_number, make(bx_operator_if, {b, mixed, d})->type);
    EXPECT_EQ(bx_expression_type_distribution_or_number, make(bx_operator_if, {b, mixed, u})->type);
    EXPECT_EQ(nullptr, make(bx_operator_if, {b, mixed, l}));
    bx_expression_t undecided = make(bx_operator_if, {b, d, u});  // distribution or undecided node
    // Distribution-or-undecided joined with a label narrows to distribution-or-label, and joined
    // with distribution-or-number it gives distribution-or-number.
    EXPECT_EQ(bx_expression_type_distribution_or_label, make(bx_operator_if, {b, undecided, l})->type);
    EXPECT_EQ(bx_expression_type_distribution_or_number, make(bx_operator_if, {b, undecided, mixed})->type);
    EXPECT_EQ(nullptr, make(bx_operator_truncate, {n, mixed}));  // only a distribution is truncated

    // Strict assignment looks at the subtypes of discrete nodes; lax again undoes it.
    bx_expression_t of_label = make(bx_operator_equals, {node_leaf(labelled), label("x")});
    // _bx_assign_types returns 1 when the whole tree types under the chosen rules; in strict mode,
    // the default-subtype node compared with a label has its leaf become a label.
    EXPECT_EQ(1, _bx_assign_types(of_label, /*strict=*/1));
    EXPECT_EQ(bx_expression_type_label, of_label->value.operands[0]->type);
    // The same node in arithmetic fails the strict pass, while a numbered node added to a
    // continuous one, and a Boolean node under not, both pass.
    EXPECT_EQ(0, _bx_assign_types(make(bx_operator_add, {node_leaf(labelled), n}), /*strict=*/1));
    EXPECT_EQ(1, _bx_assign_types(make(bx_operator_add, {node_leaf(numbered), node_leaf(continuous)}), 1));
    EXPECT_EQ(1, _bx_assign_types(make(bx_operator_not, {node_leaf(boolean)}), 1));
    EXPECT_EQ(1, _bx_assign_types(of_label, /*strict=*/0));
    // The lax pass puts the leaf back to undecided, so the strict pass leaves nothing fixed.
    EXPECT_EQ(bx_expression_type_undecided_node, of_label->value.operands[0]->type);
}

TEST_F(Expressions, ReferenceCountsFollowTheHolders)
{
    // These records are made outside the fixture, so the test controls every delete by hand.
    bx_expression_t x = bx_number_make_expression(1);
    bx_expression_t operands[] = {x, x, nullptr};
    bx_expression_t sum = bx_make_composite_expression(bx_operator_add, operands);
    ASSERT_NE(nullptr, sum);
    EXPECT_EQ(2, x->reference_count);  // once per occurrence
    EXPECT_EQ(0, bx_expression_delete(x));  // held: nothing happens
    EXPECT_EQ(2, x->reference_count);
    bx_expression_t outer_operands[] = {sum, nullptr};
    // Putting the sum inside an outer composite raises its count from 0 to 1.
    bx_expression_t negated = bx_make_composite_expression(bx_operator_negate, outer_operands);
    EXPECT_EQ(1, sum->reference_count);
    EXPECT_EQ(0, bx_expression_delete(negated));  // frees the sum and x (the sanitizers watch)

    // A refused composite leaves its operands' counts alone.
    bx_expression_t l = label("a");
    // Label plus number fails typing, and Normal with three operands fails its count; neither
    // refusal changes l's count, so TearDown can still free l.
    bx_expression_t bad[] = {l, num(1), nullptr};
    EXPECT_EQ(nullptr, bx_make_composite_expression(bx_operator_add, bad));
    EXPECT_EQ(0, l->reference_count);
    bx_expression_t too_many[] = {l, l, l, nullptr};
    EXPECT_EQ(nullptr, bx_make_composite_expression(bx_operator_Normal, too_many));
    EXPECT_EQ(0, l->reference_count);
}

TEST_F(Expressions, CloneMakesANewTreeOfNewRecords)
{
    // The tree covers every leaf kind (node, number, label, Boolean) under comparisons, and, if, a
    // distribution and a one-operand min.
    bx_expression_t condition = make(bx_operator_and, {make(bx_operator_less_than, {node_leaf(continuous), num(-2)}),
                                                       make(bx_operator_equals, {label("a"), node_leaf(labelled)}),
                                                       boolean_leaf(1)});
    bx_expression_t tree = make(bx_operator_if, {condition, make(bx_operator_Normal, {num(0), num(1)}),
                                                 make(bx_operator_min, {num(3)})});
    ASSERT_NE(nullptr, tree);
    // The clone is kept so that TearDown frees it; its root is held by nothing, while each cloned
    // operand is held once by its new parent.
    bx_expression_t copy = keep(bx_expression_clone(tree));
    ASSERT_NE(nullptr, copy);
    // describe_expression renders structure and values, so equal strings mean equal trees even
    // though the records differ.
    EXPECT_EQ(describe_expression(tree), describe_expression(copy));
    EXPECT_EQ(0, copy->reference_count);
    EXPECT_EQ(tree->type, copy->type);
    EXPECT_NE(tree->value.operands[0], copy->value.operands[0]);
    EXPECT_EQ(1, copy->value.operands[0]->reference_count);
}

TEST_F(Expressions, AllocationFailuresCountAndLeakNothing)
{
    bx_expression_t tree = make(bx_operator_if, {boolean_leaf(1), make(bx_operator_multiply, {num(2), node_leaf(labelled)}),
                                                 make(bx_operator_Distribution, {num(1), num(2), num(3)})});
    ASSERT_NE(nullptr, tree);
    const std::string expected = describe_expression(tree);
    // n is the number of allocations allowed before the next one fails; raising it from 0 until
    // the clone succeeds tries each failure point inside cloning once, and each must return null
    // with no_memory.
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        bx_expression_t copy = bx_expression_clone(tree);
        const bx_error_t code = bx_error_code();
        bx::detail::fail_allocation_after(-1);
        if (copy) {
            EXPECT_EQ(expected, describe_expression(copy));
            // The successful copy was not recorded in made, so it is deleted here.
            bx_expression_delete(copy);
            break;
        }
        ASSERT_EQ(bx_error_no_memory, code);
    }
    bx_expression_t a = num(1), b = num(2);
    bx_expression_t operands[] = {a, b, nullptr};
    // With zero allocations allowed, the composite constructor's first allocation fails.
    bx::detail::fail_allocation_after(0);
    stale_error_code();
    EXPECT_EQ(nullptr, bx_make_composite_expression(bx_operator_add, operands));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    bx::detail::fail_allocation_after(1);  // the copy of the array succeeds, the record fails
    stale_error_code();
    EXPECT_EQ(nullptr, bx_make_composite_expression(bx_operator_add, operands));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    bx::detail::fail_allocation_after(-1);
    // Neither failed construction leaves a count raised on a or b.
    EXPECT_EQ(0, a->reference_count);
    EXPECT_EQ(0, b->reference_count);
}

}  // namespace
