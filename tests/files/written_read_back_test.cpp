// tests/files/written_read_back_test.cpp: values at the edges of what the
// writers can express: infinities and NaN in NET table data and
// expressions, case values and CG parameters at the edge of the double
// range, read
// back as they were; values the readers refuse (negative entries of flat
// probability tables, CG parameters that are not finite and negative
// variances, infinite experience counts, utilities that are not finite,
// NaN state values, negative node sizes, missing items the reader cannot
// see) make the write fail with usage before any file is made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bxapi.h"
#include "tables/tables.h"
#include "support/kb_files.h"
#include "support/net_text.h"
#include "support/parse_messages.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::test::domain_ptr;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The same double, NaN equal to NaN of the same sign.
bool same(double a, double b)
{
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    return a == b;
}

domain_ptr parse(const std::string& text)
{
    return domain_ptr(bx_net_parse_domain_from_string(text.c_str(), nullptr, nullptr));
}

// A path in /tmp that does not exist yet; removed at the end.
struct fresh_path {
    std::string path;
    fresh_path()
    {
        bx::test::temporary_file file("");
        path = file.path + ".out";
    }
    ~fresh_path() { std::remove(path.c_str()); }
    bool exists() const { return access(path.c_str(), F_OK) == 0; }
};

TEST(WrittenReadBack, NonFiniteNumbersInNetFiles)
{
    const double values[] = {inf, -inf, nan, -nan, 1e308, -0.0};
    for (double value : values) {
        SCOPED_TRACE(value);
        // Entries of a nested probability table, a utility table and an
        // experience table (whose utilities and counts must be finite in
        // the number type: the writer refuses others, below).
        domain_ptr domain(bx_new_domain());
        bx_node_t a = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
        bx_node_t b = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
        bx_node_t u = bx_domain_new_node(domain.get(), bx_node_category_utility, bx_node_kind_none);
        ASSERT_TRUE(a && b && u) << bx_error_code();
        ASSERT_EQ(0, bx_node_set_number_of_states(a, 2));
        ASSERT_EQ(0, bx_node_set_number_of_states(b, 2));
        ASSERT_EQ(0, bx_node_add_parent(b, a));
        ASSERT_EQ(0, bx_node_add_parent(u, a));
        ASSERT_EQ(0, bx_node_set_name(b, "B"));
        ASSERT_EQ(0, bx_node_set_name(u, "U"));
        bx_table_get_data(bx_node_get_table(b))[1] = bx_number_t(value);
        const bool finite_utility = std::isfinite(bx_number_t(value));
        if (finite_utility) bx_table_get_data(bx_node_get_table(u))[0] = bx_number_t(value);
        bx_table_t experience = bx_node_get_experience_table(b);
        ASSERT_NE(nullptr, experience);
        const bool finite_count = !std::isinf(bx_number_t(value));
        if (finite_count) bx_table_get_data(experience)[1] = bx_number_t(value);
        bx_status_t code = 0;
        std::string text = bx::test::net_text(domain.get(), &code);
        ASSERT_EQ(0, code);
        domain_ptr copy = parse(text);
        ASSERT_NE(nullptr, copy) << text;
        auto node = [&](const char* name) { return bx_domain_get_node_by_name(copy.get(), name); };
        EXPECT_TRUE(same(double(bx_number_t(value)), double(bx_table_get_data(bx_node_get_table(node("B")))[1])));
        if (finite_utility) {
            EXPECT_TRUE(same(double(bx_number_t(value)), double(bx_table_get_data(bx_node_get_table(node("U")))[0])));
        }
        if (finite_count) {
            EXPECT_TRUE(same(double(bx_number_t(value)),
                             double(bx_table_get_data(bx_node_get_experience_table(node("B")))[1])));
        }

        // A CG mean, coefficient and variance: finite ones only (the
        // writer refuses others, below).
        if (!std::isfinite(value)) continue;
        domain_ptr cg(bx_new_domain());
        bx_node_t x = bx_domain_new_node(cg.get(), bx_node_category_chance, bx_node_kind_continuous);
        bx_node_t y = bx_domain_new_node(cg.get(), bx_node_category_chance, bx_node_kind_continuous);
        ASSERT_TRUE(x && y);
        ASSERT_EQ(0, bx_node_add_parent(y, x));
        ASSERT_EQ(0, bx_node_set_name(x, "X"));
        ASSERT_EQ(0, bx_node_set_name(y, "Y"));
        bx_table_t y_table = bx_node_get_table(y);
        ASSERT_NE(nullptr, y_table);
        ASSERT_EQ(0, bx_node_set_alpha(y, value, 0));
        ASSERT_EQ(0, bx_node_set_beta(y, value, x, 0));
        if (!(value < 0)) {
            ASSERT_EQ(0, bx_node_set_gamma(y, value, 0));
        }
        const double gamma = bx_node_get_gamma(y, 0);
        text = bx::test::net_text(cg.get(), &code);
        ASSERT_EQ(0, code);
        domain_ptr cg_copy = parse(text);
        ASSERT_NE(nullptr, cg_copy) << text;
        bx_node_t y2 = bx_domain_get_node_by_name(cg_copy.get(), "Y");
        bx_node_t x2 = bx_domain_get_node_by_name(cg_copy.get(), "X");
        EXPECT_TRUE(same(value == 0 ? 0.0 : value, bx_node_get_alpha(y2, 0))) << text;
        EXPECT_TRUE(same(value == 0 ? 0.0 : value, bx_node_get_beta(y2, x2, 0))) << text;
        EXPECT_TRUE(same(gamma, bx_node_get_gamma(y2, 0))) << text;
    }
}

