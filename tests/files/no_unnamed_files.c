/* no_unnamed_files.c: the system's open calls as a file system without
 * unnamed files answers them, preloaded (LD_PRELOAD) into a test program:
 * an open that asks for an unnamed file (O_TMPFILE) fails with EOPNOTSUPP,
 * and every other open goes to the system as it is. A test-only library:
 * the file-save tests run under it to show that they pass, or skip with
 * the reason, where the temporary directory makes no unnamed files (NFS,
 * CIFS, older overlay file systems). */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static int open_in(int directory_fd, const char *path, int flags, mode_t mode)
{
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return (int)syscall(SYS_openat, directory_fd, path, flags, mode);
}

/* The mode argument, which only an open that may make a file passes. */
#define OPEN_MODE(flags, mode)                                          \
    do {                                                                \
        if ((flags) & O_CREAT || ((flags) & O_TMPFILE) == O_TMPFILE) {  \
            va_list arguments;                                          \
            va_start(arguments, flags);                                 \
            mode = (mode_t)va_arg(arguments, int);                      \
            va_end(arguments);                                          \
        }                                                               \
    } while (0)

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return open_in(AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return open_in(AT_FDCWD, path, flags, mode);
}

int openat(int directory_fd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return open_in(directory_fd, path, flags, mode);
}

int openat64(int directory_fd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return open_in(directory_fd, path, flags, mode);
}
