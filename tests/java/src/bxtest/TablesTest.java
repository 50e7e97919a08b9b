package bxtest;

import static bxtest.Api.bx;

// The table natives: configurations and indexes, the ranges of the data
// natives, marginals, updates and the table algebra, with their argument
// checks.
public final class TablesTest {
    private TablesTest() {
    }

    public static void run() {
        configurations();
        dataRanges();
        marginalsOfTables();
        updateAndAlgebra();
        changedTables();
    }

    // A table over A (2 states), B (3) and C (4): C's table.
    static int[] abc(int domain) {
        int a = Nets.chanceNode(domain, 2), b = Nets.chanceNode(domain, 3), c = Nets.chanceNode(domain, 4);
        Check.equal(0, bx.bxNodeAddParent(c, a), "A -> C");
        Check.equal(0, bx.bxNodeAddParent(c, b), "B -> C");
        return new int[] {a, b, c, bx.bxNodeGetTable(c)};
    }

    // Every index round trip, the first node most significant; the states
    // and indexes out of range; null and short arrays.
    static void configurations() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int[] r = abc(domain);
        int table = r[3];
        int[] order = Nets.items(bx.bxTableGetNodes(table));
        int[] counts = new int[order.length];
        for (int k = 0; k < order.length; ++k) counts[k] = bx.bxNodeGetNumberOfStates(order[k]);
        int size = bx.bxTableGetSize(table);
        Check.equal(24, size, "size");
        int[] states = new int[3];
        for (int index = 0; index < size; ++index) {
            Check.equal(0, bx.bxTableGetConfigurationFromIndex(table, states, index), "configuration " + index);
            for (int k = 2, rest = index; k >= 0; --k) {
                Check.equal(rest % counts[k], states[k], "state " + k + " of " + index);
                rest /= counts[k];
            }
            Check.equal(index, bx.bxTableGetIndexFromConfiguration(table, states), "index of " + index);
        }
        Check.equal(0, bx.bxTableGetConfigurationFromIndex(table, new int[] {9, 9, 9, 9}, size - 1), "last index");

