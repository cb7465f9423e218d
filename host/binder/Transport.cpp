// Host binder: endpoints, connections, object tables and reference counting.

#include "Transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include <android/log.h>
#include <log/log.h>

#include "BinderDir.h"
#include "Connection.h"

namespace android::hostbinder {

namespace {

constexpr const char* kTag = "hostbinder";
// How long an acquisition waits for the owner's looper, which answers at once unless the
// owner is stopped or gone.
constexpr int kAcquireTimeoutMs = 10000;

std::mutex gInitMutex;  // serialises making the transport
// Made once, lives as long as the process; published once it listens, so that a call finds it
// without a lock.
std::atomic<Transport*> gTransport{nullptr};

// The calling thread's call connections, by peer endpoint. Said goodbye to when it ends.
struct ThreadCalls {
    std::map<uint64_t, sp<Connection>> conns;
    ~ThreadCalls() {
        for (auto& [endpoint, conn] : conns) conn->sayGoodbye();
    }
};
thread_local ThreadCalls tCalls;

// The connections whose calls this thread is serving, innermost last.
thread_local std::vector<Connection*> tServing;

std::string binderDir() { return usableBinderDir(); }

// Caps on the connections a peer process (by its SO_PEERCRED pid) and all peers together may
// hold on this process. Far above honest use (a thread of a peer holds one), well below the
// descriptors a process has.
constexpr size_t kMaxConnectionsPerPeer = 1024;
constexpr size_t kMaxConnections = 4096;
// Processes that we were told got one of our objects and that have not reached us yet: each
// costs a peer entry (and for a strong reference, the object's life) on a holder's word, so a
// holder that names more is cut off.
constexpr size_t kMaxUnreachedGrantees = 256;

uint64_t newEndpointId() {
    std::random_device rd;
    uint32_t r = 0;
    while (r == 0) r = rd();
    return (uint64_t(uint32_t(getpid())) << 32) | r;
}

bool peerCredentials(int fd, ucred* cred) {
    socklen_t len = sizeof(*cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == sizeof(*cred);
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

}  // namespace

CallingIdentity& callingIdentity() {
    thread_local CallingIdentity id{getpid(), geteuid()};
    return id;
}

// --- set-up -----------------------------------------------------------------------------

Transport::Transport(uint64_t self, std::string dir, sp<BBinder> context)
    : mSelf(self),
      mDir(std::move(dir)),
      mContext(std::move(context)),
      mPool([this](const sp<Connection>& c) { return serveCallConnection(c); }),
      mLoop({[this](int fd) { onAccepted(fd); },
             [this](const sp<Connection>& c) { return onReadable(c); },
             [this] { onTick(); }}) {}

Transport& Transport::get() {
    if (Transport* made = gTransport.load(std::memory_order_acquire)) return *made;
    std::lock_guard<std::mutex> l(gInitMutex);
    Transport* t = gTransport.load(std::memory_order_relaxed);
    if (t == nullptr) {
        t = new Transport(newEndpointId(), binderDir(), nullptr);
        if (t->startListening() != OK) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "cannot listen in %s: this process's objects are unreachable",
                                t->mDir.c_str());
        }
        gTransport.store(t, std::memory_order_release);
    }
    return *t;
}

Transport* Transport::existing() {
    return gTransport.load(std::memory_order_acquire);
}

status_t Transport::startAsServiceManager(const sp<BBinder>& context) {
    std::lock_guard<std::mutex> l(gInitMutex);
    if (gTransport.load(std::memory_order_relaxed) != nullptr) return INVALID_OPERATION;
    auto* t = new Transport(kServiceManagerEndpoint, binderDir(), context);
    const status_t status = t->startListening();
    gTransport.store(t, std::memory_order_release);
    return status;
}

std::string Transport::socketPath(uint64_t endpoint) const {
    if (endpoint == kServiceManagerEndpoint) return mDir + "/servicemanager";
    char name[32];
    std::snprintf(name, sizeof(name), "/ep-%016" PRIx64, endpoint);
    return mDir + name;
}

status_t Transport::startListening() {
    status_t err = mPool.init();
    if (err != OK) return err;
    ::mkdir(mDir.c_str(), 0700);
    int fd = -1;
    err = bindListener(mSelf, &fd);
    if (err != OK) return err;
    return mLoop.start(fd);
}

status_t Transport::bindListener(uint64_t endpoint, int* out) {
    const std::string path = socketPath(endpoint);
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return BAD_VALUE;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    ::unlink(path.c_str());
    struct stat st;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
        const status_t err = -errno;
        ::close(fd);
        return err;
    }
    mSocketDev = st.st_dev;
    mSocketIno = st.st_ino;
    *out = fd;
    return OK;
}

void Transport::onTick() {
    checkOwnSocket();
    // A peer whose frame stops half way is cut off; it held no thread meanwhile.
    const auto now = std::chrono::steady_clock::now();
    for (const sp<Connection>& conn : mPool.watched()) {
        if (!conn->stalled(now)) continue;
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "peer pid %d stalled inside a frame for %d ms; cutting it off",
                            conn->peerPid(), kFrameDeadlineMs);
        conn->shutdown();
    }
}

