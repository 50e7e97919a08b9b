package COM.bexil.BXAPI;

// The class that the natives name for a class collection: the declaring
// class of the natives refers to it (bxNetParseClasses takes one and hands
// it on to the listener's insertClass), so a program compiles it beside
// that class. The natives never look inside it; what it holds is the
// program's choice. This one keeps the collection's handle.
public class ClassCollection {
    public int handle;

    public ClassCollection(int handle) {
        this.handle = handle;
    }
}
