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
        Incoming in;
        if (!frameToServe(conn, conn->pullControlFrame(&h, &in), h, &watch)) return watch;
        if (!onControlFrame(conn, h, std::move(in))) {
            connectionEnded(conn, false);
            return false;
        }
    }
}

bool Transport::onControlFrame(const sp<Connection>& conn, const FrameHeader& h,
                               Incoming&& in) {
    switch (h.frameType()) {
        case FrameType::kTransaction:
            return queueOneway(conn, h, std::move(in));
        case FrameType::kOnewayDone:
            if (conn->onewayFinished(h.code)) return true;
            __android_log_print(ANDROID_LOG_WARN, kLogTag,
                                "peer pid %d finished oneway calls it was never sent; cutting it "
                                "off",
                                int(conn->peerPid()));
            return false;
        case FrameType::kAcquireReply:
            // An answer nobody asked for: the peer is not to be trusted.
            if (conn->deliver(h)) return true;
            __android_log_print(ANDROID_LOG_WARN, kLogTag,
                                "peer pid %d sent an answer that nothing asked for; cutting it "
                                "off",
                                int(conn->peerPid()));
            return false;
        case FrameType::kAcquire: {
            Nodes::Dropped dropped;  // let go of after the call
            const status_t status = mNodes.acquire(conn->peer(), h.target, h.carriedBy(), &dropped);
            if (status == PERMISSION_DENIED) {
                // Refused, not cut off: a peer handed a forged record by a third process
                // asks in good faith.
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
            status_t status;
            Nodes::Dropped dropped;  // let go of after the locks
            {
                // A grantee known dead gets nothing: held for it, it would be held for good.
                Mutex::Autolock l(mSessionLock);
                if (!mNodes.holds(conn->peer(), h.target)) {
                    status = PERMISSION_DENIED;
                } else if (mDeadPeers.count(grantee) != 0 || grantee == mSelf) {
                    status = DEAD_OBJECT;
                } else {
                    status = mNodes.grant(conn->peer(), h.target, grantee,
                                          h.frameType() == FrameType::kGrantStrong, &dropped);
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
            Nodes::Dropped dropped;
            mNodes.ungrant(conn->peer(), h.target, h.grantee(), &dropped);
            return true;
        }
        case FrameType::kRelease: {
            Nodes::Dropped dropped;  // let go of after the locks
            {
                Mutex::Autolock l(mSessionLock);
                // A peer forgotten meanwhile (our socket was lost): its references went with it.
                if (mSessions.count(conn->peer()) == 0) return true;
                // Releasing what it never held cuts the peer off.
                if (mNodes.release(conn->peer(), h.target, h.releaseCount(), &dropped)) return true;
            }
            forged(conn, "released", h.target);
            return false;
        }
        default:
            // The reader lets no other frame through to here.
            __android_log_print(ANDROID_LOG_WARN, kLogTag,
                                "peer pid %d sent a frame of type %u that this connection does "
                                "not carry; cutting it off",
                                int(conn->peerPid()), unsigned(h.type));
            return false;
    }
}

}  // namespace android::hostbinder
