package vttest.runtime;

/**
 * Hands the runtime's Surface conversion a null and a foreign object, as a device's would get
 * them: each is a JNI fault there, which the checks of the VM must see here too.
 */
public final class SurfaceFaults {
    private SurfaceFaults() {}

    public static void main(String[] args) {
        System.err.println("null: " + Native.hasNativeSurface(null));
        System.err.println("string: " + Native.hasNativeSurface("not a surface"));
    }
}
