// query_operations.cpp: the operations of the random call-sequence test
// that read and set what the model does not follow call by call: names,
// labels, positions, state labels, values and subtypes, attributes and user
// data, the relatives of a node, the junction forest's cliques and trees,
// the evidence predicates, the settings of the worker threads and the texts
// of the error codes. Each reads back what it set and compares what the
// engine derives from the network with the model.
#include "random/operations.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace bx::test::random_calls {

namespace {

// A NULL-terminated node list as node indexes of the domain (SIZE_MAX for
// strangers), in list order.
std::vector<size_t> indexes_of(const model_domain& d, bx_node_t* list)
{
    // The loop stops at the first NULL entry, and a NULL list pointer from a refused call gives an
    // empty vector. Each handle goes through node_index, so an unknown handle shows up as SIZE_MAX
    // for the callers to reject.
    std::vector<size_t> result;
    for (; list && *list; ++list) result.push_back(node_index(d, *list));
    return result;
}

// Takes its argument by value, so the caller's vector keeps its order. It lets the engine's lists
// be compared with the model's as sets, since their order is not checked.
std::vector<size_t> sorted(std::vector<size_t> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// The ancestors (parents of decision nodes not followed) or descendants
// (decision nodes neither listed nor followed) of a node, itself included.
std::vector<size_t> relatives(const model_domain& d, size_t i, bool ancestors)
{
    // The list starts with the node itself, so the engine's first entry can be compared with i. A
    // node on several paths is added once, because seen is set when it is pushed. Example with a
    // decision node D on the path a -> D -> b: the ancestors of b are {b, D}, and the descendants
    // of a are {a}.
    std::vector<size_t> list{i};
    std::vector<bool> seen(d.nodes.size());
    seen[i] = true;
    // A breadth-first walk over a vector that grows as it is read. It indexes by k rather than by
    // iterator, and copies the entry into at, so a reallocation caused by push_back does not
    // disturb the walk.
    for (size_t k = 0; k < list.size(); ++k) {
        const size_t at = list[k];
        if (ancestors) {
            // A decision node is kept, but its parents are not followed. This also holds when the
            // start node is itself a decision node, whose ancestor list is then just {i}.
            if (d.nodes[at].category == bx_node_category_decision) continue;
            for (size_t p : d.nodes[at].parents)
                if (!seen[p]) {
                    seen[p] = true;
                    list.push_back(p);
                }
        } else {
            for (size_t c : children(d, at))
                if (!seen[c] && d.nodes[c].category != bx_node_category_decision) {
                    seen[c] = true;
                    list.push_back(c);
                }
        }
    }
    return list;
}

// Passes only when the call left no error code and returned exactly 0 or 1 as the model wants. A
// -1 error return fails even when the model says false.
void check_predicate(const std::string& call, int got, bool want)
{
    BX_RC_CHECK(bx_error_code() == 0 && got == int(want),
                call << " gave " << got << " (code " << bx_error_code() << "), the model says " << want);
}

// Whether a node is d-connected to the sources given hard and soft
// evidence, by the moral graph of the ancestral set of the node, the
// sources and the evidence: soft evidence is an observed child of its node
// that blocks nothing. A domain of chance nodes only.
bool d_connected(const model_domain& d, size_t target, const std::vector<size_t>& sources,
                 const std::vector<size_t>& hard, const std::vector<size_t>& soft)
{
    // First phase: the ancestral closure of the target, the sources and both kinds of evidence,
    // found by a depth-first stack. Only the kept nodes take part in the moral graph.
    const size_t n = d.nodes.size();
    std::vector<bool> keep(n);
    std::vector<size_t> stack(sources);
    stack.push_back(target);
    stack.insert(stack.end(), hard.begin(), hard.end());
    stack.insert(stack.end(), soft.begin(), soft.end());
    while (!stack.empty()) {
        const size_t i = stack.back();
        stack.pop_back();
        // A node can be pushed by several children. The check on pop keeps each node from being
        // expanded more than once.
        if (keep[i]) continue;
        keep[i] = true;
        for (size_t p : d.nodes[i].parents) stack.push_back(p);
    }
    // Moral graph over it, with a virtual child per soft node (index n + k).
    std::vector<std::vector<size_t>> next(n + soft.size());
    auto link = [&](size_t a, size_t b) {
        next[a].push_back(b);
        next[b].push_back(a);
    };
    // Moralization: each kept node is linked to each of its parents, and each pair of its parents
    // is married. The parents of a kept node are kept by the closure, so no edge leaves the set.
    // Duplicate edges may occur and do not change reachability.
    for (size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        const auto& parents = d.nodes[i].parents;
        for (size_t a = 0; a < parents.size(); ++a) {
            link(i, parents[a]);
            for (size_t b = a + 1; b < parents.size(); ++b) link(parents[a], parents[b]);
        }
    }
    // Each virtual node is a leaf joined only to its soft node, and it is blocked below. The
    // search therefore never enters it, and soft evidence acts only by seeding the ancestral set
    // with the soft nodes.
    for (size_t k = 0; k < soft.size(); ++k) link(n + k, soft[k]);
    std::vector<bool> blocked(n + soft.size()), seen(n + soft.size());
    // Hard evidence is blocked, so the search cannot pass through it. It still takes part in
    // moralization, where it can marry its parents.
    for (size_t i : hard) blocked[i] = true;
    for (size_t k = 0; k < soft.size(); ++k) blocked[n + k] = true;
    // The search starts from all sources at once. The target is d-connected when any source
    // reaches it. Example a -> c <- b with source a and target b: with no evidence c is not kept,
    // so b is not reached. With c as hard or soft evidence, c is kept, a and b are married, and b
    // is reached.
    stack = sources;
    for (size_t i : sources) seen[i] = true;
    while (!stack.empty()) {
        const size_t i = stack.back();
        stack.pop_back();
        for (size_t j : next[i])
            if (!seen[j] && !blocked[j]) {
                seen[j] = true;
                stack.push_back(j);
            }
    }
    return seen[target];
}

}  // namespace

// d-separation queries against the moral graph of the ancestral set.
void run_d_separation(world& w)
{
    model_domain& d = domain_with_nodes(w);
    // The oracle only covers discrete chance nodes, so any other domain is skipped.
    if (!only_discrete_chance_nodes(d)) return;
    std::vector<size_t> sources, hard, soft;
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        // Each node becomes a source with probability 0.2, hard evidence with 0.2 and soft
        // evidence with 0.1, or nothing otherwise. The last node is forced to be a source if none
        // was drawn, so sources[0] below exists.
        const double draw = w.random.uniform();
        if (draw < 0.2 || (i + 1 == d.nodes.size() && sources.empty())) sources.push_back(i);
        else if (draw < 0.4) hard.push_back(i);
        else if (draw < 0.5) soft.push_back(i);
    }
    // Builds text such as " n3 n7" for the note that records the call.
    auto list_text = [](const std::vector<size_t>& list) {
        std::string result;
        for (size_t i : list) result += text(" n%zu", i);
        return result;
    };
    note(w, d.name + " d-separation of sources" + list_text(sources) + "; hard" + list_text(hard) + "; soft" +
                list_text(soft));
    // Turns index lists into the NULL-terminated handle arrays the engine takes. An empty list
    // becomes just {nullptr}.
    auto handles = [&](const std::vector<size_t>& list) {
        std::vector<bx_node_t> result;
        for (size_t i : list) result.push_back(d.nodes[i].handle);
        result.push_back(nullptr);
        return result;
    };
    std::vector<bx_node_t> s = handles(sources), h = handles(hard), f = handles(soft);
    // Both queries take the same three lists, so together they must split the domain's nodes.
    const std::vector<size_t> connected = indexes_of(d, bx_domain_get_d_connected_nodes(d.handle, s.data(), h.data(), f.data()));
    BX_RC_CHECK(bx_error_code() == 0, d.name << ": d-connected nodes failed, code " << bx_error_code());
    const std::vector<size_t> separated = indexes_of(d, bx_domain_get_d_separated_nodes(d.handle, s.data(), h.data(), f.data()));
    BX_RC_CHECK(bx_error_code() == 0, d.name << ": d-separated nodes failed, code " << bx_error_code());
    // count checks the split: each node must appear exactly once across the two lists, including
    // the sources and the evidence. The SIZE_MAX test comes first, so && skips the increment for a
    // handle the domain does not know.
    std::vector<int> count(d.nodes.size());
    for (size_t i : connected) BX_RC_CHECK(i != SIZE_MAX && ++count[i] == 1, d.name << ": a d-connected node listed twice");
    for (size_t i : separated) BX_RC_CHECK(i != SIZE_MAX && ++count[i] == 1, d.name << ": a node both d-connected and separated");
    for (size_t i = 0; i < d.nodes.size(); ++i) BX_RC_CHECK(count[i] == 1, d.name << ": " << node_text(d, i) << " in no list");
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const bool listed = std::find(sources.begin(), sources.end(), i) != sources.end() ||
                            std::find(hard.begin(), hard.end(), i) != hard.end() ||
                            std::find(soft.begin(), soft.end(), i) != soft.end();
        if (listed) continue;  // sources and evidence: not held to the oracle
        const bool got = std::find(connected.begin(), connected.end(), i) != connected.end();
        // Only nodes that are neither sources nor evidence are compared with d_connected.
        const bool want = d_connected(d, i, sources, hard, soft);
        BX_RC_CHECK(got == want, node_text(d, i) << ": d-connected " << got << ", the oracle " << want);
    }
    // Listing the same source twice must make the query return NULL with the usage code.
    std::vector<bx_node_t> twice{d.nodes[sources[0]].handle, d.nodes[sources[0]].handle, nullptr};
    BX_RC_CHECK(!bx_domain_get_d_connected_nodes(d.handle, twice.data(), h.data(), f.data()) && bx_error_code() == usage,
                "a source listed twice");
}

