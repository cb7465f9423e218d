// The video-telephony operations, as the service client and the service proxy both offer them.
#pragma once

#include <gui/Surface.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String8.h>

#include "VTTypes.h"

namespace VTService {

// Sets out the video-telephony requests as pure virtual calls, so that a caller can use the same
// signatures on a client object or on the binder proxy. Each operation answers a status_t, and
// those that concern one call take its id first. The virtual RefBase base lets an implementation
// that also inherits IInterface keep a single reference count. Changing a signature here means
// changing the proxy's override and the order in which it fills its parcel.
class IVTInterface : public virtual android::RefBase {
public:
    virtual android::status_t initialization(int value1, int value2, int value3) = 0;
    virtual android::status_t finalization(int id) = 0;
    virtual android::status_t setCamera(int id, int camera) = 0;
    // A null surface is a valid argument: the proxy then sends the bare id, with no producer after
    // it.
    virtual android::status_t setPreviewSurface(int id, const android::sp<android::Surface>& surface) = 0;
    virtual android::status_t setDisplaySurface(int id, const android::sp<android::Surface>& surface) = 0;
    // The records array must hold at least count entries. The proxy copies them into its parcel
    // before it sends, so the caller keeps ownership and may free the array after the call.
    virtual android::status_t setCameraParameters(int id, int count,
                                                  android::sensor_info_vilte* records) = 0;
    virtual android::status_t setCameraParametersOnly(int count,
                                                      android::sensor_info_vilte* records) = 0;
    virtual android::status_t setCameraParametersWithSim(int id, int sim_id, int count,
                                                         android::sensor_info_vilte* records) = 0;
    virtual android::status_t setDeviceOrientation(int id, int orientation) = 0;
    virtual android::status_t setUIMode(int id, VT_SRV_UI_MODE mode) = 0;
    virtual android::status_t requestSessionModify(int id, const android::String8& config) = 0;
    virtual android::status_t responseSessionModify(int id, const android::String8& config) = 0;
    virtual android::status_t snapshot(int id, VT_SRV_SNAPSHOT_TYPE type, android::String8 text) = 0;
    virtual android::status_t startRecording(int id, VT_SRV_RECORD_TYPE type, android::String8 text,
                                             int value) = 0;
    virtual android::status_t stopRecording(int id) = 0;
    virtual android::status_t switchFeature(int id, int value1, int value2) = 0;
    virtual android::status_t updateNetworkTable(bool flag, int value, android::String8 text) = 0;
    virtual android::status_t triggerGetOperatorId() = 0;
    virtual android::status_t tagSocketWithUid(int uid) = 0;

    virtual ~IVTInterface() {}
};

}  // namespace VTService
