// The service proxy: the bytes of every request and the status it makes of the reply.
#include <gtest/gtest.h>

#include <functional>

#include <gui/Surface.h>

#include "ProtocolTestSupport.h"

namespace vtproto {
namespace {

using android::sensor_info_vilte;
using android::Surface;
using VTService::IVTService;

// One request: the call on the proxy and what must follow the interface token. A request that
// carries a binder lists the items before it, the binder, and the items after it.
struct RequestCase {
    std::string name;
    // The table gives codes as plain numbers, so renumbering the interface's constants makes the
    // test fail instead of moving the expectation along.
    uint32_t code;
    // Only releaseVTService yields nothing; a status of 0 is still a value.
    std::function<std::optional<status_t>(IVTService&)> call;  // nothing for no result
    Wire before;
    // Two levels of absence: an empty optional means that the request has no binder item at all,
    // while an optional holding a null sp would mean that a null binder is written, with a
    // stability word of 0.
    std::optional<sp<IBinder>> binder;
    // Items after the binder's stability word, which expectRequest adds itself and which must not
    // be listed here.
    Wire after;
};

// Wraps a call that returns status_t so that it fits RequestCase::call. releaseVTService returns
// void and therefore has its own lambda in the table.
template <typename F>
std::function<std::optional<status_t>(IVTService&)> result(F f) {
    return [f](IVTService& s) -> std::optional<status_t> { return f(s); };
}

// One recording peer sits behind one proxy for the whole test, so whatever a case programs into
// the peer or leaves in its calls is still there for the next case unless the test resets it.
class ServiceProxyTest : public ::testing::Test {
protected:
    ServiceProxyTest()
        : peer(new RecordingBinder),
          proxy(IVTService::asInterface(peer)),
          producer(new android::HostBufferProducer(String8("preview"))),
          surface(new Surface(producer)),
          client(new RecordingClient) {}

