// tests/model/output_clone_deletion_test.cpp: deleting output clones that
// their own classes pass on as outputs. Towers of classes, each passing on
// the clones of the one below as outputs of its own among one of its own,
// lose an output, an instance or an output node: every instance's clone
// list stays indexed by its class's outputs, the other clones keep their
// links, and unfolding links each node to the copy of the right output.
// Random class edits with clones of clones are checked step by step
// against a model of what each edit leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bxapi.h"
#include "model/model.h"
#include "support/test_classes.h"

namespace {

using bx::test::collection_ptr;
using bx::test::discrete_node;
using bx::test::domain_ptr;
using bx::test::entries_of;
using bx::test::named_class;
using bx::test::new_collection;
using bx::test::numbered;

// The node that a node follows down the instance hierarchy: itself when it
// is no output clone, else the node its master follows.
bx_node_t origin_of(bx_node_t node)
{
    while (bx_node_t master = bx_node_get_master(node)) node = master;
    return node;
}

// Every instance, in every class, holds its class's clone of output i at
// index i.
void expect_clone_lists_in_step(bx_class_collection_t collection)
{
    for (bx_class_t* class_ = bx_cc_get_members(collection); class_ && *class_; ++class_)
        EXPECT_EQ(nullptr, _bx_interface_check(_bx_class_domain(*class_))) << bx_class_get_name(*class_);
}

// A tower of depth d: K0 has outputs X and Y; each Kk above holds an
// instance I of the class below and a node O whose parent is I's clone of
// the class below's last output, and passes on I's first clone, then O,
// then I's other clones, as its outputs. K1 passes on [X, O, Y], K2
// [X, O, O1, Y] (O1 following K1's O), and so on. Top holds two instances
// J0 and J1 of Kd and a child Ci_j of Ji's clone j for every j.
struct tower {
    collection_ptr cc = new_collection();
    size_t depth;
    std::vector<bx_class_t> classes;  // K0 .. Kd
    std::vector<bx_node_t> instances;  // instances[k]: Kk's instance I (k >= 1)
    std::vector<bx_node_t> own;  // own[k]: Kk's node O (k >= 1)
    std::map<bx_node_t, std::string> labels;  // X, Y and Ok
    std::vector<std::vector<std::string>> passed;  // the labels that Kk's outputs follow, in order
    bx_class_t top = nullptr;
    bx_node_t tops[2] = {};
    std::vector<bx_node_t> children[2];  // children[i][j]: Ci_j

    explicit tower(size_t depth_) : depth(depth_)
    {
        classes.push_back(named_class(cc.get(), "K0"));
        bx_node_t x = discrete_node(classes[0], 2, "X"), y = discrete_node(classes[0], 2, "Y");
        EXPECT_EQ(0, bx_node_add_to_outputs(x));
        EXPECT_EQ(0, bx_node_add_to_outputs(y));
        labels = {{x, "X"}, {y, "Y"}};
        passed.push_back({"X", "Y"});
        instances.push_back(nullptr);
        own.push_back(nullptr);
        for (size_t k = 1; k <= depth; ++k) {
            bx_class_t class_ = named_class(cc.get(), numbered("K", k).c_str());
            bx_node_t instance = bx_class_new_instance(class_, classes[k - 1]);
            EXPECT_EQ(0, bx_node_set_name(instance, "I"));
            std::vector<bx_node_t> clones = entries_of(bx_class_get_outputs(classes[k - 1]));
            for (bx_node_t& clone : clones) clone = bx_node_get_output(instance, clone);
            bx_node_t o = discrete_node(class_, 2, "O");
            EXPECT_EQ(0, bx_node_add_parent(o, clones.back()));
            EXPECT_EQ(0, bx_node_add_to_outputs(clones[0]));
            EXPECT_EQ(0, bx_node_add_to_outputs(o));
            for (size_t j = 1; j < clones.size(); ++j) EXPECT_EQ(0, bx_node_add_to_outputs(clones[j]));
            labels[o] = numbered("O", k);
            std::vector<std::string> outputs = passed.back();
            outputs.insert(outputs.begin() + 1, labels[o]);
            passed.push_back(outputs);
            classes.push_back(class_);
            instances.push_back(instance);
            own.push_back(o);
        }
        top = named_class(cc.get(), "Top");
        for (int i = 0; i < 2; ++i) {
            tops[i] = bx_class_new_instance(top, classes[depth]);
            EXPECT_EQ(0, bx_node_set_name(tops[i], numbered("J", i).c_str()));
            size_t j = 0;
            for (bx_node_t output : entries_of(bx_class_get_outputs(classes[depth]))) {
                bx_node_t child =
                    discrete_node(top, 2, ("C" + std::to_string(i) + "_" + std::to_string(j++)).c_str());
                EXPECT_EQ(0, bx_node_add_parent(child, bx_node_get_output(tops[i], output)));
                children[i].push_back(child);
            }
        }
    }

