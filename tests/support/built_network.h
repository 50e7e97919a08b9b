// built_network.h: a network of the brute-force oracle built in a domain
// that the test deletes, and the checks of beliefs and normalization
// constants against the oracle.
#ifndef BX_TESTS_SUPPORT_BUILT_NETWORK_H
#define BX_TESTS_SUPPORT_BUILT_NETWORK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "support/brute_force.h"
#include "support/tolerances.h"

namespace bx::test {

struct built_network {
    bf_network net;
    bx_domain_t domain = nullptr;
    std::vector<bx_node_t> nodes;
    built_network() = default;
    built_network(const built_network&) = delete;
    built_network& operator=(const built_network&) = delete;
    ~built_network()
    {
        if (domain) bx_domain_delete(domain);
    }
};

inline void build(built_network& b, const bf_network& net)
{
    b.net = net;
    b.domain = bf_build_domain(net, b.nodes);
    ASSERT_NE(nullptr, b.domain);
}

inline void expect_beliefs(const built_network& b, const std::vector<std::vector<double>>& expected, const char* what)
{
    for (size_t i = 0; i < b.nodes.size(); ++i)
        for (size_t s = 0; s < expected[i].size(); ++s)
            EXPECT_NEAR(expected[i][s], double(bx_node_get_belief(b.nodes[i], s)), kBeliefTolerance)
                << what << ": node " << i << " state " << s;
}

// Beliefs after a max propagation, compared up to a scale per node: divided
// by the node's largest belief they equal the max-marginals.
inline void expect_max_beliefs(const built_network& b, const std::vector<std::vector<double>>& expected,
                               const char* what)
{
    for (size_t i = 0; i < b.nodes.size(); ++i) {
        double largest = 0.0;
        for (size_t s = 0; s < expected[i].size(); ++s)
            largest = std::max(largest, double(bx_node_get_belief(b.nodes[i], s)));
        ASSERT_GT(largest, 0.0) << what << ": node " << i;
        for (size_t s = 0; s < expected[i].size(); ++s)
            EXPECT_NEAR(expected[i][s], double(bx_node_get_belief(b.nodes[i], s)) / largest, kBeliefTolerance)
                << what << ": node " << i << " state " << s;
    }
}

inline void expect_constant(double expected, double actual, const char* what)
{
    EXPECT_NEAR(1.0, actual / expected, 10 * kBeliefTolerance) << what << ": " << actual << " vs " << expected;
}

}  // namespace bx::test

#endif  // BX_TESTS_SUPPORT_BUILT_NETWORK_H
