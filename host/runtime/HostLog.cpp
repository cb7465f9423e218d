// Logging set-up for every host process that loads the runtime.
//
// liblog on a host drops debug and verbose lines unless told otherwise, so the library's debug
// traces would vanish; all priorities are let through here. When HOST_LOG_FILE names a file, the
// lines go there (appended, in the layout of HostLogFormat.h) in place of stderr, so that a test
// can read back what a process logged.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <android/log.h>

#include "HostLogFormat.h"

namespace {

int gLogFd = -1;
std::mutex gWriteLock;  // keeps a line whole should write() ever return short

void fileLogger(const __android_logger_data* data, const char* message) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const char* tag = data->tag != nullptr ? data->tag : "";
    const std::string line = hostlog::formatLine(now, getpid(), gettid(), data->priority, tag,
                                                 message != nullptr ? message : "");
    // One write per line on an O_APPEND descriptor: lines of other threads and of other
    // processes sharing the file never interleave, and nothing waits in a buffer.
    std::lock_guard<std::mutex> hold(gWriteLock);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = write(gLogFd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

__attribute__((constructor)) void setUpHostLog() {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    const char* path = getenv("HOST_LOG_FILE");
    if (path == nullptr || *path == '\0') return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "host log: cannot open HOST_LOG_FILE '%s': %s; logging to stderr\n", path,
                strerror(errno));
        return;
    }
    gLogFd = fd;
    __android_log_set_logger(fileLogger);
}

}  // namespace
