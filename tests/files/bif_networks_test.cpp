// tests/files/bif_networks_test.cpp: the standard networks found,
// converted from BIF into NET text and read through the NET file reader,
// give the same nodes, states, parents and tables as the same networks
// built by calls; the smaller ones also compile to the same beliefs. (The
// largest ones are compiled and compared by bench/net_networks_bench.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "bif_to_net.h"
#include "support/parse_messages.h"
#include "support/standard_networks.h"
#include "support/test_domain.h"
#include "support/tolerances.h"

namespace {

using bx::test::compiled_here;
using bx::test::domain_ptr;
using bx::test::networks_directory;
using bx::test::standard_networks;

// The variable index of every node of a domain, given the nodes by index.
std::unordered_map<bx_node_t, size_t> index_of(const std::vector<bx_node_t>& nodes)
{
    std::unordered_map<bx_node_t, size_t> result;
    for (size_t i = 0; i < nodes.size(); ++i) result.emplace(nodes[i], i);
    return result;
}

// Compares every entry of two tables over the same variables in whatever
// node order, through the variables' states.
void expect_same_table(bx_table_t read, const std::unordered_map<bx_node_t, size_t>& read_index, bx_table_t built,
                       const std::vector<bx_node_t>& built_nodes)
{
    ASSERT_EQ(bx_table_get_size(built), bx_table_get_size(read));
    std::vector<bx_node_t> read_list, built_list;
    for (bx_node_t* n = bx_table_get_nodes(read); *n; ++n) read_list.push_back(*n);
    for (bx_node_t* n = bx_table_get_nodes(built); *n; ++n) built_list.push_back(*n);
    ASSERT_EQ(built_list.size(), read_list.size());
    std::vector<size_t> position(read_list.size());  // read node k is built node position[k]
    for (size_t k = 0; k < read_list.size(); ++k) {
        const bx_node_t counterpart = built_nodes[read_index.at(read_list[k])];
        position[k] = std::find(built_list.begin(), built_list.end(), counterpart) - built_list.begin();
        ASSERT_LT(position[k], built_list.size());
    }
    const bx_number_t* read_data = bx_table_get_data(read);
    const bx_number_t* built_data = bx_table_get_data(built);
    std::vector<size_t> read_states(read_list.size()), built_states(read_list.size());
    size_t mismatches = 0;
    for (size_t e = 0; e < bx_table_get_size(read); ++e) {
        ASSERT_EQ(0, bx_table_get_configuration_from_index(read, read_states.data(), e));
        for (size_t k = 0; k < read_list.size(); ++k) built_states[position[k]] = read_states[k];
        const bx_index_t b = bx_table_get_index_from_configuration(built, built_states.data());
        if (read_data[e] != built_data[b] && ++mismatches <= 3) ADD_FAILURE() << "entry " << e;
    }
    EXPECT_EQ(0u, mismatches);
}

TEST(BifNetworks, EveryStandardNetworkReadsAsNetWithTheTablesBuiltByCalls)
{
    const std::vector<std::string> names = bx::test::found_standard_networks();
    if (names.empty()) GTEST_SKIP() << bx::test::no_networks_reason();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const bif::network net = bif::read_file(networks_directory() + "/" + name + ".bif");
        // Both forms of table data, on alternate networks of the whole list
        // (so that a network is read in the same form whichever are found).
        const size_t n =
            std::find(standard_networks.begin(), standard_networks.end(), name) - standard_networks.begin();
        const bif::data_form form = n % 2 ? bif::data_form::nested : bif::data_form::flat;
        bx::test::temporary_file file(bif::to_net(net, form));
        std::vector<bx::test::parse_message> messages;
        domain_ptr read(bx_net_parse_domain(file.path.c_str(), bx::test::collect_message, &messages));
        ASSERT_TRUE(read) << bx_error_name(bx_error_code());
        EXPECT_TRUE(messages.empty());
        EXPECT_STREQ(file.path.c_str(), bx_domain_get_file_name(read.get()));

        domain_ptr built(bx_new_domain());
        const std::vector<bx_node_t> built_nodes = bif::build(built.get(), net);
        bif::fill_tables(built_nodes, net, /*normalize=*/false);

        const std::vector<std::string> node_names = bif::net_names(net);
        std::vector<bx_node_t> read_nodes;
        for (const std::string& node_name : node_names)
            read_nodes.push_back(bx_domain_get_node_by_name(read.get(), node_name.c_str()));
        ASSERT_EQ(net.variables.size(), read.get()->node_count);
        const auto read_index = index_of(read_nodes);
        for (size_t i = 0; i < net.variables.size(); ++i) {
            SCOPED_TRACE(net.variables[i].name);
            bx_node_t node = read_nodes[i];
            ASSERT_NE(nullptr, node);
            ASSERT_EQ(net.variables[i].states.size(), bx_node_get_number_of_states(node));
            for (size_t s = 0; s < net.variables[i].states.size(); ++s)
                EXPECT_EQ(net.variables[i].states[s], bx_node_get_state_label(node, s));
            std::vector<bx_node_t> parents;
            for (size_t p : net.variables[i].parents) parents.push_back(read_nodes[p]);
            std::vector<bx_node_t> read_parents;
            for (bx_node_t* p = bx_node_get_parents(node); *p; ++p) read_parents.push_back(*p);
            EXPECT_EQ(parents, read_parents) << "parents in the order written";
            expect_same_table(bx_node_get_table(node), read_index, bx_node_get_table(built_nodes[i]), built_nodes);
        }

        if (!compiled_here.count(name)) continue;
        ASSERT_EQ(0, bx_domain_compile(read.get()));
        ASSERT_EQ(0, bx_domain_compile(built.get()));
        const double tolerance = bx::test::per_number_type(1e-4, 1e-9);  // big tables of the standard networks
        for (size_t i = 0; i < net.variables.size(); ++i)
            for (size_t s = 0; s < net.variables[i].states.size(); ++s)
                EXPECT_NEAR(bx_node_get_belief(built_nodes[i], s), bx_node_get_belief(read_nodes[i], s), tolerance)
                    << net.variables[i].name << " state " << s;
    }
}

}  // namespace
