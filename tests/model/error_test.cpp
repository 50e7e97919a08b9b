// tests/model/error_test.cpp: the thread's error code and the error table.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "model/base.h"
#include "support/refusal.h"

namespace {

// A fresh thread reads bx_error_none; an error set here, by refusing a null node, does not show in
// a thread started afterwards.
TEST(ErrorCode, StartsAtNoneInEveryThreadAndIsPerThread)
{
    // Starting at -1, which is not bx_error_none, makes the first check pass only if the thread
    // really wrote its own code.
    int seen = -1;
    std::thread([&] { seen = bx_error_code(); }).join();
    EXPECT_EQ(bx_error_none, seen);

    stale_error_code();
    ASSERT_EQ(nullptr, bx_node_get_name(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    std::thread([&] { seen = bx_error_code(); }).join();
    EXPECT_EQ(bx_error_none, seen);  // another thread's code is untouched
}

TEST(ErrorCode, ErrorFunctionsLeaveTheCodeUnchanged)
{
    // The usage error is set first, so the reads below show whether the name and description
    // lookups disturb it.
    ASSERT_EQ(nullptr, bx_node_get_name(nullptr));
    (void)bx_error_name(bx_error_io);
    (void)bx_error_description(bx_error_io);
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // A second read still sees usage: reading the code does not clear it.
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST(ErrorTable, NamesAndDescriptions)
{
    // The codes are plain ints so that out-of-table values, such as -1 and 46, can be cast in; in
    // a Java build code 44 is "jni" and "error" moves to 45.
    struct Case {
        int code;
        const char* name;
    } const cases[] = {
        {0, "none"},
        {1, "usage"},
        {3, "no_memory"},
        {17, "enumeration"},
        {21, "inconsistency_or_underflow"},
        {40, "illegal_binding"},
        {41, "no_such_error"},
        {42, "no_such_error"},
        {43, "no_such_error"},
        {-1, "no_such_error"},
        {46, "no_such_error"},
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
        {44, "jni"},
        {45, "error"},
#else
        {44, "error"},
        {45, "no_such_error"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(c.name, bx_error_name(static_cast<bx_error_t>(c.code)));
    }
    // Codes above and below the table both fall back to "No such error."
    EXPECT_STREQ("No such error.", bx_error_description(static_cast<bx_error_t>(43)));
    EXPECT_STREQ("No such error.", bx_error_description(static_cast<bx_error_t>(-7)));
    EXPECT_STREQ("The operation requires a compiled domain.", bx_error_description(bx_error_not_compiled));
    EXPECT_EQ(std::string("The specified evidence violates the \"free will\" condition, or evidence on "
                          "a decision node is not an instantiation."),
              bx_error_description(bx_error_invalid_evidence));
    EXPECT_EQ(44, bx_error_error);
}

}  // namespace
