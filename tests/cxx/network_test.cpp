// tests/cxx/network_test.cpp: networks built, compiled and propagated
// through the classes, checked against brute-force enumeration; one object
// per record; and the failures a client meets, each as its exception class.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "cxx_test.h"

namespace {

using namespace BXAPI;
using cxx_test::kTolerance;

// Beliefs before and after evidence, joint marginals of node pairs and the
// normalization constant, on seeded random networks.
TEST(Networks, BeliefsJointsAndNormalizationMatchEnumeration)
{
    // A fixed seed, so every run builds the same twelve networks.
    oracle::random_source random(20260613);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        oracle::network net = oracle::random_network(random, 2 + random.below(6));
        cxx_test::built_network built = cxx_test::build(net);
        // The domain is freed at the end of each round, even when an ASSERT leaves the round
        // early.
        std::unique_ptr<Domain> owner(built.domain);
        Domain& domain = *built.domain;
        domain.compile();
        // One empty finding vector per node means no evidence on that node, as the all-empty prior
        // below also uses.
        std::vector<std::vector<double>> findings(net.states.size());

        // Phase 0 has no evidence. Phase 1 sees the evidence entered and propagated at the end of
        // phase 0.
        for (int phase = 0; phase < 2; ++phase) {
            auto expected = oracle::posteriors(net, findings);
            for (size_t i = 0; i < net.states.size(); ++i)
                for (unsigned s = 0; s < net.states[i]; ++s)
                    EXPECT_NEAR(expected[i][s], built.nodes[i]->getBelief(s), kTolerance) << i << ' ' << s;
            EXPECT_NEAR(oracle::evidence_probability(net, findings), domain.getNormalizationConstant(),
                        kTolerance);
            // A node and a parent share a clique.
            size_t first = random.below(net.states.size());
            // With no parent, second equals first and the joint check is skipped.
            size_t second = net.parents[first].empty() ? first : net.parents[first][0];
            if (first != second) {
                std::unique_ptr<Table> marginal(domain.getMarginal({built.nodes[first], built.nodes[second]}));
                std::vector<Node*> order = marginal->getNodes();
                ASSERT_EQ(size_t{2}, order.size());
                // The engine sets the marginal's node order, so the oracle joint is asked for in
                // that same order and the entries line up index by index.
                std::vector<size_t> nodes = order[0] == built.nodes[first] ? std::vector<size_t>{first, second}
                                                                             : std::vector<size_t>{second, first};
                std::vector<double> joint = oracle::joint(net, findings, nodes);
                std::vector<Number> data = marginal->getData();
                ASSERT_EQ(joint.size(), data.size());
                for (size_t k = 0; k < data.size(); ++k) EXPECT_NEAR(joint[k], data[k], kTolerance) << k;
            }
            // Evidence: a selected state on one node, a likelihood on another.
            size_t a = random.below(net.states.size()), b = random.below(net.states.size());
            // Selecting state 1 is mirrored as a one-hot finding vector.
            findings[a].assign(net.states[a], 0.0);
            findings[a][1] = 1;
            built.nodes[a]->selectState(1);
            // When b equals a, the second finding is skipped so it does not overwrite a's vector.
            if (b != a) {
                // The likelihood is 0.25 on state 0 and 1 on every other state.
                findings[b].assign(net.states[b], 1.0);
                findings[b][0] = 0.25;
                built.nodes[b]->enterFinding(0, Number(0.25));
            }
            domain.propagate();
        }
        // Retracting and propagating again must restore the prior; only node 0, state 0 is
        // checked.
        domain.retractFindings();
        domain.propagate(EQUILIBRIUM_SUM, EVIDENCE_MODE_NORMAL);
        auto prior = oracle::posteriors(net, std::vector<std::vector<double>>(net.states.size()));
        EXPECT_NEAR(prior[0][0], built.nodes[0]->getBelief(0), kTolerance);
    }
}

