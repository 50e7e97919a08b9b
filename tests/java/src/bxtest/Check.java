package bxtest;

// The checks of the tests: each failure throws with its message.
public final class Check {
    private Check() {
    }

    public static final class Failure extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Failure(String message) {
            super(message);
        }
    }

    public static void isTrue(boolean condition, String what) {
        if (!condition) throw new Failure(what);
    }

    public static void equal(long expected, long actual, String what) {
        if (expected != actual) throw new Failure(what + ": expected " + expected + ", got " + actual);
    }

    public static void equal(Object expected, Object actual, String what) {
        if (expected == null ? actual != null : !expected.equals(actual))
            throw new Failure(what + ": expected " + expected + ", got " + actual);
    }

    public static void near(double expected, double actual, double tolerance, String what) {
        if (!(Math.abs(expected - actual) <= tolerance))
            throw new Failure(what + ": expected " + expected + ", got " + actual);
    }

    // The result and the thread's error code of the call just made.
    public static void code(int expected, String what) {
        equal(expected, Api.bx.bxErrorCode(), what + " (error code)");
    }
}
