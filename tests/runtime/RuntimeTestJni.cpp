// Native half of the JVM runtime tests: drives the runtime's functions from inside the VM.

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <android_runtime/AndroidRuntime.h>
#include <binder/IServiceManager.h>
#include <android_runtime/android_view_Surface.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <utils/AndroidThreads.h>
#include <utils/ThreadDefs.h>

using namespace android;

namespace {

// Lets the Java side of the tests call the runtime's own functions and judge what comes back. Most
// entry points turn a Java Surface into its IGraphicBufferProducer through this helper, or a
// producer into a Java Surface, and a missing native surface travels on as a null producer. The
// two thread tests share a ThreadRun on the caller's stack: the new thread records failures in it,
// the caller waits, and the text returned is empty on success. A native surface's lifetime is
// followed through a handle that must be made by watch, may be queried by alive and is released
// once by forget.
sp<IGraphicBufferProducer> producerOf(JNIEnv* env, jobject surfaceObj) {
    sp<Surface> surface = android_view_Surface_getSurface(env, surfaceObj);
    return surface != nullptr ? surface->getIGraphicBufferProducer() : nullptr;
}

// Lives on the stack of the JNI method that starts the thread, so that method must not return
// while the thread can still use it.
struct ThreadRun {
    std::string name;
    jclass nativeClass;      // global reference to vttest.runtime.Native
    // Stays valid only while its class is loaded, which the global reference in nativeClass
    // ensures.
    jmethodID onNativeThread;
    std::string failures;    // written by the thread before it sets `done`
    std::mutex lock;         // guards done
    std::condition_variable ended;
    bool done = false;

    // Takes no lock: the starting method reads the text only after the thread has set `done` or
    // has been joined, or when no thread was created.
    void fail(const std::string& what) { failures += what + "; "; }
};

// A thread made through libutils, as the binder pool makes its threads: the runtime attached it
// when it started and detaches it when this returns.
int utilsThreadMain(void* arg) {
    auto* run = static_cast<ThreadRun*>(arg);
    JavaVM* vm = AndroidRuntime::getJavaVM();
    JNIEnv* env = nullptr;
    // Each test relies on the one before: without a VM there is nothing to ask, and GetEnv only
    // reports an attachment, it never makes one. JNI calls follow only once env is known to belong
    // to this thread.
    if (vm == nullptr) {
        run->fail("getJavaVM is null");
    } else if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) {
        run->fail("not attached when it started");
    } else if (AndroidRuntime::getJNIEnv() != env) {
        run->fail("getJNIEnv is not the thread's environment");
    } else {
        // What an event delivery does: a Java Surface for a producer, made on this thread.
        sp<IGraphicBufferProducer> producer =
                new HostBufferProducer(String8(("made-on-" + run->name).c_str()));
        // The name carries the thread's own: a run named "worker" gives a producer named
        // "made-on-worker".
        jobject surface = android_view_Surface_createFromIGraphicBufferProducer(env, producer);
        if (surface == nullptr) run->fail("no Surface made on the native thread");
        env->CallStaticVoidMethod(run->nativeClass, run->onNativeThread, surface);
        if (env->ExceptionCheck()) {
            // Printing the exception also clears it, so the JNI call below and the detach do not
            // run with one pending.
            env->ExceptionDescribe();
            run->fail("onNativeThread threw");
        }
        // No Java frame lies beneath this thread's code, so a local reference would otherwise last
        // until the detach.
        if (surface != nullptr) env->DeleteLocalRef(surface);
    }
    // Setting `done` under the lock publishes `failures` and closes the gap between the waiter's
    // test and its sleep. Notifying while still holding it keeps the waiter from returning, and so
    // destroying `ended`, before the notification is made.
    std::lock_guard<std::mutex> hold(run->lock);
    run->done = true;
    run->ended.notify_all();
    return 0;  // the runtime detaches the thread now
}

