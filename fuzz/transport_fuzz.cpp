// Fuzz target: the host binder's frame decoder as a peer feeds it, through a real transport.
//
// The process is the service manager of a private binder directory. Each input is one peer:
// a socket pair whose one end becomes an accepted connection, exactly as the listener makes
// one, and whose other end the target writes the input to while it
// reads everything the transport answers. Frames are validated, payloads become parcels
// (binder records become local objects or proxies) and transactions reach TransportPeer.h's
// echo services, whose replies, acquisitions and releases travel back.
//
// Checked: no crash, no bad read, no hang; every frame the transport sends passes the checks
// the transport applies to what it receives; the connection is let go when the stream ends.

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "Connection.h"
#include "FuzzSupport.h"
#include "Transport.h"
#include "TransportPeer.h"
#include "Wire.h"

using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
namespace hb = android::hostbinder;
namespace tp = vtfuzz::transport;

namespace {

class EchoService : public android::BBinder {
public:
    const String16& getInterfaceDescriptor() const override {
        static const String16 kDescriptor(tp::kEchoDescriptor);
        return kDescriptor;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
};

sp<EchoService>& echo() {
    static sp<EchoService>* e = new sp<EchoService>(new EchoService);
    return *e;
}

status_t EchoService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                 uint32_t flags) {
    // The transport hands over a parcel that is read from its start and holds its records.
    FUZZ_CHECK(data.dataPosition() == 0);
    FUZZ_CHECK(data.objectsCount() * Parcel::kBinderRecordSize <= data.dataSize());
    if (code == tp::kEchoData) return reply->write(data.data(), data.dataSize());
    if (code < tp::kGiveEcho || code > tp::kReadAll) {
        return BBinder::onTransact(code, data, reply, flags);
    }
    if (!data.enforceInterface(getInterfaceDescriptor())) return android::PERMISSION_DENIED;
    switch (code) {
        case tp::kGiveEcho:
            return reply->writeStrongBinder(echo());
        case tp::kEchoBinders: {
            size_t found = 0;
            for (size_t pos = data.dataPosition(); pos + Parcel::kBinderRecordSize <= data.dataSize();
                 pos += 4) {
                data.setDataPosition(pos);
                sp<IBinder> b;
                if (data.readNullableStrongBinder(&b) != OK) continue;
                ++found;
                status_t err = reply->writeStrongBinder(b);
                if (err != OK) return err;
            }
            // Every record that the frame named is in the parcel at its offset.
            FUZZ_CHECK(found <= data.objectsCount());
            return OK;
        }
        case tp::kReadAll:
            while (data.dataAvail() > 0) {
                const size_t before = data.dataPosition();
                (void)data.readInt32();
                const String8 s8 = data.readString8();
                FUZZ_CHECK(s8.string()[s8.length()] == '\0');
                const String16 s16 = data.readString16();
                FUZZ_CHECK(s16.string()[s16.size()] == 0);
                (void)data.readStrongBinder();
                if (data.dataPosition() == before) break;
            }
            return reply->writeInt32(int32_t(data.dataPosition()));
    }
    return OK;
}

std::string gDir;
bool gVerbose = false;

void removeDir() {
    ::unlink((gDir + "/servicemanager").c_str());
    ::rmdir(gDir.c_str());
}

// Checks every whole frame in `in` as the transport checks what it receives, and drops them.
void checkSent(std::vector<uint8_t>* in) {
    size_t at = 0;
    for (;;) {
        hb::FrameHeader h;
        if (in->size() - at < sizeof(h)) break;
        std::memcpy(&h, in->data() + at, sizeof(h));
        FUZZ_CHECK(hb::validateHeader(h) == OK);
        const size_t len = hb::payloadSize(h);
        if (in->size() - at - sizeof(h) < len) break;
        FUZZ_CHECK(hb::validatePayload(h, in->data() + at + sizeof(h), len) == OK);
        // What an accepted connection sends: replies, acquisition answers, releases, and the
        // room of oneway calls that it finished.
        const auto type = hb::FrameType(h.type);
        if (gVerbose) {
            std::fprintf(stderr, "transport sent: type %u status %d txn %llu target %llu code %u, "
                         "%u bytes, %u objects\n", h.type, h.status,
                         (unsigned long long)h.txnId, (unsigned long long)h.target, h.code,
                         h.dataSize, h.objectCount);
        }
        FUZZ_CHECK(type == hb::FrameType::kReply || type == hb::FrameType::kAcquireReply ||
                   type == hb::FrameType::kRelease || type == hb::FrameType::kOnewayDone);
        at += sizeof(h) + len;
    }
    in->erase(in->begin(), in->begin() + at);
}

// Writes `out` to the socket while taking in what comes back, then reads to the end.
void pump(int fd, const std::vector<uint8_t>& out) {
    std::vector<uint8_t> in;
    size_t written = 0;
    bool writing = true;
    uint8_t buf[4096];
    if (out.empty()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
    }
    for (;;) {
        pollfd p{fd, short(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0) {
            FUZZ_CHECK(errno == EINTR);
            continue;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                break;  // the transport reset the connection
            }
            in.insert(in.end(), buf, buf + n);
            checkSent(&in);
        }
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::send(fd, out.data() + written, out.size() - written,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) written += size_t(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == out.size()) {
                // Done, or the transport cut the peer off: the rest would not be read.
                ::shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
    }
    // Frames end whole: the transport never stops halfway through one of its own.
    FUZZ_CHECK(in.empty());
}

// Feeds one peer's stream to a fresh accepted connection and waits until it is let go.
void runPeer(const std::vector<uint8_t>& stream) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    hb::Transport& transport = hb::Transport::get();
    const size_t before = transport.connectionCount();
    transport.adopt(fds[0], ::getpid(), ::geteuid());
    pump(fds[1], stream);
    ::close(fds[1]);
    // The connection is let go when the stream ends, and with it every reference the
    // transport held. One that is still read long after is a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (transport.connectionCount() > before) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        sched_yield();
    }
}

