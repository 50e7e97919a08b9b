// tests/model/node_list_test.cpp: the NULL-terminated node lists and their
// small operations: lookups, comparisons, removal, extension and the
// discrete-first insertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;

using bx::test::domain_ptr;

std::vector<bx_node_t> to_vector(bx_node_t const* list)
{
    std::vector<bx_node_t> nodes;
    for (; list && *list; ++list) nodes.push_back(*list);
    return nodes;
}

struct list_deleter {
    void operator()(bx_node_t* list) const { _bx_free(list); }
};
using list_ptr = std::unique_ptr<bx_node_t[], list_deleter>;

// Four discrete nodes and two continuous ones, and a helper that builds a
// list of them by extension and append.
class NodeList : public testing::Test {
protected:
    domain_ptr domain{bx_new_domain()};
    bx_node_t a = node(bx_node_kind_discrete), b = node(bx_node_kind_discrete),
              c = node(bx_node_kind_discrete), d = node(bx_node_kind_discrete);
    bx_node_t x = node(bx_node_kind_continuous), y = node(bx_node_kind_continuous);

    bx_node_t node(bx_node_kind_t kind)
    {
        return bx_domain_new_node(domain.get(), bx_node_category_chance, kind);
    }

    list_ptr make(std::initializer_list<bx_node_t> nodes)
    {
        bx_node_t* list = nullptr;
        for (bx_node_t n : nodes) {
            EXPECT_EQ(bx_error_none, _bx_node_list_extend(&list));
            _bx_node_list_append(list, n);
        }
        if (!list) list = _bx_new_empty_node_list();
        return list_ptr(list);
    }
};

TEST_F(NodeList, NullListsCountAsEmpty)
{
    EXPECT_EQ(size_t{0}, _bx_node_list_length(nullptr));
    EXPECT_EQ(size_t{0}, _bx_count_cg_nodes(nullptr));
    list_ptr copy(_bx_copy_nodes(nullptr));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(nullptr, copy[0]);
    list_ptr list = make({a, b});
    EXPECT_EQ(-1, _bx_node_index(a, nullptr));
    EXPECT_EQ(-1, _bx_node_index(nullptr, list.get()));
    EXPECT_EQ(0, _bx_node_in_list(a, nullptr));
    EXPECT_EQ(1, _bx_subset_of_node_list(nullptr, list.get()));
    EXPECT_EQ(1, _bx_subset_of_node_list(nullptr, nullptr));
}

TEST_F(NodeList, LookupsAndComparisons)
{
    list_ptr ab = make({a, b}), ba = make({b, a}), abc = make({a, b, c}), a_only = make({a});
    list_ptr empty = make({});
    EXPECT_EQ(size_t{3}, _bx_node_list_length(abc.get()));
    EXPECT_EQ(1, _bx_node_index(b, abc.get()));
    EXPECT_EQ(-1, _bx_node_index(d, abc.get()));
    EXPECT_EQ(1, _bx_node_in_list(c, abc.get()));

    list_ptr twice = make({a, b, a});
    EXPECT_EQ(0, _bx_node_index(a, twice.get()));  // the first occurrence

    EXPECT_EQ(1, _bx_subset_of_node_list(ba.get(), abc.get()));  // order ignored
    EXPECT_EQ(1, _bx_subset_of_node_list(twice.get(), ab.get()));  // repetition ignored
    EXPECT_EQ(0, _bx_subset_of_node_list(abc.get(), ab.get()));
    EXPECT_EQ(1, _bx_subset_of_node_list(empty.get(), a_only.get()));
    EXPECT_EQ(0, _bx_subset_of_node_list(a_only.get(), empty.get()));

    EXPECT_EQ(1, _bx_node_lists_are_equal(ab.get(), ab.get()));
    list_ptr ab_again = make({a, b});
    EXPECT_EQ(1, _bx_node_lists_are_equal(ab.get(), ab_again.get()));
    EXPECT_EQ(0, _bx_node_lists_are_equal(ab.get(), ba.get()));
    EXPECT_EQ(0, _bx_node_lists_are_equal(a_only.get(), ab.get()));
    EXPECT_EQ(0, _bx_node_lists_are_equal(ab.get(), a_only.get()));
    EXPECT_EQ(1, _bx_node_lists_are_equal(empty.get(), empty.get()));

    list_ptr mixed = make({x, a, y});
    EXPECT_EQ(size_t{2}, _bx_count_cg_nodes(mixed.get()));
    EXPECT_EQ(size_t{0}, _bx_count_cg_nodes(abc.get()));

    list_ptr copy(_bx_copy_nodes(mixed.get()));
    EXPECT_NE(mixed.get(), copy.get());
    EXPECT_EQ(to_vector(mixed.get()), to_vector(copy.get()));
}

