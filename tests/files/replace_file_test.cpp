// tests/files/replace_file_test.cpp: where every writer's save goes (KB
// files, NET files of a domain and of a class collection, case and data
// files). A save that fails on the way over a regular file, or whose
// process is killed during it, leaves it as it was and nothing beside it;
// a name of one of the process's descriptors is written through that
// descriptor, between what was written to it before and after the save; a
// file whose directory entry cannot be replaced (a new file or a rename
// that the system refuses, an append-only directory, an owner or a group
// that a new file cannot take) is written through its name, and never
// another file that took the name meanwhile; a sync that fails fails the save and keeps the old
// file, and the sync covers the new file's mode and owner. The system's
// own walk decides which links are followed, and its guards of sticky
// world-writable directories which files may be opened there. The system's
// refusals are made by the save's test hook where a test cannot arrange
// them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "files/files.h"
#include "support/net_text.h"
#include "support/scratch_directory.h"
#include "support/test_classes.h"
#include "support/test_domain.h"

namespace {

// A sync of a regular file, with the file's status as it was synced.
struct noted_sync {
    bool whole;  // fsync: data, mode and owner; fdatasync: the data
    struct stat status;
};

// The syncs of this thread, while a test notes them; NULL otherwise.
thread_local std::vector<noted_sync>* t_noted_syncs = nullptr;

void note_sync(int fd, bool whole)
{
    struct stat status {};
    if (t_noted_syncs && fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        t_noted_syncs->push_back({whole, status});
}

}  // namespace

// The test program's own fsync and fdatasync stand between the engine and
// the system, so that a test sees which file is synced, how and when.
extern "C" int fsync(int fd)
{
    note_sync(fd, true);
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd)
{
    note_sync(fd, false);
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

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

// The wait status of a child process that runs the body and exits with
// what it returns.
int child_status(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) ADD_FAILURE() << "no child process";
    return status;
}

// The exit status of a child process that takes the user's ids (the first
// of the groups its own, all of them its groups) and saves; 100 where it
// cannot take them.
int save_as(uid_t user, const std::vector<gid_t>& groups, const std::function<bx_status_t()>& save)
{
    const int status = child_status([&] {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(groups.front()) != 0 || setuid(user) != 0)
            return 100;
        return int(save());
    });
    EXPECT_TRUE(WIFEXITED(status)) << "the child process was ended by a signal";
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr uid_t nobody = 65534;

// A world-writable sticky directory in the scratch directory, as /tmp is,
// which every user can reach; its path.
std::string sticky_directory(const scratch_directory& dir)
{
    const std::string sticky = dir / "sticky";
    EXPECT_EQ(0, chmod(dir.path().c_str(), 0755));
    EXPECT_EQ(0, mkdir(sticky.c_str(), 0777));
    EXPECT_EQ(0, chmod(sticky.c_str(), 01777));
    return sticky;
}

// The kernel's guards of world-writable sticky directories
// (fs.protected_symlinks, fs.protected_regular, fs.protected_fifos) for the
// scope's life. On: each that is off is turned on (1) and put back after
// the scope, also when the test fails on the way. Off: they are left as
// they are, which off_here() must have found off: a test never lowers a
// setting of the whole host. The test programs of both number types run
// side by side: they take turns through a lock on a setting's file, also
// while a test relies on the guards being off.
class sticky_guards {
public:
    explicit sticky_guards(bool on)
    {
        lock_ = open(setting_file(0).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_TRUE(lock_ >= 0 && flock(lock_, LOCK_EX) == 0) << "the settings cannot be locked";
        for (size_t i = 0; i < setting_count; ++i) {
            const std::string value = read_setting(i);
            if (!on) {
                EXPECT_EQ('0', value.empty() ? ' ' : value[0]) << setting_file(i) << " was turned on meanwhile";
            } else if (value.empty() || value[0] == '0') {
                saved_[i] = value;
                EXPECT_TRUE(!value.empty() && write_setting(i, "1")) << setting_file(i);
            }
        }
    }
    ~sticky_guards()
    {
        for (size_t i = 0; i < setting_count; ++i)
            if (!saved_[i].empty() && !write_setting(i, saved_[i]))
                ADD_FAILURE() << setting_file(i) << " is not put back to " << saved_[i];
        if (lock_ >= 0) close(lock_);
    }
    sticky_guards(const sticky_guards&) = delete;
    sticky_guards& operator=(const sticky_guards&) = delete;

    // Why the guards cannot be turned on here: a process without
    // privilege, a kernel without them, /proc/sys read-only (in a
    // container); empty where they can.
    static std::string unavailable()
    {
        if (geteuid() != 0) return "setting the kernel's guards of sticky directories needs privilege";
        for (size_t i = 0; i < setting_count; ++i)
            if (access(setting_file(i).c_str(), W_OK) != 0) return setting_file(i) + " cannot be set here";
        return std::string();
    }
    // Why a test that needs the guards off cannot run here: one of them is
    // on (or cannot be read), and a test never turns one off; empty where
    // all are off. Asked again under the lock by sticky_guards(false).
    static std::string not_off_here()
    {
        for (size_t i = 0; i < setting_count; ++i) {
            const std::string value = read_setting(i);
            if (value.empty() || value[0] != '0')
                return setting_file(i) + " is on here (or unreadable), and a test never turns it off";
        }
        return std::string();
    }

private:
    static constexpr size_t setting_count = 3;

    static std::string setting_file(size_t i)
    {
        static const char* const names[setting_count] = {"protected_symlinks", "protected_regular",
                                                         "protected_fifos"};
        return std::string("/proc/sys/fs/") + names[i];
    }
    static std::string read_setting(size_t i)
    {
        char text[32] = {};
        const int fd = open(setting_file(i).c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t length = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0) close(fd);
        return length > 0 ? std::string(text, size_t(length)) : std::string();
    }
    static bool write_setting(size_t i, const std::string& value)
    {
        const int fd = open(setting_file(i).c_str(), O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && write(fd, value.data(), value.size()) == ssize_t(value.size());
        return (fd < 0 || close(fd) == 0) && written;
    }

    int lock_ = -1;
    std::string saved_[setting_count];  // empty: not changed
};

// A file system where the scratch directory lies that makes unnamed files.
bool makes_unnamed_files(const scratch_directory& dir)
{
    const int fd = open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// The two kinds of new file a save writes: unnamed until complete where
// the file system makes unnamed files, else named from the start (the
// test hook refuses unnamed ones as a file system without them would).
const char* const new_file_kinds[] = {"an unnamed new file", "a named new file"};

// A save that fails on the way (the file size limit: a full disk or an
// io error fail the same write) leaves a regular file at the name as it
// was, at the end of a symbolic link too, and nothing beside it, whether
// the new file was unnamed or named.
TEST(ReplaceFile, AFailedSaveKeepsTheOldFileAndLeavesNothingBeside)
{
    network net;
    constexpr rlim_t limit = 256;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        ASSERT_GT(saved_bytes(w, net).size(), 2 * limit) << "the save must go beyond the limit";
        for (const int kind : {0, 1})
            for (const bool through_link : {false, true}) {
                SCOPED_TRACE(new_file_kinds[kind]);
                SCOPED_TRACE(through_link ? "through a link" : "by its name");
                failing_call named(save_call::unnamed_file, kind == 1 ? EOPNOTSUPP : 0);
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
        const int status = child_status([&] {
            if (dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) return 100;
            return int(w.save(net, "/dev/stdout"));
        });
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
// user's file in a sticky directory: the complete new file, unnamed or
// named, is copied), or the new file cannot take the old one's mode; the
// test hook makes it refuse.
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
        for (const int kind : {0, 1})
            for (const refusal& r : refusals) {
                SCOPED_TRACE(new_file_kinds[kind]);
                SCOPED_TRACE(static_cast<int>(r.call));
                SCOPED_TRACE(r.error_number);
                failing_call named(save_call::unnamed_file, kind == 1 ? EOPNOTSUPP : 0);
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
                EXPECT_TRUE(saved == file_contents(dir / "other"))
                    << "the file's other name sees the same file";
                EXPECT_EQ("old other", dir.listing());
            }
    }
}

// Failures that leave the old file as it was and nothing beside it: a
// sync that fails (the file might not be on disk when the name leads to
// it), a rename, a new file or the naming of an unnamed one that fails for
// another reason than the directory entry (an io error, a full disk).
TEST(ReplaceFile, AFailedSyncOrRenameKeepsTheOldFile)
{
    struct failure {
        save_call call;
        int error_number;
    };
    const failure failures[] = {
        {save_call::file_sync, EIO},    {save_call::file_sync, ENOSPC}, {save_call::rename, EIO},
        {save_call::temporary, ENOSPC}, {save_call::temporary, EDQUOT}, {save_call::naming, ENOSPC},
        {save_call::naming, EDQUOT},
    };
    network net;
    bool naming_skipped = false;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        for (const failure& f : failures) {
            SCOPED_TRACE(static_cast<int>(f.call));
            SCOPED_TRACE(f.error_number);
            scratch_directory dir;
            if (f.call == save_call::naming && !makes_unnamed_files(dir)) {
                naming_skipped = true;  // no unnamed file to name
                continue;
            }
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
    if (naming_skipped)
        GTEST_SKIP() << "the naming rows: the temporary directory's file system makes no unnamed files";
}

// What a save may go on without: a directory sync that fails (the new file
// is in place already), and a sync that the file system does not support
// (EINVAL).
TEST(ReplaceFile, ASaveGoesOnWithoutWhatTheSystemDoesNotAllow)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const save_call call : {save_call::directory_sync, save_call::file_sync}) {
            scratch_directory dir;
            write_file(dir / "old", old_contents);
            failing_call unsupported(call, call == save_call::file_sync ? EINVAL : EIO);
            EXPECT_EQ(0, w.save(net, (dir / "old").c_str())) << bx_error_name(bx_error_code());
            EXPECT_TRUE(saved == file_contents(dir / "old"));
            EXPECT_EQ("old", dir.listing());
        }
    }
}

// The owner and group of a replaced file: a new file takes the old one's
// mode, group and owner. An owner or a group that the new file cannot take
// (another user's file, a group the saver is not in, ids that the system
// does not map in a user namespace: EINVAL) would change who may use the
// file: the file is written through its name instead, keeping its owner,
// group and mode. Children of the users below save; the test hook refuses
// the ids.
TEST(ReplaceFile, AGroupThatANewFileCannotTakeIsKeptByWritingThroughTheName)
{
    if (geteuid() != 0) GTEST_SKIP() << "making other users' files and taking their ids needs privilege";
    constexpr uid_t owner = 4242, saver = 4343;
    constexpr gid_t group = 4444;
    struct example {
        const char* what;
        uid_t file_owner;
        mode_t mode;
        std::vector<gid_t> saver_groups;
        bool replaced;  // else written through its name
        uid_t owner_after;
    };
    const example examples[] = {
        {"the file's owner, not in its group", saver, 0640, {saver}, false, saver},
        {"the file's owner, in its group", saver, 0640, {saver, group}, true, saver},
        {"in the file's group, not its owner", owner, 0660, {saver, group}, false, owner},
    };
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const example& e : examples) {
            SCOPED_TRACE(e.what);
            scratch_directory dir;
            ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
            const std::string home = dir / "home", file = dir / "home/old";
            ASSERT_EQ(0, mkdir(home.c_str(), 0755));
            ASSERT_EQ(0, chown(home.c_str(), saver, saver));
            write_file(file, old_contents);
            ASSERT_EQ(0, chown(file.c_str(), e.file_owner, group));
            ASSERT_EQ(0, chmod(file.c_str(), e.mode));
            const ino_t inode = status_of(file).st_ino;
            EXPECT_EQ(0, save_as(saver, e.saver_groups, [&] { return w.save(net, file.c_str()); }));
            const struct stat status = status_of(file);
            EXPECT_TRUE(saved == file_contents(file));
            EXPECT_EQ(e.replaced, status.st_ino != inode);
            EXPECT_EQ(e.owner_after, status.st_uid);
            EXPECT_EQ(group, status.st_gid);
            EXPECT_EQ(e.mode, status.st_mode & 07777);
            EXPECT_EQ("home home/old", dir.listing());
        }
        for (const int error_number : {EPERM, EINVAL}) {
            SCOPED_TRACE(error_number);
            scratch_directory dir;
            write_file(dir / "old", old_contents);
            ASSERT_EQ(0, chown((dir / "old").c_str(), owner, group));
            ASSERT_EQ(0, chmod((dir / "old").c_str(), 0640));
            const ino_t inode = status_of(dir / "old").st_ino;
            {
                failing_call refused(save_call::owner, error_number);
                EXPECT_EQ(0, w.save(net, (dir / "old").c_str())) << bx_error_name(bx_error_code());
            }
            const struct stat status = status_of(dir / "old");
            EXPECT_TRUE(saved == file_contents(dir / "old"));
            EXPECT_EQ(inode, status.st_ino);
            EXPECT_EQ(owner, status.st_uid);
            EXPECT_EQ(group, status.st_gid);
            EXPECT_EQ(0640u, status.st_mode & 07777);
            EXPECT_EQ("old", dir.listing());
        }
    }
}

