// vt-service: the service object registered with the service manager, and its state.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <utils/String16.h>

#include "RecordWriter.h"

namespace vtservice {

// One event for NOTIFY_CALLBACK.
struct Event {
    int32_t id = 0;
    int32_t msg = 0;
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    int32_t arg3 = 0;
    std::string str1;
    std::string str2;
    std::optional<std::string> producer;  // name of a producer of this process to send along
};

// Serves every request on binder threads: records what arrived, replies the status that the
// script set for its code, and keeps the callbacks that clients registered.
class ReferenceService : public android::BBinder {
public:
    explicit ReferenceService(RecordWriter& writer);

    const android::String16& getInterfaceDescriptor() const override;

    // The status to reply to one request code from now on, or to all of them; an empty reply
    // carries no status word at all.
    void setStatus(uint32_t code, int32_t status, bool emptyReply = false);
    void setAllStatuses(int32_t status, bool emptyReply = false);
    // How long to wait before replying to one request code, or to all of them.
    void setDelay(uint32_t code, int32_t ms);
    void setAllDelays(int32_t ms);
    // Dies by SIGKILL when the next request of this code arrives, before it replies (after its
    // registration event, if any); 0 cancels.
    void setCrashOn(uint32_t code);

    // Sends the event to the newest registered client, or to every live one; the reply
    // record of the "event" command.
    Record sendEvent(const Event& event, bool toAll);
    // The reply record of the "clients" command.
    Record listClients();
    // An event to send to each client that registers from now on, from within its
    // registration, before the reply (none: registrations are answered at once): from the
    // registration's own thread, or from another thread of the service while the registration
    // waits for it to be delivered.
    void setSetupEvent(std::optional<Event> event, bool fromOtherThread = false);

protected:
    [[nodiscard]] android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                               android::Parcel* reply,
                                               uint32_t flags = 0) override;

private:
    struct Client {
        size_t index;
        android::sp<android::IBinder> binder;
    };

    [[nodiscard]] android::status_t notify(const android::sp<android::IBinder>& client,
                                           const Event& event);
    struct Reply {
        int32_t status = 0;
        bool empty = false;
        int32_t delayMs = 0;
        bool crash = false;
    };
    Reply replyFor(uint32_t code);

    RecordWriter& mWriter;
    const android::String16 mDescriptor;

    std::mutex mLock;  // guards the members below; never held across a transaction
    std::map<uint32_t, int32_t> mStatus;
    std::map<uint32_t, bool> mEmptyReply;
    std::map<uint32_t, int32_t> mDelayMs;
    uint32_t mCrashOn = 0;
    std::vector<Client> mClients;
    std::optional<Event> mSetupEvent;
    bool mSetupEventFromOtherThread = false;
    // Producers sent with events stay alive with the service, as a service's own surfaces do.
    std::vector<android::sp<android::IBinder>> mProducers;
};

}  // namespace vtservice
