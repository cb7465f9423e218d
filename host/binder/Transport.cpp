// Host binder: the process-wide transport: making it, handle 0, and its counts for tests.

#include "Transport.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <android/log.h>

#include "BinderDir.h"
#include "Sockets.h"

namespace android::hostbinder {

namespace {

std::mutex gInitMutex;  // serialises making the transport
// Made once, lives as long as the process; published once it listens, so that a call finds it
// without a lock.
std::atomic<Transport*> gTransport{nullptr};

std::string binderDir() { return usableBinderDir(); }

// At exit() or the return from main, our socket file goes with us.
void removeSocketAtExit() {
    // Registered only after the transport is published; the acquire load pairs with that release
    // store.
    if (Transport* t = gTransport.load(std::memory_order_acquire)) t->removeOwnSocketAtExit();
}

}  // namespace

CallingIdentity& callingIdentity() {
    thread_local CallingIdentity id{getpid(), geteuid()};
    return id;
}

// The callbacks capture `this`, so the object must outlive the threads of the pool and the loop;
// its makers below never delete it.
Transport::Transport(uint64_t self, std::string dir, sp<BBinder> context)
    : mSelf(self),
      mPid(getpid()),
      mDir(std::move(dir)),
      mContext(std::move(context)),
      mPool([this](const sp<Connection>& c) { return serveCallConnection(c); }),
      mLoop({[this](int fd) { onAccepted(fd); },
             [this](const sp<Connection>& c) { return onReadable(c); },
             [this] { onTick(); }}) {}

Transport& Transport::get() {
    if (Transport* made = gTransport.load(std::memory_order_acquire)) return *made;
    std::lock_guard<std::mutex> l(gInitMutex);
    // Another thread may have made it between the first look and the lock. Relaxed suffices, since
    // the pointer is only stored under this same mutex.
    Transport* t = gTransport.load(std::memory_order_relaxed);
    if (t == nullptr) {
        t = new Transport(newEndpointId(), binderDir(), nullptr);
        if (t->startListening() != OK) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                                "cannot listen in %s: this process's objects are unreachable",
                                t->mDir.c_str());
        }
        // Published even when listening failed, so later calls reuse this transport instead of
        // trying again.
        gTransport.store(t, std::memory_order_release);
        std::atexit(removeSocketAtExit);
    }
    return *t;
}

Transport* Transport::existing() {
    return gTransport.load(std::memory_order_acquire);
}

status_t Transport::startAsServiceManager(const sp<BBinder>& context) {
    std::lock_guard<std::mutex> l(gInitMutex);
    // Whichever of this and get() runs first decides the process's endpoint. A second attempt
    // after a failed one ends here too, because the pointer is stored whatever `status` says.
    if (gTransport.load(std::memory_order_relaxed) != nullptr) return INVALID_OPERATION;
    auto* t = new Transport(kServiceManagerEndpoint, binderDir(), context);
    const status_t status = t->startListening();
    gTransport.store(t, std::memory_order_release);
    std::atexit(removeSocketAtExit);
    return status;
}

sp<IBinder> Transport::contextObject() {
    // The service manager gets its local object directly; any other process gets a proxy with zero
    // references acquired, as the context object needs none.
    if (mContext != nullptr) return mContext;
    return proxyFor(kServiceManagerEndpoint, kContextObject, 0);
}

size_t Transport::proxyCount() {
    Mutex::Autolock l(mProxyLock);
    size_t strong = 0;
    // An entry stays while weak references keep its proxy alive, so the map's size would
    // overcount: three entries, one held only weakly, give 2.
    for (auto& [key, entry] : mProxies) strong += entry.proxy->getStrongCount() > 0 ? 1 : 0;
    return strong;
}

uint64_t Transport::objectNumber(const sp<BBinder>& local) { return mNodes.idOf(local.get()); }

size_t Transport::localObjectCount() { return mNodes.count(); }

}  // namespace android::hostbinder
