// tests/files/replace_file_test.cpp: where every writer's save goes (KB
// files, NET files of a domain and of a class collection, case and data
// files). A save that fails on the way over a regular file leaves it as it
// was and nothing beside it; a name of one of the process's descriptors is
// written through that descriptor, between what was written to it before
// and after the save; a file whose directory entry cannot be replaced
// (another user's file in a sticky directory, a new file or a rename that
// the system refuses) is written through its name; an owner that cannot be
// set leaves the mode as it was; a data sync that fails fails the save and
// keeps the old file. The system's refusals are made by the save's test
// hook where a test cannot arrange them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "files/files.h"
#include "support/net_text.h"
#include "support/scratch_directory.h"
#include "support/test_classes.h"
#include "support/test_domain.h"

namespace {

using bx::test::status_of;
using bx::test::write_file;

using bx::detail::save_call;
using bx::test::collection_ptr;
using bx::test::domain_ptr;
using bx::test::file_contents;
using bx::test::scratch_directory;

constexpr size_t node_count = 30, state_count = 8, case_count = 20;

// A network that every writer has a few kilobytes of to write: a domain of
// labelled nodes with tables of pseudo-random numbers, a state selected in
// each node and cases of every node; and a collection whose one class
// holds the same nodes.
struct network {
    domain_ptr domain{bx_new_domain()};
    collection_ptr collection = bx::test::new_collection();
    std::vector<bx_node_t> nodes;  // the domain's, NULL-terminated

    network()
    {
        bx_class_t class_ = bx::test::named_class(collection.get(), "C");
        uint32_t random = 12345;
        EXPECT_EQ(0, bx_domain_set_number_of_cases(domain.get(), case_count));
        for (size_t i = 0; i < node_count; ++i) {
            const std::string name = "N" + std::to_string(i);
            const std::string label = "the label of node " + std::to_string(i);
            for (bx_node_t node :
                 {bx::test::discrete_node(reinterpret_cast<bx_class_t>(domain.get()), state_count),
                  bx::test::discrete_node(class_, state_count)}) {
                EXPECT_EQ(0, bx_node_set_name(node, name.c_str()));
                EXPECT_EQ(0, bx_node_set_label(node, label.c_str()));
                bx_table_t table = bx_node_get_table(node);
                bx_number_t* data = bx_table_get_data(table);
                for (size_t k = 0; k < bx_table_get_size(table); ++k) {
                    random = random * 1664525u + 1013904223u;
                    data[k] = bx_number_t(double(random >> 8) / double(1u << 24) + 0.001);
                }
            }
            bx_node_t node = bx_domain_get_node_by_name(domain.get(), name.c_str());
            EXPECT_EQ(0, bx_node_select_state(node, i % state_count));
            for (size_t c = 0; c < case_count; ++c)
                EXPECT_EQ(0, bx_node_set_case_state(node, c, (i + c) % state_count));
            nodes.push_back(node);
        }
        nodes.push_back(nullptr);
    }
};

struct writer {
    const char* what;
    bx_status_t (*save)(network& net, const char* file_name);
};

const writer writers[] = {
    {"KB",
     [](network& net, const char* name) { return bx_domain_save_as_kb(net.domain.get(), name, nullptr); }},
    {"NET", [](network& net, const char* name) { return bx_domain_save_as_net(net.domain.get(), name); }},
    {"classes", [](network& net, const char* name) { return bx_cc_save_as_net(net.collection.get(), name); }},
    {"case", [](network& net, const char* name) { return bx_domain_save_case(net.domain.get(), name); }},
    {"data",
     [](network& net, const char* name) {
         return bx_domain_save_cases(net.domain.get(), name, net.nodes.data(), nullptr, 1, " ", "*");
     }},
};

const std::string old_contents = "the contents before the save\n";

// The bytes that a writer saves into a new file of its own.
std::string saved_bytes(const writer& w, network& net)
{
    scratch_directory dir;
    const std::string file = dir / "plain";
    EXPECT_EQ(0, w.save(net, file.c_str())) << w.what << ": " << bx_error_name(bx_error_code());
    return file_contents(file);
}

// Makes every call of the kind fail with the error number for the scope's
// life.
class failing_call {
public:
    failing_call(save_call call, int error_number) : call_(call)
    {
        bx::detail::fail_save_call(call, error_number);
    }
    ~failing_call() { bx::detail::fail_save_call(call_, 0); }
    failing_call(const failing_call&) = delete;
    failing_call& operator=(const failing_call&) = delete;

private:
    save_call call_;
};

// A file size limit of the given bytes for the scope's life, with the
// signal that a write beyond it would raise ignored: the write fails with
// EFBIG instead.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes)
    {
        EXPECT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved_limit_));
        saved_handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_limit_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_limit_);
        signal(SIGXFSZ, saved_handler_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    struct rlimit saved_limit_ {};
    void (*saved_handler_)(int) = SIG_DFL;
};

