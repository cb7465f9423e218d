// jnicheck's reports: one line per violation on stderr, then the detail and a native backtrace;
// a violation that repeats at the same call site is counted, and the counts print at exit.
#pragma once

#include <string>

namespace jnicheck {

struct Options {
    bool abortAtOnce = false;  // abort in the violating call, as ART does
    int exitCode = 97;         // the JVM's exit status at shutdown after any violation
};

Options& options();

// Reports a violation of `rule` in `function`: the first time at a call site it prints
// "jnicheck: <rule> in <function>", `detail` and the caller's backtrace (or, with `site`, where
// the fault was made: a return address in the caller's code); later times it only counts.
// Aborts when the option asks for it. Safe on any thread.
void report(const char* rule, const char* function, const std::string& detail, void* site = nullptr);

// Violations reported so far, every repetition counted.
int violations();

// The summary for the exit: the count of violations and, for each call site that repeated one,
// how often. Empty when there were none.
std::string summary();

}  // namespace jnicheck
