// The Java VM of this process and the JNI environment of the calling thread.
//
// The VM is found through the invocation interface (JNI_GetCreatedJavaVMs), so it is known on
// any thread once a VM runs, whoever loaded this library. Threads that the VM does not know yet
// (binder threads, say) are attached on first use as daemons, so they never hold up the VM's
// exit, and are detached by a thread-specific key's destructor when they end.

#define LOG_TAG "HostRuntime"

#include <android_runtime/AndroidRuntime.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <android/log.h>

namespace android {

namespace {

std::atomic<JavaVM*> gVm{nullptr};

pthread_key_t gDetachKey;
pthread_once_t gDetachKeyOnce = PTHREAD_ONCE_INIT;

// Runs at the end of a thread that getJNIEnv attached; the value is its JavaVM.
void detachAtThreadEnd(void* value) {
    auto* vm = static_cast<JavaVM*>(value);
    JNIEnv* env = nullptr;
    // Nothing to do if someone already detached it, or if the VM is gone.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return;
    if (vm->DetachCurrentThread() != JNI_OK) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "DetachCurrentThread failed");
    }
}

void makeDetachKey() {
    if (pthread_key_create(&gDetachKey, detachAtThreadEnd) != 0) {
        __android_log_print(ANDROID_LOG_FATAL, LOG_TAG, "pthread_key_create failed");
        abort();
    }
}

}  // namespace

JavaVM* AndroidRuntime::getJavaVM() {
    JavaVM* vm = gVm.load(std::memory_order_acquire);
    if (vm != nullptr) return vm;
    jsize count = 0;
    if (JNI_GetCreatedJavaVMs(&vm, 1, &count) != JNI_OK || count < 1) return nullptr;
    // A process has at most one VM, and it is never replaced.
    gVm.store(vm, std::memory_order_release);
    return vm;
}

JNIEnv* AndroidRuntime::getJNIEnv() {
    JavaVM* vm = getJavaVM();
    if (vm == nullptr) return nullptr;
    JNIEnv* env = nullptr;
    const jint got = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
    if (got == JNI_OK) return env;
    if (got != JNI_EDETACHED) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "GetEnv failed (%d)", got);
        return nullptr;
    }

    pthread_once(&gDetachKeyOnce, makeDetachKey);
    // The Java thread takes the native thread's name, kept to printable ASCII (the VM reads
    // the name as modified UTF-8).
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
    for (char* c = name; *c != '\0'; ++c) {
        if (*c < 0x20 || *c > 0x7e) *c = '?';
    }
    if (name[0] == '\0') snprintf(name, sizeof name, "native-%d", static_cast<int>(gettid()));
    JavaVMAttachArgs args{JNI_VERSION_1_6, name, nullptr};
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "AttachCurrentThreadAsDaemon failed");
        return nullptr;
    }
    if (pthread_setspecific(gDetachKey, vm) != 0) {
        // Without the key the thread would stay attached after it ends; undo the attach.
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "pthread_setspecific failed");
        vm->DetachCurrentThread();
        return nullptr;
    }
    return env;
}

}  // namespace android
