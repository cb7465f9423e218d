// The Java bridge of the VT service client: load, binding of the provider class, the client
// handle, the native request methods of ImsVTProvider and the delivery of service events.
//
// Locks, in the order in which they may be taken:
//   g_client_lock          serialises the test and the creation of the client handle; held
//                          around every factory call, including its wait for the service
//   VTClient::mLock        (the service client's; see VTClient.h)
//   g_client_ref_lock      leaf: guards g_client and g_client_resets, held only to copy or
//                          swap them
// and, apart from these:
//   g_binding_lock         serialises the first binding of the Java classes and IDs; held only
//                          for its JNI lookups, never together with another lock of the library;
//                          g_binding_complete publishes that binding to readers without the lock
// The reset on the service-died event takes only the leaf lock, so it never waits for a
// thread that holds g_client_lock while its factory call waits for mLock. Two threads run Java
// code while they hold the client's locks: the one that delivers the service-died event (mLock)
// and the one that makes a client (g_client_lock, and mLock during the lookup), which receives
// any event the service sends while it registers the client. A request made on either answers
// NO_INIT at once instead of waiting for a lock that its own thread holds.
#include "VTel_jni.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <android/log.h>
#include <android_runtime/AndroidRuntime.h>
#include <android_runtime/android_view_Surface.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/String8.h>

#include "ModifiedUtf8.h"
#include "VTClient.h"

#define JNI_TAG "VT"
#define JNI_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, JNI_TAG, __VA_ARGS__)
#define JNI_LOGI(...) __android_log_print(ANDROID_LOG_INFO, JNI_TAG, __VA_ARGS__)
#define JNI_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, JNI_TAG, __VA_ARGS__)

using android::AndroidRuntime;
using android::IGraphicBufferProducer;
using android::Mutex;
using android::NO_MEMORY;
using android::sensor_info_vilte;
using android::sp;
using android::status_t;
using android::String8;
using android::Surface;
using VTService::VTClient;

namespace {

constexpr int VT_PROVIDER_TYPE_IMS = 4;

constexpr char kProviderClass[] = "com/quorvane/ims/internal/ImsVTProvider";
constexpr char kResolutionClass[] = "com/quorvane/ims/internal/VTSource$Resolution";
constexpr char kPostEventName[] = "postEventFromNative";
constexpr char kPostEventSig[] =
        "(IIIIILjava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;)V";

// Java IDs cached by the first binding. Written under g_binding_lock while g_binding_complete
// is false, read-only once it is true: readers outside the lock (events on binder threads,
// camera requests) read them only after they saw it set.
struct fields_t {
    jmethodID post_event;
    jfieldID mId;
    jfieldID mMaxWidth;
    jfieldID mMaxHeight;
    jfieldID mDegree;
    jfieldID mFacing;
    jfieldID mHal;
};
fields_t g_Ims_class_fields;

// Created at load in this order and destroyed in the reverse order: the leaf lock outlives the
// handle it guards, and g_client_lock goes before g_client is released.
Mutex g_client_ref_lock;
sp<VTClient> g_client GUARDED_BY(g_client_ref_lock);
// Counts the resets of g_client, so that a client made while the service died is not kept.
uint64_t g_client_resets GUARDED_BY(g_client_ref_lock) = 0;

}  // namespace

// Not exported from the library; visible to the library's own tests that build this file in.
__attribute__((visibility("hidden"))) Mutex g_client_lock
        ACQUIRED_BEFORE(VTClient::mLock, g_client_ref_lock);

JavaVM* g_vm = nullptr;
// Written under g_binding_lock, like the IDs; g_ImsProvider is set once a binding will not be
// tried again.
jclass g_ImsProvider = nullptr;
jclass g_VTSourceSensorInfo = nullptr;

