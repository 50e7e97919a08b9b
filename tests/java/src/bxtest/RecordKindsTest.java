package bxtest;

import static bxtest.Api.CHANCE;
import static bxtest.Api.DISCRETE;
import static bxtest.Api.LABEL;
import static bxtest.Api.USAGE;
import static bxtest.Api.bx;

import bxtest.Peers.NodePeer;
import java.io.IOException;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.function.BooleanSupplier;

// Which records each family of natives takes, as docs/java.md says it.
// Domains and classes are one kind of record: the bxDomain natives make,
// find and count the nodes of a class and do for a class what the C
// functions of classes without natives of their own do, and the class
// natives take a plain domain as their C functions do. A handle of another
// kind is refused with usage before the engine is called. The classes
// Sensor and Plant are built by the code that the guide shows (the test
// java_doc_fragments checks that it is this code), read back through both
// families, and unfolded into domains whose belief is worked out by hand.
public final class RecordKindsTest {
    private RecordKindsTest() {
    }

    public static void run() throws IOException {
        classesThroughTheDomainNatives();
        plainDomainsThroughTheClassNatives();
        otherKindsRefused();
    }

    // The guide's helpers: a status other than 0, or a handle of 0, fails.
    static void check(int status, String what) {
        Check.equal(0, status, what);
    }

    static int checkHandle(int handle, String what) {
        Check.isTrue(handle != 0, what + " (error code " + bx.bxErrorCode() + ")");
        return handle;
    }

    // A discrete chance node with labelled states, in a domain or a class.
    static int labelNode(int home, String name, String... labels) {
        NodePeer peer = new NodePeer();
        int node = checkHandle(bx.bxDomainNewNode(peer, home, CHANCE, DISCRETE, LABEL), "bxDomainNewNode");
        peer.nodePeer = node;
        check(bx.bxNodeSetName(node, name), "bxNodeSetName");
        check(bx.bxNodeSetNumberOfStates(node, labels.length), "bxNodeSetNumberOfStates");
        for (int i = 0; i < labels.length; ++i)
            check(bx.bxNodeSetStateLabel(node, i, labels[i]), "bxNodeSetStateLabel");
        return node;
    }

    // The handles of a domain's or class's nodes, newest first.
    static List<Integer> nodesOf(int home) {
        List<Integer> nodes = new ArrayList<>();
        for (int node = bx.bxDomainGetFirstNode(home); node != 0; node = bx.bxNodeGetNext(node)) nodes.add(node);
        return nodes;
    }

    static void setData(int node, double... data) {
        check(bx.bxTableSetData(bx.bxNodeGetTable(node), data, 0, data.length), "table of " + bx.bxNodeGetName(node));
    }

