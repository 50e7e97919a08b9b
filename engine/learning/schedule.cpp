// schedule.cpp: which independence tests PC and NPC learning run, and in
// which order, so that the cases are counted as few times as possible:
// marginal tests read from count tables over blocks of a cyclic design, a
// heuristic pass over small groups of strongly related nodes, and tests
// given growing sets of the nodes still joined to a pair.
#include "learning/structure.h"

#include "model/stable_sort.h"
#include "tables/tables.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using bx::detail::engine_vector;
using node_t = _bx_node_structure;
using node_vector = engine_vector<node_t*>;

// Deleter for table_ptr, so count tables are freed on every return path, including early error
// returns.
struct table_free {
    void operator()(_bx_table_structure* table) const noexcept { _bx_free_table(table); }
};
using table_ptr = std::unique_ptr<_bx_table_structure, table_free>;

// True only when a pair record exists and its constraint lies between edge_required and
// edge_forbidden inclusive. Such pairs are never tested.
bool constrained(const node_t* a, const node_t* b) noexcept
{
    const _bx_test_results* pair = _bx_get_pair(a, b);
    if (!pair) return false;
    return pair->constraint >= bx_edge_constraint_edge_required &&
           pair->constraint <= bx_edge_constraint_edge_forbidden;
}

bool npc_mode(const node_t* node) noexcept { return node->home->npc != 0; }

// Stores the tests of one count table: every pair of its nodes given the
// others, where the pair still needs that test.
bx_error_t do_tests_and_store_results(_bx_table_structure* table) noexcept
{
    // Tests each pair of the table given all its other nodes. A table over {A, B, C} yields A–B
    // given C, A–C given B and B–C given A. A two-node table yields the marginal test, with an
    // empty set.
    return bx::detail::guard([&]() -> bx_error_t {
        node_t* const* nodes = table->nodes;
        const size_t count = _bx_node_list_length(nodes);
        node_vector set;
        set.reserve(count);
        for (size_t i = 0; i < count; ++i)
            for (size_t j = i + 1; j < count; ++j) {
                node_t* x = nodes[i];
                node_t* y = nodes[j];
                // Outside NPC mode, a pair already found separated is not tested again. In NPC
                // mode every pair is tested.
                if (!npc_mode(x) && !_bx_is_open(x, y)) continue;
                if (constrained(x, y)) continue;
                bool separated = false;
                // The pair is skipped when some other node of the table is joined to neither x nor
                // y.
                for (size_t k = 0; k < count && !separated; ++k)
                    if (k != i && k != j) separated = !_bx_is_open(nodes[k], x) && !_bx_is_open(nodes[k], y);
                if (separated) continue;
                set.clear();
                for (size_t k = 0; k < count; ++k)
                    if (k != i && k != j) set.push_back(nodes[k]);
                // The conditioning set is passed as a null-terminated list.
                set.push_back(nullptr);
                if (_bx_get_test_result(x, y, set.data())) continue;
                _bx_independence_test test{};
                if (bx_error_t result = _bx_do_independence_test(table, x, y, &test)) return result;
                if (bx_error_t result = _bx_add_dependency(x, y, set.data(), &test)) return result;
            }
        return bx_error_none;
    });
}

// The marginal of a count table over a NULL-terminated node list.
_bx_table_structure* marginal(_bx_table_structure* table, node_t* const* nodes) noexcept
{
    // Sums out every node not listed; the caller owns the returned table.
    return _bx_table_get_marginal(table, nodes, bx_equilibrium_sum, bx_evidence_mode_normal, 0);
}

// ---------------------------------------------------------------------------
// Marginal tests

struct design {
    // length is the cycle length, and each base block holds block_size offsets that are shifted
    // through all length positions.
    size_t length;
    size_t block_count;
    const size_t* blocks[3];
    size_t block_size;
};

