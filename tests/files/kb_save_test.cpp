// tests/files/kb_save_test.cpp: where a KB save writes. A symbolic link
// stays a link and the file it names is written; a named pipe is written
// through; a replaced file keeps its mode and owner, and a new one gets the
// mode that opening a new file gives; names up to the longest the system
// takes are saved; a hard-linked name gets a file of its own; and a save
// that fails leaves the old file as it was and nothing beside it. Each case
// runs in a scratch directory of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/kb_files.h"
#include "support/net_text.h"
#include "support/scratch_directory.h"
#include "support/test_domain.h"

namespace {

using bx::test::status_of;
using bx::test::write_file;

using bx::test::bytes;
using bx::test::domain_ptr;
using bx::test::net_text;
using bx::test::read_gz;
using bx::test::scratch_directory;

// A -> B with a table of its own: A (2 states), B (3 states); with
// state_count, B has that many states and a table of pseudo-random
// numbers, which compress to several bytes each.
domain_ptr small_domain(size_t state_count = 3)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t b = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    EXPECT_EQ(0, bx_node_set_name(a, "A"));
    EXPECT_EQ(0, bx_node_set_name(b, "B"));
    EXPECT_EQ(0, bx_node_set_number_of_states(a, 2));
    EXPECT_EQ(0, bx_node_set_number_of_states(b, state_count));
    EXPECT_EQ(0, bx_node_add_parent(b, a));
    bx_table_t table = bx_node_get_table(b);
    bx_number_t* data = bx_table_get_data(table);
    uint32_t random = 12345;
    for (size_t i = 0; i < bx_table_get_size(table); ++i) {
        random = random * 1664525u + 1013904223u;
        data[i] = bx_number_t(double(random >> 8) / double(1u << 24) + 0.001);
    }
    return domain;
}

// The NET text of the domain a KB file loads into; "<no load>" when it
// does not load.
std::string loaded_text(const std::string& path)
{
    domain_ptr domain = bx::test::load(path);
    return domain ? net_text(domain.get()) : "<no load>";
}

std::string raw_contents(const std::string& path)
{
    return bx::test::file_contents(path);
}

std::string link_text(const std::string& path)
{
    char text[4096];
    const ssize_t length = readlink(path.c_str(), text, sizeof text);
    return length < 0 ? "<no link>" : std::string(text, size_t(length));
}

const std::string old_contents = "the contents before the save";

// A symbolic link stays a link, however it is written and chained: the file
// it names (at its end, in another directory, or not there yet) is
// written, under a temporary name in that file's directory that is gone
// afterwards.
TEST(KbSaveTarget, SymbolicLinksStayLinksAndTheFileTheyNameIsWritten)
{
    struct example {
        const char* what;
        std::vector<const char*> directories;
        std::vector<std::pair<const char*, const char*>> links;  // name, text ("@" for the scratch directory)
        const char* target;                                     // the file that the links end at
        bool target_exists;
    };
    const example examples[] = {
        {"relative link", {}, {{"l.kb", "t.kb"}}, "t.kb", true},
        {"absolute link", {}, {{"l.kb", "@/t.kb"}}, "t.kb", true},
        {"chain of links into a subdirectory", {"sub"}, {{"l.kb", "m.kb"}, {"m.kb", "sub/t.kb"}}, "sub/t.kb", true},
        {"link out of a subdirectory", {"sub"}, {{"sub/l.kb", "../t.kb"}}, "t.kb", true},
        {"link to a file not there yet", {}, {{"l.kb", "new.kb"}}, "new.kb", false},
    };
    domain_ptr domain = small_domain();
    const std::string text = net_text(domain.get());
    for (const example& e : examples) {
        SCOPED_TRACE(e.what);
        scratch_directory dir;
        for (const char* name : e.directories) ASSERT_EQ(0, mkdir((dir / name).c_str(), 0755));
        if (e.target_exists) write_file(dir / e.target, old_contents);
        for (const auto& [name, target] : e.links) {
            const std::string text_of_link = target[0] == '@' ? dir.path() + (target + 1) : target;
            ASSERT_EQ(0, symlink(text_of_link.c_str(), (dir / name).c_str()));
        }
        const std::string before = dir.listing();
        const std::string saved_name = dir / e.links.front().first;

        ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), saved_name.c_str(), nullptr))
            << bx_error_name(bx_error_code());
        EXPECT_STREQ(saved_name.c_str(), bx_domain_get_file_name(domain.get()));
        for (const auto& [name, target] : e.links) {
            EXPECT_TRUE(S_ISLNK(status_of(dir / name).st_mode)) << name;
            EXPECT_EQ(target[0] == '@' ? dir.path() + (target + 1) : target, link_text(dir / name)) << name;
        }
        EXPECT_TRUE(S_ISREG(status_of(dir / e.target).st_mode));
        EXPECT_EQ(text, loaded_text(dir / e.target));
        EXPECT_EQ(text, loaded_text(saved_name));
        const std::string after = dir.listing();
        if (e.target_exists)
            EXPECT_EQ(before, after) << "nothing left beside the file";
        else
            EXPECT_EQ(before + " " + e.target, after);
    }
}

