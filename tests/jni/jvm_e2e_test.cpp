// Runs the JVM end-to-end tests (vttest.jni.*, JUnit 5, under -Xcheck:jni) in a private binder
// world with the host log going to a file that the Java side reads back. Any warning that
// -Xcheck:jni prints fails the test.
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BinderEnv.h"

namespace {

using std::chrono::seconds;

TEST(JvmEndToEnd, ProviderAgainstRealServices) {
    vttest::BinderEnv world;
    const std::string logFile = world.dir() + "/host.log";

    std::vector<std::string> argv{
        VT_JAVA, "-Xcheck:jni", "-Djava.library.path=" + vttest::buildPath("lib"), "-cp",
        std::string(VT_JUNIT_JAR) + ":" + VT_TESTS_JAR + ":" + vttest::buildPath("java/provider.jar") +
                ":" + vttest::buildPath("java/host-runtime.jar"),
        "org.junit.platform.console.ConsoleLauncher", "--disable-banner", "--disable-ansi-colors",
        "--details=tree", "--fail-if-no-tests", "--select-class=vttest.jni.ProviderEndToEndTest"};
    std::map<std::string, std::string> env{{"HOST_LOG_FILE", logFile}};
    if (*VT_JVM_ASAN_RUNTIME != '\0') {
        env["LD_PRELOAD"] = VT_JVM_ASAN_RUNTIME;
        env["ASAN_OPTIONS"] = VT_JVM_ASAN_OPTIONS;
    }
    vttest::ChildProcess jvm;
    ASSERT_TRUE(jvm.start(argv, env));
    std::string output;
    for (auto line = jvm.readLine(seconds(180)); line; line = jvm.readLine(seconds(180))) {
        output += *line + "\n";
    }
    const auto status = jvm.wait(seconds(60));
    output += jvm.stderrText();
    std::cout << output;
    ASSERT_TRUE(status.has_value()) << output;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
    for (const char* failure : {"WARNING", "FATAL ERROR"}) {
        EXPECT_EQ(output.find(failure), std::string::npos) << failure << " in:\n" << output;
    }
}

}  // namespace
