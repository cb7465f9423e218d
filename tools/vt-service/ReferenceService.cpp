#include "ReferenceService.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <binder/Parcel.h>
#include <gui/IGraphicBufferProducer.h>
#include <utils/String8.h>

#include "RequestDecoder.h"

using android::BBinder;
using android::HostBufferProducer;
using android::IBinder;
using android::OK;
using android::Parcel;
using android::PERMISSION_DENIED;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;

namespace vtservice {

namespace {

// Whether a client's process still serves: a ping, since on a device a proxy is known dead
// only once a call to it fails or its death notice came (isBinderAlive() stays true until then).
bool answers(const sp<IBinder>& binder) { return binder->pingBinder() == OK; }

}  // namespace

ReferenceService::ReferenceService(RecordWriter& writer)
    : mWriter(writer), mDescriptor(kServiceDescriptor) {}

const String16& ReferenceService::getInterfaceDescriptor() const { return mDescriptor; }

void ReferenceService::setStatus(uint32_t code, int32_t status, bool emptyReply) {
    std::lock_guard<std::mutex> guard(mLock);
    mStatus[code] = status;
    mEmptyReply[code] = emptyReply;
}

void ReferenceService::setAllStatuses(int32_t status, bool emptyReply) {
    std::lock_guard<std::mutex> guard(mLock);
    for (uint32_t code = kFirstCode; code <= kLastCode; ++code) {
        mStatus[code] = status;
        mEmptyReply[code] = emptyReply;
    }
}

void ReferenceService::setDelay(uint32_t code, int32_t ms) {
    std::lock_guard<std::mutex> guard(mLock);
    mDelayMs[code] = ms;
}

void ReferenceService::setAllDelays(int32_t ms) {
    std::lock_guard<std::mutex> guard(mLock);
    for (uint32_t code = kFirstCode; code <= kLastCode; ++code) mDelayMs[code] = ms;
}

void ReferenceService::setCrashOn(uint32_t code) {
    std::lock_guard<std::mutex> guard(mLock);
    mCrashOn = code;
}

ReferenceService::Reply ReferenceService::replyFor(uint32_t code) {
    std::lock_guard<std::mutex> guard(mLock);
    Reply r;
    if (auto it = mStatus.find(code); it != mStatus.end()) r.status = it->second;
    if (auto it = mEmptyReply.find(code); it != mEmptyReply.end()) r.empty = it->second;
    if (auto it = mDelayMs.find(code); it != mDelayMs.end()) r.delayMs = it->second;
    r.crash = mCrashOn == code;
    return r;
}

status_t ReferenceService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
    const char* name = codeName(code);
    if (name == nullptr) {
        // Ping and interface queries are the platform's business; any other call code is a
        // client's mistake worth a record.
        const status_t status = BBinder::onTransact(code, data, reply, flags);
        if (code <= IBinder::LAST_CALL_TRANSACTION) {
            Record record = {{"event", "transaction"}, {"code", code}, {"name", "UNKNOWN"},
                             {"status", status}, {"error", "unknown code"},
                             {"hex", toHex(data.data(), data.dataSize())}};
            mWriter.write(record);
        }
        return status;
    }

    Record record = {{"event", "transaction"}, {"code", code}, {"name", name}};
    data.setDataPosition(0);
    const std::string tokenError = checkInterfaceToken(data, kServiceDescriptor);
    if (!tokenError.empty()) {
        record["status"] = int32_t(PERMISSION_DENIED);
        record["error"] = tokenError;
        record["hex"] = toHex(data.data(), data.dataSize());
        mWriter.write(record);
        // The status goes both ways, as the reply's first word and as the call's result.
        (void)reply->writeInt32(PERMISSION_DENIED);
        return PERMISSION_DENIED;
    }

