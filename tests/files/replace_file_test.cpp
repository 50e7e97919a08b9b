// tests/files/replace_file_test.cpp: where every writer's save goes (KB
// files, NET files of a domain and of a class collection, case and data
// files). A save that fails on the way over a regular file, or whose
// process is killed during it, leaves it as it was and nothing beside it;
// a name of one of the process's descriptors is written through that
// descriptor, between what was written to it before and after the save; a
// file whose directory entry cannot be replaced (a new file or a rename
// that the system refuses, an append-only directory, an owner or a group
// that a new file cannot take), or that is reached through another
// descriptor's link, is written through its name, and never another file
// that took the name meanwhile, by one save at a time (which waits for
// other saves and other processes' write locks, never for readers or for
// the caller's own locks), and a failed copy into it gives back only what
// it took; a new file takes the old one's access without letting anyone
// in meanwhile whom the old one keeps out; a
// sync that fails fails the save and keeps the old file, and the sync
// covers the new file's mode and owner. The system's own walk decides
// which links are followed, and its guards of sticky world-writable
// directories which files may be opened there. The system's refusals are
// made by the save's test hook where a test cannot arrange them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// What happens while the system reserves a file's space, while a test sets
// it (a reservation that takes its time, during which another process
// writes the file); NULL otherwise.
thread_local const std::function<void()>* t_during_reservation = nullptr;

}  // namespace

// The test program's own fallocate stands between the engine and the
// system too, so that a test acts while the save reserves space.
extern "C" int fallocate(int fd, int mode, off_t offset, off_t length)
{
    if (t_during_reservation) (*t_during_reservation)();
    return static_cast<int>(syscall(SYS_fallocate, fd, mode, offset, length));
}

namespace {

using bx::test::status_of;
using bx::test::write_file;

using bx::detail::save_call;
using bx::detail::save_moment;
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
    bx_class_t class_ = bx::test::named_class(collection.get(), "C");
    std::vector<bx_node_t> nodes;  // the domain's, NULL-terminated

    network()
    {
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
    // The file name that a save gives, for the writers that give one.
    const char* (*file_name)(network& net);
};

const writer writers[] = {
    {"KB",
     [](network& net, const char* name) { return bx_domain_save_as_kb(net.domain.get(), name, nullptr); },
     [](network& net) { return bx_domain_get_file_name(net.domain.get()); }},
    {"NET", [](network& net, const char* name) { return bx_domain_save_as_net(net.domain.get(), name); },
     [](network& net) { return bx_domain_get_file_name(net.domain.get()); }},
    {"classes", [](network& net, const char* name) { return bx_cc_save_as_net(net.collection.get(), name); },
     [](network& net) { return bx_class_get_file_name(net.class_); }},
    {"case", [](network& net, const char* name) { return bx_domain_save_case(net.domain.get(), name); },
     nullptr},
    {"data",
     [](network& net, const char* name) {
         return bx_domain_save_cases(net.domain.get(), name, net.nodes.data(), nullptr, 1, " ", "*");
     },
     nullptr},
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

// A child process that dies with this one, should the test end first (a
// helper that loops, or waits, is never left running); 0 in the child.
pid_t fork_dying_with_parent()
{
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0 && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(127);
    return child;
}

// The wait status of a child process that runs the body and exits with
// what it returns.
int child_status(const std::function<int()>& body)
{
    const pid_t child = fork_dying_with_parent();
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

// Gives the calling process mounts of its own (a mount namespace whose
// mounts propagate nowhere). false where the system does not let it.
bool own_mounts()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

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
bool makes_unnamed_files(const std::string& directory)
{
    const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

bool makes_unnamed_files(const scratch_directory& dir) { return makes_unnamed_files(dir.path()); }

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

// Makes the directory append-only for the life of flags. false where it
// cannot be made so.
bool make_append_only(std::optional<file_flags>& flags, const std::string& directory)
{
    flags.emplace(directory, file_flags::append_only);
    return flags->error() == 0;
}

// Why the rows in an append-only directory were skipped.
const char append_only_unavailable[] = "the append-only rows: no append-only directory here (it needs "
                                       "privilege and a file system with the flag)";

// The test hook for the scope's life: the function is called at every
// moment of a save on this thread.
class during_save {
public:
    explicit during_save(std::function<void(save_moment)> call) : call_(std::move(call))
    {
        bx::detail::call_during_save(&run, this);
    }
    ~during_save() { bx::detail::call_during_save(nullptr, nullptr); }
    during_save(const during_save&) = delete;
    during_save& operator=(const during_save&) = delete;

private:
    static void run(save_moment moment, void* self) { static_cast<during_save*>(self)->call_(moment); }
    std::function<void(save_moment)> call_;
};

// The steps, one at each moment of the kind, the first at the first; then
// nothing.
std::function<void(save_moment)> at_each(save_moment kind, std::vector<std::function<void()>> steps)
{
    return [kind, steps = std::move(steps), done = size_t(0)](save_moment moment) mutable {
        if (moment == kind && done < steps.size()) steps[done++]();
    };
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
// mode, group and owner, the set-id bits of the mode too (set after the
// last write, which clears them). An owner or a group that the new file
// cannot take (another user's file, a group the saver is not in, ids that
// the system does not map in a user namespace: EINVAL) would change who
// may use the file: the file is written through its name instead, keeping
// its owner, group and mode (its set-user-id bit too, which the write
// clears and its owner sets again). Children of the users below save; the
// test hook refuses the ids.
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
        {"the file's owner, in its group, set-user-id", saver, 04755, {saver, group}, true, saver},
        {"the file's owner, in its group, set-group-id", saver, 02775, {saver, group}, true, saver},
        {"the file's owner, not in its group, set-user-id", saver, 04750, {saver}, false, saver},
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

// The file that ends up at the name is synced whole (data, mode and owner:
// fsync, not fdatasync) with the mode and owner it keeps before the save
// returns: a new file before its name leads to it (after a power loss it
// cannot come back with another mode or owner), and a file written in
// place (its rename refused, the test hook's EBUSY; an append-only
// directory) after the copy.
TEST(ReplaceFile, TheFileAtTheNameIsSyncedWithItsModeAndOwner)
{
    network net;
    const bool privileged = geteuid() == 0;
    bool append_only_skipped = false;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        for (const int how : {0, 1, 2}) {
            const bool rename_refused = how == 1, append_only = how == 2;
            SCOPED_TRACE(rename_refused ? "its rename refused"
                         : append_only  ? "in an append-only directory"
                                        : "replaced");
            scratch_directory dir;
            write_file(dir / "old", old_contents);
            if (privileged) {
                ASSERT_EQ(0, chown((dir / "old").c_str(), 4242, 4343));
            }
            ASSERT_EQ(0, chmod((dir / "old").c_str(), 0604));
            std::vector<noted_sync> syncs;
            bx_status_t status;
            {
                failing_call refused(save_call::rename, rename_refused ? EBUSY : 0);
                std::optional<file_flags> flags;
                if (append_only && !make_append_only(flags, dir.path())) {
                    append_only_skipped = true;
                    continue;
                }
                t_noted_syncs = &syncs;
                status = w.save(net, (dir / "old").c_str());
                t_noted_syncs = nullptr;
            }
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
            EXPECT_TRUE(synced) << "the file at the name was not synced";
        }
    }
    if (append_only_skipped) GTEST_SKIP() << append_only_unavailable;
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
        savers[k] = fork_dying_with_parent();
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
// it, so that the saves and the renames overlap often. A soak test of
// 4,000 saves, outside the unit run (the test below makes the same changes
// at set moments): run it with
//   BX_SAVE_SOAK=1 bx_tests_double --gtest_filter=ReplaceFile.ANameThatChangesDuringASave*
TEST(ReplaceFile, ANameThatChangesDuringASaveNeverGetsAnotherFileWritten)
{
    if (!std::getenv("BX_SAVE_SOAK")) GTEST_SKIP() << "a soak test: it runs with BX_SAVE_SOAK=1";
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
        const pid_t renamer = fork_dying_with_parent();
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

// The same changes at set moments (the test hook makes them): between the
// system's look-up of the name and the save's own walk of it, or between
// the walk and the open of what it found, at every attempt or at the first
// only. Each attempt that finds the name changed resolves it again, and the
// attempts of one save share one budget of 32 look-ups, after which the
// save fails with io; the other files are never written, and no temporary
// is left. A name whose last component is empty (it ends in '/', or the
// text of a link on the way does) fails at once, at the first look-up: no
// change of the name could give it a file. The resolution is the same for
// every writer: the NET writer saves.
TEST(ReplaceFile, ANameThatChangesAtEveryAttemptFailsWithinOneBudget)
{
    struct example {
        const char* what;
        bool (*changes_now)(save_moment moment, int look_ups);
        bool flipping;  // a symbolic link at every other change, else hard links of the other files
        bool saved;
        int look_ups;
    };
    const example examples[] = {
        {"between look-up and walk, at every attempt",
         [](save_moment moment, int) { return moment == save_moment::looked_up; }, false, false, 32},
        {"flipping to a symbolic link between look-up and walk, at every attempt",
         [](save_moment moment, int) { return moment == save_moment::looked_up; }, true, false, 32},
        {"between walk and open, at every attempt",
         [](save_moment moment, int) { return moment == save_moment::resolved; }, false, false, 32},
        {"at every other look-up, and between walk and open",
         [](save_moment moment, int look_ups) {
             return moment == save_moment::resolved ||
                    (moment == save_moment::looked_up && look_ups % 2 == 1);
         },
         false, false, 32},
        {"between look-up and walk, at the first attempt only",
         [](save_moment moment, int look_ups) { return moment == save_moment::looked_up && look_ups == 1; },
         false, true, 2},
    };
    network net;
    const std::string saved = saved_bytes(writers[1], net);
    for (const example& e : examples) {
        SCOPED_TRACE(e.what);
        scratch_directory dir;
        const std::string name = dir / "name", a = dir / "a", b = dir / "b", t = dir / "t";
        write_file(a, "the file a\n");
        write_file(b, "the file b\n");
        write_file(name, old_contents);
        int look_ups = 0, changes = 0;
        bx_status_t status;
        {
            during_save hook([&](save_moment moment) {
                look_ups += moment == save_moment::looked_up;
                if (!e.changes_now(moment, look_ups)) return;
                const bool even = ++changes % 2 == 0;
                if (e.flipping && even) {
                    (void)symlink("elsewhere", t.c_str());
                } else {
                    (void)link(even ? b.c_str() : a.c_str(), t.c_str());
                }
                (void)rename(t.c_str(), name.c_str());
            });
            status = bx_domain_save_as_net(net.domain.get(), name.c_str());
        }
        EXPECT_EQ(e.saved ? 0 : bx_error_io, status);
        EXPECT_EQ(e.look_ups, look_ups);
        if (e.saved) {
            EXPECT_TRUE(saved == file_contents(name));
        }
        EXPECT_TRUE("the file a\n" == file_contents(a)) << "the other file a was written";
        EXPECT_TRUE("the file b\n" == file_contents(b)) << "the other file b was written";
        EXPECT_FALSE(holds_temporary(dir.listing())) << dir.listing();
    }
    for (const char* name : {"directory/", "missing/", "link"}) {
        SCOPED_TRACE(name);
        scratch_directory dir;
        ASSERT_EQ(0, mkdir((dir / "directory").c_str(), 0755));
        ASSERT_EQ(0, symlink("directory/", (dir / "link").c_str()));
        int look_ups = 0;
        bx_status_t status;
        {
            during_save hook([&](save_moment moment) { look_ups += moment == save_moment::looked_up; });
            status = bx_domain_save_as_net(net.domain.get(), (dir / name).c_str());
        }
        EXPECT_EQ(bx_error_io, status);
        EXPECT_EQ(1, look_ups);
        EXPECT_EQ("directory link", dir.listing());
    }
}

// A directory that keeps every entry it is given (append-only, chattr +a)
// refuses to rename or remove one: a save there, over a file or to a new
// name, leaves no temporary file behind, whether it succeeds or fails. The
// complete new file is copied into the file it cannot replace, or linked at
// the new name; without unnamed files, it is written in memory first, then
// copied into the file or into one made at the new name. A failed save
// keeps the old file, or makes no new name.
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
                        EXPECT_EQ(exists ? "old" : "", listing);
                        if (exists) {
                            EXPECT_EQ(old_contents, file_contents(file));
                        }
                    }
                }
    }
    if (unnamed_skipped)
        GTEST_SKIP() << "the unnamed rows: the temporary directory's file system makes no unnamed files";
}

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
                    during_save hook(at_each(save_moment::resolved, {[&] { unlink(file.c_str()); }}));
                    struct rlimit size_limit {};
                    getrlimit(RLIMIT_FSIZE, &size_limit);
                    size_limit.rlim_cur = limit;
                    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &size_limit) != 0)
                        return 100;
                    return int(w.save(net, file.c_str()));
                }
                during_save hook(
                    at_each(save_moment::resolved, {[&] {
                                                        (void)mkfifo(spare.c_str(), 0666);
                                                        (void)rename(spare.c_str(), file.c_str());
                                                    },
                                                    [&] {
                                                        write_file(spare, old_contents);
                                                        (void)rename(spare.c_str(), file.c_str());
                                                    }}));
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
            during_save hook(at_each(save_moment::resolved, {[&] { (void)chdir(second.path().c_str()); }}));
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

