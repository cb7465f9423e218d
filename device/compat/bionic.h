/* Forced into every platform source: what bionic's headers bring in on a device. */
#pragma once
#include <stdint.h>
#include <string.h>    /* strerror, memcpy: bionic's headers include it transitively */
#include <sys/ioctl.h> /* ioctl: included by bionic's <unistd.h> chain */
#ifdef __cplusplus
#include <atomic>      /* the platform's libc++ brings these in transitively */
#include <limits>
#include <memory>
#endif
#ifndef SIZE_T_MAX
#define SIZE_T_MAX SIZE_MAX /* bionic's <limits.h> */
#endif
#ifndef __unused
#define __unused __attribute__((__unused__)) /* bionic's <sys/cdefs.h> */
#endif
#ifndef PAGE_SIZE
#define PAGE_SIZE 4096 /* bionic's <limits.h> on x86_64 */
#endif