    std::string label_of(bx_node_t node) { return labels.at(origin_of(node)); }
};

// What an edit of a tower does, and from which level on the classes lose
// what it takes.
enum class tower_edit { remove_x, delete_x, delete_instance };

struct tower_case {
    const char* name;
    size_t depth;
    tower_edit edit;
    size_t level;  // delete_instance: the class whose instance I goes
};

// Runs the edit, then checks every class and instance against the tower's
// shape with the lost labels taken out, and the unfolded Top against the
// network that the shape gives by hand.
void check_tower_case(const tower_case& c)
{
    SCOPED_TRACE(c.name);
    tower t(c.depth);

    // The labels lost, and the lowest class that loses them.
    std::set<std::string> lost;
    size_t from = 0;
    bx_node_t x = bx_class_get_outputs(t.classes[0])[0];
    switch (c.edit) {
    case tower_edit::remove_x:
        ASSERT_EQ(0, bx_node_remove_from_outputs(x));
        lost = {"X"};
        break;
    case tower_edit::delete_x:
        ASSERT_EQ(0, bx_node_delete(x));
        lost = {"X"};
        break;
    case tower_edit::delete_instance:
        for (const std::string& label : t.passed[c.level - 1]) lost.insert(label);
        ASSERT_EQ(0, bx_node_delete(t.instances[c.level]));
        t.instances[c.level] = nullptr;
        from = c.level;
        break;
    }
    auto kept = [&](size_t k) {
        std::vector<std::string> labels;
        for (const std::string& label : t.passed[k])
            if (k < from || !lost.count(label)) labels.push_back(label);
        return labels;
    };

    // Each class's outputs follow the labels kept, and every instance of it
    // holds, for each output, the clone whose master it is.
    for (size_t k = 0; k <= c.depth; ++k) {
        SCOPED_TRACE(numbered("K", k));
        std::vector<bx_node_t> outputs = entries_of(bx_class_get_outputs(t.classes[k]));
        std::vector<std::string> labels;
        for (bx_node_t output : outputs) labels.push_back(t.label_of(output));
        EXPECT_EQ(kept(k), labels);
        std::vector<bx_node_t> holders;
        if (k == c.depth)
            holders = {t.tops[0], t.tops[1]};
        else if (t.instances[k + 1])
            holders = {t.instances[k + 1]};
        for (bx_node_t holder : holders)
            for (bx_node_t output : outputs) {
                bx_node_t clone = bx_node_get_output(holder, output);
                ASSERT_NE(nullptr, clone) << t.label_of(output);
                EXPECT_EQ(bx_error_none, bx_error_code());
                EXPECT_EQ(output, bx_node_get_master(clone));
                EXPECT_EQ(holder, bx_node_get_instance(clone));
            }
    }
    expect_clone_lists_in_step(t.cc.get());

    // O keeps its parent, I's clone of Y, unless Y left the class below.
    for (size_t k = 1; k <= c.depth; ++k) {
        std::vector<bx_node_t> parents = entries_of(bx_node_get_parents(t.own[k]));
        if (lost.count("Y") && k >= from) {
            EXPECT_TRUE(parents.empty()) << k;
            continue;
        }
        ASSERT_EQ(1u, parents.size()) << k;
        EXPECT_EQ(t.instances[k], bx_node_get_instance(parents[0]));
        EXPECT_EQ("Y", t.label_of(parents[0]));
    }
    // Ci_j keeps its parent, Ji's clone of the output that follows label j,
    // unless that label is lost.
    std::vector<bx_node_t> top_outputs = entries_of(bx_class_get_outputs(t.classes[c.depth]));
    for (int i = 0; i < 2; ++i)
        for (size_t j = 0; j < t.children[i].size(); ++j) {
            const std::string& label = t.passed[c.depth][j];
            std::vector<bx_node_t> parents = entries_of(bx_node_get_parents(t.children[i][j]));
            if (lost.count(label)) {
                EXPECT_TRUE(parents.empty()) << label;
                continue;
            }
            auto output = std::find_if(top_outputs.begin(), top_outputs.end(),
                                       [&](bx_node_t node) { return t.label_of(node) == label; });
            ASSERT_NE(top_outputs.end(), output) << label;
            EXPECT_EQ(std::vector<bx_node_t>{bx_node_get_output(t.tops[i], *output)}, parents) << label;
        }

    // The unfolded Top, node by node with its parents, named by their paths:
    // Kk's nodes sit under Ji and d - k instances I.
    std::map<std::string, std::vector<std::string>> expected;
    const size_t reached = c.edit == tower_edit::delete_instance ? c.level : 0;  // the lowest class unfolded
    for (int i = 0; i < 2; ++i) {
        const std::string root = numbered("J", i) + ".";
        auto path = [&](size_t k) {
            std::string text = root;
            for (size_t level = k; level < c.depth; ++level) text += "I.";
            return text;
        };
        auto copy_of = [&](const std::string& label) {
            return label[0] == 'O' ? path(std::stoul(label.substr(1))) + "O" : path(0) + label;
        };
        if (reached == 0) {
            if (c.edit != tower_edit::delete_x) expected[path(0) + "X"] = {};
            expected[path(0) + "Y"] = {};
        }
        for (size_t k = std::max<size_t>(reached, 1); k <= c.depth; ++k) {
            std::vector<std::string>& parents = expected[path(k) + "O"];
            if (!(lost.count("Y") && k >= from)) parents.push_back(path(0) + "Y");
        }
        for (size_t j = 0; j < t.children[i].size(); ++j) {
            const std::string& label = t.passed[c.depth][j];
            std::vector<std::string>& parents = expected["C" + std::to_string(i) + "_" + std::to_string(j)];
            if (!lost.count(label)) parents.push_back(copy_of(label));
        }
    }
    domain_ptr runtime(bx_class_create_domain(t.top));
    ASSERT_NE(nullptr, runtime);
    std::map<std::string, std::vector<std::string>> unfolded;
    for (bx_node_t node = bx_domain_get_first_node(runtime.get()); node; node = bx_node_get_next(node)) {
        std::vector<std::string>& parents = unfolded[bx_node_get_name(node)];
        for (bx_node_t parent : entries_of(bx_node_get_parents(node)))
            parents.push_back(bx_node_get_name(parent));
        std::sort(parents.begin(), parents.end());
    }
    EXPECT_EQ(expected, unfolded);
}

TEST(OutputCloneDeletion, ClonesPassedOnAsOutputsGoPositionByPosition)
{
    const tower_case cases[] = {
        {"the inner output removed", 1, tower_edit::remove_x, 0},
        {"the inner instance deleted", 1, tower_edit::delete_instance, 1},
        {"the inner output node deleted", 1, tower_edit::delete_x, 0},
        {"four classes, the innermost output removed", 2, tower_edit::remove_x, 0},
        {"four classes, the innermost instance deleted", 2, tower_edit::delete_instance, 1},
        {"four classes, the middle instance deleted", 2, tower_edit::delete_instance, 2},
        {"four classes, the innermost output node deleted", 2, tower_edit::delete_x, 0},
    };
    for (const tower_case& c : cases) check_tower_case(c);
}

// Seeded random class edits with clones of clones: new nodes, outputs
// declared (clones among them) and removed, nodes and instances deleted,
// instances made, links from clones and older nodes. After every step the
// classes' outputs, every instance's clones, every node's parents and the
// node counts are those of a model that applies the rules of each edit.
class class_model {
public:
    explicit class_model(bx_class_collection_t collection, size_t class_count)
    {
        for (size_t k = 0; k < class_count; ++k)
            classes_.push_back(named_class(collection, numbered("R", k).c_str()));
    }