uint64_t gPeers = 0;

std::vector<uint8_t> streamFor(const uint8_t* data, size_t size, uint8_t control,
                               uint64_t endpoint) {
    std::vector<uint8_t> out;
    if (control & tp::kHarnessHello) {
        hb::FrameHeader hello{};
        hello.type = uint32_t(hb::FrameType::kHello);
        hello.target = endpoint;
        hello.code = hb::kProtocolVersion;
        hello.status = int32_t((control & tp::kCallRole) ? hb::ConnectionRole::kCall
                                                         : hb::ConnectionRole::kControl);
        const auto* h = reinterpret_cast<const uint8_t*>(&hello);
        out.insert(out.end(), h, h + sizeof(hello));
    }
    const size_t start = out.size();
    out.insert(out.end(), data, data + size);
    const uint64_t echoNumber = hb::Transport::get().objectNumber(echo());
    for (size_t i = start; i + sizeof(tp::kPeerMarker) <= out.size(); ++i) {
        if (std::memcmp(out.data() + i, tp::kPeerMarker, sizeof(tp::kPeerMarker)) == 0) {
            std::memcpy(out.data() + i, &endpoint, sizeof(endpoint));
            i += sizeof(endpoint) - 1;
        } else if (std::memcmp(out.data() + i, &tp::kEchoObject, sizeof(tp::kEchoObject)) == 0) {
            std::memcpy(out.data() + i, &echoNumber, sizeof(echoNumber));
            i += sizeof(echoNumber) - 1;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vtfuzz::quietLogs();
    const char* verbose = std::getenv("VT_FUZZ_VERBOSE");
    gVerbose = verbose != nullptr && verbose[0] == '1';
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/vtfuzz-transport.XXXXXX";
    FUZZ_CHECK(::mkdtemp(&templ[0]) != nullptr);
    gDir = templ;
    std::atexit(removeDir);
    ::setenv("HOST_BINDER_DIR", gDir.c_str(), 1);
    sp<EchoService> context = new EchoService;
    FUZZ_CHECK(hb::Transport::startAsServiceManager(context) == OK);
    // Calls and death notices are served on the pool, which a process starts itself.
    android::ProcessState::self()->startThreadPool();
    (void)echo();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[size - 1];
    const uint64_t endpoint = uint64_t(uint32_t(::getpid())) << 32 | uint32_t(++gPeers);
    runPeer(streamFor(data, size - 1, control, endpoint));
    return 0;
}
