// Host binder: endpoint ids, socket addresses and peer credentials, shared by the transport.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

namespace android::hostbinder {

// The tag of the transport's log lines.
inline constexpr const char* kLogTag = "hostbinder";

// A new endpoint id for this process: its pid in the high half, a random non-zero low half.
uint64_t newEndpointId();

// The credentials of the process at the other end of a connected Unix socket.
[[nodiscard]] bool peerCredentials(int fd, ucred* cred);

// The address of the socket at `path`; false when the path is too long for one.
[[nodiscard]] bool fillAddress(const std::string& path, sockaddr_un* addr);

}  // namespace android::hostbinder
