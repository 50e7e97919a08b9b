// tests/variants/jnative_arrays_test.cpp: the natives that exchange Java
// arrays, driven through the stand-in JNI environment, its array calls
// counted: states and configurations are copied
// element by element between Java ints and the engine's size_t, the -1 that
// ends a case list becomes SIZE_MAX, and null or short arrays are refused
// with usage before the engine reads them (a null array before any call
// into Java).
#include <gtest/gtest.h>

#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frame.h"
#include "jnative_fake_jvm.h"
#include "model/model.h"
#include "natives_support.h"
#include "registry.h"
#include "tables/tables.h"

// Compilation stops here unless the engine was built for Java, because the natives below exist
// only in that build.
static_assert(BX_JAVA_BUILD, "this test is built from the Java build's engine objects");

// Declares each exported native with the JNIEnv* and jobject prefix every JNI function takes, and
// __VA_OPT__ adds the comma only when further parameters follow.
#define NATIVE(result, name, ...) \
    extern "C" result Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_##name(JNIEnv*, jobject __VA_OPT__(, ) __VA_ARGS__)
// These declarations match the exported symbol names, so the tests call the natives directly
// without a Java class.
NATIVE(jint, bxTableGetIndexFromConfiguration, jint, jintArray);
NATIVE(jint, bxTableGetConfigurationFromIndex, jint, jintArray, jint);
NATIVE(jint, bxTableGetData, jint, jdoubleArray, jint, jint);
NATIVE(jint, bxDomainComputeSensitivityData, jint, jint, jintArray);
NATIVE(jint, bxNodeGetSensitivityConstants, jint, jint, jint, jdoubleArray);
NATIVE(jint, bxNodeGetSensitivityConstants2, jint, jint, jint, jint, jdoubleArray);
NATIVE(jint, bxDomainFindMAPConfigurations, jint, jint, jdouble);
NATIVE(jintArray, bxDomainGetMAPConfiguration, jint, jint);
NATIVE(jint, bxDomainGetConvolution, jint, jint, jint, jint, jdoubleArray);

namespace {

using namespace bx::jni;

// --- Counting the array calls -----------------------------------------------------

// The array functions of the stand-in, each call counted, so that a test can
// tell that a null array was refused before any call into Java.
int array_calls = 0;

// Each counted wrapper increments array_calls and then forwards to the matching bx_test function
// unchanged.
jsize JNICALL counted_array_length(JNIEnv* e, jarray array)
{
    ++array_calls;
    return bx_test::get_array_length(e, array);
}

void JNICALL counted_get_ints(JNIEnv* e, jintArray array, jsize start, jsize count, jint* out)
{
    ++array_calls;
    bx_test::get_int_array_region(e, array, start, count, out);
}

void JNICALL counted_set_ints(JNIEnv* e, jintArray array, jsize start, jsize count, const jint* in)
{
    ++array_calls;
    bx_test::set_int_array_region(e, array, start, count, in);
}

void JNICALL counted_set_doubles(JNIEnv* e, jdoubleArray array, jsize start, jsize count, const jdouble* in)
{
    ++array_calls;
    bx_test::set_double_array_region(e, array, start, count, in);
}

jintArray JNICALL counted_new_ints(JNIEnv* e, jsize length)
{
    ++array_calls;
    return bx_test::fake_new_int_array(e, length);
}

// The fixture reroutes the environment's array functions through the counting wrappers.
class JavaArrays : public bx_test::FakeJvm {
protected:
    void SetUp() override
    {
        FakeJvm::SetUp();
        // The counter is reset after the base setup, so calls made while setting up do not count.
        array_calls = 0;
        // Overwriting these table entries makes every array access by a native go through
        // array_calls.
        auto& f = state.functions;
        f.GetArrayLength = counted_array_length;
        f.GetIntArrayRegion = counted_get_ints;
        f.SetIntArrayRegion = counted_set_ints;
        f.SetDoubleArrayRegion = counted_set_doubles;
        f.NewIntArray = counted_new_ints;
    }

    // The default 7.0 is a sentinel, so any slot a native did not write still reads 7.0.
    jdoubleArray filled(size_t n, double fill = 7.0) { return new_doubles(std::vector<jdouble>(n, fill)); }
    // Overloads let a test read back either int or double arrays with the same name.
    static std::vector<jint>& values_of(jintArray array) { return ints(array); }
    static std::vector<jdouble>& values_of(jdoubleArray array) { return doubles(array); }

