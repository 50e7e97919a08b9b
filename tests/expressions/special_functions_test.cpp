// tests/expressions/special_functions_test.cpp: the error function and its
// complements, the incomplete beta and gamma ratios and the interval
// probabilities of every distribution family, against reference values
// computed independently with mpmath (special_functions_reference.py writes
// the fixture special_functions_reference.txt beside this file), plus the
// argument checks and error codes of the ratios.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "expressions/expressions.h"
#include "support/refusal.h"

namespace {

// One fixture line: the raw text is kept for failure traces, the first whitespace field names the
// function, and every later field becomes a number.
struct reference_row {
    std::string text;
    std::string name;
    std::vector<double> numbers;  // arguments, then results
};

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's fatal assertions need a void function.
// A missing file therefore yields no rows, and the caller's row-count check stops the test.
std::vector<reference_row> read_reference()
{
    std::string path = __FILE__;
    // If the path has no '/', find_last_of gives npos, and npos + 1 wraps to 0. The fixture is
    // then looked up by its bare name, relative to the working directory.
    path = path.substr(0, path.find_last_of('/') + 1) + "special_functions_reference.txt";
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::vector<reference_row> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        reference_row row{line, {}, {}};
        fields >> row.name;
        // strtod with no end pointer turns a field that is not a number into 0 without any error.
        for (std::string number; fields >> number;) row.numbers.push_back(std::strtod(number.c_str(), nullptr));
        rows.push_back(row);
    }
    return rows;
}

// The error function and the ratios must agree to 1e-13 relative; an
// interval probability, a difference of nearly equal values on a narrow
// interval, to 1e-13 relative or 1e-15 absolute, whichever is looser.
void expect_relative(double expected, double actual)
{
    // The bound scales with the expected value. Expected 2e-3 allows 2e-16, and an expected 0 must
    // match exactly.
    EXPECT_NEAR(expected, actual, 1e-13 * std::fabs(expected));
}

void expect_interval(double expected, double actual)
{
    // The absolute floor takes over for small probabilities. Expected 1e-5 gives a relative bound
    // of 1e-18, so 1e-15 is used instead.
    EXPECT_NEAR(expected, actual, std::max(1e-13 * std::fabs(expected), 1e-15));
}

using interval_function = std::function<double(const double*)>;

// Maps each fixture name to its argument count and a wrapper that unpacks the row. Built once, on
// the first call, as a function-local static.
const std::map<std::string, std::pair<size_t, interval_function>>& interval_functions()
{
    static const std::map<std::string, std::pair<size_t, interval_function>> functions = {
        {"Gauss_cdf", {4, [](const double* x) { return _bx_Gauss_cdf(x[0], x[1], x[2], x[3]); }}},
        {"LogNormal_cdf", {4, [](const double* x) { return _bx_LogNormal_cdf(x[0], x[1], x[2], x[3]); }}},
        {"Weibull_cdf", {4, [](const double* x) { return _bx_Weibull_cdf(x[0], x[1], x[2], x[3]); }}},
        {"Exponential_cdf", {3, [](const double* x) { return _bx_Exponential_cdf(x[0], x[1], x[2]); }}},
        {"Uniform_cdf", {4, [](const double* x) { return _bx_Uniform_cdf(x[0], x[1], x[2], x[3]); }}},
        {"Triangular_cdf", {5, [](const double* x) { return _bx_Triangular_cdf(x[0], x[1], x[2], x[3], x[4]); }}},
        {"Beta_cdf", {6, [](const double* x) { return _bx_Beta_cdf(x[0], x[1], x[2], x[3], x[4], x[5]); }}},
        {"Gamma_cdf", {4, [](const double* x) { return _bx_Gamma_cdf(x[0], x[1], x[2], x[3]); }}},
        {"Binomial_cdf", {5, [](const double* x) { return _bx_Binomial_cdf(x[0], x[1], x[2], x[3], x[4]); }}},
        {"NegativeBinomial_cdf",
         {5, [](const double* x) { return _bx_NegativeBinomial_cdf(x[0], x[1], x[2], x[3], x[4]); }}},
        {"Poisson_cdf", {3, [](const double* x) { return _bx_Poisson_cdf(x[0], x[1], x[2]); }}},
        {"chi_square_c", {2, [](const double* x) { return _bx_chi_square_c(x[0], static_cast<size_t>(x[1])); }}},
    };
    return functions;
}