    // Builds the table anew on each call. Some rows capture this to reach records, so they must
    // not outlive the fixture; the others hold their own strong references or capture nothing.
    std::vector<RequestCase> requests() {
        // A surface travels as the binder of its producer, so the surface rows expect this binder
        // and not one of the Surface.
        const sp<IBinder> producerBinder = IInterface::asBinder(producer);
        const sp<IBinder> clientBinder = IInterface::asBinder(client);
        using VTService::VT_SRV_RECORD_TYPE;
        using VTService::VT_SRV_SNAPSHOT_TYPE;
        using VTService::VT_SRV_UI_MODE;
        // setPreviewSurface marks a present surface with bit 0x100 in the first int: 3 becomes
        // 0x103, and 0x105 stays as it is because the bit is already set. Without a surface the
        // int goes out unchanged, even 0x100, and no binder follows. The camera parameter calls
        // write the count as given, but records follow only when there are some: count 2 with a
        // null pointer sends the 2 and nothing more, and so does -3. setCameraParametersOnly has
        // no id before its count.
        return {
            {"setupVTService", 1, result([c = client](IVTService& s) { return s.setupVTService(c); }),
             Wire(), clientBinder, Wire()},
            {"releaseVTService", 2,
             [](IVTService& s) -> std::optional<status_t> { s.releaseVTService(); return std::nullopt; },
             Wire(), std::nullopt, Wire()},
            {"initialization", 3, result([](IVTService& s) { return s.initialization(2, 7, -9); }),
             Wire().i32(2).i32(7).i32(-9), std::nullopt, Wire()},
            {"finalization", 4, result([](IVTService& s) { return s.finalization(5); }),
             Wire().i32(5), std::nullopt, Wire()},
            {"setCamera", 5, result([](IVTService& s) { return s.setCamera(5, 1); }),
             Wire().i32(5).i32(1), std::nullopt, Wire()},
            {"setPreviewSurface with surface", 6,
             result([sf = surface](IVTService& s) { return s.setPreviewSurface(3, sf); }),
             Wire().i32(0x103), producerBinder, Wire()},
            {"setPreviewSurface with surface, bit already set", 6,
             result([sf = surface](IVTService& s) { return s.setPreviewSurface(0x105, sf); }),
             Wire().i32(0x105), producerBinder, Wire()},
            {"setPreviewSurface without surface", 6,
             result([](IVTService& s) { return s.setPreviewSurface(3, nullptr); }),
             Wire().i32(3), std::nullopt, Wire()},
            {"setPreviewSurface without surface keeps bit 0x100", 6,
             result([](IVTService& s) { return s.setPreviewSurface(0x100, nullptr); }),
             Wire().i32(0x100), std::nullopt, Wire()},
            {"setDisplaySurface with surface", 7,
             result([sf = surface](IVTService& s) { return s.setDisplaySurface(-1, sf); }),
             Wire().i32(-1), producerBinder, Wire()},
            {"setDisplaySurface without surface", 7,
             result([](IVTService& s) { return s.setDisplaySurface(9, nullptr); }),
             Wire().i32(9), std::nullopt, Wire()},
            {"setCameraParameters, one record", 8,
             result([this](IVTService& s) { return s.setCameraParameters(4, 1, records); }),
             Wire().i32(4).i32(1).record(records[0]), std::nullopt, Wire()},
            {"setCameraParameters, count 0 and no records", 8,
             result([](IVTService& s) { return s.setCameraParameters(4, 0, nullptr); }),
             Wire().i32(4).i32(0), std::nullopt, Wire()},
            {"setCameraParameters, count without records writes no block", 8,
             result([](IVTService& s) { return s.setCameraParameters(4, 2, nullptr); }),
             Wire().i32(4).i32(2), std::nullopt, Wire()},
            {"setCameraParameters, negative count reads nothing", 8,
             result([](IVTService& s) { return s.setCameraParameters(4, -3, nullptr); }),
             Wire().i32(4).i32(-3), std::nullopt, Wire()},
            {"setCameraParametersOnly starts with count", 9,
             result([this](IVTService& s) { return s.setCameraParametersOnly(2, records); }),
             Wire().i32(2).record(records[0]).record(records[1]), std::nullopt, Wire()},
            {"setCameraParametersOnly, count 0", 9,
             result([](IVTService& s) { return s.setCameraParametersOnly(0, nullptr); }),
             Wire().i32(0), std::nullopt, Wire()},
            {"setCameraParametersWithSim, two records", 10,
             result([this](IVTService& s) { return s.setCameraParametersWithSim(4, 1, 2, records); }),
             Wire().i32(4).i32(1).i32(2).record(records[0]).record(records[1]), std::nullopt, Wire()},
            {"setCameraParametersWithSim, negative count reads nothing", 10,
             result([](IVTService& s) { return s.setCameraParametersWithSim(4, 1, -1, nullptr); }),
             Wire().i32(4).i32(1).i32(-1), std::nullopt, Wire()},
            {"setDeviceOrientation", 11,
             result([](IVTService& s) { return s.setDeviceOrientation(6, 270); }),
             Wire().i32(6).i32(270), std::nullopt, Wire()},
            {"setUIMode", 12,
             result([](IVTService& s) { return s.setUIMode(6, VT_SRV_UI_MODE(3)); }),
             Wire().i32(6).i32(3), std::nullopt, Wire()},
            {"requestSessionModify", 13,
             result([](IVTService& s) { return s.requestSessionModify(6, String8("a=\xc3\xbc")); }),
             Wire().i32(6).str8("a=\xc3\xbc"), std::nullopt, Wire()},
            {"requestSessionModify, empty config", 13,
             result([](IVTService& s) { return s.requestSessionModify(6, String8("")); }),
             Wire().i32(6).str8(""), std::nullopt, Wire()},
            {"responseSessionModify", 14,
             result([](IVTService& s) { return s.responseSessionModify(8, String8("abc")); }),
             Wire().i32(8).str8("abc"), std::nullopt, Wire()},
            {"snapshot", 15,
             result([](IVTService& s) {
                 // The text is 13 bytes long: with the length word and the NUL it takes 18, padded
                 // to 20.
                 return s.snapshot(6, VT_SRV_SNAPSHOT_TYPE(1), String8("/sdcard/a.jpg"));
             }),
             Wire().i32(6).i32(1).str8("/sdcard/a.jpg"), std::nullopt, Wire()},
            {"snapshot, empty text", 15,
             result([](IVTService& s) { return s.snapshot(6, VT_SRV_SNAPSHOT_TYPE(0), String8()); }),
             Wire().i32(6).i32(0).str8(""), std::nullopt, Wire()},
            {"startRecording", 16,
             result([](IVTService& s) {
                 // 77 comes after the text, although the other ints come before it. "file.mp4"
                 // takes 4 + 8 + 1 = 13 bytes, padded to 16, so the last int starts on a four-byte
                 // boundary.
                 return s.startRecording(6, VT_SRV_RECORD_TYPE(2), String8("file.mp4"), 77);
             }),
             Wire().i32(6).i32(2).str8("file.mp4").i32(77), std::nullopt, Wire()},
            {"stopRecording", 17, result([](IVTService& s) { return s.stopRecording(6); }),
             Wire().i32(6), std::nullopt, Wire()},
            {"switchFeature", 18, result([](IVTService& s) { return s.switchFeature(6, 1, 0); }),
             Wire().i32(6).i32(1).i32(0), std::nullopt, Wire()},
            {"updateNetworkTable sends the bool first", 19,
             result([](IVTService& s) { return s.updateNetworkTable(true, 42, String8("net")); }),
             Wire().boolean(true).i32(42).str8("net"), std::nullopt, Wire()},
            {"updateNetworkTable, false and empty text", 19,
             result([](IVTService& s) { return s.updateNetworkTable(false, -5, String8()); }),
             Wire().boolean(false).i32(-5).str8(""), std::nullopt, Wire()},
            {"triggerGetOperatorId sends the token alone", 20,
             result([](IVTService& s) { return s.triggerGetOperatorId(); }),
             Wire(), std::nullopt, Wire()},
            {"tagSocketWithUid", 21, result([](IVTService& s) { return s.tagSocketWithUid(10123); }),
             Wire().i32(10123), std::nullopt, Wire()},
        };
    }

