// tests/model/instances_test.cpp: instance nodes with their output clones
// and input bindings, the acyclic instance hierarchy, class substitution,
// clones that follow their masters' states, labels and values through
// every level, and instance hierarchies deeper than a small call stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bxapi.h"
#include "model/model.h"
#include "support/test_classes.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;
using bx::test::collection_ptr;
using bx::test::discrete_node;
using bx::test::entries_of;
using bx::test::named_class;
using bx::test::new_collection;
using bx::test::numbered;

bx_node_t output_node(bx_class_t class_, size_t states, const char* name)
{
    bx_node_t node = discrete_node(class_, states, name);
    EXPECT_EQ(0, bx_node_add_to_outputs(node));
    return node;
}

bx_node_t input_node(bx_class_t class_, size_t states, const char* name)
{
    bx_node_t node = discrete_node(class_, states, name);
    EXPECT_EQ(0, bx_node_add_to_inputs(node));
    return node;
}

TEST(InstanceHierarchy, CyclesAreRefused)
{
    collection_ptr cc = new_collection();
    bx_class_t p = named_class(cc.get(), "P"), q = named_class(cc.get(), "Q"), r = named_class(cc.get(), "R");
    ASSERT_NE(nullptr, bx_class_new_instance(p, q));
    bx_node_t r_in_q = bx_class_new_instance(q, r);
    ASSERT_NE(nullptr, r_in_q);

    struct Case {
        const char* name;
        bx_class_t home, instantiated;
    } const cases[] = {{"R instantiates P", r, p}, {"P instantiates P", p, p}, {"R instantiates Q", r, q}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t nodes = _bx_class_domain(c.home)->node_count;
        stale_error_code();
        EXPECT_EQ(nullptr, bx_class_new_instance(c.home, c.instantiated));
        EXPECT_EQ(bx_error_cyclic_instance_hierarchy, bx_error_code());
        EXPECT_EQ(nodes, _bx_class_domain(c.home)->node_count);
    }
    for (bx_class_t class_ : {p, q, r}) EXPECT_EQ(0, _bx_class_domain(class_)->class_mark);
    // Substitution keeps the hierarchy acyclic too: Q's instance of R cannot
    // become an instance of P, which contains Q.
    EXPECT_EQ(bx_error_cyclic_instance_hierarchy, bx_node_substitute_class(r_in_q, p));
    EXPECT_EQ(r, bx_node_get_instance_class(r_in_q));
    // P may contain R directly as well.
    EXPECT_NE(nullptr, bx_class_new_instance(p, r));

    collection_ptr other = new_collection();
    stale_error_code();
    EXPECT_EQ(nullptr, bx_class_new_instance(p, named_class(other.get())));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(nullptr, bx_class_new_instance(nullptr, p));
    EXPECT_EQ(nullptr, bx_class_new_instance(p, nullptr));
}

TEST(Instances, ClonesFollowTheOutputOrder)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t x = output_node(part, 2, "X"), y = output_node(part, 3, "Y");
    bx_node_t plain = discrete_node(part, 2, "Z");
    bx_node_t instance = bx_class_new_instance(outer, part);
    ASSERT_NE(nullptr, instance);
    ASSERT_EQ(0, bx_node_set_name(instance, "inst"));

    EXPECT_EQ(bx_node_category_instance, bx_node_get_category(instance));
    EXPECT_EQ(bx_node_kind_none, bx_node_get_kind(instance));
    EXPECT_EQ(part, bx_node_get_instance_class(instance));
    EXPECT_EQ((std::vector<bx_node_t>{instance}), entries_of(bx_class_get_instances(part)));
    bx_node_t* clones = instance->instance_part.output_clones;
    ASSERT_EQ(2u, _bx_node_list_length(clones));
    EXPECT_EQ(clones[1], bx_node_get_output(instance, y));
    EXPECT_EQ(clones[0], bx_node_get_output(instance, x));
    EXPECT_EQ(y, bx_node_get_master(clones[1]));
    EXPECT_EQ(instance, bx_node_get_instance(clones[1]));
    EXPECT_EQ(3u, bx_node_get_number_of_states(clones[1]));
    EXPECT_STREQ("inst_Y", bx_node_get_name(clones[1]));
    EXPECT_EQ(outer, bx_node_get_home_class(clones[1]));

    // Clones are nodes of the home that others may use as parents, but
    // their own states, labels, parents and tables come from the master.
    bx_node_t child = discrete_node(outer, 2);
    EXPECT_EQ(0, bx_node_add_parent(child, clones[1]));
    EXPECT_EQ(bx_error_usage, bx_node_add_parent(clones[1], child));
    EXPECT_EQ(bx_error_usage, bx_node_set_state_label(clones[1], 0, "no"));
    EXPECT_EQ(nullptr, bx_node_get_table(clones[1]));
    EXPECT_EQ(bx_error_usage, bx_node_delete(clones[1]));

    struct Case {
        const char* name;
        bx_node_t result;
    } const refusals[] = {
        {"output of a non-instance", bx_node_get_output(plain, x)},
        {"output that is none", bx_node_get_output(instance, plain)},
        {"output NULL", bx_node_get_output(instance, nullptr)},
        {"master of a plain node", bx_node_get_master(plain)},
        {"instance of a plain node", bx_node_get_instance(plain)},
        {"master of NULL", bx_node_get_master(nullptr)},
        {"class of a plain node", reinterpret_cast<bx_node_t>(bx_node_get_instance_class(plain))},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nullptr, c.result);
    }
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_instance_class(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST(Instances, BindingsGrowToTheInputsOfTheClass)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t a = input_node(part, 2, "a"), b = input_node(part, 2, "b");
    bx_node_t instance = bx_class_new_instance(outer, part);
    bx_node_t actual = discrete_node(outer, 2), other_actual = discrete_node(outer, 5);
    ASSERT_EQ(0, bx_node_set_input(instance, b, actual));
    ASSERT_EQ(2u, instance->instance_part.number_of_bindings);  // the class's inputs at the time

    // An input declared later: the array grows to the class's input count.
    bx_node_t c = input_node(part, 2, "c");
    bx_node_t d = input_node(part, 3, "d");
    EXPECT_EQ(nullptr, bx_node_get_input(instance, c));
    EXPECT_EQ(bx_error_none, bx_error_code());
    ASSERT_EQ(0, bx_node_set_input(instance, c, other_actual));  // states are checked at unfolding
    EXPECT_EQ(4u, instance->instance_part.number_of_bindings);
    EXPECT_EQ(nullptr, bx_node_get_input(instance, a));
    EXPECT_EQ(actual, bx_node_get_input(instance, b));
    EXPECT_EQ(other_actual, bx_node_get_input(instance, c));
    EXPECT_EQ(nullptr, bx_node_get_input(instance, d));

    ASSERT_EQ(0, bx_node_unset_input(instance, c));
    EXPECT_EQ(nullptr, bx_node_get_input(instance, c));
    EXPECT_EQ(0, bx_node_unset_input(instance, a));  // unbound already

    bx_node_t continuous = bx_class_new_node(outer, bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t decision = bx_class_new_node(part, bx_node_category_decision, bx_node_kind_discrete);
    bx_node_t stranger = discrete_node(part, 2);
    bx_node_t plain = discrete_node(outer, 2);
    struct Case {
        const char* name;
        bx_node_t instance, input, node;
    } const cases[] = {
        {"continuous node to a discrete input", instance, a, continuous},
        {"node of another home", instance, a, stranger},
        {"NULL node", instance, a, nullptr},
        {"an input that is none", instance, decision, plain},
        {"NULL input", instance, nullptr, plain},
        {"no instance", plain, a, actual},
        {"NULL instance", nullptr, a, actual},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stale_error_code();
        EXPECT_EQ(bx_error_usage, bx_node_set_input(k.instance, k.input, k.node));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(nullptr, bx_node_get_input(instance, a));
    }
    EXPECT_EQ(bx_error_usage, bx_node_unset_input(plain, a));
    EXPECT_EQ(bx_error_usage, bx_node_unset_input(instance, plain));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_input(instance, plain));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // Deleting a bound node clears its bindings.
    ASSERT_EQ(0, bx_node_delete(actual));
    EXPECT_EQ(nullptr, bx_node_get_input(instance, b));
}

