package vttest.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvane.ims.internal.ImsVTProvider;
import com.quorvane.ims.internal.VTSource.Resolution;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Test;
import vttest.support.Json;
import vttest.support.ServiceProcess;

/**
 * Several Java threads call natives in loops while vt-service sends events, and the service is
 * killed with SIGKILL and restarted (-Dvt.kills times; the service manager stays up). Every
 * call carries a number of its own in its arguments, so that the transaction records of all
 * the services can be matched against what Java was told:
 *   - every call returns (none takes longer than the bound) with 0, NO_INIT or DEAD_OBJECT;
 *   - a call that returned 0 was recorded exactly once, by some service; no call was recorded
 *     twice, none that answered NO_INIT was recorded at all, and nothing was recorded that no
 *     thread sent;
 *   - each death gives Java one service-died event, and each new service gets a registration
 *     followed by a request that succeeded;
 *   - every event reaches Java with its strings as sent, at most once, and exactly once when
 *     the service saw its transaction succeed.
 * The receivers are written as providers often write them: they take the provider's monitor,
 * which the workers hold around some of their calls, and the service-died receiver makes a
 * request of its own (TRIGGER_GET_OPERATOR_ID, on the delivering thread), which waits for the
 * next service and must reach it.
 */
class KillRestartStressTest {
    private static final int THREADS = 4;
    private static final long CALL_BOUND_MS = 30_000;
    private static final long STEP_BOUND_MS = 30_000;
    private static final int REQUESTS_PER_SERVICE = 200;
    private static final int EVENTS_PER_SERVICE = 20;
    private static final int MSG_STRESS = 300;
    private static final int MSG_SERVICE_DIED = 8002;
    private static final int NO_INIT = -19;
    private static final int DEAD_OBJECT = -32;
    private static final int KINDS = 6;

    private static final List<String> problems = Collections.synchronizedList(new ArrayList<>());
    /** The provider's monitor: receivers take it, and workers hold it around some calls. */
    private static final Object MONITOR = new Object();
    /** Statuses of the service-died receiver's own requests. */
    private static final List<Integer> receiverStatuses = Collections.synchronizedList(new ArrayList<>());
    private static final List<Instance> instances = new ArrayList<>();

    private static void problem(String what) {
        if (problems.size() < 50) problems.add(what);
    }

    // ---- what each call sends: a number of its own in a field of its request ----

    private static int uid(int thread, int seq) {
        return (thread << 24) | seq;
    }

    private static String config(int uid) {
        return "cfg " + uid + " \u00e9\u20ac\ud83d\ude00";  // two-, three- and four-byte UTF-8
    }

    private static String recording(int uid) {
        return "rec " + uid;
    }

    /** The call of kind {@code seq % KINDS}, and the transaction it must cause. */
    private static int call(int thread, int seq) {
        int u = uid(thread, seq);
        switch (seq % KINDS) {
            case 0: return ImsVTProvider.nSetCamera(thread, u);
            case 1: return ImsVTProvider.nSetUIMode(thread, u);
            case 2: return ImsVTProvider.nSwitchFeature(thread, u, ~u);
            case 3: return ImsVTProvider.nRequestPeerConfig(thread, config(u));
            case 4: return ImsVTProvider.nSetCameraParameters(thread, new Resolution[] {
                    new Resolution(u, 640, 480, 90, 1, 0), new Resolution(~u, 1280, 720, 270, 0, 1)});
            default: return ImsVTProvider.nStartRecording(thread, 1, recording(u), u);
        }
    }

    private static final String[] TRANSACTION_OF_KIND = {"SET_CAMERA", "SET_UI_MODE",
            "SWITCH_FEATURE", "REQUEST_SESSION_MODIFY", "SET_CAMERA_PARAMETERS", "START_RECORDING"};

    private static long num(Map<String, Object> rec, String key) {
        Object v = rec.get(key);
        if (!(v instanceof Long)) throw new IllegalArgumentException("no " + key + " in " + rec);
        return (Long) v;
    }

    @SuppressWarnings("unchecked")
    private static long recordField(Map<String, Object> rec, int i, String key) {
        return num(((List<Map<String, Object>>) rec.get("records")).get(i), key);
    }