// Gives the domain a continuous node X with a continuous parent Y and puts
// the value into X's CG row at the offset: the intercept, the variance or
// the coefficient on Y.
void spoil_cg(bx_domain_t domain, size_t offset, double value)
{
    bx_node_t x = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t y = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_continuous);
    ASSERT_EQ(0, bx_node_add_parent(x, y));
    bx_node_get_table(x)->cg_data[offset] = value;
}

// What the reader refuses is refused by the writer, with no text or file.
TEST(WrittenReadBack, ValuesTheNetReaderRefusesAreNotWritten)
{
    struct example {
        const char* what;
        void (*spoil)(bx_domain_t, bx_node_t a, bx_node_t b);
    };
    const example examples[] = {
        {"negative entry of a table over one node",
         [](bx_domain_t, bx_node_t a, bx_node_t) { bx_table_get_data(bx_node_get_table(a))[0] = bx_number_t(-0.5); }},
        {"negative node size", [](bx_domain_t d, bx_node_t, bx_node_t) { bx_domain_set_node_size(d, -5, 20); }},
        {"infinite experience count",
         [](bx_domain_t, bx_node_t, bx_node_t b) {
             bx_table_get_data(bx_node_get_experience_table(b))[1] = std::numeric_limits<bx_number_t>::infinity();
         }},
        // Utilities that are not finite, written through a table's data.
        {"infinite utility",
         [](bx_domain_t d, bx_node_t a, bx_node_t) {
             bx_node_t u = bx_domain_new_node(d, bx_node_category_utility, bx_node_kind_none);
             bx_node_add_parent(u, a);
             bx_table_get_data(bx_node_get_table(u))[1] = -std::numeric_limits<bx_number_t>::infinity();
         }},
        {"NaN utility",
         [](bx_domain_t d, bx_node_t, bx_node_t) {
             bx_node_t u = bx_domain_new_node(d, bx_node_category_utility, bx_node_kind_none);
             bx_table_get_data(bx_node_get_table(u))[0] = std::numeric_limits<bx_number_t>::quiet_NaN();
         }},
        // A NaN state value, and CG parameters that are not finite: the
        // setters refuse them, a KB file of an older version may hold them.
        {"NaN state value",
         [](bx_domain_t, bx_node_t a, bx_node_t) {
             bx_node_set_subtype(a, bx_node_subtype_number);
             bx_node_set_state_value(a, 0, 1.0);
             a->discrete.state_values[1] = nan;
         }},
        {"NaN variance", [](bx_domain_t d, bx_node_t, bx_node_t) { spoil_cg(d, _bx_cg_pair_offset(0, 0), nan); }},
        {"infinite variance", [](bx_domain_t d, bx_node_t, bx_node_t) { spoil_cg(d, _bx_cg_pair_offset(0, 0), inf); }},
        {"infinite mean", [](bx_domain_t d, bx_node_t, bx_node_t) { spoil_cg(d, _bx_cg_own_offset(0), -inf); }},
        {"NaN mean", [](bx_domain_t d, bx_node_t, bx_node_t) { spoil_cg(d, _bx_cg_own_offset(0), nan); }},
        {"infinite coefficient",
         [](bx_domain_t d, bx_node_t, bx_node_t) { spoil_cg(d, _bx_cg_pair_offset(1, 0), inf); }},
        {"NaN coefficient", [](bx_domain_t d, bx_node_t, bx_node_t) { spoil_cg(d, _bx_cg_pair_offset(1, 0), -nan); }},
    };
    for (const example& e : examples) {
        SCOPED_TRACE(e.what);
        domain_ptr domain(bx_new_domain());
        bx_node_t a = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
        bx_node_t b = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
        ASSERT_EQ(0, bx_node_set_number_of_states(a, 2));
        ASSERT_EQ(0, bx_node_add_parent(b, a));
        e.spoil(domain.get(), a, b);
        bx_status_t code = 0;
        EXPECT_EQ("", bx::test::net_text(domain.get(), &code));
        EXPECT_EQ(bx_error_usage, code);
        fresh_path file;
        EXPECT_EQ(bx_error_usage, bx_domain_save_as_net(domain.get(), file.path.c_str()));
        EXPECT_FALSE(file.exists());
    }
    // A negative entry of a nested table reads back (with a warning).
    domain_ptr domain(bx_new_domain());
    bx_node_t a = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t b = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(a, 2));
    ASSERT_EQ(0, bx_node_set_number_of_states(b, 2));
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_node_set_name(b, "B"));
    bx_table_get_data(bx_node_get_table(b))[1] = bx_number_t(-0.5);
    domain_ptr copy = parse(bx::test::net_text(domain.get()));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(bx_number_t(-0.5), bx_table_get_data(bx_node_get_table(bx_domain_get_node_by_name(copy.get(), "B")))[1]);
}