// A binding is kept on both sides, so deleting either side clears exactly
// the other's part, whichever way the binding came and went: set, set to
// another node, unset, copied by cloning the instance, moved by
// substituting the class, shifted by removing an input. (A side that kept a
// binding it lost would be followed after its partner is freed.)
TEST(Instances, DeletingABoundNodeOrAnInstanceClearsTheOtherSide)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t first = input_node(part, 2, "first"), second = input_node(part, 2, "second");
    bx_node_t a = discrete_node(outer, 2, "a"), b = discrete_node(outer, 2, "b");
    bx_node_t c = discrete_node(outer, 2, "c");
    bx_node_t one = bx_class_new_instance(outer, part), two = bx_class_new_instance(outer, part);
    ASSERT_EQ(0, bx_node_set_input(one, first, a));
    ASSERT_EQ(0, bx_node_set_input(one, second, a));
    ASSERT_EQ(0, bx_node_set_input(two, first, a));
    ASSERT_EQ(0, bx_node_set_input(two, first, b));  // a no more
    ASSERT_EQ(0, bx_node_set_input(two, second, c));
    bx_node_t three = bx_node_clone(one);  // binds a twice too
    ASSERT_NE(nullptr, three);
    EXPECT_EQ(a, bx_node_get_input(three, second));
    ASSERT_EQ(0, bx_node_unset_input(three, first));

    // The same interface in another order: the bindings move with the names.
    bx_class_t swapped = named_class(cc.get(), "Swapped");
    input_node(swapped, 2, "second");
    bx_node_t swapped_first = input_node(swapped, 2, "first");
    ASSERT_EQ(0, bx_node_substitute_class(two, swapped));
    EXPECT_EQ(b, bx_node_get_input(two, swapped_first));

    ASSERT_EQ(0, bx_node_delete(one));
    ASSERT_EQ(0, bx_node_delete(a));  // bound by three alone now
    EXPECT_EQ(nullptr, bx_node_get_input(three, second));
    EXPECT_EQ(b, bx_node_get_input(two, swapped_first));

    ASSERT_EQ(0, bx_node_set_input(three, second, c));
    ASSERT_EQ(0, bx_node_remove_from_inputs(first));  // three's binding of second moves down
    EXPECT_EQ(c, bx_node_get_input(three, second));
    ASSERT_EQ(0, bx_node_delete(c));
    EXPECT_EQ(nullptr, bx_node_get_input(three, second));
    EXPECT_EQ(b, bx_node_get_input(two, swapped_first));
    EXPECT_EQ(nullptr, bx_node_get_input(two, bx_class_get_inputs(swapped)[0]));

    ASSERT_EQ(0, bx_node_delete(two));
    ASSERT_EQ(0, bx_node_delete(b));  // two let go of it: nothing is left to clear
}

