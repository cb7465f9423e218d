// The service client against real servicemanager and vt-service processes, with a recording
// stand-in for the Java bridge's notify.
//
// The client's connection state is process-wide, so the tests of this binary run in the order
// written and each starts from the state the previous one left: no service yet, then a lookup
// that waits for the service, a connection, events, the service's death and return, and a
// release.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>

#include "BinderEnv.h"
#include "LogCapture.h"
#include "VTClient.h"
#include "VtService.h"

using android::sp;
using android::status_t;
using android::String8;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using VTService::VTClient;
using vttest::LogCapture;
using vttest::VtService;

// ---- the Java bridge's notify, recorded ----

namespace {

struct Event {
    int id, msg, arg1, arg2, arg3;
    bool str1Null, str2Null;
    std::string str1, str2;
    std::string producer;  // its name; empty for none
    bool hasProducer;
};

std::mutex gEventsLock;
std::condition_variable gEventsChanged;
std::vector<Event> gEvents;
std::function<void(int msg)> gOnNotify;  // runs in notify, on the delivering thread

std::vector<Event> events() {
    std::lock_guard<std::mutex> hold(gEventsLock);
    return gEvents;
}

bool waitForEvents(size_t n) {
    std::unique_lock<std::mutex> hold(gEventsLock);
    return gEventsChanged.wait_for(hold, std::chrono::seconds(20), [&] { return gEvents.size() >= n; });
}

void clearEvents() {
    std::lock_guard<std::mutex> hold(gEventsLock);
    gEvents.clear();
}

}  // namespace

void notify(int id, int msg, int arg1, int arg2, int arg3, const char* str1, const char* str2,
            const sp<android::IGraphicBufferProducer>& producer) {
    Event e{id, msg, arg1, arg2, arg3, str1 == nullptr, str2 == nullptr,
            str1 != nullptr ? str1 : "", str2 != nullptr ? str2 : "", "", producer != nullptr};
    if (producer != nullptr) e.producer = producer->getConsumerName().c_str();
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> hold(gEventsLock);
        hook = gOnNotify;
    }
    if (hook) hook(msg);
    std::lock_guard<std::mutex> hold(gEventsLock);
    gEvents.push_back(e);
    gEventsChanged.notify_all();
}

