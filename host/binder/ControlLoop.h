// Host binder: the process's looper for its listening socket and its control connections.
//
// One thread, started with the transport, never ending. It accepts connections, reads their
// greetings, and reads every control connection (both directions): acquisitions, releases,
// their answers, oneway calls (queued for the pool) and the room they free, and the end of a
// connection, which is its peer's death. It never runs user code that a peer asks for and
// never waits for another process, so acquisitions are answered however busy the pool is; its answers never wait for a peer to read them (Flusher.h). A
// connection gets no thread of its own at any time, and a control frame that began more than
// kFrameDeadlineMs ago cuts its connection off on the loop's next tick.
//
// A connection that has not greeted yet costs a descriptor and a buffer and nothing else; its
// greeting must come within kGreetingDeadlineMs (a peer greets as soon as it has dialed, so
// only one stopped or gone in between takes longer).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <atomic>
#include <functional>
#include <map>
#include <set>

#include <utils/Mutex.h>
#include <utils/RefBase.h>

#include "Connection.h"

namespace android::hostbinder {

constexpr int kGreetingDeadlineMs = 2000;

class ControlLoop {
public:
    struct Handlers {
        // A connection was accepted on the listening socket (its credentials not yet checked).
        std::function<void(int fd)> accepted;
        // Reads what a readable connection holds; false when it ended (it is then let go).
        std::function<bool(const sp<Connection>&)> readable;
        // About every kTickMs, on the loop's thread.
        std::function<void()> tick;
    };
    static constexpr int kTickMs = 250;

    explicit ControlLoop(Handlers handlers);
    // Listens on `listenFd` and starts the loop's thread.
    [[nodiscard]] status_t start(int listenFd);
    // Reads `conn` on the loop from now on.
    void watch(const sp<Connection>& conn);
    // Reads an accepted connection's greeting, within its deadline.
    void watchGreeting(const sp<Connection>& conn);
    // Listens on `listenFd` instead of the socket it listened on (which it closes).
    void replaceListener(int listenFd);
    // Stops reading `conn` (it goes on to the pool, say); called on the loop's thread only.
    void unwatch(const sp<Connection>& conn);
    // Connections watched now.
    size_t watchedCount();

private:
    void loop();
    void acceptAll();
    // Cuts off greetings past their deadline.
    void expireGreetings();
    void greetingDone(Connection* conn) REQUIRES(mLock);
    // Control connections whose frame began more than kFrameDeadlineMs ago are cut off.
    void cutOffStalled(std::chrono::steady_clock::time_point now);

    const Handlers mHandlers;
    int mEpoll = -1;
    std::atomic<int> mListenFd{-1};  // swapped on the loop's thread only

    Mutex mLock;  // guards the fields below; leaf
    std::map<Connection*, sp<Connection>> mWatched GUARDED_BY(mLock);
    struct Greeting {
        std::chrono::steady_clock::time_point deadline;
        sp<Connection> conn;  // may have greeted (or gone) since; then skipped
    };
    std::deque<Greeting> mGreetings GUARDED_BY(mLock);  // in the order they came
    std::set<Connection*> mUngreeted GUARDED_BY(mLock);
    // When an accept failure may be logged again; the loop's thread's alone.
    std::chrono::steady_clock::time_point mNextAcceptLog;
};

}  // namespace android::hostbinder
