package COM.bexil.BXAPI;

// The class-collection object that bxNetParseClasses passes on to a
// listener's insertClass: the collection's handle.
public class ClassCollection {
    public int handle;

    public ClassCollection(int handle) {
        this.handle = handle;
    }
}
