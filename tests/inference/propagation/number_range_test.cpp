// tests/inference/propagation/number_range_test.cpp: propagation at the edges of the
// number type: normalization constants that leave the range of the number
// type (overflow whatever the layout of the cliques, underflow with an exact
// logarithm), retractions of findings whose products underflowed, and node
// tables with entries that are no numbers of a probability; infinite
// findings, and expected utilities whose messages leave the double range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "inference/inference.h"
#include "inference/small_network.h"
#include "support/kb_files.h"

namespace {

constexpr bool single_precision = bx::test::kSinglePrecision;
// Constants and beliefs worked out by hand, which the engine reaches through
// rescaled products and logarithms.
constexpr double kTol = bx::test::per_number_type(1e-5, 1e-12);

// A likelihood whose square is beyond the number type, and one whose square
// is below its smallest normal number.
constexpr double big = single_precision ? 1e30 : 1e200;
constexpr double tiny = single_precision ? 1e-30 : 1e-200;

// A chain of binary nodes with uniform tables (or unlinked nodes), compiled
// unless asked otherwise.
struct uniform_chain {
    bx_domain_t domain = bx_new_domain();
    std::vector<bx_node_t> nodes;

    explicit uniform_chain(size_t n, bool linked = true, bool compiled = true)
    {
        for (size_t i = 0; i < n; ++i) {
            bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
            EXPECT_EQ(0, bx_node_set_number_of_states(node, 2));
            if (linked && i > 0) {
                EXPECT_EQ(0, bx_node_add_parent(node, nodes.back()));
            }
            nodes.push_back(node);
        }
        if (compiled) {
            EXPECT_EQ(0, bx_domain_compile(domain));
        }
    }
    ~uniform_chain() { bx_domain_delete(domain); }

    bx_status_t propagate(bx_equilibrium_t equilibrium = bx_equilibrium_sum,
                          bx_evidence_mode_t mode = bx_evidence_mode_normal)
    {
        return bx_domain_propagate(domain, equilibrium, mode);
    }
    // A node's table, written before compilation.
    void write_table(size_t i, std::initializer_list<double> entries)
    {
        bx_number_t* data = bx_table_get_data(bx_node_get_table(nodes[i]));
        for (double entry : entries) *data++ = bx_number_t(entry);
    }
    double constant() { return bx_domain_get_normalization_constant(domain); }
    double log_constant() { return bx_domain_get_log_normalization_constant(domain); }
};

// a -> b -> c: a and c are in different cliques, so a running product of
// the scales of the messages and the root would hold big x big, where the
// constant itself is beyond the number type: the propagation overflows.
// The next evidence, with an ordinary constant, must be unharmed.
TEST(NormalizationConstant, OverflowsWhateverTheCliquesAndRecovers)
{
    uniform_chain net(3);
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[0], 0, bx_number_t(big)));
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[2], 0, bx_number_t(big)));
    EXPECT_EQ(bx_error_overflow, net.propagate());
    EXPECT_EQ(0, bx_domain_evidence_is_propagated(net.domain));

    ASSERT_EQ(0, bx_node_retract_findings(net.nodes[0]));
    ASSERT_EQ(0, bx_node_retract_findings(net.nodes[2]));
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[1], 1, bx_number_t(0.5)));
    ASSERT_EQ(0, net.propagate());
    EXPECT_NEAR(0.75, net.constant(), kTol);
    EXPECT_NEAR(std::log(0.75), net.log_constant(), kTol);
}

// The same in two junction trees: the domain's constant is their product.
TEST(NormalizationConstant, OverflowsAcrossJunctionTrees)
{
    uniform_chain net(2, /*linked=*/false);
    ASSERT_NE(nullptr, bx_jt_get_next(bx_domain_get_first_junction_tree(net.domain)));
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[0], 0, bx_number_t(big)));
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[1], 0, bx_number_t(big)));
    EXPECT_EQ(bx_error_overflow, net.propagate());
    ASSERT_EQ(0, bx_node_retract_findings(net.nodes[1]));
    ASSERT_EQ(0, net.propagate());
    EXPECT_NEAR(1.0, net.constant() / (big / 2 + 0.5), kTol);
}

