#!/usr/bin/python3
"""Writes special_functions_reference.txt, the reference values that
special_functions_test.cpp checks the engine's special functions against,
and distribution_reference.txt, the tables that distribution_test.cpp
expects the generator to make from each standard distribution.

Every value is computed with mpmath at 330 significant digits (so that a
complement 1 - w is exact down to the smallest double) from the exact
double arguments and rounded to double once; each interval probability is
also checked against the distribution of the same family in scipy.stats
(loosely: that check guards the parameterization, not the digits). The test
reads the committed file and never needs Python. Run it again only when the
set of cases changes:

    /usr/bin/python3 tests/expressions/special_functions_reference.py

(Debian packages python3-mpmath and python3-scipy.)

A row of special_functions_reference.txt is a function name, its arguments
and its expected results, separated by blanks, numbers in Python's shortest
round-trip form; 1.7976931348623157e+308 (DBL_MAX) is the engine's infinity
for the bounds of intervals. A row of distribution_reference.txt has three
fields separated by "|": the child's subtype with its state values (interval
bounds, "inf" for infinity) or its number of states, the expression, and the
probabilities of the states.
"""

import math
import os
import sys

import mpmath
from mpmath import mp, mpf
from scipy import stats

mp.dps = 330  # complements 1 - w stay exact down to the smallest normal double
DBL_MAX = sys.float_info.max
INF = mpmath.inf

rows = []


def number(x):
    return repr(float(x))


def add(name, args, results):
    rows.append(" ".join([name] + [number(a) for a in args] + [number(r) for r in results]))


def as_double(value):
    """Rounds an mpmath value to double; tails far below the normal range
    are left out of the relative comparison by the caller."""
    return float(value)


def representable(*values):
    return all(v == 0 or abs(v) >= 1e-280 for v in values)


# ---------------------------------------------------------------------------
# erf, erfc and exp(x^2) erfc(x)

erf_points = [0.0, 1e-300, 1e-20, 1e-8, 0.1, 0.3, 0.46875, 0.47, 0.5, 0.9, 1.0, 1.5, 2.0, 3.0, 3.999,
              4.0, 4.001, 5.0, 6.0, 8.0, 10.0, 15.0, 20.0, 25.0, 26.5, 27.0]
for x in erf_points:
    for value in {x, -x}:
        e = mpmath.erf(mpf(value))
        c = mpmath.erfc(mpf(value))
        add("erf", [value], [as_double(e)])
        if representable(as_double(c)):
            add("erfc", [value], [as_double(c)])

def scaled_erfc(x):
    """exp(x^2) erfc(x); for large x from its asymptotic series, whose terms
    fall below 1e-40 of the first within ten terms there."""
    x = mpf(x)
    if x < 100:
        return mpmath.exp(x ** 2) * mpmath.erfc(x)
    term, total = mpf(1), mpf(1)
    for n in range(1, 12):
        term *= -(2 * n - 1) / (2 * x ** 2)
        total += term
    return total / (x * mpmath.sqrt(mpmath.pi))


for x in erf_points + [30.0, 100.0, 1e4, 1e7, 6.7e7, 6.72e7, 1e9, 1e100, 1e300]:
    for value in {x, -x}:
        if value < -26.6:
            continue  # beyond the largest double
        add("erfcx", [value], [as_double(scaled_erfc(value))])

# ---------------------------------------------------------------------------
# Regularized incomplete beta and gamma ratios


def beta_reference(a, b, x, y):
    """I_x(a, b) and its complement, the smaller of x and y exact."""
    if x <= 0.5:
        w = mpmath.betainc(mpf(a), mpf(b), 0, mpf(x), regularized=True)
        return w, 1 - w
    w1 = mpmath.betainc(mpf(b), mpf(a), 0, mpf(y), regularized=True)
    return 1 - w1, w1


shapes = [1e-3, 0.5, 2.0, 10.0, 100.0, 1000.0]
arguments = [1e-10, 0.01, 0.1, 0.3, 0.5, 0.9, 0.99, 1 - 2.0 ** -30]
for a in shapes:
    for b in shapes:
        for x in arguments:
            y = 1 - x
            w, w1 = beta_reference(a, b, x, y)
            w, w1 = as_double(w), as_double(w1)
            if representable(w, w1):
                add("beta_ratio", [a, b, x, y], [w, w1])
