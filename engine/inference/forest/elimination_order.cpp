// elimination_order.cpp: triangulation by an elimination order that the
// caller gives: the nodes are numbered in that order and the fill-in links
// of the elimination game are added (eliminating a node completes its
// remaining neighbourhood); junction-forest construction then makes the
// cliques from the numbering. Also the fill-in links themselves and the
// elimination order of a numbered domain.
#include "inference/forest/forest.h"

namespace {

using node_t = _bx_node_structure;

// Builds a zeroed link to node, put in front of next; NULL when the allocation fails, and nothing
// else changes, because the caller sets the list head.
_bx_fill_in_link* new_fill_in_link(node_t* node, _bx_fill_in_link* next) noexcept
{
    auto* link = _bx_allocate_zeroed<_bx_fill_in_link>();
    if (!link) return nullptr;
    link->node = node;
    link->next = next;
    return link;
}

// Connects the not yet numbered neighbours of s pairwise.
bx_error_t complete_neighbourhood(node_t* s) noexcept
{
    auto unnumbered = [](const node_t* n) { return n->elimination_number == 0; };
    // Each neighbour of s sits in one of two lists: its moral neighbours or its fill-ins. So every
    // pair is joined in three passes: moral with later moral, moral with each fill-in, and fill-in
    // with later fill-in. Starting r after q means each pair within a list is visited once. New
    // fill-ins go only onto the partners' lists, not onto s, which is already numbered, so the
    // lists being walked stay fixed.
    for (node_t** q = s->moral_neighbors; *q; ++q) {
        if (!unnumbered(*q)) continue;
        for (node_t** r = q + 1; *r; ++r)
            if (unnumbered(*r) && !_bx_is_connected(*q, *r))
                if (bx_error_t result = _bx_create_fill_in(*q, *r)) return result;
        for (_bx_fill_in_link* r = s->fill_ins; r; r = r->next)
            if (unnumbered(r->node) && !_bx_is_connected(*q, r->node))
                if (bx_error_t result = _bx_create_fill_in(*q, r->node)) return result;
    }
    for (_bx_fill_in_link* q = s->fill_ins; q; q = q->next) {
        if (!unnumbered(q->node)) continue;
        for (_bx_fill_in_link* r = q->next; r; r = r->next)
            if (unnumbered(r->node) && !_bx_is_connected(q->node, r->node))
                if (bx_error_t result = _bx_create_fill_in(q->node, r->node)) return result;
    }
    return bx_error_none;
}

bx_error_t triangulate_with_order(_bx_domain_structure* domain, node_t* const* order) noexcept
{
    if (bx_error_t result = _bx_domain_moralize(domain)) return result;
    bx::detail::log_writer log(domain);
    if (log)
        if (bx_error_t result = log.put("\n\nUser specified triangulation -- Fill-in links and node numbering:\n\n"))
            return result;
    // Nodes without a kind take the top numbers, counting down from node_count. With 5 nodes, one
    // of them kindless, that node gets 5 and the order gets 4 down to 1. These nonzero numbers
    // also keep kindless nodes out of complete_neighbourhood.
    size_t next_none = domain->node_count;
    for (node_t* node = domain->first_node; node; node = node->next)
        if (!_bx_has_kind(node)) node->elimination_number = next_none--;
    size_t next = domain->chance_count + domain->decision_count;
    const node_t* previous = nullptr;
    for (; *order; ++order) {
        node_t* s = *order;
        if (s->home != domain) return bx_error_usage;
        // A node listed twice already has a number. An order longer than the chance and decision
        // count finds next at 0.
        if (s->elimination_number != 0 || next == 0) return bx_error_enumeration;
        s->elimination_number = next;
        // Elimination classes must not rise along the order.
        if (previous && s->elimination_class > previous->elimination_class) return bx_error_enumeration;
        previous = s;
        if (log) {
            const char* name = bx_node_get_name(s);
            if (!name) return static_cast<bx_error_t>(_bx_error_code);
            if (bx_error_t result = log.format("%5s %s\n", _bx_print_size(domain, next), name))
                return result;
        }
        // The neighbourhood is completed only after s is numbered, so s is not among its own
        // unnumbered neighbours.
        if (bx_error_t result = complete_neighbourhood(s)) return result;
        --next;
    }
    // The order left out some chance or decision node.
    if (next != 0) return bx_error_enumeration;
    return _bx_domain_compile_qualitatively(domain);
}

}  // namespace

