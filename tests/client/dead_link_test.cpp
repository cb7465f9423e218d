// The service client's lookup answered with a binder whose death this process was already
// told of: a service manager that has not yet forgotten a crashed service hands out the same,
// dead binder, and a link to it answers DEAD_OBJECT. The client must not keep it (no request
// would ever reach a service again, and no death notice would come): it asks again and
// connects to the service once it is back.
//
// The service manager is a stand-in of this test's own, installed before anything asks for the
// process's service manager: it answers the lookup with the dead binder once when told to, and
// passes every other query on to the world's real service manager.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gui/IGraphicBufferProducer.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "BinderEnv.h"
#include "LogCapture.h"
#include "VTClient.h"
#include "VtService.h"

using android::IBinder;
using android::IServiceManager;
using android::sp;
using android::String16;
using android::Vector;
using VTService::VTClient;

// ---- the Java bridge's notify: the service-died events, counted ----

namespace {
std::mutex gLock;
std::condition_variable gChanged;
int gServiceDied = 0;

bool waitForServiceDied(int n) {
    std::unique_lock<std::mutex> hold(gLock);
    return gChanged.wait_for(hold, std::chrono::seconds(20), [&] { return gServiceDied >= n; });
}
}  // namespace

void notify(int /*id*/, int msg, int, int, int, const char*, const char*,
            const sp<android::IGraphicBufferProducer>&) {
    if (msg != VTService::VT_SRV_MSG_SERVICE_DIED) return;
    std::lock_guard<std::mutex> hold(gLock);
    ++gServiceDied;
    gChanged.notify_all();
}

namespace {

// The world's service manager, asked directly.
class RealServiceManager {
public:
    sp<IBinder> check(const String16& name) const {
#ifdef VT_PLATFORM_BINDER
        // The platform's service manager speaks its AIDL interface: checkService is its second
        // call, its reply a status word and the binder.
        const sp<IBinder> context = android::ProcessState::self()->getContextObject(nullptr);
        android::Parcel data, reply;
        if (data.writeInterfaceToken(String16("android.os.IServiceManager")) != android::OK ||
            data.writeString16(name) != android::OK ||
            context->transact(IBinder::FIRST_CALL_TRANSACTION + 1, data, &reply) != android::OK ||
            reply.readInt32() != 0) {
            return nullptr;
        }
        sp<IBinder> binder;
        if (reply.readNullableStrongBinder(&binder) != android::OK) return nullptr;
        return binder;
#else
        static const sp<IServiceManager> sm = IServiceManager::asInterface(
                android::ProcessState::self()->getContextObject(nullptr));
        return sm->checkService(name);
#endif
    }
};

// The stand-in: every lookup goes to the real service manager, but for one answer that the
// test arms with a binder of its choice. It keeps the last binder it handed out.
class StandInServiceManager : public IServiceManager {
public:
    sp<IBinder> getService(const String16& name) const override { return answer(name); }
    sp<IBinder> checkService(const String16& name) const override { return answer(name); }
    android::status_t addService(const String16&, const sp<IBinder>&, bool, int) override {
        return android::INVALID_OPERATION;
    }
    Vector<String16> listServices(int) override { return {}; }
#ifdef VT_PLATFORM_BINDER
    sp<IBinder> waitForService(const String16& name) override { return answer(name); }
    bool isDeclared(const String16&) override { return false; }
#endif

    void armOnce(const sp<IBinder>& binder) {
        std::lock_guard<std::mutex> hold(mLock);
        mArmed = binder;
        mQueriesSinceArmed = 0;
    }
    sp<IBinder> lastAnswer() const {
        std::lock_guard<std::mutex> hold(mLock);
        return mLast;
    }
    int queriesSinceArmed() const {
        std::lock_guard<std::mutex> hold(mLock);
        return mQueriesSinceArmed;
    }

protected:
    IBinder* onAsBinder() override { return nullptr; }

private:
    sp<IBinder> answer(const String16& name) const {
        sp<IBinder> armed;
        {
            std::lock_guard<std::mutex> hold(mLock);
            ++mQueriesSinceArmed;
            armed = std::move(mArmed);
            mArmed.clear();
        }
        sp<IBinder> binder = armed != nullptr ? armed : mReal.check(name);
        std::lock_guard<std::mutex> hold(mLock);
        if (binder != nullptr) mLast = binder;
        return binder;
    }