    // A list handle of the records' handles with its terminating 0.
    template <class T>
    static jint list_of(std::vector<T*> records)
    {
        // One slot more than the records is allocated, and the loop fills only the first
        // records.size() slots, so the last holds the terminating 0.
        jint list = registry_new_list(static_cast<jint>(records.size() + 1));
        for (size_t i = 0; i < records.size(); ++i)
            EXPECT_TRUE(registry_list_set(list, static_cast<jint>(i), handle(records[i])));
        return list;
    }
};

// A domain of A (2 states) -> B (3 states) -> C (2 states) with fixed
// tables, compiled.
struct Chain {
    // Members are initialised in declaration order, so domain exists before node() adds a, b and c
    // to it.
    bx_domain_t domain = bx_new_domain();
    bx_node_t a = node(2), b = node(3), c = node(2);

    bx_node_t node(size_t states)
    {
        bx_node_t n = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_number_of_states(n, states));
        return n;
    }
    Chain()
    {
        EXPECT_EQ(0, bx_node_add_parent(b, a));
        EXPECT_EQ(0, bx_node_add_parent(c, b));
        const double pa[] = {0.3, 0.7};
        // Two rows of three, one per state of A: 0.2+0.5+0.3 and 0.6+0.1+0.3 each sum to 1; pc
        // likewise gives one row of two per state of B.
        const double pb[] = {0.2, 0.5, 0.3, 0.6, 0.1, 0.3};
        const double pc[] = {0.9, 0.1, 0.4, 0.6, 0.25, 0.75};
        std::copy(pa, pa + 2, bx_table_get_data(bx_node_get_table(a)));
        std::copy(pb, pb + 6, bx_table_get_data(bx_node_get_table(b)));
        std::copy(pc, pc + 6, bx_table_get_data(bx_node_get_table(c)));
        // Compilation comes after the tables are filled, and the tests below rely on a compiled
        // domain.
        EXPECT_EQ(0, bx_domain_compile(domain));
    }
    ~Chain() { bx_domain_delete(domain); }
};

TEST_F(JavaArrays, ConfigurationsAreCopiedElementByElement)
{
    Chain chain;
    // For the configuration {1, 2}, the index is 1 × 3 + 2 = 5, B varying fastest.
    bx_table_t table = bx_node_get_table(chain.b);  // (A, B): 2 x 3
    const jint h = handle(table);
    // Only the first two elements are read; the third element, 99, shows that nothing past the
    // table's node count is read or written.
    jintArray states = new_ints({1, 2, 99});  // a longer array: the extra element stays
    EXPECT_EQ(5, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableGetIndexFromConfiguration(env, nullptr, h,
                                                                                                    states));
    // Index 3 decodes back as A = 3 / 3 = 1 and B = 3 % 3 = 0.
    EXPECT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableGetConfigurationFromIndex(env, nullptr, h,
                                                                                                    states, 3));
    EXPECT_EQ((std::vector<jint>{1, 0, 99}), values_of(states));
    // A negative state is read as an unsigned 32-bit number: out of range.
    EXPECT_EQ(-1, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableGetIndexFromConfiguration(
                      env, nullptr, h, new_ints({-1, 0})));
    EXPECT_EQ(bx_error_usage, error_code());

    // calls is an upper bound: a null array allows no array call, and an array allows only reading
    // its length.
    struct Refused {
        const char* what;
        jintArray states;
        jint index;
        int calls;  // array calls the binding may make before refusing
    };
    // The table has 2 × 3 = 6 entries, so index 6 is the first one out of range.
    for (const Refused& r : {Refused{"null", nullptr, 0, 0}, Refused{"short", new_ints({1}), 0, 1},
                             Refused{"index equal to the size", new_ints({0, 0}), 6, 1},
                             Refused{"negative index", new_ints({0, 0}), -1, 1}}) {
        SCOPED_TRACE(r.what);
        array_calls = 0;
        // A snapshot taken beforehand lets the test show that a refused call wrote nothing into
        // the array.
        std::vector<jint> before = r.states ? values_of(r.states) : std::vector<jint>{};
        EXPECT_EQ(bx_error_usage, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableGetConfigurationFromIndex(
                                      env, nullptr, h, r.states, r.index));
        EXPECT_EQ(bx_error_usage, error_code());
        EXPECT_LE(array_calls, r.calls);
        if (r.states) {
            EXPECT_EQ(before, values_of(r.states)) << "nothing written";
        }
    }
    // Both natives must reject a null array before touching the environment, so the counter stays
    // 0 across both calls.
    array_calls = 0;
    EXPECT_EQ(-1, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableGetIndexFromConfiguration(env, nullptr, h,
                                                                                                     nullptr));
    EXPECT_EQ(bx_error_usage, error_code());
    EXPECT_EQ(bx_error_usage, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxTableGetData(env, nullptr, h,
                                                                                               nullptr, 0, 1));
    EXPECT_EQ(0, array_calls) << "a null array is refused before any call into Java";
}

