// Host binder: endpoints, connections, object tables and reference counting.

#include "Transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include <android/log.h>
#include <log/log.h>

#include "BinderDir.h"
#include "Connection.h"

namespace android::hostbinder {

namespace {

constexpr const char* kTag = "hostbinder";

std::mutex gInitMutex;
Transport* gTransport = nullptr;  // made once, lives as long as the process

// The calling thread's call connections, by peer endpoint. Said goodbye to when it ends.
struct ThreadCalls {
    std::map<uint64_t, sp<Connection>> conns;
    ~ThreadCalls() {
        for (auto& [endpoint, conn] : conns) {
            if (Transport* t = Transport::existing()) t->forgetCallConnection(endpoint, conn);
            conn->sayGoodbye();
        }
    }
};
thread_local ThreadCalls tCalls;

std::string binderDir() { return usableBinderDir(); }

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

// --- thread pool ------------------------------------------------------------------------

void ThreadPool::post(std::function<void()> work) {
    Mutex::Autolock l(mLock);
    mQueue.push_back(std::move(work));
    if (mIdle == 0 && mThreads < mMax) {
        ++mThreads;
        std::thread([this] { workerLoop(); }).detach();
    } else {
        mCond.signal();
    }
}

void ThreadPool::setMax(size_t max) {
    Mutex::Autolock l(mLock);
    mMax = max > 0 ? max : 1;
}

void ThreadPool::join() {
    {
        Mutex::Autolock l(mLock);
        ++mThreads;
    }
    workerLoop();
    __builtin_unreachable();
}

void ThreadPool::workerLoop() {
    for (;;) {
        std::function<void()> work;
        {
            Mutex::Autolock l(mLock);
            while (mQueue.empty()) {
                ++mIdle;
                mCond.wait(mLock);
                --mIdle;
            }
            work = std::move(mQueue.front());
            mQueue.pop_front();
        }
        work();
    }
}

// --- set-up -----------------------------------------------------------------------------

Transport::Transport(uint64_t self, std::string dir, sp<BBinder> context)
    : mSelf(self), mDir(std::move(dir)), mContext(std::move(context)) {}

Transport& Transport::get() {
    std::lock_guard<std::mutex> l(gInitMutex);
    if (gTransport == nullptr) {
        gTransport = new Transport(newEndpointId(), binderDir(), nullptr);
        if (gTransport->startListening() != OK) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "cannot listen in %s: this process's objects are unreachable",
                                gTransport->mDir.c_str());
        }
    }
    return *gTransport;
}

Transport* Transport::existing() {
    std::lock_guard<std::mutex> l(gInitMutex);
    return gTransport;
}

status_t Transport::startAsServiceManager(const sp<BBinder>& context) {
    std::lock_guard<std::mutex> l(gInitMutex);
    if (gTransport != nullptr) return INVALID_OPERATION;
    gTransport = new Transport(kServiceManagerEndpoint, binderDir(), context);
    return gTransport->startListening();
}

std::string Transport::socketPath(uint64_t endpoint) const {
    if (endpoint == kServiceManagerEndpoint) return mDir + "/servicemanager";
    char name[32];
    std::snprintf(name, sizeof(name), "/ep-%016" PRIx64, endpoint);
    return mDir + name;
}

status_t Transport::startListening() {
    ::mkdir(mDir.c_str(), 0700);
    const std::string path = socketPath(mSelf);
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return BAD_VALUE;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
        status_t err = -errno;
        ::close(fd);
        return err;
    }
    mListenFd = fd;
    std::thread([this] { listenLoop(); }).detach();
    return OK;
}

void Transport::listenLoop() {
    for (;;) {
        int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            __android_log_print(ANDROID_LOG_ERROR, kTag, "accept: %s", std::strerror(errno));
            return;
        }
        ucred cred;
        if (!peerCredentials(fd, &cred) || cred.uid != geteuid()) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "refused a peer of another user");
            ::close(fd);
            continue;
        }
        sp<Connection> conn =
                new Connection(*this, fd, Connection::Kind::kAccepted, 0, cred.pid, cred.uid);
        conn->startReader();
    }
}