    void step(std::mt19937& random)
    {
        switch (random() % 10) {
        case 0:
        case 1: new_node(classes_[random() % classes_.size()]); break;
        case 2:
        case 3:
        case 4: declare_output(random); break;
        case 5: remove_output(random); break;
        case 6: delete_node(random); break;
        case 7:
        case 8: new_instance(random); break;
        case 9: add_link(random); break;
        }
    }

    // The engine against the model.
    void check() const
    {
        for (bx_class_t class_ : classes_) {
            ASSERT_EQ(nullptr, _bx_interface_check(_bx_class_domain(class_)));
            ASSERT_EQ(outputs_of(class_), entries_of(bx_class_get_outputs(class_)));
            size_t count = 0;
            for (bx_node_t node : order_) count += nodes_.at(node).home == class_;
            ASSERT_EQ(count, _bx_class_domain(class_)->node_count);
        }
        for (bx_node_t node : order_) {
            const model_node& m = nodes_.at(node);
            std::vector<bx_node_t> parents = entries_of(bx_node_get_parents(node)), expected = m.parents;
            std::sort(parents.begin(), parents.end());
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(expected, parents);
            if (!m.class_) continue;
            for (bx_node_t output : outputs_of(m.class_)) {
                bx_node_t clone = bx_node_get_output(node, output);
                ASSERT_EQ(clones_.at({node, output}), clone);
                ASSERT_EQ(output, bx_node_get_master(clone));
                ASSERT_EQ(node, bx_node_get_instance(clone));
            }
        }
    }

