// Device semantics of the binder, checked from outside: only the platform's public binder
// headers and real processes (this binary started again in a serving role). Written as code
// for a device would be; the one host-only piece is the harness of SelfProcess.h, which gives
// the run a private service manager when HOST_SERVICEMANAGER_BIN names one.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <gtest/gtest.h>

#include "BinderPool.h"
#include "SelfProcess.h"

using namespace android;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

enum : uint32_t {
    GET_PID = IBinder::FIRST_CALL_TRANSACTION,
    CALL_BACK,       // binder cb, int32 v: calls cb with v, answers its answer
    SLEEP,           // int32 ms: sleeps, counting how many calls run at once
    MAX_RUNNING,     // answers the most calls that ran at once, and resets it
    LOG_VALUE,       // int32 v (oneway): appended to the log after int32 ms of sleep
    GET_LOG,         // answers int32 n, n values, and whether two ever ran at once
    THREAD_ID,       // answers the serving thread's id
    NEW_OBJECT,      // answers a fresh object that only the caller holds
    LIVE_OBJECTS,    // answers how many of those are alive
    TAKE_BLOB,       // int32 ms, then bytes: counts the call, then sleeps
    BLOBS_TAKEN,     // answers how many TAKE_BLOB calls arrived
    GATED_LOG,       // int32 v (oneway): appended to the log once the gate is open
    GET_REPORTER,    // answers an object of its own that serves OPEN_GATE and GET_LOG for it
    OPEN_GATE,
    SUBSCRIBE,       // binder cb: kept as the subscriber
    BROADCAST,       // int32 first, int32 n, int32 bytes: calls the subscriber LOG_VALUE(first+i)
                     // oneway n times, each with `bytes` more, until one fails; answers how
                     // many went and the first failure's status (OK for none)
};

pid_t threadId() { return pid_t(::syscall(SYS_gettid)); }

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

using outside::waitFor;

// --- the serving role -------------------------------------------------------------------

// Counts the live instances of itself.
class Counted : public BBinder {
public:
    explicit Counted(std::atomic<int>* live) : mLive(live) { ++*mLive; }
    ~Counted() override { --*mLive; }

private:
    std::atomic<int>* mLive;
};

