// tests/updater/program_test.cpp: the installer program run on files in a
// temporary directory, with the user's answers on its standard input and its
// message boxes read from its standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "updater_files.h"

// Passed to posix_spawn so the installer runs with the same environment variables as the test.
extern char** environ;

namespace {

using bx::test::cancellation_text;
using bx::test::failure_text;
using bx::test::read_file;
using bx::test::temporary_directory;
using bx::test::write_file;

// exit_code stays -1 unless the spawn succeeded, waitpid reaped the child and the child exited
// normally. A child killed by a signal therefore also shows -1.
struct outcome {
    int exit_code = -1;
    std::string boxes;  // what the program wrote to standard error
};

// Runs the installer with arguments, input on its standard input.
outcome run_updater(const temporary_directory& directory, const std::vector<std::string>& arguments,
                    const std::string& input)
{
    // Both redirection files sit in the test's directory under fixed names, and each run removes
    // them at the end. Between cases the directory then holds only A, N and B.
    const std::string input_name = directory / "stdin", error_name = directory / "stderr";
    write_file(input_name, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child before it executes the program. Descriptor 0 reads the
    // prepared answers, and descriptor 2 goes to a freshly truncated file, so the boxes read back
    // come from this run only.
    posix_spawn_file_actions_addopen(&actions, 0, input_name.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, error_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // argv[0] is the program path and the test's arguments follow it. argv points into the strings
    // held by words, so words must outlive the spawn call.
    std::vector<std::string> words{BX_UPDATER_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    outcome result;
    pid_t child;
    int status = 0;
    // The short-circuit skips waitpid when the spawn failed. WEXITSTATUS is read only after
    // WIFEXITED confirms a normal exit.
    if (posix_spawn(&child, BX_UPDATER_PROGRAM, &actions, nullptr, argv.data(), environ) == 0 &&
        waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    posix_spawn_file_actions_destroy(&actions);
    // The file is read after waitpid, so it holds everything the child wrote. If the file was
    // never created, read_file yields "<missing>".
    result.boxes = read_file(error_name);
    std::remove(input_name.c_str());
    std::remove(error_name.c_str());
    return result;
}

// Expected standard-error form of one message box: the caption line, the text line, then a blank
// line. For example, box("T", "x") is "T\nx\n\n".
std::string box(const std::string& caption, const std::string& text)
{
    return caption + "\n" + text + "\n\n";
}

const std::string confirmation = box("Bexil Updater", "Press OK to install update.");

TEST(UpdaterProgram, ArgumentCountsAnswersAndOutcomes)
{
    temporary_directory directory;
    // The arguments are passed in the order A, N, B: the installed file, the update, then the
    // backup name.
    const std::string a = directory / "A", n = directory / "N", b = directory / "B";
    const std::string cancelled = confirmation + box("Bexil Updater: Installation canceld by user",
                                                     cancellation_text(a, n, b));
    const std::string installed = confirmation + box("Bexil Updater", "Update installed.");
    const std::string failed = confirmation + box("Bexil Updater: Unable to install", failure_text(a, n, b));
    const std::string parameters = box("Bexil Updater", "Error: parameters.");

    // old_backup and update_present decide whether B and N exist before the run. The last three
    // fields are the expected contents of A, B and N afterwards.
    struct program_case {
        const char* name;
        std::vector<std::string> arguments;
        const char* input;
        bool old_backup;
        bool update_present;
        int exit_code;
        std::string boxes;
        const char *a, *b, *n;  // the files afterwards ("<missing>" when absent)
    };
    // "ok\n", "OK\r\n" and "Ok" with no newline all install, while "cancel\n" and empty input
    // cancel. Wrong argument counts exit with 1 and change no file, so B still reads "backup" in
    // the four-argument row.
    const program_case cases[] = {
        {"no arguments", {}, "ok\n", false, true, 1, parameters, "old", "<missing>", "new"},
        {"two arguments", {a, n}, "ok\n", false, true, 1, parameters, "old", "<missing>", "new"},
        {"four arguments", {a, n, b, b}, "ok\n", true, true, 1, parameters, "old", "backup", "new"},
        {"cancel", {a, n, b}, "cancel\n", true, true, 0, cancelled, "old", "backup", "new"},
        {"end of input", {a, n, b}, "", false, true, 0, cancelled, "old", "<missing>", "new"},
        {"ok", {a, n, b}, "ok\n", false, true, 0, installed, "new", "old", "new"},
        {"OK over an old backup", {a, n, b}, "OK\r\n", true, true, 0, installed, "new", "old", "new"},
        {"ok without an update", {a, n, b}, "Ok", true, false, 0, failed, "old", "<missing>", "<missing>"},
    };
    for (const program_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rebuilds the files from scratch, so no case depends on what the previous one
        // left behind.
        write_file(a, "old");
        std::remove(b.c_str());
        std::remove(n.c_str());
        if (c.old_backup) write_file(b, "backup");
        if (c.update_present) write_file(n, "new");

        outcome result = run_updater(directory, c.arguments, c.input);
        EXPECT_EQ(c.exit_code, result.exit_code);
        EXPECT_EQ(c.boxes, result.boxes);
        // After an install, A holds the update, B holds the old A, and N still reads "new",
        // because the update is copied rather than moved.
        EXPECT_EQ(c.a, read_file(a));
        EXPECT_EQ(c.b, read_file(b));
        EXPECT_EQ(c.n, read_file(n));
    }
}

}  // namespace
