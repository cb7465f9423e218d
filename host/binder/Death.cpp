// Host binder: a peer's death: its references dropped, its connections ended, proxies told.

#include "Transport.h"

#include <algorithm>
#include <utility>

#include "Connection.h"

namespace android::hostbinder {

void Transport::deliverObituary(BpBinder* proxy) {
    sp<BpBinder> held = proxy;
    mPool.post([held] { held->sendObituary(); });
}

void Transport::peerDied(uint64_t endpoint, const Connection* via) {
    // The service manager is handle 0 for good: when one dies, the next one that listens is
    // the context object, and the proxy of handle 0 reaches it.
    const bool context = endpoint == kServiceManagerEndpoint;
    std::shared_ptr<Session> session;
    std::vector<sp<BBinder>> dropped;
    std::vector<sp<BpBinder>> proxies;
    {
        Mutex::Autolock s(mSessionLock);
        auto it = mSessions.find(endpoint);
        if (via != nullptr) {
            if (it == mSessions.end()) return;
            const Session& p = *it->second;
            const auto has = [via](const std::vector<sp<Connection>>& v) {
                return std::any_of(v.begin(), v.end(),
                                   [via](const sp<Connection>& c) { return c.get() == via; });
            };
            if (p.control.get() != via && !has(p.accepted) && !has(p.calls)) return;
        }
        if (context) {
            if (it == mSessions.end()) return;
        } else if (!mDeadPeers.insert(endpoint).second) {
            return;
        }
        if (it != mSessions.end()) {
            session = it->second;
            mSessions.erase(it);
        }
        mNodes.forget(endpoint, &dropped);
        Mutex::Autolock l(mProxyLock);
        auto first = mProxies.lower_bound(std::make_pair(endpoint, uint64_t(0)));
        for (auto p = first; p != mProxies.end() && p->first.first == endpoint; ++p) {
            sp<BpBinder> proxy = reviveLocked(p->second);
            if (proxy != nullptr) proxies.push_back(std::move(proxy));
        }
        // Remembered only while a proxy of it is left (see proxyDestroyed).
        if (!context && (first == mProxies.end() || first->first.first != endpoint)) {
            mDeadPeers.erase(endpoint);
        }
    }
    if (session) shutdownAll(*session);
    for (sp<BpBinder>& proxy : proxies) {
        if (context) {
            mPool.post([proxy] { proxy->contextDied(); });
        } else if (proxy->markDead()) {
            deliverObituary(proxy.get());
        }
    }
}

void Transport::shutdownAll(const Session& session) {
    if (session.control != nullptr) session.control->shutdown();
    for (const sp<Connection>& c : session.accepted) c->shutdown();
    for (const sp<Connection>& c : session.calls) c->shutdown();
}

}  // namespace android::hostbinder