class Service : public BBinder {
public:
    void openGate() {
        std::lock_guard<std::mutex> l(mLock);
        mGateOpen = true;
        mGate.notify_all();
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case GET_PID:
                return reply->writeInt32(getpid());
            case THREAD_ID:
                return reply->writeInt32(threadId());
            case NEW_OBJECT:
                return reply->writeStrongBinder(new Counted(&mLive));
            case LIVE_OBJECTS:
                return reply->writeInt32(mLive.load());
            case TAKE_BLOB:
                ++mBlobs;
                std::this_thread::sleep_for(std::chrono::milliseconds(data.readInt32()));
                return OK;
            case BLOBS_TAKEN:
                return reply->writeInt32(mBlobs.load());
            case CALL_BACK: {
                sp<IBinder> cb = data.readStrongBinder();
                const int32_t v = data.readInt32();
                if (cb == nullptr) return BAD_VALUE;
                Parcel req, rep;
                (void)req.writeInt32(v);
                status_t err = cb->transact(CALL_BACK, req, &rep);
                if (err != OK) return err;
                return reply->writeInt32(rep.readInt32());
            }
            case SLEEP: {
                const int now = ++mRunning;
                int seen = mMaxRunning.load();
                while (now > seen && !mMaxRunning.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(data.readInt32()));
                --mRunning;
                return OK;
            }
            case MAX_RUNNING:
                return reply->writeInt32(mMaxRunning.exchange(0));
            case LOG_VALUE: {
                const bool overlap = mLogRunning.exchange(true);
                const int32_t v = data.readInt32();
                std::this_thread::sleep_for(std::chrono::milliseconds(data.readInt32()));
                std::lock_guard<std::mutex> l(mLock);
                mLog.push_back(v);
                mLogOverlap |= overlap;
                mLogRunning = false;
                return OK;
            }
            case GATED_LOG: {
                const int32_t v = data.readInt32();
                std::unique_lock<std::mutex> l(mLock);
                mGate.wait_for(l, 20s, [&] { return mGateOpen; });
                mLog.push_back(v);
                return OK;
            }
            case GET_REPORTER:
                return reply->writeStrongBinder(new Reporter(this));
            case SUBSCRIBE: {
                sp<IBinder> cb = data.readStrongBinder();
                if (cb == nullptr) return BAD_VALUE;
                std::lock_guard<std::mutex> l(mLock);
                mSubscriber = cb;
                return OK;
            }
            case BROADCAST: {
                sp<IBinder> cb;
                {
                    std::lock_guard<std::mutex> l(mLock);
                    cb = mSubscriber;
                }
                const int32_t first = data.readInt32();
                const int32_t n = data.readInt32();
                const int32_t bytes = data.readInt32();
                if (cb == nullptr || n < 0 || bytes < 0) return BAD_VALUE;
                const std::vector<uint8_t> filler(size_t(bytes), 0x5a);
                int32_t sent = 0;
                status_t failure = OK;
                for (; sent < n && failure == OK; ++sent) {
                    Parcel req, none;
                    (void)req.writeInt32(first + sent);
                    (void)req.writeInt32(0);
                    (void)req.write(filler.data(), filler.size());
                    failure = cb->transact(LOG_VALUE, req, &none, IBinder::FLAG_ONEWAY);
                }
                if (failure != OK) --sent;
                (void)reply->writeInt32(sent);
                return reply->writeInt32(failure);
            }
            case OPEN_GATE:
                openGate();
                return OK;
            case GET_LOG: {
                std::lock_guard<std::mutex> l(mLock);
                (void)reply->writeInt32(int32_t(mLog.size()));
                for (int32_t v : mLog) (void)reply->writeInt32(v);
                return reply->writeBool(mLogOverlap);
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    std::atomic<int> mLive{0};
    std::atomic<int> mBlobs{0};
    std::atomic<int> mRunning{0};
    std::atomic<int> mMaxRunning{0};
    std::atomic<bool> mLogRunning{false};
    std::mutex mLock;
    // Not a vector<int>: in the sanitizer build its code would be annotated, and gtest's own
    // vector<int>, built without the annotations, would share it.
    std::deque<int32_t> mLog;
    bool mLogOverlap = false;
    std::condition_variable mGate;
    bool mGateOpen = false;
    sp<IBinder> mSubscriber;  // guarded by mLock

    // Reaches its service's gate and log through a reference of its own.
    class Reporter : public BBinder {
    public:
        explicit Reporter(sp<Service> s) : mService(std::move(s)) {}

    protected:
        status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags) override {
            if (code == OPEN_GATE || code == GET_LOG) {
                return mService->onTransact(code, data, reply, flags);
            }
            return BBinder::onTransact(code, data, reply, flags);
        }

    private:
        const sp<Service> mService;
    };
};

// Registers a name, and again with the next service manager when the current one dies.
class Registration : public IBinder::DeathRecipient {
public:
    Registration(const char* name, sp<IBinder> service) : mName(name), mService(service) {}
    status_t add() {
        sp<IServiceManager> sm = defaultServiceManager();
        status_t err = sm->addService(mName, mService);
        if (err == OK) err = IInterface::asBinder(sm)->linkToDeath(this);
        return err;
    }
    void binderDied(const wp<IBinder>&) override {
        while (add() == DEAD_OBJECT) std::this_thread::sleep_for(20ms);
    }

private:
    const String16 mName;
    const sp<IBinder> mService;
};

// serve NAME MAX_THREADS: registers, starts the pool and joins it.
int serve(const char* name, int maxThreads) {
    sp<ProcessState> ps = ProcessState::self();
    if (maxThreads >= 0) (void)ps->setThreadPoolMaxThreadCount(size_t(maxThreads));
    sp<Registration> registration = new Registration(name, new Service());
    if (registration->add() != OK) return 1;
    vt::startBinderPoolForLife();
    std::printf("ready\n");
    std::fflush(stdout);
    IPCThreadState::self()->joinThreadPool();
    return 0;
}

// --- the checking role ------------------------------------------------------------------

// This binary again, in its serving role.
class Child {
public:
    Child(const std::string& name, int maxThreads = -1)
        : mName(name), mPid(outside::spawnSelf({"--serve", name, std::to_string(maxThreads)})) {}
    ~Child() { kill(); }
    bool ready() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    sp<IBinder> binder() const { return defaultServiceManager()->checkService(String16(mName.c_str())); }
    void kill() { outside::killAndReap(&mPid); }

private:
    std::string mName;
    pid_t mPid;
};

// Answers CALL_BACK with the id of the thread that serves it.
class ThreadReporter : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != CALL_BACK) return BBinder::onTransact(code, data, reply, flags);
        return reply->writeInt32(threadId());
    }
};

