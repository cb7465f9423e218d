// Host binder: the base interface of every binder object, local or remote.
#pragma once

#include <cstdint>

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

// Four characters as one transaction code (the kernel's header names it too).
#ifndef B_PACK_CHARS
#define B_PACK_CHARS(c1, c2, c3, c4) ((((c1) << 24)) | (((c2) << 16)) | (((c3) << 8)) | (c4))
#endif

namespace android {

class BBinder;
class BpBinder;
class IInterface;
class Parcel;

class IBinder : public virtual RefBase {
public:
    enum {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x00ffffff,
        PING_TRANSACTION = B_PACK_CHARS('_', 'P', 'N', 'G'),
        INTERFACE_TRANSACTION = B_PACK_CHARS('_', 'N', 'T', 'F'),
        FLAG_ONEWAY = 0x00000001,
    };

    IBinder();

    // A local object of the given interface living in this process, or null.
    virtual sp<IInterface> queryLocalInterface(const String16& descriptor);

    virtual const String16& getInterfaceDescriptor() const = 0;
    virtual bool isBinderAlive() const = 0;
    [[nodiscard]] virtual status_t pingBinder() = 0;

    // Synchronous call: returns when the callee has written its reply.
    [[nodiscard]] virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                                            uint32_t flags = 0) = 0;

    class DeathRecipient : public virtual RefBase {
    public:
        virtual void binderDied(const wp<IBinder>& who) = 0;
    };

    // Called once, on a binder thread, when the process that owns this object dies.
    // DEAD_OBJECT when it is already dead; INVALID_OPERATION on a local object.
    [[nodiscard]] virtual status_t linkToDeath(const sp<DeathRecipient>& recipient,
                                               void* cookie = nullptr, uint32_t flags = 0) = 0;
    [[nodiscard]] virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient,
                                                 void* cookie = nullptr, uint32_t flags = 0,
                                                 wp<DeathRecipient>* outRecipient = nullptr) = 0;

    virtual BBinder* localBinder();
    virtual BpBinder* remoteBinder();

protected:
    virtual ~IBinder();
};

}  // namespace android
