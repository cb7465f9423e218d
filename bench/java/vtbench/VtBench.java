package vtbench;

import com.quorvane.ims.internal.ImsVTProvider;
import com.quorvane.ims.internal.VTSource;
import java.io.FileWriter;
import java.io.IOException;
import java.io.PrintWriter;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Semaphore;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The JVM benchmarks: the library loaded into this JVM, driven through ImsVTProvider's natives,
 * against services in separate processes. Each timed figure is set against a baseline measured
 * in this run, in this JVM, against the same peer process; figure and baseline batches alternate,
 * and each prints the median of its repetitions. Reconnection is set against the lookup's poll
 * interval, and memory against this JVM's own resident set after its first connection.
 *
 * <pre>
 *   java ... vtbench.VtBench speed     requests, events, capability arrays, reconnection
 *   java ... vtbench.VtBench memory    resident set across 1000 reconnects
 *   java ... vtbench.VtBench jnicheck  a request with the jnicheck agent against one without
 * </pre>
 *
 * Needs HOST_BINDER_DIR with a running servicemanager, and VT_BUILD_DIR (the build with
 * bin/vt-service and bench/bench_vts_peer). Ratio rows go to the file named by VT_BENCH_TABLE
 * (tab-separated: label, figure, baseline, unit, ratio, aim, verdict), else to stdout.
 */
public final class VtBench {
    private static final int REPS = 15;
    private static final long BATCH_NS = 100_000_000L;
    private static final long WARMUP_NS = 300_000_000L;
    private static final int TIMEOUT_MS = 20_000;
    private static final int EVENT_MSG = 100;
    private static final int SERVICE_DIED = 8002;
    private static final int CALL_ID = 1;
    private static final long POLL_NS = 500_000_000L;
    private static final int[] ARRAY_SIZES = {1, 16, 256, 4096};
    private static final int RECONNECT_SAMPLES = 16;
    private static final int RECONNECTS = 1000;
    private static final long MIB = 1024 * 1024;

    private static final AtomicLong sEvents = new AtomicLong();
    private static final Semaphore sDeaths = new Semaphore(0);

    private final String mBuild;
    private final String mDir;
    private final List<String> mRows = new ArrayList<>();

    private VtBench(String build, String dir) {
        mBuild = build;
        mDir = dir;
    }

    // ---- processes ----

    /** A child process with its stdin and stdout pipes. */
    private static final class Child {
        int pid;
        int in;
        int out;
        String ready;
    }

    /** Starts argv and waits for its first line, which must contain "ready". */
    private static Child start(String... argv) {
        int[] p = Native.spawn(argv);
        if (p == null) throw new IllegalStateException("cannot start " + argv[0]);
        Child c = new Child();
        c.pid = p[0];
        c.in = p[1];
        c.out = p[2];
        c.ready = Native.readLine(c.out, TIMEOUT_MS);
        if (c.ready == null || !c.ready.contains("ready")) {
            Native.kill(c.pid);
            throw new IllegalStateException(argv[0] + " did not get ready: " + c.ready);
        }
        return c;
    }

    private static void crash(Child c) {
        Native.kill(c.pid);
        Native.closeFd(c.in);
        if (c.out >= 0) Native.closeFd(c.out);
    }

    private Child startVtService() {
        return start(mBuild + "/bin/vt-service");
    }

    private Child startPeer(String name, String rawSocket) {
        return start(mBuild + "/bench/bench_vts_peer", name, rawSocket);
    }

    /** Kills the service as a crash would and waits for the library's service-died event. */
    private static void crashAndAwaitDeath(Child service) throws InterruptedException {
        sDeaths.drainPermits();
        crash(service);
        if (!sDeaths.tryAcquire(TIMEOUT_MS, TimeUnit.MILLISECONDS)) {
            throw new IllegalStateException("no service-died event after the service was killed");
        }
    }

