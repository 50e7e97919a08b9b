// tests/expressions/generate_test.cpp: table generation from models: the
// checks of the public calls, the validation of every slot with its log
// lines, the walks over parent configurations (interval parents sampled),
// what a failure leaves behind, and generation at junction-tree resets: on
// random networks whose tables come from models, the beliefs after every
// change of an expression or of a parent's state values agree with brute
// force over the tables the models describe, and exactly the changed tables
// are generated again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "support/brute_force.h"
#include "support/log_capture.h"
#include "support/test_domain.h"
#include "support/tolerances.h"
#include "support/refusal.h"

namespace {

// Hand-worked expectations use this tolerance directly; the brute-force comparison further down
// allows ten times as much.
constexpr double tolerance = bx::test::kHandTolerance;

// Sets the name and returns the same node, so a node can be created and named in one expression. A
// failed rename is recorded as a non-fatal failure, and the node is still returned.
bx_node_t named(bx_node_t node, const char* name)
{
    EXPECT_EQ(0, bx_node_set_name(node, name));
    return node;
}

// Parses in the domain's scope, so node names in the text resolve to that domain's nodes. A parse
// failure records the offending text and returns null, and the caller then passes that null on to
// bx_model_set_expression.
bx_expression_t parse(bx_domain_t domain, const std::string& text)
{
    bx_expression_t e = bx_domain_string_to_expression(domain, text.c_str(), nullptr, nullptr);
    EXPECT_NE(nullptr, e) << text;
    return e;
}

// Sets the slots of a node's model from texts (NULL leaves a slot empty).
void set_slots(bx_node_t node, const std::vector<const char*>& texts)
{
    // ASSERT inside a void helper only returns from the helper. Google Test records the fatal
    // failure, but the calling test keeps running.
    bx_model_t model = bx_node_get_model(node);
    ASSERT_NE(nullptr, model);
    // The text count must equal the model's slot count, which is one slot per configuration of the
    // model nodes. A model over P with 3 states takes 3 texts; a model over no nodes takes 1.
    ASSERT_EQ(texts.size(), bx_model_get_size(model));
    // A null entry skips its slot and keeps what it held: empty in a new model, or the earlier
    // expression. Later tests rely on this to replace one slot, as with {nullptr, "Distribution
    // (1, 4)"}.
    for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i]) {
            ASSERT_EQ(0, bx_model_set_expression(model, i, parse(bx_node_get_domain(node), texts[i])));
        }
}

bx_model_t new_model(bx_node_t node, std::vector<bx_node_t> model_nodes)
{
    // bx_node_new_model takes a null-terminated array. The terminator is appended to a by-value
    // copy, so an empty list becomes {nullptr}, which is a model with a single slot.
    model_nodes.push_back(nullptr);
    bx_model_t model = bx_node_new_model(node, model_nodes.data());
    EXPECT_NE(nullptr, model);
    return model;
}

// Copies the table data into doubles in table order, so results compare with == against plain
// vectors. Expected values such as 0.25 and 0.75 are exact in either number type.
std::vector<double> table_of(bx_node_t node)
{
    bx_table_t table = bx_node_get_table(node);
    const bx_number_t* data = bx_table_get_data(table);
    return std::vector<double>(data, data + bx_table_get_size(table));
}

// Interval state values are bounds, so n + 1 bounds make n states: {0, 10} is one interval and
// {-DBL_MAX, 0, 4} is two. Indexes run from 0 to n, one past the last state.
void set_interval(bx_node_t node, std::vector<double> bounds)
{
    ASSERT_EQ(0, bx_node_set_number_of_states(node, bounds.size() - 1));
    ASSERT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_interval));
    for (size_t i = 0; i < bounds.size(); ++i) ASSERT_EQ(0, bx_node_set_state_value(node, i, bounds[i]));
}

// One value per state. Generation refuses values that do not increase (see
// RefusesStateValuesThatDoNotIncrease).
void set_numbered(bx_node_t node, std::vector<double> values)
{
    ASSERT_EQ(0, bx_node_set_number_of_states(node, values.size()));
    ASSERT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_number));
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(0, bx_node_set_state_value(node, i, values[i]));
}

TEST(TableGeneration, RefusesNodesItCannotGenerate)
{
    bx::test::test_domain net;
    bx_node_t plain = net.discrete(2);
    bx_node_t function = net.node(bx_node_category_function, bx_node_kind_none);
    bx_node_t no_nodes[] = {nullptr};
    ASSERT_NE(nullptr, bx_node_new_model(function, no_nodes));
    EXPECT_EQ(bx_error_usage, bx_node_generate_table(nullptr));
    // The node is discrete but has no model, so it cannot be generated.
    EXPECT_EQ(bx_error_usage, bx_node_generate_table(plain));  // no model
    stale_error_code();
    // A function node has a model but no table to fill, so it is refused as well. The usage status
    // is also the current error code after the call.
    EXPECT_EQ(bx_error_usage, bx_node_generate_table(function));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(bx_error_usage, bx_domain_generate_tables(nullptr));
    EXPECT_EQ(bx_error_usage, bx_class_generate_tables(nullptr));
    // A domain whose nodes have no models has nothing to generate and succeeds.
    EXPECT_EQ(0, bx_domain_generate_tables(net.domain));  // nothing to generate
}

