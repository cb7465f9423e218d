// The binder library's behaviour as its own library tests check it on a device: nop and error
// transactions, nested calls across three processes, oneway calls back, death notices with
// a link dropped with its proxy's last strong reference, several processes linked to one target, passing a file
// descriptor, a weak reference promoted, and appending one parcel to another.
// Only the platform's public binder headers and real processes (this binary started again as
// a server); the harness of SelfProcess.h gives a host run a private service manager when
// HOST_SERVICEMANAGER_BIN names one.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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

// A hand-written interface, which Android 11's libbinder takes only with this opt-out (or on a
// list of its own): interfaces are meant to be generated from AIDL there.
#define DO_NOT_CHECK_MANUAL_BINDER_INTERFACES
#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <gtest/gtest.h>

#include "BinderPool.h"
#include "SelfProcess.h"

using namespace android;
using namespace std::chrono_literals;

namespace {

enum BinderLibTestCode : uint32_t {
    NOP_TRANSACTION = IBinder::FIRST_CALL_TRANSACTION,
    GET_ID_TRANSACTION,
    INDIRECT_TRANSACTION,     // binder next, then what follows is sent to it as GET_ID/INDIRECT
    CALL_BACK,                // binder cb, int32 value: cb gets CALL_BACK(value) oneway
    SET_ERROR_TRANSACTION,    // int32 err: the reply carries it
    LINK_DEATH_TRANSACTION,   // binder target, binder cb: cb gets CALL_BACK(id) when it dies
    WRITE_FILE_TRANSACTION,   // file descriptor, int32 n, n bytes: written to it
    ECHO_APPENDED,            // int32, binder, int32: answered the same
    GIVE_SCALER,              // answers the server's IScaler
    NEW_OBJECT,               // answers a new object that only the reply holds
    KEEP,                     // binder: kept
    GIVE_BACK,                // answers the kept binder, and lets go of it at once
};

// An interface written as for a device: the meta-interface macros, a proxy and a stub, its
// replies headed by an exception code.
class IScaler : public IInterface {
public:
    DECLARE_META_INTERFACE(Scaler)
    enum { SCALE = IBinder::FIRST_CALL_TRANSACTION, CALLERS };
    // x * factor, and the bytes reversed. (Byte vectors, not int ones: see Callback below.)
    virtual status_t scale(float x, double factor, const std::vector<uint8_t>& bytes,
                           double* product, std::vector<uint8_t>* reversed) = 0;
    // The caller's pid as the stub saw it, then with the identity cleared, then restored.
    virtual status_t callers(pid_t pids[3]) = 0;
};

class BpScaler : public BpInterface<IScaler> {
public:
    explicit BpScaler(const sp<IBinder>& impl) : BpInterface<IScaler>(impl) {}
    status_t scale(float x, double factor, const std::vector<uint8_t>& bytes, double* product,
                   std::vector<uint8_t>* reversed) override {
        Parcel data, reply;
        (void)data.writeInterfaceToken(IScaler::getInterfaceDescriptor());
        (void)data.writeFloat(x);
        (void)data.writeDouble(factor);
        (void)data.writeByteVector(bytes);
        status_t err = remote()->transact(SCALE, data, &reply);
        if (err != NO_ERROR) return err;
        if (int32_t ex = reply.readExceptionCode(); ex != 0) return FAILED_TRANSACTION;
        if ((err = reply.readDouble(product)) != NO_ERROR) return err;
        return reply.readByteVector(reversed);
    }
    status_t callers(pid_t pids[3]) override {
        Parcel data, reply;
        (void)data.writeInterfaceToken(IScaler::getInterfaceDescriptor());
        status_t err = remote()->transact(CALLERS, data, &reply);
        if (err != NO_ERROR) return err;
        if (reply.readExceptionCode() != 0) return FAILED_TRANSACTION;
        for (int i = 0; i < 3; ++i) pids[i] = reply.readInt32();
        return NO_ERROR;
    }
};

IMPLEMENT_META_INTERFACE(Scaler, "binderLibTest.IScaler")

class Scaler : public BnInterface<IScaler> {
public:
    status_t scale(float x, double factor, const std::vector<uint8_t>& bytes, double* product,
                   std::vector<uint8_t>* reversed) override {
        *product = double(x) * factor;
        reversed->assign(bytes.rbegin(), bytes.rend());
        return NO_ERROR;
    }
    status_t callers(pid_t pids[3]) override {
        IPCThreadState* self = IPCThreadState::self();
        pids[0] = self->getCallingPid();
        const int64_t token = self->clearCallingIdentity();
        pids[1] = self->getCallingPid();
        self->restoreCallingIdentity(token);
        pids[2] = self->getCallingPid();
        return NO_ERROR;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case SCALE: {
                CHECK_INTERFACE(IScaler, data, reply);
                const float x = data.readFloat();
                const double factor = data.readDouble();
                std::vector<uint8_t> bytes, reversed;
                if (data.readByteVector(&bytes) != NO_ERROR) return BAD_VALUE;
                double product = 0;
                status_t err = scale(x, factor, bytes, &product, &reversed);
                if (err != NO_ERROR) return err;
                (void)reply->writeNoException();
                (void)reply->writeDouble(product);
                return reply->writeByteVector(reversed);
            }
            case CALLERS: {
                CHECK_INTERFACE(IScaler, data, reply);
                pid_t pids[3] = {};
                status_t err = callers(pids);
                if (err != NO_ERROR) return err;
                (void)reply->writeNoException();
                for (pid_t pid : pids) (void)reply->writeInt32(pid);
                return NO_ERROR;
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }
};

// --- the server role --------------------------------------------------------------------

class DeathForwarder : public IBinder::DeathRecipient {
public:
    DeathForwarder(sp<IBinder> cb, int32_t id) : mCallback(std::move(cb)), mId(id) {}
    void binderDied(const wp<IBinder>&) override {
        Parcel data, reply;
        (void)data.writeInt32(mId);
        (void)mCallback->transact(CALL_BACK, data, &reply, IBinder::FLAG_ONEWAY);
    }

private:
    const sp<IBinder> mCallback;
    const int32_t mId;
};

class Server : public BBinder {
public:
    explicit Server(int32_t id) : mId(id) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case NOP_TRANSACTION:
                return NO_ERROR;
            case GET_ID_TRANSACTION:
                return reply->writeInt32(mId);
            case INDIRECT_TRANSACTION: {
                // Our id, then whatever the next server answers to the rest.
                (void)reply->writeInt32(mId);
                sp<IBinder> next = data.readStrongBinder();
                if (next == nullptr) return NO_ERROR;
                const int32_t depth = data.readInt32();
                Parcel req, rep;
                status_t err;
                if (depth > 1) {
                    (void)req.appendFrom(&data, data.dataPosition(), data.dataAvail());
                    err = next->transact(INDIRECT_TRANSACTION, req, &rep);
                } else {
                    err = next->transact(GET_ID_TRANSACTION, req, &rep);
                }
                if (err != NO_ERROR) return err;
                while (rep.dataAvail() >= sizeof(int32_t)) (void)reply->writeInt32(rep.readInt32());
                return NO_ERROR;
            }
            case CALL_BACK: {
                sp<IBinder> cb = data.readStrongBinder();
                const int32_t value = data.readInt32();
                if (cb == nullptr) return BAD_VALUE;
                Parcel req, rep;
                (void)req.writeInt32(value);
                return cb->transact(CALL_BACK, req, &rep, IBinder::FLAG_ONEWAY);
            }
            case SET_ERROR_TRANSACTION:
                reply->setError(data.readInt32());
                return NO_ERROR;
            case LINK_DEATH_TRANSACTION: {
                sp<IBinder> target = data.readStrongBinder();
                sp<IBinder> cb = data.readStrongBinder();
                if (target == nullptr || cb == nullptr) return BAD_VALUE;
                sp<DeathForwarder> forwarder = new DeathForwarder(cb, mId);
                {
                    // The target is kept too: its last strong reference would take the link.
                    std::lock_guard<std::mutex> l(mLock);
                    mForwarders.push_back(forwarder);
                    mLinked.push_back(target);
                }
                return target->linkToDeath(forwarder);
            }
            case WRITE_FILE_TRANSACTION: {
                const int fd = data.readFileDescriptor();
                const int32_t n = data.readInt32();
                const void* bytes = data.readInplace(size_t(n));
                if (fd < 0 || bytes == nullptr) return BAD_VALUE;
                return ::write(fd, bytes, size_t(n)) == n ? NO_ERROR : UNKNOWN_ERROR;
            }
            case ECHO_APPENDED: {
                (void)reply->writeInt32(data.readInt32());
                (void)reply->writeStrongBinder(data.readStrongBinder());
                return reply->writeInt32(data.readInt32());
            }
            case GIVE_SCALER:
                return reply->writeStrongBinder(IInterface::asBinder(mScaler));
            case NEW_OBJECT:
                return reply->writeStrongBinder(new BBinder());
            case KEEP: {
                std::lock_guard<std::mutex> l(mLock);
                mKept = data.readStrongBinder();
                return mKept != nullptr ? NO_ERROR : BAD_VALUE;
            }
            case GIVE_BACK: {
                std::lock_guard<std::mutex> l(mLock);
                const status_t err = reply->writeStrongBinder(mKept);
                mKept = nullptr;  // only the reply holds it now
                return err;
            }
            default:
                return UNKNOWN_TRANSACTION;
        }
    }

private:
    const int32_t mId;
    std::mutex mLock;
    std::vector<sp<DeathForwarder>> mForwarders;
    std::vector<sp<IBinder>> mLinked;
    sp<IBinder> mKept;
    const sp<IScaler> mScaler = new Scaler();
};