// The open of a name whose entry vanished after it was resolved makes an
// empty file there (the open asks as fopen(name, "w") does, with O_CREAT):
// the save removes that file again, but only once it is proven its own.
// Where another file took the name just before the removal (the test hook
// renames one there just then), that file stays, with its contents, and
// the save fails with io; with nothing in between, the save removes its
// file and saves to the name, where nothing is now. The clean-up is the
// same for every writer: the NET writer saves.
TEST(ReplaceFile, AFileThatTheOpenMadeIsRemovedOnlyWhenProvenItsOwn)
{
    network net;
    const std::string saved = saved_bytes(writers[1], net);
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "another file renamed over the name before the removal" : "nothing in between");
        scratch_directory dir;
        const std::string file = dir / "old", other = dir / "other", spare = dir / "spare";
        write_file(file, old_contents);
        write_file(other, "another file\n");
        bool removed = false;
        bx_status_t status;
        {
            during_save hook([&](save_moment moment) {
                if (moment == save_moment::resolved && !removed) removed = unlink(file.c_str()) == 0;
                if (moment == save_moment::opened_own_file && taken) {
                    (void)link(other.c_str(), spare.c_str());
                    (void)rename(spare.c_str(), file.c_str());
                }
            });
            status = bx_domain_save_as_net(net.domain.get(), file.c_str());
        }
        EXPECT_EQ(taken ? bx_error_io : 0, status);
        EXPECT_TRUE((taken ? "another file\n" : saved) == file_contents(file));
        EXPECT_EQ(taken, status_of(file).st_ino == status_of(other).st_ino);
        EXPECT_EQ("old other", dir.listing());
    }
}

// A new file that cannot be made for want of descriptors or space (the
// system's answer to the unnamed file; the test hook gives it) fails the
// save with io and changes nothing: the old file keeps its contents and
// inode, in an append-only directory too, whose file would otherwise take
// the new bytes in place, and nothing is made beside it.
TEST(ReplaceFile, ANewFileThatCannotBeMadeForWantOfResourcesChangesNothing)
{
    network net;
    bool append_only_skipped = false;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        for (const bool append_only : {false, true})
            for (const int error_number : {EMFILE, ENFILE, ENOSPC, EDQUOT}) {
                SCOPED_TRACE(append_only ? "in an append-only directory" : "in a directory");
                SCOPED_TRACE(error_number);
                scratch_directory dir;
                write_file(dir / "old", old_contents);
                const ino_t inode = status_of(dir / "old").st_ino;
                bx_status_t status;
                {
                    failing_call refused(save_call::unnamed_file, error_number);
                    std::optional<file_flags> flags;
                    if (append_only && !make_append_only(flags, dir.path())) {
                        append_only_skipped = true;
                        continue;
                    }
                    status = w.save(net, (dir / "old").c_str());
                }
                EXPECT_EQ(bx_error_io, status);
                EXPECT_EQ(old_contents, file_contents(dir / "old"));
                EXPECT_EQ(inode, status_of(dir / "old").st_ino);
                EXPECT_EQ("old", dir.listing());
            }
    }
    if (append_only_skipped) GTEST_SKIP() << append_only_unavailable;
}

// Root's saves in a mount namespace whose /proc is another file system
// (here a tmpfs) with links under thread-self/fd, where the descriptors'
// links would be, to another user's file: the complete new file is named
// the way that the system names it (the privileged process links its
// descriptor itself), and the names hold the saved bytes, while the other
// user's file keeps its one link and its bytes.
TEST(ReplaceFile, AFileSystemMountedAtProcNamesNoOtherFile)
{
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs privilege";
    constexpr uid_t stranger = 4321;
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        scratch_directory dir;
        if (!makes_unnamed_files(dir))
            GTEST_SKIP() << "the temporary directory's file system makes no unnamed files";
        const std::string theirs = dir / "theirs";
        write_file(dir / "t", old_contents);
        write_file(theirs, "another user's file\n");
        ASSERT_EQ(0, chown(theirs.c_str(), stranger, stranger));
        ASSERT_EQ(0, chmod(theirs.c_str(), 0600));
        const int status = child_status([&] {
            if (!own_mounts() || mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 100;
            if (mkdir("/proc/thread-self", 0755) != 0 || mkdir("/proc/thread-self/fd", 0755) != 0) return 101;
            for (int fd = 0; fd < 256; ++fd)
                if (symlink(theirs.c_str(), ("/proc/thread-self/fd/" + std::to_string(fd)).c_str()) != 0)
                    return 101;
            if (w.save(net, (dir / "t").c_str()) != 0) return 102;
            return int(w.save(net, (dir / "new").c_str()));
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == 100)
            GTEST_SKIP() << "the system makes no mount namespace with a tmpfs at /proc here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_TRUE(saved == file_contents(dir / "t"));
        EXPECT_TRUE(saved == file_contents(dir / "new"));
        const struct stat their_status = status_of(theirs);
        EXPECT_EQ(1u, their_status.st_nlink);
        EXPECT_EQ(stranger, their_status.st_uid);
        EXPECT_EQ("another user's file\n", file_contents(theirs));
        EXPECT_EQ("new t theirs", dir.listing());
    }
}

// The name of the new file beside the name, in a directory where another
// user may write, swapped for a link to a file that only the saver may
// read, or for a named pipe, once the new file is complete (the test hook
// swaps it just then), where the rename over the name is refused (a file
// mounted on its own: EBUSY, from the test hook): the file at the name
// takes the new file's bytes, read through its descriptor, neither the
// other file's nor a wait for the pipe's writer. Each save runs in a child
// process that an alarm ends should it wait.
TEST(ReplaceFile, AFileThatCannotBeReplacedTakesTheNewFileNotWhatItsNameHolds)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(pipe ? "a named pipe" : "a link to a file that only the saver may read");
            scratch_directory dir;
            const std::string secret = dir / "secret";
            write_file(dir / "old", old_contents);
            write_file(secret, "the secret\n");
            ASSERT_EQ(0, chmod(secret.c_str(), 0600));
            const int status = child_status([&] {
                alarm(20);
                failing_call named(save_call::unnamed_file, EOPNOTSUPP);
                failing_call refused(save_call::rename, EBUSY);
                during_save hook([&](save_moment moment) {
                    if (moment != save_moment::completed) return;
                    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                        const std::string name = entry.path().string();
                        if (entry.path().filename().string().rfind(".bx", 0) != 0 ||
                            unlink(name.c_str()) != 0)
                            continue;
                        (void)(pipe ? mkfifo(name.c_str(), 0666) : link(secret.c_str(), name.c_str()));
                    }
                });
                return int(w.save(net, (dir / "old").c_str()));
            });
            ASSERT_TRUE(WIFEXITED(status)) << "the save waited until the alarm: wait status " << status;
            EXPECT_EQ(0, WEXITSTATUS(status));
            EXPECT_TRUE(saved == file_contents(dir / "old"));
            EXPECT_EQ("the secret\n", file_contents(secret));
            EXPECT_EQ("old secret", dir.listing());
        }
    }
}

// The holder of a lease on the file. Given up when the system asks for it
// (SIGIO), as a file server gives up a file it lends.
int t_leased_fd = -1;

void give_up_lease(int) { (void)fcntl(t_leased_fd, F_SETLEASE, F_UNLCK); }

// A file that another process holds a read lease on, which it gives up
// when the system asks for it: the save waits for that, as fopen(name,
// "w") does, and replaces the file.
TEST(ReplaceFile, AFileUnderALeaseIsSavedOnceItsHolderGivesItUp)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        scratch_directory dir;
        const std::string file = dir / "old";
        write_file(file, old_contents);
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const pid_t holder = fork_dying_with_parent();
        if (holder == 0) {
            t_leased_fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            const bool leased = signal(SIGIO, give_up_lease) != SIG_ERR && t_leased_fd >= 0 &&
                                fcntl(t_leased_fd, F_SETLEASE, F_RDLCK) == 0;
            const char answer[2] = {leased ? 'y' : 'n', static_cast<char>(leased ? 0 : errno)};
            (void)!write(ready[1], answer, 2);
            for (;;) pause();
        }
        ASSERT_GT(holder, 0);
        close(ready[1]);
        char answer[2] = {};
        const bool read_answer = read(ready[0], answer, 2) == 2;
        close(ready[0]);
        const bx_status_t status =
            read_answer && answer[0] == 'y' ? w.save(net, file.c_str()) : bx_status_t(-1);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        if (status == bx_status_t(-1))
            GTEST_SKIP() << "no lease can be taken here: " << std::strerror(answer[1]);
        EXPECT_EQ(0, status) << bx_error_name(bx_error_code());
        EXPECT_TRUE(saved == file_contents(file));
        EXPECT_EQ("old", dir.listing());
    }
}

