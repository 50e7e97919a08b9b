// tests/learning/case_data_test.cpp: the cases of a domain: the capacity
// rules of growing and shrinking, counts, states and values with missing
// entries, argument checks and codes, the cached log-likelihood, entering a
// case as evidence, and the roll-back of a failed growth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "inference/propagation/propagation.h"
#include "learning/learning.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::test::test_domain;

// Everything the public getters report about the domain's cases: per case
// its count and, per node, its state or value or -1 / NaN when missing.
struct case_snapshot {
    // Number of cases read from bx_domain_get_number_of_cases.
    size_t count = 0;
    // Flattened per case: first the case count, then one entry per node in the given order, with
    // -1000 for a missing entry.
    std::vector<double> entries;
    bool operator==(const case_snapshot&) const = default;
};

// Reads only through public getters, so comparing a snapshot taken before a refused or failed call
// with one taken after shows the call changed nothing a caller can see.
case_snapshot snapshot(bx_domain_t domain, const std::vector<bx_node_t>& nodes)
{
    case_snapshot s;
    s.count = bx_domain_get_number_of_cases(domain);
    for (size_t c = 0; c < s.count; ++c) {
        s.entries.push_back(bx_domain_get_case_count(domain, c));
        for (bx_node_t node : nodes) {
            // Checked first because the getters answer -1 with bx_error_no_value for a missing
            // entry, which would be indistinguishable from a stored value.
            if (!bx_node_case_is_set(node, c))
                s.entries.push_back(-1000);
            else if (bx_node_get_kind(node) == bx_node_kind_discrete)
                s.entries.push_back(double(bx_node_get_case_state(node, c)));
            else
                s.entries.push_back(bx_node_get_case_value(node, c));
        }
    }
    return s;
}

TEST(CaseData, CapacityGrowsByAnEighthPlus32AndBigStepsTakeTheirSize)
{
    test_domain net;
    bx_node_t a = net.discrete(3);
    EXPECT_EQ(0u, bx_domain_get_number_of_cases(net.domain));
    EXPECT_EQ(0u, bx_domain_new_case(net.domain));
    // The first case grows the capacity from 0 to 0 + 0/8 + 32 = 32.
    EXPECT_EQ(32u, net.domain->case_capacity);
    ASSERT_EQ(0, bx_node_set_case_state(a, 0, 2));
    // Taken after case 0 exists, so the 31 further appends must all fit into the 32 slots already
    // allocated.
    const unsigned long before = bx::detail::allocation_count();
    for (size_t i = 1; i < 32; ++i) EXPECT_EQ(i, bx_domain_new_case(net.domain));
    EXPECT_EQ(before, bx::detail::allocation_count()) << "cases within the capacity cost no allocation";
    // The 33rd case exceeds 32 slots, so the capacity becomes 32 + 32/8 + 32 = 68.
    EXPECT_EQ(32u, bx_domain_new_case(net.domain));
    EXPECT_EQ(68u, net.domain->case_capacity);
    EXPECT_EQ(2, bx_node_get_case_state(a, 0));
    // Growth keeps case 0's state and leaves every appended case, including case 32, missing.
    for (size_t c = 1; c < 33; ++c) EXPECT_EQ(0, bx_node_case_is_set(a, c)) << c;

    test_domain other;
    // From zero the rule gives 0 + 0/8 + 32 = 32, below the 100 asked for, so the capacity is the
    // requested number itself.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(other.domain, 100));
    EXPECT_EQ(100u, other.domain->case_capacity) << "a step of 100 is not below the increment 32";
}

