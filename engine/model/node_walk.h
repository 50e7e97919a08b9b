// node_walk.h: the one depth-first walk down the child links of the node
// graph, which the path tests, the cycle check of moralization, the
// combination of node tables into their cliques and the descendant searches
// go through.
//
// Unit: a walk either takes every node on its own, or takes a chain-graph
// block as one unit (node_walk_units::chain_blocks): meeting any member of a
// block meets the block, and the block's children are the children of all
// its members. Each unit is pushed once, under the node the walk met it by.
//
// Order: from the start, the children of a unit are met in member order
// (a block's members in the block's order, a lone node alone), each
// member's children in child-list order, and a child that the walk enters is
// entered at once, before the next child is met: the order of the recursive
// form. meet(node) runs for the start and for every child met, and says
// whether the walk enters it (it is where the caller marks what it entered);
// leave(node) runs for an entered unit after every unit entered below it,
// with the node that entered it. So the same walk serves pre-order visits
// (in meet) and post-order visits (in leave).
//
// State: the walk's stack of (unit, member, next child) frames lives on the heap,
// grown on demand (or reserved up front), so that a chain of any length is
// walked without growing the call stack. A member's child list is read once,
// when the walk comes to it: the visits change no links. Where a walk keeps which nodes it
// entered (node marks, a field, an array of its own) is the caller's: the
// walk reads no mark.
#ifndef BX_MODEL_NODE_WALK_H
#define BX_MODEL_NODE_WALK_H

#include "model/model.h"

#include <type_traits>

namespace bx::detail {

// What meeting a node asks of the walk.
enum class node_walk_step {
    skip,      // do not enter it (entered already, or not of the walk)
    enter,     // push its unit and walk below it
    stop,      // end the walk here (a cycle found, a visit failed)
};

// How a walk ended.
enum class node_walk_end {
    complete,   // every unit reachable through entered units was walked
    stopped,    // a visit returned stop (meet) or true (leave)
    no_memory,  // the stack could not grow (error code no_memory)
};

// Whether the walk takes chain-graph blocks as units.
enum class node_walk_units {
    nodes,          // every node is a unit of its own
    chain_blocks,   // a chain-graph block's members are one unit
};

// A leave visit that does nothing.
struct no_node_leave {
    bool operator()(_bx_node_structure*) const noexcept { return false; }
};

class node_walk {
public:
    explicit node_walk(node_walk_units units) noexcept : units_(units) {}
    ~node_walk() { _bx_free(frames_); }
    node_walk(const node_walk&) = delete;
    node_walk& operator=(const node_walk&) = delete;

    // Makes room for n frames at once (a walk that enters each unit once
    // needs at most one per node); 0 or no_memory.
    [[nodiscard]] bx_error_t reserve(size_t n) noexcept
    {
        return n <= capacity_ || grow(n) ? bx_error_none : bx_error_no_memory;
    }

    // The i-th member of the unit of a node: its chain block's members when
    // the walk takes blocks as units and it belongs to one, else the node
    // alone. NULL past the last member.
    _bx_node_structure* member(_bx_node_structure* node, size_t i) const noexcept
    {
        if (units_ == node_walk_units::chain_blocks && node->chain_block) return node->chain_block->members[i];
        return i == 0 ? node : nullptr;
    }

    // Walks from start (see the file comment): meet(node) -> node_walk_step
    // for the start and every child met; leave(node) -> bool (true stops the
    // walk) when an entered unit is done. The stack is reused across walks.
    template <class Meet, class Leave>
    [[nodiscard]] node_walk_end walk(_bx_node_structure* start, Meet&& meet, Leave&& leave) noexcept
    {
        static_assert(std::is_same_v<std::invoke_result_t<Meet&, _bx_node_structure*>, node_walk_step>,
                      "meet returns a node_walk_step");
        count_ = 0;
        switch (meet(start)) {
        case node_walk_step::skip: return node_walk_end::complete;
        case node_walk_step::stop: return node_walk_end::stopped;
        case node_walk_step::enter: break;
        }
        if (!push(start)) return node_walk_end::no_memory;
        while (count_ > 0) {
            frame& top = frames_[count_ - 1];
            if (_bx_node_structure* child = *top.next_child) {
                ++top.next_child;
                switch (meet(child)) {
                case node_walk_step::skip: break;
                case node_walk_step::stop: return node_walk_end::stopped;
                case node_walk_step::enter:
                    if (!push(child)) return node_walk_end::no_memory;  // top may have moved
                    break;
                }
                continue;
            }
            if (_bx_node_structure* next = member(top.node, ++top.member)) {
                top.next_child = children_of(next);
                continue;
            }
            _bx_node_structure* done = top.node;
            --count_;
            if (leave(done)) return node_walk_end::stopped;
        }
        return node_walk_end::complete;
    }

    template <class Meet>
    [[nodiscard]] node_walk_end walk(_bx_node_structure* start, Meet&& meet) noexcept
    {
        return walk(start, meet, no_node_leave{});
    }

private:
    struct frame {
        _bx_node_structure* node;                 // the node the unit was entered by
        size_t member;                            // the member whose children are being met
        _bx_node_structure* const* next_child;    // the next of that member's children (NULL: none left)
    };

    // A node's children, or an empty list.
    static _bx_node_structure* const* children_of(_bx_node_structure* node) noexcept
    {
        static _bx_node_structure* const none[] = {nullptr};
        _bx_node_structure* const* children = _bx_node_children(node);
        return children ? children : none;
    }

    bool grow(size_t n) noexcept
    {
        auto grown = _bx_reallocate_array(frames_, n);
        if (!grown) return false;
        frames_ = grown;
        capacity_ = n;
        return true;
    }

    bool push(_bx_node_structure* node) noexcept
    {
        if (count_ == capacity_ && !grow(capacity_ ? _bx_size_multiply(2, capacity_) : 16)) return false;
        frames_[count_++] = frame{node, 0, children_of(member(node, 0))};
        return true;
    }

    node_walk_units units_;
    frame* frames_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

}  // namespace bx::detail

#endif  // BX_MODEL_NODE_WALK_H
