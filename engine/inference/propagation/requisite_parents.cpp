// requisite_parents.cpp: the requisite parents of the decisions of an
// influence diagram, the parents whose states can change a decision's
// optimal policy. The graph is reduced in place: decision after decision,
// the links from parents that are d-separated from the decision's utility
// descendants are removed, and a decision is handled first when its utility
// descendants do not depend on the other decisions still open. The parent
// lists that remain are the answer; they are cached for every decision at
// once, and the graph is written back exactly as it was from a save area.
//
// The answer depends on the graph alone, so the domain need not be
// compiled. The cache stays valid until a link changes anywhere in the
// domain (_bx_domain_drop_requisite_parents).
#include "inference/propagation/propagation.h"

BX_HOT_TEXT
void _bx_domain_drop_requisite_parents(_bx_domain_structure* domain) noexcept
{
    if (domain->requisite_parents_marker < 0) return;  // no node holds a list
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        _bx_free(node->requisite_parents);
        node->requisite_parents = nullptr;
    }
    domain->requisite_parents_marker = -1;
}

BX_HOT_TEXT
void _bx_node_free_requisite_parents(_bx_node_structure* node) noexcept
{
    _bx_free(node->requisite_parents);
    node->requisite_parents = nullptr;
}

namespace {

using node_t = _bx_node_structure;

bool is_decision(const node_t* node) noexcept
{
    return node->category == bx_node_category_decision;
}

bool has_links(const node_t* node) noexcept
{
    return _bx_node_has_parents(node) || _bx_node_has_children(node);
}

// Appends a save-area record: the node, the entries of the list, a NULL.
node_t** save_nodes(node_t* node, node_t* const* list, node_t** output) noexcept
{
    *output++ = node;
    for (; list && *list; ++list) *output++ = *list;
    *output++ = nullptr;
    return output;
}

// The reduction of one request: its buffers, the reduction itself and the
// write-back of the graph.
class reduction {
public:
    explicit reduction(_bx_domain_structure* domain) noexcept : domain_(domain), walk_(domain) {}
    ~reduction()
    {
        _bx_free(work_);
        _bx_free(saved_);
    }
    reduction(const reduction&) = delete;
    reduction& operator=(const reduction&) = delete;

    // Allocates everything the reduction needs and saves the lists it may
    // change. 0, or no_memory with nothing changed.
    [[nodiscard]] bx_error_t prepare() noexcept
    {
        const size_t n = _bx_size_add(domain_->node_count, 1);
        if (bx_error_t result = walk_.reserve()) return result;
        // The separation tests walk on the domain's stack; reserved here, so
        // that they cannot fail later.
        if (bx_error_t result = _bx_allocate_node_array(&domain_->walk_stack, &domain_->walk_stack_capacity, n))
            return result;
        const size_t open_length = _bx_size_add(domain_->decision_count, 1);
        work_ = _bx_allocate_array<node_t*>(_bx_size_add(open_length, _bx_size_multiply(3, n)));
        if (!work_) return static_cast<bx_error_t>(_bx_error_code);
        open_ = work_;
        utilities_ = open_ + open_length;
        family_ = utilities_ + n;
        others_ = family_ + n;
        return save_graph();
    }

    // 1 when every decision was handled, 0 when the reduction stopped
    // without that (both are results), bx_mark_flag with no_memory.
    int run() noexcept
    {
        size_t open_count = 0;
        for (node_t* node = domain_->first_node; node; node = node->next)
            if (is_decision(node)) open_[open_count++] = node;
        open_[open_count] = nullptr;
        while (open_count > 0) {
            ptrdiff_t found = -1;
            for (size_t i = 0; found < 0 && i < open_count; ++i) {
                const int handled = can_be_handled(open_[i]);
                if (handled == bx_mark_flag) return bx_mark_flag;
                if (handled) found = ptrdiff_t(i);
            }
            if (found >= 0) {
                if (remove_nonrequisite_parents(open_[found]) == bx_mark_flag) return bx_mark_flag;
                _bx_remove_from_list(open_, size_t(found));
                --open_count;
                continue;
            }
            // No decision can be handled: remove what can be removed from
            // every open decision and look again, unless nothing changed.
            bool removed = false;
            for (size_t i = 0; i < open_count; ++i) {
                const int result = remove_nonrequisite_parents(open_[i]);
                if (result == bx_mark_flag) return bx_mark_flag;
                removed = removed || result > 0;
            }
            if (!removed) return 0;
        }
        return 1;
    }

