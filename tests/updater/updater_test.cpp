// tests/updater/updater_test.cpp: the installer's decisions, run against a
// scripted layer of the Windows functions that keeps files in memory, answers
// the confirmation from a script and records every box and file call.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "updater.h"
#include "updater_files.h"
#include "winapi.h"

namespace {

// One recorded MessageBoxA call. Its fields follow the order of MessageBoxA's arguments, so brace
// lists give the text first and the caption second.
struct box {
    std::string text;
    std::string caption;
    UINT type;
};

// read_only is consulted only when the file is the target of a move or copy.
struct file {
    std::string bytes;
    bool read_only = false;
};

// The scripted world: its files, the answers to OK/Cancel boxes (Cancel once
// they run out), whether copies fail, and what the installer did.
struct scripted_layer {
    std::map<std::string, file> files;
    std::deque<int> answers;
    bool copies_fail = false;
    std::vector<box> boxes;
    std::vector<std::string> file_calls;
};

// The replacement functions have fixed C signatures, so their state lives in this single global,
// which each test resets.
scripted_layer layer;

}  // namespace

// The low four bits of type select the buttons, and every box without OK/Cancel returns IDOK, so
// only the confirmation consumes a scripted answer. An empty script returns IDCANCEL, as when the
// box is closed.
extern "C" int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    EXPECT_EQ(nullptr, owner);
    layer.boxes.push_back({text, caption, type});
    if ((type & 0x0Fu) != MB_OKCANCEL) return IDOK;
    if (layer.answers.empty()) return IDCANCEL;
    int answer = layer.answers.front();
    layer.answers.pop_front();
    return answer;
}

// The call is logged before the checks, so failed attempts also appear in file_calls. A move fails
// when the source is absent or the target is read-only; otherwise the record, read_only flag
// included, replaces any target.
extern "C" BOOL MoveFileExA(LPCSTR existing_name, LPCSTR new_name, DWORD flags)
{
    layer.file_calls.push_back(std::string("move ") + existing_name + " " + new_name);
    EXPECT_EQ(MOVEFILE_REPLACE_EXISTING, flags);
    auto source = layer.files.find(existing_name);
    auto target = layer.files.find(new_name);
    if (source == layer.files.end() || (target != layer.files.end() && target->second.read_only)) return FALSE;
    file moved = source->second;
    layer.files.erase(source);
    layer.files[new_name] = moved;
    return TRUE;
}

// A copy fails when copies_fail is set, the source is absent or the target is read-only. The new
// file is always writable, and the source stays in place.
extern "C" BOOL CopyFileA(LPCSTR existing_name, LPCSTR new_name, BOOL fail_if_exists)
{
    layer.file_calls.push_back(std::string("copy ") + existing_name + " " + new_name);
    EXPECT_EQ(FALSE, fail_if_exists);
    auto source = layer.files.find(existing_name);
    auto target = layer.files.find(new_name);
    if (layer.copies_fail || source == layer.files.end() ||
        (target != layer.files.end() && target->second.read_only))
        return FALSE;
    layer.files[new_name] = {source->second.bytes, false};
    return TRUE;
}

namespace {

using bx::test::cancellation_text;
using bx::test::failure_text;

// The type values the installer is expected to pass, each combining a button set with an icon.
const UINT error_box = MB_OK | MB_ICONERROR;
const UINT question_box = MB_OKCANCEL | MB_ICONQUESTION;
const UINT information_box = MB_OK | MB_ICONINFORMATION;

// argc excludes the terminating null, so three arguments give argc 4 and argv[0] "updater", as a
// real main would receive.
int run(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    std::string program = "updater";
    argv.push_back(program.data());
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return updater_run(static_cast<int>(argv.size() - 1), argv.data());
}

class Updater : public ::testing::Test {
protected:
    // SetUp runs once per test, so the tests that loop reset layer again at the start of each
    // pass.
    void SetUp() override { layer = scripted_layer{}; }

    // The installed file A, the update N and, optionally, an older backup B.
    void install_files(bool with_backup)
    {
        layer.files["A"] = {"installed", false};
        layer.files["N"] = {"update", false};
        if (with_backup) layer.files["B"] = {"older backup", false};
    }

