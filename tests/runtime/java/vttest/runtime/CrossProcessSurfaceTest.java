package vttest.runtime;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.view.Surface;
import java.time.Duration;
import java.time.Instant;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The JVM half of the cross-process test: a peer process registered a producer (service
 * VT_PEER_SERVICE, name VT_PEER_PRODUCER, process VT_PEER_PID) with this binder world's
 * service manager.
 */
class CrossProcessSurfaceTest {
    @Test
    void surfaceOnThePeersProducerAnswersItsNameWhileThePeerLives() throws Exception {
        String peerName = System.getenv("VT_PEER_PRODUCER");
        Surface surface = Native.surfaceFromService(System.getenv("VT_PEER_SERVICE"));
        assertNotNull(surface);
        assertTrue(Native.isRemoteProducer(surface));
        assertEquals(peerName, surface.getProducerName());

        Surface back = Native.roundTrip(surface);
        assertEquals(peerName, back.getProducerName());
        assertTrue(Native.sameProducer(surface, back));

        Surface local = new Surface(peerName);
        assertFalse(Native.isRemoteProducer(local));
        assertFalse(Native.sameProducer(surface, local));

        // A producer whose process is gone has no name to give, and asking does no harm.
        Process kill = new ProcessBuilder("kill", "-KILL", System.getenv("VT_PEER_PID")).inheritIO().start();
        assertTrue(kill.waitFor(20, TimeUnit.SECONDS));
        assertEquals(0, kill.exitValue());
        Instant deadline = Instant.now().plus(Duration.ofSeconds(20));
        while (!surface.getProducerName().isEmpty() && Instant.now().isBefore(deadline)) {
            Thread.sleep(5);  // polling interval of a bounded wait
        }
        assertEquals("", surface.getProducerName());
        assertEquals("", back.getProducerName());
        assertEquals(peerName, local.getProducerName());

        surface.release();
        back.release();
        local.release();
    }
}
