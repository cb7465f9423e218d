// Runs one JUnit class of the reliability tests on a real JVM under -Xcheck:jni, in a private
// binder world (its own HOST_BINDER_DIR and servicemanager, which outlive every service the
// class starts and kills). Fails on a failed test, on anything -Xcheck:jni prints, on a crash,
// and on a run that does not end within the bound (the JVM's threads are dumped first).
//
//   reliability_jvm CLASS BOUND_SECONDS [HOST_LOG_FILE]
//
// VT_STRESS_KILLS, when set, is handed to the class as -Dvt.kills. The host log goes to a file
// in the binder world unless another one (/dev/null, say) is given.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BinderEnv.h"
#include "JvmRun.h"

namespace {

std::string gClass;
int gBoundSeconds = 120;
std::string gLogFile;

TEST(ReliabilityJvm, ClassPassesCleanlyWithinItsBound) {
    ASSERT_FALSE(gClass.empty()) << "usage: reliability_jvm CLASS BOUND_SECONDS [HOST_LOG_FILE]";
    vttest::BinderEnv world;
    std::vector<std::string> options;
    if (const char* kills = std::getenv("VT_STRESS_KILLS")) {
        options.push_back(std::string("-Dvt.kills=") + kills);
    }
    const vttest::JvmRun run = vttest::runJUnitClass(
            gClass,
            {VT_TESTS_JAR, vttest::buildPath("java/provider.jar"),
             vttest::buildPath("java/host-runtime.jar")},
            {{"HOST_LOG_FILE", gLogFile.empty() ? world.dir() + "/host.log" : gLogFile}},
            std::chrono::seconds(gBoundSeconds), options);
    vttest::expectPassedCleanly(run, gClass);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gClass = argv[1];
    if (argc > 2) gBoundSeconds = std::atoi(argv[2]);
    if (argc > 3) gLogFile = argv[3];
    return RUN_ALL_TESTS();
}
