// The callback interface: descriptor, proxy and stub of NOTIFY_CALLBACK.
#include "IVTClient.h"

#include <utility>

namespace VTService {

using android::IBinder;
using android::IGraphicBufferProducer;
using android::IInterface;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;

// Carries service events across binder, with the sending proxy and the receiving stub side by
// side. The proxy writes the interface token, five int32s, two strings and a producer binder into
// one parcel, and the stub reads them back in that same order before calling its subclass's
// notifyCallback. The two sequences form one wire format and must change together. asInterface
// picks between a local object and a proxy by comparing descriptors, and it doesn't consult
// default_impl.
const String16 IVTClient::descriptor("android.hardware.IVTClient");
std::unique_ptr<IVTClient> IVTClient::default_impl;

IVTClient::IVTClient() {}
IVTClient::~IVTClient() {}

const String16& IVTClient::getInterfaceDescriptor() const {
    return descriptor;
}

sp<IVTClient> IVTClient::asInterface(const sp<IBinder>& obj) {
    sp<IVTClient> intr;
    if (obj != nullptr) {
        // The sp returned by queryLocalInterface lives until the end of this statement, so intr
        // takes its own strong reference before that one is dropped. A binder from another process
        // has no local interface and gives null here.
        intr = static_cast<IVTClient*>(obj->queryLocalInterface(descriptor).get());
        if (intr == nullptr) {
            intr = new BpVTClient(obj);
        }
    }
    return intr;
}

bool IVTClient::setDefaultImpl(std::unique_ptr<IVTClient> impl) {
    if (!impl) {
        return false;
    }
    // The previous default, if there was one, is destroyed here. A reference obtained earlier from
    // getDefaultImpl shows the new object, since it refers to the static pointer itself.
    default_impl = std::move(impl);
    return true;
}

const std::unique_ptr<IVTClient>& IVTClient::getDefaultImpl() {
    return default_impl;
}

BpVTClient::BpVTClient(const sp<IBinder>& impl) : BpInterface<IVTClient>(impl) {}
BpVTClient::~BpVTClient() {}

void BpVTClient::notifyCallback(int id, int msg, int arg1, int arg2, int arg3, const String8& str1,
                                const String8& str2, const sp<IGraphicBufferProducer>& producer) {
    Parcel data, reply;
    // Events carry no result: write and transport statuses are deliberately not reported.
    (void)data.writeInterfaceToken(IVTClient::descriptor);
    (void)data.writeInt32(id);
    (void)data.writeInt32(msg);
    (void)data.writeInt32(arg1);
    (void)data.writeInt32(arg2);
    (void)data.writeInt32(arg3);
    (void)data.writeString8(str1);
    (void)data.writeString8(str2);
    (void)data.writeStrongBinder(IInterface::asBinder(producer));
    (void)remote()->transact(NOTIFY_CALLBACK, data, &reply, 0);
}

BnVTClient::~BnVTClient() {}

status_t BnVTClient::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (code != NOTIFY_CALLBACK) {
        return BBinder::onTransact(code, data, reply, flags);
    }
    // This check also moves the read position past the token, so it has to come before the first
    // readInt32.
    if (!data.checkInterface(this)) {
        return android::PERMISSION_DENIED;
    }
    // A short request reads as zeros, empty strings and a null binder; the event is still
    // delivered, as the sender meant it or as far as it got.
    const int id = data.readInt32();
    const int msg = data.readInt32();
    const int arg1 = data.readInt32();
    const int arg2 = data.readInt32();
    const int arg3 = data.readInt32();
    const String8 str1 = data.readString8();
    const String8 str2 = data.readString8();
    sp<IGraphicBufferProducer> producer;
    {
        const sp<IBinder> binder = data.readStrongBinder();
        producer = IGraphicBufferProducer::asInterface(binder);
    }
    // The handler runs on the binder thread before the status is returned, so a sender that
    // transacts with flags 0, as BpVTClient does, waits for it to finish.
    notifyCallback(id, msg, arg1, arg2, arg3, str1, str2, producer);
    return android::NO_ERROR;
}

}  // namespace VTService
