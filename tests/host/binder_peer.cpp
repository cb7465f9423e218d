// A peer process for the host binder tests.
//
//   binder_peer serve NAME [FDS]  registers a test service under NAME, serves until stdin ends
//                               or says "quit" (a return from main) or "exit" (exit());
//                               with FDS, may then open only FDS more descriptors
//   binder_peer as-user UID NAME  drops to UID and looks NAME up; prints "found" or "none"
//   binder_peer call NAME         looks NAME up and asks it for its pid; prints "pid N" or
//                               "none"
//   binder_peer hoard PREFIX COUNT LEN  registers up to COUNT names of LEN characters for one
//                               object, until the first refusal; prints "added N STATUS"
//                               (STATUS of the refusal, 0 for none), serves until stdin ends
//   binder_peer flood KIND NAME   a peer that does not read: looks NAME up (the service manager
//                               when NAME is "-"), then, speaking as itself on a connection of
//                               its own, asks for answers without reading any, as long as its
//                               socket takes them: KIND "calls" (transactions on a call
//                               connection) or "acquires" (acquisitions of the object on a
//                               control connection). Prints "flooding N" (frames sent), then
//                               "cut off" once the other side shut the connection; waits for
//                               stdin to end.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/Mutex.h>

#include "BinderPool.h"
#include "PeerCodes.h"
#include "Transport.h"
#include "Wire.h"

using namespace android;

