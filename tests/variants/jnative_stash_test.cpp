// tests/variants/jnative_stash_test.cpp: the natives of learning, models
// and tables that may free records with Java peers store the environment in
// the domain for the engine call, seen from inside the call through the
// stand-in JNI environment: the peer's field is cleared while the domain
// holds the environment, which is gone again afterwards. A result table is
// deleted without touching its domain.
#include <gtest/gtest.h>

#include <jni.h>

#include <functional>

#include "frame.h"
#include "inference/forest/forest.h"
#include "jnative_fake_jvm.h"
#include "model/model.h"
#include "registry.h"
#include "tables/tables.h"

// Checks that JNI natives which may free records carrying Java peers keep the calling JNIEnv in
// the domain's java.jni_env while the engine runs. Each test builds a compiled domain with case
// data and attaches a Java object to a clique, model or table through a backpointer native.
// expect_stashed then swaps the environment's SetIntField for probe::set and runs the native.
// probe::set counts each field it clears and whether the domain held the expected environment at
// that moment. TearDown deletes any domain left, through the delete native.
static_assert(BX_JAVA_BUILD, "this test is built from the Java build's engine objects");

// Declares each native with JNIEnv* and jobject first. __VA_OPT__ adds the comma only when the
// native takes further parameters.
#define NATIVE(result, name, ...) \
    extern "C" result Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_##name(JNIEnv*, jobject __VA_OPT__(, ) __VA_ARGS__)
NATIVE(jint, bxDomainDelete, jint);
NATIVE(jint, bxCliqueSetBackpointer, jint, jobject);
NATIVE(jint, bxModelSetBackpointer, jint, jobject);
NATIVE(jint, bxTableSetBackpointer, jint, jobject);
NATIVE(jint, bxDomainLearnStructure, jint);
NATIVE(jint, bxDomainLearnChowLiuTree, jint, jint, jint);
NATIVE(jint, bxDomainLearnStructureNPC, jint);
NATIVE(jint, bxDomainDecideAutomatically, jint);
NATIVE(jint, bxModelDelete, jint);
NATIVE(jint, bxNodeNewModel, jint, jint);
NATIVE(jint, bxTableDelete, jint);
NATIVE(jint, bxDomainGetMarginal, jint, jint);

namespace {

using namespace bx::jni;
using namespace bx_test;

// Whether the domain held the environment when a peer's field was cleared.
struct probe {
    // Static, so probe::set can read them: it is installed as a plain function pointer and cannot
    // capture. expect_stashed must set domain before any call.
    static inline const _bx_domain_structure* domain = nullptr;
    static inline JNIEnv* expected = nullptr;
    static inline int cleared = 0;
    static inline int cleared_with_stash = 0;

    static void JNICALL set(JNIEnv* e, jobject object, jfieldID field, jint value)
    {
        ++cleared;
        if (domain->java.jni_env == expected) ++cleared_with_stash;
        // Forwards to the usual setter, so the peer's field still changes.
        set_int_field(e, object, field, value);
    }
};

class NativeStash : public FakeJvm {
protected:
    bx_domain_t domain = nullptr;
    bx_node_t a = nullptr, b = nullptr, c = nullptr;

    // Three nodes without links, A and B equal in every case, C equal to
    // them too when all_agree (else alternating), compiled.
    void build(bool all_agree)
    {
        domain = bx_new_domain();
        a = node();
        b = node();
        c = node();
        // The 100 cases give the learning natives data to work on.
        ASSERT_EQ(0, bx_domain_set_number_of_cases(domain, 100));
        for (size_t i = 0; i < 100; ++i) {
            // The parity of 7i + i / 3. For i = 4 that is 28 + 1 = 29, giving state 1.
            size_t x = (i * 7 + i / 3) % 2;
            ASSERT_EQ(0, bx_node_set_case_state(a, i, x));
            ASSERT_EQ(0, bx_node_set_case_state(b, i, x));
            ASSERT_EQ(0, bx_node_set_case_state(c, i, all_agree ? x : i % 2));
        }
        // Compiling creates the junction trees that clique_peer needs.
        ASSERT_EQ(0, bx_domain_compile(domain));
    }
    bx_node_t node()
    {
        bx_node_t n = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_number_of_states(n, 2));
        return n;
    }

