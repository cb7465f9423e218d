// Host binder: the one frame decoder.

#include "FrameReader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <android/log.h>

#include "BufferCache.h"
#include "Sockets.h"

namespace android::hostbinder {

namespace {

// Turns a stream socket's bytes into whole frames, together with the descriptors that came along.
// pull() is a loop over saved state: each pass takes a header from the buffer, moves body bytes,
// finishes the frame or reads more, so a frame may arrive in pieces over several calls. receive()
// queues descriptors apart from the bytes, and finishFrame() matches them to the frame once its
// body has been checked. After kEnded the state may be left part way through a frame, so the
// stream cannot be picked up again from there.
int64_t steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Oneway transactions pass on control connections and two-way ones on call connections, never the
// other way round. A type that is not listed is refused.
bool accepts(FrameReader::Accept accept, const FrameHeader& h) {
    switch (accept) {
        case FrameReader::Accept::kGreeting:
            return h.frameType() == FrameType::kHello;
        case FrameReader::Accept::kControl:
            switch (h.frameType()) {
                case FrameType::kAcquire:
                case FrameType::kAcquireReply:
                case FrameType::kRelease:
                case FrameType::kGoodbye:
                case FrameType::kGrant:
                case FrameType::kGrantStrong:
                case FrameType::kUngrant:
                case FrameType::kOnewayDone:
                    return true;
                case FrameType::kTransaction:
                    return isOneway(h);
                default:
                    return false;
            }
        case FrameReader::Accept::kCallsAndReply:
            if (h.frameType() == FrameType::kReply) return true;
            // A waiting caller still accepts whatever kCalls does, so the peer can call back into
            // us before it replies.
            [[fallthrough]];
        case FrameReader::Accept::kCalls:
            return (h.frameType() == FrameType::kTransaction && !isOneway(h)) ||
                   h.frameType() == FrameType::kGoodbye;
    }
    return false;
}

}  // namespace

FrameReader::~FrameReader() { dropReceivedFds(); }

std::chrono::steady_clock::time_point FrameReader::frameStart() const {
    using Clock = std::chrono::steady_clock;
    // The stored 0 comes out as the clock's epoch, so a caller has to test for that before it
    // works out an age, or an idle connection would look extremely old.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(mFrameSince.load(std::memory_order_relaxed))));
}

void FrameReader::dropReceivedFds() {
    for (int fd : mReceivedFds) ::close(fd);
    mReceivedFds.clear();
}

ssize_t FrameReader::receive(void* buf, size_t len, bool block) {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // Close-on-exec is set as the descriptors are received, so no exec on another thread can
    // inherit one in between.
    const ssize_t n = ::recvmsg(mFd, &msg, MSG_CMSG_CLOEXEC | (block ? 0 : MSG_DONTWAIT));
    if (n < 0) return n;  // the control buffer holds nothing then
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts its own header too: with three descriptors it is CMSG_LEN(0) + 12, and
        // 12 / 4 gives 3.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, fds + i, sizeof(fd));
            // From here the queue owns the descriptor, until finishFrame() passes it on or
            // dropReceivedFds() closes it.
            mReceivedFds.push_back(fd);
        }
    }
    return n;
}