// Names, labels, positions and the relatives of a node.
void run_node_queries(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const size_t i = w.below(d.nodes.size());
    const model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " names, labels, positions and relatives");
    // In a plain domain, the node's domain and its home domain are both d.
    BX_RC_CHECK(bx_node_get_domain(n.handle) == d.handle && bx_node_get_home_domain(n.handle) == d.handle &&
                    bx_error_code() == 0,
                node_text(d, i) << ": not at home in its domain");
    // The home-class query must return NULL with the usage code for a node of a plain domain.
    BX_RC_CHECK(!bx_node_get_home_class(n.handle) && bx_error_code() == usage,
                node_text(d, i) << ": a node of a plain domain has a home class");
    // A name: taken unless another node has it; the default name of a
    // node without one is found by that name.
    const std::string name = w.chance(0.1) ? std::string("1bad name") : text("v%zu", w.below(40));
    // The holder is looked up before the set, so it tells whether another node already has the
    // name. When holder is the node itself, the set is expected to succeed.
    bx_node_t holder = bx_domain_get_node_by_name(d.handle, name.c_str());
    BX_RC_CHECK(bx_error_code() == 0, "bx_domain_get_node_by_name failed");
    const int named = bx_node_set_name(n.handle, name.c_str());
    // Only the invalid draw starts with '1', since the others start with 'v'.
    if (name[0] == '1') {
        expect_code("bx_node_set_name", named, bx_error_invalid_name);
    } else if (holder && holder != n.handle) {
        expect_code("bx_node_set_name", named, bx_error_twice);
    } else {
        expect_code("bx_node_set_name", named, 0);
        BX_RC_CHECK(name == bx_node_get_name(n.handle), node_text(d, i) << ": the name did not stick");
    }
    // Whichever branch ran, the node has a name (its old one after a refusal), and a lookup by
    // that name must return the node.
    const std::string own = bx_node_get_name(n.handle);
    BX_RC_CHECK(bx_domain_get_node_by_name(d.handle, own.c_str()) == n.handle,
                node_text(d, i) << ": not found by its name " << own);
    // An unknown name must give NULL without setting an error code.
    BX_RC_CHECK(!bx_domain_get_node_by_name(d.handle, "no_such_node") && bx_error_code() == 0,
                "a node found by a name nobody has");
    // Label and position.
    const std::string label = text("label %zu", w.below(100));
    expect_code("bx_node_set_label", bx_node_set_label(n.handle, label.c_str()), 0);
    BX_RC_CHECK(label == bx_node_get_label(n.handle), node_text(d, i) << ": the label did not stick");
    // x runs from -500 to 499 and y from 0 to 999, so negative positions are covered.
    const int x = int(w.below(1000)) - 500, y = int(w.below(1000));
    expect_code("bx_node_set_position", bx_node_set_position(n.handle, x, y), 0);
    int gx = 0, gy = 0;
    expect_code("bx_node_get_position", bx_node_get_position(n.handle, &gx, &gy), 0);
    BX_RC_CHECK(gx == x && gy == y, node_text(d, i) << ": the position did not stick");
    // A NULL output pointer must be refused with the usage code.
    expect_code("bx_node_get_position with a NULL pointer", bx_node_get_position(n.handle, &gx, nullptr), usage);
    // Relatives.
    const std::vector<size_t> kids = indexes_of(d, bx_node_get_children(n.handle));
    BX_RC_CHECK(sorted(kids) == sorted(children(d, i)), node_text(d, i) << ": children differ from the model's");
    const std::vector<size_t> up = indexes_of(d, bx_node_get_ancestors(n.handle));
    // The ancestor list must start with the node itself. The rest is compared as a set with
    // relatives().
    BX_RC_CHECK(!up.empty() && up[0] == i && sorted(up) == sorted(relatives(d, i, true)),
                node_text(d, i) << ": ancestors differ from the model's");
    const std::vector<size_t> down = indexes_of(d, bx_node_get_descendants(n.handle));
    BX_RC_CHECK(!down.empty() && down[0] == i && sorted(down) == sorted(relatives(d, i, false)),
                node_text(d, i) << ": descendants differ from the model's");
    // Only the code left by the last of the three NULL calls is examined.
    BX_RC_CHECK(!bx_node_get_children(nullptr) && !bx_node_get_ancestors(nullptr) &&
                    !bx_node_get_descendants(nullptr) && bx_error_code() == usage,
                "relatives of NULL");
    // Attributes: set, replace, read through the list, delete.
    const std::string key = text("k%zu", w.below(3)), value = text("value %zu", w.below(9));
    expect_code("bx_node_set_attribute", bx_node_set_attribute(n.handle, key.c_str(), value.c_str()), 0);
    BX_RC_CHECK(value == bx_node_get_attribute(n.handle, key.c_str()), node_text(d, i) << ": attribute lost");
    bool listed = false;
    // The whole list is walked, and listed becomes true if any entry has both the key and the
    // value just set.
    for (bx_attribute_t a = bx_node_get_first_attribute(n.handle); a; a = bx_attribute_get_next(a))
        listed = listed || (key == bx_attribute_get_key(a) && value == bx_attribute_get_value(a));
    BX_RC_CHECK(listed && bx_error_code() == 0, node_text(d, i) << ": attribute not in the list");
    // A key containing a space must be refused as an invalid name.
    expect_code("bx_node_set_attribute with a bad key", bx_node_set_attribute(n.handle, "a b", "x"),
                bx_error_invalid_name);
    if (w.chance(0.5)) {
        // Setting a NULL value deletes the attribute. A later get must then return NULL with no
        // error code.
        expect_code("bx_node_set_attribute NULL", bx_node_set_attribute(n.handle, key.c_str(), nullptr), 0);
        BX_RC_CHECK(!bx_node_get_attribute(n.handle, key.c_str()) && bx_error_code() == 0,
                    node_text(d, i) << ": a deleted attribute stays");
    }
    // Configurations of the node's table and their indexes.
    if (n.has_table) {
        bx_table_t table = bx_node_get_table(n.handle);
        const size_t size = bx_table_get_size(table), index = w.below(size);
        // The loop below reads only the first table_nodes(d, i).size() entries of states.
        std::vector<size_t> states(table_nodes(d, i).size() + 1);
        expect_code("bx_table_get_configuration_from_index",
                    bx_table_get_configuration_from_index(table, states.data(), index), 0);
        size_t want = 0;
        // The index is rebuilt in mixed radix with the first table node most significant. Example:
        // table nodes with 3 and 2 states and configuration (2, 1) give 2 * 2 + 1 = 5.
        for (size_t k = 0; k + 1 < states.size(); ++k) want = want * d.nodes[table_nodes(d, i)[k]].states + states[k];
        BX_RC_CHECK(want == index && bx_table_get_index_from_configuration(table, states.data()) == bx_index_t(index),
                    node_text(d, i) << ": configuration of index " << index);
        // An index equal to the size is one past the last and must be refused.
        expect_code("bx_table_get_configuration_from_index past the last",
                    bx_table_get_configuration_from_index(table, states.data(), size), usage);
    }
    // User data.
    int anchor = 0;
    // The address of a local variable serves as a marker. It is cleared before return so the node
    // does not keep a pointer into this stack frame.
    expect_code("bx_node_set_user_data", bx_node_set_user_data(n.handle, &anchor), 0);
    BX_RC_CHECK(bx_node_get_user_data(n.handle) == &anchor, node_text(d, i) << ": user data lost");
    expect_code("bx_node_set_user_data NULL", bx_node_set_user_data(n.handle, nullptr), 0);
    // Asking for the user data of a NULL node must return NULL with the usage code.
    BX_RC_CHECK(!bx_node_get_user_data(nullptr) && bx_error_code() == usage, "user data of NULL");
}

