// Host binder: the per-thread spare buffer.

#include "BufferCache.h"

#include <utility>

namespace android::hostbinder {

namespace {

// The spare lives behind a plain pointer so that it can be reached safely at any point of a
// thread's end: parcels may still go away in other thread-local destructors after the guard
// below has freed it, and they then find tEnded set and free their buffers themselves.
thread_local std::vector<uint8_t>* tSpare = nullptr;
thread_local bool tEnded = false;

struct SpareGuard {
    bool armed = false;
    ~SpareGuard() {
        delete tSpare;
        tSpare = nullptr;
        tEnded = true;
    }
};
thread_local SpareGuard tGuard;

}  // namespace

std::vector<uint8_t> takeSpareBuffer(size_t capacity) {
    std::vector<uint8_t> out;
    // A small buffer does not take the spare from the thread's next large one.
    if (capacity >= kMinSpareCapacity && tSpare != nullptr && tSpare->capacity() >= capacity) {
        out.swap(*tSpare);
    }
    return out;
}

void keepSpareBuffer(std::vector<uint8_t>&& buffer) {
    std::vector<uint8_t> gone(std::move(buffer));
    buffer.clear();
    const size_t capacity = gone.capacity();
    if (tEnded || capacity < kMinSpareCapacity || capacity > kMaxSpareCapacity) return;
    if (tSpare == nullptr) {
        tGuard.armed = true;  // the guard's first use: it now frees the spare when the thread ends
        tSpare = new std::vector<uint8_t>;
    }
    if (capacity <= tSpare->capacity()) return;
    gone.clear();
    tSpare->swap(gone);  // the smaller spare goes with `gone`
}

size_t spareBufferCapacity() { return tSpare != nullptr ? tSpare->capacity() : 0; }

}  // namespace android::hostbinder
