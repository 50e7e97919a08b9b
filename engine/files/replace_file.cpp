// replace_file.cpp: the file a save writes, for every writer (KB files, NET
// files, case and data files). A name is followed through the symbolic
// links that the system follows to what it names, from the working
// directory as the save starts; a regular file there (or nothing yet) is
// replaced by a complete new file, written beside it without a name where
// the file system allows, synced, named and renamed over it, so that a
// failed save, or a process killed during it, leaves the old file as it
// was; a name of one of the process's own descriptors is written through
// that descriptor; pipes, devices and regular files whose directory entry
// cannot be replaced are written through their names, through the very
// file that was resolved and opened there (never one that took the name
// since: a name that keeps changing is resolved again, and fails the save
// in the end). Where a regular file is written in place is decided in one
// place, write_through_name().
#include "files/files.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <utility>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

namespace {

using bx::detail::engine_vector;
using bx::detail::fail;
using bx::detail::replaced_file;
using bx::detail::save_call;

// Test hook: the error number that each kind of call fails with on this
// thread; 0 for none.
thread_local int t_failing_calls[static_cast<int>(save_call::count)] = {};

// Test hook: called after each resolution of a name on this thread.
thread_local void (*t_after_resolution)(void*) = nullptr;
thread_local void* t_after_resolution_argument = nullptr;

// true, with errno set, when the test hook makes the call fail.
bool hooked(save_call call) noexcept
{
    const int error_number = t_failing_calls[static_cast<int>(call)];
    if (error_number == 0) return false;
    errno = error_number;
    return true;
}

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

    // Follows the name through symbolic links (each relative one from the
    // directory of its link) to a name that is no link. The system's walk
    // of the name decides which links are followed: where it refuses to
    // resolve the name (a loop or too long a chain of links, a link that it
    // does not follow, such as another user's in a sticky directory, a
    // directory it may not search, a component that is no directory:
    // anything but a name that is not there), the save fails with io; so
    // it does for a name without a last component. A link of the process
    // file system is not followed by its text: one of this process's
    // descriptors open for writing is written through itself, any other is
    // written through its name. Where the walk does not reach the file
    // that the system itself finds at the name (a file made or renamed at
    // the name, or a link swapped for a file, while the name is resolved:
    // another process saving it), the name is asked about again; a name
    // that keeps changing fails the save with io, and nothing is written.
    void resolve(const char* file_name)
    {
        if (file_name[0] != '/' && base_ < 0) {
            base_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (base_ < 0) fail(bx_error_io);
        }
        for (int attempt = 0; attempt < changed_name_retries; ++attempt) {
            if (directory_ >= 0) close(directory_);
            directory_ = -1;
            process_link_ = false;
            struct stat opened {};
            const bool opens = fstatat(base_fd(), file_name, &opened, 0) == 0;
            if (!opens && errno != ENOENT) fail(bx_error_io);
            const end reached = follow_links(file_name);
            if (reached == end::process_link) {
                process_link_ = true;
                way_ = own_descriptor() ? replaced_file::way::descriptor : replaced_file::way::name;
                return;
            }
            if (!opens && reached == end::failed) fail(bx_error_io);
            if (reached == end::found && exists_ == opens &&
                (!opens || (status_.st_dev == opened.st_dev && status_.st_ino == opened.st_ino))) {
                // Only a regular file (or none) is replaced; a pipe, a
                // device, a socket or a directory is written through its
                // name.
                way_ = !exists_ || S_ISREG(status_.st_mode) ? replaced_file::way::replace
                                                            : replaced_file::way::name;
                return;
            }
        }
        fail(bx_error_io);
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
    // Whether the name is a link of the process file system (way
    // descriptor or name), whose file no directory entry holds.
    bool process_link() const noexcept { return process_link_; }
    // The process's descriptor that the name names (way descriptor).
    int descriptor() const noexcept { return descriptor_; }

    // How often a name whose file changed while it was resolved or opened
    // is asked about again.
    static constexpr int changed_name_retries = 32;

private:
    enum class end { failed, found, process_link };

    // As many links as the system follows in one path name.
    static constexpr int link_limit = 40;

    int base_fd() const noexcept { return base_ >= 0 ? base_ : AT_FDCWD; }
    int directory_fd() const noexcept { return directory_ >= 0 ? directory_ : base_fd(); }

    // failed where a directory cannot be opened, a link cannot be read or
    // is one that the system does not follow, the name has no last
    // component, or the links go on beyond the limit.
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
            if (*name == '\0') return end::failed;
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
bool entry_is_protected(int directory_fd, const struct stat& file) noexcept
{
    const uid_t self = geteuid();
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

// Gives a new file the mode, group and owner of the file it replaces.
// false where it cannot take them all (another user's file, a group the
// process is not in, ids that a user namespace does not map, a mode that
// is refused): the new file would change who may use the file.
bool take_mode_and_owner(int fd, const struct stat& old) noexcept
{
    struct stat made {};
    if (fstat(fd, &made) != 0) return false;
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        (hooked(save_call::owner) || fchown(fd, old.st_uid, old.st_gid) != 0))
        return false;
    return !hooked(save_call::mode) && fchmod(fd, old.st_mode & 07777) == 0;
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

// Closes a descriptor that the open of an existing name got in place of
// the file resolved; a file that the open itself made (the entry had
// vanished: empty, of mode 0, the process's own, with one link) is removed
// again where the name still holds it.
void forget_opened(int fd, int directory_fd, const char* name) noexcept
{
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size == 0 &&
        (opened.st_mode & 07777) == 0 && opened.st_nlink == 1 && opened.st_uid == geteuid() &&
        !entry_changed(directory_fd, name, opened))
        unlinkat(directory_fd, name, 0);
    close(fd);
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
// (linkat with AT_EMPTY_PATH): with the privilege to search any directory.
bool may_link_descriptors() noexcept
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_DAC_READ_SEARCH / 32].effective & (1u << (CAP_DAC_READ_SEARCH % 32)));
}