// Deleting nodes one at a time from a class whose instances bind them
// looks at the bindings of each deleted node, not at the class's other
// nodes (a walk over the class per deleted node was quadratic).
TEST(Instances, DeletingBoundNodesLooksOnlyAtTheirBindings)
{
    constexpr size_t instance_count = 400, deleted_count = 100;
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t in = input_node(part, 2, "in");
    std::vector<bx_node_t> bound, instances;
    for (size_t i = 0; i < instance_count; ++i) {
        bound.push_back(discrete_node(outer, 2));
        instances.push_back(bx_class_new_instance(outer, part));
        ASSERT_EQ(0, bx_node_set_input(instances.back(), in, bound.back()));
    }
    const unsigned long before = bx::detail::deletion_steps();
    for (size_t i = 0; i < deleted_count; ++i) ASSERT_EQ(0, bx_node_delete(bound[i]));
    EXPECT_LE(bx::detail::deletion_steps() - before, deleted_count);
    for (size_t i = 0; i < instance_count; ++i)
        EXPECT_EQ(i < deleted_count ? nullptr : bound[i], bx_node_get_input(instances[i], in)) << i;
}

// Many instances bind both inputs of their class to one node S, and then,
// in a random order, are deleted, rebound, unbound, switched to a class
// with the inputs in the other order, or cloned: each binding leaves S's
// binders at a constant cost, without a search of them (which made
// deleting the instances quadratic). Every binding read afterwards is the
// one made, through input removal, which shifts the slots, and deleting
// the bound nodes clears exactly theirs.
TEST(Instances, BindingsToOneNodeComeAndGoAtAConstantCostEach)
{
    constexpr size_t count = 2000;
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), swapped = named_class(cc.get(), "Swapped");
    bx_class_t outer = named_class(cc.get(), "Outer");
    input_node(part, 2, "a");
    input_node(part, 2, "b");
    input_node(swapped, 2, "b");
    input_node(swapped, 2, "a");
    bx_node_t s = discrete_node(outer, 2, "S"), t = discrete_node(outer, 2, "T");
    auto input = [](bx_node_t instance, const char* name) {
        for (bx_node_t* in = bx_class_get_inputs(bx_node_get_instance_class(instance)); *in; ++in)
            if (std::string(bx_node_get_name(*in)) == name) return *in;
        ADD_FAILURE() << "no input " << name;
        return bx_node_t{};
    };
    struct bound_pair {
        bx_node_t a, b;
    };
    std::map<bx_node_t, bound_pair> expected;
    std::vector<bx_node_t> order;
    for (size_t i = 0; i < count; ++i) {
        bx_node_t instance = bx_class_new_instance(outer, part);
        ASSERT_EQ(0, bx_node_set_input(instance, input(instance, "b"), s));
        ASSERT_EQ(0, bx_node_set_input(instance, input(instance, "a"), s));
        expected[instance] = {s, s};
        order.push_back(instance);
    }
    auto expect_bindings = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& [instance, pair] : expected) {
            bx_class_t class_ = bx_node_get_instance_class(instance);
            for (bx_node_t* in = bx_class_get_inputs(class_); *in; ++in)
                EXPECT_EQ(bx_node_get_name(*in)[0] == 'a' ? pair.a : pair.b,
                          bx_node_get_input(instance, *in));
        }
    };

    std::mt19937 random(23);
    std::shuffle(order.begin(), order.end(), random);
    size_t edits = 0;
    const unsigned long before = bx::detail::binder_entries_touched();
    for (bx_node_t instance : order) {
        bound_pair& pair = expected[instance];
        switch (random() % 6) {
        case 0:
            ASSERT_EQ(0, bx_node_delete(instance));
            expected.erase(instance);
            break;
        case 1:
            ASSERT_EQ(0, bx_node_set_input(instance, input(instance, "a"), t));
            pair.a = t;
            break;
        case 2:
            ASSERT_EQ(0, bx_node_unset_input(instance, input(instance, "b")));
            pair.b = nullptr;
            break;
        case 3:
            ASSERT_EQ(0, bx_node_set_input(instance, input(instance, "b"), t));
            ASSERT_EQ(0, bx_node_set_input(instance, input(instance, "b"), s));  // back again
            ++edits;
            break;
        case 4:
            ASSERT_EQ(0, bx_node_substitute_class(instance, swapped));
            break;
        case 5: {
            bx_node_t copy = bx_node_clone(instance);
            ASSERT_NE(nullptr, copy);
            expected[copy] = pair;
            ASSERT_EQ(0, bx_node_substitute_class(copy, swapped));
            break;
        }
        }
        ++edits;
    }
    EXPECT_LE(bx::detail::binder_entries_touched() - before, 2 * edits);
    expect_bindings("after the edits");

    // Removing Swapped's first input moves its instances' bindings of a
    // down one slot; then every binding of S, then of T, is cleared.
    ASSERT_EQ(0, bx_node_remove_from_inputs(bx_class_get_inputs(swapped)[0]));
    for (auto& [instance, pair] : expected)
        if (bx_node_get_instance_class(instance) == swapped) pair.b = nullptr;
    expect_bindings("after an input removal");
    for (bx_node_t doomed : {s, t}) {
        ASSERT_EQ(0, bx_node_delete(doomed));
        for (auto& [instance, pair] : expected) {
            if (pair.a == doomed) pair.a = nullptr;
            if (pair.b == doomed) pair.b = nullptr;
        }
        expect_bindings("after deleting a bound node");
    }
}

