package com.quorvane.ims.internal;

import android.view.Surface;
import java.util.concurrent.atomic.AtomicReference;

/**
 * The video-telephony provider as the host runs it: the native methods of the library, and the
 * events that the library delivers, handed to a listener.
 */
public class ImsVTProvider {
    /** Receives each event that the library delivers, on the thread that delivers it. */
    public interface EventListener {
        void onEvent(int msg, int id, int arg1, int arg2, int arg3, Object obj1, Object obj2,
                Object obj3);
    }

    private static final AtomicReference<EventListener> sListener = new AtomicReference<>();
    private static boolean sLoaded;

    /** Loads the native library; later calls do nothing. */
    public static synchronized void loadNativeLibrary() {
        if (!sLoaded) {
            System.loadLibrary("qvr_vt_wrapper");
            sLoaded = true;
        }
    }

    /** Sets the listener (null: events are dropped). */
    public static void setEventListener(EventListener listener) {
        sListener.set(listener);
    }

    public static EventListener getEventListener() {
        return sListener.get();
    }

    /** Called by the library for every event: message code first, then the call id. */
    static void postEventFromNative(int msg, int id, int arg1, int arg2, int arg3, Object obj1,
            Object obj2, Object obj3) {
        EventListener listener = sListener.get();
        if (listener != null) {
            listener.onEvent(msg, id, arg1, arg2, arg3, obj1, obj2, obj3);
        }
    }

    public static native int nInitRefVTP();

    public static native int nInitialization(int value2, int value3);

    public static native int nFinalization(int id);

    public static native int nSetCamera(int id, int camera);

    public static native int nSetPreviewSurface(int id, Surface surface);

    public static native int nSetDisplaySurface(int id, Surface surface);

    public static native int nSetCameraParameters(int id, VTSource.Resolution[] sensInfo);

    public static native int nSetCameraParametersOnly(VTSource.Resolution[] sensInfo);

    public static native int nSetCameraParametersWithSim(int id, int simId,
            VTSource.Resolution[] sensInfo);

    public static native int nSetDeviceOrientation(int id, int orientation);

    public static native int nSetUIMode(int id, int mode);

    public static native int nRequestPeerConfig(int id, String config);

    public static native int nResponseLocalConfig(int id, String config);

    public static native int nSnapshot(int id, int type, String text);

    public static native int nStartRecording(int id, int type, String text, long value);

    public static native int nStopRecording(int id);

    public static native int nSwitchFeature(int id, int value1, int value2);

    public static native int nUpdateNetworkTable(int flag, int value, String text);

    public static native int nTriggerGetOperatorId();

    public static native int nTagSocketWithUid(int uid);
}