// Where the system does not name the complete unnamed file after all (a
// kernel before 6.10 refuses to link a descriptor outside the initial user
// namespace, with ENOENT; the test hook gives that answer), the file is
// copied under a temporary name and renamed over the name as a new file
// is: the save succeeds, keeps the old file's mode, and leaves nothing
// beside; in an append-only directory a new name is made and the bytes
// copied into it. And saves in a user namespace of the test's own whose
// /proc is no process file system (a tmpfs), which such kernels answer so.
TEST(ReplaceFile, AnUnnamedFileThatTheSystemDoesNotNameIsCopiedUnderAName)
{
    network net;
    bool append_only_skipped = false, namespace_skipped = false;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const bool exists : {true, false})
            for (const bool append_only : {false, true}) {
                if (exists && append_only) continue;  // copied into the file, never named
                SCOPED_TRACE(exists ? "over a file" : "to a new name");
                SCOPED_TRACE(append_only ? "in an append-only directory" : "in a directory");
                scratch_directory dir;
                if (!makes_unnamed_files(dir))
                    GTEST_SKIP() << "the temporary directory's file system makes no unnamed files";
                const std::string file = dir / "file";
                if (exists) {
                    write_file(file, old_contents);
                    ASSERT_EQ(0, chmod(file.c_str(), 0604));
                }
                bx_status_t status;
                {
                    failing_call refused(save_call::naming, ENOENT);
                    std::optional<file_flags> flags;
                    if (append_only && !make_append_only(flags, dir.path())) {
                        append_only_skipped = true;
                        continue;
                    }
                    status = w.save(net, file.c_str());
                }
                EXPECT_EQ(0, status) << bx_error_name(bx_error_code());
                EXPECT_TRUE(saved == file_contents(file));
                if (exists) {
                    EXPECT_EQ(0604u, status_of(file).st_mode & 07777);
                }
                EXPECT_EQ("file", dir.listing());
            }
        scratch_directory dir;
        write_file(dir / "old", old_contents);
        const std::string maps[][2] = {{"/proc/self/uid_map", "0 " + std::to_string(geteuid()) + " 1"},
                                       {"/proc/self/setgroups", "deny"},
                                       {"/proc/self/gid_map", "0 " + std::to_string(getegid()) + " 1"}};
        const int status = child_status([&] {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 100;
            for (const auto& map : maps) {
                const int fd = open(map[0].c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || write(fd, map[1].data(), map[1].size()) != ssize_t(map[1].size()) ||
                    close(fd) != 0)
                    return 100;
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
                return 100;
            if (w.save(net, (dir / "old").c_str()) != 0) return 101;
            return int(w.save(net, (dir / "new").c_str()));
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == 100) {
            namespace_skipped = true;
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_TRUE(saved == file_contents(dir / "old"));
        EXPECT_TRUE(saved == file_contents(dir / "new"));
        EXPECT_EQ("new old", dir.listing());
    }
    if (namespace_skipped) GTEST_SKIP() << "the saves in a user namespace: the system makes none here";
    if (append_only_skipped) GTEST_SKIP() << append_only_unavailable;
}

// A file that the save writes in place (its entry cannot be replaced, or a
// new file could not take its mode: the test hook refuses the new file in
// the directory, the rename or the mode; an append-only directory) is
// touched only once the new bytes are complete, and only after their
// space is reserved: a save that fails before (the file size limit stops
// the new file) or at the reservation (a full disk: ENOSPC) leaves it as
// it was, its contents, inode and mode, and nothing beside it. On a file
// system that reserves no space (EOPNOTSUPP) the file is written all the
// same.
TEST(ReplaceFile, AFileWrittenInPlaceIsTouchedOnlyOnceTheNewBytesAreCompleteAndHaveRoom)
{
    struct reason {
        const char* what;
        std::optional<save_call> refused;
        int error_number;
        bool append_only;
    };
    const reason reasons[] = {
        {"a directory that takes no new file", save_call::temporary, EACCES, false},
        {"a rename that the system refuses", save_call::rename, EBUSY, false},
        {"a mode that a new file cannot take", save_call::mode, EPERM, false},
        {"an append-only directory", std::nullopt, 0, true},
    };
    enum class ending { size_limit, no_room, no_reservation };
    network net;
    constexpr rlim_t limit = 256;
    bool append_only_skipped = false;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        ASSERT_GT(saved.size(), 2 * limit) << "the save must go beyond the limit";
        for (const int kind : {0, 1})
            for (const reason& r : reasons)
                for (const ending e : {ending::size_limit, ending::no_room, ending::no_reservation}) {
                    SCOPED_TRACE(new_file_kinds[kind]);
                    SCOPED_TRACE(r.what);
                    SCOPED_TRACE(e == ending::size_limit ? "the file size limit"
                                 : e == ending::no_room  ? "no room for the copy"
                                                         : "no reservation");
                    scratch_directory dir;
                    write_file(dir / "old", old_contents);
                    ASSERT_EQ(0, chmod((dir / "old").c_str(), 0640));
                    const ino_t inode = status_of(dir / "old").st_ino;
                    bx_status_t status;
                    {
                        failing_call named(save_call::unnamed_file, kind == 1 ? EOPNOTSUPP : 0);
                        std::optional<failing_call> refused;
                        if (r.refused) refused.emplace(*r.refused, r.error_number);
                        failing_call reservation(save_call::reservation, e == ending::no_room ? ENOSPC
                                                                         : e == ending::no_reservation
                                                                             ? EOPNOTSUPP
                                                                             : 0);
                        std::optional<file_flags> flags;
                        if (r.append_only && !make_append_only(flags, dir.path())) {
                            append_only_skipped = true;
                            continue;
                        }
                        std::optional<file_size_limit> size_limit;
                        if (e == ending::size_limit) size_limit.emplace(limit);
                        status = w.save(net, (dir / "old").c_str());
                    }
                    const bool written = e == ending::no_reservation;
                    EXPECT_EQ(written ? 0 : bx_error_io, status);
                    EXPECT_TRUE((written ? saved : old_contents) == file_contents(dir / "old"));
                    EXPECT_EQ(inode, status_of(dir / "old").st_ino);
                    EXPECT_EQ(0640u, status_of(dir / "old").st_mode & 07777);
                    EXPECT_EQ("old", dir.listing());
                }
    }
    if (append_only_skipped) GTEST_SKIP() << append_only_unavailable;
}

// The same for the files that another user's save writes in place, under
// a file size limit that stops the new file: a file of a group that the
// saver shares, in the saver's directory, whose owner it is not; another
// user's file in a sticky directory of that group (which the system's
// guards of world-writable directories leave alone); the saver's own file
// in a directory that it may not write. The save fails and the file keeps
// its contents, inode and owner.
TEST(ReplaceFile, AnotherUsersFileWrittenInPlaceIsLeftAsItWasByAFailedSave)
{
    if (geteuid() != 0) GTEST_SKIP() << "making other users' files and taking their ids needs privilege";
    constexpr uid_t owner = 4242, saver = 4343;
    constexpr gid_t group = 4444;
    constexpr rlim_t limit = 256;
    struct example {
        const char* what;
        uid_t directory_owner;
        gid_t directory_group;
        mode_t directory_mode;
        uid_t file_owner;
        gid_t file_group;
        mode_t file_mode;
    };
    const example examples[] = {
        {"a file of the saver's group in the saver's directory", saver, saver, 0755, owner, group, 0660},
        {"another user's file in a sticky directory of the group", 0, group, 01770, owner, group, 0660},
        {"the saver's own file in a directory that it may not write", 0, 0, 0755, saver, saver, 0644},
    };
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        ASSERT_GT(saved_bytes(w, net).size(), 2 * limit) << "the save must go beyond the limit";
        for (const example& e : examples) {
            SCOPED_TRACE(e.what);
            scratch_directory dir;
            ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
            const std::string home = dir / "home", file = dir / "home/old";
            ASSERT_EQ(0, mkdir(home.c_str(), 0755));
            ASSERT_EQ(0, chown(home.c_str(), e.directory_owner, e.directory_group));
            ASSERT_EQ(0, chmod(home.c_str(), e.directory_mode));
            write_file(file, old_contents);
            ASSERT_EQ(0, chown(file.c_str(), e.file_owner, e.file_group));
            ASSERT_EQ(0, chmod(file.c_str(), e.file_mode));
            const ino_t inode = status_of(file).st_ino;
            EXPECT_EQ(bx_error_io, save_as(saver, {saver, group}, [&] {
                          const file_size_limit size_limit(limit);
                          return w.save(net, file.c_str());
                      }));
            EXPECT_EQ(old_contents, file_contents(file));
            EXPECT_EQ(inode, status_of(file).st_ino);
            EXPECT_EQ(e.file_owner, status_of(file).st_uid);
            EXPECT_EQ("home home/old", dir.listing());
        }
    }
}

// A full disk during the copy into a file written in place: an
// append-only directory on a file system of the test's own (a tmpfs in a
// mount namespace of its own) with room for the complete new file (where
// it is unnamed, and not in memory) but not for its copy. The space is
// reserved before the file is touched: the save fails, and the file keeps
// its contents. The writers whose file takes more than a page (a tmpfs
// gives space by pages) save.
TEST(ReplaceFile, AFullDiskFailsAnInPlaceSaveBeforeTheFileIsTouched)
{
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs privilege";
    constexpr size_t page = 4096;
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const size_t pages = (saved_bytes(w, net).size() + page - 1) / page;
        if (pages < 2) continue;  // a page copied whole or not at all
        scratch_directory dir;
        const std::string file = dir / "old";
        const int status = child_status([&] {
            if (!own_mounts() || mount("none", dir.path().c_str(), "tmpfs", 0, nullptr) != 0) return 100;
            // The old file's page, the unnamed new file's, and all but one
            // of those that the copy adds.
            const size_t room = makes_unnamed_files(dir) ? 2 * pages - 1 : pages - 1;
            const std::string size = "size=" + std::to_string(room * page);
            if (mount("none", dir.path().c_str(), "tmpfs", MS_REMOUNT, size.c_str()) != 0) return 100;
            write_file(file, old_contents);
            const file_flags append_only(dir.path(), file_flags::append_only);
            if (append_only.error()) return 100;
            const int saved = w.save(net, file.c_str());
            return file_contents(file) == old_contents ? saved : 200;
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == 100)
            GTEST_SKIP() << "no append-only directory on a tmpfs of the test's own here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == bx_error_io) << "wait status " << status;
    }
}

