package vttest.reliability;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import vttest.jni.Json;

/**
 * A service that speaks JSON lines (vt-service, or a test's own stand-in) as a child process
 * of this JVM, in its binder world (HOST_BINDER_DIR is inherited). A reader thread takes every
 * line as it comes: transaction records go to a sink (by default a list that {@link #next}
 * takes from), command replies to the command that waits for them. Killing the process is a
 * normal event: a command whose service is gone answers null, and {@link #kill} returns once
 * every line the process wrote has been read.
 */
final class ServiceProcess implements AutoCloseable {
    static final long TIMEOUT_MS = 20_000;

    private final Process process;
    private final Writer in;
    private final Thread reader;
    private final Consumer<Map<String, Object>> sink;
    private final List<Map<String, Object>> transactions = new ArrayList<>();
    private final ArrayDeque<Map<String, Object>> replies = new ArrayDeque<>();
    private boolean ready;
    private boolean ended;

    private ServiceProcess(Process process, Consumer<Map<String, Object>> sink) {
        this.process = process;
        this.sink = sink != null ? sink : this::keep;
        this.in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
        this.reader = new Thread(this::readLoop, "service reader " + process.pid());
        this.reader.setDaemon(true);
        this.reader.start();
    }

    /** vt-service, its transaction records kept for {@link #next}. */
    static ServiceProcess vtService() throws Exception {
        return start(null, "bin/vt-service");
    }

    /**
     * The program at {@code path} under the build folder; returns once it is registered.
     * Transaction records go to {@code sink} (on the reader thread) when it is not null.
     */
    static ServiceProcess start(Consumer<Map<String, Object>> sink, String path) throws Exception {
        ProcessBuilder b = new ProcessBuilder(System.getenv("VT_BUILD_DIR") + "/" + path);
        // A sanitizer runtime preloaded into this JVM is not handed on: children carry their own.
        b.environment().remove("LD_PRELOAD");
        b.redirectError(ProcessBuilder.Redirect.INHERIT);
        ServiceProcess s = new ServiceProcess(b.start(), sink);
        synchronized (s) {
            long deadline = System.currentTimeMillis() + TIMEOUT_MS;
            while (!s.ready) {
                long left = deadline - System.currentTimeMillis();
                if (s.ended || left <= 0) throw new AssertionError(path + " did not get ready");
                s.wait(left);
            }
        }
        return s;
    }

    long pid() {
        return process.pid();
    }

    private synchronized void keep(Map<String, Object> record) {
        transactions.add(record);
        notifyAll();
    }

    private void readLoop() {
        try (BufferedReader r = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null; ) {
                Map<String, Object> rec = Json.object(line);
                Object event = rec.get("event");
                if ("transaction".equals(event)) {
                    sink.accept(rec);
                    continue;
                }
                synchronized (this) {
                    if ("ready".equals(event)) ready = true;
                    else replies.add(rec);
                    notifyAll();
                }
            }
        } catch (IOException e) {
            // the process went away
        }
        synchronized (this) {
            ended = true;
            notifyAll();
        }
    }

    /**
     * Writes command lines; returns once they are written. Not under this object's lock, which
     * the reader needs to take the replies that let the service go on reading.
     */
    void send(String json) throws IOException {
        synchronized (in) {
            in.write(json + "\n");
            in.flush();
        }
    }

    /** The next reply or error record; null once the service has ended without one. */
    synchronized Map<String, Object> nextReply() throws InterruptedException {
        long deadline = System.currentTimeMillis() + TIMEOUT_MS;
        while (replies.isEmpty()) {
            long left = deadline - System.currentTimeMillis();
            if (ended) return null;
            if (left <= 0) throw new AssertionError("no reply from pid " + process.pid());
            wait(left);
        }
        return replies.poll();
    }

    /** Sends a command and returns its reply; null if the service is gone before it answers. */
    Map<String, Object> command(String json) throws Exception {
        try {
            send(json);
        } catch (IOException e) {
            return null;  // its stdin is closed: the service is gone
        }
        return nextReply();
    }

    /**
     * vt-service only: returns once every record that the service wrote before now has been
     * read (it writes a request's record before its reply, and a command's reply after both).
     */
    void sync() throws Exception {
        if (command("{\"cmd\":\"clients\"}") == null) throw new AssertionError("the service is gone");
    }

    /** The oldest transaction record of that name (any name for null) not taken yet. */
    synchronized Map<String, Object> next(String name) throws InterruptedException {
        long deadline = System.currentTimeMillis() + TIMEOUT_MS;
        while (true) {
            for (int i = 0; i < transactions.size(); i++) {
                if (name == null || name.equals(transactions.get(i).get("name"))) {
                    return transactions.remove(i);
                }
            }
            long left = deadline - System.currentTimeMillis();
            if (ended || left <= 0) throw new AssertionError("no " + name + " transaction");
            wait(left);
        }
    }

    /** Transaction records that arrived and were not taken. */
    synchronized List<Map<String, Object>> pending() {
        return new ArrayList<>(transactions);
    }

    /** SIGKILL; returns once the process is reaped and all its output has been read. */
    void kill() throws InterruptedException {
        // Through the handle: Process.destroyForcibly would also close our end of its stdout
        // and lose the records still in the pipe.
        process.toHandle().destroyForcibly();
        if (!process.waitFor(TIMEOUT_MS, TimeUnit.MILLISECONDS)) {
            throw new AssertionError("pid " + process.pid() + " did not die");
        }
        reader.join(TIMEOUT_MS);
        if (reader.isAlive()) throw new AssertionError("the output of a dead service did not end");
    }

    @Override
    public void close() throws Exception {
        kill();
    }
}
