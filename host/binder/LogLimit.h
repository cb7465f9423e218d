// Host binder: warning lines that a peer can cause again and again, kept to one a second per
// peer process and cause, each saying how many were held back before it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <utility>

#include <utils/Mutex.h>

namespace android::hostbinder {

class LogLimit {
public:
    static constexpr std::chrono::milliseconds kInterval{1000};
    // The process's one.
    static LogLimit& process();

    // True when a line for `pid` and `cause` (a string literal: its address is the key) may go
    // out now; `*held` is then how many were held back since the last one.
    [[nodiscard]] bool allow(pid_t pid, const char* cause, size_t* held);

private:
    struct Entry {
        std::chrono::steady_clock::time_point last;
        size_t held = 0;
    };
    Mutex mLock;  // guards mEntries; leaf
    std::map<std::pair<pid_t, const char*>, Entry> mEntries GUARDED_BY(mLock);
};

}  // namespace android::hostbinder
