// special_functions.cpp: the probability that a variable of each standard
// distribution falls into an interval, the chi-square tail, and the
// functions under them: the error function with its complement and scaled
// complement, and the regularized incomplete beta and gamma ratios.
//
// erf, erfc and the two ratios come from Boost.Math, which computes them to
// double precision; the scaled complement exp(x^2) erfc(x), which Boost.Math
// lacks, is Cody's rational Chebyshev approximation (CALERF). Every interval
// probability that is a difference of two values close to each other is
// formed from the pair (value, complement) whose difference stays out of the
// tails, and clamped at 0.
#include "expressions/expressions.h"

// Nothing in Boost.Math may throw inside the engine: the default policy of
// every call, including the ones Boost.Math makes internally, ignores errors
// (the ratio functions below ask for the reporting hooks explicitly). With
// no throwing path, no exception type of Boost is emitted into the library.
#define BOOST_MATH_DOMAIN_ERROR_POLICY ignore_error
#define BOOST_MATH_POLE_ERROR_POLICY ignore_error
#define BOOST_MATH_OVERFLOW_ERROR_POLICY ignore_error
#define BOOST_MATH_EVALUATION_ERROR_POLICY ignore_error
#define BOOST_MATH_ROUNDING_ERROR_POLICY ignore_error
#define BOOST_MATH_INDETERMINATE_RESULT_ERROR_POLICY ignore_error
#include <boost/math/policies/error_handling.hpp>

#include <cfloat>
#include <cmath>
#include <limits>

// The ratio functions ask Boost.Math to report a computation that fails
// through these hooks instead of throwing: the thread's error code becomes
// computation_failed and the value NaN, which the ratio functions test.
namespace boost::math::policies {

template <class T>
T user_domain_error(const char*, const char*, const T&)
{
    _bx_error_code = bx_error_computation_failed;
    return std::numeric_limits<T>::quiet_NaN();
}

template <class T>
T user_pole_error(const char*, const char*, const T&)
{
    _bx_error_code = bx_error_computation_failed;
    return std::numeric_limits<T>::quiet_NaN();
}

template <class T>
T user_evaluation_error(const char*, const char*, const T&)
{
    _bx_error_code = bx_error_computation_failed;
    return std::numeric_limits<T>::quiet_NaN();
}

}  // namespace boost::math::policies

// Boost.Math's root finders include <iostream> for their tracing, which is
// compiled out; with libstdc++ before GCC 13 the header gives every
// translation unit that includes it a static constructor that builds the
// standard streams (and the classic locale) in every process that loads the
// engine, C programs included: ten page faults of a small C program's
// start. The header's guard, _GLIBCXX_IOSTREAM in every libstdc++ from
// GCC 7 (the first to give its release in _GLIBCXX_RELEASE) to 12, keeps it
// out of Boost's headers here; the engine does not use the streams.
// libstdc++ from GCC 13 on builds the streams once in its own library, and
// libc++ always did: their <iostream> is left alone.
#if defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13 && !defined(_GLIBCXX_IOSTREAM)
#  define _GLIBCXX_IOSTREAM 1
#  define BX_SKIPPED_IOSTREAM
#endif
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>
#ifdef BX_SKIPPED_IOSTREAM
#  undef _GLIBCXX_IOSTREAM
#  undef BX_SKIPPED_IOSTREAM
#endif

// The headers of a Boost release carry its version; Boost.Math's standalone
// headers (BOOST_MATH_STANDALONE, defined by the user or by Boost.Math
// itself where Boost's other libraries are missing) carry none, and the
// <boost/version.hpp> that a search would find beside them may be another
// release's.
#if !defined(BOOST_MATH_STANDALONE)
#  include <boost/version.hpp>
#  if BOOST_VERSION < 108500
#    define BX_BOOST_MATH_INITIALIZERS
#  endif
#endif

#if defined(BX_BOOST_MATH_INITIALIZERS)
#include <type_traits>

