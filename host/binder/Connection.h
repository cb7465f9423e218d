// Host binder: one socket to one peer process, and the frames on it.
//
// Every connection has a role, fixed once it is known:
// - kControlOut: the one control connection we dialed to a peer. We send our acquisitions and
//   releases of its objects here; the process's looper reads the answers, and the end of the
//   connection is the peer's death.
// - kControlIn: a peer's control connection to us, read by the looper: acquisitions and
//   releases of our objects.
// - kCallOut: one of our threads' call connection to a peer. Only that thread reads it: the
//   reply to its call, and any call the peer makes back into us while serving it.
// - kCallIn: a peer thread's call connection to us. A pool thread takes it when it is readable
//   and serves what arrives; while it serves a call from it, that thread alone reads it, so
//   that the peer's nested calls back come to the thread that waits for them.
// - kGreeting: accepted, its HELLO not yet read (the looper reads it, without a thread of its
//   own, and then gives the connection its role).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

#include "InFlight.h"
#include "Wire.h"

namespace android::hostbinder {

// A thread waiting for the answer to an acquisition it sent on a control connection.
struct PendingAnswer {
    bool done = false;
    FrameHeader header{};
    Condition cond;
};

// Once a frame's header is in, the rest must follow within this, or the peer is cut off: a
// peer's whole frame is written at once, so only a peer that stalls on purpose takes longer.
constexpr int kFrameDeadlineMs = 5000;

class Connection : public RefBase {
public:
    enum class Role { kGreeting, kControlOut, kControlIn, kCallOut, kCallIn };

    // Takes ownership of `fd`, a connected stream socket whose credentials were checked.
    // `peer` is the peer's endpoint when we dialed it; an accepted connection learns it from
    // the peer's HELLO.
    Connection(int fd, Role role, uint64_t peer, pid_t peerPid, uid_t peerUid);

    int fd() const { return mFd; }
    Role role() const { return mRole.load(std::memory_order_acquire); }
    uint64_t peer() const { return mPeer.load(std::memory_order_acquire); }
    pid_t peerPid() const { return mPeerPid; }
    uid_t peerUid() const { return mPeerUid; }
    // Set once, by the looper, when a greeting is accepted.
    void greeted(uint64_t peer, Role role);

    // Frames up to this size without descriptors are written from one buffer.
    static constexpr size_t kSmallFrame = 512;

    // Writes one frame whole. DEAD_OBJECT once the connection is closed.
    [[nodiscard]] status_t send(const FrameHeader& h);
    // The same, with the payload gathered from `count` pieces in order, and `fdCount`
    // descriptors (duplicated into the peer) along with it.
    [[nodiscard]] status_t sendv(const FrameHeader& h, const iovec* pieces, size_t count,
                                 const int* fds = nullptr, size_t fdCount = 0);

    // Reads one whole frame, blocking: pullFrame's decoder, waiting for the socket as long as
    // it takes for a next frame, and for the rest of a frame under way until kFrameDeadlineMs
    // after it began. False when the socket ends, the frame is malformed, or its rest does not
    // come in time (logged, and the connection shut down); the caller then ends the
    // connection.
    [[nodiscard]] bool readFrame(FrameHeader* h, std::vector<uint8_t>* payload, InFlight* budget,
                                 InFlight::Hold* hold, bool* refused, std::vector<int>* fds);
    // True when bytes of a next frame were read ahead and wait in the connection's buffer.
    bool hasBuffered() const { return mReadBegin != mReadEnd; }

