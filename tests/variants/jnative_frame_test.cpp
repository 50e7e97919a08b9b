// tests/variants/jnative_frame_test.cpp: the Java binding's frame driven
// through a stand-in JNI environment: the handle registry and its lists,
// text conversions both ways, the environment stash, peer release on the
// free paths (with the thread's environment when none is stashed, and with
// a Java exception pending), listeners that throw, the class cleanup of a
// class parse, and the natives' own checks. The stand-in implements the
// JNI functions the binding uses and fails the test on any other; it
// counts global references and string elements, so that every test ends
// with none left.
#include <gtest/gtest.h>

#include <jni.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "frame.h"
#include "jnative_fake_jvm.h"
#include "inference/forest/forest.h"
#include "listener.h"
#include "model/model.h"
#include "registry.h"
#include "tables/tables.h"

// Stops the build unless the engine objects were built with BX_JAVA_BUILD true.
static_assert(BX_JAVA_BUILD, "this test is built from the Java build's engine objects");

// Declares an exported native under its JNI name. The jobject is the receiving instance, which
// every test passes as nullptr. __VA_OPT__ adds a comma only when there are extra parameters.
#define NATIVE(result, name, ...) \
    extern "C" result Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_##name(JNIEnv*, jobject __VA_OPT__(, ) __VA_ARGS__)
NATIVE(jint, bxNewDomain, jobject);
NATIVE(jint, bxDomainDelete, jint);
NATIVE(jint, bxDomainNewNode, jobject, jint, jint, jint, jint);
NATIVE(jint, bxNodeDelete, jint);
NATIVE(jint, bxNodeGetTable, jint);
NATIVE(jint, bxTableSetBackpointer, jint, jobject);
NATIVE(jint, bxJTSetBackpointer, jint, jobject);
NATIVE(jint, bxNodeSetBackpointer, jint, jobject);
NATIVE(jint, bxClassSetBackpointer, jint, jobject);
NATIVE(jint, bxNewClassCollection);
NATIVE(jint, bxCCNewClass, jint);
NATIVE(jint, bxClassDelete, jint);
NATIVE(jint, bxCCAddDomain, jint, jint);
NATIVE(jint, bxCCDelete, jint);
NATIVE(jint, bxCCGetClassByName, jint, jstring);
NATIVE(jint, bxNetParseDomainFromString, jobject, jstring, jobject);
NATIVE(jint, bxNetParseClasses, jstring, jint, jobject, jobject);
NATIVE(jint, bxDomainSetLogFile, jint, jstring, jboolean);
NATIVE(jint, bxDomainCompile, jint);
NATIVE(jint, bxDomainGetFirstJunctionTree, jint);
NATIVE(jstring, bxRemoveEscapeSequences, jstring);
NATIVE(jint, bxTableGetData, jint, jdoubleArray, jint, jint);
NATIVE(jint, bxModelSetBackpointer, jint, jobject);
NATIVE(jint, bxTableSetData, jint, jdoubleArray, jint, jint);

