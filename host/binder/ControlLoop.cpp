// Host binder: the looper of the listening socket and the control connections.

#include "ControlLoop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <log/log.h>

namespace android::hostbinder {

// Multiplexes a listening socket and its connections on one detached thread through a
// level-triggered epoll set. An event with a null pointer leads to accept4() and the accepted
// handler; any other pointer is looked up in mWatched and its connection given to the readable
// handler, which ends the watch by returning false. Connections entered through watchGreeting()
// are also counted per pid and queued with a deadline until their role changes or they are
// dropped. Between waits the thread expires late greetings and cuts off stalled connections. mLock
// guards the shared maps and is released before connections are cut off in bulk.
ControlLoop::ControlLoop(Handlers handlers) : mHandlers(std::move(handlers)) {}

// The listener must be non-blocking, because acceptAll() calls accept4() until it reports EAGAIN.
// mEpoll is set before the thread exists, so loop() reads it without a lock; watch() needs it too,
// so start() comes first.
status_t ControlLoop::start(int listenFd) {
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (mEpoll < 0) return -errno;
    mListenFd.store(listenFd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listening socket
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, listenFd, &ev) != 0) return -errno;
    std::thread([this] { loop(); }).detach();
    return OK;
}

void ControlLoop::watch(const sp<Connection>& conn) {
    {
        Mutex::Autolock l(mLock);
        // Entered before epoll can report the pointer, since loop() skips one it does not find
        // here. The strong reference also keeps that pointer valid while it is watched.
        mWatched[conn.get()] = conn;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = conn.get();
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, conn->fd(), &ev) != 0) {
        ALOGE("hostbinder: cannot watch a connection: %s", std::strerror(errno));
        conn->shutdown();
        Mutex::Autolock l(mLock);
        greetingDone(conn.get());
        mWatched.erase(conn.get());
    }
}

void ControlLoop::watchGreeting(const sp<Connection>& conn) {
    {
        Mutex::Autolock l(mLock);
        mUngreeted.insert(conn.get());
        mGreetings.push_back({std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(kGreetingDeadlineMs),
                              conn});
    }
    watch(conn);
}

void ControlLoop::greetingDone(Connection* conn) { mUngreeted.erase(conn); }

void ControlLoop::expireGreetings() {
    std::vector<sp<Connection>> cuts;
    {
        Mutex::Autolock l(mLock);
        const auto now = std::chrono::steady_clock::now();
        while (!mGreetings.empty()) {
            Greeting& g = mGreetings.front();
            if (mUngreeted.count(g.conn.get()) != 0) {
                if (g.deadline > now) break;
                cuts.push_back(std::move(g.conn));
            }
            mGreetings.pop_front();
        }
    }
    for (const sp<Connection>& conn : cuts) {
        ALOGW("hostbinder: peer pid %d sent no greeting within %d ms; cutting it off",
              int(conn->peerPid()), kGreetingDeadlineMs);
        conn->shutdown();
        unwatch(conn);
    }
}

void ControlLoop::cutOffStalled(std::chrono::steady_clock::time_point now) {
    std::vector<sp<Connection>> stalled;
    {
        Mutex::Autolock l(mLock);
        for (const auto& [key, conn] : mWatched) {
            if (conn->stalled(now)) stalled.push_back(conn);
        }
    }
    // The loop reads the end of each on its next turn.
    for (const sp<Connection>& conn : stalled) conn->cutOffStalled();
}

void ControlLoop::replaceListener(int listenFd) {
    const int old = mListenFd.exchange(listenFd);
    if (old >= 0) {
        (void)::epoll_ctl(mEpoll, EPOLL_CTL_DEL, old, nullptr);
        ::close(old);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listening socket
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, listenFd, &ev) != 0) {
        ALOGE("hostbinder: cannot watch the new listening socket: %s", std::strerror(errno));
    }
}

void ControlLoop::unwatch(const sp<Connection>& conn) {
    (void)::epoll_ctl(mEpoll, EPOLL_CTL_DEL, conn->fd(), nullptr);
    sp<Connection> gone;  // dropped after the lock
    Mutex::Autolock l(mLock);
    greetingDone(conn.get());
    auto it = mWatched.find(conn.get());
    if (it == mWatched.end()) return;
    gone = std::move(it->second);
    mWatched.erase(it);
}

// Includes connections that have not greeted yet.
size_t ControlLoop::watchedCount() {
    Mutex::Autolock l(mLock);
    return mWatched.size();
}

void ControlLoop::acceptAll() {
    for (;;) {
        int fd = ::accept4(mListenFd.load(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            mHandlers.accepted(fd);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        // Out of descriptors or memory, or anything else: the pending connection waits, and
        // the loop goes on with the connections it has. Logged at most once a second, as the
        // loop tries again every few milliseconds.
        const int err = errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= mNextAcceptLog) {
            ALOGE("hostbinder: cannot accept a connection: %s", std::strerror(err));
            mNextAcceptLog = now + std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
}

void ControlLoop::loop() {
    epoll_event events[32];
    auto nextTick = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
            expireGreetings();
            cutOffStalled(now);
            if (mHandlers.tick) mHandlers.tick();
            nextTick = now + std::chrono::milliseconds(kTickMs);
        }
        int n = ::epoll_wait(mEpoll, events, 32, kTickMs);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                acceptAll();
                continue;
            }
            sp<Connection> conn;
            {
                Mutex::Autolock l(mLock);
                auto it = mWatched.find(static_cast<Connection*>(events[i].data.ptr));
                if (it == mWatched.end()) continue;  // handed on earlier in this batch
                conn = it->second;
            }
            const bool greeting = conn->role() == Connection::Role::kGreeting;
            if (!mHandlers.readable(conn)) {
                unwatch(conn);
            } else if (greeting && conn->role() != Connection::Role::kGreeting) {
                Mutex::Autolock l(mLock);
                greetingDone(conn.get());
            }
        }
    }
}

}  // namespace android::hostbinder
