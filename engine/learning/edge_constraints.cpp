// edge_constraints.cpp: constraints on the link between two nodes for
// structure learning, kept on both nodes of a pair as mirror images.
#include "learning/learning.h"

namespace {

// Counts the entries up to the terminator, whose node is NULL; a node without a list has length 0.
size_t constraint_list_length(const _bx_edge_constraint_entry* list) noexcept
{
    size_t length = 0;
    if (list)
        while (list[length].node) ++length;
    return length;
}

// Grows a node's list by one slot (new slot and terminator both cleared).
bx_error_t extend_constraint_list(_bx_node_structure* node) noexcept
{
    size_t length = constraint_list_length(node->edge_constraints);
    // Two slots are added and both are cleared, so the new slot reads as the terminator until its
    // node is set. The length stays the same, and the next length call gives the free slot's
    // index: a list of 3 grows to 5 slots, and its length is still 3.
    auto grown = _bx_reallocate_array(node->edge_constraints, length + 2);
    if (!grown) return static_cast<bx_error_t>(_bx_error_code);
    grown[length] = {nullptr, bx_edge_constraint_none};
    grown[length + 1] = {nullptr, bx_edge_constraint_none};
    node->edge_constraints = grown;
    return bx_error_none;
}

// A linear search; the pointer it gives points into the node's list and stops being valid once
// that list is reallocated.
_bx_edge_constraint_entry* find_constraint(_bx_node_structure* node, const _bx_node_structure* other) noexcept
{
    for (_bx_edge_constraint_entry* entry = node->edge_constraints; entry && entry->node; ++entry)
        if (entry->node == other) return entry;
    return nullptr;
}

// Gives the same constraint as seen from the other node: forward and backward swap, and the
// undirected kinds stay as they are.
bx_edge_constraint_t mirror(bx_edge_constraint_t constraint) noexcept
{
    switch (constraint) {
    case bx_edge_constraint_forward_edge_required: return bx_edge_constraint_backward_edge_required;
    case bx_edge_constraint_backward_edge_required: return bx_edge_constraint_forward_edge_required;
    case bx_edge_constraint_forward_edge_forbidden: return bx_edge_constraint_backward_edge_forbidden;
    case bx_edge_constraint_backward_edge_forbidden: return bx_edge_constraint_forward_edge_forbidden;
    case bx_edge_constraint_none:
    case bx_edge_constraint_edge_required:
    case bx_edge_constraint_edge_forbidden:
    case bx_edge_constraint_error: return constraint;  // symmetric
    }
    // Reached only for a value outside the listed cases, which is given back unchanged.
    return constraint;
}

// Both nodes must exist, be different and belong to the same domain.
bool valid_pair(const _bx_node_structure* node, const _bx_node_structure* other) noexcept
{
    return node && other && node != other && node->home == other->home;
}

}  // namespace

void _bx_delete_constraint(_bx_node_structure* node, _bx_node_structure* other) noexcept
{
    _bx_edge_constraint_entry* entry = find_constraint(node, other);
    if (!entry) return;
    // Removes by moving the last entry into the freed slot and clearing the last one, so order is
    // not kept and the block keeps its size; a found entry makes last at least 0.
    size_t last = constraint_list_length(node->edge_constraints) - 1;
    *entry = node->edge_constraints[last];
    node->edge_constraints[last] = {nullptr, bx_edge_constraint_none};
}

BX_API bx_status_t bx_node_set_edge_constraint(bx_node_t node, bx_node_t other,
                                               bx_edge_constraint_t constraint)
{
    BX_REQUIRE(valid_pair(node, other), bx_mark_status);
    BX_REQUIRE(static_cast<unsigned>(constraint) >= bx_edge_constraint_none &&
                   static_cast<unsigned>(constraint) <= bx_edge_constraint_backward_edge_forbidden,
               bx_mark_status);
    return bx::detail::call_status([&] {
        // Setting none removes the pair from both lists, keeping them mirror images.
        if (constraint == bx_edge_constraint_none) {
            _bx_delete_constraint(node, other);
            _bx_delete_constraint(other, node);
            return bx_error_none;
        }
        _bx_edge_constraint_entry* mine = find_constraint(node, other);
        _bx_edge_constraint_entry* theirs = find_constraint(other, node);
        // If the second extension fails, the first list only gains a cleared spare slot, which
        // reads as its terminator. Both entry pointers are taken again after the reallocations.
        if (!mine) {
            if (bx_error_t result = extend_constraint_list(node)) return result;
            if (bx_error_t result = extend_constraint_list(other)) return result;
            size_t n = constraint_list_length(node->edge_constraints);
            size_t m = constraint_list_length(other->edge_constraints);
            node->edge_constraints[n].node = other;
            other->edge_constraints[m].node = node;
            mine = &node->edge_constraints[n];
            theirs = &other->edge_constraints[m];
        }
        mine->constraint = constraint;
        // For example, forward_edge_required on node is stored as backward_edge_required on other.
        theirs->constraint = mirror(constraint);
        return bx_error_none;
    });
}

BX_API bx_edge_constraint_t bx_node_get_edge_constraint(bx_node_t node, bx_node_t other)
{
    BX_REQUIRE(valid_pair(node, other), bx_edge_constraint_error);
    _bx_error_code = bx_error_none;
    const _bx_edge_constraint_entry* entry = find_constraint(node, other);
    // A pair with no entry reads as no constraint.
    return entry ? entry->constraint : bx_edge_constraint_none;
}
