package bxtest;

import java.io.File;
import java.lang.ref.WeakReference;

// Helpers shared by the tests: files, garbage collection of released peers.
public final class Support {
    private Support() {
    }

    public static String dataFile(String name) {
        return new File(System.getProperty("bx.data"), name).getPath();
    }

    // A fresh file name in the test's work directory.
    public static String workFile(String name) {
        File directory = new File(System.getProperty("bx.work"));
        directory.mkdirs();
        File file = new File(directory, name);
        file.delete();
        return file.getPath();
    }

    // Whether the referent is collected once nothing but the weak reference
    // holds it (the engine's global reference released).
    public static boolean collected(WeakReference<?> reference) {
        for (int i = 0; i < 50 && reference.get() != null; ++i) {
            System.gc();
            try {
                Thread.sleep(2);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        return reference.get() == null;
    }
}
