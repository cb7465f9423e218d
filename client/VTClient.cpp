// The service client: lookup of "media.VTS", registration, death notification and the 19
// forwarded operations.
#include "VTClient.h"

#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>

#include <android/log.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <utils/String16.h>

#include "VTel_jni.h"

#define VTC_TAG "VT"
#define VTC_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, VTC_TAG, __VA_ARGS__)
#define VTC_LOGI(...) __android_log_print(ANDROID_LOG_INFO, VTC_TAG, __VA_ARGS__)
#define VTC_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, VTC_TAG, __VA_ARGS__)

using android::IBinder;
using android::IGraphicBufferProducer;
using android::IServiceManager;
using android::Mutex;
using android::NO_INIT;
using android::sensor_info_vilte;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using android::Surface;
using android::wp;

namespace VTService {

namespace {
constexpr char kServiceName[] = "media.VTS";
constexpr useconds_t kLookupIntervalUs = 500000;

// Set by the death path on its own thread for as long as the service-died event is delivered.
thread_local bool tDeliveringServiceDied = false;
// Set on a thread for as long as it delivers an event to the Java bridge.
thread_local bool tDeliveringEvent = false;

// Counts the service deaths that the death path handled; written under mLock.
std::atomic<uint64_t> gServiceDeaths{0};

// Sets a thread's flag for the life of a scope, and gives it back its earlier value after (an
// event may be delivered inside another one, on the thread that waits in a nested call).
class ThreadFlag {
public:
    explicit ThreadFlag(bool* flag) : mFlag(flag), mBefore(*flag) { *mFlag = true; }
    ~ThreadFlag() { *mFlag = mBefore; }
    ThreadFlag(const ThreadFlag&) = delete;
    ThreadFlag& operator=(const ThreadFlag&) = delete;

private:
    bool* mFlag;
    const bool mBefore;
};
}  // namespace

// Created at load in this order, destroyed at unload in the reverse order. The leaf lock comes
// first so that it outlives the references it guards.
Mutex gVTClientRefLock;
sp<IVTClient> gVTClient;
sp<IVTService> VTClient::mVTService;
Mutex VTClient::mLock;
sp<VTClient::DeathNotifier> VTClient::mDeathNotifier;

VTClient::VTClient() {}
VTClient::~VTClient() {}

VTClient::DeathNotifier::DeathNotifier() {}
VTClient::DeathNotifier::~DeathNotifier() {}

sp<IVTService> VTClient::currentService() {
    Mutex::Autolock hold(gVTClientRefLock);
    return mVTService;
}

sp<IVTService> VTClient::exchangeService(sp<IVTService> service) {
    Mutex::Autolock hold(gVTClientRefLock);
    std::swap(mVTService, service);
    return service;
}

sp<IVTClient> VTClient::currentClient() {
    Mutex::Autolock hold(gVTClientRefLock);
    return gVTClient;
}

sp<IVTClient> VTClient::exchangeClient(sp<IVTClient> client) {
    Mutex::Autolock hold(gVTClientRefLock);
    std::swap(gVTClient, client);
    return client;
}

sp<VTClient> VTClient::getVTClient() {
    uint64_t connection = 0;
    return makeClient(&connection);
}

uint64_t VTClient::serviceDeaths() { return gServiceDeaths.load(std::memory_order_acquire); }

sp<VTClient> VTClient::makeClient(uint64_t* connection) {
    VTC_LOGD("[VTC] getVTClient");
    sp<VTClient> client = new (std::nothrow) VTClient();
    if (client == nullptr) {
        return nullptr;  // the caller tries again
    }
    // The previous client, if nobody else holds it, ends here, outside the leaf lock.
    (void)exchangeClient(client);

    (void)lookUp(connection);

    const sp<IVTService> service = currentService();
    if (service != nullptr) {
        VTC_LOGD("[VTC] mVTService != 0");
        // The registration's status is not acted on: the client is usable either way, and a
        // dead service announces itself through the death notifier. No lock of the client is
        // held: the service may send events (and its receivers requests) before it answers.
        (void)service->setupVTService(client);
        return client;
    }
    VTC_LOGD("[VTC] mVTService == 0");
    client.clear();
    VTC_LOGD("[VTC] clear client");
    return nullptr;
}

sp<IVTService> VTClient::getVTService() {
    uint64_t connection = 0;
    return lookUp(&connection);
}

sp<IVTService> VTClient::lookUp(uint64_t* connection) {
    VTC_LOGD("[VTC] getVTService+");
    Mutex::Autolock lookup(mLock);
    sp<IVTService> service = currentService();
    if (service == nullptr) {
        sp<IServiceManager> sm = android::defaultServiceManager();
        const String16 name(kServiceName);
        sp<IBinder> binder;
        for (;;) {
            VTC_LOGI("[VTC] before getVTService");
            if (sm != nullptr) {
                binder = sm->getService(name);
            }
            VTC_LOGI("[VTC] after getVTService");
            if (binder != nullptr) {
                if (mDeathNotifier == nullptr) {
                    VTC_LOGI("[VTC] Add DeathNotifier");
                    mDeathNotifier = new DeathNotifier();
                }
                // Any other failed link is not acted on: the connection is used all the same.
                // DEAD_OBJECT means this process was already told of this binder's death (a
                // service manager that has not yet forgotten a crashed service answers with
                // the same, dead binder): it is no service, and no notice will ever come.
                if (binder->linkToDeath(mDeathNotifier, nullptr, 0) != android::DEAD_OBJECT) {
                    break;
                }
                VTC_LOGE("[VTC] the service found is dead already; asking again");
                binder.clear();
            }
            usleep(kLookupIntervalUs);
            if (sm == nullptr) {
                sm = android::defaultServiceManager();
            }
        }
        service = IVTService::asInterface(binder);
        (void)exchangeService(service);
    }
    // The death path counts under mLock: this connection is the one of this count.
    *connection = gServiceDeaths.load(std::memory_order_relaxed);
    VTC_LOGD("[VTC] getVTService-");
    return service;
}

void VTClient::releaseVTClient() {
    VTC_LOGD("[VTC] releaseVTClient");
    const sp<IVTService> service = currentService();
    if (service != nullptr) {
        service->releaseVTService();
        (void)exchangeService(nullptr);
    }
    (void)exchangeClient(nullptr);
}

void VTClient::DeathNotifier::binderDied(const wp<IBinder>& /*who*/) {
    sp<IVTClient> client;
    sp<IVTService> dead;
    {
        Mutex::Autolock death(mLock);
        VTC_LOGE("[VTC] binderDied");
        client = currentClient();
        // Cleared before the event is delivered: a request made meanwhile through any client
        // answers NO_INIT, and the next lookup, free to run as soon as mLock is let go, waits
        // for a new service. The count marks the Java bridge's handle, made on the dead
        // service's connection, as dropped.
        dead = exchangeService(nullptr);
        gServiceDeaths.fetch_add(1, std::memory_order_acq_rel);
    }
    deliverServiceDied(client);
}

// With no lock held: the receiver in Java may wait for anything, a request of another thread
// included, and may make requests itself.
void VTClient::deliverServiceDied(const sp<IVTClient>& client) {
    if (client != nullptr) {
        const ThreadFlag delivering(&tDeliveringServiceDied);
        client->notifyCallback(-1, VT_SRV_MSG_SERVICE_DIED, 0, 0, 0, String8(), String8(), nullptr);
    }
}

bool VTClient::deliveringServiceDied() { return tDeliveringServiceDied; }

bool VTClient::deliveringEvent() { return tDeliveringEvent; }

void VTClient::binderDied(const wp<IBinder>& /*who*/) {
    notifyCallback(-1, VT_SRV_MSG_SERVICE_DIED, 0, 0, 0, String8(), String8(), nullptr);
}

void VTClient::notifyCallback(int id, int msg, int arg1, int arg2, int arg3, const String8& str1,
                              const String8& str2, const sp<IGraphicBufferProducer>& producer) {
    VTC_LOGI("[VTC] notifyCallback");
    const ThreadFlag delivering(&tDeliveringEvent);
    notify(id, msg, arg1, arg2, arg3, str1.c_str(), str2.c_str(), producer);
}

// Each forwarder calls the operation on a strong reference to the service proxy taken at the
// start, so that a concurrent death cannot free the proxy during the call; with no service it
// answers NO_INIT and sends nothing. From the death path's clearing of the proxy (before the
// service-died event is delivered) until a new lookup, there is no service.
#define VTC_FORWARD(op, call)                                                   \
    const sp<IVTService> service = currentService();                            \
    if (service == nullptr) {                                                   \
        VTC_LOGI("[VTC] " #op " : no service");                                 \
        return NO_INIT;                                                         \
    }                                                                           \
    return static_cast<IVTInterface*>(service.get())->call

status_t VTClient::initialization(int value1, int value2, int value3) {
    VTC_FORWARD(initialization, initialization(value1, value2, value3));
}

status_t VTClient::finalization(int id) {
    VTC_FORWARD(finalization, finalization(id));
}

status_t VTClient::setCamera(int id, int camera) {
    VTC_FORWARD(setCamera, setCamera(id, camera));
}

status_t VTClient::setPreviewSurface(int id, const sp<Surface>& surface) {
    VTC_FORWARD(setPreviewSurface, setPreviewSurface(id, surface));
}

status_t VTClient::setDisplaySurface(int id, const sp<Surface>& surface) {
    VTC_FORWARD(setDisplaySurface, setDisplaySurface(id, surface));
}

status_t VTClient::setCameraParameters(int id, int count, sensor_info_vilte* records) {
    VTC_FORWARD(setCameraParameters, setCameraParameters(id, count, records));
}

status_t VTClient::setCameraParametersOnly(int count, sensor_info_vilte* records) {
    VTC_FORWARD(setCameraParametersOnly, setCameraParametersOnly(count, records));
}

status_t VTClient::setCameraParametersWithSim(int id, int sim_id, int count,
                                              sensor_info_vilte* records) {
    VTC_FORWARD(setCameraParametersWithSim, setCameraParametersWithSim(id, sim_id, count, records));
}

status_t VTClient::setDeviceOrientation(int id, int orientation) {
    VTC_FORWARD(setDeviceOrientation, setDeviceOrientation(id, orientation));
}

status_t VTClient::setUIMode(int id, VT_SRV_UI_MODE mode) {
    VTC_FORWARD(setUIMode, setUIMode(id, mode));
}

status_t VTClient::requestSessionModify(int id, const String8& config) {
    VTC_FORWARD(requestSessionModify, requestSessionModify(id, config));
}

status_t VTClient::responseSessionModify(int id, const String8& config) {
    VTC_FORWARD(responseSessionModify, responseSessionModify(id, config));
}

status_t VTClient::switchFeature(int id, int value1, int value2) {
    VTC_FORWARD(switchFeature, switchFeature(id, value1, value2));
}

status_t VTClient::snapshot(int id, VT_SRV_SNAPSHOT_TYPE type, String8 text) {
    VTC_FORWARD(snapshot, snapshot(id, type, text));
}

status_t VTClient::startRecording(int id, VT_SRV_RECORD_TYPE type, String8 text, int value) {
    VTC_FORWARD(startRecording, startRecording(id, type, text, value));
}

status_t VTClient::stopRecording(int id) {
    VTC_FORWARD(stopRecording, stopRecording(id));
}

status_t VTClient::updateNetworkTable(bool flag, int value, String8 text) {
    VTC_FORWARD(updateNetworkTable, updateNetworkTable(flag, value, text));
}

status_t VTClient::triggerGetOperatorId() {
    VTC_FORWARD(triggerGetOperatorId, triggerGetOperatorId());
}

status_t VTClient::tagSocketWithUid(int uid) {
    VTC_FORWARD(tagSocketWithUid, tagSocketWithUid(uid));
}

#undef VTC_FORWARD

}  // namespace VTService