    /** The call's number from its request record, after checking every field against it. */
    private static int uidOf(Map<String, Object> rec) {
        String name = (String) rec.get("name");
        int u;
        switch (name) {
            case "SET_CAMERA": u = (int) num(rec, "camera"); break;
            case "SET_UI_MODE": u = (int) num(rec, "mode"); break;
            case "SWITCH_FEATURE":
                u = (int) num(rec, "value1");
                if (num(rec, "value2") != ~u) problem("value2 of " + rec);
                break;
            case "REQUEST_SESSION_MODIFY": {
                String text = (String) rec.get("config");
                u = Integer.parseInt(text.split(" ")[1]);
                if (!text.equals(config(u))) problem("config of " + rec);
                break;
            }
            case "SET_CAMERA_PARAMETERS":
                u = (int) recordField(rec, 0, "id");
                if (num(rec, "count") != 2 || recordField(rec, 1, "id") != ~u
                        || recordField(rec, 0, "max_width") != 640 || recordField(rec, 1, "hal") != 1) {
                    problem("records of " + rec);
                }
                break;
            case "START_RECORDING":
                u = (int) num(rec, "value");
                if (num(rec, "type") != 1 || !recording(u).equals(rec.get("text"))) problem("text of " + rec);
                break;
            default:
                throw new IllegalArgumentException("unexpected transaction " + rec);
        }
        int thread = u >>> 24;
        if (num(rec, "id") != thread || !name.equals(TRANSACTION_OF_KIND[(u & 0xffffff) % KINDS])) {
            problem("fields of " + rec + " do not fit call " + u);
        }
        return u;
    }

    // ---- one service instance and what it recorded ----

    private static final class Instance {
        final int index;
        final ServiceProcess process;
        // In record order: a call's number, or -1 for a registration.
        private final List<Integer> order = new ArrayList<>();
        private int requests;
        private int registrations;
        private int acked;

        Instance(int index) throws Exception {
            this.index = index;
            this.process = ServiceProcess.inBuild("bin/vt-service").transactionsTo(this::take).start();
        }

        private int receiverRequests;

        private synchronized void take(Map<String, Object> rec) {
            try {
                if (rec.containsKey("error") || num(rec, "status") != 0) problem("service " + index + ": " + rec);
                if ("TRIGGER_GET_OPERATOR_ID".equals(rec.get("name"))) {
                    receiverRequests++;
                } else if ("SETUP_VTSERVICE".equals(rec.get("name"))) {
                    order.add(-1);
                    registrations++;
                } else {
                    order.add(uidOf(rec));
                    requests++;
                }
            } catch (RuntimeException e) {
                problem("service " + index + ": " + e);
            }
            notifyAll();
        }

        synchronized boolean busy() {
            return requests >= REQUESTS_PER_SERVICE && acked >= EVENTS_PER_SERVICE;
        }

        synchronized boolean awaitRegistration(long ms) throws InterruptedException {
            if (registrations == 0) wait(ms);
            return registrations > 0;
        }

        synchronized void ack() {
            acked++;
        }

        synchronized List<Integer> order() {
            return new ArrayList<>(order);
        }
    }

    // ---- the run ----

    private static final AtomicInteger deaths = new AtomicInteger();
    private static final Map<Integer, Integer> delivered = new ConcurrentHashMap<>();
    private static final Set<Integer> sent = ConcurrentHashMap.newKeySet();
    private static final Set<Integer> acked = ConcurrentHashMap.newKeySet();
    private static final AtomicLongArray inFlightSince = new AtomicLongArray(THREADS);
    private static final int[][] statuses = new int[THREADS][];
    private static final int[] issued = new int[THREADS];
    private static volatile Instance current;
    private static final Object switched = new Object();  // notified when current changes
    private static volatile boolean stopCalls;
    private static volatile boolean stopEvents;

    private static String eventText1(int k) {
        return "ev " + k + " \u00e9\ud83c\udf89";
    }

    private static String eventText2(int k) {
        return repeat("x", k % 40) + "|" + k;
    }

    private static void onEvent(int msg, int id, int a1, int a2, int a3, Object o1, Object o2, Object o3) {
        // Counted before the monitor is taken: the run starts the next service once it saw the
        // death, as a device restarts it on its own, while a worker that holds the monitor
        // waits for that service.
        if (msg == MSG_SERVICE_DIED) deaths.incrementAndGet();
        synchronized (MONITOR) {
            onEventHoldingTheMonitor(msg, id, a1, a2, a3, o1, o2, o3);
        }
        if (msg == MSG_SERVICE_DIED && !stopCalls) {
            // Outside the monitor: this waits for the next service.
            receiverStatuses.add(ImsVTProvider.nTriggerGetOperatorId());
        }
    }

    private static void onEventHoldingTheMonitor(int msg, int id, int a1, int a2, int a3, Object o1, Object o2, Object o3) {
        if (msg == MSG_SERVICE_DIED) {
            if (id != -1 || a1 != 0 || a2 != 0 || a3 != 0 || !"".equals(o1) || !"".equals(o2) || o3 != null) {
                problem("service-died event with " + id + "," + a1 + "," + a2 + "," + a3 + "," + o1 + "," + o2);
            }
        } else if (msg == MSG_STRESS) {
            if (a1 != id || a2 != ~id || !eventText1(id).equals(o1) || !eventText2(id).equals(o2) || o3 != null) {
                problem("event " + id + " arrived as " + a1 + "," + a2 + "," + o1 + "," + o2 + "," + o3);
            }
            delivered.merge(id, 1, Integer::sum);
        } else {
            problem("unexpected event " + msg);
        }
    }

