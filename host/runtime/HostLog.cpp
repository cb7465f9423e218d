// Logging set-up for every host process that loads the runtime.
//
// liblog on a host drops debug and verbose lines unless told otherwise, so the library's debug
// traces would vanish; all priorities are let through here. When HOST_LOG_FILE names a file, the
// lines go there (appended, in the layout of HostLogFormat.h) in place of stderr, so that a test
// can read back what a process logged; fatal lines go to stderr as well.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <android/log.h>
#include <LogHook.h>

#include "HostLogFormat.h"

namespace {

int gLogFd = -1;

// Every request of the library logs, so a line must cost little: it is built in a buffer on the
// stack, the process and thread ids are asked for once, and the local time is broken down once
// a second per thread. The layout is HostLogFormat.h's, byte for byte.
pid_t gPid = getpid();
thread_local pid_t tTid = 0;
struct TimePrefix {
    time_t second = -1;
    char text[16];  // "MM-DD HH:MM:SS."
};
thread_local TimePrefix tTime;

void afterFork() {
    gPid = getpid();
    tTid = 0;
}

char* putDecimal(char* p, unsigned value, int width) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) *p++ = ' ';
    while (n > 0) *p++ = digits[--n];
    return p;
}

char* putEscaped(char* p, const char* text, size_t len, bool isTag) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t run = 0;
    for (size_t i = 0; i < len; ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        const bool plain = u >= 0x20 && u != 0x7f && u != '\\' && !(isTag && u == ':');
        if (plain) {
            ++run;
            continue;
        }
        std::memcpy(p, text + i - run, run);
        p += run;
        run = 0;
        *p++ = '\\';
        switch (u) {
            case '\\': *p++ = '\\'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            default:
                *p++ = 'x';
                *p++ = kHex[u >> 4];
                *p++ = kHex[u & 0xf];
        }
    }
    std::memcpy(p, text + len - run, run);
    return p + run;
}

void writeLine(const char* line, size_t len) {
    // One write per line on an O_APPEND descriptor, and no lock: the kernel appends the whole
    // line at once, so lines of other threads and of other processes sharing the file never
    // interleave, nothing waits in a buffer, and threads that log do not wait for each other.
    // A write comes back short only on a full disk or a line longer than a pipe takes at once;
    // the rest then follows rather than being lost.
    while (len > 0) {
        const ssize_t n = write(gLogFd, line, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line += n;
        len -= static_cast<size_t>(n);
    }
}

void fileLogger(int priority, const char* tagOrNull, const char* message) {
    // A fatal line goes to stderr too: it says why the process is about to abort (ART's CheckJNI
    // reports a JNI fault so), and stderr is where the abort report goes.
    if (priority >= ANDROID_LOG_FATAL) vtlog::toStderr(priority, tagOrNull, message);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const char* tag = tagOrNull != nullptr ? tagOrNull : "";
    if (message == nullptr) message = "";
    const size_t tagLen = std::strlen(tag);
    const size_t messageLen = std::strlen(message);

    char buffer[2048];
    // Time stamp and ids take under 48 bytes; an escaped byte takes at most 4.
    if (48 + 4 * (tagLen + messageLen) > sizeof(buffer)) {
        const std::string line = hostlog::formatLine(now, gPid, gettid(), priority, tag,
                                                     message);
        writeLine(line.data(), line.size());
        return;
    }
    if (tTid == 0) tTid = gettid();
    if (tTime.second != now.tv_sec) {
        tm local{};
        localtime_r(&now.tv_sec, &local);
        char* t = tTime.text;
        const int fields[] = {local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec};
        const char separators[] = {'-', ' ', ':', ':', '.'};
        for (int i = 0; i < 5; ++i) {
            *t++ = char('0' + fields[i] / 10 % 10);
            *t++ = char('0' + fields[i] % 10);
            *t++ = separators[i];
        }
        tTime.second = now.tv_sec;
    }
    char* p = buffer;
    std::memcpy(p, tTime.text, 15);
    p += 15;
    const unsigned millis = unsigned(now.tv_nsec / 1000000);
    *p++ = char('0' + millis / 100);
    *p++ = char('0' + millis / 10 % 10);
    *p++ = char('0' + millis % 10);
    *p++ = ' ';
    p = putDecimal(p, unsigned(gPid), 5);
    *p++ = ' ';
    p = putDecimal(p, unsigned(tTid), 5);
    *p++ = ' ';
    *p++ = hostlog::priorityLetter(priority);
    *p++ = ' ';
    p = putEscaped(p, tag, tagLen, true);
    *p++ = ':';
    *p++ = ' ';
    p = putEscaped(p, message, messageLen, false);
    *p++ = '\n';
    writeLine(buffer, size_t(p - buffer));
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
    pthread_atfork(nullptr, nullptr, afterFork);
    vtlog::setLogger<fileLogger>();
}

}  // namespace
