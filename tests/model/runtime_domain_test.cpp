// tests/model/runtime_domain_test.cpp: unfolding classes into runtime
// domains: dotted names and source paths, output clones replaced by their
// outputs, bound inputs replaced by their bound nodes, what is copied, the
// failures that leave nothing behind, source paths that never outlive the
// nodes they name, and random two-level hierarchies checked against the
// flat network by brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "bxapi.h"
#include "expressions/expressions.h"
#include "model/model.h"
#include "support/brute_force.h"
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
using bx::test::domain_ptr;
using bx::test::entries_of;
using bx::test::named_class;
using bx::test::names_of;
using bx::test::new_collection;
using bx::test::runtime_domains_of;
using bx::test::source_homes_of;
using bx::test::numbered;
using bx::test::set_table;
using bx::test::table_values;

constexpr double kTol = bx::test::kBeliefTolerance;

std::vector<std::string> source_names(bx_node_t node)
{
    return names_of(bx_node_get_source(node));
}

// The names of the domain's nodes, newest first.
std::vector<std::string> node_names(bx_domain_t domain)
{
    std::vector<std::string> names;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
        names.push_back(bx_node_get_name(node));
    return names;
}

bx_node_t runtime_node(bx_domain_t domain, const char* name)
{
    bx_node_t node = bx_domain_get_node_by_name(domain, name);
    EXPECT_NE(nullptr, node) << name;
    return node;
}

// An operator applied to the operands, which it holds.
_bx_expr_structure* composite_of(bx_operator_t op, std::vector<bx_expression_t> operands)
{
    operands.push_back(nullptr);
    bx_expression_t composite = bx_make_composite_expression(op, operands.data());
    EXPECT_NE(nullptr, composite);
    return composite;
}

// Gives the owner a model over the nodes with `size` slots, the expression
// held in the given slot.
_bx_model_structure* give_model(bx_node_t owner, bx_node_t* nodes, size_t size, size_t slot,
                                _bx_expr_structure* expression)
{
    _bx_model_structure* model = _bx_new_model(owner, nodes);
    model->size = size;
    model->expressions = _bx_allocate_zeroed<_bx_expr_structure*>(size);
    model->expressions[slot] = expression;
    _bx_expr_hold(expression);
    owner->model = model;
    return model;
}

// A learning table of the owner over the nodes, as learning makes them.
bx_table_t give_learning_table(bx_node_t owner, bx_node_t* nodes, bx_table_kind_t kind)
{
    bx_table_t table = _bx_create_table(owner->home, nodes, kind, bx_table_role_node, 1);
    table->owner = owner;
    (kind == bx_table_kind_experience ? owner->experience_table : owner->fading_table) = table;
    return table;
}

// A class with one instance I1 of a class holding A and B (B a child of A)
// unfolds into I1.A and I1.B with B still a child of A; the outer class's
// own nodes keep their names; names come from default names where none is
// set.
TEST(RuntimeDomain, InstancesUnfoldIntoDottedPaths)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t a = discrete_node(part, 2, "A"), b = discrete_node(part, 3, "B");
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    set_table(a, {0.3, 0.7});
    set_table(b, {0.1, 0.2, 0.7, 0.5, 0.25, 0.25});
    bx_node_t i1 = bx_class_new_instance(outer, part);
    ASSERT_EQ(0, bx_node_set_name(i1, "I1"));
    bx_node_t unnamed_instance = bx_class_new_instance(outer, part);
    bx_node_t own = discrete_node(outer, 2, "Own");

    domain_ptr runtime(bx_class_create_domain(outer));
    ASSERT_NE(nullptr, runtime);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(nullptr, runtime->class_collection);
    EXPECT_EQ(5u, runtime->node_count);
    EXPECT_STREQ("I2", bx_node_get_name(unnamed_instance));  // given on demand

    // The serial order follows the classes' order of creation, depth first.
    EXPECT_EQ((std::vector<std::string>{"Own", "I2.B", "I2.A", "I1.B", "I1.A"}), node_names(runtime.get()));

    bx_node_t ra = runtime_node(runtime.get(), "I1.A"), rb = runtime_node(runtime.get(), "I1.B");
    EXPECT_EQ((std::vector<bx_node_t>{i1, a}), entries_of(bx_node_get_source(ra)));
    EXPECT_EQ((std::vector<bx_node_t>{i1, b}), entries_of(bx_node_get_source(rb)));
    EXPECT_EQ((std::vector<bx_node_t>{own}), entries_of(bx_node_get_source(runtime_node(runtime.get(), "Own"))));
    EXPECT_EQ((std::vector<bx_node_t>{ra}), entries_of(bx_node_get_parents(rb)));
    EXPECT_EQ(3u, bx_node_get_number_of_states(rb));
    EXPECT_EQ(table_values(b), table_values(rb));
    EXPECT_EQ((std::vector<bx_node_t>{ra, rb}), entries_of(bx_table_get_nodes(bx_node_get_table(rb))));

    // The runtime domain is an ordinary domain.
    ASSERT_EQ(0, bx_domain_compile(runtime.get()));
    EXPECT_NEAR(0.3 * 0.1 + 0.7 * 0.5, double(bx_node_get_belief(rb, 0)), kTol);
    EXPECT_EQ(0, bx_node_set_name(rb, "renamed"));

    stale_error_code();
    EXPECT_EQ(nullptr, bx_class_create_domain(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_source(a));  // a class node has no path
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(nullptr, bx_node_get_source(nullptr));
}

