// Host binder: who holds which object: proxies, acquisitions, grants, releases and their counts.

#include "Transport.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include <android/log.h>

#include "Connection.h"
#include "Sockets.h"

namespace android::hostbinder {


bool Transport::holdsLocked(uint64_t endpoint, uint64_t object) const {
    auto h = mHoldings.find(endpoint);
    return h != mHoldings.end() &&
           (h->second.granted.count(object) != 0 || h->second.refs.count(object) != 0);
}

std::map<std::pair<uint64_t, uint64_t>, uint64_t>::iterator Transport::lentLocked(
        Holdings& holdings, uint64_t object, uint64_t carriedBy) {
    auto& lent = holdings.inFlight;
    auto exact = lent.find(std::make_pair(object, carriedBy));
    if (exact != lent.end()) return exact;
    auto any = lent.lower_bound(std::make_pair(object, uint64_t(0)));
    return any != lent.end() && any->first.first == object ? any : lent.end();
}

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
    if (!strong) {
        SharedMutex::SharedLock l(mNodeLock);
        auto h = mHoldings.find(owner);
        if (h != mHoldings.end() && h->second.grantedOn.count(std::make_pair(object, grantee)) != 0) {
            return OK;
        }
    }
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
    if (err == OK) {
        SharedMutex::Autolock l(mNodeLock);
        mHoldings[owner].grantedOn.emplace(object, grantee);
    }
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

void Transport::localGone(BBinder* binder) {
    SharedMutex::Autolock l(mNodeLock);
    auto it = mLocalIds.find(binder);
    if (it == mLocalIds.end()) return;
    mLocals.erase(it->second);
    mLocalIds.erase(it);
}

void Transport::dropHoldingsLocked(uint64_t endpoint, std::vector<sp<BBinder>>* dropped) {
    auto h = mHoldings.find(endpoint);
    if (h == mHoldings.end()) return;
    for (const auto& [id, count] : h->second.refs) unholdLocked(id, count, dropped);
    for (const auto& [key, count] : h->second.inFlight) unholdLocked(key.first, count, dropped);
    mHoldings.erase(h);
}

void Transport::holdLocked(uint64_t id, const sp<BBinder>& strong,
                           std::map<uint64_t, uint64_t>* tally) {
    LocalEntry& entry = mLocals[id];
    entry.strong = strong;
    ++entry.remoteRefs;
    ++(*tally)[id];
}

void Transport::unholdLocked(uint64_t id, uint64_t count, std::vector<sp<BBinder>>* dropped) {
    auto local = mLocals.find(id);
    if (local == mLocals.end()) return;
    local->second.remoteRefs -= std::min(local->second.remoteRefs, count);
    if (local->second.remoteRefs == 0 && local->second.strong != nullptr) {
        dropped->push_back(std::move(local->second.strong));
    }
}

}  // namespace android::hostbinder
