package bxtest;

import static bxtest.Api.bx;

import COM.bexil.BXAPI.ClassCollection;
import java.io.FileWriter;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.ref.WeakReference;
import java.util.List;

// The parsing natives with Java listeners: messages with their positions,
// listeners that throw (the parse is undone, 44, the exception reaches the
// caller), class loading through insertClass, case and node-list files.
public final class ListenerTest {
    private ListenerTest() {
    }

    static final String BAD = "node A { position = (1 x); }";
    static final String WARNING = "node A { states = (\"a\" \"b\"); }\npotential (A) { }\n";

    static String write(String name, String contents) {
        String path = Support.workFile(name);
        try (FileWriter writer = new FileWriter(path)) {
            writer.write(contents);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return path;
    }

    public static void run() {
        messages();
        throwingOnAWarning();
        classes();
        throwingFromInsertClass();
        casesAndNodeLists();
    }

    static void messages() {
        Listener listener = new Listener();
        Check.equal(0, bx.bxNetParseDomainFromString(new Peers.DomainPeer(), BAD, listener), "bad text");
        Check.code(Api.PARSE, "bad text");
        Check.equal(List.of("number expected"), listener.messages, "message");
        Check.equal(List.of(24), listener.positions, "a text reports character offsets");

        listener = new Listener();
        Check.equal(0, bx.bxNetParseDomain(new Peers.DomainPeer(), write("bad.net", "\n\n" + BAD), listener), "bad file");
        Check.code(Api.PARSE, "bad file");
        Check.equal(List.of(3), listener.positions, "a file reports line numbers");

        // No listener: nothing reported, the same failure.
        Check.equal(0, bx.bxNetParseDomainFromString(new Peers.DomainPeer(), BAD, null), "no listener");
        Check.code(Api.PARSE, "no listener");

        // A warning does not fail the parse.
        listener = new Listener();
        Peers.DomainPeer peer = new Peers.DomainPeer();
        int domain = bx.bxNetParseDomainFromString(peer, WARNING, listener);
        Check.isTrue(domain != 0, "parse with a warning");
        Check.isTrue(listener.messages.get(0).startsWith("warning:"), "the warning reported");
        Check.isTrue(bx.bxDomainGetBackpointer(domain) == peer, "the parsed domain has its peer");
        Check.isTrue(bx.bxDomainGetNodeByName(domain, "A") != 0, "node A read");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");

        // Null texts: usage, the engine is not called.
        Check.equal(0, bx.bxNetParseDomainFromString(new Peers.DomainPeer(), null, listener), "null text");
        Check.code(Api.USAGE, "null text");
        Check.equal(0, bx.bxNetParseDomain(new Peers.DomainPeer(), null, listener), "null file name");
        Check.code(Api.USAGE, "null file name");
    }

    static void throwingOnAWarning() {
        Listener listener = new Listener(1);
        Peers.DomainPeer peer = new Peers.DomainPeer();
        WeakReference<Object> weak = new WeakReference<>(peer);
        try {
            bx.bxNetParseDomainFromString(peer, WARNING + WARNING.replace("A", "B"), listener);
            Check.isTrue(false, "the listener's exception reaches the caller");
        } catch (Listener.Thrown expected) {
            Check.code(Api.JNI, "listener threw");
        }
        Check.equal(1, listener.calls, "nothing reported after the throw");
        // A parse that fails after the throw keeps the engine's code.
        try {
            bx.bxNetParseDomainFromString(new Peers.DomainPeer(), WARNING + BAD, new Listener(1));
            Check.isTrue(false, "the listener's exception reaches the caller");
        } catch (Listener.Thrown expected) {
            Check.code(5, "a failed parse keeps its code (A given twice)");
        }
        peer = null;
        Check.isTrue(Support.collected(weak), "no reference to the peer kept");

        // The same with a file.
        listener = new Listener(1);
        try {
            bx.bxNetParseDomain(new Peers.DomainPeer(), write("warning.net", WARNING), listener);
            Check.isTrue(false, "the listener's exception reaches the caller (file)");
        } catch (Listener.Thrown expected) {
            Check.code(Api.JNI, "listener threw (file)");
        }

        // A listener without parseError: the failed lookup is raised, 44.
        try {
            bx.bxNetParseDomainFromString(new Peers.DomainPeer(), WARNING, new Object());
            Check.isTrue(false, "the failed lookup is raised");
        } catch (NoSuchMethodError expected) {
            Check.code(Api.JNI, "listener without parseError");
        }
    }

    static final String BOX = "class Box { inputs = (X); outputs = (O); node X {} node O {} }\n";
    static final String TOP = "class Top { node A {} instance I : Box (X = A) {} }\n";

    static void classes() {
        String box = write("Box.net", BOX);
        String top = write("Top.net", TOP);
        int collection = bx.bxNewClassCollection();
        ClassCollection object = new ClassCollection(collection);
        Listener listener = new Listener();
        listener.onInsertClass = (name, c) ->
            Check.equal(0, bx.bxNetParseClasses(box, c.handle, c, null), "nested class parse");
        Check.equal(0, bx.bxNetParseClasses(top, collection, object, listener), "class parse");
        Check.equal(List.of("Box"), listener.classRequests, "Box asked for");
        Check.equal(2, Lists.read(bx.bxCCGetMembers(collection)).size(), "two classes");
        int topClass = bx.bxCCGetClassByName(collection, "Top");
        Check.isTrue(topClass != 0, "Top");
        Check.equal(bx.bxCCGetClassByName(collection, "Box"),
                bx.bxNodeGetInstanceClass(bx.bxDomainGetNodeByName(topClass, "I")), "instance of Box");
        Check.equal(0, bx.bxCCDelete(collection), "collection delete");

        // A null listener: the class is not loaded, the parse fails.
        collection = bx.bxNewClassCollection();
        Check.equal(Api.PARSE, bx.bxNetParseClasses(top, collection, new ClassCollection(collection), null),
                "missing class");
        Check.equal(0, Lists.read(bx.bxCCGetMembers(collection)).size(), "nothing left");
        Check.equal(0, bx.bxCCDelete(collection), "collection delete");
    }

    static void throwingFromInsertClass() {
        String box = write("Box.net", BOX);
        String top = write("Top.net", TOP);
        int collection = bx.bxNewClassCollection();
        Peers.DomainPeer[] boxPeer = {new Peers.DomainPeer()};
        WeakReference<Object> weak = new WeakReference<>(boxPeer[0]);
        Listener listener = new Listener(1);
        listener.onInsertClass = (name, c) -> {
            Check.equal(0, bx.bxNetParseClasses(box, c.handle, c, null), "nested class parse");
            int boxClass = bx.bxCCGetClassByName(c.handle, "Box");
            Check.equal(0, bx.bxClassSetBackpointer(boxClass, boxPeer[0]), "Box's peer");
            boxPeer[0].modelPeer = boxClass;
        };
        try {
            bx.bxNetParseClasses(top, collection, new ClassCollection(collection), listener);
            Check.isTrue(false, "insertClass's exception reaches the caller");
        } catch (Listener.Thrown expected) {
            Check.code(Api.JNI, "insertClass threw");
        }
        Check.equal(0, Lists.read(bx.bxCCGetMembers(collection)).size(), "the added classes are removed");
        Check.equal(0, boxPeer[0].modelPeer, "Box's peer cleared");
        boxPeer[0] = null;
        Check.isTrue(Support.collected(weak), "Box's peer released");

        // The same when a second class is then missing: the engine fails the
        // parse and removes the classes itself, with the exception pending.
        String both = write("Both.net", "class Both { node A {} instance I : Box (X = A) {} instance J : Missing () {} }\n");
        boxPeer[0] = new Peers.DomainPeer();
        weak = new WeakReference<>(boxPeer[0]);
        listener.calls = 0;
        try {
            bx.bxNetParseClasses(both, collection, new ClassCollection(collection), listener);
            Check.isTrue(false, "insertClass's exception reaches the caller");
        } catch (Listener.Thrown expected) {
            Check.code(Api.JNI, "insertClass threw, the parse failed");
        }
        Check.equal(List.of("Box", "Box"), listener.classRequests, "Missing is not asked for after the throw");
        Check.equal(0, Lists.read(bx.bxCCGetMembers(collection)).size(), "the engine removed the classes");
        Check.equal(0, boxPeer[0].modelPeer, "Box's peer cleared");
        boxPeer[0] = null;
        Check.isTrue(Support.collected(weak), "Box's peer released");
        Check.equal(0, bx.bxCCDelete(collection), "collection delete");
    }

    static void casesAndNodeLists() {
        int domain = bx.bxNetParseDomainFromString(new Peers.DomainPeer(),
                "node A { states = (\"a\" \"b\"); }\nnode B { states = (\"x\" \"y\"); }\n", null);
        Check.isTrue(domain != 0, "domain");
        int a = bx.bxDomainGetNodeByName(domain, "A");
        int b = bx.bxDomainGetNodeByName(domain, "B");
        Check.equal(0, bx.bxDomainCompile(domain), "compile");

        Check.equal(0, bx.bxDomainParseCase(domain, write("case.txt", "A: \"b\"\n"), new Listener()), "case");
        Check.equal(0, bx.bxDomainPropagate(domain, Api.SUM, Api.NORMAL), "propagate");
        Check.near(1.0, bx.bxNodeGetBelief(a, 1), 1e-12, "the case's finding");
        Listener listener = new Listener();
        Check.equal(Api.PARSE, bx.bxDomainParseCase(domain, write("bad_case.txt", "A: \"b\"\nC: \"x\"\n"), listener),
                "case with an unknown node");
        Check.equal(2, (int) listener.positions.get(0), "line of the error");

        // A data file without cases warns; a listener throwing on it gives 44.
        try {
            bx.bxDomainParseCases(domain, write("empty.dat", "A B\n"), new Listener(1));
            Check.isTrue(false, "the listener's exception reaches the caller");
        } catch (Listener.Thrown expected) {
            Check.code(Api.JNI, "cases listener threw");
        }
        Check.equal(0, bx.bxDomainParseCases(domain, write("cases.dat", "A B\n\"a\" \"y\"\n"), new Listener()), "cases");

        int list = bx.bxDomainParseNodes(domain, write("nodes.txt", "B A B\n"), new Listener());
        Check.equal(List.of(b, a, b), Lists.read(list), "the nodes in the order written");
        bx.bxListDelete(list);
        Check.equal(0, bx.bxListGetItem(list, 0), "the parsed list is freed");
        Check.code(Api.USAGE, "the parsed list is freed");
        listener = new Listener();
        Check.equal(0, bx.bxDomainParseNodes(domain, write("bad_nodes.txt", "A\nZ\n"), listener), "unknown name");
        Check.code(Api.PARSE, "unknown name");
        Check.equal(List.of(2), listener.positions, "line of the unknown name");
        try {
            bx.bxDomainParseNodes(domain, write("bad_nodes.txt", "A\nZ\n"), new Listener(1));
            Check.isTrue(false, "the listener's exception reaches the caller");
        } catch (Listener.Thrown expected) {
            Check.code(Api.PARSE, "a failed node list keeps the engine's code");
        }
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }
}