// A binding that cannot get its memory (the instance's slots, the node's
// binders, growing either, or a copy of the instance) changes nothing: the
// bindings read the same, and deleting the bound node clears exactly them.
TEST(Instances, FailedBindingsChangeNothing)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t a = input_node(part, 2, "a");
    bx_node_t s = discrete_node(outer, 2, "S"), t = discrete_node(outer, 2, "T");
    std::vector<bx_node_t> bound;  // S's binders full, with T's binding in between
    for (int i = 0; i < 4; ++i) {
        bound.push_back(bx_class_new_instance(outer, part));
        ASSERT_EQ(0, bx_node_set_input(bound.back(), a, i == 1 ? t : s));
    }
    ASSERT_EQ(0, bx_node_set_input(bound[1], a, s));
    bx_node_t b = input_node(part, 2, "b");  // declared later: the slots grow
    bx_node_t fresh = bx_class_new_instance(outer, part);
    auto expect_unchanged = [&] {
        for (bx_node_t instance : bound) {
            EXPECT_EQ(s, bx_node_get_input(instance, a));
            EXPECT_EQ(nullptr, bx_node_get_input(instance, b));
        }
        EXPECT_EQ(nullptr, bx_node_get_input(fresh, a));
    };
    struct Case {
        const char* name;
        bx_node_t instance, input;
    } const cases[] = {
        {"the first slots", fresh, a},
        {"more slots and full binders", bound[2], b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long n = 0;
        for (;; ++n) {
            fail_allocation_after(n);
            bx_status_t result = bx_node_set_input(c.instance, c.input, s);
            fail_allocation_after(-1);
            if (result == bx_error_none) break;
            EXPECT_EQ(bx_error_no_memory, result);
            expect_unchanged();
        }
        EXPECT_GE(n, 1);
        EXPECT_EQ(s, bx_node_get_input(c.instance, c.input));
        ASSERT_EQ(0, bx_node_unset_input(c.instance, c.input));
    }
    for (long n = 0;; ++n) {
        fail_allocation_after(n);
        bx_node_t copy = bx_node_clone(bound[3]);
        fail_allocation_after(-1);
        if (copy) {
            EXPECT_EQ(s, bx_node_get_input(copy, a));
            break;
        }
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        expect_unchanged();
    }
    ASSERT_EQ(0, bx_node_delete(s));
    for (bx_node_t instance : bound) EXPECT_EQ(nullptr, bx_node_get_input(instance, a));
}

// Deleting every instance of a class in a random order: each leaves its
// place in the class's instance list at a constant cost, without a search
// and without moving the instances after it, and the list read between the
// deletions is in the order made.
TEST(Instances, DeletionsInARandomOrderCostAConstantEach)
{
    constexpr size_t count = 2000;
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    output_node(part, 2, "out");
    std::vector<bx_node_t> made;
    for (size_t i = 0; i < count; ++i) made.push_back(bx_class_new_instance(outer, part));
    unsigned long touched = 0;
    ASSERT_NO_FATAL_FAILURE(bx::test::delete_in_random_order(
        made, 5, [&] { return entries_of(bx_class_get_instances(part)); }, &touched));
    EXPECT_LE(touched, 4 * count);
    EXPECT_EQ(nullptr, bx_class_get_instances(part)[0]);
}

// A class's instance list keeps the instances in the order made and takes
// each new one at a constant cost, as a class file with many instances of
// one class builds it: moving them to another class in that order and
// deleting them newest first cost as little. Deleting a class that holds
// some of the instances leaves the others in order, and the list grows on
// from them.
TEST(Instances, AClassTakesAndGivesBackEachInstanceAtAConstantCost)
{
    constexpr size_t count = 3000;
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), other_part = named_class(cc.get(), "OtherPart");
    bx_class_t outer = named_class(cc.get(), "Outer"), kept = named_class(cc.get(), "Kept");
    output_node(part, 2, "out");
    output_node(other_part, 2, "out");
    std::vector<bx_node_t> made{bx_class_new_instance(kept, part)};

    const unsigned long before = bx::detail::link_list_entries_touched();
    for (size_t i = 0; i < count; ++i) made.push_back(bx_class_new_instance(outer, part));
    EXPECT_LE(bx::detail::link_list_entries_touched() - before, 4 * count);
    ASSERT_EQ(made, entries_of(bx_class_get_instances(part)));

    // The oldest half of Outer's instances move, oldest first.
    const unsigned long moving = bx::detail::link_list_entries_touched();
    for (size_t i = 1; i <= count / 2; ++i) ASSERT_EQ(0, bx_node_substitute_class(made[i], other_part));
    EXPECT_LE(bx::detail::link_list_entries_touched() - moving, 4 * count);
    const std::vector<bx_node_t> moved(made.begin() + 1, made.begin() + 1 + count / 2);
    EXPECT_EQ(moved, entries_of(bx_class_get_instances(other_part)));
    std::vector<bx_node_t> left{made[0]};
    left.insert(left.end(), made.begin() + 1 + count / 2, made.end());
    EXPECT_EQ(left, entries_of(bx_class_get_instances(part)));

    const unsigned long deleting = bx::detail::link_list_entries_touched();
    for (auto instance = moved.rbegin(); instance != moved.rend(); ++instance)
        ASSERT_EQ(0, bx_node_delete(*instance));
    EXPECT_LE(bx::detail::link_list_entries_touched() - deleting, 4 * count);
    EXPECT_EQ(nullptr, bx_class_get_instances(other_part)[0]);

    ASSERT_EQ(0, bx_class_delete(outer));
    const bx_node_t newer = bx_class_new_instance(kept, part);
    EXPECT_EQ((std::vector<bx_node_t>{made[0], newer}), entries_of(bx_class_get_instances(part)));
    EXPECT_EQ(nullptr, bx_class_get_instances(part)[2]);
}

