// Runs one JUnit class of the reliability tests on a real JVM under -Xcheck:jni, in a private
// binder world (its own HOST_BINDER_DIR and servicemanager, which outlive every service the
// class starts and kills). Fails on a failed test, on anything -Xcheck:jni prints, on a crash,
// and on a run that does not end within the bound (the JVM's threads are dumped first).
//
//   reliability_jvm CLASS BOUND_SECONDS [HOST_LOG_FILE]
//
// VT_STRESS_KILLS, when set, is handed to the class as -Dvt.kills. The host log goes to a file
// in the binder world unless another one (/dev/null, say) is given.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BinderEnv.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string gClass;
int gBoundSeconds = 120;
std::string gLogFile;

TEST(ReliabilityJvm, ClassPassesCleanlyWithinItsBound) {
    ASSERT_FALSE(gClass.empty()) << "usage: reliability_jvm CLASS BOUND_SECONDS [HOST_LOG_FILE]";
    vttest::BinderEnv world;
    std::vector<std::string> argv{VT_JAVA, "-Xcheck:jni",
                                  "-Djava.library.path=" + vttest::buildPath("lib")};
    if (const char* kills = std::getenv("VT_STRESS_KILLS")) argv.push_back(std::string("-Dvt.kills=") + kills);
    argv.insert(argv.end(),
                {"-cp",
                 std::string(VT_JUNIT_JAR) + ":" + VT_TESTS_JAR + ":" +
                         vttest::buildPath("java/provider.jar") + ":" +
                         vttest::buildPath("java/host-runtime.jar"),
                 "org.junit.platform.console.ConsoleLauncher", "--disable-banner",
                 "--disable-ansi-colors", "--details=tree", "--fail-if-no-tests",
                 "--select-class=" + gClass});
    std::map<std::string, std::string> env{
            {"HOST_LOG_FILE", gLogFile.empty() ? world.dir() + "/host.log" : gLogFile}};
    if (*VT_JVM_ASAN_RUNTIME != '\0') {
        env["LD_PRELOAD"] = VT_JVM_ASAN_RUNTIME;
        env["ASAN_OPTIONS"] = VT_JVM_ASAN_OPTIONS;
    }
    vttest::ChildProcess jvm;
    ASSERT_TRUE(jvm.start(argv, env));

    const auto deadline = Clock::now() + seconds(gBoundSeconds);
    std::string output;
    bool ended = false;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        auto line = jvm.readLine(left);
        if (!line) {
            ended = Clock::now() < deadline;
            break;
        }
        output += *line + "\n";
    }
    if (!ended) {
        // Hung: the VM prints its threads on SIGQUIT, then goes.
        jvm.kill(SIGQUIT);
        for (auto line = jvm.readLine(seconds(5)); line; line = jvm.readLine(seconds(5))) {
            output += *line + "\n";
        }
        jvm.kill(SIGKILL);
    }
    const auto status = jvm.wait(seconds(60));
    output += jvm.stderrText();
    std::cout << output;
    ASSERT_TRUE(ended) << gClass << " did not finish within " << gBoundSeconds << " s";
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "exit status " << *status;
    for (const char* failure : {"WARNING", "FATAL ERROR"}) {
        EXPECT_EQ(output.find(failure), std::string::npos) << failure << " in the output";
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gClass = argv[1];
    if (argc > 2) gBoundSeconds = std::atoi(argv[2]);
    if (argc > 3) gLogFile = argv[3];
    return RUN_ALL_TESTS();
}
