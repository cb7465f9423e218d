// Host binder: the process-wide transport behind ProcessState.
//
// Every process listens on a socket of its own in HOST_BINDER_DIR, named after its endpoint
// id. A binder on the wire names its owner's endpoint and the object's number there. The
// transport's state has three parts, each with its own lock: the sessions (each peer's
// connections, Peer.h's Session, and the peers known dead), the nodes (our objects, what each
// peer holds of them, Peer.h's Holdings, and the oneway calls waiting for them) and the
// proxies (the remote objects we hold). The bytes are the connections' (Connection.h, read by
// FrameReader.h's decoder), and the threads that read them are the control loop's
// (ControlLoop.h) and the pool's (ThreadPool.h).
//
// A process has at most one control connection of its own to each peer, for acquisitions,
// releases and oneway calls (in the order they are made, as a device's driver takes them) and
// as the watch on the peer's life, and each thread that calls a peer has a call connection of
// its own to it. A oneway call returns once written or queued, whether or not the owner runs;
// the owner answers each with the room it frees once it ran, and a sender whose unfinished
// ones at that owner would pass kMaxOnewayBytes fails the next with FAILED_TRANSACTION. A call goes out on the calling thread's call connection, or,
// when the thread is serving a call from that same peer, back on the connection that call came
// in on, where the peer's thread that waits for it reads it: a nested call runs on the thread
// that waits. The owner counts, per peer, the references that peer holds and drops them all
// when the peer goes; a connection that ends without a goodbye is the death of the peer.
//
// A peer reaches only what it was handed, as the kernel enforces: it may acquire, call or
// release an object of ours only after we sent it in a parcel to that peer, or after the
// holder that passed it on told us (a grant, answered before the parcel goes out); the
// context object is open to all. Naming anything else cuts the peer off. Object numbers are
// random, so that they cannot be counted through, but the check is what guards them.
//
// A process whose own socket is deleted or replaced can no longer be reached by anyone who
// dials it: it then ends every connection, which is its death for its peers, and listens
// again as a new endpoint, as a process that the peers would have restarted. The service
// manager, which is handle 0 for good, listens again under its name and keeps its
// connections.
//
// Lock order: Transport::mSessionLock, then Nodes::mLock, then Transport::mProxyLock,
// then Connection::mWriteLock, then Connection::mStateLock or Flusher::mLock, then
// BpBinder::mLock; ThreadPool::mLock and ControlLoop::mLock are leaves.
// No lock is held while blocking on I/O (but a connection's mWriteLock while its own caller
// waits, at most kWriteDeadlineMs between the peer's reads, for its transaction to go out),
// while calling user code, or while an object could be destroyed. Nothing waits for a peer
// without a bound: a dial gives up after kDialDeadlineMs, an acquisition or a grant after
// kAnswerDeadlineMs, and what a peer does not read at once waits in its connection's outbox
// (Flusher.h).
//
// Its work is in files by concern: Transport.cpp makes it; Listener.cpp holds our socket and
// the greetings; Session.cpp the connections to each peer and dialing; ControlFrames.cpp what
// the control loop reads; Flatten.cpp parcels on the wire (Flatten.h); Nodes.h our objects
// and who holds them; References.cpp our proxies and what we tell their owners; Calls.cpp
// transactions, replies and oneway calls; Death.cpp the end of a peer.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/Parcel.h>
#include <utils/Mutex.h>

#include "Connection.h"
#include "ControlLoop.h"
#include "Flatten.h"
#include "Nodes.h"
#include "Peer.h"
#include "SharedMutex.h"
#include "ThreadPool.h"
#include "Wire.h"

namespace android::hostbinder {

// The thread-local identity of the peer whose transaction a thread is serving.
struct CallingIdentity {
    pid_t pid;
    uid_t uid;
};
CallingIdentity& callingIdentity();

class Transport {
public:
    // The process's transport, made on first use from HOST_BINDER_DIR.
    static Transport& get();
    // The transport if this process has made one, else null (never makes one).
    static Transport* existing();
    // Makes this process the service manager, serving `context` as object 0. Must come
    // before any other binder use in the process.
    [[nodiscard]] static status_t startAsServiceManager(const sp<BBinder>& context);

    // Our socket file goes when the process exits: an exit handler, for exit() and a return
    // from main (a crash or a kill leaves it for the next process to clear).
    void removeOwnSocketAtExit();

    uint64_t selfEndpoint() const { return mSelf; }
    ThreadPool& pool() { return mPool; }

    sp<IBinder> contextObject();

    // Outgoing call on a remote object; the reply is complete on return.
    [[nodiscard]] status_t transact(BpBinder* proxy, uint32_t code, const Parcel& data,
                                    Parcel* reply, uint32_t flags);

    // A proxy's last strong reference went: its references go back to the owner.
    void proxyReleased(BpBinder* proxy);
    // A proxy is being destroyed (its last weak reference went).
    void proxyDestroyed(BpBinder* proxy);
    // A proxy's first death link: the owner's life is watched from now on.
    void watchOwner(BpBinder* proxy);
    // Delivers a proxy's death notice on a pool thread.
    void deliverObituary(BpBinder* proxy);
    // A local object is being destroyed.
    void localGone(BBinder* binder);

