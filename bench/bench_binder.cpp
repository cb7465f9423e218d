// A small host binder transaction against a raw AF_UNIX round trip between the same two
// processes, with the same number of bytes each way.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include "BenchSupport.h"

using namespace android;

namespace {

// One int32 each way; on the wire a frame header and the parcel.
constexpr size_t kFrameBytes = 40 + 4;

// Member order matters: binder is built first, so HOST_BINDER_DIR is set before the peer inherits
// the environment, and it is destroyed last, after the peer has been stopped.
struct World {
    vtbench::BinderWorld binder;
    pid_t peer = -1;
    sp<IBinder> echo;
    int raw = -1;

    World() {
        const std::string sock = binder.dir() + "/raw-echo";
        int out = -1;
        peer = vtbench::spawn({vtbench::buildPath("bench/bench_peer"), "bench.echo", sock,
                               std::to_string(kFrameBytes)},
                              &out);
        // The peer prints this only once its raw socket listens and its service is registered, so
        // the lookup and connect below cannot run too early.
        if (vtbench::readLine(out, 20) != "ready") std::abort();
        echo = defaultServiceManager()->checkService(String16("bench.echo"));
        raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
        if (echo == nullptr || ::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            std::abort();
        }
    }
    ~World() {
        ::close(raw);
        // Released here because members are destroyed only after this body, when the peer is
        // already dead.
        echo.clear();
        vtbench::stop(peer);
    }
};

World* gWorld = nullptr;

void RawRoundTrip(benchmark::State& state) {
    char buf[kFrameBytes] = {};
    for (auto _ : state) {
        if (::write(gWorld->raw, buf, sizeof(buf)) != ssize_t(sizeof(buf))) std::abort();
        size_t got = 0;
        // A stream socket may return the 44 bytes in pieces: after a read of 40, the next asks for
        // 4.
        while (got < sizeof(buf)) {
            ssize_t n = ::read(gWorld->raw, buf + got, sizeof(buf) - got);
            if (n <= 0) std::abort();
            got += size_t(n);
        }
    }
}

void BinderRoundTrip(benchmark::State& state) {
    int32_t v = 0;
    for (auto _ : state) {
        Parcel data, reply;
        (void)data.writeInt32(v);
        if (gWorld->echo->transact(1, data, &reply) != OK) std::abort();
        // The peer adds the code, 1, to the value, so successive requests carry 0, 1, 2.
        v = reply.readInt32();
    }
    benchmark::DoNotOptimize(v);
}

}  // namespace

// Wall time counts the wait for the peer, which this thread's CPU time would leave out.
BENCHMARK(RawRoundTrip)->UseRealTime()->MinTime(0.02);
BENCHMARK(BinderRoundTrip)->UseRealTime()->MinTime(0.02);

int main(int argc, char** argv) {
    World world;
    gWorld = &world;
    // The names must match the registered functions, since they select the runs and look up their
    // times.
    return vtbench::runAndReport(argc, argv, {{"BinderRoundTrip", "RawRoundTrip", 1.3}});
}
