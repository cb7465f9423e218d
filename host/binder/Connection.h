// Host binder: one socket to one peer process, and the frames on it.
//
// Every connection has a role, fixed once it is known:
// - kControlOut: the one control connection we dialed to a peer. We send our acquisitions and
//   releases of its objects and our oneway calls to them here; the process's looper reads the
//   answers, and the end of the connection is the peer's death.
// - kControlIn: a peer's control connection to us, read by the looper: acquisitions and
//   releases of our objects and oneway calls to them (either end may use either one).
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
#include <deque>
#include <map>
#include <set>
#include <vector>

#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

#include "Flatten.h"
#include "FrameReader.h"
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
// A peer that takes none of the bytes written to it for this long is cut off: no thread waits
// for it meanwhile (the rest of a frame waits in the connection's outbox), but what waits
// costs memory.
constexpr int kWriteDeadlineMs = 5000;
// A dial to a peer whose listening backlog is full gives up after this (logged).
constexpr int kDialDeadlineMs = 2000;
// How long an acquisition or a grant waits for the owner's control loop, which answers at once
// unless the owner is stopped (SIGSTOP, a debugger) or gone. Once one went unanswered, asks on
// that connection fail at once until the owner is heard from again, so that a stopped owner
// holds each thread that deals with its objects for this long at most, once.
constexpr int kAnswerDeadlineMs = 2000;
// What may wait in one connection's outbox: one largest frame and more. Past it the peer,
// which reads slower than it asks, is cut off.
constexpr size_t kMaxOutboxBytes = 2 * 1024 * 1024 + 512 * 1024;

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

    // How a writer waits for a peer that does not take a frame at once.
    enum class Send {
        // Not at all: the rest waits in the outbox, which the Flusher writes out. For every
        // thread that must not wait for one peer: the control loop, pool threads' replies,
        // releases and acquisitions from any thread.
        kHandOff,
        // Until the peer takes it, for at most kWriteDeadlineMs between any two of its reads:
        // for a caller's transaction, whose thread waits for this peer's reply anyway.
        kWait,
    };
    // Writes one frame whole, or hands its rest off (never waits). DEAD_OBJECT once the
    // connection is closed, or when the peer was cut off for not taking its bytes.
    [[nodiscard]] status_t send(const FrameHeader& h);
    // The same, with the payload gathered from `count` pieces in order, and `fdCount`
    // descriptors (duplicated into the peer) along with it.
    [[nodiscard]] status_t sendv(const FrameHeader& h, const iovec* pieces, size_t count,
                                 const int* fds = nullptr, size_t fdCount = 0,
                                 Send mode = Send::kHandOff);

    // For the Flusher: writes what waits in the outbox as far as the socket takes it; once it
    // is empty, or the connection closed (what waits is then dropped), it is disarmed.
    void flushOutbox();
    // True when bytes have waited in the outbox and the peer, running, took none for
    // kWriteDeadlineMs. A stopped peer (SIGSTOP, a debugger) is not a dead one: what waits for
    // it stays within the outbox's bound (oneway calls within kMaxOnewayBytes), as a device
    // keeps what it delivered to a stopped process.
    bool writeStalled(std::chrono::steady_clock::time_point now) const;
    // A peer that does not read: logged once, and the connection shut down.
    void cutOffSlowReader();

    using Pull = FrameReader::Pull;
    // For the looper, without blocking: the greeting (its bytes alone, so that what follows
    // stays in the socket for whoever reads the connection next), and the frames of a
    // control connection (a oneway transaction's body in `in`).
    Pull pullGreeting(FrameHeader* h);
    Pull pullControlFrame(FrameHeader* h, Incoming* in);

    // Oneway calls on a control connection, each counted at its onewayCost. Ours to the peer,
    // sent and not yet finished there: false, and nothing counted, when `cost` does not fit
    // beside them in kMaxOnewayBytes.
    [[nodiscard]] bool reserveOneway(size_t cost);
    // The peer finished ours (kOnewayDone), or one never went out; false when it says more
    // than was sent.
    [[nodiscard]] bool onewayFinished(size_t cost);
    // The peer's to us, received and not yet finished: false when the peer sends more than
    // its share, which an honest peer never does.
    [[nodiscard]] bool takeOnewayIn(size_t cost);
    void onewayInDone(size_t cost);
    // A peer's call connection, without blocking: reads what the socket has into the frame in
    // progress. A transaction that does not fit `budget` is read past and `*refused` set. With
    // `lingerUntil` a descriptor (not -1), when nothing of a next frame has come, it first
    // waits until the socket or `lingerUntil` is readable.
    Pull pullFrame(FrameHeader* h, Incoming* in, bool* refused, InFlight* budget, int lingerUntil);
    // Our call connection while a call of ours waits: reads one whole frame (replies too),
    // waiting for a next frame as long as it takes and for the rest of a frame until
    // kFrameDeadlineMs after it began. False when the socket ends, the frame is malformed, or
    // its rest does not come in time (logged, and the connection shut down).
    [[nodiscard]] bool readFrame(FrameHeader* h, Incoming* in, bool* refused, InFlight* budget);
    // True when a frame has been in progress for longer than kFrameDeadlineMs.
    bool stalled(std::chrono::steady_clock::time_point now) const;
    // A stalled peer: logged once, and the connection shut down.
    void cutOffStalled();

    // A control connection: sends `h`, whose txnId is unique, and waits for the looper to
    // deliver its answer. DEAD_OBJECT if the connection ends first, TIMED_OUT after
    // kAnswerDeadlineMs, or at once while an earlier ask went unanswered and nothing has come
    // from the peer since.
    [[nodiscard]] status_t ask(const FrameHeader& h, PendingAnswer* answer);
    // The looper hands over an answer; false for an answer nobody asked for. A late answer to
    // an ask that gave up is dropped quietly.
    [[nodiscard]] bool deliver(const FrameHeader& h);
    // The looper read a frame from the peer: it answers again, and asks wait for it again.
    void heardFrom();

    // Tells the peer that this end closes on purpose, then closes (once what waits in the
    // outbox is out, if anything does).
    void sayGoodbye();
    // Shuts the socket down; whoever reads it then sees it end.
    void shutdown();
    bool closed() const;

