// tests/model/states_test.cpp: state counts with the reshaping and rollback
// of every table that holds the node, state labels, subtypes and state
// values, output clones following their master, and the argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "expressions/expressions.h"
#include "tables/tables.h"
#include "support/refusal.h"

namespace {

// Grows the list first, then appends into the room that makes. An ASSERT_EQ here returns only from
// append, not from the calling test, so a failed extend is still recorded as a failure while the
// caller goes on.
void append(bx_node_t** list, bx_node_t node)
{
    ASSERT_EQ(bx_error_none, _bx_node_list_extend(list));
    _bx_node_list_append(*list, node);
}

// A domain (or a stand-in for a class) with helpers that wire nodes together
// by hand, the way the link and class functions will.
struct Net {
    // Each Net owns one fresh domain and deletes it when it is destroyed. Every node and table
    // made through these helpers lives only as long as the Net that made it.
    bx_domain_t domain = bx_new_domain();
    ~Net() { bx_domain_delete(domain); }

    // Makes a discrete chance node with the given count. The count is checked with EXPECT, not
    // ASSERT, so the node is returned even when setting the count fails.
    bx_node_t node(size_t states)
    {
        bx_node_t n = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_number_of_states(n, states));
        return n;
    }
    // Needs no domain, so it is static. The child gains the parent through the unordered add, and
    // the parent is passed as the second argument.
    static void link(bx_node_t parent, bx_node_t child)
    {
        EXPECT_EQ(0, _bx_node_add_parent_unordered(child, parent));
    }
    // A table over the nodes whose entries are first, first + 1, ...
    bx_table_t table(std::vector<bx_node_t> nodes, bx_number_t first = 1, bx_table_kind_t kind = bx_table_kind_probability,
                     int allocate = 1)
    {
        // _bx_create_table takes a node array ended by a null, so the copy of the vector gets one
        // before its data is handed over.
        nodes.push_back(nullptr);
        bx_table_t t = _bx_create_table(domain, nodes.data(), kind, bx_table_role_node, allocate);
        // Checks t->data on every pass, so a table made without data is left unfilled while its
        // size still counts the entries.
        for (size_t i = 0; t->data && i < t->size; ++i) t->data[i] = first + bx_number_t(i);
        return t;
    }
    // Gives a utility owner a utility table and any other owner a probability table. It then links
    // table and owner both ways, so the state-count code can find the table through the node.
    bx_table_t own_table(bx_node_t owner, std::vector<bx_node_t> nodes, bx_number_t first = 1,
                         int allocate = 1)
    {
        bx_table_t t = table(nodes, first, owner->category == bx_node_category_utility
                                               ? bx_table_kind_utility
                                               : bx_table_kind_probability,
                             allocate);
        t->owner = owner;
        owner->table = t;
        return t;
    }
    // Makes `output` an output of this home and gives the other home an
    // instance of it whose clone of the output is returned.
    bx_node_t clone_into(Net& other, bx_node_t output)
    {
        // A node that is already an output keeps its place and is not appended again. Without
        // this, cloning the same output into two homes would list it twice.
        if (_bx_output_index(output) < 0) {
            output->interface_place = domain->output_count++;
            append(&domain->outputs, output);
        }
        bx_node_t instance = _bx_domain_new_node(other.domain, bx_node_category_instance,
                                                 bx_node_kind_none, bx_node_subtype_label);
        instance->instance_part.class_ = domain;
        EXPECT_EQ(0, _bx_reserve_instance(domain));
        _bx_instance_list_insert(domain, instance);
        bx_node_t clone = _bx_domain_new_node(other.domain, bx_node_category_chance,
                                              bx_node_kind_discrete, bx_node_subtype_label);
        clone->master = output;
        clone->instance = instance;
        // Copies the count before _bx_update_output_clone, so the update starts from the master's
        // current number of states.
        clone->discrete.number_of_states = output->discrete.number_of_states;
        _bx_update_output_clone(clone);
        append(&instance->instance_part.output_clones, clone);
        // Correct only because each home here has exactly one output, the one just cloned.
        instance->instance_part.clone_count = 1;  // the clone of the home's only output
        return clone;
    }
};

// A model of the owner over the model nodes, with expression slots.
_bx_model_structure* give_model(bx_node_t owner, std::vector<bx_node_t> nodes)
{
    nodes.push_back(nullptr);
    _bx_model_structure* model = _bx_new_model(owner, nodes.data());
    model->size = 2;
    model->expressions = _bx_allocate_zeroed<_bx_expr_structure*>(model->size);
    owner->model = model;
    return model;
}

// Fills one entry per state with 1. The tests only check whether the findings array is still
// present after a change of count.
void enter_findings(bx_node_t node)
{
    node->discrete.entered_findings = _bx_allocate_array<bx_number_t>(node->discrete.number_of_states);
    for (size_t i = 0; i < node->discrete.number_of_states; ++i) node->discrete.entered_findings[i] = 1;
}

// Copies size entries starting at data. It is called only on tables that have data.
std::vector<bx_number_t> entries(const _bx_table_structure* table)
{
    return {table->data, table->data + table->size};
}

// Concatenates the block the given number of times. For example, repeated({10, 11}, 3) gives {10,
// 11, 10, 11, 10, 11}.
std::vector<bx_number_t> repeated(std::vector<bx_number_t> block, size_t times)
{
    std::vector<bx_number_t> result;
    for (size_t i = 0; i < times; ++i) result.insert(result.end(), block.begin(), block.end());
    return result;
}

