// A scripted stand-in for the service client, linked in place of the real one: the factory's
// results are scripted, and each forwarded operation is recorded and answers a set status.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <utils/Errors.h>

#include "VTClient.h"

namespace fakeclient {

struct Call {
    std::string op;
    std::vector<long long> ints;         // the integer arguments in order (a flag as 0/1)
    std::string text;                    // a String8 argument
    const void* surface = nullptr;       // a surface argument
    bool recordsNull = false;
    std::vector<android::sensor_info_vilte> records;  // count records copied from the pointer
    bool criticalHeld = false;           // string characters were held during the call
    const VTService::VTClient* client = nullptr;
};

struct State {
    std::mutex lock;
    std::vector<Call> calls;
    android::status_t status = 0;        // what every operation answers
    std::deque<bool> factoryScript;      // false: the factory returns null; empty: a client
    int factoryCalls = 0;
    std::vector<bool> lockHeldInFactory; // g_client_lock was held during each factory call
    std::function<void(int call)> onFactory;       // runs inside each factory call
    std::function<void(VTService::VTClient*)> onForward;  // runs inside each operation
    std::set<const VTService::VTClient*> live;     // clients not destroyed yet
    std::atomic<bool> deliveringServiceDied{false};  // what the client answers, on any thread
    std::atomic<bool> deliveringEvent{false};        // the same, besides the factory's hook
    std::atomic<uint64_t> deaths{0};                 // the service deaths the client counted

    void reset();
    std::vector<Call> takeCalls();
};

State& state();

}  // namespace fakeclient
