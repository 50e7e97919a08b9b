// tests/model/log_test.cpp: the writer of a domain's log: no log means
// successful no-ops, text reaches the stream unchanged, and the first failed
// write is kept (io at once, later writes skipped).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "model/log.h"

namespace {

using bx::detail::log_writer;

TEST(LogWriter, WithoutALogEveryWriteSucceedsAndWritesNothing)
{
    log_writer log(static_cast<FILE*>(nullptr));
    EXPECT_FALSE(log.active());
    EXPECT_EQ(bx_error_none, log.put("text"));
    EXPECT_EQ(bx_error_none, log.format("%d", 1));
    EXPECT_EQ(bx_error_none, log.flush());
}

TEST(LogWriter, WritesTheTextsUnchanged)
{
    FILE* stream = std::tmpfile();
    ASSERT_NE(nullptr, stream);
    log_writer log(stream);
    EXPECT_EQ(bx_error_none, log.put("Cliques:\n"));
    EXPECT_EQ(bx_error_none, log.format("%s = %g\n", "x", 0.5));
    EXPECT_EQ(bx_error_none, log.flush());
    std::rewind(stream);
    char text[64] = {};
    EXPECT_EQ(17u, std::fread(text, 1, sizeof text - 1, stream));
    EXPECT_EQ(std::string("Cliques:\nx = 0.5\n"), text);
    std::fclose(stream);
}

TEST(LogWriter, KeepsTheFirstFailure)
{
    FILE* stream = std::fopen("/dev/full", "w");
    if (!stream) GTEST_SKIP() << "no /dev/full";
    std::setvbuf(stream, nullptr, _IONBF, 0);  // every write reaches the device and fails
    log_writer log(stream);
    _bx_error_code = bx_error_none;
    EXPECT_EQ(bx_error_io, log.put("a line\n"));
    EXPECT_EQ(bx_error_io, _bx_error_code);   // set at once
    _bx_error_code = bx_error_none;
    EXPECT_EQ(bx_error_io, log.format("%d\n", 2));
    EXPECT_EQ(bx_error_none, _bx_error_code);  // skipped: the code is not set again
    EXPECT_EQ(bx_error_io, log.flush());
    EXPECT_EQ(bx_error_io, log.status());
    std::fclose(stream);
}

}  // namespace