TEST_F(JavaArrays, SensitivityArraysAreCheckedBeforeUse)
{
    Chain chain;
    // Evidence on C followed by a sum-normal propagation gives the domain something to compute
    // sensitivities from.
    ASSERT_EQ(0, bx_node_select_state(chain.c, 1));
    ASSERT_EQ(0, bx_domain_propagate(chain.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    const jint d = handle(chain.domain);
    // The list has two outputs, A and B, so the native needs a states array of at least two
    // elements.
    const jint outputs = list_of<_bx_node_structure>({chain.a, chain.b});
    // One state for two outputs: the engine would read past it.
    for (jintArray states : {static_cast<jintArray>(nullptr), new_ints({0})}) {
        array_calls = 0;
        EXPECT_EQ(bx_error_usage, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainComputeSensitivityData(
                                      env, nullptr, d, outputs, states));
        // A null array makes no call; a one-element array costs exactly the length read before it
        // is refused.
        EXPECT_EQ(states ? 1 : 0, array_calls) << "only the length is read";
    }
    // Each state widened on its own: output B in state 2.
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainComputeSensitivityData(env, nullptr, d,
                                                                                                  outputs,
                                                                                                  new_ints({1, 2})));
    // A sensitivity set exists for output index 1, the second output in the list.
    EXPECT_NE(nullptr, bx_domain_get_sensitivity_set_by_output(chain.domain, 1));

    const jint b = handle(chain.b);
    // The array named four holds five slots, so the fifth still reading 7.0 shows the native
    // writes exactly four.
    jdoubleArray four = filled(5), six = filled(6);
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNodeGetSensitivityConstants(env, nullptr, b, 0, 1,
                                                                                                 four));
    bx_number_t alpha, beta, gamma, delta;
    // The C function's four constants for the same arguments are the expected values for the
    // native's first four slots.
    ASSERT_EQ(0, bx_node_get_sensitivity_constants_by_output(chain.b, 0, 1, &alpha, &beta, &gamma, &delta));
    EXPECT_EQ((std::vector<jdouble>{alpha, beta, gamma, delta, 7.0}), values_of(four));
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNodeGetSensitivityConstants2(env, nullptr, b, 0,
                                                                                                  3, 1, six));
    // The sixth slot changing from 7.0 shows the second native fills all six.
    EXPECT_NE(7.0, values_of(six)[5]);

    // Each case is either null or one slot short of what its native writes: three instead of four,
    // five instead of six.
    struct Refused {
        const char* what;
        jdoubleArray constants;
        bool two;
    };
    for (const Refused& r : {Refused{"null, four", nullptr, false}, Refused{"three", filled(3), false},
                             Refused{"null, six", nullptr, true}, Refused{"five", filled(5), true}}) {
        SCOPED_TRACE(r.what);
        array_calls = 0;
        jint status = r.two ? Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNodeGetSensitivityConstants2(
                                  env, nullptr, b, 0, 3, 1, r.constants)
                            : Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxNodeGetSensitivityConstants(
                                  env, nullptr, b, 0, 1, r.constants);
        EXPECT_EQ(bx_error_usage, status);
        EXPECT_EQ(bx_error_usage, error_code());
        // Only the length of a non-null array is read before refusal, and nothing is written, as
        // the next check confirms.
        EXPECT_EQ(r.constants ? 1 : 0, array_calls) << "only the length is read";
        if (r.constants) {
            EXPECT_EQ(std::vector<jdouble>(values_of(r.constants).size(), 7.0), values_of(r.constants));
        }
    }
    // The outputs list was made through the registry and is released here.
    registry_list_delete(outputs);
}

