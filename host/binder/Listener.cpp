// Host binder: our listening socket, the watch on it, and the greetings of accepted peers.

#include "Transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>
#include <map>

#include <android/log.h>

#include "Connection.h"
#include "Sockets.h"

namespace android::hostbinder {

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
    clearStaleSockets();
    return mLoop.start(fd);
}

void Transport::removeOwnSocketAtExit() {
    if (getpid() != mPid) return;  // a forked child's exit is not ours
    mExiting = true;
    // Only the file we bound: another process's socket under the same name (a service
    // manager started after us) stays.
    const std::string path = socketPath(mSelf);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == mSocketDev && st.st_ino == mSocketIno) {
        ::unlink(path.c_str());
    }
}

void Transport::clearStaleSockets() {
    DIR* dir = ::opendir(mDir.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        // Endpoint sockets only: their names are never used again, so a stale one stays stale.
        // The service manager's socket is taken over by the next one that listens.
        unsigned long long endpoint = 0;
        char tail = 0;
        if (std::strlen(e->d_name) != 3 + 16 ||
            std::sscanf(e->d_name, "ep-%16llx%c", &endpoint, &tail) != 1) {
            continue;
        }
        const pid_t pid = pid_t(endpointPid(endpoint));
        if (pid == mPid || pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        // Its process is gone; a descriptor of it that a child inherited may still listen.
        const std::string path = mDir + "/" + e->d_name;
        sockaddr_un addr;
        if (!fillAddress(path, &addr)) continue;
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) continue;
        const bool refused =
                ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
                errno == ECONNREFUSED;
        ::close(probe);
        if (refused) ::unlink(path.c_str());
    }
    ::closedir(dir);
}

status_t Transport::claimServiceManagerFolder() {
    if (mFolderLock >= 0) return OK;  // ours for the process's life
    const std::string path = mDir + "/servicemanager.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -errno;
    // A record lock: the kernel drops it with its process, however that ends, and tells a
    // second one who holds it. Only this descriptor ever opens the file in this process (closing
    // any other would drop the lock).
    for (int attempt = 0;; ++attempt) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &lock) == 0) {
            mFolderLock = fd;
            return OK;
        }
        const int err = errno;
        if (err != EAGAIN && err != EACCES) {
            ::close(fd);
            return -err;
        }
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                                "servicemanager pid %d already serves %s; not starting another",
                                int(holder.l_pid), mDir.c_str());
            ::close(fd);
            return ALREADY_EXISTS;
        }
        // Its holder ended between the two: the lock is free again.
        if (attempt >= 100) {
            ::close(fd);
            return ALREADY_EXISTS;
        }
    }
}

status_t Transport::bindListener(uint64_t endpoint, int* out) {
    const std::string path = socketPath(endpoint);
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return BAD_VALUE;
    if (endpoint == kServiceManagerEndpoint) {
        // A folder has one service manager: the one that holds the folder's lock, which alone
        // replaces the socket (a dead one's stale socket included). A second one does not
        // start, and touches nothing.
        const status_t claimed = claimServiceManagerFolder();
        if (claimed != OK) return claimed;
    }
    // The socket is bound under a name of its own, made owner-only and listening, and only then
    // renamed into place (replacing a stale one at once), so that nobody ever finds it with the
    // umask's mode or not yet listening. Where the longer name does not fit, it is bound in place.
    const std::string fresh = path + ".new";
    sockaddr_un freshAddr;
    const bool viaFresh = fillAddress(fresh, &freshAddr);
    const std::string& bound = viaFresh ? fresh : path;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    ::unlink(bound.c_str());
    struct stat st;
    if (::bind(fd, reinterpret_cast<sockaddr*>(viaFresh ? &freshAddr : &addr),
               sizeof(sockaddr_un)) != 0 ||
        ::chmod(bound.c_str(), 0600) != 0 || ::listen(fd, 128) != 0 ||
        (viaFresh && ::rename(fresh.c_str(), path.c_str()) != 0) ||
        ::lstat(path.c_str(), &st) != 0) {
        const status_t err = -errno;
        if (viaFresh) ::unlink(fresh.c_str());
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
        if (conn->stalled(now)) conn->cutOffStalled();
    }
}

void Transport::checkOwnSocket() {
    if (mExiting) return;  // removed on purpose as the process ends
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
    __android_log_print(ANDROID_LOG_WARN, kLogTag,
                        "this process's socket %s was deleted or replaced; listening again%s",
                        path.c_str(), next == old ? "" : " as a new endpoint");
    mSelf = next;
    mLoop.replaceListener(fd);
    if (next == old) return;
    // No one who dials us reaches the old endpoint any more: it ends for everyone at once.
    // Our peers count nothing for it now, so every proxy we hold is dead, and a later one of
    // the same object starts afresh. Handle 0 alone stays: it names whichever service
    // manager listens, and is told of this loss as of that one's death, each time.
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<sp<BBinder>> dropped;
    std::vector<sp<BpBinder>> proxies;
    {
        Mutex::Autolock s(mSessionLock);
        for (auto& [endpoint, session] : mSessions) sessions.push_back(session);
        mSessions.clear();
        mDeadPeers.clear();
        mNodes.forgetAll(&dropped);
        Mutex::Autolock l(mProxyLock);
        for (auto it = mProxies.begin(); it != mProxies.end();) {
            if (sp<BpBinder> proxy = reviveLocked(it->second)) proxies.push_back(std::move(proxy));
            const bool context = it->first == std::make_pair(kServiceManagerEndpoint,
                                                             kContextObject);
            it = context ? std::next(it) : mProxies.erase(it);
        }
    }
    for (const auto& session : sessions) shutdownAll(*session);
    for (sp<BpBinder>& proxy : proxies) {
        if (proxy->ownerEndpoint() == kServiceManagerEndpoint) {
            mPool.post([proxy] { proxy->contextDied(); });
        } else if (proxy->markDead()) {
            deliverObituary(proxy.get());
        }
    }
}

void Transport::onAccepted(int fd) {
    ucred cred;
    if (!peerCredentials(fd, &cred) || cred.uid != geteuid()) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "refused a peer of another user");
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
    const auto role = hello.role();
    if (hello.version() != kProtocolVersion) return false;
    // The service manager never dials, and a peer's endpoint names its own pid.
    if (endpoint == kServiceManagerEndpoint || endpoint == mSelf) return false;
    if (pid_t(endpointPid(endpoint)) != conn->peerPid()) return false;
    if (role != ConnectionRole::kControl && role != ConnectionRole::kCall) return false;
    Mutex::Autolock l(mSessionLock);
    if (mDeadPeers.count(endpoint) != 0) return false;
    auto& session = mSessions[endpoint];
    if (!session) session = std::make_shared<Session>();
    conn->greeted(endpoint, role == ConnectionRole::kControl ? Connection::Role::kControlIn
                                                             : Connection::Role::kCallIn);
    session->accepted.push_back(conn);
    return true;
}

}  // namespace android::hostbinder
