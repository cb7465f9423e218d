package vttest.runtime;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.view.Surface;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.time.Instant;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** android.view.Surface and the runtime's JNI functions, on a real VM under -Xcheck:jni. */
class SurfaceRuntimeTest {
    private static final Duration BOUND = Duration.ofSeconds(20);

    /** Java name given, the name Java and native code read back (unpaired surrogates mended). */
    static Stream<Arguments> names() {
        return Stream.of(
                Arguments.of("preview-0", "preview-0"),
                Arguments.of("", ""),
                Arguments.of("caméra \u00e9\u4e2d", "caméra \u00e9\u4e2d"),
                Arguments.of("smile \ud83d\ude00!", "smile \ud83d\ude00!"),
                Arguments.of("nul\u0000inside", "nul\u0000inside"),
                Arguments.of("lone \ud800 surrogate", "lone \ufffd surrogate"));
    }

    @ParameterizedTest
    @MethodSource("names")
    void surfaceThroughNativeKeepsItsProducer(String given, String expected) {
        Surface surface = new Surface(given);
        try {
            assertTrue(surface.isValid());
            assertEquals(expected, surface.getProducerName());
            assertArrayEquals(expected.getBytes(StandardCharsets.UTF_8),
                    Native.nativeNameBytes(surface), "native code reads real UTF-8");

            Surface back = Native.roundTrip(surface);
            assertNotNull(back);
            assertNotSame(surface, back);
            assertTrue(back.isValid());
            assertEquals(expected, back.getProducerName());
            assertTrue(Native.sameProducer(surface, back), "the very same producer");
            back.release();
        } finally {
            surface.release();
        }
    }

    @Test
    void producersOfTheSameNameStayDistinct() {
        Surface a = new Surface("twin");
        Surface b = new Surface("twin");
        assertFalse(Native.sameProducer(a, b));
        a.release();
        b.release();
    }

    /** Names that native code hands over, as bytes, and the Java string they must arrive as. */
    static Stream<Arguments> rawNames() {
        return Stream.of(
                Arguments.of(new byte[] {'o', 'k'}, "ok"),
                Arguments.of(bytes(0xf0, 0x9f, 0x98, 0x80), "\ud83d\ude00"),
                Arguments.of(bytes(0xff), "\ufffd"),
                Arguments.of(bytes('a', 0xc3), "a\ufffd"),
                Arguments.of(bytes(0xe0, 0x80, 0x80), "\ufffd\ufffd\ufffd"),
                Arguments.of(bytes(0xed, 0xa0, 0x80), "\ufffd\ufffd\ufffd"),
                Arguments.of(bytes(0xf4, 0x90, 0x80, 0x80), "\ufffd\ufffd\ufffd\ufffd"));
    }

    @ParameterizedTest
    @MethodSource("rawNames")
    void nativeNamesArriveAsTheirCharacters(byte[] raw, String expected) {
        Surface surface = Native.fromRawName(raw);
        assertNotNull(surface);
        assertEquals(expected, surface.getProducerName());
        surface.release();
    }

    @Test
    void nullProducerGivesNoSurface() {
        assertNull(Native.fromNullProducer());
    }

    @Test
    void nativeSurfaceOnlyBehindLiveSurfaces() {
        Surface released = new Surface("gone");
        released.release();
        Surface live = new Surface("here");
        assertTrue(Native.hasNativeSurface(live));
        assertFalse(Native.hasNativeSurface(released));
        live.release();
    }

    @Test
    void releaseDropsTheNativeSurfaceButNotOthersOnItsProducer() {
        Surface surface = new Surface("shared");
        Surface other = Native.roundTrip(surface);
        long watch = Native.watch(surface);
        try {
            assertTrue(Native.alive(watch));
            surface.release();
            assertFalse(Native.alive(watch), "the Java object held the only reference");
            assertFalse(surface.isValid());
            assertNull(surface.getProducerName());
            assertEquals("Surface(released)", surface.toString());
            surface.release();  // again: nothing happens
            assertEquals("shared", other.getProducerName());
        } finally {
            Native.forget(watch);
            other.release();
        }
    }

    @Test
    void unreachableSurfaceIsFreed() throws InterruptedException {
        long watch = Native.watch(new Surface("collected"));
        try {
            Instant deadline = Instant.now().plus(BOUND);
            while (Native.alive(watch) && Instant.now().isBefore(deadline)) {
                // Runtime.gc() collects on both VMs (Android's System.gc() only right after a
                // finalization); the Surface's finalizer then drops the native surface.
                Runtime.getRuntime().gc();
                System.runFinalization();
                Thread.sleep(5);  // polling interval of a bounded wait
            }
            assertFalse(Native.alive(watch));
        } finally {
            Native.forget(watch);
        }
    }

    @Test
    void utilsThreadIsAttachedAsDaemonFromItsStartAndDetachedAtItsEnd() throws InterruptedException {
        Native.sNativeThread = null;
        Native.sNativeSurface = null;
        assertEquals("", Native.runNativeThread("vt-probe"));

        Thread thread = Native.sNativeThread;
        assertNotNull(thread, "Java was called from the native thread");
        assertNotSame(Thread.currentThread(), thread);
        assertEquals("vt-probe", thread.getName());
        assertTrue(thread.isDaemon());
        thread.join(BOUND.toMillis());
        assertFalse(thread.isAlive(), "detached when its function returned");

        Surface surface = Native.sNativeSurface;
        assertNotNull(surface);
        assertEquals("made-on-vt-probe", surface.getProducerName());
        surface.release();
    }

    @Test
    void rawThreadGetsNoEnvironment() {
        assertEquals("", Native.runRawThread());
    }

    /** Loading the runtime started the binder pool, whose threads run attached, as daemons, named
     *  as Android 11's libbinder names them: Binder:PID_N, N in hex. */
    @Test
    void binderPoolRunsAttachedOnceTheRuntimeIsLoaded() {
        assertTrue(Native.runtimeEnvIsCallers());  // the runtime is loaded
        assertTrue(Thread.getAllStackTraces().keySet().stream()
                        .anyMatch(t -> t.getName().matches("Binder:[0-9]+_[0-9A-F]+") && t.isDaemon()),
                "no binder pool thread is attached to the VM");
    }

    @Test
    void javaThreadGetsItsOwnEnvironment() {
        assertTrue(Native.runtimeEnvIsCallers());
    }

    private static byte[] bytes(int... values) {
        byte[] out = new byte[values.length];
        for (int i = 0; i < values.length; ++i) {
            out[i] = (byte) values[i];
        }
        return out;
    }
}