// A max propagation after the retraction of a big likelihood, then a sum
// propagation: the constant is that of no evidence. Below the smallest
// number the constant underflows and its logarithm stays exact.
TEST(NormalizationConstant, FollowsTheEvidenceThroughEveryEquilibrium)
{
    uniform_chain net(3);
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[0], 0, bx_number_t(big)));
    ASSERT_EQ(0, net.propagate());
    EXPECT_NEAR(1.0, net.constant() / (big / 2 + 0.5), kTol);
    ASSERT_EQ(0, bx_node_retract_findings(net.nodes[0]));
    ASSERT_EQ(0, net.propagate(bx_equilibrium_max));
    ASSERT_EQ(0, net.propagate(bx_equilibrium_sum));
    EXPECT_NEAR(1.0, net.constant(), kTol);
    EXPECT_NEAR(0.0, net.log_constant(), kTol);

    ASSERT_EQ(0, bx_node_select_state(net.nodes[0], 1));
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[0], 1, bx_number_t(tiny)));
    ASSERT_EQ(0, bx_node_select_state(net.nodes[2], 0));
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[2], 0, bx_number_t(tiny)));
    ASSERT_EQ(0, net.propagate());
    const double t = double(bx_number_t(tiny)), expected = 0.25 * t * t;
    EXPECT_NEAR(1.0, net.log_constant() / (std::log(0.25) + 2 * std::log(t)), kTol);
    if (expected >= std::numeric_limits<double>::min()) {
        EXPECT_NEAR(1.0, net.constant() / expected, kTol);
    } else {
        EXPECT_LE(net.constant(), std::numeric_limits<double>::min());
    }
}

// a -> b with findings tiny on a = 1 and b = 1: the clique entry (1, 1)
// underflows to 0. Retracting both must give the priors and constant 1
// again, in every equilibrium and mode, whatever the ratio update could
// carry; so must a finding whose ratio to the old one the number type does
// not hold.
TEST(Retraction, RestoresEntriesThatUnderflowed)
{
    struct {
        const char* name;
        bx_equilibrium_t equilibrium;
        bx_evidence_mode_t mode;
    } cases[] = {
        {"sum, normal", bx_equilibrium_sum, bx_evidence_mode_normal},
        {"max, normal", bx_equilibrium_max, bx_evidence_mode_normal},
        {"sum, fast retraction", bx_equilibrium_sum, bx_evidence_mode_fast_retraction},
        {"max, fast retraction", bx_equilibrium_max, bx_evidence_mode_fast_retraction},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uniform_chain net(2);
        for (bx_node_t node : net.nodes) ASSERT_EQ(0, bx_node_enter_finding(node, 1, bx_number_t(tiny)));
        ASSERT_EQ(0, net.propagate(c.equilibrium, c.mode));
        for (bx_node_t node : net.nodes) ASSERT_EQ(0, bx_node_retract_findings(node));
        ASSERT_EQ(0, net.propagate(c.equilibrium, c.mode));
        for (bx_node_t node : net.nodes) {
            const double ratio = double(bx_node_get_belief(node, 1)) / double(bx_node_get_belief(node, 0));
            EXPECT_NEAR(1.0, ratio, kTol);
        }
        if (c.equilibrium == bx_equilibrium_sum && c.mode == bx_evidence_mode_normal) {
            EXPECT_NEAR(1.0, net.constant(), kTol);
        }
    }

    // The smallest positive number as a likelihood: its ratio to 1 is
    // beyond the number type.
    uniform_chain net(2);
    const bx_number_t smallest = std::numeric_limits<bx_number_t>::denorm_min();
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[0], 1, bx_number_t(0.5)));
    ASSERT_EQ(0, net.propagate());
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[0], 1, smallest));
    ASSERT_EQ(0, net.propagate());
    ASSERT_EQ(0, bx_node_enter_finding(net.nodes[0], 1, 1));
    ASSERT_EQ(0, net.propagate());
    EXPECT_NEAR(0.5, double(bx_node_get_belief(net.nodes[0], 1)), kTol);
    EXPECT_NEAR(1.0, net.constant(), kTol);
}

// A finding at the bottom of the number type (denormal: few digits) leaves a
// clique entry of few digits. Later ratio updates raise that entry back
// among the ordinary ones, each by a factor the number type holds, but
// together beyond what its lost digits allow: the beliefs must still be
// those of the last findings alone.
TEST(Retraction, UpdatesAfterADenormalFindingStayExact)
{
    // Three units of the last place: 0.54 of it, and that over 0.46, round
    // far from their values.
    const double bottom = 3 * double(std::numeric_limits<bx_number_t>::denorm_min());
    const double low = single_precision ? 1e-20 : 1e-160;
    uniform_chain net(1, /*linked=*/false, /*compiled=*/false);
    bx_node_t node = net.nodes[0];
    net.write_table(0, {0.54, 0.46});
    ASSERT_EQ(0, bx_node_enter_finding(node, 0, bx_number_t(bottom)));
    ASSERT_EQ(0, bx_domain_compile(net.domain));
    ASSERT_EQ(0, bx_node_enter_finding(node, 0, bx_number_t(low)));
    ASSERT_EQ(0, net.propagate());
    ASSERT_EQ(0, bx_node_enter_finding(node, 0, bx_number_t(0.45)));
    ASSERT_EQ(0, bx_node_enter_finding(node, 1, bx_number_t(0.75)));
    ASSERT_EQ(0, net.propagate());
    const double first = 0.54 * 0.45, second = 0.46 * 0.75;
    EXPECT_NEAR(first / (first + second), double(bx_node_get_belief(node, 0)), kTol);
    EXPECT_NEAR(first + second, net.constant(), kTol);
}