// The fixture of substitution: Outer holds an instance of Old, whose
// outputs X and Y are used by children; Old's inputs a and b are bound.
struct substitution_fixture {
    collection_ptr cc = new_collection();
    bx_class_t old_class = named_class(cc.get(), "Old"), outer = named_class(cc.get(), "Outer");
    bx_node_t old_a = input_node(old_class, 2, "a"), old_b = input_node(old_class, 3, "b");
    bx_node_t old_x = output_node(old_class, 2, "X"), old_y = output_node(old_class, 2, "Y");
    bx_node_t instance = bx_class_new_instance(outer, old_class);
    bx_node_t bound_a = discrete_node(outer, 2, "bound_a"), bound_b = discrete_node(outer, 3, "bound_b");
    bx_node_t clone_x = bx_node_get_output(instance, old_x), clone_y = bx_node_get_output(instance, old_y);
    bx_node_t child = discrete_node(outer, 2, "child");

    substitution_fixture()
    {
        EXPECT_EQ(0, bx_node_set_name(instance, "I1"));
        EXPECT_EQ(0, bx_node_set_input(instance, old_a, bound_a));
        EXPECT_EQ(0, bx_node_set_input(instance, old_b, bound_b));
        EXPECT_EQ(0, bx_node_add_parent(child, clone_y));
        EXPECT_STREQ("I1_X", bx_node_get_name(clone_x));
    }
};

// A class whose outputs are a same-named compatible superset keeps the old
// clones (their identity, children and names), makes clones for the extra
// outputs, and keeps the bindings of same-named inputs.
TEST(Substitution, CompatibleSupersetKeepsClonesAndBindings)
{
    substitution_fixture f;
    bx_class_t wider = named_class(f.cc.get(), "Wider");
    bx_node_t extra = input_node(wider, 4, "extra");
    bx_node_t b = input_node(wider, 3, "b"), a = input_node(wider, 2, "a");
    bx_node_t z = output_node(wider, 5, "Z"), y = output_node(wider, 2, "Y"), x = output_node(wider, 2, "X");

    ASSERT_EQ(0, bx_node_substitute_class(f.instance, wider));
    EXPECT_EQ(wider, bx_node_get_instance_class(f.instance));
    EXPECT_EQ((std::vector<bx_node_t>{f.instance}), entries_of(bx_class_get_instances(wider)));
    EXPECT_EQ(nullptr, bx_class_get_instances(f.old_class)[0]);
    EXPECT_EQ(f.bound_a, bx_node_get_input(f.instance, a));
    EXPECT_EQ(f.bound_b, bx_node_get_input(f.instance, b));
    EXPECT_EQ(nullptr, bx_node_get_input(f.instance, extra));
    EXPECT_EQ(3u, f.instance->instance_part.number_of_bindings);

    EXPECT_EQ(f.clone_x, bx_node_get_output(f.instance, x));
    EXPECT_EQ(f.clone_y, bx_node_get_output(f.instance, y));
    EXPECT_EQ(x, bx_node_get_master(f.clone_x));
    EXPECT_STREQ("I1_X", bx_node_get_name(f.clone_x));
    EXPECT_EQ(f.child, bx_node_get_children(f.clone_y)[0]);
    bx_node_t clone_z = bx_node_get_output(f.instance, z);
    ASSERT_NE(nullptr, clone_z);
    EXPECT_EQ(5u, bx_node_get_number_of_states(clone_z));
    EXPECT_EQ(3u, _bx_node_list_length(f.instance->instance_part.output_clones));

    // The kept clones show the new master's labels.
    ASSERT_EQ(0, bx_node_set_state_label(x, 1, "high"));
    EXPECT_STREQ("high", bx_node_get_state_label(f.clone_x, 1));
    ASSERT_EQ(0, bx_node_set_state_label(f.old_x, 1, "old"));
    EXPECT_STREQ("high", bx_node_get_state_label(f.clone_x, 1));

    EXPECT_EQ(0, bx_node_substitute_class(f.instance, wider));  // the same class: nothing to do
}

TEST(Substitution, MismatchedInterfacesChangeNothing)
{
    substitution_fixture f;
    auto make = [&](const char* name, std::vector<std::pair<const char*, size_t>> inputs,
                    std::vector<std::pair<const char*, size_t>> outputs) {
        bx_class_t class_ = named_class(f.cc.get(), name);
        for (auto [input, states] : inputs) input_node(class_, states, input);
        for (auto [output, states] : outputs) output_node(class_, states, output);
        return class_;
    };
    bx_class_t decision_input = named_class(f.cc.get(), "DecisionInput");
    {
        bx_node_t a = bx_class_new_node(decision_input, bx_node_category_decision, bx_node_kind_discrete);
        ASSERT_EQ(0, bx_node_set_name(a, "a"));
        ASSERT_EQ(0, bx_node_add_to_inputs(a));
        input_node(decision_input, 3, "b");
        output_node(decision_input, 2, "X");
        output_node(decision_input, 2, "Y");
    }
    collection_ptr other = new_collection();
    struct Case {
        const char* name;
        bx_class_t class_;
        bx_status_t expected;
    } const cases[] = {
        {"an output name missing", make("NoY", {{"a", 2}, {"b", 3}}, {{"X", 2}}), bx_error_usage},
        {"an incompatible output", make("WideY", {{"a", 2}, {"b", 3}}, {{"X", 2}, {"Y", 3}}), bx_error_usage},
        {"an input name missing", make("NoB", {{"a", 2}}, {{"X", 2}, {"Y", 2}}), bx_error_usage},
        {"no inputs at all", make("NoInputs", {}, {{"X", 2}, {"Y", 2}}), bx_error_usage},
        {"an input of another category", decision_input, bx_error_usage},
        {"a class of another collection", named_class(other.get(), "Elsewhere"), bx_error_usage},
        {"NULL", nullptr, bx_error_usage},
        {"a class containing the home", nullptr, bx_error_cyclic_instance_hierarchy},
    };
    bx_class_t container = named_class(f.cc.get(), "Container");
    bx_class_new_instance(container, f.outer);
    const size_t nodes = _bx_class_domain(f.outer)->node_count;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bx_class_t target = c.expected == bx_error_cyclic_instance_hierarchy ? container : c.class_;
        stale_error_code();
        EXPECT_EQ(c.expected, bx_node_substitute_class(f.instance, target));
        EXPECT_EQ(c.expected, bx_error_code());
        EXPECT_EQ(f.old_class, bx_node_get_instance_class(f.instance));
        EXPECT_EQ(nodes, _bx_class_domain(f.outer)->node_count);
        EXPECT_EQ(f.bound_b, bx_node_get_input(f.instance, f.old_b));
        EXPECT_EQ(f.clone_y, bx_node_get_output(f.instance, f.old_y));
        EXPECT_EQ(f.old_y, bx_node_get_master(f.clone_y));
    }
    EXPECT_EQ(bx_error_usage, bx_node_substitute_class(f.child, f.old_class));
}

