// The process-wide client of the VT service "media.VTS".
//
// One object is at once the callback stub that the service sends its events to, a death
// recipient, and the set of video-telephony operations, each forwarded to the current service
// proxy. All connection state is static: every client, an older one included, talks to the one
// current service.
//
// Locks, in the order in which they may be taken:
//   the Java bridge's g_client_lock  (around every factory call)
//   VTClient::mLock                  (the whole lookup, the whole death path)
//   VTClient::mRefLock               (leaf: gVTClient and mVTService, read or written briefly)
// Nothing is waited for, and no other lock is taken, while mRefLock is held.
#pragma once

#include <binder/IBinder.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/String8.h>

#include "IVTClient.h"
#include "IVTInterface.h"
#include "IVTService.h"
#include "VTTypes.h"

namespace VTService {

class VTClient;

// Guards gVTClient and VTClient::mVTService. A leaf lock: held only to copy or swap a strong
// reference, never while calling out or waiting.
extern android::Mutex gVTClientRefLock;

// The client most recently made by the factory; the death path sends the service-died event
// to it.
extern android::sp<IVTClient> gVTClient GUARDED_BY(gVTClientRefLock);

class VTClient : public BnVTClient, public android::IBinder::DeathRecipient, public IVTInterface {
public:
    VTClient();
    ~VTClient() override;

    // The factory: a new client, connected to the service (waiting for it as long as it
    // takes) and registered with it; null when the service died between the lookup and the
    // registration. Callers serialise it (the Java bridge holds g_client_lock around it).
    static android::sp<VTClient> getVTClient() EXCLUDES(mLock, gVTClientRefLock);

    // The lookup: returns once a service proxy is set, asking the service manager every half
    // second while the service is absent. The proxy is handed back as a strong reference of the
    // caller's own, since the death path may clear the static one at any moment.
    static android::sp<IVTService> getVTService() EXCLUDES(mLock, gVTClientRefLock);

    // Sends the release to the service, then drops the service proxy and gVTClient.
    static void releaseVTClient() EXCLUDES(gVTClientRefLock);

    // True on the thread that delivers the service-died event, while it does. That thread
    // holds mLock, so a request made on it must not make a client: it would wait for itself.
    static bool deliveringServiceDied();

    // True on the thread that runs the factory, while it does. An event that the service sends
    // while it handles the registration runs on this very thread (the caller waits for the
    // reply), and the thread holds the Java bridge's g_client_lock: a request made on it must
    // neither wait for that lock nor call the service.
    static bool makingClientOnThisThread();

    // IVTInterface: each operation goes to the current service proxy, or answers NO_INIT (also
    // on a thread for which one of the two above is true).
    android::status_t initialization(int value1, int value2, int value3) override;
    android::status_t finalization(int id) override;
    android::status_t setCamera(int id, int camera) override;
    android::status_t setPreviewSurface(int id, const android::sp<android::Surface>& surface) override;
    android::status_t setDisplaySurface(int id, const android::sp<android::Surface>& surface) override;
    android::status_t setCameraParameters(int id, int count,
                                          android::sensor_info_vilte* records) override;
    android::status_t setCameraParametersOnly(int count, android::sensor_info_vilte* records) override;
    android::status_t setCameraParametersWithSim(int id, int sim_id, int count,
                                                 android::sensor_info_vilte* records) override;
    android::status_t setDeviceOrientation(int id, int orientation) override;
    android::status_t setUIMode(int id, VT_SRV_UI_MODE mode) override;
    android::status_t requestSessionModify(int id, const android::String8& config) override;
    android::status_t responseSessionModify(int id, const android::String8& config) override;
    android::status_t switchFeature(int id, int value1, int value2) override;
    android::status_t snapshot(int id, VT_SRV_SNAPSHOT_TYPE type, android::String8 text) override;
    android::status_t startRecording(int id, VT_SRV_RECORD_TYPE type, android::String8 text,
                                     int value) override;
    android::status_t stopRecording(int id) override;
    android::status_t updateNetworkTable(bool flag, int value, android::String8 text) override;
    android::status_t triggerGetOperatorId() override;
    android::status_t tagSocketWithUid(int uid) override;

    // One service event, handed on to the Java bridge.
    void notifyCallback(int id, int msg, int arg1, int arg2, int arg3, const android::String8& str1,
                        const android::String8& str2,
                        const android::sp<android::IGraphicBufferProducer>& producer) override;

    // Delivers the service-died event through this client; nothing else.
    void binderDied(const android::wp<android::IBinder>& who) override;

    // Watches the service's process: on its death the newest client is told, then the service
    // proxy is dropped.
    class DeathNotifier : public android::IBinder::DeathRecipient {
    public:
        DeathNotifier();
        void binderDied(const android::wp<android::IBinder>& who) override EXCLUDES(mLock);
        ~DeathNotifier() override;
    };

    // Serialises the lookup and the death path. Taken after the Java bridge's g_client_lock,
    // before gVTClientRefLock.
    static android::Mutex mLock ACQUIRED_BEFORE(gVTClientRefLock);

private:
    // The service proxy: null until a lookup succeeds, and again after the service died or
    // after releaseVTClient.
    static android::sp<IVTService> mVTService GUARDED_BY(gVTClientRefLock);

    // Made by the first successful lookup, kept for the life of the library, linked to every
    // service binder that a lookup finds.
    static android::sp<DeathNotifier> mDeathNotifier GUARDED_BY(mLock);

    // Brief accesses to the references guarded by gVTClientRefLock. The exchanges hand the
    // previous value back, so that it is released after the lock is let go.
    static android::sp<IVTService> currentService() EXCLUDES(gVTClientRefLock);
    static android::sp<IVTService> exchangeService(android::sp<IVTService> service)
            EXCLUDES(gVTClientRefLock);
    static android::sp<IVTClient> currentClient() EXCLUDES(gVTClientRefLock);
    static android::sp<IVTClient> exchangeClient(android::sp<IVTClient> client)
            EXCLUDES(gVTClientRefLock);
};

}  // namespace VTService
