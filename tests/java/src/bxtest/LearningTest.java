package bxtest;

import static bxtest.Api.bx;

import java.io.IOException;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Paths;

// Cases, EM learning and structure learning through the natives: tables by
// hand, the cases that a throwing listener leaves, and the peers that
// learning frees.
public final class LearningTest {
    private LearningTest() {
    }

    public static void run() throws IOException {
        emByHand();
        parsedCases();
        savedCases();
        countedCases();
        learningFreesPeers();
        npcHandles();
    }

    static int named(int domain, String name, int states) {
        int node = Nets.chanceNode(domain, states);
        Check.equal(0, bx.bxNodeSetName(node, name), "name " + name);
        for (int s = 0; s < states; ++s) Check.equal(0, bx.bxNodeSetStateLabel(node, s, "s" + s), "label");
        return node;
    }

    // Adds a case with the given states (-1: missing) and count.
    static void addCase(int domain, int[] nodes, int[] states, double count) {
        int c = bx.bxDomainNewCase(domain);
        Check.isTrue(c >= 0, "new case");
        for (int i = 0; i < nodes.length; ++i)
            if (states[i] >= 0) Check.equal(0, bx.bxNodeSetCaseState(nodes[i], c, states[i]), "case state");
        Check.equal(0, bx.bxDomainSetCaseCount(domain, c, count), "case count");
    }

    // One EM iteration on A -> B from uniform tables: (0, 0) x 4, (0, 1) x 2,
    // (1, 0) x 1, (1, 1) x 3 and (0, missing) x 2. P(A = 0) = 8/12; the
    // missing case adds 1 to each of (0, 0) and (0, 1), so P(B = 0 | A = 0)
    // = 5/8 and P(B = 0 | A = 1) = 1/4.
    static void emByHand() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int a = named(domain, "A", 2), b = named(domain, "B", 2);
        Check.equal(0, bx.bxNodeAddParent(b, a), "A -> B");
        for (int node : new int[] {a, b}) {
            int table = bx.bxNodeGetTable(node);
            double[] uniform = new double[bx.bxTableGetSize(table)];
            java.util.Arrays.fill(uniform, 0.5);
            Check.equal(0, bx.bxTableSetData(table, uniform, 0, uniform.length), "uniform");
            Check.isTrue(!bx.bxNodeHasExperienceTable(node), "no experience table yet");
            Check.isTrue(bx.bxNodeGetExperienceTable(node) != 0, "experience table");
            Check.isTrue(bx.bxNodeHasExperienceTable(node), "an experience table");
        }
        int[] nodes = {a, b};
        addCase(domain, nodes, new int[] {0, 0}, 4);
        addCase(domain, nodes, new int[] {0, 1}, 2);
        addCase(domain, nodes, new int[] {1, 0}, 1);
        addCase(domain, nodes, new int[] {1, 1}, 3);
        addCase(domain, nodes, new int[] {0, -1}, 2);
        Check.equal(5, bx.bxDomainGetNumberOfCases(domain), "five cases");
        Check.isTrue(!bx.bxNodeCaseIsSet(b, 4), "B missing in the last case");
        Check.equal(-1, bx.bxNodeGetCaseState(b, 4), "missing state");
        Check.equal(2.0, bx.bxDomainGetCaseCount(domain, 4), "count");
        Check.equal(0, bx.bxDomainSetMaxNumberOfEMIterations(domain, 1), "one iteration");
        Check.equal(1, bx.bxDomainGetMaxNumberOfEMIterations(domain), "one iteration");
        Check.equal(0, bx.bxDomainCompile(domain), "compile");
        Check.equal(0, bx.bxDomainLearnTables(domain), "learn");
        Nets.near(new double[] {2 / 3.0, 1 / 3.0}, Nets.data(bx.bxNodeGetTable(a)), 1e-12, "P(A)");
        Nets.near(new double[] {0.625, 0.375, 0.25, 0.75}, Nets.data(bx.bxNodeGetTable(b)), 1e-12, "P(B | A)");
        Check.isTrue(bx.bxDomainGetLogLikelihood(domain) < 0, "log-likelihood");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    static String write(String name, String text) throws IOException {
        String file = Support.workFile(name);
        Files.writeString(Paths.get(file), text);
        return file;
    }