namespace {

using namespace bx::jni;

using namespace bx_test;

// Sees the stash from inside an engine call: SetIntField runs on the free path.
struct stash_probe {
    static bool* seen;
    static std::function<bool()> observe;
    static void JNICALL set(JNIEnv* e, jobject object, jfieldID field, jint value);
};
bool* stash_probe::seen = nullptr;
std::function<bool()> stash_probe::observe;

// Stores what `observe` sees at the moment the binding writes a peer field, then does the normal
// write. Each call overwrites `*seen`, so the last SetIntField of the native decides the result.
void JNICALL stash_probe::set(JNIEnv* e, jobject object, jfieldID field, jint value)
{
    *seen = observe();
    set_int_field(e, object, field, value);
}

// --- Registry ---------------------------------------------------------------------

TEST_F(FakeJvm, HandlesAreStableRisingCheckedByKindAndDroppedWithTheirRecord)
{
    // These are direct engine calls. The registry assigns handles when handle() first sees a
    // record.
    bx_domain_t domain = bx_new_domain();
    bx_node_t a = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t b = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    jint ha = handle(a), hb = handle(b), hd = handle(domain);
    EXPECT_GT(hb, ha);
    EXPECT_EQ(ha, handle(a)) << "one handle per live record";
    // A null record maps to handle 0.
    EXPECT_EQ(0, handle<_bx_node_structure>(nullptr));
    EXPECT_EQ(a, record<_bx_node_structure>(ha));
    // Looking up a handle as the wrong kind returns null and sets the usage error code, which the
    // next line checks.
    EXPECT_EQ(nullptr, record<_bx_domain_structure>(ha)) << "a node's handle is no domain's";
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(domain, record<_bx_domain_structure>(hd));
    EXPECT_EQ(domain, static_cast<void*>(record<_bx_class_structure>(hd))) << "classes are domains";

    // Snapshots: one list per owner and array, refreshed, dropped with the owner.
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    // Snapshots are keyed by owner and name. The same key gives back the same list handle, and
    // "children" gives a different one.
    jint parents = snapshot(b, "parents", bx_node_get_parents(b));
    EXPECT_EQ(parents, snapshot(b, "parents", bx_node_get_parents(b)));
    EXPECT_NE(parents, snapshot(b, "children", bx_node_get_children(b)));
    jint item = 0;
    // With one parent the list reads: slot 0 is a's handle, slot 1 is the 0 terminator, and slot 2
    // is out of range.
    ASSERT_TRUE(registry_list_get(parents, 0, &item));
    EXPECT_EQ(ha, item);
    ASSERT_TRUE(registry_list_get(parents, 1, &item));
    EXPECT_EQ(0, item) << "the terminator";
    EXPECT_FALSE(registry_list_get(parents, 2, &item));
    EXPECT_FALSE(registry_list_delete(parents)) << "snapshots belong to the engine";
    // Writing into an engine-owned snapshot is refused too.
    EXPECT_FALSE(registry_list_set(parents, 0, hb));

    ASSERT_EQ(0, bx_node_delete(a));
    EXPECT_EQ(nullptr, record<_bx_node_structure>(ha)) << "a freed record's handle is refused";
    EXPECT_TRUE(registry_list_get(parents, 0, &item)) << "the owner lives: its list stays";
    // The owner's list keeps its handle, but its contents are rebuilt from the current parents.
    EXPECT_EQ(parents, snapshot(b, "parents", bx_node_get_parents(b)));
    ASSERT_TRUE(registry_list_get(parents, 0, &item));
    EXPECT_EQ(0, item) << "refreshed: no parent left";
    // Deleting the domain frees b along with it. The list and every handle of the domain are
    // dropped.
    ASSERT_EQ(0, bx_domain_delete(domain));
    EXPECT_FALSE(registry_list_get(parents, 0, &item)) << "dropped with its owner";
    EXPECT_EQ(nullptr, record<_bx_node_structure>(hb));
    EXPECT_EQ(nullptr, record<_bx_domain_structure>(hd));
}

TEST_F(FakeJvm, HandleNumbersWrapWithoutReusingLiveOnes)
{
    bx_domain_t domain = bx_new_domain();
    // Sets the counter for the next new handle. The domain's handle is issued from it.
    registry_set_next_handle(1);
    jint low = handle(domain);  // 1, or the next number not in use
    // Three nodes are numbered from INT_MAX - 1. The third number passes INT_MAX and wraps to a
    // positive value, skipping any number still live, such as `low`.
    registry_set_next_handle(INT_MAX - 1);
    std::vector<jint> issued;
    std::vector<bx_node_t> nodes;
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete));
        issued.push_back(handle(nodes.back()));
    }
    EXPECT_EQ(INT_MAX - 1, issued[0]);
    EXPECT_EQ(INT_MAX, issued[1]);
    EXPECT_GT(issued[2], 0);
    EXPECT_NE(low, issued[2]) << "a number in use is skipped";
    ASSERT_EQ(0, bx_domain_delete(domain));
}

