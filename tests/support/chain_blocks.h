// chain_blocks.h: random chain-graph blocks added to a domain built by
// calls, for the tests that copy, write or compile such networks.
#pragma once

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

}  // namespace bx::test
