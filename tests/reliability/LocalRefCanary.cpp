// The check of EventLocalRefsTest is only worth something if -Xcheck:jni reports local
// references that pile up on a native thread that native code attached, the way a binder
// thread is: this leaks some on such a thread on purpose, for a test that expects the report.
#include <jni.h>

#include <thread>

#include <android_runtime/AndroidRuntime.h>

extern "C" JNIEXPORT void JNICALL Java_vttest_reliability_LocalRefCanary_leakOnAttachedThread(
        JNIEnv*, jclass, jint count) {
    std::thread([count] {
        JavaVM* vm = android::AndroidRuntime::getJavaVM();
        JNIEnv* env = nullptr;
        if (vm == nullptr || vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
        for (jint i = 0; i < count; ++i) (void)env->NewStringUTF("leaked");
        vm->DetachCurrentThread();
    }).join();
}
