// jnicheck: a JVMTI agent that checks the rules of JNI that ART's CheckJNI enforces on a
// device and HotSpot lets through. It puts a checking hook in front of every JNI function; a
// violation prints "jnicheck: <rule> in <function>" and a native backtrace on stderr, and the
// JVM then exits with a non-zero status at shutdown (or aborts at once with the option).
//
//   java -agentpath:libjnicheck.so[=abort][,exitcode=N] ...
//
// It starts no thread: the hooks run on the thread that calls JNI and block only on the leaf
// locks of State.cpp and Report.cpp.
#include <jni.h>
#include <jvmti.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Hooks.h"
#include "Report.h"
#include "State.h"

namespace {

using namespace jnicheck;

JNINativeInterface_ gCheckingTable{};  // the table of hooks, as installed
JNIInvokeInterface_ gInvoke{};    // ours: they note which threads native code attached

jint attachWith(jint (JNICALL* attach)(JavaVM*, void**, void*), JavaVM* vm, void** env, void* args,
               void* site) {
    void* existing = nullptr;
    const bool already = gVmInvoke.GetEnv(vm, &existing, JNI_VERSION_1_6) == JNI_OK;
    const jint rc = attach(vm, env, args);
    if (rc == JNI_OK && !already) attached(site);
    return rc;
}

jint JNICALL attachCurrentThread(JavaVM* vm, void** env, void* args) {
    return attachWith(gVmInvoke.AttachCurrentThread, vm, env, args, __builtin_return_address(0));
}

jint JNICALL attachCurrentThreadAsDaemon(JavaVM* vm, void** env, void* args) {
    return attachWith(gVmInvoke.AttachCurrentThreadAsDaemon, vm, env, args, __builtin_return_address(0));
}

jint JNICALL detachCurrentThread(JavaVM* vm) {
    (void)detaching();  // a Java thread's detach is reported; the VM refuses it itself
    return gVmInvoke.DetachCurrentThread(vm);
}

// A native method of ours is bound through a thunk that tells the agent when it starts and
// returns.
void JNICALL onNativeMethodBind(jvmtiEnv* jvmti, JNIEnv*, jthread, jmethodID method, void* address,
                                void** newAddress) {
    if (void* thunk = wrapNative(jvmti, method, address)) *newAddress = thunk;
}

void JNICALL onVmInit(jvmtiEnv* jvmti, JNIEnv*, jthread) {
    jniNativeInterface* table = nullptr;
    if (jvmti->GetJNIFunctionTable(&table) != JVMTI_ERROR_NONE) {
        std::fprintf(stderr, "jnicheck: cannot read the JNI function table\n");
        std::abort();
    }
    gVm = *table;
    fillTable(table);
    gCheckingTable = *table;
    if (jvmti->SetJNIFunctionTable(table) != JVMTI_ERROR_NONE) {
        std::fprintf(stderr, "jnicheck: cannot install the JNI function table\n");
        std::abort();
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(table));
    gLive.store(true, std::memory_order_release);
}

void JNICALL onVmDeath(jvmtiEnv*, JNIEnv*) {
    gLive.store(false, std::memory_order_release);
    if (violations() == 0) return;
    std::fputs(summary().c_str(), stderr);
    std::fflush(nullptr);
    ::_exit(options().exitCode);
}

bool parseOptions(const char* text) {
    std::string opts = text != nullptr ? text : "";
    size_t pos = 0;
    while (pos < opts.size()) {
        size_t end = opts.find(',', pos);
        if (end == std::string::npos) end = opts.size();
        const std::string opt = opts.substr(pos, end - pos);
        if (opt == "abort") {
            options().abortAtOnce = true;
        } else if (opt.rfind("exitcode=", 0) == 0 && opt.size() > 9) {
            options().exitCode = std::atoi(opt.c_str() + 9);
        } else if (!opt.empty()) {
            std::fprintf(stderr, "jnicheck: unknown option '%s' (abort, exitcode=N)\n", opt.c_str());
            return false;
        }
        pos = end + 1;
    }
    return true;
}

}  // namespace

// For the benchmark of the agent's own cost: puts the VM's functions back in the table (false)
// or the checking ones (true), between measurements. False when the agent is not running.
extern "C" JNIEXPORT bool jnicheck_enable(bool on) {
    if (gJvmti == nullptr || gCheckingTable.GetVersion == nullptr) return false;
    jnicheck::gChecking.store(on, std::memory_order_relaxed);
    return gJvmti->SetJNIFunctionTable(on ? &gCheckingTable : &gVm) == JVMTI_ERROR_NONE;
}

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* opts, void*) {
    if (!parseOptions(opts)) return JNI_ERR;
    if (vm->GetEnv(reinterpret_cast<void**>(&gJvmti), JVMTI_VERSION_1_2) != JNI_OK) {
        std::fprintf(stderr, "jnicheck: no JVMTI\n");
        return JNI_ERR;
    }
    // Threads that native code attaches are where local references pile up; the invocation
    // interface is the only place that sees them attach.
    gJavaVm = vm;
    gVmInvoke = *vm->functions;
    gInvoke = gVmInvoke;
    gInvoke.AttachCurrentThread = attachCurrentThread;
    gInvoke.AttachCurrentThreadAsDaemon = attachCurrentThreadAsDaemon;
    gInvoke.DetachCurrentThread = detachCurrentThread;
    vm->functions = &gInvoke;

    jvmtiCapabilities caps{};
    caps.can_generate_native_method_bind_events = 1;
    if (gJvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
        std::fprintf(stderr, "jnicheck: cannot watch the binding of native methods\n");
        return JNI_ERR;
    }
    jvmtiEventCallbacks callbacks{};
    callbacks.VMInit = onVmInit;
    callbacks.VMDeath = onVmDeath;
    callbacks.NativeMethodBind = onNativeMethodBind;
    if (gJvmti->SetEventCallbacks(&callbacks, sizeof callbacks) != JVMTI_ERROR_NONE ||
        gJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_NATIVE_METHOD_BIND, nullptr) != JVMTI_ERROR_NONE ||
        gJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr) != JVMTI_ERROR_NONE ||
        gJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr) != JVMTI_ERROR_NONE) {
        std::fprintf(stderr, "jnicheck: cannot register for VM events\n");
        return JNI_ERR;
    }
    return JNI_OK;
}