// The access list system.posix_acl_access: version 2, then each entry's
// tag, permissions and id, little-endian, as the system stores it.
std::string access_list(std::initializer_list<std::array<uint32_t, 3>> entries)
{
    std::string bytes;
    const auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes += char(value >> (8 * i));
    };
    put(2, 4);
    for (const auto& entry : entries) {
        put(entry[0], 2);
        put(entry[1], 2);
        put(entry[2], 4);
    }
    return bytes;
}

// The value of a file's extended attribute; "" where it has none.
std::string attribute(const std::string& path, const char* name)
{
    char value[256];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size > 0 ? std::string(value, size_t(size)) : std::string();
}

// Who may use a replaced file beyond its mode: a 0600 file whose access
// list lets user 4321 read it, with an attribute of its user's
// (user.note). The new file takes both and replaces the old one; where it
// cannot take them (the test hook refuses), the old file is written in
// place and keeps them; either way user 4321 may read it after the save.
// A file without an access list, in a directory whose default list a new
// file would take, is saved without one: user 4321 still may not read it.
TEST(ReplaceFile, AnAccessListAndUserAttributesAreKept)
{
    constexpr uint32_t reader = 4321, no_id = 0xffffffff;
    enum : uint32_t { user_obj = 0x01, user = 0x02, group_obj = 0x04, mask = 0x10, other = 0x20 };
    const std::string readable_by_reader = access_list({{user_obj, 6, no_id},
                                                        {user, 4, reader},
                                                        {group_obj, 0, no_id},
                                                        {mask, 4, no_id},
                                                        {other, 0, no_id}});
    const char* const list = "system.posix_acl_access";
    const auto reader_may_read = [&](const std::string& file) {
        if (geteuid() != 0) return true;  // unknown without privilege: taken as the list says
        const int status = child_status([&] {
            if (setgid(reader) != 0 || setuid(reader) != 0) return 100;
            return open(file.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1;
        });
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const bool refused : {false, true}) {
            SCOPED_TRACE(refused ? "attributes that a new file cannot take"
                                 : "attributes that a new file takes");
            scratch_directory dir;
            ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
            const std::string file = dir / "old";
            write_file(file, old_contents);
            ASSERT_EQ(0, chmod(file.c_str(), 0600));
            if (setxattr(file.c_str(), list, readable_by_reader.data(), readable_by_reader.size(), 0) != 0 ||
                setxattr(file.c_str(), "user.note", "a note", 6, 0) != 0)
                GTEST_SKIP() << "the temporary directory's file system keeps no access lists or attributes: "
                             << std::strerror(errno);
            const struct stat before = status_of(file);
            {
                failing_call refusal(save_call::attributes, refused ? ENOTSUP : 0);
                EXPECT_EQ(0, w.save(net, file.c_str())) << bx_error_name(bx_error_code());
            }
            const struct stat after = status_of(file);
            EXPECT_TRUE(saved == file_contents(file));
            EXPECT_EQ(refused, after.st_ino == before.st_ino);
            EXPECT_EQ(before.st_mode, after.st_mode);
            EXPECT_EQ(readable_by_reader, attribute(file, list));
            EXPECT_EQ("a note", attribute(file, "user.note"));
            EXPECT_TRUE(reader_may_read(file));
            EXPECT_EQ("old", dir.listing());
        }
        scratch_directory dir;
        ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
        const std::string file = dir / "old";
        write_file(file, old_contents);
        ASSERT_EQ(0, chmod(file.c_str(), 0600));
        ASSERT_EQ(0, setxattr(dir.path().c_str(), "system.posix_acl_default", readable_by_reader.data(),
                              readable_by_reader.size(), 0));
        EXPECT_EQ(0, w.save(net, file.c_str())) << bx_error_name(bx_error_code());
        EXPECT_TRUE(saved == file_contents(file));
        EXPECT_EQ(0600u, status_of(file).st_mode & 07777);
        EXPECT_EQ("", attribute(file, list));
        EXPECT_TRUE(geteuid() != 0 || !reader_may_read(file));
    }
}

// A save that runs out of memory at any allocation (the allocator fails
// from the n-th on, for every n until the save succeeds) fails with
// no_memory before the file is replaced: the old file keeps its contents,
// and the writers that give the domain or class the file's name leave its
// name as it was (the NET writers copied the name only after the file
// was replaced).
TEST(ReplaceFile, ASaveThatRunsOutOfMemoryKeepsTheFileAndTheName)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        const std::string name_before = w.file_name ? w.file_name(net) : "";
        scratch_directory dir;
        const std::string file = dir / "old";
        write_file(file, old_contents);
        for (long n = 0;; ++n) {
            SCOPED_TRACE(n);
            bx::detail::fail_allocation_after(n);
            const bx_status_t status = w.save(net, file.c_str());
            bx::detail::fail_allocation_after(-1);
            if (status == 0) break;
            ASSERT_EQ(bx_error_no_memory, status);
            ASSERT_EQ(old_contents, file_contents(file));
            if (w.file_name) {
                ASSERT_EQ(name_before, w.file_name(net));
            }
            ASSERT_EQ("old", dir.listing());
        }
        EXPECT_TRUE(saved == file_contents(file));
        if (w.file_name) {
            EXPECT_EQ(file, w.file_name(net));
        }
    }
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
            if (!own_mounts() || umount2("/proc", MNT_DETACH) != 0) return 100;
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

// The path of a save's temporary file (".bx...") in the directory; ""
// where there is none.
std::string temporary_file(const scratch_directory& dir)
{
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind(".bx", 0) == 0) return entry.path().string();
    return std::string();
}

// A new file made under a temporary name can be opened by anyone whom the
// directory lets in, while it takes the old file's access: it takes its
// owner and group first, its access list and attributes next and its mode
// last, so that at no step may anyone open it whom the old file keeps out.
// The old file, of another user and group, has an access list that lets
// its group write it; the saver (privileged, its new files of another
// group) saves it, and at each step (the test hook) a member of the
// saver's group who is not in the file's group tries to open the new file
// for writing, and cannot: under a temporary name from the start (a file
// system without unnamed files), or as the copy of an unnamed file that
// the system does not name. How a new file takes the old one's access is
// the same for every writer: the NET writer saves.
TEST(ReplaceFile, ANewFileLetsNoOneInWhomTheOldFileKeepsOutWhileItTakesItsAccess)
{
    if (geteuid() != 0) GTEST_SKIP() << "making other users' files and taking their ids needs privilege";
    constexpr uid_t owner = 4242, outsider = 4545;
    constexpr gid_t group = 4444, savers_group = 4343;
    constexpr uint32_t no_id = 0xffffffff;
    enum : uint32_t { user_obj = 0x01, user = 0x02, group_obj = 0x04, mask = 0x10, other = 0x20 };
    const std::string group_may_write = access_list(
        {{user_obj, 6, no_id}, {user, 4, 4321}, {group_obj, 6, no_id}, {mask, 6, no_id}, {other, 0, no_id}});
    const char* const list = "system.posix_acl_access";
    // The outsider's try: 0 where refused.
    const auto outsider_opens = [&](const std::string& file) {
        const int status = child_status([&] {
            if (setgroups(1, &savers_group) != 0 || setgid(savers_group) != 0 || setuid(outsider) != 0)
                return 100;
            return open(file.c_str(), O_WRONLY | O_CLOEXEC) >= 0 ? 1 : 0;
        });
        return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
    };
    network net;
    const writer& w = writers[1];
    const std::string saved = saved_bytes(w, net);
    bool copy_skipped = false;
    for (const bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "the copy of an unnamed file" : "a file under a temporary name");
        scratch_directory dir;
        if (copied && !makes_unnamed_files(dir)) {
            copy_skipped = true;
            continue;
        }
        ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
        const std::string file = dir / "old";
        write_file(file, old_contents);
        ASSERT_EQ(0, chown(file.c_str(), owner, group));
        ASSERT_EQ(0, chmod(file.c_str(), 0660));
        if (setxattr(file.c_str(), list, group_may_write.data(), group_may_write.size(), 0) != 0)
            GTEST_SKIP() << "the temporary directory's file system keeps no access lists: "
                         << std::strerror(errno);
        const struct stat before = status_of(file);
        // The outsider's answers at the steps where the new file had a
        // name, each a digit; then the save's code.
        int pipe_ends[2];
        ASSERT_EQ(0, pipe(pipe_ends));
        const int status =
            save_as(0, {savers_group}, [&] {
                failing_call named(copied ? save_call::naming : save_call::unnamed_file,
                                   copied ? ENOENT : EOPNOTSUPP);
                during_save hook([&](save_moment moment) {
                    const std::string temporary = temporary_file(dir);
                    if (moment != save_moment::taking_access || temporary.empty()) return;
                    const char answer = char('0' + outsider_opens(temporary) % 10);
                    (void)!write(pipe_ends[1], &answer, 1);
                });
                return w.save(net, file.c_str());
            });
        close(pipe_ends[1]);
        std::string answers;
        char buffer[16];
        for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
            answers.append(buffer, size_t(n));
        close(pipe_ends[0]);
        EXPECT_EQ(0, status) << bx_error_name(bx_error_code());
        EXPECT_EQ("00", answers) << "the outsider's opens at the steps (1: opened)";
        const struct stat after = status_of(file);
        EXPECT_TRUE(saved == file_contents(file));
        EXPECT_NE(before.st_ino, after.st_ino);
        EXPECT_EQ(owner, after.st_uid);
        EXPECT_EQ(group, after.st_gid);
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(group_may_write, attribute(file, list));
        EXPECT_EQ(0, outsider_opens(file));
        EXPECT_EQ("old", dir.listing());
    }
    if (copy_skipped)
        GTEST_SKIP() << "the copies: the temporary directory's file system makes no unnamed files";
}

// Whether the file system of the directory reserves space (fallocate);
// false, with the reason, where it does not.
bool reserves_space(const std::string& directory, std::string& reason)
{
    const std::string probe = directory + "/probe";
    const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool reserves = fd >= 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 65536) == 0;
    if (!reserves) reason = directory + " reserves no space: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    unlink(probe.c_str());
    return reserves;
}

