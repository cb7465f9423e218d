// A logger for liblog's __android_log_set_logger, written once for both liblogs the project
// builds with: Debian bookworm's passes the message beside its record, trixie's (Android 14's)
// inside it. CMake sets VT_LIBLOG_MESSAGE where the record holds the message.
#pragma once

#include <android/log.h>

namespace vtlog {

using Sink = void (*)(int priority, const char* tag, const char* message);

#if VT_LIBLOG_MESSAGE
template <Sink sink>
void logger(const __android_log_message* m) {
    sink(m->priority, m->tag, m->message);
}
#else
template <Sink sink>
void logger(const __android_logger_data* data, const char* message) {
    sink(data->priority, data->tag, message);
}
#endif

// One line through liblog's own stderr logger.
inline void toStderr(int priority, const char* tag, const char* message) {
#if VT_LIBLOG_MESSAGE
    __android_log_message m{sizeof(m), LOG_ID_MAIN, priority, tag, nullptr, 0, message};
    __android_log_stderr_logger(&m);
#else
    __android_logger_data data{sizeof(data), LOG_ID_MAIN, priority, tag, nullptr, 0};
    __android_log_stderr_logger(&data, message);
#endif
}

// Every line this process logs goes to `sink` from now on.
template <Sink sink>
void setLogger() {
    __android_log_set_logger(&logger<sink>);
}

}  // namespace vtlog
