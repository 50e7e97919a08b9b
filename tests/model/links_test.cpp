// tests/model/links_test.cpp: adding, removing and switching parents with the
// child's tables in step, the category, kind and cycle rules, rollback of
// failed edits, path tests with chain blocks as units, the mark helpers, and
// the parent, child, ancestor and descendant queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "learning/structure.h"
#include "model/model.h"
#include "tables/tables.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;

using bx::test::domain_ptr;

// Each test holds its domains through domain_ptr from the test support header; the pointer is
// built directly from whatever bx_new_domain returns.
domain_ptr new_domain()
{
    return domain_ptr(bx_new_domain());
}

// Copies a null-terminated node list up to its first null entry. A null list gives an empty
// vector, so this alone cannot tell a missing list from an empty one, which is why node_state
// records nullness separately.
std::vector<bx_node_t> to_vector(bx_node_t const* list)
{
    std::vector<bx_node_t> nodes;
    for (; list && *list; ++list) nodes.push_back(*list);
    return nodes;
}

// Takes the vector by value and appends the nullptr sentinel the library's lists end with, so
// data() can be passed where a null-terminated list is expected. For example {a, b} becomes {a, b,
// nullptr} with size 3, and {} becomes a one-entry list holding only the sentinel.
std::vector<bx_node_t> null_terminated(std::vector<bx_node_t> nodes)
{
    nodes.push_back(nullptr);
    return nodes;
}

// A node of any category; discrete nodes get the given number of states
// (set before any table holds them).
bx_node_t make_node(bx_domain_t domain, int category, int kind, size_t states = 2)
{
    // Only chance and decision nodes keep the requested kind; every other category is made with
    // bx_node_kind_none, so case tables can pass a kind for utility, function or instance nodes
    // without it taking effect.
    bool has_kind = category == bx_node_category_chance || category == bx_node_category_decision;
    bx_node_t node = _bx_domain_new_node(domain, category, has_kind ? kind : bx_node_kind_none,
                                         bx_node_subtype_label);
    // The state count is written only when creation succeeded and the node is discrete; a null
    // node is returned as is, and callers assert on it where it matters.
    if (node && node->kind == bx_node_kind_discrete) node->discrete.number_of_states = states;
    return node;
}

bx_node_t chance(bx_domain_t domain, size_t states = 2)
{
    return make_node(domain, bx_node_category_chance, bx_node_kind_discrete, states);
}

bx_node_t continuous(bx_domain_t domain)
{
    return make_node(domain, bx_node_category_chance, bx_node_kind_continuous);
}

// A linked table over the nodes with allocated data, owned by owner; data
// given are copied in.
_bx_table_structure* make_table(bx_node_t owner, std::vector<bx_node_t> nodes, bx_table_kind_t kind,
                                std::vector<bx_number_t> data = {})
{
    // The list lives in this local vector while _bx_create_table reads it through its data()
    // pointer.
    auto list = null_terminated(std::move(nodes));
    _bx_table_structure* table = _bx_create_table(owner->home, list.data(), kind, bx_table_role_node, 1);
    // The owner is set after creation, since _bx_create_table is given only the owner's home
    // domain, the node list, the kind, the role and a count.
    table->owner = owner;
    // Only data.size() entries are written, from index 0; with no data given, the table's numbers
    // stay as _bx_create_table made them.
    std::copy(data.begin(), data.end(), table->data);
    return table;
}

// Pretends the domain is compiled: a junction tree that uncompilation frees.
void fake_compile(bx_domain_t domain)
{
    // The tree comes from the library's zeroing allocator with only the domain, an index of 1 and
    // a count of 1 filled in. The link-edit tests can then see uncompilation by junction_trees
    // going back to null and compiled to 0.
    auto* tree = _bx_allocate_zeroed<_bx_jt_structure>();
    tree->domain = domain;
    tree->index = 1;
    domain->junction_trees = tree;
    domain->junction_tree_count = 1;
    domain->compiled = 1;
}

// Everything a link edit may change, for "nothing changed" comparisons.
struct table_state {
    bool present = false;
    std::vector<bx_node_t> nodes;
    size_t size = 0;
    size_t cg_width = 0;
    std::vector<bx_number_t> data;
    std::vector<double> cg;
    std::vector<int> statuses;
    bool operator==(const table_state&) const = default;
};

// A null table yields the default state with present false. Each array is copied only when its
// pointer is set: data takes size entries, cg_data takes size times cg_width entries, and
// cg_statuses takes one entry per continuous node.
table_state describe(const _bx_table_structure* table)
{
    table_state state;
    if (!table) return state;
    state.present = true;
    state.nodes = to_vector(table->nodes);
    state.size = table->size;
    state.cg_width = table->cg_width;
    if (table->data) state.data.assign(table->data, table->data + table->size);
    if (table->cg_data) state.cg.assign(table->cg_data, table->cg_data + table->size * table->cg_width);
    if (table->cg_statuses)
        state.statuses.assign(table->cg_statuses, table->cg_statuses + table->continuous_count);
    return state;
}

// Snapshot of one node. parents_null and children_null record whether the stored lists exist,
// since to_vector turns a null list and an empty one alike into an empty vector, and the creation
// of a list must count as a change.
struct node_state {
    bx_node_t node;
    bool parents_null, children_null;
    std::vector<bx_node_t> parents, children;
    int mark;
    table_state table, experience, fading;
    bool operator==(const node_state&) const = default;
};

// Walks the node chain from first_node through next, so two snapshots compare equal only if the
// same nodes appear in the same order. Lists are read through _bx_node_parents and
// _bx_node_children, which the on-demand test shows return the stored list without making one, so
// taking a snapshot creates nothing.
std::vector<node_state> describe(bx_domain_t domain)
{
    std::vector<node_state> states;
    for (bx_node_t node = domain->first_node; node; node = node->next)
        states.push_back({node, _bx_node_parents(node) == nullptr, _bx_node_children(node) == nullptr,
                          to_vector(_bx_node_parents(node)), to_vector(_bx_node_children(node)), node->mark,
                          describe(node->table), describe(node->experience_table),
                          describe(node->fading_table)});
    return states;
}