class Deaths : public IBinder::DeathRecipient {
public:
    explicit Deaths(std::atomic<int>* destroyed = nullptr) : mDestroyed(destroyed) {}
    ~Deaths() override {
        if (mDestroyed != nullptr) ++*mDestroyed;
    }
    void binderDied(const wp<IBinder>& who) override {
        lastWho = who.unsafe_get();
        ++count;
    }
    std::atomic<int> count{0};
    std::atomic<IBinder*> lastWho{nullptr};

private:
    std::atomic<int>* mDestroyed;
};

status_t call(const sp<IBinder>& b, uint32_t code, int32_t a = 0, int32_t c = 0,
              Parcel* reply = nullptr, uint32_t flags = 0) {
    Parcel data, ignored;
    (void)data.writeInt32(a);
    (void)data.writeInt32(c);
    return b->transact(code, data, reply != nullptr ? reply : &ignored, flags);
}

// B, while serving A's call, calls back into A: the call runs on A's thread that waits.
TEST(DeviceSemantics, NestedCallRunsOnTheWaitingThread) {
    Child b("ds.nested");
    ASSERT_TRUE(b.ready());
    sp<IBinder> service = b.binder();
    ASSERT_NE(service, nullptr);
    sp<ThreadReporter> cb = new ThreadReporter();
    for (int i = 0; i < 3; ++i) {
        Parcel data, reply;
        ASSERT_EQ(data.writeStrongBinder(cb), OK);
        ASSERT_EQ(data.writeInt32(0), OK);
        ASSERT_EQ(service->transact(CALL_BACK, data, &reply), OK);
        EXPECT_EQ(reply.readInt32(), threadId());
    }
}

// FLAG_ONEWAY returns once handed over; oneway calls to one object run one at a time, in
// order; a oneway call to a dead object answers DEAD_OBJECT.
TEST(DeviceSemantics, OnewayCalls) {
    Child b("ds.oneway");
    ASSERT_TRUE(b.ready());
    sp<IBinder> service = b.binder();
    ASSERT_NE(service, nullptr);
    auto start = Clock::now();
    ASSERT_EQ(call(service, LOG_VALUE, -1, 1000, nullptr, IBinder::FLAG_ONEWAY), OK);
    EXPECT_LT(msSince(start), 500) << "the caller waited for the callee";
    constexpr int kCalls = 40;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(call(service, LOG_VALUE, i, i % 4, nullptr, IBinder::FLAG_ONEWAY), OK);
    }
    Parcel log;
    ASSERT_TRUE(waitFor([&] {
        log.freeData();
        return call(service, GET_LOG, 0, 0, &log) == OK && log.readInt32() == kCalls + 1;
    }));
    EXPECT_EQ(log.readInt32(), -1);
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(log.readInt32(), i);
    EXPECT_FALSE(log.readBool()) << "two oneway calls to one object ran at once";

    b.kill();
    EXPECT_TRUE(waitFor([&] {
        return call(service, LOG_VALUE, 0, 0, nullptr, IBinder::FLAG_ONEWAY) == DEAD_OBJECT;
    }));
}

