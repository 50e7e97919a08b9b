// tests/inference/propagation/message_test.cpp: absorption of a message through a
// separator: the scale of a collected message and its range check.
#include <gtest/gtest.h>

#include <limits>

#include "inference/inference.h"
#include "support/brute_force.h"
#include "support/refusal.h"

namespace {

using namespace bx::test;

// A -> B -> C, binary: cliques {A, B} and {B, C} with separator {B}. The
// clique holding C gets every entry x and sends its message to the other:
// the sum-marginal on B is (2x, 2x), the max-marginal (x, x). The scale d
// of the message is its sum when the tree was in sum equilibrium before the
// propagation, else its largest entry; d below the smallest normal number
// is inconsistency_or_underflow.
TEST(Absorb, ScaleOfCollectedMessageFollowsTheTreesEquilibrium)
{
    const double min = double(std::numeric_limits<bx_number_t>::min());
    struct {
        const char* name;
        bx_equilibrium_t tree_equilibrium;
        int equilibrium;
        double x;
        bx_error_t expected;
    } cases[] = {
        // sum 4x = 1.2 MIN, largest 2x = 0.6 MIN
        {"sum after reset without calibration: largest entry", bx_equilibrium_none, bx_equilibrium_sum, 0.3 * min,
         bx_error_inconsistency_or_underflow},
        {"sum after sum: sum", bx_equilibrium_sum, bx_equilibrium_sum, 0.3 * min, bx_error_none},
        // sum 2x = 1.2 MIN, largest x = 0.6 MIN (the clique's total 4x passes)
        {"max after sum: sum", bx_equilibrium_sum, bx_equilibrium_max, 0.6 * min, bx_error_none},
        {"max after max: largest entry", bx_equilibrium_max, bx_equilibrium_max, 0.6 * min,
         bx_error_inconsistency_or_underflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bx_node_t> nodes;
        bf_network net{{2, 2, 2}, {{}, {0}, {1}}, {{0.3, 0.7}, {0.9, 0.1, 0.2, 0.8}, {0.6, 0.4, 0.5, 0.5}}};
        bx_domain_t domain = bf_build_domain(net, nodes);
        ASSERT_NE(nullptr, domain);
        ASSERT_EQ(0, bx_domain_compile(domain));
        _bx_jt_structure* tree = domain->junction_trees;
        _bx_clique_structure* source = nodes[2]->discrete.evidence_clique;
        ASSERT_NE(nullptr, source);
        _bx_neighbor_structure* up = source->neighbors;
        ASSERT_NE(nullptr, up);
        _bx_clique_structure* target = up->neighbor;
        _bx_neighbor_structure* down = target->neighbors;
        while (down && down->neighbor != source) down = down->next;
        ASSERT_NE(nullptr, down);
        _bx_table_structure* table = source->probability_table;
        ASSERT_EQ(4u, table->size);
        for (size_t i = 0; i < table->size; ++i) table->data[i] = bx_number_t(c.x);
        tree->equilibrium = c.tree_equilibrium;
        stale_error_code();
        EXPECT_EQ(c.expected, _bx_absorb(source, target, up->separator_control, down->separator_control,
                                         c.equilibrium, bx_evidence_mode_normal, /*collecting=*/1,
                                         /*restrict_=*/1));
        EXPECT_EQ(c.expected, bx_error_code());
        bx_domain_delete(domain);
    }
}

}  // namespace