    // Checks one recorded request against its case.
    void expectRequest(const RecordingBinder::Call& call, const RequestCase& expected) {
        EXPECT_EQ(call.code, expected.code);
        EXPECT_EQ(call.flags, 0u) << "requests are synchronous";
        const Bytes head = Wire().token(kServiceDescriptor).append(expected.before).bytes();
        // Without a binder every byte is predictable, so the whole request is compared, and an
        // extra item at the end fails too.
        if (!expected.binder) {
            EXPECT_EQ(call.bytes, head);
            EXPECT_EQ(call.objects, 0u);
            return;
        }
        // The stability word comes directly after the binder record: 0b001100 for a binder, 0 for
        // null.
        const Bytes tail = Wire().stability(*expected.binder != nullptr).append(expected.after).bytes();
        // Guards the slices below against a short request. A failed ASSERT leaves only this
        // helper; the calling test goes on with its next case.
        ASSERT_EQ(call.bytes.size(), head.size() + vtproto::kBinderObjectSize + tail.size());
        EXPECT_EQ(Bytes(call.bytes.begin(), call.bytes.begin() + head.size()), head);
        EXPECT_EQ(Bytes(call.bytes.end() - tail.size(), call.bytes.end()), tail);
        EXPECT_EQ(call.objects, 1u);
        // The peer read this binder at the offset set before the call; within one process it is
        // the same object that was sent.
        EXPECT_EQ(call.binder, *expected.binder);
    }