    private static void installListener() {
        ImsVTProvider.loadNativeLibrary();
        ImsVTProvider.setEventListener((msg, id, arg1, arg2, arg3, obj1, obj2, obj3) -> {
            if (msg == EVENT_MSG) {
                sEvents.incrementAndGet();
            } else if (msg == SERVICE_DIED) {
                sDeaths.release();
            }
        });
        if (!Native.bindIds()) throw new IllegalStateException("cannot bind the provider's IDs");
    }

    private static void expectOk(int status, String what) {
        if (status != 0) throw new IllegalStateException(what + " returned " + status);
    }

    // ---- measuring ----

    /** One batch: n operations, its elapsed nanoseconds (negative when an operation failed). */
    private interface Batch {
        long run(int n) throws Exception;
    }

    private static final class Series {
        final String name;
        final Batch batch;
        final double perOp;  // divides the per-batch-operation time (elements per request)
        int n;
        final double[] samples = new double[REPS];

        Series(String name, double perOp, Batch batch) {
            this.name = name;
            this.perOp = perOp;
            this.batch = batch;
        }

        double median() {
            double[] s = samples.clone();
            Arrays.sort(s);
            return s[s.length / 2];
        }
    }

    /** Page faults per operation of each series, over a batch of its own. */
    private static void printFaults(Series... all) throws Exception {
        for (Series s : all) {
            final int n = 64;
            long before = Native.threadMinorFaults();
            timed(s.batch, n, s.name);
            double perOp = (Native.threadMinorFaults() - before) / (double) n;
            System.out.printf(Locale.ROOT, "  %-52s %8.2f minor faults per request%n", s.name, perOp);
        }
    }

    /** Per operation: CPU time and times scheduled of each busy thread of this process. */
    private static void printThreadStats(Series s, int peerPid) throws Exception {
        final int n = 2000;
        java.util.Map<String, long[]> before = parseStats(Native.threadSchedStats(0));
        java.util.Map<String, long[]> peerBefore = parseStats(Native.threadSchedStats(peerPid));
        timed(s.batch, n, s.name);
        java.util.Map<String, long[]> after = parseStats(Native.threadSchedStats(0));
        java.util.Map<String, long[]> peerAfter = parseStats(Native.threadSchedStats(peerPid));
        System.out.println("  threads during " + s.name + ", per operation:");
        after.putAll(peerAfter);
        before.putAll(peerBefore);
        for (var e : after.entrySet()) {
            long[] b = before.getOrDefault(e.getKey(), new long[5]);
            long[] a = e.getValue();
            double cpu = (a[0] - b[0]) / (double) n;
            double runs = (a[1] - b[1]) / (double) n;
            if (runs >= 0.05) {
                System.out.printf(Locale.ROOT,
                        "    tid %-8s cpu %8.1f ns  waited to run %8.1f ns  scheduled %5.2f times"
                                + " (blocked %5.2f, preempted %5.2f)%n",
                        e.getKey(), cpu, (a[4] - b[4]) / (double) n, runs,
                        (a[2] - b[2]) / (double) n, (a[3] - b[3]) / (double) n);
            }
        }
    }

    private static java.util.Map<String, long[]> parseStats(String text) {
        java.util.Map<String, long[]> m = new java.util.TreeMap<>();
        for (String line : text.split("\n")) {
            String[] f = line.trim().split(" ");
            if (f.length == 6) {
                m.put(f[0], new long[] {Long.parseLong(f[1]), Long.parseLong(f[2]),
                        Long.parseLong(f[3]), Long.parseLong(f[4]), Long.parseLong(f[5])});
            }
        }
        return m;
    }

    private static long timed(Batch b, int n, String name) throws Exception {
        long t = b.run(n);
        if (t < 0) throw new IllegalStateException(name + ": an operation failed");
        return t;
    }

