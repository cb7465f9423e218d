// A stand-in for the VT service that sends the library what a well-behaved service never
// would. It registers "media.VTS", keeps the callback of the last SETUP_VTSERVICE, answers every
// request with 0, and speaks JSON lines like vt-service:
//   out: {"event":"ready"}, {"event":"transaction","code":C,"name":N} per request received
//   in:  {"cmd":"raw","code":C,"hex":H}       transacts C on the callback with the bytes H as
//                                            its whole data (a token or not, short or long)
//        {"cmd":"binder","what":W}            a well-formed event (id 1, msg 400) whose
//                                            producer slot holds W: "self" (the callback's
//                                            own binder), "peer" (this service's binder) or
//                                            "null"
//        {"cmd":"garbage"}                    malformed frames on fresh connections to the
//                                            callback's process, each of which must be cut
//                                            off, and a stranger that calls the callback (cut
//                                            off too)
//   each command answers {"event":"reply","cmd":…,"ok":true,…} ("status" of the transaction).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "BinderPool.h"
#ifndef VT_PLATFORM_BINDER
#include "Wire.h"  // garbage: the host binder's frames
#endif

using namespace android;
using nlohmann::json;

namespace {

const String16 kServiceDescriptor("android.hardware.IVTService");
const String16 kClientDescriptor("android.hardware.IVTClient");
constexpr uint32_t kNotifyCallback = 2;

std::mutex gLock;  // guards gClient and stdout
sp<IBinder> gClient;

void emit(const json& record) {
    std::lock_guard<std::mutex> hold(gLock);
    std::printf("%s\n", record.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

sp<IBinder> client() {
    std::lock_guard<std::mutex> hold(gLock);
    return gClient;
}

class Peer : public BBinder {
public:
    const String16& getInterfaceDescriptor() const override { return kServiceDescriptor; }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code < FIRST_CALL_TRANSACTION || code > LAST_CALL_TRANSACTION) {
            return BBinder::onTransact(code, data, reply, flags);
        }
        if (!data.enforceInterface(kServiceDescriptor)) {
            emit({{"event", "transaction"}, {"code", code}, {"error", "token"}});
            return PERMISSION_DENIED;
        }
        if (code == FIRST_CALL_TRANSACTION) {
            sp<IBinder> callback = data.readStrongBinder();
            std::lock_guard<std::mutex> hold(gLock);
            gClient = callback;
        }
        emit({{"event", "transaction"}, {"code", code},
              {"name", code == FIRST_CALL_TRANSACTION ? "SETUP_VTSERVICE" : "REQUEST"}});
        return reply->writeInt32(0);
    }
};

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

#ifndef VT_PLATFORM_BINDER
// --- garbage on the wire ------------------------------------------------------------------

using hostbinder::FrameHeader;
using hostbinder::FrameType;

int dialProcessOf(const sp<IBinder>& binder) {
    const char* dir = std::getenv("HOST_BINDER_DIR");
    char name[40];
    std::snprintf(name, sizeof name, "/ep-%016llx",
                  (unsigned long long)binder->remoteBinder()->ownerEndpoint());
    const std::string path = std::string(dir != nullptr ? dir : "") + name;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    return fd;
}

// True when the other side closes the connection (cuts us off) within the bound.
bool cutOff(int fd) {
    char buf[256];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

FrameHeader frame(FrameType type, uint64_t target = 0, uint32_t dataSize = 0, uint32_t objects = 0) {
    FrameHeader h{};
    h.type = uint32_t(type);
    h.txnId = 9;
    h.target = target;
    h.dataSize = dataSize;
    h.objectCount = objects;
    return h;
}

// A HELLO under a new endpoint of this process that is not its own: cutting the connection off
// makes the callback's process count that endpoint as dead, not this service, and every case
// gets past the HELLO on its own merits.
FrameHeader hello(int32_t role) {
    static uint32_t next = 0x5eed;
    FrameHeader h = frame(FrameType::kHello, (uint64_t(getpid()) << 32) | next++);
    h.code = hostbinder::kProtocolVersion;
    h.status = role;
    return h;
}

std::vector<uint8_t> bytesOf(const std::vector<FrameHeader>& headers, const std::vector<uint8_t>& tail = {}) {
    std::vector<uint8_t> out;
    for (const FrameHeader& h : headers) {
        const auto* p = reinterpret_cast<const uint8_t*>(&h);
        out.insert(out.end(), p, p + sizeof h);
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

json garbage(const sp<IBinder>& callback) {
    const uint64_t object = callback->remoteBinder()->objectId();
    FrameHeader unknownType = frame(FrameType::kTransaction, object);
    unknownType.type = 99;
    std::vector<uint8_t> badOffset(24 + 4, 0);
    badOffset[24] = 8;  // a binder record at 8 would end past the 24 data bytes
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
            {"random bytes", std::vector<uint8_t>(64, 0xa5)},
            {"a call before any hello", bytesOf({frame(FrameType::kTransaction, object)})},
            {"a hello naming another process",
             bytesOf({[] {
                 FrameHeader h = hello(1);
                 h.target = (uint64_t(1) << 32) | 1;
                 return h;
             }()})},
            {"an unknown frame type", bytesOf({hello(1), unknownType})},
            {"a length over the limit",
             bytesOf({hello(1), frame(FrameType::kTransaction, object, 64u << 20)})},
            {"an object offset outside the data",
             bytesOf({hello(1), frame(FrameType::kTransaction, object, 24, 1)}, badOffset)},
            {"a reply nobody asked for", bytesOf({hello(1), frame(FrameType::kReply)})},
    };
    json results = json::array();
    for (const auto& c : cases) {
        int fd = dialProcessOf(callback);
        bool cut = false;
        if (fd >= 0) {
            cut = ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL) == ssize_t(c.bytes.size()) &&
                  cutOff(fd);
            ::close(fd);
        }
        results.push_back({{"name", c.name}, {"cutOff", cut}});
    }

    // A well-formed event from a process the callback was never handed to: refused.
    Parcel event;
    (void)event.writeInterfaceToken(kClientDescriptor);
    for (int32_t v : {1, 401, 0, 0, 0}) (void)event.writeInt32(v);
    (void)event.writeString8(String8("stranger"));
    (void)event.writeString8(String8("stranger"));
    std::vector<uint8_t> payload(event.data(), event.data() + event.dataSize());
    FrameHeader call = frame(FrameType::kTransaction, object, uint32_t(payload.size()));
    call.code = kNotifyCallback;
    // The stranger was never handed the callback: it gets no answer, only the end.
    bool strangerCutOff = false;
    int fd = dialProcessOf(callback);
    if (fd >= 0) {
        const auto bytes = bytesOf({hello(1), call}, payload);
        FrameHeader answer{};
        strangerCutOff =
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()) &&
                ::recv(fd, &answer, sizeof answer, MSG_WAITALL) <= 0;
        ::close(fd);
    }
    return {{"cases", results}, {"strangerCutOff", strangerCutOff}};
}
#endif  // VT_PLATFORM_BINDER

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    sp<Peer> peer = new Peer();
    if (defaultServiceManager()->addService(String16("media.VTS"), peer) != NO_ERROR) {
        std::fprintf(stderr, "hostile_peer: cannot register\n");
        return 1;
    }
    vt::startBinderPoolForLife();
    emit({{"event", "ready"}, {"name", "media.VTS"}, {"pid", getpid()}});
    for (std::string line; std::getline(std::cin, line);) {
        const json cmd = json::parse(line, nullptr, false);
        const std::string name = cmd.is_object() ? cmd.value("cmd", "") : "";
        json reply = {{"event", "reply"}, {"cmd", name}, {"ok", true}};
        const sp<IBinder> callback = client();
        if (callback == nullptr || callback->remoteBinder() == nullptr) {
            emit({{"event", "error"}, {"message", "no registered client"}});
            continue;
        }
        if (name == "raw") {
            const std::vector<uint8_t> bytes = fromHex(cmd.value("hex", ""));
            Parcel data, answer;
            (void)data.setData(bytes.data(), bytes.size());
            reply["status"] = callback->transact(cmd.value("code", 0u), data, &answer, 0);
        } else if (name == "binder") {
            const std::string what = cmd.value("what", "");
            Parcel data, answer;
            (void)data.writeInterfaceToken(kClientDescriptor);
            for (int32_t v : {1, 400, 0, 0, 0}) (void)data.writeInt32(v);
            (void)data.writeString8(String8(what.c_str()));
            (void)data.writeString8(String8(""));
            (void)data.writeStrongBinder(what == "self" ? callback : what == "peer" ? sp<IBinder>(peer) : nullptr);
            reply["status"] = callback->transact(kNotifyCallback, data, &answer, 0);
        } else if (name == "garbage") {
#ifdef VT_PLATFORM_BINDER
            // There are no frames to forge on the kernel's binder.
            emit({{"event", "error"}, {"message", "garbage is the host binder's only"}});
            continue;
#else
            reply.update(garbage(callback));
#endif
        } else {
            emit({{"event", "error"}, {"message", "unknown command"}});
            continue;
        }
        emit(reply);
    }
    _exit(0);
}