// An output clone used as a parent is played by the runtime node of its
// output; a bound input's children move to the bound node and the input
// disappears; an unbound input stays with its own table.
TEST(RuntimeDomain, ClonesAndBindingsAreReplaced)
{
    collection_ptr cc = new_collection();
    bx_class_t m = named_class(cc.get(), "M"), outer = named_class(cc.get(), "Outer");
    bx_node_t n = discrete_node(m, 2, "N"), free_input = discrete_node(m, 2, "F");
    bx_node_t o = discrete_node(m, 2, "O");
    ASSERT_EQ(0, bx_node_add_to_inputs(n));
    ASSERT_EQ(0, bx_node_add_to_inputs(free_input));
    ASSERT_EQ(0, bx_node_add_parent(o, n));
    ASSERT_EQ(0, bx_node_add_parent(o, free_input));
    ASSERT_EQ(0, bx_node_add_to_outputs(o));
    set_table(free_input, {0.25, 0.75});
    bx_node_t z = discrete_node(outer, 2, "Z");
    bx_node_t instance = bx_class_new_instance(outer, m);
    ASSERT_EQ(0, bx_node_set_name(instance, "I"));
    ASSERT_EQ(0, bx_node_set_input(instance, n, z));
    bx_node_t y = discrete_node(outer, 2, "Y");
    ASSERT_EQ(0, bx_node_add_parent(y, bx_node_get_output(instance, o)));

    domain_ptr runtime(bx_class_create_domain(outer));
    ASSERT_NE(nullptr, runtime);
    EXPECT_EQ(nullptr, bx_domain_get_node_by_name(runtime.get(), "I.N"));
    EXPECT_EQ(4u, runtime->node_count);  // Z, I.F, I.O, Y
    bx_node_t rz = runtime_node(runtime.get(), "Z"), rf = runtime_node(runtime.get(), "I.F");
    bx_node_t ro = runtime_node(runtime.get(), "I.O"), ry = runtime_node(runtime.get(), "Y");
    EXPECT_EQ((std::vector<bx_node_t>{ro}), entries_of(bx_node_get_parents(ry)));
    EXPECT_EQ((std::vector<bx_node_t>{rf, rz}), entries_of(bx_node_get_parents(ro)));  // N's place is Z's
    EXPECT_EQ((std::vector<bx_node_t>{rf, rz, ro}), entries_of(bx_table_get_nodes(bx_node_get_table(ro))));
    EXPECT_EQ((std::vector<bx_node_t>{ro}), entries_of(bx_node_get_children(rz)));
    EXPECT_EQ(nullptr, bx_node_get_parents(rf)[0]);
    EXPECT_EQ((std::vector<double>{0.25, 0.75}), table_values(rf));
    EXPECT_EQ((std::vector<std::string>{"I", "F"}), source_names(rf));
}