TEST_F(NodeList, Removal)
{
    list_ptr list = make({a, b, c, d});
    _bx_node_list_remove(list.get(), x);  // absent: unchanged
    EXPECT_EQ((std::vector<bx_node_t>{a, b, c, d}), to_vector(list.get()));
    _bx_node_list_remove(list.get(), b);
    EXPECT_EQ((std::vector<bx_node_t>{a, c, d}), to_vector(list.get()));
    _bx_remove_from_list(list.get(), 2);  // the last entry: the terminator moves up
    EXPECT_EQ((std::vector<bx_node_t>{a, c}), to_vector(list.get()));
    EXPECT_EQ(nullptr, list[2]);
    _bx_remove_from_list(list.get(), 0);
    _bx_node_list_remove(list.get(), c);
    EXPECT_EQ(nullptr, list[0]);
    _bx_node_list_remove(list.get(), c);
    EXPECT_EQ(nullptr, list[0]);
}

TEST_F(NodeList, ExtensionAppendAndDiscreteFirstInsertion)
{
    bx_node_t* list = nullptr;
    ASSERT_EQ(bx_error_none, _bx_node_list_extend(&list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list[0]);  // a new array of two entries, terminated
    EXPECT_EQ(size_t{0}, _bx_node_list_append(list, a));
    EXPECT_EQ(nullptr, list[1]);
    ASSERT_EQ(bx_error_none, _bx_node_list_extend(&list));
    EXPECT_EQ(size_t{1}, _bx_node_list_append(list, b));
    _bx_free(list);

    // Discrete nodes go to the front, continuous nodes to the end.
    list = nullptr;
    for (bx_node_t n : {a, x, b, y}) {
        ASSERT_EQ(bx_error_none, _bx_node_list_extend(&list));
        _bx_node_list_insert(list, n);
    }
    EXPECT_EQ((std::vector<bx_node_t>{b, a, x, y}), to_vector(list));
    EXPECT_EQ(nullptr, list[4]);

    // A failed extension leaves the old list valid and unchanged.
    bx_node_t* before = list;
    fail_allocation_after(0);
    EXPECT_EQ(bx_error_no_memory, _bx_node_list_extend(&list));
    fail_allocation_after(-1);
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_EQ(before, list);
    EXPECT_EQ((std::vector<bx_node_t>{b, a, x, y}), to_vector(list));
    _bx_free(list);

    fail_allocation_after(0);
    EXPECT_EQ(nullptr, _bx_new_empty_node_list());
    EXPECT_EQ(nullptr, _bx_copy_nodes(nullptr));
    fail_allocation_after(-1);
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
}

// A hub's child list built by links, as a naive Bayes classifier's class
// node gets one: discrete children at the front, newest first, continuous
// ones after them in the order added; the list moves inside room it keeps
// at both ends, so that each link costs the same however many there are.
// Children removed newest first (as deleting the domain does) leave from
// the ends of the list; so do discrete children removed oldest first.
TEST(LinkLists, AHubTakesAndGivesBackEachChildAtAConstantCost)
{
    constexpr size_t children = 3000;
    for (bool mixed : {true, false}) {
        SCOPED_TRACE(mixed ? "a third continuous, removed newest first" : "discrete, removed oldest first");
        domain_ptr domain(bx_new_domain());
        bx_node_t hub = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_discrete);
        std::vector<bx_node_t> made, discrete, continuous;
        const unsigned long before = bx::detail::link_list_entries_touched();
        for (size_t i = 0; i < children; ++i) {
            const bool cg = mixed && i % 3 == 2;
            bx_node_t child = bx_domain_new_node(domain.get(), bx_node_category_chance,
                                                 cg ? bx_node_kind_continuous : bx_node_kind_discrete);
            ASSERT_EQ(0, bx_node_add_parent(child, hub));
            made.push_back(child);
            (cg ? continuous : discrete).push_back(child);
        }
        EXPECT_LE(bx::detail::link_list_entries_touched() - before, 4 * children);

        std::vector<bx_node_t> expected(discrete.rbegin(), discrete.rend());
        expected.insert(expected.end(), continuous.begin(), continuous.end());
        bx_node_t* list = bx_node_get_children(hub);
        ASSERT_EQ(expected, to_vector(list));
        EXPECT_EQ(nullptr, list[children]);

        const unsigned long removing = bx::detail::link_list_entries_touched();
        if (mixed) std::reverse(made.begin(), made.end());
        for (bx_node_t child : made) ASSERT_EQ(0, bx_node_remove_parent(child, hub));
        EXPECT_LE(bx::detail::link_list_entries_touched() - removing, 4 * children);
        EXPECT_EQ(nullptr, bx_node_get_children(hub)[0]);
    }
}