void Transport::checkOwnSocket() {
    struct stat st;
    const uint64_t old = mSelf;
    const std::string path = socketPath(old);
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == mSocketDev && st.st_ino == mSocketIno) {
        return;
    }
    if (::access(mDir.c_str(), W_OK) != 0) return;  // the folder itself went: nothing to do
    const uint64_t next = old == kServiceManagerEndpoint ? old : newEndpointId();
    int fd = -1;
    if (bindListener(next, &fd) != OK) return;  // tried again on the next tick
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "this process's socket %s was deleted or replaced; listening again%s",
                        path.c_str(), next == old ? "" : " as a new endpoint");
    mSelf = next;
    mLoop.replaceListener(fd);
    if (next == old) return;
    // No one who dials us reaches the old endpoint any more: it ends for everyone at once.
    // Our peers count nothing for it now, so every proxy we hold is dead, and a later one of
    // the same object starts afresh.
    std::vector<std::shared_ptr<Peer>> peers;
    std::vector<sp<BBinder>> dropped;
    std::vector<sp<BpBinder>> proxies;
    {
        SharedMutex::Autolock l(mLock);
        for (auto& [endpoint, peer] : mPeers) {
            dropRefsLocked(*peer, &dropped);
            peers.push_back(peer);
        }
        mPeers.clear();
        mDeadPeers.clear();
        for (auto& [key, entry] : mProxies) {
            if (sp<BpBinder> proxy = reviveLocked(entry)) proxies.push_back(std::move(proxy));
        }
        mProxies.clear();
    }
    for (const auto& peer : peers) shutdownAll(*peer);
    for (sp<BpBinder>& proxy : proxies) {
        if (proxy->ownerEndpoint() == kServiceManagerEndpoint) {
            mPool.post([proxy] { proxy->contextDied(); });
        } else if (proxy->markDead()) {
            deliverObituary(proxy.get());
        }
    }
}

// --- connections ------------------------------------------------------------------------

void Transport::onAccepted(int fd) {
    ucred cred;
    if (!peerCredentials(fd, &cred) || cred.uid != geteuid()) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "refused a peer of another user");
        ::close(fd);
        return;
    }
    adopt(fd, cred.pid, cred.uid);
}

void Transport::adopt(int fd, pid_t pid, uid_t uid) {
    mLoop.watchGreeting(new Connection(fd, Connection::Role::kGreeting, 0, pid, uid));
}

bool Transport::acceptHello(const sp<Connection>& conn, const FrameHeader& hello) {
    const uint64_t endpoint = hello.target;
    const auto role = ConnectionRole(hello.status);
    if (hello.code != kProtocolVersion) return false;
    // The service manager never dials, and a peer's endpoint names its own pid.
    if (endpoint == kServiceManagerEndpoint || endpoint == mSelf) return false;
    if (pid_t(endpointPid(endpoint)) != conn->peerPid()) return false;
    if (role != ConnectionRole::kControl && role != ConnectionRole::kCall) return false;
    SharedMutex::Autolock l(mLock);
    if (mDeadPeers.count(endpoint) != 0) return false;
    size_t ofPid = 0, all = 0;
    for (const auto& [id, p] : mPeers) {
        all += p->accepted.size();
        if (endpointPid(id) == endpointPid(endpoint)) ofPid += p->accepted.size();
    }
    if (ofPid >= kMaxConnectionsPerPeer || all >= kMaxConnections) {
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "peer pid %d would hold more than %zu connections (%zu of all "
                            "peers); refusing its new one",
                            conn->peerPid(),
                            ofPid >= kMaxConnectionsPerPeer ? kMaxConnectionsPerPeer
                                                             : kMaxConnections,
                            all);
        return false;
    }
    auto& peer = mPeers[endpoint];
    if (!peer) peer = std::make_shared<Peer>();
    conn->greeted(endpoint, role == ConnectionRole::kControl ? Connection::Role::kControlIn
                                                             : Connection::Role::kCallIn);
    peer->accepted.push_back(conn);
    return true;
}

sp<Connection> Transport::controlLocked(const Peer& peer) {
    if (peer.control != nullptr && !peer.control->closed()) return peer.control;
    for (const sp<Connection>& c : peer.accepted) {
        if (c->role() == Connection::Role::kControlIn && !c->closed()) return c;
    }
    return nullptr;
}

sp<Connection> Transport::controlTo(uint64_t endpoint) {
    std::shared_ptr<Peer> peer;
    {
        SharedMutex::Autolock l(mLock);
        if (mDeadPeers.count(endpoint) != 0) return nullptr;
        auto& slot = mPeers[endpoint];
        if (!slot) slot = std::make_shared<Peer>();
        if (sp<Connection> c = controlLocked(*slot)) return c;
        peer = slot;
    }
    // The service manager is only ever dialed.
    if (mSelf == kServiceManagerEndpoint) return nullptr;
    Mutex::Autolock dialing(peer->dialLock);
    {
        SharedMutex::Autolock l(mLock);
        if (mDeadPeers.count(endpoint) != 0) return nullptr;
        if (sp<Connection> c = controlLocked(*peer)) return c;
    }
    bool unreachable = false;
    sp<Connection> conn = dial(endpoint, ConnectionRole::kControl, &unreachable);
    if (conn == nullptr) {
        // A process whose socket is gone is dead. The service manager may simply not be up
        // yet, so it is never given up on.
        if (unreachable && endpoint != kServiceManagerEndpoint) peerDied(endpoint);
        return nullptr;
    }
    {
        SharedMutex::Autolock l(mLock);
        auto it = mPeers.find(endpoint);
        if (mDeadPeers.count(endpoint) != 0 || it == mPeers.end() || it->second != peer) {
            conn->shutdown();
            return nullptr;
        }
        peer->control = conn;
    }
    mLoop.watch(conn);
    return conn;
}

sp<Connection> Transport::dial(uint64_t endpoint, ConnectionRole role, bool* unreachable) {
    sockaddr_un addr;
    const std::string path = socketPath(endpoint);
    if (!fillAddress(path, &addr)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        *unreachable = errno == ENOENT || errno == ECONNREFUSED;
        ::close(fd);
        return nullptr;
    }
    ucred cred;
    // Only a process of our own user, whose endpoint names its pid, is talked to.
    if (!peerCredentials(fd, &cred) || cred.uid != geteuid() ||
        (endpoint != kServiceManagerEndpoint && pid_t(endpointPid(endpoint)) != cred.pid)) {
        // Another process listens under the peer's name: the peer is out of reach for good.
        *unreachable = endpoint != kServiceManagerEndpoint;
        ::close(fd);
        return nullptr;
    }
    const auto kind = role == ConnectionRole::kCall ? Connection::Role::kCallOut
                                                    : Connection::Role::kControlOut;
    sp<Connection> conn = new Connection(fd, kind, endpoint, cred.pid, cred.uid);
    FrameHeader hello = frameHeader(FrameType::kHello, 0, mSelf, kProtocolVersion, int32_t(role));
    if (conn->send(hello) != OK) return nullptr;
    return conn;
}

