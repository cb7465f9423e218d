package vtdemo;

import android.view.Surface;
import com.quorvane.ims.internal.ImsVTProvider;
import com.quorvane.ims.internal.VTSource;
import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.Executors;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.IntSupplier;
import java.util.stream.Stream;
import vttest.support.Json;
import vttest.support.ServiceProcess;

/**
 * One whole video call through the library, against a real vt-service that this program
 * starts, scripts and (half-way through) crashes and restarts. Prints what each request
 * returned and what the service recorded for it, each event as the provider received it, and
 * how the connection came back after the crash; checks every step and exits non-zero at the
 * first one that did not do what it should.
 *
 * <p>Usage: {@code VideoCallDemo VT_SERVICE_EXECUTABLE RUN_DIR}, with HOST_BINDER_DIR naming a
 * binder world whose servicemanager runs, and HOST_LOG_FILE the library's log file.
 */
public final class VideoCallDemo {
    /** Bound on every wait for something that should happen at once. */
    private static final long WAIT_MS = 20_000;
    /** Bound on one step, native call included; the watchdog ends the demo after it. */
    private static final long STEP_LIMIT_MS = 30_000;
    private static final int CALL_ID = 1;
    /** Set in the id of a surface request when the surface's producer follows the id. */
    private static final int SURFACE_PRESENT = 0x100;
    private static final int MSG_SERVICE_DIED = 8002;
    private static final Thread MAIN = Thread.currentThread();

    /** A step that did not do what it should. */
    private static final class StepFailure extends Exception {
        StepFailure(String message) {
            super(message);
        }
    }

    /** An event as the provider's listener received it. */
    private static final class Event {
        final int msg, id, arg1, arg2, arg3;
        final Object obj1, obj2, obj3;
        final String thread;
        final long atNanos;

        Event(int msg, int id, int arg1, int arg2, int arg3, Object obj1, Object obj2, Object obj3) {
            this.msg = msg;
            this.id = id;
            this.arg1 = arg1;
            this.arg2 = arg2;
            this.arg3 = arg3;
            this.obj1 = obj1;
            this.obj2 = obj2;
            this.obj3 = obj3;
            Thread t = Thread.currentThread();
            this.thread = (t == MAIN ? "the main thread" : "a binder thread") + " (Java thread "
                    + t.getId() + ", \"" + t.getName() + "\")";
            this.atNanos = System.nanoTime();
        }

        @Override
        public String toString() {
            return String.format("postEventFromNative(msg=%d, id=%d, arg1=%d, arg2=%d, arg3=%d, %s, %s, %s)",
                    msg, id, arg1, arg2, arg3, show(obj1), show(obj2),
                    obj3 == null ? "null" : obj3 instanceof Surface ? "a Surface" : obj3.getClass().getName());
        }
    }

    /** A transaction that the service should record: its name and its decoded fields. */
    private static final class Expected {
        final String name;
        final Map<String, Object> fields = new LinkedHashMap<>();

        Expected(String name, Object... keysAndValues) {
            this.name = name;
            for (int i = 0; i < keysAndValues.length; i += 2) {
                fields.put((String) keysAndValues[i], normal(keysAndValues[i + 1]));
            }
        }
    }

    private final String mServiceExecutable;
    private final File mRunDir;
    private final String mLogFile = System.getenv("HOST_LOG_FILE");
    private final BlockingQueue<Event> mEvents = new LinkedBlockingQueue<>();
    private final List<ServiceProcess> mStarted = new ArrayList<>();
    private final ScheduledExecutorService mWatchdog = Executors.newSingleThreadScheduledExecutor(r -> {
        Thread t = new Thread(r, "demo watchdog");
        t.setDaemon(true);
        return t;
    });
    private ScheduledFuture<?> mStepTimer;
    private ServiceProcess mService;
    private int mStep;
    /** When the demo started: each step line begins with the time since then. */
    private final long mStartNanos = System.nanoTime();
    private String mStepName = "start";

