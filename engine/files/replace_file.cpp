// replace_file.cpp: the file a save writes, for every writer (KB files, NET
// files, case and data files). What a save does, and what a failure or a
// crash leaves, is said once, in bxapi.h at bx_domain_save_as_kb; this file
// says how. A name is followed through the symbolic links that the system
// follows to what it names, from the working directory as the save starts
// (save_target); a name that changes meanwhile is resolved again, within
// one budget of attempts, and never gets another file written. A name of
// one of the process's own descriptors open for writing is written through
// that descriptor, and a pipe or a device through its name. For a regular
// file (also one reached through another descriptor's link), or a name
// where nothing is yet, the complete new file is written first, while the
// old file stays as it was: without a name where the file system can,
// else under a temporary name beside the name, else in memory
// (make_new_file). Only then does one function, reach_name(), decide how it
// reaches the name: it replaces the old file (takes its access, is named,
// and renamed over it), or it is copied into the old file through the
// descriptor that was checked, by the one in-place writer,
// write_in_place(), which holds the file against other saves of it
// (in_place_locks) from before the copy until after its sync, and gives
// back what a failed copy took, and nothing that another process wrote.
#include "files/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <limits>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace {

using bx::detail::engine_vector;
using bx::detail::fail;
using bx::detail::replaced_file;
using bx::detail::save_call;
using bx::detail::save_moment;

// Test hook: the error number that each kind of call fails with on this
// thread; 0 for none.
thread_local int t_failing_calls[static_cast<int>(save_call::count)] = {};

// Test hook: called at each moment of a save on this thread.
thread_local void (*t_during_save)(save_moment, void*) = nullptr;
thread_local void* t_during_save_argument = nullptr;

// true, with errno set, when the test hook makes the call fail.
bool hooked(save_call call) noexcept
{
    const int error_number = t_failing_calls[static_cast<int>(call)];
    if (error_number == 0) return false;
    errno = error_number;
    return true;
}

void during_save(save_moment moment) noexcept
{
    if (t_during_save) t_during_save(moment, t_during_save_argument);
}

// How often a name is resolved and opened, in all, before a name that
// keeps changing fails the save.
constexpr int changed_name_attempts = 32;

// The process file system (/proc): its links under <pid>/fd name the files
// that a process holds open.
constexpr long process_file_system = 0x9fa0;

// Where a save goes: the directory that holds the name, opened, and the
// name in it, after following symbolic links; what is there now; and how
// the bytes get there. A name without a slash, and the first directory of
// any relative name, are taken from the working directory once, as the
// resolution starts: another thread's chdir meanwhile does not move the
// save.
class save_target {
public:
    save_target() = default;
    save_target(const save_target&) = delete;
    save_target& operator=(const save_target&) = delete;
    ~save_target()
    {
        if (directory_ >= 0) close(directory_);
        if (base_ >= 0) close(base_);
    }

    // One resolution of the name: follows it through symbolic links (each
    // relative one from the directory of its link) to a name that is no
    // link. The system's walk of the name decides which links are
    // followed: where it refuses to resolve the name (a loop or too long a
    // chain of links, a link that it does not follow, such as another
    // user's in a sticky directory, a directory it may not search, a
    // component that is no directory: anything but a name that is not
    // there), the save fails with io at once; so it does where the name,
    // or the text of a link on the way, has no last component (it ends in
    // '/'). A link of the process file system is not followed by its text:
    // one of this process's descriptors open for writing is written through
    // itself; any other that leads to a regular file (another process's
    // descriptor, one not open for writing) has that file take the
    // complete new file in place, as the system follows the link to it
    // (which no directory of the save's may hold), and anything else (a
    // pipe, a device) is written through its name. true with the way
    // decided; false where the walk does not reach the file that the
    // system itself finds at the name (a file made or renamed at the name,
    // or a link swapped for a file, while the name is resolved: another
    // process saving it), so that the caller asks again.
    bool resolve(const char* file_name)
    {
        if (file_name[0] != '/' && base_ < 0) {
            base_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (base_ < 0) fail(bx_error_io);
        }
        if (directory_ >= 0) close(directory_);
        directory_ = -1;
        process_link_ = false;
        struct stat opened {};
        const bool opens = fstatat(base_fd(), file_name, &opened, 0) == 0;
        if (!opens && errno != ENOENT) fail(bx_error_io);
        during_save(save_moment::looked_up);
        const end reached = follow_links(file_name);
        if (reached == end::refused || (!opens && reached == end::failed)) fail(bx_error_io);
        if (reached == end::process_link) {
            process_link_ = true;
            if (own_descriptor()) {
                way_ = replaced_file::way::descriptor;
                return true;
            }
            // What the system opens through the link.
            if (fstatat(directory_fd(), name_.data(), &status_, 0) != 0) fail(bx_error_io);
            way_ = S_ISREG(status_.st_mode) ? replaced_file::way::replace : replaced_file::way::name;
            return true;
        }
        if (reached != end::found || exists_ != opens ||
            (opens && (status_.st_dev != opened.st_dev || status_.st_ino != opened.st_ino)))
            return false;
        // Only a regular file (or none) is replaced; a pipe, a device, a
        // socket or a directory is written through its name.
        way_ = !exists_ || S_ISREG(status_.st_mode) ? replaced_file::way::replace : replaced_file::way::name;
        return true;
    }

    // The directory, which the caller closes from now on.
    // -1 where the working directory's descriptor cannot be copied.
    int take_directory() noexcept
    {
        if (directory_ < 0) return fcntl(base_, F_DUPFD_CLOEXEC, 0);
        const int directory = directory_;
        directory_ = -1;
        return directory;
    }
    engine_vector<char>& name() noexcept { return name_; }
    bool exists() const noexcept { return exists_; }
    const struct stat& status() const noexcept { return status_; }
    replaced_file::way way() const noexcept { return way_; }
    // Whether the name is a link of the process file system, whose file
    // no directory entry of the save's holds (status() is that file's).
    bool process_link() const noexcept { return process_link_; }
    // The process's descriptor that the name names (way descriptor).
    int descriptor() const noexcept { return descriptor_; }

private:
    // failed may be a change of the name meanwhile; refused is the name's
    // own.
    enum class end { failed, refused, found, process_link };

    // As many links as the system follows in one path name.
    static constexpr int link_limit = 40;

    int base_fd() const noexcept { return base_ >= 0 ? base_ : AT_FDCWD; }
    int directory_fd() const noexcept { return directory_ >= 0 ? directory_ : base_fd(); }

