package bxtest;

import static bxtest.Api.bx;

// The frame's own natives: errors and Java-built lists.
public final class FrameTest {
    private FrameTest() {
    }

    public static void run() {
        errors();
        lists();
    }

    static void errors() {
        Check.isTrue(bx.bxErrorDescription(0) != null, "description of 0");
        Check.isTrue(!bx.bxErrorDescription(Api.JNI).equals(bx.bxErrorDescription(Api.ERROR)), "jni and error differ");
    }

    static void lists() {
        int list = bx.bxNewList(3);
        Check.code(0, "bxNewList");
        Check.isTrue(list != 0, "a list");
        bx.bxListSetItem(list, 2, 77);
        Check.equal(77, bx.bxListGetItem(list, 2), "slot 2");
        Check.equal(0, bx.bxListGetItem(list, 0), "slot 0 starts at 0");
        // Indexes outside the slots: usage and 0.
        for (int i : new int[] {-1, 3, Integer.MAX_VALUE}) {
            Check.equal(0, bx.bxListGetItem(list, i), "slot " + i);
            Check.code(Api.USAGE, "slot " + i);
        }
        Check.equal(0, bx.bxNewList(-1), "negative length");
        Check.code(Api.USAGE, "negative length");
        bx.bxListDelete(list);
        Check.equal(0, bx.bxListGetItem(list, 0), "deleted list");
        Check.code(Api.USAGE, "deleted list");
        bx.bxListDelete(0);
    }
}
