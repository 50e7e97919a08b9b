// tests/model/domain_test.cpp: a new domain's defaults, the file-name and
// node-size accessors, uncompilation (what it frees and what it keeps) and
// deletion of a domain that owns something of every kind.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "learning/learning.h"
#include "model/model.h"
#include "tables/tables.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;

using bx::test::domain_ptr;

// Sets the state count by writing the node's field directly, not through an API call. A null node
// from a failed bx_domain_new_node is passed back unchanged, so callers that need a node must
// check it themselves.
bx_node_t discrete_chance(bx_domain_t domain, size_t states)
{
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    if (node) node->discrete.number_of_states = states;
    return node;
}

// A linked table over the given nodes, with data.
bx_table_t make_table(bx_domain_t domain, std::vector<bx_node_t> nodes, bx_table_role_t role,
                      bx_table_kind_t kind = bx_table_kind_probability)
{
    // _bx_create_table reads a null-terminated node array. The vector is taken by value, so
    // appending the terminator here never changes the caller's list.
    nodes.push_back(nullptr);
    return _bx_create_table(domain, nodes.data(), kind, role, 1);
}

// The node's own table over itself and its parents.
bx_table_t give_node_table(bx_node_t node)
{
    std::vector<bx_node_t> nodes{node};
    // The node comes first, then its parents in list order, so the node varies slowest in the new
    // table. The parents array is null-terminated, and the `parent &&` guard also covers a node
    // whose parent list is null.
    for (bx_node_t* parent = _bx_node_parents(node); parent && *parent; ++parent) nodes.push_back(*parent);
    bx_table_t table = make_table(node->home, nodes, bx_table_role_node);
    // Links the table and the node both ways, owner and node->table. The uncompile tests then
    // expect exactly these node tables to survive.
    table->owner = node;
    node->table = table;
    return table;
}

// A control linked into the domain's list, with a map of its own.
_bx_control_structure* make_control(bx_domain_t domain)
{
    // Zeroed, so every pointer field not set below stays null and uncompilation sees nothing more
    // than this function attached.
    auto* control = _bx_allocate_zeroed<_bx_control_structure>();
    control->domain = domain;
    control->discrete_map = _bx_allocate_array<_bx_map_entry>(3);
    // Pushes the control at the head of the domain's list, and its id is the new count. The first
    // control gets id 1, the second id 2, and so on; uncompilation must bring both the list and
    // the count back to empty and zero.
    control->next = domain->controls;
    domain->controls = control;
    control->id = ++domain->control_count;
    return control;
}

using bx::test::owned_list;