    private static Thread worker(int t) {
        Thread w = new Thread(() -> {
            int[] st = new int[1 << 16];
            int seq = 0;
            try {
                for (; !stopCalls; seq++) {
                    if (seq == 1 << 24) throw new IllegalStateException("out of call numbers");
                    if (seq == st.length) st = java.util.Arrays.copyOf(st, st.length * 2);
                    inFlightSince.set(t, System.nanoTime());
                    if (seq % 5 == 0) {
                        synchronized (MONITOR) {
                            st[seq] = call(t, seq);
                        }
                    } else {
                        st[seq] = call(t, seq);
                    }
                    inFlightSince.set(t, 0);
                    if (st[seq] != 0 && st[seq] != NO_INIT && st[seq] != DEAD_OBJECT) {
                        problem("call " + uid(t, seq) + " returned " + st[seq]);
                    }
                }
            } catch (Throwable e) {
                problem("worker " + t + ": " + e);
            } finally {
                statuses[t] = st;
                issued[t] = seq;
            }
        }, "stress worker " + t);
        w.start();
        return w;
    }

    private static Thread eventSender() {
        Thread s = new Thread(() -> {
            try {
                for (int k = 0; !stopEvents; ) {
                    Instance svc = current;
                    if (!svc.awaitRegistration(100)) continue;
                    sent.add(k);
                    Map<String, Object> reply = svc.process.command("{\"cmd\":\"event\",\"id\":" + k
                            + ",\"msg\":" + MSG_STRESS + ",\"arg1\":" + k + ",\"arg2\":" + ~k
                            + ",\"arg3\":" + svc.index + ",\"str1\":" + Json.quote(eventText1(k))
                            + ",\"str2\":" + Json.quote(eventText2(k)) + "}");
                    if (reply != null && Boolean.TRUE.equals(reply.get("ok")) && num(reply, "status") == 0) {
                        acked.add(k);
                        svc.ack();
                    }
                    k++;
                    if (reply == null) {
                        // That service is gone: wait for the next one.
                        synchronized (switched) {
                            while (current == svc && !stopEvents) switched.wait(100);
                        }
                    }
                }
            } catch (Throwable e) {
                problem("event sender: " + e);
            }
        }, "stress events");
        s.start();
        return s;
    }

    private static String threadDump() {
        StringBuilder b = new StringBuilder();
        for (Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
            if (!e.getKey().getName().startsWith("stress")) continue;
            b.append(e.getKey().getName()).append(":\n");
            for (StackTraceElement f : e.getValue()) b.append("    ").append(f).append('\n');
        }
        return b.toString();
    }

    /** Waits for {@code done}, failing if it takes too long or if a native call hangs. */
    private static void await(String what, BooleanSupplier done) throws InterruptedException {
        long deadline = System.nanoTime() + STEP_BOUND_MS * 1_000_000;
        while (!done.getAsBoolean()) {
            long now = System.nanoTime();
            for (int t = 0; t < THREADS; t++) {
                long since = inFlightSince.get(t);
                if (since != 0 && now - since > CALL_BOUND_MS * 1_000_000) {
                    throw new AssertionError("a native call hangs (worker " + t + ")\n" + threadDump());
                }
            }
            if (now > deadline) throw new AssertionError("timed out: " + what + "\n" + threadDump());
            Thread.sleep(2);
        }
    }

    private static void join(Thread t) throws InterruptedException {
        t.join(CALL_BOUND_MS);
        if (t.isAlive()) throw new AssertionError(t.getName() + " does not end\n" + threadDump());
    }

    @AfterAll
    static void stop() throws Exception {
        stopCalls = true;
        stopEvents = true;
        for (Instance i : instances) i.process.close();
    }

    @Test
    void nothingIsLostOrDoubledWhileTheServiceIsKilledAndRestarted() throws Exception {
        final int kills = Integer.getInteger("vt.kills", 3);
        final long started = System.nanoTime();
        ImsVTProvider.loadNativeLibrary();
        ImsVTProvider.setEventListener(KillRestartStressTest::onEvent);
        current = new Instance(0);
        instances.add(current);
        assertEquals(0, ImsVTProvider.nInitRefVTP());

        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) threads.add(worker(t));
        Thread events = eventSender();

