// A lean stand-in for the VT service, for the JVM benchmarks: it speaks the service's side of the
// requests without recording them, sends events on command, and answers raw AF_UNIX round trips
// from the same process, so that figure and baseline are measured between the same two
// processes.
//
//   bench_vts_peer NAME SOCKET_PATH
//
// NAME ("-" for none) is registered with the service manager of HOST_BINDER_DIR; every request
// is answered with status 0, and SETUP_VTSERVICE keeps the caller's callback. On SOCKET_PATH
// each accepted connection first sends two uint32 (request bytes, reply bytes) and is then
// answered with that many reply bytes for every request it sends.
//
// stdout, one line each: "ready EVENT_FRAME_BYTES" once serving (the size on the wire of one
// event), then one answer per command. stdin commands:
//   events N [S]    sends N events to the newest callback, one after another from each of S
//                   sender threads (default 1) at once; answers "events N ELAPSED_NS FAILED"
//   latency N PATH  N events one after another, each timed: PATH gets N int64 nanoseconds
//                   (native byte order); answers "latency N FAILED"
//   binder N NAME   N transactions of the event's parcel to the binder registered as NAME;
//                   answers "binder N ELAPSED_NS" (-1 on failure)
//   raw N Q R PATH  N raw round trips from here to the echo at PATH (Q bytes out, R back,
//                   the same protocol as ours); answers "raw N ELAPSED_NS" (-1 on failure)
//   rawlat N Q R PATH OUT  the same, each timed: OUT gets N int64 nanoseconds; answers
//                   "rawlat N OK" (OK 1 or 0)
//   quit            exits

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "BinderPool.h"
#include "FdIo.h"

using namespace android;

namespace {

using vtbench::nowNs;
using vtbench::readFully;
using vtbench::writeFully;

const String16 kServiceDescriptor("android.hardware.IVTService");
const String16 kClientDescriptor("android.hardware.IVTClient");
constexpr uint32_t kSetupCode = 1;
constexpr uint32_t kLastCode = 21;
constexpr uint32_t kNotifyCallbackCode = 2;
// A host binder frame: a 40-byte header, the parcel data, a 32-bit offset per binder record.
constexpr size_t kFrameHeaderBytes = 40;

class LeanService : public BBinder {
public:
    const String16& getInterfaceDescriptor() const override { return kServiceDescriptor; }

    sp<IBinder> newestClient() {
        std::lock_guard<std::mutex> hold(mLock);
        return mClient;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code < kSetupCode || code > kLastCode) return BBinder::onTransact(code, data, reply, flags);
        if (!data.enforceInterface(kServiceDescriptor)) return reply->writeInt32(PERMISSION_DENIED);
        if (code == kSetupCode) {
            sp<IBinder> client = data.readStrongBinder();
            std::lock_guard<std::mutex> hold(mLock);
            mClient = client;
        }
        return reply->writeInt32(0);
    }

private:
    std::mutex mLock;
    sp<IBinder> mClient;
};

// The event that the benchmark sends: small integers, two one-letter strings, no producer.
status_t writeEvent(Parcel* data) {
    status_t err = data->writeInterfaceToken(kClientDescriptor);
    for (int32_t v : {7, 100, 1, 2, 3}) {
        if (err == OK) err = data->writeInt32(v);
    }
    if (err == OK) err = data->writeString8(String8("a"));
    if (err == OK) err = data->writeString8(String8("b"));
    if (err == OK) err = data->writeStrongBinder(nullptr);
    return err;
}

size_t eventFrameBytes() {
    Parcel data;
    if (writeEvent(&data) != OK) return 0;
    return kFrameHeaderBytes + data.dataSize() + data.objectsCount() * sizeof(uint32_t);
}

void rawEcho(int fd) {
    uint32_t sizes[2] = {0, 0};
    if (readFully(fd, sizes, sizeof(sizes)) && sizes[0] > 0 && sizes[0] <= (1u << 20) &&
        sizes[1] > 0 && sizes[1] <= (1u << 20)) {
        std::vector<char> in(sizes[0]), out(sizes[1]);
        while (readFully(fd, in.data(), in.size()) && writeFully(fd, out.data(), out.size())) {
        }
    }
    ::close(fd);
}

void acceptLoop(int lfd) {
    for (;;) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd >= 0) std::thread(rawEcho, fd).detach();
    }
}

bool sendEvent(const sp<IBinder>& client) {
    Parcel data, reply;
    return client != nullptr && writeEvent(&data) == OK &&
           client->transact(kNotifyCallbackCode, data, &reply, 0) == OK;
}

// count events from each of senders threads at once (one sender: from this thread).
void sendEvents(LeanService& service, long count, int senders) {
    const sp<IBinder> client = service.newestClient();
    std::atomic<long> failed{0};
    const auto send = [&](long n) {
        for (long i = 0; i < n; ++i) {
            if (!sendEvent(client)) failed.fetch_add(1, std::memory_order_relaxed);
        }
    };
    const int64_t start = nowNs();
    if (senders <= 1) {
        send(count);
    } else {
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s) threads.emplace_back(send, count / senders);
        for (auto& t : threads) t.join();
    }
    const int64_t elapsed = nowNs() - start;
    std::printf("events %ld %lld %ld\n", count, static_cast<long long>(elapsed), failed.load());
    std::fflush(stdout);
}

