// Diagnosis.java: the diagnosis network of examples/diagnosis.c through the
// Java natives of libbxapijni.so: built node by node, compiled, given
// findings, propagated, with the beliefs printed. docs/java.md walks
// through it and works its numbers out by hand.
//
//   Smoking -> Cancer -> XRay
//   Smoking -> Bronchitis
//   Cancer, Bronchitis -> Dyspnoea
//
// Every node is Boolean: state 0 is "false", state 1 is "true".
//
// Compile it with the declaring class of the natives and the class
// collection class, and run it with the library's directory on
// java.library.path:
//   javac -d classes <prefix>/share/bxapi/java/COM/bexil/BXAPI/Native/AbstractNativeBXAPI.java \
//     COM/bexil/BXAPI/ClassCollection.java Diagnosis.java
//   java -Djava.library.path=<prefix>/lib -cp classes Diagnosis
import COM.bexil.BXAPI.Native.AbstractNativeBXAPI;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

public final class Diagnosis {
    // The natives are instance methods of an abstract class: a subclass
    // with nothing in it, and one object of it, make them callable.
    static final class Natives extends AbstractNativeBXAPI {
    }

    static final Natives bx = new Natives();

    // The engine's codes for what this program passes.
    static final int CHANCE = 7, DISCRETE = 0, BOOLEAN = 31;  // category, kind, subtype
    static final int SUM = 11, NORMAL = 20;                   // equilibrium, evidence mode

    // Peers: one Java object per domain and per node, each with the int
    // field that the engine sets to 0 when it frees the record.
    static final class DomainPeer {
        int modelPeer;  // the domain's handle, 0 once it is deleted
    }

    static final class NodePeer {
        int nodePeer;   // the node's handle, 0 once it is deleted
    }

    // Every native reports failure through a mark (a status other than 0,
    // a handle of 0, -1) and the thread's error code, read at once.
    static void check(int status, String what) {
        if (status != 0) throw new IllegalStateException(what + ": " + bx.bxErrorDescription(status));
    }

    static int checkHandle(int handle, String what) {
        if (handle == 0) throw new IllegalStateException(what + ": " + bx.bxErrorDescription(bx.bxErrorCode()));
        return handle;
    }

    static double checkNumber(double value, String what) {
        int code = bx.bxErrorCode();
        if (code != 0) throw new IllegalStateException(what + ": " + bx.bxErrorDescription(code));
        return value;
    }

    static final List<NodePeer> nodePeers = new ArrayList<>();

    static int booleanNode(int domain, String name) {
        NodePeer peer = new NodePeer();
        int node = checkHandle(bx.bxDomainNewNode(peer, domain, CHANCE, DISCRETE, BOOLEAN), "bxDomainNewNode");
        peer.nodePeer = node;
        nodePeers.add(peer);
        check(bx.bxNodeSetName(node, name), "bxNodeSetName");
        return node;
    }

    // Fills a node's table from rows (false, true), one row per
    // configuration of the given parents, the first parent most
    // significant. The engine orders a table's parents newest first;
    // bxTableReorderNodes puts them in the order of the rows, the node
    // itself last. A list for the engine ends with a 0 slot.
    static void setTable(int node, int[] parents, double[] rows) {
        int table = checkHandle(bx.bxNodeGetTable(node), "bxNodeGetTable");
        int order = checkHandle(bx.bxNewList(parents.length + 2), "bxNewList");
        for (int i = 0; i < parents.length; ++i) bx.bxListSetItem(order, i, parents[i]);
        bx.bxListSetItem(order, parents.length, node);
        bx.bxListSetItem(order, parents.length + 1, 0);
        int status = bx.bxTableReorderNodes(table, order);
        bx.bxListDelete(order);
        check(status, "bxTableReorderNodes");
        if (bx.bxTableGetSize(table) != rows.length) throw new IllegalStateException("table size");
        check(bx.bxTableSetData(table, rows, 0, rows.length), "bxTableSetData");
    }

