package vttest.jni;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * vt-service as a child process: commands as JSON lines on its stdin, its records read from
 * stdout by a thread of its own. It inherits HOST_BINDER_DIR, so it registers with the test's
 * service manager.
 */
final class VtServiceProcess implements AutoCloseable {
    static final long TIMEOUT_MS = 20_000;

    private final Process process;
    private final Writer in;
    private final Thread reader;
    private final List<Map<String, Object>> transactions = new ArrayList<>();  // not yet taken
    private final List<Map<String, Object>> replies = new ArrayList<>();
    private boolean ended;

    private VtServiceProcess(Process process) {
        this.process = process;
        this.in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
        this.reader = new Thread(this::readLoop, "vt-service reader");
        this.reader.setDaemon(true);
        this.reader.start();
    }

    /** Starts the service and waits until it has registered. */
    static VtServiceProcess start() throws Exception {
        File exe = new File(System.getenv("VT_BUILD_DIR"), "bin/vt-service");
        Process p = ProviderEndToEndTest.childOf(new ProcessBuilder(exe.getPath())).start();
        VtServiceProcess s = new VtServiceProcess(p);
        s.await(() -> s.takeFrom(s.replies, "ready"), "ready record");
        return s;
    }

    long pid() {
        return process.pid();
    }

    private void readLoop() {
        try (BufferedReader r = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null; ) {
                Map<String, Object> rec = Json.object(line);
                synchronized (this) {
                    if ("transaction".equals(rec.get("event"))) transactions.add(rec);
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

    private interface Take {
        Map<String, Object> get();
    }

    private synchronized Map<String, Object> await(Take take, String what) throws InterruptedException {
        long deadline = System.currentTimeMillis() + TIMEOUT_MS;
        while (true) {
            Map<String, Object> r = take.get();
            if (r != null) return r;
            long left = deadline - System.currentTimeMillis();
            if (ended || left <= 0) throw new AssertionError("vt-service: no " + what);
            wait(left);
        }
    }

    private Map<String, Object> takeFrom(List<Map<String, Object>> list, String event) {
        for (int i = 0; i < list.size(); i++) {
            Map<String, Object> r = list.get(i);
            if (event == null || event.equals(r.get("event")) || event.equals(r.get("name"))) {
                return list.remove(i);
            }
        }
        return null;
    }

    /** Sends one command line and returns its reply record. */
    Map<String, Object> command(String json) throws Exception {
        synchronized (this) {
            in.write(json + "\n");
            in.flush();
        }
        Map<String, Object> r = await(() -> {
            Map<String, Object> x = takeFrom(replies, "reply");
            return x != null ? x : takeFrom(replies, "error");
        }, "reply to " + json);
        if (!"reply".equals(r.get("event"))) throw new AssertionError("vt-service: " + r);
        return r;
    }

    void setStatus(String name, int value) throws Exception {
        command("{\"cmd\":\"status\",\"name\":" + Json.quote(name) + ",\"value\":" + value + "}");
    }

    /** The oldest transaction record of that name not taken yet, waiting for it. */
    Map<String, Object> next(String name) throws InterruptedException {
        return await(() -> takeFrom(transactions, name), name + " transaction");
    }

    /** Transaction records that arrived and were not taken. */
    synchronized List<Map<String, Object>> pending() {
        return new ArrayList<>(transactions);
    }

    /** Dies at once, as a crashing service does. */
    void crash() throws Exception {
        synchronized (this) {
            in.write("{\"cmd\":\"crash\"}\n");
            in.flush();
        }
        if (!process.waitFor(TIMEOUT_MS, TimeUnit.MILLISECONDS)) throw new AssertionError("no crash");
    }

    @Override
    public void close() throws Exception {
        process.destroyForcibly();
        process.waitFor(TIMEOUT_MS, TimeUnit.MILLISECONDS);
    }
}
