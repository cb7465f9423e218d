// Whether the running JDK's -Xcheck:jni still reports local references that pile up on a thread
// that native code attached. Older builds of OpenJDK 17 do; later ones stay silent, and then
// the fault is left to jnicheck (its canary, jnicheck_canary_test, shows it caught). The test
// says which it is: it passes where the VM reports, and is skipped with the reason where not.
#include <string>

#include <gtest/gtest.h>

#include "JvmRun.h"

TEST(LocalRefCanary, TheVmReportsReferencesLeftOnAnAttachedThread) {
    const vttest::JvmRun run = vttest::runJvm(
            {"-Xcheck:jni", "-cp", VT_TESTS_JAR, "vttest.reliability.LocalRefCanary"}, {},
            std::chrono::seconds(60), /*withChecks=*/false);
    ASSERT_TRUE(run.ended && run.status.has_value()) << run.output;
    const size_t at = run.output.find("java.runtime.version=");
    const std::string jdk = at == std::string::npos ? "?" : run.output.substr(at + 21, run.output.find('\n', at) - at - 21);
    if (run.output.find("WARNING: JNI local refs: ") == std::string::npos ||
        run.output.find("exceeds capacity") == std::string::npos) {
        GTEST_SKIP() << "skipped: -Xcheck:jni of JDK " << jdk << " does not report 100 local references "
                     << "left on an attached thread; jnicheck checks them (jnicheck_canary_test)";
    }
    std::cout << "-Xcheck:jni of JDK " << jdk << " reports local references left on an attached thread\n";
}