TEST(CaseData, SmallReductionsKeepTheCapacityAndClearTheDroppedSlots)
{
    test_domain net;
    bx_node_t a = net.discrete(2), y = net.continuous();
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 1000));
    // 1000 cases fit exactly; one more grows to 1000 + 1000/8 + 32 = 1157.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 1001));
    ASSERT_EQ(1157u, net.domain->case_capacity);
    ASSERT_EQ(0, bx_node_set_case_state(a, 1000, 1));
    ASSERT_EQ(0, bx_node_set_case_value(y, 1000, 2.5));
    // Case 1000 gets a state, a value and a count so that the dropped-slot clearing can be seen
    // when it comes back.
    ASSERT_EQ(0, bx_domain_set_case_count(net.domain, 1000, 3));
    ASSERT_EQ(0, bx_node_set_case_state(a, 99, 1));

    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 1000));  // 157 < 1157/4 + 64
    // Only 157 slots would be freed, too few to reallocate.
    EXPECT_EQ(1157u, net.domain->case_capacity);
    // Growing back within the capacity reuses slot 1000, which must read as a fresh case: missing
    // state, missing value and count 1.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 1001));
    EXPECT_EQ(0, bx_node_case_is_set(a, 1000));
    EXPECT_EQ(0, bx_node_case_is_set(y, 1000));
    EXPECT_EQ(1, bx_domain_get_case_count(net.domain, 1000));

    // Here 1057 slots would be unused, well above 1157/4 + 64 = 353, so the arrays shrink to
    // exactly 100.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 100));
    EXPECT_EQ(100u, net.domain->case_capacity);
    EXPECT_EQ(1, bx_node_get_case_state(a, 99)) << "the kept cases keep their values";

    // Zero cases frees every case array of the nodes and the domain.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 0));
    EXPECT_EQ(0u, net.domain->case_capacity);
    EXPECT_EQ(nullptr, a->discrete.case_states);
    EXPECT_EQ(nullptr, y->continuous.case_values);
    EXPECT_EQ(nullptr, net.domain->case_counts);
    stale_error_code();
    // With no cases, index 0 is out of range, so the code is usage, not no_value.
    EXPECT_EQ(-1, bx_node_get_case_state(a, 0));
    EXPECT_EQ(bx_error_usage, bx_error_code()) << "every index is out of range";
}