FrameReader::Pull FrameReader::pull(Accept accept, FrameHeader* h, Incoming* in, bool* refused,
                                    InFlight* budget, bool block) {
    for (;;) {
        if (!mHaveHeader && buffered() >= sizeof(FrameHeader)) {
            std::memcpy(&mHeader, mBuffer + mBegin, sizeof(FrameHeader));
            mBegin += sizeof(FrameHeader);
            if (!startFrame(accept, budget)) return Pull::kEnded;
            continue;
        }
        // Tested before any read: a frame without a body has mHave and bodySize() both 0 and
        // finishes at once, instead of waiting for bytes that may not come.
        if (mHaveHeader && mHave == bodySize()) {
            return finishFrame(h, in, refused) ? Pull::kFrame : Pull::kEnded;
        }
        const size_t left = mHaveHeader ? bodySize() - mHave : 0;
        if (mHaveHeader && buffered() > 0) {
            // Body bytes that came along with the header.
            const size_t n = std::min(left, buffered());
            // A skipped body has no storage in mBody, so its bytes are only counted.
            if (!mSkipping) std::memcpy(mBody.data() + mHave, mBuffer + mBegin, n);
            mBegin += n;
            mHave += n;
            continue;
        }
        // More from the socket: a large rest of a body straight into it, anything else
        // through the buffer (a greeting's bytes alone).
        ssize_t n;
        // The buffer is empty here if a header is in. With 7000 bytes left, the read goes straight
        // into mBody and is capped at 7000, so it cannot run into the next frame. If 5000 come,
        // the last 2000 go through the buffer.
        if (left >= sizeof(mBuffer) && !mSkipping) {
            n = receive(mBody.data() + mHave, left, false);
            if (n > 0) mHave += size_t(n);
        } else {
            // What remains is less than a header, so after the move there is always room. A read
            // of length zero would return 0 and pass for the end of the stream.
            if (mBegin > 0) {
                std::memmove(mBuffer, mBuffer + mBegin, buffered());
                mEnd -= mBegin;
                mBegin = 0;
            }
            const size_t room = accept == Accept::kGreeting ? sizeof(FrameHeader) - mEnd
                                                            : sizeof(mBuffer) - mEnd;
            n = receive(mBuffer + mEnd, room, block && !midFrame());
            if (n > 0) mEnd += size_t(n);
        }
        if (n > 0) {
            // A sender's descriptors ride with the first bytes of the frame whose records name
            // them, and one read takes those of one frame at most.
            if (mReceivedFds.size() > kMaxFdsPerFrame) {
                __android_log_print(ANDROID_LOG_WARN, kLogTag,
                                    "peer pid %d sent descriptors that no record names; "
                                    "cutting it off",
                                    int(mPeerPid));
                return Pull::kEnded;
            }
            continue;
        }
        if (n == 0) return Pull::kEnded;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Pull::kEnded;
        // The time is set when the socket first runs dry inside a frame, and later waits keep it,
        // so a peer that trickles bytes does not renew it. A frame that arrives without such a
        // wait never gets one.
        if (midFrame() && mFrameSince.load(std::memory_order_relaxed) == 0) {
            mFrameSince.store(steadyNow(), std::memory_order_relaxed);
        }
        return Pull::kWait;
    }
}

bool FrameReader::startFrame(Accept accept, InFlight* budget) {
    // Checked first, because the size in the header then decides the budget taken and the memory
    // allocated.
    if (validateHeader(mHeader) != OK) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "peer pid %d sent a malformed frame header; cutting it off",
                            int(mPeerPid));
        return false;
    }
    if (!accepts(accept, mHeader)) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "peer pid %d sent a frame of type %u that this connection does not "
                            "carry; cutting it off",
                            int(mPeerPid), unsigned(mHeader.type));
        return false;
    }
    mHaveHeader = true;
    mHave = 0;
    const size_t size = bodySize();
    // As a device's binder buffer: a transaction that does not fit beside those in flight is
    // refused whole, its bytes read past.
    mSkipping = budget != nullptr && mHeader.frameType() == FrameType::kTransaction &&
                !budget->take(size, &mHold);
    if (!mSkipping && size > 0) {
        if (mBody.capacity() < size) mBody = takeSpareBuffer(size);
        // Sized before any byte arrives, since pull() writes through data() + mHave.
        mBody.resize(size);
    }
    return true;
}

bool FrameReader::finishFrame(FrameHeader* h, Incoming* in, bool* refused) {
    mHaveHeader = false;
    mFrameSince.store(0, std::memory_order_relaxed);
    *h = mHeader;
    *refused = mSkipping;
    if (mSkipping) {
        // A peer has one frame in flight on a connection: what came along was this one's.
        dropReceivedFds();
        in->payload.clear();
        return true;
    }
    // The budget share travels with the payload and is given back when the hold is destroyed or
    // replaced, not when reading ends.
    in->hold = std::move(mHold);
    in->payload = std::move(mBody);
    mBody = std::vector<uint8_t>();
    if (validatePayload(*h, in->payload.data(), in->payload.size()) != OK) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "peer pid %d sent a malformed parcel; cutting it off", int(mPeerPid));
        return false;
    }
    // Counted only after validatePayload() has passed, as the count is taken from the payload
    // itself.
    const size_t wanted = h->objectCount > 0 ? descriptorCount(*h, in->payload.data()) : 0;
    if (wanted > mReceivedFds.size()) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "peer pid %d named descriptors it did not send; cutting it off",
                            int(mPeerPid));
        return false;
    }
    // Descriptors are matched in order of arrival: with 5 queued and 3 wanted, the first 3 go to
    // this frame and 2 stay. Erasing them from the queue keeps the destructor from closing what
    // the frame now owns.
    in->fds.assign(mReceivedFds.begin(), mReceivedFds.begin() + wanted);
    mReceivedFds.erase(mReceivedFds.begin(), mReceivedFds.begin() + wanted);
    // Any left over came with this frame's bytes, unless bytes of a next frame were read along
    // with it (they then are that frame's): they were sent for no record, and would pile up.
    if (!mReceivedFds.empty() && buffered() == 0) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "peer pid %d sent descriptors that no record names; cutting it off",
                            int(mPeerPid));
        return false;
    }
    return true;
}

}  // namespace android::hostbinder