TEST(Substitution, FailedAllocationsChangeNothing)
{
    substitution_fixture f;
    bx_class_t wider = named_class(f.cc.get(), "Wider");
    input_node(wider, 3, "b");
    input_node(wider, 2, "a");
    output_node(wider, 2, "X");
    output_node(wider, 4, "Extra1");
    output_node(wider, 2, "Y");
    output_node(wider, 4, "Extra2");
    const size_t nodes = _bx_class_domain(f.outer)->node_count;
    long n = 0;
    for (;; ++n) {
        fail_allocation_after(n);
        bx_status_t result = bx_node_substitute_class(f.instance, wider);
        fail_allocation_after(-1);
        if (result == bx_error_none) break;
        SCOPED_TRACE(n);
        EXPECT_EQ(bx_error_no_memory, result);
        EXPECT_EQ(f.old_class, bx_node_get_instance_class(f.instance));
        EXPECT_EQ(nodes, _bx_class_domain(f.outer)->node_count);
        EXPECT_EQ(f.clone_y, bx_node_get_output(f.instance, f.old_y));
        EXPECT_EQ(f.old_x, bx_node_get_master(f.clone_x));
    }
    EXPECT_GE(n, 4);  // the instances list, the two arrays, the first new clone
    EXPECT_EQ(nodes + 2, _bx_class_domain(f.outer)->node_count);
}

TEST(Instances, FailedCreationLeavesNothing)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    output_node(part, 2, "X");
    output_node(part, 3, "Y");
    long n = 0;
    for (;; ++n) {
        fail_allocation_after(n);
        bx_node_t instance = bx_class_new_instance(outer, part);
        fail_allocation_after(-1);
        if (instance) break;
        SCOPED_TRACE(n);
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        EXPECT_EQ(0u, _bx_class_domain(outer)->node_count);
        EXPECT_EQ(0u, _bx_node_list_length(_bx_class_instances(_bx_class_domain(part))));
    }
    EXPECT_GE(n, 5);  // the instances list, the node, then per output list and clone
    EXPECT_EQ(3u, _bx_class_domain(outer)->node_count);

    // A continuous output cannot be cloned into a class with decisions.
    bx_class_new_node(part, bx_node_category_chance, bx_node_kind_continuous);
    EXPECT_EQ(0, bx_node_add_to_outputs(bx_class_get_first_node(part)));
    bx_class_t limid = named_class(cc.get(), "Limid");
    bx_class_new_node(limid, bx_node_category_decision, bx_node_kind_discrete);
    stale_error_code();
    EXPECT_EQ(nullptr, bx_class_new_instance(limid, part));
    EXPECT_EQ(bx_error_cg_limids_not_supported, bx_error_code());
    EXPECT_EQ(1u, _bx_class_domain(limid)->node_count);
}

// Outputs of nested classes: the clone of X in Middle is an output of
// Middle, so Outer's instance of Middle holds a clone of that clone.
struct nested_fixture {
    collection_ptr cc = new_collection();
    bx_class_t inner = named_class(cc.get(), "Inner"), middle = named_class(cc.get(), "Middle"),
               outer = named_class(cc.get(), "Outer");
    bx_node_t x = output_node(inner, 2, "X");
    bx_node_t inner_instance = bx_class_new_instance(middle, inner);
    bx_node_t middle_clone = bx_node_get_output(inner_instance, x);
    bx_node_t middle_instances[2] = {bx_class_new_instance(outer, middle), bx_class_new_instance(outer, middle)};
    bx_node_t outer_clones[2] = {};
    bx_node_t children[2] = {};

    nested_fixture()
    {
        EXPECT_EQ(0, bx_node_add_to_outputs(middle_clone));  // clones come into both instances
        for (int i = 0; i < 2; ++i) {
            outer_clones[i] = bx_node_get_output(middle_instances[i], middle_clone);
            children[i] = discrete_node(outer, 2);
            EXPECT_EQ(0, bx_node_add_parent(children[i], outer_clones[i]));
        }
    }
};

