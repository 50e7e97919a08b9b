// tests/model/classes_test.cpp: class collections and classes: adding
// domains, members and lookup by name, class names and their defaults,
// deletion in instance-hierarchy order, the refusals of class calls on
// plain domains, inputs and outputs kept in step with the instances, and
// user data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bxapi.h"
#include "model/model.h"
#include "support/test_classes.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;
using bx::test::as_class;
using bx::test::collection_ptr;
using bx::test::discrete_node;
using bx::test::domain_ptr;
using bx::test::entries_of;
using bx::test::named_class;
using bx::test::new_collection;
using bx::test::set_table;

bx_node_t new_node(bx_class_t class_, bx_node_category_t category, bx_node_kind_t kind)
{
    return bx_class_new_node(class_, category, kind);
}

TEST(ClassCollection, AddDomainRefusesWhatCannotBeAClass)
{
    collection_ptr cc = new_collection(), other = new_collection();
    bx_class_t taken = named_class(cc.get(), "Taken");

    domain_ptr dotted(bx_new_domain());
    ASSERT_EQ(0, bx_node_set_name(discrete_node(as_class(dotted.get()), 2), "inst.node"));
    domain_ptr chained(bx_new_domain());
    {
        bx_node_t a = discrete_node(as_class(chained.get()), 2), b = discrete_node(as_class(chained.get()), 2);
        bx_node_t nodes[] = {a, b, nullptr};
        bx_table_t potential =
            _bx_create_table(chained.get(), nodes, bx_table_kind_probability, bx_table_role_node, 1);
        ASSERT_EQ(0, _bx_domain_add_chain_potential(chained.get(), potential, 2));
    }
    bx_class_t elsewhere = named_class(other.get());
    domain_ptr clashing(bx_new_domain());
    ASSERT_EQ(0, bx_class_set_name(as_class(clashing.get()), "Taken"));  // a plain domain may take any name

    struct Case {
        const char* name;
        bx_class_collection_t collection;
        bx_domain_t domain;
        bx_status_t expected;
    } const cases[] = {
        {"NULL collection", nullptr, clashing.get(), bx_error_usage},
        {"NULL domain", cc.get(), nullptr, bx_error_usage},
        {"a dotted node name", cc.get(), dotted.get(), bx_error_usage},
        {"chain-graph blocks", cc.get(), chained.get(), bx_error_usage},
        {"a class of another collection", cc.get(), _bx_class_domain(elsewhere), bx_error_usage},
        {"a class of this collection", cc.get(), _bx_class_domain(taken), bx_error_usage},
        {"a class name a member has", cc.get(), clashing.get(), bx_error_twice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stale_error_code();
        EXPECT_EQ(c.expected, bx_cc_add_domain(c.collection, c.domain));
        EXPECT_EQ(c.expected, bx_error_code());
        EXPECT_EQ((std::vector<bx_class_t>{taken}), entries_of(bx_cc_get_members(cc.get())));
    }
    EXPECT_EQ(nullptr, dotted->class_collection);
    EXPECT_EQ(nullptr, chained->class_collection);
    EXPECT_EQ(nullptr, clashing->class_collection);
    EXPECT_EQ(other.get(), bx_class_get_class_collection(elsewhere));

    // Renamed, the domain joins; it is uncompiled and belongs to the
    // collection from then on.
    ASSERT_EQ(0, bx_class_set_name(as_class(clashing.get()), "Fresh"));
    set_table(discrete_node(as_class(clashing.get()), 2), {0.5, 0.5});
    ASSERT_EQ(0, bx_domain_compile(clashing.get()));
    bx_domain_t joined = clashing.release();
    EXPECT_EQ(0, bx_cc_add_domain(cc.get(), joined));
    EXPECT_EQ(0, bx_domain_is_compiled(joined));
    EXPECT_EQ(cc.get(), bx_class_get_class_collection(as_class(joined)));
    EXPECT_EQ((std::vector<bx_class_t>{taken, as_class(joined)}), entries_of(bx_cc_get_members(cc.get())));
    EXPECT_EQ(as_class(joined), bx_cc_get_class_by_name(cc.get(), "Fresh"));
}

TEST(ClassCollection, MembersLookupAndDeletion)
{
    collection_ptr cc = new_collection();
    bx_class_t* empty = bx_cc_get_members(cc.get());
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(nullptr, empty[0]);
    EXPECT_EQ(0u, cc->count);

    bx_class_t a = named_class(cc.get(), "A"), b = named_class(cc.get(), "B"), c = named_class(cc.get(), "C");
    EXPECT_EQ((std::vector<bx_class_t>{a, b, c}), entries_of(bx_cc_get_members(cc.get())));
    EXPECT_EQ(b, bx_cc_get_class_by_name(cc.get(), "B"));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(nullptr, bx_cc_get_class_by_name(cc.get(), "b"));  // bytes, not case
    EXPECT_EQ(bx_error_none, bx_error_code());

    ASSERT_EQ(0, bx_class_delete(b));
    EXPECT_EQ((std::vector<bx_class_t>{a, c}), entries_of(bx_cc_get_members(cc.get())));
    EXPECT_EQ(2u, cc->count);
    EXPECT_EQ(nullptr, bx_cc_get_class_by_name(cc.get(), "B"));

    struct Case {
        const char* name;
        bool succeeded;
    } const cases[] = {
        {"members of NULL", bx_cc_get_members(nullptr) != nullptr},
        {"class by name of NULL", bx_cc_get_class_by_name(nullptr, "A") != nullptr},
        {"class by NULL name", bx_cc_get_class_by_name(cc.get(), nullptr) != nullptr},
        {"collection of NULL", bx_class_get_class_collection(nullptr) != nullptr},
        {"new class of NULL", bx_cc_new_class(nullptr) != nullptr},
        {"delete NULL collection", bx_cc_delete(nullptr) != bx_error_usage},
        {"delete NULL class", bx_class_delete(nullptr) != bx_error_usage},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_FALSE(k.succeeded);
    }

    domain_ptr plain(bx_new_domain());
    EXPECT_EQ(nullptr, bx_class_get_class_collection(as_class(plain.get())));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

TEST(ClassNames, DefaultsSkipTakenNamesAndRenamingFollowsTheRules)
{
    collection_ptr cc = new_collection();
    bx_class_t first = named_class(cc.get()), second = named_class(cc.get());
    EXPECT_STREQ("C1", bx_class_get_name(first));
    EXPECT_STREQ("C2", bx_class_get_name(second));

    // With C1 taken by a named class, the next unnamed class gets C2 ...
    collection_ptr other = new_collection();
    named_class(other.get(), "C1");
    bx_class_t unnamed = named_class(other.get());
    EXPECT_STREQ("C2", bx_class_get_name(unnamed));
    EXPECT_STREQ("C2", bx_class_get_name(unnamed));  // kept once given

    struct Case {
        const char* name;
        const char* new_name;
        bx_status_t expected;
    } const cases[] = {
        {"its own name", "C1", bx_error_none},
        {"another class's name", "C2", bx_error_twice},
        {"a leading digit", "1st", bx_error_invalid_name},
        {"a dot", "a.b", bx_error_invalid_name},
        {"empty", "", bx_error_invalid_name},
        {"NULL", nullptr, bx_error_usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stale_error_code();
        EXPECT_EQ(c.expected, bx_class_set_name(first, c.new_name));
        EXPECT_EQ(c.expected, bx_error_code());
        EXPECT_STREQ("C1", bx_class_get_name(first));
    }
    EXPECT_EQ(0, bx_class_set_name(first, "Renamed"));
    EXPECT_EQ(first, bx_cc_get_class_by_name(cc.get(), "Renamed"));
    EXPECT_EQ(nullptr, bx_cc_get_class_by_name(cc.get(), "C1"));
    EXPECT_EQ(bx_error_usage, bx_class_set_name(nullptr, "X"));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_class_get_name(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // A plain domain has nobody to clash with.
    domain_ptr plain(bx_new_domain());
    EXPECT_STREQ("C1", bx_class_get_name(as_class(plain.get())));
    EXPECT_EQ(bx_error_invalid_name, bx_class_set_name(as_class(plain.get()), "9"));

    // A failed copy keeps the old name.
    fail_allocation_after(0);
    EXPECT_EQ(bx_error_no_memory, bx_class_set_name(first, "Other"));
    fail_allocation_after(-1);
    EXPECT_STREQ("Renamed", bx_class_get_name(first));
}

// Deleting a collection deletes its classes, always one that no class
// instantiates first, whatever the order of the members.
TEST(ClassDeletion, CollectionsDeleteContainersBeforeTheirParts)
{
    collection_ptr cc = new_collection();
    bx_class_t c = named_class(cc.get(), "C"), b = named_class(cc.get(), "B"), a = named_class(cc.get(), "A");
    discrete_node(c, 2);
    ASSERT_NE(nullptr, bx_class_new_instance(b, c));
    ASSERT_NE(nullptr, bx_class_new_instance(a, b));
    ASSERT_NE(nullptr, bx_class_new_instance(a, c));

    // A class that still has instances cannot go.
    for (bx_class_t instantiated : {b, c}) {
        stale_error_code();
        EXPECT_EQ(bx_error_usage, bx_class_delete(instantiated));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    EXPECT_EQ(3u, cc->count);
    // Nor can a class of a collection go as a plain domain.
    EXPECT_EQ(bx_error_usage, bx_domain_delete(_bx_class_domain(c)));
    EXPECT_EQ(cc.get(), bx_class_get_class_collection(c));

    EXPECT_EQ(0, bx_cc_delete(cc.release()));  // the sanitizer run checks that all is freed
    EXPECT_EQ(bx_error_none, bx_error_code());
}

// An instance deleted from the middle of its class's instances leaves
// nothing that the collection's deletion counts as an instance: every
// class goes, in hierarchy order.
TEST(ClassDeletion, CollectionsGoAfterAnInstanceLeftTheMiddleOfItsClassList)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), whole = named_class(cc.get(), "Whole");
    discrete_node(part, 2);
    bx_node_t instances[3] = {};
    for (bx_node_t& instance : instances) ASSERT_NE(nullptr, instance = bx_class_new_instance(whole, part));
    ASSERT_EQ(0, bx_node_delete(instances[1]));

    EXPECT_EQ(0, bx_cc_delete(cc.release()));  // the sanitizer run checks that all is freed
    EXPECT_EQ(bx_error_none, bx_error_code());
}

// Class calls that need a collection refuse plain domains instead of
// following a NULL collection.
TEST(ClassCalls, PlainDomainsAreRefusedWithUsage)
{
    domain_ptr plain(bx_new_domain()), other(bx_new_domain());
    collection_ptr cc = new_collection();
    bx_class_t class_ = named_class(cc.get(), "K");
    bx_node_t instance = bx_class_new_instance(class_, named_class(cc.get(), "Part"));
    ASSERT_NE(nullptr, instance);

    EXPECT_EQ(bx_error_usage, bx_class_delete(as_class(plain.get())));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_class_new_instance(as_class(plain.get()), as_class(other.get())));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(nullptr, bx_class_new_instance(as_class(plain.get()), class_));
    EXPECT_EQ(nullptr, bx_class_new_instance(class_, as_class(plain.get())));
    EXPECT_EQ(bx_error_usage, bx_node_substitute_class(instance, as_class(plain.get())));
    EXPECT_EQ(0u, plain->node_count);
    EXPECT_EQ(nullptr, plain->class_collection);
}

TEST(ClassInputs, DeclarationRules)
{
    collection_ptr cc = new_collection();
    bx_class_t k = named_class(cc.get(), "K"), part = named_class(cc.get(), "Part");
    bx_node_t free_node = discrete_node(k, 2), child = discrete_node(k, 2), output = discrete_node(k, 2);
    ASSERT_EQ(0, bx_node_add_parent(child, free_node));
    ASSERT_EQ(0, bx_node_add_to_outputs(output));
    bx_node_t utility = new_node(k, bx_node_category_utility, bx_node_kind_none);
    bx_node_t function = new_node(k, bx_node_category_function, bx_node_kind_none);
    bx_node_t part_output = discrete_node(part, 2);
    ASSERT_EQ(0, bx_node_add_to_outputs(part_output));
    bx_node_t instance = bx_class_new_instance(k, part);
    bx_node_t clone = bx_node_get_output(instance, part_output);
    domain_ptr plain(bx_new_domain());
    bx_node_t plain_node = discrete_node(as_class(plain.get()), 2);

    struct Case {
        const char* name;
        bx_node_t node;
        bx_status_t inputs, outputs;
    } const cases[] = {
        {"NULL", nullptr, bx_error_usage, bx_error_usage},
        {"utility node", utility, bx_error_usage, bx_error_usage},
        {"function node", function, bx_error_usage, bx_error_usage},
        {"instance node", instance, bx_error_usage, bx_error_usage},
        {"node of a plain domain", plain_node, bx_error_usage, bx_error_usage},
        {"output clone", clone, bx_error_usage, bx_error_none},  // a clone may be an output
        {"node with a parent", child, bx_error_usage, bx_error_none},
        {"output as input", output, bx_error_usage, bx_error_none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stale_error_code();
        EXPECT_EQ(c.inputs, bx_node_add_to_inputs(c.node));
        EXPECT_EQ(c.inputs, bx_error_code());
        EXPECT_EQ(c.outputs, bx_node_add_to_outputs(c.node));
    }
    EXPECT_EQ(nullptr, _bx_class_domain(k)->inputs);
    EXPECT_EQ(0, bx_node_add_to_inputs(free_node));
    EXPECT_EQ(0, bx_node_add_to_inputs(free_node));  // once only
    EXPECT_EQ((std::vector<bx_node_t>{free_node}), entries_of(bx_class_get_inputs(k)));
    EXPECT_EQ(bx_error_usage, bx_node_add_to_outputs(free_node));  // an input is no output
    EXPECT_EQ(bx_error_usage, bx_node_remove_from_inputs(child));
    EXPECT_EQ(bx_error_usage, bx_node_remove_from_outputs(free_node));
    EXPECT_EQ(bx_error_usage, bx_node_remove_from_inputs(nullptr));
    EXPECT_EQ(bx_error_usage, bx_node_remove_from_outputs(nullptr));

    // Lists are made empty on first request.
    bx_class_t bare = named_class(cc.get());
    for (bx_node_t* list : {bx_class_get_inputs(bare), bx_class_get_outputs(bare), bx_class_get_instances(bare)}) {
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(nullptr, list[0]);
    }
    EXPECT_EQ(nullptr, bx_class_get_inputs(nullptr));
    EXPECT_EQ(nullptr, bx_class_get_outputs(nullptr));
    EXPECT_EQ(nullptr, bx_class_get_instances(nullptr));
}

// Removing the second of three inputs moves every instance's third binding
// into the second slot and clears the third; the arrays keep their length.
TEST(ClassInputs, RemovingAnInputShiftsTheBindingsOfEveryInstance)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t inputs[3];
    for (bx_node_t& input : inputs) {
        input = discrete_node(part, 2);
        ASSERT_EQ(0, bx_node_add_to_inputs(input));
    }
    bx_node_t actual[3];
    for (bx_node_t& node : actual) node = discrete_node(outer, 2);
    bx_node_t first = bx_class_new_instance(outer, part), second = bx_class_new_instance(outer, part);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, bx_node_set_input(first, inputs[i], actual[i]));
        ASSERT_EQ(0, bx_node_set_input(second, inputs[i], actual[2 - i]));
    }
    ASSERT_EQ(0, bx_node_remove_from_inputs(inputs[1]));
    EXPECT_EQ((std::vector<bx_node_t>{inputs[0], inputs[2]}), entries_of(bx_class_get_inputs(part)));
    for (auto [instance, expected] : {std::pair{first, std::vector<bx_node_t>{actual[0], actual[2], nullptr}},
                                      std::pair{second, std::vector<bx_node_t>{actual[2], actual[0], nullptr}}}) {
        const _bx_instance_part& bindings = instance->instance_part;
        ASSERT_EQ(3u, bindings.number_of_bindings);
        EXPECT_EQ(expected, std::vector<bx_node_t>(bindings.input_bindings, bindings.input_bindings + 3));
        EXPECT_EQ(expected[1], bx_node_get_input(instance, inputs[2]));
    }
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_input(first, inputs[1]));  // no longer an input
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

