// Test support for the VT protocol: expected wire bytes written by hand, a binder that records
// what is sent to it, and small implementations of both interfaces.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <binder/Parcel.h>
#ifdef VT_PLATFORM_BINDER
#include <linux/android/binder.h>  // flat_binder_object: the platform's Parcel.h does not bring it in
#endif
#include <gui/IGraphicBufferProducer.h>

#include "IVTClient.h"
#include "IVTService.h"

namespace vtproto {

using android::IBinder;
using android::IGraphicBufferProducer;
using android::IInterface;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;

using Bytes = std::vector<uint8_t>;

// The bytes a binder object's record takes in a parcel's data: the kernel's flat_binder_object
// on the platform's libbinder, our record of the same size on the host binder.
#ifdef VT_PLATFORM_BINDER
constexpr size_t kBinderObjectSize = sizeof(flat_binder_object);
#else
constexpr size_t kBinderObjectSize = Parcel::kBinderRecordSize;
#endif

// Parcel items encoded from the published data format, independently of Parcel itself.
class Wire {
public:
    Wire& i32(int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int shift = 0; shift < 32; shift += 8) mBytes.push_back(uint8_t(u >> shift));
        return *this;
    }
    Wire& boolean(bool v) { return i32(v ? 1 : 0); }
    // int32 byte length, the bytes and a NUL, padded: an empty string too, as Android 11 (API 30) writes it.
    Wire& str8(const std::string& s) {
        i32(int32_t(s.size()));
        mBytes.insert(mBytes.end(), s.begin(), s.end());
        mBytes.push_back(0);
        return pad();
    }
    // int32 length in UTF-16 units, the units, a 16-bit NUL, padded.
    Wire& str16(const std::u16string& s) {
        i32(int32_t(s.size()));
        for (char16_t c : s) {
            mBytes.push_back(uint8_t(c));
            mBytes.push_back(uint8_t(c >> 8));
        }
        mBytes.push_back(0);
        mBytes.push_back(0);
        return pad();
    }
    // The interface token as this process's libbinder writes it, so that the same expectations
    // hold on the host binder and on the platform's.
    Wire& token(const std::u16string& descriptor) {
        android::Parcel p;
        if (p.writeInterfaceToken(android::String16(descriptor.data(), descriptor.size())) !=
            android::OK) {
            ADD_FAILURE() << "writeInterfaceToken failed";
        }
        mBytes.insert(mBytes.end(), p.data(), p.data() + p.dataSize());
        return *this;
    }
    // The stability word that follows each binder object in Android 11's (API 30) parcels: 0 for a null
    // binder, the system's level (0b001100) for an object of a system process, as all ours are.
    Wire& stability(bool nonNull) { return i32(nonNull ? 0b001100 : 0); }
    // One capability record: its six fields in order, four little-endian bytes each.
    Wire& record(const android::sensor_info_vilte& r) {
        return i32(r.id).i32(r.max_width).i32(r.max_height).i32(r.degree).i32(r.facing).i32(r.hal);
    }
    Wire& append(const Wire& other) {
        mBytes.insert(mBytes.end(), other.mBytes.begin(), other.mBytes.end());
        return *this;
    }
    const Bytes& bytes() const { return mBytes; }
    size_t size() const { return mBytes.size(); }

private:
    Wire& pad() {
        while (mBytes.size() % 4 != 0) mBytes.push_back(0);
        return *this;
    }
    Bytes mBytes;
};

inline const std::u16string kServiceDescriptor = u"android.hardware.IVTService";
inline const std::u16string kClientDescriptor = u"android.hardware.IVTClient";

// A local binder that stands in for the peer: it records each request and answers with a
// programmed reply and status.
class RecordingBinder : public android::BBinder {
public:
    struct Call {
        uint32_t code = 0;
        uint32_t flags = 0;
        Bytes bytes;
        size_t objects = 0;
        sp<IBinder> binder;  // read at binderOffset, when that is set
    };

    std::vector<Call> calls;
    std::optional<size_t> binderOffset;
    std::vector<int32_t> replyItems;
    status_t result = android::NO_ERROR;

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        Call c;
        c.code = code;
        c.flags = flags;
        c.bytes.assign(data.data(), data.data() + data.dataSize());
        c.objects = data.objectsCount();
        if (binderOffset) {
            data.setDataPosition(*binderOffset);
            c.binder = data.readStrongBinder();
        }
        calls.push_back(std::move(c));
        for (int32_t v : replyItems) (void)reply->writeInt32(v);
        return result;
    }
};

// The callback stub with a notifyCallback that records each event.
class RecordingClient : public VTService::BnVTClient {
public:
    struct Event {
        int id, msg, arg1, arg2, arg3;
        std::string str1, str2;
        sp<IGraphicBufferProducer> producer;
    };
    std::vector<Event> events;

    void notifyCallback(int id, int msg, int arg1, int arg2, int arg3, const String8& str1,
                        const String8& str2, const sp<IGraphicBufferProducer>& producer) override {
        events.push_back({id, msg, arg1, arg2, arg3, std::string(str1.c_str(), str1.size()),
                          std::string(str2.c_str(), str2.size()), producer});
    }
};

// Every operation of the service interface as a mock, on top of Base (the interface or its stub).
template <typename Base>
class MockVTService : public Base {
public:
    MOCK_METHOD(status_t, setupVTService, (const sp<VTService::IVTClient>&), (override));
    MOCK_METHOD(void, releaseVTService, (), (override));
    MOCK_METHOD(status_t, initialization, (int, int, int), (override));
    MOCK_METHOD(status_t, finalization, (int), (override));
    MOCK_METHOD(status_t, setCamera, (int, int), (override));
    MOCK_METHOD(status_t, setPreviewSurface, (int, const sp<android::Surface>&), (override));
    MOCK_METHOD(status_t, setDisplaySurface, (int, const sp<android::Surface>&), (override));
    MOCK_METHOD(status_t, setCameraParameters, (int, int, android::sensor_info_vilte*), (override));
    MOCK_METHOD(status_t, setCameraParametersOnly, (int, android::sensor_info_vilte*), (override));
    MOCK_METHOD(status_t, setCameraParametersWithSim, (int, int, int, android::sensor_info_vilte*),
                (override));
    MOCK_METHOD(status_t, setDeviceOrientation, (int, int), (override));
    MOCK_METHOD(status_t, setUIMode, (int, VTService::VT_SRV_UI_MODE), (override));
    MOCK_METHOD(status_t, requestSessionModify, (int, const String8&), (override));
    MOCK_METHOD(status_t, responseSessionModify, (int, const String8&), (override));
    MOCK_METHOD(status_t, snapshot, (int, VTService::VT_SRV_SNAPSHOT_TYPE, String8), (override));
    MOCK_METHOD(status_t, startRecording, (int, VTService::VT_SRV_RECORD_TYPE, String8, int),
                (override));
    MOCK_METHOD(status_t, stopRecording, (int), (override));
    MOCK_METHOD(status_t, switchFeature, (int, int, int), (override));
    MOCK_METHOD(status_t, updateNetworkTable, (bool, int, String8), (override));
    MOCK_METHOD(status_t, triggerGetOperatorId, (), (override));
    MOCK_METHOD(status_t, tagSocketWithUid, (int), (override));
};

}  // namespace vtproto
