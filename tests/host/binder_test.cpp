// The host binder between real processes: lookup, calls both ways, references, death, bad peers.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include "BinderEnv.h"
#include "PeerCodes.h"
#include "Transport.h"
#include "Wire.h"

using namespace android;
using namespace std::chrono_literals;
using vttest::ChildProcess;
using vttest::waitFor;

namespace {

// A peer process serving the test service under a name.
class Peer {
public:
    explicit Peer(const std::string& name, std::vector<std::string> extra = {}) : mName(name) {
        std::vector<std::string> argv{vttest::buildPath("tests/host/binder_peer"), "serve", name};
        argv.insert(argv.end(), extra.begin(), extra.end());
        EXPECT_TRUE(mProc.start(argv));
        auto line = mProc.readLine(20s);
        EXPECT_TRUE(line && line->rfind("ready", 0) == 0) << mProc.stderrText();
    }
    ~Peer() {
        if (mProc.running()) {
            mProc.closeStdin();
            EXPECT_TRUE(mProc.wait(20s).has_value());
        }
    }
    sp<IBinder> binder() const { return defaultServiceManager()->checkService(String16(mName.c_str())); }
    ChildProcess& process() { return mProc; }

private:
    std::string mName;
    ChildProcess mProc;
};

// Counts its own destruction and answers CALL_BACK with value * 2.
class Callback : public BBinder {
public:
    explicit Callback(std::atomic<int>* destroyed = nullptr) : mDestroyed(destroyed) {}
    ~Callback() override {
        if (mDestroyed) ++*mDestroyed;
    }
    std::atomic<pid_t> callingPid{0};
    std::atomic<int> calls{0};

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != peer::CALL_BACK) return BBinder::onTransact(code, data, reply, flags);
        ++calls;
        callingPid = IPCThreadState::self()->getCallingPid();
        return reply->writeInt32(data.readInt32() * 2);
    }

private:
    std::atomic<int>* mDestroyed;
};

class DeathCounter : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& who) override {
        lastWho = who.unsafe_get();
        ++count;
    }
    std::atomic<int> count{0};
    std::atomic<IBinder*> lastWho{nullptr};
};

hostbinder::Transport& transport() { return hostbinder::Transport::get(); }

// Each test must leave no proxy and no exported object behind once its peers are gone.
class HostBinder : public ::testing::Test {
protected:
    void SetUp() override {
        (void)defaultServiceManager();
        mProxies = transport().proxyCount();
    }
    void TearDown() override {
        EXPECT_TRUE(waitFor([&] { return transport().proxyCount() <= mProxies; }))
                << transport().proxyCount() << " proxies left, " << mProxies << " before";
    }
    size_t mProxies = 0;
};

TEST_F(HostBinder, LookupBeforeAndAfterRegistration) {
    EXPECT_EQ(defaultServiceManager()->checkService(String16("lookup.svc")), nullptr);
    EXPECT_EQ(defaultServiceManager()->getService(String16("lookup.svc")), nullptr);
    Peer peer("lookup.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->remoteBinder(), nullptr);
    Parcel data, reply;
    ASSERT_EQ(b->transact(peer::GET_PID, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), peer.process().pid());
    Vector<String16> names = defaultServiceManager()->listServices();
    bool listed = false;
    for (size_t i = 0; i < names.size(); ++i) listed |= names[i] == String16("lookup.svc");
    EXPECT_TRUE(listed);
}

// A registration whose binder carries a stability word that is no level fails with the
// platform's error for it (BAD_TYPE), as the read of that binder does, and registers nothing.
TEST_F(HostBinder, ARegistrationWithABadStabilityWordFailsAsTheReadDoes) {
    Peer peer("stable.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    const struct {
        const char* name;
        int32_t word;
        status_t status;  // of the transaction
    } cases[] = {
            {"stable.bad", 5, BAD_TYPE},
            {"stable.undeclared", Parcel::kStabilityUndeclared, BAD_TYPE},
            {"stable.system", Parcel::kStabilitySystem, OK},
    };
    sp<IBinder> sm = IInterface::asBinder(defaultServiceManager());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel data, reply;
        ASSERT_EQ(data.writeInterfaceToken(IServiceManager::descriptor), OK);
        ASSERT_EQ(data.writeString16(String16(c.name)), OK);
        const size_t at = data.dataPosition();
        ASSERT_EQ(data.writeStrongBinder(b), OK);
        const size_t end = data.dataPosition();
        data.setDataPosition(at + Parcel::kBinderRecordSize);
        ASSERT_EQ(data.writeInt32(c.word), OK);
        data.setDataPosition(end);
        ASSERT_EQ(data.writeBool(false), OK);
        ASSERT_EQ(data.writeInt32(0), OK);
        EXPECT_EQ(sm->transact(IServiceManager::ADD_SERVICE_TRANSACTION, data, &reply), c.status);
        if (c.status == OK) EXPECT_EQ(reply.readInt32(), OK);
        EXPECT_EQ(defaultServiceManager()->checkService(String16(c.name)) != nullptr,
                  c.status == OK);
    }
}

// Names have at most 127 characters, and the list of names comes whole to every caller,
// however many were registered (here more than one page of the longest names).
TEST_F(HostBinder, ServiceManagerBoundsNameLengthAndListsAllNames) {
    struct Hoarder {
        std::string prefix;
        int tries;
        int length;
        int added;        // what the service manager takes
        status_t refusal; // and how it refuses the next
    };
    const std::vector<Hoarder> hoarders = {
            {"hoard.a.", 120, 127, 120, OK},
            {"hoard.b.", 120, 127, 120, OK},
            {"hoard.long.", 1, 128, 0, BAD_VALUE},
            {"hoard.few.", 3, 20, 3, OK},
    };
    std::vector<std::unique_ptr<ChildProcess>> procs;
    for (const Hoarder& h : hoarders) {
        SCOPED_TRACE(h.prefix);
        auto proc = std::make_unique<ChildProcess>();
        ASSERT_TRUE(proc->start({vttest::buildPath("tests/host/binder_peer"), "hoard", h.prefix,
                                 std::to_string(h.tries), std::to_string(h.length)}));
        auto line = proc->readLine(60s);
        ASSERT_TRUE(line.has_value()) << proc->stderrText();
        EXPECT_EQ(*line, "added " + std::to_string(h.added) + " " + std::to_string(h.refusal));
        procs.push_back(std::move(proc));
    }
    Peer honest("honest.svc");
    ASSERT_NE(honest.binder(), nullptr);

    auto listed = [] {
        std::map<std::string, int> seen;
        Vector<String16> names = defaultServiceManager()->listServices();
        for (size_t i = 0; i < names.size(); ++i) ++seen[String8(names[i]).c_str()];
        return seen;
    };
    std::map<std::string, int> seen = listed();
    EXPECT_EQ(seen["honest.svc"], 1);
    for (const Hoarder& h : hoarders) {
        int mine = 0;
        for (const auto& [name, times] : seen) {
            if (name.rfind(h.prefix, 0) != 0) continue;
            EXPECT_EQ(times, 1) << name;
            mine += times;
        }
        EXPECT_EQ(mine, h.added) << h.prefix;
    }

    // A hoarder's names go with it.
    procs.front()->closeStdin();
    ASSERT_TRUE(procs.front()->wait(20s).has_value());
    EXPECT_TRUE(waitFor([&] {
        seen = listed();
        return std::none_of(seen.begin(), seen.end(), [&](const auto& entry) {
            return entry.first.rfind(hoarders.front().prefix, 0) == 0;
        });
    }));
    EXPECT_EQ(seen["honest.svc"], 1);
    for (size_t i = 1; i < procs.size(); ++i) procs[i]->closeStdin();
    for (size_t i = 1; i < procs.size(); ++i) EXPECT_TRUE(procs[i]->wait(20s).has_value());
}

