// tests/inference/analysis/finite_results_test.cpp: every result comes back
// finite or fails with a code, whatever door a number beyond the range takes:
// function-node values from beliefs and from samples, drawn values of CG
// nodes and utilities of a sample, the sum of expected utilities, state
// values from KB files written by earlier releases, and values entered as
// evidence. Each fixture is made of finite parameters whose results leave
// the range; the expected values are worked out by hand.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "support/kb_files.h"
#include "support/kb_writer.h"
#include "support/net_text.h"
#include "support/parsed_domain.h"
#include "support/refusal.h"
#include "support/tolerances.h"

namespace {

using bx::test::parsed_domain;

constexpr double number_max = std::numeric_limits<bx_number_t>::max();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string number_text(double x)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", x);
    return text;
}

parsed_domain parse(const std::string& text)
{
    parsed_domain parsed = bx::test::parse_net_string(text);
    EXPECT_NE(nullptr, parsed.domain) << "the fixture must read: " << text;
    return parsed;
}

// X ~ N(10, 1) and N numbered with the values 0 and 1E+308 and P(N) = (0,
// 1), so that N is 1E+308 in the beliefs and in every sample; one function
// node F over both with the expression given.
std::string function_net(const char* expression)
{
    return std::string("net {}\n"
                       "node N { subtype = number; states = (\"zero\" \"big\"); state_values = (0 1E+308); }\n"
                       "continuous node X {}\n"
                       "function F {}\n"
                       "potential (N) { data = (0 1); }\n"
                       "potential (X) { data = ( normal ( 10, 1 ) ); }\n"
                       "potential (F | N X) { model_nodes = (); model_data = ( ") +
           expression + " ); }\n";
}

TEST(FiniteResults, FunctionNodeValuesBeyondTheRangeFailWithOverflow)
{
    struct value_case {
        const char* expression;
        bool overflows;
    };
    const value_case cases[] = {
        {"X * 1E+308", true},
        {"exp (X * 100)", true},
        {"N * 10", true},
        {"10 ^ (X * 100)", true},
        {"X * 1E+308 - X * 1E+308", true},  // inf - inf: a NaN made of an overflow
        {"-(N * 10)", true},
        {"X * 2 + N / 1E+308", false},      // 2 X + 1
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(c.expression);
        parsed_domain parsed = parse(function_net(c.expression));
        if (!parsed.domain) continue;
        bx_domain_t domain = parsed.domain.get();
        bx_node_t f = parsed.node("F");
        bx_node_t x = parsed.node("X");

        ASSERT_EQ(0, bx_domain_compile(domain));
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        stale_error_code();
        const double value = bx_node_get_value(f);
        if (c.overflows) {
            EXPECT_EQ(-1.0, value);
            EXPECT_EQ(bx_error_overflow, bx_error_code());
        } else {
            EXPECT_NEAR(21.0, value, 1e-9);  // 2 x 10 + 1
            EXPECT_EQ(bx_error_none, bx_error_code());
        }

        // From a sample, compiled and not.
        for (int compiled : {1, 0}) {
            SCOPED_TRACE(compiled ? "compiled" : "uncompiled");
            if (!compiled) {
                ASSERT_EQ(0, bx_domain_uncompile(domain));
            }
            ASSERT_EQ(0, bx_domain_simulate(domain));
            const double sampled_x = bx_node_get_sampled_value(x);
            ASSERT_TRUE(std::isfinite(sampled_x));
            stale_error_code();
            const double sampled = bx_node_get_sampled_value(f);
            if (c.overflows) {
                EXPECT_EQ(-1.0, sampled);
                EXPECT_EQ(bx_error_overflow, bx_error_code());
            } else {
                EXPECT_NEAR(2 * sampled_x + 1, sampled, 1e-9);
                EXPECT_EQ(bx_error_none, bx_error_code());
            }
        }
    }
}

// A -> X -> Y with X ~ N(m, 1), m half the largest double (set through the
// setter: CG parameters are doubles in both builds, while the NET reader
// takes only numbers of the number type), and Y = factor X + e.
parsed_domain chain_domain(double factor)
{
    parsed_domain parsed = parse("net {}\n"
                                 "node A { states = (\"a0\" \"a1\"); }\n"
                                 "continuous node X {}\n"
                                 "continuous node Y {}\n"
                                 "potential (A) { data = (0.5 0.5); }\n"
                                 "potential (X | A) { data = ( normal ( 0, 1 ) normal ( 0, 1 ) ); }\n"
                                 "potential (Y | X) { data = ( normal ( " + number_text(factor) + " * X, 1 ) ); }\n");
    for (size_t c = 0; parsed.domain && c < 2; ++c) {
        EXPECT_EQ(0, bx_node_set_alpha(parsed.node("X"), DBL_MAX / 2, c));
    }
    return parsed;
}

