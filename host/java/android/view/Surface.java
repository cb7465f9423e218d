package android.view;

import java.util.Objects;

/**
 * The host's Surface: a handle on a native surface and the buffer producer behind it.
 *
 * <p>No buffers exist on the host; what tells one surface's producer from another's is the
 * producer's name, which {@link #getProducerName()} asks the producer for through its binder
 * interface, so a Surface on a producer that another process sent answers that process's name.
 */
public class Surface {
    static {
        System.loadLibrary("android_runtime");
        nativeClassInit();
    }

    /**
     * Native code reads {@link #mNativeObject} under this object's monitor and takes its own
     * strong reference there; {@link #release()} clears it under the same monitor before the
     * Java object's reference is dropped, so a reader never sees a freed surface.
     */
    final Object mLock = new Object();

    /** The native surface, or 0 once released. Guarded by {@link #mLock}. */
    long mNativeObject;

    /** A surface on a new producer of this process, named {@code producerName}. */
    public Surface(String producerName) {
        this(nativeCreate(Objects.requireNonNull(producerName, "producerName")));
    }

    /** Called by native code: takes over the strong reference that it made for this object. */
    private Surface(long nativeObject) {
        synchronized (mLock) {
            mNativeObject = nativeObject;
        }
    }

    /**
     * The name of the producer behind this surface, asked of the producer itself; null once the
     * surface is released. Empty if the producer cannot answer (its process died).
     */
    public String getProducerName() {
        return nativeGetProducerName(this);
    }

    /** Drops the native surface; the Surface is invalid afterwards. Safe to call again. */
    public void release() {
        long ptr;
        synchronized (mLock) {
            ptr = mNativeObject;
            mNativeObject = 0;
        }
        if (ptr != 0) nativeRelease(ptr);
    }

    /** An unreachable Surface drops its native surface, as the platform's does. */
    @Override
    protected void finalize() throws Throwable {
        try {
            release();
        } finally {
            super.finalize();
        }
    }

    public boolean isValid() {
        synchronized (mLock) {
            return mNativeObject != 0;
        }
    }

    @Override
    public String toString() {
        long ptr;
        synchronized (mLock) {
            ptr = mNativeObject;
        }
        return ptr == 0 ? "Surface(released)" : "Surface(native=0x" + Long.toHexString(ptr) + ")";
    }

    private static native void nativeClassInit();

    private static native long nativeCreate(String producerName);

    private static native void nativeRelease(long nativeObject);

    private static native String nativeGetProducerName(Surface surface);
}
