// Host binder: the calling thread's binder state.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <binder/Parcel.h>
#include <binder/ProcessState.h>

namespace android {

class IPCThreadState {
public:
    static IPCThreadState* self();

    // Serves incoming work on the calling thread until the process ends.
    void joinThreadPool(bool isMain = true);

    // The peer process of the transaction this thread is serving, or this process.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;

    // Makes this process the caller for what this thread does next, as a service does before
    // it acts on its own behalf; the token restores the caller.
    int64_t clearCallingIdentity();
    void restoreCallingIdentity(int64_t token);

    void flushCommands() {}

private:
    IPCThreadState();
};

}  // namespace android
