// tests/variants/jnative_test.cpp: what the Java build of the engine does
// differently: the error table with its jni row, and the free paths that
// clear each Java peer's handle field and release its global reference
// through the environment stored in the domain (a recording stand-in here),
// and close the log file when the domain is deleted.
#include <gtest/gtest.h>

#include <jni.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "model/model.h"
#include "tables/tables.h"

static_assert(BX_JAVA_BUILD, "this test is built from the Java build's engine objects");

namespace {

// What the engine asked of the Java environment.
struct jni_record {
    std::vector<std::pair<jobject, jfieldID>> cleared;  // SetIntField(peer, field, 0)
    std::vector<jobject> released;                      // DeleteGlobalRef
    int nonzero_values = 0;
};
jni_record record;

void JNICALL set_int_field(JNIEnv*, jobject object, jfieldID field, jint value)
{
    record.cleared.emplace_back(object, field);
    if (value != 0) ++record.nonzero_values;
}

void JNICALL delete_global_ref(JNIEnv*, jobject object)
{
    record.released.push_back(object);
}

// Distinct fake handles: the engine only passes them on.
char handles[32];
jobject object(int i) { return reinterpret_cast<jobject>(&handles[i]); }
jfieldID field(int i) { return reinterpret_cast<jfieldID>(&handles[16 + i]); }

class JavaBuild : public testing::Test {
protected:
    JNINativeInterface_ functions{};
    JNIEnv env{};

    void SetUp() override
    {
        record = {};
        functions.SetIntField = set_int_field;
        functions.DeleteGlobalRef = delete_global_ref;
        env.functions = &functions;
    }

    // A domain whose Java block is filled as the backpointer natives fill it.
    bx_domain_t new_java_domain()
    {
        bx_domain_t domain = bx_new_domain();
        domain->java.jni_env = &env;
        for (int i = 0; i < bx_java_field_count; ++i) domain->java.peer_field_ids[i] = field(i);
        return domain;
    }

    bool cleared(jobject peer, jfieldID id) const
    {
        return std::count(record.cleared.begin(), record.cleared.end(), std::make_pair(peer, id)) == 1;
    }
    bool released(jobject reference) const
    {
        return std::count(record.released.begin(), record.released.end(), reference) == 1;
    }
};

TEST(JavaErrorTable, HasTheJniRowAndErrorAt45)
{
    EXPECT_EQ(44, bx_error_jni);
    EXPECT_EQ(45, bx_error_error);
    EXPECT_STREQ("jni", bx_error_name(bx_error_jni));
    EXPECT_STREQ("A JNI function has thrown an exception.", bx_error_description(bx_error_jni));
    EXPECT_STREQ("error", bx_error_name(bx_error_error));
    EXPECT_STREQ("This is an \"impossible\" error.  It should never occur.  It might be caused by an "
                 "error in the Bexil API.",
                 bx_error_description(bx_error_error));
    EXPECT_STREQ("no_such_error", bx_error_name(static_cast<bx_error_t>(46)));
    EXPECT_STREQ("no_such_error", bx_error_name(static_cast<bx_error_t>(43)));
    EXPECT_STREQ("No such error.", bx_error_description(static_cast<bx_error_t>(-1)));
    EXPECT_STREQ("illegal_binding", bx_error_name(bx_error_illegal_binding));
}

TEST_F(JavaBuild, NodeDeletionReleasesTheNodesPeer)
{
    bx_domain_t domain = new_java_domain();
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    node->backpointer = object(1);
    ASSERT_EQ(0, bx_node_delete(node));
    EXPECT_TRUE(cleared(object(1), field(bx_java_field_node_peer)));
    EXPECT_TRUE(released(object(1)));
    EXPECT_EQ(size_t{1}, record.cleared.size());
    EXPECT_EQ(0, record.nonzero_values);
    EXPECT_EQ(0, bx_domain_delete(domain));
}

// The log file's stream records its closing.
bool log_closed = false;
ssize_t discard(void*, const char*, size_t size) { return static_cast<ssize_t>(size); }
int note_close(void*)
{
    log_closed = true;
    return 0;
}

TEST_F(JavaBuild, DomainDeletionReleasesEveryPeerAndClosesTheLog)
{
    bx_domain_t domain = new_java_domain();
    bx_node_t a = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t u = bx_domain_new_node(domain, bx_node_category_utility, bx_node_kind_none);
    a->backpointer = object(1);
    u->backpointer = object(2);

    bx_node_t nodes[] = {a, nullptr};
    bx_table_t table = _bx_create_table(domain, nodes, bx_table_kind_probability, bx_table_role_node, 1);
    table->owner = a;
    a->table = table;
    table->backpointer = object(3);

    bx_node_t model_nodes[] = {nullptr};
    u->model = _bx_new_model(u, model_nodes);
    ASSERT_NE(nullptr, u->model);
    u->model->backpointer = object(4);

    auto* tree = _bx_allocate_zeroed<_bx_jt_structure>();
    tree->domain = domain;
    tree->backpointer = object(5);
    domain->junction_trees = tree;
    domain->junction_tree_count = 1;
    auto* clique = _bx_allocate_zeroed<_bx_clique_structure>();
    clique->domain = domain;
    clique->backpointer = object(6);
    domain->cliques = clique;
    domain->clique_count = 1;

    domain->java.backpointer = object(7);
    for (int i = 0; i < bx_java_class_count; ++i) domain->java.peer_classes[i] = object(8 + i);

    log_closed = false;
    domain->log_file = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, discard, nullptr, note_close});
    ASSERT_NE(nullptr, domain->log_file);

    EXPECT_EQ(0, bx_domain_delete(domain));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_TRUE(cleared(object(1), field(bx_java_field_node_peer)));
    EXPECT_TRUE(cleared(object(2), field(bx_java_field_node_peer)));
    EXPECT_TRUE(cleared(object(3), field(bx_java_field_table_peer)));
    EXPECT_TRUE(cleared(object(4), field(bx_java_field_model_model_peer)));
    EXPECT_TRUE(cleared(object(5), field(bx_java_field_jt_peer)));
    EXPECT_TRUE(cleared(object(6), field(bx_java_field_clique_peer)));
    EXPECT_TRUE(cleared(object(7), field(bx_java_field_domain_model_peer)));
    EXPECT_EQ(size_t{7}, record.cleared.size());
    EXPECT_EQ(0, record.nonzero_values);
    for (int i = 1; i < 8 + bx_java_class_count; ++i) EXPECT_TRUE(released(object(i))) << i;
    EXPECT_EQ(size_t{7 + bx_java_class_count}, record.released.size());
    EXPECT_TRUE(log_closed);
}

