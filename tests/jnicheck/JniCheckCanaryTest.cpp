// jnicheck names each fault of the canary (one native function per rule, each breaking it on
// purpose), fails the JVM's exit status for it, aborts at once with its option, and stays
// silent on code that keeps every rule.
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "BinderEnv.h"
#include "JvmRun.h"

namespace {

constexpr int kExitCode = 97;  // the agent's default exit status after a violation

vttest::JvmRun runCase(const std::string& name, const std::string& agentOptions = "") {
    const std::string agent = "-agentpath:" + vttest::buildPath("lib/libjnicheck.so") + agentOptions;
    return vttest::runJvm({agent, "-cp", VT_CANARY_JAR, "vttest.jnicheck.Canary", name}, {},
                          std::chrono::seconds(60), /*withChecks=*/false);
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

// The C++ JNIEnv methods call the va_list form of the variadic functions, which is what the
// agent sees and names.
const Fault kFaults[] = {
        {"pendingException", "jnicheck: exception pending in FindClass"},
        {"uncheckedException", "jnicheck: exception not checked in FindClass"},
        {"fourByteUtf8", "jnicheck: invalid modified UTF-8 in NewStringUTF"},
        {"illFormedName", "jnicheck: invalid modified UTF-8 in GetStaticMethodID"},
        {"callInCritical", "jnicheck: call in critical region in GetArrayLength"},
        {"deletedLocalRef", "jnicheck: deleted local reference used in IsSameObject"},
        {"localRefOverflow", "jnicheck: local reference table overflow in NewStringUTF"},
        {"localRefPileUp", "jnicheck: local references pile up in CallStaticVoidMethodV"},
        {"staticCallOfInstanceMethod", "jnicheck: ID does not match the call in CallStaticVoidMethodV"},
        {"wrongReturnType", "jnicheck: ID does not match the call in CallStaticIntMethodV"},
        {"fieldOfAnotherClass", "jnicheck: ID does not match the call in GetIntField"},
};

TEST(JniCheckCanary, NamesEachFaultOnceWithABacktraceAndFailsTheExitStatus) {
    for (const Fault& f : kFaults) {
        SCOPED_TRACE(f.name);
        const vttest::JvmRun run = runCase(f.name);
        ASSERT_TRUE(run.ended && run.status.has_value());
        EXPECT_EQ(count(run.output, std::string(f.expected) + "\n"), 1) << run.output;
        EXPECT_EQ(count(run.output, "jnicheck: "), 2) << "one report and the summary:\n" << run.output;
        EXPECT_NE(run.output.find("    #0 "), std::string::npos) << "no backtrace:\n" << run.output;
        EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == kExitCode)
                << "wait status " << *run.status;
    }
}

TEST(JniCheckCanary, AbortsAtTheFaultWithItsOption) {
    const vttest::JvmRun run = runCase("fourByteUtf8", "=abort");
    ASSERT_TRUE(run.ended && run.status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*run.status) && WTERMSIG(*run.status) == SIGABRT) << *run.status;
    EXPECT_NE(run.output.find("jnicheck: invalid modified UTF-8 in NewStringUTF\n"), std::string::npos);
    EXPECT_EQ(run.output.find("violation"), std::string::npos) << "reached shutdown:\n" << run.output;
}

TEST(JniCheckCanary, IsSilentOnCodeThatKeepsTheRules) {
    const vttest::JvmRun run = runCase("clean");
    ASSERT_TRUE(run.ended && run.status.has_value());
    EXPECT_EQ(run.output.find("jnicheck:"), std::string::npos) << run.output;
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << *run.status;
}

}  // namespace