TEST(CaseData, CountsStatesAndValuesWithTheirChecks)
{
    test_domain net;
    bx_node_t a = net.discrete(3), y = net.continuous();
    // A function node takes no case data: unset and is_set refuse it in the table below.
    bx_node_t u = net.node(bx_node_category_function, bx_node_kind_discrete);
    ASSERT_NE(nullptr, u);
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 2));

    // 1.0 is the default count, so storing it allocates nothing.
    EXPECT_EQ(0, bx_domain_set_case_count(net.domain, 1, 1.0));
    EXPECT_EQ(nullptr, net.domain->case_counts) << "a count of 1.0 needs no array";
    // Any other count, even 0, allocates the count array; untouched cases then read 1.
    EXPECT_EQ(0, bx_domain_set_case_count(net.domain, 1, 0.0));
    ASSERT_NE(nullptr, net.domain->case_counts);
    EXPECT_EQ(0, bx_domain_get_case_count(net.domain, 1));
    EXPECT_EQ(1, bx_domain_get_case_count(net.domain, 0));

    EXPECT_EQ(0, bx_node_set_case_value(y, 0, -7.25));
    EXPECT_EQ(-7.25, bx_node_get_case_value(y, 0));
    EXPECT_EQ(0, bx_node_set_case_state(a, 1, 2));
    EXPECT_EQ(2, bx_node_get_case_state(a, 1));
    stale_error_code();
    // Case 0 of a was never set: the getter gives -1 with no_value, unlike the usage code of a bad
    // argument.
    EXPECT_EQ(-1, bx_node_get_case_state(a, 0));
    EXPECT_EQ(bx_error_no_value, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_node_get_case_value(y, 1));
    EXPECT_EQ(bx_error_no_value, bx_error_code());
    EXPECT_EQ(0, bx_node_unset_case(y, 0));
    EXPECT_EQ(0, bx_node_case_is_set(y, 0));
    EXPECT_EQ(0, bx_node_unset_case(a, 0)) << "a node without arrays";

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // call returns double so that results of every getter and setter type compare against mark,
    // the value each refusal must return.
    struct usage_case {
        const char* name;
        std::function<double()> call;
        double mark;
    };
    const std::vector<usage_case> usage_cases = {
        {"set_number_of_cases(NULL)", [&] { return bx_domain_set_number_of_cases(nullptr, 1); }, bx_error_usage},
        {"new_case(NULL)", [&] { return double(bx_domain_new_case(nullptr)); }, double(size_t(-1))},
        {"get_number_of_cases(NULL)", [&] { return double(bx_domain_get_number_of_cases(nullptr)); },
         double(size_t(-1))},
        {"negative count", [&] { return bx_domain_set_case_count(net.domain, 0, -1); }, bx_error_usage},
        {"NaN count", [&] { return bx_domain_set_case_count(net.domain, 0, bx_number_t(nan)); }, bx_error_usage},
        // An infinite count makes every learned table NaN.
        {"infinite count",
         [&] { return bx_domain_set_case_count(net.domain, 0, std::numeric_limits<bx_number_t>::infinity()); },
         bx_error_usage},
        {"count of case 2", [&] { return bx_domain_set_case_count(net.domain, 2, 1); }, bx_error_usage},
        {"get count of case 2", [&] { return bx_domain_get_case_count(net.domain, 2); }, -1},
        {"state = number of states", [&] { return bx_node_set_case_state(a, 0, 3); }, bx_error_usage},
        {"state of case 2", [&] { return bx_node_set_case_state(a, 2, 0); }, bx_error_usage},
        {"state of a continuous node", [&] { return bx_node_set_case_state(y, 0, 0); }, bx_error_usage},
        {"value of a discrete node", [&] { return bx_node_set_case_value(a, 0, 1); }, bx_error_usage},
        // A value no normal density holds: EM would never settle on it.
        {"NaN value", [&] { return bx_node_set_case_value(y, 1, nan); }, bx_error_usage},
        {"infinite value", [&] { return bx_node_set_case_value(y, 1, HUGE_VAL); }, bx_error_usage},
        {"negative infinite value", [&] { return bx_node_set_case_value(y, 1, -HUGE_VAL); }, bx_error_usage},
        {"state of NULL", [&] { return bx_node_set_case_state(nullptr, 0, 0); }, bx_error_usage},
        {"unset on a function node", [&] { return bx_node_unset_case(u, 0); }, bx_error_usage},
        {"is_set on a function node", [&] { return bx_node_case_is_set(u, 0); }, -1},
        {"get state of a continuous node", [&] { return double(bx_node_get_case_state(y, 0)); }, -1},
        {"get value of a discrete node", [&] { return bx_node_get_case_value(a, 0); }, -1},
        {"enter case 2", [&] { return bx_domain_enter_case(net.domain, 2); }, bx_error_usage},
        {"enter case of NULL", [&] { return bx_domain_enter_case(nullptr, 0); }, bx_error_usage},
    };
    // Every refused call must leave all counts, states and values as they were.
    const case_snapshot before = snapshot(net.domain, {a, y});
    for (const usage_case& c : usage_cases) {
        SCOPED_TRACE(c.name);
        stale_error_code();
        EXPECT_EQ(c.mark, c.call());
        // Every entry must set the usage code, including the getters that return -1 or size_t(-1).
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    EXPECT_EQ(before, snapshot(net.domain, {a, y}));
}

TEST(CaseData, StatesAbove32767AreTooLarge)
{
    test_domain net;
    // With 32769 states, 32768 is a valid state of the node, yet it is refused with its own code,
    // not usage.
    bx_node_t big = net.discrete(32769);
    ASSERT_EQ(0, bx_domain_new_case(net.domain));
    EXPECT_EQ(0, bx_node_set_case_state(big, 0, 32767));
    EXPECT_EQ(bx_error_case_state_too_large, bx_node_set_case_state(big, 0, 32768));
    // The refused store leaves the earlier state 32767 in place.
    EXPECT_EQ(32767, bx_node_get_case_state(big, 0));
}

TEST(CaseData, FewerStatesHideStoredStatesUntilTheyGrowBack)
{
    test_domain net;
    bx_node_t a = net.discrete(4);
    ASSERT_EQ(0, bx_domain_new_case(net.domain));
    ASSERT_EQ(0, bx_node_set_case_state(a, 0, 3));
    // With 2 states the stored 3 is out of range, so the case reads as missing while the stored
    // state is kept.
    ASSERT_EQ(0, bx_node_set_number_of_states(a, 2));
    EXPECT_EQ(0, bx_node_case_is_set(a, 0));
    ASSERT_EQ(0, bx_node_set_number_of_states(a, 4));
    EXPECT_EQ(3, bx_node_get_case_state(a, 0));
}

