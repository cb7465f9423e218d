// Host binder: what the transport knows of one peer: its connections, the references between us.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <utils/Mutex.h>
#include <utils/RefBase.h>

namespace android::hostbinder {

class Connection;

// One entry per peer endpoint in Transport::mPeers. Every field but dialLock is guarded by
// Transport::mLock, which the entry's table is; the entry itself is shared so that a dialer
// may hold dialLock after dropping mLock.
struct Peer {
    // Serialises dialing our control connection to this peer (this peer's only). First in
    // the lock order, before Transport::mLock; the only lock held across connect().
    Mutex dialLock;
    sp<Connection> control;                // kControlOut: ours
    std::vector<sp<Connection>> accepted;  // kControlIn and kCallIn: the peer's
    std::vector<sp<Connection>> calls;     // kCallOut: our threads'
    std::map<uint64_t, uint64_t> refs;     // our objects this peer holds, and how often
    std::set<uint64_t> granted;            // our objects this peer was handed
    // Our objects that a third process passed to this peer as strong references, held
    // for it (and counted in remoteRefs) until it acquires them or dies.
    std::map<uint64_t, uint64_t> inFlight;
    // This peer's objects that it was told we passed on, and to whom.
    std::set<std::pair<uint64_t, uint64_t>> grantedOn;
};

}  // namespace android::hostbinder
