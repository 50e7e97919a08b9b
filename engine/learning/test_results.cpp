// test_results.cpp: count tables over the cases, the G-squared test of
// conditional independence, the per-pair results of the tests kept in the
// domain until the next learning run, and the significance level.
#include "learning/structure.h"

#include "expressions/expressions.h"
#include "tables/tables.h"

#include <cmath>

namespace bx::detail {
// Passes over the cases made by counting, for the benchmark.
thread_local size_t t_count_passes = 0;
}  // namespace bx::detail

// Reads this thread's counter, which nothing in this file resets. It grows by one for each
// _bx_count_cases call that actually walks the cases, so calls on other threads and calls where a
// node lacks case arrays add nothing.
size_t _bx_count_passes() noexcept { return bx::detail::t_count_passes; }

// ---------------------------------------------------------------------------
// Case flags

int _bx_node_is_testable(const _bx_node_structure* node) noexcept
{
    // A node with case_states present but a single state passes the first two checks and fails
    // here. Such a node leaves every stratum of a test with at most one non-empty row or column,
    // so its tests would have zero degrees of freedom.
    return _bx_is_discrete(node) && node->discrete.case_states && node->discrete.number_of_states >= 2;
}

// The flag means every case has a usable value: for a discrete node a state in [0,
// number_of_states), for a continuous node a set flag. A node that is neither discrete nor
// continuous always gets 0.
void _bx_node_check_cases(_bx_node_structure* node) noexcept
{
    const _bx_domain_structure* home = node->home;
    const size_t case_count = home->case_count;
    int valid = 0;
    if (_bx_is_discrete(node)) {
        const int16_t* states = node->discrete.case_states;
        const size_t state_count = node->discrete.number_of_states;
        // Missing case arrays count as valid only when the domain has no cases, in which case the
        // loop below never runs.
        valid = states || case_count == 0;
        for (size_t c = 0; valid && c < case_count; ++c)
            valid = states[c] >= 0 && static_cast<size_t>(states[c]) < state_count;
    } else if (_bx_is_continuous(node)) {
        const unsigned char* set = node->continuous.case_set;
        valid = set || case_count == 0;
        for (size_t c = 0; valid && c < case_count; ++c) valid = set[c] != 0;
    }
    // _bx_count_cases reads this flag to pick unchecked counting, which indexes the table without
    // range checks, so it must be recomputed whenever the cases change.
    node->all_cases_valid = valid;
}

void _bx_domain_check_cases(_bx_domain_structure* domain) noexcept
{
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) _bx_node_check_cases(node);
}

// ---------------------------------------------------------------------------
// Counting

namespace {

// Adds the weighted cases into the table: the index is the mixed-radix
// number of the nodes' states, the first node most significant. Checked
// skips a case in which a state is missing or out of range; unchecked
// trusts the all-cases-valid flags. Fixed counts unroll the index.
template <size_t Count, bool Checked>
void count_into(bx_number_t* data, const int16_t* const* states, const size_t* sizes, size_t node_count,
                const bx_number_t* weights, size_t case_count) noexcept
{
    // Count 0 selects the generic version, which takes its node count at run time.
    const size_t n = Count ? Count : node_count;
    for (size_t c = 0; c < case_count; ++c) {
        double weight = weights ? static_cast<double>(weights[c]) : 1.0;
        // Cases with zero, negative or NaN weight are skipped; the negated comparison also rejects
        // NaN.
        if (!(weight > 0.0)) continue;
        size_t index = 0;
        bool skip = false;
        for (size_t i = 0; i < n; ++i) {
            int16_t state = states[i][c];
            if constexpr (Checked) {
                if (state < 0 || static_cast<size_t>(state) >= sizes[i]) {
                    skip = true;
                    break;
                }
            }
            // The last node varies fastest. For example, sizes {2, 3} and states (1, 2) give 0*2+1
            // = 1, then 1*3+2 = 5.
            index = index * sizes[i] + static_cast<size_t>(state);
        }
        if (skip) continue;
        data[index] = static_cast<bx_number_t>(data[index] + weight);
    }
}

template <bool Checked>
void count_dispatch(bx_number_t* data, const int16_t* const* states, const size_t* sizes, size_t node_count,
                    const bx_number_t* weights, size_t case_count) noexcept
{
    // Node counts 2 to 7 get an unrolled loop. Every other count, 1 included, takes the generic
    // path.
    switch (node_count) {
    case 2: return count_into<2, Checked>(data, states, sizes, 2, weights, case_count);
    case 3: return count_into<3, Checked>(data, states, sizes, 3, weights, case_count);
    case 4: return count_into<4, Checked>(data, states, sizes, 4, weights, case_count);
    case 5: return count_into<5, Checked>(data, states, sizes, 5, weights, case_count);
    case 6: return count_into<6, Checked>(data, states, sizes, 6, weights, case_count);
    case 7: return count_into<7, Checked>(data, states, sizes, 7, weights, case_count);
    default: return count_into<0, Checked>(data, states, sizes, node_count, weights, case_count);
    }
}

}  // namespace

