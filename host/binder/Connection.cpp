// Host binder: framing on one connection, and the threads waiting for answers on it.

#include "Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>

#include <android/log.h>

#include "BufferCache.h"
#include "Flusher.h"

namespace android::hostbinder {

Connection::Connection(int fd, Role role, uint64_t peer, pid_t peerPid, uid_t peerUid)
    : mFd(fd), mPeerPid(peerPid), mPeerUid(peerUid), mRole(role), mPeer(peer) {}

Connection::~Connection() {
    dropReceivedFds();
    dropPartialPayload();
    {
        Mutex::Autolock l(mWriteLock);
        dropOutboxLocked();
    }
    ::close(mFd);
}

void Connection::dropReceivedFds() {
    for (int fd : mReceivedFds) ::close(fd);
    mReceivedFds.clear();
}

ssize_t Connection::receive(void* buf, size_t len, int flags) {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(mFd, &msg, MSG_CMSG_CLOEXEC | flags);
    if (n < 0) return n;  // the control buffer holds nothing then
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, fds + i, sizeof(fd));
            mReceivedFds.push_back(fd);
        }
    }
    return n;
}

void Connection::greeted(uint64_t peer, Role role) {
    mPeer.store(peer, std::memory_order_release);
    mRole.store(role, std::memory_order_release);
}

bool Connection::closed() const {
    Mutex::Autolock l(mStateLock);
    return mClosed;
}

status_t Connection::send(const FrameHeader& h) { return sendv(h, nullptr, 0); }

namespace {

int64_t steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

status_t Connection::sendv(const FrameHeader& h, const iovec* pieces, size_t count,
                           const int* fds, size_t fdCount, Send mode) {
    if (fdCount > kMaxFdsPerFrame) return FAILED_TRANSACTION;
    if (closed()) return DEAD_OBJECT;
    // The header and the pieces, in order, empty pieces left out; a frame of a few pieces
    // (any parcel without binders, or with one) needs no allocation.
    iovec fixed[8];
    std::vector<iovec> more;
    iovec* iov = fixed;
    if (count + 1 > std::size(fixed)) {
        more.resize(count + 1);
        iov = more.data();
    }
    size_t left = 0;
    iov[left++] = {const_cast<FrameHeader*>(&h), sizeof(h)};
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].iov_len > 0) iov[left++] = pieces[i];
    }
    size_t total = 0;
    for (size_t i = 0; i < left; ++i) total += iov[i].iov_len;
    if (fdCount == 0 && total <= kSmallFrame) {
        // A small frame without descriptors goes out from one buffer with send: the kernel
        // then has no message header and vector to copy in and check, a measurable share of
        // a round trip whose bytes are a few dozen.
        uint8_t frame[kSmallFrame];
        size_t at = 0;
        for (size_t i = 0; i < left; ++i) {
            std::memcpy(frame + at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
        iovec one{frame, total};
        Mutex::Autolock l(mWriteLock);
        return writeLocked(&one, 1, nullptr, 0, mode);
    }
    Mutex::Autolock l(mWriteLock);
    return writeLocked(iov, left, fds, fdCount, mode);
}

status_t Connection::writeLocked(iovec* cur, size_t left, const int* fds, size_t fdCount,
                                 Send mode) {
    // Behind frames that wait: the order on the socket is the order of the sends.
    if (!mOutbox.empty()) return queueLocked(cur, left, fds, fdCount);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame)];
    while (left > 0) {
        ssize_t n;
        if (fdCount == 0 && left == 1) {
            n = ::send(mFd, cur->iov_base, cur->iov_len, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            msghdr msg{};
            msg.msg_iov = cur;
            msg.msg_iovlen = std::min<size_t>(left, IOV_MAX);
            if (fdCount > 0) {
                // The descriptors go with the frame's first bytes.
                msg.msg_control = control;
                msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
                std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
            }
            n = ::sendmsg(mFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return DEAD_OBJECT;
            if (mode == Send::kHandOff) return queueLocked(cur, left, fds, fdCount);
            if (!waitWritable()) {
                cutOffSlowReader();
                return DEAD_OBJECT;
            }
            continue;
        }
        if (n > 0) fdCount = 0;
        while (left > 0 && size_t(n) >= cur->iov_len) {
            n -= ssize_t(cur->iov_len);
            ++cur;
            --left;
        }
        if (left > 0) {
            cur->iov_base = static_cast<uint8_t*>(cur->iov_base) + n;
            cur->iov_len -= size_t(n);
        }
    }
    return OK;
}

bool Connection::waitWritable() {
    // Each time the peer takes bytes the bound starts again: a peer that reads is waited for.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kWriteDeadlineMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{mFd, POLLOUT, 0};
        const int n = ::poll(&p, 1, int(left.count()) + 1);
        if (n > 0) return true;  // writable, or an error that the send then sees
        if (n < 0 && errno != EINTR) return true;
    }
}