TEST(CaseData, ChangesOfValuesCountsAndRemovalsDropTheLogLikelihood)
{
    test_domain net;
    bx_node_t a = net.discrete(2), y = net.continuous();
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 3));
    // y has no arrays until its value is set.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"unset without arrays", [&] { (void)bx_node_unset_case(y, 2); }},
        {"state", [&] { (void)bx_node_set_case_state(a, 0, 1); }},
        {"value", [&] { (void)bx_node_set_case_value(y, 0, 1.0); }},
        {"count", [&] { (void)bx_domain_set_case_count(net.domain, 1, 2); }},
        {"fewer cases", [&] { (void)bx_domain_set_number_of_cases(net.domain, 2); }},
    };
    for (const auto& [name, step] : steps) {
        // The flag is forced to 1 before each step; each step, even an unset on a node with no
        // arrays, must clear it.
        net.domain->log_likelihood_valid = 1;
        step();
        EXPECT_EQ(0, net.domain->log_likelihood_valid) << name;
    }
    net.domain->log_likelihood_valid = 1;
    // Appending one case and growing to 40 add only missing entries, so the flag stays 1.
    ASSERT_EQ(2u, bx_domain_new_case(net.domain));
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 40));
    EXPECT_EQ(1, net.domain->log_likelihood_valid) << "new cases are all missing";
}

// a -> b -> y: a binary, b ternary, y continuous.
TEST(CaseData, EnteringACaseMakesTheEvidenceExactlyTheCase)
{
    test_domain net;
    bx_node_t a = net.discrete(2), b = net.discrete(3), y = net.continuous();
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_node_add_parent(y, b));
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 2));
    ASSERT_EQ(0, bx_node_set_case_state(b, 0, 2));
    ASSERT_EQ(0, bx_node_set_case_value(y, 0, 1.5));
    ASSERT_EQ(0, bx_node_set_case_state(a, 1, 1));

    // Uncompiled: b has no findings vector until the case needs it.
    ASSERT_EQ(0, bx_node_select_state(a, 0));
    // a had state 0 selected; case 0 has no entry for a, so entering the case retracts that
    // finding rather than keeping it.
    ASSERT_EQ(0, bx_domain_enter_case(net.domain, 0));
    EXPECT_EQ(0, bx_node_evidence_is_entered(a)) << "a is missing in case 0: its finding is retracted";
    EXPECT_EQ(2, bx_node_get_selected_state(b));
    EXPECT_EQ(1.5, bx_node_get_entered_value(y));

    // Entering case 1 replaces the evidence of case 0: b and y are missing in case 1 and are
    // retracted.
    ASSERT_EQ(0, bx_domain_enter_case(net.domain, 1));
    EXPECT_EQ(1, bx_node_get_selected_state(a));
    EXPECT_EQ(0, bx_node_evidence_is_entered(b));
    EXPECT_EQ(0, bx_node_evidence_is_entered(y));

    // Compiled: the evidence propagates like entered evidence.
    ASSERT_EQ(0, bx_domain_compile(net.domain));
    ASSERT_EQ(0, bx_domain_enter_case(net.domain, 0));
    // In a compiled domain the entered case counts as evidence still to propagate.
    EXPECT_EQ(1, bx_domain_evidence_to_propagate(net.domain));
    ASSERT_EQ(0, bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    // After propagation b is certain in state 2 and y's mean is its entered value 1.5.
    EXPECT_EQ(1, bx_node_get_belief(b, 2));
    EXPECT_EQ(1.5, bx_node_get_mean(y));
}