// Everything a failed edit must leave as it was: per discrete node its count,
// subtype, labels, values and findings; per table its size and data.
struct Snapshot {
    struct Node {
        size_t count;
        int subtype;
        std::vector<std::string> labels;
        std::vector<double> values;
        // Records only whether a findings array exists, not what it holds.
        bool findings;
        bool operator==(const Node&) const = default;
    };
    struct Table {
        size_t size;
        std::vector<bx_number_t> data;
        bool operator==(const Table&) const = default;
    };
    std::vector<Node> nodes;
    std::vector<Table> tables;
    bool operator==(const Snapshot&) const = default;
};

// Walks each domain's node list and table list in order. Two snapshots therefore compare equal
// only if the same nodes and tables come out in the same order with equal contents.
Snapshot snapshot(std::initializer_list<bx_domain_t> domains)
{
    Snapshot s;
    for (bx_domain_t domain : domains) {
        for (bx_node_t node = domain->first_node; node; node = node->next) {
            // Only discrete nodes carry counts, labels and values, so every other kind is skipped.
            if (node->kind != bx_node_kind_discrete) continue;
            Snapshot::Node n{node->discrete.number_of_states, node->discrete.subtype, {}, {},
                             node->discrete.entered_findings != nullptr};
            // Reads labels for states 0 to count − 1. It reads nothing when the count is 100 or
            // more, so the 2^40-state nodes of the size tests are never walked.
            for (size_t i = 0; i < n.count && n.count < 100; ++i)
                n.labels.push_back(_bx_node_get_state_label(node, i));
            // Reads count + 1 values, one past the last state, because an interval node has an
            // upper bound there. For other subtypes that read is a refused index and returns -1.
            for (size_t i = 0; i <= n.count && n.count < 100; ++i)
                n.values.push_back(_bx_node_get_state_value(node, i));
            s.nodes.push_back(n);
        }
        for (bx_table_t table = domain->tables; table; table = table->next) {
            Snapshot::Table t{table->size, {}};
            // A table made without data contributes only its size.
            if (table->data) t.data = entries(table);
            s.tables.push_back(t);
        }
    }
    return s;
}

// ---------------------------------------------------------------------------

TEST(States, NewNodesReadTheirDefaults)
{
    Net net;
    bx_node_t plain = net.node(1);
    EXPECT_EQ(1u, bx_node_get_number_of_states(plain));
    EXPECT_EQ(bx_node_subtype_label, bx_node_get_subtype(plain));
    // One state, never labelled, reads the default "", and looking up "" finds that single state.
    EXPECT_STREQ("", bx_node_get_state_label(plain, 0));
    EXPECT_EQ(0, bx_node_get_state_index_from_label(plain, ""));

    bx_node_t flag = _bx_domain_new_node(net.domain, bx_node_category_chance, bx_node_kind_discrete,
                                         bx_node_subtype_boolean);
    EXPECT_EQ(2u, bx_node_get_number_of_states(flag));
    EXPECT_STREQ("false", bx_node_get_state_label(flag, 0));
    EXPECT_STREQ("true", bx_node_get_state_label(flag, 1));
    EXPECT_EQ(1, bx_node_get_state_index_from_label(flag, "true"));
    EXPECT_EQ(0, bx_node_get_state_index_from_label(flag, "false"));
    EXPECT_EQ(-1, bx_node_get_state_index_from_label(flag, "maybe"));
    EXPECT_EQ(bx_error_none, bx_error_code());

    // A Boolean node keeps two states; asking for two again is no change.
    EXPECT_EQ(0, bx_node_set_number_of_states(flag, 2));
    // Each refused count must leave the Boolean node at two states and set the usage error.
    for (size_t count : {1, 3}) {
        stale_error_code();
        EXPECT_EQ(bx_error_usage, bx_node_set_number_of_states(flag, count));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(2u, bx_node_get_number_of_states(flag));
    }

    // A node becomes Boolean only with exactly two states.
    bx_node_t three = net.node(3);
    // All three states read "", so the lookup matches more than one state. It returns -1 without
    // setting an error.
    EXPECT_EQ(-1, bx_node_get_state_index_from_label(three, ""));  // three states read ""
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(bx_error_usage, bx_node_set_subtype(three, bx_node_subtype_boolean));
    EXPECT_EQ(bx_node_subtype_label, bx_node_get_subtype(three));
    bx_node_t two = net.node(2);
    EXPECT_EQ(0, bx_node_set_subtype(two, bx_node_subtype_boolean));
    EXPECT_STREQ("true", bx_node_get_state_label(two, 1));
}

