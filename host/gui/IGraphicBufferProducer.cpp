// The buffer producer interface: descriptor, proxy, stub and the host's local producer.

#define LOG_TAG "HostGui"

#include <gui/IGraphicBufferProducer.h>

#include <android/log.h>

namespace android {

// Carries one query, the consumer's name, between processes. asInterface hands back the object
// itself for a matching binder of this process, so the query is then a plain virtual call. For
// other binders it makes a proxy, which sends the interface token under GET_CONSUMER_NAME; the
// stub's onTransact checks the token, calls its own getConsumerName and writes the string into the
// reply.
const String16 IGraphicBufferProducer::descriptor("android.gui.IGraphicBufferProducer");

IGraphicBufferProducer::IGraphicBufferProducer() = default;
IGraphicBufferProducer::~IGraphicBufferProducer() = default;

const String16& IGraphicBufferProducer::getInterfaceDescriptor() const {
    return descriptor;
}

namespace {

// Proxy to a producer that lives in another process.
class BpGraphicBufferProducer : public BpInterface<IGraphicBufferProducer> {
public:
    explicit BpGraphicBufferProducer(const sp<IBinder>& impl)
        : BpInterface<IGraphicBufferProducer>(impl) {}

    // An empty name when the peer cannot be asked (dead, or it refused the call).
    String8 getConsumerName() const override {
        Parcel data;
        Parcel reply;
        status_t err = data.writeInterfaceToken(IGraphicBufferProducer::descriptor);
        if (err == NO_ERROR) {
            err = remote()->transact(GET_CONSUMER_NAME, data, &reply);
        }
        if (err != NO_ERROR) {
            __android_log_print(ANDROID_LOG_WARN, LOG_TAG,
                                "getConsumerName: transaction failed (%d)", err);
            return String8();
        }
        // A reply too short to hold a string also gives an empty name, without the warning above.
        return reply.readString8();
    }
};

}  // namespace

sp<IGraphicBufferProducer> IGraphicBufferProducer::asInterface(const sp<IBinder>& obj) {
    if (obj == nullptr) return nullptr;
    sp<IInterface> local = obj->queryLocalInterface(descriptor);
    if (local != nullptr) {
        // Only a BnInterface<IGraphicBufferProducer> answers this descriptor.
        return static_cast<IGraphicBufferProducer*>(local.get());
    }
    // Each call makes a new proxy, so two results for one remote binder are different objects;
    // compare their binders, not the interface pointers.
    return new BpGraphicBufferProducer(obj);
}

status_t BnGraphicBufferProducer::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                             uint32_t flags) {
    switch (code) {
        case GET_CONSUMER_NAME:
            if (!data.enforceInterface(IGraphicBufferProducer::descriptor)) {
                return PERMISSION_DENIED;
            }
            // A caller may pass no reply parcel; the name then has nowhere to go, and the next
            // line would dereference null.
            if (reply == nullptr) return BAD_VALUE;
            return reply->writeString8(getConsumerName());
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

HostBufferProducer::HostBufferProducer(const String8& name) : mName(name) {}

String8 HostBufferProducer::getConsumerName() const {
    return mName;
}

}  // namespace android