namespace {

// Serialises the first binding; see the lock order above.
Mutex g_binding_lock;
// Set once the binding is complete, after every ID it guards was written.
std::atomic<bool> g_binding_complete{false};

sp<VTClient> loadClient(uint64_t* resets) EXCLUDES(g_client_ref_lock) {
    Mutex::Autolock hold(g_client_ref_lock);
    *resets = g_client_resets;
    return g_client;
}

// Stores a client made by the factory, unless the handle was reset while it was being made:
// that reset may have been the death of the very service the client registered with.
bool storeClient(const sp<VTClient>& client, uint64_t resetsBefore) EXCLUDES(g_client_ref_lock) {
    sp<VTClient> previous;
    Mutex::Autolock hold(g_client_ref_lock);
    if (g_client_resets != resetsBefore) return false;
    previous = std::move(g_client);
    g_client = client;
    return g_client != nullptr;
}

void resetClient() EXCLUDES(g_client_ref_lock) {
    sp<VTClient> dropped;
    {
        Mutex::Autolock hold(g_client_ref_lock);
        dropped = std::move(g_client);
        g_client.clear();
        ++g_client_resets;
    }
    // The client (if this was the last reference) ends here, outside the leaf lock.
}

// A pending Java exception left by a failed lookup is logged and cleared before the next JNI
// call, so that native code never runs on with one.
void clearLookupFailure(JNIEnv* env, const char* what) {
    JNI_LOGE("[JNI] native_init cannot find %s", what);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
    }
}

// The cached IDs once the binding is complete, else null.
const fields_t* boundFields() {
    return g_binding_complete.load(std::memory_order_acquire) ? &g_Ims_class_fields : nullptr;
}

// The lookups of the first binding. A binding that did not find the provider class leaves
// g_ImsProvider null and is tried again by the next call; any other is complete.
void bindProvider(JNIEnv* env) REQUIRES(g_binding_lock) {
    fields_t& f = g_Ims_class_fields;
    f = fields_t{};  // a binding starts from nothing: no ID of an earlier attempt survives
    if (g_VTSourceSensorInfo != nullptr) {
        // An earlier attempt that missed the provider class took this reference; it is taken
        // afresh below.
        env->DeleteGlobalRef(g_VTSourceSensorInfo);
        g_VTSourceSensorInfo = nullptr;
    }
    jclass provider = env->FindClass(kProviderClass);
    if (provider == nullptr) {
        clearLookupFailure(env, kProviderClass);
    } else {
        g_ImsProvider = static_cast<jclass>(env->NewGlobalRef(provider));
        f.post_event = env->GetStaticMethodID(provider, kPostEventName, kPostEventSig);
        if (f.post_event == nullptr) {
            clearLookupFailure(env, kPostEventName);
        }
    }
    if (f.post_event == nullptr) {
        JNI_LOGE("[JNI] native_init Entering (post_event == NULL)");
    }

    jclass resolution = env->FindClass(kResolutionClass);
    if (resolution == nullptr) {
        clearLookupFailure(env, kResolutionClass);
    } else {
        g_VTSourceSensorInfo = static_cast<jclass>(env->NewGlobalRef(resolution));
        const struct {
            const char* name;
            jfieldID* id;
        } fields[] = {{"mId", &f.mId},         {"mMaxWidth", &f.mMaxWidth},
                      {"mMaxHeight", &f.mMaxHeight}, {"mDegree", &f.mDegree},
                      {"mFacing", &f.mFacing}, {"mHal", &f.mHal}};
        for (const auto& field : fields) {
            *field.id = env->GetFieldID(resolution, field.name, "I");
            if (*field.id == nullptr) {
                clearLookupFailure(env, field.name);
            }
        }
    }
    if (g_ImsProvider != nullptr) {
        g_binding_complete.store(true, std::memory_order_release);
    }
}

// ---- text from the service to Java ----