namespace {

// An object of the peer's own that counts how many of its kind are alive.
class Counted : public BBinder {
public:
    Counted() { ++live; }
    ~Counted() override { --live; }
    static inline std::atomic<int> live{0};
};

class TestService : public BBinder {
public:
    const String16& getInterfaceDescriptor() const override {
        // Never destroyed: binder threads may still answer while the process exits.
        static const String16* kDescriptor = new String16("hostbinder.test.Peer");
        return *kDescriptor;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case peer::ECHO: {
                // Every item kind, read typed and written back in the same order.
                (void)reply->writeInt32(data.readInt32());
                (void)reply->writeInt64(data.readInt64());
                (void)reply->writeBool(data.readBool());
                (void)reply->writeString8(data.readString8());
                (void)reply->writeString16(data.readString16());
                (void)reply->writeCString(data.readCString());
                uint8_t raw[6] = {};
                (void)data.read(raw, sizeof(raw));
                (void)reply->write(raw, sizeof(raw));
                (void)reply->writeStrongBinder(data.readStrongBinder());
                (void)reply->writeStrongBinder(data.readStrongBinder());
                return OK;
            }
            case peer::ECHO_PAIRS: {
                const int32_t n = data.readInt32();
                (void)reply->writeInt32(n);
                for (int32_t i = 0; i < n; ++i) {
                    (void)reply->writeInt32(data.readInt32());
                    (void)reply->writeStrongBinder(data.readStrongBinder());
                }
                return OK;
            }
            case peer::DUP_FDS: {
                const int32_t n = data.readInt32();
                const int fd = data.readFileDescriptor();
                if (fd < 0) return BAD_VALUE;
                for (int32_t i = 0; i < n; ++i) {
                    status_t err = reply->writeDupFileDescriptor(fd);
                    if (err != OK) return err;
                }
                return OK;
            }
            case peer::CALL_BACK: {
                sp<IBinder> cb = data.readStrongBinder();
                const int32_t value = data.readInt32();
                if (cb == nullptr) return BAD_VALUE;
                Parcel req, rep;
                (void)req.writeInt32(value);
                status_t err = cb->transact(peer::CALL_BACK, req, &rep);
                if (err != OK) return err;
                return reply->writeInt32(rep.readInt32() + 1);
            }
            case peer::HOLD: {
                Mutex::Autolock l(mLock);
                mHeld = data.readStrongBinder();
                return OK;
            }
            case peer::GIVE_BACK: {
                Mutex::Autolock l(mLock);
                return reply->writeStrongBinder(mHeld);
            }
            case peer::DROP: {
                sp<IBinder> held;
                {
                    Mutex::Autolock l(mLock);
                    held = std::move(mHeld);
                    mHeld.clear();
                }
                return OK;
            }
            case peer::NEW_OBJECT:
                return reply->writeStrongBinder(new Counted());
            case peer::LIVE_OBJECTS:
                return reply->writeInt32(Counted::live.load());
            case peer::GET_PID:
                return reply->writeInt32(getpid());
            case peer::CALLING_PID:
                return reply->writeInt32(IPCThreadState::self()->getCallingPid());
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    Mutex mLock;
    sp<IBinder> mHeld GUARDED_BY(mLock);
};

// Lowers the process's descriptor limit to what it has open now plus `spare`.
void limitDescriptors(int spare) {
    int open = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++open;
        closedir(d);
    }
    rlimit lim{rlim_t(open + spare), rlim_t(open + spare)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::perror("setrlimit");
}

int serve(const char* name, int spareFds) {
    sp<TestService> service = new TestService();
    status_t err = defaultServiceManager()->addService(String16(name), service);
    if (err != OK) {
        std::fprintf(stderr, "addService failed: %d\n", int(err));
        return 1;
    }
    vt::startBinderPoolForLife();
    if (spareFds >= 0) limitDescriptors(spareFds);
    std::printf("ready %d\n", int(getpid()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line == "exit") std::exit(0);
    }
    return 0;
}

int asUser(const char* uid, const char* name) {
    const uid_t u = uid_t(std::atoi(uid));
    if (setgid(u) != 0 || setuid(u) != 0) {
        std::perror("setuid");
        return 2;
    }
    sp<IBinder> b = defaultServiceManager()->checkService(String16(name));
    std::printf("%s\n", b != nullptr ? "found" : "none");
    return 0;
}

int call(const char* name) {
    sp<IBinder> b = defaultServiceManager()->checkService(String16(name));
    Parcel data, reply;
    if (b == nullptr || b->transact(peer::GET_PID, data, &reply) != OK) {
        std::printf("none\n");
        return 1;
    }
    std::printf("pid %d\n", reply.readInt32());
    return 0;
}

// The name number `i` of a hoarder: PREFIX, the number, then 'x' up to `len` characters.
std::string hoardName(const std::string& prefix, int i, size_t len) {
    std::string name = prefix + std::to_string(i) + ".";
    if (name.size() < len) name.append(len - name.size(), 'x');
    return name;
}

int hoard(const char* prefix, int count, int len) {
    sp<TestService> service = new TestService();
    int added = 0;
    status_t refused = OK;
    for (; added < count; ++added) {
        refused = defaultServiceManager()->addService(
                String16(hoardName(prefix, added, size_t(len)).c_str()), service);
        if (refused != OK) break;
    }
    vt::startBinderPoolForLife();
    std::printf("added %d %d\n", added, int(refused));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int flood(const std::string& kind, const std::string& name) {
    namespace hb = android::hostbinder;
    uint64_t owner = hb::kServiceManagerEndpoint;
    uint64_t object = hb::kContextObject;
    sp<IBinder> b;
    if (name != "-") {
        b = defaultServiceManager()->checkService(String16(name.c_str()));
        if (b == nullptr || b->remoteBinder() == nullptr) {
            std::fprintf(stderr, "no %s\n", name.c_str());
            return 1;
        }
        owner = b->remoteBinder()->ownerEndpoint();
        object = b->remoteBinder()->objectId();
    } else {
        (void)defaultServiceManager();
    }
    char file[32];
    if (owner == hb::kServiceManagerEndpoint) {
        std::snprintf(file, sizeof(file), "/servicemanager");
    } else {
        std::snprintf(file, sizeof(file), "/ep-%016llx", (unsigned long long)owner);
    }
    const std::string path = std::string(std::getenv("HOST_BINDER_DIR")) + file;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::perror("connect");
        return 1;
    }
    const bool calls = kind == "calls";
    const hb::FrameHeader hello = hb::helloFrame(
            hb::Transport::get().selfEndpoint(),
            calls ? hb::ConnectionRole::kCall : hb::ConnectionRole::kControl);
    if (::send(fd, &hello, sizeof(hello), MSG_NOSIGNAL) != ssize_t(sizeof(hello))) return 1;
    // Far more answers than a socket holds unread. The first ones go before we say so, each
    // given a second (the other side, when it waits for us to read, takes none); the rest
    // after, as long as the other side takes them.
    timeval bound{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    auto frame = [calls, object](uint64_t txn) {
        return calls ? hb::transactionFrame(txn, object, peer::GET_PID, 0)
                     : hb::acquireFrame(txn, object);
    };
    uint64_t txn = 1;
    for (; txn <= 2000; ++txn) {
        const hb::FrameHeader h = frame(txn);
        if (::send(fd, &h, sizeof(h), MSG_NOSIGNAL) != ssize_t(sizeof(h))) break;
    }
    std::printf("flooding %llu\n", (unsigned long long)(txn - 1));
    std::fflush(stdout);
    std::thread([fd, frame, txn]() mutable {
        timeval none{0, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
        for (; txn <= 20000; ++txn) {
            const hb::FrameHeader h = frame(txn);
            if (::send(fd, &h, sizeof(h), MSG_NOSIGNAL) != ssize_t(sizeof(h))) break;
        }
    }).detach();
    // Still not reading: the other side's shutdown shows as a hang-up.
    std::thread([fd] {
        pollfd p{fd, POLLRDHUP, 0};
        while (::poll(&p, 1, -1) >= 0 && (p.revents & (POLLRDHUP | POLLHUP)) == 0) {
        }
        std::printf("cut off\n");
        std::fflush(stdout);
    }).detach();
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2], -1);
    if (argc == 4 && std::string(argv[1]) == "serve") return serve(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::string(argv[1]) == "as-user") return asUser(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "call") return call(argv[2]);
    if (argc == 5 && std::string(argv[1]) == "hoard") {
        return hoard(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (argc == 4 && std::string(argv[1]) == "flood") return flood(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: binder_peer serve NAME [FDS] | as-user UID NAME | call NAME | "
                 "hoard PREFIX COUNT LEN | flood KIND NAME\n");
    return 2;
}
