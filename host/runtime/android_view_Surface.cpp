// android.view.Surface: the Java object's native side and the two conversions the library uses.
//
// A Java Surface's `mNativeObject` is a native Surface on which the Java object owns one strong
// reference. Native code reads it under the monitor of the Surface's `mLock` and takes its own
// strong reference there; release() clears it under the same monitor before it drops the Java
// object's reference, so a reader never sees a freed surface.
//
// The two conversions make the JNI calls that the device's make, and no others: getSurface
// reads the object's fields whatever it is given, so a null or foreign object is a JNI fault
// that the checks of the VM see, as on a device.

#define LOG_TAG "HostRuntime"

#include <android_runtime/android_view_Surface.h>

#include <atomic>
#include <mutex>
#include <string>

#include <android/log.h>

#include "Utf.h"

namespace android {

namespace {

struct SurfaceIds {
    jclass surfaceClass = nullptr;     // global reference
    jmethodID ctor = nullptr;          // private Surface(long nativeObject)
    jfieldID lock = nullptr;           // Surface.mLock
    jfieldID nativeObject = nullptr;   // Surface.mNativeObject
};

SurfaceIds gIds;                       // written once, before gIdsReady is set
std::atomic<bool> gIdsReady{false};
std::mutex gIdsLock;                   // serialises the one-time write

// The owner tag of the reference that a Java Surface holds.
const char kJavaOwner = 0;

// Logs a pending exception and clears it, so the caller can go on making JNI calls.
void logAndClearException(JNIEnv* env, const char* what) {
    jthrowable ex = env->ExceptionOccurred();
    if (ex == nullptr) return;
    env->ExceptionClear();
    std::string text = "(no description)";
    jclass cls = env->GetObjectClass(ex);
    jmethodID toString = env->GetMethodID(cls, "toString", "()Ljava/lang/String;");
    if (toString != nullptr) {
        auto str = static_cast<jstring>(env->CallObjectMethod(ex, toString));
        if (!env->ExceptionCheck() && str != nullptr) {
            const char* chars = env->GetStringUTFChars(str, nullptr);
            if (chars != nullptr) {
                text = chars;
                env->ReleaseStringUTFChars(str, chars);
            }
        }
        if (str != nullptr) env->DeleteLocalRef(str);
    }
    env->ExceptionClear();  // anything the description itself raised
    env->DeleteLocalRef(cls);
    env->DeleteLocalRef(ex);
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s: %s", what, text.c_str());
}

// The IDs, once the Java class has been initialised; native code that runs before any Java code
// touched the class loads it here (its static initialiser calls nativeClassInit).
bool ensureIds(JNIEnv* env) {
    if (gIdsReady.load(std::memory_order_acquire)) return true;
    // No lock is held here: class initialisation may run on another thread that needs gIdsLock.
    jclass cls = env->FindClass("android/view/Surface");
    if (cls == nullptr) {
        logAndClearException(env, "android.view.Surface is not available");
        return false;
    }
    // FindClass initialises the class on HotSpot but not on ART; GetMethodID does on both.
    const bool initialised = env->GetMethodID(cls, "<init>", "(J)V") != nullptr;
    env->DeleteLocalRef(cls);
    if (!initialised) {
        logAndClearException(env, "android.view.Surface did not initialise");
        return false;
    }
    if (!gIdsReady.load(std::memory_order_acquire)) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "android.view.Surface did not initialise");
        return false;
    }
    return true;
}

Surface* takeJavaReference(const sp<Surface>& surface) {
    surface->incStrong(&kJavaOwner);
    return surface.get();
}

}  // namespace

sp<Surface> android_view_Surface_getSurface(JNIEnv* env, jobject surfaceObj) {
    sp<Surface> surface;
    if (!ensureIds(env)) return surface;
    jobject lock = env->GetObjectField(surfaceObj, gIds.lock);
    if (env->MonitorEnter(lock) == JNI_OK) {
        surface = reinterpret_cast<Surface*>(env->GetLongField(surfaceObj, gIds.nativeObject));
        env->MonitorExit(lock);
    }
    env->DeleteLocalRef(lock);
    return surface;
}

