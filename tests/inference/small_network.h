// small_network.h: a two-node network built by calls and compiled, with
// probabilities simple enough to work out beliefs and constants by hand.
#ifndef BX_TESTS_INFERENCE_SMALL_NETWORK_H
#define BX_TESTS_INFERENCE_SMALL_NETWORK_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <type_traits>

#include "inference/inference.h"
#include "support/tolerances.h"

namespace bx::test {

// Absolute tolerance of beliefs and constants worked out by hand.
inline constexpr double small_tolerance = kHandTolerance;

inline bx_node_t new_named_node(bx_domain_t domain, bx_node_category_t category, const char* name,
                                size_t states)
{
    bool utility = category == bx_node_category_utility;
    bx_node_t node = bx_domain_new_node(domain, category, utility ? bx_node_kind_none : bx_node_kind_discrete);
    EXPECT_EQ(0, bx_node_set_name(node, name));
    if (!utility) {
        EXPECT_EQ(0, bx_node_set_number_of_states(node, states));
    }
    return node;
}

inline void set_node_table(bx_node_t node, std::initializer_list<double> entries)
{
    bx_table_t table = bx_node_get_table(node);
    ASSERT_NE(nullptr, table);
    ASSERT_EQ(entries.size(), bx_table_get_size(table));
    bx_number_t* data = bx_table_get_data(table);
    for (double entry : entries) *data++ = bx_number_t(entry);
}

// A -> B with P(A) = (0.2, 0.8), P(B | A = low) = (0.9, 0.1) and
// P(B | A = high) = (0.3, 0.7); so P(B) = (0.42, 0.58). A's states are
// labelled "low" and "high", B's are not. Compiled in SetUp.
class SmallNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        a = new_named_node(domain, bx_node_category_chance, "A", 2);
        b = new_named_node(domain, bx_node_category_chance, "B", 2);
        ASSERT_EQ(0, bx_node_set_state_label(a, 0, "low"));
        ASSERT_EQ(0, bx_node_set_state_label(a, 1, "high"));
        ASSERT_EQ(0, bx_node_add_parent(b, a));
        set_node_table(a, {0.2, 0.8});
        set_node_table(b, {0.9, 0.1, 0.3, 0.7});
        ASSERT_EQ(0, bx_domain_compile(domain));
    }
    void TearDown() override { bx_domain_delete(domain); }

    bx_status_t propagate(bx_equilibrium_t equilibrium = bx_equilibrium_sum,
                          bx_evidence_mode_t mode = bx_evidence_mode_normal)
    {
        return bx_domain_propagate(domain, equilibrium, mode);
    }

    bx_domain_t domain = bx_new_domain();
    bx_node_t a = nullptr, b = nullptr;
};

}  // namespace bx::test

#endif  // BX_TESTS_INFERENCE_SMALL_NETWORK_H
