// updater_files.h: a temporary directory that removes itself, whole-file
// reads and writes, and the installer's expected message texts, built from
// their formats by filling the five name slots in order.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace bx::test {

// Creates a unique directory under $TMPDIR, or under /tmp when that variable is unset or empty,
// and deletes the directory with its contents on destruction. Copying is deleted so only one
// object ever removes it.
class temporary_directory {
public:
    temporary_directory()
    {
        const char* base = std::getenv("TMPDIR");
        std::string name = std::string(base && *base ? base : "/tmp") + "/bx-updater-XXXXXX";
        // mkdtemp replaces the six X's in the buffer in place and creates the directory. On
        // failure the test is marked failed but continues with the unchanged template as the path.
        if (!mkdtemp(name.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = name;
    }
    ~temporary_directory()
    {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing; any failure to remove is
        // ignored.
        std::filesystem::remove_all(path_, ignored);
    }
    temporary_directory(const temporary_directory&) = delete;
    temporary_directory& operator=(const temporary_directory&) = delete;

    // Builds a path inside the directory; for example, directory / "A" gives "<created
    // directory>/A".
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

    // The names in the directory, sorted, to see that nothing was left behind.
    std::string listing() const
    {
        // directory_iterator returns entries in no fixed order, so the set sorts them. The result
        // puts a space after every name, so two files give "A N " and an empty directory gives "".
        std::set<std::string> sorted;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            sorted.insert(entry.path().filename().string());
        std::string names;
        for (const std::string& name : sorted) names += name + " ";
        return names;
    }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& name, const std::string& bytes)
{
    // trunc discards earlier contents, and binary mode keeps bytes such as "\r\n" unchanged. A
    // failed write is not reported.
    std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

// The whole file, or "<missing>" when it cannot be read.
inline std::string read_file(const std::string& name)
{
    std::ifstream file(name, std::ios::binary);
    // Any open failure gives "<missing>", whether the file is absent or unreadable. Expected file
    // contents in the tests compare against this value.
    if (!file) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void make_read_only(const std::string& name)
{
    // ASSERT_EQ inside a void helper returns only from this helper; the calling test keeps
    // running.
    ASSERT_EQ(0, chmod(name.c_str(), 0444));
}

// format with each "%s" replaced by the next name.
inline std::string fill(const std::string& format, std::initializer_list<std::string> names)
{
    // from marks where the uncopied rest of format begins. Each name appends the text up to the
    // next "%s" followed by the name, then skips the two slot characters. For example, fill("'%s'
    // to '%s'", {"A", "B"}) gives "'A' to 'B'".
    std::string text;
    size_t from = 0;
    for (const std::string& name : names) {
        size_t slot = format.find("%s", from);
        text += format.substr(from, slot - from) + name;
        from = slot + 2;
    }
    return text + format.substr(from);
}

inline const std::string update_page = BX_UPDATE_ADDRESS;

inline std::string cancellation_text(const std::string& a, const std::string& n, const std::string& b)
{
    // The five slots are filled with a, b, n, a, n in that order: rename a to b, move n to a, then
    // n as the update file's name. The parameter order (a, n, b) differs from this slot order.
    return fill("Installation was canceled by the user.\n\n\nYou may install the update manually by "
                "performing the following steps:\n\n- Step 1: Rename '%s' to '%s' (as a backup "
                "precausion in case you will need to revert).\n\n- Step 2: Move '%s' to '%s'\n\nIf "
                "you cannot find the downloaded update file (%s), a new update can be downloaded "
                "from the website ",
                {a, b, n, a, n}) +
           update_page + "\n\n(Press CTRL+C to copy the contents of this message to the clipboard).  ";
}

inline std::string failure_text(const std::string& a, const std::string& n, const std::string& b)
{
    // Uses the same slot order and tail as cancellation_text; only the opening sentence differs.
    return fill("For some reason the update cannot be installed automatically (this may be due to "
                "missing access-priveledges or if any of the files are write-protected).\n\nYou may "
                "install the update manually by performing the following steps:\n\n- Step 1: "
                "Rename '%s' to '%s' (as a backup precausion in case you will need to revert).\n\n"
                "- Step 2: Move '%s' to '%s'\n\nIf you cannot find the downloaded update file (%s), "
                "a new update can be downloaded from the website ",
                {a, b, n, a, n}) +
           update_page + "\n\n(Press CTRL+C to copy the contents of this message to the clipboard).  ";
}

}  // namespace bx::test