    static void classesThroughTheDomainNatives() throws IOException {
        int collection = checkHandle(bx.bxNewClassCollection(), "bxNewClassCollection");

        // The class Sensor: its nodes are made with bxDomainNewNode on its handle.
        int sensor = checkHandle(bx.bxCCNewClass(collection), "bxCCNewClass");
        check(bx.bxClassSetName(sensor, "Sensor"), "bxClassSetName");
        int level = labelNode(sensor, "Level", "low", "high");
        int signal = labelNode(sensor, "Signal", "on", "off");
        check(bx.bxNodeAddParent(signal, level), "bxNodeAddParent");
        check(bx.bxNodeAddToInputs(level), "bxNodeAddToInputs");
        check(bx.bxNodeAddToOutputs(signal), "bxNodeAddToOutputs");

        // The class Plant: a node Level, and an instance of Sensor whose input
        // is bound to it and whose output clone is named Alarm1.
        int plant = checkHandle(bx.bxCCNewClass(collection), "bxCCNewClass");
        check(bx.bxClassSetName(plant, "Plant"), "bxClassSetName");
        int plantLevel = labelNode(plant, "Level", "low", "high");
        NodePeer firstPeer = new NodePeer();
        int first = checkHandle(bx.bxClassNewInstance(firstPeer, plant, sensor), "bxClassNewInstance");
        firstPeer.nodePeer = first;
        check(bx.bxNodeSetName(first, "First"), "bxNodeSetName");
        check(bx.bxNodeSetInput(first, level, plantLevel), "bxNodeSetInput");
        int alarm = checkHandle(bx.bxNodeGetOutput(first, signal), "bxNodeGetOutput");
        check(bx.bxNodeSetName(alarm, "Alarm1"), "bxNodeSetName");

        // Found again by the domain natives with a class's handle, and by the
        // class natives: the same handles everywhere.
        Check.equal(signal, bx.bxDomainGetNodeByName(sensor, "Signal"), "Signal by name in Sensor");
        Check.equal(alarm, bx.bxDomainGetNodeByName(plant, "Alarm1"), "the output clone by name in Plant");
        Check.equal(List.of(signal, level), nodesOf(sensor), "Sensor's nodes from bxDomainGetFirstNode");
        Check.equal(List.of(alarm, first, plantLevel), nodesOf(plant), "Plant's nodes");
        Check.equal(2, bx.bxDomainGetNumberOfChanceNodes(sensor), "Sensor's chance nodes");
        Check.equal(1, bx.bxDomainGetNumberOfInstanceNodes(plant), "Plant's instance nodes");
        Check.equal(List.of(sensor, plant), Lists.read(bx.bxCCGetMembers(collection)), "the collection's classes");
        Check.equal(plant, bx.bxCCGetClassByName(collection, "Plant"), "Plant by name");
        Check.equal(List.of(level), Lists.read(bx.bxClassGetInputs(sensor)), "Sensor's inputs");
        Check.equal(List.of(signal), Lists.read(bx.bxClassGetOutputs(sensor)), "Sensor's outputs");
        Check.equal(List.of(first), Lists.read(bx.bxClassGetInstances(sensor)), "Sensor's instances");
        Check.equal(sensor, bx.bxNodeGetHomeClass(signal), "Signal's home class");
        Check.equal(plant, bx.bxNodeGetHomeClass(alarm), "the output clone's home class");
        Check.equal(sensor, bx.bxNodeGetInstanceClass(first), "the instance's class");
        Check.equal(signal, bx.bxNodeGetMaster(alarm), "the output clone's master");
        Check.equal(plantLevel, bx.bxNodeGetInput(first, level), "the input's binding");

        // The C functions of classes that have no natives of their own, as
        // the domain natives with the class's handle.
        check(bx.bxDomainSetAttribute(sensor, "unit", "volt"), "a class's attribute");
        Check.equal("volt", bx.bxDomainGetAttribute(sensor, "unit"), "read back");
        Check.equal("unit", bx.bxAttributeGetKey(bx.bxDomainGetFirstAttribute(sensor)), "the first attribute");
        check(bx.bxDomainSetNodeSize(sensor, 80, 40), "a class's node size");
        Check.equal(80, bx.bxDomainGetNodeWidth(sensor), "width");
        String net = Support.workFile("sensor.net");
        check(bx.bxDomainSaveAsNet(sensor, net), "a class saved");
        Check.isTrue(Files.readAllLines(Paths.get(net)).get(0).equals("class Sensor"), "written as a class");
        Check.equal(net, bx.bxDomainGetFileName(sensor), "the class's file name");
        String names = Support.workFile("names.txt");
        Files.write(Paths.get(names), List.of("Signal Level"));
        int parsed = checkHandle(bx.bxDomainParseNodes(sensor, names, new Listener()), "names read in a class");
        Check.equal(List.of(signal, level), Lists.read(parsed), "the class's nodes");
        bx.bxListDelete(parsed);
        int expression = checkHandle(bx.bxDomainStringToExpression(sensor, "Level", new Listener()), "an expression");
        Check.equal(level, bx.bxExpressionGetNode(expression), "its name resolved in the class");
        check(bx.bxExpressionDelete(expression), "bxExpressionDelete");
        check(bx.bxDomainGenerateTables(sensor), "a class's tables generated");
        check(bx.bxDomainSetLogFile(sensor, Support.workFile("sensor.log"), false), "a class's log file");
        check(bx.bxDomainSetLogFile(sensor, null, false), "log file closed");

        // What the engine refuses a class and its nodes.
        Check.equal(USAGE, bx.bxDomainDelete(sensor), "a class is not deleted as a domain");
        Check.equal(List.of(sensor, plant), Lists.read(bx.bxCCGetMembers(collection)), "and stays");
        Check.equal(USAGE, bx.bxDomainCompile(plant), "a class with an instance node does not compile");
        Check.equal(USAGE, bx.bxNodeSelectState(signal, 0), "a class's node takes no evidence");
        Check.equal(USAGE, bx.bxNodeEnterFinding(signal, 0, 0.5), "nor a finding");
        Check.equal(0, bx.bxNodeGetHomeDomain(signal), "a class's node has no home domain");
        Check.code(USAGE, "a class's node has no home domain");

        // Plant unfolded, by bxClassCreateDomain and by bxDomainClone: with
        // the sensor on, P(Level = high) = 0.1 × 0.9 / (0.1 × 0.9 + 0.9 × 0.05)
        // = 0.09 / 0.135 = 2/3.
        setData(level, 0.5, 0.5);
        setData(signal, 0.05, 0.95, 0.9, 0.1);  // (on, off) for a low level, then a high one
        setData(plantLevel, 0.9, 0.1);
        int[] domains = {checkHandle(bx.bxClassCreateDomain(new Peers.DomainPeer(), plant), "bxClassCreateDomain"),
                         checkHandle(bx.bxDomainClone(new Peers.DomainPeer(), plant), "bxDomainClone of a class")};
        for (int domain : domains) {
            Check.equal(0, bx.bxClassGetClassCollection(domain), "a plain domain");
            Check.code(0, "a plain domain");
            List<String> unfoldedNames = new ArrayList<>();
            for (int node : nodesOf(domain)) unfoldedNames.add(bx.bxNodeGetName(node));
            Check.equal(new HashSet<>(List.of("Level", "First.Signal")), new HashSet<>(unfoldedNames),
                        "the unfolded nodes, named along their source");
            check(bx.bxDomainCompile(domain), "compile the unfolded Plant");
            int on = checkHandle(bx.bxDomainGetNodeByName(domain, "First.Signal"), "First.Signal");
            check(bx.bxNodeSelectState(on, 0), "the sensor on");
            check(bx.bxDomainPropagate(domain, Api.SUM, Api.NORMAL), "propagate");
            int unfolded = checkHandle(bx.bxDomainGetNodeByName(domain, "Level"), "Level");
            Check.near(2.0 / 3.0, bx.bxNodeGetBelief(unfolded, 1), 1e-12, "P(Level = high | sensor on)");
            check(bx.bxDomainDelete(domain), "bxDomainDelete");
        }
        check(bx.bxCCDelete(collection), "bxCCDelete");
    }

