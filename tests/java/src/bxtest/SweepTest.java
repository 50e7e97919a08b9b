package bxtest;

import static bxtest.Api.bx;

import COM.bexil.BXAPI.Native.AbstractNativeBXAPI;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.Set;

// Every declared native called with 0 for handles and numbers, null for
// objects and texts, and null and then empty arrays: each is bound (no
// UnsatisfiedLinkError), none crashes or throws, and each reports usage (or
// jni), apart from the few that need no record.
public final class SweepTest {
    private SweepTest() {
    }

    // Natives that succeed without a record, or leave the error code alone.
    static final Set<String> NEED_NO_RECORD = Set.of("bxErrorCode", "bxErrorDescription", "bxGetClock",
            "bxINFINITY", "bxGetAPIID", "bxNewList", "bxListDelete", "bxListGetItem", "bxListSetItem",
            "bxNewDomain", "bxNewClassCollection", "bxBooleanMakeExpression", "bxNumberMakeExpression");

    static Object zero(Class<?> type, boolean emptyArrays) {
        if (type == int.class) return 0;
        if (type == long.class) return 0L;
        if (type == double.class) return 0.0;
        if (type == boolean.class) return false;
        if (type == int[].class) return emptyArrays ? new int[0] : null;
        if (type == double[].class) return emptyArrays ? new double[0] : null;
        return null;
    }

    public static void run() {
        List<Method> natives = new ArrayList<>();
        for (Method m : AbstractNativeBXAPI.class.getDeclaredMethods())
            if (Modifier.isNative(m.getModifiers())) natives.add(m);
        natives.sort(Comparator.comparing(Method::getName));
        Check.equal(337, natives.size(), "declared natives");
        for (boolean emptyArrays : new boolean[] {false, true}) {
            for (Method m : natives) {
                Class<?>[] types = m.getParameterTypes();
                boolean hasArray = Arrays.stream(types).anyMatch(Class::isArray);
                if (emptyArrays && !hasArray) continue;
                Object[] arguments = new Object[types.length];
                for (int i = 0; i < types.length; ++i) arguments[i] = zero(types[i], emptyArrays);
                String what = m.getName() + (emptyArrays ? " with empty arrays" : "");
                bx.bxGetAPIID();  // error code 0
                try {
                    m.invoke(bx, arguments);
                } catch (InvocationTargetException e) {
                    throw new Check.Failure(what + " threw " + e.getCause());
                } catch (IllegalAccessException e) {
                    throw new Check.Failure(what + ": " + e);
                }
                if (NEED_NO_RECORD.contains(m.getName()) || m.getName().endsWith("GetBackpointer")) continue;
                int code = bx.bxErrorCode();
                Check.isTrue(code == Api.USAGE || code == Api.JNI, what + ": error code " + code);
            }
        }
    }
}
