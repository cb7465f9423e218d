// Host binder: validation of frames received from a peer.

#include "Wire.h"

namespace android::hostbinder {

status_t validateHeader(const FrameHeader& h) {
    if (h.reserved != 0) return BAD_VALUE;
    if (h.dataSize > kMaxParcelSize) return BAD_VALUE;
    // A record takes 24 bytes of the data, which bounds the count: 48 bytes allow two objects, and
    // a third (72) is refused.
    if (size_t(h.objectCount) * sizeof(BinderRecord) > h.dataSize) return BAD_VALUE;
    switch (FrameType(h.type)) {
        case FrameType::kTransaction:
        case FrameType::kReply:
            return OK;
        case FrameType::kHello:
        case FrameType::kAcquire:
        case FrameType::kAcquireReply:
        case FrameType::kRelease:
        case FrameType::kGoodbye:
        case FrameType::kGrant:
        case FrameType::kGrantStrong:
        case FrameType::kUngrant:
        case FrameType::kOnewayDone:
            // Control frames carry no parcel.
            return h.dataSize == 0 && h.objectCount == 0 ? OK : BAD_VALUE;
    }
    // The switch has no default: a type word outside the enum ends up here.
    return BAD_VALUE;
}

status_t validatePayload(const FrameHeader& h, const uint8_t* payload, size_t len) {
    // Everything below reads `payload` by the header's sizes, so the length has to match first.
    if (len != payloadSize(h)) return BAD_VALUE;
    const uint8_t* offsets = payload + h.dataSize;
    size_t nextFree = 0;
    uint64_t fds = 0;
    for (uint32_t i = 0; i < h.objectCount; ++i) {
        uint32_t off;
        // Copied, since `dataSize` need not be a multiple of 4 and the offsets may then lie
        // unaligned.
        std::memcpy(&off, offsets + i * sizeof(uint32_t), sizeof(off));
        // `nextFree` is the end of the previous record: after one at 0 it is 24, so 20 or a
        // repeated 0 fails and 24 passes.
        if (off % 4 != 0 || off < nextFree) return BAD_VALUE;
        if (size_t(off) + sizeof(BinderRecord) > h.dataSize) return BAD_VALUE;
        const BinderRecord rec = readRecord(payload, off);
        if (rec.reserved != 0) return BAD_VALUE;
        if (rec.kind == BinderRecord::kNull) {
            if (rec.owner != 0 || rec.object != 0) return BAD_VALUE;
        } else if (rec.kind == BinderRecord::kFd) {
            // Descriptors are numbered in the order of their records, from zero.
            if (rec.owner != 0 || rec.object != fds) return BAD_VALUE;
            // After the first descriptor the next one must say 1, so gaps and duplicates fail.
            ++fds;
        } else if (rec.kind != BinderRecord::kObject && rec.kind != BinderRecord::kWeak) {
            return BAD_VALUE;
        }
        nextFree = size_t(off) + sizeof(BinderRecord);
    }
    return OK;
}

// Reads at the offsets without checking them, so `payload` must have passed validatePayload first.
size_t descriptorCount(const FrameHeader& h, const uint8_t* payload) {
    size_t fds = 0;
    const uint8_t* offsets = payload + h.dataSize;
    for (uint32_t i = 0; i < h.objectCount; ++i) {
        uint32_t off;
        std::memcpy(&off, offsets + i * sizeof(uint32_t), sizeof(off));
        if (readRecord(payload, off).kind == BinderRecord::kFd) ++fds;
    }
    return fds;
}

}  // namespace android::hostbinder