TEST_F(HostBinder, EveryItemKindRoundTrips) {
    Peer peer("echo.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    sp<Callback> mine = new Callback();
    Parcel data, reply;
    ASSERT_EQ(data.writeInt32(-123456), OK);
    ASSERT_EQ(data.writeInt64(0x1122334455667788), OK);
    ASSERT_EQ(data.writeBool(true), OK);
    ASSERT_EQ(data.writeString8(String8("utf-8 \xe2\x82\xac")), OK);
    ASSERT_EQ(data.writeString16(String16("utf-16")), OK);
    ASSERT_EQ(data.writeCString("c string"), OK);
    const uint8_t raw[6] = {9, 8, 7, 6, 5, 4};
    ASSERT_EQ(data.write(raw, sizeof(raw)), OK);
    ASSERT_EQ(data.writeStrongBinder(mine), OK);
    ASSERT_EQ(data.writeStrongBinder(nullptr), OK);
    ASSERT_EQ(b->transact(peer::ECHO, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), -123456);
    EXPECT_EQ(reply.readInt64(), 0x1122334455667788);
    EXPECT_TRUE(reply.readBool());
    EXPECT_STREQ(reply.readString8().c_str(), "utf-8 \xe2\x82\xac");
    EXPECT_EQ(reply.readString16(), String16("utf-16"));
    EXPECT_STREQ(reply.readCString(), "c string");
    uint8_t back[6] = {};
    ASSERT_EQ(reply.read(back, sizeof(back)), OK);
    EXPECT_EQ(std::memcmp(back, raw, sizeof(raw)), 0);
    // Our own object comes back as the local object itself.
    EXPECT_EQ(reply.readStrongBinder(), sp<IBinder>(mine));
    EXPECT_EQ(reply.readStrongBinder(), nullptr);
}

// A frame is sent from the parcel's own data and its records gathered in between; with one
// binder, a few, or more pieces than one sendmsg takes, every item must arrive in its place.
TEST_F(HostBinder, ParcelsWithManyBindersRoundTrip) {
    Peer peer("pairs.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    std::vector<sp<Callback>> mine;
    for (int i = 0; i < 3; ++i) mine.push_back(new Callback());
    for (int32_t n : {0, 1, 2, 700}) {
        SCOPED_TRACE(n);
        Parcel data, reply;
        ASSERT_EQ(data.writeInt32(n), OK);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(data.writeInt32(i * 7), OK);
            // A null binder every third pair, so that records of both kinds sit side by side.
            ASSERT_EQ(data.writeStrongBinder(i % 3 == 2 ? nullptr : sp<IBinder>(mine[i % 3])), OK);
        }
        ASSERT_EQ(b->transact(peer::ECHO_PAIRS, data, &reply), OK);
        ASSERT_EQ(reply.readInt32(), n);
        EXPECT_EQ(reply.objectsCount(), size_t(n));
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(reply.readInt32(), i * 7) << "pair " << i;
            ASSERT_EQ(reply.readStrongBinder(),
                      i % 3 == 2 ? nullptr : sp<IBinder>(mine[i % 3]))
                    << "pair " << i;
        }
        EXPECT_EQ(reply.dataAvail(), 0u);
    }
}