TEST_F(FakeJvm, ListsTranslateUpToTheirTerminatorAndRefuseBadSlots)
{
    bx_domain_t domain = bx_new_domain();
    bx_node_t a = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t b = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    // The list has three slots and no terminator until one is written.
    jint list = registry_new_list(3);
    ASSERT_NE(0, list);
    std::vector<_bx_node_structure*> nodes;
    // 999999 is not a list handle, so translation fails.
    EXPECT_FALSE(translate(999999, nodes));
    registry_list_set(list, 0, handle(a));
    registry_list_set(list, 1, handle(b));
    registry_list_set(list, 2, handle(b));
    EXPECT_FALSE(translate(list, nodes)) << "no terminator within the slots";
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // The list is now a, domain, 0: the wrong kind sits before the terminator.
    registry_list_set(list, 1, handle(domain));
    registry_list_set(list, 2, 0);
    EXPECT_FALSE(translate(list, nodes)) << "a domain in a node list";
    // The list is now a, 0, 0. Translation stops at the first terminator and keeps it as null,
    // giving {a, nullptr}.
    registry_list_set(list, 1, 0);
    ASSERT_TRUE(translate(list, nodes));
    EXPECT_EQ((std::vector<_bx_node_structure*>{a, nullptr}), nodes);
    // b's handle is placed before any terminator and then b is freed, so the list holds a handle
    // that no longer resolves.
    registry_list_set(list, 1, handle(b));
    ASSERT_EQ(0, bx_node_delete(b));
    EXPECT_FALSE(translate(list, nodes)) << "a stale handle in the list";
    EXPECT_TRUE(registry_list_delete(list));
    // A list that is already deleted cannot be deleted again.
    EXPECT_FALSE(registry_list_delete(list));
    // A negative slot count makes no list, returns 0 and sets the usage code.
    EXPECT_EQ(0, registry_new_list(-1));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    ASSERT_EQ(0, bx_domain_delete(domain));
}

// --- Texts --------------------------------------------------------------------------

TEST_F(FakeJvm, TextsConvertBothWaysAndReportFailures)
{
    {
        // Without text::optional, a null jstring is a usage error.
        text none(env, nullptr);
        EXPECT_FALSE(none.ok());
        EXPECT_EQ(bx_error_usage, bx_error_code());
        text optional(env, nullptr, text::optional);
        EXPECT_TRUE(optional.ok());
        EXPECT_EQ(nullptr, optional.get());
        // The argument is a two-byte UTF-8 sequence, which must come through unchanged.
        text some(env, new_string("caf\xc3\xa9"));
        ASSERT_TRUE(some.ok());
        EXPECT_STREQ("caf\xc3\xa9", some.get());
        // The UTF chars are released once copied, so none are outstanding even while `some` lives.
        EXPECT_EQ(0, state.chars_out) << "released once copied";
        state.fail_utf_chars = true;
        // A null from GetStringUTFChars is reported as bx_error_jni.
        text failing(env, new_string("x"));
        EXPECT_FALSE(failing.ok());
        EXPECT_EQ(bx_error_jni, bx_error_code());
        state.fail_utf_chars = false;
    }
    // A null C string gives a null jstring.
    EXPECT_EQ(nullptr, to_jstring(env, nullptr));
    // Bytes that are not modified UTF-8 never reach NewStringUTF as they are.
    ASSERT_NE(nullptr, to_jstring(env, "\xe9t\xc3\xa9"));
    EXPECT_EQ("\xc3\xa9t\xc3\xa9", state.strings_made.back()) << "a Latin-1 byte becomes its character";
    ASSERT_NE(nullptr, to_jstring(env, "\xf0\x9f\x98\x80"));
    EXPECT_EQ("\xed\xa0\xbd\xed\xb8\x80", state.strings_made.back()) << "4-byte UTF-8 becomes two surrogates";
    // A null from NewStringUTF is reported as bx_error_jni.
    state.fail_new_string = true;
    EXPECT_EQ(nullptr, to_jstring(env, "x"));
    EXPECT_EQ(bx_error_jni, bx_error_code());
    state.fail_new_string = false;

    // Escapes in a long non-ASCII text: the buffer holds its bytes.
    std::string wide;
    // 3000 three-byte characters make 9000 bytes on each side of the escape.
    for (int i = 0; i < 3000; ++i) wide += "\xe4\xb8\xad";
    // The two characters backslash and 't' between the halves must come back as one tab character.
    jstring result = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxRemoveEscapeSequences(
        env, nullptr, new_string(wide + "\\t" + wide));
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(wide + "\t" + wide, state.strings_made.back());
}

// --- Numbers and arrays ------------------------------------------------------------------

