package vtdemo;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;

/**
 * One vt-service process, driven over its stdin and stdout: commands go in as JSON lines, and
 * a reader thread files every record that comes out (transactions it received, replies to
 * commands) until someone takes it.
 */
final class ServiceProcess implements AutoCloseable {
    private final Process mProcess;
    private final Thread mReader;
    private final Writer mStdin;
    private final List<Map<String, Object>> mPending = new ArrayList<>();  // guarded by this
    private boolean mEnded;  // guarded by this: stdout has closed

    /**
     * Starts the service with the environment of this process (HOST_BINDER_DIR included); its
     * stderr goes to {@code stderrFile}, its pid is appended to {@code pidFile} at once so that
     * the script around the demo can end it whatever happens to this JVM.
     */
    ServiceProcess(String executable, File stderrFile, Path pidFile) throws IOException {
        ProcessBuilder pb = new ProcessBuilder(executable);
        pb.redirectError(ProcessBuilder.Redirect.appendTo(stderrFile));
        mProcess = pb.start();
        Files.writeString(pidFile, mProcess.pid() + "\n", StandardCharsets.UTF_8,
                StandardOpenOption.CREATE, StandardOpenOption.APPEND);
        mStdin = new OutputStreamWriter(mProcess.getOutputStream(), StandardCharsets.UTF_8);
        mReader = new Thread(this::readLoop, "vt-service reader " + mProcess.pid());
        mReader.setDaemon(true);
        mReader.start();
    }

    long pid() {
        return mProcess.pid();
    }

    private void readLoop() {
        try (BufferedReader out = new BufferedReader(
                new InputStreamReader(mProcess.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line = out.readLine(); line != null; line = out.readLine()) {
                Map<String, Object> record;
                try {
                    @SuppressWarnings("unchecked")
                    Map<String, Object> parsed = (Map<String, Object>) Json.parse(line);
                    record = parsed;
                } catch (RuntimeException e) {
                    record = Map.of("event", "unparsed", "line", line);
                }
                synchronized (this) {
                    mPending.add(record);
                    notifyAll();
                }
            }
        } catch (IOException e) {
            // The process went away; the end is filed below.
        }
        synchronized (this) {
            mEnded = true;
            notifyAll();
        }
    }

    /**
     * Takes the oldest record not yet taken that matches; waits for it up to {@code timeoutMs}.
     * Null on time-out, or when the service's output ended without one.
     */
    synchronized Map<String, Object> take(Predicate<Map<String, Object>> match, long timeoutMs)
            throws InterruptedException {
        final long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
        while (true) {
            for (Iterator<Map<String, Object>> it = mPending.iterator(); it.hasNext();) {
                Map<String, Object> record = it.next();
                if (match.test(record)) {
                    it.remove();
                    return record;
                }
            }
            long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
            if (mEnded || left <= 0) return null;
            wait(left);
        }
    }

    /** The oldest transaction record not yet taken. */
    Map<String, Object> nextTransaction(long timeoutMs) throws InterruptedException {
        return take(r -> "transaction".equals(r.get("event")), timeoutMs);
    }

    /** Transaction records that nobody has taken yet. */
    synchronized List<Map<String, Object>> untakenTransactions() {
        List<Map<String, Object>> left = new ArrayList<>();
        for (Map<String, Object> r : mPending) {
            if ("transaction".equals(r.get("event"))) left.add(r);
        }
        return left;
    }

    /** Waits for the "ready" record that follows registration. */
    Map<String, Object> awaitReady(long timeoutMs) throws InterruptedException {
        return take(r -> "ready".equals(r.get("event")) || "error".equals(r.get("event")),
                timeoutMs);
    }

    /** Sends one command line and returns its "reply" or "error" record (null on time-out). */
    Map<String, Object> command(String json, long timeoutMs)
            throws IOException, InterruptedException {
        send(json);
        return take(r -> "reply".equals(r.get("event")) || "error".equals(r.get("event")),
                timeoutMs);
    }

    /** Sends one command line without waiting for anything. */
    void send(String json) throws IOException {
        mStdin.write(json + "\n");
        mStdin.flush();
    }

    /** Waits for the process to end; its exit value, or null on time-out. */
    Integer awaitExit(long timeoutMs) throws InterruptedException {
        return mProcess.waitFor(timeoutMs, TimeUnit.MILLISECONDS) ? mProcess.exitValue() : null;
    }

    boolean alive() {
        return mProcess.isAlive();
    }

    /** Kills the process if it still runs. */
    @Override
    public void close() {
        if (mProcess.isAlive()) {
            mProcess.destroyForcibly();
            try {
                mProcess.waitFor(10, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }
}
