/* Forced into every platform source: what bionic's headers and the platform's libc++ bring in
   transitively on a device, and glibc's and libstdc++'s do not. */
#pragma once
#include <stdint.h>
#include <string.h>       /* strerror, memcpy */
#include <sys/ioctl.h>    /* ioctl, through bionic's <unistd.h> */
#include <linux/types.h>  /* through bionic's <sys/ioctl.h>: libbinder's binder_module.h includes the
                             kernel's binder.h inside namespace android, which must not be the
                             first to declare __u32 */
#include <sys/resource.h> /* setpriority, through bionic's <sys/time.h> chain */
#ifdef __cplusplus
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#endif
#ifndef __unused
#define __unused __attribute__((__unused__)) /* bionic's <sys/cdefs.h> */
#endif
#ifndef PAGE_SIZE
#define PAGE_SIZE 4096 /* bionic's <limits.h> on x86_64 */
#endif
