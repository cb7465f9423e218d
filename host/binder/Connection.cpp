// Host binder: framing on one connection, and the threads waiting for answers on it.

#include "Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <android/log.h>

#include "Flusher.h"

namespace android::hostbinder {

Connection::Connection(int fd, Role role, uint64_t peer, pid_t peerPid, uid_t peerUid)
    : mFd(fd), mPeerPid(peerPid), mPeerUid(peerUid), mRole(role), mPeer(peer),
      mReader(fd, peerPid) {}

Connection::~Connection() {
    {
        Mutex::Autolock l(mWriteLock);
        dropOutboxLocked();
    }
    ::close(mFd);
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

namespace {

// Whether a process is stopped (SIGSTOP, a debugger), from /proc/PID/stat; false when it runs,
// or is gone.
bool processStopped(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[512];
    const ssize_t n = ::read(fd, line, sizeof(line) - 1);
    ::close(fd);
    if (n <= 0) return false;
    line[n] = '\0';
    // "pid (comm) state ...": comm may hold anything, so the state follows its last ')'.
    const char* rest = std::strrchr(line, ')');
    return rest != nullptr && rest[1] == ' ' && (rest[2] == 'T' || rest[2] == 't');
}

}  // namespace

bool Connection::writeStalled(std::chrono::steady_clock::time_point now) const {
    const int64_t since = mOutboxSince.load(std::memory_order_relaxed);
    return since != 0 &&
           now.time_since_epoch() - std::chrono::nanoseconds(since) >
                   std::chrono::milliseconds(kWriteDeadlineMs) &&
           !processStopped(mPeerPid);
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

bool Connection::readFrame(FrameHeader* h, Incoming* in, bool* refused, InFlight* budget) {
    for (;;) {
        switch (mReader.pull(FrameReader::Accept::kCallsAndReply, h, in, refused, budget, true)) {
            case Pull::kFrame:
                return true;
            case Pull::kEnded:
                return false;
            case Pull::kWait:
                break;
        }
        // Inside a frame: its rest has until the frame's deadline.
        const auto deadline = mReader.frameStart() + std::chrono::milliseconds(kFrameDeadlineMs);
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

bool Connection::stalled(std::chrono::steady_clock::time_point now) const {
    const auto start = mReader.frameStart();
    return start.time_since_epoch().count() != 0 &&
           now - start > std::chrono::milliseconds(kFrameDeadlineMs);
}

Connection::Pull Connection::pullGreeting(FrameHeader* h) {
    Incoming none;
    bool refused = false;
    return mReader.pull(FrameReader::Accept::kGreeting, h, &none, &refused, nullptr, false);
}

Connection::Pull Connection::pullControlFrame(FrameHeader* h, Incoming* in) {
    bool refused = false;
    const Pull pull = mReader.pull(FrameReader::Accept::kControl, h, in, &refused, nullptr, false);
    if (pull == Pull::kFrame) heardFrom();
    return pull;
}

bool Connection::reserveOneway(size_t cost) {
    size_t used = mOnewayOut.load(std::memory_order_relaxed);
    do {
        if (cost > kMaxOnewayBytes - used) return false;
    } while (!mOnewayOut.compare_exchange_weak(used, used + cost, std::memory_order_relaxed));
    return true;
}

bool Connection::onewayFinished(size_t cost) {
    size_t used = mOnewayOut.load(std::memory_order_relaxed);
    do {
        if (cost > used) return false;
    } while (!mOnewayOut.compare_exchange_weak(used, used - cost, std::memory_order_relaxed));
    return true;
}

bool Connection::takeOnewayIn(size_t cost) {
    size_t used = mOnewayIn.load(std::memory_order_relaxed);
    do {
        if (cost > kMaxOnewayBytes - used) return false;
    } while (!mOnewayIn.compare_exchange_weak(used, used + cost, std::memory_order_relaxed));
    return true;
}

void Connection::onewayInDone(size_t cost) { mOnewayIn.fetch_sub(cost, std::memory_order_relaxed); }

Connection::Pull Connection::pullFrame(FrameHeader* h, Incoming* in, bool* refused,
                                       InFlight* budget, int lingerUntil) {
    if (lingerUntil >= 0 && !mReader.midFrame()) {
        // poll, not a blocking read: a thread asleep in a read of a Unix stream socket is
        // also woken whenever the peer takes bytes of ours (their room frees up), here once
        // per call as the caller reads our reply, which costs a wake-up of this thread's CPU
        // on the caller's way. No time-out either: a timer armed and cancelled per call costs
        // as much again.
        pollfd p[2] = {{mFd, POLLIN, 0}, {lingerUntil, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {
        }
    }
    return mReader.pull(FrameReader::Accept::kCalls, h, in, refused, budget, false);
}

}  // namespace android::hostbinder
