// Host binder: the process's looper for its listening socket and its control connections.
//
// One thread, started with the transport, never ending. It accepts connections, reads their
// greetings, and reads every control connection (both directions): acquisitions, releases,
// their answers, and the end of a connection, which is its peer's death. It never runs user
// code that a peer asks for and never waits for another process, so acquisitions are answered
// however busy the pool is. A connection gets no thread of its own at any time.
#pragma once

#include <functional>
#include <map>

#include <utils/Mutex.h>
#include <utils/RefBase.h>

#include "Connection.h"

namespace android::hostbinder {

class ControlLoop {
public:
    struct Handlers {
        // A connection was accepted on the listening socket (its credentials not yet checked).
        std::function<void(int fd)> accepted;
        // Reads what a readable connection holds; false when it ended (it is then let go).
        std::function<bool(const sp<Connection>&)> readable;
    };

    explicit ControlLoop(Handlers handlers);
    // Listens on `listenFd` and starts the loop's thread.
    [[nodiscard]] status_t start(int listenFd);
    // Reads `conn` on the loop from now on.
    void watch(const sp<Connection>& conn);
    // Stops reading `conn` (it goes on to the pool, say); called on the loop's thread only.
    void unwatch(const sp<Connection>& conn);
    // Connections watched now.
    size_t watchedCount();

private:
    void loop();
    void acceptAll();

    const Handlers mHandlers;
    int mEpoll = -1;
    int mListenFd = -1;

    Mutex mLock;  // guards mWatched; leaf
    std::map<Connection*, sp<Connection>> mWatched GUARDED_BY(mLock);
};

}  // namespace android::hostbinder
