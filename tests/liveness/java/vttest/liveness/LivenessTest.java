package vttest.liveness;

import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvane.ims.internal.ImsVTProvider;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;
import vttest.support.Json;
import vttest.support.Processes;
import vttest.support.ServiceProcess;

/**
 * Liveness under misbehaviour: schedules of what a provider and a service may do, run against
 * real processes (this JVM as the provider, vt-service, the service manager of the binder
 * world). A provider's receivers block on a monitor that its requesting threads hold around
 * requests, make requests from event threads, throw or take long; a service sends events during
 * the registration from the registering thread or from another one, sends 8002 itself, dies at
 * any point (before, during and after the registration, during an event, during a request),
 * answers slowly, with errors or with empty replies, and comes back.
 *
 * <p>Checked throughout: once a service is up (ready, and not set to die), every request returns
 * within {@link #BOUND_MS}; each service sees a bounded number of registrations; at the end, no
 * thread or descriptor has leaked, and a request reaches a well-behaved service. On a hang the
 * schedule and its seed are printed with the Java and the native stacks of this process.
 *
 * <p>Schedules (-Dvt.liveness.schedules, a comma list): the four named ones that once hung, and
 * random:SEED (a seeded random schedule of {@link #ROUNDS} rounds). -Dvt.liveness.seconds=N runs
 * random schedules from the first seed given on, seed after seed, for N seconds.
 */
class LivenessTest {
    static final long BOUND_MS = 20_000;
    static final int ROUNDS = 4;
    static final int WORKERS = 3;
    static final int MSG_EVENT = 100;
    static final int MSG_SERVICE_DIED = 8002;
    static final int ID_PROBE = 90;
    static final int ID_FROM_EVENT = 91;
    /**
     * The id of the events that a service sends inside a registration. Their receivers never
     * wait for the monitor: a service that answers a request only once such an event returned,
     * to a receiver that waits for a monitor held across that request, deadlocks in Java and in
     * the service whatever the library does.
     */
    static final int ID_SETUP_EVENT = 3;

    // ---- the provider: its monitor, its receiver and what the receiver does ----

    /** The provider's one monitor, taken by receivers and around some requests. */
    static final Object MONITOR = new Object();

    static volatile boolean blockOnMonitor;
    static volatile boolean requestFromEvent;
    static volatile boolean throwFromReceiver;
    static volatile int slowMs;
    static volatile CountDownLatch deathSeen = new CountDownLatch(1);
    static final AtomicInteger deaths = new AtomicInteger();
    static final AtomicInteger fromEventSeq = new AtomicInteger();
    /** Statuses of the requests that receivers made, by their camera number. */
    static final Map<Integer, Integer> fromEventStatus = new ConcurrentHashMap<>();

    static void onEvent(int msg, int id, int a1, int a2, int a3, Object o1, Object o2, Object o3) {
        if (msg == MSG_SERVICE_DIED) {
            deaths.incrementAndGet();
            deathSeen.countDown();
        }
        Runnable work = () -> {
            if (requestFromEvent) {
                int seq = fromEventSeq.incrementAndGet();
                long t = Requests.begin("from event " + msg);
                int status = ImsVTProvider.nSetCamera(ID_FROM_EVENT, seq);
                Requests.end(t);
                fromEventStatus.put(seq, status);
            }
            if (slowMs > 0) sleep(slowMs);
        };
        if (blockOnMonitor && id != ID_SETUP_EVENT) {
            synchronized (MONITOR) {
                work.run();
            }
        } else {
            work.run();
        }
        if (throwFromReceiver) throw new IllegalStateException("a receiver that throws");
    }

    // ---- requests in flight: when each began, so that a hang is seen ----

    static final class Requests {
        private static final Map<Long, String> inFlight = new ConcurrentHashMap<>();
        private static final Map<Long, Long> since = new ConcurrentHashMap<>();
        private static final AtomicLong ids = new AtomicLong();

        static long begin(String what) {
            long id = ids.incrementAndGet();
            since.put(id, System.nanoTime());
            inFlight.put(id, what + " on " + Thread.currentThread().getName());
            return id;
        }

        static void end(long id) {
            since.remove(id);
            inFlight.remove(id);
        }

        /** The request in flight longest since {@code upSince} (nanoTime), or null. */
        static String overdue(long upSince, long boundNs) {
            long now = System.nanoTime();
            for (Map.Entry<Long, Long> e : since.entrySet()) {
                long from = Math.max(e.getValue(), upSince);
                if (now - from > boundNs) return inFlight.get(e.getKey());
            }
            return null;
        }