// An output declared in a class with two instances gets a clone in each;
// removing it deletes both.
TEST(ClassOutputs, DeclaringAndRemovingFollowsEveryInstance)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t x = discrete_node(part, 3, "x");
    bx_node_t first = bx_class_new_instance(outer, part), second = bx_class_new_instance(outer, part);
    const size_t nodes_before = _bx_class_domain(outer)->node_count;

    ASSERT_EQ(0, bx_node_add_to_outputs(x));
    ASSERT_EQ(0, bx_node_add_to_outputs(x));  // once only
    EXPECT_EQ((std::vector<bx_node_t>{x}), entries_of(bx_class_get_outputs(part)));
    EXPECT_EQ(nodes_before + 2, _bx_class_domain(outer)->node_count);
    for (bx_node_t instance : {first, second}) {
        bx_node_t clone = bx_node_get_output(instance, x);
        ASSERT_NE(nullptr, clone);
        EXPECT_EQ(x, bx_node_get_master(clone));
        EXPECT_EQ(instance, bx_node_get_instance(clone));
        EXPECT_EQ(3u, bx_node_get_number_of_states(clone));
    }

    ASSERT_EQ(0, bx_node_remove_from_outputs(x));
    EXPECT_EQ(nodes_before, _bx_class_domain(outer)->node_count);
    EXPECT_EQ(nullptr, bx_class_get_outputs(part)[0]);
    EXPECT_EQ(nullptr, first->instance_part.output_clones[0]);
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_output(first, x));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