    // failed where a directory cannot be opened, a link cannot be read or
    // is one that the system does not follow, or the links go on beyond the
    // limit; refused where the name has no last component.
    end follow_links(const char* file_name)
    {
        engine_vector<char> path(file_name, file_name + std::strlen(file_name) + 1);
        for (int link_count = 0;; ++link_count) {
            const char* name = path.data();
            if (const char* slash = std::strrchr(path.data(), '/')) {
                // The directory part, "/" for a name at the root.
                const size_t length = slash == path.data() ? 1 : static_cast<size_t>(slash - path.data());
                engine_vector<char> directory(path.cbegin(), path.cbegin() + static_cast<ptrdiff_t>(length));
                directory.push_back('\0');
                const int opened = openat(directory_fd(), directory.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (opened < 0) return end::failed;
                if (directory_ >= 0) close(directory_);
                directory_ = opened;
                name = slash + 1;
            }
            if (*name == '\0') return end::refused;
            name_.assign(name, name + std::strlen(name) + 1);
            if (fstatat(directory_fd(), name_.data(), &status_, AT_SYMLINK_NOFOLLOW) != 0) {
                exists_ = false;
                return errno == ENOENT ? end::found : end::failed;
            }
            exists_ = true;
            if (!S_ISLNK(status_.st_mode)) return end::found;
            // The text of a descriptor's link is no path to follow: a pipe
            // reads "pipe:[...]", a deleted file its old path and
            // " (deleted)", and a regular file its path, which a
            // replacement would take away from under the descriptor.
            if (in_process_file_system()) return end::process_link;
            if (link_count == link_limit || !followed_by_system()) return end::failed;
            path = link_text();
            if (path.empty()) return end::failed;
        }
    }

    // Whether the system follows the link at the name, as it decides at
    // the moment: one that another user planted after the system's walk of
    // the whole name is refused as that walk would have refused it. A link
    // that the system follows cannot be swapped for another by a user it
    // does not trust, who may not replace the entry of another's link in a
    // sticky directory.
    bool followed_by_system() const noexcept
    {
        struct stat followed {};
        return fstatat(directory_fd(), name_.data(), &followed, 0) == 0 || errno == ENOENT;
    }

    bool in_process_file_system() const noexcept
    {
        struct statfs file_system {};
        return fstatfs(directory_fd(), &file_system) == 0 && file_system.f_type == process_file_system;
    }

    // Whether the name is that of a descriptor of this process, in its own
    // table of descriptors (/proc/self/fd, the same as /dev/fd and
    // /proc/<pid>/fd, or the calling thread's), open for writing; the
    // descriptor is kept.
    bool own_descriptor() noexcept
    {
        const char* name = name_.data();
        if (*name < '0' || *name > '9' || (*name == '0' && name[1] != '\0')) return false;
        long number = 0;
        for (const char* p = name; *p; ++p) {
            if (*p < '0' || *p > '9') return false;
            number = number * 10 + (*p - '0');
            if (number > INT_MAX) return false;
        }
        struct stat directory {};
        struct stat own {};
        if (fstat(directory_fd(), &directory) != 0) return false;
        bool in_own_table = false;
        for (const char* table : {"/proc/self/fd", "/proc/thread-self/fd"})
            in_own_table = in_own_table || (stat(table, &own) == 0 && own.st_dev == directory.st_dev &&
                                            own.st_ino == directory.st_ino);
        if (!in_own_table) return false;
        const int flags = fcntl(static_cast<int>(number), F_GETFL);
        if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY) return false;
        descriptor_ = static_cast<int>(number);
        return true;
    }

    // The text of the link at the name, NUL-terminated; empty when it
    // cannot be read (the link was swapped for a file meanwhile).
    engine_vector<char> link_text() const
    {
        engine_vector<char> text(static_cast<size_t>(status_.st_size > 0 ? status_.st_size : 0) + 64);
        for (;;) {
            const ssize_t length = readlinkat(directory_fd(), name_.data(), text.data(), text.size());
            if (length < 0) return engine_vector<char>();
            if (static_cast<size_t>(length) < text.size()) {
                text.resize(static_cast<size_t>(length));
                text.push_back('\0');
                return text;
            }
            text.resize(_bx_size_multiply(2, text.size()));  // the link changed meanwhile
        }
    }

    int base_ = -1;  // owned; the working directory for a relative name, else -1
    int directory_ = -1;  // owned; -1: the base
    engine_vector<char> name_;  // the name in the directory
    bool exists_ = false;
    bool process_link_ = false;
    struct stat status_ {};  // of what is at the name, when it exists
    replaced_file::way way_ = replaced_file::way::none;
    int descriptor_ = -1;  // not owned
};

// Whether only the owner of the file, or of its directory, may replace the
// file's entry: another user's file in a sticky directory (such as /tmp),
// for a process that is not privileged (a privileged one may, and tries).
// self is the user whose files the process makes.
bool entry_is_protected(int directory_fd, const struct stat& file, uid_t self) noexcept
{
    if (self == 0 || file.st_uid == self) return false;
    struct stat directory {};
    if (fstatat(directory_fd, ".", &directory, 0) != 0) return false;
    return (directory.st_mode & S_ISVTX) && directory.st_uid != self;
}

// Whether the directory refuses to remove or rename its entries (it is
// append-only, chattr +a) while it lets new ones be made: a name given to
// a new file there stays for good.
bool directory_keeps_entries(int directory_fd) noexcept
{
    struct statx status {};
    return statx(directory_fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, 0, &status) == 0 &&
           (status.stx_attributes & STATX_ATTR_APPEND);
}

// Whether the descriptor is open on the file of that status: the same
// inode, with the same type, mode and ids (a file made where it was
// removed may take its inode's number at once).
bool is_file(int fd, const struct stat& file) noexcept
{
    struct stat opened {};
    return fstat(fd, &opened) == 0 && opened.st_dev == file.st_dev && opened.st_ino == file.st_ino &&
           opened.st_mode == file.st_mode && opened.st_uid == file.st_uid && opened.st_gid == file.st_gid;
}

// Whether the name no longer holds the file of that status (it holds
// another, or nothing).
bool entry_changed(int directory_fd, const char* name, const struct stat& file) noexcept
{
    struct stat now {};
    return fstatat(directory_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != file.st_dev ||
           now.st_ino != file.st_ino;
}

// Tries make(name) under names of the new file's own (".bx", the process's
// id and a unique part, far below the longest file name) until it succeeds
// or fails for another reason than a name taken. The name is kept in
// temporary before make runs, so that a failure after it never leaves the
// file behind, and emptied when make fails. true, or false with errno.
template <class Make>
bool under_name_of_its_own(char (&temporary)[48], Make&& make) noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long stamp =
        static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(temporary, sizeof temporary, ".bx%lx.%lx", static_cast<unsigned long>(getpid()),
                      stamp + attempt);
        if (make(static_cast<const char*>(temporary))) return true;
        const int error_number = errno;
        temporary[0] = '\0';
        if (error_number != EEXIST) {
            errno = error_number;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

// Lets go of a descriptor that the open of an existing name got in place
// of the file resolved. Where the open made that file itself (the entry
// had vanished: an empty file of mode 0, the process's own, with one
// link), the file is removed again, but only once it is proven to be that
// file: it is renamed to a name of the save's own and removed there only
// if it is the very file made; a file that took the name just before is
// renamed back (should yet another have taken the name meanwhile, it stays
// under the save's name). true where nothing of the save is left, and the
// name may be resolved again; false where the entry changed under the
// clean-up, or the file system renames no entry without replacing another
// (nothing is removed then, and the save fails).
bool forget_opened(int fd, int directory_fd, const char* name) noexcept
{
    struct stat made {};
    bool clean = true;
    if (fstat(fd, &made) == 0 && S_ISREG(made.st_mode) && made.st_size == 0 && (made.st_mode & 07777) == 0 &&
        made.st_nlink == 1 && made.st_uid == geteuid()) {
        during_save(save_moment::opened_own_file);
        char own[48];
        clean = under_name_of_its_own(own, [&](const char* other) {
            return renameat2(directory_fd, name, directory_fd, other, RENAME_NOREPLACE) == 0;
        });
        if (clean && entry_changed(directory_fd, own, made)) {
            (void)renameat2(directory_fd, own, directory_fd, name, RENAME_NOREPLACE);
            clean = false;
        } else if (clean) {
            unlinkat(directory_fd, own, 0);
        }
    }
    close(fd);
    return clean;
}

// A wait for what another holds, asked for again at growing intervals (1
// ms, doubling up to 64 ms) until a bound, in seconds from the first wait.
class growing_wait {
public:
    // Waits one interval; false, at once, where the bound (bound(), asked
    // at the first wait) is past.
    template <class Bound>
    bool waited(Bound&& bound) noexcept
    {
        if (past(bound)) return false;
        nanosleep(&pause_, nullptr);
        if (pause_.tv_nsec < 64000000) pause_.tv_nsec *= 2;
        return true;
    }

    // Whether the bound is past; the first call sets it, bound() seconds
    // from now, and answers false.
    template <class Bound>
    bool past(Bound&& bound) noexcept
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (deadline_.tv_sec == 0) {
            deadline_ = {now.tv_sec + bound(), now.tv_nsec};
            return false;
        }
        return now.tv_sec > deadline_.tv_sec ||
               (now.tv_sec == deadline_.tv_sec && now.tv_nsec > deadline_.tv_nsec);
    }

    // The bound, on the monotonic clock, once past() has set it.
    const timespec& deadline() const noexcept { return deadline_; }

private:
    timespec pause_{0, 1000000};
    timespec deadline_{};
};

// The seconds for which the system lets the holder of a lease keep it once
// asked to give it up: its setting, /proc/sys/fs/lease-break-time, read
// only where that file is the process file system's (a file system
// mounted at /proc in its place says nothing about the system); else the
// system's default, 45.
long lease_break_seconds() noexcept
{
    constexpr long system_default = 45;
    const int fd = open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_default;
    struct statfs file_system {};
    char text[24] = {};
    const bool read_text = fstatfs(fd, &file_system) == 0 && file_system.f_type == process_file_system &&
                           read(fd, text, sizeof text - 1) > 0;
    close(fd);
    long seconds = 0;
    return read_text && std::sscanf(text, "%ld", &seconds) == 1 && seconds >= 0 ? seconds : system_default;
}

// Opens the regular file at the name for writing as fopen(name, "w") would
// be let open it (with O_CREAT, so that the system's guards of sticky
// directories apply; a link of the process file system is opened as the
// system follows it, to the file of the descriptor), without truncating
// it, and without waiting should a named pipe have taken the name
// meanwhile (O_NONBLOCK). A file that another process holds a lease on (as
// a file server holds the files it lends) refuses such an open at once
// while the system asks the holder to give the lease up, which a blocking
// open waits for: the open is asked again, at growing intervals, until the
// holder has given the lease up or the system has taken it back. The
// descriptor, or -1 with errno.
int open_unblocked(int directory_fd, const char* name, bool process_link) noexcept
{
    const int flags = process_link ? O_WRONLY | O_NONBLOCK | O_CLOEXEC
                                   : O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    growing_wait wait;
    for (;;) {
        const int fd = openat(directory_fd, name, flags, 0);
        if (fd >= 0 || errno != EWOULDBLOCK) return fd;
        if (!wait.waited([] { return lease_break_seconds() + 1; })) {
            errno = EWOULDBLOCK;
            return -1;
        }
    }
}

// The calling thread's name of one of its descriptors: the link under
// /proc/thread-self/fd, which also names a file that no directory holds.
struct descriptor_link {
    char text[48];
    explicit descriptor_link(int fd) noexcept
    {
        std::snprintf(text, sizeof text, "/proc/thread-self/fd/%d", fd);
    }
};

// Whether the process may link a descriptor itself into a directory
// (linkat with AT_EMPTY_PATH): with the privilege to search any directory,
// as far as the process's capabilities say (a kernel before 6.10 refuses
// it all the same outside the initial user namespace).
bool may_link_descriptors() noexcept
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_DAC_READ_SEARCH / 32].effective & (1u << (CAP_DAC_READ_SEARCH % 32)));
}

