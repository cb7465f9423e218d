package vttest.reliability;

/** Leaks local references on an attached native thread, so that -Xcheck:jni reports it. */
public final class LocalRefCanary {
    private static native void leakOnAttachedThread(int count);

    public static void main(String[] args) {
        System.loadLibrary("reliability_canary");
        leakOnAttachedThread(100);
    }
}
