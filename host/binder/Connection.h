// Host binder: one socket to one peer process.
//
// Three kinds of connection end in a process:
// - a control connection that we dialed: its reader thread takes answers to our
//   acquisitions and notices the peer's death;
// - a call connection that one of our threads dialed for its own calls: no reader thread,
//   the calling thread writes its transaction and reads the reply itself, so a round trip
//   costs what a socket round trip costs;
// - an accepted connection: its reader thread serves the peer's transactions on it, inline,
//   and answers its control frames.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <vector>

#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

#include "Wire.h"

namespace android::hostbinder {

class Transport;

// A thread waiting for the answer to a frame it sent on a control connection.
struct PendingReply {
    bool done = false;
    FrameHeader header{};
    std::vector<uint8_t> payload;
    Condition cond;
};

class Connection : public RefBase {
public:
    enum class Kind { kControl, kCall, kAccepted };

    // Takes ownership of `fd`, a connected stream socket whose credentials were checked.
    // `peer` is the peer's endpoint when we dialed it; an accepted connection learns it from
    // the peer's HELLO.
    Connection(Transport& transport, int fd, Kind kind, uint64_t peer, pid_t peerPid,
               uid_t peerUid);

    // Starts the reader thread (control and accepted connections). The reader holds a strong
    // reference until the socket ends.
    void startReader();

    Kind kind() const { return mKind; }
    // True when the peer reads this connection at any time (its control frames go here).
    bool peerAlwaysReads() const;
    uint64_t peer() const;
    pid_t peerPid() const { return mPeerPid; }
    uid_t peerUid() const { return mPeerUid; }

    // Writes one frame whole. DEAD_OBJECT once the connection is closed.
    [[nodiscard]] status_t send(const FrameHeader& h, const uint8_t* payload, size_t len);
    // The same, with the payload gathered from `count` pieces in order.
    [[nodiscard]] status_t sendv(const FrameHeader& h, const iovec* pieces, size_t count);

    // Control connections: sends a frame that expects an answer with the same txnId and
    // waits for the reader to deliver it. DEAD_OBJECT if the connection ends first.
    [[nodiscard]] status_t call(const FrameHeader& h, const uint8_t* payload, size_t len,
                                PendingReply* answer);
    [[nodiscard]] bool deliver(const FrameHeader& h, std::vector<uint8_t>&& payload);

    // Call connections: sends a transaction and reads its reply on the calling thread.
    // DEAD_OBJECT if the peer goes or answers with anything but a well-formed reply to it.
    [[nodiscard]] status_t roundTrip(const FrameHeader& h, const iovec* pieces, size_t count,
                                     FrameHeader* replyHeader, std::vector<uint8_t>* reply);

    // Tells the peer that this end closes on purpose, then closes.
    void sayGoodbye();
    // Shuts the socket down; a reader then reports the connection lost.
    void shutdown();
    bool closed() const;

private:
    ~Connection() override;
    void readLoop();
    [[nodiscard]] bool readFully(void* buf, size_t len);
    // Reads and validates one frame. False when the socket ends or the frame is malformed.
    [[nodiscard]] bool readFrame(FrameHeader* h, std::vector<uint8_t>* payload);

    Transport& mTransport;
    const int mFd;
    const Kind mKind;
    const pid_t mPeerPid;
    const uid_t mPeerUid;

    // Bytes received but not yet taken. Only the connection's one reader touches them: the
    // reader thread, or for a call connection the thread that owns it.
    uint8_t mReadBuffer[4096];
    size_t mReadBegin = 0;
    size_t mReadEnd = 0;

    Mutex mWriteLock;  // serialises frames on the socket; leaf, never held with mStateLock

    mutable Mutex mStateLock;  // guards the fields below; leaf
    uint64_t mPeer GUARDED_BY(mStateLock);
    ConnectionRole mAcceptedRole GUARDED_BY(mStateLock) = ConnectionRole::kCall;
    bool mClosed GUARDED_BY(mStateLock) = false;
    std::map<uint64_t, PendingReply*> mPending GUARDED_BY(mStateLock);
};

}  // namespace android::hostbinder
