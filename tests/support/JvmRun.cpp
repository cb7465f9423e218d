// Test support: JUnit classes on a real JVM.

#include "JvmRun.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "BinderEnv.h"

namespace vttest {

using Clock = std::chrono::steady_clock;

JvmRun runJUnitClass(const std::string& testClass, const std::vector<std::string>& classpath,
                     std::map<std::string, std::string> env, std::chrono::seconds bound,
                     const std::vector<std::string>& jvmOptions) {
    std::vector<std::string> args = jvmOptions;
    std::string cp = VT_JUNIT_JAR ":" VT_JAVA_SUPPORT_JAR ":" VT_GSON_JAR;
    for (const std::string& jar : classpath) cp += ":" + jar;
    args.insert(args.end(), {"-cp", cp, "org.junit.platform.console.ConsoleLauncher"});
    if (std::string(VT_JUNIT_COMMAND) != "") args.push_back(VT_JUNIT_COMMAND);
    args.insert(args.end(), {"--disable-banner", "--disable-ansi-colors", "--details=tree",
                             "--fail-if-no-tests", "--select-class=" + testClass});
    return runJvm(args, std::move(env), bound);
}

JvmRun runJvm(const std::vector<std::string>& args, std::map<std::string, std::string> env,
              std::chrono::seconds bound, bool withChecks) {
    // The encoding and the JNI checks (-Xcheck:jni and jnicheck) that every JVM of the suite gets.
    std::vector<std::string> argv{VT_JAVA, "@" + buildPath("java/jvm-encoding.args")};
    if (withChecks) argv.push_back("@" + buildPath("java/jvm-checks.args"));
    argv.push_back("-Djava.library.path=" + buildPath("lib"));
    // The caller's args come last because they carry the main class and its arguments, so no JVM
    // option may be appended after them.
    argv.insert(argv.end(), args.begin(), args.end());
    // An empty literal means no sanitizer. env is this function's own copy, so overwriting the two
    // entries does not reach the caller.
    if (*VT_JVM_ASAN_RUNTIME != '\0') {
        env["LD_PRELOAD"] = VT_JVM_ASAN_RUNTIME;
        env["ASAN_OPTIONS"] = VT_JVM_ASAN_OPTIONS;
    }
    JvmRun run;
    ChildProcess jvm;
    if (!jvm.start(argv, env)) {
        run.output = "cannot start " + argv[0];
        return run;
    }
    const auto deadline = Clock::now() + bound;
    for (;;) {
        // Each read gets just the time left, so a JVM that keeps printing cannot stretch the
        // bound.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        auto line = jvm.readLine(left);
        if (!line) {
            // No line before the deadline counts as the end of the output; no line once it has
            // passed is a time-out.
            run.ended = Clock::now() < deadline;
            break;
        }
        run.output += *line + "\n";
    }
    if (!run.ended) {
        jvm.kill(SIGQUIT);  // the VM prints its threads, for the report
        // The five seconds start afresh with each line, so the dump is read until the JVM falls
        // silent or closes its output.
        for (auto line = jvm.readLine(std::chrono::seconds(5)); line;
             line = jvm.readLine(std::chrono::seconds(5))) {
            run.output += *line + "\n";
        }
        jvm.kill(SIGKILL);
    }
    // Read before the wait, because the crash file's name is built from it.
    const pid_t pid = jvm.pid();
    // status stays empty if the JVM has not ended after 60 seconds.
    run.status = jvm.wait(std::chrono::seconds(60));
    run.output += jvm.stderrText();
    // A JVM that crashed left its crash file in the build's jvm-crashes/ (-XX:ErrorFile).
    const std::string crashFile = buildPath("jvm-crashes/hs_err_pid" + std::to_string(pid) + ".log");
    if (std::ifstream crash(crashFile); crash) {
        run.output += "JVM crash file: " + crashFile + "\n";
        std::string line;
        for (int n = 0; n < 40 && std::getline(crash, line); ++n) run.output += "  " + line + "\n";
    }
    std::cout << run.output;  // the JUnit report, for verbose runs
    return run;
}

// The line of `text` at `pos`, for a report that says where a word was found.
static std::string lineAt(const std::string& text, size_t pos) {
    const size_t begin = text.rfind('\n', pos);
    const size_t end = text.find('\n', pos);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

// The failures are said in words, each on its first line: the assertion macros would print the
// expansion of the wait-status macros or the whole output first.
void expectPassedCleanly(const JvmRun& run, const std::string& what) {
    if (const size_t crash = run.output.find("JVM crash file: "); crash != std::string::npos) {
        ADD_FAILURE() << what << ": the JVM crashed; " << lineAt(run.output, crash);
    }
    ASSERT_TRUE(run.ended) << what << " did not finish within its bound";
    ASSERT_TRUE(run.status.has_value()) << what << ": the JVM did not end";
    const int status = *run.status;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string how;
        if (WIFEXITED(status)) {
            how = "exited with status " + std::to_string(WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
            how = "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
        } else {
            how = "ended with wait status " + std::to_string(status);
        }
        if (run.output.find("\nFailures (") != std::string::npos) how += "; JUnit lists its failed tests above";
        ADD_FAILURE() << what << ": the JVM " << how;
    }
    // ART's CheckJNI aborts with "JNI DETECTED ERROR IN APPLICATION: ...".
    for (const char* failure : {"WARNING", "FATAL ERROR", "jnicheck:", "JNI DETECTED ERROR"}) {
        if (const size_t at = run.output.find(failure); at != std::string::npos) {
            ADD_FAILURE() << failure << " in the output of " << what << ": " << lineAt(run.output, at);
        }
    }
}

}  // namespace vttest