// The way in which the system is likely to name an unnamed file: through
// the link to its descriptor where /proc is the process file system (and
// not a file system mounted in its place, whose links could lead
// anywhere; the name given is checked all the same), else by linking the
// descriptor itself where the process has the privilege.
replaced_file::naming naming_way() noexcept
{
    struct statfs proc {};
    if (statfs("/proc", &proc) == 0 && proc.f_type == process_file_system)
        return replaced_file::naming::process_table;
    return may_link_descriptors() ? replaced_file::naming::descriptor : replaced_file::naming::none;
}

// Links the unnamed file at the name in the directory, the way that was
// found for it and no other. true, or false with errno (EEXIST where the
// name is taken).
bool link_unnamed(replaced_file::naming way, int fd, int directory_fd, const char* name) noexcept
{
    if (hooked(save_call::naming)) return false;
    if (way == replaced_file::naming::process_table)
        return linkat(AT_FDCWD, descriptor_link(fd).text, directory_fd, name, AT_SYMLINK_FOLLOW) == 0;
    return linkat(fd, "", directory_fd, name, AT_EMPTY_PATH) == 0;
}

// The errors with which the system refuses to name an unnamed file the way
// tried, while it may still be copied under a name: a kernel that links no
// descriptor here (before 6.10, outside the initial user namespace), a
// missing privilege, or a link that leads to another file system.
bool cannot_be_named(int error_number) noexcept
{
    return error_number == ENOENT || error_number == EPERM || error_number == EACCES ||
           error_number == EXDEV || error_number == EOPNOTSUPP || error_number == EINVAL;
}

// The errors of making an unnamed file that say that the file system makes
// none (a kernel without O_TMPFILE reads the flags as O_DIRECTORY).
bool makes_no_unnamed_files(int error_number) noexcept
{
    return error_number == EOPNOTSUPP || error_number == EISDIR;
}

// The errors of making a file in the directory that say that it takes no
// new file: no permission, a read-only directory (above a file mounted on
// its own).
bool takes_no_new_file(int error_number) noexcept
{
    return error_number == EACCES || error_number == EPERM || error_number == EROFS;
}

// The errors of renaming the new file over the name that say that the
// directory entry cannot be replaced while the file itself may still be
// written: no permission on the directory (or on a sticky directory's
// entry), a read-only directory above a file mounted on its own, or the
// mount itself (busy, another file system).
bool entry_cannot_be_replaced(int error_number) noexcept
{
    return takes_no_new_file(error_number) || error_number == EBUSY || error_number == EXDEV;
}

// The errors of reserving the space of a file that say that the file
// system makes no reservation (the copy goes on without one).
bool reserves_no_space(int error_number) noexcept
{
    return error_number == EOPNOTSUPP || error_number == ENOSYS || error_number == EINVAL;
}

// Reserves the space of the first size bytes of the file, where the file
// system can. true where reserved, or where the file system makes no
// reservation; false with errno (a full disk or quota), where the system
// may have kept part of the space (ext4 does). The test hook's failure
// comes after the system's reservation, as a full disk's does.
bool reserved(int fd, off_t size) noexcept
{
    const int refused = hooked(save_call::reservation) ? errno : 0;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0 && refused == 0) return true;
    if (refused != 0) errno = refused;
    return reserves_no_space(errno);
}

// How long a save waits for another to let go of a file that it writes in
// place.
constexpr long lock_wait_seconds = 60;

// The file system of NFS, which keeps flock locks as record locks of the
// whole file (on the server), where they meet the record locks of other
// processes.
constexpr long network_file_system = 0x6969;

// The last byte of a record lock that reaches to the end of the file,
// however far it grows.
constexpr off_t end_of_file = std::numeric_limits<off_t>::max();

// Whether the process's open file (its descriptor number) holds a lock of
// the kind (FLOCK, OFDLCK) and type (READ, WRITE) over the range (first
// and last byte; a flock lock covers the whole file), as its lines in
// /proc/self/fdinfo/<number> show it ("lock:\t1: OFDLCK ADVISORY  WRITE
// -1 fe:00:4567 100 199"; a lock that it waits for shows "->" before its
// kind, and is not held).
bool holds_lock(int number, const char* kind, const char* type, off_t first, off_t last) noexcept
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", number);
    FILE* info = std::fopen(path, "re");
    if (!info) return false;
    bool held = false;
    char line[256];
    while (!held && std::fgets(line, sizeof line, info)) {
        char held_kind[16] = {}, held_type[16] = {}, end[24] = {};
        long long start = 0;
        if (std::sscanf(line, "lock: %*d: %15s %*s %15s %*s %*s %lld %23s", held_kind, held_type, &start,
                        end) != 4)
            continue;
        const off_t held_last = std::strcmp(end, "EOF") == 0 ? end_of_file : std::strtoll(end, nullptr, 10);
        held = std::strcmp(held_kind, kind) == 0 && std::strcmp(held_type, type) == 0 && start == first &&
               held_last == last;
    }
    std::fclose(info);
    return held;
}