// Another user's file of mode 0666, and another user's named pipe, in a
// world-writable sticky directory (as in /tmp), saved by a privileged
// process and by a third user's. With the kernel's guards of such
// directories on, the system refuses to open them for writing as
// fopen(name, "w") asks: the save fails, the file keeps its contents, inode
// and owner, and the pipe's reader receives nothing. With the guards off,
// the file is replaced by the privileged process (owner kept) and written
// through its name by the third user (only the file's owner may replace its
// entry). Each save runs in a child process of its own.
void save_in_a_sticky_directory(bool guarded)
{
    constexpr uid_t saver = 4343;
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const uid_t user : {uid_t(0), saver})
            for (const bool pipe : {false, true}) {
                if (pipe && !guarded) continue;  // a pipe with a reader is written through as anywhere
                SCOPED_TRACE(user == 0 ? "saved by a privileged process" : "saved by a third user");
                SCOPED_TRACE(pipe ? "a named pipe" : "a file");
                scratch_directory dir;
                const std::string file = sticky_directory(dir) + "/old";
                if (pipe) {
                    ASSERT_EQ(0, mkfifo(file.c_str(), 0666));
                } else {
                    write_file(file, old_contents);
                }
                ASSERT_EQ(0, chown(file.c_str(), nobody, nobody));
                ASSERT_EQ(0, chmod(file.c_str(), 0666));
                const ino_t inode = status_of(file).st_ino;
                const int reader = pipe ? open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
                ASSERT_EQ(pipe, reader >= 0);
                int status;
                {
                    sticky_guards guards(guarded);
                    status = save_as(user, {user}, [&] { return w.save(net, file.c_str()); });
                }
                std::string received;
                char buffer[4096];
                for (ssize_t n; reader >= 0 && (n = read(reader, buffer, sizeof buffer)) > 0;)
                    received.append(buffer, size_t(n));
                if (reader >= 0) close(reader);
                EXPECT_EQ(guarded ? bx_error_io : 0, status);
                if (pipe) {
                    EXPECT_EQ("", received);
                } else {
                    EXPECT_TRUE((guarded ? old_contents : saved) == file_contents(file));
                    EXPECT_EQ(guarded || user != 0, inode == status_of(file).st_ino);
                    EXPECT_EQ(0666u, status_of(file).st_mode & 07777);
                }
                EXPECT_EQ(nobody, status_of(file).st_uid);
                EXPECT_EQ("sticky sticky/old", dir.listing());
            }
    }
}

