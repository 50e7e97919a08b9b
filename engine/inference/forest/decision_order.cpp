// decision_order.cpp: the order in which policy updating visits the decisions
// of a junction tree. Every decision node gets its decision descendants (the
// decisions it reaches along links, in depth-first discovery order), and
// every tree lists its decisions each after all of its decision descendants,
// so that decisions late in time come first. Also the depth-first walk along
// child links that finds the descendants of a category, shared with the
// requisite parents, and the Java build's list of all decisions in temporal
// order.
//
// The walks keep their stack on the heap instead of recursing, so that a
// chain of any length is walked without growing the call stack.
#include "inference/forest/forest.h"

namespace {

using node_t = _bx_node_structure;

bool is_decision(const node_t* node) noexcept
{
    return node->category == bx_node_category_decision;
}

}  // namespace

// ---------------------------------------------------------------------------
// Descendants along child links

namespace bx::detail {

node_t** descendant_walk::mark(node_t* start, int value, int category, node_t** output) noexcept
{
    // Each node is entered once (its mark changed when entered), so the
    // reserved stack never runs out.
    (void)walk_.walk(start, [&](node_t* node) {
        if (node != start) {
            if ((node->mark != 0) == (value != 0)) return node_walk_step::skip;  // entered already
            if (output && node->category == category) *output++ = node;
        }
        node->mark = value;
        return node_walk_step::enter;
    });
    return output;
}

}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Decision order

namespace {

// Lists the decision and, before it, every decision descendant that is not
// listed yet, each after its own descendants (post-order over the
// descendant lists); listed nodes are marked. The stack holds only nodes on
// the current path, decisions that do not reach each other, so it never
// needs more than the domain's decision count.
// A frame of that walk: a decision and the next of its descendants to look at.
struct decision_frame {
    node_t* node;
    size_t child;
};

node_t** order_decisions(node_t* decision, node_t** output, decision_frame* stack) noexcept
{
    if (decision->mark) return output;
    size_t depth = 0;
    stack[depth++] = {decision, 0};
    while (depth > 0) {
        auto& top = stack[depth - 1];
        node_t* next = top.node->decision_descendants[top.child];
        if (next) {
            ++top.child;
            if (!next->mark) stack[depth++] = {next, 0};
            continue;
        }
        top.node->mark = 1;
        *output++ = top.node;
        --depth;
    }
    return output;
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_domain_create_decision_order(_bx_domain_structure* domain) noexcept
{
    const size_t decision_count = domain->decision_count;
    bx::detail::descendant_walk walk(domain);
    if (decision_count != 0)
        if (bx_error_t result = walk.reserve()) return result;

    // The decision descendants of every decision node.
    for (node_t* node = domain->first_node; node; node = node->next) {
        if (!is_decision(node)) continue;
        _bx_free(node->decision_descendants);
        node->decision_descendants = _bx_allocate_array<node_t*>(decision_count);
        if (!node->decision_descendants) return static_cast<bx_error_t>(_bx_error_code);
        node_t** end = node->decision_descendants;
        if (_bx_node_has_children(node)) {
            end = walk.find(node, bx_node_category_decision, end);
            walk.unmark(node);
        }
        *end = nullptr;
        const size_t length = size_t(end - node->decision_descendants) + 1;
        node->decision_descendants = static_cast<node_t**>(_bx_shrink(node->decision_descendants,
                                                                      length * sizeof(node_t*)));
    }

    // The decision order of every tree, with the descendants' walk as stack.
    auto* stack = _bx_allocate_array<decision_frame>(_bx_size_add(decision_count, 1));
    if (!stack) return static_cast<bx_error_t>(_bx_error_code);
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        _bx_free(tree->decision_order);
        tree->decision_order = _bx_allocate_array<node_t*>(_bx_size_add(decision_count, 1));
        if (!tree->decision_order) {
            _bx_free(stack);
            return static_cast<bx_error_t>(_bx_error_code);
        }
        node_t** end = tree->decision_order;
        for (node_t** node = tree->nodes; *node; ++node)
            if (is_decision(*node)) end = order_decisions(*node, end, stack);
        *end = nullptr;
        _bx_unmark_nodes(tree->decision_order);
    }
    _bx_free(stack);
    return _bx_set_error(bx_error_none);
}

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
node_t** _bx_domain_get_decision_order(_bx_domain_structure* domain) noexcept
{
    if (!domain || !domain->junction_trees) {
        _bx_error_code = bx_error_usage;
        return nullptr;
    }
    _bx_error_code = bx_error_none;
    if (domain->decision_order) return domain->decision_order;
    auto* order = _bx_allocate_array<node_t*>(_bx_size_add(domain->decision_count, 1));
    if (!order) return nullptr;
    // Each tree's order lists late decisions first: read it backwards.
    size_t length = 0;
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        if (!tree->decision_order) continue;
        size_t count = _bx_node_list_length(tree->decision_order);
        while (count > 0) order[length++] = tree->decision_order[--count];
    }
    order[length] = nullptr;
    domain->decision_order = order;
    return order;
}
#endif
