// tests/tables/table_shape_test.cpp: in-place shape changes of tables
// (instantiating a node, removing a continuous node, resizing a node, adding
// a node), checked against naive configuration arithmetic, and the end of a
// table's life (unlinking, freeing, bx_table_delete).
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "tables/tables.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

// Test domain whose table() makes tables in the node role; data is allocated unless allocate is 0,
// and the kind is probability unless another is given.
struct Domain : bx::test::test_domain {
    bx_table_t table(std::vector<bx_node_t> nodes, int allocate = 1, bx_table_kind_t kind = bx_table_kind_probability)
    {
        return make_table(std::move(nodes), kind, bx_table_role_node, allocate);
    }
};

// Everything a shape change may touch, for before-and-after comparisons.
struct Shape {
    std::vector<bx_node_t> nodes;
    size_t discrete_count, continuous_count, size, cg_width;
    std::vector<bx_number_t> data;
    std::vector<double> cg;
    std::vector<signed char> statuses;
    // The defaulted equality compares every field, data included, so any stray change to a table
    // makes EXPECT_EQ(before, shape_of(table)) fail.
    bool operator==(const Shape&) const = default;
};

Shape shape_of(const _bx_table_structure* table)
{
    // Nodes are copied up to _bx_node_list_length; the three arrays are filled only below, and
    // only when the table has them, so a table without data yields empty vectors.
    Shape s{{table->nodes, table->nodes + _bx_node_list_length(table->nodes)},
            table->discrete_count, table->continuous_count, table->size, table->cg_width, {}, {}, {}};
    if (table->data) s.data.assign(table->data, table->data + table->size);
    // The CG part holds cg_width numbers per entry, row after row, hence size times cg_width
    // numbers.
    if (table->cg_data) s.cg.assign(table->cg_data, table->cg_data + table->size * table->cg_width);
    if (table->cg_statuses)
        s.statuses.assign(table->cg_statuses, table->cg_statuses + table->continuous_count);
    return s;
}

// Distinct numbers everywhere, so that every moved entry can be traced.
void number_entries(_bx_table_structure* table)
{
    // Entry i holds i + 1 and CG number i holds 1000 + i, so no two values repeat and a moved
    // value reveals its old index.
    for (size_t i = 0; i < table->size; ++i) table->data[i] = bx_number_t(i + 1);
    for (size_t i = 0; i < table->size * table->cg_width; ++i) table->cg_data[i] = 1000.0 + i;
    // The statuses cycle through 0, 1 and 2 in node order.
    for (size_t i = 0; i < table->continuous_count; ++i)
        table->cg_statuses[i] = static_cast<signed char>(i % 3);
}

// The naive index of a configuration: first node most significant.
size_t naive_index(const std::vector<size_t>& states, const std::vector<size_t>& counts)
{
    // Example: counts {2, 3, 2} and states {0, 2, 0} give ((0 x 3) + 2) x 2 + 0 = 4, the old index
    // behind the 5 in the instantiation test.
    size_t index = 0;
    for (size_t i = 0; i < counts.size(); ++i) index = index * counts[i] + states[i];
    return index;
}

size_t product(const std::vector<size_t>& counts)
{
    // An empty list of counts gives 1, the size of a table without discrete nodes.
    size_t size = 1;
    for (size_t c : counts) size *= c;
    return size;
}

// Calls visit(states) for every configuration, in index order.
template <class Visit>
void for_each_configuration(const std::vector<size_t>& counts, Visit visit)
{
    std::vector<size_t> states(counts.size(), 0);
    // Works like an odometer: the last node counts fastest, and a digit that reaches its count
    // resets to 0 and carries into the one before it.
    for (;;) {
        visit(states);
        size_t i = counts.size();
        while (i > 0 && ++states[i - 1] == counts[i - 1]) states[--i] = 0;
        // The carry passed the first node, so every configuration has been visited; with no counts
        // the single empty configuration is visited once.
        if (i == 0) return;
    }
}

// Expects the new table's entry and CG row at each configuration to be the
// old ones at the configuration old_states(new states) maps it to.
template <class Map>
void expect_moved(const Shape& before, const std::vector<size_t>& old_counts,
                  const _bx_table_structure* after, const std::vector<size_t>& new_counts, Map old_states)
{
    // The width is taken from the new table and also used for the old rows, so this holds only for
    // changes that keep the continuous nodes.
    const size_t width = after->cg_width;
    for_each_configuration(new_counts, [&](const std::vector<size_t>& states) {
        // from is the old index and to the new one; the ASSERTs end only the current visit, not
        // the whole test.
        size_t from = naive_index(old_states(states), old_counts), to = naive_index(states, new_counts);
        ASSERT_EQ(before.data[from], after->data[to]);
        for (size_t k = 0; k < width; ++k) ASSERT_EQ(before.cg[from * width + k], after->cg_data[to * width + k]);
    });
}

