// winapi_posix.cpp: the installer's Windows functions on a POSIX system.
// Message boxes are written to standard error and answered on standard
// input; moves are renames; a copy is written to a new file beside its target
// and renamed over it. Read-only targets (no write bits) are refused, as
// Windows refuses to replace a read-only file.
#include "winapi.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_read_only(const struct stat& status)
{
    return !S_ISLNK(status.st_mode) && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// True when an existing file of this name may be replaced: it exists only
// when allowed, and it is not read-only. A link counts as itself, since the
// rename replaces the link and not the file it points to.
bool may_replace(const char* name, bool replace_existing)
{
    struct stat status;
    if (lstat(name, &status) != 0) return errno == ENOENT;
    return replace_existing && !S_ISDIR(status.st_mode) && !is_read_only(status);
}

// One line of standard input without its line end; false at the end of input
// before any character.
bool read_line(std::string& line)
{
    line.clear();
    int c;
    while ((c = std::getc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool is_ok(const std::string& answer)
{
    return answer.size() == 2 && (answer[0] == 'o' || answer[0] == 'O') &&
           (answer[1] == 'k' || answer[1] == 'K');
}

bool write_all(int file, const char* bytes, size_t count)
{
    while (count > 0) {
        ssize_t written = write(file, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Copies every byte of source to target; false on a read or write error.
bool copy_bytes(int source, int target)
{
    char buffer[65536];
    for (;;) {
        ssize_t count = read(source, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) return true;
        if (!write_all(target, buffer, static_cast<size_t>(count))) return false;
    }
}

// The template of a new file in the directory of name, for mkstemp.
std::string temporary_beside(const std::string& name)
{
    const size_t slash = name.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    return directory + ".updater-XXXXXX";
}

// Writes the whole source into a new file beside new_name, with the source's
// permissions, and renames it over new_name once it is complete and on disk.
bool copy_through_new_file(int source, const struct stat& source_status, const char* new_name)
{
    std::string temporary = temporary_beside(new_name);
    int target = mkstemp(temporary.data());
    if (target < 0) return false;
    bool copied = copy_bytes(source, target) && fchmod(target, source_status.st_mode & 0777) == 0 &&
                  fsync(target) == 0;
    copied = close(target) == 0 && copied;
    if (copied && rename(temporary.c_str(), new_name) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

}  // namespace

extern "C" int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type)
{
    std::fprintf(stderr, "%s\n%s\n\n", caption ? caption : "Error", text ? text : "");
    std::fflush(stderr);
    if ((type & 0x0Fu) != MB_OKCANCEL) return IDOK;
    std::string answer;
    return read_line(answer) && is_ok(answer) ? IDOK : IDCANCEL;
}

extern "C" BOOL MoveFileExA(LPCSTR existing_name, LPCSTR new_name, DWORD flags)
{
    if (!existing_name || !new_name) return FALSE;
    if (!may_replace(new_name, (flags & MOVEFILE_REPLACE_EXISTING) != 0)) return FALSE;
    return rename(existing_name, new_name) == 0 ? TRUE : FALSE;
}

extern "C" BOOL CopyFileA(LPCSTR existing_name, LPCSTR new_name, BOOL fail_if_exists)
{
    if (!existing_name || !new_name) return FALSE;
    if (!may_replace(new_name, fail_if_exists == FALSE)) return FALSE;
    int source = open(existing_name, O_RDONLY | O_CLOEXEC);
    if (source < 0) return FALSE;
    struct stat source_status;
    bool copied = fstat(source, &source_status) == 0 && S_ISREG(source_status.st_mode) &&
                  copy_through_new_file(source, source_status, new_name);
    close(source);
    return copied ? TRUE : FALSE;
}
