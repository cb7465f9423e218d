// Starts a program's binder pool for the rest of the process's life.
//
// Android 11's libbinder keeps the process state in a plain global that exit() destroys, so a
// program that leaves main (or calls exit) while its pool threads run frees the state under
// them, and crashes now and then. One reference held here until the process ends leaves exit()
// nothing to destroy. Every program of ours that starts a pool starts it through this.
#pragma once

#include <binder/ProcessState.h>

namespace vt {

inline void startBinderPoolForLife() {
    // Never freed: the reference outlives exit() on purpose.
    static auto* const kept = new android::sp<android::ProcessState>(android::ProcessState::self());
    (*kept)->startThreadPool();
}

}  // namespace vt