    // For the fuzz target: an accepted connection, as the listener makes one.
    void adopt(int fd, pid_t pid, uid_t uid);
    // For the fuzz target: the number a local object has (or gets) on the wire.
    uint64_t objectNumber(const sp<BBinder>& local);
    // For tests: live proxies and local objects known to the transport, connections read.
    size_t proxyCount();
    size_t localObjectCount();
    size_t connectionCount() { return mLoop.watchedCount() + mPool.watchedCount(); }

private:
    Transport(uint64_t self, std::string dir, sp<BBinder> context);

    // --- Listener.cpp: our socket and the greetings (the control loop's thread) ---
    [[nodiscard]] status_t startListening();
    // Sockets in the folder of processes that are gone (their pid is not alive and nothing
    // listens on them) are removed; a live process's socket is never touched.
    void clearStaleSockets();
    std::string socketPath(uint64_t endpoint) const;
    [[nodiscard]] status_t bindListener(uint64_t endpoint, int* fd);
    // The service manager's claim on its folder, held for the process's life: exactly one of
    // any number started at once gets it. ALREADY_EXISTS (logged, with the holder's pid) when
    // another holds it.
    [[nodiscard]] status_t claimServiceManagerFolder();
    // Every tick: stalled frames are cut off, and is our socket still ours?
    void onTick();
    void checkOwnSocket();
    void onAccepted(int fd);
    [[nodiscard]] bool acceptHello(const sp<Connection>& conn, const FrameHeader& hello);

    // --- Session.cpp: the connections to each peer ---
    // A control connection to `endpoint` (ours, or the peer's to us), dialing ours if there
    // is none. Null if the peer is dead.
    sp<Connection> controlTo(uint64_t endpoint);
    sp<Connection> controlLocked(const Session& session) REQUIRES(mSessionLock);
    // The calling thread's own call connection to `endpoint`. Null if the peer is dead.
    sp<Connection> callConnectionTo(uint64_t endpoint);
    sp<Connection> dial(uint64_t endpoint, ConnectionRole role, bool* unreachable);
    // What a read of `conn` came to: true with a frame to serve in `h`. Otherwise the reader
    // is done with the connection for now: it is watched again (`*watch`) when it waits for
    // bytes, or it ended (a goodbye included) and connectionEnded let it go.
    [[nodiscard]] bool frameToServe(const sp<Connection>& conn, Connection::Pull pull,
                                    const FrameHeader& h, bool* watch);
    // A connection ended: quietly after a goodbye, else the peer is dead. A goodbye on the
    // peer's last connection is its clean end: its entry and what it held go.
    void connectionEnded(const sp<Connection>& conn, bool goodbye);
    // Whether any connection between us and the peer is open.
    bool connectedLocked(const Session& session) const REQUIRES(mSessionLock);

    // --- ControlFrames.cpp: what the control loop reads ---
    [[nodiscard]] bool onReadable(const sp<Connection>& conn);
    [[nodiscard]] bool onControlFrame(const sp<Connection>& conn, const FrameHeader& h,
                                      Incoming&& in);

    // --- Flatten.cpp: parcels on the wire ---
    // Lays a parcel out for `conn`'s peer, counting the references that the peer will hold on
    // our objects. `out` must outlive the send, and the parcel must not change until then.
    [[nodiscard]] status_t flatten(const sp<Connection>& conn, const Parcel& parcel,
                                   OutgoingParcel* out);
    // The payload that `flatten` laid out for `conn` was not delivered: the references it
    // counted for that peer on our objects go again, and the owners of third processes'
    // objects in it are told to let go of what they hold for that peer.
    void unflattenUndelivered(const sp<Connection>& conn, const OutgoingParcel& out);
    // Turns a validated payload from `conn`'s peer into a parcel.
    void unflatten(const sp<Connection>& conn, const FrameHeader& h, Incoming&& in, Parcel* out);
    sp<IBinder> binderFromRecord(const sp<Connection>& conn, const BinderRecord& rec);
    wp<IBinder> weakFromRecord(const sp<Connection>& conn, const BinderRecord& rec);
    sp<BBinder> ownFromRecord(const sp<Connection>& conn, const BinderRecord& rec);

    // --- References.cpp: our proxies, and what we tell their owners ---
    sp<BpBinder> proxyFor(uint64_t owner, uint64_t object, uint32_t acquired);
    // A reference to `owner`'s object, which came in a parcel from `carriedBy`.
    [[nodiscard]] status_t acquireFrom(uint64_t owner, uint64_t object, uint64_t carriedBy);
    // Before `owner`'s object goes to `grantee` in a parcel: the owner is told, and for a
    // strong reference holds one for the grantee until the grantee acquires it.
    [[nodiscard]] status_t grantAt(uint64_t owner, uint64_t object, uint64_t grantee,
                                   bool strong);
    // A peer named an object it was never handed.
    void forged(const sp<Connection>& conn, const char* what, uint64_t object);

