// test_classes.h: a class collection that deletes itself at the end of a
// test, and shorthands for the classes, nodes and tables of its members.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bxapi.h"
#include "support/test_domain.h"

namespace bx::test {

struct collection_deleter {
    void operator()(bx_class_collection_t collection) const { bx_cc_delete(collection); }
};
using collection_ptr = std::unique_ptr<_bx_cc_structure, collection_deleter>;

inline collection_ptr new_collection()
{
    return collection_ptr(bx_new_class_collection());
}

// A new class of the collection, named when a name is given.
inline bx_class_t named_class(bx_class_collection_t collection, const char* name = nullptr)
{
    bx_class_t class_ = bx_cc_new_class(collection);
    EXPECT_NE(nullptr, class_);
    if (name) {
        EXPECT_EQ(0, bx_class_set_name(class_, name));
    }
    return class_;
}

// A discrete chance node of a class (or, cast, a domain), named when a
// name is given.
inline bx_node_t discrete_node(bx_class_t class_, size_t states, const char* name = nullptr)
{
    bx_node_t node = bx_class_new_node(class_, bx_node_category_chance, bx_node_kind_discrete);
    EXPECT_NE(nullptr, node);
    EXPECT_EQ(0, bx_node_set_number_of_states(node, states));
    if (name) {
        EXPECT_EQ(0, bx_node_set_name(node, name));
    }
    return node;
}

inline bx_class_t as_class(bx_domain_t domain)
{
    return reinterpret_cast<bx_class_t>(domain);
}

// The node's table, filled with the values in table order.
inline void set_table(bx_node_t node, const std::vector<double>& values)
{
    bx_table_t table = bx_node_get_table(node);
    ASSERT_NE(nullptr, table);
    ASSERT_EQ(values.size(), bx_table_get_size(table));
    bx_number_t* data = bx_table_get_data(table);
    for (size_t i = 0; i < values.size(); ++i) data[i] = bx_number_t(values[i]);
}

inline std::vector<double> table_values(bx_node_t node)
{
    bx_table_t table = bx_node_get_table(node);
    const bx_number_t* data = bx_table_get_data(table);
    return std::vector<double>(data, data + bx_table_get_size(table));
}

// A prefix followed by a number ("K12"), built by appending.
inline std::string numbered(const char* prefix, size_t number)
{
    std::string text = prefix;
    text += std::to_string(number);
    return text;
}

// The entries of a NULL-terminated list.
template <class T>
std::vector<T> entries_of(T* list)
{
    std::vector<T> result;
    for (; list && *list; ++list) result.push_back(*list);
    return result;
}

// The runtime domains registered with a home, and the homes a runtime
// domain is registered with, in the order of their registries.
inline std::vector<bx_domain_t> runtime_domains_of(const _bx_domain_structure* home)
{
    std::vector<bx_domain_t> domains;
    for (size_t i = 0; home->sources && i < home->sources->runtime_domains.count; ++i)
        domains.push_back(home->sources->runtime_domains.entries[i].domain);
    return domains;
}
inline std::vector<bx_domain_t> source_homes_of(const _bx_domain_structure* runtime)
{
    std::vector<bx_domain_t> homes;
    for (size_t i = 0; runtime->sources && i < runtime->sources->homes.count; ++i)
        homes.push_back(runtime->sources->homes.entries[i].domain);
    return homes;
}

// The names of the nodes of a NULL-terminated list.
inline std::vector<std::string> names_of(bx_node_t* list)
{
    std::vector<std::string> names;
    for (; list && *list; ++list) names.push_back(bx_node_get_name(*list));
    return names;
}

}  // namespace bx::test
