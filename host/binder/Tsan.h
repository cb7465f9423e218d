// Host binder: what ThreadSanitizer cannot see, said to it.
//
// A connection handed from one thread to another through an epoll set is ordered by the
// kernel, which TSan does not watch: the pool says so where it hands one over. Without TSan
// these are nothing.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOSTBINDER_TSAN 1
#endif
#endif

#ifdef HOSTBINDER_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace android::hostbinder {

// What this thread did with `object` comes before what a thread does after tsanAcquired.
inline void tsanReleased(void* object) {
#ifdef HOSTBINDER_TSAN
    __tsan_release(object);
#else
    (void)object;
#endif
}

inline void tsanAcquired(void* object) {
#ifdef HOSTBINDER_TSAN
    __tsan_acquire(object);
#else
    (void)object;
#endif
}

}  // namespace android::hostbinder
