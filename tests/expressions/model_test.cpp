// tests/expressions/model_test.cpp: models: construction and its checks, the
// configuration index, expressions in slots with their holds, samples per
// interval; how a model follows every edit of the network (state counts,
// removed, switched and deleted parents and nodes); that no edit of one
// model changes another that shares an expression; and model copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "expressions/expressions.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

// The text of an expression ("" for an empty slot).
std::string text_of(bx_expression_t expression)
{
    // An empty slot reads as "" so that whole slot lists compare against string vectors. A print
    // that returns null reads as "<unprintable>", and the buffer that is returned is released here
    // with std::free.
    if (!expression) return "";
    char* text = bx_expression_to_string(expression);
    std::string result = text ? text : "<unprintable>";
    std::free(text);
    return result;
}

// The texts of every slot of a model.
std::vector<std::string> slots_of(bx_model_t model)
{
    std::vector<std::string> texts;
    // The size is read once, and each index from 0 to size - 1 is read in order, so position i of
    // the result is slot i.
    const size_t size = bx_model_get_size(model);
    for (size_t i = 0; i < size; ++i) texts.push_back(text_of(bx_model_get_expression(model, i)));
    return texts;
}

// Joins the names of a null-terminated node list with single spaces: {A, B, NULL} gives "A B" and
// an empty list gives "". The list itself must not be null, since it is dereferenced before any
// check.
std::string names_of(bx_node_t* nodes)
{
    std::string names;
    for (; *nodes; ++nodes) {
        if (!names.empty()) names += ' ';
        names += bx_node_get_name(*nodes);
    }
    return names;
}

// A, B and D are parents of C; E and F are not, E is compatible with A and F
// with D (same states and labels). C's model is over (A, B):
//   A: 2 states, B: 3 states, D: 2 states; size 6, slot (a, b) = 3a + b.
struct model_net {
    // Every test and every case below gets this same starting network. Parents are added in the
    // order A, B, D, but only A and B become model nodes, so D appears only inside expressions.
    model_net()
    {
        a = named(net.discrete(2), "A");
        b = named(net.discrete(3), "B");
        d = named(net.discrete(2), "D");
        e = named(net.discrete(2), "E");
        f = named(net.discrete(2), "F");
        c = named(net.discrete(2), "C");
        for (bx_node_t parent : {a, b, d}) EXPECT_EQ(0, bx_node_add_parent(c, parent));
        bx_node_t nodes[] = {a, b, nullptr};
        model = bx_node_new_model(c, nodes);
        EXPECT_NE(nullptr, model);
        // Entry i goes to slot i. The null at index 4 is skipped, so slot 4 stays empty. "D * A"
        // sits in slot 3, which is configuration (a=1, b=0), since 1 x 3 + 0 = 3.
        const char* texts[] = {"D", "A + 1", "2", "D * A", nullptr, "B"};
        // The bound 6 is the model size 2 x 3 from A's and B's state counts.
        for (size_t i = 0; i < 6; ++i)
            if (texts[i]) {
                EXPECT_EQ(0, bx_model_set_expression(model, i, parse(texts[i])));
            }
    }

    // Returns the node so that creation and naming fit in one expression.
    bx_node_t named(bx_node_t node, const char* name)
    {
        EXPECT_EQ(0, bx_node_set_name(node, name));
        return node;
    }
    bx_expression_t parse(const char* text)
    {
        // A failed parse is reported together with its text, and the null result is still
        // returned, so the failure shows up at the call that used it.
        bx_expression_t expression = bx_domain_string_to_expression(net.domain, text, nullptr, nullptr);
        EXPECT_NE(nullptr, expression) << text;
        return expression;
    }

    bx::test::test_domain net;
    bx_node_t a, b, c, d, e, f;
    bx_model_t model;
};

// Joins the gtest base with model_net, so each TEST_F builds a fresh network and model.
class Models : public ::testing::Test, public model_net {};

