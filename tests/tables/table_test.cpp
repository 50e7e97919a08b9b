// tests/tables/table_test.cpp: the table record: shape and initial fill by
// kind, dense ids, lazy data, too-large sizes, cloning and copying, the
// conversion between configurations and indexes, the public getters, and the
// shared block that holds the data of a compilation's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <utility>
#include <random>
#include <vector>

#include <unistd.h>

#include "tables/tables.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

struct Domain : bx::test::test_domain {
    bx_table_t table(std::vector<bx_node_t> nodes, bx_table_kind_t kind = bx_table_kind_probability,
                     int allocate = 1, bx_table_role_t role = bx_table_role_node)
    {
        return make_table(std::move(nodes), kind, role, allocate);
    }
};

std::vector<bx_number_t> entries(const _bx_table_structure* table)
{
    return {table->data, table->data + table->size};
}

std::vector<double> cg_entries(const _bx_table_structure* table)
{
    if (!table->cg_data) return {};
    return {table->cg_data, table->cg_data + table->size * table->cg_width};
}

// Ids of the domain's linked tables, newest first.
std::vector<size_t> ids(const _bx_domain_structure* domain)
{
    std::vector<size_t> result;
    for (const _bx_table_structure* table = domain->tables; table; table = table->next)
        result.push_back(table->id);
    return result;
}

