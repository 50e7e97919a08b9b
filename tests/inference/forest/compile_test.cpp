// tests/inference/forest/compile_test.cpp: compilation with and without a log
// file: the check of the conditional probability tables and the rollback of
// a failed compilation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "inference/inference.h"
#include "support/brute_force.h"
#include "support/refusal.h"

namespace {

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
        log = std::tmpfile();
    }
    void TearDown() override
    {
        bx_domain_delete(domain);
        std::fclose(log);
    }
    void set(int i, std::initializer_list<double> values)
    {
        bx_number_t* data = bx_table_get_data(bx_node_get_table(nodes[i]));
        for (double v : values) *data++ = bx_number_t(v);
    }

    bx_domain_t domain;
    bx_node_t nodes[3];
    FILE* log;
};

TEST_F(Compile, ReportsEveryBadTableBeforeFailing)
{
    set(1, {0.0, 0.0, 0.2, 0.8});    // zero-sum column for A = 0
    set(2, {0.6, -0.4, 0.3, 0.7});   // a negative entry
    ASSERT_EQ(0, bx_domain_set_log_file(domain, log));
    EXPECT_EQ(bx_error_invalid_probability_potential, bx_domain_compile(domain));
    EXPECT_EQ(0, bx_domain_is_compiled(domain));
    EXPECT_EQ(0, bx_domain_is_triangulated(domain));  // this call's forest is gone again
    const std::string text = read_all(log);
    EXPECT_NE(std::string::npos, text.find("\n\nChecking conditional probability potentials:\n"));
    EXPECT_NE(std::string::npos, text.find("\nPotential for B has a zero-sum distribution for:\n    A = #0\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("\nPotential for C has a negative value (-0.4) for:\n    A = #0\n    C = #1\n"))
        << text;
}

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

TEST_F(Compile, WithoutLogTheResetRefusesBadTables)
{
    set(2, {0.6, -0.4, 0.3, 0.7});
    EXPECT_EQ(bx_error_invalid_probability_potential, bx_domain_compile(domain));
    EXPECT_EQ(0, bx_domain_is_compiled(domain));
    set(2, {0.6, 0.4, 0.3, 0.7});
    ASSERT_EQ(0, bx_domain_compile(domain));
    EXPECT_NEAR(0.45, double(bx_node_get_belief(nodes[2], 0)), 1e-6);
}

TEST_F(Compile, RefusesDomainsWithoutChanceOrDecisionNodes)
{
    bx_domain_t empty = bx_new_domain();
    EXPECT_EQ(bx_error_usage, bx_domain_compile(empty));
    bx_domain_delete(empty);
}

}  // namespace

namespace {

TEST_F(Compile, FailureOfATriangulatedDomainKeepsItsForest)
{
    ASSERT_EQ(0, bx_domain_triangulate(domain, bx_triangulation_method_best_greedy));
    set(1, {0.0, 0.0, 0.2, 0.8});
    EXPECT_EQ(bx_error_invalid_probability_potential, bx_domain_compile(domain));
    EXPECT_EQ(0, bx_domain_is_compiled(domain));
    EXPECT_EQ(1, bx_domain_is_triangulated(domain));
    set(1, {0.9, 0.1, 0.2, 0.8});
    ASSERT_EQ(0, bx_domain_compile(domain));
    EXPECT_NEAR(0.55, double(bx_node_get_belief(nodes[1], 0)), 1e-6);
}

// A log whose flush fails (the device is full) fails the compilation after
// the first propagation: every table's data is given back, the domain stays
// triangulated but not compiled, the evidence stays entered, and the next
// compilation propagates it.
TEST_F(Compile, FailedLogFlushAfterPropagationRollsBack)
{
    FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    ASSERT_EQ(0, bx_domain_triangulate(domain, bx_triangulation_method_best_greedy));
    ASSERT_EQ(0, bx_node_select_state(nodes[2], 1));
    ASSERT_EQ(0, bx_domain_set_log_file(domain, full));
    stale_error_code();
    EXPECT_EQ(bx_error_io, bx_domain_compile(domain));
    EXPECT_EQ(bx_error_io, bx_error_code());
    EXPECT_EQ(0, bx_domain_is_compiled(domain));
    EXPECT_EQ(1, bx_domain_is_triangulated(domain));
    for (_bx_table_structure* table = domain->tables; table; table = table->next) {
        if (table->role != bx_table_role_node) {
            EXPECT_EQ(nullptr, table->data);
        }
    }
    EXPECT_EQ(1, bx_node_get_selected_state(nodes[2]));
    ASSERT_EQ(0, bx_domain_set_log_file(domain, nullptr));
    std::fclose(full);
    ASSERT_EQ(0, bx_domain_compile(domain));
    // P(A = 0 | C = 1) = 0.5 x 0.4 / (0.5 x 0.4 + 0.5 x 0.7).
    EXPECT_NEAR(0.2 / 0.55, double(bx_node_get_belief(nodes[0], 0)), 1e-6);
    EXPECT_EQ(0, bx_domain_evidence_to_propagate(domain));
}

// The first propagation refuses a decision whose finding is not an
// instantiation, as bx_domain_propagate does: the compilation fails with
// invalid_evidence and is undone; the evidence stays as entered.
TEST_F(Compile, DecisionEvidenceThatIsNoInstantiationFails)
{
    bx_node_t d = bx_domain_new_node(domain, bx_node_category_decision, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(d, 2));
    ASSERT_EQ(0, bx_node_add_parent(nodes[2], d));
    set(2, {0.6, 0.4, 0.3, 0.7, 0.6, 0.4, 0.3, 0.7});
    ASSERT_EQ(0, bx_node_enter_finding(d, 0, bx_number_t(0.5)));
    stale_error_code();
    EXPECT_EQ(bx_error_invalid_evidence, bx_domain_compile(domain));
    EXPECT_EQ(bx_error_invalid_evidence, bx_error_code());
    EXPECT_EQ(0, bx_domain_is_compiled(domain));
    EXPECT_EQ(0, bx_domain_is_triangulated(domain));
    EXPECT_EQ(bx_number_t(0.5), bx_node_get_entered_finding(d, 0));

    // An instantiation is valid evidence.
    ASSERT_EQ(0, bx_node_select_state(d, 1));
    ASSERT_EQ(0, bx_domain_compile(domain));
    EXPECT_NEAR(0.55, double(bx_node_get_belief(nodes[1], 0)), 1e-6);
}

// Every allocation of a compilation fails in turn: each failure reports
// no_memory and leaves the domain uncompiled and without a forest; the
// compilation that finally succeeds gives the right beliefs.
TEST_F(Compile, AllocationFailuresRollBack)
{
    ASSERT_EQ(0, bx_node_select_state(nodes[2], 1));
    int failures = 0;
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_compile(domain);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ++failures;
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        ASSERT_EQ(0, bx_domain_is_compiled(domain));
        ASSERT_EQ(0, bx_domain_is_triangulated(domain));
        ASSERT_EQ(1, bx_node_get_selected_state(nodes[2]));  // evidence survives
    }
    EXPECT_GT(failures, 10);
    // The first propagation took the finding in: P(A = 0 | C = 1) = 0.2 / (0.2 + 0.35).
    EXPECT_NEAR(0.2 / 0.55, double(bx_node_get_belief(nodes[0], 0)), 1e-6);
    EXPECT_EQ(0, bx_domain_evidence_to_propagate(domain));
}

// The same for propagation: a failed allocation reports no_memory and
// resets the trees; the next propagation gives the right beliefs.
TEST_F(Compile, PropagationAllocationFailuresRecover)
{
    ASSERT_EQ(0, bx_domain_compile(domain));
    ASSERT_EQ(0, bx_node_enter_finding(nodes[1], 0, bx_number_t(0.5)));
    ASSERT_EQ(0, bx_node_select_state(nodes[2], 1));
    int failures = 0;
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ++failures;
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        ASSERT_EQ(1, bx_domain_evidence_to_propagate(domain));
    }
    EXPECT_GT(failures, 0);
    // A = 0: 0.5 x (0.9 x 0.5 + 0.1) x 0.4; A = 1: 0.5 x (0.2 x 0.5 + 0.8) x 0.7.
    const double a0 = 0.5 * 0.55 * 0.4, a1 = 0.5 * 0.9 * 0.7;
    EXPECT_NEAR(a0 / (a0 + a1), double(bx_node_get_belief(nodes[0], 0)), 1e-5);
    EXPECT_NEAR(a0 + a1, bx_domain_get_normalization_constant(domain), 1e-5);
}

