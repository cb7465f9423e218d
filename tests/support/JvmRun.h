// Test support: one JUnit class on a real JVM under -Xcheck:jni and jnicheck, from a C++ test that owns the
// binder world (and any peers) the Java side talks to.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vttest {

struct JvmRun {
    bool ended = false;        // finished within its bound
    std::optional<int> status; // wait status of the JVM
    std::string output;        // stdout then stderr: the JUnit tree and anything the VM printed
};

// Runs `testClass` with JUnit's console launcher on a JVM with -Xcheck:jni, jnicheck and the build's
// library folder, `classpath` (jars) after JUnit and the Java test support (with gson), `env`
// added to the environment and
// `jvmOptions` before the class path. In a sanitizer build the JVM gets the sanitizer runtime.
// A run still going after `bound` has its threads dumped (SIGQUIT), then is killed. A JVM that
// crashed has its crash file named in the output ("JVM crash file: PATH") with its first lines.
JvmRun runJUnitClass(const std::string& testClass, const std::vector<std::string>& classpath,
                     std::map<std::string, std::string> env, std::chrono::seconds bound,
                     const std::vector<std::string>& jvmOptions = {});

// Runs `java args...` with the suite's encoding options, the build's library folder and, unless
// `withChecks` is false, -Xcheck:jni and jnicheck; otherwise as runJUnitClass.
JvmRun runJvm(const std::vector<std::string>& args, std::map<std::string, std::string> env,
              std::chrono::seconds bound, bool withChecks = true);

// Expects a run that ended within its bound, passed, and printed none of the warnings or fatal
// errors of -Xcheck:jni, and no report of jnicheck.
void expectPassedCleanly(const JvmRun& run, const std::string& what);

}  // namespace vttest
