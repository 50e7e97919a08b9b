// tests/inference/analysis/random_test.cpp: each domain's random generator against
// an independent transcription of Knuth's floating-point lagged-Fibonacci
// generator (ranf_start, ranf_array, ranf_arr_next at quality 1009) and his
// published check value, and the normal deviates of the ratio-of-uniforms
// method.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "inference/inference.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::test::domain_ptr;

// Knuth's generator, kept apart from the engine's: its own state, arrays of
// generated values and a delivery pointer as in the published routines.
class knuth_ranf {
public:
    // kk and ll are the recurrence's lags: each new value is the fractional part of the sum of the
    // values kk and ll places back. quality is the length of each refill in next(), of which only
    // the first kk are delivered.
    static constexpr int kk = 100, ll = 37, quality = 1009, tt = 70;

    explicit knuth_ranf(long seed) { start(seed); }

    // This is the fractional part of the sum for operands in [0, 1); the int cast truncates, so
    // 0.75 + 0.5 gives 0.25.
    static double mod_sum(double x, double y) { return (x + y) - static_cast<int>(x + y); }

    // Copies the kk state values into aa, extends aa to n values by the recurrence, then derives
    // the next kk state values from the tail of aa; the callers pass n of 1009 or kk + kk - 1.
    void array(double* aa, int n)
    {
        int i, j;
        for (j = 0; j < kk; j++) aa[j] = ran_u[j];
        for (; j < n; j++) aa[j] = mod_sum(aa[j - kk], aa[j - ll]);
        // The first ll new state values read only aa; the rest reach back ll places into the state
        // values just written.
        for (i = 0; i < ll; i++, j++) ran_u[i] = mod_sum(aa[j - kk], aa[j - ll]);
        for (; i < kk; i++, j++) ran_u[i] = mod_sum(aa[j - kk], ran_u[i - ll]);
    }

    // Only the low 30 bits of the seed are used, so seeds that differ only above bit 29, or
    // negative seeds with the same low bits, give the same stream.
    void start(long seed)
    {
        int t, s, j;
        double u[kk + kk - 1];
        // 2^-30 / 2^22 is 2^-52.
        double ulp = (1.0 / (1L << 30)) / (1L << 22);
        // The +2 keeps the start above zero: seed 0 starts at 4 ulp.
        double ss = 2.0 * ulp * ((seed & 0x3fffffff) + 2);
        for (j = 0; j < kk; j++) {
            u[j] = ss;
            ss += ss;
            // Doubling with a wrap by 1 - 2 ulp keeps every u[j] in [0, 1).
            if (ss >= 1.0) ss -= 1.0 - 2 * ulp;
        }
        u[1] += ulp;
        // Each pass spreads u to even places and folds the upper half back by the lags; a set bit
        // of s also rotates u by one place. Once s is exhausted, t counts the remaining tt - 1
        // passes.
        for (s = seed & 0x3fffffff, t = tt - 1; t;) {
            for (j = kk - 1; j > 0; j--) u[j + j] = u[j], u[j + j - 1] = 0.0;
            for (j = kk + kk - 2; j >= kk; j--) {
                u[j - (kk - ll)] = mod_sum(u[j - (kk - ll)], u[j]);
                u[j - kk] = mod_sum(u[j - kk], u[j]);
            }
            if (s & 1) {
                for (j = kk; j > 0; j--) u[j] = u[j - 1];
                u[0] = u[kk];
                u[ll] = mod_sum(u[ll], u[kk]);
            }
            if (s) s >>= 1;
            else t--;
        }
        // The state takes u rotated: u[0..ll) goes to the end of ran_u, u[ll..kk) to its front.
        for (j = 0; j < ll; j++) ran_u[j + kk - ll] = u[j];
        for (; j < kk; j++) ran_u[j - ll] = u[j];
        // Ten cycles are run and their output discarded before anything is delivered.
        for (j = 0; j < 10; j++) array(u, kk + kk - 1);
        delivered = kk;  // the buffer is empty: the next call cycles
    }