// A number of cases whose arrays could never be allocated is refused when
// it is set, not left for the first value stored; a case that cannot be
// appended fails with a code, never the mark with code 0.
TEST(CaseData, NumbersOfCasesBeyondWhatCanBeAllocatedAreRefused)
{
    test_domain net;
    bx_node_t a = net.discrete(2), y = net.continuous();
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 3));
    ASSERT_EQ(0, bx_node_set_case_state(a, 2, 1));
    ASSERT_EQ(0, bx_node_set_case_value(y, 0, 1.5));
    const case_snapshot before = snapshot(net.domain, {a, y});
    // Capacity and snapshot are compared after each refusal to show nothing was reallocated or
    // cleared.
    const size_t capacity = net.domain->case_capacity;
    // The largest that fits: the case values of a continuous node take 8
    // bytes per case, and no block exceeds PTRDIFF_MAX bytes.
    const size_t largest = size_t(PTRDIFF_MAX) / sizeof(double);
    // Each of these numbers is above largest and must be refused up front with no_memory.
    for (size_t n : {SIZE_MAX, SIZE_MAX / 2, largest + 1}) {
        SCOPED_TRACE(n);
        stale_error_code();
        EXPECT_EQ(bx_error_no_memory, bx_domain_set_number_of_cases(net.domain, n));
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        EXPECT_EQ(capacity, net.domain->case_capacity);
        EXPECT_EQ(before, snapshot(net.domain, {a, y}));
    }

    // A domain without arrays takes the largest number at once (nothing is
    // allocated); appending one more case fails with no_memory.
    test_domain empty;
    // The domain has no nodes and no counts, so no array needs this size and the number is
    // accepted.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(empty.domain, largest));
    stale_error_code();
    // One more would pass largest, so the append fails with size_t(-1) and no_memory and the
    // number stays.
    EXPECT_EQ(size_t(-1), bx_domain_new_case(empty.domain));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_EQ(largest, bx_domain_get_number_of_cases(empty.domain));
    // One below the limit, the append lands on index largest - 1 and leaves the error code 0.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(empty.domain, largest - 1));
    EXPECT_EQ(largest - 1, bx_domain_new_case(empty.domain)) << "the last case that fits";
    EXPECT_EQ(0, bx_error_code());
}

TEST(CaseData, AFailedGrowthLeavesEveryCaseAsItWas)
{
    test_domain net;
    bx_node_t a = net.discrete(3), y = net.continuous(), z = net.continuous();
    ASSERT_EQ(0, bx_domain_set_number_of_cases(net.domain, 40));
    ASSERT_EQ(0, bx_node_set_case_state(a, 39, 2));
    ASSERT_EQ(0, bx_node_set_case_value(y, 3, 0.5));
    ASSERT_EQ(0, bx_node_set_case_value(z, 0, 4.0));
    ASSERT_EQ(0, bx_domain_set_case_count(net.domain, 7, 2.5));
    const case_snapshot before = snapshot(net.domain, {a, y, z});
    const size_t capacity = net.domain->case_capacity;
    // Each pass lets n allocations succeed and fails the next, walking every allocation point of
    // the growth until one pass completes with none failing.
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        // 40 cases were set from zero, giving capacity 40 (0 + 32 is below 40), so 41 forces a
        // growth to 40 + 5 + 32 = 77.
        const bx_status_t status = bx_domain_set_number_of_cases(net.domain, 41);
        // Failure injection is switched off before the checks so that only the growth itself is
        // affected.
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        ASSERT_EQ(capacity, net.domain->case_capacity);
        ASSERT_EQ(before, snapshot(net.domain, {a, y, z})) << "after " << n << " allocations";
    }
    // The first pass without a failure leaves 41 cases, the new one missing.
    EXPECT_EQ(41u, bx_domain_get_number_of_cases(net.domain));
    EXPECT_EQ(0, bx_node_case_is_set(a, 40));

    // A value's arrays come in pairs: a failed second one frees the first.
    bx_node_t w = net.continuous();
    // The first allocation succeeds and the second fails, so the first must be freed again.
    bx::detail::fail_allocation_after(1);
    EXPECT_EQ(bx_error_no_memory, bx_node_set_case_value(w, 0, 1.0));
    bx::detail::fail_allocation_after(-1);
    EXPECT_EQ(nullptr, w->continuous.case_values);
    EXPECT_EQ(nullptr, w->continuous.case_set);
}

}  // namespace
