// Host binder: the process's binder state (endpoint, connections, objects, thread pool).
#pragma once

#include <cstddef>

#include <binder/IBinder.h>

namespace android {

class BBinder;

class ProcessState : public virtual RefBase {
public:
    // Created on first use; it listens on a socket of its own in HOST_BINDER_DIR.
    static sp<ProcessState> self();

    // Makes this process the context manager: it listens as the service manager of
    // HOST_BINDER_DIR and serves `context` as handle 0. Must come before any other binder
    // use in the process, self() included; INVALID_OPERATION after one.
    [[nodiscard]] static status_t becomeContextManager(const sp<BBinder>& context);

    // The service manager's binder.
    sp<IBinder> getContextObject(const sp<IBinder>& caller);

    // Starts the pool: its first thread, and from now on more as incoming work needs them.
    // Until a process starts its pool (or a thread joins it), nothing serves incoming calls
    // or death notices.
    void startThreadPool();
    [[nodiscard]] status_t setThreadPoolMaxThreadCount(size_t maxThreads);

protected:
    ProcessState();
    ~ProcessState() override;
};

}  // namespace android