TEST(States, PublicFunctionsCheckTheirArguments)
{
    // Members are destroyed in reverse order, so net, which holds the instance, goes before home,
    // which is its class.
    Net home, net;  // the class outlives the home of its instance
    bx_node_t continuous = bx_domain_new_node(net.domain, bx_node_category_chance, bx_node_kind_continuous);
    bx_node_t function = bx_domain_new_node(net.domain, bx_node_category_function, bx_node_kind_none);
    Net other;
    bx_node_t utility = bx_domain_new_node(other.domain, bx_node_category_utility, bx_node_kind_none);
    bx_node_t master = home.node(3);
    bx_node_t clone = home.clone_into(net, master);
    bx_node_t labelled = net.node(3), number = net.node(3), interval = net.node(3);
    ASSERT_EQ(0, bx_node_set_subtype(number, bx_node_subtype_number));
    ASSERT_EQ(0, bx_node_set_subtype(interval, bx_node_subtype_interval));
    ASSERT_EQ(0, bx_node_set_state_label(labelled, 0, "a"));
    // Taken after the preparing calls below the cases. It is compared with a later snapshot to
    // show that setting subtypes and labels reshaped no table.
    const Snapshot before = snapshot({net.domain, home.domain, other.domain});

    // Each call must fail with usage and return its mark.
    struct Case {
        std::string name;
        std::function<bool()> fails;
    };
    std::vector<Case> cases;
    // Each node here is one a state function must refuse: null, continuous, function and utility.
    // Each case pairs a call with the mark that call returns on failure, which is SIZE_MAX, 1,
    // nullptr, -1, -1.0 or bx_node_subtype_error.
    for (bx_node_t bad : {static_cast<bx_node_t>(nullptr), continuous, function, utility}) {
        // A non-null node is named by its category number, so the trace shows which node a failing
        // case used.
        const std::string kind = bad ? std::to_string(bad->category) : "NULL";
        cases.push_back({kind + " count", [=] { return bx_node_get_number_of_states(bad) == SIZE_MAX; }});
        cases.push_back({kind + " set count", [=] { return bx_node_set_number_of_states(bad, 2) == 1; }});
        cases.push_back({kind + " label", [=] { return bx_node_get_state_label(bad, 0) == nullptr; }});
        cases.push_back({kind + " set label", [=] { return bx_node_set_state_label(bad, 0, "x") == 1; }});
        cases.push_back({kind + " from label", [=] { return bx_node_get_state_index_from_label(bad, "") == -1; }});
        cases.push_back({kind + " from value", [=] { return bx_node_get_state_index_from_value(bad, 0) == -1; }});
        cases.push_back({kind + " subtype", [=] { return bx_node_get_subtype(bad) == bx_node_subtype_error; }});
        cases.push_back({kind + " set subtype",
                         [=] { return bx_node_set_subtype(bad, bx_node_subtype_number) == 1; }});
        cases.push_back({kind + " value", [=] { return bx_node_get_state_value(bad, 0) == -1.0; }});
        cases.push_back({kind + " set value", [=] { return bx_node_set_state_value(bad, 0, 1.0) == 1; }});
    }
    // size_t(-1) lies above every count, so a state index of -1 has to be refused by the same
    // range check as index n.
    const size_t wrapped = static_cast<size_t>(-1);  // a negative state, compared unsigned
    // The clone cases show that an output clone's count, labels, subtype and values can be set
    // only through its master, while reading them through the clone is still allowed.
    cases.insert(cases.end(), {
        {"count 0", [=] { return bx_node_set_number_of_states(labelled, 0) == 1; }},
        {"clone count", [=] { return bx_node_set_number_of_states(clone, 4) == 1; }},
        {"clone label", [=] { return bx_node_set_state_label(clone, 0, "x") == 1; }},
        {"clone subtype", [=] { return bx_node_set_subtype(clone, bx_node_subtype_number) == 1; }},
        {"clone value", [=] { return bx_node_set_state_value(clone, 0, 1.0) == 1; }},
        {"label of state n", [=] { return bx_node_get_state_label(labelled, 3) == nullptr; }},
        {"label of state -1", [=] { return bx_node_get_state_label(labelled, wrapped) == nullptr; }},
        {"set label of state n", [=] { return bx_node_set_state_label(labelled, 3, "x") == 1; }},
        {"set label of state -1", [=] { return bx_node_set_state_label(labelled, wrapped, "x") == 1; }},
        {"NULL label", [=] { return bx_node_set_state_label(labelled, 0, nullptr) == 1; }},
        {"index of NULL label", [=] { return bx_node_get_state_index_from_label(labelled, nullptr) == -1; }},
        {"subtype 29", [=] { return bx_node_set_subtype(labelled, static_cast<bx_node_subtype_t>(29)) == 1; }},
        {"subtype 34", [=] { return bx_node_set_subtype(labelled, bx_node_subtype_error) == 1; }},
        {"Boolean with 3 states", [=] { return bx_node_set_subtype(labelled, bx_node_subtype_boolean) == 1; }},
        {"value of a label node", [=] { return bx_node_get_state_value(labelled, 0) == -1.0; }},
        {"set value of a label node", [=] { return bx_node_set_state_value(labelled, 0, 1.0) == 1; }},
        {"number value n", [=] { return bx_node_get_state_value(number, 3) == -1.0; }},
        {"set number value n", [=] { return bx_node_set_state_value(number, 3, 1.0) == 1; }},
        {"interval bound n + 1", [=] { return bx_node_get_state_value(interval, 4) == -1.0; }},
        {"set interval bound n + 1", [=] { return bx_node_set_state_value(interval, 4, 1.0) == 1; }},
        {"set value -1", [=] { return bx_node_set_state_value(number, wrapped, 1.0) == 1; }},
        {"from value without values", [=] { return bx_node_get_state_index_from_value(number, 1) == -1; }},
        {"from value of an unordered interval node",
         [=] { return bx_node_get_state_index_from_value(interval, 1) == -1; }},
    });
    // An interval node whose bounds do not increase (-DBL_MAX, -1, -1, DBL_MAX).
    ASSERT_EQ(0, bx_node_set_state_value(interval, 0, -DBL_MAX));
    // Taken after interval's bound 0 is set, so the cases run against the non-increasing bounds
    // (-DBL_MAX, -1, -1, DBL_MAX). That is what makes the lookup by value on the interval node a
    // refused call.
    const Snapshot prepared = snapshot({net.domain, home.domain, other.domain});
    EXPECT_EQ(before.tables, prepared.tables);

    // Every case must both return its mark and set the usage error. SCOPED_TRACE names the case
    // that broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stale_error_code();
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(bx_error_usage, bx_error_code());
    }
    // After all the refusals, every count, label, value, findings flag and table in the three
    // domains must match the prepared state.
    EXPECT_EQ(prepared, snapshot({net.domain, home.domain, other.domain}));
}