// A random table of 1 to 4 discrete nodes and 0 to 2 continuous nodes.
struct RandomTable {
    std::vector<size_t> counts;
    std::vector<bx_node_t> discrete;
    bx_table_t table;
    RandomTable(Domain& d, std::mt19937& generator)
    {
        std::vector<bx_node_t> nodes;
        // One to four discrete nodes of one to three states each, so one-state nodes come up too;
        // continuous nodes always follow the discrete ones.
        for (size_t i = 0, k = 1 + generator() % 4; i < k; ++i) {
            counts.push_back(1 + generator() % 3);
            discrete.push_back(d.discrete(counts.back()));
        }
        nodes = discrete;
        for (size_t i = 0, k = generator() % 3; i < k; ++i) nodes.push_back(d.continuous());
        table = d.table(nodes);
        number_entries(table);
    }
};

TEST(TableShape, InstantiatingKeepsTheSliceOfTheState)
{
    Domain d;
    bx_node_t x = d.discrete(2), y = d.discrete(3), z = d.discrete(2);
    bx_table_t table = d.table({x, y, z});
    number_entries(table);
    // With x (2), y (3) and z (2), y at state 2 keeps old entries x x 6 + 4 + z, that is 4, 5, 10
    // and 11, which hold the values 5, 6, 11 and 12.
    _bx_table_instantiate(table, y, 2);
    EXPECT_EQ((std::vector<bx_number_t>{5, 6, 11, 12}), shape_of(table).data);  // old entries 4, 5, 10, 11
    EXPECT_EQ((std::vector<bx_node_t>{x, z}), shape_of(table).nodes);
    EXPECT_EQ(2u, table->discrete_count);

    std::mt19937 generator(11);
    for (int round = 0; round < 30; ++round) {
        Domain r;
        RandomTable t(r, generator);
        const size_t position = generator() % t.counts.size();
        const size_t state = generator() % t.counts[position];
        const Shape before = shape_of(t.table);
        // Removing a discrete node with a state is checked against the same mapping as
        // instantiation.
        _bx_table_remove_node(t.table, t.discrete[position], state);
        std::vector<size_t> new_counts = t.counts;
        new_counts.erase(new_counts.begin() + position);
        EXPECT_EQ(t.counts.size() - 1, t.table->discrete_count);
        expect_moved(before, t.counts, t.table, new_counts, [&](std::vector<size_t> states) {
            // A new configuration maps back to the old one by putting the fixed state back at the
            // removed node's position.
            states.insert(states.begin() + position, state);
            return states;
        });
    }
}

TEST(TableShape, InstantiatingOddCasesChangesOnlyWhatItMust)
{
    Domain d;
    bx_node_t one = d.discrete(1), a = d.discrete(2), stranger = d.discrete(2);
    bx_table_t table = d.table({one, a});
    number_entries(table);
    Shape before = shape_of(table);

    // A node absent from the table, a null node and a null table must all leave the table as it
    // was.
    _bx_table_instantiate(table, stranger, 0);  // not in the table
    _bx_table_remove_node(table, nullptr, 0);
    _bx_table_remove_node(nullptr, a, 0);
    EXPECT_EQ(before, shape_of(table));

    // A one-state node contributes a factor of 1 to the size, so the entries stay as they are and
    // only the node list and the count shrink.
    _bx_table_instantiate(table, one, 0);  // a one-state node is just dropped
    before.nodes = {a};
    before.discrete_count = 1;
    EXPECT_EQ(before, shape_of(table));

    // A table without data keeps none; its size follows.
    bx_table_t lazy = d.table({a, d.discrete(3)}, /*allocate=*/0);
    // The size goes from 2 x 3 = 6 to 3 while data stays null.
    _bx_table_instantiate(lazy, a, 1);
    EXPECT_EQ(3u, lazy->size);
    EXPECT_EQ(nullptr, lazy->data);
}

