package vttest.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorvane.ims.internal.ImsVTProvider;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import org.junit.jupiter.api.Test;
import vttest.support.ServiceProcess;

/**
 * A service that sends an event while it handles the registration, before it replies. The
 * event runs on the very thread that waits for that reply, the one making the client; its
 * receiver makes a request there. That request goes to the service at once, nested in the
 * registration (waiting would hang the thread, the service's registration and every later
 * request; the service is alive and talking to us); a request from another thread waits for
 * the registration as usual, and later requests reach the service.
 */
class RegistrationEventTest {
    private static final long WAIT_MS = 20_000;
    private static final int MSG = 100;

    @Test
    void aRequestFromAnEventSentDuringTheRegistrationAnswersAtOnce() throws Exception {
        ImsVTProvider.loadNativeLibrary();
        CompletableFuture<Thread> eventThread = new CompletableFuture<>();
        CompletableFuture<Integer> nested = new CompletableFuture<>();
        CompletableFuture<Integer> fromAnotherThread = new CompletableFuture<>();
        ImsVTProvider.setEventListener((msg, id, a1, a2, a3, o1, o2, o3) -> {
            if (msg != MSG || eventThread.isDone()) return;
            eventThread.complete(Thread.currentThread());
            nested.complete(ImsVTProvider.nSetCamera(id, 1));
            // Started, never waited for here: it waits for the registration to end.
            Thread other = new Thread(() -> fromAnotherThread.complete(ImsVTProvider.nSetCamera(id, 2)),
                    "request from another thread");
            other.setDaemon(true);
            other.start();
        });

        try (ServiceProcess service = ServiceProcess.vtService()) {
            service.commandOk("{\"cmd\":\"setup-event\",\"id\":7,\"msg\":" + MSG + "}");
            CompletableFuture<Integer> init = new CompletableFuture<>();
            Thread initThread = new Thread(() -> init.complete(ImsVTProvider.nInitRefVTP()), "init");
            initThread.setDaemon(true);  // should it hang, it must not hold up the JVM's exit
            initThread.start();
            try {
                assertEquals(0, init.get(WAIT_MS, TimeUnit.MILLISECONDS));
            } catch (TimeoutException e) {
                throw new AssertionError("nInitRefVTP hangs: the request made from the event waits"
                        + " for the thread that makes the client, which is its own", e);
            }
            assertSame(initThread, eventThread.get(WAIT_MS, TimeUnit.MILLISECONDS),
                    "the event sent during the registration runs on the registering thread");
            assertEquals(0, nested.get(WAIT_MS, TimeUnit.MILLISECONDS));

            Map<String, Object> camera = service.next("SET_CAMERA");
            assertEquals(1L, camera.get("camera"), "the nested request reached the service: " + camera);
            Map<String, Object> setup = service.next("SETUP_VTSERVICE");
            assertEquals(0L, setup.get("setup_event_status"), setup.toString());
            assertEquals(0, fromAnotherThread.get(WAIT_MS, TimeUnit.MILLISECONDS));
            camera = service.next("SET_CAMERA");
            assertEquals(2L, camera.get("camera"), camera.toString());

            assertEquals(0, ImsVTProvider.nSetCamera(7, 3));
            camera = service.next("SET_CAMERA");
            assertEquals(3L, camera.get("camera"), camera.toString());
            service.sync();
            assertTrue(service.pending().isEmpty(), "nothing else reached the service: " + service.pending());
        }
    }
}
