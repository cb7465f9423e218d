// Host runtime: the Java VM of this process, as the platform's runtime exposes it.
#pragma once

#include <jni.h>

namespace android {

class AndroidRuntime {
public:
    // The Java VM that loaded this process's native code, or null outside a VM.
    static JavaVM* getJavaVM();

    // The calling thread's JNI environment. A thread that is not attached yet is attached as a
    // daemon and detached when it ends. Null outside a VM.
    static JNIEnv* getJNIEnv();
};

}  // namespace android
