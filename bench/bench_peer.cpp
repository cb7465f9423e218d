// The benchmarks' peer process: a binder echo service and a raw AF_UNIX echo on one socket.
//
//   bench_peer NAME SOCKET_PATH SIZE   serves NAME and, on SOCKET_PATH, answers every SIZE
//                                      bytes it reads with SIZE bytes

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include "BinderPool.h"
#include "FdIo.h"

using namespace android;

namespace {

using vtbench::readFully;

class Echo : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        return reply->writeInt32(data.readInt32() + int32_t(code));
    }
};

void rawEcho(int fd, size_t size) {
    std::vector<char> buf(size);
    while (readFully(fd, buf.data(), size)) {
        if (::write(fd, buf.data(), size) != ssize_t(size)) break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    signal(SIGPIPE, SIG_IGN);
    const size_t size = size_t(std::atoi(argv[3]));
    int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[2], sizeof(addr.sun_path) - 1);
    ::unlink(argv[2]);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(lfd, 4) != 0) {
        std::perror("raw socket");
        return 1;
    }
    sp<Echo> echo = new Echo();
    if (defaultServiceManager()->addService(String16(argv[1]), echo) != OK) return 1;
    vt::startBinderPoolForLife();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(rawEcho, fd, size).detach();
    }
}
