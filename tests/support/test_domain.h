// test_domain.h: a domain that a test deletes at its end, with shorthands for
// making its nodes and tables.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "bxapi.h"
#include "tables/tables.h"

namespace bx::test {

// Any non-NULL collection pointer makes a domain record a class; the tests
// that use it never read the collection itself, and the checking build
// reads it as a collection without members.
inline _bx_cc_structure fake_collection_storage{};
inline _bx_cc_structure* const fake_collection = &fake_collection_storage;

// A domain (or class) record that deletes itself. A record posing as a class
// of the fake collection leaves it first, as bx_domain_delete refuses classes.
struct domain_deleter {
    void operator()(bx_domain_t domain) const
    {
        if (domain && domain->class_collection == fake_collection) domain->class_collection = nullptr;
        bx_domain_delete(domain);
    }
};
using domain_ptr = std::unique_ptr<_bx_domain_structure, domain_deleter>;

// Deletes the nodes in an order shuffled by the seed, reading the list
// after some of the deletions: it must hold what it held at the start less
// the nodes deleted, in the same order. Adds the entries of link lists
// that the deletions touched to *touched.
inline void delete_in_random_order(std::vector<bx_node_t> doomed, unsigned seed,
                                   const std::function<std::vector<bx_node_t>()>& list, unsigned long* touched)
{
    std::vector<bx_node_t> expected = list();
    std::shuffle(doomed.begin(), doomed.end(), std::mt19937(seed));
    for (size_t i = 0; i < doomed.size(); ++i) {
        const unsigned long before = bx::detail::link_list_entries_touched();
        ASSERT_EQ(0, bx_node_delete(doomed[i]));
        *touched += bx::detail::link_list_entries_touched() - before;
        expected.erase(std::find(expected.begin(), expected.end(), doomed[i]));
        if (i % 500 == 250) {
            ASSERT_EQ(expected, list()) << "after " << i + 1 << " deletions";
        }
    }
}

struct test_domain {
    bx_domain_t domain = bx_new_domain();

    test_domain() = default;
    test_domain(const test_domain&) = delete;
    test_domain& operator=(const test_domain&) = delete;
    ~test_domain() { bx_domain_delete(domain); }

    bx_node_t node(bx_node_category_t category, bx_node_kind_t kind, size_t states = 0)
    {
        bx_node_t node = bx_domain_new_node(domain, category, kind);
        if (states) {
            EXPECT_EQ(0, bx_node_set_number_of_states(node, states));
        }
        return node;
    }
    bx_node_t discrete(size_t states) { return node(bx_node_category_chance, bx_node_kind_discrete, states); }
    bx_node_t continuous() { return node(bx_node_category_chance, bx_node_kind_continuous); }

    // A table over the nodes, made by the engine's internal constructor.
    bx_table_t make_table(std::vector<bx_node_t> nodes, bx_table_kind_t kind, bx_table_role_t role, int allocate)
    {
        nodes.push_back(nullptr);
        return _bx_create_table(domain, nodes.data(), kind, role, allocate);
    }
};

// A NULL-terminated list in the engine's allocator, as the records own them.
template <class T>
T** owned_list(std::vector<T*> items)
{
    items.push_back(nullptr);
    auto** list = _bx_allocate_array<T*>(items.size());
    std::copy(items.begin(), items.end(), list);
    return list;
}

}  // namespace bx::test