// Checks that every node's mark is back to 0. The path, walk and mark tests call it after each
// operation, failures included, to see that marks set during a walk were cleared.
bool all_unmarked(bx_domain_t domain)
{
    for (bx_node_t node = domain->first_node; node; node = node->next)
        if (node->mark != 0) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Adding a parent

TEST(AddParent, FollowsTheCategoryAndKindRules)
{
    // Short aliases keep the case table readable: upper-case letters name categories, lower-case
    // ones kinds, with x for nodes that have no kind.
    constexpr int F = bx_node_category_function, I = bx_node_category_instance,
                  C = bx_node_category_chance, D = bx_node_category_decision,
                  U = bx_node_category_utility;
    constexpr int d = bx_node_kind_discrete, c = bx_node_kind_continuous, x = bx_node_kind_none;
    // Each case gives the child first and the parent second, matching the row's "child <- parent"
    // label, and the status bx_node_add_parent must return, where 0 means the link is made.
    struct Case {
        const char* name;
        int child_category, child_kind, parent_category, parent_kind;
        bx_status_t expected;
    } const cases[] = {
        {"discrete <- discrete", C, d, C, d, 0},
        {"discrete <- continuous", C, d, C, c, bx_error_usage},
        {"continuous <- discrete", C, c, C, d, 0},
        {"continuous <- continuous", C, c, C, c, 0},
        {"chance <- decision", C, d, D, d, 0},
        {"chance <- utility", C, d, U, x, bx_error_usage},
        {"chance <- function", C, d, F, x, bx_error_usage},
        {"chance <- instance", C, d, I, x, bx_error_usage},
        {"decision <- chance", D, d, C, d, 0},
        {"utility <- decision", U, x, D, d, 0},
        {"utility <- utility", U, x, U, x, bx_error_usage},
        {"function <- chance", F, x, C, d, 0},
        {"function <- continuous", F, x, C, c, 0},
        {"function <- decision", F, x, D, d, 0},
        {"function <- utility", F, x, U, x, 0},
        {"function <- function", F, x, F, x, 0},
        {"function <- instance", F, x, I, x, bx_error_usage},
        {"instance <- chance", I, x, C, d, bx_error_usage},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh domain per case keeps links made by earlier cases from affecting later ones; the
        // parent is made before the child.
        auto domain = new_domain();
        bx_node_t parent = make_node(domain.get(), k.parent_category, k.parent_kind);
        bx_node_t child = make_node(domain.get(), k.child_category, k.child_kind);
        ASSERT_TRUE(parent && child);
        // stale_error_code runs before each call whose error code is then checked, and the check
        // expects the code to equal the returned status, 0 included.
        stale_error_code();
        EXPECT_EQ(k.expected, bx_node_add_parent(child, parent));
        EXPECT_EQ(k.expected, static_cast<bx_status_t>(bx_error_code()));
        std::vector<bx_node_t> expected_parents, expected_children;
        // A refused link must leave both lists empty. A made link must show the parent as the
        // child's only parent and the child as the parent's only child.
        if (k.expected == 0) {
            expected_parents = {parent};
            expected_children = {child};
        }
        EXPECT_EQ(expected_parents, to_vector(_bx_node_parents(child)));
        EXPECT_EQ(expected_children, to_vector(_bx_node_children(parent)));
    }
}

// Every adder of links refuses, with nothing changed, what
// bx_node_add_parent refuses: the NET reader's adder, which leaves the cycle
// test to its caller, and learning's, which links discrete chance nodes only.
TEST(AddParent, RefusesBadLinksAndCyclesWithNothingChanged)
{
    // The second domain only supplies stranger, a node whose home differs from that of all the
    // others.
    auto domain = new_domain(), other = new_domain();
    bx_node_t a = chance(domain.get()), b = chance(domain.get()), c = chance(domain.get());
    bx_node_t clone = chance(domain.get()), input = chance(domain.get()), x = continuous(domain.get());
    bx_node_t d = make_node(domain.get(), bx_node_category_decision, bx_node_kind_discrete);
    bx_node_t u = make_node(domain.get(), bx_node_category_utility, bx_node_kind_none);
    bx_node_t stranger = chance(other.get());
    // These links form the path a -> b -> c. Adding a as a parent of b again is then a duplicate,
    // and giving a the parent b or c closes a cycle.
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_node_add_parent(c, b));
    // Pose as an output clone and a class input.
    clone->master = a;
    // The domain's inputs become a one-entry array ending in the sentinel, with input_count 1, so
    // input counts as a class input.
    auto inputs = null_terminated({input});
    domain->inputs = _bx_allocate_array<bx_node_t>(inputs.size());
    std::copy(inputs.begin(), inputs.end(), domain->inputs);
    domain->input_count = 1;

    constexpr bx_status_t usage = bx_error_usage, cycle = bx_error_cyclic_network;
    // The loop skips both markers. not_asked applies because the unordered adder leaves the cycle
    // test to its caller. added applies because a link actually made would change the domain and
    // break the single snapshot every case is compared against.
    constexpr bx_status_t added = 0, not_asked = -1;  // not_asked: the cycle test is the caller's
    struct Case {
        const char* name;
        bx_node_t child, parent;
        bx_status_t by_call, unordered, learned;
    } const cases[] = {
        {"NULL child", nullptr, a, usage, usage, usage},
        {"NULL parent", a, nullptr, usage, usage, usage},
        {"other home", a, stranger, usage, usage, usage},
        {"duplicate link", b, a, usage, usage, usage},
        {"output clone", clone, c, usage, usage, usage},
        {"class input", input, c, usage, usage, usage},
        {"continuous parent of a discrete child", a, x, usage, usage, usage},
        {"utility parent", a, u, usage, usage, usage},
        {"self link", a, a, cycle, not_asked, cycle},
        {"reverse link", a, b, cycle, not_asked, cycle},
        {"closes a longer cycle", a, c, cycle, not_asked, cycle},
        // Learning's own rule; the links that the others add are tested above.
        {"continuous child", x, a, added, added, usage},
        {"decision child", d, a, added, added, usage},
        {"decision parent", a, d, added, added, usage},
        {"utility child", u, a, added, added, usage},
    };
    // One snapshot is taken before any case runs; every adder that is actually called must refuse,
    // so the domain must still match it after each call.
    const auto before = describe(domain.get());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each adder is paired with the status this case expects from it; the lambdas capture
        // nothing, so they convert to plain function pointers of one shared type.
        const std::pair<bx_status_t, bx_status_t (*)(bx_node_t, bx_node_t)> adders[] = {
            {k.by_call, [](bx_node_t child, bx_node_t parent) { return bx_node_add_parent(child, parent); }},
            {k.unordered,
             [](bx_node_t child, bx_node_t parent) {
                 return static_cast<bx_status_t>(_bx_node_add_parent_unordered(child, parent));
             }},
            {k.learned, [](bx_node_t child, bx_node_t parent) {
                 return static_cast<bx_status_t>(_bx_add_learned_link(child, parent));
             }}};
        // For the rows under "Learning's own rule", only the learning adder runs, and it must
        // refuse with bx_error_usage.
        for (auto [expected, add] : adders) {
            if (expected == not_asked || expected == added) continue;
            stale_error_code();
            EXPECT_EQ(expected, add(k.child, k.parent));
            EXPECT_EQ(expected, static_cast<bx_status_t>(bx_error_code()));
            EXPECT_EQ(before, describe(domain.get()));
        }
    }
    // Clearing master again leaves clone an ordinary chance node before the domain is released.
    clone->master = nullptr;
}

// Parents are added in the order c1, d1, c2, d2, yet the expected list is d2, d1, c1, c2. Discrete
// parents come first, with the later d2 ahead of d1, and continuous parents follow in the order
// they were added.
TEST(AddParent, ParentListsHoldDiscreteNodesFirst)
{
    auto domain = new_domain();
    bx_node_t child = continuous(domain.get());
    bx_node_t c1 = continuous(domain.get()), d1 = chance(domain.get());
    bx_node_t c2 = continuous(domain.get()), d2 = chance(domain.get());
    for (bx_node_t parent : {c1, d1, c2, d2}) ASSERT_EQ(0, bx_node_add_parent(child, parent));
    EXPECT_EQ((std::vector<bx_node_t>{d2, d1, c1, c2}), to_vector(bx_node_get_parents(child)));
    // The parent's child list holds just the child, whatever position the parent took in the
    // child's list.
    EXPECT_EQ(std::vector<bx_node_t>{child}, to_vector(bx_node_get_children(d1)));
}