namespace {

LogCapture& logs() { return LogCapture::instance(); }

// The 19 operations, each with its "no service" message and a call with fixed arguments.
struct Operation {
    const char* name;
    const char* transaction;  // the service's name for it
    std::function<status_t(VTClient&)> call;
};

std::vector<Operation> operations() {
    static android::sensor_info_vilte records[2] = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    return {
            {"initialization", "INITIALIZATION", [](VTClient& c) { return c.initialization(2, 5, 7); }},
            {"finalization", "FINALIZATION", [](VTClient& c) { return c.finalization(1); }},
            {"setCamera", "SET_CAMERA", [](VTClient& c) { return c.setCamera(1, 0); }},
            {"setPreviewSurface", "SET_PREVIEW_SURFACE",
             [](VTClient& c) { return c.setPreviewSurface(3, nullptr); }},
            {"setDisplaySurface", "SET_DISPLAY_SURFACE",
             [](VTClient& c) { return c.setDisplaySurface(3, nullptr); }},
            {"setCameraParameters", "SET_CAMERA_PARAMETERS",
             [](VTClient& c) { return c.setCameraParameters(5, 2, records); }},
            {"setCameraParametersOnly", "SET_CAMERA_PARAMETERS_ONLY",
             [](VTClient& c) { return c.setCameraParametersOnly(2, records); }},
            {"setCameraParametersWithSim", "SET_CAMERA_PARAMETERS_WITH_SIM",
             [](VTClient& c) { return c.setCameraParametersWithSim(1, 2, 2, records); }},
            {"setDeviceOrientation", "SET_DEVICE_ORIENTATION",
             [](VTClient& c) { return c.setDeviceOrientation(1, 90); }},
            {"setUIMode", "SET_UI_MODE",
             [](VTClient& c) { return c.setUIMode(1, static_cast<VTService::VT_SRV_UI_MODE>(2)); }},
            {"requestSessionModify", "REQUEST_SESSION_MODIFY",
             [](VTClient& c) { return c.requestSessionModify(1, String8("cfg")); }},
            {"responseSessionModify", "RESPONSE_SESSION_MODIFY",
             [](VTClient& c) { return c.responseSessionModify(1, String8("cfg")); }},
            {"snapshot", "SNAPSHOT",
             [](VTClient& c) {
                 return c.snapshot(1, static_cast<VTService::VT_SRV_SNAPSHOT_TYPE>(0), String8("s"));
             }},
            {"startRecording", "START_RECORDING",
             [](VTClient& c) {
                 return c.startRecording(1, static_cast<VTService::VT_SRV_RECORD_TYPE>(0),
                                         String8("r"), 9);
             }},
            {"stopRecording", "STOP_RECORDING", [](VTClient& c) { return c.stopRecording(1); }},
            {"switchFeature", "SWITCH_FEATURE", [](VTClient& c) { return c.switchFeature(1, 2, 3); }},
            {"updateNetworkTable", "UPDATE_NETWORK_TABLE",
             [](VTClient& c) { return c.updateNetworkTable(true, 4, String8("t")); }},
            {"triggerGetOperatorId", "TRIGGER_GET_OPERATOR_ID",
             [](VTClient& c) { return c.triggerGetOperatorId(); }},
            {"tagSocketWithUid", "TAG_SOCKET_WITH_UID",
             [](VTClient& c) { return c.tagSocketWithUid(10123); }},
    };
}

void expectNoService(VTClient& client) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        logs().clear();
        EXPECT_EQ(op.call(client), android::NO_INIT);
        EXPECT_THAT(logs().vt(), ElementsAre(vttest::LogLine{ANDROID_LOG_INFO, "VT",
                                                             std::string("[VTC] ") + op.name +
                                                                     " : no service"}));
    }
}

// Runs the factory on a thread of its own, since it waits for the service. The thread is
// detached: should a test fail before the service comes, it must not hold up the exit.
std::future<sp<VTClient>> factoryAsync() {
    auto promise = std::make_shared<std::promise<sp<VTClient>>>();
    auto result = promise->get_future();
    std::thread([promise] { promise->set_value(VTClient::getVTClient()); }).detach();
    return result;
}

// The service process, shared by the tests in order.
VtService* gService = nullptr;
sp<VTClient> gFirst;

class Client : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete gService;
        gService = nullptr;
    }
};

TEST_F(Client, WithNoServiceEveryOperationAnswersNoInitWithItsMessage) {
    sp<VTClient> client = new VTClient();
    expectNoService(*client);
}

TEST_F(Client, FactoryWaitsForTheServiceThenLinksAndRegisters) {
    logs().clear();
    auto made = factoryAsync();
    // A query without an answer (getService gave up after its wait), then the service comes.
    ASSERT_TRUE(vttest::waitFor([] { return logs().count("[VTC] after getVTService") >= 1; }));
    gService = new VtService();
    ASSERT_TRUE(gService->start());
    ASSERT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    gFirst = made.get();
    ASSERT_NE(gFirst, nullptr);

    const auto setup = gService->nextTransaction("SETUP_VTSERVICE");
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ((*setup)["client"], 0);

    const auto texts = logs().vtTexts();
    const size_t before = logs().count(ANDROID_LOG_INFO, "[VTC] before getVTService");
    EXPECT_GE(before, 2u);
    EXPECT_EQ(logs().count(ANDROID_LOG_INFO, "[VTC] after getVTService"), before);
    EXPECT_EQ(logs().count(ANDROID_LOG_INFO, "[VTC] Add DeathNotifier"), 1u);
    // The queries alternate, and the lookup is bracketed by its entry and exit.
    std::vector<std::string> lookup;
    for (const auto& t : texts) {
        if (t == "[VTC] before getVTService" || t == "[VTC] after getVTService") lookup.push_back(t);
    }
    for (size_t i = 0; i < lookup.size(); ++i) {
        EXPECT_EQ(lookup[i], i % 2 == 0 ? "[VTC] before getVTService" : "[VTC] after getVTService");
    }
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "[VTC] getVTClient");
    EXPECT_EQ(texts[1], "[VTC] getVTService+");
    EXPECT_THAT(std::vector<std::string>(texts.end() - 3, texts.end()),
                ElementsAre("[VTC] Add DeathNotifier", "[VTC] getVTService-", "[VTC] mVTService != 0"));
}

