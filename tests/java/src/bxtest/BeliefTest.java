package bxtest;

import static bxtest.Api.bx;

import java.util.ArrayList;
import java.util.List;
import java.util.Random;

// Seeded random networks built through the natives, their tables written in
// bxTableGetNodes order: beliefs before and after findings and likelihoods,
// and the normalization constant, against enumeration of the joint
// distribution here.
public final class BeliefTest {
    private BeliefTest() {
    }

    static final double TOLERANCE = 1e-9;

    // One node of the test's own copy of the network.
    static final class Variable {
        int handle;
        int states;
        int[] tableNodes;   // positions (in the network) of the table's nodes, in the table's order
        double[] table;     // the data written into the node's table
    }

    public static void run() {
        for (int seed = 1; seed <= 20; ++seed) network(seed);
    }

    static void network(long seed) {
        Random random = new Random(seed);
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        Check.code(0, "bxNewDomain");
        int count = 3 + random.nextInt(5);
        List<Variable> variables = new ArrayList<>();
        for (int v = 0; v < count; ++v) {
            Variable variable = new Variable();
            variable.handle = bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
            Check.isTrue(variable.handle != 0, "node " + v);
            variable.states = 2 + random.nextInt(2);
            Check.equal(0, bx.bxNodeSetNumberOfStates(variable.handle, variable.states), "states");
            Check.equal(0, bx.bxNodeSetName(variable.handle, "V" + v), "name");
            for (int p = 0; p < v; ++p)
                if (random.nextInt(3) == 0)
                    Check.equal(0, bx.bxNodeAddParent(variable.handle, variables.get(p).handle), "link");
            variables.add(variable);
        }
        for (Variable variable : variables) writeTable(variable, variables, random);

        Check.equal(0, bx.bxDomainCompile(domain), "compile seed " + seed);
        compare(domain, variables, new double[count][], "seed " + seed + " without evidence");

        // A selected state, a likelihood on another node, a finding of 0.
        double[][] evidence = new double[count][];
        Variable selected = variables.get(random.nextInt(count));
        int state = random.nextInt(selected.states);
        Check.equal(0, bx.bxNodeSelectState(selected.handle, state), "select");
        evidence[variables.indexOf(selected)] = indicator(selected.states, state);
        Variable weighted = variables.get(random.nextInt(count));
        if (weighted != selected) {
            double[] likelihood = new double[weighted.states];
            for (int s = 0; s < weighted.states; ++s) {
                likelihood[s] = s == 0 ? 0.0 : 0.1 + random.nextDouble();
                Check.equal(0, bx.bxNodeEnterFinding(weighted.handle, s, likelihood[s]), "finding");
            }
            evidence[variables.indexOf(weighted)] = likelihood;
        }
        Check.equal(0, bx.bxDomainPropagate(domain, Api.SUM, Api.NORMAL), "propagate");
        compare(domain, variables, evidence, "seed " + seed + " with evidence");

        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    static double[] indicator(int states, int state) {
        double[] values = new double[states];
        values[state] = 1.0;
        return values;
    }

    // Random conditional distributions, written in the order of the
    // table's own node list (first node most significant).
    static void writeTable(Variable variable, List<Variable> variables, Random random) {
        int table = bx.bxNodeGetTable(variable.handle);
        Check.isTrue(table != 0, "table");
        List<Integer> nodes = Lists.read(bx.bxTableGetNodes(table));
        variable.tableNodes = new int[nodes.size()];
        int self = -1;
        for (int i = 0; i < nodes.size(); ++i) {
            int position = -1;
            for (int v = 0; v < variables.size(); ++v)
                if (variables.get(v).handle == nodes.get(i)) position = v;
            Check.isTrue(position >= 0, "table node is a network node");
            variable.tableNodes[i] = position;
            if (variables.get(position) == variable) self = i;
        }
        Check.isTrue(self >= 0, "the node is in its table");
        int size = bx.bxTableGetSize(table);
        Check.equal(expectedSize(variable, variables), size, "table size");
        double[] data = new double[size];
        for (int i = 0; i < size; ++i) data[i] = 0.05 + random.nextDouble();
        // Normalize over the node's own states, the other nodes fixed.
        int stride = 1;
        for (int i = nodes.size() - 1; i > self; --i) stride *= variables.get(variable.tableNodes[i]).states;
        for (int i = 0; i < size; ++i) {
            if ((i / stride) % variable.states != 0) continue;
            double sum = 0;
            for (int s = 0; s < variable.states; ++s) sum += data[i + s * stride];
            for (int s = 0; s < variable.states; ++s) data[i + s * stride] /= sum;
        }
        Check.equal(0, bx.bxTableSetData(table, data, 0, size), "set data");
        double[] back = new double[size];
        Check.equal(0, bx.bxTableGetData(table, back, 0, size), "get data");
        for (int i = 0; i < size; ++i) Check.equal(Double.doubleToLongBits(data[i]), Double.doubleToLongBits(back[i]), "data read back");
        variable.table = data;
    }

    static int expectedSize(Variable variable, List<Variable> variables) {
        int size = 1;
        for (int position : variable.tableNodes) size *= variables.get(position).states;
        return size;
    }

    // Beliefs and the normalization constant against enumeration.
    static void compare(int domain, List<Variable> variables, double[][] evidence, String what) {
        int count = variables.size();
        double[][] marginals = new double[count][];
        for (int v = 0; v < count; ++v) marginals[v] = new double[variables.get(v).states];
        int[] states = new int[count];
        double total = 0;
        while (true) {
            double p = 1;
            for (int v = 0; v < count; ++v) {
                Variable variable = variables.get(v);
                int index = 0;
                for (int position : variable.tableNodes) index = index * variables.get(position).states + states[position];
                p *= variable.table[index];
                if (evidence[v] != null) p *= evidence[v][states[v]];
            }
            total += p;
            for (int v = 0; v < count; ++v) marginals[v][states[v]] += p;
            int v = count - 1;
            while (v >= 0 && ++states[v] == variables.get(v).states) states[v--] = 0;
            if (v < 0) break;
        }
        for (int v = 0; v < count; ++v)
            for (int s = 0; s < variables.get(v).states; ++s) {
                double belief = bx.bxNodeGetBelief(variables.get(v).handle, s);
                Check.code(0, what + " belief");
                Check.near(marginals[v][s] / total, belief, TOLERANCE, what + ": belief of V" + v + " state " + s);
            }
        Check.near(total, bx.bxDomainGetNormalizationConstant(domain), TOLERANCE, what + ": normalization constant");
    }
}
