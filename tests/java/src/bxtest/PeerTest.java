package bxtest;

import static bxtest.Api.bx;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;
import java.util.function.IntPredicate;

// The free paths: for each way in which the engine frees records that have
// Java peers, every peer's handle field becomes 0, its global reference is
// released (the WeakReference clears after GC), and its old handle is
// refused with usage.
public final class PeerTest {
    private PeerTest() {
    }

    // A peer under watch: the peer itself (dropped before the GC check),
    // how to read its field, and how to try its old handle.
    static final class Watched {
        Object peer;
        final WeakReference<Object> weak;
        final String name;
        final int handle;
        final IntPredicate refused;   // calls a native with the handle; true when refused with usage

        Watched(String name, Object peer, int handle, IntPredicate refused) {
            this.name = name;
            this.peer = peer;
            this.weak = new WeakReference<>(peer);
            this.handle = handle;
            this.refused = refused;
        }
    }

    static int field(Object peer) {
        if (peer instanceof Peers.DomainPeer) return ((Peers.DomainPeer) peer).modelPeer;
        if (peer instanceof Peers.NodePeer) return ((Peers.NodePeer) peer).nodePeer;
        if (peer instanceof Peers.TablePeer) return ((Peers.TablePeer) peer).tablePeer;
        if (peer instanceof Peers.CliquePeer) return ((Peers.CliquePeer) peer).cliquePeer;
        if (peer instanceof Peers.JTPeer) return ((Peers.JTPeer) peer).jtPeer;
        return 0;  // a collection's peer has no field
    }

    static boolean usage() {
        return bx.bxErrorCode() == Api.USAGE;
    }

    static final IntPredicate NODE_REFUSED = h -> bx.bxNodeGetName(h) == null && usage();
    static final IntPredicate TABLE_REFUSED = h -> bx.bxTableGetSize(h) == -1 && usage();
    static final IntPredicate CLIQUE_REFUSED = h -> bx.bxCliqueGetBackpointer(h) == null && usage();
    static final IntPredicate TREE_REFUSED = h -> bx.bxJTGetRoot(h) == 0 && usage();
    static final IntPredicate DOMAIN_REFUSED = h -> bx.bxDomainGetFirstNode(h) == 0 && usage();
    static final IntPredicate COLLECTION_REFUSED = h -> bx.bxCCGetMembers(h) == 0 && usage();

    // A peer whose field Java sets to the handle, as a binding's class does.
    static Watched node(int handle, Peers.NodePeer peer) {
        peer.nodePeer = handle;
        return new Watched("node " + handle, peer, handle, NODE_REFUSED);
    }

    static Watched table(int handle) {
        Peers.TablePeer peer = new Peers.TablePeer();
        Check.equal(0, bx.bxTableSetBackpointer(handle, peer), "table back reference");
        peer.tablePeer = handle;
        return new Watched("table " + handle, peer, handle, TABLE_REFUSED);
    }

    static Watched clique(int handle) {
        Peers.CliquePeer peer = new Peers.CliquePeer();
        Check.equal(0, bx.bxCliqueSetBackpointer(handle, peer), "clique back reference");
        peer.cliquePeer = handle;
        return new Watched("clique " + handle, peer, handle, CLIQUE_REFUSED);
    }

    static Watched tree(int handle) {
        Peers.JTPeer peer = new Peers.JTPeer();
        Check.equal(0, bx.bxJTSetBackpointer(handle, peer), "tree back reference");
        peer.jtPeer = handle;
        return new Watched("tree " + handle, peer, handle, TREE_REFUSED);
    }

    // The compiled forest's first tree and all its cliques, watched.
    static List<Watched> forest(int domain) {
        List<Watched> watched = new ArrayList<>();
        int tree = bx.bxDomainGetFirstJunctionTree(domain);
        Check.isTrue(tree != 0, "a junction tree");
        watched.add(tree(tree));
        for (int clique : Lists.read(bx.bxJTGetCliques(tree))) watched.add(clique(clique));
        Check.isTrue(watched.size() >= 2, "cliques");
        return watched;
    }

