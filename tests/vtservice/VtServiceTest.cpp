// The reference VT service, driven through stdin/stdout as a separate process, with a client
// that talks to it through the protocol's proxy (and, for malformed requests, raw parcels).

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>

#include "BinderPool.h"
#include "BinderEnv.h"
#include "IVTClient.h"
#include "IVTService.h"
#include "VtService.h"

using namespace android;
using nlohmann::json;
using VTService::BnVTClient;
using VTService::IVTService;

namespace {

// --- expected bytes, written out from the parcel format ----------------------------------

std::string hexByte(unsigned v) {
    static const char kDigits[] = "0123456789abcdef";
    // The braces build a two-character string, high digit first, so 0x5a gives "5a". Both digits
    // are masked, so a value above 0xff loses its upper bits instead of reading past kDigits.
    return {kDigits[(v >> 4) & 0xf], kDigits[v & 0xf]};
}

// A 32-bit word in the order its bytes lie in the parcel, lowest byte first. The cast to unsigned
// makes the shifts well defined for negative values: -480 is 0xfffffe20 and gives "20feffff".
std::string i32(int32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += hexByte((uint32_t(v) >> (8 * i)) & 0xff);
    return out;
}

// A String8 as Android 11 (API 30) writes it: the length, the bytes and a NUL (an empty string too), padded.
std::string str8(const std::string& s) {
    // The length counts bytes, not characters, and leaves out the NUL. "größe=720p" has 10
    // characters but 12 bytes in UTF-8, so the length word says 12; with the NUL that makes 13
    // bytes, padded to 16.
    std::string out = i32(int32_t(s.size()));
    size_t n = 0;
    for (unsigned char c : s + '\0') out += hexByte(c), ++n;
    // n already includes the NUL, so an empty string is padded from 1 byte to 4 and comes out as
    // two zero words, one for the length and one for the padded NUL.
    for (; n % 4 != 0; ++n) out += "00";
    return out;
}

// The interface token as this process's libbinder writes it (its layout is the platform
// version's: Android 11 (API 30) writes a 'SYST' word before the descriptor).
std::string tokenHex(const std::string& descriptor) {
    // A real Parcel writes the token, so the expected prefix follows the libbinder in use and no
    // layout is fixed here. On failure the returned text is not hex, so the comparison in the
    // caller fails and shows the reason.
    Parcel p;
    if (p.writeInterfaceToken(String16(descriptor.c_str())) != OK) return "token not written";
    std::string out;
    for (size_t i = 0; i < p.dataSize(); ++i) out += hexByte(p.data()[i]);
    return out;
}


// Each record is six words, 24 bytes, in this field order. No count is written here: the callers
// put it in front, because its place among the other items differs between requests.
std::string recordsHex(const std::vector<sensor_info_vilte>& records) {
    std::string out;
    for (const auto& r : records) {
        out += i32(r.id) + i32(r.max_width) + i32(r.max_height) + i32(r.degree) + i32(r.facing) +
               i32(r.hal);
    }
    return out;
}

json recordsJson(const std::vector<sensor_info_vilte>& records) {
    // Starting from an explicit array matters for an empty list, which must compare equal to the
    // service's [] and would otherwise be null.
    json out = json::array();
    for (const auto& r : records) {
        out.push_back({{"id", r.id}, {"max_width", r.max_width}, {"max_height", r.max_height},
                       {"degree", r.degree}, {"facing", r.facing}, {"hal", r.hal}});
    }
    return out;
}

std::string str(const String8& s) { return std::string(s.c_str(), s.size()); }

// --- a callback object that keeps what it is told -----------------------------------------

struct Received {
    // TestClient fills this struct by position, so the order of the members up to producerName
    // must match the initializer in notifyCallback.
    int id, msg, arg1, arg2, arg3;
    std::string str1, str2;
    bool producer = false;
    // True when the producer's binder has no local object in this process, meaning that it belongs
    // to another process.
    bool producerIsRemote = false;
    std::string producerName;
    pthread_t thread{};  // the thread it arrived on
};

// Keeps each callback in arrival order. Callbacks may come in on a binder thread while the test
// thread reads them, so mEvents is touched only under mLock.
class TestClient : public BnVTClient {
public:
    void notifyCallback(int id, int msg, int arg1, int arg2, int arg3, const String8& str1,
                        const String8& str2, const sp<IGraphicBufferProducer>& producer) override {
        Received r{id, msg, arg1, arg2, arg3, str(str1), str(str2), false, false, ""};
        r.thread = pthread_self();
        if (producer != nullptr) {
            r.producer = true;
            r.producerIsRemote = IInterface::asBinder(producer)->localBinder() == nullptr;
            r.producerName = str(producer->getConsumerName());  // a call back into the service
        }
        // The lock is taken only after getConsumerName, which is a transaction to the service.
        // Holding it across that call would block events() for as long as the service takes, and a
        // callback nested on this thread would deadlock on the non-recursive mutex.
        std::lock_guard<std::mutex> guard(mLock);
        mEvents.push_back(r);
    }

    // Returns a copy, so a caller can index and count the events while another callback appends to
    // the vector.
    std::vector<Received> events() {
        std::lock_guard<std::mutex> guard(mLock);
        return mEvents;
    }

private:
    std::mutex mLock;
    std::vector<Received> mEvents;
};

// Counts the notices instead of setting a flag, so a test can tell one death notice from a
// repeated one. The counter is atomic because the notice may arrive on a binder thread while the
// test polls it.
class DeathCounter : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override { ++count; }
    std::atomic<int> count{0};
};

// The name given here is what the tests expect back in the "producer" field of the service's
// record, which shows that the service reached this very producer through the binder it was sent.
sp<Surface> surfaceNamed(const char* name) {
    return new Surface(new HostBufferProducer(String8(name)));
}

// --- the fixture: one fresh service per test ----------------------------------------------

class VtServiceTest : public testing::Test {
protected:
    void SetUp() override {
        // The counter lasts for the whole binary, so the tests use vts.test.0, vts.test.1 and so
        // on. They share one service manager, and a fresh name keeps a lookup from finding the
        // registration of an earlier test's service.
        static int serial = 0;
        name = "vts.test." + std::to_string(serial++);
        ASSERT_TRUE(vts.start(name)) << vts.process().stderrText();
        // start() has waited for the "ready" record, so the lookup comes after the service has
        // announced itself. A fatal failure in SetUp keeps the test body from running with null
        // pointers.
        binder = defaultServiceManager()->getService(String16(name.c_str()));
        ASSERT_NE(binder, nullptr);
        service = IVTService::asInterface(binder);
        ASSERT_NE(service, nullptr);
    }

