package vttest.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.view.Surface;
import com.quorvane.ims.internal.ImsVTProvider;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import vttest.support.Json;
import vttest.support.ServiceProcess;

/**
 * Ten thousand events, one after another from the service's one command thread, so that they
 * arrive on the same binder thread of this process, which stays attached to the VM between
 * them. A local reference left behind by a delivery would pile up on that thread: jnicheck
 * reports the first event after which the thread holds more than before it, and a thread past
 * ART's 512 references (the driver fails on either). Every tenth event carries a producer, so
 * the surface's reference is covered too.
 */
class EventLocalRefsTest {
    private static final int EVENTS = 10_000;
    private static final int MSG = 500;

    private static String text(int k) {
        return "event " + k + " \u00e9\ud83d\ude00";
    }

    @Test
    void tenThousandEventsOnTheSameBinderThreadsLeaveNoReferenceBehind() throws Exception {
        Map<String, AtomicInteger> perThread = new ConcurrentHashMap<>();
        AtomicInteger delivered = new AtomicInteger();
        List<String> problems = Collections.synchronizedList(new ArrayList<>());
        ImsVTProvider.loadNativeLibrary();
        ImsVTProvider.setEventListener((msg, id, a1, a2, a3, o1, o2, o3) -> {
            if (msg != MSG) return;
            perThread.computeIfAbsent(Thread.currentThread().getName(), n -> new AtomicInteger())
                    .incrementAndGet();
            boolean withProducer = id % 10 == 0;
            if (a1 != id || !text(id).equals(o1) || !"".equals(o2)
                    || (withProducer ? !(o3 instanceof Surface) : o3 != null)) {
                if (problems.size() < 20) problems.add("event " + id + ": " + a1 + "," + o1 + "," + o2 + "," + o3);
            }
            delivered.incrementAndGet();
        });
        try (ServiceProcess service = ServiceProcess.vtService()) {
            assertEquals(0, ImsVTProvider.nInitRefVTP());
            service.next("SETUP_VTSERVICE");

            // All commands at once: the service works through them in order, on one thread.
            StringBuilder batch = new StringBuilder();
            for (int k = 0; k < EVENTS; k++) {
                batch.append("{\"cmd\":\"event\",\"id\":").append(k).append(",\"msg\":").append(MSG)
                        .append(",\"arg1\":").append(k).append(",\"str1\":").append(Json.quote(text(k)));
                if (k % 10 == 0) batch.append(",\"producer\":\"p").append(k).append('"');
                batch.append("}\n");
            }
            service.send(batch.substring(0, batch.length() - 1));
            for (int k = 0; k < EVENTS; k++) {
                Map<String, Object> reply = service.nextReply();
                assertTrue(reply != null && Boolean.TRUE.equals(reply.get("ok"))
                        && Long.valueOf(0).equals(reply.get("status")), "reply " + k + ": " + reply);
            }
        }
        assertTrue(problems.isEmpty(), String.join("\n", problems));
        // Every one of them, not only the first on each thread (a thread detached from the VM
        // after an event would get no environment for the next).
        assertEquals(EVENTS, delivered.get(), "events delivered");
        // They did pile up on a thread. On the host binder most of them come on one, the thread
        // that served the last call waiting for the next; on the kernel's binder (VT_BINDER is
        // "platform" in the device world) each goes to a waiting thread of the pool, a few
        // thousand each.
        int most = perThread.values().stream().mapToInt(AtomicInteger::get).max().orElse(0);
        boolean platform = "platform".equals(System.getenv("VT_BINDER"));
        assertTrue(most >= (platform ? EVENTS / 10 : EVENTS / 2), "events per binder thread: " + perThread);
        System.out.println("events per binder thread: " + perThread);
    }
}
