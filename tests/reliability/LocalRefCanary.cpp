// The check of EventLocalRefsTest is only worth something if -Xcheck:jni reports local
// references that pile up on a native thread that the runtime attached, the way a binder
// thread is: this leaks some on such a thread on purpose, for a test that expects the report.
#include <jni.h>

#include <thread>

#include <android_runtime/AndroidRuntime.h>

extern "C" JNIEXPORT void JNICALL Java_vttest_reliability_LocalRefCanary_leakOnAttachedThread(
        JNIEnv*, jclass, jint count) {
    std::thread([count] {
        JNIEnv* env = android::AndroidRuntime::getJNIEnv();
        if (env == nullptr) return;
        for (jint i = 0; i < count; ++i) (void)env->NewStringUTF("leaked");
    }).join();
}