    static void plainDomainsThroughTheClassNatives() {
        int collection = checkHandle(bx.bxNewClassCollection(), "bxNewClassCollection");
        int box = checkHandle(bx.bxCCNewClass(collection), "bxCCNewClass");
        int domain = checkHandle(bx.bxNewDomain(new Peers.DomainPeer()), "bxNewDomain");
        int node = labelNode(domain, "A", "yes", "no");

        Check.equal(0, bx.bxClassGetClassCollection(domain), "a plain domain is in no collection");
        Check.code(0, "a plain domain is in no collection");
        Check.equal(USAGE, bx.bxClassDelete(domain), "bxClassDelete refuses a plain domain");
        Check.equal(0, bx.bxClassNewInstance(new NodePeer(), domain, box), "no instance in a plain domain");
        Check.code(USAGE, "no instance in a plain domain");
        Check.equal(0, bx.bxClassNewInstance(new NodePeer(), box, domain), "no instance of a plain domain");
        Check.code(USAGE, "no instance of a plain domain");
        Check.equal(USAGE, bx.bxNodeAddToInputs(node), "a domain's node is no input");
        Check.equal(USAGE, bx.bxNodeAddToOutputs(node), "a domain's node is no output");
        Check.equal(0, bx.bxNodeGetHomeClass(node), "a domain's node has no home class");
        Check.code(USAGE, "a domain's node has no home class");

        // Named as a class before it joins a collection, and the same handle after.
        check(bx.bxClassSetName(domain, "Named"), "a plain domain named");
        check(bx.bxCCAddDomain(collection, domain), "bxCCAddDomain");
        Check.equal(domain, bx.bxCCGetClassByName(collection, "Named"), "the domain's handle, now a class");
        Check.equal(domain, bx.bxNodeGetHomeClass(node), "its node's home class");
        check(bx.bxCCDelete(collection), "bxCCDelete");
    }