// With worker threads even the multiplication of a finding into its clique
// allocates. A failure after an instantiation was left to the zeroing walk
// (its node marked) must not leave that mark behind: the propagation is
// reset, and every node mark of the domain is 0 again.
TEST_F(Compile, FailedPropagationLeavesNoNodeMarked)
{
    ASSERT_EQ(0, bx_domain_set_concurrency_level(domain, 2));
    ASSERT_EQ(0, bx_domain_set_grain_size(domain, 1));
    ASSERT_EQ(0, bx_domain_compile(domain));
    // The tree lists C first: its selection is marked before the findings
    // of B and A are multiplied in.
    ASSERT_EQ(nodes[2], domain->junction_trees->nodes[0]);
    ASSERT_EQ(0, bx_node_select_state(nodes[2], 1));
    ASSERT_EQ(0, bx_node_enter_finding(nodes[1], 0, bx_number_t(0.5)));
    ASSERT_EQ(0, bx_node_enter_finding(nodes[0], 0, bx_number_t(0.5)));
    int failures = 0;
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal);
        bx::detail::fail_allocation_after(-1);
        for (bx_node_t node : nodes) ASSERT_EQ(0, node->mark) << "after " << n << " allocations";
        if (status == 0) break;
        ++failures;
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
    }
    EXPECT_GT(failures, 0);
    // A = 0: 0.5 x 0.5 x (0.9 x 0.5 + 0.1) x 0.4 = 0.055; A = 1: 0.5 x (0.2 x 0.5 + 0.8) x 0.7 = 0.315.
    EXPECT_NEAR(0.37, bx_domain_get_normalization_constant(domain), 1e-5);
    // B = 0: 0.5 x 0.5 x 0.9 x 0.5 x 0.4 + 0.5 x 0.2 x 0.5 x 0.7 = 0.08.
    EXPECT_NEAR(0.08 / 0.37, double(bx_node_get_belief(nodes[1], 0)), 1e-5);
}

