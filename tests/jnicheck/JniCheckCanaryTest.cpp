// jnicheck names each fault of the canary (one native function per rule, each breaking it on
// purpose), survives it, reports it once per call site, fails the JVM's exit status for it,
// aborts at once with its option, and stays silent on code that keeps every rule.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BinderEnv.h"
#include "JvmRun.h"

namespace {

constexpr int kExitCode = 97;  // the agent's default exit status after a violation

vttest::JvmRun runCase(const std::string& name, const std::string& agentOptions = "",
                       bool withCheckJni = false) {
    std::vector<std::string> args{"-agentpath:" + vttest::buildPath("lib/libjnicheck.so") + agentOptions, "-cp",
                                  VT_CANARY_JAR, "vttest.jnicheck.Canary", name};
    if (withCheckJni) args.insert(args.begin(), "-Xcheck:jni");
    return vttest::runJvm(args, {}, std::chrono::seconds(60), /*withChecks=*/false);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Fault {
    const char* name;
    const char* expected;  // the agent's line
};

// Each case runs without -Xcheck:jni: the agent alone must see the fault and survive it. The
// C++ JNIEnv methods call the va_list form of the variadic functions, which is what the agent
// sees and names.
const Fault kFaults[] = {
        {"pendingException", "jnicheck: exception pending in FindClass"},
        {"uncheckedException", "jnicheck: exception not checked in FindClass"},
        {"illFormedString", "jnicheck: invalid modified UTF-8 in NewStringUTF"},
        {"illFormedName", "jnicheck: invalid modified UTF-8 in GetStaticMethodID"},
        {"callInCritical", "jnicheck: call in critical region in GetObjectClass"},
        {"arrayRegionInCritical", "jnicheck: call in critical region in GetIntArrayRegion"},
        {"deletedLocalRef", "jnicheck: deleted local reference used in IsSameObject"},
        {"localOfEndedFrame", "jnicheck: local reference of a frame that has ended in GetStringUTFLength"},
        {"localOfAnotherThread", "jnicheck: local reference of another thread in GetStringUTFLength"},
        {"localCachedForAnotherThread", "jnicheck: local reference of another thread in GetStringUTFLength"},
        {"deletedGlobal", "jnicheck: deleted global reference used in GetStringUTFLength"},
        {"globalDeletedTwice", "jnicheck: reference deleted twice in DeleteGlobalRef"},
        {"deletedWeakGlobal", "jnicheck: deleted global reference used in NewLocalRef"},
        {"localDeletedAsGlobal", "jnicheck: reference deleted as the wrong kind in DeleteGlobalRef"},
        {"globalDeletedAsLocal", "jnicheck: reference deleted as the wrong kind in DeleteLocalRef"},
        {"invalidReference", "jnicheck: invalid reference in GetStringUTFLength"},
        {"envOfAnotherThread", "jnicheck: JNIEnv of another thread in NewStringUTF"},
        {"nullString", "jnicheck: null where an object is required in GetStringUTFLength"},
        {"nullArrayElement", "jnicheck: null where an object is required in GetStringUTFChars"},
        {"deletedLocalAsArgument", "jnicheck: deleted local reference used in CallStaticVoidMethodV"},
        {"argumentOfWrongType", "jnicheck: argument of the wrong type in CallStaticVoidMethodV"},
        {"argumentOfWrongTypeInArray", "jnicheck: argument of the wrong type in CallStaticVoidMethodA"},
        {"fieldValueOfWrongType", "jnicheck: argument of the wrong type in SetObjectField"},
        {"unreleasedChars", "jnicheck: not released in GetStringChars"},
        {"unreleasedOnAttachedThread", "jnicheck: not released in GetStringUTFChars"},
        {"localRefOverflowInNative", "jnicheck: local reference table overflow in NewStringUTF"},
        {"localRefOverflow", "jnicheck: local reference table overflow in NewStringUTF"},
        {"localRefPileUp", "jnicheck: local references pile up in CallStaticVoidMethodV"},
        {"threadExitsAttached", "jnicheck: thread exits attached in AttachCurrentThread"},
        {"detachOfJavaThread", "jnicheck: detach of a thread that the VM attached in DetachCurrentThread"},
        {"staticCallOfInstanceMethod", "jnicheck: ID does not match the call in CallStaticVoidMethodV"},
        {"wrongReturnType", "jnicheck: ID does not match the call in CallStaticIntMethodV"},
        {"fieldOfAnotherClass", "jnicheck: ID does not match the call in GetIntField"},
};

TEST(JniCheckCanary, NamesEachFaultOnceAndFailsTheExitStatus) {
    for (const Fault& f : kFaults) {
        SCOPED_TRACE(f.name);
        const vttest::JvmRun run = runCase(f.name);
        ASSERT_TRUE(run.ended && run.status.has_value());
        EXPECT_EQ(count(run.output, std::string(f.expected) + "\n"), 1) << run.output;
        EXPECT_EQ(count(run.output, "jnicheck: "), 2) << "one report and the summary:\n" << run.output;
        // A backtrace of the caller, or for a fault seen after the fact, where it was made.
        EXPECT_TRUE(run.output.find("    #0 ") != std::string::npos || run.output.find("    at ") != std::string::npos)
                << "no place in the code:\n" << run.output;
        EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == kExitCode)
                << "wait status " << *run.status;
    }
}

TEST(JniCheckCanary, ReportsAFaultOncePerCallSiteAndCountsTheRest) {
    const vttest::JvmRun run = runCase("repeatedFault");
    ASSERT_TRUE(run.ended && run.status.has_value());
    EXPECT_EQ(count(run.output, "jnicheck: deleted local reference used in IsSameObject\n"), 1) << run.output;
    EXPECT_EQ(count(run.output, "jnicheck: 1000 violations at 1 call site, exit status 97\n"), 1) << run.output;
    EXPECT_EQ(count(run.output, "  1000 times: deleted local reference used in IsSameObject at "), 1) << run.output;
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == kExitCode) << *run.status;
}