    // Writes every saved parent and child list back. A decision's first
    // record holds its parents, a second one (when it is also the parent of
    // a decision) its children; every other record holds children.
    void restore_graph() noexcept
    {
        node_t* previous = nullptr;
        for (node_t** entry = saved_; *entry;) {
            node_t* node = *entry++;
            node_t** list =
                is_decision(node) && node != previous ? _bx_node_parents(node) : _bx_node_children(node);
            size_t length = 0;
            while (*entry) list[length++] = *entry++;
            ++entry;
            if (list) list[length] = nullptr;
            previous = node;
        }
    }

private:
    // The save area: for every decision its parent list, for every parent
    // of a decision its child list, in the domain's node order; the only
    // lists the reduction changes.
    bx_error_t save_graph() noexcept
    {
        for (node_t* node = domain_->first_node; node; node = node->next)
            if (is_decision(node) && _bx_node_parents(node)) _bx_mark_nodes(_bx_node_parents(node));
        size_t length = 1;
        for (node_t* node = domain_->first_node; node; node = node->next) {
            if (is_decision(node))
                length = _bx_size_add(length, _bx_node_list_length(_bx_node_parents(node)) + 2);
            if (node->mark) length = _bx_size_add(length, _bx_node_list_length(_bx_node_children(node)) + 2);
        }
        saved_ = _bx_allocate_array<node_t*>(length);
        if (saved_) {
            node_t** end = saved_;
            for (node_t* node = domain_->first_node; node; node = node->next) {
                if (is_decision(node)) end = save_nodes(node, _bx_node_parents(node), end);
                if (node->mark) end = save_nodes(node, _bx_node_children(node), end);
            }
            *end = nullptr;
        }
        _bx_domain_unmark_nodes(domain_);
        if (!saved_) return static_cast<bx_error_t>(_bx_error_code);
        return bx_error_none;
    }

    // The utility nodes reachable from the decision along child links,
    // NULL-terminated in the utilities list; returns the list's end.
    node_t** find_utility_descendants(node_t* decision) noexcept
    {
        node_t** end = walk_.find(decision, bx_node_category_utility, utilities_);
        *end = nullptr;
        walk_.unmark(decision);
        return end;
    }

    // A decision can be handled when it has no utility descendants, or when
    // they are separated from the other open decisions and their parents
    // given the decision's family. 1, 0, or bx_mark_flag with no_memory.
    int can_be_handled(node_t* decision) noexcept
    {
        if (find_utility_descendants(decision) == utilities_) return 1;
        size_t length = 0;
        for (node_t** parent = _bx_node_parents(decision); parent && *parent; ++parent)
            family_[length++] = *parent;
        family_[length++] = decision;
        family_[length] = nullptr;
        length = 0;
        auto add = [&](node_t* node) {
            if (node->mark) return;
            node->mark = 1;
            others_[length++] = node;
        };
        for (node_t** other = open_; *other; ++other) {
            if (*other == decision) continue;
            add(*other);
            for (node_t** parent = _bx_node_parents(*other); parent && *parent; ++parent) add(*parent);
        }
        others_[length] = nullptr;
        _bx_unmark_nodes(others_);
        return _bx_limid_nodes_are_separated(domain_, utilities_, others_, family_);
    }

