package bxtest;

import COM.bexil.BXAPI.Native.AbstractNativeBXAPI;

// The natives, callable: the declaring class is abstract.
public final class Api extends AbstractNativeBXAPI {
    public static final Api bx = new Api();

    // Error codes and engine constants the tests use.
    public static final int USAGE = 1, IO = 2, NO_MEMORY = 3, SIZE_TOO_LARGE = 8, PARSE = 30, SYNTAX = 33,
            JNI = 44, ERROR = 45;
    public static final int FUNCTION = 5, INSTANCE = 6, CHANCE = 7, DECISION = 8, UTILITY = 9;
    public static final int NO_KIND = -1, DISCRETE = 0, CONTINUOUS = 1;
    public static final int LABEL = 30, BOOLEAN = 31, NUMBER = 32, INTERVAL = 33;
    public static final int SUM = 11, MAX = 12, NORMAL = 20;

    private Api() {
    }
}
