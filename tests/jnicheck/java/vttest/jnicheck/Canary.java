package vttest.jnicheck;

/** Runs one case of the jnicheck canary, named by the first argument (JniCheckCanary.cpp). */
public final class Canary {
    int value;
    static int counter;

    static void noop() {}

    static void take(String s) {}

    static void fail() {
        throw new IllegalStateException("thrown on purpose");
    }

    void instanceNoop() {}

    private static native void run(String name);

    public static void main(String[] args) {
        System.loadLibrary("jnicheck_canary");
        run(args[0]);
    }
}
