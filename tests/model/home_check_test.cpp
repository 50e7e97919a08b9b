// tests/model/home_check_test.cpp: the checking build stops a program whose
// public call leaves a home (or class collection) breaking an invariant,
// and names what broke; a sound home passes.
#include <gtest/gtest.h>

#include <functional>

#include "model/model.h"
#include "support/test_classes.h"
#include "support/test_domain.h"

namespace {

using bx::test::domain_ptr;

#if defined(BX_CHECK_HOMES) && BX_CHECK_HOMES

// Makes a two-state discrete chance node, through the class when the home belongs to a class
// collection and through the domain otherwise; each call changes the home, so the check runs as it
// returns.
bx_node_t binary(bx_domain_t home)
{
    bx_node_t node =
        home->class_collection
            ? bx_class_new_node(_bx_domain_class(home), bx_node_category_chance, bx_node_kind_discrete)
            : bx_domain_new_node(home, bx_node_category_chance, bx_node_kind_discrete);
    EXPECT_EQ(0, bx_node_set_number_of_states(node, 2));
    return node;
}

// Each row breaks one invariant behind the engine's back and makes a call
// that changes the home: the program stops with the row's words.
TEST(HomeChecks, ACallThatLeavesAnInvariantBrokenStopsTheProgram)
{
    // The threadsafe style makes each death test's child process run the test program again from
    // its start, instead of forking the parent as it is.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The words are a pattern that the stop message on standard error must match; apply breaks one
    // field directly, without going through the engine.
    struct breakage {
        const char* name;
        const char* words;
        std::function<void(bx_domain_t home, bx_node_t a, bx_node_t b, bx_node_t instance)> apply;
    };
    const breakage cases[] = {
        {"the count of lists with holes", "count of lists with holes",
         [](bx_domain_t home, bx_node_t, bx_node_t, bx_node_t) { ++home->link_holes; }},
        {"a link against the ranks", "ranks",
         [](bx_domain_t, bx_node_t a, bx_node_t b, bx_node_t) { b->link_rank = a->link_rank; }},
        {"a mark left after a walk", "mark is not 0",
         [](bx_domain_t, bx_node_t a, bx_node_t, bx_node_t) { a->mark = 1; }},
        {"an input that forgot its place", "does not know its place",
         [](bx_domain_t home, bx_node_t, bx_node_t, bx_node_t) { home->inputs[0]->interface_place = 7; }},
        {"a clone list out of step", "clone",
         [](bx_domain_t, bx_node_t, bx_node_t, bx_node_t instance) {
             // The two clones stand for the outputs a and b in that order; swapping them puts the
             // list out of step with part's outputs.
             std::swap(instance->instance_part.output_clones[0], instance->instance_part.output_clones[1]);
         }},
        {"a class in another slot", "slot in its collection",
         [](bx_domain_t home, bx_node_t, bx_node_t, bx_node_t) { home->class_slot = 5; }},
    };
    for (const breakage& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row builds its own collection: part has one input and the link a to b, with both a
        // and b as outputs, and main holds an instance of part with two clones.
        bx::test::collection_ptr collection = bx::test::new_collection();
        bx_class_t part = bx::test::named_class(collection.get(), "part");
        bx_class_t main_class = bx::test::named_class(collection.get(), "main");
        bx_domain_t home = _bx_class_domain(part);
        bx_node_t input = binary(home);
        ASSERT_EQ(0, bx_node_add_to_inputs(input));
        bx_node_t a = binary(home), b = binary(home);
        ASSERT_EQ(0, bx_node_add_parent(b, a));
        ASSERT_EQ(0, bx_node_add_to_outputs(a));
        ASSERT_EQ(0, bx_node_add_to_outputs(b));
        bx_node_t instance = bx_class_new_instance(main_class, part);
        ASSERT_NE(nullptr, instance);
        // The clone list belongs to the instance, a node of main, so that row's checking call must
        // change main's home; every other row breaks part's home.
        bx_domain_t changed =
            c.name == std::string("a clone list out of step") ? _bx_class_domain(main_class) : home;
        EXPECT_DEATH(
            {
                c.apply(home, a, b, instance);
                (void)binary(changed);  // a new node: the home is checked as the call ends
            },
            c.words);
    }
}

#else

// Builds without the checks still list the test, as skipped.
TEST(HomeChecks, ACallThatLeavesAnInvariantBrokenStopsTheProgram)
{
    GTEST_SKIP() << "this build does not check homes (BX_CHECK_HOMES is off; the sanitizer build of "
                    "scripts/test.sh and Debug builds have it on)";
}

#endif

}  // namespace