// A propagation from a reset multiplies the prior tables by all findings at
// once: an entry under two small findings underflows to 0 there, though
// every belief is ordinary. Retracting one of them takes a ratio that one
// update could carry from tables that sum to 1, but not from these: the
// entry must come back.
TEST(Retraction, RestoresEntriesThatUnderflowedInAPropagationFromAReset)
{
    const double low = single_precision ? 1e-30 : 1e-290;
    const double other = single_precision ? 1e-20 : 1e-100;
    for (bx_evidence_mode_t mode : {bx_evidence_mode_normal, bx_evidence_mode_fast_retraction}) {
        SCOPED_TRACE(mode == bx_evidence_mode_normal ? "normal" : "fast retraction");
        uniform_chain net(2, /*linked=*/true, /*compiled=*/false);
        ASSERT_EQ(0, bx_node_enter_finding(net.nodes[0], 1, bx_number_t(low)));
        ASSERT_EQ(0, bx_node_enter_finding(net.nodes[1], 0, 0));
        ASSERT_EQ(0, bx_node_enter_finding(net.nodes[1], 1, bx_number_t(other)));
        ASSERT_EQ(0, bx_domain_compile(net.domain));
        ASSERT_EQ(0, net.propagate(bx_equilibrium_sum, mode));
        ASSERT_EQ(0, bx_node_retract_findings(net.nodes[0]));
        ASSERT_EQ(0, net.propagate(bx_equilibrium_sum, mode));
        EXPECT_NEAR(0.5, double(bx_node_get_belief(net.nodes[0], 1)), kTol);
        EXPECT_NEAR(std::log(0.5 * double(bx_number_t(other))), net.log_constant(), kTol);
    }
}

// Retracting the only finding, whose ratio 1/t is just inside what one
// ratio update may carry, leaves a new total too small to vouch for the
// update: the tree is reset and redone. The reset takes in every finding
// there is, none, and leaves nothing to propagate; that must end in the
// priors, not in a collect without cliques to collect.
TEST(Retraction, RedoneFromAResetThatLeavesNothingToPropagate)
{
    const double log_span_limit = std::log(double(std::numeric_limits<bx_number_t>::epsilon()) /
                                           double(std::numeric_limits<bx_number_t>::min()));
    const double t = std::exp(0.35 - log_span_limit);
    for (bx_evidence_mode_t mode : {bx_evidence_mode_normal, bx_evidence_mode_fast_retraction}) {
        SCOPED_TRACE(mode == bx_evidence_mode_normal ? "normal" : "fast retraction");
        uniform_chain net(1, /*linked=*/false, /*compiled=*/false);
        bx_node_t node = net.nodes[0];
        net.write_table(0, {0.99, 0.01});
        ASSERT_EQ(0, bx_node_enter_finding(node, 1, bx_number_t(t)));
        ASSERT_EQ(0, bx_domain_compile(net.domain));
        ASSERT_EQ(0, net.propagate(bx_equilibrium_sum, mode));
        ASSERT_EQ(0, bx_node_retract_findings(node));
        ASSERT_EQ(0, net.propagate(bx_equilibrium_sum, mode));
        EXPECT_NEAR(0.01, double(bx_node_get_belief(node, 1)), kTol);
        EXPECT_NEAR(1.0, net.constant(), kTol);
    }
}

