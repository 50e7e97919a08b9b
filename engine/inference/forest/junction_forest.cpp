// junction_forest.cpp: turns a triangulated domain into its junction forest:
// the cliques (from the elimination order when the triangulation made none),
// their order and parents, the separators with their controls, the belief,
// expected-utility and evidence tables of the nodes, the tables of chain-
// graph components, and the clique that receives each node table and chain
// potential. Every step writes its lines to the log file; the tables made
// here get their data at compilation, except the belief, expected-utility
// and evidence tables, which get theirs at once.
//
// Searches through the forest go through the clique walker (clique_walk.h).
#include "inference/forest/forest.h"

#include "inference/forest/clique_walk.h"

#include <algorithm>
#include <vector>

namespace {

using bx::detail::engine_vector;
using bx::detail::ensure;

using node_t = _bx_node_structure;
using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;
using table_t = _bx_table_structure;

thread_local unsigned long t_parent_candidates = 0;

// Failures inside the steps travel as bx::detail::failure (fail, ensure) to
// the one guard in _bx_domain_compile_qualitatively.

const char* name_of(node_t* node)
{
    const char* name = bx_node_get_name(node);
    if (!name) bx::detail::fail(static_cast<bx_error_t>(_bx_error_code));
    return name;
}

bool is_chance_or_decision(const node_t* node) noexcept
{
    return node->category == bx_node_category_chance || node->category == bx_node_category_decision;
}

size_t last_number(const clique_t* clique) noexcept
{
    node_t* const* nodes = clique->probability_table->nodes;
    size_t length = _bx_node_list_length(nodes);
    return length ? nodes[length - 1]->elimination_number : 0;
}

size_t position_size(const table_t* table, const node_t* node) noexcept
{
    size_t product = 1;
    for (node_t* const* n = table->nodes; *n && *n != node; ++n)
        if ((*n)->kind == bx_node_kind_discrete) product = _bx_size_multiply(product, (*n)->discrete.number_of_states);
    return product;
}

bool holds(const clique_t* clique, const node_t* node) noexcept
{
    return _bx_node_in_list(node, clique->probability_table->nodes);
}

// 1 when every node of the sorted list appears in the clique's node list in
// the same order (both in increasing elimination order).
bool in_order_part(node_t* const* part, node_t* const* nodes) noexcept
{
    for (; *part; ++part) {
        while (*nodes && *nodes != *part) ++nodes;
        if (!*nodes) return false;
        ++nodes;
    }
    return true;
}

bool is_increasing(node_t* const* nodes) noexcept
{
    for (; *nodes && nodes[1]; ++nodes)
        if (nodes[0]->elimination_number >= nodes[1]->elimination_number) return false;
    return true;
}

clique_t* best_clique(clique_t* a, clique_t* b) noexcept
{
    if (!a) return b;
    const table_t* ta = a->probability_table;
    const table_t* tb = b->probability_table;
    if (tb->size < ta->size || (tb->size == ta->size && tb->cg_width < ta->cg_width)) return b;
    return a;
}

// Whether the clique holds every node of the list; ordered: the list is in
// increasing elimination order, as the clique's members are.
bool holds_all(const clique_t* clique, node_t* const* nodes, bool ordered) noexcept
{
    node_t* const* members = clique->probability_table->nodes;
    return ordered ? in_order_part(nodes, members) : _bx_subset_of_node_list(nodes, members);
}

// Test hook: the cliques looked at to choose the clique that receives a
// table, on this thread so far.
thread_local unsigned long t_table_cliques_examined = 0;

clique_t* select_clique(clique_t* list, node_t* const* nodes, const clique_t* end) noexcept
{
    bool ordered = is_increasing(nodes);
    clique_t* best = nullptr;
    for (clique_t* c = list; c && c != end; c = c->next) {
        ++t_table_cliques_examined;
        if (holds_all(c, nodes, ordered)) best = best_clique(best, c);
    }
    return best;
}

// best_clique of two cliques taken in the order of the domain's list, which
// runs from the highest index down.
clique_t* best_in_list_order(clique_t* a, clique_t* b) noexcept
{
    if (a && b && a->index < b->index) std::swap(a, b);
    return best_clique(a, b);
}

// Walks the forest from `start` into the neighbours that `follow` accepts,
// calling `visit` on each clique entered (not on `start`) with the link that
// led there.
template <class Follow, class Visit>
void walk(clique_t* start, Follow&& follow, Visit&& visit)
{
    bx::detail::walk_cliques(
        start, nullptr, [&](clique_t*, link_t* link) { return follow(link); },
        [&](clique_t* c, link_t* link) {
            if (link) visit(link, c);
        },
        bx::detail::no_clique_visit{});
}

// The first node of the list with the fewest children, found by reading
// the children lists side by side up to the shortest: a node with few
// links lies in few cliques.
node_t* least_linked(node_t* const* nodes) noexcept
{
    for (size_t k = 0;; ++k)
        for (node_t* const* node = nodes; *node; ++node)
            if (!_bx_node_children(*node) || !_bx_node_children(*node)[k]) return *node;
}

// The clique that select_clique would choose among the domain's cliques for
// discrete nodes of one tree, found among the cliques that hold the least
// linked of them: a connected part of the tree, walked from that node's
// evidence clique.
clique_t* select_clique_of_tree(node_t* const* nodes)
{
    const bool ordered = is_increasing(nodes);
    node_t* anchor = least_linked(nodes);
    clique_t* start = anchor->discrete.evidence_clique;
    clique_t* best = holds_all(start, nodes, ordered) ? start : nullptr;
    size_t seen = 1;
    walk(
        start, [&](link_t* link) { return holds(link->neighbor, anchor); },
        [&](link_t*, clique_t* c) {
            ++seen;
            if (holds_all(c, nodes, ordered)) best = best_in_list_order(best, c);
        });
    bx::detail::count_walk_steps(seen);
    return best;
}

// The clique that select_clique would choose in the list of all cliques for
// a utility node's table (its parents, married by moralization), found among
// the cliques that hold the parent eliminated first: the other parents were
// its neighbours when it was eliminated, so every clique that holds them all
// holds it, and the cliques that hold one node are joined in the forest, so
// a walk from the clique of that parent's own table reaches them all. Ties
// go to the clique earliest in the list, which has the highest index. NULL
// when the walk finds none, which a forest with the junction property does
// not give (the caller then looks through the whole list).
clique_t* utility_clique(node_t* const* parents, bool ordered)
{
    node_t* first = parents[0];
    for (node_t* const* p = parents; *p; ++p)
        if ((*p)->elimination_number < first->elimination_number) first = *p;
    clique_t* start = first->table_clique;
    if (!start || !holds(start, first)) return nullptr;
    clique_t* best = nullptr;
    auto consider = [&](clique_t* c) {
        ++t_table_cliques_examined;
        if (holds_all(c, parents, ordered)) best = best_in_list_order(best, c);
    };
    consider(start);
    walk(
        start, [&](link_t* link) { return holds(link->neighbor, first); },
        [&](link_t*, clique_t* c) { consider(c); });
    return best;
}

clique_t* select_best_clique(clique_t* start, node_t* node)
{
    clique_t* choice = start;
    walk(
        start, [&](link_t* link) { return holds(link->neighbor, node); },
        [&](link_t*, clique_t* c) {
            const table_t* t = c->probability_table;
            const table_t* best = choice->probability_table;
            if (t->size < best->size || (t->size == best->size && position_size(t, node) < position_size(best, node)))
                choice = c;
        });
    return choice;
}

struct table_pair {
    table_t* probability;
    table_t* utility;
};

table_pair select_tables(clique_t* start, node_t* node)
{
    table_pair pair{start->probability_table, start->utility_table};
    walk(
        start,
        [&](link_t* link) { return _bx_node_in_list(node, link->separator_control->small_probability->nodes) != 0; },
        [&](link_t* link, clique_t*) {
            table_t* separator = link->separator_control->small_probability;
            bool better;
            if (pair.probability->role == bx_table_role_clique || separator->size < pair.probability->size) {
                better = true;
            } else if (separator->size == pair.probability->size) {
                better = node->kind == bx_node_kind_continuous
                             ? separator->cg_width < pair.probability->cg_width
                             : position_size(separator, node) < position_size(pair.probability, node);
            } else {
                better = false;
            }
            if (better) pair = {separator, link->separator_control->small_utility};
        });
    return pair;
}

const char* plural(size_t count) { return count == 1 ? "" : "s"; }

void report_size(_bx_domain_structure* domain, size_t size, size_t cg_size)
{
    bx::detail::log_writer log(domain);
    ensure(log.put(_bx_print_size(domain, size)));
    if (cg_size != 0) ensure(log.format(" + %s", _bx_print_size(domain, cg_size)));
}

size_t cg_size_of(const table_t* table) noexcept
{
    return table->cg_width ? _bx_size_multiply(table->cg_width, table->size) : 0;
}

void report_table_size(const table_t* table)
{
    report_size(table->domain, table->size, cg_size_of(table));
}

class forest_builder {
public:
    explicit forest_builder(_bx_domain_structure* domain) : domain_(domain), log_(domain->log_file) {}