        /** Whether a request that began before {@code t} (nanoTime) is still in flight. */
        static boolean anyBegunBefore(long t) {
            for (long began : since.values()) {
                if (began < t) return true;
            }
            return false;
        }
    }

    // ---- the services of a schedule ----

    static final class Service {
        final ServiceProcess process;
        final long upSince = System.nanoTime();
        volatile boolean willDie;  // set to die: not "up" for the bound
        final AtomicInteger registrations = new AtomicInteger();
        final AtomicInteger own8002 = new AtomicInteger();
        final List<Map<String, Object>> cameras = Collections.synchronizedList(new ArrayList<>());

        Service() throws Exception {
            process = ServiceProcess.inBuild("bin/vt-service").transactionsTo(this::take).start();
        }

        private void take(Map<String, Object> rec) {
            Object name = rec.get("name");
            if ("SETUP_VTSERVICE".equals(name)) registrations.incrementAndGet();
            if ("SET_CAMERA".equals(name)) cameras.add(rec);
        }

        Map<String, Object> command(String json) throws InterruptedException {
            return process.command(json);
        }

        boolean recorded(int id, int camera) {
            synchronized (cameras) {
                for (Map<String, Object> r : cameras) {
                    if (((Number) r.get("id")).intValue() == id && ((Number) r.get("camera")).intValue() == camera) {
                        return true;
                    }
                }
            }
            return false;
        }

        int registrationBound() {
            return 3 + 2 * own8002.get();
        }
    }

    String schedule = "";
    long seed;
    String step = "";
    Service current;
    final List<Service> services = new ArrayList<>();
    final List<String> problems = Collections.synchronizedList(new ArrayList<>());
    volatile boolean stopWorkers;

    Service startService() throws Exception {
        Service s = new Service();
        services.add(s);
        current = s;
        return s;
    }

    void kill(Service s) throws Exception {
        s.willDie = true;
        s.process.kill();
    }

    /** Kills the current service and returns once Java has been told of its death. */
    void killAndAwaitDeath() throws Exception {
        CountDownLatch seen = new CountDownLatch(1);
        deathSeen = seen;
        kill(current);
        await("the service-died event", () -> seen.getCount() == 0);
    }

    interface Condition {
        boolean holds() throws Exception;
    }

    /**
     * Waits until {@code done}, watching every request meanwhile: one still in flight
     * {@link #BOUND_MS} after the current service came up is a hang, and so is a wait longer
     * than the bound while a service is up.
     */
    void await(String what, Condition done) throws Exception {
        step = what;
        long start = System.nanoTime();
        long bound = TimeUnit.MILLISECONDS.toNanos(BOUND_MS);
        while (!done.holds()) {
            Service s = current;
            boolean up = s != null && !s.willDie && s.process.alive();
            if (up) {
                String late = Requests.overdue(s.upSince, bound);
                if (late != null) hang("a request did not return within " + BOUND_MS + " ms of a service being up: " + late);
                if (s.registrations.get() > s.registrationBound()) {
                    hang("a registration storm: " + s.registrations.get() + " registrations of one service"
                            + " that sent 8002 " + s.own8002.get() + " times");
                }
            }
            if (System.nanoTime() - Math.max(start, up ? s.upSince : start) > 3 * bound) {
                hang("waited more than " + 3 * BOUND_MS + " ms for " + what);
            }
            sleep(5);
        }
    }

    // ---- hang reports ----

    void hang(String what) {
        String report = "LIVENESS HANG in schedule " + schedule + " (seed " + seed + "), step \"" + step
                + "\": " + what + "\n" + javaStacks() + nativeStacks(Processes.self(), "this JVM");
        if (current != null && current.process.alive()) {
            report += nativeStacks(current.process.pid(), "the service, pid " + current.process.pid());
        }
        System.err.println(report);
        System.err.flush();
        throw new AssertionError(report);
    }

    static String javaStacks() {
        StringBuilder b = new StringBuilder("--- Java stacks ---\n");
        for (Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
            b.append('"').append(e.getKey().getName()).append("\" ").append(e.getKey().getState()).append('\n');
            for (StackTraceElement f : e.getValue()) b.append("    at ").append(f).append('\n');
        }
        return b.toString();
    }

