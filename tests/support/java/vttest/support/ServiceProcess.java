package vttest.support;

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
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;

/**
 * A service that speaks JSON lines (vt-service, or a test's stand-in for it) as a child process,
 * in the binder world of this JVM (HOST_BINDER_DIR is inherited). Commands go in on its stdin;
 * a reader thread takes every line that comes out: transaction records go to a sink (by default
 * a list that {@link #next} takes from), replies and errors to whoever waits for the next
 * reply. A line that is not JSON is filed as {"event":"unparsed","line":...}.
 *
 * <p>Killing the process is a normal event: a command whose service is gone answers null, and
 * {@link #kill} returns once every line that the process wrote has been read. Waits are bounded
 * by {@link #TIMEOUT_MS}.
 */
public final class ServiceProcess implements AutoCloseable {
    public static final long TIMEOUT_MS = 20_000;

    private final Process process;
    private final long pid;
    private final Writer in;  // guarded by itself, apart from this object's lock
    private final Thread reader;
    private final Consumer<Map<String, Object>> sink;
    // Guarded by this.
    private final List<Map<String, Object>> transactions = new ArrayList<>();
    private final ArrayDeque<Map<String, Object>> replies = new ArrayDeque<>();
    private Map<String, Object> ready;
    private boolean ended;  // its stdout has closed

    /** How to start one: the program, and where its stderr, pid and transaction records go. */
    public static final class Builder {
        private final String executable;
        private ProcessBuilder.Redirect stderr = ProcessBuilder.Redirect.INHERIT;
        private Path pidFile;
        private Consumer<Map<String, Object>> sink;

        private Builder(String executable) {
            this.executable = executable;
        }

        /** Appends the service's stderr to {@code file} instead of this process's stderr. */
        public Builder stderrTo(File file) {
            stderr = ProcessBuilder.Redirect.appendTo(file);
            return this;
        }

        /**
         * Appends the pid to {@code file} as soon as the process runs, so that a script around
         * this JVM can end it whatever happens to the JVM.
         */
        public Builder pidFile(Path file) {
            pidFile = file;
            return this;
        }

        /** Hands each transaction record to {@code sink}, on the reader thread. */
        public Builder transactionsTo(Consumer<Map<String, Object>> sink) {
            this.sink = sink;
            return this;
        }

        /** Starts the service and returns once it wrote its "ready" record. */
        public ServiceProcess start() throws IOException, InterruptedException {
            // Through with-parent, from a thread that lives as long as this VM: the service
            // dies with the VM, however it ends.
            File launcher = new File(System.getenv("VT_BUILD_DIR") + "/bin/with-parent");
            ProcessBuilder b = launcher.canExecute()
                    ? new ProcessBuilder(launcher.getPath(), Long.toString(Processes.self()), executable)
                    : new ProcessBuilder(executable);
            // A sanitizer runtime preloaded into this JVM is not handed on: children carry their own.
            b.environment().remove("LD_PRELOAD");
            b.redirectError(stderr);
            ServiceProcess s = new ServiceProcess(Processes.startOnSpawningThread(b), sink);
            if (pidFile != null) {
                Files.write(pidFile, (s.pid() + "\n").getBytes(StandardCharsets.UTF_8),
                        StandardOpenOption.CREATE, StandardOpenOption.APPEND);
            }
            try {
                s.awaitReady(executable);
            } catch (RuntimeException | Error e) {
                s.close();
                throw e;
            }
            return s;
        }
    }

    /** A service at {@code executable}. */
    public static Builder of(String executable) {
        return new Builder(executable);
    }

    /** The program at {@code path} under the build folder (VT_BUILD_DIR). */
    public static Builder inBuild(String path) {
        return of(System.getenv("VT_BUILD_DIR") + "/" + path);
    }

    /** vt-service of the build, its transaction records kept for {@link #next}. */
    public static ServiceProcess vtService() throws IOException, InterruptedException {
        return inBuild("bin/vt-service").start();
    }

    private ServiceProcess(Process process, Consumer<Map<String, Object>> sink) {
        this.process = process;
        this.sink = sink != null ? sink : this::keep;
        this.in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
        this.pid = Processes.pid(process);
        this.reader = new Thread(this::readLoop, "service reader " + pid);
        this.reader.setDaemon(true);
        this.reader.start();
    }

    public long pid() {
        return pid;
    }

    /** The "ready" record that the service wrote once it was registered. */
    public synchronized Map<String, Object> ready() {
        return ready;
    }

    private synchronized void awaitReady(String what) throws InterruptedException {
        long deadline = System.currentTimeMillis() + TIMEOUT_MS;
        while (ready == null) {
            Map<String, Object> error = replies.peek();
            if (error != null && "error".equals(error.get("event"))) {
                throw new AssertionError(what + " did not get ready: " + error);
            }
            long left = deadline - System.currentTimeMillis();
            if (ended || left <= 0) throw new AssertionError(what + " did not get ready");
            wait(left);
        }
    }

