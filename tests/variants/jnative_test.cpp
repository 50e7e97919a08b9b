// tests/variants/jnative_test.cpp: what the Java build of the engine does
// differently: the error table with its jni row, and the free paths that
// clear each Java peer's handle field and release its global reference
// through the environment stored in the domain (a recording stand-in here),
// and close the log file when the domain is deleted.
#include <gtest/gtest.h>

#include <jni.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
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

jboolean JNICALL no_exception(JNIEnv*)
{
    return JNI_FALSE;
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
        functions.ExceptionCheck = no_exception;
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

// Mutual information with continuous nodes, which this build alone takes.
// X ~ N(0, 1); Y = 0.8 X + N(0, 0.36), so var Y = 1 and the correlation is
// 0.8; Z = X exactly; D uniform over two states and W | D ~ N(0, 1) or
// N(2, 1), so var W = 2.
TEST(JavaMutualInformation, TakesContinuousNodes)
{
    bx_domain_t domain = bx_new_domain();
    auto chance = [domain](bx_node_kind_t kind) {
        return bx_domain_new_node(domain, bx_node_category_chance, kind);
    };
    bx_node_t x = chance(bx_node_kind_continuous), y = chance(bx_node_kind_continuous);
    bx_node_t z = chance(bx_node_kind_continuous), w = chance(bx_node_kind_continuous);
    bx_node_t d = chance(bx_node_kind_discrete), e = chance(bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(d, 2));
    ASSERT_EQ(0, bx_node_set_number_of_states(e, 2));
    ASSERT_EQ(0, bx_node_add_parent(y, x));
    ASSERT_EQ(0, bx_node_add_parent(z, x));
    ASSERT_EQ(0, bx_node_add_parent(w, d));
    ASSERT_EQ(0, bx_node_add_parent(e, d));
    ASSERT_EQ(0, bx_node_set_gamma(x, 1.0, 0));
    ASSERT_EQ(0, bx_node_set_beta(y, 0.8, x, 0));
    ASSERT_EQ(0, bx_node_set_gamma(y, 0.36, 0));
    ASSERT_EQ(0, bx_node_set_beta(z, 1.0, x, 0));
    ASSERT_EQ(0, bx_node_set_gamma(z, 0.0, 0));
    for (size_t j = 0; j < 2; ++j) {
        ASSERT_EQ(0, bx_node_set_alpha(w, 2.0 * double(j), j));
        ASSERT_EQ(0, bx_node_set_gamma(w, 1.0, j));
    }
    ASSERT_EQ(0, bx_domain_compile(domain));

    EXPECT_NEAR(-0.5 * std::log(1 - 0.64), bx_node_get_mutual_information(x, y), 1e-12);
    EXPECT_EQ(0, bx_error_code());
    EXPECT_EQ(DBL_MAX, bx_node_get_mutual_information(x, z));
    // Each state's variance 1 against the overall 2: 0.5 ln 2 in all, in
    // either order.
    EXPECT_NEAR(0.5 * std::log(2.0), bx_node_get_mutual_information(d, w), 1e-12);
    EXPECT_NEAR(0.5 * std::log(2.0), bx_node_get_mutual_information(w, d), 1e-12);
    // The same variance in both states as overall: every term is ln 1.
    EXPECT_EQ(0.0, bx_node_get_mutual_information(w, e));
    EXPECT_EQ(-1.0, bx_node_get_mutual_information(x, x));  // no entropy of a continuous node
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(0, bx_domain_delete(domain));
}

}  // namespace

namespace {

// The node's table column of base with entry s1 at x1 and, when s2 is
// another state, entry s2 at x2; the other entries scaled to keep the sum 1.
void set_entries(bx_node_t node, const std::vector<double>& original, size_t input1, double x1, size_t input2,
                 double x2)
{
    const size_t count = node->discrete.number_of_states;
    bx_number_t* data = node->table->data;
    for (size_t input : {input1, input2}) {
        const size_t base = input - input % count;
        double rest = 0.0;
        for (size_t j = base; j < base + count; ++j)
            if (j != input1 && j != input2) rest += original[j];
        double kept = 1.0;
        for (size_t j : {input1, input2})
            if (j >= base && j < base + count) kept -= j == input1 ? x1 : x2;
        for (size_t j = base; j < base + count; ++j)
            data[j] = bx_number_t(j == input1 ? x1 : j == input2 ? x2 : original[j] * kept / rest);
    }
    ASSERT_EQ(0, bx_node_touch_table(node));
}

}  // namespace

TEST(JavaSensitivity, TwoEntryConstantsGiveTheOutputsProbability)
{
    // A -> B -> C with B evidence-free and C observed: B's entries move both
    // P(y, e) and P(e). Checked against propagation with the entries set.
    bx_domain_t domain = bx_new_domain();
    bx_node_t a = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t b = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t c = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(a, 2));
    ASSERT_EQ(0, bx_node_set_number_of_states(b, 3));
    ASSERT_EQ(0, bx_node_set_number_of_states(c, 2));
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_node_add_parent(c, b));
    const std::vector<double> tables[] = {{0.3, 0.7}, {0.2, 0.5, 0.3, 0.6, 0.1, 0.3}, {0.9, 0.1, 0.4, 0.6, 0.2, 0.8}};
    bx_node_t nodes[] = {a, b, c};
    for (size_t i = 0; i < 3; ++i) {
        bx_table_t table = bx_node_get_table(nodes[i]);
        for (size_t e = 0; e < tables[i].size(); ++e) table->data[e] = bx_number_t(tables[i][e]);
    }
    ASSERT_EQ(0, bx_domain_compile(domain));
    ASSERT_EQ(0, bx_node_select_state(c, 1));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_node_compute_sensitivity_data(a, 0));

    const std::pair<size_t, size_t> pairs[] = {{0, 2}, {1, 4}, {2, 3}};  // one column, then two
    for (const auto& [input1, input2] : pairs) {
        SCOPED_TRACE(input1 * 10 + input2);
        bx_number_t alpha1, alpha2, beta, gamma1, gamma2, delta;
        ASSERT_EQ(0, bx_node_get_sensitivity_constants_by_output2(b, input1, input2, 0, &alpha1, &alpha2, &beta,
                                                                 &gamma1, &gamma2, &delta));
        const double f1 = tables[1][input1], f2 = tables[1][input2];
        EXPECT_NEAR(1.0, gamma1 * f1 + gamma2 * f2 + delta, 1e-12);
        for (const auto& [x1, x2] : {std::pair{0.1, 0.2}, std::pair{0.35, 0.05}}) {
            set_entries(b, tables[1], input1, x1, input2, x2);
            ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
            const double expected = bx_node_get_belief(a, 0);
            EXPECT_NEAR(expected, (alpha1 * x1 + alpha2 * x2 + beta) / (gamma1 * x1 + gamma2 * x2 + delta), 1e-12);
            set_entries(b, tables[1], input1, f1, input2, f2);
            ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        }
        // The touched tables dropped the data: compute them again.
        ASSERT_EQ(0, bx_node_compute_sensitivity_data(a, 0));
    }
    bx_number_t r[6];
    EXPECT_EQ(bx_error_usage, bx_node_get_sensitivity_constants_by_output2(b, 1, 1, 0, &r[0], &r[1], &r[2], &r[3],
                                                                          &r[4], &r[5]));
    EXPECT_EQ(bx_error_usage, bx_node_get_sensitivity_constants_by_output2(b, 0, 1, 0, &r[0], nullptr, &r[2], &r[3],
                                                                          &r[4], &r[5]));
    bx_domain_delete(domain);
}
