// The canary of jnicheck: tiny native functions that each break one JNI rule on purpose (and
// one that keeps them all), run by name from vttest.jnicheck.Canary. jnicheck_canary_test
// expects the agent to name each fault. A case may have a second half, run by a second native
// call after the first returned.
#include <jni.h>

#include <csignal>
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

jobject gKept = nullptr;  // a local reference kept past its native call, on purpose
int gNotAReference = 0;

void pendingException(JNIEnv* env, jclass) {
    env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "thrown on purpose");
    env->FindClass("java/lang/Object");  // with the exception still pending
    env->ExceptionClear();
}

void uncheckedException(JNIEnv* env, jclass clazz) {
    env->CallStaticVoidMethod(clazz, env->GetStaticMethodID(clazz, "noop", "()V"));
    env->FindClass("java/lang/Object");  // without asking whether noop threw
}

void illFormedString(JNIEnv* env, jclass) {
    env->NewStringUTF("\xF8\x88\x80\x80\x80");  // no UTF-8 has 5-byte sequences
}

void illFormedName(JNIEnv* env, jclass clazz) {
    env->GetStaticMethodID(clazz, "no\x80op", "()V");  // a lone continuation byte
    env->ExceptionClear();
}

void callInCritical(JNIEnv* env, jclass) {
    jintArray array = env->NewIntArray(4);
    void* data = env->GetPrimitiveArrayCritical(array, nullptr);
    env->GetObjectClass(array);
    env->ReleasePrimitiveArrayCritical(array, data, 0);
}

// An array region is no critical call: ART aborts on it in a critical region.
void arrayRegionInCritical(JNIEnv* env, jclass) {
    jintArray array = env->NewIntArray(4);
    jintArray other = env->NewIntArray(4);
    void* data = env->GetPrimitiveArrayCritical(array, nullptr);
    jint region[4];
    env->GetIntArrayRegion(other, 0, 4, region);
    env->ReleasePrimitiveArrayCritical(array, data, 0);
}

void deletedLocalRef(JNIEnv* env, jclass) {
    jstring s = env->NewStringUTF("gone");
    env->DeleteLocalRef(s);
    env->IsSameObject(s, nullptr);
}

// One fault at one place, a thousand times: one report, and the count at exit.
void repeatedFault(JNIEnv* env, jclass) {
    for (int i = 0; i < 1000; ++i) {
        jstring s = env->NewStringUTF("gone");
        env->DeleteLocalRef(s);
        env->IsSameObject(s, nullptr);
    }
}

void keepLocal(JNIEnv* env, jclass) { gKept = env->NewStringUTF("kept"); }

void localOfEndedFrame(JNIEnv* env, jclass) { env->GetStringUTFLength(static_cast<jstring>(gKept)); }

void localOfAnotherThread(JNIEnv* env, jclass clazz) {
    jstring s = env->NewStringUTF("mine");
    onAttachedThread(env, clazz, [s](JNIEnv* t, jclass) { t->GetStringUTFLength(s); });
}

// A local reference cached where a global one belongs, used later on a binder thread.
void localCachedForAnotherThread(JNIEnv* env, jclass clazz) {
    onAttachedThread(env, clazz, [](JNIEnv* t, jclass) { t->GetStringUTFLength(static_cast<jstring>(gKept)); });
}

void deletedGlobal(JNIEnv* env, jclass) {
    jobject g = env->NewGlobalRef(env->NewStringUTF("global"));
    env->DeleteGlobalRef(g);
    env->GetStringUTFLength(static_cast<jstring>(g));
}

void globalDeletedTwice(JNIEnv* env, jclass) {
    jobject g = env->NewGlobalRef(env->NewStringUTF("global"));
    env->DeleteGlobalRef(g);
    env->DeleteGlobalRef(g);
}

void deletedWeakGlobal(JNIEnv* env, jclass) {
    jweak w = env->NewWeakGlobalRef(env->NewStringUTF("weak"));
    env->DeleteWeakGlobalRef(w);
    env->NewLocalRef(w);
}