TEST(ReplaceFile, AnotherUsersFileInAStickyDirectoryIsWrittenOnlyWhereTheSystemAllows)
{
    if (!sticky_guards::unavailable().empty()) GTEST_SKIP() << sticky_guards::unavailable();
    save_in_a_sticky_directory(true);
}

// The same saves where the host has the guards off; where it has them on,
// the test is skipped, since it never turns them off.
TEST(ReplaceFile, AnotherUsersFileInAStickyDirectoryIsSavedWhereTheGuardsAreOff)
{
    if (geteuid() != 0) GTEST_SKIP() << "making other users' files and taking their ids needs privilege";
    if (!sticky_guards::not_off_here().empty()) GTEST_SKIP() << sticky_guards::not_off_here();
    save_in_a_sticky_directory(false);
}

// The system's walk of a name decides which links a save follows: a chain
// of links, each of whose texts passes through a link "d" to the directory
// itself, takes the system two steps per link. It follows 15 (30 steps);
// 31 take it 62 steps, more than it takes (ELOOP), although the chain
// itself has fewer links than that: the save fails, and the file at the
// chain's end stays as it was.
TEST(ReplaceFile, AChainOfLinksIsFollowedOnlyWhereTheSystemFollowsIt)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const int link_count : {15, 31}) {
            SCOPED_TRACE(link_count);
            scratch_directory dir;
            write_file(dir / "end", old_contents);
            ASSERT_EQ(0, symlink(".", (dir / "d").c_str()));
            for (int i = 0; i < link_count; ++i) {
                const std::string text = i + 1 < link_count ? "d/a" + std::to_string(i + 1) : "d/end";
                ASSERT_EQ(0, symlink(text.c_str(), (dir / ("a" + std::to_string(i))).c_str()));
            }
            struct stat end {};
            const int error_number = stat((dir / "a0").c_str(), &end) == 0 ? 0 : errno;
            const bool followed = error_number == 0;
            ASSERT_EQ(link_count == 15 ? 0 : ELOOP, error_number) << "the system takes 40 steps";
            const std::string before = dir.listing();
            const bx_status_t status = w.save(net, (dir / "a0").c_str());
            EXPECT_EQ(followed ? 0 : bx_error_io, status);
            EXPECT_TRUE((followed ? saved : old_contents) == file_contents(dir / "end"));
            EXPECT_EQ(before, dir.listing());
        }
    }
}

