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
                SharedMutex::Autolock l(mNodeLock);
                auto local = mLocals.find(h.target);
                if (!holdsLocked(conn->peer(), h.target)) {
                    // Refused, not cut off: a peer handed a forged record by a third
                    // process asks in good faith.
                    status = PERMISSION_DENIED;
                } else {
                    Holdings& mine = mHoldings[conn->peer()];
                    auto lent = lentLocked(mine, h.target, h.carriedBy());
                    if (lent != mine.inFlight.end()) {
                        // Held for it since a third process passed it on: now its own.
                        if (--lent->second == 0) mine.inFlight.erase(lent);
                        ++mine.refs[h.target];
                        status = OK;
                    } else if (local != mLocals.end() &&
                               (held = local->second.weak.promote()) != nullptr) {
                        holdLocked(h.target, held, &mine.refs);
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
                Mutex::Autolock s(mSessionLock);
                SharedMutex::Autolock l(mNodeLock);
                auto local = mLocals.find(h.target);
                if (!holdsLocked(conn->peer(), h.target)) {
                    status = PERMISSION_DENIED;
                } else if (mDeadPeers.count(grantee) != 0 || grantee == mSelf) {
                    status = DEAD_OBJECT;
                } else if (strong && (local == mLocals.end() ||
                                      (held = local->second.weak.promote()) == nullptr)) {
                    status = DEAD_OBJECT;
                } else {
                    Holdings& to = mHoldings[grantee];
                    to.granted.insert(h.target);
                    if (strong) {
                        // The sender may let go as soon as its parcel is out: the object
                        // lives on for the grantee meanwhile, on this sender's grant.
                        LocalEntry& entry = mLocals[h.target];
                        entry.strong = held;
                        ++entry.remoteRefs;
                        ++to.inFlight[std::make_pair(h.target, conn->peer())];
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
            SharedMutex::Autolock l(mNodeLock);
            auto to = mHoldings.find(h.grantee());
            if (to == mHoldings.end()) return true;
            auto lent = to->second.inFlight.find(std::make_pair(h.target, conn->peer()));
            if (lent == to->second.inFlight.end()) return true;
            if (--lent->second == 0) to->second.inFlight.erase(lent);
            unholdLocked(h.target, 1, &dropped);
            return true;
        }
        case FrameType::kRelease: {
            std::vector<sp<BBinder>> dropped;  // dropped after the lock
            Mutex::Autolock s(mSessionLock);
            SharedMutex::Autolock l(mNodeLock);
            // A peer forgotten meanwhile (our socket was lost): its references went with it.
            if (mSessions.count(conn->peer()) == 0) return true;
            auto mine = mHoldings.find(conn->peer());
            const uint32_t count = h.releaseCount();
            auto ref = mine != mHoldings.end() ? mine->second.refs.find(h.target)
                                               : std::map<uint64_t, uint64_t>::iterator();
            // Releasing what it never held cuts the peer off.
            if (mine == mHoldings.end() || ref == mine->second.refs.end() || ref->second < count ||
                count == 0) {
                forged(conn, "released", h.target);
                return false;
            }
            ref->second -= count;
            if (ref->second == 0) mine->second.refs.erase(ref);
            unholdLocked(h.target, count, &dropped);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace android::hostbinder