TEST_F(JavaArrays, MapConfigurationsAndConvolutionTotals)
{
    Chain chain;
    const jint d = handle(chain.domain);
    // The nodes are listed as C then B, so each Java configuration is compared in that order.
    const jint nodes = list_of<_bx_node_structure>({chain.c, chain.b});
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainFindMAPConfigurations(env, nullptr, d, nodes,
                                                                                                 1e-6));
    const size_t count = bx_domain_get_number_of_map_configurations(chain.domain);
    // C has 2 states and B has 3, so there are 2 × 3 = 6 configurations, all of them above the
    // 1e-6 threshold.
    ASSERT_EQ(6u, count) << "every configuration of C and B is above 1e-6";
    for (size_t i = 0; i < count; ++i) {
        jintArray got = Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainGetMAPConfiguration(
            env, nullptr, d, static_cast<jint>(i));
        ASSERT_NE(nullptr, got);
        const size_t* expected = bx_domain_get_map_configuration(chain.domain, i);
        // Each size_t state of the engine's configuration is cast to jint and compared element by
        // element with the Java array.
        EXPECT_EQ((std::vector<jint>{static_cast<jint>(expected[0]), static_cast<jint>(expected[1])}),
                  values_of(got));
    }
    // Index count is one past the last configuration, so the native returns null and sets a usage
    // error.
    EXPECT_EQ(nullptr, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainGetMAPConfiguration(
                           env, nullptr, d, static_cast<jint>(count)));
    EXPECT_EQ(bx_error_usage, error_code());
    registry_list_delete(nodes);

    // Totals of a count of events, each impactful when a Boolean is true, of
    // a numbered severity: the same draws as the C function's from the same
    // seed, copied into the whole Java array.
    bx_domain_t domain = bx_new_domain();
    // The lambda builds a chance node of subtype number, giving its states the listed values in
    // order.
    auto numbered = [&](std::vector<double> values) {
        bx_node_t n = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_number_of_states(n, values.size()));
        EXPECT_EQ(0, bx_node_set_subtype(n, bx_node_subtype_number));
        for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(0, bx_node_set_state_value(n, i, values[i]));
        return n;
    };
    // The count node takes the values 0, 1 or 2, and the severity node takes 1 or 5.
    bx_node_t count_node = numbered({0, 1, 2}), severity = numbered({1, 5});
    bx_node_t impact = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(impact, 2));
    ASSERT_EQ(0, bx_node_set_subtype(impact, bx_node_subtype_boolean));
    ASSERT_EQ(0, bx_domain_compile(domain));
    // Seeding 17 before the C call and again before the native gives both calls the same random
    // draws.
    ASSERT_EQ(0, bx_domain_seed_random(domain, 17));
    double* expected = bx_domain_get_convolution(domain, count_node, impact, severity, 5);
    ASSERT_NE(nullptr, expected);
    ASSERT_EQ(0, bx_domain_seed_random(domain, 17));
    // Five slots match the 5 passed to the C function, so the whole Java array is compared.
    jdoubleArray totals = filled(5);
    const jint hd = handle(domain), hc = handle(count_node), hi = handle(impact), hs = handle(severity);
    ASSERT_EQ(0, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainGetConvolution(env, nullptr, hd, hc, hi, hs,
                                                                                          totals));
    EXPECT_EQ(std::vector<jdouble>(expected, expected + 5), values_of(totals));
    // The C function's array is released with std::free.
    std::free(expected);
    array_calls = 0;
    // A null totals array is refused before any array call.
    EXPECT_EQ(bx_error_usage, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainGetConvolution(
                                  env, nullptr, hd, hc, hi, hs, nullptr));
    EXPECT_EQ(0, array_calls) << "a null array is refused before any call into Java";
    // An empty array is refused too, with a usage status.
    EXPECT_EQ(bx_error_usage, Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_bxDomainGetConvolution(
                                  env, nullptr, hd, hc, hi, hs, filled(0)));
    bx_domain_delete(domain);
}

// The case lists of bxDomainSaveCases: 32-bit slots read without sign, the
// ending -1 as SIZE_MAX, 0 for every case, and a list without -1 refused.
TEST_F(JavaArrays, CaseListsEndWithSizeMax)
{
    // The lambda adds no terminator, so each list holds exactly the given slots.
    auto list = [](std::vector<jint> slots) {
        jint l = registry_new_list(static_cast<jint>(slots.size()));
        for (size_t i = 0; i < slots.size(); ++i) EXPECT_TRUE(registry_list_set(l, static_cast<jint>(i), slots[i]));
        return l;
    };
    case_list cases;
    // The -1 at slot 2 ends this list, and the test reads only up to that point.
    jint ended = list({2, 0, -1, 5});
    ASSERT_TRUE(cases.take(ended));
    EXPECT_EQ(2u, cases.get()[0]);
    EXPECT_EQ(0u, cases.get()[1]);
    EXPECT_EQ(SIZE_MAX, cases.get()[2]);
    // -2 is read as 2^32 − 2 = 4294967294, not as a negative count.
    jint negative = list({-2, -1});
    ASSERT_TRUE(cases.take(negative));
    EXPECT_EQ(4294967294u, cases.get()[0]) << "read as an unsigned 32-bit number";
    EXPECT_EQ(SIZE_MAX, cases.get()[1]);
    // Handle 0 yields a null pointer, which stands for every case.
    ASSERT_TRUE(cases.take(0));
    EXPECT_EQ(nullptr, cases.get()) << "every case";
    // A list with no -1 is refused with a usage error.
    jint unended = list({1, 2});
    EXPECT_FALSE(cases.take(unended));
    EXPECT_EQ(bx_error_usage, error_code());
    // An arbitrary number used as a list handle is refused the same way.
    EXPECT_FALSE(cases.take(12345678));
    EXPECT_EQ(bx_error_usage, error_code());
    // Each delete still succeeds, so take left the lists registered.
    for (jint l : {ended, negative, unended}) EXPECT_TRUE(registry_list_delete(l));
}

}  // namespace