jobject android_view_Surface_createFromIGraphicBufferProducer(
        JNIEnv* env, const sp<IGraphicBufferProducer>& bufferProducer) {
    if (bufferProducer == nullptr || !ensureIds(env)) return nullptr;
    sp<Surface> surface = new Surface(bufferProducer, true);
    jobject obj = env->NewObject(gIds.surfaceClass, gIds.ctor, reinterpret_cast<jlong>(surface.get()));
    if (obj == nullptr) {
        if (env->ExceptionCheck()) logAndClearException(env, "cannot create android.view.Surface");
        return nullptr;
    }
    takeJavaReference(surface);  // the Java object's, dropped by its release or its finalizer
    return obj;
}

}  // namespace android

using android::IGraphicBufferProducer;
using android::HostBufferProducer;
using android::String8;
using android::Surface;
using android::sp;

extern "C" {

JNIEXPORT void JNICALL Java_android_view_Surface_nativeClassInit(JNIEnv* env, jclass clazz) {
    using android::gIds;
    std::lock_guard<std::mutex> hold(android::gIdsLock);
    if (android::gIdsReady.load(std::memory_order_relaxed)) return;  // another class loader won
    android::SurfaceIds ids;
    ids.ctor = env->GetMethodID(clazz, "<init>", "(J)V");
    if (ids.ctor == nullptr) return;  // NoSuchMethodError goes to the class initialiser
    ids.lock = env->GetFieldID(clazz, "mLock", "Ljava/lang/Object;");
    if (ids.lock == nullptr) return;
    ids.nativeObject = env->GetFieldID(clazz, "mNativeObject", "J");
    if (ids.nativeObject == nullptr) return;
    ids.surfaceClass = static_cast<jclass>(env->NewGlobalRef(clazz));
    if (ids.surfaceClass == nullptr) return;
    gIds = ids;
    android::gIdsReady.store(true, std::memory_order_release);
}

JNIEXPORT jlong JNICALL Java_android_view_Surface_nativeCreate(JNIEnv* env, jclass,
                                                               jstring producerName) {
    if (producerName == nullptr) {
        jclass npe = env->FindClass("java/lang/NullPointerException");
        if (npe != nullptr) env->ThrowNew(npe, "producerName");
        return 0;
    }
    const jsize len = env->GetStringLength(producerName);
    std::u16string units(static_cast<size_t>(len), u'\0');
    env->GetStringRegion(producerName, 0, len, reinterpret_cast<jchar*>(units.data()));
    const std::string utf8 = android::hostruntime::utf16ToUtf8(units.data(), units.size());
    sp<IGraphicBufferProducer> producer = new HostBufferProducer(String8(utf8.data(), utf8.size()));
    return reinterpret_cast<jlong>(android::takeJavaReference(new Surface(producer, true)));
}

JNIEXPORT void JNICALL Java_android_view_Surface_nativeRelease(JNIEnv*, jclass,
                                                               jlong nativeObject) {
    if (nativeObject == 0) return;
    reinterpret_cast<Surface*>(nativeObject)->decStrong(&android::kJavaOwner);
}

JNIEXPORT jstring JNICALL Java_android_view_Surface_nativeGetProducerName(JNIEnv* env, jclass,
                                                                          jobject surfaceObj) {
    sp<Surface> surface = android::android_view_Surface_getSurface(env, surfaceObj);
    if (surface == nullptr) return nullptr;
    sp<IGraphicBufferProducer> producer = surface->getIGraphicBufferProducer();
    if (producer == nullptr) return nullptr;
    const String8 name = producer->getConsumerName();
    const std::u16string units = android::hostruntime::utf8ToUtf16(name.c_str(), name.size());
    return env->NewString(reinterpret_cast<const jchar*>(units.data()),
                          static_cast<jsize>(units.size()));
}

}  // extern "C"