// Whether one of this process's own open files of the file, other than the
// save's own (fd), holds a lock of the kind and type over the range: a
// lock that the caller holds, through a descriptor of its own. The process's
// descriptors and their locks are read from /proc/self, only where /proc
// is the process file system; false elsewhere (the lock cannot be told
// from another process's).
bool held_through_own_file(
    int fd, const struct stat& file, const char* kind, const char* type, off_t first, off_t last) noexcept
{
    const int table = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (table < 0) return false;
    struct statfs file_system {};
    DIR* listing = fstatfs(table, &file_system) == 0 && file_system.f_type == process_file_system
                       ? fdopendir(table)
                       : nullptr;
    if (!listing) {
        close(table);
        return false;
    }
    bool held = false;
    while (const dirent* entry = held ? nullptr : readdir(listing)) {
        char* after = nullptr;
        const long number = std::strtol(entry->d_name, &after, 10);
        struct stat open_file {};
        if (after == entry->d_name || *after != '\0' || number == fd || number == table || number > INT_MAX ||
            fstat(static_cast<int>(number), &open_file) != 0 || open_file.st_dev != file.st_dev ||
            open_file.st_ino != file.st_ino)
            continue;
        held = holds_lock(static_cast<int>(number), kind, type, first, last);
    }
    closedir(listing);
    return held;
}

// Whether another process holds a record write lock (fcntl) on part of the
// file, or any record lock where read_locks_too (only where a save cannot
// be ordered by its mark: mark_claim): a read lock (a write lock) is asked
// for over the whole file (F_OFD_GETLK), which only write locks (all
// locks) conflict with, and since the system names one conflicting lock at
// a time, asked again over the parts of the file around each one that is
// the process's own (a traditional lock of its id, or an open file
// description's lock held through one of its own descriptors), from the
// start of the file on. false also where the system cannot say.
bool others_lock(int fd, const struct stat& file, bool read_locks_too) noexcept
{
    off_t from = 0, to = end_of_file;  // the part of the file asked about
    for (;;) {
        struct flock probe {};
        probe.l_type = read_locks_too ? F_WRLCK : F_RDLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = from;
        probe.l_len = to == end_of_file ? 0 : to - from + 1;
        if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
        if (probe.l_type == F_UNLCK) {
            if (to == end_of_file) return false;
            from = to + 1;  // free up to the process's own lock, which is passed over next
            to = end_of_file;
            continue;
        }
        const off_t first = probe.l_start, last = probe.l_len == 0 ? end_of_file : first + probe.l_len - 1;
        const char* type = probe.l_type == F_WRLCK ? "WRITE" : "READ";
        const bool own = probe.l_pid == getpid() ||
                         (probe.l_pid == -1 && held_through_own_file(fd, file, "OFDLCK", type, first, last));
        if (!own) return true;
        if (first > from) {
            to = first - 1;
        } else if (last == end_of_file) {
            return false;
        } else {
            from = last + 1;
            to = end_of_file;
        }
    }
}

// What a save in place got of one of its locks: taken (it lets go of it
// after its sync; shared: a shared flock lock), passed (nothing to wait
// for, nothing taken), or busy (another holds what it waits for).
enum class claim { taken, shared, passed, busy };

// flock without a wait (asked again where a signal comes between); 0, or
// -1 with errno (EWOULDBLOCK where another open file holds the file).
int flock_at_once(int fd, int operation) noexcept
{
    int result;
    while ((result = flock(fd, operation | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return result;
}

// The flock lock that orders the saves in place of different processes:
// an exclusive one of the save's own open file. Where another open file
// holds a shared one (a reader, which a save does not wait for), the save
// takes a shared one and is ordered among the other saves by the record
// lock (record_claim) or its mark (mark_claim) instead; where one of the
// process's own open files holds an exclusive one (the caller, which keeps
// other processes' saves out across its own), the save goes on without. On
// NFS, where a flock lock is a record lock of the whole file, an exclusive
// one held elsewhere may be the caller's record write lock: it is waited
// for only where another process holds a write lock. A file system that
// takes no flock lock: passed.
claim flock_claim(int fd, const struct stat& file) noexcept
{
    if (flock_at_once(fd, LOCK_EX) == 0) return claim::taken;
    if (errno != EWOULDBLOCK) return claim::passed;
    if (flock_at_once(fd, LOCK_SH) == 0) return claim::shared;
    if (errno != EWOULDBLOCK || held_through_own_file(fd, file, "FLOCK", "WRITE", 0, end_of_file))
        return claim::passed;
    struct statfs file_system {};
    if (fstatfs(fd, &file_system) == 0 && file_system.f_type == network_file_system)
        return others_lock(fd, file, /*read_locks_too=*/false) ? claim::busy : claim::passed;
    return claim::busy;
}

// The record write lock of the whole file (F_OFD_SETLK), so that a reader
// that takes a record read lock does not read a file half copied, and
// that orders the saves of different processes where the save holds a
// shared flock lock. Taken where it is free at once; busy where another
// process holds a write lock on part of the file; passed where only read
// locks, or the process's own locks, stand in the way (a save that holds
// a shared flock lock then orders itself by its mark: mark_claim), or the
// file system takes none.
claim record_claim(int fd, const struct stat& file) noexcept
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return claim::taken;
    if (errno != EAGAIN && errno != EACCES) return claim::passed;
    return others_lock(fd, file, /*read_locks_too=*/false) ? claim::busy : claim::passed;
}

// The marks by which the saves in place of different processes that hold
// a shared flock lock and no record write lock of the file (readers hold
// shared flock locks and record read locks) follow one another: a record
// read lock (F_OFD_SETLK, which the readers' read locks let in) of one
// byte, at mark_base plus the process's id, in a stretch near the end of
// the offsets that readers practically never lock byte by byte.
constexpr off_t mark_base = end_of_file - (off_t(1) << 32);

// The other saves' marks on a file that the system's list of locks shows:
// one before the save's own mark, or at it (a process of the same id in
// another pid namespace); one after it.
struct marks {
    bool before_or_at = false;
    bool after = false;
};

// Opens a file of the process file system for reading; -1 where it cannot,
// or where /proc is not the process file system.
int open_process_file(const char* path) noexcept
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct statfs file_system {};
    if (fd >= 0 && (fstatfs(fd, &file_system) != 0 || file_system.f_type != process_file_system)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The file as the system's lists of locks name it ("fe:00:4567": its
// device's major and minor numbers in hexadecimal, and its inode), read
// from the line of the save's own mark at own in /proc/self/fdinfo/<fd>
// (which names the device that holds the locks, where the file's status
// may name another: a subvolume's, an overlay's underlying file system's).
// false where the list does not show the mark.
bool named_by_lock_list(int fd, off_t own, char (&id)[40]) noexcept
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int info_fd = open_process_file(path);
    FILE* info = info_fd >= 0 ? fdopen(info_fd, "r") : nullptr;
    if (!info) {
        if (info_fd >= 0) close(info_fd);
        return false;
    }
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, info)) {
        char kind[16] = {}, type[16] = {};
        long long first = 0, last = -1;
        found = std::sscanf(line, "lock: %*d: %15s %*s %15s %*s %39s %lld %lld", kind, type, id, &first,
                            &last) == 5 &&
                std::strcmp(kind, "OFDLCK") == 0 && std::strcmp(type, "READ") == 0 && first == own &&
                last == own;
    }
    std::fclose(info);
    return found;
}

