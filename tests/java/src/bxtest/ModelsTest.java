package bxtest;

import static bxtest.Api.bx;

import java.lang.ref.WeakReference;

// Models, table generation and expressions: who frees an expression handed
// to a model or printed, and the handles that go with it.
public final class ModelsTest {
    private ModelsTest() {
    }

    static final int DISTRIBUTION = 73, ADD = 97, MULTIPLY = 99;

    public static void run() {
        generatedTable();
        modelPeer();
        printingFrees();
        consumedExpressions();
        parsedExpressions();
    }

    static int number(double value) {
        int e = bx.bxNumberMakeExpression(value);
        Check.isTrue(e != 0, "number expression");
        return e;
    }

    static int composite(int operator, int... operands) {
        int list = Nets.list(operands);
        int e = bx.bxMakeCompositeExpression(operator, list);
        bx.bxListDelete(list);
        return e;
    }

    // Distribution(0.25, 0.75) generates the table (0.25, 0.75); the model's
    // changed flag is set until then.
    static void generatedTable() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int node = Nets.chanceNode(domain, 2);
        int none = Nets.list();
        int model = bx.bxNodeNewModel(node, none);
        bx.bxListDelete(none);
        Check.isTrue(model != 0, "model");
        Check.equal(1, bx.bxModelGetSize(model), "one configuration");
        int e = composite(DISTRIBUTION, number(0.25), number(0.75));
        Check.isTrue(e != 0, "Distribution(0.25, 0.75)");
        Check.equal(0, bx.bxModelSetExpression(model, 0, e), "set the expression");
        Check.equal(e, bx.bxModelGetExpression(model, 0), "the model holds it");
        Check.isTrue(bx.bxModelTableIsGenerated(model), "changed before generation");
        Check.equal(0, bx.bxNodeGenerateTable(node), "generate");
        Check.isTrue(!bx.bxModelTableIsGenerated(model), "not changed after generation");
        Nets.near(new double[] {0.25, 0.75}, Nets.data(bx.bxNodeGetTable(node)), 1e-15, "generated table");
        Check.equal("Distribution (0.25, 0.75)", bx.bxExpressionToString(e), "the text");
        Check.equal(DISTRIBUTION, bx.bxExpressionGetOperator(e), "still held by the model");
        // The slot emptied by 0: the model lets the expression go.
        Check.equal(0, bx.bxModelSetExpression(model, 0, 0), "clear the slot");
        Check.equal(0, bx.bxModelGetExpression(model, 0), "empty slot");
        bx.bxExpressionGetOperator(e);
        Check.code(Api.USAGE, "the released expression is gone");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    // Deleting a model clears its peer, releases it, and ends its handle.
    static void modelPeer() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int node = Nets.chanceNode(domain, 2);
        int none = Nets.list();
        int model = bx.bxNodeNewModel(node, none);
        bx.bxListDelete(none);
        Peers.ModelPeer peer = new Peers.ModelPeer();
        peer.modelPeer = model;
        Check.equal(0, bx.bxModelSetBackpointer(model, peer), "back reference");
        WeakReference<Peers.ModelPeer> weak = new WeakReference<>(peer);
        Check.equal(0, bx.bxModelDelete(model), "delete the model");
        Check.equal(0, peer.modelPeer, "the peer is cleared");
        peer = null;
        Check.isTrue(Support.collected(weak), "the peer is released");
        Check.equal(-1, bx.bxModelGetSize(model), "stale model");
        Check.code(Api.USAGE, "stale model");
        Check.equal(0, bx.bxNodeGetModel(node), "the node has no model");
        Check.code(0, "the node has no model");

