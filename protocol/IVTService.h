// The VT service's interface: registration of the callback object and the requests.
#pragma once

#include <memory>

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "IVTClient.h"
#include "IVTInterface.h"
#include "VTTypes.h"

namespace VTService {

// Joins the request operations with binder's interface type and gives each one a transaction code.
// A caller gets an object from asInterface, registers its callback through setupVTService and then
// issues requests; with a remote binder each of these is a blocking transaction made by the proxy.
// The enum order fixes the codes and the descriptor fixes the token, so both have to match the
// process at the other end. IInterface and IVTInterface both derive virtually from RefBase, which
// leaves one reference count per object.
class IVTService : public android::IInterface, public IVTInterface {
public:
    enum {
        // FIRST_CALL_TRANSACTION is 1 and the entries count up from it, so SET_CAMERA is 5 and
        // SNAPSHOT is 15. Inserting or removing an entry renumbers all that follow it; a new
        // operation belongs at the end.
        SETUP_VTSERVICE = android::IBinder::FIRST_CALL_TRANSACTION,
        RELEASE_VTSERVICE,
        INITIALIZATION,
        FINALIZATION,
        SET_CAMERA,
        SET_PREVIEW_SURFACE,
        SET_DISPLAY_SURFACE,
        SET_CAMERA_PARAMETERS,
        SET_CAMERA_PARAMETERS_ONLY,
        SET_CAMERA_PARAMETERS_WITH_SIM,
        SET_DEVICE_ORIENTATION,
        SET_UI_MODE,
        REQUEST_SESSION_MODIFY,
        RESPONSE_SESSION_MODIFY,
        SNAPSHOT,
        START_RECORDING,
        STOP_RECORDING,
        SWITCH_FEATURE,
        UPDATE_NETWORK_TABLE,
        TRIGGER_GET_OPERATOR_ID,
        TAG_SOCKET_WITH_UID,
    };

    // Serves twice: as the token at the head of each request and as the key by which asInterface
    // recognises a local object.
    static const android::String16 descriptor;
    static std::unique_ptr<IVTService> default_impl;

    // The local object when the binder lives in this process, else a new proxy; null for null.
    static android::sp<IVTService> asInterface(const android::sp<android::IBinder>& obj);
    // Installs a default implementation; false, and nothing changed, for an empty pointer.
    static bool setDefaultImpl(std::unique_ptr<IVTService> impl);
    // Returns a reference to the static pointer, which is empty until setDefaultImpl has
    // succeeded. Ownership stays with the class.
    static const std::unique_ptr<IVTService>& getDefaultImpl();

    IVTService();
    ~IVTService() override;

    virtual const android::String16& getInterfaceDescriptor() const;

    // Registers the callback object that receives the service's events.
    virtual android::status_t setupVTService(const android::sp<IVTClient>& client) = 0;
    // Returns nothing, so a caller doesn't learn whether the request reached the service.
    virtual void releaseVTService() = 0;
};

// Twenty-one entries counted from 1 end at 21, so an entry added or dropped before the last one
// stops the build. Two entries that swap places keep the total and pass unnoticed.
static_assert(IVTService::TAG_SOCKET_WITH_UID == 21, "transaction codes are part of the wire");

// Stub: the library never serves the VT interface; every code goes to BBinder.
class BnVTService : public android::BnInterface<IVTService> {
public:
    ~BnVTService() override;

    [[nodiscard]] android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                               android::Parcel* reply,
                                               uint32_t flags = 0) override;
};

// Proxy: one synchronous transaction per operation.
class BpVTService : public android::BpInterface<IVTService> {
public:
    // BpInterface holds a strong reference to the remote binder for the proxy's lifetime, and the
    // methods send through it.
    explicit BpVTService(const android::sp<android::IBinder>& impl);
    ~BpVTService() override;

    android::status_t setupVTService(const android::sp<IVTClient>& client) override;
    void releaseVTService() override;

    android::status_t initialization(int value1, int value2, int value3) override;
    android::status_t finalization(int id) override;
    android::status_t setCamera(int id, int camera) override;
    android::status_t setPreviewSurface(int id, const android::sp<android::Surface>& surface) override;
    android::status_t setDisplaySurface(int id, const android::sp<android::Surface>& surface) override;
    // The array is only read, although the pointer isn't const, and its bytes are copied into the
    // parcel during the call.
    android::status_t setCameraParameters(int id, int count,
                                          android::sensor_info_vilte* records) override;
    android::status_t setCameraParametersWithSim(int id, int sim_id, int count,
                                                 android::sensor_info_vilte* records) override;
    android::status_t setCameraParametersOnly(int count, android::sensor_info_vilte* records) override;
    android::status_t setDeviceOrientation(int id, int orientation) override;
    android::status_t setUIMode(int id, VT_SRV_UI_MODE mode) override;
    android::status_t requestSessionModify(int id, const android::String8& config) override;
    android::status_t responseSessionModify(int id, const android::String8& config) override;
    android::status_t snapshot(int id, VT_SRV_SNAPSHOT_TYPE type, android::String8 text) override;
    // The strings here and in snapshot are passed by value, as the base interface declares them. A
    // changed parameter type would no longer override it.
    android::status_t startRecording(int id, VT_SRV_RECORD_TYPE type, android::String8 text,
                                     int value) override;
    android::status_t stopRecording(int id) override;
    android::status_t switchFeature(int id, int value1, int value2) override;
    android::status_t updateNetworkTable(bool flag, int value, android::String8 text) override;
    android::status_t triggerGetOperatorId() override;
    android::status_t tagSocketWithUid(int uid) override;
};

}  // namespace VTService