    DecodedRequest request = decodeRequest(code, data);
    const Reply how = replyFor(code);
    const int32_t status = how.status;
    record["status"] = status;
    if (how.empty) record["reply"] = "empty";
    for (auto& [key, value] : request.fields.items()) record[key] = value;
    std::optional<Event> setupEvent;
    bool fromOtherThread = false;
    if (code == kSetupCode && request.callback != nullptr && request.error.empty()) {
        std::lock_guard<std::mutex> guard(mLock);
        const size_t index = mClients.size();
        mClients.push_back({index, request.callback});
        record["client"] = index;
        setupEvent = mSetupEvent;
        fromOtherThread = mSetupEventFromOtherThread;
    }
    if (!request.error.empty()) record["error"] = request.error;
    record["hex"] = toHex(data.data(), data.dataSize());
    if (setupEvent && !fromOtherThread) {
        // From this thread, while the client waits for the registration's reply: the event
        // reaches the client on the very thread that waits.
        record["setup_event_status"] = notify(request.callback, *setupEvent);
    } else if (setupEvent) {
        // From another thread, this one waiting until it was delivered: the event reaches the
        // client on a thread of its pool while the registering thread waits for this reply.
        status_t sent = OK;
        std::thread([&] { sent = notify(request.callback, *setupEvent); }).join();
        record["setup_event_status"] = sent;
        record["setup_event_from"] = "other";
    }
    if (how.crash) {
        // Dies in the middle of the request, as a crashing service does: no record, no reply.
        raise(SIGKILL);
        _exit(137);
    }
    if (how.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(how.delayMs));
    // Recorded before the reply goes out, so that the record is there when the call returns.
    mWriter.write(record);
    if (how.empty) return OK;  // a reply without its status word
    return reply->writeInt32(status);
}

void ReferenceService::setSetupEvent(std::optional<Event> event, bool fromOtherThread) {
    std::lock_guard<std::mutex> guard(mLock);
    mSetupEvent = std::move(event);
    mSetupEventFromOtherThread = fromOtherThread;
}

status_t ReferenceService::notify(const sp<IBinder>& client, const Event& event) {
    sp<IBinder> producer;
    if (event.producer) {
        producer = new HostBufferProducer(String8(event.producer->data(), event.producer->size()));
        // The lock ends with this block, before the transaction below.
        std::lock_guard<std::mutex> guard(mLock);
        mProducers.push_back(producer);
    }
    Parcel data, reply;
    status_t err = data.writeInterfaceToken(String16(kClientDescriptor));
    // The write order is the wire format: five integers, two strings, then the producer. After the
    // first failed write the rest are skipped and nothing is sent.
    for (int32_t v : {event.id, event.msg, event.arg1, event.arg2, event.arg3}) {
        if (err == OK) err = data.writeInt32(v);
    }
    if (err == OK) err = data.writeString8(String8(event.str1.data(), event.str1.size()));
    if (err == OK) err = data.writeString8(String8(event.str2.data(), event.str2.size()));
    // Without a producer this writes a null binder, so the parcel keeps the same layout.
    if (err == OK) err = data.writeStrongBinder(producer);
    if (err != OK) return err;
    // Flags of 0 make the call synchronous, so this thread waits for the client; the reply's
    // content is not read.
    return client->transact(kNotifyCallbackCode, data, &reply, 0);
}

Record ReferenceService::sendEvent(const Event& event, bool toAll) {
    std::vector<Client> clients;
    {
        std::lock_guard<std::mutex> guard(mLock);
        clients = mClients;
    }
    Record record = {{"event", "reply"}, {"cmd", "event"}};
    if (!toAll) {
        if (clients.empty()) {
            record["ok"] = false;
            record["message"] = "no registered client";
            return record;
        }
        // The newest client is not pinged first. Here ok means that a client was found and tried;
        // whether delivery worked is told by status.
        const Client& newest = clients.back();
        const status_t status = notify(newest.binder, event);
        record["ok"] = true;
        record["client"] = newest.index;
        record["status"] = status;
        return record;
    }

    // Every live client gets the event; the overall status is the first failure, if any.
    Record sent = Record::array();
    status_t overall = OK;
    for (const Client& client : clients) {
        if (!answers(client.binder)) continue;
        const status_t status = notify(client.binder, event);
        // With results OK, -32, -1 the overall status stays -32, and the later clients are still
        // notified.
        if (overall == OK) overall = status;
        sent.push_back({{"client", client.index}, {"status", status}});
    }
    if (sent.empty()) {
        record["ok"] = false;
        record["message"] = "no live client";
        return record;
    }
    record["ok"] = true;
    record["to"] = "all";
    record["status"] = overall;
    record["sent"] = std::move(sent);
    return record;
}

Record ReferenceService::listClients() {
    std::vector<Client> clients;
    {
        std::lock_guard<std::mutex> guard(mLock);
        clients = mClients;
    }
    Record list = Record::array();
    // Works on the copy because each ping may block. Dead clients stay listed with alive false,
    // which keeps the indexes stable.
    for (const Client& client : clients) {
        list.push_back({{"index", client.index}, {"alive", answers(client.binder)}});
    }
    return {{"event", "reply"}, {"cmd", "clients"}, {"ok", true}, {"clients", std::move(list)}};
}

}  // namespace vtservice
