// Host binder: one spare byte buffer per thread for large parcel data and payloads.
//
// A large transaction allocates its parcel data, and the receiver its payload, on every call.
// Given back to malloc, such a block usually ends up at the top of the thread's arena, which
// malloc then returns to the kernel, so that the next call faults every page of it in again.
// Instead, the buffer of a parcel that goes away is kept as its thread's spare, and the next
// large parcel or payload of that thread takes it. A thread keeps at most one spare, of at
// most kMaxSpareCapacity bytes, and frees it when it ends. No locks: all state is per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace android::hostbinder {

// Buffers smaller than this are cheap to allocate and are never kept.
constexpr size_t kMinSpareCapacity = 32 * 1024;
// A frame's payload at most: the largest parcel and its objects' offsets.
constexpr size_t kMaxSpareCapacity = 2 * 1024 * 1024;

// The thread's spare if `capacity` is worth it (kMinSpareCapacity or more) and the spare has
// room for it (empty, its capacity kept); otherwise an empty vector with no storage.
std::vector<uint8_t> takeSpareBuffer(size_t capacity);

// Keeps `buffer`'s storage as the thread's spare if it is of a size worth keeping and larger
// than the spare held now; otherwise frees it. `buffer` is left empty either way.
void keepSpareBuffer(std::vector<uint8_t>&& buffer);

// Capacity of the calling thread's spare (0 for none): for tests and diagnostics.
size_t spareBufferCapacity();

}  // namespace android::hostbinder
