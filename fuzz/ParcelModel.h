// Fuzz targets: what a reader of parcel data must find, written from the data format alone
// (little-endian items padded to four bytes; String8 and String16 as length, units, NUL) and kept
// apart from the parcel's own code, so that the two can be compared read by read.
//
// Each read answers how sure the format is of the outcome: kValue (the item is there and reads
// as `value`), kMissing (nothing of it is there: zeros, empty, null, and the position stays),
// or kBad (it starts but is malformed: an empty or null result, and where the reader stops is
// the parcel's own business).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace vtfuzz {

enum class Outcome { kValue, kMissing, kBad };

struct ParcelModel {
    std::vector<uint8_t> bytes;
    ObjectMap objects;
    size_t pos = 0;

    static ParcelModel of(const android::Parcel& p, const ObjectMap& objects) {
        ParcelModel m;
        m.bytes.assign(p.data(), p.data() + p.dataSize());
        m.objects = objects;
        m.pos = p.dataPosition();
        return m;
    }

    size_t size() const { return bytes.size(); }
    bool fits(size_t len) const {
        const size_t padded = pad4(len);
        return padded >= len && pos <= size() && padded <= size() - pos;
    }

    Outcome raw(size_t len, std::vector<uint8_t>* out) {
        out->clear();
        if (!fits(len)) return Outcome::kMissing;
        out->assign(bytes.begin() + pos, bytes.begin() + pos + len);
        pos += pad4(len);
        return Outcome::kValue;
    }

    template <typename T>
    Outcome scalar(T* out) {
        *out = T{};
        if (!fits(sizeof(T))) return Outcome::kMissing;
        std::memcpy(out, bytes.data() + pos, sizeof(T));
        pos += sizeof(T);
        return Outcome::kValue;
    }

    // A String8 as Android 11 reads it: int32 length, the bytes and a NUL (an empty string has
    // its NUL too). A negative length is a null string, which reads as an error.
    Outcome string8(std::string* out) {
        out->clear();
        int32_t len = 0;
        if (scalar(&len) != Outcome::kValue) return Outcome::kMissing;
        if (len < 0 || len == INT32_MAX) return Outcome::kBad;
        if (!fits(size_t(len) + 1)) return Outcome::kBad;
        const uint8_t* s = bytes.data() + pos;
        pos += pad4(size_t(len) + 1);
        if (s[len] != 0) return Outcome::kBad;
        out->assign(reinterpret_cast<const char*>(s), size_t(len));
        return Outcome::kValue;
    }

    // A String16: int32 length in units (-1 for null), the units, a 16-bit NUL. `isNull` is set
    // for the null string, which is a value of its own.
    Outcome string16(std::u16string* out, bool* isNull) {
        out->clear();
        *isNull = false;
        int32_t len = 0;
        if (scalar(&len) != Outcome::kValue) return Outcome::kMissing;
        if (len == -1) {
            *isNull = true;
            return Outcome::kValue;
        }
        if (len < 0) return Outcome::kBad;
        const size_t bytesLen = (size_t(len) + 1) * sizeof(char16_t);
        if (!fits(bytesLen)) return Outcome::kBad;
        const uint8_t* s = bytes.data() + pos;
        char16_t nul;
        std::memcpy(&nul, s + size_t(len) * sizeof(char16_t), sizeof(nul));
        if (nul != 0) return Outcome::kBad;
        out->resize(size_t(len));
        if (len > 0) std::memcpy(&(*out)[0], s, size_t(len) * sizeof(char16_t));
        pos += pad4(bytesLen);
        return Outcome::kValue;
    }

    // A binder: a record written by the parcel at this very offset, or nothing, then its
    // stability word (Android 11's): none for null, a declared level (vendor, system, vintf) for
    // an object. Plain bytes never read as a binder, whatever they look like.
    Outcome binder(android::sp<android::IBinder>* out, bool* isRecord) {
        *out = nullptr;
        *isRecord = false;
        if (!fits(android::Parcel::kBinderRecordSize)) return Outcome::kMissing;
        auto it = objects.find(pos);
        pos += android::Parcel::kBinderRecordSize;
        if (it == objects.end()) return Outcome::kBad;
        *isRecord = true;
        int32_t level = 0;
        if (scalar(&level) != Outcome::kValue) return Outcome::kMissing;
        const bool declared = level == android::Parcel::kStabilityVendor ||
                              level == android::Parcel::kStabilitySystem ||
                              level == android::Parcel::kStabilityVintf;
        if (it->second == nullptr ? level != android::Parcel::kStabilityUndeclared : !declared) {
            return Outcome::kBad;
        }
        *out = it->second;
        return Outcome::kValue;
    }

    // The interface token as Android 11 writes it: strict-mode word, work source, the header
    // word 'SYST', descriptor. True when it names `descriptor` as Android 11 compares: the same
    // units, as many. The strict-mode word is required to have bit 31 set only if `strict`.
    bool token(const std::u16string& descriptor, bool strict) {
        int32_t policy = 0, workSource = 0, header = 0;
        scalar(&policy);
        scalar(&workSource);
        scalar(&header);
        if (strict && (uint32_t(policy) & 0x80000000u) == 0) return false;
        if (header != android::Parcel::kTokenHeader) return false;
        std::u16string name;
        bool isNull = false;
        if (string16(&name, &isNull) != Outcome::kValue || isNull) return false;
        return name == descriptor;
    }
};

inline std::u16string u16(const android::String16& s) {
    return std::u16string(s.string(), s.size());
}

inline std::u16string u16(const char* ascii) {
    std::u16string out;
    for (const char* c = ascii; *c != '\0'; ++c) out += char16_t(uint8_t(*c));
    return out;
}

}  // namespace vtfuzz
