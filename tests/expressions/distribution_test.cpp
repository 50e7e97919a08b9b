// tests/expressions/distribution_test.cpp: the tables that each standard
// distribution, and each value, gives a node of every subtype, against the
// family's probabilities computed independently (distribution_reference.txt,
// written by special_functions_reference.py), and every failure of the
// distributions with its code and log message.
#include <gtest/gtest.h>

#include <cfloat>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "expressions/expressions.h"
#include "support/log_capture.h"
#include "support/test_domain.h"
#include "support/tolerances.h"
#include "support/refusal.h"

namespace {

constexpr double tolerance = bx::test::per_number_type(1e-6, 1e-13);  // closed forms of the distributions

// Splits on whitespace by stream extraction, so repeated or surrounding spaces produce no empty
// words and an empty text gives an empty vector; "interval -10 0 10" gives four words.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// Maps the words of a description or of a reference line to numbers.
double number_of(const std::string& word)
{
    // "inf" and "-inf" become ±DBL_MAX, the same way the evaluation tests write unbounded interval
    // ends.
    if (word == "inf") return DBL_MAX;
    if (word == "-inf") return -DBL_MAX;
    // Any other word goes through strtod, so a word with no leading number becomes 0 rather than
    // failing.
    return std::strtod(word.c_str(), nullptr);
}

// A node C without parents whose states a description gives: "interval" with
// its bounds, "number" with its values, "label" or "boolean" with its number
// of states (labels s0, s1, ...). Its model has one slot.
struct Child {
    // Declared before node because default member initializers run in declaration order, and node
    // is created from net.
    bx::test::test_domain net;
    bx_node_t node = net.discrete(1);
    // Becomes the domain's log only at the end of the constructor.
    bx::test::log_capture log;

    // fields[0] is the subtype and every later word is parsed as a number; fields.at and values.at
    // throw when the description is empty or a label or boolean count is missing.
    explicit Child(const std::string& description)
    {
        const std::vector<std::string> fields = words(description);
        const std::string& subtype = fields.at(0);
        std::vector<double> values;
        for (size_t i = 1; i < fields.size(); ++i) values.push_back(number_of(fields[i]));
        EXPECT_EQ(0, bx_node_set_name(node, "C"));
        if (subtype == "interval" || subtype == "number") {
            // An interval description lists bounds, so n numbers make n - 1 states: "interval -10
            // 0 10" has two states, and the loop below writes values at indices 0, 1 and 2, the
            // last being the upper bound of state 1. A numbered node gets one state per value.
            EXPECT_EQ(0, bx_node_set_number_of_states(node, subtype == "interval" ? values.size() - 1 : values.size()));
            EXPECT_EQ(0, bx_node_set_subtype(node, subtype == "interval" ? bx_node_subtype_interval
                                                                         : bx_node_subtype_number));
            for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(0, bx_node_set_state_value(node, i, values[i]));
        } else {
            // For "label" and "boolean" the single number is the state count, so "label 3" makes
            // three states, labelled s0, s1 and s2 below.
            const size_t states = static_cast<size_t>(values.at(0));
            EXPECT_EQ(0, bx_node_set_number_of_states(node, states));
            if (subtype == "boolean") {
                EXPECT_EQ(0, bx_node_set_subtype(node, bx_node_subtype_boolean));
            } else {
                for (size_t i = 0; i < states; ++i) {
                    std::string label = "s";  // appended: GCC 12 warns falsely on "s" + text at -O3
                    label += std::to_string(i);
                    EXPECT_EQ(0, bx_node_set_state_label(node, i, label.c_str()));
                }
            }
        }
        // The parent list is null-terminated and holds only the terminator, so the model is built
        // over no nodes.
        bx_node_t no_nodes[] = {nullptr};
        EXPECT_NE(nullptr, bx_node_new_model(node, no_nodes));
        // Set last, so the capture holds only what later calls, such as generate, write;
        // messages() relies on the generator's line coming first.
        bx_domain_set_log_file(net.domain, log.stream());
    }

    // Puts the expression in the model and generates the table.
    bx_status_t generate(const std::string& text)
    {
        // A parse failure is reported together with the expression text. The table status is
        // returned rather than checked, so the failure test can compare it with an expected error
        // code.
        bx_expression_t e = bx_domain_string_to_expression(net.domain, text.c_str(), nullptr, nullptr);
        EXPECT_NE(nullptr, e) << text;
        EXPECT_EQ(0, bx_model_set_expression(bx_node_get_model(node), 0, e));
        return bx_node_generate_table(node);
    }