TEST(StateCount, GrowingCopiesStateZeroIntoEveryTableThatHoldsTheNode)
{
    // X -> C, X -> U (utility), P -> E <- X; C in a chain block with a
    // potential over (X, C).
    Net net;
    bx_node_t x = net.node(1), c = net.node(2), e = net.node(2), p = net.node(2);
    bx_node_t u = bx_domain_new_node(net.domain, bx_node_category_utility, bx_node_kind_none);
    Net::link(x, c);
    Net::link(x, u);
    Net::link(p, e);
    Net::link(x, e);
    // x starts with one state, so each table below that holds x has a single slice for x.
    bx_table_t own = net.own_table(x, {x}, 0.5);
    bx_table_t child = net.own_table(c, {x, c}, 10);          // {10, 11}
    bx_table_t utility = net.own_table(u, {x}, 7);
    // p is outermost, x is in the middle and e is innermost. With one state of x, p = 0 gives {1,
    // 2} and p = 1 gives {3, 4}.
    bx_table_t inner = net.own_table(e, {p, x, e}, 1);       // {1, 2 | 3, 4}
    c->experience_table = net.table({x}, 5, bx_table_kind_experience);
    c->fading_table = net.table({x}, 0.25, bx_table_kind_fading);
    bx_table_t potential = net.table({x, c}, 20);
    _bx_chain_block_structure* block = _bx_new_chain_block(net.domain);
    block->members = _bx_copy_nodes(std::vector<bx_node_t>{c, nullptr}.data());
    block->potentials = _bx_allocate_zeroed<_bx_table_structure*>(2);
    block->potentials[0] = potential;
    c->chain_block = block;
    enter_findings(x);
    // Set so the growth can be seen to clear it, at the check that reads sample_valid.
    net.domain->sample_valid = 1;

    ASSERT_EQ(0, bx_node_set_number_of_states(x, 3));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(3u, bx_node_get_number_of_states(x));
    EXPECT_EQ(repeated({0.5}, 3), entries(own));
    EXPECT_EQ(repeated({10, 11}, 3), entries(child));
    EXPECT_EQ(repeated({7}, 3), entries(utility));
    // Each new state of x copies x's state-0 slice inside every p block. So {1, 2} becomes {1, 2}
    // three times and {3, 4} becomes {3, 4} three times.
    EXPECT_EQ((std::vector<bx_number_t>{1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4}), entries(inner));
    EXPECT_EQ(repeated({5}, 3), entries(c->experience_table));
    EXPECT_EQ(repeated({0.25}, 3), entries(c->fading_table));
    EXPECT_EQ(repeated({20, 21}, 3), entries(potential));
    EXPECT_EQ(nullptr, x->discrete.entered_findings);  // findings of the old states are gone
    EXPECT_EQ(0, net.domain->sample_valid);           // uncompiled

    // The same count again changes nothing, and findings stay.
    enter_findings(x);
    EXPECT_EQ(0, bx_node_set_number_of_states(x, 3));
    EXPECT_NE(nullptr, x->discrete.entered_findings);
}

TEST(StateCount, ShrinkingDropsLabelsAndSlicesAndKeepsTheUpperBound)
{
    Net net;
    bx_node_t x = net.node(4), c = net.node(2);
    Net::link(x, c);
    // x is outermost, so each state of x owns two adjacent entries.
    bx_table_t child = net.own_table(c, {x, c}, 1);  // {1, 2 | 3, 4 | 5, 6 | 7, 8}
    ASSERT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_interval));
    const char* labels[] = {"s0", "s1", "s2", "s3"};
    const double bounds[] = {-10, 0, 1, 2, 10};
    for (size_t i = 0; i < 4; ++i) ASSERT_EQ(0, bx_node_set_state_label(x, i, labels[i]));
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(0, bx_node_set_state_value(x, i, bounds[i]));

    // Dropping states 2 and 3 keeps the first two x slices, {1, 2, 3, 4}. Labels s2 and s3 go, and
    // bounds 1 and 2 go. The old top bound, 10, becomes the new bound 2.
    ASSERT_EQ(0, bx_node_set_number_of_states(x, 2));
    EXPECT_EQ((std::vector<bx_number_t>{1, 2, 3, 4}), entries(child));
    EXPECT_STREQ("s1", bx_node_get_state_label(x, 1));
    EXPECT_EQ(nullptr, bx_node_get_state_label(x, 2));
    EXPECT_EQ(-10, bx_node_get_state_value(x, 0));
    EXPECT_EQ(0, bx_node_get_state_value(x, 1));
    EXPECT_EQ(10, bx_node_get_state_value(x, 2));  // the old last bound
    EXPECT_EQ(-1, bx_node_get_state_index_from_label(x, "s2"));

    // Growing again: new labels default, new values -1, the last bound moves up.
    ASSERT_EQ(0, bx_node_set_number_of_states(x, 3));
    EXPECT_STREQ("", bx_node_get_state_label(x, 2));
    EXPECT_EQ(-1, bx_node_get_state_value(x, 2));
    EXPECT_EQ(10, bx_node_get_state_value(x, 3));
    EXPECT_EQ((std::vector<bx_number_t>{1, 2, 3, 4, 1, 2}), entries(child));
}