// A column holding an infinite or NaN entry, a negative entry or only zeros
// is no probability potential: refused when the tables are checked, before
// any table changes, so that the client's tables (even a valid one that a
// successful check would normalize) stay as written.
TEST(Reset, TablesThatAreNoPotentialsAreRefusedBeforeAnythingChanges)
{
    const bx_number_t infinity = std::numeric_limits<bx_number_t>::infinity();
    const bx_number_t nan = std::numeric_limits<bx_number_t>::quiet_NaN();
    struct {
        const char* name;
        bx_number_t first, second;
    } cases[] = {
        {"infinite", infinity, 1},
        {"NaN", nan, 1},
        {"negative", bx_number_t(-0.5), 1},
        {"zeros", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uniform_chain net(2);
        bx_number_t* valid = bx_table_get_data(bx_node_get_table(net.nodes[0]));
        bx_number_t* refused = bx_table_get_data(bx_node_get_table(net.nodes[1]));
        valid[0] = 2;
        valid[1] = 6;
        refused[0] = c.first;
        refused[1] = c.second;
        ASSERT_EQ(0, bx_node_touch_table(net.nodes[0]));
        ASSERT_EQ(0, bx_node_touch_table(net.nodes[1]));
        EXPECT_EQ(bx_error_invalid_probability_potential, net.propagate());
        EXPECT_EQ(2, valid[0]);
        EXPECT_EQ(6, valid[1]);
        EXPECT_TRUE(refused[0] == c.first || (std::isnan(c.first) && std::isnan(refused[0])));
        EXPECT_EQ(c.second, refused[1]);

        // Compilation refuses it the same way and leaves it as it is.
        ASSERT_EQ(0, bx_domain_uncompile(net.domain));
        EXPECT_EQ(bx_error_invalid_probability_potential, bx_domain_compile(net.domain));
        EXPECT_EQ(0, bx_domain_is_compiled(net.domain));
        EXPECT_EQ(c.second, refused[1]);
    }
}


// D -> X <- Y: P(D) = (0.3, 0.7), Y ~ N(1, 2), X | d0 ~ N(0.5 + 2 Y, 1) and
// X | d1 ~ N(3 - Y, 4). So X | d0 has mean 2.5 and variance 1 + 4 x 2 = 9,
// X | d1 mean 2 and variance 4 + 2 = 6, and X the mixture: mean
// 0.3 x 2.5 + 0.7 x 2 = 2.15, variance 0.3 (9 + 6.25) + 0.7 (6 + 4) - 2.15^2
// = 6.9525.
using bx::test::domain_ptr;

struct cg_mixture {
    domain_ptr domain{bx_new_domain()};
    bx_node_t d = nullptr, x = nullptr, y = nullptr;

    cg_mixture()
    {
        d = bx::test::new_named_node(domain.get(), bx_node_category_chance, "D", 2);
        x = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
        y = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
        EXPECT_EQ(0, bx_node_set_name(x, "X"));
        EXPECT_EQ(0, bx_node_set_name(y, "Y"));
        EXPECT_EQ(0, bx_node_add_parent(x, d));
        EXPECT_EQ(0, bx_node_add_parent(x, y));
        bx::test::set_node_table(d, {0.3, 0.7});
        EXPECT_EQ(0, bx_node_set_alpha(y, 1, 0));
        EXPECT_EQ(0, bx_node_set_gamma(y, 2, 0));
        const double alpha[] = {0.5, 3}, beta[] = {2, -1}, gamma[] = {1, 4};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(0, bx_node_set_alpha(x, alpha[i], i));
            EXPECT_EQ(0, bx_node_set_beta(x, beta[i], y, i));
            EXPECT_EQ(0, bx_node_set_gamma(x, gamma[i], i));
        }
    }

    // The number at the offset of X's CG row for d1, as the setters would
    // not store it.
    void spoil(size_t offset, double value) { bx_node_get_table(x)->cg_data[x->table->cg_width + offset] = value; }

};

// The mixture's mean and variance (the weights are of the number type).
void expect_prior(bx_node_t x)
{
    EXPECT_NEAR(2.15, bx_node_get_mean(x), kTol);
    EXPECT_NEAR(6.9525, bx_node_get_variance(x), kTol);
}

// Neither the mean nor the variance can be read: the getter fails with a
// code, never a NaN with 0.
void expect_no_moments(bx_node_t x)
{
    for (double (*moment)(bx_node_t) : {bx_node_get_mean, bx_node_get_variance}) {
        _bx_error_code = bx_error_none;  // so that a getter that sets no code is seen
        const double value = moment(x);
        EXPECT_NE(bx_error_none, bx_error_code()) << value;
    }
}

