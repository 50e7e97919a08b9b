// links.cpp: links between nodes of one home: adding, removing and switching
// parents with the tables and models of the child kept in step, the cycle
// test, the mark operations that graph walks share, and the parent, child,
// ancestor and descendant queries.
#include "model/model.h"
#include "model/node_walk.h"

#include "expressions/expressions.h"
#include "tables/tables.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>

// ---------------------------------------------------------------------------
// Marks

void _bx_mark_nodes(_bx_node_structure* const* list) noexcept
{
    for (; *list; ++list) (*list)->mark = 1;
}

BX_HOT_TEXT
void _bx_unmark_nodes(_bx_node_structure* const* list) noexcept
{
    for (; *list; ++list) (*list)->mark = 0;
}

int _bx_nodes_are_marked(_bx_node_structure* const* list) noexcept
{
    if (list)
        for (; *list; ++list)
            if ((*list)->mark == 0) return 0;
    return 1;
}

int _bx_nodes_are_unmarked(_bx_node_structure* const* list) noexcept
{
    if (list)
        for (; *list; ++list)
            if ((*list)->mark != 0) return 0;
    return 1;
}

BX_HOT_TEXT
void _bx_domain_unmark_nodes(_bx_domain_structure* domain) noexcept
{
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) node->mark = 0;
}

int _bx_nodes_are_distinct(_bx_domain_structure* home, _bx_node_structure* const* list) noexcept
{
    if (!list) return 1;
    int distinct = 1;
    for (_bx_node_structure* const* entry = list; *entry; ++entry) {
        if ((*entry)->home != home || (*entry)->mark != 0) {
            distinct = 0;
            break;
        }
        (*entry)->mark = 1;
    }
    _bx_unmark_nodes(list);
    return distinct;
}

// ---------------------------------------------------------------------------
// Path tests

namespace {

using bx::detail::node_walk;
using bx::detail::node_walk_end;
using bx::detail::node_walk_step;
using bx::detail::node_walk_units;

// Gives every unit that the walk reaches from start the mark value: value 1
// marks (entering nodes whose mark is 0), value 0 clears (entering nodes
// whose mark is not 0). False with no_memory when the stack cannot grow;
// the marks then stand where the walk stopped.
[[nodiscard]] BX_HOT_TEXT_CLANG bool mark_reachable(node_walk& walk, _bx_node_structure* start, int value) noexcept
{
    node_walk_end end = walk.walk(start, [&](_bx_node_structure* node) {
        if ((node->mark != 0) == (value != 0) && node != start) return node_walk_step::skip;
        for (size_t i = 0; _bx_node_structure* member = walk.member(node, i); ++i) member->mark = value;
        return node_walk_step::enter;
    });
    return end == node_walk_end::complete;
}

// Clears the marks that a walk from start has set. Marks are 0 between
// walks, so when the clearing walk cannot get the memory it needs, clearing
// every mark of the home comes to the same.
void clear_walk(node_walk& walk, _bx_node_structure* start) noexcept
{
    if (!mark_reachable(walk, start, 0)) _bx_domain_unmark_nodes(start->home);
}

// The answer of a path test once the marking walks from a are done: whether
// b is marked, the marks cleared again. bx_mark_flag with no_memory (every
// mark cleared) when a marking walk could not complete.
int path_test_answer(node_walk& walk, _bx_node_structure* a, _bx_node_structure* b, bool complete) noexcept
{
    if (!complete) {
        _bx_domain_unmark_nodes(a->home);
        return bx_mark_flag;
    }
    int reached = b->mark != 0;
    clear_walk(walk, a);
    _bx_error_code = bx_error_none;
    return reached;
}

}  // namespace

namespace {

// One side of the two-sided path search: the nodes it has reached, in the
// order reached; those before `next` have had their links followed. The
// first few live in the record itself, so that a search between nodes with
// few relatives allocates nothing.
class search_side {
public:
    // Nodes whose link rank lies outside [low, high] are not entered: while
    // the ranks hold, no path between the two ends passes through them.
    search_side(int own_mark, bool forward, uint64_t low, uint64_t high) noexcept
        : own_(own_mark), forward_(forward), low_(low), high_(high)
    {
    }
    ~search_side()
    {
        if (nodes_ != inline_) _bx_free(nodes_);
    }
    search_side(const search_side&) = delete;
    search_side& operator=(const search_side&) = delete;

    bool pending() const noexcept { return next_ < count_; }
    size_t work() const noexcept { return work_; }
    // The nodes reached, in the order reached.
    _bx_node_structure** begin() noexcept { return nodes_; }
    _bx_node_structure** end() noexcept { return nodes_ + count_; }
    size_t size() const noexcept { return count_; }
    // Of the nodes outside the ranks searched that its links led to, the
    // nearest: the lowest ranked going forward, the highest going backward
    // (NULL when there is none).
    _bx_node_structure* nearest_outside() const noexcept { return nearest_outside_; }

    // Enters the unit of node (its chain block's members, or the node
    // alone): each member not reached yet gets this side's mark. met when a
    // member carries the other side's mark; no_memory when the list cannot
    // grow.
    enum class outcome { reached, met, no_memory };
    BX_HOT_TEXT_CLANG
    outcome enter(_bx_node_structure* node) noexcept
    {
        if (_bx_chain_block_structure* block = node->chain_block) {
            for (_bx_node_structure** member = block->members; *member; ++member)
                if (outcome result = enter_member(*member); result != outcome::reached) return result;
            return outcome::reached;
        }
        return enter_member(node);
    }