TEST(TableShape, RemovingAContinuousNodeDropsItsNumbersFromEveryRow)
{
    Domain d;
    bx_node_t a = d.discrete(2), x0 = d.continuous(), x1 = d.continuous(), x2 = d.continuous();
    bx_table_t table = d.table({a, x0, x1, x2});
    number_entries(table);  // statuses head, tail, absent
    const Shape before = shape_of(table);
    // These asserts show widths of 9, 5 and 2 for three, two and one continuous nodes, matching n
    // own numbers plus n(n + 1) / 2 pair numbers.
    ASSERT_EQ(9u, table->cg_width);

    _bx_table_remove_node(table, x1, 0);
    EXPECT_EQ(5u, table->cg_width);
    EXPECT_EQ(2u, table->continuous_count);
    EXPECT_EQ((std::vector<bx_node_t>{a, x0, x2}), shape_of(table).nodes);
    // x0 keeps its status 0 and x2 keeps its status 2; the status of x1 goes with it.
    EXPECT_EQ((std::vector<signed char>{bx_cg_status_head, bx_cg_status_absent}), shape_of(table).statuses);
    EXPECT_EQ(before.data, shape_of(table).data);
    // x0 stays at position 0 and x2 moves from position 2 to position 1, so each new own number
    // and each pair (i, j) with j <= i must equal the old number at the mapped positions.
    const size_t old_position[] = {0, 2};  // new continuous position -> old
    for (size_t row = 0; row < 2; ++row)
        for (size_t i = 0; i < 2; ++i) {
            const size_t oi = old_position[i];
            EXPECT_EQ(before.cg[row * 9 + _bx_cg_own_offset(oi)], table->cg_data[row * 5 + _bx_cg_own_offset(i)]);
            for (size_t j = 0; j <= i; ++j)
                EXPECT_EQ(before.cg[row * 9 + _bx_cg_pair_offset(oi, old_position[j])],
                          table->cg_data[row * 5 + _bx_cg_pair_offset(i, j)]);
        }

    // x1 is already gone, so the width stays 5.
    _bx_table_remove_c_node(table, x1);  // no longer there: nothing
    EXPECT_EQ(5u, table->cg_width);
    _bx_table_remove_c_node(table, x0);
    // The discrete entries must survive the loss of the CG arrays unchanged.
    _bx_table_remove_c_node(table, x2);  // the last one takes the CG part with it
    EXPECT_EQ(0u, table->cg_width);
    EXPECT_EQ(nullptr, table->cg_data);
    EXPECT_EQ(nullptr, table->cg_statuses);
    EXPECT_EQ(before.data, shape_of(table).data);

    bx_table_t lazy = d.table({x0, x1}, /*allocate=*/0);
    // Without data only the width changes, from 5 to 2.
    _bx_table_remove_c_node(lazy, x0);
    EXPECT_EQ(2u, lazy->cg_width);
    EXPECT_EQ(nullptr, lazy->cg_data);
}

TEST(TableShape, ResizingCopiesStateZeroIntoNewStatesAndCutsRemovedOnes)
{
    std::mt19937 generator(5);
    for (int round = 0; round < 40; ++round) {
        Domain d;
        RandomTable t(d, generator);
        const size_t position = generator() % t.counts.size();
        // One to five states, so a node may grow, shrink or keep its count.
        const size_t states = 1 + generator() % 5;
        const Shape before = shape_of(t.table);
        ASSERT_EQ(bx_error_none, _bx_table_resize(t.table, t.discrete[position], states));
        EXPECT_EQ(bx_error_none, bx_error_code());
        std::vector<size_t> new_counts = t.counts;
        new_counts[position] = states;
        EXPECT_EQ(product(new_counts), t.table->size);
        EXPECT_EQ(before.statuses, shape_of(t.table).statuses);
        expect_moved(before, t.counts, t.table, new_counts, [&](std::vector<size_t> s) {
            // A surviving state maps to itself, and a state beyond the old count reads old state
            // 0; removed states are simply not visited.
            if (s[position] >= t.counts[position]) s[position] = 0;  // a new state copies state 0
            return s;
        });
    }
}

