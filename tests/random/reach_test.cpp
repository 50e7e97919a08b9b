// tests/random/reach_test.cpp: the functions of the C interface that the
// random call-sequence test never calls. The exported functions are the
// declarations of bxapi.h outside the Java build's own section (this test is
// not built for Java); the called ones are the bx_ names the random test's
// sources use outside comments. Every function must be called, except those
// listed below as not yet reached; a listed function that the sources call
// fails the test too, so that the list only shrinks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The functions the random test does not call yet.
const std::set<std::string> not_yet_reached{
#include "random/not_yet_reached.inc"
};

std::string read_file(const fs::path& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text without its comments (string literals are kept: a bx_ name in a
// string is no call, but the sources hold none).
std::string strip_comments(const std::string& text)
{
    std::string result;
    for (size_t k = 0; k < text.size();) {
        if (text.compare(k, 2, "//") == 0) {
            k = text.find('\n', k);
            if (k == std::string::npos) break;
        } else if (text.compare(k, 2, "/*") == 0) {
            k = text.find("*/", k + 2);
            if (k == std::string::npos) break;
            k += 2;
        } else {
            result += text[k++];
        }
    }
    return result;
}

// The functions bxapi.h declares outside the Java build's conditional
// sections.
std::set<std::string> exported_functions(const fs::path& header)
{
    std::set<std::string> names;
    std::istringstream lines(strip_comments(read_file(header)));
    const std::regex declaration(R"(\bBX_API\b[^(]*\b(bx_[a-z0-9_]+)\s*\()");
    // The depth of conditional sections and the depth at which a Java-only
    // section began (0: outside one).
    int depth = 0, java_depth = 0;
    std::string line, pending;
    while (std::getline(lines, line)) {
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '#') {
            if (line.find("#if") != std::string::npos) {
                ++depth;
                const size_t last = line.find_last_not_of(" \t");
                if (!java_depth && line.substr(first, last + 1 - first) == "#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD")
                    java_depth = depth;
            } else if (line.find("#endif") != std::string::npos) {
                if (java_depth == depth) java_depth = 0;
                --depth;
            } else if (line.find("#else") != std::string::npos || line.find("#elif") != std::string::npos) {
                if (java_depth == depth) java_depth = 0;
            }
            continue;
        }
        if (java_depth) continue;
        // A declaration may break its line before the parenthesis.
        pending += line + " ";
        if (line.find(';') == std::string::npos && line.find('{') == std::string::npos) continue;
        for (std::sregex_iterator m(pending.begin(), pending.end(), declaration), end; m != end; ++m)
            names.insert((*m)[1]);
        pending.clear();
    }
    return names;
}

// The bx_ names the random test's sources use.
std::set<std::string> used_names(const fs::path& directory)
{
    std::set<std::string> names;
    const std::regex name(R"(\bbx_[a-z0-9_]+\b)");
    for (const auto& entry : fs::directory_iterator(directory)) {
        const fs::path file = entry.path();
        if (file.extension() != ".cpp" && file.extension() != ".h") continue;
        if (file.filename() == "reach_test.cpp") continue;
        const std::string text = strip_comments(read_file(file));
        for (std::sregex_iterator m(text.begin(), text.end(), name), end; m != end; ++m) names.insert((*m)[0]);
    }
    return names;
}

TEST(RandomCallsReach, EveryExportedFunctionIsCalled)
{
    const fs::path here = fs::path(__FILE__).parent_path();
    const fs::path header = here / ".." / ".." / "engine" / "include" / "bxapi.h";
    ASSERT_TRUE(fs::exists(header)) << header;
    const std::set<std::string> exported = exported_functions(header);
    ASSERT_GT(exported.size(), 300u) << "the header's declarations were not found";
    const std::set<std::string> used = used_names(here);
    std::string never_called, listed_but_called, listed_but_absent;
    for (const std::string& function : exported) {
        const bool called = used.count(function) > 0, listed = not_yet_reached.count(function) > 0;
        if (!called && !listed) never_called += "  " + function + "\n";
        if (called && listed) listed_but_called += "  " + function + "\n";
    }
    for (const std::string& function : not_yet_reached)
        if (!exported.count(function)) listed_but_absent += "  " + function + "\n";
    EXPECT_EQ(never_called, "") << "exported functions that the random call-sequence test never calls";
    EXPECT_EQ(listed_but_called, "") << "called functions still listed in not_yet_reached.inc";
    EXPECT_EQ(listed_but_absent, "") << "functions in not_yet_reached.inc that the header does not declare";
    if (!not_yet_reached.empty())
        std::printf("%zu of %zu exported functions are not yet reached by the random test\n", not_yet_reached.size(),
                    exported.size());
}

}  // namespace
