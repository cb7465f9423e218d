package vttest.jnicheck;

/**
 * Runs one case of the jnicheck canary, named by the first argument (JniCheckCanary.cpp): its
 * native function, then its second half in a second native call (for faults that span two).
 */
public final class Canary {
    int value;
    String text;
    static int counter;

    static void noop() {}

    static void take(String s) {}

    static void fail() {
        throw new IllegalStateException("thrown on purpose");
    }

    void instanceNoop() {}

    private static native void run(String name, boolean second);

    public static void main(String[] args) {
        System.loadLibrary("jnicheck_canary");
        run(args[0], false);
        run(args[0], true);
    }
}
