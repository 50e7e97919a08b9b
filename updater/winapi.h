// winapi.h: the few Windows functions the update installer calls. On Windows
// they come from <windows.h>; elsewhere this header declares them with the
// Windows names, types and values, and winapi_posix.cpp implements them on
// POSIX files and the standard streams, so that the installer builds, runs
// and is tested on any system.
#ifndef BX_UPDATER_WINAPI_H
#define BX_UPDATER_WINAPI_H

#ifdef _WIN32

#include <windows.h>

#else

#include <cstdint>

typedef int BOOL;
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef const char* LPCSTR;
typedef struct HWND__* HWND;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

// Buttons and icons of a message box (the style argument).
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONINFORMATION 0x00000040u

// The button a message box was closed with.
#define IDOK 1
#define IDCANCEL 2

// MoveFileExA: an existing file of the new name is replaced.
#define MOVEFILE_REPLACE_EXISTING 0x00000001u

extern "C" {

// Shows text under caption and waits for a button. Here the box is written
// to standard error as the caption, the text and a blank line; a box with OK
// and Cancel then reads one line of standard input, "ok" in any case being
// OK and anything else, or the end of input, Cancel (as closing the box).
// Returns IDOK or IDCANCEL; a box with OK alone returns IDOK at once.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// Renames existing_name to new_name. An existing file of the new name is
// replaced only with MOVEFILE_REPLACE_EXISTING, and never when it is
// read-only (it has no write bits), as on Windows. Returns nonzero on
// success, FALSE on failure.
BOOL MoveFileExA(LPCSTR existing_name, LPCSTR new_name, DWORD flags);

// Copies existing_name to new_name; with fail_if_exists an existing new_name
// makes the copy fail, and a read-only new_name always does. The copy is
// written to a new file beside new_name and renamed over it when complete, so
// new_name is never left half-written and a link at new_name is replaced, not
// written through. Returns nonzero on success, FALSE on failure.
BOOL CopyFileA(LPCSTR existing_name, LPCSTR new_name, BOOL fail_if_exists);

}  // extern "C"

#endif  // _WIN32

#endif  // BX_UPDATER_WINAPI_H