TEST_F(FakeJvm, IntsCrossAsUnsigned32BitSizesAndSizesComeBackCheckedAgainstInt)
{
    // The int is taken as an unsigned 32-bit value: -1 becomes 4294967295.
    EXPECT_EQ(size_t{4294967295u}, to_size(-1)) << "a negative int is a too-large size, not SIZE_MAX";
    EXPECT_EQ(size_t{7}, to_size(7));
    // The code is reset to none first. This shows that size_result(SIZE_MAX) returns -1 without
    // touching the code.
    bx::jni::set_error(bx_error_none);
    EXPECT_EQ(-1, size_result(SIZE_MAX));
    EXPECT_EQ(bx_error_none, bx_error_code()) << "the mark keeps the engine's code";
    EXPECT_EQ(INT_MAX, size_result(static_cast<size_t>(INT_MAX)));
    // INT_MAX + 1 does not fit a jint: the result is -1 and the code is size_too_large.
    EXPECT_EQ(-1, size_result(static_cast<size_t>(INT_MAX) + 1));
    EXPECT_EQ(bx_error_size_too_large, bx_error_code());
    // A negative index passes through as -1. An index above INT_MAX gives -1 and sets
    // size_too_large.
    EXPECT_EQ(-1, index_result(-1));
    EXPECT_EQ(-1, index_result(static_cast<std::ptrdiff_t>(INT_MAX) + 1));
    EXPECT_EQ(bx_error_size_too_large, bx_error_code());
    // The int -1 is truncated to its low byte, 255.
    EXPECT_EQ(jboolean{255}, boolean_result(-1)) << "the low byte";

    std::vector<size_t> values;
    // A null array is a usage error.
    EXPECT_FALSE(copy_ints_in(env, nullptr, 0, values));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // The array holds one int, but two are needed.
    EXPECT_FALSE(copy_ints_in(env, new_ints({1}), 2, values)) << "shorter than needed";
    ASSERT_TRUE(copy_ints_in(env, new_ints({2, -1, 0}), 3, values));
    // Each int crosses as unsigned, so -1 becomes 4294967295.
    EXPECT_EQ((std::vector<size_t>{2, 4294967295u, 0}), values);
    jintArray out = new_ints({9, 9, 9});
    const size_t states[] = {1, SIZE_MAX};
    // Two values go into a three-slot array: SIZE_MAX comes out as -1, and the third slot keeps
    // its 9.
    ASSERT_TRUE(copy_ints_out(env, states, 2, out));
    EXPECT_EQ((std::vector<jint>{1, -1, 9}), ints(out));
    EXPECT_FALSE(copy_ints_out(env, states, 2, new_ints({0}))) << "too short";
    // new_int_array makes a fresh array holding exactly the given count.
    jintArray made = new_int_array(env, states, 2);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ((std::vector<jint>{1, -1}), ints(made));
}

TEST_F(FakeJvm, TableDataNativesCheckRangesBeforeCopying)
{
    // The domain's peer has the "modelPeer" field the binding looks up.
    jint domain = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNewDomain(env, nullptr, new_object(new_class({"modelPeer"})));
    bx_node_t node = bx_domain_new_node(record<_bx_domain_structure>(domain), bx_node_category_chance,
                                        bx_node_kind_discrete);
    // A node with three states and no parents has a table of three values.
    ASSERT_EQ(0, bx_node_set_number_of_states(node, 3));
    jint table = handle(bx_node_get_table(node));
    jdoubleArray source = new_doubles({0.2, 0.3, 0.5});
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableSetData(env, nullptr, table, source, 0, 3));
    jdoubleArray target = new_doubles({-1, -1, -1});
    // Start indexes the table, while the array is filled from slot 0. Table values 1 and 2 (0.3,
    // 0.5) land in target slots 0 and 1.
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableGetData(env, nullptr, table, target, 1, 2));
    EXPECT_EQ((std::vector<jdouble>{0.3, 0.5, -1}), doubles(target));
    // Start at the size (even with count 0), past the end, or an array too short: usage, nothing copied.
    for (auto [start, count, length] : {std::tuple{3, 0, 3}, {2, 2, 3}, {0, 3, 2}, {-1, 1, 3}, {0, -1, 3}}) {
        jdoubleArray array = new_doubles(std::vector<jdouble>(static_cast<size_t>(length), 7.0));
        EXPECT_EQ(bx_error_usage, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableGetData(
                                      env, nullptr, table, array, start, count));
        EXPECT_EQ(bx_error_usage, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableSetData(
                                      env, nullptr, table, array, start, count));
        EXPECT_EQ(std::vector<jdouble>(static_cast<size_t>(length), 7.0), doubles(array));
    }
    // Any region call with a bad range would have made an exception pending through region_fits.
    // None is pending.
    EXPECT_EQ(nullptr, state.pending) << "no copy was tried";
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainDelete(env, nullptr, domain));
}