TEST(TableShape, ResizeThatCannotBeMadeChangesNothing)
{
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3);
    bx_table_t table = d.table({a, b, d.continuous()});
    number_entries(table);
    const Shape before = shape_of(table);

    // The new size does not fit in a word; then it fits as a count of
    // entries but not as a count of bytes.
    for (size_t states : {SIZE_MAX / 2, size_t(1) << 61}) {
        SCOPED_TRACE(states);
        stale_error_code();
        EXPECT_EQ(bx_error_no_memory, _bx_table_resize(table, a, states));
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        EXPECT_EQ(before, shape_of(table));
    }

    // Failing the discrete, then the CG reallocation.
    for (long n = 0;; ++n) {
        // Each round arms the failure with n and disarms it with -1 before checking, so the test's
        // own allocations are unaffected; a failed resize must leave every field as it was.
        bx::detail::fail_allocation_after(n);
        bx_error_t result = _bx_table_resize(table, a, 4);
        bx::detail::fail_allocation_after(-1);
        if (result == bx_error_none) {
            // Rounds 0 and 1 fail, so the resize that succeeds is reached only at n = 2.
            EXPECT_EQ(2, n);
            break;
        }
        EXPECT_EQ(bx_error_no_memory, result);
        EXPECT_EQ(before, shape_of(table));
    }
}

TEST(TableShape, ResizingATableOfTheTooLargeMarkOnlyStoresTheSize)
{
    Domain d;
    const size_t huge = size_t(1) << 40;
    // 2^40 x 2^40 x 2 states do not fit in a size_t, so the table is made with SIZE_MAX as its
    // size.
    bx_node_t a = d.discrete(huge), b = d.discrete(huge), c = d.discrete(2);
    bx_table_t table = d.table({a, b, c}, /*allocate=*/0);
    ASSERT_EQ(SIZE_MAX, table->size);
    EXPECT_EQ(bx_error_none, _bx_table_resize(table, c, 3));  // still too large
    EXPECT_EQ(SIZE_MAX, table->size);
    EXPECT_EQ(bx_error_none, _bx_table_resize(table, a, 1));
    // Shrinking a to one state gives 1 x 2^40 x 2 = 2^41, which fits again, yet no data is
    // allocated.
    EXPECT_EQ(2 * huge, table->size);  // 1 x 2^40 x 2: fits again
    EXPECT_EQ(nullptr, table->data);
    EXPECT_EQ(bx_error_none, _bx_table_resize(table, a, huge));
    EXPECT_EQ(SIZE_MAX, table->size);

    // A node that is not a discrete node of the table is left alone.
    bx_table_t other = d.table({c});
    // a belongs to the domain but not to other, so the call still reports success and the size
    // stays 2.
    EXPECT_EQ(bx_error_none, _bx_table_resize(other, a, 5));
    EXPECT_EQ(2u, other->size);
}

TEST(TableShape, AddingADiscreteNodeMakesItMostSignificant)
{
    std::mt19937 generator(3);
    for (int round = 0; round < 30; ++round) {
        Domain d;
        RandomTable t(d, generator);
        const size_t states = 1 + generator() % 3;
        bx_node_t added = d.discrete(states);
        const Shape before = shape_of(t.table);
        ASSERT_EQ(bx_error_none, _bx_table_add_node(t.table, added));
        // The added node goes in front, so its state is the most significant digit of the new
        // index.
        EXPECT_EQ(added, t.table->nodes[0]);
        EXPECT_EQ(t.counts.size() + 1, t.table->discrete_count);
        std::vector<size_t> new_counts = t.counts;
        new_counts.insert(new_counts.begin(), states);
        EXPECT_EQ(product(new_counts), t.table->size);
        expect_moved(before, t.counts, t.table, new_counts, [](std::vector<size_t> s) {
            s.erase(s.begin());  // every state of the new node copies the whole old table
            return s;
        });
        const Shape after = shape_of(t.table);
        // A second add of the same node must return success and change nothing.
        ASSERT_EQ(bx_error_none, _bx_table_add_node(t.table, added));  // already there: nothing
        EXPECT_EQ(after, shape_of(t.table));
    }
}

