// Runs the liveness harness (tests/liveness/java) on a real JVM under -Xcheck:jni, in a binder
// world of its own: its HOST_BINDER_DIR and servicemanager outlive every service that the
// schedules start and kill. Fails on a failed or hung schedule (the harness prints its seed with
// the Java and native stacks), on anything -Xcheck:jni prints, on a crash, and on a run that does
// not end within the bound (the JVM's threads are dumped first).
//
//   liveness_jvm SCHEDULES BOUND_SECONDS [SECONDS]
//
// SCHEDULES is the harness's comma list (monitor-8002, storm, setup-event-other,
// setup-event-nested, random:SEED); SECONDS, when given, goes on with random schedules from the
// last seed on until that many seconds have passed.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BinderEnv.h"
#include "JvmRun.h"

namespace {

std::string gSchedules;
int gBoundSeconds = 300;
std::string gSeconds;

TEST(Liveness, SchedulesPassWithinTheirBound) {
    ASSERT_FALSE(gSchedules.empty()) << "usage: liveness_jvm SCHEDULES BOUND_SECONDS [SECONDS]";
    vttest::BinderEnv world;
    std::vector<std::string> options = {"-Dvt.liveness.schedules=" + gSchedules};
    if (!gSeconds.empty()) options.push_back("-Dvt.liveness.seconds=" + gSeconds);
    const vttest::JvmRun run = vttest::runJUnitClass(
            "vttest.liveness.LivenessTest",
            {VT_TESTS_JAR, vttest::buildPath("java/provider.jar"),
             vttest::buildPath("java/host-runtime.jar")},
            {{"HOST_LOG_FILE", "/dev/null"}}, std::chrono::seconds(gBoundSeconds), options);
    vttest::expectPassedCleanly(run, "the liveness schedules " + gSchedules);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gSchedules = argv[1];
    if (argc > 2) gBoundSeconds = std::atoi(argv[2]);
    if (argc > 3) gSeconds = argv[3];
    return RUN_ALL_TESTS();
}