# The precision of a small y survives where 1 - y would round it away.
for a, b, y in [(2.0, 3.0, 1e-20), (0.5, 0.5, 1e-12), (10.0, 1.0, 3e-17)]:
    x = 1 - y
    w1 = mpmath.betainc(mpf(b), mpf(a), 0, mpf(y), regularized=True)
    add("beta_ratio", [a, b, x, y], [as_double(1 - w1), as_double(w1)])

def gamma_reference(a, x):
    """P(a, x) and Q(a, x); where mpmath's series for one of them does not
    converge, from the other; None when neither does."""
    def attempt(lower, upper):
        try:
            return mpmath.gammainc(mpf(a), lower, upper, regularized=True)
        except mpmath.libmp.libhyper.NoConvergence:
            return None
    p, q = attempt(0, mpf(x)), attempt(mpf(x), INF)
    if p is None and q is None:
        return None
    return (p if p is not None else 1 - q), (q if q is not None else 1 - p)


for a in [1e-3, 0.1, 0.5, 1.0, 2.5, 10.0, 50.0, 100.0, 1000.0, 1e5]:
    for x in [a * factor for factor in [1e-3, 0.1, 0.5, 0.9, 1.0, 1.1, 2.0, 5.0, 20.0]] + [1e-5, 0.5, 3.0, 40.0]:
        reference = gamma_reference(a, x)
        if reference is None:
            continue
        p, q = as_double(reference[0]), as_double(reference[1])
        if representable(p, q):
            add("gamma_ratio", [a, x], [p, q])

# ---------------------------------------------------------------------------
# Interval probabilities


def open_end(x):
    return x >= DBL_MAX


def check_scipy(name, args, value, expected):
    if abs(float(value) - expected) > 1e-9 * max(1.0, abs(expected)):
        sys.exit("%s%r: mpmath %r, scipy %r" % (name, tuple(args), float(value), expected))


def extended(x):
    """The bound as a real number, the infinite marks as infinities."""
    return -INF if x <= -DBL_MAX else INF if x >= DBL_MAX else mpf(x)


def gauss(a, b, mean, variance):
    if not a < b:
        return mpf(0)
    s = mpmath.sqrt(2 * mpf(variance))
    return (mpmath.erfc((extended(a) - mean) / s) - mpmath.erfc((extended(b) - mean) / s)) / 2


def scipy_interval(distribution, a, b):
    lo = -math.inf if a <= -DBL_MAX else a
    hi = math.inf if b >= DBL_MAX else b
    if not lo < hi:
        return 0.0
    if lo > distribution.median():
        return distribution.sf(lo) - distribution.sf(hi)
    return distribution.cdf(hi) - distribution.cdf(lo)


def scipy_counts(distribution, a, b):
    """P(ceil(a) <= K < ceil(b))."""
    lo = -math.inf if a <= -DBL_MAX else math.ceil(a)
    hi = math.inf if b >= DBL_MAX else math.ceil(b)
    if not lo < hi:
        return 0.0
    return distribution.sf(lo - 1) - distribution.sf(hi - 1)


def interval_row(name, args, value, distribution=None, counting=False):
    a, b = args[0], args[1]
    if distribution is not None:
        expected = (scipy_counts if counting else scipy_interval)(distribution, a, b)
        check_scipy(name, args, value, expected)
    value = as_double(value)
    if representable(value):
        add(name, args, [value])


for mean, variance in [(0.0, 1.0), (3.0, 0.25), (-2.0, 16.0), (100.0, 1e-4)]:
    sd = math.sqrt(variance)
    for a, b in [(-DBL_MAX, DBL_MAX), (0.0, DBL_MAX), (-DBL_MAX, 0.0), (5.0, 6.0), (-6.0, -5.0), (1.0, 1.0),
                 (-0.2, 0.3), (-0.5, 2.0), (-3.0, 0.4), (0.4, 3.0), (10.0, 20.0), (-40.0, -10.0), (2.0, 2.5),
                 (99.9, 100.05), (-DBL_MAX, -30.0)]:
        a2, b2 = (a, b) if open_end(b) or a <= -DBL_MAX else (mean + a * sd, mean + b * sd)
        interval_row("Gauss_cdf", [a2, b2, mean, variance], gauss(a2, b2, mpf(mean), variance),
                     stats.norm(mean, sd))

