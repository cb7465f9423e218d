// The callback interface through which the VT service sends its events to the library.
#pragma once

#include <memory>

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <gui/IGraphicBufferProducer.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

namespace VTService {

// Receiver of one service event.
class IVTNotifyCallback : public virtual android::RefBase {
public:
    virtual void notifyCallback(int id, int msg, int arg1, int arg2, int arg3,
                                const android::String8& str1, const android::String8& str2,
                                const android::sp<android::IGraphicBufferProducer>& producer) = 0;
    virtual ~IVTNotifyCallback() {}
};

class IVTClient : public android::IInterface, public IVTNotifyCallback {
public:
    enum {
        NOTIFY_CALLBACK = 2,
    };

    static const android::String16 descriptor;
    static std::unique_ptr<IVTClient> default_impl;

    // The local object when the binder lives in this process, else a new proxy; null for null.
    static android::sp<IVTClient> asInterface(const android::sp<android::IBinder>& obj);
    // Installs a default implementation; false, and nothing changed, for an empty pointer.
    static bool setDefaultImpl(std::unique_ptr<IVTClient> impl);
    static const std::unique_ptr<IVTClient>& getDefaultImpl();

    IVTClient();
    ~IVTClient() override;

    virtual const android::String16& getInterfaceDescriptor() const;
};

// Stub: the library's side of the callback; a subclass implements notifyCallback.
class BnVTClient : public android::BnInterface<IVTClient> {
public:
    ~BnVTClient() override;

    // NOTIFY_CALLBACK is decoded and handed to notifyCallback; other codes go to BBinder.
    [[nodiscard]] android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                               android::Parcel* reply,
                                               uint32_t flags = 0) override;
};

// Proxy: sends events to a callback object in another process.
class BpVTClient : public android::BpInterface<IVTClient> {
public:
    explicit BpVTClient(const android::sp<android::IBinder>& impl);
    ~BpVTClient() override;

    void notifyCallback(int id, int msg, int arg1, int arg2, int arg3, const android::String8& str1,
                        const android::String8& str2,
                        const android::sp<android::IGraphicBufferProducer>& producer) override;
};

}  // namespace VTService