    BX_HOT_TEXT_CLANG
    void run()
    {
        if (!domain_->cliques) make_cliques_from_order();
        order_cliques();
        choose_parents();
        list_cliques();
        link_forest();
        make_belief_tables();
        make_chain_parent_tables();
        check_tables();
        assign_tables();
        assign_chain_potentials();
    }

private:
    size_t slot(const node_t* node) const { return node->serial_number - 1; }

    void make_cliques_from_order();
    void order_cliques();
    void choose_parents();
    void list_cliques();
    void link_forest();
    void make_belief_tables();
    void make_chain_parent_tables();
    void check_tables();
    void assign_tables();
    void assign_chain_potentials();

    _bx_domain_structure* domain_;
    bx::detail::log_writer log_;
};

void forest_builder::make_cliques_from_order()
{
    node_t** order = ensure(_bx_domain_get_elimination_order(domain_));
    // Complete the later-eliminated neighbourhood of every node.
    auto later = [](const node_t* s, const node_t* n) { return n->elimination_number < s->elimination_number; };
    for (node_t** s = order; *s; ++s) {
        node_t* node = *s;
        for (node_t** q = node->moral_neighbors; *q; ++q) {
            if (!later(node, *q)) continue;
            for (node_t** r = q + 1; *r; ++r)
                if (later(node, *r) && !_bx_is_connected(*q, *r)) ensure(_bx_create_fill_in(*q, *r));
            for (_bx_fill_in_link* r = node->fill_ins; r; r = r->next)
                if (later(node, r->node) && !_bx_is_connected(*q, r->node)) ensure(_bx_create_fill_in(*q, r->node));
        }
        for (_bx_fill_in_link* q = node->fill_ins; q; q = q->next) {
            if (!later(node, q->node)) continue;
            for (_bx_fill_in_link* r = q->next; r; r = r->next)
                if (later(node, r->node) && !_bx_is_connected(q->node, r->node))
                    ensure(_bx_create_fill_in(q->node, r->node));
        }
    }
    // One clique per node whose candidate is not already part of a clique.
    engine_vector<engine_vector<clique_t*>> containing(domain_->node_count);
    engine_vector<node_t*> candidate;
    for (node_t** s = order; *s; ++s) {
        node_t* node = *s;
        candidate.clear();
        candidate.push_back(node);
        for (node_t** q = node->moral_neighbors; *q; ++q)
            if (later(node, *q)) candidate.push_back(*q);
        for (_bx_fill_in_link* q = node->fill_ins; q; q = q->next)
            if (later(node, q->node)) candidate.push_back(q->node);
        std::sort(candidate.begin(), candidate.end(),
                  [](const node_t* a, const node_t* b) { return a->elimination_number < b->elimination_number; });
        candidate.push_back(nullptr);
        bool all_marked = std::all_of(candidate.begin(), candidate.end() - 1, [](node_t* n) { return n->mark != 0; });
        bool covered = false;
        if (all_marked)
            for (clique_t* c : containing[slot(node)])
                if (in_order_part(candidate.data(), c->probability_table->nodes)) {
                    covered = true;
                    break;
                }
        if (!covered) {
            ensure(_bx_make_clique(domain_, candidate.data()));
            for (auto n = candidate.begin(); *n; ++n) containing[slot(*n)].push_back(domain_->cliques);
        }
        for (auto n = candidate.begin(); *n; ++n) (*n)->mark = 1;
    }
    _bx_domain_unmark_nodes(domain_);
}

void forest_builder::order_cliques()
{
    engine_vector<clique_t*> cliques;
    for (clique_t* c = domain_->cliques; c; c = c->next) cliques.push_back(c);
    const auto later = [](const clique_t* a, const clique_t* b) { return last_number(a) > last_number(b); };
    bx::detail::short_sort<true>(cliques.data(), cliques.data() + cliques.size(), later);
    clique_t* head = nullptr;
    for (size_t i = cliques.size(); i-- > 0;) {
        cliques[i]->next = head;
        head = cliques[i];
    }
    domain_->cliques = head;
}

// Chooses each clique's parent (kept in its user-data slot while the forest
// is linked) and the final clique order, parents before their children.
//
// The parent of K is, among the cliques other than K not yet moved that
// contain the separator candidate in order, the one with the smallest
// table, then with the candidate's node Z earliest in its list, then the
// earliest in the old list. Every such clique holds Z, so the cliques that
// hold each node are kept in that order as well, and the first one there
// that qualifies is the parent: a hub held by every clique (a star's) costs
// a step per clique instead of a pass over all of them.
BX_HOT_TEXT
void forest_builder::choose_parents()
{
    engine_vector<clique_t*> old_list;
    for (clique_t* c = domain_->cliques; c; c = c->next) old_list.push_back(c);
    const size_t count = old_list.size();
    engine_vector<char> moved(count, 0);
    engine_vector<size_t> key(count);  // the elimination number of the last member
    for (size_t i = 0; i < count; ++i) {
        old_list[i]->mark = static_cast<int>(i);  // position in the old list
        key[i] = last_number(old_list[i]);
    }

    // The entries of the cliques that hold the node in slot s are
    // [first[s], first[s + 1]) of holding (in old-list order) and of
    // competing (in parent order).
    struct entry {
        uint32_t clique;    // its position in the old list
        uint32_t position;  // the node's position in its list
    };
    const size_t slots = domain_->node_count;
    engine_vector<size_t> first(slots + 1, 0);
    for (clique_t* c : old_list)
        for (node_t** n = c->probability_table->nodes; *n; ++n) ++first[slot(*n) + 1];
    for (size_t s = 0; s < slots; ++s) first[s + 1] += first[s];
    const size_t entries = first[slots];
    engine_vector<uint32_t> holding(entries);
    engine_vector<entry> competing(entries);
    engine_vector<size_t> cursor(slots, 0);
    std::copy(first.begin(), first.end() - 1, cursor.begin());
    for (size_t i = 0; i < count; ++i) {
        node_t** nodes = old_list[i]->probability_table->nodes;
        for (uint32_t j = 0; nodes[j]; ++j) {
            size_t at = cursor[slot(nodes[j])]++;
            holding[at] = static_cast<uint32_t>(i);
            competing[at] = {static_cast<uint32_t>(i), j};
        }
    }
    const auto before = [&](entry a, entry b) {
        size_t size_a = old_list[a.clique]->probability_table->size;
        size_t size_b = old_list[b.clique]->probability_table->size;
        if (size_a != size_b) return size_a < size_b;
        if (a.position != b.position) return a.position < b.position;
        return a.clique < b.clique;
    };
    for (size_t s = 0; s < slots; ++s)
        bx::detail::short_sort<false>(competing.data() + first[s], competing.data() + first[s + 1], before);

    // Per node, a cursor past the moved cliques at the front of its holding
    // entries.
    std::copy(first.begin(), first.end() - 1, cursor.begin());
    auto first_holding = [&](const node_t* node) -> clique_t* {
        size_t s = slot(node);
        size_t& c = cursor[s];
        while (c < first[s + 1] && moved[holding[c]]) ++c;
        return c < first[s + 1] ? old_list[holding[c]] : nullptr;
    };
    // The competing entries skip those of moved cliques: skip[e] is e while
    // e's clique is not known to have moved, else a later entry to look at,
    // shortened on every search.
    engine_vector<uint32_t> skip(entries);
    for (size_t e = 0; e < entries; ++e) skip[e] = static_cast<uint32_t>(e);
    auto unmoved = [&](size_t e, size_t end) {
        size_t found = e;
        while (found < end && (skip[found] != found || moved[competing[found].clique])) {
            if (skip[found] == found) skip[found] = static_cast<uint32_t>(found + 1);
            found = skip[found];
        }
        while (e != found) {
            size_t next = skip[e];
            skip[e] = static_cast<uint32_t>(found);
            e = next;
        }
        return found;
    };

    node_t** order = ensure(_bx_domain_get_elimination_order(domain_));
    // The cliques in the order they move; the list is relinked only at the
    // end, so that a failure on the way leaves the domain's list whole.
    engine_vector<clique_t*> moves;
    moves.reserve(count);
    engine_vector<node_t*> separator;
    unsigned long examined = 0;
    for (node_t** x = order; *x; ++x) {
        clique_t* k = first_holding(*x);
        if (!k) continue;
        node_t* const* members = k->probability_table->nodes;
        if (members[0] != *x) {
            separator.clear();
            for (node_t* const* n = members; *n != *x; ++n) separator.push_back(*n);
            size_t h = separator.back()->elimination_number;
            separator.push_back(nullptr);
            // Z: the last node of the candidate's leading discrete run.
            node_t* z = separator[0];
            for (size_t i = 0; separator[i] && separator[i]->kind == bx_node_kind_discrete; ++i) z = separator[i];
            clique_t* best = nullptr;
            const size_t end = first[slot(z) + 1];
            for (size_t e = unmoved(first[slot(z)], end); e < end; e = unmoved(e + 1, end)) {
                ++examined;
                clique_t* c = old_list[competing[e].clique];
                if (c == k || key[competing[e].clique] < h) continue;
                if (!in_order_part(separator.data(), c->probability_table->nodes)) continue;
                best = c;
                break;
            }
            if (!best) continue;
            k->user_data = best;
        }
        moved[static_cast<size_t>(k->mark)] = 1;
        moves.push_back(k);
    }
    t_parent_candidates += examined;
    for (size_t i = 0; i < count; ++i) old_list[i]->mark = 0;
    if (BX_NEVER(moves.size() != count)) ensure(bx_error_error);  // every clique has a last-eliminated member
    clique_t* new_head = nullptr;
    for (clique_t* k : moves) {
        k->next = new_head;
        new_head = k;
    }
    domain_->cliques = new_head;
    size_t index = count;
    for (clique_t* c = new_head; c; c = c->next) c->index = index--;
}

void forest_builder::list_cliques()
{
    if (!log_) return;
    ensure(log_.put("\n\nCliques:\n"));
    size_t total = 0, cg_total = 0;
    for (clique_t* c = domain_->cliques; c; c = c->next) {
        const table_t* table = c->probability_table;
        size_t members = table->discrete_count + table->continuous_count;
        ensure(log_.format("\nClique %s, %s member%s, table size = ", _bx_print_size(domain_, c->index), _bx_print_size(domain_, members), plural(members)));
        report_table_size(table);
        ensure(log_.put(":\n"));
        ensure(_bx_write_node_list_to_log(domain_, table->nodes, "    ", 75));
        total = _bx_size_add(total, table->size);
        cg_total = _bx_size_add(cg_total, cg_size_of(table));
    }
    ensure(log_.put("\nTotal clique table size: "));
    report_size(domain_, total, cg_total);
    ensure(log_.put("\n"));
}

BX_HOT_TEXT
void forest_builder::link_forest()
{
    ensure(log_.put("\n\nThe junction forest:\n"));
    engine_vector<node_t*> separator_nodes;
    for (clique_t* k = domain_->cliques; k; k = k->next) {
        auto* parent = static_cast<clique_t*>(k->user_data);
        if (!parent && domain_->utility_count != 0 && domain_->junction_trees) parent = domain_->junction_trees->root;
        if (!parent) {
            ensure(_bx_new_junction_tree(k));
            if (log_) ensure(log_.format("\nCreating junction tree with clique %s as root ...\n", _bx_print_size(domain_, k->index)));
            continue;
        }
        separator_nodes.clear();
        for (node_t** n = k->probability_table->nodes; *n; ++n)
            if ((*n)->junction_tree) separator_nodes.push_back(*n);
        separator_nodes.push_back(nullptr);
        table_t* probability = ensure(_bx_create_table(domain_, separator_nodes.data(), bx_table_kind_probability,
                                                       bx_table_role_separator, 0));
        table_t* utility = nullptr;
        if (k->utility_table)
            utility = ensure(_bx_create_table(domain_, separator_nodes.data(), bx_table_kind_utility,
                                              bx_table_role_separator, 0));
        _bx_jt_structure* tree = parent->junction_tree;
        k->junction_tree = tree;
        for (node_t** n = k->probability_table->nodes; *n; ++n) (*n)->junction_tree = tree;
        _bx_control_structure* down =
            ensure(_bx_create_control(parent->probability_table, parent->utility_table, probability, utility));
        ensure(_bx_add_neighbor(parent, k, down));
        _bx_control_structure* up =
            ensure(_bx_create_control(k->probability_table, k->utility_table, probability, utility));
        ensure(_bx_add_neighbor(k, parent, up));
        if (log_) {
            size_t members = separator_nodes.size() - 1;
            ensure(log_.format("\nCliques %s and %s linked, ", _bx_print_size(domain_, k->index), _bx_print_size(domain_, parent->index)));
            ensure(log_.format("separator has %s member%s and table size = ", _bx_print_size(domain_, members), plural(members)));
            report_table_size(probability);
            if (members) {
                ensure(log_.put(":\n"));
                ensure(_bx_write_node_list_to_log(domain_, probability->nodes, "    ", 75));
            } else {
                ensure(log_.put("\n"));
            }
        }
        k->user_data = nullptr;
    }
    ensure(_bx_domain_finish_jt_creation(domain_));
}

BX_HOT_TEXT
void forest_builder::make_belief_tables()
{
    node_t* single[2] = {nullptr, nullptr};
    for (clique_t* k = domain_->cliques; k; k = k->next) {
        for (node_t** r = k->probability_table->nodes; *r; ++r) {
            node_t* node = *r;
            if (node->belief_control) continue;
            single[0] = node;
            table_pair pair = select_tables(k, node);
            node->belief_table =
                ensure(_bx_create_table(domain_, single, bx_table_kind_probability, bx_table_role_belief, 1));
            if (pair.utility)
                node->expected_utility_table =
                    ensure(_bx_create_table(domain_, single, bx_table_kind_utility, bx_table_role_belief, 1));
            node->belief_control = ensure(
                _bx_create_control(pair.probability, pair.utility, node->belief_table, node->expected_utility_table));
            if (node->kind != bx_node_kind_discrete) continue;
            clique_t* evidence_clique = select_best_clique(k, node);
            node->discrete.evidence_clique = evidence_clique;
            node->discrete.evidence_table =
                ensure(_bx_create_table(domain_, single, bx_table_kind_probability, bx_table_role_evidence, 1));
            node->discrete.evidence_control =
                ensure(_bx_create_control(evidence_clique->probability_table, evidence_clique->utility_table,
                                           node->discrete.evidence_table, nullptr));
            if (node->discrete.number_of_states == 1) node->discrete.propagated_state = 0;
            if (!node->discrete.entered_findings) {
                size_t states = node->discrete.number_of_states;
                auto* findings = ensure(_bx_allocate_array<bx_number_t>(states));
                std::fill(findings, findings + states, bx_number_t(1));
                node->discrete.entered_findings = findings;
            }
        }
    }
}

void forest_builder::make_chain_parent_tables()
{
    if (!domain_->chain_blocks) return;
    // A block's parents (the nodes with a child in it) are gathered from its
    // members and put in node-list order.
    engine_vector<size_t> place(domain_->node_count);
    size_t steps = 0;
    for (node_t* node = domain_->first_node; node; node = node->next) place[slot(node)] = steps++;
    engine_vector<node_t*> parents;
    for (_bx_chain_block_structure* block = domain_->chain_blocks; block; block = block->next) {
        parents.clear();
        for (node_t** member = block->members; *member; ++member)
            for (node_t** parent = _bx_node_parents(*member); parent && *parent; ++parent)
                parents.push_back(*parent);
        steps += parents.size();
        std::sort(parents.begin(), parents.end(),
                  [&](const node_t* a, const node_t* b) { return place[slot(a)] < place[slot(b)]; });
        parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
        parents.push_back(nullptr);
        block->parent_table = ensure(_bx_create_table(domain_, parents.data(), bx_table_kind_probability,
                                                      bx_table_role_temporary, 0));
    }
    bx::detail::count_walk_steps(steps);
}

void forest_builder::check_tables()
{
    bool heading = false;
    for (node_t* node = domain_->first_node; node; node = node->next) {
        if (node->table) continue;
        if (!is_chance_or_decision(node) && node->category != bx_node_category_utility) continue;
        if (log_) {
            if (!heading) ensure(log_.put("\n\nChecking tables for all nodes:\n\n"));
            heading = true;
            ensure(log_.format("    Warning: Node `%s' has no table\n", name_of(node)));
        }
        ensure(bx_node_get_table(node));
    }
}

void forest_builder::assign_tables()
{
    for (clique_t* k = domain_->cliques; k; k = k->next) {
        for (node_t** r = k->probability_table->nodes; *r; ++r) {
            node_t* node = *r;
            if (!node->table || !_bx_subset_of_node_list(node->table->nodes, k->probability_table->nodes)) continue;
            if (node->kind == bx_node_kind_discrete) {
                node->table_clique = best_clique(node->table_clique, k);
            } else {
                clique_t* way = k->way_to_strong_root;
                if (way && _bx_subset_of_node_list(node->table->nodes, way->probability_table->nodes)) continue;
                node->table_clique = k;
            }
        }
    }
    if (domain_->utility_count != 0) {
        // A utility node without parents goes to the best clique of all,
        // found once.
        clique_t* best_of_all = nullptr;
        for (node_t* node = domain_->first_node; node; node = node->next) {
            if (node->category != bx_node_category_utility) continue;
            node_t* const* parents = node->table->nodes;
            clique_t* clique = nullptr;
            if (!parents[0]) {
                if (!best_of_all) best_of_all = select_clique(domain_->cliques, parents, nullptr);
                clique = best_of_all;
            } else if (!(clique = utility_clique(parents, is_increasing(parents)))) {
                clique = select_clique(domain_->cliques, parents, nullptr);
            }
            node->table_clique = clique;
            if (BX_NEVER(!node->table_clique)) ensure(bx_error_error);
            node->junction_tree = node->table_clique->junction_tree;
        }
    }

    ensure(log_.put("\n\nAssignment of potentials to cliques:\n\n"));
    for (node_t* node = domain_->first_node; node; node = node->next) {
        bool utility = node->category == bx_node_category_utility;
        if (!is_chance_or_decision(node) && !utility) continue;
        clique_t* clique = node->table_clique;
        if (BX_NEVER(!clique)) ensure(bx_error_error);  // moralization puts every family in a clique
        node->table_control =
            utility ? ensure(_bx_create_control(clique->probability_table, clique->utility_table, nullptr, node->table))
                    : ensure(_bx_create_control(clique->probability_table, clique->utility_table, node->table, nullptr));
        if (log_) ensure(log_.format("    Node %s assigned to clique %s\n", name_of(node), _bx_print_size(domain_, clique->index)));
    }
}

void write_names_in_parentheses(bx::detail::log_writer& log, node_t* const* nodes)
{
    if (!log) return;
    ensure(log.put("("));
    for (; *nodes; ++nodes) ensure(log.format("%s%s", name_of(*nodes), nodes[1] ? ", " : ")"));
}

void forest_builder::assign_chain_potentials()
{
    // The best clique of each tree, for the blocks without parents.
    engine_vector<clique_t*> best_of_tree;
    for (_bx_chain_block_structure* block = domain_->chain_blocks; block; block = block->next) {
        table_t* parents = block->parent_table;
        clique_t* clique;
        if (parents->nodes[0]) {
            clique = select_clique_of_tree(parents->nodes);
        } else {
            if (best_of_tree.empty()) {
                best_of_tree.assign(domain_->junction_tree_count + 1, nullptr);
                for (clique_t* c = domain_->cliques; c; c = c->next)
                    if (c->junction_tree->index < best_of_tree.size())
                        best_of_tree[c->junction_tree->index] = best_clique(best_of_tree[c->junction_tree->index], c);
            }
            const size_t tree = block->members[0]->junction_tree->index;
            clique = tree < best_of_tree.size() ? best_of_tree[tree] : nullptr;
        }
        if (BX_NEVER(!clique)) ensure(bx_error_error);
        block->block_control = ensure(_bx_create_control(clique->probability_table, clique->utility_table, parents, nullptr));
        if (log_) {
            ensure(log_.put("    Chain graph component "));
            write_names_in_parentheses(log_, block->members);
            ensure(log_.format(":\n\tParents assigned to clique %s\n", _bx_print_size(domain_, clique->index)));
        }
        size_t potential_count = _bx_table_list_length(block->potentials);
        block->potential_controls = ensure(_bx_allocate_zeroed<_bx_control_structure*>(potential_count + 1));
        for (size_t i = 0; i < potential_count; ++i) {
            table_t* potential = block->potentials[i];
            clique_t* home = select_clique_of_tree(potential->nodes);
            if (BX_NEVER(!home)) ensure(bx_error_error);
            block->potential_controls[i] =
                ensure(_bx_create_control(home->probability_table, home->utility_table, potential, nullptr));
            if (log_) {
                ensure(log_.put("    Potential "));
                write_names_in_parentheses(log_, potential->nodes);
                ensure(log_.format(" assigned to clique %s\n", _bx_print_size(domain_, home->index)));
            }
        }
    }
}

}  // namespace

namespace bx::detail {

unsigned long parent_candidates_examined() noexcept { return t_parent_candidates; }

}  // namespace bx::detail

BX_HOT_TEXT
bx_error_t _bx_domain_compile_qualitatively(_bx_domain_structure* domain) noexcept
{
    bx_error_t result = bx::detail::guard([&] {
        forest_builder(domain).run();
        return bx_error_none;
    });
    // Parents borrowed the cliques' user-data slots while the forest was
    // linked; the slots must be empty before the cliques are freed.
    if (result)
        for (clique_t* c = domain->cliques; c; c = c->next) c->user_data = nullptr;
    return _bx_set_error(_bx_domain_end_forest_step(domain, result));
}

namespace bx::detail {

unsigned long table_cliques_examined() noexcept { return t_table_cliques_examined; }

}  // namespace bx::detail