// Picks the first design whose length is at least n, so n = 30 uses 31. Above 91 nodes the 91
// design is still used, and nodes at index 91 or more never enter a block.
const design& choose_design(size_t n) noexcept
{
    static constexpr size_t d21[] = {1, 2, 5, 15, 17};
    static constexpr size_t d31[] = {1, 2, 7, 19, 23, 30};
    static constexpr size_t d57[] = {0, 1, 7, 19, 23, 44, 47, 49};
    static constexpr size_t d91a[] = {0, 1, 3, 7, 25, 38};
    static constexpr size_t d91b[] = {0, 5, 20, 32, 46, 75};
    static constexpr size_t d91c[] = {0, 8, 17, 47, 57, 80};
    static constexpr design designs[] = {
        {21, 1, {d21, nullptr, nullptr}, 5},
        {31, 1, {d31, nullptr, nullptr}, 6},
        {57, 1, {d57, nullptr, nullptr}, 8},
        {91, 3, {d91a, d91b, d91c}, 6},
    };
    if (n < 22) return designs[0];
    if (n < 32) return designs[1];
    if (n < 58) return designs[2];
    return designs[3];
}

// Counts the cases over a block and stores the marginal test of each of its
// pairs.
bx_error_t test_block(const node_vector& block) noexcept
{
    return bx::detail::guard([&]() -> bx_error_t {
        // The cases are counted once per block, and each pair's two-node marginal is taken from
        // that count rather than from a fresh pass over the cases.
        table_ptr table{_bx_count_cases(block.data())};
        if (!table) return static_cast<bx_error_t>(_bx_error_code);
        table->kind = bx_table_kind_probability;
        // The block ends in a null terminator, which is not a node.
        const size_t count = block.size() - 1;
        for (size_t i = 0; i < count; ++i)
            for (size_t j = i + 1; j < count; ++j) {
                node_t* pair[] = {block[i], block[j], nullptr};
                table_ptr two{marginal(table.get(), pair)};
                if (!two) return static_cast<bx_error_t>(_bx_error_code);
                if (bx_error_t result = do_tests_and_store_results(two.get())) return result;
            }
        return bx_error_none;
    });
}

