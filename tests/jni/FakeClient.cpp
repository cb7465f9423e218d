/*
 * Plays the service client for the bridge's tests. The request methods turn their arguments into a
 * Call and pass it to forward, which runs the test's hook, records the call and answers the
 * scripted status; makeClient plays the factory in the same way from its own script. Everything
 * meets in one State, which a test fills beforehand and empties with takeCalls. Its mutex is not
 * recursive, so hooks are copied under the lock and run after it is released, which lets them call
 * back into the client.
 */
#include "FakeClient.h"

#include <utils/Mutex.h>

#include "FakeJni.h"

// makeClient probes this lock to note whether it is held while the factory runs.
extern android::Mutex g_client_lock;

namespace fakeclient {

// The live set and the death count are left alone: clients from an earlier test may still exist,
// and their destructors will look for their entry later.
void State::reset() {
    std::lock_guard<std::mutex> hold(lock);
    calls.clear();
    status = 0;
    factoryScript.clear();
    factoryCalls = 0;
    lockHeldInFactory.clear();
    onFactory = nullptr;
    onForward = nullptr;
    deliveringServiceDied = false;
    deliveringEvent = false;
}

// The swap leaves the list empty, so a test sees only the calls made since it last asked, in their
// order.
std::vector<Call> State::takeCalls() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Call> out;
    out.swap(calls);
    return out;
}

State& state() {
    // Never destroyed: the bridge's client handle, released at exit, still reaches it.
    static State* s = new State();
    return *s;
}

}  // namespace fakeclient

using android::sensor_info_vilte;
using android::sp;
using android::status_t;
using android::String8;
using android::Surface;
using fakeclient::Call;

namespace VTService {

namespace {

// Common path of the request methods. A call is recorded after the hook has run, so calls that the
// hook itself makes come before it in the list.
status_t forward(VTClient* self, Call call) {
    auto& s = fakeclient::state();
    call.client = self;
    // Sampled before the hook, so it tells the state in which the bridge made the call.
    call.criticalHeld = fakejni::instance().criticalHeld();
    std::function<void(VTClient*)> hook;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        hook = s.onForward;
    }
    if (hook) hook(self);
    std::lock_guard<std::mutex> hold(s.lock);
    // The hook may have dropped the last reference to the client, so self is only compared as an
    // address from here on. The suffix makes a comparison of the operation's name fail in the
    // test.
    if (s.live.count(self) == 0) {
        call.op += " (on a destroyed client)";
    }
    s.calls.push_back(call);
    return s.status;
}

Call make(const char* op, std::vector<long long> ints) {
    Call c;
    c.op = op;
    c.ints = std::move(ints);
    return c;
}

// The records are copied because the caller's array need not outlive the call. With a null pointer
// nothing is copied, and the count still appears among the integers.
Call withRecords(Call c, int count, sensor_info_vilte* records) {
    c.recordsNull = records == nullptr;
    if (records != nullptr) c.records.assign(records, records + count);
    return c;
}

}  // namespace

VTClient::VTClient() {
    auto& s = fakeclient::state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.live.insert(this);
}

VTClient::~VTClient() {
    auto& s = fakeclient::state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.live.erase(this);
}

namespace {
// Per thread, so that only the thread running the factory's hook appears to be inside an event;
// other threads see just the shared flag.
thread_local bool tInFakeFactory = false;  // the fake factory runs on this thread
}  // namespace

// For callers that do not need the death count, which is dropped here.
sp<VTClient> VTClient::getVTClient() {
    uint64_t connection = 0;
    return makeClient(&connection);
}

sp<VTClient> VTClient::makeClient(uint64_t* connection) {
    auto& s = fakeclient::state();
    // The connection is the one of the lookup, before the registration (the hook) runs.
    *connection = s.deaths;
    // tryLock gives 0 when it obtains the lock, so another value means that it is held, by this
    // thread or by another; the probe cannot tell which. A lock obtained here is released at once.
    const bool held = g_client_lock.tryLock() != 0;
    if (!held) g_client_lock.unlock();
    // Stands when the script is empty: unscripted factory calls succeed.
    bool makeOne = true;
    int call;
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // Calls are numbered from 1, and the hook receives this number.
        call = ++s.factoryCalls;
        s.lockHeldInFactory.push_back(held);
        if (!s.factoryScript.empty()) {
            makeOne = s.factoryScript.front();
            s.factoryScript.pop_front();
        }
        hook = s.onFactory;
    }
    if (hook) {
        // The hook runs as an event nested in the registration would: on the factory's thread.
        tInFakeFactory = true;
        hook(call);
        tInFakeFactory = false;
    }
    // The client is created after the hook, so it is not in the live set while the hook runs.
    return makeOne ? sp<VTClient>(new VTClient()) : nullptr;
}

