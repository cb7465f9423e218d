// Host binder: one socket to one peer process, used in both directions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

#include "Wire.h"

namespace android::hostbinder {

class Transport;

// A thread waiting for the answer to a frame it sent (a REPLY or an ACQUIRE_REPLY).
struct PendingReply {
    bool done = false;
    FrameHeader header{};
    std::vector<uint8_t> payload;
    Condition cond;
};

class Connection : public RefBase {
public:
    // Takes ownership of `fd`, a connected stream socket whose credentials were checked.
    // `peer` is the peer's endpoint when we dialed it; an accepted connection learns it from
    // the peer's HELLO.
    Connection(Transport& transport, int fd, bool dialed, uint64_t peer, pid_t peerPid,
               uid_t peerUid);

    // Starts the reader thread. The reader holds a strong reference until the socket ends.
    void startReader();

    uint64_t peer() const;
    pid_t peerPid() const { return mPeerPid; }
    uid_t peerUid() const { return mPeerUid; }

    // Writes one frame whole. DEAD_OBJECT once the connection is closed.
    [[nodiscard]] status_t send(const FrameHeader& h, const uint8_t* payload, size_t len);

    // Sends a frame that expects an answer with the same txnId and waits for it.
    // DEAD_OBJECT if the connection ends first.
    [[nodiscard]] status_t call(const FrameHeader& h, const uint8_t* payload, size_t len,
                                PendingReply* answer);

    // Delivers an answer to its waiting thread. False if nobody waits for that txnId.
    [[nodiscard]] bool deliver(const FrameHeader& h, std::vector<uint8_t>&& payload);

    // Shuts the socket down; the reader then reports the connection lost.
    void shutdown();
    bool closed() const;

private:
    ~Connection() override;
    void readLoop();
    [[nodiscard]] bool readFully(void* buf, size_t len);

    Transport& mTransport;
    const int mFd;
    const bool mDialed;
    const pid_t mPeerPid;
    const uid_t mPeerUid;

    Mutex mWriteLock;  // serialises frames on the socket; leaf, never held with mStateLock

    mutable Mutex mStateLock;  // guards the fields below; leaf
    uint64_t mPeer GUARDED_BY(mStateLock);
    bool mClosed GUARDED_BY(mStateLock) = false;
    std::map<uint64_t, PendingReply*> mPending GUARDED_BY(mStateLock);
};

}  // namespace android::hostbinder
