// The messages that host_log_writer logs and that HostLogTest expects back.
#pragma once

#include <android/log.h>

namespace hostlogtest {

struct Case {
    int priority;
    const char* tag;  // null: liblog puts the program name in its place
    const char* message;
};

inline constexpr Case kCases[] = {
    {ANDROID_LOG_VERBOSE, "LogTest", "verbose line"},
    {ANDROID_LOG_DEBUG, "LogTest", "debug line"},
    {ANDROID_LOG_INFO, "VT", "[JNI] Entering InitRefVTP"},
    {ANDROID_LOG_WARN, "LogTest", "warning line"},
    {ANDROID_LOG_ERROR, "LogTest", "error line"},
    {ANDROID_LOG_FATAL, "LogTest", "fatal line"},
    {ANDROID_LOG_DEBUG, "VT", "Entering JNI_OnLoad\n"},
    {ANDROID_LOG_INFO, "LogTest", "two\nlines, tab\there, back\\slash, cr\r, bell\x07, del\x7f"},
    {ANDROID_LOG_INFO, "LogTest", "utf-8 \xc3\xa9 \xf0\x9f\x98\x80, and a : colon"},
    {ANDROID_LOG_INFO, "LogTest", ""},
    {ANDROID_LOG_ERROR, nullptr, "GetEnv failed!"},
    {ANDROID_LOG_INFO, "odd: tag", "a tag with a colon"},
};

inline constexpr const char kLoadTag[] = "LogLoad";
// The load's padding per line: 0 to kLoadMaxPadding bytes, spread over threads and lines.
inline constexpr int kLoadMaxPadding = 900;
inline int loadPadding(int thread, int line) { return (thread * 131 + line * 37) % (kLoadMaxPadding + 1); }

}  // namespace hostlogtest