bool writeSamples(const std::string& path, const std::vector<int64_t>& samples) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(samples.data(), sizeof(int64_t), samples.size(), f) == samples.size();
    return std::fclose(f) == 0 && ok;
}

// count events, each timed from its send to its reply.
void eventLatencies(LeanService& service, long count, const std::string& path) {
    const sp<IBinder> client = service.newestClient();
    std::vector<int64_t> samples(static_cast<size_t>(count));
    long failed = 0;
    for (auto& sample : samples) {
        const int64_t start = nowNs();
        if (!sendEvent(client)) ++failed;
        sample = nowNs() - start;
    }
    if (!writeSamples(path, samples)) failed = count;
    std::printf("latency %ld %ld\n", count, failed);
    std::fflush(stdout);
}

// The event's parcel, sent to another binder than the client: the host binder's share of an
// event, without the library.
void binderRoundTrips(long count, const std::string& name) {
    static std::string lookedUp;
    static sp<IBinder> target;
    if (name != lookedUp) {
        target = defaultServiceManager()->checkService(String16(name.c_str()));
        lookedUp = target != nullptr ? name : std::string();
    }
    long long elapsed = -1;
    if (target != nullptr) {
        const int64_t start = nowNs();
        long i = 0;
        while (i < count && sendEvent(target)) ++i;
        if (i == count) elapsed = nowNs() - start;
    }
    std::printf("binder %ld %lld\n", count, elapsed);
    std::fflush(stdout);
}

// A connection to someone else's echo, kept per path, that expects out bytes and answers back.
int rawConnection(uint32_t out, uint32_t back, const std::string& path) {
    static std::string connectedPath;
    static int fd = -1;
    if (path != connectedPath) {
        if (fd >= 0) ::close(fd);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        const uint32_t sizes[2] = {out, back};
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            !writeFully(fd, sizes, sizeof sizes)) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        connectedPath = fd >= 0 ? path : std::string();
    }
    const bool sane = out > 0 && back > 0 && out <= (1u << 20) && back <= (1u << 20);
    return sane ? fd : -1;
}

// Raw round trips from this process to someone else's echo; with samples, each one timed.
bool rawRoundTrips(long count, uint32_t out, uint32_t back, const std::string& path,
                   int64_t* elapsed, std::vector<int64_t>* samples) {
    const int fd = rawConnection(out, back, path);
    if (fd < 0) return false;
    std::vector<char> o(out), b(back);
    const int64_t start = nowNs();
    for (long i = 0; i < count; ++i) {
        const int64_t t0 = samples != nullptr ? nowNs() : 0;
        if (!writeFully(fd, o.data(), o.size()) || !readFully(fd, b.data(), b.size())) return false;
        if (samples != nullptr) samples->push_back(nowNs() - t0);
    }
    *elapsed = nowNs() - start;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_vts_peer NAME|- SOCKET_PATH\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[2], sizeof(addr.sun_path) - 1);
    ::unlink(argv[2]);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(lfd, 8) != 0) {
        std::perror("bench_vts_peer: raw socket");
        return 1;
    }
    std::thread(acceptLoop, lfd).detach();

    sp<LeanService> service = new LeanService();
    if (std::strcmp(argv[1], "-") != 0) {
        if (defaultServiceManager()->addService(String16(argv[1]), service) != OK) {
            std::fprintf(stderr, "bench_vts_peer: cannot register %s\n", argv[1]);
            return 1;
        }
    }
    vt::startBinderPoolForLife();
    std::printf("ready %zu\n", eventFrameBytes());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        long n = 0;
        unsigned q = 0, r = 0;
        char path[256] = {};
        int senders = 1;
        char out[256] = {};
        int64_t elapsed = -1;
        if (std::sscanf(line.c_str(), "events %ld %d", &n, &senders) >= 1 && n > 0 && senders > 0) {
            sendEvents(*service, n, senders);
        } else if (std::sscanf(line.c_str(), "latency %ld %255s", &n, path) == 2 && n > 0) {
            eventLatencies(*service, n, path);
        } else if (std::sscanf(line.c_str(), "binder %ld %255s", &n, path) == 2 && n > 0) {
            binderRoundTrips(n, path);
        } else if (std::sscanf(line.c_str(), "raw %ld %u %u %255s", &n, &q, &r, path) == 4 && n > 0) {
            if (!rawRoundTrips(n, q, r, path, &elapsed, nullptr)) elapsed = -1;
            std::printf("raw %ld %lld\n", n, static_cast<long long>(elapsed));
            std::fflush(stdout);
        } else if (std::sscanf(line.c_str(), "rawlat %ld %u %u %255s %255s", &n, &q, &r, path,
                               out) == 5 && n > 0) {
            std::vector<int64_t> samples;
            const bool ok = rawRoundTrips(n, q, r, path, &elapsed, &samples) &&
                            writeSamples(out, samples);
            std::printf("rawlat %ld %d\n", n, ok ? 1 : 0);
            std::fflush(stdout);
        } else if (line == "quit") {
            break;
        } else {
            std::printf("error %s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    std::fflush(stdout);
    _exit(0);
}