// With the kernel's guards on, the system does not follow a link in a
// world-writable sticky directory whose owner is neither the follower nor
// the directory's owner. A privileged save through another user's link
// there fails and changes nothing, whether the link names a file (a
// stand-in for one of the system's own, such as its password file: mode
// and owner would be kept) or a name where nothing is yet; a link of the
// saver's own there is followed, and so is a dangling one, which makes the
// file it names.
TEST(ReplaceFile, ALinkThatTheSystemDoesNotFollowIsNotFollowed)
{
    if (!sticky_guards::unavailable().empty()) GTEST_SKIP() << sticky_guards::unavailable();
    struct example {
        const char* what;
        const char* target;  // in the scratch directory
        uid_t link_owner;
        bool followed;
    };
    const example examples[] = {
        {"another user's link to a file", "passwords", nobody, false},
        {"another user's link to nothing yet", "new", nobody, false},
        {"the saver's own link to a file", "passwords", 0, true},
        {"the saver's own link to nothing yet", "new", 0, true},
    };
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const example& e : examples) {
            SCOPED_TRACE(e.what);
            scratch_directory dir;
            const std::string link = sticky_directory(dir) + "/report";
            write_file(dir / "passwords", old_contents);
            ASSERT_EQ(0, chmod((dir / "passwords").c_str(), 0640));
            ASSERT_EQ(0, symlink((dir / e.target).c_str(), link.c_str()));
            ASSERT_EQ(0, lchown(link.c_str(), e.link_owner, e.link_owner));
            const std::string before = dir.listing();
            bx_status_t status;
            {
                sticky_guards guards(true);
                status = w.save(net, link.c_str());
            }
            EXPECT_EQ(e.followed ? 0 : bx_error_io, status);
            const bool wrote_passwords = e.followed && std::string("passwords") == e.target;
            EXPECT_TRUE((wrote_passwords ? saved : old_contents) == file_contents(dir / "passwords"));
            EXPECT_EQ(0640u, status_of(dir / "passwords").st_mode & 07777);
            if (e.followed && std::string("new") == e.target) {
                EXPECT_TRUE(saved == file_contents(dir / "new"));
                EXPECT_EQ("new passwords sticky sticky/report", dir.listing());
            } else {
                EXPECT_EQ(before, dir.listing());
            }
        }
    }
}