int runServer(int32_t id) {
    sp<Server> server = new Server(id);
    const std::string name = "binderLibTest." + std::to_string(id);
    if (defaultServiceManager()->addService(String16(name.c_str()), server) != NO_ERROR) return 1;
    vt::startBinderPoolForLife();
    std::printf("ready\n");
    std::fflush(stdout);
    IPCThreadState::self()->joinThreadPool();
    return 0;
}

// --- the test role ----------------------------------------------------------------------

class ServerProcess {
public:
    explicit ServerProcess(int32_t id)
        : mId(id), mPid(outside::spawnSelf({"--server", std::to_string(id)})) {
        const std::string name = "binderLibTest." + std::to_string(id);
        if (mPid > 0) mBinder = defaultServiceManager()->checkService(String16(name.c_str()));
    }
    ~ServerProcess() { kill(); }
    const sp<IBinder>& binder() const { return mBinder; }
    int32_t id() const { return mId; }
    void kill() { outside::killAndReap(&mPid); }
    // Drops the test's own reference, so that only what a test keeps of it remains.
    sp<IBinder> release() { return std::move(mBinder); }

private:
    const int32_t mId;
    pid_t mPid;
    sp<IBinder> mBinder;
};

std::atomic<int32_t> gNextId{1};

class BinderLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        mServer = std::make_unique<ServerProcess>(gNextId++);
        ASSERT_NE(mServer->binder(), nullptr);
    }
    std::unique_ptr<ServerProcess> addServer() {
        auto s = std::make_unique<ServerProcess>(gNextId++);
        EXPECT_NE(s->binder(), nullptr);
        return s;
    }
    const sp<IBinder>& server() const { return mServer->binder(); }

    std::unique_ptr<ServerProcess> mServer;
};