for mean, variance in [(0.0, 1.0), (1.5, 0.09), (-1.0, 4.0)]:
    for a, b in [(-DBL_MAX, DBL_MAX), (0.0, DBL_MAX), (-5.0, 1.0), (0.5, 2.0), (2.0, DBL_MAX), (1e-3, 0.1),
                 (3.0, 3.5), (20.0, 100.0), (0.0, 0.0), (-1.0, -0.5)]:
        if not a < b or not b > 0:
            value = mpf(0)
        else:
            la = mpmath.log(mpf(a)) if a > 0 else -INF
            lb = mpmath.log(mpf(b)) if b < DBL_MAX else INF
            s = mpmath.sqrt(2 * mpf(variance))
            value = (mpmath.erfc((la - mean) / s) - mpmath.erfc((lb - mean) / s)) / 2
        interval_row("LogNormal_cdf", [a, b, mean, variance], value,
                     stats.lognorm(math.sqrt(variance), scale=math.exp(mean)))


def weibull(a, b, shape, scale):
    a, b = max(a, 0.0), max(b, 0.0)
    survival = lambda x: mpmath.exp(-((mpf(x) / mpf(scale)) ** mpf(shape)))
    if b >= DBL_MAX:
        return survival(a)
    return max(survival(a) - survival(b), mpf(0))


for shape, scale in [(1.0, 2.0), (0.5, 1.0), (2.0, 3.0), (5.0, 0.1), (1.0, 1e-3)]:
    for a, b in [(-DBL_MAX, DBL_MAX), (0.0, 1.0), (-3.0, 0.5), (1.0, DBL_MAX), (0.3, 0.31), (2.0, 7.0),
                 (4.0, 2.0), (1e-6, 1e-5)]:
        interval_row("Weibull_cdf", [a, b, shape, scale], weibull(a, b, shape, scale),
                     stats.weibull_min(shape, scale=scale))
        if shape == 1.0:
            interval_row("Exponential_cdf", [a, b, scale], weibull(a, b, 1.0, scale), stats.expon(scale=scale))

for low, high in [(0.0, 1.0), (-3.0, 5.0)]:
    for a, b in [(-DBL_MAX, DBL_MAX), (0.25, 0.5), (-1.0, 0.1), (0.9, 7.0), (2.0, 1.0), (6.0, 9.0)]:
        lo, hi = max(a, low), min(b, high)
        value = (mpf(hi) - mpf(lo)) / (mpf(high) - mpf(low)) if lo < hi else mpf(0)
        interval_row("Uniform_cdf", [a, b, low, high], value, stats.uniform(low, high - low))


def triangular_cdf(x, low, mode, high):
    x, low, mode, high = mpf(x), mpf(low), mpf(mode), mpf(high)
    if x <= low:
        return mpf(0)
    if x >= high:
        return mpf(1)
    if x <= mode:
        return (x - low) ** 2 / ((high - low) * (mode - low))
    return 1 - (high - x) ** 2 / ((high - low) * (high - mode))


for low, mode, high in [(0.0, 1.0, 2.0), (-1.0, -1.0, 3.0), (0.0, 5.0, 5.0), (2.0, 2.5, 10.0)]:
    for a, b in [(-DBL_MAX, DBL_MAX), (0.0, 1.0), (-5.0, 0.5), (0.5, 1.5), (1.2, 4.0), (2.6, 3.0), (9.0, 20.0)]:
        lo, hi = max(a, low), min(b, high)
        value = triangular_cdf(hi, low, mode, high) - triangular_cdf(lo, low, mode, high) if lo < hi else mpf(0)
        interval_row("Triangular_cdf", [a, b, low, mode, high], value,
                     stats.triang((mode - low) / (high - low), loc=low, scale=high - low))

