// The native methods of ours, watched from their start to their return.
//
// When the VM binds a native method (JVMTI NativeMethodBind) whose code is not in the JDK, the
// agent binds it to a small thunk instead. The thunk tells the agent that the method starts
// (a frame of local references opens), calls the method with its arguments untouched, tells the
// agent that it returned (the frame's acquisitions must be released by then, and its local
// references end), and returns to the VM. It keeps the VM's return address on a per-thread
// stack of its own, so that the stack arguments of the method stay where the VM put them.
//
// x86-64 only; elsewhere no method is wrapped and the rules that need the frames of native
// methods apply to the top level of natively attached threads alone.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "Hooks.h"
#include "State.h"

namespace jnicheck {

// Called by the thunks (the assembly below).
extern "C" __attribute__((visibility("hidden"))) void* jnicheck_native_enter(NativeMethod* m, void* ret);
extern "C" __attribute__((visibility("hidden"))) void* jnicheck_native_exit();

extern "C" void* jnicheck_native_enter(NativeMethod* m, void* ret) {
    ThreadState& t = thread();
    const bool watch = gLive.load(std::memory_order_acquire) && gChecking.load(std::memory_order_relaxed);
    t.returns.push_back(ThreadState::Return{ret, watch});
    if (watch) {
        std::lock_guard<std::mutex> hold(t.lock);
        Frame& f = t.frames.emplace_back();
        f.kind = Frame::Native;
        f.method = m;
        f.criticalAtEntry = t.critical;
    }
    return m->original;
}

extern "C" void* jnicheck_native_exit() {
    ThreadState& t = thread();
    const ThreadState::Return r = t.returns.back();
    t.returns.pop_back();
    if (r.framed) nativeReturned(t);
    return r.address;
}

#if defined(__x86_64__)

// r10: the method's NativeMethod; [rsp]: the VM's return address. The argument registers are
// saved around the call of jnicheck_native_enter, the result registers around the call of
// jnicheck_native_exit; the stack pointer is 16-byte aligned at each call.
asm(R"(
    .text
    .p2align 4
    .globl jnicheck_thunk_common
    .hidden jnicheck_thunk_common
    .type jnicheck_thunk_common, @function
jnicheck_thunk_common:
    popq %r11
    subq $208, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movdqu %xmm0, 64(%rsp)
    movdqu %xmm1, 80(%rsp)
    movdqu %xmm2, 96(%rsp)
    movdqu %xmm3, 112(%rsp)
    movdqu %xmm4, 128(%rsp)
    movdqu %xmm5, 144(%rsp)
    movdqu %xmm6, 160(%rsp)
    movdqu %xmm7, 176(%rsp)
    movq %r10, %rdi
    movq %r11, %rsi
    call jnicheck_native_enter
    movq %rax, %r11
    movq 0(%rsp), %rdi
    movq 8(%rsp), %rsi
    movq 16(%rsp), %rdx
    movq 24(%rsp), %rcx
    movq 32(%rsp), %r8
    movq 40(%rsp), %r9
    movdqu 64(%rsp), %xmm0
    movdqu 80(%rsp), %xmm1
    movdqu 96(%rsp), %xmm2
    movdqu 112(%rsp), %xmm3
    movdqu 128(%rsp), %xmm4
    movdqu 144(%rsp), %xmm5
    movdqu 160(%rsp), %xmm6
    movdqu 176(%rsp), %xmm7
    addq $208, %rsp
    call *%r11
    subq $48, %rsp
    movq %rax, 0(%rsp)
    movq %rdx, 8(%rsp)
    movdqu %xmm0, 16(%rsp)
    movdqu %xmm1, 32(%rsp)
    call jnicheck_native_exit
    movq %rax, %r11
    movq 0(%rsp), %rax
    movq 8(%rsp), %rdx
    movdqu 16(%rsp), %xmm0
    movdqu 32(%rsp), %xmm1
    addq $48, %rsp
    jmp *%r11
    .size jnicheck_thunk_common, .-jnicheck_thunk_common
)");

extern "C" __attribute__((visibility("hidden"))) void jnicheck_thunk_common();

namespace {

// Each thunk has a page of its own, written once and then only executable: a page that other
// threads may be running is never made writable again.
void* makeThunk(NativeMethod* m) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* code = static_cast<unsigned char*>(p);
    // movabs $m, %r10; movabs $jnicheck_thunk_common, %r11; jmp *%r11
    const uint64_t record = reinterpret_cast<uint64_t>(m);
    const uint64_t common = reinterpret_cast<uint64_t>(&jnicheck_thunk_common);
    code[0] = 0x49;
    code[1] = 0xBA;
    std::memcpy(code + 2, &record, 8);
    code[10] = 0x49;
    code[11] = 0xBB;
    std::memcpy(code + 12, &common, 8);
    code[20] = 0x41;
    code[21] = 0xFF;
    code[22] = 0xE3;
    if (::mprotect(p, page, PROT_READ | PROT_EXEC) != 0) {
        ::munmap(p, page);
        return nullptr;
    }
    return code;
}

}  // namespace

#endif

namespace {

// The JDK's own libraries: everything under the JDK's home, which holds lib/server/libjvm.so.
std::string jdkHome() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&JNI_GetCreatedJavaVMs), &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    std::string path = info.dli_fname;
    for (int up = 0; up < 3; ++up) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return "";
        path.resize(slash);
    }
    return path + "/";
}

}  // namespace

void* wrapNative(jvmtiEnv* jvmti, jmethodID method, void* address) {
#if defined(__x86_64__)
    static const std::string jdk = jdkHome();
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return nullptr;
    if (jdk.empty() || std::strncmp(info.dli_fname, jdk.c_str(), jdk.size()) == 0) return nullptr;
    char* name = nullptr;
    char* sig = nullptr;
    jclass declaring = nullptr;
    if (jvmti->GetMethodName(method, &name, &sig, nullptr) != JVMTI_ERROR_NONE) return nullptr;
    auto* m = new NativeMethod{address, "", 1};
    char* classSig = nullptr;
    if (jvmti->GetMethodDeclaringClass(method, &declaring) == JVMTI_ERROR_NONE &&
        jvmti->GetClassSignature(declaring, &classSig, nullptr) == JVMTI_ERROR_NONE) {
        m->name = classSig;
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(classSig));
    }
    m->name += std::string(".") + name + sig;
    for (const char* p = sig + 1; *p != '\0' && *p != ')';) {
        const char* start = p;
        while (*p == '[') ++p;
        if (*p == 'L') {
            while (*p != '\0' && *p != ';') ++p;
        }
        if (*p != '\0') ++p;
        if (*start == 'L' || *start == '[') ++m->refArgs;
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
    void* thunk = makeThunk(m);
    if (thunk == nullptr) delete m;
    return thunk;
#else
    (void)jvmti;
    (void)method;
    (void)address;
    return nullptr;
#endif
}

}  // namespace jnicheck