// Counts the CALL_BACKs it gets and keeps the values. Values are kept in deques, never in a
// vector<int>: in the sanitizer build its code would be annotated, and gtest's own vector<int>,
// built without the annotations, would share it.
class Callback : public BBinder {
public:
    std::deque<int32_t> waitFor(size_t n, std::chrono::milliseconds bound = 20s) {
        std::unique_lock<std::mutex> l(mLock);
        mCond.wait_for(l, bound, [&] { return mValues.size() >= n; });
        return mValues;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != CALL_BACK) return BBinder::onTransact(code, data, reply, flags);
        EXPECT_NE(flags & IBinder::FLAG_ONEWAY, 0u) << "called back oneway";
        std::lock_guard<std::mutex> l(mLock);
        mValues.push_back(data.readInt32());
        mCond.notify_all();
        return NO_ERROR;
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    std::deque<int32_t> mValues;
};

class DeathRecorder : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& who) override {
        std::lock_guard<std::mutex> l(mLock);
        mWho = who;
        ++mCount;
        mCond.notify_all();
    }
    bool waitForDeath(std::chrono::milliseconds bound = 20s) {
        std::unique_lock<std::mutex> l(mLock);
        return mCond.wait_for(l, bound, [&] { return mCount > 0; });
    }
    int count() {
        std::lock_guard<std::mutex> l(mLock);
        return mCount;
    }
    wp<IBinder> who() {
        std::lock_guard<std::mutex> l(mLock);
        return mWho;
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    int mCount = 0;
    wp<IBinder> mWho;
};