// A save that fails on the way (the file size limit: a full disk or an
// io error fail the same write) leaves a regular file at the name as it
// was, at the end of a symbolic link too, and nothing beside it.
TEST(ReplaceFile, AFailedSaveKeepsTheOldFileAndLeavesNothingBeside)
{
    network net;
    constexpr rlim_t limit = 256;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        ASSERT_GT(saved_bytes(w, net).size(), 2 * limit) << "the save must go beyond the limit";
        for (const bool through_link : {false, true}) {
            SCOPED_TRACE(through_link ? "through a link" : "by its name");
            scratch_directory dir;
            write_file(dir / "old", old_contents);
            ASSERT_EQ(0, chmod((dir / "old").c_str(), 0640));
            if (through_link) {
                ASSERT_EQ(0, symlink("old", (dir / "link").c_str()));
            }
            const std::string before = dir.listing();
            const ino_t inode = status_of(dir / "old").st_ino;
            bx_status_t status;
            {
                file_size_limit size_limit(limit);
                status = w.save(net, (dir / (through_link ? "link" : "old")).c_str());
            }
            EXPECT_EQ(bx_error_io, status);
            EXPECT_EQ(old_contents, file_contents(dir / "old"));
            EXPECT_EQ(inode, status_of(dir / "old").st_ino);
            EXPECT_EQ(0640u, status_of(dir / "old").st_mode & 07777);
            EXPECT_EQ(before, dir.listing());
        }
    }
}

// A name of one of the process's descriptors, open for writing on a
// regular file, is written through that descriptor from its offset on:
// the file stays the descriptor's (the same file at its name, not
// replaced), and what was written to the descriptor before and after the
// save stays around the saved bytes, as in { echo before; prog; echo
// after; } > out. The names: /dev/fd/N, /proc/self/fd/N, /proc/<pid>/fd/N
// and a symbolic link to one of them.
TEST(ReplaceFile, ANameOfADescriptorIsWrittenThroughTheDescriptor)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const int form : {0, 1, 2, 3}) {
            SCOPED_TRACE(form);
            scratch_directory dir;
            const std::string file = dir / "out";
            for (const int flags :
                 {O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND, O_RDWR | O_CREAT}) {
                const int fd = open(file.c_str(), flags | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                const std::string number = std::to_string(fd);
                const std::string names[] = {"/dev/fd/" + number, "/proc/self/fd/" + number,
                                             "/proc/" + std::to_string(getpid()) + "/fd/" + number,
                                             dir / "link"};
                if (form == 3) {
                    ASSERT_EQ(0, symlink(names[0].c_str(), names[3].c_str()));
                }
                ASSERT_EQ(7, write(fd, "before\n", 7));
                EXPECT_EQ(0, w.save(net, names[form].c_str())) << bx_error_name(bx_error_code());
                ASSERT_EQ(6, write(fd, "after\n", 6));
                struct stat held {};
                ASSERT_EQ(0, fstat(fd, &held));
                close(fd);
                EXPECT_EQ(held.st_ino, status_of(file).st_ino) << "the descriptor's file was replaced";
                EXPECT_EQ(1u, held.st_nlink);
                EXPECT_TRUE("before\n" + saved + "after\n" == file_contents(file)) << "flags " << flags;
                std::remove(file.c_str());
                std::remove(names[3].c_str());
            }
            EXPECT_EQ("", dir.listing());
        }
    }
}

