package bxtest;

import static bxtest.Api.bx;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

// Handles: one per live record, never issued twice, refused when 0, stale
// or of another kind; snapshot lists refreshed per fetch and dropped with
// their owner.
public final class HandleTest {
    private HandleTest() {
    }

    public static void run() {
        neverIssuedTwice();
        refused();
        snapshots();
    }

    static void neverIssuedTwice() {
        Set<Integer> issued = new HashSet<>();
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        Check.isTrue(issued.add(domain), "domain handle new");
        for (int round = 0; round < 6; ++round) {
            List<Integer> nodes = new ArrayList<>();
            for (int i = 0; i < 1000; ++i) {
                int node = bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
                Check.isTrue(node > 0, "node handle");
                Check.isTrue(issued.add(node), "handle " + node + " issued twice");
                nodes.add(node);
            }
            // The same record keeps its handle: the node list walks back the
            // handles that creation gave, newest first.
            int walked = bx.bxDomainGetFirstNode(domain);
            for (int i = nodes.size() - 1; i >= 0; --i) {
                Check.equal((int) nodes.get(i), walked, "same handle on every return");
                walked = bx.bxNodeGetNext(walked);
            }
            int list = bx.bxNodeGetParents(nodes.get(0));
            Check.isTrue(issued.add(list), "list handle new");
            for (int i = 0; i < nodes.size(); i += 2) Check.equal(0, bx.bxNodeDelete(nodes.get(i)), "delete");
            if (round % 2 == 1) {
                Check.equal(0, bx.bxDomainDelete(domain), "domain delete");
                Check.isTrue(PeerTest.DOMAIN_REFUSED.test(domain), "stale domain");
                domain = bx.bxNewDomain(new Peers.DomainPeer());
                Check.isTrue(issued.add(domain), "domain handle new");
            }
            for (int node : nodes) Check.isTrue(PeerTest.NODE_REFUSED.test(node) == (round % 2 == 1 || nodes.indexOf(node) % 2 == 0),
                    "freed nodes refused, live nodes not");
            Check.equal(0, bx.bxListGetItem(list, 0), "the deleted owner's list is gone");
            Check.code(Api.USAGE, "the deleted owner's list is gone");
        }
        bx.bxDomainDelete(domain);
    }

    static void refused() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int node = bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        int table = bx.bxNodeGetTable(node);
        int list = bx.bxNewList(2);
        // 0 where a record is required.
        Check.equal(Api.USAGE, bx.bxDomainCompile(0), "compile 0");
        Check.code(Api.USAGE, "compile 0");
        Check.isTrue(bx.bxNodeGetName(0) == null, "name of 0");
        Check.code(Api.USAGE, "name of 0");
        Check.equal(-1, bx.bxTableGetSize(0), "size of 0");
        Check.equal(0, bx.bxDomainGetFirstNode(0), "first node of 0");
        Check.isTrue(bx.bxNodeGetBackpointer(0) == null, "back reference of 0");
        Check.code(Api.USAGE, "back reference of 0");
        // Wrong kinds: the engine is not called.
        int[][] wrong = {{node, 0}, {table, 0}, {list, 0}, {domain, 1}, {table, 1}, {list, 1}, {domain, 2}, {node, 2}};
        for (int[] c : wrong) {
            String what = "kind case " + c[0] + "/" + c[1];
            switch (c[1]) {
            case 0:
                Check.equal(Api.USAGE, bx.bxDomainCompile(c[0]), what);
                break;
            case 1:
                Check.isTrue(bx.bxNodeGetName(c[0]) == null, what);
                break;
            default:
                Check.equal(-1, bx.bxTableGetSize(c[0]), what);
                break;
            }
            Check.code(Api.USAGE, what);
        }
        Check.equal(Api.USAGE, bx.bxNodeSelectState(domain, 0), "select on a domain handle");
        Check.isTrue(bx.bxNodeGetBelief(table, 0) == -1.0, "belief of a table handle");
        Check.code(Api.USAGE, "belief of a table handle");
        // Never issued.
        Check.equal(Api.USAGE, bx.bxDomainCompile(Integer.MAX_VALUE), "never issued");
        Check.equal(Api.USAGE, bx.bxDomainCompile(-5), "negative");
        bx.bxListDelete(list);
        bx.bxDomainDelete(domain);
    }

    static void snapshots() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int a = bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        int b = bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        int c = bx.bxDomainNewNode(new Peers.NodePeer(), domain, Api.CHANCE, Api.DISCRETE, Api.LABEL);
        int parents = bx.bxNodeGetParents(c);
        Check.equal(0, bx.bxListGetItem(parents, 0), "no parents: the terminator");
        Check.equal(0, bx.bxListGetItem(parents, 1), "past the terminator");
        Check.code(Api.USAGE, "past the terminator");
        Check.equal(0, bx.bxNodeAddParent(c, a), "link");
        Check.equal(0, bx.bxNodeAddParent(c, b), "link");
        Check.equal(parents, bx.bxNodeGetParents(c), "same list on every fetch");
        Check.equal(new HashSet<>(List.of(a, b)), new HashSet<>(Lists.read(parents)), "refreshed at the fetch");
        // Snapshots belong to the engine.
        bx.bxListDelete(parents);
        Check.code(Api.USAGE, "a snapshot cannot be deleted");
        Check.isTrue(bx.bxListGetItem(parents, 0) != 0, "the snapshot stays");
        bx.bxListSetItem(parents, 0, 0);
        Check.code(Api.USAGE, "a snapshot cannot be written");
        // Different arrays of one owner: different lists.
        Check.isTrue(bx.bxNodeGetChildren(c) != parents, "children list differs");
        // A table's node list.
        List<Integer> tableNodes = Lists.read(bx.bxTableGetNodes(bx.bxNodeGetTable(c)));
        Check.equal(3, tableNodes.size(), "table nodes");
        Check.equal(c, (int) tableNodes.get(2), "the node last in its table");
        // Deleting a parent: the next fetch shows it gone.
        Check.equal(0, bx.bxNodeDelete(a), "delete parent");
        Check.equal(List.of(b), Lists.read(bx.bxNodeGetParents(c)), "refreshed after the deletion");
        bx.bxDomainDelete(domain);
    }
}
