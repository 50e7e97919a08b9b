// tests/random/reach_test.cpp: the functions of the C interface that the
// random call-sequence test never calls. The exported functions are the
// declarations of bxapi.h outside the Java build's own section (this test is
// not built for Java); the called ones are the bx_ names the random test's
// sources use outside comments. Every function must be called: the test
// fails with the list of those that are not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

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
    std::string never_called;
    for (const std::string& function : exported)
        if (!used.count(function)) never_called += "  " + function + "\n";
    EXPECT_EQ(never_called, "") << "exported functions that the random call-sequence test never calls";
}

}  // namespace