    // A watched node of a domain or class, with its peer made by bxDomainNewNode.
    static Watched newNode(int home, List<Watched> watched) {
        Peers.NodePeer peer = new Peers.NodePeer();
        int handle = bx.bxDomainNewNode(peer, home, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        Check.isTrue(handle != 0, "new node");
        Watched node = node(handle, peer);
        watched.add(node);
        return node;
    }

    static void released(String path, List<Watched> watched) {
        for (Watched w : watched) {
            Check.equal(0, field(w.peer), path + ": field of " + w.name);
            w.peer = null;
        }
        for (Watched w : watched) {
            Check.isTrue(Support.collected(w.weak), path + ": reference of " + w.name + " released");
            Check.isTrue(w.refused.test(w.handle), path + ": old handle of " + w.name + " refused");
        }
    }

    static void kept(String path, List<Watched> watched) {
        for (Watched w : watched) {
            Check.equal(w.handle, field(w.peer), path + ": field of " + w.name + " kept");
            Check.isTrue(!w.refused.test(w.handle), path + ": handle of " + w.name + " still valid");
        }
    }

    // A compiled chain A -> B -> C; nodes are watched when asked.
    static int[] chain(int domain, List<Watched> watched) {
        int[] nodes = new int[3];
        for (int i = 0; i < 3; ++i) {
            nodes[i] = watched != null ? newNode(domain, watched).handle
                                       : bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
            Check.equal(0, bx.bxNodeSetNumberOfStates(nodes[i], 2), "states");
        }
        Check.equal(0, bx.bxNodeAddParent(nodes[1], nodes[0]), "A -> B");
        Check.equal(0, bx.bxNodeAddParent(nodes[2], nodes[1]), "B -> C");
        return nodes;
    }

    public static void run() {
        uncompiling();
        editingACompiledDomain();
        deletingANode();
        deletingADomain();
        deletingAClassAndACollection();
        removingAnOutput();
        substitutingAClass();
        failingCompile();
        replacedBackReferences();
        peersOfAnotherClass();
    }

    static void uncompiling() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        chain(domain, null);
        Check.equal(0, bx.bxDomainCompile(domain), "compile");
        List<Watched> watched = forest(domain);
        Check.equal(0, bx.bxDomainUncompile(domain), "uncompile");
        released("uncompile", watched);
        bx.bxDomainDelete(domain);
    }

