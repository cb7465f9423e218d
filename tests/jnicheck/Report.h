// jnicheck's reports: one line per violation on stderr, then the detail and a native backtrace.
#pragma once

#include <string>

namespace jnicheck {

struct Options {
    bool abortAtOnce = false;  // abort in the violating call, as ART does
    int exitCode = 97;         // the JVM's exit status at shutdown after any violation
};

Options& options();

// Prints "jnicheck: <rule> in <function>", `detail` and the caller's backtrace, counts the
// violation, and aborts when the option asks for it. Safe on any thread.
void report(const char* rule, const char* function, const std::string& detail);

// Violations reported so far.
int violations();

}  // namespace jnicheck