// A process killed during a save (here by the file size limit, whose
// signal ends a process by default, as SIGKILL would) leaves the old file
// as it was and no new file beside it, where the file system makes unnamed
// files.
TEST(ReplaceFile, AProcessKilledDuringASaveLeavesNothingBeside)
{
    network net;
    constexpr rlim_t limit = 256;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        ASSERT_GT(saved_bytes(w, net).size(), 2 * limit) << "the save must go beyond the limit";
        scratch_directory dir;
        if (!makes_unnamed_files(dir))
            GTEST_SKIP() << "the temporary directory's file system makes no unnamed files";
        write_file(dir / "old", old_contents);
        const int status = child_status([&] {
            struct rlimit size_limit {};
            getrlimit(RLIMIT_FSIZE, &size_limit);
            size_limit.rlim_cur = limit;
            if (signal(SIGXFSZ, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &size_limit) != 0) return 100;
            return int(w.save(net, (dir / "old").c_str()));
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "wait status " << status;
        EXPECT_EQ(old_contents, file_contents(dir / "old"));
        EXPECT_EQ("old", dir.listing());
    }
}

// The new file is synced whole (data, mode and owner: fsync, not
// fdatasync) with the mode and owner it keeps, before its name leads to
// it: after a power loss it cannot come back with another mode or owner.
TEST(ReplaceFile, TheNewFileIsSyncedWithItsModeAndOwner)
{
    network net;
    const bool privileged = geteuid() == 0;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        scratch_directory dir;
        write_file(dir / "old", old_contents);
        if (privileged) {
            ASSERT_EQ(0, chown((dir / "old").c_str(), 4242, 4343));
        }
        ASSERT_EQ(0, chmod((dir / "old").c_str(), 0604));
        std::vector<noted_sync> syncs;
        t_noted_syncs = &syncs;
        const bx_status_t status = w.save(net, (dir / "old").c_str());
        t_noted_syncs = nullptr;
        ASSERT_EQ(0, status) << bx_error_name(bx_error_code());
        const struct stat saved = status_of(dir / "old");
        EXPECT_EQ(0604u, saved.st_mode & 07777);
        bool synced = false;
        for (const noted_sync& sync : syncs) {
            if (sync.status.st_dev != saved.st_dev || sync.status.st_ino != saved.st_ino) continue;
            EXPECT_TRUE(sync.whole) << "only the data was synced";
            EXPECT_EQ(saved.st_mode, sync.status.st_mode);
            EXPECT_EQ(saved.st_uid, sync.status.st_uid);
            EXPECT_EQ(saved.st_gid, sync.status.st_gid);
            synced = true;
        }
        EXPECT_TRUE(synced) << "the new file was not synced";
    }
}