TEST(StateCount, ModelsThatReadTheNodeAreGeneratedAgain)
{
    Net net;
    bx_node_t x = net.node(2), c = net.node(2), d = net.node(2);
    Net::link(x, c);
    Net::link(x, d);
    _bx_model_structure* own = give_model(x, {});
    // Only this model lists x among its nodes, so only its expressions are dropped when x's count
    // changes. All three models are still marked changed.
    _bx_model_structure* reads_x = give_model(c, {x});  // x is a model node: one slot per state
    _bx_model_structure* other = give_model(d, {});
    ASSERT_EQ(0, bx_node_set_number_of_states(x, 3));
    EXPECT_EQ(nullptr, reads_x->expressions);
    EXPECT_NE(nullptr, own->expressions);
    EXPECT_NE(nullptr, other->expressions);
    for (_bx_model_structure* model : {own, reads_x, other}) EXPECT_EQ(1, model->changed);
}

TEST(StateCount, TableThatWouldNotFitChangesNothing)
{
    // D's table (Y, X, D) has no data and a size that fits; E's table
    // (Y, Z, X) is already at the too-large mark; C's table (X, C) has data
    // and is reached last, so the tables before it must be put back.
    Net net;
    // huge = 2^40. The table of d over (y, x, d) has 2^40 · 4 · 1 = 2^42 entries. The table of e
    // over (y, z, x, e) needs 2^80 · 4 entries, which is more than size_t can hold.
    const size_t huge = size_t(1) << 40;
    bx_node_t x = net.node(4), y = net.node(huge), z = net.node(huge);
    bx_node_t d = net.node(1), e = net.node(1), c = net.node(4);
    for (bx_node_t child : {d, e, c}) Net::link(x, child);
    net.own_table(d, {y, x, d}, 1, /*allocate=*/0);
    net.own_table(e, {y, z, x, e}, 1, /*allocate=*/0);
    net.own_table(c, {x, c}, 1);
    _bx_model_structure* model = give_model(c, {x});
    enter_findings(x);
    const Snapshot before = snapshot({net.domain});
    ASSERT_EQ(4 * huge, d->table->size);
    // The size of e's table is already at SIZE_MAX, the too-large mark.
    ASSERT_EQ(SIZE_MAX, e->table->size);

    // Each count fails. For example, 2^61 states of x would give d's table 2^40 · 2^61 entries.
    // The failure must leave tables, findings and the reading model's expressions untouched, with
    // changed still 0.
    for (size_t count : {SIZE_MAX, size_t(1) << 62, size_t(1) << 61}) {
        SCOPED_TRACE(count);
        stale_error_code();
        EXPECT_EQ(bx_error_no_memory, bx_node_set_number_of_states(x, count));
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        EXPECT_EQ(before, snapshot({net.domain}));
        EXPECT_NE(nullptr, model->expressions);
        EXPECT_EQ(0, model->changed);
    }

    // Label or value arrays that cannot be made fail the same way.
    bx_node_t labelled = net.node(4), valued = net.node(4);
    ASSERT_EQ(0, bx_node_set_state_label(labelled, 0, "zero"));
    ASSERT_EQ(0, bx_node_set_subtype(valued, bx_node_subtype_number));
    ASSERT_EQ(0, bx_node_set_state_value(valued, 1, 2.5));
    const Snapshot prepared = snapshot({net.domain});
    for (bx_node_t node : {labelled, valued}) {
        EXPECT_EQ(bx_error_no_memory, bx_node_set_number_of_states(node, SIZE_MAX));
        EXPECT_EQ(prepared, snapshot({net.domain}));
    }
}

// Members are destroyed in reverse order (M, L, K), so every instance leaves
// its class's list before the class goes.
//
// Class K holds X (labels, values, own table, child C with node, experience
// and fading tables, a chain potential and a model reading X); L holds an
// instance of K with X's clone X1 and X1's child C1; M holds an instance of
// L with the clone X2 of X1.
struct ClassFixture {
    // k is declared first and destroyed last, after the instances in l and m have left its
    // instance list.
    Net k, l, m;
    bx_node_t x, c, x1, c1, x2;
    _bx_model_structure* model;
    ClassFixture()
    {
        x = k.node(2);
        c = k.node(2);
        Net::link(x, c);
        EXPECT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_number));
        EXPECT_EQ(0, bx_node_set_state_label(x, 0, "lo"));
        EXPECT_EQ(0, bx_node_set_state_label(x, 1, "hi"));
        EXPECT_EQ(0, bx_node_set_state_value(x, 0, 1.0));
        EXPECT_EQ(0, bx_node_set_state_value(x, 1, 2.0));
        k.own_table(x, {x}, 0.5);
        k.own_table(c, {x, c}, 1);
        c->experience_table = k.table({x}, 3, bx_table_kind_experience);
        c->fading_table = k.table({x}, 0.5, bx_table_kind_fading);
        _bx_chain_block_structure* block = _bx_new_chain_block(k.domain);
        block->members = _bx_copy_nodes(std::vector<bx_node_t>{c, nullptr}.data());
        block->potentials = _bx_allocate_zeroed<_bx_table_structure*>(2);
        // The chain potential over (x, c) starts at 9, giving {9, 10, 11, 12}.
        block->potentials[0] = k.table({x, c}, 9);
        c->chain_block = block;
        model = give_model(c, {x});
        enter_findings(x);

        x1 = k.clone_into(l, x);
        // c1 has 3 states, so its table over (x1, c1) is {1, 2, 3 | 4, 5, 6}, with x1 outermost.
        c1 = l.node(3);
        Net::link(x1, c1);
        l.own_table(c1, {x1, c1}, 1);
        // x1 becomes an output of l, so x2 reaches x through two levels of master.
        x2 = l.clone_into(m, x1);
    }
    // Covers all three domains, because a change of x's count also reaches x1, x2 and c1's table.
    Snapshot state() const { return snapshot({k.domain, l.domain, m.domain}); }
};