// --- Peers, the stash and the environment ---------------------------------------------

TEST_F(FakeJvm, NodeDeletionInACollectionStashesTheEnvironmentEverywhereAndClearsIt)
{
    fake_class* node_class = new_class({"nodePeer"});
    // A collection with two classes. The node is created in the first one only.
    jint collection = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNewClassCollection(env, nullptr);
    jint first = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxCCNewClass(env, nullptr, collection);
    jint second = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxCCNewClass(env, nullptr, collection);
    jobject peer = new_object(node_class);
    jint node = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainNewNode(
        env, nullptr, peer, first, bx_node_category_chance, bx_node_kind_discrete, bx_node_subtype_label);
    ASSERT_NE(0, node);
    // The test writes the handle into the peer field itself, as the Java side would.
    ref_of(peer)->target->fields["nodePeer"] = node;
    EXPECT_EQ(2, state.global_count) << "the peer's reference and its class's, cached in the class";

    auto* cc = record<_bx_cc_structure>(collection);
    auto* other = record<_bx_domain_structure>(second);
    // Seen from inside the engine call: the peer's field is cleared while
    // every class and the collection hold the environment.
    bool all_held = false;
    stash_probe::seen = &all_held;
    // Checks that the collection and both classes, including the class that lost no node, hold
    // this env while the peer field is cleared.
    stash_probe::observe = [&] {
        return cc->jni_env == env && other->java.jni_env == env &&
               record<_bx_domain_structure>(first)->java.jni_env == env;
    };
    // The probe is installed only for the delete and restored right after, so the other calls
    // write normally.
    state.functions.SetIntField = stash_probe::set;
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNodeDelete(env, nullptr, node));
    state.functions.SetIntField = set_int_field;
    EXPECT_TRUE(all_held);
    EXPECT_EQ(0, field(peer, "nodePeer"));
    EXPECT_EQ(1, state.global_count) << "the cached class reference stays with its class";
    // After the native returns, no class and not the collection keeps the env.
    EXPECT_EQ(nullptr, cc->jni_env);
    EXPECT_EQ(nullptr, other->java.jni_env);
    EXPECT_EQ(nullptr, record<_bx_domain_structure>(first)->java.jni_env);

    // Adding a domain: afterwards neither it nor the collection holds one.
    jint domain = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNewDomain(env, nullptr, new_object(new_class({"modelPeer"})));
    auto* added = record<_bx_domain_structure>(domain);
    // Adding a domain to the collection is a native that must also leave no env behind.
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxCCAddDomain(env, nullptr, collection, domain));
    EXPECT_EQ(nullptr, added->java.jni_env);
    EXPECT_EQ(nullptr, cc->jni_env);
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxCCDelete(env, nullptr, collection));
}

// A class deleted from the middle of the collection leaves the classes
// after it in the environment's reach: they hold it during a native call
// and are cleared after it, as every other class is.
TEST_F(FakeJvm, TheClassesAfterADeletedOneHoldTheEnvironmentAsTheOthersDo)
{
    jint collection = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNewClassCollection(env, nullptr);
    jint classes[3] = {};
    // Three classes are made; the middle one is deleted next.
    for (jint& class_ : classes)
        ASSERT_NE(0, class_ = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxCCNewClass(env, nullptr, collection));
    auto* last = record<_bx_domain_structure>(classes[2]);
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxClassDelete(env, nullptr, classes[1]));
    EXPECT_EQ(nullptr, last->java.jni_env);

    fake_class* node_class = new_class({"nodePeer"});
    jobject peer = new_object(node_class);
    jint node = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainNewNode(
        env, nullptr, peer, classes[2], bx_node_category_chance, bx_node_kind_discrete, bx_node_subtype_label);
    ASSERT_NE(0, node);
    ref_of(peer)->target->fields["nodePeer"] = node;
    bool held = false;
    stash_probe::seen = &held;
    // The probe watches only the class that sat after the deleted one.
    stash_probe::observe = [&] { return last->java.jni_env == env; };
    state.functions.SetIntField = stash_probe::set;
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNodeDelete(env, nullptr, node));
    state.functions.SetIntField = set_int_field;
    EXPECT_TRUE(held);
    EXPECT_EQ(0, field(peer, "nodePeer"));
    EXPECT_EQ(nullptr, last->java.jni_env);
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxCCDelete(env, nullptr, collection));
}