// Builds by hand everything that triangulation and compilation would leave
// in a domain of two discrete nodes a -> b: two cliques joined by a link, a
// junction tree, controls, clique, separator, belief and evidence tables,
// the nodes' compiled fields, sensitivity data, orders, saved potentials and
// MAP results. Uncompilation must free all of it.
void pretend_compiled(bx_domain_t domain, bx_node_t a, bx_node_t b)
{
    // A single junction tree with index 1 over both nodes. Its decision order is an empty owned
    // list, which uncompilation must still free.
    auto* tree = _bx_allocate_zeroed<_bx_jt_structure>();
    tree->domain = domain;
    tree->index = 1;
    tree->nodes = owned_list<_bx_node_structure>({a, b});
    tree->decision_order = owned_list<_bx_node_structure>({});
    domain->junction_trees = tree;
    domain->junction_tree_count = 1;

    _bx_clique_structure* cliques[2];
    // Each clique is pushed at the head of domain->cliques, so the list runs cliques[1] then
    // cliques[0], with indexes 2 and 1. Each clique gets its own table over a and b with the
    // clique role.
    for (size_t i = 0; i < 2; ++i) {
        auto* clique = _bx_allocate_zeroed<_bx_clique_structure>();
        clique->domain = domain;
        clique->junction_tree = tree;
        clique->index = i + 1;
        clique->probability_table = make_table(domain, {a, b}, bx_table_role_clique);
        clique->next = domain->cliques;
        domain->cliques = clique;
        cliques[i] = clique;
    }
    domain->clique_count = 2;
    tree->root = cliques[0];
    tree->cliques = owned_list<_bx_clique_structure>({cliques[0], cliques[1]});
    // Each clique gets one neighbor link to the other, and each link has its own separator
    // control. That makes two controls so far, with ids 1 and 2.
    for (size_t i = 0; i < 2; ++i) {
        auto* link = _bx_allocate_zeroed<_bx_neighbor_structure>();
        link->neighbor = cliques[1 - i];
        link->separator_control = make_control(domain);
        cliques[i]->neighbors = link;
        cliques[i]->neighbor_array = owned_list<_bx_clique_structure>({cliques[1 - i]});
    }
    // This separator table is only linked into the domain's table list and no clique points to it.
    // Uncompilation therefore has to find it by walking the list and checking its role.
    make_table(domain, {a}, bx_table_role_separator);

    // Each node gets three controls (belief, table, evidence), so the domain ends with 8 controls.
    // The compiled tables number 7: two clique tables, one separator, two belief and two evidence
    // tables.
    for (bx_node_t node : {a, b}) {
        node->junction_tree = tree;
        node->belief_control = make_control(domain);
        node->table_clique = cliques[0];
        node->table_control = make_control(domain);
        // a is eliminated first and b second, and each node's fill-in link and moral neighbor list
        // points at the other node.
        node->elimination_number = node == a ? 1 : 2;
        node->sensitivity_block = _bx_allocate_array<bx_number_t>(4);
        // Two zeroed column pointers; the 4-entry block above holds the numbers they would point
        // into.
        node->sensitivity_columns = _bx_allocate_zeroed<bx_number_t*>(2);
        auto* fill_in = _bx_allocate_zeroed<_bx_fill_in_link>();
        fill_in->node = node == a ? b : a;
        node->fill_ins = fill_in;
        node->moral_neighbors = owned_list<_bx_node_structure>({node == a ? b : a});
        node->elimination_class = 3;
        node->belief_table = make_table(domain, {node}, bx_table_role_belief);
        node->conflict_clique = cliques[1];
        node->decision_descendants = owned_list<_bx_node_structure>({});
        node->discrete.evidence_control = make_control(domain);
        node->discrete.evidence_clique = cliques[1];
        node->discrete.evidence_table = make_table(domain, {node}, bx_table_role_evidence);
        // Uncompilation is expected to reset this to -1, not to 0.
        node->discrete.propagated_state = 1;
    }

    domain->sensitivity_valid = 1;
    // Two records, of which only the first owns a sensitivity set. The second record's set stays
    // null from the zeroed allocation.
    domain->sensitivity_records = _bx_allocate_zeroed<_bx_sensitivity_record>(2);
    domain->sensitivity_records[0].sensitivity_set = owned_list<_bx_node_structure>({a});
    domain->sensitivity_count = 2;
    domain->compiled = 1;
    domain->decision_order = owned_list<_bx_node_structure>({});
    domain->elimination_order = owned_list<_bx_node_structure>({a, b});
    // Every saved-potential slot gets its own 32-byte block, so any slot uncompilation skips shows
    // up as a leak.
    for (void*& saved : domain->saved_potentials) saved = _bx_allocate(32);
    domain->compressed = 1;
    domain->log_likelihood_valid = 1;
    domain->map_count = 2;
    domain->map_node_count = 2;
    // Two configurations of two entries each, matching map_count and map_node_count, plus one
    // probability per configuration.
    domain->map_configurations = _bx_allocate_array<size_t*>(2);
    for (size_t i = 0; i < 2; ++i) domain->map_configurations[i] = _bx_allocate_array<size_t>(2);
    domain->map_probabilities = _bx_allocate_array<double>(2);
}

size_t tables_with_role(bx_domain_t domain, int role)
{
    size_t count = 0;
    // The comparison adds 1 for each table with a matching role and 0 otherwise, over the domain's
    // whole table list.
    for (bx_table_t table = domain->tables; table; table = table->next) count += table->role == role;
    return count;
}

