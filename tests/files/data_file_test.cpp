// tests/files/data_file_test.cpp: data files: cases read from every item
// form, separators and missing values, every message with its line and
// code (a failed read appending no case), the written text with and
// without the count column, the writer's argument checks, and an
// allocation-failure sweep of the reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <vector>

#include "support/case_files.h"
#include "support/refusal.h"
#include "support/tolerances.h"

namespace {

using bx::test::parse_message;

// The entry that stored_cases gives where a case holds no datum for a node; the expected rows
// below write it as m.
constexpr double missing = bx::test::missing_entry;

// Every case of the named nodes.
std::vector<std::vector<double>> cases_of(bx_domain_t domain, const std::vector<const char*>& names)
{
    // Each name is looked up in the fixture, and the rows come back from stored_cases in the order
    // of the names, each row starting with the case's count and then one entry per node.
    std::vector<bx_node_t> nodes;
    for (const char* name : names) nodes.push_back(bx_domain_get_node_by_name(domain, name));
    return bx::test::stored_cases(domain, nodes);
}

// The fixture's nodes in the column order of every expected row; F is left out, since the reader
// refuses it as a column (see the error cases).
const std::vector<const char*> all_nodes = {"L", "B", "N", "I", "Y"};

TEST(DataFile, ReadsEveryItemFormSeparatorAndMissingValue)
{
    // One file text with the rows and the messages, as line and text, that reading it must leave.
    struct read_case {
        const char* name;
        const char* text;
        std::vector<std::vector<double>> cases;  // count, L, B, N, I, Y
        std::vector<parse_message> messages;
    };
    // In the commas entry an empty item before or after a comma is a missing value: ", -2" leaves
    // L missing, a lone "," leaves both missing, and "low," leaves Y missing.
    const double m = missing;
    const std::vector<read_case> cases = {
        {"every form", "L B N I Y\n\nhigh true 2 10 0.5\n\"low\" false #2 -1e9 *\n#1 #0 3.0000000001 #0 ?\n",
         {{1, 2, 1, 1, 2, 0.5}, {1, 0, 0, 2, 0, m}, {1, 1, 0, 2, 0, m}},
         {}},
        {"commas", "L, Y\nmid, 1.5\n, -2\n,\nlow,\n", {{1, 1, m, m, m, 1.5}, {1, m, m, m, m, -2},
                                                      {1, m, m, m, m, m}, {1, 0, m, m, m, m}},
         {}},
        {"count column", "#, L, Y\n2, low, 1\n0.5, , 3\n0 * *\n",
         {{2, 0, m, m, m, 1}, {0.5, m, m, m, m, 3}, {0, m, m, m, m, m}},
         {}},
        {"count and nothing else, one node", "#, L\n1,\n", {{1, m, m, m, m, m}}, {}},
        {"comments and blank lines", "% data\nL % header\n\n  mid % one\n\n% end\n", {{1, 1, m, m, m, m}}, {}},
        {"no cases", "L Y\n", {}, {{2, "warning: file contains no cases"}}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each entry, so the rows compared hold only the cases of this text.
        auto domain = bx::test::case_fixture();
        const bx::test::file_read read = bx::test::parse_cases_text(domain.get(), c.text);
        EXPECT_EQ(0, read.code);
        EXPECT_EQ(c.messages, read.messages);
        EXPECT_EQ(c.cases, cases_of(domain.get(), all_nodes));
    }
}

TEST(DataFile, ReportsEveryErrorAndAppendsNoCase)
{
    // The text, the messages it must deliver in order with their line numbers, and the code both
    // returned and left in bx_error_code(); code 0 marks the texts that are accepted.
    struct error_case {
        const char* text;
        std::vector<parse_message> messages;
        bx_status_t code;
    };
    const std::vector<error_case> cases = {
        {"", {{1, "node name expected"}}, bx_error_parse},
        {"1\n", {{1, "node name expected"}}, bx_error_parse},
        {"X\n", {{1, "the domain has no node named `X'"}}, bx_error_parse},
        {"F\n", {{1, "node `F' is not a chance or a decision node"}}, bx_error_parse},
        {"L Y L\n", {{1, "node `L' listed twice"}}, bx_error_parse},
        {"#\nL\n", {{1, "line is incomplete"}}, bx_error_parse},
        {"#,\nL\n", {{1, "line is incomplete"}}, bx_error_parse},
        {"L,\nY\nmid\n", {{1, "line is incomplete"}}, bx_error_parse},
        {"# L\nmid\n", {{2, "case count expected"}}, bx_error_parse},
        {"# L\n-1 mid\n", {{2, "case counts must be nonnegative"}}, bx_error_parse},
        // An infinite count would make every learned table NaN; in the
        // single-precision build a count beyond the float range is one.
        {"# L\n+INF mid\n", {{2, "case counts must be finite"}}, bx_error_parse},
        {"# L\n2 mid\n1e309 low\n", {{3, "case counts must be finite"}}, bx_error_parse},
        {"# L\n1e39 mid\n", bx::test::kSinglePrecision ? std::vector<parse_message>{{2, "case counts must be finite"}}
                                                       : std::vector<parse_message>{},
         bx::test::kSinglePrecision ? bx_error_parse : 0},
        {"# L\n2\nmid\n", {{2, "line is incomplete"}}, bx_error_parse},
        // A case value no normal density holds, on which EM never settles.
        {"L Y\nmid +NAN\n", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        {"L Y\nmid 1\nlow +INF\n", {{3, "the value of `Y' must be finite"}}, bx_error_parse},
        {"Y\n-1e309\n", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        // What C's printf writes for a NaN or an infinity, which earlier
        // releases wrote into data files: the same message in every spelling.
        {"L Y\nmid 1\nlow nan\n", {{3, "the value of `Y' must be finite"}}, bx_error_parse},
        {"L Y\nmid NaN\n", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        {"L Y\nmid -nan\n", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        {"L Y\nmid inf\n", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        {"L Y\nmid -inf\n", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        {"L Y\nmid INF\n", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        {"L Y\nmid infinity\n", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        {"# Y L\n1 Infinity, mid\n", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        {"L Y\nmid 1E+999\n", {{2, "the value of `Y' must be finite"}}, bx_error_parse},
        {"L Y\nmid infinit\n", {{2, "state labels are only allowed for labeled nodes"}}, bx_error_parse},
        {"L Y\n\nmid\nlow 2\n", {{3, "the case has too few data items"}}, bx_error_parse},
        {"L Y\nmid 1\nhigh,\n\n", {}, 0},  // one trailing comma: the last item is missing, silently
        {"L B Y\nmid,\n", {{2, "the case has too few data items"}}, bx_error_parse},
        {"# L Y\n1,\n", {{2, "the case has too few data items"}}, bx_error_parse},
        {"L Y\nmid, 1.5,\n", {{2, "the case has extra stuff at the end"}}, bx_error_parse},
        {"L\nmid low\n", {{2, "the case has extra stuff at the end"}}, bx_error_parse},
        {"L\nmid", {{2, "unexpected end-of-file"}}, bx_error_parse},
        {"L Y\nmid,", {{2, "unexpected end-of-file"}}, bx_error_parse},
        {"L\n#\n1\n", {{3, "`#' must be followed by a valid state index"}}, bx_error_parse},
        {"L\n(1 0 0)\n", {{2, "illegal token"}}, bx_error_parse},
        {"L\nmid\n&\n", {{3, "unexpected character: `&'"}}, bx_error_parse},
        {"L Y\nmid \"a\"\nlow 1\n", {{2, "state labels are only allowed for labeled nodes"}}, bx_error_parse},
        {"L\nmid\nmedium\nlow\nhigh\n", {{3, "\"medium\" is not a (unique) state label of `L'"}}, bx_error_parse},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.text);
        auto domain = bx::test::case_fixture();
        bx_node_t l = bx_domain_get_node_by_name(domain.get(), "L");
        ASSERT_EQ(0, bx_domain_set_number_of_cases(domain.get(), 2));
        ASSERT_EQ(0, bx_node_set_case_state(l, 1, 2));
        ASSERT_EQ(0, bx_domain_set_case_count(domain.get(), 0, 4));
        const auto before = cases_of(domain.get(), all_nodes);
        const bx::test::file_read read = bx::test::parse_cases_text(domain.get(), c.text);
        EXPECT_EQ(c.code, read.code);
        // A failed read leaves its code in bx_error_code() as well; for the accepted texts it must
        // be 0 there too.
        EXPECT_EQ(c.code, bx_error_code());
        EXPECT_EQ(c.messages, read.messages);
        // Only failed reads are compared with the rows before, since the accepted texts append
        // cases.
        if (c.code) {
            EXPECT_EQ(before, cases_of(domain.get(), all_nodes));
        }
    }
}

TEST(DataFile, WritesCountsItemsAndMissingTexts)
{
    auto domain = bx::test::case_fixture();
    bx_domain_t d = domain.get();
    auto node = [&](const char* name) { return bx_domain_get_node_by_name(d, name); };
    ASSERT_EQ(0, bx_domain_set_number_of_cases(d, 3));
    ASSERT_EQ(0, bx_node_set_case_state(node("L"), 0, 1));
    ASSERT_EQ(0, bx_node_set_case_state(node("B"), 0, 1));
    ASSERT_EQ(0, bx_node_set_case_state(node("N"), 1, 2));
    ASSERT_EQ(0, bx_node_set_case_state(node("I"), 1, 0));
    ASSERT_EQ(0, bx_node_set_case_value(node("Y"), 2, 0.1));
    ASSERT_EQ(0, bx_domain_set_case_count(d, 1, 2));

    // Without the count column, case 1 with count 2 is written as two equal lines; L's label is
    // quoted, B is written as true, N's state 2 as its value 3, I's state 0 as "#0", and the
    // header is followed by a blank line.
    EXPECT_EQ("L B N I Y\n\n"
              "\"mid\" true * * *\n"
              "* * 3 #0 *\n"
              "* * 3 #0 *\n"
              "* * * * 0.1\n",
              bx::test::cases_text(d, {node("L"), node("B"), node("N"), node("I"), node("Y")}, nullptr, 0, " ", "*"));
    // A case list ends at size_t(-1) and its cases are written in the order listed: case 2, then
    // case 0, each line led by its count under the "#" column.
    const size_t some[] = {2, 0, size_t(-1)};
    EXPECT_EQ("#, Y, L\n\n"
              "1, 0.1, ?\n"
              "1, ?, \"mid\"\n",
              bx::test::cases_text(d, {node("Y"), node("L")}, some, 1, ", ", "?"));
    // With the column a count of 2.5 is written as it stands, while cases 0 and 2 show their count
    // of 1.
    ASSERT_EQ(0, bx_domain_set_case_count(d, 1, 2.5));
    EXPECT_EQ("#\tN\n\n1\t*\n2.5\t3\n1\t*\n", bx::test::cases_text(d, {node("N")}, nullptr, 1, "\t", "*"));
    const size_t first[] = {0, size_t(-1)};
    // An empty missing text is allowed; choosing only case 0 here leaves no item missing.
    EXPECT_EQ("L,B\n\n\"mid\",true\n", bx::test::cases_text(d, {node("L"), node("B")}, first, 0, ",", ""));
}

TEST(DataFile, SavingChecksEverythingBeforeTheFileIsMade)
{
    auto domain = bx::test::case_fixture();
    auto other = bx::test::case_fixture();
    bx_domain_t d = domain.get();
    bx_node_t l = bx_domain_get_node_by_name(d, "L"), f = bx_domain_get_node_by_name(d, "F");
    bx_node_t foreign = bx_domain_get_node_by_name(other.get(), "L");
    // Case 1 gets the count 2.5, which the checks below refuse without the count column.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(d, 2));
    ASSERT_EQ(0, bx_domain_set_case_count(d, 1, 2.5));
    // Node lists end at nullptr, so empty holds no node.
    bx_node_t list[] = {l, nullptr}, empty[] = {nullptr}, twice[] = {l, l, nullptr};
    bx_node_t with_function[] = {l, f, nullptr}, with_foreign[] = {l, foreign, nullptr};
    // Case lists end at size_t(-1); bad_case names case 2 in a domain with only two cases.
    const size_t bad_case[] = {0, 2, size_t(-1)}, first[] = {0, size_t(-1)}, second[] = {1, size_t(-1)};
    // The process id keeps parallel runs apart; the path must not exist after any refused call.
    std::string path = "/tmp/bx_test_never_made_";
    path += std::to_string(getpid());
    const char* p = path.c_str();
    struct usage_case {
        const char* name;
        bx_status_t status;
    };
    // Each save is called while the vector is built, and only its status is kept for the loop
    // below.
    const std::vector<usage_case> cases = {
        {"NULL domain", bx_domain_save_cases(nullptr, p, list, nullptr, 1, " ", "*")},
        {"NULL file name", bx_domain_save_cases(d, nullptr, list, nullptr, 1, " ", "*")},
        {"NULL nodes", bx_domain_save_cases(d, p, nullptr, nullptr, 1, " ", "*")},
        {"NULL separator", bx_domain_save_cases(d, p, list, nullptr, 1, nullptr, "*")},
        {"NULL missing text", bx_domain_save_cases(d, p, list, nullptr, 1, " ", nullptr)},
        {"no nodes", bx_domain_save_cases(d, p, empty, nullptr, 1, " ", "*")},
        {"a node twice", bx_domain_save_cases(d, p, twice, nullptr, 1, " ", "*")},
        {"a function node", bx_domain_save_cases(d, p, with_function, nullptr, 1, " ", "*")},
        {"a node of another domain", bx_domain_save_cases(d, p, with_foreign, nullptr, 1, " ", "*")},
        {"include_counts 2", bx_domain_save_cases(d, p, list, nullptr, 2, " ", "*")},
        {"case 2 of 2", bx_domain_save_cases(d, p, list, bad_case, 1, " ", "*")},
        {"count 2.5 without the column", bx_domain_save_cases(d, p, list, nullptr, 0, " ", "*")},
        {"count 2.5 among the chosen", bx_domain_save_cases(d, p, list, second, 0, " ", "*")},
    };
    for (const usage_case& c : cases) {
        EXPECT_EQ(bx_error_usage, c.status) << c.name;
        struct stat info;
        // stat failing shows that the refused call made no file, not even an empty one.
        EXPECT_NE(0, stat(p, &info)) << c.name << ": no file is made";
    }
    // A count of 2 is written as two lines, but 2.5 has no such form; choosing case 0 alone, with
    // count 1, writes without the column.
    EXPECT_EQ("L\n\n*\n", bx::test::cases_text(d, {l}, first, 0, " ", "*")) << "the chosen case has count 1";
    // A missing directory and /dev/full, whose writes fail for lack of space, both give
    // bx_error_io.
    EXPECT_EQ(bx_error_io, bx_domain_save_cases(d, "/nonexistent/data", list, nullptr, 1, " ", "*"));
    EXPECT_EQ(bx_error_io, bx_domain_save_cases(d, "/dev/full", list, nullptr, 1, " ", "*"));
}

TEST(DataFile, AFailedAllocationAppendsNoCase)
{
    // Three cases over all five columns: counts 1, 2.5 and 0, items in several forms, and a last
    // case whose every item is empty.
    const std::string text = "#, L, B, N, I, Y\n1, mid, true, 2, 10, 0.5\n2.5, #0, *, ?, -3, 1e-3\n0, , , , ,\n";
    auto domain = bx::test::case_fixture();
    // One existing case, so that after each failure the number of cases must still be 1.
    ASSERT_EQ(0, bx_domain_new_case(domain.get()));
    bx::test::temporary_file file(text);
    // n grows from 0 until the read succeeds, so each allocation the reader makes is failed in
    // turn; the loop ends at the first success, which appends the file's cases once.
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_parse_cases(domain.get(), file.path.c_str(), nullptr, nullptr);
        // The limit is lifted right after the call, so the checks and the next round allocate
        // freely.
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        ASSERT_EQ(1u, bx_domain_get_number_of_cases(domain.get())) << "after " << n << " allocations";
    }
    const double m = missing;
    EXPECT_EQ((std::vector<std::vector<double>>{{1, m, m, m, m, m},
                                                {1, 1, 1, 1, 2, 0.5},
                                                {2.5, 0, m, m, 0, 1e-3},
                                                {0, m, m, m, m, m}}),
              cases_of(domain.get(), all_nodes));
}

}  // namespace
