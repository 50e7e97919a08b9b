// tests/support/tolerances.h: the tolerances of the suite, named by what they
// compare, each given for the single- and the double-precision build. A
// test that needs a bound of its own writes it with per_number_type, beside
// a comment that says why.
#ifndef BX_TESTS_SUPPORT_TOLERANCES_H
#define BX_TESTS_SUPPORT_TOLERANCES_H

#include "bxapi.h"

#include <type_traits>

namespace bx::test {

// True in the single-precision build.
inline constexpr bool kSinglePrecision = std::is_same_v<bx_number_t, float>;

// The bound of the build's number type: single in the single-precision
// build, double otherwise.
constexpr double per_number_type(double single, double double_) noexcept
{
    return kSinglePrecision ? single : double_;
}

// Beliefs and constants worked out by hand on small networks, and values of
// table generation (a few roundings away from the exact value).
inline constexpr double kHandTolerance = per_number_type(1e-6, 1e-12);
// Beliefs, marginals and conflict values after propagation on small
// networks, checked against brute-force enumeration.
inline constexpr double kPropagationTolerance = per_number_type(2e-5, 1e-9);
// Beliefs after propagation over CG or larger networks, or after a file round
// trip or a clone (tables rounded once more on the way).
inline constexpr double kBeliefTolerance = per_number_type(3e-4, 1e-9);
// Means and variances of CG propagation against the Gaussian oracle.
inline constexpr double kCgTolerance = per_number_type(1e-5, 1e-9);

}  // namespace bx::test

#endif  // BX_TESTS_SUPPORT_TOLERANCES_H
