package vttest.support;

import java.io.File;
import java.io.IOException;
import java.lang.reflect.Field;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * Process ids and signals for tests that run on Android's runtime as well as on HotSpot: Android 11
 * has neither Process.pid() nor ProcessHandle.
 */
public final class Processes {
    private Processes() {}

    // One thread for the VM's life, which starts the children that with-parent ties to it.
    private static final ExecutorService SPAWNER = Executors.newSingleThreadExecutor(r -> {
        Thread t = new Thread(r, "vttest spawner");
        t.setDaemon(true);
        return t;
    });

    /**
     * Starts {@code b} on the VM's spawning thread: a child started through with-parent dies when
     * the thread that started it ends, here when this VM ends.
     */
    public static Process startOnSpawningThread(ProcessBuilder b) throws IOException, InterruptedException {
        try {
            return SPAWNER.submit(b::start).get();
        } catch (ExecutionException e) {
            if (e.getCause() instanceof IOException) throw (IOException) e.getCause();
            throw new IllegalStateException("cannot start " + b.command(), e.getCause());
        }
    }

    /** This process's pid. */
    public static long self() {
        try {
            return Long.parseLong(new File("/proc/self").getCanonicalFile().getName());
        } catch (IOException e) {
            throw new IllegalStateException("no /proc/self", e);
        }
    }

    /** The pid of a child: Process.pid() where the VM has it (Java 9), else the process's own field. */
    public static long pid(Process process) {
        try {
            return (Long) Process.class.getMethod("pid").invoke(process);
        } catch (NoSuchMethodException notJava9) {
            // Android's UNIXProcess keeps it in a private field.
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException("Process.pid()", e);
        }
        try {
            Field pid = process.getClass().getDeclaredField("pid");
            pid.setAccessible(true);
            return pid.getInt(process);
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException("no pid in " + process.getClass(), e);
        }
    }

    /**
     * SIGKILL to {@code pid}, by kill(1): unlike Process.destroyForcibly it leaves our ends of the
     * child's pipes open, so what it wrote before it died can still be read.
     */
    public static void kill(long pid) throws InterruptedException {
        try {
            // A process that already ended is no error here: its output is still read.
            Process kill = new ProcessBuilder("kill", "-KILL", Long.toString(pid))
                    .redirectErrorStream(true).redirectOutput(new File("/dev/null")).start();
            if (!kill.waitFor(30, TimeUnit.SECONDS)) throw new AssertionError("kill " + pid + " did not end");
        } catch (IOException e) {
            throw new AssertionError("cannot run kill", e);
        }
    }
}