TEST(RuntimeDomain, CopiesWhatTheNetworkHolds)
{
    collection_ptr cc = new_collection();
    bx_class_t k = named_class(cc.get(), "K");
    ASSERT_EQ(0, bx_class_set_attribute(k, "author", "me"));
    ASSERT_EQ(0, bx_class_set_node_size(k, 40, 30));
    int user = 0;
    ASSERT_EQ(0, bx_class_set_user_data(k, &user));
    bx_node_t x = discrete_node(k, 3, "X"), w = discrete_node(k, 3, "W");
    bx_node_t c = bx_class_new_node(k, bx_node_category_chance, bx_node_kind_continuous);
    ASSERT_NE(nullptr, bx_class_new_node(k, bx_node_category_function, bx_node_kind_none));
    ASSERT_EQ(0, bx_node_set_name(c, "Cont"));
    ASSERT_EQ(0, bx_node_add_parent(c, x));
    ASSERT_EQ(0, bx_node_set_state_label(x, 1, "mid"));
    ASSERT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_interval));
    for (size_t i = 0; i <= 3; ++i) ASSERT_EQ(0, bx_node_set_state_value(x, i, double(i) * 1.5));
    ASSERT_EQ(0, bx_node_set_label(x, "the x"));
    ASSERT_EQ(0, bx_node_set_position(x, 7, -3));
    ASSERT_EQ(0, bx_node_set_attribute(x, "colour", "red"));
    ASSERT_EQ(0, bx_node_set_attribute(x, "shape", "box"));
    ASSERT_EQ(0, bx_node_set_user_data(x, &user));
    ASSERT_EQ(0, bx_node_set_alpha(c, 2.5, 1));
    ASSERT_EQ(0, bx_node_set_gamma(c, 4.0, 2));
    ASSERT_EQ(0, bx_node_set_edge_constraint(x, w, bx_edge_constraint_forward_edge_forbidden));
    // Learning tables of X's child W made as learning makes them.
    ASSERT_EQ(0, bx_node_add_parent(w, x));
    bx_node_t parents[] = {x, nullptr};
    give_learning_table(w, parents, bx_table_kind_experience)->data[2] = 9;
    give_learning_table(w, parents, bx_table_kind_fading)->data[0] = bx_number_t(0.5);
    // A model whose expressions name the parent and a label.
    _bx_expr_structure* leaf = bx_node_make_expression(x);
    _bx_expr_structure* composite = composite_of(bx_operator_add, {leaf, bx_number_make_expression(1.0)});
    _bx_model_structure* model = give_model(w, parents, 3, 1, composite);
    _bx_expr_structure* label = bx_label_make_expression("mid");
    model->expressions[2] = label;
    _bx_expr_hold(label);
    model->changed = 1;
    model->samples_per_interval = 7;

    domain_ptr runtime(bx_class_create_domain(k));
    ASSERT_NE(nullptr, runtime);
    EXPECT_STREQ("me", bx_domain_get_attribute(runtime.get(), "author"));
    int width = 0, height = 0;
    ASSERT_EQ(0, bx_domain_get_node_size(runtime.get(), &width, &height));
    EXPECT_EQ(40, width);
    EXPECT_EQ(30, height);
    EXPECT_EQ(nullptr, bx_domain_get_user_data(runtime.get()));

    bx_node_t rx = runtime_node(runtime.get(), "X"), rw = runtime_node(runtime.get(), "W");
    bx_node_t rc = runtime_node(runtime.get(), "Cont");
    EXPECT_STREQ("mid", bx_node_get_state_label(rx, 1));
    EXPECT_NE(x->discrete.state_labels, rx->discrete.state_labels);
    EXPECT_EQ(bx_node_subtype_interval, bx_node_get_subtype(rx));
    EXPECT_EQ(4.5, bx_node_get_state_value(rx, 3));
    EXPECT_STREQ("the x", bx_node_get_label(rx));
    int px = 0, py = 0;
    ASSERT_EQ(0, bx_node_get_position(rx, &px, &py));
    EXPECT_EQ(std::make_pair(7, -3), std::make_pair(px, py));
    EXPECT_STREQ("shape", bx_attribute_get_key(bx_node_get_first_attribute(rx)));
    EXPECT_STREQ("red", bx_node_get_attribute(rx, "colour"));
    EXPECT_EQ(nullptr, bx_node_get_user_data(rx));
    EXPECT_EQ(2.5, bx_node_get_alpha(rc, 1));
    EXPECT_EQ(4.0, bx_node_get_gamma(rc, 2));
    EXPECT_EQ(bx_node_category_function, bx_node_get_category(runtime_node(runtime.get(), "F4")));
    EXPECT_EQ(bx_edge_constraint_forward_edge_forbidden, bx_node_get_edge_constraint(rx, rw));
    EXPECT_EQ(bx_edge_constraint_backward_edge_forbidden, bx_node_get_edge_constraint(rw, rx));

    ASSERT_NE(nullptr, rw->experience_table);
    EXPECT_EQ((std::vector<bx_node_t>{rx}), entries_of(bx_table_get_nodes(rw->experience_table)));
    EXPECT_EQ(bx_number_t(9), rw->experience_table->data[2]);
    EXPECT_EQ(rw, rw->experience_table->owner);
    ASSERT_NE(nullptr, rw->fading_table);
    EXPECT_EQ(bx_number_t(0.5), rw->fading_table->data[0]);
    EXPECT_EQ(bx_table_kind_fading, rw->fading_table->kind);

    _bx_model_structure* copy = rw->model;
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(rw, copy->owner);
    EXPECT_EQ((std::vector<bx_node_t>{rx}), entries_of(copy->nodes));
    EXPECT_EQ(3u, copy->size);
    EXPECT_EQ(1, copy->changed);
    EXPECT_EQ(7u, copy->samples_per_interval);
    EXPECT_EQ(nullptr, copy->expressions[0]);
    _bx_expr_structure* copied = copy->expressions[1];
    ASSERT_NE(nullptr, copied);
    EXPECT_NE(composite, copied);
    EXPECT_EQ(1, copied->reference_count);
    EXPECT_EQ(bx_operator_add, bx_expression_get_operator(copied));
    EXPECT_EQ(rx, bx_expression_get_node(copied->value.operands[0]));
    EXPECT_EQ(1.0, bx_expression_get_number(copied->value.operands[1]));
    ASSERT_NE(nullptr, copy->expressions[2]);
    EXPECT_STREQ("mid", bx_expression_get_label(copy->expressions[2]));
    EXPECT_NE(label->value.label, copy->expressions[2]->value.label);
    EXPECT_EQ(x, leaf->value.node);  // the class's model is untouched

    // Table ids run 1..n in the class's order of creation, oldest first.
    std::vector<size_t> ids;
    for (bx_table_t t = runtime->tables; t; t = t->next) ids.push_back(t->id);
    ASSERT_EQ(runtime->table_count, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids.size() - i, ids[i]);
}