// A named pipe is written through, as the text writers write: the reader
// at its other end gets the file, and the pipe stays a pipe.
TEST(KbSaveTarget, ANamedPipeIsWrittenThrough)
{
    domain_ptr domain = small_domain(200);
    scratch_directory dir;
    const std::string pipe = dir / "pipe.kb", plain = dir / "plain.kb";
    ASSERT_EQ(0, mkfifo(pipe.c_str(), 0644));
    // The read end, and a write end of the test's own that keeps the reader
    // from seeing the end of the data before the save has written (and that
    // lets the reader finish even when the save never opens the pipe).
    const int read_end = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(read_end, 0);
    ASSERT_EQ(0, fcntl(read_end, F_SETFL, fcntl(read_end, F_GETFL) & ~O_NONBLOCK));
    const int held = open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(read_end, buffer, sizeof buffer)) > 0;) received.append(buffer, size_t(n));
    });
    const bx_status_t status = bx_domain_save_as_kb(domain.get(), pipe.c_str(), "pw");
    close(held);
    reader.join();
    close(read_end);
    ASSERT_EQ(0, status) << bx_error_name(bx_error_t(status));
    EXPECT_TRUE(S_ISFIFO(status_of(pipe).st_mode));
    EXPECT_EQ("pipe.kb", dir.listing());

    // The bytes are those of the same save into a regular file.
    ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), plain.c_str(), "pw"));
    write_file(dir / "received.kb", received);
    EXPECT_TRUE(read_gz(plain) == read_gz(dir / "received.kb"));
    EXPECT_FALSE(read_gz(plain).empty());
}

// The links under /proc/self/fd are no paths the save could follow: their
// text names a pipe as "pipe:[...]" and a deleted file as its old path with
// " (deleted)". The save writes through such a name, as opening it does,
// and makes no file anywhere: the reader at the other end of a pipe gets
// the file, and the deleted file (which no directory holds) is written.
TEST(KbSaveTarget, NamesOfDescriptorsAreWrittenThrough)
{
    domain_ptr domain = small_domain(200);
    const std::string text = net_text(domain.get());
    scratch_directory dir;
    {
        SCOPED_TRACE("a pipe");
        int ends[2];
        ASSERT_EQ(0, pipe(ends));
        std::string received;
        std::thread reader([&] {
            char buffer[4096];
            for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) received.append(buffer, size_t(n));
        });
        const std::string name = "/proc/self/fd/" + std::to_string(ends[1]);
        const bx_status_t status = bx_domain_save_as_kb(domain.get(), name.c_str(), nullptr);
        close(ends[1]);
        reader.join();
        close(ends[0]);
        EXPECT_EQ(0, status) << bx_error_name(bx_error_t(status));
        write_file(dir / "received.kb", received);
        EXPECT_EQ(text, loaded_text(dir / "received.kb"));
        std::remove((dir / "received.kb").c_str());
    }
    {
        SCOPED_TRACE("a deleted file");
        const int fd = open((dir / "deleted.kb").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, unlink((dir / "deleted.kb").c_str()));
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        EXPECT_EQ(0, bx_domain_save_as_kb(domain.get(), name.c_str(), nullptr)) << bx_error_name(bx_error_code());
        EXPECT_EQ(text, loaded_text(name));
        close(fd);
    }
    EXPECT_EQ("", dir.listing());
}