status_t Connection::queueLocked(const iovec* iov, size_t left, const int* fds,
                                 size_t fdCount) {
    size_t total = 0;
    for (size_t i = 0; i < left; ++i) total += iov[i].iov_len;
    if (mOutboxBytes + total > kMaxOutboxBytes) {
        if (!mWriteCut.exchange(true)) {
            __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                                "peer pid %d leaves more unread than a connection may hold; "
                                "cutting it off",
                                int(mPeerPid));
        }
        shutdown();
        return DEAD_OBJECT;
    }
    Pending p;
    p.bytes.resize(total);
    size_t at = 0;
    for (size_t i = 0; i < left; ++i) {
        std::memcpy(p.bytes.data() + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
    }
    for (size_t i = 0; i < fdCount; ++i) {
        const int dup = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
            for (int fd : p.fds) ::close(fd);
            return FAILED_TRANSACTION;
        }
        p.fds.push_back(dup);
    }
    const bool first = mOutbox.empty();
    mOutbox.push_back(std::move(p));
    mOutboxBytes += total;
    if (first) {
        mOutboxSince.store(steadyNow(), std::memory_order_relaxed);
        Flusher::get().arm(this);
    }
    return OK;
}

void Connection::dropOutboxLocked() {
    for (Pending& p : mOutbox) {
        for (int fd : p.fds) ::close(fd);
    }
    mOutbox.clear();
    mOutboxBytes = 0;
    mOutboxSince.store(0, std::memory_order_relaxed);
}

void Connection::flushOutbox() {
    Mutex::Autolock l(mWriteLock);
    bool closedNow;
    {
        Mutex::Autolock s(mStateLock);
        closedNow = mClosed;
    }
    if (closedNow && !mShutWhenFlushed) dropOutboxLocked();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame)];
    while (!mOutbox.empty()) {
        Pending& p = mOutbox.front();
        iovec iov{p.bytes.data() + p.sent, p.bytes.size() - p.sent};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!p.fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * p.fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * p.fds.size());
            std::memcpy(CMSG_DATA(c), p.fds.data(), sizeof(int) * p.fds.size());
        }
        const ssize_t n = ::sendmsg(mFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // when it is writable again
            dropOutboxLocked();
            break;
        }
        if (n > 0 && !p.fds.empty()) {
            for (int fd : p.fds) ::close(fd);
            p.fds.clear();
        }
        p.sent += size_t(n);
        mOutboxBytes -= size_t(n);
        mOutboxSince.store(steadyNow(), std::memory_order_relaxed);
        if (p.sent == p.bytes.size()) mOutbox.pop_front();
    }
    mOutboxSince.store(0, std::memory_order_relaxed);
    Flusher::get().disarm(this);
    if (mShutWhenFlushed) {
        mShutWhenFlushed = false;
        ::shutdown(mFd, SHUT_RDWR);
    }
}

bool Connection::writeStalled(std::chrono::steady_clock::time_point now) const {
    const int64_t since = mOutboxSince.load(std::memory_order_relaxed);
    return since != 0 && now.time_since_epoch() - std::chrono::nanoseconds(since) >
                                 std::chrono::milliseconds(kWriteDeadlineMs);
}