// The setters refuse a CG parameter that is not finite, or a negative
// variance, and so does the NET reader; a KB file written before they did
// may hold one, and still loads. Every propagation from such a table (the
// compilation of an uncompiled domain, the first propagation of a
// compressed one) fails with invalid_probability_potential until a setter
// mends the number, as for a discrete table that is no probability
// potential; so do forward sampling that draws from the row, and a NET save
// (usage, no file). A KB save writes the domain as it is.
TEST(Reset, CgParametersThatNoPropagationCanUseAreRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const size_t mean = _bx_cg_own_offset(0), variance = _bx_cg_pair_offset(0, 0),
                 coefficient = _bx_cg_pair_offset(1, 0);
    const struct {
        const char* name;
        size_t offset;
        double value;
    } cases[] = {
        {"infinite variance", variance, inf},     {"NaN variance", variance, nan},
        {"negative variance", variance, -1},      {"infinite mean", mean, -inf},
        {"NaN mean", mean, nan},                  {"infinite coefficient", coefficient, inf},
        {"NaN coefficient", coefficient, -nan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved uncompiled: loads as it was saved, and compiling it fails.
        cg_mixture net;
        net.spoil(c.offset, c.value);
        bx::test::kb_file file;
        ASSERT_EQ(0, bx_domain_save_as_kb(net.domain.get(), file.path.c_str(), nullptr));
        domain_ptr loaded = bx::test::load(file.path);
        ASSERT_NE(nullptr, loaded) << bx_error_code();
        bx_node_t x = bx_domain_get_node_by_name(loaded.get(), "X");
        bx_node_t y = bx_domain_get_node_by_name(loaded.get(), "Y");
        bx_node_t d = bx_domain_get_node_by_name(loaded.get(), "D");
        const double* row = bx_node_get_table(x)->cg_data + x->table->cg_width;
        EXPECT_EQ(0, std::memcmp(&c.value, row + c.offset, sizeof(double))) << "the number as the file holds it";
        EXPECT_EQ(bx_error_invalid_probability_potential, bx_domain_compile(loaded.get()));
        EXPECT_EQ(0, bx_domain_is_compiled(loaded.get()));
        expect_no_moments(x);

        // Forward sampling refuses the row when it draws from it.
        ASSERT_EQ(0, bx_node_select_state(d, 1));
        EXPECT_EQ(bx_error_invalid_probability_potential, bx_domain_simulate(loaded.get()));
        ASSERT_EQ(0, bx_node_select_state(d, 0));
        EXPECT_EQ(0, bx_domain_simulate(loaded.get()));
        ASSERT_EQ(0, bx_node_retract_findings(d));

        // No NET text; the KB file is written again as it was read.
        bx::test::kb_file net_file, again;
        EXPECT_EQ(bx_error_usage, bx_domain_save_as_net(loaded.get(), net_file.path.c_str()));
        EXPECT_EQ(0, bx::test::read_gz(net_file.path).size()) << "nothing written";
        EXPECT_EQ(0, bx_domain_save_as_kb(loaded.get(), again.path.c_str(), nullptr));
        EXPECT_NE(nullptr, bx::test::load(again.path));

        // Mended by the setter, the domain compiles to the prior.
        const double mended = c.offset == variance ? 4 : c.offset == mean ? 3 : -1;
        ASSERT_EQ(0, c.offset == variance ? bx_node_set_gamma(x, mended, 1)
                     : c.offset == mean   ? bx_node_set_alpha(x, mended, 1)
                                          : bx_node_set_beta(x, mended, y, 1));
        if (!bx_domain_is_compiled(loaded.get())) {  // (compiled only where the refusal above failed)
            ASSERT_EQ(0, bx_domain_compile(loaded.get()));
        }
        expect_prior(x);

        // Saved compressed: loads compiled, and its first propagation fails,
        // and every one after it, until the number is mended.
        cg_mixture compiled;
        ASSERT_EQ(0, bx_domain_compile(compiled.domain.get()));
        expect_prior(compiled.x);
        ASSERT_LE(0, bx_domain_compress(compiled.domain.get()));
        compiled.spoil(c.offset, c.value);
        ASSERT_EQ(0, bx_domain_save_as_kb(compiled.domain.get(), file.path.c_str(), nullptr));
        loaded = bx::test::load(file.path);
        ASSERT_NE(nullptr, loaded) << bx_error_code();
        ASSERT_EQ(1, bx_domain_is_compiled(loaded.get()));
        x = bx_domain_get_node_by_name(loaded.get(), "X");
        y = bx_domain_get_node_by_name(loaded.get(), "Y");
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(bx_error_invalid_probability_potential,
                      bx_domain_propagate(loaded.get(), bx_equilibrium_sum, bx_evidence_mode_normal));
            expect_no_moments(x);
        }
        ASSERT_EQ(0, c.offset == variance ? bx_node_set_gamma(x, mended, 1)
                     : c.offset == mean   ? bx_node_set_alpha(x, mended, 1)
                                          : bx_node_set_beta(x, mended, y, 1));
        ASSERT_EQ(0, bx_domain_propagate(loaded.get(), bx_equilibrium_sum, bx_evidence_mode_normal));
        expect_prior(x);
    }
}


// A -> B -> C, uniform tables, and a utility U(A) = (-10, 10) in A's clique.
// A likelihood near the largest double on A keeps the probability of the
// evidence ordinary, but in A's clique, before the collect scales it down,
// probability times utility is beyond the double range. Propagated from C's
// clique, the message from A's clique carries those products: that is an
// overflow, never a success with infinite or NaN expected utilities.
TEST(ExpectedUtility, UtilityMessagesBeyondTheRangeOverflow)
{
    uniform_chain net(3, /*linked=*/true, /*compiled=*/false);
    bx_domain_t domain = net.domain;
    const std::vector<bx_node_t>& nodes = net.nodes;
    bx_node_t utility = bx_domain_new_node(domain, bx_node_category_utility, bx_node_kind_none);
    ASSERT_EQ(0, bx_node_add_parent(utility, nodes[0]));
    bx_number_t* u = bx_table_get_data(bx_node_get_table(utility));
    u[0] = -10;
    u[1] = 10;
    ASSERT_EQ(0, bx_domain_compile(domain));
    bx_clique_t c_clique = nullptr;
    for (bx_clique_t* k = bx_jt_get_cliques(bx_node_get_junction_tree(nodes[2])); *k; ++k)
        for (bx_node_t* m = bx_clique_get_members(*k); *m; ++m)
            if (*m == nodes[2]) c_clique = *k;
    ASSERT_NE(nullptr, c_clique);

    const double large = double(std::numeric_limits<bx_number_t>::max()) / 2;
    ASSERT_EQ(0, bx_node_enter_finding(nodes[0], 0, bx_number_t(large)));
    ASSERT_EQ(0, bx_node_enter_finding(nodes[2], 1, bx_number_t(0.5)));
    const bx_status_t status = bx_clique_propagate(c_clique, bx_equilibrium_sum, bx_evidence_mode_normal);
    if (single_precision) {
        // Probability times utility fits a double here: the numbers are right.
        ASSERT_EQ(0, status);
        const double expected = (large * -10 + 10) / (large + 1);
        EXPECT_NEAR(expected, double(bx_node_get_expected_utility(utility, 0)), 1e-4);
        EXPECT_NEAR(-10.0, double(bx_node_get_expected_utility(nodes[0], 0)), 1e-4);
    } else {
        EXPECT_EQ(bx_error_overflow, status);
        EXPECT_EQ(0, bx_domain_evidence_is_propagated(domain));
    }
}