TEST(RuntimeDomain, FailuresLeaveNoDomainBehind)
{
    collection_ptr cc = new_collection();
    bx_class_t m = named_class(cc.get(), "M"), outer = named_class(cc.get(), "Outer");
    bx_node_t n = discrete_node(m, 2, "N");
    ASSERT_EQ(0, bx_node_add_to_inputs(n));
    bx_node_t o = discrete_node(m, 2, "O");
    ASSERT_EQ(0, bx_node_add_parent(o, n));
    ASSERT_EQ(0, bx_node_add_to_outputs(o));
    bx_node_t instance = bx_class_new_instance(outer, m);
    bx_node_t z = discrete_node(outer, 3, "Z");
    bx_node_t two = discrete_node(outer, 2, "Two");

    auto expect_failure = [&](bx_error_t code) {
        const size_t outer_nodes = _bx_class_domain(outer)->node_count;
        stale_error_code();
        EXPECT_EQ(nullptr, bx_class_create_domain(outer));
        EXPECT_EQ(code, bx_error_code());
        EXPECT_EQ(outer_nodes, _bx_class_domain(outer)->node_count);
        EXPECT_TRUE(runtime_domains_of(_bx_class_domain(outer)).empty());
        EXPECT_TRUE(runtime_domains_of(_bx_class_domain(m)).empty());
    };
    {
        SCOPED_TRACE("three states bound to two");
        ASSERT_EQ(0, bx_node_set_input(instance, n, z));
        expect_failure(bx_error_illegal_binding);
    }
    {
        SCOPED_TRACE("other labels");
        ASSERT_EQ(0, bx_node_set_input(instance, n, two));
        ASSERT_EQ(0, bx_node_set_state_label(two, 0, "yes"));
        expect_failure(bx_error_illegal_binding);
        ASSERT_EQ(0, bx_node_set_state_label(n, 0, "yes"));
        domain_ptr fine(bx_class_create_domain(outer));
        EXPECT_NE(nullptr, fine);
    }
    {
        SCOPED_TRACE("a child that has the bound node as a parent already");
        bx_node_t second = discrete_node(m, 2, "S");
        ASSERT_EQ(0, bx_node_add_to_inputs(second));
        ASSERT_EQ(0, bx_node_add_parent(o, second));
        ASSERT_EQ(0, bx_node_set_input(instance, second, two));
        expect_failure(bx_error_illegal_binding);
        ASSERT_EQ(0, bx_node_unset_input(instance, second));
    }
    {
        SCOPED_TRACE("a binding that closes a cycle");
        ASSERT_EQ(0, bx_node_add_parent(two, bx_node_get_output(instance, o)));
        expect_failure(bx_error_cyclic_network);
        ASSERT_EQ(0, bx_node_remove_parent(two, bx_node_get_output(instance, o)));
    }
    {
        SCOPED_TRACE("decisions inside a class with continuous nodes");
        bx_class_t limid = named_class(cc.get(), "Limid"), cg = named_class(cc.get(), "Cg");
        bx_class_new_node(limid, bx_node_category_decision, bx_node_kind_discrete);
        bx_class_new_node(cg, bx_node_category_chance, bx_node_kind_continuous);
        bx_class_new_instance(cg, limid);
        stale_error_code();
        EXPECT_EQ(nullptr, bx_class_create_domain(cg));
        EXPECT_EQ(bx_error_cg_limids_not_supported, bx_error_code());
        bx_class_t reverse = named_class(cc.get(), "Reverse");
        bx_class_new_instance(reverse, cg);
        bx_class_new_node(reverse, bx_node_category_utility, bx_node_kind_none);
        stale_error_code();
        EXPECT_EQ(nullptr, bx_class_create_domain(reverse));
        EXPECT_EQ(bx_error_cg_limids_not_supported, bx_error_code());
    }
}

// A node made by unfolding names class nodes; when one of them goes, with
// its class or alone, the path goes too, and bx_node_get_source answers
// usage as for any node without a path.
TEST(RuntimeDomain, SourcePathsNeverOutliveTheNodesTheyName)
{
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t a = discrete_node(part, 2, "A"), b = discrete_node(part, 2, "B");
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    bx_node_t instance = bx_class_new_instance(outer, part);
    ASSERT_EQ(0, bx_node_set_name(instance, "I"));
    bx_node_t own = discrete_node(outer, 2, "Own");
    domain_ptr first(bx_class_create_domain(outer)), second(bx_class_create_domain(outer));
    domain_ptr of_part(bx_class_create_domain(part));
    ASSERT_TRUE(first && second && of_part);

    // A node of the class goes: only the paths that name it go.
    ASSERT_EQ(0, bx_node_delete(a));
    for (bx_domain_t runtime : {first.get(), second.get()}) {
        stale_error_code();
        EXPECT_EQ(nullptr, bx_node_get_source(runtime_node(runtime, "I.A")));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ((std::vector<bx_node_t>{instance, b}), entries_of(bx_node_get_source(runtime_node(runtime, "I.B"))));
    }
    EXPECT_EQ(nullptr, bx_node_get_source(runtime_node(of_part.get(), "A")));

    // A runtime domain deleted first leaves the registries.
    second.reset();
    EXPECT_EQ((std::vector<bx_domain_t>{first.get()}), runtime_domains_of(_bx_class_domain(outer)));

    // The instance's class goes: every path that enters it goes.
    ASSERT_EQ(0, bx_node_delete(instance));
    ASSERT_EQ(0, bx_class_delete(part));
    EXPECT_EQ(nullptr, bx_node_get_source(runtime_node(first.get(), "I.B")));
    EXPECT_EQ(nullptr, bx_node_get_source(runtime_node(of_part.get(), "B")));
    EXPECT_EQ((std::vector<bx_node_t>{own}), entries_of(bx_node_get_source(runtime_node(first.get(), "Own"))));
    EXPECT_EQ((std::vector<bx_domain_t>{_bx_class_domain(outer)}), source_homes_of(first.get()));

    // The whole collection goes: no path is left, and the runtime domains
    // stay ordinary domains.
    ASSERT_EQ(0, bx_cc_delete(cc.release()));
    EXPECT_EQ(nullptr, bx_node_get_source(runtime_node(first.get(), "Own")));
    EXPECT_TRUE(source_homes_of(first.get()).empty());
    set_table(runtime_node(first.get(), "Own"), {0.5, 0.5});
    EXPECT_EQ(0, bx_domain_compile(first.get()));

    // The same holds for a plain domain unfolded as a class.
    domain_ptr plain(bx_new_domain());
    bx_node_t p = discrete_node(as_class(plain.get()), 2, "P");
    domain_ptr copy(bx_class_create_domain(as_class(plain.get())));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ((std::vector<bx_node_t>{p}), entries_of(bx_node_get_source(runtime_node(copy.get(), "P"))));
    plain.reset();
    EXPECT_EQ(nullptr, bx_node_get_source(runtime_node(copy.get(), "P")));
}

