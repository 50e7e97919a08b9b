package bxtest;

// Peer classes with the int handle fields that the engine clears when it
// frees their records.
public final class Peers {
    private Peers() {
    }

    public static class DomainPeer {
        public int modelPeer;
    }

    public static class NodePeer {
        public int nodePeer;

        public static class Derived extends NodePeer {
        }
    }

    // A class of its own with a field of the same name.
    public static class OtherNodePeer {
        public int nodePeer;
    }

    public static class TablePeer {
        public int tablePeer;
    }

    public static class CliquePeer {
        public int cliquePeer;
    }

    public static class JTPeer {
        public int jtPeer;
    }

    public static class ModelPeer {
        public int modelPeer;
    }

    public static class CollectionPeer {
    }

    // A class without the field: the lookup fails.
    public static class Fieldless {
    }
}