void localDeletedAsGlobal(JNIEnv* env, jclass) { env->DeleteGlobalRef(env->NewStringUTF("local")); }

void globalDeletedAsLocal(JNIEnv* env, jclass) {
    jobject g = env->NewGlobalRef(env->NewStringUTF("global"));
    env->DeleteLocalRef(g);
    env->DeleteGlobalRef(g);
}

void invalidReference(JNIEnv* env, jclass) {
    env->GetStringUTFLength(reinterpret_cast<jstring>(&gNotAReference));
}

void envOfAnotherThread(JNIEnv* env, jclass clazz) {
    onAttachedThread(env, clazz, [env](JNIEnv*, jclass) { env->NewStringUTF("on the wrong thread"); });
}

void nullString(JNIEnv* env, jclass) { env->GetStringUTFLength(nullptr); }

void nullArrayElement(JNIEnv* env, jclass) {
    jobjectArray array = env->NewObjectArray(2, env->FindClass("java/lang/String"), nullptr);
    auto element = static_cast<jstring>(env->GetObjectArrayElement(array, 0));
    env->GetStringUTFChars(element, nullptr);  // the element is null
}

void deletedLocalAsArgument(JNIEnv* env, jclass clazz) {
    jmethodID take = env->GetStaticMethodID(clazz, "take", "(Ljava/lang/String;)V");
    jstring s = env->NewStringUTF("gone");
    env->DeleteLocalRef(s);
    env->CallStaticVoidMethod(clazz, take, s);
}

void argumentOfWrongType(JNIEnv* env, jclass clazz) {
    env->CallStaticVoidMethod(clazz, env->GetStaticMethodID(clazz, "take", "(Ljava/lang/String;)V"), clazz);
}

void argumentOfWrongTypeInArray(JNIEnv* env, jclass clazz) {
    jvalue arg;
    arg.l = clazz;
    env->CallStaticVoidMethodA(clazz, env->GetStaticMethodID(clazz, "take", "(Ljava/lang/String;)V"), &arg);
}

void fieldValueOfWrongType(JNIEnv* env, jclass clazz) {
    jobject canary = env->AllocObject(clazz);
    env->SetObjectField(canary, env->GetFieldID(clazz, "text", "Ljava/lang/String;"), clazz);
}

void unreleasedChars(JNIEnv* env, jclass) {
    env->GetStringChars(env->NewStringUTF("held"), nullptr);
}

// One call site for every event, however the compiler lays out the loop.
const char* volatile gHeld = nullptr;
__attribute__((noinline)) void holdChars(JNIEnv* env, jstring s) { gHeld = env->GetStringUTFChars(s, nullptr); }

void unreleasedOnAttachedThread(JNIEnv* env, jclass clazz) {
    onAttachedThread(env, clazz, [](JNIEnv* t, jclass c) {
        jmethodID take = t->GetStaticMethodID(c, "take", "(Ljava/lang/String;)V");
        for (int event = 0; event < 3; ++event) {
            jstring s = t->NewStringUTF("event");
            holdChars(t, s);  // never released
            t->CallStaticVoidMethod(c, take, s);
            t->ExceptionCheck();
            t->DeleteLocalRef(s);
        }
    });
}

void localRefOverflowInNative(JNIEnv* env, jclass) {
    for (int i = 0; i < 600; ++i) env->NewStringUTF("kept");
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

// A thread that native code attaches and that ends without detaching.
void threadExitsAttached(JNIEnv* env, jclass) {
    JavaVM* vm = nullptr;
    env->GetJavaVM(&vm);
    std::thread([vm] {
        JNIEnv* t = nullptr;
        vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&t), nullptr);
    }).join();
}