TEST(BinderLibHeaders, NamesThatThePlatformHeadersBringIn) {
    EXPECT_EQ(IBinder::FLAG_ONEWAY, IBinder::FLAG_ONEWAY);
    EXPECT_EQ(B_PACK_CHARS('_', 'P', 'N', 'G'), uint32_t(IBinder::PING_TRANSACTION));
}

TEST_F(BinderLibTest, NopTransaction) {
    Parcel data, reply;
    EXPECT_EQ(server()->transact(NOP_TRANSACTION, data, &reply), NO_ERROR);
    EXPECT_EQ(server()->pingBinder(), NO_ERROR);
}

TEST_F(BinderLibTest, SetError) {
    for (int32_t value : {int32_t(NO_ERROR), -1, int32_t(BAD_VALUE), -EINVAL, int32_t(UNKNOWN_ERROR)}) {
        SCOPED_TRACE(value);
        Parcel data, reply;
        ASSERT_EQ(data.writeInt32(value), NO_ERROR);
        EXPECT_EQ(server()->transact(SET_ERROR_TRANSACTION, data, &reply), value);
    }
    Parcel data, reply;
    EXPECT_EQ(server()->transact(0x00ffff00, data, &reply), UNKNOWN_TRANSACTION);
}

TEST_F(BinderLibTest, GetId) {
    Parcel data, reply;
    ASSERT_EQ(server()->transact(GET_ID_TRANSACTION, data, &reply), NO_ERROR);
    EXPECT_GT(reply.readInt32(), 0);
}

// The test calls a server that calls a second, which calls a third: three processes deep.
TEST_F(BinderLibTest, IndirectGetIdAcrossThreeProcesses) {
    auto second = addServer();
    auto third = addServer();
    Parcel data, reply;
    ASSERT_EQ(data.writeStrongBinder(second->binder()), NO_ERROR);
    ASSERT_EQ(data.writeInt32(2), NO_ERROR);
    ASSERT_EQ(data.writeStrongBinder(third->binder()), NO_ERROR);
    ASSERT_EQ(data.writeInt32(1), NO_ERROR);
    ASSERT_EQ(server()->transact(INDIRECT_TRANSACTION, data, &reply), NO_ERROR);
    std::deque<int32_t> ids;
    for (sp<IBinder> b : {server(), second->binder(), third->binder()}) {
        Parcel none, id;
        ASSERT_EQ(b->transact(GET_ID_TRANSACTION, none, &id), NO_ERROR);
        ids.push_back(id.readInt32());
    }
    for (int32_t id : ids) EXPECT_EQ(reply.readInt32(), id);
    EXPECT_EQ(reply.dataAvail(), 0u);
}

