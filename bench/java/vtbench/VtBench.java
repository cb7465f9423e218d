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
 * against services in separate processes. Each timed figure is set against a floor measured
 * in this run, in this JVM, against the same peer process, on the same CPUs; figure and floor
 * batches alternate, and each prints the median of its repetitions. Reconnection is set against
 * the period of the lookup's wait, and memory against this JVM's own resident set after its
 * first connection.
 *
 * <pre>
 *   java ... vtbench.VtBench speed      requests, events, capability arrays: medians and tails
 *   java ... vtbench.VtBench scale      requests from 1, 2, 4 and 8 threads against raw sockets
 *   java ... vtbench.VtBench reconnect  a restarted service, to the first request that succeeds
 *   java ... vtbench.VtBench memory     resident set across 1000 reconnects
 *   java ... vtbench.VtBench jnicheck   a request with the jnicheck agent against one without
 *   java ... vtbench.VtBench device     on the real driver (the device world): requests and events
 *                                       against libbinder's own transaction of the same parcels
 * </pre>
 *
 * Needs HOST_BINDER_DIR with a running servicemanager, and VT_BUILD_DIR (the build with
 * bin/vt-service and bench/bench_vts_peer). The caller places this JVM on its CPUs;
 * VT_BENCH_PEER_CPUS (a taskset list) places the peer processes. Ratio rows go to the file named
 * by VT_BENCH_TABLE (tab-separated: label, figure, baseline, unit, ratio, aim, verdict), else to
 * stdout. With VT_BENCH_OUT, latency distributions and the scaling curve go to files there,
 * named after VT_BENCH_TAG, for the run's picture.
 */