TEST(JniCheckCanary, AbortsAtTheFaultWithItsOption) {
    const vttest::JvmRun run = runCase("illFormedString", "=abort");
    ASSERT_TRUE(run.ended && run.status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*run.status) && WTERMSIG(*run.status) == SIGABRT) << *run.status;
    EXPECT_NE(run.output.find("jnicheck: invalid modified UTF-8 in NewStringUTF\n"), std::string::npos);
    EXPECT_EQ(run.output.find("violation"), std::string::npos) << "reached shutdown:\n" << run.output;
}

// Silent with the agent alone and beside -Xcheck:jni, which must not see a fault either (it
// prints a lower-case "Warning" for the calls that ART allows in a critical region).
TEST(JniCheckCanary, IsSilentOnCodeThatKeepsTheRules) {
    for (const bool withCheckJni : {false, true}) {
        SCOPED_TRACE(withCheckJni ? "with -Xcheck:jni" : "alone");
        const vttest::JvmRun run = runCase("clean", "", withCheckJni);
        ASSERT_TRUE(run.ended && run.status.has_value());
        EXPECT_EQ(run.output.find("jnicheck:"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("WARNING"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("FATAL"), std::string::npos) << run.output;
        EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << *run.status;
    }
}

// The harness (tests/support/JvmRun) names the crash file of a JVM that dies, which the JVM
// wrote into the build's jvm-crashes/.
TEST(JvmHarness, NamesTheCrashFileOfAJvmThatDies) {
    const vttest::JvmRun run = runCase("crash");
    ASSERT_TRUE(run.ended && run.status.has_value());
    EXPECT_FALSE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << *run.status;
    const size_t at = run.output.find("JVM crash file: " + vttest::buildPath("jvm-crashes/hs_err_pid"));
    ASSERT_NE(at, std::string::npos) << run.output;
    const std::string path = run.output.substr(at + 16, run.output.find('\n', at) - at - 16);
    EXPECT_EQ(::access(path.c_str(), R_OK), 0) << path;
    EXPECT_NE(run.output.find("SIGSEGV", at), std::string::npos) << "the file's first lines:\n" << run.output;
    ::unlink(path.c_str());  // a crash on purpose: not one for tests/run-all to show
}

}  // namespace
