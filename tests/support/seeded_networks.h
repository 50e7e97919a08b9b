// seeded_networks.h: n random networks from a seed, for the tests that check
// the engine against an oracle (brute-force enumeration, the Gaussian oracle,
// the influence-diagram oracle) on many networks.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "support/brute_force.h"
#include "support/gaussian_oracle.h"
#include "support/influence_diagram.h"

namespace bx::test {

// A random network of the kind the options are for: discrete, CG or an
// influence diagram.
inline bf_network random_network(bf_random& random, const bf_network_options& options)
{
    return bf_random_network(random, options);
}
inline cg_network random_network(bf_random& random, const cg_network_options& options)
{
    return cg_random_network(random, options);
}
inline id_network random_network(bf_random& random, const id_network_options& options)
{
    return id_random_network(random, options);
}

// Draws n random networks from one generator seeded once with seed and runs
// body(network, random, round) on each, rounds 0 to n - 1, under a trace of
// the round. The body draws what else it needs (evidence, cases) from the
// same generator, after the round's network, so that a seed always gives the
// same networks and draws. options are the networks' options, or a function
// of the round that gives them. A fatal failure ends the rounds, as an
// assertion in a loop of the test's own would.
template <class Options, class Body>
void for_random_networks(uint64_t seed, int n, const Options& options, Body&& body)
{
    bf_random random(seed);
    for (int round = 0; round < n; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto network = [&] {
            if constexpr (std::is_invocable_v<const Options&, int>)
                return random_network(random, options(round));
            else
                return random_network(random, options);
        }();
        body(network, random, round);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace bx::test