TEST_F(Client, StatusesComeBackUnchangedAndNothingIsLogged) {
    ASSERT_NE(gService, nullptr);
    for (const int32_t status : {0, -5, 7}) {
        ASSERT_TRUE(gService->setStatus("*", status));
        for (const Operation& op : operations()) {
            SCOPED_TRACE(op.name);
            logs().clear();
            EXPECT_EQ(op.call(*gFirst), status);
            const auto rec = gService->nextTransaction(op.transaction);
            ASSERT_TRUE(rec.has_value());
            EXPECT_EQ((*rec)["status"], status);
            EXPECT_THAT(logs().vt(), IsEmpty());
        }
    }
    ASSERT_TRUE(gService->setStatus("*", 0));
}

TEST_F(Client, SecondFactoryCallMakesAndRegistersAnotherClientWithoutALookup) {
    logs().clear();
    const sp<VTClient> second = VTClient::getVTClient();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, gFirst);
    const auto setup = gService->nextTransaction("SETUP_VTSERVICE");
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ((*setup)["client"], 1);
    EXPECT_THAT(logs().vtTexts(), ElementsAre("[VTC] getVTClient", "[VTC] getVTService+",
                                              "[VTC] getVTService-", "[VTC] mVTService != 0"));
    // The older client forwards to the same, current service.
    EXPECT_EQ(gFirst->setCamera(4, 1), 0);
    const auto rec = gService->nextTransaction("SET_CAMERA");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ((*rec)["id"], 4);
}

TEST_F(Client, EventsReachNotifyWithTheirFields) {
    clearEvents();
    logs().clear();
    auto reply = gService->command({{"cmd", "event"}, {"id", 7}, {"msg", 100}, {"arg1", 1},
                                    {"arg2", 2}, {"arg3", 3}, {"str1", "a"}, {"str2", "b"}});
    ASSERT_TRUE(reply.has_value());
    reply = gService->command({{"cmd", "event"}, {"id", 8}, {"msg", 101}, {"producer", "peer-display"}});
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(waitForEvents(2));
    const auto got = events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 7);
    EXPECT_EQ(got[0].msg, 100);
    EXPECT_EQ(got[0].arg1, 1);
    EXPECT_EQ(got[0].arg2, 2);
    EXPECT_EQ(got[0].arg3, 3);
    EXPECT_EQ(got[0].str1, "a");
    EXPECT_EQ(got[0].str2, "b");
    EXPECT_FALSE(got[0].hasProducer);
    // Empty strings arrive as empty byte strings, not as null.
    EXPECT_FALSE(got[1].str1Null || got[1].str2Null);
    EXPECT_EQ(got[1].str1, "");
    EXPECT_TRUE(got[1].hasProducer);
    EXPECT_EQ(got[1].producer, "peer-display");
    EXPECT_EQ(logs().count(ANDROID_LOG_INFO, "[VTC] notifyCallback"), 2u);
}

