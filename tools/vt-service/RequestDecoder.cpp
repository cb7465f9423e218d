#include "RequestDecoder.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <gui/IGraphicBufferProducer.h>
#include <utils/String16.h>
#include <utils/String8.h>

using android::IBinder;
using android::IGraphicBufferProducer;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;

namespace vtservice {

namespace {

// The kinds of item a layout can hold. A new kind needs a case in Reader::read as well, otherwise
// it ends there as an unknown item.
enum class Item {
    Int,       // int32
    Bool,      // bool, as an int32 0 or 1
    Text,      // String8
    Records,   // int32 count, then count x 24 bytes of camera records when count is not 0
    Surface,   // int32 id; with the surface bit set, the producer's binder follows
    Callback,  // the client's callback binder
};

struct Field {
    Item item;
    // The name under which the value is recorded, also used in error texts. It is null for
    // Callback, whose reader takes no key.
    const char* key;
};

struct Layout {
    uint32_t code;
    const char* name;
    std::vector<Field> fields;
};

// Built once, on the first call, and constant afterwards, so pointers to its entries and names
// stay valid. Entries must stay in ascending code order without gaps from kFirstCode to kLastCode,
// because layoutFor indexes by position.
const std::vector<Layout>& layouts() {
    static const std::vector<Layout> kLayouts = {
        {1, "SETUP_VTSERVICE", {{Item::Callback, nullptr}}},
        {2, "RELEASE_VTSERVICE", {}},
        {3, "INITIALIZATION", {{Item::Int, "value1"}, {Item::Int, "value2"}, {Item::Int, "value3"}}},
        {4, "FINALIZATION", {{Item::Int, "id"}}},
        {5, "SET_CAMERA", {{Item::Int, "id"}, {Item::Int, "camera"}}},
        {6, "SET_PREVIEW_SURFACE", {{Item::Surface, "id"}}},
        {7, "SET_DISPLAY_SURFACE", {{Item::Surface, "id"}}},
        {8, "SET_CAMERA_PARAMETERS", {{Item::Int, "id"}, {Item::Records, "count"}}},
        {9, "SET_CAMERA_PARAMETERS_ONLY", {{Item::Records, "count"}}},
        {10, "SET_CAMERA_PARAMETERS_WITH_SIM",
         {{Item::Int, "id"}, {Item::Int, "sim_id"}, {Item::Records, "count"}}},
        {11, "SET_DEVICE_ORIENTATION", {{Item::Int, "id"}, {Item::Int, "orientation"}}},
        {12, "SET_UI_MODE", {{Item::Int, "id"}, {Item::Int, "mode"}}},
        {13, "REQUEST_SESSION_MODIFY", {{Item::Int, "id"}, {Item::Text, "config"}}},
        {14, "RESPONSE_SESSION_MODIFY", {{Item::Int, "id"}, {Item::Text, "config"}}},
        {15, "SNAPSHOT", {{Item::Int, "id"}, {Item::Int, "type"}, {Item::Text, "text"}}},
        {16, "START_RECORDING",
         {{Item::Int, "id"}, {Item::Int, "type"}, {Item::Text, "text"}, {Item::Int, "value"}}},
        {17, "STOP_RECORDING", {{Item::Int, "id"}}},
        {18, "SWITCH_FEATURE", {{Item::Int, "id"}, {Item::Int, "value1"}, {Item::Int, "value2"}}},
        {19, "UPDATE_NETWORK_TABLE", {{Item::Bool, "flag"}, {Item::Int, "value"}, {Item::Text, "text"}}},
        {20, "TRIGGER_GET_OPERATOR_ID", {}},
        {21, "TAG_SOCKET_WITH_UID", {{Item::Int, "uid"}}},
    };
    return kLayouts;
}

const Layout* layoutFor(uint32_t code) {
    // This range check is what keeps the index below inside the table. Code 5 gives index 4,
    // SET_CAMERA; code 0 or 22 gives nullptr.
    if (code < kFirstCode || code > kLastCode) return nullptr;
    return &layouts()[code - kFirstCode];
}

// The attribute lets the compiler check the arguments against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Longer results are cut to 255 characters. Messages that quote a descriptor sent by the peer
    // are therefore joined as strings instead.
    char buf[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return buf;
}

std::string toUtf8(const String16& s) {
    String8 s8(s);
    return std::string(s8.c_str(), s8.size());
}

int32_t littleEndian32(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more does not
    // shift into the sign of an int. Bytes 80 02 00 00 give 0x280, which is 640; four ff bytes
    // give -1.
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

// Reads the items of one request in order; stops at the first item that is not there.
class Reader {
public:
    Reader(const Parcel& data, DecodedRequest& out) : mData(data), mOut(out) {}

    // False means that the error is set and the read position can no longer be relied on, so the
    // caller must stop.
    bool read(const Field& field) {
        switch (field.item) {
            case Item::Int: return readInt(field.key);
            case Item::Bool: return readBool(field.key);
            case Item::Text: return readText(field.key);
            case Item::Records: return readRecords(field.key);
            case Item::Surface: return readSurface(field.key);
            case Item::Callback: return readCallback();
        }
        // Reached only with a value outside the enum, as each case above returns.
        return fail("unknown item");
    }

    // Only meaningful after all fields were read. It catches a request that is longer than its
    // layout, such as one with an extra int32 at the end.
    void checkEnd() {
        if (mOut.error.empty() && mData.dataAvail() != 0) {
            fail(format("%zu bytes after the last item", mData.dataAvail()));
        }
    }

private:
    bool fail(const std::string& message) {
        // The first error wins, since later ones could only follow from it. Returning false lets
        // the readers fail in a single statement.
        if (mOut.error.empty()) mOut.error = message;
        return false;
    }

    bool int32(const char* key, int32_t* value) {
        if (mData.readInt32(value) != OK) {
            return fail(format("request ends before \"%s\"", key));
        }
        return true;
    }

    bool readInt(const char* key) {
        int32_t v = 0;
        if (!int32(key, &v)) return false;
        mOut.fields[key] = v;
        return true;
    }

    bool readBool(const char* key) {
        int32_t v = 0;
        if (!int32(key, &v)) return false;
        // Recorded before the check, so a value such as 2 shows up as true next to the error that
        // names the number.
        mOut.fields[key] = v != 0;
        if (v != 0 && v != 1) return fail(format("\"%s\" is %" PRId32 ", not a bool", key, v));
        return true;
    }

    bool readText(const char* key) {
        String8 s;
        if (mData.dataAvail() < sizeof(int32_t)) {
            return fail(format("request ends before \"%s\"", key));
        }
        if (mData.readString8(&s) != OK) {
            return fail(format("\"%s\" is not a well-formed String8", key));
        }
        mOut.fields[key] = std::string(s.c_str(), s.size());
        return true;
    }

    bool readRecords(const char* key) {
        int32_t count = 0;
        if (!int32(key, &count)) return false;
        // The count is recorded as sent, even when the checks below reject it. Each of those
        // failures also records an empty "records" array, so both keys are present once the count
        // was read.
        mOut.fields[key] = count;
        Record records = Record::array();
        if (count < 0) {
            mOut.fields["records"] = records;
            return fail(format("negative count %" PRId32, count));
        }
        // Compare counts rather than byte sizes, so that no product can overflow.
        const size_t available = mData.dataAvail() / kRecordSize;
        // With 60 bytes left, 60 / 24 is 2, so a count of 3 fails and is reported as needing 72
        // bytes. The negative case has to be gone by now, because the cast would turn it into a
        // huge number.
        if (size_t(count) > available) {
            mOut.fields["records"] = records;
            return fail(format("count %" PRId32 " needs %zu bytes of records, %zu left", count,
                               size_t(count) * kRecordSize, mData.dataAvail()));
        }
        if (count > 0) {
            const auto* block =
                static_cast<const uint8_t*>(mData.readInplace(size_t(count) * kRecordSize));
            if (block == nullptr) {
                mOut.fields["records"] = records;
                return fail("records block cannot be read");
            }
            for (int32_t i = 0; i < count; ++i) {
                // Entry i starts at i x 24, and its six int32 values fill exactly kRecordSize
                // bytes. The bytes are put together one by one, so the block needs no alignment.
                const uint8_t* r = block + size_t(i) * kRecordSize;
                Record rec = Record::object();
                rec["id"] = littleEndian32(r + 0);
                rec["max_width"] = littleEndian32(r + 4);
                rec["max_height"] = littleEndian32(r + 8);
                rec["degree"] = littleEndian32(r + 12);
                rec["facing"] = littleEndian32(r + 16);
                rec["hal"] = littleEndian32(r + 20);
                records.push_back(std::move(rec));
            }
        }
        mOut.fields["records"] = std::move(records);
        return true;
    }

    bool readSurface(const char* key) {
        int32_t id = 0;
        if (!int32(key, &id)) return false;
        mOut.fields[key] = id;
        mOut.fields["surface"] = false;
        // The bit is never cleared, so an id that has it may come alone, without a surface.
        if ((id & kSurfacePresent) == 0 || mData.dataAvail() == 0) return true;

        sp<IBinder> binder;
        const status_t err = mData.readNullableStrongBinder(&binder);
        if (err != OK) return fail("no producer binder after the surface id");
        if (binder == nullptr) return fail("null producer binder after the surface id");
        if (binder->getInterfaceDescriptor() != IGraphicBufferProducer::descriptor) {
            return fail("surface binder is not a buffer producer (\"" +
                        toUtf8(binder->getInterfaceDescriptor()) + "\")");
        }
        sp<IGraphicBufferProducer> producer = IGraphicBufferProducer::asInterface(binder);
        if (producer == nullptr) return fail("surface binder is not a buffer producer");
        const String8 name = producer->getConsumerName();
        mOut.fields["surface"] = true;
        mOut.fields["producer"] = std::string(name.c_str(), name.size());
        return true;
    }

    bool readCallback() {
        sp<IBinder> binder;
        const status_t err = mData.readNullableStrongBinder(&binder);
        if (err != OK || binder == nullptr) return fail("no callback binder");
        // Stored before the descriptor is checked, so a binder of another interface reaches the
        // caller together with an error. A set callback alone does not mean a valid request.
        mOut.callback = binder;
        const std::string descriptor = toUtf8(binder->getInterfaceDescriptor());
        if (descriptor != kClientDescriptor) {
            return fail("callback binder is \"" + descriptor + "\", not " + kClientDescriptor);
        }
        return true;
    }

    const Parcel& mData;
    DecodedRequest& mOut;
};

}  // namespace

// The name is a string literal from the table, so the caller may keep the pointer.
const char* codeName(uint32_t code) {
    const Layout* layout = layoutFor(code);
    return layout ? layout->name : nullptr;
}

uint32_t codeForName(const std::string& name) {
    for (const Layout& layout : layouts()) {
        if (name == layout.name) return layout.code;
    }
    // 0 lies below kFirstCode, so it cannot be mistaken for a real code.
    return 0;
}

std::string checkInterfaceToken(const Parcel& data, const char* descriptor) {
    // The platform's own check, so that the token is whatever the caller's libbinder writes.
    if (data.enforceInterface(String16(descriptor))) return {};
    // The check also moves the read position past the token, so it has to come before
    // decodeRequest on the same parcel.
    return std::string("interface token does not name ") + descriptor;
}

DecodedRequest decodeRequest(uint32_t code, const Parcel& data) {
    DecodedRequest out;
    const Layout* layout = layoutFor(code);
    if (layout == nullptr) {
        out.error = "unknown code";
        return out;
    }
    Reader reader(data, out);
    for (const Field& field : layout->fields) {
        // Returns without checkEnd: after a failed item, the bytes left over say nothing new.
        if (!reader.read(field)) return out;
    }
    reader.checkEnd();
    return out;
}

}  // namespace vtservice
