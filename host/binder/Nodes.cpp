// Host binder: our objects and the references peers hold on them.

#include "Nodes.h"

#include <sys/random.h>

#include <algorithm>

namespace android::hostbinder {

// Enters a new object in both maps, mIds by address and mLocals by number; gone() needs the pair
// to take both out again.
uint64_t Nodes::idLocked(BBinder* local) {
    auto known = mIds.find(local);
    if (known != mIds.end()) return known->second;
    uint64_t id = 0;
    // The initial 0 satisfies the loop, so at least one number is drawn. A failed or short read
    // puts id back to 0 and draws again, as does a number already in use.
    while (id == kContextObject || mLocals.count(id) != 0) {
        if (::getrandom(&id, sizeof(id), 0) != ssize_t(sizeof(id))) id = 0;
    }
    mIds[local] = id;
    mLocals[id].weak = local;
    return id;
}

// Being handed an object and holding a reference are separate: releasing the last reference leaves
// `granted` as it was, so the peer may still name the object and acquire it again.
bool Nodes::holdsLocked(uint64_t peer, uint64_t object) const {
    auto h = mHoldings.find(peer);
    return h != mHoldings.end() &&
           (h->second.granted.count(object) != 0 || h->second.refs.count(object) != 0);
}

// remoteRefs counts the references in all peers' `refs` together with those still in `inFlight`;
// whoever calls this must add one to either of them under the same lock.
void Nodes::holdLocked(uint64_t id, const sp<BBinder>& strong) {
    LocalEntry& entry = mLocals[id];
    entry.strong = strong;
    ++entry.remoteRefs;
}

void Nodes::unholdLocked(uint64_t id, uint64_t count, Dropped* dropped) {
    auto local = mLocals.find(id);
    if (local == mLocals.end()) return;
    // Clamped because the count is unsigned: letting go of 5 when 2 are left gives 0 rather than
    // wrapping round.
    local->second.remoteRefs -= std::min(local->second.remoteRefs, count);
    if (local->second.remoteRefs == 0 && local->second.strong != nullptr) {
        // Moved out rather than cleared: dropping the last reference here could run a destructor
        // under mLock, and gone() takes that lock itself.
        dropped->push_back(std::move(local->second.strong));
    }
}

uint64_t Nodes::idOf(BBinder* local) {
    SharedMutex::Autolock l(mLock);
    return idLocked(local);
}

// The caller must keep `local` alive through the call, since it comes as a plain pointer. A weak
// hand-over only makes the object nameable and counts nothing.
uint64_t Nodes::handTo(uint64_t peer, BBinder* local, bool strong) {
    SharedMutex::Autolock l(mLock);
    const uint64_t id = idLocked(local);
    Holdings& theirs = mHoldings[peer];
    theirs.granted.insert(id);
    if (strong) {
        holdLocked(id, local);
        ++theirs.refs[id];
    }
    return id;
}

// Takes back one reference per listed number, so an object listed twice loses two. One the peer no
// longer has counted is skipped, and `granted` stays.
void Nodes::undelivered(uint64_t peer, const std::vector<uint64_t>& objects, Dropped* dropped) {
    SharedMutex::Autolock l(mLock);
    auto theirs = mHoldings.find(peer);
    if (theirs == mHoldings.end()) return;  // its references went with it
    for (const uint64_t id : objects) {
        auto ref = theirs->second.refs.find(id);
        if (ref == theirs->second.refs.end()) continue;
        if (--ref->second == 0) theirs->second.refs.erase(ref);
        unholdLocked(id, 1, dropped);
    }
}

bool Nodes::holds(uint64_t peer, uint64_t object) {
    SharedMutex::SharedLock l(mLock);
    return holdsLocked(peer, object);
}

sp<BBinder> Nodes::named(uint64_t peer, uint64_t object, bool needRef, Named* how) {
    SharedMutex::SharedLock l(mLock);
    auto theirs = mHoldings.find(peer);
    if (theirs == mHoldings.end()) {
        *how = Named::kNothing;
        return nullptr;
    }
    if (!holdsLocked(peer, object)) {
        *how = Named::kForged;
        return nullptr;
    }
    *how = Named::kHeld;
    auto local = mLocals.find(object);
    // `*how` stays kHeld with a null result here: an object handed only weakly may be named, but
    // has no entry in `refs` to satisfy `needRef`.
    if (local == mLocals.end() || (needRef && theirs->second.refs.count(object) == 0)) {
        return nullptr;
    }
    return local->second.weak.promote();
}

status_t Nodes::acquire(uint64_t peer, uint64_t object, uint64_t carriedBy, Dropped* dropped) {
    SharedMutex::Autolock l(mLock);
    if (!holdsLocked(peer, object)) return PERMISSION_DENIED;
    Holdings& mine = mHoldings[peer];
    // What is held for it on a grant: the grant of the process whose parcel carried it, else
    // any (a weak reference promoted later names no carrier).
    auto lent = mine.inFlight.find(std::make_pair(object, carriedBy));
    if (lent == mine.inFlight.end()) {
        // Keys sort by object, then carrier, so this finds the object's first grant. With keys
        // (7,3), (7,9) and (8,2), object 7 carried by 4 gets (7,3); object 6 also lands on (7,3),
        // which the next check rejects.
        lent = mine.inFlight.lower_bound(std::make_pair(object, uint64_t(0)));
        if (lent != mine.inFlight.end() && lent->first.first != object) lent = mine.inFlight.end();
    }
    if (lent != mine.inFlight.end()) {
        // The reference only moves from `inFlight` to `refs`. grant() already counted it in
        // remoteRefs, so calling holdLocked here would keep the object alive for good.
        if (--lent->second == 0) mine.inFlight.erase(lent);
        ++mine.refs[object];
        return OK;
    }
    auto local = mLocals.find(object);
    sp<BBinder> held = local != mLocals.end() ? local->second.weak.promote() : nullptr;
    if (held == nullptr) return DEAD_OBJECT;
    holdLocked(object, held);
    ++mine.refs[object];
    dropped->push_back(std::move(held));
    return OK;
}

status_t Nodes::grant(uint64_t holder, uint64_t object, uint64_t grantee, bool strong,
                      Dropped* dropped) {
    SharedMutex::Autolock l(mLock);
    // Both refusals come before the grantee's entry is touched or created, so a failed grant
    // leaves nothing to undo.
    if (!holdsLocked(holder, object)) return PERMISSION_DENIED;
    sp<BBinder> held;
    if (strong) {
        auto local = mLocals.find(object);
        if (local == mLocals.end() || (held = local->second.weak.promote()) == nullptr) {
            return DEAD_OBJECT;
        }
    }
    Holdings& to = mHoldings[grantee];
    to.granted.insert(object);
    if (strong) {
        // The sender may let go as soon as its parcel is out: the object lives on for the
        // grantee meanwhile, on this sender's grant.
        holdLocked(object, held);
        ++to.inFlight[std::make_pair(object, holder)];
        dropped->push_back(std::move(held));
    }
    return OK;
}

// Does nothing once the grantee has taken this holder's grants over, as they then count in its
// `refs`. The grantee may still name the object afterwards.
void Nodes::ungrant(uint64_t holder, uint64_t object, uint64_t grantee, Dropped* dropped) {
    SharedMutex::Autolock l(mLock);
    auto to = mHoldings.find(grantee);
    if (to == mHoldings.end()) return;
    auto lent = to->second.inFlight.find(std::make_pair(object, holder));
    if (lent == to->second.inFlight.end()) return;
    if (--lent->second == 0) to->second.inFlight.erase(lent);
    unholdLocked(object, 1, dropped);
}

bool Nodes::release(uint64_t peer, uint64_t object, uint32_t count, Dropped* dropped) {
    SharedMutex::Autolock l(mLock);
    auto mine = mHoldings.find(peer);
    if (mine == mHoldings.end() || count == 0) return false;
    auto ref = mine->second.refs.find(object);
    // All or nothing: a peer with 2 references that releases 3 gets false and keeps both.
    if (ref == mine->second.refs.end() || ref->second < count) return false;
    ref->second -= count;
    if (ref->second == 0) mine->second.refs.erase(ref);
    unholdLocked(object, count, dropped);
    return true;
}

void Nodes::forgetLocked(uint64_t peer, Dropped* dropped) {
    auto h = mHoldings.find(peer);
    if (h == mHoldings.end()) return;
    // unholdLocked changes only mLocals, so walking this peer's maps meanwhile is sound; its entry
    // is erased last.
    for (const auto& [id, count] : h->second.refs) unholdLocked(id, count, dropped);
    for (const auto& [key, count] : h->second.inFlight) unholdLocked(key.first, count, dropped);
    mHoldings.erase(h);
}

void Nodes::forget(uint64_t peer, Dropped* dropped) {
    SharedMutex::Autolock l(mLock);
    forgetLocked(peer, dropped);
}

void Nodes::forgetAll(Dropped* dropped) {
    SharedMutex::Autolock l(mLock);
    while (!mHoldings.empty()) forgetLocked(mHoldings.begin()->first, dropped);
}

bool Nodes::told(uint64_t owner, uint64_t object, uint64_t grantee) {
    SharedMutex::SharedLock l(mLock);
    auto h = mHoldings.find(owner);
    return h != mHoldings.end() && h->second.grantedOn.count(std::make_pair(object, grantee)) != 0;
}

// The note lives in the owner's entry and goes with it in forgetLocked, after which told() answers
// false again.
void Nodes::noteTold(uint64_t owner, uint64_t object, uint64_t grantee) {
    SharedMutex::Autolock l(mLock);
    mHoldings[owner].grantedOn.emplace(object, grantee);
}

bool Nodes::queueOneway(uint64_t object, bool context, Oneway&& call, bool* start) {
    SharedMutex::Autolock l(mLock);
    auto local = mLocals.find(object);
    // The context object may have no entry from idLocked, so its queue is made here, with no
    // object behind it.
    if (context && local == mLocals.end()) local = mLocals.emplace(object, LocalEntry{}).first;
    if (local == mLocals.end()) return false;
    local->second.oneways.push_back(std::move(call));
    *start = !local->second.onewayRunning;
    // Of three calls queued in a row on an idle object, only the first sets `*start`. That caller
    // must see to it that nextOneway is called until it returns false, or the later ones stay
    // queued.
    local->second.onewayRunning = true;
    return true;
}

bool Nodes::nextOneway(uint64_t object, Oneway* call) {
    SharedMutex::Autolock l(mLock);
    auto local = mLocals.find(object);
    if (local == mLocals.end()) return false;
    if (local->second.oneways.empty()) {
        // Cleared under the same lock that found the queue empty, so a call arriving just after
        // sees nothing running and starts a new run.
        local->second.onewayRunning = false;
        return false;
    }
    *call = std::move(local->second.oneways.front());
    local->second.oneways.pop_front();
    return true;
}

// An object that never got a number has nothing to remove. Peers' holdings keep the number:
// named() then gives kHeld with null, and acquire() DEAD_OBJECT.
void Nodes::gone(BBinder* local) {
    SharedMutex::Autolock l(mLock);
    auto it = mIds.find(local);
    if (it == mIds.end()) return;
    mLocals.erase(it->second);
    // The key is an address, which a later object may reuse; left in place, it would give that
    // object the old number.
    mIds.erase(it);
}

size_t Nodes::count() {
    SharedMutex::SharedLock l(mLock);
    return mLocals.size();
}

}  // namespace android::hostbinder