TEST(FiniteResults, DrawnValuesBeyondTheRangeFailWithOverflowAsTheMeanDoes)
{
    struct draw_case {
        double factor;
        bool overflows;
    };
    for (const draw_case c : {draw_case{10, true}, draw_case{-10, true}, draw_case{0.5, false}}) {
        SCOPED_TRACE(c.factor);
        parsed_domain parsed = chain_domain(c.factor);
        if (!parsed.domain) continue;
        bx_domain_t domain = parsed.domain.get();
        bx_node_t y = parsed.node("Y");
        ASSERT_EQ(0, bx_domain_compile(domain));
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        const double mean = bx_node_get_mean(y);
        EXPECT_EQ(c.overflows ? bx_error_overflow : bx_error_none, bx_error_code()) << mean;

        for (int compiled : {1, 0}) {
            SCOPED_TRACE(compiled ? "compiled" : "uncompiled");
            if (!compiled) {
                ASSERT_EQ(0, bx_domain_uncompile(domain));
            }
            stale_error_code();
            const bx_status_t status = bx_domain_simulate(domain);
            if (c.overflows) {
                EXPECT_EQ(bx_error_overflow, status);
                EXPECT_EQ(bx_error_overflow, bx_error_code());
                // Nothing was stored: the domain holds no sample.
                EXPECT_EQ(-1.0, bx_node_get_sampled_value(y));
                EXPECT_EQ(bx_error_usage, bx_error_code());
            } else {
                ASSERT_EQ(0, status);
                const double sampled = bx_node_get_sampled_value(y);
                EXPECT_TRUE(std::isfinite(sampled));
                // Half the mean: a deviate of sd 1 is lost in rounding.
                EXPECT_NEAR(DBL_MAX / 4, sampled, DBL_MAX * 1e-12);
            }
        }
    }
}

// A utility of the drawn configuration that a table's data made infinite or
// NaN fails the draw, compiled or not, and the earlier sample stays.
TEST(FiniteResults, AnInfiniteUtilityInASampleFailsWithOverflowAndKeepsTheSample)
{
    for (const double entry : {inf, -inf, nan}) {
        SCOPED_TRACE(entry);
        parsed_domain parsed = parse("net {}\n"
                                     "node A { states = (\"a0\" \"a1\"); }\n"
                                     "utility U {}\n"
                                     "potential (A) { data = (0 1); }\n"
                                     "potential (U | A) { data = (1 5); }\n");
        if (!parsed.domain) continue;
        bx_domain_t domain = parsed.domain.get();
        bx_node_t u = parsed.node("U");
        bx_number_t* data = bx_table_get_data(bx_node_get_table(u));
        ASSERT_EQ(0, bx_domain_compile(domain));
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        for (int compiled : {1, 0}) {
            SCOPED_TRACE(compiled ? "compiled" : "uncompiled");
            if (!compiled) {
                ASSERT_EQ(0, bx_domain_uncompile(domain));
                data[1] = 5;
            }
            ASSERT_EQ(0, bx_domain_simulate(domain));
            EXPECT_EQ(bx_number_t(5), bx_node_get_sampled_utility(u));  // A is always a1
            data[1] = static_cast<bx_number_t>(entry);  // written through the data, not touched
            stale_error_code();
            EXPECT_EQ(bx_error_overflow, bx_domain_simulate(domain));
            EXPECT_EQ(bx_error_overflow, bx_error_code());
            if (compiled) {
                EXPECT_EQ(1.0, bx_domain_get_probability_of_random_selection(domain));
            }
            EXPECT_EQ(bx_number_t(5), bx_node_get_sampled_utility(u));
        }
    }
}

// Utility nodes without parents whose expected utilities are the entries
// given; the sum of all of them.
TEST(FiniteResults, TheSumOfExpectedUtilitiesIsCheckedOnceAtTheEnd)
{
    struct sum_case {
        std::vector<double> utilities;
        double total;  // NaN: overflow
    };
    const sum_case cases[] = {
        // Beyond the range on its way, within it at the end: summed in
        // double, this is within reach of the single-precision build only.
        {{number_max, number_max, -number_max}, bx::test::kSinglePrecision ? number_max : nan},
        {{-number_max, -number_max, number_max}, bx::test::kSinglePrecision ? -number_max : nan},
        {{number_max, number_max}, nan},
        {{-number_max, -number_max / 2}, nan},
        {{number_max, -number_max, 1.5}, 1.5},
        {{number_max / 2, number_max / 2}, number_max},
    };
    for (const sum_case& c : cases) {
        SCOPED_TRACE(c.utilities.size());
        SCOPED_TRACE(c.utilities[1]);
        std::string text = "net {}\nnode A { states = (\"a0\" \"a1\"); }\npotential (A) { data = (0.5 0.5); }\n";
        for (size_t i = 0; i < c.utilities.size(); ++i) {
            const std::string name = "U" + std::to_string(i);
            text += "utility " + name + " {}\npotential (" + name + ") { data = (0); }\n";
        }
        parsed_domain parsed = parse(text);
        if (!parsed.domain) continue;
        bx_domain_t domain = parsed.domain.get();
        for (size_t i = 0; i < c.utilities.size(); ++i) {
            const std::string name = "U" + std::to_string(i);
            bx_table_get_data(bx_node_get_table(parsed.node(name.c_str())))[0] =
                static_cast<bx_number_t>(c.utilities[i]);
        }
        ASSERT_EQ(0, bx_domain_compile(domain));
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        stale_error_code();
        const bx_number_t total = bx_domain_get_expected_utility(domain);
        if (std::isnan(c.total)) {
            EXPECT_EQ(bx_number_t(-1), total);
            EXPECT_EQ(bx_error_overflow, bx_error_code());
        } else {
            EXPECT_EQ(static_cast<bx_number_t>(c.total), total);
            EXPECT_EQ(bx_error_none, bx_error_code());
        }
    }
}

