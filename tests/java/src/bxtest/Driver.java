package bxtest;

import java.lang.reflect.InvocationTargetException;

// Runs the static run() of each class named on the command line, after
// loading the library named by the property bx.library. Exits 1 on the
// first failure.
public final class Driver {
    private Driver() {
    }

    public static void main(String[] args) throws Exception {
        System.load(System.getProperty("bx.library"));
        for (String name : args) {
            long start = System.nanoTime();
            try {
                Class.forName(name).getMethod("run").invoke(null);
            } catch (InvocationTargetException e) {
                System.out.println("FAILED " + name);
                e.getCause().printStackTrace(System.out);
                System.exit(1);
            }
            System.out.printf("passed %s (%d ms)%n", name, (System.nanoTime() - start) / 1000000);
        }
    }
}