TEST(TableGeneration, ValidatesEverySlotAndLogsEachProblem)
{
    struct Case {
        const char* name;
        bx_node_category_t category;
        bx_node_subtype_t subtype;          // of the node
        std::vector<const char*> slots;     // over a labelled parent P of 3 states; NULL: empty
        bx_error_t code;
        const char* log;
    };
    // Each case gives C two states over P, whose states are a, b and c, so the model has three
    // slots. The expected logs show that every bad slot gets its own line before the failure, not
    // only the first bad slot.
    const Case cases[] = {
        {"two empty slots and an ill-typed one", bx_node_category_chance, bx_node_subtype_number,
         {nullptr, "if (P == 1, 0, 1)", nullptr}, bx_error_invalid_expression,
         "Using model for C to generate a conditional probability table\nNo expression at index 0\n"
         "Invalid expression at index 1\nNo expression at index 2\n"},
        {"a number for a Boolean node", bx_node_category_chance, bx_node_subtype_boolean, {"1", "true", "false"},
         bx_error_invalid_expression,
         "Using model for C to generate a conditional probability table\nInvalid expression at index 0\n"},
        {"a label for a numbered node", bx_node_category_decision, bx_node_subtype_number, {"0", "P", "1"},
         bx_error_invalid_expression, "Using model for C to generate a policy table\nInvalid expression at index 1\n"},
        {"a label for a utility node", bx_node_category_utility, bx_node_subtype_label, {"P", "1", "2"}, bx_error_invalid_expression,
         "Using model for C to generate a utility table\nInvalid expression at index 0\n"},
        {"a policy", bx_node_category_decision, bx_node_subtype_label,
         {"Distribution (1, 1)", "if (P == \"b\", \"x\", \"y\")", "\"y\""}, bx_error_none,
         "Using model for C to generate a policy table\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bx::test::test_domain net;
        bx_node_t p = named(net.discrete(3), "P");
        // Labels a, b and c go to states 0, 1 and 2, by each letter's offset from 'a'.
        for (const char* label : {"a", "b", "c"}) ASSERT_EQ(0, bx_node_set_state_label(p, size_t(*label - 'a'), label));
        const bool utility = c.category == bx_node_category_utility;
        // A utility node has no states, so it is created with kind none and gets no state count,
        // subtype or values.
        bx_node_t node = named(net.node(c.category, utility ? bx_node_kind_none : bx_node_kind_discrete), "C");
        if (!utility) {
            ASSERT_EQ(0, bx_node_set_number_of_states(node, 2));
            ASSERT_EQ(0, bx_node_set_subtype(node, c.subtype));
            // A numbered C takes values 0 and 1, so slots must yield numbers. A labelled C takes x
            // and y, so slots may yield those labels.
            if (c.subtype == bx_node_subtype_number) set_numbered(node, {0, 1});
            if (c.subtype == bx_node_subtype_label) {
                ASSERT_EQ(0, bx_node_set_state_label(node, 0, "x"));
                ASSERT_EQ(0, bx_node_set_state_label(node, 1, "y"));
            }
        }
        ASSERT_EQ(0, bx_node_add_parent(node, p));
        new_model(node, {p});
        set_slots(node, c.slots);
        // The capture is attached after the slots are set, so it holds only the lines of the
        // generation below.
        bx::test::log_capture log;
        bx_domain_set_log_file(net.domain, log.stream());
        const std::vector<double> before = table_of(node);
        EXPECT_EQ(c.code, bx_node_generate_table(node));
        EXPECT_EQ(c.log, log.text());
        // On failure, the table must stay exactly as it was, and the model stays marked changed so
        // a later generation tries again. On success, the changed mark is cleared.
        if (c.code != 0) {
            EXPECT_EQ(before, table_of(node));
            EXPECT_EQ(1, bx_node_get_model(node)->changed);
        } else {
            // This is the policy case. With P = a, Distribution (1, 1) gives (0.5, 0.5). With P =
            // b the slot yields "x", giving (1, 0). With P = c it yields "y", giving (0, 1). C's
            // states run fastest within each parent state.
            EXPECT_EQ((std::vector<double>{0.5, 0.5, 1, 0, 0, 1}), table_of(node));
            EXPECT_EQ(0, bx_node_get_model(node)->changed);
        }
    }
}

TEST(TableGeneration, SkipsUnchangedModelsAndReportsUnspecifiedOnes)
{
    bx::test::test_domain net;
    bx_node_t c = named(net.discrete(2), "C");
    bx_node_t no_nodes[] = {nullptr};
    bx_model_t model = bx_node_new_model(c, no_nodes);
    // Without a log file the unspecified model still fails with the same status; there is just
    // nothing to write.
    EXPECT_EQ(bx_error_invalid_expression, bx_node_generate_table(c));  // without a log file

    bx::test::log_capture log;
    bx_domain_set_log_file(net.domain, log.stream());
    EXPECT_EQ(bx_error_invalid_expression, bx_node_generate_table(c));
    // A model whose only slot is empty is reported in one line, with no "Using model" header
    // before it.
    EXPECT_EQ("Model for C is unspecified\n", log.text());

    // Distribution normalizes its weights: 1 and 3 become 1/4 and 3/4.
    set_slots(c, {"Distribution (1, 3)"});
    ASSERT_EQ(0, bx_node_generate_table(c));
    EXPECT_EQ((std::vector<double>{0.25, 0.75}), table_of(c));
    const std::string written = log.text();
    // Once generated, the table is not generated again until the model changes.
    EXPECT_EQ(0, bx_node_generate_table(c));
    // The log is unchanged, which shows the second call did no generation at all.
    EXPECT_EQ(written, log.text());
    // Changing the samples per interval marks the model changed even though no slot changed, so
    // the table is generated again at the next call.
    EXPECT_EQ(0, bx_model_set_number_of_samples_per_interval(model, 3));
    EXPECT_EQ(1, model->changed);
}

TEST(TableGeneration, AveragesOverTheSamplesOfIntervalParents)
{
    // X (one interval, 0 to 10) -> C (values 0 and 1): C = 1 when X < 4.9.
    // With 25 samples X is 0.2, 0.6, ..., 9.8, and 12 of them lie below 4.9.
    bx::test::test_domain net;
    bx_node_t x = named(net.discrete(1), "X");
    set_interval(x, {0, 10});
    bx_node_t c = named(net.discrete(2), "C");
    set_numbered(c, {0, 1});
    ASSERT_EQ(0, bx_node_add_parent(c, x));
    new_model(c, {});
    set_slots(c, {"if (X < 4.9, 1, 0)"});
    bx::test::log_capture log;
    bx_domain_set_log_file(net.domain, log.stream());
    // For an interval parent, the log adds one line per configuration: the averaged value with the
    // minimum and maximum over the samples. (0,0) reads as X's state, then C's state.
    ASSERT_EQ(0, bx_node_generate_table(c));
    const std::vector<double> table = table_of(c);
    EXPECT_NEAR(0.52, table[0], tolerance);
    EXPECT_NEAR(0.48, table[1], tolerance);
    EXPECT_EQ("Using model for C to generate a conditional probability table\n"
              "(0,0): 0.52 (min=0, max=1)\n(0,1): 0.48 (min=0, max=1)\n",
              log.text());

    // Two interval parents: the full product of their samples.
    bx_node_t y = named(net.discrete(2), "Y");
    set_interval(y, {-DBL_MAX, 0, 4});
    ASSERT_EQ(0, bx_node_add_parent(c, y));
    ASSERT_EQ(0, bx_model_set_number_of_samples_per_interval(bx_node_get_model(c), 4));
    // At each sample point, P(C = 0) is X / (X + Y + 1). The table entry is the mean over all 4 ×
    // |ys| combinations of X and Y samples.
    set_slots(c, {"Distribution (X, Y + 1)"});  // X at 1.25, 3.75, 6.25, 8.75
    ASSERT_EQ(0, bx_node_generate_table(c));
    // Table nodes (X, Y, C) or (Y, X, C): read by configuration.
    bx_table_t t = bx_node_get_table(c);
    // For Y's state 0, Y + 1 is 0 at its single point, so every term is xv / xv and p0 is exactly
    // 1.
    for (size_t ystate = 0; ystate < 2; ++ystate) {
        // Y's single points: -1 (below 0) and 0.5, 1.5, 2.5, 3.5.
        std::vector<double> ys = ystate == 0 ? std::vector<double>{-1} : std::vector<double>{0.5, 1.5, 2.5, 3.5};
        double p0 = 0;
        for (double xv : {1.25, 3.75, 6.25, 8.75})
            for (double yv : ys) p0 += xv / (xv + yv + 1);
        p0 /= 4 * static_cast<double>(ys.size());
        // The table's node order is not fixed here, so the configuration is built by position. Y's
        // position gets ystate, while X (one state) and C get 0, which selects the entry for C =
        // 0.
        size_t states[3];
        bx_node_t* nodes = bx_table_get_nodes(t);
        for (size_t i = 0; i < 3; ++i) states[i] = nodes[i] == y ? ystate : 0;
        const ptrdiff_t index = bx_table_get_index_from_configuration(t, states);
        EXPECT_NEAR(p0, bx_table_get_data(t)[index], tolerance) << "Y in state " << ystate;
    }
}

TEST(TableGeneration, LogsTheUtilitiesThatVaryWithinIntervals)
{
    bx::test::test_domain net;
    bx_node_t x = named(net.discrete(2), "X");
    // The second interval is half-open. Only the first, finite one spreads its five samples: 1 -
    // 20 up to 9 - 20 averages to -15. This gives the one logged line, with min -19 and max -11.
    set_interval(x, {0, 10, DBL_MAX});
    bx_node_t u = named(net.node(bx_node_category_utility, bx_node_kind_none), "U");
    ASSERT_EQ(0, bx_node_add_parent(u, x));
    bx_model_t model = new_model(u, {});
    ASSERT_EQ(0, bx_model_set_number_of_samples_per_interval(model, 5));
    set_slots(u, {"X - 20"});  // X at 1, 3, 5, 7, 9 and at 10.01
    bx::test::log_capture log;
    bx_domain_set_log_file(net.domain, log.stream());
    ASSERT_EQ(0, bx_node_generate_table(u));
    const std::vector<double> table = table_of(u);
    EXPECT_NEAR(-15, table[0], tolerance);
    // The half-open state's utility is 10.01 - 20, compared with a looser absolute tolerance.
    EXPECT_NEAR(-9.99, table[1], 1e-5);
    EXPECT_EQ("Using model for U to generate a utility table\n(0): -15 (min=-19, max=-11)\n", log.text());

    // A failed evaluation names the configuration, without a line end.
    set_slots(u, {"if (X > 10, 1 / 0, 1)"});
    bx::test::log_capture failed;
    bx_domain_set_log_file(net.domain, failed.stream());
    EXPECT_EQ(bx_error_division_by_zero, bx_node_generate_table(u));
    EXPECT_EQ("Using model for U to generate a utility table\n(1): evaluation failed", failed.text());
    // State 0 is still -15 rather than the new 1, so no part of the failed generation reached the
    // table.
    EXPECT_NEAR(-15, table_of(u)[0], tolerance);  // the old table stays
}

TEST(TableGeneration, RefusesStateValuesThatDoNotIncrease)
{
    bx::test::test_domain net;
    bx_node_t p = named(net.discrete(2), "P");
    bx_node_t c = named(net.discrete(2), "C");
    ASSERT_EQ(0, bx_node_add_parent(c, p));
    new_model(c, {p});
    set_slots(c, {"Distribution (1, 1)", "Distribution (1, 2)"});
    bx::test::log_capture log;
    bx_domain_set_log_file(net.domain, log.stream());
    // A parent whose values were never set, then the node itself.
    ASSERT_EQ(0, bx_node_set_subtype(p, bx_node_subtype_number));
    EXPECT_EQ(bx_error_invalid_state_values, bx_node_generate_table(c));
    set_numbered(p, {1, 2});
    set_numbered(c, {3, 3});
    EXPECT_EQ(bx_error_invalid_state_values, bx_node_generate_table(c));
    EXPECT_EQ("Using model for C to generate a conditional probability table\n"
              "The state values of node P do not form an increasing sequence.\n"
              "Using model for C to generate a conditional probability table\n"
              "The state values of node C do not form an increasing sequence.\n",
              log.text());
}

TEST(TableGeneration, RefusesProbabilitiesThatAreNotNumbers)
{
    bx::test::test_domain net;
    bx_node_t c = named(net.discrete(2), "C");
    new_model(c, {});
    // exp (1000) overflows to infinity, and infinity minus infinity is NaN. The refusal is logged
    // at configuration (0), and the table keeps {1, 1}.
    set_slots(c, {"Distribution (exp (1000) - exp (1000), 1)"});
    bx::test::log_capture log;
    bx_domain_set_log_file(net.domain, log.stream());
    EXPECT_EQ(bx_error_invalid_probability_potential, bx_node_generate_table(c));
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("\n(0): ")) << text;
    EXPECT_EQ((std::vector<double>{1, 1}), table_of(c));
}