TEST(OutputClones, FollowTheirMastersThroughEveryLevel)
{
    nested_fixture f;
    ASSERT_NE(nullptr, f.outer_clones[1]);
    EXPECT_EQ(f.middle_clone, bx_node_get_master(f.outer_clones[1]));

    ASSERT_EQ(0, bx_node_set_state_label(f.x, 0, "low"));
    ASSERT_EQ(0, bx_node_set_subtype(f.x, bx_node_subtype_boolean));
    for (bx_node_t clone : {f.middle_clone, f.outer_clones[0], f.outer_clones[1]}) {
        EXPECT_STREQ("low", bx_node_get_state_label(clone, 0));
        EXPECT_STREQ("true", bx_node_get_state_label(clone, 1));
        EXPECT_EQ(bx_node_subtype_boolean, bx_node_get_subtype(clone));
    }
    ASSERT_EQ(0, bx_node_set_subtype(f.x, bx_node_subtype_interval));
    ASSERT_EQ(0, bx_node_set_state_value(f.x, 1, 2.5));
    EXPECT_EQ(2.5, bx_node_get_state_value(f.outer_clones[1], 1));

    // A new state count reaches the clones of clones and their children's tables.
    ASSERT_EQ(0, bx_node_set_number_of_states(f.x, 4));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(4u, bx_node_get_number_of_states(f.outer_clones[i]));
        EXPECT_EQ(8u, bx_table_get_size(bx_node_get_table(f.children[i])));
    }
    EXPECT_EQ(4u, bx_node_get_number_of_states(f.middle_clone));
}

TEST(OutputClones, DeletingAnOutputOrInstanceTakesTheClonesOfClones)
{
    {
        nested_fixture f;
        const size_t outer_nodes = _bx_class_domain(f.outer)->node_count;
        ASSERT_EQ(0, bx_node_delete(f.inner_instance));
        EXPECT_EQ(nullptr, bx_class_get_outputs(f.middle)[0]);
        EXPECT_EQ(outer_nodes - 2, _bx_class_domain(f.outer)->node_count);
        for (bx_node_t child : f.children) EXPECT_EQ(nullptr, bx_node_get_parents(child)[0]);
    }
    {
        nested_fixture f;
        const size_t middle_nodes = _bx_class_domain(f.middle)->node_count;
        ASSERT_EQ(0, bx_node_delete(f.x));
        EXPECT_EQ(middle_nodes - 1, _bx_class_domain(f.middle)->node_count);
        EXPECT_EQ(nullptr, f.middle_instances[1]->instance_part.output_clones[0]);
        EXPECT_EQ(2u, _bx_class_domain(f.outer)->node_count - 2);  // two instances, two children
    }
}

// Changing an output of a class with many instances, some of them deleted
// (their places left as holes in the class's instance list), walks the
// instances' clones with a constant cost each: the walk finds an
// instance's position in the list from its place there, not by a search
// of the list (which made the walk quadratic).
TEST(OutputClones, TheWalkOverManyInstancesCostsAConstantEach)
{
    constexpr size_t count = 2000;
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t x = output_node(part, 2, "X");
    std::vector<bx_node_t> instances;
    for (size_t i = 0; i < count; ++i) instances.push_back(bx_class_new_instance(outer, part));
    std::vector<bx_node_t> live;
    for (size_t i = 0; i < count; ++i)
        if (i % 3 == 1)
            ASSERT_EQ(0, bx_node_delete(instances[i]));
        else
            live.push_back(instances[i]);
    ASSERT_TRUE(_bx_class_domain(part)->instances.has_holes());

    const unsigned long before = bx::detail::clone_walk_steps();
    ASSERT_EQ(0, bx_node_set_state_label(x, 1, "high"));  // the clones show the new label array
    EXPECT_LE(bx::detail::clone_walk_steps() - before, 4 * count);
    const unsigned long states = bx::detail::clone_walk_steps();
    ASSERT_EQ(0, bx_node_set_number_of_states(x, 3));
    EXPECT_LE(bx::detail::clone_walk_steps() - states, 8 * count);
    for (bx_node_t instance : live) {
        bx_node_t clone = bx_node_get_output(instance, x);
        ASSERT_EQ(3u, bx_node_get_number_of_states(clone));
        ASSERT_STREQ("high", bx_node_get_state_label(clone, 1));
    }
}

