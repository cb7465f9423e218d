// Host binder: what travels on a connection between two processes.
//
// A connection is a stream socket. Each frame is a fixed header followed by a payload of
// `dataSize` parcel bytes and then `objectCount` 32-bit offsets of the binder records inside
// those bytes. The decoder here is pure (no I/O) so that it can be checked byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <utils/Errors.h>

namespace android::hostbinder {

// Largest parcel a frame may carry, as the platform's transaction buffer limit: a larger
// transaction fails as a whole (FAILED_TRANSACTION) rather than going out in part.
constexpr size_t kMaxParcelSize = 1024 * 1024;
// What a process's incoming transactions may hold at once, as a device's binder buffer
// (1 MiB less 8 KiB): a transaction that does not fit beside those in flight fails.
constexpr size_t kMaxInFlightBytes = 1024 * 1024 - 8 * 1024;
// Largest parcel that can be built in memory at all; writes past it fail.
constexpr size_t kMaxParcelCapacity = 64 * 1024 * 1024;
constexpr uint32_t kProtocolVersion = 1;
// Descriptors one frame may carry (the kernel's limit for one message).
constexpr size_t kMaxFdsPerFrame = 253;
// IBinder::FLAG_ONEWAY, as a transaction frame carries it (checked where IBinder.h is known).
constexpr uint32_t kOnewayFlag = 0x01;
// What one sender's oneway calls may hold in a receiver at once, sent and not yet finished
// there: half of the receiver's buffer, as a device's driver keeps half of a process's buffer
// for oneway calls. One that does not fit fails at the sender with FAILED_TRANSACTION, and
// nothing of it goes out.
constexpr size_t kMaxOnewayBytes = kMaxInFlightBytes / 2;

// The record of one binder object inside parcel data.
struct BinderRecord {
    enum : uint32_t {
        kNull = 0x4c4c554e,    // 'NULL': a null binder
        kObject = 0x52444e42,  // 'BNDR': an object, named by its owner and number
        kWeak = 0x4b414557,    // 'WEAK': a weak reference to an object, named the same way
        kFd = 0x44494446,      // 'FDID': a descriptor; `object` is its place among the frame's
    };
    uint32_t kind;
    uint32_t reserved;  // zero
    uint64_t owner;     // the owning process's endpoint
    uint64_t object;    // the object's number at its owner

    static BinderRecord placeholder(bool present) {
        return BinderRecord{present ? uint32_t(kObject) : uint32_t(kNull), 0, 0, 0};
    }
};
static_assert(sizeof(BinderRecord) == 24, "binder record is 24 bytes on the wire");

enum class FrameType : uint32_t {
    kHello = 1,         // first frame on a connection: `target` is the sender's endpoint
    kTransaction = 2,   // `txnId`, `target` object, `code`, `status` carries the flags; a
                        // call on a call connection, a oneway call (FLAG_ONEWAY) on a control
                        // connection, which is not answered
    kReply = 3,         // `txnId`, `status` is the transaction's status
    kAcquire = 4,       // `txnId`, `target` object: take a reference for the sender, which
                        // had it in a parcel from the process named as in kGrant (0 when
                        // unknown, or the service manager)
    kAcquireReply = 5,  // `txnId`, `status`
    kRelease = 6,       // `target` object, `code` references dropped
    kGoodbye = 7,       // the sender closes this connection on purpose: not a death
    kGrant = 8,         // `txnId`, `target` object: the sender, which holds it, passes it to
                        // the process named by `code` (low half) and `status` (high half) as
                        // a weak reference, which the grantee may acquire later; answered by
                        // kAcquireReply
    kGrantStrong = 9,   // as kGrant, for a strong reference: the owner holds one on the
                        // grantee's behalf until the grantee acquires it, as the kernel holds
                        // a binder in flight, so that the sender may let go at once
    kUngrant = 10,      // `target` object, the grantee as in kGrant: the parcel that passed it
                        // on strongly was not delivered (or its grant went unanswered), so the
                        // owner lets go of what it held for the grantee on the sender's grant;
                        // not answered
    kOnewayDone = 11,   // `code`: the bytes (onewayCost) of the oneway calls that the sender
                        // received on this connection and has finished, which their caller may
                        // send again; not answered
};

// What a connection is for, said in its HELLO's `status`.
enum class ConnectionRole : int32_t {
    kControl = 0,  // references, acquisitions, and the watch on the peer's life
    kCall = 1,     // one thread's calls: its transactions and their replies, nothing else
};

// The fixed header of every frame. `status` and `code` are words whose meaning depends on the
// type; the accessors and the makers below name each use, so that no reader decodes them by
// hand. The layout is the wire's and does not change.
struct FrameHeader {
    uint32_t type;
    int32_t status;  // kReply, kAcquireReply: a status; kTransaction: flags; kHello: the role;
                     // kGrant*, kUngrant: the grantee's high half; kAcquire: the sender's
    uint64_t txnId;
    uint64_t target;
    uint32_t code;   // kTransaction: the code; kHello: the version; kRelease: the count;
                     // kGrant*, kUngrant: the grantee's low half; kAcquire: the sender's;
                     // kReply: 1 when the transaction was
                     // refused unread
    uint32_t dataSize;
    uint32_t objectCount;
    uint32_t reserved;  // zero