// Whether the system can give the unnamed file a name: through the link to
// its descriptor, which needs the process file system, or, without it, by
// linking the descriptor itself, which needs a privilege.
bool can_be_named(int fd) noexcept
{
    struct stat made {};
    struct stat linked {};
    if (fstat(fd, &made) == 0 && stat(descriptor_link(fd).text, &linked) == 0 &&
        linked.st_dev == made.st_dev && linked.st_ino == made.st_ino)
        return true;
    return may_link_descriptors();
}

// Gives the unnamed file the name in the directory, as can_be_named()
// found that the system can. true, or false with errno (EEXIST where the
// name is taken).
bool link_descriptor(int fd, int directory_fd, const char* name) noexcept
{
    if (hooked(save_call::naming)) return false;
    if (linkat(AT_FDCWD, descriptor_link(fd).text, directory_fd, name, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    return linkat(fd, "", directory_fd, name, AT_EMPTY_PATH) == 0;
}

// A new file in the directory, open for reading and writing, made with the
// permissions that a new file gets (0666 less the umask) when the target
// is new, and otherwise readable by its owner only until it takes the
// target's mode. Where the file system makes unnamed files (O_TMPFILE) and
// the system can name them, the file has none, and unnamed is set: a
// process that ends before the file is complete leaves nothing, and
// commit() names it when it is complete and synced. Elsewhere it is made
// under a name of its own, left in temporary, unless may_be_named is
// false (the directory would keep that name for good): then -1 with
// EPERM, as from a directory that refuses the new file. The descriptor, or
// -1 with errno.
int make_temporary_file(int directory_fd, bool target_exists, bool may_be_named, char (&temporary)[48],
                        bool& unnamed) noexcept
{
    const mode_t mode = target_exists ? 0600 : 0666;
    unnamed = false;
    if (hooked(save_call::temporary)) return -1;
    if (!hooked(save_call::unnamed_file)) {
        const int fd = openat(directory_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0 && can_be_named(fd)) {
            unnamed = true;
            return fd;
        }
        if (fd >= 0) close(fd);
    }
    if (!may_be_named) {
        errno = EPERM;
        return -1;
    }
    int fd = -1;
    (void)under_name_of_its_own(temporary, [&](const char* name) {
        fd = openat(directory_fd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        return fd >= 0;
    });
    return fd;
}

// Gives the complete unnamed file a name of its own in its directory, left
// in temporary. true, or false with errno.
bool name_unnamed_file(int directory_fd, int fd, char (&temporary)[48]) noexcept
{
    return under_name_of_its_own(temporary,
                                 [&](const char* name) { return link_descriptor(fd, directory_fd, name); });
}

// The errors of making a file beside the name, or of renaming it over the
// name, that say that the directory entry cannot be replaced while the
// file itself may still be written: no permission on the directory (or on
// a sticky directory's entry), a read-only directory above a file mounted
// on its own, or the mount itself (busy, another file system).
bool entry_cannot_be_replaced(int error_number) noexcept
{
    return error_number == EACCES || error_number == EPERM || error_number == EROFS ||
           error_number == EBUSY || error_number == EXDEV;
}

// Writes the whole block to the descriptor; false on a failed write.
bool write_all(int fd, const char* bytes, size_t count) noexcept
{
    while (count > 0) {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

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

}  // namespace

namespace bx::detail {

void fail_save_call(save_call call, int error_number) noexcept
{
    t_failing_calls[static_cast<int>(call)] = error_number;
}

void call_after_save_resolution(void (*call)(void* argument), void* argument) noexcept
{
    t_after_resolution = call;
    t_after_resolution_argument = argument;
}

int replaced_file::directory_fd() const noexcept { return directory_ >= 0 ? directory_ : AT_FDCWD; }

// The one place where a regular file is written in place, for a file whose
// directory entry cannot be replaced: the file that the save resolved and
// opened at the name (never another that took the name since), truncated;
// or, for a name where nothing was, a new file made at the name.
void replaced_file::write_through_name()
{
    way_ = way::name;
    if (existing_ >= 0) {
        descriptor_ = existing_;
        existing_ = -1;
        const int flags = fcntl(descriptor_, F_GETFL);
        if (flags < 0 || fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(descriptor_, 0) != 0)
            fail(bx_error_io);
        return;
    }
    descriptor_ = openat(directory_fd(), name_.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor_ < 0) fail(bx_error_io);
}

bx_error_t replaced_file::open(const char* file_name) noexcept
{
    abandon();
    const bx_error_t result = guard([&] {
        save_target target;
        // Opens what the name resolves to; false where the name no longer
        // holds the file resolved (another process renamed a file over it,
        // or swapped it for a link), to be resolved again.
        const auto open_resolved = [&] {
            target.resolve(file_name);
            directory_ = target.take_directory();
            if (directory_ < 0) fail(bx_error_io);
            name_ = std::move(target.name());
            way_ = target.way();
            if (t_after_resolution) t_after_resolution(t_after_resolution_argument);
            if (way_ == way::descriptor) {
                descriptor_ = fcntl(target.descriptor(), F_DUPFD_CLOEXEC, 0);
                if (descriptor_ < 0) fail(bx_error_io);
                return true;
            }
            if (way_ == way::name && target.process_link()) {
                // Another process's descriptor, or a file that no
                // directory holds: opened as fopen(name, "w") opens it.
                descriptor_ = openat(directory_fd(), name_.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (descriptor_ < 0) fail(bx_error_io);
                return true;
            }
            // The system's answer to opening the file at the name as
            // fopen(name, "w") does (with O_CREAT, so that the guards of
            // sticky directories apply), asked without truncating it or
            // waiting for a pipe's reader: a file that the process may not
            // write, or that the system keeps from it, is left alone. A
            // pipe, a device or a socket is then written through this
            // descriptor (a pipe waits for its reader), and a regular file
            // is kept open for a save that cannot replace it.
            if (target.exists()) {
                const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
                const int fd = openat(directory_fd(), name_.data(), way_ == way::name ? flags : flags | O_NONBLOCK, 0);
                if (fd < 0) {
                    if (entry_changed(directory_fd(), name_.data(), target.status())) return false;
                    fail(bx_error_io);
                }
                if (!is_file(fd, target.status())) {
                    forget_opened(fd, directory_fd(), name_.data());
                    return false;
                }
                (way_ == way::name ? descriptor_ : existing_) = fd;
                if (way_ == way::name) return true;
                if (entry_is_protected(directory_fd(), target.status())) {
                    write_through_name();
                    return true;
                }
            }
            keeps_entries_ = directory_keeps_entries(directory_fd());
            descriptor_ = make_temporary_file(directory_fd(), target.exists(), !keeps_entries_, temporary_, unnamed_);
            if (descriptor_ < 0) {
                if (!entry_cannot_be_replaced(errno)) fail(bx_error_io);
                write_through_name();
                return true;
            }
            if (target.exists() && !take_mode_and_owner(descriptor_, target.status())) {
                // A new file with another owner, group or mode would
                // change who may use the file: the old one is written.
                discard_new_file();
                write_through_name();
            }
            return true;
        };
        for (int attempt = 0; attempt < save_target::changed_name_retries; ++attempt) {
            if (open_resolved()) return bx_error_none;
            abandon();
        }
        fail(bx_error_io);
        return bx_error_io;
    });
    if (result) abandon();
    return _bx_set_error(result);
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

// The complete new file, read through the descriptor from its start,
// copied into the file at the name that it could not replace, truncated
// first. 0 or io.
bx_error_t replaced_file::copy_into_existing(int from) noexcept
{
    if (existing_ < 0) return bx_error_io;
    const int flags = fcntl(existing_, F_GETFL);
    if (flags < 0 || fcntl(existing_, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(existing_, 0) != 0)
        return bx_error_io;
    char buffer[16384];
    for (off_t offset = 0;;) {
        const ssize_t count = pread(from, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return bx_error_io;
        if (count == 0) break;
        if (!write_all(existing_, buffer, static_cast<size_t>(count))) return bx_error_io;
        offset += count;
    }
    return close(std::exchange(existing_, -1)) == 0 ? bx_error_none : bx_error_io;
}

// The complete new file, under its temporary name, copied into the file
// that its rename could not replace; the new file stays for abandon() to
// remove. 0 or io.
bx_error_t replaced_file::copy_through_name() noexcept
{
    const int from = openat(directory_fd(), temporary_, O_RDONLY | O_CLOEXEC);
    if (from < 0) return bx_error_io;
    const bx_error_t result = copy_into_existing(from);
    close(from);
    return result;
}

bx_error_t replaced_file::commit() noexcept
{
    bx_error_t result = way_ == way::none ? bx_error_io : bx_error_none;
    if (stream_ && (std::fflush(stream_) != 0 || std::ferror(stream_))) result = bx_error_io;
    // The data, mode and owner on disk before the name leads to them: a
    // file system that writes the rename first would otherwise come back,
    // after a crash, with an empty file, or one with the new file's first
    // mode or owner, where the old one was. A file that cannot be synced at
    // all (EINVAL) has nothing to wait for.
    if (!result && way_ == way::replace && (hooked(save_call::file_sync) || fsync(descriptor_) != 0) &&
        errno != EINVAL)
        result = bx_error_io;
    if (!result && way_ == way::replace && keeps_entries_) {
        // A directory that keeps every name it is given: the complete
        // unnamed file is given only the saved name, where nothing was,
        // and is otherwise copied into the file that it cannot replace.
        if (existing_ >= 0) {
            result = copy_into_existing(descriptor_);
        } else if (link_descriptor(descriptor_, directory_fd(), name_.data())) {
            sync_directory(directory_fd());
        } else {
            result = bx_error_io;
        }
    } else if (!result && way_ == way::replace && unnamed_ &&
               !name_unnamed_file(directory_fd(), descriptor_, temporary_)) {
        // An unnamed new file gets its name only now that it is complete.
        result = bx_error_io;
    }
    if (stream_) {
        if (std::fclose(stream_) != 0) result = bx_error_io;
        stream_ = nullptr;
        descriptor_ = -1;
    } else if (descriptor_ >= 0) {
        if (close(descriptor_) != 0) result = bx_error_io;
        descriptor_ = -1;
    }
    if (!result && way_ == way::replace && !keeps_entries_) {
        if (hooked(save_call::rename) ||
            renameat(directory_fd(), temporary_, directory_fd(), name_.data()) != 0) {
            result = entry_cannot_be_replaced(errno) ? copy_through_name() : bx_error_io;
        } else {
            temporary_[0] = '\0';
            // The rename on disk too.
            sync_directory(directory_fd());
        }
    }
    abandon();
    return _bx_set_error(result);
}

// Closes the file written; a new file made beside the name is removed (an
// unnamed one goes with its descriptor).
void replaced_file::discard_new_file() noexcept
{
    if (stream_) {
        (void)std::fclose(stream_);
        stream_ = nullptr;
        descriptor_ = -1;
    } else if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
    if (temporary_[0] != '\0') {
        unlinkat(directory_fd(), temporary_, 0);
        temporary_[0] = '\0';
    }
    unnamed_ = false;
}

void replaced_file::abandon() noexcept
{
    discard_new_file();
    if (existing_ >= 0) close(existing_);
    existing_ = -1;
    if (directory_ >= 0) close(directory_);
    directory_ = -1;
    keeps_entries_ = false;
    way_ = way::none;
}

}  // namespace bx::detail
