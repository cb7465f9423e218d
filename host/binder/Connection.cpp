// Host binder: framing on one connection, its reader thread and its waiting callers.

#include "Connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>

#include <android/log.h>

#include "BufferCache.h"
#include "Transport.h"

namespace android::hostbinder {

Connection::Connection(Transport& transport, int fd, Kind kind, uint64_t peer, pid_t peerPid,
                       uid_t peerUid)
    : mTransport(transport), mFd(fd), mKind(kind), mPeerPid(peerPid), mPeerUid(peerUid),
      mPeer(peer) {}

Connection::~Connection() { ::close(mFd); }

uint64_t Connection::peer() const {
    Mutex::Autolock l(mStateLock);
    return mPeer;
}

bool Connection::peerAlwaysReads() const {
    if (mKind == Kind::kControl) return true;
    if (mKind == Kind::kCall) return false;
    Mutex::Autolock l(mStateLock);
    return mAcceptedRole == ConnectionRole::kControl;
}

bool Connection::closed() const {
    Mutex::Autolock l(mStateLock);
    return mClosed;
}

void Connection::startReader() {
    sp<Connection> self(this);
    std::thread([self] { self->readLoop(); }).detach();
}

status_t Connection::send(const FrameHeader& h, const uint8_t* payload, size_t len) {
    const iovec piece = {const_cast<uint8_t*>(payload), len};
    return sendv(h, &piece, len > 0 ? 1 : 0);
}

status_t Connection::sendv(const FrameHeader& h, const iovec* pieces, size_t count) {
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
    Mutex::Autolock l(mWriteLock);
    iovec* cur = iov;
    while (left > 0) {
        msghdr msg{};
        msg.msg_iov = cur;
        msg.msg_iovlen = std::min<size_t>(left, IOV_MAX);
        ssize_t n = ::sendmsg(mFd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return DEAD_OBJECT;
        }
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

status_t Connection::call(const FrameHeader& h, const uint8_t* payload, size_t len,
                          PendingReply* answer) {
    {
        Mutex::Autolock l(mStateLock);
        if (mClosed) return DEAD_OBJECT;
        mPending[h.txnId] = answer;
    }
    status_t err = send(h, payload, len);
    Mutex::Autolock l(mStateLock);
    if (err != OK) {
        mPending.erase(h.txnId);
        return err;
    }
    while (!answer->done && !mClosed) answer->cond.wait(mStateLock);
    mPending.erase(h.txnId);
    return answer->done ? OK : DEAD_OBJECT;
}

bool Connection::deliver(const FrameHeader& h, std::vector<uint8_t>&& payload) {
    Mutex::Autolock l(mStateLock);
    auto it = mPending.find(h.txnId);
    if (it == mPending.end() || it->second->done) return false;
    PendingReply* answer = it->second;
    answer->header = h;
    answer->payload = std::move(payload);
    answer->done = true;
    answer->cond.signal();
    return true;
}

status_t Connection::roundTrip(const FrameHeader& h, const iovec* pieces, size_t count,
                               FrameHeader* replyHeader, std::vector<uint8_t>* reply) {
    if (sendv(h, pieces, count) != OK) return DEAD_OBJECT;
    if (!readFrame(replyHeader, reply) || FrameType(replyHeader->type) != FrameType::kReply ||
        replyHeader->txnId != h.txnId) {
        shutdown();
        return DEAD_OBJECT;
    }
    return OK;
}

void Connection::sayGoodbye() {
    FrameHeader h{};
    h.type = uint32_t(FrameType::kGoodbye);
    (void)send(h, nullptr, 0);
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

bool Connection::readFully(void* buf, size_t len) {
    // Whatever the socket has is taken in one recv, so that a small frame (header and payload)
    // costs one system call; only one thread ever reads a connection.
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        if (mReadBegin == mReadEnd) {
            if (len >= sizeof(mReadBuffer)) {
                // A large payload goes straight to its destination.
                ssize_t n = ::recv(mFd, p, len, 0);
                if (n == 0) return false;
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                p += n;
                len -= size_t(n);
                continue;
            }
            ssize_t n = ::recv(mFd, mReadBuffer, sizeof(mReadBuffer), 0);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            mReadBegin = 0;
            mReadEnd = size_t(n);
        }
        const size_t take = std::min(len, mReadEnd - mReadBegin);
        std::memcpy(p, mReadBuffer + mReadBegin, take);
        mReadBegin += take;
        p += take;
        len -= take;
    }
    return true;
}

bool Connection::readFrame(FrameHeader* h, std::vector<uint8_t>* payload) {
    if (!readFully(h, sizeof(*h))) return false;
    if (validateHeader(*h) != OK) {
        __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                            "peer pid %d sent a malformed frame header; cutting it off",
                            int(mPeerPid));
        return false;
    }
    const size_t size = payloadSize(*h);
    // A large payload goes into the thread's spare buffer when it has room; the parcel that
    // the payload becomes gives it back when it goes away.
    if (size > payload->capacity()) *payload = takeSpareBuffer(size);
    payload->resize(size);
    if (!payload->empty() && !readFully(payload->data(), payload->size())) return false;
    if (validatePayload(*h, payload->data(), payload->size()) != OK) {
        __android_log_print(ANDROID_LOG_WARN, "hostbinder",
                            "peer pid %d sent a malformed parcel; cutting it off", int(mPeerPid));
        return false;
    }
    return true;
}

void Connection::readLoop() {
    sp<Connection> self(this);
    bool greeted = mKind != Kind::kAccepted;  // an accepted connection must open with HELLO
    bool goodbye = false;
    for (;;) {
        FrameHeader h;
        std::vector<uint8_t> payload;
        if (!readFrame(&h, &payload)) break;
        if (!greeted) {
            if (FrameType(h.type) != FrameType::kHello || h.code != kProtocolVersion ||
                !mTransport.acceptHello(self, h.target, ConnectionRole(h.status))) {
                break;
            }
            {
                Mutex::Autolock l(mStateLock);
                mPeer = h.target;
                mAcceptedRole = ConnectionRole(h.status);
            }
            greeted = true;
            continue;
        }
        if (FrameType(h.type) == FrameType::kHello) break;  // only once
        if (FrameType(h.type) == FrameType::kGoodbye) {
            goodbye = true;
            break;
        }
        mTransport.onFrame(self, h, std::move(payload));
        if (closed()) break;
    }
    {
        Mutex::Autolock l(mStateLock);
        mClosed = true;
        for (auto& [txn, answer] : mPending) answer->cond.signal();
    }
    ::shutdown(mFd, SHUT_RDWR);
    if (greeted) mTransport.onConnectionEnded(self, goodbye);
}

}  // namespace android::hostbinder