// The service's text as a Java string (see ModifiedUtf8.h); null when the VM has no memory
// for it.
jstring newJavaString(JNIEnv* env, const char* utf8) {
    if (utf8 == nullptr) utf8 = "";
    jstring str = nullptr;
    const size_t length = vtjni::modifiedUtf8Length(utf8);
    if (length == 0) {
        str = env->NewStringUTF(utf8);
    } else {
        auto* converted = static_cast<char*>(std::malloc(length + 1));
        if (converted == nullptr) {
            JNI_LOGE("[JNI] notify cannot convert a string (out of memory)");
            return nullptr;
        }
        vtjni::toModifiedUtf8(utf8, converted);
        str = env->NewStringUTF(converted);
        std::free(converted);
    }
    if (str == nullptr && env->ExceptionCheck()) {
        // Out of memory in the VM: the event goes on with a null string.
        env->ExceptionClear();
    }
    return str;
}

// ---- the up-call ----

// The event's up-call, with the parameter types of postEventFromNative. The JNI call takes its
// arguments as C varargs, which convert nothing: a value of another width passed there (a jlong
// where the method takes an int) is read wrongly on 32-bit ABIs, silently. Through this typed
// list the compiler converts each argument, and a narrowing one fails the build
// (-Werror=shorten-64-to-32). No other variadic JNI call is allowed in the library
// (tests/jni/check-jni-varargs).
void callPostEventFromNative(JNIEnv* env, jclass clazz, jmethodID method, jint msg, jint id,
                             jint arg1, jint arg2, jint arg3, jobject str1, jobject str2,
                             jobject surface) {
    env->CallStaticVoidMethod(clazz, method, msg, id, arg1, arg2, arg3, str1, str2, surface);
}

// The JNI letter of a parameter type of the up-call (a reference of any class is L).
template <typename T>
struct JniLetter;
template <>
struct JniLetter<jint> {
    static constexpr char value = 'I';
};
template <>
struct JniLetter<jobject> {
    static constexpr char value = 'L';
};

template <typename F>
struct UpCallLetters;
template <typename... A>
struct UpCallLetters<void (*)(JNIEnv*, jclass, jmethodID, A...)> {
    static constexpr char value[] = {JniLetter<A>::value..., '\0'};
};

// Whether the parameters of a method signature are, in order, the given letters.
constexpr bool signatureTakes(const char* sig, const char* letters) {
    size_t i = 1;  // past '('
    size_t k = 0;
    for (; sig[i] != ')'; ++i, ++k) {
        if (sig[i] != letters[k]) return false;
        if (sig[i] == 'L') {
            while (sig[i] != ';') ++i;
        }
    }
    return letters[k] == '\0';
}

static_assert(signatureTakes(kPostEventSig, UpCallLetters<decltype(&callPostEventFromNative)>::value),
              "the up-call's parameter types differ from postEventFromNative's signature");

}  // namespace

// ---- load, binding, client handle, events ----

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
    g_vm = vm;
    JNI_LOGD("Entering JNI_OnLoad\n");
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "GetEnv failed!");
        return -1;
    }
    return JNI_VERSION_1_4;
}

sp<VTClient> getVTClient() EXCLUDES(g_client_lock) {
    if (VTClient::makingClientOnThisThread()) {
        // An event that the service sent while it handles the registration reached a receiver
        // that called back in on that thread, which holds g_client_lock for the factory call
        // and waits for the registration's reply: waiting for the lock here would hang this
        // thread, the service's registration and every request behind them. A client of its
        // own, never registered, answers NO_INIT.
        JNI_LOGE("[JNI] a request on the thread that registers the client answers NO_INIT: an "
                 "event sent during the registration must return before its receiver calls the "
                 "library");
        return new VTClient();
    }
    if (VTClient::deliveringServiceDied()) {
        // The receiver of the service-died event called back in on the delivering thread,
        // which holds the client's lookup lock: making a client here would hang this thread and
        // every request behind it. A client of its own, never registered, answers NO_INIT.
        JNI_LOGE("[JNI] a request on the thread that delivers the service-died event answers "
                 "NO_INIT: the receiver must return before it calls the library");
        return new VTClient();
    }
    Mutex::Autolock hold(g_client_lock);
    for (;;) {
        uint64_t resets = 0;
        sp<VTClient> client = loadClient(&resets);
        if (client != nullptr) {
            return client;
        }
        JNI_LOGE("[JNI] (g_client == 0)");
        client = VTClient::getVTClient();
        if (storeClient(client, resets)) {
            return client;
        }
    }
}

