#include "Report.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace jnicheck {

namespace {
std::atomic<int> gViolations{0};
}

Options& options() {
    static Options o;
    return o;
}

void report(const char* rule, const char* function, const std::string& detail) {
    gViolations.fetch_add(1, std::memory_order_relaxed);
    std::string text = std::string("jnicheck: ") + rule + " in " + function + "\n";
    if (!detail.empty()) text += "  " + detail + "\n";
    void* frames[40];
    const int n = backtrace(frames, 40);
    // The agent's own frames (this function, the hooks) come first; the caller's code follows.
    Dl_info self{};
    dladdr(reinterpret_cast<void*>(&report), &self);
    int first = 0;
    for (Dl_info info{}; first < n && dladdr(frames[first], &info) != 0 && info.dli_fbase == self.dli_fbase;) {
        ++first;
    }
    for (int i = first; i < n; ++i) {
        Dl_info info{};
        char line[512];
        const char* file = "?";
        const char* sym = nullptr;
        uintptr_t offset = 0;
        if (dladdr(frames[i], &info) != 0) {
            if (info.dli_fname != nullptr) file = info.dli_fname;
            sym = info.dli_sname;
            offset = uintptr_t(frames[i]) - uintptr_t(sym != nullptr ? info.dli_saddr : info.dli_fbase);
        }
        std::snprintf(line, sizeof line, "    #%d %p %s (%s+0x%zx)\n", i - first, frames[i], file,
                      sym != nullptr ? sym : "", size_t(offset));
        text += line;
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

}  // namespace jnicheck