TEST(NewDomain, HasTheDefaults)
{
    domain_ptr domain(bx_new_domain());
    ASSERT_NE(nullptr, domain);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(nullptr, bx_domain_get_first_node(domain.get()));
    EXPECT_EQ(size_t{0}, domain->node_count);
    EXPECT_EQ(size_t{10000}, domain->grain_size);
    EXPECT_EQ(size_t{1}, domain->concurrency_level);
    EXPECT_EQ(0.05, domain->significance_level);
    EXPECT_EQ(0.0001, domain->log_likelihood_tolerance);
    EXPECT_EQ(size_t{0}, domain->max_em_iterations);
    EXPECT_EQ(size_t{0}, domain->max_separators);
    EXPECT_EQ(-1, domain->requisite_parents_marker);
    EXPECT_EQ(nullptr, domain->log_file);
    EXPECT_EQ(nullptr, domain->junction_trees);
    EXPECT_EQ(nullptr, domain->class_collection);
    EXPECT_EQ(0u, domain->print_ring_index);

    // The generator starts where seeding with 310952 puts it.
    domain_ptr reseeded(bx_new_domain());
    // Drawing five deviates first moves the generator on, so the match below shows that seeding
    // resets it. Without these draws, the two generators could agree simply because neither had
    // advanced.
    for (int i = 0; i < 5; ++i) (void)bx_domain_get_uniform_deviate(reseeded.get());
    ASSERT_EQ(0, bx_domain_seed_random(reseeded.get(), 310952));
    // 250 draws are compared pairwise, one from each domain in turn, so the two sequences must
    // agree from the first draw on.
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ(bx_domain_get_uniform_deviate(reseeded.get()),
                  bx_domain_get_uniform_deviate(domain.get()));
}

TEST(NewDomain, FailsWithNoMemory)
{
    // An argument of 0 makes the very first allocation fail. The reset to -1 comes before the
    // expectations, so their own bookkeeping and later tests allocate normally.
    fail_allocation_after(0);
    bx_domain_t domain = bx_new_domain();
    fail_allocation_after(-1);
    EXPECT_EQ(nullptr, domain);
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
}

