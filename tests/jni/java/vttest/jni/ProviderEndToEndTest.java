package vttest.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static vttest.jni.HostLog.D;
import static vttest.jni.HostLog.E;
import static vttest.jni.HostLog.I;

import android.view.Surface;
import com.quorvane.ims.internal.ImsVTProvider;
import com.quorvane.ims.internal.VTSource.Resolution;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.IntSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import vttest.support.Json;
import vttest.support.Processes;
import vttest.support.ServiceProcess;

/**
 * The library in a real JVM (run with -Xcheck:jni) against servicemanager and vt-service. The
 * library's state is process-wide, so the tests run in order: binding while the service is
 * still absent, every native request, statuses, events, the service's death and return.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class ProviderEndToEndTest {
    /** Run in the device world, on the platform's libbinder (device/vt-device sets VT_BINDER). */
    private static final boolean ON_THE_PLATFORMS_BINDER = "platform".equals(System.getenv("VT_BINDER"));

    private static final long WAIT_MS = 20_000;

    private static final HostLog log = new HostLog();
    private static final LinkedBlockingQueue<Object[]> events = new LinkedBlockingQueue<>();
    private static ServiceProcess service;
    private static Process serviceManager;  // one this test started in place of the world's

    /**
     * A child process of the test, sharing its binder world (HOST_BINDER_DIR) and its stderr.
     * A sanitizer runtime preloaded into this JVM is not handed on: the children carry their own.
     */
    static ProcessBuilder childOf(ProcessBuilder b) {
        b.environment().remove("LD_PRELOAD");
        return b.redirectError(ProcessBuilder.Redirect.INHERIT);
    }

    @BeforeAll
    static void load() {
        ImsVTProvider.loadNativeLibrary();
        ImsVTProvider.setEventListener((msg, id, a1, a2, a3, o1, o2, o3) ->
                events.add(new Object[] {msg, id, a1, a2, a3, o1, o2, o3}));
    }

    @AfterAll
    static void stop() throws Exception {
        if (service != null) service.close();
        if (serviceManager != null) {
            serviceManager.destroyForcibly();
            serviceManager.waitFor(WAIT_MS, TimeUnit.MILLISECONDS);
        }
    }

    private static Object[] nextEvent() throws InterruptedException {
        Object[] e = events.poll(WAIT_MS, TimeUnit.MILLISECONDS);
        if (e == null) throw new AssertionError("no event reached Java");
        return e;
    }

    private static void waitUntil(String what, java.util.concurrent.Callable<Boolean> cond) throws Exception {
        long deadline = System.currentTimeMillis() + WAIT_MS;
        while (!cond.call()) {
            if (System.currentTimeMillis() > deadline) throw new AssertionError("timed out: " + what);
            Thread.sleep(5);
        }
    }

    private static long num(Map<String, Object> rec, String key) {
        Object v = rec.get(key);
        if (!(v instanceof Long)) throw new AssertionError("no " + key + " in " + rec);
        return (Long) v;
    }

    @Test
    @Order(1)
    void loadingLogsAndBindingWaitsForTheServiceThenRegisters() throws Exception {
        List<HostLog.Line> all = log.all();
        assertTrue(all.contains(D("Entering JNI_OnLoad\n")), all.toString());

        log.mark();
        CompletableFuture<Integer> init = CompletableFuture.supplyAsync(ImsVTProvider::nInitRefVTP);
        // One lookup that found nothing in getService's wait, then the service comes.
        waitUntil("a lookup", () -> log.count("[VTC] after getVTService") >= 1);
        service = ServiceProcess.vtService();
        assertEquals(0, init.get(WAIT_MS, TimeUnit.MILLISECONDS));
        assertEquals(0L, num(service.next("SETUP_VTSERVICE"), "client"));

        List<String> texts = log.textsSince();
        long before = log.count(I("[VTC] before getVTService"));
        assertTrue(before >= 2, texts.toString());
        assertEquals(before, log.count(I("[VTC] after getVTService")));
        assertEquals(1, log.count(I("[VTC] Add DeathNotifier")));
        assertEquals(Arrays.asList(I("[JNI] Entering InitRefVTP"), I("[JNI] Entering native_init"),
                E("[JNI] (g_client == 0)"), D("[VTC] getVTClient"), D("[VTC] getVTService+")),
                log.since().subList(0, 5));
        List<HostLog.Line> since = log.since();
        assertEquals(Arrays.asList(I("[VTC] Add DeathNotifier"), D("[VTC] getVTService-"),
                D("[VTC] mVTService != 0"), D("[JNI] native_init Leave"), I("[JNI] Leaving InitRefVTP")),
                since.subList(since.size() - 5, since.size()));

        // Bound and connected: a second call binds nothing and makes no client.
        log.mark();
        assertEquals(0, ImsVTProvider.nInitRefVTP());
        assertEquals(Arrays.asList(I("[JNI] Entering InitRefVTP"), I("[JNI] Entering native_init"),
                I("[JNI] native_init Entering (Already init Provider)"), D("[JNI] native_init Leave"),
                I("[JNI] Leaving InitRefVTP")), log.since());
        assertTrue(service.pending().isEmpty(), service.pending().toString());
    }

    /** One native call, the transaction it must cause, and fields the service must record. */
    private static final class Row {
        final String what;
        final IntSupplier call;
        final String transaction;
        final Map<String, Object> fields = new HashMap<>();

        Row(String what, IntSupplier call, String transaction, Object... kv) {
            this.what = what;
            this.call = call;
            this.transaction = transaction;
            for (int i = 0; i < kv.length; i += 2) fields.put((String) kv[i], kv[i + 1]);
        }
    }

    private static Resolution res(int id, int w, int h, int degree, int facing, int hal) {
        return new Resolution(id, w, h, degree, facing, hal);
    }

    private static List<Object> records(int[]... rows) {
        List<Object> out = new ArrayList<>();
        for (int[] r : rows) {
            Map<String, Object> m = new HashMap<>();
            String[] names = {"id", "max_width", "max_height", "degree", "facing", "hal"};
            for (int i = 0; i < 6; i++) m.put(names[i], (long) r[i]);
            out.add(m);
        }
        return out;
    }

    private static String hex(String s) {
        StringBuilder b = new StringBuilder();
        for (byte x : s.getBytes(StandardCharsets.UTF_8)) b.append(String.format("%02x", x & 0xff));
        return b.toString();
    }

    @Test
    @Order(2)
    void everyNativeReachesTheServiceWithItsFields() throws Exception {
        String text = "h\u00e9llo \u20ac \ud83d\ude00";  // two-, three- and four-byte UTF-8
        Surface preview = new Surface("preview-producer");
        Surface display = new Surface("display-producer");
        Resolution[] two = {res(10, 640, 480, 90, 1, 0), res(11, 1280, 720, 270, 0, 1)};
        Resolution[] holed = {res(1, 2, 3, 4, 5, 6), null, res(7, 8, 9, 10, 11, 12)};
        Resolution[] four = {res(1, 1, 1, 1, 1, 1), res(2, 2, 2, 2, 2, 2), res(3, 3, 3, 3, 3, 3),
                res(4, 4, 4, 4, 4, 4)};
        int[] zero = {0, 0, 0, 0, 0, 0};
        Row[] rows = {
            new Row("initialization", () -> ImsVTProvider.nInitialization(5, 7), "INITIALIZATION",
                    "value1", 2L, "value2", 5L, "value3", 7L),
            new Row("finalization", () -> ImsVTProvider.nFinalization(3), "FINALIZATION", "id", 3L),
            new Row("camera", () -> ImsVTProvider.nSetCamera(1, -1), "SET_CAMERA", "id", 1L, "camera", -1L),
            new Row("no preview surface", () -> ImsVTProvider.nSetPreviewSurface(3, null),
                    "SET_PREVIEW_SURFACE", "id", 3L, "surface", false),
            new Row("preview surface", () -> ImsVTProvider.nSetPreviewSurface(3, preview),
                    "SET_PREVIEW_SURFACE", "id", 0x103L, "surface", true, "producer", "preview-producer"),
            new Row("no display surface", () -> ImsVTProvider.nSetDisplaySurface(4, null),
                    "SET_DISPLAY_SURFACE", "id", 4L, "surface", false),
            new Row("display surface", () -> ImsVTProvider.nSetDisplaySurface(4, display),
                    "SET_DISPLAY_SURFACE", "id", 0x104L, "surface", true, "producer", "display-producer"),
            new Row("orientation", () -> ImsVTProvider.nSetDeviceOrientation(1, 270),
                    "SET_DEVICE_ORIENTATION", "id", 1L, "orientation", 270L),
            new Row("ui mode -1", () -> ImsVTProvider.nSetUIMode(1, -1), "SET_UI_MODE", "id", 1L, "mode", -1L),
            new Row("peer config null", () -> ImsVTProvider.nRequestPeerConfig(1, null),
                    "REQUEST_SESSION_MODIFY", "id", 1L, "config", ""),
            new Row("peer config empty", () -> ImsVTProvider.nRequestPeerConfig(1, ""),
                    "REQUEST_SESSION_MODIFY", "id", 1L, "config", ""),
            new Row("peer config non-ASCII", () -> ImsVTProvider.nRequestPeerConfig(1, text),
                    "REQUEST_SESSION_MODIFY", "id", 1L, "config", text),
            new Row("local config", () -> ImsVTProvider.nResponseLocalConfig(2, text),
                    "RESPONSE_SESSION_MODIFY", "id", 2L, "config", text),
            new Row("local config null", () -> ImsVTProvider.nResponseLocalConfig(2, null),
                    "RESPONSE_SESSION_MODIFY", "id", 2L, "config", ""),
            new Row("snapshot", () -> ImsVTProvider.nSnapshot(3, -1, null), "SNAPSHOT",
                    "id", 3L, "type", -1L, "text", ""),
            new Row("recording", () -> ImsVTProvider.nStartRecording(4, -1, text, 0x100000005L),
                    "START_RECORDING", "id", 4L, "type", -1L, "text", text, "value", 5L),
            new Row("recording null", () -> ImsVTProvider.nStartRecording(4, 2, null, -7L),
                    "START_RECORDING", "id", 4L, "type", 2L, "text", "", "value", -7L),
            new Row("stop recording", () -> ImsVTProvider.nStopRecording(4), "STOP_RECORDING", "id", 4L),
            new Row("switch feature", () -> ImsVTProvider.nSwitchFeature(1, 2, 3), "SWITCH_FEATURE",
                    "id", 1L, "value1", 2L, "value2", 3L),
            new Row("network table off", () -> ImsVTProvider.nUpdateNetworkTable(0, 6, "wifi"),
                    "UPDATE_NETWORK_TABLE", "flag", false, "value", 6L, "text", "wifi"),
            new Row("network table on", () -> ImsVTProvider.nUpdateNetworkTable(5, 6, null),
                    "UPDATE_NETWORK_TABLE", "flag", true, "value", 6L, "text", ""),
            new Row("operator id", ImsVTProvider::nTriggerGetOperatorId, "TRIGGER_GET_OPERATOR_ID"),
            new Row("socket uid", () -> ImsVTProvider.nTagSocketWithUid(10123), "TAG_SOCKET_WITH_UID",
                    "uid", 10123L),
            new Row("camera parameters null", () -> ImsVTProvider.nSetCameraParameters(5, null),
                    "SET_CAMERA_PARAMETERS", "id", 5L, "count", 0L, "records", Collections.emptyList()),
            new Row("camera parameters empty",
                    () -> ImsVTProvider.nSetCameraParameters(5, new Resolution[0]),
                    "SET_CAMERA_PARAMETERS", "id", 5L, "count", 0L, "records", Collections.emptyList()),
            new Row("camera parameters two", () -> ImsVTProvider.nSetCameraParameters(5, two),
                    "SET_CAMERA_PARAMETERS", "id", 5L, "count", 2L,
                    "records", records(new int[] {10, 640, 480, 90, 1, 0}, new int[] {11, 1280, 720, 270, 0, 1})),
            new Row("camera parameters null element", () -> ImsVTProvider.nSetCameraParameters(5, holed),
                    "SET_CAMERA_PARAMETERS", "id", 5L, "count", 3L,
                    "records", records(new int[] {1, 2, 3, 4, 5, 6}, zero, zero)),
            new Row("camera parameters only", () -> ImsVTProvider.nSetCameraParametersOnly(two),
                    "SET_CAMERA_PARAMETERS_ONLY", "count", 2L,
                    "records", records(new int[] {10, 640, 480, 90, 1, 0}, new int[] {11, 1280, 720, 270, 0, 1})),
            new Row("camera parameters with sim", () -> ImsVTProvider.nSetCameraParametersWithSim(1, 2, four),
                    "SET_CAMERA_PARAMETERS_WITH_SIM", "id", 1L, "sim_id", 2L, "count", 4L,
                    "records", records(new int[] {1, 1, 1, 1, 1, 1}, new int[] {2, 2, 2, 2, 2, 2},
                            new int[] {3, 3, 3, 3, 3, 3}, new int[] {4, 4, 4, 4, 4, 4})),
            new Row("camera parameters with sim null",
                    () -> ImsVTProvider.nSetCameraParametersWithSim(1, 2, null),
                    "SET_CAMERA_PARAMETERS_WITH_SIM", "id", 1L, "sim_id", 2L, "count", 0L),
        };
        for (Row row : rows) {
            assertEquals(0, row.call.getAsInt(), row.what);
            Map<String, Object> rec = service.next(row.transaction);
            for (Map.Entry<String, Object> f : row.fields.entrySet()) {
                assertEquals(f.getValue(), rec.get(f.getKey()), row.what + ": " + f.getKey() + " in " + rec);
            }
        }
        // The text goes out as its UTF-8 bytes.
        assertEquals(0, ImsVTProvider.nSnapshot(9, 1, text));
        assertTrue(((String) service.next("SNAPSHOT").get("hex")).contains(hex(text)));
        assertTrue(service.pending().isEmpty(), service.pending().toString());
        preview.release();
        display.release();
    }

    @Test
    @Order(3)
    void textsOfTheCameraAndSurfacePaths() throws Exception {
        log.mark();
        assertEquals(0, ImsVTProvider.nSetCameraParameters(5, new Resolution[] {res(1, 2, 3, 4, 5, 6), null, null}));
        assertEquals(Arrays.asList(I("[JNI] Entering SetCameraParameters"),
                E("[JNI] SetCameraParameters (sens_res[1]=NULL)"), I("[JNI] Leaving SetCameraParameters")),
                log.since());
        log.mark();
        assertEquals(0, ImsVTProvider.nSetCameraParameters(5, null));
        assertEquals(Arrays.asList(I("[JNI] Entering SetCameraParameters"),
                E("[JNI] SetCameraParameters (sens_info = NULL)")), log.since());
        log.mark();
        assertEquals(0, ImsVTProvider.nSetCameraParametersOnly(new Resolution[0]));
        assertEquals(Arrays.asList(I("[JNI] Entering SetCameraParametersOnly"),
                E("[JNI] SetCameraParametersOnly (sens_res number = 0)"),
                I("[JNI] Leaving setCameraParametersOnly")), log.since());
        log.mark();
        assertEquals(0, ImsVTProvider.nSetPreviewSurface(3, null));
        assertEquals(Arrays.asList(I("[JNI] Entering SetPreviewSurface"),
                E("[JNI] SetPreviewSurface (surface = (nil))"), I("[JNI] Leaving SetPreviewSurface")),
                log.since());
        for (int i = 0; i < 4; i++) service.next(null);
    }

    @Test
    @Order(4)
    void thousandsOfCameraElementsGoOutInOneRequest() throws Exception {
        Resolution[] many = new Resolution[5000];
        for (int i = 0; i < many.length; i++) many[i] = res(i, i + 1, i + 2, i + 3, i + 4, i + 5);
        assertEquals(0, ImsVTProvider.nSetCameraParametersWithSim(1, 2, many));
        Map<String, Object> rec = service.next("SET_CAMERA_PARAMETERS_WITH_SIM");
        assertEquals(5000L, num(rec, "count"));
        @SuppressWarnings("unchecked")
        List<Map<String, Object>> got = (List<Map<String, Object>>) rec.get("records");
        assertEquals(5000, got.size());
        assertEquals(4999L, got.get(4999).get("id"));
        assertEquals(5004L, got.get(4999).get("hal"));
    }

    @Test
    @Order(5)
    void statusesComeBackUnchangedWithTheirTexts() throws Exception {
        Object[][] natives = {
            {(IntSupplier) () -> ImsVTProvider.nInitialization(1, 2), "Initialization", "Initialization", "Initialization"},
            {(IntSupplier) () -> ImsVTProvider.nFinalization(1), "Finalization", "Finalization", "Finalization"},
            {(IntSupplier) () -> ImsVTProvider.nSetCamera(1, 2), "SetCamera", "SetCamera", "SetCamera"},
            {(IntSupplier) () -> ImsVTProvider.nSetPreviewSurface(1, null), "SetPreviewSurface", "SetPreviewSurface", "SetPreviewSurface"},
            {(IntSupplier) () -> ImsVTProvider.nSetDisplaySurface(1, null), "SetDisplaySurface", "SetDisplaySurface", "SetDisplaySurface"},
            {(IntSupplier) () -> ImsVTProvider.nSetDeviceOrientation(1, 2), "SetDeviceOrientation", "SetDeviceOrientation", "SetDeviceOrientation"},
            {(IntSupplier) () -> ImsVTProvider.nSetUIMode(1, 2), "SetUIMode", "SetUIMode", "SetUIMode"},
            {(IntSupplier) () -> ImsVTProvider.nRequestPeerConfig(1, "c"), "RequestPeerConfig", "RequestPeerConfig", "RequestPeerConfig"},
            {(IntSupplier) () -> ImsVTProvider.nResponseLocalConfig(1, "c"), "ResponseLocalConfig", "ResponseLocalConfig", "ResponseLocalConfig"},
            {(IntSupplier) () -> ImsVTProvider.nSnapshot(1, 2, "s"), "Snapshot(", "Snapshot(", "Snapshot"},
            {(IntSupplier) () -> ImsVTProvider.nStartRecording(1, 2, "r", 3), "StartRecording", "StartRecording", "StartRecording"},
            {(IntSupplier) () -> ImsVTProvider.nStopRecording(1), "StopRecording", "StopRecording", "StopRecording"},
            {(IntSupplier) () -> ImsVTProvider.nSwitchFeature(1, 2, 3), "SwitchFeature", "SwitchFeature", "SwitchFeature"},
            {(IntSupplier) () -> ImsVTProvider.nUpdateNetworkTable(1, 2, "t"), "UpdateNetworkTable", "UpdateNetworkTable", "UpdateNetworkTable"},
            {(IntSupplier) ImsVTProvider::nTriggerGetOperatorId, "TriggerGetOperatorId", "triggerGetOperatorId", "triggerGetOperatorId"},
            {(IntSupplier) () -> ImsVTProvider.nTagSocketWithUid(1), "TagSocketWithUid", "TagSocketWithUid", "TagSocketWithUid"},
            {(IntSupplier) () -> ImsVTProvider.nSetCameraParameters(1, new Resolution[] {res(1, 1, 1, 1, 1, 1)}), "SetCameraParameters", "SetCameraParameters", "SetCameraParameters"},
            {(IntSupplier) () -> ImsVTProvider.nSetCameraParametersOnly(new Resolution[] {res(1, 1, 1, 1, 1, 1)}), "SetCameraParametersOnly", "SetCameraParametersOnly", "setCameraParametersOnly"},
            {(IntSupplier) () -> ImsVTProvider.nSetCameraParametersWithSim(1, 2, new Resolution[] {res(1, 1, 1, 1, 1, 1)}), "SetCameraParametersWithSim", "SetCameraParametersWithSim", "SetCameraParametersWithSim"},
        };
        for (int status : new int[] {0, -19, 1}) {
            service.setStatus("*", status);
            for (Object[] n : natives) {
                String what = n[1] + " with status " + status;
                log.mark();
                assertEquals(status, ((IntSupplier) n[0]).getAsInt(), what);
                service.next(null);
                assertEquals(1, log.count(I("[JNI] Entering " + n[1])), what);
                assertEquals(status == 0 ? 0 : 1, log.count(E("[JNI] " + n[2] + " (failed)")), what);
                assertEquals(status == 0 ? 1 : 0, log.count(I("[JNI] Leaving " + n[3])), what);
            }
        }
        service.setStatus("*", 0);
    }

    @Test
    @Order(6)
    void eventsReachJavaWithTheMessageFirst() throws Exception {
        events.clear();
        service.commandOk("{\"cmd\":\"event\",\"id\":7,\"msg\":100,\"arg1\":1,\"arg2\":2,\"arg3\":3,"
                + "\"str1\":\"first\",\"str2\":\"second\"}");
        assertArrayEquals(new Object[] {100, 7, 1, 2, 3, "first", "second", null}, nextEvent());

        service.commandOk("{\"cmd\":\"event\",\"id\":8,\"msg\":101,\"producer\":\"peer-display\"}");
        Object[] e = nextEvent();
        assertEquals(101, e[0]);
        assertEquals("", e[5]);
        assertEquals("", e[6]);
        Surface s = assertInstanceOf(Surface.class, e[7]);
        assertEquals("peer-display", s.getProducerName());

        // Supplementary characters arrive as the Java string of their characters.
        String emoji = "\ud83d\ude00x";
        String mixed = "h\u00e9llo \u20ac \ud83c\udf89!";
        service.commandOk("{\"cmd\":\"event\",\"id\":9,\"msg\":102,\"str1\":" + Json.quote(emoji)
                + ",\"str2\":" + Json.quote(mixed) + "}");
        e = nextEvent();
        assertEquals(emoji, e[5]);
        assertEquals(mixed, e[6]);
    }

    @Test
    @Order(7)
    void anExceptionFromTheListenerIsClearedAndTheNextEventStillArrives() throws Exception {
        ImsVTProvider.EventListener collect = ImsVTProvider.getEventListener();
        ImsVTProvider.setEventListener((msg, id, a1, a2, a3, o1, o2, o3) -> {
            collect.onEvent(msg, id, a1, a2, a3, o1, o2, o3);
            if (msg == 555) throw new IllegalStateException("listener failure");
        });
        try {
            events.clear();
            log.mark();
            Map<String, Object> r = service.commandOk("{\"cmd\":\"event\",\"id\":1,\"msg\":555}");
            assertEquals(555, nextEvent()[0]);
            assertEquals(0L, num(r, "status"));
            service.commandOk("{\"cmd\":\"event\",\"id\":1,\"msg\":556}");
            assertEquals(556, nextEvent()[0]);
            assertEquals(2, log.count(D("[JNI] notify Leave")));
        } finally {
            ImsVTProvider.setEventListener(collect);
        }
    }

    @Test
    @Order(8)
    void serviceDeathIsOneEventAndTheNextRequestReconnects() throws Exception {
        events.clear();
        log.mark();
        service.crash();
        assertArrayEquals(new Object[] {8002, -1, 0, 0, 0, "", "", null}, nextEvent());
        waitUntil("the death path", () -> log.count(E("[JNI] notify set g_client = 0")) == 1);
        assertEquals(1, log.count(E("[VTC] binderDied")));

        // The next request waits for the service, makes a new client and registers it.
        log.mark();
        CompletableFuture<Integer> request =
                CompletableFuture.supplyAsync(() -> ImsVTProvider.nSetCamera(2, 1));
        // The service comes while getService waits, which finds it: one lookup, logged once.
        waitUntil("a lookup", () -> log.count("[VTC] before getVTService") >= 1);
        assertTrue(log.count(E("[JNI] (g_client == 0)")) >= 1);
        service.close();
        service = ServiceProcess.vtService();
        assertEquals(0, request.get(WAIT_MS, TimeUnit.MILLISECONDS));
        assertEquals(0L, num(service.next("SETUP_VTSERVICE"), "client"));
        Map<String, Object> cam = service.next("SET_CAMERA");
        assertEquals(2L, cam.get("id"));
        assertEquals(0, log.count("[VTC] Add DeathNotifier"));
        assertEquals(1, log.count(E("[JNI] (g_client == 0)")));
        assertEquals(1, log.count(I("[VTC] before getVTService")));
        assertEquals(1, log.count(I("[VTC] after getVTService")));

        // Events reach Java from the new service, and no second death event came.
        service.commandOk("{\"cmd\":\"event\",\"id\":3,\"msg\":200}");
        Object[] e = nextEvent();
        assertEquals(200, e[0]);
        assertNull(events.poll());
    }

    /** raw_event_peer's output lines, read by a thread of their own. */
    private static LinkedBlockingQueue<String> linesOf(Process p) {
        LinkedBlockingQueue<String> lines = new LinkedBlockingQueue<>();
        Thread t = new Thread(() -> {
            try (java.io.BufferedReader r = new java.io.BufferedReader(
                    new java.io.InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
                for (String l; (l = r.readLine()) != null; ) lines.add(l);
            } catch (java.io.IOException e) {
                // the peer went away
            }
        });
        t.setDaemon(true);
        t.start();
        return lines;
    }

    private static void expectLine(LinkedBlockingQueue<String> lines, String want) throws Exception {
        assertEquals(want, lines.poll(WAIT_MS, TimeUnit.MILLISECONDS));
    }

    @Test
    @Order(9)
    void aDeletedServiceSocketIsOneDeathAndTheNextRequestReachesTheServiceAgain() throws Exception {
        assumeFalse(ON_THE_PLATFORMS_BINDER, "the host binder's own: the kernel's binder has no socket files");
        events.clear();
        // vt-service's socket is named after its endpoint, whose high half is its pid.
        String prefix = String.format("ep-%08x", service.pid());
        java.io.File[] sockets = new java.io.File(System.getenv("HOST_BINDER_DIR"))
                .listFiles((dir, name) -> name.startsWith(prefix));
        assertEquals(1, sockets.length);
        assertTrue(sockets[0].delete());
        assertArrayEquals(new Object[] {8002, -1, 0, 0, 0, "", "", null}, nextEvent());

        // The same process, reachable again under a new endpoint and registered again; the
        // library comes back to it as its second client.
        assertEquals(0, ImsVTProvider.nSetCamera(4, 1));
        assertEquals(1L, num(service.next("SETUP_VTSERVICE"), "client"));
        assertEquals(4L, service.next("SET_CAMERA").get("id"));
        assertNull(events.poll(), "a second death event");
    }

    @Test
    @Order(10)
    void serviceTextThatIsNotUtf8ArrivesWithReplacementCharacters() throws Exception {
        events.clear();
        service.crash();
        service.close();
        service = null;
        assertEquals(8002, nextEvent()[0]);

        Process peer = childOf(new ProcessBuilder(System.getenv("VT_BUILD_DIR") + "/bin/raw_event_peer")).start();
        try {
            LinkedBlockingQueue<String> lines = linesOf(peer);
            java.io.Writer in = new java.io.OutputStreamWriter(peer.getOutputStream(), StandardCharsets.UTF_8);
            expectLine(lines, "ready");
            assertEquals(0, ImsVTProvider.nSetCamera(1, 1));  // reconnects to the peer
            expectLine(lines, "registered");

            String[][] cases = {
                {"f09f988078", "\ud83d\ude00x"},  // valid: a supplementary character
                {"61ff62", "a\ufffdb"},            // a byte that never occurs in UTF-8
                {"80", "\ufffd"},                  // a lone continuation byte
                {"e28278", "\ufffdx"},             // a truncated sequence
                {"78f09f98", "x\ufffd"},           // truncated at the end of the text
                {"c0af", "\ufffd\ufffd"},         // an overlong encoding
                {"eda080", "\ufffd\ufffd\ufffd"},  // a surrogate, which modified UTF-8 would take
                {"f4908080", "\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
                {"f48fbfbf", "\udbff\udfff"},  // U+10FFFF, the last character
                {"61006200", "a"},                 // an embedded NUL ends the text handed to Java
                {"-", ""},
            };
            // Every row runs, and each that fails says so, even after an earlier one failed: a
            // fault that only a later row shows (jnicheck's report of a byte that reached the VM
            // unconverted) is not hidden behind the first.
            List<String> failed = new ArrayList<>();
            for (String[] c : cases) {
                if (!peer.isAlive()) {
                    failed.add(c[0] + " and the rows after it: the peer ended");
                    break;
                }
                try {
                    in.write("event 5 300 " + c[0] + " 6f6b\n");
                    in.flush();
                    expectLine(lines, "sent");
                    Object[] e = nextEvent();
                    assertEquals(300, e[0]);
                    assertEquals(c[1], e[5], c[0]);
                    assertEquals("ok", e[6]);
                } catch (AssertionError | java.io.IOException err) {
                    failed.add(c[0] + ": " + err.getMessage());
                }
            }
            assertTrue(failed.isEmpty(), failed.size() + " of " + cases.length
                    + " rows of service text failed:\n" + String.join("\n", failed));
        } finally {
            peer.destroyForcibly();
            peer.waitFor(WAIT_MS, TimeUnit.MILLISECONDS);
        }
        assertEquals(8002, nextEvent()[0]);
    }

    /**
     * A receiver of the service-died event that calls the library on the delivering thread,
     * which its contract forbids, gets NO_INIT at once and one error line that says why; nothing
     * hangs, and the next request from another thread reconnects.
     */
    @Test
    @Order(11)
    void aRequestFromTheServiceDiedReceiverOnItsThreadAnswersNoInit() throws Exception {
        service = ServiceProcess.vtService();
        assertEquals(0, ImsVTProvider.nSetCamera(1, 1));  // connected again
        service.next("SETUP_VTSERVICE");
        service.next("SET_CAMERA");

        ImsVTProvider.EventListener previous = ImsVTProvider.getEventListener();
        CompletableFuture<Integer> fromReceiver = new CompletableFuture<>();
        ImsVTProvider.setEventListener((msg, id, a1, a2, a3, o1, o2, o3) -> {
            if (msg == 8002) fromReceiver.complete(ImsVTProvider.nSetCamera(4, 1));
        });
        try {
            log.mark();
            service.crash();
            assertEquals(-19, fromReceiver.get(WAIT_MS, TimeUnit.MILLISECONDS));  // NO_INIT
            String why = "[JNI] a request on the thread that delivers the service-died event "
                    + "answers NO_INIT: the receiver must return before it calls the library";
            waitUntil("the receiver's request logged", () -> log.count(E("[JNI] SetCamera (failed)")) == 1);
            assertEquals(1, log.count(E(why)));
            assertEquals(0, log.count(I("[JNI] Leaving SetCamera")));
            assertEquals(0, log.count("[VTC] getVTClient"));

            service.close();
            service = ServiceProcess.vtService();
            CompletableFuture<Integer> next =
                    CompletableFuture.supplyAsync(() -> ImsVTProvider.nSetCamera(5, 1));
            assertEquals(0, next.get(WAIT_MS, TimeUnit.MILLISECONDS));
            service.next("SETUP_VTSERVICE");
            assertEquals(5L, service.next("SET_CAMERA").get("id"));  // the receiver's never left
        } finally {
            ImsVTProvider.setEventListener(previous);
        }
    }

    // Handle 0 names the current servicemanager: after it and the service were restarted, the
    // next request finds the new service.
    @Test
    @Order(12)
    void aRestartedServiceManagerAndServiceAreFoundOnTheNextRequest() throws Exception {
        // On a device the service manager's death is final for the process (init restarts its
        // clients); host_device_semantics_test ServiceManagerRestartKeepsHandleZero pins both.
        assumeFalse(ON_THE_PLATFORMS_BINDER, "the host binder's own: handle 0 follows a restarted service manager");
        service.close();  // the previous test's service, which holds the name while it lives
        assertEquals(8002, nextEvent()[0]);
        service = ServiceProcess.vtService();
        assertEquals(0, ImsVTProvider.nSetCamera(1, 1));  // connects to it
        assertEquals(0L, num(service.next("SETUP_VTSERVICE"), "client"));
        events.clear();

        long oldPid = Long.parseLong(System.getenv("HOST_SERVICEMANAGER_PID"));
        Processes.kill(oldPid);
        // Not our child: it stays a zombie until the test binary reaps it, so its end is read
        // from its state.
        Path oldStat = Paths.get("/proc/" + oldPid + "/stat");
        waitUntil("the servicemanager's end", () -> {
            try {
                return new String(Files.readAllBytes(oldStat), StandardCharsets.UTF_8).contains(") Z ");
            } catch (java.io.IOException gone) {
                return true;
            }
        });
        Path socket = Paths.get(System.getenv("HOST_BINDER_DIR"), "servicemanager");
        Files.deleteIfExists(socket);
        serviceManager = childOf(new ProcessBuilder(System.getenv("VT_BUILD_DIR") + "/bin/servicemanager")).start();
        waitUntil("the new servicemanager", () -> Files.exists(socket));
        service.crash();
        service.close();
        assertEquals(8002, nextEvent()[0]);

        service = ServiceProcess.vtService();
        CompletableFuture<Integer> request =
                CompletableFuture.supplyAsync(() -> ImsVTProvider.nSetCamera(2, 1));
        assertEquals(0, request.get(WAIT_MS, TimeUnit.MILLISECONDS));
        assertEquals(0L, num(service.next("SETUP_VTSERVICE"), "client"));
        assertEquals(2L, service.next("SET_CAMERA").get("id"));
    }
}
