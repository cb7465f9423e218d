// Host binder: the looper of the listening socket and the control connections.

#include "ControlLoop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <log/log.h>

namespace android::hostbinder {

ControlLoop::ControlLoop(Handlers handlers) : mHandlers(std::move(handlers)) {}

status_t ControlLoop::start(int listenFd) {
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (mEpoll < 0) return -errno;
    mListenFd = listenFd;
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
        mWatched[conn.get()] = conn;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = conn.get();
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, conn->fd(), &ev) != 0) {
        ALOGE("hostbinder: cannot watch a connection: %s", std::strerror(errno));
        conn->shutdown();
        Mutex::Autolock l(mLock);
        mWatched.erase(conn.get());
    }
}

void ControlLoop::unwatch(const sp<Connection>& conn) {
    (void)::epoll_ctl(mEpoll, EPOLL_CTL_DEL, conn->fd(), nullptr);
    sp<Connection> gone;  // dropped after the lock
    Mutex::Autolock l(mLock);
    auto it = mWatched.find(conn.get());
    if (it == mWatched.end()) return;
    gone = std::move(it->second);
    mWatched.erase(it);
}

size_t ControlLoop::watchedCount() {
    Mutex::Autolock l(mLock);
    return mWatched.size();
}

void ControlLoop::acceptAll() {
    for (;;) {
        int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            mHandlers.accepted(fd);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        // Out of descriptors or memory: the pending connection waits, and the loop goes on
        // with the connections it has. Anything else is logged and survived the same way.
        if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) {
            ALOGE("hostbinder: accept: %s", std::strerror(errno));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
}

void ControlLoop::loop() {
    epoll_event events[32];
    for (;;) {
        int n = ::epoll_wait(mEpoll, events, 32, -1);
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
            if (!mHandlers.readable(conn)) unwatch(conn);
        }
    }
}

}  // namespace android::hostbinder