bool Transport::acceptHello(const sp<Connection>& conn, uint64_t endpoint,
                            ConnectionRole role) {
    // The service manager never dials, and a peer's endpoint names its own pid.
    if (endpoint == kServiceManagerEndpoint || endpoint == mSelf) return false;
    if (pid_t(endpointPid(endpoint)) != conn->peerPid()) return false;
    if (role != ConnectionRole::kControl && role != ConnectionRole::kCall) return false;
    Mutex::Autolock l(mLock);
    if (mDeadPeers.count(endpoint) != 0) return false;
    auto& peer = mPeers[endpoint];
    if (!peer) peer = std::make_shared<Peer>();
    if (role == ConnectionRole::kCall && peer->acceptedCalls >= kMaxAcceptedCalls) return false;
    if (role == ConnectionRole::kCall) ++peer->acceptedCalls;
    peer->connections.push_back(conn);
    return true;
}

void Transport::forgetCallConnection(uint64_t endpoint, const sp<Connection>& conn) {
    Mutex::Autolock l(mLock);
    auto it = mPeers.find(endpoint);
    if (it == mPeers.end()) return;
    auto& calls = it->second->calls;
    calls.erase(std::remove(calls.begin(), calls.end(), conn), calls.end());
}

sp<Connection> Transport::connectionTo(uint64_t endpoint) {
    auto existing = [&]() -> sp<Connection> {
        Mutex::Autolock l(mLock);
        if (mDeadPeers.count(endpoint) != 0) return nullptr;
        auto it = mPeers.find(endpoint);
        if (it == mPeers.end()) return nullptr;
        for (const sp<Connection>& c : it->second->connections) {
            if (!c->closed()) return c;
        }
        return nullptr;
    };
    if (sp<Connection> c = existing()) return c;

    Mutex::Autolock dialing(mDialLock);
    if (sp<Connection> c = existing()) return c;
    bool unreachable = false;
    sp<Connection> conn = dial(endpoint, ConnectionRole::kControl, &unreachable);
    if (conn == nullptr) {
        // A process whose socket is gone is dead. The service manager may simply not be up
        // yet, so it is never given up on.
        if (unreachable && endpoint != kServiceManagerEndpoint) peerDied(endpoint);
        return nullptr;
    }
    {
        Mutex::Autolock l(mLock);
        if (mDeadPeers.count(endpoint) != 0) {
            conn->shutdown();
            return nullptr;
        }
        auto& peer = mPeers[endpoint];
        if (!peer) peer = std::make_shared<Peer>();
        peer->connections.insert(peer->connections.begin(), conn);
    }
    conn->startReader();
    return conn;
}

sp<Connection> Transport::dial(uint64_t endpoint, ConnectionRole role, bool* unreachable) {
    {
        Mutex::Autolock l(mLock);
        if (mDeadPeers.count(endpoint) != 0) return nullptr;
    }
    sockaddr_un addr;
    const std::string path = socketPath(endpoint);
    if (!fillAddress(path, &addr)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        *unreachable = true;
        ::close(fd);
        return nullptr;
    }
    ucred cred;
    // Only a process of our own user, whose endpoint names its pid, is talked to.
    if (!peerCredentials(fd, &cred) || cred.uid != geteuid() ||
        (endpoint != kServiceManagerEndpoint && pid_t(endpointPid(endpoint)) != cred.pid)) {
        ::close(fd);
        return nullptr;
    }
    const auto kind =
            role == ConnectionRole::kCall ? Connection::Kind::kCall : Connection::Kind::kControl;
    sp<Connection> conn = new Connection(*this, fd, kind, endpoint, cred.pid, cred.uid);
    FrameHeader hello = frameHeader(FrameType::kHello, 0, mSelf, kProtocolVersion, int32_t(role));
    if (conn->send(hello, nullptr, 0) != OK) return nullptr;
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
    if (connectionTo(endpoint) == nullptr) return nullptr;
    bool unreachable = false;
    sp<Connection> conn = dial(endpoint, ConnectionRole::kCall, &unreachable);
    if (conn == nullptr) return nullptr;
    {
        Mutex::Autolock l(mLock);
        auto peer = mPeers.find(endpoint);
        if (peer == mPeers.end() || mDeadPeers.count(endpoint) != 0) {
            conn->shutdown();
            return nullptr;
        }
        peer->second->calls.push_back(conn);
    }
    tCalls.conns[endpoint] = conn;
    return conn;
}

