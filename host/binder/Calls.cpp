// Host binder: transactions out and in, their replies, and the queue of oneway calls per object.

#include "Transport.h"

#include <utility>
#include <vector>

#include "Connection.h"

namespace android::hostbinder {

namespace {

// The connections whose calls this thread is serving, innermost last.
thread_local std::vector<Connection*> tServing;

}  // namespace

status_t Transport::transact(BpBinder* proxy, uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) {
    // Too large for one transaction: it fails whole, as on a device, and nothing goes out.
    if (data.dataSize() > kMaxParcelSize) return FAILED_TRANSACTION;
    const uint64_t owner = proxy->ownerEndpoint();
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    // A call made while serving one of the owner's calls goes back on that call's connection,
    // to the owner's thread that waits for its reply. A oneway call is never nested.
    sp<Connection> conn;
    if (!oneway) {
        for (auto c = tServing.rbegin(); c != tServing.rend(); ++c) {
            if ((*c)->peer() == owner && !(*c)->closed()) {
                conn = *c;
                break;
            }
        }
    }
    if (conn == nullptr) conn = callConnectionTo(owner);
    if (conn == nullptr) return DEAD_OBJECT;
    OutgoingParcel payload;
    status_t err = flatten(conn, data, &payload);
    if (err != OK) return err;
    if (payload.fds.size() > kMaxFdsPerFrame) {
        // More descriptors than one message carries: the call fails whole, and the peer is
        // as alive as before.
        unflattenUndelivered(conn, payload);
        return FAILED_TRANSACTION;
    }
    FrameHeader h = transactionFrame(mNextTxn++, proxy->objectId(), code, flags);
    h.dataSize = uint32_t(data.dataSize());
    h.objectCount = uint32_t(data.objectsCount());
    FrameHeader replyHeader;
    Incoming replyPayload;
    // This thread waits for the peer's reply anyway: it writes its call itself, as long as
    // the peer keeps reading it.
    if (conn->sendv(h, payload.pieces(), payload.count, payload.fds.data(), payload.fds.size(),
                    Connection::Send::kWait) != OK ||
        awaitReply(conn, h.txnId, &replyHeader, &replyPayload) != OK) {
        // The connection ended under the call: the peer is gone.
        peerDied(owner, conn.get());
        return DEAD_OBJECT;
    }
    if (replyHeader.refusedUnread()) {
        unflattenUndelivered(conn, payload);
        return replyHeader.replyStatus();
    }
    if (!oneway) {
        // A reply nobody reads still takes and drops the references it carries, as a device
        // frees the buffer of a reply with its objects.
        Parcel ignored;
        unflatten(conn, replyHeader, std::move(replyPayload), reply != nullptr ? reply : &ignored);
    }
    return replyHeader.replyStatus();
}

status_t Transport::awaitReply(const sp<Connection>& conn, uint64_t txnId,
                               FrameHeader* replyHeader, Incoming* reply) {
    for (;;) {
        Incoming in;
        if (!readCallFrame(conn, replyHeader, &in)) break;
        const auto type = replyHeader->frameType();
        if (type == FrameType::kReply && replyHeader->txnId == txnId) {
            *reply = std::move(in);
            return OK;
        }
        // The peer calls back into us while it serves our call: served here, on the thread
        // that waits.
        if (type != FrameType::kTransaction) break;
        if (!onIncoming(conn, *replyHeader, std::move(in))) break;
    }
    conn->shutdown();
    return DEAD_OBJECT;
}

bool Transport::readCallFrame(const sp<Connection>& conn, FrameHeader* h, Incoming* in) {
    for (;;) {
        bool refused = false;
        if (!conn->readFrame(h, in, &refused, &mInFlight)) {
            return false;
        }
        if (!refused) return true;
        (void)conn->send(refusedReplyFrame(h->txnId, FAILED_TRANSACTION));
    }
}

bool Transport::serveCallConnection(const sp<Connection>& conn) {
    // Once a frame is served, the thread lingers on the connection for the peer's next call
    // if another thread of the pool waits for work, until the pool needs it back: a peer
    // that calls again and again is then served as by a reader of its own, without a round
    // through the pool per call (a read that finds nothing, a re-arm, a wait in the pool and
    // a wake-up there); a lingering thread comes back as soon as work finds no free thread.
    for (bool served = false;; served = true) {
        // Only a whole frame takes the thread any further: a peer that sends part of one holds
        // no thread while the rest does not come.
        FrameHeader h;
        Incoming in;
        bool refused = false;
        const int lingerUntil = served ? mPool.lingerUntil() : -1;
        const Connection::Pull pull = conn->pullFrame(&h, &in, &refused, &mInFlight, lingerUntil);
        bool watch = false;
        if (!frameToServe(conn, pull, h, &watch)) return watch;
        if (refused) {
            (void)conn->send(refusedReplyFrame(h.txnId, FAILED_TRANSACTION));
            continue;
        }
        // Only calls come in on a peer's call connection.
        if (h.frameType() != FrameType::kTransaction ||
            !onIncoming(conn, h, std::move(in))) {
            connectionEnded(conn, false);
            return false;
        }
    }
}

sp<BBinder> Transport::targetFor(const sp<Connection>& conn, uint64_t object, bool* forgedOut) {
    *forgedOut = false;
    if (object == kContextObject && mContext != nullptr) return mContext;
    // A peer may only call objects that it holds a reference to; naming one it was never
    // handed is a forgery.
    Nodes::Named how;
    sp<BBinder> target = mNodes.named(conn->peer(), object, true, &how);
    if (how == Nodes::Named::kNothing) {
        // A forger, unless it is dead meanwhile (what it held went with it).
        Mutex::Autolock l(mSessionLock);
        *forgedOut = mSessions.count(conn->peer()) != 0;
        return nullptr;
    }
    *forgedOut = how == Nodes::Named::kForged;
    return target;
}

status_t Transport::runTransaction(const sp<Connection>& conn, const FrameHeader& h,
                                   const sp<BBinder>& target, const Parcel& data, Parcel* reply,
                                   bool waited) {
    if (target == nullptr) return DEAD_OBJECT;
    const CallingIdentity saved = callingIdentity();
    callingIdentity() = {conn->peerPid(), conn->peerUid()};
    if (waited) tServing.push_back(conn.get());
    status_t status = target->transact(h.code, data, reply, h.flags());
    if (waited) tServing.pop_back();
    callingIdentity() = saved;
    return status;
}

void Transport::sendReply(const sp<Connection>& conn, uint64_t txnId, status_t status,
                          const Parcel& reply) {
    OutgoingParcel out;
    FrameHeader rh = replyFrame(txnId, status);
    if (status != OK) {
        out.count = 0;
    } else if (reply.dataSize() > kMaxParcelSize) {
        rh = replyFrame(txnId, FAILED_TRANSACTION);
    } else if (flatten(conn, reply, &out) != OK) {
        out = OutgoingParcel();
        rh = replyFrame(txnId, DEAD_OBJECT);
    } else if (out.fds.size() > kMaxFdsPerFrame) {
        // More descriptors than one message carries: the caller is told that the call failed,
        // and nothing of the reply goes out.
        unflattenUndelivered(conn, out);
        out = OutgoingParcel();
        rh = replyFrame(txnId, FAILED_TRANSACTION);
    } else {
        rh.dataSize = uint32_t(reply.dataSize());
        rh.objectCount = uint32_t(reply.objectsCount());
    }
    (void)conn->sendv(rh, out.pieces(), out.count, out.fds.data(), out.fds.size());
}

bool Transport::onIncoming(const sp<Connection>& conn, const FrameHeader& h, Incoming&& in) {
    if ((h.flags() & IBinder::FLAG_ONEWAY) != 0) return queueOneway(conn, h, std::move(in));
    const InFlight::Hold held = std::move(in.hold);  // until the reply is out
    bool forgery = false;
    sp<BBinder> target = targetFor(conn, h.target, &forgery);
    if (forgery) {
        forged(conn, "called", h.target);
        return false;
    }
    Parcel reply;
    status_t status;
    {
        Parcel data;
        unflatten(conn, h, std::move(in), &data);
        status = runTransaction(conn, h, target, data, &reply, true);
    }
    target.clear();
    // As on a device: a failed call answers its status alone, and a reply that carries an
    // error answers that error.
    if (status < OK) reply.setError(status);
    status = reply.errorCheck();
    sendReply(conn, h.txnId, status, reply);
    return true;
}

bool Transport::queueOneway(const sp<Connection>& conn, const FrameHeader& h, Incoming&& in) {
    // The target is named now, while the caller waits for the hand-over and so still holds its
    // reference: by the time the call runs, the caller may have let go.
    bool forgery = false;
    sp<BBinder> target = targetFor(conn, h.target, &forgery);
    if (forgery) {
        forged(conn, "called", h.target);
        return false;
    }
    bool start = false;
    const bool context = h.target == kContextObject && mContext != nullptr;
    const bool known = target != nullptr &&
                       mNodes.queueOneway(h.target, context, {target, conn, h, std::move(in)},
                                          &start);
    const status_t status = known ? OK : DEAD_OBJECT;
    target.clear();
    // Handed over: the caller goes on while the call waits for its object's earlier ones. A
    // call refused here was never read, so the caller takes back what its records counted.
    (void)conn->send(status == OK ? replyFrame(h.txnId, OK)
                                  : refusedReplyFrame(h.txnId, status));
    if (start) {
        const uint64_t object = h.target;
        mPool.post([this, object] { runOneways(object); });
    }
    return true;
}

void Transport::runOneways(uint64_t object) {
    for (Oneway call; mNodes.nextOneway(object, &call);) {
        Parcel data, reply;
        unflatten(call.conn, call.header, std::move(call.in), &data);
        (void)runTransaction(call.conn, call.header, call.target, data, &reply, false);
        call = Oneway();  // outside the lock, before the next call
    }
}

}  // namespace android::hostbinder
