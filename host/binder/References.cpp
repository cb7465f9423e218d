// Host binder: our proxies of other processes' objects, and what we tell their owners:
// acquisitions, grants and releases.

#include "Transport.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include <android/log.h>

#include "Connection.h"
#include "Sockets.h"

namespace android::hostbinder {


void Transport::forged(const sp<Connection>& conn, const char* what, uint64_t object) {
    __android_log_print(ANDROID_LOG_WARN, kLogTag,
                        "peer pid %d %s object %#" PRIx64
                        " that it was never handed; cutting it off",
                        conn->peerPid(), what, object);
}

status_t Transport::grantAt(uint64_t owner, uint64_t object, uint64_t grantee, bool strong) {
    if (owner == grantee || (owner == kServiceManagerEndpoint && object == kContextObject)) {
        return OK;  // the owner's own object, or the one open to all
    }
    // Every strong reference on its way is held at the owner once; a weak one needs telling
    // only once per grantee.
    if (!strong && mNodes.told(owner, object, grantee)) return OK;
    sp<Connection> conn = controlTo(owner);
    if (conn == nullptr) return DEAD_OBJECT;
    PendingAnswer answer;
    status_t err = conn->ask(grantFrame(mNextTxn++, object, grantee, strong), &answer);
    if (err == TIMED_OUT && strong) {
        // A stopped owner may still read the grant when it goes on: it is taken back behind it,
        // so that the owner does not hold the object for a parcel that never went.
        (void)conn->send(ungrantFrame(object, grantee));
    }
    if (err == OK) err = answer.header.replyStatus();
    if (err == OK) mNodes.noteTold(owner, object, grantee);
    return err;
}

sp<BpBinder> Transport::reviveLocked(const ProxyEntry& e) {
    sp<BpBinder> proxy;
    if (e.proxy != nullptr && e.refs->attemptIncWeak(this)) {
        // Alive at least weakly: it may be revived even after its last strong reference went.
        proxy.force_set(e.proxy);
        e.refs->decWeak(this);
    }
    return proxy;
}

sp<BpBinder> Transport::proxyFor(uint64_t owner, uint64_t object, uint32_t acquired) {
    Mutex::Autolock s(mSessionLock);
    Mutex::Autolock l(mProxyLock);
    ProxyEntry& entry = mProxies[std::make_pair(owner, object)];
    sp<BpBinder> proxy = reviveLocked(entry);
    if (proxy == nullptr) {
        proxy = new BpBinder(owner, object);
        entry = {proxy.get(), proxy->getWeakRefs()};
        Mutex::Autolock pl(proxy->mLock);
        proxy->mDead = mDeadPeers.count(owner) != 0;
    }
    Mutex::Autolock pl(proxy->mLock);
    proxy->mAcquired += acquired;
    return proxy;
}

status_t Transport::acquireFrom(uint64_t owner, uint64_t object, uint64_t carriedBy) {
    sp<Connection> conn = controlTo(owner);
    if (conn == nullptr) return DEAD_OBJECT;
    PendingAnswer answer;
    status_t err = conn->ask(acquireFrame(mNextTxn++, object, carriedBy), &answer);
    if (err != OK) return err;
    return answer.header.replyStatus();
}

void Transport::proxyReleased(BpBinder* proxy) {
    const uint64_t owner = proxy->ownerEndpoint();
    uint32_t acquired;
    {
        Mutex::Autolock s(mSessionLock);
        Mutex::Autolock l(mProxyLock);
        if (proxy->getStrongCount() > 0) return;  // revived meanwhile: it keeps its references
        Mutex::Autolock pl(proxy->mLock);
        acquired = proxy->mAcquired;
        proxy->mAcquired = 0;
        if (acquired == 0 || mDeadPeers.count(owner) != 0) return;
    }
    // A peer that only ever called us gets a control connection now. A lost connection drops
    // the references anyway.
    sp<Connection> conn = controlTo(owner);
    if (conn != nullptr) {
        (void)conn->send(releaseFrame(proxy->objectId(), acquired));
    }
}

void Transport::proxyDestroyed(BpBinder* proxy) {
    const uint64_t owner = proxy->ownerEndpoint();
    Mutex::Autolock s(mSessionLock);
    Mutex::Autolock l(mProxyLock);
    auto it = mProxies.find(std::make_pair(owner, proxy->objectId()));
    if (it != mProxies.end() && it->second.proxy == proxy) mProxies.erase(it);
    if (mDeadPeers.count(owner) != 0) {
        // The last proxy of a dead process goes: nothing can name it any more, so it is
        // forgotten (a later attempt to reach it finds its socket gone all the same).
        auto next = mProxies.lower_bound(std::make_pair(owner, uint64_t(0)));
        if (next == mProxies.end() || next->first.first != owner) mDeadPeers.erase(owner);
    }
}

void Transport::watchOwner(BpBinder* proxy) {
    // A control connection is the watch; one that cannot be made finds the owner dead.
    (void)controlTo(proxy->ownerEndpoint());
}

void Transport::localGone(BBinder* binder) { mNodes.gone(binder); }

}  // namespace android::hostbinder
