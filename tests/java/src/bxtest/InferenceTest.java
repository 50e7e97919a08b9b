package bxtest;

import static bxtest.Api.bx;

import java.util.HashMap;
import java.util.Map;

// Marginals, link strengths, MAP configurations and sensitivity constants of
// random networks against brute-force enumeration; the junction-tree totals
// and d-separation.
public final class InferenceTest {
    private InferenceTest() {
    }

    static final double TOLERANCE = 1e-9;

    public static void run() {
        marginals();
        linkStrength();
        mapConfigurations();
        sensitivity();
        sensitivityArrays();
        treeTotals();
        triangulation();
        dSeparation();
    }

    // On 15 seeded networks: the joint of two nodes under a finding, entry by
    // entry and through bxTableGetDataItem; the table gone after
    // bxTableDelete; the priors back after the finding is retracted.
    static void marginals() {
        for (int seed = 1; seed <= 15; ++seed) {
            String what = "seed " + seed;
            Nets.RandomNet net = new Nets.RandomNet(seed, 3 + seed % 4, 2);
            Check.equal(0, bx.bxDomainCompile(net.domain), what + ": compile");
            int n = net.nodes.length, a = seed % n, b = (seed + 1) % n, evidence = (seed + 2) % n;
            int state = seed % net.states[evidence];
            Check.equal(0, bx.bxNodeSelectState(net.nodes[evidence], state), what + ": finding");
            Check.equal(0, bx.bxDomainPropagate(net.domain, Api.SUM, Api.NORMAL), what + ": propagate");

            int list = Nets.list(net.nodes[a], net.nodes[b]);
            int marginal = bx.bxDomainGetMarginal(net.domain, list);
            bx.bxListDelete(list);
            Check.isTrue(marginal != 0, what + ": marginal, error " + bx.bxErrorCode());
            int[] members = Nets.items(bx.bxTableGetNodes(marginal));
            Check.equal(2, members.length, what + ": the marginal's nodes");
            Check.equal(net.nodes[a], members[0], what + ": first node");
            Check.equal(net.nodes[b], members[1], what + ": second node");
            double[] expected = net.marginal(new int[] {a, b}, evidence, state);
            double[] got = Nets.data(marginal);
            Nets.near(expected, got, TOLERANCE, what + ": marginal");
            for (int i = 0; i < expected.length; ++i)
                Check.equal(Double.valueOf(got[i]), Double.valueOf(bx.bxTableGetDataItem(marginal, i)), what + ": item");
            Check.equal(0, bx.bxTableDelete(marginal), what + ": delete");
            Check.equal(-1, bx.bxTableGetSize(marginal), what + ": deleted table");
            Check.code(Api.USAGE, what + ": deleted table");

            Check.equal(0, bx.bxDomainRetractFindings(net.domain), what + ": retract");
            Check.equal(0, bx.bxDomainPropagate(net.domain, Api.SUM, Api.NORMAL), what + ": propagate");
            for (int i = 0; i < n; ++i) {
                double[] prior = net.marginal(new int[] {i}, -1, 0);
                for (int s = 0; s < net.states[i]; ++s)
                    Check.near(prior[s], bx.bxNodeGetBelief(net.nodes[i], s), TOLERANCE, what + ": prior");
            }
            net.delete();
        }
    }

