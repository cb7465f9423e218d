// Host binder: rate-limited warning lines.

#include "LogLimit.h"

#include <iterator>

namespace android::hostbinder {

namespace {
// Entries quiet for longer than this are forgotten once the table grows past kMaxEntries.
constexpr auto kForget = std::chrono::seconds(10);
constexpr size_t kMaxEntries = 1024;
}  // namespace

LogLimit& LogLimit::process() {
    static LogLimit* limit = new LogLimit();  // never destroyed: threads log until exit
    return *limit;
}

bool LogLimit::allow(pid_t pid, const char* cause, size_t* held) {
    const auto now = std::chrono::steady_clock::now();
    Mutex::Autolock l(mLock);
    if (mEntries.size() >= kMaxEntries) {
        for (auto it = mEntries.begin(); it != mEntries.end();) {
            it = now - it->second.last > kForget ? mEntries.erase(it) : std::next(it);
        }
        if (mEntries.size() >= kMaxEntries) mEntries.clear();  // many at once: start afresh
    }
    auto [it, fresh] = mEntries.try_emplace(std::make_pair(pid, cause));
    Entry& e = it->second;
    if (!fresh && now - e.last < kInterval) {
        ++e.held;
        return false;
    }
    *held = e.held;
    e.held = 0;
    e.last = now;
    return true;
}

}  // namespace android::hostbinder