void Connection::cutOffSlowReader() {
    if (!mWriteCut.exchange(true)) {
        __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                            "peer pid %d took none of our bytes for %d ms; cutting it off",
                            int(mPeerPid), kWriteDeadlineMs);
    }
    shutdown();
}

status_t Connection::ask(const FrameHeader& h, PendingAnswer* answer) {
    {
        Mutex::Autolock l(mStateLock);
        if (mClosed) return DEAD_OBJECT;
        if (mUnanswered) return TIMED_OUT;
        mPending[h.txnId] = answer;
    }
    status_t err = send(h);
    Mutex::Autolock l(mStateLock);
    const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerDeadlineMs);
    while (err == OK && !answer->done && !mClosed && !mUnanswered) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) {
            // Every ask waiting on this peer gives up with this one.
            mUnanswered = true;
            for (auto& [txn, other] : mPending) other->cond.signal();
            break;
        }
        (void)answer->cond.waitRelative(
                mStateLock, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
    mPending.erase(h.txnId);
    if (err != OK) return err;
    if (answer->done) return OK;
    if (mClosed) return DEAD_OBJECT;
    mAbandoned.insert(h.txnId);
    return TIMED_OUT;
}

bool Connection::deliver(const FrameHeader& h) {
    Mutex::Autolock l(mStateLock);
    if (mAbandoned.erase(h.txnId) != 0) return true;
    auto it = mPending.find(h.txnId);
    if (it == mPending.end() || it->second->done) return false;
    PendingAnswer* answer = it->second;
    answer->header = h;
    answer->done = true;
    answer->cond.signal();
    return true;
}

void Connection::heardFrom() {
    Mutex::Autolock l(mStateLock);
    mUnanswered = false;
}

void Connection::sayGoodbye() {
    if (send(goodbyeFrame()) == OK) {
        Mutex::Autolock l(mWriteLock);
        if (!mOutbox.empty()) {
            // The goodbye waits behind other frames: the Flusher shuts the socket once they
            // are out. Nothing more is sent meanwhile, and readers see the end now.
            mShutWhenFlushed = true;
            Mutex::Autolock s(mStateLock);
            mClosed = true;
            for (auto& [txn, answer] : mPending) answer->cond.signal();
            return;
        }
    }
    shutdown();
}

void Connection::shutdown() {
    {
        Mutex::Autolock l(mStateLock);
        mClosed = true;
        for (auto& [txn, answer] : mPending) answer->cond.signal();
    }
    ::shutdown(mFd, SHUT_RDWR);
}

namespace {

// Waits until `fd` is readable or `deadline` passes; false on the deadline.
bool waitReadable(int fd, const std::chrono::steady_clock::time_point& deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, INT_MAX)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the read that follows sees the error
    }
}

}  // namespace

bool Connection::readFrame(FrameHeader* h, std::vector<uint8_t>* payload, InFlight* budget,
                           InFlight::Hold* hold, bool* refused, std::vector<int>* fds) {
    // The decoder of pullFrame, waiting for the socket in between: in a blocking receive for a
    // next frame, as long as it takes, and until the deadline of the frame under way for its
    // rest.
    for (;;) {
        switch (decodeFrame(h, payload, budget, hold, refused, fds, -1, true)) {
            case Pull::kFrame:
                return true;
            case Pull::kEnded:
                return false;
            case Pull::kWait:
                break;
        }
        const int64_t since = mFrameSince.load(std::memory_order_relaxed);
        if (since == 0) {
            pollfd p{mFd, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            continue;
        }
        using Clock = std::chrono::steady_clock;
        const Clock::time_point began(
                std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(since)));
        const auto deadline = began + std::chrono::milliseconds(kFrameDeadlineMs);
        if (!waitReadable(mFd, deadline)) {
            cutOffStalled();
            return false;
        }
    }
}

void Connection::cutOffStalled() {
    if (mStallCut.exchange(true)) return;
    __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                        "peer pid %d stalled inside a frame for %d ms; cutting it off",
                        int(mPeerPid), kFrameDeadlineMs);
    shutdown();
}