    /** The native stacks of every thread of a process: eu-stack, else gdb, else what /proc tells. */
    static String nativeStacks(long pid, String whose) {
        String[][] tools = {
                {"eu-stack", "-p", Long.toString(pid)},
                {"gdb", "-p", Long.toString(pid), "-batch", "-nx", "-ex", "thread apply all bt"},
        };
        for (String[] tool : tools) {
            String out = run(tool);
            if (out != null) return "--- native stacks of " + whose + " (" + tool[0] + ") ---\n" + out;
        }
        StringBuilder b = new StringBuilder("--- native threads of " + whose + " (/proc: no eu-stack or gdb) ---\n");
        File[] tasks = new File("/proc/" + pid + "/task").listFiles();
        if (tasks != null) {
            for (File t : tasks) {
                b.append(t.getName()).append(' ').append(read(new File(t, "comm")).trim())
                        .append(" wchan=").append(read(new File(t, "wchan")).trim()).append('\n')
                        .append(read(new File(t, "stack")));
            }
        }
        return b.toString();
    }

    static String run(String... command) {
        try {
            Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
            StringBuilder out = new StringBuilder();
            Thread reader = new Thread(() -> out.append(readAll(p.getInputStream())));
            reader.start();
            if (!p.waitFor(60, TimeUnit.SECONDS)) p.destroyForcibly();
            reader.join(5_000);
            if (p.exitValue() != 0 && out.length() < 200) return null;
            return out.toString();
        } catch (Exception e) {
            return null;  // not installed, or not allowed
        }
    }

