package vttest.reliability;

import android.view.Surface;
import com.quorvane.ims.internal.ImsVTProvider;
import com.quorvane.ims.internal.VTSource.Resolution;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.function.IntSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import vttest.support.ServiceProcess;

/**
 * What the library gets from outside, in one place, end to end through the library in a JVM:
 * first from Java (against vt-service, whose records show what went out), then from the
 * service side (against hostile_peer, which sends what no well-behaved service would). Each row
 * must end with its outcome and without a crash; the ASan build runs this JVM with the
 * sanitizer runtime, which turns any read out of bounds into a failure.
 *
 * Rows covered elsewhere at this same level (the provider end-to-end test on a JVM) are not
 * repeated: null and empty strings and arrays, a null element in the middle of an array, 5000
 * elements, a null surface, service text that is empty or not UTF-8, a null producer.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class BadInputTest {
    private static final long WAIT_MS = 20_000;
    private static final int PERMISSION_DENIED = -1;
    private static final int UNKNOWN_TRANSACTION = -74;

    private static final LinkedBlockingQueue<Object[]> events = new LinkedBlockingQueue<>();
    private static final AtomicInteger deaths = new AtomicInteger();
    private static ServiceProcess service;

    @BeforeAll
    static void load() throws Exception {
        ImsVTProvider.loadNativeLibrary();
        ImsVTProvider.setEventListener((msg, id, a1, a2, a3, o1, o2, o3) -> {
            if (msg == 8002) deaths.incrementAndGet();
            else events.add(new Object[] {msg, id, a1, a2, a3, o1, o2, o3});
        });
        service = ServiceProcess.vtService();
        assertEquals(0, ImsVTProvider.nInitRefVTP());
        service.next("SETUP_VTSERVICE");
    }

    @AfterAll
    static void stop() throws Exception {
        if (service != null) service.close();
    }

    private static long num(Map<String, Object> rec, String key) {
        Object v = rec.get(key);
        if (!(v instanceof Long)) throw new AssertionError("no " + key + " in " + rec);
        return (Long) v;
    }

    /** One input from Java: the call, the transaction it causes, and what the record must show. */
    private static final class JavaRow {
        final String what;
        final IntSupplier call;
        final String transaction;
        final Consumer<Map<String, Object>> outcome;

        JavaRow(String what, IntSupplier call, String transaction, Consumer<Map<String, Object>> outcome) {
            this.what = what;
            this.call = call;
            this.transaction = transaction;
            this.outcome = outcome;
        }
    }

    private static Consumer<Map<String, Object>> field(String key, Object expected) {
        return rec -> assertEquals(expected, rec.get(key), key + " in " + rec);
    }

    /**
     * A request too big for one transaction: the host's parcel refuses the write, so the request
     * goes out without that item and the service's status comes back; a platform whose
     * transport refuses the transaction instead gives its error and nothing arrives. Either
     * way no part of the item arrives and nothing arrives twice.
     */
    private static void tooBig(String what, int status, String item) throws Exception {
        service.sync();
        List<Map<String, Object>> arrived = service.pending();
        System.out.println(what + (status == 0 ? ": went out without its " + item : ": refused with " + status));
        if (status != 0) {
            assertTrue(arrived.isEmpty(), what + ": refused but recorded " + arrived);
            return;
        }
        Map<String, Object> rec = service.next(null);
        assertTrue(rec.containsKey("error"), what + ": " + rec);
        assertEquals(0L, num(rec, "status"), what + ": the status Java got is not the service's");
        Object value = rec.get(item);
        assertTrue(value == null || "".equals(value) || Collections.emptyList().equals(value), what + ": " + item + " " + value);
    }

    @Test
    @Order(1)
    void fromJava() throws Exception {
        String huge = repeat("a\u00e9\u20ac", 100_000);   // 300,000 units, 600 kB of UTF-8
        Resolution one = new Resolution(7, 640, 480, 90, 1, 0);
        Resolution[] many = new Resolution[40_000];       // 960 kB of records
        java.util.Arrays.fill(many, one);
        Surface released = new Surface("released");
        released.release();

        JavaRow[] rows = {
            new JavaRow("a string of 600 kB arrives whole",
                    () -> ImsVTProvider.nRequestPeerConfig(1, huge), "REQUEST_SESSION_MODIFY",
                    field("config", huge)),
            new JavaRow("a lone high surrogate is dropped, as the platform's conversion does",
                    () -> ImsVTProvider.nResponseLocalConfig(2, "a\ud800b"), "RESPONSE_SESSION_MODIFY",
                    field("config", "ab")),
            new JavaRow("a lone low surrogate is dropped",
                    () -> ImsVTProvider.nSnapshot(3, 0, "\udc00z"), "SNAPSHOT", field("text", "z")),
            new JavaRow("a high surrogate that ends the string is dropped",
                    () -> ImsVTProvider.nStartRecording(4, 0, "x\ud83d", 1), "START_RECORDING",
                    field("text", "x")),
            new JavaRow("a pair in the wrong order is dropped",
                    () -> ImsVTProvider.nUpdateNetworkTable(1, 5, "\ude00\ud83d"), "UPDATE_NETWORK_TABLE",
                    field("text", "")),
            new JavaRow("a NUL inside a string goes with it",
                    () -> ImsVTProvider.nRequestPeerConfig(5, "a\u0000b"), "REQUEST_SESSION_MODIFY",
                    rec -> {
                        assertEquals("a\u0000b", rec.get("config"));
                        assertTrue(((String) rec.get("hex")).contains("03000000610062"), "bytes: " + rec);
                    }),
            new JavaRow("40,000 elements go out as 40,000 records",
                    () -> ImsVTProvider.nSetCameraParametersOnly(many), "SET_CAMERA_PARAMETERS_ONLY",
                    rec -> {
                        assertEquals(40_000L, num(rec, "count"));
                        @SuppressWarnings("unchecked")
                        List<Map<String, Object>> records = (List<Map<String, Object>>) rec.get("records");
                        assertEquals(40_000, records.size());
                        assertEquals(7L, records.get(39_999).get("id"));
                        assertEquals(480L, records.get(0).get("max_height"));
                    }),
            new JavaRow("an array of nulls gives zeroed records, its full count",
                    () -> ImsVTProvider.nSetCameraParametersWithSim(1, 2, new Resolution[3]),
                    "SET_CAMERA_PARAMETERS_WITH_SIM", rec -> {
                        assertEquals(3L, num(rec, "count"));
                        for (Object r : (List<?>) rec.get("records")) {
                            for (Object v : ((Map<?, ?>) r).values()) assertEquals(0L, v, "record " + r);
                        }
                    }),
            new JavaRow("a released surface goes as no surface",
                    () -> ImsVTProvider.nSetPreviewSurface(3, released), "SET_PREVIEW_SURFACE",
                    rec -> {
                        assertEquals(3L, num(rec, "id"));
                        assertEquals(false, rec.get("surface"));
                    }),
        };
        for (JavaRow row : rows) {
            assertEquals(0, row.call.getAsInt(), row.what);
            Map<String, Object> rec = service.next(row.transaction);
            assertTrue(!rec.containsKey("error"), row.what + ": " + rec);
            row.outcome.accept(rec);
            service.sync();
            assertTrue(service.pending().isEmpty(), row.what + ": more arrived " + service.pending());
        }

        // Past the transaction limit.
        tooBig("a string of 1.2 MB", ImsVTProvider.nRequestPeerConfig(6, repeat("\u20ac", 400_000)),
                "config");
        Resolution[] tooMany = new Resolution[50_000];
        java.util.Arrays.fill(tooMany, one);
        tooBig("50,000 elements", ImsVTProvider.nSetCameraParameters(8, tooMany), "records");
        service.sync();
        assertTrue(service.pending().isEmpty(), "more arrived: " + service.pending());

        // A surface whose producer lived in a process that has died: the request still goes out.
        service.command("{\"cmd\":\"event\",\"id\":1,\"msg\":600,\"producer\":\"doomed\"}");
        Surface doomed = assertInstanceOf(Surface.class, nextEvent()[7]);
        service.kill();
        waitUntil("the service-died event", () -> deaths.get() == 1);
        service = ServiceProcess.vtService();
        assertEquals(0, ImsVTProvider.nSetDisplaySurface(4, doomed));
        service.next("SETUP_VTSERVICE");
        Map<String, Object> rec = service.next("SET_DISPLAY_SURFACE");
        // The id carries the surface bit and the producer's binder follows; its owner being gone,
        // the service can take no reference on it and reads a null producer.
        assertEquals(0x104L, num(rec, "id"), rec.toString());
        assertEquals(false, rec.get("surface"), rec.toString());
        assertEquals("", doomed.getProducerName());

        // After all of it the library works as before.
        assertEquals(0, ImsVTProvider.nSetCamera(1, 2));
        assertEquals(2L, num(service.next("SET_CAMERA"), "camera"));
        assertEquals(1, deaths.get());
        assertTrue(events.isEmpty(), "unexpected events: " + events);
    }

    // ---- from the service side ----

    /** Parcel bytes in the platform's format: little-endian, every item padded to 4 bytes. */
    private static final class Bytes {
        private final ByteArrayOutputStream out = new ByteArrayOutputStream();

        Bytes int32(int v) {
            for (int i = 0; i < 4; i++) out.write(v >>> (8 * i));
            return this;
        }

        Bytes token(String descriptor) {
            // Android 11's (API 30) layout: strict-mode word, work source, the header word 'SYST',
            // descriptor.
            int32(0x80000000).int32(-1).int32(0x53595354).int32(descriptor.length());
            for (char c : descriptor.toCharArray()) {
                out.write(c);
                out.write(c >>> 8);
            }
            out.write(0);
            out.write(0);
            return pad();
        }

        Bytes client() {
            return token("android.hardware.IVTClient");
        }

        Bytes string8(String s) {
            byte[] b = s.getBytes(StandardCharsets.UTF_8);
            int32(b.length);
            out.write(b, 0, b.length);
            out.write(0);
            return pad();
        }

        Bytes raw(int... bytes) {
            for (int b : bytes) out.write(b);
            return this;
        }

        private Bytes pad() {
            while (out.size() % 4 != 0) out.write(0);
            return this;
        }

        Bytes event(int id, int msg) {
            return client().int32(id).int32(msg).int32(1).int32(2).int32(3);
        }

        String hex() {
            StringBuilder b = new StringBuilder();
            for (byte x : out.toByteArray()) b.append(String.format("%02x", x & 0xff));
            return b.toString();
        }
    }

    /** One transaction from the service: its bytes, its code, the status and event expected. */
    private static final class PeerRow {
        final String what;
        final int code;
        final Bytes data;
        final int status;
        final Object[] event;  // null: no event may reach Java

        PeerRow(String what, int code, Bytes data, int status, Object[] event) {
            this.what = what;
            this.code = code;
            this.data = data;
            this.status = status;
            this.event = event;
        }
    }

    private static Object[] nextEvent() throws InterruptedException {
        Object[] e = events.poll(WAIT_MS, TimeUnit.MILLISECONDS);
        if (e == null) throw new AssertionError("no event reached Java");
        return e;
    }

    private static void waitUntil(String what, java.util.function.BooleanSupplier cond) throws Exception {
        long deadline = System.currentTimeMillis() + WAIT_MS;
        while (!cond.getAsBoolean()) {
            if (System.currentTimeMillis() > deadline) throw new AssertionError("timed out: " + what);
            Thread.sleep(2);
        }
    }

    private static Map<String, Object> peer(String json) throws Exception {
        Map<String, Object> r = service.command(json);
        assertTrue(r != null && "reply".equals(r.get("event")), json + ": " + r);
        return r;
    }

    @Test
    @Order(2)
    void fromTheService() throws Exception {
        // The peer takes the service's place; the next request registers with it.
        service.kill();
        waitUntil("the service-died event", () -> deaths.get() == 2);
        service = ServiceProcess.inBuild("bin/hostile_peer").start();
        assertEquals(0, ImsVTProvider.nSetCamera(1, 1));
        service.next("SETUP_VTSERVICE");
        events.clear();

        final int notify = 2;
        PeerRow[] rows = {
            new PeerRow("an event that stops after its token", notify, new Bytes().client(), 0,
                    new Object[] {0, 0, 0, 0, 0, "", "", null}),
            new PeerRow("an event that stops after its message", notify,
                    new Bytes().client().int32(7).int32(410), 0, new Object[] {410, 7, 0, 0, 0, "", "", null}),
            new PeerRow("a string whose length runs past the end", notify,
                    new Bytes().event(7, 411).int32(100).raw('a', 'b', 'c', 0), 0,
                    new Object[] {411, 7, 1, 2, 3, "", "", null}),
            new PeerRow("a negative string length reads as empty, and the next item follows it", notify,
                    new Bytes().event(7, 412).int32(-5).string8("next"), 0,
                    new Object[] {412, 7, 1, 2, 3, "", "next", null}),
            new PeerRow("a string cut off in its bytes", notify,
                    new Bytes().event(7, 413).string8("whole").int32(8).raw('h', 'a'), 0,
                    new Object[] {413, 7, 1, 2, 3, "whole", "", null}),
            new PeerRow("bytes after a whole event", notify,
                    new Bytes().event(7, 414).string8("a").string8("b").int32(0).int32(0).int32(99), 0,
                    new Object[] {414, 7, 1, 2, 3, "a", "b", null}),
            new PeerRow("the service's token", notify,
                    new Bytes().token("android.hardware.IVTService").int32(7).int32(415), PERMISSION_DENIED, null),
            new PeerRow("a descriptor that is one letter short", notify,
                    new Bytes().token("android.hardware.IVTClien").int32(7).int32(416), PERMISSION_DENIED, null),
            new PeerRow("no token, only garbage", notify, new Bytes().raw(0xde, 0xad, 0xbe, 0xef), PERMISSION_DENIED, null),
            new PeerRow("no data at all", notify, new Bytes(), PERMISSION_DENIED, null),
            new PeerRow("code 1", 1, new Bytes().event(7, 417), UNKNOWN_TRANSACTION, null),
            new PeerRow("code 3", 3, new Bytes().event(7, 418), UNKNOWN_TRANSACTION, null),
            new PeerRow("the last call code", 0x00ffffff, new Bytes().event(7, 419), UNKNOWN_TRANSACTION, null),
        };
        for (PeerRow row : rows) {
            Map<String, Object> r = peer("{\"cmd\":\"raw\",\"code\":" + row.code + ",\"hex\":\"" + row.data.hex() + "\"}");
            assertEquals((long) row.status, num(r, "status"), row.what);
            // Events are synchronous: a delivery is over before the service has its status.
            Object[] got = events.poll();
            if (row.event == null) assertNull(got, row.what + ": an event reached Java");
            else assertArrayEquals(row.event, got, row.what);
        }

        // A producer slot that holds a binder which is not a producer: Java gets a Surface on it,
        // which cannot name a producer.
        for (String what : new String[] {"self", "peer"}) {
            assertEquals(0L, num(peer("{\"cmd\":\"binder\",\"what\":\"" + what + "\"}"), "status"), what);
            Object[] e = nextEvent();
            assertEquals(400, e[0]);
            assertEquals(what, e[5]);
            assertEquals("", assertInstanceOf(Surface.class, e[7], what).getProducerName(), what);
        }

        // Garbage on connections to this process: each is cut off, and so is a stranger that
        // calls the callback it was never handed, without an event. Only the host binder has
        // connections to forge frames on; on the kernel's binder the peer says so.
        Map<String, Object> g = service.command("{\"cmd\":\"garbage\"}");
        if (g != null && "error".equals(g.get("event"))
                && String.valueOf(g.get("message")).contains("host binder's only")) {
            assertEquals("platform", System.getenv("VT_BINDER"), "garbage refused on the host binder");
        } else {
            assertTrue(g != null && "reply".equals(g.get("event")), "garbage: " + g);
            for (Object c : (List<?>) g.get("cases")) {
                assertEquals(true, ((Map<?, ?>) c).get("cutOff"), "cut off: " + c);
            }
            assertEquals(true, g.get("strangerCutOff"), "the stranger was answered");
            assertNull(events.poll(), "the stranger's event reached Java");
        }

        // After all of it: no death was announced, requests and events still go through.
        assertEquals(0, ImsVTProvider.nSetCamera(1, 2));
        service.next("REQUEST");
        assertEquals(0L, num(peer("{\"cmd\":\"raw\",\"code\":2,\"hex\":\""
                + new Bytes().event(9, 420).string8("still").string8("here").int32(0).hex() + "\"}"), "status"));
        assertArrayEquals(new Object[] {420, 9, 1, 2, 3, "still", "here", null}, nextEvent());
        assertEquals(2, deaths.get());
    }

    /** {@code s} {@code n} times (String.repeat is Java 11; Android 11 has none). */
    private static String repeat(String s, int n) {
        StringBuilder b = new StringBuilder(s.length() * n);
        for (int i = 0; i < n; i++) b.append(s);
        return b.toString();
    }
}