TEST(Networks, OneObjectPerRecord)
{
    Domain domain;
    auto* a = new BooleanDCNode(&domain);
    auto* b = new LabelledDCNode(&domain);
    a->setName("A");
    b->setName("B");
    b->addParent(a);
    EXPECT_EQ(a, domain.getNodeByName("A"));
    EXPECT_EQ(std::vector<Node*>{a}, b->getParents());
    EXPECT_EQ(std::vector<Node*>{b}, a->getChildren());
    // getNodes lists the newest node first.
    EXPECT_EQ((std::vector<Node*>{b, a}), domain.getNodes());  // newest first
    EXPECT_EQ(nullptr, domain.getNodeByName("Z"));
    // Each call returns the same table object.
    EXPECT_EQ(b->getTable(), b->getTable());
    // b's table lists the parent a before b itself.
    EXPECT_EQ((std::vector<Node*>{a, b}), b->getTable()->getNodes());
    EXPECT_EQ(&domain, a->getDomain());
    EXPECT_EQ(size_t{2}, a->getNumberOfStates());
    EXPECT_EQ(CATEGORY_CHANCE, a->getCategory());
    EXPECT_EQ(KIND_DISCRETE, a->getKind());

    // A clone is a new object of the same class, with the parents and no children.
    Node* copy = b->clone();
    EXPECT_NE(nullptr, dynamic_cast<LabelledDCNode*>(copy));
    EXPECT_EQ(std::vector<Node*>{a}, copy->getParents());
    EXPECT_TRUE(copy->getChildren().empty());
    // The clone is the newest node, so it comes first.
    EXPECT_EQ(copy, domain.getNodes().front());
    delete copy;
    // Deleting the clone removes it from the domain.
    EXPECT_EQ(size_t{2}, domain.getNodes().size());

    // Trees and cliques: one object each, whichever query finds them.
    domain.compile();
    std::vector<JunctionTree*> trees = domain.getJunctionTrees();
    ASSERT_EQ(size_t{1}, trees.size());
    // A node's tree is the same object getJunctionTrees gives.
    EXPECT_EQ(trees[0], a->getJunctionTree());
    std::vector<Clique*> cliques = trees[0]->getCliques();
    ASSERT_FALSE(cliques.empty());
    Clique* root = trees[0]->getRoot();
    EXPECT_NE(cliques.end(), std::find(cliques.begin(), cliques.end(), root));
    EXPECT_EQ(trees[0], root->getJunctionTree());
    std::vector<Node*> members = root->getMembers();
    // A set is used so the comparison ignores member order; the root clique holds both a and b.
    EXPECT_EQ((std::set<Node*>{a, b}), std::set<Node*>(members.begin(), members.end()));

    // NET nodes get the class of their category, kind and subtype.
    cxx_test::write_file("kinds.net",
                         "net {}\nnode A { states = (\"no\" \"yes\"); subtype = boolean; }\n"
                         "node N { states = (\"a\" \"b\"); subtype = number; state_values = (1 2); }\n"
                         "node I { states = (\"a\" \"b\"); subtype = interval; state_values = (0 1 2); }\n"
                         "decision D { states = (\"x\" \"y\"); }\nutility U {}\nfunction F {}\n");
    // A null listener means parse errors only throw.
    Domain kinds("kinds.net", nullptr);
    EXPECT_NE(nullptr, dynamic_cast<BooleanDCNode*>(kinds.getNodeByName("A")));
    EXPECT_NE(nullptr, dynamic_cast<NumberedDCNode*>(kinds.getNodeByName("N")));
    EXPECT_NE(nullptr, dynamic_cast<IntervalDCNode*>(kinds.getNodeByName("I")));
    EXPECT_NE(nullptr, dynamic_cast<LabelledDDNode*>(kinds.getNodeByName("D")));
    EXPECT_NE(nullptr, dynamic_cast<UtilityNode*>(kinds.getNodeByName("U")));
    EXPECT_NE(nullptr, dynamic_cast<FunctionNode*>(kinds.getNodeByName("F")));
    EXPECT_EQ("kinds.net", kinds.getFileName());
    auto* interval = static_cast<IntervalDCNode*>(kinds.getNodeByName("I"));
    // 1.5 lies between the values 1 and 2 and gives state 1. 5.0 lies past the last value 2 and
    // gives -1.
    EXPECT_EQ(1, interval->getStateIndex(1.5));
    EXPECT_EQ(-1, interval->getStateIndex(5.0));
    // An unknown label also gives -1.
    EXPECT_EQ(-1, interval->getStateIndex("none"));
}

