// The converter of the service's UTF-8 text into JNI's modified UTF-8, on its own: text that
// needs no change is reported as such, the rest comes out re-encoded in a buffer of exactly the
// size that the converter asked for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModifiedUtf8.h"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string times(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The converter's answer for `in`: in itself when it asks for no change, else what it writes
// into a buffer of the size it asked for (a heap block of that size, so that a sanitizer build
// catches a write past it).
std::string convert(const std::string& in, bool* changed) {
    const size_t length = vtjni::modifiedUtf8Length(in.c_str());
    *changed = length != 0;
    if (length == 0) return in;
    std::vector<char> out(length + 1, '\x7F');
    vtjni::toModifiedUtf8(in.c_str(), out.data());
    EXPECT_EQ(out[length], '\0') << "the NUL goes right after the text";
    return std::string(out.data(), length);
}

struct Case {
    const char* name;
    std::string in;
    std::string out;  // equal to `in` for text that passes unchanged
};

void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool changed = false;
        EXPECT_EQ(convert(c.in, &changed), c.out);
        EXPECT_EQ(changed, c.in != c.out);
    }
}

TEST(ModifiedUtf8, ValidTextWithoutSupplementaryCharactersPassesUnchanged) {
    expectCases({
            {"empty", "", ""},
            {"ascii", "hello, world", "hello, world"},
            {"U+0080, the first two-byte", "\xC2\x80", "\xC2\x80"},
            {"U+07FF, the last two-byte", "\xDF\xBF", "\xDF\xBF"},
            {"U+0800, the first three-byte", "\xE0\xA0\x80", "\xE0\xA0\x80"},
            {"U+D7FF, below the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
            {"U+E000, above the surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
            {"U+FFFF, the last of the BMP", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
            {"mixed", "h\xC3\xA9llo \xE2\x82\xAC", "h\xC3\xA9llo \xE2\x82\xAC"},
    });
}

TEST(ModifiedUtf8, FourByteSequencesBecomeSurrogatePairs) {
    expectCases({
            {"U+10000, the first", "\xF0\x90\x80\x80", "\xED\xA0\x80\xED\xB0\x80"},
            {"U+1F600 between text", "a\xF0\x9F\x98\x80z", "a\xED\xA0\xBD\xED\xB8\x80z"},
            {"U+10FFFF, the last", "\xF4\x8F\xBF\xBF", "\xED\xAF\xBF\xED\xBF\xBF"},
            {"two in a row", "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89",
             "\xED\xA0\xBD\xED\xB8\x80\xED\xA0\xBC\xED\xBE\x89"},
    });
}

// Each maximal ill-formed subsequence becomes one U+FFFD, and the text after it is kept.
TEST(ModifiedUtf8, EveryIllFormedSequenceBecomesReplacementCharacters) {
    expectCases({
            {"C0, never a lead", "a\xC0z", "a" + kFffd + "z"},
            {"C1, never a lead", "\xC1\xBF", kFffd + kFffd},
            {"F5, never a lead", "\xF5\x80\x80\x80", times(kFffd, 4)},
            {"FF, never in UTF-8", "a\xFF" "b", "a" + kFffd + "b"},
            {"lone continuation", "\x80", kFffd},
            {"continuations after a whole character", "\xC3\xA9\xA9\xBF", "\xC3\xA9" + kFffd + kFffd},
            {"overlong two-byte", "\xC0\xAF", kFffd + kFffd},
            {"overlong three-byte", "\xE0\x80\xAF", times(kFffd, 3)},
            {"overlong four-byte", "\xF0\x80\x80\xAF", times(kFffd, 4)},
            {"encoded high surrogate", "\xED\xA0\x80", times(kFffd, 3)},
            {"encoded low surrogate", "\xED\xBF\xBF", times(kFffd, 3)},
            {"above U+10FFFF", "\xF4\x90\x80\x80", times(kFffd, 4)},
            {"a lead where a continuation belongs", "\xE2\x82\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
            {"ASCII where a continuation belongs", "\xE2\x82x", kFffd + "x"},
            {"bad then a supplementary character", "\xFF\xF0\x9F\x98\x80",
             kFffd + "\xED\xA0\xBD\xED\xB8\x80"},
    });
}

// The text ends (its NUL) inside a sequence: the started part is one U+FFFD.
TEST(ModifiedUtf8, TruncatedSequencesAtTheEnd) {
    expectCases({
            {"two-byte, lead only", "x\xC3", "x" + kFffd},
            {"three-byte, lead only", "\xE2", kFffd},
            {"three-byte, lead and one", "\xE2\x82", kFffd},
            {"four-byte, lead and one", "\xF0\x9F", kFffd},
            {"four-byte, lead and two", "x\xF0\x9F\x98", "x" + kFffd},
    });
}

// The longest text an event can carry is bounded by the transaction size (about 1 MiB); the
// converter handles such texts whole, and the worst case triples them.
TEST(ModifiedUtf8, LongestInputs) {
    constexpr size_t kBytes = 1 << 20;
    const std::string bmp = times("\xE2\x82\xAC", kBytes / 3);
    const std::string bad = times("\xFF", kBytes);
    const std::string supplementary = times("\xF0\x9F\x98\x80", kBytes / 4);
    const std::string truncated = times("\xF0\x9F\x98", kBytes / 3);
    expectCases({
            {"BMP text", bmp, bmp},
            {"every byte ill formed", bad, times(kFffd, kBytes)},
            {"every character supplementary", supplementary,
             times("\xED\xA0\xBD\xED\xB8\x80", kBytes / 4)},
            {"every sequence truncated", truncated, times(kFffd, kBytes / 3)},
    });
}

}  // namespace