// A file that a save replaces keeps its mode (a file of mode 0600 holding
// a password-protected network stays 0600) and, where the process may set
// them, its owner and group; a new file gets 0666 less the umask, as a file
// opened for writing does.
TEST(KbSaveTarget, AReplacedFileKeepsItsModeAndOwnerAndANewOneTakesTheUmask)
{
    domain_ptr domain = small_domain();
    for (const mode_t mode : {0600, 0640, 0604, 0660, 0751}) {
        SCOPED_TRACE(mode);
        scratch_directory dir;
        const std::string file = dir / "t.kb";
        write_file(file, old_contents);
        ASSERT_EQ(0, chmod(file.c_str(), mode));
        ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), file.c_str(), "secret"));
        EXPECT_EQ(mode, status_of(file).st_mode & 07777);
        EXPECT_EQ("t.kb", dir.listing());
    }
    const std::pair<mode_t, mode_t> masks[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}};
    for (const auto& [mask, mode] : masks) {
        SCOPED_TRACE(mask);
        scratch_directory dir;
        const mode_t saved_mask = umask(mask);
        const bx_status_t status = bx_domain_save_as_kb(domain.get(), (dir / "new.kb").c_str(), nullptr);
        umask(saved_mask);
        ASSERT_EQ(0, status);
        EXPECT_EQ(mode, status_of(dir / "new.kb").st_mode & 07777);
    }
    if (geteuid() != 0) return;  // only a privileged process gives files to others
    scratch_directory dir;
    const std::string file = dir / "t.kb";
    write_file(file, old_contents);
    ASSERT_EQ(0, chown(file.c_str(), 4242, 4343));
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), file.c_str(), nullptr));
    const struct stat status = status_of(file);
    EXPECT_EQ(4242u, status.st_uid);
    EXPECT_EQ(4343u, status.st_gid);
    EXPECT_EQ(0640u, status.st_mode & 07777);
}

// Every name the system takes is saved: the temporary name is short, not
// the file's name with something added.
TEST(KbSaveTarget, NamesUpToTheLongestTheSystemTakesAreSaved)
{
    domain_ptr domain = small_domain();
    const std::string text = net_text(domain.get());
    scratch_directory dir;
    const long longest = pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 16);
    for (const long length : {1L, longest - 10, longest - 5, longest - 1, longest}) {
        SCOPED_TRACE(length);
        const std::string name(size_t(length), 'k');
        ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), (dir / name).c_str(), nullptr))
            << bx_error_name(bx_error_code());
        EXPECT_EQ(text, loaded_text(dir / name));
        EXPECT_EQ(name, dir.listing());
        std::remove((dir / name).c_str());
    }
    EXPECT_EQ(bx_error_io, bx_domain_save_as_kb(domain.get(), (dir / std::string(size_t(longest) + 1, 'k')).c_str(),
                                                nullptr));
    EXPECT_EQ("", dir.listing());
}