// A clone that cannot be made undoes the declaration: no output, no clone.
// Each attempt starts afresh, as room left by a failed one would spare the
// allocations of the next.
TEST(ClassOutputs, FailedDeclarationLeavesNothing)
{
    long n = 0;
    for (;; ++n) {
        collection_ptr cc = new_collection();
        bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
        bx_node_t x = discrete_node(part, 2);
        bx_node_t first = bx_class_new_instance(outer, part), second = bx_class_new_instance(outer, part);
        const size_t nodes_before = _bx_class_domain(outer)->node_count;
        fail_allocation_after(n);
        bx_status_t result = bx_node_add_to_outputs(x);
        fail_allocation_after(-1);
        if (result == bx_error_none) {
            EXPECT_EQ(nodes_before + 2, _bx_class_domain(outer)->node_count);
            for (bx_node_t instance : {first, second})
                EXPECT_EQ(x, bx_node_get_master(bx_node_get_output(instance, x)));
            break;
        }
        SCOPED_TRACE(n);
        EXPECT_EQ(bx_error_no_memory, result);
        EXPECT_EQ(std::vector<bx_node_t>{}, entries_of(bx_class_get_outputs(part)));
        EXPECT_EQ(nodes_before, _bx_class_domain(outer)->node_count);
        EXPECT_EQ(nullptr, bx_node_get_output(first, x));
    }
    EXPECT_GE(n, 5);  // the output list, then per instance its clone list and the clone

    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t x = discrete_node(part, 2);
    bx_class_new_instance(outer, part);
    ASSERT_EQ(0, bx_node_add_to_outputs(x));
    // A continuous output cannot have clones in a class with decisions.
    bx_node_t y = bx_class_new_node(part, bx_node_category_chance, bx_node_kind_continuous);
    bx_class_new_node(outer, bx_node_category_decision, bx_node_kind_discrete);
    EXPECT_EQ(bx_error_cg_limids_not_supported, bx_node_add_to_outputs(y));
    EXPECT_EQ((std::vector<bx_node_t>{x}), entries_of(bx_class_get_outputs(part)));
}