// A utility that is not finite in the number type (a product beyond the
// range, NaN from infinities that cancel, beyond the float range in the
// single-precision build) would make every expected utility it reaches
// infinite or NaN: generation fails with overflow after the line of its
// configuration, and the table and the changed model stay.
TEST(TableGeneration, RefusesUtilitiesThatAreNotFinite)
{
    struct Case {
        // Each case sets state 1's utility. State 0's utility is the constant 1.
        const char* expression;  // of P's second state
        bool refused;
        const char* line;        // refused: the line of the configuration
        double utility;          // taken: the utility
    };
    const Case cases[] = {
        {"1E+308 * 10", true, "(1): inf (min=inf, max=inf)\n", 0},
        {"-1E+308 * 10", true, "(1): -inf (min=-inf, max=-inf)\n", 0},
        {"exp (1000) - exp (1000)", true, "(1): ", 0},
        {"1E+39", bx::test::kSinglePrecision, "(1): 1e+39 (min=1e+39, max=1e+39)\n", 1e39},
        {"3E+38", false, "", 3e38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        bx::test::test_domain net;
        bx_node_t p = named(net.discrete(2), "P");
        bx_node_t u = named(net.node(bx_node_category_utility, bx_node_kind_none), "U");
        ASSERT_EQ(0, bx_node_add_parent(u, p));
        bx_model_t model = new_model(u, {p});
        set_slots(u, {"1", c.expression});
        bx::test::log_capture log;
        bx_domain_set_log_file(net.domain, log.stream());
        if (!c.refused) {
            ASSERT_EQ(0, bx_node_generate_table(u));
            // The expected utility is rounded through bx_number_t, so the comparison also holds in
            // the single-precision build.
            EXPECT_EQ((std::vector<double>{1, double(bx_number_t(c.utility))}), table_of(u));
            continue;
        }
        EXPECT_EQ(bx_error_overflow, bx_node_generate_table(u));
        EXPECT_EQ(bx_error_overflow, bx_error_code());
        const std::string text = log.text();
        EXPECT_EQ(0u, text.find("Using model for U to generate a utility table\n")) << text;
        // The NaN case checks only the "(1): " prefix of its line.
        EXPECT_NE(std::string::npos, text.find(c.line)) << text;
        // A new utility node's table is {0, 0}, and a refused generation leaves it that way.
        EXPECT_EQ((std::vector<double>{0, 0}), table_of(u));
        EXPECT_EQ(1, model->changed);
    }
}

TEST(TableGeneration, AFailureLeavesTheTableAndTheChangedModel)
{
    bx::test::test_domain net;
    bx_node_t p = named(net.discrete(2), "P");
    bx_node_t c = named(net.discrete(2), "C");
    ASSERT_EQ(0, bx_node_add_parent(c, p));
    bx_model_t model = new_model(c, {p});
    // The second slot has a negative weight and fails with inappropriate_arguments. The first
    // configuration was valid, but it was not written either.
    set_slots(c, {"Distribution (1, 3)", "Distribution (-1, 2)"});
    const std::vector<double> before = table_of(c);
    EXPECT_EQ(bx_error_inappropriate_arguments, bx_node_generate_table(c));
    EXPECT_EQ(before, table_of(c));  // the first configuration is not half-written
    EXPECT_EQ(1, model->changed);
    // The first slot keeps Distribution (1, 3) and only the second is replaced. This gives (0.25,
    // 0.75) for P = 0 and (0.5, 0.5) for P = 1.
    set_slots(c, {nullptr, "Distribution (1, 1)"});
    ASSERT_EQ(0, bx_node_generate_table(c));
    EXPECT_EQ((std::vector<double>{0.25, 0.75, 0.5, 0.5}), table_of(c));
}

// Generation evaluates a configuration's expression once per combination of
// sample points: the samples per interval to the power of the interval
// parents with a finite interval. Where that count overflows size_t (a file
// may set 4294967295 samples; three such parents are 7.9e28 combinations)
// generation fails with size_too_large before any evaluation, the table and
// the changed model kept; half-open intervals are sampled once whatever the
// setting, and a file's setting is kept as it reads.
TEST(TableGeneration, RefusesSampleCombinationsThatSizeTCannotCount)
{
    // X0, X1, X2 -> C (values 0 and 1): C = 1 when the parents' sum is below 0.
    bx::test::test_domain net;
    bx_node_t c = named(net.discrete(2), "C");
    set_numbered(c, {0, 1});
    std::vector<bx_node_t> parents;
    for (const char* name : {"X0", "X1", "X2"}) {
        parents.push_back(named(net.discrete(2), name));
        set_interval(parents.back(), {-DBL_MAX, 0, DBL_MAX});  // sampled at -1 and at 1
        ASSERT_EQ(0, bx_node_add_parent(c, parents.back()));
    }
    bx_model_t model = new_model(c, {});
    set_slots(c, {"if (X0 + X1 + X2 < 0, 1, 0)"});
    // Every parent interval is half-open, so each is sampled once regardless of this setting. The
    // combination count stays 1 and generation succeeds.
    ASSERT_EQ(0, bx_model_set_number_of_samples_per_interval(model, 4294967295u));
    ASSERT_EQ(0, bx_node_generate_table(c));
    bx_table_t table = bx_node_get_table(c);
    // Three two-state parents give 8 configurations. Bit k of the configuration is parent k's
    // state. State 1 samples at 1 and state 0 at -1, so configuration 3 (X0 and X1 at 1, X2 at -1)
    // sums to 1 and expects P(C = 1) = 0.
    for (size_t configuration = 0; configuration < 8; ++configuration) {
        size_t states[4];
        int sum = 0;
        bx_node_t* nodes = bx_table_get_nodes(table);
        for (size_t i = 0; i < 4; ++i) {
            if (nodes[i] == c) {
                // C is fixed at state 1, so each check reads P(C = 1).
                states[i] = 1;
                continue;
            }
            // The parent's index is found by pointer, so the bit chosen does not depend on where
            // the table puts that parent.
            const size_t parent = size_t(std::find(parents.begin(), parents.end(), nodes[i]) - parents.begin());
            states[i] = (configuration >> parent) & 1;
            sum += states[i] ? 1 : -1;
        }
        EXPECT_EQ(sum < 0 ? 1.0 : 0.0, bx_table_get_data(table)[bx_table_get_index_from_configuration(table, states)])
            << configuration;
    }
    const std::vector<double> generated = table_of(c);

    // Finite intervals: the combinations overflow, also one above the
    // largest count whose cube fits in 64 bits.
    for (bx_node_t x : parents) ASSERT_EQ(0, bx_node_set_state_value(x, 2, 5));
    // 2642246 cubed just passes 2^64 - 1. The overflow check must catch a product barely over the
    // limit, not only a vastly larger one.
    for (const size_t samples : {size_t(4294967295u), size_t(2642246)}) {
        SCOPED_TRACE(samples);
        ASSERT_EQ(0, bx_model_set_number_of_samples_per_interval(model, samples));
        bx::test::log_capture log;
        bx_domain_set_log_file(net.domain, log.stream());
        EXPECT_EQ(bx_error_size_too_large, bx_node_generate_table(c));
        EXPECT_EQ(bx_error_size_too_large, bx_error_code());
        EXPECT_EQ(generated, table_of(c));
        EXPECT_EQ(1, model->changed);
        EXPECT_EQ("Using model for C to generate a conditional probability table\n"
                  "Too many combinations of " + std::to_string(samples) + " samples per interval for C\n",
                  log.text());
        // The log is detached so the domain holds no stream of a capture that is destroyed at the
        // end of this iteration.
        bx_domain_set_log_file(net.domain, nullptr);
    }

    // The same from a NET file: the setting reads as written, and
    // compilation, which generates the table, fails instead of running for
    // years.
    const char* text = "net { }\n"
                       "node X0 { states = (\"a\"); subtype = interval; state_values = (0 1); }\n"
                       "node X1 { states = (\"a\"); subtype = interval; state_values = (0 1); }\n"
                       "node X2 { states = (\"a\"); subtype = interval; state_values = (0 1); }\n"
                       "node C { states = (\"0\" \"1\"); subtype = number; state_values = (0 1); }\n"
                       "potential (C | X0 X1 X2) { model_nodes = (); samples_per_interval = 4294967295;\n"
                       "    model_data = ( if (X0 + X1 + X2 < 1.5, 1, 0) ); }\n";
    // Here each X has a single finite interval [0, 1), so 4294967295 samples give a cubed count
    // that overflows. "model_nodes = ()" makes a model with a single slot.
    bx::test::domain_ptr read(bx_net_parse_domain_from_string(text, nullptr, nullptr));
    ASSERT_TRUE(read) << bx_error_name(bx_error_code());
    bx_node_t read_child = bx_domain_get_node_by_name(read.get(), "C");
    EXPECT_EQ(size_t(4294967295u), bx_model_get_number_of_samples_per_interval(bx_node_get_model(read_child)));
    // Compilation generates the table first, so it fails with size_too_large and leaves the domain
    // uncompiled.
    EXPECT_EQ(bx_error_size_too_large, bx_domain_compile(read.get()));
    EXPECT_EQ(0, bx_domain_is_compiled(read.get()));
}

TEST(TableGeneration, DomainsStopAtTheFirstFailure)
{
    bx::test::test_domain net;
    bx_node_t later = named(net.discrete(2), "Later");    // older: after A in the node list
    bx_node_t first = named(net.discrete(2), "First");
    new_model(later, {});
    set_slots(later, {"Distribution (1, 3)"});
    new_model(first, {});
    set_slots(first, {"Distribution (0, 0)"});
    // First's zero weights fail the domain-wide generation. Later's valid model is not generated,
    // so its table stays {1, 1}, which shows First is handled before Later.
    EXPECT_EQ(bx_error_inappropriate_arguments, bx_domain_generate_tables(net.domain));
    EXPECT_EQ((std::vector<double>{1, 1}), table_of(later));
    set_slots(first, {"Distribution (3, 1)"});
    // Once First is fixed, both tables are generated in the same call.
    ASSERT_EQ(0, bx_domain_generate_tables(net.domain));
    EXPECT_EQ((std::vector<double>{0.75, 0.25}), table_of(first));
    EXPECT_EQ((std::vector<double>{0.25, 0.75}), table_of(later));

    // A class generates its nodes' tables the same way.
    bx_class_collection_t collection = bx_new_class_collection();
    bx_class_t class_ = bx_cc_new_class(collection);
    bx_node_t member = bx_class_new_node(class_, bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(member, 2));
    bx_node_t no_nodes[] = {nullptr};
    ASSERT_NE(nullptr, bx_node_new_model(member, no_nodes));
    // A class node's expression is parsed in the class's own domain. Distribution (1, 7) gives 1/8
    // and 7/8.
    ASSERT_EQ(0, bx_model_set_expression(bx_node_get_model(member), 0, parse(_bx_class_domain(class_), "Distribution (1, 7)")));
    ASSERT_EQ(0, bx_class_generate_tables(class_));
    EXPECT_EQ((std::vector<double>{0.125, 0.875}), table_of(member));
    // Deleting the collection also deletes the class and its member node.
    bx_cc_delete(collection);
}

TEST(TableGeneration, FailsWithIoWhenTheLogCannotBeWritten)
{
    bx::test::test_domain net;
    bx_node_t c = named(net.discrete(2), "C");
    new_model(c, {});
    bx::test::failing_log log;
    bx_domain_set_log_file(net.domain, log.stream());
    // Both the unspecified model, which would log one line, and the valid one below fail with io
    // when logging fails.
    EXPECT_EQ(bx_error_io, bx_node_generate_table(c));
    set_slots(c, {"Distribution (1, 3)"});
    EXPECT_EQ(bx_error_io, bx_node_generate_table(c));
}

TEST(TableGeneration, AllocationFailuresLeaveTheTableAsItWas)
{
    bx::test::test_domain net;
    bx_node_t x = named(net.discrete(2), "X");
    set_interval(x, {0, 1, 2});
    bx_node_t c = named(net.discrete(3), "C");
    ASSERT_EQ(0, bx_node_add_parent(c, x));
    new_model(c, {x});
    set_slots(c, {"Distribution (X, 1, 1)", "Distribution (1, X, 1)"});
    const std::vector<double> before = table_of(c);
    int failures = 0;
    // The allowance n grows until generation succeeds. Each shorter allowance must fail with
    // no_memory, leave the table unchanged and keep the model marked changed. The limit is reset
    // right after the call, so the checks that follow run without it.
    for (long n = 0;; ++n) {
        bx::detail::fail_allocation_after(n);
        const bx_status_t status = bx_node_generate_table(c);
        bx::detail::fail_allocation_after(-1);
        if (status == 0) break;
        ++failures;
        ASSERT_EQ(bx_error_no_memory, status);
        EXPECT_EQ(before, table_of(c));
        EXPECT_EQ(1, bx_node_get_model(c)->changed);
    }
    // At least one allocation was made, so at least one failure was seen, and the final success
    // changed the table.
    EXPECT_GT(failures, 0);
    EXPECT_NE(before, table_of(c));
}

// ---------------------------------------------------------------------------
// Generation at junction-tree resets, against brute force

// A random network of numbered nodes (values 1, 2, ...) whose tables come
// from models: each node's model runs over a random subset of its parents,
// and the expression of each slot is Distribution (a0 + b0 Q, a1 + b1 Q, ...)
// with Q a random parent (or none). The tables the models describe are
// computed here from that description alone.
struct ModelNetwork {
    // Per child state k, the weight is a[k] + b[k] × Q. When there is no Q, b is drawn but not
    // used.
    struct slot {
        std::vector<double> a, b;
    };
    struct node_model {
        std::vector<size_t> model_nodes;  // network indexes, in parent order
        // The index of the parent whose value scales the b weights.
        ptrdiff_t q = -1;                 // network index of Q, or -1
        std::vector<slot> slots;
    };
    // Holds the state counts, parent lists and tables. describe_tables overwrites the tables with
    // what the models describe.
    bx::test::bf_network net;
    std::vector<std::vector<double>> values;   // state values per node
    std::vector<node_model> models;
    std::vector<bx_node_t> nodes;
    // Owned here and deleted by the destructor.
    bx_domain_t domain = nullptr;

    ~ModelNetwork() { bx_domain_delete(domain); }

    std::string name(size_t i) const
    {
        std::string text = "N";  // appended: GCC 12 warns falsely on "N" + text at -O3
        text += std::to_string(i);
        return text;
    }

    std::string text(size_t i, const slot& s) const
    {
        // Seventeen significant digits let each double survive the round trip through text. The
        // engine's tables and the brute-force description then rest on the same numbers.
        std::ostringstream out;
        out.precision(17);
        out << "Distribution (";
        for (size_t k = 0; k < s.a.size(); ++k) {
            if (k) out << ", ";
            out << s.a[k];
            // Without Q the text is just "Distribution (a0, a1, ...)".
            if (models[i].q >= 0) out << " + " << s.b[k] << " * " << name(static_cast<size_t>(models[i].q));
        }
        out << ")";
        return out.str();
    }

    slot random_slot(bx::test::bf_random& random, size_t states) const
    {
        slot s;
        for (size_t k = 0; k < states; ++k) {
            // The 0.1 offset keeps a away from zero, so no slot's weights can all vanish.
            s.a.push_back(0.1 + random.uniform());
            s.b.push_back(random.uniform());
        }
        return s;
    }

    size_t slot_count(size_t i) const
    {
        // The product of the model nodes' state counts. A model over no nodes has one slot.
        size_t count = 1;
        for (size_t m : models[i].model_nodes) count *= net.states[m];
        return count;
    }

    void build(bx::test::bf_random& random)
    {
        bx::test::bf_network_options options;
        // These limits keep the joint distribution that brute force enumerates small: at most 3^8
        // = 6561 configurations.
        options.max_nodes = 8;
        options.max_states = 3;
        net = bx::test::bf_random_network(random, options);
        domain = bx::test::bf_build_domain(net, nodes);
        ASSERT_NE(nullptr, domain);
        ASSERT_EQ(net.states.size(), nodes.size());
        values.resize(nodes.size());
        models.resize(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            ASSERT_EQ(0, bx_node_set_name(nodes[i], name(i).c_str()));
            ASSERT_EQ(0, bx_node_set_subtype(nodes[i], bx_node_subtype_number));
            // Values 1, 2, 3 increase, as generation requires of numbered nodes.
            for (size_t k = 0; k < net.states[i]; ++k) values[i].push_back(static_cast<double>(k + 1));
            for (size_t k = 0; k < net.states[i]; ++k) ASSERT_EQ(0, bx_node_set_state_value(nodes[i], k, values[i][k]));
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            node_model& m = models[i];
            // Each parent joins the model nodes when below(2) is nonzero. Parent order is kept, so
            // the slot index agrees with the one describe_tables computes.
            for (size_t p : net.parents[i])
                if (random.below(2)) m.model_nodes.push_back(p);
            // Only a node with parents can get a Q. The choice is skipped when below(3) yields 0.
            if (!net.parents[i].empty() && random.below(3))
                m.q = static_cast<ptrdiff_t>(net.parents[i][random.below(net.parents[i].size())]);
            std::vector<bx_node_t> list;
            for (size_t p : m.model_nodes) list.push_back(nodes[p]);
            list.push_back(nullptr);
            bx_model_t model = bx_node_new_model(nodes[i], list.data());
            ASSERT_NE(nullptr, model);
            // One random slot is made per configuration of the model nodes, and each is set in the
            // engine as it is drawn.
            for (size_t s = 0; s < slot_count(i); ++s) {
                m.slots.push_back(random_slot(random, net.states[i]));
                set_slot(i, s);
            }
        }
    }

    void set_slot(size_t i, size_t s)
    {
        // The text names Q but not its values. Changing a state value later leaves the expression
        // as it is, while its result changes.
        bx_expression_t e = parse(domain, text(i, models[i].slots[s]));
        ASSERT_EQ(0, bx_model_set_expression(bx_node_get_model(nodes[i]), s, e));
    }

    // The tables the models describe, in the brute-force layout (parents in
    // parent-list order, the node last).
    void describe_tables()
    {
        // Indexed by network index. Only the current node's parents are filled for each
        // configuration.
        std::vector<size_t> state(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            const std::vector<size_t>& parents = net.parents[i];
            size_t configurations = 1;
            for (size_t p : parents) configurations *= net.states[p];
            std::vector<double>& table = net.tables[i];
            table.assign(configurations * net.states[i], 0.0);
            // c is split with the last parent fastest. With parents of 2 and 3 states, c = 4 gives
            // the last parent 4 % 3 = 1 and the first parent 4 / 3 = 1.
            for (size_t c = 0; c < configurations; ++c) {
                size_t rest = c;
                for (size_t j = parents.size(); j-- > 0;) {
                    state[parents[j]] = rest % net.states[parents[j]];
                    rest /= net.states[parents[j]];
                }
                size_t s = 0;
                // The slot index is mixed-radix with the last model node fastest. It must match
                // the engine's slot order, or set_slot's expressions would describe other
                // configurations.
                for (size_t m : models[i].model_nodes) s = s * net.states[m] + state[m];
                const slot& weights = models[i].slots[s];
                // Q's value is read from values, so a changed state value enters the description.
                const double q = models[i].q >= 0 ? values[models[i].q][state[models[i].q]] : 0.0;
                double sum = 0;
                for (size_t k = 0; k < net.states[i]; ++k) sum += weights.a[k] + weights.b[k] * q;
                // Each probability is its weight divided by the sum of the weights, as
                // Distribution normalizes.
                for (size_t k = 0; k < net.states[i]; ++k)
                    table[c * net.states[i] + k] = (weights.a[k] + weights.b[k] * q) / sum;
            }
        }
    }

    void expect_beliefs_as_brute_force()
    {
        describe_tables();
        // The brute-force marginals are compared with the engine's beliefs state by state. The
        // tenfold tolerance covers rounding accumulated by propagation.
        const auto marginals = bx::test::bf_posterior_marginals(net, bx::test::bf_evidence(nodes.size()));
        for (size_t i = 0; i < nodes.size(); ++i)
            for (size_t k = 0; k < net.states[i]; ++k)
                EXPECT_NEAR(marginals[i][k], double(bx_node_get_belief(nodes[i], k)), 10 * tolerance)
                    << "node " << i << " state " << k;
    }
};

// The names of the nodes whose tables a log says were generated.
std::set<std::string> generated_in(const std::string& log)
{
    std::set<std::string> names;
    const std::string prefix = "Using model for ";
    // Each "Using model for" header names one generated node, and the name runs up to the next
    // space. The names used here (N0, N1, ...) have none.
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        const size_t start = at + prefix.size();
        names.insert(log.substr(start, log.find(' ', start) - start));
    }
    return names;
}