public final class VtBench {
    // Many short batches, figure and floor taking turns: the machine's load changes from second
    // to second, and both sides of a ratio should see the same of it.
    private static final int REPS = 75;
    private static final long BATCH_NS = 20_000_000L;
    private static final long WARMUP_NS = 300_000_000L;
    private static final int TIMEOUT_MS = 20_000;
    private static final int EVENT_MSG = 100;
    private static final int SERVICE_DIED = 8002;
    private static final int CALL_ID = 1;
    // The period at which a lookup of a name that is not registered looks again (getService's
    // wait checks once a second, as on a device): the reconnection is set against it, and its
    // samples spread the restart over it.
    private static final long LOOKUP_PERIOD_MS = 1000;
    // Tails take turns too: TAIL_CHUNKS chunks of each side, TAIL_SAMPLES in all per side.
    private static final int TAIL_SAMPLES = 50_000;
    private static final int TAIL_CHUNKS = 10;
    private static final int THROUGHPUT_EVENTS = 20_000;
    private static final int[] SCALE_THREADS = {1, 2, 4, 8};
    private static final long SCALE_NS = 200_000_000L;
    private static final int SCALE_REPS = 7;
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
    private static Child start(String... program) {
        String cpus = System.getenv("VT_BENCH_PEER_CPUS");
        String[] argv = program;
        if (cpus != null && !cpus.isEmpty()) {
            argv = new String[program.length + 3];
            argv[0] = "/usr/bin/taskset";
            argv[1] = "-c";
            argv[2] = cpus;
            System.arraycopy(program, 0, argv, 3, program.length);
        }
        int[] p = Native.spawn(argv);
        if (p == null) throw new IllegalStateException("cannot start " + argv[0]);
        Child c = new Child();
        c.pid = p[0];
        c.in = p[1];
        c.out = p[2];
        c.ready = Native.readLine(c.out, TIMEOUT_MS);
        if (c.ready == null || !c.ready.contains("ready")) {
            Native.kill(c.pid);
            throw new IllegalStateException(program[0] + " did not get ready: " + c.ready);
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

    /** A ratio row: figure / baseline, at most aim (NaN: shown for comparison only). */
    private void row(String label, double value, double baseline, String unit, double aim) {
        double ratio = value / baseline;
        boolean info = Double.isNaN(aim);
        mRows.add(String.join("\t", label, fmt(value), fmt(baseline), unit,
                String.format(Locale.ROOT, "%.2f", ratio),
                info ? "-" : String.format(Locale.ROOT, "<=%.2f", aim),
                info ? "info" : ratio <= aim ? "ok" : "MISSED"));
    }

    /**
     * A ratio row of a figure against a floor measured in the same rounds: the medians of both, and the median of the rounds' own ratios (each round's figure against
     * that round's floor, taken within a second of each other) with its 95% range. The verdict
     * is ok when the whole range is within the aim, MISSED when all of it is beyond, and unsure
     * when the machine's noise leaves it open.
     */
    private void pairedRow(String label, Series figure, String unit, double aim, Floor floor) {
        double[] ratios = new double[REPS];
        for (int r = 0; r < REPS; ++r) ratios[r] = figure.samples[r] / floor.at(r);
        Arrays.sort(ratios);
        double half = 1.96 * Math.sqrt(REPS) / 2;
        double lo = ratios[Math.max(0, (int) Math.floor(REPS / 2.0 - half))];
        double hi = ratios[Math.min(REPS - 1, (int) Math.ceil(REPS / 2.0 + half))];
        String verdict = hi <= aim ? "ok" : lo > aim ? "MISSED" : "unsure";
        mRows.add(String.join("\t", label, fmt(figure.median()), fmt(floor.median()), unit,
                String.format(Locale.ROOT, "%.2f (%.2f-%.2f)", ratios[REPS / 2], lo, hi),
                String.format(Locale.ROOT, "<=%.2f", aim), verdict));
    }

    /** A floor made of series measured in the same rounds: plus and minus their times. */
    private static final class Floor {
        private final List<Series> mPlus = new ArrayList<>();
        private final List<Series> mMinus = new ArrayList<>();

        Floor plus(Series s) {
            mPlus.add(s);
            return this;
        }

        Floor minus(Series s) {
            mMinus.add(s);
            return this;
        }

        double at(int round) {
            double sum = 0;
            for (Series s : mPlus) sum += s.samples[round];
            for (Series s : mMinus) sum -= s.samples[round];
            return sum;
        }

        double median() {
            double sum = 0;
            for (Series s : mPlus) sum += s.median();
            for (Series s : mMinus) sum -= s.median();
            return sum;
        }
    }

    /** A ratio row whose ratio must reach aim. */
    private void rowAtLeast(String label, double value, double baseline, String unit, double aim) {
        double ratio = value / baseline;
        mRows.add(String.join("\t", label, fmt(value), fmt(baseline), unit,
                String.format(Locale.ROOT, "%.2f", ratio), String.format(Locale.ROOT, ">=%.2f", aim),
                ratio >= aim ? "ok" : "MISSED"));
    }

    /** A figure on its own, shown for what it is. */
    private void info(String label, double value, String unit) {
        mRows.add(String.join("\t", label, fmt(value), "-", unit, "-", "-", "info"));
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

    // ---- tails ----

    /** Sorted samples, their percentiles, and a file for the picture. */
    private static final class Distribution {
        final long[] sorted;

        Distribution(long[] samples) {
            sorted = samples.clone();
            Arrays.sort(sorted);
        }

        double percentile(double q) {
            int i = (int) Math.ceil(q * sorted.length) - 1;
            return sorted[Math.max(0, Math.min(sorted.length - 1, i))];
        }

        /**
         * Writes "nines µs" lines, nines = -log10(1 - q), for q from 0 up to the last sample, so
         * that the picture gives the tail as much room as the body.
         */
        void write(String name) throws IOException {
            String dir = System.getenv("VT_BENCH_OUT");
            if (dir == null || dir.isEmpty()) return;
            String tag = System.getenv("VT_BENCH_TAG");
            String path = dir + "/" + (tag == null ? "" : tag + "-") + name + ".dat";
            double top = Math.log10(sorted.length);
            try (PrintWriter w = new PrintWriter(new FileWriter(path))) {
                for (double nines = 0; nines < top; nines += 0.02) {
                    w.printf(Locale.ROOT, "%.3f %.3f%n", nines,
                            percentile(1 - Math.pow(10, -nines)) / 1e3);
                }
            }
        }

        void print(String name) {
            System.out.printf(Locale.ROOT, "  %-52s p50 %8.1f  p99 %8.1f  p99.9 %8.1f  max %8.1f us (%d)%n",
                    name, percentile(0.5) / 1e3, percentile(0.99) / 1e3, percentile(0.999) / 1e3,
                    sorted[sorted.length - 1] / 1e3, sorted.length);
        }
    }

    private static final double[] TAILS = {0.5, 0.99, 0.999};
    private static final String[] TAIL_NAMES = {"p50", "p99", "p99.9"};

    /**
     * The tails of a figure's samples against the same tails of its raw round trip's: printed,
     * written for the picture (as file and file-raw), and as rows.
     */
    private void tails(String what, String file, long[] samples, long[] rawSamples)
            throws IOException {
        Distribution figure = new Distribution(samples);
        Distribution raw = new Distribution(rawSamples);
        figure.print(what + ", each timed");
        raw.print("raw round trip of the same sizes, each timed");
        figure.write(file);
        raw.write(file + "-raw");
        for (int i = 0; i < TAILS.length; ++i) {
            row("  " + what + " " + TAIL_NAMES[i] + " / raw RT " + TAIL_NAMES[i],
                    figure.percentile(TAILS[i]), raw.percentile(TAILS[i]), "ns", Double.NaN);
        }
    }

    private static long[] readSamples(String path, int n) throws IOException {
        java.nio.ByteBuffer bytes = java.nio.ByteBuffer.wrap(
                java.nio.file.Files.readAllBytes(java.nio.file.Path.of(path)));
        java.nio.LongBuffer longs = bytes.order(java.nio.ByteOrder.nativeOrder()).asLongBuffer();
        if (longs.remaining() != n) throw new IllegalStateException(path + ": short of samples");
        long[] samples = new long[n];
        longs.get(samples);
        return samples;
    }

    /** Asks the peer for a command's answer: its fields, the first being the command's name. */
    private static String[] ask(Child peer, String command) {
        if (!Native.writeLine(peer.in, command)) throw new IllegalStateException("peer is gone");
        String answer = Native.readLine(peer.out, TIMEOUT_MS);
        String name = command.split(" ")[0];
        if (answer == null || !answer.startsWith(name + " ")) {
            throw new IllegalStateException("peer answered " + answer + " to " + command);
        }
        return answer.split(" ");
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

    /** The log lines of n requests (kind 0) or events (kind 1), through this process's sink. */
    private static Series logLinesSeries(String title, int kind) {
        return new Series(title, 1, n -> Native.logLines(kind, n));
    }

    /** The same operations with the library's log lines dropped before they are formatted. */
    private static Series quietSeries(String title, Series of) {
        return new Series(title, 1, n -> {
            Native.setLogging(false);
            try {
                return of.batch.run(n);
            } finally {
                Native.setLogging(true);
            }
        });
    }

    /** Where a figure's time above its floor goes, in parts that add up to it. */
    private void gapRow(String[] names, double[] parts) {
        StringBuilder label = new StringBuilder("  above the floor:");
        double sum = 0;
        for (int i = 0; i < names.length; ++i) {
            label.append(i == 0 ? " " : " + ").append(names[i])
                    .append(String.format(Locale.ROOT, " %.0f", parts[i]));
            sum += parts[i];
        }
        info(label.append(" ns").toString(), sum, "ns");
    }

    /** The lean peer as media.VTS, with its raw echo at raw, and the library connected to it. */
    private Child connectToPeer(String raw) throws Exception {
        Child peer = startPeer("media.VTS", raw);
        installListener();
        expectOk(ImsVTProvider.nInitRefVTP(), "nInitRefVTP");
        expectOk(ImsVTProvider.nSetCamera(CALL_ID, 0), "the first nSetCamera");
        return peer;
    }

    /** Requests, events and capability arrays between this JVM and a lean peer. */
    private void speed() throws Exception {
        final String raw = mDir + "/bench-raw";
        Child peer = connectToPeer(raw);
        if (!Native.lookUpService()) throw new IllegalStateException("media.VTS not found");
        request(raw);
        event(peer);
        capabilities();
        crash(peer);
    }

    /**
     * In the device world, on Linux's binder driver with the platform's libbinder: a request and
     * an event through the library, each against the platform libbinder's own transaction of the
     * same parcel between the same two processes (no library), with the log lines that the library
     * writes on its path, and without them.
     */
    private void device() throws Exception {
        Child peer = connectToPeer(mDir + "/bench-raw");
        if (!Native.lookUpService()) throw new IllegalStateException("media.VTS not found");
        System.out.println("device: nSetCamera and events against libbinder's transactions of their parcels");
        Series request = new Series("nSetCamera -> bench_vts_peer", 1, setCameraBatch());
        Series binderRequest = new Series("libbinder, SET_CAMERA parcel, no library", 1,
                n -> Native.setCameraTransactions(CALL_ID, n, false));
        Series binderLines = new Series("the same with the request's 2 log lines around it", 1,
                n -> Native.setCameraTransactions(CALL_ID, n, true));
        Series quiet = quietSeries("nSetCamera, log lines dropped", request);
        measure(request, binderRequest, binderLines, quiet);
        pairedRow("nSetCamera / libbinder's transaction of its parcel + its 2 log lines", request, "ns",
                1.3, new Floor().plus(binderLines));
        row("  nSetCamera / libbinder's transaction of its parcel", request.median(),
                binderRequest.median(), "ns", Double.NaN);
        row("  nSetCamera, its log lines dropped / libbinder's transaction of its parcel",
                quiet.median(), binderRequest.median(), "ns", Double.NaN);

        Series event = new Series("event -> postEventFromNative, timed by the peer", 1, n -> {
            long before = sEvents.get();
            String[] f = ask(peer, "events " + n);
            boolean allDelivered = f.length == 4 && f[3].equals("0") && sEvents.get() - before == n;
            return allDelivered ? Long.parseLong(f[2]) : -1;
        });
        final String emptyReply = "bench.empty-reply";
        final String upcallReply = "bench.upcall-reply";
        final String upcallLinesReply = "bench.upcall-lines-reply";
        if (!Native.registerEmptyReply(emptyReply)
                || !Native.registerUpcallReply(upcallReply, "a", "b", false)
                || !Native.registerUpcallReply(upcallLinesReply, "a", "b", true)) {
            throw new IllegalStateException("cannot register the event's floors");
        }
        Series binderEvent = peerBinderSeries("libbinder peer -> JVM, event parcel, no library",
                peer, emptyReply);
        Series binderUpcall = peerBinderSeries("the same with the up-call inside", peer, upcallReply);
        Series binderUpcallLines = peerBinderSeries(
                "the same with the up-call and the event's 6 log lines inside", peer, upcallLinesReply);
        Series eventQuiet = quietSeries("event, log lines dropped", event);
        measure(event, binderEvent, binderUpcall, binderUpcallLines, eventQuiet);
        pairedRow("event to postEventFromNative / libbinder's transaction of its parcel + up-call + its 6 log lines",
                event, "ns", 1.3, new Floor().plus(binderUpcallLines));
        row("  event / libbinder's transaction of its parcel", event.median(), binderEvent.median(),
                "ns", Double.NaN);
        row("  event, its log lines dropped / libbinder's transaction of its parcel + up-call",
                eventQuiet.median(), binderUpcall.median(), "ns", Double.NaN);
        crash(peer);
    }

    /** nSetCamera from Java to the service and back. */
    private void request(String raw) throws Exception {
        System.out.println("request: nSetCamera from Java to the service and back (bench peer)");
        final int requestBytes = Native.setCameraFrameBytes();
        final int replyBytes = Native.statusReplyFrameBytes();
        Series request = new Series("nSetCamera -> bench_vts_peer", 1, setCameraBatch());
        final int rawFd = Native.rawConnect(raw, requestBytes, replyBytes);
        if (rawFd < 0) throw new IllegalStateException("cannot reach the raw echo at " + raw);
        Series rawRequest = new Series("raw round trip, request sizes", 1,
                n -> Native.rawRoundTrips(rawFd, n, requestBytes, replyBytes));
        Series binderRequest = new Series("host binder, SET_CAMERA parcel, no library", 1,
                n -> Native.setCameraTransactions(CALL_ID, n, false));
        // The request's two lines where the library writes them, around the transaction: what
        // they cost on the path, which is more than back to back on their own.
        Series binderLines = new Series("the same with the request's 2 log lines around it", 1,
                n -> Native.setCameraTransactions(CALL_ID, n, true));
        Series lines = logLinesSeries("the request's 2 log lines on their own", 0);
        Series quiet = quietSeries("nSetCamera, log lines dropped", request);
        measure(request, rawRequest, binderRequest, binderLines, lines, quiet);
        double linesOnPath = binderLines.median() - binderRequest.median();
        pairedRow("nSetCamera / raw RT + its 2 log lines", request, "ns", 1.3,
                new Floor().plus(rawRequest).plus(binderLines).minus(binderRequest));
        row("  host binder alone, SET_CAMERA parcel / raw RT", binderRequest.median(),
                rawRequest.median(), "ns", Double.NaN);
        row("  nSetCamera / host binder alone + its 2 log lines", request.median(),
                binderLines.median(), "ns", Double.NaN);
        info("  the request's 2 log lines on the path", linesOnPath, "ns");
        info("  the same, on their own", lines.median(), "ns");
        info("  the same, as nSetCamera - nSetCamera with lines dropped",
                request.median() - quiet.median(), "ns");
        info("  library's own share: nSetCamera - host binder alone - lines",
                request.median() - binderLines.median(), "ns");
        gapRow(new String[] {"host binder", "library"}, new double[] {
                binderRequest.median() - rawRequest.median(),
                request.median() - binderLines.median()});

        long[] samples = new long[TAIL_SAMPLES];
        long[] rawSamples = new long[TAIL_SAMPLES];
        final int chunk = TAIL_SAMPLES / TAIL_CHUNKS;
        long[] rawChunk = new long[chunk];
        for (int c = 0; c < TAIL_CHUNKS; ++c) {
            for (int i = c * chunk; i < (c + 1) * chunk; ++i) {
                long t0 = System.nanoTime();
                int status = ImsVTProvider.nSetCamera(CALL_ID, i & 1);
                samples[i] = System.nanoTime() - t0;
                expectOk(status, "nSetCamera");
            }
            if (!Native.rawLatencies(rawFd, rawChunk, requestBytes, replyBytes)) {
                throw new IllegalStateException("raw round trips failed");
            }
            System.arraycopy(rawChunk, 0, rawSamples, c * chunk, chunk);
        }
        tails("nSetCamera", "request", samples, rawSamples);
    }

    /** An event from the service to postEventFromNative, and the callback's reply. */
    private void event(Child p) throws Exception {
        System.out.println("event: NOTIFY_CALLBACK to postEventFromNative and its reply");
        final int eventFrame = Integer.parseInt(p.ready.split(" ")[1]);
        Series event = new Series("event -> postEventFromNative, timed by the peer", 1, n -> {
            long before = sEvents.get();
            String[] f = ask(p, "events " + n);
            boolean allDelivered = f.length == 4 && f[3].equals("0") && sEvents.get() - before == n;
            return allDelivered ? Long.parseLong(f[2]) : -1;
        });
        // The raw round trip in the events' own direction: started by the peer, answered here.
        final String jvmEcho = mDir + "/bench-echo";
        if (!Native.startEcho(jvmEcho)) throw new IllegalStateException("cannot listen at " + jvmEcho);
        final String rawSizes = eventFrame + " " + Native.emptyReplyFrameBytes() + " " + jvmEcho;
        Series rawEvent = new Series("raw round trip peer -> JVM, event sizes", 1, n -> {
            String[] f = ask(p, "raw " + n + " " + rawSizes);
            return f.length == 3 ? Long.parseLong(f[2]) : -1;
        });
        Series upcall = new Series("static up-call loop (cached IDs, attached)", 1,
                n -> Native.upcalls(n, "a", "b"));
        Series lines = logLinesSeries("the event's 6 log lines on their own", 1);
        // The host binder's share: the same parcel, peer -> JVM, to a binder that only replies.
        final String emptyReply = "bench.empty-reply";
        if (!Native.registerEmptyReply(emptyReply)) {
            throw new IllegalStateException("cannot register " + emptyReply);
        }
        Series binderEvent = peerBinderSeries("host binder peer -> JVM, event parcel, no library",
                p, emptyReply);
        // The same with the up-call made in the transaction, on the binder thread just woken
        // for it, as the library makes it: the floor of an event in Java, without the library;
        // and with the event's six lines around the up-call, where the library writes them.
        final String upcallReply = "bench.upcall-reply";
        final String upcallLinesReply = "bench.upcall-lines-reply";
        if (!Native.registerUpcallReply(upcallReply, "a", "b", false)
                || !Native.registerUpcallReply(upcallLinesReply, "a", "b", true)) {
            throw new IllegalStateException("cannot register " + upcallReply);
        }
        Series binderUpcall = peerBinderSeries(
                "host binder peer -> JVM, event parcel, up-call inside", p, upcallReply);
        Series binderUpcallLines = peerBinderSeries(
                "the same with the event's 6 log lines around the up-call", p, upcallLinesReply);
        Series eventQuiet = quietSeries("event, log lines dropped", event);
        measure(event, rawEvent, upcall, lines, binderEvent, binderUpcall, binderUpcallLines,
                eventQuiet);
        printThreadStats(event, p.pid);
        double linesOnPath = binderUpcallLines.median() - binderUpcall.median();
        // The floor's up-call and lines cost what they cost where the library makes them: on
        // the binder thread just woken for the event (the host binder with both inside, less the
        // host binder alone). The same up-call in a loop, with hot caches, is cheaper by an amount
        // that moves from run to run (an info row below).
        pairedRow("event to postEventFromNative / raw RT + up-call + its 6 log lines, as made on a binder thread",
                event, "ns", 1.3,
                new Floor().plus(rawEvent).plus(binderUpcallLines).minus(binderEvent));
        row("  host binder alone, event parcel / raw RT", binderEvent.median(), rawEvent.median(),
                "ns", Double.NaN);
        row("  host binder with the up-call inside / raw RT + up-call", binderUpcall.median(),
                rawEvent.median() + upcall.median(), "ns", Double.NaN);
        row("  event / host binder with the up-call and its 6 log lines inside", event.median(),
                binderUpcallLines.median(), "ns", Double.NaN);
        // The same floor with the up-call in a loop on a Java thread (its lines on the path).
        row("  event / raw RT + up-call in a loop + its 6 log lines on the path", event.median(),
                rawEvent.median() + upcall.median() + linesOnPath, "ns", Double.NaN);
        info("  the event's 6 log lines on the path", linesOnPath, "ns");
        info("  the same, on their own", lines.median(), "ns");
        info("  the same, as event - event with lines dropped", event.median() - eventQuiet.median(),
                "ns");
        info("  library's own share: event - host binder alone - lines (up-call in it)",
                event.median() - binderEvent.median() - linesOnPath, "ns");
        gapRow(new String[] {"host binder", "up-call on a binder thread", "library"},
                new double[] {binderEvent.median() - rawEvent.median(),
                        binderUpcall.median() - binderEvent.median() - upcall.median(),
                        event.median() - binderUpcallLines.median()});

        String path = mDir + "/event-samples";
        final int chunk = TAIL_SAMPLES / TAIL_CHUNKS;
        long[] samples = new long[TAIL_SAMPLES];
        long[] rawSamples = new long[TAIL_SAMPLES];
        String[] f;
        for (int c = 0; c < TAIL_CHUNKS; ++c) {
            long before = sEvents.get();
            f = ask(p, "latency " + chunk + " " + path);
            if (f.length != 3 || !f[2].equals("0") || sEvents.get() - before != chunk) {
                throw new IllegalStateException("events failed");
            }
            System.arraycopy(readSamples(path, chunk), 0, samples, c * chunk, chunk);
            f = ask(p, "rawlat " + chunk + " " + rawSizes + " " + path);
            if (f.length != 3 || !f[2].equals("1")) throw new IllegalStateException("raw round trips failed");
            System.arraycopy(readSamples(path, chunk), 0, rawSamples, c * chunk, chunk);
        }
        tails("event", "event", samples, rawSamples);

        // Throughput: events back to back from one sender thread of the service, and from four.
        double[] perSecond = new double[2];
        int[] senders = {1, 4};
        for (int i = 0; i < senders.length; ++i) {
            long before = sEvents.get();
            f = ask(p, "events " + THROUGHPUT_EVENTS + " " + senders[i]);
            if (f.length != 4 || !f[3].equals("0") || sEvents.get() - before != THROUGHPUT_EVENTS) {
                throw new IllegalStateException("events from " + senders[i] + " senders failed");
            }
            perSecond[i] = THROUGHPUT_EVENTS / (Long.parseLong(f[2]) / 1e9);
        }
        System.out.printf(Locale.ROOT, "  events per second: %.0f from one sender, %.0f from four%n",
                perSecond[0], perSecond[1]);
        info("  event throughput, one sender", perSecond[0], "ev/s");
        row("  event throughput, four senders / one sender", perSecond[1], perSecond[0], "ev/s",
                Double.NaN);
    }

    /** nSetCameraParameters per element against a plain JNI loop plus the transaction. */
    private void capabilities() throws Exception {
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
            Series base = new Series("JNI loop + transaction + 2 log lines N=" + size
                    + " (per element)", size, n -> Native.jniLoopTransaction(CALL_ID, array, n, true));
            measure(lib, base);
            printFaults(lib, base);
            pairedRow("nSetCameraParameters N=" + size + " / JNI loop + txn + its 2 log lines", lib,
                    "ns/elem", 1.2, new Floor().plus(base));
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
    }

    // ---- scaling ----

    /** One thread's share of a throughput run: operations done until deadline, or -1. */
    private interface Worker {
        long run(long deadlineNs) throws Exception;
    }

    /** Operations per second of threads workers running at once for SCALE_NS. */
    private static double throughput(Worker[] workers) throws Exception {
        final int k = workers.length;
        final long[] ops = new long[k];
        final Exception[] failure = new Exception[1];
        final CountDownLatch ready = new CountDownLatch(k);
        final CountDownLatch go = new CountDownLatch(1);
        final long[] window = new long[2];
        Thread[] threads = new Thread[k];
        for (int i = 0; i < k; ++i) {
            final int me = i;
            threads[i] = new Thread(() -> {
                try {
                    ready.countDown();
                    go.await();
                    ops[me] = workers[me].run(window[1]);
                } catch (Exception e) {
                    synchronized (failure) {
                        failure[0] = e;
                    }
                }
            }, "bench-scale-" + i);
            threads[i].start();
        }
        ready.await();
        window[0] = System.nanoTime();
        window[1] = window[0] + SCALE_NS;
        go.countDown();
        long total = 0;
        for (int i = 0; i < k; ++i) {
            threads[i].join();
            if (ops[i] < 0) throw new IllegalStateException("a thread's operation failed");
            total += ops[i];
        }
        long elapsed = System.nanoTime() - window[0];
        synchronized (failure) {
            if (failure[0] != null) throw failure[0];
        }
        return total / (elapsed / 1e9);
    }

    /** A worker that runs batches of 16 operations until the deadline. */
    private static Worker batches(Batch batch) {
        return deadline -> {
            long n = 0;
            while (System.nanoTime() < deadline) {
                if (batch.run(16) < 0) return -1;
                n += 16;
            }
            return n;
        };
    }

    /**
     * The median throughput of each set of workers over SCALE_REPS rounds, the sets taking turns
     * within each round, after one warm-up round (threads, connections, JIT).
     */
    private static double[] medianThroughputs(Worker[]... sets) throws Exception {
        for (Worker[] set : sets) throughput(set);
        double[][] runs = new double[sets.length][SCALE_REPS];
        for (int rep = 0; rep < SCALE_REPS; ++rep) {
            for (int s = 0; s < sets.length; ++s) runs[s][rep] = throughput(sets[s]);
        }
        double[] medians = new double[sets.length];
        for (int s = 0; s < sets.length; ++s) {
            Arrays.sort(runs[s]);
            medians[s] = runs[s][SCALE_REPS / 2];
        }
        return medians;
    }

    /** nSetCamera from 1, 2, 4 and 8 Java threads, against raw round trips from as many. */
    private void scale() throws Exception {
        final String raw = mDir + "/bench-raw";
        Child peer = connectToPeer(raw);
        final int requestBytes = Native.setCameraFrameBytes();
        final int replyBytes = Native.statusReplyFrameBytes();
        final int maxThreads = SCALE_THREADS[SCALE_THREADS.length - 1];
        final int[] rawFds = new int[maxThreads];
        for (int i = 0; i < maxThreads; ++i) {
            rawFds[i] = Native.rawConnect(raw, requestBytes, replyBytes);
            if (rawFds[i] < 0) throw new IllegalStateException("cannot reach the raw echo");
        }
        if (!Native.lookUpService()) throw new IllegalStateException("media.VTS not found");
        System.out.println("scaling: nSetCamera from k Java threads against raw round trips from k");
        double[] lib = new double[SCALE_THREADS.length];
        double[] base = new double[SCALE_THREADS.length];
        // The host binder alone, with the request's two lines: what of the scaling is the
        // transport's and what the library's own.
        double[] alone = new double[SCALE_THREADS.length];
        for (int t = 0; t < SCALE_THREADS.length; ++t) {
            final int k = SCALE_THREADS[t];
            Worker[] libWorkers = new Worker[k];
            Worker[] rawWorkers = new Worker[k];
            Worker[] aloneWorkers = new Worker[k];
            for (int i = 0; i < k; ++i) {
                final int fd = rawFds[i];
                libWorkers[i] = deadline -> {
                    long n = 0;
                    while (System.nanoTime() < deadline) {
                        if (ImsVTProvider.nSetCamera(CALL_ID, (int) (n & 1)) != 0) return -1;
                        ++n;
                    }
                    return n;
                };
                rawWorkers[i] = batches(n -> Native.rawRoundTrips(fd, n, requestBytes, replyBytes));
                aloneWorkers[i] = batches(n -> Native.setCameraTransactions(CALL_ID, n, true));
            }
            double[] medians = medianThroughputs(libWorkers, rawWorkers, aloneWorkers);
            lib[t] = medians[0];
            base[t] = medians[1];
            alone[t] = medians[2];
            System.out.printf(Locale.ROOT,
                    "  %d threads: nSetCamera %9.0f/s (x%.2f)  raw %9.0f/s (x%.2f)  host binder alone %9.0f/s (x%.2f)%n",
                    k, lib[t], lib[t] / lib[0], base[t], base[t] / base[0], alone[t], alone[t] / alone[0]);
        }
        writeScaling(lib, base);
        row("requests per second, 1 thread / raw RT", lib[0], base[0], "op/s", Double.NaN);
        // With fewer CPUs than threads both sides saturate them: the ratio of the scalings is
        // then this row over the one above.
        final int last = SCALE_THREADS.length - 1;
        row("  requests per second, " + SCALE_THREADS[last] + " threads / raw sockets", lib[last], base[last],
                "op/s", Double.NaN);
        for (int t = 1; t < SCALE_THREADS.length; ++t) {
            String label = "request scaling at " + SCALE_THREADS[t] + " threads / raw sockets' scaling";
            double libScaling = lib[t] / lib[0];
            double rawScaling = base[t] / base[0];
            if (t == last) {
                rowAtLeast(label, libScaling, rawScaling, "x", 0.9);
            } else {
                row("  " + label, libScaling, rawScaling, "x", Double.NaN);
            }
        }
        row("  host binder alone with the 2 lines: scaling at " + SCALE_THREADS[last]
                        + " threads / raw sockets' scaling",
                alone[last] / alone[0], base[last] / base[0], "x", Double.NaN);
        crash(peer);
    }

    private static void writeScaling(double[] lib, double[] base) throws IOException {
        String dir = System.getenv("VT_BENCH_OUT");
        if (dir == null || dir.isEmpty()) return;
        try (PrintWriter w = new PrintWriter(new FileWriter(dir + "/scaling.dat"))) {
            for (int t = 0; t < SCALE_THREADS.length; ++t) {
                w.printf(Locale.ROOT, "%d %.3f %.3f%n", SCALE_THREADS[t], lib[t] / lib[0],
                        base[t] / base[0]);
            }
        }
    }

    // ---- reconnection ----

    /** A request through vt-service, then a restarted service to the first good request. */
    private void reconnect() throws Exception {
        System.out.println("request: nSetCamera against vt-service (records every request)");
        final String raw = mDir + "/bench-raw";
        Child echo = startPeer("-", raw);
        Child vts = startVtService();
        Native.drain(vts.out);
        vts.out = -1;
        installListener();
        expectOk(ImsVTProvider.nInitRefVTP(), "nInitRefVTP");
        expectOk(ImsVTProvider.nSetCamera(CALL_ID, 0), "the first nSetCamera");
        Series viaVts = new Series("nSetCamera -> vt-service", 1, setCameraBatch());
        Series rawVts = new Series("raw round trip to a bench peer, request sizes", 1,
                rawBatch(raw, Native.setCameraFrameBytes(), Native.statusReplyFrameBytes()));
        measure(viaVts, rawVts);
        row("nSetCamera (vt-service, logs JSON) / raw RT", viaVts.median(), rawVts.median(), "ns",
                Double.NaN);
        crash(echo);

        System.out.println("reconnection: restarted vt-service's registration to the first "
                + "request that succeeds");
        final long periodNs = LOOKUP_PERIOD_MS * 1_000_000L;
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
            // Registration falls at a chosen phase of the lookup's period: the k-th of
            // RECONNECT_SAMPLES equal slices of it, at random within the slice, so the samples
            // cover the whole period, worst phase included.
            long phaseNs = (long) ((k + ThreadLocalRandom.current().nextDouble())
                    * periodNs / RECONNECT_SAMPLES);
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
        String period = LOOKUP_PERIOD_MS + " ms lookup period";
        row("reconnect (median) / " + period, median / 1e6, LOOKUP_PERIOD_MS, "ms", 1.1);
        row("reconnect (worst of " + RECONNECT_SAMPLES + ") / " + period, worst / 1e6,
                LOOKUP_PERIOD_MS, "ms", 1.1);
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

    // ---- memory ----

    // The resident set of this JVM after 1000 reconnects against after the first connection.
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
            System.err.println("usage: VT_BUILD_DIR=... HOST_BINDER_DIR=... VtBench speed|scale|reconnect|memory|jnicheck|device");
            System.exit(2);
        }
        VtBench bench = new VtBench(build, dir);
        switch (args[0]) {
            case "speed":
                bench.speed();
                break;
            case "scale":
                bench.scale();
                break;
            case "reconnect":
                bench.reconnect();
                break;
            case "memory":
                bench.memory();
                break;
            case "jnicheck":
                bench.jnicheck();
                break;
            case "device":
                bench.device();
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
