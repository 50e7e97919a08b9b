package bxtest;

import COM.bexil.BXAPI.ClassCollection;
import java.util.ArrayList;
import java.util.List;

// A parse listener that records what it is told and throws on its k-th call
// (k = 0: never). insertClass runs the given action, if any, before counting.
public class Listener {
    public final List<Integer> positions = new ArrayList<>();
    public final List<String> messages = new ArrayList<>();
    public final List<String> classRequests = new ArrayList<>();
    public int throwOnCall;
    public int calls;
    public ClassLoaderAction onInsertClass;

    public interface ClassLoaderAction {
        void load(String name, ClassCollection collection);
    }

    public static class Thrown extends RuntimeException {
        private static final long serialVersionUID = 1L;

        public Thrown(String message) {
            super(message);
        }
    }

    public Listener() {
    }

    public Listener(int throwOnCall) {
        this.throwOnCall = throwOnCall;
    }

    private void count(String what) {
        ++calls;
        if (calls == throwOnCall) throw new Thrown(what);
    }

    public void parseError(int position, String message) {
        positions.add(position);
        messages.add(message);
        count(message);
    }

    public void insertClass(String name, ClassCollection collection) {
        classRequests.add(name);
        if (onInsertClass != null) onInsertClass.load(name, collection);
        count(name);
    }
}
