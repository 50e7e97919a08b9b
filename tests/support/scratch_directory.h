// scratch_directory.h: a directory of a test's own under the temporary
// directory, removed with everything in it at the end, and the names it
// holds, to see what a writer made or left behind; a file's contents
// written and its status read with the test's checks.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace bx::test {

class scratch_directory {
public:
    scratch_directory() : scratch_directory(temporary_directory()) {}
    // One under the given directory.
    explicit scratch_directory(const std::string& base)
    {
        std::string name = base + "/bx_scratch_XXXXXX";
        if (!mkdtemp(name.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = name;
    }
    ~scratch_directory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

    // Every name below the directory (those in subdirectories as
    // "sub/name"), sorted and separated by blanks; links are not followed.
    std::string listing() const
    {
        std::set<std::string> names;
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
            names.insert(it->path().lexically_relative(path_).string());
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
        return text;
    }

private:
    static std::string temporary_directory()
    {
        const char* base = std::getenv("TMPDIR");
        return base && *base ? base : "/tmp";
    }

    std::string path_;
};

// Writes the contents into a file of that name, made or replaced.
inline void write_file(const std::string& path, const std::string& contents)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file) << path;
    ASSERT_EQ(contents.size(), std::fwrite(contents.data(), 1, contents.size(), file));
    ASSERT_EQ(0, std::fclose(file));
}

// What is at the name, the name itself where it is a symbolic link.
inline struct stat status_of(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(0, lstat(path.c_str(), &status)) << path;
    return status;
}

}  // namespace bx::test
