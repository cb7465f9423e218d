// Host binder: the connections to each peer: control, dialing, and each calling thread's own.

#include "Transport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>

#include <android/log.h>

#include "Connection.h"
#include "Sockets.h"

namespace android::hostbinder {

namespace {

// The calling thread's call connections, by peer endpoint. Said goodbye to when it ends.
struct ThreadCalls {
    std::map<uint64_t, sp<Connection>> conns;
    ~ThreadCalls() {
        for (auto& [endpoint, conn] : conns) conn->sayGoodbye();
    }
};
thread_local ThreadCalls tCalls;

}  // namespace

sp<Connection> Transport::controlLocked(const Session& session) {
    if (session.control != nullptr && !session.control->closed()) return session.control;
    for (const sp<Connection>& c : session.accepted) {
        if (c->role() == Connection::Role::kControlIn && !c->closed()) return c;
    }
    return nullptr;
}

sp<Connection> Transport::controlTo(uint64_t endpoint) {
    std::shared_ptr<Session> session;
    {
        Mutex::Autolock l(mSessionLock);
        if (mDeadPeers.count(endpoint) != 0) return nullptr;
        auto& slot = mSessions[endpoint];
        if (!slot) slot = std::make_shared<Session>();
        if (sp<Connection> c = controlLocked(*slot)) return c;
        session = slot;
    }
    // The service manager is only ever dialed.
    if (mSelf == kServiceManagerEndpoint) return nullptr;
    // Dialed without a lock held, so that a peer slow to accept holds up only the threads
    // that need it; threads that dial at once keep the first connection made.
    bool unreachable = false;
    sp<Connection> conn = dial(endpoint, ConnectionRole::kControl, &unreachable);
    if (conn == nullptr) {
        // A process whose socket is gone is dead. The service manager may simply not be up
        // yet, so it is never given up on.
        if (unreachable && endpoint != kServiceManagerEndpoint) peerDied(endpoint);
        return nullptr;
    }
    sp<Connection> first;
    {
        Mutex::Autolock l(mSessionLock);
        auto it = mSessions.find(endpoint);
        if (mDeadPeers.count(endpoint) != 0 || it == mSessions.end() || it->second != session) {
            conn->shutdown();
            return nullptr;
        }
        first = controlLocked(*session);
        if (first == nullptr) session->control = conn;
    }
    if (first != nullptr) {
        conn->sayGoodbye();
        return first;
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
    // A Unix socket's connect waits for room in a full backlog as long as the socket's send
    // time-out says, and returns EAGAIN then: that is the dial's bound. (Without one it waits
    // for good; a non-blocking connect fails at once and cannot be waited on.)
    timeval bound{kDialDeadlineMs / 1000, (kDialDeadlineMs % 1000) * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        *unreachable = err == ENOENT || err == ECONNREFUSED;
        if (err == EAGAIN || err == EINPROGRESS) {
            __android_log_print(ANDROID_LOG_WARN, kLogTag,
                                "peer pid %d took no new connection within %d ms (its backlog "
                                "is full); giving up",
                                int(endpointPid(endpoint)), kDialDeadlineMs);
        }
        ::close(fd);
        return nullptr;
    }
    timeval none{0, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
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
    const FrameHeader hello = helloFrame(mSelf, role);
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
        Mutex::Autolock l(mSessionLock);
        auto session = mSessions.find(endpoint);
        if (session == mSessions.end() || mDeadPeers.count(endpoint) != 0) {
            conn->shutdown();
            return nullptr;
        }
        auto& calls = session->second->calls;
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const sp<Connection>& c) { return c->closed(); }),
                    calls.end());
        calls.push_back(conn);
    }
    tCalls.conns[endpoint] = conn;
    return conn;
}

bool Transport::frameToServe(const sp<Connection>& conn, Connection::Pull pull,
                             const FrameHeader& h, bool* watch) {
    *watch = pull == Connection::Pull::kWait;
    if (pull == Connection::Pull::kWait) return false;
    if (pull == Connection::Pull::kEnded) {
        connectionEnded(conn, false);
        return false;
    }
    if (h.frameType() == FrameType::kGoodbye) {
        connectionEnded(conn, true);
        return false;
    }
    return true;
}

void Transport::connectionEnded(const sp<Connection>& conn, bool goodbye) {
    conn->shutdown();
    if (conn->role() == Connection::Role::kGreeting) return;
    if (!goodbye) {
        peerDied(conn->peer(), conn.get());
        return;
    }
    // Let go of after the lock: the connection's last reference, the peer's entry and the
    // objects that only it held.
    sp<Connection> gone = conn;
    std::shared_ptr<Session> forgotten;
    std::vector<sp<BBinder>> dropped;
    Mutex::Autolock l(mSessionLock);
    auto it = mSessions.find(conn->peer());
    if (it == mSessions.end()) return;
    auto& accepted = it->second->accepted;
    accepted.erase(std::remove(accepted.begin(), accepted.end(), conn), accepted.end());
    if (connectedLocked(*it->second)) return;
    // Its last connection closed on purpose: the peer has gone, and nothing would tell us of
    // its end later. What it held is let go of, and its entries go.
    forgotten = std::move(it->second);
    mSessions.erase(it);
    mNodes.forget(conn->peer(), &dropped);
}

bool Transport::connectedLocked(const Session& session) const {
    const auto open = [](const sp<Connection>& c) { return c != nullptr && !c->closed(); };
    return open(session.control) ||
           std::any_of(session.accepted.begin(), session.accepted.end(), open) ||
           std::any_of(session.calls.begin(), session.calls.end(), open);
}

}  // namespace android::hostbinder
