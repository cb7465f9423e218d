// A thousand reconnections in one process: the service is killed, the library hears of the
// death, a new service registers and the next request makes a new client that registers with
// it. Afterwards the live clients, the host binder's proxies and the open file descriptors are
// back to what they were after the first connection. LeakSanitizer (in the ASan build) checks
// the rest at exit. The growth of the resident set over the cycles is printed for the record.
//
// The library is used as built. The VM pointer is set to a stand-in so that the service-died
// event drops the client handle; notify then finds no JNI environment and returns (the JVM
// tests cover delivery into Java). The next service is registered before the request that
// needs it, so no lookup waits out its half-second poll.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <android/log.h>
#include <LogHook.h>
#include <utils/RefBase.h>

#include "BinderEnv.h"
#ifndef VT_PLATFORM_BINDER
#include "Transport.h"
#endif
#include "VTel_jni.h"
#include "VtService.h"

#define VT_NATIVE(name) Java_com_quorvane_ims_internal_ImsVTProvider_##name
extern "C" jint VT_NATIVE(nSetCamera)(JNIEnv*, jclass, jint, jint);

namespace {

using android::sp;
using android::wp;
using std::chrono::seconds;
using VTService::VTClient;

std::atomic<int> gDeaths{0};  // "[JNI] notify set g_client = 0" lines: handle drops on 8002

void countDeaths(int, const char*, const char* message) {
    if (message != nullptr && std::strcmp(message, "[JNI] notify set g_client = 0") == 0) ++gDeaths;
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VT_TSAN 1
#endif
#endif

// The open descriptors of this process. Under ThreadSanitizer only sockets count (which is
// what the host binder opens): to match its suppressions it starts a symbolizer process when it
// first needs one, with pipes of its own.
// The binder proxies this process holds: the host binder's count, or on the platform's the
// kernel's references of this process (its debugfs lines "  ref N: desc ...").
size_t proxyCount() {
#ifdef VT_PLATFORM_BINDER
    std::ifstream in("/sys/kernel/debug/binder/proc/" + std::to_string(::getpid()));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind("  ref ", 0) == 0 ? 1 : 0;
    return n;
#else
    return android::hostbinder::Transport::get().proxyCount();
#endif
}

size_t openFds() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
#ifdef VT_TSAN
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) < 0 ||
                std::strncmp(target, "socket:", 7) != 0) {
                continue;
            }
#endif
            ++n;
        }
        closedir(d);
    }
    return n;
}

long rssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

int cycles() {
    const char* n = std::getenv("VT_RECONNECT_CYCLES");
    return n != nullptr ? std::atoi(n) : 1000;
}

struct Counts {
    size_t clients, proxies, fds;
    bool operator==(const Counts& o) const {
        return clients == o.clients && proxies == o.proxies && fds == o.fds;
    }
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << c.clients << " clients, " << c.proxies << " proxies, " << c.fds << " fds";
}

TEST(Reconnect, ThousandCyclesLeaveNoClientProxyOrDescriptorBehind) {
    static char vmStandIn;
    g_vm = reinterpret_cast<JavaVM*>(&vmStandIn);

    // Every client the library ever made, watched without keeping it alive.
    std::vector<wp<VTService::IVTClient>> clients;
    auto liveClients = [&] {
        size_t n = 0;
        for (const auto& w : clients) n += w.promote() != nullptr ? 1 : 0;
        return n;
    };
    auto counts = [&] { return Counts{liveClients(), proxyCount(), openFds()}; };

    // A request to the current service with a camera number of its own, which that service
    // must have recorded after the one registration of the one client made for it.
    auto requestReaches = [&](vttest::VtService& service, int camera) {
        const jint status = VT_NATIVE(nSetCamera)(nullptr, nullptr, 1, camera);
        {
            // The newest client, the one that the request made sure of.
            android::Mutex::Autolock hold(VTService::gVTClientRefLock);
            clients.push_back(VTService::gVTClient);
        }
        auto setup = service.nextTransaction("SETUP_VTSERVICE");
        auto request = service.nextTransaction("SET_CAMERA");
        size_t setups = 0;
        for (const auto& r : service.records()) setups += r.value("name", "") == "SETUP_VTSERVICE";
        return status == 0 && setup && request && (*request)["camera"] == camera && setups == 1;
    };

    auto service = std::make_unique<vttest::VtService>();
    ASSERT_TRUE(service->start()) << service->startFailure();
    ASSERT_TRUE(requestReaches(*service, 0));
    const Counts baseline = counts();
    const long rssStart = rssKb();
    long rssAfterFirstHundred = 0;
    const auto started = std::chrono::steady_clock::now();

    const int n = cycles();
    for (int i = 1; i <= n; ++i) {
        ASSERT_TRUE(service->process().kill(SIGKILL));
        ASSERT_TRUE(vttest::waitFor([&] { return gDeaths == i; }, seconds(20)))
                << "cycle " << i << ": " << gDeaths << " deaths seen";
        service = std::make_unique<vttest::VtService>();
        ASSERT_TRUE(service->start()) << "cycle " << i << ": " << service->startFailure();
        ASSERT_TRUE(requestReaches(*service, i)) << "cycle " << i;
        if (i == 100) rssAfterFirstHundred = rssKb();
    }
    const double secondsTaken =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Old clients go once the dead services' references are dropped, which the transport does
    // on its own threads: wait for it.
    vttest::waitFor([&] { return counts() == baseline; }, seconds(20));
    const Counts after = counts();
    EXPECT_EQ(after, baseline) << "after " << n << " cycles";
    EXPECT_EQ(gDeaths, n);

    const long rssEnd = rssKb();
    std::printf("reconnect: %d cycles in %.1f s; baseline %zu clients, %zu proxies, %zu fds; "
                "after %zu clients, %zu proxies, %zu fds; RSS %ld kB after the first "
                "connection, %ld kB after 100 cycles, %ld kB after %d (growth %ld kB, %ld kB "
                "after the first 100)\n",
                n, secondsTaken, baseline.clients, baseline.proxies, baseline.fds, after.clients,
                after.proxies, after.fds, rssStart, rssAfterFirstHundred, rssEnd, n,
                rssEnd - rssStart, rssAfterFirstHundred > 0 ? rssEnd - rssAfterFirstHundred : 0);
    ::testing::Test::RecordProperty("rss_growth_kb", std::to_string(rssEnd - rssStart));
}

}  // namespace

int main(int argc, char** argv) {
    vtlog::setLogger<countDeaths>();
    ::testing::InitGoogleTest(&argc, argv);
    vttest::InstallBinderEnv();
    return RUN_ALL_TESTS();
}