void native_init(JNIEnv* env, int type) {
    JNI_LOGI("[JNI] Entering native_init");
    bool bound = false;
    if (type == VT_PROVIDER_TYPE_IMS) {
        // A call that finds a binding in progress waits for it and then binds nothing.
        Mutex::Autolock hold(g_binding_lock);
        if (g_ImsProvider == nullptr) {
            bindProvider(env);
            bound = true;
        }
    }
    if (!bound) {
        JNI_LOGI("[JNI] native_init Entering (Already init Provider)");
    }
    (void)getVTClient();
    JNI_LOGD("[JNI] native_init Leave");
}

void native_deinit(JNIEnv* /*env*/, int /*type*/) {}

void notify(int id, int msg, int arg1, int arg2, int arg3, const char* str1, const char* str2,
            const sp<IGraphicBufferProducer>& producer) {
    JNI_LOGD("[JNI] notify Entering (thread id %x)",
             (unsigned int)(uintptr_t)pthread_self());
    JNI_LOGD("[JNI] notify id : %d, msg : %d, arg1 : %d, arg2 : %d, arg3 : %d", id, msg, arg1, arg2,
             arg3);
    if (g_vm == nullptr) {
        JNI_LOGE("[JNI] notify g_vm = 0");
        return;
    }
    if (msg == VTService::VT_SRV_MSG_SERVICE_DIED) {
        resetClient();
        JNI_LOGE("[JNI] notify set g_client = 0");
    }
    JNIEnv* env = AndroidRuntime::getJNIEnv();
    if (env == nullptr) {
        JNI_LOGE("[JNI] notify no JNI environment on this thread");
        return;
    }

    jstring rtstr1 = newJavaString(env, str1);
    jstring rtstr2 = newJavaString(env, str2);
    jobject rtobj3 = android::android_view_Surface_createFromIGraphicBufferProducer(env, producer);
    if (rtobj3 == nullptr && producer != nullptr && env->ExceptionCheck()) {
        env->ExceptionClear();
    }

    bool threw = false;
    const fields_t* f = boundFields();
    if (f != nullptr && f->post_event != nullptr) {
        callPostEventFromNative(env, g_ImsProvider, f->post_event, msg, id, arg1, arg2, arg3,
                                rtstr1, rtstr2, rtobj3);
        threw = env->ExceptionCheck();
    } else {
        JNI_LOGI("[JNI] notify g_Ims_class_fields = 0");
    }

    JNI_LOGD("[JNI] notify delete local reference string(rtstr1/2/3)");
    env->DeleteLocalRef(rtstr1);
    env->DeleteLocalRef(rtstr2);
    JNI_LOGD("[JNI] notify delete local reference surface(rtobj3)");
    env->DeleteLocalRef(rtobj3);
    if (threw) {
        // A binder thread must not carry a pending exception into its next event.
        JNI_LOGE("[JNI] notify postEventFromNative threw; exception cleared");
        env->ExceptionClear();
    }
    JNI_LOGD("[JNI] notify Leave");
}

// ---- native request methods ----

