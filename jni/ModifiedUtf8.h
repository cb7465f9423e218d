// Text from the service in the form that JNI's NewStringUTF takes.
//
// NewStringUTF takes modified UTF-8, in which a supplementary character is a surrogate pair of
// three-byte sequences and every byte sequence must be well formed. The service sends standard
// UTF-8 that may even be ill formed. Text that is already valid modified UTF-8 (well-formed
// UTF-8 without four-byte sequences, which is all ASCII and all BMP text) goes through as it
// is; anything else is re-encoded: each supplementary character as its surrogate pair, each
// maximal ill-formed subsequence as U+FFFD.
#pragma once

#include <cstddef>

namespace vtjni __attribute__((visibility("hidden"))) {

// The length in bytes (without the NUL) of the modified UTF-8 form of the NUL-terminated text,
// or 0 when the text can be handed to NewStringUTF unchanged.
size_t modifiedUtf8Length(const char* text);

// Writes the modified UTF-8 form of the NUL-terminated text, and a NUL, into out, which has
// room for modifiedUtf8Length(text) + 1 bytes.
void toModifiedUtf8(const char* text, char* out);

}  // namespace vtjni
