// random.cpp: each domain's pseudo-random generator: a floating-point
// lagged-Fibonacci sequence x(n) = (x(n-100) + x(n-37)) mod 1, delivered in
// blocks of 100 values out of every 1009, with normal deviates made by the
// ratio-of-uniforms method.
#include "inference/analysis/analysis.h"

#include <cmath>

namespace {

constexpr int long_lag = 100;
constexpr int short_lag = 37;
constexpr int quality = 1009;  // values generated per block of 100 delivered

// Gives the fractional part of a non-negative sum of two values in [0, 1), so the result stays in
// [0, 1); for example 0.7 + 0.6 = 1.3 gives 0.3.
double mod_one(double x) noexcept
{
    return x - static_cast<double>(static_cast<long long>(x));  // truncation toward zero
}

}  // namespace

// Replaces all 100 lagged values with the next 100 terms, in place. The first 37 read x[i + 63],
// which still hold the old generation; the other 63 read x[i - 37], which were already renewed.
// Changing this order changes the sequence.
void _bx_random_generate(_bx_domain_structure* domain) noexcept
{
    double* x = domain->random.lag;
    for (int i = 0; i < short_lag; ++i) x[i] = mod_one(x[i] + x[i + long_lag - short_lag]);
    for (int i = short_lag; i < long_lag; ++i) x[i] = mod_one(x[i] + x[i - short_lag]);
}

// Advances the cursor by n values, regenerating once per full 100 crossed. After seeding, cursor 0
// and n = 1990 give 19 generations and cursor 90. The delivery count is always reset to a full
// block.
void _bx_random_skip(_bx_domain_structure* domain, size_t n) noexcept
{
    size_t k = n + domain->random.cursor;
    while (k >= long_lag) {
        _bx_random_generate(domain);
        k -= long_lag;
    }
    domain->random.cursor = static_cast<unsigned>(k);
    domain->random.values_left = long_lag;
}

BX_HOT_TEXT
void _bx_random_seed(_bx_domain_structure* domain, int seed) noexcept
{
    constexpr int tt = 70;
    const double ulp = std::ldexp(1.0, -52);
    // Keeps the low 30 bits, so a negative seed also maps into this range.
    unsigned s = static_cast<unsigned>(seed) & 0x3fffffffu;
    double u[2 * long_lag - 1];
    double ss = 2 * ulp * (s + 2);
    for (int j = 0; j < long_lag; ++j) {
        u[j] = ss;
        ss += ss;
        if (ss >= 1.0) ss -= 1.0 - 2 * ulp;
    }
    u[1] += ulp;
    // Each round spreads u[j] into u[2j] and zeroes the odd slots. It then folds indices 100..198
    // back below 100 through both lags and shifts once more when the seed's low bit is set. The
    // loop runs until the seed's bits are used up, then tt - 1 further rounds.
    for (int t = tt - 1; t > 0;) {
        for (int j = long_lag - 1; j > 0; --j) {
            u[j + j] = u[j];
            u[j + j - 1] = 0.0;
        }
        for (int j = long_lag + long_lag - 2; j >= long_lag; --j) {
            u[j - (long_lag - short_lag)] = mod_one(u[j - (long_lag - short_lag)] + u[j]);
            u[j - long_lag] = mod_one(u[j - long_lag] + u[j]);
        }
        if (s & 1) {
            for (int j = long_lag; j > 0; --j) u[j] = u[j - 1];
            u[0] = u[long_lag];
            u[short_lag] = mod_one(u[short_lag] + u[long_lag]);
        }
        if (s)
            s >>= 1;
        else
            --t;
    }
    double* x = domain->random.lag;
    // Stores u rotated: u[0..36] go to x[63..99] and u[37..99] go to x[0..62].
    for (int j = 0; j < short_lag; ++j) x[j + long_lag - short_lag] = u[j];
    for (int j = short_lag; j < long_lag; ++j) x[j - short_lag] = u[j];
    domain->random.cursor = 0;
    // Warm-up of 1990 values, as ten generations of 199 values would do.
    _bx_random_skip(domain, 1990);
}

double _bx_get_uniform_deviate(_bx_domain_structure* domain) noexcept
{
    _bx_random_state& random = domain->random;
    // After each 100 delivered values, 909 are discarded, so only 100 of every 1009 reach callers.
    if (random.values_left == 0) {
        _bx_random_skip(domain, quality - long_lag);
    } else if (random.cursor == long_lag) {
        _bx_random_generate(domain);
        random.cursor = 0;
    }
    --random.values_left;
    return random.lag[random.cursor++];
}

double _bx_get_normal_deviate(_bx_domain_structure* domain, double mean, double variance) noexcept
{
    // A zero variance returns the mean without drawing any uniforms.
    if (variance == 0) return mean;
    double sd = std::sqrt(variance), x;
    for (;;) {
        double u;
        // Zero is rejected because u is a divisor and the argument of log below.
        do u = _bx_get_uniform_deviate(domain);
        while (!(u > 0));
        double v = _bx_get_uniform_deviate(domain);
        x = (v - 0.5) * 1.7155277699214135 / u;  // sqrt(8/e)
        // This is the acceptance test of the ratio-of-uniforms method; rejected pairs are drawn
        // again.
        if (x * x <= -4.0 * std::log(u)) break;
    }
    return mean + x * sd;
}

BX_API bx_status_t bx_domain_seed_random(bx_domain_t domain, int seed)
{
    BX_REQUIRE(domain, bx_mark_status);
    _bx_random_seed(domain, seed);
    return _bx_set_error(bx_error_none);
}

BX_API double bx_domain_get_uniform_deviate(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_number);
    // The result is a plain number, so success is signalled by clearing the error code.
    _bx_error_code = bx_error_none;
    return _bx_get_uniform_deviate(domain);
}

BX_API double bx_domain_get_normal_deviate(bx_domain_t domain, double mean, double variance)
{
    BX_REQUIRE(domain, bx_mark_number);
    BX_REQUIRE(variance >= 0, bx_mark_number);  // false for NaN too
    _bx_error_code = bx_error_none;
    return _bx_get_normal_deviate(domain, mean, variance);
}
