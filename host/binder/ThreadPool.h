// Host binder: the process's bounded pool of binder threads.
//
// Incoming calls and death notices run here, and only on threads that joined the pool
// (startThreadPool's first thread, any joinThreadPool caller) or that it spawned, as on a
// device: a process that never joined a thread serves nothing. Once startThreadPool has
// started it, the pool spawns one more thread whenever the last idle one takes work, up to its
// maximum (15 by default, as a device's process state), on top of the joined ones. Work
// beyond the pool waits: a call connection stays readable in the pool's epoll set until a
// thread is free, queued work stays queued.
//
// A thread that has served a call may linger on that connection for the peer's next call
// (Transport::serveCallConnection), from a moment when another thread waits for work until
// the pool needs it back (lingerUntil); it counts as busy meanwhile.
//
// Threads: spawned threads are started by the pool and never exit; any of them may be
// blocked for as long as the user code it runs, or for a linger. The pool's lock is a leaf.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include <utils/Mutex.h>
#include <utils/RefBase.h>

#include "Connection.h"

namespace android::hostbinder {

class ThreadPool {
public:
    // Serves what a readable call connection holds; true to watch it again, false when the
    // connection ended (it is then let go).
    using Server = std::function<bool(const sp<Connection>&)>;

    static constexpr size_t kDefaultMaxThreads = 15;

    explicit ThreadPool(Server server);
    [[nodiscard]] status_t init();

    // Watches a kCallIn connection: a free thread serves it whenever it is readable.
    void watch(const sp<Connection>& conn);
    // Runs `work` on a pool thread, after the work posted before it.
    void post(std::function<void()> work);

    // startThreadPool: one joined thread of the pool's own, once per process.
    void startMain();
    // The calling thread serves the pool for good.
    [[noreturn]] void join();
    void setMax(size_t max);
    // For a thread that served a call and may linger on that connection for the next one:
    // a descriptor that becomes readable when the pool needs the thread back (work came and
    // no thread is free, and none may be started), or -1 when no other thread waits for work
    // now (the thread is then to come back at once).
    int lingerUntil();
    // Call connections watched now.
    size_t watchedCount();
    std::vector<sp<Connection>> watched();

private:
    void loop();
    void spawnIfNeededLocked() REQUIRES(mLock);
    void serveOne(void* tag);

    const Server mServer;
    int mEpoll = -1;
    int mWake = -1;  // eventfd: one count per queued piece of work
    // eventfd, readable while mRecalled: lingering threads, which poll it, are to come back.
    // Its count is written and read under mLock only.
    int mRecall = -1;

    Mutex mLock;  // guards the fields below; leaf
    std::deque<std::function<void()>> mQueue GUARDED_BY(mLock);
    std::map<Connection*, sp<Connection>> mWatched GUARDED_BY(mLock);
    size_t mSpawned GUARDED_BY(mLock) = 0;
    size_t mIdle GUARDED_BY(mLock) = 0;  // threads waiting in epoll_wait (or about to)
    size_t mMax GUARDED_BY(mLock) = kDefaultMaxThreads;
    bool mMainStarted GUARDED_BY(mLock) = false;  // startThreadPool: the pool may spawn
    // Set when work found no free thread and none could be started; cleared once a thread
    // waits for work again.
    bool mRecalled GUARDED_BY(mLock) = false;
};

}  // namespace android::hostbinder
