// vt-service: its name at the service manager, kept across the service manager's restarts.
//
// A service manager that dies forgets every name; a device restarts the services then. This
// one registers again with the next service manager instead, and watches that one in turn.
#pragma once

#include <string>

#include <binder/IBinder.h>
#include <utils/Mutex.h>

namespace vtservice {

class Registration : public android::IBinder::DeathRecipient {
public:
    Registration(std::string name, android::sp<android::IBinder> service);

    // Registers the name and watches the service manager. The status of addService.
    [[nodiscard]] android::status_t registerOnce();

    // The service manager died: register with the next one as soon as it listens. Runs on a
    // binder thread, which it holds until then.
    void binderDied(const android::wp<android::IBinder>& who) override;

private:
    const std::string mName;
    const android::sp<android::IBinder> mService;
    android::Mutex mLock;  // serialises registrations; leaf
};

}  // namespace vtservice
