// Host binder: what the control loop reads: greetings, acquisitions, grants and releases.

#include "Transport.h"

#include <android/log.h>

#include "Connection.h"
#include "Sockets.h"

namespace android::hostbinder {

bool Transport::onReadable(const sp<Connection>& conn) {
    FrameHeader h;
    if (conn->role() == Connection::Role::kGreeting) {
        switch (conn->pullGreeting(&h)) {
            case Connection::Pull::kWait:
                return true;
            case Connection::Pull::kEnded:
                conn->shutdown();
                return false;
            case Connection::Pull::kFrame:
                break;
        }
        if (!acceptHello(conn, h)) {
            conn->shutdown();
            return false;
        }
        if (conn->role() == Connection::Role::kControlIn) return true;
        // A call connection is read by the pool from now on.
        mPool.watch(conn);
        return false;
    }
    for (;;) {
        bool watch = false;
        if (!frameToServe(conn, conn->pullControlFrame(&h), h, &watch)) return watch;
        if (!onControlFrame(conn, h)) {
            connectionEnded(conn, false);
            return false;
        }
    }
}

bool Transport::onControlFrame(const sp<Connection>& conn, const FrameHeader& h) {
    switch (h.frameType()) {
        case FrameType::kAcquireReply:
            // An answer nobody asked for: the peer is not to be trusted.
            return conn->deliver(h);
        case FrameType::kAcquire: {
            sp<BBinder> held;  // dropped after the lock
            status_t status = DEAD_OBJECT;
            {
                SharedMutex::Autolock l(mLock);
                auto peer = mPeers.find(conn->peer());
                auto local = mLocals.find(h.target);
                if (peer == mPeers.end() || !holdsLocked(*peer->second, h.target)) {
                    // Refused, not cut off: a peer handed a forged record by a third
                    // process asks in good faith.
                    status = PERMISSION_DENIED;
                } else if (auto lent = lentLocked(*peer->second, h.target, h.carriedBy());
                           lent != peer->second->inFlight.end()) {
                    // Held for it since a third process passed it on: now its own.
                    if (--lent->second == 0) peer->second->inFlight.erase(lent);
                    ++peer->second->refs[h.target];
                    status = OK;
                } else if (local != mLocals.end()) {
                    held = local->second.weak.promote();
                    if (held != nullptr) {
                        holdLocked(h.target, held, &peer->second->refs);
                        status = OK;
                    }
                }
            }
            if (status == PERMISSION_DENIED) {
                __android_log_print(ANDROID_LOG_WARN, kLogTag,
                                    "peer pid %d asked for an object it was never handed; "
                                    "refused",
                                    conn->peerPid());
            }
            (void)conn->send(acquireReplyFrame(h.txnId, h.target, status));
            return true;
        }
        case FrameType::kGrant:
        case FrameType::kGrantStrong: {
            const uint64_t grantee = h.grantee();
            const bool strong = h.frameType() == FrameType::kGrantStrong;
            status_t status = OK;
            sp<BBinder> held;  // dropped after the lock
            {
                SharedMutex::Autolock l(mLock);
                auto peer = mPeers.find(conn->peer());
                auto local = mLocals.find(h.target);
                if (peer == mPeers.end() || !holdsLocked(*peer->second, h.target)) {
                    status = PERMISSION_DENIED;
                } else if (mDeadPeers.count(grantee) != 0 || grantee == mSelf) {
                    status = DEAD_OBJECT;
                } else if (strong && (local == mLocals.end() ||
                                      (held = local->second.weak.promote()) == nullptr)) {
                    status = DEAD_OBJECT;
                } else {
                    auto& to = mPeers[grantee];
                    if (!to) to = std::make_shared<Peer>();
                    to->granted.insert(h.target);
                    if (strong) {
                        // The sender may let go as soon as its parcel is out: the object
                        // lives on for the grantee meanwhile, on this sender's grant.
                        LocalEntry& entry = mLocals[h.target];
                        entry.strong = held;
                        ++entry.remoteRefs;
                        ++to->inFlight[std::make_pair(h.target, conn->peer())];
                    }
                }
            }
            if (status == PERMISSION_DENIED) {
                forged(conn, "passed on", h.target);
                return false;
            }
            (void)conn->send(acquireReplyFrame(h.txnId, h.target, status));
            return true;
        }
        case FrameType::kUngrant: {
            // Only the sender's own grant to that grantee, and only while it is still held:
            // the grantee may have taken it, or gone. Anything else is a no-op, as an honest
            // sender's late ungrant can be (one whose socket was lost and that speaks as a new
            // endpoint now).
            std::vector<sp<BBinder>> dropped;  // dropped after the lock
            SharedMutex::Autolock l(mLock);
            auto to = mPeers.find(h.grantee());
            if (to == mPeers.end()) return true;
            auto lent = to->second->inFlight.find(std::make_pair(h.target, conn->peer()));
            if (lent == to->second->inFlight.end()) return true;
            if (--lent->second == 0) to->second->inFlight.erase(lent);
            unholdLocked(h.target, 1, &dropped);
            return true;
        }
        case FrameType::kRelease: {
            std::vector<sp<BBinder>> dropped;  // dropped after the lock
            SharedMutex::Autolock l(mLock);
            auto peer = mPeers.find(conn->peer());
            if (peer == mPeers.end()) return true;
            auto ref = peer->second->refs.find(h.target);
            // Releasing what it never held cuts the peer off.
            const uint32_t count = h.releaseCount();
            if (ref == peer->second->refs.end() || ref->second < count || count == 0) {
                forged(conn, "released", h.target);
                return false;
            }
            ref->second -= count;
            if (ref->second == 0) peer->second->refs.erase(ref);
            unholdLocked(h.target, count, &dropped);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace android::hostbinder