// D1 -> X -> D2, U(D2): the Java build lists all decisions in temporal
// order, the reverse of the order in which policy updating visits them, and
// keeps the list until the domain is uncompiled.
TEST(JavaDecisionOrder, ListsDecisionsInTemporalOrder)
{
    EXPECT_EQ(nullptr, _bx_domain_get_decision_order(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    bx_domain_t domain = bx_new_domain();
    EXPECT_EQ(nullptr, _bx_domain_get_decision_order(domain));  // no junction trees yet
    EXPECT_EQ(bx_error_usage, bx_error_code());
    bx_node_t d1 = bx_domain_new_node(domain, bx_node_category_decision, bx_node_kind_discrete);
    bx_node_t x = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t d2 = bx_domain_new_node(domain, bx_node_category_decision, bx_node_kind_discrete);
    bx_node_t u = bx_domain_new_node(domain, bx_node_category_utility, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(x, d1));
    ASSERT_EQ(0, bx_node_add_parent(d2, x));
    ASSERT_EQ(0, bx_node_add_parent(u, d2));
    ASSERT_EQ(0, bx_domain_compile(domain));
    bx_node_t* order = _bx_domain_get_decision_order(domain);
    ASSERT_NE(nullptr, order);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(d1, order[0]);
    EXPECT_EQ(d2, order[1]);
    EXPECT_EQ(nullptr, order[2]);
    EXPECT_EQ(order, _bx_domain_get_decision_order(domain));
    ASSERT_EQ(0, bx_domain_uncompile(domain));
    EXPECT_EQ(nullptr, domain->decision_order);
    EXPECT_EQ(0, bx_domain_delete(domain));
}

// A class collection's peer has no handle field: deleting the collection
// releases the reference through the collection's own environment; the
// domain delete of the binding, given a class of a collection, refuses it.
TEST_F(JavaBuild, CollectionDeletionReleasesTheCollectionsPeer)
{
    bx_class_collection_t collection = bx_new_class_collection();
    ASSERT_NE(nullptr, collection);
    bx_class_t part = bx_cc_new_class(collection), outer = bx_cc_new_class(collection);
    bx_node_t node = bx_class_new_node(part, bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_NE(nullptr, bx_class_new_instance(outer, part));
    EXPECT_EQ(bx_error_usage, bx_domain_delete(_bx_class_domain(part)));
    EXPECT_TRUE(record.released.empty());

    collection->jni_env = &env;
    collection->backpointer = object(1);
    for (bx_class_t class_ : {part, outer}) {
        _bx_class_domain(class_)->java.jni_env = &env;
        for (int i = 0; i < bx_java_field_count; ++i) _bx_class_domain(class_)->java.peer_field_ids[i] = field(i);
    }
    node->backpointer = object(2);
    EXPECT_EQ(0, bx_cc_delete(collection));
    EXPECT_TRUE(released(object(1)));
    EXPECT_TRUE(cleared(object(2), field(bx_java_field_node_peer)));
    EXPECT_EQ(size_t{1}, record.cleared.size());
    EXPECT_EQ(size_t{2}, record.released.size());
}

TEST_F(JavaBuild, RecordsWithoutPeersNeedNoEnvironment)
{
    bx_domain_t domain = bx_new_domain();  // no environment stored
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(0, bx_domain_delete(domain));
    EXPECT_TRUE(record.cleared.empty());
    EXPECT_TRUE(record.released.empty());
}

}  // namespace
