package vtbench;

import com.quorvane.ims.internal.VTSource;

/** The benchmarks' native helpers (libvtbench_jni): baselines and peer processes. */
final class Native {
    static {
        System.loadLibrary("vtbench_jni");
    }

    private Native() {}

    /** Starts argv with stdin and stdout on pipes: {pid, stdin fd, stdout fd}, or null. */
    static native int[] spawn(String[] argv);

    /** One line from fd; null at end of file or after timeoutMs. */
    static native String readLine(int fd, int timeoutMs);

    static native boolean writeLine(int fd, String line);

    /** Reads fd to its end on a thread of its own and closes it. */
    static native void drain(int fd);

    static native void closeFd(int fd);

    /** Turns the jnicheck agent's hooks on or off; false when the JVM does not run the agent. */
    static native boolean jnicheck(boolean on);

    /** SIGKILL, then reaps the process. */
    static native void kill(int pid);

    static native long residentBytes();

    /** Bytes in use from malloc, every arena and mmapped block included. */
    static native long mallocInUse();

    /** Minor page faults of the calling thread so far. */
    static native long threadMinorFaults();

    static native int threadCount();

    /** One line per thread of process pid (0: this one): "tid cpu_ns timeslices voluntary involuntary wait_ns". */
    static native String threadSchedStats(int pid);

    static native int openFds();

    /** A connection to a peer's raw echo: requestBytes out, replyBytes back; -1 on failure. */
    static native int rawConnect(String path, int requestBytes, int replyBytes);

    /** Starts an echo in this process at path, for round trips that a peer starts. */
    static native boolean startEcho(String path);

    /** Registers a binder of this JVM that answers every transaction with an empty reply. */
    static native boolean registerEmptyReply(String name);

    /**
     * Registers a binder under name that answers every transaction after one up-call to
     * postEventFromNative passing str1 and str2, made on the binder thread that serves it; with
     * lines, the event's six log lines around the up-call, as the library writes them.
     */
    static native boolean registerUpcallReply(String name, String str1, String str2, boolean lines);

    /** Nanoseconds for n raw round trips on fd, or -1. */
    static native long rawRoundTrips(int fd, int n, int requestBytes, int replyBytes);

    /** One raw round trip on fd per element of out, each timed in nanoseconds; false on failure. */
    static native boolean rawLatencies(int fd, long[] out, int requestBytes, int replyBytes);

    static native int setCameraFrameBytes();

    static native int statusReplyFrameBytes();

    static native int emptyReplyFrameBytes();

    /** Caches the provider's event method and the Resolution fields. */
    static native boolean bindIds();

    /** Nanoseconds for n calls of postEventFromNative from this (attached) thread, or -1. */
    static native long upcalls(int n, String str1, String str2);

    /** All log lines of this process on, or all of them dropped before they are formatted. */
    static native void setLogging(boolean on);

    /**
     * Nanoseconds for n times the log lines of one request (kind 0: nSetCamera, kind 2:
     * nSetCameraParameters) or one event (kind 1), with the library's tag, priorities and
     * texts, through this process's log sink, back to back.
     */
    static native long logLines(int kind, int n);

    /** Looks media.VTS up for {@link #jniLoopTransaction}. */
    static native boolean lookUpService();

    static native void dropService();

    /**
     * Nanoseconds for n SET_CAMERA transactions straight to the service, with lines the
     * request's two log lines around each; -1 on failure.
     */
    static native long setCameraTransactions(int id, int n, boolean lines);

    /**
     * Nanoseconds for n times: a plain JNI loop over the array into records, then one
     * SET_CAMERA_PARAMETERS transaction straight to the service, with lines its two log lines
     * around both; -1 on failure.
     */
    static native long jniLoopTransaction(int id, VTSource.Resolution[] array, int n, boolean lines);
}
