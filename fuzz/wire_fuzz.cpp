// Fuzz target: the host binder's frame checks, fed a byte stream as a connection's reader gets it.
//
// Input: the stream. Like the reader, the target takes a 40-byte header, checks it, takes the
// payload the header announces, checks that, and goes on until the stream ends or a frame is
// refused (the reader then cuts the peer off). Each verdict is compared with a model of the
// rules written here from the frame layout; each accepted payload is turned into a parcel with
// its binder records at the offsets the frame gives, and every record must read back.

#include <cstdint>
#include <cstring>
#include <vector>

#include <binder/Binder.h>
#include <binder/Parcel.h>

#include "FuzzSupport.h"
#include "Wire.h"

using android::BAD_VALUE;
using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
namespace hb = android::hostbinder;

namespace {

constexpr size_t kRecord = sizeof(hb::BinderRecord);

// The header rules: known type, reserved word zero, data within the parcel limit, no parcel
// on control frames, and room in the data for the records it announces.
bool headerAcceptable(const hb::FrameHeader& h) {
    if (h.reserved != 0 || h.dataSize > 1024 * 1024) return false;
    if (uint64_t(h.objectCount) * kRecord > h.dataSize) return false;
    switch (h.type) {
        case 2:  // transaction
        case 3:  // reply
            return true;
        case 1: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:  // hello, control
            return h.dataSize == 0 && h.objectCount == 0;
        default:
            return false;
    }
}

// The payload rules: exactly data plus offsets; offsets 4-aligned, ascending, records not
// overlapping and inside the data; each record a null (all zero beyond its kind), an object or a
// weak object (reserved word zero), or a descriptor numbered in order.
bool payloadAcceptable(const hb::FrameHeader& h, const uint8_t* p, size_t len) {
    if (uint64_t(len) != uint64_t(h.dataSize) + uint64_t(h.objectCount) * 4) return false;
    uint64_t end = 0;
    uint64_t fds = 0;
    for (uint32_t i = 0; i < h.objectCount; ++i) {
        uint32_t off;
        std::memcpy(&off, p + h.dataSize + 4 * size_t(i), 4);
        if (off % 4 != 0 || off < end || uint64_t(off) + kRecord > h.dataSize) return false;
        uint32_t kind, reserved;
        uint64_t owner, object;
        std::memcpy(&kind, p + off, 4);
        std::memcpy(&reserved, p + off + 4, 4);
        std::memcpy(&owner, p + off + 8, 8);
        std::memcpy(&object, p + off + 16, 8);
        if (reserved != 0) return false;
        if (kind == 0x4c4c554e) {  // 'NULL'
            if (owner != 0 || object != 0) return false;
        } else if (kind == 0x44494446) {  // 'FDID': descriptors numbered in order from 0
            if (owner != 0 || object != fds++) return false;
        } else if (kind != 0x52444e42 && kind != 0x4b414557) {  // 'BNDR', 'WEAK'
            return false;
        }
        end = uint64_t(off) + kRecord;
    }
    return true;
}

// An accepted payload as a parcel: its data, a binder record at every offset it names.
void toParcel(const hb::FrameHeader& h, const std::vector<uint8_t>& payload) {
    static const sp<IBinder> kObject = new android::BBinder();
    Parcel p;
    FUZZ_CHECK(p.setData(payload.data(), h.dataSize) == OK);
    std::vector<uint32_t> offsets(h.objectCount);
    if (h.objectCount > 0) {
        std::memcpy(offsets.data(), payload.data() + h.dataSize, 4 * size_t(h.objectCount));
    }
    // writeStrongBinder writes a record and its stability word after it: a payload that leaves
    // no room for the word after each record is not one a parcel writes, and is not rebuilt.
    for (size_t i = 0; i < offsets.size(); ++i) {
        const uint64_t limit = i + 1 < offsets.size() ? offsets[i + 1] : h.dataSize;
        if (uint64_t(offsets[i]) + kRecord + 4 > limit) return;
    }
    for (uint32_t off : offsets) {
        const bool object = hb::readRecord(payload.data(), off).kind == hb::BinderRecord::kObject;
        p.setDataPosition(off);
        FUZZ_CHECK(p.writeStrongBinder(object ? kObject : nullptr) == OK);
    }
    // Records that fit and do not overlap neither grow the data nor replace one another.
    FUZZ_CHECK(p.dataSize() == h.dataSize);
    FUZZ_CHECK(p.objectsCount() == h.objectCount);
    for (uint32_t off : offsets) {
        const bool object = hb::readRecord(payload.data(), off).kind == hb::BinderRecord::kObject;
        p.setDataPosition(off);
        sp<IBinder> b;
        FUZZ_CHECK(p.readNullableStrongBinder(&b) == OK);
        FUZZ_CHECK(b == (object ? kObject : nullptr));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vtfuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (size - at >= sizeof(hb::FrameHeader)) {
        hb::FrameHeader h;
        std::memcpy(&h, data + at, sizeof(h));
        at += sizeof(h);
        const bool headerOk = hb::validateHeader(h) == OK;
        if (!headerOk) FUZZ_CHECK(hb::validateHeader(h) == BAD_VALUE);
        const bool modelHeaderOk = headerAcceptable(h);
        FUZZ_CHECK(headerOk == modelHeaderOk);
        if (!headerOk) return 0;

        const size_t want = hb::payloadSize(h);
        if (size - at < want) return 0;  // the stream ends inside the payload
        // An exact copy, so that any read past the payload is caught.
        std::vector<uint8_t> payload(data + at, data + at + want);
        at += want;
        const status_t verdict = hb::validatePayload(h, payload.data(), payload.size());
        FUZZ_CHECK(verdict == OK || verdict == BAD_VALUE);
        FUZZ_CHECK((verdict == OK) == payloadAcceptable(h, payload.data(), payload.size()));
        if (!payload.empty()) {
            // A payload one byte short of its header is refused, whatever it holds.
            std::vector<uint8_t> shorter(payload.begin(), payload.end() - 1);
            FUZZ_CHECK(hb::validatePayload(h, shorter.data(), shorter.size()) == BAD_VALUE);
        }
        if (verdict != OK) return 0;
        toParcel(h, payload);
    }
    return 0;
}