// A process that has started its pool (this one, as every test role) is called back oneway,
// in order.
TEST_F(BinderLibTest, CallBackOneway) {
    sp<Callback> cb = new Callback();
    for (int32_t v : {7, 8, 9}) {
        Parcel data, reply;
        ASSERT_EQ(data.writeStrongBinder(cb), NO_ERROR);
        ASSERT_EQ(data.writeInt32(v), NO_ERROR);
        ASSERT_EQ(server()->transact(CALL_BACK, data, &reply, IBinder::FLAG_ONEWAY), NO_ERROR);
    }
    EXPECT_EQ(cb->waitFor(3), (std::deque<int32_t>{7, 8, 9}));
}

// A process that never starts its pool serves nothing: neither a call back nor a death notice
// reaches it until it starts one, and then both do. The steps run in a child of their own
// (runUnpooled), which kills nothing: the test kills the target once the child is linked.
TEST_F(BinderLibTest, AnUnstartedPoolServesNothing) {
    auto target = addServer();
    pid_t child = outside::spawnSelf(
            {"--unpooled", std::to_string(mServer->id()), std::to_string(target->id())});
    ASSERT_GT(child, 0);
    target->kill();
    int status = -1;
    const bool ended = outside::waitFor(
            [&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s);
    if (!ended) outside::killAndReap(&child);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step of runUnpooled that failed";
}

// The last strong reference takes a proxy's death links with it, as Android 11's libbinder
// does: a recipient linked through a proxy that is dropped, with nothing or a weak reference
// kept, is never told; one linked through a proxy still held is.
TEST_F(BinderLibTest, DeathLinksGoWithTheLastStrongReference) {
    const String16 name(("binderLibTest." + std::to_string(mServer->id())).c_str());
    auto again = [&] { return defaultServiceManager()->checkService(name); };
    sp<DeathRecorder> dropped = new DeathRecorder(), weakly = new DeathRecorder(),
                      held = new DeathRecorder();
    {
        sp<IBinder> binder = mServer->release();
        ASSERT_EQ(binder->linkToDeath(dropped), NO_ERROR);
    }
    wp<IBinder> weak;
    {
        sp<IBinder> binder = again();
        ASSERT_NE(binder, nullptr);
        ASSERT_EQ(binder->linkToDeath(weakly), NO_ERROR);
        weak = binder;
    }
    sp<IBinder> kept = again();
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->linkToDeath(held), NO_ERROR);
    mServer->kill();
    EXPECT_TRUE(held->waitForDeath());
    EXPECT_EQ(held->count(), 1);
    // The notices of one death come together: by the held link's, the others would have come.
    EXPECT_EQ(dropped->count(), 0);
    EXPECT_EQ(weakly->count(), 0);
}

TEST_F(BinderLibTest, DeathNotificationStrongRef) {
    sp<DeathRecorder> death = new DeathRecorder();
    sp<IBinder> binder = mServer->release();
    ASSERT_EQ(binder->linkToDeath(death), NO_ERROR);
    mServer->kill();
    EXPECT_TRUE(death->waitForDeath());
    EXPECT_EQ(death->who().promote(), binder);
    EXPECT_FALSE(binder->isBinderAlive());
    EXPECT_EQ(binder->unlinkToDeath(death), DEAD_OBJECT);
    Parcel data, reply;
    EXPECT_EQ(binder->transact(NOP_TRANSACTION, data, &reply), DEAD_OBJECT);
}

// Several processes link to one target; each is told when it dies.
TEST_F(BinderLibTest, DeathNotificationMultiple) {
    constexpr int kLinkers = 3;
    auto target = addServer();
    sp<Callback> cb = new Callback();
    std::vector<std::unique_ptr<ServerProcess>> linkers;
    std::deque<int32_t> ids;
    for (int i = 0; i < kLinkers; ++i) {
        linkers.push_back(addServer());
        Parcel data, reply, none, id;
        ASSERT_EQ(data.writeStrongBinder(target->binder()), NO_ERROR);
        ASSERT_EQ(data.writeStrongBinder(cb), NO_ERROR);
        ASSERT_EQ(linkers.back()->binder()->transact(LINK_DEATH_TRANSACTION, data, &reply), NO_ERROR);
        ASSERT_EQ(linkers.back()->binder()->transact(GET_ID_TRANSACTION, none, &id), NO_ERROR);
        ids.push_back(id.readInt32());
    }
    target->kill();
    std::deque<int32_t> told = cb->waitFor(kLinkers);
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, ids);
}