    // Two cases read; a listener throwing on the next file's warning gives
    // 44 with its exception, and the two cases stay.
    static void parsedCases() throws IOException {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        named(domain, "A", 2);
        named(domain, "B", 2);
        String two = write("two.dat", "A B\ns0 s1\ns1 s1\n");
        String empty = write("empty.dat", "A B\n");
        Listener quiet = new Listener();
        Check.equal(0, bx.bxDomainParseCases(domain, two, quiet), "two cases");
        Check.equal(2, bx.bxDomainGetNumberOfCases(domain), "two cases");
        Listener throwing = new Listener(1);
        boolean thrown = false;
        try {
            bx.bxDomainParseCases(domain, empty, throwing);
        } catch (Listener.Thrown expected) {
            thrown = true;
        }
        Check.isTrue(thrown, "the exception reaches the caller");
        Check.code(Api.JNI, "a throwing listener");
        Check.equal(2, bx.bxDomainGetNumberOfCases(domain), "the two cases stay");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    // Saving cases: the list of case indexes ended by -1, all cases for 0,
    // and a null text refused before anything is written.
    static void savedCases() throws IOException {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int a = named(domain, "A", 2), b = named(domain, "B", 3);
        int[] nodes = {a, b};
        addCase(domain, nodes, new int[] {0, 2}, 1);
        addCase(domain, nodes, new int[] {1, -1}, 1);
        addCase(domain, nodes, new int[] {1, 0}, 1);
        int list = Nets.list(a, b);
        int cases = bx.bxNewList(3);
        bx.bxListSetItem(cases, 0, 2);
        bx.bxListSetItem(cases, 1, 0);
        bx.bxListSetItem(cases, 2, -1);
        String some = Support.workFile("some.dat"), all = Support.workFile("all.dat");
        Check.equal(0, bx.bxDomainSaveCases(domain, some, list, cases, false, " ", "*"), "cases 2 and 0");
        Check.equal("A B\n\n\"s1\" \"s0\"\n\"s0\" \"s2\"\n", Files.readString(Paths.get(some)), "the file of cases 2 and 0");
        Check.equal(0, bx.bxDomainSaveCases(domain, all, list, 0, false, ", ", "*"), "all cases");
        Check.equal("A, B\n\n\"s0\", \"s2\"\n\"s1\", *\n\"s1\", \"s0\"\n", Files.readString(Paths.get(all)), "the file of all cases");

        String none = Support.workFile("none.dat");
        Check.equal(Api.USAGE, bx.bxDomainSaveCases(domain, none, list, 0, false, null, "*"), "null separator");
        Check.isTrue(!Files.exists(Paths.get(none)), "nothing written");
        Check.equal(Api.USAGE, bx.bxDomainSaveCases(domain, none, list, 0, false, " ", null), "null missing text");
        Check.equal(Api.USAGE, bx.bxDomainSaveCases(domain, null, list, 0, false, " ", "*"), "null file name");
        int unended = bx.bxNewList(1);
        bx.bxListSetItem(unended, 0, 1);
        Check.equal(Api.USAGE, bx.bxDomainSaveCases(domain, none, list, unended, false, " ", "*"), "no -1");
        bx.bxListSetItem(cases, 0, 3);
        Check.equal(Api.USAGE, bx.bxDomainSaveCases(domain, none, list, cases, false, " ", "*"), "case 3");
        Check.isTrue(!Files.exists(Paths.get(none)), "nothing written");
        for (int l : new int[] {list, cases, unended}) bx.bxListDelete(l);

        String one = Support.workFile("one.case");
        Check.equal(0, bx.bxNodeSelectState(a, 1), "finding");
        Check.equal(0, bx.bxDomainSaveCase(domain, one), "save the evidence");
        Check.equal(Api.USAGE, bx.bxDomainSaveCase(domain, null), "null file name");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    static void countedCases() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int a = named(domain, "A", 2), b = named(domain, "B", 2);
        int[] nodes = {a, b};
        addCase(domain, nodes, new int[] {0, 0}, 3);
        addCase(domain, nodes, new int[] {1, 0}, 1.5);
        addCase(domain, nodes, new int[] {1, -1}, 2);
        int list = Nets.list(a, b);
        int counts = bx.bxDomainCountCases(domain, list);
        Check.isTrue(counts != 0, "count table");
        Check.equal(2, Nets.items(bx.bxTableGetNodes(counts)).length, "over A and B");
        Check.equal(3.0, bx.bxTableGetDataItem(counts, 0), "(0, 0)");
        Check.equal(1.5, bx.bxTableGetDataItem(counts, 2), "(1, 0)");
        Check.equal(0, bx.bxTableDelete(counts), "delete");
        bx.bxTableGetSize(counts);
        Check.code(Api.USAGE, "deleted count table");
        bx.bxListDelete(list);
        double p = bx.bxComputeProbabilityOfIndependence(a, b);
        Check.isTrue(p >= 0 && p <= 1, "a p-value");
        Check.equal(-1.0, bx.bxComputeProbabilityOfIndependence(a, 0), "node 0");
        Check.code(Api.USAGE, "node 0");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    // A compiled domain of three nodes without links, with peers on its
    // clique, junction tree and a model, and cases in which A and B agree.
    static final class Compiled {
        final int domain = bx.bxNewDomain(new Peers.DomainPeer());
        final int a = named(domain, "A", 2), b = named(domain, "B", 2), c = named(domain, "C", 2);
        Peers.CliquePeer cliquePeer = new Peers.CliquePeer();
        Peers.JTPeer treePeer = new Peers.JTPeer();
        final Peers.ModelPeer modelPeer = new Peers.ModelPeer();
        final int clique, tree, model;

        // agree: C as well as B equals A (else C is random).
        Compiled(boolean allAgree) {
            java.util.Random random = new java.util.Random(7);
            for (int i = 0; i < 200; ++i) {
                int x = random.nextInt(2);
                addCase(domain, new int[] {a, b, c}, new int[] {x, x, allAgree ? x : random.nextInt(2)}, 1);
            }
            int none = Nets.list();
            model = bx.bxNodeNewModel(c, none);
            bx.bxListDelete(none);
            Check.equal(0, bx.bxModelSetExpressionFromString(model, 0, "Distribution (1, 1)", null), "expression");
            modelPeer.modelPeer = model;
            Check.equal(0, bx.bxModelSetBackpointer(model, modelPeer), "model peer");
            Check.equal(0, bx.bxDomainCompile(domain), "compile");
            tree = bx.bxDomainGetFirstJunctionTree(domain);
            clique = bx.bxJTGetRoot(tree);
            cliquePeer.cliquePeer = clique;
            treePeer.jtPeer = tree;
            Check.equal(0, bx.bxCliqueSetBackpointer(clique, cliquePeer), "clique peer");
            Check.equal(0, bx.bxJTSetBackpointer(tree, treePeer), "tree peer");
        }

        // The learned links uncompiled the domain: the clique's and the tree's
        // peers are cleared and released, their handles stale; the model
        // survives with its peer.
        void expectFreed(String what) {
            Check.equal(0, cliquePeer.cliquePeer, what + ": clique peer cleared");
            Check.equal(0, treePeer.jtPeer, what + ": tree peer cleared");
            bx.bxCliqueGetMembers(clique);
            Check.code(Api.USAGE, what + ": stale clique");
            bx.bxJTGetRoot(tree);
            Check.code(Api.USAGE, what + ": stale tree");
            Check.equal(model, modelPeer.modelPeer, what + ": model peer kept");
            Check.equal(1, bx.bxModelGetSize(model), what + ": model kept");
        }
    }

    static void learningFreesPeers() {
        String[] runs = {"PC", "Chow-Liu", "NPC decided automatically"};
        for (String run : runs) {
            Compiled net = new Compiled(run.startsWith("NPC"));
            switch (run) {
                case "PC" -> Check.equal(0, bx.bxDomainLearnStructure(net.domain), run);
                case "Chow-Liu" -> Check.equal(0, bx.bxDomainLearnChowLiuTree(net.domain, net.a, 0), run);
                default -> {
                    Check.equal(0, bx.bxDomainLearnStructureNPC(net.domain), run);
                    Check.equal(0, bx.bxDomainDecideAutomatically(net.domain), run);
                }
            }
            Check.isTrue(!bx.bxDomainIsCompiled(net.domain), run + ": uncompiled");
            net.expectFreed(run);
            WeakReference<Object> clique = new WeakReference<>(net.cliquePeer), tree = new WeakReference<>(net.treePeer);
            net.cliquePeer = null;
            net.treePeer = null;
            Check.isTrue(Support.collected(clique), run + ": clique peer released");
            Check.isTrue(Support.collected(tree), run + ": tree peer released");
            int parents = 0;
            for (int node : new int[] {net.a, net.b, net.c}) parents += Nets.items(bx.bxNodeGetParents(node)).length;
            Check.isTrue(parents > 0, run + ": links learned");
            Check.equal(0, bx.bxDomainDelete(net.domain), run + ": delete");
        }
    }

    // A, B and C always equal: each pair is independent given the third, so
    // NPC leaves an ambiguous region of uncertain edges. Its handles go with
    // the NPC graph when a node is added.
    static void npcHandles() {
        Compiled net = new Compiled(true);
        Check.equal(0, bx.bxDomainLearnStructureNPC(net.domain), "NPC");
        int region = bx.bxDomainGetFirstAmbiguousRegion(net.domain);
        Check.isTrue(region != 0, "a region");
        int[] edges = Nets.items(bx.bxAmbiguousRegionGetEdges(region));
        Check.isTrue(edges.length >= 2, "uncertain edges");
        int first = bx.bxUncertainEdgeGetFirstNode(edges[0]), second = bx.bxUncertainEdgeGetSecondNode(edges[0]);
        Check.isTrue(first != 0 && second != 0 && first != second, "the edge's nodes");
        Check.equal(0, bx.bxAmbiguousRegionFindMinimalSolutions(region), "solutions");
        int solution = bx.bxAmbiguousRegionGetFirstSolution(region);
        Check.isTrue(solution != 0, "a solution");
        Check.isTrue(Nets.items(bx.bxSolutionGetEdges(solution)).length > 0, "the edges of a solution");
        int parents = bx.bxNodeGetPdagParents(net.a), again = bx.bxNodeGetPdagParents(net.a);
        Check.isTrue(parents != 0 && again != 0 && parents != again, "a new list on every call");
        bx.bxListDelete(parents);
        bx.bxListDelete(again);
        int neighbors = bx.bxNodeGetPdagNeighbors(net.a);
        Check.isTrue(neighbors != 0, "A's neighbours");
        bx.bxListDelete(neighbors);

        Nets.chanceNode(net.domain, 2);
        bx.bxAmbiguousRegionGetNext(region);
        Check.code(Api.USAGE, "stale region");
        bx.bxUncertainEdgeGetFirstNode(edges[0]);
        Check.code(Api.USAGE, "stale edge");
        bx.bxSolutionGetNext(solution);
        Check.code(Api.USAGE, "stale solution");
        Check.equal(Api.USAGE, bx.bxUncertainEdgeManualDecision(edges[1], 100), "stale edge");
        Check.equal(0, bx.bxDomainGetFirstAmbiguousRegion(net.domain), "no graph");
        Check.equal(0, bx.bxDomainDelete(net.domain), "delete");
    }
}
