// Fuzz target: the callback stub, BnVTClient::onTransact, on arbitrary request data for any code.
//
// Input: see FuzzSupport.h. Binder kinds: 0 null, 1 a local buffer producer, 2 the callback
// object itself, 3 a plain local object. Control byte: bits 0..2 pick the code (0..3
// NOTIFY_CALLBACK, 4 INTERFACE_TRANSACTION, 5 PING_TRANSACTION, 6 the small code in bits 3..6,
// 7 the last call code or 0xffffffff by bit 3); bit 7 sends no reply parcel.
//
// The event that reaches notifyCallback is compared with what ParcelModel reads from the same
// bytes: the five ints, both strings (NUL-terminated at their length) and the producer. After a
// malformed string the parcel may resume anywhere, so later items are then only checked for
// being well-formed.

#include <cstdint>
#include <cstring>
#include <string>

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <gui/IGraphicBufferProducer.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "FuzzSupport.h"
#include "IVTClient.h"
#include "ParcelModel.h"

using android::IBinder;
using android::IGraphicBufferProducer;
using android::IInterface;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using vtfuzz::Outcome;

namespace {

const char kProducerName[] = "fuzz-producer";

void checkWellFormed(const String8& s) {
    FUZZ_CHECK(s.string() != nullptr);
    FUZZ_CHECK(s.string()[s.length()] == '\0');
    FUZZ_CHECK(std::strlen(s.string()) <= s.length());
}

class RecordingClient : public VTService::BnVTClient {
public:
    struct Event {
        int calls = 0;
        int id = 0, msg = 0, arg1 = 0, arg2 = 0, arg3 = 0;
        String8 str1, str2;
        sp<IGraphicBufferProducer> producer;
        String8 consumerName;
    };

    void notifyCallback(int id, int msg, int arg1, int arg2, int arg3, const String8& str1,
                        const String8& str2, const sp<IGraphicBufferProducer>& producer) override {
        checkWellFormed(str1);
        checkWellFormed(str2);
        ++event.calls;
        event.id = id;
        event.msg = msg;
        event.arg1 = arg1;
        event.arg2 = arg2;
        event.arg3 = arg3;
        event.str1 = str1;
        event.str2 = str2;
        event.producer = producer;
        // What a receiver does with a producer: ask it who consumes its buffers.
        if (producer != nullptr) event.consumerName = producer->getConsumerName();
    }

    Event event;
};

struct World {
    sp<RecordingClient> client;
    sp<IBinder> kinds[4];
};

World& world() {
    static World* w = [] {
        auto* out = new World;
        out->client = new RecordingClient;
        out->kinds[0] = nullptr;
        out->kinds[1] = new android::HostBufferProducer(String8(kProducerName));
        out->kinds[2] = out->client;
        out->kinds[3] = new android::BBinder();
        return out;
    }();
    return *w;
}

uint32_t codeFor(uint8_t control) {
    switch (control & 7) {
        case 4: return IBinder::INTERFACE_TRANSACTION;
        case 5: return IBinder::PING_TRANSACTION;
        case 6: return (control >> 3) & 0xf;
        case 7: return (control & 8) ? 0xffffffffu : uint32_t(IBinder::LAST_CALL_TRANSACTION);
        default: return VTService::IVTClient::NOTIFY_CALLBACK;
    }
}

std::string str(const String8& s) { return std::string(s.string(), s.length()); }

// Checks the event against the model's reading of the request after its token.
void checkEvent(vtfuzz::ParcelModel& m, const RecordingClient::Event& e) {
    int32_t ints[5];
    for (int32_t& v : ints) m.scalar(&v);  // a missing int reads as 0 and the position stays
    FUZZ_CHECK(e.id == ints[0] && e.msg == ints[1] && e.arg1 == ints[2] && e.arg2 == ints[3] &&
               e.arg3 == ints[4]);

    std::string s1, s2;
    const Outcome o1 = m.string8(&s1);
    FUZZ_CHECK(str(e.str1) == s1);  // empty unless well-formed
    if (o1 == Outcome::kBad) return;
    const Outcome o2 = m.string8(&s2);
    FUZZ_CHECK(str(e.str2) == s2);
    if (o2 == Outcome::kBad) return;

    sp<IBinder> binder;
    bool isRecord = false;
    m.binder(&binder, &isRecord);  // null unless a record is there
    FUZZ_CHECK(IInterface::asBinder(e.producer) == binder);
    if (binder == nullptr) return;
    // Only the real producer has a consumer; other objects refuse the query.
    const bool isProducer = binder == world().kinds[1];
    FUZZ_CHECK(str(e.consumerName) == (isProducer ? kProducerName : ""));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vtfuzz::quietLogs();
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* buf, size_t len) {
    World& w = world();
    const vtfuzz::Input in = vtfuzz::splitInput(buf, len);
    Parcel data;
    vtfuzz::ObjectMap objects;
    if (!vtfuzz::buildParcel(in, w.kinds, &data, &objects)) return 0;
    vtfuzz::ParcelModel m = vtfuzz::ParcelModel::of(data, objects);

    const uint32_t code = codeFor(in.control);
    const bool withReply = (in.control & 0x80) == 0;
    Parcel reply;
    w.client->event = RecordingClient::Event();
    const status_t status = w.client->onTransact(code, data, withReply ? &reply : nullptr, 0);
    const RecordingClient::Event e = w.client->event;
    w.client->event = RecordingClient::Event();  // drops the producer before the next input

    if (code == VTService::IVTClient::NOTIFY_CALLBACK) {
        const bool accepted = m.token(vtfuzz::u16(VTService::IVTClient::descriptor), false);
        FUZZ_CHECK(e.calls == (accepted ? 1 : 0));
        FUZZ_CHECK(status == (accepted ? android::NO_ERROR : android::PERMISSION_DENIED));
        if (accepted) checkEvent(m, e);
        FUZZ_CHECK(reply.dataSize() == 0);  // an event has no reply data
        return 0;
    }

    // Every other code is the platform's: interface query, ping, or unknown.
    FUZZ_CHECK(e.calls == 0);
    if (code == IBinder::INTERFACE_TRANSACTION) {
        FUZZ_CHECK(status == OK);
        if (withReply) {
            reply.setDataPosition(0);
            FUZZ_CHECK(reply.readString16() == VTService::IVTClient::descriptor);
            FUZZ_CHECK(reply.dataAvail() == 0);
        }
    } else if (code == IBinder::PING_TRANSACTION) {
        FUZZ_CHECK(status == OK);
        FUZZ_CHECK(reply.dataSize() == 0);
    } else {
        FUZZ_CHECK(status == android::UNKNOWN_TRANSACTION);
        FUZZ_CHECK(reply.dataSize() == 0);
    }
    return 0;
}
