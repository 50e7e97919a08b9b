// tests/model/attributes_test.cpp: attribute lists of domains, classes and
// nodes (order, replacing, deleting, key checks, rollback, copies) and the
// user-data slot of every record that has one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "model/model.h"
#include "tables/tables.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;

using bx::test::domain_ptr;

using pairs = std::vector<std::pair<std::string, std::string>>;

// Walks an attribute list from the given cell through bx_attribute_get_next and collects each key
// and value pair in list order, so a null start yields an empty vector.
pairs list_of(bx_attribute_t attribute)
{
    pairs entries;
    for (; attribute; attribute = bx_attribute_get_next(attribute))
        entries.emplace_back(bx_attribute_get_key(attribute), bx_attribute_get_value(attribute));
    return entries;
}

// The three kinds of owners behind one interface.
struct owner {
    // Owner kind used as the SCOPED_TRACE label and compared in record_of to decide which record
    // to create.
    const char* name;
    // Adapters take the record as void* so one test body can drive all three owner kinds; each
    // lambda casts it back to its own handle type.
    bx_status_t (*set)(void* record, const char* key, const char* value);
    const char* (*get)(void* record, const char* key);
    bx_attribute_t (*first)(void* record);
};

// One entry per owner kind; the tests loop over all three and run the same checks on each.
const owner owners[] = {
    {"domain",
     [](void* r, const char* k, const char* v) { return bx_domain_set_attribute(bx_domain_t(r), k, v); },
     [](void* r, const char* k) { return bx_domain_get_attribute(bx_domain_t(r), k); },
     [](void* r) { return bx_domain_get_first_attribute(bx_domain_t(r)); }},
    {"class",
     [](void* r, const char* k, const char* v) { return bx_class_set_attribute(bx_class_t(r), k, v); },
     [](void* r, const char* k) { return bx_class_get_attribute(bx_class_t(r), k); },
     [](void* r) { return bx_class_get_first_attribute(bx_class_t(r)); }},
    {"node",
     [](void* r, const char* k, const char* v) { return bx_node_set_attribute(bx_node_t(r), k, v); },
     [](void* r, const char* k) { return bx_node_get_attribute(bx_node_t(r), k); },
     [](void* r) { return bx_node_get_first_attribute(bx_node_t(r)); }},
};

// The record of an owner kind in the domain: the domain itself (also standing
// in for a class: a class is a domain record) or a new node.
void* record_of(const owner& o, bx_domain_t domain)
{
    // Only the exact name "node" creates a node; any other entry falls through to the domain
    // pointer.
    if (std::string(o.name) == "node")
        return bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    return domain;
}

// After setting a, b and c the list reads c, b, a: each new key goes to the front. Setting "a"
// again changes its value but leaves it last. Setting a null value deletes the key.
TEST(Attributes, NewestKeyFirstReplaceKeepsThePlaceDeleteUnlinks)
{
    for (const owner& o : owners) {
        SCOPED_TRACE(o.name);
        domain_ptr domain(bx_new_domain());
        void* record = record_of(o, domain.get());
        // The key doubles as the value, so each pair in the expected lists shows where that key
        // was inserted.
        for (const char* key : {"a", "b", "c"}) ASSERT_EQ(0, o.set(record, key, key));
        EXPECT_EQ((pairs{{"c", "c"}, {"b", "b"}, {"a", "a"}}), list_of(o.first(record)));
        ASSERT_EQ(0, o.set(record, "a", "new"));
        EXPECT_EQ((pairs{{"c", "c"}, {"b", "b"}, {"a", "new"}}), list_of(o.first(record)));
        EXPECT_STREQ("new", o.get(record, "a"));
        // A missing key is not an error: the getter returns null and the error code stays
        // bx_error_none.
        EXPECT_EQ(nullptr, o.get(record, "absent"));
        EXPECT_EQ(bx_error_none, bx_error_code());
        // Deleting a key that is not present still reports success and changes nothing.
        EXPECT_EQ(0, o.set(record, "absent", nullptr));
        // Deleting the middle cell relinks c straight to a, giving c, a.
        ASSERT_EQ(0, o.set(record, "b", nullptr));
        EXPECT_EQ((pairs{{"c", "c"}, {"a", "new"}}), list_of(o.first(record)));
        ASSERT_EQ(0, o.set(record, "c", nullptr));
        ASSERT_EQ(0, o.set(record, "a", nullptr));
        EXPECT_EQ(nullptr, o.first(record));
        EXPECT_EQ(bx_error_none, bx_error_code());
    }
}

