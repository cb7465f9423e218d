/* The host libandroid_runtime links HotSpot's libjvm for JNI_GetCreatedJavaVMs; in an ART process
 * this libjvm (first on the library path) answers from the libart already loaded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>

jint JNI_GetCreatedJavaVMs(JavaVM** vms, jsize n, jsize* count) {
    void* art = dlopen("libart.so.0", RTLD_NOLOAD | RTLD_LAZY);
    jint (*get)(JavaVM**, jsize, jsize*) = art ? (jint (*)(JavaVM**, jsize, jsize*))dlsym(art, "JNI_GetCreatedJavaVMs") : NULL;
    if (get == NULL) {
        fprintf(stderr, "libjvm (ART world): libart is not loaded\n");
        return JNI_ERR;
    }
    return get(vms, n, count);
}