// State labels, state values and subtypes of a discrete node.
void run_state_queries(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const std::vector<size_t> discrete = nodes_where(d, [](const model_node& m) { return is_discrete(m); });
    // With no discrete node, the node picked is a utility node. It must refuse both state labels
    // and subtype changes with the usage code.
    if (discrete.empty()) {
        const size_t i = w.below(d.nodes.size());
        note(w, node_text(d, i) + " state label of a utility node");
        BX_RC_CHECK(!bx_node_get_state_label(d.nodes[i].handle, 0) && bx_error_code() == usage,
                    "a utility node has a state label");
        expect_code("bx_node_set_subtype", bx_node_set_subtype(d.nodes[i].handle, bx_node_subtype_label), usage);
        return;
    }
    const size_t i = w.pick(discrete);
    const model_node& n = d.nodes[i];
    note(w, node_text(d, i) + " state labels, values and subtypes");
    // The tag makes the labels differ from run to run, so a label left by an earlier call cannot
    // pass the check. The s prefix keeps the labels distinct within the node, for example "s0x123"
    // and "s1x123".
    const size_t tag = w.below(1000);
    for (size_t s = 0; s < n.states; ++s) {
        const std::string label = text("s%zux%zu", s, tag);
        expect_code("bx_node_set_state_label", bx_node_set_state_label(n.handle, s, label.c_str()), 0);
        BX_RC_CHECK(label == bx_node_get_state_label(n.handle, s), node_text(d, i) << ": a state label did not stick");
        BX_RC_CHECK(bx_node_get_state_index_from_label(n.handle, label.c_str()) == bx_index_t(s),
                    node_text(d, i) << ": a state not found by its label");
    }
    // An unknown label must give -1 without setting an error code.
    BX_RC_CHECK(bx_node_get_state_index_from_label(n.handle, "none of them") == -1 && bx_error_code() == 0,
                "a state found by a label nobody has");
    // The state index n.states is one past the last state, both for reading and for setting.
    BX_RC_CHECK(!bx_node_get_state_label(n.handle, n.states) && bx_error_code() == usage, "a label past the last state");
    expect_code("bx_node_set_state_label past the last", bx_node_set_state_label(n.handle, n.states, "x"), usage);
    BX_RC_CHECK(bx_node_get_subtype(n.handle) == bx_node_subtype_label || bx_node_get_subtype(n.handle) == bx_node_subtype_number,
                node_text(d, i) << ": subtype " << bx_node_get_subtype(n.handle));
    // Numbered: distinct values, found by value.
    expect_code("bx_node_set_subtype number", bx_node_set_subtype(n.handle, bx_node_subtype_number), 0);
    // base runs from -10 to 9. The state values base + 2.5 * s are distinct; for example, base -3
    // with three states gives -3, -0.5 and 2.
    const double base = double(w.below(20)) - 10;
    for (size_t s = 0; s < n.states; ++s)
        expect_code("bx_node_set_state_value", bx_node_set_state_value(n.handle, s, base + 2.5 * double(s)), 0);
    for (size_t s = 0; s < n.states; ++s) {
        BX_RC_CHECK(bx_node_get_state_value(n.handle, s) == base + 2.5 * double(s), "a state value did not stick");
        BX_RC_CHECK(bx_node_get_state_index_from_value(n.handle, base + 2.5 * double(s)) == bx_index_t(s),
                    node_text(d, i) << ": a state not found by its value");
    }
    // base + 1.25 lies halfway between the values of states 0 and 1 and matches no state. These
    // multiples of 1.25 are exact in double.
    BX_RC_CHECK(bx_node_get_state_index_from_value(n.handle, base + 1.25) == -1 && bx_error_code() == 0,
                "a state found by a value nobody has");
    expect_code("bx_node_set_state_value past the last", bx_node_set_state_value(n.handle, n.states, 1), usage);
    // Interval: bound i of interval i, the last one closed.
    expect_code("bx_node_set_subtype interval", bx_node_set_subtype(n.handle, bx_node_subtype_interval), 0);
    // An interval node has n.states + 1 bounds. Bound s is base + s, so interval s spans [base +
    // s, base + s + 1).
    for (size_t s = 0; s <= n.states; ++s)
        expect_code("bx_node_set_state_value bound", bx_node_set_state_value(n.handle, s, base + double(s)), 0);
    // The midpoint base + s + 0.5 must fall in interval s.
    for (size_t s = 0; s < n.states; ++s)
        BX_RC_CHECK(bx_node_get_state_index_from_value(n.handle, base + double(s) + 0.5) == bx_index_t(s),
                    node_text(d, i) << ": an interval not found by a value inside it");
    // The top bound belongs to the last interval, so a value equal to it is found there.
    BX_RC_CHECK(bx_node_get_state_index_from_value(n.handle, base + double(n.states)) == bx_index_t(n.states - 1),
                node_text(d, i) << ": the last interval is not closed");
    // A value below the first bound must give -1 without an error code.
    BX_RC_CHECK(bx_node_get_state_index_from_value(n.handle, base - 1) == -1 && bx_error_code() == 0,
                "a value below the first interval found");
    // NaN is no state value; an infinite bound is the largest double, the
    // open end that every value beyond the inner bounds falls into.
    const size_t end = w.chance(0.5) ? 0 : n.states;
    const double sign = end == 0 ? -1.0 : 1.0;
    // A NaN bound must be refused, and the bound must keep the value base + end set by the loop
    // above.
    expect_code("bx_node_set_state_value NaN", bx_node_set_state_value(n.handle, end, std::nan("")), usage);
    BX_RC_CHECK(bx_node_get_state_value(n.handle, end) == base + double(end), "a refused NaN bound changed the bound");
    // A signed HUGE_VAL must be accepted and read back as plus or minus DBL_MAX.
    expect_code("bx_node_set_state_value infinite", bx_node_set_state_value(n.handle, end, sign * HUGE_VAL), 0);
    BX_RC_CHECK(bx_node_get_state_value(n.handle, end) == sign * DBL_MAX,
                node_text(d, i) << ": an infinite bound reads " << bx_node_get_state_value(n.handle, end));
    // 1e300 lies beyond every inner bound, all of which are under a few hundred in size. It must
    // fall in the first interval when the lower end is open, and in the last when the upper end is
    // open.
    BX_RC_CHECK(bx_node_get_state_index_from_value(n.handle, sign * 1e300) == (end == 0 ? 0 : bx_index_t(n.states - 1)),
                node_text(d, i) << ": a value toward an infinite bound not found in its interval");
    // Boolean needs two states.
    const int boolean = bx_node_set_subtype(n.handle, bx_node_subtype_boolean);
    // The boolean subtype is accepted only for a two-state node; any other count gives the usage
    // code.
    expect_code("bx_node_set_subtype boolean", boolean, n.states == 2 ? 0 : usage);
    // The subtype value 42 is expected to be refused with the usage code.
    expect_code("bx_node_set_subtype 42", bx_node_set_subtype(n.handle, bx_node_subtype_t(42)), usage);
    // The model knows no labels or subtypes, and switching a parent
    // compares them: the node ends as it began, with empty labels.
    expect_code("bx_node_set_subtype label", bx_node_set_subtype(n.handle, bx_node_subtype_label), 0);
    for (size_t s = 0; s < n.states; ++s)
        expect_code("bx_node_set_state_label", bx_node_set_state_label(n.handle, s, ""), 0);
}