TEST(LazyGeneration, RegeneratesExactlyTheChangedTablesAtTheNextPropagation)
{
    bx::test::bf_random random(2207);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        ModelNetwork m;
        m.build(random);
        // build asserts inside a member function, which only returns from it, so the fatal failure
        // is checked here to stop the test.
        if (HasFatalFailure()) return;
        bx::test::log_capture compile_log;
        bx_domain_set_log_file(m.domain, compile_log.stream());
        ASSERT_EQ(0, bx_domain_compile(m.domain));
        m.expect_beliefs_as_brute_force();
        // Compilation generates every node's table once.
        EXPECT_EQ(m.nodes.size(), generated_in(compile_log.text()).size());

        // A new expression in one slot of one node.
        const size_t changed = random.below(m.nodes.size());
        const size_t s = random.below(m.slot_count(changed));
        m.models[changed].slots[s] = m.random_slot(random, m.net.states[changed]);
        m.set_slot(changed, s);
        bx::test::log_capture log;
        bx_domain_set_log_file(m.domain, log.stream());
        // A changed expression makes the domain report tables to propagate before any propagation.
        EXPECT_EQ(1, bx_domain_tables_to_propagate(m.domain));
        ASSERT_EQ(0, bx_domain_propagate(m.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        m.expect_beliefs_as_brute_force();
        // Only the node whose slot changed is generated again; unchanged models are skipped.
        EXPECT_EQ((std::set<std::string>{m.name(changed)}), generated_in(log.text()));

        // New state values of a node: its own model and its children's
        // models are touched and generated again.
        const size_t valued = random.below(m.nodes.size());
        m.values[valued][0] = 0.5 + random.uniform();
        // Changing a state value touches the node's own model and every child's model, whether or
        // not that child uses the node as Q or as a model node.
        ASSERT_EQ(0, bx_node_set_state_value(m.nodes[valued], 0, m.values[valued][0]));
        bx::test::log_capture values_log;
        bx_domain_set_log_file(m.domain, values_log.stream());
        ASSERT_EQ(0, bx_domain_propagate(m.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        m.expect_beliefs_as_brute_force();
        std::set<std::string> expected{m.name(valued)};
        for (size_t i = 0; i < m.nodes.size(); ++i)
            if (std::count(m.net.parents[i].begin(), m.net.parents[i].end(), valued)) expected.insert(m.name(i));
        EXPECT_EQ(expected, generated_in(values_log.text()));
        bx_domain_set_log_file(m.domain, nullptr);
    }
}

TEST(LazyGeneration, AFailedGenerationFailsTheResetAndIsTriedAgain)
{
    bx::test::test_domain net;
    bx_node_t a = named(net.discrete(2), "A");
    bx_node_t b = named(net.discrete(2), "B");
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    new_model(a, {});
    set_slots(a, {"Distribution (1, 3)"});
    new_model(b, {a});
    set_slots(b, {"Distribution (1, 1)", "Distribution (0, 0)"});
    // B's second slot has all-zero weights, so compilation, which generates the tables, fails.
    EXPECT_EQ(bx_error_inappropriate_arguments, bx_domain_compile(net.domain));
    set_slots(b, {nullptr, "Distribution (1, 4)"});
    ASSERT_EQ(0, bx_domain_compile(net.domain));
    // P(B = 0) = 0.25 x 0.5 + 0.75 x 0.2
    EXPECT_NEAR(0.275, double(bx_node_get_belief(b, 0)), tolerance);
    // Slot 0 becomes invalid. The propagation's reset generates B's table again, so the
    // propagation fails with the generation's status.
    set_slots(b, {"Distribution (0, 0)", nullptr});
    EXPECT_EQ(bx_error_inappropriate_arguments,
              bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    // Now P(B = 0 | A = 0) is 1. With A's prior (0.25, 0.75) and P(B = 0 | A = 1) = 0.2, the
    // belief is 0.25 + 0.15 = 0.4.
    set_slots(b, {"Distribution (1, 0)", nullptr});
    ASSERT_EQ(0, bx_domain_propagate(net.domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.25 + 0.75 * 0.2, double(bx_node_get_belief(b, 0)), tolerance);
}

}  // namespace