sp<IVTService> VTClient::getVTService() { return nullptr; }
bool VTClient::deliveringServiceDied() { return fakeclient::state().deliveringServiceDied; }
bool VTClient::deliveringEvent() {
    return tInFakeFactory || fakeclient::state().deliveringEvent;
}
uint64_t VTClient::serviceDeaths() { return fakeclient::state().deaths; }
void VTClient::releaseVTClient() {}

status_t VTClient::initialization(int v1, int v2, int v3) {
    return forward(this, make("initialization", {v1, v2, v3}));
}
status_t VTClient::finalization(int id) { return forward(this, make("finalization", {id})); }
status_t VTClient::setCamera(int id, int camera) {
    return forward(this, make("setCamera", {id, camera}));
}
status_t VTClient::setPreviewSurface(int id, const sp<Surface>& surface) {
    Call c = make("setPreviewSurface", {id});
    // Kept only to compare identities: the raw pointer holds no reference and may outlive the
    // surface.
    c.surface = surface.get();
    return forward(this, c);
}
status_t VTClient::setDisplaySurface(int id, const sp<Surface>& surface) {
    Call c = make("setDisplaySurface", {id});
    c.surface = surface.get();
    return forward(this, c);
}
status_t VTClient::setCameraParameters(int id, int count, sensor_info_vilte* records) {
    return forward(this, withRecords(make("setCameraParameters", {id, count}), count, records));
}
status_t VTClient::setCameraParametersOnly(int count, sensor_info_vilte* records) {
    return forward(this, withRecords(make("setCameraParametersOnly", {count}), count, records));
}
status_t VTClient::setCameraParametersWithSim(int id, int sim_id, int count,
                                              sensor_info_vilte* records) {
    return forward(this, withRecords(make("setCameraParametersWithSim", {id, sim_id, count}), count,
                                     records));
}
status_t VTClient::setDeviceOrientation(int id, int orientation) {
    return forward(this, make("setDeviceOrientation", {id, orientation}));
}
status_t VTClient::setUIMode(int id, VT_SRV_UI_MODE mode) {
    return forward(this, make("setUIMode", {id, mode}));
}
status_t VTClient::requestSessionModify(int id, const String8& config) {
    Call c = make("requestSessionModify", {id});
    // Built from pointer and size, so text with a NUL inside is recorded whole.
    c.text = std::string(config.c_str(), config.size());
    return forward(this, c);
}
status_t VTClient::responseSessionModify(int id, const String8& config) {
    Call c = make("responseSessionModify", {id});
    c.text = std::string(config.c_str(), config.size());
    return forward(this, c);
}
status_t VTClient::switchFeature(int id, int v1, int v2) {
    return forward(this, make("switchFeature", {id, v1, v2}));
}
status_t VTClient::snapshot(int id, VT_SRV_SNAPSHOT_TYPE type, String8 text) {
    Call c = make("snapshot", {id, type});
    c.text = std::string(text.c_str(), text.size());
    return forward(this, c);
}
status_t VTClient::startRecording(int id, VT_SRV_RECORD_TYPE type, String8 text, int value) {
    Call c = make("startRecording", {id, type, value});
    c.text = std::string(text.c_str(), text.size());
    return forward(this, c);
}
status_t VTClient::stopRecording(int id) { return forward(this, make("stopRecording", {id})); }
status_t VTClient::updateNetworkTable(bool flag, int value, String8 text) {
    Call c = make("updateNetworkTable", {flag ? 1 : 0, value});
    c.text = std::string(text.c_str(), text.size());
    return forward(this, c);
}
status_t VTClient::triggerGetOperatorId() { return forward(this, make("triggerGetOperatorId", {})); }
status_t VTClient::tagSocketWithUid(int uid) { return forward(this, make("tagSocketWithUid", {uid})); }

// This client delivers nothing by itself; tests set the death count and the delivery flags in
// State instead.
void VTClient::notifyCallback(int, int, int, int, int, const String8&, const String8&,
                              const sp<android::IGraphicBufferProducer>&) {}
void VTClient::binderDied(const android::wp<android::IBinder>&) {}

VTClient::DeathNotifier::DeathNotifier() {}
VTClient::DeathNotifier::~DeathNotifier() {}
void VTClient::DeathNotifier::binderDied(const android::wp<android::IBinder>&) {}

}  // namespace VTService