sp<IBinder> Transport::contextObject() {
    if (mContext != nullptr) return mContext;
    return proxyFor(kServiceManagerEndpoint, kContextObject, 0);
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
        BinderRecord rec = BinderRecord::placeholder(obj.binder != nullptr);
        if (obj.binder != nullptr) {
            if (BBinder* local = obj.binder->localBinder()) {
                Mutex::Autolock l(mLock);
                auto peer = mPeers.find(peerId);
                if (peer == mPeers.end()) return DEAD_OBJECT;
                uint64_t id;
                auto known = mLocalIds.find(local);
                if (known != mLocalIds.end()) {
                    id = known->second;
                } else {
                    id = mNextObject++;
                    mLocalIds[local] = id;
                    mLocals[id].weak = local;
                }
                LocalEntry& entry = mLocals[id];
                entry.strong = local;
                ++entry.remoteRefs;
                ++peer->second->refs[id];
                rec.owner = mSelf;
                rec.object = id;
            } else if (BpBinder* remote = obj.binder->remoteBinder()) {
                rec.owner = remote->ownerEndpoint();
                rec.object = remote->objectId();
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

void Transport::unflatten(const sp<Connection>& conn, const FrameHeader& h,
                          std::vector<uint8_t>&& payload, Parcel* out) {
    out->freeData();
    const uint8_t* offsets = payload.data() + h.dataSize;
    for (uint32_t i = 0; i < h.objectCount; ++i) {
        uint32_t off;
        std::memcpy(&off, offsets + i * sizeof(uint32_t), sizeof(off));
        out->mObjects.push_back({off, binderFromRecord(conn, readRecord(payload.data(), off))});
    }
    // The payload becomes the parcel's data as it is: the offsets after the data are dropped.
    payload.resize(h.dataSize);
    out->mData = std::move(payload);
    out->mDataSize = h.dataSize;
    out->mDataPos = 0;
}

sp<IBinder> Transport::binderFromRecord(const sp<Connection>& conn, const BinderRecord& rec) {
    if (rec.kind != BinderRecord::kObject) return nullptr;
    if (rec.owner == mSelf) {
        // One of ours coming back: the local object itself, as long as it exists.
        sp<BBinder> local;
        {
            Mutex::Autolock l(mLock);
            auto it = mLocals.find(rec.object);
            if (it != mLocals.end()) local = it->second.weak.promote();
        }
        return local;
    }
    if (rec.owner == conn->peer()) return proxyFor(rec.owner, rec.object, 1);
    // Passed on by a third process: the owner must count us before the sender lets go.
    if (acquireFrom(rec.owner, rec.object) != OK) return nullptr;
    return proxyFor(rec.owner, rec.object, 1);
}

sp<BpBinder> Transport::proxyFor(uint64_t owner, uint64_t object, uint32_t acquired) {
    Mutex::Autolock l(mLock);
    const auto key = std::make_pair(owner, object);
    auto it = mProxies.find(key);
    if (it != mProxies.end()) {
        sp<BpBinder> existing = it->second.promote();
        if (existing != nullptr) {
            Mutex::Autolock pl(existing->mLock);
            existing->mAcquired += acquired;
            return existing;
        }
    }
    sp<BpBinder> proxy = new BpBinder(owner, object);
    {
        Mutex::Autolock pl(proxy->mLock);
        proxy->mAcquired = acquired;
        proxy->mDead = mDeadPeers.count(owner) != 0;
    }
    mProxies[key] = proxy;
    return proxy;
}

status_t Transport::acquireFrom(uint64_t owner, uint64_t object) {
    sp<Connection> conn = connectionTo(owner);
    if (conn == nullptr) return DEAD_OBJECT;
    PendingReply answer;
    FrameHeader h = frameHeader(FrameType::kAcquire, mNextTxn++, object);
    status_t err = conn->call(h, nullptr, 0, &answer);
    if (err != OK) return err;
    if (FrameType(answer.header.type) != FrameType::kAcquireReply) {
        conn->shutdown();
        return DEAD_OBJECT;
    }
    return answer.header.status;
}

void Transport::proxyGone(BpBinder* proxy, uint64_t owner, uint64_t object, uint32_t acquired) {
    sp<Connection> conn;
    {
        Mutex::Autolock l(mLock);
        auto it = mProxies.find(std::make_pair(owner, object));
        if (it != mProxies.end() && it->second.unsafe_get() == proxy) mProxies.erase(it);
        if (mDeadPeers.count(owner) != 0) {
            // The last proxy of a dead process goes: nothing can name it any more, so it is
            // forgotten (a later attempt to reach it finds its socket gone all the same).
            auto next = mProxies.lower_bound(std::make_pair(owner, uint64_t(0)));
            if (next == mProxies.end() || next->first.first != owner) mDeadPeers.erase(owner);
            return;
        }
        if (acquired == 0) return;
        auto peer = mPeers.find(owner);
        if (peer != mPeers.end()) {
            for (const sp<Connection>& c : peer->second->connections) {
                if (c->peerAlwaysReads() && !c->closed()) {
                    conn = c;
                    break;
                }
            }
        }
    }
    // A peer that only ever called us gets a control connection now.
    if (conn == nullptr) conn = connectionTo(owner);
    if (conn == nullptr) return;
    FrameHeader h = frameHeader(FrameType::kRelease, 0, object, acquired);
    (void)conn->send(h, nullptr, 0);  // a lost connection drops the references anyway
}

void Transport::localGone(BBinder* binder) {
    Mutex::Autolock l(mLock);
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
    sp<Connection> conn = callConnectionTo(owner);
    if (conn == nullptr) return DEAD_OBJECT;
    OutgoingParcel payload;
    status_t err = flatten(conn, data, &payload);
    if (err != OK) return err;
    FrameHeader h = frameHeader(FrameType::kTransaction, mNextTxn++, proxy->objectId(), code,
                           int32_t(flags));
    h.dataSize = uint32_t(data.dataSize());
    h.objectCount = uint32_t(data.objectsCount());
    FrameHeader replyHeader;
    std::vector<uint8_t> replyPayload;
    if (conn->roundTrip(h, payload.pieces(), payload.count, &replyHeader, &replyPayload) != OK) {
        // The call connection ended under the call: the peer is gone.
        peerDied(owner);
        return DEAD_OBJECT;
    }
    if (reply != nullptr) unflatten(conn, replyHeader, std::move(replyPayload), reply);
    return replyHeader.status;
}

void Transport::serveTransaction(const sp<Connection>& conn, FrameHeader h,
                                 std::vector<uint8_t> payload) {
    Parcel data;
    unflatten(conn, h, std::move(payload), &data);
    sp<BBinder> target;
    if (h.target == kContextObject && mContext != nullptr) {
        target = mContext;
    } else {
        Mutex::Autolock l(mLock);
        // A peer may only call objects that it holds a reference to.
        auto peer = mPeers.find(conn->peer());
        auto local = mLocals.find(h.target);
        if (peer != mPeers.end() && peer->second->refs.count(h.target) != 0 &&
            local != mLocals.end()) {
            target = local->second.weak.promote();
        }
    }
    Parcel reply;
    status_t status = DEAD_OBJECT;
    if (target != nullptr) {
        CallingIdentity saved = callingIdentity();
        callingIdentity() = {conn->peerPid(), conn->peerUid()};
        status = target->transact(h.code, data, &reply, uint32_t(h.status));
        callingIdentity() = saved;
    }
    target.clear();
    OutgoingParcel out;
    FrameHeader rh = frameHeader(FrameType::kReply, h.txnId, 0, 0, status);
    if (reply.dataSize() > kMaxParcelSize) {
        rh.status = FAILED_TRANSACTION;
    } else if (flatten(conn, reply, &out) == OK) {
        rh.dataSize = uint32_t(reply.dataSize());
        rh.objectCount = uint32_t(reply.objectsCount());
    } else {
        out.count = 0;
        rh.status = DEAD_OBJECT;
    }
    (void)conn->sendv(rh, out.pieces(), out.count);
}

void Transport::onFrame(const sp<Connection>& conn, const FrameHeader& h,
                        std::vector<uint8_t>&& payload) {
    switch (FrameType(h.type)) {
        case FrameType::kTransaction:
            // Served on this connection's own thread: its caller waits for nothing else.
            if (conn->kind() != Connection::Kind::kAccepted) break;
            serveTransaction(conn, h, std::move(payload));
            return;
        case FrameType::kReply:
        case FrameType::kAcquireReply:
            // An answer nobody asked for: the peer is not to be trusted.
            if (!conn->deliver(h, std::move(payload))) conn->shutdown();
            return;
        case FrameType::kAcquire: {
            sp<BBinder> held;  // dropped after the lock
            status_t status = DEAD_OBJECT;
            {
                Mutex::Autolock l(mLock);
                auto peer = mPeers.find(conn->peer());
                auto local = mLocals.find(h.target);
                if (peer != mPeers.end() && local != mLocals.end()) {
                    held = local->second.weak.promote();
                    if (held != nullptr) {
                        local->second.strong = held;
                        ++local->second.remoteRefs;
                        ++peer->second->refs[h.target];
                        status = OK;
                    }
                }
            }
            (void)conn->send(frameHeader(FrameType::kAcquireReply, h.txnId, h.target, 0, status),
                             nullptr, 0);
            return;
        }
        case FrameType::kRelease: {
            sp<BBinder> dropped;  // dropped after the lock
            bool bad = false;
            {
                Mutex::Autolock l(mLock);
                auto peer = mPeers.find(conn->peer());
                if (peer == mPeers.end()) return;
                auto ref = peer->second->refs.find(h.target);
                auto local = mLocals.find(h.target);
                if (ref == peer->second->refs.end() || ref->second < h.code || h.code == 0) {
                    bad = true;
                } else {
                    ref->second -= h.code;
                    if (ref->second == 0) peer->second->refs.erase(ref);
                    if (local != mLocals.end()) {
                        local->second.remoteRefs -= h.code;
                        if (local->second.remoteRefs == 0) dropped = std::move(local->second.strong);
                    }
                }
            }
            if (bad) conn->shutdown();  // released what it never held
            return;
        }
        case FrameType::kHello:
        case FrameType::kGoodbye:
            break;
    }
    conn->shutdown();
}

void Transport::onConnectionEnded(const sp<Connection>& conn, bool goodbye) {
    if (!goodbye) {
        peerDied(conn->peer());
        return;
    }
    Mutex::Autolock l(mLock);
    auto it = mPeers.find(conn->peer());
    if (it == mPeers.end()) return;
    auto& conns = it->second->connections;
    conns.erase(std::remove(conns.begin(), conns.end(), conn), conns.end());
    if (it->second->acceptedCalls > 0) --it->second->acceptedCalls;
}

void Transport::peerDied(uint64_t endpoint) {
    std::shared_ptr<Peer> peer;
    std::vector<sp<BBinder>> dropped;
    std::vector<sp<BpBinder>> proxies;
    {
        Mutex::Autolock l(mLock);
        if (!mDeadPeers.insert(endpoint).second) return;
        auto it = mPeers.find(endpoint);
        if (it != mPeers.end()) {
            peer = it->second;
            mPeers.erase(it);
            for (auto& [id, count] : peer->refs) {
                auto local = mLocals.find(id);
                if (local == mLocals.end()) continue;
                local->second.remoteRefs -= std::min(local->second.remoteRefs, count);
                if (local->second.remoteRefs == 0 && local->second.strong != nullptr) {
                    dropped.push_back(std::move(local->second.strong));
                }
            }
        }
        auto first = mProxies.lower_bound(std::make_pair(endpoint, uint64_t(0)));
        for (auto p = first; p != mProxies.end() && p->first.first == endpoint; ++p) {
            sp<BpBinder> proxy = p->second.promote();
            if (proxy != nullptr) proxies.push_back(std::move(proxy));
        }
        // Remembered only while a proxy of it is left (see proxyGone).
        if (first == mProxies.end() || first->first.first != endpoint) mDeadPeers.erase(endpoint);
    }
    if (peer) {
        for (const sp<Connection>& c : peer->connections) c->shutdown();
        for (const sp<Connection>& c : peer->calls) c->shutdown();
    }
    for (sp<BpBinder>& proxy : proxies) {
        auto obituaries = std::make_shared<std::vector<BpBinder::Obituary>>(proxy->markDead());
        if (obituaries->empty()) continue;
        mPool.post([proxy, obituaries] {
            for (BpBinder::Obituary& o : *obituaries) {
                if (o.strong != nullptr) o.strong->binderDied(wp<IBinder>(proxy));
            }
        });
    }
}

size_t Transport::proxyCount() {
    std::vector<sp<BpBinder>> live;  // dropped after the lock: a drop may destroy a proxy
    {
        Mutex::Autolock l(mLock);
        for (auto& [key, weak] : mProxies) {
            sp<BpBinder> p = weak.promote();
            if (p != nullptr) live.push_back(std::move(p));
        }
    }
    return live.size();
}

size_t Transport::localObjectCount() {
    Mutex::Autolock l(mLock);
    return mLocals.size();
}

}  // namespace android::hostbinder
