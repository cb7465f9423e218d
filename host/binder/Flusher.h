// Host binder: the process's one thread that finishes the writes that peers did not take at once.
//
// No thread waits for a peer to read: a frame that its connection's socket cannot take whole
// right away keeps its rest in the connection's outbox (Connection.h), and this thread writes
// it out as the peer reads. A peer that takes none of its bytes for kWriteDeadlineMs is cut
// off, with one line, by this thread's sweep; so is one whose outbox would pass its bound.
//
// Threads: one, started by the first connection that has bytes waiting, never ending; it
// blocks only in epoll_wait. Its lock is a leaf, taken under a connection's write lock.
#pragma once

#include <map>

#include <utils/Mutex.h>
#include <utils/RefBase.h>

namespace android::hostbinder {

class Connection;

class Flusher {
public:
    static Flusher& get();

    // `conn` has bytes waiting in its outbox: they are written as the peer takes them. Called
    // with the connection's write lock held, once per time the outbox fills.
    void arm(const sp<Connection>& conn);
    // `conn`'s outbox is empty (or was dropped): it is no longer watched. Called with the
    // connection's write lock held.
    void disarm(Connection* conn);

private:
    Flusher();
    void loop();

    int mEpoll = -1;
    Mutex mLock;  // guards mWaiting; leaf, taken under a Connection's mWriteLock
    std::map<Connection*, sp<Connection>> mWaiting GUARDED_BY(mLock);
};

}  // namespace android::hostbinder