// A oneway call that waits behind an earlier one still runs after its caller let go of the
// object: it was handed over while the caller held it.
TEST(DeviceSemantics, OnewayCallRunsAfterItsCallerLetGo) {
    Child b("ds.gate");
    ASSERT_TRUE(b.ready());
    sp<IBinder> reporter;
    {
        sp<IBinder> service = b.binder();
        ASSERT_NE(service, nullptr);
        Parcel reply;
        ASSERT_EQ(call(service, GET_REPORTER, 0, 0, &reply), OK);
        reporter = reply.readStrongBinder();
        ASSERT_NE(reporter, nullptr);
        ASSERT_EQ(call(service, GATED_LOG, 1, 0, nullptr, IBinder::FLAG_ONEWAY), OK);
        ASSERT_EQ(call(service, GATED_LOG, 2, 0, nullptr, IBinder::FLAG_ONEWAY), OK);
    }  // the last reference to the service goes while its calls wait
    ASSERT_EQ(call(reporter, OPEN_GATE), OK);
    Parcel log;
    ASSERT_TRUE(waitFor([&] {
        log.freeData();
        return call(reporter, GET_LOG, 0, 0, &log) == OK && log.readInt32() == 2;
    }));
    EXPECT_EQ(log.readInt32(), 1);
    EXPECT_EQ(log.readInt32(), 2);
}

// The state letter of a process, from /proc/PID/stat ('T' when stopped); 0 when unknown.
char procState(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (f == nullptr) return 0;
    char line[512];
    const bool read = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    return rest != nullptr && rest[1] == ' ' ? rest[2] : 0;
}

struct Broadcast {
    status_t status = UNKNOWN_ERROR;  // of the BROADCAST call itself
    int32_t sent = -1;
    status_t failure = UNKNOWN_ERROR;
};

status_t subscribe(const sp<IBinder>& service, const sp<IBinder>& subscriber) {
    Parcel data, reply;
    (void)data.writeStrongBinder(subscriber);
    return service->transact(SUBSCRIBE, data, &reply);
}

Broadcast broadcast(const sp<IBinder>& service, int32_t first, int32_t n, int32_t bytes = 0) {
    Parcel data, reply;
    (void)data.writeInt32(first);
    (void)data.writeInt32(n);
    (void)data.writeInt32(bytes);
    Broadcast b;
    b.status = service->transact(BROADCAST, data, &reply);
    if (b.status == OK) {
        b.sent = reply.readInt32();
        b.failure = reply.readInt32();
    }
    return b;
}