    // Copies the entries into a vector, so a snapshot taken before a generation can be compared
    // with the table afterwards.
    std::vector<double> table()
    {
        bx_table_t table = bx_node_get_table(node);
        const bx_number_t* data = bx_table_get_data(table);
        return std::vector<double>(data, data + bx_table_get_size(table));
    }

    // What the log holds after the generator's first line.
    std::string messages()
    {
        // The log must start exactly with the generator's header line; if it is missing, find
        // returns npos or another offset and the expectation fails.
        const std::string text = log.text();
        const std::string first = "Using model for C to generate a conditional probability table\n";
        EXPECT_EQ(0u, text.find(first)) << text;
        // The min keeps substr from throwing when the log is shorter than the header; a log that
        // holds only the header gives "".
        return text.substr(std::min(first.size(), text.size()));
    }
};

// Each non-empty line of the reference file that does not start with '#' has the form
// description|expression|probabilities. For example, "interval -inf 0 inf|Normal (0, 1)|0.5 0.5"
// would split a standard normal at 0.
TEST(Distributions, GiveTheFamilysProbabilities)
{
    std::string path = __FILE__;
    // The reference file is found beside this source through __FILE__; if the path has no '/',
    // find_last_of gives npos, npos + 1 wraps to 0, and only the bare file name is used.
    path = path.substr(0, path.find_last_of('/') + 1) + "distribution_reference.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "cannot read " << path;
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        SCOPED_TRACE(line);
        const size_t first = line.find('|'), second = line.find('|', first + 1);
        // Checking only the second separator also covers a line with no '|' at all: first is then
        // npos, and the search from npos + 1, which is 0, finds nothing.
        ASSERT_NE(std::string::npos, second);
        Child child(line.substr(0, first));
        // The text between the separators is the expression; an ASSERT stops the whole test at the
        // first line whose generation fails.
        ASSERT_EQ(0, child.generate(line.substr(first + 1, second - first - 1)));
        std::vector<double> expected;
        for (const std::string& word : words(line.substr(second + 1))) expected.push_back(number_of(word));
        const std::vector<double> table = child.table();
        // Sizes are compared first, so indexing expected in the loop stays in range.
        ASSERT_EQ(expected.size(), table.size());
        for (size_t i = 0; i < table.size(); ++i) EXPECT_NEAR(expected[i], table[i], tolerance) << "state " << i;
        // A successful generation may log nothing beyond the header line.
        EXPECT_EQ("", child.messages());
        ++count;
    }
    // Requires more than 40 data lines, so a missing, truncated or mostly commented-out reference
    // file cannot pass by checking nothing.
    EXPECT_GT(count, 40u);
}