bool Connection::finishFrame(FrameHeader* h, std::vector<uint8_t>* payload,
                             std::vector<int>* fds) {
    if (validatePayload(*h, payload->data(), payload->size()) != OK) {
        __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                            "peer pid %d sent a malformed parcel; cutting it off", int(mPeerPid));
        return false;
    }
    const size_t wanted = h->objectCount > 0 ? descriptorCount(*h, payload->data()) : 0;
    if (wanted > mReceivedFds.size() || (wanted > 0 && fds == nullptr)) {
        __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                            "peer pid %d named descriptors it did not send; cutting it off",
                            int(mPeerPid));
        return false;
    }
    if (wanted > 0) {
        fds->assign(mReceivedFds.begin(), mReceivedFds.begin() + wanted);
        mReceivedFds.erase(mReceivedFds.begin(), mReceivedFds.begin() + wanted);
    }
    // Any left over came with this frame's bytes, unless bytes of a next frame were read along
    // with it (they then are that frame's): they were sent for no record, and would pile up.
    if (!mReceivedFds.empty() && mReadBegin == mReadEnd) {
        __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                            "peer pid %d sent descriptors that no record names; cutting it off",
                            int(mPeerPid));
        return false;
    }
    return true;
}

Connection::Pull Connection::pullGreeting(FrameHeader* h) {
    while (mReadEnd < sizeof(*h)) {
        ssize_t n = ::recv(mFd, mReadBuffer + mReadEnd, sizeof(*h) - mReadEnd, MSG_DONTWAIT);
        if (n == 0) return Pull::kEnded;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Pull::kWait : Pull::kEnded;
        }
        mReadEnd += size_t(n);
    }
    std::memcpy(h, mReadBuffer, sizeof(*h));
    mReadBegin = mReadEnd = 0;
    return validateHeader(*h) == OK && h->frameType() == FrameType::kHello ? Pull::kFrame
                                                                                : Pull::kEnded;
}

bool Connection::stalled(std::chrono::steady_clock::time_point now) const {
    const int64_t since = mFrameSince.load(std::memory_order_relaxed);
    return since != 0 && now.time_since_epoch() - std::chrono::nanoseconds(since) >
                                 std::chrono::milliseconds(kFrameDeadlineMs);
}

Connection::Pull Connection::pullFrame(FrameHeader* h, std::vector<uint8_t>* payload,
                                       InFlight* budget, InFlight::Hold* hold, bool* refused,
                                       std::vector<int>* fds, int lingerUntil) {
    return decodeFrame(h, payload, budget, hold, refused, fds, lingerUntil, false);
}