bx_error_t _bx_create_fill_in(node_t* a, node_t* b) noexcept
{
    // Both links are allocated before either head moves, so no_memory leaves both lists as they
    // were. A later failure to look up a name returns an error but keeps the links.
    _bx_fill_in_link* to_b = new_fill_in_link(b, a->fill_ins);
    if (!to_b) return bx_error_no_memory;
    _bx_fill_in_link* to_a = new_fill_in_link(a, b->fill_ins);
    if (!to_a) {
        _bx_free(to_b);
        return bx_error_no_memory;
    }
    a->fill_ins = to_b;
    b->fill_ins = to_a;
    bx::detail::log_writer log(a->home);
    if (!log) return bx_error_none;
    const char* first = bx_node_get_name(a);
    const char* second = first ? bx_node_get_name(b) : nullptr;
    if (!first || !second) return static_cast<bx_error_t>(_bx_error_code);
    return log.format("    Adding fill-in between %s and %s\n", first, second);
}

int _bx_is_connected(const node_t* a, const node_t* b) noexcept
{
    // Only a's lists are searched; this is enough because every fill-in is added to both ends.
    if (_bx_node_in_list(b, a->moral_neighbors)) return 1;
    for (const _bx_fill_in_link* link = a->fill_ins; link; link = link->next)
        if (link->node == b) return 1;
    return 0;
}

BX_HOT_TEXT
node_t** _bx_domain_get_elimination_order(_bx_domain_structure* domain) noexcept
{
    // Only the first node's number is checked, as the sign that the domain is numbered.
    if (domain->first_node && domain->first_node->elimination_number == 0) {
        _bx_set_error(bx_error_usage);  // the nodes are not numbered
        return nullptr;
    }
    if (domain->elimination_order) {
        _bx_error_code = bx_error_none;
        return domain->elimination_order;
    }
    size_t n = domain->chance_count + domain->decision_count;
    // The zeroed array gives the terminator at index n, and empty slots for the duplicate test.
    node_t** order = _bx_allocate_zeroed<node_t*>(n + 1);
    if (!order) return nullptr;
    for (node_t* node = domain->first_node; node; node = node->next) {
        if (!_bx_has_kind(node)) continue;
        size_t k = node->elimination_number;
        // The highest number is eliminated first: with n = 4, number 4 goes to order[0] and number
        // 1 goes to order[3]. A number that is out of range, or repeated, fails with enumeration.
        if (k == 0 || k > n || order[n - k]) {
            _bx_free(order);
            _bx_set_error(bx_error_enumeration);
            return nullptr;
        }
        order[n - k] = node;
    }
    // Cached until _bx_domain_drop_elimination_order frees it.
    domain->elimination_order = order;
    _bx_error_code = bx_error_none;
    return order;
}

BX_HOT_TEXT
void _bx_domain_drop_elimination_order(_bx_domain_structure* domain) noexcept
{
    _bx_free(domain->elimination_order);
    domain->elimination_order = nullptr;
}

BX_API bx_node_t* bx_domain_get_elimination_order(bx_domain_t domain)
{
    BX_REQUIRE(domain, nullptr);
    return bx::detail::call<bx_node_t*>(nullptr, [&] { return _bx_domain_get_elimination_order(domain); });
}

BX_API bx_status_t bx_domain_triangulate_with_order(bx_domain_t domain, bx_node_t* order)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(domain->chance_count + domain->decision_count != 0, bx_mark_status);  // nothing to triangulate
    BX_REQUIRE(order, bx_mark_status);
    // A domain that already has junction trees must be uncompiled first.
    BX_REQUIRE(!domain->junction_trees, bx_mark_status);                             // already triangulated
    // The run numbers the domain, stamps the log, and on failure uncompiles the domain.
    return bx::detail::call_status(
        [&] { return _bx_domain_run_triangulation(domain, [&] { return triangulate_with_order(domain, order); }); });
}
