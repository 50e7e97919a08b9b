// moralize.cpp: the first step of every triangulation: the check that the
// network has no directed cycle (a chain-graph block counting as one unit),
// the elimination classes, the neighbours of every chance and decision node
// in the moral graph, and, in mixed domains, the necessary fill-ins that make
// the discrete boundary of every continuous region complete.
//
// The cycle check goes through the node walker (model/node_walk.h) with
// chain blocks as units; the marking of a continuous region keeps an
// explicit stack on the heap and reaches the same nodes in any order.
#include "inference/forest/forest.h"

#include "model/node_walk.h"

#include <algorithm>
#include <vector>

namespace {

using node_t = _bx_node_structure;
using bx::detail::engine_vector;

// Visit states of the cycle check, kept in the elimination-class field
// (0 = not visited); the classes replace them once the check succeeds.
constexpr int kInProgress = -1;
constexpr int kFinished = -2;


// Depth-first walk along child links from one node, a chain block counting
// as one unit: a unit met again while it is open (kInProgress) closes a
// cycle; a unit is finished when every unit below it is.
bx_error_t assign_elimination_index(node_t* start, bx::detail::node_walk& walk) noexcept
{
    // Opens the node's unit unless it is finished or has no kind.
    auto meet = [&](node_t* node) {
        if (node->elimination_class == kFinished) return bx::detail::node_walk_step::skip;
        if (node->elimination_class == kInProgress) return bx::detail::node_walk_step::stop;
        if (!_bx_has_kind(node)) {
            node->elimination_class = kFinished;
            return bx::detail::node_walk_step::skip;
        }
        for (size_t i = 0; node_t* member = walk.member(node, i); ++i) member->elimination_class = kInProgress;
        return bx::detail::node_walk_step::enter;
    };
    auto leave = [&](node_t* node) {
        for (size_t i = 0; node_t* member = walk.member(node, i); ++i) member->elimination_class = kFinished;
        return false;
    };
    switch (walk.walk(start, meet, leave)) {
    case bx::detail::node_walk_end::complete: return bx_error_none;
    case bx::detail::node_walk_end::stopped: return bx_error_cyclic_network;
    case bx::detail::node_walk_end::no_memory: return bx_error_no_memory;
    }
    return bx_error_none;
}

bx_error_t check_cycles(_bx_domain_structure* domain) noexcept
{
    bx::detail::node_walk walk(bx::detail::node_walk_units::chain_blocks);
    for (node_t* node = domain->first_node; node; node = node->next)
        if (bx_error_t result = assign_elimination_index(node, walk)) return result;
    return bx_error_none;
}

// The nodes of the unit a node belongs to: its chain block, or itself.
struct unit_view {
    node_t* const* members;
    node_t* single;
    size_t size() const noexcept { return members ? _bx_node_list_length(members) : 1; }
    node_t* operator[](size_t i) const noexcept { return members ? members[i] : single; }
};

unit_view unit_of(node_t* node) noexcept
{
    if (node->chain_block) return {node->chain_block->members, nullptr};
    return {nullptr, node};
}

// Collects X's moral neighbours into the scratch list (marking them) and
// writes the "Marrying" lines; returns the number collected.
bx_error_t collect_neighbors(node_t* x, node_t** scratch, size_t* count) noexcept
{
    _bx_domain_structure* domain = x->home;
    size_t n = 0;
    x->mark = 1;
    auto take = [&](node_t* y) {
        if (y->mark || !_bx_has_kind(y)) return false;
        y->mark = 1;
        scratch[n++] = y;
        return true;
    };
    if (_bx_node_parents(x))
        for (node_t** p = _bx_node_parents(x); *p; ++p) take(*p);
    if (_bx_node_children(x))
        for (node_t** c = _bx_node_children(x); *c; ++c) take(*c);
    if (_bx_chain_block_structure* block = x->chain_block) {
        for (_bx_table_structure** potential = block->potentials; potential && *potential; ++potential) {
            if (!_bx_node_in_list(x, (*potential)->nodes)) continue;
            for (node_t** y = (*potential)->nodes; *y; ++y)
                if ((*y)->chain_block == block) take(*y);
        }
    }
    bx_error_t result = bx_error_none;
    if (_bx_node_children(x)) {
        for (node_t** c = _bx_node_children(x); *c && !result; ++c) {
            node_t* child = *c;
            if (child->category != bx_node_category_chance && child->category != bx_node_category_decision &&
                child->category != bx_node_category_utility)
                continue;
            unit_view unit = unit_of(child);
            for (size_t i = 0, units = unit.size(); i < units && !result; ++i) {
                node_t** parents = _bx_node_parents(unit[i]);
                for (node_t** p = parents; p && *p && !result; ++p) {
                    if (!take(*p) || (*p)->serial_number <= x->serial_number || !domain->log_file) continue;
                    const char* a = bx_node_get_name(x);
                    const char* b = a ? bx_node_get_name(*p) : nullptr;
                    if (!a || !b) result = static_cast<bx_error_t>(_bx_error_code);
                    else result = _bx_domain_log(domain, "    Marrying %s and %s\n", a, b);
                }
            }
        }
    }
    scratch[n] = nullptr;
    *count = n;
    if (result) {
        x->mark = 0;
        for (size_t i = 0; i < n; ++i) scratch[i]->mark = 0;
    }
    return result;
}

bx_error_t build_moral_links(_bx_domain_structure* domain) noexcept
{
    size_t vertex_count = domain->chance_count + domain->decision_count;
    if (vertex_count == 0) return bx_error_none;
    node_t** scratch = _bx_allocate_array<node_t*>(vertex_count + 1);
    if (!scratch) return bx_error_no_memory;
    bx_error_t result = bx_error_none;
    for (node_t* x = domain->first_node; x && !result; x = x->next) {
        if (!_bx_has_kind(x)) continue;
        size_t count = 0;
        if ((result = collect_neighbors(x, scratch, &count))) break;
        x->mark = 0;
        for (size_t i = 0; i < count; ++i) scratch[i]->mark = 0;
        node_t** list = _bx_allocate_array<node_t*>(count + 1);
        if (!list) {
            result = bx_error_no_memory;
            break;
        }
        std::copy(scratch, scratch + count + 1, list);
        x->moral_neighbors = list;
    }
    _bx_free(scratch);
    return result;
}

// Marks Z's continuous region 1 and its discrete boundary -1, and collects
// the boundary nodes in the order met.
void dfs_mark(node_t* z, engine_vector<node_t*>& stack, engine_vector<node_t*>& boundary)
{
    z->mark = 1;
    stack.push_back(z);
    while (!stack.empty()) {
        node_t* v = stack.back();
        stack.pop_back();
        for (node_t** w = v->moral_neighbors; *w; ++w) {
            if ((*w)->mark) continue;
            if ((*w)->elimination_class > 1) {
                (*w)->mark = 1;
                stack.push_back(*w);
            } else {
                (*w)->mark = -1;
                boundary.push_back(*w);
            }
        }
    }
}

// The moral-neighbour lists while fill-ins are added to them: the length and
// the room of each list, by serial number, so that two boundary nodes are
// tested against the shorter of their lists and a list that grows once per
// region (a discrete node on the boundary of many) grows geometrically.
class neighbor_lists {
public:
    explicit neighbor_lists(const _bx_domain_structure* domain)
        : length_(domain->node_count + 1, 0), room_(domain->node_count + 1, 0)
    {
        for (const node_t* node = domain->first_node; node; node = node->next)
            if (node->moral_neighbors)
                room_[node->serial_number] = length_[node->serial_number] = _bx_node_list_length(node->moral_neighbors);
    }