TEST(AddParent, ChildTablesTakeTheParent)
{
    auto domain = new_domain();
    // P (3 states) -> C (2 states); P(C) = {0.3, 0.7} before the link.
    bx_node_t p = chance(domain.get(), 3), c = chance(domain.get(), 2);
    // Before the link, C's table is over C alone, and both learning tables are over no nodes with
    // one entry each.
    c->table = make_table(c, {c}, bx_table_kind_probability, {0.3, 0.7});
    c->experience_table = make_table(c, {}, bx_table_kind_experience, {5});
    c->fading_table = make_table(c, {}, bx_table_kind_fading, {0.5});
    // After adding the 3-state P, the table is over (P, C) with 3 x 2 = 6 entries, and C's old
    // distribution is repeated once per state of P: 0.3, 0.7 three times. The experience count 5
    // and the fading factor 0.5 are likewise copied to each of P's three states.
    ASSERT_EQ(0, bx_node_add_parent(c, p));
    EXPECT_EQ((std::vector<bx_node_t>{p, c}), to_vector(c->table->nodes));
    std::vector<bx_number_t> expected{0.3, 0.7, 0.3, 0.7, 0.3, 0.7};
    EXPECT_EQ(expected, describe(c->table).data);
    EXPECT_EQ((std::vector<bx_number_t>{5, 5, 5}), describe(c->experience_table).data);
    EXPECT_EQ((std::vector<bx_number_t>{0.5, 0.5, 0.5}), describe(c->fading_table).data);

    // A continuous parent Z of a continuous Y: Z is a tail of Y's CG part;
    // the experience table (over discrete parents) does not take it.
    bx_node_t y = continuous(domain.get()), z = continuous(domain.get());
    // Y's table is over Y alone; only its CG part matters here, with Y as head and its two numbers
    // in the first places.
    y->table = make_table(y, {y}, bx_table_kind_probability);
    y->table->cg_statuses[0] = bx_cg_status_head;
    y->table->cg_data[0] = 4.0;  // mean
    y->table->cg_data[1] = 2.0;  // variance
    y->experience_table = make_table(y, {}, bx_table_kind_experience, {7});
    // After Z joins, Z follows Y in the node list with tail status. The old mean and variance stay
    // in front, and the three new CG entries start at zero. Because Z is continuous, the
    // experience table stays over no nodes.
    ASSERT_EQ(0, bx_node_add_parent(y, z));
    table_state table = describe(y->table);
    EXPECT_EQ((std::vector<bx_node_t>{y, z}), table.nodes);
    EXPECT_EQ((std::vector<int>{bx_cg_status_head, bx_cg_status_tail}), table.statuses);
    EXPECT_EQ((std::vector<double>{4.0, 2.0, 0.0, 0.0, 0.0}), table.cg);
    EXPECT_EQ(std::vector<bx_node_t>{}, to_vector(y->experience_table->nodes));
}

// Builds the same network for every allocation failure: child X with a node,
// experience and fading table and possibly a parent already.
struct edit_case {
    const char* name;
    bool continuous_child;
    bool existing_parent;
    bool continuous_parent;
};

TEST(AddParent, AllocationFailureLeavesLinksAndTablesAsTheyWere)
{
    const edit_case cases[] = {
        {"first discrete parent", false, false, false},
        {"second discrete parent", false, true, false},
        {"continuous parent of a continuous child", true, true, true},
        {"discrete parent of a continuous child", true, false, false},
    };
    // Each case builds its own domain, so the snapshot and the retry loop concern only that case's
    // network.
    for (const edit_case& k : cases) {
        SCOPED_TRACE(k.name);
        auto domain = new_domain();
        bx_node_t x = k.continuous_child ? continuous(domain.get()) : chance(domain.get(), 2);
        bx_node_t parent = k.continuous_parent ? continuous(domain.get()) : chance(domain.get(), 3);
        if (k.existing_parent) {
            ASSERT_EQ(0, bx_node_add_parent(x, chance(domain.get(), 2)));
        }
        // Every existing parent is a discrete chance node here. The parent list therefore serves
        // as the learning tables' nodes, and with X appended as the node table's nodes.
        auto table_nodes = to_vector(_bx_node_parents(x));
        table_nodes.push_back(x);
        auto discrete_parents = to_vector(_bx_node_parents(x));
        x->table = make_table(x, table_nodes, bx_table_kind_probability);
        // The entries 0.1, 0.2, 0.3 and so on are all different, so a rollback that restored data
        // in the wrong order or place would not match the snapshot.
        for (size_t i = 0; i < x->table->size; ++i) x->table->data[i] = bx_number_t(i + 1) / 10;
        x->experience_table = make_table(x, discrete_parents, bx_table_kind_experience);
        // Only a discrete child gets a fading table, so continuous children are also tested with
        // that table absent.
        if (!k.continuous_child) x->fading_table = make_table(x, discrete_parents, bx_table_kind_fading);

        const auto before = describe(domain.get());
        bx_status_t result;
        int failures = 0;
        // Lets allocation fail after n allocations for n = 0, 1, 2 and so on, retrying the same
        // edit until it succeeds. Each failed try must report bx_error_no_memory both as the
        // result and as the error code, and must leave every node exactly as snapshotted.
        for (long n = 0;; ++n) {
            fail_allocation_after(n);
            result = bx_node_add_parent(x, parent);
            // fail_allocation_after(-1) follows the call directly, so the snapshot comparison and
            // the next round allocate normally.
            fail_allocation_after(-1);
            if (result == 0) break;
            ++failures;
            EXPECT_EQ(bx_error_no_memory, result);
            EXPECT_EQ(bx_error_no_memory, bx_error_code());
            ASSERT_EQ(before, describe(domain.get())) << "failing allocation " << n;
        }
        // At least one failure shows that the edit allocates at all, so the loop tested rollback
        // rather than succeeding on its first try.
        EXPECT_GT(failures, 0);
        // The final, successful try must have linked the parent and added it to X's node table.
        EXPECT_TRUE(_bx_node_in_list(parent, _bx_node_parents(x)));
        EXPECT_TRUE(_bx_node_in_list(parent, x->table->nodes));
    }
}

// ---------------------------------------------------------------------------
// Removing a parent

