// Fuzz target: vt-service's decoding of requests, as its service object runs it: the interface
// token, then the items of the code's layout, then the record line.
//
// Input: see FuzzSupport.h. Binder kinds: 0 null, 1 a local buffer producer, 2 an object that
// answers the callback descriptor, 3 an object that claims the producer descriptor but is not
// one. The control byte modulo 24 is the code (0, 22 and 23 are unknown).
//
// Besides staying inside the request, the decoder must agree with a model of the request
// layouts written here from the library's proxy (ParcelModel reading the items of each code):
// the same requests are well-formed, with the same fields. And a well-formed request must mean
// the same to the library: its fields are handed to the library's own service proxy, and what
// the proxy sends must decode to the same fields and be as long as the original past its token.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "FuzzSupport.h"
#include "IVTClient.h"
#include "IVTService.h"
#include "ParcelModel.h"
#include "RecordWriter.h"
#include "RequestDecoder.h"

using android::IBinder;
using android::IGraphicBufferProducer;
using android::OK;
using android::Parcel;
using android::sensor_info_vilte;
using android::sp;
using android::status_t;
using android::String8;
using android::Surface;
using vtservice::Record;

namespace {

// Receives what the library's proxy sends, and decodes it as the service would.
class CapturingService : public android::BBinder {
public:
    struct Capture {
        bool called = false;
        uint32_t code = 0;
        size_t size = 0;
        std::string tokenError;
        vtservice::DecodedRequest request;
    };
    Capture capture;

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        capture.called = true;
        capture.code = code;
        capture.size = data.dataSize();
        capture.tokenError = vtservice::checkInterfaceToken(data, vtservice::kServiceDescriptor);
        if (capture.tokenError.empty()) capture.request = vtservice::decodeRequest(code, data);
        return reply->writeInt32(0);
    }
};

struct World {
    sp<IBinder> kinds[4];
    sp<CapturingService> service;
    sp<VTService::IVTService> proxy;
};

World& world() {
    static World* w = [] {
        auto* out = new World;
        out->kinds[0] = nullptr;
        out->kinds[1] = new android::HostBufferProducer(String8("fuzz-producer"));
        out->kinds[2] = new vtfuzz::DescribedBinder(vtservice::kClientDescriptor);
        out->kinds[3] = new vtfuzz::DescribedBinder("android.gui.IGraphicBufferProducer");
        out->service = new CapturingService;
        out->proxy = new VTService::BpVTService(out->service);
        return out;
    }();
    return *w;
}

int32_t integer(const Record& f, const char* key) { return f.at(key).get<int32_t>(); }

String8 text(const Record& f, const char* key) {
    const std::string s = f.at(key).get<std::string>();
    return String8(s.data(), s.size());
}

std::vector<sensor_info_vilte> records(const Record& f) {
    std::vector<sensor_info_vilte> out;
    for (const Record& r : f.at("records")) {
        out.push_back({r.at("id").get<int32_t>(), r.at("max_width").get<int32_t>(),
                       r.at("max_height").get<int32_t>(), r.at("degree").get<int32_t>(),
                       r.at("facing").get<int32_t>(), r.at("hal").get<int32_t>()});
    }
    FUZZ_CHECK(out.size() == size_t(integer(f, "count")));
    return out;
}

sp<Surface> surface(const Record& f) {
    if (!f.at("surface").get<bool>()) return nullptr;
    // Inputs carry two objects with the producer descriptor; only the real one has a name.
    const bool real = f.at("producer").get<std::string>() == "fuzz-producer";
    return new Surface(IGraphicBufferProducer::asInterface(world().kinds[real ? 1 : 3]));
}

// --- the model ----------------------------------------------------------------------------

enum class Item { Int, Bool, Text, Records, Surface, Callback };
struct Field {
    Item item;
    const char* key;
};