        int[] bad = {0, 0, counts[2]};
        Check.equal(-1, bx.bxTableGetIndexFromConfiguration(table, bad), "state out of range");
        Check.code(Api.USAGE, "state out of range");
        Check.equal(-1, bx.bxTableGetIndexFromConfiguration(table, new int[] {-1, 0, 0}), "negative state");
        Check.code(Api.USAGE, "negative state");
        Row[] usage = {
            new Row("index equal to the size", () -> bx.bxTableGetConfigurationFromIndex(table, states, size)),
            new Row("negative index", () -> bx.bxTableGetConfigurationFromIndex(table, states, -1)),
            new Row("short states", () -> bx.bxTableGetConfigurationFromIndex(table, new int[2], 0)),
            new Row("null states", () -> bx.bxTableGetConfigurationFromIndex(table, null, 0)),
        };
        Row.expectUsage(usage, Api.USAGE);
        Row[] index = {
            new Row("short configuration", () -> bx.bxTableGetIndexFromConfiguration(table, new int[2])),
            new Row("null configuration", () -> bx.bxTableGetIndexFromConfiguration(table, null)),
        };
        Row.expectUsage(index, -1);
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    // The table-data ranges: start and count against the size and the
    // array, as unsigned numbers.
    static void dataRanges() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int table = abc(domain)[3];
        int size = bx.bxTableGetSize(table);
        double[] array = new double[size];
        Object[][] cases = {
            {"start 0, count 0", 0, array, 0, 0},
            {"the whole table", 0, array, 0, size},
            {"the last entry", 0, array, size - 1, 1},
            {"start equal to the size, count 0", Api.USAGE, array, size, 0},
            {"start past the size", Api.USAGE, array, size + 1, 0},
            {"negative start", Api.USAGE, array, -1, 1},
            {"count past the end", Api.USAGE, array, 1, size},
            {"negative count", Api.USAGE, array, 0, -1},
            {"short array", Api.USAGE, new double[size - 1], 0, size},
            {"null array", Api.USAGE, null, 0, 1},
        };
        for (Object[] row : cases) {
            String what = (String) row[0];
            int expected = (Integer) row[1];
            double[] target = (double[]) row[2];
            int start = (Integer) row[3], count = (Integer) row[4];
            Check.equal(expected, bx.bxTableGetData(table, target, start, count), "get: " + what);
            Check.code(expected, "get: " + what);
            Check.equal(expected, bx.bxTableSetData(table, target, start, count), "set: " + what);
            Check.code(expected, "set: " + what);
        }
        Check.equal(-1.0, bx.bxTableGetDataItem(table, size), "item at the size");
        Check.code(Api.USAGE, "item at the size");
        Check.equal(-1.0, bx.bxTableGetDataItem(table, -1), "item -1");
        Check.code(Api.USAGE, "item -1");
        Check.equal(Api.USAGE, bx.bxTableSetDataItem(table, size, 0.5), "set item at the size");
        Check.equal(0, bx.bxTableSetDataItem(table, size - 1, 0.25), "set the last item");
        Check.equal(Double.valueOf(0.25), Double.valueOf(bx.bxTableGetDataItem(table, size - 1)), "the last item");
        Check.code(0, "the last item");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    static void marginalsOfTables() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int[] r = abc(domain);
        int table = r[3];
        double[] data = new double[24];
        for (int i = 0; i < 24; ++i) data[i] = i + 1;
        Check.equal(0, bx.bxTableSetData(table, data, 0, 24), "data");
        int own = bx.bxTableGetNodes(table);
        int copy = bx.bxTableGetMarginal(table, own, Api.SUM);
        Check.isTrue(copy != 0, "own node list");
        Nets.near(data, Nets.data(copy), 0, "a copy");
        Check.equal(0, bx.bxTableDelete(copy), "delete the copy");
        int justB = Nets.list(r[1]);
        int sum = bx.bxTableGetMarginal(table, justB, Api.SUM), max = bx.bxTableGetMarginal(table, justB, Api.MAX);
        Check.isTrue(sum != 0 && max != 0, "marginals over B");
        // B's place among the table's nodes (the child C is last).
        int[] order = Nets.items(own);
        boolean bFirst = order[0] == r[1];
        for (int b = 0; b < 3; ++b) {
            double s = 0, m = 0;
            for (int a = 0; a < 2; ++a)
                for (int c = 0; c < 4; ++c) {
                    double v = data[(bFirst ? b * 2 + a : a * 3 + b) * 4 + c];
                    s += v;
                    m = Math.max(m, v);
                }
            Check.near(s, bx.bxTableGetDataItem(sum, b), 1e-12, "sum over B " + b);
            Check.near(m, bx.bxTableGetDataItem(max, b), 1e-12, "max over B " + b);
        }
        Check.equal(0, bx.bxTableDelete(sum), "delete");
        Check.equal(0, bx.bxTableDelete(max), "delete");
        int other = bx.bxNewDomain(new Peers.DomainPeer());
        int stranger = Nets.list(Nets.chanceNode(other, 2));
        int twice = Nets.list(r[1], r[1]);
        Row[] usage = {
            new Row("equilibrium none", () -> bx.bxTableGetMarginal(table, justB, 10)),
            new Row("equilibrium 13", () -> bx.bxTableGetMarginal(table, justB, 13)),
            new Row("node list 0", () -> bx.bxTableGetMarginal(table, 0, Api.SUM)),
            new Row("a node twice", () -> bx.bxTableGetMarginal(table, twice, Api.SUM)),
            new Row("a node of another domain", () -> bx.bxTableGetMarginal(table, stranger, Api.SUM)),
        };
        Row.expectUsage(usage, 0);
        // A node of the domain that is not in the table.
        int d = Nets.chanceNode(domain, 2), justD = Nets.list(d);
        Check.equal(0, bx.bxTableGetMarginal(table, justD, Api.SUM), "a node outside the table");
        Check.code(Api.USAGE, "a node outside the table");
        for (int list : new int[] {justB, stranger, twice, justD}) bx.bxListDelete(list);
        Check.equal(0, bx.bxDomainDelete(other), "delete");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    // bxTableUpdate copies between tables of one shape; multiplying and
    // dividing by a table over some of the nodes works entry by entry.
    static void updateAndAlgebra() {
        Nets.RandomNet net = new Nets.RandomNet(70, 3, 0);
        Check.equal(0, bx.bxNodeAddParent(net.nodes[1], net.nodes[0]), "link");
        Check.equal(0, bx.bxDomainCompile(net.domain), "compile");
        int a = net.nodes[0], b = net.nodes[1];
        int pair = Nets.list(a, b);
        int joint = bx.bxDomainGetMarginal(net.domain, pair);
        int second = bx.bxDomainGetMarginal(net.domain, pair);
        bx.bxListDelete(pair);
        int na = net.states[0], nb = net.states[1];
        double[] before = Nets.data(joint);
        double[] prior = Nets.data(bx.bxNodeGetTable(a));
        Check.equal(0, bx.bxTableMultiply(joint, bx.bxNodeGetTable(a)), "multiply");
        double[] product = Nets.data(joint);
        for (int i = 0; i < na; ++i)
            for (int j = 0; j < nb; ++j)
                Check.near(before[i * nb + j] * prior[i], product[i * nb + j], 1e-15, "product");
        Check.equal(0, bx.bxTableDivide(joint, bx.bxNodeGetTable(a)), "divide");
        Nets.near(before, Nets.data(joint), 1e-15, "quotient");
        Check.equal(Api.USAGE, bx.bxTableMultiply(bx.bxNodeGetTable(a), joint), "a table over more nodes");
        Check.code(Api.USAGE, "a table over more nodes");
        Check.equal(Api.USAGE, bx.bxTableDivide(joint, 0), "table 0");

        double[] ones = new double[na * nb];
        java.util.Arrays.fill(ones, 1);
        Check.equal(0, bx.bxTableSetData(second, ones, 0, ones.length), "ones");
        Check.equal(0, bx.bxTableUpdate(second, joint), "update");
        Nets.near(before, Nets.data(second), 0, "updated");
        Check.equal(Api.USAGE, bx.bxTableUpdate(second, bx.bxNodeGetTable(a)), "another size");
        Check.code(Api.USAGE, "another size");
        Check.equal(0, bx.bxTableDelete(joint), "delete");
        Check.equal(0, bx.bxTableDelete(second), "delete");
        // A result table outlives its nodes and its domain: the natives that
        // would read them refuse it, and deleting it leaves the domain alone.
        int orphan = bx.bxDomainGetMarginal(net.domain, bx.bxTableGetNodes(bx.bxNodeGetTable(b)));
        int cut = bx.bxDomainGetMarginal(net.domain, bx.bxTableGetNodes(bx.bxNodeGetTable(b)));
        Check.isTrue(orphan != 0 && cut != 0, "marginals");
        Check.equal(0, bx.bxNodeDelete(a), "delete A");
        int[] states = new int[2];
        Row[] refused = {
            new Row("configuration", () -> bx.bxTableGetConfigurationFromIndex(cut, states, 0)),
            new Row("multiply", () -> bx.bxTableMultiply(cut, cut)),
            new Row("reorder", () -> bx.bxTableReorderNodes(cut, 0)),
        };
        Row.expectUsage(refused, Api.USAGE);
        Check.equal(-1, bx.bxTableGetIndexFromConfiguration(cut, states), "index");
        Check.code(Api.USAGE, "index of a table whose node is gone");
        Check.equal(0, bx.bxTableDelete(cut), "delete after its node");
        net.delete();
        Check.equal(Api.USAGE, bx.bxTableMultiply(orphan, orphan), "a table of a deleted domain");
        Check.equal(0, bx.bxTableGetMarginal(orphan, 0, Api.SUM), "marginal of a table of a deleted domain");
        Check.code(Api.USAGE, "marginal of a table of a deleted domain");
        Check.equal(0, bx.bxTableDelete(orphan), "delete after the domain");
    }

    // Setting data marks the node's table as changed; updating does not.
    static void changedTables() {
        Nets.RandomNet net = new Nets.RandomNet(71, 3, 1);
        Check.equal(0, bx.bxDomainCompile(net.domain), "compile");
        int table = bx.bxNodeGetTable(net.nodes[1]);
        Check.isTrue(!bx.bxDomainTablesToPropagate(net.domain), "fresh");
        Check.equal(0, bx.bxTableUpdate(table, table), "update with itself");
        Check.isTrue(!bx.bxDomainTablesToPropagate(net.domain), "after an update");
        Check.equal(0, bx.bxTableSetDataItem(table, 0, bx.bxTableGetDataItem(table, 0)), "set an item");
        Check.isTrue(bx.bxDomainTablesToPropagate(net.domain), "after setting an item");
        net.delete();
    }
}
