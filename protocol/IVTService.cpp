// The VT service's interface: descriptor, the request proxy and the (unserved) stub.
#include "IVTService.h"

#include <utility>

namespace VTService {

using android::IBinder;
using android::IGraphicBufferProducer;
using android::IInterface;
using android::Parcel;
using android::sensor_info_vilte;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using android::Surface;

// This string has two uses that must agree: startRequest writes it at the head of each request,
// and asInterface passes it to queryLocalInterface to recognise an object of this process.
const String16 IVTService::descriptor("android.hardware.IVTService");
std::unique_ptr<IVTService> IVTService::default_impl;

IVTService::IVTService() {}
IVTService::~IVTService() {}

const String16& IVTService::getInterfaceDescriptor() const {
    return descriptor;
}

// Each call for a remote binder makes a new proxy, so two results for the same binder are distinct
// objects that share one IBinder.
sp<IVTService> IVTService::asInterface(const sp<IBinder>& obj) {
    sp<IVTService> intr;
    if (obj != nullptr) {
        // A remote binder has no local interface and yields null here. Assigning to intr takes a
        // strong reference before the temporary returned by the query goes away at the end of the
        // statement.
        intr = static_cast<IVTService*>(obj->queryLocalInterface(descriptor).get());
        if (intr == nullptr) {
            intr = new BpVTService(obj);
        }
    }
    return intr;
}

bool IVTService::setDefaultImpl(std::unique_ptr<IVTService> impl) {
    if (!impl) {
        return false;
    }
    // The move destroys any implementation installed earlier, so a raw pointer taken from that one
    // must not be used afterwards.
    default_impl = std::move(impl);
    return true;
}

// The result refers to the static itself, not to a snapshot: it is empty until setDefaultImpl
// first succeeds, and a reference kept by a caller shows later replacements.
const std::unique_ptr<IVTService>& IVTService::getDefaultImpl() {
    return default_impl;
}

BnVTService::~BnVTService() {}

status_t BnVTService::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // No request code is decoded here. BBinder answers the platform's own transactions, such as a
    // ping, and returns UNKNOWN_TRANSACTION for codes it does not know.
    return BBinder::onTransact(code, data, reply, flags);
}

// Parcel writes are not checked: a write that fails leaves a short request, which the service
// reads as missing items, and the caller learns of it from the reply's status.
namespace {

// The token has to be the first item, because a binder stub checks it before it reads the
// arguments. The caller's own parcel is returned so that the first argument can be chained on.
Parcel& startRequest(Parcel& data) {
    (void)data.writeInterfaceToken(IVTService::descriptor);
    return data;
}

// Sends one synchronous request. A request that did not get through answers the transport's
// error; otherwise the result is the first int32 of the reply, whatever the service put there.
// A reply too short to hold one (empty, or cut short) answers the read's error
// (NOT_ENOUGH_DATA), never a status the service did not send.
status_t call(IBinder* remote, uint32_t code, const Parcel& data) {
    Parcel reply;
    // Flags of 0 mean the call is not one-way: the calling thread blocks until the service has
    // replied or the transport fails.
    const status_t err = remote->transact(code, data, &reply, 0);
    if (err != android::NO_ERROR) {
        return err;
    }
    int32_t status = 0;
    const status_t read = reply.readInt32(&status);
    // The caller gets one number for both sources, so a service that replies DEAD_OBJECT looks the
    // same as a dead service. Other values pass unchanged: a reply of 7 returns 7.
    return read != android::NO_ERROR ? read : status;
}

// The flag shares a word with the id: id 3 with a surface goes out as 0x103 and then a binder,
// without one as plain 3. Ids must therefore leave bit 0x100 clear, or the reader would expect a
// binder that was not written.
void writeSurface(Parcel& data, int id, const sp<Surface>& surface) {
    if (surface != nullptr) {
        (void)data.writeInt32(id | VT_SRV_SURFACE_PRESENT);
        // A Surface is an object of this process; what can cross to another one is the binder of
        // its producer.
        sp<IGraphicBufferProducer> producer = surface->getIGraphicBufferProducer();
        (void)data.writeStrongBinder(IInterface::asBinder(producer));
    } else {
        (void)data.writeInt32(id);
    }
}

// The records follow their count as one raw block; the service sizes it from the count.
// No block for a count that is not positive, so that nothing outside the array is read.
void writeRecords(Parcel& data, int count, const sensor_info_vilte* records) {
    (void)data.writeInt32(count);
    // Testing the count first also keeps a negative one from becoming a huge size_t in the
    // multiplication. Two records give 2 * 24 = 48 bytes after the count.
    if (count > 0 && records != nullptr) {
        (void)data.write(records, static_cast<size_t>(count) * sizeof(sensor_info_vilte));
    }
}

}  // namespace

BpVTService::BpVTService(const sp<IBinder>& impl) : BpInterface<IVTService>(impl) {}
BpVTService::~BpVTService() {}

// The binder written here is the one the service sends its events to. For a client implemented in
// this process, that is the BnVTClient object itself.
status_t BpVTService::setupVTService(const sp<IVTClient>& client) {
    Parcel data;
    (void)startRequest(data).writeStrongBinder(IInterface::asBinder(client));
    return call(remote(), SETUP_VTSERVICE, data);
}

// This bypasses call() because there is no status to return. It still waits for the reply, but a
// failure, even a dead service, goes unnoticed by the caller.
void BpVTService::releaseVTService() {
    Parcel data, reply;
    startRequest(data);
    (void)remote()->transact(RELEASE_VTSERVICE, data, &reply, 0);
}