    /**
     * Warms each series up (JIT, connections, attached threads), sizes its batch to about
     * BATCH_NS, then runs REPS rounds in which every series runs one batch, in an order that
     * rotates from round to round. Prints each series' median, min and max per operation.
     */
    private static void measure(Series... all) throws Exception {
        for (Series s : all) {
            int n = 1;
            long spent = 0;
            long t = 0;
            while (spent < WARMUP_NS || t < BATCH_NS / 10) {
                t = timed(s.batch, n, s.name);
                spent += t;
                if (t < BATCH_NS / 10 && n < (1 << 24)) n *= 2;
            }
            s.n = (int) Math.max(1, Math.min(1L << 24, (long) n * BATCH_NS / Math.max(1, t)));
        }
        for (int rep = 0; rep < REPS; ++rep) {
            for (int k = 0; k < all.length; ++k) {
                Series s = all[(rep + k) % all.length];
                s.samples[rep] = timed(s.batch, s.n, s.name) / (double) s.n / s.perOp;
            }
        }
        for (Series s : all) {
            double[] v = s.samples.clone();
            Arrays.sort(v);
            System.out.printf(Locale.ROOT, "  %-52s median %10.1f ns  min %10.1f  max %10.1f  (%d x %d)%n",
                    s.name, s.median(), v[0], v[v.length - 1], REPS, s.n);
        }
    }

    private void row(String label, double value, double baseline, String unit, double aim) {
        // An aim of NaN marks a figure shown for comparison only.
        double ratio = value / baseline;
        boolean info = Double.isNaN(aim);
        mRows.add(String.join("\t", label, fmt(value), fmt(baseline), unit,
                String.format(Locale.ROOT, "%.2f", ratio),
                info ? "-" : String.format(Locale.ROOT, "%.2f", aim),
                info ? "info" : ratio <= aim ? "ok" : "MISSED"));
    }

    private static String fmt(double v) {
        return String.format(Locale.ROOT, "%.1f", v);
    }

    private void writeTable() throws IOException {
        String path = System.getenv("VT_BENCH_TABLE");
        if (path == null || path.isEmpty()) {
            mRows.forEach(System.out::println);
            return;
        }
        try (PrintWriter w = new PrintWriter(new FileWriter(path, true))) {
            mRows.forEach(w::println);
        }
    }

    // ---- the figures ----

