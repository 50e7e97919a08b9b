// tests/inference/propagation/evidence_scenario_test.cpp: which evidence an influence
// diagram accepts: findings on decisions must make them, and a decision not
// made yet must not have evidence on the chance nodes below it.
#include <gtest/gtest.h>

#include <vector>

#include "inference/inference.h"
#include "inference/small_network.h"

namespace {

using bx::test::new_named_node;

//   D -> X -> Y     D (3 states) and E are decisions, X, Y, Z, Q chance,
//   D -> E -> Z     W a decision with one state, U a utility node.
//   W -> Q,  U(D, Y)
class EvidenceScenario : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = new_named_node(domain, bx_node_category_decision, "D", 3);
        x = child(new_named_node(domain, bx_node_category_chance, "X", 2), d);
        y = child(new_named_node(domain, bx_node_category_chance, "Y", 2), x);
        e = child(new_named_node(domain, bx_node_category_decision, "E", 2), d);
        z = child(new_named_node(domain, bx_node_category_chance, "Z", 2), e);
        w = new_named_node(domain, bx_node_category_decision, "W", 1);
        q = child(new_named_node(domain, bx_node_category_chance, "Q", 2), w);
        bx_node_t u = child(new_named_node(domain, bx_node_category_utility, "U", 0), d);
        EXPECT_EQ(0, bx_node_add_parent(u, y));
        ASSERT_EQ(0, bx_domain_compile(domain));
    }
    void TearDown() override { bx_domain_delete(domain); }

    bx_node_t child(bx_node_t node, bx_node_t parent)
    {
        EXPECT_EQ(0, bx_node_add_parent(node, parent));
        return node;
    }

    std::vector<double> findings(bx_node_t node)
    {
        std::vector<double> result;
        for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s)
            result.push_back(double(bx_node_get_entered_finding(node, s)));
        return result;
    }

    bx_domain_t domain = bx_new_domain();
    bx_node_t d = nullptr, x = nullptr, y = nullptr, e = nullptr, z = nullptr, w = nullptr, q = nullptr;
};

TEST_F(EvidenceScenario, PropagationAcceptsOnlyValidScenarios)
{
    struct Case {
        const char* name;
        std::vector<double> on_d;                  // findings on D, empty for none
        std::vector<std::pair<char, size_t>> selected;  // other selections by node letter
        bx_status_t expected;
    } const cases[] = {
        {"nothing", {}, {}, 0},
        {"D made", {0, 1, 0}, {}, 0},
        {"all ones leave D unmade", {1, 1, 1}, {}, 0},
        {"no state left", {0, 0, 0}, {}, bx_error_invalid_evidence},
        {"two states", {1, 1, 0}, {}, bx_error_invalid_evidence},
        {"a likelihood", {0.5, 0, 0}, {}, bx_error_invalid_evidence},
        {"evidence below unmade D", {}, {{'Y', 1}}, bx_error_invalid_evidence},
        {"evidence below made D", {1, 0, 0}, {{'Y', 1}}, 0},
        {"below unmade E", {1, 0, 0}, {{'Z', 0}}, bx_error_invalid_evidence},
        {"D reaches Z only through made E", {}, {{'E', 1}, {'Z', 0}}, 0},
        {"a one-state decision is exempt", {}, {{'Q', 1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, bx_domain_retract_findings(domain));
        ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        for (size_t s = 0; s < c.on_d.size(); ++s) ASSERT_EQ(0, bx_node_enter_finding(d, s, bx_number_t(c.on_d[s])));
        for (auto [letter, state] : c.selected) {
            bx_node_t node = letter == 'Y' ? y : letter == 'Z' ? z : letter == 'E' ? e : q;
            ASSERT_EQ(0, bx_node_select_state(node, state));
        }
        const std::vector<double> entered = findings(d);
        const std::vector<double> entered_y = findings(y);
        EXPECT_EQ(c.expected, bx_jt_propagate(bx_node_get_junction_tree(d), bx_equilibrium_sum,
                                              bx_evidence_mode_normal));
        EXPECT_EQ(c.expected, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
        // A refused propagation changes nothing of the entered evidence and
        // leaves it to propagate.
        EXPECT_EQ(entered, findings(d));
        EXPECT_EQ(entered_y, findings(y));
        EXPECT_EQ(c.expected != 0, bx_domain_evidence_to_propagate(domain) == 1);
        for (bx_node_t n = bx_domain_get_first_node(domain); n; n = bx_node_get_next(n)) EXPECT_EQ(0, n->mark);
    }
}

TEST_F(EvidenceScenario, CompilationRefusesAnInvalidScenario)
{
    ASSERT_EQ(0, bx_node_select_state(y, 0));
    ASSERT_EQ(0, bx_domain_uncompile(domain));
    EXPECT_EQ(bx_error_invalid_evidence, bx_domain_compile(domain));
    EXPECT_EQ(0, bx_domain_is_compiled(domain));
    ASSERT_EQ(0, bx_node_select_state(d, 2));
    EXPECT_EQ(0, bx_domain_compile(domain));
}

}  // namespace