    // Each class unfolds to its own nodes and those of its instances'
    // classes, clones and instance nodes aside.
    void check_unfolding() const
    {
        for (bx_class_t class_ : classes_) {
            domain_ptr runtime(bx_class_create_domain(class_));
            ASSERT_NE(nullptr, runtime);
            EXPECT_EQ(unfolded_count(class_), runtime->node_count);
        }
    }

private:
    struct model_node {
        bx_class_t home = nullptr;
        bx_class_t class_ = nullptr;  // instance nodes: the class instantiated
        bx_node_t master = nullptr;  // output clones
        size_t rank = 0;  // other nodes: their order of making, 1 up
        std::vector<bx_node_t> parents;
    };

    std::vector<bx_class_t> classes_;  // a class instantiates only those before it
    std::map<bx_node_t, model_node> nodes_;
    std::vector<bx_node_t> order_;  // the nodes in the order made
    std::map<bx_class_t, std::vector<bx_node_t>> outputs_;
    std::map<std::pair<bx_node_t, bx_node_t>, bx_node_t> clones_;  // (instance, output): clone
    size_t made_ = 0;

    std::vector<bx_node_t> outputs_of(bx_class_t class_) const
    {
        auto found = outputs_.find(class_);
        return found == outputs_.end() ? std::vector<bx_node_t>{} : found->second;
    }

    template <class Keep>
    bx_node_t pick(std::mt19937& random, Keep keep) const
    {
        std::vector<bx_node_t> candidates;
        for (bx_node_t node : order_)
            if (keep(node, nodes_.at(node))) candidates.push_back(node);
        return candidates.empty() ? nullptr : candidates[random() % candidates.size()];
    }

    bool is_output(bx_node_t node) const
    {
        const std::vector<bx_node_t> outputs = outputs_of(nodes_.at(node).home);
        return std::find(outputs.begin(), outputs.end(), node) != outputs.end();
    }

    std::vector<bx_node_t> instances_of(bx_class_t class_) const
    {
        std::vector<bx_node_t> instances;
        for (bx_node_t node : order_)
            if (nodes_.at(node).class_ == class_) instances.push_back(node);
        return instances;
    }

    void add(bx_node_t node, model_node m)
    {
        nodes_[node] = std::move(m);
        order_.push_back(node);
    }

    // The engine's new clone of the output in the instance.
    void add_clone(bx_node_t instance, bx_node_t output)
    {
        bx_node_t clone = bx_node_get_output(instance, output);
        ASSERT_NE(nullptr, clone);
        clones_[{instance, output}] = clone;
        add(clone, {nodes_.at(instance).home, nullptr, output, 0, {}});
    }

    void new_node(bx_class_t class_)
    {
        bx_node_t node = discrete_node(class_, 2);
        ASSERT_NE(nullptr, node);
        add(node, {class_, nullptr, nullptr, ++made_, {}});
    }

    void declare_output(std::mt19937& random)
    {
        // Clones half the time, so that clones of clones come about.
        const bool clone = random() % 2;
        bx_node_t node = pick(random, [&](bx_node_t, const model_node& m) {
            return !m.class_ && (m.master != nullptr) == clone;
        });
        if (!node) return;
        ASSERT_EQ(0, bx_node_add_to_outputs(node));
        bx_class_t home = nodes_.at(node).home;
        std::vector<bx_node_t>& outputs = outputs_[home];
        if (std::find(outputs.begin(), outputs.end(), node) != outputs.end()) return;
        outputs.push_back(node);
        for (bx_node_t instance : instances_of(home)) add_clone(instance, node);
    }

    void remove_output(std::mt19937& random)
    {
        // Mostly an output; now and then any node, which may be refused.
        const bool any = random() % 4 == 0;
        bx_node_t node = pick(
            random, [&](bx_node_t n, const model_node& m) { return !m.class_ && (any || is_output(n)); });
        if (!node) return;
        std::vector<bx_node_t> outputs = outputs_of(nodes_.at(node).home);
        if (std::find(outputs.begin(), outputs.end(), node) == outputs.end()) {
            ASSERT_EQ(bx_mark_status, bx_node_remove_from_outputs(node));
            return;
        }
        ASSERT_EQ(0, bx_node_remove_from_outputs(node));
        forget_output(node);
    }