// A registration that the service refuses yields the client all the same; it talks to the
// service like any other.
TEST_F(Client, ARefusedRegistrationStillReturnsTheClient) {
    ASSERT_TRUE(gService->setStatus("SETUP_VTSERVICE", android::BAD_VALUE));
    logs().clear();
    const sp<VTClient> client = VTClient::getVTClient();
    ASSERT_TRUE(gService->setStatus("SETUP_VTSERVICE", 0));
    ASSERT_NE(client, nullptr);
    const auto setup = gService->nextTransaction("SETUP_VTSERVICE");
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ((*setup)["status"], android::BAD_VALUE);
    EXPECT_THAT(logs().vtTexts(), ElementsAre("[VTC] getVTClient", "[VTC] getVTService+",
                                              "[VTC] getVTService-", "[VTC] mVTService != 0"));
    EXPECT_EQ(client->setCamera(2, 1), 0);
    const auto rec = gService->nextTransaction("SET_CAMERA");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ((*rec)["id"], 2);
}

// The client's own death-recipient operation (nothing links it, but it is one) passes the
// service-died event through the client and does nothing else: it logs only the event's
// "[VTC] notifyCallback", not the death path's "[VTC] binderDied", and the service is kept.
TEST_F(Client, ItsOwnBinderDiedPassesTheServiceDiedEventAndKeepsTheService) {
    clearEvents();
    logs().clear();
    const sp<VTClient> client = new VTClient();
    client->binderDied(android::wp<android::IBinder>());
    ASSERT_TRUE(waitForEvents(1));
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, -1);
    EXPECT_EQ(got[0].msg, 8002);
    EXPECT_EQ(got[0].arg1 | got[0].arg2 | got[0].arg3, 0);
    EXPECT_FALSE(got[0].str1Null || got[0].str2Null);
    EXPECT_EQ(got[0].str1 + got[0].str2, "");
    EXPECT_FALSE(got[0].hasProducer);
    EXPECT_THAT(logs().vt(), ElementsAre(vttest::LogLine{ANDROID_LOG_INFO, "VT", "[VTC] notifyCallback"}));

    // Still connected: requests reach the service, through this client and the first.
    logs().clear();
    EXPECT_EQ(client->setCamera(5, 1), 0);
    EXPECT_EQ(gFirst->stopRecording(6), 0);
    ASSERT_TRUE(gService->nextTransaction("SET_CAMERA").has_value());
    ASSERT_TRUE(gService->nextTransaction("STOP_RECORDING").has_value());
    EXPECT_THAT(logs().vt(), IsEmpty());
    EXPECT_EQ(events().size(), 1u);  // and no death of the real kind came
}

TEST_F(Client, DeathIsAnnouncedOnceThenRequestsAnswerNoInitUntilReconnected) {
    clearEvents();
    logs().clear();
    ASSERT_TRUE(gService->process().kill(SIGKILL));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(logs().count(ANDROID_LOG_ERROR, "[VTC] binderDied"), 1u);
    // The service reference is cleared right after the event has been delivered.
    ASSERT_TRUE(vttest::waitFor([] { return gFirst->stopRecording(0) == android::NO_INIT; }));
    expectNoService(*gFirst);
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, -1);
    EXPECT_EQ(got[0].msg, 8002);
    EXPECT_EQ(got[0].arg1 | got[0].arg2 | got[0].arg3, 0);
    EXPECT_EQ(got[0].str1, "");
    EXPECT_EQ(got[0].str2, "");
    EXPECT_FALSE(got[0].hasProducer);

    // The next factory call waits for the service to come back, links the same notifier (no
    // second "Add DeathNotifier") and registers with the new service. The service comes while
    // getService waits, which finds it: one query, logged once.
    logs().clear();
    auto made = factoryAsync();
    ASSERT_TRUE(vttest::waitFor([] { return logs().count("[VTC] before getVTService") >= 1; }));
    delete gService;
    gService = new VtService();
    ASSERT_TRUE(gService->start());
    ASSERT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const sp<VTClient> client = made.get();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(logs().count("[VTC] before getVTService"), 1u);
    EXPECT_EQ(logs().count("[VTC] after getVTService"), 1u);
    EXPECT_EQ(logs().count("[VTC] Add DeathNotifier"), 0u);
    const auto setup = gService->nextTransaction("SETUP_VTSERVICE");
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(gFirst->finalization(6), 0);
    ASSERT_TRUE(gService->nextTransaction("FINALIZATION").has_value());

    // The notifier watches the new service too.
    clearEvents();
    ASSERT_TRUE(gService->process().kill(SIGKILL));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events()[0].msg, 8002);
    delete gService;
    gService = new VtService();
    ASSERT_TRUE(gService->start());
    ASSERT_NE(VTClient::getVTClient(), nullptr);
}