TEST_F(FakeJvm, FreePathsWithoutAStashedEnvironmentUseTheNativesOwn)
{
    fake_class* node_class = new_class({"nodePeer"});
    jobject peer = new_object(node_class);
    jint domain = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNewDomain(env, nullptr, new_object(new_class({"modelPeer"})));
    jint node = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainNewNode(
        env, nullptr, peer, domain, bx_node_category_chance, bx_node_kind_discrete, bx_node_subtype_label);
    ref_of(peer)->target->fields["nodePeer"] = node;
    auto* home = record<_bx_domain_structure>(domain);
    {
        // A native that stashes nothing (as structure learning does).
        native_scope scope(env);
        ASSERT_EQ(nullptr, home->java.jni_env);
        // This is a direct engine call made inside the scope, not through a native.
        ASSERT_EQ(0, bx_node_delete(record<_bx_node_structure>(node)));
    }
    EXPECT_EQ(0, field(peer, "nodePeer"));
    EXPECT_EQ(2, state.global_count) << "only the domain's reference and the cached node class are left";
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainDelete(env, nullptr, domain));
}

TEST_F(FakeJvm, ReleasingPeersKeepsAPendingExceptionAside)
{
    jobject domain_peer = new_object(new_class({"modelPeer"}));
    jint domain = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNewDomain(env, nullptr, domain_peer);
    jobject node_peer = new_object(new_class({"nodePeer"}));
    ASSERT_NE(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainNewNode(
                     env, nullptr, node_peer, domain, bx_node_category_chance, bx_node_kind_discrete,
                     bx_node_subtype_label));
    // Any nonzero value will do; reading 0 later shows the release ran.
    ref_of(node_peer)->target->fields["nodePeer"] = 7;
    fake_object* thrown = add_object(fake_object::throwable);
    // An exception is made pending before the native's work starts.
    state.pending = reinterpret_cast<reference*>(new_ref(thrown, false));
    {
        native_scope scope(env);
        // The env is stashed in the domain for the engine's free path.
        env_stash stash(env, record<_bx_domain_structure>(domain));
        ASSERT_EQ(0, bx_domain_delete(record<_bx_domain_structure>(domain)));
        stash.dismiss();
    }
    EXPECT_EQ(0, field(node_peer, "nodePeer"));
    ASSERT_NE(nullptr, state.pending);
    // TearDown also requires that no JNI call was made while this exception was pending. So the
    // binding must set it aside around its calls and throw it again afterwards; Throw makes a new
    // reference, hence the comparison by target.
    EXPECT_EQ(thrown, state.pending->target) << "the same exception is pending again";
    // Cleared so later calls in the test do not count as calls made with an exception pending.
    state.pending = nullptr;
}