    // Follows the links of the next reached node: its children going
    // forward, its parents going backward.
    BX_HOT_TEXT_CLANG
    outcome step() noexcept
    {
        _bx_node_structure* node = nodes_[next_++];
        ++work_;
        _bx_node_structure** links = forward_ ? _bx_node_children(node) : _bx_node_parents(node);
        for (_bx_node_structure** link = links; link && *link; ++link) {
            ++work_;
            if ((*link)->mark == own_) continue;
            if (outcome result = enter(*link); result != outcome::reached) return result;
        }
        return outcome::reached;
    }

    // Gives every node this side reached the mark 0 again.
    void clear() noexcept
    {
        for (size_t i = 0; i < count_; ++i) nodes_[i]->mark = 0;
    }

private:
    BX_HOT_TEXT_CLANG
    outcome enter_member(_bx_node_structure* node) noexcept
    {
        if (node->mark == own_) return outcome::reached;
        if (node->mark != 0) return outcome::met;
        if (node->link_rank < low_ || node->link_rank > high_) {
            if (!nearest_outside_ || (forward_ ? node->link_rank < nearest_outside_->link_rank
                                               : node->link_rank > nearest_outside_->link_rank))
                nearest_outside_ = node;
            return outcome::reached;
        }
        if (count_ == capacity_) {
            size_t grown_capacity = _bx_size_multiply(2, capacity_);
            _bx_node_structure** grown = _bx_allocate_array<_bx_node_structure*>(grown_capacity);
            if (!grown) return outcome::no_memory;
            std::memcpy(grown, nodes_, count_ * sizeof *nodes_);
            if (nodes_ != inline_) _bx_free(nodes_);
            nodes_ = grown;
            capacity_ = grown_capacity;
        }
        node->mark = own_;
        nodes_[count_++] = node;
        return outcome::reached;
    }

    static constexpr size_t inline_capacity = 16;
    int own_;
    bool forward_;
    uint64_t low_, high_;
    _bx_node_structure* nearest_outside_ = nullptr;
    _bx_node_structure* inline_[inline_capacity];
    _bx_node_structure** nodes_ = inline_;
    size_t count_ = 0;
    size_t capacity_ = inline_capacity;
    size_t next_ = 0;
    size_t work_ = 0;
};

}  // namespace