private:
    ~Connection() override;
    // Writes `left` pieces from `iov` on, `fds` with the first bytes, waiting as `mode` says.
    [[nodiscard]] status_t writeLocked(iovec* iov, size_t left, const int* fds, size_t fdCount,
                                       Send mode) REQUIRES(mWriteLock);
    // Keeps the rest of a frame in the outbox (the descriptors duplicated if none went yet).
    [[nodiscard]] status_t queueLocked(const iovec* iov, size_t left, const int* fds,
                                       size_t fdCount) REQUIRES(mWriteLock);
    void dropOutboxLocked() REQUIRES(mWriteLock);
    // Waits until the socket takes bytes, or the peer took none for kWriteDeadlineMs.
    bool waitWritable();

    const int mFd;
    const pid_t mPeerPid;
    const uid_t mPeerUid;
    std::atomic<Role> mRole;
    std::atomic<uint64_t> mPeer;

    // The incoming bytes. Only the connection's one reader at a time touches it: the looper
    // (greeting, control roles), the owning thread (kCallOut), or the pool thread that holds
    // the connection (kCallIn).
    FrameReader mReader;
    std::atomic<bool> mStallCut{false};  // the stall was logged (by the reader or the sweep)

    // Serialises frames on the socket and guards the outbox; before mStateLock and
    // Flusher::mLock, never taken under either.
    Mutex mWriteLock;
    // The rest of frames that the socket did not take at once, in order; every later frame
    // goes behind them.
    struct Pending {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        std::vector<int> fds;  // ours (duplicates), go with the first of the bytes
    };
    std::deque<Pending> mOutbox GUARDED_BY(mWriteLock);
    size_t mOutboxBytes GUARDED_BY(mWriteLock) = 0;
    bool mShutWhenFlushed GUARDED_BY(mWriteLock) = false;  // a goodbye waits in the outbox
    // When the peer last took bytes while some waited (steady clock nanoseconds), 0 for none
    // waiting; read by the Flusher's sweep.
    std::atomic<int64_t> mOutboxSince{0};
    std::atomic<bool> mWriteCut{false};  // the slow reader was logged

    // Bytes of oneway calls (onewayCost): ours sent on this connection and not yet finished by
    // the peer, and the peer's received and not yet finished here. Lock-free counters.
    std::atomic<size_t> mOnewayOut{0};
    std::atomic<size_t> mOnewayIn{0};

    mutable Mutex mStateLock;  // guards the fields below; leaf, may be taken under mWriteLock
    bool mClosed GUARDED_BY(mStateLock) = false;
    std::map<uint64_t, PendingAnswer*> mPending GUARDED_BY(mStateLock);
    // Asks that gave up waiting; their answers may still come. Set while one went unanswered
    // and the peer has sent nothing since (the looper clears it with any frame it reads).
    std::set<uint64_t> mAbandoned GUARDED_BY(mStateLock);
    bool mUnanswered GUARDED_BY(mStateLock) = false;
};

}  // namespace android::hostbinder
