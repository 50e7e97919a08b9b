// random_case.h: a random network of either oracle (brute force for
// discrete networks, the Gaussian oracle for CG networks) built in a
// compiled domain that deletes itself, with its evidence entered and
// propagated; and an owner for the tables that queries make for the caller.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/brute_force.h"
#include "support/gaussian_oracle.h"
#include "support/test_domain.h"

namespace bx::test {

struct table_deleter {
    void operator()(bx_table_t table) const { bx_table_delete(table); }
};
using table_ptr = std::unique_ptr<_bx_table_structure, table_deleter>;

template <class Network, class Evidence>
struct random_case {
    Network net;
    Evidence evidence;                  // entered and propagated
    std::vector<bx_node_t> nodes;       // in network order
    domain_ptr domain;
};
using discrete_case = random_case<bf_network, bf_evidence>;
using cg_case = random_case<cg_network, cg_evidence>;

inline bx_domain_t build_network(const bf_network& net, std::vector<bx_node_t>& nodes)
{
    return bf_build_domain(net, nodes);
}
inline bx_domain_t build_network(const cg_network& net, std::vector<bx_node_t>& nodes)
{
    return cg_build_domain(net, nodes);
}
inline bx_status_t enter_evidence(const bf_evidence& evidence, const std::vector<bx_node_t>& nodes)
{
    return bf_enter_evidence(evidence, nodes);
}
inline bx_status_t enter_evidence(const cg_evidence& evidence, const std::vector<bx_node_t>& nodes)
{
    return cg_enter_case(evidence, nodes);
}

// Builds the network in a new domain and compiles it; false, with a test
// failure, when either fails.
template <class Network, class Evidence>
bool compile_case(random_case<Network, Evidence>& c, const Network& net)
{
    c.net = net;
    c.domain.reset(build_network(net, c.nodes));
    if (!c.domain) {
        ADD_FAILURE() << "the network could not be built";
        return false;
    }
    if (bx_domain_compile(c.domain.get()) != 0) {
        ADD_FAILURE() << "compilation failed: " << bx_error_name(bx_error_code());
        return false;
    }
    return true;
}

// Enters the evidence and propagates it; false when the propagation fails
// (evidence of probability or density 0).
template <class Network, class Evidence>
bool propagate_case(random_case<Network, Evidence>& c, const Evidence& evidence,
                    bx_equilibrium_t equilibrium = bx_equilibrium_sum,
                    bx_evidence_mode_t mode = bx_evidence_mode_normal)
{
    c.evidence = evidence;
    EXPECT_EQ(0, enter_evidence(evidence, c.nodes));
    return bx_domain_propagate(c.domain.get(), equilibrium, mode) == 0;
}

}  // namespace bx::test