namespace {

// Test hook: the nodes and links the path searches saw, on this thread so
// far.
thread_local unsigned long t_path_search_work = 0;
// Test hook: the link ranks given in spreading crowded ranges and laying
// out whole lists, on this thread so far.
thread_local unsigned long t_link_ranks_given = 0;

using outcome = search_side::outcome;

// Searches from both ends at once: forward from a along child links and
// backward from b along parent links, a chain-graph block entered as a
// whole, each step taken by the side that has done less work so far. A path
// exists when the sides meet (met); none once either side has nothing left
// to follow (reached, that side complete). So the search costs about twice
// what the smaller of a's descendants and b's ancestors costs to see,
// however large the other is; sides made with the ranks of a and b as
// bounds (while the ranks hold) see only the nodes through which a path can
// pass. undecided: the budget of nodes and links ran out. The marks stay
// for the caller to clear.
enum class search_end { met, complete, undecided, no_memory };
BX_HOT_TEXT
search_end search_sides(search_side& forward, search_side& backward, _bx_node_structure* a,
                        _bx_node_structure* b, size_t budget) noexcept
{
    outcome result = forward.enter(a);
    if (result == outcome::reached) result = backward.enter(b);
    bool undecided = false;
    while (result == outcome::reached && forward.pending() && backward.pending() && !undecided) {
        undecided = forward.work() + backward.work() >= budget;
        if (!undecided) result = forward.work() <= backward.work() ? forward.step() : backward.step();
    }
    t_path_search_work += forward.work() + backward.work();
    if (undecided) return search_end::undecided;
    switch (result) {
    case outcome::reached: return search_end::complete;
    case outcome::met: return search_end::met;
    case outcome::no_memory: return search_end::no_memory;
    }
    return search_end::no_memory;
}

// The path test by search_sides, bounded by the ranks of a and b when
// ranked is set: 1, 0, bx_path_undecided, or bx_mark_flag with no_memory.
// *work: the nodes and links it saw.
BX_HOT_TEXT
int search_path(_bx_node_structure* a, _bx_node_structure* b, size_t budget, bool ranked,
                size_t* work) noexcept
{
    const uint64_t low = ranked ? a->link_rank : 0, high = ranked ? b->link_rank : UINT64_MAX;
    search_side forward(1, /*forward=*/true, low, high), backward(2, /*forward=*/false, low, high);
    const search_end end = search_sides(forward, backward, a, b, budget);
    forward.clear();
    backward.clear();
    *work = forward.work() + backward.work();
    switch (end) {
    case search_end::met: _bx_error_code = bx_error_none; return 1;
    case search_end::complete: _bx_error_code = bx_error_none; return 0;
    case search_end::undecided: _bx_error_code = bx_error_none; return bx_path_undecided;
    case search_end::no_memory: break;
    }
    return _bx_fail(bx_error_no_memory, bx_mark_flag);
}

// The rank list: a home's nodes in the order of their link ranks.

// Gives the count nodes from first on along the list the ranks low + step,
// low + 2 step, and so on.
BX_HOT_TEXT_CLANG
void give_ranks(_bx_node_structure* first, size_t count, uint64_t low, uint64_t step) noexcept
{
    for (size_t i = 0; i < count; ++i, first = first->rank_next) first->link_rank = low += step;
}

// Lays the whole rank list out anew, evenly over the middle half of the
// ranks, and sets the step of the nodes put at its ends to half the
// spacing or bx_link_rank_spacing, whichever is less, so that each end
// takes more nodes than the list holds (and 2^22 at least) before it runs
// out: the layout costs a constant per node put at an end.
BX_HOT_TEXT_CLANG
void lay_out_ranks(_bx_domain_structure* home) noexcept
{
    size_t count = 0;
    for (_bx_node_structure* node = home->lowest_ranked; node; node = node->rank_next) ++count;
    const uint64_t quarter = uint64_t{1} << 62;
    const uint64_t spacing = 2 * quarter / (count + 1);
    home->link_rank_step = std::clamp<uint64_t>(spacing / 2, 1, bx_link_rank_spacing);
    give_ranks(home->lowest_ranked, count, quarter, spacing);
    t_link_ranks_given += count;
}

// The most nodes that an aligned range of 2^level ranks may hold to be
// spread over it: 2^(level / 2), a share that halves with every fourfold
// size, so that the ranges inside one just spread have room to take new
// nodes in proportion to those it holds before they need spreading again.
uint64_t range_limit(int level) noexcept
{
    return uint64_t{1} << (level / 2);
}

// Gives ranks to the count nodes just put after lower, the last of them
// last, whose neighbours leave too narrow a gap: the smallest aligned range
// of ranks around lower's whose nodes, with the new ones, are within its
// limit is spread evenly over it (the whole list laid out anew when no
// range is). Its nodes are found from the gap outwards, so the cost is the
// number of them.
void spread_around(_bx_domain_structure* home, _bx_node_structure* lower, _bx_node_structure* last,
                   size_t count) noexcept
{
    const uint64_t rank = lower->link_rank;
    _bx_node_structure* first = lower;
    size_t in_range = count + 1;
    for (int level = 1; level < 64; ++level) {
        const uint64_t span = (uint64_t{1} << level) - 1, base = rank & ~span;
        for (; first->rank_previous && first->rank_previous->link_rank >= base; ++in_range)
            first = first->rank_previous;
        for (; last->rank_next && last->rank_next->link_rank - base <= span; ++in_range)
            last = last->rank_next;
        if (in_range <= range_limit(level)) {
            give_ranks(first, in_range, base, span / (in_range + 1));
            t_link_ranks_given += in_range;
            return;
        }
    }
    lay_out_ranks(home);
}

// The ranks low + step, low + 2 step, ... for count nodes to go between
// lower and higher in the rank list (either NULL at an end): in the gap
// between theirs when it is wide enough, at an end a fixed step apart while
// the ranks last. False when they do not fit.
bool ranks_between(const _bx_domain_structure* home, const _bx_node_structure* lower,
                   const _bx_node_structure* higher, size_t count, uint64_t* low, uint64_t* step) noexcept
{
    const uint64_t end_step = home->link_rank_step;
    if (lower && higher) {
        const uint64_t gap = higher->link_rank - lower->link_rank;
        *low = lower->link_rank;
        *step = gap / (count + 1);
        return gap > count;
    }
    *step = end_step;
    if (lower) {
        *low = lower->link_rank;
        return end_step != 0 && (UINT64_MAX - lower->link_rank) / end_step >= count;
    }
    if (higher && end_step != 0 && higher->link_rank / end_step > count) {
        *low = higher->link_rank - (count + 1) * end_step;
        return true;
    }
    return false;
}

// Moves the nodes, in their order, to just after the anchor in the rank
// list (after set; to the front when the anchor is NULL), or to just before
// it (to the end when it is NULL), with ranks between their new
// neighbours' (ranks_between, else spread_around or the list laid out
// anew).
void move_ranked(_bx_domain_structure* home, _bx_node_structure* const* nodes, size_t count,
                 _bx_node_structure* anchor, bool after) noexcept
{
    for (size_t i = 0; i < count; ++i) {
        _bx_node_structure *lower = nodes[i]->rank_previous, *higher = nodes[i]->rank_next;
        (lower ? lower->rank_next : home->lowest_ranked) = higher;
        (higher ? higher->rank_previous : home->highest_ranked) = lower;
    }
    _bx_node_structure* lower = after ? anchor : anchor ? anchor->rank_previous : home->highest_ranked;
    _bx_node_structure* higher = lower ? lower->rank_next : home->lowest_ranked;
    uint64_t rank = 0, step = 0;
    const bool fits = ranks_between(home, lower, higher, count, &rank, &step);
    _bx_node_structure* previous = lower;
    for (size_t i = 0; i < count; ++i) {
        _bx_node_structure* node = nodes[i];
        node->rank_previous = previous;
        (previous ? previous->rank_next : home->lowest_ranked) = node;
        node->link_rank = rank += step;
        previous = node;
    }
    previous->rank_next = higher;
    (higher ? higher->rank_previous : home->highest_ranked) = previous;
    if (fits) return;
    if (lower && higher)
        spread_around(home, lower, previous, count);
    else
        lay_out_ranks(home);
}

// Gives the home's nodes new link ranks in an order of the links (Kahn's:
// a node once all its parents have theirs), the rank list laid out in that
// order, so that every link runs from a lower rank to a higher one. False,
// the ranks unchanged, when the links form a cycle or the memory is short.
// *work: the nodes and links it saw.
BX_HOT_TEXT
bool rank_links(_bx_domain_structure* home, size_t* work) noexcept
{
    bx::detail::note_home(home);
    size_t node_count = 0;
    for (_bx_node_structure* node = home->first_node; node; node = node->next) ++node_count;
    if (node_count >= static_cast<size_t>(INT_MAX)) return false;
    bx::detail::owned_block<_bx_node_structure*> order(
        _bx_allocate_array<_bx_node_structure*>(node_count + 1));
    bx::detail::owned_block<size_t> waiting(_bx_allocate_array<size_t>(node_count + 1));
    if (!order || !waiting) return false;
    // Each node's index in the node list is kept in its mark (from 1) while
    // its parents are counted down.
    int index = 0;
    size_t link_count = 0, taken = 0;
    for (_bx_node_structure* node = home->first_node; node; node = node->next) {
        node->mark = ++index;
        const size_t parent_count = _bx_node_list_length(_bx_node_parents(node));
        waiting.get()[index - 1] = parent_count;
        link_count += parent_count;
        if (parent_count == 0) order.get()[taken++] = node;
    }
    for (size_t next = 0; next < taken; ++next)
        for (_bx_node_structure** child = _bx_node_children(order.get()[next]); child && *child; ++child)
            if (--waiting.get()[(*child)->mark - 1] == 0) order.get()[taken++] = *child;
    for (_bx_node_structure* node = home->first_node; node; node = node->next) node->mark = 0;
    *work = node_count + link_count;
    t_path_search_work += *work;
    if (taken != node_count) return false;
    _bx_node_structure* previous = nullptr;
    for (size_t i = 0; i < node_count; ++i) {
        _bx_node_structure* node = order.get()[i];
        node->rank_previous = previous;
        if (previous)
            previous->rank_next = node;
        else
            home->lowest_ranked = node;
        previous = node;
    }
    if (previous) previous->rank_next = nullptr;
    home->highest_ranked = previous;
    lay_out_ranks(home);
    home->link_ranks_broken = 0;
    return true;
}

// The cycle test of a link parent -> child that runs against the home's
// ranks (which hold), and the ranks made to hold with it (an incremental
// topological order): the search between the child and the parent is
// bounded by their ranks, and the side that it completes (the child's
// descendants ranked up to the parent, or the parent's ancestors ranked from
// the child) moves, in its order, to just before the nearest node past the
// parent that its links lead to (the end of the rank list when there is
// none), respectively just after the nearest node before the child whose
// links lead into it (the front when there is none): as far from the other
// end of the link as it can go, as the region's other nodes stay between,
// so that the sides of links to come seldom crowd into one place. Every
// other node keeps its place in the list, so every link runs upwards
// again, and the cost is that of the smaller side of the region the link
// affects (and of the ranks it takes), not of the network.
// 1 when the child reaches the parent (the link would close a cycle); 0
// when it does not, the ranks holding for the link; bx_mark_flag with
// no_memory when the search could not grow.
int order_for_link(_bx_node_structure* parent, _bx_node_structure* child) noexcept
{
    _bx_domain_structure* home = child->home;
    _bx_error_code = bx_error_none;
    // A child without children, or a parent without parents, is a side of
    // its own, which moves without a search: no links lead out of it,
    // respectively into it, so it can go anywhere past the parent (before
    // the child). It goes just past the parent (before the child), near
    // the nodes it is linked with, while the ranks there have room, else to
    // the end (front) of the list, where a rank is always at hand.
    if (child != parent) {
        if (!_bx_node_has_children(child)) {
            const bool room = parent->rank_next && parent->rank_next->link_rank - parent->link_rank > 1;
            move_ranked(home, &child, 1, room ? parent : nullptr, /*after=*/room);
            return 0;
        }
        if (!_bx_node_has_parents(parent)) {
            const bool room = child->rank_previous && child->link_rank - child->rank_previous->link_rank > 1;
            move_ranked(home, &parent, 1, room ? child : nullptr, /*after=*/!room);
            return 0;
        }
    }
    const uint64_t low = child->link_rank, high = parent->link_rank;
    search_side forward(1, /*forward=*/true, low, high), backward(2, /*forward=*/false, low, high);
    const search_end end = search_sides(forward, backward, child, parent, SIZE_MAX);
    forward.clear();
    backward.clear();
    if (end == search_end::met) return 1;
    if (end != search_end::complete) return _bx_fail(bx_error_no_memory, bx_mark_flag);
    const bool ancestors = forward.pending();  // the side the search completed
    search_side& side = ancestors ? backward : forward;
    if (side.size() > 1)
        std::sort(side.begin(), side.end(), [](const _bx_node_structure* x, const _bx_node_structure* y) {
            return x->link_rank < y->link_rank;
        });
    move_ranked(home, side.begin(), side.size(), side.nearest_outside(), /*after=*/ancestors);
    return 0;
}

// Whether the cycle test of links into the home may lean on its ranks: they
// hold, and no chain-graph block joins nodes other than by links.
bool ranks_hold(const _bx_domain_structure* home) noexcept
{
    return !home->link_ranks_broken && !home->chain_blocks;
}

}  // namespace

