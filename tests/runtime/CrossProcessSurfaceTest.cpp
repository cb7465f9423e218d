// A Surface on a producer that another process sent, seen from Java: runs the JVM half
// (vttest.runtime.CrossProcessSurfaceTest) against a peer process in a private binder world.

#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BinderEnv.h"

namespace {

using std::chrono::seconds;

TEST(CrossProcessSurface, JavaSeesThePeersProducer) {
    vttest::BinderEnv env;
    vttest::ChildProcess peer;
    const std::string service = "vttest.producer";
    const std::string producerName = "producer of the peer";
    ASSERT_TRUE(peer.start({vttest::buildPath("bin/gui_producer_peer"), service, producerName}));
    const auto ready = peer.readLine(seconds(20));
    ASSERT_TRUE(ready.has_value() && ready->rfind("ready ", 0) == 0) << peer.stderrText();

    const std::vector<std::string> argv{
        VT_JAVA, "-Xcheck:jni", "-Djava.library.path=" + vttest::buildPath("lib"), "-cp",
        std::string(VT_JUNIT_JAR) + ":" + vttest::buildPath("tests/runtime/runtime-tests.jar") +
                ":" + vttest::buildPath("java/host-runtime.jar"),
        "org.junit.platform.console.ConsoleLauncher", "--disable-banner", "--disable-ansi-colors",
        "--details=tree", "--fail-if-no-tests",
        "--select-class=vttest.runtime.CrossProcessSurfaceTest"};
    std::map<std::string, std::string> jvmEnv{{"VT_PEER_SERVICE", service},
                                              {"VT_PEER_PRODUCER", producerName},
                                              {"VT_PEER_PID", std::to_string(peer.pid())}};
    if (*VT_JVM_ASAN_RUNTIME != '\0') {
        jvmEnv["LD_PRELOAD"] = VT_JVM_ASAN_RUNTIME;
        jvmEnv["ASAN_OPTIONS"] = VT_JVM_ASAN_OPTIONS;
    }
    vttest::ChildProcess jvm;
    ASSERT_TRUE(jvm.start(argv, jvmEnv));
    std::string output;
    for (auto line = jvm.readLine(seconds(120)); line; line = jvm.readLine(seconds(120))) {
        output += *line + "\n";
    }
    const auto status = jvm.wait(seconds(60));
    output += jvm.stderrText();
    std::cout << output;  // the JUnit report, for verbose runs
    ASSERT_TRUE(status.has_value()) << output;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
    for (const char* failure : {"WARNING in native method", "WARNING: JNI local refs", "FATAL ERROR"}) {
        EXPECT_EQ(output.find(failure), std::string::npos) << output;
    }
}

}  // namespace