// Two processes that save one name over and over each replace the file
// whole: a third that reads it meanwhile always finds one of the two
// complete files, never one written in place, even when a save asks about
// the name just as the other renames its new file over it. In memory
// (/dev/shm) where the system has it, so that the syncs take no time and
// the saves overlap often.
TEST(ReplaceFile, ConcurrentSavesOfOneNameEachReplaceItWhole)
{
    const bool in_memory = access("/dev/shm", W_OK) == 0;
    scratch_directory dir = in_memory ? scratch_directory("/dev/shm") : scratch_directory();
    constexpr int save_count = 1500;
    // Two domains whose NET files differ.
    const auto make_domain = [](int k) {
        domain_ptr domain{bx_new_domain()};
        for (size_t i = 0; i < node_count; ++i)
            bx::test::discrete_node(reinterpret_cast<bx_class_t>(domain.get()), size_t(k) + 2);
        return domain;
    };
    std::string contents[2];
    for (int k = 0; k < 2; ++k) {
        const std::string file = dir / ("alone" + std::to_string(k));
        ASSERT_EQ(0, bx_domain_save_as_net(make_domain(k).get(), file.c_str()));
        contents[k] = file_contents(file);
    }
    ASSERT_NE(contents[0], contents[1]);
    const std::string shared = dir / "shared";
    write_file(shared, contents[0]);
    std::fflush(nullptr);
    pid_t savers[2];
    for (int k = 0; k < 2; ++k) {
        savers[k] = fork();
        if (savers[k] == 0) {
            domain_ptr domain = make_domain(k);
            for (int i = 0; i < save_count; ++i)
                if (bx_domain_save_as_net(domain.get(), shared.c_str()) != 0) _exit(101);
            _exit(0);
        }
        ASSERT_GT(savers[k], 0);
    }
    int reads = 0, torn = 0;
    int statuses[2] = {};
    bool finished[2] = {};
    while (!finished[0] || !finished[1]) {
        for (int k = 0; k < 2; ++k)
            if (!finished[k]) finished[k] = waitpid(savers[k], &statuses[k], WNOHANG) == savers[k];
        const std::string read = file_contents(shared);
        ++reads;
        if (read != contents[0] && read != contents[1]) ++torn;
    }
    for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(0, torn) << "of " << reads << " reads";
    EXPECT_EQ("alone0 alone1 shared", dir.listing());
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

// Whether the listing holds a temporary file of a save (".bx...").
bool holds_temporary(const std::string& listing)
{
    return listing.find(".bx") != std::string::npos;
}

// A name that another process keeps changing while it is saved: hard links
// of two other files renamed over it in turn (as fast savers and sed -i
// do), or the name flipping between a hard link of another file and a
// symbolic link. Each save replaces what the name holds, or fails with io
// where the name never holds still long enough; the other files are never
// written, and no temporary file is left. In memory where the system has
// it, so that the saves and the renames overlap often.
TEST(ReplaceFile, ANameThatChangesDuringASaveNeverGetsAnotherFileWritten)
{
    const bool in_memory = access("/dev/shm", W_OK) == 0;
    constexpr int save_count = 2000;
    network net;
    for (const bool flipping : {false, true}) {
        SCOPED_TRACE(flipping ? "a name flipping between a hard link and a symbolic link"
                              : "hard links of other files renamed over the name");
        scratch_directory dir = in_memory ? scratch_directory("/dev/shm") : scratch_directory();
        const std::string name = dir / "name", a = dir / "a", b = dir / "b", t = dir / "t";
        write_file(a, "the file a\n");
        write_file(b, "the file b\n");
        write_file(name, old_contents);
        std::fflush(nullptr);
        const pid_t renamer = fork();
        if (renamer == 0) {
            for (;;) {
                (void)link(a.c_str(), t.c_str());
                (void)rename(t.c_str(), name.c_str());
                if (flipping) {
                    (void)symlink("elsewhere", t.c_str());
                } else {
                    (void)link(b.c_str(), t.c_str());
                }
                (void)rename(t.c_str(), name.c_str());
            }
        }
        ASSERT_GT(renamer, 0);
        int failed = 0, other = 0;
        for (int i = 0; i < save_count; ++i) {
            const bx_status_t status = bx_domain_save_as_net(net.domain.get(), name.c_str());
            failed += status == bx_error_io;
            other += status != 0 && status != bx_error_io;
        }
        kill(renamer, SIGKILL);
        waitpid(renamer, nullptr, 0);
        EXPECT_EQ(0, other);
        EXPECT_LT(failed, save_count) << "no save succeeded";
        EXPECT_TRUE("the file a\n" == file_contents(a)) << "the other file a was written";
        EXPECT_TRUE("the file b\n" == file_contents(b)) << "the other file b was written";
        EXPECT_FALSE(holds_temporary(dir.listing())) << dir.listing();
    }
}

// The flags of a file or directory (chattr), set for the scope's life and
// put back after it.
class file_flags {
public:
    static constexpr int append_only = 0x20;  // FS_APPEND_FL

    file_flags(const std::string& path, int flags)
    {
        fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0 || ioctl(fd_, get_flags, &saved_) != 0) {
            error_ = errno;
            return;
        }
        int set = saved_ | flags;
        if (ioctl(fd_, set_flags, &set) != 0) error_ = errno;
        set_ = error_ == 0;
    }
    ~file_flags()
    {
        if (set_ && ioctl(fd_, set_flags, &saved_) != 0) ADD_FAILURE() << "the flags are not put back";
        if (fd_ >= 0) close(fd_);
    }
    file_flags(const file_flags&) = delete;
    file_flags& operator=(const file_flags&) = delete;

    // 0, or why the flags could not be set.
    int error() const { return error_; }

private:
    static constexpr unsigned long get_flags = _IOR('f', 1, long), set_flags = _IOW('f', 2, long);
    int fd_ = -1;
    int saved_ = 0;
    bool set_ = false;
    int error_ = 0;
};

