package vttest.runtime;

/**
 * Makes the VM's JNI checker warn once, so that the suite proves its check of the JVM's output
 * would catch a real warning.
 */
public final class CheckJniCanary {
    public static void main(String[] args) {
        Native.missExceptionCheck();
    }
}
