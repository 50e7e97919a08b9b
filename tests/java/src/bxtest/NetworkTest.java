package bxtest;

import static bxtest.Api.bx;

import java.util.HashSet;
import java.util.List;

// The network natives end to end: building, editing, copying, saving and
// loading domains and classes, with the peers of the new records.
public final class NetworkTest {
    private NetworkTest() {
    }

    public static void run() {
        nodesAndLinks();
        filesAndCopies();
        classesAndInstances();
    }

    static int newNode(int home, int category, int kind, int subtype, String name) {
        int node = bx.bxDomainNewNode(new Peers.NodePeer(), home, category, kind, subtype);
        Check.isTrue(node != 0, "node " + name);
        Check.equal(0, bx.bxNodeSetName(node, name), "name " + name);
        return node;
    }

    static void nodesAndLinks() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int a = newNode(domain, Api.CHANCE, Api.DISCRETE, Api.LABEL, "A");
        int b = newNode(domain, Api.CHANCE, Api.DISCRETE, Api.NUMBER, "B");
        int c = newNode(domain, Api.CHANCE, Api.DISCRETE, Api.LABEL, "C");
        int d = newNode(domain, Api.DECISION, Api.DISCRETE, Api.LABEL, "D");
        int u = newNode(domain, Api.UTILITY, Api.NO_KIND, Api.LABEL, "U");
        Check.equal(Api.DECISION, bx.bxNodeGetCategory(d), "category");
        Check.equal(Api.NO_KIND, bx.bxNodeGetKind(u), "kind");
        Check.equal(Api.NUMBER, bx.bxNodeGetSubtype(b), "subtype");
        Check.equal(3, bx.bxDomainGetNumberOfChanceNodes(domain), "chance nodes");
        Check.equal(1, bx.bxDomainGetNumberOfDecisionNodes(domain), "decision nodes");
        Check.equal(1, bx.bxDomainGetNumberOfUtilityNodes(domain), "utility nodes");
        Check.equal(0, bx.bxDomainGetNumberOfInstanceNodes(domain), "instance nodes");
        Check.equal(domain, bx.bxNodeGetHomeDomain(a), "home domain");
        Check.equal(0, bx.bxNodeGetHomeClass(a), "no home class");

        // States and values.
        Check.equal(0, bx.bxNodeSetNumberOfStates(b, 3), "states");
        Check.equal(0, bx.bxNodeSetNumberOfStates(a, 3), "states (A can stand in for B)");
        for (int s = 0; s < 3; ++s) Check.equal(0, bx.bxNodeSetStateValue(b, s, 10.0 * s), "value");
        Check.near(20.0, bx.bxNodeGetStateValue(b, 2), 0, "value read");
        Check.equal(1, bx.bxNodeGetStateIndexFromValue(b, 10.0), "state by value");
        Check.equal(Api.USAGE, bx.bxNodeSetNumberOfStates(b, -1), "negative count");
        Check.equal(-1, bx.bxNodeGetNumberOfStates(u), "a utility node has no states");
        Check.isTrue(bx.bxErrorCode() != 0, "with an error code");

        // Links: add, switch, reverse, remove; ancestors and descendants.
        Check.equal(0, bx.bxNodeAddParent(c, a), "A -> C");
        Check.equal(0, bx.bxNodeAddParent(a, b), "B -> A");
        Check.equal(7, bx.bxNodeAddParent(b, c), "a cycle is refused");
        Check.equal(new HashSet<>(List.of(c, a, b)), new HashSet<>(Lists.read(bx.bxNodeGetAncestors(c))), "ancestors");
        Check.equal(new HashSet<>(List.of(b, a, c)), new HashSet<>(Lists.read(bx.bxNodeGetDescendants(b))), "descendants");
        int e = newNode(domain, Api.CHANCE, Api.DISCRETE, Api.LABEL, "E");
        Check.equal(0, bx.bxNodeSetNumberOfStates(e, 3), "states");
        Check.equal(Api.USAGE, bx.bxNodeSwitchParent(c, a, b), "B differs from A (subtype)");
        Check.equal(0, bx.bxNodeSwitchParent(c, a, e), "switch C's parent A to E");
        Check.equal(List.of(e), Lists.read(bx.bxNodeGetParents(c)), "switched");
        Check.equal(0, bx.bxNodeReverseEdge(b, a), "reverse B -> A");
        Check.equal(List.of(a), Lists.read(bx.bxNodeGetParents(b)), "reversed");
        Check.equal(List.of(b), Lists.read(bx.bxNodeGetChildren(a)), "children");
        Check.equal(0, bx.bxNodeRemoveParent(c, e), "remove E -> C");
        Check.equal(0, Lists.read(bx.bxNodeGetParents(c)).size(), "removed");
        Check.equal(0, bx.bxNodeAddParent(u, d), "D -> U");

