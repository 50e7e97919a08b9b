// tests/inference/compile_test.cpp: compilation with and without a log
// file: the check of the conditional probability tables and the rollback of
// a failed compilation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "inference/inference.h"
#include "support/brute_force.h"

namespace {

// Returns everything written to the file so far: fflush pushes out buffered log writes, rewind
// moves to the start, and the loop reads 4096-byte blocks until fread returns 0.
std::string read_all(FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
    return text;
}

// A -> B, A -> C, binary, named; tables filled by the caller.
class Compile : public ::testing::Test {
protected:
    void SetUp() override
    {
        domain = bx_new_domain();
        const char* names[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            nodes[i] = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
            ASSERT_EQ(0, bx_node_set_number_of_states(nodes[i], 2));
            ASSERT_EQ(0, bx_node_set_name(nodes[i], names[i]));
        }
        ASSERT_EQ(0, bx_node_add_parent(nodes[1], nodes[0]));
        ASSERT_EQ(0, bx_node_add_parent(nodes[2], nodes[0]));
        set(0, {0.5, 0.5});
        set(1, {0.9, 0.1, 0.2, 0.8});
        set(2, {0.6, 0.4, 0.3, 0.7});
        // tmpfile opens a temporary file for update, and it is removed by the fclose in TearDown;
        // it is the log that read_all reads back.
        log = std::tmpfile();
    }
    void TearDown() override
    {
        bx_domain_delete(domain);
        std::fclose(log);
    }
    // Writes the values in order into the node's table with no size check, so the caller must pass
    // exactly one value per entry; in the 4-entry tables of B and C the child state varies
    // fastest, and the first two entries belong to A = #0.
    void set(int i, std::initializer_list<double> values)
    {
        bx_number_t* data = bx_table_get_data(bx_node_get_table(nodes[i]));
        for (double v : values) *data++ = bx_number_t(v);
    }

    bx_domain_t domain;
    bx_node_t nodes[3];
    FILE* log;
};

// Both bad tables show up in the log, so the check goes on past the first bad potential and
// returns the error only after every table has been checked.
TEST_F(Compile, ReportsEveryBadTableBeforeFailing)
{
    set(1, {0.0, 0.0, 0.2, 0.8});    // zero-sum column for A = 0
    set(2, {0.6, -0.4, 0.3, 0.7});   // a negative entry
    ASSERT_EQ(0, bx_domain_set_log_file(domain, log));
    EXPECT_EQ(bx_error_invalid_probability_potential, bx_domain_compile(domain));
    EXPECT_EQ(0, bx_domain_is_compiled(domain));
    // A failed compilation rolls back triangulation as well as compilation, leaving the domain as
    // it was before the call.
    EXPECT_EQ(0, bx_domain_is_triangulated(domain));  // this call's forest is gone again
    const std::string text = read_all(log);
    EXPECT_NE(std::string::npos, text.find("\n\nChecking conditional probability potentials:\n"));
    EXPECT_NE(std::string::npos, text.find("\nPotential for B has a zero-sum distribution for:\n    A = #0\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("\nPotential for C has a negative value (-0.4) for:\n    A = #0\n    C = #1\n"))
        << text;
}

// B's columns sum to 1.0 and 1.00005, and C's to 1.0 and 1.001; only C is warned about, so a
// difference of 5e-5 is tolerated while one of 1e-3 is reported, and compilation still succeeds.
TEST_F(Compile, WarnsAboutColumnsWithDifferentSums)
{
    set(1, {0.9, 0.1, 0.2, 0.80005});
    set(2, {0.6, 0.4, 0.3, 0.701});
    ASSERT_EQ(0, bx_domain_set_log_file(domain, log));
    ASSERT_EQ(0, bx_domain_compile(domain));
    const std::string text = read_all(log);
    EXPECT_EQ(std::string::npos, text.find("Conditional distributions for B"));
    EXPECT_NE(std::string::npos,
              text.find("\nWarning: Conditional distributions for C sum to different values:\n    min = 1\n    max = 1.001\n"))
        << text;
}

// Without a log file the bad table is still refused, and the failed attempt leaves nothing behind:
// after the fix the same domain compiles.
TEST_F(Compile, WithoutLogTheResetRefusesBadTables)
{
    set(2, {0.6, -0.4, 0.3, 0.7});
    EXPECT_EQ(bx_error_invalid_probability_potential, bx_domain_compile(domain));
    EXPECT_EQ(0, bx_domain_is_compiled(domain));
    set(2, {0.6, 0.4, 0.3, 0.7});
    ASSERT_EQ(0, bx_domain_compile(domain));
    // P(C = 0) = 0.5 * 0.6 + 0.5 * 0.3 = 0.45.
    EXPECT_NEAR(0.45, double(bx_node_get_belief(nodes[2], 0)), 1e-6);
}

TEST_F(Compile, RefusesDomainsWithoutChanceOrDecisionNodes)
{
    bx_domain_t empty = bx_new_domain();
    // A domain with no nodes at all is a usage error, not a compilation failure.
    EXPECT_EQ(bx_error_usage, bx_domain_compile(empty));
    bx_domain_delete(empty);
}

}  // namespace