TEST_F(FakeJvm, SettersReleaseTheReferenceTheyReplaceAndRefuseResultTables)
{
    jint domain = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNewDomain(env, nullptr, new_object(new_class({"modelPeer"})));
    bx_domain_t d = record<_bx_domain_structure>(domain);
    bx_node_t node = bx_domain_new_node(d, bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(node, 2));
    // Compiling the domain produces the junction tree fetched below.
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainCompile(env, nullptr, domain));
    jint tree = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainGetFirstJunctionTree(env, nullptr, domain);
    fake_class* tree_class = new_class({"jtPeer"});
    jobject first = new_object(tree_class), second = new_object(tree_class);
    // The first peer is set and its field written, as the Java side would.
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxJTSetBackpointer(env, nullptr, tree, first));
    ref_of(first)->target->fields["jtPeer"] = tree;
    // The second peer replaces the first.
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxJTSetBackpointer(env, nullptr, tree, second));
    EXPECT_EQ(0, field(first, "jtPeer")) << "the replaced peer's field is cleared";
    EXPECT_EQ(3, state.global_count) << "the replaced reference is released (domain, tree class, peer left)";
    // A null peer is refused with bx_error_no_memory and changes no references.
    EXPECT_EQ(bx_error_no_memory,
              Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxJTSetBackpointer(env, nullptr, tree, nullptr));
    EXPECT_EQ(3, state.global_count) << "a null peer changes nothing";

    bx_node_t list[] = {node, nullptr};
    // A marginal is a result table made by the engine on request.
    bx_table_t marginal = bx_domain_get_marginal(d, list);
    ASSERT_NE(nullptr, marginal);
    // A backpointer on a result table is refused with a usage error.
    EXPECT_EQ(bx_error_usage, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableSetBackpointer(
                                  env, nullptr, handle(marginal), new_object(new_class({"tablePeer"}))));
    EXPECT_EQ(3, state.global_count) << "a result table gets no reference";
    // The marginal is deleted by the test itself.
    ASSERT_EQ(0, bx_table_delete(marginal));
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainDelete(env, nullptr, domain));
}

TEST_F(FakeJvm, AModelsPeerIsReplacedWithReleaseAndReleasedWithTheModel)
{
    jint domain = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNewDomain(env, nullptr, new_object(new_class({"modelPeer"})));
    fake_class* node_class = new_class({"nodePeer"});
    jint node = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainNewNode(
        env, nullptr, new_object(node_class), domain, bx_node_category_chance, bx_node_kind_discrete,
        bx_node_subtype_label);
    // An empty, null-terminated node list, used when creating the model.
    bx_node_t none[] = {nullptr};
    bx_model_t model = bx_node_new_model(record<_bx_node_structure>(node), none);
    ASSERT_NE(nullptr, model);
    jint model_handle = handle(model);
    fake_class* model_class = new_class({"modelPeer"});
    jobject first = new_object(model_class), second = new_object(model_class);
    // Each peer's field is written after its backpointer is set, as the Java side would.
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxModelSetBackpointer(env, nullptr, model_handle, first));
    ref_of(first)->target->fields["modelPeer"] = model_handle;
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxModelSetBackpointer(env, nullptr, model_handle, second));
    ref_of(second)->target->fields["modelPeer"] = model_handle;
    EXPECT_EQ(0, field(first, "modelPeer")) << "the replaced peer is cleared";
    // Deleting the node also frees its model and clears the model's current peer.
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNodeDelete(env, nullptr, node));
    EXPECT_EQ(0, field(second, "modelPeer")) << "the model went with its node";
    EXPECT_EQ(nullptr, record<_bx_model_structure>(model_handle));
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainDelete(env, nullptr, domain));
}

// --- Listeners ------------------------------------------------------------------------

TEST_F(FakeJvm, AThrowingListenerEndsTheParseWithNoDomainLeft)
{
    // The single method key joins name and signature; the body finds its arguments by that
    // signature.
    fake_class* listener_class = new_class({}, {"parseError(ILjava/lang/String;)V"});
    std::vector<std::string> messages;
    // Arguments are read in signature order: the int, then the message string. The message is
    // recorded and then an exception is made pending.
    listener_class->methods.begin()->second.body = [&](va_list args) {
        (void)va_arg(args, jint);
        auto message = va_arg(args, jstring);
        messages.push_back(ref_of(message)->target->text);
        throw_new();
    };
    jobject listener = new_object(listener_class);
    const std::string text = "node A { states = (\"a\" \"b\"); }\nnode B { states = (\"a\" \"b\"); }\n"
                             "potential (A) { }\npotential (B) { }\n";
    jint result = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNetParseDomainFromString(
        env, nullptr, new_object(new_class({"modelPeer"})), new_string(text), listener);
    // Handle 0 means no domain was made, and the code is bx_error_jni.
    EXPECT_EQ(0, result);
    EXPECT_EQ(bx_error_jni, bx_error_code());
    EXPECT_EQ(1u, messages.size()) << "nothing reported after the throw";
    EXPECT_NE(nullptr, state.pending) << "the exception stays for the caller";
    // Cleared by the test, since TearDown does not check a pending exception.
    state.pending = nullptr;
}