BX_HOT_TEXT
int _bx_path_search(_bx_node_structure* a, _bx_node_structure* b, size_t budget) noexcept
{
    size_t work = 0;
    return search_path(a, b, budget, /*ranked=*/false, &work);
}

BX_HOT_TEXT
int _bx_path_exists(_bx_node_structure* a, _bx_node_structure* b) noexcept
{
    // The ranks say nothing about a path through a chain-graph block, which
    // a search enters at any member.
    _bx_domain_structure* home = a->home;
    const bool ranked = !home->chain_blocks && b->home == home;
    // Each ranking waits for twice the search work of the one before (at
    // least what it costs), so that links that keep breaking the ranks pay
    // for rankings a logarithmic share of their searches.
    if (ranked && home->link_ranks_broken &&
        home->link_search_work >= std::max(home->link_ranking_due, home->node_count)) {
        size_t work = 0;
        rank_links(home, &work);
        home->link_ranking_due = _bx_size_multiply(2, std::max(home->link_ranking_due, work));
        home->link_search_work = 0;
    }
    if (ranked && !home->link_ranks_broken && b->link_rank < a->link_rank) {
        _bx_error_code = bx_error_none;
        return 0;
    }
    size_t work = 0;
    const int found = search_path(a, b, SIZE_MAX, ranked && !home->link_ranks_broken, &work);
    if (home->link_ranks_broken) home->link_search_work = _bx_size_add(home->link_search_work, work);
    return found;
}

