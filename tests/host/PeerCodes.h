// Transaction codes of the host binder tests' peer service.
#pragma once

#include <binder/IBinder.h>

namespace peer {
enum : uint32_t {
    ECHO = android::IBinder::FIRST_CALL_TRANSACTION,
    CALL_BACK,
    HOLD,
    GIVE_BACK,
    DROP,
    GET_PID,
    CALLING_PID,
    ECHO_PAIRS,  // int32 n, then n pairs of int32 and binder: answered with the same items
    DUP_FDS,     // int32 n, then descriptors: answered with n duplicates of the first
    NEW_OBJECT,  // answers a new object of the peer's that only the reply holds
    LIVE_OBJECTS,  // answers how many of those objects are alive
};
}  // namespace peer