sp<Connection> Transport::callConnectionTo(uint64_t endpoint) {
    auto it = tCalls.conns.find(endpoint);
    if (it != tCalls.conns.end() && !it->second->closed()) return it->second;
    // Connections to peers that have gone are let go here, so that their sockets close.
    for (auto c = tCalls.conns.begin(); c != tCalls.conns.end();) {
        c = c->second->closed() ? tCalls.conns.erase(c) : std::next(c);
    }
    // The control connection comes first: it is what watches the peer's life.
    if (controlTo(endpoint) == nullptr) return nullptr;
    bool unreachable = false;
    sp<Connection> conn = dial(endpoint, ConnectionRole::kCall, &unreachable);
    if (conn == nullptr) {
        // Its socket deleted or taken by another: the peer is dead to us, as to anyone who
        // dials it.
        if (unreachable) peerDied(endpoint);
        return nullptr;
    }
    {
        SharedMutex::Autolock l(mLock);
        auto peer = mPeers.find(endpoint);
        if (peer == mPeers.end() || mDeadPeers.count(endpoint) != 0) {
            conn->shutdown();
            return nullptr;
        }
        auto& calls = peer->second->calls;
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const sp<Connection>& c) { return c->closed(); }),
                    calls.end());
        calls.push_back(conn);
    }
    tCalls.conns[endpoint] = conn;
    return conn;
}

sp<IBinder> Transport::contextObject() {
    if (mContext != nullptr) return mContext;
    return proxyFor(kServiceManagerEndpoint, kContextObject, 0);
}

void Transport::connectionEnded(const sp<Connection>& conn, bool goodbye) {
    conn->shutdown();
    if (conn->role() == Connection::Role::kGreeting) return;
    if (!goodbye) {
        peerDied(conn->peer(), conn.get());
        return;
    }
    sp<Connection> gone = conn;  // the last reference may go after the lock
    SharedMutex::Autolock l(mLock);
    auto it = mPeers.find(conn->peer());
    if (it == mPeers.end()) return;
    auto& accepted = it->second->accepted;
    accepted.erase(std::remove(accepted.begin(), accepted.end(), conn), accepted.end());
}

// --- the control loop -------------------------------------------------------------------

bool Transport::onReadable(const sp<Connection>& conn) {
    FrameHeader h;
    if (conn->role() == Connection::Role::kGreeting) {
        switch (conn->pullGreeting(&h)) {
            case Connection::Pull::kWait:
                return true;
            case Connection::Pull::kEnded:
                conn->shutdown();
                return false;
            case Connection::Pull::kMore:
                break;
        }
        if (!acceptHello(conn, h)) {
            conn->shutdown();
            return false;
        }
        if (conn->role() == Connection::Role::kControlIn) return true;
        // A call connection is read by the pool from now on.
        mPool.watch(conn);
        return false;
    }
    for (;;) {
        switch (conn->pullControlFrame(&h)) {
            case Connection::Pull::kWait:
                return true;
            case Connection::Pull::kEnded:
                connectionEnded(conn, false);
                return false;
            case Connection::Pull::kMore:
                break;
        }
        if (FrameType(h.type) == FrameType::kGoodbye) {
            connectionEnded(conn, true);
            return false;
        }
        if (!onControlFrame(conn, h)) {
            connectionEnded(conn, false);
            return false;
        }
    }
}

