// Host binder: IBinder, BBinder, BpRefBase and IInterface.

#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>

#include "Transport.h"

namespace android {

// --- IBinder ----------------------------------------------------------------------------

IBinder::IBinder() = default;
IBinder::~IBinder() = default;

// These three defaults say "neither local nor remote, no local interface"; a subclass overrides
// the ones that apply to it, as BBinder does with localBinder().
sp<IInterface> IBinder::queryLocalInterface(const String16&) { return nullptr; }
BBinder* IBinder::localBinder() { return nullptr; }
BpBinder* IBinder::remoteBinder() { return nullptr; }

// --- BBinder ----------------------------------------------------------------------------

BBinder::BBinder() = default;

BBinder::~BBinder() {
    // The transport is told only if one already exists. Derived parts are destroyed by now, so
    // virtual calls on this object no longer reach a subclass.
    if (auto* transport = hostbinder::Transport::existing()) transport->localGone(this);
}

const String16& BBinder::getInterfaceDescriptor() const {
    // Static because the function returns a reference, which must outlive the call.
    static const String16 kEmpty;
    return kEmpty;
}

bool BBinder::isBinderAlive() const { return true; }

status_t BBinder::pingBinder() { return OK; }

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // Writing leaves the position at the end of the parcel, so it is rewound for onTransact to
    // read from the first item.
    data.setDataPosition(0);
    status_t err = code == PING_TRANSACTION ? status_t(OK) : onTransact(code, data, reply, flags);
    // Rewound on failure too, so the caller reads the reply from its start.
    if (reply != nullptr) reply->setDataPosition(0);
    return err;
}

status_t BBinder::onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) {
    switch (code) {
        case INTERFACE_TRANSACTION:
            // The virtual call lets a subclass's descriptor be sent; without a reply parcel the
            // query still succeeds.
            return reply != nullptr ? reply->writeString16(getInterfaceDescriptor()) : OK;
        case PING_TRANSACTION:
            // Reached only when onTransact is called directly, as transact() answers pings itself.
            return OK;
        default:
            return UNKNOWN_TRANSACTION;
    }
}

status_t BBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) {
    return INVALID_OPERATION;
}

status_t BBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}

BBinder* BBinder::localBinder() { return this; }

// --- BpRefBase --------------------------------------------------------------------------

BpRefBase::BpRefBase(const sp<IBinder>& o) : mRemote(o) {}
BpRefBase::~BpRefBase() = default;

// --- IInterface -------------------------------------------------------------------------

IInterface::IInterface() = default;
IInterface::~IInterface() = default;

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    if (iface == nullptr) return nullptr;
    // The cast is needed because onAsBinder() is not const.
    return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) {
    if (iface == nullptr) return nullptr;
    return iface->onAsBinder();
}

}  // namespace android
