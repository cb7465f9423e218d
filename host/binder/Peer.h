// Host binder: what the transport knows of one peer, in two parts that have locks of their own:
// its connections (Session) and the references between us (Holdings).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <utils/RefBase.h>

namespace android::hostbinder {

class Connection;

// A peer's connections, one entry per peer endpoint in Transport::mSessions, guarded by
// Transport::mSessionLock as that table is. The entry itself is shared so that a dialer can
// tell, after dialing without the lock, whether it is still the same peer's.
struct Session {
    sp<Connection> control;                // kControlOut: ours
    std::vector<sp<Connection>> accepted;  // kControlIn and kCallIn: the peer's
    std::vector<sp<Connection>> calls;     // kCallOut: our threads'
};

// What a peer holds of our objects and what we were told of its, one entry per peer endpoint
// in Transport::mHoldings, guarded by Transport::mNodeLock. An entry may come before the
// peer's first connection: a third process passed the peer one of our objects.
struct Holdings {
    std::map<uint64_t, uint64_t> refs;  // our objects this peer holds, and how often
    std::set<uint64_t> granted;         // our objects this peer was handed
    // Our objects that a third process passed to this peer as strong references, held
    // for it (and counted in remoteRefs) until it acquires them or dies, by object and the
    // process that passed it on (the grant's holder: only it may take the grant back).
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> inFlight;
    // This peer's objects that it was told we passed on, and to whom.
    std::set<std::pair<uint64_t, uint64_t>> grantedOn;
};

}  // namespace android::hostbinder
