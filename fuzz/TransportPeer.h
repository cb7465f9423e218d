// Fuzz targets: what the transport target serves, shared with the seed generator.
//
// The target makes its process the service manager. Object 0 is an echo service; the first
// object it hands out is a second echo service (at its owner, endpoint 0). The peer is one
// accepted connection fed the input's bytes.
#pragma once

#include <cstdint>

namespace vtfuzz::transport {

inline constexpr const char* kEchoDescriptor = "vtfuzz.IEcho";

enum EchoCode : uint32_t {
    kGiveEcho = 1,     // token; the reply is the second echo object
    kEchoBinders = 2,  // token; the reply is every binder the request carries, in order
    kEchoData = 3,     // the reply is the request's bytes
    kReadAll = 4,      // token, then int32, String8, String16, binder, ... to the end
};

// The second echo's number as seeds write it: eight bytes ("echo-ob!") that the target
// replaces, wherever they stand, by the number the transport gave that object. The number is
// random; a peer may name it once a reply (kGiveEcho) handed it the object.
inline constexpr uint64_t kEchoObject = 0x21626f2d6f686365;

// Eight bytes that the target replaces, wherever they stand in the input, by the peer's
// endpoint, which is fresh for every input (a dead endpoint is never greeted again).
inline constexpr uint8_t kPeerMarker[8] = {'p', 'e', 'e', 'r', '-', 'e', 'p', '!'};

// The input's last byte.
enum Control : uint8_t {
    kHarnessHello = 1,  // the target opens the stream with the peer's HELLO itself
    kCallRole = 2,      // ... as a call connection rather than a control connection
};

}  // namespace vtfuzz::transport