BX_HOT_TEXT
void _bx_note_link(_bx_node_structure* parent, _bx_node_structure* child) noexcept
{
    bx::detail::note_home(child->home);
    if (parent->link_rank < child->link_rank) return;
    _bx_domain_structure* home = child->home;
    // A cycle or a failed search leaves the ranks broken, to be given again
    // once a path test needs them.
    if (!ranks_hold(home) || order_for_link(parent, child) != 0) home->link_ranks_broken = 1;
}

BX_HOT_TEXT
void _bx_rank_new_node_anew(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* home = node->home;
    _bx_node_structure* highest = home->highest_ranked;
    node->rank_previous = highest;
    node->rank_next = nullptr;
    (highest ? highest->rank_next : home->lowest_ranked) = node;
    home->highest_ranked = node;
    lay_out_ranks(home);
}

const char* _bx_link_ranks_check(const _bx_domain_structure* home) noexcept
{
    // The list from its lowest node: nodes of the home, the ranks strictly
    // rising (so none comes twice), as many as the home holds.
    size_t listed = 0;
    const _bx_node_structure* previous = nullptr;
    for (const _bx_node_structure* node = home->lowest_ranked; node; node = node->rank_next) {
        if (listed == home->node_count || node->home != home || node->rank_previous != previous)
            return "the list of ranks holds a node twice, or one of another home";
        if (previous && previous->link_rank >= node->link_rank)
            return "the ranks do not rise along their list";
        previous = node;
        ++listed;
    }
    if (previous != home->highest_ranked || listed != home->node_count)
        return "the list of ranks does not hold the home's nodes";
    // Each node of the home is in it: its neighbours in the list point back
    // at it, with ranks below and above its own, so that going down the
    // list from it ends at the lowest node. And the links run upwards.
    const bool links_rise = !home->link_ranks_broken && !home->chain_blocks;
    size_t count = 0;
    for (const _bx_node_structure* node = home->first_node; node; node = node->next) {
        if (++count > home->node_count) return "the home counts its nodes wrong";
        const _bx_node_structure *lower = node->rank_previous, *higher = node->rank_next;
        if (lower ? lower->rank_next != node || lower->link_rank >= node->link_rank
                  : node != home->lowest_ranked)
            return "a node's neighbours in the list of ranks do not point back at it";
        if (higher ? higher->rank_previous != node || higher->link_rank <= node->link_rank
                   : node != home->highest_ranked)
            return "a node's neighbours in the list of ranks do not point back at it";
        if (links_rise)
            for (bx::detail::list_walk walk(node->children); const _bx_node_structure* child = walk.next();)
                if (child->link_rank <= node->link_rank)
                    return "a link runs against the ranks that the home holds";
    }
    return count == home->node_count ? nullptr : "the home counts its nodes wrong";
}

int _bx_indirect_path_exists(_bx_node_structure* a, _bx_node_structure* b) noexcept
{
    node_walk walk(node_walk_units::chain_blocks);
    bool complete = true;
    a->mark = 1;
    for (_bx_node_structure** child = _bx_node_children(a); complete && child && *child; ++child)
        if (*child != b && (*child)->mark == 0) complete = mark_reachable(walk, *child, 1);
    if (_bx_chain_block_structure* block = a->chain_block) {
        for (_bx_node_structure** member = block->members; *member; ++member) (*member)->mark = 1;
        for (_bx_node_structure** member = block->members; complete && *member; ++member) {
            if (*member == a) continue;
            for (_bx_node_structure** child = _bx_node_children(*member); complete && child && *child;
                 ++child)
                if ((*child)->mark == 0) complete = mark_reachable(walk, *child, 1);
        }
    }
    return path_test_answer(walk, a, b, complete);
}

// ---------------------------------------------------------------------------
// Compatibility

namespace {

bool values_are_equal(double x, double y) noexcept
{
    return !std::isnan(x) && !std::isnan(y) && !(x < y) && !(y < x);
}

}  // namespace