// A service's oneway calls to a subscriber that is stopped (SIGSTOP, a debugger): each returns
// once handed over, so the service's broadcasts, one after another and many at once, return
// while the subscriber stays stopped, and a call to the service that has nothing to do with it
// is served meanwhile. Once it goes on, the subscriber runs its calls, one at a time and each
// broadcast's in order.
TEST(DeviceSemantics, OnewayCallsToAStoppedProcessWaitForNobody) {
    Child sub("ds.sub");
    Child svc("ds.bcast");
    ASSERT_TRUE(sub.ready() && svc.ready());
    sp<IBinder> subscriber = sub.binder();
    sp<IBinder> service = svc.binder();
    ASSERT_NE(subscriber, nullptr);
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(subscribe(service, subscriber), OK);
    ASSERT_EQ(::kill(sub.pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitFor([&] { return procState(sub.pid()) == 'T'; }));

    // Run on threads of their own: a broadcast that waits for the subscriber would wait for
    // good, and is seen here as not done while the subscriber stays stopped.
    constexpr int kAtOnce = 20;  // more than the service's pool has threads
    constexpr int kInOrder = 10;
    std::atomic<int> done{0}, ok{0};
    std::atomic<bool> unrelatedOk{false};
    std::vector<std::thread> callers;
    // One broadcast first, so that its calls come before the others'.
    callers.emplace_back([&] {
        const Broadcast b = broadcast(service, 0, kInOrder);
        if (b.status == OK && b.sent == kInOrder && b.failure == OK) ++ok;
        ++done;
    });
    const auto start = Clock::now();
    (void)waitFor([&] { return done.load() == 1; });
    const int64_t firstMs = msSince(start);
    for (int i = 0; i < kAtOnce; ++i) {
        callers.emplace_back([&, i] {
            const Broadcast b = broadcast(service, 100 + i, 1);
            if (b.status == OK && b.sent == 1 && b.failure == OK) ++ok;
            ++done;
        });
    }
    std::thread unrelated([&] {
        Parcel reply;
        unrelatedOk = call(service, GET_PID, 0, 0, &reply) == OK && reply.readInt32() == svc.pid();
        ++done;
    });
    const bool allReturned = waitFor([&] { return done.load() == 1 + kAtOnce + 1; });
    const int returned = done.load();
    std::printf("[ measured ] a subscriber stopped: a broadcast of %d returned in %lld ms, %d "
                "at once and a call beside them in %lld ms\n",
                kInOrder, (long long)firstMs, kAtOnce, (long long)(msSince(start) - firstMs));
    EXPECT_EQ(procState(sub.pid()), 'T') << "the subscriber went on before the test let it";
    ASSERT_EQ(::kill(sub.pid(), SIGCONT), 0);
    for (std::thread& t : callers) t.join();
    unrelated.join();
    EXPECT_TRUE(allReturned) << returned << " of " << 2 + kAtOnce
                             << " calls returned while the subscriber was stopped";
    EXPECT_EQ(ok.load(), 1 + kAtOnce);
    EXPECT_TRUE(unrelatedOk.load());

    Parcel log;
    ASSERT_TRUE(waitFor([&] {
        log.freeData();
        return call(subscriber, GET_LOG, 0, 0, &log) == OK &&
               log.readInt32() == kInOrder + kAtOnce;
    }));
    for (int i = 0; i < kInOrder; ++i) EXPECT_EQ(log.readInt32(), i);
    std::vector<bool> seen(kAtOnce, false);
    for (int i = 0; i < kAtOnce; ++i) {
        const int32_t v = log.readInt32() - 100;
        ASSERT_TRUE(v >= 0 && v < kAtOnce && !seen[size_t(v)]) << v + 100;
        seen[size_t(v)] = true;
    }
    EXPECT_FALSE(log.readBool()) << "two oneway calls to one object ran at once";
}

// A receiver holds about half its buffer (1 MiB less 8 KiB) of a sender's oneway calls that it
// has not finished: with the subscriber stopped, a broadcast of 4 KiB calls fails with
// FAILED_TRANSACTION once that is full, and nothing of the failed call is delivered. The
// subscriber is alive all along: once it goes on it runs every call that went, in order, and
// the room comes back.
TEST(DeviceSemantics, OnewayCallsFillTheReceiversAsyncSpace) {
    Child sub("ds.full");
    Child svc("ds.filler");
    ASSERT_TRUE(sub.ready() && svc.ready());
    sp<IBinder> subscriber = sub.binder();
    sp<IBinder> service = svc.binder();
    ASSERT_NE(subscriber, nullptr);
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(subscribe(service, subscriber), OK);
    ASSERT_EQ(::kill(sub.pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitFor([&] { return procState(sub.pid()) == 'T'; }));
    constexpr int32_t kBytes = 4096;
    constexpr int32_t kMost = 1000;  // far more than the room holds
    std::atomic<bool> returned{false};
    Broadcast b;
    std::thread caller([&] {
        b = broadcast(service, 0, kMost, kBytes);
        returned = true;
    });
    const bool inTime = waitFor([&] { return returned.load(); });
    ASSERT_EQ(::kill(sub.pid(), SIGCONT), 0);
    caller.join();
    ASSERT_TRUE(inTime) << "the broadcast waited for the stopped subscriber";
    ASSERT_EQ(b.status, OK);
    EXPECT_EQ(b.failure, FAILED_TRANSACTION);
    std::printf("[ measured ] a stopped receiver held %d oneway calls of %d bytes\n", b.sent,
                kBytes);
    // About 512 KiB of 4 KiB calls: what each costs beyond its bytes differs between worlds.
    EXPECT_GE(b.sent, 384 * 1024 / (kBytes + 256)) << "fewer calls held than half a buffer";
    EXPECT_LE(b.sent, 640 * 1024 / kBytes) << "more calls held than half a buffer";

    Parcel log;
    ASSERT_TRUE(waitFor([&] {
        log.freeData();
        return call(subscriber, GET_LOG, 0, 0, &log) == OK && log.readInt32() == b.sent;
    }));
    for (int32_t i = 0; i < b.sent; ++i) EXPECT_EQ(log.readInt32(), i);
    EXPECT_FALSE(log.readBool());
    // The subscriber finished them all: its room is free again.
    const Broadcast again = broadcast(service, b.sent, 10, kBytes);
    EXPECT_EQ(again.status, OK);
    EXPECT_EQ(again.sent, 10);
    EXPECT_EQ(again.failure, OK);
}

// 40 concurrent incoming calls: at most the pool runs them at once (15 threads it may start,
// plus startThreadPool's and the joined main thread), and with a lower maximum that one.
TEST(DeviceSemantics, IncomingCallsRunOnABoundedPool) {
    struct Case {
        int maxThreads;
        int bound;  // started threads plus the two that joined
    };
    for (const Case& c : {Case{-1, 15 + 2}, Case{1, 1 + 2}}) {
        SCOPED_TRACE(c.maxThreads);
        Child b("ds.pool" + std::to_string(c.maxThreads), c.maxThreads);
        ASSERT_TRUE(b.ready());
        sp<IBinder> service = b.binder();
        ASSERT_NE(service, nullptr);
        std::atomic<int> ok{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 40; ++i) {
            callers.emplace_back([&] {
                if (call(service, SLEEP, 200) == OK) ++ok;
            });
        }
        for (auto& t : callers) t.join();
        EXPECT_EQ(ok.load(), 40) << "calls beyond the pool must wait, not fail";
        Parcel reply;
        ASSERT_EQ(call(service, MAX_RUNNING, 0, 0, &reply), OK);
        const int most = reply.readInt32();
        EXPECT_LE(most, c.bound);
        EXPECT_GE(most, 2) << "the pool serves calls side by side";
    }
}

// A pool thread that served a call waits on that caller's connection for its next one while
// another thread is free; once calls from elsewhere find no free thread, it serves them. With
// no threads to start, the two joined ones run two calls side by side although this thread's
// connection, served first, stays open and quiet.
TEST(DeviceSemantics, AThreadWaitingOnAQuietCallerServesOtherCalls) {
    Child b("ds.linger", 0);
    ASSERT_TRUE(b.ready());
    sp<IBinder> service = b.binder();
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(call(service, GET_PID), OK);  // from this thread, whose connection stays open
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&] {
            if (call(service, SLEEP, 1000) == OK) ++ok;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 2);
    Parcel reply;
    ASSERT_EQ(call(service, MAX_RUNNING, 0, 0, &reply), OK);
    EXPECT_EQ(reply.readInt32(), 2) << "a thread waited on a quiet connection while calls waited";
}

// Any number of a process's threads call one peer at once: all succeed, and nobody dies.
TEST(DeviceSemantics, ManyThreadsCallOnePeer) {
    Child b("ds.many");
    ASSERT_TRUE(b.ready());
    sp<IBinder> service = b.binder();
    ASSERT_NE(service, nullptr);
    sp<Deaths> deaths = new Deaths();
    ASSERT_EQ(service->linkToDeath(deaths), OK);
    // All set off at once, so that every call is in flight while the first ones are served.
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 300; ++i) {
        callers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            if (call(service, SLEEP, 100) == OK) ++ok;
        });
    }
    go = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 300);
    EXPECT_EQ(deaths->count.load(), 0);
    EXPECT_TRUE(service->isBinderAlive());
    EXPECT_EQ(service->unlinkToDeath(deaths), OK);
}

