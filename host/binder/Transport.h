// Host binder: the process-wide transport behind ProcessState.
//
// Every process listens on a socket of its own in HOST_BINDER_DIR, named after its endpoint
// id. A binder on the wire names its owner's endpoint and the object's number there. A process
// dials one control connection to each peer it talks to, which carries reference counting and
// whose end is the peer's death, and each of its threads that calls a peer dials a call
// connection of its own, on which it writes its transactions and reads their replies itself.
// The callee serves each accepted connection on a thread of its own, so incoming work grows
// with the callers that wait on it and nested calls never wait for a busy thread. The owner
// counts, per peer, the references that peer holds and drops them all when the peer goes; a
// connection that ends without a goodbye is the death of the peer.
//
// Threads: the listener and a reader per control or accepted connection are started by the
// transport and end with their connection; pool threads, which deliver death notices, are
// started on demand up to a bound and never exit.
//
// Lock order: Transport::mLock, then Connection::mStateLock or Connection::mWriteLock, then
// BpBinder::mLock, ThreadPool::mLock (leaves). Nothing is held while calling user code,
// while blocking on I/O (except mWriteLock around one frame's write), or while an object
// could be destroyed.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/Parcel.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

#include "Wire.h"

namespace android::hostbinder {

class Connection;

// Incoming work runs here: transactions and death notices.
class ThreadPool {
public:
    explicit ThreadPool(size_t maxThreads) : mMax(maxThreads) {}
    void post(std::function<void()> work);
    // Makes the calling thread one of the pool's workers, for good.
    [[noreturn]] void join();
    void setMax(size_t max);

private:
    void workerLoop();

    Mutex mLock;  // guards the fields below; leaf
    Condition mCond;
    std::deque<std::function<void()>> mQueue GUARDED_BY(mLock);
    size_t mThreads GUARDED_BY(mLock) = 0;
    size_t mIdle GUARDED_BY(mLock) = 0;
    size_t mMax GUARDED_BY(mLock);
};

// The thread-local identity of the peer whose transaction a pool thread is serving.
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

    uint64_t selfEndpoint() const { return mSelf; }
    ThreadPool& pool() { return mPool; }

    sp<IBinder> contextObject();

    // Outgoing call on a remote object; the reply is complete on return.
    [[nodiscard]] status_t transact(BpBinder* proxy, uint32_t code, const Parcel& data,
                                    Parcel* reply, uint32_t flags);

    // A proxy's last strong reference went: forget it and give its references back.
    void proxyGone(BpBinder* proxy, uint64_t owner, uint64_t object, uint32_t acquired);
    // A local object is being destroyed.
    void localGone(BBinder* binder);

    // Called by a connection's reader thread.
    void onFrame(const sp<Connection>& conn, const FrameHeader& h, std::vector<uint8_t>&& payload);
    // A reader's connection ended: quietly after a goodbye, else the peer is dead.
    void onConnectionEnded(const sp<Connection>& conn, bool goodbye);

    // The peer identity a connection claims in its HELLO, checked against its credentials.
    [[nodiscard]] bool acceptHello(const sp<Connection>& conn, uint64_t endpoint,
                                   ConnectionRole role);
    // A thread that made calls is ending: its call connection goes.
    void forgetCallConnection(uint64_t endpoint, const sp<Connection>& conn);

    // For tests: live proxies and local objects known to the transport.
    size_t proxyCount();
    size_t localObjectCount();

private:
    Transport(uint64_t self, std::string dir, sp<BBinder> context);
    [[nodiscard]] status_t startListening();
    void listenLoop();

    std::string socketPath(uint64_t endpoint) const;
    // The control connection to `endpoint`, dialing it if there is none. Null if the peer is
    // dead.
    sp<Connection> connectionTo(uint64_t endpoint);
    // The calling thread's own call connection to `endpoint`. Null if the peer is dead.
    sp<Connection> callConnectionTo(uint64_t endpoint);
    sp<Connection> dial(uint64_t endpoint, ConnectionRole role, bool* unreachable);

    // A parcel as it goes to one peer, without a copy of its data: the pieces of the payload
    // in order, which point into the parcel's data between its binder records, at the
    // records as that peer is to read them, and at the records' offsets.
    struct OutgoingParcel {
        static constexpr size_t kFixedPieces = 4;  // enough for a parcel with one binder
        iovec fixed[kFixedPieces];
        std::vector<iovec> more;  // used instead when the parcel has more binders
        size_t count = 0;
        std::vector<BinderRecord> records;
        std::vector<uint32_t> offsets;

        const iovec* pieces() const { return more.empty() ? fixed : more.data(); }
    };
    // Lays a parcel out for `conn`'s peer, counting the references that the peer will hold on
    // our objects. `out` must outlive the send, and the parcel must not change until then.
    [[nodiscard]] status_t flatten(const sp<Connection>& conn, const Parcel& parcel,
                                   OutgoingParcel* out);
    // Turns a validated payload from `conn`'s peer into a parcel.
    void unflatten(const sp<Connection>& conn, const FrameHeader& h,
                   std::vector<uint8_t>&& payload, Parcel* out);
    sp<IBinder> binderFromRecord(const sp<Connection>& conn, const BinderRecord& rec);
    sp<BpBinder> proxyFor(uint64_t owner, uint64_t object, uint32_t acquired);
    [[nodiscard]] status_t acquireFrom(uint64_t owner, uint64_t object);

    void serveTransaction(const sp<Connection>& conn, FrameHeader h, std::vector<uint8_t> payload);
    void peerDied(uint64_t endpoint);

    struct LocalEntry {
        wp<BBinder> weak;
        sp<BBinder> strong;   // held while any peer holds a reference
        uint64_t remoteRefs = 0;
    };
    struct Peer {
        std::vector<sp<Connection>> connections;  // control and accepted; first is ours
        std::vector<sp<Connection>> calls;        // our threads' call connections
        size_t acceptedCalls = 0;                 // the peer's call connections to us
        std::map<uint64_t, uint64_t> refs;        // our objects this peer holds, and how often
    };
    // More call connections than this from one peer is a peer run amok.
    static constexpr size_t kMaxAcceptedCalls = 256;

    const uint64_t mSelf;
    const std::string mDir;
    const sp<BBinder> mContext;  // set in the service manager only
    int mListenFd = -1;
    ThreadPool mPool{16};
    std::atomic<uint64_t> mNextTxn{1};

    Mutex mLock;  // guards the tables below; first in the lock order
    std::map<uint64_t, std::shared_ptr<Peer>> mPeers GUARDED_BY(mLock);
    std::set<uint64_t> mDeadPeers GUARDED_BY(mLock);
    std::map<uint64_t, LocalEntry> mLocals GUARDED_BY(mLock);
    std::map<const BBinder*, uint64_t> mLocalIds GUARDED_BY(mLock);
    uint64_t mNextObject GUARDED_BY(mLock) = 1;
    std::map<std::pair<uint64_t, uint64_t>, wp<BpBinder>> mProxies GUARDED_BY(mLock);
    Mutex mDialLock;  // serialises dialing, so that one peer gets one connection from us
};

}  // namespace android::hostbinder
