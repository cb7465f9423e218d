// libcore's natives include bionic's fdsan, which glibc lacks: closing ignores the owner tag.
#pragma once
#include <stdint.h>
#include <unistd.h>
#ifdef __cplusplus
extern "C" {
#endif
static inline int android_fdsan_close_with_tag(int fd, uint64_t tag) { (void)tag; return close(fd); }
static inline void android_fdsan_exchange_owner_tag(int fd, uint64_t expected, uint64_t tag) { (void)fd; (void)expected; (void)tag; }
static inline uint64_t android_fdsan_get_owner_tag(int fd) { (void)fd; return 0; }
#ifdef __cplusplus
}
#endif