    // The conditional distribution of a child given a parent under evidence:
    // the joint over the parent's belief; a parent state ruled out keeps its
    // (zero) joint entries.
    static void linkStrength() {
        for (int seed = 20; seed < 26; ++seed) {
            String what = "seed " + seed;
            Nets.RandomNet net = new Nets.RandomNet(seed, 5, 2);
            Check.equal(0, bx.bxDomainCompile(net.domain), what + ": compile");
            int child = -1, parent = -1;
            for (int i = 0; i < net.nodes.length && child < 0; ++i)
                if (net.family[i].length > 1) {
                    child = i;
                    parent = net.family[i][0];
                }
            Check.isTrue(child >= 0, what + ": a node with a parent");
            for (int ruledOut = 0; ruledOut < 2; ++ruledOut) {
                int evidence = ruledOut == 1 ? parent : (child + 1) % net.nodes.length, state = 1;
                Check.equal(0, bx.bxNodeSelectState(net.nodes[evidence], state), what + ": finding");
                Check.equal(0, bx.bxDomainPropagate(net.domain, Api.SUM, Api.NORMAL), what + ": propagate");
                int table = bx.bxNodeGetLinkStrength(net.nodes[child], net.nodes[parent]);
                Check.isTrue(table != 0, what + ": link strength");
                double[] joint = net.marginal(new int[] {parent, child}, evidence, state);
                double[] beliefs = net.marginal(new int[] {parent}, evidence, state);
                int childStates = net.states[child];
                for (int j = 0; j < net.states[parent]; ++j)
                    for (int i = 0; i < childStates; ++i) {
                        double e = joint[j * childStates + i];
                        if (beliefs[j] != 0) e /= beliefs[j];
                        Check.near(e, bx.bxTableGetDataItem(table, j * childStates + i), TOLERANCE,
                                what + ": entry " + j + ", " + i);
                    }
                Check.equal(0, bx.bxTableDelete(table), what + ": delete");
                Check.equal(0, bx.bxDomainRetractFindings(net.domain), what + ": retract");
            }
            Check.equal(0, bx.bxNodeGetLinkStrength(net.nodes[child], 0), what + ": parent 0");
            Check.code(Api.USAGE, what + ": parent 0");
            net.delete();
        }
    }

    // Every configuration of the MAP nodes at or above the threshold, with
    // its probability given the evidence, and no other.
    static void mapConfigurations() {
        for (int seed = 30; seed < 36; ++seed) {
            String what = "seed " + seed;
            Nets.RandomNet net = new Nets.RandomNet(seed, 5, 2);
            Check.equal(0, bx.bxDomainCompile(net.domain), what + ": compile");
            Check.equal(0, bx.bxNodeSelectState(net.nodes[4], 0), what + ": finding");
            Check.equal(0, bx.bxDomainPropagate(net.domain, Api.SUM, Api.NORMAL), what + ": propagate");
            int[] of = {0, 2, 3};
            double threshold = 0.04;
            double[] joint = net.marginal(of, 4, 0);
            Map<String, Double> expected = new HashMap<>();
            for (int index = 0; index < joint.length; ++index) {
                if (joint[index] < threshold) continue;
                int[] c = new int[of.length];
                for (int k = of.length - 1, rest = index; k >= 0; --k) {
                    c[k] = rest % net.states[of[k]];
                    rest /= net.states[of[k]];
                }
                expected.put(java.util.Arrays.toString(c), joint[index]);
            }
            int list = Nets.list(net.nodes[0], net.nodes[2], net.nodes[3]);
            Check.equal(0, bx.bxDomainFindMAPConfigurations(net.domain, list, threshold), what + ": find");
            bx.bxListDelete(list);
            int count = bx.bxDomainGetNumberOfMAPConfigurations(net.domain);
            Check.equal(expected.size(), count, what + ": number of configurations");
            for (int i = 0; i < count; ++i) {
                int[] c = bx.bxDomainGetMAPConfiguration(net.domain, i);
                Check.equal(of.length, c.length, what + ": configuration length");
                Double p = expected.get(java.util.Arrays.toString(c));
                Check.isTrue(p != null, what + ": configuration " + java.util.Arrays.toString(c) + " expected");
                Check.near(p, bx.bxDomainGetProbabilityOfMAPConfiguration(net.domain, i), TOLERANCE,
                        what + ": probability");
            }
            Check.isTrue(bx.bxDomainGetMAPConfiguration(net.domain, count) == null, what + ": past the last");
            Check.code(Api.USAGE, what + ": past the last");
            net.delete();
        }
    }

    // Sets entry `index` of node i's table to x, scaling the other entries of
    // its column so that the column still sums to 1.
    static double[] perturbed(Nets.RandomNet net, int i, double[] data, int index, double x) {
        int states = net.states[i], base = index - index % states;
        double f = data[index], scale = (1 - x) / (1 - f);
        for (int s = 0; s < states; ++s) data[base + s] = base + s == index ? x : data[base + s] * scale;
        return data;
    }

    static double beliefWith(Nets.RandomNet net, int i, double[] data, int output) {
        int table = bx.bxNodeGetTable(net.nodes[i]);
        Check.equal(0, bx.bxTableSetData(table, data, 0, data.length), "set the table");
        Check.equal(0, bx.bxDomainPropagate(net.domain, Api.SUM, Api.NORMAL), "propagate");
        return bx.bxNodeGetBelief(net.nodes[output], 0);
    }

