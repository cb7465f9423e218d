// Host gui: the graphics buffer producer, as a real binder interface.
//
// No buffers travel on the host: nothing in the library draws. A producer answers one query,
// its consumer's name, which is what tells one producer from another across processes.
#pragma once

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <utils/String8.h>

namespace android {

class IGraphicBufferProducer : public IInterface {
public:
    static const String16 descriptor;
    static sp<IGraphicBufferProducer> asInterface(const sp<IBinder>& obj);
    virtual const String16& getInterfaceDescriptor() const;

    enum {
        GET_CONSUMER_NAME = IBinder::FIRST_CALL_TRANSACTION,
    };

    virtual String8 getConsumerName() const = 0;

protected:
    IGraphicBufferProducer();
    ~IGraphicBufferProducer() override;
};

class BnGraphicBufferProducer : public BnInterface<IGraphicBufferProducer> {
protected:
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags = 0) override;
};

// A producer of this process with a fixed name (the host's stand-in for a buffer queue).
class HostBufferProducer : public BnGraphicBufferProducer {
public:
    explicit HostBufferProducer(const String8& name);
    String8 getConsumerName() const override;

private:
    const String8 mName;
};

}  // namespace android