bx_error_t test_marginals(const node_vector& nodes)
{
    node_vector design_nodes;
    for (node_t* node : nodes)
        if (_bx_node_is_testable(node) && node->all_cases_valid) design_nodes.push_back(node);
    const size_t n = design_nodes.size();
    const design& d = choose_design(n);
    node_vector block;
    for (size_t b = 0; b < d.block_count; ++b)
        for (size_t shift = 0; shift < d.length; ++shift) {
            block.clear();
            for (size_t e = 0; e < d.block_size; ++e) {
                // Positions wrap modulo the cycle length. With 25 nodes and length 31, a position
                // of 27 names no node and is dropped.
                size_t index = (d.blocks[b][e] + shift) % d.length;
                if (index < n) block.push_back(design_nodes[index]);
            }
            // A block with fewer than two real nodes has no pair to test.
            if (block.size() < 2) continue;
            block.push_back(nullptr);
            if (bx_error_t result = test_block(block)) return result;
        }

    // The pairs the design left out: nodes with missing values, and design
    // nodes beyond its length.
    for (size_t i = 0; i < nodes.size(); ++i)
        for (size_t j = i + 1; j < nodes.size(); ++j) {
            node_t* x = nodes[i];
            node_t* y = nodes[j];
            if (!_bx_node_is_testable(x) || !_bx_node_is_testable(y)) continue;
            // A null set asks for the marginal test, so pairs already covered by the design are
            // not counted again.
            if (_bx_get_test_result(x, y, nullptr)) continue;
            node_t* pair[] = {x, y, nullptr};
            table_ptr table{_bx_count_cases(pair)};
            if (!table) return static_cast<bx_error_t>(_bx_error_code);
            if (bx_error_t result = do_tests_and_store_results(table.get())) return result;
        }
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Candidate pairs and conditioning nodes

struct candidate_pair {
    node_t* a;
    node_t* b;
    double strength;
    // The pair index breaks ties in the sort so that equal strengths keep a fixed order.
    size_t index;
};

// The pairs still to test, strongest first (equal strengths by pair index,
// so that learning is reproducible).
engine_vector<candidate_pair> create_sorted_edges(const node_vector& nodes, bool need_open)
{
    engine_vector<candidate_pair> pairs;
    for (size_t i = 0; i < nodes.size(); ++i)
        for (size_t j = i + 1; j < nodes.size(); ++j) {
            node_t* a = nodes[i];
            node_t* b = nodes[j];
            if (!_bx_node_is_testable(a) || !_bx_node_is_testable(b)) continue;
            if (constrained(a, b)) continue;
            // PC mode passes need_open, which keeps only pairs still joined.
            if (need_open && !_bx_is_open(a, b)) continue;
            pairs.push_back({a, b, _bx_get_edge_strength(a, b), _bx_pair_index(a, b)});
        }
    bx::detail::stable_sort(pairs.data(), pairs.data() + pairs.size(),
                            [](const candidate_pair& x, const candidate_pair& y) {
                                return x.strength != y.strength ? x.strength > y.strength : x.index < y.index;
                            });
    return pairs;
}

struct candidate {
    node_t* node;
    double score;
};

// The nodes still joined to a or b, by summed strength to them, largest
// first (equal scores in domain order).
engine_vector<candidate> find_candidates(const node_vector& nodes, node_t* a, node_t* b)
{
    engine_vector<candidate> candidates;
    for (node_t* s : nodes) {
        // A candidate must be joined to a or to b, and is scored by the sum of its strengths to
        // both. The stable sort keeps the order of nodes for equal scores.
        if (s == a || s == b || !_bx_node_is_testable(s)) continue;
        if (!_bx_is_open(s, a) && !_bx_is_open(s, b)) continue;
        candidates.push_back({s, _bx_get_edge_strength(a, s) + _bx_get_edge_strength(b, s)});
    }
    bx::detail::stable_sort(candidates.data(), candidates.data() + candidates.size(),
                            [](const candidate& x, const candidate& y) { return x.score > y.score; });
    return candidates;
}

// ---------------------------------------------------------------------------
// Heuristic pass

// 1 when some pair of the subset still needs its test given the rest.
bool subset_needs_tests(node_t* const* subset, size_t k)
{
    node_vector set;
    for (size_t i = 0; i < k; ++i)
        for (size_t j = i + 1; j < k; ++j) {
            node_t* x = subset[i];
            node_t* y = subset[j];
            // Pairs already separated or constrained need no test; the first missing result is
            // enough to return true.
            if (!_bx_is_open(x, y) || constrained(x, y)) continue;
            set.clear();
            for (size_t m = 0; m < k; ++m)
                if (m != i && m != j) set.push_back(subset[m]);
            set.push_back(nullptr);
            if (!_bx_get_test_result(x, y, set.data())) return true;
        }
    return false;
}

// Declared ahead because test_subset and perform_tests2 call each other through try_all_subsets.
bx_error_t perform_tests2(_bx_table_structure* table, node_t* const* list, size_t k);

// Tests one subset: the smaller subsets first, then the subset itself.
bx_error_t test_subset(_bx_table_structure* table, const node_vector& subset)
{
    const size_t k = subset.size() - 1;
    if (!subset_needs_tests(subset.data(), k)) return bx_error_none;
    // The marginal is taken from the larger count table, so the subset's cases are not counted
    // again.
    table_ptr part{marginal(table, subset.data())};
    if (!part) return static_cast<bx_error_t>(_bx_error_code);
    // From four nodes up, every subset one node smaller is tested first, down to three-node
    // subsets, so smaller conditioning sets come first. A subset needing no test skips its smaller
    // subsets too.
    if (k >= 4)
        if (bx_error_t result = perform_tests2(part.get(), subset.data(), k - 1)) return result;
    return do_tests_and_store_results(part.get());
}

// Every subset of k nodes of the list in lexicographic order of positions.
bx_error_t try_all_subsets(_bx_table_structure* table, node_t* const* list, size_t length, size_t k,
                           node_vector& subset, size_t from)
{
    if (subset.size() == k) {
        // A terminated copy is passed on, so subset itself stays a plain stack for the push and
        // pop below.
        node_vector terminated_subset = subset;
        terminated_subset.push_back(nullptr);
        return test_subset(table, terminated_subset);
    }
    // Starting each level at i + 1 keeps positions increasing. For four nodes and k = 3 the order
    // is {0,1,2}, {0,1,3}, {0,2,3}, {1,2,3}.
    for (size_t i = from; i < length; ++i) {
        subset.push_back(list[i]);
        bx_error_t result = try_all_subsets(table, list, length, k, subset, i + 1);
        subset.pop_back();
        if (result) return result;
    }
    return bx_error_none;
}

bx_error_t perform_tests2(_bx_table_structure* table, node_t* const* list, size_t k)
{
    node_vector subset;
    return try_all_subsets(table, list, _bx_node_list_length(list), k, subset, 0);
}

bx_error_t heuristic_pass(_bx_domain_structure* domain, const node_vector& nodes, size_t max_set_size)
{
    engine_vector<candidate_pair> pairs = create_sorted_edges(nodes, true);
    // Caps the cell count of a group's table. With 1000 cases the limit is 100: two 2-state nodes
    // give 4, and a third 3-state node gives 12.
    const size_t limit = domain->case_count / 10;
    for (const candidate_pair& pair : pairs) {
        node_t* a = pair.a;
        node_t* b = pair.b;
        // Tests on earlier pairs may already have separated this pair since the list was sorted.
        if (!a->all_cases_valid || !b->all_cases_valid || !_bx_is_open(a, b)) continue;
        engine_vector<candidate> candidates = find_candidates(nodes, a, b);
        node_vector group{a, b};
        // Reading discrete states is valid because learning starts only when all nodes are
        // discrete.
        size_t product = a->discrete.number_of_states * b->discrete.number_of_states;
        if (!candidates.empty()) {
            const double best = candidates[0].score;
            for (const candidate& c : candidates) {
                // Only candidates with at least half the best score may join the group; the list
                // is sorted, so the first weaker one ends the scan.
                if (c.score < best / 2) break;
                if (!c.node->all_cases_valid) continue;
                product = _bx_size_multiply(product, c.node->discrete.number_of_states);
                // The node that pushes the product over the limit is not added, and the group
                // holds at most five nodes.
                if (product > limit) break;
                group.push_back(c.node);
                if (group.size() == 5) break;
            }
        }
        // A group needs at least one node beyond the pair, since otherwise there is nothing to
        // condition on.
        if (group.size() < 3) continue;
        group.push_back(nullptr);
        table_ptr table{_bx_count_cases(group.data())};
        if (!table) return static_cast<bx_error_t>(_bx_error_code);
        table->kind = bx_table_kind_probability;
        const size_t size = group.size() - 1;
        // The subsets tested hold at most max_set_size nodes besides a pair. A group of 5 with
        // max_set_size 1 gives 3-node subsets; with max_set_size 5 it gives the whole group.
        if (bx_error_t result = perform_tests2(table.get(), group.data(), std::min(size - 2, max_set_size) + 2))
            return result;
    }
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Growing conditioning sets

using need_t = bool (*)(const node_vector& set, const node_t* a, const node_t* b);

bool test_is_needed1(const node_vector& set, const node_t* a, const node_t* b)
{
    // Needed only when every conditioning node is still joined to both a and b. The null
    // terminator is skipped.
    for (node_t* s : set)
        if (s && (!_bx_is_open(s, a) || !_bx_is_open(s, b))) return false;
    return true;
}

bool test_is_needed2(const node_vector& set, const node_t* a, const node_t* b)
{
    // Looser rule: all conditioning nodes joined to a, or all joined to b. An empty set passes.
    bool with_a = true, with_b = true;
    for (node_t* s : set) {
        if (!s) continue;
        with_a = with_a && _bx_is_open(s, a);
        with_b = with_b && _bx_is_open(s, b);
    }
    return with_a || with_b;
}

// Every set of j candidates in lexicographic order of rank positions.
bx_error_t try_all_cond_sets(const engine_vector<candidate>& candidates, size_t j, node_t* a, node_t* b,
                             need_t need, node_vector& set, size_t from)
{
    if (set.size() == j) {
        node_vector list = set;
        list.push_back(nullptr);
        // Nothing is counted when the set is not needed or its result already exists.
        if (!need(list, a, b) || _bx_get_test_result(a, b, list.data())) return bx_error_none;
        // The terminator slot is reused for a, then b and a new terminator follow. The table over
        // the set plus a and b also tests the other pairs that still need a test. Set {C} gives
        // the table {C, a, b}.
        list.back() = a;
        list.push_back(b);
        list.push_back(nullptr);
        table_ptr table{_bx_count_cases(list.data())};
        if (!table) return static_cast<bx_error_t>(_bx_error_code);
        return do_tests_and_store_results(table.get());
    }
    for (size_t i = from; i < candidates.size(); ++i) {
        set.push_back(candidates[i].node);
        bx_error_t result = try_all_cond_sets(candidates, j, a, b, need, set, i + 1);
        set.pop_back();
        if (result) return result;
    }
    return bx_error_none;
}

bx_error_t test_edges(_bx_domain_structure* domain, const node_vector& nodes, size_t j, need_t need)
{
    const bool npc = domain->npc != 0;
    // In PC mode only joined pairs are listed, and each is checked again before testing because
    // earlier tests may separate it. NPC mode tests every unconstrained testable pair.
    engine_vector<candidate_pair> pairs = create_sorted_edges(nodes, !npc);
    node_vector set;
    for (const candidate_pair& pair : pairs) {
        if (!npc && !_bx_is_open(pair.a, pair.b)) continue;
        // Candidates are found again for each pair because earlier tests change which nodes are
        // joined.
        engine_vector<candidate> candidates = find_candidates(nodes, pair.a, pair.b);
        set.clear();
        if (bx_error_t result = try_all_cond_sets(candidates, j, pair.a, pair.b, need, set, 0)) return result;
    }
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Driver

void copy_constraints(_bx_domain_structure* domain) noexcept
{
    // Visits each pair once, from the node with the higher serial number, and copies the node's
    // constraint into the shared pair record. It runs after the marginal tests, so only the later
    // passes see constraints.
    for (node_t* e = domain->first_node; e; e = e->next)
        for (const _bx_edge_constraint_entry* entry = e->edge_constraints; entry && entry->node; ++entry)
            if (entry->node->serial_number < e->serial_number)
                if (_bx_test_results* pair = _bx_get_pair(e, entry->node)) pair->constraint = entry->constraint;
}

bx_error_t learn_dependencies(_bx_domain_structure* domain, size_t max_set_size)
{
    node_vector nodes;
    for (node_t* node = domain->first_node; node; node = node->next) nodes.push_back(node);

    _bx_domain_check_cases(domain);
    if (bx_error_t result = test_marginals(nodes)) return result;
    // A maximum set size of zero stops after the marginal tests, and so does a domain that holds
    // no test results.
    if (max_set_size == 0 || !domain->test_results) return bx_error_none;

    copy_constraints(domain);

    // The heuristic pass runs only in PC mode.
    if (!domain->npc)
        if (bx_error_t result = heuristic_pass(domain, nodes, max_set_size)) return result;

    // Sets grow one node at a time, and at each size the stricter need rule runs before the looser
    // one.
    for (size_t j = 1; j <= max_set_size; ++j) {
        if (bx_error_t result = test_edges(domain, nodes, j, test_is_needed1)) return result;
        if (bx_error_t result = test_edges(domain, nodes, j, test_is_needed2)) return result;
    }
    return bx_error_none;
}

}  // namespace

bx_error_t _bx_domain_learn_dependencies(_bx_domain_structure* domain, size_t max_set_size) noexcept
{
    // Learning requires every node to be a discrete chance node; otherwise it fails with a usage
    // error.
    if (!domain || domain->chance_count != domain->node_count || domain->discrete_count != domain->node_count)
        return _bx_set_error(bx_error_usage);
    bx_error_t result = bx::detail::guard([&] { return learn_dependencies(domain, max_set_size); });
    // On failure all partial test results are freed, and the error code is set again afterwards so
    // the caller sees the learning error.
    if (result) {
        _bx_free_test_results(domain);
        _bx_error_code = result;
    }
    return result;
}
