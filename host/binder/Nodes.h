// Host binder: our objects (the nodes) and the references peers hold on them.
//
// Each object we hand out gets a number on the wire. Per peer endpoint we keep what it was
// handed (which it may name from then on, as the kernel enforces on a device), how many strong
// references it holds, and what a third process passed to it that we hold for it until it
// takes it (a grant, counted per sender: only the sender takes its grant back). An object
// lives while any peer holds a strong reference. Oneway calls wait here for their object's
// earlier ones.
//
// One lock, mLock, guards all of it; lookups on the path of every call hold it shared. In the
// transport's lock order it comes after Transport::mSessionLock and before
// Transport::mProxyLock. No user code runs under it and no object is destroyed under it:
// what the calls let go of goes to `dropped`, which the caller lets go of after its locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <binder/Binder.h>
#include <utils/Errors.h>

#include "Connection.h"
#include "Flatten.h"
#include "Peer.h"
#include "SharedMutex.h"
#include "Wire.h"

namespace android::hostbinder {

// A oneway call waiting for its object's earlier ones.
struct Oneway {
    sp<BBinder> target;  // found when the call came, while its caller held a reference
    sp<Connection> conn;
    FrameHeader header;
    Incoming in;
};

class Nodes {
public:
    using Dropped = std::vector<sp<BBinder>>;

    // The number of `local` on the wire, given on first use (random, so that a peer cannot
    // count through them; 0 is the context object).
    uint64_t idOf(BBinder* local);
    // `local` goes to `peer` in a parcel: the peer may name it from now on, and a strong
    // reference is one more that it holds. Its number.
    uint64_t handTo(uint64_t peer, BBinder* local, bool strong);
    // The strong references handTo counted for `peer` on `objects` went in a parcel that
    // never reached it.
    void undelivered(uint64_t peer, const std::vector<uint64_t>& objects, Dropped* dropped);

    // Whether `peer` may name `object`.
    bool holds(uint64_t peer, uint64_t object);
    // How a peer named an object.
    enum class Named {
        kHeld,     // it may: the object, if alive (and, with `needRef`, referenced by the peer)
        kForged,   // it was never handed it
        kNothing,  // it holds nothing at all (never handed anything, or gone)
    };
    sp<BBinder> named(uint64_t peer, uint64_t object, bool needRef, Named* how);

    // A peer asks for a strong reference to `object`, which came in a parcel from
    // `carriedBy`: what is held for it on a grant becomes its own, else the object is
    // promoted. OK, PERMISSION_DENIED when it was never handed, DEAD_OBJECT when it is gone.
    status_t acquire(uint64_t peer, uint64_t object, uint64_t carriedBy, Dropped* dropped);
    // `holder`, which holds `object`, passes it to `grantee`: the grantee may name it, and for
    // a strong reference we hold one for it on the holder's grant. OK, PERMISSION_DENIED when
    // the holder does not hold it, DEAD_OBJECT when a strong one's object is gone.
    status_t grant(uint64_t holder, uint64_t object, uint64_t grantee, bool strong,
                   Dropped* dropped);
    // `holder` takes back its strong grant of `object` to `grantee`, if still held.
    void ungrant(uint64_t holder, uint64_t object, uint64_t grantee, Dropped* dropped);
    // `peer` lets go of `count` strong references; false when it does not hold that many.
    [[nodiscard]] bool release(uint64_t peer, uint64_t object, uint32_t count, Dropped* dropped);
    // A peer goes: what it held goes, and its entry.
    void forget(uint64_t peer, Dropped* dropped);
    void forgetAll(Dropped* dropped);

    // The owners' side of our weak grants: an owner is told once per grantee and object.
    bool told(uint64_t owner, uint64_t object, uint64_t grantee);
    void noteTold(uint64_t owner, uint64_t object, uint64_t grantee);

    // Queues a oneway call for `object` (the context object always has a queue with
    // `context`); false when no such object is known. `*start` when no call of it runs.
    [[nodiscard]] bool queueOneway(uint64_t object, bool context, Oneway&& call, bool* start);
    // The next oneway call of `object`, or false when there is none (none runs then).
    [[nodiscard]] bool nextOneway(uint64_t object, Oneway* call);

    // A local object is being destroyed.
    void gone(BBinder* local);
    // For tests: local objects known.
    size_t count();

private:
    struct LocalEntry {
        wp<BBinder> weak;
        sp<BBinder> strong;  // held while any peer holds a reference
        uint64_t remoteRefs = 0;
        std::deque<Oneway> oneways;  // in the order they came
        bool onewayRunning = false;
    };

    uint64_t idLocked(BBinder* local) REQUIRES(mLock);
    bool holdsLocked(uint64_t peer, uint64_t object) const REQUIRES_SHARED(mLock);
    // One more reference to `id` (alive as `strong`).
    void holdLocked(uint64_t id, const sp<BBinder>& strong) REQUIRES(mLock);
    // `count` references let go; the object goes to `dropped` once no peer holds it.
    void unholdLocked(uint64_t id, uint64_t count, Dropped* dropped) REQUIRES(mLock);
    void forgetLocked(uint64_t peer, Dropped* dropped) REQUIRES(mLock);

    SharedMutex mLock;
    std::map<uint64_t, LocalEntry> mLocals GUARDED_BY(mLock);
    std::map<const BBinder*, uint64_t> mIds GUARDED_BY(mLock);
    std::map<uint64_t, Holdings> mHoldings GUARDED_BY(mLock);  // by peer endpoint
};

}  // namespace android::hostbinder