TEST(ClassUserData, ClassesAndCollectionsKeepOnePointer)
{
    collection_ptr cc = new_collection();
    bx_class_t class_ = named_class(cc.get());
    int a = 0, b = 0;
    EXPECT_EQ(nullptr, bx_cc_get_user_data(cc.get()));
    EXPECT_EQ(0, bx_cc_set_user_data(cc.get(), &a));
    EXPECT_EQ(0, bx_class_set_user_data(class_, &b));
    EXPECT_EQ(&a, bx_cc_get_user_data(cc.get()));
    EXPECT_EQ(&b, bx_class_get_user_data(class_));
    EXPECT_EQ(&b, bx_domain_get_user_data(_bx_class_domain(class_)));  // one slot
    EXPECT_EQ(bx_error_usage, bx_cc_set_user_data(nullptr, &a));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_cc_get_user_data(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(bx_error_usage, bx_class_set_user_data(nullptr, &a));
    EXPECT_EQ(nullptr, bx_class_get_user_data(nullptr));
}

}  // namespace

// A collection of many classes costs each class a constant (counted in the
// class records that finding a name, growing or closing the member array
// and giving a default name touch): a name index finds a class by its name,
// the member array grows by doubling and a deleted class leaves a gap that
// the next reader closes, and the default names start after the ones known
// to be taken. Each of them was a walk over every class.
TEST(ClassCollection, ManyClassesCostEachClassAConstant)
{
    constexpr size_t count = 400;
    collection_ptr cc = new_collection();
    std::vector<bx_class_t> classes;
    unsigned long before = bx::detail::class_steps();
    for (size_t i = 0; i < count; ++i) classes.push_back(named_class(cc.get(), bx::test::numbered("K", i).c_str()));
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(classes[i], bx_cc_get_class_by_name(cc.get(), bx::test::numbered("K", i).c_str()));
        EXPECT_EQ(bx_error_twice, bx_class_set_name(classes[i], bx::test::numbered("K", (i + 1) % count).c_str()));
    }
    EXPECT_EQ(nullptr, bx_cc_get_class_by_name(cc.get(), "K"));
    EXPECT_LE(bx::detail::class_steps() - before, 8 * count) << "naming and finding the classes";

    // Renamed classes are found by their new names only.
    ASSERT_EQ(0, bx_class_set_name(classes[7], "Seven"));
    EXPECT_EQ(classes[7], bx_cc_get_class_by_name(cc.get(), "Seven"));
    EXPECT_EQ(nullptr, bx_cc_get_class_by_name(cc.get(), "K7"));
    ASSERT_EQ(0, bx_class_set_name(classes[8], "K7"));
    EXPECT_EQ(classes[8], bx_cc_get_class_by_name(cc.get(), "K7"));

    // Unnamed classes take C1, C2, ... in turn; one that gives its default
    // name up makes it free again for the next.
    std::vector<bx_class_t> unnamed;
    for (size_t i = 0; i < count; ++i) unnamed.push_back(named_class(cc.get()));
    before = bx::detail::class_steps();
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(bx::test::numbered("C", i + 1), bx_class_get_name(unnamed[i]));
    EXPECT_LE(bx::detail::class_steps() - before, 8 * count) << "default names";
    ASSERT_EQ(0, bx_class_set_name(unnamed[4], "Five"));
    ASSERT_EQ(0, bx_class_delete(unnamed[2]));
    bx_class_t late = named_class(cc.get()), later = named_class(cc.get()), latest = named_class(cc.get());
    EXPECT_STREQ("C3", bx_class_get_name(late));
    EXPECT_STREQ("C5", bx_class_get_name(later));
    EXPECT_EQ(bx::test::numbered("C", count + 1), bx_class_get_name(latest));

    // Deleting every other class one at a time leaves the others in their
    // order.
    std::vector<bx_class_t> kept;
    before = bx::detail::class_steps();
    for (size_t i = 0; i < count; ++i) {
        if (i % 2) {
            kept.push_back(classes[i]);
            continue;
        }
        ASSERT_EQ(0, bx_class_delete(classes[i]));
        EXPECT_EQ(nullptr, bx_cc_get_class_by_name(cc.get(), bx::test::numbered("K", i).c_str()));
    }
    EXPECT_LE(bx::detail::class_steps() - before, 8 * count) << "deleting classes";
    std::vector<bx_class_t> members = entries_of(bx_cc_get_members(cc.get()));
    ASSERT_EQ(kept.size() + unnamed.size() - 1 + 3, members.size());
    EXPECT_EQ(kept, std::vector<bx_class_t>(members.begin(), members.begin() + std::ptrdiff_t(kept.size())));
    EXPECT_EQ(late, members[members.size() - 3]);
    EXPECT_EQ(latest, members.back());
    EXPECT_EQ(classes[9], bx_cc_get_class_by_name(cc.get(), "K9"));
}

