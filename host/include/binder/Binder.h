// Host binder: local binder objects (BBinder) and the base of interface proxies (BpRefBase).
#pragma once

#include <atomic>

#include <binder/IBinder.h>

namespace android {

class BBinder : public IBinder {
public:
    BBinder();

    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    [[nodiscard]] status_t pingBinder() override;

    // Runs onTransact on the calling thread.
    [[nodiscard]] status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags = 0) final;

    // A local object cannot die apart from its own process.
    [[nodiscard]] status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                       uint32_t flags = 0) override;
    [[nodiscard]] status_t unlinkToDeath(const wp<DeathRecipient>& recipient,
                                         void* cookie = nullptr, uint32_t flags = 0,
                                         wp<DeathRecipient>* outRecipient = nullptr) override;

    BBinder* localBinder() override;

protected:
    ~BBinder() override;

    // The platform's answer for codes a subclass does not handle: PING and
    // INTERFACE are served, anything else is UNKNOWN_TRANSACTION.
    [[nodiscard]] virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                              uint32_t flags = 0);
};

// Base of every interface proxy: holds the peer's binder for the proxy's life.
class BpRefBase : public virtual RefBase {
protected:
    explicit BpRefBase(const sp<IBinder>& o);
    ~BpRefBase() override;

    IBinder* remote() { return mRemote.get(); }
    IBinder* remote() const { return mRemote.get(); }

private:
    BpRefBase(const BpRefBase&) = delete;
    BpRefBase& operator=(const BpRefBase&) = delete;

    const sp<IBinder> mRemote;
};

}  // namespace android
