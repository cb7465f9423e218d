// What the unit tests reach in the Java bridge beyond its interface. It lives in the tests'
// build of the bridge (BridgeUnderTest.cpp), never in the library.
#pragma once

namespace bridgetest {

// Forgets the binding of the provider classes and IDs, as in a process that never bound them,
// so that the next native_init binds afresh. The fake JNI keeps its references; nothing is
// deleted through it.
void forgetBinding();

// Whether the binding is complete (the flag that events and camera requests read).
bool bindingComplete();

}  // namespace bridgetest
