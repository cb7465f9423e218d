package vttest.reliability;

/** Leaks local references on an attached native thread, for -Xcheck:jni to report. */
public final class LocalRefCanary {
    private static native void leakOnAttachedThread(int count);

    public static void main(String[] args) {
        System.out.println("java.runtime.version=" + System.getProperty("java.runtime.version"));
        System.loadLibrary("reliability_canary");
        leakOnAttachedThread(100);
    }
}