TEST(RemoveParent, TablesKeepTheSliceOfTheGivenState)
{
    auto domain = new_domain();
    // P (2 states) -> C (2 states); rows in p order: {1, 2}, {3, 4}.
    bx_node_t p = chance(domain.get(), 2), q = chance(domain.get(), 2), c = chance(domain.get(), 2);
    ASSERT_EQ(0, bx_node_add_parent(c, p));
    // The node table is over (P, C) with P's states as rows: {1, 2} for P = 0 and {3, 4} for P =
    // 1. The experience table holds 10 and 20 for P's two states.
    c->table = make_table(c, {p, c}, bx_table_kind_probability, {1, 2, 3, 4});
    c->experience_table = make_table(c, {p}, bx_table_kind_experience, {10, 20});
    // Keeping state 1 of P leaves C's table with the row {3, 4} and the experience table with 20,
    // and removes the link from both P's and C's lists.
    ASSERT_EQ(0, bx_node_remove_discrete_parent(c, p, 1));
    EXPECT_EQ(std::vector<bx_node_t>{c}, to_vector(c->table->nodes));
    EXPECT_EQ((std::vector<bx_number_t>{3, 4}), describe(c->table).data);
    EXPECT_EQ(std::vector<bx_number_t>{20}, describe(c->experience_table).data);
    EXPECT_EQ(std::vector<bx_node_t>{}, to_vector(_bx_node_parents(c)));
    EXPECT_EQ(std::vector<bx_node_t>{}, to_vector(_bx_node_children(p)));

    // bx_node_remove_parent keeps state 0.
    ASSERT_EQ(0, bx_node_add_parent(c, q));
    // After q is added, C's table is over (q, C) with four entries, overwritten with 5 to 8 so
    // that the kept slice can be seen: {5, 6} for q = 0 and {7, 8} for q = 1.
    std::copy_n(std::vector<bx_number_t>{5, 6, 7, 8}.begin(), 4, c->table->data);
    ASSERT_EQ(0, bx_node_remove_parent(c, q));
    EXPECT_EQ((std::vector<bx_number_t>{5, 6}), describe(c->table).data);
}

TEST(RemoveParent, RefusesWhatIsNotAParentWithNothingChanged)
{
    auto domain = new_domain();
    // C is continuous, with the 3-state P and the continuous Z as parents, so the discrete remover
    // can be tried on a continuous parent and on states just past P's range.
    bx_node_t p = chance(domain.get(), 3), z = continuous(domain.get()), other = chance(domain.get());
    bx_node_t c = continuous(domain.get());
    ASSERT_EQ(0, bx_node_add_parent(c, p));
    ASSERT_EQ(0, bx_node_add_parent(c, z));
    const auto before = describe(domain.get());
    // Each case's call runs while the array is initialised, all in order before the loop. The loop
    // only checks stored results, and the error code checked after it is the one left by the last
    // call.
    struct Case {
        const char* name;
        bx_status_t result;
    } const cases[] = {
        {"NULL child", bx_node_remove_parent(nullptr, p)},
        {"NULL parent", bx_node_remove_parent(c, nullptr)},
        {"not a parent", bx_node_remove_parent(c, other)},
        {"reverse direction", bx_node_remove_parent(p, c)},
        {"discrete: not a parent", bx_node_remove_discrete_parent(c, other, 0)},
        {"discrete: continuous parent", bx_node_remove_discrete_parent(c, z, 0)},
        {"discrete: state = count", bx_node_remove_discrete_parent(c, p, 3)},
        {"discrete: state (size_t)-1", bx_node_remove_discrete_parent(c, p, size_t(-1))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(bx_error_usage, k.result);
    }
    EXPECT_EQ(bx_error_usage, bx_error_code());
    EXPECT_EQ(before, describe(domain.get()));
    // State 2 is the last valid state of the 3-state P, so this call succeeds where state 3 was
    // refused.
    EXPECT_EQ(0, bx_node_remove_discrete_parent(c, p, 2));
}

TEST(RemoveParent, ReachesTheChildsChainPotentials)
{
    auto domain = new_domain();
    // P -> A, P -> B, P -> C; block {A, B, C} with the potentials (P, A, B)
    // and (P, B, C).
    bx_node_t p = chance(domain.get()), a = chance(domain.get()), b = chance(domain.get());
    bx_node_t c = chance(domain.get());
    // All three are children of P, so each potential built below holds P and two of its children.
    for (bx_node_t child : {a, b, c}) ASSERT_EQ(0, bx_node_add_parent(child, p));
    auto nodes_pab = null_terminated({p, a, b}), nodes_pbc = null_terminated({p, b, c});
    _bx_table_structure* with_a =
        _bx_create_table(domain.get(), nodes_pab.data(), bx_table_kind_probability, bx_table_role_node, 1);
    _bx_table_structure* without_a =
        _bx_create_table(domain.get(), nodes_pbc.data(), bx_table_kind_probability, bx_table_role_node, 1);
    // Both tables are handed to the domain as chain potentials with the same final argument.
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), with_a, 2));
    ASSERT_EQ(0, _bx_domain_add_chain_potential(domain.get(), without_a, 2));
    // Removing the link P -> A must drop P from the potential that holds A, leaving (A, B) with 2
    // x 2 = 4 entries. The potential (P, B, C) holds no A and keeps all three nodes.
    ASSERT_EQ(0, bx_node_remove_parent(a, p));
    EXPECT_EQ((std::vector<bx_node_t>{a, b}), to_vector(with_a->nodes));
    EXPECT_EQ(4u, with_a->size);
    EXPECT_EQ((std::vector<bx_node_t>{p, b, c}), to_vector(without_a->nodes));
}

// ---------------------------------------------------------------------------
// Switching a parent

TEST(SwitchParent, KeepsTheOrderAndTheData)
{
    auto domain = new_domain();
    bx_node_t a = chance(domain.get()), b = chance(domain.get()), c = chance(domain.get());
    bx_node_t a2 = chance(domain.get());
    ASSERT_EQ(0, bx_node_add_parent(c, a));
    ASSERT_EQ(0, bx_node_add_parent(c, b));
    // The parent list holds b before a, as the discrete-first rule gives. The node table is built
    // over {b, a, c} with eight distinct entries, and the experience table and model over {b, a}.
    c->table = make_table(c, {b, a, c}, bx_table_kind_probability, {1, 2, 3, 4, 5, 6, 7, 8});
    c->experience_table = make_table(c, {b, a}, bx_table_kind_experience, {1, 2, 3, 4});
    auto model_nodes = null_terminated({b, a});
    c->model = _bx_new_model(c, model_nodes.data());

    // Switching a for a2, a node with the same default two states, must put a2 exactly where a
    // stood in the parent list and in the node, experience and model node lists. All eight numbers
    // stay in place.
    ASSERT_EQ(0, bx_node_switch_parent(c, a, a2));
    EXPECT_EQ((std::vector<bx_node_t>{b, a2}), to_vector(_bx_node_parents(c)));
    EXPECT_EQ(std::vector<bx_node_t>{}, to_vector(_bx_node_children(a)));
    EXPECT_EQ(std::vector<bx_node_t>{c}, to_vector(_bx_node_children(a2)));
    EXPECT_EQ((std::vector<bx_node_t>{b, a2, c}), to_vector(c->table->nodes));
    EXPECT_EQ((std::vector<bx_number_t>{1, 2, 3, 4, 5, 6, 7, 8}), describe(c->table).data);
    EXPECT_EQ((std::vector<bx_node_t>{b, a2}), to_vector(c->experience_table->nodes));
    EXPECT_EQ((std::vector<bx_node_t>{b, a2}), to_vector(c->model->nodes));
}