bool Transport::onControlFrame(const sp<Connection>& conn, const FrameHeader& h) {
    switch (FrameType(h.type)) {
        case FrameType::kAcquireReply:
            // An answer nobody asked for: the peer is not to be trusted.
            return conn->deliver(h);
        case FrameType::kAcquire: {
            sp<BBinder> held;  // dropped after the lock
            status_t status = DEAD_OBJECT;
            bool handed = true;
            {
                SharedMutex::Autolock l(mLock);
                auto peer = mPeers.find(conn->peer());
                auto local = mLocals.find(h.target);
                handed = peer != mPeers.end() && holdsLocked(*peer->second, h.target);
                if (!handed) {
                    // Refused, not cut off: a peer handed a forged record by a third
                    // process asks in good faith.
                    status = PERMISSION_DENIED;
                } else if (auto lent = peer->second->inFlight.find(h.target);
                           lent != peer->second->inFlight.end()) {
                    // Held for it since a third process passed it on: now its own.
                    if (--lent->second == 0) peer->second->inFlight.erase(lent);
                    ++peer->second->refs[h.target];
                    status = OK;
                } else if (local != mLocals.end()) {
                    held = local->second.weak.promote();
                    if (held != nullptr) {
                        holdLocked(h.target, held, &peer->second->refs);
                        status = OK;
                    }
                }
            }
            if (!handed) {
                __android_log_print(ANDROID_LOG_WARN, kTag,
                                    "peer pid %d asked for an object it was never handed; "
                                    "refused",
                                    conn->peerPid());
            }
            (void)conn->send(frameHeader(FrameType::kAcquireReply, h.txnId, h.target, 0, status));
            return true;
        }
        case FrameType::kGrant:
        case FrameType::kGrantStrong: {
            const uint64_t grantee = granteeOf(h);
            const bool strong = FrameType(h.type) == FrameType::kGrantStrong;
            status_t status = OK;
            sp<BBinder> held;  // dropped after the lock
            {
                SharedMutex::Autolock l(mLock);
                auto peer = mPeers.find(conn->peer());
                auto local = mLocals.find(h.target);
                if (peer == mPeers.end() || !holdsLocked(*peer->second, h.target)) {
                    status = PERMISSION_DENIED;
                } else if (mDeadPeers.count(grantee) != 0 || grantee == mSelf) {
                    status = DEAD_OBJECT;
                } else if (strong && (local == mLocals.end() ||
                                      (held = local->second.weak.promote()) == nullptr)) {
                    status = DEAD_OBJECT;
                } else if (mPeers.count(grantee) == 0 &&
                           unreachedLocked() >= kMaxUnreachedGrantees) {
                    status = NO_MEMORY;
                } else {
                    auto& to = mPeers[grantee];
                    if (!to) to = std::make_shared<Peer>();
                    to->granted.insert(h.target);
                    if (strong) {
                        // The sender may let go as soon as its parcel is out: the object
                        // lives on for the grantee meanwhile.
                        holdLocked(h.target, held, &to->inFlight);
                    }
                }
            }
            if (status == PERMISSION_DENIED) {
                forged(conn, "passed on", h.target);
                return false;
            }
            if (status == NO_MEMORY) {
                __android_log_print(ANDROID_LOG_WARN, kTag,
                                    "peer pid %d passed objects on to more than %zu processes "
                                    "that never reached us; cutting it off",
                                    conn->peerPid(), kMaxUnreachedGrantees);
                return false;
            }
            (void)conn->send(frameHeader(FrameType::kAcquireReply, h.txnId, h.target, 0, status));
            return true;
        }
        case FrameType::kRelease: {
            std::vector<sp<BBinder>> dropped;  // dropped after the lock
            SharedMutex::Autolock l(mLock);
            auto peer = mPeers.find(conn->peer());
            if (peer == mPeers.end()) return true;
            auto ref = peer->second->refs.find(h.target);
            // Releasing what it never held cuts the peer off.
            if (ref == peer->second->refs.end() || ref->second < h.code || h.code == 0) {
                forged(conn, "released", h.target);
                return false;
            }
            ref->second -= h.code;
            if (ref->second == 0) peer->second->refs.erase(ref);
            unholdLocked(h.target, h.code, &dropped);
            return true;
        }
        default:
            return false;
    }
}

// --- objects on the wire ----------------------------------------------------------------

status_t Transport::flatten(const sp<Connection>& conn, const Parcel& parcel,
                            OutgoingParcel* out) {
    const size_t dataSize = parcel.mDataSize;
    const uint8_t* data = parcel.mData.data();
    const size_t objects = parcel.mObjects.size();
    const size_t pieces = 2 * objects + 2;  // data runs, records, the offsets
    iovec* piece = out->fixed;
    if (pieces > OutgoingParcel::kFixedPieces) {
        out->more.resize(pieces);
        piece = out->more.data();
    }
    // Reserved whole first: the pieces point into these vectors.
    out->records.reserve(objects);
    out->offsets.reserve(objects);
    size_t count = 0;
    size_t done = 0;  // data bytes laid out so far
    const uint64_t peerId = conn->peer();
    for (const Parcel::Object& obj : parcel.mObjects) {
        // The parcel keeps its records sorted, apart and inside its data.
        LOG_ALWAYS_FATAL_IF(obj.offset < done || obj.offset + sizeof(BinderRecord) > dataSize,
                            "parcel binder record at %zu out of order", obj.offset);
        BinderRecord rec = BinderRecord::placeholder(false);
        sp<IBinder> binder = obj.binder;
        if (obj.kind == Parcel::Object::Kind::kWeak) binder = obj.weak.promote();
        if (obj.kind == Parcel::Object::Kind::kFd) {
            rec = {BinderRecord::kFd, 0, 0, out->fds.size()};
            out->fds.push_back(obj.fd);
        } else if (binder != nullptr && obj.kind == Parcel::Object::Kind::kWeak) {
            // A weak reference counts nothing at the owner: a promotion acquires one.
            rec.kind = BinderRecord::kWeak;
            if (BBinder* local = binder->localBinder()) {
                SharedMutex::Autolock l(mLock);
                auto peer = mPeers.find(peerId);
                if (peer == mPeers.end()) return DEAD_OBJECT;
                rec.owner = mSelf;
                rec.object = localIdLocked(local);
                peer->second->granted.insert(rec.object);
            } else if (BpBinder* remote = binder->remoteBinder()) {
                rec.owner = remote->ownerEndpoint();
                rec.object = remote->objectId();
                (void)grantAt(rec.owner, rec.object, peerId, false);
            } else {
                rec = BinderRecord::placeholder(false);
            }
        } else if (binder != nullptr) {
            rec = BinderRecord::placeholder(true);
            if (BBinder* local = binder->localBinder()) {
                SharedMutex::Autolock l(mLock);
                auto peer = mPeers.find(peerId);
                if (peer == mPeers.end()) return DEAD_OBJECT;
                const uint64_t id = localIdLocked(local);
                holdLocked(id, local, &peer->second->refs);
                peer->second->granted.insert(id);
                rec.owner = mSelf;
                rec.object = id;
            } else if (BpBinder* remote = binder->remoteBinder()) {
                rec.owner = remote->ownerEndpoint();
                rec.object = remote->objectId();
                // An owner that is gone or refuses leaves the receiver a dead or null binder.
                (void)grantAt(rec.owner, rec.object, peerId, true);
            } else {
                rec = BinderRecord::placeholder(false);
            }
        }
        piece[count++] = {const_cast<uint8_t*>(data + done), obj.offset - done};
        out->records.push_back(rec);
        piece[count++] = {&out->records.back(), sizeof(BinderRecord)};
        out->offsets.push_back(uint32_t(obj.offset));
        done = obj.offset + sizeof(BinderRecord);
    }
    piece[count++] = {const_cast<uint8_t*>(data + done), dataSize - done};
    piece[count++] = {out->offsets.data(), objects * sizeof(uint32_t)};
    out->count = count;
    return OK;
}