    // The next transaction record, failing the test when none comes.
    json next() {
        // A function that returns a value cannot use the ASSERT macros, so a missing record is a
        // non-fatal failure and an empty object is returned. On that object value() yields its
        // defaults, whereas on a null json it would throw.
        auto rec = vts.nextTransaction();
        EXPECT_TRUE(rec) << "no transaction record; stderr:\n" << vts.process().stderrText();
        return rec.value_or(json::object());
    }

    // Members are destroyed in reverse order, so both references to the service are dropped before
    // vts kills the process.
    std::string name;
    vttest::VtService vts;
    sp<IBinder> binder;
    sp<IVTService> service;
};

// The record carries exactly the common keys plus the expected decoded fields.
void expectRecord(const json& rec, uint32_t code, const std::string& name, int32_t status,
                  const json& fields) {
    // The defaults are values that no case expects, so a missing key fails like a wrong one. That
    // is why the status falls back to 12345: 0 and -1 are both statuses that the tests do expect.
    EXPECT_EQ(rec.value("event", ""), "transaction");
    EXPECT_EQ(rec.value("code", 0u), code);
    EXPECT_EQ(rec.value("name", ""), name);
    EXPECT_EQ(rec.value("status", 12345), status);
    // The key sets must be equal, so a field the service adds on its own fails the test too. In
    // particular an "error" key fails here, and a caller that expects one has to erase it first.
    std::set<std::string> expectedKeys = {"event", "code", "name", "status", "hex"};
    for (auto& [key, value] : fields.items()) {
        expectedKeys.insert(key);
        EXPECT_EQ(rec.value(key, json()), value) << "field " << key;
    }
    std::set<std::string> keys;
    for (auto& [key, value] : rec.items()) keys.insert(key);
    EXPECT_EQ(keys, expectedKeys) << rec.dump();
}

// --- every request, through the proxy -----------------------------------------------------

const std::vector<sensor_info_vilte> kTwoCameras = {{0, 1920, 1080, 90, 1, 3},
                                                    {1, 1280, 720, -90, 0, -1}};
// The last field is the largest int32, which must appear as "ffffff7f" in the hex and as
// 2147483647 in the JSON. The two-camera list covers negative values, with a degree of -90 and a
// hal of -1.
const std::vector<sensor_info_vilte> kOneCamera = {{5, 640, 480, 180, 1, 0x7fffffff}};

// One proxy call and what the service should record for it. The same table serves the decoding
// test and the status test, so a new request added to it is checked by both.
struct RequestCase {
    const char* label;
    std::function<status_t(IVTService&)> call;
    uint32_t code;
    const char* name;
    json fields;
    // An empty string and no value differ here: "" demands that nothing follows the token, while
    // nullopt skips the byte comparison because the form of a binder in a parcel is not predicted.
    std::optional<std::string> items;  // expected bytes after the token; none where a binder goes
};

std::vector<RequestCase> requestCases(const sp<TestClient>& client) {
    // The lambdas capture copies of these vectors and are mutable, because data() on a captured
    // const vector would give a const pointer. The copies live in the std::function, so the
    // pointers stay valid after this function returns.
    auto cams2 = kTwoCameras, cams1 = kOneCamera;  // the proxy takes non-const pointers
    // A surface call is expected to set bit 0x100 in the id when a producer follows: id 7 becomes
    // 0x107, and 8 becomes 0x108. Without a surface the id goes out unchanged, even if the
    // caller's own id is 0x100, and no producer follows. The setup case expects client 0, so it
    // has to be the first registration with its service.
    return {
        {"setup", [client](IVTService& s) { return s.setupVTService(client); }, 1,
         "SETUP_VTSERVICE", {{"client", 0}}, std::nullopt},
        {"release", [](IVTService& s) { s.releaseVTService(); return status_t(OK); }, 2,
         "RELEASE_VTSERVICE", json::object(), ""},
        {"initialization", [](IVTService& s) { return s.initialization(2, 640, -480); }, 3,
         "INITIALIZATION", {{"value1", 2}, {"value2", 640}, {"value3", -480}},
         i32(2) + i32(640) + i32(-480)},
        {"finalization", [](IVTService& s) { return s.finalization(7); }, 4, "FINALIZATION",
         {{"id", 7}}, i32(7)},
        {"camera", [](IVTService& s) { return s.setCamera(7, 1); }, 5, "SET_CAMERA",
         {{"id", 7}, {"camera", 1}}, i32(7) + i32(1)},
        {"preview surface",
         [](IVTService& s) { return s.setPreviewSurface(7, surfaceNamed("preview-cam")); }, 6,
         "SET_PREVIEW_SURFACE", {{"id", 0x107}, {"surface", true}, {"producer", "preview-cam"}},
         std::nullopt},
        {"no preview surface", [](IVTService& s) { return s.setPreviewSurface(7, nullptr); }, 6,
         "SET_PREVIEW_SURFACE", {{"id", 7}, {"surface", false}}, i32(7)},
        {"display surface",
         [](IVTService& s) { return s.setDisplaySurface(8, surfaceNamed("peer-display")); }, 7,
         "SET_DISPLAY_SURFACE", {{"id", 0x108}, {"surface", true}, {"producer", "peer-display"}},
         std::nullopt},
        {"no display surface, surface bit in the id",
         [](IVTService& s) { return s.setDisplaySurface(0x100, nullptr); }, 7,
         "SET_DISPLAY_SURFACE", {{"id", 0x100}, {"surface", false}}, i32(0x100)},
        {"camera parameters",
         [cams2](IVTService& s) mutable { return s.setCameraParameters(7, 2, cams2.data()); }, 8,
         "SET_CAMERA_PARAMETERS", {{"id", 7}, {"count", 2}, {"records", recordsJson(kTwoCameras)}},
         i32(7) + i32(2) + recordsHex(kTwoCameras)},
        {"camera parameters, none",
         [](IVTService& s) { return s.setCameraParameters(7, 0, nullptr); }, 8,
         "SET_CAMERA_PARAMETERS", {{"id", 7}, {"count", 0}, {"records", json::array()}},
         i32(7) + i32(0)},
        {"camera parameters only",
         [cams1](IVTService& s) mutable { return s.setCameraParametersOnly(1, cams1.data()); }, 9,
         "SET_CAMERA_PARAMETERS_ONLY", {{"count", 1}, {"records", recordsJson(kOneCamera)}},
         i32(1) + recordsHex(kOneCamera)},
        {"camera parameters with sim",
         [cams2](IVTService& s) mutable {
             return s.setCameraParametersWithSim(7, 1, 2, cams2.data());
         },
         10, "SET_CAMERA_PARAMETERS_WITH_SIM",
         {{"id", 7}, {"sim_id", 1}, {"count", 2}, {"records", recordsJson(kTwoCameras)}},
         i32(7) + i32(1) + i32(2) + recordsHex(kTwoCameras)},
        {"orientation", [](IVTService& s) { return s.setDeviceOrientation(7, 270); }, 11,
         "SET_DEVICE_ORIENTATION", {{"id", 7}, {"orientation", 270}}, i32(7) + i32(270)},
        {"ui mode",
         [](IVTService& s) { return s.setUIMode(7, VTService::VT_SRV_UI_MODE(3)); }, 12,
         "SET_UI_MODE", {{"id", 7}, {"mode", 3}}, i32(7) + i32(3)},
        {"request session modify",
         [](IVTService& s) { return s.requestSessionModify(7, String8("größe=720p")); }, 13,
         "REQUEST_SESSION_MODIFY", {{"id", 7}, {"config", "größe=720p"}},
         i32(7) + str8("größe=720p")},
        {"response session modify, empty",
         [](IVTService& s) { return s.responseSessionModify(7, String8("")); }, 14,
         "RESPONSE_SESSION_MODIFY", {{"id", 7}, {"config", ""}}, i32(7) + str8("")},
        {"snapshot",
         [](IVTService& s) {
             return s.snapshot(7, VTService::VT_SRV_SNAPSHOT_TYPE(1), String8("snap.jpg"));
         },
         15, "SNAPSHOT", {{"id", 7}, {"type", 1}, {"text", "snap.jpg"}},
         i32(7) + i32(1) + str8("snap.jpg")},
        {"start recording",
         [](IVTService& s) {
             return s.startRecording(7, VTService::VT_SRV_RECORD_TYPE(2), String8("rec.mp4"), 30);
         },
         16, "START_RECORDING", {{"id", 7}, {"type", 2}, {"text", "rec.mp4"}, {"value", 30}},
         i32(7) + i32(2) + str8("rec.mp4") + i32(30)},
        {"stop recording", [](IVTService& s) { return s.stopRecording(7); }, 17, "STOP_RECORDING",
         {{"id", 7}}, i32(7)},
        {"switch feature", [](IVTService& s) { return s.switchFeature(7, 4, -1); }, 18,
         "SWITCH_FEATURE", {{"id", 7}, {"value1", 4}, {"value2", -1}}, i32(7) + i32(4) + i32(-1)},
        {"network table",
         [](IVTService& s) { return s.updateNetworkTable(true, 5, String8("wlan0")); }, 19,
         "UPDATE_NETWORK_TABLE", {{"flag", true}, {"value", 5}, {"text", "wlan0"}},
         i32(1) + i32(5) + str8("wlan0")},
        {"network table, off",
         [](IVTService& s) { return s.updateNetworkTable(false, 0, String8()); }, 19,
         "UPDATE_NETWORK_TABLE", {{"flag", false}, {"value", 0}, {"text", ""}},
         i32(0) + i32(0) + str8("")},
        {"operator id", [](IVTService& s) { return s.triggerGetOperatorId(); }, 20,
         "TRIGGER_GET_OPERATOR_ID", json::object(), ""},
        {"tag socket", [](IVTService& s) { return s.tagSocketWithUid(10123); }, 21,
         "TAG_SOCKET_WITH_UID", {{"uid", 10123}}, i32(10123)},
    };
}

