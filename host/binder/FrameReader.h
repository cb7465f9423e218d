// Host binder: the one frame decoder: a connection's incoming bytes, read as a header and a body.
//
// A frame is a header (Wire.h) and then a body of the size it announces; the descriptors of a
// frame ride with its first bytes. The reader checks the header, takes a transaction's share
// of the process's budget on the header's word (a transaction that does not fit is read past
// and refused), reads the body, and checks the body and its descriptors. Nothing else: who
// waits for the socket, and how long, is the connection's caller's.
//
// One reader at a time (the control loop, the thread that owns a call connection, or the
// pool thread that holds a peer's): no lock. The start of a frame in progress is atomic, for
// the sweeps that cut off a peer that stops inside one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Flatten.h"
#include "InFlight.h"
#include "Wire.h"

namespace android::hostbinder {

class FrameReader {
public:
    // Reads `fd`, which it does not own; `peerPid` names the peer in log lines.
    FrameReader(int fd, pid_t peerPid) : mFd(fd), mPeerPid(peerPid) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The frames a connection carries; any other header cuts the peer off at it, before its
    // body is read.
    enum class Accept {
        kGreeting,       // a HELLO alone, and not a byte past it, which is the next reader's
        kControl,        // the control frames (without a body) and oneway transactions
        kCalls,          // calls and goodbyes: a peer's call connection to us
        kCallsAndReply,  // the same and replies: our call connection, while a call of ours waits
    };
    enum class Pull {
        kFrame,  // a whole frame: `h`, and its body in `in` (empty and `*refused` set for a
                 // transaction that did not fit the budget)
        kWait,   // the socket has no more now
        kEnded,  // the stream ended, or the peer sent what no honest peer sends (logged)
    };
    // Reads what the socket has. With `block`, waits in the read for a next frame of which
    // nothing has come (never inside a frame).
    Pull pull(Accept accept, FrameHeader* h, Incoming* in, bool* refused, InFlight* budget,
              bool block);

    // Bytes of a frame have come, not all of it.
    bool midFrame() const { return mHaveHeader || mEnd > mBegin; }
    // When the frame in progress began; the epoch for none.
    std::chrono::steady_clock::time_point frameStart() const;

private:
    // Checks a header and gets ready for its body.
    [[nodiscard]] bool startFrame(Accept accept, InFlight* budget);
    // The body is in: checks it and hands the frame over.
    [[nodiscard]] bool finishFrame(FrameHeader* h, Incoming* in, bool* refused);
    // One recvmsg into `buf`: descriptors that come along are queued.
    ssize_t receive(void* buf, size_t len, bool block);
    void dropReceivedFds();
    size_t buffered() const { return mEnd - mBegin; }
    size_t bodySize() const { return payloadSize(mHeader); }

    const int mFd;
    const pid_t mPeerPid;
    // Bytes received and not yet taken; may hold the start of a next frame.
    uint8_t mBuffer[4096];
    size_t mBegin = 0;
    size_t mEnd = 0;
    std::vector<int> mReceivedFds;  // received, not yet taken by a frame
    // The frame in progress.
    bool mHaveHeader = false;
    bool mSkipping = false;  // over the budget: read past, then refused
    FrameHeader mHeader{};
    std::vector<uint8_t> mBody;
    size_t mHave = 0;  // body bytes that came
    InFlight::Hold mHold;
    std::atomic<int64_t> mFrameSince{0};  // steady clock nanoseconds, 0 for none
};

}  // namespace android::hostbinder