    // Where the binder record starts: after the token and the items before it. For setupVTService
    // that is right after the token, for setPreviewSurface four bytes later. The token is
    // measured, not assumed, because its layout belongs to the libbinder in use.
    size_t binderOffset(const RequestCase& c) {
        return Wire().token(kServiceDescriptor).size() + c.before.size();
    }

    // Members are initialised in the order of these declarations, not of the constructor's list:
    // peer must stay before proxy, and producer before surface, since each is built from the
    // earlier one.
    sp<RecordingBinder> peer;
    sp<IVTService> proxy;
    sp<IGraphicBufferProducer> producer;
    sp<Surface> surface;
    sp<RecordingClient> client;
    // The two records differ in every field, so a repeated record or a wrong stride shows. The -2
    // and 0x7fffffff check that the sign and the full width of an int32 survive.
    sensor_info_vilte records[2] = {{1, 1920, 1080, 90, 0, 3}, {-2, 640, 480, 270, 1, 0x7fffffff}};
};

TEST_F(ServiceProxyTest, EveryRequestHasItsCodeAndLayout) {
    // The loop dereferences proxy, so a null one has to end the test here.
    ASSERT_NE(proxy, nullptr);
    for (const RequestCase& c : requests()) {
        SCOPED_TRACE(c.name);
        peer->calls.clear();
        // Set before the call, because the peer reads the binder while it handles the request. It
        // is reset for requests without one; otherwise the offset of the previous case would make
        // the peer look for a binder among plain ints.
        peer->binderOffset = c.binder ? std::optional<size_t>(binderOffset(c)) : std::nullopt;
        // The returned status is ignored: the peer is programmed with no reply items here, and the
        // results have their own test below.
        c.call(*proxy);
        ASSERT_EQ(peer->calls.size(), 1u);
        expectRequest(peer->calls[0], c);
    }
}

TEST_F(ServiceProxyTest, ResultIsTheReplysFirstInt32OrTheTransportError) {
    struct Reply {
        std::vector<int32_t> items;
        status_t transport;
        status_t expected;
    };
    // A positive word such as 123456 is passed on as it is, not turned into 0 or an error. In the
    // DEAD_OBJECT row the reply does hold a 5, which shows that the transport status is looked at
    // before the reply.
    const Reply replies[] = {
        {{0}, android::NO_ERROR, 0},
        {{-38}, android::NO_ERROR, -38},
        {{123456}, android::NO_ERROR, 123456},
        {{-1, 99, 5}, android::NO_ERROR, -1},  // only the first item counts
        // A reply without a status word is no success: the read's error.
        {{}, android::NO_ERROR, android::NOT_ENOUGH_DATA},
        // The request did not get through: its reply, if any, is not the service's word.
        {{5}, android::DEAD_OBJECT, android::DEAD_OBJECT},
        {{0}, android::UNKNOWN_TRANSACTION, android::UNKNOWN_TRANSACTION},
        {{}, android::FAILED_TRANSACTION, android::FAILED_TRANSACTION},
    };
    // Every operation with a result runs against every reply, so one method that handles its reply
    // differently from the rest is found.
    for (const RequestCase& c : requests()) {
        if (c.code == IVTService::RELEASE_VTSERVICE) continue;  // it has no result
        for (const Reply& r : replies) {
            SCOPED_TRACE(c.name + ", reply of " + std::to_string(r.items.size()) +
                         " items, transport status " + std::to_string(r.transport));
            // Both are overwritten on each round, so nothing from the previous reply carries over.
            // The recorded calls do pile up, but this test does not read them.
            peer->replyItems = r.items;
            peer->result = r.transport;
            const std::optional<status_t> got = c.call(*proxy);
            // Reading an empty optional below would be undefined, so a missing result stops the
            // test first.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, r.expected);
        }
    }
}

}  // namespace
}  // namespace vtproto