TEST(TableRecord, CreationCountsTheShapeAndFillsByKind)
{
    Domain d;
    bx_node_t a = d.discrete(3), b = d.discrete(2), x = d.continuous(), y = d.continuous();
    struct Case {
        const char* name;
        std::vector<bx_node_t> nodes;
        bx_table_kind_t kind;
        size_t size, discrete_count, continuous_count, cg_width;
        bx_number_t fill;
    } const cases[] = {
        {"empty probability", {}, bx_table_kind_probability, 1, 0, 0, 0, 1},
        {"discrete utility", {a, b}, bx_table_kind_utility, 6, 2, 0, 0, 0},
        {"discrete experience", {a, b}, bx_table_kind_experience, 6, 2, 0, 0, 0},
        {"discrete fading", {a}, bx_table_kind_fading, 3, 1, 0, 0, 1},
        {"continuous only", {x}, bx_table_kind_probability, 1, 0, 1, 2, 1},
        {"mixed", {a, b, x, y}, bx_table_kind_probability, 6, 2, 2, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bx_table_t table = d.table(c.nodes, c.kind);
        ASSERT_NE(nullptr, table);
        EXPECT_EQ(bx_error_none, bx_error_code());
        EXPECT_EQ(c.size, table->size);
        EXPECT_EQ(c.discrete_count, table->discrete_count);
        EXPECT_EQ(c.continuous_count, table->continuous_count);
        EXPECT_EQ(c.cg_width, table->cg_width);
        EXPECT_EQ(c.kind, table->kind);
        EXPECT_EQ(bx_table_role_node, table->role);
        EXPECT_EQ(nullptr, table->owner);
        EXPECT_EQ(-1, table->selected_configuration);
        EXPECT_EQ(std::vector<bx_number_t>(c.size, c.fill), entries(table));
        EXPECT_EQ(std::vector<double>(c.size * c.cg_width, 0.0), cg_entries(table));
        for (size_t i = 0; i < c.continuous_count; ++i)
            EXPECT_EQ(bx_cg_status_absent, table->cg_statuses[i]);
        // The table has its own copy of the node list.
        std::vector<bx_node_t> listed(table->nodes, table->nodes + _bx_node_list_length(table->nodes));
        EXPECT_EQ(c.nodes, listed);
    }
}

// Linked tables carry ids that fall along the list, newest first. Unlinking
// one leaves the newer ids as they are (the list stays linked both ways); a
// new table takes the id above the newest, and numbering the domain gives
// the ids 1 .. count again, oldest first.
TEST(TableRecord, LinkedTablesCarryDenseIdsOldestFirst)
{
    Domain d;
    bx_table_t t1 = d.table({}), t2 = d.table({}), t3 = d.table({});
    EXPECT_EQ((std::vector<size_t>{3, 2, 1}), ids(d.domain));
    EXPECT_EQ(d.domain->tables, t3);

    _bx_unlink_table(t2);
    EXPECT_EQ(0u, t2->id);
    EXPECT_EQ(nullptr, t2->next);
    EXPECT_EQ(nullptr, t2->previous);
    EXPECT_EQ(t1, t3->next);
    EXPECT_EQ(t3, t1->previous);
    EXPECT_EQ(2u, d.domain->table_count);
    _bx_unlink_table(t2);  // a second time changes nothing
    EXPECT_EQ((std::vector<size_t>{3, 1}), ids(d.domain));
    _bx_domain_number_tables(d.domain);
    EXPECT_EQ((std::vector<size_t>{2, 1}), ids(d.domain));

    bx_table_t t4 = d.table({});
    EXPECT_EQ(3u, t4->id);
    EXPECT_EQ(t4, t3->previous);
    _bx_free_table(t1);
    bx_table_t t5 = d.table({});
    EXPECT_EQ((std::vector<size_t>{4, 3, 2}), ids(d.domain));
    _bx_free_table(t4);
    EXPECT_EQ((std::vector<size_t>{4, 2}), ids(d.domain));
    EXPECT_EQ(t3, t5->next);
    EXPECT_EQ(t5, t3->previous);
    _bx_domain_number_tables(d.domain);
    EXPECT_EQ((std::vector<size_t>{2, 1}), ids(d.domain));
    EXPECT_EQ(nullptr, t3->next);
    _bx_free_table(t2);  // unlinked tables are freed as well
}

TEST(TableRecord, DataAreMadeOnFirstUse)
{
    Domain d;
    bx_node_t a = d.discrete(2), x = d.continuous();
    bx_table_t table = d.table({a, x}, bx_table_kind_utility, /*allocate=*/0);
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(nullptr, table->data);
    EXPECT_EQ(nullptr, table->cg_data);
    EXPECT_EQ(nullptr, table->cg_statuses);

    bx_number_t* data = bx_table_get_data(table);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(std::vector<bx_number_t>(2, 0), entries(table));
    EXPECT_EQ(std::vector<double>(4, 0.0), cg_entries(table));
    EXPECT_EQ(bx_cg_status_absent, table->cg_statuses[0]);

    data[1] = 5;
    EXPECT_EQ(data, bx_table_get_data(table));  // existing data are neither remade nor refilled
    EXPECT_EQ(5, data[1]);

    stale_error_code();
    EXPECT_EQ(nullptr, bx_table_get_data(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST(TableRecord, FailedAllocationLeavesNoTableBehind)
{
    Domain d;
    bx_node_t a = d.discrete(2), x = d.continuous();
    std::vector<bx_node_t> nodes{a, x, nullptr};
    bx_table_t lazy = d.table({a, x}, bx_table_kind_probability, /*allocate=*/0);
    bx_table_t source = d.table({a, x});
    source->data[1] = 0.5;
    source->cg_data[3] = 2.5;

    struct Step {
        const char* name;
        bool (*run)(bx_domain_t, bx_node_t*, bx_table_t, bx_table_t);
    } const steps[] = {
        {"create", [](bx_domain_t domain, bx_node_t* list, bx_table_t, bx_table_t) {
             return _bx_create_table(domain, list, bx_table_kind_probability, bx_table_role_node, 1) !=
                    nullptr;
         }},
        {"clone", [](bx_domain_t, bx_node_t*, bx_table_t, bx_table_t table) {
             return _bx_clone_table(table) != nullptr;
         }},
        {"get data", [](bx_domain_t, bx_node_t*, bx_table_t table, bx_table_t) {
             return bx_table_get_data(table) != nullptr;
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const size_t count = d.domain->table_count;
        const bx_table_t newest = d.domain->tables;
        long n = 0;
        for (;; ++n) {
            bx::detail::fail_allocation_after(n);
            bool made = step.run(d.domain, nodes.data(), lazy, source);
            bx::detail::fail_allocation_after(-1);
            if (made) break;
            EXPECT_EQ(bx_error_no_memory, bx_error_code());
            EXPECT_EQ(count, d.domain->table_count);
            EXPECT_EQ(newest, d.domain->tables);  // nothing linked
            EXPECT_EQ(nullptr, lazy->data);
            EXPECT_EQ(nullptr, lazy->cg_data);
            EXPECT_EQ(nullptr, lazy->cg_statuses);
        }
        EXPECT_GT(n, 0);
    }
}

TEST(TableRecord, SizeThatDoesNotFitIsTheTooLargeMark)
{
    Domain d;
    const size_t huge = size_t(1) << 40;
    bx_node_t a = d.discrete(huge), b = d.discrete(huge), x = d.continuous();
    bx_table_t table = d.table({a, b, x}, bx_table_kind_probability, /*allocate=*/0);
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(SIZE_MAX, table->size);

    stale_error_code();
    EXPECT_EQ(SIZE_MAX, bx_table_get_size(table));
    EXPECT_EQ(bx_error_size_too_large, bx_error_code());
    stale_error_code();
    EXPECT_EQ(SIZE_MAX, bx_table_get_cg_size(table));
    EXPECT_EQ(bx_error_size_too_large, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_table_get_data(table));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_EQ(nullptr, table->data);

    const size_t states[] = {1, 1};
    EXPECT_EQ(-1, _bx_table_get_index_from_configuration(table, states));
    stale_error_code();
    EXPECT_EQ(-1, bx_table_get_index_from_configuration(table, states));
    EXPECT_EQ(bx_error_usage, bx_error_code());

    // Every index but the mark itself is admitted.
    size_t out[2];
    EXPECT_EQ(0, bx_table_get_configuration_from_index(table, out, SIZE_MAX - 1));
    EXPECT_EQ(huge - 2, out[1]);
    EXPECT_EQ(bx_error_usage, bx_table_get_configuration_from_index(table, out, SIZE_MAX));

    // A size that fits but lies beyond the signed index range has no index.
    bx_table_t wide = d.table({d.discrete(size_t(1) << 62), d.discrete(3)}, bx_table_kind_probability, 0);
    ASSERT_EQ(3 * (size_t(1) << 62), wide->size);
    const size_t last[] = {(size_t(1) << 62) - 1, 2};
    EXPECT_EQ(-1, _bx_table_get_index_from_configuration(wide, last));
}

TEST(TableRecord, ConfigurationsAndIndexesAreMixedRadix)
{
    Domain d;
    bx_node_t a = d.discrete(3), b = d.discrete(2);
    bx_table_t table = d.table({a, b, d.continuous()});
    const size_t state_pair[] = {2, 1};
    EXPECT_EQ(5, bx_table_get_index_from_configuration(table, state_pair));
    EXPECT_EQ(bx_error_none, bx_error_code());
    size_t out[2] = {9, 9};
    EXPECT_EQ(0, bx_table_get_configuration_from_index(table, out, 2));
    EXPECT_EQ(1u, out[0]);
    EXPECT_EQ(0u, out[1]);

    struct Bad {
        const char* name;
        bx_table_t table;
        const size_t* states;
    };
    const size_t too_big[] = {1, 2};
    const size_t wrapped[] = {static_cast<size_t>(-1), 0};  // compared unsigned
    for (const Bad& c : {Bad{"state equal to its count", table, too_big},
                         Bad{"negative state", table, wrapped}, Bad{"NULL table", nullptr, state_pair},
                         Bad{"NULL states", table, nullptr}}) {
        SCOPED_TRACE(c.name);
        stale_error_code();
        EXPECT_EQ(-1, bx_table_get_index_from_configuration(c.table, c.states));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    EXPECT_EQ(bx_error_usage, bx_table_get_configuration_from_index(table, out, 6));
    EXPECT_EQ(bx_error_usage, bx_table_get_configuration_from_index(nullptr, out, 0));
    EXPECT_EQ(bx_error_usage, bx_table_get_configuration_from_index(table, nullptr, 0));

    // No discrete nodes: index 0 without reading the states.
    bx_table_t continuous = d.table({d.continuous()});
    EXPECT_EQ(0, _bx_table_get_index_from_configuration(continuous, nullptr));
}

TEST(TableRecord, IndexConversionMatchesNaiveArithmeticOnRandomShapes)
{
    std::mt19937 generator(7);
    for (int round = 0; round < 20; ++round) {
        Domain d;
        std::vector<bx_node_t> nodes;
        std::vector<size_t> counts;
        const size_t node_count = 1 + generator() % 4;
        for (size_t i = 0; i < node_count; ++i) {
            counts.push_back(1 + generator() % 4);
            nodes.push_back(d.discrete(counts.back()));
        }
        bx_table_t table = d.table(nodes);
        size_t size = 1;
        for (size_t c : counts) size *= c;
        ASSERT_EQ(size, table->size);
        std::vector<size_t> states(node_count, 0);
        for (size_t index = 0; index < size; ++index) {
            // The odometer: the last node varies fastest.
            ASSERT_EQ(static_cast<ptrdiff_t>(index), _bx_table_get_index_from_configuration(table, states.data()));
            std::vector<size_t> back(node_count);
            _bx_table_get_configuration_from_index(table, back.data(), index);
            ASSERT_EQ(states, back);
            for (size_t i = node_count; i-- > 0;) {
                if (++states[i] < counts[i]) break;
                states[i] = 0;
            }
        }
    }
}

TEST(TableRecord, ClonesAndCopiesCarryTheirOwnData)
{
    Domain d;
    bx_node_t a = d.discrete(2), x = d.continuous(), y = d.continuous();
    bx_table_t source = d.table({a, x, y}, bx_table_kind_utility, 1, bx_table_role_clique);
    for (size_t i = 0; i < source->size; ++i) source->data[i] = bx_number_t(i + 1);
    for (size_t i = 0; i < source->size * source->cg_width; ++i) source->cg_data[i] = 0.5 * i;
    source->cg_statuses[0] = bx_cg_status_head;
    source->cg_statuses[1] = bx_cg_status_tail;
    source->owner = a;
    int client_data = 0;
    source->user_data = &client_data;

    bx_table_t clone = _bx_clone_table(source);
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(d.domain->tables, clone);  // newest in the list
    EXPECT_EQ(bx_table_kind_utility, clone->kind);
    EXPECT_EQ(bx_table_role_clique, clone->role);
    EXPECT_EQ(nullptr, clone->owner);
    EXPECT_EQ(nullptr, clone->user_data);
    EXPECT_NE(source->nodes, clone->nodes);
    EXPECT_TRUE(_bx_node_lists_are_equal(source->nodes, clone->nodes));
    EXPECT_NE(source->data, clone->data);
    EXPECT_EQ(entries(source), entries(clone));
    EXPECT_EQ(cg_entries(source), cg_entries(clone));
    EXPECT_EQ(bx_cg_status_tail, clone->cg_statuses[1]);

    bx_table_t discrete = _bx_discrete_clone_table(source);
    ASSERT_NE(nullptr, discrete);
    EXPECT_EQ(1u, discrete->discrete_count);
    EXPECT_EQ(0u, discrete->continuous_count);
    EXPECT_EQ(0u, discrete->cg_width);
    EXPECT_EQ(nullptr, discrete->cg_data);
    EXPECT_EQ(a, discrete->nodes[0]);
    EXPECT_EQ(nullptr, discrete->nodes[1]);
    EXPECT_EQ(entries(source), entries(discrete));

    bx_table_t row = _bx_c_clone_table(source, 1);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(1u, row->size);
    EXPECT_EQ(0u, row->discrete_count);
    EXPECT_EQ(2u, row->continuous_count);
    EXPECT_EQ(x, row->nodes[0]);
    EXPECT_EQ(2, row->data[0]);
    EXPECT_EQ(std::vector<double>(source->cg_data + 5, source->cg_data + 10), cg_entries(row));
    EXPECT_EQ(bx_cg_status_head, row->cg_statuses[0]);

    bx_table_t target = d.table({a, x, y});
    _bx_copy_table_data(target, source);
    EXPECT_EQ(entries(source), entries(target));
    EXPECT_EQ(cg_entries(source), cg_entries(target));
    EXPECT_EQ(bx_cg_status_tail, target->cg_statuses[1]);
    _bx_copy_table_data(target, target);  // the same table: nothing happens
    EXPECT_EQ(entries(source), entries(target));

    // Swapping exchanges the contents and keeps identity, kind and links.
    bx_table_t small = d.table({a}, bx_table_kind_probability);
    const size_t small_id = small->id, target_id = target->id;
    _bx_swap_table_data(small, target);
    EXPECT_EQ(small_id, small->id);
    EXPECT_EQ(target_id, target->id);
    EXPECT_EQ(bx_table_kind_probability, small->kind);
    EXPECT_EQ(2u, small->continuous_count);
    EXPECT_EQ(entries(source), entries(small));
    EXPECT_EQ(std::vector<bx_number_t>(2, 1), entries(target));
    EXPECT_EQ(nullptr, target->cg_data);
}

TEST(TableRecord, MeansAndCovariancesReadHeadsOfADensity)
{
    Domain d;
    bx_node_t a = d.discrete(2), x = d.continuous(), y = d.continuous(), z = d.continuous();
    bx_table_t table = d.table({a, x, y});
    ASSERT_EQ(5u, table->cg_width);
    table->cg_statuses[0] = table->cg_statuses[1] = bx_cg_status_head;
    // Row 1: mean X, var X, mean Y, cov(Y, X), var Y.
    const double row[] = {1.5, 2.0, -3.0, 0.25, 4.0};
    std::copy(row, row + 5, table->cg_data + 5);

    EXPECT_EQ(1.5, bx_table_get_mean(table, 1, x));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(-3.0, bx_table_get_mean(table, 1, y));
    EXPECT_EQ(2.0, bx_table_get_variance(table, 1, x));
    EXPECT_EQ(4.0, bx_table_get_variance(table, 1, y));
    EXPECT_EQ(0.25, bx_table_get_covariance(table, 1, x, y));
    EXPECT_EQ(0.25, bx_table_get_covariance(table, 1, y, x));
    EXPECT_EQ(0.0, bx_table_get_mean(table, 0, x));

    bx_table_t absent = d.table({x});  // statuses absent
    bx_table_t lazy = d.table({x}, bx_table_kind_probability, /*allocate=*/0);
    struct Bad {
        const char* name;
        bx_table_t table;
        size_t index;
        bx_node_t node;
    };
    for (const Bad& c : {Bad{"NULL table", nullptr, 0, x}, Bad{"NULL node", table, 0, nullptr},
                         Bad{"index equal to the size", table, 2, x},
                         Bad{"node not in the table", table, 0, z}, Bad{"discrete node", table, 0, a},
                         Bad{"absent node", absent, 0, x}, Bad{"table without data", lazy, 0, x}}) {
        SCOPED_TRACE(c.name);
        stale_error_code();
        EXPECT_EQ(-1.0, bx_table_get_mean(c.table, c.index, c.node));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        stale_error_code();
        EXPECT_EQ(-1.0, bx_table_get_covariance(c.table, c.index, x, c.node));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }

    // Any tail makes the table a conditional density: no means at all.
    table->cg_statuses[1] = bx_cg_status_tail;
    stale_error_code();
    EXPECT_EQ(-1.0, bx_table_get_mean(table, 1, x));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(-1.0, bx_table_get_variance(table, 1, x));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST(TableRecord, GettersCheckTheirTable)
{
    Domain d;
    bx_table_t table = d.table({d.discrete(3), d.continuous(), d.continuous()});
    EXPECT_EQ(table->nodes, bx_table_get_nodes(table));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(3u, bx_table_get_size(table));
    EXPECT_EQ(15u, bx_table_get_cg_size(table));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(0u, bx_table_get_cg_size(d.table({d.discrete(2)})));

    stale_error_code();
    EXPECT_EQ(nullptr, bx_table_get_nodes(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(SIZE_MAX, bx_table_get_size(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(SIZE_MAX, bx_table_get_cg_size(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

// While it lives, every set of tables shares a block, however small (by
// default a small set gets arrays of its own, unless the team shares the
// block's first touch).
struct blocks_for_all {
    explicit blocks_for_all(bool on = true) noexcept
    {
        if (on) bx::detail::table_block_from(1);
    }
    ~blocks_for_all() { bx::detail::table_block_from(0); }
    blocks_for_all(const blocks_for_all&) = delete;
    blocks_for_all& operator=(const blocks_for_all&) = delete;
};

// The tables of a compilation in one block: which tables it takes, their
// fill by kind (in the caller and split over a team; clique tables unset),
// their places (aligned, apart), and that a failed block changes no table.
// At level 4 the team shares the block's first touch, which makes a block
// of tables that would otherwise get arrays of their own.
TEST(TableBlock, HoldsTheDataOfTablesWithoutDataFilledByKind)
{
    struct Expected {
        bx_table_t table;
        bx_number_t fill;  // -1: left unset
    };
    for (const size_t level : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(level);
        const blocks_for_all forced(level == 1);
        Domain d;
        ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, level));
        ASSERT_EQ(0, bx_domain_set_grain_size(d.domain, 1));
        bx_node_t a = d.discrete(2), b = d.discrete(3), c = d.discrete(2), x = d.continuous();
        std::vector<bx_node_t> wide;  // 2^17 configurations: a block the team splits
        for (int i = 0; i < 17; ++i) wide.push_back(d.discrete(2));
        // Clique tables are left unset (the compilation's first reset fills them).
        const std::vector<Expected> members{
            {d.table({a, b}, bx_table_kind_probability, 0, bx_table_role_clique), -1},
            {d.table({}, bx_table_kind_utility, 0, bx_table_role_separator), 0},
            {d.table(wide, bx_table_kind_probability, 0, bx_table_role_separator), 1},
            {d.table({b}, bx_table_kind_fading, 0, bx_table_role_temporary), 1},
            {d.table({a, b, c}, bx_table_kind_experience, 0, bx_table_role_belief), 0},
            {d.table({b, a}, bx_table_kind_utility, 0, bx_table_role_clique), -1},
        };
        bx_table_t own = d.table({a, b}, bx_table_kind_probability, 1, bx_table_role_clique);
        bx_table_t node_table = d.table({a}, bx_table_kind_probability, 0, bx_table_role_node);
        bx_table_t cg = d.table({a, x}, bx_table_kind_probability, 0, bx_table_role_clique);
        own->data[0] = 0.25;
        bx_number_t* own_data = own->data;

        const unsigned long split_before = bx::detail::split_shares();
        {
            bx::detail::worker_scope scope(d.domain);
            ASSERT_EQ(bx_error_none, _bx_allocate_table_block(d.domain));
        }
        EXPECT_EQ(level > 1, bx::detail::split_shares() > split_before);

        _bx_table_block* block = members.front().table->data_block;
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(members.size(), block->users);
        std::vector<std::pair<uintptr_t, uintptr_t>> places;
        for (const Expected& m : members) {
            SCOPED_TRACE(m.table->size);
            EXPECT_EQ(block, m.table->data_block);
            ASSERT_NE(nullptr, m.table->data);
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(m.table->data) % 64);
            if (m.fill >= 0) {
                EXPECT_EQ(std::vector<bx_number_t>(m.table->size, m.fill), entries(m.table));
            }
            const auto start = reinterpret_cast<uintptr_t>(m.table->data);
            places.emplace_back(start, start + m.table->size * sizeof(bx_number_t));
        }
        std::sort(places.begin(), places.end());
        for (size_t i = 1; i < places.size(); ++i) EXPECT_LE(places[i - 1].second, places[i].first);
        // Tables with data, a node's own table and a table with a CG part keep
        // their arrays (or their lack of them).
        EXPECT_EQ(own_data, own->data);
        EXPECT_EQ(0.25, own->data[0]);
        EXPECT_EQ(nullptr, own->data_block);
        EXPECT_EQ(nullptr, node_table->data);
        EXPECT_EQ(nullptr, cg->data);
        EXPECT_EQ(nullptr, cg->data_block);
    }
}

// A block large enough to have its pages backed before the fill (32 MiB and
// more), in the caller and split over a team: the fill comes after, and the
// clique table's pages take writes to its last entry.
TEST(TableBlock, LargeBlockIsFilledAfterItsPagesAreBacked)
{
    for (const size_t level : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(level);
        Domain d;
        ASSERT_EQ(0, bx_domain_set_concurrency_level(d.domain, level));
        std::vector<bx_node_t> wide;  // 2^23 configurations, 32 MiB of single-precision entries
        for (int i = 0; i < 23; ++i) wide.push_back(d.discrete(2));
        bx_table_t separator = d.table(wide, bx_table_kind_probability, 0, bx_table_role_separator);
        bx_table_t clique = d.table(wide, bx_table_kind_probability, 0, bx_table_role_clique);
        {
            bx::detail::worker_scope scope(d.domain);
            ASSERT_EQ(bx_error_none, _bx_allocate_table_block(d.domain));
        }
        ASSERT_NE(nullptr, separator->data_block);
        EXPECT_EQ(size_t(separator->size), size_t(std::count(separator->data, separator->data + separator->size, 1)));
        ASSERT_NE(nullptr, clique->data_block);
        std::fill_n(clique->data, clique->size, bx_number_t(0.5));
        EXPECT_EQ(bx_number_t(0.5), clique->data[clique->size - 1]);
    }
}

// Freeing a compilation's tables (as uncompilation does) keeps a large block
// as the domain's spare; the next block of about its size is the spare again,
// filled by kind over what the last tables left in it, and a far smaller or a
// larger one is an allocation of its own (the spare goes first). A block that
// a node table still holds stays that table's. The sanitizer run checks that
// no spare leaks, with the domain or when replaced.
TEST(TableBlock, UncompilationKeepsALargeBlockForTheNextOne)
{
    Domain d;
    std::vector<bx_node_t> wide;  // 2^23 configurations: 32 MiB of single-precision entries
    for (int i = 0; i < 23; ++i) wide.push_back(d.discrete(2));
    const auto compiled_tables = [&](size_t nodes) {
        const std::vector<bx_node_t> some(wide.begin(), wide.begin() + std::ptrdiff_t(nodes));
        bx_table_t separator = d.table(some, bx_table_kind_probability, 0, bx_table_role_separator);
        bx_table_t clique = d.table(some, bx_table_kind_probability, 0, bx_table_role_clique);
        EXPECT_EQ(bx_error_none, _bx_allocate_table_block(d.domain));
        return std::pair{separator, clique};
    };

    auto [separator, clique] = compiled_tables(23);
    _bx_table_block* block = clique->data_block;
    ASSERT_NE(nullptr, block);
    std::fill_n(separator->data, separator->size, bx_number_t(0.5));  // what a propagation leaves
    _bx_domain_free_tables_except(d.domain, bx_table_role_node);
    EXPECT_EQ(block, d.domain->spare_table_block);
    EXPECT_EQ(0u, block->users);

    std::tie(separator, clique) = compiled_tables(23);
    EXPECT_EQ(block, separator->data_block);
    EXPECT_EQ(nullptr, d.domain->spare_table_block);
    EXPECT_EQ(2u, block->users);
    EXPECT_EQ(size_t(separator->size), size_t(std::count(separator->data, separator->data + separator->size, 1)));
    std::fill_n(clique->data, clique->size, bx_number_t(0.25));
    EXPECT_EQ(bx_number_t(0.25), clique->data[clique->size - 1]);

    // A need under half the spare's size: a block of its own.
    _bx_domain_free_tables_except(d.domain, bx_table_role_node);
    ASSERT_EQ(block, d.domain->spare_table_block);
    std::tie(separator, clique) = compiled_tables(20);
    EXPECT_EQ(nullptr, d.domain->spare_table_block);
    EXPECT_NE(nullptr, separator->data_block);
    // Tables that take a few kilobytes: arrays of their own, and the spare
    // goes as for any other size.
    _bx_domain_free_tables_except(d.domain, bx_table_role_node);
    std::tie(separator, clique) = compiled_tables(23);
    _bx_domain_free_tables_except(d.domain, bx_table_role_node);
    ASSERT_NE(nullptr, d.domain->spare_table_block);
    std::tie(separator, clique) = compiled_tables(8);
    EXPECT_EQ(nullptr, d.domain->spare_table_block);
    EXPECT_EQ(nullptr, separator->data_block);
    EXPECT_EQ(nullptr, clique->data_block);
    EXPECT_EQ(size_t(separator->size), size_t(std::count(separator->data, separator->data + separator->size, 1)));
    // A small block is never kept.
    _bx_domain_free_tables_except(d.domain, bx_table_role_node);
    EXPECT_EQ(nullptr, d.domain->spare_table_block);

    // A node table that took a place in the block keeps it past the others.
    std::tie(separator, clique) = compiled_tables(23);
    block = clique->data_block;
    bx_table_t own = d.table({wide[0]}, bx_table_kind_probability, 1, bx_table_role_node);
    _bx_swap_table_data(clique, own);
    EXPECT_EQ(block, own->data_block);
    _bx_domain_free_tables_except(d.domain, bx_table_role_node);
    EXPECT_EQ(nullptr, d.domain->spare_table_block);
    EXPECT_EQ(1u, block->users);

    // A need a line larger than the spare: the spare goes for a new block.
    _bx_release_table_data(own);
    compiled_tables(23);
    _bx_domain_free_tables_except(d.domain, bx_table_role_node);
    ASSERT_NE(nullptr, d.domain->spare_table_block);
    d.table({wide[0]}, bx_table_kind_probability, 0, bx_table_role_separator);
    compiled_tables(23);
    EXPECT_EQ(nullptr, d.domain->spare_table_block);
    // The domain goes with a spare.
    _bx_domain_free_tables_except(d.domain, bx_table_role_node);
    EXPECT_NE(nullptr, d.domain->spare_table_block);
}

// Where small pages are dear, a reused spare has the first entry of each page
// of its clique tables written once, and nothing else: the tables to fill
// are filled, the rest of the clique data is left for the reset.
TEST(TableBlock, AReusedBlockCanHaveEachCliquePageWrittenOnce)
{
    Domain d;
    std::vector<bx_node_t> wide;  // 2^23 configurations: 32 MiB of single-precision entries
    for (int i = 0; i < 23; ++i) wide.push_back(d.discrete(2));
    const auto compiled_tables = [&] {
        bx_table_t separator = d.table(wide, bx_table_kind_probability, 0, bx_table_role_separator);
        bx_table_t clique = d.table(wide, bx_table_kind_probability, 0, bx_table_role_clique);
        EXPECT_EQ(bx_error_none, _bx_allocate_table_block(d.domain));
        return std::pair{separator, clique};
    };
    bx::detail::touch_reused_pages(1);
    auto [separator, clique] = compiled_tables();
    std::fill_n(separator->data, separator->size, bx_number_t(0.5));
    std::fill_n(clique->data, clique->size, bx_number_t(0.25));
    _bx_domain_free_tables_except(d.domain, bx_table_role_node);
    std::tie(separator, clique) = compiled_tables();
    bx::detail::touch_reused_pages(-1);
    ASSERT_NE(nullptr, clique->data_block);
    ASSERT_EQ(clique->data_block, separator->data_block);
    EXPECT_EQ(size_t(separator->size), size_t(std::count(separator->data, separator->data + separator->size, 1)));

    const size_t page_bytes = size_t(sysconf(_SC_PAGESIZE)), page_entries = page_bytes / sizeof(bx_number_t);
    size_t touched = 0;
    for (size_t i = 0; i < clique->size; ++i) {
        const bool page_start = reinterpret_cast<uintptr_t>(clique->data + i) % page_bytes == 0;
        ASSERT_EQ(page_start ? bx_number_t(0) : bx_number_t(0.25), clique->data[i]) << i;
        touched += page_start;
    }
    EXPECT_GE(touched, size_t(clique->size) / page_entries - 1);
}

// A failed allocation, of the block or of the arrays that small tables get
// instead, changes no table; the arrays are filled by kind as the block is.
TEST(TableBlock, AFailedBlockChangesNoTable)
{
    for (const bool block : {true, false}) {
        SCOPED_TRACE(block);
        const blocks_for_all forced(block);
        Domain d;
        bx_node_t a = d.discrete(2), b = d.discrete(3);
        bx_table_t first = d.table({a}, bx_table_kind_probability, 0, bx_table_role_clique);
        bx_table_t second = d.table({}, bx_table_kind_utility, 0, bx_table_role_separator);
        bx_table_t third = d.table({a, b}, bx_table_kind_probability, 0, bx_table_role_separator);
        long n = 0;
        for (;; ++n) {
            bx::detail::fail_allocation_after(n);
            const bx_error_t result = _bx_allocate_table_block(d.domain);
            bx::detail::fail_allocation_after(-1);
            if (result == bx_error_none) break;
            EXPECT_EQ(bx_error_no_memory, result);
            for (bx_table_t t : {first, second, third}) {
                EXPECT_EQ(nullptr, t->data);
                EXPECT_EQ(nullptr, t->data_block);
            }
        }
        EXPECT_GT(n, block ? 0 : 2);
        for (bx_table_t t : {first, second, third}) {
            ASSERT_NE(nullptr, t->data);
            EXPECT_EQ(block, t->data_block != nullptr);
        }
        if (block) {
            EXPECT_EQ(3u, first->data_block->users);
        }
        EXPECT_EQ(std::vector<bx_number_t>{0}, entries(second));
        EXPECT_EQ(std::vector<bx_number_t>(6, 1), entries(third));
    }

    // A domain with no table to share makes no block and allocates nothing.
    Domain empty;
    const unsigned long before = bx::detail::allocation_count();
    EXPECT_EQ(bx_error_none, _bx_allocate_table_block(empty.domain));
    EXPECT_EQ(before, bx::detail::allocation_count());
}

// Tables leave the block one by one: shortened (their data move to arrays
// of their own), lengthened, swapped with a table outside it, freed; the
// block goes with the last of them (the sanitizer run checks that nothing
// leaks and nothing is freed twice).
TEST(TableBlock, TablesLeaveItOneByOne)
{
    const blocks_for_all forced;
    Domain d;
    bx_node_t a = d.discrete(2), b = d.discrete(3);
    bx_table_t shortened = d.table({a, b}, bx_table_kind_probability, 0, bx_table_role_clique);
    bx_table_t lengthened = d.table({b}, bx_table_kind_probability, 0, bx_table_role_clique);
    bx_table_t swapped = d.table({a}, bx_table_kind_probability, 0, bx_table_role_separator);
    bx_table_t freed = d.table({b, a}, bx_table_kind_utility, 0, bx_table_role_clique);
    bx_table_t last = d.table({a}, bx_table_kind_probability, 0, bx_table_role_belief);
    bx_table_t outside = d.table({b}, bx_table_kind_probability, 1, bx_table_role_node);
    ASSERT_EQ(bx_error_none, _bx_allocate_table_block(d.domain));
    _bx_table_block* block = last->data_block;
    ASSERT_EQ(5u, block->users);
    for (bx_table_t t : {shortened, lengthened}) std::iota(t->data, t->data + t->size, bx_number_t(1));

    _bx_shrink_table_data(shortened, 4);
    shortened->size = 4;
    EXPECT_EQ(nullptr, shortened->data_block);
    EXPECT_EQ((std::vector<bx_number_t>{1, 2, 3, 4}), entries(shortened));
    EXPECT_EQ(4u, block->users);

    ASSERT_EQ(bx_error_none, _bx_grow_table_data(lengthened, 5));
    EXPECT_EQ(nullptr, lengthened->data_block);
    EXPECT_EQ((std::vector<bx_number_t>{1, 2, 3}),
              std::vector<bx_number_t>(lengthened->data, lengthened->data + 3));
    lengthened->size = 5;
    EXPECT_EQ(3u, block->users);

    _bx_swap_table_data(swapped, outside);
    EXPECT_EQ(nullptr, swapped->data_block);
    EXPECT_EQ(block, outside->data_block);
    EXPECT_EQ(3u, block->users);

    _bx_free_table(freed);
    EXPECT_EQ(2u, block->users);
    _bx_release_table_data(outside);
    EXPECT_EQ(nullptr, outside->data);
    EXPECT_EQ(1u, block->users);
    _bx_free_table(last);  // the block goes here
    _bx_release_table_data(shortened);
    _bx_release_table_data(swapped);
}

}  // namespace
