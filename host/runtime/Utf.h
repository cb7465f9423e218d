// UTF-8 <-> UTF-16 for text that crosses between Java strings and native String8s. Either side
// may come from another process, so malformed input is replaced (U+FFFD), never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace android {
namespace hostruntime {

// Two independent, stateless converters that take a pointer and a length, so embedded zeros pass
// through like other characters. Each walks its input once, gathers a code point from one or more
// units, checks it and emits it in the other encoding. Neither reports failure: after a bad unit,
// decoding resumes at the next one.
inline std::u16string utf8ToUtf16(const char* text, size_t len) {
    std::u16string out;
    out.reserve(len);
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < len) {
        const uint8_t lead = s[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        size_t need = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        if ((lead & 0xe0) == 0xc0) {
            need = 1, cp = lead & 0x1f, min = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            need = 2, cp = lead & 0x0f, min = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            need = 3, cp = lead & 0x07, min = 0x10000;
        }
        // Stray continuation bytes (0x80 to 0xbf) and leads from 0xf8 up match no pattern above,
        // so need is still 0.
        bool ok = need > 0;
        for (size_t k = 1; ok && k <= need; ++k) {
            // The bounds test comes first, so a sequence cut short by the end is never read past
            // len.
            if (i + k >= len || (s[i + k] & 0xc0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (s[i + k] & 0x3f);
            }
        }
        // Rejects overlong forms, values beyond Unicode and encoded surrogates: c0 80 decodes to
        // 0, below its min of 0x80.
        if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
        if (!ok) {
            out.push_back(0xfffd);
            // Skips one byte only, so a valid character after a broken lead survives; ed a0 80
            // gives three U+FFFD.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xf600, which splits into d83d and de00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += need + 1;
    }
    return out;
}

inline std::string utf16ToUtf8(const char16_t* text, size_t len) {
    std::string out;
    // Only a starting capacity: one unit can need three bytes.
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < len && text[i + 1] >= 0xdc00 &&
            text[i + 1] <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            // The low half is consumed here, the high half by the loop.
            ++i;
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            cp = 0xfffd;  // a surrogate without its partner
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    return out;
}

}  // namespace hostruntime
}  // namespace android
