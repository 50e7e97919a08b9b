// pair_forest.h: a forest of parent-child pairs, one junction tree each, for
// the tests that check that the work of each tree costs what the tree holds.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "bxapi.h"
#include "support/test_classes.h"
#include "support/test_domain.h"

namespace bx::test {

// Pairs A_i -> B_i, P(A) = (0.3, 0.7), P(B | A) = ((0.9, 0.1), (0.2, 0.8));
// so P(B = 0) = 0.41, P(A = 0 | B = 0) = 0.27 / 0.41, P(A = 0 | B = 1) =
// 0.03 / 0.59.
struct pair_forest : test_domain {
    std::vector<bx_node_t> a, b;

    explicit pair_forest(size_t pairs)
    {
        for (size_t i = 0; i < pairs; ++i) {
            a.push_back(discrete(2));
            b.push_back(discrete(2));
            EXPECT_EQ(0, bx_node_add_parent(b[i], a[i]));
            set_table(a[i], {0.3, 0.7});
            set_table(b[i], {0.9, 0.1, 0.2, 0.8});
        }
    }
};

}  // namespace bx::test