// Adds to found the other marks on the file (named id) in one line of
// /proc/locks ("3: OFDLCK ADVISORY  READ -1 fe:00:4567 <first> <last>";
// a lock waited for shows "->" before its kind, and is not held).
void note_mark(const char* line, const char* id, off_t own, int& own_count, marks& found) noexcept
{
    char kind[16] = {}, type[16] = {}, named[40] = {};
    long long first = 0, last = -1;
    if (std::sscanf(line, "%*d: %15s %*s %15s %*s %39s %lld %lld", kind, type, named, &first, &last) != 5 ||
        first != last || first < mark_base || std::strcmp(kind, "OFDLCK") != 0 ||
        std::strcmp(type, "READ") != 0 || std::strcmp(named, id) != 0)
        return;
    if (first == own && ++own_count == 1) return;  // the save's own mark
    if (first <= own) found.before_or_at = true;
    if (first > own) found.after = true;
}

// A descriptor of the file open for reading, which a record read lock
// needs (the save's own is open for writing only), opened through the
// process file system's link to the save's descriptor, which leads to
// that very file; -1 where /proc is not the process file system, or where
// the process may not read the file.
int opened_for_reading(int fd, const struct stat& file) noexcept
{
    const int table = open_process_file("/proc/self/fd");
    if (table < 0) return -1;
    char name[16];
    std::snprintf(name, sizeof name, "%d", fd);
    const int reading = openat(table, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    close(table);
    struct stat opened {};
    if (reading >= 0 &&
        (fstat(reading, &opened) != 0 || opened.st_dev != file.st_dev || opened.st_ino != file.st_ino)) {
        close(reading);
        return -1;
    }
    return reading;
}

// Reads the system's list of locks (/proc/locks) once, adding to found the
// other marks on the file. The number of reads that returned lines (the
// system lists the locks a buffer, a page, at a time: one read is a
// snapshot); 0 where the list cannot be read (/proc is not the process
// file system) or does not show the save's own mark.
int read_marks(const char* id, off_t own, marks& found) noexcept
{
    const int fd = open_process_file("/proc/locks");
    if (fd < 0) return 0;
    char buffer[16384];  // more than a page: each read returns one buffer of the system's
    char line[256];
    size_t length = 0;
    int reads = 0, own_count = 0;
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        ++reads;
        for (ssize_t at = 0; at < count; ++at) {
            if (buffer[at] != '\n') {
                if (length + 1 < sizeof line) line[length++] = buffer[at];
                continue;
            }
            line[length] = '\0';
            note_mark(line, id, own, own_count, found);
            length = 0;
        }
    }
    close(fd);
    return own_count > 0 ? reads : 0;
}

// The saves in place of this process under way, each over one file (its
// device and inode), in one list of records that live on the stacks of
// the saves. The list, its mutex and its signal are constants at load (no
// code runs to make them). A child process after fork has none of the
// threads that save: it forgets the list, and closes its copies of the
// descriptors that the saves hold their locks through, so that it sees
// those locks (its parent's, until the saves end) as another process's
// and waits for them like any other.
struct in_place_save {
    dev_t device;
    ino_t inode;
    int fd;  // the save's descriptor of the file; not owned
    int mark_fd;  // owned by the save; the file open for reading, for its mark (mark_claim); -1: none
    in_place_save* next;
};
pthread_mutex_t in_place_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t in_place_ended = PTHREAD_COND_INITIALIZER;  // a save left the list
in_place_save* in_place_saves = nullptr;  // under in_place_mutex
pthread_once_t in_place_fork_handler = PTHREAD_ONCE_INIT;

void lock_in_place_saves() noexcept { pthread_mutex_lock(&in_place_mutex); }

void unlock_in_place_saves() noexcept { pthread_mutex_unlock(&in_place_mutex); }

void forget_in_place_saves() noexcept
{
    for (const in_place_save* save = in_place_saves; save; save = save->next) {
        close(save->fd);
        if (save->mark_fd >= 0) close(save->mark_fd);
    }
    in_place_saves = nullptr;
    pthread_mutex_init(&in_place_mutex, nullptr);
    pthread_cond_init(&in_place_ended, nullptr);
}

void forget_in_place_saves_after_fork() noexcept
{
    pthread_atfork(lock_in_place_saves, unlock_in_place_saves, forget_in_place_saves);
}

// Whether a save in place of the file is under way in the process; under
// in_place_mutex.
bool saved_in_place(const in_place_save& save) noexcept
{
    for (const in_place_save* other = in_place_saves; other; other = other->next)
        if (other->device == save.device && other->inode == save.inode) return true;
    return false;
}

// What a save in place holds on the file that it writes, from before the
// copy until after its sync, so that the saves in place of one file follow
// one another and the file ends with one save's whole file: its place in
// the process's list of saves in place (the threads of one process, in
// order, whatever locks the caller holds), a flock lock (the saves of
// other processes: flock_claim), where free at once a record write lock of
// the whole file (record_claim), and where it holds a shared flock lock
// without that record lock, its mark (mark_claim). A save waits for
// another save of the file, for another process's exclusive flock lock
// and for another process's record write lock on part of the file, asking
// again at growing intervals, up to lock_wait_seconds in all; never for
// the process's own locks, nor for a read lock (but where the system's
// list of locks cannot tell the marks: mark_claim). A holder that keeps
// the file longer (a save that does not end, a program that holds the
// file locked for good) fails the save before the file is touched. Let go
// of in the destructor, in the opposite order.
class in_place_locks {
public:
    in_place_locks() noexcept = default;
    in_place_locks(const in_place_locks&) = delete;
    in_place_locks& operator=(const in_place_locks&) = delete;
    ~in_place_locks()
    {
        let_go_of_file();
        if (listed_) {
            pthread_mutex_lock(&in_place_mutex);
            in_place_save** at = &in_place_saves;
            while (*at && *at != &save_) at = &(*at)->next;
            if (*at) *at = save_.next;
            pthread_cond_broadcast(&in_place_ended);
            pthread_mutex_unlock(&in_place_mutex);
        }
        if (save_.mark_fd >= 0) close(save_.mark_fd);
    }

    // true; false with errno (EAGAIN: the bound is past).
    bool take(int fd) noexcept
    {
        struct stat file {};
        if (fstat(fd, &file) != 0) return false;
        fd_ = fd;
        save_ = {file.st_dev, file.st_ino, fd, -1, nullptr};
        growing_wait wait;
        if (!listed(wait)) return false;
        for (;;) {
            const claim flocked = flock_claim(fd, file);
            flocked_ = flocked == claim::taken || flocked == claim::shared;
            claim recorded = flocked == claim::busy ? claim::busy : record_claim(fd, file);
            recorded_ = recorded == claim::taken;
            if (flocked == claim::shared && recorded == claim::passed) recorded = mark_claim(file, wait);
            if (recorded != claim::busy) return true;
            let_go_of_file();
            during_save(save_moment::lock_held);
            if (hooked(save_call::lock_wait) || !wait.waited(bound)) {
                errno = EAGAIN;
                return false;
            }
        }
    }

private:
    static long bound() noexcept { return lock_wait_seconds; }

    // Puts the save in the process's list once no other thread's save in
    // place of the file is there. false with errno where the bound passes
    // first.
    bool listed(growing_wait& wait) noexcept
    {
        pthread_once(&in_place_fork_handler, forget_in_place_saves_after_fork);
        pthread_mutex_lock(&in_place_mutex);
        while (saved_in_place(save_)) {
            pthread_mutex_unlock(&in_place_mutex);
            during_save(save_moment::lock_held);
            if (hooked(save_call::lock_wait) || wait.past(bound)) {
                errno = EAGAIN;
                return false;
            }
            pthread_mutex_lock(&in_place_mutex);
            if (saved_in_place(save_))
                (void)pthread_cond_clockwait(&in_place_ended, &in_place_mutex, CLOCK_MONOTONIC,
                                             &wait.deadline());
        }
        save_.next = in_place_saves;
        in_place_saves = &save_;
        listed_ = true;
        pthread_mutex_unlock(&in_place_mutex);
        return true;
    }

