// Requests from several threads and events from the service while the service is killed and
// restarted a few times: every request is answered, nothing deadlocks, and after the last
// restart requests reach the new service. Meant to run under ThreadSanitizer as well.
//
// The whole library is used as built. The JVM is not, so that this runs under ThreadSanitizer
// too: the VM pointer is set to a stand-in, so the service-died event drops the client handle,
// and notify then finds no JNI environment on the binder thread and returns. Only natives that
// do not touch their JNIEnv are called. The same storm through a real JVM's up-calls, with
// receivers that take the provider's monitor and call back in on the service-died event, is
// reliability_kill_restart_stress (and ./vt stress), and the liveness harness (tests/liveness).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <android/log.h>
#include <LogHook.h>
#include <utils/Errors.h>

#include "BinderEnv.h"
#include "VTel_jni.h"
#include "VtService.h"

#define VT_NATIVE(name) Java_com_quorvane_ims_internal_ImsVTProvider_##name
extern "C" {
jint VT_NATIVE(nSetCamera)(JNIEnv*, jclass, jint, jint);
jint VT_NATIVE(nSwitchFeature)(JNIEnv*, jclass, jint, jint, jint);
jint VT_NATIVE(nTagSocketWithUid)(JNIEnv*, jclass, jint);
jint VT_NATIVE(nSetCameraParameters)(JNIEnv*, jclass, jint, jobjectArray);
}

namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr int kThreads = 4;
constexpr int kRestarts = 3;

// Fails and ends the process: a thread that never comes back cannot be joined.
[[noreturn]] void hung(const char* what) {
    std::fprintf(stderr, "stress: %s did not finish in time (deadlock?)\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

TEST(Stress, RequestsAndEventsWhileTheServiceIsKilledAndRestarted) {
    static char vmStandIn;
    g_vm = reinterpret_cast<JavaVM*>(&vmStandIn);

    auto service = std::make_unique<vttest::VtService>();
    ASSERT_TRUE(service->start());

    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::atomic<long> answered{0}, succeeded{0};
    for (int t = 0; t < kThreads; ++t) {
        std::thread([&, t] {
            for (int i = 0; !stop; ++i) {
                jint status;
                switch (i % 4) {
                    case 0: status = VT_NATIVE(nSetCamera)(nullptr, nullptr, t, i); break;
                    case 1: status = VT_NATIVE(nSwitchFeature)(nullptr, nullptr, t, i, 1); break;
                    case 2: status = VT_NATIVE(nTagSocketWithUid)(nullptr, nullptr, i); break;
                    default: status = VT_NATIVE(nSetCameraParameters)(nullptr, nullptr, t, nullptr);
                }
                // Success, or the answer of a client whose service has just died.
                EXPECT_TRUE(status == 0 || status == android::NO_INIT ||
                            status == android::DEAD_OBJECT)
                        << status;
                ++answered;
                if (status == 0) ++succeeded;
            }
            ++finished;
        }).detach();
    }

    for (int round = 0; round <= kRestarts; ++round) {
        // Let requests reach this service, with events arriving meanwhile.
        const long before = succeeded;
        for (int e = 0; e < 20; ++e) {
            const auto reply = service->command(
                    {{"cmd", "event"}, {"id", e}, {"msg", 100 + e}, {"str1", "s"}, {"str2", "t"}});
            ASSERT_TRUE(reply.has_value());
        }
        if (!vttest::waitFor([&] { return succeeded > before + 50; }, seconds(60))) {
            hung("reconnection");
        }
        if (round == kRestarts) break;
        ASSERT_TRUE(service->process().kill(SIGKILL));
        service = std::make_unique<vttest::VtService>();
        ASSERT_TRUE(service->start());
    }

    stop = true;
    if (!vttest::waitFor([&] { return finished == kThreads; }, seconds(60))) hung("a request");
    EXPECT_GT(answered.load(), 0);

    // The last service is the one that requests reach now.
    EXPECT_EQ(VT_NATIVE(nSetCamera)(nullptr, nullptr, 77, 1), 0);
    bool found = false;
    for (auto rec = service->nextTransaction("SET_CAMERA"); rec;
         rec = service->nextTransaction("SET_CAMERA", std::chrono::milliseconds(2000))) {
        if ((*rec)["id"] == 77) {
            found = true;
            break;
        }
    }
    EXPECT_TRUE(found);
}

void ignoreLine(int, const char*, const char*) {}

}  // namespace

int main(int argc, char** argv) {
    // Thousands of requests each log a few lines; none of them is looked at here.
    vtlog::setLogger<ignoreLine>();
    ::testing::InitGoogleTest(&argc, argv);
    vttest::InstallBinderEnv();
    return RUN_ALL_TESTS();
}