    size_t length(const node_t* node) const noexcept { return length_[node->serial_number]; }

    // Whether p and q were neighbours when their lists had the given
    // lengths (the graph was symmetric then: a region's fill-ins are
    // appended to both ends before the next region starts); adds the
    // entries looked at to *steps.
    static bool adjacent(const node_t* p, size_t p_length, const node_t* q, size_t q_length, size_t* steps) noexcept
    {
        if (q_length < p_length) {
            std::swap(p, q);
            std::swap(p_length, q_length);
        }
        *steps += p_length;
        return std::find(p->moral_neighbors, p->moral_neighbors + p_length, q) != p->moral_neighbors + p_length;
    }

    // Appends the nodes to p's list.
    void append(node_t* p, node_t* const* nodes, size_t count)
    {
        size_t& length = length_[p->serial_number];
        size_t& room = room_[p->serial_number];
        if (length + count > room) {
            const size_t grown_room = std::max(length + count, _bx_size_multiply(2, room));
            node_t** grown = _bx_reallocate_array(p->moral_neighbors, _bx_size_add(grown_room, 1));
            if (!grown) bx::detail::fail(bx_error_no_memory);
            p->moral_neighbors = grown;
            room = grown_room;
        }
        std::copy(nodes, nodes + count, p->moral_neighbors + length);
        length += count;
        p->moral_neighbors[length] = nullptr;
    }

private:
    engine_vector<size_t> length_, room_;
};

bx_error_t add_necessary_fill_ins(_bx_domain_structure* domain)
{
    bx::detail::log_writer log(domain);
    if (log)
        if (bx_error_t result = log.put("\n\nNecessary fill-ins:\n\n")) return result;
    // The place of every node in the node list, by serial number: each
    // boundary is completed in node-list order.
    engine_vector<size_t> place(domain->node_count + 1, 0);
    size_t places = 0;
    for (const node_t* node = domain->first_node; node; node = node->next) place[node->serial_number] = places++;
    neighbor_lists lists(domain);
    engine_vector<node_t*> stack, boundary, gathered;
    engine_vector<size_t> lengths;  // of the boundary nodes' lists when the region was found
    size_t steps = 0;
    bx_error_t result = bx::detail::guard([&] {
        for (node_t* z = domain->first_node; z; z = z->next) {
            if (z->mark || !z->moral_neighbors || z->elimination_class <= 1) continue;
            boundary.clear();
            dfs_mark(z, stack, boundary);
            steps += boundary.size();
            std::sort(boundary.begin(), boundary.end(),
                      [&](const node_t* a, const node_t* b) { return place[a->serial_number] < place[b->serial_number]; });
            // A discrete node can be on the boundary of several regions.
            lengths.clear();
            for (node_t* n : boundary) {
                n->mark = 0;
                lengths.push_back(lists.length(n));
            }
            for (size_t i = 0; i < boundary.size(); ++i) {
                node_t* p = boundary[i];
                gathered.clear();
                for (size_t j = 0; j < boundary.size(); ++j) {
                    node_t* q = boundary[j];
                    if (q == p || neighbor_lists::adjacent(p, lengths[i], q, lengths[j], &steps)) continue;
                    gathered.push_back(q);
                    if (log && p->serial_number < q->serial_number) {
                        const char* a = bx_node_get_name(p);
                        const char* b = a ? bx_node_get_name(q) : nullptr;
                        if (!a || !b) return static_cast<bx_error_t>(_bx_error_code);
                        if (bx_error_t e = log.format("    Creating necessary fill-in between %s and %s\n", a, b))
                            return e;
                    }
                }
                if (!gathered.empty()) lists.append(p, gathered.data(), gathered.size());
            }
        }
        return bx_error_none;
    });
    bx::detail::count_walk_steps(steps);
    _bx_domain_unmark_nodes(domain);
    return result;
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_domain_moralize(_bx_domain_structure* domain) noexcept
{
    bx::detail::log_writer log(domain);
    bx_error_t result = bx::detail::guard([&] { return check_cycles(domain); });
    if (result == bx_error_cyclic_network) {
        // The cycle is the failure reported; a failed write of its line is not.
        (void)log.put("\n\nCycle (or invalid decision order) detected in network.  Compilation aborted.\n");
        return _bx_set_error(bx_error_cyclic_network);
    }
    if (result) return _bx_set_error(result);
    for (node_t* node = domain->first_node; node; node = node->next)
        node->elimination_class = node->kind == bx_node_kind_discrete ? 1 : node->kind == bx_node_kind_continuous ? 2 : 3;
    _bx_error_code = bx_error_none;

    if (log)
        if ((result = log.put("\n\nMoral links:\n\n"))) return result;
    if ((result = build_moral_links(domain))) return _bx_set_error(result);

    if (domain->discrete_count != 0 && domain->continuous_count != 0) {
        result = bx::detail::guard([&] { return add_necessary_fill_ins(domain); });
        if (result) return _bx_set_error(result);
    }
    return _bx_set_error(bx_error_none);
}

BX_API bx_node_t* bx_node_get_moral_neighbors(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    BX_REQUIRE(_bx_has_kind(node), nullptr);   // only chance and decision nodes have them
    BX_REQUIRE(node->home->junction_trees, nullptr);      // the domain must be triangulated
    _bx_error_code = bx_error_none;
    return node->moral_neighbors;
}