// The shell's case: a child process whose standard output is the file
// saves to /dev/stdout between what its parent writes before and after on
// the same open file.
TEST(ReplaceFile, ASaveToStandardOutputKeepsWhatTheShellWroteAroundIt)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        scratch_directory dir;
        const std::string file = dir / "out";
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(7, write(fd, "before\n", 7));
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) _exit(100);
            _exit(w.save(net, "/dev/stdout"));
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        ASSERT_EQ(6, write(fd, "after\n", 6));
        close(fd);
        EXPECT_TRUE("before\n" + saved + "after\n" == file_contents(file));
        EXPECT_EQ("out", dir.listing());
    }
}

// A file whose directory entry cannot be replaced but that the process may
// write is written through its name: the file at the name stays the same
// file (its inode, mode and links) with the saved bytes, and nothing is
// left beside it. The system refuses the new file beside it (a directory
// the process may not write, a read-only directory above a file mounted on
// its own), or the rename over it (a file mounted on its own, another
// user's file in a sticky directory), or the new file cannot take the old
// one's mode; the test hook makes it refuse.
TEST(ReplaceFile, AFileWhoseEntryCannotBeReplacedIsWrittenThroughItsName)
{
    struct refusal {
        save_call call;
        int error_number;
    };
    const refusal refusals[] = {
        {save_call::temporary, EACCES}, {save_call::temporary, EROFS}, {save_call::rename, EBUSY},
        {save_call::rename, EPERM},     {save_call::rename, EXDEV},    {save_call::mode, EPERM},
    };
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const refusal& r : refusals) {
            SCOPED_TRACE(static_cast<int>(r.call));
            SCOPED_TRACE(r.error_number);
            scratch_directory dir;
            write_file(dir / "old", old_contents);
            ASSERT_EQ(0, chmod((dir / "old").c_str(), 0604));
            ASSERT_EQ(0, link((dir / "old").c_str(), (dir / "other").c_str()));
            const ino_t inode = status_of(dir / "old").st_ino;
            {
                failing_call refused(r.call, r.error_number);
                EXPECT_EQ(0, w.save(net, (dir / "old").c_str())) << bx_error_name(bx_error_code());
            }
            EXPECT_TRUE(saved == file_contents(dir / "old"));
            EXPECT_EQ(inode, status_of(dir / "old").st_ino);
            EXPECT_EQ(0604u, status_of(dir / "old").st_mode & 07777);
            EXPECT_TRUE(saved == file_contents(dir / "other")) << "the file's other name sees the same file";
            EXPECT_EQ("old other", dir.listing());
        }
    }
}

// Failures that leave the old file as it was and nothing beside it: a
// data sync that fails (the data might not be on disk when the name leads
// to it), a rename or a new file that fails for another reason than the
// directory entry (an io error, a full disk).
TEST(ReplaceFile, AFailedSyncOrRenameKeepsTheOldFile)
{
    struct failure {
        save_call call;
        int error_number;
    };
    const failure failures[] = {
        {save_call::data_sync, EIO},    {save_call::data_sync, ENOSPC}, {save_call::rename, EIO},
        {save_call::temporary, ENOSPC}, {save_call::temporary, EDQUOT},
    };
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        for (const failure& f : failures) {
            SCOPED_TRACE(static_cast<int>(f.call));
            SCOPED_TRACE(f.error_number);
            scratch_directory dir;
            write_file(dir / "old", old_contents);
            bx_status_t status;
            {
                failing_call failed(f.call, f.error_number);
                status = w.save(net, (dir / "old").c_str());
            }
            EXPECT_EQ(bx_error_io, status);
            EXPECT_EQ(old_contents, file_contents(dir / "old"));
            EXPECT_EQ("old", dir.listing());
        }
    }
}