TEST_F(BinderLibTest, PassFile) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const char text[] = "written by the server";
    {
        Parcel data, reply;
        ASSERT_EQ(data.writeFileDescriptor(pipefd[1], true), NO_ERROR);  // the parcel closes it
        ASSERT_EQ(data.writeInt32(int32_t(sizeof(text))), NO_ERROR);
        ASSERT_EQ(data.write(text, sizeof(text)), NO_ERROR);
        EXPECT_TRUE(data.hasFileDescriptors());
        ASSERT_EQ(server()->transact(WRITE_FILE_TRANSACTION, data, &reply), NO_ERROR);
    }
    char got[sizeof(text)] = {};
    ASSERT_EQ(::read(pipefd[0], got, sizeof(got)), ssize_t(sizeof(text)));
    EXPECT_STREQ(got, text);
    // Every write end is closed: ours with its parcel, the server's duplicate with its.
    char more;
    EXPECT_EQ(::read(pipefd[0], &more, 1), 0);
    ::close(pipefd[0]);
}

TEST_F(BinderLibTest, PromoteLocal) {
    sp<IBinder> strong = new BBinder();
    wp<IBinder> weak = strong;
    sp<IBinder> fromWeak = weak.promote();
    EXPECT_NE(strong, nullptr);
    EXPECT_EQ(strong, fromWeak);
    strong = nullptr;
    fromWeak = nullptr;
    EXPECT_EQ(weak.promote(), nullptr);
}

// appendFrom copies bytes and the objects whose records lie inside them; the result crosses
// to another process whole.
TEST_F(BinderLibTest, AppendFrom) {
    sp<IBinder> mine = new BBinder();
    Parcel source;
    ASSERT_EQ(source.writeInt32(-1), NO_ERROR);
    const size_t start = source.dataPosition();
    ASSERT_EQ(source.writeInt32(11), NO_ERROR);
    ASSERT_EQ(source.writeStrongBinder(mine), NO_ERROR);
    ASSERT_EQ(source.writeInt32(22), NO_ERROR);
    const size_t end = source.dataPosition();
    Parcel data, reply;
    ASSERT_EQ(data.appendFrom(&source, start, end - start), NO_ERROR);
    EXPECT_EQ(data.objectsCount(), 1u);
    EXPECT_EQ(data.appendFrom(&source, start, source.dataSize()), BAD_VALUE);
    ASSERT_EQ(server()->transact(ECHO_APPENDED, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 11);
    EXPECT_EQ(reply.readStrongBinder(), mine);
    EXPECT_EQ(reply.readInt32(), 22);
}

// A server answers a third process's object and lets go of its own reference at once, as one
// that starts another server and hands it over: the object lives on for the receiver.
TEST_F(BinderLibTest, AnObjectPassedOnInAReplyOutlivesTheSendersReference) {
    auto owner = addServer();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        {
            Parcel none, made, data, kept;
            ASSERT_EQ(owner->binder()->transact(NEW_OBJECT, none, &made), NO_ERROR);
            sp<IBinder> object = made.readStrongBinder();
            ASSERT_NE(object, nullptr);
            ASSERT_EQ(data.writeStrongBinder(object), NO_ERROR);
            ASSERT_EQ(server()->transact(KEEP, data, &kept), NO_ERROR);
        }  // only the server holds it now
        Parcel none, reply;
        ASSERT_EQ(server()->transact(GIVE_BACK, none, &reply), NO_ERROR);
        sp<IBinder> back = reply.readStrongBinder();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->pingBinder(), NO_ERROR);
    }
}