uint64_t Transport::localIdLocked(BBinder* local) {
    auto known = mLocalIds.find(local);
    if (known != mLocalIds.end()) return known->second;
    // Random, so that a peer cannot count through them; 0 is the context object.
    uint64_t id = 0;
    while (id == kContextObject || mLocals.count(id) != 0) {
        if (::getrandom(&id, sizeof(id), 0) != ssize_t(sizeof(id))) id = 0;
    }
    mLocalIds[local] = id;
    mLocals[id].weak = local;
    return id;
}

Incoming::~Incoming() {
    for (int fd : fds) ::close(fd);
}

void Transport::unflatten(const sp<Connection>& conn, const FrameHeader& h, Incoming&& in,
                          Parcel* out) {
    out->freeData();
    std::vector<uint8_t>& payload = in.payload;
    const uint8_t* offsets = payload.data() + h.dataSize;
    for (uint32_t i = 0; i < h.objectCount; ++i) {
        uint32_t off;
        std::memcpy(&off, offsets + i * sizeof(uint32_t), sizeof(off));
        const BinderRecord rec = readRecord(payload.data(), off);
        Parcel::Object obj{};
        obj.offset = off;
        if (rec.kind == BinderRecord::kFd) {
            // The connection checked that every descriptor the records name came along.
            obj.kind = Parcel::Object::Kind::kFd;
            obj.fd = std::exchange(in.fds[rec.object], -1);
            obj.ownsFd = true;
        } else if (rec.kind == BinderRecord::kWeak) {
            obj.kind = Parcel::Object::Kind::kWeak;
            obj.weak = weakFromRecord(conn, rec);
        } else {
            obj.binder = binderFromRecord(conn, rec);
        }
        out->mObjects.push_back(std::move(obj));
    }
    for (int& fd : in.fds) {
        if (fd >= 0) ::close(fd);
    }
    in.fds.clear();
    // The payload becomes the parcel's data as it is: the offsets after the data are dropped.
    payload.resize(h.dataSize);
    out->mData = std::move(payload);
    out->mDataSize = h.dataSize;
    out->mDataPos = 0;
}

wp<IBinder> Transport::weakFromRecord(const sp<Connection>& conn, const BinderRecord& rec) {
    if (rec.owner == mSelf) return ownFromRecord(conn, rec);
    // A proxy that the owner does not count for us until it is promoted.
    sp<BpBinder> proxy = proxyFor(rec.owner, rec.object, 0);
    return wp<IBinder>(proxy);
}

sp<IBinder> Transport::binderFromRecord(const sp<Connection>& conn, const BinderRecord& rec) {
    if (rec.kind != BinderRecord::kObject) return nullptr;
    if (rec.owner == mSelf) return ownFromRecord(conn, rec);
    if (rec.owner == conn->peer()) return proxyFor(rec.owner, rec.object, 1);
    // Passed on by a third process: the owner must count us before the sender lets go.
    const status_t err = acquireFrom(rec.owner, rec.object);
    if (err == PERMISSION_DENIED) {
        // The owner was never told: the sender named an object it does not hold.
        forged(conn, "passed on", rec.object);
        conn->shutdown();
    }
    if (err != OK) return nullptr;
    return proxyFor(rec.owner, rec.object, 1);
}

sp<BBinder> Transport::ownFromRecord(const sp<Connection>& conn, const BinderRecord& rec) {
    // One of ours coming back: the local object itself, as long as it exists and the sender
    // was handed it.
    sp<BBinder> local;
    {
        SharedMutex::Autolock l(mLock);
        auto peer = mPeers.find(conn->peer());
        auto it = mLocals.find(rec.object);
        if (peer == mPeers.end() || !holdsLocked(*peer->second, rec.object)) return nullptr;
        if (it != mLocals.end()) local = it->second.weak.promote();
    }
    return local;
}

size_t Transport::unreachedLocked() const {
    return size_t(std::count_if(mPeers.begin(), mPeers.end(), [](const auto& entry) {
        const Peer& p = *entry.second;
        return p.control == nullptr && p.accepted.empty() && p.calls.empty();
    }));
}

bool Transport::holdsLocked(const Peer& peer, uint64_t object) const {
    return peer.granted.count(object) != 0 || peer.refs.count(object) != 0;
}

void Transport::forged(const sp<Connection>& conn, const char* what, uint64_t object) {
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "peer pid %d %s object %#" PRIx64
                        " that it was never handed; cutting it off",
                        conn->peerPid(), what, object);
}

status_t Transport::grantAt(uint64_t owner, uint64_t object, uint64_t grantee, bool strong) {
    if (owner == grantee || (owner == kServiceManagerEndpoint && object == kContextObject)) {
        return OK;  // the owner's own object, or the one open to all
    }
    // Every strong reference on its way is held at the owner once; a weak one needs telling
    // only once per grantee.
    if (!strong) {
        SharedMutex::Autolock l(mLock);
        auto peer = mPeers.find(owner);
        if (peer != mPeers.end() &&
            peer->second->grantedOn.count(std::make_pair(object, grantee)) != 0) {
            return OK;
        }
    }
    sp<Connection> conn = controlTo(owner);
    if (conn == nullptr) return DEAD_OBJECT;
    PendingAnswer answer;
    status_t err =
            conn->ask(grantFrame(mNextTxn++, object, grantee, strong), &answer, kAcquireTimeoutMs);
    if (err == OK) err = answer.header.status;
    if (err == OK) {
        SharedMutex::Autolock l(mLock);
        auto peer = mPeers.find(owner);
        if (peer != mPeers.end()) peer->second->grantedOn.emplace(object, grantee);
    }
    return err;
}