        // Layout.
        Check.equal(0, bx.bxDomainSetNodeSize(domain, 80, 40), "node size");
        Check.equal(80, bx.bxDomainGetNodeWidth(domain), "width");
        Check.equal(40, bx.bxDomainGetNodeHeight(domain), "height");
        Check.equal(-1, bx.bxDomainGetNodeWidth(0), "width of 0");

        // A clone gets its own peer.
        Peers.NodePeer clonePeer = new Peers.NodePeer();
        int clone = bx.bxNodeClone(clonePeer, c);
        Check.isTrue(clone != 0 && clone != c, "clone");
        Check.isTrue(bx.bxNodeGetBackpointer(clone) == clonePeer, "the clone's peer");
        Check.equal(5, bx.bxDomainGetNumberOfChanceNodes(domain), "the clone counts");
        Check.equal(domain, bx.bxNodeGetHomeDomain(clone), "the clone's home");
        Check.isTrue(bx.bxNodeGetHomeBackpointer(clone) == bx.bxDomainGetBackpointer(domain), "home's peer");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    static void filesAndCopies() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int a = newNode(domain, Api.CHANCE, Api.DISCRETE, Api.LABEL, "A");
        int b = newNode(domain, Api.CHANCE, Api.DISCRETE, Api.LABEL, "B");
        Check.equal(0, bx.bxNodeSetNumberOfStates(a, 2), "states");
        Check.equal(0, bx.bxNodeSetNumberOfStates(b, 2), "states");
        Check.equal(0, bx.bxNodeAddParent(b, a), "A -> B");
        Check.equal(0, bx.bxTableSetData(bx.bxNodeGetTable(a), new double[] {0.3, 0.7}, 0, 2), "table A");
        Check.equal(0, bx.bxTableSetData(bx.bxNodeGetTable(b), new double[] {0.9, 0.1, 0.2, 0.8}, 0, 4), "table B");
        Check.equal(0, bx.bxDomainSetAttribute(domain, "origin", "java"), "attribute");

        String net = Support.workFile("saved.net");
        Check.equal(0, bx.bxDomainSaveAsNet(domain, net), "save NET");
        Peers.DomainPeer netPeer = new Peers.DomainPeer();
        int fromNet = bx.bxNetParseDomain(netPeer, net, new Listener());
        Check.isTrue(fromNet != 0, "read back");
        Check.equal(net, bx.bxDomainGetFileName(fromNet), "file name recorded");
        Check.equal("java", bx.bxDomainGetAttribute(fromNet, "origin"), "attribute read back");
        expectBeliefs(fromNet, 0.3 * 0.9 + 0.7 * 0.2);

        for (String password : new String[] {null, "secret"}) {
            String kb = Support.workFile("saved.kb");
            Check.equal(0, bx.bxDomainSaveAsKB(domain, kb, password), "save KB");
            Peers.DomainPeer kbPeer = new Peers.DomainPeer();
            int fromKb = bx.bxKBLoadDomain(kbPeer, kb, password);
            Check.isTrue(fromKb != 0, "KB loaded");
            Check.isTrue(bx.bxDomainGetBackpointer(fromKb) == kbPeer, "the loaded domain's peer");
            expectBeliefs(fromKb, 0.3 * 0.9 + 0.7 * 0.2);
            Check.equal(0, bx.bxDomainDelete(fromKb), "delete");
            if (password != null) {
                Check.equal(0, bx.bxKBLoadDomain(new Peers.DomainPeer(), kb, "wrong"), "wrong password");
                Check.code(11, "wrong password");
            }
        }
        Check.equal(0, bx.bxKBLoadDomain(new Peers.DomainPeer(), null, null), "null file name");
        Check.code(Api.USAGE, "null file name");