// A CG node: its distribution object per table, its parameters, and the
// mean and variance after propagation (Y = 2 + 3 X with X ~ N(1, 4):
// mean 5, variance 9 * 4 + 0.5 = 36.5).
TEST(Networks, ContinuousNodesAndTheirCGDistributions)
{
    Domain domain;
    auto* x = new ContinuousChanceNode(&domain);
    auto* y = new ContinuousChanceNode(&domain);
    y->addParent(x);
    // The distribution object is fixed per node: repeated calls give the same pointer.
    CGDistribution* cg = y->getCGDistribution();
    EXPECT_EQ(cg, y->getCGDistribution());
    EXPECT_EQ(y, cg->getNode());
    // A new distribution starts with gamma 1.
    EXPECT_EQ(1.0, cg->getGamma(0));
    cg->setAlpha(0, 2);
    cg->setBeta(x, 0, 3);
    cg->setGamma(0, 0.5);
    EXPECT_EQ(2.0, cg->getAlpha(0));
    EXPECT_EQ(3.0, cg->getBeta(x, 0));
    x->getCGDistribution()->setAlpha(0, 1);
    // This gives X mean 1 and variance 4.
    x->getCGDistribution()->setGamma(0, 4);
    // The CG distribution is a different object from the node's table.
    EXPECT_NE(static_cast<void*>(y->getTable()), static_cast<void*>(cg));
    domain.compile();
    EXPECT_NEAR(5.0, y->getMean(), 1e-9);
    EXPECT_NEAR(36.5, y->getVariance(), 1e-9);
    // The caller owns the returned table, which covers y alone.
    std::unique_ptr<Table> distribution(y->getDistribution());
    EXPECT_EQ(std::vector<Node*>{y}, distribution->getNodes());
    y->enterValue(5);
    EXPECT_TRUE(y->isEvidenceEntered());
    domain.propagate();
    // The entered value reads back after propagation.
    EXPECT_NEAR(5.0, y->getEnteredValue(), 1e-12);
    y->retractValue();
    EXPECT_FALSE(y->isEvidenceEntered());
    EXPECT_EQ(CATEGORY_CHANCE, y->getCategory());
    EXPECT_EQ(KIND_CONTINUOUS, y->getKind());
}

// Index vectors reach the engine copied entry by entry: case lists (ended
// for the engine by the all-ones value) and the states of sensitivity outputs.
TEST(Networks, IndexVectorsReachTheEngine)
{
    Domain domain;
    auto* a = new LabelledDCNode(&domain);
    auto* b = new LabelledDCNode(&domain);
    a->setName("A");
    b->setName("B");
    a->setNumberOfStates(2);
    a->setStateLabel(0, "x");
    a->setStateLabel(1, "y");
    b->setNumberOfStates(2);
    b->addParent(a);
    // B varies fastest: A = x gives 0.9 and 0.1, A = y gives 0.2 and 0.8.
    b->getTable()->setData({0.9, 0.1, 0.2, 0.8});
    // Three cases, numbered 0 to 2, with A in states 0, 1 and 1.
    for (unsigned int state : {0u, 1u, 1u}) a->setCaseState(domain.newCase(), state);
    domain.saveCases("cases.dat", {a}, {1, 0}, false, " ", "*");
    // The header, then case 1 and case 0, in that order, and nothing else.
    std::ifstream file("cases.dat");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (!line.empty()) lines.push_back(line);
    // Only A is saved, for cases 1 then 0, with labels quoted. Case 2 is absent.
    EXPECT_EQ((std::vector<std::string>{"A", "\"y\"", "\"x\""}), lines);

    domain.compile();
    // The sensitivity output is B with state 1.
    domain.computeSensitivityData({b}, {1});
    std::vector<Node*> set = domain.getSensitivitySet();
    EXPECT_FALSE(set.empty());
    // P(B = 1) as a function of the entry P(B = 1 | A = 0) (index 1): a
    // straight line (alpha x + beta) / (gamma x + delta) with gamma 0.
    std::vector<Number> constants = b->getSensitivityConstants(1);
    ASSERT_EQ(size_t{4}, constants.size());
    double x = 0.1;
    // Evaluated at the entry's current value 0.1, the function must give back the current belief.
    double p = (constants[0] * x + constants[1]) / (constants[2] * x + constants[3]);
    // The tolerance is wider because four constants enter the formula.
    EXPECT_NEAR(b->getBelief(1), p, 100 * kTolerance);
}

