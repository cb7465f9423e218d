// Host binder: a proxy to a binder object that lives in another process.
#pragma once

#include <cstdint>
#include <vector>

#include <binder/IBinder.h>
#include <utils/Mutex.h>

namespace android {

namespace hostbinder {
class Transport;
}

// A proxy's life is weak, as on a device: its last strong reference gives the remote object
// back, while the proxy itself lasts as long as weak references (a death link among them)
// remain, so that a death notice still comes.
class BpBinder : public IBinder {
public:
    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    [[nodiscard]] status_t pingBinder() override;

    // DEAD_OBJECT at once when the owning process is known to be dead.
    [[nodiscard]] status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags = 0) final;

    // A recipient is held weakly and told once. A link to a proxy whose owner has died is
    // accepted and told at once; DEAD_OBJECT only once the notice has been delivered.
    [[nodiscard]] status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                       uint32_t flags = 0) override;
    [[nodiscard]] status_t unlinkToDeath(const wp<DeathRecipient>& recipient,
                                         void* cookie = nullptr, uint32_t flags = 0,
                                         wp<DeathRecipient>* outRecipient = nullptr) override;

    // Tells every linked recipient that the owner died, once.
    void sendObituary();

    BpBinder* remoteBinder() override;

    // Where the object lives: the owner's endpoint and the object's number there.
    uint64_t ownerEndpoint() const { return mOwner; }
    uint64_t objectId() const { return mObject; }

protected:
    ~BpBinder() override;
    void onLastStrongRef(const void* id) override;
    bool onIncStrongAttempted(uint32_t flags, const void* id) override;

private:
    friend class hostbinder::Transport;
    BpBinder(uint64_t owner, uint64_t object);

    struct Obituary {
        wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    // Marks the proxy dead; true when it has recipients to tell.
    bool markDead();
    // The service manager died, and handle 0 goes on to the next one: tells the recipients
    // linked until now, and stays alive.
    void contextDied();

    const uint64_t mOwner;
    const uint64_t mObject;

    // Guards the fields below. Leaf lock: nothing else is taken while it is held.
    mutable Mutex mLock;
    bool mDead = false;
    bool mObitsSent = false;
    uint32_t mAcquired = 0;          // references the owner counts for this proxy
    std::vector<Obituary> mObituaries;
    mutable String16 mDescriptor;    // answer of INTERFACE_TRANSACTION, set once
    mutable bool mHaveDescriptor = false;
};

}  // namespace android