// A receiver of the service-died event that calls back in on the delivering thread finds no
// service there, although the proxy is cleared only after the delivery: every operation answers
// NO_INIT at once. Other threads are not affected.
TEST_F(Client, OnTheThreadDeliveringTheServiceDiedEventThereIsNoService) {
    struct Seen {
        bool delivering = false;
        bool deliveringElsewhere = true;
        std::map<std::string, status_t> statuses;  // by operation
    };
    auto seen = std::make_shared<Seen>();
    const sp<VTClient> client = new VTClient();
    {
        std::lock_guard<std::mutex> hold(gEventsLock);
        gOnNotify = [seen, client](int msg) {
            if (msg != 8002) return;
            seen->delivering = VTClient::deliveringServiceDied();
            std::thread([seen] { seen->deliveringElsewhere = VTClient::deliveringServiceDied(); })
                    .join();
            for (const Operation& op : operations()) seen->statuses[op.name] = op.call(*client);
        };
    }
    clearEvents();
    ASSERT_TRUE(gService->process().kill(SIGKILL));
    ASSERT_TRUE(waitForEvents(1));
    {
        std::lock_guard<std::mutex> hold(gEventsLock);
        gOnNotify = nullptr;
    }
    EXPECT_TRUE(seen->delivering);
    EXPECT_FALSE(seen->deliveringElsewhere);
    std::map<std::string, status_t> noInit;
    for (const Operation& op : operations()) noInit[op.name] = android::NO_INIT;
    EXPECT_EQ(seen->statuses, noInit);
    EXPECT_FALSE(VTClient::deliveringServiceDied());

    delete gService;
    gService = new VtService();
    ASSERT_TRUE(gService->start());
    ASSERT_NE(VTClient::getVTClient(), nullptr);
}

// Handle 0 names the current service manager: after it and the service were restarted, the
// next lookup finds the new service.
TEST_F(Client, AfterAServiceManagerRestartTheNextLookupFindsTheNewService) {
    vttest::BinderEnv* env = vttest::installedBinderEnv();
    ASSERT_NE(env, nullptr);
    clearEvents();
    ASSERT_TRUE(env->restartServiceManager());
    ASSERT_TRUE(gService->process().kill(SIGKILL));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events()[0].msg, 8002);
    delete gService;
    gService = new VtService();
    ASSERT_TRUE(gService->start());
    auto made = factoryAsync();
    ASSERT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(made.get(), nullptr);
    EXPECT_TRUE(gService->nextTransaction("SETUP_VTSERVICE").has_value());
}

TEST_F(Client, ReleaseSendsReleaseAndTheNextFactoryCallLooksUpAgain) {
    logs().clear();
    VTClient::releaseVTClient();
    ASSERT_TRUE(gService->nextTransaction("RELEASE_VTSERVICE").has_value());
    EXPECT_EQ(logs().vt().front(), (vttest::LogLine{ANDROID_LOG_DEBUG, "VT", "[VTC] releaseVTClient"}));
    expectNoService(*gFirst);

    logs().clear();
    ASSERT_NE(VTClient::getVTClient(), nullptr);
    EXPECT_EQ(logs().count("[VTC] before getVTService"), 1u);
    EXPECT_TRUE(gService->nextTransaction("SETUP_VTSERVICE").has_value());
}

}  // namespace

int main(int argc, char** argv) {
    LogCapture::install();
    ::testing::InitGoogleTest(&argc, argv);
    vttest::InstallBinderEnv();
    return RUN_ALL_TESTS();
}