TEST(StateCount, FailedAllocationAnywhereChangesNothing)
{
    ClassFixture f;
    const Snapshot before = f.state();
    // n is the number of allocations allowed before the injected failure. It rises until the call
    // completes, so every allocation the change makes gets a run in which it is the one that
    // fails.
    long n = 0;
    for (;; ++n) {
        bx::detail::fail_allocation_after(n);
        bx_status_t result = bx_node_set_number_of_states(f.x, 3);
        // Injection is reset right after the call, so the checks and the snapshot below run
        // without it.
        bx::detail::fail_allocation_after(-1);
        if (result == bx_error_none) break;
        SCOPED_TRACE(n);
        EXPECT_EQ(bx_error_no_memory, result);
        EXPECT_EQ(bx_error_no_memory, bx_error_code());
        EXPECT_EQ(before, f.state());
        EXPECT_NE(nullptr, f.model->expressions);
        EXPECT_EQ(0, f.model->changed);
    }
    // The change needs at least eight allocations: the labels, the values and six tables. So at
    // least eight runs must have failed and rolled back.
    EXPECT_GE(n, 8);  // labels, values and six tables

    // The original and both clones read the grown count. The kept label "hi" and value 2.0 stay at
    // state 1. State 2 reads the defaults "" and -1.
    for (bx_node_t node : {f.x, f.x1, f.x2}) {
        EXPECT_EQ(3u, bx_node_get_number_of_states(node));
        EXPECT_STREQ("hi", bx_node_get_state_label(node, 1));
        EXPECT_STREQ("", bx_node_get_state_label(node, 2));
        EXPECT_EQ(2.0, bx_node_get_state_value(node, 1));
        EXPECT_EQ(-1.0, bx_node_get_state_value(node, 2));
    }
    // c1 lives in l but holds x1, so it is reshaped through the clone. The new x1 state copies the
    // state-0 slice, giving {1, 2, 3, 4, 5, 6} followed by {1, 2, 3}.
    EXPECT_EQ((std::vector<bx_number_t>{1, 2, 3, 4, 5, 6, 1, 2, 3}), entries(f.c1->table));
    // Same rule for the chain potential: {9, 10, 11, 12} followed by the state-0 slice {9, 10}.
    EXPECT_EQ((std::vector<bx_number_t>{9, 10, 11, 12, 9, 10}), entries(f.c->chain_block->potentials[0]));
    EXPECT_EQ(nullptr, f.model->expressions);
    EXPECT_EQ(nullptr, f.x->discrete.entered_findings);
}

TEST(OutputClones, ShowTheirMastersLabelsValuesAndSubtype)
{
    Net k, l, m;
    bx_node_t x = k.node(3);
    bx_node_t x1 = k.clone_into(l, x);
    bx_node_t x2 = l.clone_into(m, x1);
    // Arrays made after the clones exist reach them too.
    ASSERT_EQ(0, bx_node_set_state_label(x, 2, "high"));
    ASSERT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_interval));
    ASSERT_EQ(0, bx_node_set_state_value(x, 1, 4.0));
    for (bx_node_t clone : {x1, x2}) {
        EXPECT_STREQ("high", bx_node_get_state_label(clone, 2));
        EXPECT_EQ(2, bx_node_get_state_index_from_label(clone, "high"));
        EXPECT_EQ(bx_node_subtype_interval, bx_node_get_subtype(clone));
        EXPECT_EQ(4.0, bx_node_get_state_value(clone, 1));
        // Interval state 3 of a 3-state node is the upper bound, whose default is DBL_MAX.
        EXPECT_EQ(DBL_MAX, bx_node_get_state_value(clone, 3));
    }
    // Shrinking the master reaches x2 through x1. The kept upper bound DBL_MAX moves to index 1.
    ASSERT_EQ(0, bx_node_set_number_of_states(x, 1));
    EXPECT_EQ(1u, bx_node_get_number_of_states(x2));
    EXPECT_EQ(DBL_MAX, bx_node_get_state_value(x2, 1));
}

TEST(StateLabels, AreCopiedAndLookedUpByText)
{
    Net net;
    bx_node_t x = net.node(3), c = net.node(2);
    Net::link(x, c);
    _bx_model_structure* model = give_model(c, {});
    char text[] = "rain";
    // The label is copied. Changing text afterwards must not change what the node reads.
    ASSERT_EQ(0, bx_node_set_state_label(x, 1, text));
    text[0] = 'p';
    EXPECT_STREQ("rain", bx_node_get_state_label(x, 1));
    // The model belongs to c, a child of x. A label node's labels reach that model even though the
    // model lists no nodes.
    EXPECT_EQ(1, model->changed);  // a label node's labels feed the models

    // Setting what is read already changes nothing and allocates nothing.
    model->changed = 0;
    const unsigned long made = bx::detail::allocation_count();
    // A label equal to what is read, including the default "" of a state never labelled, must
    // neither allocate nor mark any model changed.
    EXPECT_EQ(0, bx_node_set_state_label(x, 1, "rain"));
    EXPECT_EQ(0, bx_node_set_state_label(x, 0, ""));
    EXPECT_EQ(made, bx::detail::allocation_count());
    EXPECT_EQ(0, model->changed);

    // Two states read alike: the label names neither.
    ASSERT_EQ(0, bx_node_set_state_label(x, 2, "rain"));
    EXPECT_EQ(-1, bx_node_get_state_index_from_label(x, "rain"));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(-1, bx_node_get_state_index_from_label(x, "snow"));
    EXPECT_EQ(bx_error_none, bx_error_code());

    // Other subtypes' labels do not touch the models.
    ASSERT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_number));
    model->changed = 0;
    ASSERT_EQ(0, bx_node_set_state_label(x, 0, "dry"));
    EXPECT_EQ(0, model->changed);

    // A Boolean node's default text needs no label array.
    bx_node_t flag = _bx_domain_new_node(net.domain, bx_node_category_chance, bx_node_kind_discrete,
                                         bx_node_subtype_boolean);
    // Setting the text the node already reads keeps state_labels null.
    EXPECT_EQ(0, bx_node_set_state_label(flag, 0, "false"));
    EXPECT_EQ(nullptr, flag->discrete.state_labels);
}