// Every state value the setter takes comes back from NET and KB files as
// it is stored: an infinity as the largest finite double (the NET word
// `infinity'), NaN not at all (refused when set).
TEST(WrittenReadBack, StateValuesTheSetterTakes)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t interval = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t number = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_name(interval, "I"));
    ASSERT_EQ(0, bx_node_set_name(number, "N"));
    for (bx_node_t node : {interval, number}) ASSERT_EQ(0, bx_node_set_number_of_states(node, 3));
    ASSERT_EQ(0, bx_node_set_subtype(interval, bx_node_subtype_interval));
    ASSERT_EQ(0, bx_node_set_subtype(number, bx_node_subtype_number));
    const double bounds[] = {-inf, 0.1, 1e300, inf};
    const double values[] = {inf, -1e-300, -inf};
    for (size_t i = 0; i < 4; ++i) ASSERT_EQ(0, bx_node_set_state_value(interval, i, bounds[i]));
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(0, bx_node_set_state_value(number, i, values[i]));
    EXPECT_EQ(bx_error_usage, bx_node_set_state_value(number, 1, nan));
    auto stored = [](bx_domain_t d, const char* name, size_t count) {
        bx_node_t node = bx_domain_get_node_by_name(d, name);
        std::vector<double> result;
        for (size_t i = 0; i < count; ++i) result.push_back(bx_node_get_state_value(node, i));
        return result;
    };
    const std::vector<double> want_bounds = {-DBL_MAX, 0.1, 1e300, DBL_MAX}, want_values = {DBL_MAX, -1e-300, -DBL_MAX};
    EXPECT_EQ(want_bounds, stored(domain.get(), "I", 4));
    EXPECT_EQ(want_values, stored(domain.get(), "N", 3));

    const std::string text = bx::test::net_text(domain.get());
    domain_ptr from_net = parse(text);
    ASSERT_NE(nullptr, from_net) << text;
    EXPECT_EQ(want_bounds, stored(from_net.get(), "I", 4)) << text;
    EXPECT_EQ(want_values, stored(from_net.get(), "N", 3)) << text;

    bx::test::kb_file file;
    ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), file.path.c_str(), nullptr));
    domain_ptr from_kb(bx_kb_load_domain(file.path.c_str(), nullptr));
    ASSERT_NE(nullptr, from_kb);
    EXPECT_EQ(want_bounds, stored(from_kb.get(), "I", 4));
    EXPECT_EQ(want_values, stored(from_kb.get(), "N", 3));
}

