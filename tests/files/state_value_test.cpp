// tests/files/state_value_test.cpp: the state of a numbered or interval node
// that a real value stands for.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "files/files.h"

namespace {

struct Case {
    double value;
    ptrdiff_t state;
};

// A node of the subtype with the given values (n + 1 bounds for intervals).
struct ValuedNode {
    bx_domain_t domain = bx_new_domain();
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    ValuedNode(bx_node_subtype_t subtype, const std::vector<double>& values)
    {
        const size_t states = subtype == bx_node_subtype_interval ? values.size() - 1 : values.size();
        EXPECT_EQ(0, bx_node_set_number_of_states(node, states));
        EXPECT_EQ(0, bx_node_set_subtype(node, subtype));
        for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(0, bx_node_set_state_value(node, i, values[i]));
    }
    ~ValuedNode() { bx_domain_delete(domain); }

    void expect(const std::vector<Case>& cases) const
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.value);
            EXPECT_EQ(c.state, _bx_node_state_value_to_state_index(node, c.value));
        }
    }
};

const double nan = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

TEST(StateValueLookup, IntervalsAreHalfOpenWithTheLastOneClosed)
{
    ValuedNode open_ended(bx_node_subtype_interval, {-DBL_MAX, 0, 10, DBL_MAX});
    open_ended.expect({{-5, 0}, {0, 1}, {9.99, 1}, {10, 2}, {1e300, 2}, {-infinity, 0}, {infinity, 2},
                       {nan, -1}});

    ValuedNode bounded(bx_node_subtype_interval, {0, 1, 2});
    bounded.expect({{0, 0}, {0.5, 0}, {1, 1}, {2, 1}, {2.0000001, -1}, {-0.1, -1}, {nan, -1}});

    // A bound stored as a true infinity is open-ended as well.
    ValuedNode infinite(bx_node_subtype_interval, {-infinity, 5, infinity});
    infinite.expect({{-1e308, 0}, {5, 1}, {1e308, 1}});

    ValuedNode single(bx_node_subtype_interval, {3, 4});
    single.expect({{3, 0}, {4, 0}, {3.5, 0}, {2.9, -1}, {4.1, -1}});
}

TEST(StateValueLookup, NumbersMatchWithinARelativeTolerance)
{
    ValuedNode numbered(bx_node_subtype_number, {1, 2, 3});
    numbered.expect({{2.0000000001, 1}, {2.01, -1}, {3, 2}, {0, -1}, {nan, -1}});

    // 0 asks for an exact match; the first of equal values wins.
    ValuedNode zero(bx_node_subtype_number, {1e-300, 0, 0});
    zero.expect({{0, 1}, {1e-300, 0}, {-1e-300, -1}});
}

}  // namespace