    static void printBeliefs(String title, int[] nodes) {
        System.out.println(title);
        for (int node : nodes) {
            double belief = checkNumber(bx.bxNodeGetBelief(node, 1), "bxNodeGetBelief");
            System.out.println(String.format(Locale.ROOT, "  P(%-10s = true) = %.5f", bx.bxNodeGetName(node), belief));
        }
    }

    public static void main(String[] args) {
        System.loadLibrary("bxapijni");

        DomainPeer domainPeer = new DomainPeer();
        int domain = checkHandle(bx.bxNewDomain(domainPeer), "bxNewDomain");
        domainPeer.modelPeer = domain;

        int smoking = booleanNode(domain, "Smoking");
        int cancer = booleanNode(domain, "Cancer");
        int bronchitis = booleanNode(domain, "Bronchitis");
        int xray = booleanNode(domain, "XRay");
        int dyspnoea = booleanNode(domain, "Dyspnoea");
        check(bx.bxNodeAddParent(cancer, smoking), "bxNodeAddParent");
        check(bx.bxNodeAddParent(bronchitis, smoking), "bxNodeAddParent");
        check(bx.bxNodeAddParent(xray, cancer), "bxNodeAddParent");
        check(bx.bxNodeAddParent(dyspnoea, cancer), "bxNodeAddParent");
        check(bx.bxNodeAddParent(dyspnoea, bronchitis), "bxNodeAddParent");

        setTable(smoking, new int[] {}, new double[] {0.5, 0.5});
        setTable(cancer, new int[] {smoking}, new double[] {
            0.99, 0.01,   // non-smoker
            0.9, 0.1});   // smoker
        setTable(bronchitis, new int[] {smoking}, new double[] {
            0.7, 0.3,     // non-smoker
            0.4, 0.6});   // smoker
        setTable(xray, new int[] {cancer}, new double[] {
            0.95, 0.05,   // no cancer: false positives
            0.02, 0.98}); // cancer
        setTable(dyspnoea, new int[] {cancer, bronchitis}, new double[] {
            0.9, 0.1,     // (Cancer, Bronchitis) = (false, false)
            0.2, 0.8,     // (false, true): bronchitis
            0.3, 0.7,     // (true, false): cancer
            0.1, 0.9});   // both

        // A link that would close a cycle is refused with a code; the
        // network stays as it was.
        int refused = bx.bxNodeAddParent(smoking, dyspnoea);
        System.out.println("Refused with code " + refused + ": " + bx.bxErrorDescription(refused));
        System.out.println();

        // A peer without the field of its kind: the lookup fails, nothing
        // is made, and the lookup's NoSuchFieldError reaches this caller
        // when the native returns.
        try {
            bx.bxNewDomain(new Object());
            throw new IllegalStateException("a peer without modelPeer was taken");
        } catch (NoSuchFieldError expected) {
            System.out.println("A peer without modelPeer: NoSuchFieldError, code " + bx.bxErrorCode());
            System.out.println();
        }

        check(bx.bxDomainCompile(domain), "bxDomainCompile");
        int[] nodes = {smoking, cancer, bronchitis, xray, dyspnoea};
        printBeliefs("Prior beliefs:", nodes);

        check(bx.bxNodeSelectState(smoking, 1), "bxNodeSelectState");
        check(bx.bxNodeSelectState(dyspnoea, 1), "bxNodeSelectState");
        check(bx.bxNodeSelectState(xray, 0), "bxNodeSelectState");
        check(bx.bxDomainPropagate(domain, SUM, NORMAL), "bxDomainPropagate");
        printBeliefs("\nA smoker with dyspnoea and a clear X-ray:", nodes);
        double evidence = checkNumber(bx.bxDomainGetNormalizationConstant(domain), "bxDomainGetNormalizationConstant");
        System.out.println(String.format(Locale.ROOT, "  P(evidence) = %.6f", evidence));

        // Deleting the domain frees its nodes; the engine clears each
        // peer's field, so that no Java object keeps a stale handle.
        check(bx.bxDomainDelete(domain), "bxDomainDelete");
        int left = domainPeer.modelPeer;
        for (NodePeer peer : nodePeers) left |= peer.nodePeer;
        System.out.println("\nAfter bxDomainDelete, every peer's handle field is " + left);
    }
}
