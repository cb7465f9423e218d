// Peer process of the cross-process Surface test: registers a producer of its own.
//   gui_producer_peer SERVICE PRODUCER_NAME   prints "ready PID", serves until stdin ends

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gui/IGraphicBufferProducer.h>

#include "BinderPool.h"

using namespace android;

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc != 3) {
        std::fprintf(stderr, "usage: gui_producer_peer SERVICE PRODUCER_NAME\n");
        return 2;
    }
    sp<IGraphicBufferProducer> producer = new HostBufferProducer(String8(argv[2]));
    const status_t err =
            defaultServiceManager()->addService(String16(argv[1]), IInterface::asBinder(producer));
    if (err != OK) {
        std::fprintf(stderr, "addService failed: %d\n", int(err));
        return 1;
    }
    vt::startBinderPoolForLife();
    std::printf("ready %d\n", int(getpid()));
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