// Deleting nodes of a class one at a time notes them in its runtime
// domains, whose paths are looked at once, when a path is next read: the
// paths that name a deleted node are gone then, and no other. (Walking
// each runtime domain at each deletion was quadratic.)
TEST(RuntimeDomain, DeletedClassNodesCostTheirRuntimeDomainsOneWalk)
{
    constexpr size_t instance_count = 300, deleted_count = 100;
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t a = discrete_node(part, 2, "A"), b = discrete_node(part, 2, "B");
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    std::vector<bx_node_t> instances;
    for (size_t i = 0; i < instance_count; ++i) {
        instances.push_back(bx_class_new_instance(outer, part));
        ASSERT_EQ(0, bx_node_set_name(instances.back(), ("I" + std::to_string(i)).c_str()));
    }
    domain_ptr runtime(bx_class_create_domain(outer));
    ASSERT_NE(nullptr, runtime);
    ASSERT_EQ(2 * instance_count, runtime->node_count);

    const unsigned long before = bx::detail::deletion_steps();
    for (size_t i = 0; i < deleted_count; ++i) ASSERT_EQ(0, bx_node_delete(instances[i]));
    for (size_t i = 0; i < instance_count; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "I" + std::to_string(i) + ".B";
        stale_error_code();
        bx_node_t* path = bx_node_get_source(runtime_node(runtime.get(), name.c_str()));
        if (i < deleted_count) {
            EXPECT_EQ(nullptr, path);
            EXPECT_EQ(bx_error_usage, bx_error_code());
        } else {
            EXPECT_EQ((std::vector<bx_node_t>{instances[i], b}), entries_of(path));
        }
    }
    EXPECT_LE(bx::detail::deletion_steps() - before, runtime->node_count);
}

// A class nested deep unfolds at a cost that grows with its runtime domain
// (counted in the nodes and tables numbered or moved, and the path entries
// looked at beyond those each path shares with the one before): each node
// is made once, where it stays, and numbered once. Moving each level's part
// up into the next, and numbering it again there, was quadratic in the
// depth. Level k holds an instance I of level k - 1 and a node N, an
// output, whose parent is the clone of the output of level k - 1.
TEST(RuntimeDomain, DeepNestingCostsWhatItsRuntimeDomainHolds)
{
    constexpr size_t depth = 300;
    collection_ptr cc = new_collection();
    std::vector<bx_class_t> levels;
    bx_node_t output = nullptr;
    for (size_t k = 0; k < depth; ++k) {
        bx_class_t level = named_class(cc.get(), numbered("L", k).c_str());
        bx_node_t node = discrete_node(level, 2, "N");
        if (k > 0) {
            bx_node_t instance = bx_class_new_instance(level, levels.back());
            ASSERT_EQ(0, bx_node_set_name(instance, "I"));
            ASSERT_EQ(0, bx_node_add_parent(node, bx_node_get_output(instance, output)));
        }
        ASSERT_EQ(0, bx_node_add_to_outputs(node));
        levels.push_back(level);
        output = node;
    }
    const unsigned long before = bx::detail::unfolding_steps();
    domain_ptr runtime(bx_class_create_domain(levels.back()));
    ASSERT_NE(nullptr, runtime);
    EXPECT_LE(bx::detail::unfolding_steps() - before, 8 * depth);

    // The top level's node was made first and the deepest level's last:
    // the node list holds the deepest first, each the child of the next.
    ASSERT_EQ(depth, runtime->node_count);
    size_t serial = depth;
    std::string prefix;
    for (size_t k = depth - 1; k > 0; --k) prefix += "I.";
    bx_node_t below = nullptr;
    for (bx_node_t node = bx_domain_get_first_node(runtime.get()); node; node = bx_node_get_next(node), --serial) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(serial, node->serial_number);
        EXPECT_EQ(prefix + "N", bx_node_get_name(node));
        EXPECT_EQ(serial, _bx_node_list_length(bx_node_get_source(node)));
        EXPECT_EQ(below ? std::vector<bx_node_t>{below} : std::vector<bx_node_t>{}, entries_of(bx_node_get_parents(node)));
        below = node;
        if (!prefix.empty()) prefix.resize(prefix.size() - 2);
    }
    EXPECT_EQ(0u, serial);
}