// A first link to a proxy whose owner already died, noticed or not, is accepted and told at
// once; DEAD_OBJECT comes only after that notice was delivered.
TEST(DeviceSemantics, LateLinkIsAcceptedAndToldAtOnce) {
    for (bool noticed : {false, true}) {
        SCOPED_TRACE(noticed ? "death noticed before the link" : "link right after the death");
        Child b(std::string("ds.late") + (noticed ? "1" : "0"));
        ASSERT_TRUE(b.ready());
        sp<IBinder> service = b.binder();
        ASSERT_NE(service, nullptr);
        b.kill();
        if (noticed) {
            ASSERT_TRUE(waitFor([&] { return call(service, GET_PID) == DEAD_OBJECT; }));
        }
        sp<Deaths> deaths = new Deaths();
        ASSERT_EQ(service->linkToDeath(deaths), OK);
        ASSERT_TRUE(waitFor([&] { return deaths->count.load() == 1; }));
        EXPECT_EQ(deaths->lastWho.load(), service.get());
        EXPECT_EQ(service->linkToDeath(new Deaths()), DEAD_OBJECT);
        EXPECT_EQ(service->unlinkToDeath(deaths), DEAD_OBJECT);
    }
}

// Recipients are held weakly and told once each.
TEST(DeviceSemantics, RecipientsAreHeldWeaklyAndToldOnce) {
    Child first("ds.weak1");
    Child second("ds.weak2");
    ASSERT_TRUE(first.ready() && second.ready());
    sp<IBinder> a = first.binder();
    sp<IBinder> b = second.binder();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::atomic<int> destroyed{0};
    {
        sp<Deaths> dropped = new Deaths(&destroyed);
        ASSERT_EQ(a->linkToDeath(dropped), OK);
    }
    EXPECT_EQ(destroyed.load(), 1) << "the link held its recipient";
    sp<Deaths> kept = new Deaths();
    sp<Deaths> later = new Deaths();
    ASSERT_EQ(a->linkToDeath(kept), OK);
    ASSERT_EQ(b->linkToDeath(later), OK);
    first.kill();
    ASSERT_TRUE(waitFor([&] { return kept->count.load() == 1; }));
    // The second death is told after the first one's notices: by then a repeat would show.
    second.kill();
    ASSERT_TRUE(waitFor([&] { return later->count.load() == 1; }));
    EXPECT_EQ(kept->count.load(), 1);
}

