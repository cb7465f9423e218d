// Standard, possibly ill-formed UTF-8 to the modified UTF-8 of JNI (see ModifiedUtf8.h).
#include "ModifiedUtf8.h"

#include <cstdint>
#include <cstring>

namespace vtjni {

namespace {

// Decodes one well-formed sequence at s; its length, or 0 when the bytes there are ill formed,
// in which case *bad is the length of the maximal ill-formed subpart (at least 1).
size_t decodeUtf8(const unsigned char* s, uint32_t* cp, size_t* bad) {
    const unsigned char b0 = s[0];
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    uint32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t i = 1; i < need; ++i) {
        const unsigned char b = s[i];  // the terminating NUL fails every test below
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            *bad = i;
            return 0;
        }
        value = (value << 6) | (b & 0x3F);
    }
    *cp = value;
    return need;
}

void putThreeBytes(unsigned char** o, uint32_t unit) {
    *(*o)++ = static_cast<unsigned char>(0xE0 | (unit >> 12));
    *(*o)++ = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
    *(*o)++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
}

}  // namespace

size_t modifiedUtf8Length(const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t out = 0;
    bool changed = false;
    while (*s != 0) {
        uint32_t cp = 0;
        size_t bad = 0;
        const size_t n = decodeUtf8(s, &cp, &bad);
        if (n == 0) {
            out += 3;  // U+FFFD
            s += bad;
            changed = true;
        } else if (n == 4) {
            out += 6;  // two surrogates
            s += 4;
            changed = true;
        } else {
            out += n;
            s += n;
        }
    }
    return changed ? out : 0;
}

void toModifiedUtf8(const char* text, char* out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    auto* o = reinterpret_cast<unsigned char*>(out);
    while (*s != 0) {
        uint32_t cp = 0;
        size_t bad = 0;
        const size_t n = decodeUtf8(s, &cp, &bad);
        if (n == 0) {
            putThreeBytes(&o, 0xFFFD);
            s += bad;
        } else if (n == 4) {
            const uint32_t v = cp - 0x10000;
            putThreeBytes(&o, 0xD800 | (v >> 10));
            putThreeBytes(&o, 0xDC00 | (v & 0x3FF));
            s += 4;
        } else {
            std::memcpy(o, s, n);
            o += n;
            s += n;
        }
    }
    *o = 0;
}

}  // namespace vtjni