    // Orders a save that holds a shared flock lock and no record write
    // lock (readers hold shared flock locks and record read locks, or the
    // caller a record lock of its own) against the saves of other
    // processes in the same state, without waiting for the readers: it
    // marks itself (a read lock of one byte at mark_base plus its id,
    // through a descriptor of the file open for reading: save_.mark_fd) and
    // reads the other marks on the file from the system's list of locks.
    // Where one is before its own, or at it, the save lets go of the file
    // and tries again after a wait (busy); otherwise it keeps its mark,
    // waits until no mark is after its own (those saves let go when they
    // see this one, or end their copy), and goes on (taken). Of two marked
    // saves the one that marked later sees the other's mark, and either
    // backs off or waits for it: they never copy at once. The saves that
    // hold no mark are ordered against the marked ones by their other
    // locks: an exclusive flock lock keeps out the marked save's shared
    // one, and is kept out by it (the save then takes a shared one, is
    // refused the record write lock by the mark, and marks itself); the
    // record write lock of the whole file keeps out the mark (a mark
    // refused by another process's write lock waits: busy), and is refused
    // by it. A list of locks longer than one of the system's buffers is no
    // snapshot (a lock let go between two buffers moves the rest of the
    // list): it is read twice, and a mark seen in either counts. Where the
    // list cannot tell (/proc is not the process file system; NFS, whose
    // other hosts' locks are not in it; the save's own mark not in the
    // list; a file that the process may not read, which takes no read
    // lock), the save waits for every record lock of another process
    // instead, readers' too. A mark refused by the process's own write lock
    // is not needed: that lock keeps out the others' saves. passed also
    // where the file system takes no record lock.
    claim mark_claim(const struct stat& file, growing_wait& wait) noexcept
    {
        const auto others_locks = [&] {
            let_go_of_mark();  // which the system might not tell from another process's lock
            return others_lock(fd_, file, /*read_locks_too=*/true) ? claim::busy : claim::passed;
        };
        struct statfs file_system {};
        if (fstatfs(fd_, &file_system) != 0 || file_system.f_type == network_file_system)
            return others_locks();
        if (save_.mark_fd < 0) {
            const int reading = opened_for_reading(fd_, file);
            if (reading < 0) return others_locks();
            pthread_mutex_lock(&in_place_mutex);  // a child forked from now on closes it
            save_.mark_fd = reading;
            pthread_mutex_unlock(&in_place_mutex);
        }
        const off_t own = mark_base + getpid();
        struct flock mark {};
        mark.l_type = F_RDLCK;
        mark.l_whence = SEEK_SET;
        mark.l_start = own;
        mark.l_len = 1;
        if (fcntl(save_.mark_fd, F_OFD_SETLK, &mark) != 0)
            return (errno == EAGAIN || errno == EACCES) && others_lock(fd_, file, /*read_locks_too=*/false)
                       ? claim::busy
                       : claim::passed;
        marked_ = true;
        char id[40] = {};
        if (!named_by_lock_list(save_.mark_fd, own, id)) return others_locks();
        for (;;) {
            marks found;
            const int reads = read_marks(id, own, found);
            if (reads == 0 || (reads > 1 && read_marks(id, own, found) == 0)) return others_locks();
            if (found.before_or_at) return claim::busy;
            if (!found.after) return claim::taken;
            if (hooked(save_call::lock_wait) || wait.past(bound)) return claim::busy;
            during_save(save_moment::lock_held);
            (void)wait.waited(bound);
        }
    }

    // Lets go of the record locks held through the descriptor.
    static void let_go_of_records(int fd) noexcept
    {
        struct flock unlock {};
        unlock.l_type = F_UNLCK;
        unlock.l_whence = SEEK_SET;
        (void)fcntl(fd, F_OFD_SETLK, &unlock);
    }

    void let_go_of_mark() noexcept
    {
        if (marked_) let_go_of_records(save_.mark_fd);
        marked_ = false;
    }

    void let_go_of_file() noexcept
    {
        let_go_of_mark();
        if (recorded_) let_go_of_records(fd_);
        recorded_ = false;
        if (flocked_) (void)flock(fd_, LOCK_UN);
        flocked_ = false;
    }

    int fd_ = -1;  // not owned
    in_place_save save_{};  // in the list while listed_
    bool listed_ = false;
    bool flocked_ = false;
    bool recorded_ = false;
    bool marked_ = false;
};

// Writes the whole block to the descriptor at the offset, which is moved
// past what was written; false on a failed write.
bool write_all_at(int fd, const char* bytes, size_t count, off_t& offset) noexcept
{
    while (count > 0) {
        const ssize_t written = pwrite(fd, bytes, count, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        offset += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Syncs the file's data, mode and owner to disk; true where done, or where
// the file cannot be synced at all (EINVAL), having nothing to wait for.
bool synced(int fd) noexcept { return !(hooked(save_call::file_sync) || fsync(fd) != 0) || errno == EINVAL; }

// Syncs the directory after a name was given in it, where the system
// syncs a directory; the name is there whatever the sync says.
void sync_directory(int directory_fd) noexcept
{
    if (hooked(save_call::directory_sync)) return;
    const int directory = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        (void)fsync(directory);
        close(directory);
    }
}

// The attribute that holds a file's access list.
constexpr char access_list_attribute[] = "system.posix_acl_access";

// The names of the extended attributes of the open file, each
// NUL-terminated, one after another; none where the file system keeps no
// attributes. false where they cannot be read.
bool attribute_names(int fd, engine_vector<char>& names)
{
    names.resize(256);
    for (;;) {
        const ssize_t size = flistxattr(fd, names.data(), names.size());
        if (size >= 0 || errno == ENOTSUP) {
            names.resize(size >= 0 ? static_cast<size_t>(size) : 0);
            return true;
        }
        const ssize_t needed = errno == ERANGE ? flistxattr(fd, nullptr, 0) : -1;
        if (needed < 0) return false;
        names.resize(static_cast<size_t>(needed) + 256);  // and more, should it grow meanwhile
    }
}

// The value of the open file's attribute of that name. false where it
// cannot be read.
bool attribute_value(int fd, const char* name, engine_vector<char>& value)
{
    value.resize(256);
    for (;;) {
        const ssize_t size = fgetxattr(fd, name, value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<size_t>(size));
            return true;
        }
        const ssize_t needed = errno == ERANGE ? fgetxattr(fd, name, nullptr, 0) : -1;
        if (needed < 0) return false;
        value.resize(static_cast<size_t>(needed) + 256);
    }
}

// Gives the new file the old file's attributes (their names read from the
// old file), in two parts. First those that grant no access, while the
// saver still owns the new file: those that its users set (user.*, which
// only a process that may write the file sets), and the drop of an access
// list that the new file took from its directory's default where the old
// file has none. Then (access_list) the old file's access list, once the
// new file has the old one's owner and group, to whom its entries apply.
// The other attributes (a security label, file capabilities) are those
// that the system gives any new file. false where one cannot be read or
// set.
bool takes_attributes(int from, int to, const engine_vector<char>& names, bool access_list)
{
    engine_vector<char> value;
    bool has_access_list = false;
    for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        const bool is_access_list = std::strcmp(name, access_list_attribute) == 0;
        has_access_list = has_access_list || is_access_list;
        if (access_list ? !is_access_list : std::strncmp(name, "user.", 5) != 0) continue;
        if (!attribute_value(from, name, value) || fsetxattr(to, name, value.data(), value.size(), 0) != 0)
            return false;
    }
    return access_list || has_access_list || fremovexattr(to, access_list_attribute) == 0 ||
           errno == ENODATA || errno == ENOTSUP;
}

}  // namespace