TEST_F(Compile, TreeAndCliquePropagation)
{
    ASSERT_EQ(0, bx_domain_compile(domain));
    ASSERT_EQ(0, bx_node_select_state(nodes[1], 1));
    bx_junction_tree_t tree = bx_domain_get_first_junction_tree(domain);
    ASSERT_NE(nullptr, tree);
    // The last clique of the list (not the tree's root) becomes this propagation's root.
    bx_clique_t clique = bx_domain_get_first_clique(domain);
    while (bx_clique_get_next(clique)) clique = bx_clique_get_next(clique);
    ASSERT_EQ(0, bx_clique_propagate(clique, bx_equilibrium_sum, bx_evidence_mode_normal));
    // P(A = 0 | B = 1) = 0.05 / (0.05 + 0.4).
    EXPECT_NEAR(0.05 / 0.45, double(bx_node_get_belief(nodes[0], 0)), 1e-6);
    ASSERT_EQ(0, bx_jt_propagate(tree, bx_equilibrium_max, bx_evidence_mode_normal));
    EXPECT_EQ(1, bx_jt_equilibrium_is(tree, bx_equilibrium_max));
    EXPECT_EQ(0, bx_jt_propagate(tree, bx_equilibrium_max, bx_evidence_mode_normal));  // nothing new
}

}  // namespace
