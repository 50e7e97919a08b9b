// tests/variants/objapi_test.cpp: what the object-interface build of the
// engine does differently: the error table without the jni row, and the
// release hooks that destroy the object kept in a record's user-data slot,
// clearing its handle first, when the engine frees the record.
#include <gtest/gtest.h>

#include <vector>

#include "bxapicpp.h"
#include "internal.h"
#include "model/model.h"

static_assert(BX_OBJECT_INTERFACE, "this test is built from the object-interface build's objects");

namespace {

// Objects that note, when they are destroyed, whether their handle was
// cleared before (the engine freed the record) or not (the client deleted
// the object).
struct destroyed_object {
    int id;
    bool handle_cleared;
};
std::vector<destroyed_object> destroyed;

class counted_node : public BXAPI::LabelledDCNode {
public:
    counted_node(int id, BXAPI::NetworkModel* home) : LabelledDCNode(home), id_(id) {}
    ~counted_node() override { destroyed.push_back({id_, handle_ == nullptr}); }

private:
    int id_;
};

bool destroyed_once(int id, bool handle_cleared)
{
    int count = 0;
    for (const destroyed_object& object : destroyed)
        if (object.id == id) count += object.handle_cleared == handle_cleared ? 1 : 100;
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

// The hooks clear each slot's object handle before destroying it: the
// object's destructor then leaves the dying record alone (a second free of
// the experience table or model would show under the sanitizers).
TEST(ObjectInterfaceBuild, FreePathsDestroyTheObjectsWithClearedHandles)
{
    destroyed.clear();
    auto* domain = new BXAPI::Domain;
    auto* a = new counted_node(1, domain);
    auto* b = new counted_node(2, domain);
    b->addParent(a);
    BXAPI::Table* table = b->getTable();
    BXAPI::Table* experience = b->getExperienceTable();
    bx_node_t b_record = BXAPI::LinkAccess::handle(b);
    auto* slot = static_cast<BXAPI::TableSlot*>(bx_table_get_user_data(BXAPI::LinkAccess::handle(table)));
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(table, slot->table);
    EXPECT_NE(table, experience);

    domain->compile();
    std::vector<BXAPI::JunctionTree*> trees = domain->getJunctionTrees();
    ASSERT_EQ(size_t{1}, trees.size());
    EXPECT_EQ(trees[0], b->getJunctionTree());
    domain->uncompile();  // destroys the tree and clique objects
    EXPECT_EQ(nullptr, bx_node_get_junction_tree(b_record));
    auto* model = new BXAPI::Model(b, {a});
    EXPECT_EQ(model, BXAPI::IBexil::convertModel(bx_node_get_model(b_record)));

    // The engine frees b: its object, table, experience table and model go.
    ASSERT_EQ(0, bx_node_delete(b_record));
    EXPECT_TRUE(destroyed_once(2, true));
    EXPECT_EQ(size_t{1}, destroyed.size());

    // Deleting an object deletes its node; deleting the domain destroys the
    // objects left.
    auto* c = new counted_node(3, domain);
    delete c;
    EXPECT_TRUE(destroyed_once(3, false));
    EXPECT_EQ(nullptr, domain->getNodeByName("C3"));
    delete domain;
    EXPECT_TRUE(destroyed_once(1, true));
    EXPECT_EQ(size_t{3}, destroyed.size());
}

// Deleting a class destroys its object after taking the class out of its
// collection; a collection deletes each class only once nothing
// instantiates it, so a container goes before the classes it holds.
TEST(ObjectInterfaceBuild, ClassDeletionDestroysTheClassObjectsInHierarchyOrder)
{
    static std::vector<int> classes_destroyed;
    class counted_class : public BXAPI::Class {
    public:
        counted_class(int id, BXAPI::ClassCollection* collection) : Class(collection), id_(id) {}
        ~counted_class() override { classes_destroyed.push_back(id_); }

    private:
        int id_;
    };
    classes_destroyed.clear();
    auto* collection = new BXAPI::ClassCollection;
    auto* part = new counted_class(10, collection);
    auto* middle = new counted_class(11, collection);
    auto* outer = new counted_class(12, collection);
    auto* alone = new counted_class(13, collection);
    new BXAPI::InstanceNode(middle, part);
    new BXAPI::InstanceNode(outer, middle);
    new BXAPI::InstanceNode(outer, part);

    delete alone;
    EXPECT_EQ(std::vector<int>{13}, classes_destroyed);
    delete collection;
    EXPECT_EQ((std::vector<int>{13, 12, 11, 10}), classes_destroyed);
}

}  // namespace