    // Removes the links from the decision's parents that are not requisite:
    // every parent when the decision has no utility descendants, else each
    // parent that is separated from them given the other parents and the
    // decision. Every parent is tested on the graph before any link goes.
    // 1 when a link was removed, 0 when none, bx_mark_flag with no_memory.
    int remove_nonrequisite_parents(node_t* decision) noexcept
    {
        node_t** parents = _bx_node_parents(decision);
        if (!parents || !parents[0]) return 0;
        node_t** nonrequisite = others_;
        size_t count = 0;
        if (find_utility_descendants(decision) == utilities_) {
            for (node_t** parent = parents; *parent; ++parent) nonrequisite[count++] = *parent;
        } else {
            size_t length = 0;
            for (; parents[length]; ++length) family_[length] = parents[length];
            family_[length] = nullptr;
            for (size_t i = 0; i < length; ++i) {
                node_t* sources[] = {parents[i], nullptr};
                family_[i] = decision;
                const int separated = _bx_limid_nodes_are_separated(domain_, utilities_, sources, family_);
                family_[i] = parents[i];
                if (separated == bx_mark_flag) return bx_mark_flag;
                if (separated) nonrequisite[count++] = parents[i];
            }
        }
        for (size_t i = 0; i < count; ++i) {
            _bx_node_list_remove(_bx_node_parents(decision), nonrequisite[i]);
            _bx_node_list_remove(_bx_node_children(nonrequisite[i]), decision);
        }
        return count > 0;
    }

    _bx_domain_structure* domain_;
    bx::detail::descendant_walk walk_;
    node_t** work_ = nullptr;
    node_t** open_ = nullptr;        // decisions still to be handled
    node_t** utilities_ = nullptr;   // utility descendants of the decision at hand
    node_t** family_ = nullptr;      // its family, or the evidence of one parent's test
    node_t** others_ = nullptr;      // the other open decisions with their parents, or the parents to remove
    node_t** saved_ = nullptr;
};

// Computes the requisite parents of every decision of the domain and caches
// them. 0, or no_memory with the cache empty; the graph is as before either
// way.
bx_error_t compute_requisite_parents(_bx_domain_structure* domain) noexcept
{
    _bx_home_close_link_holes(domain);  // the reduction reads and edits the links
    reduction work(domain);
    if (bx_error_t result = work.prepare()) return result;
    if (work.run() == bx_mark_flag) {
        work.restore_graph();
        return _bx_set_error(bx_error_no_memory);
    }
    // The lists are valid whether the reduction handled every decision or
    // stopped: they are what the reduction could establish.
    bx_error_t result = bx_error_none;
    domain->requisite_parents_marker = 0;
    for (node_t* node = domain->first_node; node && !result; node = node->next)
        if (is_decision(node) && !(node->requisite_parents = _bx_copy_nodes(_bx_node_parents(node))))
            result = bx_error_no_memory;
    if (result) _bx_domain_drop_requisite_parents(domain);
    work.restore_graph();
    return _bx_set_error(result);
}

}  // namespace

BX_API bx_node_t* bx_node_get_requisite_parents(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    BX_REQUIRE(is_decision(node), nullptr);
    BX_REQUIRE(node->home, nullptr);
    BX_REQUIRE(!node->home->class_collection, nullptr);  // nodes of classes have none
    return bx::detail::call<bx_node_t*>(nullptr, [&]() -> bx_node_t* {
        _bx_domain_structure* domain = node->home;
        // A decision without a list while the cache is valid was made after
        // the cache; with links it came by an edit that did not drop the
        // cache (a clone with its links, say), and the cache cannot be
        // trusted.
        if (domain->requisite_parents_marker >= 0 && !node->requisite_parents && has_links(node))
            _bx_domain_drop_requisite_parents(domain);
        if (domain->requisite_parents_marker < 0 && compute_requisite_parents(domain)) return nullptr;
        if (!node->requisite_parents && !(node->requisite_parents = _bx_new_empty_node_list())) return nullptr;
        _bx_error_code = bx_error_none;
        return node->requisite_parents;
    });
}