TEST(Networks, InfinityIsTheLargestDoubleInBothBuilds)
{
    Domain domain;
#pragma push_macro("INFINITY")
#undef INFINITY
    // The INFINITY macro from <cmath> is removed for this call only, so the member function can be
    // named.
    EXPECT_EQ(DBL_MAX, domain.INFINITY());
#pragma pop_macro("INFINITY")
    // Beliefs have the build's Number type, while the normalization constant is double in both
    // builds.
    static_assert(std::is_same_v<decltype(std::declval<DiscreteNode&>().getBelief(0)), Number>);
    static_assert(std::is_same_v<decltype(std::declval<Domain&>().getNormalizationConstant()), double>);
#if defined(BX_SINGLE_PRECISION) && BX_SINGLE_PRECISION
    static_assert(std::is_same_v<Number, float>);
#else
    static_assert(std::is_same_v<Number, double>);
#endif
}

// The failures a client meets, each as its class, and nothing changed.
TEST(Networks, FailuresThrowTheirClasses)
{
    Domain domain;
    auto* a = new LabelledDCNode(&domain);
    auto* b = new LabelledDCNode(&domain);
    b->addParent(a);
    // The cycle is refused and b's parents are unchanged.
    EXPECT_THROW(a->addParent(b), ExceptionCyclicNetwork);
    EXPECT_EQ(std::vector<Node*>{a}, b->getParents());
    EXPECT_THROW(a->addParent(nullptr), ExceptionUsage);
    // Beliefs need a compiled domain.
    EXPECT_THROW(a->getBelief(0), ExceptionNotCompiled);
    // An uncompiled domain has no junction trees, so asking for them is a usage error.
    EXPECT_THROW(domain.getJunctionTrees(), ExceptionUsage);
    // No file name has been set yet.
    EXPECT_THROW(domain.getFileName(), ExceptionNoFileName);
    EXPECT_THROW(LabelledDCNode(static_cast<Domain*>(nullptr)), ExceptionUsage);
    // Spaces make the name invalid.
    EXPECT_THROW(a->setName("not a name"), ExceptionInvalidName);
    a->setName("A");
    // The name A is already taken by a.
    EXPECT_THROW(b->setName("A"), ExceptionTwice);

    // Attributes.
    EXPECT_FALSE(domain.hasAttribute("k"));
    EXPECT_THROW(domain.getAttribute("k"), ExceptionAttribute);
    domain.setAttribute("k", "v");
    domain.setAttribute("j", "w");
    EXPECT_EQ("v", domain.getAttribute("k"));
    // Listed newest first: "j" comes before "k".
    std::vector<Attribute*> attributes = domain.getAttributes();
    ASSERT_EQ(size_t{2}, attributes.size());
    EXPECT_EQ("j", attributes[0]->getKey());
    EXPECT_EQ("v", attributes[1]->getValue());
    // The caller frees the Attribute objects it got back; the domain still holds the attributes,
    // as the deletion below shows.
    for (Attribute* attribute : attributes) delete attribute;
    domain.deleteAttribute("k");
    EXPECT_FALSE(domain.hasAttribute("k"));
    a->setAttribute("x", "1");
    EXPECT_EQ("1", a->getAttribute("x"));
    EXPECT_THROW(a->getAttribute("y"), ExceptionAttribute);

    // Table sizes and indexes.
    Table* table = b->getTable();
    EXPECT_THROW(table->setData(std::vector<Number>(3)), ExceptionTableSize);
    std::vector<Number> d(1);
    EXPECT_THROW(table->getData(d, 1, 0), ExceptionTableSize);
    // A one-entry configuration does not match a two-node table.
    EXPECT_THROW(table->getIndex({0}), ExceptionUsage);
    EXPECT_EQ(size_t{0}, table->getIndex({0, 0, 7}));
    a->setNumberOfStates(2);
    // With 2 states for a and 3 for b, the table has 6 entries and b varies fastest. Index 4 = 1 ×
    // 3 + 1 gives the configuration {1, 1}.
    b->setNumberOfStates(3);
    std::vector<unsigned int> configuration(2);
    table->getConfiguration(configuration, 4);
    EXPECT_EQ((std::vector<unsigned int>{1, 1}), configuration);
    EXPECT_EQ(size_t{4}, table->getIndex(configuration));
    // a has no state 2.
    EXPECT_THROW(table->getIndex({2, 0}), ExceptionUsage);
    std::vector<Number> values{1, 2, 3, 4, 5, 6};
    table->setData(values);
    std::vector<Number> part(3, Number(-1));
    // Reads three entries starting at index 2 of the data 1 to 6, giving 3, 4 and 5.
    table->getData(part, 2, 3);
    EXPECT_EQ((std::vector<Number>{3, 4, 5}), part);
    // A start of 6 is past the last index, 5.
    EXPECT_THROW(table->setData(values, 6, 0), ExceptionTableSize);
    // Writes one entry at index 5.
    table->setData({9}, 5, 1);
    EXPECT_EQ(Number(9), table->getData()[5]);

    // Counts come back unsigned, the error mark still seen: no MAP search yet.
    domain.compile();
    domain.propagate();
    EXPECT_THROW(domain.getNumberOfMAPConfigurations(), ExceptionUsage);
    // Finds configurations over a and b with probability at least 0.01.
    domain.findMAPConfigurations({a, b}, 0.01);
    unsigned int found = domain.getNumberOfMAPConfigurations();
    EXPECT_GE(found, 1u);
    // Each configuration has one state per node.
    EXPECT_EQ(size_t{2}, domain.getMAPConfiguration(0).size());
    // Indexes run from 0 to found minus 1.
    EXPECT_THROW(domain.getMAPConfiguration(found), ExceptionUsage);
    EXPECT_GT(domain.getProbabilityOfMAPConfiguration(0), 0.0);
    EXPECT_EQ(1u, domain.getConcurrencyLevel());
    // The level starts at 1, and 0 is refused.
    EXPECT_THROW(domain.setConcurrencyLevel(0), ExceptionUsage);
    EXPECT_EQ(0u, domain.getNumberOfCases());
    // The first case gets index 0.
    EXPECT_EQ(0u, domain.newCase());
    domain.setCaseCount(0, Number(2.5));
    EXPECT_EQ(Number(2.5), domain.getCaseCount(0));
    // No state has been set for b in case 0.
    EXPECT_THROW(b->getCaseState(0), ExceptionNoValue);
    // Two output nodes are given but only one state.
    EXPECT_THROW(domain.computeSensitivityData({a, b}, {0}), ExceptionUsage);

    // Files.
    EXPECT_THROW(Domain("no such file.net", nullptr), ExceptionIO);
    cxx_test::write_file("broken.net", "net {}\nnode A { states = (\"a\"); }\nnode {\n");
    EXPECT_THROW(Domain("broken.net", nullptr), ExceptionParse);
    // Saving also sets the domain's file name.
    domain.saveAsKB("locked.kb", "secret");
    EXPECT_EQ("locked.kb", domain.getFileName());
    // The wrong password gets its own class.
    EXPECT_THROW(Domain("locked.kb", "wrong"), ExceptionBadKBPassword);
    Domain loaded("locked.kb", "secret");
    EXPECT_NE(nullptr, loaded.getNodeByName("A"));

    // A value that is not there: a function node before propagation.
    auto* f = new FunctionNode(&domain);
    EXPECT_TRUE(domain.isCompiled());  // a function node leaves the domain compiled
    // The value is missing before propagation; only the root class is required here.
    EXPECT_THROW(f->getValue(), ExceptionBexil);
    EXPECT_EQ(CATEGORY_FUNCTION, f->getCategory());
    EXPECT_EQ(KIND_NONE, f->getKind());
}

}  // namespace
