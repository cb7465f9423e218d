// Fuzz targets: the input layout they share, the binder objects a fuzzed parcel may carry, and
// the check that fails a run.
//
// An input is the parcel's bytes first, so that a seed starts with its interface token, and then
// a trailer that is read from the end:
//
//     [parcel bytes] [binder placements: n x u16 LE] [n: u8, low 3 bits] [control: u8]
//
// A placement puts a binder record into the parcel after its bytes are set: bits 0..13 are the
// record's offset in 4-byte words, bits 14..15 pick one of four binders. Placements whose record does
// not fit are skipped; a later record over an earlier one replaces it, as a write does. The
// control byte is each target's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <android/log.h>
#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

namespace vtfuzz {

[[noreturn]] inline void checkFailed(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

// A property the code under test must keep; a failure is a finding, and aborts so that the
// fuzzer saves the input.
#define FUZZ_CHECK(cond)                                                  \
    do {                                                                  \
        if (!(cond)) ::vtfuzz::checkFailed(__FILE__, __LINE__, #cond);    \
    } while (0)

// The host's warnings about malformed input would be printed once per execution; keep errors.
// VT_FUZZ_VERBOSE=1 lets everything through when a finding is being looked at.
inline void quietLogs() {
    const char* verbose = std::getenv("VT_FUZZ_VERBOSE");
    if (verbose == nullptr || verbose[0] != '1') {
        __android_log_set_minimum_priority(ANDROID_LOG_ERROR);
    }
}

constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }

struct Input {
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::vector<uint16_t> binders;
    uint8_t control = 0;
};

inline Input splitInput(const uint8_t* buf, size_t len) {
    Input in;
    in.data = buf;
    if (len == 0) return in;
    in.control = buf[--len];
    if (len > 0) {
        size_t n = buf[--len] & 7;
        if (n * 2 > len) n = len / 2;
        len -= n * 2;
        for (size_t i = 0; i < n; ++i) {
            in.binders.push_back(uint16_t(buf[len + 2 * i] | buf[len + 2 * i + 1] << 8));
        }
    }
    in.size = len;
    return in;
}

// Binder records in a parcel, by offset: what a correct reader must find there.
using ObjectMap = std::map<size_t, android::sp<android::IBinder>>;

// Drops the records that a write of `len` bytes at `pos` covers.
inline void eraseCovered(ObjectMap* objects, size_t pos, size_t len) {
    for (auto it = objects->begin(); it != objects->end();) {
        if (it->first + android::Parcel::kBinderRecordSize > pos && it->first < pos + len) {
            it = objects->erase(it);
        } else {
            ++it;
        }
    }
}

// Fills `p` from the input: its bytes, then its binder records, each with its stability word
// after it. False when the bytes are more than a parcel may hold. `objects` receives where the
// records are.
inline bool buildParcel(const Input& in, const android::sp<android::IBinder> (&kinds)[4],
                        android::Parcel* p, ObjectMap* objects) {
    if (p->setData(in.data, in.size) != android::OK) return false;
    objects->clear();
    for (uint16_t placement : in.binders) {
        const size_t offset = size_t(placement & 0x3fff) * 4;
        if (offset + android::Parcel::kBinderRecordSize + 4 > in.size) continue;
        const android::sp<android::IBinder>& binder = kinds[placement >> 14];
        p->setDataPosition(offset);
        FUZZ_CHECK(p->writeStrongBinder(binder) == android::OK);
        eraseCovered(objects, offset, android::Parcel::kBinderRecordSize + 4);
        (*objects)[offset] = binder;
    }
    // Records replace bytes; they never grow the parcel.
    FUZZ_CHECK(p->dataSize() == in.size);
    FUZZ_CHECK(p->objectsCount() == objects->size());
    p->setDataPosition(0);
    return true;
}

// A local object that answers a given descriptor, standing in for a peer's binder.
class DescribedBinder : public android::BBinder {
public:
    explicit DescribedBinder(const char* descriptor) : mDescriptor(descriptor) {}
    const android::String16& getInterfaceDescriptor() const override { return mDescriptor; }

private:
    const android::String16 mDescriptor;
};

}  // namespace vtfuzz