// nodes must hold at least one node, since the domain, the cases and the weights come from
// nodes[0]->home.
_bx_table_structure* _bx_count_cases(_bx_node_structure* const* nodes) noexcept
{
    _bx_domain_structure* domain = nodes[0]->home;
    _bx_table_structure* table =
        _bx_create_table(domain, nodes, bx_table_kind_experience, bx_table_role_temporary, 1);
    if (!table) return nullptr;
    // Once unlinked, the domain no longer keeps the table, so the caller frees it with
    // _bx_free_table.
    _bx_unlink_table(table);
    // Counting only adds into cells, so every cell starts from zero.
    for (size_t i = 0; i < table->size; ++i) table->data[i] = 0;

    const size_t node_count = _bx_node_list_length(nodes);
    auto* states = _bx_allocate_array<const int16_t*>(node_count);
    auto* sizes = _bx_allocate_array<size_t>(node_count);
    if (!states || !sizes) {
        _bx_free(states);
        _bx_free(sizes);
        _bx_free_table(table);
        _bx_error_code = bx_error_no_memory;
        return nullptr;
    }
    bool all_valid = true, all_present = true;
    for (size_t i = 0; i < node_count; ++i) {
        states[i] = nodes[i]->discrete.case_states;
        sizes[i] = nodes[i]->discrete.number_of_states;
        all_present = all_present && states[i];   // a node without arrays misses every case
        all_valid = all_valid && nodes[i]->all_cases_valid;
    }
    // If any node lacks case arrays, the table stays all zero and the pass counter is not bumped.
    if (all_present) {
        ++bx::detail::t_count_passes;
        // The unchecked loop is used only when every node's all-cases-valid flag is set.
        if (all_valid)
            count_dispatch<false>(table->data, states, sizes, node_count, domain->case_counts, domain->case_count);
        else
            count_dispatch<true>(table->data, states, sizes, node_count, domain->case_counts, domain->case_count);
    }
    _bx_free(states);
    _bx_free(sizes);
    _bx_error_code = bx_error_none;
    return table;
}

// ---------------------------------------------------------------------------
// The G-squared test