// A KB file with the state values (0 v) of a numbered node, as an earlier
// release wrote it from bx_node_set_state_value (N, 1, v): the file is made
// from a domain whose record holds v.
TEST(FiniteResults, AKbFileWithAnInfiniteStateValueLoadsTheLargestFinite)
{
    struct load_case {
        double written;
        double loaded;  // NaN: the file is refused
    };
    const load_case cases[] = {
        {inf, DBL_MAX},
        {-inf, -DBL_MAX},
        {nan, nan},
        {1E+308, 1E+308},  // finite values load as they are
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.written);
        parsed_domain parsed = parse("net {}\n"
                                     "node N { subtype = number; states = (\"zero\" \"far\"); state_values = (0 1); }\n"
                                     "potential (N) { data = (0 1); }\n");
        if (!parsed.domain) continue;
        parsed.node("N")->discrete.state_values[1] = c.written;
        const bx::test::bytes stream = bx::test::kb_stream(parsed.domain.get(), bx::test::kb_layout{});
        ASSERT_FALSE(stream.empty());
        bx::test::kb_file file;
        bx::test::write_gz(file.path, stream);
        stale_error_code();
        bx::test::domain_ptr loaded = bx::test::load(file.path);
        if (std::isnan(c.loaded)) {
            EXPECT_EQ(nullptr, loaded);
            EXPECT_EQ(bx_error_bad_kb_format, bx_error_code());
            continue;
        }
        ASSERT_NE(nullptr, loaded) << bx_error_name(bx_error_code());
        bx_node_t n = bx_domain_get_node_by_name(loaded.get(), "N");
        EXPECT_EQ(0.0, bx_node_get_state_value(n, 0));
        EXPECT_EQ(c.loaded, bx_node_get_state_value(n, 1));
        // The NET text of the loaded domain reads back to the same value.
        bx_status_t code = bx_error_error;
        const std::string text = bx::test::net_text(loaded.get(), &code);
        ASSERT_EQ(0, code);
        parsed_domain again = parse(text);
        if (!again.domain) continue;
        EXPECT_EQ(c.loaded, bx_node_get_state_value(again.node("N"), 1));
    }
}

TEST(FiniteResults, AKbFileWithAnEnteredValueThatIsNotFiniteIsRefused)
{
    for (const double value : {1.5, nan, inf, -inf}) {
        SCOPED_TRACE(value);
        parsed_domain parsed = parse("net {}\ncontinuous node X {}\npotential (X) { data = ( normal ( 0, 1 ) ); }\n");
        if (!parsed.domain) continue;
        bx_node_t x = parsed.node("X");
        ASSERT_EQ(0, bx_node_enter_value(x, 1.5));
        // As an earlier release stored a value it was given.
        x->continuous.entered_value = value;
        const bx::test::bytes stream = bx::test::kb_stream(parsed.domain.get(), bx::test::kb_layout{});
        ASSERT_FALSE(stream.empty());
        bx::test::kb_file file;
        bx::test::write_gz(file.path, stream);
        stale_error_code();
        bx::test::domain_ptr loaded = bx::test::load(file.path);
        if (!std::isfinite(value)) {
            EXPECT_EQ(nullptr, loaded);
            EXPECT_EQ(bx_error_bad_kb_format, bx_error_code());
            continue;
        }
        ASSERT_NE(nullptr, loaded) << bx_error_name(bx_error_code());
        EXPECT_EQ(value, bx_node_get_entered_value(bx_domain_get_node_by_name(loaded.get(), "X")));
    }
}

TEST(FiniteResults, EnteredValuesMustBeFinite)
{
    parsed_domain parsed = parse("net {}\ncontinuous node X {}\npotential (X) { data = ( normal ( 0, 1 ) ); }\n");
    ASSERT_NE(nullptr, parsed.domain);
    bx_node_t x = parsed.node("X");
    ASSERT_EQ(0, bx_node_enter_value(x, 1.5));
    for (const double value : {nan, -nan, inf, -inf}) {
        SCOPED_TRACE(value);
        stale_error_code();
        EXPECT_EQ(bx_error_usage, bx_node_enter_value(x, value));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(1.5, bx_node_get_entered_value(x));
    }
    // The largest finite values are values like any other.
    EXPECT_EQ(0, bx_node_enter_value(x, -DBL_MAX));
    EXPECT_EQ(-DBL_MAX, bx_node_get_entered_value(x));
}

}  // namespace