TEST(Distributions, FailWithTheirCodesAndMessages)
{
    struct Case {
        const char* child;
        const char* expression;
        bx_error_t code;
        const char* message;
    };
    // Each case gives a child description, an expression, the code both the status and
    // bx_error_code() must show, and the exact log text after the header; "" means the failure
    // adds no message. The "Normal (1 / 0, 1)" rows show the order of checks: on an interval node
    // the division fails, but on a numbered node the subtype error comes first.
    const Case cases[] = {
        // The state range must cover the support.
        {"interval -10 0 10", "Normal (0, 1)", bx_error_insufficient_state_range,
         "Node C: State range must include (-inf, inf) for Normal distribution\n"},
        {"interval 1 2 inf", "truncate (0, Normal (0, 1))", bx_error_insufficient_state_range,
         "Node C: State range must include [0, inf) for truncated Normal distribution\n"},
        {"interval 0.5 2 inf", "LogNormal (0, 1, 0.25)", bx_error_insufficient_state_range,
         "Node C: State range must include [0.25, inf) for LogNormal distribution\n"},
        {"interval 0 0.5 0.9", "Beta (2, 2)", bx_error_insufficient_state_range,
         "Node C: State range must include [0, 1] for Beta distribution\n"},
        {"interval -inf 0 0.9", "truncate (Uniform (-1, 1), 0.95)", bx_error_insufficient_state_range,
         "Node C: State range must include [-1, 0.95] for truncated Uniform distribution\n"},
        // Parameters, in the order of the operands.
        {"interval -inf 0 inf", "Normal (0, 0)", bx_error_inappropriate_arguments,
         "Variance for a Normal distribution must be positive (observed: 0)\n"},
        {"interval -inf 0 inf", "LogNormal (0, -1)", bx_error_inappropriate_arguments,
         "The variance parameter of a LogNormal distribution must be positive (observed: -1)\n"},
        {"interval 0 1", "Beta (0, 1)", bx_error_inappropriate_arguments,
         "Beta distribution (shape) parameters must be positive (observed: 0 and 1)\n"},
        {"interval 0 1", "Beta (1, 1, 2, 2)", bx_error_inappropriate_arguments,
         "Beta distribution: interval must have positive length (observed: [2, 2])\n"},
        {"interval 0 inf", "Gamma (1, -2)", bx_error_inappropriate_arguments,
         "Gamma distribution parameters must be positive (observed: shape = 1, scale = -2)\n"},
        {"interval 0 inf", "Exponential (0)", bx_error_inappropriate_arguments,
         "Exponential distribution parameter must be positive (observed: 0)\n"},
        {"interval 0 inf", "Weibull (1, 0)", bx_error_inappropriate_arguments,
         "Weibull distribution parameters must be positive (observed: a = 1, b = 0)\n"},
        {"interval 0 3", "Uniform (2, 1)", bx_error_inappropriate_arguments,
         "Uniform distribution: interval must have positive length (observed: [2, 1])\n"},
        {"interval 0 3", "Triangular (0, 3, 2)", bx_error_inappropriate_arguments,
         "Triangular distribution parameters must obey a <= m <= b and a < b (observed: a = 0, m = 3, b = 2)\n"},
        {"interval 0 3", "PERT (0, 0, 1)", bx_error_inappropriate_arguments,
         "PERT parameters must obey a < m < b (observed: a = 0, m = 0, b = 1)\n"},
        {"interval 0 3", "PERT (0, 0.5, 1, 0)", bx_error_inappropriate_arguments,
         "The fourth parameter of a PERT distribution must be positive (observed: 0)\n"},
        {"interval -inf inf", "Normal (1 / 0, 1)", bx_error_division_by_zero, ""},
        // The mass left by a truncation.
        {"interval -inf 0 inf", "truncate (40, Normal (0, 1))", bx_error_invalid_expression,
         "Invalid truncation of the Normal distribution (insufficient probability mass)\n"},
        // The subtype comes first.
        {"number 0 1", "Normal (1 / 0, 1)", bx_error_invalid_expression,
         "A Normal distribution can only be applied to interval nodes\n"},
        {"boolean 2", "Gamma (1, 1)", bx_error_invalid_expression,
         "A Gamma distribution can only be applied to interval nodes\n"},
        {"label 2", "Uniform (0, 1)", bx_error_invalid_expression, ""},
        {"number 0 1", "truncate (0, Uniform (0, 1))", bx_error_invalid_expression,
         "Truncation is not supported for the Uniform distribution\n"},
        // Counting distributions: no messages for parameters and states.
        {"number 0 1 2", "Binomial (3, 0.5)", bx_error_insufficient_state_range, ""},
        {"number 0 1 3", "Binomial (1, 0.5)", bx_error_insufficient_state_range, ""},
        {"number 0 1 2 3", "Binomial (3, 1.5)", bx_error_inappropriate_arguments, ""},
        {"number 0 1 2 3", "Binomial (2.5, 0.5)", bx_error_inappropriate_arguments, ""},
        {"interval 1 2 inf", "Binomial (3, 0.5)", bx_error_insufficient_state_range, ""},
        {"interval 0 1 2", "Binomial (3, 0.5)", bx_error_insufficient_state_range, ""},
        {"interval 0 1 inf", "Binomial (-1, 0.5)", bx_error_inappropriate_arguments, ""},
        {"number 1 2 3", "Poisson (1)", bx_error_insufficient_state_range, ""},
        {"number 0 1 2", "Poisson (-1)", bx_error_inappropriate_arguments, ""},
        {"interval 0 2 10", "Poisson (1)", bx_error_insufficient_state_range, ""},
        {"number 0 1", "NegativeBinomial (0, 0.5)", bx_error_inappropriate_arguments, ""},
        {"interval 0.5 inf", "NegativeBinomial (1, 0.5)", bx_error_insufficient_state_range, ""},
        {"number 0 1", "Geometric (-0.1)", bx_error_inappropriate_arguments, ""},
        {"number 0 2", "Geometric (0.5)", bx_error_insufficient_state_range, ""},
        {"label 2", "Binomial (3, 0.5)", bx_error_invalid_expression,
         "A Binomial distribution can only be applied to numbered or interval nodes\n"},
        {"boolean 2", "Poisson (1 / 0)", bx_error_invalid_expression,
         "A Poisson distribution can only be applied to numbered or interval nodes\n"},
        {"label 2", "NegativeBinomial (1, 0.5)", bx_error_invalid_expression,
         "A Negative Binomial distribution can only be applied to numbered or interval nodes\n"},
        {"label 2", "Geometric (0.5)", bx_error_invalid_expression,
         "A Geometric distribution can only be applied to numbered or interval nodes\n"},
        {"number 0 1", "truncate (0, Poisson (1))", bx_error_invalid_expression,
         "Truncation is not supported for the Poisson distribution\n"},
        {"label 2", "truncate (Distribution (1, 1), 1)", bx_error_invalid_expression,
         "Truncation is not supported for the Distribution distribution\n"},
        // Weights and noisy-or.
        {"label 3", "Distribution (1, 2)", bx_error_invalid_expression,
         "The number of arguments of a Distribution expression must match the number of states\n"},
        {"label 3", "Distribution (1, -1, 2)", bx_error_inappropriate_arguments,
         "Negative value in Distribution expression (state 1)\n"},
        {"label 2", "Distribution (0, 0)", bx_error_inappropriate_arguments,
         "At least one argument of a Distribution expression must be positive\n"},
        {"label 2", "NoisyOR (true, 0.5)", bx_error_invalid_expression,
         "A NoisyOR distribution can only be applied to boolean nodes\n"},
        {"boolean 2", "NoisyOR (true, 1.5)", bx_error_inappropriate_arguments, ""},
        // Values that select no state.
        {"label 3", "\"zz\"", bx_error_invalid_expression, "Node C does not have a (unique) state labeled `zz'\n"},
        {"number 1 2 3", "2.5", bx_error_invalid_expression, "Node C does not have a state with value 2.5\n"},
        {"interval 0 1 2", "5", bx_error_invalid_expression, "Value for node C is out of bounds: 5\n"},
    };
    for (const Case& c : cases) {
        std::string trace = c.child;
        trace += " | ";
        trace += c.expression;
        SCOPED_TRACE(trace);
        Child child(c.child);
        // Snapshot of the table as built by the model setup, before any generation.
        const std::vector<double> before = child.table();
        // Called before generating so that the code checked afterwards comes from this generation.
        stale_error_code();
        EXPECT_EQ(c.code, child.generate(c.expression));
        EXPECT_EQ(c.code, bx_error_code());
        // Compared exactly, including the trailing newline of each message.
        EXPECT_EQ(c.message, child.messages());
        EXPECT_EQ(before, child.table());  // a failure leaves the table alone
    }
}