bx_error_t _bx_do_independence_test(const _bx_table_structure* table, const _bx_node_structure* a,
                                     const _bx_node_structure* b, _bx_independence_test* test) noexcept
{
    // The table as P x r x M x c x Q entries: before a, a, between, b, after b.
    size_t before = 1, between = 1, after = 1;
    // position runs 0 before a, 1 between a and b, 2 after b, which requires a to come before b in
    // table->nodes. For nodes (x, a, y, b) with sizes 2, 3, 4, 2 this gives before = 2, between =
    // 4, after = 1.
    size_t position = 0;
    for (_bx_node_structure* const* node = table->nodes; *node; ++node) {
        if (*node == a) {
            position = 1;
            continue;
        }
        if (*node == b) {
            position = 2;
            continue;
        }
        size_t states = (*node)->discrete.number_of_states;
        if (position == 0)
            before *= states;
        else if (position == 1)
            between *= states;
        else
            after *= states;
    }
    const size_t r = a->discrete.number_of_states, c = b->discrete.number_of_states;
    double* sums = _bx_allocate_array<double>(r + c);
    // On allocation failure the stored error code is returned and test is left untouched.
    if (!sums) return static_cast<bx_error_t>(_bx_error_code);
    double* row = sums;
    double* column = sums + r;

    const bx_number_t* data = table->data;
    // Continuing the example (r = 3, c = 2): b_stride = 1, m_stride = 2, a_stride = 8 and p_stride
    // = 24. Then 2 * 24 = 48 = 2*3*4*2 cells.
    const size_t b_stride = after, m_stride = c * after, a_stride = between * c * after;
    const size_t p_stride = r * a_stride;
    double statistic = 0.0, cases = 0.0;
    size_t degrees = 0;
    for (size_t p = 0; p < before; ++p)
        for (size_t m = 0; m < between; ++m)
            for (size_t q = 0; q < after; ++q) {
                // base is the cell with a and b both at state 0 for one configuration (p, m, q) of
                // the other nodes. Each such configuration forms one stratum.
                const bx_number_t* base = data + p * p_stride + m * m_stride + q;
                auto cell = [&](size_t i, size_t j) { return static_cast<double>(base[i * a_stride + j * b_stride]); };
                double total = 0.0;
                // Only non-empty rows and columns count toward the degrees of freedom of a
                // stratum.
                size_t rows = 0;
                for (size_t i = 0; i < r; ++i) {
                    double sum = 0.0;
                    for (size_t j = 0; j < c; ++j) sum += cell(i, j);
                    row[i] = sum;
                    if (sum > 0.0) {
                        total += sum;
                        ++rows;
                    }
                }
                // Every stratum's weight adds to the case count, including strata skipped below.
                cases += total;
                // A stratum with fewer than two non-empty rows or columns adds neither statistic
                // nor degrees of freedom.
                if (rows < 2) continue;
                size_t columns = 0;
                for (size_t j = 0; j < c; ++j) {
                    double sum = 0.0;
                    for (size_t i = 0; i < r; ++i) sum += cell(i, j);
                    column[j] = sum;
                    if (sum > 0.0) ++columns;
                }
                if (columns < 2) continue;
                // For example, a 3x2 stratum with one empty row adds (2-1)*(2-1) = 1.
                degrees += (rows - 1) * (columns - 1);
                for (size_t i = 0; i < r; ++i)
                    for (size_t j = 0; j < c; ++j) {
                        double n = cell(i, j);
                        if (!(n > 0.0)) continue;
                        double expected = row[i] * column[j] / total;
                        // G-squared is 2 * sum n * ln(n / E), where E = row sum * column sum /
                        // stratum total. Empty cells add nothing.
                        if (expected > 0.0) statistic += 2.0 * n * std::log(n / expected);
                    }
            }
    _bx_free(sums);

    test->degrees_of_freedom = static_cast<int>(degrees);
    // Any negative total is clamped to 0.
    test->g_squared = statistic > 0.0 ? statistic : 0.0;
    test->case_count = cases;
    // With zero degrees of freedom the pair is reported as independent at any significance level
    // below 1.
    if (degrees == 0) {
        test->p_value = 1.0;
    } else {
        double p_value = _bx_chi_square_c(test->g_squared, degrees);
        // A negative p-value from the chi-square routine is taken as failure. The stored error
        // code is returned, or bx_error_error when none is set.
        if (p_value < 0.0) return _bx_error_code ? static_cast<bx_error_t>(_bx_error_code) : bx_error_error;
        test->p_value = p_value;
    }
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Test results

size_t _bx_pair_index(const _bx_node_structure* a, const _bx_node_structure* b) noexcept
{
    // Serial numbers start at 1 and the index is triangular. Serials 3 and 5 give i = 4, j = 2,
    // index 4*3/2+2 = 8; for n nodes the indices fill 0 .. n(n-1)/2 - 1.
    size_t s = a->serial_number, t = b->serial_number;
    size_t i = (s > t ? s : t) - 1, j = (s < t ? s : t) - 1;
    return i * (i - 1) / 2 + j;
}

_bx_test_results* _bx_get_pair(const _bx_node_structure* a, const _bx_node_structure* b) noexcept
{
    const _bx_domain_structure* domain = a->home;
    // The results are null for the same node twice, for nodes of different domains, or when no
    // results exist.
    if (!domain->test_results || a == b || b->home != domain) return nullptr;
    size_t index = _bx_pair_index(a, b);
    // A node numbered after the results were made gives an index past the count.
    return index < domain->test_result_count ? &domain->test_results[index] : nullptr;
}

namespace {

// The sets equal as sets; NULL stands for the empty set.
bool same_set(_bx_node_structure* const* a, _bx_node_structure* const* b) noexcept
{
    return _bx_node_list_length(a) == _bx_node_list_length(b) && _bx_subset_of_node_list(a, b) &&
           _bx_subset_of_node_list(b, a);
}

bx_error_t make_test_results(_bx_domain_structure* domain) noexcept
{
    // Nodes are renumbered before the table is sized, so that serials 1..n match the pair indices.
    _bx_home_number_nodes(domain);  // the results are by pairs of serial numbers
    size_t n = domain->node_count;
    size_t count = n < 2 ? 0 : n * (n - 1) / 2;
    // At least one record is allocated, so a domain with fewer than two nodes still gets a
    // non-NULL results pointer with a count of 0.
    auto* results = _bx_allocate_zeroed<_bx_test_results>(count ? count : 1);
    if (!results) return static_cast<bx_error_t>(_bx_error_code);
    // Every pair starts without a constraint.
    for (size_t i = 0; i < count; ++i) results[i].constraint = bx_edge_constraint_none;
    domain->test_results = results;
    domain->test_result_count = count;
    return bx_error_none;
}

}  // namespace

bx_error_t _bx_add_dependency(_bx_node_structure* a, _bx_node_structure* b, _bx_node_structure* const* set,
                              const _bx_independence_test* test) noexcept
{
    _bx_domain_structure* domain = a->home;
    // The pair records are created lazily, on the first stored test.
    if (!domain->test_results)
        if (bx_error_t result = make_test_results(domain)) return result;
    _bx_test_results* pair = _bx_get_pair(a, b);
    if (BX_NEVER(!pair)) return _bx_set_error(bx_error_usage);

    const size_t set_size = _bx_node_list_length(set);
    // A test is dropped only when an independent test with a strictly smaller set is already
    // stored. An independent test of equal size does not block it.
    for (size_t t = 0; t < pair->test_count; ++t)
        if (pair->tests[t].independent && _bx_node_list_length(pair->tests[t].conditioning_set) < set_size)
            return bx_error_none;

    auto* tests = _bx_reallocate_array(pair->tests, pair->test_count + 1);
    if (!tests) return static_cast<bx_error_t>(_bx_error_code);
    pair->tests = tests;
    _bx_independence_test& stored = tests[pair->test_count];
    stored = *test;
    stored.conditioning_set = nullptr;
    // The first test stored for a pair is taken as the marginal one. Its set stays NULL whatever
    // set was passed, and its G-squared becomes the pair's strength.
    if (pair->test_count == 0) {
        pair->strength = test->g_squared;
    } else {
        // Later tests always own a list; a NULL set becomes an empty list.
        stored.conditioning_set = set ? _bx_copy_nodes(set) : _bx_new_empty_node_list();
        // On failure the array has grown but test_count is unchanged, so the extra slot is never
        // read.
        if (!stored.conditioning_set) return static_cast<bx_error_t>(_bx_error_code);
    }
    // The verdict uses the current level. For example, with alpha = 0.05, p = 0.2 is independent
    // and p = 0.01 is dependent.
    stored.independent = test->p_value >= domain->significance_level;
    if (stored.independent) ++pair->independent_count;
    ++pair->test_count;
    return bx_error_none;
}

_bx_independence_test* _bx_get_test_result(const _bx_node_structure* a, const _bx_node_structure* b,
                                           _bx_node_structure* const* set) noexcept
{
    // The search is linear and returns the first match. Since NULL counts as the empty set, a NULL
    // or empty set finds the marginal test.
    _bx_test_results* pair = _bx_get_pair(a, b);
    if (!pair) return nullptr;
    for (size_t t = 0; t < pair->test_count; ++t)
        if (same_set(pair->tests[t].conditioning_set, set)) return &pair->tests[t];
    return nullptr;
}

double _bx_get_edge_strength(const _bx_node_structure* a, const _bx_node_structure* b) noexcept
{
    const _bx_test_results* pair = _bx_get_pair(a, b);
    // The result is 0.0 also for a pair with results but no stored test, because the records start
    // zeroed.
    return pair ? pair->strength : 0.0;
}

namespace {

bool required(bx_edge_constraint_t constraint) noexcept
{
    return constraint == bx_edge_constraint_edge_required ||
           constraint == bx_edge_constraint_forward_edge_required ||
           constraint == bx_edge_constraint_backward_edge_required;
}

}  // namespace

// A required constraint makes the pair connected even with no tests. Otherwise the pair needs at
// least one test, none of them independent, and no forbidden constraint.
int _bx_pair_is_connected(const _bx_test_results* pair) noexcept
{
    if (!pair) return 0;
    if (required(pair->constraint)) return 1;
    return pair->constraint != bx_edge_constraint_edge_forbidden && pair->test_count > 0 &&
           pair->independent_count == 0;
}

int _bx_nodes_are_connected(const _bx_node_structure* a, const _bx_node_structure* b) noexcept
{
    return _bx_pair_is_connected(_bx_get_pair(a, b));
}

// Before any results exist every pair is open, while a pair outside existing results is closed.
// Unlike _bx_pair_is_connected, an untested pair counts as open.
int _bx_is_open(const _bx_node_structure* a, const _bx_node_structure* b) noexcept
{
    if (!a->home->test_results) return 1;
    const _bx_test_results* pair = _bx_get_pair(a, b);
    if (!pair) return 0;
    if (required(pair->constraint)) return 1;
    return pair->constraint != bx_edge_constraint_edge_forbidden && pair->independent_count == 0;
}

BX_HOT_TEXT
void _bx_free_test_results(_bx_domain_structure* domain) noexcept
{
    // The NPC graph's uncertain edges point into the pair records.
    _bx_npc_graph_delete(domain);
    _bx_test_results* results = domain->test_results;
    if (!results) return;
    for (size_t i = 0; i < domain->test_result_count; ++i) {
        // Each test's conditioning set is freed, including the marginal test's NULL one.
        for (size_t t = 0; t < results[i].test_count; ++t) _bx_free(results[i].tests[t].conditioning_set);
        _bx_free(results[i].tests);
    }
    _bx_free(results);
    // After this reset, the next _bx_add_dependency builds new records.
    domain->test_results = nullptr;
    domain->test_result_count = 0;
}

// ---------------------------------------------------------------------------
// Single tests and counts for the client

double _bx_compute_probability_of_independence(_bx_node_structure* a, _bx_node_structure* b) noexcept
{
    BX_REQUIRE(a && b && a != b, bx_mark_number);
    BX_REQUIRE(_bx_is_discrete(a) && _bx_is_discrete(b), bx_mark_number);
    BX_REQUIRE(a->home == b->home, bx_mark_number);   // the cases of one domain
    return bx::detail::call(bx_mark_number, [&]() -> double {
        // A node without case arrays makes the answer 1.0 without counting.
        if (!a->discrete.case_states || !b->discrete.case_states) return 1.0;
        // Counting trusts the flags: make them describe the current cases.
        _bx_node_check_cases(a);
        _bx_node_check_cases(b);
        _bx_node_structure* nodes[] = {a, b, nullptr};
        _bx_table_structure* table = _bx_count_cases(nodes);
        // When counting fails, its error code is left for the caller.
        if (!table) return bx_mark_number;
        _bx_independence_test test{};
        bx_error_t result = _bx_do_independence_test(table, a, b, &test);
        // The table is freed before the test result is examined, so no path leaks it.
        _bx_free_table(table);
        if (result) {
            _bx_error_code = result;
            return bx_mark_number;
        }
        return test.p_value;
    });
}

_bx_table_structure* _bx_domain_count_cases(_bx_domain_structure* domain, _bx_node_structure* const* nodes) noexcept
{
    BX_REQUIRE(domain && nodes && nodes[0], nullptr);
    BX_REQUIRE(_bx_nodes_are_distinct(domain, nodes), nullptr);
    for (_bx_node_structure* const* node = nodes; *node; ++node) BX_REQUIRE(_bx_is_discrete(*node), nullptr);
    return bx::detail::call<_bx_table_structure*>(nullptr, [&]() -> _bx_table_structure* {
        // Every listed node's flag is refreshed, because counting trusts the flags.
        for (_bx_node_structure* const* node = nodes; *node; ++node) _bx_node_check_cases(*node);
        _bx_table_structure* table = _bx_count_cases(nodes);
        // Only the kind is changed; the cells still hold the weighted case counts.
        if (table) table->kind = bx_table_kind_probability;
        return table;
    });
}

// ---------------------------------------------------------------------------
// Public functions

BX_API bx_status_t bx_domain_set_significance_level(bx_domain_t domain, double alpha)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(alpha > 0.0 && alpha < 1.0, bx_mark_status);   // a probability strictly inside (0, 1)
    return bx::detail::call_status([&] {
        // Only tests stored after this call use the new level. Verdicts already stored keep the
        // level they were made with.
        domain->significance_level = alpha;
        return bx_error_none;
    });
}

BX_API double bx_domain_get_significance_level(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_number);
    // A successful read clears the error code.
    _bx_error_code = bx_error_none;
    return domain->significance_level;
}

BX_API double bx_node_get_data_independency(bx_node_t a, bx_node_t b)
{
    BX_REQUIRE(a && b && a != b && a->home == b->home, bx_mark_number);
    BX_REQUIRE(a->home->test_results, bx_mark_number);   // no learning run has stored tests
    const _bx_test_results* pair = _bx_get_pair(a, b);
    BX_REQUIRE(pair, bx_mark_number);                    // a pair the results were not made for
    _bx_error_code = bx_error_none;
    // tests[0] is the pair's marginal test. A pair with no stored test reports 1.0.
    return pair->test_count ? pair->tests[0].p_value : 1.0;
}
