// Host binder: endpoint ids, socket addresses and peer credentials.

#include "Sockets.h"

#include <unistd.h>

#include <cstring>
#include <random>

namespace android::hostbinder {

// Makes the ids that name endpoints, fills in Unix socket addresses, and asks the kernel who is at
// a socket's other end.
uint64_t newEndpointId() {
    std::random_device rd;
    uint32_t r = 0;
    while (r == 0) r = rd();
    // Pid 1234 with r = 7 gives 0x000004d200000007.
    return (uint64_t(uint32_t(getpid())) << 32) | r;
}

bool peerCredentials(int fd, ucred* cred) {
    socklen_t len = sizeof(*cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == sizeof(*cred);
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, which leaves room for the terminating
    // zero from the memset.
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

}  // namespace android::hostbinder
