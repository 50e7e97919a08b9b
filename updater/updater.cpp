// updater.cpp: the update installer. After the user confirms, it renames the
// installed file to the backup name, copies the update in its place, puts the
// backup back when the copy fails, and reports the outcome; when the user
// cancels or the installation fails it tells how to do the same by hand.
#include "updater.h"

#include "winapi.h"

#include <filesystem>
#include <string>
#include <system_error>

#ifndef BX_UPDATE_ADDRESS
#error "BX_UPDATE_ADDRESS (the address of the update page) must be set by the build"
#endif

namespace {

const char* const title = "Bexil Updater";
const char* const cancelled_title = "Bexil Updater: Installation canceld by user";
const char* const failed_title = "Bexil Updater: Unable to install";

// The manual steps that end both the cancellation and the failure text: rename
// the installed file to the backup, move the update in its place, and where a
// new update can be had. The names are substituted in full, whatever their
// length.
std::string manual_steps(const std::string& installed, const std::string& update,
                         const std::string& backup)
{
    return "You may install the update manually by performing the following steps:\n\n"
           "- Step 1: Rename '" + installed + "' to '" + backup +
           "' (as a backup precausion in case you will need to revert).\n\n"
           "- Step 2: Move '" + update + "' to '" + installed + "'\n\n"
           "If you cannot find the downloaded update file (" + update +
           "), a new update can be downloaded from the website " BX_UPDATE_ADDRESS
           "\n\n(Press CTRL+C to copy the contents of this message to the clipboard).  ";
}

std::string cancellation_text(const std::string& installed, const std::string& update,
                              const std::string& backup)
{
    return "Installation was canceled by the user.\n\n\n" + manual_steps(installed, update, backup);
}

std::string failure_text(const std::string& installed, const std::string& update,
                         const std::string& backup)
{
    return "For some reason the update cannot be installed automatically (this may be due to "
           "missing access-priveledges or if any of the files are write-protected).\n\n" +
           manual_steps(installed, update, backup);
}

// True when the two names reach the same file: the same device and inode when
// both exist, else the same name.
bool same_file(const std::string& first, const std::string& second)
{
    std::error_code error;
    if (std::filesystem::exists(first, error) && std::filesystem::exists(second, error)) {
        bool same = std::filesystem::equivalent(first, second, error);
        return same && !error;
    }
    return first == second;
}

// Moves the installed file to the backup name and copies the update in its
// place. The backup goes back only when it was made by this run: after a
// failed rename, the file under the backup name is an older backup, and moving
// it back would put it over the installed file. Returns true when the update
// is in place.
bool install(const char* installed, const char* update, const char* backup)
{
    const bool backed_up = MoveFileExA(installed, backup, MOVEFILE_REPLACE_EXISTING) != FALSE;
    if (CopyFileA(update, installed, FALSE) != FALSE) return true;
    if (backed_up) MoveFileExA(backup, installed, MOVEFILE_REPLACE_EXISTING);
    return false;
}

}  // namespace

int updater_run(int argc, char** argv)
{
    if (argc != 4) {
        MessageBoxA(nullptr, "Error: parameters.", title, MB_OK | MB_ICONERROR);
        return 1;
    }
    const std::string installed = argv[1], update = argv[2], backup = argv[3];

    if (MessageBoxA(nullptr, "Press OK to install update.", title, MB_OKCANCEL | MB_ICONQUESTION) != IDOK) {
        MessageBoxA(nullptr, cancellation_text(installed, update, backup).c_str(), cancelled_title,
                    MB_OK | MB_ICONERROR);
        return 0;
    }

    // A backup name that is the update would overwrite the update, and one
    // that is the installed file would leave no backup: touch nothing.
    const bool backup_is_safe = !same_file(backup, update) && !same_file(backup, installed);
    if (backup_is_safe && install(argv[1], argv[2], argv[3])) {
        MessageBoxA(nullptr, "Update installed.", title, MB_OK | MB_ICONINFORMATION);
        return 0;
    }
    MessageBoxA(nullptr, failure_text(installed, update, backup).c_str(), failed_title,
                MB_OK | MB_ICONERROR);
    return 0;
}
