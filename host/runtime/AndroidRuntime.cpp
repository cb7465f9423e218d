// The Java VM of this process, the JNI environment of the calling thread, and the threads that
// may call Java.
//
// As on a device, getJNIEnv only asks the VM: a thread that is not attached gets null. Threads
// made through libutils' androidCreateThreadEtc (the binder pool's, and utils Threads that may
// call Java) are attached as daemons when they start and detached when their function returns:
// loaded into a running VM, this library installs that thread function with
// androidSetCreateThreadFunc and starts the binder thread pool, as the app runtime does when its
// process starts. A process without a VM (a child the JVM spawns, a C++ test) gets neither.
//
// Threads: the pool's threads are started by the binder pool through androidCreateThreadEtc;
// javaThreadShell runs on each, blocks only in the VM's attach and detach, and never holds a lock.

#define LOG_TAG "HostRuntime"

#include <android_runtime/AndroidRuntime.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <android/log.h>
#include <binder/ProcessState.h>
#include <utils/AndroidThreads.h>

namespace android {

namespace {

std::atomic<JavaVM*> gVm{nullptr};

// What a thread made by javaCreateThreadEtc runs, handed from its creator to its shell.
struct ThreadStart {
    android_thread_func_t entry;
    void* userData;
    std::string name;
};

// The VM reads a thread's name as modified UTF-8: kept to printable ASCII.
std::string javaThreadName(const char* given) {
    std::string name = given != nullptr ? given : "";
    for (char& c : name) {
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    if (name.empty()) name = "native-" + std::to_string(static_cast<int>(gettid()));
    return name;
}

int javaThreadShell(void* arg) {
    ThreadStart* start = static_cast<ThreadStart*>(arg);
    const android_thread_func_t entry = start->entry;
    void* const userData = start->userData;
    const std::string name = javaThreadName(start->name.c_str());
    delete start;
    // The kernel's name is cut to 15 bytes, as on a device.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());

    JavaVM* vm = AndroidRuntime::getJavaVM();
    JNIEnv* env = nullptr;
    JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>(name.c_str()), nullptr};
    // Daemons, so that a pool thread, which never ends, does not hold up the VM's exit.
    const bool attached =
            vm != nullptr && vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) == JNI_OK;
    if (!attached) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "cannot attach thread %s to the VM", name.c_str());
    }
    const int result = entry(userData);
    if (attached && vm->DetachCurrentThread() != JNI_OK) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "cannot detach thread %s", name.c_str());
    }
    return result;
}

// The thread function of libutils in a VM: every thread made through androidCreateThreadEtc
// runs attached.
int javaCreateThreadEtc(android_thread_func_t entry, void* userData, const char* threadName,
                        int32_t threadPriority, size_t threadStackSize, android_thread_id_t* threadId) {
    auto* start = new ThreadStart{entry, userData, threadName != nullptr ? threadName : ""};
    const int made = androidCreateRawThreadEtc(javaThreadShell, start, threadName, threadPriority,
                                               threadStackSize, threadId);
    if (made == 0) delete start;
    return made;
}

// Runs when the library is loaded. Only in a process that already runs a VM: the JVM's own
// children (jspawnhelper) and the C++ tests have none and start nothing.
__attribute__((constructor)) void startInVm() {
    if (AndroidRuntime::getJavaVM() == nullptr) return;
    androidSetCreateThreadFunc(javaCreateThreadEtc);
    // The VM's exit() would destroy Android 11's process state, a plain global, under the
    // running pool: one reference, never dropped, keeps it for the process's life.
    static auto* const kept = new sp<ProcessState>(ProcessState::self());
    (*kept)->startThreadPool();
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
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) return nullptr;
    return env;
}

}  // namespace android
