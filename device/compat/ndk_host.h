/* Forced into libbinder_ndk and its users (binderStabilityTest), as its Android.bp builds it for a
   host user at API level 30: the NDK headers gate their calls by __ANDROID_API__ and mark them with
   bionic's __INTRODUCED_IN; a forced include, as a function-like -D does not pass through a shell. */
#pragma once
#define __INTRODUCED_IN(n)
#define __ANDROID_API__ 30
#ifdef __cplusplus
#include <cstdio>
#include <cstdlib>
/* bionic's __assert(file, line, message), which the NDK's C++ helpers call; glibc's differs. */
[[noreturn]] inline void __assert(const char* file, int line, const char* message) {
    std::fprintf(stderr, "%s:%d: %s\n", file, line, message);
    std::abort();
}
#endif
