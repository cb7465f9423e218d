package vttest.runtime;

import android.view.Surface;

/** The test-only native library that calls the runtime's functions from inside the VM. */
final class Native {
    static {
        System.loadLibrary("runtime_testjni");
    }

    private Native() {}

    /** A new Java Surface on the producer behind {@code surface}, made by native code. */
    static native Surface roundTrip(Surface surface);

    static native Surface fromNullProducer();

    /** A Java Surface on a new native producer whose name is exactly these bytes. */
    static native Surface fromRawName(byte[] name);

    /** The producer's name as native code reads it (UTF-8 bytes). */
    static native byte[] nativeNameBytes(Surface surface);

    /** Whether native code finds a native surface behind {@code obj}. */
    static native boolean hasNativeSurface(Object obj);

    static native boolean sameProducer(Surface a, Surface b);

    /** A weak handle on the native surface of {@code surface}; see {@link #alive}. */
    static native long watch(Surface surface);

    static native boolean alive(long watch);

    static native void forget(long watch);

    /** Whether the runtime hands a Java thread its own environment and this VM. */
    static native boolean runtimeEnvIsCallers();

    /**
     * Runs a native thread named {@code name}, made through libutils as the binder pool makes
     * its threads, that makes a Surface and calls {@link #onNativeThread}; returns once its
     * function is done, with the failures it saw ("" when none).
     */
    static native String runNativeThread(String name);

    /** Runs a raw pthread that nobody attached; the failures it saw ("" when none). */
    static native String runRawThread();

    /** A Java Surface on the producer that the service manager has under {@code service}. */
    static native Surface surfaceFromService(String service);

    /** Whether the producer behind {@code surface} lives in another process. */
    static native boolean isRemoteProducer(Surface surface);

    static native void missExceptionCheck();

    static volatile Thread sNativeThread;
    static volatile Surface sNativeSurface;

    static void onNativeThread(Surface surface) {
        sNativeThread = Thread.currentThread();
        sNativeSurface = surface;
    }

    static void noop() {}
}