namespace {

struct RequestTexts {
    const char* entering;
    const char* failed;
    const char* leaving;
};

// Entry of every request: the entering text, then a strong reference to a client of the
// method's own, so that a concurrent reset of the handle cannot free the client under the call.
sp<VTClient> enterRequest(const RequestTexts& t) {
    JNI_LOGI("%s", t.entering);
    return getVTClient();
}

jint finishRequest(const RequestTexts& t, status_t status) {
    if (status != 0) {
        JNI_LOGE("%s", t.failed);
    } else {
        JNI_LOGI("%s", t.leaving);
    }
    return status;
}

// A Java string as UTF-8: empty for null, with no JNI call on it. The characters are held only
// for the conversion, and only GetStringLength may precede their release; false when the VM
// could not hand them out.
bool toString8(JNIEnv* env, jstring str, String8* out) {
    if (str == nullptr) {
        return true;
    }
    const jsize length = env->GetStringLength(str);
    const jchar* chars = env->GetStringCritical(str, nullptr);
    if (chars == nullptr) {
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        }
        return false;
    }
    *out = String8(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(length));
    env->ReleaseStringCritical(str, chars);
    return true;
}

// The native surface of a Java Surface, or null.
sp<Surface> toSurface(JNIEnv* env, jobject jsurface) {
    sp<Surface> surface;
    if (jsurface != nullptr) {
        surface = android::android_view_Surface_getSurface(env, jsurface);
    }
    return surface;
}

template <typename Call>
jint stringRequest(JNIEnv* env, const RequestTexts& t, jstring jtext, Call call) {
    const sp<VTClient> client = enterRequest(t);
    String8 text;
    status_t status;
    if (toString8(env, jtext, &text)) {
        status = call(client.get(), text);
    } else {
        status = NO_MEMORY;
    }
    return finishRequest(t, status);
}

}  // namespace

#define VT_NATIVE(name) Java_com_quorvane_ims_internal_ImsVTProvider_##name