// Each code's items, in the order the library's proxy writes them.
const std::vector<Field>& layoutOf(uint32_t code) {
    static const std::vector<std::vector<Field>> kLayouts = {
        {},                                                                   // 0: unknown
        {{Item::Callback, nullptr}},                                          // setup
        {},                                                                   // release
        {{Item::Int, "value1"}, {Item::Int, "value2"}, {Item::Int, "value3"}},
        {{Item::Int, "id"}},                                                  // finalization
        {{Item::Int, "id"}, {Item::Int, "camera"}},
        {{Item::Surface, "id"}},                                              // preview
        {{Item::Surface, "id"}},                                              // display
        {{Item::Int, "id"}, {Item::Records, "count"}},
        {{Item::Records, "count"}},
        {{Item::Int, "id"}, {Item::Int, "sim_id"}, {Item::Records, "count"}},
        {{Item::Int, "id"}, {Item::Int, "orientation"}},
        {{Item::Int, "id"}, {Item::Int, "mode"}},
        {{Item::Int, "id"}, {Item::Text, "config"}},                          // request modify
        {{Item::Int, "id"}, {Item::Text, "config"}},                          // response modify
        {{Item::Int, "id"}, {Item::Int, "type"}, {Item::Text, "text"}},       // snapshot
        {{Item::Int, "id"}, {Item::Int, "type"}, {Item::Text, "text"}, {Item::Int, "value"}},
        {{Item::Int, "id"}},                                                  // stop recording
        {{Item::Int, "id"}, {Item::Int, "value1"}, {Item::Int, "value2"}},    // switch feature
        {{Item::Bool, "flag"}, {Item::Int, "value"}, {Item::Text, "text"}},   // network table
        {},                                                                   // operator id
        {{Item::Int, "uid"}},                                                 // tag socket
    };
    return kLayouts.at(code);
}

int32_t le32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Reads the items of `code` from the model; the fields of a well-formed request, or false.
bool modelDecode(uint32_t code, vtfuzz::ParcelModel& m, Record* fields, sp<IBinder>* callback) {
    using vtfuzz::Outcome;
    for (const Field& f : layoutOf(code)) {
        int32_t v = 0;
        switch (f.item) {
            case Item::Int:
                if (m.scalar(&v) != Outcome::kValue) return false;
                (*fields)[f.key] = v;
                break;
            case Item::Bool:
                if (m.scalar(&v) != Outcome::kValue || (v != 0 && v != 1)) return false;
                (*fields)[f.key] = v == 1;
                break;
            case Item::Text: {
                std::string t;
                if (m.string8(&t) != Outcome::kValue) return false;
                (*fields)[f.key] = t;
                break;
            }
            case Item::Records: {
                if (m.scalar(&v) != Outcome::kValue || v < 0) return false;
                std::vector<uint8_t> block;
                if (m.raw(size_t(v) * 24, &block) != Outcome::kValue) return false;
                Record list = Record::array();
                for (size_t i = 0; i < size_t(v); ++i) {
                    const uint8_t* r = block.data() + 24 * i;
                    list.push_back({{"id", le32(r)}, {"max_width", le32(r + 4)},
                                    {"max_height", le32(r + 8)}, {"degree", le32(r + 12)},
                                    {"facing", le32(r + 16)}, {"hal", le32(r + 20)}});
                }
                (*fields)[f.key] = v;
                (*fields)["records"] = std::move(list);
                break;
            }
            case Item::Surface: {
                if (m.scalar(&v) != Outcome::kValue) return false;
                (*fields)[f.key] = v;
                (*fields)["surface"] = false;
                // An id with the surface bit may come alone, at the end of the request.
                if ((v & VTService::VT_SRV_SURFACE_PRESENT) == 0 || m.pos == m.size()) break;
                sp<IBinder> b;
                bool isRecord = false;
                if (m.binder(&b, &isRecord) != Outcome::kValue || b == nullptr) return false;
                if (b->getInterfaceDescriptor() != IGraphicBufferProducer::descriptor) return false;
                (*fields)["surface"] = true;
                // Only the real producer has a consumer; the impostor's query fails.
                (*fields)["producer"] = b == world().kinds[1] ? "fuzz-producer" : "";
                break;
            }
            case Item::Callback: {
                sp<IBinder> b;
                bool isRecord = false;
                if (m.binder(&b, &isRecord) != Outcome::kValue || b == nullptr) return false;
                *callback = b;
                if (b->getInterfaceDescriptor() != VTService::IVTClient::descriptor) return false;
                break;
            }
        }
    }
    return m.pos == m.size();  // nothing after the last item
}