TEST(DomainAccessors, NullArgumentsAreUsageErrors)
{
    stale_error_code();
    EXPECT_EQ(bx_error_usage, bx_domain_delete(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(bx_error_usage, bx_domain_uncompile(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // Each getter that returns a pointer is checked after the code is cleared to none, so the
    // usage error seen afterwards comes from that call.
    _bx_error_code = bx_error_none;
    EXPECT_EQ(nullptr, bx_domain_get_file_name(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    _bx_error_code = bx_error_none;
    EXPECT_EQ(nullptr, bx_domain_get_filename(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    _bx_error_code = bx_error_none;
    EXPECT_EQ(nullptr, bx_class_get_file_name(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // The node-size calls are checked only by their return value; the global error code is not
    // examined for them.
    EXPECT_EQ(bx_error_usage, bx_domain_set_node_size(nullptr, 1, 2));
    int width = 0, height = 0;
    EXPECT_EQ(bx_error_usage, bx_domain_get_node_size(nullptr, &width, &height));
    EXPECT_EQ(bx_error_usage, bx_class_set_node_size(nullptr, 1, 2));
    EXPECT_EQ(bx_error_usage, bx_class_get_node_size(nullptr, &width, &height));
}

TEST(DomainAccessors, FileName)
{
    domain_ptr domain(bx_new_domain());
    // Presets a usage error so the next check shows that a successful getter resets the code to
    // none, even when it returns null for a domain without a file name.
    _bx_error_code = bx_error_usage;
    EXPECT_EQ(nullptr, bx_domain_get_file_name(domain.get()));
    EXPECT_EQ(bx_error_none, bx_error_code());

    // The domain gets its own copy of the path. All three getters below then return that same
    // string, whether reached through the domain or through its class.
    domain->file_name = _bx_copy_file_name("networks/asia.net");
    EXPECT_STREQ("networks/asia.net", bx_domain_get_file_name(domain.get()));
    EXPECT_STREQ("networks/asia.net", bx_domain_get_filename(domain.get()));
    EXPECT_STREQ("networks/asia.net", bx_class_get_file_name(_bx_domain_class(domain.get())));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

TEST(DomainAccessors, NodeSize)
{
    domain_ptr domain(bx_new_domain());
    // Both outputs are preset to 1, so reading back 0 shows that the getter wrote them for a new
    // domain.
    int width = 1, height = 1;
    EXPECT_EQ(0, bx_domain_get_node_size(domain.get(), &width, &height));
    EXPECT_EQ(0, width);
    EXPECT_EQ(0, height);
    // A negative height is accepted and read back unchanged, so the setter does no range check.
    EXPECT_EQ(0, bx_domain_set_node_size(domain.get(), 80, -40));
    EXPECT_EQ(0, bx_domain_get_node_size(domain.get(), &width, &height));
    EXPECT_EQ(80, width);
    EXPECT_EQ(-40, height);

    // The class setter overwrites the 80 and -40 stored through the domain, which shows that both
    // views share one node size.
    EXPECT_EQ(0, bx_class_set_node_size(_bx_domain_class(domain.get()), 7, 9));
    EXPECT_EQ(0, bx_class_get_node_size(_bx_domain_class(domain.get()), &width, &height));
    EXPECT_EQ(7, width);
    EXPECT_EQ(9, height);

    EXPECT_EQ(bx_error_usage, bx_domain_get_node_size(domain.get(), nullptr, &height));
    EXPECT_EQ(bx_error_usage, bx_domain_get_node_size(domain.get(), &width, nullptr));
    // Passing the same pointer for width and height is refused, like a null pointer.
    EXPECT_EQ(bx_error_usage, bx_domain_get_node_size(domain.get(), &width, &width));
    EXPECT_EQ(7, width);  // untouched by the failed calls
}

TEST(Uncompile, WithoutForestFreesNothingButClearsTheFlags)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = discrete_chance(domain.get(), 2);
    give_node_table(a);
    // The sample and both function-values flags are set with no junction forest, to show that
    // uncompilation clears them even when there is nothing to free.
    domain->sample_valid = 1;
    domain->function_values_valid[bx_function_values_from_beliefs] = domain->function_values_valid[bx_function_values_from_sample] = 1;
    // The node table is the only table, and its count must not change.
    size_t table_count = domain->table_count;

    // A successful call has to reset this preset usage error to none.
    _bx_error_code = bx_error_usage;
    EXPECT_EQ(0, bx_domain_uncompile(domain.get()));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(0, domain->sample_valid);
    EXPECT_EQ(0, domain->function_values_valid[bx_function_values_from_beliefs]);
    EXPECT_EQ(0, domain->function_values_valid[bx_function_values_from_sample]);
    EXPECT_EQ(table_count, domain->table_count);
    EXPECT_NE(nullptr, a->table);
}

TEST(Uncompile, FreesTheForestAndKeepsTheModel)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = discrete_chance(domain.get(), 2);
    bx_node_t b = discrete_chance(domain.get(), 2);
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_node_set_name(a, "A"));
    ASSERT_EQ(0, bx_node_set_label(b, "the child"));
    bx_table_t a_table = give_node_table(a);
    bx_table_t b_table = give_node_table(b);
    // A distinctive value in b's table, so the test can show that the data survives, not just the
    // table pointer.
    b_table->data[3] = 0.25f;
    // An experience table owned by a counts as part of the model: it is one of the three tables
    // expected to remain afterwards.
    bx_table_t experience = make_table(domain.get(), {a}, bx_table_role_node, bx_table_kind_experience);
    a->experience_table = experience;
    experience->owner = a;
    ASSERT_EQ(0, bx_node_enter_finding(b, 1, 0.5f));
    bx_domain_set_attribute(domain.get(), "author", "me");
    // The chain block itself survives uncompilation; its compiled parts are attached only after
    // pretend_compiled below.
    _bx_chain_block_structure* block = _bx_new_chain_block(domain.get());
    block->members = owned_list<_bx_node_structure>({});

    pretend_compiled(domain.get(), a, b);
    // These controls come from make_control, so they also sit in the domain's control list. The
    // block's pointers must be cleared along with that list, or they would dangle.
    block->block_control = make_control(domain.get());
    block->potential_controls = owned_list<_bx_control_structure>({make_control(domain.get())});
    block->parent_table = make_table(domain.get(), {a}, bx_table_role_temporary);
    domain->sample_valid = 1;
    // A changed grain size and generator cursor, to show that uncompilation leaves settings and
    // the random state alone.
    domain->grain_size = 77;
    domain->random.cursor = 42;

    EXPECT_EQ(0, bx_domain_uncompile(domain.get()));
    EXPECT_EQ(bx_error_none, bx_error_code());

    EXPECT_EQ(nullptr, domain->cliques);
    EXPECT_EQ(size_t{0}, domain->clique_count);
    EXPECT_EQ(nullptr, domain->junction_trees);
    EXPECT_EQ(size_t{0}, domain->junction_tree_count);
    EXPECT_EQ(nullptr, domain->controls);
    EXPECT_EQ(size_t{0}, domain->control_count);
    EXPECT_EQ(size_t{0}, tables_with_role(domain.get(), bx_table_role_clique));
    EXPECT_EQ(size_t{0}, tables_with_role(domain.get(), bx_table_role_separator));
    EXPECT_EQ(size_t{0}, tables_with_role(domain.get(), bx_table_role_belief));
    EXPECT_EQ(size_t{0}, tables_with_role(domain.get(), bx_table_role_evidence));
    EXPECT_EQ(size_t{0}, tables_with_role(domain.get(), bx_table_role_temporary));
    EXPECT_EQ(size_t{3}, domain->table_count);  // the two node tables and the experience table
    for (bx_node_t node : {a, b}) {
        EXPECT_EQ(nullptr, node->sensitivity_block);
        EXPECT_EQ(nullptr, node->sensitivity_columns);
        EXPECT_EQ(nullptr, node->fill_ins);
        EXPECT_EQ(nullptr, node->junction_tree);
        EXPECT_EQ(nullptr, node->belief_control);
        EXPECT_EQ(nullptr, node->table_clique);
        EXPECT_EQ(nullptr, node->table_control);
        EXPECT_EQ(size_t{0}, node->elimination_number);
        EXPECT_EQ(nullptr, node->moral_neighbors);
        EXPECT_EQ(0, node->elimination_class);
        EXPECT_EQ(nullptr, node->belief_table);
        EXPECT_EQ(nullptr, node->expected_utility_table);
        EXPECT_EQ(nullptr, node->conflict_clique);
        EXPECT_EQ(nullptr, node->decision_descendants);
        EXPECT_EQ(nullptr, node->discrete.evidence_control);
        EXPECT_EQ(nullptr, node->discrete.evidence_clique);
        EXPECT_EQ(nullptr, node->discrete.evidence_table);
        // Back to -1, the value meaning no propagated state.
        EXPECT_EQ(-1, node->discrete.propagated_state);
    }
    EXPECT_EQ(0, domain->sensitivity_valid);
    EXPECT_EQ(nullptr, domain->sensitivity_records);
    EXPECT_EQ(size_t{0}, domain->sensitivity_count);
    EXPECT_EQ(0, domain->compiled);
    EXPECT_EQ(nullptr, block->block_control);
    EXPECT_EQ(nullptr, block->potential_controls);
    EXPECT_EQ(nullptr, block->parent_table);
    EXPECT_EQ(nullptr, domain->decision_order);
    EXPECT_EQ(nullptr, domain->elimination_order);
    for (void* saved : domain->saved_potentials) EXPECT_EQ(nullptr, saved);
    EXPECT_EQ(0, domain->compressed);
    EXPECT_EQ(0, domain->log_likelihood_valid);
    EXPECT_EQ(size_t{0}, domain->map_count);
    EXPECT_EQ(size_t{0}, domain->map_node_count);
    EXPECT_EQ(nullptr, domain->map_configurations);
    EXPECT_EQ(nullptr, domain->map_probabilities);
    EXPECT_EQ(0, domain->sample_valid);

    // What survives: the model, findings, settings and the generator.
    EXPECT_EQ(a_table, a->table);
    EXPECT_EQ(b_table, b->table);
    EXPECT_EQ(static_cast<bx_number_t>(0.25), b->table->data[3]);
    EXPECT_EQ(experience, a->experience_table);
    EXPECT_EQ(static_cast<bx_number_t>(0.5), b->discrete.entered_findings[1]);
    EXPECT_STREQ("A", a->name);
    EXPECT_STREQ("the child", bx_node_get_label(b));
    EXPECT_EQ(a, _bx_node_parents(b)[0]);
    EXPECT_STREQ("me", bx_domain_get_attribute(domain.get(), "author"));
    EXPECT_EQ(block, domain->chain_blocks);
    EXPECT_EQ(size_t{77}, domain->grain_size);
    EXPECT_EQ(42u, domain->random.cursor);

    // A second uncompilation has nothing left to do.
    EXPECT_EQ(0, bx_domain_uncompile(domain.get()));
}

TEST(Uncompile, ClearsTheCompiledStateOfContinuousNodes)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t x = bx_domain_new_node(domain.get(), bx_node_category_chance, bx_node_kind_continuous);
    // Marks the node as propagated and entered, so the checks below separate what uncompilation
    // clears from what it keeps.
    x->continuous.propagated = 1;
    x->continuous.entered = 1;
    x->continuous.entered_value = 2.5;
    // A bare tree with no cliques or nodes is enough to count as a forest. Uncompilation frees it
    // and clears the node's pointer to it.
    auto* tree = _bx_allocate_zeroed<_bx_jt_structure>();
    tree->domain = domain.get();
    domain->junction_trees = tree;
    domain->junction_tree_count = 1;
    x->junction_tree = tree;

    EXPECT_EQ(0, bx_domain_uncompile(domain.get()));
    EXPECT_EQ(0, x->continuous.propagated);
    // The entered finding and its value survive; only the propagated flag is reset.
    EXPECT_EQ(1, x->continuous.entered);
    EXPECT_EQ(2.5, x->continuous.entered_value);
    EXPECT_EQ(nullptr, x->junction_tree);
}

// The elimination order of a domain without nodes is an empty list that the
// domain caches without a junction forest: the next structural change drops
// it (a later order is not that stale one), and so does deletion (the
// sanitizer build reports the leak otherwise).
TEST(Uncompile, DropsTheEliminationOrderOfAnEmptyDomain)
{
    bx_domain_t domain = bx_new_domain();
    // With no nodes, the order is a non-null list whose first entry is already the terminator.
    bx_node_t* empty = bx_domain_get_elimination_order(domain);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(nullptr, empty[0]);
    // Deleted without uncompiling first, so deletion itself has to free the cached empty order.
    EXPECT_EQ(0, bx_domain_delete(domain));

    domain_ptr grown(bx_new_domain());
    // Caches the empty order before any node exists; the nodes and link added next must drop it.
    ASSERT_NE(nullptr, bx_domain_get_elimination_order(grown.get()));
    bx_node_t a = discrete_chance(grown.get(), 2);
    bx_node_t b = discrete_chance(grown.get(), 2);
    ASSERT_EQ(0, bx_node_add_parent(b, a));
    ASSERT_EQ(0, bx_domain_triangulate(grown.get(), bx_triangulation_method_clique_size));
    bx_node_t* order = bx_domain_get_elimination_order(grown.get());
    ASSERT_NE(nullptr, order);
    // Two entries show that the order was rebuilt for the new nodes rather than the cached empty
    // list being returned.
    EXPECT_EQ(2u, _bx_node_list_length(order));
}

// Compilation makes the node tables of a new chain while it makes the
// compiled tables, so the two kinds alternate in the table list. Uncompiling
// frees the compiled ones in one walk: no table's id is lowered more than
// once per freed table (one at a time, every freed table lowered all newer
// ones, quadratic in the chain's length), and the node tables keep dense ids.
TEST(Uncompile, FreesTheCompiledTablesOfALongChainInOneWalk)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t previous = nullptr;
    // Each node takes the previous one as its only parent, making a single chain of 2000 binary
    // nodes.
    for (int i = 0; i < 2000; ++i) {
        bx_node_t node = discrete_chance(domain.get(), 2);
        if (previous) {
            ASSERT_EQ(0, bx_node_add_parent(node, previous));
        }
        previous = node;
    }
    ASSERT_EQ(0, bx_domain_compile(domain.get()));
    // Counts the node tables together with the compiled ones, and bounds the id lowering allowed
    // below.
    const size_t compiled_count = domain->table_count;
    const unsigned long before = bx::detail::table_ids_lowered();
    ASSERT_EQ(0, bx_domain_uncompile(domain.get()));
    // The counter measures id lowerings during this one call. At most one per table in the
    // compiled domain keeps the walk linear, where freeing tables one at a time would be
    // quadratic.
    EXPECT_LE(bx::detail::table_ids_lowered() - before, compiled_count);
    // Only the 2000 node tables remain after the compiled ones are freed.
    ASSERT_EQ(2000u, domain->table_count);
    // The newest table sits at the head of the list, so ids must run down from 2000 to 1 with no
    // gaps.
    size_t id = domain->table_count;
    for (bx_table_t table = domain->tables; table; table = table->next) {
        EXPECT_EQ(bx_table_role_node, table->role);
        EXPECT_EQ(id--, table->id);
    }
}

// A chain of 100,000 nodes compiles, propagates, uncompiles, is triangulated
// and compiled again and is deleted compiled: every walk over its nodes,
// tables and cliques is iterative and none renumbers the tables one at a
// time.
TEST(Uncompile, AChainOfAHundredThousandNodesCompilesUncompilesAndIsDeleted)
{
    constexpr size_t chain_length = 100000;
    bx_domain_t domain = bx_new_domain();
    bx_node_t first = nullptr, previous = nullptr;
    for (size_t i = 0; i < chain_length; ++i) {
        bx_node_t node = discrete_chance(domain, 2);
        if (previous) {
            ASSERT_EQ(0, bx_node_add_parent(node, previous));
        } else {
            first = node;
        }
        previous = node;
    }
    ASSERT_EQ(0, bx_domain_compile(domain));
    // Puts evidence on the head of the chain, so the propagation below has to pass messages along
    // all 100,000 nodes.
    ASSERT_EQ(0, bx_node_select_state(first, 1));
    ASSERT_EQ(0, bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal));
    EXPECT_NEAR(0.5, bx_node_get_belief(previous, 1), 1e-5);
    const unsigned long uncompile_before = bx::detail::table_ids_lowered();
    ASSERT_EQ(0, bx_domain_uncompile(domain));
    // The bound allows three lowerings per node, which is still linear in the chain length;
    // one-at-a-time renumbering would far exceed it.
    EXPECT_LE(bx::detail::table_ids_lowered() - uncompile_before, 3 * chain_length);
    EXPECT_EQ(chain_length, domain->table_count);
    ASSERT_EQ(0, bx_domain_triangulate(domain, bx_triangulation_method_clique_size));
    ASSERT_EQ(0, bx_domain_compile(domain));
    const size_t table_count = domain->table_count;
    const unsigned long before = bx::detail::table_ids_lowered();
    // Deleted while compiled, so the forest and the model are freed in one call, and the lowering
    // count is again bounded by the number of tables.
    EXPECT_EQ(0, bx_domain_delete(domain));
    EXPECT_LE(bx::detail::table_ids_lowered() - before, table_count);
}

// Deletion runs under the leak checker of the sanitizer build: a domain that
// owns something of every kind must leave nothing behind.
TEST(DeleteDomain, FreesEverythingItOwns)
{
    bx_domain_t domain = bx_new_domain();
    std::vector<bx_node_t> nodes;
    // Twelve binary chance nodes plus one unlinked continuous node; the loop below chains the
    // twelve discrete nodes.
    for (int i = 0; i < 12; ++i) nodes.push_back(discrete_chance(domain, 2));
    bx_node_t x = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_continuous);
    ASSERT_NE(nullptr, x);
    for (size_t i = 1; i < nodes.size(); ++i) ASSERT_EQ(0, bx_node_add_parent(nodes[i], nodes[i - 1]));
    for (bx_node_t node : nodes) {
        // Every node must have a name so the lookup by name further down can build the domain's
        // name index.
        ASSERT_NE(nullptr, bx_node_get_name(node));
        give_node_table(node);
        ASSERT_EQ(0, bx_node_set_label(node, "label"));
        ASSERT_EQ(0, bx_node_set_attribute(node, "key", "value"));
        ASSERT_EQ(0, bx_node_set_state_label(node, 1, "yes"));
        // Each node gets a label, an attribute, a state label and a finding, each of which
        // deletion must free per node.
        ASSERT_EQ(0, bx_node_enter_finding(node, 0, 0.5f));
    }
    // A numeric subtype with a state value, so nodes[0] also carries state values.
    ASSERT_EQ(0, bx_node_set_subtype(nodes[0], bx_node_subtype_number));
    ASSERT_EQ(0, bx_node_set_state_value(nodes[0], 0, 1.5));
    ASSERT_EQ(nodes[5], bx_domain_get_node_by_name(domain, "C6"));  // builds the name index
    ASSERT_NE(nullptr, domain->name_index);
    // One constraint between two discrete nodes and one toward the continuous node, so deletion
    // meets constraints of both kinds.
    ASSERT_EQ(0, bx_node_set_edge_constraint(nodes[0], nodes[3], bx_edge_constraint_edge_forbidden));
    ASSERT_EQ(0, bx_node_set_edge_constraint(nodes[3], x, bx_edge_constraint_edge_required));
    bx_node_t model_nodes[] = {nodes[0], nullptr};
    nodes[2]->model = _bx_new_model(nodes[2], model_nodes);  // copies the list
    ASSERT_NE(nullptr, nodes[2]->model);
    // An empty owned list is still an allocation, so the leak checker catches it if deletion skips
    // it.
    nodes[2]->source_path = owned_list<_bx_node_structure>({});
    ASSERT_NE(nullptr, bx_node_get_ancestors(nodes[4]));

    _bx_chain_block_structure* block = _bx_new_chain_block(domain);
    block->members = owned_list<_bx_node_structure>({});
    // The block's potential is also linked into the domain's table list, so deletion sees this
    // table from two places.
    block->potentials = owned_list<_bx_table_structure>({make_table(domain, {nodes[1]}, bx_table_role_node)});

    // Case data for a capacity of three cases, held by the domain, by one discrete node and by the
    // continuous node.
    domain->case_capacity = 3;
    domain->case_count = 2;
    domain->case_counts = _bx_allocate_array<bx_number_t>(3);
    nodes[1]->discrete.case_states = _bx_allocate_array<int16_t>(3);
    x->continuous.case_values = _bx_allocate_array<double>(3);
    x->continuous.case_set = _bx_allocate_array<unsigned char>(3);

    // One result holding two tests, where only the second test owns a conditioning set; the first
    // set stays null from the zeroed allocation.
    domain->test_results = _bx_allocate_zeroed<_bx_test_results>(1);
    domain->test_result_count = 1;
    domain->test_results[0].tests = _bx_allocate_zeroed<_bx_independence_test>(2);
    domain->test_results[0].test_count = 2;
    domain->test_results[0].tests[1].conditioning_set = owned_list<_bx_node_structure>({nodes[2]});

    ASSERT_EQ(0, bx_domain_set_attribute(domain, "author", "me"));
    domain->file_name = _bx_copy_file_name("net.net");
    // Scratch buffers and the d-separation arrays, each allocated together with its stored size or
    // capacity.
    domain->scratch = _bx_allocate(100);
    domain->scratch_size = 100;
    ASSERT_EQ(0, _bx_allocate_node_array(&domain->dsep_result, &domain->dsep_capacity, 5));
    ASSERT_EQ(0, _bx_allocate_node_array(&domain->dconnect_scratch, &domain->dconnect_capacity, 5));
    domain->class_name = _bx_allocate_string("C");
    domain->inputs = owned_list<_bx_node_structure>({});
    domain->outputs = owned_list<_bx_node_structure>({});
    _bx_node_list_adopt(&domain->instances, owned_list<_bx_node_structure>({}));
    // An internal-role table over two nodes, linked into the domain's list but owned by no node.
    bx_table_t marginal = make_table(domain, {nodes[0], nodes[1]}, bx_table_role_internal);
    ASSERT_NE(nullptr, marginal);
    // Compiled state is added last, on top of the model, so deletion must free the forest as well
    // as everything above.
    pretend_compiled(domain, nodes[0], nodes[1]);

    // A successful deletion must reset this preset error code to none.
    _bx_error_code = bx_error_usage;
    EXPECT_EQ(0, bx_domain_delete(domain));
    EXPECT_EQ(bx_error_none, bx_error_code());
}

}  // namespace
