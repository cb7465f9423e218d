// The checking JNI function table.
#pragma once

#include <jni.h>

#include "State.h"

namespace jnicheck {

// Puts a checking hook into every entry of `table`; each forwards to the same entry of gVm.
void fillTable(JNINativeInterface_* table);

// The calling thread was attached to the VM from native code, by the call returning to `site`.
void attached(void* site);
// The calling thread asks to detach: false when the agent reports that it must not (the VM
// attached it), else its state is dropped.
bool detaching();

// A native method of ours returns on this thread (its thunk, Native.cpp).
void nativeReturned(ThreadState& t);

}  // namespace jnicheck