TEST_F(FakeJvm, AThrowingClassLoaderLeavesNoClassAndReleasesThePeersItsLoadsGot)
{
    // mkstemp replaces the XXXXXX with a unique suffix and creates the file.
    char box_path[] = "/tmp/bx_jni_box_XXXXXX";
    char top_path[] = "/tmp/bx_jni_top_XXXXXX";
    int box_fd = mkstemp(box_path), top_fd = mkstemp(top_path);
    ASSERT_GE(box_fd, 0);
    ASSERT_GE(top_fd, 0);
    // Top has an instance of Box, which the parse does not know. So parsing Top asks the
    // listener's insertClass to load Box.
    const std::string box = "class Box { inputs = (X); outputs = (O); node X {} node O {} }\n";
    const std::string top = "class Top { node A {} instance I : Box (X = A) {} }\n";
    ASSERT_EQ(static_cast<ssize_t>(box.size()), write(box_fd, box.data(), box.size()));
    ASSERT_EQ(static_cast<ssize_t>(top.size()), write(top_fd, top.data(), top.size()));
    close(box_fd);
    close(top_fd);

    jint collection = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNewClassCollection(env, nullptr);
    // The collection's Java object has no fields; it is only passed back to the listener.
    jobject collection_object = new_object(new_class({}));
    fake_class* domain_class = new_class({"modelPeer"});
    jobject box_peer = new_object(domain_class);
    fake_class* listener_class =
        new_class({}, {"insertClass(Ljava/lang/String;LCOM/bexil/BXAPI/ClassCollection;)V"});
    // Inside the listener: Box is parsed into the same collection, given a peer, and then an
    // exception is thrown. The nested calls run before anything is pending.
    listener_class->methods.begin()->second.body = [&](va_list) {
        // Loads Box, gives it a peer, then throws.
        EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNetParseClasses(
                         env, nullptr, new_string(box_path), collection, collection_object, nullptr));
        jint box_class = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxCCGetClassByName(
            env, nullptr, collection, new_string("Box"));
        EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxClassSetBackpointer(env, nullptr, box_class,
                                                                                          box_peer));
        ref_of(box_peer)->target->fields["modelPeer"] = box_class;
        throw_new();
    };
    // The outer parse reads Top and triggers the listener.
    jint status = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNetParseClasses(
        env, nullptr, new_string(top_path), collection, collection_object, new_object(listener_class));
    EXPECT_EQ(bx_error_jni, status);
    EXPECT_EQ(bx_error_jni, bx_error_code());
    // Box, loaded by the listener during this parse, is removed along with Top.
    EXPECT_EQ(0u, record<_bx_cc_structure>(collection)->count) << "the classes of the parse are gone";
    EXPECT_EQ(0, field(box_peer, "modelPeer"));
    EXPECT_NE(nullptr, state.pending) << "thrown again for the caller";
    state.pending = nullptr;
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxCCDelete(env, nullptr, collection));
    // The two temporary files are removed from disk.
    std::remove(box_path);
    std::remove(top_path);
}

// --- Log files ------------------------------------------------------------------------

TEST_F(FakeJvm, ALogFileWhoseClosingFailedIsDropped)
{
    jint domain = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNewDomain(env, nullptr, new_object(new_class({"modelPeer"})));
    bx_domain_t d = record<_bx_domain_structure>(domain);
    // Buffered bytes that cannot be written: closing fails.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(nullptr, full);
    // Full buffering keeps the bytes in the stream's buffer, so the failure shows only when the
    // stream is flushed on closing.
    std::setvbuf(full, nullptr, _IOFBF, 4096);
    std::fputs("pending", full);
    // The stream is placed on the domain directly, bypassing the natives.
    d->log_file = full;
    // Setting a null log file closes the current stream. The failed close returns bx_error_io.
    EXPECT_EQ(bx_error_io, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainSetLogFile(env, nullptr, domain,
                                                                                           nullptr, JNI_FALSE));
    EXPECT_EQ(nullptr, d->log_file) << "the closed stream is not kept";
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainDelete(env, nullptr, domain));
}

}  // namespace