// The last strong reference takes a proxy's death links with it, as Android 11's libbinder
// does: the owner forgets the object, and its death is told through a link on a proxy still
// held, never through the dropped one's.
TEST(DeviceSemantics, TheLastStrongReferenceTakesTheLinks) {
    Child b("ds.drop");
    ASSERT_TRUE(b.ready());
    sp<IBinder> service = b.binder();
    ASSERT_NE(service, nullptr);
    sp<Deaths> dropped = new Deaths(), held = new Deaths();
    {
        Parcel reply;
        ASSERT_EQ(call(service, NEW_OBJECT, 0, 0, &reply), OK);
        sp<IBinder> object = reply.readStrongBinder();
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(object->linkToDeath(dropped), OK);
    }
    EXPECT_TRUE(waitFor([&] {
        Parcel reply;
        return call(service, LIVE_OBJECTS, 0, 0, &reply) == OK && reply.readInt32() == 0;
    })) << "the owner still counts the dropped proxy";
    ASSERT_EQ(service->linkToDeath(held), OK);
    b.kill();
    ASSERT_TRUE(waitFor([&] { return held->count.load() == 1; }));
    EXPECT_EQ(dropped->count.load(), 0);
}

status_t sendBlob(const sp<IBinder>& b, size_t bytes, int32_t ms) {
    Parcel data, reply;
    (void)data.writeInt32(ms);
    std::vector<uint8_t> blob(bytes, 0x5a);
    if (data.write(blob.data(), blob.size()) != OK) return NO_MEMORY;
    return b->transact(TAKE_BLOB, data, &reply);
}

// A process's incoming transactions in flight share 1 MiB less 8 KiB; one that does not fit
// fails at the sender with FAILED_TRANSACTION, and nothing of it is delivered.
TEST(DeviceSemantics, IncomingTransactionsShareOneBudget) {
    Child b("ds.size");
    ASSERT_TRUE(b.ready());
    sp<IBinder> service = b.binder();
    ASSERT_NE(service, nullptr);
    auto taken = [&] {
        Parcel reply;
        return call(service, BLOBS_TAKEN, 0, 0, &reply) == OK ? reply.readInt32() : -1;
    };
    EXPECT_EQ(sendBlob(service, 1024 * 1024 - 4 * 1024, 0), FAILED_TRANSACTION);
    EXPECT_EQ(taken(), 0);

    std::atomic<status_t> first{UNKNOWN_ERROR};
    std::thread holder([&] { first = sendBlob(service, 600 * 1024, 1500); });
    ASSERT_TRUE(waitFor([&] { return taken() == 1; }));
    EXPECT_EQ(sendBlob(service, 600 * 1024, 0), FAILED_TRANSACTION) << "fits only beside nothing";
    holder.join();
    EXPECT_EQ(first.load(), OK);
    EXPECT_EQ(taken(), 1);
    // The receiver gives the budget back just after its reply is out, so the next send may be
    // refused for a moment after the reply came; it fits once the budget is back.
    status_t again = UNKNOWN_ERROR;
    EXPECT_TRUE(waitFor([&] {
        again = sendBlob(service, 600 * 1024, 0);
        return again != FAILED_TRANSACTION;
    })) << "the budget never came back";
    EXPECT_EQ(again, OK);
    EXPECT_EQ(taken(), 2);
}

