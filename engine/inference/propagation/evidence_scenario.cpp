// evidence_scenario.cpp: whether the entered evidence is a scenario that an
// influence diagram allows. A decision is made by selecting one of its
// states (findings that are all ones leave it unmade); any other findings on
// a decision are refused. A decision that is not made yet must be free to
// choose: no chance node it can influence, reached from it through chance
// nodes only, may hold evidence. Propagation refuses every other scenario
// with invalid_evidence.
#include "inference/propagation/propagation.h"

namespace {

using node_t = _bx_node_structure;

bool is_chance(const node_t* node) noexcept
{
    return node->category == bx_node_category_chance;
}

// Findings on a decision: each 0 or exactly 1, with one 1 (an instantiation)
// or all ones (no evidence).
bool decision_findings_are_valid(const node_t* decision) noexcept
{
    const bx_number_t* findings = decision->discrete.entered_findings;
    if (!findings) return true;
    const size_t n = decision->discrete.number_of_states;
    size_t ones = 0;
    for (size_t i = 0; i < n; ++i) {
        if (findings[i] == 1)
            ++ones;
        else if (findings[i] != 0)
            return false;
    }
    return ones == 1 || ones == n;
}

// 1 when a chance node with entered evidence is reached from the decision
// along child links into chance nodes only. The answers stay in the marks
// for the rest of the check: 1 for a node with evidence, -1 for a node whose
// chance descendants have none. A node is marked -1 when it is claimed; the
// mark stands because the walk, and the whole check, ends at the first
// evidence it meets. The stack is the tree's node scratch array: every node
// pushed is a chance node of the tree, pushed once.
int descendant_has_evidence(node_t* decision, node_t** stack) noexcept
{
    size_t depth = 0;
    for (node_t* node = decision;;) {
        for (node_t** child = _bx_node_children(node); child && *child; ++child) {
            node_t* c = *child;
            if (!is_chance(c) || c->mark < 0) continue;
            if (c->mark > 0 || _bx_node_evidence_is_entered(c)) {
                c->mark = 1;
                return 1;
            }
            c->mark = -1;
            stack[depth++] = c;
        }
        if (depth == 0) return 0;
        node = stack[--depth];
    }
}

bool is_unmade(const node_t* decision) noexcept
{
    return !_bx_node_evidence_is_entered(decision) && decision->discrete.number_of_states > 1;
}

}  // namespace

BX_HOT_TEXT_CLANG
int _bx_jt_evidence_is_valid(const _bx_jt_structure* tree) noexcept
{
    if (tree->domain->decision_count == 0) return 1;
    int valid = 1;
    for (node_t** node = tree->nodes; valid && *node; ++node) {
        node_t* x = *node;
        if (x->category != bx_node_category_decision) continue;
        if (!decision_findings_are_valid(x))
            valid = 0;
        else if (is_unmade(x) && descendant_has_evidence(x, tree->node_scratch))
            valid = 0;
    }
    for (node_t** node = tree->nodes; *node; ++node) (*node)->mark = 0;
    return valid;
}

BX_HOT_TEXT
int _bx_domain_evidence_is_valid(const _bx_domain_structure* domain) noexcept
{
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (!_bx_jt_evidence_is_valid(tree)) return 0;
    return 1;
}
