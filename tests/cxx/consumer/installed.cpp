// installed.cpp: a client of the installed C++ object interface, written
// apart from the project: it sees only the installed header (bxapicpp.h)
// and the library, and checks what a user relies on: beliefs, joint
// marginals and normalization constants of random networks against
// enumeration (oracle.h), every failure as its exception class, one object
// per record, the lifetimes of objects against their records, and the parse
// listeners. It prints "ok" and exits with 0, or says what failed and exits
// with 1. Built against the double library, or the single one with
// EXPECT_SINGLE=1 (the build then defines BX_SINGLE_PRECISION=1 itself).
#include <bxapicpp.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "oracle.h"

using namespace BXAPI;

namespace {

// Counts failed checks, so a failed CHECK lets the rest of the suites run; main turns a nonzero
// count into exit status 1.
int failures = 0;

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::cerr << __FILE__ << ":" << __LINE__ << ": failed: " #condition "\n";              \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

// The statement throws exactly the class E (caught by reference).
#define CHECK_THROWS(statement, E)                                                                 \
    do {                                                                                           \
        bool caught_ = false;                                                                      \
        try {                                                                                      \
            statement;                                                                             \
        } catch (const E&) {                                                                       \
            caught_ = true;                                                                        \
        } catch (const ExceptionBexil& other_) {                                                   \
            std::cerr << __FILE__ << ":" << __LINE__ << ": " #statement " threw: " << other_.what() << "\n"; \
        }                                                                                          \
        if (!caught_) {                                                                            \
            std::cerr << __FILE__ << ":" << __LINE__ << ": " #statement " did not throw " #E "\n"; \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

#if defined(EXPECT_SINGLE) && EXPECT_SINGLE
// The tolerance follows the number type (3e-5 for float, 1e-10 for double), but the normalization
// constant is double in both builds.
static_assert(std::is_same<Number, float>::value, "the single library's number type is float");
const double tolerance = 3e-5;
#else
static_assert(std::is_same<Number, double>::value, "the double library's number type is double");
const double tolerance = 1e-10;
#endif
static_assert(std::is_same<decltype(std::declval<Domain&>().getNormalizationConstant()), double>::value,
              "normalization constants are double in both builds");

// Absolute error, not relative: beliefs and constants here lie in [0, 1].
bool near(double expected, double actual) { return std::fabs(expected - actual) <= tolerance; }

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line parses it.
void write_file(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

// Node objects that count themselves, by who ended them.
struct counts {
    int alive = 0, by_engine = 0, by_client = 0;
};
counts node_counts, class_counts;

// The destructor tells who ended the object by handle_: a handle still set counts as the client's
// delete, a cleared one as the engine's.
class counted_node : public LabelledDCNode {
public:
    explicit counted_node(NetworkModel* home) : LabelledDCNode(home) { ++node_counts.alive; }
    ~counted_node() override
    {
        --node_counts.alive;
        ++(handle_ ? node_counts.by_client : node_counts.by_engine);
    }
};

class counted_class : public Class {
public:
    explicit counted_class(ClassCollection* collection) : Class(collection) { ++class_counts.alive; }
    ~counted_class() override
    {
        --class_counts.alive;
        ++(handle_ ? class_counts.by_client : class_counts.by_engine);
    }
};

// ---------------------------------------------------------------------------

void random_networks_agree_with_enumeration()
{
    // Seed 77 gives the same ten networks on every run; below(5) is 0 to 4, so each network has 2
    // to 6 nodes.
    oracle::random_source random(77);
    for (int round = 0; round < 10; ++round) {
        oracle::network net = oracle::random_network(random, 2 + random.below(5));
        Domain domain;
        std::vector<counted_node*> nodes;
        for (std::size_t i = 0; i < net.states.size(); ++i) {
            nodes.push_back(new counted_node(&domain));
            nodes[i]->setNumberOfStates(static_cast<unsigned int>(net.states[i]));
            // The oracle lists only earlier nodes as parents, so nodes[p] already exists when the
            // edge is added.
            for (std::size_t p : net.parents[i]) nodes[i]->addParent(nodes[p]);
        }
        // Each table in the order its getNodes gives.
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            // The data index is decoded with the last node of getNodes varying fastest: with order
            // (A, B) of 2 and 3 states, index 4 gives B = 4 % 3 = 1, then A = 1. The entries of
            // config that do not belong to the table keep stale values, which oracle::entry never
            // reads.
            Table* table = nodes[i]->getTable();
            std::vector<Node*> order = table->getNodes();
            std::vector<Number> data(table->getSize());
            std::vector<std::size_t> config(nodes.size(), 0);
            for (std::size_t index = 0; index < data.size(); ++index) {
                std::size_t rest = index;
                for (std::size_t k = order.size(); k > 0; --k) {
                    std::size_t j = 0;
                    while (nodes[j] != order[k - 1]) ++j;
                    config[j] = rest % net.states[j];
                    rest /= net.states[j];
                }
                data[index] = Number(oracle::entry(net, i, config));
            }
            table->setData(data);
        }
        domain.compile();
        std::vector<std::vector<double>> findings(nodes.size());
        // Phase 0 runs with no evidence. Phase 1 runs after the evidence entered at the end of
        // phase 0 has been propagated.
        for (int phase = 0; phase < 2; ++phase) {
            std::vector<std::vector<double>> expected = oracle::posteriors(net, findings);
            for (std::size_t i = 0; i < nodes.size(); ++i)
                for (unsigned int s = 0; s < net.states[i]; ++s) CHECK(near(expected[i][s], nodes[i]->getBelief(s)));
            // With no evidence the expected constant is 1, since each table column sums to 1.
            CHECK(near(oracle::evidence_probability(net, findings), domain.getNormalizationConstant()));
            // The child is the last node, which always has index 1 or more. If it has parents, the
            // marginal over it and its first parent is compared with the oracle's joint.
            std::size_t child = nodes.size() - 1;
            if (!net.parents[child].empty()) {
                std::size_t parent = net.parents[child][0];
                // The caller owns the returned table, so unique_ptr deletes it. The oracle indexes
                // with its first listed node most significant, so which follows the marginal's own
                // node order.
                std::unique_ptr<Table> marginal(domain.getMarginal({nodes[parent], nodes[child]}));
                std::vector<Node*> order = marginal->getNodes();
                std::vector<std::size_t> which;
                which.push_back(order[0] == nodes[parent] ? parent : child);
                which.push_back(order[0] == nodes[parent] ? child : parent);
                std::vector<double> joint = oracle::joint(net, findings, which);
                std::vector<Number> data = marginal->getData();
                CHECK(joint.size() == data.size());
                for (std::size_t k = 0; k < data.size() && k < joint.size(); ++k) CHECK(near(joint[k], data[k]));
            }
            // The same evidence goes to the oracle and to the engine: node 0 is fixed to state 1,
            // and the child's state 0 gets likelihood 0.5 against 1 for each other state. Every
            // node has at least 2 states, so state 1 exists.
            findings[0].assign(net.states[0], 0.0);
            findings[0][1] = 1;
            nodes[0]->selectState(1);
            findings[child].assign(net.states[child], 1.0);
            findings[child][0] = 0.5;
            nodes[child]->enterFinding(0, Number(0.5));
            domain.propagate(EQUILIBRIUM_SUM, EVIDENCE_MODE_NORMAL);
        }
    }
    // Each round's Domain goes out of scope and is expected to destroy every node object it holds.
    CHECK(node_counts.alive == 0);
}

void every_code_throws_its_class()
{
    // Each code must map to exactly its class, and the unknown code 45 to ExceptionError.
    CHECK_THROWS(throwException(bx_error_usage), ExceptionUsage);
    CHECK_THROWS(throwException(bx_error_io), ExceptionIO);
    CHECK_THROWS(throwException(bx_error_cyclic_network), ExceptionCyclicNetwork);
    CHECK_THROWS(throwException(bx_error_no_value), ExceptionNoValue);
    CHECK_THROWS(throwException(bx_error_syntax), ExceptionSyntax);
    CHECK_THROWS(throwException(bx_error_illegal_binding), ExceptionIllegalBinding);
    CHECK_THROWS(throwException(bx_error_error), ExceptionError);
    CHECK_THROWS(throwException(static_cast<bx_error_t>(45)), ExceptionError);
    // bx_error_none, 42 and -1 are expected not to throw. A throw here would escape to main's
    // catch and fail the run.
    throwException(bx_error_none);
    throwException(static_cast<bx_error_t>(42));
    throwException(static_cast<bx_error_t>(-1));
    CHECK(std::string(ExceptionError().what()).find("impossible") != std::string::npos);
}

void real_failures_throw_their_classes()
{
    Domain domain;
    auto* a = new LabelledDCNode(&domain);
    auto* b = new LabelledDCNode(&domain);
    a->setName("A");
    b->addParent(a);
    // Because b already has a as its parent, making b a parent of a would close a cycle.
    CHECK_THROWS(a->addParent(b), ExceptionCyclicNetwork);
    CHECK_THROWS(a->addParent(nullptr), ExceptionUsage);
    CHECK_THROWS(a->getBelief(0), ExceptionNotCompiled);
    CHECK_THROWS(b->getTable()->setData(std::vector<Number>(5)), ExceptionTableSize);
    CHECK_THROWS(domain.getAttribute("none"), ExceptionAttribute);
    CHECK_THROWS(domain.getFileName(), ExceptionNoFileName);
    CHECK_THROWS(LabelledDCNode(static_cast<Domain*>(nullptr)), ExceptionUsage);
    // A new case holds no values, so reading b's case state has nothing to return.
    domain.newCase();
    CHECK_THROWS(b->getCaseState(0), ExceptionNoValue);
    domain.compile();
    domain.propagate();
    // Counting MAP configurations before any search is a usage error. After a search with
    // threshold 0.5, exactly one is expected, so index 1 is out of range.
    CHECK_THROWS(domain.getNumberOfMAPConfigurations(), ExceptionUsage);
    domain.findMAPConfigurations({a, b}, 0.5);
    CHECK(domain.getNumberOfMAPConfigurations() == 1u);
    CHECK_THROWS(domain.getMAPConfiguration(1), ExceptionUsage);
    CHECK_THROWS(Domain("missing.net", nullptr), ExceptionIO);
    domain.saveAsKB("consumer.kb", "right");
    // The knowledge base was saved with the password "right", so opening it with another password
    // must fail.
    CHECK_THROWS(Domain("consumer.kb", "wrong"), ExceptionBadKBPassword);
    write_file("broken.net", "net {}\nnode A {\n");
    CHECK_THROWS(Domain("broken.net", nullptr), ExceptionParse);
    // The result is deleted so that a call which wrongly succeeded would not leak its expression.
    CHECK_THROWS(delete Expression::stringToExpression("A == \"state\" x", domain), ExceptionSyntax);
    CHECK_THROWS(delete Expression::stringToExpression("Normal (1)", domain), ExceptionInvalidExpression);
#pragma push_macro("INFINITY")
#undef INFINITY
    // INFINITY is hidden for this line only, so the macro from <cmath> cannot rewrite the member
    // name. The member is expected to equal DBL_MAX.
    CHECK(domain.INFINITY() == DBL_MAX);
#pragma pop_macro("INFINITY")
}

// Each engine record must map back to the single C++ object made for it, so lookups return the
// very pointers that new gave.
void one_object_per_record()
{
    Domain domain;
    auto* a = new BooleanDCNode(&domain);
    auto* b = new LabelledDCNode(&domain);
    a->setName("A");
    b->addParent(a);
    CHECK(domain.getNodeByName("A") == a);
    CHECK(b->getParents() == std::vector<Node*>{a});
    CHECK(b->getTable()->getNodes() == (std::vector<Node*>{a, b}));
    // The clone is expected to keep the class LabelledDCNode and to head the domain's node list.
    Node* clone = b->clone();
    CHECK(dynamic_cast<LabelledDCNode*>(clone) != nullptr);
    CHECK(domain.getNodes().front() == clone);
    domain.compile();
    std::vector<JunctionTree*> trees = domain.getJunctionTrees();
    // a and b are joined, so compiling gives one junction tree, and each node and the root clique
    // lead back to that tree.
    CHECK(trees.size() == 1 && trees[0] == a->getJunctionTree());
    CHECK(trees[0]->getRoot()->getJunctionTree() == trees[0]);

    // The subtype in the file decides the C++ class of each node that is read.
    write_file("consumer_kinds.net", "net {}\nnode B { states = (\"n\" \"y\"); subtype = boolean; }\n"
                                     "node N { states = (\"a\" \"b\"); subtype = number; state_values = (1 2); }\n");
    Domain read("consumer_kinds.net", nullptr);
    CHECK(dynamic_cast<BooleanDCNode*>(read.getNodeByName("B")) != nullptr);
    CHECK(dynamic_cast<NumberedDCNode*>(read.getNodeByName("N")) != nullptr);
    // Whichever of the two places N has in getNodes, that entry is the same object the name lookup
    // returns.
    CHECK(read.getNodeByName("N") == read.getNodes()[read.getNodes()[0] == read.getNodeByName("N") ? 0 : 1]);

    ClassCollection collection;
    auto* part = new Class(&collection);
    part->setName("Part");
    CHECK(collection.getClassByName("Part") == part);
    CHECK(collection.getMembers() == std::vector<Class*>{part});
    CHECK(part->getClassCollection() == &collection);
}

void lifetimes()
{
    // The counts are shared globals and are reset so that only this test's objects are counted.
    node_counts = counts();
    class_counts = counts();
    {
        auto* domain = new Domain;
        auto* a = new counted_node(domain);
        auto* b = new counted_node(domain);
        b->addParent(a);
        // These calls make wrapper objects for records the engine owns, so the engine must later
        // destroy them.
        b->getTable();
        b->getExperienceTable();
        domain->compile();
        domain->getJunctionTrees()[0]->getCliques();
        domain->uncompile();  // the tree and clique objects go
        // The client keeps no pointer to either Model. The engine owns them, so nothing here
        // deletes them.
        new Model(b, {a});
        new Model(b, {});  // the old model's object goes
        delete new counted_node(domain);
        CHECK(node_counts.by_client == 1);
        a->reverseEdge(b);  // drops the experience table, with its object
        // Deleting the domain must destroy a and b through the engine: 2 by the engine, after the
        // 1 deleted by the client above.
        delete domain;
        CHECK(node_counts.alive == 0 && node_counts.by_engine == 2);
    }
    {
        auto* collection = new ClassCollection;
        auto* inner = new counted_class(collection);
        auto* outer = new counted_class(collection);
        new counted_node(inner);
        new InstanceNode(outer, inner);
        // The collection owns both classes and the node inside inner, so deleting it must destroy
        // all three as the engine's.
        delete collection;
        CHECK(class_counts.alive == 0 && class_counts.by_engine == 2);
        CHECK(node_counts.alive == 0);
    }
}

// The listener records the line and message of each parse error, and each class it is asked to
// insert. It loads nothing, so a parse that needs a missing class fails.
class recording_listener : public ClassParseListener {
public:
    void parseError(int line, const std::string& message) override
    {
        lines.push_back(line);
        messages.push_back(message);
    }
    void insertClass(ClassCollection* collection, std::string name) override
    {
        collections.push_back(collection);
        names.push_back(name);
    }
    std::vector<int> lines;
    std::vector<std::string> messages, names;
    std::vector<ClassCollection*> collections;
};

void listeners()
{
    write_file("consumer_errors.net", "net {}\n\n\nnodes A {}\n");
    recording_listener listener;
    CHECK_THROWS(Domain("consumer_errors.net", &listener), ExceptionParse);
    CHECK(!listener.lines.empty() && listener.lines[0] == 4);

    // Whole instantiates ConsumerPart, which is not loaded, so the listener is asked once for it
    // by name.
    write_file("consumer_whole.net", "class Whole { instance P : ConsumerPart () {} }\n");
    ClassCollection collection;
    CHECK_THROWS(collection.parseClasses("consumer_whole.net", &listener), ExceptionParse);
    CHECK(listener.collections.size() == 1 && listener.collections[0] == &collection);
    CHECK(listener.names.size() == 1 && listener.names[0] == "ConsumerPart");

    // The default listener: its exact record on standard error, and the
    // class loaded from "<name>.net" in the working directory.
    write_file("ConsumerPart.net", "class ConsumerPart { node X { states = (\"a\" \"b\"); } }\n");
    DefaultParseListener fallback;
    std::fflush(stderr);
    // cerr's buffer is swapped for a string stream, so the default listener's output can be
    // compared exactly. It is restored before any CHECK writes.
    std::streambuf* saved = std::cerr.rdbuf();
    std::ostringstream captured;
    std::cerr.rdbuf(captured.rdbuf());
    fallback.parseError(7, "a message");
    ClassCollection loaded;
    // The default listener is expected to load ConsumerPart from its file, leaving two classes in
    // the collection.
    loaded.parseClasses("consumer_whole.net", &fallback);
    std::cerr.rdbuf(saved);
    CHECK(captured.str() == "At line : 7\n        : a message\n");
    CHECK(loaded.getMembers().size() == 2);
}

}  // namespace

int main()
{
    // An exception escaping any suite ends the run at once, and the remaining suites are skipped.
    try {
        random_networks_agree_with_enumeration();
        every_code_throws_its_class();
        real_failures_throw_their_classes();
        one_object_per_record();
        lifetimes();
        listeners();
    } catch (const ExceptionBexil& failure) {
        std::cerr << "unexpected exception: " << failure.what() << "\n";
        return 1;
    }
    if (failures) {
        std::cerr << failures << " checks failed\n";
        return 1;
    }
    std::cout << "ok\n";
    return 0;
}
