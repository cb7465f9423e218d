// vt-service: reads requests as the service side of the protocol sees them.
//
// The decoding is written from the request layouts alone, independently of the library's
// proxies, so that the records show what a client really sent.
#pragma once

#include <cstdint>
#include <string>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "RecordWriter.h"

namespace vtservice {

inline constexpr const char* kServiceDescriptor = "android.hardware.IVTService";
inline constexpr const char* kClientDescriptor = "android.hardware.IVTClient";

inline constexpr uint32_t kSetupCode = 1;       // SETUP_VTSERVICE
inline constexpr uint32_t kFirstCode = 1;
inline constexpr uint32_t kLastCode = 21;       // TAG_SOCKET_WITH_UID
inline constexpr uint32_t kNotifyCallbackCode = 2;
inline constexpr int32_t kSurfacePresent = 0x100;
inline constexpr size_t kRecordSize = 24;       // one camera capability entry

// The name of a request code, or nullptr for a code the service does not know.
const char* codeName(uint32_t code);
// The code of a request name, or 0.
uint32_t codeForName(const std::string& name);

// Empty when `data` starts with a well-formed interface token naming `descriptor`;
// otherwise a description of what is wrong.
std::string checkInterfaceToken(const android::Parcel& data, const char* descriptor);

struct DecodedRequest {
    Record fields = Record::object();    // parameter name -> value, in request order
    std::string error;                   // empty when the request has its code's layout exactly
    android::sp<android::IBinder> callback;  // SETUP_VTSERVICE: the binder that came with it
};

// Decodes the items that follow the token of a request with a known code. Reads never go
// past the request; a missing item, a bad count or bytes left over are reported in `error`.
DecodedRequest decodeRequest(uint32_t code, const android::Parcel& data);

}  // namespace vtservice