namespace bx::detail {

void fail_save_call(save_call call, int error_number) noexcept
{
    t_failing_calls[static_cast<int>(call)] = error_number;
}

void call_during_save(void (*call)(save_moment moment, void* argument), void* argument) noexcept
{
    t_during_save = call;
    t_during_save_argument = argument;
}

int replaced_file::directory_fd() const noexcept { return directory_ >= 0 ? directory_ : AT_FDCWD; }

bx_error_t replaced_file::open(const char* file_name) noexcept
{
    abandon();
    const bx_error_t result = guard([&] {
        save_target target;
        // Opens what the name resolves to; false where the name changed
        // meanwhile (another process renamed a file over it, or swapped it
        // for a link), to be resolved again.
        const auto open_resolved = [&] {
            if (!target.resolve(file_name)) return false;
            directory_ = target.take_directory();
            if (directory_ < 0) fail(bx_error_io);
            name_ = std::move(target.name());
            way_ = target.way();
            during_save(save_moment::resolved);
            if (way_ == way::descriptor) {
                descriptor_ = fcntl(target.descriptor(), F_DUPFD_CLOEXEC, 0);
                if (descriptor_ < 0) fail(bx_error_io);
                return true;
            }
            if (way_ == way::name && target.process_link()) {
                // A pipe or a device of another process's descriptor, or
                // of one not open for writing: opened as fopen(name, "w")
                // opens it.
                descriptor_ = openat(directory_fd(), name_.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (descriptor_ < 0) fail(bx_error_io);
                return true;
            }
            // The system's answer to opening the file at the name as
            // fopen(name, "w") does: a file that the process may not
            // write, or that the system keeps from it, is left alone. A
            // pipe, a device or a socket is then written through this
            // descriptor (a pipe waits for its reader); a regular file is
            // kept open, as it was, for reach_name().
            if (target.exists()) {
                const int fd =
                    way_ == way::name
                        ? openat(directory_fd(), name_.data(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0)
                        : open_unblocked(directory_fd(), name_.data(), target.process_link());
                if (fd < 0) {
                    if (!target.process_link() &&
                        entry_changed(directory_fd(), name_.data(), target.status()))
                        return false;
                    fail(bx_error_io);
                }
                if (!is_file(fd, target.status())) {
                    // The descriptor's link leads to another file now (its
                    // number was closed and opened again): the open made
                    // nothing.
                    if (target.process_link()) {
                        close(fd);
                    } else if (!forget_opened(fd, directory_fd(), name_.data())) {
                        fail(bx_error_io);
                    }
                    return false;
                }
                if (way_ == way::name) {
                    descriptor_ = fd;
                    return true;
                }
                existing_ = fd;
                exists_ = true;
                old_ = target.status();
            }
            keeps_entries_ = !target.process_link() && directory_keeps_entries(directory_fd());
            make_new_file(!target.process_link());
            return true;
        };
        for (int attempt = 0; attempt < changed_name_attempts; ++attempt) {
            if (open_resolved()) return bx_error_none;
            abandon();
        }
        fail(bx_error_io);
    });
    if (result) abandon();
    return _bx_set_error(result);
}

// Makes the file that the new bytes go to until they are complete:
// unnamed where the file system makes unnamed files and the system is
// likely to name one (and in a directory that keeps every name, where a
// name given to a file stays for good); else under a temporary name
// beside the name; else in memory, where the directory takes no new file
// at all (for a file at the name that cannot be replaced) or keeps every
// name and makes no unnamed file, and for a file that no directory of
// the save's holds (beside_name false: a descriptor's file, reached
// through the process file system). Any other failure (no descriptor, no
// inode, no space) fails the save with io, every file as it was. A file
// made for an existing name is its owner's alone until it takes the old
// file's access; one for a new name gets what opening a new file gives
// (0666 less the umask, or the directory's default access list).
void replaced_file::make_new_file(bool beside_name)
{
    const mode_t mode = exists_ ? 0600 : 0666;
    int error_number = beside_name && hooked(save_call::temporary) ? errno : 0;
    if (beside_name && error_number == 0) {
        const int fd = hooked(save_call::unnamed_file)
                           ? -1
                           : openat(directory_fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0) {
            naming_ = naming_way();
            if (naming_ != naming::none || keeps_entries_) {
                descriptor_ = fd;
                new_file_ = new_file::unnamed;
                return;
            }
            close(fd);
        } else if (!makes_no_unnamed_files(errno)) {
            error_number = errno;
        }
    }
    if (beside_name && error_number == 0 && !keeps_entries_) {
        if (under_name_of_its_own(temporary_, [&](const char* name) {
                descriptor_ = openat(directory_fd(), name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
                return descriptor_ >= 0;
            })) {
            new_file_ = new_file::temporary;
            return;
        }
        error_number = errno;
    }
    if (error_number == 0 || (exists_ && takes_no_new_file(error_number))) {
        descriptor_ = memfd_create("bx-save", MFD_CLOEXEC);
        if (descriptor_ >= 0) {
            new_file_ = new_file::memory;
            return;
        }
    }
    fail(bx_error_io);
}

FILE* replaced_file::stream() noexcept
{
    if (!stream_ && descriptor_ >= 0) stream_ = fdopen(descriptor_, "w");
    _bx_error_code = stream_ ? bx_error_none : bx_error_io;
    return stream_;
}

int replaced_file::new_descriptor() noexcept
{
    const int fd = descriptor_ >= 0 ? fcntl(descriptor_, F_DUPFD_CLOEXEC, 0) : -1;
    _bx_error_code = fd >= 0 ? bx_error_none : bx_error_io;
    return fd;
}

// The one place that decides how the complete new file reaches the name,
// from what the resolution found (bxapi.h at bx_domain_save_as_kb says
// the policy). The old file takes the new bytes in place where its entry
// cannot be replaced (another user's file in a sticky directory, an
// append-only directory, a directory that took no new file, a rename that
// the system refuses) or where a new file cannot take who may use it;
// otherwise the new file, with the old one's access and synced, is named
// beside the name (or copied under a name, where the system does not name
// it) and renamed over it, and the directory is synced.
bx_error_t replaced_file::reach_name()
{
    during_save(save_moment::completed);
    if (fstat(descriptor_, &made_) != 0) return bx_error_io;
    if (exists_ && (keeps_entries_ || new_file_ == new_file::memory ||
                    entry_is_protected(directory_fd(), old_, made_.st_uid)))
        return write_in_place(existing_, true);
    if (keeps_entries_) return give_name_in_place();
    if (exists_ && !takes_old_access()) return write_in_place(existing_, true);
    if (!synced(descriptor_)) return bx_error_io;
    if (new_file_ == new_file::unnamed) {
        switch (name_new_file(nullptr)) {
        case named::yes: break;
        case named::failed: return bx_error_io;
        case named::refused:
            if (bx_error_t result = copy_under_name()) return result;
            if (exists_ && !takes_old_access()) return write_in_place(existing_, true);
            if (!synced(descriptor_)) return bx_error_io;
        }
    }
    if (hooked(save_call::rename) ||
        renameat(directory_fd(), temporary_, directory_fd(), name_.data()) != 0) {
        if (exists_ && entry_cannot_be_replaced(errno)) return write_in_place(existing_, true);
        return bx_error_io;
    }
    temporary_[0] = '\0';
    sync_directory(directory_fd());
    return bx_error_none;
}

// Names the complete unnamed file, the way found for it, at the name given
// (which the directory keeps) or, for NULL, at a temporary name beside the
// name; and checks that the name holds the new file, not another that the
// way led to (a link that is not the process file system's), which is
// removed again where the directory allows. yes; refused where the system
// does not name it that way (it may be copied under a name instead);
// failed where the save fails (no space, a name taken).
replaced_file::named replaced_file::name_new_file(const char* name) noexcept
{
    if (naming_ == naming::none) return named::refused;
    const bool linked = name ? link_unnamed(naming_, descriptor_, directory_fd(), name)
                             : under_name_of_its_own(temporary_, [&](const char* temporary) {
                                   return link_unnamed(naming_, descriptor_, directory_fd(), temporary);
                               });
    if (!linked) return cannot_be_named(errno) ? named::refused : named::failed;
    if (!entry_changed(directory_fd(), name ? name : temporary_, made_)) return named::yes;
    if (name) return named::failed;
    unlinkat(directory_fd(), temporary_, 0);
    temporary_[0] = '\0';
    return named::refused;
}

// Where the system does not name the unnamed file: a file made under a
// temporary name beside the name takes a copy of it and is the new file
// from then on. 0 or io.
bx_error_t replaced_file::copy_under_name()
{
    int copy = -1;
    if (!under_name_of_its_own(temporary_, [&](const char* name) {
            copy = openat(directory_fd(), name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, exists_ ? 0600 : 0666);
            return copy >= 0;
        }))
        return bx_error_io;
    const bx_error_t result = copy_new_file(copy);
    (void)close_new_file();
    descriptor_ = copy;
    new_file_ = new_file::temporary;
    return result || fstat(descriptor_, &made_) != 0 ? bx_error_io : bx_error_none;
}

// A new name in a directory that keeps every name it is given
// (append-only): the complete file gets the saved name and no other. The
// unnamed file is synced and linked there; where the system does not name
// it (or the new file is in memory), a file made at the name takes the
// bytes. 0 or io.
bx_error_t replaced_file::give_name_in_place()
{
    if (new_file_ == new_file::unnamed && naming_ != naming::none) {
        if (!synced(descriptor_)) return bx_error_io;
        switch (name_new_file(name_.data())) {
        case named::yes: sync_directory(directory_fd()); return bx_error_none;
        case named::failed: return bx_error_io;
        case named::refused: break;
        }
    }
    const int made =
        openat(directory_fd(), name_.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (made < 0) return bx_error_io;
    bx_error_t result = write_in_place(made, false);
    if (close(made) != 0) result = bx_error_io;
    sync_directory(directory_fd());
    return result;
}

// Gives the new file who may use the old one, in an order that lets no one
// but its owner in at any moment whom the old file keeps out (a file under
// a temporary name can be opened by anyone the directory and its access
// let in), and that needs no more of the saver than the owner's and
// group's change does: first, while the saver owns the new file and its
// mode (0600) lets in its owner alone, the attributes that grant no access
// (user attributes, which a process without the privilege to override
// file access, CAP_DAC_OVERRIDE, could not set on another user's file
// later); then its owner and group; then its access list, which applies
// to the old file's group, not to the group of the saver's new files
// (takes_attributes); and last its mode, after the last write (a write, or
// a change of owner, by a process without CAP_FSETID clears the set-id
// bits), checked where it has set-id bits, which the system drops without
// a word where the process may not set them. false where the new file
// cannot take them all (another user's file, a group that the process is
// not in, ids that a user namespace does not map, attributes that cannot
// be set): it would change who may use the file.
bool replaced_file::takes_old_access()
{
    const int fd = descriptor_;
    engine_vector<char> names;
    if (hooked(save_call::attributes) || !attribute_names(existing_, names) ||
        !takes_attributes(existing_, fd, names, /*access_list=*/false))
        return false;
    if ((made_.st_uid != old_.st_uid || made_.st_gid != old_.st_gid) &&
        (hooked(save_call::owner) || fchown(fd, old_.st_uid, old_.st_gid) != 0))
        return false;
    during_save(save_moment::taking_access);
    if (!takes_attributes(existing_, fd, names, /*access_list=*/true)) return false;
    during_save(save_moment::taking_access);
    const mode_t mode = old_.st_mode & 07777;
    if (hooked(save_call::mode) || fchmod(fd, mode) != 0) return false;
    struct stat taken {};
    return (mode & 07000) == 0 || (fstat(fd, &taken) == 0 && (taken.st_mode & 07777) == mode);
}

// The one in-place writer: the complete new file copied into the target
// (the old file, through the descriptor that was checked, or a file just
// made at the name), which then takes back the old file's mode where
// keep_mode is set (its writes may have cleared the set-id bits; a
// process that may not set them leaves them cleared, as any write of its
// own would) and is synced. The target is held from before the copy until
// after the sync (in_place_locks), so that saves of one file in place
// follow one another. 0 or io: a failure before the copy is complete
// leaves the target as it was, or partly written (the copy gives back
// what it took); one after it, the complete new bytes.
bx_error_t replaced_file::write_in_place(int target, bool keep_mode) noexcept
{
    in_place_locks locks;
    if (!locks.take(target)) return bx_error_io;
    bx_error_t result = copy_new_file(target);
    struct stat written {};
    if (!result && keep_mode && fstat(target, &written) == 0 &&
        (written.st_mode & 07777) != (old_.st_mode & 07777))
        (void)fchmod(target, old_.st_mode & 07777);
    if (!result && !synced(target)) result = bx_error_io;
    return result;
}

// Copies the complete new file (of the status that reach_name() read),
// read through its descriptor (never opened again by name), into the
// target from its start, and cuts the target to its length after the
// last write. The space is reserved first where the file system can, so
// that a full disk or quota fails the copy before the target is touched
// (the file size limit has let the new file be written whole already). A
// failure of the reservation or of a write gives back what the copy
// itself took, and nothing that another process wrote meanwhile: where
// the target's length is still what the copy's own writes left it, it is
// cut to its length before the copy, which takes back the bytes that the
// copy added past it and frees the blocks reserved past its end (a
// reservation that fails may keep what it got); where another process
// changed the length meanwhile, the target is left as it is. 0 or io.
bx_error_t replaced_file::copy_new_file(int target) noexcept
{
    const off_t size = made_.st_size;
    struct stat before {};
    const int flags = fcntl(target, F_GETFL);
    if (flags < 0 || fcntl(target, F_SETFL, flags & ~O_NONBLOCK) != 0 || fstat(target, &before) != 0)
        return bx_error_io;
    off_t left = before.st_size;  // the length that the copy's own writes left
    const auto given_back = [&] {
        struct stat now {};
        if (fstat(target, &now) == 0 && now.st_size == left) (void)ftruncate(target, before.st_size);
        return bx_error_io;
    };
    if (size > 0 && !reserved(target, size)) return given_back();
    char buffer[16384];
    for (off_t offset = 0; offset < size;) {
        const ssize_t count = pread(descriptor_, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || hooked(save_call::copy)) return given_back();
        const bool whole = write_all_at(target, buffer, static_cast<size_t>(count), offset);
        if (offset > left) left = offset;
        if (!whole) return given_back();
    }
    during_save(save_moment::copied);
    return !hooked(save_call::cut) && ftruncate(target, size) == 0 ? bx_error_none : bx_error_io;
}

bx_error_t replaced_file::commit() noexcept
{
    bx_error_t result = way_ == way::none ? bx_error_io : bx_error_none;
    if (stream_ && (std::fflush(stream_) != 0 || std::ferror(stream_))) result = bx_error_io;
    // The file written directly is closed now, which may fail it; a new
    // file once it has reached the name (abandon()).
    if (!result && way_ == way::replace)
        result = guard([&] { return reach_name(); });
    else if (!result && close_new_file() != 0)
        result = bx_error_io;
    abandon();
    return _bx_set_error(result);
}

// Closes the file written, through its stream where it has one. 0, or -1
// with errno.
int replaced_file::close_new_file() noexcept
{
    const int closed = stream_            ? std::fclose(std::exchange(stream_, nullptr))
                       : descriptor_ >= 0 ? close(descriptor_)
                                          : 0;
    descriptor_ = -1;
    return closed == 0 ? 0 : -1;
}

// Closes the files; a new file named beside the name is removed (an
// unnamed one, or one in memory, goes with its descriptor).
void replaced_file::abandon() noexcept
{
    (void)close_new_file();
    if (temporary_[0] != '\0') {
        unlinkat(directory_fd(), temporary_, 0);
        temporary_[0] = '\0';
    }
    if (existing_ >= 0) close(std::exchange(existing_, -1));
    if (directory_ >= 0) close(std::exchange(directory_, -1));
    exists_ = false;
    keeps_entries_ = false;
    new_file_ = new_file::none;
    naming_ = naming::none;
    way_ = way::none;
}

}  // namespace bx::detail
