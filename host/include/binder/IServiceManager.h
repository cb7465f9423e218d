// Host binder: the service manager client.
#pragma once

#include <binder/IInterface.h>
#include <utils/Vector.h>

namespace android {

class IServiceManager : public IInterface {
public:
    static const String16 descriptor;
    static sp<IServiceManager> asInterface(const sp<IBinder>& obj);
    virtual const String16& getInterfaceDescriptor() const;

    enum {
        DUMP_FLAG_PRIORITY_DEFAULT = 1 << 3,
    };

    enum {
        GET_SERVICE_TRANSACTION = IBinder::FIRST_CALL_TRANSACTION,
        CHECK_SERVICE_TRANSACTION,
        ADD_SERVICE_TRANSACTION,
        LIST_SERVICES_TRANSACTION,
    };

    // The service's binder, or null while no service of that name is registered.
    virtual sp<IBinder> getService(const String16& name) const = 0;
    virtual sp<IBinder> checkService(const String16& name) const = 0;
    [[nodiscard]] virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                              bool allowIsolated = false,
                                              int dumpsysFlags = DUMP_FLAG_PRIORITY_DEFAULT) = 0;
    virtual Vector<String16> listServices(int dumpsysFlags = DUMP_FLAG_PRIORITY_DEFAULT) = 0;

protected:
    IServiceManager();
    ~IServiceManager() override;
};

// The service manager of HOST_BINDER_DIR, reached through this process's ProcessState.
sp<IServiceManager> defaultServiceManager();

// Sets the process's service manager (a test's stand-in, say); fatal once
// defaultServiceManager() was called.
void setDefaultServiceManager(const sp<IServiceManager>& sm);

}  // namespace android