for alpha, beta, low, high in [(2.0, 3.0, 0.0, 1.0), (0.5, 0.5, 0.0, 1.0), (30.0, 2.0, -1.0, 1.0),
                               (1.0, 1.0, 10.0, 20.0), (200.0, 300.0, 0.0, 1.0)]:
    for a, b in [(-DBL_MAX, DBL_MAX), (0.1, 0.2), (-DBL_MAX, 0.05), (0.9, DBL_MAX), (12.0, 15.5), (0.35, 0.45),
                 (0.7, 0.95), (0.5, 0.3)]:
        lo, hi = max(a, low), min(b, high)
        if lo < hi:
            x1 = (mpf(lo) - low) / (mpf(high) - low)
            x2 = (mpf(hi) - low) / (mpf(high) - low)
            value = mpmath.betainc(alpha, beta, x1, x2, regularized=True)
        else:
            value = mpf(0)
        interval_row("Beta_cdf", [a, b, alpha, beta, low, high], value,
                     stats.beta(alpha, beta, loc=low, scale=high - low))

for shape, scale in [(1.0, 1.0), (0.3, 2.0), (4.5, 0.5), (100.0, 1.0), (2.0, 1e3)]:
    for a, b in [(-DBL_MAX, DBL_MAX), (0.0, 1.0), (-2.0, 0.5), (1.0, DBL_MAX), (2.0, 2.2), (80.0, 90.0),
                 (110.0, DBL_MAX), (1e-4, 1e-2), (3e3, 5e3), (5.0, 4.0)]:
        lo = max(a, 0.0)
        if not lo < b:
            value = mpf(0)
        elif b >= DBL_MAX:
            value = mpmath.gammainc(shape, mpf(lo) / scale, INF, regularized=True)
        else:
            value = mpmath.gammainc(shape, mpf(lo) / scale, mpf(b) / scale, regularized=True)
        interval_row("Gamma_cdf", [a, b, shape, scale], value, stats.gamma(shape, scale=scale))


def exact_probability(p, q):
    """The success and failure probabilities as the engine sees them: the
    smaller of the two given values is exact."""
    return (mpf(p), 1 - mpf(p)) if p <= q else (1 - mpf(q), mpf(q))


def counting_bounds(a, b):
    return math.ceil(a) if a > -DBL_MAX else -math.inf, math.ceil(b) if b < DBL_MAX else math.inf


for n, p in [(3.0, 0.5), (10.0, 0.1), (100.0, 0.3), (50.0, 0.97), (1000.0, 0.5)]:
    q = 1 - p
    P, Q = exact_probability(p, q)
    for a, b in [(0.0, 1.0), (4.0, 9.0), (0.0, DBL_MAX), (-DBL_MAX, DBL_MAX), (1.5, 3.2), (25.0, 35.0),
                 (47.0, 49.0), (480.0, 520.0), (600.0, DBL_MAX), (2.0, DBL_MAX), (-3.0, 0.0)]:
        lo, hi = counting_bounds(a, b)
        if not hi > 0 or not hi > lo or lo > n:
            value = mpf(0)
        else:
            first, last = max(lo, 0), min(hi - 1, n)
            value = mpmath.fsum(mpmath.binomial(n, k) * P ** k * Q ** (n - k) for k in range(int(first), int(last) + 1))
        interval_row("Binomial_cdf", [a, b, n, p, q], value, stats.binom(int(n), p), counting=True)


def negative_binomial_term(k, r, P, Q):
    return mpmath.gamma(k + r) / (mpmath.gamma(r) * mpmath.factorial(k)) * P ** r * Q ** k


for r, p in [(1.0, 0.5), (2.5, 0.3), (10.0, 0.9), (0.5, 0.05)]:
    q = 1 - p
    P, Q = exact_probability(p, q)
    for a, b in [(0.0, 1.0), (0.0, DBL_MAX), (3.0, 7.0), (5.0, DBL_MAX), (-DBL_MAX, 2.0), (40.0, 60.0),
                 (2.5, 2.7)]:
        lo, hi = counting_bounds(a, b)
        if not hi > 0 or not hi > lo:
            value = mpf(0)
        else:
            first = int(max(lo, 0))
            below = mpmath.fsum(negative_binomial_term(k, r, P, Q) for k in range(first))
            if hi == math.inf:
                value = 1 - below
            else:
                value = mpmath.fsum(negative_binomial_term(k, r, P, Q) for k in range(first, int(hi)))
        interval_row("NegativeBinomial_cdf", [a, b, r, p, q], value, stats.nbinom(r, p), counting=True)