    // The constants of one entry, and of two entries in different columns,
    // against propagation with the entries changed.
    static void sensitivity() {
        for (int seed = 40; seed < 46; ++seed) {
            String what = "seed " + seed;
            Nets.RandomNet net = new Nets.RandomNet(seed, 5, 2);
            Check.equal(0, bx.bxDomainCompile(net.domain), what + ": compile");
            int input = -1;
            for (int i = 0; i < net.nodes.length && input < 0; ++i)
                if (net.family[i].length > 1) input = i;
            int output = input == 0 ? 1 : 0, evidence = 4 == output ? 3 : 4;
            Check.equal(0, bx.bxNodeSelectState(net.nodes[evidence], 1), what + ": finding");
            Check.equal(0, bx.bxDomainPropagate(net.domain, Api.SUM, Api.NORMAL), what + ": propagate");
            int outputs = Nets.list(net.nodes[output]);
            Check.equal(0, bx.bxDomainComputeSensitivityData(net.domain, outputs, new int[] {0}), what + ": data");
            bx.bxListDelete(outputs);
            int second = net.states[input];
            double[] four = new double[4], six = new double[6];
            Check.equal(0, bx.bxNodeGetSensitivityConstants(net.nodes[input], 0, 0, four), what + ": four");
            Check.equal(0, bx.bxNodeGetSensitivityConstants2(net.nodes[input], 0, second, 0, six), what + ": six");
            double[] original = net.table[input].clone();
            double p = bx.bxNodeGetBelief(net.nodes[output], 0);
            Check.near(p, (four[0] * original[0] + four[1]) / (four[2] * original[0] + four[3]), TOLERANCE,
                    what + ": at the current value");

            double x = original[0] * 0.5;
            double got = beliefWith(net, input, perturbed(net, input, original.clone(), 0, x), output);
            Check.near((four[0] * x + four[1]) / (four[2] * x + four[3]), got, TOLERANCE, what + ": one entry");

            double x2 = 1 - (1 - original[second]) * 0.6;
            double[] both = perturbed(net, input, perturbed(net, input, original.clone(), 0, x), second, x2);
            got = beliefWith(net, input, both, output);
            Check.near((six[0] * x + six[1] * x2 + six[2]) / (six[3] * x + six[4] * x2 + six[5]), got, TOLERANCE,
                    what + ": two entries");
            beliefWith(net, input, original, output);
            net.delete();
        }
    }

    // Arrays too short or null are refused before anything is read or
    // written.
    static void sensitivityArrays() {
        Nets.RandomNet net = new Nets.RandomNet(50, 4, 2);
        Check.equal(0, bx.bxDomainCompile(net.domain), "compile");
        int outputs = Nets.list(net.nodes[0], net.nodes[1]);
        Check.equal(Api.USAGE, bx.bxDomainComputeSensitivityData(net.domain, outputs, new int[] {0}), "one state");
        Check.code(Api.USAGE, "one state for two outputs");
        Check.equal(Api.USAGE, bx.bxDomainComputeSensitivityData(net.domain, outputs, null), "null states");
        Check.equal(0, bx.bxDomainComputeSensitivityData(net.domain, outputs, new int[] {0, 1}), "two states");
        bx.bxListDelete(outputs);
        // Each output's set is a list of its own.
        int first = bx.bxDomainGetSensitivitySet(net.domain, 0), second = bx.bxDomainGetSensitivitySet(net.domain, 1);
        Check.isTrue(first != 0 && second != 0 && first != second, "two sets");
        Check.equal(first, bx.bxDomainGetSensitivitySet(net.domain, 0), "the same list again");
        Check.equal(0, bx.bxDomainGetSensitivitySet(net.domain, 2), "no third output");
        Check.code(Api.USAGE, "no third output");
        int input = net.nodes[2];
        double[] three = {7, 7, 7};
        Check.equal(Api.USAGE, bx.bxNodeGetSensitivityConstants(input, 0, 0, three), "three constants");
        Check.isTrue(three[0] == 7 && three[2] == 7, "nothing copied");
        Check.equal(Api.USAGE, bx.bxNodeGetSensitivityConstants(input, 0, 0, null), "null constants");
        double[] five = {7, 7, 7, 7, 7};
        Check.equal(Api.USAGE, bx.bxNodeGetSensitivityConstants2(input, 0, 1, 0, five), "five constants");
        Check.isTrue(five[4] == 7, "nothing copied");
        Check.equal(Api.USAGE, bx.bxNodeGetSensitivityConstants2(input, 0, 1, 0, null), "null constants");
        net.delete();
    }

