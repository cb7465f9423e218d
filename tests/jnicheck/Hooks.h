// The checking JNI function table.
#pragma once

#include <jni.h>

namespace jnicheck {

// Puts a checking hook into every entry of `table`; each forwards to the same entry of gVm.
void fillTable(JNINativeInterface_* table);

// The calling thread was attached to the VM from native code, or is about to detach.
void attached();
void detaching();

}  // namespace jnicheck