for mean in [0.5, 3.7, 50.0, 1000.0]:
    for a, b in [(0.0, 1.0), (0.0, DBL_MAX), (2.0, 5.0), (4.0, DBL_MAX), (-DBL_MAX, 3.0), (60.0, 70.0),
                 (1100.0, DBL_MAX), (950.0, 1000.0), (0.5, 0.7)]:
        lo, hi = counting_bounds(a, b)
        if not hi > 0 or not hi > lo:
            value = mpf(0)
        else:
            first = int(max(lo, 0))
            term = lambda k: mpmath.exp(-mpf(mean)) * mpf(mean) ** k / mpmath.factorial(k)
            if hi == math.inf:
                value = 1 - mpmath.fsum(term(k) for k in range(first))
            else:
                value = mpmath.fsum(term(k) for k in range(first, int(hi)))
        interval_row("Poisson_cdf", [a, b, mean], value, stats.poisson(mean), counting=True)

for x, degrees in [(3.841458820694124, 1), (0.0, 3), (-1.0, 2), (1.0, 1), (10.0, 4), (100.0, 50), (300.0, 100),
                   (1e-3, 7), (25.0, 2)]:
    value = mpmath.gammainc(mpf(degrees) / 2, max(mpf(x), 0) / 2, INF, regularized=True)
    check_scipy("chi_square_c", [x, degrees], value, stats.chi2(degrees).sf(max(x, 0.0)))
    add("chi_square_c", [x, degrees], [as_double(value)])


# ---------------------------------------------------------------------------
# Distributions over the states of a node: each family's probabilities from
# its cumulative distribution function (or probability function), truncated
# and normalized.

table_rows = []


def normal_cdf(mean, variance):
    s = mpmath.sqrt(2 * mpf(variance))
    return lambda x: mpmath.erfc(-(x - mean) / s) / 2


def lognormal_cdf(mean, variance, offset=0):
    normal = normal_cdf(mean, variance)
    return lambda x: mpf(0) if x <= offset else normal(mpmath.log(x - offset)) if x < INF else mpf(1)


def beta_cdf(alpha, beta, low=0, high=1):
    def cdf(x):
        if x <= low:
            return mpf(0)
        if x >= high:
            return mpf(1)
        return mpmath.betainc(alpha, beta, 0, (x - mpf(low)) / (mpf(high) - low), regularized=True)
    return cdf


def gamma_cdf(shape, scale, offset=0):
    return lambda x: mpf(0) if x <= offset else mpmath.gammainc(shape, 0, (x - offset) / mpf(scale),
                                                               regularized=True) if x < INF else mpf(1)


def weibull_cdf(shape, scale, offset=0):
    return lambda x: mpf(0) if x <= offset else 1 - mpmath.exp(-(((x - offset) / mpf(scale)) ** shape))


def uniform_cdf(low, high):
    return lambda x: min(max((x - mpf(low)) / (mpf(high) - low), mpf(0)), mpf(1))


def triangular(low, mode, high):
    return lambda x: triangular_cdf(x, low, mode, high) if abs(x) < INF else mpf(0 if x < 0 else 1)


def pert_cdf(a, m, b, w=4):
    return beta_cdf(1 + w * mpf(m - a) / (b - a), 1 + w * mpf(b - m) / (b - a), a, b)


def bound_text(x):
    return "inf" if x == math.inf else "-inf" if x == -math.inf else number(x)


def add_interval_table(text, bounds, cdf, low=-math.inf, high=math.inf):
    lo, hi = extended_bound(low), extended_bound(high)
    mass = cdf(hi) - cdf(lo)
    probabilities = []
    for i in range(len(bounds) - 1):
        a, b = max(extended_bound(bounds[i]), lo), min(extended_bound(bounds[i + 1]), hi)
        probabilities.append((cdf(b) - cdf(a)) / mass if a < b else mpf(0))
    table_rows.append("interval %s | %s | %s" % (" ".join(bound_text(x) for x in bounds), text,
                                                   " ".join(number(p) for p in probabilities)))