// A copy into a file written in place that fails gives back the space it
// took: a reservation that fails after the system reserved the space (as
// a full disk's may keep what it got: the test hook fails it just after),
// and a write of the copy that fails after the reservation (an io error),
// leave the file with the blocks it had, as well as its bytes, on the file
// systems of the temporary directory and of /dev/shm (tmpfs), where they
// reserve space. Its new file is in memory (the directory takes no new
// file: the test hook), so that the file's own blocks tell.
TEST(ReplaceFile, AFailedCopyInPlaceGivesBackTheSpaceItReserved)
{
    network net;
    std::string skipped;
    for (const bool in_memory : {false, true}) {
        SCOPED_TRACE(in_memory ? "in /dev/shm" : "in the temporary directory");
        if (in_memory && access("/dev/shm", W_OK) != 0) {
            skipped = "there is no /dev/shm here";
            continue;
        }
        scratch_directory dir = in_memory ? scratch_directory("/dev/shm") : scratch_directory();
        if (!reserves_space(dir.path(), skipped)) continue;
        for (const writer& w : writers) {
            SCOPED_TRACE(w.what);
            const std::string saved = saved_bytes(w, net);
            if (saved.size() < 2 * size_t(status_of(dir.path()).st_blksize)) continue;  // no block to show
            for (const save_call failed : {save_call::reservation, save_call::copy}) {
                SCOPED_TRACE(failed == save_call::reservation ? "the reservation" : "a write of the copy");
                const std::string file = dir / "old";
                write_file(file, old_contents);
                const struct stat before = status_of(file);
                bx_status_t status;
                {
                    failing_call in_memory_file(save_call::temporary, EACCES);
                    failing_call failure(failed, failed == save_call::reservation ? ENOSPC : EIO);
                    status = w.save(net, file.c_str());
                }
                const struct stat after = status_of(file);
                EXPECT_EQ(bx_error_io, status);
                EXPECT_EQ(old_contents, file_contents(file));
                EXPECT_EQ(before.st_ino, after.st_ino);
                EXPECT_EQ(before.st_blocks, after.st_blocks) << "blocks of 512 bytes";
                EXPECT_EQ("old", dir.listing());
                ASSERT_EQ(0, unlink(file.c_str()));
            }
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Makes an ext4 file system in the image file (mkfs.ext4, where the system
// has it), without blocks kept for the privileged. false where it cannot.
bool make_ext4(const std::string& image)
{
    for (const char* program : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
        if (access(program, X_OK) != 0) continue;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        char quiet[] = "-q", forced[] = "-F", none_kept[] = "-m0";
        char* const arguments[] = {const_cast<char*>(program),       quiet,  forced, none_kept,
                                   const_cast<char*>(image.c_str()), nullptr};
        pid_t child = -1;
        int status = -1;
        const bool ran = posix_spawn(&child, program, &actions, nullptr, arguments, environ) == 0 &&
                         waitpid(child, &status, 0) == child;
        posix_spawn_file_actions_destroy(&actions);
        return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return false;
}

// Mounts the image's file system (ext4) at the directory through a loop
// device that lets go of the image once the file system is unmounted (as
// it is with the last process of the mount namespace). false where the
// system lends no loop device or does not mount it.
bool mount_image(const std::string& image, const std::string& directory)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    bool mounted = false;
    for (int attempt = 0; control >= 0 && backing >= 0 && !mounted && attempt < 8; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        const std::string device = "/dev/loop" + std::to_string(number);
        const int loop = number >= 0 ? open(device.c_str(), O_RDWR | O_CLOEXEC) : -1;
        if (loop < 0) break;
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        const bool attached = ioctl(loop, LOOP_CONFIGURE, &config) == 0;
        const int error_number = errno;
        mounted = attached && mount(device.c_str(), directory.c_str(), "ext4", 0, nullptr) == 0;
        close(loop);
        if (!attached && error_number != EBUSY) break;  // another took the device meanwhile: the next
        if (attached && !mounted) break;
    }
    if (backing >= 0) close(backing);
    if (control >= 0) close(control);
    return mounted;
}

// The same on a full disk: an ext4 file system of the test's own (an image
// on a loop device, mounted in a mount namespace of the test's own), whose
// reservation, failing for want of space, keeps what it reserved. A data
// file saved in place over a small file (its new file in memory: the
// directory takes no new file, the test hook), where half of it fits,
// fails: the file keeps its bytes, and the file system its free space.
TEST(ReplaceFile, AFullDiskGetsBackWhatAFailedReservationTook)
{
    if (geteuid() != 0) GTEST_SKIP() << "a file system of the test's own needs privilege";
    domain_ptr domain{bx_new_domain()};
    constexpr size_t cases = 10000;
    std::vector<bx_node_t> nodes;
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain.get(), cases));
    for (size_t i = 0; i < 12; ++i) {
        nodes.push_back(bx::test::discrete_node(reinterpret_cast<bx_class_t>(domain.get()), state_count));
        for (size_t c = 0; c < cases; ++c) ASSERT_EQ(0, bx_node_set_case_state(nodes.back(), c, (i * c) % 7));
    }
    nodes.push_back(nullptr);
    const auto save = [&](const std::string& file) {
        return bx_domain_save_cases(domain.get(), file.c_str(), nodes.data(), nullptr, 0, " ", "*");
    };
    scratch_directory dir;
    ASSERT_EQ(0, save(dir / "alone"));
    const off_t size = status_of(dir / "alone").st_size;
    ASSERT_GT(size, 200000);
    const std::string image = dir / "image", mounted = dir / "mounted", file = mounted + "/old";
    ASSERT_EQ(0, mkdir(mounted.c_str(), 0755));
    const int image_fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(image_fd >= 0 && ftruncate(image_fd, 16 << 20) == 0 && close(image_fd) == 0);
    // 0; 100-102 where the file system cannot be made; 1 where the save
    // did not fail, 2 where the file lost its bytes, 3 where the space
    // was not given back.
    const int status = child_status([&] {
        if (!own_mounts()) return 100;
        if (!make_ext4(image)) return 101;
        if (!mount_image(image, mounted)) return 102;
        write_file(file, old_contents);
        struct statvfs space {};
        const int fill = open((mounted + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fill < 0 || statvfs(mounted.c_str(), &space) != 0) return 4;
        const off_t room = off_t(space.f_bavail * space.f_frsize);
        if (room < size || fallocate(fill, 0, 0, room - size / 2) != 0 || close(fill) != 0) return 4;
        struct statvfs before {};
        struct statvfs after {};
        if (statvfs(mounted.c_str(), &before) != 0) return 4;
        bx_status_t saved;
        {
            failing_call in_memory_file(save_call::temporary, EACCES);
            saved = save(file);
        }
        if (saved != bx_error_io) return 1;
        if (file_contents(file) != old_contents) return 2;
        if (statvfs(mounted.c_str(), &after) != 0) return 4;
        const int64_t taken = (int64_t(before.f_bavail) - int64_t(after.f_bavail)) * int64_t(before.f_frsize);
        return taken > 16384 ? 3 : 0;
    });
    const char* const unavailable[] = {
        "the system makes no mount namespace here", "no ext4 file system can be made here (mkfs.ext4)",
        "the system lends no loop device, or mounts no ext4 file system, here"};
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 100 && WEXITSTATUS(status) <= 102)
        GTEST_SKIP() << unavailable[WEXITSTATUS(status) - 100];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// A lock on a file as programs take them: a traditional record lock
// (F_SETLK) or a record lock of the open file (F_OFD_SETLK), over a range
// (length 0: to the end, however far the file grows), or a flock lock;
// shared (a reader's) or exclusive (a writer's).
struct file_lock {
    enum class kind { record, open_file_record, flock };
    kind how;
    bool exclusive;
    off_t start = 0, length = 0;
};

// Takes the lock through the descriptor, without waiting; true where taken.
bool take_lock(int fd, const file_lock& lock)
{
    if (lock.how == file_lock::kind::flock)
        return flock(fd, (lock.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
    struct flock record {};
    record.l_type = lock.exclusive ? F_WRLCK : F_RDLCK;
    record.l_whence = SEEK_SET;
    record.l_start = lock.start;
    record.l_len = lock.length;
    return fcntl(fd, lock.how == file_lock::kind::record ? F_SETLK : F_OFD_SETLK, &record) == 0;
}

// Another process that holds the lock on the file, open for reading and
// writing, for the holder's life.
class lock_holder {
public:
    lock_holder(const std::string& file, const file_lock& lock)
    {
        int ready[2];
        if (pipe(ready) != 0) return;
        child_ = fork_dying_with_parent();
        if (child_ == 0) {
            const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            const char answer = fd >= 0 && take_lock(fd, lock) ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char answer = 'n';
        holds_ = child_ > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~lock_holder()
    {
        if (child_ <= 0) return;
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

    bool holds() const { return holds_; }

private:
    pid_t child_ = -1;
    bool holds_ = false;
};

// A save in place (the directory takes no new file: the test hook) whose
// wait for another's hold on the file ends at once, as at its bound (the
// test hook); waits counts the times that it found the file held.
bx_status_t save_in_place_at_once(const writer& w, network& net, const std::string& file, int& waits)
{
    failing_call in_memory_file(save_call::temporary, EACCES);
    failing_call bound(save_call::lock_wait, ETIMEDOUT);
    waits = 0;
    during_save hook([&](save_moment moment) { waits += moment == save_moment::lock_held; });
    return w.save(net, file.c_str());
}

// Two saves of one file in place at once (two threads' saves, the
// directory taking no new file: the test hook): the second to reach the
// file waits for the first to have cut and synced its copy, and then
// writes its own whole file; the name ends with that file, never with the
// second's bytes followed by the rest of the first's. The first save, of
// the larger file, starts the second once its copy is complete (the test
// hook) and goes on once the second waits for it (or has ended).
TEST(ReplaceFile, InPlaceSavesOfOneFileFollowOneAnother)
{
    network first_net, second_net;
    const writer& larger = writers[1];
    const writer& smaller = writers[3];
    const std::string second_bytes = saved_bytes(smaller, second_net);
    ASSERT_GT(saved_bytes(larger, first_net).size(), second_bytes.size());
    scratch_directory dir;
    const std::string file = dir / "old";
    write_file(file, old_contents);
    std::mutex mutex;
    std::condition_variable changed;
    bool waited = false, ended = false;
    bx_status_t first = -1, second = -1;
    // The second save, in a thread of its own.
    const auto save_second = [&] {
        failing_call in_memory_file(save_call::temporary, EACCES);
        during_save hook(at_each(save_moment::lock_held, {[&] {
                                     const std::lock_guard<std::mutex> hold(mutex);
                                     waited = true;
                                     changed.notify_all();
                                 }}));
        const bx_status_t status = smaller.save(second_net, file.c_str());
        const std::lock_guard<std::mutex> hold(mutex);
        second = status;
        ended = true;
        changed.notify_all();
    };
    std::thread other;
    {
        failing_call in_memory_file(save_call::temporary, EACCES);
        during_save hook(at_each(save_moment::copied, {[&] {
                                     other = std::thread(save_second);
                                     std::unique_lock<std::mutex> hold(mutex);
                                     changed.wait(hold, [&] { return waited || ended; });
                                 }}));
        first = larger.save(first_net, file.c_str());
    }
    if (other.joinable()) other.join();
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, second);
    EXPECT_TRUE(waited) << "the second save did not wait for the first";
    EXPECT_TRUE(second_bytes == file_contents(file))
        << "the file holds " << file_contents(file).size() << " bytes, the second save's file "
        << second_bytes.size();
    EXPECT_EQ("old", dir.listing());
}

// The lock that a save in place waits for: another's lock on the file
// (here another process's open file's, F_OFD_SETLK) held past the wait's
// bound (the test hook ends the wait at once) fails the save before the
// file is touched; a lock that this process holds itself (F_SETLK, as a
// caller takes around its save) is the caller's, and the file is saved
// without a wait.
TEST(ReplaceFile, ASaveInPlaceWaitsForAnothersLockWithinABoundAndNotForItsCallers)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        for (const bool callers : {false, true}) {
            SCOPED_TRACE(callers ? "the caller's lock" : "another's lock");
            scratch_directory dir;
            const std::string file = dir / "old";
            write_file(file, old_contents);
            const int holder = open(file.c_str(), O_RDWR | O_CLOEXEC);
            std::optional<lock_holder> another;
            if (callers) {
                ASSERT_TRUE(take_lock(holder, {file_lock::kind::record, true}));
            } else {
                another.emplace(file, file_lock{file_lock::kind::open_file_record, true});
                ASSERT_TRUE(another->holds());
            }
            int waits = 0;
            bx_status_t status;
            {
                failing_call in_memory_file(save_call::temporary, EACCES);
                failing_call bound(save_call::lock_wait, ETIMEDOUT);
                during_save hook([&](save_moment moment) { waits += moment == save_moment::lock_held; });
                status = w.save(net, file.c_str());
            }
            close(holder);
            EXPECT_EQ(callers ? 0 : bx_error_io, status);
            EXPECT_EQ(callers ? 0 : 1, waits);
            EXPECT_TRUE((callers ? saved : old_contents) == file_contents(file));
            EXPECT_EQ("old", dir.listing());
        }
    }
}

// A regular file reached through a descriptor's link of the process file
// system that the save does not write through (one of the process's own
// open only for reading; /dev/stdin redirected from the file, in a child;
// another process's descriptor, open for writing) takes the complete new
// file in place, as every file written in place does: untouched until the
// new file is complete (the test hook reads it just then), then the same
// file with the saved bytes, synced; a save that fails on the way (the
// file size limit) leaves it as it was.
TEST(ReplaceFile, AFileReachedThroughAnotherDescriptorIsWrittenInPlaceOnceComplete)
{
    network net;
    constexpr rlim_t limit = 256;
    const char* const forms[] = {"the process's own descriptor for reading", "/dev/stdin from the file",
                                 "another process's descriptor"};
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        ASSERT_GT(saved.size(), 2 * limit) << "the save must go beyond the limit";
        for (const int form : {0, 1, 2})
            for (const bool fails : {false, true}) {
                SCOPED_TRACE(forms[form]);
                SCOPED_TRACE(fails ? "failing" : "succeeding");
                scratch_directory dir;
                const std::string file = dir / "old";
                write_file(file, old_contents);
                const ino_t inode = status_of(file).st_ino;
                const int fd = open(file.c_str(), (form == 2 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                // The save's code; 200 where the file was touched before
                // the new file was complete, 201 where it was not synced.
                const auto save = [&](const std::string& name) {
                    bool touched = false;
                    std::vector<noted_sync> syncs;
                    during_save hook(at_each(save_moment::completed,
                                             {[&] { touched = file_contents(file) != old_contents; }}));
                    std::optional<file_size_limit> size_limit;
                    if (fails) size_limit.emplace(limit);
                    t_noted_syncs = &syncs;
                    const int status = w.save(net, name.c_str());
                    t_noted_syncs = nullptr;
                    bool synced = false;
                    for (const noted_sync& sync : syncs)
                        synced = synced || (sync.whole && sync.status.st_ino == inode);
                    return touched ? 200 : status == 0 && !synced ? 201 : status;
                };
                int result = -1;
                if (form == 0) {
                    result = save("/proc/self/fd/" + std::to_string(fd));
                } else {
                    const std::string parents =
                        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
                    const int status = child_status([&] {
                        if (form == 1 && dup2(fd, STDIN_FILENO) != STDIN_FILENO) return 100;
                        return save(form == 1 ? std::string("/dev/stdin") : parents);
                    });
                    if (WIFEXITED(status)) result = WEXITSTATUS(status);
                }
                close(fd);
                EXPECT_EQ(fails ? bx_error_io : 0, result);
                EXPECT_TRUE((fails ? old_contents : saved) == file_contents(file));
                EXPECT_EQ(inode, status_of(file).st_ino);
                EXPECT_EQ("old", dir.listing());
            }
    }
}

// A failure after the complete new bytes are copied into a file written
// in place (its cut to their length, or its sync: the test hook fails
// them) fails the save with io and leaves the file changed: the new bytes
// followed by the rest of the longer old file where the cut failed, the
// whole new file where the sync failed.
TEST(ReplaceFile, AFailureAfterACompleteCopyInPlaceLeavesTheNewBytes)
{
    network net;
    for (const writer& w : writers) {
        SCOPED_TRACE(w.what);
        const std::string saved = saved_bytes(w, net);
        const std::string longer(saved.size() + 100, 'x');
        for (const save_call failed : {save_call::cut, save_call::file_sync}) {
            SCOPED_TRACE(failed == save_call::cut ? "the cut" : "the sync");
            scratch_directory dir;
            const std::string file = dir / "old";
            write_file(file, longer);
            const ino_t inode = status_of(file).st_ino;
            bx_status_t status;
            {
                failing_call in_memory_file(save_call::temporary, EACCES);
                failing_call failure(failed, EIO);
                status = w.save(net, file.c_str());
            }
            EXPECT_EQ(bx_error_io, status);
            EXPECT_TRUE((failed == save_call::cut ? saved + longer.substr(saved.size()) : saved) ==
                        file_contents(file));
            EXPECT_EQ(inode, status_of(file).st_ino);
            EXPECT_EQ("old", dir.listing());
        }
    }
}

void give_up_lease_later(int)
{
    const timespec later{1, 500000000};
    nanosleep(&later, nullptr);
    (void)fcntl(t_leased_fd, F_SETLEASE, F_UNLCK);
}

// The wait for a lease's holder lasts as long as the system lets the
// holder keep it (/proc/sys/fs/lease-break-time), read only from the
// process file system: a file system mounted at /proc in a mount namespace
// of the test's own (a tmpfs whose lease-break-time says 0) does not
// shorten it. The holder gives its lease up 1.5 seconds after the system
// asks for it: the save waits for that and replaces the file, where a
// bound of 0 would have failed it after a second. The lease wait is the
// same for every writer: the NET writer saves.
TEST(ReplaceFile, ALeaseIsWaitedForAsLongAsTheSystemNotAFileSystemAtProcSays)
{
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs privilege";
    long system_bound = 0;
    if (FILE* setting = std::fopen("/proc/sys/fs/lease-break-time", "re")) {
        if (std::fscanf(setting, "%ld", &system_bound) != 1) system_bound = 0;
        std::fclose(setting);
    }
    if (system_bound < 4) GTEST_SKIP() << "the system takes leases back within 4 seconds here";
    network net;
    const std::string saved = saved_bytes(writers[1], net);
    scratch_directory dir;
    const std::string file = dir / "old";
    write_file(file, old_contents);
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t holder = fork_dying_with_parent();
    if (holder == 0) {
        t_leased_fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool leased = signal(SIGIO, give_up_lease_later) != SIG_ERR && t_leased_fd >= 0 &&
                            fcntl(t_leased_fd, F_SETLEASE, F_RDLCK) == 0;
        const char answer = leased ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        for (;;) pause();
    }
    ASSERT_GT(holder, 0);
    close(ready[1]);
    char answer = 'n';
    const bool leased = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
    const int status = !leased ? -1 : child_status([&] {
        if (!own_mounts() || mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 100;
        if (mkdir("/proc/sys", 0755) != 0 || mkdir("/proc/sys/fs", 0755) != 0) return 101;
        write_file("/proc/sys/fs/lease-break-time", "0\n");
        return int(writers[1].save(net, file.c_str()));
    });
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    if (!leased) GTEST_SKIP() << "no lease can be taken here";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "the system makes no mount namespace with a tmpfs at /proc here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_TRUE(saved == file_contents(file));
    EXPECT_EQ("old", dir.listing());
}

// Why the saves in place that readers keep from both exclusive locks
// cannot be tested here: such a save orders itself against other
// processes' saves by its mark, a record lock of its open file
// (F_OFD_SETLK), in the system's list of locks, which it reads only where
// /proc is the process file system (its magic number 0x9fa0); "" where
// they can.
std::string marks_unavailable()
{
    struct statfs proc {};
    if (statfs("/proc", &proc) != 0 || proc.f_type != 0x9fa0)
        return "/proc is not the process file system here, and a save in place waits for readers that "
               "hold both kinds of shared lock";
    if (access("/proc/locks", R_OK) != 0) return "the system lists no locks in /proc/locks here";
    FILE* file = std::tmpfile();
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    const bool open_file_locks = file && fcntl(fileno(file), F_OFD_GETLK, &probe) == 0;
    if (file) std::fclose(file);
    return open_file_locks ? "" : "the system takes no record locks of open files (F_OFD_SETLK) here";
}

// What a save in place waits for (up to its bound: the test hook ends the
// wait at once): another process's write lock on the file or on part of
// it, and its exclusive flock lock (another save's); never a read lock, a
// reader's shared flock lock, both at once (which keep the save from
// either exclusive lock: it orders itself against other saves by its mark
// in the system's list of locks), or a lock of any kind that the calling
// process holds itself, through a descriptor of its own. Around the
// caller's own lock, another process's write lock is still seen. Other
// processes hold their locks in processes of their own. The locks are the
// same for every writer: the NET writer saves.
TEST(ReplaceFile, ASaveInPlaceWaitsOnlyForOtherProcessesWriteLocks)
{
    using kind = file_lock::kind;
    struct example {
        const char* what;
        std::optional<file_lock> callers;
        std::vector<file_lock> others;
        bool waits;
        bool marked = false;  // the save orders itself by its mark in the list of locks
    };
    const example examples[] = {
        {"another's read lock on the whole file", std::nullopt, {{kind::record, false}}, false},
        {"another's read lock on bytes 100-199", std::nullopt, {{kind::record, false, 100, 100}}, false},
        {"another's open file's read lock", std::nullopt, {{kind::open_file_record, false}}, false},
        {"another's shared flock lock", std::nullopt, {{kind::flock, false}}, false},
        {"another's write lock on bytes 100-199", std::nullopt, {{kind::record, true, 100, 100}}, true},
        {"another's open file's write lock", std::nullopt, {{kind::open_file_record, true}}, true},
        {"another's exclusive flock lock", std::nullopt, {{kind::flock, true}}, true},
        {"other readers' shared flock lock and read lock on the whole file",
         std::nullopt,
         {{kind::flock, false}, {kind::record, false}},
         false,
         true},
        {"other readers' shared flock lock and read lock on bytes 100-199",
         std::nullopt,
         {{kind::flock, false}, {kind::record, false, 100, 100}},
         false,
         true},
        {"the caller's read lock", file_lock{kind::record, false}, {}, false},
        {"the caller's write lock", file_lock{kind::record, true}, {}, false},
        {"the caller's open file's read lock", file_lock{kind::open_file_record, false}, {}, false},
        {"the caller's open file's write lock", file_lock{kind::open_file_record, true}, {}, false},
        {"the caller's shared flock lock", file_lock{kind::flock, false}, {}, false},
        {"the caller's exclusive flock lock", file_lock{kind::flock, true}, {}, false},
        {"the caller's write lock on bytes 0-99, another's on 200-299",
         file_lock{kind::record, true, 0, 100},
         {{kind::record, true, 200, 100}},
         true},
        {"the caller's write lock on bytes 200-299, another's on 0-99",
         file_lock{kind::record, true, 200, 100},
         {{kind::record, true, 0, 100}},
         true},
        {"the caller's open file's write lock on bytes 0-99, another's on 200-299",
         file_lock{kind::open_file_record, true, 0, 100},
         {{kind::record, true, 200, 100}},
         true},
        {"the caller's open file's write lock on bytes 200-299, another's read lock on 0-99",
         file_lock{kind::open_file_record, true, 200, 100},
         {{kind::record, false, 0, 100}},
         false},
        {"the caller's exclusive flock lock, another's read lock",
         file_lock{kind::flock, true},
         {{kind::record, false}},
         false},
    };
    network net;
    const writer& w = writers[1];
    const std::string saved = saved_bytes(w, net);
    const std::string unmarked = marks_unavailable();
    for (const example& e : examples) {
        SCOPED_TRACE(e.what);
        if (e.marked && !unmarked.empty()) continue;
        scratch_directory dir;
        const std::string file = dir / "old";
        write_file(file, old_contents);
        const int own = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(own, 0);
        EXPECT_TRUE(!e.callers || take_lock(own, *e.callers));
        std::vector<std::unique_ptr<lock_holder>> others;
        for (const file_lock& lock : e.others) {
            others.push_back(std::make_unique<lock_holder>(file, lock));
            EXPECT_TRUE(others.back()->holds());
        }
        int waits = 0;
        const bx_status_t status = save_in_place_at_once(w, net, file, waits);
        close(own);
        EXPECT_EQ(e.waits ? bx_error_io : 0, status);
        EXPECT_EQ(e.waits ? 1 : 0, waits);
        EXPECT_TRUE((e.waits ? old_contents : saved) == file_contents(file));
        EXPECT_EQ("old", dir.listing());
    }
    if (!unmarked.empty())
        GTEST_SKIP() << "the rows where readers hold both kinds of shared lock: " << unmarked;
}

// Two threads' saves of one file in place (as in
// InPlaceSavesOfOneFileFollowOneAnother) while the caller holds a lock of
// its own on the file, of each kind, through a descriptor of its own: the
// second save still waits for the first, and the file ends with the
// second's whole file, never with the second's bytes followed by the rest
// of the first's.
TEST(ReplaceFile, InPlaceSavesOfOneFileFollowOneAnotherWhateverLocksTheCallerHolds)
{
    using kind = file_lock::kind;
    const std::pair<const char*, file_lock> locks[] = {
        {"the caller's write lock", {kind::record, true}},
        {"the caller's read lock", {kind::record, false}},
        {"the caller's open file's write lock", {kind::open_file_record, true}},
        {"the caller's exclusive flock lock", {kind::flock, true}},
    };
    network first_net, second_net;
    const writer& larger = writers[1];
    const writer& smaller = writers[3];
    const std::string second_bytes = saved_bytes(smaller, second_net);
    ASSERT_GT(saved_bytes(larger, first_net).size(), second_bytes.size());
    for (const auto& [what, lock] : locks) {
        SCOPED_TRACE(what);
        scratch_directory dir;
        const std::string file = dir / "old";
        write_file(file, old_contents);
        const int own = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_TRUE(own >= 0 && take_lock(own, lock));
        std::mutex mutex;
        std::condition_variable changed;
        bool waited = false, ended = false;
        bx_status_t first = -1, second = -1;
        const auto save_second = [&] {
            failing_call in_memory_file(save_call::temporary, EACCES);
            during_save hook(at_each(save_moment::lock_held, {[&] {
                                         const std::lock_guard<std::mutex> hold(mutex);
                                         waited = true;
                                         changed.notify_all();
                                     }}));
            const bx_status_t status = smaller.save(second_net, file.c_str());
            const std::lock_guard<std::mutex> hold(mutex);
            second = status;
            ended = true;
            changed.notify_all();
        };
        std::thread other;
        {
            failing_call in_memory_file(save_call::temporary, EACCES);
            during_save hook(at_each(save_moment::copied, {[&] {
                                         other = std::thread(save_second);
                                         std::unique_lock<std::mutex> hold(mutex);
                                         changed.wait(hold, [&] { return waited || ended; });
                                     }}));
            first = larger.save(first_net, file.c_str());
        }
        if (other.joinable()) other.join();
        close(own);
        EXPECT_EQ(0, first);
        EXPECT_EQ(0, second);
        EXPECT_TRUE(waited) << "the second save did not wait for the first";
        EXPECT_TRUE(second_bytes == file_contents(file))
            << "the file holds " << file_contents(file).size() << " bytes, the second save's file "
            << second_bytes.size();
        EXPECT_EQ("old", dir.listing());
    }
}

// Two processes' saves of one file in place: the second, started by the
// first once its copy is complete (the test hook), waits for the first
// (up to its bound: the test hook ends the wait at once) and fails,
// leaving the first's whole file, whatever locks readers hold: none, a
// shared flock lock (the saves are then ordered by their record locks),
// a read lock of the whole file. The second process is forked during the
// first save, by the first save's thread (the test hook): it shares the
// open files that the first save holds its locks through, which it must
// not take for its own.
TEST(ReplaceFile, InPlaceSavesOfDifferentProcessesFollowOneAnotherWhateverReadersHold)
{
    using kind = file_lock::kind;
    const std::pair<const char*, std::optional<file_lock>> readers[] = {
        {"no reader", std::nullopt},
        {"a reader's shared flock lock", file_lock{kind::flock, false}},
        {"a reader's read lock", file_lock{kind::record, false}},
    };
    network first_net, second_net;
    const writer& larger = writers[1];
    const writer& smaller = writers[3];
    const std::string first_bytes = saved_bytes(larger, first_net);
    ASSERT_GT(first_bytes.size(), saved_bytes(smaller, second_net).size());
    for (const auto& [what, lock] : readers) {
        SCOPED_TRACE(what);
        scratch_directory dir;
        const std::string file = dir / "old";
        write_file(file, old_contents);
        std::optional<lock_holder> reader;
        if (lock) {
            reader.emplace(file, *lock);
            EXPECT_TRUE(reader->holds());
        }
        // The second save's code, 10 times its waits (at most 9) added.
        int second = -1;
        bx_status_t first;
        {
            failing_call in_memory_file(save_call::temporary, EACCES);
            during_save hook(at_each(save_moment::copied, {[&] {
                                         const int status = child_status([&] {
                                             bx::detail::call_during_save(nullptr, nullptr);
                                             int waits = 0;
                                             const bx_status_t saved =
                                                 save_in_place_at_once(smaller, second_net, file, waits);
                                             return int(saved) + 10 * std::min(waits, 9);
                                         });
                                         second = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                                     }}));
            first = larger.save(first_net, file.c_str());
        }
        EXPECT_EQ(0, first);
        EXPECT_EQ(bx_error_io + 10, second);
        EXPECT_TRUE(first_bytes == file_contents(file));
        EXPECT_EQ("old", dir.listing());
    }
}

// Another process that saves the file in place (the directory taking no
// new file: the test hook) when told to, as the first of two saves (the
// NET file of the first network) or the second (the case file of the
// second), and tells how it goes: 'c' once its copy is complete, after
// which it waits to be told to go on ('r'), and 'w' when it first finds
// the file held. Once told that the other save has ended ('d'), it ends
// its wait the next time that it finds the file held again (the test
// hook), and fails: it would be waiting for readers. It exits with the
// save's code, 10 added where it waited.
class saver_process {
public:
    saver_process(const std::string& file, network& first_net, network& second_net)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        child_ = fork_dying_with_parent();
        if (child_ == 0) {
            close(ends[0]);
            socket_ = ends[1];
            const char role = heard();
            failing_call in_memory_file(save_call::temporary, EACCES);
            bool waited = false, ended = false;
            during_save hook([&](save_moment moment) {
                if (moment == save_moment::copied) {
                    tell('c');
                    for (char said = heard(); said != 'r' && said != 0; said = heard()) {
                    }
                }
                if (moment != save_moment::lock_held) return;
                if (!waited) tell('w');
                waited = true;
                pollfd told{socket_, POLLIN, 0};
                if (ended)
                    bx::detail::fail_save_call(save_call::lock_wait, ETIMEDOUT);
                else
                    ended = poll(&told, 1, 0) == 1 && heard() == 'd';
            });
            const bx_status_t status = role == 'f' ? writers[1].save(first_net, file.c_str())
                                                   : writers[3].save(second_net, file.c_str());
            _exit(int(status) + (waited ? 10 : 0));
        }
        close(ends[1]);
        socket_ = ends[0];
    }
    ~saver_process()
    {
        if (socket_ >= 0) close(socket_);
        if (child_ <= 0) return;
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    saver_process(const saver_process&) = delete;
    saver_process& operator=(const saver_process&) = delete;

    pid_t id() const { return child_; }
    void tell(char said) { (void)!send(socket_, &said, 1, MSG_NOSIGNAL); }
    // What the other end said next; 0 once it has closed its end.
    char heard()
    {
        char said = 0;
        return recv(socket_, &said, 1, 0) == 1 ? said : 0;
    }
    // The exit status of the process, once it has ended; -1 where it was
    // ended by a signal.
    int exit_code()
    {
        int status = -1;
        if (child_ <= 0 || waitpid(child_, &status, 0) != child_) return -1;
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t child_ = -1;
    int socket_ = -1;
};

// Two processes' saves of one file in place while readers hold both kinds
// of shared lock (a shared flock lock and a record read lock, on the whole
// file or on bytes 100-199), which keep either save from both exclusive
// locks: the first save, held inside its copy once the copy is complete
// (the test hook), goes on once the second waits for it (or has got as far
// itself); the second then saves once the first has ended, and the file
// ends with the second's whole file, never with its bytes followed by the
// rest of the first's. The saves order themselves by their process ids:
// the first saver has the lower id, then the higher one.
TEST(ReplaceFile, InPlaceSavesOfDifferentProcessesFollowOneAnotherWhileReadersHoldBothKinds)
{
    if (const std::string unavailable = marks_unavailable(); !unavailable.empty())
        GTEST_SKIP() << unavailable;
    using kind = file_lock::kind;
    const std::pair<const char*, file_lock> read_locks[] = {
        {"a read lock on the whole file", {kind::record, false}},
        {"a read lock on bytes 100-199", {kind::record, false, 100, 100}},
    };
    network first_net, second_net;
    const std::string second_bytes = saved_bytes(writers[3], second_net);
    ASSERT_GT(saved_bytes(writers[1], first_net).size(), second_bytes.size());
    for (const auto& [what, read_lock] : read_locks) {
        SCOPED_TRACE(what);
        for (const bool lower_first : {true, false}) {
            SCOPED_TRACE(lower_first ? "the first saver has the lower id"
                                     : "the first saver has the higher id");
            scratch_directory dir;
            const std::string file = dir / "old";
            write_file(file, old_contents);
            const lock_holder shared_flock(file, {kind::flock, false}), reader(file, read_lock);
            if (!shared_flock.holds() || !reader.holds())
                GTEST_SKIP() << "no shared flock lock, or no record read lock, can be taken here";
            saver_process one(file, first_net, second_net), other(file, first_net, second_net);
            ASSERT_TRUE(one.id() > 0 && other.id() > 0);
            saver_process& first = (one.id() < other.id()) == lower_first ? one : other;
            saver_process& second = &first == &one ? other : one;
            first.tell('f');
            ASSERT_EQ('c', first.heard());
            second.tell('s');
            const char seen = second.heard();  // 'w' where it waits, 'c' where it copied beside the first
            if (seen == 'c') second.tell('r');
            const int second_early = seen == 'w' ? 0 : second.exit_code();
            first.tell('r');
            EXPECT_EQ(0, first.exit_code());
            if (seen == 'w') {
                second.tell('d');
                if (second.heard() == 'c') second.tell('r');
                EXPECT_EQ(10, second.exit_code()) << "the second save did not save once the first had ended";
            }
            EXPECT_EQ('w', seen) << "the second save did not wait for the first (its code " << second_early
                                 << ")";
            EXPECT_TRUE(second_bytes == file_contents(file))
                << "the file holds " << file_contents(file).size() << " bytes, the second save's file "
                << second_bytes.size();
            EXPECT_EQ("old", dir.listing());
        }
    }
}

// Where /proc is not the process file system (a mount namespace of the
// test's own without it), the system's list of locks cannot order the
// saves in place that readers keep from both exclusive locks (a shared
// flock lock and a record read lock): such a save waits for the readers
// (up to its bound: the test hook ends the wait at once), as bxapi.h says,
// and fails, the file as it was.
TEST(ReplaceFile, WithoutTheProcessFileSystemASaveInPlaceWaitsForReadersHoldingBothKinds)
{
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace without /proc needs privilege";
    using kind = file_lock::kind;
    network net;
    scratch_directory dir;
    const std::string file = dir / "old";
    write_file(file, old_contents);
    const lock_holder shared_flock(file, {kind::flock, false}), reader(file, {kind::record, false});
    if (!shared_flock.holds() || !reader.holds())
        GTEST_SKIP() << "no shared flock lock, or no record read lock, can be taken here";
    // The save's code, 10 times its waits (at most 9) added.
    const int status = child_status([&] {
        if (!own_mounts() || umount2("/proc", MNT_DETACH) != 0) return 100;
        if (access("/proc/locks", F_OK) == 0) return 101;
        int waits = 0;
        const bx_status_t saved = save_in_place_at_once(writers[1], net, file, waits);
        return int(saved) + 10 * std::min(waits, 9);
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "the system makes no mount namespace without /proc here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == bx_error_io + 10) << "wait status " << status;
    EXPECT_TRUE(old_contents == file_contents(file));
    EXPECT_EQ("old", dir.listing());
}

// What keeps other processes' saves out across a save, as bxapi.h says: an
// exclusive flock lock that the caller holds on the file through a
// descriptor of its own. The caller's save in place does not wait for it,
// and the caller still holds it after the save (which closes its own
// descriptors of the file, and so lets go of the caller's traditional
// record locks); another process's save in place waits for it (up to its
// bound: the test hook ends the wait at once) and fails, the file as the
// caller saved it, and its flock lock is refused; once the caller lets go,
// the other process saves.
TEST(ReplaceFile, ACallersFlockLockKeepsOtherProcessesSavesOutAcrossItsSave)
{
    network net;
    const writer& callers = writers[1];
    const writer& others = writers[3];
    const std::string callers_bytes = saved_bytes(callers, net), others_bytes = saved_bytes(others, net);
    scratch_directory dir;
    const std::string file = dir / "old";
    write_file(file, old_contents);
    const int own = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(own >= 0 && take_lock(own, {file_lock::kind::flock, true}));
    int waits = -1;
    EXPECT_EQ(0, save_in_place_at_once(callers, net, file, waits)) << bx_error_name(bx_error_code());
    EXPECT_EQ(0, waits);
    EXPECT_TRUE(callers_bytes == file_contents(file));
    // The other process's save's code, 10 times its waits (at most 9)
    // added. The other processes do not share the caller's open file (as
    // one that it forked would, which holds its lock with it).
    const auto others_save = [&] {
        const int status = child_status([&] {
            close(own);
            int others_waits = 0;
            const bx_status_t saved = save_in_place_at_once(others, net, file, others_waits);
            return int(saved) + 10 * std::min(others_waits, 9);
        });
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(bx_error_io + 10, others_save());
    EXPECT_TRUE(callers_bytes == file_contents(file));
    EXPECT_EQ(
        0, child_status([&] {
            close(own);
            const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            return fd >= 0 && !take_lock(fd, {file_lock::kind::flock, true}) && errno == EWOULDBLOCK ? 0 : 1;
        }))
        << "another process took the flock lock";
    ASSERT_EQ(0, flock(own, LOCK_UN));
    EXPECT_EQ(0, others_save());
    EXPECT_TRUE(others_bytes == file_contents(file));
    close(own);
    EXPECT_EQ("old", dir.listing());
}

// A failed copy in place gives back only what the save itself took: while
// the reservation takes its time (the test program's fallocate), another
// process writes the file without a lock, and then the reservation fails
// for want of space, or a write of the copy fails (the test hook). The
// file keeps what the other process wrote: 4,096 bytes appended to it, or
// a 10-byte file written over a longer one (never cut, nor lengthened with
// zeros to the length that the save read before). The NET writer saves.
TEST(ReplaceFile, AFailedCopyInPlaceGivesBackOnlyWhatItTook)
{
    struct example {
        const char* what;
        std::string before;  // the file before the save
        bool truncates;  // the other process truncates the file before it writes
        std::string written;  // what it writes, at the end of the file
        save_call failed;
        int error_number;
    };
    const std::string longer(20000, 'x');
    const example examples[] = {
        {"4,096 bytes appended, no room", old_contents, false, std::string(4096, 'a'), save_call::reservation,
         ENOSPC},
        {"4,096 bytes appended, a failed write", old_contents, false, std::string(4096, 'a'), save_call::copy,
         EIO},
        {"a 10-byte file written over it, no room", longer, true, "ten bytes\n", save_call::reservation,
         ENOSPC},
        {"a 10-byte file written over it, a failed write", longer, true, "ten bytes\n", save_call::copy, EIO},
    };
    network net;
    const writer& w = writers[1];
    for (const example& e : examples) {
        SCOPED_TRACE(e.what);
        scratch_directory dir;
        const std::string file = dir / "old";
        write_file(file, e.before);
        const std::function<void()> other_writes = [&] {
            t_during_reservation = nullptr;
            EXPECT_EQ(0, child_status([&] {
                          const int fd = open(file.c_str(),
                                              O_WRONLY | O_APPEND | (e.truncates ? O_TRUNC : 0) | O_CLOEXEC);
                          return fd >= 0 && write(fd, e.written.data(), e.written.size()) ==
                                                ssize_t(e.written.size())
                                     ? 0
                                     : 1;
                      }));
        };
        bx_status_t status;
        {
            failing_call in_memory_file(save_call::temporary, EACCES);
            failing_call failure(e.failed, e.error_number);
            t_during_reservation = &other_writes;
            status = w.save(net, file.c_str());
            t_during_reservation = nullptr;
        }
        EXPECT_EQ(bx_error_io, status);
        EXPECT_TRUE((e.truncates ? e.written : e.before + e.written) == file_contents(file))
            << "the file holds " << file_contents(file).size() << " bytes";
        EXPECT_EQ("old", dir.listing());
    }
}

// A privileged saver without the privilege to override file access
// (CAP_DAC_OVERRIDE; a child process that gives it up) replaces another
// user's file that its group lets it write: the new file takes the user
// attributes while the saver still owns it, then the owner and group, the
// access list and the mode, and is renamed over the old one (a new inode
// at the name), with all of them; it is not written in place.
TEST(ReplaceFile, AnotherUsersFileIsReplacedBySaverWithoutTheRightToOverrideAccess)
{
    if (geteuid() != 0) GTEST_SKIP() << "making other users' files and giving up privileges needs privilege";
    constexpr uid_t owner = 4242;
    constexpr gid_t group = 4444;
    constexpr uint32_t no_id = 0xffffffff;
    enum : uint32_t { user_obj = 0x01, user = 0x02, group_obj = 0x04, mask = 0x10, other = 0x20 };
    const std::string group_may_write = access_list(
        {{user_obj, 6, no_id}, {user, 4, 4321}, {group_obj, 6, no_id}, {mask, 6, no_id}, {other, 0, no_id}});
    const char* const list = "system.posix_acl_access";
    network net;
    const writer& w = writers[1];
    const std::string saved = saved_bytes(w, net);
    scratch_directory dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string file = dir / "old";
    write_file(file, old_contents);
    ASSERT_EQ(0, chown(file.c_str(), owner, group));
    ASSERT_EQ(0, chmod(file.c_str(), 0660));
    if (setxattr(file.c_str(), list, group_may_write.data(), group_may_write.size(), 0) != 0 ||
        setxattr(file.c_str(), "user.note", "a note", 6, 0) != 0)
        GTEST_SKIP() << "the temporary directory's file system keeps no access lists or attributes: "
                     << std::strerror(errno);
    const struct stat before = status_of(file);
    const int status = child_status([&] {
        const gid_t groups[] = {0, group};
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (setgroups(2, groups) != 0 || syscall(SYS_capget, &header, data) != 0) return 100;
        data[CAP_DAC_OVERRIDE / 32].effective &= ~(1u << (CAP_DAC_OVERRIDE % 32));
        data[CAP_DAC_OVERRIDE / 32].permitted &= ~(1u << (CAP_DAC_OVERRIDE % 32));
        if (syscall(SYS_capset, &header, data) != 0) return 100;
        if (access(file.c_str(), W_OK) != 0) return 101;
        return int(w.save(net, file.c_str()));
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == 100)
        GTEST_SKIP()
            << "the system does not let a process give up its privilege to override file access here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    const struct stat after = status_of(file);
    EXPECT_TRUE(saved == file_contents(file));
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place";
    EXPECT_EQ(owner, after.st_uid);
    EXPECT_EQ(group, after.st_gid);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(group_may_write, attribute(file, list));
    EXPECT_EQ("a note", attribute(file, "user.note"));
    EXPECT_EQ("old", dir.listing());
}

}  // namespace