    // Starting from delivered == kk, the first call and every kk-th call after refill; e.g. the
    // 101st call refills and returns buffer[0].
    double next()
    {
        if (delivered == kk) {
            array(buffer, quality);
            delivered = 0;
        }
        return buffer[delivered++];
    }

    // Knuth's Algorithm R (ratio of uniforms) on this stream.
    double normal(double mean, double variance)
    {
        // Returns before drawing, so a zero variance consumes no values.
        if (variance == 0) return mean;
        double x;
        for (;;) {
            double u;
            // A zero u is drawn again, so the ratio below never divides by zero.
            do u = next();
            while (!(u > 0));
            double v = next();
            // A rejected pair is discarded whole and a new pair drawn, so each deviate consumes an
            // even number of values.
            x = (v - 0.5) * std::sqrt(8.0 / std::exp(1.0)) / u;
            if (x * x <= -4.0 * std::log(u)) break;
        }
        return mean + x * std::sqrt(variance);
    }

    // Public so the check-value test can read ran_u[0].
    double ran_u[kk];

private:
    double buffer[quality];
    // Starts equal to kk so that the first next() refills.
    int delivered = kk;
};

TEST(Random, MatchesKnuthsPublishedCheckValue)
{
    // Knuth's test: ranf_start(310952), then 2009 calls of ranf_array with
    // 1009 values leave ran_u[0] = 0.36410514377569680455.
    constexpr double check = 0.36410514377569680455;
    knuth_ranf reference(310952);
    std::vector<double> work(1009);
    for (int m = 0; m < 2009; ++m) reference.array(work.data(), 1009);
    EXPECT_EQ(check, reference.ran_u[0]);

    // The engine's new domain is seeded with 310952; the value after skipping
    // those 2009 x 1009 values is the one under the cursor.
    domain_ptr domain(bx_new_domain());
    EXPECT_EQ(90u, domain->random.cursor);
    EXPECT_EQ(100u, domain->random.values_left);
    _bx_random_skip(domain.get(), 2009 * 1009);
    EXPECT_EQ(check, domain->random.lag[domain->random.cursor]);
}

TEST(Random, DeliveriesEqualKnuthsForEverySeed)
{
    // The long values are cast to int before either side sees them; INT_MIN's low 30 bits are all
    // zero, like seed 0.
    const long seeds[] = {310952, 0, 1, 2, 12345, -1, -310952, (1L << 30) + 310952, INT_MAX, INT_MIN};
    for (long seed : seeds) {
        SCOPED_TRACE(seed);
        domain_ptr domain(bx_new_domain());
        ASSERT_EQ(0, bx_domain_seed_random(domain.get(), static_cast<int>(seed)));
        EXPECT_EQ(bx_error_none, bx_error_code());
        knuth_ranf reference(static_cast<int>(seed));
        for (int i = 0; i < 2500; ++i) {
            double value = bx_domain_get_uniform_deviate(domain.get());
            // Exact equality: every delivery must match bit for bit.
            ASSERT_EQ(reference.next(), value) << "delivery " << i;
            ASSERT_GE(value, 0.0);
            ASSERT_LT(value, 1.0);
        }
    }
}

TEST(Random, SeedsAgreeingInTheLow30BitsGiveTheSameStream)
{
    domain_ptr a(bx_new_domain()), b(bx_new_domain()), c(bx_new_domain());
    ASSERT_EQ(0, bx_domain_seed_random(a.get(), 310952));
    // 310952 + 2^30 shares its low 30 bits with 310952; 310953 differs in bit 0.
    ASSERT_EQ(0, bx_domain_seed_random(b.get(), 310952 + (1 << 30)));
    ASSERT_EQ(0, bx_domain_seed_random(c.get(), 310953));
    bool c_differs = false;
    for (int i = 0; i < 300; ++i) {
        double value = bx_domain_get_uniform_deviate(a.get());
        ASSERT_EQ(value, bx_domain_get_uniform_deviate(b.get()));
        c_differs |= value != bx_domain_get_uniform_deviate(c.get());
    }
    EXPECT_TRUE(c_differs);
}