extern "C" {

JNIEXPORT jint JNICALL VT_NATIVE(nInitRefVTP)(JNIEnv* env, jclass /*clazz*/) {
    JNI_LOGI("[JNI] Entering InitRefVTP");
    native_init(env, VT_PROVIDER_TYPE_IMS);
    JNI_LOGI("[JNI] Leaving InitRefVTP");
    return 0;
}

JNIEXPORT jint JNICALL VT_NATIVE(nInitialization)(JNIEnv*, jclass, jint value2, jint value3) {
    static const RequestTexts t = {"[JNI] Entering Initialization", "[JNI] Initialization (failed)",
                                   "[JNI] Leaving Initialization"};
    const sp<VTClient> client = enterRequest(t);
    return finishRequest(t, client->initialization(2, value2, value3));
}

JNIEXPORT jint JNICALL VT_NATIVE(nFinalization)(JNIEnv*, jclass, jint id) {
    static const RequestTexts t = {"[JNI] Entering Finalization", "[JNI] Finalization (failed)",
                                   "[JNI] Leaving Finalization"};
    const sp<VTClient> client = enterRequest(t);
    return finishRequest(t, client->finalization(id));
}

JNIEXPORT jint JNICALL VT_NATIVE(nSetCamera)(JNIEnv*, jclass, jint id, jint camera) {
    static const RequestTexts t = {"[JNI] Entering SetCamera", "[JNI] SetCamera (failed)",
                                   "[JNI] Leaving SetCamera"};
    const sp<VTClient> client = enterRequest(t);
    return finishRequest(t, client->setCamera(id, camera));
}

JNIEXPORT jint JNICALL VT_NATIVE(nSetPreviewSurface)(JNIEnv* env, jclass, jint id,
                                                     jobject jsurface) {
    static const RequestTexts t = {"[JNI] Entering SetPreviewSurface",
                                   "[JNI] SetPreviewSurface (failed)",
                                   "[JNI] Leaving SetPreviewSurface"};
    const sp<VTClient> client = enterRequest(t);
    const sp<Surface> surface = toSurface(env, jsurface);
    JNI_LOGE("[JNI] SetPreviewSurface (surface = %p)", surface.get());
    return finishRequest(t, client->setPreviewSurface(id, surface));
}

JNIEXPORT jint JNICALL VT_NATIVE(nSetDisplaySurface)(JNIEnv* env, jclass, jint id,
                                                     jobject jsurface) {
    static const RequestTexts t = {"[JNI] Entering SetDisplaySurface",
                                   "[JNI] SetDisplaySurface (failed)",
                                   "[JNI] Leaving SetDisplaySurface"};
    const sp<VTClient> client = enterRequest(t);
    const sp<Surface> surface = toSurface(env, jsurface);
    JNI_LOGE("[JNI] SetDisplaySurface (surface = %p)", surface.get());
    return finishRequest(t, client->setDisplaySurface(id, surface));
}

JNIEXPORT jint JNICALL VT_NATIVE(nSetDeviceOrientation)(JNIEnv*, jclass, jint id,
                                                        jint orientation) {
    static const RequestTexts t = {"[JNI] Entering SetDeviceOrientation",
                                   "[JNI] SetDeviceOrientation (failed)",
                                   "[JNI] Leaving SetDeviceOrientation"};
    const sp<VTClient> client = enterRequest(t);
    return finishRequest(t, client->setDeviceOrientation(id, orientation));
}

JNIEXPORT jint JNICALL VT_NATIVE(nSetUIMode)(JNIEnv*, jclass, jint id, jint mode) {
    static const RequestTexts t = {"[JNI] Entering SetUIMode", "[JNI] SetUIMode (failed)",
                                   "[JNI] Leaving SetUIMode"};
    const sp<VTClient> client = enterRequest(t);
    return finishRequest(t, client->setUIMode(id, static_cast<VTService::VT_SRV_UI_MODE>(mode)));
}

JNIEXPORT jint JNICALL VT_NATIVE(nRequestPeerConfig)(JNIEnv* env, jclass, jint id,
                                                     jstring config) {
    static const RequestTexts t = {"[JNI] Entering RequestPeerConfig",
                                   "[JNI] RequestPeerConfig (failed)",
                                   "[JNI] Leaving RequestPeerConfig"};
    return stringRequest(env, t, config, [id](VTClient* c, const String8& text) {
        return c->requestSessionModify(id, text);
    });
}

JNIEXPORT jint JNICALL VT_NATIVE(nResponseLocalConfig)(JNIEnv* env, jclass, jint id,
                                                       jstring config) {
    static const RequestTexts t = {"[JNI] Entering ResponseLocalConfig",
                                   "[JNI] ResponseLocalConfig (failed)",
                                   "[JNI] Leaving ResponseLocalConfig"};
    return stringRequest(env, t, config, [id](VTClient* c, const String8& text) {
        return c->responseSessionModify(id, text);
    });
}

JNIEXPORT jint JNICALL VT_NATIVE(nSnapshot)(JNIEnv* env, jclass, jint id, jint type,
                                            jstring jtext) {
    static const RequestTexts t = {"[JNI] Entering Snapshot(", "[JNI] Snapshot( (failed)",
                                   "[JNI] Leaving Snapshot"};
    return stringRequest(env, t, jtext, [id, type](VTClient* c, const String8& text) {
        return c->snapshot(id, static_cast<VTService::VT_SRV_SNAPSHOT_TYPE>(type), text);
    });
}

JNIEXPORT jint JNICALL VT_NATIVE(nStartRecording)(JNIEnv* env, jclass, jint id, jint type,
                                                  jstring jtext, jlong value) {
    static const RequestTexts t = {"[JNI] Entering StartRecording",
                                   "[JNI] StartRecording (failed)",
                                   "[JNI] Leaving StartRecording"};
    // The long's low 32 bits are the value.
    int32_t low;
    const uint32_t bits = static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
    std::memcpy(&low, &bits, sizeof low);
    return stringRequest(env, t, jtext, [id, type, low](VTClient* c, const String8& text) {
        return c->startRecording(id, static_cast<VTService::VT_SRV_RECORD_TYPE>(type), text, low);
    });
}

JNIEXPORT jint JNICALL VT_NATIVE(nStopRecording)(JNIEnv*, jclass, jint id) {
    static const RequestTexts t = {"[JNI] Entering StopRecording", "[JNI] StopRecording (failed)",
                                   "[JNI] Leaving StopRecording"};
    const sp<VTClient> client = enterRequest(t);
    return finishRequest(t, client->stopRecording(id));
}

JNIEXPORT jint JNICALL VT_NATIVE(nSwitchFeature)(JNIEnv*, jclass, jint id, jint value1,
                                                 jint value2) {
    static const RequestTexts t = {"[JNI] Entering SwitchFeature", "[JNI] SwitchFeature (failed)",
                                   "[JNI] Leaving SwitchFeature"};
    const sp<VTClient> client = enterRequest(t);
    return finishRequest(t, client->switchFeature(id, value1, value2));
}

JNIEXPORT jint JNICALL VT_NATIVE(nUpdateNetworkTable)(JNIEnv* env, jclass, jint flag, jint value,
                                                      jstring jtext) {
    static const RequestTexts t = {"[JNI] Entering UpdateNetworkTable",
                                   "[JNI] UpdateNetworkTable (failed)",
                                   "[JNI] Leaving UpdateNetworkTable"};
    const bool on = flag != 0;
    return stringRequest(env, t, jtext, [on, value](VTClient* c, const String8& text) {
        return c->updateNetworkTable(on, value, text);
    });
}

JNIEXPORT jint JNICALL VT_NATIVE(nTriggerGetOperatorId)(JNIEnv*, jclass) {
    static const RequestTexts t = {"[JNI] Entering TriggerGetOperatorId",
                                   "[JNI] triggerGetOperatorId (failed)",
                                   "[JNI] Leaving triggerGetOperatorId"};
    const sp<VTClient> client = enterRequest(t);
    return finishRequest(t, client->triggerGetOperatorId());
}

JNIEXPORT jint JNICALL VT_NATIVE(nTagSocketWithUid)(JNIEnv*, jclass, jint uid) {
    static const RequestTexts t = {"[JNI] Entering TagSocketWithUid",
                                   "[JNI] TagSocketWithUid (failed)",
                                   "[JNI] Leaving TagSocketWithUid"};
    const sp<VTClient> client = enterRequest(t);
    return finishRequest(t, client->tagSocketWithUid(uid));
}

}  // extern "C"

