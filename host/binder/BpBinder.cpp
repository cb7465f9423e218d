// Host binder: proxies to objects of other processes, and their death notices.

#include <binder/BpBinder.h>
#include <binder/Parcel.h>

#include <algorithm>

#include "Transport.h"

namespace android {

BpBinder::BpBinder(uint64_t owner, uint64_t object) : mOwner(owner), mObject(object) {
    extendObjectLifetime(OBJECT_LIFETIME_WEAK);
}

BpBinder::~BpBinder() { hostbinder::Transport::get().proxyDestroyed(this); }

void BpBinder::onLastStrongRef(const void*) {
    // As Android 11's libbinder does: the last strong reference takes the proxy's death links
    // with it, and their recipients are never told.
    bool linked;
    {
        Mutex::Autolock l(mLock);
        linked = !mObituaries.empty();
        mObituaries.clear();
    }
    if (linked) getWeakRefs()->decWeak(this);  // the links' hold
    hostbinder::Transport::get().proxyReleased(this);
}

bool BpBinder::onIncStrongAttempted(uint32_t, const void*) {
    // A proxy whose last strong reference went is not promoted again, as Android 11's
    // libbinder refuses it (the driver has no attempt-acquire): the object is reached again only
    // through a strong reference that its owner hands out anew.
    return false;
}

const String16& BpBinder::getInterfaceDescriptor() const {
    {
        Mutex::Autolock l(mLock);
        if (mHaveDescriptor) return mDescriptor;
    }
    Parcel data, reply;
    status_t err = const_cast<BpBinder*>(this)->transact(INTERFACE_TRANSACTION, data, &reply);
    String16 answer = err == OK ? reply.readString16() : String16();
    Mutex::Autolock l(mLock);
    // Written once: a reference handed out before stays valid and unchanged.
    if (!mHaveDescriptor && err == OK) {
        mDescriptor = answer;
        mHaveDescriptor = true;
    }
    if (mHaveDescriptor) return mDescriptor;
    static const String16 kNone;
    return kNone;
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
    bool first, dead;
    {
        Mutex::Autolock l(mLock);
        if (mObitsSent) return DEAD_OBJECT;
        first = mObituaries.empty();
        dead = mDead;
        mObituaries.push_back({recipient, cookie, flags});
    }
    if (!first) return OK;
    // The link keeps the proxy, weakly, until its notice is delivered or it is unlinked.
    getWeakRefs()->incWeak(this);
    if (dead) {
        hostbinder::Transport::get().deliverObituary(this);
    } else {
        hostbinder::Transport::get().watchOwner(this);
    }
    return OK;
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                 wp<DeathRecipient>* outRecipient) {
    {
        Mutex::Autolock l(mLock);
        if (mObitsSent) return DEAD_OBJECT;
        auto it = std::find_if(mObituaries.begin(), mObituaries.end(), [&](const Obituary& o) {
            return (recipient == nullptr || o.recipient == recipient) && o.cookie == cookie &&
                   o.flags == flags;
        });
        if (it == mObituaries.end()) return NAME_NOT_FOUND;
        if (outRecipient != nullptr) *outRecipient = it->recipient;
        mObituaries.erase(it);
        if (!mObituaries.empty()) return OK;
    }
    getWeakRefs()->decWeak(this);
    return OK;
}

void BpBinder::sendObituary() {
    std::vector<Obituary> told;
    {
        Mutex::Autolock l(mLock);
        if (mObitsSent || mObituaries.empty()) return;
        mObitsSent = true;
        told = std::move(mObituaries);
        mObituaries.clear();
    }
    for (Obituary& o : told) {
        sp<DeathRecipient> r = o.recipient.promote();
        if (r != nullptr) r->binderDied(wp<IBinder>(this));
    }
    getWeakRefs()->decWeak(this);  // the links' hold
}

void BpBinder::contextDied() {
    std::vector<Obituary> told;
    {
        Mutex::Autolock l(mLock);
        if (mObituaries.empty()) return;
        told = std::move(mObituaries);
        mObituaries.clear();
    }
    for (Obituary& o : told) {
        sp<DeathRecipient> r = o.recipient.promote();
        if (r != nullptr) r->binderDied(wp<IBinder>(this));
    }
    getWeakRefs()->decWeak(this);  // the links' hold
}

BpBinder* BpBinder::remoteBinder() { return this; }

bool BpBinder::markDead() {
    Mutex::Autolock l(mLock);
    mDead = true;
    return !mObitsSent && !mObituaries.empty();
}

}  // namespace android