TEST_F(Models, SlotsFollowTheConfigurationIndex)
{
    EXPECT_EQ(6u, bx_model_get_size(model));
    EXPECT_EQ("A B", names_of(bx_model_get_nodes(model)));
    EXPECT_EQ((std::vector<std::string>{"D", "A + 1", "2", "D * A", "", "B"}), slots_of(model));
    EXPECT_EQ(model, bx_node_get_model(c));
    EXPECT_EQ(c, model->owner);
    // The fixture never sets the sample count, so 25 is the value a new model starts with.
    EXPECT_EQ(25u, bx_model_get_number_of_samples_per_interval(model));

    // Configuration (1, 2) is slot 1 x 3 + 2 = 5; the same index as in C's
    // table over (A, B) without C.
    size_t states[] = {1, 2};
    bx_node_t table_nodes[] = {a, b, nullptr};
    // This temporary probability table over the same (A, B) is only used to cross-check the index
    // formula, and it is deleted right after.
    bx_table_t table = _bx_create_table(net.domain, table_nodes, bx_table_kind_probability, bx_table_role_temporary, 0);
    EXPECT_EQ(5, bx_table_get_index_from_configuration(table, states));
    bx_table_delete(table);
    EXPECT_EQ("B", text_of(bx_model_get_expression(model, 5)));

    // No model nodes: one expression for every parent configuration.
    bx_node_t none[] = {nullptr};
    // The product of no state counts is 1, so one slot serves every configuration. The new model
    // also becomes C's model in place of the fixture's.
    bx_model_t single = bx_node_new_model(c, none);
    ASSERT_NE(nullptr, single);
    EXPECT_EQ(1u, bx_model_get_size(single));
    EXPECT_EQ(single, bx_node_get_model(c));
}

TEST_F(Models, RefusedArgumentsChangeNothing)
{
    bx_node_t x = net.continuous();
    bx::test::test_domain influence;  // utility nodes and continuous nodes do not mix
    bx_node_t utility = influence.node(bx_node_category_utility, bx_node_kind_none);
    bx::test::test_domain other;
    bx_node_t stranger = other.discrete(2);
    struct Case {
        const char* name;
        bx_node_t node;
        std::vector<bx_node_t> nodes;
    };
    // Each case must return null with a usage error and leave C's fixture model in place. The
    // stranger belongs to another domain, and E is not a parent of C.
    const Case cases[] = {
        {"NULL node", nullptr, {a}},
        {"continuous chance node", x, {}},
        {"a node of another home", c, {a, stranger}},
        {"a node twice", c, {a, a}},
        {"not a parent", c, {e}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<bx_node_t> list = k.nodes;
        list.push_back(nullptr);
        stale_error_code();
        EXPECT_EQ(nullptr, bx_node_new_model(k.node, list.data()));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(model, c->model) << "the old model stays";
    }
    stale_error_code();
    // A null list pointer is refused, as distinct from an empty list that holds only the
    // terminator.
    EXPECT_EQ(nullptr, bx_node_new_model(c, nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_model(x));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // An output clone copies its master and has no model of its own.
    c->master = a;
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_model(c));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    c->master = nullptr;

    // A continuous parent in the list of a utility node's model.
    bx::test::test_domain cg;
    bx_node_t y = cg.continuous();
    bx_node_t u = cg.node(bx_node_category_function, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(u, y));
    bx_node_t continuous_list[] = {y, nullptr};
    stale_error_code();
    // Y is a parent of U but continuous, so it cannot be a model node for U.
    EXPECT_EQ(nullptr, bx_node_new_model(u, continuous_list));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // Expressions: a node that is not a parent, a label for a utility
    // node, a slot out of range.
    bx_expression_t foreign = parse("E");
    // E is not a parent of C, so the set is refused. The slot keeps "2", no reference is added,
    // and the test deletes the unheld expression itself.
    EXPECT_EQ(bx_error_invalid_expression, bx_model_set_expression(model, 2, foreign));
    EXPECT_EQ(0, foreign->reference_count) << "no hold is taken";
    EXPECT_EQ("2", text_of(bx_model_get_expression(model, 2)));
    bx_expression_delete(foreign);
    bx_node_t parents_of_u[] = {nullptr};
    bx_model_t utility_model = bx_node_new_model(utility, parents_of_u);
    ASSERT_NE(nullptr, utility_model);
    // A label is refused in a utility node's slot, while a numeric expression is accepted in the
    // same slot.
    bx_expression_t label = bx_label_make_expression("high");
    EXPECT_EQ(bx_error_invalid_expression, bx_model_set_expression(utility_model, 0, label));
    bx_expression_delete(label);
    EXPECT_EQ(0, bx_model_set_expression(utility_model, 0, parse("3 * 2")));
    // Index 6 equals the size, which is one past the last slot, so both set and get refuse it.
    EXPECT_EQ(bx_error_usage, bx_model_set_expression(model, 6, nullptr));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_model_get_expression(model, 6));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // Zero samples is refused and the earlier 25 stays. A positive value such as 10 is stored.
    EXPECT_EQ(bx_error_usage, bx_model_set_number_of_samples_per_interval(model, 0));
    EXPECT_EQ(25u, bx_model_get_number_of_samples_per_interval(model));
    EXPECT_EQ(0, bx_model_set_number_of_samples_per_interval(model, 10));
    EXPECT_EQ(10u, bx_model_get_number_of_samples_per_interval(model));

    // With a null model, the size-returning getters give size_t(-1) as their error value, and the
    // pointer getter gives null.
    EXPECT_EQ(size_t(-1), bx_model_get_size(nullptr));
    EXPECT_EQ(size_t(-1), bx_model_get_number_of_samples_per_interval(nullptr));
    EXPECT_EQ(bx_error_usage, bx_model_delete(nullptr));
    EXPECT_EQ(nullptr, bx_model_get_nodes(nullptr));
}

