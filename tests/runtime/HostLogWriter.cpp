// Child process of HostLogTest: logs through liblog with libandroid_runtime loaded.
//   host_log_writer cases              the messages of HostLogCases.h, in order
//   host_log_writer load THREADS LINES LINES messages from each of THREADS threads

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>
#include <android_runtime/AndroidRuntime.h>

#include "HostLogCases.h"

int main(int argc, char** argv) {
    // Referencing the runtime keeps it linked in; outside a VM there is none.
    if (android::AndroidRuntime::getJavaVM() != nullptr) return 3;
    if (argc == 2 && strcmp(argv[1], "cases") == 0) {
        for (const auto& c : hostlogtest::kCases) {
            __android_log_write(c.priority, c.tag, c.message);
        }
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "load") == 0) {
        const int threads = atoi(argv[2]);
        const int lines = atoi(argv[3]);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, lines] {
                // Lengths from a few bytes to past the logger's stack buffer, so that both
                // of its ways of building a line race with each other.
                const std::string padding(hostlogtest::kLoadMaxPadding, 'x');
                for (int n = 0; n < lines; ++n) {
                    const int len = hostlogtest::loadPadding(t, n);
                    __android_log_print(ANDROID_LOG_DEBUG, hostlogtest::kLoadTag,
                                        "pid %d thread %d line %d\npadding \\ %d: %.*s", getpid(),
                                        t, n, len, len, padding.c_str());
                }
            });
        }
        for (auto& w : workers) w.join();
        return 0;
    }
    fprintf(stderr, "usage: %s cases | load THREADS LINES\n", argv[0]);
    return 2;
}