// ---- camera capability arrays ----

namespace {

struct CameraTexts {
    const char* entering;
    const char* nullArray;
    const char* emptyArray;
    const char* nullElement;  // takes the element's index
    const char* failed;
    const char* leaving;
};

// Fills the records from the array, holding one element's local reference at a time. Stops at
// a null element; the records from there on keep the zeros they were allocated with. Without
// a complete binding, or without the cached field IDs, nothing is read.
void readResolutions(JNIEnv* env, jobjectArray array, jsize length, sensor_info_vilte* records,
                     const CameraTexts& t) {
    const fields_t* bound = boundFields();
    if (bound == nullptr) {
        return;
    }
    const fields_t& f = *bound;
    if (f.mId == nullptr || f.mMaxWidth == nullptr || f.mMaxHeight == nullptr ||
        f.mDegree == nullptr || f.mFacing == nullptr || f.mHal == nullptr) {
        return;
    }
    for (jsize i = 0; i < length; ++i) {
        jobject element = env->GetObjectArrayElement(array, i);
        if (element == nullptr) {
            if (env->ExceptionCheck()) {
                env->ExceptionClear();
            }
            JNI_LOGE(t.nullElement, static_cast<int>(i));
            break;
        }
        sensor_info_vilte& r = records[i];
        r.id = env->GetIntField(element, f.mId);
        r.max_width = env->GetIntField(element, f.mMaxWidth);
        r.max_height = env->GetIntField(element, f.mMaxHeight);
        r.degree = env->GetIntField(element, f.mDegree);
        r.facing = env->GetIntField(element, f.mFacing);
        r.hal = env->GetIntField(element, f.mHal);
        env->DeleteLocalRef(element);
    }
}

template <typename Call>
jint cameraRequest(JNIEnv* env, jobjectArray sens_info, const CameraTexts& t, Call call) {
    JNI_LOGI("%s", t.entering);
    const sp<VTClient> client = getVTClient();

    if (sens_info == nullptr) {
        JNI_LOGE("%s", t.nullArray);
        const status_t status = call(client.get(), 0, nullptr);
        if (status != 0) {
            JNI_LOGE("%s", t.failed);
        }
        return status;
    }

    const jsize length = env->GetArrayLength(sens_info);
    status_t status;
    if (length < 1) {
        JNI_LOGE("%s", t.emptyArray);
        status = call(client.get(), 0, nullptr);
    } else {
        // Zero-filled, so that records that Java never filled carry no stale memory.
        auto* records = static_cast<sensor_info_vilte*>(
                std::calloc(static_cast<size_t>(length), sizeof(sensor_info_vilte)));
        if (records == nullptr) {
            status = NO_MEMORY;
        } else {
            readResolutions(env, sens_info, length, records, t);
            status = call(client.get(), static_cast<int>(length), records);
            std::free(records);
        }
    }
    if (status != 0) {
        JNI_LOGE("%s", t.failed);
    } else {
        JNI_LOGI("%s", t.leaving);
    }
    return status;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL VT_NATIVE(nSetCameraParameters)(JNIEnv* env, jclass, jint id,
                                                       jobjectArray sens_info) {
    static const CameraTexts t = {"[JNI] Entering SetCameraParameters",
                                  "[JNI] SetCameraParameters (sens_info = NULL)",
                                  "[JNI] SetCameraParameters (sens_res number = 0)",
                                  "[JNI] SetCameraParameters (sens_res[%d]=NULL)",
                                  "[JNI] SetCameraParameters (failed)",
                                  "[JNI] Leaving SetCameraParameters"};
    return cameraRequest(env, sens_info, t, [id](VTClient* c, int count, sensor_info_vilte* r) {
        return c->setCameraParameters(id, count, r);
    });
}

JNIEXPORT jint JNICALL VT_NATIVE(nSetCameraParametersOnly)(JNIEnv* env, jclass,
                                                           jobjectArray sens_info) {
    static const CameraTexts t = {"[JNI] Entering SetCameraParametersOnly",
                                  "[JNI] SetCameraParametersOnly (sens_info = NULL)",
                                  "[JNI] SetCameraParametersOnly (sens_res number = 0)",
                                  "[JNI] SetCameraParametersOnly (sens_res[%d]=NULL)",
                                  "[JNI] SetCameraParametersOnly (failed)",
                                  "[JNI] Leaving setCameraParametersOnly"};
    return cameraRequest(env, sens_info, t, [](VTClient* c, int count, sensor_info_vilte* r) {
        return c->setCameraParametersOnly(count, r);
    });
}

JNIEXPORT jint JNICALL VT_NATIVE(nSetCameraParametersWithSim)(JNIEnv* env, jclass, jint id,
                                                              jint sim_id,
                                                              jobjectArray sens_info) {
    static const CameraTexts t = {"[JNI] Entering SetCameraParametersWithSim",
                                  "[JNI] SetCameraParametersWithSim (sens_info = NULL)",
                                  "[JNI] SetCameraParametersWithSim (sens_res number = 0)",
                                  "[JNI] SetCameraParametersWithSim (sens_res[%d]=NULL)",
                                  "[JNI] SetCameraParametersWithSim (failed)",
                                  "[JNI] Leaving SetCameraParametersWithSim"};
    return cameraRequest(env, sens_info, t,
                         [id, sim_id](VTClient* c, int count, sensor_info_vilte* r) {
                             return c->setCameraParametersWithSim(id, sim_id, count, r);
                         });
}

}  // extern "C"
