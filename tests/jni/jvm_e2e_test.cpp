// Runs the JVM end-to-end tests (vttest.jni.*, JUnit 5, under -Xcheck:jni) in a private binder
// world with the host log going to a file that the Java side reads back. Any warning that
// -Xcheck:jni prints fails the test.
#include <string>

#include <gtest/gtest.h>

#include "BinderEnv.h"
#include "JvmRun.h"

namespace {

TEST(JvmEndToEnd, ProviderAgainstRealServices) {
    vttest::BinderEnv world;
    const vttest::JvmRun run = vttest::runJUnitClass(
            "vttest.jni.ProviderEndToEndTest",
            {VT_TESTS_JAR, vttest::buildPath("java/provider.jar"),
             vttest::buildPath("java/host-runtime.jar")},
            {{"HOST_LOG_FILE", world.dir() + "/host.log"},
             {"HOST_SERVICEMANAGER_PID", std::to_string(world.serviceManagerPid())}},
            std::chrono::seconds(240));
    vttest::expectPassedCleanly(run, "the provider end-to-end tests");
}

}  // namespace
