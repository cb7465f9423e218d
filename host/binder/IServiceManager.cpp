// Host binder: the client side of the service manager.

#include <binder/IServiceManager.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <log/log.h>

namespace android {

const String16 IServiceManager::descriptor("android.os.IServiceManager");

IServiceManager::IServiceManager() = default;
IServiceManager::~IServiceManager() = default;

const String16& IServiceManager::getInterfaceDescriptor() const { return descriptor; }

namespace {

class BpServiceManager : public BpInterface<IServiceManager> {
public:
    explicit BpServiceManager(const sp<IBinder>& impl) : BpInterface<IServiceManager>(impl) {}

    // A name not yet registered is waited for, as the platform does at API level 30: about
    // five seconds, looking again once a second.
    sp<IBinder> getService(const String16& name) const override {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            sp<IBinder> found = checkService(name);
            if (found != nullptr || std::chrono::steady_clock::now() >= end) return found;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    sp<IBinder> checkService(const String16& name) const override {
        Parcel data, reply;
        if (data.writeInterfaceToken(descriptor) != OK || data.writeString16(name) != OK) {
            return nullptr;
        }
        if (remote()->transact(CHECK_SERVICE_TRANSACTION, data, &reply) != OK) return nullptr;
        return reply.readStrongBinder();
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool allowIsolated,
                        int dumpsysFlags) override {
        Parcel data, reply;
        status_t err = data.writeInterfaceToken(descriptor);
        if (err == OK) err = data.writeString16(name);
        if (err == OK) err = data.writeStrongBinder(service);
        if (err == OK) err = data.writeBool(allowIsolated);
        if (err == OK) err = data.writeInt32(dumpsysFlags);
        if (err == OK) err = remote()->transact(ADD_SERVICE_TRANSACTION, data, &reply);
        return err == OK ? reply.readInt32() : err;
    }

    // The names come in pages, each after the last name of the one before, so that no reply
    // outgrows a transaction however many names there are.
    Vector<String16> listServices(int dumpsysFlags) override {
        Vector<String16> names;
        String16 after;
        for (bool more = true; more;) {
            Parcel data, reply;
            if (data.writeInterfaceToken(descriptor) != OK || data.writeInt32(dumpsysFlags) != OK ||
                data.writeString16(after) != OK ||
                remote()->transact(LIST_SERVICES_TRANSACTION, data, &reply) != OK) {
                return names;
            }
            const int32_t n = reply.readInt32();
            for (int32_t i = 0; i < n && reply.dataAvail() > 0; ++i) names.add(reply.readString16());
            // Only a page that moves on past `after` is followed.
            more = n > 0 && reply.readInt32() == 1 && names.size() > 0 &&
                   after < names[names.size() - 1];
            if (more) after = names[names.size() - 1];
        }
        return names;
    }
};

}  // namespace

sp<IServiceManager> IServiceManager::asInterface(const sp<IBinder>& obj) {
    if (obj == nullptr) return nullptr;
    sp<IInterface> local = obj->queryLocalInterface(descriptor);
    if (local != nullptr) return static_cast<IServiceManager*>(local.get());
    return new BpServiceManager(obj);
}

namespace {
// The process's service manager: set once, by the first defaultServiceManager() or by an
// earlier setDefaultServiceManager(). Never destroyed, as in Android 11's libbinder: the pool's
// threads may use it while the process ends.
[[clang::no_destroy]] std::mutex gDefaultLock;
[[clang::no_destroy]] sp<IServiceManager> gDefault;  // guarded by gDefaultLock
bool gDefaultChosen = false;   // guarded by gDefaultLock
}  // namespace

sp<IServiceManager> defaultServiceManager() {
    std::lock_guard<std::mutex> l(gDefaultLock);
    if (!gDefaultChosen) {
        gDefault = IServiceManager::asInterface(ProcessState::self()->getContextObject(nullptr));
        gDefaultChosen = true;
    }
    return gDefault;
}

void setDefaultServiceManager(const sp<IServiceManager>& sm) {
    std::lock_guard<std::mutex> l(gDefaultLock);
    // As on the platform: what a process has talked to is never swapped under it.
    LOG_ALWAYS_FATAL_IF(gDefaultChosen,
                        "setDefaultServiceManager() called after defaultServiceManager().");
    gDefault = sm;
    gDefaultChosen = true;
}

}  // namespace android