    static String readAll(java.io.InputStream in) {
        StringBuilder b = new StringBuilder();
        try (BufferedReader r = new BufferedReader(new InputStreamReader(in, StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null; ) b.append(line).append('\n');
        } catch (Exception e) {
            b.append("(").append(e).append(")\n");
        }
        return b.toString();
    }

    static String read(File f) {
        try {
            return readAll(new java.io.FileInputStream(f));
        } catch (Exception e) {
            return "";
        }
    }

    static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    // ---- requesting threads ----

    /** A thread that makes requests in a loop, some of them holding the provider's monitor. */
    Thread worker(int index, Random random, double underMonitor) {
        final long workerSeed = random.nextLong();
        Thread w = new Thread(() -> {
            Random r = new Random(workerSeed);
            for (int seq = 0; !stopWorkers; seq++) {
                boolean hold = r.nextDouble() < underMonitor;
                int camera = seq;
                Runnable call = () -> {
                    long t = Requests.begin("worker request");
                    switch (r.nextInt(4)) {
                        case 0: ImsVTProvider.nSetCamera(index, camera); break;
                        case 1: ImsVTProvider.nSwitchFeature(index, camera, 1); break;
                        case 2: ImsVTProvider.nRequestPeerConfig(index, "cfg " + camera); break;
                        default: ImsVTProvider.nTagSocketWithUid(camera); break;
                    }
                    Requests.end(t);
                };
                if (hold) {
                    synchronized (MONITOR) {
                        call.run();
                        sleep(r.nextInt(3));
                    }
                } else {
                    call.run();
                }
                sleep(r.nextInt(4));
            }
        }, "liveness worker " + index);
        w.setDaemon(true);  // should it hang, it must not hold up the JVM's exit
        w.start();
        return w;
    }

    /** A request on a thread of its own; its status once it returned. */
    static final class Call {
        final CountDownLatch done = new CountDownLatch(1);
        volatile int status;

        static Call setCamera(int id, int camera, Object holding, Runnable whileHeld) {
            Call c = new Call();
            Thread t = new Thread(() -> {
                if (holding != null) {
                    synchronized (holding) {
                        whileHeld.run();
                        long r = Requests.begin("a request holding the provider's monitor");
                        c.status = ImsVTProvider.nSetCamera(id, camera);
                        Requests.end(r);
                    }
                } else {
                    long r = Requests.begin("a request");
                    c.status = ImsVTProvider.nSetCamera(id, camera);
                    Requests.end(r);
                }
                c.done.countDown();
            }, "liveness call " + id + "/" + camera);
            t.setDaemon(true);
            t.start();
            return c;
        }

        boolean returned() {
            return done.getCount() == 0;
        }
    }

    static int probeSeq;

    /** A well-behaved service up, a request that reaches it, and an event that reaches Java. */
    void settle() throws Exception {
        if (current == null || current.willDie || !current.process.alive()) {
            if (current != null && current.process.alive()) kill(current);
            startService();
        } else {
            // Well-behaved from now on.
            for (String c : new String[] {"{\"cmd\":\"status\",\"name\":\"*\",\"value\":0}",
                    "{\"cmd\":\"delay\",\"name\":\"*\",\"ms\":0}", "{\"cmd\":\"setup-event\",\"off\":true}",
                    "{\"cmd\":\"crash-on\",\"off\":true}"}) {
                if (current.command(c) == null) break;
            }
        }
        Service s = current;
        final long settling = System.nanoTime();
        await("every request in flight returns", () -> !Requests.anyBegunBefore(settling));
        int camera = ++probeSeq;
        Call probe = Call.setCamera(ID_PROBE, camera, null, null);
        await("a probe request returns", probe::returned);
        if (probe.status != 0 || !waitRecorded(s, ID_PROBE, camera)) {
            // A service-died event of an earlier service may have dropped the handle just now;
            // the next request reconnects. Once more, and then it must reach the service.
            camera = ++probeSeq;
            probe = Call.setCamera(ID_PROBE, camera, null, null);
            await("a second probe request returns", probe::returned);
            if (probe.status != 0 || !waitRecorded(s, ID_PROBE, camera)) {
                problems.add(schedule + ": a request to a well-behaved service answered " + probe.status
                        + (probe.status == 0 ? " but never reached it" : ""));
            }
        }
        Map<String, Object> sent = s.command(Json.object("cmd", "event", "id", 5, "msg", MSG_EVENT));
        if (sent == null || !Boolean.TRUE.equals(sent.get("ok")) || ((Number) sent.get("status")).intValue() != 0) {
            problems.add(schedule + ": an event of a well-behaved service did not reach Java: " + sent);
        }
    }

    boolean waitRecorded(Service s, int id, int camera) throws Exception {
        s.process.sync();
        return s.recorded(id, camera);
    }

    void resetProvider() {
        blockOnMonitor = false;
        requestFromEvent = false;
        throwFromReceiver = false;
        slowMs = 0;
    }

    // ---- the four schedules that once hung ----

    /** The service-died receiver waits for the monitor that a requesting thread holds. */
    void monitorInTheServiceDiedReceiver() throws Exception {
        settle();
        blockOnMonitor = true;
        CountDownLatch killed = new CountDownLatch(1);
        CountDownLatch seen = new CountDownLatch(1);
        deathSeen = seen;
        int camera = ++probeSeq;
        Call held = Call.setCamera(ID_PROBE, camera, MONITOR, () -> {
            try {
                kill(current);
                killed.countDown();
                // The receiver is about to wait for this monitor; then the request is made.
                seen.await(BOUND_MS, TimeUnit.MILLISECONDS);
            } catch (Exception e) {
                problems.add("killing the service: " + e);
            }
        });
        await("the service killed", () -> killed.getCount() == 0);
        await("the service-died event", () -> seen.getCount() == 0);
        Service next = startService();
        await("the request made under the monitor returns", held::returned);
        if (held.status != 0 || !waitRecorded(next, ID_PROBE, camera)) {
            problems.add(schedule + ": the request made under the monitor answered " + held.status);
        }
        resetProvider();
        settle();
    }

    /** The service sends 8002 itself while it handles the registration. */
    void serviceDiedMessageDuringTheRegistration() throws Exception {
        for (String from : new String[] {"setup", "other"}) {
            settle();
            killAndAwaitDeath();
            Service s = startService();
            s.process.commandOk(Json.object("cmd", "setup-event", "id", -1, "msg", MSG_SERVICE_DIED, "from", from));
            Call c = Call.setCamera(ID_PROBE, ++probeSeq, null, null);
            await("a request while the service sends 8002 in its registration (" + from + ")", c::returned);
            if (s.registrations.get() > 2) {
                problems.add(schedule + ": " + s.registrations.get() + " registrations (" + from + ")");
            }
            settle();
        }
    }

    /** An event sent during the registration, its receiver making a request. */
    void requestFromAnEventDuringTheRegistration(String from) throws Exception {
        settle();
        killAndAwaitDeath();
        requestFromEvent = true;
        fromEventStatus.clear();
        int before = fromEventSeq.get();
        Service s = startService();
        s.process.commandOk(Json.object("cmd", "setup-event", "id", 7, "msg", MSG_EVENT, "from", from));
        Call c = Call.setCamera(ID_PROBE, ++probeSeq, null, null);
        await("a request while the registration's event (" + from + ") makes a request", c::returned);
        await("the receiver's request returns", () -> fromEventStatus.containsKey(before + 1));
        int status = fromEventStatus.get(before + 1);
        if (status != 0 || !waitRecorded(s, ID_FROM_EVENT, before + 1)) {
            problems.add(schedule + ": the request made from the registration's event (" + from
                    + ") answered " + status + " although the service is up and talking");
        }
        s.process.commandOk("{\"cmd\":\"setup-event\",\"off\":true}");
        resetProvider();
        settle();
    }

    // ---- random schedules ----

    void random(long seed) throws Exception {
        Random r = new Random(seed);
        List<Thread> workers = new ArrayList<>();
        stopWorkers = false;
        settle();
        for (int i = 0; i < WORKERS; i++) workers.add(worker(i, r, r.nextDouble() * 0.5));
        for (int round = 0; round < ROUNDS; round++) {
            blockOnMonitor = r.nextDouble() < 0.4;
            requestFromEvent = r.nextDouble() < 0.5;
            throwFromReceiver = r.nextDouble() < 0.3;
            slowMs = new int[] {0, 0, 20, 200}[r.nextInt(4)];
            step = "round " + round;
            int actions = 2 + r.nextInt(4);
            for (int a = 0; a < actions; a++) {
                randomAction(r, round + "." + a);
            }
            resetProvider();
            settle();
        }
        stopWorkers = true;
        for (Thread w : workers) {
            await("worker " + w.getName() + " ends", () -> !w.isAlive());
        }
    }

    void randomAction(Random r, String where) throws Exception {
        try {
            randomStep(r, where);
        } catch (AssertionError e) {
            if (e.getMessage() != null && e.getMessage().startsWith("LIVENESS HANG")) throw e;
            hang(e.getMessage());
        }
    }

    void randomStep(Random r, String where) throws Exception {
        Service s = current;
        switch (r.nextInt(9)) {
            case 0: {  // dies now (maybe during an event or a request), comes back at once or later
                step = where + ": kill";
                kill(s);
                if (r.nextBoolean()) sleep(r.nextInt(600));
                startService();
                break;
            }
            case 1: {  // the next service dies in its registration
                step = where + ": the next service dies in its registration";
                kill(s);
                Service next = startService();
                next.willDie = true;
                next.process.commandOk(Json.object("cmd", "crash-on", "name", "SETUP_VTSERVICE"));
                await("that service dies", () -> !next.process.alive() || next.registrations.get() > 0);
                next.process.awaitExit(BOUND_MS);
                startService();
                break;
            }
            case 2: {  // dies in the middle of a request
                step = where + ": dies in a request";
                s.willDie = true;
                s.process.commandOk(Json.object("cmd", "crash-on", "name", "SET_CAMERA"));
                Call c = Call.setCamera(ID_PROBE, ++probeSeq, null, null);
                s.process.awaitExit(BOUND_MS);
                startService();
                await("the request to the dying service returns", c::returned);
                break;
            }
            case 3: {  // an event sent during each registration, from either thread
                String from = r.nextBoolean() ? "setup" : "other";
                int msg = r.nextInt(3) == 0 ? MSG_SERVICE_DIED : MSG_EVENT;
                step = where + ": registration event " + msg + " from " + from;
                if (msg == MSG_SERVICE_DIED) s.own8002.addAndGet(4);
                s.process.commandOk(Json.object("cmd", "setup-event", "id", ID_SETUP_EVENT, "msg", msg, "from", from));
                break;
            }
            case 4: {  // the service's own 8002
                step = where + ": the service sends 8002";
                s.own8002.incrementAndGet();
                s.command(Json.object("cmd", "event", "id", -1, "msg", MSG_SERVICE_DIED));
                break;
            }
            case 5: {  // events, maybe dying while one is delivered
                boolean die = r.nextBoolean();
                step = where + ": events" + (die ? ", dying during one" : "");
                Thread sender = new Thread(() -> {
                    try {
                        for (int i = 0; i < 5; i++) s.command(Json.object("cmd", "event", "id", i, "msg", MSG_EVENT));
                    } catch (Exception e) {
                        // the service died under it
                    }
                }, "liveness events");
                sender.setDaemon(true);
                sender.start();
                if (die) {
                    sleep(r.nextInt(50));
                    kill(s);
                    startService();
                }
                await("the events are sent", () -> !sender.isAlive());
                break;
            }
            case 6: {  // slow answers
                int ms = new int[] {20, 100, 400}[r.nextInt(3)];
                step = where + ": replies after " + ms + " ms";
                s.process.commandOk(Json.object("cmd", "delay", "name", "*", "ms", ms));
                sleep(300);
                s.process.commandOk(Json.object("cmd", "delay", "name", "*", "ms", 0));
                break;
            }
            case 7: {  // errors and empty replies
                boolean empty = r.nextBoolean();
                step = where + (empty ? ": empty replies" : ": error statuses");
                s.process.commandOk(Json.object("cmd", "status", "name", "*", "value", -5, "empty", empty));
                sleep(300);
                s.process.commandOk(Json.object("cmd", "status", "name", "*", "value", 0));
                break;
            }
            default: {  // the service's registration answers an error
                step = where + ": registrations answer an error";
                s.process.commandOk(Json.object("cmd", "status", "name", "SETUP_VTSERVICE", "value", -1));
                s.command(Json.object("cmd", "event", "id", -1, "msg", MSG_SERVICE_DIED));
                s.own8002.incrementAndGet();
                sleep(200);
                s.process.commandOk(Json.object("cmd", "status", "name", "SETUP_VTSERVICE", "value", 0));
                break;
            }
        }
    }

    // ---- the run ----

    static int threadCount() {
        String[] tasks = new File("/proc/self/task").list();
        return tasks != null ? tasks.length : Thread.getAllStackTraces().size();
    }

    static int fdCount() {
        String[] fds = new File("/proc/self/fd").list();
        return fds != null ? fds.length : 0;
    }

    void runSchedule(String name) throws Exception {
        schedule = name;
        long t0 = System.nanoTime();
        switch (name) {
            case "monitor-8002": monitorInTheServiceDiedReceiver(); break;
            case "storm": serviceDiedMessageDuringTheRegistration(); break;
            case "setup-event-other": requestFromAnEventDuringTheRegistration("other"); break;
            case "setup-event-nested": requestFromAnEventDuringTheRegistration("setup"); break;
            default:
                if (!name.startsWith("random:")) throw new IllegalArgumentException("no schedule " + name);
                seed = Long.parseLong(name.substring("random:".length()));
                random(seed);
        }
        // Services of this schedule but the current one are gone.
        for (Service s : services) {
            if (s != current) s.process.close();
        }
        services.clear();
        services.add(current);
        System.out.printf("liveness: %s passed in %.1f s%n", name, (System.nanoTime() - t0) / 1e9);
    }

    @Test
    void everyRequestReturnsOnceAServiceIsUp() throws Exception {
        String given = System.getProperty("vt.liveness.schedules",
                "monitor-8002,storm,setup-event-other,setup-event-nested,random:1,random:2");
        long seconds = Long.getLong("vt.liveness.seconds", 0L);
        ImsVTProvider.loadNativeLibrary();
        ImsVTProvider.setEventListener(LivenessTest::onEvent);
        startService();
        if (ImsVTProvider.nInitRefVTP() != 0) problems.add("nInitRefVTP failed");
        settle();
        final int threadsBefore = threadCount();
        final int fdsBefore = fdCount();
        long t0 = System.nanoTime();
        int run = 0;
        for (String name : given.split(",")) {
            runSchedule(name.trim());
            run++;
        }
        if (seconds > 0) {
            long next = 1;
            for (String name : given.split(",")) {
                if (name.trim().startsWith("random:")) next = Long.parseLong(name.trim().substring(7)) + 1;
            }
            while (System.nanoTime() - t0 < TimeUnit.SECONDS.toNanos(seconds)) {
                runSchedule("random:" + next++);
                run++;
            }
        }
        for (Service s : services) s.process.close();
        int threadsAfter = threadCount();
        int fdsAfter = fdCount();
        System.out.printf("liveness: %d schedules in %.1f s; %d service-died events; threads %d -> %d, "
                + "descriptors %d -> %d%n", run, (System.nanoTime() - t0) / 1e9, deaths.get(),
                threadsBefore, threadsAfter, fdsBefore, fdsAfter);
        // The binder pool grows to its bound (15) and no further; nothing else may stay.
        if (threadsAfter > threadsBefore + 16) problems.add("threads leak: " + threadsBefore + " -> " + threadsAfter);
        if (fdsAfter > fdsBefore + 16) problems.add("descriptors leak: " + fdsBefore + " -> " + fdsAfter);
        assertTrue(problems.isEmpty(), String.join("\n", problems));
    }
}