    private VideoCallDemo(String serviceExecutable, File runDir) {
        mServiceExecutable = serviceExecutable;
        mRunDir = runDir;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 2 || System.getenv("HOST_LOG_FILE") == null
                || System.getenv("HOST_BINDER_DIR") == null) {
            System.err.println("usage: HOST_BINDER_DIR=… HOST_LOG_FILE=… VideoCallDemo VT_SERVICE_EXECUTABLE RUN_DIR");
            System.exit(2);
        }
        VideoCallDemo demo = new VideoCallDemo(args[0], new File(args[1]));
        Runtime.getRuntime().addShutdownHook(new Thread(demo::stopServices, "demo clean-up"));
        int status;
        try {
            demo.run();
            status = 0;
        } catch (StepFailure e) {
            System.out.println();
            System.out.println("FAILED at step " + demo.mStep + " (" + demo.mStepName + "): " + e.getMessage());
            status = 1;
        } catch (Throwable t) {
            // A native method missing from the library, an I/O error, a bug here: still name the step.
            System.out.println();
            System.out.println("FAILED at step " + demo.mStep + " (" + demo.mStepName + "): " + t);
            t.printStackTrace(System.out);
            status = 1;
        } finally {
            demo.mWatchdog.shutdownNow();
            demo.stopServices();
        }
        System.out.flush();
        System.exit(status);
    }

    // ------------------------------------------------------------------------------------
    // The call

    private void run() throws Exception {
        final long start = System.nanoTime();
        System.out.println("A video call through libqvr_vt_wrapper, with media.VTS crashing half-way");
        System.out.println("  library log (logcat-style): " + mLogFile);
        System.out.println("  binder world:               " + System.getenv("HOST_BINDER_DIR"));

        section("The service comes up");
        startService();

        section("The provider binds the library and connects");
        begin("load libqvr_vt_wrapper");
        ImsVTProvider.loadNativeLibrary();
        // Events arrive on binder threads, the service-died event with a library lock held:
        // the listener only queues them, and the main thread reacts.
        ImsVTProvider.setEventListener((msg, id, a1, a2, a3, o1, o2, o3) ->
                mEvents.add(new Event(msg, id, a1, a2, a3, o1, o2, o3)));
        System.out.printf("%s%3d  System.loadLibrary(\"qvr_vt_wrapper\")%n", at(), mStep);
        request("nInitRefVTP()", ImsVTProvider::nInitRefVTP, 0,
                new Expected("SETUP_VTSERVICE", "client", 0));

        section("The call is set up");
        request("nInitialization(1, 7)", () -> ImsVTProvider.nInitialization(1, 7), 0,
                new Expected("INITIALIZATION", "value1", 2, "value2", 1, "value3", 7));
        event("the service reports on the call", CALL_ID, 1001, 1, 0, 0, "peer-capabilities",
                "1280x720@30", null);
        VTSource.Resolution[] cameras = {
            new VTSource.Resolution(0, 1920, 1080, 90, 0, 3),
            new VTSource.Resolution(1, 1280, 720, 270, 1, 3),
        };
        request("nSetCameraParameters(1, [the two Resolutions])",
                () -> ImsVTProvider.nSetCameraParameters(CALL_ID, cameras), 0,
                new Expected("SET_CAMERA_PARAMETERS", "id", CALL_ID, "count", 2, "records",
                        Arrays.asList(camera(0, 1920, 1080, 90, 0, 3), camera(1, 1280, 720, 270, 1, 3))));
        note("Java gave " + cameras[0] + " and " + cameras[1]);
        request("nSetCamera(1, 1)", () -> ImsVTProvider.nSetCamera(CALL_ID, 1), 0,
                new Expected("SET_CAMERA", "id", CALL_ID, "camera", 1));

        Surface preview = new Surface("demo-preview");
        Surface display = new Surface("demo-display");
        request("nSetPreviewSurface(1, Surface(\"demo-preview\"))",
                () -> ImsVTProvider.nSetPreviewSurface(CALL_ID, preview), 0,
                new Expected("SET_PREVIEW_SURFACE", "id", CALL_ID | SURFACE_PRESENT, "surface", true,
                        "producer", "demo-preview"));
        note("id 257 is call 1 with the flag 0x100 that says a producer follows; the service asked"
                + " that producer its name");
        request("nSetDisplaySurface(1, Surface(\"demo-display\"))",
                () -> ImsVTProvider.nSetDisplaySurface(CALL_ID, display), 0,
                new Expected("SET_DISPLAY_SURFACE", "id", CALL_ID | SURFACE_PRESENT, "surface", true,
                        "producer", "demo-display"));
        event("the service hands over a producer of its own", CALL_ID, 1002, 1280, 720, 0,
                "remote video", "", "peer-display");

        request("nSetDeviceOrientation(1, 90)", () -> ImsVTProvider.nSetDeviceOrientation(CALL_ID, 90),
                0, new Expected("SET_DEVICE_ORIENTATION", "id", CALL_ID, "orientation", 90));
        request("nSetUIMode(1, 2)", () -> ImsVTProvider.nSetUIMode(CALL_ID, 2), 0,
                new Expected("SET_UI_MODE", "id", CALL_ID, "mode", 2));

        section("A session modification, requested and answered");
        request("nRequestPeerConfig(1, \"video=1280x720@30\")",
                () -> ImsVTProvider.nRequestPeerConfig(CALL_ID, "video=1280x720@30"), 0,
                new Expected("REQUEST_SESSION_MODIFY", "id", CALL_ID, "config", "video=1280x720@30"));
        event("the peer asks for a lower resolution", CALL_ID, 1003, 0, 0, 0, "video=640x480@15", "",
                null);
        request("nResponseLocalConfig(1, \"video=640x480@15\")",
                () -> ImsVTProvider.nResponseLocalConfig(CALL_ID, "video=640x480@15"), 0,
                new Expected("RESPONSE_SESSION_MODIFY", "id", CALL_ID, "config", "video=640x480@15"));

        section("Snapshot and recording");
        final String snapshotPath = new File(mRunDir, "snapshot.jpg").getPath();
        final String recordingPath = new File(mRunDir, "call.mp4").getPath();
        serviceCommand("the service is told to answer SNAPSHOT with -22",
                Json.object("cmd", "status", "name", "SNAPSHOT", "value", -22));
        request("nSnapshot(1, 0, \"" + snapshotPath + "\")",
                () -> ImsVTProvider.nSnapshot(CALL_ID, 0, snapshotPath), -22,
                new Expected("SNAPSHOT", "id", CALL_ID, "type", 0, "text", snapshotPath));
        note("the service's status reaches Java unchanged");
        request("nStartRecording(1, 1, \"" + recordingPath + "\", 4096)",
                () -> ImsVTProvider.nStartRecording(CALL_ID, 1, recordingPath, 4096L), 0,
                new Expected("START_RECORDING", "id", CALL_ID, "type", 1, "text", recordingPath,
                        "value", 4096));
        request("nStopRecording(1)", () -> ImsVTProvider.nStopRecording(CALL_ID), 0,
                new Expected("STOP_RECORDING", "id", CALL_ID));

        crashAndReconnect();

        section("The call goes on with the new service");
        request("nUpdateNetworkTable(1, 5, \"wlan0\")",
                () -> ImsVTProvider.nUpdateNetworkTable(1, 5, "wlan0"), 0,
                new Expected("UPDATE_NETWORK_TABLE", "flag", true, "value", 5, "text", "wlan0"));
        request("nTriggerGetOperatorId()", ImsVTProvider::nTriggerGetOperatorId, 0,
                new Expected("TRIGGER_GET_OPERATOR_ID"));
        event("the new service answers with the operator id", CALL_ID, 1004, 0, 0, 0, "00101", "", null);
        request("nTagSocketWithUid(10123)", () -> ImsVTProvider.nTagSocketWithUid(10123), 0,
                new Expected("TAG_SOCKET_WITH_UID", "uid", 10123));

        section("The call ends");
        request("nFinalization(1)", () -> ImsVTProvider.nFinalization(CALL_ID), 0,
                new Expected("FINALIZATION", "id", CALL_ID));
        preview.release();
        display.release();

        begin("the service quits");
        Map<String, Object> quit = mService.command(Json.object("cmd", "quit"));
        require(quit != null && Boolean.TRUE.equals(quit.get("ok")), "no reply to quit: " + quit);
        Integer exit = mService.awaitExit(WAIT_MS);
        require(exit != null && exit == 0, "vt-service did not exit with 0 ("
                + (exit == null ? "still running" : describeExit(exit)) + ")");
        require(mService.pending().isEmpty(),
                "the service recorded requests that nobody made: " + mService.pending());
        System.out.printf("%s%3d  vt-service quit (exit 0); it recorded nothing else%n", at(), mStep);
        Event gone = mEvents.poll(WAIT_MS, TimeUnit.MILLISECONDS);
        require(gone != null, "no service-died event after the service quit");
        System.out.printf("                Java received %s%n", gone);
        note("a service that quits is gone all the same: the library reports its death too");
        requireServiceDied(gone);
        require(mEvents.isEmpty(), "events that nobody expected: " + mEvents);

        System.out.println();
        System.out.printf("Every step did what it should: %d steps in %.1f s.%n", mStep,
                (System.nanoTime() - start) / 1e9);
        System.out.println("The library's own log: " + mLogFile + " (" + countLines(mLogFile) + " lines)");
    }

    /** The service dies mid-call; Java hears of it; a new service comes up; the next request reconnects. */
    private void crashAndReconnect() throws Exception {
        section("The service crashes in the middle of the call");
        begin("crash");
        final long logMark = new File(mLogFile).length();
        final long pid = mService.pid();
        final long crashAt = System.nanoTime();
        mService.send(Json.object("cmd", "crash"));
        Integer exit = mService.awaitExit(WAIT_MS);
        require(exit != null, "vt-service (pid " + pid + ") still runs after the crash command");
        System.out.printf("%s%3d  {\"cmd\":\"crash\"} -> vt-service (pid %d) died: %s%n", at(), mStep,
                pid, describeExit(exit));

        begin("the service-died event");
        Event died = mEvents.poll(WAIT_MS, TimeUnit.MILLISECONDS);
        require(died != null, "no event within " + WAIT_MS / 1000 + " s of the crash");
        System.out.printf("%s%3d  Java received %s%n", at(), mStep, died);
        System.out.printf("                on %s, %s after the crash command%n", died.thread,
                millis(died.atNanos - crashAt));
        requireServiceDied(died);
        require(mEvents.isEmpty(), "more events than the one: " + mEvents);

        section("The service is restarted; the next request reconnects on its own");
        startService();
        final long took = request("nSwitchFeature(1, 1, 0)",
                () -> ImsVTProvider.nSwitchFeature(CALL_ID, 1, 0), 0,
                new Expected("SETUP_VTSERVICE", "client", 0),
                new Expected("SWITCH_FEATURE", "id", CALL_ID, "value1", 1, "value2", 0));
        System.out.printf("                reconnected inside this request: it found no client, made one that looked%n"
                + "                media.VTS up, watched it and registered with it, then sent SWITCH_FEATURE;%n"
                + "                %s from the call to its status%n", millis(took));
        printLogSince(logMark, "what the library logged from the crash to the reconnection");
    }

    // ------------------------------------------------------------------------------------
    // Steps

    private void section(String title) {
        System.out.println();
        System.out.println("== " + title);
    }

    private void note(String text) {
        System.out.println("                (" + text + ")");
    }

    /** Starts a step: numbers it, names it for a failure, and arms the watchdog. */
    private void begin(String name) {
        mStep++;
        mStepName = name;
        if (mStepTimer != null) mStepTimer.cancel(false);
        final int step = mStep;
        mStepTimer = mWatchdog.schedule(() -> {
            System.out.println();
            System.out.println("FAILED at step " + step + " (" + name + "): no result within "
                    + STEP_LIMIT_MS / 1000 + " s");
            System.out.flush();
            stopServices();
            Runtime.getRuntime().halt(3);
        }, STEP_LIMIT_MS, TimeUnit.MILLISECONDS);
    }

    private static void require(boolean ok, String otherwise) throws StepFailure {
        if (!ok) throw new StepFailure(otherwise);
    }

    private void startService() throws Exception {
        begin("start vt-service");
        final long t0 = System.nanoTime();
        try {
            mService = ServiceProcess.of(mServiceExecutable)
                    .stderrTo(new File(mRunDir, "vt-service.stderr"))
                    .pidFile(Paths.get(mRunDir.getPath(), "vt-service.pids"))
                    .start();
        } catch (AssertionError e) {
            throw new StepFailure(e.getMessage() + " (see " + mRunDir + "/vt-service.stderr)");
        }
        synchronized (mStarted) {
            mStarted.add(mService);
        }
        Map<String, Object> ready = mService.ready();
        System.out.printf("%s%3d  vt-service started (pid %s) and registered %s, in %s%n", at(), mStep,
                ready.get("pid"), ready.get("name"), millis(System.nanoTime() - t0));
    }

    private void serviceCommand(String what, String json) throws Exception {
        begin(what);
        Map<String, Object> reply = mService.command(json);
        require(reply != null && Boolean.TRUE.equals(reply.get("ok")), "vt-service answered " + reply);
        System.out.printf("%s%3d  %s: %s%n", at(), mStep, what, json);
    }

    /**
     * One native request: its status must be {@code status}, and the service must have
     * recorded exactly the transactions expected, in order, with those decoded fields.
     */
    private long request(String call, IntSupplier op, int status, Expected... expected) throws Exception {
        begin(call);
        final long t0 = System.nanoTime();
        final int got = op.getAsInt();
        final long took = System.nanoTime() - t0;
        System.out.printf("%s%3d  %-60s -> status %d  (%s)%n", at(), mStep, call, got, millis(took));
        require(got == status, "status " + got + ", expected " + status);
        for (Expected e : expected) {
            Map<String, Object> tx = mService.poll(null, WAIT_MS);
            require(tx != null, "the service recorded no " + e.name + " transaction");
            System.out.println("                service recorded " + describe(tx));
            require(e.name.equals(tx.get("name")), "the service recorded " + tx.get("name")
                    + " where " + e.name + " was expected");
            require(!tx.containsKey("error"), "the service could not decode it: " + tx.get("error"));
            for (Map.Entry<String, Object> f : e.fields.entrySet()) {
                require(Objects.equals(f.getValue(), tx.get(f.getKey())),
                        e.name + " recorded " + f.getKey() + "=" + show(tx.get(f.getKey()))
                                + ", expected " + show(f.getValue()));
            }
        }
        require(mService.pending().isEmpty(),
                "the request made more transactions than expected: " + mService.pending());
        require(mEvents.isEmpty(), "an event that nobody sent: " + mEvents.peek());
        return took;
    }

    private static void requireServiceDied(Event e) throws StepFailure {
        require(e.msg == MSG_SERVICE_DIED && e.id == -1 && e.arg1 == 0 && e.arg2 == 0 && e.arg3 == 0
                && "".equals(e.obj1) && "".equals(e.obj2) && e.obj3 == null,
                "expected postEventFromNative(msg=8002, id=-1, 0, 0, 0, \"\", \"\", null)");
    }

    /** The service sends one event; the provider must receive exactly it. */
    private void event(String what, int id, int msg, int arg1, int arg2, int arg3, String str1,
            String str2, String producer) throws Exception {
        begin("event: " + what);
        List<Object> cmd = new ArrayList<>(Arrays.asList("cmd", "event", "id", id, "msg", msg, "arg1", arg1,
                "arg2", arg2, "arg3", arg3, "str1", str1, "str2", str2));
        if (producer != null) {
            cmd.add("producer");
            cmd.add(producer);
        }
        final String json = Json.object(cmd.toArray());
        Map<String, Object> reply = mService.command(json);
        System.out.printf("%s%3d  %s:%n                service sent %s%n", at(), mStep, what, json);
        require(reply != null && Boolean.TRUE.equals(reply.get("ok")), "vt-service answered " + reply);
        require(Long.valueOf(0).equals(reply.get("status")),
                "the callback transaction returned " + reply.get("status"));
        // The callback transaction returns only after Java has taken the event, so it is
        // queued by now; the bound is for a slow machine.
        Event e = mEvents.poll(WAIT_MS, TimeUnit.MILLISECONDS);
        require(e != null, "the provider received no event");
        System.out.println("                Java received " + e);
        System.out.println("                  on " + e.thread);
        require(e.msg == msg && e.id == id && e.arg1 == arg1 && e.arg2 == arg2 && e.arg3 == arg3
                && str1.equals(e.obj1) && str2.equals(e.obj2), "the event's fields differ from those sent");
        require(mEvents.isEmpty(), "more than one event: " + mEvents);
        if (producer == null) {
            require(e.obj3 == null, "a surface came with an event that carried no producer");
            return;
        }
        require(e.obj3 instanceof Surface, "expected an android.view.Surface, got " + show(e.obj3));
        Surface surface = (Surface) e.obj3;
        String name = surface.getProducerName();
        System.out.println("                the Surface's producer answers to \"" + name + "\" (it lives in vt-service)");
        require(producer.equals(name), "the Surface's producer is \"" + name + "\", expected \""
                + producer + "\"");
        surface.release();
    }

    // ------------------------------------------------------------------------------------
    // Helpers

    private void stopServices() {
        synchronized (mStarted) {
            for (ServiceProcess s : mStarted) s.close();
        }
    }

    private static Map<String, Object> camera(int id, int w, int h, int degree, int facing, int hal) {
        Map<String, Object> m = new LinkedHashMap<>();
        m.put("id", (long) id);
        m.put("max_width", (long) w);
        m.put("max_height", (long) h);
        m.put("degree", (long) degree);
        m.put("facing", (long) facing);
        m.put("hal", (long) hal);
        return m;
    }

    /** Values as the JSON reader gives them: integers as Long. */
    private static Object normal(Object v) {
        return v instanceof Integer ? (Object) Long.valueOf((Integer) v) : v;
    }

    private static final Set<String> NOT_FIELDS = new HashSet<>(Arrays.asList("event", "code", "name", "status", "hex"));

    /** A transaction record as a person reads it: name, status, decoded fields, size. */
    private static String describe(Map<String, Object> tx) {
        StringBuilder b = new StringBuilder();
        b.append(tx.get("name")).append(" (status ").append(tx.get("status")).append(")");
        List<?> records = null;
        for (Map.Entry<String, Object> f : tx.entrySet()) {
            if (NOT_FIELDS.contains(f.getKey())) continue;
            if ("records".equals(f.getKey()) && f.getValue() instanceof List) {
                records = (List<?>) f.getValue();
                continue;
            }
            b.append(' ').append(f.getKey()).append('=').append(show(f.getValue()));
        }
        Object hex = tx.get("hex");
        if (hex instanceof String) b.append(", ").append(((String) hex).length() / 2).append(" bytes");
        if (records != null) {
            for (int i = 0; i < records.size(); i++) {
                b.append("\n                  record ").append(i).append(':');
                Object r = records.get(i);
                if (r instanceof Map) {
                    for (Map.Entry<?, ?> f : ((Map<?, ?>) r).entrySet()) {
                        b.append(' ').append(f.getKey()).append('=').append(f.getValue());
                    }
                }
            }
        }
        return b.toString();
    }

    private static String show(Object v) {
        if (v instanceof String) return Json.quote((String) v);
        return String.valueOf(v);
    }

    /** The time since the start, as the column that begins each step line. */
    private String at() {
        return String.format("%7.2fs ", (System.nanoTime() - mStartNanos) / 1e9);
    }

    private static final String[] SIGNALS = {null, "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL",
        "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2",
        "SIGPIPE", "SIGALRM", "SIGTERM"};

    /** A process's end as a person reads it: Java reports a death by signal N as 128 + N. */
    static String describeExit(int status) {
        if (status > 128 && status - 128 < SIGNALS.length) return "killed by " + SIGNALS[status - 128];
        if (status > 128) return "killed by signal " + (status - 128);
        return "exit status " + status;
    }

    private static String millis(long nanos) {
        return String.format("%.1f ms", nanos / 1e6);
    }

    private static long countLines(String path) throws IOException {
        try (Stream<String> lines = java.nio.file.Files.lines(Paths.get(path), StandardCharsets.UTF_8)) {
            return lines.count();
        }
    }

    /** Prints the library's log lines written since {@code mark} (a file length). */
    private void printLogSince(long mark, String title) throws IOException {
        List<String> lines = new ArrayList<>();
        try (RandomAccessFile f = new RandomAccessFile(mLogFile, "r")) {
            f.seek(mark);
            byte[] rest = new byte[(int) (f.length() - mark)];
            f.readFully(rest);
            for (String line : new String(rest, StandardCharsets.UTF_8).split("\n")) {
                if (!line.isEmpty()) lines.add(line);
            }
        }
        System.out.println("                " + title + " (" + lines.size() + " lines):");
        for (String line : lines) System.out.println("                  " + line);
    }
}