// Deleting the classes of a runtime domain costs it what their nodes do:
// each class's nodes are noted in the runtime domain, whose paths are
// looked at once the notes outnumber its nodes (counted in the runtime
// nodes looked at), and each class leaves the registries without a search.
// Walking the runtime domain once per class was quadratic in the classes.
TEST(RuntimeDomain, DeletingManyClassesCostsTheirRuntimeDomainsTheirNodes)
{
    constexpr size_t count = 300;
    collection_ptr cc = new_collection();
    bx_class_t top = named_class(cc.get(), "Top");
    for (size_t i = 0; i < count; ++i) {
        bx_class_t part = named_class(cc.get(), numbered("P", i).c_str());
        bx_node_t a = discrete_node(part, 2, "A"), b = discrete_node(part, 2, "B");
        ASSERT_EQ(0, bx_node_add_parent(b, a));
        ASSERT_NE(nullptr, bx_class_new_instance(top, part));
    }
    domain_ptr runtime(bx_class_create_domain(top));
    ASSERT_NE(nullptr, runtime);
    ASSERT_EQ(2 * count, runtime->node_count);
    EXPECT_EQ(count + 1, source_homes_of(runtime.get()).size());

    const unsigned long before = bx::detail::deletion_steps();
    ASSERT_EQ(0, bx_cc_delete(cc.release()));
    EXPECT_TRUE(source_homes_of(runtime.get()).empty());
    for (bx_node_t node = bx_domain_get_first_node(runtime.get()); node; node = bx_node_get_next(node)) {
        stale_error_code();
        EXPECT_EQ(nullptr, bx_node_get_source(node));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    EXPECT_LE(bx::detail::deletion_steps() - before, 4 * runtime->node_count);
}

// The placeholders of bound inputs leave the runtime domain one by one,
// each with its table, without lowering the ids of the tables made after
// it (lowering them was quadratic in the bound instances).
TEST(RuntimeDomain, BoundInputsLeaveWithoutRenumberingTheOtherTables)
{
    constexpr size_t instance_count = 300;
    collection_ptr cc = new_collection();
    bx_class_t part = named_class(cc.get(), "Part"), outer = named_class(cc.get(), "Outer");
    bx_node_t in = discrete_node(part, 2, "in");
    ASSERT_EQ(0, bx_node_add_to_inputs(in));
    bx_node_t previous = in;
    for (int i = 0; i < 3; ++i) {
        bx_node_t node = discrete_node(part, 2);
        ASSERT_EQ(0, bx_node_add_parent(node, previous));
        previous = node;
    }
    for (bx_node_t node = bx_class_get_first_node(part); node; node = bx_node_get_next(node))
        ASSERT_NE(nullptr, bx_node_get_table(node));
    for (size_t i = 0; i < instance_count; ++i) {
        bx_node_t instance = bx_class_new_instance(outer, part);
        ASSERT_EQ(0, bx_node_set_input(instance, in, discrete_node(outer, 2)));
    }
    const unsigned long ids_before = bx::detail::table_ids_lowered();
    domain_ptr runtime(bx_class_create_domain(outer));
    ASSERT_NE(nullptr, runtime);
    EXPECT_EQ(0u, bx::detail::table_ids_lowered() - ids_before);
    EXPECT_EQ(4 * instance_count, runtime->node_count);
    size_t id = runtime->table_count;
    for (bx_table_t table = runtime->tables; table; table = table->next) EXPECT_EQ(id--, table->id);
    EXPECT_EQ(0u, id);
}

// A hierarchy with bindings, clones, models, constraints and learning
// tables: every failed allocation fails the unfolding with no_memory and
// leaves nothing (the sanitizer run checks the leaks).
TEST(RuntimeDomain, FailedAllocationsLeaveNothing)
{
    collection_ptr cc = new_collection();
    bx_class_t m = named_class(cc.get(), "M"), outer = named_class(cc.get(), "Outer");
    ASSERT_EQ(0, bx_class_set_attribute(outer, "key", "value"));
    bx_node_t n = discrete_node(m, 2, "N"), o = discrete_node(m, 2, "O");
    ASSERT_EQ(0, bx_node_add_to_inputs(n));
    ASSERT_EQ(0, bx_node_add_parent(o, n));
    ASSERT_EQ(0, bx_node_add_to_outputs(o));
    ASSERT_EQ(0, bx_node_set_state_label(o, 1, "on"));
    ASSERT_EQ(0, bx_node_set_attribute(o, "k", "v"));
    ASSERT_EQ(0, bx_node_set_label(o, "out"));
    bx_node_t z = discrete_node(outer, 2, "Z"), y = discrete_node(outer, 2);
    bx_node_t instance = bx_class_new_instance(outer, m);
    ASSERT_EQ(0, bx_node_set_input(instance, n, z));
    ASSERT_EQ(0, bx_node_add_parent(y, bx_node_get_output(instance, o)));
    ASSERT_EQ(0, bx_node_set_edge_constraint(z, y, bx_edge_constraint_edge_required));
    bx_node_t parents[] = {n, nullptr};
    give_learning_table(o, parents, bx_table_kind_experience);
    give_model(o, parents, 2, 0,
               composite_of(bx_operator_add, {bx_node_make_expression(n), bx_number_make_expression(2.0)}));

    long count = 0;
    for (;; ++count) {
        fail_allocation_after(count);
        bx_domain_t runtime = bx_class_create_domain(outer);
        fail_allocation_after(-1);
        if (runtime) {
            EXPECT_EQ(3u, runtime->node_count);
            bx_domain_delete(runtime);
            break;
        }
        SCOPED_TRACE(count);
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        EXPECT_TRUE(runtime_domains_of(_bx_class_domain(outer)).empty());
        EXPECT_TRUE(runtime_domains_of(_bx_class_domain(m)).empty());
        EXPECT_EQ(4u, _bx_class_domain(outer)->node_count);
    }
    EXPECT_GE(count, 40);
}

// ---------------------------------------------------------------------------
// Random two-level hierarchies against the flat network

// A class of the lower level: its nodes in creation order, which are inputs
// and which are outputs.
struct part_class {
    bx_class_t class_;
    std::vector<bx_node_t> nodes;
    std::vector<bool> input;
    std::vector<bx_node_t> outputs;
};

// Fills a node's table with random positive columns summing to 1 (the node
// is the last node of its table, its states vary fastest).
void random_table(bf_random& random, bx_node_t node)
{
    bx_table_t table = bx_node_get_table(node);
    bx_number_t* data = bx_table_get_data(table);
    const size_t states = bx_node_get_number_of_states(node), size = bx_table_get_size(table);
    for (size_t column = 0; column < size; column += states) {
        double sum = 0.0;
        std::vector<double> values(states);
        for (double& v : values) sum += v = 0.05 + random.uniform();
        for (size_t s = 0; s < states; ++s) data[column + s] = bx_number_t(values[s] / sum);
    }
}

size_t random_states(bf_random& random)
{
    return random.below(4) == 0 ? 3 : 2;
}

// The name of a node, or none (a default name is made at unfolding).
std::string maybe_name(bf_random& random, const std::string& name)
{
    return random.below(3) == 0 ? std::string() : name;
}

bx_node_t random_node(bf_random& random, bx_class_t class_, const std::string& name)
{
    std::string chosen = maybe_name(random, name);
    return discrete_node(class_, random_states(random), chosen.empty() ? nullptr : chosen.c_str());
}

// Links a node to up to two random parents among the candidates.
void random_parents(bf_random& random, bx_node_t node, const std::vector<bx_node_t>& candidates)
{
    size_t wanted = std::min(candidates.size(), random.below(3));
    std::vector<bx_node_t> pool = candidates;
    for (size_t k = 0; k < wanted; ++k) {
        size_t pick = random.below(pool.size());
        EXPECT_EQ(0, bx_node_add_parent(node, pool[pick]));
        pool.erase(pool.begin() + pick);
    }
}

part_class random_part(bf_random& random, bx_class_collection_t cc, size_t index)
{
    part_class part{named_class(cc, numbered("Part", index).c_str()), {}, {}, {}};
    const size_t count = 2 + random.below(2);
    for (size_t i = 0; i < count; ++i) {
        bx_node_t node = random_node(random, part.class_, numbered("n", i));
        bool input = i + 1 < count && random.below(10) < (i == 0 ? 7 : 3);
        if (input) {
            EXPECT_EQ(0, bx_node_add_to_inputs(node));
        } else {
            random_parents(random, node, part.nodes);
            if (i + 1 == count || random.below(2) == 0) {
                EXPECT_EQ(0, bx_node_add_to_outputs(node));
                part.outputs.push_back(node);
            }
        }
        part.nodes.push_back(node);
        part.input.push_back(input);
    }
    for (bx_node_t node : part.nodes) random_table(random, node);
    return part;
}

// One random hierarchy: the top class's own nodes before and after its
// instances, the instances with their bindings, and the flat network.
struct hierarchy {
    collection_ptr cc = new_collection();
    bx_class_t top = nullptr;
    std::vector<part_class> parts;
    std::vector<bx_node_t> base, tail, instances;
    std::vector<const part_class*> instance_part;

    bx::test::bf_network flat;
    std::vector<std::string> flat_names;                // the runtime name of each flat node
    std::vector<std::vector<bx_node_t>> flat_sources;   // the expected source path of each flat node
};

void build_hierarchy(bf_random& random, hierarchy& h)
{
    h.top = named_class(h.cc.get(), "Top");
    const size_t part_count = 1 + random.below(3);
    for (size_t i = 0; i < part_count; ++i) h.parts.push_back(random_part(random, h.cc.get(), i));

    const size_t base_count = 1 + random.below(2);
    for (size_t i = 0; i < base_count; ++i) {
        bx_node_t node = random_node(random, h.top, numbered("b", i));
        random_parents(random, node, h.base);
        h.base.push_back(node);
    }
    std::vector<bx_node_t> clones;  // the outputs of the instances made so far, as clones
    const size_t instance_count = 2 + random.below(3);
    for (size_t j = 0; j < instance_count; ++j) {
        const part_class& part = h.parts[random.below(h.parts.size())];
        bx_node_t instance = bx_class_new_instance(h.top, part.class_);
        ASSERT_NE(nullptr, instance);
        std::string name = maybe_name(random, numbered("i", j));
        if (!name.empty()) {
            ASSERT_EQ(0, bx_node_set_name(instance, name.c_str()));
        }
        // Inputs are bound to own nodes or earlier instances' outputs of the
        // same number of states, so that no cycle arises.
        for (size_t i = 0; i < part.nodes.size(); ++i) {
            if (!part.input[i] || random.below(5) == 0) continue;
            std::vector<bx_node_t> candidates;
            for (bx_node_t candidate : h.base) candidates.push_back(candidate);
            for (bx_node_t candidate : clones) candidates.push_back(candidate);
            std::erase_if(candidates, [&](bx_node_t candidate) {
                return bx_node_get_number_of_states(candidate) != bx_node_get_number_of_states(part.nodes[i]);
            });
            if (!candidates.empty()) {
                ASSERT_EQ(0, bx_node_set_input(instance, part.nodes[i], candidates[random.below(candidates.size())]));
            }
        }
        for (bx_node_t output : part.outputs) clones.push_back(bx_node_get_output(instance, output));
        h.instances.push_back(instance);
        h.instance_part.push_back(&part);
    }
    const size_t tail_count = 1 + random.below(2);
    for (size_t i = 0; i < tail_count; ++i) {
        bx_node_t node = random_node(random, h.top, numbered("t", i));
        std::vector<bx_node_t> candidates = h.base;
        candidates.insert(candidates.end(), clones.begin(), clones.end());
        candidates.insert(candidates.end(), h.tail.begin(), h.tail.end());
        random_parents(random, node, candidates);
        h.tail.push_back(node);
    }
    for (bx_node_t node : h.base) random_table(random, node);
    for (bx_node_t node : h.tail) random_table(random, node);
}

// The flat network of the hierarchy, built from the classes by hand: each
// instance contributes a copy of its class's nodes, a bound input is the
// node it is bound to, and a clone is the copy of its output. Call after the
// unfolding has given every class node its name.
void flatten(hierarchy& h)
{
    std::map<bx_node_t, size_t> flat_of;  // nodes of the top class (clones included)
    auto add = [&](bx_node_t node, auto&& index_of, std::string name, std::vector<bx_node_t> source) {
        bx_table_t table = bx_node_get_table(node);
        std::vector<size_t> parents;
        for (bx_node_t* t = bx_table_get_nodes(table); *t; ++t)
            if (*t != node) parents.push_back(index_of(*t));
        h.flat.states.push_back(bx_node_get_number_of_states(node));
        h.flat.parents.push_back(parents);
        h.flat.tables.push_back(table_values(node));
        h.flat_names.push_back(std::move(name));
        h.flat_sources.push_back(std::move(source));
        return h.flat.states.size() - 1;
    };
    auto top_index = [&](bx_node_t node) { return flat_of.at(node); };
    for (bx_node_t node : h.base) flat_of[node] = add(node, top_index, bx_node_get_name(node), {node});
    for (size_t j = 0; j < h.instances.size(); ++j) {
        bx_node_t instance = h.instances[j];
        const part_class& part = *h.instance_part[j];
        std::map<bx_node_t, size_t> inner;
        auto inner_index = [&](bx_node_t node) { return inner.at(node); };
        for (size_t i = 0; i < part.nodes.size(); ++i) {
            bx_node_t node = part.nodes[i];
            bx_node_t bound = part.input[i] ? bx_node_get_input(instance, node) : nullptr;
            if (bound) {
                inner[node] = flat_of.at(bound);
                continue;
            }
            std::string name = std::string(bx_node_get_name(instance)) + "." + bx_node_get_name(node);
            inner[node] = add(node, inner_index, name, {instance, node});
        }
        for (bx_node_t output : part.outputs) flat_of[bx_node_get_output(instance, output)] = inner.at(output);
    }
    for (bx_node_t node : h.tail) flat_of[node] = add(node, top_index, bx_node_get_name(node), {node});
}

size_t joint_size(const bx::test::bf_network& net)
{
    size_t size = 1;
    for (size_t states : net.states) size *= states;
    return size;
}

TEST(RuntimeDomainOracle, RandomHierarchiesMatchTheFlatNetwork)
{
    bf_random random(20240611);
    size_t checked = 0;
    for (int round = 0; checked < 25 && round < 200; ++round) {
        SCOPED_TRACE(round);
        hierarchy h;
        build_hierarchy(random, h);
        if (testing::Test::HasFatalFailure()) return;
        domain_ptr runtime(bx_class_create_domain(h.top));
        ASSERT_NE(nullptr, runtime) << bx_error_name(bx_error_code());
        flatten(h);
        if (joint_size(h.flat) > (size_t(1) << 15)) continue;  // keep the enumeration quick
        ++checked;

        // The same nodes under their dotted names, with the same parents.
        ASSERT_EQ(h.flat.states.size(), runtime->node_count);
        std::vector<bx_node_t> nodes;
        for (size_t f = 0; f < h.flat_names.size(); ++f) {
            bx_node_t node = bx_domain_get_node_by_name(runtime.get(), h.flat_names[f].c_str());
            ASSERT_NE(nullptr, node) << h.flat_names[f];
            EXPECT_EQ(h.flat_sources[f], entries_of(bx_node_get_source(node))) << h.flat_names[f];
            std::set<std::string> expected_parents, parents;
            for (size_t p : h.flat.parents[f]) expected_parents.insert(h.flat_names[p]);
            for (bx_node_t* parent = bx_node_get_parents(node); *parent; ++parent)
                parents.insert(bx_node_get_name(*parent));
            EXPECT_EQ(expected_parents, parents) << h.flat_names[f];
            nodes.push_back(node);
        }

        // The same beliefs, with and without evidence.
        ASSERT_EQ(0, bx_domain_compile(runtime.get())) << bx_error_name(bx_error_code());
        for (int trial = 0; trial < 2; ++trial) {
            bx::test::bf_evidence evidence =
                trial == 0 ? bx::test::bf_evidence(nodes.size()) : bx::test::bf_random_evidence(random, h.flat, 0.3);
            ASSERT_EQ(0, bx_domain_retract_findings(runtime.get()));
            ASSERT_EQ(0, bx::test::bf_enter_evidence(evidence, nodes));
            bx_status_t result = bx_domain_propagate(runtime.get(), bx_equilibrium_sum, bx_evidence_mode_normal);
            if (bx::test::bf_probability_of_evidence(h.flat, evidence) == 0.0) {
                EXPECT_EQ(bx_error_inconsistency_or_underflow, result);
                continue;
            }
            ASSERT_EQ(0, result);
            auto expected = bx::test::bf_posterior_marginals(h.flat, evidence);
            for (size_t f = 0; f < nodes.size(); ++f)
                for (size_t s = 0; s < h.flat.states[f]; ++s)
                    EXPECT_NEAR(expected[f][s], double(bx_node_get_belief(nodes[f], s)), kTol)
                        << h.flat_names[f] << " state " << s;
        }
    }
    EXPECT_EQ(25u, checked);
}

}  // namespace