    static void editingACompiledDomain() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int[] nodes = chain(domain, null);
        Check.equal(0, bx.bxDomainCompile(domain), "compile");
        List<Watched> watched = forest(domain);
        Check.equal(0, bx.bxNodeAddParent(nodes[2], nodes[0]), "new link on a compiled domain");
        released("editing a compiled domain", watched);
        bx.bxDomainDelete(domain);
    }

    static void deletingANode() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        List<Watched> watched = new ArrayList<>();
        Watched node = newNode(domain, watched);
        watched.add(table(bx.bxNodeGetTable(node.handle)));
        List<Watched> others = new ArrayList<>();
        Watched other = newNode(domain, others);
        Check.equal(0, bx.bxNodeDelete(node.handle), "node delete");
        released("node deletion", watched);
        kept("node deletion", others);
        Check.equal(1, bx.bxDomainGetNumberOfChanceNodes(domain), "one chance node left");
        Check.equal(other.handle, bx.bxDomainGetFirstNode(domain), "the other node stays");
        bx.bxDomainDelete(domain);
    }

    static void deletingADomain() {
        Peers.DomainPeer peer = new Peers.DomainPeer();
        int domain = bx.bxNewDomain(peer);
        peer.modelPeer = domain;
        List<Watched> watched = new ArrayList<>();
        watched.add(new Watched("domain", peer, domain, DOMAIN_REFUSED));
        peer = null;
        int[] nodes = chain(domain, watched);
        watched.add(table(bx.bxNodeGetTable(nodes[1])));
        Check.equal(0, bx.bxDomainCompile(domain), "compile");
        watched.addAll(forest(domain));
        Check.equal(0, bx.bxDomainDelete(domain), "domain delete");
        released("domain deletion", watched);
    }

    // A collection with a class Box (input X, output O) and a class Top
    // holding an instance of Box.
    static final class Classes {
        int collection, box, top, x, o, instance;
    }

    static Classes classes(List<Watched> watched) {
        Classes c = new Classes();
        c.collection = bx.bxNewClassCollection();
        c.box = bx.bxCCNewClass(c.collection);
        c.top = bx.bxCCNewClass(c.collection);
        Check.equal(0, bx.bxClassSetName(c.box, "Box"), "name Box");
        Check.equal(0, bx.bxClassSetName(c.top, "Top"), "name Top");
        c.x = watched != null ? newNode(c.box, watched).handle
                              : bx.bxDomainNewNode(new Peers.NodePeer(), c.box, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        c.o = bx.bxDomainNewNode(new Peers.NodePeer(), c.box, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        Check.equal(0, bx.bxNodeSetName(c.x, "X"), "name X");
        Check.equal(0, bx.bxNodeSetName(c.o, "O"), "name O");
        Check.equal(0, bx.bxNodeAddToInputs(c.x), "input");
        Check.equal(0, bx.bxNodeAddToOutputs(c.o), "output");
        c.instance = bx.bxClassNewInstance(new Peers.NodePeer(), c.top, c.box);
        Check.isTrue(c.instance != 0, "instance");
        return c;
    }

    static void deletingAClassAndACollection() {
        List<Watched> watched = new ArrayList<>();
        Classes c = classes(watched);
        Peers.DomainPeer boxPeer = new Peers.DomainPeer();
        Check.equal(0, bx.bxClassSetBackpointer(c.box, boxPeer), "class back reference");
        boxPeer.modelPeer = c.box;
        watched.add(new Watched("class Box", boxPeer, c.box, DOMAIN_REFUSED));
        boxPeer = null;
        // Box is instantiated by Top: it cannot go first.
        Check.isTrue(bx.bxClassDelete(c.box) != 0, "an instantiated class stays");
        kept("refused class deletion", watched);
        int instance = c.instance;
        Check.equal(0, bx.bxClassDelete(c.top), "delete Top");
        Check.isTrue(NODE_REFUSED.test(instance), "Top's instance node is gone");
        Check.equal(0, bx.bxClassDelete(c.box), "delete Box");
        released("class deletion", watched);

        List<Watched> second = new ArrayList<>();
        Classes d = classes(second);
        Peers.CollectionPeer collectionPeer = new Peers.CollectionPeer();
        Check.equal(0, bx.bxCCSetBackpointer(d.collection, collectionPeer), "collection back reference");
        Check.isTrue(bx.bxCCGetBackpointer(d.collection) == collectionPeer, "collection peer");
        second.add(new Watched("collection", collectionPeer, d.collection, COLLECTION_REFUSED));
        collectionPeer = null;
        Peers.DomainPeer topPeer = new Peers.DomainPeer();
        Check.equal(0, bx.bxClassSetBackpointer(d.top, topPeer), "class back reference");
        topPeer.modelPeer = d.top;
        second.add(new Watched("class Top", topPeer, d.top, DOMAIN_REFUSED));
        topPeer = null;
        Check.equal(0, bx.bxCCDelete(d.collection), "collection delete");
        released("collection deletion", second);
    }

    static void removingAnOutput() {
        Classes c = classes(null);
        int clone = bx.bxNodeGetOutput(c.instance, c.o);
        Check.isTrue(clone != 0, "output clone");
        Peers.NodePeer peer = new Peers.NodePeer();
        Check.equal(0, bx.bxNodeSetBackpointer(clone, peer), "clone back reference");
        List<Watched> watched = new ArrayList<>();
        watched.add(node(clone, peer));
        peer = null;
        Check.equal(0, bx.bxNodeRemoveFromOutputs(c.o), "remove output");
        released("output removal", watched);
        Check.equal(0, bx.bxCCDelete(c.collection), "collection delete");
    }

    static void substitutingAClass() {
        // Box2 has Box's input and no outputs: the clone of O goes.
        Classes c = classes(null);
        int box2 = bx.bxCCNewClass(c.collection);
        Check.equal(0, bx.bxClassSetName(box2, "Box2"), "name Box2");
        int x2 = bx.bxDomainNewNode(new Peers.NodePeer(), box2, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        Check.equal(0, bx.bxNodeSetName(x2, "X"), "name X");
        Check.equal(0, bx.bxNodeAddToInputs(x2), "input");
        int o2 = bx.bxDomainNewNode(new Peers.NodePeer(), box2, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        Check.equal(0, bx.bxNodeSetName(o2, "O"), "name O");
        Check.equal(0, bx.bxNodeAddToOutputs(o2), "output");
        int clone = bx.bxNodeGetOutput(c.instance, c.o);
        Peers.NodePeer peer = new Peers.NodePeer();
        Check.equal(0, bx.bxNodeSetBackpointer(clone, peer), "clone back reference");
        List<Watched> watched = new ArrayList<>();
        watched.add(node(clone, peer));
        peer = null;
        int status = bx.bxNodeSubstituteClass(c.instance, box2);
        Check.equal(0, status, "substitute");
        Check.equal(box2, bx.bxNodeGetInstanceClass(c.instance), "new class");
        // The clone of O is kept (Box2 has a compatible O), so its peer stays.
        kept("class substitution", watched);
        // Removing O from Box2's outputs now deletes the clone.
        Check.equal(0, bx.bxNodeRemoveFromOutputs(o2), "remove output");
        released("class substitution then output removal", watched);
        Check.equal(0, bx.bxCCDelete(c.collection), "collection delete");
    }

    static void failingCompile() {
        // A table of zeros: the first propagation fails and compilation is undone.
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        List<Watched> watched = new ArrayList<>();
        int[] nodes = chain(domain, watched);
        int table = bx.bxNodeGetTable(nodes[0]);
        watched.add(table(table));
        Check.equal(0, bx.bxTableSetData(table, new double[] {0, 0}, 0, 2), "zeros");
        Check.isTrue(bx.bxDomainCompile(domain) != 0, "compile fails");
        kept("failing compile", watched);
        Check.equal(0, bx.bxDomainDelete(domain), "domain delete");
        released("domain deletion after a failing compile", watched);
    }

    static void replacedBackReferences() {
        // Setting a second peer releases the first and clears its field.
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        Peers.NodePeer first = new Peers.NodePeer();
        int node = bx.bxDomainNewNode(first, domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        List<Watched> watched = new ArrayList<>();
        watched.add(node(node, first));
        first = null;
        Peers.NodePeer second = new Peers.NodePeer();
        Check.equal(0, bx.bxNodeSetBackpointer(node, second), "second node peer");
        Check.isTrue(bx.bxNodeGetBackpointer(node) == second, "the second peer is held");
        Check.equal(0, field(watched.get(0).peer), "first peer's field cleared");
        watched.get(0).peer = null;
        Check.isTrue(Support.collected(watched.get(0).weak), "first peer released");
        // The same peer again keeps its field.
        second.nodePeer = node;
        Check.equal(0, bx.bxNodeSetBackpointer(node, second), "same peer again");
        Check.equal(node, second.nodePeer, "same peer keeps its field");

        int table = bx.bxNodeGetTable(node);
        Watched t1 = table(table);
        Check.equal(0, bx.bxTableSetBackpointer(table, new Peers.TablePeer()), "second table peer");
        Check.equal(0, field(t1.peer), "first table peer's field cleared");
        t1.peer = null;
        Check.isTrue(Support.collected(t1.weak), "first table peer released");

        Peers.CollectionPeer cp = new Peers.CollectionPeer();
        WeakReference<Object> weakCollection = new WeakReference<>(cp);
        int collection = bx.bxNewClassCollection();
        Check.equal(0, bx.bxCCSetBackpointer(collection, cp), "collection peer");
        cp = null;
        Check.equal(0, bx.bxCCSetBackpointer(collection, new Peers.CollectionPeer()), "second collection peer");
        Check.isTrue(Support.collected(weakCollection), "first collection peer released");
        Check.equal(0, bx.bxCCDelete(collection), "collection delete");

        // Null peers: 3 with no JNI call on the null object; nothing changes.
        Check.equal(Api.NO_MEMORY, bx.bxNodeSetBackpointer(node, null), "null node peer");
        Check.code(Api.NO_MEMORY, "null node peer");
        Check.isTrue(bx.bxNodeGetBackpointer(node) == second, "node keeps its peer");
        Check.equal(Api.NO_MEMORY, bx.bxTableSetBackpointer(table, null), "null table peer");
        Check.equal(Api.NO_MEMORY, bx.bxDomainSetBackpointer(domain, null), "null domain peer");
        Check.equal(Api.NO_MEMORY, bx.bxCCSetBackpointer(bx.bxNewClassCollection(), null), "null collection peer");
        Check.equal(0, bx.bxNewDomain(null), "new domain without a peer");
        Check.code(Api.NO_MEMORY, "new domain without a peer");
        // A peer class without the field: 44, nothing made, and the failed
        // lookup's NoSuchFieldError reaches the caller.
        try {
            bx.bxNewDomain(new Peers.Fieldless());
            Check.isTrue(false, "peer without modelPeer: the lookup's error is raised");
        } catch (NoSuchFieldError expected) {
            Check.code(Api.JNI, "peer without modelPeer");
        }
        int fresh = bx.bxNewDomain(new Peers.DomainPeer());
        try {
            bx.bxDomainNewNode(new Peers.Fieldless(), fresh, Api.CHANCE, Api.DISCRETE, Api.LABEL);
            Check.isTrue(false, "node peer without nodePeer: the lookup's error is raised");
        } catch (NoSuchFieldError expected) {
            Check.code(Api.JNI, "node peer without nodePeer");
        }
        Check.equal(0, bx.bxDomainGetFirstNode(fresh), "no node made");
        Check.isTrue(bx.bxDomainNewNode(new Peers.NodePeer(), fresh, Api.CHANCE, Api.DISCRETE, Api.LABEL) != 0,
                "a right peer after a wrong one");
        Check.equal(0, bx.bxDomainDelete(fresh), "delete");
        Check.equal(1, bx.bxDomainGetNumberOfChanceNodes(domain), "no node made");
        bx.bxDomainDelete(domain);
    }

    // A domain clears the peers of one kind with the field of the class of
    // its first peer of that kind: a peer of another class, though it has a
    // field of that name, is refused with usage and nothing changes. A
    // domain's own peer may change class: its field is looked up anew.
    static void peersOfAnotherClass() {
        Peers.DomainPeer domainPeer = new Peers.DomainPeer();
        int domain = bx.bxNewDomain(domainPeer);
        domainPeer.modelPeer = domain;
        Peers.NodePeer first = new Peers.NodePeer();
        int node = bx.bxDomainNewNode(first, domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        first.nodePeer = node;

        Check.equal(0, bx.bxDomainNewNode(new Peers.OtherNodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.LABEL),
                "a node peer of another class");
        Check.code(Api.USAGE, "a node peer of another class");
        Check.equal(1, bx.bxDomainGetNumberOfChanceNodes(domain), "no node made");
        Check.equal(Api.USAGE, bx.bxNodeSetBackpointer(node, new Peers.OtherNodePeer()), "another class for a node");
        Check.isTrue(bx.bxNodeGetBackpointer(node) == first, "the node keeps its peer");
        Check.equal(node, first.nodePeer, "and its peer its field");
        Peers.NodePeer.Derived derived = new Peers.NodePeer.Derived();
        int second = bx.bxDomainNewNode(derived, domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        Check.isTrue(second != 0, "a peer of a subclass");
        derived.nodePeer = second;

        int table = bx.bxNodeGetTable(node);
        Peers.TablePeer tablePeer = new Peers.TablePeer();
        Check.equal(0, bx.bxTableSetBackpointer(table, tablePeer), "table peer");
        tablePeer.tablePeer = table;
        Check.equal(Api.USAGE, bx.bxTableSetBackpointer(bx.bxNodeGetTable(second), new Peers.NodePeer()),
                "a table peer of another class");

        // ModelPeer has a modelPeer field too: the domain takes it, and
        // clears each peer's field with that peer's own field.
        Peers.ModelPeer newPeer = new Peers.ModelPeer();
        Check.equal(0, bx.bxDomainSetBackpointer(domain, newPeer), "a domain peer of another class");
        newPeer.modelPeer = domain;
        Check.equal(0, domainPeer.modelPeer, "the old peer's field cleared");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
        Check.equal(0, newPeer.modelPeer, "the new peer's field cleared");
        Check.equal(0, first.nodePeer + derived.nodePeer + tablePeer.tablePeer, "the other peers' fields cleared");
    }
}