// A save does not write a hard-linked file in place (a failure could not
// leave it as it was then): the saved name gets a file of its own, and the
// other names keep the old contents.
TEST(KbSaveTarget, AHardLinkedNameGetsAFileOfItsOwn)
{
    domain_ptr domain = small_domain();
    scratch_directory dir;
    write_file(dir / "a.kb", old_contents);
    ASSERT_EQ(0, link((dir / "a.kb").c_str(), (dir / "b.kb").c_str()));
    ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), (dir / "a.kb").c_str(), nullptr));
    EXPECT_EQ(net_text(domain.get()), loaded_text(dir / "a.kb"));
    EXPECT_EQ(old_contents, raw_contents(dir / "b.kb"));
    EXPECT_EQ(1u, status_of(dir / "a.kb").st_nlink);
    EXPECT_EQ(1u, status_of(dir / "b.kb").st_nlink);
    EXPECT_EQ("a.kb b.kb", dir.listing());
}

// A save that fails leaves the file at the name as it was, the domain's
// file name as it was, and nothing beside them: a write that fails on the
// way (the file size limit), a directory at the name, links that end
// nowhere, a directory that is not there, and a file the process may not
// write.
TEST(KbSaveTarget, AFailedSaveLeavesTheOldFileAndNothingElse)
{
    struct example {
        const char* what;
        void (*prepare)(const scratch_directory& dir);
        const char* name;  // saved to
        bool size_limit;   // saved under a file size limit of 4 KB
    };
    const example examples[] = {
        {"a write that fails on the way", [](const scratch_directory&) {}, "t.kb", true},
        {"a directory at the name", [](const scratch_directory& dir) { ASSERT_EQ(0, mkdir((dir / "d.kb").c_str(), 0755)); },
         "d.kb", false},
        {"a loop of links",
         [](const scratch_directory& dir) {
             ASSERT_EQ(0, symlink("l2.kb", (dir / "l1.kb").c_str()));
             ASSERT_EQ(0, symlink("l1.kb", (dir / "l2.kb").c_str()));
         },
         "l1.kb", false},
        {"a directory that is not there", [](const scratch_directory&) {}, "missing/t.kb", false},
        {"a name that ends in a slash", [](const scratch_directory&) {}, "t.kb/", false},
    };
    domain_ptr domain = small_domain(2000);  // more than 4 KB compressed in either number type
    for (const example& e : examples) {
        SCOPED_TRACE(e.what);
        scratch_directory dir;
        write_file(dir / "t.kb", old_contents);
        e.prepare(dir);
        const std::string before = dir.listing();
        struct stat kind {};
        const bool existed = lstat((dir / e.name).c_str(), &kind) == 0;
        struct rlimit saved_limit {};
        void (*saved_handler)(int) = SIG_DFL;
        if (e.size_limit) {
            ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved_limit));
            saved_handler = signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = saved_limit;
            limit.rlim_cur = 4096;
            ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
        }
        const bx_status_t status = bx_domain_save_as_kb(domain.get(), (dir / e.name).c_str(), nullptr);
        if (e.size_limit) {
            setrlimit(RLIMIT_FSIZE, &saved_limit);
            signal(SIGXFSZ, saved_handler);
        }
        EXPECT_EQ(bx_error_io, status);
        EXPECT_TRUE(old_contents == raw_contents(dir / "t.kb")) << "the old file was changed";
        EXPECT_EQ(before, dir.listing());
        EXPECT_EQ(nullptr, bx_domain_get_file_name(domain.get()));
        if (existed) {
            EXPECT_EQ(kind.st_mode & S_IFMT, status_of(dir / e.name).st_mode & S_IFMT);
        }
    }

    if (geteuid() == 0) return;  // a privileged process may write any file
    scratch_directory dir;
    write_file(dir / "t.kb", old_contents);
    ASSERT_EQ(0, chmod((dir / "t.kb").c_str(), 0444));
    EXPECT_EQ(bx_error_io, bx_domain_save_as_kb(domain.get(), (dir / "t.kb").c_str(), nullptr));
    EXPECT_EQ(old_contents, raw_contents(dir / "t.kb"));
    EXPECT_EQ(0444u, status_of(dir / "t.kb").st_mode & 07777);
    EXPECT_EQ("t.kb", dir.listing());
}

}  // namespace