    static void treeTotals() {
        Nets.RandomNet net = new Nets.RandomNet(60, 6, 3);
        Check.equal(0, bx.bxDomainCompile(net.domain), "compile");
        int trees = 0;
        for (int tree = bx.bxDomainGetFirstJunctionTree(net.domain); tree != 0; tree = bx.bxJTGetNext(tree)) {
            long size = bx.bxJTGetTotalSize(tree);
            Check.isTrue(size > 0 && size < 4294967295L, "total size " + size);
            Check.equal(0L, bx.bxJTGetTotalCGSize(tree), "total CG size");
            ++trees;
        }
        Check.isTrue(trees > 0, "junction trees");
        Check.equal(4294967295L, bx.bxJTGetTotalSize(0), "no tree");
        Check.code(Api.USAGE, "no tree");
        net.delete();
    }

    // The default triangulation is the best-greedy method (20); an
    // elimination order given back is accepted as it is.
    static void triangulation() {
        Nets.RandomNet first = new Nets.RandomNet(61, 7, 3), second = new Nets.RandomNet(61, 7, 3);
        Check.equal(0, bx.bxDomainTriangulateDefault(first.domain), "default");
        Check.equal(0, bx.bxDomainTriangulate(second.domain, 20), "best greedy");
        int[] a = Nets.items(bx.bxDomainGetEliminationOrder(first.domain));
        int[] b = Nets.items(bx.bxDomainGetEliminationOrder(second.domain));
        Check.equal(first.nodes.length, a.length, "every node eliminated");
        for (int i = 0; i < a.length; ++i)
            Check.equal(first.indexOf(a[i]), second.indexOf(b[i]), "elimination " + i);
        Nets.RandomNet third = new Nets.RandomNet(61, 7, 3);
        int[] order = new int[a.length];
        for (int i = 0; i < a.length; ++i) order[i] = third.nodes[first.indexOf(a[i])];
        int list = Nets.list(order);
        Check.equal(0, bx.bxDomainTriangulateWithOrder(third.domain, list), "given order");
        bx.bxListDelete(list);
        Check.isTrue(bx.bxDomainIsTriangulated(third.domain), "triangulated");
        Check.equal(Api.USAGE, bx.bxDomainTriangulateWithOrder(third.domain, 0), "order 0");
        for (Nets.RandomNet net : new Nets.RandomNet[] {first, second, third}) net.delete();
    }

    // A -> B -> C: A and C are d-separated by B only.
    static void dSeparation() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int a = Nets.chanceNode(domain, 2), b = Nets.chanceNode(domain, 2), c = Nets.chanceNode(domain, 2);
        Check.equal(0, bx.bxNodeAddParent(b, a), "A -> B");
        Check.equal(0, bx.bxNodeAddParent(c, b), "B -> C");
        int byB = Nets.list(b), none = Nets.list();
        Check.isTrue(bx.bxDomainNodesAreDSeparated(domain, a, c, byB), "given B");
        Check.code(0, "given B");
        Check.isTrue(!bx.bxDomainNodesAreDSeparated(domain, a, c, none), "given nothing");
        Check.code(0, "given nothing");
        bx.bxDomainNodesAreDSeparated(domain, a, 0, byB);
        Check.code(Api.USAGE, "node 0");
        // A soft-evidence list of 0 stands for none.
        int connected = bx.bxDomainGetDConnectedNodes(domain, byB, none, 0);
        Check.isTrue(connected != 0, "d-connected nodes");
        java.util.List<Integer> reached = new java.util.ArrayList<>();
        for (int node : Nets.items(connected)) reached.add(node);
        Check.isTrue(reached.contains(a) && reached.contains(c), "B reaches A and C");
        bx.bxListDelete(byB);
        bx.bxListDelete(none);
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }
}
