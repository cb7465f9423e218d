// A deliberate data race on an object held through sp<>, for the thread sanitizer flavour: the
// suite must report a race of our own code in which the release of the last reference
// (RefBase::decStrong, which runs the destructor) takes part.
//
//   tsan_sp_canary race      one thread writes the object through a plain pointer, holding no
//                            reference of its own, while another drops the last sp<>: a race
//   tsan_sp_canary ordered   the writer holds a reference and drops it once done: the
//                            reference count alone orders the write before the destruction
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <utils/RefBase.h>

namespace {

struct Canary : public android::RefBase {
    int value = 0;
    ~Canary() override { value = -1; }
};

// Out of line, so that the report names the racing frame.
__attribute__((noinline)) void writeCanaryValue(Canary* canary) {
    canary->value = 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc == 2 ? argv[1] : "";
    const bool race = std::strcmp(mode, "race") == 0;
    if (!race && std::strcmp(mode, "ordered") != 0) {
        std::fprintf(stderr, "usage: tsan_sp_canary race|ordered\n");
        return 2;
    }
    android::sp<Canary> owner = new Canary;
    // Tells the main thread when the writer is done; relaxed, so it orders nothing for TSan.
    std::atomic<bool> written{false};
    std::thread writer;
    if (race) {
        Canary* plain = owner.get();
        writer = std::thread([plain, &written] {
            writeCanaryValue(plain);
            written.store(true, std::memory_order_relaxed);
        });
    } else {
        writer = std::thread([mine = owner, &written]() mutable {
            writeCanaryValue(mine.get());
            mine.clear();
            written.store(true, std::memory_order_relaxed);
        });
    }
    while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
    owner.clear();  // the last reference: ~Canary runs here, inside RefBase::decStrong
    writer.join();
    return 0;
}