// An interface declared with the meta-interface macros works across processes as a device's:
// asInterface gives a proxy for another process's object and the object itself for our own;
// floats, doubles and vectors cross; the stub clears and restores its caller's identity; and
// a call with another interface's token is refused.
TEST_F(BinderLibTest, AnInterfaceWrittenForADevice) {
    EXPECT_EQ(IScaler::descriptor, String16("binderLibTest.IScaler"));
    Parcel none, given;
    ASSERT_EQ(server()->transact(GIVE_SCALER, none, &given), NO_ERROR);
    sp<IBinder> binder = given.readStrongBinder();
    sp<IScaler> remote = interface_cast<IScaler>(binder);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(IInterface::asBinder(remote), binder);
    EXPECT_EQ(binder->getInterfaceDescriptor(), IScaler::descriptor);
    double product = 0;
    std::vector<uint8_t> reversed;
    ASSERT_EQ(remote->scale(1.5f, -2.25, {1, 2, 3}, &product, &reversed), NO_ERROR);
    EXPECT_EQ(product, -3.375);
    EXPECT_EQ(reversed, (std::vector<uint8_t>{3, 2, 1}));
    pid_t pids[3] = {};
    ASSERT_EQ(remote->callers(pids), NO_ERROR);
    EXPECT_EQ(pids[0], getpid());
    EXPECT_NE(pids[1], getpid()) << "the server itself, once the identity is cleared";
    EXPECT_EQ(pids[2], getpid());

    Parcel wrongToken, reply;
    ASSERT_EQ(wrongToken.writeInterfaceToken(String16("binderLibTest.IOther")), NO_ERROR);
    EXPECT_EQ(binder->transact(IScaler::SCALE, wrongToken, &reply), PERMISSION_DENIED);

    sp<Scaler> mine = new Scaler();
    sp<IScaler> local = interface_cast<IScaler>(IInterface::asBinder(mine));
    EXPECT_EQ(local.get(), mine.get()) << "our own object, not a proxy";
}

// --- the role that never starts its pool ---------------------------------------------------

// Links to the death of server TARGET_ID and has server SERVER_ID call it back oneway, says
// ready and waits until the test has killed the target. Without a pool thread, neither the call
// back nor the death notice is served (for a second); once the pool starts, both are. The exit
// status is the step that failed, 0 for none.
int runUnpooled(int32_t serverId, int32_t targetId) {
    const auto lookup = [](int32_t id) {
        const std::string name = "binderLibTest." + std::to_string(id);
        return defaultServiceManager()->checkService(String16(name.c_str()));
    };
    sp<IBinder> server = lookup(serverId);
    sp<IBinder> target = lookup(targetId);
    if (server == nullptr || target == nullptr) return 10;
    sp<Callback> cb = new Callback();
    sp<DeathRecorder> death = new DeathRecorder();
    if (target->linkToDeath(death) != NO_ERROR) return 11;
    Parcel data, none;
    (void)data.writeStrongBinder(cb);
    (void)data.writeInt32(5);
    if (server->transact(CALL_BACK, data, &none, IBinder::FLAG_ONEWAY) != NO_ERROR) return 12;
    std::printf("ready\n");
    std::fflush(stdout);
    if (!outside::waitFor([&] {
            Parcel d, r;
            return target->transact(NOP_TRANSACTION, d, &r) == DEAD_OBJECT;
        })) {
        return 13;
    }
    if (!cb->waitFor(1, 1s).empty()) return 14;
    if (death->waitForDeath(1s)) return 15;
    vt::startBinderPoolForLife();
    if (cb->waitFor(1) != std::deque<int32_t>{5}) return 16;
    if (!death->waitForDeath()) return 17;
    return 0;
}

// A private service manager on a host (see SelfProcess.h).
outside::PrivateServiceManager gServiceManager;

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::strcmp(argv[1], "--server") == 0) return runServer(std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "--unpooled") == 0) {
        return runUnpooled(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    if (!gServiceManager.setUp()) return 2;
    ::testing::InitGoogleTest(&argc, argv);
    // The test role serves calls back and death notices on its pool, as a device program; not
    // for the listing of its cases, made at build time where there may be no binder driver.
    if (!GTEST_FLAG_GET(list_tests)) vt::startBinderPoolForLife();
    return RUN_ALL_TESTS();
}
