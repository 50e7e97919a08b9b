// chow_liu.cpp: Chow-Liu trees (the maximum spanning tree of mutual
// information, directed from a root) and tree-augmented networks (the tree
// of conditional mutual information given a target, which becomes a parent
// of every other node).
#include "learning/structure.h"

#include "tables/tables.h"

#include <utility>
#include <vector>

namespace {

using bx::detail::engine_vector;
using node_t = _bx_node_structure;

// The mutual information of a pair from its first test: G / (2N).
double get_weight(const node_t* a, const node_t* b) noexcept
{
    const _bx_test_results* pair = _bx_get_pair(a, b);
    if (!pair || pair->test_count == 0) return 0.0;
    const _bx_independence_test& test = pair->tests[0];
    return test.g_squared > 0.0 ? test.g_squared / (2.0 * test.case_count) : 0.0;
}

// Tests every pair of other nodes given the target, as the pair's first test.
bx_error_t test_given_target(_bx_domain_structure* domain, node_t* target)
{
    _bx_domain_check_cases(domain);
    for (node_t* s = domain->first_node; s; s = s->next) {
        if (s == target || !_bx_node_is_testable(s)) continue;
        for (node_t* t = s->next; t; t = t->next) {
            if (t == target || !_bx_node_is_testable(t)) continue;
            node_t* list[] = {target, s, t, nullptr};
            _bx_table_structure* table = _bx_count_cases(list);
            if (!table) return static_cast<bx_error_t>(_bx_error_code);
            _bx_independence_test test{};
            bx_error_t result = _bx_do_independence_test(table, s, t, &test);
            _bx_free_table(table);
            if (!result) result = _bx_add_dependency(s, t, nullptr, &test);
            if (result) return result;
        }
    }
    return bx_error_none;
}

// Prim's algorithm from the root: parents[i] is the tree parent of the i-th
// node in domain order (NULL for the root and the target).
engine_vector<node_t*> build_tree(const engine_vector<node_t*>& nodes, node_t* root, node_t* target)
{
    const size_t n = nodes.size();
    engine_vector<node_t*> slots(n, root);
    engine_vector<char> marked(n, 0);
    size_t rounds = n - 1;
    for (size_t i = 0; i < n; ++i)
        if (nodes[i] == root || nodes[i] == target) {
            slots[i] = nullptr;
            marked[i] = 1;
        }
    if (target) --rounds;
    for (size_t round = 0; round < rounds; ++round) {
        size_t chosen = n;
        double best = 0.0;
        for (size_t i = 0; i < n; ++i) {
            if (marked[i]) continue;
            double weight = get_weight(nodes[i], slots[i]);
            if (chosen == n || weight > best) {
                chosen = i;
                best = weight;
            }
        }
        if (chosen == n) break;
        marked[chosen] = 1;
        for (size_t i = 0; i < n; ++i)
            if (!marked[i] && get_weight(nodes[i], nodes[chosen]) > get_weight(nodes[i], slots[i]))
                slots[i] = nodes[chosen];
    }
    return slots;
}

bx_error_t learn_tree(_bx_domain_structure* domain, node_t* root, node_t* target)
{
    _bx_free_test_results(domain);
    if (!target) {
        if (bx_error_t result = _bx_domain_learn_dependencies(domain, 0)) return result;
    } else {
        if (bx_error_t result = test_given_target(domain, target)) return result;
    }
    engine_vector<node_t*> nodes;
    for (node_t* node = domain->first_node; node; node = node->next) nodes.push_back(node);
    engine_vector<node_t*> slots = build_tree(nodes, root, target);

    engine_vector<node_t*> children, parents;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (slots[i]) {
            children.push_back(nodes[i]);
            parents.push_back(slots[i]);
        }
    if (target)
        for (node_t* node : nodes)
            if (node != target) {
                children.push_back(node);
                parents.push_back(target);
            }
    return _bx_add_learned_links(children.size(), [&](size_t i) { return std::pair{children[i], parents[i]}; });
}

}  // namespace

BX_API bx_status_t bx_domain_learn_chow_liu_tree(bx_domain_t domain, bx_node_t root, bx_node_t target)
{
    BX_REQUIRE(_bx_domain_can_learn_structure(domain), bx_mark_status);
    BX_REQUIRE(root && root->home == domain, bx_mark_status);   // the root is a node of the domain
    BX_REQUIRE(!target || (target->home == domain && target != root), bx_mark_status);
    BX_REQUIRE(!target || _bx_node_is_testable(target), bx_mark_status);   // a target with case data
    return bx::detail::call_status(
        [&] { return bx::detail::guard([&] { return learn_tree(domain, root, target); }); });
}