TEST_F(Models, SlotsHoldTheirExpressions)
{
    // Each slot holding the record counts once: two slots give 2. Storing it again in the same
    // slot still gives 2, and clearing slot 0 drops the count to 1.
    bx_expression_t shared = parse("A * 2");
    ASSERT_EQ(0, bx_model_set_expression(model, 0, shared));
    ASSERT_EQ(0, bx_model_set_expression(model, 1, shared));
    EXPECT_EQ(2, shared->reference_count);
    ASSERT_EQ(0, bx_model_set_expression(model, 1, shared)) << "storing it again keeps the count";
    EXPECT_EQ(2, shared->reference_count);
    ASSERT_EQ(0, bx_model_set_expression(model, 0, nullptr));
    EXPECT_EQ(1, shared->reference_count);
    EXPECT_EQ("A * 2", text_of(bx_model_get_expression(model, 1)));
    // Delete returns success on a record that is still held, and slot 1 still prints it
    // afterwards.
    EXPECT_EQ(0, bx_expression_delete(shared)) << "a held expression is left alone";
    EXPECT_EQ("A * 2", text_of(bx_model_get_expression(model, 1)));
}

TEST_F(Models, ANewModelMarksTheTableAndReplacesTheOld)
{
    // A freshly created model starts marked changed. The flag is cleared so that the next set
    // shows its own effect.
    EXPECT_EQ(1, model->changed);
    model->changed = 0;
    ASSERT_EQ(0, bx_model_set_expression(model, 4, parse("1")));
    EXPECT_EQ(1, model->changed) << "every change of a slot touches the model";

    bx_node_t nodes[] = {d, nullptr};
    // Over D alone the size is 2 and both slots start empty. Deleting this model leaves C with no
    // model and no error code set.
    bx_model_t replacement = bx_node_new_model(c, nodes);
    ASSERT_NE(nullptr, replacement);
    EXPECT_EQ(replacement, bx_node_get_model(c));
    EXPECT_EQ(2u, bx_model_get_size(replacement));
    EXPECT_EQ((std::vector<std::string>{"", ""}), slots_of(replacement));
    EXPECT_EQ(0, bx_model_delete(replacement));
    EXPECT_EQ(nullptr, bx_node_get_model(c));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

// Every edit that a model follows, on a fresh fixture each: whether the
// model survives, its nodes, its slots and whether it was marked changed.
TEST_F(Models, ModelsFollowEveryEditOfTheNetwork)
{
    // Each case records whether C still has a model afterwards, that model's node names, its slot
    // texts, and whether the edit set its changed flag.
    struct Case {
        const char* name;
        std::function<void(model_net&)> edit;
        bool model_left;
        const char* nodes;
        std::vector<std::string> slots;
        bool changed;
    };
    // These are the fixture's slot texts, expected when an edit leaves the slots as they were.
    const std::vector<std::string> untouched = {"D", "A + 1", "2", "D * A", "", "B"};
    // Traces: B going from 3 to 4 states gives size 2 x 4 = 8 with every slot cleared. Removing or
    // deleting D clears the slots that name D (0 and 3) and marks the model changed. Removing or
    // deleting A, a model node, takes the model away. Switching renames nodes in place without
    // marking, and deleting the unrelated E changes nothing.
    const std::vector<Case> cases = {
        {"states of a model node", [](model_net& m) { ASSERT_EQ(0, bx_node_set_number_of_states(m.b, 4)); }, true,
         "A B", std::vector<std::string>(8, ""), true},
        {"states of a parent in expressions only",
         [](model_net& m) { ASSERT_EQ(0, bx_node_set_number_of_states(m.d, 3)); }, true, "A B", untouched, true},
        {"states of the owner", [](model_net& m) { ASSERT_EQ(0, bx_node_set_number_of_states(m.c, 3)); }, true, "A B",
         untouched, true},
        {"label of a model node", [](model_net& m) { ASSERT_EQ(0, bx_node_set_state_label(m.a, 0, "low")); }, true,
         "A B", untouched, true},
        {"subtype of a parent", [](model_net& m) { ASSERT_EQ(0, bx_node_set_subtype(m.d, bx_node_subtype_number)); },
         true, "A B", untouched, true},
        {"a model node removed", [](model_net& m) { ASSERT_EQ(0, bx_node_remove_parent(m.c, m.a)); }, false, "", {},
         false},
        {"a parent in expressions removed", [](model_net& m) { ASSERT_EQ(0, bx_node_remove_parent(m.c, m.d)); }, true,
         "A B", {"", "A + 1", "2", "", "", "B"}, true},
        {"a model node switched", [](model_net& m) { ASSERT_EQ(0, bx_node_switch_parent(m.c, m.a, m.e)); }, true,
         "E B", {"D", "E + 1", "2", "D * E", "", "B"}, false},
        {"a parent in expressions switched", [](model_net& m) { ASSERT_EQ(0, bx_node_switch_parent(m.c, m.d, m.f)); },
         true, "A B", {"F", "A + 1", "2", "F * A", "", "B"}, false},
        {"a parent in expressions deleted", [](model_net& m) { ASSERT_EQ(0, bx_node_delete(m.d)); }, true, "A B",
         {"", "A + 1", "2", "", "", "B"}, true},
        {"a model node deleted", [](model_net& m) { ASSERT_EQ(0, bx_node_delete(m.a)); }, false, "", {}, false},
        {"another node deleted", [](model_net& m) { ASSERT_EQ(0, bx_node_delete(m.e)); }, true, "A B", untouched,
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh network per case keeps edits from piling up. Clearing changed leaves only the
        // edit's own effect in the flag.
        model_net m;
        m.model->changed = 0;
        k.edit(m);
        ASSERT_EQ(k.model_left, bx_node_get_model(m.c) != nullptr);
        // Once the model is gone, the remaining checks have nothing to inspect.
        if (!k.model_left) continue;
        EXPECT_EQ(m.model, bx_node_get_model(m.c));
        EXPECT_EQ(k.nodes, names_of(bx_model_get_nodes(m.model)));
        EXPECT_EQ(k.slots, slots_of(m.model));
        EXPECT_EQ(k.changed, m.model->changed != 0);
    }
}

TEST_F(Models, DeletingTheOwnerFreesItsModel)
{
    // An extra hold on slot 5's record ("B") keeps it alive past C's deletion. A count of 1
    // afterwards shows the model dropped its own hold, and the final call releases the test's
    // hold.
    bx_expression_t kept = bx_model_get_expression(model, 5);
    _bx_expr_hold(kept);  // watch one record survive its model
    ASSERT_EQ(0, bx_node_delete(c));
    EXPECT_EQ(1, kept->reference_count) << "the model let its hold go";
    _bx_expr_decrement_ref_count_and_free(kept);
}

// C and G share expression records: the same record in slots of both
// models, and one operand under composites of both. Switching C's parent
// must leave G's expressions naming A.
TEST_F(Models, ChangingOneModelNeverChangesAnother)
{
    bx_node_t g = named(net.discrete(2), "G");
    ASSERT_EQ(0, bx_node_add_parent(g, a));
    bx_node_t none[] = {nullptr};
    bx_model_t other = bx_node_new_model(g, none);
    ASSERT_NE(nullptr, other);

    // "A + 1" ends up in C's slots 0 and 2 and in G's slot 0, and "A * 3" sits under composites in
    // both models. Replacing `other` releases its hold on the shared record.
    bx_expression_t shared = parse("A + 1");
    ASSERT_EQ(0, bx_model_set_expression(model, 0, shared));
    ASSERT_EQ(0, bx_model_set_expression(model, 2, shared));  // twice in C's own model too
    ASSERT_EQ(0, bx_model_set_expression(other, 0, shared));
    bx_expression_t operand = parse("A * 3");
    bx_expression_t two = bx_number_make_expression(2);
    bx_expression_t in_c[] = {operand, two, nullptr};
    bx_expression_t in_g[] = {operand, nullptr};
    ASSERT_EQ(0, bx_model_set_expression(model, 1, bx_make_composite_expression(bx_operator_add, in_c)));
    ASSERT_EQ(0, bx_model_set_expression(model, 3, bx_make_composite_expression(bx_operator_min, in_g)));
    bx_node_t g_nodes[] = {a, nullptr};
    bx_model_t g_model = bx_node_new_model(g, g_nodes);  // replaces `other`, whose holds go
    ASSERT_NE(nullptr, g_model);
    ASSERT_EQ(0, bx_model_set_expression(g_model, 0, shared));
    ASSERT_EQ(0, bx_model_set_expression(g_model, 1, bx_make_composite_expression(bx_operator_max, in_g)));

    // After the switch, C's slots print E and G's still print A. Both records now have a count of
    // 1, the hold from G alone, so C's slots now reference records other than these.
    ASSERT_EQ(0, bx_node_switch_parent(c, a, e));
    EXPECT_EQ((std::vector<std::string>{"E + 1", "E * 3 + 2", "E + 1", "min (E * 3)", "", "B"}), slots_of(model));
    EXPECT_EQ((std::vector<std::string>{"A + 1", "max (A * 3)"}), slots_of(g_model));
    EXPECT_EQ("A", names_of(bx_model_get_nodes(g_model)));
    // The records G holds are G's alone now.
    EXPECT_EQ(1, shared->reference_count);
    EXPECT_EQ(1, operand->reference_count);
}

TEST_F(Models, ASwitchThatCannotCopyChangesNothing)
{
    bx_node_t g = named(net.discrete(2), "G");
    ASSERT_EQ(0, bx_node_add_parent(g, a));
    bx_node_t none[] = {nullptr};
    bx_model_t other = bx_node_new_model(g, none);
    bx_expression_t shared = parse("max (A, 2 * A)");
    ASSERT_EQ(0, bx_model_set_expression(model, 1, shared));
    ASSERT_EQ(0, bx_model_set_expression(other, 0, shared));
    // Allocation is made to fail after n allocations for n = 0, 1, 2, and so on. Every failing run
    // must report no memory and leave C's model nodes, slot 1, C's parent list and E's children
    // unchanged. The first run that succeeds ends the loop.
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_node_switch_parent(c, a, e);
        // Failure injection is switched off before the checks, so the checks themselves can
        // allocate.
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        EXPECT_EQ("A B", names_of(bx_model_get_nodes(model)));
        EXPECT_EQ("max (A, 2 * A)", text_of(bx_model_get_expression(model, 1)));
        EXPECT_TRUE(_bx_node_in_list(a, _bx_node_parents(c)));
        EXPECT_FALSE(_bx_node_in_list(c, _bx_node_children(e)));
    }
    // After the successful switch, C's slot names E while G, which held the same record, still
    // prints A.
    EXPECT_EQ("max (E, 2 * E)", text_of(bx_model_get_expression(model, 1)));
    EXPECT_EQ("max (A, 2 * A)", text_of(bx_model_get_expression(other, 0)));
}

// A copy of the domain has models of its own over its own nodes: editing
// the copy leaves the original's model as it was.
TEST_F(Models, ACopyOfTheDomainHasItsOwnModels)
{
    // Setting 9 samples before the clone checks that the count is carried over to the copy.
    model->changed = 0;
    ASSERT_EQ(0, bx_model_set_number_of_samples_per_interval(model, 9));
    bx::test::domain_ptr copy(bx_domain_clone(net.domain));
    ASSERT_TRUE(copy);
    bx_node_t copy_c = bx_domain_get_node_by_name(copy.get(), "C");
    bx_model_t copy_model = bx_node_get_model(copy_c);
    ASSERT_NE(nullptr, copy_model);
    EXPECT_EQ(copy_c, copy_model->owner);
    EXPECT_EQ(slots_of(model), slots_of(copy_model));
    EXPECT_EQ(9u, bx_model_get_number_of_samples_per_interval(copy_model));
    bx_node_t copy_a = bx_domain_get_node_by_name(copy.get(), "A");
    EXPECT_EQ(copy_a, bx_model_get_nodes(copy_model)[0]);
    // The operand of slot 1's "A + 1" must be the copy's own node A, not the original domain's
    // node.
    EXPECT_EQ(copy_a, bx_expression_get_operands(bx_model_get_expression(copy_model, 1))[0]->value.node);

    ASSERT_EQ(0, bx_node_switch_parent(copy_c, copy_a, bx_domain_get_node_by_name(copy.get(), "E")));
    EXPECT_EQ("E + 1", text_of(bx_model_get_expression(copy_model, 1)));
    EXPECT_EQ("A + 1", text_of(bx_model_get_expression(model, 1)));
    // The original slot still refers to the original node A, and not only in its printed text.
    EXPECT_EQ(a, bx_expression_get_operands(bx_model_get_expression(model, 1))[0]->value.node);
}

TEST_F(Models, ACopyOwnsItsExpressions)
{
    ASSERT_EQ(0, bx_model_set_number_of_samples_per_interval(model, 7));
    model->changed = 0;
    bx_node_t h = named(net.discrete(2), "H");
    // The clone gets H as its owner but is not attached. The test attaches it by hand, after which
    // H reaches it through its model field.
    _bx_model_structure* copy = _bx_model_clone(model, h);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(h, copy->owner);
    EXPECT_EQ(nullptr, h->model) << "the copy is not attached";
    h->model = copy;
    EXPECT_EQ(6u, copy->size);
    EXPECT_EQ(0, copy->changed);
    EXPECT_EQ(7u, copy->samples_per_interval);
    EXPECT_EQ("A B", names_of(copy->nodes));
    EXPECT_EQ(slots_of(model), slots_of(copy));
    // Each non-empty slot of the copy holds a different record from the source, so the copy has
    // its own expressions.
    for (size_t i = 0; i < 6; ++i)
        if (copy->expressions[i]) {
            EXPECT_NE(model->expressions[i], copy->expressions[i]);
        }
    // Replacing A with E in the copy leaves the source's slots unchanged. Deleting the source
    // afterwards still leaves the copy reading "D * E", so the copy does not rely on the source's
    // records.
    ASSERT_EQ(0, _bx_model_replace_node(copy, a, e));
    EXPECT_EQ("D", text_of(model->expressions[0]));
    EXPECT_EQ("A + 1", text_of(model->expressions[1]));
    EXPECT_EQ("E + 1", text_of(copy->expressions[1]));
    ASSERT_EQ(0, bx_model_delete(model));
    EXPECT_EQ("D * E", text_of(copy->expressions[3]));

    // The clone is retried with allocation failing after n allocations. Each failure must return
    // null with a no-memory code. The first clone that succeeds was never attached to C, so it is
    // freed directly.
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        _bx_model_structure* again = _bx_model_clone(copy, c);
        bx::detail::fail_allocation_after(-1);
        if (again) {
            _bx_free_model(again);
            break;
        }
        ASSERT_EQ(bx_error_no_memory, bx_error_code());
    }
}

}  // namespace