// A directory that keeps every entry it is given (append-only, chattr +a)
// refuses to rename or remove one: a save there, over a file or to a new
// name, leaves no temporary file behind, whether it succeeds or fails. The
// complete new file is copied into the file it cannot replace, or linked at
// the new name; without unnamed files, the file is written through its
// name. A failed save keeps the old file where the new one was unnamed.
TEST(ReplaceFile, AnAppendOnlyDirectoryGetsNoTemporaryFile)
{
    if (geteuid() != 0) GTEST_SKIP() << "making a directory append-only needs privilege";
    network net;
    constexpr rlim_t limit = 256;
    bool unnamed_skipped = false;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        ASSERT_GT(saved.size(), 2 * limit) << "the save must go beyond the limit";
        for (const int kind : {0, 1})
            for (const bool exists : {true, false})
                for (const bool fails : {false, true}) {
                    SCOPED_TRACE(new_file_kinds[kind]);
                    SCOPED_TRACE(exists ? "over a file" : "to a new name");
                    SCOPED_TRACE(fails ? "failing" : "succeeding");
                    failing_call named(save_call::unnamed_file, kind == 1 ? EOPNOTSUPP : 0);
                    scratch_directory dir;
                    if (kind == 0 && !makes_unnamed_files(dir)) {
                        unnamed_skipped = true;
                        continue;
                    }
                    const std::string file = dir / (exists ? "old" : "new");
                    if (exists) {
                        write_file(file, old_contents);
                    }
                    bx_status_t status;
                    {
                        file_flags append_only(dir.path(), file_flags::append_only);
                        if (append_only.error())
                            GTEST_SKIP() << "the temporary directory's file system has no append-only directories: "
                                         << std::strerror(append_only.error());
                        if (fails) {
                            file_size_limit size_limit(limit);
                            status = w.save(net, file.c_str());
                        } else {
                            status = w.save(net, file.c_str());
                        }
                    }
                    const std::string listing = dir.listing();
                    EXPECT_FALSE(holds_temporary(listing)) << listing;
                    if (!fails) {
                        EXPECT_EQ(0, status) << bx_error_name(bx_error_code());
                        EXPECT_TRUE(saved == file_contents(file));
                        EXPECT_EQ(exists ? "old" : "new", listing);
                    } else {
                        EXPECT_EQ(bx_error_io, status);
                        if (kind == 0) {
                            EXPECT_EQ(exists ? "old" : "", listing);
                            if (exists) {
                                EXPECT_EQ(old_contents, file_contents(file));
                            }
                        }
                    }
                }
    }
    if (unnamed_skipped)
        GTEST_SKIP() << "the unnamed rows: the temporary directory's file system makes no unnamed files";
}

// What the test hook runs after each resolution of a name: the step of the
// given number (0 the first), then nothing.
struct after_resolution {
    std::vector<std::function<void()>> steps;
    size_t done = 0;

    explicit after_resolution(std::vector<std::function<void()>> s) : steps(std::move(s))
    {
        bx::detail::call_after_save_resolution(&run, this);
    }
    ~after_resolution() { bx::detail::call_after_save_resolution(nullptr, nullptr); }
    after_resolution(const after_resolution&) = delete;
    after_resolution& operator=(const after_resolution&) = delete;

    static void run(void* argument)
    {
        auto* self = static_cast<after_resolution*>(argument);
        if (self->done < self->steps.size()) self->steps[self->done++]();
    }
};