TEST(SpecialFunctions, AgreeWithTheIndependentReference)
{
    const std::vector<reference_row> rows = read_reference();
    // More than 500 rows guards against an empty or truncated fixture, including the unreadable
    // file that read_reference only reports.
    ASSERT_GT(rows.size(), 500u);
    // Counts the rows for each name, so the loops after the table can require at least one row per
    // function.
    std::map<std::string, size_t> seen;
    for (const reference_row& row : rows) {
        SCOPED_TRACE(row.text);
        const std::vector<double>& x = row.numbers;
        ++seen[row.name];
        if (row.name == "erf" || row.name == "erfc" || row.name == "erfcx") {
            ASSERT_EQ(2u, x.size());
            // erfcx rows are checked against the scaled complement.
            const bx_erf_kind_t kind = row.name == "erf"    ? bx_erf_kind_erf
                                       : row.name == "erfc" ? bx_erf_kind_erfc
                                                            : bx_erf_kind_scaled_erfc;
            expect_relative(x[1], _bx_calerf(x[0], kind));
        } else if (row.name == "beta_ratio") {
            ASSERT_EQ(6u, x.size());
            // Presetting the outputs to -1 makes an output the ratio never wrote fail the
            // comparison.
            double w = -1, w1 = -1;
            // The beta ratio returns 0 on success, whereas the gamma ratio below returns the error
            // code itself.
            ASSERT_EQ(0, _bx_beta_ratio(x[0], x[1], x[2], x[3], &w, &w1));
            EXPECT_EQ(bx_error_none, bx_error_code());
            expect_relative(x[4], w);
            expect_relative(x[5], w1);
        } else if (row.name == "gamma_ratio") {
            ASSERT_EQ(4u, x.size());
            double p = -1, q = -1;
            ASSERT_EQ(bx_error_none, _bx_gamma_ratio(x[0], x[1], &p, &q));
            EXPECT_EQ(bx_error_none, bx_error_code());
            expect_relative(x[2], p);
            expect_relative(x[3], q);
        } else {
            auto function = interval_functions().find(row.name);
            ASSERT_NE(interval_functions().end(), function) << "unknown function";
            // An interval row holds the function's arguments followed by exactly one expected
            // probability.
            ASSERT_EQ(function->second.first + 1, x.size());
            expect_interval(x.back(), function->second.second(x.data()));
        }
    }
    // Every function is covered.
    for (const char* name : {"erf", "erfc", "erfcx", "beta_ratio", "gamma_ratio"}) EXPECT_GT(seen[name], 0u) << name;
    // Also fails when a function in the table has no fixture row, so the map and the fixture must
    // grow together.
    for (const auto& function : interval_functions()) EXPECT_GT(seen[function.first], 0u) << function.first;
}

TEST(SpecialFunctions, GiveTheWorkedValues)
{
    // Zero up to DBL_MAX covers the upper half of the standard normal.
    EXPECT_DOUBLE_EQ(0.5, _bx_Gauss_cdf(0, DBL_MAX, 0, 1));
    EXPECT_NEAR(2.8566e-7, _bx_Gauss_cdf(5, 6, 0, 1), 0.00005e-7);
    // A degenerate interval gives exactly 0, and so does the reversed one on the next line.
    EXPECT_EQ(0.0, _bx_Gauss_cdf(1, 1, 0, 1));
    EXPECT_EQ(0.0, _bx_Gauss_cdf(2, 1, 0, 1));
    // The result is 1 - e^(-1/2) for the interval [0, 1], so the third argument divides x.
    EXPECT_DOUBLE_EQ(1 - std::exp(-0.5), _bx_Exponential_cdf(0, 1, 2));
    EXPECT_DOUBLE_EQ(0.5, _bx_Triangular_cdf(0, 1, 0, 1, 2));
    EXPECT_DOUBLE_EQ(0.125, _bx_Binomial_cdf(0, 1, 3, 0.5, 0.5));
    // An interval lying wholly above the trial count 3 has no mass.
    EXPECT_EQ(0.0, _bx_Binomial_cdf(4, 9, 3, 0.5, 0.5));
    // With a mean of 0, all the mass is at 0: the interval [0, 1] holds it all, and [1, DBL_MAX]
    // holds none.
    EXPECT_EQ(1.0, _bx_Poisson_cdf(0, 1, 0));
    EXPECT_EQ(0.0, _bx_Poisson_cdf(1, DBL_MAX, 0));
    // 3.8415 is the 95% point of chi-square with one degree of freedom, so the upper tail is 0.05.
    EXPECT_NEAR(0.05, _bx_chi_square_c(3.841458820694124, 1), 1e-12);
    EXPECT_EQ(1.0, _bx_chi_square_c(-2, 3));  // no mass below 0
    // Empty intervals and NaN give 0, never a negative probability.
    EXPECT_EQ(0.0, _bx_Uniform_cdf(3, 2, 0, 10));
    EXPECT_EQ(0.0, _bx_Weibull_cdf(5, 3, 2, 1));
    EXPECT_EQ(0.0, _bx_Gauss_cdf(0, 1, std::nan(""), 1));
}

