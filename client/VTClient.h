// The process-wide client of the VT service "media.VTS".
//
// One object is at once the callback stub that the service sends its events to, a death
// recipient, and the set of video-telephony operations, each forwarded to the current service
// proxy. All connection state is static: every client, an older one included, talks to the one
// current service.
//
// Locks, in the order in which they may be taken:
//   the Java bridge's g_client_lock  (around every factory call)
//   VTClient::mLock                  (the lookup, and the death path's bookkeeping)
//   gVTClientRefLock                 (leaf: gVTClient and mVTService, read or written briefly)
// Nothing is waited for, and no other lock is taken, while gVTClientRefLock is held.
//
// The rule for every lock of the library: none is held while the library calls into Java (an
// event, the service-died message) or makes a transaction to the service, where a provider or a
// service could make that call wait for the lock. The death path takes what it needs under
// mLock, lets go, and only then delivers the service-died event; a request made while an event
// is being delivered never waits for a registration on another thread (see the Java bridge).
// The paths that call out are annotated EXCLUDES, so that clang's analysis refuses a call made
// with one of these locks held.
#pragma once

#include <binder/IBinder.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/String8.h>

#include <cstdint>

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
    // The same, also telling the caller which connection the client was registered on: the
    // count of service deaths (serviceDeaths) when its lookup found the service. Once that
    // count has moved on, the client's service is dead.
    static android::sp<VTClient> makeClient(uint64_t* connection) EXCLUDES(mLock, gVTClientRefLock);

    // The number of service deaths that the death path has handled so far.
    static uint64_t serviceDeaths();

    // The lookup: returns once a service proxy is set, asking the service manager every half
    // second while the service is absent. The proxy is handed back as a strong reference of the
    // caller's own, since the death path may clear the static one at any moment.
    static android::sp<IVTService> getVTService() EXCLUDES(mLock, gVTClientRefLock);

    // Sends the release to the service, then drops the service proxy and gVTClient.
    static void releaseVTClient() EXCLUDES(gVTClientRefLock);

    // True on the thread that delivers the service-died event of the death path, while it
    // does (the service's own message 8002 is an ordinary event). The death has already been
    // counted and the proxy cleared; no lock is held.
    static bool deliveringServiceDied();

    // True on a thread while it delivers an event to the Java bridge, the service-died event
    // included. The service may be waiting for that event to return before it answers a
    // registration (made on this thread, the event nested in it, or on another one).
    static bool deliveringEvent();

    // IVTInterface: each operation goes to the current service proxy, or answers NO_INIT. They
    // make a transaction: no lock of the client may be held around them.
    android::status_t initialization(int value1, int value2, int value3) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t finalization(int id) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t setCamera(int id, int camera) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t setPreviewSurface(int id, const android::sp<android::Surface>& surface) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t setDisplaySurface(int id, const android::sp<android::Surface>& surface) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t setCameraParameters(int id, int count,
                                          android::sensor_info_vilte* records) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t setCameraParametersOnly(int count, android::sensor_info_vilte* records) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t setCameraParametersWithSim(int id, int sim_id, int count,
                                                 android::sensor_info_vilte* records) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t setDeviceOrientation(int id, int orientation) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t setUIMode(int id, VT_SRV_UI_MODE mode) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t requestSessionModify(int id, const android::String8& config) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t responseSessionModify(int id, const android::String8& config) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t switchFeature(int id, int value1, int value2) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t snapshot(int id, VT_SRV_SNAPSHOT_TYPE type, android::String8 text) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t startRecording(int id, VT_SRV_RECORD_TYPE type, android::String8 text,
                                     int value) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t stopRecording(int id) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t updateNetworkTable(bool flag, int value, android::String8 text) override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t triggerGetOperatorId() override EXCLUDES(mLock, gVTClientRefLock);
    android::status_t tagSocketWithUid(int uid) override EXCLUDES(mLock, gVTClientRefLock);

    // One service event, handed on to the Java bridge (and so into Java): no lock of the
    // client may be held around it.
    void notifyCallback(int id, int msg, int arg1, int arg2, int arg3, const android::String8& str1,
                        const android::String8& str2,
                        const android::sp<android::IGraphicBufferProducer>& producer) override
            EXCLUDES(mLock, gVTClientRefLock);

    // Delivers the service-died event through this client; nothing else.
    void binderDied(const android::wp<android::IBinder>& who) override EXCLUDES(mLock, gVTClientRefLock);

    // Watches the service's process: on its death the service proxy is dropped and the death
    // counted under mLock, then the newest client is told, with no lock held.
    class DeathNotifier : public android::IBinder::DeathRecipient {
    public:
        DeathNotifier();
        void binderDied(const android::wp<android::IBinder>& who) override EXCLUDES(mLock);
        ~DeathNotifier() override;
    };

    // Serialises the lookup and the death path's bookkeeping (never its delivery to Java). Taken
    // after the Java bridge's g_client_lock, before gVTClientRefLock.
    static android::Mutex mLock ACQUIRED_BEFORE(gVTClientRefLock);

private:
    // The service proxy: null until a lookup succeeds, and again after the service died or
    // after releaseVTClient.
    static android::sp<IVTService> mVTService GUARDED_BY(gVTClientRefLock);

    // Made by the first successful lookup, kept for the life of the library, linked to every
    // service binder that a lookup finds.
    static android::sp<DeathNotifier> mDeathNotifier GUARDED_BY(mLock);

    // The death path's delivery of the service-died event into Java, with no lock held.
    static void deliverServiceDied(const android::sp<IVTClient>& client)
            EXCLUDES(mLock, gVTClientRefLock);

    // The lookup, also giving the count of service deaths at the moment it found the service.
    static android::sp<IVTService> lookUp(uint64_t* connection) EXCLUDES(mLock, gVTClientRefLock);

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
