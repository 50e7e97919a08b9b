// tests/updater/winapi_test.cpp: the installer's Windows functions on POSIX
// files: read-only targets are refused, a copy never leaves its target
// half-written, and a link at the target is replaced, not written through.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "updater_files.h"
#include "winapi.h"

namespace {

using bx::test::make_read_only;
using bx::test::read_file;
using bx::test::temporary_directory;
using bx::test::write_file;

// The target starts as an existing writable file, so each refusal below has to come from the flag
// or the read-only bit and not from a missing target.
TEST(Move, ReplacesOnlyWhenAskedAndNeverAReadOnlyFile)
{
    temporary_directory directory;
    const std::string source = directory / "source", target = directory / "target";
    write_file(source, "source");
    write_file(target, "target");

    // Flags 0 omit MOVEFILE_REPLACE_EXISTING, so an existing target makes the move fail.
    EXPECT_EQ(FALSE, MoveFileExA(source.c_str(), target.c_str(), 0));
    make_read_only(target);
    // Even with MOVEFILE_REPLACE_EXISTING, a read-only target is refused, and both files keep
    // their contents.
    EXPECT_EQ(FALSE, MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ("source", read_file(source));
    EXPECT_EQ("target", read_file(target));

    // Making the target writable again turns the same call into a success.
    ASSERT_EQ(0, chmod(target.c_str(), 0644));
    EXPECT_NE(FALSE, MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ("source", read_file(target));
    // The listing names each entry followed by a space, so only the target remains after the move.
    EXPECT_EQ("target ", directory.listing());

    // A missing source fails whatever the flags.
    EXPECT_EQ(FALSE, MoveFileExA((directory / "missing").c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    // Flags 0 succeed here because the source name no longer exists after the earlier move.
    EXPECT_NE(FALSE, MoveFileExA(target.c_str(), source.c_str(), 0));
    EXPECT_EQ("source ", directory.listing());
}

TEST(Copy, WritesANewFileWithTheSourcesBytesAndPermissions)
{
    temporary_directory directory;
    const std::string source = directory / "source", target = directory / "target";
    // The pattern repeats every 251 bytes and includes zero bytes, so a copy that stopped at a NUL
    // or mangled bytes would not match.
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    write_file(source, bytes);
    // The odd mode 0750 lets the check at the end tell copied permissions from a default.
    ASSERT_EQ(0, chmod(source.c_str(), 0750));
    write_file(target, "old");

    // Passing TRUE as the third argument refuses an existing target and leaves "old" in place.
    EXPECT_EQ(FALSE, CopyFileA(source.c_str(), target.c_str(), TRUE));
    EXPECT_EQ("old", read_file(target));
    EXPECT_NE(FALSE, CopyFileA(source.c_str(), target.c_str(), FALSE));
    EXPECT_EQ(bytes, read_file(target));
    struct stat status;
    ASSERT_EQ(0, stat(target.c_str(), &status));
    // Masking with 0777 compares only the permission bits, not the file-type bits.
    EXPECT_EQ(0750u, status.st_mode & 0777);
    // Exactly two entries prove that no temporary file was left beside the target.
    EXPECT_EQ("source target ", directory.listing());
}

TEST(Copy, FailuresLeaveTheTargetAndNoStrayFile)
{
    temporary_directory directory;
    const std::string source = directory / "source", target = directory / "target";
    write_file(source, "source");
    write_file(target, "target");

    EXPECT_EQ(FALSE, CopyFileA((directory / "missing").c_str(), target.c_str(), FALSE));
    // The directory itself is passed as the source.
    EXPECT_EQ(FALSE, CopyFileA(directory.path().c_str(), target.c_str(), FALSE));  // a directory
    make_read_only(target);
    EXPECT_EQ(FALSE, CopyFileA(source.c_str(), target.c_str(), FALSE));
    EXPECT_EQ("target", read_file(target));
    // None of the three failures left the target changed or a partial file behind.
    EXPECT_EQ("source target ", directory.listing());
}

// The file-size limit makes a write fail after the first few kilobytes, as a
// full disk would.
TEST(Copy, FailingMidwayLeavesTheTargetWhole)
{
    temporary_directory directory;
    const std::string source = directory / "source", target = directory / "target";
    // The 256 KiB source is far larger than the 4096-byte limit, so the write must fail partway
    // through.
    write_file(source, std::string(256 * 1024, 'n'));
    write_file(target, "the installed file");

    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    // Only the soft limit is lowered, so the saved limits can be restored without privilege.
    small.rlim_cur = 4096;
    // Ignoring SIGXFSZ makes an oversized write return an error instead of killing the test
    // process.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const BOOL copied = CopyFileA(source.c_str(), target.c_str(), FALSE);
    // Limit and signal are restored before any expectation, so a failing check cannot leave them
    // in force.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(FALSE, copied);
    EXPECT_EQ("the installed file", read_file(target));
    // A full directory listing of two entries shows the partial copy was removed.
    EXPECT_EQ("source target ", directory.listing());
}

TEST(Copy, ReplacesALinkInsteadOfWritingThroughIt)
{
    // The link points into a second directory, so any write through it would land outside the
    // copy's directory.
    temporary_directory directory, outside;
    const std::string source = directory / "source", target = directory / "target";
    const std::string elsewhere = outside / "elsewhere";
    write_file(source, "update");
    write_file(elsewhere, "someone else's file");
    ASSERT_EQ(0, symlink(elsewhere.c_str(), target.c_str()));

    EXPECT_NE(FALSE, CopyFileA(source.c_str(), target.c_str(), FALSE));
    EXPECT_EQ("someone else's file", read_file(elsewhere));
    struct stat status;
    // lstat inspects the link itself, and S_ISREG shows the link was replaced by a regular file
    // rather than followed.
    ASSERT_EQ(0, lstat(target.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ("update", read_file(target));
}

}  // namespace