sp<BpBinder> Transport::reviveLocked(const ProxyEntry& e) {
    sp<BpBinder> proxy;
    if (e.proxy != nullptr && e.refs->attemptIncWeak(this)) {
        // Alive at least weakly: it may be revived even after its last strong reference went.
        proxy.force_set(e.proxy);
        e.refs->decWeak(this);
    }
    return proxy;
}

sp<BpBinder> Transport::proxyFor(uint64_t owner, uint64_t object, uint32_t acquired) {
    SharedMutex::Autolock l(mLock);
    ProxyEntry& entry = mProxies[std::make_pair(owner, object)];
    sp<BpBinder> proxy = reviveLocked(entry);
    if (proxy == nullptr) {
        proxy = new BpBinder(owner, object);
        entry = {proxy.get(), proxy->getWeakRefs()};
        Mutex::Autolock pl(proxy->mLock);
        proxy->mDead = mDeadPeers.count(owner) != 0;
    }
    Mutex::Autolock pl(proxy->mLock);
    proxy->mAcquired += acquired;
    return proxy;
}

status_t Transport::acquireFrom(uint64_t owner, uint64_t object) {
    sp<Connection> conn = controlTo(owner);
    if (conn == nullptr) return DEAD_OBJECT;
    PendingAnswer answer;
    FrameHeader h = frameHeader(FrameType::kAcquire, mNextTxn++, object);
    status_t err = conn->ask(h, &answer, kAcquireTimeoutMs);
    if (err != OK) return err;
    return answer.header.status;
}

void Transport::proxyReleased(BpBinder* proxy) {
    const uint64_t owner = proxy->ownerEndpoint();
    uint32_t acquired;
    {
        SharedMutex::Autolock l(mLock);
        if (proxy->getStrongCount() > 0) return;  // revived meanwhile: it keeps its references
        Mutex::Autolock pl(proxy->mLock);
        acquired = proxy->mAcquired;
        proxy->mAcquired = 0;
        if (acquired == 0 || mDeadPeers.count(owner) != 0) return;
    }
    // A peer that only ever called us gets a control connection now. A lost connection drops
    // the references anyway.
    sp<Connection> conn = controlTo(owner);
    if (conn != nullptr) {
        (void)conn->send(frameHeader(FrameType::kRelease, 0, proxy->objectId(), acquired));
    }
}

void Transport::proxyDestroyed(BpBinder* proxy) {
    const uint64_t owner = proxy->ownerEndpoint();
    SharedMutex::Autolock l(mLock);
    auto it = mProxies.find(std::make_pair(owner, proxy->objectId()));
    if (it != mProxies.end() && it->second.proxy == proxy) mProxies.erase(it);
    if (mDeadPeers.count(owner) != 0) {
        // The last proxy of a dead process goes: nothing can name it any more, so it is
        // forgotten (a later attempt to reach it finds its socket gone all the same).
        auto next = mProxies.lower_bound(std::make_pair(owner, uint64_t(0)));
        if (next == mProxies.end() || next->first.first != owner) mDeadPeers.erase(owner);
    }
}

bool Transport::reacquire(BpBinder* proxy) {
    if (proxy->ownerEndpoint() == kServiceManagerEndpoint && proxy->objectId() == kContextObject) {
        return true;  // the context object is reached without a reference
    }
    if (acquireFrom(proxy->ownerEndpoint(), proxy->objectId()) != OK) return false;
    Mutex::Autolock pl(proxy->mLock);
    ++proxy->mAcquired;
    return true;
}

void Transport::watchOwner(BpBinder* proxy) {
    // A control connection is the watch; one that cannot be made finds the owner dead.
    (void)controlTo(proxy->ownerEndpoint());
}

void Transport::deliverObituary(BpBinder* proxy) {
    sp<BpBinder> held = proxy;
    mPool.post([held] { held->sendObituary(); });
}

void Transport::localGone(BBinder* binder) {
    SharedMutex::Autolock l(mLock);
    auto it = mLocalIds.find(binder);
    if (it == mLocalIds.end()) return;
    mLocals.erase(it->second);
    mLocalIds.erase(it);
}

// --- calls ------------------------------------------------------------------------------

status_t Transport::transact(BpBinder* proxy, uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) {
    // Too large for one transaction: it fails whole, as on a device, and nothing goes out.
    if (data.dataSize() > kMaxParcelSize) return FAILED_TRANSACTION;
    const uint64_t owner = proxy->ownerEndpoint();
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    // A call made while serving one of the owner's calls goes back on that call's connection,
    // to the owner's thread that waits for its reply. A oneway call is never nested.
    sp<Connection> conn;
    if (!oneway) {
        for (auto c = tServing.rbegin(); c != tServing.rend(); ++c) {
            if ((*c)->peer() == owner && !(*c)->closed()) {
                conn = *c;
                break;
            }
        }
    }
    if (conn == nullptr) conn = callConnectionTo(owner);
    if (conn == nullptr) return DEAD_OBJECT;
    OutgoingParcel payload;
    status_t err = flatten(conn, data, &payload);
    if (err != OK) return err;
    FrameHeader h = frameHeader(FrameType::kTransaction, mNextTxn++, proxy->objectId(), code,
                                int32_t(flags));
    h.dataSize = uint32_t(data.dataSize());
    h.objectCount = uint32_t(data.objectsCount());
    FrameHeader replyHeader;
    Incoming replyPayload;
    if (conn->sendv(h, payload.pieces(), payload.count, payload.fds.data(), payload.fds.size()) !=
                OK ||
        awaitReply(conn, h.txnId, &replyHeader, &replyPayload) != OK) {
        // The connection ended under the call: the peer is gone.
        peerDied(owner, conn.get());
        return DEAD_OBJECT;
    }
    if (!oneway) {
        // A reply nobody reads still takes and drops the references it carries, as a device
        // frees the buffer of a reply with its objects.
        Parcel ignored;
        unflatten(conn, replyHeader, std::move(replyPayload), reply != nullptr ? reply : &ignored);
    }
    return replyHeader.status;
}