        Peers.DomainPeer clonePeer = new Peers.DomainPeer();
        int clone = bx.bxDomainClone(clonePeer, domain);
        Check.isTrue(clone != 0 && bx.bxDomainGetBackpointer(clone) == clonePeer, "clone with its peer");
        expectBeliefs(clone, 0.3 * 0.9 + 0.7 * 0.2);
        for (int d : new int[] {domain, fromNet, clone}) Check.equal(0, bx.bxDomainDelete(d), "delete");
    }

    static void expectBeliefs(int domain, double bFirst) {
        Check.equal(0, bx.bxDomainCompile(domain), "compile");
        Check.near(bFirst, bx.bxNodeGetBelief(bx.bxDomainGetNodeByName(domain, "B"), 0), 1e-12, "belief of B");
    }

    static void classesAndInstances() {
        PeerTest.Classes c = PeerTest.classes(null);
        Check.equal(c.collection, bx.bxClassGetClassCollection(c.box), "collection of a class");
        Check.equal("Box", bx.bxClassGetName(c.box), "class name");
        Check.equal(c.box, bx.bxCCGetClassByName(c.collection, "Box"), "class by name");
        Check.equal(List.of(c.x), Lists.read(bx.bxClassGetInputs(c.box)), "inputs");
        Check.equal(List.of(c.o), Lists.read(bx.bxClassGetOutputs(c.box)), "outputs");
        Check.equal(List.of(c.instance), Lists.read(bx.bxClassGetInstances(c.box)), "instances");
        Check.equal(c.box, bx.bxNodeGetInstanceClass(c.instance), "instance class");
        Check.equal(c.box, bx.bxNodeGetHomeClass(c.x), "home class");
        Check.equal(0, bx.bxNodeGetHomeDomain(c.x), "no home domain");
        Check.equal(1, bx.bxDomainGetNumberOfInstanceNodes(c.top), "instance count");

        int a = newNode(c.top, Api.CHANCE, Api.DISCRETE, Api.LABEL, "A");
        Check.equal(0, bx.bxNodeSetInput(c.instance, c.x, a), "bind X");
        Check.equal(a, bx.bxNodeGetInput(c.instance, c.x), "bound");
        int clone = bx.bxNodeGetOutput(c.instance, c.o);
        Check.equal(c.o, bx.bxNodeGetMaster(clone), "master");
        Check.equal(c.instance, bx.bxNodeGetInstance(clone), "instance of the clone");

        // The runtime domain of Top: its nodes know their source.
        Peers.DomainPeer peer = new Peers.DomainPeer();
        int runtime = bx.bxClassCreateDomain(peer, c.top);
        Check.isTrue(runtime != 0 && bx.bxDomainGetBackpointer(runtime) == peer, "runtime domain with its peer");
        int unfolded = bx.bxDomainGetNodeByName(runtime, "A");
        Check.isTrue(unfolded != 0, "A unfolded");
        Check.equal(List.of(a), Lists.read(bx.bxNodeGetSource(unfolded)), "source of A");
        Check.equal(0, bx.bxDomainDelete(runtime), "delete runtime domain");

        Check.equal(0, bx.bxNodeUnsetInput(c.instance, c.x), "unbind X");
        Check.equal(0, bx.bxNodeGetInput(c.instance, c.x), "unbound");
        Check.equal(0, bx.bxNodeRemoveFromInputs(c.x), "X no input");
        Check.equal(0, Lists.read(bx.bxClassGetInputs(c.box)).size(), "no inputs");

        String file = Support.workFile("classes.net");
        Check.equal(0, bx.bxCCSaveAsNet(c.collection, file), "save classes");
        int copy = bx.bxNewClassCollection();
        Check.equal(0, bx.bxNetParseClasses(file, copy, new COM.bexil.BXAPI.ClassCollection(copy), new Listener()),
                "read classes back");
        Check.equal(2, Lists.read(bx.bxCCGetMembers(copy)).size(), "both classes");

        // A plain domain added to a collection becomes a class.
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        Check.equal(0, bx.bxCCAddDomain(copy, domain), "add domain");
        Check.equal(copy, bx.bxClassGetClassCollection(domain), "now a class");
        Check.equal(3, Lists.read(bx.bxCCGetMembers(copy)).size(), "three classes");
        for (int col : new int[] {c.collection, copy}) Check.equal(0, bx.bxCCDelete(col), "collection delete");
        Check.isTrue(PeerTest.DOMAIN_REFUSED.test(domain), "the added domain went with its collection");
    }
}
