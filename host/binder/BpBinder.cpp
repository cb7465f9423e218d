// Host binder: proxies to objects of other processes, and their death notices.

#include <binder/BpBinder.h>
#include <binder/Parcel.h>

#include <algorithm>

#include "Transport.h"

namespace android {

BpBinder::BpBinder(uint64_t owner, uint64_t object) : mOwner(owner), mObject(object) {}

BpBinder::~BpBinder() {
    uint32_t acquired;
    {
        Mutex::Autolock l(mLock);
        acquired = mAcquired;
    }
    hostbinder::Transport::get().proxyGone(this, mOwner, mObject, acquired);
}

const String16& BpBinder::getInterfaceDescriptor() const {
    {
        Mutex::Autolock l(mLock);
        if (mDescriptor.size() > 0) return mDescriptor;
    }
    Parcel data, reply;
    status_t err = const_cast<BpBinder*>(this)->transact(INTERFACE_TRANSACTION, data, &reply);
    String16 answer = err == OK ? reply.readString16() : String16();
    Mutex::Autolock l(mLock);
    if (mDescriptor.size() == 0) mDescriptor = answer;
    return mDescriptor;
}

bool BpBinder::isBinderAlive() const {
    Mutex::Autolock l(mLock);
    return !mDead;
}

status_t BpBinder::pingBinder() {
    Parcel data, reply;
    return transact(PING_TRANSACTION, data, &reply);
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    {
        Mutex::Autolock l(mLock);
        if (mDead) return DEAD_OBJECT;
    }
    return hostbinder::Transport::get().transact(this, code, data, reply, flags);
}

status_t BpBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    if (mDead) return DEAD_OBJECT;
    mObituaries.push_back({recipient, recipient, cookie, flags});
    return OK;
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                 wp<DeathRecipient>* outRecipient) {
    Mutex::Autolock l(mLock);
    if (mDead) return DEAD_OBJECT;
    auto it = std::find_if(mObituaries.begin(), mObituaries.end(), [&](const Obituary& o) {
        return (recipient == nullptr || o.recipient == recipient) && o.cookie == cookie &&
               o.flags == flags;
    });
    if (it == mObituaries.end()) return NAME_NOT_FOUND;
    if (outRecipient != nullptr) *outRecipient = it->recipient;
    mObituaries.erase(it);
    return OK;
}

BpBinder* BpBinder::remoteBinder() { return this; }

std::vector<BpBinder::Obituary> BpBinder::markDead() {
    Mutex::Autolock l(mLock);
    if (mDead) return {};
    mDead = true;
    std::vector<Obituary> told = std::move(mObituaries);
    mObituaries.clear();
    return told;
}

}  // namespace android
