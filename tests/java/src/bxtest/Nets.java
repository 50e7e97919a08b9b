package bxtest;

import static bxtest.Api.bx;

import java.util.Random;

// Networks built through the natives, with their tables kept on the Java
// side, and the brute-force enumeration of their joint distribution.
public final class Nets {
    private Nets() {
    }

    // The handles of a list, up to its terminating 0.
    public static int[] items(int list) {
        int count = 0;
        while (bx.bxListGetItem(list, count) != 0) ++count;
        int[] result = new int[count];
        for (int i = 0; i < count; ++i) result[i] = bx.bxListGetItem(list, i);
        return result;
    }

    // A new list of the handles with its terminating 0; the caller frees it
    // with bxListDelete.
    public static int list(int... handles) {
        int list = bx.bxNewList(handles.length + 1);
        Check.isTrue(list != 0, "bxNewList");
        for (int i = 0; i < handles.length; ++i) bx.bxListSetItem(list, i, handles[i]);
        bx.bxListSetItem(list, handles.length, 0);
        return list;
    }

    public static int newNode(int domain, int category, int kind) {
        int node = bx.bxDomainNewNode(new Peers.NodePeer(), domain, category, kind, Api.LABEL);
        Check.isTrue(node != 0, "bxDomainNewNode");
        return node;
    }

    // A discrete chance node with the given number of states.
    public static int chanceNode(int domain, int states) {
        int node = newNode(domain, Api.CHANCE, Api.DISCRETE);
        Check.equal(0, bx.bxNodeSetNumberOfStates(node, states), "bxNodeSetNumberOfStates");
        return node;
    }

    // A connected Bayesian network of discrete chance nodes (no links with
    // maxParents 0) with random tables, every entry positive.
    public static final class RandomNet {
        public final int domain;
        public final int[] nodes;
        public final int[] states;
        public final int[][] family;   // per node: the node indexes of its table, in table order
        public final double[][] table; // per node: its table's data

        public RandomNet(long seed, int nodeCount, int maxParents) {
            Random random = new Random(seed);
            domain = bx.bxNewDomain(new Peers.DomainPeer());
            Check.isTrue(domain != 0, "bxNewDomain");
            nodes = new int[nodeCount];
            states = new int[nodeCount];
            for (int i = 0; i < nodeCount; ++i) {
                states[i] = 2 + random.nextInt(2);
                nodes[i] = chanceNode(domain, states[i]);
                // At least one parent each: the network is connected, one junction tree.
                int parents = i == 0 || maxParents == 0 ? 0 : 1 + random.nextInt(Math.min(i, maxParents));
                for (int p = 0; p < parents; ++p) {
                    int parent = nodes[random.nextInt(i)];
                    bx.bxNodeAddParent(nodes[i], parent);  // a parent drawn twice is refused
                }
            }
            family = new int[nodeCount][];
            table = new double[nodeCount][];
            for (int i = 0; i < nodeCount; ++i) {
                int t = bx.bxNodeGetTable(nodes[i]);
                int[] members = items(bx.bxTableGetNodes(t));
                family[i] = new int[members.length];
                for (int k = 0; k < members.length; ++k) family[i][k] = indexOf(members[k]);
                Check.equal(i, family[i][members.length - 1], "the node is the last of its table");
                int size = bx.bxTableGetSize(t);
                double[] data = new double[size];
                for (int column = 0; column < size; column += states[i]) {
                    double sum = 0;
                    for (int s = 0; s < states[i]; ++s) sum += data[column + s] = 0.05 + random.nextDouble();
                    for (int s = 0; s < states[i]; ++s) data[column + s] /= sum;
                }
                Check.equal(0, bx.bxTableSetData(t, data, 0, size), "bxTableSetData");
                table[i] = data;
            }
        }

        public int indexOf(int node) {
            for (int i = 0; i < nodes.length; ++i)
                if (nodes[i] == node) return i;
            throw new Check.Failure("node " + node + " is not in the network");
        }

        // The entry of node i's table for a full configuration.
        public int entry(int i, int[] configuration) {
            int index = 0;
            for (int member : family[i]) index = index * states[member] + configuration[member];
            return index;
        }

        public double joint(int[] configuration) {
            double p = 1;
            for (int i = 0; i < nodes.length; ++i) p *= table[i][entry(i, configuration)];
            return p;
        }

        // Every configuration, the last node varying fastest.
        public int configurationCount() {
            int count = 1;
            for (int s : states) count *= s;
            return count;
        }

        public int[] configuration(int index) {
            int[] c = new int[nodes.length];
            for (int i = nodes.length - 1; i >= 0; --i) {
                c[i] = index % states[i];
                index /= states[i];
            }
            return c;
        }

        // The joint of the given nodes (first most significant) given that
        // node `evidence` is in state `state` (evidence -1: none),
        // normalized.
        public double[] marginal(int[] of, int evidence, int state) {
            int size = 1;
            for (int i : of) size *= states[i];
            double[] result = new double[size];
            double total = 0;
            for (int k = 0; k < configurationCount(); ++k) {
                int[] c = configuration(k);
                if (evidence >= 0 && c[evidence] != state) continue;
                double p = joint(c);
                int index = 0;
                for (int i : of) index = index * states[i] + c[i];
                result[index] += p;
                total += p;
            }
            for (int i = 0; i < size; ++i) result[i] /= total;
            return result;
        }

        public void delete() {
            Check.equal(0, bx.bxDomainDelete(domain), "bxDomainDelete");
        }
    }

    // The data of a table.
    public static double[] data(int table) {
        int size = bx.bxTableGetSize(table);
        double[] data = new double[size];
        Check.equal(0, bx.bxTableGetData(table, data, 0, size), "bxTableGetData");
        return data;
    }

    public static void near(double[] expected, double[] actual, double tolerance, String what) {
        Check.equal(expected.length, actual.length, what + ": length");
        for (int i = 0; i < expected.length; ++i) Check.near(expected[i], actual[i], tolerance, what + " [" + i + "]");
    }
}