// Each record is taken before the next call is made, so calls and records stay paired. A case that
// produced no record or two would shift all the cases after it.
TEST_F(VtServiceTest, DecodesEveryRequest) {
    sp<TestClient> client = new TestClient;
    std::set<uint32_t> codesSeen;
    for (const RequestCase& c : requestCases(client)) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(*service), OK);
        const json rec = next();
        expectRecord(rec, c.code, c.name, 0, c.fields);
        const std::string hex = rec.value("hex", "");
        // Made here, not at start-up: the platform's writeInterfaceToken opens the driver.
        const std::string serviceToken = tokenHex("android.hardware.IVTService");
        EXPECT_EQ(hex.substr(0, serviceToken.size()), serviceToken);
        // substr throws when its start lies past the end. The min turns a hex string shorter than
        // the token into an empty remainder, which fails the comparison instead of ending the test
        // with an exception.
        if (c.items) EXPECT_EQ(hex.substr(std::min(hex.size(), serviceToken.size())), *c.items);
        codesSeen.insert(c.code);
    }
    // The table has 25 cases, but codes 6, 7, 8 and 19 appear twice, so the set must end up with
    // 21 entries. A code dropped from the table is noticed here.
    EXPECT_EQ(codesSeen.size(), 21u);
}

// --- statuses -------------------------------------------------------------------------------

TEST_F(VtServiceTest, AnswersTheStatusSetPerCodeOrForAll) {
    // The same -5 must show up in two places: as the proxy's return value, which was read from the
    // reply, and as the status in the service's record.
    ASSERT_TRUE(vts.setStatus("SET_CAMERA", -5));
    EXPECT_EQ(service->setCamera(1, 2), -5);
    EXPECT_EQ(next().value("status", 0), -5);
    EXPECT_EQ(service->finalization(1), 0) << "only the named code changes";
    EXPECT_EQ(next().value("status", -1), 0);

    // "*" sets every code, the named one included; a later name overrides it again.
    ASSERT_TRUE(vts.setStatus("*", 7));
    // Set after "*", so code 12 must answer INT32_MIN while the other codes answer 7. The extreme
    // value also shows that the whole int32 range passes through the command, the reply and the
    // record.
    ASSERT_TRUE(vts.setStatus("SET_UI_MODE", INT32_MIN));
    sp<TestClient> client = new TestClient;
    for (const RequestCase& c : requestCases(client)) {
        SCOPED_TRACE(c.label);
        const int32_t expected = c.code == 12 ? INT32_MIN : 7;
        const status_t result = c.call(*service);
        // The table's lambda returns OK for code 2 whatever the service answers, so for that code
        // only the recorded status can be compared.
        if (c.code != 2) EXPECT_EQ(result, expected);  // RELEASE_VTSERVICE returns nothing
        EXPECT_EQ(next().value("status", 0), expected);
    }
}

// --- requests the proxy never makes ---------------------------------------------------------

struct RawCase {
    const char* label;
    uint32_t code;
    std::function<void(Parcel&)> build;
    // result and status are separate layers. A refused token makes transact itself fail, so there
    // is no status word in the reply, while a request with bad items is transacted successfully
    // and carries its status inside the reply.
    status_t result;       // what transact returns
    int32_t status;        // what the record says was replied
    const char* name;
    json fields;           // decoded fields expected beside the error
    // Only this fragment is searched for in the message, so the rest of the wording can change
    // without touching the table.
    const char* errorHas;  // a word of the error message
};

