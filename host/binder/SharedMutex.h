// Host binder: a reader-writer lock that clang's thread-safety analysis checks.
//
// Lookups on the hot path of every call (which object a peer calls, may it call it) hold it
// shared, beside each other; anything that changes what it guards holds it whole. Writers come
// first once they wait, so that a steady flow of calls never keeps a change out. Not
// recursive, shared or whole.
#pragma once

#include <pthread.h>

#include <utils/Mutex.h>  // the thread-safety annotations

namespace android::hostbinder {

class CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&mLock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~SharedMutex() { pthread_rwlock_destroy(&mLock); }
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { pthread_rwlock_wrlock(&mLock); }
    void unlock() RELEASE() { pthread_rwlock_unlock(&mLock); }
    void lockShared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&mLock); }
    void unlockShared() RELEASE_SHARED() { pthread_rwlock_unlock(&mLock); }

    // Held whole for a scope.
    class SCOPED_CAPABILITY Autolock {
    public:
        explicit Autolock(SharedMutex& m) ACQUIRE(m) : mMutex(m) { m.lock(); }
        ~Autolock() RELEASE() { mMutex.unlock(); }
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;

    private:
        SharedMutex& mMutex;
    };

    // Held shared for a scope: for lookups that change nothing it guards.
    class SCOPED_CAPABILITY SharedLock {
    public:
        explicit SharedLock(SharedMutex& m) ACQUIRE_SHARED(m) : mMutex(m) { m.lockShared(); }
        ~SharedLock() RELEASE() { mMutex.unlockShared(); }
        SharedLock(const SharedLock&) = delete;
        SharedLock& operator=(const SharedLock&) = delete;

    private:
        SharedMutex& mMutex;
    };

private:
    pthread_rwlock_t mLock;
};

}  // namespace android::hostbinder