// Boost.Math before 1.85 gives each function that it instantiates an
// "initializer": a static object whose constructor calls the function on a
// few arguments before main, so that the constants of a number type built
// at run time (a multiprecision type) exist before threads could race to
// build them. For the built-in floating types the constants are
// constant-initialized, and the calls build nothing; they would only be a
// static constructor that runs erf, lgamma, expm1 and the incomplete gamma
// in long double in every process that loads the engine, faulting in their
// code whether or not the process asks for them. For those types the
// initializers do nothing here; the functions compute the same values.
// Boost.Math 1.85 dropped the initializers, and with them these internal
// names: there is nothing to silence then. Standalone headers, whose
// version is unknown, keep whatever initializers they have, which change
// only the start-up work.
namespace boost::math::detail {

template <class T, class Policy, class Tag>
    requires std::is_floating_point_v<T>
struct erf_initializer<T, Policy, Tag> {
    static void force_instantiate() noexcept {}
};

template <class T, class Policy, class Tag>
    requires std::is_floating_point_v<T>
struct expm1_initializer<T, Policy, Tag> {
    static void force_instantiate() noexcept {}
};

template <class T, class Policy, class Tag>
    requires std::is_floating_point_v<T>
struct log1p_initializer<T, Policy, Tag> {
    static void force_instantiate() noexcept {}
};

template <class T, class Policy>
    requires std::is_floating_point_v<T>
struct igamma_initializer<T, Policy> {
    static void force_instantiate() noexcept {}
};

template <class T, class Policy>
    requires std::is_floating_point_v<T>
struct lgamma_initializer<T, Policy> {
    static void force_instantiate() noexcept {}
};

}  // namespace boost::math::detail

namespace boost::math::lanczos {

template <class Lanczos, class T>
    requires std::is_floating_point_v<T>
struct lanczos_initializer<Lanczos, T> {
    static void force_instantiate() noexcept {}
};

}  // namespace boost::math::lanczos
#endif