// ASSERT needs a function that returns void, and on failure it leaves only this helper. The case
// then goes on with a parcel that is incomplete, but the test is already marked as failed.
void token(Parcel& p, const char* descriptor = "android.hardware.IVTService") {
    ASSERT_EQ(p.writeInterfaceToken(String16(descriptor)), OK);
}
void ints(Parcel& p, std::initializer_list<int32_t> values) {
    for (int32_t v : values) ASSERT_EQ(p.writeInt32(v), OK);
}

// The token is matched by the platform's own check, Android 11's: the system's header word
// ('SYST'), then the descriptor, unit for unit and as long. Android 10's token (no header word), a
// vendor's header, a NUL and more after the name, a name cut short or changed are refused.
TEST_F(VtServiceTest, TokenIsMatchedAsThePlatformMatchesIt) {
    // With 9 set for every code, an accepted request is easy to tell from a refused one, which
    // reports PERMISSION_DENIED, and also from a plain 0.
    ASSERT_TRUE(vts.setStatus("*", 9));
    constexpr int32_t kSyst = 0x53595354, kVndr = 0x564e4452;
    const std::u16string name = u"android.hardware.IVTService";
    const struct {
        const char* label;
        std::optional<int32_t> header;  // none: Android 10's layout
        // The case with a NUL passes its length explicitly, because building from the pointer
        // alone would stop at the NUL and produce the correct name. The length 29 is the name's 27
        // units plus the NUL and the x.
        std::u16string descriptor;
        bool accepted;
    } cases[] = {
        {"the system's token", kSyst, name, true},
        {"Android 10's token, without a header word", std::nullopt, name, false},
        {"a vendor's header word", kVndr, name, false},
        {"a NUL and more after the name", kSyst, std::u16string(u"android.hardware.IVTService\0x", 29), false},
        {"the name cut short", kSyst, u"android.hardware.IVTServic", false},
        {"a unit changed", kSyst, u"android.hardware.IVTServicf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Parcel data, reply;
        // The token is written word by word because writeInterfaceToken can produce only this
        // process's own layout. The first two words are the same in each case, so only the header
        // and the descriptor decide the outcome.
        ASSERT_EQ(data.writeInt32(int32_t(0x80000000u)), OK);
        ASSERT_EQ(data.writeInt32(-1), OK);
        // Without a header the word is left out altogether, so the descriptor's length stands
        // where the check looks for the header.
        if (c.header) ASSERT_EQ(data.writeInt32(*c.header), OK);
        ASSERT_EQ(data.writeString16(c.descriptor.data(), c.descriptor.size()), OK);
        // A valid id for code 4, FINALIZATION. The request is well formed apart from its token, so
        // a refusal can only be due to the token.
        ASSERT_EQ(data.writeInt32(7), OK);
        EXPECT_EQ(binder->transact(4, data, &reply), c.accepted ? OK : PERMISSION_DENIED);
        const json rec = next();
        EXPECT_EQ(rec.contains("error"), !c.accepted) << rec.dump();
        EXPECT_EQ(rec.value("status", 0), c.accepted ? 9 : int32_t(PERMISSION_DENIED));
    }
}

TEST_F(VtServiceTest, RecordsMalformedRequestsAndKeepsServing) {
    // A malformed request whose token is accepted is still answered with the configured status.
    // The 9 in the cases below shows this: the error appears in the service's record, not in the
    // caller's result.
    ASSERT_TRUE(vts.setStatus("*", 9));
    // A live binder that implements neither the producer nor the callback interface. It covers the
    // cases in which a binder does arrive but is of the wrong kind.
    sp<IBinder> plain = new BBinder;
    // Items decoded before the bad one are expected to stay in the record. Counts are tested
    // against the bytes present: 3 records need 72 bytes, and only 24 are sent. For the count
    // 0x7fffffff, the size times 24 wraps to -24 in a signed 32-bit number, which would pass a
    // plain "not more than what is left" comparison.
    const std::vector<RawCase> cases = {
        {"token of the callback interface", 5,
         [](Parcel& p) { token(p, "android.hardware.IVTClient"); ints(p, {7, 1}); },
         PERMISSION_DENIED, -1, "SET_CAMERA", json::object(), "token does not name"},
        {"no token", 4, [](Parcel& p) { ints(p, {7}); }, PERMISSION_DENIED, -1, "FINALIZATION",
         json::object(), "token"},
        {"Android 10's token, without the 'SYST' word", 4,
         [](Parcel& p) {
             ints(p, {int32_t(0x80000000u), -1});
             ASSERT_EQ(p.writeString16(String16("android.hardware.IVTService")), OK);
             ints(p, {7});
         },
         PERMISSION_DENIED, -1, "FINALIZATION", json::object(), "token does not name"},
        {"negative count", 8, [](Parcel& p) { token(p); ints(p, {7, -1}); }, OK, 9,
         "SET_CAMERA_PARAMETERS", {{"id", 7}, {"count", -1}, {"records", json::array()}},
         "negative"},
        {"count beyond the records sent", 9,
         [](Parcel& p) { token(p); ints(p, {3, 1, 2, 3, 4, 5, 6}); }, OK, 9,
         "SET_CAMERA_PARAMETERS_ONLY", {{"count", 3}, {"records", json::array()}}, "count"},
        {"count whose size overflows", 10,
         [](Parcel& p) { token(p); ints(p, {7, 1, 0x7fffffff, 1, 2, 3, 4, 5, 6}); }, OK, 9,
         "SET_CAMERA_PARAMETERS_WITH_SIM",
         {{"id", 7}, {"sim_id", 1}, {"count", 0x7fffffff}, {"records", json::array()}}, "count"},
        {"request cut short", 5, [](Parcel& p) { token(p); ints(p, {7}); }, OK, 9, "SET_CAMERA",
         {{"id", 7}}, "camera"},
        {"bytes after the last item", 17, [](Parcel& p) { token(p); ints(p, {7, 8}); }, OK, 9,
         "STOP_RECORDING", {{"id", 7}}, "after"},
        {"String8 running past the end", 13,
         [](Parcel& p) { token(p); ints(p, {7, 100, 0x41414141}); }, OK, 9,
         "REQUEST_SESSION_MODIFY", {{"id", 7}}, "config"},
        {"bool that is neither 0 nor 1", 19,
         [](Parcel& p) {
             // The items after the flag are well formed, so the value 2 is the only thing wrong.
             // It is still recorded as true, next to the error.
             token(p); ints(p, {2, 5});
             ASSERT_EQ(p.writeString8(String8("x")), OK);
         },
         OK, 9, "UPDATE_NETWORK_TABLE", {{"flag", true}}, "bool"},
        {"surface bit with a null producer", 6,
         [](Parcel& p) {
             // Bit 0x100 in the id promises a producer, and a null binder follows. The record
             // keeps the id as sent and says that there is no surface.
             token(p); ints(p, {0x107});
             ASSERT_EQ(p.writeStrongBinder(nullptr), OK);
         },
         OK, 9, "SET_PREVIEW_SURFACE", {{"id", 0x107}, {"surface", false}}, "producer"},
        {"surface binder that is no producer", 7,
         [plain](Parcel& p) {
             token(p); ints(p, {0x107});
             ASSERT_EQ(p.writeStrongBinder(plain), OK);
         },
         OK, 9, "SET_DISPLAY_SURFACE", {{"id", 0x107}, {"surface", false}}, "producer"},
        {"callback that is no IVTClient, not registered", 1,
         [plain](Parcel& p) {
             token(p);
             ASSERT_EQ(p.writeStrongBinder(plain), OK);
         },
         OK, 9, "SETUP_VTSERVICE", json::object(), "IVTClient"},
        {"unknown call code", 99, [](Parcel& p) { token(p); }, UNKNOWN_TRANSACTION,
         UNKNOWN_TRANSACTION, "UNKNOWN", json::object(), "unknown"},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.label);
        Parcel data, reply;
        c.build(data);
        EXPECT_EQ(binder->transact(c.code, data, &reply), c.result);
        // Only a successful transact leaves a status word in the reply, so the refused cases skip
        // this read.
        if (c.result == OK) EXPECT_EQ(reply.readInt32(), c.status);
        json rec = next();
        // Has to be fatal: on a record without the key, operator[] would insert a null and
        // get<std::string>() would throw.
        ASSERT_TRUE(rec.contains("error")) << rec.dump();
        EXPECT_NE(rec["error"].get<std::string>().find(c.errorHas), std::string::npos)
            << rec["error"];
        // expectRecord demands an exact set of keys, so the error is removed once it has been
        // checked. The rest must then look like an ordinary record.
        rec.erase("error");
        expectRecord(rec, c.code, c.name, c.status, c.fields);
    }

    auto clients = vts.command({{"cmd", "clients"}});
    ASSERT_TRUE(clients);
    // One case above passed a binder that is no IVTClient. An empty list shows that it was not
    // kept as a target for later events.
    EXPECT_EQ((*clients)["clients"], json::array()) << "a bad callback is not registered";
    EXPECT_EQ(service->setCamera(1, 2), 9);
    expectRecord(next(), 5, "SET_CAMERA", 9, {{"id", 1}, {"camera", 2}});
}