// A private service manager on a host (see SelfProcess.h).
outside::PrivateServiceManager gServiceManager;

// getService waits for a missing name about 5 s, looking once a second, and finds one that
// comes meanwhile; checkService answers at once.
TEST(DeviceSemantics, GetServiceWaitsCheckServiceDoesNot) {
    sp<IServiceManager> sm = defaultServiceManager();
    auto start = Clock::now();
    EXPECT_EQ(sm->checkService(String16("ds.missing")), nullptr);
    EXPECT_LT(msSince(start), 500);
    start = Clock::now();
    EXPECT_EQ(sm->getService(String16("ds.missing")), nullptr);
    EXPECT_GE(msSince(start), 4000);
    EXPECT_LE(msSince(start), 7000);

    std::unique_ptr<Child> later;
    std::thread registers([&] { later = std::make_unique<Child>("ds.later"); });
    start = Clock::now();
    sp<IBinder> found = sm->getService(String16("ds.later"));
    registers.join();
    EXPECT_NE(found, nullptr);
    EXPECT_LT(msSince(start), 4000);
}

// Handle 0 is the current service manager: across a restart, this process reaches the new
// one through the same object, names held by the dead one are gone, and a service that
// registers again is found. On a device the context manager's death is final for the process
// (init restarts its clients with it): a row of docs/host-binder.md's differences, pinned here in both worlds.
TEST(DeviceSemantics, ServiceManagerRestartKeepsHandleZero) {
    if (!gServiceManager.active()) GTEST_SKIP() << "no service manager of the run's own to restart";
    Child b("ds.again");
    ASSERT_TRUE(b.ready());
    sp<IServiceManager> sm = defaultServiceManager();
    sp<IBinder> handle0 = IInterface::asBinder(sm);
    sp<Deaths> deaths = new Deaths();
    ASSERT_EQ(handle0->linkToDeath(deaths), OK);
    sp<BBinder> mine = new BBinder();
    ASSERT_EQ(sm->addService(String16("ds.mine"), mine), OK);
    ASSERT_NE(sm->checkService(String16("ds.mine")), nullptr);

    gServiceManager.stop();
    ASSERT_TRUE(waitFor([&] { return deaths->count.load() == 1; }));
    ASSERT_TRUE(gServiceManager.start());
#ifdef VT_PLATFORM_BINDER
    EXPECT_FALSE(handle0->isBinderAlive());
    EXPECT_EQ(handle0->pingBinder(), DEAD_OBJECT);
    EXPECT_EQ(defaultServiceManager()->checkService(String16("ds.again")), nullptr);
    return;
#endif
    ASSERT_TRUE(waitFor([&] { return sm->checkService(String16("ds.again")) != nullptr; }));
    EXPECT_EQ(sm->checkService(String16("ds.mine")), nullptr) << "a name of the dead one";
    EXPECT_EQ(defaultServiceManager()->checkService(String16("ds.again")), b.binder());
    Parcel reply;
    ASSERT_EQ(call(b.binder(), GET_PID, 0, 0, &reply), OK);
    EXPECT_EQ(reply.readInt32(), b.pid());
    // The next one is watched as well.
    ASSERT_EQ(handle0->linkToDeath(deaths), OK);
    EXPECT_EQ(handle0->unlinkToDeath(deaths), OK);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2], std::atoi(argv[3]));
    if (!gServiceManager.setUp()) return 2;
    ::testing::InitGoogleTest(&argc, argv);
    // The test role serves calls back and death notices on its pool, as a device program; not
    // for the listing of its cases, made at build time where there may be no binder driver.
    if (!GTEST_FLAG_GET(list_tests)) vt::startBinderPoolForLife();
    return RUN_ALL_TESTS();
}