// Removal from the middle leaves a hole that no reader sees: the lists
// read after removals, deletions and new links hold what moving the entries
// at once would have left, in the same order. A failed growth keeps the
// nodes and the list.
TEST_F(NodeList, LinkListsKeepTheirOrderThroughEdits)
{
    bx_node_t hub = node(bx_node_kind_discrete);
    for (bx_node_t child : {a, b, c, d, x, y}) ASSERT_EQ(0, bx_node_add_parent(child, hub));
    EXPECT_EQ((std::vector<bx_node_t>{d, c, b, a, x, y}), to_vector(bx_node_get_children(hub)));
    ASSERT_EQ(0, bx_node_remove_parent(c, hub));
    EXPECT_EQ((std::vector<bx_node_t>{d, b, a, x, y}), to_vector(bx_node_get_children(hub)));
    ASSERT_EQ(0, bx_node_remove_parent(x, hub));
    ASSERT_EQ(0, bx_node_delete(b));
    // New links at both ends while the holes are open.
    bx_node_t e = node(bx_node_kind_discrete), z = node(bx_node_kind_continuous);
    ASSERT_EQ(0, bx_node_add_parent(e, hub));
    ASSERT_EQ(0, bx_node_add_parent(z, hub));
    EXPECT_EQ((std::vector<bx_node_t>{e, d, a, y, z}), to_vector(bx_node_get_children(hub)));
    EXPECT_EQ((std::vector<bx_node_t>{hub}), to_vector(bx_node_get_parents(z)));

    std::vector<bx_node_t> spare(8);
    for (bx_node_t& n : spare) n = node(bx_node_kind_discrete);
    std::vector<bx_node_t> expected = to_vector(bx_node_get_children(hub));
    ASSERT_EQ(0, bx_node_remove_parent(d, hub));  // a hole again
    expected.erase(expected.begin() + 1);
    fail_allocation_after(0);
    bx_status_t grown = 0;
    for (size_t i = 0; i < spare.size() && grown == 0; ++i) {
        grown = bx_node_add_parent(spare[i], hub);
        if (grown == 0) expected.insert(expected.begin(), spare[i]);
    }
    fail_allocation_after(-1);
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_EQ(expected, to_vector(bx_node_get_children(hub)));
}

