#include "Report.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace jnicheck {

namespace {

std::atomic<int> gViolations{0};

struct Site {
    std::string rule;
    std::string function;
    void* pc;
    bool operator<(const Site& o) const {
        return std::tie(rule, function, pc) < std::tie(o.rule, o.function, o.pc);
    }
};

// Each call site reported so far and how often its violation happened. Leaf lock.
struct Sites {
    std::mutex lock;
    std::map<Site, int> counts;
};

Sites& sites() {
    static auto* const instance = new Sites;  // still used by threads in the exit handlers
    return *instance;
}

std::string describe(void* pc) {
    Dl_info info{};
    const char* file = "?";
    const char* sym = nullptr;
    uintptr_t offset = 0;
    if (dladdr(pc, &info) != 0) {
        if (info.dli_fname != nullptr) file = info.dli_fname;
        sym = info.dli_sname;
        offset = uintptr_t(pc) - uintptr_t(sym != nullptr ? info.dli_saddr : info.dli_fbase);
    }
    char line[512];
    std::snprintf(line, sizeof line, "%p %s (%s+0x%zx)", pc, file, sym != nullptr ? sym : "", size_t(offset));
    return line;
}

}  // namespace

Options& options() {
    static Options o;
    return o;
}

void report(const char* rule, const char* function, const std::string& detail, void* site) {
    gViolations.fetch_add(1, std::memory_order_relaxed);
    void* frames[40];
    int n = 0;
    int first = 0;
    if (site == nullptr) {
        n = backtrace(frames, 40);
        // The agent's own frames (this function, the hooks) come first, after a sanitizer's
        // frame of backtrace itself, if any; the caller's code follows.
        Dl_info self{};
        dladdr(reinterpret_cast<void*>(&report), &self);
        auto ours = [&](void* pc) {
            Dl_info info{};
            return dladdr(pc, &info) != 0 && info.dli_fbase == self.dli_fbase;
        };
        while (first < n && !ours(frames[first])) ++first;
        while (first < n && ours(frames[first])) ++first;
        if (first == n) first = 0;
    }
    // The call site: past the C++ JNIEnv wrappers, where a build keeps them out of line.
    int caller = first;
    for (Dl_info info{}; caller + 1 < n && dladdr(frames[caller], &info) != 0 && info.dli_sname != nullptr &&
                         std::strncmp(info.dli_sname, "_ZN7JNIEnv_", 11) == 0;) {
        ++caller;
    }
    void* const pc = site != nullptr ? site : (caller < n ? frames[caller] : nullptr);
    {
        Sites& s = sites();
        std::lock_guard<std::mutex> hold(s.lock);
        if (++s.counts[Site{rule, function, pc}] > 1 && !options().abortAtOnce) return;
    }
    std::string text = std::string("jnicheck: ") + rule + " in " + function + "\n";
    if (!detail.empty()) text += "  " + detail + "\n";
    if (site != nullptr) {
        text += "    at " + describe(site) + "\n";
    }
    for (int i = first; i < n; ++i) {
        text += "    #" + std::to_string(i - first) + " " + describe(frames[i]) + "\n";
    }
    // One write, so that reports of several threads do not interleave.
    for (size_t done = 0; done < text.size();) {
        const ssize_t w = ::write(2, text.data() + done, text.size() - done);
        if (w <= 0) break;
        done += size_t(w);
    }
    if (options().abortAtOnce) std::abort();
}

int violations() { return gViolations.load(std::memory_order_relaxed); }

std::string summary() {
    const int n = violations();
    if (n == 0) return "";
    Sites& s = sites();
    std::lock_guard<std::mutex> hold(s.lock);
    std::string text = "jnicheck: " + std::to_string(n) + " violation" + (n == 1 ? "" : "s") + " at " +
                       std::to_string(s.counts.size()) + " call site" + (s.counts.size() == 1 ? "" : "s") +
                       ", exit status " + std::to_string(options().exitCode) + "\n";
    for (const auto& [site, count] : s.counts) {
        if (count > 1) {
            text += "  " + std::to_string(count) + " times: " + site.rule + " in " + site.function + " at " +
                    describe(site.pc) + "\n";
        }
    }
    return text;
}

}  // namespace jnicheck