// A utility written through a table's data that is infinite or NaN (the
// NET reader and table generation refuse them) would make every expected
// utility it reaches infinite or NaN: the compilation refuses it, and so
// does the propagation after the client changed the table, each with
// overflow and the table as the client wrote it. A -> U, A uniform.
TEST(Reset, UtilitiesThatAreNotFiniteAreRefused)
{
    const bx_number_t infinity = std::numeric_limits<bx_number_t>::infinity();
    const bx_number_t nan = std::numeric_limits<bx_number_t>::quiet_NaN();
    for (bx_number_t refused : {infinity, -infinity, nan}) {
        SCOPED_TRACE(double(refused));
        uniform_chain net(1, /*linked=*/false, /*compiled=*/false);
        bx_node_t a = net.nodes[0];
        bx_node_t u = bx_domain_new_node(net.domain, bx_node_category_utility, bx_node_kind_none);
        ASSERT_EQ(0, bx_node_add_parent(u, a));
        bx_number_t* data = bx_table_get_data(bx_node_get_table(u));
        auto as_written = [&] {
            return (data[0] == refused || (std::isnan(refused) && std::isnan(data[0]))) && data[1] == 10;
        };
        data[0] = refused;
        data[1] = 10;
        EXPECT_EQ(bx_error_overflow, bx_domain_compile(net.domain));
        EXPECT_EQ(0, bx_domain_is_compiled(net.domain));
        EXPECT_TRUE(as_written());

        data[0] = -10;
        ASSERT_EQ(0, bx_domain_compile(net.domain));
        EXPECT_EQ(0, bx_node_get_expected_utility(u, 0));
        data = bx_table_get_data(bx_node_get_table(u));
        data[0] = refused;
        ASSERT_EQ(0, bx_node_touch_table(u));
        EXPECT_EQ(bx_error_overflow, net.propagate());
        EXPECT_TRUE(as_written());
        EXPECT_EQ(-1, bx_node_get_expected_utility(u, 0));
        EXPECT_NE(0, bx_error_code());

        data[0] = 30;
        ASSERT_EQ(0, bx_node_touch_table(u));
        ASSERT_EQ(0, net.propagate());
        EXPECT_EQ(20, bx_node_get_expected_utility(u, 0));
    }
}

// Finite utilities near the largest number of the type add up beyond it:
// decision D (two options) with utilities U1(D) and U2(D) in one clique,
// whose utility table holds their sum. An expected utility beyond the
// range fails its getter with overflow, where it used to be an infinity
// with code 0, and policy updating, which would compare infinities, fails
// with overflow. U1 = U2 = (largest, 0): EU(U1) = largest / 2 under the
// uniform policy, EU(D = take) = 2 x largest. With U1 = U2 = (largest,
// largest) the domain's expected utility, largest + largest, is beyond it.
TEST(ExpectedUtility, SumsBeyondTheRangeFailWithOverflow)
{
    const double largest = double(std::numeric_limits<bx_number_t>::max());
    for (double second : {0.0, largest}) {
        SCOPED_TRACE(second);
        domain_ptr domain{bx_new_domain()};
        bx_node_t d = bx::test::new_named_node(domain.get(), bx_node_category_decision, "D", 2);
        std::vector<bx_node_t> utilities;
        for (const char* name : {"U1", "U2"}) {
            bx_node_t u = bx::test::new_named_node(domain.get(), bx_node_category_utility, name, 0);
            ASSERT_EQ(0, bx_node_add_parent(u, d));
            bx::test::set_node_table(u, {largest, second});
            utilities.push_back(u);
        }
        ASSERT_EQ(0, bx_domain_compile(domain.get()));
        EXPECT_EQ(bx_number_t(second == 0 ? largest / 2 : largest), bx_node_get_expected_utility(utilities[0], 0));
        EXPECT_EQ(0, bx_error_code());
        _bx_error_code = bx_error_none;
        EXPECT_EQ(-1, bx_node_get_expected_utility(d, 0));
        EXPECT_EQ(bx_error_overflow, bx_error_code());
        _bx_error_code = bx_error_none;
        const bx_number_t total = bx_domain_get_expected_utility(domain.get());
        if (second == 0) {
            EXPECT_EQ(bx_number_t(largest), total);
            EXPECT_EQ(0, bx_error_code());
        } else {
            EXPECT_EQ(-1, total);
            EXPECT_EQ(bx_error_overflow, bx_error_code());
        }
        EXPECT_EQ(bx_error_overflow, bx_domain_update_policies(domain.get()));
    }
}

