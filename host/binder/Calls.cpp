// Host binder: transactions out and in, their replies, and the queue of oneway calls per object.

#include "Transport.h"

#include <memory>
#include <utility>
#include <vector>

#include <android/log.h>

#include "Connection.h"
#include "Sockets.h"

namespace android::hostbinder {

static_assert(kOnewayFlag == IBinder::FLAG_ONEWAY, "a transaction frame carries the caller's flags");

namespace {

// The connections whose calls this thread is serving, innermost last.
thread_local std::vector<Connection*> tServing;

}  // namespace

status_t Transport::transact(BpBinder* proxy, uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) {
    // Too large for one transaction: it fails whole, as on a device, and nothing goes out.
    if (data.dataSize() > kMaxParcelSize) return FAILED_TRANSACTION;
    if ((flags & IBinder::FLAG_ONEWAY) != 0) return transactOneway(proxy, code, data, flags);
    const uint64_t owner = proxy->ownerEndpoint();
    // A call made while serving one of the owner's calls goes back on that call's connection,
    // to the owner's thread that waits for its reply.
    sp<Connection> conn;
    for (auto c = tServing.rbegin(); c != tServing.rend(); ++c) {
        if ((*c)->peer() == owner && !(*c)->closed()) {
            conn = *c;
            break;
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
    // A reply nobody reads still takes and drops the references it carries, as a device
    // frees the buffer of a reply with its objects.
    Parcel ignored;
    unflatten(conn, replyHeader, std::move(replyPayload), reply != nullptr ? reply : &ignored);
    return replyHeader.replyStatus();
}

status_t Transport::transactOneway(BpBinder* proxy, uint32_t code, const Parcel& data,
                                   uint32_t flags) {
    // On the control connection, behind what this process told the owner before (a grant of
    // an object in the parcel) and before what it tells it later (the release of the target,
    // when the caller lets go at once): the owner names the target while it is still held.
    const uint64_t owner = proxy->ownerEndpoint();
    sp<Connection> conn = controlTo(owner);
    if (conn == nullptr) return DEAD_OBJECT;
    OutgoingParcel payload;
    status_t err = flatten(conn, data, &payload);
    if (err != OK) return err;
    FrameHeader h = transactionFrame(mNextTxn++, proxy->objectId(), code, flags);
    h.dataSize = uint32_t(data.dataSize());
    h.objectCount = uint32_t(data.objectsCount());
    // More descriptors than one message carries, or no room left at the owner for this
    // sender's oneway calls (a stopped or busy owner that has not finished the earlier ones):
    // the call fails whole, as on a device, and the owner is as alive as before.
    const size_t cost = onewayCost(h);
    if (payload.fds.size() > kMaxFdsPerFrame || !conn->reserveOneway(cost)) {
        unflattenUndelivered(conn, payload);
        return FAILED_TRANSACTION;
    }
    // Handed over once written, or queued in the connection's outbox: no thread of the owner
    // need read it first.
    if (conn->sendv(h, payload.pieces(), payload.count, payload.fds.data(), payload.fds.size(),
                    Connection::Send::kHandOff) != OK) {
        (void)conn->onewayFinished(cost);
        peerDied(owner, conn.get());
        return DEAD_OBJECT;
    }
    return OK;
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
    // An honest sender never has more unfinished here than its share.
    const size_t cost = onewayCost(h);
    if (!conn->takeOnewayIn(cost)) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag,
                            "peer pid %d sent more oneway calls than its share; cutting it off",
                            int(conn->peerPid()));
        return false;
    }
    // The target is named now: any release of it by the caller comes behind this call on the
    // same connection, so the caller still holds its reference.
    bool forgery = false;
    sp<BBinder> target = targetFor(conn, h.target, &forgery);
    if (forgery) {
        conn->onewayInDone(cost);
        forged(conn, "called", h.target);
        return false;
    }
    bool start = false;
    const bool context = h.target == kContextObject && mContext != nullptr;
    Oneway call{target, conn, h, std::move(in)};
    if (target != nullptr && mNodes.queueOneway(h.target, context, std::move(call), &start)) {
        if (start) {
            const uint64_t object = h.target;
            mPool.post([this, object] { runOneways(object); });
        }
        return true;
    }
    // Its object is gone: the call goes, and the references its records carry are taken and
    // let go of on the pool (which may ask their owners), as a device frees such a buffer.
    auto dropped = std::make_shared<Oneway>(std::move(call));
    mPool.post([this, dropped] {
        Parcel data;
        unflatten(dropped->conn, dropped->header, std::move(dropped->in), &data);
        finishOneway(*dropped);
    });
    return true;
}

void Transport::finishOneway(const Oneway& call) {
    // Its room is given back here first, then to its sender, whose share never counts less
    // than this side's.
    const size_t cost = onewayCost(call.header);
    call.conn->onewayInDone(cost);
    (void)call.conn->send(onewayDoneFrame(uint32_t(cost)));
}

void Transport::runOneways(uint64_t object) {
    for (Oneway call; mNodes.nextOneway(object, &call);) {
        {
            Parcel data, reply;
            unflatten(call.conn, call.header, std::move(call.in), &data);
            (void)runTransaction(call.conn, call.header, call.target, data, &reply, false);
        }
        finishOneway(call);
        call = Oneway();  // outside the lock, before the next call
    }
}

}  // namespace android::hostbinder
