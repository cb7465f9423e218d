// vt-service: registration with the service manager, again after it restarts.

#include "Registration.h"

#include <unistd.h>

#include <cstdio>

#include <binder/IServiceManager.h>
#include <utils/String16.h>

using namespace android;

namespace vtservice {

Registration::Registration(std::string name, sp<IBinder> service)
    : mName(std::move(name)), mService(std::move(service)) {}

status_t Registration::registerOnce() {
    Mutex::Autolock l(mLock);
    sp<IServiceManager> sm = defaultServiceManager();
    status_t err = sm->addService(String16(mName.c_str()), mService);
    if (err == OK) (void)IInterface::asBinder(sm)->linkToDeath(this);
    return err;
}

void Registration::binderDied(const wp<IBinder>&) {
    // The next service manager may take a moment to listen; until then addService fails.
    for (;;) {
        const status_t err = registerOnce();
        if (err == OK) {
            std::fprintf(stderr, "vt-service: registered \"%s\" again\n", mName.c_str());
            return;
        }
        if (err != DEAD_OBJECT) {
            std::fprintf(stderr, "vt-service: cannot register \"%s\" again: status %d\n",
                         mName.c_str(), int(err));
            return;
        }
        usleep(50 * 1000);
    }
}

}  // namespace vtservice