Connection::Pull Connection::decodeFrame(FrameHeader* h, std::vector<uint8_t>* payload,
                                         InFlight* budget, InFlight::Hold* hold, bool* refused,
                                         std::vector<int>* fds, int lingerUntil,
                                         bool awaiting) {
    Partial& f = mPartial;
    for (;;) {
        const size_t buffered = mReadEnd - mReadBegin;
        if (!f.haveHeader && buffered >= sizeof(FrameHeader)) {
            std::memcpy(&f.header, mReadBuffer + mReadBegin, sizeof(FrameHeader));
            mReadBegin += sizeof(FrameHeader);
            if (validateHeader(f.header) != OK) {
                __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                                    "peer pid %d sent a malformed frame header; cutting it off",
                                    int(mPeerPid));
                return Pull::kEnded;
            }
            const FrameType type = f.header.frameType();
            if (type != FrameType::kTransaction && type != FrameType::kGoodbye &&
                !(awaiting && type == FrameType::kReply)) {
                // Its payload would be taken before the frame could be refused, and counted in
                // no budget: it is refused at its header.
                __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                                    "peer pid %d sent a frame of type %u where no call of ours "
                                    "waits; cutting it off",
                                    int(mPeerPid), unsigned(f.header.type));
                return Pull::kEnded;
            }
            f.haveHeader = true;
            f.skipping = false;
            f.have = 0;
            const size_t size = payloadSize(f.header);
            // Only a spare buffer that is there already: nothing is allocated on the header's
            // word. The frames in progress hold a few at most, so that frames that stop half
            // way cannot take every thread's spare, one after the other.
            dropPartialPayload();
            if (size >= kMinSpareCapacity &&
                sLentSpares.fetch_add(1, std::memory_order_relaxed) < kMaxLentSpares) {
                f.payload = takeSpareBuffer(size);
                f.lentSpare = f.payload.capacity() > 0;
            }
            if (size >= kMinSpareCapacity && !f.lentSpare) {
                sLentSpares.fetch_sub(1, std::memory_order_relaxed);
            }
            f.payload.clear();
            continue;
        }
        const size_t size = f.haveHeader ? payloadSize(f.header) : 0;
        if (f.haveHeader && f.have == size) {
            mFrameSince.store(0, std::memory_order_relaxed);
            f.haveHeader = false;
            *h = f.header;
            *refused = f.skipping;
            *hold = std::move(f.hold);
            if (f.skipping) {
                // A peer has one frame in flight on a connection: what came along was this one's.
                dropReceivedFds();
                payload->clear();
                return Pull::kFrame;
            }
            *payload = std::move(f.payload);
            payloadTaken();
            return finishFrame(h, payload, fds) ? Pull::kFrame : Pull::kEnded;
        }
        if (f.haveHeader && buffered > 0) {
            // Bytes of the payload that came with the header.
            const size_t n = std::min(size - f.have, buffered);
            if (!acceptPayload(mReadBuffer + mReadBegin, n, budget)) return Pull::kEnded;
            mReadBegin += n;
            continue;
        }
        if (mReadBegin == mReadEnd) mReadBegin = mReadEnd = 0;
        if (mReadBegin > 0) {
            std::memmove(mReadBuffer, mReadBuffer + mReadBegin, mReadEnd - mReadBegin);
            mReadEnd -= mReadBegin;
            mReadBegin = 0;
        }
        // A large rest goes straight into the payload; anything else through the buffer, which
        // may then hold the start of the next frame.
        const size_t left = f.haveHeader ? size - f.have : 0;
        // Only a wait for a next frame of which nothing has come lingers, and only once: a
        // frame under way never holds the thread.
        if (lingerUntil >= 0 && !f.haveHeader && mReadEnd == 0) {
            // poll, not a blocking read: a thread asleep in a read of a Unix stream socket is
            // also woken whenever the peer takes bytes of ours (their room frees up), here
            // once per call as the caller reads our reply, which costs a wake-up of this
            // thread's CPU on the caller's way. No time-out either: a timer armed and
            // cancelled per call costs as much again.
            pollfd p[2] = {{mFd, POLLIN, 0}, {lingerUntil, POLLIN, 0}};
            while (::poll(p, 2, -1) < 0 && errno == EINTR) {
            }
        }
        lingerUntil = -1;
        ssize_t n;
        if (left >= sizeof(mReadBuffer) && !f.skipping) {
            // The payload grows by what the socket holds, never past it: memory follows the
            // bytes that came, not the header's word.
            int queued = 0;
            if (::ioctl(mFd, FIONREAD, &queued) != 0) queued = int(sizeof(mReadBuffer));
            if (queued > 0) {
                const size_t room = growPayload(std::min(left, size_t(queued)));
                n = receive(f.payload.data() + f.have, room, MSG_DONTWAIT);
                if (n > 0) {
                    if (!acceptPayload(nullptr, size_t(n), budget)) return Pull::kEnded;
                    if (!fdsPlausible()) return Pull::kEnded;
                    continue;
                }
            } else {
                // Nothing queued: either no more came yet, or the stream ended, which FIONREAD
                // does not tell apart and only a read shows.
                uint8_t next;
                n = ::recv(mFd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0) continue;
            }
        } else {
            // Only a reader that waits, and only for a next frame of which nothing has come,
            // blocks in the receive: one system call when the frame comes.
            const bool block = awaiting && !f.haveHeader && mReadEnd == 0;
            n = receive(mReadBuffer + mReadEnd, sizeof(mReadBuffer) - mReadEnd,
                        block ? 0 : MSG_DONTWAIT);
            if (n > 0) {
                mReadEnd += size_t(n);
                if (!fdsPlausible()) return Pull::kEnded;
                continue;
            }
        }
        if (n == 0) return Pull::kEnded;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Pull::kEnded;
        if ((f.haveHeader || mReadEnd > 0) && mFrameSince.load(std::memory_order_relaxed) == 0) {
            mFrameSince.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                              std::memory_order_relaxed);
        }
        return Pull::kWait;
    }
}

