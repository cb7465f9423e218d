// Host binder: ProcessState and IPCThreadState over the process's transport.

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>

#include <mutex>

#include "Transport.h"

namespace android {

namespace {
// As Android 11's libbinder keeps it: a plain global, made on first use and destroyed by exit().
// A program that leaves main while its pool runs keeps a reference of its own; the transport that
// the pool's threads use is never destroyed.
[[clang::no_destroy]] std::mutex gProcessLock;
sp<ProcessState> gProcess;  // guarded by gProcessLock
}  // namespace

sp<ProcessState> ProcessState::self() {
    std::lock_guard<std::mutex> l(gProcessLock);
    if (gProcess == nullptr) gProcess = new ProcessState();
    return gProcess;
}

status_t ProcessState::becomeContextManager(const sp<BBinder>& context) {
    return hostbinder::Transport::startAsServiceManager(context);
}

ProcessState::ProcessState() { (void)hostbinder::Transport::get(); }
ProcessState::~ProcessState() = default;

sp<IBinder> ProcessState::getContextObject(const sp<IBinder>&) {
    return hostbinder::Transport::get().contextObject();
}

void ProcessState::startThreadPool() {
    // The pool's first, joined thread; from now on the pool spawns more as work arrives.
    hostbinder::Transport::get().pool().startMain();
}

status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    hostbinder::Transport::get().pool().setMax(maxThreads);
    return OK;
}

IPCThreadState::IPCThreadState() = default;

IPCThreadState* IPCThreadState::self() {
    thread_local IPCThreadState state;
    return &state;
}

// Does not return: the calling thread serves in the pool's endless loop, outside the count that
// setMax bounds.
void IPCThreadState::joinThreadPool(bool) { hostbinder::Transport::get().pool().join(); }

pid_t IPCThreadState::getCallingPid() const { return hostbinder::callingIdentity().pid; }
uid_t IPCThreadState::getCallingUid() const { return hostbinder::callingIdentity().uid; }

int64_t IPCThreadState::clearCallingIdentity() {
    hostbinder::CallingIdentity& id = hostbinder::callingIdentity();
    // The uid goes in the high half and the pid in the low: uid 1000 and pid 1234 give
    // 0x000003e8000004d2. Casting the pid to uint32_t keeps a negative one from sign-extending
    // over the uid.
    const int64_t token = int64_t((uint64_t(id.uid) << 32) | uint32_t(id.pid));
    id = {getpid(), geteuid()};
    return token;
}

// Takes a token from clearCallingIdentity; nested clears must be undone innermost first.
void IPCThreadState::restoreCallingIdentity(int64_t token) {
    hostbinder::callingIdentity() = {pid_t(uint32_t(token)), uid_t(uint64_t(token) >> 32)};
}

}  // namespace android