namespace {

namespace policies = boost::math::policies;

// erf and erfc of a number (NaN gives NaN) never fail: nothing is reported.
using erf_policy = policies::policy<policies::domain_error<policies::ignore_error>,
                                    policies::pole_error<policies::ignore_error>,
                                    policies::overflow_error<policies::ignore_error>,
                                    policies::evaluation_error<policies::ignore_error>,
                                    policies::rounding_error<policies::ignore_error>>;

// The ratios report failures through the hooks above. An overflow cannot
// reach a result in [0, 1]; it is left to the range test of the result.
using ratio_policy = policies::policy<policies::domain_error<policies::user_error>,
                                      policies::pole_error<policies::user_error>,
                                      policies::evaluation_error<policies::user_error>,
                                      policies::overflow_error<policies::ignore_error>,
                                      policies::rounding_error<policies::ignore_error>,
                                      policies::indeterminate_result_error<policies::ignore_error>>;

// The largest |x| for which erf is taken directly; beyond it the complement
// is the accurate one (Cody's first region).
constexpr double erf_threshold = 0.46875;

double erf_value(double x) noexcept
{
    return boost::math::erf(x, erf_policy());
}

double erfc_value(double x) noexcept
{
    return boost::math::erfc(x, erf_policy());
}

double at_least_zero(double value) noexcept
{
    return value > 0 ? value : 0.0;  // NaN becomes 0 as well
}

bool in_unit_interval(double value) noexcept
{
    return value >= 0 && value <= 1;
}

// Cody's rational approximations (Math. Comp. 23, 1969) in the form of his
// CALERF, with the published IEEE double constants.
constexpr double cody_a[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                              3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double cody_b[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                              2.84423683343917062e03};
constexpr double cody_c[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                              2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                              2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double cody_d[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                              1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                              3.43936767414372164e03, 1.23033935480374942e03};
constexpr double cody_p[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                              1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double cody_q[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                              6.05183413124413191e-2, 2.33520497626869185e-3};
constexpr double cody_one_over_sqrt_pi = 5.6418958354775628695e-1;
constexpr double cody_x_small = 1.11e-16;  // below it x^2 is taken as 0
constexpr double cody_x_huge = 6.71e7;     // exp(x^2) erfc(x) = 1 / (x sqrt(pi)) to working precision
constexpr double cody_x_max = 2.53e307;    // the scaled form underflows from here on
constexpr double cody_x_negative = -26.628;  // the scaled form overflows below it
constexpr double cody_x_infinity = 1.79e308;

// exp(x^2) erfc(x).
double scaled_erfc(double x) noexcept
{
    const double y = std::fabs(x);
    double result;
    if (y <= erf_threshold) {
        const double ysq = y > cody_x_small ? y * y : 0.0;
        double numerator = cody_a[4] * ysq, denominator = ysq;
        for (int i = 0; i < 3; ++i) {
            numerator = (numerator + cody_a[i]) * ysq;
            denominator = (denominator + cody_b[i]) * ysq;
        }
        result = 1.0 - x * (numerator + cody_a[3]) / (denominator + cody_b[3]);
        return std::exp(ysq) * result;
    }
    if (y <= 4.0) {
        double numerator = cody_c[8] * y, denominator = y;
        for (int i = 0; i < 7; ++i) {
            numerator = (numerator + cody_c[i]) * y;
            denominator = (denominator + cody_d[i]) * y;
        }
        result = (numerator + cody_c[7]) / (denominator + cody_d[7]);
    } else if (y >= cody_x_huge) {
        result = y >= cody_x_max ? 0.0 : cody_one_over_sqrt_pi / y;
    } else {
        const double ysq = 1.0 / (y * y);
        double numerator = cody_p[5] * ysq, denominator = ysq;
        for (int i = 0; i < 4; ++i) {
            numerator = (numerator + cody_p[i]) * ysq;
            denominator = (denominator + cody_q[i]) * ysq;
        }
        result = ysq * (numerator + cody_p[4]) / (denominator + cody_q[4]);
        result = (cody_one_over_sqrt_pi - result) / y;
    }
    if (x >= 0) return result;
    // exp(x^2) erfc(x) = 2 exp(x^2) - exp(x^2) erfc(-x); x^2 is split into a
    // part exact in 4 fractional bits and the rest, so that exp does not
    // magnify the rounding of x^2.
    if (x < cody_x_negative) return cody_x_infinity;
    const double whole = std::trunc(x * 16.0) / 16.0;
    const double rest = (x - whole) * (x + whole);
    const double factor = std::exp(whole * whole) * std::exp(rest);
    return (factor + factor) - result;
}

// The upper tail T(k) = P(K >= k) of a counting distribution and its
// complement; failed is set when the ratio behind it failed.
struct tail {
    double value;
    double complement;
    bool failed;
};

// P(lo <= K < hi) from the tails at both ends, choosing the difference that
// does not cancel; -1 when a tail failed.
double counting_interval(const tail& low, const tail& high) noexcept
{
    if (low.failed || high.failed) return -1.0;
    const double result =
        low.complement >= high.value ? low.value - high.value : high.complement - low.complement;
    return at_least_zero(result);
}

// The tail of the binomial distribution: P(K >= k) = I_p(k, n - k + 1).
tail binomial_tail(double k, double n, double p, double q, bool beyond) noexcept
{
    if (k <= 0) return {1.0, 0.0, false};
    if (beyond) return {0.0, 1.0, false};
    tail t{};
    t.failed = _bx_beta_ratio(k, n - k + 1, p, q, &t.value, &t.complement) != 0;
    return t;
}

// The tail of the number of failures before the r-th success:
// P(K >= k) = I_q(k, r).
tail negative_binomial_tail(double k, double r, double p, double q, bool beyond) noexcept
{
    if (k <= 0) return {1.0, 0.0, false};
    if (beyond) return {0.0, 1.0, false};
    tail t{};
    t.failed = _bx_beta_ratio(k, r, q, p, &t.value, &t.complement) != 0;
    return t;
}

// The tail of the Poisson distribution: P(K >= k) = P(k, mean), the lower
// regularized gamma ratio.
tail poisson_tail(double k, double mean, bool beyond) noexcept
{
    if (k <= 0) return {1.0, 0.0, false};
    if (beyond) return {0.0, 1.0, false};
    tail t{};
    t.failed = _bx_gamma_ratio(k, mean, &t.value, &t.complement) != 0;
    return t;
}

}  // namespace

double _bx_calerf(double x, bx_erf_kind_t kind) noexcept
{
    switch (kind) {
    case bx_erf_kind_erf: return erf_value(x);
    case bx_erf_kind_erfc: return erfc_value(x);
    case bx_erf_kind_scaled_erfc: return scaled_erfc(x);
    }
    return scaled_erfc(x);  // a kind outside the enumeration, as before: the scaled function
}

double _bx_Gauss_cdf(double a, double b, double mean, double variance) noexcept
{
    if (!(a < b)) return 0.0;
    const double s = std::sqrt(2 * variance);
    double f = (a - mean) / s, g = (b - mean) / s;
    if (std::fabs(f) > std::fabs(g)) {
        // The mirror interval has the same probability.
        const double t = f;
        f = -g;
        g = -t;
    }
    double result;
    if (f >= erf_threshold)
        result = (erfc_value(f) - erfc_value(g)) / 2;
    else if (g <= erf_threshold)
        result = (erf_value(g) - erf_value(f)) / 2;
    else if (f < -erf_threshold)
        result = (2 - erfc_value(g) - erfc_value(-f)) / 2;
    else
        result = (erfc_value(f) - erfc_value(g)) / 2;
    return at_least_zero(result);
}

double _bx_LogNormal_cdf(double a, double b, double mean, double variance) noexcept
{
    if (!(a < b) || !(b > 0)) return 0.0;
    // Open ends stay open: 0 and the infinite mark DBL_MAX map to the
    // infinite marks of the normal distribution of the logarithm.
    const double log_a = a > 0 ? std::log(a) : -DBL_MAX;
    const double log_b = b < DBL_MAX ? std::log(b) : DBL_MAX;
    return _bx_Gauss_cdf(log_a, log_b, mean, variance);
}

double _bx_Weibull_cdf(double a, double b, double shape, double scale) noexcept
{
    if (a < 0) a = 0;
    if (b < 0) b = 0;
    auto survival = [&](double x) {
        return shape == 1 ? std::exp(-x / scale) : std::exp(-std::pow(x / scale, shape));
    };
    if (b >= DBL_MAX) return survival(a);
    return at_least_zero(survival(a) - survival(b));
}

double _bx_Exponential_cdf(double a, double b, double scale) noexcept
{
    return _bx_Weibull_cdf(a, b, 1, scale);
}

double _bx_Uniform_cdf(double a, double b, double low, double high) noexcept
{
    const double lo = a > low ? a : low, hi = b < high ? b : high;
    if (!(lo < hi)) return 0.0;
    return (hi - lo) / (high - low);
}

double _bx_Triangular_cdf(double a, double b, double low, double mode, double high) noexcept
{
    const double lo = a > low ? a : low, hi = b < high ? b : high;
    if (!(lo < hi)) return 0.0;
    const double left = (mode - low) * (high - low), right = (high - mode) * (high - low);
    if (hi <= mode) return (hi - lo) * (lo + hi - 2 * low) / left;
    if (lo >= mode) return (hi - lo) * (2 * high - lo - hi) / right;
    return (mode - lo) * (mode + lo - 2 * low) / left + (hi - mode) * (2 * high - mode - hi) / right;
}

double _bx_Beta_cdf(double a, double b, double alpha, double beta, double low, double high) noexcept
{
    _bx_error_code = bx_error_none;
    const double lo = a > low ? a : low, hi = b < high ? b : high;
    if (!(lo < hi)) return 0.0;
    const double x1 = (lo - low) / (high - low), x2 = (hi - low) / (high - low);
    double w1, c1, w2, c2;
    if (_bx_beta_ratio(alpha, beta, x1, 1 - x1, &w1, &c1)) return -1.0;
    if (_bx_beta_ratio(alpha, beta, x2, 1 - x2, &w2, &c2)) return -1.0;
    return at_least_zero(c2 >= w1 ? w2 - w1 : c1 - c2);
}

double _bx_Gamma_cdf(double a, double b, double shape, double scale) noexcept
{
    const double lo = a > 0 ? a : 0.0;
    if (!(lo < b)) return 0.0;
    double p1, q1;
    if (_bx_gamma_ratio(shape, lo / scale, &p1, &q1)) return -1.0;
    if (b >= DBL_MAX) return at_least_zero(q1);
    double p2, q2;
    if (_bx_gamma_ratio(shape, b / scale, &p2, &q2)) return -1.0;
    return at_least_zero(q2 >= p1 ? p2 - p1 : q1 - q2);
}

double _bx_Binomial_cdf(double a, double b, double n, double p, double q) noexcept
{
    _bx_error_code = bx_error_none;
    const double lo = std::ceil(a), hi = std::ceil(b);
    if (!(hi > 0) || !(hi > lo) || lo > n) return 0.0;
    return counting_interval(binomial_tail(lo, n, p, q, /*beyond=*/false),
                             binomial_tail(hi, n, p, q, /*beyond=*/hi > n));
}

double _bx_NegativeBinomial_cdf(double a, double b, double r, double p, double q) noexcept
{
    _bx_error_code = bx_error_none;
    const double lo = std::ceil(a), hi = std::ceil(b);
    if (!(hi > 0) || !(hi > lo)) return 0.0;
    return counting_interval(negative_binomial_tail(lo, r, p, q, /*beyond=*/false),
                             negative_binomial_tail(hi, r, p, q, /*beyond=*/hi >= DBL_MAX));
}

double _bx_Poisson_cdf(double a, double b, double mean) noexcept
{
    _bx_error_code = bx_error_none;
    const double lo = std::ceil(a), hi = std::ceil(b);
    if (!(hi > 0) || !(hi > lo)) return 0.0;
    if (mean == 0) return lo <= 0 ? 1.0 : 0.0;  // all mass at 0
    return counting_interval(poisson_tail(lo, mean, /*beyond=*/false),
                             poisson_tail(hi, mean, /*beyond=*/hi >= DBL_MAX));
}

double _bx_chi_square_c(double x, size_t degrees) noexcept
{
    return _bx_Gamma_cdf(x, DBL_MAX, static_cast<double>(degrees) / 2, 2);
}

int _bx_beta_ratio(double a, double b, double x, double y, double* w, double* w1) noexcept
{
    if (!(a >= 0) || !(b >= 0) ||                          // shapes must not be negative
        !in_unit_interval(x) || !in_unit_interval(y) ||     // x and y = 1 - x lie in [0, 1]
        !(std::fabs((x + y - 0.5) - 0.5) <= 3 * DBL_EPSILON) ||
        (a == 0 && b == 0) || (x == 0 && a == 0) || (y == 0 && b == 0))  // no limit exists
        return _bx_set_error(bx_error_usage);
    _bx_error_code = bx_error_none;
    if (x == 0 || b == 0) {
        *w = 0;
        *w1 = 1;
        return 0;
    }
    if (y == 0 || a == 0) {
        *w = 1;
        *w1 = 0;
        return 0;
    }
    // The smaller of x and y is the one known to full relative precision:
    // above 1/2, I_x(a, b) = 1 - I_y(b, a) is taken from y.
    if (x <= 0.5) {
        *w = boost::math::ibeta(a, b, x, ratio_policy());
        *w1 = boost::math::ibetac(a, b, x, ratio_policy());
    } else {
        *w = boost::math::ibetac(b, a, y, ratio_policy());
        *w1 = boost::math::ibeta(b, a, y, ratio_policy());
    }
    if (_bx_error_code || !in_unit_interval(*w) || !in_unit_interval(*w1))
        return _bx_set_error(bx_error_computation_failed);
    return 0;
}

bx_error_t _bx_gamma_ratio(double a, double x, double* p, double* q) noexcept
{
    if (!(a >= 0) || !(x >= 0) || (a == 0 && x == 0)) return _bx_set_error(bx_error_usage);
    _bx_error_code = bx_error_none;
    if (a * x == 0) {
        *p = x <= a ? 0.0 : 1.0;
        *q = 1 - *p;
        return bx_error_none;
    }
    if (std::isinf(a) || std::isinf(x)) {
        if (std::isinf(a) && std::isinf(x)) return _bx_set_error(bx_error_computation_failed);
        *p = std::isinf(x) ? 1.0 : 0.0;
        *q = 1 - *p;
        return bx_error_none;
    }
    *p = boost::math::gamma_p(a, x, ratio_policy());
    *q = boost::math::gamma_q(a, x, ratio_policy());
    if (_bx_error_code || !in_unit_interval(*p) || !in_unit_interval(*q))
        return _bx_set_error(bx_error_computation_failed);
    return bx_error_none;
}