// Parcel items carry no names, so the order of the writes is the contract: initialization(2, 5, 7)
// sends the token, then 2, 5 and 7.
status_t BpVTService::initialization(int value1, int value2, int value3) {
    Parcel data;
    startRequest(data);
    (void)data.writeInt32(value1);
    (void)data.writeInt32(value2);
    (void)data.writeInt32(value3);
    return call(remote(), INITIALIZATION, data);
}

status_t BpVTService::finalization(int id) {
    Parcel data;
    (void)startRequest(data).writeInt32(id);
    return call(remote(), FINALIZATION, data);
}

status_t BpVTService::setCamera(int id, int camera) {
    Parcel data;
    startRequest(data);
    (void)data.writeInt32(id);
    (void)data.writeInt32(camera);
    return call(remote(), SET_CAMERA, data);
}

status_t BpVTService::setPreviewSurface(int id, const sp<Surface>& surface) {
    Parcel data;
    writeSurface(startRequest(data), id, surface);
    return call(remote(), SET_PREVIEW_SURFACE, data);
}

// The layout equals that of setPreviewSurface; the transaction code alone tells the two requests
// apart.
status_t BpVTService::setDisplaySurface(int id, const sp<Surface>& surface) {
    Parcel data;
    writeSurface(startRequest(data), id, surface);
    return call(remote(), SET_DISPLAY_SURFACE, data);
}

status_t BpVTService::setCameraParameters(int id, int count, sensor_info_vilte* records) {
    Parcel data;
    (void)startRequest(data).writeInt32(id);
    writeRecords(data, count, records);
    return call(remote(), SET_CAMERA_PARAMETERS, data);
}

// The SIM id sits between the id and the count, so this request cannot be read with the layout of
// setCameraParameters.
status_t BpVTService::setCameraParametersWithSim(int id, int sim_id, int count,
                                                 sensor_info_vilte* records) {
    Parcel data;
    startRequest(data);
    (void)data.writeInt32(id);
    (void)data.writeInt32(sim_id);
    writeRecords(data, count, records);
    return call(remote(), SET_CAMERA_PARAMETERS_WITH_SIM, data);
}

// With no id in this request, the count directly follows the token.
status_t BpVTService::setCameraParametersOnly(int count, sensor_info_vilte* records) {
    Parcel data;
    writeRecords(startRequest(data), count, records);
    return call(remote(), SET_CAMERA_PARAMETERS_ONLY, data);
}

status_t BpVTService::setDeviceOrientation(int id, int orientation) {
    Parcel data;
    startRequest(data);
    (void)data.writeInt32(id);
    (void)data.writeInt32(orientation);
    return call(remote(), SET_DEVICE_ORIENTATION, data);
}

status_t BpVTService::setUIMode(int id, VT_SRV_UI_MODE mode) {
    Parcel data;
    startRequest(data);
    (void)data.writeInt32(id);
    (void)data.writeInt32(static_cast<int32_t>(mode));
    return call(remote(), SET_UI_MODE, data);
}

status_t BpVTService::requestSessionModify(int id, const String8& config) {
    Parcel data;
    startRequest(data);
    (void)data.writeInt32(id);
    (void)data.writeString8(config);
    return call(remote(), REQUEST_SESSION_MODIFY, data);
}

// Same layout as requestSessionModify, so a wrong code here would still parse but as the other
// operation.
status_t BpVTService::responseSessionModify(int id, const String8& config) {
    Parcel data;
    startRequest(data);
    (void)data.writeInt32(id);
    (void)data.writeString8(config);
    return call(remote(), RESPONSE_SESSION_MODIFY, data);
}

status_t BpVTService::snapshot(int id, VT_SRV_SNAPSHOT_TYPE type, String8 text) {
    Parcel data;
    startRequest(data);
    (void)data.writeInt32(id);
    (void)data.writeInt32(static_cast<int32_t>(type));
    (void)data.writeString8(text);
    return call(remote(), SNAPSHOT, data);
}

// The value comes after a string of variable length, so its position depends on the text and the
// reader must take the items in order.
status_t BpVTService::startRecording(int id, VT_SRV_RECORD_TYPE type, String8 text, int value) {
    Parcel data;
    startRequest(data);
    (void)data.writeInt32(id);
    (void)data.writeInt32(static_cast<int32_t>(type));
    (void)data.writeString8(text);
    (void)data.writeInt32(value);
    return call(remote(), START_RECORDING, data);
}

status_t BpVTService::stopRecording(int id) {
    Parcel data;
    (void)startRequest(data).writeInt32(id);
    return call(remote(), STOP_RECORDING, data);
}

status_t BpVTService::switchFeature(int id, int value1, int value2) {
    Parcel data;
    startRequest(data);
    (void)data.writeInt32(id);
    (void)data.writeInt32(value1);
    (void)data.writeInt32(value2);
    return call(remote(), SWITCH_FEATURE, data);
}

// The request names no call id. A Parcel stores the bool as a full int32, 1 for true.
status_t BpVTService::updateNetworkTable(bool flag, int value, String8 text) {
    Parcel data;
    startRequest(data);
    (void)data.writeBool(flag);
    (void)data.writeInt32(value);
    (void)data.writeString8(text);
    return call(remote(), UPDATE_NETWORK_TABLE, data);
}

// The token is the whole request, and the int32 returned is the service's status like that of the
// other calls.
status_t BpVTService::triggerGetOperatorId() {
    Parcel data;
    startRequest(data);
    return call(remote(), TRIGGER_GET_OPERATOR_ID, data);
}

status_t BpVTService::tagSocketWithUid(int uid) {
    Parcel data;
    (void)startRequest(data).writeInt32(uid);
    return call(remote(), TAG_SOCKET_WITH_UID, data);
}

}  // namespace VTService