status_t Transport::awaitReply(const sp<Connection>& conn, uint64_t txnId,
                               FrameHeader* replyHeader, Incoming* reply) {
    for (;;) {
        Incoming in;
        if (!readCallFrame(conn, replyHeader, &in)) break;
        const auto type = FrameType(replyHeader->type);
        if (type == FrameType::kReply && replyHeader->txnId == txnId) {
            *reply = std::move(in);
            return OK;
        }
        // The peer calls back into us while it serves our call: served here, on the thread
        // that waits.
        if (type != FrameType::kTransaction) break;
        if (!onIncoming(conn, *replyHeader, std::move(in))) break;
    }
    conn->shutdown();
    return DEAD_OBJECT;
}

bool Transport::readCallFrame(const sp<Connection>& conn, FrameHeader* h, Incoming* in) {
    for (;;) {
        bool refused = false;
        if (!conn->readFrame(h, &in->payload, &mInFlight, &in->hold, &refused, &in->fds)) {
            return false;
        }
        if (!refused) return true;
        (void)conn->send(frameHeader(FrameType::kReply, h->txnId, 0, 0, FAILED_TRANSACTION));
    }
}

bool Transport::serveCallConnection(const sp<Connection>& conn) {
    // Once a frame is served, the thread lingers on the connection for the peer's next call
    // if another thread of the pool waits for work, until the pool needs it back: a peer
    // that calls again and again is then served as by a reader of its own, without a round
    // through the pool per call (a read that finds nothing, a re-arm, a wait in the pool and
    // a wake-up there); a lingering thread comes back as soon as work finds no free thread.
    for (bool served = false;; served = true) {
        // Only a whole frame takes the thread any further: a peer that sends part of one holds
        // no thread while the rest does not come.
        FrameHeader h;
        Incoming in;
        bool refused = false;
        const int lingerUntil = served ? mPool.lingerUntil() : -1;
        switch (conn->pullFrame(&h, &in.payload, &mInFlight, &in.hold, &refused, &in.fds,
                                lingerUntil)) {
            case Connection::Pull::kWait:
                return true;
            case Connection::Pull::kEnded:
                connectionEnded(conn, false);
                return false;
            case Connection::Pull::kMore:
                break;
        }
        if (refused) {
            (void)conn->send(frameHeader(FrameType::kReply, h.txnId, 0, 0, FAILED_TRANSACTION));
            continue;
        }
        if (FrameType(h.type) == FrameType::kGoodbye) {
            connectionEnded(conn, true);
            return false;
        }
        // Only calls come in on a peer's call connection.
        if (FrameType(h.type) != FrameType::kTransaction ||
            !onIncoming(conn, h, std::move(in))) {
            connectionEnded(conn, false);
            return false;
        }
    }
}

sp<BBinder> Transport::targetFor(const sp<Connection>& conn, uint64_t object, bool* forgedOut) {
    *forgedOut = false;
    if (object == kContextObject && mContext != nullptr) return mContext;
    SharedMutex::SharedLock l(mLock);
    // A peer may only call objects that it holds a reference to; naming one it was never
    // handed is a forgery.
    auto peer = mPeers.find(conn->peer());
    if (peer == mPeers.end()) return nullptr;  // dead meanwhile
    if (!holdsLocked(*peer->second, object)) {
        *forgedOut = true;
        return nullptr;
    }
    auto local = mLocals.find(object);
    if (peer->second->refs.count(object) == 0 || local == mLocals.end()) return nullptr;
    return local->second.weak.promote();
}

status_t Transport::runTransaction(const sp<Connection>& conn, const FrameHeader& h,
                                   const sp<BBinder>& target, const Parcel& data, Parcel* reply,
                                   bool waited) {
    if (target == nullptr) return DEAD_OBJECT;
    const CallingIdentity saved = callingIdentity();
    callingIdentity() = {conn->peerPid(), conn->peerUid()};
    if (waited) tServing.push_back(conn.get());
    status_t status = target->transact(h.code, data, reply, uint32_t(h.status));
    if (waited) tServing.pop_back();
    callingIdentity() = saved;
    return status;
}

void Transport::sendReply(const sp<Connection>& conn, uint64_t txnId, status_t status,
                          const Parcel& reply) {
    OutgoingParcel out;
    FrameHeader rh = frameHeader(FrameType::kReply, txnId, 0, 0, status);
    if (status != OK) {
        out.count = 0;
    } else if (reply.dataSize() > kMaxParcelSize) {
        rh.status = FAILED_TRANSACTION;
    } else if (flatten(conn, reply, &out) == OK) {
        rh.dataSize = uint32_t(reply.dataSize());
        rh.objectCount = uint32_t(reply.objectsCount());
    } else {
        out.count = 0;
        out.fds.clear();
        rh.status = DEAD_OBJECT;
    }
    (void)conn->sendv(rh, out.pieces(), out.count, out.fds.data(), out.fds.size());
}

bool Transport::onIncoming(const sp<Connection>& conn, const FrameHeader& h, Incoming&& in) {
    if ((uint32_t(h.status) & IBinder::FLAG_ONEWAY) != 0) return queueOneway(conn, h, std::move(in));
    const InFlight::Hold held = std::move(in.hold);  // until the reply is out
    bool forgery = false;
    sp<BBinder> target = targetFor(conn, h.target, &forgery);
    if (forgery) {
        forged(conn, "called", h.target);
        return false;
    }
    Parcel reply;
    status_t status;
    {
        Parcel data;
        unflatten(conn, h, std::move(in), &data);
        status = runTransaction(conn, h, target, data, &reply, true);
    }
    target.clear();
    // As on a device: a failed call answers its status alone, and a reply that carries an
    // error answers that error.
    if (status < OK) reply.setError(status);
    status = reply.errorCheck();
    sendReply(conn, h.txnId, status, reply);
    return true;
}