TEST(Distributions, ANumberThatIsNotANumberSelectsNoState)
{
    // exp(1000) - exp(1000) is NaN: no interval and no state value holds it,
    // so the table is not generated (it would otherwise go to the last
    // state of an interval node).
    for (const char* description : {"interval -inf 0 inf", "number 0 1"}) {
        SCOPED_TRACE(description);
        Child child(description);
        EXPECT_EQ(bx_error_invalid_expression, child.generate("exp (1000) - exp (1000)"));
        const std::string message = child.messages();
        // The printed value must be "nan".
        EXPECT_NE(std::string::npos, message.find("nan")) << message;
        // The first character of the description selects the expected message prefix: 'i'
        // (interval) gives the out-of-bounds message, and "number" gives the missing state value;
        // the message must start with it.
        EXPECT_EQ(0u, message.find(std::string(description)[0] == 'i' ? "Value for node C is out of bounds: "
                                                                 : "Node C does not have a state with value "))
            << message;
    }
}

TEST(Distributions, UniformOnANumberedNodeIgnoresItsOperands)
{
    Child child("number 1 2 5 10");
    // Dividing by zero in an operand would otherwise fail with bx_error_division_by_zero, as it
    // does on an interval node in the failure table.
    ASSERT_EQ(0, child.generate("Uniform (1 / 0, 1)"));
    // Four states, so each gets 0.25 whatever their values 1, 2, 5 and 10 are.
    for (double p : child.table()) EXPECT_NEAR(0.25, p, tolerance);
}

TEST(Distributions, FailedLogWritesFailWithIo)
{
    Child child("interval -10 0 10");
    bx::test::failing_log log;
    // Replaces the capture installed by the constructor.
    bx_domain_set_log_file(child.net.domain, log.stream());
    // The first failure case shows this child and expression failing with
    // bx_error_insufficient_state_range under a working log. Here the log write fails first, so
    // bx_error_io is reported instead.
    EXPECT_EQ(bx_error_io, child.generate("Normal (0, 1)"));
}

}  // namespace