    FrameType frameType() const { return FrameType(type); }
    // kReply, kAcquireReply.
    status_t replyStatus() const { return status; }
    // kReply: the receiver refused the transaction without reading its records (over its
    // budget): the references that the
    // sender counted for them were never taken.
    bool refusedUnread() const { return code == 1; }
    // kTransaction: the caller's IBinder flags.
    uint32_t flags() const { return uint32_t(status); }
    // kHello.
    ConnectionRole role() const { return ConnectionRole(status); }
    uint32_t version() const { return code; }
    // kRelease: how many references go.
    uint32_t releaseCount() const { return code; }
    // kGrant, kGrantStrong, kUngrant: the endpoint the object is passed to.
    uint64_t grantee() const { return (uint64_t(uint32_t(status)) << 32) | code; }
    // kAcquire: the endpoint whose parcel carried the object to the acquirer.
    uint64_t carriedBy() const { return grantee(); }
};
static_assert(sizeof(FrameHeader) == 40, "frame header is 40 bytes on the wire");

// A header with no payload yet; the sender sets dataSize and objectCount. The makers below
// are what the transport sends; this raw form is for frames built by hand.
inline FrameHeader frameHeader(FrameType type, uint64_t txn, uint64_t target, uint32_t code = 0,
                               int32_t status = 0) {
    FrameHeader h{};
    h.type = uint32_t(type);
    h.status = status;
    h.txnId = txn;
    h.target = target;
    h.code = code;
    return h;
}

inline FrameHeader helloFrame(uint64_t self, ConnectionRole role) {
    return frameHeader(FrameType::kHello, 0, self, kProtocolVersion, int32_t(role));
}
inline FrameHeader transactionFrame(uint64_t txn, uint64_t object, uint32_t code,
                                    uint32_t flags) {
    return frameHeader(FrameType::kTransaction, txn, object, code, int32_t(flags));
}
inline FrameHeader replyFrame(uint64_t txn, status_t status) {
    return frameHeader(FrameType::kReply, txn, 0, 0, status);
}
inline FrameHeader refusedReplyFrame(uint64_t txn, status_t status) {
    return frameHeader(FrameType::kReply, txn, 0, 1, status);
}
inline FrameHeader acquireFrame(uint64_t txn, uint64_t object, uint64_t carriedBy = 0) {
    return frameHeader(FrameType::kAcquire, txn, object, uint32_t(carriedBy),
                       int32_t(uint32_t(carriedBy >> 32)));
}
inline FrameHeader acquireReplyFrame(uint64_t txn, uint64_t object, status_t status) {
    return frameHeader(FrameType::kAcquireReply, txn, object, 0, status);
}
inline FrameHeader releaseFrame(uint64_t object, uint32_t count) {
    return frameHeader(FrameType::kRelease, 0, object, count);
}
inline FrameHeader goodbyeFrame() { return frameHeader(FrameType::kGoodbye, 0, 0); }
inline FrameHeader grantFrame(uint64_t txn, uint64_t object, uint64_t grantee,
                              bool strong = false) {
    return frameHeader(strong ? FrameType::kGrantStrong : FrameType::kGrant, txn, object,
                       uint32_t(grantee), int32_t(uint32_t(grantee >> 32)));
}
inline FrameHeader onewayDoneFrame(uint32_t bytes) {
    return frameHeader(FrameType::kOnewayDone, 0, 0, bytes);
}
inline FrameHeader ungrantFrame(uint64_t object, uint64_t grantee) {
    return frameHeader(FrameType::kUngrant, 0, object, uint32_t(grantee),
                       int32_t(uint32_t(grantee >> 32)));
}

// The endpoint id of the service manager; every other process's id is (pid << 32 | random).
constexpr uint64_t kServiceManagerEndpoint = 0;
// The service manager's own object, reached without a reference.
constexpr uint64_t kContextObject = 0;

inline uint32_t endpointPid(uint64_t endpoint) { return uint32_t(endpoint >> 32); }

// Checks a header read off a connection. OK, or BAD_VALUE for a frame that no well-behaved
// peer sends (the connection is then cut off).
[[nodiscard]] status_t validateHeader(const FrameHeader& h);

// Checks a payload against its header: offsets ascending, 4-aligned, non-overlapping, inside
// the data, each naming a valid record. OK or BAD_VALUE.
[[nodiscard]] status_t validatePayload(const FrameHeader& h, const uint8_t* payload, size_t len);

// How many descriptors a validated payload's records name.
size_t descriptorCount(const FrameHeader& h, const uint8_t* payload);

inline size_t payloadSize(const FrameHeader& h) {
    return size_t(h.dataSize) + size_t(h.objectCount) * sizeof(uint32_t);
}

// A oneway transaction's share of kMaxOnewayBytes: the frame whole, as counted alike by its
// sender and its receiver.
inline size_t onewayCost(const FrameHeader& h) { return sizeof(FrameHeader) + payloadSize(h); }
// A oneway transaction travels on the control connection, behind and before the acquisitions
// and releases of its sender, as a device's driver takes a process's commands in order.
inline bool isOneway(const FrameHeader& h) {
    return h.frameType() == FrameType::kTransaction && (h.flags() & kOnewayFlag) != 0;
}

inline BinderRecord readRecord(const uint8_t* data, size_t offset) {
    BinderRecord r;
    std::memcpy(&r, data + offset, sizeof(r));
    return r;
}

}  // namespace android::hostbinder