// --- events -----------------------------------------------------------------------------------

TEST_F(VtServiceTest, SendsEventsToTheNewestClientOrToAll) {
    // An event without a client is a valid command that could not be carried out, so the answer is
    // a "reply" with ok false and not an "error" record.
    auto reply = vts.command({{"cmd", "event"}, {"id", 1}, {"msg", 2}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("event", ""), "reply");
    EXPECT_FALSE(reply->value("ok", true)) << "no client is registered yet";

    sp<TestClient> first = new TestClient, second = new TestClient;
    ASSERT_EQ(service->setupVTService(first), OK);
    EXPECT_EQ(next().value("client", -1), 0);

    reply = vts.command({{"cmd", "event"}, {"id", 7}, {"msg", 100}, {"arg1", 1}, {"arg2", 2},
                         {"arg3", 3}, {"str1", "a"}, {"str2", "größe"}, {"producer", "peer-display"}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->value("ok", false)) << reply->dump();
    EXPECT_EQ(reply->value("client", -1), 0);
    EXPECT_EQ(reply->value("status", -1), 0);
    // The transaction is synchronous: the callback has run by the time the reply is written.
    ASSERT_EQ(first->events().size(), 1u);
    // events() returns a temporary vector, so the element is copied out before it is examined.
    Received got = first->events()[0];
    EXPECT_EQ(std::vector<int>({got.id, got.msg, got.arg1, got.arg2, got.arg3}),
              std::vector<int>({7, 100, 1, 2, 3}));
    EXPECT_EQ(got.str1, "a");
    EXPECT_EQ(got.str2, "größe");
    EXPECT_TRUE(got.producer);
    EXPECT_TRUE(got.producerIsRemote) << "the producer is the service's own";
    EXPECT_EQ(got.producerName, "peer-display");

    // Defaults: empty strings and no producer.
    reply = vts.command({{"cmd", "event"}, {"id", -1}, {"msg", 8002}});
    ASSERT_TRUE(reply && reply->value("ok", false));
    ASSERT_EQ(first->events().size(), 2u);
    got = first->events()[1];
    EXPECT_EQ(got.id, -1);
    EXPECT_EQ(got.msg, 8002);
    EXPECT_EQ(got.str1, "");
    EXPECT_EQ(got.str2, "");
    EXPECT_FALSE(got.producer);

    // Clients are numbered in order of registration, and the first one keeps index 0. An event
    // that names no target now goes to index 1 alone.
    ASSERT_EQ(service->setupVTService(second), OK);
    EXPECT_EQ(next().value("client", -1), 1);
    reply = vts.command({{"cmd", "event"}, {"id", 3}, {"msg", 4}});
    ASSERT_TRUE(reply && reply->value("ok", false));
    EXPECT_EQ(reply->value("client", -1), 1);
    EXPECT_EQ(first->events().size(), 2u) << "only the newest client";
    ASSERT_EQ(second->events().size(), 1u);

    reply = vts.command({{"cmd", "event"}, {"id", 5}, {"msg", 6}, {"to", "all"}});
    ASSERT_TRUE(reply && reply->value("ok", false));
    // With "to":"all" the reply lists one entry for each client reached, in order of index, each
    // with its own status. The counts below follow from that: the first client goes from 2 events
    // to 3, the second from 1 to 2.
    EXPECT_EQ((*reply)["sent"], json::parse(R"([{"client":0,"status":0},{"client":1,"status":0}])"));
    ASSERT_EQ(first->events().size(), 3u);
    ASSERT_EQ(second->events().size(), 2u);
    EXPECT_EQ(first->events()[2].msg, 6);
    EXPECT_EQ(second->events()[1].msg, 6);

    auto clients = vts.command({{"cmd", "clients"}});
    ASSERT_TRUE(clients);
    EXPECT_EQ((*clients)["clients"],
              json::parse(R"([{"index":0,"alive":true},{"index":1,"alive":true}])"));
}

// A client in another process that registers and then waits; run as this binary's child.
int runCallbackChild(const char* serviceName) {
    // The main thread will sit in read() for the rest of its life, so callbacks need other threads
    // to arrive on. The pool is started before the client is registered, when events become
    // possible.
    vt::startBinderPoolForLife();
    sp<IVTService> service =
        IVTService::asInterface(defaultServiceManager()->getService(String16(serviceName)));
    if (service == nullptr) return 3;
    sp<TestClient> client = new TestClient;
    // The number printed is the status of the registration, not the client's index. Stdout is a
    // pipe here and therefore fully buffered, so without the flush the parent would wait for the
    // line until its time-out.
    std::printf("registered %d\n", int(service->setupVTService(client)));
    std::fflush(stdout);
    char buf[64];
    // Input is ignored; the loop only keeps the process, and with it the client object, alive
    // until stdin closes or the process is killed.
    while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
    }
    return 0;
}

TEST_F(VtServiceTest, TellsDeadClientsApart) {
    char self[4096] = {};
    // readlink does not terminate its result. The zeroed buffer, with one byte held back from the
    // size, provides the NUL.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    vttest::ChildProcess child;
    ASSERT_TRUE(child.start({self, "--callback-child", vts.name()}));
    EXPECT_EQ(child.readLine(vttest::VtService::kTimeout), std::optional<std::string>("registered 0"))
        << child.stderrText();
    EXPECT_EQ(next().value("client", -1), 0);
    auto clients = vts.command({{"cmd", "clients"}});
    ASSERT_TRUE(clients);
    EXPECT_EQ((*clients)["clients"], json::parse(R"([{"index":0,"alive":true}])"));

    // SIGKILL gives the child no chance to say goodbye, so the service can learn of the death only
    // through binder.
    ASSERT_TRUE(child.kill(SIGKILL));
    ASSERT_TRUE(child.wait(vttest::VtService::kTimeout));
    // Reaping the child does not mean that the service has heard of the death yet, so the list is
    // polled. The dead client stays in it under its index and only its alive flag changes.
    EXPECT_TRUE(vttest::waitFor([&] {
        auto c = vts.command({{"cmd", "clients"}});
        return c && (*c)["clients"] == json::parse(R"([{"index":0,"alive":false}])");
    }));

    auto reply = vts.command({{"cmd", "event"}, {"id", 1}, {"msg", 2}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("status", 0), DEAD_OBJECT) << "the newest client, dead or alive";
    // Unlike the default target, "all" passes over dead clients. With none left alive the command
    // is reported as not carried out.
    reply = vts.command({{"cmd", "event"}, {"id", 1}, {"msg", 2}, {"to", "all"}});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->value("ok", true)) << "no live client";

    sp<TestClient> live = new TestClient;
    ASSERT_EQ(service->setupVTService(live), OK);
    // The dead client still occupies index 0, so the new one gets 1, and the "all" event that
    // follows lists only that index.
    EXPECT_EQ(next().value("client", -1), 1);
    reply = vts.command({{"cmd", "event"}, {"id", 1}, {"msg", 2}, {"to", "all"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["sent"], json::parse(R"([{"client":1,"status":0}])"));
    EXPECT_EQ(live->events().size(), 1u);
}

// --- the command line -------------------------------------------------------------------------

TEST_F(VtServiceTest, BadCommandLinesGiveAnErrorAndServiceGoesOn) {
    // Besides broken JSON and wrong types, the list has a misspelt request name, a missing value
    // and 4294967296. That number is 2^32, one past the uint32 range, and would become 0 if it
    // were cut to 32 bits. The empty line must be answered as well.
    const std::vector<std::string> lines = {
        "not json",
        "",
        "[1,2]",
        "{}",
        R"({"cmd":7})",
        R"({"cmd":"nope"})",
        R"({"cmd":"status","name":"SET_CAMERA"})",
        R"({"cmd":"status","name":"SET_CAMARA","value":1})",
        R"({"cmd":"status","name":"SET_CAMERA","value":"1"})",
        R"({"cmd":"status","name":"SET_CAMERA","value":4294967296})",
        R"({"cmd":"event","id":"7","msg":1})",
        R"({"cmd":"event","id":7,"msg":1,"to":"everyone"})",
        R"({"cmd":"event","id":7,"msg":1,"producer":5})",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // commandLine is needed here because command takes a json object and could not send text
        // that is not JSON.
        auto reply = vts.commandLine(line);
        ASSERT_TRUE(reply) << vts.process().stderrText();
        EXPECT_EQ(reply->value("event", ""), "error") << reply->dump();
        EXPECT_FALSE(reply->value("message", "").empty());
    }
    EXPECT_EQ(service->setCamera(1, 2), 0) << "no bad line changed a status";
    expectRecord(next(), 5, "SET_CAMERA", 0, {{"id", 1}, {"camera", 2}});
    auto reply = vts.command({{"cmd", "clients"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("event", ""), "reply");
}

// --- records from many threads at once ----------------------------------------------------------

TEST_F(VtServiceTest, KeepsConcurrentRecordsWhole) {
    constexpr int kThreads = 8, kCalls = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Thread t sends its own id with 200 copies of its own letter, so thread 2 sends
                // "ccc…". If two records were mixed, the id and the letters would disagree.
                // Failures are counted here and checked after the join.
                if (service->requestSessionModify(t, String8(std::string(200, char('a' + t)).c_str())) != OK) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    std::vector<int> perThread(kThreads, 0);
    for (int n = 0; n < kThreads * kCalls; ++n) {
        // The 400 records come in any order between threads, so each is checked by its own id and
        // tallied. 50 per thread means that none was lost or recorded twice.
        const json rec = next();
        const int id = rec.value("id", -1);
        // Fatal because id is used as an index into perThread below; a missing id gives -1.
        ASSERT_TRUE(id >= 0 && id < kThreads) << rec.dump();
        EXPECT_EQ(rec.value("config", ""), std::string(200, char('a' + id)));
        ++perThread[id];
    }
    EXPECT_EQ(perThread, std::vector<int>(kThreads, kCalls));
    // This goes through the lines that were read, not only the transactions. A line torn by two
    // writers would have been kept as "unparsed" and never offered by next().
    for (const json& r : vts.records()) EXPECT_NE(r.value("event", ""), "unparsed") << r.dump();
}

// A service manager that dies forgets every name; vt-service registers again with the next.
// On a device init restarts the services with it, and the context manager's death is final for
// every process (host_device_semantics_test ServiceManagerRestartKeepsHandleZero pins that).
TEST_F(VtServiceTest, RegistersAgainWithARestartedServiceManager) {
#ifdef VT_PLATFORM_BINDER
    GTEST_SKIP() << "on a device init restarts the services with the service manager";
#endif
    // The environment belongs to the whole binary. The restart keeps the same folder, so tests
    // that run later find the new service manager where the old one was.
    vttest::BinderEnv* env = vttest::installedBinderEnv();
    ASSERT_NE(env, nullptr);
    ASSERT_TRUE(env->restartServiceManager());
    sp<IBinder> again;
    EXPECT_TRUE(vttest::waitFor([&] {
        // checkService returns at once when the name is unknown, which suits polling; getService
        // would do its own waiting inside each attempt.
        again = defaultServiceManager()->checkService(String16(name.c_str()));
        return again != nullptr;
    })) << vts.process().stderrText();
    EXPECT_EQ(again, binder) << "the same service object";
}

// On a host a process's socket is a file that another process can delete; vt-service then
// listens again and registers again, each time it happens.
TEST_F(VtServiceTest, RegistersAgainAfterEachLossOfItsSocket) {
#ifdef VT_PLATFORM_BINDER
    GTEST_SKIP() << "the host binder's own: the kernel's binder has no socket files";
#endif
    const std::string dir = std::getenv("HOST_BINDER_DIR");
    char prefix[16];
    // The process id is written as eight hex digits, so pid 4660 gives "ep-00001234". That is 11
    // characters and a NUL, which fits in the 16 bytes.
    std::snprintf(prefix, sizeof(prefix), "ep-%08x", unsigned(vts.pid()));
    sp<IBinder> previous = binder;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string socket;
        // Needed before each removal: the search repeats until the directory shows a socket with
        // this process's prefix. The rfind with position 0 is a test for that prefix at the start
        // of the name.
        ASSERT_TRUE(vttest::waitFor([&] {
            for (const auto& e : std::filesystem::directory_iterator(dir)) {
                if (e.path().filename().string().rfind(prefix, 0) == 0) socket = e.path();
            }
            return !socket.empty();
        }));
        ASSERT_EQ(::unlink(socket.c_str()), 0);
        sp<IBinder> again;
        EXPECT_TRUE(vttest::waitFor([&] {
            again = defaultServiceManager()->checkService(String16(name.c_str()));
            // The name may still lead to the old registration for a while. So a result counts only
            // when it differs from the previous binder and also answers a ping.
            return again != nullptr && again != previous && again->pingBinder() == OK;
        })) << vts.process().stderrText();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(IVTService::asInterface(again)->setCamera(1, 2), OK);
        ASSERT_TRUE(vts.nextTransaction("SET_CAMERA"));
        // The next round has to wait for something newer than this binder. Comparing with the
        // first one again would accept this registration at once, although its socket had just
        // been removed.
        previous = again;
    }
}

// --- how the process ends -------------------------------------------------------------------------

TEST_F(VtServiceTest, CrashFiresTheClientsDeathRecipient) {
    sp<DeathCounter> death = new DeathCounter;
    // Linked while the service is still alive, since a binder already known to be dead refuses the
    // link and would send no notice.
    ASSERT_EQ(binder->linkToDeath(death), OK);
    // The reply never comes, but the wait does not last the full time-out: command also returns
    // nothing when the service's output ends.
    EXPECT_FALSE(vts.command({{"cmd", "crash"}})) << "a crash answers nothing";
    auto status = vts.process().wait(vttest::VtService::kTimeout);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status)) << "died as a crash, not an exit";
    // The notice travels separately from the end of the process, so it is awaited first. Only then
    // is the count compared with exactly 1.
    EXPECT_TRUE(vttest::waitFor([&] { return death->count.load() > 0; }));
    EXPECT_EQ(death->count.load(), 1);
}

// What a misbehaving service does, on command: a reply without its status word, a slow reply,
// a registration event from another thread while the registration waits for it, and a death in
// the middle of a request.
TEST_F(VtServiceTest, MisbehavesOnCommand) {
    auto reply = vts.command({{"cmd", "status"}, {"name", "SET_CAMERA"}, {"value", 0}, {"empty", true}});
    ASSERT_TRUE(reply && reply->value("ok", false));
    // The transaction itself succeeds and the proxy then fails to read a status from the empty
    // reply. The caller gets the parcel's own error, not a status chosen by the service.
    EXPECT_EQ(service->setCamera(1, 2), android::NOT_ENOUGH_DATA) << "no status word to read";
    EXPECT_EQ(next().value("reply", ""), "empty");
    ASSERT_TRUE(vts.setStatus("SET_CAMERA", 0));

    reply = vts.command({{"cmd", "delay"}, {"name", "FINALIZATION"}, {"ms", 300}});
    ASSERT_TRUE(reply && reply->value("ok", false));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(service->finalization(1), OK);
    // Only the lower bound is checked, because a busy machine can make the call take longer than
    // 300 ms but never shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    (void)next();
    // Clears the delay for every code so that the registrations below are not slowed by it.
    ASSERT_TRUE(vts.command({{"cmd", "delay"}, {"name", "*"}, {"ms", 0}}));

    for (const char* from : {"setup", "other"}) {
        SCOPED_TRACE(from);
        reply = vts.command({{"cmd", "setup-event"}, {"id", 4}, {"msg", 8002}, {"from", from}});
        ASSERT_TRUE(reply && reply->value("ok", false));
        // A new client in each round starts with no events, so exactly one event proves delivery
        // during this registration. There is no wait before the check, because the event must have
        // arrived by the time setupVTService returns.
        sp<TestClient> client = new TestClient;
        ASSERT_EQ(service->setupVTService(client), OK);
        const json rec = next();
        EXPECT_EQ(rec.value("setup_event_status", -1), 0) << rec.dump();
        ASSERT_EQ(client->events().size(), 1u) << "delivered before the registration's reply";
        EXPECT_EQ(client->events()[0].msg, 8002);
        // From the registration's own thread the event is nested in it, on the waiting thread.
        EXPECT_EQ(pthread_equal(client->events()[0].thread, pthread_self()) != 0,
                  std::string(from) == "setup");
    }
    // An unknown origin is refused as a bad command. The event is then switched off, so the last
    // part tests nothing but the death inside a request.
    reply = vts.command({{"cmd", "setup-event"}, {"from", "elsewhere"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("event", ""), "error") << reply->dump();
    ASSERT_TRUE(vts.command({{"cmd", "setup-event"}, {"off", true}}));

    // This only arms the crash, and the command itself is still answered. The process dies when
    // the next SETUP_VTSERVICE arrives, so that caller is left without a reply and must see an
    // error.
    reply = vts.command({{"cmd", "crash-on"}, {"name", "SETUP_VTSERVICE"}});
    ASSERT_TRUE(reply && reply->value("ok", false));
    sp<TestClient> last = new TestClient;
    EXPECT_NE(service->setupVTService(last), OK) << "the service died in the request";
    auto status = vts.process().wait(vttest::VtService::kTimeout);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status)) << "died as a crash, not an exit";
}

TEST(VtServiceLifecycle, QuitsOnCommandOrEndOfInput) {
    vttest::VtService quitting;
    ASSERT_TRUE(quitting.start("vts.quit"));
    // start() returned after the "ready" record, so the list is not empty. The whole object is
    // compared, which also rules out extra keys and any record written before it.
    const json ready = quitting.records().front();
    EXPECT_EQ(ready, json({{"event", "ready"}, {"name", "vts.quit"}, {"pid", quitting.pid()}}));
    EXPECT_TRUE(quitting.quit());
    EXPECT_EQ(quitting.records().back().value("cmd", ""), "quit");

    // With no --name it is "media.VTS"; the end of stdin ends it cleanly.
    vttest::ChildProcess plain;
    // Started as a bare child process because VtService::start always gives the service a name,
    // and the default is what is tested here.
    ASSERT_TRUE(plain.start({vttest::buildPath("bin/vt-service")}));
    auto line = plain.readLine(vttest::VtService::kTimeout);
    ASSERT_TRUE(line) << plain.stderrText();
    const json rec = json::parse(*line);
    EXPECT_EQ(rec.value("event", ""), "ready");
    EXPECT_EQ(rec.value("name", ""), "media.VTS");
    EXPECT_NE(defaultServiceManager()->getService(String16("media.VTS")), nullptr);
    plain.closeStdin();
    auto status = plain.wait(vttest::VtService::kTimeout);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The first owner of a name keeps it while it lives: a second process is refused, says so and
// exits non-zero, and lookups still name the owner. Once the owner is dead the name is free at
// once, even before the service manager has heard of the death.
TEST(VtServiceLifecycle, ALiveServicesNameIsRefusedToAnotherProcessUntilItDies) {
    const String16 name("vts.owned");
    // Held by pointer because a VtService can be neither copied nor moved, and the loop below
    // needs a new object for each restart.
    auto owner = std::make_unique<vttest::VtService>();
    ASSERT_TRUE(owner->start("vts.owned"));

    vttest::ChildProcess second;
    ASSERT_TRUE(second.start({vttest::buildPath("bin/vt-service"), "--name", "vts.owned"}));
    auto line = second.readLine(vttest::VtService::kTimeout);
    ASSERT_TRUE(line) << second.stderrText();
#ifdef VT_PLATFORM_BINDER
    // Android 11's servicemanager, without a policy, gives a live name to the next process that
    // adds it; on a device the SELinux policy decides who may add a name (the host keeps the
    // first owner).
    EXPECT_EQ(json::parse(*line).value("event", ""), "ready") << *line;
    // The rest of the test relies on the first owner keeping the name, so it does not apply here.
    // The destructors end both services.
    return;
#endif
    EXPECT_EQ(json::parse(*line),
              json({{"event", "error"},
                    {"message", "cannot register \"vts.owned\": another live process holds the "
                                "name, status -1"}}));
    auto status = second.wait(vttest::VtService::kTimeout);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);

    sp<IVTService> found = IVTService::asInterface(defaultServiceManager()->checkService(name));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->setCamera(1, 2), OK);
    // The record was read from the owner's own output, which proves that the lookup led to the
    // owner and not merely to some service that answers.
    ASSERT_TRUE(owner->nextTransaction("SET_CAMERA"));

    // Repeated because the outcome depends on timing: each new service asks for the name right
    // after the old one is reaped, quite possibly before the service manager has been told of the
    // death.
    for (int restart = 0; restart < 5; ++restart) {
        SCOPED_TRACE(restart);
        ASSERT_TRUE(owner->process().kill(SIGKILL));
        // The wait returns once the process has really ended. Without it the next start could meet
        // an owner that still lives and be refused rightly.
        ASSERT_TRUE(owner->process().wait(vttest::VtService::kTimeout));
        owner = std::make_unique<vttest::VtService>();
        ASSERT_TRUE(owner->start("vts.owned")) << "the dead owner's name was refused";
    }
}

// --help is the usage on stdout, with every stdin command, and exit status 0; a bad argument
// is the usage on stderr and exit status 2.
TEST(VtServiceLifecycle, HelpListsTheStdinCommandsAndABadArgumentIsRefused) {
    vttest::ChildProcess help;
    ASSERT_TRUE(help.start({vttest::buildPath("bin/vt-service"), "--help"}));
    std::string text;
    while (auto line = help.readLine(vttest::VtService::kTimeout)) text += *line + "\n";
    auto status = help.wait(vttest::VtService::kTimeout);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The quotes around the name are part of the search, so "crash" is not satisfied by the
    // "crash-on" entry, nor "event" by "setup-event".
    for (const char* cmd : {"status", "delay", "crash-on", "event", "setup-event", "clients", "crash", "quit"}) {
        EXPECT_NE(text.find(std::string("{\"cmd\":\"") + cmd + "\""), std::string::npos) << cmd << " in\n" << text;
    }

    vttest::ChildProcess bad;
    ASSERT_TRUE(bad.start({vttest::buildPath("bin/vt-service"), "--bogus"}));
    // No line may come before the end of the output. The exit status checked next rules out that
    // the process was merely still running when the wait expired.
    EXPECT_FALSE(bad.readLine(vttest::VtService::kTimeout)) << "nothing on stdout";
    status = bad.wait(vttest::VtService::kTimeout);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
    EXPECT_NE(bad.stderrText().find("usage: vt-service"), std::string::npos) << bad.stderrText();
}

// With no servicemanager in its binder folder, the error names the folder, the socket that is
// missing and the servicemanager to start first.
TEST(VtServiceLifecycle, WithoutAServiceManagerTheErrorNamesTheFolderAndWhatToStartFirst) {
#ifdef VT_PLATFORM_BINDER
    GTEST_SKIP() << "the host binder's folder: a device has /dev/binder and its service manager";
#endif
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vts-nosm.XXXXXX";
    // mkdtemp writes the real name over the six X's in the string's own buffer, so dir names the
    // new folder from here on.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    vttest::ChildProcess lonely;
    // Only the child is pointed at the empty folder. This process and the other tests keep the
    // binder world in which they run.
    ASSERT_TRUE(lonely.start({vttest::buildPath("bin/vt-service")}, {{"HOST_BINDER_DIR", dir}}));
    auto line = lonely.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(line) << lonely.stderrText();
    const json rec = json::parse(*line);
    EXPECT_EQ(rec.value("event", ""), "error");
    const std::string message = rec.value("message", "");
    EXPECT_NE(message.find("cannot register \"media.VTS\""), std::string::npos) << message;
    EXPECT_NE(message.find("binder folder " + dir), std::string::npos) << message;
    EXPECT_NE(message.find(dir + "/servicemanager is missing"), std::string::npos) << message;
    EXPECT_NE(message.find("start the servicemanager first"), std::string::npos) << message;
    EXPECT_NE(message.find(vttest::buildPath("bin/servicemanager")), std::string::npos) << message;
    auto status = lonely.wait(vttest::VtService::kTimeout);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before anything else: the child has to join its parent's binder world through the
    // inherited HOST_BINDER_DIR, and installing an environment of its own would put it in a new
    // one. It also runs no tests.
    if (argc == 3 && std::string(argv[1]) == "--callback-child") return runCallbackChild(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    vttest::InstallBinderEnv();
    return RUN_ALL_TESTS();
}