// A class with many inputs and outputs: declaring them, making instances,
// the walk over each output's clones, finding the clones, binding the
// inputs, removing an input and an output from the middle and deleting the
// instances look at each list entry a bounded number of times, however
// long the lists are; what they build reads back in order.
TEST(ClassInterface, WorkGrowsWithTheListsNotTheirSquare)
{
    constexpr size_t count = 1000, instance_count = 3, bound = 8 * count * (instance_count + 1);
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    std::vector<bx_node_t> inputs, outputs;
    for (size_t i = 0; i < count; ++i) {
        inputs.push_back(discrete_node(part, 2));
        outputs.push_back(discrete_node(part, 2));
    }
    bx_node_t actual = discrete_node(outer, 2);
    auto work = [] { return bx::detail::interface_entries_touched() + bx::detail::link_list_entries_touched(); };

    unsigned long before = work();
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(0, bx_node_add_to_inputs(inputs[i]));
        ASSERT_EQ(0, bx_node_add_to_outputs(outputs[i]));
        ASSERT_EQ(0, bx_node_add_to_outputs(outputs[i]));  // declared already: nothing changes
    }
    EXPECT_LE(work() - before, bound) << "declaring";
    EXPECT_EQ(inputs, entries_of(bx_class_get_inputs(part)));
    EXPECT_EQ(outputs, entries_of(bx_class_get_outputs(part)));

    before = work();
    std::vector<bx_node_t> instances;
    for (size_t j = 0; j < instance_count; ++j) instances.push_back(bx_class_new_instance(outer, part));
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(0, bx_node_set_number_of_states(outputs[i], 3));
    for (bx_node_t instance : instances)
        for (size_t i = 0; i < count; ++i) {
            bx_node_t clone = bx_node_get_output(instance, outputs[i]);
            ASSERT_EQ(outputs[i], bx_node_get_master(clone));
            ASSERT_EQ(3u, bx_node_get_number_of_states(clone));
            ASSERT_EQ(0, bx_node_set_input(instance, inputs[i], actual));
        }
    EXPECT_LE(work() - before, bound) << "instances, clone walks, clones and bindings";
    EXPECT_EQ(nullptr, bx_node_get_output(instances[0], inputs[0]));  // an input is no output
    EXPECT_EQ(nullptr, bx_node_get_output(instances[0], actual));      // nor is a node of another class

    // The later inputs and outputs move down one place, and their bindings
    // and clones with them; declared again, the two go to the end.
    const size_t middle = count / 2;
    ASSERT_EQ(0, bx_node_remove_from_inputs(inputs[middle]));
    ASSERT_EQ(0, bx_node_remove_from_outputs(outputs[middle]));
    EXPECT_EQ(bx_mark_status, bx_node_remove_from_outputs(outputs[middle]));
    bx_node_t removed_input = inputs[middle], removed_output = outputs[middle];
    inputs.erase(inputs.begin() + middle);
    outputs.erase(outputs.begin() + middle);
    EXPECT_EQ(inputs, entries_of(bx_class_get_inputs(part)));
    EXPECT_EQ(outputs, entries_of(bx_class_get_outputs(part)));
    ASSERT_EQ(0, bx_node_add_to_outputs(removed_output));
    ASSERT_EQ(0, bx_node_add_to_inputs(removed_input));
    inputs.push_back(removed_input);
    outputs.push_back(removed_output);
    EXPECT_EQ(inputs, entries_of(bx_class_get_inputs(part)));
    EXPECT_EQ(outputs, entries_of(bx_class_get_outputs(part)));
    for (bx_node_t instance : instances) {
        std::vector<bx_node_t> clones;
        for (size_t i = 0; i < outputs.size(); ++i) {
            clones.push_back(bx_node_get_output(instance, outputs[i]));
            ASSERT_EQ(outputs[i], bx_node_get_master(clones.back()));
            ASSERT_EQ(i + 1 < inputs.size() ? actual : nullptr, bx_node_get_input(instance, inputs[i]));
        }
        EXPECT_EQ(clones, entries_of(instance->instance_part.output_clones));
    }

    before = work();
    for (bx_node_t instance : instances) ASSERT_EQ(0, bx_node_delete(instance));
    EXPECT_LE(work() - before, bound) << "deleting the instances";
    EXPECT_EQ(1u, _bx_class_domain(outer)->node_count);

    // A new link asks whether its child is an input by the child's place,
    // one look each, not by a search of the inputs; an input takes no
    // parents.
    before = bx::detail::interface_entries_touched();
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(0, bx_node_add_parent(outputs[i], inputs[i]));
    EXPECT_EQ(count, bx::detail::interface_entries_touched() - before) << "linking";
    EXPECT_EQ(bx_mark_status, bx_node_add_parent(inputs[0], outputs[1]));
}

// Runs the work on a thread with a small call stack, where a recursion as
// deep as the instance hierarchy would overflow.
template <class Work>
void run_on_small_stack(Work& work)
{
    pthread_attr_t attributes;
    ASSERT_EQ(0, pthread_attr_init(&attributes));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attributes, 64 * 1024));
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<Work*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attributes, body, &work));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// A hierarchy 4000 classes deep, each holding an instance of the one below
// and passing its output on as an output of its own: edits of the bottom
// output, unfolding and deletion walk it without recursion.
TEST(InstanceHierarchy, DepthIsNotLimitedByTheCallStack)
{
    const size_t depth = 4000;
    auto work = [&] {
        collection_ptr cc = new_collection();
        bx_class_t bottom = named_class(cc.get(), "K0");
        bx_node_t x = output_node(bottom, 2, "X");
        bx_class_t below = bottom;
        bx_node_t output = x;
        std::vector<bx_node_t> clones;
        for (size_t level = 1; level <= depth; ++level) {
            bx_class_t class_ = named_class(cc.get(), numbered("K", level).c_str());
            bx_node_t instance = bx_class_new_instance(class_, below);
            ASSERT_NE(nullptr, instance);
            ASSERT_EQ(0, bx_node_set_name(instance, "I"));
            output = bx_node_get_output(instance, output);
            ASSERT_EQ(0, bx_node_add_to_outputs(output));
            clones.push_back(output);
            below = class_;
        }
        ASSERT_EQ(0, bx_node_set_number_of_states(x, 3));
        ASSERT_EQ(0, bx_node_set_state_label(x, 2, "top"));
        EXPECT_EQ(3u, bx_node_get_number_of_states(clones.back()));
        EXPECT_STREQ("top", bx_node_get_state_label(clones.back(), 2));

        bx::test::domain_ptr runtime(bx_class_create_domain(below));
        ASSERT_NE(nullptr, runtime);
        ASSERT_EQ(1u, runtime->node_count);
        bx_node_t only = bx_domain_get_first_node(runtime.get());
        EXPECT_EQ(depth + 1, _bx_node_list_length(bx_node_get_source(only)));
        std::string expected_name;
        for (size_t level = 0; level < depth; ++level) expected_name += "I.";
        EXPECT_EQ(expected_name + "X", bx_node_get_name(only));
        EXPECT_STREQ("top", bx_node_get_state_label(only, 2));

        ASSERT_EQ(0, bx_node_delete(x));  // every clone up the hierarchy goes with it
        EXPECT_EQ(0u, _bx_node_list_length(_bx_class_domain(below)->outputs));
        EXPECT_EQ(1u, _bx_class_domain(below)->node_count);
        EXPECT_EQ(nullptr, bx_node_get_source(only));  // it named the deleted node
    };
    run_on_small_stack(work);
}

}  // namespace
