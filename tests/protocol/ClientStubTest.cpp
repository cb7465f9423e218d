// The callback interface: decoding NOTIFY_CALLBACK in the stub, encoding it in the proxy.
#include <gtest/gtest.h>

#include "ProtocolTestSupport.h"

namespace vtproto {
namespace {

using VTService::BpVTClient;
using VTService::IVTClient;

constexpr uint32_t kNotify = IVTClient::NOTIFY_CALLBACK;

// A well-formed event request, as a service sends it.
void writeEvent(Parcel& p, const std::u16string& descriptor, const sp<IBinder>& producer) {
    (void)p.writeInterfaceToken(String16(descriptor.data(), descriptor.size()));
    // The five ints carry no tags, so the stub tells id, msg and arg1 to arg3 apart by position
    // alone. The values all differ, so a swapped pair shows up in the comparison.
    for (int32_t v : {7, 100, 1, 2, 3}) (void)p.writeInt32(v);
    (void)p.writeString8(String8("first"));
    (void)p.writeString8(String8("second"));
    (void)p.writeStrongBinder(producer);
}

// gtest builds a fresh fixture for each test, so events starts empty there, but loops inside one
// test share the client. The client is a local binder: transact runs its onTransact on the calling
// thread, and the recorded event can be read as soon as it returns.
class ClientStubTest : public ::testing::Test {
protected:
    sp<RecordingClient> client = new RecordingClient;
    sp<IGraphicBufferProducer> producer = new android::HostBufferProducer(String8("display"));
};

TEST_F(ClientStubTest, DeliversTheEventAndRepliesNothing) {
    for (const sp<IBinder>& producerBinder : {sp<IBinder>(), IInterface::asBinder(producer)}) {
        SCOPED_TRACE(producerBinder ? "with a producer" : "with a null producer");
        // Both rounds use one client; without this the second round would find two events and fail
        // the size check below.
        client->events.clear();
        Parcel data, reply;
        writeEvent(data, kClientDescriptor, producerBinder);
        EXPECT_EQ(client->transact(kNotify, data, &reply, 0), android::NO_ERROR);
        EXPECT_EQ(reply.dataSize(), 0u);
        // An ASSERT rather than an EXPECT, because events[0] on an empty vector would be undefined
        // behaviour.
        ASSERT_EQ(client->events.size(), 1u);
        const auto& e = client->events[0];
        EXPECT_EQ(std::vector<int>({e.id, e.msg, e.arg1, e.arg2, e.arg3}),
                  std::vector<int>({7, 100, 1, 2, 3}));
        EXPECT_EQ(e.str1, "first");
        EXPECT_EQ(e.str2, "second");
        // Comparing binders covers both rounds: asBinder of a null producer is null, and a local
        // producer's binder leads back to the same object.
        EXPECT_EQ(IInterface::asBinder(e.producer), producerBinder);
    }
}

TEST_F(ClientStubTest, RefusesAForeignOrMissingToken) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Wire event;
    // A complete set of ints and strings follows the wrong tokens, so the refusal can only come
    // from the token and not from missing arguments.
    event.i32(7).i32(100).i32(1).i32(2).i32(3).str8("first").str8("second");
    const Bytes token = Wire().token(kClientDescriptor).bytes();
    // The second case lacks only the final t of the descriptor. The cut at 14 bytes leaves three
    // whole int32 words and half of a fourth, so the token ends in the middle of a word.
    const Case cases[] = {
        {"service token", Wire().token(kServiceDescriptor).append(event).bytes()},
        {"descriptor one unit short", Wire().token(u"android.hardware.IVTClien").append(event).bytes()},
        {"token cut short", Bytes(token.begin(), token.begin() + 14)},
        {"empty request", Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel data, reply;
        // setData copies raw bytes and leaves the read position at the start, which allows
        // requests that the Parcel writers would not produce, such as the cut token.
        ASSERT_EQ(data.setData(c.bytes.data(), c.bytes.size()), android::NO_ERROR);
        EXPECT_EQ(client->transact(kNotify, data, &reply, 0), android::PERMISSION_DENIED);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    // Checked once after the loop: events is not cleared between cases, so a delivery in any of
    // them would still be here.
    EXPECT_TRUE(client->events.empty());
}

// Codes other than NOTIFY_CALLBACK get the platform's answer, as from any binder.
TEST_F(ClientStubTest, OtherCodesGoToTheBinderBase) {
    // A bare BBinder supplies the expected status, so the test holds whatever error this libbinder
    // gives for an unknown code.
    sp<android::BBinder> plain = new android::BBinder;
    // 1, 3 and 21 are codes of the service interface (setupVTService, initialization,
    // tagSocketWithUid), which the client stub must not take for its own. The last value is the
    // upper end of the range open to user codes.
    for (uint32_t code : {1u, 3u, 21u, uint32_t(IBinder::LAST_CALL_TRANSACTION)}) {
        SCOPED_TRACE(code);
        // Each binder gets its own request and reply, so neither sees a read position or reply
        // data left by the other.
        Parcel data, plainData, reply, plainReply;
        writeEvent(data, kClientDescriptor, nullptr);
        writeEvent(plainData, kClientDescriptor, nullptr);
        const status_t expected = plain->transact(code, plainData, &plainReply, 0);
        // Without this, two binders that both wrongly reported success would still agree.
        EXPECT_NE(expected, android::NO_ERROR);
        EXPECT_EQ(client->transact(code, data, &reply, 0), expected);
    }
    EXPECT_TRUE(client->events.empty());

    // The base serves the descriptor query with the stub's own descriptor.
    Parcel data, reply;
    ASSERT_EQ(client->transact(IBinder::INTERFACE_TRANSACTION, data, &reply, 0), android::NO_ERROR);
    EXPECT_EQ(String8(reply.readString16()), String8("android.hardware.IVTClient"));
}

// A short request is delivered with the platform's answers for what is missing.
TEST_F(ClientStubTest, TruncatedEventIsDeliveredWithoutReadingPastIt) {
    const Wire head = Wire().token(kClientDescriptor);
    const Wire full = Wire(head).i32(7).i32(100).i32(1).i32(2).i32(3).str8("first").str8("second");
    struct Case {
        const char* name;
        size_t length;
        std::vector<int> ints;
        std::string str1;
        std::optional<std::string> str2;  // unchecked when the first string was cut
    };
    // Five int32 values of four bytes each make 20.
    const size_t afterInts = head.size() + 20;
    // "first" takes 4 bytes of length, 5 characters and a NUL, 10 in all, padded to 12; this
    // offset is therefore the token plus 32.
    const size_t afterStr1 = afterInts + Wire().str8("first").size();
    // Ten bytes after the token hold 7, 100 and half of arg1; an int32 is read whole or not at
    // all, so arg1 is 0. Six bytes into the first string hold its length and two characters, which
    // yields an empty string, not "fi".
    const Case cases[] = {
        {"token alone", head.size(), {0, 0, 0, 0, 0}, "", std::string()},
        {"two ints", head.size() + 8, {7, 100, 0, 0, 0}, "", std::string()},
        {"half an int", head.size() + 10, {7, 100, 0, 0, 0}, "", std::string()},
        {"inside the first string", afterInts + 6, {7, 100, 1, 2, 3}, "", std::nullopt},
        {"first string", afterStr1, {7, 100, 1, 2, 3}, "first", std::string()},
        {"no binder", full.size(), {7, 100, 1, 2, 3}, "first", std::string("second")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client->events.clear();
        Parcel data, reply;
        // Every case is a prefix of the same bytes; only the length passed here changes.
        ASSERT_EQ(data.setData(full.bytes().data(), c.length), android::NO_ERROR);
        EXPECT_EQ(client->transact(kNotify, data, &reply, 0), android::NO_ERROR);
        ASSERT_EQ(client->events.size(), 1u);
        const auto& e = client->events[0];
        EXPECT_EQ(std::vector<int>({e.id, e.msg, e.arg1, e.arg2, e.arg3}), c.ints);
        EXPECT_EQ(e.str1, c.str1);
        if (c.str2) EXPECT_EQ(e.str2, *c.str2);
        // Null in every case, since even the full request ends before the producer.
        EXPECT_EQ(e.producer, nullptr);
    }
}

TEST_F(ClientStubTest, ProxyWritesTheEventLayout) {
    struct Case {
        const char* name;
        std::string str1, str2;
        sp<IBinder> producerBinder;
    };
    const Case cases[] = {
        {"null producer", "first", "second", nullptr},
        {"empty strings", "", "", nullptr},
        {"with a producer", "a", "b", IInterface::asBinder(producer)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sp<RecordingBinder> peer = new RecordingBinder;
        const Bytes head = Wire()
                               .token(kClientDescriptor)
                               .i32(-1).i32(8002).i32(4).i32(5).i32(6)
                               .str8(c.str1)
                               .str8(c.str2)
                               .bytes();
        // The producer's record starts right after the strings; the peer reads it back from there
        // while it handles the call, so this must be set before notifyCallback.
        peer->binderOffset = head.size();
        sp<IVTClient> proxy = IVTClient::asInterface(peer);
        ASSERT_NE(proxy, nullptr);
        // asInterface turns the null binder into a null producer and the local one back into the
        // fixture's producer.
        proxy->notifyCallback(-1, 8002, 4, 5, 6, String8(c.str1.c_str()), String8(c.str2.c_str()),
                              IGraphicBufferProducer::asInterface(c.producerBinder));
        ASSERT_EQ(peer->calls.size(), 1u);
        const auto& call = peer->calls[0];
        EXPECT_EQ(call.code, kNotify);
        EXPECT_EQ(call.flags, 0u);
        // The binder is the last item, its stability word after it.
        const Bytes tail = Wire().stability(c.producerBinder != nullptr).bytes();
        // The size must hold before the slices below are taken, or their iterators could leave the
        // vector. The binder record itself is not compared byte by byte; the binder read back from
        // it is.
        ASSERT_EQ(call.bytes.size(), head.size() + vtproto::kBinderObjectSize + tail.size());
        EXPECT_EQ(Bytes(call.bytes.begin(), call.bytes.begin() + head.size()), head);
        EXPECT_EQ(Bytes(call.bytes.end() - tail.size(), call.bytes.end()), tail);
        EXPECT_EQ(call.binder, c.producerBinder);
        // How a null binder counts in the object table is left open.
        if (c.producerBinder) EXPECT_EQ(call.objects, 1u);
    }
}

// What the proxy writes, the stub reads back unchanged.
TEST_F(ClientStubTest, ProxyAndStubAgree) {
    // Built by hand because asInterface would return the local client itself, and the call would
    // then skip both encoding and decoding.
    sp<IVTClient> proxy = new BpVTClient(IInterface::asBinder(client));
    proxy->notifyCallback(-1, 8002, -7, 0, 0x7fffffff, String8("x y"), String8(""), producer);
    ASSERT_EQ(client->events.size(), 1u);
    const auto& e = client->events[0];
    EXPECT_EQ(std::vector<int>({e.id, e.msg, e.arg1, e.arg2, e.arg3}),
              std::vector<int>({-1, 8002, -7, 0, 0x7fffffff}));
    EXPECT_EQ(e.str1, "x y");
    EXPECT_EQ(e.str2, "");
    EXPECT_EQ(e.producer, producer);
}

}  // namespace
}  // namespace vtproto
