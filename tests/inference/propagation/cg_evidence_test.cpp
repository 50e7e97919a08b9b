// tests/inference/propagation/cg_evidence_test.cpp: values of continuous nodes entering
// the junction tree: the instantiation of one table at a value (the
// density factor and its logarithm, the reweighted entries, zero variance,
// low density, substitution into a tail), and the incorporation walk (the
// pushed table, the one clique marked, the constant taken once).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inference/inference.h"
#include "support/gaussian_oracle.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using namespace bx::test;

constexpr double kTol = 1e-15;

struct Domain : test_domain {
    bx_table_t table(std::vector<bx_node_t> nodes)
    {
        return make_table(std::move(nodes), bx_table_kind_probability, bx_table_role_internal, 1);
    }
};

double& own(bx_table_t t, size_t c, size_t i) { return t->cg_data[c * t->cg_width + _bx_cg_own_offset(i)]; }
double& pair(bx_table_t t, size_t c, size_t i, size_t j)
{
    return t->cg_data[c * t->cg_width + _bx_cg_pair_offset(i, j)];
}

// A table over one discrete node of `weights.size()` states and X, X a head
// with the given means and variances.
struct MixtureTable {
    Domain d;
    bx_node_t a, x = d.continuous();
    bx_table_t table;
    MixtureTable(std::vector<double> weights, std::vector<double> means, std::vector<double> variances)
        : a(d.discrete(weights.size())), table(d.table({a, x}))
    {
        table->cg_statuses[0] = bx_cg_status_head;
        for (size_t c = 0; c < weights.size(); ++c) {
            table->data[c] = bx_number_t(weights[c]);
            own(table, c, 0) = means[c];
            pair(table, c, 0, 0) = variances[c];
        }
    }
};

TEST(CgInstantiation, StandardNormalDensityFactor)
{
    Domain d;
    bx_node_t x = d.continuous();
    bx_table_t table = d.table({x});
    table->cg_statuses[0] = bx_cg_status_head;
    pair(table, 0, 0, 0) = 1.0;
    double log_factor = 0.0;
    EXPECT_EQ(0.3989422804014327, _bx_cg_instantiate_table(table, 0, 0.0, /*density=*/1, &log_factor));
    EXPECT_EQ(0, bx_error_code());
    EXPECT_EQ(-0.9189385332046728, log_factor);
    EXPECT_EQ(bx_number_t(1), table->data[0]);
    EXPECT_EQ(bx_cg_status_absent, table->cg_statuses[0]);
}

// Weights 0.5 and 0.5, means 0 and 0, variances 1 and 4, value 0: the
// entries become 1.0 and 0.5 and the factor times their sum is the
// mixture's density at 0.
TEST(CgInstantiation, MixtureDensityFactor)
{
    MixtureTable m({0.5, 0.5}, {0.0, 0.0}, {1.0, 4.0});
    double log_factor = 0.0;
    const double factor = _bx_cg_instantiate_table(m.table, 0, 0.0, /*density=*/1, &log_factor);
    EXPECT_NEAR(0.19947114020071635, factor, kTol);
    EXPECT_NEAR(std::log(0.19947114020071635), log_factor, kTol);
    EXPECT_EQ(bx_number_t(1.0), m.table->data[0]);
    EXPECT_EQ(bx_number_t(0.5), m.table->data[1]);
    EXPECT_NEAR(0.29920671030107454, factor * (1.0 + 0.5), kTol);
}

// The log factor stays exact where the factor underflows.
TEST(CgInstantiation, LogFactorOfAnUnderflowingDensity)
{
    MixtureTable m({1.0}, {0.0}, {1.0});
    double log_factor = 0.0;
    EXPECT_EQ(0.0, _bx_cg_instantiate_table(m.table, 0, 40.0, /*density=*/1, &log_factor));
    EXPECT_NEAR(-800.0 - 0.9189385332046728, log_factor, 1e-12);
    EXPECT_EQ(bx_number_t(1), m.table->data[0]);
}

TEST(CgInstantiation, ZeroVarianceAndLowDensity)
{
    struct Case {
        const char* name;
        std::vector<double> weights, means, variances;
        double value;
        bx_error_t code;
    };
    const Case cases[] = {
        {"a point mass at the value fails even with weight 0", {0.0, 1.0}, {2.0, 0.0}, {0.0, 1.0}, 2.0,
         bx_error_zero_variance},
        {"the tolerance is relative: at 0 only an exact mean 0 fails", {1.0, 1.0}, {1e-300, 0.0}, {0.0, 0.0}, 0.0,
         bx_error_zero_variance},
        {"every configuration a point mass away from the value", {0.5, 0.5}, {1.0, 3.0}, {0.0, 0.0}, 2.0,
         bx_error_low_density},
        {"no configuration with a positive weight", {0.0, 0.0}, {1.0, 3.0}, {1.0, 1.0}, 2.0, bx_error_low_density},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MixtureTable m(c.weights, c.means, c.variances);
        stale_error_code();
        EXPECT_EQ(-1.0, _bx_cg_instantiate_table(m.table, 0, c.value, /*density=*/1, nullptr));
        EXPECT_EQ(c.code, bx_error_code());
    }

    // A point mass away from the value gets weight 0; the others decide.
    MixtureTable m({0.5, 0.5}, {1.0, 2.0}, {0.0, 1.0});
    EXPECT_NEAR(0.5 * 0.3989422804014327, _bx_cg_instantiate_table(m.table, 0, 2.0, /*density=*/1, nullptr), kTol);
    EXPECT_EQ(bx_number_t(0), m.table->data[0]);
    EXPECT_EQ(bx_number_t(1), m.table->data[1]);
}