// A thread that the VM has never seen and nobody attached: the runtime gives it no environment.
void* rawThreadMain(void* arg) {
    auto* run = static_cast<ThreadRun*>(arg);
    // Comes before the GetEnv test below, which then also shows that this call did not attach the
    // thread as a side effect.
    if (AndroidRuntime::getJNIEnv() != nullptr) run->fail("getJNIEnv attached a raw thread");
    JavaVM* vm = AndroidRuntime::getJavaVM();
    JNIEnv* env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_EDETACHED) {
        run->fail("the raw thread is attached");
    }
    return nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_vttest_runtime_Native_roundTrip(JNIEnv* env, jclass,
                                                               jobject surfaceObj) {
    return android_view_Surface_createFromIGraphicBufferProducer(env, producerOf(env, surfaceObj));
}

JNIEXPORT jobject JNICALL Java_vttest_runtime_Native_fromNullProducer(JNIEnv* env, jclass) {
    return android_view_Surface_createFromIGraphicBufferProducer(env, nullptr);
}

// Takes bytes rather than a jstring, which would reach native code as modified UTF-8. The explicit
// length lets a name hold zero bytes or malformed sequences.
JNIEXPORT jobject JNICALL Java_vttest_runtime_Native_fromRawName(JNIEnv* env, jclass,
                                                                 jbyteArray name) {
    const jsize len = env->GetArrayLength(name);
    std::string bytes(static_cast<size_t>(len), '\0');
    env->GetByteArrayRegion(name, 0, len, reinterpret_cast<jbyte*>(bytes.data()));
    sp<IGraphicBufferProducer> producer = new HostBufferProducer(String8(bytes.data(), bytes.size()));
    return android_view_Surface_createFromIGraphicBufferProducer(env, producer);
}

JNIEXPORT jbyteArray JNICALL Java_vttest_runtime_Native_nativeNameBytes(JNIEnv* env, jclass,
                                                                        jobject surfaceObj) {
    sp<IGraphicBufferProducer> producer = producerOf(env, surfaceObj);
    if (producer == nullptr) return nullptr;
    const String8 name = producer->getConsumerName();
    jbyteArray out = env->NewByteArray(static_cast<jsize>(name.size()));
    if (out == nullptr) return nullptr;
    env->SetByteArrayRegion(out, 0, static_cast<jsize>(name.size()),
                            reinterpret_cast<const jbyte*>(name.c_str()));
    return out;
}

JNIEXPORT jboolean JNICALL Java_vttest_runtime_Native_hasNativeSurface(JNIEnv* env, jclass,
                                                                       jobject obj) {
    return android_view_Surface_getSurface(env, obj) != nullptr;
}

JNIEXPORT jboolean JNICALL Java_vttest_runtime_Native_sameProducer(JNIEnv* env, jclass,
                                                                   jobject a, jobject b) {
    sp<IGraphicBufferProducer> pa = producerOf(env, a);
    sp<IGraphicBufferProducer> pb = producerOf(env, b);
    // Compares the binders, since two interface objects can stand for one binder. The null test
    // keeps two surfaces without a producer from counting as the same.
    return pa != nullptr && IInterface::asBinder(pa) == IInterface::asBinder(pb);
}

// A weak reference to a Java Surface's native surface, to see when it is freed.
JNIEXPORT jlong JNICALL Java_vttest_runtime_Native_watch(JNIEnv* env, jclass, jobject surfaceObj) {
    sp<Surface> surface = android_view_Surface_getSurface(env, surfaceObj);
    // The weak pointer lives on the heap and does not keep the surface alive. The caller owns it
    // through the returned number, and 0 means that there was nothing to watch.
    return surface != nullptr ? reinterpret_cast<jlong>(new wp<Surface>(surface)) : 0;
}

// Needs a non-zero handle that has not been forgotten, as it is dereferenced unchecked. The strong
// reference from promote lasts only for this expression.
JNIEXPORT jboolean JNICALL Java_vttest_runtime_Native_alive(JNIEnv*, jclass, jlong watch) {
    return reinterpret_cast<wp<Surface>*>(watch)->promote() != nullptr;
}

JNIEXPORT void JNICALL Java_vttest_runtime_Native_forget(JNIEnv*, jclass, jlong watch) {
    delete reinterpret_cast<wp<Surface>*>(watch);
}