TEST(SwitchParent, RefusesBadSwitchesWithNothingChanged)
{
    auto domain = new_domain(), other = new_domain();
    bx_node_t a = chance(domain.get()), b = chance(domain.get()), c = chance(domain.get());
    // three has three states and labelled has labels that differ from a's default ones, so neither
    // is compatible with a, while free_node is.
    bx_node_t free_node = chance(domain.get()), three = chance(domain.get(), 3);
    bx_node_t descendant = chance(domain.get()), stranger = chance(other.get());
    bx_node_t labelled = chance(domain.get());
    // A two-entry label array with "low" and a null entry. Since an empty label and null compare
    // alike with the default, "low" is what makes this node differ.
    labelled->discrete.state_labels = _bx_allocate_array<char*>(2);
    labelled->discrete.state_labels[0] = _bx_allocate_string("low");
    labelled->discrete.state_labels[1] = nullptr;
    ASSERT_EQ(0, bx_node_add_parent(c, a));
    ASSERT_EQ(0, bx_node_add_parent(c, b));
    // descendant is a child of c, so making it a parent of c would close a cycle; the self case
    // replaces a with c itself.
    ASSERT_EQ(0, bx_node_add_parent(descendant, c));
    // One snapshot serves all cases, since every switch here must be refused.
    const auto before = describe(domain.get());
    struct Case {
        const char* name;
        bx_node_t child, old_parent, new_parent;
        bx_status_t expected;
    } const cases[] = {
        {"NULL child", nullptr, a, free_node, bx_error_usage},
        {"NULL new parent", c, a, nullptr, bx_error_usage},
        {"NULL old parent", c, nullptr, free_node, bx_error_usage},
        {"other home", c, a, stranger, bx_error_usage},
        {"new parent already a parent", c, a, b, bx_error_usage},
        {"old parent not a parent", c, free_node, a, bx_error_usage},
        {"other number of states", c, a, three, bx_error_usage},
        {"other labels", c, a, labelled, bx_error_usage},
        {"cycle", c, a, descendant, bx_error_cyclic_network},
        {"self", c, a, c, bx_error_cyclic_network},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stale_error_code();
        EXPECT_EQ(k.expected, bx_node_switch_parent(k.child, k.old_parent, k.new_parent));
        EXPECT_EQ(k.expected, static_cast<bx_status_t>(bx_error_code()));
        EXPECT_EQ(before, describe(domain.get()));
    }
}

TEST(SwitchParent, AllocationFailureLeavesLinksAndTablesAsTheyWere)
{
    auto domain = new_domain();
    bx_node_t a = chance(domain.get()), b = chance(domain.get()), x = chance(domain.get());
    ASSERT_EQ(0, bx_node_add_parent(x, a));
    // X starts with parent a and all three tables over a, so a switch to b must rewrite each of
    // them or none.
    x->table = make_table(x, {a, x}, bx_table_kind_probability, {1, 2, 3, 4});
    x->experience_table = make_table(x, {a}, bx_table_kind_experience, {1, 2});
    x->fading_table = make_table(x, {a}, bx_table_kind_fading, {1, 1});
    const auto before = describe(domain.get());
    int failures = 0;
    for (long n = 0;; ++n) {
        fail_allocation_after(n);
        bx_status_t result = bx_node_switch_parent(x, a, b);
        fail_allocation_after(-1);
        if (result == 0) break;
        ++failures;
        EXPECT_EQ(bx_error_no_memory, result);
        ASSERT_EQ(before, describe(domain.get())) << "failing allocation " << n;
    }
    EXPECT_GT(failures, 0);
    // After the successful try, both the parent list and the fading table hold b in place of a.
    EXPECT_EQ(std::vector<bx_node_t>{b}, to_vector(_bx_node_parents(x)));
    EXPECT_EQ((std::vector<bx_node_t>{b}), to_vector(x->fading_table->nodes));
}

// ---------------------------------------------------------------------------
// Compatibility

void set_labels(bx_node_t node, std::vector<const char*> labels)
{
    // Allocates exactly labels.size() entries and copies each string, leaving null entries null;
    // no sentinel is added, and each test passes one entry per state.
    node->discrete.state_labels = _bx_allocate_array<char*>(labels.size());
    for (size_t i = 0; i < labels.size(); ++i)
        node->discrete.state_labels[i] = labels[i] ? _bx_allocate_string(labels[i]) : nullptr;
}

void set_values(bx_node_t node, std::vector<double> values)
{
    // Copies the numbers as given. The tests pass three values for two-state nodes; the number
    // cases compare two of them and the interval cases all three.
    node->discrete.state_values = _bx_allocate_array<double>(values.size());
    std::copy(values.begin(), values.end(), node->discrete.state_values);
}

TEST(Compatibility, ComparesCategoryKindStatesSubtypeAndStates)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Side {
        // The defaults describe a two-state discrete chance node with label subtype and no labels
        // or values, so a case names only what differs.
        int category = bx_node_category_chance;
        int kind = bx_node_kind_discrete;
        size_t states = 2;
        bx_node_subtype_t subtype = bx_node_subtype_label;
        std::vector<const char*> labels = {};
        std::vector<double> values = {};
    };
    struct Case {
        const char* name;
        Side a, b;
        int expected;
    };
    const bx_node_subtype_t number = bx_node_subtype_number, interval = bx_node_subtype_interval;
    // "equal values" differs only in the third value, which a two-state number node does not
    // compare. "other last boundary" also differs only in the third value and is refused, since
    // two states have three boundaries. NaN compares unequal to itself, so identical NaN values
    // are incompatible.
    const Case cases[] = {
        {"default labels", {}, {}, 1},
        {"chance and decision", {}, {.category = bx_node_category_decision}, 0},
        {"discrete and continuous", {}, {.kind = bx_node_kind_continuous}, 0},
        {"two continuous", {.kind = bx_node_kind_continuous}, {.kind = bx_node_kind_continuous}, 1},
        {"two utilities", {.category = bx_node_category_utility, .kind = bx_node_kind_none},
         {.category = bx_node_category_utility, .kind = bx_node_kind_none}, 1},
        {"state counts", {}, {.states = 3}, 0},
        {"subtypes", {}, {.subtype = number}, 0},
        {"equal labels", {.labels = {"lo", "hi"}}, {.labels = {"lo", "hi"}}, 1},
        {"other labels", {.labels = {"lo", "hi"}}, {.labels = {"lo", "high"}}, 0},
        {"empty label and none", {.labels = {"", nullptr}}, {}, 1},
        {"booleans ignore labels", {.subtype = bx_node_subtype_boolean, .labels = {"no", "yes"}},
         {.subtype = bx_node_subtype_boolean}, 1},
        {"equal values", {.subtype = number, .values = {1, 2, 0}}, {.subtype = number, .values = {1, 2, 5}}, 1},
        {"other values", {.subtype = number, .values = {1, 2, 0}}, {.subtype = number, .values = {1, 3, 0}}, 0},
        {"NaN values", {.subtype = number, .values = {nan, 2, 0}}, {.subtype = number, .values = {nan, 2, 0}}, 0},
        {"equal boundaries", {.subtype = interval, .values = {0, 1, 2}},
         {.subtype = interval, .values = {0, 1, 2}}, 1},
        {"other last boundary", {.subtype = interval, .values = {0, 1, 2}},
         {.subtype = interval, .values = {0, 1, 3}}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto domain = new_domain();
        bx_node_t nodes[2];
        const Side* sides[2] = {&k.a, &k.b};
        for (int i = 0; i < 2; ++i) {
            const Side& side = *sides[i];
            nodes[i] = make_node(domain.get(), side.category, side.kind, side.states);
            // Only discrete sides take a subtype, labels or values; an empty vector leaves the
            // node's array as created.
            if (side.kind != bx_node_kind_discrete) continue;
            nodes[i]->discrete.subtype = side.subtype;
            if (!side.labels.empty()) set_labels(nodes[i], side.labels);
            if (!side.values.empty()) set_values(nodes[i], side.values);
        }
        // Both argument orders must give the same answer, which checks that the comparison is
        // symmetric.
        EXPECT_EQ(k.expected, _bx_nodes_are_compatible(nodes[0], nodes[1]));
        EXPECT_EQ(k.expected, _bx_nodes_are_compatible(nodes[1], nodes[0]));
    }
}