// D -> X -> Y: P(D) = (0.5, 0.5), X | d0 ~ N(0, 1), X | d1 ~ N(1e308,
// 1e308), Y | X ~ N(1e300 X, 1). Every parameter is finite, but X's
// variance holds the square of the distance of its means, 0.25 x 1e616,
// and Y's mean is 1e300 times X's, 0.5 x 1e308: beyond the range of a
// double. The getters fail with overflow, never an infinity or NaN with
// code 0; X's mean, 0.5e308, and D's beliefs read as usual. Given d0, Y's
// mean is 0 and its variance 1e600: only the variance overflows.
TEST(CgMoments, MomentsBeyondTheRangeFailWithOverflow)
{
    domain_ptr domain{bx_new_domain()};
    bx_node_t d = bx::test::new_named_node(domain.get(), bx_node_category_chance, "D", 2);
    bx_node_t x = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t y = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    ASSERT_EQ(0, bx_node_add_parent(x, d));
    ASSERT_EQ(0, bx_node_add_parent(y, x));
    bx::test::set_node_table(d, {0.5, 0.5});
    ASSERT_EQ(0, bx_node_set_alpha(x, 1e308, 1));
    ASSERT_EQ(0, bx_node_set_gamma(x, 1e308, 1));
    ASSERT_EQ(0, bx_node_set_beta(y, 1e300, x, 0));
    ASSERT_EQ(0, bx_domain_compile(domain.get()));
    auto expect_overflow = [](double (*moment)(bx_node_t), bx_node_t node, const char* what) {
        _bx_error_code = bx_error_none;
        const double value = moment(node);
        EXPECT_EQ(bx_error_overflow, bx_error_code()) << what << " " << value;
        EXPECT_EQ(-1, value) << what;
    };
    EXPECT_EQ(0.5, bx_node_get_belief(d, 1));
    EXPECT_NEAR(0.5e308, bx_node_get_mean(x), 1e294);
    EXPECT_EQ(0, bx_error_code());
    expect_overflow(bx_node_get_variance, x, "X's variance");
    expect_overflow(bx_node_get_mean, y, "Y's mean");
    expect_overflow(bx_node_get_variance, y, "Y's variance");
    bx_table_t distribution = bx_node_get_distribution(y);
    ASSERT_NE(nullptr, distribution);
    _bx_error_code = bx_error_none;
    EXPECT_EQ(-1, bx_table_get_variance(distribution, 0, y));
    EXPECT_EQ(bx_error_overflow, bx_error_code());
    EXPECT_EQ(0, bx_table_delete(distribution));

    ASSERT_EQ(0, bx_node_select_state(d, 0));
    ASSERT_EQ(0, bx_domain_propagate(domain.get(), bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_EQ(0, bx_node_get_mean(y));
    EXPECT_EQ(0, bx_error_code());
    expect_overflow(bx_node_get_variance, y, "Y's variance given d0");
}

// An infinite finding is accepted (it is not negative) but its evidence has
// an infinite probability, or none at all against a state of probability 0
// (NaN): every propagation of it overflows, in every equilibrium and mode,
// whether or not the sums and maxima on the way meet it.
TEST(Propagation, InfiniteFindingsOverflow)
{
    const bx_number_t infinity = std::numeric_limits<bx_number_t>::infinity();
    for (size_t state : {0, 2}) {  // of probability 0.5, and 0
        for (auto equilibrium : {bx_equilibrium_sum, bx_equilibrium_max}) {
            for (auto mode : {bx_evidence_mode_normal, bx_evidence_mode_fast_retraction}) {
                SCOPED_TRACE(std::to_string(state) + " " + std::to_string(equilibrium) + " " + std::to_string(mode));
                bx_domain_t domain = bx_new_domain();
                bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
                ASSERT_EQ(0, bx_node_set_number_of_states(node, 3));
                bx_number_t* table = bx_table_get_data(bx_node_get_table(node));
                table[0] = table[1] = bx_number_t(0.5);
                table[2] = 0;
                ASSERT_EQ(0, bx_domain_compile(domain));
                ASSERT_EQ(0, bx_node_enter_finding(node, state, infinity));
                EXPECT_EQ(bx_error_overflow, bx_domain_propagate(domain, equilibrium, mode));
                EXPECT_EQ(0, bx_domain_evidence_is_propagated(domain));
                bx_domain_delete(domain);
            }
        }
    }
}

// In fast retraction a one-clique tree's table holds no evidence and is
// divided by each constant, so it scales as the reciprocal of the
// probability of the evidence: past the largest number the belief's
// normalization meets infinities and NaN. That is an overflow (or, the
// probability of the evidence being below the smallest number, an
// underflow where the constant is met first), never a success with NaN
// beliefs.
TEST(Propagation, FastRetractionBeliefsBeyondTheRangeOverflow)
{
    const double first = single_precision ? 1e-20 : 1e-200;
    const double second = single_precision ? 9.8e-45 : 1e-310;
    bx_domain_t domain = bx_new_domain();
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    ASSERT_EQ(0, bx_node_set_number_of_states(node, 2));
    bx_number_t* table = bx_table_get_data(bx_node_get_table(node));
    table[0] = 1;
    table[1] = 0;
    ASSERT_EQ(0, bx_domain_compile(domain));
    ASSERT_EQ(0, bx_node_enter_finding(node, 0, bx_number_t(first)));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
    EXPECT_EQ(1, bx_node_get_belief(node, 0));
    ASSERT_EQ(0, bx_node_enter_finding(node, 0, bx_number_t(second)));
    const bx_status_t status = bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction);
    EXPECT_TRUE(status == bx_error_overflow || status == bx_error_inconsistency_or_underflow) << status;
    EXPECT_EQ(0, bx_domain_evidence_is_propagated(domain));
    bx_domain_delete(domain);
}


// a -> b, a -> c (3 states each), b and c selected at state 0, whose
// entries are tiny. Fast retraction keeps the evidence out of the cliques:
// collecting c's selection into the clique of a and b gives the entry
// (a = 1, b = 0) the product P(a = 1) x tiny x tiny, and when that is below
// the smallest normal number it keeps only the digits a denormal carries.
// The distribution divides c's weight out again for c's own belief, which
// raises that loss to the size of the belief (found by the random test,
// double seed 727911: 0.323733 for 0.323724). The loss is bounded by the
// spacing of the denormals; with products that stay normal the belief is
// exact, and normal mode is exact either way.
TEST(Retraction, FastRetractionBeliefsAfterDenormalProductsKeepTheirDigitsBounded)
{
    constexpr bx_number_t denormal_spacing = std::numeric_limits<bx_number_t>::denorm_min();
    const double pa[] = {0.73644597460897077, 0.26355402539102918};
    const double columns_c[] = {0.4395756690007479, 0.17937809979034985, 0.38104623120890235};
    for (const double tiny_entry : {single_precision ? 1e-10 : 1e-100, single_precision ? 1.7e-20 : 1.6925376888518909e-160}) {
        SCOPED_TRACE(tiny_entry);
        bx_domain_t domain = bx_new_domain();
        bx_node_t a = bx::test::new_named_node(domain, bx_node_category_chance, "a", 2);
        bx_node_t b = bx::test::new_named_node(domain, bx_node_category_chance, "b", 3);
        bx_node_t c = bx::test::new_named_node(domain, bx_node_category_chance, "c", 3);
        ASSERT_EQ(0, bx_node_add_parent(b, a));
        ASSERT_EQ(0, bx_node_add_parent(c, a));
        const double rest[] = {tiny_entry, 0.34980701741435771, 1 - tiny_entry - 0.34980701741435771};
        bx::test::set_node_table(a, {pa[0], pa[1]});
        bx::test::set_node_table(b, {rest[0], rest[1], rest[2], rest[0], rest[1], rest[2]});
        bx::test::set_node_table(c, {columns_c[0], columns_c[1], columns_c[2], rest[0], rest[1], rest[2]});
        ASSERT_EQ(0, bx_domain_compile(domain));
        ASSERT_EQ(0, bx_node_select_state(b, 0));
        ASSERT_EQ(0, bx_node_select_state(c, 0));

        // b's selection weighs both columns of a alike, so c's belief
        // without its own finding is its prior, and b's is its prior too.
        const long double want_c0 = (long double)pa[0] * columns_c[0] + (long double)pa[1] * tiny_entry;
        const long double joint = (long double)pa[1] * tiny_entry * tiny_entry;
        const double tolerance = joint < std::numeric_limits<bx_number_t>::min() ? double(denormal_spacing / joint) : kTol;
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_fast_retraction));
        EXPECT_NEAR(double(want_c0), bx_node_get_belief(c, 0), tolerance);
        EXPECT_NEAR(tiny_entry, bx_node_get_belief(b, 0), tiny_entry * kTol);

        // Normal mode: P(a = 1 | e) is below any rounding of P(a = 0 | e).
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        EXPECT_NEAR(1, bx_node_get_belief(a, 0), kTol);
        EXPECT_EQ(1, bx_node_get_belief(c, 0));
        bx_domain_delete(domain);
    }
}

}  // namespace
