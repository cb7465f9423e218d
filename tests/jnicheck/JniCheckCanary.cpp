// The canary of jnicheck: tiny native functions that each break one JNI rule on purpose (and
// one that keeps them all), run by name from vttest.jnicheck.Canary. jnicheck_canary_test
// expects the agent to name each fault.
#include <jni.h>

#include <cstring>
#include <thread>

namespace {

// Runs `body` on a thread that native code attaches to the VM, the way a binder thread is.
template <typename Body>
void onAttachedThread(JNIEnv* env, jclass clazz, Body body) {
    JavaVM* vm = nullptr;
    env->GetJavaVM(&vm);
    jclass global = static_cast<jclass>(env->NewGlobalRef(clazz));
    std::thread([&] {
        JNIEnv* t = nullptr;
        if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&t), nullptr) != JNI_OK) return;
        body(t, global);
        vm->DetachCurrentThread();
    }).join();
    env->DeleteGlobalRef(global);
}

void pendingException(JNIEnv* env, jclass) {
    env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "thrown on purpose");
    env->FindClass("java/lang/Object");  // with the exception still pending
    env->ExceptionClear();
}

void uncheckedException(JNIEnv* env, jclass clazz) {
    env->CallStaticVoidMethod(clazz, env->GetStaticMethodID(clazz, "noop", "()V"));
    env->FindClass("java/lang/Object");  // without asking whether noop threw
}

void fourByteUtf8(JNIEnv* env, jclass) {
    env->NewStringUTF("\xF0\x9F\x98\x80");  // U+1F600 as standard UTF-8, not modified UTF-8
}

void illFormedName(JNIEnv* env, jclass clazz) {
    env->GetStaticMethodID(clazz, "no\x80op", "()V");  // a lone continuation byte
    env->ExceptionClear();
}

void callInCritical(JNIEnv* env, jclass) {
    jintArray array = env->NewIntArray(4);
    void* data = env->GetPrimitiveArrayCritical(array, nullptr);
    env->GetArrayLength(array);
    env->ReleasePrimitiveArrayCritical(array, data, 0);
}

void deletedLocalRef(JNIEnv* env, jclass) {
    jstring s = env->NewStringUTF("gone");
    env->DeleteLocalRef(s);
    env->IsSameObject(s, nullptr);
}

void localRefOverflow(JNIEnv* env, jclass clazz) {
    onAttachedThread(env, clazz, [](JNIEnv* t, jclass) {
        for (int i = 0; i < 600; ++i) t->NewStringUTF("kept");
    });
}

void localRefPileUp(JNIEnv* env, jclass clazz) {
    onAttachedThread(env, clazz, [](JNIEnv* t, jclass c) {
        jmethodID take = t->GetStaticMethodID(c, "take", "(Ljava/lang/String;)V");
        for (int event = 0; event < 3; ++event) {
            jstring s = t->NewStringUTF("event");
            t->CallStaticVoidMethod(c, take, s);
            t->ExceptionCheck();  // but never DeleteLocalRef(s)
        }
    });
}

void staticCallOfInstanceMethod(JNIEnv* env, jclass clazz) {
    env->CallStaticVoidMethod(clazz, env->GetMethodID(clazz, "instanceNoop", "()V"));
}

void wrongReturnType(JNIEnv* env, jclass clazz) {
    env->CallStaticIntMethod(clazz, env->GetStaticMethodID(clazz, "noop", "()V"));
}

// An instance field ID is an offset in HotSpot: the agent sees the fault where the object's class
// has no such field (a class with an int at the same offset would go unnoticed).
void fieldOfAnotherClass(JNIEnv* env, jclass clazz) {
    jfieldID value = env->GetFieldID(clazz, "value", "I");
    env->GetIntField(env->AllocObject(env->FindClass("java/lang/Object")), value);
}

// Everything the cases above break, done right.
void clean(JNIEnv* env, jclass clazz) {
    jmethodID fail = env->GetStaticMethodID(clazz, "fail", "()V");
    env->CallStaticVoidMethod(clazz, fail);
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->DeleteLocalRef(env->NewStringUTF("\xED\xA0\xBD\xED\xB8\x80 \xC0\x80 \xC3\xA9"));
    jintArray array = env->NewIntArray(4);
    void* data = env->GetPrimitiveArrayCritical(array, nullptr);
    std::memset(data, 0, 4 * sizeof(jint));
    env->ReleasePrimitiveArrayCritical(array, data, 0);
    env->GetArrayLength(array);
    jfieldID counter = env->GetStaticFieldID(clazz, "counter", "I");
    env->SetStaticIntField(clazz, counter, env->GetStaticIntField(clazz, counter) + 1);
    jmethodID ctor = env->GetMethodID(clazz, "<init>", "()V");
    jobject canary = env->NewObject(clazz, ctor);
    env->SetIntField(canary, env->GetFieldID(clazz, "value", "I"), 7);
    env->CallVoidMethod(canary, env->GetMethodID(clazz, "instanceNoop", "()V"));
    env->ExceptionCheck();
    onAttachedThread(env, clazz, [](JNIEnv* t, jclass c) {
        jmethodID take = t->GetStaticMethodID(c, "take", "(Ljava/lang/String;)V");
        for (int event = 0; event < 1000; ++event) {
            jstring s = t->NewStringUTF("event");
            t->CallStaticVoidMethod(c, take, event % 2 == 0 ? s : nullptr);
            t->ExceptionCheck();
            t->DeleteLocalRef(s);
            if (t->PushLocalFrame(4) == JNI_OK) {
                t->NewStringUTF("framed");
                t->PopLocalFrame(nullptr);
            }
        }
    });
}

struct Case {
    const char* name;
    void (*run)(JNIEnv*, jclass);
};

constexpr Case kCases[] = {
        {"pendingException", pendingException},
        {"uncheckedException", uncheckedException},
        {"fourByteUtf8", fourByteUtf8},
        {"illFormedName", illFormedName},
        {"callInCritical", callInCritical},
        {"deletedLocalRef", deletedLocalRef},
        {"localRefOverflow", localRefOverflow},
        {"localRefPileUp", localRefPileUp},
        {"staticCallOfInstanceMethod", staticCallOfInstanceMethod},
        {"wrongReturnType", wrongReturnType},
        {"fieldOfAnotherClass", fieldOfAnotherClass},
        {"clean", clean},
};

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_vttest_jnicheck_Canary_run(JNIEnv* env, jclass clazz, jstring name) {
    const char* n = env->GetStringUTFChars(name, nullptr);
    for (const Case& c : kCases) {
        if (std::strcmp(c.name, n) == 0) c.run(env, clazz);
    }
    env->ReleaseStringUTFChars(name, n);
}