    static final class Case {
        final String what;
        final BooleanSupplier refused;  // the native's mark came back

        Case(String what, BooleanSupplier refused) {
            this.what = what;
            this.refused = refused;
        }
    }

    static void otherKindsRefused() {
        int collection = checkHandle(bx.bxNewClassCollection(), "bxNewClassCollection");
        int box = checkHandle(bx.bxCCNewClass(collection), "bxCCNewClass");
        int domain = checkHandle(bx.bxNewDomain(new Peers.DomainPeer()), "bxNewDomain");
        int node = labelNode(domain, "A", "yes", "no");
        int table = checkHandle(bx.bxNodeGetTable(node), "bxNodeGetTable");
        int list = Lists.make(node);
        int listWithAClass = Lists.make(node, box);
        Case[] cases = {
            new Case("a node as a domain", () -> bx.bxDomainGetNodeByName(node, "A") == 0),
            new Case("a node as a class", () -> bx.bxClassGetName(node) == null),
            new Case("a class as a collection", () -> bx.bxCCNewClass(box) == 0),
            new Case("a collection as a domain", () -> bx.bxDomainGetFirstNode(collection) == 0),
            new Case("a domain as a node", () -> bx.bxNodeAddParent(node, domain) == USAGE),
            new Case("a table as a node", () -> bx.bxNodeGetNumberOfStates(table) == -1),
            new Case("a list as a domain", () -> bx.bxDomainCompile(list) == USAGE),
            new Case("a node as a list", () -> bx.bxListGetItem(node, 0) == 0),
            new Case("a class in a list of nodes", () -> bx.bxDomainGetMarginal(domain, listWithAClass) == 0),
        };
        for (Case c : cases) {
            Check.isTrue(c.refused.getAsBoolean(), c.what + ": the native's mark");
            Check.code(USAGE, c.what);
        }
        Check.equal(List.of(box), Lists.read(bx.bxCCGetMembers(collection)), "no class made");

        // A node's handle as the domain of a new node: no node, and no
        // reference to the peer.
        NodePeer peer = new NodePeer();
        WeakReference<NodePeer> weak = new WeakReference<>(peer);
        Check.equal(0, bx.bxDomainNewNode(peer, node, CHANCE, DISCRETE, LABEL), "a node's handle as the domain");
        Check.code(USAGE, "a node's handle as the domain");
        peer = null;
        Check.isTrue(Support.collected(weak), "no reference to the peer");
        Check.equal(List.of(node), nodesOf(domain), "no node made");

        bx.bxListDelete(list);
        bx.bxListDelete(listWithAClass);
        check(bx.bxDomainDelete(domain), "bxDomainDelete");
        check(bx.bxCCDelete(collection), "bxCCDelete");
    }
}