bool Connection::fdsPlausible() {
    // A sender's descriptors ride with the first bytes of the frame whose records name them,
    // and one read takes those of one frame at most: more than one frame may carry, waiting
    // at once, were sent for no record.
    if (mReceivedFds.size() <= kMaxFdsPerFrame) return true;
    __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                        "peer pid %d sent descriptors that no record names; cutting it off",
                        int(mPeerPid));
    return false;
}

void Connection::dropPartialPayload() {
    Partial& f = mPartial;
    std::vector<uint8_t>().swap(f.payload);
    payloadTaken();
}

void Connection::payloadTaken() {
    Partial& f = mPartial;
    if (f.lentSpare) sLentSpares.fetch_sub(1, std::memory_order_relaxed);
    f.lentSpare = false;
}

size_t Connection::growPayload(size_t left) {
    // The buffer grows with what has come, never to the header's size at once.
    Partial& f = mPartial;
    const size_t target = f.have + left;
    if (f.payload.size() < target) f.payload.resize(target);
    return target - f.have;
}

bool Connection::acceptPayload(const uint8_t* bytes, size_t n, InFlight* budget) {
    // `bytes` null: they were received into the payload at its end already.
    Partial& f = mPartial;
    const bool counted = budget != nullptr && f.header.frameType() == FrameType::kTransaction;
    if (!f.skipping && counted && !budget->extend(n, &f.hold)) {
        // Does not fit beside the transactions in flight: the rest is read past, and the
        // sender is told. What came of it is let go of now.
        f.skipping = true;
        f.hold = InFlight::Hold();
        dropPartialPayload();
    }
    if (!f.skipping && bytes != nullptr) {
        if (f.payload.size() < f.have + n) f.payload.resize(f.have + n);
        std::memcpy(f.payload.data() + f.have, bytes, n);
    }
    f.have += n;
    return true;
}

Connection::Pull Connection::pullControlFrame(FrameHeader* h) {
    for (;;) {
        if (mReadEnd - mReadBegin >= sizeof(*h)) {
            std::memcpy(h, mReadBuffer + mReadBegin, sizeof(*h));
            mReadBegin += sizeof(*h);
            if (mReadBegin == mReadEnd) mReadBegin = mReadEnd = 0;
            mFrameSince.store(0, std::memory_order_relaxed);
            // Control frames carry no parcel; anything else does not belong here.
            if (validateHeader(*h) != OK || payloadSize(*h) != 0) return Pull::kEnded;
            heardFrom();
            return Pull::kFrame;
        }
        if (mReadBegin > 0) {
            std::memmove(mReadBuffer, mReadBuffer + mReadBegin, mReadEnd - mReadBegin);
            mReadEnd -= mReadBegin;
            mReadBegin = 0;
        }
        ssize_t n = ::recv(mFd, mReadBuffer + mReadEnd, sizeof(mReadBuffer) - mReadEnd,
                           MSG_DONTWAIT);
        if (n == 0) return Pull::kEnded;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Pull::kEnded;
            // Part of a header: the rest must come within the frame deadline, as on any
            // connection (the control loop's sweep cuts it off).
            if (mReadEnd > mReadBegin && mFrameSince.load(std::memory_order_relaxed) == 0) {
                mFrameSince.store(steadyNow(), std::memory_order_relaxed);
            }
            return Pull::kWait;
        }
        mReadEnd += size_t(n);
    }
}

}  // namespace android::hostbinder