TEST(StateLabels, FailedAllocationKeepsTheOldLabel)
{
    Net net;
    bx_node_t x = net.node(2);
    // n = 0 fails the label array and n = 1 fails the copy of the text. Each failure must leave
    // state 1 reading "".
    long n = 0;
    for (;; ++n) {
        bx::detail::fail_allocation_after(n);
        bx_status_t result = bx_node_set_state_label(x, 1, "wet");
        bx::detail::fail_allocation_after(-1);
        if (result == bx_error_none) break;
        EXPECT_EQ(bx_error_no_memory, result);
        EXPECT_STREQ("", bx_node_get_state_label(x, 1));
    }
    EXPECT_EQ(2, n);  // the array, then the copy
    EXPECT_STREQ("wet", bx_node_get_state_label(x, 1));

    // The array now exists, so allocation 0 is the copy. Its failure must keep "wet".
    bx::detail::fail_allocation_after(0);
    EXPECT_EQ(bx_error_no_memory, bx_node_set_state_label(x, 1, "dry"));
    bx::detail::fail_allocation_after(-1);
    EXPECT_STREQ("wet", bx_node_get_state_label(x, 1));
}

TEST(Subtypes, KeepLabelsAndValuesAndTouchTheModels)
{
    Net net;
    bx_node_t x = net.node(2), c = net.node(2);
    Net::link(x, c);
    _bx_model_structure* model = give_model(c, {});
    ASSERT_EQ(0, bx_node_set_state_label(x, 1, "one"));
    ASSERT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_number));
    ASSERT_EQ(0, bx_node_set_state_value(x, 1, 7.0));
    model->changed = 0;

    // Setting the current subtype is no change, so models are untouched.
    EXPECT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_number));  // the same: nothing
    EXPECT_EQ(0, model->changed);
    // Valid because x has two states. State 0 was never labelled, so it reads the Boolean default
    // "false", while state 1 keeps "one".
    EXPECT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_boolean));
    EXPECT_EQ(1, model->changed);
    EXPECT_EQ(bx_node_subtype_boolean, bx_node_get_subtype(x));
    EXPECT_STREQ("one", bx_node_get_state_label(x, 1));
    EXPECT_STREQ("false", bx_node_get_state_label(x, 0));
    // The value stored while x was a number node is kept through the Boolean subtype and read
    // again as an interval bound.
    EXPECT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_interval));
    EXPECT_EQ(7.0, bx_node_get_state_value(x, 1));
}