    // For the looper, without blocking: reads what the socket has and takes whole header-only
    // frames out of it. kFrame when a frame is complete, kWait when more bytes are needed,
    // kEnded when the socket ended or sent a frame that no control connection carries.
    enum class Pull { kFrame, kWait, kEnded };
    Pull pullControlFrame(FrameHeader* h);
    // The greeting: reads exactly the bytes of one header, never more, so that what follows
    // it stays in the socket for whoever reads the connection next.
    Pull pullGreeting(FrameHeader* h);
    // A peer's call connection, without blocking: reads what the socket has into the frame
    // in progress. kFrame when a frame is whole, kWait until more comes, kEnded when the socket
    // ended or the frame is malformed (logged). A transaction's payload is taken from
    // `budget` into `hold` as its bytes arrive, so that a frame that stops half way holds only
    // what came; one that does not fit is read past and dropped, and `*refused` is set. The
    // descriptors that the payload's records name come into `fds`, in order, owned by the
    // caller. The one decoder of payload frames: readFrame waits around it.
    // With `lingerUntil` a descriptor (not -1), when nothing of a next frame has come, it
    // first waits until the socket or `lingerUntil` is readable; it never waits otherwise.
    Pull pullFrame(FrameHeader* h, std::vector<uint8_t>* payload, InFlight* budget,
                   InFlight::Hold* hold, bool* refused, std::vector<int>* fds, int lingerUntil);
    // True when a frame has been in progress for longer than kFrameDeadlineMs.
    bool stalled(std::chrono::steady_clock::time_point now) const;
    // A stalled peer: logged once, and the connection shut down.
    void cutOffStalled();

    // kControlOut: sends `h`, whose txnId is unique, and waits for the looper to deliver its
    // answer. DEAD_OBJECT if the connection ends first, TIMED_OUT after `timeoutMs`.
    [[nodiscard]] status_t ask(const FrameHeader& h, PendingAnswer* answer, int timeoutMs);
    // The looper hands over an answer; false for an answer nobody asked for.
    [[nodiscard]] bool deliver(const FrameHeader& h);

    // Tells the peer that this end closes on purpose, then closes.
    void sayGoodbye();
    // Shuts the socket down; whoever reads it then sees it end.
    void shutdown();
    bool closed() const;

private:
    ~Connection() override;
    // One recvmsg: descriptors that come along are queued in mReceivedFds.
    ssize_t receive(void* buf, size_t len, int flags = 0);
    void dropReceivedFds();

    const int mFd;
    const pid_t mPeerPid;
    const uid_t mPeerUid;
    std::atomic<Role> mRole;
    std::atomic<uint64_t> mPeer;

    // Bytes received but not yet taken. Only the connection's one reader at a time touches
    // them: the looper (greeting, control roles), the owning thread (kCallOut), or the pool
    // thread that holds the connection (kCallIn).
    uint8_t mReadBuffer[4096];
    size_t mReadBegin = 0;
    size_t mReadEnd = 0;
    std::vector<int> mReceivedFds;  // received, not yet taken by a frame; the reader's too
    // pullFrame's decoder; with `blockForNext` (readFrame), the receive of a next frame of
    // which nothing has come blocks, and any other returns kWait as for pullFrame.
    Pull decodeFrame(FrameHeader* h, std::vector<uint8_t>* payload, InFlight* budget,
                     InFlight::Hold* hold, bool* refused, std::vector<int>* fds, int lingerUntil,
                     bool blockForNext);
    // The frame that pullFrame has in progress; the reader's too.
    struct Partial {
        bool haveHeader = false;
        bool skipping = false;  // did not fit its budget: read past, then refused
        FrameHeader header{};
        std::vector<uint8_t> payload;
        size_t have = 0;
        InFlight::Hold hold;
    } mPartial;
    // Makes room for up to `left` more payload bytes; how many fit now.
    size_t growPayload(size_t left);
    // `n` payload bytes came (copied from `bytes`, or received in place when it is null).
    [[nodiscard]] bool acceptPayload(const uint8_t* bytes, size_t n, InFlight* budget);
    [[nodiscard]] bool finishFrame(FrameHeader* h, std::vector<uint8_t>* payload,
                                   std::vector<int>* fds);
    // When the frame in progress began (nanoseconds of the steady clock), 0 for none; read
    // by the loop's sweep.
    std::atomic<int64_t> mFrameSince{0};
    std::atomic<bool> mStallCut{false};  // the stall was logged (by the reader or the sweep)

    Mutex mWriteLock;  // serialises frames on the socket; leaf, never held with mStateLock

    mutable Mutex mStateLock;  // guards the fields below; leaf
    bool mClosed GUARDED_BY(mStateLock) = false;
    std::map<uint64_t, PendingAnswer*> mPending GUARDED_BY(mStateLock);
};

}  // namespace android::hostbinder