        // A new model replaces the old one, which goes with its peer.
        none = Nets.list();
        int first = bx.bxNodeNewModel(node, none);
        Peers.ModelPeer firstPeer = new Peers.ModelPeer();
        firstPeer.modelPeer = first;
        Check.equal(0, bx.bxModelSetBackpointer(first, firstPeer), "back reference");
        int second = bx.bxNodeNewModel(node, none);
        bx.bxListDelete(none);
        Check.isTrue(second != 0 && second != first, "a second model");
        Check.equal(0, firstPeer.modelPeer, "the replaced model's peer is cleared");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }

    // Printing a free-standing expression frees it with its operands; one
    // held by a model survives.
    static void printingFrees() {
        int one = number(1), two = number(2);
        int sum = composite(ADD, one, two);
        Check.equal("1 + 2", bx.bxExpressionToString(sum), "the text");
        for (int e : new int[] {sum, one, two}) {
            bx.bxExpressionGetOperator(e);
            Check.code(Api.USAGE, "freed expression");
        }
        int operand = number(3);
        Check.equal("3", bx.bxExpressionToString(operand), "a number");
        bx.bxExpressionGetNumber(operand);
        Check.code(Api.USAGE, "freed number");

        // An operand of a composite survives printing.
        int x = number(4), y = number(5);
        int product = composite(MULTIPLY, x, y);
        Check.equal("4", bx.bxExpressionToString(x), "an operand");
        Check.equal(4.0, bx.bxExpressionGetNumber(x), "the operand survives");
        int operands = bx.bxExpressionGetOperands(product);
        Check.equal(2, Nets.items(operands).length, "two operands");
        Check.equal(x, Nets.items(operands)[0], "the operand's handle");
        Check.equal(0, bx.bxExpressionDelete(product), "delete the composite");
        bx.bxExpressionGetNumber(x);
        Check.code(Api.USAGE, "the operand went with it");
        Check.equal(0, bx.bxListGetItem(operands, 0), "the operands' list went too");
        Check.code(Api.USAGE, "the operands' list went too");
    }

    // The expression handed to a model is the model's, or freed.
    static void consumedExpressions() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int node = Nets.chanceNode(domain, 2), other = Nets.chanceNode(domain, 2);
        int none = Nets.list();
        int model = bx.bxNodeNewModel(node, none);
        bx.bxListDelete(none);
        // Naming a node that is no parent: refused, and the expression freed.
        int refused = composite(DISTRIBUTION, bx.bxNodeMakeExpression(other), number(1));
        Check.isTrue(refused != 0, "expression naming another node");
        Check.equal(32, bx.bxModelSetExpression(model, 0, refused), "refused");
        bx.bxExpressionGetOperator(refused);
        Check.code(Api.USAGE, "the refused expression is freed");
        // Refused but held as an operand: it survives.
        int held = bx.bxNodeMakeExpression(other);
        int holder = composite(ADD, held, number(1));
        Check.equal(32, bx.bxModelSetExpression(model, 0, held), "an operand naming another node");
        Check.equal(other, bx.bxExpressionGetNode(held), "held by its composite");
        Check.equal(0, bx.bxExpressionDelete(holder), "delete");
        // A model index out of range, and stale handles.
        int e = composite(DISTRIBUTION, number(1), number(1));
        Check.equal(Api.USAGE, bx.bxModelSetExpression(model, 1, e), "index past the size");
        Check.equal(Api.USAGE, bx.bxModelSetExpression(model, 0, e), "the freed expression");
        Check.equal(0, bx.bxModelSetExpression(model, 0, 0), "expression 0");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
        Check.equal(Api.USAGE, bx.bxModelSetExpression(model, 0, 0), "the freed model");
    }

    static void parsedExpressions() {
        int domain = bx.bxNewDomain(new Peers.DomainPeer());
        int node = Nets.chanceNode(domain, 2), parent = Nets.chanceNode(domain, 3);
        Check.equal(0, bx.bxNodeSetName(node, "X"), "name");
        Check.equal(0, bx.bxNodeSetName(parent, "P"), "name");
        Check.equal(0, bx.bxNodeAddParent(node, parent), "link");
        int e = bx.bxDomainStringToExpression(domain, "P + 2", null);
        Check.isTrue(e != 0, "P + 2");
        Check.equal("P + 2", bx.bxExpressionToString(e), "the text");
        Check.equal(0, bx.bxDomainStringToExpression(domain, "1 +", null), "1 +");
        Check.code(Api.SYNTAX, "1 +");
        Listener listener = new Listener();
        Check.equal(0, bx.bxDomainStringToExpression(domain, "foo (1)", listener), "foo (1)");
        Check.code(Api.SYNTAX, "foo (1)");
        Check.equal(java.util.List.of("unknown operator `foo'"), listener.messages, "the listener hears of it");
        Check.equal(0, bx.bxDomainStringToExpression(domain, null, null), "null text");
        Check.code(Api.USAGE, "null text");

        int list = Nets.list(parent);
        int model = bx.bxNodeNewModel(node, list);
        bx.bxListDelete(list);
        Check.equal(3, bx.bxModelGetSize(model), "one slot per parent state");
        int parsed = bx.bxStringParseExpression("Distribution (0.5, 0.5)", model, null);
        Check.isTrue(parsed != 0, "parsed in the model's home");
        Check.equal(0, bx.bxExpressionDelete(parsed), "delete");
        Check.equal(0, bx.bxStringParseExpression("1", 0, null), "model 0");
        Check.code(Api.USAGE, "model 0");
        for (int i = 0; i < 3; ++i)
            Check.equal(0, bx.bxModelSetExpressionFromString(model, i, "Distribution (" + (i + 1) + ", 1)", null),
                    "slot " + i);
        Check.equal(0, bx.bxNodeGenerateTable(node), "generate");
        double[] expected = {0.5, 0.5, 2 / 3.0, 1 / 3.0, 0.75, 0.25};
        Nets.near(expected, Nets.data(bx.bxNodeGetTable(node)), 1e-15, "generated");
        Check.equal(Api.SYNTAX, bx.bxModelSetExpressionFromString(model, 0, "Distribution (", null), "bad text");

        // A listener that throws: no expression, the parse's code, and the
        // exception for the caller.
        boolean thrown = false;
        try {
            bx.bxDomainStringToExpression(domain, "foo (1)", new Listener(1));
        } catch (Listener.Thrown expectedException) {
            thrown = true;
        }
        Check.isTrue(thrown, "the listener's exception reaches the caller");
        Check.code(Api.SYNTAX, "a throwing listener");
        Check.equal(0, bx.bxDomainDelete(domain), "delete");
    }
}