// The junction forest: cliques, trees, sizes, members; the evidence
// predicates of nodes, trees and the domain.
void run_forest_queries(world& w)
{
    model_domain& d = any_domain(w);
    note(w, d.name + " forest and evidence queries");
    // In the built state, where there is no triangulation, the clique queries, the clique count
    // and the cost must all fail with the usage code. The counts report size_t(-1) as their
    // failure value.
    if (d.state == compile_state::built) {
        BX_RC_CHECK(!bx_domain_get_first_clique(d.handle) && bx_error_code() == usage, "cliques of an untriangulated domain");
        BX_RC_CHECK(bx_domain_get_number_of_cliques(d.handle) == size_t(-1) && bx_error_code() == usage,
                    "a clique count of an untriangulated domain");
        BX_RC_CHECK(bx_domain_get_jt_cost(d.handle) == size_t(-1) && bx_error_code() == usage,
                    "a cost of an untriangulated domain");
        // The moral-neighbour refusal is tested only when the domain has a node to ask about.
        if (!d.nodes.empty())
            BX_RC_CHECK(!bx_node_get_moral_neighbors(d.nodes[0].handle) && bx_error_code() == usage,
                        "moral neighbours in an untriangulated domain");
    } else {
        // Every member of a tree is in some clique of the tree, every clique
        // member is a member of its tree; the clique list, the clique count
        // and the cliques of the trees agree.
        std::vector<bx_clique_t> listed;
        for (bx_clique_t c = bx_domain_get_first_clique(d.handle); c; c = bx_clique_get_next(c)) listed.push_back(c);
        BX_RC_CHECK(bx_error_code() == 0 && listed.size() == bx_domain_get_number_of_cliques(d.handle),
                    d.name << ": the clique list and count differ");
        // The forest's cost must equal the sum of the sizes of all the clique tables.
        size_t cost = 0;
        for (bx_clique_t c : listed) cost += bx_table_get_size(bx_clique_get_probability_table(c));
        BX_RC_CHECK(bx_domain_get_jt_cost(d.handle) == cost, d.name << ": the forest's cost is not the sum of its cliques'");
        // Clique counts summed tree by tree must equal the length of the domain's clique list;
        // this is checked after the loop.
        size_t cliques_of_trees = 0;
        for (const model_tree& t : d.trees) {
            bx_junction_tree_t jt = tree_handle(d, t);
            // covered marks which members of this tree appear in some clique of it.
            std::vector<bool> covered(d.nodes.size());
            bx_clique_t* cliques = bx_jt_get_cliques(jt);
            size_t count = 0, total = 0;
            bool root_listed = false;
            // The tree's cliques come as a NULL-terminated array, and count advances with the
            // pointer.
            for (bx_clique_t* c = cliques; *c; ++c, ++count) {
                BX_RC_CHECK(bx_clique_get_junction_tree(*c) == jt, d.name << ": a clique of another tree");
                root_listed = root_listed || *c == bx_jt_get_root(jt);
                const std::vector<size_t> members = indexes_of(d, bx_clique_get_members(*c));
                BX_RC_CHECK(members.size() == bx_clique_get_number_of_members(*c), d.name << ": clique member count");
                // The expected table size is the product of the members' state counts. Example:
                // members with 2 and 3 states give 6. The member's tree is compared with t's
                // position in d.trees, found by pointer subtraction.
                size_t size = 1;
                for (size_t m : members) {
                    BX_RC_CHECK(m != SIZE_MAX && tree_of(d, m) == size_t(&t - d.trees.data()),
                                d.name << ": a clique member outside its tree");
                    covered[m] = true;
                    size *= d.nodes[m].states;
                }
                bx_table_t table = bx_clique_get_probability_table(*c);
                BX_RC_CHECK(table && bx_table_get_size(table) == size && bx_table_get_cg_size(table) == 0,
                            d.name << ": a clique table of the wrong size");
                total += size;
                int anchor = 0;
                expect_code("bx_clique_set_user_data", bx_clique_set_user_data(*c, &anchor), 0);
                BX_RC_CHECK(bx_clique_get_user_data(*c) == &anchor, "clique user data lost");
                expect_code("bx_table_set_user_data", bx_table_set_user_data(table, &anchor), 0);
                BX_RC_CHECK(bx_table_get_user_data(table) == &anchor, "table user data lost");
                expect_code("bx_table_set_user_data NULL", bx_table_set_user_data(table, nullptr), 0);
                // has_utilities covers the whole domain: if it has any non-discrete node, each
                // clique is expected to have a utility table, and otherwise none.
                const bool has_utilities = !nodes_where(d, [](const model_node& m) { return !is_discrete(m); }).empty();
                bx_table_t utilities = bx_clique_get_utility_table(*c);
                BX_RC_CHECK(bx_error_code() == 0 && (utilities != nullptr) == has_utilities,
                            d.name << ": a utility table " << (has_utilities ? "missing" : "without utility nodes"));
                // Neighbours also come NULL-terminated. Each must lie in the same tree, and their
                // count must match the engine's count.
                size_t neighbours = 0;
                for (bx_clique_t* nb = bx_clique_get_neighbors(*c); *nb; ++nb, ++neighbours)
                    BX_RC_CHECK(bx_clique_get_junction_tree(*nb) == jt, d.name << ": a neighbour in another tree");
                BX_RC_CHECK(neighbours == bx_clique_get_number_of_neighbors(*c), d.name << ": neighbour count");
            }
            BX_RC_CHECK(root_listed, d.name << ": the root is not a clique of its tree");
            cliques_of_trees += count;
            for (size_t m : t.members)
                BX_RC_CHECK(covered[m], d.name << ": " << node_text(d, m) << " is in no clique of its tree");
            // A tree of n cliques has n - 1 separators; its total counts
            // them too, so it is at least the cliques' sum.
            BX_RC_CHECK(bx_jt_get_total_size(jt) >= total && bx_jt_get_total_cg_size(jt) == 0,
                        d.name << ": tree total size " << bx_jt_get_total_size(jt) << " below its cliques' " << total);
            // Tree user data is read back through the same marker technique as the node's.
            int anchor = 0;
            expect_code("bx_jt_set_user_data", bx_jt_set_user_data(jt, &anchor), 0);
            BX_RC_CHECK(bx_jt_get_user_data(jt) == &anchor, "tree user data lost");
            // The tree predicates are checked only when the domain is compiled and the tree is at
            // an equilibrium. Each expected flag is true when any member's model flag is set.
            if (d.state == compile_state::compiled && t.equilibrium != bx_equilibrium_none) {
                bool entered = false, to_propagate = false, propagated = false, likelihood = false;
                for (size_t m : t.members) {
                    const model_node& n = d.nodes[m];
                    to_propagate = to_propagate || evidence_to_propagate(n);
                    propagated = propagated || evidence_propagated(n);
                    likelihood = likelihood || likelihood_propagated(n);
                    entered = entered || evidence_entered(n);
                }
                check_predicate("bx_jt_evidence_to_propagate", bx_jt_evidence_to_propagate(jt), to_propagate);
                check_predicate("bx_jt_evidence_is_propagated", bx_jt_evidence_is_propagated(jt), propagated);
                check_predicate("bx_jt_likelihood_is_propagated", bx_jt_likelihood_is_propagated(jt), likelihood);
                check_predicate("bx_jt_cg_evidence_is_propagated", bx_jt_cg_evidence_is_propagated(jt), false);
                // The tree must be in the evidence mode the model records for it, and it must have
                // no CG evidence propagated.
                check_predicate("bx_jt_evidence_mode_is", bx_jt_evidence_mode_is(jt, bx_evidence_mode_t(t.mode)), true);
                check_predicate("bx_jt_tables_to_propagate", bx_jt_tables_to_propagate(jt), t.tables_changed);
                (void)entered;
            }
        }
        BX_RC_CHECK(cliques_of_trees == listed.size(), d.name << ": the trees' cliques are not the domain's");
        // Moral neighbours in a domain of chance nodes: parents, children
        // and the children's other parents.
        if (only_discrete_chance_nodes(d) && !d.nodes.empty()) {
            // Expected moral neighbours are the parents, the children and each child's other
            // parents. sort and unique remove the doubles, such as a parent that is also a
            // co-parent. Example: with a -> c <- b and a -> d, the neighbours of a are b, c and d.
            const size_t i = w.below(d.nodes.size());
            std::vector<size_t> want = d.nodes[i].parents;
            for (size_t c : children(d, i)) {
                want.push_back(c);
                for (size_t p : d.nodes[c].parents)
                    if (p != i) want.push_back(p);
            }
            std::sort(want.begin(), want.end());
            want.erase(std::unique(want.begin(), want.end()), want.end());
            const std::vector<size_t> got = indexes_of(d, bx_node_get_moral_neighbors(d.nodes[i].handle));
            BX_RC_CHECK(bx_error_code() == 0 && sorted(got) == want, node_text(d, i) << ": moral neighbours differ from the model's");
        }
    }
    // Node predicates against the model.
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const model_node& n = d.nodes[i];
        // Non-discrete nodes must refuse the evidence predicate with -1 and the usage code.
        if (!is_discrete(n)) {
            BX_RC_CHECK(bx_node_evidence_is_entered(n.handle) == -1 && bx_error_code() == usage,
                        "evidence predicates of a utility node");
            continue;
        }
        check_predicate("bx_node_evidence_is_entered", bx_node_evidence_is_entered(n.handle), evidence_entered(n));
        // positive counts the states with a positive finding, and chosen keeps the last of them. A
        // finding other than 0 or 1 counts as likelihood evidence. Example: findings (0, 1, 0)
        // instantiate state 1; (0.5, 1, 0) are likelihood evidence and instantiate nothing.
        size_t positive = 0, chosen = 0;
        bool likelihood = false;
        for (size_t s = 0; s < n.states; ++s) {
            const number f = entered_finding(n, s);
            if (f > 0) {
                ++positive;
                chosen = s;
            }
            likelihood = likelihood || (f != 0 && f != 1);
        }
        // The only state with a positive finding (a one-state node without
        // findings has it too).
        check_predicate("bx_node_likelihood_is_entered", bx_node_likelihood_is_entered(n.handle), likelihood);
        check_predicate("bx_node_is_instantiated", bx_node_is_instantiated(n.handle), positive == 1);
        const bx_index_t selected = bx_node_get_selected_state(n.handle);
        // The selected state is -1 unless exactly one finding is positive.
        BX_RC_CHECK(selected == (positive == 1 ? bx_index_t(chosen) : -1), node_text(d, i) << ": selected state " << selected);
        // An entered value is refused on a discrete node with -1 and the usage code.
        BX_RC_CHECK(bx_node_get_entered_value(n.handle) == -1 && bx_error_code() == usage, "a value of a discrete node");
        // The propagation predicates are checked only for a compiled domain whose tree for this
        // node is at an equilibrium.
        if (d.state == compile_state::compiled && d.trees[tree_of(d, i)].equilibrium != bx_equilibrium_none) {
            check_predicate("bx_node_evidence_to_propagate", bx_node_evidence_to_propagate(n.handle), evidence_to_propagate(n));
            check_predicate("bx_node_evidence_is_propagated", bx_node_evidence_is_propagated(n.handle), evidence_propagated(n));
            check_predicate("bx_node_likelihood_is_propagated", bx_node_likelihood_is_propagated(n.handle), likelihood_propagated(n));
            // Consistent: nothing to propagate in the tree, or instantiated.
            bool tree_to_propagate = false;
            for (size_t m : d.trees[tree_of(d, i)].members)
                tree_to_propagate = tree_to_propagate || evidence_to_propagate(d.nodes[m]);
            const int consistent = bx_node_is_consistent(n.handle);
            // A node must read consistent (1). It may read 0 only when its tree has evidence
            // waiting to propagate and the node is not instantiated. Any other result, or an error
            // code, fails.
            BX_RC_CHECK(bx_error_code() == 0 && (consistent == 1 || (consistent == 0 && tree_to_propagate && positive != 1)),
                        node_text(d, i) << ": consistent " << consistent);
            BX_RC_CHECK(bx_node_get_propagated_value(n.handle) == -1 && bx_error_code() == usage,
                        "a propagated value of a discrete node");
            // The propagated state follows the same rule as the selected state, applied to the
            // propagated findings.
            size_t positive_propagated = 0, propagated_state = 0;
            for (size_t s = 0; s < n.states; ++s)
                if (propagated_finding(n, s) > 0) {
                    ++positive_propagated;
                    propagated_state = s;
                }
            const bx_index_t got = bx_node_get_propagated_state(n.handle);
            BX_RC_CHECK(got == (positive_propagated == 1 ? bx_index_t(propagated_state) : -1),
                        node_text(d, i) << ": propagated state " << got);
        }
    }
    // The domain-wide predicates are checked only when every tree is at an equilibrium. The
    // evidence mode is checked only when all trees share one mode.
    if (d.state == compile_state::compiled) {
        bool all_equilibrium = true, to_propagate = false, propagated = false, likelihood = false, changed = false;
        for (const model_tree& t : d.trees) {
            all_equilibrium = all_equilibrium && t.equilibrium != bx_equilibrium_none;
            changed = changed || t.tables_changed;
        }
        for (const model_node& n : d.nodes) {
            if (!is_discrete(n)) continue;
            to_propagate = to_propagate || evidence_to_propagate(n);
            propagated = propagated || evidence_propagated(n);
            likelihood = likelihood || likelihood_propagated(n);
        }
        if (all_equilibrium && !d.trees.empty()) {
            check_predicate("bx_domain_likelihood_is_propagated", bx_domain_likelihood_is_propagated(d.handle), likelihood);
            check_predicate("bx_domain_cg_evidence_is_propagated", bx_domain_cg_evidence_is_propagated(d.handle), false);
            bool same_mode = true;
            for (const model_tree& t : d.trees) same_mode = same_mode && t.mode == d.trees[0].mode;
            if (same_mode)
                check_predicate("bx_domain_evidence_mode_is",
                                bx_domain_evidence_mode_is(d.handle, bx_evidence_mode_t(d.trees[0].mode)), true);
        }
        // The domain has tables to propagate when any tree changed its tables. This is checked
        // only when there is at least one tree.
        if (!d.trees.empty())
            check_predicate("bx_domain_tables_to_propagate", bx_domain_tables_to_propagate(d.handle), changed);
        (void)to_propagate;
        (void)propagated;
    } else {
        // In any state other than compiled, the query must return -1 with the not-compiled code.
        BX_RC_CHECK(bx_domain_tables_to_propagate(d.handle) == -1 && bx_error_code() == bx_error_not_compiled,
                    d.name << ": tables to propagate in a domain that is not compiled");
    }
}

