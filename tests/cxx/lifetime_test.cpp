// tests/cxx/lifetime_test.cpp: the free paths of the engine and the objects
// that go with the records: deleting a node, a domain or a collection,
// uncompiling, replacing a model, reversing a link (which drops experience
// tables). Node and class objects count themselves; the other objects are
// watched through the allocator. Under the sanitizers, nothing may outlive
// its record and nothing may leak.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "cxx_test.h"

namespace {

using namespace BXAPI;
using cxx_test::counted;
using cxx_test::counts;
using cxx_test::live_watch;

// A -> B, with B's table, experience table and model, compiled.
struct small_network {
    counts tally;
    Domain* domain = new Domain;
    counted<LabelledDCNode>* a = new counted<LabelledDCNode>(tally, domain);
    counted<LabelledDCNode>* b = new counted<LabelledDCNode>(tally, domain);
    Table* table = nullptr;
    Table* experience = nullptr;
    Model* model = nullptr;
    std::vector<JunctionTree*> trees;
    std::vector<Clique*> cliques;

    small_network()
    {
        a->setNumberOfStates(2);
        b->setNumberOfStates(2);
        b->addParent(a);
        table = b->getTable();
        experience = b->getExperienceTable();
        domain->compile();
        trees = domain->getJunctionTrees();
        cliques = trees.at(0)->getCliques();
        model = new Model(b, {a});  // its slots stay empty: the domain is not compiled again
    }
};

struct free_path {
    const char* name;
    std::function<void(small_network&)> act;
    int nodes_by_engine;
    int nodes_by_client;
    bool table_gone, experience_gone, model_gone;
};

TEST(Lifetimes, FreePathsDestroyTheObjectsOfTheirRecords)
{
    const free_path paths[] = {
        {"client deletes a node", [](small_network& n) { delete n.b; }, 0, 1, true, true, true},
        {"deleting the domain", [](small_network& n) {
             delete n.domain;
             n.domain = nullptr;
         }, 2, 0, true, true, true},
        {"new model", [](small_network& n) { new Model(n.b, {}); }, 0, 0, false, false, true},
        {"reversing the link", [](small_network& n) { n.a->reverseEdge(n.b); }, 0, 0, false, true, true},
        {"client deletes the experience table", [](small_network& n) {
             delete n.experience;
             EXPECT_FALSE(n.b->hasExperienceTable());
         }, 0, 0, false, true, false},
        {"client deletes the model", [](small_network& n) {
             delete n.model;
             EXPECT_EQ(nullptr, n.b->getModel());
         }, 0, 0, false, false, true},
    };
    for (const free_path& path : paths) {
        SCOPED_TRACE(path.name);
        live_watch watch;
        small_network net;
        ASSERT_TRUE(watch.is_live(net.table) && watch.is_live(net.experience) && watch.is_live(net.model));
        ASSERT_TRUE(watch.is_live(net.trees[0]) && watch.is_live(net.cliques[0]));
        path.act(net);
        EXPECT_EQ(path.nodes_by_engine, net.tally.by_engine);
        EXPECT_EQ(path.nodes_by_client, net.tally.by_client);
        EXPECT_EQ(!path.table_gone, watch.is_live(net.table));
        EXPECT_EQ(!path.experience_gone, watch.is_live(net.experience));
        EXPECT_EQ(!path.model_gone, watch.is_live(net.model));
        // Every path here uncompiles, or leaves the forest alone.
        bool uncompiled = !net.domain || !net.domain->isCompiled();
        EXPECT_EQ(!uncompiled, watch.is_live(net.trees[0]));
        EXPECT_EQ(!uncompiled, watch.is_live(net.cliques[0]));
        delete net.domain;
        EXPECT_EQ(0, net.tally.alive);
    }
}

// Uncompiling destroys the tree and clique objects; a new compilation
// gives new ones.
TEST(Lifetimes, UncompilingDestroysTheForestObjects)
{
    live_watch watch;
    small_network net;
    JunctionTree* tree = net.trees[0];
    net.domain->uncompile();
    EXPECT_FALSE(watch.is_live(tree));
    for (Clique* clique : net.cliques) EXPECT_FALSE(watch.is_live(clique));
    delete net.model;  // its empty slot would stop table generation
    net.domain->compile();
    std::vector<JunctionTree*> trees = net.domain->getJunctionTrees();
    ASSERT_EQ(size_t{1}, trees.size());
    EXPECT_TRUE(watch.is_live(trees[0]));
    delete net.domain;
    EXPECT_FALSE(watch.is_live(trees[0]));
}

// Deleting a collection destroys its classes' objects and their nodes'.
TEST(Lifetimes, DeletingACollectionDestroysItsClasses)
{
    counts classes, nodes;
    auto* collection = new ClassCollection;
    auto* inner = new cxx_test::counted_class(classes, collection);
    auto* outer = new cxx_test::counted_class(classes, collection);
    inner->setName("Inner");
    outer->setName("Outer");
    auto* input = new counted<LabelledDCNode>(nodes, inner);
    input->addToInputs();
    auto* output = new counted<LabelledDCNode>(nodes, inner);
    output->addToOutputs();
    auto* instance = new InstanceNode(outer, inner);
    EXPECT_EQ(inner, instance->getClass());
    EXPECT_EQ(collection, outer->getClassCollection());
    EXPECT_EQ((std::vector<Class*>{inner, outer}), collection->getMembers());
    EXPECT_EQ(outer, collection->getClassByName("Outer"));
    EXPECT_EQ(nullptr, collection->getClassByName("None"));
    EXPECT_EQ(std::vector<Node*>{instance}, inner->getInstances());
    Node* clone = instance->getOutput(output);
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(output, clone->getMaster());
    EXPECT_EQ(instance, clone->getInstance());
    EXPECT_EQ(nullptr, instance->getInput(input));
    EXPECT_THROW(input->getHomeDomain(), ExceptionUsage);
    EXPECT_EQ(inner, input->getHomeClass());

    // Removing the output deletes its clone in every instance.
    live_watch watch;
    Node* clone_again = instance->getOutput(output);
    EXPECT_TRUE(watch.is_live(clone_again) || clone_again == clone);
    output->removeFromOutputs();
    EXPECT_THROW(instance->getOutput(output), ExceptionUsage);

    std::unique_ptr<Domain> unfolded(outer->createDomain());
    EXPECT_FALSE(unfolded->getNodes().empty());
    delete collection;
    EXPECT_EQ(0, classes.alive);
    EXPECT_EQ(2, classes.by_engine);
    EXPECT_EQ(0, nodes.alive);
    EXPECT_EQ(2, nodes.by_engine);
}

}  // namespace
