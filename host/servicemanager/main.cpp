// servicemanager: the name registry of one HOST_BINDER_DIR.
//
// Services register a binder under a name; clients look names up. The registry links to the
// death of every registered binder and forgets the names of a process that dies, so that a
// restarted service is found again.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include <android/log.h>
#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <utils/Mutex.h>
#include <utils/String8.h>

#include "../binder/Transport.h"

using namespace android;

namespace {

constexpr const char* kTag = "servicemanager";
constexpr size_t kMaxNameLength = 127;

class ServiceManager : public BBinder, public IBinder::DeathRecipient {
public:
    const String16& getInterfaceDescriptor() const override { return IServiceManager::descriptor; }

    void binderDied(const wp<IBinder>& who) override {
        std::vector<sp<IBinder>> gone;  // dropped after the lock
        Mutex::Autolock l(mLock);
        for (auto it = mServices.begin(); it != mServices.end();) {
            if (it->second.get() == who.unsafe_get()) {
                __android_log_print(ANDROID_LOG_INFO, kTag, "service '%s' died",
                                    String8(it->first).string());
                gone.push_back(it->second);
                it = mServices.erase(it);
            } else {
                ++it;
            }
        }
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        switch (code) {
            case IServiceManager::GET_SERVICE_TRANSACTION:
            case IServiceManager::CHECK_SERVICE_TRANSACTION: {
                if (!data.enforceInterface(IServiceManager::descriptor)) return PERMISSION_DENIED;
                const String16 name = data.readString16();
                sp<IBinder> found;
                {
                    Mutex::Autolock l(mLock);
                    auto it = mServices.find(name);
                    if (it != mServices.end()) found = it->second;
                }
                return reply->writeStrongBinder(found);
            }
            case IServiceManager::ADD_SERVICE_TRANSACTION: {
                if (!data.enforceInterface(IServiceManager::descriptor)) return PERMISSION_DENIED;
                const String16 name = data.readString16();
                sp<IBinder> service = data.readStrongBinder();
                return reply->writeInt32(add(name, service));
            }
            case IServiceManager::LIST_SERVICES_TRANSACTION: {
                if (!data.enforceInterface(IServiceManager::descriptor)) return PERMISSION_DENIED;
                Mutex::Autolock l(mLock);
                status_t err = reply->writeInt32(int32_t(mServices.size()));
                for (auto& [name, binder] : mServices) {
                    if (err == OK) err = reply->writeString16(name);
                }
                return err;
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    status_t add(const String16& name, const sp<IBinder>& service) {
        if (name.size() == 0 || name.size() > kMaxNameLength) return BAD_VALUE;
        // Only another process's object can be registered: its death is what we watch.
        if (service == nullptr || service->remoteBinder() == nullptr) return BAD_VALUE;
        status_t err = service->linkToDeath(this);
        if (err != OK) return err;
        sp<IBinder> replaced;  // dropped after the lock
        Mutex::Autolock l(mLock);
        sp<IBinder>& slot = mServices[name];
        replaced = slot;
        slot = service;
        __android_log_print(ANDROID_LOG_INFO, kTag, "added '%s' (pid %d)",
                            String8(name).string(), int(IPCThreadState::self()->getCallingPid()));
        return OK;
    }

    Mutex mLock;  // guards mServices; leaf
    std::map<String16, sp<IBinder>> mServices GUARDED_BY(mLock);
};

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    sp<ServiceManager> sm = new ServiceManager();
    status_t err = hostbinder::Transport::startAsServiceManager(sm);
    if (err != OK) {
        std::fprintf(stderr, "servicemanager: cannot listen (status %d)\n", int(err));
        return 1;
    }
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