// What a save may go on without: a directory sync that fails (the new file
// is in place already), a data sync that the file system does not support
// (EINVAL), and an owner or group that cannot be set, for whatever reason
// (EPERM for another user, EINVAL for ids that a user namespace does not
// map): the new file then keeps the old one's mode with the process's own
// owner and group.
TEST(ReplaceFile, ASaveGoesOnWithoutWhatTheSystemDoesNotAllow)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const save_call call : {save_call::directory_sync, save_call::data_sync}) {
            scratch_directory dir;
            write_file(dir / "old", old_contents);
            failing_call unsupported(call, call == save_call::data_sync ? EINVAL : EIO);
            EXPECT_EQ(0, w.save(net, (dir / "old").c_str())) << bx_error_name(bx_error_code());
            EXPECT_TRUE(saved == file_contents(dir / "old"));
            EXPECT_EQ("old", dir.listing());
        }
        if (geteuid() != 0) continue;  // only a privileged process makes another user's file
        for (const int error_number : {EPERM, EINVAL}) {
            SCOPED_TRACE(error_number);
            scratch_directory dir;
            write_file(dir / "old", old_contents);
            ASSERT_EQ(0, chown((dir / "old").c_str(), 4242, 4343));
            ASSERT_EQ(0, chmod((dir / "old").c_str(), 0640));
            {
                failing_call refused(save_call::owner, error_number);
                EXPECT_EQ(0, w.save(net, (dir / "old").c_str())) << bx_error_name(bx_error_code());
            }
            const struct stat status = status_of(dir / "old");
            EXPECT_TRUE(saved == file_contents(dir / "old"));
            EXPECT_EQ(0640u, status.st_mode & 07777);
            EXPECT_EQ(geteuid(), status.st_uid);
            EXPECT_EQ("old", dir.listing());
        }
    }
}

// Another user's file of mode 0666 in a sticky directory (as in /tmp),
// saved by a process of a third user: only the file's owner may replace
// its entry, so the file is written through its name and stays that
// user's. A child process takes the third user's ids.
TEST(ReplaceFile, AnotherUsersFileInAStickyDirectoryIsWrittenThrough)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making another user's file and taking a third user's ids needs privilege";
    network net;
    constexpr uid_t owner = 4242, saver = 4343;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        scratch_directory dir;
        ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
        const std::string sticky = dir / "sticky", file = dir / "sticky/old";
        ASSERT_EQ(0, mkdir(sticky.c_str(), 0777));
        ASSERT_EQ(0, chmod(sticky.c_str(), 01777));
        write_file(file, old_contents);
        ASSERT_EQ(0, chown(file.c_str(), owner, owner));
        ASSERT_EQ(0, chmod(file.c_str(), 0666));
        const ino_t inode = status_of(file).st_ino;
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(saver) != 0 || setuid(saver) != 0) _exit(100);
            _exit(w.save(net, file.c_str()));
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_TRUE(saved == file_contents(file));
        EXPECT_EQ(inode, status_of(file).st_ino);
        EXPECT_EQ(owner, status_of(file).st_uid);
        EXPECT_EQ("sticky sticky/old", dir.listing());
    }
}

// The text writers now replace a regular file as the KB writer does: a
// replaced file keeps its mode, a new one gets 0666 less the umask, a
// symbolic link stays a link and the file it names is written, and a
// hard-linked name gets a file of its own.
TEST(ReplaceFile, TheTextWritersReplaceAsTheKbWriterDoes)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        scratch_directory dir;
        write_file(dir / "old", old_contents);
        ASSERT_EQ(0, chmod((dir / "old").c_str(), 0604));
        ASSERT_EQ(0, link((dir / "old").c_str(), (dir / "other").c_str()));
        ASSERT_EQ(0, symlink("old", (dir / "link").c_str()));
        const mode_t saved_mask = umask(027);
        const bx_status_t through_link = w.save(net, (dir / "link").c_str());
        const bx_status_t new_file = w.save(net, (dir / "new").c_str());
        umask(saved_mask);
        ASSERT_EQ(0, through_link);
        ASSERT_EQ(0, new_file);
        EXPECT_TRUE(S_ISLNK(status_of(dir / "link").st_mode));
        EXPECT_TRUE(saved == file_contents(dir / "old"));
        EXPECT_EQ(0604u, status_of(dir / "old").st_mode & 07777);
        EXPECT_EQ(1u, status_of(dir / "old").st_nlink);
        EXPECT_EQ(old_contents, file_contents(dir / "other"));
        EXPECT_EQ(0640u, status_of(dir / "new").st_mode & 07777);
        EXPECT_EQ("link new old other", dir.listing());
    }
}

}  // namespace