        for (int i = 0; ; i++) {
            Instance svc = current;
            await("service " + i + ": " + REQUESTS_PER_SERVICE + " requests and "
                    + EVENTS_PER_SERVICE + " events", svc::busy);
            if (i == kills) break;
            svc.process.kill();
            final int expected = i + 1;
            // Half the time the new service comes up before the library hears of the death.
            Instance next = null;
            if (i % 2 == 1) next = new Instance(expected);
            await("service-died event " + expected, () -> deaths.get() >= expected);
            if (next == null) next = new Instance(expected);
            instances.add(next);
            synchronized (switched) {
                current = next;
                switched.notifyAll();
            }
            assertEquals(expected, deaths.get(), "service-died events after " + expected + " deaths");
        }

        stopCalls = true;
        for (Thread t : threads) join(t);
        stopEvents = true;
        join(events);
        // Records are written before replies: once this command is answered, every record of a
        // call that returned is in.
        assertTrue(current.process.command("{\"cmd\":\"clients\"}") != null, "the last service answers");
        assertEquals(kills, deaths.get(), "service-died events");

        // Match the calls against the records of all the services.
        Map<Integer, Integer> recorded = new HashMap<>();
        for (Instance svc : instances) {
            List<Integer> order = svc.order();
            int setup = order.indexOf(-1);
            boolean succeededAfterSetup = false;
            for (int pos = 0; pos < order.size(); pos++) {
                int u = order.get(pos);
                if (u < 0) continue;
                recorded.merge(u, 1, Integer::sum);
                int t = u >>> 24, seq = u & 0xffffff;
                if (t >= THREADS || seq >= issued[t]) {
                    problem("service " + svc.index + " recorded call " + u + ", which was never made");
                } else if (setup >= 0 && pos > setup && statuses[t][seq] == 0) {
                    succeededAfterSetup = true;
                }
            }
            if (!succeededAfterSetup) problem("service " + svc.index + ": no successful request after a registration");
        }
        long calls = 0, ok = 0, noInit = 0, dead = 0, recordedButFailed = 0;
        for (int t = 0; t < THREADS; t++) {
            for (int seq = 0; seq < issued[t]; seq++) {
                int st = statuses[t][seq];
                int times = recorded.getOrDefault(uid(t, seq), 0);
                calls++;
                if (st == 0) ok++;
                if (st == NO_INIT) noInit++;
                if (st == DEAD_OBJECT) dead++;
                if (times > 1) problem("call " + uid(t, seq) + " recorded " + times + " times");
                if (st == 0 && times != 1) problem("call " + uid(t, seq) + " returned 0 but was recorded " + times + " times");
                if (st == NO_INIT && times != 0) problem("call " + uid(t, seq) + " answered NO_INIT but reached a service");
                if (st == DEAD_OBJECT && times == 1) recordedButFailed++;
            }
        }
        long doubled = 0;
        for (Map.Entry<Integer, Integer> e : delivered.entrySet()) {
            if (e.getValue() != 1) doubled++;
            if (!sent.contains(e.getKey())) problem("event " + e.getKey() + " arrived but was never sent");
        }
        long lost = 0;
        for (int k : acked) {
            if (!delivered.containsKey(k)) lost++;
        }
        if (doubled > 0) problem(doubled + " events arrived more than once");
        if (lost > 0) problem(lost + " events acknowledged to the service never reached Java");

        // Each service-died receiver's request waited for the next service and reached it.
        await("the service-died receivers' requests", () -> receiverStatuses.size() >= kills);
        int receiverOk = 0, receiverRecorded = 0;
        synchronized (receiverStatuses) {
            for (int st : receiverStatuses) {
                if (st == 0) receiverOk++;
                else problem("the service-died receiver's request answered " + st);
            }
        }
        for (Instance svc : instances) {
            synchronized (svc) {
                receiverRecorded += svc.receiverRequests;
            }
        }
        if (receiverOk != receiverRecorded) {
            problem(receiverOk + " receiver requests answered 0 but " + receiverRecorded + " reached a service");
        }

        System.out.printf("stress: %d kills in %.1f s; %d calls: %d ok, %d NO_INIT, %d DEAD_OBJECT "
                + "(%d of them recorded by the service before it died); %d events sent, %d "
                + "acknowledged, %d delivered%n", kills, (System.nanoTime() - started) / 1e9, calls,
                ok, noInit, dead, recordedButFailed, sent.size(), acked.size(), delivered.size());
        assertTrue(problems.isEmpty(), String.join("\n", problems));
    }

    /** {@code s} {@code n} times (String.repeat is Java 11; Android 11 has none). */
    private static String repeat(String s, int n) {
        StringBuilder b = new StringBuilder(s.length() * n);
        for (int i = 0; i < n; i++) b.append(s);
        return b.toString();
    }
}