// ---------------------------------------------------------------------------
// Queries

TEST(Relatives, ParentAndChildListsAreMadeOnDemand)
{
    auto domain = new_domain();
    bx_node_t node = chance(domain.get());
    // A new node has no parents, yet the query returns a list holding only the sentinel, not null.
    bx_node_t* parents = bx_node_get_parents(node);
    ASSERT_NE(nullptr, parents);
    EXPECT_EQ(nullptr, parents[0]);
    // A second call returns the same pointer, so the list made on the first call stays on the
    // node.
    EXPECT_EQ(parents, bx_node_get_parents(node));  // kept
    ASSERT_NE(nullptr, bx_node_get_children(node));
    EXPECT_EQ(bx_error_none, bx_error_code());
    // All four queries refuse a null node with null and bx_error_usage.
    for (auto query : {bx_node_get_parents, bx_node_get_children, bx_node_get_ancestors,
                       bx_node_get_descendants}) {
        stale_error_code();
        EXPECT_EQ(nullptr, query(nullptr));
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    bx_node_t fresh = chance(domain.get());
    // With the first allocation failing, a node without lists gets null and bx_error_no_memory
    // from both the child and the ancestor query.
    fail_allocation_after(0);
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_children(fresh));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_ancestors(fresh));
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    fail_allocation_after(-1);
    // The failed query must not leave a list behind: the stored child list is still null
    // afterwards.
    EXPECT_EQ(nullptr, _bx_node_children(fresh));
}