    void expect_boxes(const std::vector<box>& expected)
    {
        // ASSERT stops before indexing past the shorter vector when the counts differ.
        ASSERT_EQ(expected.size(), layer.boxes.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("box " + std::to_string(i));
            EXPECT_EQ(expected[i].caption, layer.boxes[i].caption);
            EXPECT_EQ(expected[i].text, layer.boxes[i].text);
            EXPECT_EQ(expected[i].type, layer.boxes[i].type);
        }
    }
};

const box confirmation{"Press OK to install update.", "Bexil Updater", question_box};

TEST_F(Updater, WrongArgumentCountShowsOnlyTheParameterError)
{
    // These counts surround the valid three. With no files in the layer, only the parameter box
    // may appear, with no file call.
    for (size_t count : {0u, 1u, 2u, 4u, 5u}) {
        SCOPED_TRACE(count);
        layer = scripted_layer{};
        EXPECT_EQ(1, run(std::vector<std::string>(count, "A")));
        expect_boxes({{"Error: parameters.", "Bexil Updater", error_box}});
        EXPECT_TRUE(layer.file_calls.empty());
    }
}

TEST_F(Updater, EveryAnswerOtherThanOkCancelsWithoutTouchingAFile)
{
    // When no answer is scripted, the layer answers IDCANCEL, which stands for the box being
    // closed.
    for (bool scripted_cancel : {true, false}) {  // Cancel pressed, or the box closed
        SCOPED_TRACE(scripted_cancel);
        layer = scripted_layer{};
        install_files(true);
        if (scripted_cancel) layer.answers.push_back(IDCANCEL);
        EXPECT_EQ(0, run({"A", "N", "B"}));
        expect_boxes({confirmation,
                      {cancellation_text("A", "N", "B"), "Bexil Updater: Installation canceld by user", error_box}});
        EXPECT_TRUE(layer.file_calls.empty());
    }
}

TEST_F(Updater, InstallsTheUpdateAndKeepsTheOldFileAsBackup)
{
    for (bool with_backup : {false, true}) {
        SCOPED_TRACE(with_backup);
        layer = scripted_layer{};
        install_files(with_backup);
        layer.answers.push_back(IDOK);
        EXPECT_EQ(0, run({"A", "N", "B"}));
        expect_boxes({confirmation, {"Update installed.", "Bexil Updater", information_box}});
        // A must be renamed to B before N is copied onto A. When an older backup exists, the move
        // replaces it.
        EXPECT_EQ((std::vector<std::string>{"move A B", "copy N A"}), layer.file_calls);
        EXPECT_EQ("update", layer.files["A"].bytes);
        EXPECT_EQ("installed", layer.files["B"].bytes);
        EXPECT_EQ("update", layer.files["N"].bytes);
    }
}

TEST_F(Updater, FailedCopyPutsTheBackupBackAndShowsTheManualSteps)
{
    install_files(true);
    layer.copies_fail = true;
    layer.answers.push_back(IDOK);
    EXPECT_EQ(0, run({"A", "N", "B"}));
    expect_boxes({confirmation, {failure_text("A", "N", "B"), "Bexil Updater: Unable to install", error_box}});
    // After the copy fails, B is moved back to A, so A regains "installed" and no B remains.
    EXPECT_EQ((std::vector<std::string>{"move A B", "copy N A", "move B A"}), layer.file_calls);
    EXPECT_EQ("installed", layer.files["A"].bytes);
    EXPECT_EQ(0u, layer.files.count("B"));
}

// A read-only older backup stops the rename; when the copy then fails too,
// moving "the backup" back would put the older backup over the installed file.
TEST_F(Updater, FailedRenameAndCopyLeaveTheInstalledFileAndTheOlderBackup)
{
    install_files(true);
    layer.files["B"].read_only = true;
    layer.copies_fail = true;
    layer.answers.push_back(IDOK);
    EXPECT_EQ(0, run({"A", "N", "B"}));
    expect_boxes({confirmation, {failure_text("A", "N", "B"), "Bexil Updater: Unable to install", error_box}});
    // No "move B A" follows the failed rename, so the read-only older backup is never moved over
    // A.
    EXPECT_EQ((std::vector<std::string>{"move A B", "copy N A"}), layer.file_calls);
    EXPECT_EQ("installed", layer.files["A"].bytes);
    EXPECT_EQ("older backup", layer.files["B"].bytes);
}

// A backup name that reaches the update or the installed file (by name, or as
// a hard link to it) would overwrite the update or leave no backup.
TEST_F(Updater, BackupThatIsTheUpdateOrTheInstalledFileTouchesNothing)
{
    // These files exist on disk and not in the layer. The empty file_calls show the installer
    // rejects each case before any move or copy.
    bx::test::temporary_directory directory;
    const std::string a = directory / "A", n = directory / "N";
    bx::test::write_file(a, "installed");
    bx::test::write_file(n, "update");
    // Hard links give the same file a second name, so comparing names alone would not catch these
    // cases.
    ASSERT_EQ(0, link(n.c_str(), (directory / "link-to-N").c_str()));
    ASSERT_EQ(0, link(a.c_str(), (directory / "link-to-A").c_str()));
    struct backup_case {
        const char* name;
        std::string backup;
    };
    const backup_case cases[] = {
        {"the update's name", n},
        {"the installed file's name", a},
        {"a link to the update", directory / "link-to-N"},
        {"a link to the installed file", directory / "link-to-A"},
        {"the name of a missing update", directory / "missing"},
    };
    for (const backup_case& c : cases) {
        SCOPED_TRACE(c.name);
        layer = scripted_layer{};
        layer.answers.push_back(IDOK);
        // In the missing case, the update and the backup are the same nonexistent path.
        const std::string update = c.backup == directory / "missing" ? c.backup : n;
        EXPECT_EQ(0, run({a, update, c.backup}));
        expect_boxes({confirmation, {failure_text(a, update, c.backup), "Bexil Updater: Unable to install", error_box}});
        EXPECT_TRUE(layer.file_calls.empty());
    }
    // Checked once after all cases: no case changed the files on disk.
    EXPECT_EQ("installed", bx::test::read_file(a));
    EXPECT_EQ("update", bx::test::read_file(n));
}

TEST_F(Updater, LongNamesAreShownInFull)
{
    // Each name is 10000 characters long, so any truncation of the texts would fail the
    // comparison.
    const std::string a(10000, 'a'), n = std::string(10000, 'n'), b = std::string(9999, 'b') + "B";
    layer.answers.push_back(IDCANCEL);
    EXPECT_EQ(0, run({a, n, b}));
    expect_boxes({confirmation, {cancellation_text(a, n, b), "Bexil Updater: Installation canceld by user", error_box}});

    // The layer holds no files here, so the move fails on its absent source. copies_fail then
    // keeps the copy from succeeding, and the failure box follows.
    layer = scripted_layer{};
    layer.answers.push_back(IDOK);
    layer.copies_fail = true;
    EXPECT_EQ(0, run({a, n, b}));
    expect_boxes({confirmation, {failure_text(a, n, b), "Bexil Updater: Unable to install", error_box}});
}

}  // namespace