// The lists of a domain loaded from a KB file get their places at the
// first edit, whichever it is, and every list reads as the edit leaves it.
TEST(LinkLists, ListsReadWholeGetTheirPlacesAtTheFirstEdit)
{
    const std::string file = testing::TempDir() + "link_places.kb";
    {
        domain_ptr made(bx_new_domain());
        for (const char* name : {"A", "B", "C", "X", "Y"}) {
            bx_node_t node = bx_domain_new_node(made.get(), bx_node_category_chance, bx_node_kind_discrete);
            ASSERT_EQ(0, bx_node_set_name(node, name));
        }
        auto named = [&](const char* name) { return bx_domain_get_node_by_name(made.get(), name); };
        for (const char* parent : {"A", "B", "C"})
            ASSERT_EQ(0, bx_node_add_parent(named("X"), named(parent)));
        ASSERT_EQ(0, bx_node_add_parent(named("Y"), named("A")));
        ASSERT_EQ(0, bx_domain_save_as_kb(made.get(), file.c_str(), nullptr));
    }
    auto node = [](bx_domain_t d, const char* name) { return bx_domain_get_node_by_name(d, name); };
    struct edit {
        const char* name;
        std::function<bx_status_t(bx_domain_t)> run;
        const char* parents_of_x;
        const char* children_of_a;
    };
    const std::vector<edit> edits = {
        {"clone X",
         [&](bx_domain_t d) {
             bx_node_t z = bx_node_clone(node(d, "X"));
             return z ? bx_node_set_name(z, "Z") : bx_error_code();
         },
         "C B A", "Z Y X"},
        {"switch B for Y",
         [&](bx_domain_t d) { return bx_node_switch_parent(node(d, "X"), node(d, "B"), node(d, "Y")); },
         "C Y A", "Y X"},
        {"remove B", [&](bx_domain_t d) { return bx_node_remove_parent(node(d, "X"), node(d, "B")); }, "C A",
         "Y X"},
        {"delete Y", [&](bx_domain_t d) { return bx_node_delete(node(d, "Y")); }, "C B A", "X"},
        {"add Y", [&](bx_domain_t d) { return bx_node_add_parent(node(d, "X"), node(d, "Y")); }, "Y C B A",
         "Y X"},
    };
    auto names = [](bx_node_t* list) {
        std::string text;
        for (; *list; ++list) text += std::string(text.empty() ? "" : " ") + bx_node_get_name(*list);
        return text;
    };
    for (const edit& e : edits) {
        SCOPED_TRACE(e.name);
        domain_ptr loaded(bx_kb_load_domain(file.c_str(), nullptr));
        ASSERT_NE(nullptr, loaded);
        ASSERT_EQ(0, e.run(loaded.get()));
        EXPECT_EQ(e.parents_of_x, names(bx_node_get_parents(node(loaded.get(), "X"))));
        EXPECT_EQ(e.children_of_a, names(bx_node_get_children(node(loaded.get(), "A"))));
    }
    std::remove(file.c_str());
}

// Deleting every child of a hub in a random order, or every parent of a
// sink, in a domain made by calls or loaded from a KB file (whose lists get
// their places in one pass at the first deletion): each link leaves its
// place in the long list at a constant cost, without a search and without
// moving the entries after it, and the list read between the deletions is
// in order.
TEST(LinkLists, DeletionsInARandomOrderCostAConstantEach)
{
    constexpr size_t count = 3000;
    for (const bool children : {true, false})
        for (const bool loaded : {false, true}) {
            SCOPED_TRACE(std::string(children ? "a hub's children" : "a sink's parents") +
                         (loaded ? ", loaded from a KB file" : ""));
            domain_ptr domain(bx_new_domain());
            bx_node_t center = bx_domain_new_node(domain.get(), bx_node_category_chance,
                                                  children ? bx_node_kind_discrete : bx_node_kind_continuous);
            for (size_t i = 0; i < count; ++i) {
                const bool cg = i % 3 == 2;
                bx_node_t other = bx_domain_new_node(domain.get(), bx_node_category_chance,
                                                     cg ? bx_node_kind_continuous : bx_node_kind_discrete);
                ASSERT_EQ(0,
                          children ? bx_node_add_parent(other, center) : bx_node_add_parent(center, other));
            }
            if (loaded) {
                const std::string file = testing::TempDir() + "link_lists.kb";
                ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), file.c_str(), nullptr));
                domain.reset(bx_kb_load_domain(file.c_str(), nullptr));
                std::remove(file.c_str());
                ASSERT_NE(nullptr, domain);
                center = bx_domain_get_first_node(domain.get());
                while (bx_node_get_next(center)) center = bx_node_get_next(center);  // the oldest
            }
            std::vector<bx_node_t> others;
            for (bx_node_t node = bx_domain_get_first_node(domain.get()); node; node = bx_node_get_next(node))
                if (node != center) others.push_back(node);
            auto list = [&] {
                return to_vector(children ? bx_node_get_children(center) : bx_node_get_parents(center));
            };
            unsigned long touched = 0;
            ASSERT_NO_FATAL_FAILURE(bx::test::delete_in_random_order(others, 3, list, &touched));
            // The places of a loaded domain's links: each list copied once,
            // each link seen twice.
            EXPECT_LE(touched, (loaded ? 8 : 4) * count);
            EXPECT_TRUE(list().empty());
        }
}

}  // namespace