JNIEXPORT jboolean JNICALL Java_vttest_runtime_Native_runtimeEnvIsCallers(JNIEnv* env, jclass) {
    JavaVM* vm = nullptr;
    return env->GetJavaVM(&vm) == JNI_OK && AndroidRuntime::getJavaVM() == vm &&
           AndroidRuntime::getJNIEnv() == env;
}

JNIEXPORT jstring JNICALL Java_vttest_runtime_Native_runNativeThread(JNIEnv* env, jclass clazz,
                                                                     jstring name) {
    const char* chars = env->GetStringUTFChars(name, nullptr);
    if (chars == nullptr) return nullptr;
    ThreadRun run;
    run.name = chars;
    env->ReleaseStringUTFChars(name, chars);
    // Looked up before the global reference is made, so the early return leaves nothing to
    // release; the lookup's exception is then pending in Java.
    run.onNativeThread = env->GetStaticMethodID(clazz, "onNativeThread", "(Landroid/view/Surface;)V");
    if (run.onNativeThread == nullptr) return nullptr;
    // `clazz` is a local reference, valid only on this thread and during this call, so the new
    // thread needs a global one.
    run.nativeClass = static_cast<jclass>(env->NewGlobalRef(clazz));
    // Zero means failure here, the reverse of pthread_create below.
    if (androidCreateThreadEtc(utilsThreadMain, &run, run.name.c_str(), PRIORITY_DEFAULT, 0, nullptr) == 0) {
        run.fail("androidCreateThreadEtc failed");
    } else {
        // Its end as a Java thread (the detach) is what the Java side waits for.
        std::unique_lock<std::mutex> hold(run.lock);
        // The predicate covers a thread that finished before the wait began, as well as spurious
        // wake-ups.
        run.ended.wait(hold, [&] { return run.done; });
    }
    env->DeleteGlobalRef(run.nativeClass);
    return env->NewStringUTF(run.failures.c_str());
}

JNIEXPORT jstring JNICALL Java_vttest_runtime_Native_runRawThread(JNIEnv* env, jclass) {
    ThreadRun run;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, rawThreadMain, &run) != 0) {
        run.fail("pthread_create failed");
    } else {
        // The join takes the place of `done` and `ended`: after it the thread no longer touches
        // `run`, and its failures can be read without the lock.
        pthread_join(thread, nullptr);
    }
    return env->NewStringUTF(run.failures.c_str());
}

JNIEXPORT jobject JNICALL Java_vttest_runtime_Native_surfaceFromService(JNIEnv* env, jclass,
                                                                        jstring service) {
    const char* chars = env->GetStringUTFChars(service, nullptr);
    if (chars == nullptr) return nullptr;
    const String16 name(chars);
    env->ReleaseStringUTFChars(service, chars);
    sp<IBinder> binder = defaultServiceManager()->getService(name);
    // An unknown service gives a null binder, which the cast turns into a null producer, the same
    // input as in fromNullProducer.
    return android_view_Surface_createFromIGraphicBufferProducer(
            env, interface_cast<IGraphicBufferProducer>(binder));
}

JNIEXPORT jboolean JNICALL Java_vttest_runtime_Native_isRemoteProducer(JNIEnv* env, jclass,
                                                                      jobject surfaceObj) {
    sp<IGraphicBufferProducer> producer = producerOf(env, surfaceObj);
    // remoteBinder() is null for an object living in this process, so only a proxy for another
    // process's producer passes.
    return producer != nullptr && IInterface::asBinder(producer)->remoteBinder() != nullptr;
}

// Breaks the JNI rules on purpose: a call after a Java up-call without checking for an
// exception. Proves that the test harness sees -Xcheck:jni's warnings.
JNIEXPORT void JNICALL Java_vttest_runtime_Native_missExceptionCheck(JNIEnv* env, jclass clazz) {
    jmethodID noop = env->GetStaticMethodID(clazz, "noop", "()V");
    if (noop == nullptr) return;
    env->CallStaticVoidMethod(clazz, noop);
    // This is the call that breaks the rule; an ExceptionCheck placed before it would remove the
    // warning the test needs.
    jclass object = env->FindClass("java/lang/Object");
    if (env->ExceptionCheck()) return;
    env->DeleteLocalRef(object);
}

}  // extern "C"