void detachOfJavaThread(JNIEnv* env, jclass) {
    JavaVM* vm = nullptr;
    env->GetJavaVM(&vm);
    vm->DetachCurrentThread();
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

// Everything the cases above break, done right, and what ART allows that a stricter reading of
// JNI would not.
void clean(JNIEnv* env, jclass clazz) {
    jmethodID fail = env->GetStaticMethodID(clazz, "fail", "()V");
    env->CallStaticVoidMethod(clazz, fail);
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->DeleteLocalRef(env->NewStringUTF("\xED\xA0\xBD\xED\xB8\x80 \xC0\x80 \xC3\xA9"));
    env->DeleteLocalRef(env->NewStringUTF("\xF0\x9F\x98\x80"));  // ART takes 4-byte sequences

    // In a critical region: only what ART allows there.
    jstring text = env->NewStringUTF("text");
    jintArray array = env->NewIntArray(4);
    jintArray other = env->NewIntArray(4);
    void* data = env->GetPrimitiveArrayCritical(array, nullptr);
    std::memset(data, 0, 4 * sizeof(jint));
    jint region[4];
    jchar units[4];
    char bytes[8];
    env->GetArrayLength(array);
    env->ExceptionCheck();
    env->GetStringLength(text);
    env->GetStringUTFLength(text);
    env->GetStringRegion(text, 0, 4, units);
    env->GetStringUTFRegion(text, 0, 4, bytes);
    const char* utf = env->GetStringUTFChars(text, nullptr);
    const jchar* chars = env->GetStringChars(text, nullptr);
    const jchar* critical = env->GetStringCritical(text, nullptr);
    env->ReleaseStringCritical(text, critical);
    env->ReleasePrimitiveArrayCritical(array, data, 0);
    env->ReleaseStringUTFChars(text, utf);  // their releases only after the region
    env->ReleaseStringChars(text, chars);
    env->GetIntArrayRegion(other, 0, 4, region);
    jint* elements = env->GetIntArrayElements(array, nullptr);
    env->ReleaseIntArrayElements(array, elements, JNI_COMMIT);  // still held
    env->ReleaseIntArrayElements(array, elements, 0);

    jfieldID counter = env->GetStaticFieldID(clazz, "counter", "I");
    env->SetStaticIntField(clazz, counter, env->GetStaticIntField(clazz, counter) + 1);
    jmethodID ctor = env->GetMethodID(clazz, "<init>", "()V");
    jobject canary = env->NewObject(clazz, ctor);
    env->SetIntField(canary, env->GetFieldID(clazz, "value", "I"), 7);
    jfieldID textField = env->GetFieldID(clazz, "text", "Ljava/lang/String;");
    env->SetObjectField(canary, textField, text);
    env->SetObjectField(canary, textField, nullptr);
    env->CallVoidMethod(canary, env->GetMethodID(clazz, "instanceNoop", "()V"));
    env->ExceptionCheck();
    jmethodID take = env->GetStaticMethodID(clazz, "take", "(Ljava/lang/String;)V");
    jvalue arg;
    arg.l = text;
    env->CallStaticVoidMethodA(clazz, take, &arg);
    env->ExceptionCheck();

    // References of every kind, each deleted once, as what it is.
    jobject global = env->NewGlobalRef(text);
    jweak weak = env->NewWeakGlobalRef(text);
    env->DeleteLocalRef(env->NewLocalRef(weak));
    env->DeleteWeakGlobalRef(weak);
    env->IsSameObject(text, nullptr);  // the argument slot of this native method is fine too

    // A thousand elements, each local deleted after use.
    jobjectArray many = env->NewObjectArray(1000, env->FindClass("java/lang/String"), text);
    for (jsize i = 0; i < env->GetArrayLength(many); ++i) {
        jobject element = env->GetObjectArrayElement(many, i);
        env->GetStringUTFLength(static_cast<jstring>(element));
        env->DeleteLocalRef(element);
    }

    onAttachedThread(env, clazz, [global](JNIEnv* t, jclass c) {
        jmethodID take = t->GetStaticMethodID(c, "take", "(Ljava/lang/String;)V");
        t->GetStringUTFLength(static_cast<jstring>(global));  // a global is any thread's
        for (int event = 0; event < 1000; ++event) {
            jstring s = t->NewStringUTF("event");
            const char* held = t->GetStringUTFChars(s, nullptr);
            t->CallStaticVoidMethod(c, take, event % 2 == 0 ? s : nullptr);
            t->ExceptionCheck();
            t->ReleaseStringUTFChars(s, held);  // held across the up-call, released after it
            t->DeleteLocalRef(s);
            if (t->PushLocalFrame(4) == JNI_OK) {
                t->NewStringUTF("framed");
                t->PopLocalFrame(nullptr);
            }
        }
    });
    env->DeleteGlobalRef(global);
}

// Not a JNI fault: the process dies, for the test of the harness that names the JVM's crash file.
void crash(JNIEnv*, jclass) { ::raise(SIGSEGV); }

struct Case {
    const char* name;
    void (*run)(JNIEnv*, jclass);
    void (*second)(JNIEnv*, jclass);  // in a native call of its own after the first, or null
};

constexpr Case kCases[] = {
        {"pendingException", pendingException, nullptr},
        {"uncheckedException", uncheckedException, nullptr},
        {"illFormedString", illFormedString, nullptr},
        {"illFormedName", illFormedName, nullptr},
        {"callInCritical", callInCritical, nullptr},
        {"arrayRegionInCritical", arrayRegionInCritical, nullptr},
        {"deletedLocalRef", deletedLocalRef, nullptr},
        {"repeatedFault", repeatedFault, nullptr},
        {"localOfEndedFrame", keepLocal, localOfEndedFrame},
        {"localOfAnotherThread", localOfAnotherThread, nullptr},
        {"localCachedForAnotherThread", keepLocal, localCachedForAnotherThread},
        {"deletedGlobal", deletedGlobal, nullptr},
        {"globalDeletedTwice", globalDeletedTwice, nullptr},
        {"deletedWeakGlobal", deletedWeakGlobal, nullptr},
        {"localDeletedAsGlobal", localDeletedAsGlobal, nullptr},
        {"globalDeletedAsLocal", globalDeletedAsLocal, nullptr},
        {"invalidReference", invalidReference, nullptr},
        {"envOfAnotherThread", envOfAnotherThread, nullptr},
        {"nullString", nullString, nullptr},
        {"nullArrayElement", nullArrayElement, nullptr},
        {"deletedLocalAsArgument", deletedLocalAsArgument, nullptr},
        {"argumentOfWrongType", argumentOfWrongType, nullptr},
        {"argumentOfWrongTypeInArray", argumentOfWrongTypeInArray, nullptr},
        {"fieldValueOfWrongType", fieldValueOfWrongType, nullptr},
        {"unreleasedChars", unreleasedChars, nullptr},
        {"unreleasedOnAttachedThread", unreleasedOnAttachedThread, nullptr},
        {"localRefOverflowInNative", localRefOverflowInNative, nullptr},
        {"localRefOverflow", localRefOverflow, nullptr},
        {"localRefPileUp", localRefPileUp, nullptr},
        {"threadExitsAttached", threadExitsAttached, nullptr},
        {"detachOfJavaThread", detachOfJavaThread, nullptr},
        {"staticCallOfInstanceMethod", staticCallOfInstanceMethod, nullptr},
        {"wrongReturnType", wrongReturnType, nullptr},
        {"fieldOfAnotherClass", fieldOfAnotherClass, nullptr},
        {"clean", clean, nullptr},
        {"crash", crash, nullptr},
};

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_vttest_jnicheck_Canary_run(JNIEnv* env, jclass clazz, jstring name,
                                                                  jboolean second) {
    const char* n = env->GetStringUTFChars(name, nullptr);
    for (const Case& c : kCases) {
        if (std::strcmp(c.name, n) != 0) continue;
        if (!second) c.run(env, clazz);
        if (second && c.second != nullptr) c.second(env, clazz);
    }
    env->ReleaseStringUTFChars(name, n);
}