// Settings of the domain that change no result: worker threads, node
// size, attributes and user data, the file name, the separators' limit,
// and the texts of the error codes.
void run_domain_settings(world& w)
{
    model_domain& d = any_domain(w);
    note(w, d.name + " settings, attributes and user data");
    // Both settings must be at least 1 and differ from the size_t(-1) failure value.
    const size_t level = bx_domain_get_concurrency_level(d.handle), grain = bx_domain_get_grain_size(d.handle);
    BX_RC_CHECK(level >= 1 && level != size_t(-1) && grain >= 1 && grain != size_t(-1) && bx_error_code() == 0,
                d.name << ": concurrency " << level << ", grain " << grain);
    // In a sequence run without worker threads, the concurrency level must be 1.
    if (!w.threads) BX_RC_CHECK(level == 1, d.name << ": worker threads in a sequence without them");
    // Zero must be refused for both settings, and the check below confirms the refusals left the
    // earlier values in place.
    expect_code("bx_domain_set_grain_size 0", bx_domain_set_grain_size(d.handle, 0), usage);
    expect_code("bx_domain_set_concurrency_level 0", bx_domain_set_concurrency_level(d.handle, 0), usage);
    BX_RC_CHECK(bx_domain_get_grain_size(d.handle) == grain && bx_domain_get_concurrency_level(d.handle) == level,
                d.name << ": a refused setting changed the domain");
    // A NULL domain gives size_t(-1) with the usage code.
    BX_RC_CHECK(bx_domain_get_concurrency_level(nullptr) == size_t(-1) && bx_error_code() == usage, "settings of NULL");
    // Width and height each run from 1 to 200.
    const int width = int(w.below(200)) + 1, height = int(w.below(200)) + 1;
    expect_code("bx_domain_set_node_size", bx_domain_set_node_size(d.handle, width, height), 0);
    int gw = 0, gh = 0;
    expect_code("bx_domain_get_node_size", bx_domain_get_node_size(d.handle, &gw, &gh), 0);
    BX_RC_CHECK(gw == width && gh == height, d.name << ": the node size did not stick");
    // Passing the same pointer for both outputs must be refused with the usage code.
    expect_code("bx_domain_get_node_size with one pointer twice", bx_domain_get_node_size(d.handle, &gw, &gw), usage);
    // The separators' limit is drawn from 0 to 4 and must read back unchanged.
    const size_t separators = w.below(5);
    expect_code("bx_domain_set_max_number_of_separators", bx_domain_set_max_number_of_separators(d.handle, separators), 0);
    BX_RC_CHECK(bx_domain_get_max_number_of_separators(d.handle) == separators, d.name << ": the separators' limit");
    // Domain keys come from only three names, dk0 to dk2, so values are often replaced. After the
    // set, the attribute list has at least one entry.
    const std::string key = text("dk%zu", w.below(3)), value = text("%zu", w.below(50));
    expect_code("bx_domain_set_attribute", bx_domain_set_attribute(d.handle, key.c_str(), value.c_str()), 0);
    BX_RC_CHECK(value == bx_domain_get_attribute(d.handle, key.c_str()), d.name << ": attribute lost");
    BX_RC_CHECK(bx_domain_get_first_attribute(d.handle) && bx_error_code() == 0, d.name << ": no attribute listed");
    // Each attribute accessor must return NULL for a NULL attribute. Only the code left by the
    // last call is checked.
    BX_RC_CHECK(!bx_attribute_get_next(nullptr) && !bx_attribute_get_key(nullptr) && !bx_attribute_get_value(nullptr) &&
                    bx_error_code() == usage,
                "attribute of NULL");
    // The domain's user-data marker is cleared before return, like the node's.
    int anchor = 0;
    expect_code("bx_domain_set_user_data", bx_domain_set_user_data(d.handle, &anchor), 0);
    BX_RC_CHECK(bx_domain_get_user_data(d.handle) == &anchor, d.name << ": user data lost");
    expect_code("bx_domain_set_user_data NULL", bx_domain_set_user_data(d.handle, nullptr), 0);
    // The file name of a domain made by calls; one read from a file has one.
    const char* file = bx_domain_get_file_name(d.handle);
    const char* same = bx_domain_get_filename(d.handle);
    BX_RC_CHECK(bx_error_code() == 0 && file == same, d.name << ": the two file-name queries differ");
    // Error texts: every code has a name and a description; unknown codes
    // have the fallback texts, and the texts leave the code alone.
    const int code = int(w.below(48)) - 2;
    const char* error_name = bx_error_name(bx_error_t(code));
    const char* description = bx_error_description(bx_error_t(code));
    // Each drawn code, known or not, must have a non-empty name and description.
    BX_RC_CHECK(error_name && description && *error_name && *description, "error " << code << " has no texts");
    if (code < 0 || code > 45)
        BX_RC_CHECK(std::strcmp(error_name, "no_such_error") == 0 && std::strcmp(description, "No such error.") == 0,
                    "error " << code << " has texts: " << error_name);
    // The code the test calls usage must be named "usage".
    if (code == usage) BX_RC_CHECK(std::strcmp(error_name, "usage") == 0, "the usage code is named " << error_name);
    // The code was 0 after the file-name check, and looking up the texts must leave it at 0.
    BX_RC_CHECK(bx_error_code() == 0, "the error texts changed the code");
}

}  // namespace bx::test::random_calls
