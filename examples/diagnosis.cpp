// diagnosis.cpp: the diagnosis network of diagnosis.c through the C++ object
// interface: built from node objects, compiled, given findings, propagated,
// with the beliefs printed; and one mistake, caught as an exception.
//
//   Smoking -> Cancer -> XRay
//   Smoking -> Bronchitis
//   Cancer, Bronchitis -> Dyspnoea
//
// Every node is Boolean: state 0 is "false", state 1 is "true". The numbers
// are those of diagnosis.c, worked by hand there and in docs/cxx.md, which
// shows what this program prints: P(Cancer | evidence) = 0.00368 and
// P(Bronchitis | evidence) = 0.92210 for a smoker with dyspnoea and a clear
// X-ray.
#include <bxapicpp.h>

#include <cstdio>
#include <vector>

using namespace BXAPI;

// Fills a node's table from rows (false, true), one row per configuration of
// the given parents, the first parent most significant: the table's nodes are
// put in that order first (the node itself last).
static void setTable(BooleanDCNode* node, std::vector<Node*> parents, const std::vector<Number>& rows)
{
    Table* table = node->getTable();
    parents.push_back(node);
    table->reorderNodes(parents);
    table->setData(rows);
}

static void printBeliefs(const char* title, const std::vector<BooleanDCNode*>& nodes)
{
    std::printf("%s\n", title);
    for (BooleanDCNode* node : nodes)
        std::printf("  P(%-10s = true) = %.5f\n", node->getName().c_str(), double(node->getBelief(1)));
}

int main()
{
    try {
        Domain domain;
        std::vector<BooleanDCNode*> nodes;
        for (const char* name : {"Smoking", "Cancer", "Bronchitis", "XRay", "Dyspnoea"}) {
            nodes.push_back(new BooleanDCNode(&domain));  // the node belongs to the domain
            nodes.back()->setName(name);
        }
        BooleanDCNode *smoking = nodes[0], *cancer = nodes[1], *bronchitis = nodes[2], *xray = nodes[3],
                      *dyspnoea = nodes[4];
        cancer->addParent(smoking);
        bronchitis->addParent(smoking);
        xray->addParent(cancer);
        dyspnoea->addParent(cancer);
        dyspnoea->addParent(bronchitis);

        setTable(smoking, {}, {0.5, 0.5});
        setTable(cancer, {smoking}, {0.99, 0.01,    // non-smoker
                                     0.9, 0.1});    // smoker
        setTable(bronchitis, {smoking}, {0.7, 0.3,  // non-smoker
                                         0.4, 0.6});
        setTable(xray, {cancer}, {0.95, 0.05,       // no cancer: false positives
                                  0.02, 0.98});
        setTable(dyspnoea, {cancer, bronchitis}, {0.9, 0.1,    // (false, false)
                                                  0.2, 0.8,    // (false, true): bronchitis
                                                  0.3, 0.7,    // (true, false): cancer
                                                  0.1, 0.9});  // both

        // A link that would close a cycle is refused with an exception, and
        // the network stays as it was.
        try {
            smoking->addParent(dyspnoea);
        } catch (const ExceptionCyclicNetwork& refused) {
            std::printf("Refused: %s\n\n", refused.what());
        }

        domain.compile();
        printBeliefs("Prior beliefs:", nodes);

        smoking->selectState(1);
        dyspnoea->selectState(1);
        xray->selectState(0);
        domain.propagate(EQUILIBRIUM_SUM, EVIDENCE_MODE_NORMAL);
        printBeliefs("\nA smoker with dyspnoea and a clear X-ray:", nodes);
        std::printf("  P(evidence) = %.6f\n", domain.getNormalizationConstant());
    } catch (const ExceptionBexil& failure) {
        std::fprintf(stderr, "failed: %s\n", failure.what());
        return 1;
    }
    return 0;
}
