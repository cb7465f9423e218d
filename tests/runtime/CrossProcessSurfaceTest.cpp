// A Surface on a producer that another process sent, seen from Java: runs the JVM half
// (vttest.runtime.CrossProcessSurfaceTest) against a peer process in a private binder world.

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BinderEnv.h"
#include "JvmRun.h"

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

    const vttest::JvmRun run = vttest::runJUnitClass(
            "vttest.runtime.CrossProcessSurfaceTest",
            {VT_TESTS_JAR, vttest::buildPath("java/host-runtime.jar")},
            {{"VT_PEER_SERVICE", service},
             {"VT_PEER_PRODUCER", producerName},
             {"VT_PEER_PID", std::to_string(peer.pid())}},
            seconds(180));
    vttest::expectPassedCleanly(run, "the cross-process Surface test");
}

}  // namespace