// Infinite number leaves read back; NaN leaves are refused when made.
TEST(WrittenReadBack, InfiniteNumbersInExpressions)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t x = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    ASSERT_EQ(0, bx_node_set_name(x, "X"));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_number_make_expression(nan));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    for (double value : {inf, -inf}) {
        bx_expression_t leaf = bx_number_make_expression(value);
        bx_expression_t node = bx_node_make_expression(x);
        bx_expression_t operands[] = {node, leaf, nullptr};
        bx_expression_t product = bx_make_composite_expression(bx_operator_multiply, operands);
        ASSERT_NE(nullptr, product);
        char* text = bx_expression_to_string(product);
        ASSERT_NE(nullptr, text);
        bx_expression_t back = bx_domain_string_to_expression(domain.get(), text, nullptr, nullptr);
        ASSERT_NE(nullptr, back) << text;
        EXPECT_EQ(value, bx_expression_get_number(bx_expression_get_operands(back)[1])) << text;
        std::free(text);
        bx_expression_delete(back);
        bx_expression_delete(product);
    }
}

// Data files: every case value comes back, the largest and the smallest
// doubles too. Infinite and NaN values are no case values (the setter and
// the reader refuse them), so no data file holds one.
TEST(WrittenReadBack, CaseValuesAtTheEdgesOfTheDoubleRange)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t x = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t a = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_name(x, "X"));
    ASSERT_EQ(0, bx_node_set_name(a, "A"));
    ASSERT_EQ(0, bx_node_set_number_of_states(a, 2));
    const double values[] = {DBL_MAX, -DBL_MAX, 4.9406564584124654e-324, 2.5};
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain.get(), 4));
    for (size_t c = 0; c < 4; ++c) {
        ASSERT_EQ(0, bx_node_set_case_value(x, c, values[c]));
        ASSERT_EQ(0, bx_node_set_case_state(a, c, c % 2));
    }
    for (double refused : {inf, -inf, nan}) EXPECT_EQ(bx_error_usage, bx_node_set_case_value(x, 0, refused));
    bx_node_t nodes[] = {x, a, nullptr};
    for (int counts = 0; counts < 2; ++counts) {
        fresh_path file;
        ASSERT_EQ(0, bx_domain_save_cases(domain.get(), file.path.c_str(), nodes, nullptr, counts, ", ", "*"));
        domain_ptr copy(bx_new_domain());
        bx_node_t x2 = bx_domain_new_node(copy.get(), bx_node_category_chance, bx_node_kind_continuous);
        bx_node_t a2 = bx_domain_new_node(copy.get(), bx_node_category_chance, bx_node_kind_discrete);
        ASSERT_EQ(0, bx_node_set_name(x2, "X"));
        ASSERT_EQ(0, bx_node_set_name(a2, "A"));
        ASSERT_EQ(0, bx_node_set_number_of_states(a2, 2));
        ASSERT_EQ(0, bx_domain_parse_cases(copy.get(), file.path.c_str(), nullptr, nullptr))
            << bx::test::file_contents(file.path);
        ASSERT_EQ(4u, bx_domain_get_number_of_cases(copy.get()));
        for (size_t c = 0; c < 4; ++c) {
            EXPECT_TRUE(same(values[c], bx_node_get_case_value(x2, c))) << c;
            EXPECT_EQ(c % 2, bx_node_get_case_state(a2, c));
        }
    }
}