TEST(Random, DomainsDrawIndependently)
{
    domain_ptr a(bx_new_domain()), b(bx_new_domain());
    knuth_ranf reference(310952);
    // Draws on a must not advance b, which still matches a fresh reference from the default seed.
    for (int i = 0; i < 150; ++i) (void)bx_domain_get_uniform_deviate(a.get());
    (void)bx_domain_get_normal_deviate(a.get(), 0, 1);
    for (int i = 0; i < 250; ++i) ASSERT_EQ(reference.next(), bx_domain_get_uniform_deviate(b.get()));

    // Reseeding restarts the stream, whatever was drawn before.
    ASSERT_EQ(0, bx_domain_seed_random(a.get(), 310952));
    knuth_ranf again(310952);
    for (int i = 0; i < 150; ++i) ASSERT_EQ(again.next(), bx_domain_get_uniform_deviate(a.get()));
}

TEST(Random, NormalDeviatesFollowAlgorithmR)
{
    domain_ptr domain(bx_new_domain());
    ASSERT_EQ(0, bx_domain_seed_random(domain.get(), 4242));
    knuth_ranf reference(4242);
    for (int i = 0; i < 500; ++i) {
        double value = bx_domain_get_normal_deviate(domain.get(), 2.0, 9.0);
        EXPECT_EQ(bx_error_none, bx_error_code());
        // Near rather than equal, since sqrt, exp and log may round differently on the two sides.
        ASSERT_NEAR(reference.normal(2.0, 9.0), value, 1e-12) << "deviate " << i;
    }

    // Variance 0 gives the mean and consumes nothing.
    EXPECT_EQ(-3.5, bx_domain_get_normal_deviate(domain.get(), -3.5, 0.0));
    // Matching the reference's next value shows the zero-variance call drew nothing.
    EXPECT_EQ(reference.next(), bx_domain_get_uniform_deviate(domain.get()));
}

TEST(Random, NormalDeviatesHaveTheirMoments)
{
    domain_ptr domain(bx_new_domain());
    constexpr int n = 40000;
    double sum = 0, sum_of_squares = 0;
    for (int i = 0; i < n; ++i) {
        double value = bx_domain_get_normal_deviate(domain.get(), 0.0, 1.0);
        sum += value;
        sum_of_squares += value * value;
    }
    double mean = sum / n, variance = sum_of_squares / n - mean * mean;
    // The standard error of the mean is 1 / sqrt(40000) = 0.005, so 0.03 is six of them.
    EXPECT_NEAR(0.0, mean, 0.03);     // about six standard errors
    EXPECT_NEAR(1.0, variance, 0.05);
}

TEST(Random, ZeroIsDeliveredButNeverDividesARatio)
{
    domain_ptr domain(bx_new_domain());
    _bx_random_state& state = domain->random;
    // Writing 0 under the cursor makes the next delivery exactly 0.
    state.lag[state.cursor] = 0.0;
    EXPECT_EQ(0.0, bx_domain_get_uniform_deviate(domain.get()));

    state.lag[state.cursor] = 0.0;  // the next U is 0: drawn again
    double value = bx_domain_get_normal_deviate(domain.get(), 1.0, 4.0);
    // A finite value shows the zero u was redrawn rather than divided by.
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

TEST(Random, ArgumentChecks)
{
    stale_error_code();
    EXPECT_EQ(bx_error_usage, bx_domain_seed_random(nullptr, 1));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_get_uniform_deviate(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_get_normal_deviate(nullptr, 0, 1));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    domain_ptr domain(bx_new_domain());
    // A fresh domain starts from seed 310952, so this reference tracks it.
    knuth_ranf reference(310952);
    stale_error_code();
    // Negative and NaN variances are refused with -1 and usage before anything is drawn.
    EXPECT_EQ(-1.0, bx_domain_get_normal_deviate(domain.get(), 0, -0.5));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_domain_get_normal_deviate(domain.get(), 0, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // Nothing was drawn by the refused calls.
    EXPECT_EQ(reference.next(), bx_domain_get_uniform_deviate(domain.get()));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

}  // namespace