// Each bad call must return its error, leave the same code in bx_error_code, and leave the one
// valid attribute untouched.
TEST(Attributes, RefusesBadKeysAndNullArgumentsWithNothingChanged)
{
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        bx_status_t expected;
    } const cases[] = {
        {"leading digit", "2x", "v", bx_error_invalid_name},
        {"dot", "a.b", "v", bx_error_invalid_name},
        {"dash", "a-b", "v", bx_error_invalid_name},
        {"empty key", "", "v", bx_error_invalid_name},
        {"non-ASCII letter", "\xc3\xa9t\xc3\xa9", "v", bx_error_invalid_name},
        {"deleting with a bad key", "a-b", nullptr, bx_error_invalid_name},
        {"NULL key", nullptr, "v", bx_error_usage},
    };
    for (const owner& o : owners) {
        SCOPED_TRACE(o.name);
        domain_ptr domain(bx_new_domain());
        void* record = record_of(o, domain.get());
        // The key with an underscore and a digit after the first character is accepted, so the
        // refusals below come from each case's key and not from those characters.
        ASSERT_EQ(0, o.set(record, "_ok_1", "kept"));
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            // Called before each call whose error code is checked next.
            stale_error_code();
            EXPECT_EQ(k.expected, o.set(record, k.key, k.value));
            EXPECT_EQ(k.expected, static_cast<bx_status_t>(bx_error_code()));
            // A refused call must not add, replace or delete anything, including the delete case
            // with the key "a-b".
            EXPECT_EQ((pairs{{"_ok_1", "kept"}}), list_of(o.first(record)));
        }
        // A null record is refused with bx_error_usage from the setter, and with null plus
        // bx_error_usage from both getters.
        EXPECT_EQ(bx_error_usage, o.set(nullptr, "k", "v"));
        stale_error_code();
        EXPECT_EQ(nullptr, o.get(nullptr, "k"));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        stale_error_code();
        EXPECT_EQ(nullptr, o.get(record, nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        stale_error_code();
        EXPECT_EQ(nullptr, o.first(nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // The cell accessors refuse a null cell in the same way.
    for (auto getter : {bx_attribute_get_key, bx_attribute_get_value}) {
        stale_error_code();
        EXPECT_EQ(nullptr, getter(nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    stale_error_code();
    EXPECT_EQ(nullptr, bx_attribute_get_next(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

// With the check flag at 0 a key with a dot is stored as given. A null key is still refused, and
// the list keeps only the one cell.
TEST(Attributes, UncheckedInsertAcceptsAnyKey)
{
    _bx_attribute_structure* list = nullptr;
    EXPECT_EQ(bx_error_none, _bx_insert_attribute(&list, "a.b", "1", /*check=*/0));
    EXPECT_EQ(bx_error_usage, _bx_insert_attribute(&list, nullptr, "1", /*check=*/0));
    EXPECT_EQ((pairs{{"a.b", "1"}}), list_of(list));
    _bx_free_attribute_list(list);
}

// For each case the allocation loop tries every failure point in turn. Each failing set must
// return bx_error_no_memory and leave the list exactly as before. The first run that succeeds
// gives the final list.
TEST(Attributes, AllocationFailureLeavesTheListAsItWas)
{
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        pairs after;
    } const cases[] = {
        {"new key", "fresh", "value", {{"fresh", "value"}, {"b", "2"}, {"a", "1"}}},
        {"new value", "a", "value", {{"b", "2"}, {"a", "value"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        domain_ptr domain(bx_new_domain());
        bx_node_t node = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
        ASSERT_EQ(0, bx_node_set_attribute(node, "a", "1"));
        ASSERT_EQ(0, bx_node_set_attribute(node, "b", "2"));
        // Snapshot of b then a, compared after every failed attempt.
        const pairs before = list_of(node->attributes);
        int failures = 0;
        // n counts up until the set succeeds, so a later allocation is made to fail on each pass.
        for (long n = 0;; ++n) {
            fail_allocation_after(n);
            bx_status_t result = bx_node_set_attribute(node, k.key, k.value);
            // Reset with -1 before the result is examined, so the checks that follow run with no
            // failure set.
            fail_allocation_after(-1);
            if (result == 0) break;
            ++failures;
            EXPECT_EQ(bx_error_no_memory, result);
            // ASSERT stops at the first damaged list, and the message names the allocation that
            // was failed.
            ASSERT_EQ(before, list_of(node->attributes)) << "failing allocation " << n;
        }
        // At least one pass must fail; otherwise the loop would cover no failure path.
        EXPECT_GT(failures, 0);
        // A new key goes to the front, giving fresh, b, a. Replacing "a" keeps its place after b.
        EXPECT_EQ(k.after, list_of(node->attributes));
    }
}

// The clone must keep the order of the cells and give each copy its own key and value storage.
// Cloning an empty list gives null without an error, and a failed allocation gives null with
// bx_error_no_memory.
TEST(Attributes, CloneCopiesEveryCellInOrder)
{
    _bx_attribute_structure* list = nullptr;
    // Inserted x, y, z with checking on, so the list reads z, y, x, and the clone must match that
    // order.
    for (const char* key : {"x", "y", "z"}) ASSERT_EQ(0, _bx_insert_attribute(&list, key, key, 1));
    _bx_attribute_structure* copy = _bx_clone_attribute_list(list);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(list_of(list), list_of(copy));
    EXPECT_NE(list->key, copy->key);  // owned copies, not shared texts
    EXPECT_NE(list->value, copy->value);
    _bx_free_attribute_list(copy);

    // Null is the clone of an empty list and is not an error, so a failed clone can only be told
    // apart from it by the error code.
    EXPECT_EQ(nullptr, _bx_clone_attribute_list(nullptr));
    EXPECT_EQ(bx_error_none, bx_error_code());

    // Same failure loop as above: a non-null copy ends it, and every null result before that must
    // carry bx_error_no_memory.
    int failures = 0;
    for (long n = 0;; ++n) {
        fail_allocation_after(n);
        copy = _bx_clone_attribute_list(list);
        fail_allocation_after(-1);
        if (copy) break;
        ++failures;
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(list_of(list), list_of(copy));
    _bx_free_attribute_list(copy);
    _bx_free_attribute_list(list);
}

// ---------------------------------------------------------------------------
// User data

TEST(UserData, EveryRecordKeepsOnePointer)
{
    // Builds one record of each kind that has a user-data slot, then checks that each slot starts
    // null, stores a pointer and refuses a null record.
    domain_ptr domain(bx_new_domain());
    bx_node_t node = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    // Node list ended by null, passed to both table and model creation.
    bx_node_t list[] = {node, nullptr};
    bx_table_t table = _bx_create_table(domain.get(), list, bx_table_kind_probability, bx_table_role_node, 0);
    bx_model_t model = _bx_new_model(node, list);
    // Sets the node's model field to the new model.
    node->model = model;
    // A clique and a junction tree hung on the domain as compilation would.
    auto* clique = _bx_allocate_zeroed<_bx_clique_structure>();
    // Set by hand because no compilation runs; the clique and tree count fields give the domain
    // one of each.
    clique->domain = domain.get();
    domain->cliques = clique;
    domain->clique_count = 1;
    auto* tree = _bx_allocate_zeroed<_bx_jt_structure>();
    tree->domain = domain.get();
    domain->junction_trees = tree;
    domain->junction_tree_count = 1;

    struct Case {
        const char* name;
        void* record;
        bx_status_t (*set)(void*, void*);
        void* (*get)(void*);
    } const cases[] = {
        {"domain", domain.get(), [](void* r, void* p) { return bx_domain_set_user_data(bx_domain_t(r), p); },
         [](void* r) { return bx_domain_get_user_data(bx_domain_t(r)); }},
        {"node", node, [](void* r, void* p) { return bx_node_set_user_data(bx_node_t(r), p); },
         [](void* r) { return bx_node_get_user_data(bx_node_t(r)); }},
        {"table", table, [](void* r, void* p) { return bx_table_set_user_data(bx_table_t(r), p); },
         [](void* r) { return bx_table_get_user_data(bx_table_t(r)); }},
        {"model", model, [](void* r, void* p) { return bx_model_set_user_data(bx_model_t(r), p); },
         [](void* r) { return bx_model_get_user_data(bx_model_t(r)); }},
        {"clique", clique, [](void* r, void* p) { return bx_clique_set_user_data(bx_clique_t(r), p); },
         [](void* r) { return bx_clique_get_user_data(bx_clique_t(r)); }},
        {"junction tree", tree,
         [](void* r, void* p) { return bx_jt_set_user_data(bx_junction_tree_t(r), p); },
         [](void* r) { return bx_jt_get_user_data(bx_junction_tree_t(r)); }},
    };
    // One int per case. Each record stores a different address, so a getter that read another
    // record's slot would fail.
    int client_data[6];
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(nullptr, k.get(k.record));
        EXPECT_EQ(bx_error_none, bx_error_code());
        // Setting the slot returns 0, and the getter hands back the same pointer.
        EXPECT_EQ(0, k.set(k.record, &client_data[i]));
        EXPECT_EQ(&client_data[i], k.get(k.record));
        EXPECT_EQ(bx_error_usage, k.set(nullptr, &client_data[i]));
        stale_error_code();
        EXPECT_EQ(nullptr, k.get(nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // Uncompilation ends the clique and the junction tree; the rest stay.
    _bx_domain_uncompile(domain.get());
    // The user-data slots of the domain, node, table and model stay as set; indexes 0 to 3 follow
    // the order of the cases.
    EXPECT_EQ(nullptr, domain->cliques);
    EXPECT_EQ(&client_data[0], bx_domain_get_user_data(domain.get()));
    EXPECT_EQ(&client_data[1], bx_node_get_user_data(node));
    EXPECT_EQ(&client_data[2], bx_table_get_user_data(table));
    EXPECT_EQ(&client_data[3], bx_model_get_user_data(model));
}

}  // namespace