bool Transport::queueOneway(const sp<Connection>& conn, const FrameHeader& h, Incoming&& in) {
    // The target is named now, while the caller waits for the hand-over and so still holds its
    // reference: by the time the call runs, the caller may have let go.
    bool forgery = false;
    sp<BBinder> target = targetFor(conn, h.target, &forgery);
    if (forgery) {
        forged(conn, "called", h.target);
        return false;
    }
    status_t status = OK;
    bool start = false;
    {
        SharedMutex::Autolock l(mLock);
        auto local = mLocals.find(h.target);
        if (h.target == kContextObject && mContext != nullptr) {
            local = mLocals.find(kContextObject);
            if (local == mLocals.end()) local = mLocals.emplace(kContextObject, LocalEntry{}).first;
        }
        if (local == mLocals.end() || target == nullptr) {
            status = DEAD_OBJECT;
        } else {
            local->second.oneways.push_back({std::move(target), conn, h, std::move(in)});
            start = !local->second.onewayRunning;
            local->second.onewayRunning = true;
        }
    }
    // Handed over: the caller goes on while the call waits for its object's earlier ones.
    (void)conn->send(frameHeader(FrameType::kReply, h.txnId, 0, 0, status));
    if (start) {
        const uint64_t object = h.target;
        mPool.post([this, object] { runOneways(object); });
    }
    return true;
}

void Transport::runOneways(uint64_t object) {
    for (;;) {
        Oneway call;
        {
            SharedMutex::Autolock l(mLock);
            auto local = mLocals.find(object);
            if (local == mLocals.end()) return;
            if (local->second.oneways.empty()) {
                local->second.onewayRunning = false;
                return;
            }
            call = std::move(local->second.oneways.front());
            local->second.oneways.pop_front();
        }
        Parcel data, reply;
        unflatten(call.conn, call.header, std::move(call.in), &data);
        (void)runTransaction(call.conn, call.header, call.target, data, &reply, false);
        call.target.clear();  // outside the lock, before the next call
    }
}

// --- death ------------------------------------------------------------------------------

void Transport::peerDied(uint64_t endpoint, const Connection* via) {
    // The service manager is handle 0 for good: when one dies, the next one that listens is
    // the context object, and the proxy of handle 0 reaches it.
    const bool context = endpoint == kServiceManagerEndpoint;
    std::shared_ptr<Peer> peer;
    std::vector<sp<BBinder>> dropped;
    std::vector<sp<BpBinder>> proxies;
    {
        SharedMutex::Autolock l(mLock);
        auto it = mPeers.find(endpoint);
        if (via != nullptr) {
            if (it == mPeers.end()) return;
            const Peer& p = *it->second;
            const auto has = [via](const std::vector<sp<Connection>>& v) {
                return std::any_of(v.begin(), v.end(),
                                   [via](const sp<Connection>& c) { return c.get() == via; });
            };
            if (p.control.get() != via && !has(p.accepted) && !has(p.calls)) return;
        }
        if (context) {
            if (it == mPeers.end()) return;
        } else if (!mDeadPeers.insert(endpoint).second) {
            return;
        }
        if (it != mPeers.end()) {
            peer = it->second;
            mPeers.erase(it);
            dropRefsLocked(*peer, &dropped);
        }
        auto first = mProxies.lower_bound(std::make_pair(endpoint, uint64_t(0)));
        for (auto p = first; p != mProxies.end() && p->first.first == endpoint; ++p) {
            sp<BpBinder> proxy = reviveLocked(p->second);
            if (proxy != nullptr) proxies.push_back(std::move(proxy));
        }
        // Remembered only while a proxy of it is left (see proxyDestroyed).
        if (!context && (first == mProxies.end() || first->first.first != endpoint)) {
            mDeadPeers.erase(endpoint);
        }
    }
    if (peer) shutdownAll(*peer);
    for (sp<BpBinder>& proxy : proxies) {
        if (context) {
            mPool.post([proxy] { proxy->contextDied(); });
        } else if (proxy->markDead()) {
            deliverObituary(proxy.get());
        }
    }
}

void Transport::dropRefsLocked(const Peer& peer, std::vector<sp<BBinder>>* dropped) {
    for (const auto* tally : {&peer.refs, &peer.inFlight}) {
        for (const auto& [id, count] : *tally) unholdLocked(id, count, dropped);
    }
}

void Transport::holdLocked(uint64_t id, const sp<BBinder>& strong,
                           std::map<uint64_t, uint64_t>* tally) {
    LocalEntry& entry = mLocals[id];
    entry.strong = strong;
    ++entry.remoteRefs;
    ++(*tally)[id];
}

void Transport::unholdLocked(uint64_t id, uint64_t count, std::vector<sp<BBinder>>* dropped) {
    auto local = mLocals.find(id);
    if (local == mLocals.end()) return;
    local->second.remoteRefs -= std::min(local->second.remoteRefs, count);
    if (local->second.remoteRefs == 0 && local->second.strong != nullptr) {
        dropped->push_back(std::move(local->second.strong));
    }
}

void Transport::shutdownAll(const Peer& peer) {
    if (peer.control != nullptr) peer.control->shutdown();
    for (const sp<Connection>& c : peer.accepted) c->shutdown();
    for (const sp<Connection>& c : peer.calls) c->shutdown();
}

size_t Transport::proxyCount() {
    SharedMutex::Autolock l(mLock);
    size_t strong = 0;
    for (auto& [key, entry] : mProxies) strong += entry.proxy->getStrongCount() > 0 ? 1 : 0;
    return strong;
}

uint64_t Transport::objectNumber(const sp<BBinder>& local) {
    SharedMutex::Autolock l(mLock);
    return localIdLocked(local.get());
}

size_t Transport::localObjectCount() {
    SharedMutex::Autolock l(mLock);
    return mLocals.size();
}

}  // namespace android::hostbinder
