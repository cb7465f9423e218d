// A minimal stand-in for the VT service that sends events whose strings are raw bytes (which
// need not be UTF-8), for the end-to-end test of how service text reaches Java. It registers
// "media.VTS", keeps the callback of the last SETUP_VTSERVICE, answers every request with 0,
// and reads commands from stdin:
//   event ID MSG HEX1 HEX2   sends NOTIFY_CALLBACK with the bytes HEX1 and HEX2 ("-": empty)
// It prints "ready" once registered, "registered" after each registration and "sent" after each
// event has been delivered.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "BinderPool.h"
#include "IVTClient.h"
#include "IVTService.h"

using namespace android;

namespace {

std::mutex gLock;
sp<VTService::IVTClient> gClient;

class RawPeer : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code < IBinder::FIRST_CALL_TRANSACTION || code > IBinder::LAST_CALL_TRANSACTION) {
            return BBinder::onTransact(code, data, reply, flags);
        }
        if (!data.enforceInterface(VTService::IVTService::descriptor)) return PERMISSION_DENIED;
        if (code == VTService::IVTService::SETUP_VTSERVICE) {
            {
                std::lock_guard<std::mutex> hold(gLock);
                gClient = VTService::IVTClient::asInterface(data.readStrongBinder());
            }
            std::printf("registered\n");
            std::fflush(stdout);
        }
        if (reply != nullptr) (void)reply->writeInt32(0);
        return NO_ERROR;
    }
};

std::string bytes(const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

int main() {
    sp<RawPeer> peer = new RawPeer();
    if (defaultServiceManager()->addService(String16("media.VTS"), peer) != NO_ERROR) {
        std::fprintf(stderr, "raw_event_peer: cannot register\n");
        return 1;
    }
    vt::startBinderPoolForLife();
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string cmd, hex1, hex2;
        int id = 0, msg = 0;
        if (!(in >> cmd >> id >> msg >> hex1 >> hex2) || cmd != "event") continue;
        sp<VTService::IVTClient> client;
        {
            std::lock_guard<std::mutex> hold(gLock);
            client = gClient;
        }
        if (client != nullptr) {
            const std::string s1 = bytes(hex1), s2 = bytes(hex2);
            client->notifyCallback(id, msg, 0, 0, 0, String8(s1.data(), s1.size()),
                                   String8(s2.data(), s2.size()), nullptr);
        }
        std::printf("sent\n");
        std::fflush(stdout);
    }
    _exit(0);
}