TEST(SpecialFunctions, RatiosCheckTheirArguments)
{
    // Shared by both tables. The gamma cases use only a and x and leave b and y at 0.
    struct Case {
        const char* name;
        double a, b, x, y;
        int code;  // bx_error_t of the failure, 0 for success
    };
    const double nan = std::nan("");
    // x and y must sum to 1 within a few ulps. 0.7000000000001 is about 1e-13 off and is refused,
    // while 2 * DBL_EPSILON is accepted.
    const Case beta_cases[] = {
        {"y does not complement x", 2, 3, 0.3, 0.7000000000001, bx_error_usage},
        {"negative shape", -1, 3, 0.3, 0.7, bx_error_usage},
        {"x above 1", 2, 3, 1.5, -0.5, bx_error_usage},
        {"NaN x", 2, 3, nan, nan, bx_error_usage},
        {"both shapes 0", 0, 0, 0.5, 0.5, bx_error_usage},
        {"x and a 0", 0, 2, 0, 1, bx_error_usage},
        {"y and b 0", 2, 0, 1, 0, bx_error_usage},
        {"x + y within 3 ulps of 1", 2, 3, 0.3, 0.7 + 2 * DBL_EPSILON, bx_error_none},
        {"a shape of 0 puts all mass at 0", 0, 2, 0.25, 0.75, bx_error_none},
    };
    for (const Case& c : beta_cases) {
        SCOPED_TRACE(c.name);
        double w = -1, w1 = -1;
        // The io preset shows that the ratio writes bx_error_none on success as well, instead of
        // leaving an earlier code.
        _bx_error_code = bx_error_io;  // the ratio sets the code either way
        // Only whether the call failed is compared here, since the beta ratio's nonzero return is
        // not the code.
        EXPECT_EQ(c.code != 0, _bx_beta_ratio(c.a, c.b, c.x, c.y, &w, &w1) != 0);
        EXPECT_EQ(c.code, bx_error_code());
    }
    double w, w1;
    // With a = 0 all the mass sits at 0, so w is exactly 1 and w1 exactly 0.
    ASSERT_EQ(0, _bx_beta_ratio(0, 2, 0.25, 0.75, &w, &w1));
    EXPECT_EQ(1.0, w);
    EXPECT_EQ(0.0, w1);

    const Case gamma_cases[] = {
        {"negative a", -1, 0, 1, 0, bx_error_usage},
        {"negative x", 1, 0, -1, 0, bx_error_usage},
        {"both 0", 0, 0, 0, 0, bx_error_usage},
        {"NaN x", 1, 0, nan, 0, bx_error_usage},
        {"x 0", 2, 0, 0, 0, bx_error_none},
        {"a 0", 0, 0, 2, 0, bx_error_none},
        {"x infinite", 2, 0, INFINITY, 0, bx_error_none},
    };
    for (const Case& c : gamma_cases) {
        SCOPED_TRACE(c.name);
        double p = -1, q = -1;
        _bx_error_code = bx_error_io;
        // The gamma ratio returns the same code it stores.
        EXPECT_EQ(c.code, _bx_gamma_ratio(c.a, c.x, &p, &q));
        EXPECT_EQ(c.code, bx_error_code());
        if (c.code == 0) {
            // Each accepted edge case has an exact answer. x = 0 with a = 2 gives p = 0; a = 0
            // with x = 2 gives p = 1; an infinite x gives p = 1.
            EXPECT_EQ(c.x <= c.a ? 0.0 : 1.0, p);
            EXPECT_EQ(1 - p, q);
        }
    }
}

TEST(SpecialFunctions, FailedRatiosMakeIntervalsFailWithTheirCode)
{
    // A shape of NaN reaches the ratio, which refuses it.
    _bx_error_code = bx_error_io;
    // The interval function reports a refused ratio as -1 and keeps the ratio's usage code.
    EXPECT_EQ(-1.0, _bx_Beta_cdf(0.1, 0.2, nan(""), 2, 0, 1));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, _bx_Gamma_cdf(1, 2, -1, 1));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, _bx_Poisson_cdf(1, 3, nan("")));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // The counting functions clear the code before they start.
    _bx_error_code = bx_error_io;
    EXPECT_EQ(0.0, _bx_NegativeBinomial_cdf(3, 2, 1, 0.5, 0.5));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

}  // namespace