def extended_bound(x):
    return INF if x == math.inf else -INF if x == -math.inf else mpf(x)


def add_table(subtype, values, text, probabilities):
    table_rows.append("%s %s | %s | %s" % (subtype, " ".join(number(v) for v in values), text,
                                            " ".join(number(p) for p in probabilities)))


inf = math.inf
add_interval_table("Normal (0, 1)", [-inf, 0, inf], normal_cdf(0, 1))
add_interval_table("Normal (1, 4)", [-inf, -1, 0.5, 2, inf], normal_cdf(1, 4))
add_interval_table("truncate (0, Normal (0, 1))", [0, 1, inf], normal_cdf(0, 1), low=0)
add_interval_table("truncate (Normal (0, 1), 0.5)", [-inf, -1, 0.5, 2, inf], normal_cdf(0, 1), high=0.5)
add_interval_table("truncate (-1, Normal (0.3, 2), 1)", [-1, 0, 0.5, 1], normal_cdf(0.3, 2), low=-1, high=1)
add_interval_table("truncate (-1, truncate (Normal (0, 1), 2), 1.5)", [-inf, 0, 1, inf], normal_cdf(0, 1), low=-1,
                   high=1.5)
add_interval_table("LogNormal (0, 1)", [0, 0.5, 1, 3, inf], lognormal_cdf(0, 1))
add_interval_table("LogNormal (0.5, 0.25, 1)", [-inf, 2, 3, inf], lognormal_cdf(0.5, 0.25, 1))
add_interval_table("Beta (2, 3)", [0, 0.2, 0.5, 0.9, 1], beta_cdf(2, 3))
add_interval_table("Beta (0.5, 0.5, 2, 6)", [0, 3, 4.5, 10], beta_cdf(0.5, 0.5, 2, 6))
add_interval_table("truncate (0.3, Beta (2, 3))", [0, 0.5, 1], beta_cdf(2, 3), low=0.3)
add_interval_table("Gamma (2.5, 1.5)", [0, 1, 2, 5, inf], gamma_cdf(2.5, 1.5))
add_interval_table("Gamma (0.7, 2, 1)", [0, 1.5, 3, inf], gamma_cdf(0.7, 2, 1))
add_interval_table("Exponential (2)", [0, 2, inf], weibull_cdf(1, 2))
add_interval_table("Exponential (2, -1)", [-1, 0, 2, inf], weibull_cdf(1, 2, -1))
add_interval_table("Weibull (1.5, 2)", [0, 1, 2, 4, inf], weibull_cdf(1.5, 2))
add_interval_table("Weibull (0.8, 0.5, 3)", [-inf, 3.5, 4, inf], weibull_cdf(0.8, 0.5, 3))
add_interval_table("Uniform (1, 3)", [1, 1.5, 2.2, 3], uniform_cdf(1, 3))
add_interval_table("Uniform (-1, 1)", [-5, 0, 0.5, 2], uniform_cdf(-1, 1))
add_interval_table("Triangular (0, 1, 3)", [0, 0.5, 1, 2, 3], triangular(0, 1, 3))
add_interval_table("Triangular (0, 0, 2)", [-1, 1, 2], triangular(0, 0, 2))
add_interval_table("PERT (0, 2, 10)", [0, 1, 2, 5, 10], pert_cdf(0, 2, 10))
add_interval_table("PERT (0, 2, 10, 2)", [-inf, 1, 2, 5, inf], pert_cdf(0, 2, 10, 2))

# Counting distributions on interval nodes: P(ceil(a) <= K < ceil(b)), the
# last state (closed at the top) taking the whole upper tail.
def add_counting_table(text, bounds, pmf):
    probabilities = []
    for i in range(len(bounds) - 1):
        lo = max(math.ceil(bounds[i]) if bounds[i] > -inf else 0, 0)
        if i == len(bounds) - 2:
            probabilities.append(1 - mpmath.fsum(pmf(k) for k in range(lo)))
        else:
            probabilities.append(mpmath.fsum(pmf(k) for k in range(lo, math.ceil(bounds[i + 1]))))
    table_rows.append("interval %s | %s | %s" % (" ".join(bound_text(x) for x in bounds), text,
                                                   " ".join(number(p) for p in probabilities)))