    private synchronized void keep(Map<String, Object> record) {
        transactions.add(record);
        notifyAll();
    }

    private void readLoop() {
        try (BufferedReader r = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null; ) {
                Map<String, Object> record;
                try {
                    record = Json.parse(line);
                } catch (RuntimeException e) {
                    record = new HashMap<>();
                    record.put("event", "unparsed");
                    record.put("line", line);
                }
                Object event = record.get("event");
                if ("transaction".equals(event)) {
                    sink.accept(record);
                    continue;
                }
                synchronized (this) {
                    if ("ready".equals(event) && ready == null) ready = record;
                    else replies.add(record);
                    notifyAll();
                }
            }
        } catch (IOException e) {
            // The process went away; the end is filed below.
        }
        synchronized (this) {
            ended = true;
            notifyAll();
        }
    }

    /**
     * Writes command lines; returns once they are written. Not under this object's lock, which
     * the reader needs to file the replies that let the service go on reading.
     */
    public void send(String json) throws IOException {
        synchronized (in) {
            in.write(json + "\n");
            in.flush();
        }
    }

    /** The next reply or error record; null once the service has ended without one. */
    public synchronized Map<String, Object> nextReply() throws InterruptedException {
        long deadline = System.currentTimeMillis() + TIMEOUT_MS;
        while (replies.isEmpty()) {
            long left = deadline - System.currentTimeMillis();
            if (ended) return null;
            if (left <= 0) throw new AssertionError("no reply from pid " + pid);
            wait(left);
        }
        return replies.poll();
    }

    /** Sends a command and returns its reply; null if the service is gone before it answers. */
    public Map<String, Object> command(String json) throws InterruptedException {
        try {
            send(json);
        } catch (IOException e) {
            return null;  // its stdin is closed: the service is gone
        }
        return nextReply();
    }

    /** Sends a command that must succeed: its reply, else an AssertionError. */
    public Map<String, Object> commandOk(String json) throws InterruptedException {
        Map<String, Object> r = command(json);
        if (r == null || !"reply".equals(r.get("event"))) {
            throw new AssertionError("pid " + pid + " answered " + r + " to " + json);
        }
        return r;
    }

    /** vt-service: answers {@code name} (or "*", every request) with {@code value}. */
    public void setStatus(String name, int value) throws InterruptedException {
        commandOk(Json.object("cmd", "status", "name", name, "value", value));
    }

    /**
     * vt-service only: returns once every record that the service wrote before now has been
     * read (it writes a request's record before its reply, and a command's reply after both).
     */
    public void sync() throws InterruptedException {
        if (command("{\"cmd\":\"clients\"}") == null) throw new AssertionError("the service is gone");
    }

    /**
     * The oldest transaction record of that name (any name for null) not taken yet, waiting up
     * to {@code timeoutMs} for it; null on time-out or once the service has ended without one.
     */
    public synchronized Map<String, Object> poll(String name, long timeoutMs)
            throws InterruptedException {
        long deadline = System.currentTimeMillis() + timeoutMs;
        while (true) {
            for (int i = 0; i < transactions.size(); i++) {
                if (name == null || name.equals(transactions.get(i).get("name"))) {
                    return transactions.remove(i);
                }
            }
            long left = deadline - System.currentTimeMillis();
            if (ended || left <= 0) return null;
            wait(left);
        }
    }

    /** As {@link #poll} with the usual bound, but a missing record is an AssertionError. */
    public Map<String, Object> next(String name) throws InterruptedException {
        Map<String, Object> r = poll(name, TIMEOUT_MS);
        if (r == null) throw new AssertionError("no " + (name != null ? name : "") + " transaction");
        return r;
    }

    /** Transaction records that arrived and were not taken. */
    public synchronized List<Map<String, Object>> pending() {
        return new ArrayList<>(transactions);
    }

    /** Waits up to {@code timeoutMs} for the process to end: its exit value, or null. */
    public Integer awaitExit(long timeoutMs) throws InterruptedException {
        return process.waitFor(timeoutMs, TimeUnit.MILLISECONDS) ? process.exitValue() : null;
    }

    public boolean alive() {
        return process.isAlive();
    }

    /** vt-service: dies at once, as a crashing service does; returns once it has ended. */
    public void crash() throws IOException, InterruptedException {
        send("{\"cmd\":\"crash\"}");
        if (awaitExit(TIMEOUT_MS) == null) throw new AssertionError("pid " + pid + " did not crash");
    }

    /** SIGKILL; returns once the process is reaped and all its output has been read. */
    public void kill() throws InterruptedException {
        // Not Process.destroyForcibly, which would also close our end of its stdout and lose the
        // records still in the pipe.
        Processes.kill(pid);
        if (awaitExit(TIMEOUT_MS) == null) {
            throw new AssertionError("pid " + pid + " did not die");
        }
        reader.join(TIMEOUT_MS);
        if (reader.isAlive()) throw new AssertionError("the output of a dead service did not end");
    }

    /** Kills the process if it still runs. */
    @Override
    public void close() {
        try {
            kill();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