    // --- Calls.cpp: transactions, replies and oneway calls ---
    // A pool thread serves a readable call connection.
    [[nodiscard]] bool serveCallConnection(const sp<Connection>& conn);
    // A call that came in on `conn`, served on this thread.
    // False when the connection is to be cut off.
    [[nodiscard]] bool onIncoming(const sp<Connection>& conn, const FrameHeader& h,
                                  Incoming&& in);
    // Reads the next frame of a call connection; a transaction that does not fit the budget
    // is answered FAILED_TRANSACTION here and the next frame read.
    [[nodiscard]] bool readCallFrame(const sp<Connection>& conn, FrameHeader* h, Incoming* in);
    // Waits on `conn` for the reply to `txnId`, serving the peer's nested calls meanwhile.
    [[nodiscard]] status_t awaitReply(const sp<Connection>& conn, uint64_t txnId,
                                      FrameHeader* replyHeader, Incoming* reply);
    // Runs a transaction on its target and writes the reply into `reply`. A call that its
    // caller waits for (`waited`) takes calls made back to that caller onto its connection,
    // which this thread alone reads while it serves; a oneway call holds no connection.
    [[nodiscard]] status_t runTransaction(const sp<Connection>& conn, const FrameHeader& h,
                            const sp<BBinder>& target, const Parcel& data, Parcel* reply,
                            bool waited);
    void sendReply(const sp<Connection>& conn, uint64_t txnId, status_t status,
                   const Parcel& reply);
    // The object a peer calls; null and `*forged` set when it was never handed the object.
    sp<BBinder> targetFor(const sp<Connection>& conn, uint64_t object, bool* forged);
    // A oneway call goes out on the control connection to the owner (Wire.h's isOneway).
    [[nodiscard]] status_t transactOneway(BpBinder* proxy, uint32_t code, const Parcel& data,
                                          uint32_t flags);
    // The control loop queues a oneway call that came in for its object, to run on the pool
    // after the object's earlier ones. False when the connection is to be cut off.
    [[nodiscard]] bool queueOneway(const sp<Connection>& conn, const FrameHeader& h, Incoming&& in);
    void runOneways(uint64_t object);
    // A oneway call ran (or went): its room at this end and at its sender is free again.
    void finishOneway(const Oneway& call);

    // --- Death.cpp: the end of a peer ---
    // A peer died. When `via` is given, only if it is a connection of the peer as we know it
    // now: a connection of an earlier service manager ends no later one.
    void peerDied(uint64_t endpoint, const Connection* via = nullptr);
    static void shutdownAll(const Session& session);

    // --- the state ---
    std::atomic<uint64_t> mSelf;  // a new one when our socket is lost
    // The socket we bound, as stat sees it: written by the loop's thread (and before it
    // starts), read by it and by the exit handler.
    std::atomic<dev_t> mSocketDev{0};
    std::atomic<ino_t> mSocketIno{0};
    const pid_t mPid;  // the process that made the transport (a forked child is another)
    // Set by the exit handler: our socket is gone for good, and is not listened on again.
    std::atomic<bool> mExiting{false};
    const std::string mDir;
    const sp<BBinder> mContext;  // set in the service manager only
    // The service manager's lock on its folder (claimServiceManagerFolder), -1 until it is held;
    // written before the loop starts and on its thread only.
    int mFolderLock = -1;
    std::atomic<uint64_t> mNextTxn{1};
    InFlight mInFlight{kMaxInFlightBytes};
    ThreadPool mPool;
    ControlLoop mLoop;

    // The state has three parts, each with its own lock, taken in this order when more than
    // one is needed: sessions (mSessionLock), then nodes (Nodes::mLock), then proxies
    // (mProxyLock).
    //
    // Sessions: the connections to each peer, and the peers known dead.
    Mutex mSessionLock;
    std::map<uint64_t, std::shared_ptr<Session>> mSessions GUARDED_BY(mSessionLock);
    std::set<uint64_t> mDeadPeers GUARDED_BY(mSessionLock);
    // Nodes: our objects, who holds them, and the oneway calls that wait for them (Nodes.h,
    // with its own lock).
    Nodes mNodes;
    // Proxies: ours, held by neither a strong nor a weak reference: an entry goes when its
    // proxy is destroyed, under mProxyLock, so that a proxy found here is safe to revive.
    Mutex mProxyLock;
    struct ProxyEntry {
        BpBinder* proxy;
        RefBase::weakref_type* refs;
    };
    std::map<std::pair<uint64_t, uint64_t>, ProxyEntry> mProxies GUARDED_BY(mProxyLock);
    // The proxy of an entry, or null if it is going away (References.cpp).
    sp<BpBinder> reviveLocked(const ProxyEntry& e) REQUIRES(mProxyLock);
};

}  // namespace android::hostbinder
