// Host binder: a parcel's payload as it goes out to one peer and as it comes in from one.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "InFlight.h"
#include "Wire.h"

namespace android::hostbinder {

// A frame's payload as it came in: its bytes, the descriptors that came along (closed unless
// a parcel takes them), and its share of the process's budget. Owned by the one thread that
// read it or that runs its call.
struct Incoming {
    std::vector<uint8_t> payload;
    std::vector<int> fds;
    InFlight::Hold hold;

    Incoming() = default;
    Incoming(Incoming&&) = default;
    Incoming& operator=(Incoming&&) = default;
    ~Incoming();
};

// A parcel as it goes to one peer, without a copy of its data: the pieces of the payload
// in order, which point into the parcel's data between its binder records, at the
// records as that peer is to read them, and at the records' offsets. Owned by the sending
// thread.
struct OutgoingParcel {
    static constexpr size_t kFixedPieces = 4;  // enough for a parcel with one binder
    iovec fixed[kFixedPieces];
    std::vector<iovec> more;  // used instead when the parcel has more binders
    size_t count = 0;
    std::vector<BinderRecord> records;
    std::vector<uint32_t> offsets;
    std::vector<int> fds;  // the parcel's descriptors, in the order of their records
    // Third processes' objects in it that their owners now hold for the receiver (a strong
    // grant each), by their place in `records`.
    std::vector<size_t> heldAtOwners;

    const iovec* pieces() const { return more.empty() ? fixed : more.data(); }
};

}  // namespace android::hostbinder