    // A peer on the root clique of the compiled domain.
    jobject clique_peer()
    {
        // A new object of a class with one field named cliquePeer, which the backpointer native
        // fills.
        jobject peer = new_object(new_class({"cliquePeer"}));
        bx_clique_t clique = bx_jt_get_root(bx_domain_get_first_junction_tree(domain));
        EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxCliqueSetBackpointer(env, nullptr,
                                                                                              handle(clique), peer));
        return peer;
    }

    // Runs the native with the probe in place: the peer's field was cleared
    // with the environment in the domain, and none is left there afterwards.
    void expect_stashed(const char* what, const std::function<jint()>& native, jint expected_status = 0)
    {
        SCOPED_TRACE(what);
        probe::domain = domain;
        probe::expected = env;
        probe::cleared = probe::cleared_with_stash = 0;
        // Replaced only for the native's run, and put back before the checks. Later calls then use
        // the usual setter.
        state.functions.SetIntField = probe::set;
        EXPECT_EQ(expected_status, native());
        state.functions.SetIntField = set_int_field;
        EXPECT_GT(probe::cleared, 0) << "a peer was released";
        EXPECT_EQ(probe::cleared, probe::cleared_with_stash) << "with the environment in the domain";
        EXPECT_EQ(nullptr, domain->java.jni_env) << "and none left there";
    }

    void TearDown() override
    {
        // Tests that delete the domain themselves set it to nullptr, so it is not deleted twice.
        if (domain) {
            EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainDelete(env, nullptr,
                                                                                          handle(domain)));
        }
        FakeJvm::TearDown();
    }
};

TEST_F(NativeStash, ChowLiuLearning)
{
    build(false);
    jobject peer = clique_peer();
    expect_stashed("Chow-Liu", [&] {
        return Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainLearnChowLiuTree(env, nullptr, handle(domain),
                                                                                         handle(a), 0);
    });
    EXPECT_EQ(0, field(peer, "cliquePeer"));
}

TEST_F(NativeStash, PcLearning)
{
    build(false);
    jobject peer = clique_peer();
    expect_stashed("PC", [&] {
        return Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainLearnStructure(env, nullptr, handle(domain));
    });
    EXPECT_EQ(0, field(peer, "cliquePeer"));
}

TEST_F(NativeStash, AutomaticNpcDecisions)
{
    build(true);
    // Structure learning first produces the ambiguous regions that the deciding native then
    // resolves.
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainLearnStructureNPC(env, nullptr,
                                                                                            handle(domain)));
    ASSERT_NE(nullptr, bx_domain_get_first_ambiguous_region(domain));
    // The clique peer needs a compiled domain, so it is compiled again if learning left it
    // uncompiled.
    if (!bx_domain_is_compiled(domain)) {
        ASSERT_EQ(0, bx_domain_compile(domain));
    }
    jobject peer = clique_peer();
    expect_stashed("decided automatically", [&] {
        return Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainDecideAutomatically(env, nullptr,
                                                                                            handle(domain));
    });
    EXPECT_EQ(0, field(peer, "cliquePeer"));
}

TEST_F(NativeStash, ModelsWithPeers)
{
    build(false);
    // An empty parent list, ended by nullptr.
    bx_node_t none[] = {nullptr};
    fake_class* model_class = new_class({"modelPeer"});  // the models' peers of a domain share a class
    jobject first = new_object(model_class);
    jint model = handle(bx_node_new_model(c, none));
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxModelSetBackpointer(env, nullptr, model, first));
    // A registry list with one entry, passed as the new model's node list.
    jint list = registry_new_list(1);
    expect_stashed("a new model replaces it", [&] {
        // The native returns a model handle, where zero means failure. This maps it to the status
        // 0 that expect_stashed expects.
        return Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNodeNewModel(env, nullptr, handle(c), list) != 0
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, field(first, "modelPeer"));
    jobject second = new_object(model_class);
    // The replacing model is fetched from the node.
    model = handle(bx_node_get_model(c));
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxModelSetBackpointer(env, nullptr, model, second));
    expect_stashed("deleted", [&] {
        return Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxModelDelete(env, nullptr, model);
    });
    EXPECT_EQ(0, field(second, "modelPeer"));
    EXPECT_TRUE(registry_list_delete(list));
}

TEST_F(NativeStash, LinkedAndResultTables)
{
    build(false);
    jobject peer = new_object(new_class({"tablePeer"}));
    // Creating the experience table gives it a handle for the backpointer.
    jint experience = handle(bx_node_get_experience_table(a));
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableSetBackpointer(env, nullptr, experience,
                                                                                         peer));
    expect_stashed("an experience table", [&] {
        return Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableDelete(env, nullptr, experience);
    });
    EXPECT_EQ(0, field(peer, "tablePeer"));

    // A result table outlives its domain and is deleted without it.
    jint list = registry_new_list(2);
    ASSERT_TRUE(registry_list_set(list, 0, handle(a)));
    jint marginal = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainGetMarginal(env, nullptr,
                                                                                         handle(domain), list);
    ASSERT_NE(0, marginal);
    EXPECT_TRUE(registry_list_delete(list));
    // The domain is deleted before the marginal, and domain is cleared so TearDown skips it.
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainDelete(env, nullptr, handle(domain)));
    domain = nullptr;
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableDelete(env, nullptr, marginal));
    // After deletion the handle no longer leads to a table record.
    EXPECT_EQ(nullptr, record<_bx_table_structure>(marginal));
}

}  // namespace