// The name changes after the save resolved it and before it opens the file
// there (the test hook changes it just then). A named pipe without a
// reader, renamed over the file, does not hold the save up: the save looks
// at the name again (and finds a file again, renamed back). An entry that
// vanished is not made again as an empty file, which a failed save would
// leave behind. Each save runs in a child process that an alarm ends
// should it wait.
TEST(ReplaceFile, AFileOpenedAfterItsNameChangedIsNotWaitedForOrLeftBehind)
{
    network net;
    constexpr rlim_t limit = 256;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const bool vanishing : {false, true}) {
            SCOPED_TRACE(vanishing ? "the entry removed" : "a pipe renamed over the file");
            scratch_directory dir;
            const std::string file = dir / "old", spare = dir / "spare";
            write_file(file, old_contents);
            const int status = child_status([&] {
                alarm(20);
                if (vanishing) {
                    after_resolution hook({[&] { unlink(file.c_str()); }});
                    struct rlimit size_limit {};
                    getrlimit(RLIMIT_FSIZE, &size_limit);
                    size_limit.rlim_cur = limit;
                    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &size_limit) != 0)
                        return 100;
                    return int(w.save(net, file.c_str()));
                }
                after_resolution hook({[&] {
                                           (void)mkfifo(spare.c_str(), 0666);
                                           (void)rename(spare.c_str(), file.c_str());
                                       },
                                       [&] {
                                           write_file(spare, old_contents);
                                           (void)rename(spare.c_str(), file.c_str());
                                       }});
                return int(w.save(net, file.c_str()));
            });
            ASSERT_TRUE(WIFEXITED(status)) << "the save waited until the alarm: wait status " << status;
            if (vanishing) {
                EXPECT_EQ(bx_error_io, WEXITSTATUS(status));
                EXPECT_EQ("", dir.listing());
            } else {
                EXPECT_EQ(0, WEXITSTATUS(status));
                EXPECT_TRUE(saved == file_contents(file));
                EXPECT_EQ("old", dir.listing());
            }
        }
    }
}

// A name without a slash names a file of the working directory as the save
// starts: a chdir meanwhile (another thread's; here the test hook's, just
// after the name is resolved) moves no part of the save into the other
// directory, whose file of that name keeps its contents and mode.
TEST(ReplaceFile, AChangeOfWorkingDirectoryDuringASaveDoesNotMoveIt)
{
    network net;
    const int working = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(working, 0);
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        scratch_directory first, second;
        write_file(first / "out", old_contents);
        write_file(second / "out", old_contents);
        ASSERT_EQ(0, chmod((first / "out").c_str(), 0600));
        ASSERT_EQ(0, chmod((second / "out").c_str(), 0640));
        ASSERT_EQ(0, chdir(first.path().c_str()));
        bx_status_t status;
        {
            after_resolution hook({[&] { (void)chdir(second.path().c_str()); }});
            status = w.save(net, "out");
        }
        ASSERT_EQ(0, fchdir(working));
        EXPECT_EQ(0, status) << bx_error_name(bx_error_code());
        EXPECT_TRUE(saved == file_contents(first / "out"));
        EXPECT_EQ(0600u, status_of(first / "out").st_mode & 07777);
        EXPECT_EQ(old_contents, file_contents(second / "out"));
        EXPECT_EQ(0640u, status_of(second / "out").st_mode & 07777);
        EXPECT_EQ("out", first.listing());
        EXPECT_EQ("out", second.listing());
    }
    close(working);
}

// Without the process file system (a chroot or a minimal container; here a
// mount namespace of the test's own, without /proc), a privileged process
// still names its complete unnamed file, through its descriptor: a save
// completes, and a process killed during a save leaves nothing beside the
// old file.
TEST(ReplaceFile, WithoutTheProcessFileSystemAKilledSaveLeavesNothingBeside)
{
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace without /proc needs privilege";
    network net;
    constexpr rlim_t limit = 256;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        scratch_directory dir;
        if (!makes_unnamed_files(dir))
            GTEST_SKIP() << "the temporary directory's file system makes no unnamed files";
        write_file(dir / "old", old_contents);
        const int status = child_status([&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                umount2("/proc", MNT_DETACH) != 0)
                return 100;
            if (access("/proc/self", F_OK) == 0) return 101;
            if (w.save(net, (dir / "new").c_str()) != 0) return 102;
            struct rlimit size_limit {};
            getrlimit(RLIMIT_FSIZE, &size_limit);
            size_limit.rlim_cur = limit;
            if (signal(SIGXFSZ, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &size_limit) != 0) return 103;
            return int(w.save(net, (dir / "old").c_str()));
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == 100)
            GTEST_SKIP() << "the system makes no mount namespace without /proc here";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "wait status " << status;
        EXPECT_EQ(old_contents, file_contents(dir / "old"));
        EXPECT_TRUE(saved == file_contents(dir / "new"));
        EXPECT_EQ("new old", dir.listing());
    }
}

}  // namespace
