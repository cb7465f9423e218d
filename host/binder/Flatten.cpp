// Host binder: parcels laid out for a peer and read back from one, with their binder records.

#include "Transport.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include <log/log.h>

#include "Connection.h"

namespace android::hostbinder {

status_t Transport::flatten(const sp<Connection>& conn, const Parcel& parcel,
                            OutgoingParcel* out) {
    const size_t dataSize = parcel.mDataSize;
    const uint8_t* data = parcel.mData.data();
    const size_t objects = parcel.mObjects.size();
    const size_t pieces = 2 * objects + 2;  // data runs, records, the offsets
    iovec* piece = out->fixed;
    if (pieces > OutgoingParcel::kFixedPieces) {
        out->more.resize(pieces);
        piece = out->more.data();
    }
    // Reserved whole first: the pieces point into these vectors.
    out->records.reserve(objects);
    out->offsets.reserve(objects);
    size_t count = 0;
    size_t done = 0;  // data bytes laid out so far
    const uint64_t peerId = conn->peer();
    for (const Parcel::Object& obj : parcel.mObjects) {
        // The parcel keeps its records sorted, apart and inside its data.
        LOG_ALWAYS_FATAL_IF(obj.offset < done || obj.offset + sizeof(BinderRecord) > dataSize,
                            "parcel binder record at %zu out of order", obj.offset);
        BinderRecord rec = BinderRecord::placeholder(false);
        sp<IBinder> binder = obj.binder;
        if (obj.kind == Parcel::Object::Kind::kWeak) binder = obj.weak.promote();
        if (obj.kind == Parcel::Object::Kind::kFd) {
            rec = {BinderRecord::kFd, 0, 0, out->fds.size()};
            out->fds.push_back(obj.fd);
        } else if (binder != nullptr && obj.kind == Parcel::Object::Kind::kWeak) {
            // A weak reference counts nothing at the owner: a promotion acquires one.
            rec.kind = BinderRecord::kWeak;
            if (BBinder* local = binder->localBinder()) {
                Mutex::Autolock s(mSessionLock);
                if (mSessions.count(peerId) == 0) return DEAD_OBJECT;
                rec.owner = mSelf;
                rec.object = mNodes.handTo(peerId, local, false);
            } else if (BpBinder* remote = binder->remoteBinder()) {
                if (grantAt(remote->ownerEndpoint(), remote->objectId(), peerId, false) == OK) {
                    rec.owner = remote->ownerEndpoint();
                    rec.object = remote->objectId();
                } else {
                    rec = BinderRecord::placeholder(false);
                }
            } else {
                rec = BinderRecord::placeholder(false);
            }
        } else if (binder != nullptr) {
            rec = BinderRecord::placeholder(true);
            if (BBinder* local = binder->localBinder()) {
                Mutex::Autolock s(mSessionLock);
                if (mSessions.count(peerId) == 0) return DEAD_OBJECT;
                rec.owner = mSelf;
                rec.object = mNodes.handTo(peerId, local, true);
            } else if (BpBinder* remote = binder->remoteBinder()) {
                const bool asked =
                        remote->ownerEndpoint() != peerId &&
                        !(remote->ownerEndpoint() == kServiceManagerEndpoint &&
                          remote->objectId() == kContextObject);
                // An owner that is gone, refuses or does not answer (stopped) leaves the
                // receiver a null binder: the receiver could not have acquired it.
                if (grantAt(remote->ownerEndpoint(), remote->objectId(), peerId, true) == OK) {
                    rec.owner = remote->ownerEndpoint();
                    rec.object = remote->objectId();
                    if (asked) out->heldAtOwners.push_back(out->records.size());
                } else {
                    rec = BinderRecord::placeholder(false);
                }
            } else {
                rec = BinderRecord::placeholder(false);
            }
        }
        piece[count++] = {const_cast<uint8_t*>(data + done), obj.offset - done};
        out->records.push_back(rec);
        piece[count++] = {&out->records.back(), sizeof(BinderRecord)};
        out->offsets.push_back(uint32_t(obj.offset));
        done = obj.offset + sizeof(BinderRecord);
    }
    piece[count++] = {const_cast<uint8_t*>(data + done), dataSize - done};
    piece[count++] = {out->offsets.data(), objects * sizeof(uint32_t)};
    out->count = count;
    return OK;
}

void Transport::unflattenUndelivered(const sp<Connection>& conn, const OutgoingParcel& out) {
    // Third processes' objects: their owners let go of what they hold for the receiver.
    for (const size_t i : out.heldAtOwners) {
        const BinderRecord& rec = out.records[i];
        if (sp<Connection> owner = controlTo(rec.owner)) {
            (void)owner->send(ungrantFrame(rec.object, conn->peer()));
        }
    }
    // Records of our own objects under an endpoint we no longer have were dropped with it.
    std::vector<uint64_t> ours;
    for (const BinderRecord& rec : out.records) {
        if (rec.kind == BinderRecord::kObject && rec.owner == mSelf) ours.push_back(rec.object);
    }
    Nodes::Dropped dropped;  // let go of after the call
    mNodes.undelivered(conn->peer(), ours, &dropped);
}

Incoming::~Incoming() {
    for (int fd : fds) ::close(fd);
}

void Transport::unflatten(const sp<Connection>& conn, const FrameHeader& h, Incoming&& in,
                          Parcel* out) {
    out->freeData();
    std::vector<uint8_t>& payload = in.payload;
    const uint8_t* offsets = payload.data() + h.dataSize;
    for (uint32_t i = 0; i < h.objectCount; ++i) {
        uint32_t off;
        std::memcpy(&off, offsets + i * sizeof(uint32_t), sizeof(off));
        const BinderRecord rec = readRecord(payload.data(), off);
        Parcel::Object obj{};
        obj.offset = off;
        if (rec.kind == BinderRecord::kFd) {
            // The connection checked that every descriptor the records name came along.
            obj.kind = Parcel::Object::Kind::kFd;
            obj.fd = std::exchange(in.fds[rec.object], -1);
            obj.ownsFd = true;
        } else if (rec.kind == BinderRecord::kWeak) {
            obj.kind = Parcel::Object::Kind::kWeak;
            obj.weak = weakFromRecord(conn, rec);
        } else {
            obj.binder = binderFromRecord(conn, rec);
        }
        out->mObjects.push_back(std::move(obj));
    }
    for (int& fd : in.fds) {
        if (fd >= 0) ::close(fd);
    }
    in.fds.clear();
    // The payload becomes the parcel's data as it is: the offsets after the data are dropped.
    payload.resize(h.dataSize);
    out->mData = std::move(payload);
    out->mDataSize = h.dataSize;
    out->mDataPos = 0;
}

wp<IBinder> Transport::weakFromRecord(const sp<Connection>& conn, const BinderRecord& rec) {
    if (rec.owner == mSelf) return ownFromRecord(conn, rec);
    // A proxy that the owner does not count for us until it is promoted.
    sp<BpBinder> proxy = proxyFor(rec.owner, rec.object, 0);
    return wp<IBinder>(proxy);
}

sp<IBinder> Transport::binderFromRecord(const sp<Connection>& conn, const BinderRecord& rec) {
    if (rec.kind != BinderRecord::kObject) return nullptr;
    if (rec.owner == mSelf) return ownFromRecord(conn, rec);
    if (rec.owner == conn->peer()) return proxyFor(rec.owner, rec.object, 1);
    // Passed on by a third process: the owner must count us before the sender lets go.
    const status_t err = acquireFrom(rec.owner, rec.object, conn->peer());
    if (err == PERMISSION_DENIED) {
        // The owner was never told: the sender named an object it does not hold.
        forged(conn, "passed on", rec.object);
        conn->shutdown();
    }
    if (err != OK) return nullptr;
    return proxyFor(rec.owner, rec.object, 1);
}

sp<BBinder> Transport::ownFromRecord(const sp<Connection>& conn, const BinderRecord& rec) {
    // One of ours coming back: the local object itself, as long as it exists and the sender
    // was handed it.
    Nodes::Named how;
    return mNodes.named(conn->peer(), rec.object, false, &how);
}

}  // namespace android::hostbinder
