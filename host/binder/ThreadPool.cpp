// Host binder: the bounded pool of binder threads.

#include "ThreadPool.h"

#include "Tsan.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <utils/AndroidThreads.h>
#include <utils/ThreadDefs.h>

#include <log/log.h>

namespace android::hostbinder {

namespace {
// A pool thread's name as Android 11's libbinder names them: "Binder:", the pid, a number in hex.
std::string threadName(unsigned n) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "Binder:%d_%X", int(::getpid()), n);
    return buf;
}
}  // namespace


// Runs queued work and serves watched connections on threads that all wait in one epoll set, so
// init() must succeed first. An event's tag tells the two apart: null means the queue, anything
// else a connection to pass to mServer. A thread that takes an event stops counting as idle and,
// if it was the last idle one, has another spawned or signals mRecall. mLock guards the queue, the
// watched connections and the counts, and is not held while work or mServer runs.
ThreadPool::ThreadPool(Server server) : mServer(std::move(server)) {}

status_t ThreadPool::init() {
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    // As a semaphore, each read takes a count of one, matching one queued item. Non-blocking, so a
    // thread that loses the race for an item returns to the loop instead of hanging.
    mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    mRecall = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mEpoll < 0 || mWake < 0 || mRecall < 0) return -errno;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the work queue
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWake, &ev) != 0) return -errno;
    return OK;
}

void ThreadPool::spawnIfNeededLocked() {
    if (mIdle > 0) return;
    // As on a device, the pool spawns only once startThreadPool has started it; until then
    // only threads that joined it serve, and without any, work waits.
    if (!mMainStarted || mSpawned >= mMax) {
        // No thread to start: the lingering ones come back.
        if (!mRecalled) {
            const uint64_t one = 1;
            LOG_ALWAYS_FATAL_IF(::write(mRecall, &one, sizeof(one)) != sizeof(one),
                                "binder pool recall: %s", std::strerror(errno));
            mRecalled = true;
        }
        return;
    }
    ++mSpawned;
    ++mIdle;  // counted idle from now, so that one burst of work starts one thread
    // Made through libutils, so that a runtime's thread function (which attaches Java) applies.
    const std::string name = threadName(mSpawned);
    if (androidCreateThreadEtc(
                [](void* self) -> int {
                    auto* pool = static_cast<ThreadPool*>(self);
                    {
                        Mutex::Autolock l(pool->mLock);
                        --pool->mIdle;
                    }
                    pool->loop();
                    return 0;
                },
                this, name.c_str(), PRIORITY_DEFAULT, 0, nullptr) == 0) {
        ALOGE("cannot start binder pool thread %s", name.c_str());
        --mSpawned;
        --mIdle;
    }
}

void ThreadPool::watch(const sp<Connection>& conn) {
    {
        Mutex::Autolock l(mLock);
        // Entered before epoll knows the descriptor, because an event may arrive at once and
        // serveOne ignores a tag it cannot find here. The entry also keeps the connection alive
        // while epoll holds its bare pointer.
        mWatched[conn.get()] = conn;
        spawnIfNeededLocked();
    }
    epoll_event ev{};
    // One-shot: after one event the connection stays silent until serveOne re-arms it, so two
    // threads never serve it at once.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = conn.get();
    tsanReleased(conn.get());  // handed to whichever pool thread reads it next
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, conn->fd(), &ev) != 0) {
        ALOGE("hostbinder: cannot watch a call connection: %s", std::strerror(errno));
        conn->shutdown();
        Mutex::Autolock l(mLock);
        mWatched.erase(conn.get());
    }
}

void ThreadPool::post(std::function<void()> work) {
    Mutex::Autolock l(mLock);
    // Queued before the wake-up is written, so whoever reads a count finds an item to pop.
    mQueue.push_back(std::move(work));
    const uint64_t one = 1;
    LOG_ALWAYS_FATAL_IF(::write(mWake, &one, sizeof(one)) != sizeof(one),
                        "binder pool wake-up: %s", std::strerror(errno));
    spawnIfNeededLocked();
}

void ThreadPool::setMax(size_t max) {
    Mutex::Autolock l(mLock);
    // Lowering the limit ends no running thread, and raising it starts none until the next spawn
    // check.
    mMax = max;
}

int ThreadPool::lingerUntil() {
    Mutex::Autolock l(mLock);
    // With no other thread idle the answer is -1 rather than a descriptor to wait on.
    return mIdle > 0 ? mRecall : -1;
}

size_t ThreadPool::watchedCount() {
    Mutex::Autolock l(mLock);
    return mWatched.size();
}

std::vector<sp<Connection>> ThreadPool::watched() {
    Mutex::Autolock l(mLock);
    std::vector<sp<Connection>> out;
    out.reserve(mWatched.size());
    for (const auto& [ptr, conn] : mWatched) out.push_back(conn);
    return out;
}

void ThreadPool::startMain() {
    {
        Mutex::Autolock l(mLock);
        if (mMainStarted) return;
        mMainStarted = true;
    }
    const std::string name = threadName(0);
    if (androidCreateThreadEtc([](void* self) -> int { static_cast<ThreadPool*>(self)->join(); },
                               this, name.c_str(), PRIORITY_DEFAULT, 0, nullptr) == 0) {
        ALOGE("cannot start binder pool thread %s", name.c_str());
    }
}

void ThreadPool::join() {
    loop();
    __builtin_unreachable();
}

void ThreadPool::serveOne(void* tag) {
    if (tag == nullptr) {
        uint64_t count;
        if (::read(mWake, &count, sizeof(count)) != sizeof(count)) return;  // another took it
        std::function<void()> work;
        {
            Mutex::Autolock l(mLock);
            work = std::move(mQueue.front());
            mQueue.pop_front();
        }
        // Run without mLock, so that the work may itself call post().
        work();
        return;
    }
    sp<Connection> conn;
    {
        Mutex::Autolock l(mLock);
        auto it = mWatched.find(static_cast<Connection*>(tag));
        if (it == mWatched.end()) return;
        // This reference keeps the connection alive through serving, and past the erase at the
        // end, so its last release comes after mLock is dropped.
        conn = it->second;
    }
    tsanAcquired(conn.get());
    if (mServer(conn)) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.ptr = conn.get();
        tsanReleased(conn.get());
        // Once re-armed, another thread may already be serving the connection, so nothing more is
        // done with it here. If mServer returns false or re-arming fails, it leaves both epoll and
        // the map.
        if (::epoll_ctl(mEpoll, EPOLL_CTL_MOD, conn->fd(), &ev) == 0) return;
    }
    (void)::epoll_ctl(mEpoll, EPOLL_CTL_DEL, conn->fd(), nullptr);
    Mutex::Autolock l(mLock);
    mWatched.erase(conn.get());
}

void ThreadPool::loop() {
    for (;;) {
        {
            Mutex::Autolock l(mLock);
            ++mIdle;
            if (mRecalled) {
                // A thread is free again: threads may linger from now on.
                uint64_t count;
                (void)::read(mRecall, &count, sizeof(count));
                mRecalled = false;
            }
        }
        epoll_event ev{};
        int n = ::epoll_wait(mEpoll, &ev, 1, -1);
        {
            Mutex::Autolock l(mLock);
            --mIdle;
            // Checked before serving, which may take long: if mIdle just fell from 1 to 0, a
            // replacement is started to wait for the next event. An interrupted wait gives n = -1
            // and simply goes round again.
            if (n == 1) spawnIfNeededLocked();
        }
        if (n == 1) serveOne(ev.data.ptr);
    }
}

}  // namespace android::hostbinder