TEST_F(HostBinder, NestedCallBackDuringATransaction) {
    Peer peer("nested.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    sp<Callback> cb = new Callback();
    Parcel data, reply;
    ASSERT_EQ(data.writeStrongBinder(cb), OK);
    ASSERT_EQ(data.writeInt32(20), OK);
    // The peer calls cb while this thread waits for its reply.
    ASSERT_EQ(b->transact(peer::CALL_BACK, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), 41);
    EXPECT_EQ(cb->calls.load(), 1);
    EXPECT_EQ(cb->callingPid.load(), peer.process().pid());
}

TEST_F(HostBinder, ABinderSentAwayComesBackAsTheLocalObject) {
    Peer peer("hold.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    sp<Callback> mine = new Callback();
    Parcel hold, none, reply;
    ASSERT_EQ(hold.writeStrongBinder(mine), OK);
    ASSERT_EQ(b->transact(peer::HOLD, hold, &none), OK);
    ASSERT_EQ(b->transact(peer::GIVE_BACK, none, &reply), OK);
    sp<IBinder> back = reply.readStrongBinder();
    EXPECT_EQ(back.get(), mine.get());
    EXPECT_NE(back->localBinder(), nullptr);
}

TEST_F(HostBinder, ABinderPassedOnByThreeProcesses) {
    // The peer's binder reaches us through the service manager (a third process), and ours
    // reaches the second peer through the first.
    Peer first("first.svc");
    Peer second("second.svc");
    sp<IBinder> a = first.binder();
    sp<IBinder> c = second.binder();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(c, nullptr);
    sp<Callback> cb = new Callback();
    Parcel hold, none, given;
    ASSERT_EQ(hold.writeStrongBinder(cb), OK);
    ASSERT_EQ(a->transact(peer::HOLD, hold, &none), OK);
    ASSERT_EQ(a->transact(peer::GIVE_BACK, none, &given), OK);
    // Hand the second peer the first peer's service binder, then ask it to call it.
    Parcel passOn, none2;
    ASSERT_EQ(passOn.writeStrongBinder(a), OK);
    ASSERT_EQ(c->transact(peer::HOLD, passOn, &none2), OK);
    Parcel ask, got;
    ASSERT_EQ(c->transact(peer::GIVE_BACK, ask, &got), OK);
    sp<IBinder> viaSecond = got.readStrongBinder();
    ASSERT_NE(viaSecond, nullptr);
    EXPECT_EQ(viaSecond.get(), a.get()) << "one proxy per remote object";
    Parcel pid, pidReply;
    ASSERT_EQ(viaSecond->transact(peer::GET_PID, pid, &pidReply), OK);
    EXPECT_EQ(pidReply.readInt32(), first.process().pid());
    Parcel drop, none3;
    ASSERT_EQ(c->transact(peer::DROP, drop, &none3), OK);
    ASSERT_EQ(a->transact(peer::DROP, drop, &none3), OK);
}

TEST_F(HostBinder, DroppedProxyFreesTheOwnersObject) {
    Peer peer("free.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    std::atomic<int> destroyed{0};
    {
        sp<Callback> mine = new Callback(&destroyed);
        Parcel hold, none;
        ASSERT_EQ(hold.writeStrongBinder(mine), OK);
        ASSERT_EQ(b->transact(peer::HOLD, hold, &none), OK);
    }
    EXPECT_EQ(destroyed.load(), 0) << "the peer still holds it";
    Parcel drop, none;
    ASSERT_EQ(b->transact(peer::DROP, drop, &none), OK);
    EXPECT_TRUE(waitFor([&] { return destroyed.load() == 1; }));
}

TEST_F(HostBinder, ServiceKilledTellsItsClientsOnceAndIsForgotten) {
    std::atomic<int> destroyed{0};
    sp<DeathCounter> death = new DeathCounter();
    {
        auto peer = std::make_unique<Peer>("death.svc");
        sp<IBinder> b = peer->binder();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->linkToDeath(death), OK);
        // An object of ours held only by the peer is freed when the peer dies.
        {
            sp<Callback> mine = new Callback(&destroyed);
            Parcel hold, none;
            ASSERT_EQ(hold.writeStrongBinder(mine), OK);
            ASSERT_EQ(b->transact(peer::HOLD, hold, &none), OK);
        }
        ASSERT_TRUE(peer->process().kill(SIGKILL));
        ASSERT_TRUE(peer->process().wait(20s).has_value());
        ASSERT_TRUE(waitFor([&] { return death->count.load() == 1; }));
        EXPECT_EQ(death->lastWho.load(), b.get());
        EXPECT_FALSE(b->isBinderAlive());
        Parcel data, reply;
        EXPECT_EQ(b->transact(peer::GET_PID, data, &reply), DEAD_OBJECT);
        EXPECT_EQ(b->linkToDeath(new DeathCounter()), DEAD_OBJECT);
        EXPECT_TRUE(waitFor([&] { return destroyed.load() == 1; }));
        EXPECT_TRUE(waitFor([] {
            return defaultServiceManager()->checkService(String16("death.svc")) == nullptr;
        }));
    }
    EXPECT_EQ(death->count.load(), 1);
    Peer again("death.svc");
    sp<IBinder> b2 = again.binder();
    ASSERT_NE(b2, nullptr);
    Parcel data, reply;
    ASSERT_EQ(b2->transact(peer::GET_PID, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), again.process().pid());
}

TEST_F(HostBinder, ExitAndCrashAreDeathsToo) {
    for (int sig : {0, SIGSEGV}) {
        SCOPED_TRACE(sig);
        auto peer = std::make_unique<Peer>("mortal.svc");
        sp<IBinder> b = peer->binder();
        ASSERT_NE(b, nullptr);
        sp<DeathCounter> death = new DeathCounter();
        ASSERT_EQ(b->linkToDeath(death), OK);
        if (sig == 0) {
            peer->process().closeStdin();  // exits normally
        } else {
            ASSERT_TRUE(peer->process().kill(sig));
        }
        ASSERT_TRUE(peer->process().wait(20s).has_value());
        EXPECT_TRUE(waitFor([&] { return death->count.load() == 1; }));
        peer.reset();
        EXPECT_TRUE(waitFor([] {
            return defaultServiceManager()->checkService(String16("mortal.svc")) == nullptr;
        }));
    }
}

TEST_F(HostBinder, TransactionOverTheLimitFailsWhole) {
    Peer peer("big.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    // The parcel itself holds it all; the transaction is refused, and nothing goes out.
    std::vector<uint8_t> big(hostbinder::kMaxParcelSize + 4, 0x5a);
    Parcel data, reply;
    ASSERT_EQ(data.write(big.data(), big.size()), OK);
    EXPECT_EQ(data.dataSize(), big.size());
    EXPECT_EQ(b->transact(peer::GET_PID, data, &reply), FAILED_TRANSACTION);
    EXPECT_EQ(reply.dataSize(), 0u);
    // Just under what a process may hold in flight goes through, and the peer is still served.
    Parcel fits, fitsReply;
    ASSERT_EQ(fits.write(big.data(), hostbinder::kMaxInFlightBytes - 8), OK);
    ASSERT_EQ(b->transact(peer::GET_PID, fits, &fitsReply), OK);
    EXPECT_EQ(fitsReply.readInt32(), peer.process().pid());
}

// One message carries at most 253 descriptors. A call or a reply with more fails whole with
// FAILED_TRANSACTION: the peer is as alive as before, no death notice comes, and the next call
// goes through. 253 go through both ways.
TEST_F(HostBinder, ParcelsWithMoreDescriptorsThanOneMessageFailWhole) {
    Peer peer("manyfds.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    sp<DeathCounter> death = new DeathCounter;
    ASSERT_EQ(b->linkToDeath(death), OK);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const struct {
        const char* name;
        int sent;
        int answered;
        status_t status;
    } cases[] = {
            {"253 each way", 253, 253, OK},
            {"254 in the call", 254, 1, FAILED_TRANSACTION},
            {"254 in the reply", 1, 254, FAILED_TRANSACTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On a thread of its own: a reply that never came would hold it for good.
        struct Call {
            Parcel data, reply;
            std::atomic<bool> done{false};
            status_t status = UNKNOWN_ERROR;
        };
        auto call = std::make_shared<Call>();
        ASSERT_EQ(call->data.writeInt32(c.answered), OK);
        for (int i = 0; i < c.sent; ++i) ASSERT_EQ(call->data.writeFileDescriptor(pipeFds[1]), OK);
        std::thread caller([call, b] {
            call->status = b->transact(peer::DUP_FDS, call->data, &call->reply);
            call->done = true;
        });
        if (!waitFor([&] { return call->done.load(); })) {
            caller.detach();
            FAIL() << "the call never returned";
        }
        caller.join();
        EXPECT_EQ(call->status, c.status);
        if (c.status == OK) {
            EXPECT_EQ(call->reply.objectsCount(), size_t(c.answered));
            for (int i = 0; i < c.answered; ++i) EXPECT_GE(call->reply.readFileDescriptor(), 0);
        }
        Parcel data, reply;
        ASSERT_EQ(b->transact(peer::GET_PID, data, &reply), OK);
        EXPECT_EQ(reply.readInt32(), peer.process().pid());
        EXPECT_TRUE(b->isBinderAlive());
    }
    EXPECT_EQ(death->count.load(), 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// A transaction that the receiver refuses unread, called or oneway (here: one over its
// budget), gives back the references that its records counted: an object that only it
// carried is destroyed once its sender lets go, be it the sender's own or a third process's
// (which its owner held for the receiver meanwhile).
TEST_F(HostBinder, ARefusedTransactionGivesItsReferencesBack) {
    Peer peer("refusing.svc");
    Peer owner("owning.svc");
    sp<IBinder> b = peer.binder();
    sp<IBinder> third = owner.binder();
    ASSERT_NE(b, nullptr);
    ASSERT_NE(third, nullptr);
    auto ownersLive = [&] {
        Parcel data, reply;
        return third->transact(peer::LIVE_OBJECTS, data, &reply) == OK ? reply.readInt32() : -1;
    };
    const std::vector<uint8_t> overBudget(hostbinder::kMaxInFlightBytes, 0x5a);
    for (const bool ours : {true, false}) {
        for (const uint32_t flags : {0u, uint32_t(IBinder::FLAG_ONEWAY)}) {
            SCOPED_TRACE(std::string(ours ? "our object, " : "a third process's, ") +
                         (flags == 0 ? "called" : "oneway"));
            std::atomic<int> destroyed{0};
            {
                sp<IBinder> object;
                if (ours) {
                    object = new Callback(&destroyed);
                } else {
                    Parcel none, made;
                    ASSERT_EQ(third->transact(peer::NEW_OBJECT, none, &made), OK);
                    object = made.readStrongBinder();
                    ASSERT_NE(object, nullptr);
                    ASSERT_EQ(ownersLive(), 1);
                }
                Parcel data, reply;
                ASSERT_EQ(data.writeStrongBinder(object), OK);
                ASSERT_EQ(data.write(overBudget.data(), overBudget.size()), OK);
                ASSERT_LE(data.dataSize(), hostbinder::kMaxParcelSize);
                EXPECT_EQ(b->transact(peer::GET_PID, data, &reply, flags), FAILED_TRANSACTION);
            }
            if (ours) {
                EXPECT_TRUE(waitFor([&] { return destroyed.load() == 1; }));
            } else {
                EXPECT_TRUE(waitFor([&] { return ownersLive() == 0; })) << ownersLive();
            }
            Parcel data, reply;
            ASSERT_EQ(b->transact(peer::GET_PID, data, &reply), OK);
            EXPECT_EQ(reply.readInt32(), peer.process().pid());
        }
    }
}

// Raw bytes straight to a peer's socket, as a misbehaving process would send them.
int rawConnect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the other side closed the connection (it cut us off) within the bound.
bool cutOff(int fd) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[256];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

// How many lines of `text` contain `what`.
size_t linesWith(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST_F(HostBinder, PeerSendingGarbageIsCutOffWhileOthersAreServed) {
    using hostbinder::FrameHeader;
    using hostbinder::FrameType;
    Peer peer("sturdy.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    const std::string dir = std::getenv("HOST_BINDER_DIR");
    // A peer that is cut off is dead to the process that cut it off, so every case claims an
    // endpoint of its own.
    uint64_t nextEndpoint = (uint64_t(getpid()) << 32) | 0x77;

    auto hello = [&](uint64_t endpoint) {
        FrameHeader h{};
        h.type = uint32_t(FrameType::kHello);
        h.target = endpoint;
        h.code = hostbinder::kProtocolVersion;
        return h;
    };
    auto txn = [](uint32_t dataSize, uint32_t objects) {
        FrameHeader h{};
        h.type = uint32_t(FrameType::kTransaction);
        h.txnId = 5;
        h.dataSize = dataSize;
        h.objectCount = objects;
        return h;
    };
    struct Case {
        const char* name;
        std::vector<FrameHeader> headers;
        std::vector<uint8_t> tail;
    };
    FrameHeader unknown = txn(0, 0);
    unknown.type = 99;
    FrameHeader huge = txn(64 * 1024 * 1024, 0);
    FrameHeader stray = txn(0, 0);
    stray.type = uint32_t(FrameType::kReply);
    const FrameHeader strayAnswer = hostbinder::acquireReplyFrame(6, 0, OK);
    const FrameHeader neverSent = hostbinder::onewayDoneFrame(100);
    std::vector<uint8_t> badRecord(24 + 4, 0);
    badRecord[0] = 0x12;  // neither a null nor an object record
    std::vector<uint8_t> offsetOutside(24 + 4, 0);
    offsetOutside[24] = 8;  // a record at 8 would end past the data
    const std::vector<Case> cases = {
            {"no hello", {txn(0, 0)}, {}},
            {"hello naming another pid", {hello((uint64_t(1) << 32) | 1)}, {}},
            {"unknown frame type", {hello(0), unknown}, {}},
            {"length over the limit", {hello(0), huge}, {}},
            {"reply nobody asked for", {hello(0), stray}, {}},
            {"acquisition answer nobody asked for", {hello(0), strayAnswer}, {}},
            {"call on a control connection", {hello(0), txn(0, 0)}, {}},
            {"oneway calls finished that were never sent", {hello(0), neverSent}, {}},
            {"bad object record", {hello(0), txn(24, 1)}, badRecord},
            {"object offset outside the data", {hello(0), txn(24, 1)}, offsetOutside},
    };
    // Every process is a target: the service's own socket and the service manager.
    for (const char* sock : {static_cast<const char*>("servicemanager"), static_cast<const char*>(nullptr)}) {
        std::string path = dir + "/";
        if (sock != nullptr) {
            path += sock;
        } else {
            char name[32];
            std::snprintf(name, sizeof(name), "ep-%016llx",
                          (unsigned long long)b->remoteBinder()->ownerEndpoint());
            path += name;
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " to " + path);
            const size_t linesBefore = linesWith(peer.process().stderrText(), "cutting it off");
            int fd = rawConnect(path);
            ASSERT_GE(fd, 0);
            const uint64_t me = nextEndpoint++;
            // Sends may fail once the peer has cut us off; the cut-off is what is checked.
            for (FrameHeader h : c.headers) {
                if (FrameType(h.type) == FrameType::kHello && h.target == 0) h.target = me;
                (void)::send(fd, &h, sizeof(h), MSG_NOSIGNAL);
            }
            if (!c.tail.empty()) (void)::send(fd, c.tail.data(), c.tail.size(), MSG_NOSIGNAL);
            EXPECT_TRUE(cutOff(fd));
            ::close(fd);
            Parcel data, reply;
            ASSERT_EQ(b->transact(peer::GET_PID, data, &reply), OK);
            EXPECT_EQ(reply.readInt32(), peer.process().pid());
            // The service says so in one warning line (a peer without a hello is never heard).
            if (sock == nullptr && c.headers.front().type == uint32_t(FrameType::kHello) &&
                c.headers.size() > 1) {
                EXPECT_TRUE(waitFor([&] {
                    return linesWith(peer.process().stderrText(), "cutting it off") ==
                           linesBefore + 1;
                })) << peer.process().stderrText();
            }
        }
        // A truncated frame: the peer is still served while it waits for the rest.
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        FrameHeader h = hello(nextEndpoint++);
        ASSERT_EQ(::send(fd, &h, 20, MSG_NOSIGNAL), 20);
        Parcel data, reply;
        EXPECT_EQ(b->transact(peer::GET_PID, data, &reply), OK);
        ::close(fd);
    }
    EXPECT_NE(defaultServiceManager()->checkService(String16("sturdy.svc")), nullptr);
}

// Threads asking a fresh proxy for its descriptor at once all get the whole answer, and the
// reference each holds stays valid.
TEST_F(HostBinder, InterfaceDescriptorAskedFromManyThreadsAtOnce) {
    Peer peer("descriptor.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            const String16& d = b->getInterfaceDescriptor();
            if (d == String16("hostbinder.test.Peer")) ++right;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 8);
}

// A peer out of descriptors cannot accept for a while; once it has some again, it accepts a
// new connection as before.
TEST_F(HostBinder, AcceptErrorsAreSurvived) {
    Peer peer("fds.svc", {"6"});
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    char name[32];
    std::snprintf(name, sizeof(name), "/ep-%016llx",
                  (unsigned long long)b->remoteBinder()->ownerEndpoint());
    const std::string path = std::string(std::getenv("HOST_BINDER_DIR")) + name;
    std::vector<int> raw;
    for (int i = 0; i < 40; ++i) {
        int fd = rawConnect(path);
        if (fd >= 0) raw.push_back(fd);
    }
    EXPECT_GT(raw.size(), 6u);
    for (int fd : raw) ::close(fd);
    // A thread of its own dials a new call connection, which the peer must accept.
    std::atomic<status_t> status{UNKNOWN_ERROR};
    std::atomic<int32_t> pid{0};
    std::thread caller([&] {
        Parcel data, reply;
        status = b->transact(peer::GET_PID, data, &reply);
        pid = reply.readInt32();
    });
    caller.join();
    EXPECT_EQ(status.load(), OK);
    EXPECT_EQ(pid.load(), peer.process().pid());
    // The failures were said, once a second at most.
    EXPECT_NE(peer.process().stderrText().find("cannot accept a connection"), std::string::npos)
            << peer.process().stderrText();
}

// A number from a process's /proc status ("Threads", "VmRSS" in kB), or -1.
long procStatus(pid_t pid, const char* field) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, field, len) == 0 && line[len] == ':') value = std::atol(line + len + 1);
    }
    std::fclose(f);
    return value;
}

std::string socketOf(const sp<IBinder>& b) {
    char name[32];
    std::snprintf(name, sizeof(name), "/ep-%016llx",
                  (unsigned long long)b->remoteBinder()->ownerEndpoint());
    return std::string(std::getenv("HOST_BINDER_DIR")) + name;
}

hostbinder::FrameHeader rawHello(uint64_t endpoint, hostbinder::ConnectionRole role) {
    hostbinder::FrameHeader h = hostbinder::frameHeader(hostbinder::FrameType::kHello, 0, endpoint,
                                                        hostbinder::kProtocolVersion, int32_t(role));
    return h;
}

// An endpoint of this process that no transport knows: a stranger with our pid.
uint64_t strangerEndpoint() {
    static std::atomic<uint32_t> next{0x5000};
    return (uint64_t(uint32_t(getpid())) << 32) | next++;
}

// A child process that holds `count` connections to each path, idle or after one byte (or,
// `greeted`, after a call connection's greeting and, with `partial`, part of a header),
// until stdin ends.
class Flood {
public:
    Flood(const std::vector<std::string>& paths, int count, bool greeted, bool partial = true) {
        int ready[2], hold[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(hold), 0);
        // The child of a threaded process allocates nothing: its room is made before.
        std::vector<int> fds;
        fds.reserve(paths.size() * size_t(count));
        mPid = ::fork();
        if (mPid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            for (const std::string& path : paths) {
                for (int i = 0; i < count; ++i) {
                    int fd = rawConnect(path);
                    if (fd < 0) continue;
                    fds.push_back(fd);
                    if (greeted) {
                        const uint64_t me = (uint64_t(uint32_t(getpid())) << 32) | uint32_t(i + 1);
                        const auto h = rawHello(me, hostbinder::ConnectionRole::kCall);
                        (void)::send(fd, &h, sizeof(h), MSG_NOSIGNAL);
                    }
                    if (greeted ? partial : i % 2 == 1) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
                }
            }
            const long opened = long(fds.size());
            (void)::write(ready[1], &opened, sizeof(opened));
            char c;
            (void)::read(hold[0], &c, 1);
            _exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        mHold = hold[1];
        EXPECT_EQ(::read(ready[0], &opened, sizeof(opened)), ssize_t(sizeof(opened)));
        ::close(ready[0]);
    }
    ~Flood() {
        ::close(mHold);
        int status;
        ::waitpid(mPid, &status, 0);
    }
    long opened = 0;

private:
    pid_t mPid = -1;
    int mHold = -1;
};

// Thousands of connections that never greet, or send one byte, or greet and send part of a
// frame, cost no thread: an honest client is served throughout, and every process's
// threads stay a few dozen.
TEST_F(HostBinder, FloodOfSilentConnectionsCostsNoThreads) {
    rlimit lim;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    Peer peer("flooded.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    vttest::BinderEnv* env = vttest::installedBinderEnv();
    ASSERT_NE(env, nullptr);
    const pid_t processes[] = {peer.process().pid(), env->serviceManagerPid()};
    const std::vector<std::string> paths = {socketOf(b),
                                            std::string(std::getenv("HOST_BINDER_DIR")) +
                                                    "/servicemanager"};
    const int count = int(std::min<rlim_t>(1500, (lim.rlim_cur - 64) / 2));
    auto served = [&] {
        Parcel data, reply;
        return defaultServiceManager()->checkService(String16("flooded.svc")) != nullptr &&
               b->transact(peer::GET_PID, data, &reply) == OK &&
               reply.readInt32() == peer.process().pid();
    };
    for (bool greeted : {false, true}) {
        SCOPED_TRACE(greeted ? "greeted, part of a frame" : "idle or one byte");
        // Greeted call connections would each hold a thread if a partial frame did: more of
        // them than a pool has threads is enough.
        Flood flood(paths, greeted ? 40 : count, greeted);
        EXPECT_GT(flood.opened, 0);
        EXPECT_TRUE(served());
        for (pid_t pid : processes) {
            EXPECT_LT(procStatus(pid, "Threads"), 40) << "pid " << pid;
        }
    }
    // Connections that never greet are cut off once their greeting is overdue.
    int fd = rawConnect(paths[0]);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cutOff(fd));
    ::close(fd);
    EXPECT_TRUE(served());
}

// Runs `work` on a thread of its own and waits for it up to `bound`: false if it did not end
// (the thread is then left to itself, with state of its own), else `*took` is how long it ran.
bool runBounded(std::function<bool()> work, std::chrono::milliseconds bound,
                std::chrono::milliseconds* took) {
    struct State {
        std::atomic<int> result{-1};
    };
    auto state = std::make_shared<State>();
    const auto start = std::chrono::steady_clock::now();
    std::thread([state, work = std::move(work)] { state->result = work() ? 1 : 0; }).detach();
    if (!waitFor([&] { return state->result.load() >= 0; }, bound)) return false;
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
    return state->result.load() == 1;
}

// Sixteen peers that ask for answers and read none cost nobody else a wait: a registration, a
// lookup and a call made meanwhile from threads that dial afresh all go through, well before
// the peers are cut off, and each of them is cut off in the end (one line each).
TEST_F(HostBinder, PeersThatDoNotReadHoldUpNobody) {
    Peer peer("unread.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    const struct {
        const char* name;
        const char* kind;
        const char* target;  // "-" for the service manager
    } cases[] = {
            {"calls to the service manager", "calls", "-"},
            {"calls to a service", "calls", "unread.svc"},
            {"acquisitions from a service", "acquires", "unread.svc"},
    };
    int round = 0;
    size_t expectedLines = 0;  // cut-offs the service has said so far
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kPeers = 16;
        std::vector<std::unique_ptr<ChildProcess>> floods;
        for (int i = 0; i < kPeers; ++i) {
            floods.push_back(std::make_unique<ChildProcess>());
            ASSERT_TRUE(floods.back()->start(
                    {vttest::buildPath("tests/host/binder_peer"), "flood", c.kind, c.target}));
        }
        for (auto& f : floods) {
            auto line = f->readLine(20s);
            ASSERT_TRUE(line && line->rfind("flooding", 0) == 0) << f->stderrText();
        }
        // Each on a thread of its own, so that each dials afresh.
        const std::string name = "honest" + std::to_string(round++) + ".svc";
        std::chrono::milliseconds registered{}, looked{}, called{};
        std::unique_ptr<Peer> honest;
        EXPECT_TRUE(runBounded(
                [&] {
                    honest = std::make_unique<Peer>(name);
                    return honest->process().running();
                },
                30s, &registered));
        EXPECT_TRUE(runBounded(
                [name] {
                    return defaultServiceManager()->checkService(String16(name.c_str())) !=
                           nullptr;
                },
                30s, &looked));
        const pid_t servicePid = peer.process().pid();
        EXPECT_TRUE(runBounded(
                [b, servicePid] {
                    Parcel data, reply;
                    return b->transact(peer::GET_PID, data, &reply) == OK &&
                           reply.readInt32() == servicePid;
                },
                30s, &called));
        std::printf("[ measured ] %s, %d peers not reading: registration %lld ms, lookup %lld ms, "
                    "call %lld ms\n",
                    c.name, kPeers, (long long)registered.count(), (long long)looked.count(),
                    (long long)called.count());
        // Well before the peers that do not read are cut off: nobody waited for that.
        EXPECT_LT(registered.count(), hostbinder::kWriteDeadlineMs);
        EXPECT_LT(looked.count(), hostbinder::kWriteDeadlineMs);
        EXPECT_LT(called.count(), hostbinder::kWriteDeadlineMs);
        for (auto& f : floods) {
            auto line = f->readLine(30s);
            EXPECT_EQ(line.value_or("<nothing>"), "cut off");
        }
        if (std::string(c.target) != "-") {
            expectedLines += kPeers;
            EXPECT_TRUE(waitFor([&] {
                const std::string text = peer.process().stderrText();
                return linesWith(text, "took none of our bytes") +
                               linesWith(text, "leaves more unread") ==
                       expectedLines;
            })) << peer.process().stderrText();
        }
    }
    Parcel data, reply;
    EXPECT_EQ(b->transact(peer::GET_PID, data, &reply), OK);
}

// A peer whose listening backlog is full and that accepts nothing holds up only the threads
// that dial it, each for a bounded time: a service whose every pool thread is handed a binder
// of that peer (and so dials it) answers each of those calls, and serves an honest call
// meanwhile. The raw connections speak as this process, which holds the service's object.
TEST_F(HostBinder, APeerThatAcceptsNothingHoldsUpOnlyItsDialers) {
    using hostbinder::FrameHeader;
    using hostbinder::FrameType;
    Peer peer("dialing.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    const uint64_t object = b->remoteBinder()->objectId();
    // The silent peer: an endpoint of this process's pid that listens and never accepts.
    const uint64_t silent = strangerEndpoint();
    char file[32];
    std::snprintf(file, sizeof(file), "/ep-%016llx", (unsigned long long)silent);
    const std::string silentPath = std::string(std::getenv("HOST_BINDER_DIR")) + file;
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, silentPath.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> backlog;
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        backlog.push_back(fd);
    }
    // More calls than the service has pool threads, each carrying the silent peer's binder.
    struct Record {
        hostbinder::BinderRecord rec;
        uint32_t offset;
    } __attribute__((packed));
    const Record payload{{hostbinder::BinderRecord::kObject, 0, silent, 1}, 0};
    std::vector<int> calls;
    for (int i = 0; i < 20; ++i) {
        int fd = rawConnect(socketOf(b));
        ASSERT_GE(fd, 0);
        const auto hello = rawHello(hostbinder::Transport::get().selfEndpoint(),
                                    hostbinder::ConnectionRole::kCall);
        FrameHeader h = hostbinder::transactionFrame(100 + i, object, peer::GET_PID, 0);
        h.dataSize = sizeof(hostbinder::BinderRecord);
        h.objectCount = 1;
        ASSERT_EQ(::send(fd, &hello, sizeof(hello), MSG_NOSIGNAL), ssize_t(sizeof(hello)));
        ASSERT_EQ(::send(fd, &h, sizeof(h), MSG_NOSIGNAL), ssize_t(sizeof(h)));
        ASSERT_EQ(::send(fd, &payload, sizeof(payload), MSG_NOSIGNAL), ssize_t(sizeof(payload)));
        calls.push_back(fd);
    }
    const pid_t servicePid = peer.process().pid();
    std::chrono::milliseconds took{};
    EXPECT_TRUE(runBounded(
            [b, servicePid] {
                Parcel data, reply;
                return b->transact(peer::GET_PID, data, &reply) == OK &&
                       reply.readInt32() == servicePid;
            },
            30s, &took));
    std::printf("[ measured ] an honest call while 20 calls dial a peer that accepts nothing: "
                "%lld ms\n",
                (long long)took.count());
    for (int fd : calls) {
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        FrameHeader answer{};
        ASSERT_EQ(::recv(fd, &answer, sizeof(answer), MSG_WAITALL), ssize_t(sizeof(answer)));
        EXPECT_EQ(answer.type, uint32_t(FrameType::kReply));
        EXPECT_EQ(answer.status, OK);
        std::vector<uint8_t> rest(answer.dataSize + answer.objectCount * 4u);
        if (!rest.empty()) {
            ASSERT_EQ(::recv(fd, rest.data(), rest.size(), MSG_WAITALL), ssize_t(rest.size()));
        }
        // Gone on purpose: the service still counts this process alive.
        const FrameHeader bye = hostbinder::goodbyeFrame();
        (void)::send(fd, &bye, sizeof(bye), MSG_NOSIGNAL);
        ::close(fd);
    }
    EXPECT_NE(peer.process().stderrText().find("took no new connection"), std::string::npos)
            << peer.process().stderrText();
    for (int fd : backlog) ::close(fd);
    ::close(listener);
    ::unlink(silentPath.c_str());
    Parcel data, reply;
    EXPECT_EQ(b->transact(peer::GET_PID, data, &reply), OK);
}

// A peer whose stream ends inside a frame is let go at the end, whatever payload the frame's
// header announced: not read again and again until the frame's deadline cuts it off as stalled.
TEST_F(HostBinder, StreamEndedInsideAFrameIsLetGoAtItsEnd) {
    Peer peer("ended.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    const std::vector<uint8_t> bytes(512, 0x5a);
    // A payload that fits the read buffer, and one that is read straight into its parcel.
    for (const size_t size : {size_t(256), size_t(hostbinder::kMaxParcelSize)}) {
        SCOPED_TRACE(size);
        int fd = rawConnect(socketOf(b));
        ASSERT_GE(fd, 0);
        const auto hello = rawHello(strangerEndpoint(), hostbinder::ConnectionRole::kCall);
        EXPECT_EQ(::send(fd, &hello, sizeof(hello), MSG_NOSIGNAL), ssize_t(sizeof(hello)));
        auto h = hostbinder::frameHeader(hostbinder::FrameType::kTransaction, 1, 0);
        h.dataSize = uint32_t(size);
        EXPECT_EQ(::send(fd, &h, sizeof(h), MSG_NOSIGNAL), ssize_t(sizeof(h)));
        const size_t sent = std::min(size / 2, bytes.size());
        EXPECT_EQ(::send(fd, bytes.data(), sent, MSG_NOSIGNAL), ssize_t(sent));
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(cutOff(fd));
        ::close(fd);
    }
    EXPECT_EQ(peer.process().stderrText().find("stalled inside a frame"), std::string::npos)
            << peer.process().stderrText();
    Parcel data, reply;
    EXPECT_EQ(b->transact(peer::GET_PID, data, &reply), OK);
}

// A peer that sends descriptors that no record names (they would pile up until the process
// has none left), or that stops inside a control frame, is cut off, and what it held goes.
TEST_F(HostBinder, StrayDescriptorsOrAnUnfinishedControlFrameCutThePeerOff) {
    using hostbinder::FrameHeader;
    using hostbinder::FrameType;
    Peer peer("persisted.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    vttest::BinderEnv* env = vttest::installedBinderEnv();
    ASSERT_NE(env, nullptr);
    const std::string sm = std::string(std::getenv("HOST_BINDER_DIR")) + "/servicemanager";
    auto countFds = [](pid_t pid) {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++n;
        }
        return n;
    };
    auto open = [&](const std::string& path, hostbinder::ConnectionRole role) {
        int fd = rawConnect(path);
        const auto hello = rawHello(strangerEndpoint(), role);
        EXPECT_EQ(::send(fd, &hello, sizeof(hello), MSG_NOSIGNAL), ssize_t(sizeof(hello)));
        return fd;
    };
    const struct {
        const char* name;
        std::function<void(int fd)> send;
        bool toServiceManager;
        hostbinder::ConnectionRole role;
    } cases[] = {
            {"descriptors that no record names",
             [](int fd) {
                 // Calls on the context object, open to all, each with descriptors along.
                 int spare[8];
                 for (int& s : spare) s = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                 for (int i = 0; i < 50; ++i) {
                     FrameHeader h = hostbinder::transactionFrame(1 + i, 0, 1, 0);
                     iovec iov{&h, sizeof(h)};
                     alignas(cmsghdr) char control[CMSG_SPACE(sizeof(spare))];
                     msghdr msg{};
                     msg.msg_iov = &iov;
                     msg.msg_iovlen = 1;
                     msg.msg_control = control;
                     msg.msg_controllen = sizeof(control);
                     cmsghdr* cm = CMSG_FIRSTHDR(&msg);
                     cm->cmsg_level = SOL_SOCKET;
                     cm->cmsg_type = SCM_RIGHTS;
                     cm->cmsg_len = CMSG_LEN(sizeof(spare));
                     std::memcpy(CMSG_DATA(cm), spare, sizeof(spare));
                     if (::sendmsg(fd, &msg, MSG_NOSIGNAL) < 0) break;
                 }
                 for (int s : spare) ::close(s);
             },
             true, hostbinder::ConnectionRole::kCall},
            {"a control frame that never ends",
             [](int fd) {
                 const FrameHeader h = hostbinder::releaseFrame(1, 1);
                 ASSERT_EQ(::send(fd, &h, 20, MSG_NOSIGNAL), 20);
             },
             false, hostbinder::ConnectionRole::kControl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t target = c.toServiceManager ? env->serviceManagerPid() : peer.process().pid();
        const size_t fdsBefore = countFds(target);
        int fd = open(c.toServiceManager ? sm : socketOf(b), c.role);
        c.send(fd);
        EXPECT_TRUE(cutOff(fd));
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return countFds(target) <= fdsBefore; }))
                << countFds(target) << " descriptors, " << fdsBefore << " before";
    }
    Parcel data, reply;
    EXPECT_EQ(b->transact(peer::GET_PID, data, &reply), OK);
}

// A peer reaches only objects that were handed to it. A stranger (an endpoint of our own pid
// that was never sent anything) that names the service's object is refused an acquisition,
// and cut off when it calls, releases, or passes the object on.
TEST_F(HostBinder, ObjectsThatWereNotHandedCannotBeNamed) {
    using hostbinder::FrameHeader;
    using hostbinder::FrameType;
    Peer peer("guarded.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    const uint64_t object = b->remoteBinder()->objectId();
    EXPECT_NE(object, 0u);
    auto connect = [&](hostbinder::ConnectionRole role) {
        int fd = rawConnect(socketOf(b));
        const auto hello = rawHello(strangerEndpoint(), role);
        EXPECT_EQ(::send(fd, &hello, sizeof(hello), MSG_NOSIGNAL), ssize_t(sizeof(hello)));
        return fd;
    };
    {
        int fd = connect(hostbinder::ConnectionRole::kControl);
        const FrameHeader acquire = hostbinder::frameHeader(FrameType::kAcquire, 7, object);
        ASSERT_EQ(::send(fd, &acquire, sizeof(acquire), MSG_NOSIGNAL), ssize_t(sizeof(acquire)));
        FrameHeader answer{};
        ASSERT_EQ(::recv(fd, &answer, sizeof(answer), MSG_WAITALL), ssize_t(sizeof(answer)));
        EXPECT_EQ(answer.type, uint32_t(FrameType::kAcquireReply));
        EXPECT_EQ(answer.status, PERMISSION_DENIED);
        ::close(fd);
    }
    auto call = hostbinder::frameHeader(FrameType::kTransaction, 8, object, peer::GET_PID);
    const struct {
        const char* name;
        hostbinder::ConnectionRole role;
        FrameHeader frame;
    } cases[] = {
            {"call", hostbinder::ConnectionRole::kCall, call},
            {"release", hostbinder::ConnectionRole::kControl,
             hostbinder::frameHeader(FrameType::kRelease, 0, object, 1)},
            {"grant", hostbinder::ConnectionRole::kControl,
             hostbinder::grantFrame(9, object, strangerEndpoint())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect(c.role);
        ASSERT_EQ(::send(fd, &c.frame, sizeof(c.frame), MSG_NOSIGNAL), ssize_t(sizeof(c.frame)));
        EXPECT_TRUE(cutOff(fd));
        ::close(fd);
    }
    // The process that was handed it is served as before.
    Parcel data, reply;
    EXPECT_EQ(b->transact(peer::GET_PID, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), peer.process().pid());
}

// The state letter of a process (/proc/PID/stat), or 0.
char procState(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char line[512];
    const bool read = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    return rest != nullptr && rest[1] == ' ' ? rest[2] : 0;
}

// A stopped service (SIGSTOP, a debugger) holds up nobody else: lookups of it, many at once,
// hold the service manager's threads for one answer deadline at most and find nothing, while
// a lookup and a registration of other services go through; once it goes on, it is found and
// served again.
TEST_F(HostBinder, AStoppedServiceHoldsUpNoOtherLookup) {
    Peer stopped("stopped.svc");
    Peer awake("awake.svc");
    ASSERT_NE(stopped.binder(), nullptr);
    ASSERT_NE(awake.binder(), nullptr);
    const pid_t stoppedPid = stopped.process().pid();
    ASSERT_TRUE(stopped.process().kill(SIGSTOP));
    ASSERT_TRUE(waitFor([&] { return procState(stoppedPid) == 'T'; }));
    // More lookups at once than the service manager has pool threads.
    constexpr int kLookups = 30;
    std::atomic<int> done{0};
    std::vector<std::thread> lookups;
    for (int i = 0; i < kLookups; ++i) {
        lookups.emplace_back([&done] {
            (void)defaultServiceManager()->checkService(String16("stopped.svc"));
            ++done;
        });
    }
    std::chrono::milliseconds looked{}, registered{};
    EXPECT_TRUE(runBounded(
            [] { return defaultServiceManager()->checkService(String16("awake.svc")) != nullptr; },
            30s, &looked));
    EXPECT_TRUE(runBounded(
            [] {
                Peer late("late.svc");
                return late.process().running() && late.binder() != nullptr;
            },
            30s, &registered));
    EXPECT_TRUE(waitFor([&] { return done.load() == kLookups; }, 30s));
    for (std::thread& t : lookups) t.join();
    std::printf("[ measured ] %d lookups of a stopped service: a lookup of another %lld ms, a "
                "registration and lookup %lld ms\n",
                kLookups, (long long)looked.count(), (long long)registered.count());
    // Bounded by one answer deadline and some, well under the old wait per lookup.
    EXPECT_LT(looked.count(), 2 * hostbinder::kAnswerDeadlineMs);
    EXPECT_LT(registered.count(), 3 * hostbinder::kAnswerDeadlineMs);
    ASSERT_TRUE(stopped.process().kill(SIGCONT));
    sp<IBinder> again;
    EXPECT_TRUE(waitFor([&] { return (again = stopped.binder()) != nullptr; }));
    ASSERT_NE(again, nullptr);
    Parcel data, reply;
    EXPECT_EQ(again->transact(peer::GET_PID, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), stoppedPid);
}

// A folder has one service manager: a second one started beside a live one (running or
// stopped) does not start, says which one serves, and leaves it its socket.
TEST_F(HostBinder, ASecondServiceManagerDoesNotStartBesideALiveOne) {
    vttest::BinderEnv* env = vttest::installedBinderEnv();
    ASSERT_NE(env, nullptr);
    const pid_t live = env->serviceManagerPid();
    const std::string sock = env->dir() + "/servicemanager";
    struct stat before {};
    ASSERT_EQ(::stat(sock.c_str(), &before), 0);
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "the live one stopped" : "the live one running");
        if (stop) ASSERT_EQ(::kill(live, SIGSTOP), 0);
        ChildProcess second;
        ASSERT_TRUE(second.start({vttest::buildPath("bin/servicemanager")}));
        const std::optional<int> status = second.wait(20s);
        if (stop) ASSERT_EQ(::kill(live, SIGCONT), 0);
        ASSERT_TRUE(status.has_value()) << "the second one still runs";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
        EXPECT_NE(second.stderrText().find("servicemanager pid " + std::to_string(live) +
                                           " already serves " + env->dir()),
                  std::string::npos)
                << second.stderrText();
        struct stat after {};
        ASSERT_EQ(::stat(sock.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    Peer peer("beside.svc");
    EXPECT_NE(peer.binder(), nullptr);
}

// A service manager's socket is never seen with the umask's mode or not yet listening: a
// process that finds it, however soon after the start, finds it owner-only and answering.
TEST_F(HostBinder, AServiceManagersSocketIsOwnerOnlyAndListeningFromTheMomentItAppears) {
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::string dir = vttest::tempTemplate("sm-mode-");
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        const std::string sock = dir + "/servicemanager";
        const std::map<std::string, std::string> env{{"HOST_BINDER_DIR", dir}};
        ChildProcess sm;
        ASSERT_TRUE(sm.start({vttest::buildPath("bin/servicemanager")}, env));
        // Looked at as fast as this thread can, so that a moment between the bind and the
        // mode's change is seen.
        struct stat st {};
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (::stat(sock.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_EQ(::stat(sock.c_str(), &st), 0) << "no socket within 20 s";
        const mode_t seen = st.st_mode & 0777;
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
        const bool answered =
                ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        const int connectErr = errno;
        ::close(probe);
        EXPECT_EQ(seen, 0600u);
        EXPECT_TRUE(answered) << std::strerror(connectErr);
        ASSERT_TRUE(sm.kill(SIGKILL));
        ASSERT_TRUE(sm.wait(20s).has_value());
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        if (::testing::Test::HasFailure()) break;
    }
}

// Service managers started in one folder at the same moment, again and again: in each round
// exactly one lives and listens, every other one ends at once naming it, and its socket is
// never removed by them. A dead one's stale socket is replaced by the next one.
TEST_F(HostBinder, ServiceManagersStartedAtOnceLeaveExactlyOne) {
    constexpr int kRounds = 25;
    constexpr int kAtOnce = 6;
    int roundsWithMoreThanOne = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::string dir = vttest::tempTemplate("sm-race-");
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        const std::map<std::string, std::string> env{{"HOST_BINDER_DIR", dir}};
        std::vector<std::unique_ptr<ChildProcess>> sms;
        // A round after the first starts over the stale socket of the last round's survivor,
        // killed as a crash would.
        for (int i = 0; i < kAtOnce; ++i) {
            sms.push_back(std::make_unique<ChildProcess>());
            ASSERT_TRUE(sms.back()->start({vttest::buildPath("bin/servicemanager")}, env));
        }
        const std::string sock = dir + "/servicemanager";
        // The losers end on their own; whoever still runs after that is the winner.
        std::vector<ChildProcess*> alive;
        EXPECT_TRUE(waitFor([&] {
            alive.clear();
            for (auto& sm : sms) {
                if (sm->running() && !sm->wait(0ms).has_value()) alive.push_back(sm.get());
            }
            return alive.size() <= 1 && ::access(sock.c_str(), F_OK) == 0;
        }, 30s)) << alive.size() << " still run";
        if (alive.size() > 1) ++roundsWithMoreThanOne;
        ASSERT_EQ(alive.size(), 1u);
        const pid_t winner = alive.front()->pid();
        for (auto& sm : sms) {
            if (sm.get() == alive.front()) continue;
            EXPECT_NE(sm->stderrText().find("servicemanager pid " + std::to_string(winner) +
                                            " already serves " + dir),
                      std::string::npos)
                    << sm->stderrText();
        }
        // The winner is the one that listens on the socket.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
        ucred cred{};
        socklen_t len = sizeof(cred);
        EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
        ::close(probe);
        EXPECT_EQ(cred.pid, winner);
        // Killed as a crash would: its socket stays, and the next one replaces it.
        ASSERT_TRUE(alive.front()->kill(SIGKILL));
        ASSERT_TRUE(alive.front()->wait(20s).has_value());
        ChildProcess next;
        ASSERT_TRUE(next.start({vttest::buildPath("bin/servicemanager")}, env));
        EXPECT_TRUE(waitFor([&] {
            const int p = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ucred c{};
            socklen_t l = sizeof(c);
            const bool up = ::connect(p, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                            ::getsockopt(p, SOL_SOCKET, SO_PEERCRED, &c, &l) == 0 &&
                            c.pid == next.pid();
            ::close(p);
            return up;
        })) << next.stderrText();
        ASSERT_TRUE(next.kill(SIGKILL));
        (void)next.wait(20s);
        std::filesystem::remove_all(dir);
    }
    std::printf("[ measured ] %d rounds of %d service managers at once: %d left more than one\n",
                kRounds, kAtOnce, roundsWithMoreThanOne);
}

// What an owner holds for a grantee on a grant, only the process that made the grant takes
// back: another holder's ungrant for that grantee changes nothing, and is no fault. The raw
// connections speak as this process (the holder that grants) and as two strangers of our pid
// (a second holder, and the grantee).
TEST_F(HostBinder, AGrantIsTakenBackOnlyByItsSender) {
    using hostbinder::FrameHeader;
    using hostbinder::FrameType;
    Peer peer("granted.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    auto live = [&] {
        Parcel data, reply;
        return b->transact(peer::LIVE_OBJECTS, data, &reply) == OK ? reply.readInt32() : -1;
    };
    auto newObject = [&] {
        Parcel data, reply;
        EXPECT_EQ(b->transact(peer::NEW_OBJECT, data, &reply), OK);
        return reply.readStrongBinder();
    };
    const int base = live();
    sp<IBinder> passed = newObject();  // passed on, and then let go of by this process
    sp<IBinder> marker = newObject();  // let go of after it: its end says that went through
    ASSERT_NE(passed, nullptr);
    ASSERT_NE(marker, nullptr);
    ASSERT_EQ(live(), base + 2);
    const uint64_t object = passed->remoteBinder()->objectId();
    auto connect = [&](uint64_t endpoint) {
        int fd = rawConnect(socketOf(b));
        const auto hello = rawHello(endpoint, hostbinder::ConnectionRole::kControl);
        EXPECT_EQ(::send(fd, &hello, sizeof(hello), MSG_NOSIGNAL), ssize_t(sizeof(hello)));
        return fd;
    };
    auto ask = [](int fd, const FrameHeader& h) {
        EXPECT_EQ(::send(fd, &h, sizeof(h), MSG_NOSIGNAL), ssize_t(sizeof(h)));
        FrameHeader answer{};
        EXPECT_EQ(::recv(fd, &answer, sizeof(answer), MSG_WAITALL), ssize_t(sizeof(answer)));
        EXPECT_EQ(answer.type, uint32_t(FrameType::kAcquireReply));
        return answer.status;
    };
    const uint64_t other = strangerEndpoint();
    const uint64_t grantee = strangerEndpoint();
    const int holder = connect(hostbinder::Transport::get().selfEndpoint());
    EXPECT_EQ(ask(holder, hostbinder::grantFrame(1, object, grantee, true)), OK);
    EXPECT_EQ(ask(holder, hostbinder::grantFrame(2, object, other, false)), OK);
    // The other holder takes back what it never granted; an acquisition of an object it was
    // never handed, answered after it, shows that the owner read it and kept the connection.
    const int second = connect(other);
    const FrameHeader ungrant = hostbinder::ungrantFrame(object, grantee);
    ASSERT_EQ(::send(second, &ungrant, sizeof(ungrant), MSG_NOSIGNAL), ssize_t(sizeof(ungrant)));
    EXPECT_EQ(ask(second, hostbinder::acquireFrame(3, object ^ 1)), PERMISSION_DENIED);
    // This process lets go; once the marker is gone, its release of the object was read too.
    passed.clear();
    marker.clear();
    EXPECT_TRUE(waitFor([&] { return live() <= base + 1; }));
    EXPECT_EQ(live(), base + 1) << "the grantee's object went with another holder's ungrant";
    const int taker = connect(grantee);
    const uint64_t self = hostbinder::Transport::get().selfEndpoint();
    EXPECT_EQ(ask(taker, hostbinder::acquireFrame(4, object, self)), OK);
    // The grantee ends (a death): what it held goes.
    ::close(taker);
    EXPECT_TRUE(waitFor([&] { return live() == base; }));
    const FrameHeader bye = hostbinder::goodbyeFrame();
    (void)::send(holder, &bye, sizeof(bye), MSG_NOSIGNAL);
    ::close(holder);
    ::close(second);
}

// A fresh process that looks `name` up and calls it: the pid it was answered, or -1.
pid_t pidSeenByAFreshProcess(const std::string& name) {
    ChildProcess client;
    if (!client.start({vttest::buildPath("tests/host/binder_peer"), "call", name})) return -1;
    auto line = client.readLine(20s);
    (void)client.wait(20s);
    if (!line || line->rfind("pid ", 0) != 0) return -1;
    return pid_t(std::atoi(line->c_str() + 4));
}

// Processes that greet a peer and close their connection with a goodbye, one after another,
// each leave the peer nothing: were each an entry of a process that has not reached it yet,
// the service would soon refuse the service manager's grants for new clients (past the cap
// on such processes) and cut it off, and every new lookup of it would fail. Both the
// service and the service manager are greeted, on a control and on a call connection.
TEST_F(HostBinder, ProcessesThatSayGoodbyeLeaveNoEntryBehind) {
    Peer peer("goodbye.svc");
    sp<IBinder> b = peer.binder();
    ASSERT_NE(b, nullptr);
    const std::string sm = std::string(std::getenv("HOST_BINDER_DIR")) + "/servicemanager";
    const std::string svc = socketOf(b);
    constexpr int kProcesses = 300;  // above the cap of 256 processes that never reached us
    const struct {
        const char* name;
        hostbinder::ConnectionRole role;
    } cases[] = {{"control", hostbinder::ConnectionRole::kControl},
                 {"call", hostbinder::ConnectionRole::kCall}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A child of this threaded process forks the short-lived processes and allocates
        // nothing meanwhile.
        const pid_t forker = ::fork();
        ASSERT_GE(forker, 0);
        if (forker == 0) {
            int failed = 0;
            for (int i = 0; i < kProcesses; ++i) {
                const pid_t one = ::fork();
                if (one == 0) {
                    for (const std::string* path : {&svc, &sm}) {
                        const int fd = rawConnect(*path);
                        if (fd < 0) _exit(1);
                        const uint64_t me = (uint64_t(uint32_t(getpid())) << 32) | 1;
                        const auto hello = rawHello(me, c.role);
                        const auto bye = hostbinder::goodbyeFrame();
                        if (::send(fd, &hello, sizeof(hello), MSG_NOSIGNAL) != sizeof(hello) ||
                            ::send(fd, &bye, sizeof(bye), MSG_NOSIGNAL) != sizeof(bye)) {
                            _exit(1);
                        }
                        // The goodbye is read before the end of the socket.
                        char byte;
                        (void)::recv(fd, &byte, 1, 0);
                        ::close(fd);
                    }
                    _exit(0);
                }
                int status = 0;
                if (one < 0 || ::waitpid(one, &status, 0) != one || status != 0) ++failed;
            }
            _exit(failed == 0 ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(forker, &status, 0), forker);
        ASSERT_EQ(status, 0) << "every short-lived process greeted and said goodbye";
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pidSeenByAFreshProcess("goodbye.svc"), peer.process().pid()) << i;
        }
    }
}

// A live peer whose socket is deleted, or taken by another process, is unreachable for
// anyone who dials it: it counts as dead, once, for its clients, and calls answer
// DEAD_OBJECT.
TEST_F(HostBinder, ADeletedOrReplacedSocketIsTheDeathOfItsPeer) {
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "deleted");
        Peer peer(replaced ? "replaced.svc" : "deleted.svc");
        sp<IBinder> b = peer.binder();
        ASSERT_NE(b, nullptr);
        sp<DeathCounter> death = new DeathCounter;
        ASSERT_EQ(b->linkToDeath(death), OK);
        const std::string path = socketOf(b);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        int impostor = -1;
        if (replaced) {
            impostor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            ASSERT_EQ(::bind(impostor, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            ASSERT_EQ(::listen(impostor, 8), 0);
        }
        EXPECT_TRUE(waitFor([&] { return death->count.load() > 0; }));
        Parcel data, reply;
        EXPECT_EQ(b->transact(peer::GET_PID, data, &reply), DEAD_OBJECT);
        // A new thread, which dials afresh, is told the same.
        std::thread([&] {
            Parcel d, r;
            EXPECT_EQ(b->transact(peer::GET_PID, d, &r), DEAD_OBJECT);
        }).join();
        EXPECT_EQ(death->count.load(), 1);
        if (impostor >= 0) ::close(impostor);
    }
}

// A process's socket file goes with it on a clean exit (a return from main, or exit()). One
// that a killed process left behind is cleared by the next process that starts, and no live
// process's socket ever is.
TEST_F(HostBinder, SocketFilesGoWithTheirProcess) {
    Peer live("alive.svc");
    sp<IBinder> alive = live.binder();
    ASSERT_NE(alive, nullptr);
    const std::string liveSocket = socketOf(alive);
    const struct {
        const char* name;
        bool clean;
    } cases[] = {{"return from main", true}, {"exit()", true}, {"SIGKILL", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        {
            Peer ending("ending.svc");
            sp<IBinder> b = ending.binder();
            ASSERT_NE(b, nullptr);
            path = socketOf(b);
            ASSERT_EQ(::access(path.c_str(), F_OK), 0);
            ChildProcess& proc = ending.process();
            if (std::string(c.name) == "return from main") {
                ASSERT_TRUE(proc.writeLine("quit"));
            } else if (c.clean) {
                ASSERT_TRUE(proc.writeLine("exit"));
            } else {
                ASSERT_TRUE(proc.kill(SIGKILL));
            }
            auto status = proc.wait(20s);
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(c.clean, WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        }
        EXPECT_EQ(::access(path.c_str(), F_OK) == 0, !c.clean) << path;
        // The next process that starts clears what a dead one left, and calls the live one.
        EXPECT_EQ(pidSeenByAFreshProcess("alive.svc"), live.process().pid());
        EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
        EXPECT_EQ(::access(liveSocket.c_str(), F_OK), 0);
    }
    Parcel data, reply;
    EXPECT_EQ(alive->transact(peer::GET_PID, data, &reply), OK);
}

TEST_F(HostBinder, SocketsAreOwnerOnlyAndOtherUsersAreRefused) {
    const std::string dir = std::getenv("HOST_BINDER_DIR");
    const std::string sm = dir + "/servicemanager";
    struct stat st;
    ASSERT_EQ(::stat(sm.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Peer peer("private.svc");
    // Open the file modes wide so that only the credential check stands in the way.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sm.c_str(), 0666), 0);
    // The other user refuses a binder folder that is not its own, so it gets one, in which the
    // service manager's name leads to our socket.
    char own[] = "/tmp/vtb-other-XXXXXX";
    ASSERT_NE(::mkdtemp(own), nullptr);
    ASSERT_EQ(::symlink(sm.c_str(), (std::string(own) + "/servicemanager").c_str()), 0);
    ASSERT_EQ(::chown(own, 65534, 65534), 0);
    ChildProcess other;
    ASSERT_TRUE(other.start({vttest::buildPath("tests/host/binder_peer"), "as-user", "65534",
                             "private.svc"},
                            {{"HOST_BINDER_DIR", own}}));
    auto line = other.readLine(20s);
    EXPECT_EQ(line.value_or("<nothing>"), "none") << other.stderrText();
    EXPECT_TRUE(other.wait(20s).has_value());
    ASSERT_EQ(::chmod(sm.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    std::error_code ignored;
    std::filesystem::remove_all(own, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    vttest::InstallBinderEnv();
    return RUN_ALL_TESTS();
}