TEST(TableShape, AddingAContinuousNodeAppendsAnEmptyBlock)
{
    Domain d;
    bx_node_t a = d.discrete(2), x = d.continuous(), y = d.continuous();
    bx_table_t table = d.table({a, x});
    number_entries(table);
    const Shape before = shape_of(table);
    // The width grows from 2 to 5: x's own numbers keep their place in each row and the three new
    // numbers are zero.
    ASSERT_EQ(bx_error_none, _bx_table_add_node(table, y));
    EXPECT_EQ((std::vector<bx_node_t>{a, x, y}), shape_of(table).nodes);
    EXPECT_EQ(5u, table->cg_width);
    EXPECT_EQ(2u, table->continuous_count);
    // The new node starts with the absent status while x keeps its old status.
    EXPECT_EQ(bx_cg_status_absent, table->cg_statuses[1]);
    EXPECT_EQ(before.statuses[0], table->cg_statuses[0]);
    EXPECT_EQ(before.data, shape_of(table).data);
    for (size_t row = 0; row < 2; ++row) {
        const std::vector<double> got(table->cg_data + row * 5, table->cg_data + row * 5 + 5);
        EXPECT_EQ((std::vector<double>{before.cg[row * 2], before.cg[row * 2 + 1], 0.0, 0.0, 0.0}), got);
    }

    // Without data only the width follows; no status array is made.
    bx_table_t lazy = d.table({a}, /*allocate=*/0);
    // The continuous node follows the discrete one, and the width becomes 2 even though there is
    // no CG data.
    ASSERT_EQ(bx_error_none, _bx_table_add_node(lazy, x));
    EXPECT_EQ(2u, lazy->cg_width);
    EXPECT_EQ(nullptr, lazy->cg_statuses);
    EXPECT_EQ(x, lazy->nodes[1]);
}

TEST(TableShape, AddingANodeThatCannotBeMadeChangesNothing)
{
    Domain d;
    bx_node_t a = d.discrete(2), x = d.continuous();
    struct Case {
        const char* name;
        bx_node_t node;
        std::vector<bx_node_t> nodes;
    };
    // These are a discrete add to a table with CG data, a first continuous node and a second one.
    for (const Case& c : {Case{"discrete", d.discrete(3), {a, x}}, Case{"first continuous", x, {a}},
                          Case{"second continuous", d.continuous(), {a, x}}}) {
        SCOPED_TRACE(c.name);
        bx_table_t table = d.table(c.nodes);
        number_entries(table);
        const Shape before = shape_of(table);
        long n = 0;
        for (;; ++n) {
            bx::detail::fail_allocation_after(n);
            bx_error_t result = _bx_table_add_node(table, c.node);
            bx::detail::fail_allocation_after(-1);
            if (result == bx_error_none) break;
            EXPECT_EQ(bx_error_no_memory, result);
            EXPECT_EQ(before, shape_of(table));
        }
        // The loop stops at the first n whose add succeeds, so n > 1 means every case failed at
        // least twice and was still rolled back each time.
        EXPECT_GT(n, 1);
    }
}

TEST(TableDelete, FreesOnlyResultsAndLearningTables)
{
    Domain d;
    bx_node_t a = d.discrete(2);
    stale_error_code();
    // A null table is a usage error, and the error code is set even if it was stale.
    EXPECT_EQ(bx_error_usage, bx_table_delete(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // Tables of the domain stay where they are.
    bx_table_t own = d.table({a});
    own->owner = a;
    a->table = own;
    // A clique-role utility table made directly on the domain over the same nodes.
    bx_table_t clique = _bx_create_table(d.domain, own->nodes, bx_table_kind_utility, bx_table_role_clique, 1);
    for (bx_table_t table : {own, clique}) {
        const size_t id = table->id;
        EXPECT_EQ(0, bx_table_delete(table));
        EXPECT_EQ(bx_error_none, bx_error_code());
        // Both calls return 0 but the tables stay alive: the id is unchanged and a still points to
        // its own table.
        EXPECT_EQ(id, table->id);
    }
    EXPECT_EQ(own, a->table);

    // Experience and fading tables leave their owner.
    bx_table_t experience = d.table({a}, 1, bx_table_kind_experience);
    bx_table_t fading = d.table({a}, 1, bx_table_kind_fading);
    experience->owner = fading->owner = a;
    a->experience_table = experience;
    a->fading_table = fading;
    const size_t count = d.domain->table_count;
    EXPECT_EQ(0, bx_table_delete(experience));
    // Deleting one learning table clears only its own pointer in the owner.
    EXPECT_EQ(nullptr, a->experience_table);
    EXPECT_EQ(fading, a->fading_table);
    EXPECT_EQ(0, bx_table_delete(fading));
    EXPECT_EQ(nullptr, a->fading_table);
    // Each delete takes one table off the domain's count.
    EXPECT_EQ(count - 2, d.domain->table_count);

    // A result handed to the caller is unlinked; deleting frees it.
    bx_table_t result = d.table({a});
    // Once unlinked, the result no longer counts toward the domain, so the count stays at count -
    // 2 after it is freed.
    _bx_unlink_table(result);
    EXPECT_EQ(0, bx_table_delete(result));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(count - 2, d.domain->table_count);
}

}  // namespace
