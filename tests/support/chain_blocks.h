// chain_blocks.h: random chain-graph blocks added to a domain built by
// calls, for the tests that copy, write or compile such networks.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bxapi.h"
#include "support/brute_force.h"
#include "support/test_domain.h"

namespace bx::test {

// Joins pairs of nodes that no directed path connects into chain-graph
// blocks, each with a potential of random positive entries.
inline void add_chain_blocks(bf_random& random, bx_domain_t domain, const std::vector<bx_node_t>& nodes,
                             size_t attempts = 8)
{
    for (size_t attempt = 0; attempt < attempts && nodes.size() > 1; ++attempt) {
        bx_node_t a = nodes[random.below(nodes.size())], b = nodes[random.below(nodes.size())];
        if (a == b || (a->chain_block && a->chain_block == b->chain_block)) continue;
        if (_bx_path_exists(a, b) || _bx_path_exists(b, a)) continue;
        bx_node_t heads[] = {a, b, nullptr};
        bx_table_t potential = _bx_create_table(domain, heads, bx_table_kind_probability, bx_table_role_node, 1);
        for (size_t i = 0; i < potential->size; ++i) potential->data[i] = bx_number_t(0.2 + random.uniform());
        ASSERT_EQ(0, _bx_domain_add_chain_potential(domain, potential, 2));
    }
}

// A forest of chain-graph blocks built by calls: unit i is P<i> -> A<i>,
// P<i> -> B<i>, the potential phi over (P<i>, A<i>, B<i>) making {A<i>, B<i>}
// a block (its own junction tree). Given p the pair's joint is
//   P(a, b | p) = T_A(a | p) T_B(b | p) phi(a, b) / Z(p).
struct chain_forest {
    static constexpr double prior[2] = {0.4, 0.6};
    static constexpr double ta[2][2] = {{0.7, 0.3}, {0.2, 0.8}};   // T_A(a | p), rows by p
    static constexpr double tb[2][2] = {{0.5, 0.5}, {0.9, 0.1}};   // T_B(b | p)
    static constexpr double phi[2][2] = {{3.0, 1.0}, {1.0, 2.0}};  // phi(a, b), for either p

    std::vector<bx_node_t> p, a, b;

    chain_forest(bx_domain_t domain, size_t units)
    {
        auto make = [&](const char* prefix, size_t i) {
            bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
            EXPECT_EQ(0, bx_node_set_number_of_states(node, 2));
            EXPECT_EQ(0, bx_node_set_name(node, (prefix + std::to_string(i)).c_str()));
            return node;
        };
        for (size_t i = 0; i < units; ++i) {
            p.push_back(make("P", i));
            a.push_back(make("A", i));
            b.push_back(make("B", i));
            EXPECT_EQ(0, bx_node_add_parent(a[i], p[i]));
            EXPECT_EQ(0, bx_node_add_parent(b[i], p[i]));
            bx_number_t* data = bx_table_get_data(bx_node_get_table(p[i]));
            data[0] = bx_number_t(prior[0]);
            data[1] = bx_number_t(prior[1]);
            for (int pv = 0; pv < 2; ++pv)
                for (int v = 0; v < 2; ++v) {
                    bx_node_get_table(a[i])->data[pv * 2 + v] = bx_number_t(ta[pv][v]);
                    bx_node_get_table(b[i])->data[pv * 2 + v] = bx_number_t(tb[pv][v]);
                }
            bx_node_t family[] = {p[i], a[i], b[i], nullptr};
            bx_table_t potential = _bx_create_table(domain, family, bx_table_kind_probability, bx_table_role_node, 1);
            for (size_t k = 0; k < potential->size; ++k) potential->data[k] = bx_number_t(phi[(k >> 1) & 1][k & 1]);
            EXPECT_EQ(0, _bx_domain_add_chain_potential(domain, potential, 2));
        }
    }

    // P(A = 1), and P(P = 0 | B = 1), by enumeration.
    static double a1()
    {
        double total = 0.0;
        for (int pv = 0; pv < 2; ++pv) total += prior[pv] * pair(pv, 1, -1) / pair(pv, -1, -1);
        return total;
    }
    static double p0_given_b1()
    {
        double joint[2];
        for (int pv = 0; pv < 2; ++pv) joint[pv] = prior[pv] * pair(pv, -1, 1) / pair(pv, -1, -1);
        return joint[0] / (joint[0] + joint[1]);
    }

private:
    // The sum of T_A T_B phi over the states of A and B (-1: every state).
    static double pair(int pv, int a_state, int b_state)
    {
        double sum = 0.0;
        for (int av = 0; av < 2; ++av)
            for (int bv = 0; bv < 2; ++bv)
                if ((a_state < 0 || av == a_state) && (b_state < 0 || bv == b_state))
                    sum += ta[pv][av] * tb[pv][bv] * phi[av][bv];
        return sum;
    }
};

}  // namespace bx::test