    private static Batch setCameraBatch() {
        return n -> {
            int bad = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; ++i) {
                bad |= ImsVTProvider.nSetCamera(CALL_ID, i & 1);
            }
            long t = System.nanoTime() - t0;
            return bad == 0 ? t : -1;
        };
    }

    /** The peer's transactions of the event's parcel to the binder of this JVM named name. */
    private static Series peerBinderSeries(String title, Child peer, String name) {
        return new Series(title, 1, n -> {
            if (!Native.writeLine(peer.in, "binder " + n + " " + name)) return -1;
            String answer = Native.readLine(peer.out, TIMEOUT_MS);
            String[] f = answer == null ? new String[0] : answer.split(" ");
            return f.length == 3 && f[0].equals("binder") ? Long.parseLong(f[2]) : -1;
        });
    }

    private static Batch rawBatch(String socket, int requestBytes, int replyBytes) {
        int fd = Native.rawConnect(socket, requestBytes, replyBytes);
        if (fd < 0) throw new IllegalStateException("cannot reach the raw echo at " + socket);
        return n -> Native.rawRoundTrips(fd, n, requestBytes, replyBytes);
    }

    private void speed() throws Exception {
        final String raw = mDir + "/bench-raw";
        Child peer = startPeer("media.VTS", raw);
        final int eventFrame = Integer.parseInt(peer.ready.split(" ")[1]);
        installListener();
        expectOk(ImsVTProvider.nInitRefVTP(), "nInitRefVTP");
        expectOk(ImsVTProvider.nSetCamera(CALL_ID, 0), "the first nSetCamera");
        if (!Native.lookUpService()) throw new IllegalStateException("media.VTS not found");

        // (2) a request from Java through the library and back, against the lean peer.
        System.out.println("request: nSetCamera from Java to the service and back (bench peer)");
        Series request = new Series("nSetCamera -> bench_vts_peer", 1, setCameraBatch());
        Series rawRequest = new Series("raw round trip, request sizes", 1,
                rawBatch(raw, Native.setCameraFrameBytes(), Native.statusReplyFrameBytes()));
        Series binderRequest = new Series("host binder, SET_CAMERA parcel, no library", 1,
                n -> Native.setCameraTransactions(CALL_ID, n));
        measure(request, rawRequest, binderRequest);
        row("nSetCamera (bench peer) / raw RT", request.median(), rawRequest.median(), "ns", 1.5);
        row("  host binder alone, SET_CAMERA parcel / raw RT", binderRequest.median(),
                rawRequest.median(), "ns", Double.NaN);
        row("  nSetCamera / host binder alone", request.median(), binderRequest.median(), "ns",
                Double.NaN);

        // (3) an event from the service to postEventFromNative, and the callback's reply.
        System.out.println("event: NOTIFY_CALLBACK to postEventFromNative and its reply");
        final Child p = peer;
        Series event = new Series("event -> postEventFromNative, timed by the peer", 1, n -> {
            long before = sEvents.get();
            if (!Native.writeLine(p.in, "events " + n)) return -1;
            String answer = Native.readLine(p.out, TIMEOUT_MS);
            if (answer == null) return -1;
            String[] f = answer.split(" ");
            boolean allDelivered = f.length == 4 && f[3].equals("0")
                    && sEvents.get() - before == n;
            return allDelivered ? Long.parseLong(f[2]) : -1;
        });
        // The raw round trip in the events' own direction: started by the peer, answered here.
        final String jvmEcho = mDir + "/bench-echo";
        if (!Native.startEcho(jvmEcho)) throw new IllegalStateException("cannot listen at " + jvmEcho);
        final int replyFrame = Native.emptyReplyFrameBytes();
        Series rawEvent = new Series("raw round trip peer -> JVM, event sizes", 1, n -> {
            if (!Native.writeLine(p.in, "raw " + n + " " + eventFrame + " " + replyFrame + " " + jvmEcho)) {
                return -1;
            }
            String answer = Native.readLine(p.out, TIMEOUT_MS);
            String[] f = answer == null ? new String[0] : answer.split(" ");
            return f.length == 3 && f[0].equals("raw") ? Long.parseLong(f[2]) : -1;
        });
        Series upcall = new Series("static up-call loop (cached IDs, attached)", 1,
                n -> Native.upcalls(n, "a", "b"));
        Series upcallAttached = new Series("static up-call loop, attached native thread", 1,
                n -> Native.upcallsAttached(n, "a", "b"));
        // The host binder's share: the same parcel, peer -> JVM, to a binder that only replies.
        final String emptyReply = "bench.empty-reply";
        if (!Native.registerEmptyReply(emptyReply)) {
            throw new IllegalStateException("cannot register " + emptyReply);
        }
        Series binderEvent = peerBinderSeries("host binder peer -> JVM, event parcel, no library",
                p, emptyReply);
        // The same with the up-call made in the transaction, on the binder thread just woken
        // for it, as the library makes it: the floor of an event in Java, without the library.
        final String upcallReply = "bench.upcall-reply";
        if (!Native.registerUpcallReply(upcallReply, "a", "b")) {
            throw new IllegalStateException("cannot register " + upcallReply);
        }
        Series binderUpcall = peerBinderSeries(
                "host binder peer -> JVM, event parcel, up-call inside", p, upcallReply);
        // The same events with the library's log lines dropped before they are formatted:
        // what the lines cost, each one write to the log as on a device.
        Series eventQuiet = new Series("event, log lines dropped", 1, n -> {
            Native.setLogging(false);
            try {
                return event.batch.run(n);
            } finally {
                Native.setLogging(true);
            }
        });
        measure(event, rawEvent, upcall, upcallAttached, binderEvent, binderUpcall, eventQuiet);
        printThreadStats(event, p.pid);
        printThreadStats(binderEvent, p.pid);
        printThreadStats(binderUpcall, p.pid);
        printThreadStats(rawEvent, p.pid);
        row("event to postEventFromNative / raw RT + up-call", event.median(),
                rawEvent.median() + upcall.median(), "ns", 1.5);
        row("  host binder alone, event parcel / raw RT", binderEvent.median(), rawEvent.median(),
                "ns", Double.NaN);
        row("  host binder with the up-call inside / raw RT + up-call", binderUpcall.median(),
                rawEvent.median() + upcall.median(), "ns", Double.NaN);
        row("  event / host binder with the up-call inside", event.median(),
                binderUpcall.median(), "ns", Double.NaN);
        row("  event, log lines dropped / raw RT + up-call", eventQuiet.median(),
                rawEvent.median() + upcall.median(), "ns", Double.NaN);
        row("  event / host binder alone + up-call", event.median(),
                binderEvent.median() + upcall.median(), "ns", Double.NaN);

        // (4) nSetCameraParameters per element against a plain JNI loop plus the transaction.
        System.out.println("capabilities: nSetCameraParameters per element");
        double[] libPerRequest = new double[ARRAY_SIZES.length];
        double[] basePerRequest = new double[ARRAY_SIZES.length];
        for (int s = 0; s < ARRAY_SIZES.length; ++s) {
            final int size = ARRAY_SIZES[s];
            VTSource.Resolution[] array = new VTSource.Resolution[size];
            for (int i = 0; i < size; ++i) {
                array[i] = new VTSource.Resolution(i, 1920 - i, 1080 - i, 90 * (i & 3), i & 1, 3);
            }
            Series lib = new Series("nSetCameraParameters N=" + size + " (per element)", size, n -> {
                int bad = 0;
                long t0 = System.nanoTime();
                for (int i = 0; i < n; ++i) {
                    bad |= ImsVTProvider.nSetCameraParameters(CALL_ID, array);
                }
                long t = System.nanoTime() - t0;
                return bad == 0 ? t : -1;
            });
            Series base = new Series("JNI loop + transaction N=" + size + " (per element)", size,
                    n -> Native.jniLoopTransaction(CALL_ID, array, n));
            measure(lib, base);
            printFaults(lib, base);
            row("nSetCameraParameters N=" + size + " / JNI loop + txn", lib.median(),
                    base.median(), "ns/elem", 1.2);
            libPerRequest[s] = lib.median() * size;
            basePerRequest[s] = base.median() * size;
        }
        // Linearity: the cost of one more element, between the two largest arrays, apart from
        // what every request costs whatever its size.
        int hi = ARRAY_SIZES.length - 1;
        double elements = ARRAY_SIZES[hi] - ARRAY_SIZES[hi - 1];
        row("  slope N=" + ARRAY_SIZES[hi - 1] + ".." + ARRAY_SIZES[hi] + " / JNI loop + txn",
                (libPerRequest[hi] - libPerRequest[hi - 1]) / elements,
                (basePerRequest[hi] - basePerRequest[hi - 1]) / elements, "ns/elem", 1.2);

        // The same request against vt-service, whose per-request JSON record is part of the cost.
        System.out.println("request: nSetCamera against vt-service (records every request)");
        Native.dropService();
        crashAndAwaitDeath(peer);
        final String raw2 = mDir + "/bench-raw2";
        Child echo = startPeer("-", raw2);
        Child vts = startVtService();
        Native.drain(vts.out);
        vts.out = -1;
        expectOk(ImsVTProvider.nSetCamera(CALL_ID, 0), "nSetCamera after the reconnect");
        Series viaVts = new Series("nSetCamera -> vt-service", 1, setCameraBatch());
        Series rawVts = new Series("raw round trip to a bench peer, request sizes", 1,
                rawBatch(raw2, Native.setCameraFrameBytes(), Native.statusReplyFrameBytes()));
        measure(viaVts, rawVts);
        row("nSetCamera (vt-service, logs JSON) / raw RT", viaVts.median(), rawVts.median(), "ns",
                Double.NaN);
        crash(echo);

        // (5) reconnection: registration of the restarted service to the first good request.
        System.out.println("reconnection: restarted vt-service's registration to the first "
                + "request that succeeds");
        double[] delays = new double[RECONNECT_SAMPLES];
        for (int k = 0; k < RECONNECT_SAMPLES; ++k) {
            crashAndAwaitDeath(vts);
            final long[] doneAt = {0};
            final int[] attempts = {0};
            CountDownLatch started = new CountDownLatch(1);
            Thread requester = new Thread(() -> {
                started.countDown();
                // The first request waits in the library's lookup until the service is back.
                do {
                    ++attempts[0];
                } while (ImsVTProvider.nSetCamera(CALL_ID, 0) != 0 && attempts[0] < 100);
                doneAt[0] = System.nanoTime();
            }, "bench-requester");
            requester.start();
            started.await();
            // Registration falls at a chosen phase of the lookup's poll: the k-th of
            // RECONNECT_SAMPLES equal slices of the interval, at random within the slice, so
            // the samples cover the whole interval, worst phase included.
            long phaseNs = (long) ((k + ThreadLocalRandom.current().nextDouble())
                    * POLL_NS / RECONNECT_SAMPLES);
            TimeUnit.NANOSECONDS.sleep(phaseNs);
            vts = startVtService();
            long registeredAt = System.nanoTime();  // its "ready" follows its registration
            Native.closeFd(vts.out);
            vts.out = -1;
            requester.join(TIMEOUT_MS);
            if (requester.isAlive() || attempts[0] >= 100) {
                throw new IllegalStateException("no request succeeded after the restart");
            }
            delays[k] = doneAt[0] - registeredAt;
        }
        double[] sorted = delays.clone();
        Arrays.sort(sorted);
        double median = (sorted[RECONNECT_SAMPLES / 2 - 1] + sorted[RECONNECT_SAMPLES / 2]) / 2;
        double worst = sorted[RECONNECT_SAMPLES - 1];
        System.out.printf(Locale.ROOT, "  %-52s median %8.1f ms  min %8.1f  max %8.1f  (%d)%n",
                "registration -> first good request", median / 1e6, sorted[0] / 1e6, worst / 1e6,
                RECONNECT_SAMPLES);
        row("reconnect (median) / 500 ms poll", median / 1e6, POLL_NS / 1e6, "ms", 1.1);
        row("reconnect (worst of " + RECONNECT_SAMPLES + ") / 500 ms poll", worst / 1e6,
                POLL_NS / 1e6, "ms", 1.1);
        crash(vts);
    }

    // A request with the jnicheck agent's hooks in the JNI table against one without, in a JVM
    // that runs the agent (and not -Xcheck:jni), batches alternating as everywhere.
    private void jnicheck() throws Exception {
        Child peer = startPeer("media.VTS", mDir + "/bench-raw");
        installListener();
        expectOk(ImsVTProvider.nInitRefVTP(), "nInitRefVTP");
        if (!Native.jnicheck(true)) throw new IllegalStateException("the JVM does not run jnicheck");
        Batch request = setCameraBatch();
        Series checked = new Series("nSetCamera, jnicheck on", 1, n -> Native.jnicheck(true) ? request.run(n) : -1);
        Series plain = new Series("nSetCamera, jnicheck off", 1, n -> Native.jnicheck(false) ? request.run(n) : -1);
        measure(checked, plain);
        row("  nSetCamera with jnicheck / without", checked.median(), plain.median(), "ns", Double.NaN);
        crash(peer);
    }

    // (6) resident set of this JVM after 1000 reconnects against after the first connection.
    private void memory() throws Exception {
        Child vts = startVtService();
        Native.closeFd(vts.out);
        vts.out = -1;
        installListener();
        expectOk(ImsVTProvider.nInitRefVTP(), "nInitRefVTP");
        expectOk(ImsVTProvider.nSetCamera(CALL_ID, 0), "the first nSetCamera");
        // With -XX:NativeMemoryTracking=summary -Dvtbench.nmt=true the VM's own view follows
        // at the end: what its native memory did between here and there, by category.
        final boolean nmt = Boolean.getBoolean("vtbench.nmt");
        if (nmt) nativeMemory("baseline");
        final long first = Native.residentBytes();
        final long firstMalloc = Native.mallocInUse();
        final int firstFds = Native.openFds();
        System.out.println("memory: resident set of this JVM across reconnects to vt-service");
        System.out.printf(Locale.ROOT, "  after the first connection: %8.2f MiB   malloc in use %8.1f KiB"
                + "  threads %d  fds %d%n", first / (double) MIB, firstMalloc / 1024.0,
                Native.threadCount(), Native.openFds());
        long at100 = first;
        long mallocAt100 = firstMalloc;
        for (int i = 1; i <= RECONNECTS; ++i) {
            crashAndAwaitDeath(vts);
            vts = startVtService();
            Native.closeFd(vts.out);
            vts.out = -1;
            // The first request after the restart: a new client, registered with the new service.
            expectOk(ImsVTProvider.nSetCamera(CALL_ID, 0), "nSetCamera after reconnect " + i);
            if (i == 1 || i == 10 || i == 100 || i == 250 || i == 500 || i == RECONNECTS) {
                long rss = Native.residentBytes();
                if (i == 100) {
                    at100 = rss;
                    mallocAt100 = Native.mallocInUse();
                }
                System.out.printf(Locale.ROOT, "  after %4d reconnects:       %8.2f MiB (%+7.1f KiB)"
                        + "  malloc in use %+8.1f KiB  threads %d  fds %d%n", i, rss / (double) MIB,
                        (rss - first) / 1024.0, (Native.mallocInUse() - firstMalloc) / 1024.0,
                        Native.threadCount(), Native.openFds());
            }
        }
        final long last = Native.residentBytes();
        final long lastMalloc = Native.mallocInUse();
        final int lastFds = Native.openFds();
        System.out.printf(Locale.ROOT, "  growth from reconnect 100 to %d: %+.1f KiB%n", RECONNECTS,
                (last - at100) / 1024.0);
        if (nmt) System.out.println(nativeMemory("summary.diff"));
        double growth = (last - first) / (double) MIB;
        mRows.add(String.join("\t", "RSS after " + RECONNECTS + " reconnects / first connection",
                fmt(last / (double) MIB), fmt(first / (double) MIB), "MiB",
                String.format(Locale.ROOT, "%+.2fMiB", growth), "+1MiB",
                growth <= 1.0 ? "ok" : "MISSED"));
        // What keeps growing once the first reconnects are past: per reconnect, and descriptors.
        double steps = RECONNECTS - 100;
        mRows.add(String.join("\t", "  RSS growth per reconnect, 100th to last",
                fmt((last - at100) / steps), "-", "B", "-", "-", "info"));
        mRows.add(String.join("\t", "  malloc in use growth per reconnect, 100th to last",
                fmt((lastMalloc - mallocAt100) / steps), "-", "B", "-", "-", "info"));
        mRows.add(String.join("\t", "  open fds after " + RECONNECTS + " reconnects / first connection",
                Integer.toString(lastFds), Integer.toString(firstFds), "fds",
                String.format(Locale.ROOT, "%+d", lastFds - firstFds), "-", "info"));
        crash(vts);
    }

    /** Runs the VM's VM.native_memory diagnostic command (as jcmd would) on this VM. */
    private static String nativeMemory(String what) throws Exception {
        javax.management.MBeanServer server =
                java.lang.management.ManagementFactory.getPlatformMBeanServer();
        Object out = server.invoke(
                new javax.management.ObjectName("com.sun.management:type=DiagnosticCommand"),
                "vmNativeMemory", new Object[] {new String[] {what}},
                new String[] {String[].class.getName()});
        return String.valueOf(out);
    }

    public static void main(String[] args) throws Exception {
        String build = System.getenv("VT_BUILD_DIR");
        String dir = System.getenv("HOST_BINDER_DIR");
        if (args.length != 1 || build == null || dir == null) {
            System.err.println("usage: VT_BUILD_DIR=... HOST_BINDER_DIR=... VtBench speed|memory|jnicheck");
            System.exit(2);
        }
        VtBench bench = new VtBench(build, dir);
        switch (args[0]) {
            case "speed":
                bench.speed();
                break;
            case "memory":
                bench.memory();
                break;
            case "jnicheck":
                bench.jnicheck();
                break;
            default:
                System.err.println("unknown mode " + args[0]);
                System.exit(2);
        }
        bench.writeTable();
        // Binder threads of the library are still serving: leave without waiting for them.
        System.out.flush();
        Runtime.getRuntime().halt(0);
    }
}
