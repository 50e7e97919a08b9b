// tests/variants/objapi_test.cpp: what the object-interface build of the
// engine does differently: the error table without the jni row, and the
// release hooks that destroy the wrapper kept in a record's user-data slot
// when the engine frees the record.
#include <gtest/gtest.h>

#include <vector>

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "model/model.h"
#include "peer.h"
#include "tables/tables.h"

static_assert(BX_OBJECT_INTERFACE, "this test is built from the object-interface build's objects");

namespace {

// A wrapper that notes, when it is destroyed, whether its handle was cleared.
struct destroyed_wrapper {
    int id;
    bool handle_cleared;
};
std::vector<destroyed_wrapper> destroyed;

class probe : public BXAPI::detail::Peer {
public:
    probe(int id, void* handle) : Peer(handle), id_(id) {}
    ~probe() override { destroyed.push_back({id_, handle() == nullptr}); }

private:
    int id_;
};

bool destroyed_once(int id, bool handle_cleared)
{
    int count = 0;
    for (const destroyed_wrapper& wrapper : destroyed)
        if (wrapper.id == id) count += wrapper.handle_cleared == handle_cleared ? 1 : 100;
    return count == 1;
}

TEST(ObjectInterfaceErrorTable, HasErrorAt44)
{
    EXPECT_EQ(44, bx_error_error);
    EXPECT_STREQ("error", bx_error_name(static_cast<bx_error_t>(44)));
    EXPECT_STREQ("no_such_error", bx_error_name(static_cast<bx_error_t>(45)));
    EXPECT_STREQ("No such error.", bx_error_description(static_cast<bx_error_t>(45)));
    EXPECT_STREQ("no_such_error", bx_error_name(static_cast<bx_error_t>(41)));
}

TEST(ObjectInterfaceBuild, FreePathsDestroyTheWrappers)
{
    destroyed.clear();
    bx_domain_t domain = bx_new_domain();
    bx_node_t a = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t b = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t plain = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    a->user_data = new probe(1, a);
    b->user_data = new probe(2, b);

    bx_node_t nodes[] = {b, nullptr};
    bx_table_t table = _bx_create_table(domain, nodes, bx_table_kind_probability, bx_table_role_node, 1);
    table->owner = b;
    b->table = table;
    table->user_data = new probe(3, table);
    bx_node_t no_nodes[] = {nullptr};
    b->model = _bx_new_model(b, no_nodes);
    b->model->user_data = new probe(4, b->model);

    auto* tree = _bx_allocate_zeroed<_bx_jt_structure>();
    tree->domain = domain;
    tree->user_data = new probe(5, tree);
    domain->junction_trees = tree;
    domain->junction_tree_count = 1;
    auto* clique = _bx_allocate_zeroed<_bx_clique_structure>();
    clique->domain = domain;
    clique->user_data = new probe(6, clique);
    domain->cliques = clique;
    domain->clique_count = 1;

    // Uncompilation frees the forest: the clique's and tree's wrappers go.
    ASSERT_EQ(0, bx_domain_uncompile(domain));
    EXPECT_TRUE(destroyed_once(5, false));
    EXPECT_TRUE(destroyed_once(6, false));
    EXPECT_EQ(size_t{2}, destroyed.size());

    // Deleting a node destroys its wrapper (handle cleared first), and its
    // table's and model's.
    ASSERT_EQ(0, bx_node_delete(b));
    EXPECT_TRUE(destroyed_once(2, true));
    EXPECT_TRUE(destroyed_once(3, false));
    EXPECT_TRUE(destroyed_once(4, false));
    EXPECT_EQ(size_t{5}, destroyed.size());

    // Deleting the domain destroys the wrappers of the nodes left; a node
    // without a wrapper calls no hook.
    (void)plain;
    ASSERT_EQ(0, bx_domain_delete(domain));
    EXPECT_TRUE(destroyed_once(1, true));
    EXPECT_EQ(size_t{6}, destroyed.size());
}

// Deleting a class destroys its wrapper after taking the class out of its
// collection; a collection deletes each class only once nothing
// instantiates it, so a container goes before the classes it holds.
TEST(ObjectInterfaceBuild, ClassDeletionDestroysTheClassWrappersInHierarchyOrder)
{
    destroyed.clear();
    bx_class_collection_t collection = bx_new_class_collection();
    bx_class_t part = bx_cc_new_class(collection), middle = bx_cc_new_class(collection);
    bx_class_t outer = bx_cc_new_class(collection), alone = bx_cc_new_class(collection);
    ASSERT_NE(nullptr, bx_class_new_instance(middle, part));
    ASSERT_NE(nullptr, bx_class_new_instance(outer, middle));
    ASSERT_NE(nullptr, bx_class_new_instance(outer, part));
    int id = 10;
    for (bx_class_t class_ : {part, middle, outer, alone}) {
        ASSERT_EQ(0, bx_class_set_user_data(class_, new probe(id, class_)));
        ++id;
    }

    ASSERT_EQ(0, bx_class_delete(alone));
    EXPECT_TRUE(destroyed_once(13, true));
    ASSERT_EQ(0, bx_cc_delete(collection));
    ASSERT_EQ(size_t{4}, destroyed.size());
    EXPECT_EQ(12, destroyed[1].id);  // outer, which nothing instantiates
    EXPECT_EQ(11, destroyed[2].id);
    EXPECT_EQ(10, destroyed[3].id);
    EXPECT_TRUE(destroyed_once(10, true));
}

}  // namespace