// A collection goes class by class in the order a search from its first
// class for one that nothing instantiates gives, without that search: in a
// chain of classes, each instantiating the one made before it, only the
// last is free at first, and the classes go from the last to the first.
TEST(ClassDeletion, CollectionsGoInCollectionOrderAtAConstantCostPerClass)
{
    constexpr size_t count = 400;
    collection_ptr cc = new_collection();
    std::vector<bx_class_t> chain;
    for (size_t i = 0; i < count; ++i) chain.push_back(named_class(cc.get()));
    for (size_t i = 1; i < count; ++i) ASSERT_NE(nullptr, bx_class_new_instance(chain[i], chain[i - 1]));
    // The cycle test walks up the instance hierarchy as far as it reaches,
    // and clears the marks of those classes alone.
    bx_class_t spare = named_class(cc.get());
    unsigned long before = bx::detail::class_steps();
    for (size_t i = 0; i < count; ++i) ASSERT_NE(nullptr, bx_class_new_instance(spare, chain[0]));
    EXPECT_LE(bx::detail::class_steps() - before, 4 * count) << "cycle tests";
    stale_error_code();
    EXPECT_EQ(nullptr, bx_class_new_instance(chain[0], chain[count - 1]));
    EXPECT_EQ(bx_error_cyclic_instance_hierarchy, bx_error_code());
    for (bx_class_t* member = bx_cc_get_members(cc.get()); *member; ++member)
        EXPECT_EQ(0, _bx_class_domain(*member)->class_mark);

    before = bx::detail::class_steps();
    EXPECT_EQ(0, bx_cc_delete(cc.release()));  // the sanitizer run checks that all is freed
    EXPECT_LE(bx::detail::class_steps() - before, 8 * count) << "deleting the collection";
}