TEST(Relatives, DecisionNodesStopTheWalks)
{
    auto domain = new_domain();
    // P -> D -> X <- Y <- P;  D -> Z;  D is a decision node.
    bx_node_t p = chance(domain.get()), y = chance(domain.get()), x = chance(domain.get());
    bx_node_t z = chance(domain.get());
    bx_node_t d = make_node(domain.get(), bx_node_category_decision, bx_node_kind_discrete);
    // The links made are P -> D, P -> Y, D -> X, Y -> X and D -> Z.
    for (auto [child, parent] : {std::pair{d, p}, {y, p}, {x, d}, {x, y}, {z, d}})
        ASSERT_EQ(0, bx_node_add_parent(child, parent));
    using set = std::set<bx_node_t>;
    // Walking up, D is included but nothing above it is followed: X reaches P only through Y, and
    // Z and D see nothing beyond D. Walking down from P never enters D, so X is found through Y
    // and Z not at all. D as the start is followed to X and Z.
    struct Case {
        const char* name;
        bx_node_t node;
        bool ancestors;
        set expected;
    } const cases[] = {
        {"ancestors of X", x, true, {x, d, y, p}},
        {"ancestors of Z: D's parents not followed", z, true, {z, d}},
        {"ancestors of D: the node alone", d, true, {d}},
        {"descendants of P: not through D", p, false, {p, y, x}},
        {"descendants of D: the start is followed", d, false, {d, x, z}},
        {"descendants of Z", z, false, {z}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The result must start with the node itself, hold each node once, be stored in the node's
        // scratch field, and leave every mark cleared.
        bx_node_t* list = k.ancestors ? bx_node_get_ancestors(k.node) : bx_node_get_descendants(k.node);
        ASSERT_NE(nullptr, list);
        auto nodes = to_vector(list);
        EXPECT_EQ(k.node, nodes.front());
        EXPECT_EQ(k.expected.size(), nodes.size());  // no node twice
        EXPECT_EQ(k.expected, set(nodes.begin(), nodes.end()));
        EXPECT_EQ(list, k.node->scratch);
        EXPECT_TRUE(all_unmarked(domain.get()));
    }
}

// ---------------------------------------------------------------------------
// Compilation state and the requisite-parent cache

TEST(LinkEdits, LinksIntoFunctionNodesLeaveTheDomainCompiled)
{
    auto domain = new_domain();
    bx_node_t a = chance(domain.get()), b = chance(domain.get());
    bx_node_t f = make_node(domain.get(), bx_node_category_function, bx_node_kind_none);
    bx_node_t c = chance(domain.get());
    fake_compile(domain.get());
    // Both function-value flags are set after the fake compilation, so the test can see which
    // edits clear them.
    domain->function_values_valid[bx_function_values_from_beliefs] = domain->function_values_valid[bx_function_values_from_sample] = 1;
    // Linking into function node f, then switching its parent from a to b, leave the junction tree
    // in place but must clear both function-value flags.
    ASSERT_EQ(0, bx_node_add_parent(f, a));
    ASSERT_EQ(0, bx_node_switch_parent(f, a, b));
    EXPECT_EQ(0, domain->function_values_valid[bx_function_values_from_beliefs] + domain->function_values_valid[bx_function_values_from_sample]);
    // Removing f's last parent must also leave the domain compiled.
    ASSERT_EQ(0, bx_node_remove_parent(f, b));
    EXPECT_NE(nullptr, domain->junction_trees);
    // Uncompiles by hand before the chance-node cases, each of which compiles afresh.
    _bx_domain_uncompile(domain.get());

    // The three cases run in order on chance node C and depend on each other: add makes a its
    // parent, switch replaces a with b, and remove drops b. Each must undo a fresh fake
    // compilation.
    struct Case {
        const char* name;
        bx_status_t (*edit)(bx_node_t child, bx_node_t parent, bx_node_t other);
    } const cases[] = {
        {"add", [](bx_node_t child, bx_node_t parent, bx_node_t) { return bx_node_add_parent(child, parent); }},
        {"switch", [](bx_node_t child, bx_node_t parent, bx_node_t other) {
             return bx_node_switch_parent(child, parent, other);
         }},
        {"remove", [](bx_node_t child, bx_node_t, bx_node_t other) { return bx_node_remove_parent(child, other); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fake_compile(domain.get());
        ASSERT_EQ(0, k.edit(c, a, b));
        EXPECT_EQ(nullptr, domain->junction_trees);
        EXPECT_EQ(0, domain->compiled);
    }
}

TEST(LinkEdits, RequisiteParentCacheIsDroppedAsTheRulesSay)
{
    auto domain = new_domain();
    bx_node_t a = chance(domain.get()), b = chance(domain.get()), e = chance(domain.get());
    bx_node_t d = make_node(domain.get(), bx_node_category_decision, bx_node_kind_discrete);
    // d is a decision node with parents a and b.
    ASSERT_EQ(0, bx_node_add_parent(d, a));
    ASSERT_EQ(0, bx_node_add_parent(d, b));
    // Sets the marker to 0 and replaces d's cached list with the one-entry list {a}, freeing the
    // previous one. The checks below read marker -1 together with a null list as the cache having
    // been dropped.
    auto cache = [&] {
        domain->requisite_parents_marker = 0;
        auto requisite = null_terminated({a});
        _bx_free(d->requisite_parents);
        d->requisite_parents = _bx_allocate_array<bx_node_t>(requisite.size());
        std::copy(requisite.begin(), requisite.end(), d->requisite_parents);
    };
    cache();
    ASSERT_EQ(0, bx_node_remove_parent(d, b));  // b was not requisite: kept
    EXPECT_EQ(0, domain->requisite_parents_marker);
    ASSERT_EQ(0, bx_node_switch_parent(d, a, e));  // the graph changed without adding or removing
    EXPECT_EQ(-1, domain->requisite_parents_marker);
    EXPECT_EQ(nullptr, d->requisite_parents);
    // Switching back leaves d with parents a and b before the cache is rebuilt.
    ASSERT_EQ(0, bx_node_switch_parent(d, e, a));
    cache();
    ASSERT_EQ(0, bx_node_add_parent(d, b));  // adding always does
    EXPECT_EQ(-1, domain->requisite_parents_marker);
    EXPECT_EQ(nullptr, d->requisite_parents);
    // Removing a and adding e happen while the cache is already dropped; the rebuilt cache then
    // names e instead of a, so removing e removes a requisite parent.
    ASSERT_EQ(0, bx_node_remove_parent(d, a));
    ASSERT_EQ(0, bx_node_add_parent(d, e));
    cache();
    d->requisite_parents[0] = e;
    ASSERT_EQ(0, bx_node_remove_parent(d, e));  // a requisite parent: dropped
    EXPECT_EQ(-1, domain->requisite_parents_marker);
    EXPECT_EQ(nullptr, d->requisite_parents);
}

// ---------------------------------------------------------------------------
// Path tests and marks

// Makes a block of the nodes by hand.
void make_block(bx_domain_t domain, std::vector<bx_node_t> members)
{
    // Builds a block through _bx_new_chain_block with a null-terminated member list, and points
    // each member's chain_block back at it.
    _bx_chain_block_structure* block = _bx_new_chain_block(domain);
    auto list = null_terminated(members);
    block->members = _bx_allocate_array<bx_node_t>(list.size());
    std::copy(list.begin(), list.end(), block->members);
    for (bx_node_t member : members) member->chain_block = block;
}

TEST(PathTests, ChainBlocksAreUnits)
{
    auto domain = new_domain();
    // A -- B (one block);  B -> C;  A -> E;  A -> F -> E.
    bx_node_t a = chance(domain.get()), b = chance(domain.get()), c = chance(domain.get());
    bx_node_t e = chance(domain.get()), f = chance(domain.get());
    // a and b share a block before any link is added, so C, a child of b, counts as reachable from
    // a.
    make_block(domain.get(), {a, b});
    // The links are B -> C, A -> E, A -> F and F -> E.
    for (auto [child, parent] : {std::pair{c, b}, {e, a}, {f, a}, {e, f}})
        ASSERT_EQ(0, bx_node_add_parent(child, parent));
    // _bx_path_exists asks whether any path exists, and a node reaches itself.
    // _bx_indirect_path_exists ignores the direct link, so A reaches E through F but F only by its
    // own link. C still counts as indirect because it is reached through block member B.
    struct Case {
        const char* name;
        int (*test)(bx_node_t, bx_node_t);
        bx_node_t from, to;
        int expected;
    } const cases[] = {
        {"A reaches C through its block", _bx_path_exists, a, c, 1},
        {"a node reaches itself", _bx_path_exists, c, c, 1},
        {"C does not reach A", _bx_path_exists, c, a, 0},
        {"A reaches E also through F", _bx_indirect_path_exists, a, e, 1},
        {"A reaches F only directly", _bx_indirect_path_exists, a, f, 0},
        {"A reaches C through a block member", _bx_indirect_path_exists, a, c, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.expected, k.test(k.from, k.to));
        EXPECT_TRUE(all_unmarked(domain.get()));
    }
    // Because a reaches c through its block, making c a parent of a is refused as a cycle.
    EXPECT_EQ(bx_error_cyclic_network, bx_node_add_parent(a, c));
}

// The path test searches forward from the start and backward from the end
// at once, so it ends as soon as either side has nothing left to see: on a
// chain of 1,000 nodes a test that one side settles in a step answers within
// any budget, and one that needs both sides to walk the chain runs out of it.
TEST(PathTests, SearchEndsWithTheSideThatHasLessToSee)
{
    constexpr size_t length = 1000;
    auto domain = new_domain();
    std::vector<bx_node_t> chain;
    for (size_t i = 0; i < length; ++i) {
        chain.push_back(chance(domain.get()));
        if (i > 0) {
            ASSERT_EQ(0, bx_node_add_parent(chain[i], chain[i - 1]));
        }
    }
    // lone has no links at all, so either side of a search ending at it settles at once.
    bx_node_t lone = chance(domain.get());
    // Budgets of 4 or 8 suffice where one side ends at once: the last node has no children, the
    // first no parents, lone neither, and chain[500] is one step from chain[499]. From first to
    // last both sides walk the chain, so 256 yields bx_path_undecided while SIZE_MAX finds the
    // path. From chain[600] to chain[400], SIZE_MAX gives 0.
    struct Case {
        const char* name;
        bx_node_t from, to;
        size_t budget;
        int expected;
    } const cases[] = {
        {"the last node has no descendants", chain.back(), chain.front(), 4, 0},
        {"the first node has no ancestors", chain[1], chain.front(), 4, 0},
        {"a lone end", chain.front(), lone, 4, 0},
        {"a parent reaches its child", chain[499], chain[500], 8, 1},
        {"both sides long", chain.front(), chain.back(), 256, bx_path_undecided},
        {"both sides long, to the end", chain.front(), chain.back(), SIZE_MAX, 1},
        {"both sides long, no path", chain[600], chain[400], SIZE_MAX, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stale_error_code();
        // Every outcome, undecided included, must leave the error code at none and all marks
        // cleared.
        EXPECT_EQ(k.expected, _bx_path_search(k.from, k.to, k.budget));
        EXPECT_EQ(bx_error_none, bx_error_code());
        EXPECT_TRUE(all_unmarked(domain.get()));
    }
    // Adding the chain's links from the last child back to the first, and
    // then closing it into a ring, is refused only for the ring.
    auto other = new_domain();
    std::vector<bx_node_t> nodes;
    for (size_t i = 0; i < length; ++i) nodes.push_back(chance(other.get()));
    // Each new parent nodes[i - 1] has no parents of its own yet, so one side of each cycle test
    // ends at once, even though the child already heads a long chain.
    for (size_t i = length - 1; i > 0; --i) ASSERT_EQ(0, bx_node_add_parent(nodes[i], nodes[i - 1]));
    // The ring link from the last node back to the first must still be found as a cycle, with no
    // marks left behind.
    EXPECT_EQ(bx_error_cyclic_network, bx_node_add_parent(nodes.front(), nodes.back()));
    EXPECT_TRUE(all_unmarked(other.get()));
}

// The test of a whole link set sorts it topologically, a chain-graph block
// taken as one node: a link between members of a block, or a path that
// leaves a block and comes back to it, is a cycle.
TEST(PathTests, WholeLinkSetsAreTestedForCycles)
{
    auto domain = new_domain();
    bx_node_t a = chance(domain.get()), b = chance(domain.get()), c = chance(domain.get());
    bx_node_t d = chance(domain.get());
    make_block(domain.get(), {a, b});
    struct Case {
        const char* name;
        std::vector<_bx_link> links;
        int expected;
    } const cases[] = {
        {"no links", {}, 0},
        {"a path", {{a, c}, {c, d}}, 0},
        {"a diamond", {{a, c}, {a, d}, {c, d}}, 0},
        {"a two-node cycle", {{c, d}, {d, c}}, 1},
        {"a link in a block", {{a, b}}, 1},
        {"back into the block", {{a, c}, {c, b}}, 1},
        {"a self link", {{d, d}}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stale_error_code();
        EXPECT_EQ(k.expected, _bx_links_form_cycle(domain.get(), k.links.data(), k.links.size()));
        EXPECT_EQ(bx_error_none, bx_error_code());
        EXPECT_TRUE(all_unmarked(domain.get()));
    }
}

TEST(PathTests, WalkOutOfMemoryReportsItAndClearsTheMarks)
{
    auto domain = new_domain();
    std::vector<bx_node_t> chain;
    for (int i = 0; i < 100; ++i) {
        chain.push_back(chance(domain.get()));
        if (i > 0) {
            ASSERT_EQ(0, bx_node_add_parent(chain[i], chain[i - 1]));
        }
    }
    // With allocation failing after 0, 1 or 2 allocations, the path test on the 100-node chain
    // returns -1, sets bx_error_no_memory and clears its marks.
    for (long n : {0L, 1L, 2L}) {
        SCOPED_TRACE(n);
        fail_allocation_after(n);
        int reached = _bx_path_exists(chain.front(), chain.back());
        fail_allocation_after(-1);
        EXPECT_EQ(-1, reached);
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        EXPECT_TRUE(all_unmarked(domain.get()));
    }
    // With allocation failing after one, adding the ring link reports bx_error_no_memory instead
    // of bx_error_cyclic_network, and the marks are still cleared.
    fail_allocation_after(1);
    EXPECT_EQ(bx_error_no_memory, bx_node_add_parent(chain.front(), chain.back()));
    fail_allocation_after(-1);
    EXPECT_TRUE(all_unmarked(domain.get()));
    // With allocation restored, the same path test succeeds, so the failures left nothing that
    // blocks later walks.
    EXPECT_EQ(1, _bx_path_exists(chain.front(), chain.back()));
}

// The walks keep their stacks off the machine stack: a chain of 100,000
// nodes is linked, tested for a cycle end to end and listed.
TEST(PathTests, LongChainIsWalkedWithoutRecursion)
{
    constexpr size_t length = 100000;
    auto domain = new_domain();
    std::vector<bx_node_t> chain;
    chain.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        chain.push_back(chance(domain.get()));
        if (i > 0) {
            ASSERT_EQ(0, bx_node_add_parent(chain[i], chain[i - 1]));
        }
    }
    // Closing the ring needs both sides of the search to cross the whole chain, so this refusal
    // exercises the longest walk.
    EXPECT_EQ(bx_error_cyclic_network, bx_node_add_parent(chain.front(), chain.back()));
    EXPECT_EQ(1, _bx_path_exists(chain.front(), chain.back()));
    // chain[0] and chain[1] are joined only by their direct link, so no indirect path exists.
    EXPECT_EQ(0, _bx_indirect_path_exists(chain[0], chain[1]));
    // The last node's ancestor list holds all 100,000 nodes and ends at the first; the first
    // node's descendant list likewise ends at the last.
    auto ancestors = to_vector(bx_node_get_ancestors(chain.back()));
    ASSERT_EQ(length, ancestors.size());
    EXPECT_EQ(chain.front(), ancestors.back());
    auto descendants = to_vector(bx_node_get_descendants(chain.front()));
    ASSERT_EQ(length, descendants.size());
    EXPECT_EQ(chain.back(), descendants.back());
    EXPECT_TRUE(all_unmarked(domain.get()));
}

TEST(Marks, HelpersSetTestAndClearMarks)
{
    auto domain = new_domain(), other = new_domain();
    bx_node_t a = chance(domain.get()), b = chance(domain.get()), c = chance(domain.get());
    bx_node_t stranger = chance(other.get());
    auto ab = null_terminated({a, b}), abc = null_terminated({a, b, c});
    // A null list counts as all marked and all unmarked at once.
    EXPECT_EQ(1, _bx_nodes_are_marked(nullptr));
    EXPECT_EQ(1, _bx_nodes_are_unmarked(nullptr));
    // After {a, b} is marked, that list is all marked, while {a, b, c} is neither all marked nor
    // all unmarked, because c is not marked.
    _bx_mark_nodes(ab.data());
    EXPECT_EQ(1, _bx_nodes_are_marked(ab.data()));
    EXPECT_EQ(0, _bx_nodes_are_marked(abc.data()));
    EXPECT_EQ(0, _bx_nodes_are_unmarked(abc.data()));
    _bx_unmark_nodes(ab.data());
    EXPECT_EQ(1, _bx_nodes_are_unmarked(abc.data()));
    _bx_mark_nodes(abc.data());
    // _bx_domain_unmark_nodes clears the marks of every node in the domain, not only those of one
    // list.
    _bx_domain_unmark_nodes(domain.get());
    EXPECT_TRUE(all_unmarked(domain.get()));

    // A list is distinct only when no node appears twice and every node belongs to the given
    // domain; an empty list counts as distinct. After each check, every node of the list must be
    // unmarked again.
    struct Case {
        const char* name;
        std::vector<bx_node_t> nodes;
        int expected;
    } const cases[] = {
        {"distinct", {a, b, c}, 1},
        {"empty", {}, 1},
        {"twice", {a, b, a}, 0},
        {"other home", {a, stranger}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto list = null_terminated(k.nodes);
        EXPECT_EQ(k.expected, _bx_nodes_are_distinct(domain.get(), list.data()));
        EXPECT_EQ(1, _bx_nodes_are_unmarked(list.data()));
    }
    // A null list also counts as distinct.
    EXPECT_EQ(1, _bx_nodes_are_distinct(domain.get(), nullptr));
}

}  // namespace