// True when every field the model read is in the decoder's fields with the same value, and
// there are no others.
bool sameFields(const Record& model, const Record& decoded) {
    if (model.size() != decoded.size()) return false;
    for (auto& [key, value] : model.items()) {
        if (!decoded.contains(key) || decoded.at(key) != value) return false;
    }
    return true;
}

// Sends the decoded request again through the library's proxy.
void resend(uint32_t code, const vtservice::DecodedRequest& req) {
    using S = VTService::IVTService;
    World& w = world();
    const Record& f = req.fields;
    std::vector<sensor_info_vilte> recs;
    switch (code) {
        case S::SETUP_VTSERVICE:
            (void)w.proxy->setupVTService(VTService::IVTClient::asInterface(req.callback));
            break;
        case S::RELEASE_VTSERVICE: w.proxy->releaseVTService(); break;
        case S::INITIALIZATION:
            (void)w.proxy->initialization(integer(f, "value1"), integer(f, "value2"),
                                          integer(f, "value3"));
            break;
        case S::FINALIZATION: (void)w.proxy->finalization(integer(f, "id")); break;
        case S::SET_CAMERA: (void)w.proxy->setCamera(integer(f, "id"), integer(f, "camera")); break;
        case S::SET_PREVIEW_SURFACE:
            (void)w.proxy->setPreviewSurface(integer(f, "id"), surface(f));
            break;
        case S::SET_DISPLAY_SURFACE:
            (void)w.proxy->setDisplaySurface(integer(f, "id"), surface(f));
            break;
        case S::SET_CAMERA_PARAMETERS:
            recs = records(f);
            (void)w.proxy->setCameraParameters(integer(f, "id"), int(recs.size()), recs.data());
            break;
        case S::SET_CAMERA_PARAMETERS_ONLY:
            recs = records(f);
            (void)w.proxy->setCameraParametersOnly(int(recs.size()), recs.data());
            break;
        case S::SET_CAMERA_PARAMETERS_WITH_SIM:
            recs = records(f);
            (void)w.proxy->setCameraParametersWithSim(integer(f, "id"), integer(f, "sim_id"),
                                                      int(recs.size()), recs.data());
            break;
        case S::SET_DEVICE_ORIENTATION:
            (void)w.proxy->setDeviceOrientation(integer(f, "id"), integer(f, "orientation"));
            break;
        case S::SET_UI_MODE:
            (void)w.proxy->setUIMode(integer(f, "id"),
                                     VTService::VT_SRV_UI_MODE(integer(f, "mode")));
            break;
        case S::REQUEST_SESSION_MODIFY:
            (void)w.proxy->requestSessionModify(integer(f, "id"), text(f, "config"));
            break;
        case S::RESPONSE_SESSION_MODIFY:
            (void)w.proxy->responseSessionModify(integer(f, "id"), text(f, "config"));
            break;
        case S::SNAPSHOT:
            (void)w.proxy->snapshot(integer(f, "id"),
                                    VTService::VT_SRV_SNAPSHOT_TYPE(integer(f, "type")),
                                    text(f, "text"));
            break;
        case S::START_RECORDING:
            (void)w.proxy->startRecording(integer(f, "id"),
                                          VTService::VT_SRV_RECORD_TYPE(integer(f, "type")),
                                          text(f, "text"), integer(f, "value"));
            break;
        case S::STOP_RECORDING: (void)w.proxy->stopRecording(integer(f, "id")); break;
        case S::SWITCH_FEATURE:
            (void)w.proxy->switchFeature(integer(f, "id"), integer(f, "value1"),
                                         integer(f, "value2"));
            break;
        case S::UPDATE_NETWORK_TABLE:
            (void)w.proxy->updateNetworkTable(f.at("flag").get<bool>(), integer(f, "value"),
                                              text(f, "text"));
            break;
        case S::TRIGGER_GET_OPERATOR_ID: (void)w.proxy->triggerGetOperatorId(); break;
        case S::TAG_SOCKET_WITH_UID: (void)w.proxy->tagSocketWithUid(integer(f, "uid")); break;
        default: FUZZ_CHECK(!"a known code without a proxy method");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vtfuzz::quietLogs();
    (void)world();
    for (uint32_t code = vtservice::kFirstCode; code <= vtservice::kLastCode; ++code) {
        FUZZ_CHECK(vtservice::codeName(code) != nullptr);
        FUZZ_CHECK(vtservice::codeForName(vtservice::codeName(code)) == code);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* buf, size_t len) {
    World& w = world();
    const vtfuzz::Input in = vtfuzz::splitInput(buf, len);
    Parcel data;
    vtfuzz::ObjectMap objects;
    if (!vtfuzz::buildParcel(in, w.kinds, &data, &objects)) return 0;
    const uint32_t code = in.control % 24;

    vtfuzz::ParcelModel m = vtfuzz::ParcelModel::of(data, objects);
    const bool tokenOk = m.token(vtfuzz::u16(vtservice::kServiceDescriptor), false);
    const size_t tokenEnd = m.pos;
    const std::string tokenError = vtservice::checkInterfaceToken(data, vtservice::kServiceDescriptor);
    FUZZ_CHECK(tokenError.empty() == tokenOk);

    Record record = {{"event", "transaction"}, {"code", code}};
    if (tokenOk) {
        const vtservice::DecodedRequest req = vtservice::decodeRequest(code, data);
        FUZZ_CHECK(req.fields.is_object());
        Record want = Record::object();
        sp<IBinder> wantCallback;
        const bool known = vtservice::codeName(code) != nullptr;
        FUZZ_CHECK(known == (code >= 1 && code <= 21));
        const bool wellFormed = known && modelDecode(code, m, &want, &wantCallback);
        FUZZ_CHECK(req.error.empty() == wellFormed);
        if (code == VTService::IVTService::SETUP_VTSERVICE) FUZZ_CHECK(req.callback == wantCallback);
        if (!known) {
            FUZZ_CHECK(req.error == "unknown code" && req.fields.empty());
        } else if (wellFormed) {
            FUZZ_CHECK(sameFields(want, req.fields));
            FUZZ_CHECK(data.dataAvail() == 0);  // the layout exactly: nothing left over
            w.service->capture = CapturingService::Capture();
            resend(code, req);
            const CapturingService::Capture c = w.service->capture;
            w.service->capture = CapturingService::Capture();
            FUZZ_CHECK(c.called && c.code == code);
            FUZZ_CHECK(c.tokenError.empty());
            FUZZ_CHECK(c.request.error.empty());
            FUZZ_CHECK(c.request.fields == req.fields);
            FUZZ_CHECK(c.request.callback == req.callback);
            Parcel canonical;
            FUZZ_CHECK(canonical.writeInterfaceToken(android::String16(vtservice::kServiceDescriptor)) == OK);
            FUZZ_CHECK(c.size - canonical.dataSize() == data.dataSize() - tokenEnd);
        }
        for (auto& [key, value] : req.fields.items()) record[key] = value;
        if (!req.error.empty()) record["error"] = req.error;
    } else {
        record["error"] = tokenError;
    }

    // The record line as the service writes it: bad UTF-8 is replaced, never thrown on.
    const std::string hex = vtservice::toHex(data.data(), data.dataSize());
    FUZZ_CHECK(hex.size() == 2 * data.dataSize());
    record["hex"] = hex;
    const std::string line =
            record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    FUZZ_CHECK(!Record::parse(line, nullptr, false).is_discarded());
    return 0;
}
