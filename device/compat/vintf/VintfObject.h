/* libvintf as Android 11's servicemanager uses it (the static manifest getters): the device world
   has no VINTF manifest, so it declares no name (Debian does not package libvintf). */
#pragma once
#include <memory>
#include <string>
namespace android::vintf {
struct HalManifest {
    bool hasAidlInstance(const std::string&, const std::string&, const std::string&) const { return false; }
};
struct VintfObject {
    static std::shared_ptr<const HalManifest> GetDeviceHalManifest() { return nullptr; }
    static std::shared_ptr<const HalManifest> GetFrameworkHalManifest() { return nullptr; }
};
}  // namespace android::vintf