// A missing item that the reader would not see is refused with no file:
// one node, no count column and an empty missing text (a blank line, which
// the reader skips), or an empty missing text without a comma between items.
TEST(WrittenReadBack, MissingItemsTheReaderCannotSee)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t b = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_name(a, "A"));
    ASSERT_EQ(0, bx_node_set_name(b, "B"));
    ASSERT_EQ(0, bx_node_set_number_of_states(a, 2));
    ASSERT_EQ(0, bx_node_set_number_of_states(b, 2));
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain.get(), 3));
    ASSERT_EQ(0, bx_node_set_case_state(a, 0, 1));
    ASSERT_EQ(0, bx_node_set_case_state(a, 2, 0));
    ASSERT_EQ(0, bx_node_set_case_state(b, 1, 1));
    bx_node_t one[] = {a, nullptr};
    bx_node_t two[] = {a, b, nullptr};
    struct example {
        bx_node_t* nodes;
        int counts;
        const char* separator;
        const char* missing;
        bool refused;
    };
    const example examples[] = {
        {one, 0, ",", "", true},   {one, 0, ", ", " ", true}, {two, 0, " ", "", true},  {two, 1, "\t", "", true},
        {one, 1, ",", "", false},  {two, 0, ",", "", false},  {two, 0, " , ", "", false}, {one, 0, ",", "*", false},
        {two, 0, " ", "?", false},
    };
    for (const example& e : examples) {
        SCOPED_TRACE(std::string("separator '") + e.separator + "' missing '" + e.missing + "' counts " +
                     std::to_string(e.counts) + (e.nodes == one ? " one node" : " two nodes"));
        fresh_path file;
        const bx_status_t status =
            bx_domain_save_cases(domain.get(), file.path.c_str(), e.nodes, nullptr, e.counts, e.separator, e.missing);
        if (e.refused) {
            EXPECT_EQ(bx_error_usage, status);
            EXPECT_FALSE(file.exists());
            continue;
        }
        ASSERT_EQ(0, status);
        domain_ptr copy(bx_new_domain());
        bx_node_t a2 = bx_domain_new_node(copy.get(), bx_node_category_chance, bx_node_kind_discrete);
        bx_node_t b2 = bx_domain_new_node(copy.get(), bx_node_category_chance, bx_node_kind_discrete);
        ASSERT_EQ(0, bx_node_set_name(a2, "A"));
        ASSERT_EQ(0, bx_node_set_name(b2, "B"));
        ASSERT_EQ(0, bx_node_set_number_of_states(a2, 2));
        ASSERT_EQ(0, bx_node_set_number_of_states(b2, 2));
        ASSERT_EQ(0, bx_domain_parse_cases(copy.get(), file.path.c_str(), nullptr, nullptr))
            << bx::test::file_contents(file.path);
        ASSERT_EQ(3u, bx_domain_get_number_of_cases(copy.get())) << bx::test::file_contents(file.path);
        for (size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(bx_node_case_is_set(a, c), bx_node_case_is_set(a2, c)) << c;
            if (bx_node_case_is_set(a, c)) {
                EXPECT_EQ(bx_node_get_case_state(a, c), bx_node_get_case_state(a2, c));
            }
            if (e.nodes == two) {
                EXPECT_EQ(bx_node_case_is_set(b, c), bx_node_case_is_set(b2, c)) << c;
            }
        }
    }
    // Without missing items an empty missing text is fine everywhere.
    fresh_path file;
    const size_t complete[] = {0, 2, size_t(-1)};
    EXPECT_EQ(0, bx_domain_save_cases(domain.get(), file.path.c_str(), one, complete, 0, ",", ""));
}

}  // namespace