int _bx_nodes_are_compatible(const _bx_node_structure* a, const _bx_node_structure* b) noexcept
{
    if (a->category != b->category || a->kind != b->kind) return 0;
    if (a->kind != bx_node_kind_discrete) return 1;
    size_t state_count = a->discrete.number_of_states;
    if (state_count != b->discrete.number_of_states || a->discrete.subtype != b->discrete.subtype)
        return 0;
    switch (static_cast<bx_node_subtype_t>(a->discrete.subtype)) {
    case bx_node_subtype_label:
        for (size_t state = 0; state < state_count; ++state)
            if (std::strcmp(_bx_node_get_state_label(a, state), _bx_node_get_state_label(b, state)) != 0)
                return 0;
        return 1;
    case bx_node_subtype_number:
        for (size_t state = 0; state < state_count; ++state)
            if (!values_are_equal(_bx_node_get_state_value(a, state), _bx_node_get_state_value(b, state)))
                return 0;
        return 1;
    case bx_node_subtype_interval:
        // n states have n + 1 boundaries.
        for (size_t index = 0; index <= state_count; ++index)
            if (!values_are_equal(_bx_node_get_state_value(a, index), _bx_node_get_state_value(b, index)))
                return 0;
        return 1;
    case bx_node_subtype_boolean:
        return 1;
    case bx_node_subtype_error:
        return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Adding a parent

namespace {

// A list that was never made before an edit and was only allocated by it
// is freed again when the edit fails, so that the node looks as it did.
void drop_new_list(_bx_node_list_field* list, bool existed) noexcept
{
    if (!existed) _bx_link_list_give_up(list);
}

// Adds the parent to one table of the child. *added tells whether the table
// took it (a table that already holds the node is left alone).
bx_error_t add_to_table(_bx_table_structure* table, _bx_node_structure* parent, bool* added) noexcept
{
    *added = false;
    if (!table || _bx_node_in_list(parent, table->nodes)) return bx_error_none;
    if (bx_error_t result = _bx_table_add_node(table, parent)) return result;
    *added = true;
    return bx_error_none;
}

// Adds the parent to the child's node, experience and fading tables, or to
// none of them: a failure gives the parent back to the tables that took it.
bx_error_t add_to_tables(_bx_node_structure* child, _bx_node_structure* parent) noexcept
{
    bool in_table, in_experience = false, in_fading = false;
    bx_error_t result = add_to_table(child->table, parent, &in_table);
    if (result) return result;
    if (in_table && _bx_is_continuous(parent)) {
        // The new continuous node of the child's table is a tail: the child
        // is regressed on it.
        _bx_table_structure* table = child->table;
        ptrdiff_t position = _bx_node_index(parent, table->nodes + table->discrete_count);
        if (table->cg_statuses && position >= 0)
            table->cg_statuses[position] = static_cast<signed char>(bx_cg_status_tail);
    }
    if (_bx_is_discrete(parent)) result = add_to_table(child->experience_table, parent, &in_experience);
    if (!result) result = add_to_table(child->fading_table, parent, &in_fading);
    if (!result) return bx_error_none;

    // Removing a discrete node by its state 0 gives back the data it was
    // added with (every state held a copy of them).
    if (in_table) _bx_table_remove_node(child->table, parent, 0);
    if (in_experience) _bx_table_remove_node(child->experience_table, parent, 0);
    return _bx_set_error(result);
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_node_add_parent(_bx_node_structure* child, _bx_node_structure* parent, bool uncompile) noexcept
{
    bool had_parents = child->parents.made(), had_children = parent->children.made();
    if (bx_error_t result = _bx_reserve_parent(child)) {
        drop_new_list(&child->parents, had_parents);
        return _bx_set_error(result);
    }
    bx_error_t result = _bx_reserve_child(parent);
    if (!result) result = add_to_tables(child, parent);
    if (result) {
        drop_new_list(&child->parents, had_parents);
        drop_new_list(&parent->children, had_children);
        return _bx_set_error(result);
    }

    _bx_link_insert(parent, child);
    _bx_note_link(parent, child);

    _bx_domain_structure* home = child->home;
    _bx_domain_drop_requisite_parents(home);
    if (uncompile && child->category != bx_node_category_function) _bx_domain_uncompile(home);
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
bool _bx_link_may_be_added(const _bx_node_structure* child, const _bx_node_structure* parent) noexcept
{
    // The rules, and one link per pair.
    return _bx_link_is_allowed(child, parent) && !_bx_node_in_list(parent, _bx_node_parents(child));
}

namespace {

// The cycle test of a new link parent -> child, as _bx_path_exists(child,
// parent) answers it; while the home's ranks hold, a link against them has
// them reordered to hold with it (order_for_link).
BX_HOT_TEXT
int link_closes_cycle(_bx_node_structure* parent, _bx_node_structure* child) noexcept
{
    _bx_domain_structure* home = child->home;
    if (!ranks_hold(home) || parent->home != home) return _bx_path_exists(child, parent);
    if (parent->link_rank < child->link_rank) {
        _bx_error_code = bx_error_none;
        return 0;
    }
    return order_for_link(parent, child);
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_node_add_acyclic_parent(_bx_node_structure* child, _bx_node_structure* parent,
                                       bool uncompile) noexcept
{
    int cycle = link_closes_cycle(parent, child);  // also refuses a link from a node to itself
    if (cycle < 0) return _bx_set_error(bx_error_no_memory);
    if (cycle) return _bx_set_error(bx_error_cyclic_network);
    return _bx_node_add_parent(child, parent, uncompile);
}

BX_HOT_TEXT
BX_API bx_status_t bx_node_add_parent(bx_node_t child, bx_node_t parent)
{
    BX_REQUIRE(_bx_link_may_be_added(child, parent), bx_mark_status);  // the rules of every new link
    return bx::detail::call_status([&] { return _bx_node_add_acyclic_parent(child, parent, true); });
}

BX_HOT_TEXT
bx_error_t _bx_node_add_parent_unordered(_bx_node_structure* child, _bx_node_structure* parent) noexcept
{
    if (!_bx_link_may_be_added(child, parent)) return _bx_set_error(bx_error_usage);
    // The caller tests for cycles later, so a link against the ranks breaks
    // them (to be given again once needed) instead of reordering them.
    if (parent->link_rank >= child->link_rank) child->home->link_ranks_broken = 1;
    return _bx_node_add_parent(child, parent);
}

// ---------------------------------------------------------------------------
// The cycle test of a whole link set

namespace {

// The node's index in the home's node list, kept in its mark (from 1)
// while the test runs.
size_t unit_of(const _bx_node_structure* node) noexcept
{
    const _bx_node_structure* representative = node->chain_block ? node->chain_block->members[0] : node;
    return static_cast<size_t>(representative->mark) - 1;
}

}  // namespace

// Kahn's topological sort over units (a chain-graph block is one unit, a
// lone node another), the links as edges: the units that no remaining link
// enters are taken in turn, and a cycle keeps some unit from being taken.
int _bx_links_form_cycle(_bx_domain_structure* home, const _bx_link* links, size_t count) noexcept
{
    size_t node_count = 0;
    for (_bx_node_structure* node = home->first_node; node; node = node->next) ++node_count;
    if (node_count >= static_cast<size_t>(INT_MAX)) return _bx_fail(bx_error_no_memory, bx_mark_flag);
    bx::detail::owned_block<size_t> first_edge(_bx_allocate_array<size_t>(_bx_size_add(node_count, 1)));
    bx::detail::owned_block<size_t> incoming(_bx_allocate_array<size_t>(_bx_size_add(node_count, 1)));
    bx::detail::owned_block<size_t> targets(_bx_allocate_array<size_t>(_bx_size_add(count, 1)));
    bx::detail::owned_block<size_t> ready(_bx_allocate_array<size_t>(_bx_size_add(node_count, 1)));
    if (!first_edge || !incoming || !targets || !ready) return _bx_fail(bx_error_no_memory, bx_mark_flag);

    int index = 0;
    for (_bx_node_structure* node = home->first_node; node; node = node->next) node->mark = ++index;
    size_t* first = first_edge.get();
    size_t* in = incoming.get();
    std::memset(first, 0, (node_count + 1) * sizeof *first);
    std::memset(in, 0, node_count * sizeof *in);
    bool self_link = false;
    for (size_t i = 0; i < count; ++i) {
        size_t from = unit_of(links[i].parent), to = unit_of(links[i].child);
        self_link = self_link || from == to;
        ++first[from + 1];
        ++in[to];
    }
    for (size_t unit = 0; unit < node_count; ++unit) first[unit + 1] += first[unit];
    // first[u] counts up while the targets are placed and ends at the next
    // unit's start; the starts are found again by subtracting the counts.
    for (size_t i = 0; i < count; ++i) targets.get()[first[unit_of(links[i].parent)]++] = unit_of(links[i].child);
    _bx_domain_unmark_nodes(home);
    if (self_link) {
        _bx_error_code = bx_error_none;
        return 1;
    }
    for (size_t unit = node_count; unit > 0; --unit) first[unit] = first[unit - 1];
    first[0] = 0;

    size_t* queue = ready.get();
    size_t queued = 0, taken = 0;
    for (size_t unit = 0; unit < node_count; ++unit)
        if (in[unit] == 0) queue[queued++] = unit;
    for (; taken < queued; ++taken) {
        size_t unit = queue[taken];
        for (size_t e = first[unit]; e < first[unit + 1]; ++e)
            if (--in[targets.get()[e]] == 0) queue[queued++] = targets.get()[e];
    }
    _bx_error_code = bx_error_none;
    return taken < node_count;
}

// ---------------------------------------------------------------------------
// Removing a parent

bx_error_t _bx_node_remove_parent(_bx_node_structure* child, _bx_node_structure* parent,
                                  size_t state, bool uncompile) noexcept
{
    _bx_link_remove(parent, child);

    _bx_table_remove_node(child->table, parent, state);
    _bx_table_remove_node(child->experience_table, parent, state);
    _bx_table_remove_node(child->fading_table, parent, state);
    if (child->model) _bx_model_remove_node(child->model, parent);

    if (_bx_chain_block_structure* block = child->chain_block)
        for (_bx_table_structure** potential = block->potentials; potential && *potential; ++potential)
            if (_bx_node_in_list(child, (*potential)->nodes))
                _bx_table_remove_node(*potential, parent, state);

    // A decision node keeps the cache when the parent was not requisite.
    _bx_domain_structure* home = child->home;
    if (home->requisite_parents_marker >= 0 &&
        !(child->category == bx_node_category_decision &&
          !_bx_node_in_list(parent, child->requisite_parents)))
        _bx_domain_drop_requisite_parents(home);

    if (uncompile && child->category != bx_node_category_function) _bx_domain_uncompile(home);
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_node_remove_parent(bx_node_t child, bx_node_t parent)
{
    BX_REQUIRE(child, bx_mark_status);
    BX_REQUIRE(parent && _bx_node_in_list(parent, _bx_node_parents(child)), bx_mark_status);
    return bx::detail::call_status([&] { return _bx_node_remove_parent(child, parent, 0); });
}

BX_API bx_status_t bx_node_remove_discrete_parent(bx_node_t child, bx_node_t parent, size_t state)
{
    BX_REQUIRE(child, bx_mark_status);
    BX_REQUIRE(parent && _bx_node_in_list(parent, _bx_node_parents(child)), bx_mark_status);
    BX_REQUIRE(parent->kind == bx_node_kind_discrete, bx_mark_status);
    BX_REQUIRE(state < parent->discrete.number_of_states, bx_mark_status);
    return bx::detail::call_status([&] { return _bx_node_remove_parent(child, parent, state); });
}

// ---------------------------------------------------------------------------
// Switching a parent

namespace {

// Puts new_node in old_node's place in a table's node list; the data stay.
void replace_table_node(_bx_table_structure* table, _bx_node_structure* old_node,
                        _bx_node_structure* new_node) noexcept
{
    if (!table) return;
    ptrdiff_t position = _bx_node_index(old_node, table->nodes);
    if (position >= 0) table->nodes[position] = new_node;
}

}  // namespace

bx_error_t _bx_node_switch_parent(_bx_node_structure* child, _bx_node_structure* old_parent,
                                  _bx_node_structure* new_parent) noexcept
{
    bool had_children = new_parent->children.made();
    if (bx_error_t result = _bx_reserve_child(new_parent)) {
        drop_new_list(&new_parent->children, had_children);
        return _bx_set_error(result);
    }
    // The model first: it may have to copy shared expressions, which can fail.
    if (child->model)
        if (bx_error_t result = _bx_model_replace_node(child->model, old_parent, new_parent)) {
            drop_new_list(&new_parent->children, had_children);
            return _bx_set_error(result);
        }

    // Both parents have the same kind, so the new one keeps the old one's
    // place among the discrete or the continuous parents.
    _bx_link_switch(child, old_parent, new_parent);
    _bx_note_link(new_parent, child);

    replace_table_node(child->table, old_parent, new_parent);
    replace_table_node(child->experience_table, old_parent, new_parent);
    replace_table_node(child->fading_table, old_parent, new_parent);
    // Only the potentials that hold the child condition on its parents; in
    // the others old_parent, if present, is a parent of other members.
    if (_bx_chain_block_structure* block = child->chain_block)
        for (_bx_table_structure** potential = block->potentials; potential && *potential; ++potential)
            if (_bx_node_in_list(child, (*potential)->nodes))
                replace_table_node(*potential, old_parent, new_parent);

    // The requisite parents of every decision depend on the whole graph.
    _bx_domain_structure* home = child->home;
    _bx_domain_drop_requisite_parents(home);
    if (child->category == bx_node_category_function)
        _bx_domain_drop_function_values(home);
    else
        _bx_domain_uncompile(home);
    return _bx_set_error(bx_error_none);
}

namespace {

bx_error_t switch_parent(_bx_node_structure* child, _bx_node_structure* old_parent,
                         _bx_node_structure* new_parent) noexcept
{
    int cycle = link_closes_cycle(new_parent, child);
    if (cycle < 0) return _bx_set_error(bx_error_no_memory);
    if (cycle) return _bx_set_error(bx_error_cyclic_network);
    return _bx_node_switch_parent(child, old_parent, new_parent);
}

}  // namespace

BX_API bx_status_t bx_node_switch_parent(bx_node_t child, bx_node_t old_parent, bx_node_t new_parent)
{
    BX_REQUIRE(child && new_parent, bx_mark_status);
    BX_REQUIRE(child->home == new_parent->home, bx_mark_status);
    BX_REQUIRE(!_bx_node_in_list(new_parent, _bx_node_parents(child)), bx_mark_status);
    BX_REQUIRE(old_parent && _bx_node_in_list(old_parent, _bx_node_parents(child)), bx_mark_status);
    BX_REQUIRE(_bx_nodes_are_compatible(old_parent, new_parent), bx_mark_status);
    return bx::detail::call_status([&] { return switch_parent(child, old_parent, new_parent); });
}

// ---------------------------------------------------------------------------
// Queries

BX_HOT_TEXT
BX_API bx_node_t* bx_node_get_parents(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    return bx::detail::call<bx_node_t*>(nullptr, [&]() -> bx_node_t* {
        return _bx_node_parents_made(node);
    });
}

BX_API bx_node_t* bx_node_get_children(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    return bx::detail::call<bx_node_t*>(nullptr, [&]() -> bx_node_t* {
        return _bx_node_children_made(node);
    });
}

namespace {

// The node followed by its ancestors (parents of decision nodes are not
// followed) or its descendants (decision children are neither listed nor
// followed), breadth first, in the node's scratch array.
_bx_node_structure** collect_relatives(_bx_node_structure* node, bool ancestors) noexcept
{
    size_t capacity = _bx_size_add(node->home->node_count, 1);
    if (_bx_allocate_node_array(&node->scratch, &node->scratch_capacity, capacity) != bx_error_none)
        return nullptr;
    _bx_node_structure** list = node->scratch;
    size_t count = 0;
    list[count++] = node;
    node->mark = 1;
    for (size_t i = 0; i < count; ++i) {
        _bx_node_structure* current = list[i];
        if (ancestors) {
            if (current->category == bx_node_category_decision) continue;
            for (_bx_node_structure** parent = _bx_node_parents(current); parent && *parent; ++parent)
                if ((*parent)->mark == 0) {
                    (*parent)->mark = 1;
                    list[count++] = *parent;
                }
        } else {
            for (_bx_node_structure** child = _bx_node_children(current); child && *child; ++child)
                if ((*child)->mark == 0 && (*child)->category != bx_node_category_decision) {
                    (*child)->mark = 1;
                    list[count++] = *child;
                }
        }
    }
    list[count] = nullptr;
    _bx_unmark_nodes(list);
    _bx_error_code = bx_error_none;
    return list;
}

}  // namespace

BX_API bx_node_t* bx_node_get_ancestors(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    return bx::detail::call<bx_node_t*>(nullptr, [&] { return collect_relatives(node, /*ancestors=*/true); });
}

BX_API bx_node_t* bx_node_get_descendants(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    return bx::detail::call<bx_node_t*>(nullptr, [&] { return collect_relatives(node, /*ancestors=*/false); });
}

namespace bx::detail {

unsigned long path_search_work() noexcept { return t_path_search_work; }
unsigned long link_ranks_given() noexcept { return t_link_ranks_given; }

}  // namespace bx::detail
