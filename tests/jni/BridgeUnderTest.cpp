// The Java bridge as the unit tests build it: its very source, and beside it the little that
// only the tests need (BridgeUnderTest.h), so that the library itself carries no hook for them.
#include "VTel_jni.cpp"

#include "BridgeUnderTest.h"

namespace bridgetest {

void forgetBinding() {
    Mutex::Autolock hold(g_binding_lock);
    g_binding_complete.store(false, std::memory_order_release);
    g_Ims_class_fields = fields_t{};
    g_ImsProvider = nullptr;
    g_VTSourceSensorInfo = nullptr;
}

bool bindingComplete() { return g_binding_complete.load(std::memory_order_acquire); }

}  // namespace bridgetest