// A tail is replaced by its value in every head's mean; the discrete
// entries stay and no factor is taken.
TEST(CgInstantiation, TailValueIsSubstituted)
{
    Domain d;
    bx_node_t a = d.discrete(2), y = d.continuous(), t = d.continuous();
    bx_table_t table = d.table({a, y, t});
    table->cg_statuses[0] = bx_cg_status_head;
    table->cg_statuses[1] = bx_cg_status_tail;
    for (size_t c = 0; c < 2; ++c) {
        table->data[c] = bx_number_t(0.25 + 0.5 * double(c));
        own(table, c, 0) = 1.0;
        pair(table, c, 0, 0) = 2.0;
        pair(table, c, 0, 1) = c == 0 ? 0.5 : -2.0;
    }
    EXPECT_EQ(1.0, _bx_cg_instantiate_table(table, 1, 3.0, /*density=*/1, nullptr));
    EXPECT_EQ(bx_cg_status_absent, table->cg_statuses[1]);
    EXPECT_EQ(2.5, own(table, 0, 0));
    EXPECT_EQ(-5.0, own(table, 1, 0));
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(0.0, pair(table, c, 0, 1));
        EXPECT_EQ(2.0, pair(table, c, 0, 0));
        EXPECT_EQ(bx_number_t(0.25 + 0.5 * double(c)), table->data[c]);
    }
}

// The chain X -> Y -> Z has the cliques {X, Y} and {Y, Z}; compilation
// makes {Y, Z} the root, so X is a head below a separator with a continuous
// node. Its value travels to the root, whose mark alone is set; the running
// constant is multiplied once, by the density of the value. A second entry
// finds no head of X and changes nothing.
TEST(CgIncorporation, ValueTravelsToTheFirstTableWithoutTails)
{
    cg_network chain;
    cg_node x, y, z;
    x.continuous = y.continuous = z.continuous = true;
    x.alpha = {1.0}, x.gamma = {2.0}, x.beta = {{}};
    y.parents = {0}, y.alpha = {-0.5}, y.gamma = {0.5}, y.beta = {{1.5}};
    z.parents = {1}, z.alpha = {0.25}, z.gamma = {1.0}, z.beta = {{-0.8}};
    chain.nodes = {x, y, z};
    std::vector<bx_node_t> nodes;
    domain_ptr domain(cg_build_domain(chain, nodes));
    ASSERT_TRUE(domain);
    ASSERT_EQ(0, bx_domain_compile(domain.get()));
    _bx_jt_structure* tree = domain->junction_trees;
    ASSERT_EQ(2u, bx_domain_get_number_of_cliques(domain.get()));
    ASSERT_FALSE(_bx_node_in_list(nodes[0], tree->root->probability_table->nodes));

    ASSERT_EQ(0, bx_node_enter_value(nodes[0], 0.7));
    for (_bx_clique_structure** c = tree->cliques; *c; ++c) (*c)->mark = 0;
    tree->running_normalization_constant = 1.0;
    tree->log_running_normalization_constant = 0.0;
    ASSERT_EQ(0, cg_enter_evidence(tree->root, nullptr));
    cg_evidence evidence;
    evidence.findings.resize(3);
    evidence.values = {0.7, std::nullopt, std::nullopt};
    const double density = cg_oracle_posterior(chain, evidence).density;
    EXPECT_NEAR(density, tree->running_normalization_constant, 1e-15);
    EXPECT_NEAR(std::log(density), tree->log_running_normalization_constant, 1e-14);
    for (_bx_clique_structure** c = tree->cliques; *c; ++c) EXPECT_EQ(*c == tree->root, (*c)->mark != 0);
    EXPECT_EQ(1, nodes[0]->continuous.propagated);
    EXPECT_EQ(0.7, nodes[0]->continuous.propagated_value);
    for (_bx_clique_structure** c = tree->cliques; *c; ++c) {
        const bx_table_t table = (*c)->probability_table;
        const ptrdiff_t k = _bx_node_index(nodes[0], table->nodes + table->discrete_count);
        if (k >= 0) {
            EXPECT_EQ(bx_cg_status_absent, table->cg_statuses[k]);
        }
    }

    ASSERT_EQ(0, cg_enter_evidence(tree->root, nullptr));
    EXPECT_NEAR(density, tree->running_normalization_constant, 1e-15);
}

}  // namespace
