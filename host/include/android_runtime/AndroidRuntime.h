// Host runtime: the Java VM of this process, as the platform's runtime exposes it.
#pragma once

#include <jni.h>

namespace android {

class AndroidRuntime {
public:
    // The Java VM that loaded this process's native code, or null outside a VM.
    static JavaVM* getJavaVM();

    // The calling thread's JNI environment; null on a thread that is not attached to the VM, and
    // outside a VM. Threads made through androidCreateThreadEtc (the binder pool's) are attached
    // when they start.
    static JNIEnv* getJNIEnv();
};

}  // namespace android