TEST(StateValues, DefaultsBoundsAndLookups)
{
    Net net;
    bx_node_t interval = net.node(3);
    ASSERT_EQ(0, bx_node_set_subtype(interval, bx_node_subtype_interval));
    // A 3-state interval node has 4 bounds. The two -1 defaults in the middle are equal, so the
    // bounds do not increase.
    const double defaults[] = {-DBL_MAX, -1.0, -1.0, DBL_MAX};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(defaults[i], bx_node_get_state_value(interval, i));
    EXPECT_FALSE(_bx_node_state_values_are_increasing(interval));

    // The first set makes the value array from the defaults, so bound 3 holds DBL_MAX. The bounds
    // (-DBL_MAX, 0, -1, DBL_MAX) still do not increase, so the lookup is refused with usage.
    ASSERT_EQ(0, bx_node_set_state_value(interval, 1, 0.0));
    EXPECT_EQ(DBL_MAX, interval->discrete.state_values[3]);  // the array starts from the defaults
    EXPECT_FALSE(_bx_node_state_values_are_increasing(interval));
    stale_error_code();
    EXPECT_EQ(-1, bx_node_get_state_index_from_value(interval, 5.0));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // The bounds become (-DBL_MAX, 0, 10, DBL_MAX), which increase.
    ASSERT_EQ(0, bx_node_set_state_value(interval, 2, 10.0));
    EXPECT_TRUE(_bx_node_state_values_are_increasing(interval));
    struct Lookup {
        double value;
        bx_index_t state;
    } const lookups[] = {{-5, 0}, {0, 1}, {9.99, 1}, {10, 2}, {1e300, 2}};
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.value);
        EXPECT_EQ(l.state, bx_node_get_state_index_from_value(interval, l.value));
        EXPECT_EQ(bx_error_none, bx_error_code());
    }

    bx_node_t number = net.node(3);
    ASSERT_EQ(0, bx_node_set_subtype(number, bx_node_subtype_number));
    // The values 3, 2 and 1 go to states 0, 1 and 2.
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(0, bx_node_set_state_value(number, i, 3.0 - i));
    EXPECT_EQ(-1.0, number->discrete.state_values[3]);  // unused entry of a numbered node
    // A value a hair above 2.0 still finds state 1, while 2.01 finds nothing. Both lookups leave
    // no error.
    EXPECT_EQ(1, bx_node_get_state_index_from_value(number, 2.0000000001));  // values need not increase
    EXPECT_EQ(-1, bx_node_get_state_index_from_value(number, 2.01));
    EXPECT_EQ(bx_error_none, bx_error_code());
    stale_error_code();
    // A number node has no upper bound, so index 3 is refused with usage.
    EXPECT_EQ(-1.0, bx_node_get_state_value(number, 3));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST(StateValues, IncreasingIgnoresNaNAndNeedsTheUpperBoundOfIntervals)
{
    Net net;
    bx_node_t node = net.node(2);
    const double nan = std::nan("");
    struct Case {
        const char* name;
        int subtype;
        double values[3];
        bool increasing;
    } const cases[] = {
        {"number", bx_node_subtype_number, {1, 2, -5}, true},  // the unused entry is not read
        {"number, equal", bx_node_subtype_number, {2, 2, 9}, false},
        {"number, NaN", bx_node_subtype_number, {nan, 2, 0}, true},
        {"interval", bx_node_subtype_interval, {1, 2, 3}, true},
        {"interval, low top", bx_node_subtype_interval, {1, 2, 2}, false},
        {"interval, NaN top", bx_node_subtype_interval, {1, 2, nan}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, bx_node_set_subtype(node, static_cast<bx_node_subtype_t>(c.subtype)));
        // The array is installed by hand so that NaN, which setting refuses, can be placed. It is
        // freed and nulled after each case so the next subtype starts without values.
        node->discrete.state_values = _bx_allocate_array<double>(3);
        std::copy(c.values, c.values + 3, node->discrete.state_values);
        EXPECT_EQ(c.increasing, _bx_node_state_values_are_increasing(node) != 0);
        _bx_free(node->discrete.state_values);
        node->discrete.state_values = nullptr;
    }
}

TEST(StateValues, SettingTouchesModelsOnlyOnAChangeAndKeepsValuesOnFailure)
{
    Net net;
    bx_node_t x = net.node(2);
    ASSERT_EQ(0, bx_node_set_subtype(x, bx_node_subtype_number));
    _bx_model_structure* model = give_model(x, {});

    // The first allocation is the value array. When it fails, no array exists and state 0 still
    // reads the default -1.
    bx::detail::fail_allocation_after(0);
    EXPECT_EQ(bx_error_no_memory, bx_node_set_state_value(x, 0, 4.0));
    bx::detail::fail_allocation_after(-1);
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_EQ(nullptr, x->discrete.state_values);
    EXPECT_EQ(-1.0, bx_node_get_state_value(x, 0));

    // An infinity is stored as the largest finite double: setting that
    // afterwards changes nothing.
    struct Step {
        double value;
        bool touches;
    } const steps[] = {{4.0, true}, {4.0, false}, {HUGE_VAL, true}, {DBL_MAX, false}, {-1.0, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        model->changed = 0;
        ASSERT_EQ(0, bx_node_set_state_value(x, 0, s.value));
        EXPECT_EQ(s.touches, model->changed == 1);
    }
}

// NaN is no state value: it is refused and the value stays. An infinity is
// the engine's infinity, the largest finite double of its sign, the value
// every file format writes back and reads as it is.
TEST(StateValues, NaNIsRefusedAndInfinitiesAreStoredAsTheLargestDouble)
{
    Net net;
    bx_node_t interval = net.node(2);
    ASSERT_EQ(0, bx_node_set_subtype(interval, bx_node_subtype_interval));
    ASSERT_EQ(0, bx_node_set_state_value(interval, 1, 5.0));
    _bx_model_structure* model = give_model(interval, {});
    // Both signs of NaN are refused. The stored 5.0 stays and the model is not marked changed.
    for (double nan : {std::nan(""), -std::nan("")}) {
        model->changed = 0;
        EXPECT_EQ(bx_error_usage, bx_node_set_state_value(interval, 1, nan));
        EXPECT_EQ(bx_error_usage, bx_error_code());
        EXPECT_EQ(5.0, bx_node_get_state_value(interval, 1));
        EXPECT_EQ(0, model->changed);
    }
    bx_node_t number = net.node(2);
    ASSERT_EQ(0, bx_node_set_subtype(number, bx_node_subtype_number));
    // The refusal comes before the value array is made, so a node with no values still has none.
    EXPECT_EQ(bx_error_usage, bx_node_set_state_value(number, 0, std::nan("")));
    EXPECT_EQ(nullptr, number->discrete.state_values) << "a refused value makes no array";

    // Infinities of either sign are stored as the largest finite double of that sign. Reading them
    // back returns ±DBL_MAX.
    ASSERT_EQ(0, bx_node_set_state_value(interval, 0, -HUGE_VAL));
    ASSERT_EQ(0, bx_node_set_state_value(interval, 1, HUGE_VAL));
    ASSERT_EQ(0, bx_node_set_state_value(interval, 2, HUGE_VAL));
    EXPECT_EQ(-DBL_MAX, bx_node_get_state_value(interval, 0));
    EXPECT_EQ(DBL_MAX, bx_node_get_state_value(interval, 1));
    EXPECT_EQ(DBL_MAX, bx_node_get_state_value(interval, 2));
}

}  // namespace