binomial_pmf = lambda n, p: (lambda k: mpmath.binomial(n, k) * mpf(p) ** k * (1 - mpf(p)) ** (n - k) if k <= n else 0)
poisson_pmf = lambda m: (lambda k: mpmath.exp(-mpf(m)) * mpf(m) ** k / mpmath.factorial(k))
negative_binomial_pmf = lambda r, p: (lambda k: negative_binomial_term(k, r, mpf(p), 1 - mpf(p)))

add_counting_table("Binomial (10, 0.3)", [0, 2, 5, 10], binomial_pmf(10, 0.3))
add_counting_table("Binomial (4, 0.5)", [-inf, 1, 2.5, inf], binomial_pmf(4, 0.5))
add_counting_table("Poisson (4)", [0, 1, 3, 6, inf], poisson_pmf(4))
add_counting_table("NegativeBinomial (3, 0.6)", [0, 2, 5, inf], negative_binomial_pmf(3, 0.6))
add_counting_table("Geometric (0.5)", [0, 1, inf], negative_binomial_pmf(1, 0.5))
add_counting_table("Geometric (0.2)", [-1, 0.5, 3, inf], negative_binomial_pmf(1, 0.2))

# Counting distributions on numbered nodes with the values 0 .. s - 1: the
# probability function, the last state taking the upper tail (the binomial
# distribution has none beyond n).
def add_numbered_counts(text, states, pmf, tail=True):
    probabilities = [pmf(k) for k in range(states)]
    if tail:
        probabilities[-1] = 1 - mpmath.fsum(probabilities[:-1])
    add_table("number", range(states), text, probabilities)


add_numbered_counts("Binomial (3, 0.5)", 4, binomial_pmf(3, 0.5), tail=False)
add_numbered_counts("Binomial (5, 0.3)", 7, binomial_pmf(5, 0.3), tail=False)
add_numbered_counts("Poisson (1)", 3, poisson_pmf(1))
add_numbered_counts("Poisson (3.5)", 6, poisson_pmf(3.5))
add_numbered_counts("NegativeBinomial (2.5, 0.4)", 5, negative_binomial_pmf(2.5, 0.4))
add_numbered_counts("Geometric (0.5)", 3, negative_binomial_pmf(1, 0.5))
add_numbered_counts("Geometric (0.2)", 5, negative_binomial_pmf(1, 0.2))
add_table("number", [10, 20, 30, 40], "Uniform (3, 5)", [0.25] * 4)
add_table("number", [1, 2], "Distribution (1, 3)", [0.25, 0.75])
add_table("number", [1, 2, 3], "2", [0, 1, 0])
add_table("number", [1, 2, 3], "if (true, 3, Poisson (1))", [0, 0, 1])
add_table("label", [3], "Distribution (1, 2, 5)", [0.125, 0.25, 0.625])
add_table("label", [3], "\"s1\"", [0, 1, 0])
add_table("boolean", [2], "Distribution (3, 1)", [0.75, 0.25])
add_table("boolean", [2], "NoisyOR (true, 0.2, true, 0.5)", [0.1, 0.9])
add_table("boolean", [2], "NoisyOR (true, 0.2, false, 0.5, 1 < 2, 0.25)", [0.05, 0.95])
add_table("boolean", [2], "true", [0, 1])
table_rows.append("interval -inf -1 0.5 2 inf | 0.7 | 0 0 1 0")
table_rows.append("interval -inf -1 0.5 2 inf | 1e300 | 0 0 0 1")

directory = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(directory, "distribution_reference.txt"), "w") as out:
    out.write("# Written by special_functions_reference.py: the child's states | expression | probabilities.\n")
    out.write("\n".join(table_rows) + "\n")
print("%d tables written" % len(table_rows))

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "special_functions_reference.txt")
with open(path, "w") as out:
    out.write("# Written by special_functions_reference.py: name, arguments, expected results.\n")
    out.write("\n".join(rows) + "\n")
print("%d rows written to %s" % (len(rows), path))
