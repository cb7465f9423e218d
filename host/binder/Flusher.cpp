// Host binder: the thread that writes out what peers did not take at once.

#include "Flusher.h"

#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <log/log.h>

#include "Connection.h"

namespace android::hostbinder {

namespace {
constexpr int kSweepMs = 250;
}  // namespace

Flusher& Flusher::get() {
    // Never destroyed: connections may still be written out while the process exits.
    static Flusher* flusher = new Flusher();
    return *flusher;
}

Flusher::Flusher() {
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    LOG_ALWAYS_FATAL_IF(mEpoll < 0, "hostbinder: epoll_create1: %s", std::strerror(errno));
    std::thread([this] { loop(); }).detach();
}

void Flusher::arm(const sp<Connection>& conn) {
    Mutex::Autolock l(mLock);
    if (!mWaiting.emplace(conn.get(), conn).second) return;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = conn.get();
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, conn->fd(), &ev) != 0) {
        // Never written out: the sweep cuts the peer off at its deadline.
        ALOGE("hostbinder: cannot watch a connection for writing: %s", std::strerror(errno));
    }
}

void Flusher::disarm(Connection* conn) {
    sp<Connection> gone;  // the caller holds a reference too; dropped after the lock all the same
    Mutex::Autolock l(mLock);
    auto it = mWaiting.find(conn);
    if (it == mWaiting.end()) return;
    (void)::epoll_ctl(mEpoll, EPOLL_CTL_DEL, conn->fd(), nullptr);
    gone = std::move(it->second);
    mWaiting.erase(it);
}

void Flusher::loop() {
    epoll_event events[32];
    auto nextSweep = std::chrono::steady_clock::now();
    for (;;) {
        const int n = ::epoll_wait(mEpoll, events, 32, kSweepMs);
        std::vector<sp<Connection>> ready;
        {
            Mutex::Autolock l(mLock);
            for (int i = 0; i < n; ++i) {
                auto it = mWaiting.find(static_cast<Connection*>(events[i].data.ptr));
                if (it != mWaiting.end()) ready.push_back(it->second);
            }
        }
        // Writes what each socket takes now; one that empties its outbox disarms itself.
        for (const sp<Connection>& conn : ready) conn->flushOutbox();
        const auto now = std::chrono::steady_clock::now();
        if (now < nextSweep) continue;
        nextSweep = now + std::chrono::milliseconds(kSweepMs);
        std::vector<sp<Connection>> all;
        {
            Mutex::Autolock l(mLock);
            for (const auto& [key, conn] : mWaiting) all.push_back(conn);
        }
        for (const sp<Connection>& conn : all) {
            if (conn->writeStalled(now)) conn->cutOffSlowReader();
            // A connection shut down meanwhile drops what waits, and disarms.
            if (conn->closed()) conn->flushOutbox();
        }
    }
}

}  // namespace android::hostbinder