    RealServiceManager mReal;
    mutable std::mutex mLock;  // guards the members below; never held across a call
    mutable sp<IBinder> mArmed;
    mutable sp<IBinder> mLast;
    mutable int mQueriesSinceArmed = 0;
};

StandInServiceManager* gStandIn = nullptr;

// Told once the binder it is linked to died: the test's own proof that this process was told.
class Told : public IBinder::DeathRecipient {
public:
    void binderDied(const android::wp<IBinder>&) override {
        std::lock_guard<std::mutex> hold(mLock);
        mTold = true;
        mChanged.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> hold(mLock);
        return mChanged.wait_for(hold, std::chrono::seconds(20), [&] { return mTold; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mTold = false;
};

TEST(DeadLink, ALookupAnsweredWithABinderAlreadyToldDeadAsksAgain) {
    vttest::VtService first;
    ASSERT_TRUE(first.start()) << first.startFailure();
    const sp<VTClient> client = VTClient::getVTClient();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(first.nextTransaction("SETUP_VTSERVICE").has_value());
    // Held here, as anything else in a process may hold it: the same proxy, told of its death.
    const sp<IBinder> dead = gStandIn->lastAnswer();
    ASSERT_NE(dead, nullptr);
    const sp<Told> told = new Told();
    ASSERT_EQ(dead->linkToDeath(told), android::OK);

    ASSERT_TRUE(first.process().kill(SIGKILL));
    ASSERT_TRUE(first.process().wait(std::chrono::seconds(20)).has_value());
    ASSERT_TRUE(told.get()->wait()) << "this process was not told of the service's death";
    ASSERT_TRUE(waitForServiceDied(1));
    ASSERT_EQ(dead->linkToDeath(new Told()), android::DEAD_OBJECT)
            << "the platform links a recipient to a proxy already told of its death";

    // The service comes back, but the next lookup is first answered with the dead binder.
    vttest::VtService second;
    ASSERT_TRUE(second.start()) << second.startFailure();
    gStandIn->armOnce(dead);
    vttest::LogCapture::instance().clear();
    const sp<VTClient> again = VTClient::getVTClient();
    ASSERT_NE(again, nullptr);
    EXPECT_GE(gStandIn->queriesSinceArmed(), 2) << "the lookup did not ask again";
    EXPECT_EQ(vttest::LogCapture::instance().count(
                      ANDROID_LOG_ERROR, "[VTC] the service found is dead already; asking again"),
              1u);
    ASSERT_TRUE(second.nextTransaction("SETUP_VTSERVICE").has_value())
            << "the client never registered with the service that came back";
    EXPECT_EQ(again->setCamera(1, 2), android::OK);
    const auto camera = second.nextTransaction("SET_CAMERA");
    ASSERT_TRUE(camera.has_value());
    EXPECT_EQ((*camera)["camera"], 2);

    // And it watches the new service: its death is told too.
    ASSERT_TRUE(second.process().kill(SIGKILL));
    EXPECT_TRUE(waitForServiceDied(2));
}

}  // namespace

int main(int argc, char** argv) {
    vttest::LogCapture::install();
    // Before anything in this process asks for its service manager.
    gStandIn = new StandInServiceManager();
    android::setDefaultServiceManager(gStandIn);
    ::testing::InitGoogleTest(&argc, argv);
    vttest::InstallBinderEnv();
    return RUN_ALL_TESTS();
}
