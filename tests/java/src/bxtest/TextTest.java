package bxtest;

import static bxtest.Api.bx;

import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;

// Texts both ways, the constants, the log-file native, and the natives that
// check more than the Part asks: bxDomainNewNode, bxNodeGetOutputs, the
// table data natives.
public final class TextTest {
    private TextTest() {
    }

    public static void run() {
        constants();
        escapes();
        texts();
        logFiles();
        newNodeChecks();
        outputs();
        tableData();
    }

    static void constants() {
        Check.equal("BEXIL 7.3", bx.bxGetAPIID(), "interface identifier");
        Check.code(0, "bxGetAPIID");
        Check.isTrue(bx.bxINFINITY() == Double.MAX_VALUE, "infinity is the largest double");
        Check.isTrue(bx.bxGetClock() >= 0, "clock");
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int node = bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.INTERVAL);
        Check.equal(Api.INTERVAL, bx.bxNodeGetSubtype(node), "interval subtype");
        Check.equal(0, bx.bxNodeSetNumberOfStates(node, 2), "states");
        Check.isTrue(bx.bxNodeGetStateValue(node, 2) == bx.bxINFINITY(), "last bound of a new interval node");
        bx.bxDomainDelete(domain);
        Check.isTrue(bx.bxErrorDescription(Api.JNI).length() > 0, "description of jni");
    }

    static void escapes() {
        String plain = "no escapes here";
        Check.isTrue(bx.bxRemoveEscapeSequences(plain) == plain, "the same string without a backslash");
        Check.equal("a\nb", bx.bxRemoveEscapeSequences("a\\nb"), "backslash n");
        Check.code(0, "escape");
        Check.isTrue(bx.bxRemoveEscapeSequences("a\\n\"b") == null, "an unescaped quote");
        Check.code(Api.SYNTAX, "an unescaped quote");
        Check.isTrue(bx.bxRemoveEscapeSequences(null) == null, "null");
        Check.code(Api.USAGE, "null");
        // Non-ASCII text takes more bytes than characters.
        String wide = "\u00e9\u4e2d\ud83d\ude00".repeat(750);   // 3,000 characters
        Check.equal(wide + "\n" + wide, bx.bxRemoveEscapeSequences(wide + "\\n" + wide), "3,000 non-ASCII characters");
    }

    static void texts() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int node = bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        String label = "Gr\u00fc\u00dfe \u4e2d \ud83d\ude00";
        Check.equal(0, bx.bxNodeSetLabel(node, label), "label");
        Check.equal(label, bx.bxNodeGetLabel(node), "label read back");
        Check.equal(0, bx.bxNodeSetStateLabel(node, 0, label), "state label");
        Check.equal(label, bx.bxNodeGetStateLabel(node, 0), "state label read back");
        Check.equal(0, bx.bxNodeGetStateIndexFromLabel(node, label), "state by label");
        // Null texts where they are required: usage, engine not called.
        Check.equal(Api.USAGE, bx.bxNodeSetName(node, null), "null name");
        Check.equal(-1, bx.bxNodeGetStateIndexFromLabel(node, null), "null label");
        Check.code(Api.USAGE, "null label");
        Check.equal(Api.USAGE, bx.bxDomainSetAttribute(domain, null, "v"), "null key");
        Check.isTrue(bx.bxDomainGetAttribute(domain, null) == null, "null key read");
        Check.code(Api.USAGE, "null key read");
        // Attributes; a null value deletes the key.
        Check.equal(0, bx.bxDomainSetAttribute(domain, "k", label), "attribute");
        Check.equal(0, bx.bxDomainSetAttribute(domain, "m", "v"), "attribute");
        int first = bx.bxDomainGetFirstAttribute(domain);
        Check.equal("m", bx.bxAttributeGetKey(first), "newest first");
        int second = bx.bxAttributeGetNext(first);
        Check.equal(label, bx.bxAttributeGetValue(second), "value");
        Check.equal(0, bx.bxDomainSetAttribute(domain, "m", null), "delete attribute");
        Check.isTrue(bx.bxDomainGetAttribute(domain, "m") == null, "deleted");
        Check.isTrue(bx.bxAttributeGetKey(first) == null, "a deleted cell's handle is refused");
        Check.code(Api.USAGE, "a deleted cell's handle is refused");
        Check.equal(second, bx.bxDomainGetFirstAttribute(domain), "the remaining cell keeps its handle");
        Check.equal(0, bx.bxNodeSetAttribute(node, "n", "1"), "node attribute");
        Check.equal("1", bx.bxNodeGetAttribute(node, "n"), "node attribute read");
        Check.equal(0, bx.bxNodeSetName(node, "N"), "name");
        Check.equal("N", bx.bxNodeGetName(node), "name read");
        Check.equal(0, bx.bxNodeSetPosition(node, 2, -4), "position");
        Check.equal(2, bx.bxNodeGetXCoordinate(node), "x");
        Check.equal(-4, bx.bxNodeGetYCoordinate(node), "y");
        bx.bxDomainDelete(domain);
    }

    static String read(String path) {
        try {
            return new String(Files.readAllBytes(new File(path).toPath()), StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static void logFiles() {
        int domain = bx.bxNetParseDomainFromString(new Peers.DomainPeer(), "node A { states = (\"a\" \"b\"); }", null);
        Check.equal(0, bx.bxDomainSetLogFile(domain, null, false), "no log file to close");
        String first = ListenerTest.write("first.log", "old contents\n");
        Check.equal(0, bx.bxDomainSetLogFile(domain, first, false), "log file");
        Check.equal("", read(first), "truncated");
        Check.equal(0, bx.bxDomainCompile(domain), "compile logs");
        String second = ListenerTest.write("second.log", "kept\n");
        Check.equal(0, bx.bxDomainSetLogFile(domain, second, true), "second log file");
        String logged = read(first);
        Check.isTrue(logged.length() > 0, "the first file got the log and is closed");
        Check.equal(0, bx.bxDomainUncompile(domain), "uncompile");
        Check.equal(0, bx.bxDomainCompile(domain), "compile again");
        Check.equal(0, bx.bxDomainSetLogFile(domain, null, false), "close");
        Check.isTrue(read(second).startsWith("kept\n") && read(second).length() > 5, "appended");
        Check.equal(Api.IO, bx.bxDomainSetLogFile(domain, Support.workFile("no/such/dir.log"), false), "cannot open");
        Check.code(Api.IO, "cannot open");
        bx.bxDomainDelete(domain);
    }

    static void newNodeChecks() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        // The internal constructor trusts its arguments: what does not
        // describe a node is refused first, with no reference made.
        int[][] refused = {{Api.INSTANCE, Api.NO_KIND, Api.LABEL}, {4, Api.DISCRETE, Api.LABEL},
            {Api.CHANCE, Api.NO_KIND, Api.LABEL}, {Api.CHANCE, 2, Api.LABEL}, {Api.DECISION, Api.CONTINUOUS, Api.LABEL},
            {Api.UTILITY, Api.DISCRETE, Api.LABEL}, {Api.FUNCTION, Api.CONTINUOUS, Api.LABEL},
            {Api.CHANCE, Api.DISCRETE, 29}, {Api.CHANCE, Api.DISCRETE, 34}};
        for (int[] c : refused) {
            String what = "category " + c[0] + " kind " + c[1] + " subtype " + c[2];
            Check.equal(0, bx.bxDomainNewNode(new Peers.NodePeer(), domain, c[0], c[1], c[2]), what);
            Check.code(Api.USAGE, what);
        }
        Check.equal(0, bx.bxDomainNewNode(new Peers.NodePeer(), 0, Api.CHANCE, Api.DISCRETE, Api.LABEL), "domain 0");
        Check.code(Api.USAGE, "domain 0");
        Check.equal(0, bx.bxDomainGetFirstNode(domain), "no node made");
        int[][] accepted = {{Api.CHANCE, Api.DISCRETE, Api.BOOLEAN}, {Api.CHANCE, Api.CONTINUOUS, Api.LABEL},
            {Api.FUNCTION, Api.NO_KIND, Api.LABEL}};
        for (int[] c : accepted)
            Check.isTrue(bx.bxDomainNewNode(new Peers.NodePeer(), domain, c[0], c[1], c[2]) != 0, "accepted " + c[0]);
        Check.equal(2, bx.bxDomainGetNumberOfChanceNodes(domain), "two chance nodes");
        Check.equal(2, bx.bxNodeGetNumberOfStates(lastBoolean(domain)), "a Boolean node has two states");
        bx.bxDomainDelete(domain);

        // A continuous node beside a decision: the engine's own refusal.
        domain = bx.bxNewDomain(new Peers.DomainPeer());
        Check.isTrue(bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.DECISION, Api.DISCRETE, Api.LABEL) != 0, "decision");
        Check.equal(0, bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.CONTINUOUS, Api.LABEL), "CG LIMID");
        Check.code(4, "CG LIMID refused by the engine");
        bx.bxDomainDelete(domain);
    }

    static int lastBoolean(int domain) {
        for (int node = bx.bxDomainGetFirstNode(domain); node != 0; node = bx.bxNodeGetNext(node))
            if (bx.bxNodeGetSubtype(node) == Api.BOOLEAN) return node;
        return 0;
    }

    static void outputs() {
        PeerTest.Classes c = PeerTest.classes(null);
        int outputs = bx.bxNodeGetOutputs(c.instance);
        Check.equal(1, Lists.read(outputs).size(), "one output clone");
        Check.equal(bx.bxNodeGetOutput(c.instance, c.o), (int) Lists.read(outputs).get(0), "the clone");
        Check.equal(outputs, bx.bxNodeGetOutputs(c.instance), "same list again");
        // Not an instance node: the array's fields belong to other parts.
        Check.equal(0, bx.bxNodeGetOutputs(c.x), "outputs of a chance node");
        Check.code(Api.USAGE, "outputs of a chance node");
        // An instance of a class without outputs gets an empty list.
        int empty = bx.bxCCNewClass(c.collection);
        int instance = bx.bxClassNewInstance(new Peers.NodePeer(), c.top, empty);
        int list = bx.bxNodeGetOutputs(instance);
        Check.isTrue(list != 0, "a list");
        Check.equal(0, Lists.read(list).size(), "empty");
        Check.equal(list, bx.bxNodeGetOutputs(instance), "the same list");
        Check.equal(0, bx.bxCCDelete(c.collection), "collection delete");
    }

    static void tableData() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int node = bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        Check.equal(0, bx.bxNodeSetNumberOfStates(node, 3), "states");
        int table = bx.bxNodeGetTable(node);
        double[] array = new double[3];
        Check.equal(0, bx.bxTableGetData(table, array, 0, 0), "count 0");
        Check.equal(0, bx.bxTableSetData(table, new double[] {0.2, 0.3, 0.5}, 0, 3), "set");
        Check.equal(0, bx.bxTableGetData(table, array, 1, 2), "part");
        Check.near(0.3, array[0], 0, "entry 1 at element 0");
        Check.near(0.5, array[1], 0, "entry 2 at element 1");
        int[][] refused = {{3, 0}, {0, 4}, {2, 2}, {-1, 1}, {0, -1}, {Integer.MIN_VALUE, 0}};
        for (int[] c : refused) {
            Check.equal(Api.USAGE, bx.bxTableGetData(table, array, c[0], c[1]), "get " + c[0] + "," + c[1]);
            Check.equal(Api.USAGE, bx.bxTableSetData(table, array, c[0], c[1]), "set " + c[0] + "," + c[1]);
        }
        Check.equal(Api.USAGE, bx.bxTableGetData(table, new double[1], 0, 2), "array shorter than count");
        Check.equal(Api.USAGE, bx.bxTableGetData(table, null, 0, 1), "null array");
        Check.equal(Api.USAGE, bx.bxTableSetData(table, null, 0, 1), "null array");
        Check.equal(0, bx.bxDomainCompile(domain), "compile");
        Check.near(0.5, bx.bxNodeGetBelief(node, 2), 1e-12, "belief from the data");
        // Setting data marks the table: the next propagation uses it.
        Check.equal(0, bx.bxTableSetData(table, new double[] {0.6}, 2, 1), "set one entry");
        Check.equal(0, bx.bxDomainPropagate(domain, Api.SUM, Api.NORMAL), "propagate");
        Check.near(0.6 / 1.1, bx.bxNodeGetBelief(node, 2), 1e-12, "the new data propagated");
        Check.equal(-1, bx.bxTableGetSize(0), "size of 0");
        bx.bxDomainDelete(domain);
    }
}