    void delete_node(std::mt19937& random)
    {
        // Mostly a node that may be deleted; now and then a clone, which may not.
        const bool clone = random() % 4 == 0;
        bx_node_t node =
            pick(random, [&](bx_node_t, const model_node& m) { return (m.master != nullptr) == clone; });
        if (!node) return;
        if (nodes_.at(node).master) {
            ASSERT_EQ(bx_mark_status, bx_node_delete(node));  // clones go with their instance only
            return;
        }
        ASSERT_EQ(0, bx_node_delete(node));
        forget(node);
    }

    void new_instance(std::mt19937& random)
    {
        const size_t home = 1 + random() % (classes_.size() - 1), instantiated = random() % home;
        bx_node_t instance = bx_class_new_instance(classes_[home], classes_[instantiated]);
        ASSERT_NE(nullptr, instance);
        add(instance, {classes_[home], classes_[instantiated], nullptr, 0, {}});
        for (bx_node_t output : outputs_of(classes_[instantiated])) add_clone(instance, output);
    }

    // A link into a node that is neither clone nor instance, from a clone
    // (which takes no parents) or from an older such node: no cycle.
    void add_link(std::mt19937& random)
    {
        bx_node_t child = pick(random, [](bx_node_t, const model_node& m) { return m.rank != 0; });
        if (!child) return;
        const model_node& c = nodes_.at(child);
        bx_node_t parent = pick(random, [&](bx_node_t, const model_node& m) {
            return m.home == c.home && !m.class_ && (m.master || m.rank < c.rank);
        });
        if (!parent || std::find(c.parents.begin(), c.parents.end(), parent) != c.parents.end()) return;
        ASSERT_EQ(0, bx_node_add_parent(child, parent));
        nodes_.at(child).parents.push_back(parent);
    }

    // What removing an output does: it leaves its class's outputs, then
    // each instance's clone of it is deleted.
    void forget_output(bx_node_t output)
    {
        std::vector<bx_node_t>& outputs = outputs_[nodes_.at(output).home];
        outputs.erase(std::find(outputs.begin(), outputs.end(), output));
        for (bx_node_t instance : instances_of(nodes_.at(output).home)) {
            auto clone = clones_.find({instance, output});
            ASSERT_NE(clones_.end(), clone);
            bx_node_t node = clone->second;
            clones_.erase(clone);
            forget(node);
        }
    }

    // What deleting a node does: it leaves the outputs, an instance's
    // clones are deleted, and its links go.
    void forget(bx_node_t node)
    {
        const std::vector<bx_node_t> outputs = outputs_of(nodes_.at(node).home);
        if (std::find(outputs.begin(), outputs.end(), node) != outputs.end()) forget_output(node);
        if (bx_class_t class_ = nodes_.at(node).class_)
            for (bx_node_t output : outputs_of(class_)) {
                auto clone = clones_.find({node, output});
                ASSERT_NE(clones_.end(), clone);
                bx_node_t clone_node = clone->second;
                clones_.erase(clone);
                forget(clone_node);
            }
        for (auto& [other, m] : nodes_)
            m.parents.erase(std::remove(m.parents.begin(), m.parents.end(), node), m.parents.end());
        nodes_.erase(node);
        order_.erase(std::find(order_.begin(), order_.end(), node));
    }

    size_t unfolded_count(bx_class_t class_) const
    {
        size_t count = 0;
        for (bx_node_t node : order_) {
            const model_node& m = nodes_.at(node);
            if (m.home != class_ || m.master) continue;
            count += m.class_ ? unfolded_count(m.class_) : 1;
        }
        return count;
    }
};

TEST(OutputCloneDeletion, RandomClassEditsKeepEveryCloneListInStep)
{
    constexpr unsigned sequence_count = 20, step_count = 120;
    for (unsigned seed = 1; seed <= sequence_count; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        collection_ptr cc = new_collection();
        class_model model(cc.get(), 4);
        for (unsigned step = 0; step < step_count; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            ASSERT_NO_FATAL_FAILURE(model.step(random));
            ASSERT_NO_FATAL_FAILURE(model.check());
        }
        ASSERT_NO_FATAL_FAILURE(model.check_unfolding());
    }
}

}  // namespace
